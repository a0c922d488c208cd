// The paged index: its page figures, the header of a new index, inserting
// with tie-breakers, splitting into a neighbour or a new page, balancing and
// merging on removal, walking and finding, the lock rules, Touch, emptying
// an index and the codes of damaged headers and pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "db/cvdb.h"
#include "platform/kernel/kfault.h"
#include "db/storage/indexmgr.h"
#include "db/storage/indexpage.h"
#include "db/storage/indextable.h"
#include "tests/storage/index_testutil.h"
#include "tests/storage/storage_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using indextest::be;
using indextest::Bytes;
using indextest::checkStored;
using indextest::IndexDb;
using indextest::key;
using indextest::keyBytes;
using indextest::readStored;
using indextest::StoredItem;
using indextest::TestIndex;

TEST(IndexFigures, ItemsPagesAndCacheFollowTheKeySize) {
    struct Case {
        uint16_t keySize, items, pages;
    } cases[] = {
        {8, 1358, 387},  // 16,298 / 12 = 1,358
        {9, 1252, 419},  // 16,298 / 13 = 1,253, made even
        {12, 1018, 516}, // index 4: 8 + tie-breaker
        {14, 904, 580},  // index 13: 10 + tie-breaker
        {30, 478, 1097}, // the longest key: 16,298 / 34 = 479, made even
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NBIndexPage::MaxItemsFor(c.keySize), c.items) << c.keySize;
        EXPECT_EQ(nbindex::MaxPagesFor(c.keySize), c.pages) << c.keySize;
        EXPECT_EQ(nbindex::CacheSizeFor(c.keySize), 24u + c.pages * (c.keySize + 8u) + 500u) << c.keySize;
    }
}

class IndexTest : public ::testing::Test {
protected:
    // Key length 26 with tie-breakers: key size 30, 478 items a page.
    static constexpr uint16_t kLen = 26;
    static constexpr int16_t kNumber = 9;
    static constexpr int32_t kHeader = kNumber + 31;

    void SetUp() override {
        idx = std::make_unique<TestIndex>(store.db, kNumber, kLen, true);
        ASSERT_EQ(idx->createIndex(), 0);
        ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
        m = idx->Page().MaxItems();
    }
    void TearDown() override {
        if (idx && idx->HowLocked()) idx->LockIndex(eIndexWrite, 0);
        kernel::ClearFaults();
    }
    NBKey k(uint64_t n) const { return key(be(n, 8, kLen), kLen, true); }
    void insert(uint64_t n, int32_t rec) { ASSERT_EQ(idx->InsertItem(k(n), rec), 0) << n; }
    // Items n = from, from + step, ... with record n + 1.
    void fill(uint64_t from, int count, uint64_t step = 2) {
        for (int i = 0; i < count; ++i) insert(from + i * step, static_cast<int32_t>(from + i * step + 1));
    }
    indextest::StoredIndex stored() { return readStored(store.db, kHeader, idx->KeySize()); }
    std::vector<int> counts() {
        std::vector<int> c;
        for (auto& p : stored().table) c.push_back(p.count);
        return c;
    }

    cvtest::TempDir dir;
    IndexDb store{dir};
    std::unique_ptr<TestIndex> idx;
    int m = 0;
};

TEST_F(IndexTest, NewIndexHeaderAndFirstPage) {
    indextest::StoredIndex s = stored();
    EXPECT_EQ(s.serial, 1u);
    EXPECT_EQ(s.number, kNumber);
    EXPECT_EQ(s.pages, 0);
    EXPECT_EQ(s.items, 0u);
    EXPECT_EQ(s.flags, 1);
    EXPECT_EQ(s.nextTB, 1u);
    EXPECT_EQ(s.keyLength, kLen);
    EXPECT_EQ(s.pageMap, 1);
    EXPECT_EQ(indextest::recordBody(store.db, kHeader).size(), 24u);

    insert(7, 100);
    s = stored();
    EXPECT_EQ(s.serial, 2u);
    ASSERT_EQ(s.pages, 1);
    EXPECT_EQ(s.table[0].id, 1);
    EXPECT_EQ(s.table[0].count, 1);
    EXPECT_EQ(s.table[0].largest, Bytes(30, 0xFF));
    // The page's record: type 2006 in 16 units of 1,024 bytes, written at
    // the page's full size.
    const Bytes body = indextest::recordBody(store.db, s.table[0].record);
    EXPECT_EQ(body.size(), 2u + m * 34u);
    EXPECT_EQ(body[0], 1);
    EXPECT_TRUE(checkStored(store.db, *idx, kHeader));
}

