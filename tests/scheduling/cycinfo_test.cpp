#include "db/scheduling/cycinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "tests/scheduling/cyc_support.h"

namespace {

using namespace cyctest;

// The handle copies the slot whole, or all but the bounds location.
TEST(CycInfoBaseTest, CopiesKeepTheDestinationsBoundsLocationWhenAsked) {
    diskInfo slot = cyctest::Slot(st_cyc_time::Make(0, 0, 2), D(1994, 6, 20, 600), 7);
    slot.SetBoundsLocation(3, 0x48);
    CVCycInfoBase info;
    info.CopyDiskInfo(&slot, 0);
    EXPECT_EQ(std::memcmp(info.Info()->bytes, slot.bytes, 26), 0);
    info.Info()->SetRecordNumber(9);
    info.Info()->SetBoundsLocation(5, 0x10);
    diskInfo out = slot;
    info.CopyRuleKeepingBounds(&out, 1);
    EXPECT_EQ(out.RecordNumber(), 9);
    EXPECT_EQ(out.BoundsPage(), 3);
    EXPECT_EQ(out.BoundsOffset(), 0x48);
    info.CopyDiskInfo(&out, 1);
    EXPECT_EQ(out.BoundsPage(), 5);
    info.CopyDiskInfo(&slot, 7); // any other direction does nothing
    EXPECT_EQ(info.Info()->RecordNumber(), 9);

    // Working on a slot in place.
    CVCycInfoBase onSlot;
    onSlot.UseSlot(&slot);
    const un_date_time far = D(2150, 1, 1);
    onSlot.SetDateKeepTime(&far);
    EXPECT_EQ(slot.Occurrence(), D(2099, 12, 31, 600));
    const un_date_time early = D(1700, 5, 5, 3);
    onSlot.SetDateKeepTime(&early);
    EXPECT_EQ(slot.Occurrence(), D(1753, 1, 1, 600));
}

class CycInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(1994, 6, 15, 9, 0);
        ASSERT_EQ(desk.Open(dir.file("org"), true), 0);
    }
    NBCycTable& table() { return desk.table(); }

    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink alerts;
    cvtest::TempDir dir;
    Desk desk;
};

// The documented cases: a date before the lower bound ends on the bound (result
// 1, not a valid calculation); dates that all fall in holes move on to the
// bound; a step past the upper bound does not move; mode 2 sets the date
// without the rule.
TEST_F(CycInfoTest, BoundsHoldAndHolesArePassedOver) {
    const st_cyc_time weekly = st_cyc_time::Make(0, 0, 1 << 1); // Mondays
    const short s = cyctest::Add(desk, cyctest::Slot(weekly, D(1994, 6, 20, 600), 1));
    un_date_time lower = D(1994, 7, 4), upper = D(1994, 8, 1);
    ASSERT_EQ(table().Bounds().SetLowerBound(table().Slot(s), &lower, kWs, kQs), 0);
    ASSERT_EQ(table().Bounds().SetUpperBound(table().Slot(s), &upper, kWs, kQs), 0);
    NBCycInfo info(&table());
    info.CopyDiskInfo(table().Slot(s), 0);
    const un_date_time today = D(1994, 6, 15);
    EXPECT_EQ(info.SetDate(&today, 0, kWs, kQs), NBCycInfo::kClamped);
    EXPECT_EQ(info.Info()->Occurrence(), D(1994, 7, 4, 600));
    EXPECT_EQ(table().LastCalcValid(), 0);
    EXPECT_EQ(info.Bump(0, kWs, kQs), 1);
    EXPECT_EQ(info.Info()->Occurrence(), D(1994, 7, 11, 600));
    EXPECT_EQ(table().LastCalcValid(), 1);

    // The Mondays up to the upper bound but one deleted: from the 11th the
    // step passes the holes and lands on the bound.
    int none = 0;
    for (unsigned day : {18u, 25u}) {
        const un_date_time gone = D(1994, 7, day);
        ASSERT_EQ(table().AddHole(s, &gone, &none, kWs, kQs), 0);
    }
    EXPECT_EQ(info.Bump(0, kWs, kQs), 1);
    EXPECT_EQ(info.Info()->Occurrence(), D(1994, 8, 1, 600));
    EXPECT_EQ(info.Bump(0, kWs, kQs), 0);
    EXPECT_EQ(table().LastCalcValid(), 0);
    EXPECT_EQ(info.Info()->Occurrence(), D(1994, 8, 1, 600));
    EXPECT_EQ(info.Bump(1, kWs, kQs), 1);
    EXPECT_EQ(info.Info()->Occurrence(), D(1994, 7, 11, 600));

    const un_date_time tuesday = D(1994, 7, 12);
    EXPECT_EQ(info.SetDate(&tuesday, 2, kWs, kQs), 0);
    EXPECT_EQ(info.Info()->Occurrence(), D(1994, 7, 12, 600));
}

// A rule that cannot move on (the end of time) ends the search for a date
// outside the holes instead of looping.
TEST_F(CycInfoTest, SearchEndsAtTheEndOfTime) {
    const st_cyc_time weekly = st_cyc_time::Make(0, 0, 1 << 2); // Tuesdays
    const short s = cyctest::Add(desk, cyctest::Slot(weekly, D(2099, 12, 1, 600), 1));
    // A stored hole over the last Tuesdays of time.
    unsigned char buf[16] = {};
    NBCycBnds hole;
    hole.first = D(2099, 12, 1, 0);
    hole.second = D(2099, 12, 31, 0);
    hole.Store(buf + 8);
    ASSERT_EQ(table().ImportBounds(s, buf, sizeof buf), 0);
    NBCycInfo info(&table());
    info.CopyDiskInfo(table().Slot(s), 0);
    const un_date_time from = D(2099, 12, 2);
    EXPECT_EQ(info.SetDate(&from, 0, kWs, kQs), NBCycInfo::kInHole);
    EXPECT_EQ(info.Info()->Occurrence(), D(2099, 12, 29, 600));
    EXPECT_EQ(info.Bump(0, kWs, kQs), 0);
    EXPECT_EQ(table().LastCalcValid(), 0);
}

