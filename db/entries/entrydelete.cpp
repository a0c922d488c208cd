// Deleting an entry: the member's own copy of a message, one occurrence of
// a recurring entry or the rest of its series, or the whole entry with its
// keys, slot, alarms, links, entry sets, word lists and record.
//
// A whole-entry removal goes on past a step that failed, but skips the later
// index, set and table steps and keeps the record, so that deleting it again
// later finishes the work; the failure is what the call returns.
#include "db/entries/entrydelete.h"

#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/opjournal.h"
#include "db/database/user.h"
#include "db/entries/entry.h"
#include "db/entries/entrybase.h"
#include "db/entries/entrychange.h"
#include "db/entries/entrysets.h"
#include "db/entries/entrywords.h"
#include "db/scheduling/alarmentry.h"
#include "db/scheduling/alarmundo.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/cycweek.h"
#include "db/storage/indexes.h"
#include "db/storage/miscrecs.h"
#include "db/storage/entryset.h"
#include "db/storage/recmgr.h"

namespace {


// The keys an entry of the type may have, in the order they are removed;
// which of them it has decides its version (NBEntryInfo::HasKeyIn).
struct TypeKeys {
    const int16_t* keys;
    int count;
};
TypeKeys typeKeys(int16_t type, bool done) {
    static const int16_t sched[] = {4}, open[] = {11, 0}, finished[] = {12, 17}, people[] = {7, 9, 8, 10, 16},
                         notes[] = {5, 6}, work[] = {17};
    switch (type) {
    case eEntrySchedule: return {sched, 1};
    case eEntryTask:
    case eEntryTaskVariant: return done ? TypeKeys{finished, 2} : TypeKeys{open, 2};
    case eEntryPeople: return {people, 5};
    case eEntryNote: return {notes, 2};
    case eEntryPhoneCall:
    case eEntryExpense: return {work, 1};
    default: return {nullptr, 0};
    }
}

} // namespace

CVError NBJournalAlarms(NBEntry& e) {
    NBOpJournal* journal = e.Database()->Journal();
    if (!journal || !journal->Recording()) return 0;
    unsigned char users[kWcMemberBytes];
    CVAlarmEntry::AlarmUsers(&e, users);
    CVAlarmSnapshot before(e.Database()->GetFileSpec());
    for (unsigned u = 0; u < unsigned(CVAlarmFile::kUsers); ++u)
        if (WcBit(users, u))
            if (CVError rc = before.Take(short(u), e.RecNum())) return rc;
    std::vector<unsigned char> bytes;
    before.Encode(&bytes);
    return journal->NoteAlarms(e.RecNum(), bytes);
}

void NBEntry::sendCancellation(const un_date_time* occurrence) {
    auto* sched = dynamic_cast<NBSched*>(base_.get());
    if (!sched) return;
    // The notice is made with its links part, as a new message is.
    NBEntry message(db_, eEntryReadFlags(entryread::kEdit | entryread::kLinks), 0);
    bool needed = false;
    if (sched->buildCancellationMessage(occurrence, message, &needed) != 0 || !needed) return;
    // Nothing of the notice is reported: the deletion goes on either way.
    CVError rc = 0;
    message.SaveEntry(&rc, 0, eLockNone);
}

CVError NBEntry::clearBit(int32_t tableRecord, short member) {
    if (member < 0 || member >= kWcMaxMembers) return cverr::kIllegalArgument;
    std::unique_ptr<int32_t[]> table(new (std::nothrow) int32_t[kWcMaxMembers]);
    if (!table) return cverr::kNoMemory;
    CVRecNumTableRecord record(*db_);
    unsigned short got = 0;
    CVError rc = record.Read(tableRecord, table.get(), kWcMaxMembers * 4, eLockNone, &got);
    if (rc) return rc;
    if (got != kWcMaxMembers * 4) return cverr::kDamaged208;
    const int32_t set = table[member];
    if (set == 0 || set == -1) return 0;
    return ChangeSingleAccessBit(recNum_, set, 0);
}

CVError NBEntry::CreateHoleForCycEntry(const un_date_time* date) { return createHole(date, false); }

