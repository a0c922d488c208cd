// General records written by a workstation that dies at each write of an
// operation: afterwards another process finds every other record as it was,
// the record in flight as it was or as it was to be, no block named twice or
// named while free, and the store working on.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/storage/recmgr.h"
#include "tests/storage/crash_support.h"

namespace {

using crashtest::Bytes;
using storagetest::allocRecord;
using storagetest::fileBytes;
using storagetest::putBody;

Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 7 + seed * 13) % 251 + 1);
    return b;
}

// Mostly zeros, so that a compressible record codes; denser with a smaller step.
Bytes sparse(size_t n, size_t every, unsigned seed) {
    Bytes b(n, 0);
    for (size_t i = 0; i < n; i += every) b[i] = static_cast<unsigned char>(seed + i / every % 200 + 1);
    return b;
}

constexpr eRecTypes kPlain = 2023;
constexpr eRecTypes kPacked = 2028 | kRecCompressible;
constexpr eRecTypes kScrambled = 2998 | kRecEnciphered;
constexpr eRecTypes kPage = 2006 | kRecUnit1024 | kRecMultiple16;

class RecMgrCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.file("org");
        db.emplace(&errors, nullptr);
        CVFileSpec spec(base.c_str());
        ASSERT_EQ(store().Create(&spec, CVFile::kShareDenyNone, 6), 0);
    }
    NBRecordMgr& store() { return db->GetRecordMgr(); }
    void reopen() {
        store().Close();
        CVFileSpec spec(base.c_str());
        ASSERT_EQ(store().Open(&spec, CVFile::kShareDenyNone), 0);
    }
    int32_t add(eRecTypes type, const Bytes& body) {
        int32_t r = allocRecord(store(), type);
        if (!body.empty()) putBody(store(), r, body);
        model[r] = body;
        return r;
    }
    // A store with bodies of every storage kind and free space of several
    // classes between them, so that allocations split and frees merge.
    void fill() {
        add(kPlain, pattern(100, 1));
        const int32_t gap1 = add(kPlain, pattern(300, 2));
        add(kPacked, sparse(3000, 40, 3));
        add(kScrambled, pattern(250, 4));
        const int32_t gap2 = add(kPlain, pattern(2500, 5));
        add(kPage, pattern(2048, 6));
        add(kPlain, pattern(700, 7));
        const int32_t gap3 = add(kPlain, pattern(40, 8));
        add(kPlain, {});
        for (int32_t r : {gap1, gap2, gap3}) {
            ASSERT_EQ(store().FreeRec(r), 0);
            model.erase(r);
        }
    }
    std::vector<std::string> files() const { return {base + ".gfl", base + ".gvl"}; }

    // What a record reads as, or nullopt when it is not there (211).
    std::optional<Bytes> read(int32_t r, CVError* rc) {
        Bytes out(65535);
        unsigned short got = 0;
        *rc = store().ReadRec(r, out.data(), 0, 0, eLockNone, &got, static_cast<unsigned short>(out.size()));
        if (*rc == 211) return std::nullopt;
        out.resize(got);
        return out;
    }

    // The files from their bytes: the heap sound, every live slot's body a
    // block of its own record.
    void expectSound(int slack, const std::string& at) {
        std::map<int32_t, Bytes> live;
        auto refsOf = [](int32_t n, const Bytes& raw, std::vector<crashtest::Ref>* refs) {
            const stGenRecSlot s = stGenRecSlot::Decode(raw.data());
            if (s.dataPos)
                refs->push_back({s.dataPos, s.type, static_cast<uint32_t>(n), s.length, "record " + std::to_string(n)});
        };
        EXPECT_TRUE(crashtest::storeSound(base + ".gfl", 12, base + ".gvl", refsOf, slack, &live)) << at;
    }

    // After a death at write k of an operation on `flight` (from `before` to
    // `after`; nullopt: not there): the files are sound, every other record
    // reads as it was, the one in flight as before or after, and any record
    // the operation allocated holds nothing or `after`. Then the store works
    // on: every record is written again, one is freed and one made, and
    // everything reads back.
    void checkAfterDeath(int k, bool completed, int32_t flight, const std::optional<Bytes>& before,
                         const std::optional<Bytes>& after) {
        const std::string at = "killed after write " + std::to_string(k) + (completed ? " (completed)" : "");
        expectSound(1, at);
        reopen();
        std::map<int32_t, Bytes> live;
        crashtest::readRecords(fileBytes(base + ".gfl"), 12, &live);
        std::map<int32_t, Bytes> now; // what each live record holds now
        for (const auto& [n, raw] : live) {
            (void)raw;
            CVError rc = 0;
            std::optional<Bytes> got = read(n, &rc);
            if (n == flight || !model.count(n)) {
                // In flight, or made by the operation: as before or as after.
                const bool old = n == flight ? got == before : got && got->empty();
                EXPECT_TRUE(old || got == after) << at << ": record " << n << " reads neither old nor new (" << rc << ")";
                if (got) now[n] = *got;
            } else {
                EXPECT_EQ(rc, 0) << at << ": record " << n;
                EXPECT_TRUE(got == model.at(n)) << at << ": record " << n << " changed";
                now[n] = model.at(n);
            }
        }
        for (const auto& [n, body] : model) {
            EXPECT_TRUE(n == flight || live.count(n)) << at << ": record " << n << " is gone";
        }
        if (completed && flight) {
            CVError rc = 0;
            EXPECT_TRUE(read(flight, &rc) == after) << at;
        }
        // The store goes on: nothing the death left behind trips a later write.
        unsigned seed = 100 + static_cast<unsigned>(k);
        for (auto& [n, body] : now) {
            if (!live.count(n)) continue;
            const bool packed = stGenRecSlot::Decode(live.at(n).data()).Compressible();
            body = packed ? sparse(2000 + seed % 7 * 300, 30 + seed % 5, seed) : pattern(50 + seed * 37 % 900, seed);
            putBody(store(), n, body);
            ++seed;
        }
        if (!now.empty()) {
            ASSERT_EQ(store().FreeRec(now.begin()->first), 0) << at;
            now.erase(now.begin());
        }
        const int32_t fresh = allocRecord(store(), kPlain);
        putBody(store(), fresh, pattern(333, seed));
        now[fresh] = pattern(333, seed);
        for (const auto& [n, body] : now) {
            CVError rc = 0;
            EXPECT_TRUE(read(n, &rc) == body) << at << ": record " << n << " after more work (" << rc << ")";
        }
        store().Close();
        expectSound(1, at + ", then more work");
    }

    // Runs op against the filled store, killed at each of its writes (or
    // ended by the power-loss seam end).
    void crashEveryWrite(const char* what, const std::function<CVError(NBRecordMgr&)>& op, int32_t flight,
                         const std::optional<Bytes>& after, void (*end)(long) = &kernel::KillAfterWrites) {
        SCOPED_TRACE(what);
        const std::optional<Bytes> before =
            model.count(flight) ? std::optional<Bytes>(model.at(flight)) : std::nullopt;
        store().Close();
        crashtest::Template start(files());
        const int points = crashtest::atEveryWrite(
            start,
            [&] {
                NBDatabase mine(&errors, nullptr);
                CVFileSpec spec(base.c_str());
                if (mine.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone)) return 1;
                return static_cast<int>(op(mine.GetRecordMgr()));
            },
            [&](int k, bool completed) { checkAfterDeath(k, completed, flight, before, after); }, end);
        EXPECT_GT(points, 1);
        start.restore();
        reopen();
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    std::optional<NBDatabase> db;
    std::string base;
    std::map<int32_t, Bytes> model;
};

