/*
 * Keeps one index page's sorted items in a discardable block and carries them to and from the
 * record store. A caller locks the page first, fills it with ReadPage, CopyIn or ViewCopy,
 * searches or changes it, then calls WritePage. Reads go either to the page's own block or to a
 * viewed one, and changes call own() first so that a viewed block is never altered. count_ is the
 * authority on how many items there are; the count bytes in the own block are brought up to date
 * by WritePage. Searches, inserts, deletes and walks share the cursor position_.
 */
#include "db/storage/indexpage.h"

#include <cstring>

#include "db/database/db.h"
#include "db/storage/lebytes.h"
#include "db/storage/recmgr.h"

uint16_t NBIndexPage::MaxItemsFor(uint16_t keySize) {
    // Each item takes the key plus a 4-byte record number. For key size 9, 16298 / 13 gives 1253,
    // and clearing the low bit makes it 1252. BalanceLoad relies on halves of this maximum.
    const unsigned n = kItemSpace / (unsigned(keySize) + 4u);
    return static_cast<uint16_t>(n & ~1u);
}

NBIndexPage::NBIndexPage(NBDatabase& db, uint16_t keySize)
    : NBDiscardableMemory(kBufferSize, 0), db_(db), keySize_(keySize) {
    computeMaxKeys();
}

NBIndexPage::~NBIndexPage() { dropView(); }

void NBIndexPage::computeMaxKeys() { maxItems_ = MaxItemsFor(keySize_); }

CVError NBIndexPage::LockMemory() {
    const bool wasLocked = Locked();
    if (!wasLocked && IsAllocated() && IsDiscarded()) {
        // What the page held is gone with the block.
        count_ = 0;
        position_ = -1;
    }
    CVError rc = NBDiscardableMemory::LockMemory();
    if (rc || !buffer()) {
        items_.SetStorage(nullptr, ItemSize(), 0);
        return cverr::kNoMemory;
    }
    // The item array is pointed at the block anew on each lock and detached after the last unlock,
    // so it holds no address while the block is unlocked. The first 2 bytes are the count.
    items_.SetStorage(buffer() + 2, ItemSize(), maxItems_);
    return 0;
}

void NBIndexPage::UnlockMemory() {
    if (LockDepth() == 1 && view_) {
        // The copy viewed goes with the lock; the page's own block never
        // held its items.
        dropView();
        count_ = 0;
        position_ = -1;
    }
    NBDiscardableMemory::UnlockMemory();
    if (!Locked()) items_.SetStorage(nullptr, ItemSize(), 0);
}

CVError NBIndexPage::ReadPage(int32_t record) {
    if (!Locked()) return cverr::kWrongState;
    dropView();
    // The whole body is read: it was written at the page's full size, and the
    // record's own count says how many items it holds.
    unsigned short got = 0;
    CVError rc = db_.GetRecordMgr().ReadRec(record, buffer(), 0, 0, eLockNone, &got, kBufferSize);
    if (rc == cverr::kBufferTooSmall) rc = cverr::kDamaged208;
    if (!rc && got < 2) rc = cverr::kDamaged208;
    uint16_t n = 0;
    if (!rc) {
        n = nble::U16(buffer());
        // The count is checked against both the page's capacity and the bytes received. With key
        // size 8, a count of 3 needs 2 + 3 * 12 = 38 bytes, so a 37-byte body is refused.
        if (n > maxItems_ || 2u + unsigned(n) * ItemSize() > got) rc = cverr::kDamaged208;
    }
    if (rc) {
        Clear();
        return rc;
    }
    count_ = n;
    // Free slots must be zero because WritePage may store the whole page, including them.
    items_.ZeroRange(count_, maxItems_ - count_);
    position_ = -1;
    return 0;
}

CVError NBIndexPage::CopyOut(unsigned char* to) const {
    if (!Locked()) return cverr::kWrongState;
    // The count comes from count_, since inserts and deletes leave the block's own count bytes
    // stale. The caller's buffer needs room for StoredBytes().
    nble::Put16(to, count_);
    std::memcpy(to + 2, (view_ ? view_ : buffer()) + 2, StoredBytes() - 2);
    return 0;
}

