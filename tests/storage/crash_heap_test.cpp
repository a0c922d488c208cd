// A heap file whose free space is merged, cut back and made anew by a
// workstation that dies at each write: another process then finds every
// block still owned whole, with its data, the blocks tiling the file, the
// lists sound, and the file working on.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/storage/varlen.h"
#include "tests/storage/crash_support.h"

namespace {

using crashtest::Bytes;

constexpr uint16_t kKind = 2001;

allocRecFlags owned(uint32_t owner) {
    allocRecFlags s;
    s.flags = kVLenUnit16;
    s.kind = kKind;
    s.owner = owner;
    return s;
}

Bytes body(uint32_t owner, unsigned short n) {
    Bytes b(n);
    for (unsigned short i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(owner * 13 + i);
    return b;
}

class HeapCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("test.gvl");
        spec.SetFileName(path.c_str());
        ASSERT_EQ(heap.Create(&spec, 2, CVFile::kShareDenyNone), 0);
    }
    // A block of n bytes of data owned by `owner`; kept in the model.
    int64_t add(uint32_t owner, unsigned short n) {
        const Bytes b = body(owner, n);
        int64_t pos = -1;
        EXPECT_EQ(heap.AllocWriteRec(b.data(), n, owned(owner), &pos), 0);
        blocks[owner] = {pos, n};
        return pos;
    }
    void drop(uint32_t owner) {
        ASSERT_EQ(heap.FreeRec(blocks.at(owner).first), 0);
        blocks.erase(owner);
    }
    // The file as the bytes tell it, with every block of the model (but the
    // one in flight) in use by its owner and holding its data.
    void expectSound(const std::string& at, uint32_t flight) {
        const Bytes b = storagetest::fileBytes(path);
        crashtest::Heap h;
        ASSERT_TRUE(crashtest::readHeap(b, &h)) << at;
        std::vector<crashtest::Ref> refs;
        for (const auto& [owner, blk] : blocks) {
            if (owner == flight) continue;
            refs.push_back({static_cast<uint32_t>(blk.first), kKind, owner, blk.second, "block " + std::to_string(owner)});
            const Bytes want = body(owner, blk.second);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), b.begin() + blk.first)) << at << ": data of " << owner;
        }
        EXPECT_TRUE(crashtest::ownersSound(h, refs, 1)) << at;
    }
    // Kills op at each of its writes; after each, the file is sound and goes
    // on: a block made and freed again, another written, all sound again.
    void crashEveryWrite(const char* what, const std::function<CVError(NBVarLenFileMgr&)>& op,
                         uint32_t flight) {
        SCOPED_TRACE(what);
        heap.Close();
        crashtest::Template start({path});
        const int points = crashtest::atEveryWrite(
            start,
            [&] {
                NBVarLenFileMgr mine;
                if (mine.Open(&spec, CVFile::kShareDenyNone)) return 1;
                mine.SetGrowthStep(step);
                return static_cast<int>(op(mine));
            },
            [&](int k, bool completed) {
                const std::string at = "killed after write " + std::to_string(k) + (completed ? " (completed)" : "");
                expectSound(at, flight);
                NBVarLenFileMgr after;
                ASSERT_EQ(after.Open(&spec, CVFile::kShareDenyNone), 0);
                const Bytes more = body(999, 3000);
                int64_t a = -1, b = -1;
                ASSERT_EQ(after.AllocWriteRec(more.data(), 3000, owned(999), &a), 0) << at;
                ASSERT_EQ(after.AllocWriteRec(more.data(), 100, owned(998), &b), 0) << at;
                ASSERT_EQ(after.FreeRec(a), 0) << at;
                ASSERT_EQ(after.FreeRec(b), 0) << at;
                after.Close();
                expectSound(at + ", then more work", flight);
            });
        EXPECT_GT(points, 1);
        start.restore();
        ASSERT_EQ(heap.Open(&spec, CVFile::kShareDenyNone), 0);
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    std::string path;
    CVFileSpec spec;
    NBVarLenFileMgr heap;
    std::map<uint32_t, std::pair<int64_t, unsigned short>> blocks; // owner -> data position, length
    uint32_t step = 0; // the growth step of the workstation that dies
};

TEST_F(HeapCrashTest, AFreeThatMergesWithTheBlockAfterItFromTheMiddleOfItsList) {
    for (uint32_t i = 1; i <= 5; ++i) add(i, 22);
    drop(2);
    drop(4); // 2 is listed behind 4: freeing 1 takes it from the middle
    const int64_t first = blocks.at(1).first;
    crashEveryWrite("freed", [&](NBVarLenFileMgr& h) { return h.FreeRec(first); }, 1);
}

TEST_F(HeapCrashTest, AFreeAtTheEndGivesTheTailBack) {
    for (uint32_t i = 1; i <= 4; ++i) add(i, static_cast<unsigned short>(100 * i));
    drop(3); // a list head just before the last block
    const int64_t last = blocks.at(4).first;
    crashEveryWrite("freed", [&](NBVarLenFileMgr& h) { return h.FreeRec(last); }, 4);
}