TEST_F(IndexTest, EqualKeysGetTheNextTieBreakerAndAreFoundFromTheFirst) {
    const Bytes name = be(0x41424344, 8, kLen);
    const NBKey noTB = key(name, kLen, true); // the key without tie-breaker
    for (int32_t r : {11, 12, 13}) ASSERT_EQ(idx->InsertItem(noTB, r), 0);
    insert(0x41424343, 10); // just before
    insert(0x41424345, 14); // just after
    std::vector<StoredItem> items;
    ASSERT_TRUE(checkStored(store.db, *idx, kHeader, &items));
    ASSERT_EQ(items.size(), 5u);
    Bytes tb0 = name, tb1 = name, tb2 = name;
    for (Bytes* b : {&tb0, &tb1, &tb2}) b->resize(30, 0);
    tb1[29] = 1;
    tb2[29] = 2;
    EXPECT_EQ(items[1].key, tb0);
    EXPECT_EQ(items[2].key, tb1);
    EXPECT_EQ(items[3].key, tb2);
    EXPECT_EQ(items[1].record, 11);
    EXPECT_EQ(items[3].record, 13);
    EXPECT_EQ(stored().nextTB, 3u);

    // A key with tie-breaker 1 given explicitly is a duplicate too.
    ASSERT_EQ(idx->InsertItem(key(tb1, kLen, true), 15), 0);
    ASSERT_TRUE(checkStored(store.db, *idx, kHeader, &items));
    EXPECT_EQ(items[4].record, 15);
    EXPECT_EQ(items[4].key.back(), 3);

    // Among equal keys the search lands on the first one, and walks on from it.
    NBKey out(kLen, true);
    int32_t rec = -1;
    ASSERT_EQ(idx->FindFirstKeyGTorEQ(noTB, &out, false, &rec), 0);
    EXPECT_EQ(rec, 11);
    EXPECT_EQ(keyBytes(out), tb0);
    for (int32_t want : {12, 13, 15, 14}) {
        ASSERT_EQ(idx->NextItem(&out, false, &rec), 0);
        EXPECT_EQ(rec, want);
    }
    EXPECT_EQ(idx->NextItem(&out, false, &rec), cverr::kNotFound);
    EXPECT_EQ(rec, -1);
}

TEST_F(IndexTest, TheFirstOfManyEqualKeysIsFoundAcrossPages) {
    // More equal keys than a page holds: they spread over several pages, and
    // the search still gives the first.
    const NBKey noTB = key(be(5, 8, kLen), kLen, true);
    insert(4, 1);
    for (int i = 0; i < 3 * m; ++i) ASSERT_EQ(idx->InsertItem(noTB, 100 + i), 0);
    insert(6, 2);
    ASSERT_TRUE(checkStored(store.db, *idx, kHeader));
    ASSERT_GT(stored().pages, 3);
    int32_t rec = -1;
    ASSERT_EQ(idx->FindFirstKeyGTorEQ(noTB, nullptr, false, &rec), 0);
    EXPECT_EQ(rec, 100);
    for (int i = 1; i < 3 * m; ++i) {
        ASSERT_EQ(idx->NextItem(nullptr, false, &rec), 0);
        ASSERT_EQ(rec, 100 + i);
    }
    ASSERT_EQ(idx->NextItem(nullptr, false, &rec), 0);
    EXPECT_EQ(rec, 2);
}

