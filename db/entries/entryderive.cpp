// Entries made out of other entries: a duplicate, an appointment or a task
// made from any entry, and one occurrence of a recurring entry split off as
// an entry of its own. Each is a new entry: record number 0, an identity of
// its own, no previous copy, and no reference to a part of the entry it was
// made from (its attachments, when the image holds them, get blocks of
// their own when it is saved).
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "db/database/db.h"
#include "db/database/user.h"
#include "db/entries/entry.h"
#include "db/entries/entrytext.h"
#include "db/scheduling/cycweek.h"
#include "platform/kernel/kclock.h"

namespace {

// One byte of the text buffer is kept back for the closing NUL, so the longest text gives a stored
// length of 61,378, which still fits the 16-bit textLength.
constexpr unsigned kMaxText = entryform::kMaxTextLength - 1; // 61,377 characters

// The text into a new entry's image: cut to what an entry holds.
void putText(NBEntry& e, const std::string& text) {
    stEntryFullTextInfo* t = e.Info()->FullText();
    if (!t) return;
    const size_t n = text.size() < kMaxText ? text.size() : kMaxText;
    // Clearing the whole buffer first supplies the NUL behind the copied characters and removes
    // any longer earlier text. The length set below counts that NUL: an empty text has length 1.
    std::memset(t->text, 0, sizeof t->text);
    std::memcpy(t->text, text.data(), n);
    e.Fixed()->textLength = uint16_t(n + 1);
}

// Building a std::string from a null pointer is undefined, so an entry without text is taken as
// empty.
std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

// Clears the names and groups private to one user; the shared ones stay. Without `who`, only the
// categories are cleared.
void zeroPersonal(stEntryBits& bits, bool who) {
    if (who) {
        std::memset(bits.who.pNames, 0, sizeof bits.who.pNames);
        std::memset(bits.who.pGroups, 0, sizeof bits.who.pGroups);
    }
    std::memset(bits.cat.pNames, 0, sizeof bits.cat.pNames);
    std::memset(bits.cat.pGroups, 0, sizeof bits.cat.pGroups);
}

// The low four bits of the high word hold the month, so a high word up to 15 has neither year nor
// day and counts as no date, as does a null pointer.
bool validDate(const un_date_time* date) { return date && (date->value >> 16) > 15; }

} // namespace

std::string NBEntry::dailyLine() {
    const stEntryDisplayInfo* d = Display();
    if (!d) return std::string();
    char line[entrytext::kDailyBuffer] = {};
    NBFormatAddressForDaily(*d, line);
    return std::string(line);
}

uint32_t NBEntry::newStamp() const {
    const un_date_time now = CVDate::CurDateTime();
    // The day sits in the top five bits of the low word, above the minute. Taking off 0x0800 makes
    // it count from 0: day 17 gives 16. The mask keeps a day of 0 within five bits (it becomes
    // 31).
    const uint32_t dayBits = (uint32_t(uint16_t(now.value & 0xFFFF) - 0x0800) & 0xFFFF) >> 11;
    // The clock keeps 19 bits and starts over after 524,288 ticks, so the stamp alone can repeat;
    // NBEntryIdentity joins it with the creation date and time.
    return (dayBits << 19) | (kernel::GetClock().TickCount() & 0x7FFFF);
}

// Works on the image in place. A caller that still needs the old record number must save it first,
// as finishTask does. The slot, rule and bounds are left to the caller or to makeSingle.
void NBEntry::newIdentity() {
    stEntryFixedInfo* f = Fixed();
    f->uniqueID.stamp = newStamp();
    f->uniqueID.firstRecNum = 0;
    recNum_ = 0;
    f->recNum = 0;
    f->linkSetRec = 0;
    f->ClearPartRefs();
    // A new entry has no stored version; and what the user was not shown
    // of the entry it comes from is not handed on to it.
    FreePrev();
    clearWithheld();
}

