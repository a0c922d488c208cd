// Moving a note in the notes list. A note's place is its 8-byte position
// (fixed bytes 54-61), the key of the notes-position index; the move only
// asks for a position and saves the note, and saving puts the note at the
// free place nearest to it (a taken position lands between the note there
// and the next one).
#include <cstring>
#include <memory>
#include <new>

#include "db/database/db.h"
#include "db/entries/dispfail.h"
#include "db/entries/entry.h"
#include "db/entries/entrychange.h"
#include "db/storage/indexes.h"
#include "db/views/access.h"
#include "db/views/collector.h"

namespace {

constexpr int kPositionBytes = sizeof(stNoteFixed::position);

// The position of the last note of the list that the access manager lets
// the user see (without one: the last note of the list) into position;
// false when there is none or the list cannot be walked. The list's
// collector walks the notes-position index, whose key is the note's
// position, so the key alone answers (no note is read).
bool lastVisiblePosition(NBDatabase& db, NBAccessMgr* access, unsigned char* position) {
    std::unique_ptr<NBAccessMgr> every;
    if (!access) {
        every.reset(new (std::nothrow) NBAccessMgr(&db));
        if (!every || every->Status() || every->SetAll()) return false;
        access = every.get();
    }
    NBEntryCollector notes(NBNotesPositionIndex::kNumber, 0, 0, access, &db, nullptr);
    if (notes.Status() || notes.GrabIndex()) return false;
    std::unique_ptr<NBKey> max = notes.WalkedIndex()->NewIndexKey(), key = notes.WalkedIndex()->NewIndexKey();
    std::unique_ptr<NBEntry> note(new (std::nothrow) NBEntry(&db, entryread::kFixed, 0));
    DisplayFailures failures;
    CVError err = 0;
    bool found = false;
    if (max && key && note && !note->Status()) {
        max->SetToMaxValue();
        if (notes.GetLastEntry(note.get(), key.get(), *max, eEntryReadFlags(0), failures, &err) != -1) {
            key->GetBytes(position, kPositionBytes);
            found = true;
        }
    }
    notes.ReleaseIndex();
    return found;
}

} // namespace

CVError NBDatabase::PositionNote(int32_t note, int32_t target, NBAccessMgr* access) {
    std::unique_ptr<NBEntry> entry(new (std::nothrow) NBEntry(this, entryread::kEdit, 1));
    if (!entry || entry->Status()) return cverr::kNoMemory;
    if (CVError rc = entry->Read(note, entryread::kEdit, eEntryUpdate, 0, 1)) return rc;
    NBEntryRecMgr& store = GetEntryRecMgr();
    auto release = [&] {
        if (store.HowLockedRec(note) == eLockUpdate) store.LockRec(note, eLockUpdate, 0);
    };
    entry->CopyIntoPrevious();
    stEntryFixedInfo& f = *entry->Fixed();
    if (f.type != eEntryNote) {
        release();
        return cverr::kWrongState;
    }
    unsigned char wanted[kPositionBytes] = {};
    if (target == -1) {
        if (!lastVisiblePosition(*this, access, wanted)) std::memset(wanted, 0, sizeof wanted);
    } else if (target != 0) {
        // Only a note has a position: any other entry's bytes 54-61 are
        // something else (a completion date, tie-breakers).
        std::unique_ptr<NBEntry> other(new (std::nothrow) NBEntry(this, entryread::kFixed | entryread::kDisplay, 0));
        if (!other || other->Status()) {
            release();
            return cverr::kNoMemory;
        }
        if (CVError rc = other->Read(target, entryread::kFixed | entryread::kDisplay, eEntryNoLock, 0, 1)) {
            release();
            return rc;
        }
        if (other->Fixed()->type != eEntryNote) {
            release();
            return cverr::kWrongState;
        }
        std::memcpy(wanted, other->Fixed()->perType.note.position, sizeof wanted);
    }
    std::memcpy(f.perType.note.position, wanted, sizeof wanted);
    entry->SetChangeMask(entrychange::kNotePosition);
    CVError err = 0;
    entry->SaveEntry(&err, 0, eLockNone);
    release();
    return err;
}
