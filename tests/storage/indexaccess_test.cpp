// The visible entries of an index for a view's access set: the visible-page
// bits and counts built from the page map, scroll positions to keys and
// back, the record that saves them, and when they are built again.
#include "db/storage/indexaccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "db/storage/indexes.h"
#include "db/storage/pagemap.h"
#include "platform/kernel/kfault.h"
#include "tests/scheduling/cycwalk_support.h"
#include "tests/storage/indexaccess_support.h"

namespace {

using namespace walktest;

class IndexAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(1994, 6, 15, 9, 0);
        ASSERT_EQ(desk.OpenAll(dir.file("org"), true), 0);
        desk.db.SetFlushFlag(1);
        ASSERT_EQ(access.Status(), 0);
    }
    void TearDown() override { kernel::ClearFaults(); }

    // Index n with `count` stored items of keys like the index's own
    // (records 1 ..), and whether each is visible.
    std::unique_ptr<NBIndexMgrBase> filled(int n, int count, std::mt19937& rng) {
        std::unique_ptr<NBIndexMgrBase> idx = desk.Index(n, true);
        EXPECT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
        for (int32_t rec = 1; rec <= count; ++rec) {
            std::unique_ptr<NBKey> k = idx->NewIndexKey();
            if (auto* d = dynamic_cast<NBAbstractDateKey*>(k.get())) {
                const unsigned minute = rng() % 3 ? 60 * (rng() % 24) + 7 : un_date_time::kNoTime;
                d->BuildFromDate(D(1994, 6 + rng() % 3, 1 + rng() % 30, minute), short(rng() % 7));
            } else {
                unsigned char b[NBKey::kMaxBytes];
                for (auto& c : b) c = static_cast<unsigned char>(rng());
                k->BuildFromBytes(b, k->ItemLength());
            }
            EXPECT_EQ(idx->InsertItem(*k, rec), 0);
        }
        EXPECT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
        return idx;
    }
    // The merged walk as a brute force sees it: every visible stored item and
    // the current occurrence of every recurring entry that belongs in the
    // index, in key order.
    std::vector<Item> merged(NBIndexMgrBase& idx) { return MergedByBruteForce(desk, idx, access); }

    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink alerts;
    cvtest::TempDir dir;
    WalkDesk desk;
    NBAccessMgr access{&desk.db};
};

