/*
 * Pins the 26-byte stored image of a slot: one slot is filled through its setters, compared byte
 * by byte with a literal image, then read back through its getters. The same slot is changed
 * further to check name padding and the values that mean no bounds item and a free slot.
 */
#include "db/scheduling/cycslot.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<unsigned char> bytesOf(const diskInfo& d) { return {d.bytes, d.bytes + diskInfo::kSize}; }

// Every field lands at its stored offset, little-endian, and reads back.
TEST(CycSlotTest, FieldsLieAtTheirStoredOffsets) {
    diskInfo d;
    d.SetOccurrence(un_date_time(0x7C4C7ABCu));
    d.SetRule(st_cyc_time::Make(2, 1, 99));
    // Runs after SetRule because both write the second rule byte: 0x11 holds type 1 beside rule
    // kind 2, which must survive.
    d.SetTypeAndPriority(1, 42);
    d.SetRecordNumber(0x01020304);
    d.SetSortValue(0xFFFF0061u);
    d.SetAdvanceNotice(-2);
    d.SetBoundsLocation(7, 0x0128);
    // Only five bytes fit, with no terminator; the bounds page 7 set before lies right behind them
    // and would show an overrun.
    d.SetNameText("Smithers");
    const std::vector<unsigned char> want = {
        0xBC, 0x7A, 0x4C, 0x7C,                          // occurrence
        0x2A, 0x11, uint8_t((1 << 2) | (99 << 9)), uint8_t((99 << 9) >> 8), // rule
        0x04, 0x03, 0x02, 0x01,                          // record number
        0x61, 0x00, 0xFF, 0xFF,                          // sort value
        0xFE, 0xFF,                                      // advance notice
        0x28, 0x01,                                      // bounds offset
        'S', 'm', 'i', 't', 'h',                         // name
        7};                                              // bounds page
    EXPECT_EQ(bytesOf(d), want);
    EXPECT_EQ(d.RuleKind(), 2u);
    EXPECT_EQ(d.EntryType(), 1u);
    EXPECT_EQ(d.Priority(), 42u);
    EXPECT_EQ(d.Rule().FieldB(), 99u);
    EXPECT_EQ(d.RecordNumber(), 0x01020304);
    // The low half of the sort value 0xFFFF0061.
    EXPECT_EQ(d.EventLengthWord(), 0x61);
    EXPECT_EQ(d.AdvanceNotice(), -2);
    EXPECT_EQ(d.BoundsOffset(), 0x128);
    EXPECT_EQ(d.BoundsPage(), 7);
    EXPECT_TRUE(d.HasBoundsItem());

    // A shorter name must zero the "ith" left from the longer one.
    d.SetNameText("Al");
    EXPECT_EQ(std::vector<unsigned char>(d.NameBytes(), d.NameBytes() + 5),
              (std::vector<unsigned char>{'A', 'l', 0, 0, 0}));
    d.ClearBoundsLocation();
    EXPECT_FALSE(d.HasBoundsItem());
    EXPECT_EQ(d.BoundsOffset(), -1);
    EXPECT_EQ(d.BoundsPage(), 255);
    d.SetRecordNumber(-1);
    EXPECT_TRUE(d.IsFree());
}

} // namespace