TEST(IndexNoTieBreakers, AnEqualKeyIsNotAdded) {
    cvtest::TempDir dir;
    IndexDb store(dir);
    TestIndex idx(store.db, 7, 9, false);
    ASSERT_EQ(idx.createIndex(), 0);
    ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
    const NBKey smith = key({'S', 'M', 'I', 'T', 'H', 0, 0, 0, 1}, 9, false);
    ASSERT_EQ(idx.InsertItem(smith, 21), 0);
    EXPECT_EQ(idx.InsertItem(smith, 22), 0);
    std::vector<StoredItem> items;
    ASSERT_TRUE(checkStored(store.db, idx, 38, &items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].record, 21);
    idx.LockIndex(eIndexWrite, 0);
}

TEST_F(IndexTest, AFullPageWithoutRoomyNeighboursSplitsIntoANewPage) {
    fill(0, m);
    ASSERT_EQ(counts(), std::vector<int>{m});
    insert(2 * m, 9999); // the largest key: the last page
    ASSERT_EQ(counts(), (std::vector<int>{m / 2, m / 2 + 1}));
    indextest::StoredIndex s = stored();
    EXPECT_EQ(s.table[0].id, 1);
    EXPECT_EQ(s.table[1].id, 2);
    EXPECT_EQ(s.table[0].largest, be(2 * (m / 2 - 1), 8, 30));
    // Every moved entry is found in the page map under the new page's ID.
    EXPECT_TRUE(checkStored(store.db, *idx, kHeader));
}

TEST_F(IndexTest, AFullPageGivesToItsEmptierNeighbour) {
    // Two pages of m / 2 and m / 2 + 1 items (keys 0, 4, 8, ...), then the
    // first page filled up with odd keys.
    fill(0, m + 1, 4);
    ASSERT_EQ(counts(), (std::vector<int>{m / 2, m / 2 + 1}));
    fill(1, m / 2);
    const int o = m / 2 + 1;
    ASSERT_EQ(counts(), (std::vector<int>{m, o}));
    insert(2, 7777);
    const int n = m - (m + o) / 2;
    EXPECT_EQ(counts(), (std::vector<int>{m - n + 1, o + n}));
    EXPECT_TRUE(checkStored(store.db, *idx, kHeader));
}

TEST_F(IndexTest, ANeighbourThatWouldBeFilledUpTakesNothing) {
    // A full page beside one with m - 1 items: one item moved would fill the
    // neighbour, and the key could bounce between the two; a new page is made
    // instead.
    fill(0, m + 1, 4);
    fill(4 * m + 2, m / 2 - 2); // the second page up to m - 1 items
    fill(1, m / 2);             // the first page full
    ASSERT_EQ(counts(), (std::vector<int>{m, m - 1}));
    insert(2 * m - 6, 5555); // between the first page's last two items
    EXPECT_EQ(counts().size(), 3u);
    EXPECT_TRUE(checkStored(store.db, *idx, kHeader));
    std::vector<StoredItem> items;
    ASSERT_TRUE(checkStored(store.db, *idx, kHeader, &items));
    EXPECT_EQ(items.size(), size_t(2 * m));
}

TEST_F(IndexTest, RemovingBelowHalfMergesOrBalances) {
    fill(0, m + 1); // pages of m / 2 and m / 2 + 1
    const auto before = stored();
    // One removal from the first page: m / 2 - 1 + m / 2 + 1 = m fit one page.
    ASSERT_EQ(idx->DeleteItem(k(0), 1), 0);
    EXPECT_EQ(counts(), std::vector<int>{m});
    const auto after = stored();
    EXPECT_EQ(after.table[0].id, 1);
    EXPECT_TRUE(checkStored(store.db, *idx, kHeader));
    // The records of both old pages were freed: only the new one is live
    // besides the 48 headers.
    EXPECT_EQ(store.db.GetRecordMgr().SlotFile().Header().liveRecs, 49);
    (void)before;

    // Balance: a page of m / 2 beside a fuller one gives only part.
    fill(1, 3 * m / 4, 2); // odd keys into the one page: it splits
    ASSERT_TRUE(checkStored(store.db, *idx, kHeader));
    auto c = counts();
    ASSERT_EQ(c.size(), 2u);
    // Remove from the smaller page until it is just below half.
    std::vector<StoredItem> items;
    ASSERT_TRUE(checkStored(store.db, *idx, kHeader, &items));
    const int small = c[0] <= c[1] ? 0 : 1;
    const uint16_t smallID = stored().table[small].id;
    int removed = 0;
    for (const auto& it : items) {
        if (it.pageID != smallID) continue;
        ASSERT_EQ(idx->DeleteItem(key(it.key, kLen, true), it.record), 0);
        if (++removed == c[small] - (m / 2 - 1)) break;
    }
    c = counts();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_LE(std::abs(c[0] - c[1]), 1);
    EXPECT_TRUE(checkStored(store.db, *idx, kHeader));
}

