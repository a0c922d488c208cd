// Export and import across workstations: two imports of one file at once,
// an export while other workstations save, change and delete, and an import
// killed after each of its writes and run again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "db/storage/coder.h"
#include "platform/kernel/kfault.h"
#include "tests/exchange/exch_support.h"
#include "tests/storage/crash_support.h"

namespace {

using namespace exchtest;
using savetest::kBruno;
namespace fs = std::filesystem;

// Checks export and import when several workstations work at once and when an importer is killed
// between writes. Each test fills a source database, exports it to one file and then lets child
// processes open databases of their own. Contents are compared through maps keyed by unique ID,
// because record numbers belong to one database. Children report that they have opened before the
// parent goes on, so that their work really overlaps.
class ExchangeProcesses : public ExchangeFixture {
protected:
    // A small source: a weekly meeting with a hole, two linked notes, each
    // in a shared category.
    void fill() {
        unsigned short found = 0;
        CVError err = 0;
        sales = db().GetWhoCatMgr().AddWhoCat(wct::kSCatNames, "Sales", "", CVWhoCatMgr::kModeAdd, 0, &found, 0, 1, 0,
                                              1, &err);
        // A fatal assertion leaves only this helper, not the test that called it, so each test
        // asks HasFatalFailure right after fill.
        ASSERT_GE(sales, 0);
        // The modulo keeps the bit inside the shared set, which has bits 0 to 719.
        auto inSales = [this](NBEntry& e) {
            if (e.Display()) WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales) % 720, true);
        };
        meeting = saveNew(eEntrySchedule, "weekly", [&](NBEntry& e) {
            inSales(e);
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
            recur(e, weekly(0x04), un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 6, 30, 0));
        });
        ASSERT_GT(meeting, 0);
        {
            NBEntry e(&db(), entryread::kEdit, 1);
            ASSERT_EQ(e.Read(meeting, entryread::kEdit, eEntryUpdate, 0, 1), 0);
            // The hole must fall on an occurrence: the series starts on 14 March 1995, and seven
            // days later, at the same time value 600, is 21 March.
            const un_date_time hole = un_date_time::Make(1995, 3, 21, 600);
            ASSERT_EQ(e.CreateHoleForCycEntry(&hole), 0);
            // The update lock is given back only if the record manager still reports level 2 for
            // this record.
            if (db().GetEntryRecMgr().HowLockedRec(meeting) == 2) e.Unlock(eLockUpdate);
        }
        a = saveNew(eEntryNote, "note a", inSales);
        b = saveNew(eEntryNote, "note b", inSales);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        // Linking works on record numbers, so both notes have to be saved first.
        ASSERT_EQ(NBEntry::LinkEntries(&db(), a, b, eLink), 0);
    }
    // The target's entries by unique ID: text, the number of links, the
    // bounds and holes.
    struct Seen {
        std::string text;
        size_t links = 0;
        std::vector<uint32_t> bounds;
        // Compares all three fields, which lets two whole maps be compared with one ==.
        bool operator==(const Seen&) const = default;
    };
    // Reduces a database to what must survive a transfer. The cycle table is read first because
    // the bounds are fetched from it; links are counted only where the entry names a link set.
    static std::map<std::pair<uint32_t, int32_t>, Seen> seen(NBDatabase& in) {
        std::map<std::pair<uint32_t, int32_t>, Seen> out;
        in.GetCycTable()->Read(eLockNone, 1);
        for (const auto& [rec, e] : savetest::storedEntries(in)) {
            Seen& s = out[{uint32_t(e.fixed.uniqueID.stamp), int32_t(e.fixed.uniqueID.firstRecNum)}];
            s.text = e.text;
            if (e.fixed.linkSetRec != 0) {
                NBEntry x(&in, entryread::kFixed | entryread::kLinks, 0);
                // A failed read leaves the count at 0, which then differs from a source entry that
                // has links.
                if (x.Read(rec, entryread::kFixed | entryread::kLinks, eEntryRead, 0, 1) == 0) {
                    CVError err = 0;
                    s.links = size_t(x.NumLinks(&err));
                    x.Unlock(eLockShared);
                }
            }
            // A negative slot marks an entry without recurrence; the bounds of the others are
            // unpacked as consecutive 4-byte values.
            if (e.fixed.cycSlot >= 0) {
                short count = 0;
                auto bb = in.GetCycTable()->GetBndsForXport(e.fixed.cycSlot, &count);
                for (short i = 0; i < count && bb; ++i) s.bounds.push_back(nble::U32(bb.get() + 4 * i));
            }
        }
        return out;
    }
    // Returns a count instead of a yes or no, so a name entered twice shows up as 2. The buffer
    // holds 12 characters and a terminating zero.
    static int countNamed(NBDatabase& in, eWhoCatType list, const char* name) {
        CVWhoCatList* l = in.GetWhoCatMgr().List(list);
        l->Read(eLockNone);
        int n = 0;
        for (short i = 0; i < short(l->Layout().capacity); ++i) {
            if (!l->InUse(i)) continue;
            char got[13] = {};
            l->GetName(i, got, sizeof got);
            n += std::string(got) == name;
        }
        return n;
    }

    short sales = -1;
    int32_t meeting = 0, a = 0, b = 0;
};

