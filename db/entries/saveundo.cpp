/*
 * Keeps a log of the changes one save makes to the database and plays it backwards to take them
 * back. Each change noted appends a step holding what its inverse needs; entry sets and alarms
 * keep their detail in sets_ and alarms_, with one step marking their place in the order. Key
 * steps carry no record number: Undo uses record_ as it stands at that moment, so it must be set
 * by then.
 */
#include "db/entries/saveundo.h"

#include "db/database/db.h"
#include "db/database/opjournal.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/indexes.h"

NBSaveUndo::NBSaveUndo(NBDatabase& db, NBLockingIndex* locks) : db_(db), locks_(locks) {}

NBSaveUndo::~NBSaveUndo() = default;

void NBSaveUndo::KeyAdded(int n, const NBKey& key) {
    Step s;
    s.kind = Kind::kKeyAdded;
    s.index = int16_t(n);
    // The step needs a key object of its own, of the same kind as key, because it outlives this
    // call.
    s.key = key.NewKey();
    if (!s.key) return;
    *s.key = key;
    steps_.push_back(std::move(s));
}

void NBSaveUndo::KeyRemoved(int n, const NBKey& key) {
    Step s;
    s.kind = Kind::kKeyRemoved;
    s.index = int16_t(n);
    s.key = key.NewKey();
    if (!s.key) return;
    *s.key = key;
    steps_.push_back(std::move(s));
}

void NBSaveUndo::SlotAdded(short slot) {
    Step s;
    s.kind = Kind::kSlotAdded;
    s.index = slot;
    steps_.push_back(std::move(s));
}

void NBSaveUndo::SlotChanged(short slot, const diskInfo& before) {
    Step s;
    s.kind = Kind::kSlotChanged;
    s.index = slot;
    s.slot = before;
    steps_.push_back(std::move(s));
}

// Only the first call adds a step; later updates share the journal, so their changes are taken
// back at the place of the first call.
NBEntrySetJournal* NBSaveUndo::Sets() {
    if (!setsNoted_) {
        setsNoted_ = true;
        Step s;
        s.kind = Kind::kSets;
        steps_.push_back(std::move(s));
    }
    return &sets_;
}

// One snapshot and one step serve repeated calls. User u is bit u % 8 of byte u / 8, so user 10 is
// bit 2 of byte 1.
CVError NBSaveUndo::NoteAlarms(const unsigned char* users) {
    if (!alarms_) {
        alarms_.reset(new (std::nothrow) CVAlarmSnapshot(db_.GetFileSpec()));
        if (!alarms_) return cverr::kNoMemory;
        Step s;
        s.kind = Kind::kAlarms;
        steps_.push_back(std::move(s));
    }
    for (unsigned u = 0; u < unsigned(CVAlarmFile::kUsers); ++u)
        if ((users[u / 8] >> (u % 8)) & 1)
            if (CVError rc = alarms_->Take(short(u), record_)) return rc;
    // The journal gets them before the alarm step changes anything.
    if (NBOpJournal* j = db_.Journal(); j && j->Recording()) {
        std::vector<unsigned char> bytes;
        alarms_->Encode(&bytes);
        return j->NoteAlarms(record_, bytes);
    }
    return 0;
}

void NBSaveUndo::AlarmsChanged() {
    if (alarms_) alarms_->TakeAfter();
}

CVError NBSaveUndo::undoKey(const Step& s) {
    std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(db_, s.index);
    if (!idx || !s.key) return cverr::kNoMemory;
    // An index the save holds through its locking index is used as it is.
    const bool held = locks_ && locks_->HowLocked(s.index) == eIndexWrite;
    // An index already held for writing is only loaded and stays locked; otherwise the lock is
    // taken here and given back below, even when the key change failed.
    CVError rc = held ? idx->LoadIndex() : idx->LockAndLoadIndex(eIndexWrite);
    if (rc) return rc;
    rc = s.kind == Kind::kKeyAdded ? idx->DeleteItem(*s.key, record_) : idx->InsertItem(*s.key, record_);
    if (!held) {
        CVError un = idx->LockIndex(eIndexWrite, 0);
        if (!rc) rc = un;
    }
    return rc;
}

CVError NBSaveUndo::undoSlot(const Step& s) {
    NBCycTable* table = db_.GetCycTable();
    if (!table) return cverr::kWrongState;
    if (s.kind == Kind::kSlotAdded) {
        return CVError(table->DeleteCycInfo(s.index, 0));
    }
    return table->RestoreCycInfo(s.index, s.slot);
}

CVError NBSaveUndo::Undo() {
    CVError first = 0;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
        CVError rc = 0;
        switch (it->kind) {
        case Kind::kKeyAdded:
        case Kind::kKeyRemoved: rc = undoKey(*it); break;
        case Kind::kSlotAdded:
        case Kind::kSlotChanged: rc = undoSlot(*it); break;
        case Kind::kSets: rc = sets_.Undo(db_); break;
        case Kind::kAlarms: rc = alarms_ ? alarms_->Restore() : 0; break;
        }
        if (rc && !first) first = rc;
    }
    // The log is emptied even after a failure, so a second call has nothing left to undo.
    steps_.clear();
    sets_.Clear();
    setsNoted_ = false;
    alarms_.reset();
    return first;
}
