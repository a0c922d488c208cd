// Heap files: allocation from size-classed free lists, freeing with merges,
// coded and scrambled blocks, damaged files, the recovery scan, and two
// workstations sharing one file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/storage/coder.h"
#include "db/storage/varlen.h"
#include "os/cvfeedback.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kfault.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

allocRecFlags storage(uint8_t flags, uint8_t n = 0, uint16_t kind = 2001, uint32_t owner = 7) {
    allocRecFlags s;
    s.flags = flags;
    s.multiple = n;
    s.kind = kind;
    s.owner = owner;
    return s;
}
const allocRecFlags kPlain = storage(kVLenUnit16);
const allocRecFlags kPacked = storage(kVLenUnit16 | kVLenCompressible);
const allocRecFlags kScrambled = storage(kVLenUnit16 | kVLenEnciphered, 0, 200, 9);

// The file's bytes, read independently of the class under test.
struct Image {
    Bytes b;
    explicit Image(const std::string& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        b.resize(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    uint32_t u16(size_t at) const { return b[at] | (b[at + 1] << 8); }
    uint32_t u32(size_t at) const {
        return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
    }
    uint32_t totalFree() const { return u32(2); }
    int32_t used() const { return static_cast<int32_t>(u32(6)); }
    uint32_t head(unsigned c) const { return u32(10 + 4 * c); }
    uint32_t count(unsigned c) const { return u32(650 + 4 * c); }
};

uint32_t classSize(unsigned c) { return c < 127 ? 16 * (c + 1) : 2048 * (c - 126); }

uint32_t usedSize(const Image& im, size_t p) {
    uint32_t unit = (im.b[p + 2] & 1) ? 1024 : 16;
    uint32_t step = unit * (((im.b[p + 2] >> 1) & 0x3F) + 1);
    uint32_t x = im.u16(p) + 10;
    return x < step ? step : (x + step - 1) / step * step;
}

// Checks every rule of the file against its bytes: each free list holds its
// count of blocks of exactly its class size (and ends), the totals add up, the
// blocks tile the file from 1296 to its end, every free block of the tiling
// is on a list and every used block is one the owner holds.
//
// listsSound checks the lists alone: each holds its count of free blocks of
// exactly its class size, the total adds up, and no listed block overlaps a
// block the owner holds (a file that merely lost space to a failed write).
::testing::AssertionResult listsSound(const Image& im, const std::set<int64_t>& live,
                                      std::set<uint32_t>* listedOut = nullptr) {
    if (im.b.size() < 1296) return ::testing::AssertionFailure() << "short header";
    std::set<uint32_t> listed;
    uint64_t total = 0;
    for (unsigned c = 0; c < 160; ++c) {
        uint32_t n = 0;
        for (uint32_t p = im.head(c); p; p = im.u32(p + 6)) {
            if (p < 1296 || (p - 1296) % 16 || p + classSize(c) > im.b.size())
                return ::testing::AssertionFailure() << "class " << c << " links outside: " << p;
            if (!listed.insert(p).second)
                return ::testing::AssertionFailure() << "block listed twice: " << p;
            if (im.u16(p + 4) != 1 || im.u16(p) != classSize(c))
                return ::testing::AssertionFailure() << "class " << c << " holds a bad block " << p;
            ++n;
            total += classSize(c);
        }
        if (n != im.count(c))
            return ::testing::AssertionFailure() << "class " << c << " count " << im.count(c)
                                                 << " but " << n << " listed";
    }
    if (total != im.totalFree())
        return ::testing::AssertionFailure() << "free total " << im.totalFree() << " but " << total;
    for (int64_t pos : live) {
        const int64_t start = pos - 10;
        const int64_t end = start + usedSize(im, static_cast<size_t>(start));
        for (uint32_t f : listed) {
            if (f < end && f + im.u16(f) > start)
                return ::testing::AssertionFailure() << "free block " << f << " overlaps block " << pos;
        }
    }
    if (listedOut) *listedOut = listed;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult consistent(const std::string& path, const std::set<int64_t>& live) {
    Image im(path);
    std::set<uint32_t> listed;
    ::testing::AssertionResult lists = listsSound(im, live, &listed);
    if (!lists) return lists;
    if (im.used() != static_cast<int32_t>(live.size()))
        return ::testing::AssertionFailure() << "used " << im.used() << " but " << live.size();
    std::set<int64_t> seenUsed;
    std::set<uint32_t> seenFree;
    size_t p = 1296;
    while (p < im.b.size()) {
        if (p + 10 > im.b.size()) return ::testing::AssertionFailure() << "cut header at " << p;
        uint32_t size;
        if (im.u16(p + 4) == 1) {
            size = im.u16(p);
            seenFree.insert(static_cast<uint32_t>(p));
        } else {
            size = usedSize(im, p);
            seenUsed.insert(static_cast<int64_t>(p) + 10);
        }
        if (size == 0) return ::testing::AssertionFailure() << "empty block at " << p;
        p += size;
    }
    if (p != im.b.size()) return ::testing::AssertionFailure() << "blocks pass the end";
    if (seenFree != listed) return ::testing::AssertionFailure() << "free blocks not on the lists";
    if (seenUsed != live) return ::testing::AssertionFailure() << "used blocks differ from the owner's";
    if (live.empty() && im.b.size() != 1296)
        return ::testing::AssertionFailure() << "empty file of " << im.b.size() << " bytes";
    return ::testing::AssertionSuccess();
}

Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 7 + (i >> 8));
    return b;
}

class HeapTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("test.gvl");
        spec.SetFileName(path.c_str());
        ASSERT_EQ(heap.Create(&spec, 2, CVFile::kShareDenyNone), 0);
    }
    void twoWorkstations(unsigned keepEvery);
    int64_t alloc(unsigned short len, const allocRecFlags& s = kPlain) {
        int64_t pos = 0;
        EXPECT_EQ(heap.AllocRec(len, s, &pos), 0);
        live.insert(pos);
        return pos;
    }
    void release(int64_t pos) {
        EXPECT_EQ(heap.FreeRec(pos), 0);
        live.erase(pos);
    }
    int64_t write(int64_t pos, unsigned short cur, const Bytes& data, const allocRecFlags& s = kPlain,
                  unsigned short offset = 0, int replace = 1) {
        int64_t moved = 0;
        unsigned short written = 0;
        EXPECT_EQ(heap.WriteRec(pos, cur, data.data(), offset, static_cast<unsigned short>(data.size()),
                                replace, &moved, s, &written),
                  0);
        EXPECT_EQ(written, data.size());
        if (moved != pos) {
            live.erase(pos);
            live.insert(moved);
        }
        return moved;
    }
    Bytes read(int64_t pos, unsigned short len, const allocRecFlags& s = kPlain,
               unsigned short offset = 0) {
        Bytes out(len);
        unsigned short got = 0;
        EXPECT_EQ(heap.ReadRec(pos, out.data(), offset, len, s, &got), 0);
        EXPECT_EQ(got, len);
        return out;
    }
    Image image() { return Image(path); }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    std::string path;
    CVFileSpec spec;
    NBVarLenFileMgr heap;
    std::set<int64_t> live;
};

