#include "db/scheduling/cycbnds.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include <cstring>
#include <vector>

#include "db/storage/lebytes.h"
#include "os/cvfeedback.h"
#include "platform/kernel/kmemory.h"
#include "tests/scheduling/cyc_support.h"

namespace {

using namespace cyctest;

NBCycBnds Pair(un_date_time a, un_date_time b) {
    NBCycBnds p;
    p.first = a;
    p.second = b;
    return p;
}

// ---- holes against bounds, on their own ----

struct HoleCase {
    const char* what;
    int lower, upper;                         // bounds (Monday numbers)
    std::vector<std::pair<int, int>> holes;   // before
    std::pair<int, int> add;                  // the new hole
    std::vector<std::pair<int, int>> after;   // holes after
    int newLower, newUpper;
    bool noneLeft;
};

TEST(CycHoleRulesTest, HolesMergeAndBoundsMoveOnlyInwards) {
    const int kNone = -1000; // the "no occurrence before/after" markers
    const HoleCase cases[] = {
        {"first hole", 0, 20, {}, {1, 3}, {{1, 3}}, 0, 20, false},
        {"same occurrence twice", 0, 20, {{1, 3}}, {1, 3}, {{1, 3}}, 0, 20, false},
        {"neighbour extends the hole", 0, 20, {{1, 3}}, {2, 4}, {{1, 4}}, 0, 20, false},
        {"holes that share a date stay apart", 0, 20, {{1, 3}}, {3, 5}, {{1, 3}, {3, 5}}, 0, 20, false},
        {"the occurrence between two holes joins them", 0, 20, {{1, 3}, {3, 5}}, {2, 4}, {{1, 5}}, 0, 20, false},
        {"an occurrence inside a merged run again", 0, 20, {{1, 5}}, {1, 3}, {{1, 5}}, 0, 20, false},
        {"the middle of a merged run again", 0, 20, {{1, 5}}, {2, 4}, {{1, 5}}, 0, 20, false},
        {"the first occurrence moves the lower bound", 2, 20, {}, {1, 3}, {}, 3, 20, false},
        {"past a hole behind it", 2, 20, {{2, 5}}, {1, 3}, {}, 5, 20, false},
        {"the last occurrence moves the upper bound", 0, 9, {}, {8, 10}, {}, 0, 8, false},
        {"the only occurrence leaves none", 6, 6, {}, {5, 7}, {}, 7, 6, true},
        {"before the lower bound nothing moves", 6, 20, {}, {1, 3}, {}, 6, 20, false},
        {"after the upper bound nothing moves", 0, 9, {}, {14, 16}, {}, 0, 9, false},
        {"no later occurrence moves the upper bound", 0, 30, {}, {12, kNone}, {}, 0, 12, false},
        {"no earlier occurrence moves the lower bound", 0, 30, {}, {kNone, 1}, {}, 1, 30, false},
    };
    auto date = [&](int n, bool second) {
        if (n == kNone) return second ? un_date_time(kNoLaterDate) : un_date_time(0);
        return Monday(n, 0);
    };
    for (const HoleCase& c : cases) {
        NBCycBnds item = Pair(Monday(c.lower, 0), Monday(c.upper, 0));
        std::vector<NBCycBnds> holes;
        for (auto [a, b] : c.holes) holes.push_back(Pair(Monday(a, 0), Monday(b, 0)));
        const bool none = ApplyHole(&item, &holes, Pair(date(c.add.first, false), date(c.add.second, true)));
        EXPECT_EQ(none, c.noneLeft) << c.what;
        EXPECT_EQ(item.FirstDate(), Monday(c.newLower, 0).DatePart()) << c.what;
        EXPECT_EQ(item.SecondDate(), Monday(c.newUpper, 0).DatePart()) << c.what;
        ASSERT_EQ(holes.size(), c.after.size()) << c.what;
        for (size_t i = 0; i < holes.size(); ++i) {
            EXPECT_EQ(holes[i].FirstDate(), Monday(c.after[i].first, 0).DatePart()) << c.what;
            EXPECT_EQ(holes[i].SecondDate(), Monday(c.after[i].second, 0).DatePart()) << c.what;
        }
    }
}

// ---- the index through the table ----

class CycBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(1994, 6, 15, 9, 0);
        base = dir.file("org");
        ASSERT_EQ(desk.Open(base, true), 0);
    }
    void TearDown() override { kernel::FailAllocationsForTest(0); }

    NBCycTable& table() { return desk.table(); }
    NBCycBndsIndex& bounds() { return desk.bounds(); }
    short add(int32_t record, st_cyc_time rule = kWeeklyMonday) {
        return cyctest::Add(desk, cyctest::Slot(rule, Monday(0), record));
    }
    // The slot's bounds and holes as exported: lower, upper, then pairs.
    std::vector<uint32_t> exported(short slot) {
        short count = 0;
        std::unique_ptr<unsigned char[]> b = table().GetBndsForXport(slot, &count);
        std::vector<uint32_t> out;
        for (short i = 0; b && i < count; ++i) out.push_back(nble::U32(b.get() + 4 * i));
        return out;
    }
    std::vector<uint32_t> holesOf(short slot) {
        std::vector<uint32_t> all = exported(slot);
        return std::vector<uint32_t>(all.begin() + (all.size() >= 2 ? 2 : 0), all.end());
    }
    CVError deleteOn(short slot, un_date_time date, int* none = nullptr) {
        int local = 0;
        return table().AddHole(slot, &date, none ? none : &local, kWs, kQs);
    }
    // Replaces the slot's holes by `pairs` (Monday numbers).
    void importHoles(short slot, const std::vector<std::pair<int, int>>& pairs) {
        std::vector<unsigned char> buf(8 * (pairs.size() + 1));
        for (size_t i = 0; i < pairs.size(); ++i)
            Pair(Monday(pairs[i].first, 0), Monday(pairs[i].second, 0)).Store(buf.data() + 8 * (i + 1));
        ASSERT_EQ(table().ImportBounds(slot, buf.data(), short(buf.size())), 0);
    }
    // Three entries, one of them with a hole: the slot's 508 holes (every
    // other Monday) fill page 0 to its 512 records.
    void fillPage(short slot) {
        std::vector<std::pair<int, int>> pairs;
        for (int k = 0; k < 508; ++k) pairs.push_back({2 * k, 2 * k + 2});
        importHoles(slot, pairs);
        ASSERT_EQ(bounds().Read(eLockShared), 0);
        EXPECT_EQ(bounds().Header().pages[0].records, 512);
        ASSERT_EQ(bounds().Unlock(eLockShared), 0);
    }
    short validOn(short slot, un_date_time date) { return table().IsValidOccurrenceDate(slot, &date, kWs, kQs); }
    static uint32_t d(int monday) { return Monday(monday, 0).DatePart(); }

    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink alerts;
    cvtest::TempDir dir;
    std::string base;
    Desk desk;
};

