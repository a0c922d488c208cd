/*
 * Stores the bounds and exception dates (holes) of recurring entries as items in pages, with a
 * header record that names the record of each page. A change reads the header under an exclusive
 * lock, edits pages in a memory cache, writes them to fresh records and then writes the header,
 * which makes the change count; the records it replaces are freed after that. Queries read the
 * header and pages under a shared lock, their own or one an earlier Read() still holds. A slot
 * carries the page number and offset of its item. When an item changes place, the old and new
 * copies both stay until FinishMoves() learns whether the slot table was stored.
 */
#include "db/scheduling/cycbnds.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/scheduling/cycinfo.h"
#include "db/storage/recmgr.h"

namespace {

constexpr const char* kSource = "cycbnds";
// Fixed values passed to trace() in place of __LINE__, so what these cases report does not shift
// when the code moves.
constexpr int kLineTooManyPages = 1252;
constexpr int kLineNoPageMemory = 1228;
constexpr int kLinePageRecord = 1247;
constexpr int kLineNoItem = 1888;
constexpr int kLineCreateWrite = 1191;

constexpr unsigned kPageBytes = NBCycBndsPage::kBytes;

// The occurrence of the slot's rule next to `from` (on it with inclusive),
// the slot itself left as it is.
un_date_time ruleDate(const diskInfo* slot, un_date_time from, eCyclicalsBumped dir, short inclusive,
                      eCalWeekStart ws, short qs) {
    // The calculation starts from the occurrence set in the info, so it runs on a working copy.
    // The weekday is taken from the same date, so that the two arguments agree. Bounds are fitted
    // to the rule with inclusive 1; the neighbours of a hole are found with 0, which leaves the
    // date itself out.
    CVCycInfoBase work;
    work.CopyDiskInfo(const_cast<diskInfo*>(slot), 0);
    work.Info()->SetOccurrence(from);
    const short weekday = CVDate::DayOfWeek(&from, nullptr, ws, 1);
    return work.CalcNextDate(dir, weekday, inclusive, ws, qs);
}

} // namespace

NBCycBndsIndex::NBCycBndsIndex(NBRecordMgr& store, NBDatabase* db) : store_(store), db_(db) {}

NBCycBndsIndex::~NBCycBndsIndex() { dropCache(); }

void NBCycBndsIndex::trace(CVError code, int line) const { CVDBErrorInfo().Set(code, kSource, line); }

// ---- header ----

CVError NBCycBndsIndex::Create() {
    header_ = stCycBndsHeader();
    dropCache();
    CVError rc = store_.LockRec(kHeaderRecNo, eLockUpdate, 1);
    if (rc) return rc;
    unsigned char raw[stCycBndsHeader::kSize];
    header_.Encode(raw);
    unsigned short written = 0;
    rc = store_.WriteRec(kHeaderRecNo, raw, 0, sizeof raw, 1, eLockNone, &written);
    // A successful write gives the lock up, as its last mode is eLockNone. After a failed one the
    // lock may or may not still be held, so it is asked for before being released.
    if (rc && store_.HowLockedRec(kHeaderRecNo) >= 2) store_.LockRec(kHeaderRecNo, eLockUpdate, 0);
    return rc;
}

CVError NBCycBndsIndex::readHeader(eLockModes mode) {
    unsigned char raw[stCycBndsHeader::kSize];
    unsigned short got = 0;
    CVError rc = store_.ReadRec(kHeaderRecNo, raw, 0, sizeof raw, mode, &got, sizeof raw, true);
    if (rc) {
        trace(rc, __LINE__);
        return rc;
    }
    stCycBndsHeader h = stCycBndsHeader::Decode(raw);
    // A short read counts as damage, and header_ is replaced only once the size and the header's
    // own check have passed.
    rc = got != sizeof raw ? cverr::kDamaged208 : h.Check();
    if (rc) {
        // The read took the lock in this mode. The caller gets an error and will not unlock, so it
        // is given back here.
        if (mode != eLockNone) store_.LockRec(kHeaderRecNo, mode, 0);
        trace(rc, __LINE__);
        return rc;
    }
    header_ = h;
    return 0;
}

// Opens a period of use that lasts until Unlock(), or for a change until Write() or abandon(). It
// refuses to run inside an open change, because dropping the cache would lose pages not yet
// written. With a shared lock, outerLock_ lets the queries that follow skip taking their own.
CVError NBCycBndsIndex::Read(eLockModes mode) {
    if (updating_) return cverr::kWrongState;
    dropCache();
    CVError rc = readHeader(mode);
    if (rc) return rc;
    if (mode == eLockShared) outerLock_ = 1;
    if (mode == eLockUpdate) {
        updating_ = 1;
        // Until a header write succeeds, the stored index is the one from before the change.
        lastStored_ = eStored::kOld;
    }
    return 0;
}

CVError NBCycBndsIndex::Write() { return writeHeader(eLockNone); }

CVError NBCycBndsIndex::writeHeader(eLockModes keep) {
    // This is the point at which a change takes effect: pages written before it sit in records no
    // stored header names. With keep set to eLockUpdate the lock stays and the change remains open
    // for a second step, as MoveLastItem() needs.
    if (!updating_) {
        trace(cverr::kWrongState, __LINE__);
        return cverr::kWrongState;
    }
    // The used bytes cover the items and the holes, so they may not be fewer than the item bytes.
    // With 80 item bytes and 0 used bytes, page() would later clear the page from byte 0 and wipe
    // its items, and pageWithRoom() would subtract to a negative hole size.
    for (unsigned i = 0; i < header_.pageCount; ++i) {
        stCycBndsDescriptor& d = header_.pages[i];
        if (d.usedBytes < d.itemBytes) d.usedBytes = d.itemBytes;
    }
    unsigned char raw[stCycBndsHeader::kSize];
    header_.Encode(raw);
    unsigned short written = 0;
    CVError rc = store_.WriteRec(kHeaderRecNo, raw, 0, sizeof raw, 1, keep, &written);
    if (rc) return failedWrite(rc);
    // The header names the new pages now: the images they replace go.
    for (int32_t rec : replaced_)
        if (CVError f = store_.FreeRec(rec)) trace(f, __LINE__);
    // A record that could not be freed is only traced, since the new header is already stored. The
    // created records now belong to that header, so the list must be emptied or a later abandon()
    // would free them.
    replaced_.clear();
    created_.clear();
    dropCache();
    updating_ = keep == eLockUpdate ? 1 : 0;
    lastStored_ = eStored::kNew;
    return 0;
}