TEST_F(HeapTest, CreatesAnEmptyHeaderOfItsKind) {
    Image im = image();
    ASSERT_EQ(im.b.size(), 1296u);
    EXPECT_EQ(im.u16(0), 2u);
    EXPECT_TRUE(std::all_of(im.b.begin() + 2, im.b.end(), [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(heap.NumRecs(), 0);
    NBVarLenFileMgr again;
    EXPECT_EQ(again.Create(&spec, 2, CVFile::kShareDenyNone), 106);
    EXPECT_FALSE(again.IsOpen());
}

TEST_F(HeapTest, FreeingTheOnlyBlockLeavesTheEmptyFile) {
    int64_t a = alloc(100);
    EXPECT_EQ(a, 1306);
    EXPECT_EQ(heap.FileLength(), 1296 + 112);
    EXPECT_EQ(heap.NumRecs(), 1);
    release(a);
    EXPECT_EQ(heap.FileLength(), 1296);
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, FreedBlockSplitsIntoItsRemainderAndWholeClasses) {
    int64_t a = alloc(2998); // 3008 bytes
    alloc(20);
    release(a);
    Image im = image();
    EXPECT_EQ(im.head(59), 1296u);
    EXPECT_EQ(im.u16(1296), 960u);
    EXPECT_EQ(im.head(127), 1296u + 960);
    EXPECT_EQ(im.u16(1296 + 960), 2048u);
    EXPECT_EQ(im.totalFree(), 3008u);
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, AllocationSplitsALargerFreeBlock) {
    int64_t a = alloc(2038); // 2048 bytes
    alloc(20);
    release(a);
    ASSERT_EQ(image().head(127), 1296u);
    int64_t b = alloc(100);
    EXPECT_EQ(b, a);
    Image im = image();
    EXPECT_EQ(im.head(127), 0u);
    EXPECT_EQ(im.head(120), 1296u + 112); // 1936 bytes
    EXPECT_EQ(im.u16(1296 + 112), 1936u);
    EXPECT_EQ(im.totalFree(), 1936u);
    EXPECT_TRUE(consistent(path, live));
}

// Allocates 100 bytes in a fresh heap that `setup` prepared, with the write
// `skip` of the allocation refused, for skip = 0, 1, ... until it goes
// through: a refused one must leave the file as setup made it (`before`
// checks more of it) and the allocation must then go through; `after`
// checks the file it leaves. The writes of the allocation that met none.
long allocWithEachWriteRefused(const cvtest::TempDir& dir,
                               const std::function<void(NBVarLenFileMgr&, std::set<int64_t>&)>& setup,
                               const std::function<void(const Image&)>& before,
                               const std::function<void(const Image&)>& after) {
    for (int skip = 0; skip < 20; ++skip) {
        SCOPED_TRACE("write " + std::to_string(skip) + " refused");
        const std::string p = dir.file("refused" + std::to_string(skip) + ".gvl");
        CVFileSpec fs;
        fs.SetFileName(p.c_str());
        NBVarLenFileMgr h;
        std::set<int64_t> live;
        EXPECT_EQ(h.Create(&fs, 2, CVFile::kShareDenyNone), 0);
        setup(h, live);
        EXPECT_TRUE(consistent(p, live));
        before(Image(p));
        kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, skip);
        const long start = kernel::WritesMade();
        int64_t pos = 0;
        CVError rc = h.AllocRec(100, kPlain, &pos);
        const long writes = kernel::WritesMade() - start;
        kernel::ClearFaults();
        if (rc) {
            EXPECT_TRUE(consistent(p, live));
            before(Image(p));
            EXPECT_EQ(h.AllocRec(100, kPlain, &pos), 0);
        }
        EXPECT_EQ(pos, 1306);
        live.insert(pos);
        EXPECT_TRUE(consistent(p, live));
        after(Image(p));
        if (!rc || ::testing::Test::HasFailure()) return writes;
    }
    ADD_FAILURE() << "every write refused";
    return 0;
}

TEST_F(HeapTest, AnAllocationWritesItsRestWithTheBlockInOneWrite) {
    // A 4096-byte free block gives a 112-byte block and a rest of two
    // pieces (1936 and 2048 bytes): the pop, the block with both pieces'
    // headers, the lists and count.
    const long writes = allocWithEachWriteRefused(
        dir,
        [](NBVarLenFileMgr& h, std::set<int64_t>& live) {
            int64_t big = 0, guard = 0;
            ASSERT_EQ(h.AllocRec(4086, kPlain, &big), 0);
            ASSERT_EQ(h.AllocRec(20, kPlain, &guard), 0);
            ASSERT_EQ(h.FreeRec(big), 0);
            live.insert(guard);
        },
        [](const Image& im) { EXPECT_EQ(im.head(128), 1296u); },
        [](const Image& im) {
            EXPECT_EQ(im.head(120), 1296u + 112);
            EXPECT_EQ(im.u16(1296 + 112), 1936u);
            EXPECT_EQ(im.head(127), 1296u + 112 + 1936);
            EXPECT_EQ(im.u16(1296 + 112 + 1936), 2048u);
            EXPECT_EQ(im.totalFree(), 3984u);
        });
    EXPECT_EQ(writes, 3);
}

TEST_F(HeapTest, ARestReachingIntoMergedNeighboursIsPutBackWhenTheAllocationFails) {
    // Free list heads side by side: 512 bytes at 1296 and 63488 at 1808 (the
    // pieces of one free) and 1536 at 65296 (freed first, too large to merge
    // with them then). A 112-byte block taken from the first leaves a rest
    // that merges both neighbours: 1936 bytes inside the block taken and
    // 63488 from inside the first neighbour on. Only what lies inside the
    // block taken may go out with the block: a refused write must find
    // every neighbour's header as it was.
    allocWithEachWriteRefused(
        dir,
        [](NBVarLenFileMgr& h, std::set<int64_t>& live) {
            int64_t big = 0, small = 0, guard = 0;
            ASSERT_EQ(h.AllocRec(63990, kPlain, &big), 0);
            ASSERT_EQ(h.AllocRec(1526, kPlain, &small), 0);
            ASSERT_EQ(h.AllocRec(20, kPlain, &guard), 0);
            ASSERT_EQ(h.FreeRec(small), 0);
            ASSERT_EQ(h.FreeRec(big), 0);
            live.insert(guard);
        },
        [](const Image& im) {
            EXPECT_EQ(im.head(31), 1296u);
            EXPECT_EQ(im.head(157), 1808u);
            EXPECT_EQ(im.head(95), 65296u);
        },
        [](const Image& im) {
            EXPECT_EQ(im.head(120), 1408u);
            EXPECT_EQ(im.u16(1408), 1936u);
            EXPECT_EQ(im.head(157), 3344u);
            EXPECT_EQ(im.u16(3344), 63488u);
        });
}

TEST_F(HeapTest, FreeNeighboursMergeAndTheLowestBlockIsReused) {
    int64_t a = alloc(6), b = alloc(22), c = alloc(38);
    alloc(6);
    release(a);
    release(c);
    release(b); // merges with both list heads: 16 + 32 + 48 bytes
    Image im = image();
    EXPECT_EQ(im.head(5), 1296u);
    EXPECT_EQ(im.u16(1296), 96u);
    EXPECT_EQ(im.u16(1312 + 4), 0u); // b's old header, inside the merged block, is wiped
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, TheLowestListHeadIsTakenWhateverItsClass) {
    int64_t p1 = alloc(102); // 112 bytes at 1296
    alloc(6);
    int64_t p2 = alloc(86); // 96 bytes at 1424
    alloc(6);
    release(p1);
    release(p2);
    EXPECT_EQ(alloc(86), 1306); // from the 112-byte block; 16 bytes are left
    Image im = image();
    EXPECT_EQ(im.head(0), 1392u);
    EXPECT_EQ(im.head(5), 1424u);
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, AFreedBlockMergesWithTheFreeBlockAfterItWhereverItIsListed) {
    int64_t a = alloc(22), b = alloc(22), c = alloc(22), d = alloc(22); // 32 bytes each
    alloc(6);
    release(b);
    release(d); // class 1 lists d, then b
    ASSERT_EQ(image().head(1), uint32_t(d - 10));
    release(a); // b follows it from the middle of its list
    Image im = image();
    EXPECT_EQ(im.head(3), uint32_t(a - 10));
    EXPECT_EQ(im.u16(a - 10), 64u);
    EXPECT_EQ(im.count(1), 1u);
    EXPECT_EQ(im.u32(d - 10 + 6), 0u); // d no longer links to b
    EXPECT_TRUE(consistent(path, live));
    EXPECT_EQ(alloc(54), a); // the merged block serves a block of its size
    (void)c;
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, AFreeTailGoesBackToTheFileSystem) {
    int64_t a = alloc(100), b = alloc(2038), c = alloc(500);
    const int64_t end = heap.FileLength();
    release(c); // the last block
    EXPECT_EQ(heap.FileLength(), b - 10 + 2048);
    EXPECT_TRUE(consistent(path, live));
    alloc(500);
    EXPECT_EQ(heap.FileLength(), end);
    release(b);
    EXPECT_EQ(heap.FileLength(), end); // b lies inside: listed
    release(*std::prev(live.end())); // with b before it, a list head: both go
    EXPECT_EQ(heap.FileLength(), a - 10 + 112);
    EXPECT_EQ(image().totalFree(), 0u);
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, AFileGrownInStepsListsTheRestAndKeepsItsLength) {
    heap.SetGrowthStep(NBVarLenFileMgr::kMaxGrowthStep);
    constexpr int64_t kStep = NBVarLenFileMgr::kMaxGrowthStep;
    const int64_t a = alloc(100);
    EXPECT_EQ(a, 1296 + 10);
    EXPECT_EQ(heap.FileLength(), 1296 + kStep);
    EXPECT_EQ(image().totalFree(), kStep - 112);
    EXPECT_TRUE(consistent(path, live));
    // The bytes added are written, not a hole: a later write into them
    // changes no allocation of the file system.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_GE(int64_t(st.st_blocks) * 512, st.st_size - 4096);
    // What follows comes from the rest, and the length stays.
    int64_t b = alloc(2038);
    EXPECT_LT(b + 2038, 1296 + kStep);
    EXPECT_EQ(heap.FileLength(), 1296 + kStep);
    EXPECT_TRUE(consistent(path, live));
    // A free that merges with the free tail keeps it: the file stays a step long.
    release(b);
    EXPECT_EQ(heap.FileLength(), 1296 + kStep);
    EXPECT_TRUE(consistent(path, live));
    b = alloc(2038);
    alloc(500);
    EXPECT_EQ(heap.FileLength(), 1296 + kStep);
    EXPECT_TRUE(consistent(path, live));
    // A block larger than the rest grows the file by a step or more beyond it.
    const int64_t big = alloc(30000);
    EXPECT_EQ((heap.FileLength() - 1296) % kStep, 0);
    EXPECT_GT(heap.FileLength(), big + 30000);
    EXPECT_TRUE(consistent(path, live));
    // A free tail longer than a step goes back.
    release(big);
    EXPECT_LE(heap.FileLength(), big - 10);
    EXPECT_TRUE(consistent(path, live));
    // Read and changed by a heap that grows by the block alone (and so by
    // the code before steps), and the other way round.
    {
        NBVarLenFileMgr plain;
        ASSERT_EQ(plain.Open(&spec, CVFile::kShareDenyNone), 0);
        EXPECT_EQ(plain.NumRecs(), static_cast<int32_t>(live.size()));
        int64_t d = 0;
        ASSERT_EQ(plain.AllocRec(40000, kPlain, &d), 0);
        live.insert(d);
        EXPECT_TRUE(consistent(path, live));
        ASSERT_EQ(plain.FreeRec(a), 0);
        live.erase(a);
        EXPECT_TRUE(consistent(path, live));
    }
    alloc(60000);
    EXPECT_TRUE(consistent(path, live));
    // The last used block gone, the file is empty again.
    for (int64_t p : std::set<int64_t>(live)) release(p);
    EXPECT_EQ(heap.FileLength(), 1296);
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, AMostlyFreeFileIsMergedAndReused) {
    // 1,500 blocks of 1,024 bytes, each followed by one of 16: freeing the
    // large ones leaves free space that no free alone can merge.
    std::vector<int64_t> large, small;
    for (int i = 0; i < 1500; ++i) {
        large.push_back(alloc(1014));
        small.push_back(alloc(6));
    }
    const int64_t keeper = alloc(6);
    const int64_t length = heap.FileLength();
    for (int64_t p : large) release(p);
    for (size_t i = 0; i + 1 < small.size(); ++i) release(small[i]);
    EXPECT_TRUE(consistent(path, live));
    EXPECT_LE(heap.FileLength(), length);
    // Blocks of nearly the largest size come from the merged space.
    std::vector<int64_t> big;
    for (int i = 0; i < 20; ++i) big.push_back(alloc(60000));
    EXPECT_LE(heap.FileLength(), length);
    EXPECT_LT(*std::min_element(big.begin(), big.end()), 1296 + 4096); // from the start of the file
    EXPECT_TRUE(consistent(path, live));
    for (int64_t p : big) release(p);
    release(small.back());
    release(keeper);
    EXPECT_EQ(heap.FileLength(), 1296);
}

TEST_F(HeapTest, RefusesToFreeWhatIsNotInUse) {
    int64_t a = alloc(6), b = alloc(6);
    alloc(6);
    release(a);
    EXPECT_EQ(heap.FreeRec(a), 208); // free already
    release(b);                      // merged into a's block: its header wiped
    EXPECT_EQ(heap.FreeRec(b), 208);
    EXPECT_EQ(heap.FreeRec(1305), 215);
    EXPECT_EQ(heap.FreeRec(1310), 215); // not on a block step
    EXPECT_EQ(heap.FreeRec(1306 + 16 * 1000), 107); // past the end
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, AWriteSizedFromAnotherLengthIsRefused) {
    // The owner's length must be the block's: one longer or shorter would
    // have the write run into the neighbour or lose the block's tail.
    int64_t a = alloc(100);
    write(a, 100, pattern(100, 1));
    int64_t b = alloc(40);
    write(b, 40, pattern(40, 2));
    const Bytes before = image().b;
    for (unsigned short wrong : {60, 120, 0}) {
        int64_t moved = 0;
        unsigned short w = 0;
        const Bytes data = pattern(300, 3);
        EXPECT_EQ(heap.WriteRec(a, wrong, data.data(), 0, 300, 1, &moved, kPlain, &w), 208) << wrong;
        EXPECT_EQ(w, 0xFFFF);
        EXPECT_EQ(moved, a);
    }
    EXPECT_EQ(image().b, before);
    EXPECT_EQ(read(b, 40), pattern(40, 2));
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, ABlockMadeWithItsDataIsCodedFirst) {
    // Coded before the block is made: it is made for the coded length and
    // never moves out of a minimal block.
    Bytes sparse(3000, 0);
    for (size_t i = 0; i < sparse.size(); i += 100) sparse[i] = 7;
    int64_t pos = -1;
    ASSERT_EQ(heap.AllocWriteRec(sparse.data(), 3000, kPacked, &pos), 0);
    live.insert(pos);
    const Image im = image();
    EXPECT_NE(im.b[pos - 10 + 2] & 0x80, 0); // coded
    EXPECT_LT(im.u16(pos - 10), 3000u);
    EXPECT_EQ(im.b.size(), 1296u + usedSize(im, pos - 10));
    EXPECT_EQ(read(pos, 3000, kPacked), sparse);
    // Scrambled data reads back plain; a plain one takes exactly its length.
    const Bytes secret = pattern(77, 4);
    int64_t s = -1, p = -1;
    ASSERT_EQ(heap.AllocWriteRec(secret.data(), 77, kScrambled, &s), 0);
    ASSERT_EQ(heap.AllocWriteRec(secret.data(), 77, kPlain, &p), 0);
    live.insert(s);
    live.insert(p);
    EXPECT_EQ(read(s, 77, kScrambled), secret);
    const Image after = image();
    EXPECT_NE(Bytes(after.b.begin() + s, after.b.begin() + s + 77), secret);
    EXPECT_EQ(after.u16(p - 10), 77u);
    EXPECT_TRUE(consistent(path, live));
    EXPECT_EQ(heap.AllocWriteRec(secret.data(), 77, storage(kVLenUnit16, 0, 1), &p), 215);
}

TEST_F(HeapTest, AnOwnersReadChecksTheBlockInTheSameRead) {
    const Bytes body = pattern(200, 5);
    int64_t pos = -1;
    ASSERT_EQ(heap.AllocWriteRec(body.data(), 200, kPlain, &pos), 0);
    Bytes out(200);
    unsigned short got = 0;
    ASSERT_EQ(heap.ReadOwnRec(pos, out.data(), 0, 200, 200, kPlain, &got), 0);
    EXPECT_EQ(out, body);
    ASSERT_EQ(heap.ReadOwnRec(pos, out.data(), 50, 30, 200, kPlain, &got), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 30, body.begin() + 50));
    // Another owner, another kind, another length, or no block at all.
    EXPECT_EQ(heap.ReadOwnRec(pos, out.data(), 0, 200, 200, storage(kVLenUnit16, 0, 2001, 8), &got), 214);
    EXPECT_EQ(heap.ReadOwnRec(pos, out.data(), 0, 200, 200, storage(kVLenUnit16, 0, 2002, 7), &got), 214);
    EXPECT_EQ(heap.ReadOwnRec(pos, out.data(), 0, 150, 150, kPlain, &got), 208);
    EXPECT_EQ(heap.ReadOwnRec(pos + 16, out.data(), 0, 100, 100, kPlain, &got), 214);
    EXPECT_EQ(heap.ReadOwnRec(pos + 16 * 100, out.data(), 0, 100, 100, kPlain, &got), 214);
    EXPECT_EQ(heap.ReadOwnRec(pos, out.data(), 150, 60, 200, kPlain, &got), 215);
}

TEST_F(HeapTest, AMovedBlockCanLeaveItsOldBlockToTheOwner) {
    int64_t a = alloc(20);
    write(a, 20, pattern(20, 1));
    alloc(6); // a cannot grow in place
    int64_t moved = 0;
    unsigned short w = 0;
    const Bytes longer = pattern(500, 2);
    ASSERT_EQ(heap.WriteRec(a, 20, longer.data(), 0, 500, 1, &moved, kPlain, &w, true), 0);
    ASSERT_NE(moved, a);
    live.insert(moved);
    // Both are in use, counted, and the old one still holds its data.
    EXPECT_EQ(heap.NumRecs(), 3);
    EXPECT_EQ(read(a, 20), pattern(20, 1));
    EXPECT_EQ(read(moved, 500), longer);
    EXPECT_TRUE(consistent(path, live));
    release(a);
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, AFailedReleaseOfTheHeaderLockIsTriedAgain) {
    // The release fails once: the next change lets go of the byte first and
    // goes on, instead of being refused as if another workstation held it.
    kernel::InjectFault(kernel::FaultOp::Lock, EIO, 1, 1); // the take passes, the release fails
    int64_t a = alloc(50);
    kernel::ClearFaults();
    EXPECT_EQ(heap.LocksHeld(), 1);
    int64_t b = alloc(60);
    EXPECT_NE(a, b);
    EXPECT_EQ(heap.LocksHeld(), 0);
    release(a);
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, RefusesArgumentsThatCannotBeStored) {
    int64_t pos = 5;
    EXPECT_EQ(heap.AllocRec(10, storage(kVLenUnit16, 0, 1), &pos), 215); // the free kind
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(heap.AllocRec(65511, kPlain, &pos), 215);                  // past 65520
    EXPECT_EQ(heap.AllocRec(100, storage(0, 63), &pos), 215);            // 65536-byte step
    EXPECT_EQ(heap.AllocRec(65510, kPlain, &pos), 0);
    live.insert(pos);
    EXPECT_EQ(heap.FileLength(), 1296 + 65520);
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, ShorterBodyWithoutReplaceKeepsTheStoredLength) {
    int64_t a = alloc(300);
    write(a, 300, pattern(300, 1));
    EXPECT_EQ(write(a, 300, pattern(50, 2), kPlain, 0, 0), a);
    EXPECT_EQ(image().u16(a - 10), 300u);
    Bytes expect = pattern(300, 1);
    std::memcpy(expect.data(), pattern(50, 2).data(), 50);
    EXPECT_EQ(read(a, 300), expect);
    // With replace the tail is given back.
    EXPECT_EQ(write(a, 300, pattern(50, 3)), a);
    EXPECT_EQ(image().u16(a - 10), 50u);
    EXPECT_EQ(image().totalFree(), 320u - 64);
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, GrowingMovesTheBlockAndKeepsTheHead) {
    int64_t a = alloc(20);
    write(a, 20, pattern(20, 1));
    alloc(6); // a cannot grow in place
    int64_t moved = write(a, 20, pattern(10, 2), kPlain, 30); // offset 30: copy the head
    EXPECT_NE(moved, a);
    Bytes got = read(moved, 40);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 20, pattern(20, 1).begin()));
    EXPECT_TRUE(std::equal(got.begin() + 30, got.end(), pattern(10, 2).begin()));
    int64_t again = write(moved, 40, pattern(500, 3)); // offset 0: no copy
    EXPECT_NE(again, moved);
    EXPECT_EQ(read(again, 500), pattern(500, 3));
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, CompressibleBlocksAreCodedWhenThatSavesSpace) {
    int64_t a = alloc(9999, kPacked);
    EXPECT_EQ(image().u16(a - 10), 6u); // 16-byte unit: the block reserves 6 bytes
    Bytes sparse(3000, 0);
    sparse[100] = 0x40;
    sparse[2000] = 0x41;
    int64_t b = write(a, 6, sparse, kPacked);
    Image im = image();
    EXPECT_TRUE(im.b[b - 8] & 0x80); // coded
    EXPECT_LT(im.u16(b - 10), 20u);
    EXPECT_EQ(read(b, 3000, kPacked), sparse);
    Bytes noisy = pattern(3000, 5);
    int64_t c = write(b, 0, noisy, kPacked);
    im = image();
    EXPECT_FALSE(im.b[c - 8] & 0x80);
    EXPECT_EQ(im.u16(c - 10), 3000u);
    EXPECT_EQ(read(c, 3000, kPacked), noisy);
    // Coding again, even without the replace flag, gives back the space and
    // leaves a header that describes what is stored.
    int64_t d = write(c, 0, sparse, kPacked, 0, 0);
    EXPECT_EQ(read(d, 3000, kPacked), sparse);
    Bytes out(3000);
    unsigned short got = 0;
    EXPECT_EQ(heap.ReadRec(d, out.data(), 1, 2999, kPacked, &got), 215);
    EXPECT_EQ(heap.ReadRec(d, out.data(), 0, 2999, kPacked, &got), 212); // not the stored length
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, TinyCompressibleBodiesAreStoredPlain) {
    for (unsigned short n = 0; n <= 5; ++n) {
        int64_t a = alloc(0, kPacked);
        Bytes zeros(n, 0);
        a = write(a, 6, zeros, kPacked);
        Image im = image();
        EXPECT_FALSE(im.b[a - 8] & 0x80) << n;
        EXPECT_EQ(im.u16(a - 10), n);
        if (n) {
            EXPECT_EQ(read(a, n, kPacked), zeros) << n;
        }
    }
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, ScrambledDataIsStoredEncipheredAndCallerBufferKept) {
    int64_t a = alloc(5, kScrambled);
    Bytes text = {'N', 'o', 't', 'e', 0x01};
    const Bytes copy = text;
    write(a, 5, text, kScrambled);
    EXPECT_EQ(text, copy);
    Image im = image();
    Bytes onDisk(im.b.begin() + a, im.b.begin() + a + 5);
    Bytes expect = copy;
    Encipher(expect.data(), 5);
    EXPECT_EQ(onDisk, expect);
    EXPECT_EQ(im.b[a - 7], 0x02); // enciphered bit
    EXPECT_EQ(read(a, 5, kScrambled), copy);
    EXPECT_EQ(read(a, 3, kScrambled, 2), Bytes(copy.begin() + 2, copy.end()));
    // Coded and scrambled: the coded bytes are what is scrambled.
    allocRecFlags both = storage(kVLenUnit16 | kVLenCompressible | kVLenEnciphered, 0, 2037, 4);
    int64_t b = alloc(0, both);
    Bytes sparse(976, 0);
    sparse[3] = 9;
    b = write(b, 0, sparse, both);
    EXPECT_EQ(read(b, 976, both), sparse);
}