void NBEntry::makeSingle() {
    stEntryFixedInfo* f = Fixed();
    f->isRecurring = 0;
    f->cycSlot = -1;
    st_cyc_time rule = f->cycRule;
    // The top five bits of word0 hold the kind of rule; the lower eleven are kept as they are.
    rule.word0 = uint16_t((entryform::kOneTimeRule << 11) | (rule.word0 & 0x07FF));
    f->cycRule = rule;
    f->lowerBound = un_date_time(0);
    f->upperBound = un_date_time(0);
    f->linkSetRec = 0;
}

// This object itself becomes the copy and no longer stands for the entry it was read from.
CVError NBEntry::Duplicate(const void*, int save) {
    if (status_) return status_;
    stEntryFixedInfo* f = Fixed();
    stEntryDisplayInfo* d = Display();
    if (!f || !d) return cverr::kWrongState;
    const un_date_time now = CVDate::CurDateTime();
    f->createdDateTime = now;
    f->modifiedDateTime = now;
    const int16_t slot = f->cycSlot;
    if (slot != -1) {
        // The slot is set aside while the copy's bounds are worked out; only the unsaved path
        // below puts it back.
        f->cycSlot = -1;
        // The bounds the copy's own slot will get.
        recNum_ = 0;
        SetLowerBound(f->lowerBound);
        SetUpperBound(f->upperBound);
        if (IsMultiDayEvent()) {
            // The start moves to the day of the lower bound but keeps its time: a start at minute
            // 540 stays at 540 on the new day.
            un_date_time start = f->lowerBound;
            start.SetMinute(un_date_time(f->startDateTime).Minute());
            f->startDateTime = start;
        }
    }
    if (f->type == eEntryNote) std::memset(f->perType.note.position, 0, sizeof f->perType.note.position);
    if (f->type == eEntryPeople) {
        f->perType.people.nameTie = 0;
        f->perType.people.companyTie = 0;
        f->perType.people.zipTie = 0;
    }
    newIdentity();
    changed_ = 1;
    stEntryBits& bits = d->bits;
    if (f->type == eEntryMessage) {
        std::memset(bits.readBits, 0, sizeof bits.readBits);
        // Nobody has read the copy, and every addressee holds it again, including those who had
        // closed the original.
        std::memcpy(bits.holding, bits.mailTo, sizeof bits.holding);
    }
    const short me = currentUser();
    // A copy made by someone else becomes that user's, without the former owner's personal names
    // and categories. This follows the message step above, whose copy of mailTo would overwrite
    // the new owner's holding bit.
    if (me >= 0 && f->Owner() != unsigned(me)) {
        f->SetOwner(uint16_t(me));
        zeroPersonal(bits, true);
        WcSetBit(bits.mailTo, unsigned(me), false);
        WcSetBit(bits.readBits, unsigned(me), false);
        WcSetBit(bits.declined, unsigned(me), false);
        WcSetBit(bits.holding, unsigned(me), true);
    }
    if (!save) {
        // Shown as the series it comes from until it is saved with a slot
        // of its own.
        f->cycSlot = slot;
        return 0;
    }
    CVError rc = 0;
    SaveEntry(&rc, 0, eLockNone);
    return rc;
}

// Runs `fill` on a fresh entry and saves it. The source parts are tested before `fill` runs, so
// the callbacks may use them unchecked. A failure before the save returns -1 and leaves *err
// untouched, so callers must look at the result too.
int32_t NBEntry::spawn(CVError* err, short type, int done, const std::function<void(NBEntry&)>& fill) {
    CVError scratch = 0;
    if (!err) err = &scratch;
    std::unique_ptr<NBEntry> e(new (std::nothrow) NBEntry(db_, entryread::kEdit, 0));
    if (!e || e->Status() || !Fixed() || !Display() || e->InitializeForAdd(type, done)) return -1;
    fill(*e);
    return e->SaveEntry(err, 0, eLockNone);
}