// An operation of a crash run: what it does, the record in flight and what
// that record is to hold after it (nullopt: not there).
struct Op {
    const char* what;
    int32_t flight;
    std::optional<Bytes> after;
    std::function<CVError(NBRecordMgr&)> run;
};

CVError write(NBRecordMgr& s, int32_t r, const Bytes& body, unsigned short offset = 0, unsigned short replace = 1) {
    CVError rc = s.LockRec(r, eLockUpdate, 1);
    unsigned short written = 0;
    if (!rc) rc = s.WriteRec(r, body.data(), offset, static_cast<unsigned short>(body.size()), replace, eLockNone, &written);
    return rc;
}

TEST_F(RecMgrCrashTest, EveryWriteOfEveryOperationLeavesOldOrNew) {
    fill();
    // Record numbers of the filled store: 1 plain 100, 3 coded 3000, 4
    // scrambled, 6 index page, 7 plain 700, 9 without body; 2, 5 and 8 freed.
    Bytes partial = model.at(7);
    partial.resize(900, 0);
    const Bytes tail = pattern(100, 40);
    std::copy(tail.begin(), tail.end(), partial.begin() + 800);
    const std::vector<Op> ops = {
        {"a new record with its first body", 0, pattern(500, 20),
         [](NBRecordMgr& s) {
             int32_t r = -1;
             CVError rc = s.AllocRec(kPlain, eLockUpdate, &r);
             unsigned short w = 0;
             const Bytes b = pattern(500, 20);
             return rc ? rc : s.WriteRec(r, b.data(), 0, 500, 1, eLockNone, &w);
         }},
        {"a new compressible record", 0, sparse(3072, 50, 21),
         [](NBRecordMgr& s) {
             int32_t r = -1;
             CVError rc = s.AllocRec(kPacked, eLockUpdate, &r);
             unsigned short w = 0;
             const Bytes b = sparse(3072, 50, 21);
             return rc ? rc : s.WriteRec(r, b.data(), 0, 3072, 1, eLockNone, &w);
         }},
        {"the same length in place", 1, pattern(100, 22), [](NBRecordMgr& s) { return write(s, 1, pattern(100, 22)); }},
        {"a longer body", 1, pattern(1900, 23), [](NBRecordMgr& s) { return write(s, 1, pattern(1900, 23)); }},
        {"a shorter body", 7, pattern(60, 24), [](NBRecordMgr& s) { return write(s, 7, pattern(60, 24)); }},
        {"a coded body that no longer fits", 3, sparse(3000, 9, 25), [](NBRecordMgr& s) { return write(s, 3, sparse(3000, 9, 25)); }},
        {"a coded body that shrinks in place", 3, sparse(3000, 300, 26),
         [](NBRecordMgr& s) { return write(s, 3, sparse(3000, 300, 26)); }},
        {"a scrambled body grows", 4, pattern(4000, 27), [](NBRecordMgr& s) { return write(s, 4, pattern(4000, 27)); }},
        {"an index page", 6, pattern(9000, 28), [](NBRecordMgr& s) { return write(s, 6, pattern(9000, 28)); }},
        {"part of a body past its end", 7, partial, [tail](NBRecordMgr& s) { return write(s, 7, tail, 800, 0); }},
        {"a first body", 9, pattern(80, 29), [](NBRecordMgr& s) { return write(s, 9, pattern(80, 29)); }},
        {"a free", 7, std::nullopt, [](NBRecordMgr& s) { return s.FreeRec(7); }},
        {"a free that merges", 1, std::nullopt, [](NBRecordMgr& s) { return s.FreeRec(1); }},
    };
    for (const Op& op : ops) crashEveryWrite(op.what, op.run, op.flight, op.after);
}

