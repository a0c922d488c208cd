// Index page maps: record bytes, sessions, the growth of a section's stored
// length, update lists against a std::map model, damaged records, and a
// second workstation that reads again only the sections whose counts moved.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/storage/pagemap.h"
#include "os/nbmemory.h"
#include "platform/kernel/kfault.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Pairs = std::vector<std::pair<uint32_t, uint16_t>>;

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PageMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        base.SetFullPath(dir.file("db").c_str());
        ASSERT_EQ(mgr.Create(base, CVFile::kShareDenyNone), 0);
        ASSERT_EQ(mgr.AllocRec(&rec), 0);
    }
    void TearDown() override { kernel::ClearFaults(); }

    // One update session applying the pairs as one list.
    CVError update(NBIndexPageMap& map, const Pairs& pairs) {
        NBIndexPageMapUpdateList list(static_cast<uint16_t>(pairs.size()));
        for (auto& [r, id] : pairs) EXPECT_EQ(list.Add(r, id), 0);
        CVError rc = map.BeginSession(rec, 1);
        if (rc) return rc;
        rc = map.UpdateMap(list);
        CVError end = map.EndSession();
        return rc ? rc : end;
    }
    uint16_t pageOf(NBIndexPageMap& map, int32_t entry) {
        uint16_t id = 0xFFFF;
        EXPECT_EQ(map.GetPageID(entry, &id), 0) << entry;
        return id;
    }
    stIndexPageMapHdr stored() {
        stIndexPageMapHdr h;
        EXPECT_EQ(mgr.ReadRec(rec, &h), 0);
        return h;
    }
    Bytes sectionBytes(int s) {
        stIndexPageMapHdr h = stored();
        Bytes b(16384, 0xEE);
        EXPECT_EQ(mgr.ReadSection(h.sections[s], b.data()), 0);
        b.resize(h.sections[s].length);
        return b;
    }

    // The .pvl blocks, used and free, follow each other from the header to
    // the end of the file; the used ones are those named, and at most
    // `lost` others (whole blocks that a failed write could not give back).
    ::testing::AssertionResult heapTiles(const std::set<uint32_t>& named, size_t lost = 0) {
        const Bytes b = fileBytes(dir.file("db.pvl"));
        auto u16 = [&](size_t at) { return uint32_t(b[at] | (b[at + 1] << 8)); };
        std::set<uint32_t> used;
        size_t p = 1296;
        while (p + 10 <= b.size()) {
            uint32_t size = u16(p);
            if (u16(p + 4) != 1) {
                if (b[p + 2] != 7) return ::testing::AssertionFailure() << "no map block at " << p;
                const uint32_t step = ((b[p + 2] & 1) ? 1024u : 16u) * (((b[p + 2] >> 1) & 0x3F) + 1u);
                size = (size + 10 + step - 1) / step * step;
                used.insert(static_cast<uint32_t>(p + 10));
            }
            if (size == 0) return ::testing::AssertionFailure() << "no block at " << p;
            p += size;
        }
        if (p != b.size()) return ::testing::AssertionFailure() << "blocks end at " << p << " of " << b.size();
        for (uint32_t x : named)
            if (!used.count(x)) return ::testing::AssertionFailure() << "block " << x << " not in use";
        if (used.size() > named.size() + lost)
            return ::testing::AssertionFailure() << used.size() << " used blocks, " << named.size() << " named";
        return ::testing::AssertionSuccess();
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    CVFileSpec base;
    NBIndexPageMapRecMgr mgr{&errors};
    int32_t rec = -1;
};

TEST_F(PageMapTest, NewRecordIsAllZero) {
    EXPECT_EQ(rec, 1);
    Bytes b = fileBytes(dir.file("db.pfl"));
    ASSERT_EQ(b.size(), 20u + 642u);
    Bytes want(642, 0);
    want[0] = 0x05, want[1] = 0x01; // the record file's live status
    EXPECT_EQ(Bytes(b.begin() + 20, b.end()), want);
    EXPECT_EQ(fileBytes(dir.file("db.pvl")).size(), 1296u);
    EXPECT_EQ(mgr.FixedFile().LockSlotsInUse(), 0);
}

