// Header writes held over several keys of one operation: the pages are
// written key by key and the header that describes them once, at the end of
// the hold or before the write lock goes; a change that moves items between
// pages writes the owed header first. A refused write at each step leaves a
// stored index whose table describes its pages; a workstation killed at each
// write leaves the items before the batch plus the ones of the steps whose
// page reached the file, every one found by its key, and the next header
// write counts the page right.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/kfault.h"
#include "tests/storage/crash_support.h"
#include "tests/storage/index_testutil.h"

namespace {

using indextest::be;
using indextest::checkStored;
using indextest::IndexDb;
using indextest::key;
using indextest::readStored;
using indextest::StoredItem;
using indextest::TestIndex;

// The files in dir kept as the start of every run.
std::unique_ptr<crashtest::Template> keepFiles(const cvtest::TempDir& dir) {
    std::vector<std::string> paths;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) paths.push_back(f.path().string());
    return std::make_unique<crashtest::Template>(paths);
}

using indextest::numbered::k;
using indextest::numbered::kHeader;
using indextest::numbered::kLen;
using indextest::numbered::kNumber;

// The batch: three keys in, one out, all within the one page.
struct Step {
    bool insert;
    uint64_t n;
    int32_t record;
};
const std::vector<Step> kBatch = {{true, 11, 12}, {true, 15, 16}, {false, 4, 5}, {true, 1, 2}};

// The items 0, 2, .. 18 with record n + 1.
void fill(TestIndex& idx) {
    for (uint64_t n = 0; n < 20; n += 2) ASSERT_EQ(idx.InsertItem(k(n), int32_t(n + 1)), 0);
}

// The (key number, record) pairs the stored index holds, in index order.
std::vector<std::pair<uint64_t, int32_t>> storedItems(NBDatabase& db, const NBIndexMgrBase& idx,
                                                      bool counts = true, bool map = true) {
    std::vector<StoredItem> items;
    EXPECT_TRUE(checkStored(db, idx, kHeader, &items, map, counts));
    std::vector<std::pair<uint64_t, int32_t>> out;
    for (const StoredItem& it : items) {
        uint64_t n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | it.key[i];
        out.push_back({n, it.record});
    }
    return out;
}

// The items after the first `steps` of the batch.
std::vector<std::pair<uint64_t, int32_t>> expectedAfter(size_t steps) {
    std::set<std::pair<uint64_t, int32_t>> s;
    for (uint64_t n = 0; n < 20; n += 2) s.insert({n, int32_t(n + 1)});
    for (size_t i = 0; i < steps && i < kBatch.size(); ++i) {
        if (kBatch[i].insert)
            s.insert({kBatch[i].n, kBatch[i].record});
        else
            s.erase({kBatch[i].n, kBatch[i].record});
    }
    return {s.begin(), s.end()};
}

CVError runBatch(NBIndexMgrBase& idx) {
    idx.HoldHeaderWrites();
    CVError rc = 0;
    for (const Step& s : kBatch) {
        rc = s.insert ? idx.InsertItem(k(s.n), s.record) : idx.DeleteItem(k(s.n), s.record);
        if (rc) break;
    }
    const CVError header = idx.WriteHeldHeader();
    return rc ? rc : header;
}

class IndexHeldHeader : public ::testing::Test {
protected:
    void SetUp() override {
        idx = std::make_unique<TestIndex>(store.db, kNumber, kLen, true);
        ASSERT_EQ(idx->createIndex(), 0);
        ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
        fill(*idx);
    }
    void TearDown() override {
        if (idx && idx->HowLocked()) idx->LockIndex(eIndexWrite, 0);
        kernel::ClearFaults();
    }
    uint32_t serial() { return readStored(store.db, kHeader, idx->KeySize()).serial; }

    cvtest::TempDir dir;
    IndexDb store{dir};
    std::unique_ptr<TestIndex> idx;
};