TEST_F(HeapTest, FreeListsAndCountsHoldAfterRandomWork) {
    struct Held {
        Bytes data;
        allocRecFlags s;
    };
    std::map<int64_t, Held> model;
    std::mt19937 rng(2102);
    const allocRecFlags kinds[] = {kPlain, storage(kVLenUnit16, 3), storage(kVLenUnit1024),
                                   kPacked, storage(kVLenUnit16 | kVLenEnciphered, 1)};
    auto randomData = [&](size_t n) {
        Bytes b(n);
        bool sparse = rng() % 2;
        for (auto& c : b) c = sparse ? (rng() % 50 == 0 ? 0x10 : 0) : static_cast<unsigned char>(rng());
        return b;
    };
    for (int step = 0; step < 1000; ++step) {
        unsigned op = rng() % 10;
        if (model.empty() || op < 4) {
            const allocRecFlags& s = kinds[rng() % 5];
            unsigned short n = static_cast<unsigned short>(rng() % (rng() % 4 ? 300 : 9000));
            int64_t pos = alloc(n, s);
            Bytes d = randomData(n);
            pos = write(pos, (s.flags & kVLenCompressible) ? 0 : n, d, s);
            model[pos] = {d, s};
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            int64_t pos = it->first;
            Held h = it->second;
            if (op < 7) {
                release(pos);
                model.erase(it);
            } else {
                Bytes d = randomData(rng() % 4000);
                model.erase(it);
                int64_t moved = write(pos, static_cast<unsigned short>(h.data.size()), d, h.s);
                model[moved] = {d, h.s};
            }
        }
        ASSERT_TRUE(consistent(path, live)) << "step " << step;
        ASSERT_EQ(heap.NumRecs(), static_cast<int32_t>(model.size()));
    }
    for (auto& [pos, h] : model)
        ASSERT_EQ(read(pos, static_cast<unsigned short>(h.data.size()), h.s), h.data) << pos;
}