// Both children import the same file into the same target, so each may meet entries and names the
// other has just added. The result must equal the source, with "Sales" there once.
TEST_F(ExchangeProcesses, TwoImportsOfOneFileAtOnceAddEachEntryOnce) {
    fill();
    if (HasFatalFailure()) return;
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    const auto want = seen(db());
    std::vector<std::unique_ptr<cvtest::Workstation>> desks;
    for (int k = 0; k < 2; ++k)
        desks.push_back(std::make_unique<cvtest::Workstation>([this](cvtest::Workstation& ws) {
            savetest::Workstation w;
            // The exit codes tell the steps apart: 1 for a failed open, 2 for a failed import.
            if (w.Open(targetBase, "Carla")) return 1;
            ws.signal('o');
            ws.waitParent();
            const CVError rc = importFrom(w.db(), file, nullptr);
            if (rc) fprintf(stderr, "import: %d\n", rc);
            return rc == 0 ? 0 : 2;
        }));
    // Three separate loops: all children must have opened before the first is released, otherwise
    // one import could be over before the other begins.
    for (auto& d : desks) ASSERT_EQ(d->waitChild(), 'o');
    for (auto& d : desks) d->release();
    for (auto& d : desks) EXPECT_EQ(d->join(), 0);
    savetest::Workstation check;
    ASSERT_EQ(check.Open(targetBase, "Carla"), 0);
    EXPECT_EQ(seen(check.db()), want);
    EXPECT_EQ(countNamed(check.db(), wct::kSCatNames, "Sales"), 1);
    EXPECT_TRUE(savetest::indexesAgree(check.db()));
}