TEST_F(PageMapTest, SettingOneItemOfAnEmptySection) {
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(update(map, {{8192 * 2 + 100, 7}}), 0);
    stIndexPageMapHdr h = stored();
    EXPECT_EQ(h.sections[2].length, 256);
    EXPECT_EQ(h.sections[2].writeCount, 1u);
    EXPECT_NE(h.sections[2].pos, 0u);
    Bytes want(256, 0);
    want[200] = 7;
    EXPECT_EQ(sectionBytes(2), want);
    ASSERT_EQ(map.BeginSession(rec, 0), 0);
    EXPECT_EQ(pageOf(map, 8192 * 2 + 100), 7);
    EXPECT_EQ(pageOf(map, 8192 * 2 + 101), 0);
    EXPECT_EQ(pageOf(map, 8192 * 2 + 5000), 0); // past the stored length
    EXPECT_EQ(pageOf(map, 524287), 0);          // a section never stored
    ASSERT_EQ(map.EndSession(), 0);
}

TEST_F(PageMapTest, StoredLengthGrowsInStepsAndKeepsItems) {
    NBIndexPageMap map(&mgr);
    struct Step {
        int32_t item;
        uint16_t length;
    } steps[] = {{0, 128}, {63, 128}, {64, 256}, {200, 512}, {2100, 4224}, {8191, 16384}};
    std::map<int32_t, uint16_t> model;
    uint16_t id = 1;
    for (const Step& s : steps) {
        ASSERT_EQ(update(map, {{uint32_t(8192 * 5 + s.item), id}}), 0) << s.item;
        model[s.item] = id++;
        EXPECT_EQ(stored().sections[5].length, s.length) << s.item;
        // A fresh map reads the block as stored.
        NBIndexPageMap fresh(&mgr);
        ASSERT_EQ(fresh.BeginSession(rec, 0), 0);
        for (int32_t i = 0; i < 8192; i += 1 + (i % 97))
            EXPECT_EQ(pageOf(fresh, 8192 * 5 + i), model.count(i) ? model[i] : 0) << i;
        for (auto& [i, v] : model) EXPECT_EQ(pageOf(fresh, 8192 * 5 + i), v);
        fresh.EndSession();
    }
    EXPECT_EQ(stored().sections[5].writeCount, 6u);
}

TEST_F(PageMapTest, SectionsAreAppliedInOrderAndSplitAtTheirBounds) {
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(update(map, {{8191, 3}, {8192, 4}}), 0);
    stIndexPageMapHdr h = stored();
    EXPECT_EQ(h.sections[0].length, 16384);
    EXPECT_EQ(h.sections[1].length, 128);
    EXPECT_EQ(h.sections[2].length, 0);
    // Pairs for sections 6, 3 and 1 in that order: section 3 is written
    // before section 6 (its new block comes first in the heap file).
    NBIndexPageMap other(&mgr);
    ASSERT_EQ(update(other, {{8192 * 6, 8}, {8192 * 3 + 1, 9}, {8192 * 1 + 1, 5}}), 0);
    h = stored();
    EXPECT_LT(h.sections[3].pos, h.sections[6].pos);
    EXPECT_EQ(h.sections[1].writeCount, 2u);
    ASSERT_EQ(map.BeginSession(rec, 0), 0);
    EXPECT_EQ(pageOf(map, 8191), 3);
    EXPECT_EQ(pageOf(map, 8192), 4);
    EXPECT_EQ(pageOf(map, 8193), 5);
    EXPECT_EQ(pageOf(map, 8192 * 3 + 1), 9);
    EXPECT_EQ(pageOf(map, 8192 * 6), 8);
    ASSERT_EQ(map.EndSession(), 0);
}

