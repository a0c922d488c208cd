// Entry sets, index page maps and record files written by a workstation that
// dies at each write of an operation: another process then finds every other
// set, map and record as it was, the one in flight as it was or as it was to
// be, no block named twice or while free, and the store working on.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/storage/entryset.h"
#include "db/storage/fixedlen.h"
#include "db/storage/pagemap.h"
#include "tests/storage/crash_support.h"

namespace {

using crashtest::Bytes;
using storagetest::fileBytes;
using Members = std::set<int32_t>;

// A store of a record file and a heap file named after dir/db, a model of
// what its records hold, and an operation run and killed at each write.
template <class Store, class Value>
class PairCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        base.SetFullPath(dir.file("db").c_str());
        ASSERT_EQ(mgr.Create(base, CVFile::kShareDenyNone), 0);
    }
    virtual std::vector<std::string> files() const = 0;
    // After a death at write k of the operation on record `flight` (from
    // before to after; nullopt: not there).
    virtual void check(int k, bool completed, int32_t flight, const std::optional<Value>& before,
                       const std::optional<Value>& after) = 0;
    void crashEveryWrite(const char* what, const std::function<CVError(Store&)>& op, int32_t flight,
                         const std::optional<Value>& after) {
        SCOPED_TRACE(what);
        const std::optional<Value> before =
            model.count(flight) ? std::optional<Value>(model.at(flight)) : std::nullopt;
        mgr.Close();
        crashtest::Template start(files());
        const int points = crashtest::atEveryWrite(
            start,
            [&] {
                Store mine;
                if (mine.Open(base, CVFile::kShareDenyNone)) return 1;
                return static_cast<int>(op(mine));
            },
            [&](int k, bool completed) { check(k, completed, flight, before, after); });
        EXPECT_GT(points, 1);
        start.restore();
        ASSERT_EQ(mgr.Open(base, CVFile::kShareDenyNone), 0);
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVFileSpec base;
    Store mgr;
    std::map<int32_t, Value> model;
};

// ---- entry sets ----

Members spread(int32_t from, int32_t every, int n) {
    Members m;
    for (int i = 0; i < n; ++i) m.insert(from + i * every);
    return m;
}

Members joined(Members a, const Members& b) {
    a.insert(b.begin(), b.end());
    return a;
}

class EntrySetCrashTest : public PairCrashTest<NBBitStrRecMgr, Members> {
protected:
    std::vector<std::string> files() const override { return {dir.file("db.bfl"), dir.file("db.bvl")}; }
    int32_t add(const Members& m) {
        NBEntrySet s(&mgr);
        int32_t r = -1;
        EXPECT_EQ(s.AllocRec(eBitStrWhoMembers, eLockUpdate, &r, 0), 0);
        for (int32_t x : m) EXPECT_EQ(s.SetMember(x, 1), 0);
        EXPECT_EQ(s.Write(), 0);
        model[r] = m;
        return r;
    }
    std::optional<Members> read(int32_t r, NBBitStrRecMgr& store) {
        NBEntrySet s(&store);
        if (s.ReadAll(r, 0)) return std::nullopt;
        Members m;
        for (int32_t x = s.GetNext(1); x >= 0; x = s.GetNext(0)) m.insert(x);
        if (static_cast<int32_t>(m.size()) != s.Count()) return std::nullopt; // counts that lie
        return m;
    }
    void expectSound(const std::string& at, std::map<int32_t, Bytes>* liveOut = nullptr) {
        std::map<int32_t, Bytes> live;
        auto refsOf = [](int32_t n, const Bytes& raw, std::vector<crashtest::Ref>* refs) {
            const stBitStrRec img = stBitStrRec::Decode(raw.data());
            for (int i = 0; i < kEntrySetSections; ++i)
                if (img.slots[i].pos)
                    refs->push_back({img.slots[i].pos, img.type, static_cast<uint32_t>(img.ownRec),
                                     img.slots[i].length, "set " + std::to_string(n) + " section " + std::to_string(i)});
        };
        EXPECT_TRUE(crashtest::storeSound(dir.file("db.bfl"), 94, dir.file("db.bvl"), refsOf, 1, &live)) << at;
        if (liveOut) *liveOut = live;
    }
    void check(int k, bool completed, int32_t flight, const std::optional<Members>& before,
               const std::optional<Members>& after) override {
        const std::string at = "killed after write " + std::to_string(k) + (completed ? " (completed)" : "");
        std::map<int32_t, Bytes> live;
        expectSound(at, &live);
        NBBitStrRecMgr store;
        ASSERT_EQ(store.Open(base, CVFile::kShareDenyNone), 0);
        std::map<int32_t, Members> now;
        for (const auto& [n, raw] : live) {
            (void)raw;
            const std::optional<Members> got = read(n, store);
            if (n == flight) {
                EXPECT_TRUE(got == before || got == after) << at << ": set " << n << " reads neither old nor new";
            } else if (!model.count(n)) {
                // Made by the operation: empty, complete, or a record whose
                // first image never came (its number was never handed out).
                EXPECT_TRUE(!got || got->empty() || got == after) << at << ": new set " << n;
            } else {
                EXPECT_TRUE(got == model.at(n)) << at << ": set " << n << " changed";
            }
            if (got) now[n] = *got;
        }
        for (const auto& [n, m] : model) EXPECT_TRUE(n == flight || live.count(n)) << at << ": set " << n << " gone";
        // The store goes on: every set written again, one freed, one made.
        int32_t salt = k;
        for (auto& [n, m] : now) {
            NBEntrySet s(&store);
            ASSERT_EQ(s.Read(n, eLockUpdate), 0) << at;
            m = spread(salt * 11 % 60000, 3 + salt % 5, 20 + salt % 30);
            ASSERT_EQ(s.Clear(), 0);
            for (int32_t x : m) ASSERT_EQ(s.SetMember(x, 1), 0);
            ASSERT_EQ(s.Write(), 0) << at;
            ++salt;
        }
        if (!now.empty()) {
            ASSERT_EQ(store.FreeRec(now.begin()->first), 0) << at;
            now.erase(now.begin());
        }
        for (const auto& [n, m] : now) EXPECT_TRUE(read(n, store) == m) << at << ": set " << n << " after more work";
        store.Close();
        expectSound(at + ", then more work");
    }
};