// Occurrences stepped forward and backward through bounds and holes agree
// with the day-by-day oracle: the rule's dates within the bounds, less the
// dates deleted, whatever order and repetition the deletions came in.
TEST_F(CycInfoTest, SteppingAgreesWithADayByDayOracle) {
    std::mt19937 rng(20240613);
    const un_date_time windowFrom = D(1994, 1, 1), windowTo = D(1998, 12, 31);
    const long first = CVDate::DayNumber(windowFrom), last = CVDate::DayNumber(windowTo);
    int entries = 0, steps = 0;
    for (int round = 0; round < 60; ++round) {
        const st_cyc_time rule = cyctest::RandomRule(rng);
        const unsigned type = rng() % 3 == 0 ? 1 : 0;
        const unsigned minute = type == 0 ? 600 : 2047;
        const short s = cyctest::Add(desk, cyctest::Slot(rule, D(1994, 1, 1, minute), 100 + round, type));
        ASSERT_GE(s, 0);
        const un_date_time lowerAsked = CVDate::FromDayNumber(first + 30 + long(rng() % 300), 0);
        const un_date_time upperAsked = CVDate::FromDayNumber(last - 30 - long(rng() % 300), 0);
        ASSERT_EQ(table().Bounds().SetLowerBound(table().Slot(s), &lowerAsked, kWs, kQs), 0);
        ASSERT_EQ(table().Bounds().SetUpperBound(table().Slot(s), &upperAsked, kWs, kQs), 0);
        std::set<uint32_t> deleted;
        std::vector<uint32_t> want = cyctest::Oracle(rule, windowFrom, windowTo, lowerAsked, upperAsked, deleted);
        // Delete some occurrences, some of them twice, some next to others.
        const size_t deletions = want.empty() ? 0 : rng() % (want.size() < 12 ? want.size() : 12);
        bool noneLeft = false;
        for (size_t k = 0; k < deletions && !noneLeft; ++k) {
            std::vector<uint32_t> pool = cyctest::Oracle(rule, windowFrom, windowTo, lowerAsked, upperAsked, {});
            const uint32_t date = pool[rng() % pool.size()];
            const un_date_time on(date | minute);
            int none = 0;
            ASSERT_EQ(table().AddHole(s, &on, &none, kWs, kQs), 0);
            deleted.insert(date);
            want = cyctest::Oracle(rule, windowFrom, windowTo, lowerAsked, upperAsked, deleted);
            ASSERT_EQ(none != 0, want.empty()) << "round " << round;
            noneLeft = none != 0;
        }
        if (want.empty()) continue;
        ++entries;

        NBCycInfo info(&table());
        info.CopyDiskInfo(table().Slot(s), 0);
        // Forward from the window's start: the first valid date, then each next.
        std::vector<uint32_t> got;
        info.SetDate(&windowFrom, 0, kWs, kQs);
        got.push_back(info.Info()->Occurrence().DatePart());
        while (info.Bump(0, kWs, kQs)) {
            ASSERT_EQ(table().LastCalcValid(), 1);
            got.push_back(info.Info()->Occurrence().DatePart());
            ASSERT_LE(got.size(), want.size() + 1);
        }
        EXPECT_EQ(got, want) << "forward, round " << round;
        EXPECT_EQ(info.Info()->Occurrence().Minute(), minute);
        // Backward from the window's end.
        got.clear();
        info.SetDate(&windowTo, 1, kWs, kQs);
        got.push_back(info.Info()->Occurrence().DatePart());
        while (info.Bump(1, kWs, kQs)) {
            got.push_back(info.Info()->Occurrence().DatePart());
            ASSERT_LE(got.size(), want.size() + 1);
        }
        std::vector<uint32_t> back(want.rbegin(), want.rend());
        EXPECT_EQ(got, back) << "backward, round " << round;
        // From a random day in the middle, both ways, and the validity test.
        const un_date_time mid = CVDate::FromDayNumber(first + long(rng() % (last - first)), 0);
        info.SetDate(&mid, 0, kWs, kQs);
        auto after = std::lower_bound(want.begin(), want.end(), mid.DatePart());
        EXPECT_EQ(info.Info()->Occurrence().DatePart(), after == want.end() ? want.back() : *after);
        // Any day passes the validity test when it lies within the bounds
        // and is neither deleted nor between a deleted date and its rule
        // neighbour.
        auto passes = [&](un_date_time day) {
            const uint32_t dd = day.DatePart();
            if (dd < want.front() || dd > want.back()) return false;
            if (cyctest::RuleDate(rule, day)) return !deleted.count(dd);
            const un_date_time before = CVDate::NextCycDate(eBumpBackward, 0, 0, &rule, &day, kQs, kWs);
            const un_date_time after = CVDate::NextCycDate(eBumpForward, 0, 0, &rule, &day, kQs, kWs);
            return !deleted.count(before.DatePart()) && !deleted.count(after.DatePart());
        };
        for (int k = 0; k < 30; ++k) {
            const un_date_time day = CVDate::FromDayNumber(first + long(rng() % (last - first)), minute);
            EXPECT_EQ(table().IsValidOccurrenceDate(s, &day, kWs, kQs) != 0, passes(day)) << "round " << round;
        }
        steps += int(want.size());
    }
    EXPECT_GT(entries, 40);
    EXPECT_GT(steps, 500);
}

} // namespace
