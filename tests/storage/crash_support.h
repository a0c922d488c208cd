// What the crash tests share: a store's files read back from their bytes and
// checked against every rule a workstation that died may not break, and a
// driver that kills a child process at each write of an operation.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/storage/lebytes.h"
#include "platform/kernel/kfault.h"
#include "tests/storage/storage_testutil.h"
#include "tests/support/testsupport.h"

namespace crashtest {

using storagetest::Bytes;

// A block that a record names: its data position and what its header must
// say (kind and owner value; the plain length it holds: the stored length
// when not coded, a shorter one when coded).
struct Ref {
    uint32_t pos;
    uint16_t kind;
    uint32_t owner;
    uint16_t length;
    std::string who; // for messages
};

// The heap file as its bytes tell it: the blocks that tile it from the end
// of its header, the blocks its lists name, and the counts.
struct Heap {
    struct Block {
        uint32_t size = 0;
        bool free = false;
        bool wiped = false; // ten zero bytes: space added but never made a block
        uint16_t length = 0, kind = 0;
        uint32_t owner = 0;
        bool coded = false;
    };
    std::map<uint32_t, Block> blocks; // by start
    std::set<uint32_t> listed;        // starts of listed free blocks
    int32_t headerUsed = 0;
    int walkedUsed = 0;
    int unlisted = 0; // free blocks that no list names (space lost to a death)
};

inline uint32_t classSize(unsigned c) { return c < 127 ? 16 * (c + 1) : 2048 * (c - 126); }

// Reads and checks the heap file: the blocks tile the file exactly, every
// list holds its count of free blocks of its class's size that lie on the
// tiling and ends, no block is listed twice, the free total adds up.
inline ::testing::AssertionResult readHeap(const Bytes& b, Heap* out) {
    using nble::U16;
    using nble::U32;
    Heap h;
    if (b.size() < 1296) return ::testing::AssertionFailure() << "heap shorter than its header";
    h.headerUsed = static_cast<int32_t>(U32(b.data() + 6));
    size_t p = 1296;
    while (p < b.size()) {
        if (p + 10 > b.size()) return ::testing::AssertionFailure() << "header cut at " << p;
        const unsigned char* q = b.data() + p;
        Heap::Block k;
        k.length = U16(q);
        k.kind = U16(q + 4);
        k.owner = U32(q + 6);
        k.coded = (q[2] & 0x80) != 0;
        static const unsigned char zero[10] = {};
        if (std::equal(q, q + 10, zero)) {
            k.wiped = true;
            k.size = 16;
        } else if (k.kind == 1) {
            k.free = true;
            k.size = k.length;
            if (k.size < 16 || k.size % 16 || (k.size >= 2048 && k.size % 2048))
                return ::testing::AssertionFailure() << "free block of size " << k.size << " at " << p;
        } else {
            const uint32_t step = ((q[2] & 1) ? 1024u : 16u) * (((q[2] >> 1) & 0x3F) + 1u);
            const uint32_t need = k.length + 10u;
            k.size = need < step ? step : (need + step - 1) / step * step;
            if (k.size > 65520) return ::testing::AssertionFailure() << "used block too large at " << p;
            ++h.walkedUsed;
        }
        if (p + k.size > b.size())
            return ::testing::AssertionFailure() << "block at " << p << " runs past the end";
        h.blocks[static_cast<uint32_t>(p)] = k;
        p += k.size;
    }
    uint64_t total = 0;
    for (unsigned c = 0; c < 160; ++c) {
        uint32_t n = 0;
        const uint32_t count = U32(b.data() + 650 + 4 * c);
        for (uint32_t at = U32(b.data() + 10 + 4 * c); at; ++n) {
            auto it = h.blocks.find(at);
            if (it == h.blocks.end())
                return ::testing::AssertionFailure() << "class " << c << " names " << at << ", no block start";
            if (!it->second.free || it->second.size != classSize(c))
                return ::testing::AssertionFailure() << "class " << c << " names a block in use or of another size at " << at;
            if (!h.listed.insert(at).second) return ::testing::AssertionFailure() << "block " << at << " listed twice";
            if (n > count) return ::testing::AssertionFailure() << "class " << c << " runs past its count";
            total += classSize(c);
            at = U32(b.data() + at + 6);
        }
        if (n != count)
            return ::testing::AssertionFailure() << "class " << c << " counts " << count << " but lists " << n;
    }
    if (total != U32(b.data() + 2))
        return ::testing::AssertionFailure() << "free total " << U32(b.data() + 2) << " but lists " << total;
    for (const auto& [start, k] : h.blocks)
        if (k.free && !h.listed.count(start)) ++h.unlisted;
    *out = std::move(h);
    return ::testing::AssertionSuccess();
}

// Every block named is a used block of the tiling with the header its owner
// expects, no block is named twice, and the used count is off from the
// tiling by at most `slack` (an allocation or free cut short) and never
// below the blocks named (an emptied file would lose them).
inline ::testing::AssertionResult ownersSound(const Heap& h, const std::vector<Ref>& refs, int slack) {
    std::set<uint32_t> named;
    for (const Ref& r : refs) {
        auto it = h.blocks.find(r.pos - 10);
        if (r.pos < 1306 || it == h.blocks.end())
            return ::testing::AssertionFailure() << r.who << " names " << r.pos << ", no block";
        const Heap::Block& k = it->second;
        if (k.free || k.wiped) return ::testing::AssertionFailure() << r.who << " names a free block at " << r.pos;
        if (k.kind != r.kind || k.owner != r.owner)
            return ::testing::AssertionFailure() << r.who << " names a block of kind " << k.kind << " owner " << k.owner;
        if (k.coded ? k.length >= r.length : k.length != r.length)
            return ::testing::AssertionFailure() << r.who << " holds " << r.length << " bytes, its block " << k.length;
        if (!named.insert(r.pos).second)
            return ::testing::AssertionFailure() << "block " << r.pos << " named twice (" << r.who << ")";
    }
    if (h.headerUsed < static_cast<int32_t>(named.size()))
        return ::testing::AssertionFailure() << "used count " << h.headerUsed << " below the " << named.size() << " named";
    if (std::abs(h.headerUsed - h.walkedUsed) > slack)
        return ::testing::AssertionFailure() << "used count " << h.headerUsed << ", " << h.walkedUsed << " in use";
    return ::testing::AssertionSuccess();
}

// The live records of a record file of recLen-byte records, by number; a
// header whose counts pass what the file holds, or a record of the counted
// ones that is cut short, fails.
inline ::testing::AssertionResult readRecords(const Bytes& b, unsigned recLen,
                                              std::map<int32_t, Bytes>* live) {
    using nble::U16;
    using nble::U32;
    if (b.size() < 20) return ::testing::AssertionFailure() << "record file shorter than its header";
    if (U16(b.data() + 2) != recLen) return ::testing::AssertionFailure() << "record length " << U16(b.data() + 2);
    const int64_t total = int64_t(U32(b.data() + 8)) + U32(b.data() + 16);
    if (20 + total * recLen > static_cast<int64_t>(b.size()))
        return ::testing::AssertionFailure() << "header counts " << total << " records, the file holds fewer";
    // The deleted chain: every link a deleted record, the count exact.
    std::set<int32_t> chained;
    for (int32_t at = static_cast<int32_t>(U32(b.data() + 12)); at;) {
        if (at < 1 || at > total || !chained.insert(at).second)
            return ::testing::AssertionFailure() << "deleted chain broken at " << at;
        const unsigned char* r = b.data() + 20 + int64_t(at - 1) * recLen;
        if (U16(r) != 2) return ::testing::AssertionFailure() << "chain names live record " << at;
        at = static_cast<int32_t>(U32(r + 2));
    }
    if (chained.size() != U32(b.data() + 16))
        return ::testing::AssertionFailure() << "deleted count " << U32(b.data() + 16) << ", chain " << chained.size();
    live->clear();
    for (int32_t n = 1; n <= total; ++n) {
        const unsigned char* r = b.data() + 20 + int64_t(n - 1) * recLen;
        if (U16(r) == 261) (*live)[n] = Bytes(r, r + recLen);
    }
    return ::testing::AssertionSuccess();
}

// A store of a record file and a heap file from their bytes: both sound, and
// every block the live records name (refsOf lists those of one record) a
// used block of its own record. live gets the live records.
using RefsOf = std::function<void(int32_t n, const Bytes& raw, std::vector<Ref>* refs)>;
inline ::testing::AssertionResult storeSound(const std::string& recordFile, unsigned recLen,
                                             const std::string& heapFile, const RefsOf& refsOf, int slack,
                                             std::map<int32_t, Bytes>* live) {
    Heap heap;
    ::testing::AssertionResult r = readHeap(storagetest::fileBytes(heapFile), &heap);
    if (!r) return r;
    r = readRecords(storagetest::fileBytes(recordFile), recLen, live);
    if (!r) return r;
    std::vector<Ref> refs;
    for (const auto& [n, raw] : *live) refsOf(n, raw, &refs);
    return ownersSound(heap, refs, slack);
}

// Files of one store, copied aside as the state every run starts from.
class Template {
public:
    explicit Template(std::vector<std::string> paths) : paths_(std::move(paths)) {
        for (const std::string& p : paths_)
            std::filesystem::copy_file(p, p + ".start", std::filesystem::copy_options::overwrite_existing);
    }
    void restore() const {
        for (const std::string& p : paths_)
            std::filesystem::copy_file(p + ".start", p, std::filesystem::copy_options::overwrite_existing);
    }

private:
    std::vector<std::string> paths_;
};

// Runs op in a child process on the template's files, ended by the crash
// seam right after its kth write, for k = 1, 2, ... until op completes (it
// returns 0 then). After each run, check(k, completed) looks at the files
// from this process. Returns the number of write points. end arms the seam
// that ends the child: a power loss after the kth write or at the kth commit
// instead of a death.
inline int atEveryWrite(const Template& start, const std::function<int()>& op,
                        const std::function<void(int k, bool completed)>& check,
                        void (*end)(long) = &kernel::KillAfterWrites) {
    for (int k = 1; k < 5000; ++k) {
        start.restore();
        cvtest::Workstation child([&](cvtest::Workstation&) {
            end(k);
            return op();
        });
        const int status = child.join();
        const bool completed = status != -1;
        EXPECT_TRUE(status == -1 || status == 0) << "the operation failed with " << status << " at write " << k;
        check(k, completed);
        if (completed || ::testing::Test::HasFatalFailure()) return k;
    }
    ADD_FAILURE() << "the operation never completed";
    return 0;
}

} // namespace crashtest