TEST_F(HeapTest, DiskFullWhileGrowingAsksUntilCancelled) {
    alloc(6);
    const int64_t before = heap.FileLength();
    const std::string kHeapFull = "Disk Full.  Unable to complete operation.";
    // Growing the file is the heap's question alone: the user retries, which
    // grows the file.
    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, 1);
    sink.answer(kernel::kIdRetry);
    int64_t pos = 0;
    EXPECT_EQ(heap.AllocRec(100, kPlain, &pos), 0);
    live.insert(pos);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, kHeapFull);
    EXPECT_EQ(sink.alerts[0].style, kernel::kMbIconStop | kernel::kMbRetryCancel);
    EXPECT_EQ(heap.FileLength(), before + 112);
    // Cancelled: the length is set back and the header is untouched.
    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, -1);
    EXPECT_EQ(heap.AllocRec(100, kPlain, &pos), 108); // the script is over: Cancel
    kernel::ClearFaults();
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(sink.alerts.size(), 2u);
    EXPECT_EQ(sink.alerts.back().text, kHeapFull);
    EXPECT_EQ(heap.FileLength(), before + 112);
    EXPECT_EQ(heap.NumRecs(), 2);
    EXPECT_TRUE(consistent(path, live));
}

// A write that moves or shrinks a block and fails at any one file write keeps
// the data where the owner finds it: in the old block, untouched when the
// block was to move. The free lists never name a block in use, no space is
// lost, and a retry succeeds.
TEST_F(HeapTest, FailedMoveOrShrinkLosesNoData) {
    auto sparse = [](size_t n, unsigned every) {
        Bytes b(n, 0);
        for (size_t i = 0; i < n; i += every) b[i] = static_cast<unsigned char>(i / every + 1);
        return b;
    };
    struct Case {
        const char* what;
        allocRecFlags s;
        Bytes old, data;
        unsigned short offset;
        bool lowerFree; // a free block just below, merged when the old one goes
    } cases[] = {
        {"grows", kPlain, pattern(20, 1), pattern(500, 2), 0, false},
        {"grows beside a free block", kPlain, pattern(20, 1), pattern(500, 2), 0, true},
        {"grows at an offset", kPlain, pattern(20, 1), pattern(10, 2), 30, true},
        {"coded grows", kPacked, sparse(3000, 500), sparse(9000, 20), 0, false},
        {"shrinks", kPlain, pattern(3000, 3), pattern(50, 4), 0, false},
    };
    int file = 0;
    for (const Case& c : cases) {
        const bool packed = (c.s.flags & kVLenCompressible) != 0;
        const unsigned short oldLen = static_cast<unsigned short>(c.old.size());
        const unsigned short newLen = static_cast<unsigned short>(
            c.offset ? c.offset + c.data.size() : c.data.size());
        bool failed = true;
        for (int skip = 0; failed && skip < 40; ++skip) {
            const std::string p = dir.file(std::string("f") += std::to_string(file++) + ".gvl");
            CVFileSpec fs;
            fs.SetFileName(p.c_str());
            NBVarLenFileMgr h;
            ASSERT_EQ(h.Create(&fs, 2, CVFile::kShareDenyNone), 0);
            int64_t below = 0, pos = 0, after = 0, moved = 0;
            unsigned short w = 0;
            if (c.lowerFree) {
                ASSERT_EQ(h.AllocRec(40, kPlain, &below), 0);
            }
            ASSERT_EQ(h.AllocRec(oldLen, c.s, &pos), 0);
            ASSERT_EQ(h.WriteRec(pos, packed ? 0 : oldLen, c.old.data(), 0, oldLen, 1, &moved, c.s, &w), 0);
            pos = moved;
            ASSERT_EQ(h.AllocRec(6, kPlain, &after), 0); // the block cannot grow in place
            if (c.lowerFree) {
                ASSERT_EQ(h.FreeRec(below), 0);
            }
            std::set<int64_t> live{pos, after};
            ASSERT_TRUE(consistent(p, live)) << c.what;

            kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, skip);
            CVError rc = h.WriteRec(pos, packed ? 0 : oldLen, c.data.data(), c.offset,
                                    static_cast<unsigned short>(c.data.size()), 1, &moved, c.s, &w);
            kernel::ClearFaults();
            failed = rc != 0;
            auto readBack = [&](int64_t at, unsigned short n) {
                Bytes out(n);
                unsigned short got = 0;
                EXPECT_EQ(h.ReadRec(at, out.data(), 0, n, c.s, &got), 0) << c.what << " skip " << skip;
                return out;
            };
            Bytes want = c.data;
            if (c.offset) {
                want.assign(newLen, 0);
                std::copy(c.old.begin(), c.old.end(), want.begin());
                std::copy(c.data.begin(), c.data.end(), want.begin() + c.offset);
            }
            const unsigned short cur = packed ? 0 : oldLen;
            if (failed) {
                EXPECT_EQ(rc, 108) << c.what << " skip " << skip;
                EXPECT_EQ(w, 0xFFFF) << c.what << " skip " << skip;
                live = {moved, after};
                EXPECT_TRUE(listsSound(Image(p), live)) << c.what << " skip " << skip;
                EXPECT_EQ(moved, pos) << c.what << " skip " << skip;
                if (newLen > oldLen) {
                    // Nothing of the old block was touched.
                    EXPECT_EQ(readBack(pos, oldLen), c.old) << c.what << " skip " << skip;
                    EXPECT_TRUE(consistent(p, live)) << c.what << " skip " << skip;
                }
                // The owner tries again with what it still holds.
                rc = h.WriteRec(moved, cur, c.data.data(), c.offset,
                                static_cast<unsigned short>(c.data.size()), 1, &moved, c.s, &w);
                ASSERT_EQ(rc, 0) << c.what << " skip " << skip;
            }
            live = {moved, after};
            EXPECT_EQ(readBack(moved, newLen), want) << c.what << " skip " << skip;
            EXPECT_TRUE(consistent(p, live)) << c.what << " skip " << skip;
            EXPECT_EQ(h.LocksHeld(), 0) << c.what << " skip " << skip;
        }
        EXPECT_FALSE(failed) << c.what << ": still failing after 40 writes";
    }
}

// Allocating and freeing fail at any one file write without a trace: the file
// reads as before, and a retry succeeds.
TEST_F(HeapTest, FailedAllocOrFreeChangesNothing) {
    for (int op = 0; op < 2; ++op) {
        bool failed = true;
        for (int skip = 0; failed && skip < 20; ++skip) {
            const std::string p = dir.file(std::string("a") += std::to_string(op * 100 + skip) + ".gvl");
            CVFileSpec fs;
            fs.SetFileName(p.c_str());
            NBVarLenFileMgr h;
            ASSERT_EQ(h.Create(&fs, 2, CVFile::kShareDenyNone), 0);
            // free | middle | free | last: freeing the middle merges both sides.
            int64_t below = 0, middle = 0, above = 0, last = 0, pos = 0;
            ASSERT_EQ(h.AllocRec(3000, kPlain, &below), 0);
            ASSERT_EQ(h.AllocRec(100, kPlain, &middle), 0);
            ASSERT_EQ(h.AllocRec(40, kPlain, &above), 0);
            ASSERT_EQ(h.AllocRec(6, kPlain, &last), 0);
            int64_t moved = 0;
            unsigned short w = 0;
            ASSERT_EQ(h.WriteRec(middle, 100, pattern(100, 5).data(), 0, 100, 1, &moved, kPlain, &w), 0);
            ASSERT_EQ(h.FreeRec(below), 0);
            ASSERT_EQ(h.FreeRec(above), 0);
            std::set<int64_t> live{middle, last};
            ASSERT_TRUE(consistent(p, live));
            kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, skip);
            CVError rc = op ? h.FreeRec(middle) : h.AllocRec(500, kPlain, &pos);
            kernel::ClearFaults();
            failed = rc != 0;
            if (failed) {
                EXPECT_TRUE(consistent(p, live)) << op << " skip " << skip;
                Bytes out(100);
                unsigned short got = 0;
                EXPECT_EQ(h.ReadRec(middle, out.data(), 0, 100, kPlain, &got), 0);
                EXPECT_EQ(out, pattern(100, 5)) << op << " skip " << skip;
                rc = op ? h.FreeRec(middle) : h.AllocRec(500, kPlain, &pos);
                ASSERT_EQ(rc, 0) << op << " skip " << skip;
            }
            if (op)
                live.erase(middle);
            else
                live.insert(pos);
            EXPECT_TRUE(consistent(p, live)) << op << " skip " << skip;
        }
        EXPECT_FALSE(failed);
    }
}

