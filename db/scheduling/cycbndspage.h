// The stored form of the bounds and exception-date index of recurring
// entries, and the work done on one page image. The index is a header
// (general record 17, 646 bytes) and up to 64 pages of 4,096 bytes (general
// records of type 2003). Each recurring entry owns one 8-byte bounds item in
// one page; its holes (exception dates) lie in the same page, after the
// items, contiguous and in date order.
//
// Header (little-endian):
//   0 u32 reserved, 0      4 u8 number of pages (0-64)      5 u8 padding
//   6 64 page descriptors of 10 bytes: u32 record number of the page (0: no
//     page yet), u16 number of 8-byte records in the page (items and holes,
//     at most 512), u16 bytes of bounds items, u16 bytes used in all
//
// Page: bounds items from offset 0 up to the items' byte count, then the hole
// area up to the used byte count; the rest is zero. An item whose 8 bytes are
// all zero is a dead item: its entry is gone, and the place is used again by
// the next entry that needs one (a live item always holds a lower bound of
// 1753 or later). Dead items at the end of the items are taken out.
#pragma once
#include <cstdint>
#include <vector>

#include "os/cvdate.h"
#include "os/cverror.h"

// The 8-byte pair of a bounds item or a hole. Dates are compared by their date
// part only. In a bounds item the minute bits of the lower bound hold, in bits
// 0-9, the byte offset of the entry's first hole from the start of the page's
// hole area, and those of the upper bound the number of the entry's holes;
// bit 10 is kept as the stored date-time had it. A hole excludes every date
// strictly after its first date and strictly before its second.
struct NBCycBnds {
    static constexpr unsigned kSize = 8;
    static constexpr uint32_t kLowBits = 0x3FF;

    un_date_time first;
    un_date_time second;

    static NBCycBnds Load(const unsigned char* p);
    void Store(unsigned char* p) const;

    uint32_t FirstDate() const { return first.DatePart(); }
    uint32_t SecondDate() const { return second.DatePart(); }
    // Bounds item fields.
    unsigned HoleOffset() const { return first.value & kLowBits; }
    unsigned HoleCount() const { return second.value & kLowBits; }
    void SetHoleOffset(unsigned off) { first.value = (first.value & ~kLowBits) | (off & kLowBits); }
    void SetHoleCount(unsigned n) { second.value = (second.value & ~kLowBits) | (n & kLowBits); }
    // A new bound date: bits 10-31 from `when`, bits 0-9 kept.
    void SetLower(un_date_time when) { first.value = (when.value & ~kLowBits) | (first.value & kLowBits); }
    void SetUpper(un_date_time when) { second.value = (when.value & ~kLowBits) | (second.value & kLowBits); }
    bool IsDead() const { return first.value == 0 && second.value == 0; }
};

struct stCycBndsDescriptor {
    int32_t record = 0;
    uint16_t records = 0;
    uint16_t itemBytes = 0;
    uint16_t usedBytes = 0;
};

// The header, record 17, as it is kept in memory.
struct stCycBndsHeader {
    static constexpr unsigned kSize = 646;
    static constexpr unsigned kMaxPages = 64;
    static constexpr unsigned kDescriptorOffset = 6;
    static constexpr unsigned kDescriptorSize = 10;
    static_assert(kDescriptorOffset + kMaxPages * kDescriptorSize == kSize);

    uint32_t reserved = 0;
    uint8_t pageCount = 0;
    uint8_t padding = 0;
    stCycBndsDescriptor pages[kMaxPages];

    void Encode(unsigned char out[kSize]) const;
    static stCycBndsHeader Decode(const unsigned char in[kSize]);
    // 0 when the page count and every counted descriptor can be worked on
    // (counts within the page, items within the used bytes, whole records);
    // 208 otherwise.
    CVError Check() const;
};

// One page image (4,096 bytes) and its descriptor, changed together.
class NBCycBndsPage {
public:
    static constexpr unsigned kBytes = 4096;
    static constexpr unsigned kMaxRecords = kBytes / NBCycBnds::kSize;
    // The largest hole offset an item can hold (10 bits).
    static constexpr unsigned kMaxHoleOffset = 1023;

    NBCycBndsPage(unsigned char* bytes, stCycBndsDescriptor& d) : p_(bytes), d_(d) {}

    // An item offset that lies on a whole item inside the items.
    bool IsItemOffset(int offset) const {
        return offset >= 0 && offset % NBCycBnds::kSize == 0 &&
               unsigned(offset) + NBCycBnds::kSize <= d_.itemBytes;
    }
    NBCycBnds Item(int offset) const { return NBCycBnds::Load(p_ + offset); }
    void SetItem(int offset, const NBCycBnds& item) { item.Store(p_ + offset); }

    // The records still free in the page.
    unsigned FreeRecords() const { return kMaxRecords - d_.records; }
    // The bytes of holes in the page (where the next entry's first hole goes).
    unsigned HoleBytes() const { return d_.usedBytes - d_.itemBytes; }
    // The offset of the first dead item, or -1.
    int FindDeadItem() const;
    // Puts a new item at the end of the items (the hole area moves up by
    // eight bytes); its offset goes to *offset. 207 when the page is full.
    CVError AppendItem(const NBCycBnds& item, int16_t* offset);
    // Marks the item dead and takes dead items off the end of the items.
    // The item's holes must have been taken out first.
    void KillItem(int offset);

    // The holes of the item at offset, as far as they lie inside the hole
    // area (a damaged count reads as fewer holes).
    std::vector<NBCycBnds> Holes(int offset) const;
    // The holes of the item exactly as its offset and count say; 208 when
    // they do not lie inside the hole area.
    CVError ExactHoles(int offset, std::vector<NBCycBnds>* holes) const;
    // Replaces the holes of the item at offset by `holes`, moving the holes
    // of the other items and their offsets with them. 207 when the page
    // cannot take them: too few records or bytes left, or a hole offset that
    // would pass 1,023 (the item's own, or another item's moved up). Nothing
    // changes then. The item's current holes must be its exact holes.
    CVError ReplaceHoles(int offset, const std::vector<NBCycBnds>& holes);

private:
    unsigned char* p_;
    stCycBndsDescriptor& d_;
};

// A hole set against its bounds: adds hole n to the entry's holes (sorted,
// merging every hole it overlaps; a hole it lies inside is left as it is),
// then adjusts the bounds against the hole placed: a lower bound after the
// hole's first date moves up to its second date, else an upper bound before
// the hole's second date moves down to its first date, and the hole goes.
// Bounds never move outwards. Returns true when no occurrence is left (the
// lower bound after the upper bound). A first date of 0 stands for "no
// occurrence before", a second date of kNoLaterDate for "none after".
constexpr uint32_t kNoLaterDate = 0xFFFFF800u;
bool ApplyHole(NBCycBnds* item, std::vector<NBCycBnds>* holes, NBCycBnds n);