// Done means: over random indexes and access sets, the visible count and
// every page's count equal a brute-force count of the visible items and the
// occurrences in the page's key range, and every scroll position gives the
// key at that place of the merged walk, whose position is that position
// again.
TEST_F(IndexAccessTest, CountsEqualBruteForceAndPositionsRoundTrip) {
    std::mt19937 rng(515);
    std::vector<Recurring> entries = AddRandomRecurring(desk, rng, 120, 600000 / 2);
    const struct {
        int index;
        int items;
    } cases[] = {{13, 2300}, {9, 2100}, {2, 700}, {0, 500}, {4, 400}, {11, 300}, {6, 200},
                 {3, 1500}, {7, 300}, {15, 1200}, {16, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        std::unique_ptr<NBIndexMgrBase> idx = filled(c.index, c.items, rng);
        for (int round = 0; round < 2; ++round) {
            access.Clear();
            const unsigned keep = 1 + rng() % 9;
            for (int32_t rec = 1; rec <= c.items; ++rec)
                if (rng() % 10 < keep) {
                    ASSERT_EQ(access.SetMember(rec, 1), 0);
                }
            for (const Recurring& r : entries)
                if (rng() % 10 < keep) {
                    ASSERT_EQ(access.SetMember(r.info.RecordNumber(), 1), 0);
                }
            desk.walk().SetAccessSet(&access);
            const un_date_time from = D(1994, 6, 1 + rng() % 28);
            ASSERT_EQ(desk.walk().Recalculate(&from, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
            ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
            const std::vector<Item> all = merged(*idx);

            if (idx->KeepsVisibleCounts()) {
                EXPECT_EQ(idx->VisibleCount(), all.size());
                // Page i holds the items after the largest key of page i - 1
                // up to its own.
                std::vector<indextest::StoredItem> items;
                indextest::StoredIndex stored = indextest::readStored(desk.db, idx->IndexNumber() + 31, idx->KeySize());
                size_t at = 0;
                for (size_t i = 0; i < stored.table.size(); ++i) {
                    const NBKey largest = indextest::key(stored.table[i].largest, idx->KeyLength(), idx->HasTieBreakers());
                    uint32_t n = 0;
                    while (at < all.size() && all[at].key.Compare(largest) <= 0) ++n, ++at;
                    if (i + 1 == stored.table.size()) n += uint32_t(all.size() - at);
                    EXPECT_EQ(idx->PageVisibleCount(stored.table[i].id), n) << "page " << i;
                }
            } else {
                EXPECT_TRUE(c.index == 15 || c.index == 16);
            }

            // Every position of a sample, and the last ones.
            std::vector<size_t> sample;
            for (size_t p = 0; p < all.size(); p += 1 + rng() % 23) sample.push_back(p);
            if (!all.empty()) sample.push_back(all.size() - 1);
            for (size_t p : sample) {
                std::unique_ptr<NBKey> k = idx->NewIndexKey();
                int32_t rec = -2;
                ASSERT_EQ(idx->GetKeyAtPosition(int32_t(p + 1), k.get(), &rec), 0) << p;
                ASSERT_EQ(rec, all[p].record) << "position " << p + 1 << " want " << Describe(all[p]);
                ASSERT_EQ(k->Compare(all[p].key), 0) << p;
                int exact = -1;
                int32_t back = -1;
                ASSERT_EQ(idx->GetPositionOfKey(all[p].key, &exact, &back), 0);
                EXPECT_EQ(back, int32_t(p + 1)) << Describe(all[p]);
                EXPECT_EQ(exact, all[p].occurrence ? 0 : 1);
            }
            // Keys between items: the items at or before them.
            for (int i = 0; i < 30; ++i) {
                std::unique_ptr<NBKey> probe = idx->NewIndexKey();
                if (auto* d = dynamic_cast<NBAbstractDateKey*>(probe.get()))
                    d->BuildMaxForDate(D(1994, 5 + rng() % 5, 1 + rng() % 28));
                else
                    probe->SetToMaxValue();
                const auto n = std::count_if(all.begin(), all.end(), [&](const Item& it) { return probe->Compare(it.key) >= 0; });
                int exact = -1;
                int32_t pos = -1;
                ASSERT_EQ(idx->GetPositionOfKey(*probe, &exact, &pos), 0);
                EXPECT_EQ(pos, int32_t(n));
            }
            ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
        }
    }
}

// The edge cases of a small index: a position past the end of an index
// without occurrences gives record -1 and result 0, one before 1 is refused;
// restricting to the same key twice, found exactly, leaves one position;
// after a range the positions count from its first key.
TEST_F(IndexAccessTest, PositionsAtTheEdgesAndWithinARange) {
    std::mt19937 rng(3);
    std::unique_ptr<NBIndexMgrBase> idx = filled(3, 40, rng);
    for (int32_t rec = 1; rec <= 40; rec += 2) ASSERT_EQ(access.SetMember(rec, 1), 0);
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    const std::vector<Item> all = merged(*idx);
    ASSERT_EQ(idx->VisibleCount(), 20u);
    std::unique_ptr<NBKey> k = idx->NewIndexKey();
    int32_t rec = 0;
    EXPECT_EQ(idx->GetKeyAtPosition(21, k.get(), &rec), 0);
    EXPECT_EQ(rec, -1);
    EXPECT_EQ(idx->GetKeyAtPosition(0, k.get(), &rec), 215);
    EXPECT_EQ(rec, -1);

    ASSERT_EQ(idx->FitAccessCountToRange(all[5].key, all[5].key), 0);
    EXPECT_EQ(idx->VisibleCount(), 1u);
    ASSERT_EQ(idx->GetKeyAtPosition(1, k.get(), &rec), 0);
    EXPECT_EQ(rec, all[5].record);

    ASSERT_EQ(idx->FitAccessCountToRange(all[12].key, all[3].key), 0);
    EXPECT_EQ(idx->FirstVisiblePosition(), 3u);
    EXPECT_EQ(idx->VisibleCount(), 10u);
    ASSERT_EQ(idx->GetKeyAtPosition(1, k.get(), &rec), 0);
    EXPECT_EQ(rec, all[3].record);
    int exact = 0;
    int32_t pos = 0;
    ASSERT_EQ(idx->GetPositionOfKey(all[7].key, &exact, &pos), 0);
    EXPECT_EQ(pos, 5);
    // Before the range: not below 0.
    ASSERT_EQ(idx->GetPositionOfKey(all[0].key, &exact, &pos), 0);
    EXPECT_EQ(pos, 0);
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
}

// An entry leaving the view lowers its page's count and the visible count
// and leaves the access set.
TEST_F(IndexAccessTest, RemoveKeyFromCountTakesTheEntryOut) {
    std::mt19937 rng(4);
    std::unique_ptr<NBIndexMgrBase> idx = filled(13, 2000, rng);
    for (int32_t rec = 1; rec <= 2000; ++rec) ASSERT_EQ(access.SetMember(rec, 1), 0);
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    const std::vector<Item> all = merged(*idx);
    ASSERT_GE(idx->Table().Pages(), 2);
    const Item& gone = all[1500];
    int page = 0;
    while (gone.key.Compare(indextest::key(std::vector<unsigned char>(idx->Table().LargestKey(page),
                                                                       idx->Table().LargestKey(page) + idx->KeySize()),
                                            idx->KeyLength(), true)) > 0)
        ++page;
    const uint16_t id = idx->Table().PageID(page);
    const uint16_t before = idx->PageVisibleCount(id);
    ASSERT_EQ(idx->RemoveKeyFromCount(gone.key, gone.record), 0);
    EXPECT_EQ(idx->PageVisibleCount(id), before - 1);
    EXPECT_EQ(idx->VisibleCount(), 1999u);
    EXPECT_FALSE(access.IsMember(gone.record));
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    // Without an access set attached, or without the index loaded: 206.
    EXPECT_EQ(idx->RemoveKeyFromCount(gone.key, gone.record), 206);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexRead), 0);
    EXPECT_EQ(idx->RemoveKeyFromCount(gone.key, gone.record), 206);
    ASSERT_EQ(idx->LockIndex(eIndexRead, 0), 0);
    std::unique_ptr<NBKey> k = idx->NewIndexKey();
    int32_t rec = 0;
    int exact = 0;
    EXPECT_EQ(idx->GetKeyAtPosition(1, k.get(), &rec), 206);
    EXPECT_EQ(idx->GetPositionOfKey(*k, &exact, &rec), 206);
    EXPECT_EQ(idx->LockIndexWithAccess(nullptr), 215);
    EXPECT_EQ(idx->HowLocked(), 0);
}

// A view asking for the first visible key at or after the key of a hidden
// entry gets the next visible entry, not the end of the index.
TEST_F(IndexAccessTest, FirstVisibleKeyGoesPastAHiddenEqualItem) {
    std::mt19937 rng(21);
    std::unique_ptr<NBIndexMgrBase> idx = filled(3, 300, rng);
    for (int32_t rec = 2; rec <= 300; rec += 2) ASSERT_EQ(access.SetMember(rec, 1), 0);
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    std::vector<indextest::StoredItem> items;
    ASSERT_TRUE(indextest::checkStored(desk.db, *idx, idx->IndexNumber() + 31, &items, false));
    const std::vector<Item> shown = merged(*idx);
    int checked = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].record % 2 == 0) continue;
        const NBKey hidden = indextest::key(items[i].key, idx->KeyLength(), idx->HasTieBreakers());
        // Keys that another item shares would leave which of them comes first open.
        bool alone = true;
        for (size_t j = 0; j < items.size() && alone; ++j)
            alone = j == i || items[j].key != items[i].key;
        if (!alone) continue;
        auto next = std::find_if(shown.begin(), shown.end(), [&](const Item& it) { return it.key.Compare(hidden) > 0; });
        std::unique_ptr<NBKey> got = idx->NewIndexKey();
        int32_t rec = -1;
        const CVError rc = idx->FindFirstKeyGTorEQ(hidden, got.get(), true, &rec);
        if (next == shown.end()) {
            EXPECT_EQ(rc, cverr::kNotFound);
        } else {
            ASSERT_EQ(rc, 0) << "hidden record " << items[i].record;
            EXPECT_EQ(rec, next->record);
            EXPECT_EQ(got->Compare(next->key), 0);
        }
        ++checked;
    }
    EXPECT_GT(checked, 100);
    // Asked without the visible-only flag, the hidden entry's own key still
    // answers that it is not shown.
    for (const auto& it : items)
        if (it.record % 2) {
            int32_t rec = -1;
            EXPECT_EQ(idx->FindFirstKeyGTorEQ(indextest::key(it.key, idx->KeyLength(), idx->HasTieBreakers()),
                                              nullptr, false, &rec),
                      cverr::kNotFound);
            break;
        }
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
}