// A block's header handed on to its free (the owner's own read) serves the
// first try only: a free that failed after the block was freed (here the
// commit of the header lock's release) is tried again with the header read
// anew, which finds the block free, and the block is never freed twice.
TEST_F(HeapTest, AHeaderHandedOnToAFreeServesItsFirstTryOnly) {
    const int64_t a = alloc(100), b = alloc(40), c = alloc(6);
    stVLenBlockHeader h;
    ASSERT_EQ(heap.BlockHeader(b, &h), 0);
    kernel::InjectFault(kernel::FaultOp::Commit, EIO, 1);
    heap.FreeUnnamed(b, &h);
    kernel::ClearFaults();
    EXPECT_FALSE(sink.alerts.empty()); // the first try's commit failed
    live.erase(b);
    EXPECT_TRUE(consistent(path, live));
    // And deferred: the header noted with the free serves it when it is made.
    ASSERT_EQ(heap.BlockHeader(a, &h), 0);
    heap.DeferFrees(true);
    EXPECT_EQ(heap.FreeRec(a, &h), 0);
    EXPECT_TRUE(consistent(path, live));
    heap.DeferFrees(false);
    heap.FreePending();
    live.erase(a);
    EXPECT_TRUE(consistent(path, live));
    EXPECT_EQ(read(c, 6).size(), 6u);
    EXPECT_EQ(heap.NumRecs(), 1);
}

// The frees deferred to an operation's end, made under one hold of the
// header lock: the header write ending one free goes out with the next
// one's first, and the last is made before the lock goes. With each write
// refused in turn, the free it belongs to is put back and made again (or
// the owed header written again), so the file ends as if nothing failed.
TEST_F(HeapTest, DeferredFreesJoinTheirHeaderWritesAndARefusedOneIsMadeAgain) {
    // Blocks of 112, 208, 304 and 400 bytes side by side; 2 and 7 freed
    // first, so that the frees below merge with list heads.
    auto build = [&](const std::string& p, NBVarLenFileMgr& h, std::vector<int64_t>* pos) {
        CVFileSpec fs;
        fs.SetFileName(p.c_str());
        ASSERT_EQ(h.Create(&fs, 2, CVFile::kShareDenyNone), 0);
        for (unsigned i = 1; i <= 10; ++i) {
            int64_t p = 0;
            ASSERT_EQ(h.AllocRec(static_cast<unsigned short>(102 + 96 * (i % 4)), kPlain, &p), 0);
            pos->push_back(p);
        }
        ASSERT_EQ(h.FreeRec((*pos)[1]), 0);
        ASSERT_EQ(h.FreeRec((*pos)[6]), 0);
    };
    const unsigned freed[] = {2, 0, 7, 5, 3}; // indexes: neighbours of the list heads and each other
    auto expected = [&](const std::vector<int64_t>& pos) {
        std::set<int64_t> live(pos.begin(), pos.end());
        live.erase(pos[1]);
        live.erase(pos[6]);
        for (unsigned k : freed) live.erase(pos[k]);
        return live;
    };
    // One by one, each free writing its own header: the writes to beat.
    long oneByOne = 0;
    {
        const std::string p = dir.file("single.gvl");
        NBVarLenFileMgr h;
        std::vector<int64_t> pos;
        build(p, h, &pos);
        const long start = kernel::WritesMade();
        for (unsigned k : freed) ASSERT_EQ(h.FreeRec(pos[k]), 0);
        oneByOne = kernel::WritesMade() - start;
        EXPECT_TRUE(consistent(p, expected(pos)));
    }
    long joined = 0;
    for (int skip = 0; skip < 40; ++skip) {
        SCOPED_TRACE("write " + std::to_string(skip) + " refused");
        const std::string p = dir.file("deferred" + std::to_string(skip) + ".gvl");
        NBVarLenFileMgr h;
        std::vector<int64_t> pos;
        build(p, h, &pos);
        h.DeferFrees(true);
        for (unsigned k : freed) ASSERT_EQ(h.FreeRec(pos[k]), 0);
        h.DeferFrees(false);
        kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, skip);
        const long start = kernel::WritesMade();
        h.FreePending();
        const long writes = kernel::WritesMade() - start;
        // A fault still armed found no write to refuse: the frees went through.
        const bool refused = kernel::TakeFault(kernel::FaultOp::Write) == 0;
        kernel::ClearFaults();
        EXPECT_TRUE(consistent(p, expected(pos)));
        EXPECT_EQ(h.NumRecs(), 3);
        EXPECT_FALSE(h.FreesPending());
        if (!refused) {
            joined = writes;
            break;
        }
    }
    // Four of the five frees merge with list heads: their first header
    // write carries the one before's last.
    EXPECT_EQ(joined, oneByOne - 4);
}

TEST_F(HeapTest, AllocationsCarryTheirRestIntoTheNextHeaderWriteAndARefusedOneIsPutBack) {
    // Blocks of 1024 bytes freed between blocks kept; then, in an operation
    // that keeps its locks and defers its frees, smaller blocks split off
    // them. Each allocation's rest goes on its list with the next one's
    // first header write: one header write per allocation, plus one at the
    // deferral's end. Each write refused in turn: what failed is put back,
    // and the rests still go on their lists.
    auto build = [&](const std::string& p, NBVarLenFileMgr& h, std::vector<int64_t>* pos) {
        CVFileSpec fs;
        fs.SetFileName(p.c_str());
        ASSERT_EQ(h.Create(&fs, 2, CVFile::kShareDenyNone), 0);
        for (unsigned i = 0; i < 8; ++i) {
            int64_t at = 0;
            ASSERT_EQ(h.AllocRec(static_cast<unsigned short>(i % 2 ? 50 : 1014), kPlain, &at), 0);
            pos->push_back(at);
        }
        for (unsigned i = 0; i < 8; i += 2) ASSERT_EQ(h.FreeRec((*pos)[i]), 0);
    };
    const unsigned short sizes[] = {200, 150, 300, 90};
    struct Keeping {
        Keeping() { CVFile::KeepReleasedLocks(true); }
        ~Keeping() { CVFile::KeepReleasedLocks(false); }
    };
    // Returns the writes the allocations made (-1: one was refused). keep:
    // the operation keeps its locks; hold: the header lock is held across
    // the allocations (HoldHeader), the last rest listed at its release.
    auto run = [&](const std::string& p, bool keep, int skip, std::set<int64_t>* live, bool hold = false) -> long {
        NBVarLenFileMgr h;
        std::vector<int64_t> pos;
        build(p, h, &pos);
        for (unsigned i = 1; i < 8; i += 2) live->insert(pos[i]);
        std::optional<Keeping> keeping;
        if (keep) keeping.emplace();
        h.DeferFrees(true);
        if (skip >= 0) kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, skip);
        const long start = kernel::WritesMade();
        if (hold) {
            EXPECT_EQ(h.HoldHeader(), 0);
        }
        for (unsigned short n : sizes) {
            int64_t at = -1;
            if (h.AllocRec(n, kPlain, &at) == 0) live->insert(at);
        }
        if (hold) {
            EXPECT_EQ(h.ReleaseHeader(), 0);
        }
        h.DeferFrees(false);
        const long writes = kernel::WritesMade() - start;
        const bool refused = skip >= 0 && kernel::TakeFault(kernel::FaultOp::Write) == 0;
        kernel::ClearFaults();
        keeping.reset();
        EXPECT_TRUE(consistent(p, *live));
        EXPECT_EQ(h.NumRecs(), static_cast<int32_t>(live->size()));
        return refused ? -1 : writes;
    };
    std::set<int64_t> live;
    const long apart = run(dir.file("apart.gvl"), false, -1, &live);
    EXPECT_EQ(live.size(), 8u);
    live.clear();
    const long carried = run(dir.file("carried.gvl"), true, -1, &live);
    EXPECT_EQ(live.size(), 8u);
    // Apart: two header writes and the block's per allocation (whose rest's
    // headers go with it). Carried: one header write each, and one at the end.
    EXPECT_EQ(apart, 12);
    EXPECT_EQ(carried, 9);
    live.clear();
    EXPECT_EQ(run(dir.file("held.gvl"), false, -1, &live, true), 9);
    EXPECT_EQ(live.size(), 8u);
    for (int skip = 0; skip < 20; ++skip) {
        SCOPED_TRACE("write " + std::to_string(skip) + " refused");
        live.clear();
        if (run(dir.file("refused" + std::to_string(skip) + ".gvl"), true, skip, &live) >= 0) break;
    }
}

TEST_F(HeapTest, AFailedStepUnderAHeldHeaderLockIsReadAgainBeforeTheNext) {
    // Several changes under one hold take the header from what this object
    // last read or wrote; after a step that failed and was put back, the
    // next one must see the file as it is, not the copy the failure left,
    // also when what was put back did not all reach the file.
    for (int op = 0; op < 4; ++op) {
        bool failed = true;
        for (int skip = 0; failed && skip < 20; ++skip) {
            const std::string p = dir.file(std::string("h") += std::to_string(op * 100 + skip) + ".gvl");
            CVFileSpec fs;
            fs.SetFileName(p.c_str());
            NBVarLenFileMgr h;
            ASSERT_EQ(h.Create(&fs, 2, CVFile::kShareDenyNone), 0);
            int64_t below = 0, middle = 0, above = 0, last = 0, pos = 0, more = 0;
            ASSERT_EQ(h.AllocRec(3000, kPlain, &below), 0);
            ASSERT_EQ(h.AllocRec(100, kPlain, &middle), 0);
            ASSERT_EQ(h.AllocRec(40, kPlain, &above), 0);
            ASSERT_EQ(h.AllocRec(6, kPlain, &last), 0);
            ASSERT_EQ(h.HoldHeader(), 0);
            ASSERT_EQ(h.FreeRec(below), 0);
            ASSERT_EQ(h.FreeRec(above), 0);
            std::set<int64_t> live{middle, last};
            kernel::InjectFault(kernel::FaultOp::Write, EIO, op < 2 ? 1 : 2, skip);
            CVError rc = op % 2 ? h.FreeRec(middle) : h.AllocRec(500, kPlain, &pos);
            kernel::ClearFaults();
            failed = rc != 0;
            if (failed) {
                EXPECT_TRUE(consistent(p, live)) << op << " skip " << skip;
                rc = op % 2 ? h.FreeRec(middle) : h.AllocRec(500, kPlain, &pos);
                ASSERT_EQ(rc, 0) << op << " skip " << skip;
            }
            if (op % 2)
                live.erase(middle);
            else
                live.insert(pos);
            ASSERT_EQ(h.AllocRec(200, kPlain, &more), 0);
            live.insert(more);
            ASSERT_EQ(h.FreeRec(last), 0);
            live.erase(last);
            EXPECT_EQ(h.ReleaseHeader(), 0);
            EXPECT_TRUE(consistent(p, live)) << op << " skip " << skip;
            EXPECT_EQ(h.NumRecs(), int32_t(live.size())) << op << " skip " << skip;
        }
        EXPECT_FALSE(failed);
    }
}

// ------------------------------------------------------------ damaged files

