/*
 * Keeps the page table of a paged index inside a cached header image, reading and writing the
 * little-endian fields in place. A table is built for one key size and then attached to an image;
 * while detached, the header getters answer 0 or -1 and the header setters do nothing. Items stand
 * in order of their largest keys, so one binary search serves both to find the page for a key and
 * to place a new page. Records are allocated here, but replaced or removed ones are handed back to
 * the caller.
 */
#include "db/storage/indextable.h"

#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/indexpage.h"
#include "db/storage/lebytes.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kalert.h"

// A key size that gives no items per page yields 0 pages, which also avoids dividing by zero. With
// 100 items to a page, 524288 / 100 + 1 gives 5243; the extra page takes the remainder.
uint16_t nbindex::MaxPagesFor(uint16_t keySize) {
    const uint16_t items = NBIndexPage::MaxItemsFor(keySize);
    return items ? static_cast<uint16_t>(kMaxEntries / items + 1) : 0;
}

// If 12-byte keys allowed 1000 pages, the cache would be 24 + 1000 x 20 + 500 = 20524 bytes.
unsigned nbindex::CacheSizeFor(uint16_t keySize) {
    return kHeaderSize + unsigned(MaxPagesFor(keySize)) * (keySize + 8u) + kCacheSpare;
}

NBIndexPageTable::NBIndexPageTable(NBDatabase& db, uint16_t keyLength, bool hasTB)
    : db_(db),
      keyLength_(keyLength),
      keySize_(nbindex::KeySize(keyLength, hasTB)),
      maxPages_(nbindex::MaxPagesFor(keySize_)),
      hasTB_(hasTB) {
    // The 8 bytes before the key hold page ID (2), record number (4) and item count (2). Key
    // length 8 with a tie-breaker gives key size 12 and item size 20.
    itemSize_ = static_cast<uint16_t>(keySize_ + 8);
}

// Keeps only the pointer, so the image must stay valid until another is attached or null detaches
// it. A null header also sets the capacity to 0.
void NBIndexPageTable::Attach(unsigned char* header) {
    header_ = header;
    SetStorage(header ? header + nbindex::kHeaderSize : nullptr, itemSize_, header ? maxPages_ : 0);
}

void NBIndexPageTable::SetKeySizeNoTB(uint16_t keyLength) {
    // Measured before keyLength_ changes, because the room for items, spare bytes included,
    // follows from the key size in force until now.
    const unsigned cacheItems = nbindex::CacheSizeFor(nbindex::KeySize(keyLength_, hasTB_)) - nbindex::kHeaderSize;
    keyLength_ = keyLength;
    keySize_ = nbindex::KeySize(keyLength, hasTB_);
    itemSize_ = static_cast<uint16_t>(keySize_ + 8);
    // The cache was made for the key size the table was built with: the
    // items of another size are addressed only as far as the cache goes.
    unsigned cap = nbindex::MaxPagesFor(keySize_);
    // With 1000 bytes of room and 20-byte items, a limit of 60 pages drops to 50.
    if (cap * itemSize_ > cacheItems) cap = cacheItems / itemSize_;
    if (header_) SetStorage(header_ + nbindex::kHeaderSize, itemSize_, static_cast<uint16_t>(cap));
}

// ---- items ----

uint16_t NBIndexPageTable::PageID(int i) const {
    const unsigned char* p = Item(i);
    return p ? nble::U16(p) : 0;
}
int32_t NBIndexPageTable::PageRecord(int i) const {
    const unsigned char* p = Item(i);
    return p ? static_cast<int32_t>(nble::U32(p + 2)) : -1;
}
uint16_t NBIndexPageTable::PageItems(int i) const {
    const unsigned char* p = Item(i);
    return p ? nble::U16(p + 6) : 0;
}
const unsigned char* NBIndexPageTable::LargestKey(int i) const {
    const unsigned char* p = Item(i);
    return p ? p + 8 : nullptr;
}
void NBIndexPageTable::SetPageRecord(int i, int32_t record) {
    if (unsigned char* p = Item(i)) nble::Put32(p + 2, static_cast<uint32_t>(record));
}
void NBIndexPageTable::SetPageItems(int i, uint16_t n) {
    if (unsigned char* p = Item(i)) nble::Put16(p + 6, n);
}
void NBIndexPageTable::SetLargestKey(int i, const unsigned char* key) {
    // Copies a whole stored key, so the source must have keySize_ readable bytes, tie-breaker
    // included.
    if (unsigned char* p = Item(i)) std::memcpy(p + 8, key, keySize_);
}
void NBIndexPageTable::SetMaxKey(int i) {
    if (unsigned char* p = Item(i)) std::memset(p + 8, 0xFF, keySize_);
}

