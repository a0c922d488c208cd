// The slot of one recurring entry in the recurring-entry table (general
// record 13): 26 bytes that hold what views, keys, alarms and conflicts need
// without reading the entry. The bytes are kept exactly as stored
// (little-endian) and reached through the accessors below.
//
//   0 u32 current occurrence (un_date_time); the minute is the start time of a
//         schedule entry (type 0), 2047 for every other type
//   4 u32 recurrence rule (st_cyc_time); in word 0, bits 11-15 the rule kind,
//         bits 8-10 the entry type, bits 0-7 the task priority (255 for none,
//         and for every type but tasks)
//   8 i32 record number of the entry; -1 marks a free slot
//  12 u32 sort value: schedule entries, the event-length word in the low 16
//         bits (bit 0 set: a length in minutes; clear: days in bits 1-15);
//         people entries, the low 16 bits of the name key's tie-breaker,
//         sign-extended; unused otherwise
//  16 i16 advance notice in days x 4 (years count 365 days, months 30, weeks 7)
//  18 i16 byte offset of the entry's bounds item in its bounds page; -1: none
//  20 5   five bytes of the entry's name text, zero-padded
//  25 u8  number of the bounds page holding the item; 255: none
#pragma once
#include <cstdint>
#include <cstring>

#include "db/storage/lebytes.h"
#include "os/cvdate.h"

struct diskInfo {
    static constexpr unsigned kSize = 26;
    static constexpr unsigned kOffOccurrence = 0;
    static constexpr unsigned kOffRule = 4;
    static constexpr unsigned kOffRecord = 8;
    static constexpr unsigned kOffSortValue = 12;
    static constexpr unsigned kOffNotice = 16;
    static constexpr unsigned kOffBoundsOffset = 18;
    static constexpr unsigned kOffName = 20;
    static constexpr unsigned kNameBytes = 5;
    static constexpr unsigned kOffBoundsPage = 25;

    static constexpr int32_t kFreeRecord = -1;
    static constexpr int16_t kNoBoundsOffset = -1;
    static constexpr uint8_t kNoBoundsPage = 255;
    static constexpr uint8_t kNoPriority = 255;

    unsigned char bytes[kSize] = {};

    un_date_time Occurrence() const { return un_date_time(nble::U32(bytes + kOffOccurrence)); }
    void SetOccurrence(un_date_time when) { nble::Put32(bytes + kOffOccurrence, when.value); }

    st_cyc_time Rule() const {
        st_cyc_time c;
        c.word0 = nble::U16(bytes + kOffRule);
        c.word1 = nble::U16(bytes + kOffRule + 2);
        return c;
    }
    void SetRule(st_cyc_time c) {
        nble::Put16(bytes + kOffRule, c.word0);
        nble::Put16(bytes + kOffRule + 2, c.word1);
    }
    // The rule kind (bits 11-15 of the rule's first word).
    unsigned RuleKind() const { return nble::U16(bytes + kOffRule) >> 11; }
    // The entry type (bits 8-10 of the rule's first word).
    unsigned EntryType() const { return (nble::U16(bytes + kOffRule) >> 8) & 0x7; }
    // The task priority byte (bits 0-7 of the rule's first word).
    unsigned Priority() const { return bytes[kOffRule]; }
    // Puts the entry type and the priority byte into the rule's first word,
    // keeping the rule kind.
    void SetTypeAndPriority(unsigned type, unsigned priority) {
        uint16_t w = nble::U16(bytes + kOffRule);
        w = static_cast<uint16_t>((w & 0xF800) | ((type & 0x7) << 8) | (priority & 0xFF));
        nble::Put16(bytes + kOffRule, w);
    }

    int32_t RecordNumber() const { return static_cast<int32_t>(nble::U32(bytes + kOffRecord)); }
    void SetRecordNumber(int32_t rec) { nble::Put32(bytes + kOffRecord, static_cast<uint32_t>(rec)); }
    bool IsFree() const { return RecordNumber() == kFreeRecord; }

    uint32_t SortValue() const { return nble::U32(bytes + kOffSortValue); }
    void SetSortValue(uint32_t v) { nble::Put32(bytes + kOffSortValue, v); }
    // The schedule entry's event-length word (the low 16 bits of the sort value).
    uint16_t EventLengthWord() const { return nble::U16(bytes + kOffSortValue); }

    int16_t AdvanceNotice() const { return static_cast<int16_t>(nble::U16(bytes + kOffNotice)); }
    void SetAdvanceNotice(int16_t v) { nble::Put16(bytes + kOffNotice, static_cast<uint16_t>(v)); }

    int16_t BoundsOffset() const { return static_cast<int16_t>(nble::U16(bytes + kOffBoundsOffset)); }
    uint8_t BoundsPage() const { return bytes[kOffBoundsPage]; }
    void SetBoundsLocation(uint8_t page, int16_t offset) {
        bytes[kOffBoundsPage] = page;
        nble::Put16(bytes + kOffBoundsOffset, static_cast<uint16_t>(offset));
    }
    void ClearBoundsLocation() { SetBoundsLocation(kNoBoundsPage, kNoBoundsOffset); }
    // The slot names a bounds item (a page and an offset).
    bool HasBoundsItem() const {
        return BoundsPage() != kNoBoundsPage && BoundsOffset() != kNoBoundsOffset;
    }

    const unsigned char* NameBytes() const { return bytes + kOffName; }
    // Copies the first five characters of a text (up to its terminator; no
    // terminator is stored), zero-padding the rest.
    void SetNameText(const char* text) {
        std::memset(bytes + kOffName, 0, kNameBytes);
        for (unsigned i = 0; text && i < kNameBytes && text[i]; ++i)
            bytes[kOffName + i] = static_cast<unsigned char>(text[i]);
    }
};
static_assert(sizeof(diskInfo) == diskInfo::kSize);