CVError NBCycBndsIndex::MoveLastItem(unsigned n, int16_t* from, int16_t* to) {
    *from = *to = -1;
    // First half of closing a gap in a page: the last item is copied over a dead one and both
    // copies are stored. On success the exclusive lock is still held and the change still open, so
    // that the caller can redirect the slot and then finish with DropItemCopy(). On failure the
    // change is already closed.
    CVError rc = Read(eLockUpdate);
    if (rc) return rc;
    unsigned char* bytes = nullptr;
    if (n >= header_.pageCount || (rc = page(n, &bytes)) != 0) return abandon(rc ? rc : cverr::kNotFound);
    NBCycBndsPage pg(bytes, header_.pages[n]);
    const int dead = pg.FindDeadItem();
    // The offset of the last item. With three items of S bytes each it is 2S; if the item at S is
    // dead, the copy goes there, and the caller gets from = 2S and to = S.
    const int last = int(header_.pages[n].itemBytes) - int(NBCycBnds::kSize);
    // Dead items at the end are never kept: a dead one inside the items
    // has a live one after it.
    if (dead < 0 || dead >= last) return abandon(cverr::kNotFound);
    pg.SetItem(dead, pg.Item(last));
    places_[n].dirty = true;
    if ((rc = writePage(n)) != 0) return abandon(rc);
    // No abandon() here: a failed header write has already closed the change through
    // failedWrite().
    if ((rc = writeHeader(eLockUpdate)) != 0) return rc;
    *from = static_cast<int16_t>(last);
    *to = static_cast<int16_t>(dead);
    return 0;
}

CVError NBCycBndsIndex::DropItemCopy(unsigned n, int16_t offset) {
    // Second half of MoveLastItem(), valid only while its change is open. The offset names the
    // copy to give up. The page is read again from its new record, because the header write
    // emptied the cache. An error here undoes only this half; the copy stored by the first half
    // stays.
    if (!updating_) return cverr::kWrongState;
    unsigned char* bytes = nullptr;
    CVError rc = page(n, &bytes);
    if (rc) return abandon(rc);
    NBCycBndsPage pg(bytes, header_.pages[n]);
    if (!pg.IsItemOffset(offset)) return abandon(cverr::kDamaged208);
    // The holes are the other copy's.
    pg.KillItem(offset);
    places_[n].dirty = true;
    if ((rc = writePage(n)) != 0) return abandon(rc);
    return Write();
}

CVError NBCycBndsIndex::abandon(CVError rc) {
    // Ends a change without storing it. The records written for it are freed, while the replaced
    // ones are merely forgotten, as the stored header still names them. The code passed in is
    // returned, so that callers can leave with one statement.
    for (int32_t rec : created_) store_.FreeRec(rec);
    created_.clear();
    replaced_.clear();
    dropCache();
    if (updating_ && store_.HowLockedRec(kHeaderRecNo) >= 2) store_.LockRec(kHeaderRecNo, eLockUpdate, 0);
    updating_ = 0;
    // What is in memory may hold the abandoned change: the next use reads
    // the header again.
    header_ = stCycBndsHeader();
    return rc;
}

CVError NBCycBndsIndex::failedWrite(CVError rc) {
    // A write that reports an error may still have reached the store, so the header is read back
    // to see which one is there. If it names any record created in this change, it is the new one.
    // For example, with 41 in created_ and a stored page naming 41, the change did get through.
    unsigned char raw[stCycBndsHeader::kSize];
    unsigned short got = 0;
    // The answer counts only while the exclusive lock is still held; without it another writer
    // could have stored a header in between.
    const bool known = store_.HowLockedRec(kHeaderRecNo) >= 2 &&
                       store_.ReadRec(kHeaderRecNo, raw, 0, sizeof raw, eLockNone, &got, sizeof raw, true) == 0 &&
                       got == sizeof raw;
    bool stored = false;
    if (known) {
        const stCycBndsHeader h = stCycBndsHeader::Decode(raw);
        // This header has not been through Check(), so its page count is also limited by the size
        // of the array.
        for (unsigned i = 0; i < h.pageCount && i < kMaxPages && !stored; ++i)
            stored = std::find(created_.begin(), created_.end(), h.pages[i].record) != created_.end();
    }
    // Emptying created_ keeps abandon() from freeing records the stored header names or may name.
    // If the new header is stored, the replaced records go instead; if nothing is known, neither
    // list is freed. Only when the old header is certain does abandon() free the created records.
    if (!known || stored) {
        if (stored)
            for (int32_t rec : replaced_) store_.FreeRec(rec);
        created_.clear();
    }
    lastStored_ = !known ? eStored::kUnknown : stored ? eStored::kNew : eStored::kOld;
    return abandon(rc);
}

CVError NBCycBndsIndex::Unlock(eLockModes mode) {
    // Unlocking with a change still open throws that change away; abandon() also releases the
    // lock.
    if (mode == eLockUpdate && updating_) {
        abandon(0);
        return 0;
    }
    dropCache();
    if (mode == eLockShared) outerLock_ = 0;
    return store_.LockRec(kHeaderRecNo, mode, 0);
}

