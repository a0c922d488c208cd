// Finishing entries, answering received messages and meeting notices, and
// setting up replies.
//
// A recurring note, person or task is finished one occurrence at a time:
// its lower bound moves past the occurrence, and only when none is left is
// the follow-up cleared (notes, people) or the series deleted (tasks). A
// series that goes on keeps its alarm: the alarms of the finished
// occurrence move on to the next one.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/opjournal.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entrybase.h"
#include "db/entries/entry.h"
#include "db/entries/entrychange.h"
#include "db/entries/entrydelete.h"
#include "db/scheduling/alarmentry.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/cycweek.h"

namespace {

// A task's completion minute: neither a time of day nor "no time".
constexpr unsigned kCompletionMinute = 1442;
constexpr uint16_t kAdvanceFlagBits = 0x0003;
// The high word keeps only the month: no year, no day, so no date.
constexpr uint32_t kNoDateKeepMonth = 0x000F07FF;
constexpr const char* kResponsePrefix = "Response To:";
constexpr unsigned kSubjectMax = 199;
constexpr unsigned kQuotedTextMax = 61354;

void releaseUpdate(NBDatabase& db, int32_t record) {
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    if (record > 0) store.LetUpdateLockGo(record);
}

un_date_time today() {
    un_date_time t = CVDate::CurDateTime();
    t.SetMinute(0);
    return t;
}

bool anyBit(const unsigned char* bits, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i)
        if (bits[i]) return true;
    return false;
}

// Tenths of a minute since the start of day numbering.
int64_t tenths(un_date_time t) { return (int64_t(CVDate::DayNumber(t)) * 1440 + t.Minute()) * 10; }

// What the finishing of one occurrence of a series does to its bounds.
struct SeriesStep {
    un_date_time next;         // the lower bound asked for
    un_date_time lower, upper; // the bounds (after the step: as it left them)
    bool wasLast = false;      // the lower bound was the last date already
    // No occurrence is left after the step.
    bool Last() const { return lower.DatePart() > upper.DatePart() || wasLast; }
};

// What a step of the entry's series works with.
struct SeriesOf {
    explicit SeriesOf(NBEntry& e)
        : f(*e.Fixed()), table(e.Database()->GetCycTable()), ws(NBWeekStartOf(*e.Database())),
          qs(NBQuarterStartOf(*e.Database())) {}
    stEntryFixedInfo& f;
    NBCycTable* table;
    eCalWeekStart ws;
    short qs;
};

// Where the lower bound of the entry's series goes past its current first
// occurrence (to tomorrow when that lies today or earlier, with
// pastToTomorrow); nothing is changed.
CVError planStep(NBEntry& e, bool pastToTomorrow, SeriesStep* out) {
    const SeriesOf series(e);
    if (!series.table) return cverr::kWrongState;
    auto& [f, table, ws, qs] = series;
    const un_date_time lower = e.GetLowerBound(), upper = e.GetUpperBound();
    if (CVError rc = table->Read(eLockNone, 0)) return rc;
    NBCycInfo info(table);
    if (CVError rc = table->GetCycInfo(&info, uint16_t(f.cycSlot))) return rc;
    out->wasLast = lower.DatePart() == upper.DatePart();
    un_date_time next;
    if (pastToTomorrow && lower.DatePart() <= today().DatePart()) {
        next = today();
        CVDate::DateFwrd(&next, 1, 'D');
    } else {
        info.SetDate(&lower, 0, ws, qs);
        const short weekday = CVDate::DayOfWeek(&lower, nullptr, ws, 1);
        next = info.CalcNextDate(eBumpForward, weekday, 0, ws, qs);
        next.SetMinute(0);
    }
    out->next = next;
    out->lower = next;
    out->upper = upper;
    return 0;
}