TEST_F(PageMapTest, OneItemOfASectionNotInMemoryIsWrittenInPlace) {
    NBIndexPageMap first(&mgr);
    ASSERT_EQ(update(first, {{10, 1}, {20, 2}}), 0);
    const stIndexPageMapHdr before = stored();
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(update(map, {{20, 6}}), 0);
    EXPECT_EQ(map.Section(0), nullptr); // never read into memory
    stIndexPageMapHdr h = stored();
    EXPECT_EQ(h.sections[0].pos, before.sections[0].pos);
    EXPECT_EQ(h.sections[0].writeCount, before.sections[0].writeCount + 1);
    // The first map's cached section moved on: it is read again.
    ASSERT_EQ(first.BeginSession(rec, 0), 0);
    EXPECT_EQ(pageOf(first, 20), 6);
    EXPECT_EQ(pageOf(first, 10), 1);
    EXPECT_EQ(first.Section(0)->Loads(), 2u);
    ASSERT_EQ(first.EndSession(), 0);
    // An item outside the stored length goes the long way and grows it.
    ASSERT_EQ(update(map, {{1000, 2}}), 0);
    EXPECT_NE(map.Section(0), nullptr);
    EXPECT_EQ(stored().sections[0].length, 2048);
}

// While an operation defers the heap's frees, one item changed goes into a
// new block that holds the whole section (the other items as they were),
// the old block stays as it was until the noted frees are made, and a second
// change within the same deferral rewrites the new block where it is.
TEST_F(PageMapTest, OneItemWhileFreesAreDeferredMovesTheWholeSectionToANewBlock) {
    NBIndexPageMap first(&mgr);
    ASSERT_EQ(update(first, {{10, 1}, {20, 2}, {3000, 3}}), 0);
    const stIndexPageMapHdr before = stored();
    const Bytes old = sectionBytes(0);
    ASSERT_EQ(old.size(), 6016u);

    mgr.HeapFile().DeferFrees(true);
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(update(map, {{20, 6}}), 0);
    EXPECT_EQ(map.Section(0), nullptr); // never read into memory
    const stIndexPageMapHdr moved = stored();
    EXPECT_NE(moved.sections[0].pos, before.sections[0].pos);
    EXPECT_EQ(moved.sections[0].length, before.sections[0].length);
    EXPECT_EQ(moved.sections[0].writeCount, before.sections[0].writeCount + 1);
    Bytes want = old;
    want[40] = 6;
    EXPECT_EQ(sectionBytes(0), want);
    // The block the record named before still holds what it held.
    Bytes kept(16384, 0xEE);
    ASSERT_EQ(mgr.ReadSection(before.sections[0], kept.data()), 0);
    kept.resize(old.size());
    EXPECT_EQ(kept, old);

    ASSERT_EQ(update(map, {{3000, 9}}), 0);
    EXPECT_EQ(stored().sections[0].pos, moved.sections[0].pos); // made in this deferral: in place
    want[6000] = 9;
    EXPECT_EQ(sectionBytes(0), want);
    mgr.HeapFile().FreePending();
    mgr.HeapFile().DeferFrees(false);
    EXPECT_TRUE(heapTiles({moved.sections[0].pos}));

    ASSERT_EQ(first.BeginSession(rec, 0), 0);
    EXPECT_EQ(pageOf(first, 10), 1);
    EXPECT_EQ(pageOf(first, 20), 6);
    EXPECT_EQ(pageOf(first, 3000), 9);
    ASSERT_EQ(first.EndSession(), 0);
}