CVError NBCycBndsIndex::beginQuery(bool* own) {
    *own = false;
    // Under an outer lock or in an open change the header in memory is current and the lock is
    // already held. Otherwise the header is read afresh, as another writer may have replaced it
    // since the last use. The flag tells endQuery() whether there is a lock to give back.
    if (outerLock_ || updating_) return 0;
    CVError rc = readHeader(eLockShared);
    if (!rc) *own = true;
    return rc;
}

void NBCycBndsIndex::endQuery(bool own) {
    if (!own) return;
    // Once the lock is gone the pages may be replaced by others, so none may stay in the cache. A
    // query under an outer lock leaves them for the next one.
    dropCache();
    store_.LockRec(kHeaderRecNo, eLockShared, 0);
}

// ---- page cache ----

void NBCycBndsIndex::unlink(unsigned n) {
    // The cached pages form a list linked by page number, from newest_ to oldest_. A page without
    // a neighbour on one side is that end of the list, so the end itself has to move.
    Place& p = places_[n];
    if (p.newer != kNoPlace) places_[p.newer].older = p.older; else newest_ = p.older;
    if (p.older != kNoPlace) places_[p.older].newer = p.newer; else oldest_ = p.newer;
    p.newer = p.older = kNoPlace;
}

void NBCycBndsIndex::touch(unsigned n) {
    if (newest_ == n) return;
    // Every place in the list but the newest has a newer one.
    if (places_[n].newer != kNoPlace) unlink(n);
    Place& p = places_[n];
    p.older = newest_;
    if (newest_ != kNoPlace) places_[newest_].newer = static_cast<uint8_t>(n);
    newest_ = static_cast<uint8_t>(n);
    if (oldest_ == kNoPlace) oldest_ = static_cast<uint8_t>(n);
}

void NBCycBndsIndex::dropPlace(unsigned n) {
    Place& p = places_[n];
    // Only places with memory are in the list, so an empty one must not be unlinked. Dropping a
    // place also discards its unwritten changes.
    if (!p.handle) return;
    unlink(n);
    kernel::GlobalUnlock(p.handle);
    kernel::GlobalFree(p.handle);
    p = Place();
}

void NBCycBndsIndex::dropCache() {
    // Runs over all places instead of the header's page count, because header_ may already have
    // been reset, as in Create().
    for (unsigned n = 0; n < kMaxPages; ++n) dropPlace(n);
    newest_ = oldest_ = kNoPlace;
}

CVError NBCycBndsIndex::allocPlace(unsigned n) {
    // Every failed round either drops one page or gives up, so the loop ends.
    for (;;) {
        kernel::MemHandle h = kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit, kPageBytes);
        if (h) {
            Place& p = places_[n];
            p.handle = h;
            p.data = static_cast<unsigned char*>(kernel::GlobalLock(h));
            p.dirty = false;
            p.newer = p.older = kNoPlace;
            touch(n);
            return 0;
        }
        // Short of memory: give back the least recently used page that holds
        // no unwritten change, and try again; with none left, give up.
        uint8_t victim = oldest_;
        while (victim != kNoPlace && places_[victim].dirty) victim = places_[victim].newer;
        if (victim == kNoPlace) {
            trace(cverr::kNoMemory, kLineNoPageMemory);
            return cverr::kNoMemory;
        }
        dropPlace(victim);
    }
}

CVError NBCycBndsIndex::page(unsigned n, unsigned char** bytes) {
    // The bytes handed out belong to the cache. Loading another page may evict any page that is
    // not dirty, so a pointer must not be used after a call for a different page unless its page
    // is marked dirty.
    if (n >= header_.pageCount) {
        trace(cverr::kDamaged208, __LINE__);
        return cverr::kDamaged208;
    }
    Place& p = places_[n];
    if (p.handle) {
        touch(n);
        *bytes = p.data;
        return 0;
    }
    CVError rc = allocPlace(n);
    if (rc) return rc;
    const stCycBndsDescriptor& d = header_.pages[n];
    // Record 0 means that no record holds the page yet; the zeroed memory from allocPlace() is
    // then its content.
    if (d.record != 0) {
        unsigned short got = 0;
        // Every page is read under a lock of record 17 (a query's, a walk's
        // or a change's): a page the header names is never written over,
        // and freed only once a header that no longer names it was written,
        // which takes record 17's exclusive lock. So it needs none of its own.
        rc = store_.ReadRecCovered(d.record, kHeaderRecNo, p.data, 0, kPageBytes, &got, kPageBytes, true);
        if (!rc && got != kPageBytes) rc = cverr::kDamaged208;
        if (rc) {
            dropPlace(n);
            trace(rc, __LINE__);
            return rc;
        }
        // Whatever lies past the used bytes is not the page's.
        std::memset(p.data + d.usedBytes, 0, kPageBytes - d.usedBytes);
    }
    *bytes = p.data;
    return 0;
}