// Moves the lower bound as planned, and the series' current occurrence
// with it.
CVError applyStep(NBEntry& e, SeriesStep* step) {
    const SeriesOf series(e);
    if (!series.table) return cverr::kWrongState;
    auto& [f, table, ws, qs] = series;
    if (CVError rc = e.SetLowerBound(step->next)) return rc;
    const un_date_time lower = e.GetLowerBound(), upper = e.GetUpperBound();
    f.lowerBound = lower;
    // The current occurrence: the first valid one from the new bound on.
    if (CVError rc = table->Read(eLockNone, 0)) return rc;
    NBCycInfo info(table);
    if (CVError rc = table->GetCycInfo(&info, uint16_t(f.cycSlot))) return rc;
    info.SetDate(&lower, 2, ws, qs);
    if (lower.DatePart() <= upper.DatePart())
        if (CVError rc = table->ChangeCycInfo(f.cycSlot, &info, ws, qs)) return rc;
    step->lower = lower;
    step->upper = upper;
    return 0;
}

CVError stepSeries(NBEntry& e, bool pastToTomorrow, SeriesStep* out) {
    if (CVError rc = planStep(e, pastToTomorrow, out)) return rc;
    return applyStep(e, out);
}

bool hasAlarm(const stEntryFixedInfo& f) { return un_date_time(f.alarmDateTime).Minute() != un_date_time::kNoTime; }

void noAlarmMinute(stEntryFixedInfo& f) {
    un_date_time a = f.alarmDateTime;
    a.SetMinute(un_date_time::kNoTime);
    f.alarmDateTime = a;
}

CVError deleteAlarm(NBEntry& e, bool occurrenceOnly) {
    std::unique_ptr<CVAlarmEntry> alarms(new (std::nothrow) CVAlarmEntry);
    if (!alarms) return cverr::kNoMemory;
    return occurrenceOnly ? alarms->DeleteCycAlarmOcc(&e) : alarms->DeleteAlarm(&e);
}

bool saved(NBEntry& e) {
    CVError err = 0;
    e.SaveEntry(&err, 0, eLockNone);
    return err == 0;
}

} // namespace

// ---- per-type finishing ----

short NBTask::Finish() { return entry_->finishTask(); }
short NBNote::Finish() { return entry_->finishFollowUp(); }
short NBPeople::Finish() { return entry_->finishFollowUp(); }

short NBExpense::Finish() {
    stEntryFixedInfo* f = entry_->Fixed();
    if (!f) return 1;
    f->perType.expense.done = 1;
    entry_->CheckForChanges();
    return saved(*entry_) ? 0 : 1;
}

short NBEMail::Finish() { return entry_->FinishEMail(nullptr) == 0 ? 0 : 1; }

short NBEntryBase::FinishEMail(short* choice, short kind) {
    NBDatabase* db = entry_->Database();
    const stEntryFixedInfo* f = entry_->Fixed();
    CVDBListener* listener = db ? db->GetListener() : nullptr;
    if (!listener || !f) return 3;
    short spawn = 0;
    const short result = listener->FinishEMailChoice(choice, &spawn, kind, f->type);
    if (result != 3 && spawn) {
        const un_date_time now = CVDate::CurDateTime();
        CVError err = 0;
        entry_->SpawnTask(&err, &now, 0);
    }
    return result;
}

short NBEMail::FinishEMail(short* choice, short) { return NBEntryBase::FinishEMail(choice, 0); }

short NBSched::FinishEMail(short* choice, short kind) {
    NBDatabase* db = entry_->Database();
    const stEntryFixedInfo* f = entry_->Fixed();
    CVDBListener* listener = db ? db->GetListener() : nullptr;
    if (!listener || !f) return 3;
    short spawn = 0;
    return listener->FinishEMailChoice(choice, &spawn, kind, f->type);
}

// ---- NBEntry ----

short NBEntry::Finish(void*) {
    stEntryFixedInfo* f = Fixed();
    stEntryDisplayInfo* d = Display();
    if (status_ || !f || !d || !base_) {
        releaseUpdate(*db_, recNum_);
        return -1;
    }
    const int16_t type = f->type;
    if (type == eEntryPhoneCall) {
        releaseUpdate(*db_, recNum_);
        return 0;
    }
    if (type != eEntryMessage && !UserCanModify()) {
        releaseUpdate(*db_, recNum_);
        return 0;
    }
    if (type == eEntryMessage) {
        const short me = currentUser();
        if (me < 0 || f->Owner() == unsigned(me) || WcBit(d->bits.readBits, unsigned(me))) {
            releaseUpdate(*db_, recNum_);
            return 0;
        }
    }
    if (!prev_ && allocatePrev(info_->ReadFlags())) {
        releaseUpdate(*db_, recNum_);
        return -1;
    }
    CopyIntoPrevious();
    const int32_t record = recNum_;
    const short r = base_->Finish();
    // Whatever the per-type work did, no lock of the entry is left held.
    releaseUpdate(*db_, record);
    if (recNum_ != record) releaseUpdate(*db_, recNum_);
    return r ? -1 : 0;
}

