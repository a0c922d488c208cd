// The visible entries of an index between workstations: another workstation
// changes the index or the stored access set, and the information is built
// again at the next use, not before.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "db/storage/indexes.h"
#include "tests/scheduling/cycwalk_support.h"
#include "tests/storage/indexaccess_support.h"

namespace {

using namespace walktest;

// The key of stored item n of the test's index.
NBGlobalTimelineKey itemKey(int n) {
    NBGlobalTimelineKey k;
    k.BuildFromDate(D(1994, 6 + n % 3, 1 + n % 28, 60 * (n % 20) + 7), 0);
    return k;
}

TEST(IndexAccessProcessTest, OthersChangesAreCountedAtTheNextUse) {
    NewWalkDatabase made;
    ASSERT_FALSE(HasFailure());
    const std::string& base = made.base;
    WalkDesk& desk = made.desk;
    std::unique_ptr<NBIndexMgrBase> idx = desk.Index(2, true);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    for (int32_t rec = 1; rec <= 200; ++rec) ASSERT_EQ(idx->InsertItem(itemKey(rec), rec), 0);
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    // The view's access set, stored: entries 1 .. 100, and 201 .. 230 that
    // are not in the index yet.
    NBAccessMgr access(&desk.db);
    for (int32_t rec = 1; rec <= 100; ++rec) ASSERT_EQ(access.SetMember(rec, 1), 0);
    for (int32_t rec = 201; rec <= 230; ++rec) ASSERT_EQ(access.SetMember(rec, 1), 0);
    int32_t setRec = -1;
    ASSERT_EQ(access.AllocRec(eBitStrViewFilter, 2, &setRec, 0), 0);
    ASSERT_EQ(access.Write(setRec), 0);

    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    EXPECT_EQ(idx->VisibleCount(), 100u);
    const uint32_t serial = idx->Table().Serial();
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);

    cvtest::Workstation other([base, setRec](cvtest::Workstation& ws) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        WalkDesk d;
        if (d.OpenAll(base, false)) return 1;
        std::unique_ptr<NBIndexMgrBase> mine = d.Index(2, false);
        if (mine->LockAndLoadIndex(eIndexWrite)) return 2;
        for (int32_t rec = 201; rec <= 230; ++rec)
            if (mine->InsertItem(itemKey(rec), rec)) return 3;
        if (mine->LockIndex(eIndexWrite, 0)) return 4;
        if (d.db.Flush()) return 5;
        ws.signal('i');
        ws.waitParent();
        // The stored access set gains entries 101 .. 150.
        NBEntrySet set(&d.db.GetBitStrRecMgr());
        if (set.ReadAll(setRec, 2)) return 6;
        for (int32_t rec = 101; rec <= 150; ++rec)
            if (set.SetMember(rec, 1)) return 7;
        if (set.Write(setRec)) return 8;
        if (d.db.Flush()) return 9;
        ws.signal('s');
        ws.waitParent();
        return 0;
    });

    ASSERT_EQ(other.waitChild(), 'i');
    // Not before the next use: what was built stays as it was.
    EXPECT_EQ(idx->VisibleCount(), 100u);
    std::vector<unsigned char> record(idx->GetIndexWithAccessInfoSize());
    idx->GetIndexWithAccessInfo(record.data());
    EXPECT_EQ(nble::U32(&record[6]), serial);
    EXPECT_EQ(nble::U32(&record[10]), 100u);
    // The next use sees the index changed.
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    EXPECT_NE(idx->Table().Serial(), serial);
    EXPECT_EQ(idx->VisibleCount(), 130u);
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    other.release();

    ASSERT_EQ(other.waitChild(), 's');
    // This workstation's access set is as it read it: nothing to build.
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    EXPECT_EQ(idx->VisibleCount(), 130u);
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    // Read again, the set holds the other's entries, and the next use counts
    // them.
    ASSERT_EQ(access.ReadAll(setRec, 0), 0);
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    EXPECT_EQ(idx->VisibleCount(), 180u);
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    other.release();
    EXPECT_EQ(other.join(), 0);
}

// The key of a schedule entry of the count-tree test.
NBScheduleKey scheduleKey(int32_t rec) {
    NBScheduleKey k;
    const un_date_time start = D(1994, 6 + rec % 3, 1 + (rec * 7) % 28, (rec * 37) % 1440);
    k.BuildFromDate(start, 0);
    k.setEndDate(un_date_time(start.value + 30));
    return k;
}

// Every scroll position gives the brute force's row there, and its key the
// position back.
void expectPositions(NBIndexMgrBase& idx, const std::vector<Item>& all) {
    ASSERT_EQ(idx.VisibleCount(), all.size());
    for (size_t p = 0; p < all.size(); ++p) {
        std::unique_ptr<NBKey> k = idx.NewIndexKey();
        int32_t rec = -2;
        ASSERT_EQ(idx.GetKeyAtPosition(int32_t(p + 1), k.get(), &rec), 0) << p;
        ASSERT_EQ(rec, all[p].record) << "position " << p + 1 << " want " << Describe(all[p]);
        ASSERT_EQ(k->Compare(all[p].key), 0) << p;
        int exact = -1;
        int32_t back = -1;
        ASSERT_EQ(idx.GetPositionOfKey(all[p].key, &exact, &back), 0);
        ASSERT_EQ(back, int32_t(p + 1)) << Describe(all[p]);
    }
}

