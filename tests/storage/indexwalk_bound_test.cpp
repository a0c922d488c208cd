// A walk's end known from keys alone: a visible walk with a bound gives the
// items of a walk without one up to the first item the bound ends (on the
// page in memory as well), reads no page past it (a read there would fail),
// and leaves the cursor where it stood, so that a step back gives the last
// item again.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "db/storage/indexes.h"
#include "platform/kernel/kfault.h"
#include "tests/scheduling/cycwalk_support.h"

namespace {

using namespace cyctest;
using namespace walktest;

// Schedule keys of one day each for a run of entries: 40 entries a day, so
// that a day's items sit on one or two pages of the index.
NBScheduleKey dayKey(int32_t rec) {
    NBScheduleKey k;
    k.BuildFromDate(D(1994, 1 + (rec / 40) / 28 % 12, 1 + (rec / 40) % 28, 60 * (rec % 20) + 7), 0);
    return k;
}

uint32_t dayOf(const NBKey& key) { return dynamic_cast<const NBAbstractDateKey&>(key).GetDate().DatePart(); }

struct Step {
    int32_t record;
    uint32_t day;
    std::string key; // its bytes, tie-breaker included
};

TEST(IndexWalkBound, EndsAtThePageBeforeAnotherDayAndReadsNoMore) {
    NewWalkDatabase made;
    ASSERT_FALSE(HasFailure());
    WalkDesk& desk = made.desk;
    desk.db.SetFlushFlag(1);
    std::unique_ptr<NBIndexMgrBase> idx = desk.Index(NBScheduleTimeLineIndex::kNumber, true);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    constexpr int32_t kItems = 6000;
    for (int32_t rec = 1; rec <= kItems; ++rec) ASSERT_EQ(idx->InsertItem(dayKey(rec), rec), 0);
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    ASSERT_EQ(desk.db.Flush(), 0);

    // A view holding one entry in 25: a few items a day.
    std::mt19937 rng(288);
    NBAccessMgr access(&desk.db);
    for (int32_t rec = 1; rec <= kItems; ++rec)
        if (rng() % 25 == 0) {
            ASSERT_EQ(access.SetMember(rec, 1), 0);
        }
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    ASSERT_GT(idx->Table().Pages(), 4);

    // Every visible item in key order.
    std::vector<Step> all;
    {
        auto key = idx->NewIndexKey(), low = idx->NewIndexKey();
        low->SetToMinValue();
        int32_t r = -1;
        for (CVError rc = idx->FindFirstKeyGTorEQ(*low, key.get(), true, &r); rc == 0;
             rc = idx->NextItem(key.get(), true, &r))
            all.push_back({r, dayOf(*key), std::string(reinterpret_cast<const char*>(key->Bytes()), size_t(key->CurLength()))});
    }
    ASSERT_GT(all.size(), 100u);

    // Days of the view, each walked forward from its first item and backward
    // from its last, with and without the bound. Once the day's items are
    // given, every read fails: the next step gives an item of the page in
    // memory, or ends; with the bound it ends (104) where the walk without
    // it had to read a page, and a step back then gives the day's last
    // (first) item again.
    int saved = 0, withinPage = 0;
    for (size_t first = 0; first < all.size();) {
        size_t last = first;
        while (last + 1 < all.size() && all[last + 1].day == all[first].day) ++last;
        const uint32_t day = all[first].day;
        SCOPED_TRACE("day item " + std::to_string(first));
        for (bool forward : {true, false}) {
            CVError ends[2] = {0, 0};
            for (int bounded = 0; bounded < 2; ++bounded) {
                if (bounded)
                    idx->SetWalkBound([day](const NBKey& k, bool fwd) { return fwd ? dayOf(k) > day : dayOf(k) < day; });
                const size_t from = forward ? first : last;
                NBScheduleKey start = dayKey(all[from].record);
                auto key = idx->NewIndexKey();
                int32_t r = -1;
                ASSERT_EQ(idx->FindFirstKeyGTorEQ(start, key.get(), true, &r), 0);
                while (r != all[from].record) ASSERT_EQ(idx->NextItem(key.get(), true, &r), 0);
                for (size_t i = from; i != (forward ? last : first);) {
                    i = forward ? i + 1 : i - 1;
                    ASSERT_EQ(forward ? idx->NextItem(key.get(), true, &r) : idx->PrevItem(key.get(), true, &r), 0);
                    ASSERT_EQ(r, all[i].record);
                }
                // The copies the index keeps of pages it read go with the
                // system's discarding: only its own page is in memory.
                NBDiscardableMemory::DiscardAllForTest();
                kernel::InjectFault(kernel::FaultOp::Read, EIO, -1);
                CVError rc = forward ? idx->NextItem(key.get(), true, &r) : idx->PrevItem(key.get(), true, &r);
                kernel::ClearFaults();
                ends[bounded] = rc;
                const size_t beyond = forward ? last + 1 : first - 1; // (wraps below 0: none)
                const bool hasBeyond = forward ? last + 1 < all.size() : first > 0;
                if (rc == 0) {
                    ASSERT_TRUE(hasBeyond);
                    EXPECT_EQ(r, all[beyond].record);
                    // Inside the page in memory the bound ends the walk too.
                    EXPECT_FALSE(bounded) << "the bounded walk gave an item of another day";
                } else if (rc == cverr::kNotFound) {
                    EXPECT_TRUE(bounded || !hasBeyond);
                    int32_t back = -1;
                    ASSERT_EQ(forward ? idx->PrevItem(key.get(), true, &back) : idx->NextItem(key.get(), true, &back),
                              0);
                    EXPECT_EQ(back, all[forward ? last : first].record);
                } else {
                    // A page was read. With the bound only when the page
                    // table cannot tell the next page holds no key of the
                    // day: forward, the largest key of the page before it
                    // is still of the day; backward, its own largest is.
                    if (bounded) {
                        ASSERT_TRUE(hasBeyond);
                        auto next = idx->NewIndexKey();
                        next->BuildFromBytes(reinterpret_cast<const unsigned char*>(all[beyond].key.data()),
                                             int(all[beyond].key.size()));
                        int page = -1;
                        ASSERT_EQ(idx->Table().FindItem(*next, &page), 0);
                        auto largest = idx->NewIndexKey();
                        ASSERT_TRUE(forward ? page > 0 : true);
                        largest->BuildFromBytes(idx->Table().LargestKey(forward ? page - 1 : page), all[beyond].key.size());
                        EXPECT_EQ(dayOf(*largest), day) << "the bounded walk read a page it need not: " << rc;
                    }
                    // Put the index back in a state the next walk starts from.
                    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
                    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
                }
                idx->SetWalkBound(nullptr);
            }
            if (ends[0] != 0 && ends[0] != cverr::kNotFound && ends[1] == cverr::kNotFound) ++saved;
            if (ends[0] == 0 && ends[1] == cverr::kNotFound) ++withinPage;
        }
        first = last + 1;
    }
    // Many walks ended before a page they would have read, and many inside
    // the page in memory, before an item of another day.
    EXPECT_GT(saved, 2);
    EXPECT_GT(withinPage, 10);
    idx->SetWalkBound(nullptr);
    EXPECT_EQ(idx->ReleaseIndexWithAccess(), 0);
}

} // namespace