// A second attach whose lock fails leaves the first one's set attached.
TEST_F(IndexAccessTest, FailedAttachKeepsTheSetAttachedBefore) {
    std::mt19937 rng(9);
    std::unique_ptr<NBIndexMgrBase> idx = filled(3, 20, rng);
    ASSERT_EQ(access.SetMember(3, 1), 0);
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    NBAccessMgr other(&desk.db);
    kernel::InjectFault(kernel::FaultOp::Lock, 5, -1);
    EXPECT_NE(idx->LockIndexWithAccess(&other), 0);
    kernel::ClearFaults();
    EXPECT_EQ(idx->AttachedAccess(), &access);
    std::unique_ptr<NBKey> k = idx->NewIndexKey();
    int32_t rec = -1;
    ASSERT_EQ(idx->GetKeyAtPosition(1, k.get(), &rec), 0);
    EXPECT_EQ(rec, 3);
    EXPECT_EQ(idx->ReleaseIndexWithAccess(), 0);
    EXPECT_EQ(idx->AttachedAccess(), nullptr);
    EXPECT_EQ(idx->HowLocked(), 0);
}

// An index whose pages all count as visible (16) or without a page map
// (15) keeps no counts: every page is walked, and positions are counted on
// the pages.
TEST_F(IndexAccessTest, IndexesWithoutCountsShowEveryPage) {
    std::mt19937 rng(5);
    for (int n : {15, 16}) {
        std::unique_ptr<NBIndexMgrBase> idx = filled(n, 30, rng);
        ASSERT_EQ(access.SetMember(4, 1), 0);
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        EXPECT_FALSE(idx->KeepsVisibleCounts());
        int32_t rec = -1;
        std::unique_ptr<NBKey> k = idx->NewIndexKey();
        k->SetToMinValue();
        EXPECT_EQ(idx->FindFirstKeyGTorEQ(*k, k.get(), true, &rec), 0);
        EXPECT_EQ(rec, 4);
        EXPECT_EQ(idx->GetKeyAtPosition(1, k.get(), &rec), 0);
        EXPECT_EQ(rec, 4);
        int exact = 0;
        int32_t pos = 0;
        EXPECT_EQ(idx->GetPositionOfKey(*k, &exact, &pos), 0);
        EXPECT_EQ(pos, 1);
        EXPECT_EQ(exact, 1);
        ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
        access.Clear();
    }
}