TEST_F(PageMapTest, BehavesLikeAMapUnderRandomLists) {
    std::mt19937 rng(17);
    std::map<int32_t, uint16_t> model;
    NBIndexPageMap map(&mgr);
    for (int round = 0; round < 40; ++round) {
        Pairs pairs;
        const int n = 1 + static_cast<int>(rng() % 30);
        for (int k = 0; k < n; ++k) {
            int32_t r = rng() % 3 ? static_cast<int32_t>(rng() % 40000)
                                  : static_cast<int32_t>(rng() % 524288);
            uint16_t id = static_cast<uint16_t>(rng() % 5 ? rng() % 400 : 0);
            pairs.push_back({uint32_t(r), id});
            model[r] = id; // a later pair of the list wins
        }
        ASSERT_EQ(update(map, pairs), 0);
        NBIndexPageMap& reader = round % 2 ? map : *new NBIndexPageMap(&mgr);
        ASSERT_EQ(reader.BeginSession(rec, 0), 0);
        for (auto& [r, id] : model) ASSERT_EQ(pageOf(reader, r), id) << r;
        for (int k = 0; k < 50; ++k) {
            int32_t r = static_cast<int32_t>(rng() % 524288);
            ASSERT_EQ(pageOf(reader, r), model.count(r) ? model[r] : 0) << r;
        }
        ASSERT_EQ(reader.EndSession(), 0);
        if (&reader != &map) delete &reader;
    }
    for (const stPageMapSectionInfo& s : stored().sections) {
        EXPECT_EQ(s.length % 128, 0);
        EXPECT_LE(s.length, 16384);
    }
}

TEST_F(PageMapTest, DiscardedSectionsAreReadAgain) {
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(update(map, {{10, 1}, {8192 + 10, 2}}), 0);
    ASSERT_EQ(map.BeginSession(rec, 0), 0);
    EXPECT_EQ(pageOf(map, 10), 1);
    EXPECT_EQ(pageOf(map, 8192 + 10), 2);
    ASSERT_EQ(map.EndSession(), 0);
    const uint32_t loads = map.Section(0)->Loads();
    ASSERT_EQ(map.BeginSession(rec, 0), 0);
    EXPECT_EQ(pageOf(map, 10), 1); // the counts did not move: kept
    EXPECT_EQ(map.Section(0)->Loads(), loads);
    ASSERT_EQ(map.EndSession(), 0);
    NBDiscardableMemory::DiscardAllForTest();
    ASSERT_EQ(map.BeginSession(rec, 0), 0);
    EXPECT_EQ(pageOf(map, 10), 1);
    EXPECT_EQ(pageOf(map, 8192 + 10), 2);
    EXPECT_EQ(map.Section(0)->Loads(), loads + 1);
    ASSERT_EQ(map.EndSession(), 0);
}

TEST_F(PageMapTest, SessionRules) {
    NBIndexPageMap map(&mgr);
    uint16_t id = 0;
    EXPECT_EQ(map.GetPageID(1, &id), 206);
    NBIndexPageMapUpdateList list(4);
    list.Add(5, 1);
    EXPECT_EQ(map.UpdateMap(list), 206);
    ASSERT_EQ(map.BeginSession(rec, 0), 0);
    EXPECT_EQ(map.BeginSession(rec, 0), 206);
    EXPECT_EQ(map.UpdateMap(list), 206); // not an update session
    EXPECT_EQ(map.GetPageID(524288, &id), 215);
    EXPECT_EQ(map.GetPageID(-1, &id), 215);
    ASSERT_EQ(map.EndSession(), 0);
    EXPECT_EQ(map.EndSession(), 0); // outside a session: nothing
    ASSERT_EQ(map.BeginSession(rec, 1), 0);
    NBIndexPageMapUpdateList bad(2);
    bad.Add(7, 1);
    bad.Add(524288, 2);
    EXPECT_EQ(map.UpdateMap(bad), 215);
    ASSERT_EQ(map.EndSession(), 0);
    EXPECT_EQ(stored().sections[0].length, 0); // nothing of the list was applied
    NBIndexPageMapUpdateList full(1);
    EXPECT_EQ(full.Add(1, 1), 0);
    EXPECT_EQ(full.Add(2, 1), 215);
    EXPECT_EQ(map.BeginSession(999, 0), 211); // no such record
    EXPECT_FALSE(map.InSession());
}