void poke32(const std::string& path, long at, uint32_t v) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    f.write(reinterpret_cast<char*>(b), 4);
}
void poke16(const std::string& path, long at, uint16_t v) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    f.write(b, 2);
}

TEST_F(HeapTest, DamagedFreeListsGive208AndNeverLoop) {
    // Three 32-byte blocks freed apart from each other, all in class 1.
    int64_t a = alloc(22), x = alloc(6), b = alloc(22), y = alloc(6), c = alloc(22);
    alloc(6);
    release(a);
    release(b);
    release(c);
    (void)x;
    (void)y;
    const std::string good = path + ".good";
    heap.Close();
    {
        std::ifstream in(path, std::ios::binary);
        std::ofstream out(good, std::ios::binary);
        out << in.rdbuf();
    }
    const long head1 = 10 + 4 * 1, count1 = 650 + 4 * 1;
    const uint32_t cPos = static_cast<uint32_t>(c - 10), aPos = static_cast<uint32_t>(a - 10);
    const struct {
        const char* name;
        std::function<void(const std::string&)> damage;
    } cases[] = {
        {"head past the end", [&](const std::string& p) { poke32(p, head1, 1296 + 16 * 5000); }},
        {"head off the block steps", [&](const std::string& p) { poke32(p, head1, cPos + 4); }},
        {"head at a used block", [&](const std::string& p) { poke32(p, head1, static_cast<uint32_t>(x - 10)); }},
        {"head of the wrong size", [&](const std::string& p) { poke16(p, cPos, 48); }},
        {"count zero with a head", [&](const std::string& p) { poke32(p, count1, 0); }},
        {"list points at its own head", [&](const std::string& p) { poke32(p, cPos + 6, cPos); }},
        {"list cycles", [&](const std::string& p) { poke32(p, aPos + 6, cPos); }},
        {"link past the end", [&](const std::string& p) { poke32(p, cPos + 6, 0x7FFFFFF0); }},
        {"used count at its limit", [&](const std::string& p) { poke32(p, 6, 0x7FFFFFFF); }},
        {"used count negative", [&](const std::string& p) { poke32(p, 6, 0xFFFFFFFF); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::ifstream in(good, std::ios::binary);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << in.rdbuf();
        }
        k.damage(path);
        NBVarLenFileMgr h;
        ASSERT_EQ(h.Open(&spec, CVFile::kShareDenyNone), 0);
        CVError last = 0;
        for (int i = 0; i < 8 && !last; ++i) {
            int64_t pos = 0;
            last = h.AllocRec(22, kPlain, &pos);
        }
        EXPECT_EQ(last, 208);
    }
}

TEST_F(HeapTest, TruncatedFilesGiveReadErrors) {
    int64_t a = alloc(200);
    write(a, 200, pattern(200, 1));
    int64_t b = alloc(200, kPacked);
    b = write(b, 0, pattern(200, 2), kPacked);
    live.clear();
    heap.Close();
    ASSERT_EQ(truncate(path.c_str(), b + 50), 0);
    ASSERT_EQ(heap.Open(&spec, CVFile::kShareDenyNone), 0);
    Bytes out(200);
    unsigned short got = 0;
    EXPECT_EQ(heap.ReadRec(b, out.data(), 0, 200, kPacked, &got), 107);
    EXPECT_EQ(heap.ReadRec(a, out.data(), 0, 200, kPlain, &got), 0);
    EXPECT_EQ(heap.FreeRec(b), 208); // the block runs past the end
    unsigned short written = 0;
    int64_t moved = 0;
    EXPECT_EQ(heap.WriteRec(b, 200, out.data(), 0, 10, 1, &moved, kPlain, &written), 208);
    EXPECT_EQ(written, 0xFFFF);
    ASSERT_EQ(truncate(path.c_str(), 600), 0);
    EXPECT_EQ(heap.NumRecs(), -1);
    int64_t pos = 0;
    EXPECT_EQ(heap.AllocRec(10, kPlain, &pos), 107);
}

TEST_F(HeapTest, DamagedCodedBlockGives212) {
    int64_t a = alloc(0, kPacked);
    Bytes zeros(1000, 0);
    a = write(a, 0, zeros, kPacked);
    poke16(path, static_cast<long>(a), 0xA0FF); // a literal word that runs past the data
    Bytes out(1000);
    unsigned short got = 0;
    EXPECT_EQ(heap.ReadRec(a, out.data(), 0, 1000, kPacked, &got), 212);
    EXPECT_EQ(heap.ReadRec(a, out.data(), 0, 1000, kPacked, &got), 212);
}

// ------------------------------------------------------------ the scan

class CollectingFilter : public NBVarLenScanFilter {
public:
    short AcceptData(const unsigned char* data, unsigned short length) override {
        if (rejectOwner == owner) return 0;
        found.push_back({kind, owner, Bytes(data, data + length)});
        return 1;
    }
    short AcceptHeader() override {
        if (kind == 1) ++freeSeen;
        return 1;
    }
    struct Found {
        unsigned kind;
        uint32_t owner;
        Bytes data;
    };
    std::vector<Found> found;
    int freeSeen = 0;
    uint32_t rejectOwner = 0xFFFFFFFF;
};

TEST_F(HeapTest, ScanFindsEveryUsedBlockInFileOrder) {
    int64_t a = alloc(100, storage(kVLenUnit16, 0, 2001, 1));
    write(a, 100, pattern(100, 1), storage(kVLenUnit16, 0, 2001, 1));
    int64_t gap = alloc(40);
    allocRecFlags packed = storage(kVLenUnit16 | kVLenCompressible, 0, 2028, 2);
    int64_t b = write(alloc(0, packed), 0, Bytes(3072, 0), packed);
    allocRecFlags scr = storage(kVLenUnit16 | kVLenEnciphered, 0, 201, 3);
    int64_t c = alloc(7, scr);
    write(c, 7, {'a', 'b', 'c', 'd', 'e', 'f', 'g'}, scr);
    alloc(0, storage(kVLenUnit16, 0, 5, 4)); // no data: passed over
    release(gap);
    const NBVarLenScanFilter::stLength table[] = {{2028, 3072}};
    CollectingFilter f;
    f.lengths = table;
    f.numLengths = 1;
    f.wantFree = 1;
    ASSERT_EQ(heap.StartScan(nullptr), 0);
    EXPECT_EQ(heap.StartScan(nullptr), 206);
    Bytes buf(4000);
    unsigned short got = 0;
    CVError err;
    while ((err = heap.NextRec(buf.data(), 4000, &got, &f)) == 0) {}
    EXPECT_EQ(err, 104);
    EXPECT_EQ(heap.StopScan(), 0);
    EXPECT_EQ(heap.NextRec(buf.data(), 4000, &got, &f), 206);
    ASSERT_EQ(f.found.size(), 3u);
    EXPECT_EQ(f.found[0].owner, 1u);
    EXPECT_EQ(f.found[0].data, pattern(100, 1));
    EXPECT_EQ(f.found[1].kind, 2028u);
    EXPECT_EQ(f.found[1].data, Bytes(3072, 0));
    EXPECT_EQ(f.found[2].data, (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
    EXPECT_EQ(f.freeSeen, 1);
    (void)b;
}

TEST_F(HeapTest, ScanStepsOverDamageAndGoesOn) {
    allocRecFlags s1 = storage(kVLenUnit16, 0, 2001, 1), s2 = storage(kVLenUnit16, 0, 2001, 2);
    // Zero data, so that the headers the scan finds inside the data of a
    // block it steps over describe nothing.
    int64_t a = alloc(50, s1);
    write(a, 50, Bytes(50, 0), s1);
    int64_t big = alloc(3000, s1);
    write(big, 3000, Bytes(3000, 0), s1);
    allocRecFlags packed = storage(kVLenUnit16 | kVLenCompressible, 0, 2030, 5);
    write(alloc(0, packed), 0, Bytes(500, 0xFF), packed);
    int64_t c = alloc(50, s2);
    write(c, 50, pattern(50, 3), s2);
    // The first block claims a length that runs past the end of the file.
    poke16(path, static_cast<long>(a - 10), 65000);
    const NBVarLenScanFilter::stLength table[] = {{2031, 500}}; // lacks kind 2030
    CollectingFilter f;
    f.lengths = table;
    f.numLengths = 1;
    ASSERT_EQ(heap.StartScan(nullptr), 0);
    Bytes buf(1000);
    unsigned short got = 0;
    std::vector<CVError> codes;
    for (int i = 0; i < 50; ++i) {
        CVError err = heap.NextRec(buf.data(), 1000, &got, &f);
        codes.push_back(err);
        if (err == 104) break;
    }
    heap.StopScan();
    // The 3000-byte block does not fit the caller's buffer (216), the coded
    // block's kind is unknown (212); the last block is still found.
    EXPECT_EQ(codes, (std::vector<CVError>{216, 212, 0, 104}));
    ASSERT_EQ(f.found.size(), 1u);
    EXPECT_EQ(f.found[0].owner, 2u);
    EXPECT_EQ(f.found[0].data, pattern(50, 3));
}

class RecordingProgress : public CVTaskFeedbackProtocol {
public:
    explicit RecordingProgress(size_t stopAfter) : CVTaskFeedbackProtocol(0, 0), stopAfter_(stopAfter) {}
    std::vector<std::pair<long, long>> cycles;

protected:
    short TrackCycle(long current, long total) override {
        cycles.push_back({current, total});
        return cycles.size() >= stopAfter_ ? cverr::kCancelled : 0;
    }

private:
    size_t stopAfter_;
};

TEST_F(HeapTest, ScanReportsProgressAndStopsWhenCancelled) {
    for (unsigned i = 0; i < 20; ++i) {
        allocRecFlags s = storage(kVLenUnit16, 0, 2001, i);
        write(alloc(300, s), 300, pattern(300, i), s);
    }
    const long length = static_cast<long>(heap.FileLength());
    CollectingFilter f;
    Bytes buf(400);
    unsigned short got = 0;
    {
        RecordingProgress progress(1000);
        ASSERT_EQ(heap.StartScan(&progress), 0);
        while (heap.NextRec(buf.data(), 400, &got, &f) == 0) {}
        heap.StopScan();
        ASSERT_GE(progress.cycles.size(), 3u);
        for (size_t i = 1; i + 1 < progress.cycles.size(); ++i) {
            EXPECT_GT(progress.cycles[i].first >> 8, progress.cycles[i - 1].first >> 8);
            EXPECT_EQ(progress.cycles[i].second, length);
        }
        EXPECT_EQ(progress.cycles.back(), std::make_pair(length, length));
        EXPECT_EQ(f.found.size(), 20u);
    }
    RecordingProgress stop(3);
    ASSERT_EQ(heap.StartScan(&stop), 0);
    CVError err;
    while ((err = heap.NextRec(buf.data(), 400, &got, &f)) == 0) {}
    EXPECT_EQ(err, 201);
    heap.StopScan();
}

TEST_F(HeapTest, ScanOfAFileOfGarbageEnds) {
    heap.Close();
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        std::mt19937 rng(5);
        for (int i = 0; i < 200000; ++i) out.put(static_cast<char>(rng() % 7 == 0 ? 1 : rng()));
    }
    ASSERT_EQ(heap.Open(&spec, CVFile::kShareDenyNone), 0);
    CollectingFilter f;
    NBVarLenScanFilter::stLength table[] = {{0, 60000}};
    f.lengths = table;
    f.numLengths = 1;
    f.wantFree = 1;
    ASSERT_EQ(heap.StartScan(nullptr), 0);
    Bytes buf(65535);
    unsigned short got = 0;
    int calls = 0;
    CVError err;
    while ((err = heap.NextRec(buf.data(), 65535, &got, &f)) != 104) {
        ASSERT_TRUE(err == 0 || err == 212 || err == 216) << err;
        ASSERT_LT(++calls, 200000 / 16 + 10);
    }
    heap.StopScan();
}

// ------------------------------------------------------------ workstations

TEST_F(HeapTest, AHeaderLockLetGoWhileWaitedForIsTaken) {
    // The other workstation holds the header lock and lets go only once this
    // one waits for it: the allocation goes through instead of being refused.
    int64_t a = alloc(10);
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        CVFile f;
        if (f.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        if (f.LockBytes(0, 0, 1)) return 2;
        ws.signal('l');
        for (int i = 0; i < 100000 && !cvtest::SomeoneWaitsOn(path); ++i) ::usleep(100);
        f.LockBytes(1, 0, 1);
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'l');
    int64_t pos = 0;
    EXPECT_EQ(heap.AllocRec(10, kPlain, &pos), 0);
    live.insert(pos);
    EXPECT_EQ(other.join(), 0);
    release(a);
    EXPECT_TRUE(consistent(path, live));
}

TEST_F(HeapTest, AHeaderLockThatStaysHeldIsRefusedAfterItsWait) {
    int64_t a = alloc(10);
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        CVFile f;
        if (f.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        if (f.LockBytes(0, 0, 1)) return 2;
        ws.signal('l');
        ws.waitParent();
        f.LockBytes(1, 0, 1);
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'l');
    int64_t pos = 0;
    EXPECT_EQ(heap.AllocRec(10, kPlain, &pos), 203);
    EXPECT_EQ(heap.FreeRec(a), 203);
    EXPECT_EQ(heap.StartScan(nullptr, true), 203);
    EXPECT_EQ(heap.LocksHeld(), 0);
    EXPECT_EQ(read(a, 10).size(), 10u); // reading takes no header lock
    other.release();
    EXPECT_EQ(other.join(), 0);
    EXPECT_TRUE(consistent(path, live));
}

// Opens the heap file at path in another object (another workstation's).
CVError openHeap(NBVarLenFileMgr& h, const std::string& path) {
    CVFileSpec fs;
    fs.SetFileName(path.c_str());
    return h.Open(&fs, CVFile::kShareDenyNone);
}

// Reads the rest of a started scan through f: the answer that ended it.
CVError scanRest(NBVarLenFileMgr& heap, CollectingFilter& f) {
    Bytes buf(100);
    unsigned short got = 0;
    CVError err;
    while ((err = heap.NextRec(buf.data(), 100, &got, &f)) == 0) {}
    return err;
}

TEST_F(HeapTest, AScanHoldingTheHeaderHoldsOffOtherWorkstationsAllocationsAndFrees) {
    // A block that another workstation moves (written anew, the old one
    // freed) while a scan runs could otherwise be behind the scan in its new
    // place and gone from its old one before the scan gets there.
    int64_t a = alloc(10), b = alloc(10);
    write(a, 10, pattern(10, 1));
    ASSERT_EQ(heap.StartScan(nullptr, true), 0);
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        NBVarLenFileMgr h;
        if (openHeap(h, path)) return 1;
        int64_t pos = 0, moved = 0;
        unsigned short written = 0;
        const Bytes more = pattern(300, 2);
        if (h.AllocRec(10, kPlain, &pos) != 203) return 2;
        if (h.FreeRec(b) != 203) return 3;
        if (h.WriteRec(a, 10, more.data(), 0, 300, 1, &moved, kPlain, &written) != 203) return 4;
        ws.signal('r');
        ws.waitParent();
        if (h.AllocRec(10, kPlain, &pos)) return 5;
        if (h.FreeRec(b)) return 6;
        return h.FreeRec(pos) ? 7 : 0;
    });
    ASSERT_EQ(other.waitChild(), 'r');
    CollectingFilter f;
    EXPECT_EQ(scanRest(heap, f), 104);
    EXPECT_EQ(f.found.size(), 2u);
    EXPECT_EQ(heap.StopScan(), 0);
    EXPECT_EQ(heap.LocksHeld(), 0);
    other.release();
    EXPECT_EQ(other.join(), 0);
    live.erase(b);
    EXPECT_TRUE(consistent(path, live));
    EXPECT_EQ(read(a, 10), pattern(10, 1));
}