TEST_F(IndexHeldHeader, ThePagesGoKeyByKeyAndTheHeaderOnceAtTheEnd) {
    const uint32_t before = serial();
    idx->HoldHeaderWrites();
    for (const Step& s : kBatch) {
        ASSERT_EQ(s.insert ? idx->InsertItem(k(s.n), s.record) : idx->DeleteItem(k(s.n), s.record), 0);
        // The page is stored, its header not yet; the manager finds the
        // items from its own table.
        EXPECT_EQ(serial(), before);
        EXPECT_TRUE(idx->HeaderOwed());
    }
    int32_t r = -1;
    ASSERT_EQ(idx->FindFirstKeyGTorEQ(k(15), nullptr, false, &r), 0);
    EXPECT_EQ(r, 16);
    // Nested holds: only the last writes.
    idx->HoldHeaderWrites();
    EXPECT_EQ(idx->WriteHeldHeader(), 0);
    EXPECT_EQ(serial(), before);
    EXPECT_EQ(idx->WriteHeldHeader(), 0);
    EXPECT_EQ(serial(), before + 1);
    EXPECT_FALSE(idx->HeaderOwed());
    EXPECT_EQ(storedItems(store.db, *idx), expectedAfter(kBatch.size()));
    // Nothing owed: the end of another hold writes nothing.
    idx->HoldHeaderWrites();
    EXPECT_EQ(idx->WriteHeldHeader(), 0);
    EXPECT_EQ(serial(), before + 1);
}

TEST_F(IndexHeldHeader, GivingTheLockBackWritesTheOwedHeaderFirst) {
    const uint32_t before = serial();
    idx->HoldHeaderWrites();
    ASSERT_EQ(idx->InsertItem(k(7), 8), 0);
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    EXPECT_EQ(serial(), before + 1);
    // Another manager sees the item through the stored header.
    TestIndex other(store.db, kNumber, kLen, true);
    ASSERT_EQ(other.LockAndLoadIndex(eIndexRead), 0);
    int32_t r = -1;
    EXPECT_EQ(other.FindFirstKeyGTorEQ(k(7), nullptr, false, &r), 0);
    EXPECT_EQ(r, 8);
    other.LockIndex(eIndexRead, 0);
    EXPECT_EQ(idx->WriteHeldHeader(), 0);
    EXPECT_EQ(storedItems(store.db, *idx).size(), 11u);
}

TEST_F(IndexHeldHeader, ASplitWritesTheOwedHeaderBeforeItsOwn) {
    const int m = idx->Page().MaxItems();
    // One page short of full by one item.
    for (uint64_t n = 20; n < uint64_t(m) * 2 - 2 + 20 && idx->Table().PageItems(0) < m - 1; n += 2)
        ASSERT_EQ(idx->InsertItem(k(n), int32_t(n + 1)), 0);
    ASSERT_EQ(idx->Table().Pages(), 1);
    ASSERT_EQ(idx->Table().PageItems(0), m - 1);
    const uint32_t before = serial();
    idx->HoldHeaderWrites();
    ASSERT_EQ(idx->InsertItem(k(1), 2), 0); // fills the page in place
    EXPECT_EQ(serial(), before);
    // The split writes the owed header, then its own; the key then goes
    // into its page in place, its header owed again.
    ASSERT_EQ(idx->InsertItem(k(3), 4), 0);
    EXPECT_EQ(serial(), before + 2);
    EXPECT_TRUE(idx->HeaderOwed());
    EXPECT_EQ(idx->WriteHeldHeader(), 0);
    EXPECT_EQ(serial(), before + 3);
    EXPECT_EQ(idx->Table().Pages(), 2);
    EXPECT_EQ(storedItems(store.db, *idx).size(), size_t(m) + 1);
}