TEST_F(IndexTest, RemovingTheLastItemFreesThePage) {
    insert(1, 5);
    ASSERT_EQ(idx->DeleteItem(k(1), 5), 0);
    EXPECT_EQ(stored().pages, 0);
    EXPECT_EQ(store.db.GetRecordMgr().SlotFile().Header().liveRecs, 48);
    int32_t rec = 0;
    EXPECT_EQ(idx->FindFirstKeyGTorEQ(k(0), nullptr, false, &rec), cverr::kDatabaseFull);
    EXPECT_EQ(idx->CurrentPageIndex(), 0);
    insert(2, 6);
    EXPECT_EQ(stored().table[0].id, 1);
}

TEST_F(IndexTest, RemovalFindsTheRecordBehindEqualKeysOrByItsNumber) {
    const NBKey noTB = key(be(9, 8, kLen), kLen, true);
    for (int32_t r = 1; r <= 5; ++r) ASSERT_EQ(idx->InsertItem(noTB, r), 0);
    insert(3, 50);
    // The key without tie-breaker finds record 4 among the equal keys.
    ASSERT_EQ(idx->DeleteItem(noTB, 4), 0);
    // A wrong key finds record 50 by its number alone.
    ASSERT_EQ(idx->DeleteItem(k(12345), 50), 0);
    // A record in no page: nothing changes, and that is no failure.
    const uint32_t serial = stored().serial;
    EXPECT_EQ(idx->DeleteItem(noTB, 77), 0);
    EXPECT_EQ(stored().serial, serial);
    // Without a record number the first equal key goes.
    ASSERT_EQ(idx->DeleteItem(noTB, 0), 0);
    std::vector<StoredItem> items;
    ASSERT_TRUE(checkStored(store.db, *idx, kHeader, &items));
    std::vector<int32_t> recs;
    for (auto& it : items) recs.push_back(it.record);
    EXPECT_EQ(recs, (std::vector<int32_t>{2, 3, 5}));
}

TEST(IndexAllVisible, RemovalByRecordNumberAloneIsNotTried) {
    cvtest::TempDir dir;
    IndexDb store(dir);
    TestIndex idx(store.db, 16, 8, true, false, 3);
    ASSERT_EQ(idx.createIndex(), 0);
    ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
    ASSERT_EQ(idx.InsertItem(key(be(1, 8), 8, true), 10), 0);
    EXPECT_EQ(idx.DeleteItem(key(be(2, 8), 8, true), 10), cverr::kNotFound);
    EXPECT_EQ(idx.DeleteItem(key(be(1, 8), 8, true), 10), 0);
    EXPECT_EQ(readStored(store.db, 47, 12).pageMap, -1);
    idx.LockIndex(eIndexWrite, 0);
}