CVError NBCycBndsIndex::writePage(unsigned n) {
    Place& p = places_[n];
    // A page is never written over its own record. With the page in record 30, a first write might
    // go to 41: the descriptor names 41 and 30 waits in replaced_. A second write in the same
    // change goes to 52: 41 is freed at once, and 30 still waits for the header. Nothing is
    // visible to others until writeHeader().
    if (!p.handle) return cverr::kWrongState;
    int32_t rec = -1;
    CVError rc = store_.AllocRec(kPageType, eLockUpdate, &rec);
    if (rc) {
        trace(rc, kLinePageRecord);
        return rc;
    }
    unsigned short written = 0;
    rc = store_.WriteRec(rec, p.data, 0, kPageBytes, 1, eLockNone, &written);
    if (rc) {
        // The new record is locked and in no list yet, so it has to be unlocked and freed here;
        // abandon() would not find it.
        if (store_.HowLockedRec(rec) >= 2) store_.LockRec(rec, eLockUpdate, 0);
        store_.FreeRec(rec);
        trace(rc, __LINE__);
        return rc;
    }
    stCycBndsDescriptor& d = header_.pages[n];
    const int32_t old = d.record;
    d.record = rec;
    if (old != 0) {
        auto mine = std::find(created_.begin(), created_.end(), old);
        if (mine != created_.end()) {
            // Written earlier in this change and named by no stored header.
            created_.erase(mine);
            store_.FreeRec(old);
        } else {
            replaced_.push_back(old);
        }
    }
    created_.push_back(rec);
    p.dirty = false;
    return 0;
}

CVError NBCycBndsIndex::createPage(unsigned* n) {
    if (header_.pageCount >= kMaxPages) {
        trace(cverr::kWrongState, kLineTooManyPages);
        return cverr::kWrongState;
    }
    const unsigned number = header_.pageCount;
    header_.pages[number] = stCycBndsDescriptor();
    CVError rc = allocPlace(number);
    if (rc) return rc;
    // The only copy of a new page is in memory. Marking it dirty keeps allocPlace() from choosing
    // it as a victim.
    places_[number].dirty = true;
    // Raised only after the memory was obtained, so a failure leaves the header as it was. With 3
    // pages the new one gets number 3 and the count becomes 4.
    header_.pageCount = static_cast<uint8_t>(number + 1);
    *n = number;
    return 0;
}

CVError NBCycBndsIndex::locate(const diskInfo* slot, unsigned* pageNo, unsigned char** bytes) {
    // The two error codes differ on purpose: kWrongState means the slot names no item, kDamaged208
    // that it names a place with no live item. GetBounds() depends on telling them apart.
    if (!slot || !slot->HasBoundsItem()) {
        trace(cverr::kWrongState, kLineNoItem);
        return cverr::kWrongState;
    }
    const unsigned n = slot->BoundsPage();
    if (n >= header_.pageCount) {
        trace(cverr::kDamaged208, __LINE__);
        return cverr::kDamaged208;
    }
    CVError rc = page(n, bytes);
    if (rc) return rc;
    NBCycBndsPage pg(*bytes, header_.pages[n]);
    if (!pg.IsItemOffset(slot->BoundsOffset()) || pg.Item(slot->BoundsOffset()).IsDead()) {
        trace(cverr::kDamaged208, __LINE__);
        return cverr::kDamaged208;
    }
    *pageNo = n;
    return 0;
}

CVError NBCycBndsIndex::pageWithRoom(unsigned records, unsigned holes, int skip, unsigned* n) {
    // The item and its holes must share one page, so what exceeds a whole page fits nowhere, not
    // even in a new one.
    if (records > NBCycBndsPage::kMaxRecords) {
        trace(cverr::kWrongState, __LINE__);
        return cverr::kWrongState;
    }
    for (unsigned i = 0; i < header_.pageCount; ++i) {
        const stCycBndsDescriptor& d = header_.pages[i];
        if (int(i) == skip || d.records + records > NBCycBndsPage::kMaxRecords) continue;
        // An entry with holes also needs a hole area that has not outgrown the largest hole
        // offset; one without holes can do without this test.
        if (holes && unsigned(d.usedBytes - d.itemBytes) > NBCycBndsPage::kMaxHoleOffset) continue;
        unsigned char* bytes = nullptr;
        CVError rc = page(i, &bytes);
        if (rc) return rc;
        *n = i;
        return 0;
    }
    return createPage(n);
}

// ---- entries ----

CVError NBCycBndsIndex::CreateEntry(diskInfo* slot, eCalWeekStart ws, short qs) {
    if (!slot) return cverr::kIllegalArgument;
    CVError rc = Read(eLockUpdate);
    if (rc) return rc;

    un_date_time lower;
    // Bounds set earlier without a slot are used once and cleared, even if storing the entry fails
    // later. Without a lower one, the listener's selected date is taken, and failing that the
    // current date.
    if (pendingLowerSet_) {
        lower = pendingLower_;
        pendingLowerSet_ = 0;
    } else {
        CVDBListener* l = db_ ? db_->GetListener() : nullptr;
        if (!l || !l->GetSelectedDate(&lower)) lower = CVDate::CurDateTime();
    }
    // The limits of time stand for an open end and are left alone; other dates move onto the rule.
    // For a weekly Monday rule, a lower bound on Wednesday becomes the next Monday and an upper
    // bound on Wednesday the Monday before.
    if (lower.DatePart() != CVDate::BegOfTime.DatePart())
        lower = ruleDate(slot, lower, eBumpForward, 1, ws, qs);
    un_date_time upper = CVDate::EndOfTime;
    if (pendingUpperSet_) {
        upper = pendingUpper_;
        if (upper.DatePart() < lower.DatePart()) upper = lower;
        if (upper.DatePart() != CVDate::EndOfTime.DatePart())
            upper = ruleDate(slot, upper, eBumpBackward, 1, ws, qs);
        pendingUpperSet_ = 0;
    }
    NBCycBnds item;
    item.first = un_date_time(lower.value & ~NBCycBnds::kLowBits);
    item.second = un_date_time(upper.value & ~NBCycBnds::kLowBits);

    // A dead item in a page with room, or the end of its items; failing
    // that a dead item anywhere; failing that a new page.
    int found = -1, dead = -1;
    // The first pass looks only at pages with room, the second also at full ones. If page 0 is
    // full but has a dead item and page 1 has room, page 1 is taken; the dead item in page 0 is
    // used only when no page has room.
    for (int pass = 0; pass < 2 && found < 0; ++pass) {
        for (unsigned i = 0; i < header_.pageCount; ++i) {
            const bool room = header_.pages[i].records < NBCycBndsPage::kMaxRecords;
            if (pass == 0 && !room) continue;
            unsigned char* bytes = nullptr;
            rc = page(i, &bytes);
            if (rc) return abandon(rc);
            dead = NBCycBndsPage(bytes, header_.pages[i]).FindDeadItem();
            if (pass == 0 || dead >= 0) {
                found = int(i);
                break;
            }
        }
    }
    unsigned n = 0;
    if (found >= 0) {
        n = unsigned(found);
    } else {
        rc = createPage(&n);
        if (rc) return abandon(rc);
        dead = -1;
    }
    unsigned char* bytes = nullptr;
    rc = page(n, &bytes);
    if (rc) return abandon(rc);
    NBCycBndsPage pg(bytes, header_.pages[n]);
    int16_t offset = static_cast<int16_t>(dead);
    if (dead >= 0) {
        pg.SetItem(dead, item);
    } else {
        rc = pg.AppendItem(item, &offset);
        if (rc) return abandon(rc);
    }
    places_[n].dirty = true;
    rc = writePage(n);
    if (rc) return abandon(rc);
    rc = Write();
    if (rc) {
        trace(rc, kLineCreateWrite);
        // The caller's slot will not point to the item, so if the new header reached the store
        // despite the error, the item has to be taken out again.
        if (lastStored_ == eStored::kNew) dropStoredItem(n, offset);
        return rc;
    }
    // The slot learns its place only after the header is stored, so a failed create leaves it
    // untouched.
    slot->SetBoundsLocation(static_cast<uint8_t>(n), offset);
    return 0;
}

