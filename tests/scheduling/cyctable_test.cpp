#include "db/scheduling/cyctable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "db/storage/datekeys.h"
#include "db/storage/lebytes.h"
#include "platform/kernel/kfault.h"
#include "tests/scheduling/cyc_support.h"

namespace {

using namespace cyctest;

class CycTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(1994, 6, 15, 9, 0);
        base = dir.file("org");
        ASSERT_EQ(desk.Open(base, true), 0);
    }
    void TearDown() override { kernel::ClearFaults(); }

    NBCycTable& table() { return desk.table(); }
    NBRecordMgr& store() { return desk.store(); }
    stCycHeader storedHeader() {
        unsigned char head[12] = {};
        unsigned short got = 0;
        EXPECT_EQ(store().ReadRec(NBCycTable::kRecNo, head, 0, 12, eLockNone, &got, 12), 0);
        return stCycHeader::Decode(head);
    }
    diskInfo weekly(int32_t record, un_date_time occ = D(1994, 6, 20, 600)) {
        return cyctest::Slot(kWeeklyMonday, occ, record);
    }

    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink alerts;
    cvtest::TempDir dir;
    std::string base;
    Desk desk;
};

// A new table is an empty header; a slot added is stored with its bounds
// item, the counter moves, and the caller's copy gets the first valid
// occurrence while the slot keeps the occurrence it was given.
TEST_F(CycTableTest, AddStoresTheSlotWithItsBoundsItem) {
    EXPECT_EQ(storedHeader().usedLength, 12);
    EXPECT_EQ(storedHeader().counter, 0u);

    NBCycInfo info(&table());
    diskInfo slot = weekly(41, D(1990, 1, 1, 600));
    info.CopyDiskInfo(&slot, 0);
    short n = -1;
    ASSERT_EQ(table().AddCycInfo(&info, &n, kWs, kQs, 0), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(store().HowLockedRec(NBCycTable::kRecNo), 0);
    EXPECT_EQ(store().HowLockedRec(NBCycBndsIndex::kHeaderRecNo), 0);
    const stCycHeader h = storedHeader();
    EXPECT_EQ(h.counter, 1u);
    EXPECT_EQ(h.count, 1);
    EXPECT_EQ(h.usedLength, 12 + 26);
    // Today is Wednesday 1994-06-15: the first Monday on or after it.
    EXPECT_EQ(info.Info()->Occurrence(), D(1994, 6, 20, 600));
    EXPECT_TRUE(info.Info()->HasBoundsItem());
    EXPECT_EQ(table().Slot(0)->Occurrence(), D(1990, 1, 1, 600));
    EXPECT_EQ(desk.bounds().GetLowerBound(table().Slot(0)), D(1994, 6, 20, 0));

    Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    ASSERT_EQ(other.table().SlotCount(), 1u);
    EXPECT_EQ(std::memcmp(other.table().Slot(0)->bytes, table().Slot(0)->bytes, 26), 0);
    EXPECT_EQ(other.table().SortCount(), 1);
}

// 2,518 slots fit in what the general store can write; the next add is
// refused with 206 before anything changes, and a freed slot is used again
// without growing the table.
TEST_F(CycTableTest, FullTableRefusesTheNextSlotAndReusesAFreedOne) {
    // All but the last two slots stored at once (without bounds items), the
    // last two added.
    const unsigned kept = CVLookupCycTable::kMaxSlots - 2;
    std::vector<unsigned char> image(12 + 26 * kept);
    nble::Put32(image.data(), 5);
    nble::Put16(image.data() + 6, uint16_t(image.size()));
    for (unsigned i = 0; i < kept; ++i) {
        const diskInfo d = weekly(int32_t(100 + i));
        std::memcpy(image.data() + 12 + 26 * i, d.bytes, 26);
    }
    ASSERT_EQ(store().LockRec(NBCycTable::kRecNo, eLockUpdate, 1), 0);
    unsigned short w = 0;
    ASSERT_EQ(store().WriteRec(NBCycTable::kRecNo, image.data(), 0, uint16_t(image.size()), 1, eLockNone, &w), 0);
    ASSERT_EQ(cyctest::Add(desk, weekly(100 + kept)), short(kept));
    ASSERT_EQ(cyctest::Add(desk, weekly(101 + kept)), short(kept + 1));
    const stCycHeader full = storedHeader();
    EXPECT_EQ(full.usedLength, 65480);
    EXPECT_EQ(full.count, CVLookupCycTable::kMaxSlots);
    EXPECT_EQ(full.counter, 7u);

    NBCycInfo info(&table());
    diskInfo more = weekly(9999);
    info.CopyDiskInfo(&more, 0);
    short n = 7;
    EXPECT_EQ(table().AddCycInfo(&info, &n, kWs, kQs, 0), cverr::kWrongState);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(store().HowLockedRec(NBCycTable::kRecNo), 0);
    EXPECT_EQ(storedHeader().counter, full.counter);
    EXPECT_EQ(table().Header().usedLength, 65480);

    ASSERT_EQ(table().DeleteCycInfo(1234, 0), 0);
    EXPECT_EQ(cyctest::Add(desk, more), 1234);
    EXPECT_EQ(storedHeader().usedLength, 65480);
    EXPECT_EQ(storedHeader().count, CVLookupCycTable::kMaxSlots);

    Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    EXPECT_EQ(other.table().Slot(1234)->RecordNumber(), 9999);
    EXPECT_EQ(other.table().SortCount(), CVLookupCycTable::kMaxSlots);
}

// A freed slot stays in its place and never comes back into the sort table
// when the table is read again.
TEST_F(CycTableTest, DeletedSlotIsNeverSortedAfterAReload) {
    for (int i = 0; i < 4; ++i) cyctest::Add(desk, weekly(10 + i));
    ASSERT_EQ(table().DeleteCycInfo(2, 0), 0);
    EXPECT_EQ(table().DeleteCycInfo(2, 0), -1);
    EXPECT_EQ(store().HowLockedRec(NBCycTable::kRecNo), 0);
    ASSERT_EQ(table().Read(eLockNone, 1), 0);
    EXPECT_EQ(table().SortCount(), 3);
    for (unsigned p = 0; p < 3; ++p) EXPECT_NE(table().SortTable()[p], 2);
    EXPECT_EQ(table().SortTable()[3], NBCycTable::kNoSlot);
    EXPECT_TRUE(table().Slot(2)->IsFree());
    EXPECT_FALSE(table().Slot(2)->HasBoundsItem());
}

// The walk's binary search and the full sort agree: over random tables the
// sorted table is ordered by compareCycs, the order is total, and every slot
// is found at its own position by its own fields.
TEST_F(CycTableTest, SortAndCompareShareOneTotalOrder) {
    std::mt19937 rng(1306);
    CVLookupCycTable* plain = &table();
    (void)plain;
    for (int round = 0; round < 40; ++round) {
        const unsigned n = 1 + rng() % 300;
        std::vector<unsigned char> image(12 + 26 * n);
        nble::Put16(image.data() + 4, uint16_t(n));
        nble::Put16(image.data() + 6, uint16_t(image.size()));
        for (unsigned i = 0; i < n; ++i) {
            // Few distinct values, so that ties reach every field.
            const unsigned type = std::vector<unsigned>{0, 0, 1, 1, 3, 4}[rng() % 6];
            const unsigned priority = rng() % 3 == 0 ? 255 : rng() % 4;
            const uint32_t length = rng() % 2 ? ((rng() % 4) << 1 | 1) : ((rng() % 3) << 1);
            const int16_t notice = int16_t(std::vector<int>{0, 4, 8, -1, -2, 400}[rng() % 6]);
            diskInfo d = cyctest::Slot(kWeeklyMonday, D(1994, 6, 20 + rng() % 2, rng() % 2 ? 600 : 2047),
                                       int32_t(1 + i), type, priority, length, notice);
            std::memcpy(image.data() + 12 + 26 * i, d.bytes, 26);
        }
        ASSERT_EQ(table().SetTableForRebuild(image.data(), unsigned(image.size())), 0);
        table().initializeSortTable();
        for (int16_t flag : {0, 1}) {
            table().SetPriorityDescending(flag);
            std::shuffle(table().SortTable(), table().SortTable() + n, rng);
            table().Sort();
            const uint16_t* s = table().SortTable();
            std::vector<uint16_t> seen(s, s + n);
            std::sort(seen.begin(), seen.end());
            for (unsigned i = 0; i < n; ++i) ASSERT_EQ(seen[i], i);
            for (unsigned i = 0; i + 1 < n; ++i)
                ASSERT_LT(table().compareCycs(table().Slot(s[i]), table().Slot(s[i + 1])), 0)
                    << "round " << round << " flag " << flag << " at " << i;
            for (unsigned i = 0; i < n; ++i) {
                short cmp = 9;
                ASSERT_EQ(table().binarySearchForDiskInfo(*table().Slot(s[i]), &cmp), short(i));
                ASSERT_EQ(cmp, 0);
            }
            // Total and antisymmetric over a sample of pairs.
            for (int k = 0; k < 200; ++k) {
                const diskInfo* a = table().Slot(rng() % n);
                const diskInfo* b = table().Slot(rng() % n);
                ASSERT_EQ(table().compareCycs(a, b), -table().compareCycs(b, a));
                if (a != b) {
                    ASSERT_NE(table().compareCycs(a, b), 0);
                }
            }
        }
    }
}

// The walk finds a recurring entry by the occurrence key of its index: a
// schedule key of a table of schedule entries, and (with the
// priority-descending flag) a date-and-advance-notice key of a table of
// other entries, turned back into a slot, leads the binary search to the
// entry's own sort position.
TEST_F(CycTableTest, EverySlotIsFoundByItsOccurrenceKey) {
    std::mt19937 rng(4711);
    for (int round = 0; round < 30; ++round) {
        const bool schedule = round % 2 == 0;
        const unsigned n = 1 + rng() % 200;
        std::vector<unsigned char> image(12 + 26 * n);
        nble::Put16(image.data() + 6, uint16_t(image.size()));
        for (unsigned i = 0; i < n; ++i) {
            const unsigned minute = schedule ? 60 * (rng() % 3) : 2047;
            uint32_t length = 0;
            if (schedule) length = rng() % 3 ? ((15 * (1 + rng() % 3)) << 1 | 1) : ((1 + rng() % 2) << 1);
            const unsigned type = schedule ? 0 : std::vector<unsigned>{1, 1, 4, 5, 6}[rng() % 5];
            const unsigned priority = type == 1 && rng() % 2 ? rng() % 4 : 255;
            diskInfo d = cyctest::Slot(kWeeklyMonday, D(1994, 6, 20 + rng() % 2, minute), int32_t(1 + rng() % 50000),
                                       type, priority, length, int16_t(4 * (rng() % 3)));
            std::memcpy(image.data() + 12 + 26 * i, d.bytes, 26);
        }
        ASSERT_EQ(table().SetTableForRebuild(image.data(), unsigned(image.size())), 0);
        table().initializeSortTable();
        table().SetPriorityDescending(schedule ? 0 : 1);
        table().Sort();
        for (unsigned p = 0; p < n; ++p) {
            const diskInfo& slot = *table().Slot(table().SortTable()[p]);
            std::unique_ptr<NBAbstractDateKey> key;
            if (schedule)
                key = std::make_unique<NBScheduleKey>();
            else
                key = std::make_unique<NBDateAndAdvNoticeKey>();
            key->BuildFromCyc(slot);
            diskInfo back;
            key->Unbuild(back);
            short cmp = 9;
            const short at = table().binarySearchForDiskInfo(back, &cmp);
            // Equal record numbers may come twice; then either is found.
            ASSERT_EQ(cmp, 0) << "round " << round << " position " << p;
            ASSERT_EQ(table().compareCycs(table().Slot(table().SortTable()[at]), &slot), 0) << "round " << round;
        }
    }
}

// The cases the two orders used to tell apart: two schedule entries at one
// occurrence with lengths of 30 and 90 minutes (shorter first), and with the
// priority-descending flag a task without priority after other entry types
// of the same occurrence.
TEST_F(CycTableTest, CompareOrdersLengthsAndPrioritiesAsTheSortDoes) {
    const un_date_time at = D(1994, 6, 20, 600);
    const diskInfo shorter = cyctest::Slot(kWeeklyMonday, at, 9, 0, 255, stEventLen::Minutes(30).bits);
    const diskInfo longer = cyctest::Slot(kWeeklyMonday, at, 2, 0, 255, stEventLen::Minutes(90).bits);
    EXPECT_EQ(table().compareCycs(&shorter, &longer), -1);

    const diskInfo note = cyctest::Slot(kWeeklyMonday, at, 5, 4, 255);
    const diskInfo task = cyctest::Slot(kWeeklyMonday, at, 3, 1, 255);
    const diskInfo urgent = cyctest::Slot(kWeeklyMonday, at, 4, 1, 1);
    EXPECT_EQ(table().compareCycs(&task, &note), -1); // type order
    table().SetPriorityDescending(1);
    EXPECT_EQ(table().compareCycs(&note, &task), -1);
    EXPECT_EQ(table().compareCycs(&task, &urgent), -1);
    // A longer advance notice first, then the record number.
    const diskInfo early = cyctest::Slot(kWeeklyMonday, at, 8, 4, 255, 0, 40);
    EXPECT_EQ(table().compareCycs(&early, &note), -1);
}

// After a change of another workstation, a read without force takes the
// whole body; with the counter unchanged it keeps what it has (only the
// header is read).
TEST_F(CycTableTest, UnchangedCounterReadsTheHeaderOnly) {
    cyctest::Add(desk, weekly(10));
    Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    // The stored slot changed behind both tables: with the counter kept,
    // then with the counter moved.
    auto storeChanged = [&](uint32_t counter) {
        std::vector<unsigned char> image(table().Image(), table().Image() + 12 + 26);
        nble::Put32(image.data(), counter);
        nble::Put32(image.data() + 12 + diskInfo::kOffRecord, 77);
        ASSERT_EQ(store().LockRec(NBCycTable::kRecNo, eLockUpdate, 1), 0);
        unsigned short w = 0;
        ASSERT_EQ(store().WriteRec(NBCycTable::kRecNo, image.data(), 0, uint16_t(image.size()), 1, eLockNone, &w),
                  0);
    };
    storeChanged(table().Header().counter);
    ASSERT_EQ(other.table().Read(eLockNone, 0), 0);
    EXPECT_EQ(other.table().Slot(0)->RecordNumber(), 10);
    storeChanged(table().Header().counter + 1);
    ASSERT_EQ(other.table().Read(eLockNone, 0), 0);
    EXPECT_EQ(other.table().Slot(0)->RecordNumber(), 77);
    EXPECT_EQ(other.table().Header().counter, table().Header().counter + 1);
}

// A sort table that names a slot past the used length fails the check: each
// change reports it, writes nothing (an added slot's bounds item goes again)
// and gives back record 13; the next read takes the stored table again.
TEST_F(CycTableTest, FailedIntegrityCheckReportsAndReleases) {
    cyctest::Add(desk, weekly(10));
    cyctest::Add(desk, weekly(11));
    const stCycHeader before = storedHeader();
    auto damage = [&] {
        uint16_t* s = table().SortTable();
        *std::find(s, s + 2, uint16_t(0)) = 400;
    };
    NBCycInfo info(&table());
    diskInfo changed = weekly(11, D(1994, 6, 27, 600));
    info.CopyDiskInfo(&changed, 0);
    damage();
    EXPECT_EQ(table().ChangeCycInfo(1, &info, kWs, kQs), cverr::kWrongState);
    EXPECT_EQ(store().HowLockedRec(NBCycTable::kRecNo), 0);

    ASSERT_EQ(table().Read(eLockNone, 0), 0);
    damage();
    diskInfo more = weekly(12);
    info.CopyDiskInfo(&more, 0);
    short n = -1;
    EXPECT_EQ(table().AddCycInfo(&info, &n, kWs, kQs, 0), cverr::kWrongState);
    EXPECT_EQ(store().HowLockedRec(NBCycTable::kRecNo), 0);
    EXPECT_EQ(store().HowLockedRec(NBCycBndsIndex::kHeaderRecNo), 0);

    ASSERT_EQ(table().Read(eLockNone, 0), 0);
    damage();
    EXPECT_EQ(table().DeleteCycInfo(1, 0), cverr::kWrongState);
    EXPECT_EQ(store().HowLockedRec(NBCycTable::kRecNo), 0);

    EXPECT_EQ(storedHeader().counter, before.counter);
    EXPECT_EQ(cyctest::CheckStored(store(), false), "");
    ASSERT_EQ(table().Read(eLockNone, 0), 0);
    EXPECT_EQ(table().SortCount(), 2);
    EXPECT_EQ(table().integrityCheck(), 0);
}

// A write or a commit that fails anywhere in adding a slot (the bounds
// page, the bounds header, the table) leaves the stored table and bounds
// index in step: the failure is returned, no slot names a lost item, no item
// is left that no slot names, no lock is kept.
TEST_F(CycTableTest, FailedWriteAnywhereInAnAddLeavesNothingBehind) {
    cyctest::Add(desk, weekly(10));
    auto add = [&](short* n) {
        NBCycInfo info(&table());
        diskInfo more = weekly(11);
        info.CopyDiskInfo(&more, 0);
        return table().AddCycInfo(&info, n, kWs, kQs, 0);
    };
    // The writes one add makes.
    short n = -1;
    const long start = kernel::WritesMade();
    ASSERT_EQ(add(&n), 0);
    const long writes = kernel::WritesMade() - start;
    ASSERT_EQ(table().DeleteCycInfo(n, 0), 0);
    const std::vector<diskInfo> before = cyctest::StoredSlots(store());
    int failed = 0;
    for (kernel::FaultOp op : {kernel::FaultOp::Write, kernel::FaultOp::Commit}) {
        for (long skip = 0; skip < writes; ++skip) {
            kernel::InjectFault(op, EIO, 1, int(skip));
            const CVError rc = add(&n);
            kernel::ClearFaults();
            EXPECT_EQ(store().HowLockedRec(NBCycTable::kRecNo), 0) << skip;
            EXPECT_EQ(store().HowLockedRec(NBCycBndsIndex::kHeaderRecNo), 0) << skip;
            EXPECT_EQ(cyctest::CheckStored(store(), false), "") << skip << " op " << int(op);
            if (rc == 0) {
                // The call that failed was one the add can do without.
                ASSERT_EQ(table().DeleteCycInfo(n, 0), 0);
                continue;
            }
            ++failed;
            EXPECT_EQ(n, -1);
            const std::vector<diskInfo> now = cyctest::StoredSlots(store());
            ASSERT_GE(now.size(), before.size()) << skip;
            for (size_t i = 0; i < now.size(); ++i)
                EXPECT_TRUE(i < before.size() ? std::memcmp(now[i].bytes, before[i].bytes, 26) == 0 : now[i].IsFree())
                    << skip;
        }
    }
    EXPECT_GT(failed, 3);
}

} // namespace