short NBEntry::finishFollowUp() {
    stEntryFixedInfo& f = *Fixed();
    const bool recurs = f.cycSlot != -1;
    SeriesStep step;
    if (recurs) {
        if (stepSeries(*this, true, &step)) return 1;
        if (step.lower.DatePart() <= step.upper.DatePart() && !step.wasLast) {
            // The series goes on: the finished occurrence's alarms move on.
            if (hasAlarm(f)) deleteAlarm(*this, true);
            return TouchEntry(recNum_) ? 1 : 0;
        }
    }
    // No occurrence is left, or there was only the one date: the follow-up
    // goes.
    f.startDateTime = un_date_time(un_date_time(f.startDateTime).value & kNoDateKeepMonth);
    f.advanceNotice = uint16_t(f.advanceNotice & kAdvanceFlagBits);
    f.lowerBound = un_date_time(0);
    int32_t mask = entrychange::kDate;
    if (recurs) {
        // The entry stops recurring, and its slot goes with the save.
        f.upperBound = un_date_time(0);
        f.isRecurring = 0;
        st_cyc_time rule = f.cycRule;
        rule.word0 = uint16_t((entryform::kOneTimeRule << 11) | (rule.word0 & 0x07FF));
        f.cycRule = rule;
        mask |= int32_t(entrychange::kRecurrence | entrychange::kRecurring);
    }
    if (hasAlarm(f)) deleteAlarm(*this, false);
    noAlarmMinute(f);
    changeMask_ = mask;
    return saved(*this) ? 0 : 1;
}

