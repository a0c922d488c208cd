// One leaf page of a paged index in memory: the items (entry record number
// and key bytes) of one general record, in ascending key order.
//
// Page record (general record of type word 0x67D6, little-endian):
//   0                        u16       item count
//   2 + i * (key size + 4)   u32       item i: the entry's record number
//   6 + i * (key size + 4)   key size  item i: key bytes (with the index's
//                                      tie-breaker when it has one)
#pragma once
#include <cstdint>

#include "db/storage/indexitems.h"
#include "db/storage/keys.h"
#include "db/storage/lebytes.h"
#include "os/cverror.h"
#include "os/nbmemory.h"

class NBDatabase;

// Where a cursor is put: before the first item or after the last.
enum eIndexLocation : int16_t {
    eIndexStart = 0,
    eIndexEnd = 1,
};

class NBIndexPage : public NBDiscardableMemory {
public:
    // The page buffer: the item count and the items.
    static constexpr unsigned kBufferSize = 16300;
    static constexpr unsigned kItemSpace = kBufferSize - 2;
    // The record-type word of page records: type 2006 in blocks of 16 units
    // of 1,024 bytes.
    static constexpr uint16_t kRecType = 0x67D6;

    // Items per page for a key size: 16,298 / (key size + 4), rounded down to
    // an even number.
    static uint16_t MaxItemsFor(uint16_t keySize);

    // A page of the database's general-record store for keys of keySize
    // bytes (the key length plus 4 with tie-breakers). The block is made
    // when first locked.
    NBIndexPage(NBDatabase& db, uint16_t keySize);
    ~NBIndexPage();

    // Locks the block while the page is in use (uses nest); 111 when no
    // memory can be had. A block the system discarded comes back empty.
    CVError LockMemory();
    void UnlockMemory();
    bool Locked() const { return LockDepth() > 0; }

    // Reads the page record: its item count and items; the slots after them
    // are cleared and the position is before the first item. A record whose
    // count is above the page's maximum or whose body does not hold its
    // items is refused with 208. The page must be locked (206).
    CVError ReadPage(int32_t record);
    // Stores the item count and writes the record under its update lock
    // (released again): the items, or the whole page while the new-page flag
    // is set, so that a new record gets a block of the page's full size.
    CVError WritePage(int32_t record);
    // An empty page (count 0, position before the first item).
    void Clear();
    // The page as its record holds it (the item count, then the items):
    // StoredBytes() bytes copied out, and such a copy taken back as ReadPage
    // takes the record (208 for a copy that does not hold its items). The
    // page must be locked (206).
    unsigned StoredBytes() const { return 2u + unsigned(count_) * ItemSize(); }
    CVError CopyOut(unsigned char* to) const;
    CVError CopyIn(const unsigned char* from, unsigned bytes);
    // The page as a block of such a copy holds it (its first `bytes` bytes),
    // read in place rather than copied: the block is locked for as long as
    // the page reads it, and never written through the page. Whatever
    // changes the page first takes the items into its own block; reading the
    // page again, clearing it, or unlocking it for the last time lets the
    // block go (the page then holds nothing). Checked as CopyIn (208); 206
    // when the page is not locked, 111 when the block cannot be locked.
    CVError ViewCopy(NBDiscardableMemory& copy, unsigned bytes);
    bool Viewing() const { return view_ != nullptr; }

    // Inserts the item in key order: 0 the page is full, 1 an item with equal
    // key bytes is already there, 2 inserted (the position is on it).
    int InsertItem(const NBKey& key, int32_t record);
    // Removes the item with equal key bytes and this record number: 0 or 104.
    CVError DeleteItem(const NBKey& key, int32_t record);
    // Removes the first item of the record number: 0 or 104.
    CVError DeleteItemByRecNum(int32_t record);
    // Removes the item at a position (the position moves before it).
    void DeleteAt(int position);
    // The record number of the first item whose key bytes equal the key, or -1.
    int32_t FindItem(const NBKey& key);
    // The record number when an item with equal key bytes holds it, or -1.
    int32_t FindExactItem(const NBKey& key, int32_t record);
    // Searches for the first item whose key bytes compare equal to the key;
    // with a record number other than 0 it goes on over the following equal
    // items looking for that record. Found: 0, the position on the item, its
    // record out. Not found: 104, the position just before where the key
    // would go.
    CVError findItem(const NBKey& key, int32_t record, int32_t* outRecord, int* outPosition);
    // The position of the first item of the record number: 0 or 104.
    CVError findItemByRecNum(int32_t record, int* outPosition);
    // The index of the first item whose key bytes compare greater than or
    // equal to the key (the item count when there is none).
    int LowerBound(const NBKey& key) const;

    // Steps to the next (previous) item and gives its key and record number;
    // -1 past the last (before the first) item. key may be null.
    int32_t NextItem(NBKey* key);
    int32_t PrevItem(NBKey* key);
    // The key of the last item (nothing for an empty page).
    void GetMaxKey(NBKey* key) const;
    void SetCurLocation(eIndexLocation where);

    // Moves items between this page and other (see the balancing rule in the
    // manager): a full page gives to other, a page just below half takes
    // from other. *moved items landed from *first on in the receiving page.
    void BalanceLoad(NBIndexPage& other, int* moved, int* first);
    // The maximum items for the key size.
    void computeMaxKeys();

    // The first position from `from` towards `limit` (not reached; forward
    // from < limit <= Count(), backward -1 <= limit < from) whose record
    // number is negative or passes `keep`, else `limit`: a walk's scan over a
    // page, the items read in place.
    template <class Keep>
    int Seek(int from, int limit, bool forward, Keep&& keep) const {
        const unsigned char* base = item(0);
        if (!base) return limit;
        const unsigned size = ItemSize();
        const int d = forward ? 1 : -1;
        for (int p = from; p != limit; p += d) {
            const int32_t r = static_cast<int32_t>(nble::U32(base + size_t(p) * size));
            if (r < 0 || keep(r)) return p;
        }
        return limit;
    }

    // Items.
    int32_t ItemRecord(int i) const;
    const unsigned char* ItemKey(int i) const;
    uint16_t Count() const { return count_; }
    uint16_t MaxItems() const { return maxItems_; }
    uint16_t KeySize() const { return keySize_; }
    uint16_t ItemSize() const { return static_cast<uint16_t>(keySize_ + 4); }
    int Position() const { return position_; }
    void SetPosition(int position) { position_ = position; }
    bool NewPage() const { return newPage_ != 0; }
    void SetNewPage() { newPage_ = 1; }

private:
    unsigned char* buffer() const { return static_cast<unsigned char*>(GetAddress()); }
    // Item i (0 .. maximum items - 1) as the page reads it: from the copy it
    // views, else from its own block; null when neither is there.
    const unsigned char* item(int i) const {
        if (!view_) return items_.Item(i);
        if (i < 0 || i >= maxItems_) return nullptr;
        return view_ + 2 + size_t(i) * ItemSize();
    }
    // Before a change: the viewed items into the page's own block.
    void own();
    void dropView();
    void setItem(int i, const NBKey& key, int32_t record);
    void moveItems(NBIndexPage& giver, NBIndexPage& receiver, int n, int* first);

    NBDatabase& db_;
    int position_ = -1;
    uint16_t keySize_;
    uint16_t maxItems_ = 0;
    uint16_t count_ = 0;
    int16_t newPage_ = 0;
    NBIndexItemArrayBase items_;
    // The copy the page reads in place (its item count first), and its block.
    const unsigned char* view_ = nullptr;
    NBDiscardableMemory* viewOf_ = nullptr;
};