// Changes set r to the members and writes it.
CVError rewrite(NBBitStrRecMgr& store, int32_t r, const Members& m) {
    NBEntrySet s(&store);
    CVError rc = s.Read(r, eLockUpdate);
    if (!rc) rc = s.Clear();
    for (int32_t x : m)
        if (!rc) rc = s.SetMember(x, 1);
    return rc ? rc : s.Write();
}

TEST_F(EntrySetCrashTest, EveryWriteOfEveryOperationLeavesOldOrNew) {
    // Sets over several sections, with free space between their blocks.
    const Members a = joined(spread(1, 5, 300), joined(spread(70000, 9, 40), spread(140000, 2, 50)));
    const int32_t ra = add(a);
    const int32_t gone = add(spread(3, 7, 900));
    const int32_t rb = add(joined(spread(10, 3, 200), spread(400000, 1, 10)));
    add(spread(200000, 13, 100));
    ASSERT_EQ(mgr.FreeRec(gone), 0);
    model.erase(gone);
    // Section 0 recoded, section 1 grows, section 2 emptied, section 5 new.
    const Members changed = joined(joined(spread(1, 4, 500), spread(70000, 2, 3000)), spread(330000, 17, 60));
    crashEveryWrite("sections change, empty and appear", [&](NBBitStrRecMgr& s) { return rewrite(s, ra, changed); },
                    ra, changed);
    // Dense sections are kept raw (8,192 bytes).
    Members dense;
    for (int32_t x = 0; x < 65536; x += 2) dense.insert(x);
    crashEveryWrite("a dense section", [&](NBBitStrRecMgr& s) { return rewrite(s, rb, dense); }, rb, dense);
    crashEveryWrite("a set freed", [&](NBBitStrRecMgr& s) { return s.FreeRec(ra); }, ra, std::nullopt);
    const Members fresh = spread(90000, 3, 400);
    crashEveryWrite("a new set",
                    [&](NBBitStrRecMgr& s) {
                        NBEntrySet t(&s);
                        int32_t r = -1;
                        CVError rc = t.AllocRec(eBitStrWhoMembers, eLockUpdate, &r, 0);
                        for (int32_t x : fresh)
                            if (!rc) rc = t.SetMember(x, 1);
                        return rc ? rc : t.Write();
                    },
                    0, fresh);
}

// ---- page maps ----

using Items = std::map<int32_t, uint16_t>; // entry -> page ID, the rest 0