// A new entry starts at the first occurrence on or after today, or on or
// after the date the host's view shows, or at a pending lower bound; its
// upper bound is the end of time unless one is pending.
TEST_F(CycBoundsTest, NewEntryBoundsComeFromTodayTheViewOrPendingDates) {
    const short a = add(1);
    EXPECT_EQ(bounds().GetLowerBound(table().Slot(a)), Monday(0, 0));
    EXPECT_EQ(bounds().GetUpperBound(table().Slot(a)), D(2099, 12, 31, 0));

    desk.listener.selected = D(1995, 3, 8); // a Wednesday
    const short b = add(2);
    EXPECT_EQ(bounds().GetLowerBound(table().Slot(b)), D(1995, 3, 13, 0));

    un_date_time lower = D(1996, 1, 3), upper = D(1996, 2, 1);
    ASSERT_EQ(bounds().SetLowerBound(nullptr, &lower, kWs, kQs), 0);
    ASSERT_EQ(bounds().SetUpperBound(nullptr, &upper, kWs, kQs), 0);
    EXPECT_EQ(bounds().GetLowerBound(nullptr), lower);
    const short c = add(3);
    EXPECT_EQ(bounds().GetLowerBound(table().Slot(c)), D(1996, 1, 8, 0));
    EXPECT_EQ(bounds().GetUpperBound(table().Slot(c)), D(1996, 1, 29, 1440));
    // The pending bounds served one entry only.
    EXPECT_EQ(bounds().GetLowerBound(nullptr), CVDate::BegOfTime);
    EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");
}

