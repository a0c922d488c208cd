// The header of a paged index and its page table, as one cached image of the
// index's header record (general record index number + 31, type 2005,
// little-endian):
//   0  u32  serial number, raised by 1 on every write of the header
//   4  u16  index number            6  u16  page count
//   8  u32  item count             12  u8   flags: bit 0 tie-breakers, bit 1
//                                           every page counts as visible
//  13  u8   zero                   14  u32  next tie-breaker (1 when new)
//  18  u16  key length the index was created with
//  20  i32  the index's page-map record in .pfl, -1 for none
//  24  page count x (key size + 8): the page table, in key order
// Page-table item:
//   0  u16  page ID (1 or more, stable while the page lives)
//   2  u32  general record number of the page
//   6  u16  items in the page
//   8  key size: largest key of the page; the maximum key (all 0xFF) for the
//      last page, so that every key falls into some page
#pragma once
#include <cstdint>

#include "db/storage/indexitems.h"
#include "db/storage/keys.h"
#include "os/cverror.h"

class NBDatabase;
class NBIndexPage;

namespace nbindex {
constexpr unsigned kHeaderSize = 24;
constexpr uint16_t kHeaderRecType = 2005;
// Header flags.
constexpr uint8_t kFlagTieBreakers = 0x01;
constexpr uint8_t kFlagAllVisible = 0x02;
// Entry record numbers an index can address (those of the entry file).
constexpr uint32_t kMaxEntries = 524288;
// Spare bytes of the header cache after the largest page table.
constexpr unsigned kCacheSpare = 500;
// The key size of a key length: 4 more with tie-breakers.
inline uint16_t KeySize(uint16_t keyLength, bool hasTB) {
    return static_cast<uint16_t>(keyLength + (hasTB ? 4 : 0));
}
// Pages an index of the key size can have: 524,288 / items per page + 1.
uint16_t MaxPagesFor(uint16_t keySize);
// Bytes of the header cache: the header, the largest page table and spare.
unsigned CacheSizeFor(uint16_t keySize);
} // namespace nbindex

class NBIndexPageTable : public NBIndexItemArrayBase {
public:
    // For keys of keyLength bytes (and a tie-breaker when hasTB).
    NBIndexPageTable(NBDatabase& db, uint16_t keyLength, bool hasTB);

    // Points the table at a cached header image (null: detached). The image
    // must be CacheSizeFor(key size) bytes.
    void Attach(unsigned char* header);
    bool Attached() const { return header_ != nullptr; }
    unsigned char* Header() const { return header_; }

    // The first page whose largest key compares greater than or equal to the
    // key: 0 with *position and *comparison (0 when equal); 104 when the key
    // is greater than every largest key; 207 when there are no pages.
    CVError FindItem(const NBKey& key, int* position, int* comparison = nullptr) const;
    // The same for stored key bytes of the key size.
    CVError FindItemBytes(const unsigned char* key, int* position, int* comparison = nullptr) const;
    // Gives the page a new page ID and a page-table item placed by its
    // largest key, and a new general record (the page's new-page flag set).
    // 104 after the alert "Maximum number of entries reached." when the
    // table is full; 206 when a page with an equal largest key exists or the
    // page IDs are damaged.
    CVError AllocPage(NBIndexPage& page, int* position);
    // A new general record for the page at the position (its old record
    // out; it is freed by the caller once the header no longer names it).
    CVError NewPageRecord(int position, NBIndexPage& page, int32_t* oldRecord);
    // Removes the page-table item; its record comes out for the caller to
    // free once the header that no longer names it is written.
    CVError FreePage(int position, int32_t* record);
    // The lowest page ID from 1 up that no page holds; 206 for a damaged
    // table (two pages with one ID).
    CVError computeNewPageID(uint16_t* id) const;
    // Changes the key length (and with it key and item size), keeping the
    // tie-breaker setting.
    void SetKeySizeNoTB(uint16_t keyLength);

    // Page-table items.
    uint16_t PageID(int i) const;
    int32_t PageRecord(int i) const;
    uint16_t PageItems(int i) const;
    const unsigned char* LargestKey(int i) const;
    void SetPageRecord(int i, int32_t record);
    void SetPageItems(int i, uint16_t n);
    void SetLargestKey(int i, const unsigned char* key);
    void SetMaxKey(int i);
    // The item count and largest key of page i from the page in memory (the
    // maximum key for the last page).
    void UpdateFromPage(int i, const NBIndexPage& page);

    // The header fields.
    uint32_t Serial() const;
    void SetSerial(uint32_t v);
    uint16_t IndexNumber() const;
    uint16_t Pages() const;
    void SetPages(uint16_t v);
    uint32_t Items() const;
    void SetItems(uint32_t v);
    // The sum of the pages' item counts.
    uint32_t CountItems() const;
    uint8_t Flags() const;
    uint32_t NextTieBreaker() const;
    void SetNextTieBreaker(uint32_t v);
    uint16_t StoredKeyLength() const;
    int32_t PageMapRecord() const;
    // Bytes of the header record as it is written: the header and the table.
    unsigned StoredSize() const { return nbindex::kHeaderSize + unsigned(Pages()) * itemSize_; }

    uint16_t KeyLength() const { return keyLength_; }
    uint16_t KeySize() const { return keySize_; }
    uint16_t MaxPages() const { return maxPages_; }

private:
    template <class Less>
    CVError find(Less keyAtMostLargest, int* position) const;

    NBDatabase& db_;
    uint16_t keyLength_;
    uint16_t keySize_;
    uint16_t maxPages_;
    bool hasTB_;
    unsigned char* header_ = nullptr;
};
