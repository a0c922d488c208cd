// The lock calls of an index change within an operation (record locks kept
// to its end): a page read and then written under the index's write lock
// takes its lock once, another workstation is kept out of the index and its
// pages exactly as long as before (to the operation's end) and let in after
// it, and a lock call refused at any step leaves the stored index whole,
// with the change made or not made at all.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "db/storage/fixedlen.h"
#include "platform/kernel/kfault.h"
#include "tests/storage/index_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using indextest::be;
using indextest::checkStored;
using indextest::IndexDb;
using indextest::key;
using indextest::readStored;
using indextest::StoredItem;
using indextest::TestIndex;

using indextest::numbered::k;
using indextest::numbered::kHeader;
using indextest::numbered::kLen;
using indextest::numbered::kNumber;

class IndexLocks : public ::testing::Test {
protected:
    void SetUp() override {
        idx = std::make_unique<TestIndex>(store.db, kNumber, kLen, true);
        ASSERT_EQ(idx->createIndex(), 0);
        ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
        for (uint64_t n = 0; n < 20; n += 2) ASSERT_EQ(idx->InsertItem(k(n), int32_t(n + 1)), 0);
        ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
        page = readStored(store.db, kHeader, idx->KeySize()).table.at(0).record;
    }
    void TearDown() override {
        kernel::ClearFaults();
        CVFile::KeepReleasedLocks(false);
        if (idx && idx->HowLocked()) idx->LockIndex(eIndexWrite, 0);
    }
    // The stored (key number, record) pairs.
    std::set<std::pair<uint64_t, int32_t>> stored() {
        std::vector<StoredItem> items;
        EXPECT_TRUE(checkStored(store.db, *idx, kHeader, &items));
        std::set<std::pair<uint64_t, int32_t>> out;
        for (const StoredItem& it : items) {
            uint64_t n = 0;
            for (int i = 0; i < 8; ++i) n = (n << 8) | it.key[i];
            out.insert({n, it.record});
        }
        return out;
    }
    // One operation: the index locked for writing, one insert (or delete),
    // the lock let go, all with the record locks kept; the lock calls made
    // are counted by refusing each in turn (kernel fault seam) until one
    // run makes fewer than the fault waits for. Every run leaves the stored
    // index whole, the change made (0) or not (its failure), and no lock
    // of this program on the header or the page.
    int sweep(bool insert, uint64_t n, int32_t record) {
        int calls = 0;
        for (int skip = 0; skip < 100; ++skip) {
            SCOPED_TRACE(testing::Message() << "lock call " << skip << " refused");
            const auto before = stored();
            // A manager of its own: nothing of the index cached, its header
            // and page read under the lock, as by a save.
            TestIndex fresh(store.db, kNumber, kLen, true);
            CVFile::KeepReleasedLocks(true);
            kernel::InjectFault(kernel::FaultOp::Lock, EAGAIN, 1, skip);
            store.db.GetRecordMgr().SlotFile().SetLockMode(CVFile::kLockNoWait);
            store.db.GetPageMapRecMgr().FixedFile().SetLockMode(CVFile::kLockNoWait);
            CVError rc = fresh.LockAndLoadIndex(eIndexWrite);
            if (!rc) {
                rc = insert ? fresh.InsertItem(k(n), record) : fresh.DeleteItem(k(n), record);
                const CVError un = fresh.LockIndex(eIndexWrite, 0);
                if (!rc) rc = un;
            }
            store.db.GetRecordMgr().SlotFile().ClearLockMode();
            store.db.GetPageMapRecMgr().FixedFile().ClearLockMode();
            const bool unused = kernel::TakeFault(kernel::FaultOp::Lock) != 0;
            kernel::ClearFaults();
            CVFile::KeepReleasedLocks(false);
            auto after = stored();
            if (rc == 0) {
                if (insert)
                    after.erase({n, record});
                else
                    after.insert({n, record});
                // Made once: undone for the next run.
                EXPECT_EQ(after, before);
                EXPECT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
                EXPECT_EQ(insert ? idx->DeleteItem(k(n), record) : idx->InsertItem(k(n), record), 0);
                EXPECT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
            } else {
                EXPECT_EQ(after, before);
            }
            EXPECT_EQ(store.db.GetRecordMgr().HowLockedRec(kHeader), 0);
            EXPECT_EQ(store.db.GetRecordMgr().HowLockedRec(page), 0);
            EXPECT_TRUE(store.db.GetRecordMgr().SlotFile().KeptRanges().empty());
            if (unused) break;
            ++calls;
        }
        return calls;
    }

