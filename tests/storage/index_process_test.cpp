// The paged index between workstations: two processes inserting and
// removing in the same index at once, a walk that goes on after another
// workstation's change, and a workstation that dies at every write of an
// insert, a split and a merge.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/storage/indexmgr.h"
#include "platform/kernel/kfault.h"
#include "tests/storage/index_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using indextest::be;
using indextest::Bytes;
using indextest::checkStored;
using indextest::IndexDb;
using indextest::key;
using indextest::StoredItem;
using indextest::TestIndex;

constexpr int16_t kNumber = 2;
constexpr int32_t kHeader = kNumber + 31;
constexpr uint16_t kLen = 26; // key size 30: 478 items a page

NBKey k(uint64_t n) { return key(be(n, 8, kLen), kLen, true); }

// The (key prefix, record) pairs stored, in index order.
std::vector<std::pair<uint64_t, int32_t>> pairsOf(const std::vector<StoredItem>& items) {
    std::vector<std::pair<uint64_t, int32_t>> out;
    for (const auto& it : items) {
        uint64_t n = 0;
        for (int i = 0; i < 8; ++i) n = n << 8 | it.key[i];
        out.emplace_back(n, it.record);
    }
    return out;
}

TEST(IndexWorkstations, TwoInsertAndRemoveInTheSameIndexAtOnce) {
    cvtest::TempDir dir;
    {
        IndexDb store(dir);
        TestIndex idx(store.db, kNumber, kLen, true);
        ASSERT_EQ(idx.createIndex(), 0);
    }
    // Each workstation owns its records (1.. and 100001..) but shares the
    // keys, so that their items land on the same pages and tie.
    auto work = [&](int who, std::multiset<std::pair<uint64_t, int32_t>>* kept) {
        IndexDb store(dir, false, false);
        TestIndex idx(store.db, kNumber, kLen, true);
        std::mt19937 rng(who * 7919u);
        std::vector<std::pair<uint64_t, int32_t>> live;
        int32_t next = who == 1 ? 1 : 100001;
        for (int round = 0; round < 40; ++round) {
            if (idx.LockAndLoadIndex(eIndexWrite)) return 1;
            for (int i = 0; i < 30; ++i) {
                if (live.empty() || rng() % 3) {
                    const uint64_t n = rng() % 400;
                    if (idx.InsertItem(k(n), next)) return 2;
                    live.emplace_back(n, next++);
                } else {
                    const size_t at = rng() % live.size();
                    if (idx.DeleteItem(k(live[at].first), live[at].second)) return 3;
                    live.erase(live.begin() + long(at));
                }
            }
            if (idx.LockIndex(eIndexWrite, 0)) return 4;
        }
        for (auto& p : live) kept->insert(p);
        return 0;
    };
    const std::string theirsPath = dir.file("theirs.txt");
    const std::string viewPath = dir.file("view.txt");
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        ws.waitParent();
        std::multiset<std::pair<uint64_t, int32_t>> kept;
        int rc = work(2, &kept);
        std::ofstream out(theirsPath);
        for (auto& [n, r] : kept) out << n << " " << r << "\n";
        out.close();
        ws.signal('d');
        ws.waitParent();
        // What this workstation sees once both are done, by a walk.
        IndexDb store(dir, false, false);
        TestIndex idx(store.db, kNumber, kLen, true);
        if (idx.LockAndLoadIndex(eIndexRead)) return 5;
        std::ofstream view(viewPath);
        int32_t rec = -1;
        NBKey got(kLen, true);
        idx.SetCurLocation(eIndexStart);
        while (idx.NextItem(&got, false, &rec) == 0) view << rec << "\n";
        idx.LockIndex(eIndexRead, 0);
        return rc;
    });
    other.release();
    std::multiset<std::pair<uint64_t, int32_t>> mine;
    ASSERT_EQ(work(1, &mine), 0);
    ASSERT_EQ(other.waitChild(), 'd');
    other.release();
    ASSERT_EQ(other.join(), 0);

    std::multiset<std::pair<uint64_t, int32_t>> want = mine;
    std::ifstream in(theirsPath);
    for (uint64_t n; in >> n;) {
        int32_t r;
        in >> r;
        want.insert({n, r});
    }
    IndexDb store(dir, false);
    TestIndex idx(store.db, kNumber, kLen, true);
    std::vector<StoredItem> items;
    ASSERT_TRUE(checkStored(store.db, idx, kHeader, &items)); // the page map included
    auto got = pairsOf(items);
    const std::multiset<std::pair<uint64_t, int32_t>> stored(got.begin(), got.end());
    EXPECT_EQ(stored, want);
    // The other workstation walked the same items in the same order.
    std::vector<int32_t> theirView, myView;
    std::ifstream view(viewPath);
    for (int32_t r; view >> r;) theirView.push_back(r);
    for (auto& p : got) myView.push_back(p.second);
    EXPECT_EQ(theirView, myView);
}