TEST_F(HeapCrashTest, TheMergingPassBeforeABlockTheListsCannotHold) {
    // A file mostly free: blocks of 1,024 between blocks of 16, of which one
    // in fifty stays (and the last), so that no run of free space holds the
    // block asked for. At its end a free block that no free could give back:
    // it was not its list's head when the block after it went. The pass
    // merges the runs and cuts that tail; the block then goes at the end.
    constexpr uint32_t kPairs = 720;
    for (uint32_t i = 0; i < kPairs; ++i) {
        add(2 * i + 1, 1014);
        add(2 * i + 2, 6);
    }
    add(3001, 1014);
    add(3002, 6);
    const int64_t tail = add(3003, 1014) - 10;
    add(3004, 6);
    for (uint32_t i = kPairs; i-- > 0;) drop(2 * i + 1);
    for (uint32_t i = 0; i + 1 < kPairs; ++i)
        if (i % 50 != 25) drop(2 * i + 2);
    drop(3003);
    drop(3001); // the head of the class now, in front of 3003
    drop(3004); // the last block: cut, 3003 stays listed at the end
    ASSERT_EQ(heap.FileLength(), tail + 1024);
    auto make = [&](NBVarLenFileMgr& h) {
        const Bytes b = body(5000, 60000);
        int64_t pos = -1;
        return h.AllocWriteRec(b.data(), 60000, owned(5000), &pos);
    };
    crashEveryWrite("a large block made", make, 0);
    // Done here: the tail is cut before the block is added.
    ASSERT_EQ(make(heap), 0);
    EXPECT_EQ(heap.FileLength(), tail + 60016);
}

TEST_F(HeapCrashTest, GrowingInStepsAndKeepingTheFreeTail) {
    // The workstation that dies grows the file in steps; the one that looks
    // afterwards and works on grows it by the block alone.
    step = NBVarLenFileMgr::kMaxGrowthStep;
    for (uint32_t i = 1; i <= 3; ++i) add(i, static_cast<unsigned short>(300 * i));
    auto make = [&](uint32_t owner, unsigned short n) {
        return [owner, n](NBVarLenFileMgr& h) {
            const Bytes b = body(owner, n);
            int64_t pos = -1;
            return h.AllocWriteRec(b.data(), n, owned(owner), &pos);
        };
    };
    // A block at the end: the file grows by a step, the rest listed.
    crashEveryWrite("a block made at the end", make(10, 500), 0);
    heap.SetGrowthStep(step);
    add(4, 500);
    ASSERT_EQ((heap.FileLength() - 1296) % step, 0);
    // A block before the free tail freed: the tail stays, merged.
    crashEveryWrite("the block before the tail freed", [&](NBVarLenFileMgr& h) { return h.FreeRec(blocks.at(4).first); }, 4);
    // A block too large for the rest: another step or more.
    crashEveryWrite("a large block made", make(11, 40000), 0);
}

TEST_F(HeapCrashTest, TheFreesDeferredToAnOperationsEndUnderOneHoldOfTheHeaderLock) {
    // Blocks side by side and apart, freed at the end of an operation: the
    // header write that ends one free goes out with the next one's first
    // (a free that merges with list heads), so a death leaves the frees
    // made up to one cut short, never two.
    for (uint32_t i = 1; i <= 10; ++i) add(i, static_cast<unsigned short>(40 + 90 * (i % 4)));
    drop(2);
    drop(7);
    std::vector<int64_t> freed;
    for (uint32_t owner : {3u, 1u, 8u, 6u, 4u}) {
        freed.push_back(blocks.at(owner).first);
        blocks.erase(owner); // named by nobody now
    }
    auto frees = [&](NBVarLenFileMgr& h) {
        h.DeferFrees(true);
        for (int64_t pos : freed)
            if (CVError rc = h.FreeRec(pos)) return rc;
        h.DeferFrees(false);
        h.FreePending();
        return h.NumRecs() == 3 ? CVError(0) : CVError(cverr::kWriteError);
    };
    crashEveryWrite("deferred frees", frees, 0);
}

TEST_F(HeapCrashTest, AllocationsWhileFreesAreDeferredCarryTheirRestIntoTheNextHeaderWrite) {
    // Blocks split off list heads in an operation that keeps its locks and
    // defers its frees: each allocation's rest goes on its lists with the
    // next allocation's first header write (the last one's at the
    // deferral's end), and the block is counted with the write that takes
    // it. A death at any write leaves at worst a rest no list names, the
    // count one above the blocks in use and never below the blocks named.
    for (uint32_t i = 1; i <= 10; ++i) add(i, static_cast<unsigned short>(i % 2 ? 1000 : 60));
    for (uint32_t owner : {1u, 3u, 5u, 7u}) drop(owner);
    const int64_t gone = blocks.at(4).first;
    blocks.erase(4); // named by nobody now: freed at the operation's end
    // bridged: as a database's flush runs it, the frees after the
    // operation's kept locks went (its header lock held on for them).
    bool bridged = false;
    auto allocations = [&](NBVarLenFileMgr& h) {
        CVFile::KeepReleasedLocks(true);
        h.DeferFrees(true);
        const unsigned short sizes[] = {200, 150, 300, 90, 420};
        for (uint32_t k = 0; k < 5; ++k) {
            const Bytes b = body(50 + k, sizes[k]);
            int64_t pos = -1;
            if (CVError rc = h.AllocWriteRec(b.data(), sizes[k], owned(50 + k), &pos)) return rc;
        }
        if (CVError rc = h.FreeRec(gone)) return rc;
        h.DeferFrees(false);
        if (bridged) {
            CVFile::KeepReleasedLocks(false);
            CVFile::KeepReleasedLocks(true);
        }
        h.FreePending();
        CVFile::KeepReleasedLocks(false);
        return h.NumRecs() == 10 ? CVError(0) : CVError(cverr::kWriteError);
    };
    crashEveryWrite("allocations carrying their rests", allocations, 0);
    bridged = true;
    crashEveryWrite("allocations, their frees after the operation's end", allocations, 0);
}

} // namespace