TEST_F(PageMapTest, DestroyingAMapEndsItsSession) {
    {
        NBIndexPageMap map(&mgr);
        ASSERT_EQ(map.BeginSession(rec, 1), 0);
        NBIndexPageMapUpdateList list(2);
        list.Add(70000, 12);
        list.Add(70001, 13);
        ASSERT_EQ(map.UpdateMap(list), 0);
    }
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(map.BeginSession(rec, 0), 0);
    EXPECT_EQ(pageOf(map, 70000), 12);
    EXPECT_EQ(pageOf(map, 70001), 13);
    ASSERT_EQ(map.EndSession(), 0);
}

TEST_F(PageMapTest, FailedRecordWriteKeepsTheSessionOpen) {
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(map.BeginSession(rec, 1), 0);
    NBIndexPageMapUpdateList list(1);
    list.Add(3, 4);
    ASSERT_EQ(map.UpdateMap(list), 0);
    // The section block was written; the record's write fails.
    kernel::InjectFault(kernel::FaultOp::Write, EIO, 1);
    EXPECT_NE(map.EndSession(), 0);
    EXPECT_TRUE(map.InSession());
    kernel::ClearFaults();
    ASSERT_EQ(map.EndSession(), 0);
    EXPECT_EQ(stored().sections[0].length, 128);
    EXPECT_EQ(mgr.FixedFile().LockSlotsInUse(), 0);
}

// A section write that fails at any one file write, even one that moved the
// block, leaves the section dirty with the block's position and length in
// step: the end of the session writes it, and nothing is lost or leaked.
TEST_F(PageMapTest, FailedSectionWriteIsWrittenAtTheEnd) {
    std::vector<int32_t> recs;
    bool reached = true;
    for (int skip = 0; reached; ++skip) {
        int32_t r = rec;
        if (skip) {
            ASSERT_EQ(mgr.AllocRec(&r), 0);
        }
        recs.push_back(r);
        NBIndexPageMap map(&mgr);
        rec = r;
        ASSERT_EQ(update(map, {{5, 1}, {6, 2}}), 0);
        ASSERT_EQ(map.BeginSession(r, 1), 0);
        NBIndexPageMapUpdateList list(1);
        list.Add(8000, 7); // the stored length grows past the block: it moves
        kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, skip);
        CVError rc = map.UpdateMap(list);
        kernel::ClearFaults();
        reached = rc != 0;
        if (reached) {
            EXPECT_EQ(rc, 108) << "skip " << skip;
        }
        ASSERT_EQ(map.EndSession(), 0) << "skip " << skip;
        stIndexPageMapHdr h = stored();
        EXPECT_EQ(h.sections[0].length, 16128) << "skip " << skip;
        NBIndexPageMap other(&mgr);
        ASSERT_EQ(other.BeginSession(r, 0), 0);
        EXPECT_EQ(pageOf(other, 5), 1) << "skip " << skip;
        EXPECT_EQ(pageOf(other, 6), 2) << "skip " << skip;
        EXPECT_EQ(pageOf(other, 8000), 7) << "skip " << skip;
        EXPECT_EQ(pageOf(other, 7999), 0) << "skip " << skip;
        ASSERT_EQ(other.EndSession(), 0);
        // One block per record, the blocks and free blocks tiling the file.
        EXPECT_EQ(mgr.HeapFile().NumRecs(), static_cast<int32_t>(recs.size())) << "skip " << skip;
        std::set<uint32_t> named;
        for (int32_t x : recs) {
            stIndexPageMapHdr hx;
            ASSERT_EQ(mgr.ReadRec(x, &hx), 0);
            named.insert(hx.sections[0].pos);
        }
        EXPECT_TRUE(heapTiles(named, recs.size())) << "skip " << skip;
        EXPECT_EQ(mgr.FixedFile().LockSlotsInUse(), 0);
    }
    EXPECT_GT(recs.size(), 3u);
}

TEST_F(PageMapTest, FreeingTheLastRecordEmptiesBothFiles) {
    int32_t second = -1;
    ASSERT_EQ(mgr.AllocRec(&second), 0);
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(update(map, {{5, 1}, {300000, 2}}), 0);
    ASSERT_EQ(mgr.FreeRec(second), 0);
    EXPECT_GT(fileBytes(dir.file("db.pvl")).size(), 1296u);
    ASSERT_EQ(mgr.FreeRec(rec), 0);
    EXPECT_EQ(fileBytes(dir.file("db.pfl")).size(), 20u);
    EXPECT_EQ(fileBytes(dir.file("db.pvl")).size(), 1296u);
}