TEST_F(IndexTest, WalkingBothWaysAcrossPages) {
    fill(0, 2 * m); // several pages
    ASSERT_GE(stored().pages, 3);
    idx->SetCurLocation(eIndexStart);
    int32_t rec = -1;
    for (int i = 0; i < 2 * m; ++i) {
        ASSERT_EQ(idx->NextItem(nullptr, false, &rec), 0);
        ASSERT_EQ(rec, 2 * i + 1);
    }
    EXPECT_EQ(idx->NextItem(nullptr, false, &rec), cverr::kNotFound);
    EXPECT_EQ(idx->CurrentPageIndex(), stored().pages);
    for (int i = 2 * m - 1; i >= 0; --i) {
        ASSERT_EQ(idx->PrevItem(nullptr, false, &rec), 0);
        ASSERT_EQ(rec, 2 * i + 1);
    }
    EXPECT_EQ(idx->PrevItem(nullptr, false, &rec), cverr::kNotFound);
    EXPECT_EQ(idx->CurrentPageIndex(), -1);
    idx->SetCurLocation(eIndexEnd);
    ASSERT_EQ(idx->PrevItem(nullptr, false, &rec), 0);
    EXPECT_EQ(rec, 2 * (2 * m - 1) + 1);

    // A key between two items finds the greater; past the last, the end and
    // the maximum key.
    NBKey out(kLen, true);
    ASSERT_EQ(idx->FindFirstKeyGTorEQ(k(2 * m + 1), &out, false, &rec), 0);
    EXPECT_EQ(rec, 2 * m + 3);
    EXPECT_EQ(idx->FindFirstKeyGTorEQ(k(4 * m + 5), &out, false, &rec), cverr::kNotFound);
    EXPECT_EQ(rec, -1);
    NBKey max(kLen, true);
    max.SetToMaxValue();
    EXPECT_EQ(idx->FindFirstKeyGTorEQ(max, &out, false, &rec), cverr::kNotFound);
}

TEST_F(IndexTest, OperationsNeedTheirLocks) {
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    EXPECT_EQ(idx->GetState(), NBIndexMgrBase::kUnlockedCached);
    EXPECT_EQ(idx->InsertItem(k(1), 1), cverr::kWrongState);
    EXPECT_EQ(idx->LoadIndex(), cverr::kWrongState);
    EXPECT_EQ(idx->LockIndex(eIndexNoLock, 1), cverr::kIllegalArgument);

    ASSERT_EQ(idx->LockAndLoadIndex(eIndexRead), 0);
    EXPECT_EQ(idx->HowLocked(), 1);
    EXPECT_EQ(idx->InsertItem(k(1), 1), cverr::kWrongState);
    CVDBErrorInfo().code = 0;
    EXPECT_EQ(idx->DeleteItem(k(1), 1), cverr::kWrongState);
    EXPECT_EQ(CVDBErrorInfo().code, cverr::kWrongState);
    EXPECT_STREQ(CVDBErrorInfo().sourceFile, "indexmgr");
    EXPECT_EQ(idx->LockIndex(eIndexWrite, 1), cverr::kWrongState);
    ASSERT_EQ(idx->LockIndex(eIndexRead, 0), 0);

    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    EXPECT_EQ(idx->HowLocked(), 2);
    EXPECT_EQ(idx->LockIndex(eIndexRead, 1), cverr::kWrongState);
    EXPECT_EQ(idx->LockIndex(eIndexWrite, 1), cverr::kWrongState);
    // The write lock is the update and exclusive lock of the header record.
    EXPECT_EQ(store.db.GetRecordMgr().HowLockedRec(kHeader), 3);
}

TEST_F(IndexTest, TouchRaisesTheSerialAndKeepsThePageTable) {
    fill(0, m + 1);
    const auto before = stored();
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    ASSERT_EQ(idx->Touch(), 0);
    auto after = stored();
    EXPECT_EQ(after.serial, before.serial + 1);
    EXPECT_EQ(after.pages, before.pages);
    ASSERT_EQ(after.table.size(), before.table.size());
    EXPECT_EQ(indextest::recordBody(store.db, kHeader).size(), 24u + after.pages * 38u);
    EXPECT_TRUE(checkStored(store.db, *idx, kHeader));

    // Touched under a held write lock, the cache follows.
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    ASSERT_EQ(idx->Touch(), 0);
    EXPECT_EQ(idx->GetSerialNum(), before.serial + 2);
    insert(1, 2);
    EXPECT_TRUE(checkStored(store.db, *idx, kHeader));
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    EXPECT_EQ(idx->GetSerialNum(), before.serial + 3);
}

