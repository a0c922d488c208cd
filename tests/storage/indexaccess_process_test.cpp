// The visible entries of an index between workstations: another workstation
// changes the index or the stored access set, and the information is built
// again at the next use, not before.
#include <gtest/gtest.h>

#include <vector>

#include "db/storage/indexes.h"
#include "tests/scheduling/cycwalk_support.h"

namespace {

using namespace walktest;

// The key of stored item n of the test's index.
NBGlobalTimelineKey itemKey(int n) {
    NBGlobalTimelineKey k;
    k.BuildFromDate(D(1994, 6 + n % 3, 1 + n % 28, 60 * (n % 20) + 7), 0);
    return k;
}

TEST(IndexAccessProcessTest, OthersChangesAreCountedAtTheNextUse) {
    cvtest::ManualClock clock;
    clock.set(1994, 6, 15, 9, 0);
    cvtest::ScriptedAlertSink alerts;
    cvtest::TempDir dir;
    const std::string base = dir.file("org");
    WalkDesk desk;
    ASSERT_EQ(desk.OpenAll(base, true), 0);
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

} // namespace