void NBCycBndsIndex::dropStoredItem(unsigned n, int offset) {
    // Runs as a change of its own, because the failed one is already closed. Errors are not passed
    // on: the caller returns the error of its first write.
    if (Read(eLockUpdate)) return;
    if (dropItem(n, offset) || writePage(n)) {
        abandon(0);
        return;
    }
    Write();
    lastStored_ = eStored::kNew;
}

CVError NBCycBndsIndex::dropItem(unsigned n, int offset) {
    // Changes the page in memory only; the caller writes the page and the header. The holes go
    // before the item is killed, while the item still tells where they lie.
    unsigned char* bytes = nullptr;
    CVError rc = page(n, &bytes);
    if (rc) return rc;
    NBCycBndsPage pg(bytes, header_.pages[n]);
    if (!pg.IsItemOffset(offset) || pg.Item(offset).IsDead()) return cverr::kDamaged208;
    // A hole run that does not lie in the page stays where it is.
    std::vector<NBCycBnds> holes;
    if (pg.ExactHoles(offset, &holes) == 0) pg.ReplaceHoles(offset, {});
    pg.KillItem(offset);
    places_[n].dirty = true;
    return 0;
}

CVError NBCycBndsIndex::DeleteEntry(diskInfo* slot) {
    // A slot without an item has nothing to delete, which counts as success. The location is
    // cleared only after the index without the item is stored.
    if (!slot || !slot->HasBoundsItem()) return 0;
    CVError rc = Read(eLockUpdate);
    if (rc) return rc;
    unsigned n = 0;
    unsigned char* bytes = nullptr;
    rc = locate(slot, &n, &bytes);
    if (!rc) rc = dropItem(n, slot->BoundsOffset());
    if (!rc) rc = writePage(n);
    if (rc) return abandon(rc);
    rc = Write();
    if (!rc) slot->ClearBoundsLocation();
    return rc;
}

// ---- bounds ----

CVError NBCycBndsIndex::beginChange(diskInfo* slot, unsigned* n, NBCycBnds* item, std::vector<NBCycBnds>* holes) {
    // Opens a change and hands out copies of the item and its holes, so callers can rework them
    // without touching the page. On an error the change is already closed and callers simply
    // return. A hole run that cannot be read exactly stops the change, so that no holes are lost
    // by writing back a partial list.
    CVError rc = Read(eLockUpdate);
    if (rc) return rc;
    unsigned char* bytes = nullptr;
    rc = locate(slot, n, &bytes);
    if (rc) return abandon(rc);
    NBCycBndsPage pg(bytes, header_.pages[*n]);
    *item = pg.Item(slot->BoundsOffset());
    rc = pg.ExactHoles(slot->BoundsOffset(), holes);
    return rc ? abandon(rc) : 0;
}

CVError NBCycBndsIndex::setBound(diskInfo* slot, const un_date_time* date, bool lower, eCalWeekStart ws,
                                 short qs) {
    if (!date) return cverr::kIllegalArgument;
    // Without a slot there is no item yet: the date waits for the next CreateEntry().
    if (!slot) {
        (lower ? pendingLower_ : pendingUpper_) = *date;
        (lower ? pendingLowerSet_ : pendingUpperSet_) = 1;
        return 0;
    }
    unsigned n = 0;
    NBCycBnds item;
    std::vector<NBCycBnds> holes;
    CVError rc = beginChange(slot, &n, &item, &holes);
    if (rc) return rc;
    un_date_time d = *date;
    if (lower) {
        if (d.DatePart() != CVDate::BegOfTime.DatePart()) d = ruleDate(slot, d, eBumpForward, 1, ws, qs);
        item.SetLower(d);
        // Holes are in date order, and their two end dates are not part of them. Those wholly
        // before the new bound are dropped; one that covers it pushes the bound to the hole's end.
        // With dates 1, 8 and 15 and the hole 1 to 15 around the 8th, a lower bound of 8 becomes
        // 15 and the hole goes.
        while (!holes.empty()) {
            const NBCycBnds h = holes.front();
            if (h.FirstDate() >= item.FirstDate()) break;
            holes.erase(holes.begin());
            if (h.SecondDate() >= item.FirstDate()) {
                item.SetLower(h.second);
                break;
            }
        }
    } else {
        if (d.DatePart() != CVDate::EndOfTime.DatePart()) d = ruleDate(slot, d, eBumpBackward, 1, ws, qs);
        item.SetUpper(d);
        // The mirror case, from the last hole backwards: with the same hole 1 to 15, an upper
        // bound of 8 becomes 1.
        while (!holes.empty()) {
            const NBCycBnds h = holes.back();
            if (h.SecondDate() <= item.SecondDate()) break;
            holes.pop_back();
            if (h.FirstDate() <= item.SecondDate()) {
                item.SetUpper(h.first);
                break;
            }
        }
    }
    return storeAndWrite(slot, n, item, holes);
}