TEST_F(ExchangeProcesses, AnExportWhileOthersSaveWritesSavedVersionsWithTheirNames) {
    fill();
    if (HasFatalFailure()) return;
    // Two workstations change, add and delete entries, each version with a
    // text of its own and a category of its own that the tables must carry.
    std::vector<std::unique_ptr<cvtest::Workstation>> desks;
    // The path is copied into each lambda together with the number w, which changes as the loop
    // goes on.
    const std::string where = base;
    for (int w = 0; w < 2; ++w)
        desks.push_back(std::make_unique<cvtest::Workstation>([w, where](cvtest::Workstation& ws) {
            savetest::Workstation me;
            if (me.Open(where, "Carla")) return 1;
            ws.signal('o');
            for (int i = 0; i < 30; ++i) {
                unsigned short found = 0;
                CVError err = 0;
                // Desk and round make the name unique, for instance "C1-7", so the desks never add
                // the same category.
                const std::string cat = "C" + std::to_string(w) + "-" + std::to_string(i);
                const short c = me.db().GetWhoCatMgr().AddWhoCat(wct::kSCatNames, cat.c_str(), "", CVWhoCatMgr::kModeAdd,
                                                                 0, &found, 0, 1, 0, 1, &err);
                NBEntry e(&me.db(), entryread::kEdit, 1);
                if (e.InitializeForAdd(eEntryNote, 0)) return 3;
                const std::string text = "w" + std::to_string(w) + " v" + std::to_string(i);
                std::memset(e.Info()->FullText()->text, 0, 64);
                std::memcpy(e.Info()->FullText()->text, text.data(), text.size());
                // The stored length counts the terminating zero: "w0 v5" has 5 characters and
                // gives 6.
                e.Fixed()->textLength = uint16_t(text.size() + 1);
                if (c >= 0 && c < 720) WcSetBit(e.Display()->bits.cat.sNames, unsigned(c), true);
                e.CheckForChanges();
                CVError rc = 0;
                const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
                if (rc || rec <= 0) return 4;
                // Every third note is removed again (i = 2, 5, ... 29), ten of the thirty, so the
                // export also meets records that vanish.
                if (i % 3 == 2) savetest::SaveFixture::removeEntry(me.db(), rec);
            }
            return 0;
        }));
    for (auto& d : desks) ASSERT_EQ(d->waitChild(), 'o');
    std::vector<CVError> results;
    for (int round = 0; round < 4; ++round) {
        const CVError rc = exportTo(db(), file, 0);
        results.push_back(rc);
        // While others hold locks the export may give up with kInUse; that round then has no file
        // to examine.
        ASSERT_TRUE(rc == 0 || rc == cverr::kInUse) << rc;
        if (rc) continue;
        // Every entry's text is a version that was saved, and every
        // category it carries is named in the file's table.
        NBExportImportFile r(nullptr, 0, 0);
        ASSERT_EQ(r.OpenFile(file.c_str(), CVFile::kShareDenyNone), 0);
        std::vector<unsigned char> packed(65520), names(720 * 12);
        uint32_t n = 0;
        ASSERT_EQ(r.ReadSection(eXportGlobalTable, eXportSCatNames, packed.data(), 65520, &n), 0);
        xport::DecompressStrings(packed.data(), n, names.data(), 720, 12);
        // The third argument is where the table itself starts. The end found for one table is
        // where the next entry's table begins, so the walk needs no index.
        int64_t at = xport::TableEnd(r.GlobalTable(), 23, 12);
        for (int k = 0; k < r.Header().entries; ++k) {
            ASSERT_EQ(r.readEntryTable(at), 0);
            std::vector<unsigned char> coded(65520);
            ASSERT_EQ(r.ReadSection(eXportEntryTable, eXportDisplay, coded.data(), 65520, &n), 0);
            stEntryDisplayInfo d;
            uint16_t got = 0;
            ASSERT_EQ(Decompress_buffer(coded.data(), d.Bytes(), uint16_t(n), 3747, &got), 0);
            const std::string text(d.text);
            EXPECT_TRUE(text.rfind("w", 0) == 0 || text == "weekly" || text.rfind("note", 0) == 0) << text;
            for (unsigned i = 0; i < 720; ++i)
                if (WcBit(d.bits.cat.sNames, i)) {
                    // Names lie in slots of 12 bytes, so category 5 starts at byte 60, and a zero
                    // there means no name. A category added after the name table was put together
                    // would show up here.
                    EXPECT_NE(names[i * 12], 0) << "category " << i << " of " << text;
                }
            at = xport::TableEnd(r.EntryTable(), 6, at);
        }
    }
    for (auto& d : desks) EXPECT_EQ(d->join(), 0);
    // Once the others are done the export goes through.
    EXPECT_EQ(exportTo(db(), file, 0), 0);
}

// Adds nothing to the fixture; it only gives the crash test a suite name of its own.
class ImportCrash : public ExchangeProcesses {};

TEST_F(ImportCrash, EachEntryIsAbsentOrWholeAndARunAgainCompletesIt) {
    fill();
    if (HasFatalFailure()) return;
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    const auto want = seen(db());
    // The target is closed before its files are collected as the starting state for the runs.
    tdb().Close();
    std::vector<std::string> paths;
    for (const auto& f : fs::directory_iterator(dir.path()))
        if (f.path().filename().string().rfind("target", 0) == 0) paths.push_back(f.path().string());
    crashtest::Template start(paths);
    const std::string where = targetBase, from = file;
    // The first function is the import that gets killed, the second examines what it left behind
    // after write k.
    const int points = crashtest::atEveryWrite(
        start,
        [&]() -> int {
            savetest::Workstation w;
            if (w.Open(where, "Carla")) return 1;
            return importFrom(w.db(), from, nullptr) == 0 ? 0 : 2;
        },
        [&](int k, bool) {
            SCOPED_TRACE("killed after write " + std::to_string(k));
            savetest::Workstation w;
            ASSERT_EQ(w.Open(where, "Carla"), 0);
            // Right after the kill entries may be missing, but one that is there must be known and
            // have its full text. Links and bounds are compared only after the second import.
            for (const auto& [id, s] : seen(w.db())) {
                ASSERT_TRUE(want.count(id));
                EXPECT_EQ(s.text, want.at(id).text);
            }
            ASSERT_EQ(importFrom(w.db(), from, nullptr), 0);
            EXPECT_EQ(seen(w.db()), want);
            // The killed run may already have added "Sales"; the second run has to find it and not
            // add another.
            EXPECT_EQ(countNamed(w.db(), wct::kSCatNames, "Sales"), 1);
        });
    // Without this the test would pass even if hardly any write had been reached.
    EXPECT_GT(points, 10);
}

} // namespace