short NBEntry::finishTask() {
    stEntryFixedInfo& f = *Fixed();
    if (f.flags & entryflag::kDone) {
        releaseUpdate(*db_, recNum_);
        return 0;
    }
    const bool recurs = f.cycSlot != -1;
    const int32_t series = recNum_;
    bool last = false;
    // An occurrence finished is one section of the journal (opjournal.h):
    // the slot and its bounds, and the alarms, are noted before they
    // change; the done copy is saved inside it, after its commit. While the
    // series goes on, the operation is done once the copy is stored: a death
    // before that takes the step back; after it, whoever finds the journal
    // links the copy and the series and touches the series. The last
    // occurrence's section holds the series' delete too, after the copy's
    // save: it is done once the series is gone, and a death before that
    // takes back the copy with the step.
    NBOpJournal* section = nullptr;
    struct SectionEnd {
        NBOpJournal*& j;
        ~SectionEnd() {
            if (j) j->End();
        }
    } sectionEnd{section};
    if (recurs) {
        SeriesStep step;
        if (planStep(*this, false, &step)) return 1;
        NBOpJournal* journal = db_->Journal();
        if (journal) {
            // A failure to settle what a dead workstation left is this
            // finish's (its code kept for the host, as the stores keep theirs).
            if (CVError rc = journal->RecoverOrphans()) {
                CVDBErrorInfo().Set(rc, "entry", __LINE__);
                return 1;
            }
            const NBOpJournal::Op op = step.Last() ? NBOpJournal::Op::kFinishLast : NBOpJournal::Op::kFinish;
            if (journal->Begin(op, series, NBOpJournal::StoredDigest(*db_, series))) return 1;
            section = journal;
            NBCycTable* table = db_->GetCycTable();
            if (!table || table->Read(eLockNone, 0) || journal->NoteSlotBounds(*table, f.cycSlot, 0)) return 1;
        }
        if (applyStep(*this, &step)) {
            if (section) section->TakeBack();
            return 1;
        }
        last = step.Last();
        if (hasAlarm(f)) {
            if (NBJournalAlarms(*this)) {
                if (section) section->TakeBack();
                return 1;
            }
            deleteAlarm(*this, true);
        }
        // The series goes on with its alarm; the done copy has none.
        if (!last && !section && TouchEntry(series)) return 1;
        // This image becomes a new one-time task that records the finished
        // occurrence.
        newIdentity();
        makeSingle();
        f.startDateTime = CVDate::CurDateTime();
    }
    const un_date_time now = CVDate::CurDateTime();
    f.flags = uint8_t(f.flags | entryflag::kDone);
    un_date_time done = now;
    done.SetMinute(kCompletionMinute);
    f.perType.task.completion = done;
    f.advanceNotice = uint16_t(f.advanceNotice & kAdvanceFlagBits);
    if (!(f.flags & entryflag::kElapsed) && EntryHasDate(f.perType.task.workStart)) {
        f.flags = uint8_t(f.flags | entryflag::kElapsed);
        const int64_t value = tenths(now) - tenths(f.perType.task.workStart) - int32_t(f.perType.task.elapsed);
        f.perType.task.elapsed = int32_t(value);
    }
    if (!recurs) {
        if (hasAlarm(f)) deleteAlarm(*this, false);
        noAlarmMinute(f);
        changeMask_ = int32_t(entrychange::kCompletion | entrychange::kDate);
        return saved(*this) ? 0 : 1;
    }
    noAlarmMinute(f);
    changeMask_ = entrychange::kNewEntry;
    CVError err = section ? section->Commit(series) : 0;
    const int32_t copy = err ? 0 : SaveEntry(&err, 0, eLockNone);
    if (err || copy <= 0) {
        if (section) section->TakeBack();
        releaseUpdate(*db_, series);
        return 1;
    }
    if (last) {
        // The series' update lock is still held from the first read: it is
        // read again under that lock, not locked a second time.
        NBEntryRecMgr& store = db_->GetEntryRecMgr();
        const eEntryLockModes lock = store.HowLockedRec(series) == eLockUpdate ? eEntryNoLock : eEntryUpdate;
        std::unique_ptr<NBEntry> old(new (std::nothrow) NBEntry(db_, entryread::kFixed | entryread::kDisplay, 1));
        CVError rc = !old || old->Status() ? cverr::kNoMemory
                                           : old->Read(series, entryread::kFixed | entryread::kDisplay, lock, 0, 1);
        if (!rc) {
            NBDeleteRequest request;
            request.wholeSeries = 1;
            request.removeEntry = 1;
            request.deleteNotFinish = 1;
            rc = old->Delete(&request);
        }
        // A series that stays takes its copy back with it (the section
        // judges: a delete that got as far as the record's free is done).
        if (rc && section) section->TakeBack();
        releaseUpdate(*db_, series);
        if (rc) return 1;
    } else {
        releaseUpdate(*db_, series);
        LinkEntries(db_, copy, series, eLink);
        if (section) NBTouchStoredEntry(*db_, series);
    }
    return 0;
}

CVError NBEntry::FinishEMail(void* result) {
    stEntryFixedInfo* f = Fixed();
    stEntryDisplayInfo* d = Display();
    if (status_ || !f || !d || !base_) {
        releaseUpdate(*db_, recNum_);
        return status_ ? status_ : cverr::kIllegalArgument;
    }
    const short me = currentUser();
    if (me < 0 || me >= kWcMaxMembers || f->Owner() == unsigned(me) || WcBit(d->bits.readBits, unsigned(me))) {
        releaseUpdate(*db_, recNum_);
        return 0;
    }
    if (!prev_ && allocatePrev(info_->ReadFlags())) {
        releaseUpdate(*db_, recNum_);
        return cverr::kNoMemory;
    }
    CopyIntoPrevious();
    const bool meeting = f->type == eEntrySchedule;
    bool attendee = false;
    if (meeting) {
        attendee = WcBit(d->bits.who.sNames, unsigned(me));
        st_generic_selected groups{};
        if (!attendee && db_->GetWhoCatMgr().GetNameGroupBits(wct::kSWhoNames, me, &groups, 0) == 0) {
            const unsigned char* mine = reinterpret_cast<const unsigned char*>(&groups) + 122;
            for (unsigned i = 0; i < sizeof d->bits.who.sGroups && !attendee; ++i)
                attendee = (mine[i] & d->bits.who.sGroups[i]) != 0;
        }
    }
    short answer = 0;
    const short choice = base_->FinishEMail(&answer, short(meeting && attendee ? 1 : 2));
    if (choice == 3) {
        releaseUpdate(*db_, recNum_);
        return 0;
    }
    int16_t* words = static_cast<int16_t*>(result);
    if (words) words[5] = 1;
    CopyIntoPrevious();
    if (answer != 0) {
        if (meeting) WcSetBit(d->bits.who.sNames, unsigned(me), true);
    } else {
        WcSetBit(d->bits.holding, unsigned(me), false);
        if (meeting && attendee) {
            WcSetBit(d->bits.declined, unsigned(me), true);
            WcSetBit(d->bits.who.sNames, unsigned(me), false);
            const unsigned owner = f->Owner();
            if (!anyBit(reinterpret_cast<const unsigned char*>(&d->bits.who), sizeof d->bits.who) &&
                owner < kWcMaxMembers)
                WcSetBit(d->bits.who.sNames, owner, true);
        }
        if (f->type == eEntryMessage && !anyBit(d->bits.holding, sizeof d->bits.holding)) {
            NBDeleteRequest request;
            request.wholeSeries = 1;
            const CVError rc = Delete(&request);
            releaseUpdate(*db_, recNum_);
            return rc;
        }
    }
    WcSetBit(d->bits.readBits, unsigned(me), true);
    CheckForChanges();
    CVError err = 0;
    SaveEntry(&err, 0, eLockNone);
    releaseUpdate(*db_, recNum_);
    if (words) words[4] = choice;
    return err;
}