CVError NBCycBndsIndex::SetLowerBound(diskInfo* slot, const un_date_time* date, eCalWeekStart ws,
                                      short qs) {
    return setBound(slot, date, true, ws, qs);
}

CVError NBCycBndsIndex::SetUpperBound(diskInfo* slot, const un_date_time* date, eCalWeekStart ws,
                                      short qs) {
    return setBound(slot, date, false, ws, qs);
}

CVError NBCycBndsIndex::GetBounds(const diskInfo* slot, un_date_time* lower, un_date_time* upper) {
    // Without a slot the answer is the waiting bounds, or the limits of time where none was set.
    if (!slot) {
        if (lower) *lower = pendingLowerSet_ ? pendingLower_ : CVDate::BegOfTime;
        if (upper) *upper = pendingUpperSet_ ? pendingUpper_ : CVDate::EndOfTime;
        return 0;
    }
    bool own = false;
    CVError rc = beginQuery(&own);
    if (rc) return rc;
    unsigned n = 0;
    unsigned char* bytes = nullptr;
    rc = locate(slot, &n, &bytes);
    if (!rc) {
        const NBCycBnds item = NBCycBndsPage(bytes, header_.pages[n]).Item(slot->BoundsOffset());
        const uint32_t date = item.SecondDate();
        if (lower) *lower = un_date_time(item.FirstDate());
        // The last day counts in full, so its minute is set to 1440, which is 24 x 60. The end of
        // time is returned unchanged, so that callers can still recognise it.
        if (upper) *upper = un_date_time(date == CVDate::EndOfTime.DatePart() ? date : date | 1440u);
    } else if (rc == cverr::kWrongState) {
        // A used slot always has an item: one without cannot be read.
        rc = cverr::kDamaged208;
    }
    endQuery(own);
    return rc;
}

un_date_time NBCycBndsIndex::GetLowerBound(const diskInfo* slot) {
    un_date_time lower = CVDate::BegOfTime;
    // A failed read gives the limit of time, so the entry looks unbounded on this side and the
    // caller cannot tell the difference.
    if (GetBounds(slot, &lower, nullptr)) return CVDate::BegOfTime;
    return lower;
}

un_date_time NBCycBndsIndex::GetUpperBound(const diskInfo* slot) {
    un_date_time upper = CVDate::EndOfTime;
    if (GetBounds(slot, nullptr, &upper)) return CVDate::EndOfTime;
    return upper;
}

CVError NBCycBndsIndex::CheckPages() {
    // Reads every page once under a single lock and stops at the first error. Each page is dropped
    // after reading, unwritten changes included, so this belongs outside an open change.
    bool own = false;
    CVError rc = beginQuery(&own);
    if (rc) return rc;
    for (unsigned i = 0; i < header_.pageCount && !rc; ++i) {
        unsigned char* bytes = nullptr;
        rc = page(i, &bytes);
        // Only the most recent pages stay in memory.
        dropPlace(i);
    }
    endQuery(own);
    return rc;
}

// ---- holes ----

NBCycBnds NBCycBndsIndex::holeAround(const diskInfo* slot, const un_date_time* date, eCalWeekStart ws,
                                     short qs) {
    CVCycInfoBase work;
    work.CopyDiskInfo(const_cast<diskInfo*>(slot), 0);
    work.SetDateKeepTime(date);
    const un_date_time on = work.Info()->Occurrence();
    NBCycBnds hole;
    // A hole is stored as the rule dates on either side of the date taken out: for dates 1, 8 and
    // 15, removing 8 gives 1 to 15.
    const un_date_time before = ruleDate(slot, on, eBumpBackward, 0, ws, qs);
    const un_date_time after = ruleDate(slot, on, eBumpForward, 0, ws, qs);
    // At a limit of time the rule cannot step past the date: the hole then
    // reaches beyond that limit, so that the bound moves instead.
    hole.first = before.DatePart() < on.DatePart() ? before : un_date_time(0);
    hole.second = after.DatePart() > on.DatePart() ? after : un_date_time(kNoLaterDate);
    return hole;
}