// While an operation keeps its locks, a manager that loaded the index under
// the write lock writes without looking at the stored serial again, unless a
// header was written since: another manager of the same index in this
// program may have written it under the same lock (an item put in, a Touch).
// Its next write must start from what that one stored.
TEST_F(IndexTest, AHeaderAnotherManagerWroteUnderTheHeldLockIsReadBeforeTheNextWrite) {
    struct Keeping {
        Keeping() { CVFile::KeepReleasedLocks(true); }
        ~Keeping() { CVFile::KeepReleasedLocks(false); }
    } keeping;
    fill(0, 10);
    const struct {
        std::function<CVError(TestIndex&)> write;
        uint32_t added;
    } writes[] = {
        {[&](TestIndex& other) { return other.InsertItem(k(1001), 1002); }, 1},
        {[&](TestIndex& other) { return other.Touch(); }, 0},
    };
    uint64_t next = 2001;
    for (const auto& [write, added] : writes) {
        // Loaded and current under the lock: the next write of idx needs no read.
        insert(next, static_cast<int32_t>(next + 1));
        next += 2;
        const auto before = stored();
        {
            TestIndex other(store.db, kNumber, kLen, true);
            ASSERT_EQ(other.LoadIndex(), 0); // under the lock this program holds
            ASSERT_EQ(write(other), 0);
        }
        insert(next, static_cast<int32_t>(next + 1));
        next += 2;
        const auto after = stored();
        EXPECT_EQ(after.serial, before.serial + 2);
        std::vector<StoredItem> items;
        ASSERT_TRUE(checkStored(store.db, *idx, kHeader, &items));
        auto holds = [&](uint64_t n) {
            return std::any_of(items.begin(), items.end(), [&](const StoredItem& it) {
                return it.record == static_cast<int32_t>(n + 1);
            });
        };
        EXPECT_TRUE(holds(1001));
        EXPECT_TRUE(holds(next - 2));
        EXPECT_EQ(after.items, before.items + added + 1);
    }
}

// While frees are deferred every page written goes into a new block whole:
// the stored pages keep their full size and hold what the index holds.
TEST_F(IndexTest, PagesWrittenWhileFreesAreDeferredKeepTheirFullSize) {
    NBVarLenFileMgr& heap = store.db.GetRecordMgr().BodyFile();
    heap.DeferFrees(true);
    fill(0, m + 5);
    for (uint64_t n = 0; n < uint64_t(m + 5); n += 6)
        ASSERT_EQ(idx->DeleteItem(k(2 * n), static_cast<int32_t>(2 * n + 1)), 0) << n;
    insert(1, 2);
    heap.FreePending();
    heap.DeferFrees(false);
    std::vector<StoredItem> items;
    ASSERT_TRUE(checkStored(store.db, *idx, kHeader, &items));
    EXPECT_EQ(items.size(), size_t(m + 5 - (m + 5 + 5) / 6 + 1));
    for (const auto& page : stored().table) {
        const Bytes body = indextest::recordBody(store.db, page.record);
        ASSERT_EQ(body.size(), 2u + m * 34u);
        // The free slots after the items are zeros.
        EXPECT_TRUE(std::all_of(body.begin() + 2 + page.count * 34, body.end(), [](unsigned char b) { return b == 0; }));
    }
}

TEST_F(IndexTest, EmptyingFreesEveryPageAndStartsAfresh) {
    fill(0, 3 * m);
    const auto before = stored();
    ASSERT_GE(before.pages, 4);
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    ASSERT_EQ(idx->DeleteIndex(), 0);
    EXPECT_EQ(idx->GetState(), NBIndexMgrBase::kNeverLoaded);
    const auto after = stored();
    EXPECT_EQ(after.pages, 0);
    EXPECT_EQ(after.items, 0u);
    EXPECT_EQ(after.nextTB, 1u);
    // The serial moves on, so that no workstation takes the new index for
    // the old one it has cached.
    EXPECT_GT(after.serial, before.serial);
    EXPECT_NE(after.pageMap, before.pageMap);
    EXPECT_EQ(store.db.GetRecordMgr().SlotFile().Header().liveRecs, 48);
    EXPECT_EQ(store.db.GetPageMapRecMgr().FixedFile().Header().liveRecs, 1);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    insert(4, 5);
    EXPECT_TRUE(checkStored(store.db, *idx, kHeader));
}