// True while another open file of the heap holds byte `at` (the turn byte
// is 1), looked at without taking it.
bool byteHeldElsewhere(const std::string& path, off_t at) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

TEST_F(HeapTest, AFreeRefusedByAScanGoesInBeforeTheNextScan) {
    // Scans that follow one another (several searchers) each hold the header
    // lock: a free refused once must not be kept out by the next scan, or its
    // block would stay, named by nobody, until a rebuild.
    int64_t a = alloc(10), b = alloc(10);
    write(a, 10, pattern(10, 1));
    ASSERT_EQ(heap.StartScan(nullptr, true), 0);
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        NBVarLenFileMgr h;
        if (openHeap(h, path)) return 1;
        ws.signal('r');
        h.FreeUnnamed(b);
        return h.NumRecs() == 1 ? 0 : 2;
    });
    ASSERT_EQ(other.waitChild(), 'r');
    // The first try is refused after its wait; the second waits holding the
    // turn. The scan then ends and the next one begins at once: it comes
    // after the free.
    bool turnSeen = false;
    for (int i = 0; i < 20000 && !turnSeen; ++i) {
        turnSeen = byteHeldElsewhere(path, 1);
        if (!turnSeen) ::usleep(200);
    }
    ASSERT_TRUE(turnSeen);
    EXPECT_EQ(heap.StopScan(), 0);
    ASSERT_EQ(heap.StartScan(nullptr, true), 0);
    CollectingFilter f;
    EXPECT_EQ(scanRest(heap, f), 104);
    EXPECT_EQ(f.found.size(), 1u);
    EXPECT_EQ(heap.StopScan(), 0);
    EXPECT_EQ(other.join(), 0);
    live.erase(b);
    EXPECT_TRUE(consistent(path, live));
    EXPECT_EQ(read(a, 10), pattern(10, 1));
}

// One workstation's share of the work: allocate, write, check and free blocks
// with its own owner value, retrying whenever the other holds the header
// lock. Lists its live blocks (position, length, pattern seed) in a file.
struct Listed {
    int64_t pos;
    unsigned short length;
    unsigned seed;
};

std::vector<Listed> readListing(const std::string& listing) {
    std::vector<Listed> out;
    std::ifstream in(listing);
    Listed l;
    while (in >> l.pos >> l.length >> l.seed) out.push_back(l);
    return out;
}

// 0 when every listed block holds its pattern and names the owner.
int checkListing(NBVarLenFileMgr& heap, const std::string& path, const std::string& listing,
                 uint32_t owner) {
    Image im(path);
    for (const Listed& l : readListing(listing)) {
        Bytes out(l.length);
        unsigned short got = 0;
        if (heap.ReadRec(l.pos, out.data(), 0, l.length, kPlain, &got) ||
            out != pattern(l.length, l.seed))
            return 1;
        if (im.u32(static_cast<size_t>(l.pos) - 4) != owner) return 2;
    }
    return 0;
}

// keepEvery: the steps go in operations of that many, each keeping the
// locks it lets go until its end (CVFile::KeepReleasedLocks); 0: none.
int workstationLoop(const std::string& path, uint32_t tag, unsigned seed, const std::string& listing,
                    unsigned keepEvery = 0) {
    struct Operations {
        bool on = false;
        void next() {
            if (on) CVFile::KeepReleasedLocks(false);
            CVFile::KeepReleasedLocks(true);
            on = true;
        }
        ~Operations() {
            if (on) CVFile::KeepReleasedLocks(false);
        }
    } operations;
    CVFileSpec spec;
    spec.SetFileName(path.c_str());
    NBVarLenFileMgr heap;
    if (heap.Open(&spec, CVFile::kShareDenyNone)) return 10;
    // The second workstation grows the file in steps, the first by the block
    // alone: each works on in what the other made.
    if (tag == 2) heap.SetGrowthStep(NBVarLenFileMgr::kMaxGrowthStep);
    std::mt19937 rng(seed);
    std::map<int64_t, Listed> mine;
    auto retry = [](auto op) {
        CVError err;
        while ((err = op()) == cverr::kInUse) {}
        return err;
    };
    const allocRecFlags s = storage(kVLenUnit16, 0, 2001, tag);
    for (unsigned step = 0; step < 400; ++step) {
        if (keepEvery && step % keepEvery == 0) operations.next();
        if (mine.empty() || rng() % 3) {
            unsigned short n = static_cast<unsigned short>(1 + rng() % 700);
            int64_t pos = 0;
            if (retry([&] { return heap.AllocRec(n, s, &pos); })) return 11;
            unsigned short half = n / 2;
            Bytes d = pattern(n, tag * 1000 + step);
            // Written in two parts, the second growing the block when it
            // must move.
            int64_t moved = 0;
            unsigned short w = 0;
            if (retry([&] { return heap.WriteRec(pos, n, d.data(), 0, half, 0, &moved, s, &w); }))
                return 12;
            if (retry([&] {
                    return heap.WriteRec(moved, n, d.data() + half, half,
                                         static_cast<unsigned short>(n - half), 0, &moved, s, &w);
                }))
                return 13;
            if (mine.count(moved)) return 14;
            mine[moved] = {moved, n, tag * 1000 + step};
        } else {
            auto it = mine.begin();
            std::advance(it, rng() % mine.size());
            if (retry([&] { return heap.FreeRec(it->first); })) return 15;
            mine.erase(it);
        }
        if (step % 50 == 0)
            for (auto& [pos, l] : mine) {
                Bytes out(l.length);
                unsigned short got = 0;
                if (heap.ReadRec(pos, out.data(), 0, l.length, kPlain, &got) ||
                    out != pattern(l.length, l.seed))
                    return 16;
            }
    }
    std::ofstream out(listing);
    for (auto& [pos, l] : mine) out << pos << ' ' << l.length << ' ' << l.seed << '\n';
    return 0;
}