CVError NBEntry::SetupReply(short withText) {
    stEntryFixedInfo* f = Fixed();
    stEntryDisplayInfo* d = Display();
    if (status_ || !f || !d) return cverr::kNoMemory;
    const uint16_t owner = f->Owner();
    st_selected_cat cats = d->bits.cat;
    std::memset(cats.pNames, 0, sizeof cats.pNames);
    std::memset(cats.pGroups, 0, sizeof cats.pGroups);
    const std::string text = Text() ? std::string(Text()) : std::string();
    // The subject answered: a message's own, else the first line of the text.
    std::string subject;
    if (f->type == eEntryMessage) {
        char s[sizeof d->perType.message.subject + 1] = {};
        EntryGetText(d->perType.message.subject, s, sizeof s);
        subject = s;
    } else {
        char copy[sizeof d->text + 1] = {};
        EntryGetText(d->text, copy, sizeof copy);
        subject = copy;
        const size_t end = subject.find_first_of("\r\n");
        if (end != std::string::npos) subject.resize(end);
        if (subject.size() > kSubjectMax) subject.resize(kSubjectMax);
    }
    if (CVError rc = InitializeForAdd(eEntryMessage, 0)) return rc;
    f = Fixed();
    d = Display();
    if (subject.compare(0, std::strlen(kResponsePrefix), kResponsePrefix) != 0)
        subject = std::string(kResponsePrefix) + " " + subject;
    if (subject.size() > kSubjectMax) subject.resize(kSubjectMax);
    EntrySetText(d->perType.message.subject, subject.c_str());
    f->lowerBound = CVDate::BegOfTime;
    f->upperBound = CVDate::EndOfTime;
    // The reply's text: the old one quoted below a line, or none.
    std::string body;
    if (withText) {
        body = text;
        if (text.size() + 1 < kQuotedTextMax) body = "\n\n" + std::string(20, '-') + "\n\n" + text;
    }
    if (body.size() > entryform::kMaxTextLength - 1u) body.resize(entryform::kMaxTextLength - 1u);
    if (stEntryFullTextInfo* t = info_->FullText()) {
        std::memset(t->text, 0, sizeof t->text);
        std::memcpy(t->text, body.data(), body.size());
    }
    EntrySetText(d->text, body.c_str());
    f->textLength = uint16_t(body.size() + 1);
    d->bits.cat = cats;
    std::memset(d->bits.modifiers, 0, sizeof d->bits.modifiers);
    std::memset(d->bits.modifierGroups, 0, sizeof d->bits.modifierGroups);
    if (owner < kWcMaxMembers) {
        WcSetBit(d->bits.mailTo, owner, true);
        WcSetBit(d->bits.readers, owner, true);
    }
    f->access = uint16_t((f->access | entryaccess::kReadersRestricted) & ~entryaccess::kModifiersRestricted);
    return 0;
}