    cvtest::TempDir dir;
    IndexDb store{dir};
    std::unique_ptr<TestIndex> idx;
    int32_t page = -1;
};

// The insert's page: read under the write lock, then written. Its window is
// taken ahead at the read, so that the read's lock, the write's update lock
// and its exclusive lock need no call: one call for the page, one for the
// header (its whole window ahead), and one release of both kept windows at
// the operation's end (no range held between them).
TEST_F(IndexLocks, APageReadAndWrittenTakesItsLockOnceAndARefusedLockAnywhereLeavesTheIndexWhole) {
    // Before, the read took a reader byte of its own: 4.
    EXPECT_EQ(sweep(true, 11, 12), 3);
    EXPECT_EQ(sweep(false, 4, 5), 3);
}

// Another workstation that follows the locks (the index's read lock first,
// then a page's) is kept out of the index while the operation runs and its
// kept locks stay, out of the page as well, and let into both the moment
// the operation ends; a writer of the page (its update lock) likewise.
TEST_F(IndexLocks, AnotherWorkstationIsKeptOutUntilTheOperationEndsAndLetInAfter) {
    const std::string gfl = dir.file("db") + ".gfl";
    const int32_t pageRec = page;
    cvtest::Workstation other([gfl, pageRec](cvtest::Workstation& ws) {
        NBFixedLenFileMgr slots(nullptr);
        CVFileSpec spec(gfl.c_str());
        if (slots.Open(&spec, CVFile::kShareDenyNone)) return 1;
        slots.SetLockMode(CVFile::kLockNoWait);
        ws.signal('o');
        for (char step; (step = ws.waitParent()) != 'q';) {
            // 'i' the index's read lock, 'p' the page's, 'w' the page's
            // update lock: 'y' taken (and let go again), 'n' refused.
            const int32_t rec = step == 'i' ? kHeader : pageRec;
            const eLockModes kind = step == 'w' ? eLockUpdate : eLockShared;
            if (slots.LockRec(rec, kind, 1) != 0) {
                ws.signal('n');
                continue;
            }
            slots.LockRec(rec, kind, 0);
            ws.signal('y');
        }
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'o');
    auto tries = [&](char what) {
        other.release(what);
        return other.waitChild();
    };
    for (char what : {'i', 'p', 'w'}) EXPECT_EQ(tries(what), 'y') << what;

    // A manager of its own: the page is read, not taken from a cache.
    idx = std::make_unique<TestIndex>(store.db, kNumber, kLen, true);
    CVFile::KeepReleasedLocks(true);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    // A find under the write lock reads the page, its window taken ahead:
    // the index is shut to others all the same (its lock first), and so are
    // the page's own locks, which no workstation takes without the index's.
    int32_t found = -1;
    EXPECT_EQ(idx->FindFirstKeyGTorEQ(k(4), nullptr, false, &found), 0);
    EXPECT_EQ(found, 5);
    for (char what : {'i', 'p', 'w'}) EXPECT_EQ(tries(what), 'n') << what;
    ASSERT_EQ(idx->InsertItem(k(11), 12), 0);
    for (char what : {'i', 'p', 'w'}) EXPECT_EQ(tries(what), 'n') << what;
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    // Let go, kept to the operation's end.
    for (char what : {'i', 'p', 'w'}) EXPECT_EQ(tries(what), 'n') << what;
    CVFile::KeepReleasedLocks(false);
    for (char what : {'i', 'p', 'w'}) EXPECT_EQ(tries(what), 'y') << what;

    // Without kept locks nothing is taken ahead: the page is the write's
    // own for the write alone, and free again once the index lock goes.
    idx = std::make_unique<TestIndex>(store.db, kNumber, kLen, true);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    EXPECT_EQ(idx->FindFirstKeyGTorEQ(k(11), nullptr, false, &found), 0);
    EXPECT_EQ(found, 12);
    EXPECT_EQ(tries('i'), 'n');
    EXPECT_EQ(tries('p'), 'y');
    EXPECT_EQ(tries('w'), 'y');
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    for (char what : {'i', 'p', 'w'}) EXPECT_EQ(tries(what), 'y') << what;
    other.release('q');
    EXPECT_EQ(other.join(), 0);
    EXPECT_TRUE(stored().count({11, 12}));
}

} // namespace