CVError NBCycBndsIndex::storeHoles(diskInfo* slot, unsigned n, const NBCycBnds& item,
                                   const std::vector<NBCycBnds>& holes) {
    unsigned char* bytes = nullptr;
    CVError rc = page(n, &bytes);
    if (rc) return rc;
    NBCycBndsPage pg(bytes, header_.pages[n]);
    const int off = slot->BoundsOffset();
    const NBCycBnds old = pg.Item(off);
    NBCycBnds kept = item;
    // The item on the page knows where its present holes lie, and ReplaceHoles() needs that to
    // replace them. The caller's item supplies just the bounds.
    kept.SetHoleOffset(old.HoleOffset());
    kept.SetHoleCount(old.HoleCount());
    pg.SetItem(off, kept);
    rc = pg.ReplaceHoles(off, holes);
    if (rc == 0) {
        places_[n].dirty = true;
        return writePage(n);
    }
    // The page goes back to its stored state, since it is not marked dirty and the old item must
    // remain usable if the entry moves.
    pg.SetItem(off, old);
    if (rc != cverr::kDatabaseFull) return rc;

    // The page cannot take the holes: the entry moves, item and holes, to a
    // page that can. Its old item stays until the table names the new one.
    const unsigned count = static_cast<unsigned>(holes.size());
    unsigned t = 0;
    // The item takes one record beside its holes, so an entry with 3 holes needs room for 4. The
    // present page is left out, as it has just refused them.
    rc = pageWithRoom(1 + count, count, int(n), &t);
    if (rc) return rc;
    unsigned char* target = nullptr;
    rc = page(t, &target);
    if (rc) return rc;
    NBCycBndsPage tp(target, header_.pages[t]);
    NBCycBnds moved = item;
    // The copied offset and count describe holes on the old page and mean nothing on the new one.
    moved.SetHoleOffset(0);
    moved.SetHoleCount(0);
    int16_t toff = -1;
    rc = tp.AppendItem(moved, &toff);
    if (!rc) rc = tp.ReplaceHoles(toff, holes);
    places_[t].dirty = true;
    if (!rc) rc = writePage(t);
    if (rc) return rc;
    // Both copies exist from here on. The move is noted so that FinishMoves() can remove the one
    // the stored table does not name.
    moves_.push_back(Move{static_cast<uint8_t>(n), static_cast<uint8_t>(t), static_cast<int16_t>(off), toff});
    slot->SetBoundsLocation(static_cast<uint8_t>(t), toff);
    return 0;
}

CVError NBCycBndsIndex::addOneHole(diskInfo* slot, const NBCycBnds& hole, int* noneLeft) {
    unsigned n = 0;
    NBCycBnds item;
    std::vector<NBCycBnds> holes;
    CVError rc = beginChange(slot, &n, &item, &holes);
    if (rc) return rc;
    // The result says whether the hole leaves the entry without dates. It is passed to the caller,
    // and the change is stored either way.
    const bool none = ApplyHole(&item, &holes, hole);
    if (noneLeft) *noneLeft = none ? 1 : 0;
    return storeAndWrite(slot, n, item, holes);
}

CVError NBCycBndsIndex::storeAndWrite(diskInfo* slot, unsigned n, const NBCycBnds& item,
                                      const std::vector<NBCycBnds>& holes) {
    // Completes a change opened by beginChange(). storeHoles() may redirect the slot and note a
    // move, so both are remembered here and put back if storing fails.
    const diskInfo before = *slot;
    const size_t moves = moves_.size();
    CVError rc = storeHoles(slot, n, item, holes);
    if (rc) {
        // Nothing of the change was stored: the slot keeps its old place.
        *slot = before;
        moves_.resize(moves);
        return abandon(rc);
    }
    rc = Write();
    if (rc) {
        // The slot keeps its old place; a new place the stored index holds
        // all the same goes again.
        const bool moved = moves_.size() > moves;
        const Move m = moved ? moves_.back() : Move{};
        *slot = before;
        moves_.resize(moves);
        if (moved && lastStored_ == eStored::kNew) dropStoredItem(m.toPage, m.toOffset);
    }
    return rc;
}

CVError NBCycBndsIndex::AddHole(diskInfo* slot, const un_date_time* date, int* noneLeft, eCalWeekStart ws,
                                short qs) {
    if (noneLeft) *noneLeft = 0;
    if (!slot || !date) return cverr::kIllegalArgument;
    return addOneHole(slot, holeAround(slot, date, ws, qs), noneLeft);
}

CVError NBCycBndsIndex::TranslateHole(diskInfo* slot, const NBCycBnds* hole) {
    // The pair is taken as it is, without looking up the neighbouring dates as AddHole() does.
    if (!slot || !hole) return cverr::kIllegalArgument;
    return addOneHole(slot, *hole, nullptr);
}

CVError NBCycBndsIndex::ImportBounds(diskInfo* slot, const unsigned char* buffer, short length) {
    if (!slot || length < 0 || (length && !buffer)) return cverr::kIllegalArgument;
    unsigned n = 0;
    NBCycBnds item;
    std::vector<NBCycBnds> old;
    CVError rc = beginChange(slot, &n, &item, &old);
    if (rc) return rc;
    // The entry's holes become those of the buffer; the first pair (the
    // bounds) is not used here.
    std::vector<NBCycBnds> holes;
    // The buffer has the layout GetBndsForXport() writes. An incomplete pair at the end is
    // ignored: with pairs of S bytes and a length of 3S + 2, those at S and 2S are read. A length
    // of 0 leaves the entry without holes.
    for (unsigned pos = NBCycBnds::kSize; pos + NBCycBnds::kSize <= unsigned(length); pos += NBCycBnds::kSize) {
        const NBCycBnds pair = NBCycBnds::Load(buffer + pos);
        if (pair.FirstDate() < CVDate::BegOfTime.DatePart() || pair.SecondDate() > CVDate::EndOfTime.DatePart())
            continue;
        ApplyHole(&item, &holes, pair);
    }
    return storeAndWrite(slot, n, item, holes);
}

// ---- moves ----