int32_t NBEntry::SpawnSchedule(CVError* err, const un_date_time* date, short startMinute, short length) {
    const stEntryFixedInfo* src = Fixed();
    const stEntryDisplayInfo* sd = Display();
    return spawn(err, eEntrySchedule, 0, [&](NBEntry& e) {
        stEntryFixedInfo& f = *e.Fixed();
        stEntryDisplayInfo& d = *e.Display();
        // Taken before the bits change: the two updates below compare against it, so they must
        // also come after the last change to who.
        const stEntryBits old = d.bits;
        std::string text;
        switch (src->type) {
        case eEntryTask: text = textOf(Text()); break;
        case eEntryPeople: text = "Meet with: " + dailyLine(); break;
        case eEntryNote:
        case eEntryMessage: {
            std::string subject;
            if (src->type == eEntryMessage) {
                char buf[sizeof sd->perType.message.subject + 1] = {};
                EntryGetText(sd->perType.message.subject, buf, sizeof buf);
                subject = buf;
            } else {
                subject = DisplayLine();
            }
            text = "Meeting about: " + subject + "\n" + textOf(Text());
            break;
        }
        default: break;
        }
        putText(e, text);
        d.bits.cat = sd->bits.cat;
        if (src->type == eEntryMessage) {
            std::memset(&d.bits.who, 0, sizeof d.bits.who);
            // The message's addressees become the meeting's attendees; its own who selection is
            // not carried over.
            std::memcpy(d.bits.who.sNames, sd->bits.mailTo, sizeof d.bits.who.sNames);
        } else {
            d.bits.who = sd->bits.who;
        }
        if (src->Owner() != unsigned(currentUser())) zeroPersonal(d.bits, true);
        e.UpdateMailBits(old);
        e.UpdateRightsBits(old);
        // Without a usable date the source's start day is taken; the time of day comes from
        // startMinute either way.
        un_date_time start = validDate(date) ? *date : un_date_time(src->startDateTime);
        start.SetMinute(unsigned(startMinute));
        f.startDateTime = start;
        stEventLen len;
        // The length starts at bit 1 and bit 0 is set: a length of 30 is stored as 61.
        len.bits = uint16_t(length * 2 + 1);
        f.perType.sched.eventLen = len;
    });
}

int32_t NBEntry::SpawnTask(CVError* err, const un_date_time* date, short done) {
    const stEntryFixedInfo* src = Fixed();
    const stEntryDisplayInfo* sd = Display();
    return spawn(err, eEntryTask, done, [&](NBEntry& e) {
        stEntryFixedInfo& f = *e.Fixed();
        stEntryDisplayInfo& d = *e.Display();
        std::string text;
        if (src->type == eEntryPeople) {
            text = dailyLine();
        } else if (src->type == eEntryMessage) {
            char subject[sizeof sd->perType.message.subject + 1] = {};
            EntryGetText(sd->perType.message.subject, subject, sizeof subject);
            text = std::string(subject) + "\n" + textOf(Text());
            if (text.size() > entryform::kMaxTextLength) text.resize(entryform::kMaxTextLength);
        } else {
            text = textOf(Text());
        }
        putText(e, text);
        d.bits.cat = sd->bits.cat;
        // Only categories were copied from the source, so the new task's own who selection must
        // stay.
        if (src->Owner() != unsigned(currentUser())) zeroPersonal(d.bits, false);
        if (src->type == eEntryMessage && (src->flags & entryflag::kUrgent)) f.perType.task.priority = 0;
        f.advanceNotice = src->advanceNotice;
        // Unlike SpawnSchedule, an unusable date leaves the start that InitializeForAdd gave, not
        // the source's.
        if (validDate(date)) f.startDateTime = *date;
    });
}

// Reads the record into this object, replacing what it held. The hole is made in the series first;
// only when that succeeds is the image turned into the single occurrence.
CVError NBEntry::SpawnSingleOcc(int32_t record, const un_date_time* date) {
    if (status_) return status_;
    if (!date) return cverr::kIllegalArgument;
    if (CVError rc = Read(record, entryread::kEdit, eEntryUpdate, 0, 1)) return rc;
    if (CVError rc = CreateHoleForCycEntry(date)) {
        // The entry is left as it was: so is its lock.
        NBEntryRecMgr& store = db_->GetEntryRecMgr();
        store.LetUpdateLockGo(record);
        return rc;
    }
    ModifyCyclicalEntry(date);
    return 0;
}