// One section of the journal (opjournal.h): the slot and its holes as they
// were are noted before the hole is made, the alarms before they move on,
// and the cancellation notice (notify) is saved inside it; its commit comes
// before the entry is touched. Whoever finds it after a death takes all of
// it back while the date is still an occurrence or the commit is missing;
// after both, the hole is done and the touch is finished from the record.
CVError NBEntry::createHole(const un_date_time* date, bool notify) {
    stEntryFixedInfo* f = Fixed();
    NBCycTable* table = db_->GetCycTable();
    if (!f || !date || !table) return cverr::kIllegalArgument;
    NBOpJournal* journal = db_->Journal();
    // What a workstation that died left is settled first; a failure there
    // is this operation's (the database may be between two states).
    if (journal)
        if (CVError rc = journal->RecoverOrphans()) return rc;
    const eCalWeekStart ws = NBWeekStartOf(*db_);
    const short qs = NBQuarterStartOf(*db_);
    const int16_t slot = f->cycSlot;
    table->Read(eLockNone, 0);
    NBCycInfo info(table);
    if (slot < 0 || table->GetCycInfo(&info, uint16_t(slot)) != 0 || table->Slot(unsigned(slot))->IsFree() ||
        table->Slot(unsigned(slot))->RecordNumber() != recNum_)
        return -1;
    // Only an occurrence of the series can become an exception date.
    if (info.SetDate(date, 0, ws, qs) != NBCycInfo::kValid ||
        info.Info()->Occurrence().DatePart() != date->DatePart())
        return -1;
    db_->SetFlushFlag(1);
    bool begun = false;
    auto finish = [&](CVError rc) {
        db_->SetFlushFlag(0);
        const CVError flushed = db_->Flush();
        if (begun) journal->End();
        return rc ? rc : flushed;
    };
    if (journal) {
        if (CVError rc = journal->Begin(NBOpJournal::Op::kHole, recNum_, NBOpJournal::StoredDigest(*db_, recNum_)))
            return finish(rc);
        begun = true;
        if (CVError rc = journal->NoteSlotBounds(*table, slot, date->value)) return finish(rc);
    }
    int noneLeft = 0;
    if (CVError rc = table->AddHole(slot, date, &noneLeft, ws, qs)) return finish(rc);
    if (noneLeft) {
        if (journal) journal->Commit(recNum_);
        DeleteEntireCycPreservingText();
        return finish(0);
    }
    // The series' current occurrence and its place among the others.
    NBCycInfo current(table);
    current.UseSlot(table->Slot(unsigned(slot)));
    current.CalcDate(0, ws, qs);
    const unsigned short position = table->FindCycIndex(&current);
    if (position < table->SortCount()) table->Reposition(short(position), 0);
    if (un_date_time(f->alarmDateTime).Minute() != un_date_time::kNoTime) {
        std::unique_ptr<CVAlarmEntry> alarms(new (std::nothrow) CVAlarmEntry);
        if (!alarms) return finish(cverr::kNoMemory);
        if (CVError rc = NBJournalAlarms(*this)) return finish(rc);
        alarms->DeleteCycAlarmOcc(this);
    }
    if (notify) {
        sendCancellation(date);
        // The notice's save committed what it wrote: the rest is again
        // committed once, at the end.
        db_->SetFlushFlag(1);
    }
    if (journal)
        if (CVError rc = journal->Commit(recNum_)) return finish(rc);
    return finish(NBTouchStoredEntry(*db_, recNum_));
}

CVError NBTouchStoredEntry(NBDatabase& db, int32_t record) {
    std::unique_ptr<NBEntry> e(new (std::nothrow) NBEntry(&db, entryread::kFixed, 0));
    if (!e || e->Status()) return cverr::kNoMemory;
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    // Read without a lock when the caller holds the update lock: the touch
    // then works on this image and leaves the lock as it was.
    const bool held = store.HowLockedRec(record) == eLockUpdate;
    if (held)
        if (CVError rc = e->Read(record, entryread::kFixed, eEntryNoLock, 0, 1)) return rc;
    return e->TouchEntry(record);
}

// The series ends at `last`. One section of the journal around the
// cancellation notice (notify) and the series' save, with its commit
// before the save: the operation is done once the series' record holds
// its new version, and a death before that takes the notice back with the
// rest. So the notice is saved first, and taken back here too when the
// series' save fails.
CVError NBEntry::endSeries(un_date_time last, bool notify) {
    NBOpJournal* journal = db_->Journal();
    bool begun = false;
    if (journal) {
        if (CVError rc = journal->RecoverOrphans()) return rc;
        if (CVError rc = journal->Begin(NBOpJournal::Op::kSave, recNum_, NBOpJournal::StoredDigest(*db_, recNum_)))
            return rc;
        begun = true;
    }
    Fixed()->upperBound = last;
    CheckForChanges();
    if (notify) sendCancellation(nullptr);
    CVError rc = begun ? journal->Commit(recNum_) : 0;
    if (!rc) SaveEntry(&rc, 0, eLockNone);
    if (rc && begun) journal->TakeBack();
    if (begun) journal->End();
    return rc;
}