// A body that moves and a record freed, the machine losing its power at each
// of their writes and at each of their commits: the record reads as it was
// or as it was to be. The old block's free waits for a later commit of the
// body file and may be lost, leaving only space that nothing names.
TEST_F(RecMgrCrashTest, APowerLossAtEveryWriteAndCommitOfAMoveOrFreeLeavesOldOrNew) {
    fill();
    const std::vector<Op> ops = {
        {"a longer body", 1, pattern(1900, 23), [](NBRecordMgr& s) { return write(s, 1, pattern(1900, 23)); }},
        {"a shorter body", 7, pattern(60, 24), [](NBRecordMgr& s) { return write(s, 7, pattern(60, 24)); }},
        {"a coded body that no longer fits", 3, sparse(3000, 9, 25), [](NBRecordMgr& s) { return write(s, 3, sparse(3000, 9, 25)); }},
        {"a free", 4, std::nullopt, [](NBRecordMgr& s) { return s.FreeRec(4); }},
    };
    for (void (*end)(long) : {&kernel::PowerLossAtCommit, &kernel::PowerLossAfterWrites})
        for (const Op& op : ops) crashEveryWrite(op.what, op.run, op.flight, op.after, end);
}

TEST_F(RecMgrCrashTest, FreeingTheLastRecordEmptiesTheStoreOrLeavesItAsItWas) {
    const int32_t r = add(kPlain, pattern(300, 1));
    crashEveryWrite("the last record", [r](NBRecordMgr& s) { return s.FreeRec(r); }, r, std::nullopt);
}

} // namespace