CVError NBIndexPage::CopyIn(const unsigned char* from, unsigned bytes) {
    if (!Locked()) return cverr::kWrongState;
    dropView();
    const uint16_t n = bytes >= 2 ? nble::U16(from) : 0;
    if (bytes < 2 || n > maxItems_ || 2u + unsigned(n) * ItemSize() > bytes || bytes > kBufferSize) {
        Clear();
        return cverr::kDamaged208;
    }
    std::memcpy(buffer(), from, bytes);
    count_ = n;
    items_.ZeroRange(count_, maxItems_ - count_);
    position_ = -1;
    return 0;
}

CVError NBIndexPage::ViewCopy(NBDiscardableMemory& copy, unsigned bytes) {
    if (!Locked()) return cverr::kWrongState;
    if (copy.LockMemory()) {
        Clear();
        return cverr::kNoMemory;
    }
    const unsigned char* from = static_cast<const unsigned char*>(copy.GetAddress());
    const uint16_t n = from && bytes >= 2 ? nble::U16(from) : 0;
    if (!from || bytes < 2 || n > maxItems_ || 2u + unsigned(n) * ItemSize() > bytes || bytes > kBufferSize ||
        bytes > copy.GetSize()) {
        // This gives back only the lock just taken; Clear then drops any earlier view, so a failed
        // call leaves the page empty.
        copy.UnlockMemory();
        Clear();
        return from ? cverr::kDamaged208 : cverr::kNoMemory;
    }
    // The new block is locked before the old one goes: it may be the same.
    dropView();
    view_ = from;
    viewOf_ = &copy;
    count_ = n;
    position_ = -1;
    return 0;
}

void NBIndexPage::own() {
    if (!view_) return;
    // The copy must come before dropView, because the viewed bytes may be read only while their
    // block is locked.
    std::memcpy(buffer(), view_, StoredBytes());
    items_.ZeroRange(count_, maxItems_ - count_);
    dropView();
}

void NBIndexPage::dropView() {
    if (!view_) return;
    view_ = nullptr;
    NBDiscardableMemory* block = viewOf_;
    viewOf_ = nullptr;
    block->UnlockMemory();
}

CVError NBIndexPage::WritePage(int32_t record) {
    if (!Locked()) return cverr::kWrongState;
    own();
    nble::Put16(buffer(), count_);
    NBRecordMgr& store = db_.GetRecordMgr();
    CVError rc = 0;
    bool took = false;
    // A record already locked at level 2 or above keeps the caller's lock, and took stays false so
    // that the failure path leaves it alone.
    if (store.HowLockedRec(record) < 2) {
        // The write takes the exclusive lock right after this one.
        rc = store.LockAheadForWrite(record);
        if (!rc) rc = store.LockRec(record, eLockUpdate, 1);
        if (rc) return rc;
        took = true;
    }
    // While frees are deferred the heap writes a changed page into a new
    // block whole: the page's free slots (zeros) go with the items, so that
    // the old block's bytes past them need not be read to fill the copy.
    const bool whole = newPage_ || store.BodyFile().FreesDeferred();
    // With key size 8 and 3 items this is 38 bytes, or 2 + 1358 * 12 = 16298 for the whole page.
    const unsigned length = 2u + unsigned(whole ? maxItems_ : count_) * ItemSize();
    unsigned short written = 0;
    rc = store.WriteRec(record, buffer(), 0, static_cast<unsigned short>(length), 0, eLockNone, &written);
    if (rc) {
        if (took && store.HowLockedRec(record) == 2) store.LockRec(record, eLockUpdate, 0);
        return rc;
    }
    // The flag is cleared only after a successful write, so a retry still stores the full size.
    newPage_ = 0;
    return 0;
}

void NBIndexPage::Clear() {
    dropView();
    count_ = 0;
    position_ = -1;
    if (Locked()) std::memset(buffer(), 0, kBufferSize);
}

int32_t NBIndexPage::ItemRecord(int i) const {
    const unsigned char* p = item(i);
    return p ? static_cast<int32_t>(nble::U32(p)) : -1;
}