TEST(IndexOldKeyLength, OnlyEmptyingIsAllowedAndWalksTheStoredItems) {
    // An index 4 whose header says key length 4 (20-byte table items with a
    // key size of 8 are 16 bytes): its pages are freed by emptying, which
    // then writes it with key length 8.
    cvtest::TempDir dir;
    IndexDb store(dir);
    {
        TestIndex old(store.db, 4, 4, true);
        ASSERT_EQ(old.createIndex(), 0);
        ASSERT_EQ(old.LockAndLoadIndex(eIndexWrite), 0);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(old.InsertItem(key(be(i, 4), 4, true), i + 1), 0);
        ASSERT_EQ(old.LockIndex(eIndexWrite, 0), 0);
        ASSERT_GE(readStored(store.db, 35, 8).pages, 3);
    }
    TestIndex idx(store.db, 4, 8, true);
    ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
    EXPECT_EQ(idx.InsertItem(key(be(1, 8), 8, true), 1), cverr::kDamaged208);
    EXPECT_EQ(idx.FindFirstKeyGTorEQ(key(be(1, 8), 8, true), nullptr, false, nullptr), cverr::kDamaged208);
    ASSERT_EQ(idx.LockIndex(eIndexWrite, 0), 0);
    ASSERT_EQ(idx.DeleteIndex(), 0);
    EXPECT_EQ(readStored(store.db, 35, 12).keyLength, 8);
    EXPECT_EQ(store.db.GetRecordMgr().SlotFile().Header().liveRecs, 48);
}

class IndexDamageTest : public IndexTest {
protected:
    // Writes body as the header record's whole body.
    void putHeader(const Bytes& body) {
        ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
        storagetest::putBody(store.db.GetRecordMgr(), kHeader, body);
    }
};

TEST_F(IndexDamageTest, DamagedHeadersAndPagesGive208) {
    fill(0, m + 1);
    const Bytes good = indextest::recordBody(store.db, kHeader);
    const int32_t pageRec = stored().table[0].record;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"another index's number", [](Bytes& b) { b[4] = 3; }},
        {"more pages than can be", [](Bytes& b) { b[6] = 0xFF, b[7] = 0xFF; }},
        {"a table cut short", [](Bytes& b) { b.resize(b.size() - 1); }},
        {"a header cut short", [](Bytes& b) { b.resize(20); }},
        {"a page count above the maximum", [this](Bytes& b) { b[24 + 6] = 0xFF, b[24 + 7] = 0xFF; (void)this; }},
        {"a page without record", [](Bytes& b) { std::fill(b.begin() + 26, b.begin() + 30, 0); }},
        {"a key length no stored key can have", [](Bytes& b) { b[18] = 200; }},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        c.damage(bad);
        putHeader(bad);
        TestIndex fresh(store.db, kNumber, kLen, true);
        ASSERT_EQ(fresh.LockIndex(eIndexRead, 1), 0);
        EXPECT_EQ(fresh.LoadIndex(), cverr::kDamaged208) << c.what;
        fresh.LockIndex(eIndexRead, 0);
    }
    putHeader(good);

    // Pages whose count or body do not agree.
    Bytes page = indextest::recordBody(store.db, pageRec);
    for (const Bytes& bad : {Bytes{0xFF, 0x7F}, Bytes(page.begin(), page.begin() + 2 + 10 * 34 - 1), Bytes{1}}) {
        Bytes b = bad;
        if (b.size() > 2 && b.size() < 400) b[0] = 10, b[1] = 0;
        storagetest::putBody(store.db.GetRecordMgr(), pageRec, b);
        TestIndex fresh(store.db, kNumber, kLen, true);
        ASSERT_EQ(fresh.LockAndLoadIndex(eIndexRead), 0);
        EXPECT_EQ(fresh.FindFirstKeyGTorEQ(k(0), nullptr, false, nullptr), cverr::kDamaged208);
        fresh.LockIndex(eIndexRead, 0);
    }
}