class PageMapCrashTest : public PairCrashTest<NBIndexPageMapRecMgr, Items> {
protected:
    std::vector<std::string> files() const override { return {dir.file("db.pfl"), dir.file("db.pvl")}; }
    static CVError apply(NBIndexPageMapRecMgr& store, int32_t rec, const Items& pairs) {
        NBIndexPageMap map(&store);
        NBIndexPageMapUpdateList list(static_cast<uint16_t>(pairs.size()));
        for (const auto& [e, id] : pairs) list.Add(static_cast<uint32_t>(e), id);
        CVError rc = map.BeginSession(rec, 1);
        if (rc) return rc;
        rc = map.UpdateMap(list);
        CVError end = map.EndSession();
        return rc ? rc : end;
    }
    int32_t add(const Items& items) {
        int32_t r = -1;
        EXPECT_EQ(mgr.AllocRec(&r), 0);
        EXPECT_EQ(apply(mgr, r, items), 0);
        model[r] = items;
        return r;
    }
    void expectSound(const std::string& at, std::map<int32_t, Bytes>* liveOut = nullptr) {
        std::map<int32_t, Bytes> live;
        auto refsOf = [](int32_t n, const Bytes& raw, std::vector<crashtest::Ref>* refs) {
            const stIndexPageMapHdr h = stIndexPageMapHdr::Decode(raw.data());
            for (int i = 0; i < kPageMapSections; ++i)
                if (h.sections[i].pos)
                    refs->push_back({h.sections[i].pos, 0, 0, h.sections[i].length,
                                     "map " + std::to_string(n) + " section " + std::to_string(i)});
        };
        EXPECT_TRUE(crashtest::storeSound(dir.file("db.pfl"), 642, dir.file("db.pvl"), refsOf, 1, &live)) << at;
        if (liveOut) *liveOut = live;
    }
    // Every item of a map that the old or the new version sets, read back.
    // Items of the old version are read from the model.
    void check(int k, bool completed, int32_t flight, const std::optional<Items>&,
               const std::optional<Items>& after) override {
        const std::string at = "killed after write " + std::to_string(k) + (completed ? " (completed)" : "");
        std::map<int32_t, Bytes> live;
        expectSound(at, &live);
        NBIndexPageMapRecMgr store;
        ASSERT_EQ(store.Open(base, CVFile::kShareDenyNone), 0);
        for (const auto& [n, m] : model) {
            if (!live.count(n)) {
                EXPECT_TRUE(n == flight && !after) << at << ": map " << n << " gone";
                continue;
            }
            NBIndexPageMap map(&store);
            ASSERT_EQ(map.BeginSession(n, 0), 0) << at;
            std::set<int32_t> probes;
            for (const auto& [e, id] : m) probes.insert(e);
            if (n == flight && after)
                for (const auto& [e, id] : *after) probes.insert(e);
            for (int32_t e : probes) {
                uint16_t got = 0xFFFF;
                ASSERT_EQ(map.GetPageID(e, &got), 0) << at;
                const uint16_t old = m.count(e) ? m.at(e) : 0;
                const uint16_t neu = after && after->count(e) ? after->at(e) : old;
                EXPECT_TRUE(got == old || (n == flight && got == neu))
                    << at << ": map " << n << " entry " << e << " reads " << got;
            }
            map.EndSession();
        }
        // The maps go on: each written again, one freed.
        uint16_t salt = static_cast<uint16_t>(k);
        for (const auto& [n, raw] : live) {
            (void)raw;
            Items more;
            for (int i = 0; i < 5; ++i) more[(salt * 977 + i * 20011) % 200000] = static_cast<uint16_t>(salt + i + 1);
            ASSERT_EQ(apply(store, n, more), 0) << at;
            ++salt;
        }
        if (!live.empty()) {
            ASSERT_EQ(store.FreeRec(live.begin()->first), 0) << at;
        }
        store.Close();
        expectSound(at + ", then more work");
    }
};

TEST_F(PageMapCrashTest, EveryWriteOfEveryOperationLeavesOldOrNew) {
    const int32_t a = add({{5, 1}, {100, 2}, {8200, 3}, {17000, 4}});
    const int32_t b = add({{7, 9}, {3000, 8}, {40000, 7}});
    const int32_t c = add({{1, 5}, {9000, 6}});
    // Section 0 in place, section 1 grows to a new block, section 6 is new.
    const Items change{{5, 11}, {8200 + 4000, 12}, {6 * 8192 + 10, 13}};
    Items after = model.at(a);
    for (const auto& [e, id] : change) after[e] = id;
    crashEveryWrite("several sections", [&](NBIndexPageMapRecMgr& s) { return apply(s, a, change); }, a, after);
    // One item of a section not in memory: two bytes into its block.
    Items one = model.at(b);
    one[3000] = 77;
    crashEveryWrite("one item", [&](NBIndexPageMapRecMgr& s) { return apply(s, b, {{3000, 77}}); }, b, one);
    crashEveryWrite("a map freed", [&](NBIndexPageMapRecMgr& s) { return s.FreeRec(c); }, c, std::nullopt);
}