TEST_F(HeapTest, ALengthSeenEarlierNeverJudgesABlock) {
    const int64_t a = alloc(100);
    stVLenBlockHeader h;
    ASSERT_EQ(heap.BlockHeader(a, &h), 0); // the length is seen here
    // Another workstation grows the file: its new block, past the length
    // this object saw, is found in use and can be written through.
    NBVarLenFileMgr other;
    ASSERT_EQ(other.Open(&spec, CVFile::kShareDenyNone), 0);
    int64_t b = 0;
    ASSERT_EQ(other.AllocRec(2000, kPlain, &b), 0);
    ASSERT_EQ(heap.BlockHeader(b, &h), 0);
    EXPECT_EQ(h.length, 2000);
    const Bytes body(2000, 0x5A);
    int64_t moved = 0;
    unsigned short written = 0;
    ASSERT_EQ(heap.WriteRec(b, 2000, body.data(), 0, 2000, 1, &moved, kPlain, &written), 0);
    EXPECT_EQ(moved, b);
    unsigned short got = 0;
    Bytes back(2000);
    ASSERT_EQ(other.ReadRec(b, back.data(), 0, 2000, kPlain, &got), 0);
    EXPECT_EQ(back, body);
    // The other workstation frees it and the free tail goes: this object,
    // which saw the longer file, does not find the block in use.
    ASSERT_EQ(other.FreeRec(b), 0);
    ASSERT_EQ(other.FileLength(), a - 10 + 112);
    EXPECT_NE(heap.BlockHeader(b, &h), 0);
    EXPECT_NE(heap.WriteRec(b, 2000, body.data(), 0, 2000, 1, &moved, kPlain, &written), 0);
    EXPECT_EQ(heap.FileLength(), a - 10 + 112);
    // A damaged header that claims a block running past the end is refused,
    // however long the file once was.
    ASSERT_EQ(other.AllocRec(2000, kPlain, &b), 0);
    ASSERT_EQ(heap.BlockHeader(b, &h), 0);
    ASSERT_EQ(other.FreeRec(b), 0);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(a - 10);
        const unsigned char big[2] = {0xF0, 0x0F}; // 4080 bytes of data
        f.write(reinterpret_cast<const char*>(big), 2);
    }
    EXPECT_EQ(heap.BlockHeader(a, &h), cverr::kDamaged208);
    EXPECT_EQ(heap.WriteRec(a, 4080, body.data(), 0, 100, 0, &moved, kPlain, &written), cverr::kDamaged208);
    other.Close();
}

TEST_F(HeapTest, TwoWorkstationsNeverShareABlock) {
    for (unsigned keepEvery : {0u, 7u}) {
        SCOPED_TRACE(keepEvery);
        twoWorkstations(keepEvery);
    }
}

// An operation as a database runs it: its locks kept to its end and its
// frees deferred; then, after its commits, the frees (FreePending under a
// keeping of their own).
struct HeapOperation {
    NBVarLenFileMgr& heap;
    std::set<int64_t>& live;
    void run(const std::vector<unsigned short>& sizes, int64_t freed) {
        CVFile::KeepReleasedLocks(true);
        heap.DeferFrees(true);
        for (unsigned short n : sizes) {
            int64_t p = -1;
            EXPECT_EQ(heap.AllocRec(n, kPlain, &p), 0);
            live.insert(p);
        }
        EXPECT_EQ(heap.FreeRec(freed), 0); // noted
        live.erase(freed);
        heap.DeferFrees(false);
        CVFile::KeepReleasedLocks(false);
    }
    void frees() {
        CVFile::KeepReleasedLocks(true);
        heap.FreePending();
        CVFile::KeepReleasedLocks(false);
    }
};

TEST_F(HeapTest, AnOperationsHeaderLockIsHeldOnForItsFreesAndAnotherWorkstationsChangesAreSeenAfter) {
    // Between an operation's end and its frees the header lock stays held
    // (nobody else changes the header, a free block or the length, so the
    // frees read none of them again); after the frees it goes, and what
    // another workstation then changes (a list head taken, the file grown,
    // a free tail cut) is what this one's next operation works from.
    std::vector<int64_t> b;
    for (int i = 0; i < 6; ++i) b.push_back(alloc(100));
    release(b[1]);
    release(b[3]);
    const std::string childList = dir.file("child.txt");
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        CVFileSpec s;
        s.SetFileName(path.c_str());
        NBVarLenFileMgr h;
        if (h.Open(&s, CVFile::kShareDenyNone)) return 1;
        ws.waitParent();
        int64_t a = -1, big = -1, tail = -1;
        // The frees are still to come: refused after the wait.
        if (h.AllocRec(100, kPlain, &a) != cverr::kInUse) return 2;
        ws.signal('r');
        ws.waitParent();
        if (h.AllocRec(100, kPlain, &a) || h.AllocRec(5000, kPlain, &big) || h.AllocRec(3000, kPlain, &tail))
            return 3;
        const int64_t grown = h.FileLength();
        if (h.FreeRec(tail) || h.FileLength() >= grown) return 4;
        std::ofstream(childList) << a << "\n" << big << "\n";
        ws.signal('c');
        ws.waitParent();
        return 0;
    });
    HeapOperation op{heap, live};
    op.run({100, 40}, b[4]);
    other.release();
    EXPECT_EQ(other.waitChild(), 'r');
    op.frees();
    EXPECT_TRUE(heap.KeptRanges().empty());
    other.release();
    EXPECT_EQ(other.waitChild(), 'c');
    std::set<int64_t> theirs;
    {
        std::ifstream in(childList);
        for (int64_t x; in >> x;) theirs.insert(x);
    }
    ASSERT_EQ(theirs.size(), 2u);
    // A block the lists no longer hold, a block past the length the other
    // cut back to, and small ones from the list heads it left.
    op.run({100, 3000, 200, 100}, b[5]);
    op.frees();
    std::set<int64_t> all = live;
    all.insert(theirs.begin(), theirs.end());
    EXPECT_TRUE(consistent(path, all));
    EXPECT_EQ(heap.NumRecs(), static_cast<int32_t>(all.size()));
    other.release();
    EXPECT_EQ(other.join(), 0);
}

TEST_F(HeapTest, AFreeRefusedWhileTheHeaderLockIsHeldOnLeavesTheFileSoundAndTheLockGoes) {
    // Each write of the frees after the operation's end refused in turn:
    // the free is tried again (the header read again after the put-back),
    // the file stays sound and the lock goes at their end.
    for (int skip = 0; skip < 30; ++skip) {
        SCOPED_TRACE("write " + std::to_string(skip) + " refused");
        const std::string p = dir.file("refused" + std::to_string(skip) + ".gvl");
        CVFileSpec fs;
        fs.SetFileName(p.c_str());
        NBVarLenFileMgr h;
        ASSERT_EQ(h.Create(&fs, 2, CVFile::kShareDenyNone), 0);
        std::set<int64_t> mine;
        std::vector<int64_t> b;
        for (int i = 0; i < 8; ++i) {
            int64_t at = -1;
            ASSERT_EQ(h.AllocRec(static_cast<unsigned short>(60 + 100 * (i % 3)), kPlain, &at), 0);
            b.push_back(at);
            mine.insert(at);
        }
        ASSERT_EQ(h.FreeRec(b[2]), 0);
        mine.erase(b[2]);
        HeapOperation op{h, mine};
        // Two frees noted: one merging with a list head, one with the tail.
        CVFile::KeepReleasedLocks(true);
        h.DeferFrees(true);
        int64_t at = -1;
        ASSERT_EQ(h.AllocRec(500, kPlain, &at), 0);
        mine.insert(at);
        ASSERT_EQ(h.FreeRec(b[3]), 0);
        ASSERT_EQ(h.FreeRec(at), 0);
        mine.erase(b[3]);
        mine.erase(at);
        h.DeferFrees(false);
        CVFile::KeepReleasedLocks(false);
        // Held on: another object (its own lock owner) is refused.
        NBVarLenFileMgr other;
        ASSERT_EQ(other.Open(&fs, CVFile::kShareDenyNone), 0);
        if (skip == 0) {
            EXPECT_EQ(other.HoldHeader(), cverr::kInUse);
        }
        kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, skip);
        op.frees();
        const bool refused = kernel::TakeFault(kernel::FaultOp::Write) == 0;
        kernel::ClearFaults();
        EXPECT_TRUE(consistent(p, mine));
        EXPECT_EQ(h.NumRecs(), static_cast<int32_t>(mine.size()));
        EXPECT_FALSE(h.FreesPending());
        EXPECT_EQ(other.HoldHeader(), 0);
        EXPECT_EQ(other.ReleaseHeader(), 0);
        if (!refused) break;
    }
}

// Each workstation's steps in operations that keep their locks, and so the
// headers they read under the header lock, until the operation ends or
// another waits for them.
void HeapTest::twoWorkstations(unsigned keepEvery) {
    heap.Close();
    std::remove(path.c_str());
    ASSERT_EQ(heap.Create(&spec, 2, CVFile::kShareDenyNone), 0);
    heap.Close();
    const std::string childList = dir.file("child.txt"), parentList = dir.file("parent.txt");
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        ws.waitParent();
        int rc = workstationLoop(path, 2, 22, childList, keepEvery);
        ws.signal('d');
        ws.waitParent();
        if (rc) return rc;
        // The parent's blocks, as this workstation reads them.
        CVFileSpec s;
        s.SetFileName(path.c_str());
        NBVarLenFileMgr h;
        if (h.Open(&s, CVFile::kShareDenyNone)) return 20;
        int bad = checkListing(h, path, parentList, 1);
        return bad ? 30 + bad : 0;
    });
    other.release();
    EXPECT_EQ(workstationLoop(path, 1, 11, parentList, keepEvery), 0);
    EXPECT_EQ(other.waitChild(), 'd');
    other.release();
    ASSERT_EQ(heap.Open(&spec, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(checkListing(heap, path, childList, 2), 0);
    EXPECT_EQ(other.join(), 0);

    std::set<int64_t> all;
    for (const std::string& list : {childList, parentList})
        for (const Listed& l : readListing(list)) ASSERT_TRUE(all.insert(l.pos).second);
    EXPECT_FALSE(all.empty());
    EXPECT_TRUE(consistent(path, all));
    heap.Close();
}

} // namespace