// Each write of the batch refused in turn: the batch stops with the error,
// and what is stored is an index whose table describes its pages, holding
// the items of the steps that succeeded (the refused one's in or out).
TEST_F(IndexHeldHeader, ARefusedWriteAtEachStepLeavesATableThatDescribesItsPages) {
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    store.close();
    const std::unique_ptr<crashtest::Template> kept = keepFiles(dir);
    const crashtest::Template& start = *kept;
    idx.reset();
    // The writes of the batch and the lock's release without a fault.
    long writes = 0;
    {
        IndexDb again(dir, false);
        TestIndex w(again.db, kNumber, kLen, true);
        ASSERT_EQ(w.LockAndLoadIndex(eIndexWrite), 0);
        const long from = kernel::WritesMade();
        ASSERT_EQ(runBatch(w), 0);
        ASSERT_EQ(w.LockIndex(eIndexWrite, 0), 0);
        writes = kernel::WritesMade() - from;
    }
    ASSERT_GT(writes, 4);
    for (int fault = 0; fault <= writes; ++fault) {
        SCOPED_TRACE("write " + std::to_string(fault) + " refused");
        start.restore();
        CVError rc = 0, un = 0;
        {
            IndexDb again(dir, false);
            TestIndex w(again.db, kNumber, kLen, true);
            ASSERT_EQ(w.LockAndLoadIndex(eIndexWrite), 0);
            kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, fault);
            rc = runBatch(w);
            un = w.LockIndex(eIndexWrite, 0);
            kernel::ClearFaults();
            if (fault == 0) {
                EXPECT_NE(rc, 0);
            }
            // The steps that were told done are stored.
            IndexDb look(dir, false);
            TestIndex r(look.db, kNumber, kLen, true);
            ASSERT_EQ(r.LockAndLoadIndex(eIndexRead), 0);
            // A refused write of the page map leaves the map behind its
            // page, held header or not (the journal's forward pass settles
            // it): only the pages and their table are looked at.
            const auto items = storedItems(look.db, r, true, false);
            bool matches = false;
            for (size_t steps = 0; steps <= kBatch.size() && !matches; ++steps) matches = items == expectedAfter(steps);
            EXPECT_TRUE(matches);
            if (rc == 0 && un == 0) {
                EXPECT_EQ(items, expectedAfter(kBatch.size()));
            }
            r.LockIndex(eIndexRead, 0);
        }
    }
}

// A workstation killed after each write of the batch: another finds the
// items before it plus those of the steps whose page reached the file, in
// order and each found by its key; its next change counts the page right.
TEST(IndexHeldHeaderCrash, AWorkstationKilledAtEachWriteLeavesAPrefixOfTheBatch) {
    cvtest::TempDir dir;
    {
        IndexDb store(dir, true, false);
        TestIndex idx(store.db, kNumber, kLen, true);
        ASSERT_EQ(idx.createIndex(), 0);
        ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
        fill(idx);
        ASSERT_EQ(idx.LockIndex(eIndexWrite, 0), 0);
    }
    const std::unique_ptr<crashtest::Template> kept = keepFiles(dir);
    const crashtest::Template& start = *kept;
    const int points = crashtest::atEveryWrite(
        start,
        [&]() -> int {
            IndexDb store(dir, false);
            TestIndex idx(store.db, kNumber, kLen, true);
            if (idx.LockAndLoadIndex(eIndexWrite)) return 1;
            if (runBatch(idx)) return 2;
            return idx.LockIndex(eIndexWrite, 0) == 0 ? 0 : 3;
        },
        [&](int point, bool done) {
            SCOPED_TRACE("killed after write " + std::to_string(point));
            IndexDb store(dir, false);
            TestIndex idx(store.db, kNumber, kLen, true);
            ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
            // The table may be behind its page by the items of the steps
            // written; the items themselves are a prefix of the batch.
            const auto items = storedItems(store.db, idx, false, false);
            size_t steps = 0;
            while (steps <= kBatch.size() && items != expectedAfter(steps)) ++steps;
            EXPECT_LE(steps, kBatch.size());
            if (done) {
                EXPECT_EQ(steps, kBatch.size());
            }
            for (const auto& [n, rec] : items) {
                int32_t r = -1;
                std::unique_ptr<NBKey> at = idx.NewIndexKey();
                EXPECT_EQ(idx.FindFirstKeyGTorEQ(k(n), at.get(), false, &r), 0) << n;
                EXPECT_EQ(r, rec) << n;
            }
            // The next change writes the header that counts the page again.
            ASSERT_EQ(idx.InsertItem(k(99), 100), 0);
            EXPECT_EQ(storedItems(store.db, idx, true, false).size(), items.size() + 1);
            idx.LockIndex(eIndexWrite, 0);
        });
    EXPECT_GT(points, 4);
}

} // namespace