// Building again with nothing changed reads nothing (every read would fail
// here); a changed access set or changed occurrences build again, and a
// build that fails leaves every page visible.
TEST_F(IndexAccessTest, BuildIsDoneAgainOnlyAfterAChange) {
    std::mt19937 rng(6);
    AddRandomRecurring(desk, rng, 30, 9000);
    std::unique_ptr<NBIndexMgrBase> idx = filled(2, 1500, rng);
    for (int32_t rec = 1; rec <= 1500; rec += 3) ASSERT_EQ(access.SetMember(rec, 1), 0);
    for (int32_t rec = 9000; rec < 9030; ++rec) ASSERT_EQ(access.SetMember(rec, 1), 0);
    desk.walk().SetAccessSet(&access);
    un_date_time from = D(1994, 6, 1);
    ASSERT_EQ(desk.walk().Recalculate(&from, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    const uint32_t count = idx->VisibleCount();
    const uint16_t firstPage = idx->PageVisibleCount(idx->Table().PageID(0));

    kernel::InjectFault(kernel::FaultOp::Read, 5, -1);
    EXPECT_EQ(idx->buildIndexWithAccessInfo(), 0);
    EXPECT_EQ(idx->VisibleCount(), count);
    // The access set changed: the page map must be read again.
    ASSERT_EQ(access.SetMember(2, 1), 0);
    EXPECT_NE(idx->buildIndexWithAccessInfo(), 0);
    EXPECT_FALSE(idx->KeepsVisibleCounts());
    kernel::ClearFaults();
    std::unique_ptr<NBKey> k = idx->NewIndexKey();
    k->SetToMinValue();
    int32_t rec = -1;
    EXPECT_EQ(idx->FindFirstKeyGTorEQ(*k, k.get(), true, &rec), 0); // every page is walked
    const std::vector<Item> now = merged(*idx);
    EXPECT_EQ(rec, std::find_if(now.begin(), now.end(), [](const Item& i) { return !i.occurrence; })->record);
    ASSERT_EQ(idx->buildIndexWithAccessInfo(), 0);
    EXPECT_EQ(idx->VisibleCount(), count + 1);

    // The occurrences moved on: built again, the occurrences counted where
    // they are now.
    from = D(1994, 8, 25);
    ASSERT_EQ(desk.walk().Recalculate(&from, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
    ASSERT_EQ(idx->buildIndexWithAccessInfo(), 0);
    EXPECT_EQ(idx->VisibleCount(), count + 1);
    EXPECT_NE(idx->PageVisibleCount(idx->Table().PageID(0)), firstPage);
    const std::vector<Item> all = merged(*idx);
    for (size_t p = 0; p < all.size(); p += 37) {
        int32_t r = -1;
        ASSERT_EQ(idx->GetKeyAtPosition(int32_t(p + 1), k.get(), &r), 0);
        EXPECT_EQ(r, all[p].record);
    }
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
}

// A view's access set made again (its change counter moved) keeps the
// counts only when it has exactly the members they were built from, and the
// recurring entries put on the same day again do not move their generation;
// counts an entry left (RemoveKeyFromCount) are never taken for the set the
// entry is back in.
TEST_F(IndexAccessTest, CountsKeptForASetMadeAgainWithTheSameMembersOnly) {
    std::mt19937 rng(61);
    AddRandomRecurring(desk, rng, 30, 9000);
    std::unique_ptr<NBIndexMgrBase> idx = filled(2, 1500, rng);
    for (int32_t rec = 1; rec <= 1500; rec += 3) ASSERT_EQ(access.SetMember(rec, 1), 0);
    for (int32_t rec = 9000; rec < 9030; rec += 2) ASSERT_EQ(access.SetMember(rec, 1), 0);
    NBEntrySet made(&desk.db.GetBitStrRecMgr());
    made = access;
    // The walk stands beside the index, in its order (as a view's does).
    CVError err = 0;
    desk.walk().SetCursor(0);
    desk.walk().NextCyc(*idx, nullptr, &err);
    desk.walk().SetAccessSet(&access);
    const un_date_time from = D(1994, 6, 1);
    ASSERT_EQ(desk.walk().Recalculate(&from, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    ASSERT_TRUE(idx->KeepsVisibleCounts());
    const uint32_t count = idx->VisibleCount();
    // (The brute force moves the occurrences itself: they are put back.)
    const std::vector<Item> all = merged(*idx);
    ASSERT_EQ(count, all.size());
    ASSERT_EQ(desk.walk().Recalculate(&from, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
    ASSERT_EQ(idx->buildIndexWithAccessInfo(), 0);
    ASSERT_EQ(idx->VisibleCount(), count);

    // The same day again: nothing moved.
    const uint32_t generation = desk.walk().Generation();
    ASSERT_EQ(desk.walk().Recalculate(&from, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
    EXPECT_EQ(desk.walk().Generation(), generation);
    // The set made again with the same members: the counts stay, nothing read.
    access = made;
    kernel::InjectFault(kernel::FaultOp::Read, 5, -1);
    EXPECT_EQ(idx->buildIndexWithAccessInfo(), 0);
    kernel::ClearFaults();
    EXPECT_EQ(idx->VisibleCount(), count);
    std::vector<unsigned char> saved(idx->GetIndexWithAccessInfoSize());
    idx->GetIndexWithAccessInfo(saved.data());
    EXPECT_EQ(nble::U32(&saved[2]), access.ChangeCounter());

    // Another member in place of one (as many in the same section): built
    // again, the page map read.
    ASSERT_EQ(access.SetMember(1, 0), 0);
    ASSERT_EQ(access.SetMember(2, 1), 0);
    kernel::InjectFault(kernel::FaultOp::Read, 5, -1);
    EXPECT_NE(idx->buildIndexWithAccessInfo(), 0);
    kernel::ClearFaults();
    ASSERT_EQ(idx->buildIndexWithAccessInfo(), 0);
    const uint32_t swapped = idx->VisibleCount();

    // An entry taken out of the counts, then back in a set made again: the
    // counts it left are not the new set's.
    access = made;
    ASSERT_EQ(idx->buildIndexWithAccessInfo(), 0);
    ASSERT_EQ(idx->VisibleCount(), count);
    const auto stored = std::find_if(all.begin(), all.end(), [](const Item& i) { return !i.occurrence && i.record != 1; });
    ASSERT_NE(stored, all.end());
    ASSERT_EQ(idx->RemoveKeyFromCount(stored->key, stored->record), 0);
    EXPECT_EQ(idx->VisibleCount(), count - 1);
    access = made;
    ASSERT_EQ(idx->buildIndexWithAccessInfo(), 0);
    EXPECT_EQ(idx->VisibleCount(), count);

    // The swapped set's counts against the brute force.
    ASSERT_EQ(access.SetMember(1, 0), 0);
    ASSERT_EQ(access.SetMember(2, 1), 0);
    ASSERT_EQ(idx->buildIndexWithAccessInfo(), 0);
    EXPECT_EQ(idx->VisibleCount(), swapped);
    EXPECT_EQ(swapped, merged(*idx).size());

    // The occurrences put on another day: built again.
    const un_date_time later = D(1994, 8, 25);
    const uint32_t before = desk.walk().Generation();
    ASSERT_EQ(desk.walk().Recalculate(&later, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
    EXPECT_NE(desk.walk().Generation(), before);
    access = made;
    ASSERT_EQ(idx->buildIndexWithAccessInfo(), 0);
    EXPECT_EQ(idx->VisibleCount(), merged(*idx).size());
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
}

// PutBackVisible leaves a walk exactly where PrevItem(nullptr, true) does
// for every step that follows, forward or backward, with and without a
// walk bound, over an index of several pages whose view shows few items
// (so that many a put-back item is the first its page shows); a reference
// manager of the same index makes the same steps with PrevItem.
TEST_F(IndexAccessTest, PutBackLeavesTheWalkWherePrevItemDoes) {
    std::mt19937 rng(88);
    std::unique_ptr<NBIndexMgrBase> idx = filled(4, 6000, rng);
    std::unique_ptr<NBIndexMgrBase> ref = desk.Index(4, false);
    for (int32_t rec = 1; rec <= 6000; ++rec) {
        if (rng() % 61 == 0) {
            ASSERT_EQ(access.SetMember(rec, 1), 0);
        }
    }
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    ASSERT_EQ(ref->LockIndexWithAccess(&access), 0);
    ASSERT_GT(idx->Table().Pages(), 4);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round >= 2) {
            // The walk ends before 1994-07-01 forward and after 1994-06-20
            // backward.
            auto bound = [](const NBKey& k, bool forward) {
                const un_date_time d = static_cast<const NBAbstractDateKey&>(k).GetDate();
                return forward ? d.DatePart() >= D(1994, 7, 1).DatePart() : d.DatePart() < D(1994, 6, 20).DatePart();
            };
            idx->SetWalkBound(bound);
            ref->SetWalkBound(bound);
        }
        std::unique_ptr<NBKey> start = idx->NewIndexKey(), a = idx->NewIndexKey(), b = idx->NewIndexKey();
        if (round >= 2)
            static_cast<NBAbstractDateKey&>(*start).BuildFromDate(D(1994, 6, 24, 0), 0);
        else
            start->SetToMinValue();
        int32_t ra = -1, rb = -1;
        CVError ca = idx->FindFirstKeyGTorEQ(*start, a.get(), true, &ra);
        CVError cb = ref->FindFirstKeyGTorEQ(*start, b.get(), true, &rb);
        ASSERT_EQ(ca, cb);
        ASSERT_EQ(ra, rb);
        bool gave = ca == 0;
        int putBacks = 0;
        for (int s = 0; s < 600; ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            const unsigned op = rng() % 4;
            if (op == 0 && gave) {
                ++putBacks;
                idx->PutBackVisible();
                ref->PrevItem(nullptr, true, nullptr);
                gave = false;
                continue;
            }
            const bool forward = op % 2 == 1 || op == 0;
            ca = forward ? idx->NextItem(a.get(), true, &ra) : idx->PrevItem(a.get(), true, &ra);
            cb = forward ? ref->NextItem(b.get(), true, &rb) : ref->PrevItem(b.get(), true, &rb);
            ASSERT_EQ(ca, cb);
            ASSERT_EQ(ra, rb);
            if (ca == 0) {
                ASSERT_EQ(a->Compare(*b), 0);
            }
            gave = forward && ca == 0;
        }
        EXPECT_GT(putBacks, 20);
    }
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    ASSERT_EQ(ref->ReleaseIndexWithAccess(), 0);
}

// The record: its layout, the counts taken back by another manager of the
// index without any read, and the records it refuses or passes over.
TEST_F(IndexAccessTest, RecordGivesTheCountsBack) {
    std::mt19937 rng(7);
    std::unique_ptr<NBIndexMgrBase> idx = filled(4, 900, rng);
    for (int32_t rec = 1; rec <= 900; rec += 2) ASSERT_EQ(access.SetMember(rec, 1), 0);
    const uint16_t maxPages = idx->Table().MaxPages();
    const unsigned size = idx->GetIndexWithAccessInfoSize();
    EXPECT_EQ(size, maxPages / 8u + 2u * maxPages + 21u);
    std::vector<unsigned char> empty(size, 0xAB);
    idx->GetIndexWithAccessInfo(empty.data());
    EXPECT_EQ(nble::U16(&empty[0]), 4);
    EXPECT_EQ(nble::U32(&empty[2]), 0xFFFFFFFFu);
    EXPECT_EQ(nble::U32(&empty[6]), 0xFFFFFFFFu);
    EXPECT_EQ(nble::U32(&empty[10]), 0u);
    EXPECT_EQ(nble::U16(&empty[14]), 2 * (maxPages + 1));
    EXPECT_EQ(nble::U16(&empty[16]), maxPages / 8 + 1);
    EXPECT_TRUE(std::all_of(empty.begin() + 18, empty.end(), [](unsigned char c) { return c == 0; }));

    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    std::vector<unsigned char> saved(size);
    idx->GetIndexWithAccessInfo(saved.data());
    EXPECT_EQ(nble::U32(&saved[2]), access.ChangeCounter());
    EXPECT_EQ(nble::U32(&saved[6]), idx->Table().Serial());
    EXPECT_EQ(nble::U32(&saved[10]), 450u);
    const unsigned bits = maxPages / 8 + 1;
    for (int i = 0; i < idx->Table().Pages(); ++i) {
        const uint16_t id = idx->Table().PageID(i);
        EXPECT_TRUE(saved[18 + id / 8] & (1 << (id % 8)));
        EXPECT_EQ(nble::U16(&saved[18 + bits + 2 * id]), idx->PageVisibleCount(id));
    }
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);

    // The page map is made to say otherwise behind the index's back: counts
    // built again would show it, counts taken back do not.
    const uint16_t firstID = idx->Table().PageID(0);
    {
        NBIndexPageMap map(desk.db);
        ASSERT_EQ(map.BeginSession(indextest::readStored(desk.db, 35, idx->KeySize()).pageMap, 1), 0);
        NBIndexPageMapUpdateList list(1);
        ASSERT_EQ(list.Add(1, uint16_t(maxPages)), 0);
        ASSERT_EQ(map.UpdateMap(list), 0);
        ASSERT_EQ(map.EndSession(), 0);
    }
    std::unique_ptr<NBIndexMgrBase> other = desk.Index(4, false);
    ASSERT_EQ(other->SetIndexWithAccessInfo(saved.data()), 0);
    ASSERT_EQ(other->LockIndexWithAccess(&access), 0);
    EXPECT_EQ(other->VisibleCount(), 450u);
    EXPECT_EQ(other->PageVisibleCount(maxPages), 0);
    for (int i = 0; i < idx->Table().Pages(); ++i)
        EXPECT_EQ(other->PageVisibleCount(idx->Table().PageID(i)), idx->PageVisibleCount(idx->Table().PageID(i)));
    std::vector<unsigned char> again(size);
    other->GetIndexWithAccessInfo(again.data());
    EXPECT_EQ(again, saved);
    // Another access set with the same change counter is another set: built.
    NBAccessMgr look(&desk.db);
    while (look.ChangeCounter() < access.ChangeCounter()) ASSERT_EQ(look.SetMember(1, 1), 0);
    ASSERT_EQ(look.ChangeCounter(), access.ChangeCounter());
    ASSERT_EQ(other->ReleaseIndexWithAccess(), 0);
    ASSERT_EQ(other->LockIndexWithAccess(&look), 0);
    EXPECT_EQ(other->VisibleCount(), 1u);
    EXPECT_EQ(other->PageVisibleCount(maxPages), 1);
    EXPECT_EQ(other->PageVisibleCount(firstID), 0);
    ASSERT_EQ(other->ReleaseIndexWithAccess(), 0);

    // Another index's record, or one of other sizes, is refused; one never
    // built is passed over.
    std::vector<unsigned char> wrong = saved;
    nble::Put16(&wrong[0], 2);
    EXPECT_EQ(other->SetIndexWithAccessInfo(wrong.data()), 206);
    wrong = saved;
    nble::Put16(&wrong[14], 2 * maxPages);
    EXPECT_EQ(other->SetIndexWithAccessInfo(wrong.data()), 206);
    std::vector<unsigned char> last(size);
    other->GetIndexWithAccessInfo(last.data());
    EXPECT_EQ(other->SetIndexWithAccessInfo(empty.data()), 0);
    other->GetIndexWithAccessInfo(again.data());
    EXPECT_EQ(again, last);
}

// Page IDs run from 1 to the maximum: an entry the page map places on the
// page with the highest ID is counted there, within the counts.
TEST_F(IndexAccessTest, HighestPageIDIsCounted) {
    std::mt19937 rng(8);
    std::unique_ptr<NBIndexMgrBase> idx = filled(2, 10, rng);
    const uint16_t maxPages = idx->Table().MaxPages();
    NBIndexPageMap map(desk.db);
    ASSERT_EQ(map.BeginSession(indextest::readStored(desk.db, 33, idx->KeySize()).pageMap, 1), 0);
    NBIndexPageMapUpdateList list(2);
    ASSERT_EQ(list.Add(500, maxPages), 0);
    ASSERT_EQ(list.Add(501, uint16_t(maxPages + 1)), 0); // no page of the index
    ASSERT_EQ(map.UpdateMap(list), 0);
    ASSERT_EQ(map.EndSession(), 0);
    ASSERT_EQ(access.SetMember(500, 1), 0);
    ASSERT_EQ(access.SetMember(501, 1), 0);
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    EXPECT_EQ(idx->PageVisibleCount(maxPages), 1);
    EXPECT_EQ(idx->VisibleCount(), 1u);
    std::vector<unsigned char> saved(idx->GetIndexWithAccessInfoSize());
    idx->GetIndexWithAccessInfo(saved.data());
    EXPECT_EQ(nble::U16(&saved[18 + maxPages / 8 + 1 + 2 * maxPages]), 1);
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
}

} // namespace