const unsigned char* NBIndexPage::ItemKey(int i) const {
    const unsigned char* p = item(i);
    return p ? p + 4 : nullptr;
}

void NBIndexPage::setItem(int i, const NBKey& key, int32_t record) {
    unsigned char* p = items_.Item(i);
    if (!p) return;
    nble::Put32(p, static_cast<uint32_t>(record));
    key.GetBytes(p + 4, keySize_);
}

int NBIndexPage::LowerBound(const NBKey& key) const {
    int low = 0, high = count_ - 1;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        // Moving left on equality finds the first of several equal keys. For keys 10, 20, 20, 30
        // and a search for 20, mid 1 gives high 0, then mid 0 gives low 1, which is returned. An
        // empty page starts with high -1 and returns 0.
        if (key.Compare(ItemKey(mid), keySize_) <= 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return low;
}

int NBIndexPage::InsertItem(const NBKey& key, int32_t record) {
    if (!Locked()) return 0;
    own();
    const int at = LowerBound(key);
    // Only key bytes are compared, so an existing item keeps its record number even if the new one
    // differs. This test precedes the capacity test, so a full page still reports a duplicate as
    // 1.
    if (at < count_ && key.Compare(ItemKey(at), keySize_) == 0) {
        position_ = at;
        return 1;
    }
    if (count_ >= maxItems_) return 0;
    items_.OpenSlot(at);
    setItem(at, key, record);
    ++count_;
    position_ = at;
    return 2;
}

CVError NBIndexPage::findItem(const NBKey& key, int32_t record, int32_t* outRecord, int* outPosition) {
    const int first = LowerBound(key);
    int at = first;
    bool found = at < count_ && key.Compare(ItemKey(at), keySize_) == 0;
    // Record 0 means any record. With keys A, B, B holding records 5, 7, 9, a search for B and 9
    // steps from index 1 to 2; for B and 8 it runs to index 3 and fails.
    if (found && record != 0) {
        while (at < count_ && key.Compare(ItemKey(at), keySize_) == 0 && ItemRecord(at) != record) ++at;
        found = at < count_ && key.Compare(ItemKey(at), keySize_) == 0;
    }
    if (!found) {
        // NextItem then lands on index first, the first item not below the key.
        position_ = first - 1;
        if (outPosition) *outPosition = position_;
        return cverr::kNotFound;
    }
    position_ = at;
    if (outPosition) *outPosition = at;
    if (outRecord) *outRecord = ItemRecord(at);
    return 0;
}

CVError NBIndexPage::findItemByRecNum(int32_t record, int* outPosition) {
    // Items are ordered by key, not by record number, so this has to scan them all. It leaves
    // position_ unchanged.
    for (int i = 0; i < count_; ++i) {
        if (ItemRecord(i) == record) {
            if (outPosition) *outPosition = i;
            return 0;
        }
    }
    return cverr::kNotFound;
}

int32_t NBIndexPage::FindItem(const NBKey& key) {
    int32_t r = -1;
    return findItem(key, 0, &r, nullptr) == 0 ? r : -1;
}

int32_t NBIndexPage::FindExactItem(const NBKey& key, int32_t record) {
    int32_t r = -1;
    return findItem(key, record, &r, nullptr) == 0 ? r : -1;
}

void NBIndexPage::DeleteAt(int position) {
    if (position < 0 || position >= count_) return;
    own();
    items_.CloseSlot(position);
    --count_;
    // After deleting index 3 the position is 2, so NextItem returns the item that moved into slot
    // 3.
    position_ = position - 1;
}

CVError NBIndexPage::DeleteItem(const NBKey& key, int32_t record) {
    int at = -1;
    int32_t r = -1;
    // The extra test on r matters for record 0, which findItem accepts as a match for any record;
    // here it deletes only an item whose record really is 0.
    if (findItem(key, record, &r, &at) != 0 || r != record) return cverr::kNotFound;
    DeleteAt(at);
    return 0;
}

CVError NBIndexPage::DeleteItemByRecNum(int32_t record) {
    int at = -1;
    if (findItemByRecNum(record, &at) != 0) return cverr::kNotFound;
    DeleteAt(at);
    return 0;
}

int32_t NBIndexPage::NextItem(NBKey* key) {
    int p = position_ < -1 ? -1 : position_;
    if (p + 1 >= count_) {
        // Parking at count_ makes further calls return -1 again, while PrevItem from here gives
        // the last item. The key is left untouched at either end.
        position_ = count_;
        return -1;
    }
    position_ = p + 1;
    if (key) key->BuildFromBytes(ItemKey(position_), keySize_);
    return ItemRecord(position_);
}

int32_t NBIndexPage::PrevItem(NBKey* key) {
    int p = (position_ > count_ ? count_ : position_) - 1;
    if (p < 0) {
        position_ = -1;
        return -1;
    }
    position_ = p;
    if (key) key->BuildFromBytes(ItemKey(position_), keySize_);
    return ItemRecord(position_);
}

void NBIndexPage::GetMaxKey(NBKey* key) const {
    if (key && count_ > 0) key->BuildFromBytes(ItemKey(count_ - 1), keySize_);
}

void NBIndexPage::SetCurLocation(eIndexLocation where) { position_ = where == eIndexStart ? -1 : count_; }

// n items from giver to receiver: the giver's last items to the receiver's
// front when the receiver is empty or its keys come after the giver's,
// otherwise the giver's first items to the receiver's end.
void NBIndexPage::moveItems(NBIndexPage& giver, NBIndexPage& receiver, int n, int* first) {
    if (n <= 0) return;
    const int gc = giver.count_, rc = receiver.count_;
    // The giver has at least one item here because n is positive, but an empty receiver has no
    // first key to compare, so rc is tested first.
    if (rc == 0 || std::memcmp(giver.ItemKey(0), receiver.ItemKey(0), keySize_) < 0) {
        // The receiver's items must move up before the giver's go in, or they would be
        // overwritten. With 10 and 4 items and n = 3, receiver items 0 to 3 move to 3 to 6, and
        // giver items 7 to 9 fill 0 to 2.
        receiver.items_.CopyItemsTo(receiver.items_, 0, n, rc);
        giver.items_.CopyItemsTo(receiver.items_, gc - n, 0, n);
        giver.items_.ZeroRange(gc - n, n);
        *first = 0;
    } else {
        giver.items_.CopyItemsTo(receiver.items_, 0, rc, n);
        // The giver's remaining items close up to the front, then the n slots freed at its end are
        // zeroed.
        giver.items_.CopyItemsTo(giver.items_, n, 0, gc - n);
        giver.items_.ZeroRange(gc - n, n);
        *first = rc;
    }
    giver.count_ = static_cast<uint16_t>(gc - n);
    receiver.count_ = static_cast<uint16_t>(rc + n);
}

void NBIndexPage::BalanceLoad(NBIndexPage& other, int* moved, int* first) {
    *moved = 0;
    *first = 0;
    const int c = count_, o = other.count_, m = maxItems_;
    if (!Locked() || !other.Locked() || other.keySize_ != keySize_) return;
    // moveItems works on the pages' own item arrays, so viewed items on either side must be
    // brought in first.
    own();
    other.own();
    if (c == m) {
        // For a maximum of 10, a full page beside one of 4 gives 10 - 7 = 3, leaving 7 and 7. If
        // both are full, n is 0 and nothing moves.
        const int n = c - (c + o) / 2;
        moveItems(*this, other, n, first);
        *moved = n;
    } else if (c == m / 2 - 1) {
        // For a maximum of 10 this applies at exactly 4 items. A neighbour of 5 fits and is taken
        // whole, leaving it empty; a neighbour of 8 gives 8 - 6 = 2, leaving 6 and 6.
        const int n = c + o <= m ? o : o - (c + o) / 2;
        moveItems(other, *this, n, first);
        *moved = n;
    }
    // Item indexes may have shifted in both pages, so the cursors restart before the first item.
    position_ = -1;
    other.position_ = -1;
}