// The count tree over the pages follows the index: positions equal a brute
// force after random inserts and deletes, after entries left the counts
// during a grab, and after another workstation inserted and deleted enough
// to split and merge pages between two grabs.
TEST(IndexAccessProcessTest, PositionsFollowInsertsAndDeletesOfOthers) {
    NewWalkDatabase made;
    ASSERT_FALSE(HasFailure());
    const std::string& base = made.base;
    WalkDesk& desk = made.desk;
    std::mt19937 rng(1227);
    // Commits wait for the flushes below.
    desk.db.SetFlushFlag(1);
    std::vector<Recurring> entries = AddRandomRecurring(desk, rng, 60, 200000);
    std::unique_ptr<NBIndexMgrBase> idx = desk.Index(NBScheduleTimeLineIndex::kNumber, true);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    for (int32_t rec = 1; rec <= 4000; ++rec) ASSERT_EQ(idx->InsertItem(scheduleKey(rec), rec), 0);
    for (int32_t rec = 1; rec <= 4000; rec += 3) ASSERT_EQ(idx->DeleteItem(scheduleKey(rec), rec), 0);
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    ASSERT_EQ(desk.db.Flush(), 0);

    NBAccessMgr access(&desk.db);
    for (int32_t rec = 1; rec <= 6000; ++rec)
        if (rng() % 5 < 2) {
            ASSERT_EQ(access.SetMember(rec, 1), 0);
        }
    for (const Recurring& r : entries)
        if (rng() % 2) {
            ASSERT_EQ(access.SetMember(r.info.RecordNumber(), 1), 0);
        }
    desk.walk().SetAccessSet(&access);
    const un_date_time from = D(1994, 6, 20);
    ASSERT_EQ(desk.walk().Recalculate(&from, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);

    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    ASSERT_GT(idx->Table().Pages(), 3);
    {
        SCOPED_TRACE("first grab");
        expectPositions(*idx, MergedByBruteForce(desk, *idx, access));
    }
    // Entries leave the counts one by one: the tree follows each.
    std::vector<Item> all = MergedByBruteForce(desk, *idx, access);
    for (int i = 0; i < 40 && !all.empty(); ++i) {
        const Item& it = all[rng() % all.size()];
        if (it.occurrence) continue;
        ASSERT_EQ(idx->RemoveKeyFromCount(it.key, it.record), 0);
        all = MergedByBruteForce(desk, *idx, access);
        ASSERT_EQ(idx->VisibleCount(), all.size());
        int exact = 0;
        int32_t pos = 0;
        const size_t p = rng() % all.size();
        ASSERT_EQ(idx->GetPositionOfKey(all[p].key, &exact, &pos), 0);
        ASSERT_EQ(pos, int32_t(p + 1));
    }
    {
        SCOPED_TRACE("after entries left the counts");
        expectPositions(*idx, all);
    }
    const uint16_t pagesBefore = idx->Table().Pages();
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);

    cvtest::Workstation other([base](cvtest::Workstation& ws) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        WalkDesk d;
        if (d.OpenAll(base, false)) return 1;
        d.db.SetFlushFlag(1);
        std::unique_ptr<NBIndexMgrBase> mine = d.Index(NBScheduleTimeLineIndex::kNumber, false);
        for (int round = 0; round < 2; ++round) {
            if (mine->LockAndLoadIndex(eIndexWrite)) return 2;
            // Round 0 grows the index (pages split), round 1 empties most
            // of it (pages merge).
            if (round == 0) {
                for (int32_t rec = 4001; rec <= 6000; ++rec)
                    if (mine->InsertItem(scheduleKey(rec), rec)) return 3;
            } else {
                for (int32_t rec = 1; rec <= 6000; ++rec)
                    if (rec % 3 != 1 && rec % 4 != 0 && mine->DeleteItem(scheduleKey(rec), rec)) return 4;
            }
            if (mine->LockIndex(eIndexWrite, 0)) return 5;
            if (d.db.Flush()) return 6;
            ws.signal(char('a' + round));
            ws.waitParent();
        }
        return 0;
    });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("after the other's round " + std::to_string(round));
        ASSERT_EQ(other.waitChild(), char('a' + round));
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        if (round == 0) {
            EXPECT_GT(idx->Table().Pages(), pagesBefore);
        } else {
            EXPECT_LT(idx->Table().Pages(), pagesBefore);
        }
        expectPositions(*idx, MergedByBruteForce(desk, *idx, access));
        ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
        other.release();
    }
    EXPECT_EQ(other.join(), 0);
    desk.walk().SetAccessSet(nullptr);
}

} // namespace