// ---- record files ----

TEST(RecordFileCrashTest, AllocationsAndFreesLeaveCountsTheFileHolds) {
    // A record file on its own: every counted record is in the file whole,
    // the chain is sound, and a rebuild that counts the file's length finds
    // only whole records, live or deleted.
    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVFileSpec spec(dir.file("r.bfl").c_str());
    constexpr unsigned short kLen = 94;
    {
        NBFixedLenFileMgr f(nullptr);
        ASSERT_EQ(f.Create(&spec, kLen, 1000, 1, CVFile::kShareDenyNone), 0);
        for (int i = 0; i < 6; ++i) {
            int32_t r = -1;
            ASSERT_EQ(f.AllocRec(eLockNone, &r), 0);
            Bytes img(kLen, static_cast<unsigned char>(0x40 + r));
            ASSERT_EQ(f.WriteRec(r, img.data(), kLen), 0);
        }
        ASSERT_EQ(f.FreeRec(2), 0);
    }
    const std::string path = dir.file("r.bfl");
    struct Op {
        const char* what;
        std::function<CVError(NBFixedLenFileMgr&)> run;
    };
    const Op ops[] = {
        {"an allocation from the chain", [](NBFixedLenFileMgr& f) { int32_t r; return f.AllocRec(eLockUpdate, &r); }},
        {"two allocations, the second at the end",
         [](NBFixedLenFileMgr& f) {
             int32_t r;
             CVError rc = f.AllocRec(eLockNone, &r);
             return rc ? rc : f.AllocRec(eLockNone, &r);
         }},
        {"a free", [](NBFixedLenFileMgr& f) { return f.FreeRec(5); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.what);
        crashtest::Template start({path});
        crashtest::atEveryWrite(
            start,
            [&] {
                NBFixedLenFileMgr f(nullptr);
                if (f.Open(&spec, CVFile::kShareDenyNone)) return 1;
                return static_cast<int>(op.run(f));
            },
            [&](int k, bool) {
                const Bytes b = fileBytes(path);
                std::map<int32_t, Bytes> live;
                ASSERT_TRUE(crashtest::readRecords(b, kLen, &live)) << "write " << k;
                EXPECT_EQ((b.size() - 20) % kLen, 0u) << "a record cut short, write " << k;
                // The records written before are as they were (record 5 may be freed).
                for (int32_t r : {1, 3, 4, 6})
                    EXPECT_TRUE(live.count(r) && live.at(r)[5] == 0x40 + r) << "record " << r << ", write " << k;
                NBFixedLenFileMgr rebuilt(nullptr);
                ASSERT_EQ(rebuilt.EnterRebuildMode(kLen, 1000), 0);
                ASSERT_EQ(rebuilt.Open(&spec, CVFile::kShareDenyNone), 0);
                for (int32_t r = 1; r <= rebuilt.Header().Total(); ++r) {
                    Bytes img(kLen);
                    const CVError rc = rebuilt.ReadRec(r, img.data(), kLen);
                    EXPECT_TRUE(rc == 0 || rc == 211) << "record " << r << " reads " << rc << ", write " << k;
                }
                rebuilt.Close();
                // And it goes on: two allocations and a free.
                NBFixedLenFileMgr f(nullptr);
                ASSERT_EQ(f.Open(&spec, CVFile::kShareDenyNone), 0);
                int32_t x = -1, y = -1;
                ASSERT_EQ(f.AllocRec(eLockNone, &x), 0) << "write " << k;
                ASSERT_EQ(f.AllocRec(eLockNone, &y), 0) << "write " << k;
                EXPECT_NE(x, y);
                EXPECT_EQ(live.count(x) + live.count(y), 0u) << "a live record handed out again, write " << k;
                ASSERT_EQ(f.FreeRec(x), 0);
                f.Close();
                ASSERT_TRUE(crashtest::readRecords(fileBytes(path), kLen, &live)) << "write " << k;
            });
        start.restore();
    }
}

} // namespace
