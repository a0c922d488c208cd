// Links between entries: each entry's link set names the entries linked to
// it, and both sides always name each other.
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/opjournal.h"
#include "db/entries/entry.h"
#include "db/entries/entrydelete.h"
#include "db/storage/lebytes.h"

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

// A link is one section of the journal (opjournal.h) when one records:
// each side's link set is noted (as it was and as it is to be) before its
// write, and both are committed together at the end, before the locks go.
// A workstation that dies (or loses the power) in between leaves the two
// sides as they were, or as they were to be, or apart: whoever finds the
// journal makes them agree again (NBSettleLink).
CVError NBEntry::LinkEntries(NBDatabase* db, int32_t a, int32_t b, eLinkMode mode) {
    if (!db) return -1;
    constexpr eEntryReadFlags kFlags = entryread::kFixed | entryread::kLinks;
    std::unique_ptr<NBEntry> first(new (std::nothrow) NBEntry(db, kFlags, 0));
    std::unique_ptr<NBEntry> second(new (std::nothrow) NBEntry(db, kFlags, 0));
    if (!first || !second || first->Status() || second->Status()) return -1;
    NBOpJournal* journal = db->Journal();
    // What a workstation that died left half done is settled first (not
    // inside an operation of this workstation's, which has done so).
    if (journal)
        if (CVError rc = journal->RecoverOrphans()) return rc;
    CVError rc = first->Read(a, kFlags, eEntryUpdate, 0, 1);
    if (rc) return rc;
    rc = second->Read(b, kFlags, eEntryUpdate, 0, CVFile::kLockRetry | CVFile::kLockNoWait);
    bool begun = false;
    if (!rc && journal && journal->IsOpen()) {
        rc = journal->Begin(NBOpJournal::Op::kLink, a, 0);
        begun = rc == 0;
        if (begun) db->SetFlushFlag(1);
    }
    auto names = [](NBEntry& e, int32_t other) {
        NBEntrySet* links = e.Info() ? e.Info()->Links() : nullptr;
        return links && links->IsMember(other) != 0;
    };
    const bool to = mode == eLink;
    const bool was = names(*first, b);
    bool firstWritten = false;
    const uint64_t idA = first->Fixed() ? NBEntryIdentity(*first->Fixed()) : 0;
    const uint64_t idB = !rc && second->Fixed() ? NBEntryIdentity(*second->Fixed()) : 0;
    if (!rc && begun) rc = journal->NoteLinked(a, b, was, to, idA, idB);
    if (!rc) {
        rc = first->UpdateLink(b, mode, eEntryUpdate);
        firstWritten = rc == 0;
    }
    if (!rc && begun) rc = journal->NoteLinked(b, a, names(*second, a), to, idB, idA);
    if (!rc) rc = second->UpdateLink(a, mode, begun ? eEntryUpdate : eEntryNoLock);
    // Neither side keeps a link the other does not have.
    if (rc && firstWritten && first->UpdateLink(b, to ? eUnlink : eLink, eEntryUpdate) && begun)
        // Left apart: settled (NBSettleLink) before this workstation's next
        // operation, as a dead one's would be.
        journal->Unsettle();
    CVError flushed = 0;
    if (begun) {
        db->SetFlushFlag(0);
        flushed = db->Flush();
    }
    releaseAll(*second, *db);
    releaseAll(*first, *db);
    if (begun) journal->End();
    return rc ? rc : flushed;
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
        if (!rc && journal) rc = journal->NoteLink(recNum_, r, other->Fixed() ? NBEntryIdentity(*other->Fixed()) : 0);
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

namespace {

// One side of a link: an entry's link set read under the entry's update
// lock (the caller's, when it holds it already: then it stays the
// caller's and only the link set's lock goes at the end).
class LinkSide {
public:
    LinkSide(NBDatabase& db, int32_t entry) : db_(db), entry_(entry) {}
    ~LinkSide() { close(); }
    // Reads the side; a record that holds no entry is no side (live false).
    CVError open() {
        if (entry_ <= 0 || NBOpJournal::StoredDigest(db_, entry_) == 0) return 0;
        NBEntryRecMgr& store = db_.GetEntryRecMgr();
        held_ = store.HowLockedRec(entry_) == eLockUpdate;
        e_.reset(new (std::nothrow) NBEntry(&db_, kFlags, 0));
        if (!e_ || e_->Status()) return cverr::kNoMemory;
        // Under a held lock the link set is read under its own update lock
        // all the same, as a change of it needs.
        const CVError rc = held_ ? store.ReadRec(entry_, *e_->Info(), kFlags, eEntryUpdate)
                                 : e_->Read(entry_, kFlags, eEntryUpdate, 0, 1);
        if (rc) {
            close();
            return rc;
        }
        live_ = true;
        return 0;
    }
    bool live() const { return live_; }
    // The side holds the entry of that identity (0: any entry).
    bool holds(uint64_t id) const {
        const stEntryFixedInfo* f = live_ ? e_->Info()->Fixed() : nullptr;
        return f && (id == 0 || NBEntryIdentity(*f) == id);
    }
    bool names(int32_t other) const {
        NBEntrySet* links = live_ ? e_->Info()->Links() : nullptr;
        return links && links->IsMember(other) != 0;
    }
    // The link set names other or not (on); written only when it changes.
    CVError set(int32_t other, bool on) {
        NBEntrySet* links = live_ ? e_->Info()->Links() : nullptr;
        if (!links || (links->IsMember(other) != 0) == on) return 0;
        if (CVError rc = links->SetMember(other, on ? 1 : 0)) return rc;
        return db_.GetEntryRecMgr().WriteRec(entry_, *e_->Info(), kFlags, eEntryUpdate);
    }
    void close() {
        if (!e_) return;
        if (!held_) {
            releaseAll(*e_, db_);
        } else if (NBEntrySet* links = e_->Info()->Links()) {
            const stEntryFixedInfo* f = e_->Info()->Fixed();
            const int32_t set = f ? int32_t(f->linkSetRec) : 0;
            if (set > 0 && links->HowLockedRec(set) == eLockUpdate) links->LockRec(set, eLockUpdate, 0);
        }
        e_.reset();
        live_ = false;
    }

private:
    static constexpr eEntryReadFlags kFlags = entryread::kFixed | entryread::kLinks;
    NBDatabase& db_;
    int32_t entry_;
    bool held_ = false;
    bool live_ = false;
    std::unique_ptr<NBEntry> e_;
};

// Entry's link set names other or not (on), where entry holds an entry.
CVError setLink(NBDatabase& db, int32_t entry, int32_t other, bool on) {
    LinkSide side(db, entry);
    if (CVError rc = side.open()) return rc;
    return side.set(other, on);
}

} // namespace

uint64_t NBEntryIdentity(const stEntryFixedInfo& fixed) {
    // The record the entry was first saved in is no help: one taking the
    // record again is first saved there too.
    const uint32_t stamp = nble::U32(reinterpret_cast<const unsigned char*>(&fixed.uniqueID.stamp));
    const uint32_t created = nble::U32(reinterpret_cast<const unsigned char*>(&fixed.createdDateTime));
    return uint64_t(stamp) | (uint64_t(created) << 32);
}

CVError NBRelink(NBDatabase& db, int32_t record, int32_t other, bool link, uint64_t otherID) {
    if (record <= 0 || other <= 0 || record == other) return 0;
    const bool live = NBOpJournal::StoredDigest(db, record) != 0;
    if (link && !live) return 0;
    // The other side, then this side, which the delete does not write when
    // it goes on. Other's record may hold no entry any more, or another
    // entry's (deleted since and its record taken again): that one keeps
    // its links, and record names it only if it names record (a link of
    // its own, made since).
    bool same = true;
    {
        LinkSide side(db, other);
        if (CVError rc = side.open()) return rc;
        same = side.holds(otherID);
        if (!link || same) {
            if (CVError rc = side.set(record, link)) return rc;
        } else if (side.names(record)) {
            return 0;
        }
    }
    if (!link) return 0;
    return setLink(db, record, other, same);
}

CVError NBSettleLink(NBDatabase& db, int32_t a, int32_t b, bool was, bool back, uint64_t aID, uint64_t bID) {
    if (a <= 0 || b <= 0 || a == b) return 0;
    LinkSide first(db, a), second(db, b);
    if (CVError rc = first.open()) return rc;
    if (CVError rc = second.open()) return rc;
    // A side that holds no entry, or another than the one linked, is not
    // written, and the other side does not name it (unless it names that
    // side back: a link of its own, made since).
    const bool firstIs = first.holds(aID), secondIs = second.holds(bID);
    if (!firstIs || !secondIs) {
        if (firstIs && !second.names(a)) return first.set(b, false);
        if (secondIs && !first.names(b)) return second.set(a, false);
        return 0;
    }
    if (!back && first.names(b) == second.names(a)) return 0;
    if (CVError rc = first.set(b, was)) return rc;
    return second.set(a, was);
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