CVError NBCycBndsIndex::RecreateEntry(diskInfo* slot, eCalWeekStart ws, short qs) {
    if (!slot) return cverr::kIllegalArgument;
    // Gives the entry a new item with its present bounds but no holes. The bounds travel through
    // the waiting values CreateEntry() reads, so values already waiting for another entry are
    // saved and restored, also on failure.
    const un_date_time lower = GetLowerBound(slot), upper = GetUpperBound(slot);
    const un_date_time keptLower = pendingLower_, keptUpper = pendingUpper_;
    const uint8_t keptLowerSet = pendingLowerSet_, keptUpperSet = pendingUpperSet_;
    pendingLower_ = lower;
    pendingUpper_ = upper;
    pendingLowerSet_ = pendingUpperSet_ = 1;
    // The work is done on a copy, so the slot keeps its old item until the new one is stored.
    diskInfo fresh = *slot;
    fresh.ClearBoundsLocation();
    CVError rc = CreateEntry(&fresh, ws, qs);
    pendingLower_ = keptLower;
    pendingUpper_ = keptUpper;
    pendingLowerSet_ = keptLowerSet;
    pendingUpperSet_ = keptUpperSet;
    if (rc) return rc;
    if (slot->HasBoundsItem()) NoteMove(*slot, fresh);
    slot->SetBoundsLocation(fresh.BoundsPage(), fresh.BoundsOffset());
    return 0;
}

void NBCycBndsIndex::NoteMove(const diskInfo& from, const diskInfo& to) {
    moves_.push_back(Move{from.BoundsPage(), to.BoundsPage(), from.BoundsOffset(), to.BoundsOffset()});
}

CVError NBCycBndsIndex::FinishMoves(bool tableStored) {
    // To be called once it is known whether the slot table was stored. For a move from page 2 to
    // page 5, a stored table means the item in page 2 goes; otherwise the table still names page 2
    // and the copy in page 5 goes.
    if (moves_.empty()) return 0;
    std::vector<Move> moves;
    moves.swap(moves_);
    CVError rc = Read(eLockUpdate);
    if (rc) return rc;
    for (const Move& m : moves) {
        const unsigned n = tableStored ? m.fromPage : m.toPage;
        const int off = tableStored ? m.fromOffset : m.toOffset;
        if (n >= header_.pageCount) continue;
        rc = dropItem(n, off);
        // An item that is already gone or dead needs no work, so this code does not stop the other
        // moves.
        if (rc && rc != cverr::kDamaged208) return abandon(rc);
    }
    // Several moves may touch the same page, so the pages are written after all items are dropped,
    // once each, and one header write covers them all.
    for (unsigned i = 0; i < header_.pageCount; ++i) {
        if (!places_[i].handle || !places_[i].dirty) continue;
        rc = writePage(i);
        if (rc) return abandon(rc);
    }
    return Write();
}

// ---- queries ----

short NBCycBndsIndex::IsDateValid(CVCycInfoBase& info, eCalWeekStart, short) {
    bool own = false;
    // Returns 0 when the date lies within the bounds and in no hole, and also when the item cannot
    // be read; 1 when it lay outside and the info was set to the nearer bound; 2 when it is in a
    // hole, with the info unchanged. For the hole 1 to 15, the 8th gives 2 while the 1st and 15th
    // give 0.
    if (beginQuery(&own)) return 0;
    const diskInfo* slot = info.Info();
    unsigned n = 0;
    unsigned char* bytes = nullptr;
    short r = 0;
    if (!locate(slot, &n, &bytes)) {
        NBCycBndsPage pg(bytes, header_.pages[n]);
        const NBCycBnds item = pg.Item(slot->BoundsOffset());
        const uint32_t on = slot->Occurrence().DatePart();
        if (on < item.FirstDate()) {
            info.SetDateKeepTime(&item.first);
            r = 1;
        } else if (on > item.SecondDate()) {
            info.SetDateKeepTime(&item.second);
            r = 1;
        } else {
            for (const NBCycBnds& h : pg.Holes(slot->BoundsOffset()))
                if (h.FirstDate() < on && on < h.SecondDate()) {
                    r = 2;
                    break;
                }
        }
    }
    endQuery(own);
    return r;
}

short NBCycBndsIndex::IsCycBeforeDate(const diskInfo* slot, const un_date_time* date) {
    if (!date) return 0;
    // Compares days only, and strictly: a lower bound on the date itself gives 0. Unreadable
    // bounds count as the beginning of time.
    return GetLowerBound(slot).DatePart() < date->DatePart() ? 1 : 0;
}

// Returns the bounds followed by the holes, one pair each, in a buffer the caller owns; an entry
// with 2 holes gives 3 pairs. If the item cannot be read or memory is short, the result is null
// and the length 0.
std::unique_ptr<unsigned char[]> NBCycBndsIndex::GetBndsForXport(const diskInfo* slot, short* length) {
    if (length) *length = 0;
    std::unique_ptr<unsigned char[]> out;
    bool own = false;
    if (beginQuery(&own)) return out;
    unsigned n = 0;
    unsigned char* bytes = nullptr;
    if (!locate(slot, &n, &bytes)) {
        NBCycBndsPage pg(bytes, header_.pages[n]);
        const NBCycBnds item = pg.Item(slot->BoundsOffset());
        const std::vector<NBCycBnds> holes = pg.Holes(slot->BoundsOffset());
        const unsigned size = NBCycBnds::kSize * unsigned(1 + holes.size());
        out.reset(new (std::nothrow) unsigned char[size]);
        if (out) {
            NBCycBnds bounds;
            // Rebuilt from the date parts alone, so that the item's hole offset and count, which
            // mean something only inside its page, stay out of the buffer.
            bounds.first = un_date_time(item.FirstDate());
            bounds.second = un_date_time(item.SecondDate());
            bounds.Store(out.get());
            for (size_t i = 0; i < holes.size(); ++i) holes[i].Store(out.get() + NBCycBnds::kSize * (i + 1));
            if (length) *length = static_cast<short>(size);
        }
    }
    endQuery(own);
    return out;
}