// The last page is recognised by the page count, so SetPages must already have run. An empty page
// that is not the last keeps its former largest key, which leaves the key order intact.
void NBIndexPageTable::UpdateFromPage(int i, const NBIndexPage& page) {
    SetPageItems(i, page.Count());
    if (i == Pages() - 1)
        SetMaxKey(i);
    else if (page.Count() > 0)
        SetLargestKey(i, page.ItemKey(page.Count() - 1));
}

// ---- header fields ----

uint32_t NBIndexPageTable::Serial() const { return header_ ? nble::U32(header_) : 0; }
void NBIndexPageTable::SetSerial(uint32_t v) {
    if (header_) nble::Put32(header_, v);
}
uint16_t NBIndexPageTable::IndexNumber() const { return header_ ? nble::U16(header_ + 4) : 0; }
uint16_t NBIndexPageTable::Pages() const { return header_ ? nble::U16(header_ + 6) : 0; }
void NBIndexPageTable::SetPages(uint16_t v) {
    if (header_) nble::Put16(header_ + 6, v);
}
uint32_t NBIndexPageTable::Items() const { return header_ ? nble::U32(header_ + 8) : 0; }
void NBIndexPageTable::SetItems(uint32_t v) {
    if (header_) nble::Put32(header_ + 8, v);
}
// Computed from the page items alone; the total in the header is a separate field that this
// neither reads nor corrects.
uint32_t NBIndexPageTable::CountItems() const {
    uint32_t n = 0;
    for (int i = 0; i < Pages(); ++i) n += PageItems(i);
    return n;
}
uint8_t NBIndexPageTable::Flags() const { return header_ ? header_[12] : 0; }
// Offset 14 is not a multiple of 4; assembling the number from single bytes makes alignment
// irrelevant.
uint32_t NBIndexPageTable::NextTieBreaker() const { return header_ ? nble::U32(header_ + 14) : 0; }
void NBIndexPageTable::SetNextTieBreaker(uint32_t v) {
    if (header_) nble::Put32(header_ + 14, v);
}
uint16_t NBIndexPageTable::StoredKeyLength() const { return header_ ? nble::U16(header_ + 18) : 0; }
int32_t NBIndexPageTable::PageMapRecord() const {
    return header_ ? static_cast<int32_t>(nble::U32(header_ + 20)) : -1;
}

// ---- search ----

template <class Less>
CVError NBIndexPageTable::find(Less keyAtMostLargest, int* position) const {
    const int n = Pages();
    if (n == 0) return cverr::kDatabaseFull;
    // Pages below low have largest keys smaller than the key, and pages above high have largest
    // keys that reach it. For largest keys 10, 20, 30 and key 15, mid 1 moves high to 0, mid 0
    // moves low to 1, and the search ends at page 1.
    int low = 0, high = n - 1;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        if (keyAtMostLargest(mid))
            high = mid - 1;
        else
            low = mid + 1;
    }
    if (position) *position = low;
    return low < n ? 0 : cverr::kNotFound;
}

CVError NBIndexPageTable::FindItem(const NBKey& key, int* position, int* comparison) const {
    int at = 0;
    // A key given without its tie-breaker compares equal to any largest key that starts with it,
    // so the search stops at the first such page.
    CVError rc = find([&](int i) { return key.Compare(LargestKey(i), keySize_) <= 0; }, &at);
    if (position) *position = at;
    if (!rc && comparison) *comparison = key.Compare(LargestKey(at), keySize_);
    return rc;
}