// The known cases of deleted occurrences, and the one that brought a
// deleted occurrence back: deleting an occurrence again inside a run of
// merged holes leaves the holes as they are.
TEST_F(CycBoundsTest, DeletedOccurrencesBecomeHolesAndBounds) {
    const short a = add(1);
    ASSERT_EQ(deleteOn(a, Monday(3)), 0);
    ASSERT_EQ(deleteOn(a, Monday(3)), 0);
    EXPECT_EQ(holesOf(a), (std::vector<uint32_t>{d(2), d(4)}));
    ASSERT_EQ(deleteOn(a, Monday(4)), 0);
    EXPECT_EQ(holesOf(a), (std::vector<uint32_t>{d(2), d(5)}));
    ASSERT_EQ(deleteOn(a, Monday(6)), 0);
    ASSERT_EQ(deleteOn(a, Monday(5)), 0);
    EXPECT_EQ(holesOf(a), (std::vector<uint32_t>{d(2), d(7)}));
    // Inside the run, again: nothing comes back.
    ASSERT_EQ(deleteOn(a, Monday(3)), 0);
    ASSERT_EQ(deleteOn(a, Monday(4)), 0);
    EXPECT_EQ(holesOf(a), (std::vector<uint32_t>{d(2), d(7)}));
    for (int n = 3; n <= 6; ++n) EXPECT_EQ(validOn(a, Monday(n)), 0) << n;
    EXPECT_EQ(validOn(a, Monday(2)), 1);
    EXPECT_EQ(validOn(a, Monday(7)), 1);

    // The first remaining occurrence moves the lower bound, past the run.
    ASSERT_EQ(deleteOn(a, Monday(0)), 0);
    ASSERT_EQ(deleteOn(a, Monday(1)), 0);
    ASSERT_EQ(deleteOn(a, Monday(2)), 0);
    EXPECT_EQ(exported(a), (std::vector<uint32_t>{d(7), D(2099, 12, 31, 0).value}));

    // The only remaining occurrence.
    un_date_time upper = Monday(8);
    ASSERT_EQ(bounds().SetUpperBound(table().Slot(a), &upper, kWs, kQs), 0);
    int none = 0;
    ASSERT_EQ(deleteOn(a, Monday(7), &none), 0);
    EXPECT_EQ(none, 0);
    ASSERT_EQ(deleteOn(a, Monday(8), &none), 0);
    EXPECT_EQ(none, 1);
    EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");
}

// A bound set on a date moves onto an occurrence; holes it passes go, and a
// bound that lands inside a hole moves to the hole's edge.
TEST_F(CycBoundsTest, SettingABoundTrimsTheHolesItPasses) {
    const short a = add(1);
    for (int n : {2, 3, 6, 9, 12}) ASSERT_EQ(deleteOn(a, Monday(n)), 0);
    EXPECT_EQ(holesOf(a), (std::vector<uint32_t>{d(1), d(4), d(5), d(7), d(8), d(10), d(11), d(13)}));
    un_date_time lower = Monday(3, 0);
    lower.value -= 1 << 11; // the Sunday before: moves onto Monday 3, inside the first hole
    ASSERT_EQ(bounds().SetLowerBound(table().Slot(a), &lower, kWs, kQs), 0);
    EXPECT_EQ(exported(a)[0], d(4));
    EXPECT_EQ(holesOf(a), (std::vector<uint32_t>{d(5), d(7), d(8), d(10), d(11), d(13)}));
    un_date_time upper = Monday(9, 0);
    ASSERT_EQ(bounds().SetUpperBound(table().Slot(a), &upper, kWs, kQs), 0);
    EXPECT_EQ(exported(a)[1], d(8));
    EXPECT_EQ(holesOf(a), (std::vector<uint32_t>{d(5), d(7)}));
}