TEST_F(IndexDamageTest, AFullPageTableRefusesTheInsertWithTheAlert) {
    // A table of the maximum number of pages, each page named once, all on
    // one full page record: the split the next insert needs finds no room.
    insert(0, 1);
    const int32_t pageRec = stored().table[0].record;
    Bytes page(2 + m * 34, 0);
    page[0] = static_cast<unsigned char>(m), page[1] = static_cast<unsigned char>(m >> 8);
    for (int i = 0; i < m; ++i) {
        nble::Put32(&page[2 + i * 34], 1000 + i);
        Bytes kb = be(i, 8, 30);
        std::copy(kb.begin(), kb.end(), page.begin() + 2 + i * 34 + 4);
    }
    storagetest::putBody(store.db.GetRecordMgr(), pageRec, page);
    const uint16_t pages = nbindex::MaxPagesFor(30);
    Bytes h = indextest::recordBody(store.db, kHeader);
    h.resize(24 + pages * 38u);
    nble::Put16(&h[6], pages);
    for (int i = 0; i < pages; ++i) {
        unsigned char* p = &h[24 + i * 38];
        nble::Put16(p, static_cast<uint16_t>(i + 1));
        nble::Put32(p + 2, static_cast<uint32_t>(pageRec));
        nble::Put16(p + 6, static_cast<uint16_t>(m));
        Bytes kb = i + 1 == pages ? Bytes(30, 0xFF) : be(1000000 + i, 8, 30);
        std::copy(kb.begin(), kb.end(), p + 8);
    }
    nble::Put32(&h[0], nble::U32(&h[0]) + 1); // as any writer of the header does
    putHeader(h);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    store.sink.alerts.clear();
    EXPECT_EQ(idx->InsertItem(k(7), 5), cverr::kNotFound);
    ASSERT_EQ(store.sink.alerts.size(), 1u);
    EXPECT_EQ(store.sink.alerts[0].text, "Maximum number of entries reached.");
    EXPECT_EQ(store.sink.alerts[0].style & 0xF0u, 0x10u);
    // Nothing was inserted or written; no record is left over.
    EXPECT_EQ(indextest::recordBody(store.db, kHeader), h);
    EXPECT_EQ(indextest::recordBody(store.db, pageRec), page);
    EXPECT_EQ(store.db.GetRecordMgr().SlotFile().Header().liveRecs, 49);
}

TEST(IndexItems, SlotsMoveWithinTheArray) {
    unsigned char store[5 * 2];
    for (int i = 0; i < 10; ++i) store[i] = static_cast<unsigned char>(i + 1);
    NBIndexItemArrayBase a(store, 2, 5);
    a.OpenSlot(1);
    EXPECT_EQ(Bytes(store, store + 10), (Bytes{1, 2, 0, 0, 3, 4, 5, 6, 7, 8}));
    a.CloseSlot(0);
    EXPECT_EQ(Bytes(store, store + 10), (Bytes{0, 0, 3, 4, 5, 6, 7, 8, 0, 0}));
    a.CopyItemsTo(a, 1, 0, 3);
    EXPECT_EQ(Bytes(store, store + 10), (Bytes{3, 4, 5, 6, 7, 8, 7, 8, 0, 0}));
    a.ZeroRange(3, 9);
    EXPECT_EQ(Bytes(store, store + 10), (Bytes{3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
    EXPECT_EQ(a.Item(5), nullptr);
    EXPECT_EQ(a.Item(-1), nullptr);
    a.OpenSlot(7); // outside: nothing
    EXPECT_EQ(Bytes(store, store + 10), (Bytes{3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
}

} // namespace