short NBEntry::DeleteEntireCycPreservingText() {
    NBDeleteRequest request;
    request.wholeSeries = 1;
    request.removeEntry = 1;
    request.word2 = 1;
    request.word3 = 1;
    request.finishMessage = 0;
    // The series goes: a person or a note is not finished instead.
    request.deleteNotFinish = 1;
    const bool own = !prev_;
    if (own && allocatePrev(info_->ReadFlags())) return 0;
    const CVError rc = Delete(&request);
    if (own) FreePrev();
    return rc == 0 ? 1 : 0;
}

uint32_t NBEntry::ModifyCyclicalEntry(const un_date_time* date) {
    stEntryFixedInfo* f = Fixed();
    if (!f) return 0;
    if (date) {
        un_date_time start = *date;
        start.SetMinute(un_date_time(f->startDateTime).Minute());
        f->startDateTime = start;
    }
    newIdentity();
    f->dbID = db_->DatabaseId();
    makeSingle();
    return f->dbID;
}

CVError NBEntry::Delete(NBDeleteRequest* request) {
    if (status_) return status_;
    stEntryFixedInfo* f = Fixed();
    stEntryDisplayInfo* d = Display();
    if (!request || !f || !d) return cverr::kIllegalArgument;
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    auto releaseRecord = [&] { store.LetUpdateLockGo(recNum_); };
    const int16_t type = f->type;
    // 1: a person or a note is finished instead.
    if (request->deleteNotFinish == 0 && (type == eEntryPeople || type == eEntryNote)) {
        const CVError rc = Finish(nullptr);
        releaseRecord();
        return rc;
    }
    // 2-3.
    if (!db_->GetRecordMgr().AreLocksAvailable(1)) {
        releaseRecord();
        return cverr::kCancelled;
    }
    if (!prev_ && allocatePrev(info_->ReadFlags())) {
        releaseRecord();
        return cverr::kNoMemory;
    }
    restoreAttendees();
    CopyIntoPrevious();
    db_->SetFlushFlag(1);
    CVError result = -1;
    CVError failed = 0;
    auto fail = [&](CVError rc) {
        if (rc && !failed) failed = rc;
    };
    NBOpJournal* journal = nullptr;
    auto end = [&]() -> CVError {
        releaseRecord();
        db_->SetFlushFlag(0);
        const CVError flushed = db_->Flush();
        if (journal) journal->End();
        if (failed) return failed;
        return result ? result : flushed;
    };
    const short me = db_->GetUser().Member();
    const bool message = type == eEntryMessage;

    // 4: the member's own copy.
    bool wholeEntry = false;
    bool rightsChecked = false;
    if (request->removeEntry == 0 || message) {
        short bit = me;
        if (request->finishMessage && message) {
            bit = short(f->Owner());
            f->flags = uint8_t(f->flags | entryflag::kOpen);
        }
        if (bit >= 0 && bit < kWcMaxMembers) {
            WcSetBit(d->bits.holding, unsigned(bit), false);
            WcSetBit(d->bits.readBits, unsigned(bit), true);
        }
        CVError probe = 0;
        const bool belongs = BelongsInMsgIndex(&probe, 0) != 0;
        fail(probe);
        if (message && !belongs) {
            wholeEntry = true;
            rightsChecked = true;
        } else {
            if (!belongs && !failed) fail(removeKey(NBMessagesIndex::kNumber, *info_, eIndexNoLock));
            if (!failed) fail(Write(eEntryReadFlags(entryread::kFixed | entryread::kDisplay)));
            // The member's message sets follow his bits.
            if (!failed) fail(UpdateEntryBits(1));
            result = 0;
            if (!failed && request->finishMessage && message)
                fail(ChangeSingleAccessBit(recNum_, entrysets::kOpenItems, 0));
            return end();
        }
    }

    // 5: rights.
    if (!rightsChecked) {
        const bool owner = f->Owner() == unsigned(me);
        if ((!owner && !(f->flags & entryflag::kModifiersDelete)) || !UserCanModify()) return end();
    }

    // 6: a recurring entry loses an occurrence, or the rest of its series.
    if (!wholeEntry && f->cycSlot != -1 && request->wholeSeries == 0 && !IsMultiDayEvent()) {
        un_date_time date = GetLowerBound();
        if (type == eEntrySchedule)
            if (CVDBListener* l = db_->GetListener()) {
                un_date_time selected;
                if (l->GetSelectedDate(&selected) && EntryHasDate(selected)) date = selected;
            }
        int16_t answer = 0;
        if (type == eEntryPeople || type == eEntryNote) {
            answer = 1;
            date.SetYear(0);
        } else if (CVDBListener* l = db_->GetListener()) {
            if (const short no = l->ConfirmDelete(this, &date, &answer)) {
                result = no;
                return end();
            }
        }
        if (!db_->GetRecordMgr().AreLocksAvailable(1)) {
            result = cverr::kCancelled;
            return end();
        }
        if (answer == 0 && EntryHasDate(date)) {
            result = createHole(&date, type == eEntrySchedule);
            return end();
        }
        if (answer != 0 && EntryHasDate(date)) {
            // That occurrence and the later ones go: the series ends the day
            // before, unless none is left before it.
            un_date_time last = date;
            last.SetMinute(0);
            CVDate::DateBack(&last, 1, 'D');
            const un_date_time first = GetLowerBound();
            if (CVDate::DateCompare(&last, &first) >= 0) {
                result = endSeries(last, type == eEntrySchedule);
                return end();
            }
        }
        request->wholeSeries = answer;
    }

    // 7: the whole entry.
    const bool recurring = f->cycSlot != -1;
    // One section of the journal (opjournal.h, and the save): every change
    // below is noted before it is made, the cancellation notice's save
    // inside it; the record's free is the instant the entry counts as
    // deleted. Before it, a death is taken back whole; after it, what is
    // left (the slot) is finished by whoever finds the journal.
    if (NBOpJournal* j = db_->Journal()) {
        CVError rc = j->RecoverOrphans();
        if (!rc) rc = j->Begin(NBOpJournal::Op::kDelete, recNum_, NBOpJournal::StoredDigest(*db_, recNum_));
        if (rc) {
            result = rc;
            return end();
        }
        journal = j;
        // A series' slot, and a link set, go after a flush of their own
        // once the record is freed: such a delete keeps the record's round
        // after the others' (the recovery brings forward keys and sets).
        if (recurring || (f->linkSetRec != 0 && f->linkSetRec != -1)) j->KeepRoundsApart();
        // Now recorded: from here the locks the delete lets go stay taken
        // until it ends (the stores were deferred already).
        db_->SetFlushFlag(1);
    }
    if (type == eEntrySchedule) {
        un_date_time start = f->startDateTime;
        sendCancellation(recurring ? nullptr : &start);
        // The notice's save committed what it wrote: the rest of the delete
        // is again committed once, at its end.
        db_->SetFlushFlag(1);
    }
    if (CVError rc = DeleteAllLinks()) {
        result = rc;
        return end();
    }
    CVError probe = 0;
    const bool inMessages = BelongsInMsgIndex(&probe, 0) != 0;
    fail(probe);

    // 8: the member's mail boxes.
    const unsigned owner = f->Owner();
    const bool ownerMailed = owner < unsigned(kWcMaxMembers) && WcBit(d->bits.mailTo, owner);
    bool others = false;
    for (unsigned u = 0; u < unsigned(kWcMaxMembers) && !others; ++u)
        others = u != owner && WcBit(d->bits.mailTo, u);
    if (me >= 0 && owner == unsigned(me) && ((!ownerMailed && (others || message)) || (ownerMailed && others))) {
        request->mailSetsChanged = 1;
        if (!failed) fail(clearBit(entrysets::kSentTable, me));
    }
    if (me >= 0 && WcBit(d->bits.mailTo, unsigned(me))) {
        request->mailSetsChanged = 1;
        if (!failed)
            fail(clearBit(WcBit(d->bits.readBits, unsigned(me)) ? entrysets::kReadTable : entrysets::kUnreadTable,
                          me));
    }

    // 9: the words the word index must take out. They are stored with the
    // record that marks the entry deleted (11), so that until then the
    // stored entry is as it was: a delete cut short before it is taken back
    // whole, the entry still found by its words.
    const bool makeOld = f->oldWordsRef.storedLength == 0 && f->newWordsRef.storedLength == 0;
    NBWordBlock oldWords(makeOld ? entrywords::kBufferBytes : 0);
    unsigned oldLength = 0;
    if (makeOld) {
        if (!oldWords.as<char>()) {
            result = cverr::kNoMemory;
            return end();
        }
        if (CVError rc = makeOldWordList(oldWords.as<char>(), &oldLength)) {
            result = rc;
            return end();
        }
    }
    const bool keepsOld = f->oldWordsRef.storedLength != 0 || (makeOld && oldLength > 1);

    // 10: keys and slot. The keys are noted ahead of the first index change
    // (db/entries/entrysave.cpp, "Keys noted ahead"), in one write of the
    // journal.
    const TypeKeys keys = typeKeys(type, (f->flags & entryflag::kDone) != 0);
    auto eachKey = [&](auto&& step) {
        for (int16_t n : {int16_t(NBLastModIndex::kNumber), int16_t(NBUniqueEntryIDIndex::kNumber),
                          int16_t(NBGlobalTimeLineIndex::kNumber), int16_t(NBDateAndAdvNoticeIndex::kNumber)})
            if (!step(n)) return;
        for (int i = 0; i < keys.count; ++i)
            if (!step(keys.keys[i])) return;
        if (inMessages || message) step(int16_t(NBMessagesIndex::kNumber));
    };
    if (journal && !failed) eachKey([&](int16_t n) { return info_->NoteKeysAhead(*journal, false, n, recNum_); });
    eachKey([&](int16_t n) {
        if (!failed) fail(removeKey(n, *info_, eIndexNoLock));
        return !failed;
    });

    // 11: alarms, entry sets, the record.
    if (un_date_time(f->alarmDateTime).Minute() != un_date_time::kNoTime) {
        std::unique_ptr<CVAlarmEntry> alarms(new (std::nothrow) CVAlarmEntry);
        if (!alarms) {
            result = cverr::kNoMemory;
            return end();
        }
        fail(NBJournalAlarms(*this));
        if (failed) return end();
        alarms->DeleteAlarm(this);
        un_date_time none = f->alarmDateTime;
        none.SetMinute(un_date_time::kNoTime);
        f->alarmDateTime = none;
    }
    if (!failed) {
        // The entry counts as deleted: its memberships all go (the update
        // clears the bits of the copy it is handed).
        const stEntryBits was = prev_->Display()->bits;
        fail(UpdateEntryBits(0, nullptr, true));
        // So does every mail box that may still show it: those of whoever
        // holds it or was sent it (a member taken off the addressees keeps
        // it until he deletes it) and the owner's sent messages.
        for (unsigned u = 0; u < unsigned(kWcMaxMembers) && !failed; ++u) {
            if (!WcBit(was.holding, u) && !WcBit(was.mailTo, u) && !WcBit(was.readBits, u)) continue;
            fail(clearBit(entrysets::kUnreadTable, short(u)));
            if (!failed) fail(clearBit(entrysets::kReadTable, short(u)));
        }
        if (!failed && owner < unsigned(kWcMaxMembers)) fail(clearBit(entrysets::kSentTable, short(owner)));
    }
    result = 0;
    if (!failed && journal) fail(journal->Commit(recNum_));
    // The link set goes once the record that names it is freed on the disk
    // (the link set's file is committed before the entries': freed with the
    // record, a power loss between would leave the entry naming a freed set).
    int32_t linkSet = 0;
    if (!keepsOld) {
        if (!failed) fail(store.FreeRec(recNum_, &linkSet));
    } else {
        // One write of the record marks the entry deleted, names the old
        // words made in 9 (their block written first) and stops naming the
        // waiting list, which is freed only then: a record that could not be
        // written keeps it.
        const auto waiting = f->newWordsRef;
        f->newWordsRef.storedLength = 0;
        f->newWordsRef.position = 0;
        f->flags = uint8_t((f->flags & ~entryflag::kIndexing) | entryflag::kDeleted);
        if (!failed) {
            if (makeOld) fail(writeWords(oldWords.as<char>(), eOldWordList, oldLength));
            else fail(store.WriteRec(recNum_, *info_, entryread::kFixed, eEntryUpdate));
        }
        if (failed) f->newWordsRef = waiting;
        else if (waiting.storedLength != 0) fail(store.FreeWordList(recNum_, waiting.position));
    }
    // The slot goes once the record no longer names it, on the disk.
    if ((recurring || linkSet > 0) && !failed) fail(db_->FlushStep());
    if (recurring && !failed)
        if (NBCycTable* table = db_->GetCycTable()) fail(CVError(table->DeleteCycInfo(f->cycSlot, 0)));
    if (linkSet > 0 && !failed) fail(db_->GetBitStrRecMgr().FreeRec(linkSet));
    return end();
}