CVError NBIndexPageTable::FindItemBytes(const unsigned char* key, int* position, int* comparison) const {
    int at = 0;
    CVError rc = find([&](int i) { return std::memcmp(key, LargestKey(i), keySize_) <= 0; }, &at);
    if (position) *position = at;
    if (!rc && comparison) *comparison = std::memcmp(key, LargestKey(at), keySize_);
    return rc;
}

// ---- pages ----

CVError NBIndexPageTable::computeNewPageID(uint16_t* id) const {
    // One bit per page ID. For 100 pages this makes 13 bytes, covering IDs 0 to 103, so a table
    // below that limit leaves at least one ID from 1 up free.
    const unsigned bytes = maxPages_ / 8u + 1u;
    std::unique_ptr<unsigned char[]> marks(new (std::nothrow) unsigned char[bytes]());
    if (!marks) return cverr::kNoMemory;
    for (int i = 0; i < Pages(); ++i) {
        const unsigned v = PageID(i);
        // An ID beyond the bitmap cannot clash with the ones offered below, so it needs no mark.
        if (v >= bytes * 8u) continue;
        unsigned char& b = marks[v / 8];
        const unsigned char mask = static_cast<unsigned char>(1u << (v % 8));
        if (b & mask) return cverr::kWrongState;
        b |= mask;
    }
    for (unsigned v = 1; v < bytes * 8u; ++v) {
        if (!(marks[v / 8] & (1u << (v % 8)))) {
            *id = static_cast<uint16_t>(v);
            return 0;
        }
    }
    return cverr::kWrongState;
}

// Checks and allocations come before the first change to the table, so an error return leaves the
// items and page count as they were. The new item gets the page's real largest key even when
// placed last; the maximum key is set by UpdateFromPage or SetMaxKey.
CVError NBIndexPageTable::AllocPage(NBIndexPage& page, int* position) {
    if (!header_ || page.Count() == 0) return cverr::kWrongState;
    if (Pages() >= Capacity()) {
        CVDBAlert(db_.GetErrorMgr(), cvdbstr::kMaxEntries, kernel::kMbIconStop);
        return cverr::kNotFound;
    }
    uint16_t id = 0;
    CVError rc = computeNewPageID(&id);
    if (rc) return rc;
    const unsigned char* largest = page.ItemKey(page.Count() - 1);
    // cmp starts nonzero because the search fills it only on success. Success with a negative cmp
    // means the new page goes in front of the page found.
    int at = 0, cmp = 1;
    rc = FindItemBytes(largest, &at, &cmp);
    if (rc == cverr::kDatabaseFull) {
        at = 0;
    } else if (rc == cverr::kNotFound) {
        at = Pages();
    } else if (cmp == 0) {
        return cverr::kWrongState;
    }
    int32_t record = -1;
    rc = db_.GetRecordMgr().AllocRec(NBIndexPage::kRecType, eLockNone, &record);
    if (rc) return rc;
    OpenSlot(at);
    unsigned char* p = Item(at);
    nble::Put16(p, id);
    nble::Put32(p + 2, static_cast<uint32_t>(record));
    nble::Put16(p + 6, page.Count());
    std::memcpy(p + 8, largest, keySize_);
    page.SetNewPage();
    SetPages(static_cast<uint16_t>(Pages() + 1));
    if (position) *position = at;
    return 0;
}

CVError NBIndexPageTable::NewPageRecord(int position, NBIndexPage& page, int32_t* oldRecord) {
    if (!Item(position) || position >= Pages()) return cverr::kIllegalArgument;
    int32_t record = -1;
    CVError rc = db_.GetRecordMgr().AllocRec(NBIndexPage::kRecType, eLockNone, &record);
    if (rc) return rc;
    // Read before SetPageRecord overwrites it. The page ID stays the same; only the record behind
    // it changes.
    if (oldRecord) *oldRecord = PageRecord(position);
    SetPageRecord(position, record);
    page.SetNewPage();
    return 0;
}

CVError NBIndexPageTable::FreePage(int position, int32_t* record) {
    if (!Item(position) || position >= Pages()) return cverr::kIllegalArgument;
    // The record number must be read before CloseSlot removes the item that holds it.
    if (record) *record = PageRecord(position);
    CloseSlot(position);
    SetPages(static_cast<uint16_t>(Pages() - 1));
    return 0;
}
