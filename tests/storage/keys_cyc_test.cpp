// Keys of occurrences of recurring entries: the bytes built from a slot of the
// recurring-entry table with the occurrence suffix, and the way back from a
// key into a slot, over every date key class and random slots.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/scheduling/cycslot.h"
#include "db/storage/datekeys.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string hex(const NBKey& k) {
    std::string s;
    char h[4];
    for (int i = 0; i < k.CurLength(); ++i) {
        std::snprintf(h, sizeof h, "%02X ", k.Bytes()[i]);
        s += h;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

un_date_time D(unsigned y, unsigned m, unsigned d, unsigned minute = un_date_time::kNoTime) {
    return un_date_time::Make(y, m, d, minute);
}

// A slot of the table: occurrence, entry type and priority, record number,
// sort value, advance notice (days x 4) and name text.
diskInfo slot(un_date_time occurrence, unsigned type, unsigned priority, int32_t rec, uint32_t sortValue,
              int16_t notice, const char* name = "") {
    diskInfo s;
    s.SetRule(st_cyc_time::Make(0, 0, 0x3E)); // weekly, Monday to Friday
    s.SetOccurrence(occurrence);
    s.SetTypeAndPriority(type, priority);
    s.SetRecordNumber(rec);
    s.SetSortValue(sortValue);
    s.SetAdvanceNotice(notice);
    s.SetNameText(name);
    s.ClearBoundsLocation();
    return s;
}

template <typename K>
K fromCyc(const diskInfo& s) {
    K k;
    k.BuildFromCyc(s);
    return k;
}

TEST(KeysFromSlots, Bytes) {
    const un_date_time at = D(1995, 1, 15, 545), day = D(1995, 1, 15);
    // Notice 8 (two days) gives the code -10, FF F6; then the record number.
    const diskInfo meeting = slot(at, 0, 255, 0x01020304, (60 << 1) | 1, 8);
    const diskInfo trip = slot(at, 0, 255, 0x01020304, 3 << 1, 8);
    const diskInfo task = slot(day, 1, 15, 0x01020304, 0, 8);
    const diskInfo note = slot(day, 4, 255, 0x01020304, 0, 8);
    const diskInfo person = slot(day, 3, 255, 0x01020304, 0xFFFF8001, 8, "SMITH");
    struct {
        std::string name;
        std::string bytes;
        std::string expect;
    } cases[] = {
        {"timeline", hex(fromCyc<NBGlobalTimelineKey>(meeting)), "7C B1 7A 21 00 FF F6 01 02 03 04"},
        {"last mod", hex(fromCyc<NBLastModKey>(task)), "7C B1 7F FF 01 FF F6 01 02 03 04"},
        {"message", hex(fromCyc<NBMessageKey>(note)), "7C B1 7F FF 04 FF F6 01 02 03 04"},
        {"schedule", hex(fromCyc<NBScheduleKey>(meeting)), "7C B1 7A 21 7C B1 7A 5D FF F6 01 02 03 04"},
        {"schedule days", hex(fromCyc<NBScheduleKey>(trip)), "7C B1 7A 21 7C B1 95 A0 FF F6 01 02 03 04"},
        {"notes follow-up", hex(fromCyc<NBNotesFollowUpKey>(note)), "7C B1 78 00 FF F6 01 02 03 04"},
        {"people follow-up", hex(fromCyc<NBPeopleFollowUpKey>(person)),
         "7C B1 78 00 53 4D 49 54 48 FF FF 80 01 FF F6 01 02 03 04"},
        {"unfinished task", hex(fromCyc<NBUnfinishedTaskKey>(task)), "7C B1 7F 0F 01 FF F6 01 02 03 04"},
        {"priority-date", hex(fromCyc<NBUnfinishedTaskPriorityDateKey>(task)), "0F 7C B1 7F 01 FF F6 01 02 03 04"},
        {"adv notice", hex(fromCyc<NBDateAndAdvNoticeKey>(task)),
         "7C B1 7F FF F0 01 7C B1 68 00 FF F6 01 02 03 04"},
    };
    for (auto& c : cases) EXPECT_EQ(c.bytes, c.expect) << c.name;
    const NBGlobalTimelineKey k = fromCyc<NBGlobalTimelineKey>(meeting);
    EXPECT_TRUE(k.IsOccurrence());
    EXPECT_FALSE(k.IsStorable());
    EXPECT_EQ(k.CurLength(), 11);
}

TEST(KeysFromSlots, ScheduleLengthComesBackFromTheWholeMinutes) {
    struct {
        unsigned start;
        uint16_t word;
    } cases[] = {
        {240, (60 << 1) | 1},   // 04:00 to 05:00: the end straddles minute 256
        {0, (1440 << 1) | 1},   // the whole day
        {545, (0 << 1) | 1},
        {1380, (120 << 1) | 1}, // 23:00 for two hours: past midnight
        {1000, (440 << 1) | 1}, // ends at 24:00
        {600, 3 << 1},          // three days
        {600, 1 << 1},
    };
    for (auto c : cases) {
        const NBScheduleKey k = fromCyc<NBScheduleKey>(slot(D(1995, 1, 15, c.start), 0, 255, 7, c.word, 0));
        diskInfo back = slot(un_date_time(0), 0, 0, 0, 0xDEAD, 0);
        k.Unbuild(back);
        EXPECT_EQ(back.EventLengthWord(), c.word) << c.start << " " << c.word;
    }
}

TEST(KeysFromSlots, NoticeCodes) {
    // The codes of the minimum and maximum keys read back as 0 and 4095.
    NBGlobalTimelineKey k;
    diskInfo back;
    k.SetToMaxValue();
    k.Unbuild(back);
    EXPECT_EQ(back.AdvanceNotice(), 4095);
    EXPECT_EQ(back.RecordNumber(), -1);
    k.SetToMinValue();
    k.Unbuild(back);
    EXPECT_EQ(back.AdvanceNotice(), 0);
    EXPECT_EQ(back.RecordNumber(), 0);
}

// A random slot of an entry of `type`, as the table files it.
diskInfo randomSlot(std::mt19937& rng, unsigned type) {
    const unsigned y = 1753 + rng() % 346, m = 1 + rng() % 12, d = 1 + rng() % 28;
    const unsigned minute = type == 0 ? rng() % 1441 : un_date_time::kNoTime;
    const unsigned priority = type == 1 ? (rng() % 4 ? rng() % 101 : 255) : 255;
    uint32_t sortValue = 0;
    if (type == 0)
        sortValue = rng() % 2 ? ((rng() % 1440) << 1) | 1 : (1 + rng() % 60) << 1; // 1440 minutes reads as 0
    else if (type == 3)
        sortValue = uint32_t(int32_t(int16_t(rng()))); // sign-extended 16 bits
    const int16_t notice = int16_t((rng() % 1500) * 4);
    char name[6] = {};
    for (unsigned i = 0, n = rng() % 6; i < n; ++i) name[i] = char('A' + rng() % 26);
    diskInfo s = slot(D(y, m, d, minute), type, priority, int32_t(rng() % 0x7FFFFFFF), sortValue, notice, name);
    s.SetRule(st_cyc_time::Make(rng() % 5, rng() % 128, rng() % 128));
    s.SetTypeAndPriority(type, priority);
    return s;
}

// What a class keeps of a slot, and so gives back.
struct Kept {
    bool minute = true;    // the occurrence's minute
    bool priority = false; // the rule's priority byte
    bool sortValue = false;
    bool name = false;
};

TEST(KeysFromSlots, BuildThenUnbuildGivesTheOccurrenceBack) {
    std::mt19937 rng(77);
    struct Class {
        std::string name;
        std::function<std::unique_ptr<NBAbstractDateKey>()> make;
        std::vector<unsigned> types;
        Kept kept;
    };
    const std::vector<Class> classes = {
        {"timeline", [] { return std::make_unique<NBGlobalTimelineKey>(); }, {0, 1, 3, 4, 5, 6, 7}, {}},
        {"last mod", [] { return std::make_unique<NBLastModKey>(); }, {0, 4}, {}},
        {"message", [] { return std::make_unique<NBMessageKey>(); }, {5}, {}},
        {"schedule", [] { return std::make_unique<NBScheduleKey>(); }, {0}, {true, false, true, false}},
        {"notes follow-up", [] { return std::make_unique<NBNotesFollowUpKey>(); }, {4}, {false}},
        {"people follow-up", [] { return std::make_unique<NBPeopleFollowUpKey>(); }, {3}, {false, false, true, true}},
        {"unfinished task", [] { return std::make_unique<NBUnfinishedTaskKey>(); }, {1}, {true, true}},
        {"finished task", [] { return std::make_unique<NBFinishedTaskKey>(); }, {1}, {true, true}},
        {"work record", [] { return std::make_unique<NBWorkRecordKey>(); }, {1}, {true, true}},
        {"priority-date", [] { return std::make_unique<NBUnfinishedTaskPriorityDateKey>(); }, {1}, {true, true}},
        {"adv notice", [] { return std::make_unique<NBDateAndAdvNoticeKey>(); }, {0, 1, 3, 4}, {true, true}},
    };
    for (const Class& c : classes) {
        for (int i = 0; i < 2000; ++i) {
            const unsigned type = c.types[rng() % c.types.size()];
            const diskInfo in = randomSlot(rng, type);
            auto key = c.make();
            key->BuildFromCyc(in);
            ASSERT_TRUE(key->IsOccurrence());
            diskInfo out = randomSlot(rng, 0); // whatever was there before
            const st_cyc_time ruleBefore = out.Rule();
            const uint8_t pageBefore = out.BoundsPage();
            key->Unbuild(out);
            const std::string at = c.name + " #" + std::to_string(i);
            if (c.kept.minute) {
                ASSERT_EQ(out.Occurrence().value, in.Occurrence().value) << at;
            } else {
                ASSERT_EQ(out.Occurrence().DatePart(), in.Occurrence().DatePart()) << at;
            }
            ASSERT_EQ(out.EntryType(), type) << at;
            ASSERT_EQ(out.Priority(), c.kept.priority ? in.Priority() : 255u) << at;
            ASSERT_EQ(out.RecordNumber(), in.RecordNumber()) << at;
            ASSERT_EQ(out.AdvanceNotice(), in.AdvanceNotice()) << at;
            ASSERT_EQ(out.SortValue(), c.kept.sortValue ? in.SortValue() : 0u) << at;
            if (c.kept.name) {
                ASSERT_EQ(std::memcmp(out.NameBytes(), in.NameBytes(), 5), 0) << at;
            }
            // The rule kind and the bounds location are the slot's own.
            ASSERT_EQ(out.RuleKind(), unsigned(ruleBefore.Kind())) << at;
            ASSERT_EQ(out.BoundsPage(), pageBefore) << at;
        }
    }
}

TEST(KeysFromSlots, OccurrenceKeysMergeWithStoredKeysInOneOrder) {
    // An occurrence key sorts after a stored key of the same key bytes, and by
    // its bytes otherwise; two occurrences of one moment order by notice
    // (the longer first) and then record number.
    const un_date_time at = D(1995, 1, 15, 545);
    NBGlobalTimelineKey stored;
    stored.BuildFromDate(at, 0);
    stored.SetIndexTieBreaker(0xFFFFFFFF);
    const NBGlobalTimelineKey occ = fromCyc<NBGlobalTimelineKey>(slot(at, 0, 255, 1, 1, 0));
    EXPECT_GT(occ.Compare(stored), 0);
    EXPECT_LT(stored.Compare(occ), 0);
    NBGlobalTimelineKey later;
    later.BuildFromDate(D(1995, 1, 15, 546), 0);
    EXPECT_LT(occ.Compare(later), 0);
    const NBGlobalTimelineKey longNotice = fromCyc<NBGlobalTimelineKey>(slot(at, 0, 255, 9, 1, 40));
    const NBGlobalTimelineKey otherRec = fromCyc<NBGlobalTimelineKey>(slot(at, 0, 255, 2, 1, 0));
    EXPECT_LT(longNotice.Compare(occ), 0);
    EXPECT_LT(occ.Compare(otherRec), 0);
}

} // namespace
