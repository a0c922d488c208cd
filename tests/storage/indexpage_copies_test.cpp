// The copies a paged index keeps of the pages it read under its read lock: a
// walk reads each page once, a walk over the same keys again (in either
// direction, in the same grab or the next) reads none, and none of them
// outlives a change: another workstation's change of a page in place, this
// manager's own write, or the system discarding the copies.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "db/storage/indexes.h"
#include "platform/kernel/kfault.h"
#include "tests/storage/indexaccess_support.h"

namespace {

using namespace walktest;

NBScheduleKey spanKey(int32_t rec) {
    NBScheduleKey k;
    k.BuildFromDate(D(1994, 1 + (rec / 30) / 28 % 12, 1 + (rec / 30) % 28, 30 * (rec % 30) + 11), 0);
    return k;
}

// Every record read takes its record's lock and gives it back: the releases
// during a walk under the index's read lock are the pages it read.
void countRelease(kernel::FaultOp op, int, void* context) {
    if (op == kernel::FaultOp::Unlock) ++*static_cast<long*>(context);
}

struct Walked {
    std::vector<int32_t> records;
    long reads = 0;
};

// The visible items from the first at or after `from` up to `to`, forward,
// or the same span backward (given in forward order).
Walked walkSpan(NBIndexMgrBase& idx, const NBKey& from, const NBKey& to, bool forward) {
    Walked w;
    kernel::ObserveCalls(countRelease, &w.reads);
    auto key = idx.NewIndexKey();
    int32_t r = -1;
    std::vector<int32_t> seen;
    CVError rc = idx.FindFirstKeyGTorEQ(from, key.get(), true, &r);
    if (!forward) {
        // To the span's end first, then back over it.
        while (rc == 0 && key->Compare(to) <= 0) rc = idx.NextItem(key.get(), true, &r);
        rc = idx.PrevItem(key.get(), true, &r);
        while (rc == 0 && key->Compare(from) >= 0) {
            seen.push_back(r);
            rc = idx.PrevItem(key.get(), true, &r);
        }
        w.records.assign(seen.rbegin(), seen.rend());
    } else {
        while (rc == 0 && key->Compare(to) <= 0) {
            w.records.push_back(r);
            rc = idx.NextItem(key.get(), true, &r);
        }
    }
    kernel::ObserveCalls(nullptr, nullptr);
    return w;
}

// The same span by brute force, from the files.
std::vector<int32_t> spanByBruteForce(WalkDesk& desk, NBIndexMgrBase& idx, NBEntrySet& access, const NBKey& from,
                                      const NBKey& to) {
    std::vector<int32_t> out;
    for (const Item& it : MergedByBruteForce(desk, idx, access))
        if (it.key.Compare(from) >= 0 && it.key.Compare(to) <= 0) out.push_back(it.record);
    return out;
}

TEST(IndexPageCopies, WalksReadEachPageOnceAndKeptPagesNeverOutliveAChange) {
    NewWalkDatabase made;
    ASSERT_FALSE(HasFailure());
    const std::string& base = made.base;
    WalkDesk& desk = made.desk;
    desk.db.SetFlushFlag(1);
    std::unique_ptr<NBIndexMgrBase> idx = desk.Index(NBScheduleTimeLineIndex::kNumber, true);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    for (int32_t rec = 1; rec <= 7000; ++rec) ASSERT_EQ(idx->InsertItem(spanKey(rec), rec), 0);
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    ASSERT_EQ(desk.db.Flush(), 0);

    NBAccessMgr access(&desk.db);
    std::mt19937 rng(2827);
    for (int32_t rec = 1; rec <= 7000; ++rec)
        if (rng() % 3 == 0) {
            ASSERT_EQ(access.SetMember(rec, 1), 0);
        }
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    ASSERT_GE(idx->Table().Pages(), 6);
    // A span over pages 1 and 2: the walk reads the page before (where the
    // first key may stand) and the one after (to find it ends), four pages.
    auto from = idx->NewIndexKey(), to = idx->NewIndexKey();
    from->BuildFromBytes(idx->Table().LargestKey(0), idx->KeySize());
    to->BuildFromBytes(idx->Table().LargestKey(2), idx->KeySize());
    const uint16_t pages = idx->Table().Pages();
    {
        SCOPED_TRACE("first grab");
        const std::vector<int32_t> want = spanByBruteForce(desk, *idx, access, *from, *to);
        ASSERT_GT(want.size(), 100u);
        Walked w = walkSpan(*idx, *from, *to, true);
        EXPECT_EQ(w.records, want);
        EXPECT_GE(w.reads, 3);
        EXPECT_LE(w.reads, 4) << "a page read more than once";
        for (bool forward : {false, true}) {
            w = walkSpan(*idx, *from, *to, forward);
            EXPECT_EQ(w.records, want);
            EXPECT_EQ(w.reads, 0) << "forward " << forward;
        }
    }
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    {
        SCOPED_TRACE("the next grab, nothing changed");
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        Walked w = walkSpan(*idx, *from, *to, false);
        EXPECT_EQ(w.records, spanByBruteForce(desk, *idx, access, *from, *to));
        EXPECT_EQ(w.reads, 0);
        ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    }

    // Another workstation changes pages 1 and 2 in place: one item in, one out.
    std::vector<int32_t> visibleOnPage1;
    for (int32_t rec : spanByBruteForce(desk, *idx, access, *from, *to))
        if (spanKey(rec).Compare(*to) < 0) visibleOnPage1.push_back(rec);
    const int32_t gone = visibleOnPage1[visibleOnPage1.size() / 4];
    NBScheduleKey added = spanKey(visibleOnPage1[visibleOnPage1.size() / 2]);
    ASSERT_EQ(access.SetMember(7001, 1), 0);
    ASSERT_EQ(access.SetMember(7002, 1), 0);
    cvtest::Workstation other([base, gone, added](cvtest::Workstation& ws) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        WalkDesk d;
        if (d.OpenAll(base, false)) return 1;
        std::unique_ptr<NBIndexMgrBase> mine = d.Index(NBScheduleTimeLineIndex::kNumber, false);
        if (mine->LockAndLoadIndex(eIndexWrite)) return 2;
        if (mine->InsertItem(added, 7001) || mine->DeleteItem(spanKey(gone), gone)) return 3;
        if (mine->LockIndex(eIndexWrite, 0)) return 4;
        ws.signal('a');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'a');
    {
        SCOPED_TRACE("after another workstation's change");
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        EXPECT_EQ(idx->Table().Pages(), pages) << "the change was meant to stay within its pages";
        const std::vector<int32_t> want = spanByBruteForce(desk, *idx, access, *from, *to);
        EXPECT_NE(std::find(want.begin(), want.end(), 7001), want.end());
        EXPECT_EQ(std::find(want.begin(), want.end(), gone), want.end());
        for (bool forward : {true, false}) EXPECT_EQ(walkSpan(*idx, *from, *to, forward).records, want);
        ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    }
    other.release();
    EXPECT_EQ(other.join(), 0);

    {
        SCOPED_TRACE("after this manager's own write");
        ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
        ASSERT_EQ(idx->InsertItem(spanKey(visibleOnPage1.back()), 7002), 0);
        ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        const std::vector<int32_t> want = spanByBruteForce(desk, *idx, access, *from, *to);
        EXPECT_NE(std::find(want.begin(), want.end(), 7002), want.end());
        for (bool forward : {false, true}) EXPECT_EQ(walkSpan(*idx, *from, *to, forward).records, want);
        ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    }
    {
        SCOPED_TRACE("after the system discarded the copies");
        NBDiscardableMemory::DiscardAllForTest();
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        Walked w = walkSpan(*idx, *from, *to, true);
        EXPECT_EQ(w.records, spanByBruteForce(desk, *idx, access, *from, *to));
        EXPECT_GT(w.reads, 0);
        ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    }
    ASSERT_EQ(desk.db.Flush(), 0);
}

} // namespace