TEST_F(PageMapTest, DamagedRecordsGiveCodes) {
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(update(map, {{5, 1}}), 0);
    stIndexPageMapHdr good = stored();
    struct Case {
        const char* what;
        stPageMapSectionInfo info;
        CVError want;
    } cases[] = {
        {"length past the section", {1, good.sections[0].pos, 16512}, 212},
        {"length past the block's end of file", {1, good.sections[0].pos, 16384}, 107},
        {"block past the end", {1, 0x7FFFFF00u, 128}, 107},
    };
    for (const Case& c : cases) {
        stIndexPageMapHdr h = good;
        h.sections[0] = c.info;
        ASSERT_EQ(mgr.WriteRec(rec, h), 0);
        NBIndexPageMap reader(&mgr);
        ASSERT_EQ(reader.BeginSession(rec, 0), 0);
        uint16_t id = 0xFFFF;
        EXPECT_EQ(reader.GetPageID(5, &id), c.want) << c.what;
        EXPECT_EQ(id, 0) << c.what;
        ASSERT_EQ(reader.EndSession(), 0);
    }
}

TEST_F(PageMapTest, AMapOfTheDatabaseUsesItsStore) {
    NBDatabase db(&errors, nullptr);
    NBIndexPageMapRecMgr& store = db.GetPageMapRecMgr();
    CVFileSpec other(dir.file("other").c_str());
    ASSERT_EQ(store.Create(other, CVFile::kShareDenyNone), 0);
    int32_t r = -1;
    ASSERT_EQ(store.AllocRec(&r), 0);
    NBIndexPageMap map(db);
    ASSERT_EQ(map.BeginSession(r, 1), 0);
    NBIndexPageMapUpdateList list(1);
    list.Add(12, 3);
    ASSERT_EQ(map.UpdateMap(list), 0);
    ASSERT_EQ(map.EndSession(), 0);
    EXPECT_GT(fileBytes(dir.file("other.pvl")).size(), 1296u);
}

TEST_F(PageMapTest, FilesDeleteAndRename) {
    CVFileSpec moved(dir.file("moved").c_str());
    ASSERT_EQ(mgr.Rename(moved), 0);
    EXPECT_TRUE(mgr.IsOpen());
    EXPECT_EQ(fileBytes(dir.file("moved.pfl")).size(), 20u + 642u);
    ASSERT_EQ(mgr.Delete(), 0);
    EXPECT_FALSE(mgr.IsOpen());
    EXPECT_TRUE(fileBytes(dir.file("moved.pvl")).empty());
}