TEST(IndexWorkstations, AWalkGoesOnAfterAnotherWorkstationsChanges) {
    cvtest::TempDir dir;
    IndexDb store(dir, true, false);
    TestIndex idx(store.db, kNumber, kLen, true);
    ASSERT_EQ(idx.createIndex(), 0);
    ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(idx.InsertItem(k(10 * i), i + 1), 0);
    ASSERT_EQ(idx.LockIndex(eIndexWrite, 0), 0);

    // Walk to key 50, then let go of the index.
    ASSERT_EQ(idx.LockAndLoadIndex(eIndexRead), 0);
    int32_t rec = -1;
    ASSERT_EQ(idx.FindFirstKeyGTorEQ(k(50), nullptr, false, &rec), 0);
    EXPECT_EQ(rec, 6);
    ASSERT_EQ(idx.LockIndex(eIndexRead, 0), 0);
    const uint32_t serial = idx.GetSerialNum();

    // The other workstation adds key 55 after the current key, removes the
    // current key itself and key 60, and adds key 5 before it.
    cvtest::Workstation other([&](cvtest::Workstation&) {
        IndexDb theirs(dir, false, false);
        TestIndex index(theirs.db, kNumber, kLen, true);
        if (index.LockAndLoadIndex(eIndexWrite)) return 1;
        if (index.InsertItem(k(55), 100)) return 2;
        if (index.DeleteItem(k(50), 6)) return 3;
        if (index.DeleteItem(k(60), 7)) return 4;
        if (index.InsertItem(k(5), 101)) return 5;
        return index.LockIndex(eIndexWrite, 0) ? 6 : 0;
    });
    ASSERT_EQ(other.join(), 0);

    // Locked again, the index is read anew and the walk goes on with the
    // first key after the one it stood on: nothing is skipped, nothing given
    // twice.
    ASSERT_EQ(idx.LockIndex(eIndexRead, 1), 0);
    EXPECT_EQ(idx.GetState(), NBIndexMgrBase::kUnlockedCached);
    ASSERT_EQ(idx.LoadIndex(), 0);
    EXPECT_EQ(idx.GetSerialNum(), serial + 4);
    std::vector<int32_t> next;
    while (idx.NextItem(nullptr, false, &rec) == 0) next.push_back(rec);
    EXPECT_EQ(next, (std::vector<int32_t>{100, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    // And backwards from the end to the new first key.
    std::vector<int32_t> back;
    while (idx.PrevItem(nullptr, false, &rec) == 0) back.push_back(rec);
    ASSERT_EQ(back.size(), 20u);
    EXPECT_EQ(back[18], 101);
    EXPECT_EQ(back[19], 1);
    ASSERT_EQ(idx.LockIndex(eIndexRead, 0), 0);

    // An unchanged index is not read again: its serial is all that is read.
    ASSERT_EQ(idx.LockAndLoadIndex(eIndexRead), 0);
    EXPECT_EQ(idx.GetSerialNum(), serial + 4);
    ASSERT_EQ(idx.LockIndex(eIndexRead, 0), 0);
}

// A workstation dies right after the nth write of an operation; the files
// then hold every other item as before and the item in flight either way.
class IndexCrashTest : public ::testing::Test {
protected:
    void prepare(int items, uint64_t step) {
        IndexDb store(base, true, false);
        TestIndex idx(store.db, kNumber, kLen, true);
        ASSERT_EQ(idx.createIndex(), 0);
        ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
        for (int i = 0; i < items; ++i) ASSERT_EQ(idx.InsertItem(k(i * step), i + 1), 0);
        ASSERT_EQ(idx.LockIndex(eIndexWrite, 0), 0);
        std::vector<StoredItem> stored;
        ASSERT_TRUE(checkStored(store.db, idx, kHeader, &stored));
        for (auto& p : pairsOf(stored)) before.insert(p);
    }
    void copyFiles(const cvtest::TempDir& to) {
        for (const char* ext : {".gfl", ".gvl", ".pfl", ".pvl"})
            std::filesystem::copy_file(base.file(std::string("db") + ext), to.file(std::string("db") + ext),
                                       std::filesystem::copy_options::overwrite_existing);
    }
    // Runs op in a child that dies after its nth write, for n = 1, 2, ...
    // until op ends before dying; after each, the files are checked against
    // the items before and after.
    void crashEverywhere(const std::function<CVError(TestIndex&)>& op,
                         const std::multiset<std::pair<uint64_t, int32_t>>& after) {
        int completed = 0;
        for (long n = 1; n < 200 && !completed; ++n) {
            cvtest::TempDir work;
            copyFiles(work);
            cvtest::Workstation child([&](cvtest::Workstation&) {
                IndexDb store(work, false, false);
                TestIndex idx(store.db, kNumber, kLen, true);
                if (idx.LockAndLoadIndex(eIndexWrite)) return 1;
                kernel::KillAfterWrites(n);
                CVError rc = op(idx);
                if (!rc) rc = idx.LockIndex(eIndexWrite, 0);
                store.close();
                kernel::KillAfterWrites(0);
                return rc ? 2 : 0;
            });
            const int status = child.join();
            ASSERT_TRUE(status == -1 || status == 0) << "write " << n << ": status " << status;
            if (status == 0) completed = 1;
            IndexDb store(work, false);
            TestIndex idx(store.db, kNumber, kLen, true);
            std::vector<StoredItem> items;
            // The page map is brought in step after the header, and a page
            // changed in place is written before the header that counts its
            // items: a death in between leaves the map and the table's count
            // behind, which the next write sets right.
            ASSERT_TRUE(checkStored(store.db, idx, kHeader, &items, status == 0, status == 0)) << "write " << n;
            auto got = pairsOf(items);
            const std::multiset<std::pair<uint64_t, int32_t>> now(got.begin(), got.end());
            EXPECT_TRUE(now == before || now == after) << "after write " << n;
            if (status == 0) {
                EXPECT_TRUE(now == after);
            }
            // The index can be written again.
            ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
            ASSERT_EQ(idx.InsertItem(k(3), 9999), 0) << "write " << n;
            ASSERT_EQ(idx.LockIndex(eIndexWrite, 0), 0);
            ASSERT_TRUE(checkStored(store.db, idx, kHeader, nullptr, status == 0, status == 0));
        }
        EXPECT_TRUE(completed);
    }

    cvtest::TempDir base;
    std::multiset<std::pair<uint64_t, int32_t>> before;
};

TEST_F(IndexCrashTest, AnInsertIntoOnePage) {
    ASSERT_NO_FATAL_FAILURE(prepare(10, 4));
    auto after = before;
    after.insert({6, 500});
    crashEverywhere([](TestIndex& idx) { return idx.InsertItem(k(6), 500); }, after);
}

TEST_F(IndexCrashTest, AnInsertThatSplitsAPage) {
    ASSERT_NO_FATAL_FAILURE(prepare(478, 4)); // one full page
    auto after = before;
    after.insert({6, 500});
    crashEverywhere([](TestIndex& idx) { return idx.InsertItem(k(6), 500); }, after);
}

TEST_F(IndexCrashTest, ARemovalThatMergesTwoPages) {
    ASSERT_NO_FATAL_FAILURE(prepare(479, 4)); // pages of 239 and 240
    auto after = before;
    after.erase(after.find({8, 3}));
    crashEverywhere([](TestIndex& idx) { return idx.DeleteItem(k(8), 3); }, after);
}

} // namespace