// Export gives every date with minute 0; an import replaces the holes by the
// buffer's pairs, skipping pairs outside the range of time, and an import of
// no pairs clears them.
TEST_F(CycBoundsTest, ImportReplacesTheHolesAndExportGivesThemBack) {
    const short a = add(1);
    ASSERT_EQ(deleteOn(a, Monday(3)), 0);
    std::vector<unsigned char> buf(8 * 4);
    Pair(Monday(0), Monday(50)).Store(buf.data()); // the bounds: not used
    Pair(D(1752, 12, 1), Monday(2)).Store(buf.data() + 8);
    Pair(Monday(5, 77), Monday(7, 77)).Store(buf.data() + 16);
    Pair(Monday(9), Monday(11)).Store(buf.data() + 24);
    ASSERT_EQ(table().ImportBounds(a, buf.data(), short(buf.size())), 0);
    EXPECT_EQ(holesOf(a), (std::vector<uint32_t>{d(5), d(7), d(9), d(11)}));
    EXPECT_EQ(exported(a)[0], d(0));

    ASSERT_EQ(table().ImportBounds(a, buf.data(), 8), 0);
    EXPECT_EQ(holesOf(a), std::vector<uint32_t>{});
    Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    short count = 0;
    ASSERT_TRUE(other.table().GetBndsForXport(a, &count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(table().ImportBounds(7, buf.data(), 8), cverr::kIllegalArgument);
    EXPECT_EQ(desk.store().HowLockedRec(NBCycTable::kRecNo), 0);
}

// An entry whose page cannot take another hole (512 records) moves, with
// all its holes, to another page; the entries left behind keep their items
// and places.
TEST_F(CycBoundsTest, EntryOfAFullPageMovesWithEveryHole) {
    const short b = add(1), c = add(2), a = add(3);
    ASSERT_EQ(deleteOn(b, Monday(4)), 0);
    ASSERT_NO_FATAL_FAILURE(fillPage(a));
    const diskInfo slotB = *table().Slot(b), slotC = *table().Slot(c);
    const std::vector<uint32_t> before = holesOf(a);
    const uint32_t counter = table().Header().counter;

    ASSERT_EQ(deleteOn(a, Monday(1017)), 0);
    std::vector<uint32_t> want = before;
    want.push_back(d(1016));
    want.push_back(d(1018));
    EXPECT_EQ(holesOf(a), want);
    EXPECT_EQ(table().Slot(a)->BoundsPage(), 1);
    EXPECT_EQ(std::memcmp(table().Slot(b)->bytes, slotB.bytes, 26), 0);
    EXPECT_EQ(std::memcmp(table().Slot(c)->bytes, slotC.bytes, 26), 0);
    EXPECT_EQ(holesOf(b), (std::vector<uint32_t>{d(3), d(5)}));
    EXPECT_GT(table().Header().counter, counter);
    EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");
    ASSERT_EQ(bounds().Read(eLockShared), 0);
    EXPECT_EQ(bounds().Header().pages[0].records, 2 + 1);
    ASSERT_EQ(bounds().Unlock(eLockShared), 0);
    // Another workstation finds the entry at its new place.
    Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    EXPECT_EQ(other.table().Slot(a)->BoundsPage(), 1);
    const un_date_time gone = Monday(1017);
    EXPECT_EQ(other.table().IsValidOccurrenceDate(a, &gone, kWs, kQs), 0);
}

// A hole offset holds 10 bits: an entry whose first hole would start at 1,024
// or beyond moves to another page, and so does one whose new hole would push
// another entry's holes to 1,024; no entry reads another's holes.
TEST_F(CycBoundsTest, HoleOffsetsNeverPassTheirTenBits) {
    const short a = add(1), b = add(2), c = add(3);
    std::vector<std::pair<int, int>> many;
    for (int k = 0; k < 127; ++k) many.push_back({2 * k, 2 * k + 2});
    importHoles(a, many);          // a's holes: bytes 0 .. 1015
    importHoles(b, {{300, 302}});  // b's hole at offset 1016
    const std::vector<uint32_t> holesB = holesOf(b);
    const std::vector<uint32_t> holesA = holesOf(a);
    // c's first hole would start at 1024.
    ASSERT_EQ(deleteOn(c, Monday(5)), 0);
    EXPECT_EQ(table().Slot(c)->BoundsPage(), 1);
    EXPECT_EQ(holesOf(c), (std::vector<uint32_t>{d(4), d(6)}));
    // A new hole for a would carry b's holes to 1024: a moves instead.
    ASSERT_EQ(deleteOn(a, Monday(261)), 0);
    EXPECT_EQ(table().Slot(a)->BoundsPage(), 1);
    EXPECT_EQ(table().Slot(b)->BoundsPage(), 0);
    EXPECT_EQ(holesOf(b), holesB);
    std::vector<uint32_t> wantA = holesA;
    wantA.push_back(d(260));
    wantA.push_back(d(262));
    EXPECT_EQ(holesOf(a), wantA);
    EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");
}

// Short of memory, a page read gives back the least recently used page and
// tries again; with nothing left to give back it gives 111 instead of
// trying for ever.
TEST_F(CycBoundsTest, PageReadShortOfMemoryFreesTheCacheThenGivesUp) {
    const short a = add(1);
    // A second page: fill the first with a's holes.
    std::vector<std::pair<int, int>> pairs;
    for (int k = 0; k < 511; ++k) pairs.push_back({2 * k, 2 * k + 2});
    importHoles(a, pairs);
    const short b = add(2);
    ASSERT_EQ(table().Slot(b)->BoundsPage(), 1);
    ASSERT_EQ(bounds().Read(eLockShared), 0);
    EXPECT_EQ(bounds().GetLowerBound(table().Slot(a)), Monday(0, 0));
    kernel::FailAllocationsForTest(1);
    EXPECT_EQ(bounds().GetLowerBound(table().Slot(b)), Monday(0, 0));
    kernel::FailAllocationsForTest(1000);
    EXPECT_EQ(bounds().GetLowerBound(table().Slot(a)), CVDate::BegOfTime);
    kernel::FailAllocationsForTest(0);
    ASSERT_EQ(bounds().Unlock(eLockShared), 0);

    kernel::FailAllocationsForTest(1000);
    EXPECT_EQ(deleteOn(b, Monday(3)), cverr::kNoMemory);
    kernel::FailAllocationsForTest(0);
    EXPECT_EQ(desk.store().HowLockedRec(NBCycBndsIndex::kHeaderRecNo), 0);
    EXPECT_EQ(desk.store().HowLockedRec(NBCycTable::kRecNo), 0);
    EXPECT_EQ(holesOf(b), std::vector<uint32_t>{});
}

// With 64 pages and none of them with room, a new entry is refused with 206,
// record 17 is given back and the index is as it was; the slot is not added.
TEST_F(CycBoundsTest, SixtyFourFullPagesRefuseANewEntry) {
    NBRecordMgr& store = desk.store();
    stCycBndsHeader h;
    h.pageCount = 64;
    std::vector<unsigned char> page(NBCycBndsPage::kBytes);
    for (unsigned off = 0; off < page.size(); off += 8) Pair(Monday(0, 0), Monday(9, 0)).Store(page.data() + off);
    for (unsigned i = 0; i < 64; ++i) {
        int32_t rec = -1;
        ASSERT_EQ(store.AllocRec(NBCycBndsIndex::kPageType, eLockUpdate, &rec), 0);
        unsigned short w = 0;
        ASSERT_EQ(store.WriteRec(rec, page.data(), 0, uint16_t(page.size()), 1, eLockNone, &w), 0);
        h.pages[i] = {rec, 512, 4096, 4096};
    }
    unsigned char raw[stCycBndsHeader::kSize];
    h.Encode(raw);
    ASSERT_EQ(store.LockRec(NBCycBndsIndex::kHeaderRecNo, eLockUpdate, 1), 0);
    unsigned short w = 0;
    ASSERT_EQ(store.WriteRec(NBCycBndsIndex::kHeaderRecNo, raw, 0, sizeof raw, 1, eLockNone, &w), 0);

    NBCycInfo info(&table());
    diskInfo slot = cyctest::Slot(kWeeklyMonday, Monday(0), 1);
    info.CopyDiskInfo(&slot, 0);
    short n = 5;
    EXPECT_EQ(table().AddCycInfo(&info, &n, kWs, kQs, 0), cverr::kWrongState);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(store.HowLockedRec(NBCycBndsIndex::kHeaderRecNo), 0);
    EXPECT_EQ(store.HowLockedRec(NBCycTable::kRecNo), 0);
    EXPECT_EQ(cyctest::StoredSlots(store).size(), 0u);
    cyctest::StoredBounds after = cyctest::ReadStoredBounds(store);
    EXPECT_EQ(after.rc, 0);
    EXPECT_EQ(after.header.pageCount, 64);
}

// A deleted entry's item gives its place back: the page's last item moves
// into it (its slot naming the new place, its holes kept), so the items
// stay packed and a new entry goes after them.
TEST_F(CycBoundsTest, DeletedItemsGiveTheirPlaceBack) {
    const short a = add(1), b = add(2), c = add(3);
    ASSERT_EQ(deleteOn(c, Monday(2)), 0);
    const diskInfo slotC = *table().Slot(c);
    const int16_t offB = table().Slot(b)->BoundsOffset();
    ASSERT_EQ(table().DeleteCycInfo(b, 0), 0);
    EXPECT_EQ(std::memcmp(table().Slot(c)->bytes, slotC.bytes, diskInfo::kOffBoundsOffset), 0);
    EXPECT_EQ(table().Slot(c)->BoundsOffset(), offB);
    EXPECT_EQ(table().Slot(c)->BoundsPage(), slotC.BoundsPage());
    EXPECT_EQ(holesOf(c), (std::vector<uint32_t>{d(1), d(3)}));
    ASSERT_EQ(bounds().Read(eLockShared), 0);
    EXPECT_EQ(bounds().Header().pages[0].itemBytes, 16);
    EXPECT_EQ(bounds().Header().pages[0].records, 3);
    ASSERT_EQ(bounds().Unlock(eLockShared), 0);
    EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");
    // Another workstation finds the item where the stored table says.
    Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    EXPECT_EQ(other.table().Slot(c)->BoundsOffset(), offB);
    const short e = add(4);
    EXPECT_EQ(e, b);
    EXPECT_EQ(table().Slot(e)->BoundsOffset(), 16);
    EXPECT_EQ(holesOf(c), (std::vector<uint32_t>{d(1), d(3)}));
    // The last item goes from the page when deleted.
    ASSERT_EQ(table().DeleteCycInfo(e, 0), 0);
    ASSERT_EQ(table().DeleteCycInfo(c, 0), 0);
    ASSERT_EQ(bounds().Read(eLockShared), 0);
    EXPECT_EQ(bounds().Header().pages[0].itemBytes, 8);
    EXPECT_EQ(bounds().Header().pages[0].usedBytes, 8);
    ASSERT_EQ(bounds().Unlock(eLockShared), 0);
    (void)a;
    EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");
}

// An entry from the middle of a full page moves to another page: the page
// it left is packed again, the last entry taking its place.
TEST_F(CycBoundsTest, APageAnEntryLeftIsPackedAgain) {
    const short x = add(1), y = add(2), z = add(3);
    ASSERT_EQ(deleteOn(x, Monday(4)), 0);
    ASSERT_NO_FATAL_FAILURE(fillPage(y));
    const std::vector<uint32_t> holesX = holesOf(x), holesZ = holesOf(z);
    ASSERT_EQ(deleteOn(y, Monday(1017)), 0);
    EXPECT_EQ(table().Slot(y)->BoundsPage(), 1);
    EXPECT_EQ(table().Slot(z)->BoundsPage(), 0);
    EXPECT_EQ(table().Slot(z)->BoundsOffset(), 8);
    EXPECT_EQ(holesOf(x), holesX);
    EXPECT_EQ(holesOf(z), holesZ);
    ASSERT_EQ(bounds().Read(eLockShared), 0);
    EXPECT_EQ(bounds().Header().pages[0].itemBytes, 16);
    EXPECT_EQ(bounds().Header().pages[0].records, 2 + 1);
    ASSERT_EQ(bounds().Unlock(eLockShared), 0);
    EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");
    Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    EXPECT_EQ(other.table().Slot(z)->BoundsOffset(), 8);
}

// Entries made and deleted for a long time keep the page's room: after
// every delete the page holds exactly the items of the entries left (packed,
// each slot naming its own with its holes) and their holes, so the page
// takes new holes for them without moving an entry to another page.
TEST_F(CycBoundsTest, PagesKeepTheirRoomAfterManyDeletions) {
    std::mt19937 rng(44);
    std::map<short, std::vector<uint32_t>> live; // slot -> its holes
    int32_t next = 1;
    auto check = [&] {
        ASSERT_EQ(bounds().Read(eLockShared), 0);
        const stCycBndsHeader h = bounds().Header();
        ASSERT_EQ(bounds().Unlock(eLockShared), 0);
        ASSERT_EQ(h.pageCount, 1);
        size_t holes = 0;
        for (const auto& [slot, pairs] : live) holes += pairs.size() / 2;
        EXPECT_EQ(h.pages[0].itemBytes, 8 * live.size());
        EXPECT_EQ(h.pages[0].records, live.size() + holes);
        EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");
    };
    // 120 entries of one hole each (their holes start as far into the page
    // as an item's ten bits of offset reach).
    for (int i = 0; i < 120; ++i) {
        const short slot = add(next++);
        ASSERT_EQ(deleteOn(slot, Monday(1 + i % 5)), 0);
        live[slot] = holesOf(slot);
        ASSERT_EQ(live[slot].size(), 2u);
    }
    check();
    // Deleting and making entries in random order for a long time.
    for (int round = 0; round < 300; ++round) {
        if (live.size() > 40 && rng() % 3 != 0) {
            auto it = live.begin();
            std::advance(it, long(rng() % live.size()));
            ASSERT_EQ(table().DeleteCycInfo(it->first, 0), 0) << round;
            live.erase(it);
        } else {
            const short slot = add(next++);
            live[slot] = holesOf(slot);
        }
        if (round % 50 == 0) check();
    }
    check();
    // Every entry left takes another hole, still in the one page.
    for (auto& [slot, pairs] : live) {
        ASSERT_EQ(deleteOn(slot, Monday(8)), 0);
        pairs = holesOf(slot);
    }
    check();
    for (const auto& [slot, pairs] : live) EXPECT_EQ(holesOf(slot), pairs);
}

// After the quarter start changed, quarterly entries get items with their
// bounds on the new quarters; other entries keep theirs, and the other
// workstations read the table again.
TEST_F(CycBoundsTest, QuarterStartChangeMovesQuarterlyBounds) {
    const st_cyc_time quarterly = st_cyc_time::Make(3, 0, 1); // the first day of each quarter
    NBCycInfo info(&table());
    diskInfo q = cyctest::Slot(quarterly, D(1994, 7, 1), 1, 1);
    info.CopyDiskInfo(&q, 0);
    short nq = -1;
    ASSERT_EQ(table().AddCycInfo(&info, &nq, kWs, kQs, 0), 0);
    const short w = add(2);
    EXPECT_EQ(bounds().GetLowerBound(table().Slot(nq)), D(1994, 7, 1, 0));
    ASSERT_EQ(deleteOn(nq, D(1994, 10, 1)), 0);
    const diskInfo weekly = *table().Slot(w);
    const uint32_t counter = table().Header().counter;
    ASSERT_EQ(table().ChangeQuarterStart(kWs, 215), 0); // quarters from February 15
    EXPECT_EQ(bounds().GetLowerBound(table().Slot(nq)), D(1994, 8, 15, 0));
    EXPECT_EQ(holesOf(nq), std::vector<uint32_t>{});
    EXPECT_EQ(std::memcmp(table().Slot(w)->bytes, weekly.bytes, 26), 0);
    EXPECT_GT(table().Header().counter, counter);
    EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");
}

class CountingFeedback : public CVTaskFeedbackProtocol {
public:
    CountingFeedback() : CVTaskFeedbackProtocol(0, 0) {}
    int cycles = 0;
    int stopAt = -1;

protected:
    short TrackCycle(long, long) override { return ++cycles == stopAt ? 201 : 0; }
};

// Repair keeps bounds and holes that still lie on occurrences, gives every
// used slot an item again when the index is lost, and changes nothing when
// the user stops it.
TEST_F(CycBoundsTest, RepairKeepsWhatMakesSenseAndRebuildsTheRest) {
    const short a = add(1), b = add(2), c = add(3);
    for (int n : {2, 3, 7}) ASSERT_EQ(deleteOn(a, Monday(n)), 0);
    un_date_time upper = Monday(30);
    ASSERT_EQ(bounds().SetUpperBound(table().Slot(b), &upper, kWs, kQs), 0);
    const std::vector<uint32_t> wantA = exported(a), wantB = exported(b), wantC = exported(c);

    CountingFeedback stop;
    stop.stopAt = 2;
    EXPECT_EQ(table().Repair(&stop, kWs, kQs), cverr::kCancelled);
    EXPECT_EQ(desk.store().HowLockedRec(NBCycTable::kRecNo), 0);
    EXPECT_EQ(desk.store().HowLockedRec(NBCycBndsIndex::kHeaderRecNo), 0);
    EXPECT_EQ(exported(a), wantA);

    CountingFeedback fb;
    ASSERT_EQ(table().Repair(&fb, kWs, kQs), 0);
    EXPECT_EQ(fb.cycles, 3);
    EXPECT_EQ(exported(a), wantA);
    EXPECT_EQ(exported(b), wantB);
    EXPECT_EQ(exported(c), wantC);
    EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");

    // The header lost: fresh bounds from today for every entry.
    std::vector<unsigned char> junk(100, 0xEE);
    ASSERT_EQ(desk.store().LockRec(NBCycBndsIndex::kHeaderRecNo, eLockUpdate, 1), 0);
    unsigned short wr = 0;
    ASSERT_EQ(desk.store().WriteRec(NBCycBndsIndex::kHeaderRecNo, junk.data(), 0, 100, 1, eLockNone, &wr), 0);
    EXPECT_EQ(deleteOn(a, Monday(9)), cverr::kDamaged208);
    clock.set(1994, 8, 3, 9, 0);
    ASSERT_EQ(table().Repair(nullptr, kWs, kQs), 0);
    EXPECT_EQ(cyctest::CheckStored(desk.store(), false), "");
    for (short s : {a, b, c}) {
        EXPECT_EQ(exported(s).size(), 2u);
        EXPECT_EQ(bounds().GetLowerBound(table().Slot(s)), D(1994, 8, 8, 0));
    }
}

} // namespace
