// Links between entries: each entry's link set names the entries linked to
// it, and both sides always name each other.
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/opjournal.h"
#include "db/entries/entry.h"
#include "db/entries/entrydelete.h"

namespace {

constexpr const char* kSource = "entry";

CVError note(CVError code, int line) {
    CVDBErrorInfo().Set(code, kSource, line);
    return code;
}

// Gives back whatever lock of an entry's record and link set the object
// still holds.
void releaseAll(NBEntry& e, NBDatabase& db) {
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    const int held = store.HowLockedRec(e.RecNum());
    if (held == 3) store.LockRec(e.RecNum(), eLockExclusive, 0);
    if (held >= 2) e.Unlock(eLockUpdate);
    if (held == 1) e.Unlock(eLockShared);
}

} // namespace

CVError NBEntry::UpdateLink(int32_t other, eLinkMode mode, eEntryLockModes lock) {
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    NBEntrySet* links = info_ ? info_->Links() : nullptr;
    if (!links || !Fixed() || store.HowLockedRec(recNum_) < 2) return note(cverr::kWrongState, __LINE__);
    if (mode != eLink && mode != eUnlink) return note(cverr::kIllegalArgument, __LINE__);
    if (CVError rc = links->SetMember(other, mode == eLink ? 1 : 0)) return rc;
    return store.WriteRec(recNum_, *info_, entryread::kFixed | entryread::kLinks, lock);
}

CVError NBEntry::LinkEntries(NBDatabase* db, int32_t a, int32_t b, eLinkMode mode) {
    if (!db) return -1;
    constexpr eEntryReadFlags kFlags = entryread::kFixed | entryread::kLinks;
    std::unique_ptr<NBEntry> first(new (std::nothrow) NBEntry(db, kFlags, 0));
    std::unique_ptr<NBEntry> second(new (std::nothrow) NBEntry(db, kFlags, 0));
    if (!first || !second || first->Status() || second->Status()) return -1;
    CVError rc = first->Read(a, kFlags, eEntryUpdate, 0, 1);
    if (rc) return rc;
    rc = second->Read(b, kFlags, eEntryUpdate, 0, CVFile::kLockRetry | CVFile::kLockNoWait);
    if (!rc) {
        rc = first->UpdateLink(b, mode, eEntryUpdate);
        if (!rc) {
            rc = second->UpdateLink(a, mode, eEntryNoLock);
            // Neither side keeps a link the other does not have.
            if (rc) first->UpdateLink(b, mode == eLink ? eUnlink : eLink, eEntryUpdate);
        }
    }
    releaseAll(*second, *db);
    releaseAll(*first, *db);
    return rc;
}

CVError NBEntry::DeleteAllLinks() {
    stEntryFixedInfo* f = Fixed();
    if (!f) return note(cverr::kWrongState, __LINE__);
    constexpr eEntryReadFlags kFlags = entryread::kFixed | entryread::kLinks;
    std::unique_ptr<NBEntry> other(new (std::nothrow) NBEntry(db_, kFlags, 0));
    if (!other || other->Status()) return cverr::kNoMemory;
    NBEntrySet* set = info_->Links();
    std::unique_ptr<NBEntrySet> temporary;
    const int32_t linkRec = f->linkSetRec;
    if (!set) {
        if (linkRec == 0 || linkRec == -1) return 0;
        temporary.reset(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
        if (!temporary || !temporary->Constructed()) return cverr::kNoMemory;
        if (CVError rc = temporary->Read(linkRec, eLockUpdate)) return rc;
        set = temporary.get();
    }
    CVError rc = 0;
    bool removed = false;
    // Inside a delete the journal notes each link before the other side's
    // write: a delete taken back puts it back (NBRelink).
    NBOpJournal* journal = db_->Journal();
    for (int32_t r = set->GetNext(1); r != -1; r = set->GetNext(0)) {
        rc = other->Read(r, kFlags, eEntryUpdate, 0, CVFile::kLockRetry | CVFile::kLockNoWait);
        if (!rc && journal) rc = journal->NoteLink(recNum_, r);
        if (!rc) rc = other->UpdateLink(recNum_, eUnlink, eEntryNoLock);
        if (rc) {
            releaseAll(*other, *db_);
            break;
        }
        if ((rc = set->SetMember(r, 0)) != 0) break;
        removed = true;
    }
    if (rc && removed) {
        // What was taken out of the other side is taken out here too.
        if (temporary)
            temporary->Write();
        else
            db_->GetEntryRecMgr().WriteRec(recNum_, *info_, kFlags, eEntryUpdate);
    }
    if (temporary && temporary->HowLockedRec(linkRec) >= 2) temporary->LockRec(linkRec, eLockUpdate, 0);
    return rc;
}

CVError NBRelink(NBDatabase& db, int32_t record, int32_t other, bool link) {
    if (record <= 0 || other <= 0 || record == other) return 0;
    constexpr eEntryReadFlags kFlags = entryread::kFixed | entryread::kLinks;
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    const bool live = NBOpJournal::StoredDigest(db, record) != 0;
    if (link && !live) return 0;
    // The other side, under its own update lock.
    if (NBOpJournal::StoredDigest(db, other) != 0) {
        std::unique_ptr<NBEntry> e(new (std::nothrow) NBEntry(&db, kFlags, 0));
        if (!e || e->Status()) return cverr::kNoMemory;
        if (CVError rc = e->Read(other, kFlags, eEntryUpdate, 0, 1)) return rc;
        NBEntrySet* links = e->Info()->Links();
        CVError rc = 0;
        if (links && (links->IsMember(record) != 0) != link)
            rc = e->UpdateLink(record, link ? eLink : eUnlink, eEntryNoLock);
        releaseAll(*e, db);
        if (rc) return rc;
    }
    if (!link || !live) return 0;
    // This side, which the delete does not write when it goes on.
    const bool held = store.HowLockedRec(record) == eLockUpdate;
    std::unique_ptr<NBEntry> e(new (std::nothrow) NBEntry(&db, kFlags, 0));
    if (!e || e->Status()) return cverr::kNoMemory;
    if (!held) {
        if (CVError rc = e->Read(record, kFlags, eEntryUpdate, 0, 1)) return rc;
    } else if (CVError rc = store.ReadRec(record, *e->Info(), kFlags, eEntryUpdate)) {
        // The caller holds the record's update lock (a recovery): the link
        // set is read under its own update lock all the same, as a change
        // of it needs.
        return rc;
    }
    NBEntrySet* links = e->Info()->Links();
    CVError rc = 0;
    if (links && links->IsMember(other) == 0) {
        rc = links->SetMember(other, 1);
        if (!rc) rc = store.WriteRec(record, *e->Info(), kFlags, eEntryUpdate);
    }
    if (!held) {
        releaseAll(*e, db);
    } else if (links) {
        // The record's lock stays the caller's; the link set's goes.
        const int32_t set = e->Info()->Fixed()->linkSetRec;
        if (set > 0 && links->HowLockedRec(set) == eLockUpdate) links->LockRec(set, eLockUpdate, 0);
    }
    return rc;
}

int32_t NBEntry::GetNextLink(CVError* error, int restart) {
    NBEntrySet* links = info_ ? info_->Links() : nullptr;
    const int32_t r = links ? links->GetNext(restart) : -1;
    if (error) *error = r == -1 ? cverr::kWrongState : 0;
    return r;
}

int32_t NBEntry::NumLinks(CVError* error) {
    NBEntrySet* links = info_ ? info_->Links() : nullptr;
    if (error) *error = links ? 0 : cverr::kWrongState;
    return links ? links->Count() : -1;
}