// A second workstation changes one section; the first reads again exactly
// that section at its next session.
TEST_F(PageMapTest, AnotherWorkstationsWriteIsReadAgainSectionBySection) {
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(update(map, {{10, 1}, {8192 * 3 + 10, 2}, {8192 * 9, 3}}), 0);
    ASSERT_EQ(map.BeginSession(rec, 0), 0);
    EXPECT_EQ(pageOf(map, 10), 1);
    EXPECT_EQ(pageOf(map, 8192 * 3 + 10), 2);
    ASSERT_EQ(map.EndSession(), 0);
    const uint32_t loads0 = map.Section(0)->Loads();
    const uint32_t loads3 = map.Section(3)->Loads();
    const int32_t r = rec;
    cvtest::Workstation other([this, r](cvtest::Workstation& ws) {
        NBIndexPageMapRecMgr m2;
        if (m2.Open(base, CVFile::kShareDenyNone)) return 1;
        NBIndexPageMap theirs(&m2);
        if (theirs.BeginSession(r, 1)) return 2;
        NBIndexPageMapUpdateList list(2);
        list.Add(8192 * 3 + 11, 40); // grows nothing: same block, new count
        list.Add(8192 * 3 + 900, 41);
        if (theirs.UpdateMap(list) || theirs.EndSession()) return 3;
        ws.signal('w');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'w');
    ASSERT_EQ(map.BeginSession(rec, 0), 0);
    EXPECT_EQ(pageOf(map, 10), 1);
    EXPECT_EQ(pageOf(map, 8192 * 3 + 10), 2);
    EXPECT_EQ(pageOf(map, 8192 * 3 + 11), 40);
    EXPECT_EQ(pageOf(map, 8192 * 3 + 900), 41);
    ASSERT_EQ(map.EndSession(), 0);
    EXPECT_EQ(map.Section(0)->Loads(), loads0);
    EXPECT_EQ(map.Section(3)->Loads(), loads3 + 1);
    other.release();
    EXPECT_EQ(other.join(), 0);
}


// Within an operation that keeps the locks it lets go, an update session's
// record is read once: its write at the session's end reads nothing of the
// record file, nor does a second session on the record in the same
// operation. Meanwhile the record is shut to other workstations; once the
// operation ends, the next session reads what another one wrote.
TEST_F(PageMapTest, ARecordReadWithinAnOperationIsNotReadAgain) {
    NBIndexPageMap map(&mgr);
    ASSERT_EQ(update(map, {{10, 1}, {20, 2}}), 0);
    const int32_t r = rec;
    cvtest::Workstation other([this, r](cvtest::Workstation& ws) {
        NBIndexPageMapRecMgr m2;
        if (m2.Open(base, CVFile::kShareDenyNone)) return 1;
        m2.FixedFile().SetLockMode(CVFile::kLockNoWait);
        ws.signal('o');
        uint16_t id = 40;
        for (char step; (step = ws.waitParent()) != 'q';) {
            NBIndexPageMap theirs(&m2);
            if (theirs.BeginSession(r, 1)) {
                ws.signal('r');
                continue;
            }
            NBIndexPageMapUpdateList list(1);
            list.Add(20, id);
            const CVError rc = theirs.UpdateMap(list);
            const CVError end = theirs.EndSession();
            if (!rc && !end) ++id;
            ws.signal(rc || end ? 'x' : 'w');
        }
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'o');
    auto step = [&](char tag) {
        other.release(tag);
        return other.waitChild();
    };

    CVFile::KeepReleasedLocks(true);
    const uint32_t count = stored().sections[0].writeCount;
    EXPECT_EQ(map.BeginSession(rec, 1), 0);
    NBIndexPageMapUpdateList list(1);
    list.Add(10, 3);
    EXPECT_EQ(map.UpdateMap(list), 0);
    // Every read of the system failing: the record's write needs none.
    kernel::InjectFault(kernel::FaultOp::Read, EIO, -1);
    EXPECT_EQ(map.EndSession(), 0);
    EXPECT_FALSE(map.InSession());
    // Nor does the next session's read of the record.
    EXPECT_EQ(map.BeginSession(rec, 0), 0);
    kernel::ClearFaults();
    EXPECT_EQ(map.Header().sections[0].writeCount, count + 1);
    EXPECT_EQ(pageOf(map, 10), 3);
    EXPECT_EQ(pageOf(map, 20), 2);
    EXPECT_EQ(map.EndSession(), 0);
    // The record is shut to the other workstation while the operation runs.
    EXPECT_EQ(step('w'), 'r');
    CVFile::KeepReleasedLocks(false);

    // The operation over, the other workstation's change is what the next
    // session finds, in the next operation as outside one.
    EXPECT_EQ(step('w'), 'w');
    for (bool keeping : {true, false}) {
        if (keeping) CVFile::KeepReleasedLocks(true);
        EXPECT_EQ(map.BeginSession(rec, 1), 0);
        EXPECT_EQ(pageOf(map, 20), keeping ? 40 : 41) << keeping;
        EXPECT_EQ(pageOf(map, 10), 3) << keeping;
        EXPECT_EQ(map.EndSession(), 0);
        if (keeping) CVFile::KeepReleasedLocks(false);
        EXPECT_EQ(step('w'), 'w');
    }
    other.release('q');
    EXPECT_EQ(other.join(), 0);
    EXPECT_EQ(mgr.FixedFile().LockSlotsInUse(), 0);
}

// An update session within an operation whose writes fail at any one write
// point, with the heap's frees deferred or not: the failure is told, a
// retry ends the session, and what another store then reads is the change,
// the record naming a block that holds it (a failed record write forgets
// the image kept of it).
TEST_F(PageMapTest, AFailedWriteWithinAnOperationIsRetried) {
    for (bool deferred : {false, true}) {
        bool reached = true;
        int skip = 0;
        for (; reached; ++skip) {
            const uint16_t id = static_cast<uint16_t>(100 + skip + (deferred ? 50 : 0));
            NBIndexPageMap map(&mgr);
            ASSERT_EQ(update(map, {{10, 1}, {20, 2}}), 0);
            CVFile::KeepReleasedLocks(true);
            if (deferred) mgr.HeapFile().DeferFrees(true);
            ASSERT_EQ(map.BeginSession(rec, 1), 0);
            NBIndexPageMapUpdateList list(1);
            list.Add(20, id);
            kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, skip);
            CVError rc = map.UpdateMap(list);
            const CVError end = rc ? 0 : map.EndSession();
            reached = rc != 0 || end != 0;
            kernel::ClearFaults();
            if (rc) {
                EXPECT_EQ(map.UpdateMap(list), 0) << deferred << " skip " << skip;
            }
            if (rc || end) {
                EXPECT_NE(rc ? rc : end, 0);
                EXPECT_TRUE(map.InSession());
            }
            if (map.InSession()) {
                ASSERT_EQ(map.EndSession(), 0) << deferred << " skip " << skip;
            }
            // The same operation's next session reads what was written.
            ASSERT_EQ(map.BeginSession(rec, 0), 0);
            EXPECT_EQ(pageOf(map, 20), id) << deferred << " skip " << skip;
            ASSERT_EQ(map.EndSession(), 0);
            if (deferred) {
                mgr.HeapFile().FreePending();
                mgr.HeapFile().DeferFrees(false);
            }
            CVFile::KeepReleasedLocks(false);
            NBIndexPageMapRecMgr m2;
            ASSERT_EQ(m2.Open(base, CVFile::kShareDenyNone), 0);
            NBIndexPageMap theirs(&m2);
            ASSERT_EQ(theirs.BeginSession(rec, 0), 0);
            EXPECT_EQ(pageOf(theirs, 20), id) << deferred << " skip " << skip;
            EXPECT_EQ(pageOf(theirs, 10), 1) << deferred << " skip " << skip;
            ASSERT_EQ(theirs.EndSession(), 0);
            EXPECT_EQ(mgr.FixedFile().LockSlotsInUse(), 0);
        }
        EXPECT_GT(skip, deferred ? 3 : 2) << deferred;
    }
}


// A record kept within an operation is never answered once freed: the free
// forgets it, and a read of the freed record is refused as before.
TEST_F(PageMapTest, AFreedRecordIsNotReadFromWhatWasKept) {
    int32_t second = -1;
    ASSERT_EQ(mgr.AllocRec(&second), 0);
    NBIndexPageMap map(&mgr);
    CVFile::KeepReleasedLocks(true);
    EXPECT_EQ(update(map, {{10, 1}}), 0);
    EXPECT_EQ(mgr.FreeRec(rec), 0);
    stIndexPageMapHdr h;
    EXPECT_NE(mgr.ReadRec(rec, &h), 0);
    EXPECT_NE(map.BeginSession(rec, 1), 0);
    EXPECT_FALSE(map.InSession());
    CVFile::KeepReleasedLocks(false);
    EXPECT_NE(mgr.ReadRec(rec, &h), 0);
    EXPECT_EQ(mgr.ReadRec(second, &h), 0);
    EXPECT_EQ(mgr.FixedFile().LockSlotsInUse(), 0);
}

} // namespace
