// The recurring-entry table between workstations: separate processes on the
// same files, and workstations that die in the middle of a change.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "platform/kernel/kfault.h"
#include "tests/scheduling/cyc_support.h"
#include "tests/storage/storage_testutil.h"

namespace {

using namespace cyctest;

diskInfo weekly(int32_t record) { return cyctest::Slot(kWeeklyMonday, Monday(0), record); }

std::set<int32_t> usedRecords(const std::vector<diskInfo>& slots) {
    std::set<int32_t> out;
    for (const diskInfo& s : slots)
        if (!s.IsFree()) out.insert(s.RecordNumber());
    return out;
}

class CycProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(1994, 6, 15, 9, 0);
        base = dir.file("org");
        ASSERT_EQ(desk.Open(base, true), 0);
    }
    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink alerts;
    cvtest::TempDir dir;
    std::string base;
    Desk desk;
};

// Each workstation sees the other's slots at its next read, and the holes
// the other added.
TEST_F(CycProcessTest, EachWorkstationSeesTheOthersSlotsAndHoles) {
    const std::string path = base;
    cvtest::Workstation other([path](cvtest::Workstation& ws) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        Desk d;
        if (d.Open(path, false)) return 1;
        const short mine = cyctest::Add(d, weekly(2001));
        ws.signal('a');
        ws.waitParent();
        if (d.table().Read(eLockNone, 0)) return 2;
        if (usedRecords(cyctest::StoredSlots(d.store())) != std::set<int32_t>{1001, 2001}) return 3;
        if (d.table().SlotCount() != 2 || d.table().Slot(1)->RecordNumber() != 1001) return 3;
        const un_date_time gone = Monday(2);
        int none = 0;
        if (d.table().AddHole(mine, &gone, &none, kWs, kQs)) return 4;
        ws.signal('b');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'a');
    ASSERT_EQ(desk.table().Read(eLockNone, 0), 0);
    ASSERT_EQ(desk.table().SlotCount(), 1u);
    EXPECT_EQ(desk.table().Slot(0)->RecordNumber(), 2001);
    EXPECT_EQ(cyctest::Add(desk, weekly(1001)), 1);
    other.release();
    ASSERT_EQ(other.waitChild(), 'b');
    const un_date_time gone = Monday(2);
    EXPECT_EQ(desk.table().IsValidOccurrenceDate(0, &gone, kWs, kQs), 0);
    const un_date_time kept = Monday(3);
    EXPECT_EQ(desk.table().IsValidOccurrenceDate(0, &kept, kWs, kQs), 1);
    other.release();
    EXPECT_EQ(other.join(), 0);
}

// Two workstations add, change, delete and punch holes at once: every change
// of each survives, no slot of one is overwritten by the other, and the
// stored table and index agree.
TEST_F(CycProcessTest, ConcurrentChangesNeverOverwriteEachOther) {
    const std::string path = base;
    auto work = [path](int who, std::vector<int32_t>* kept) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        Desk d;
        if (d.Open(path, false)) return 1;
        std::vector<short> slots;
        for (int i = 0; i < 24; ++i) {
            const int32_t rec = who * 1000 + i;
            NBCycInfo info(&d.table());
            diskInfo slot = weekly(rec);
            info.CopyDiskInfo(&slot, 0);
            short n = -1;
            if (d.table().AddCycInfo(&info, &n, kWs, kQs, 0)) return 2;
            slots.push_back(n);
            if (i % 4 == 1) {
                slot.SetAdvanceNotice(int16_t(4 * who));
                info.CopyDiskInfo(&slot, 0);
                if (d.table().ChangeCycInfo(n, &info, kWs, kQs)) return 3;
            }
            if (i % 5 == 2) {
                const un_date_time gone = Monday(who);
                int none = 0;
                if (d.table().AddHole(n, &gone, &none, kWs, kQs)) return 4;
            }
            if (i % 3 == 0 && i > 0) {
                if (d.table().DeleteCycInfo(slots[size_t(i - 1)], 0)) return 5;
            } else if (i > 0) {
                kept->push_back(who * 1000 + i - 1);
            }
        }
        kept->push_back(who * 1000 + 23);
        return 0;
    };
    const storagetest::TwoResults r = storagetest::onTwoWorkstations(dir, work);
    ASSERT_EQ(r.mine, 0);
    ASSERT_EQ(r.theirs, 0);
    std::set<int32_t> want(r.keptHere.begin(), r.keptHere.end());
    want.insert(r.keptThere.begin(), r.keptThere.end());
    Desk check;
    ASSERT_EQ(check.Open(base, false), 0);
    const std::vector<diskInfo> slots = cyctest::StoredSlots(check.store());
    EXPECT_EQ(usedRecords(slots), want);
    EXPECT_EQ(check.table().SortCount(), want.size());
    EXPECT_EQ(cyctest::CheckStored(check.store(), false), "");
    for (const diskInfo& s : slots) {
        if (s.IsFree()) continue;
        const int who = s.RecordNumber() / 1000, i = s.RecordNumber() % 1000;
        EXPECT_EQ(s.AdvanceNotice(), i % 4 == 1 ? 4 * who : 0) << s.RecordNumber();
        const un_date_time gone = Monday(who);
        const short slot = short(&s - slots.data());
        EXPECT_EQ(check.table().IsValidOccurrenceDate(slot, &gone, kWs, kQs), i % 5 == 2 ? 0 : 1) << s.RecordNumber();
    }
}

// A table read while another workstation writes is the old or the new table,
// never a mixture.
TEST_F(CycProcessTest, ReadsDuringWritesSeeWholeTables) {
    const std::string path = base;
    constexpr int kAdds = 40;
    cvtest::Workstation writer([path](cvtest::Workstation& ws) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        Desk d;
        if (d.Open(path, false)) return 1;
        ws.signal('r');
        for (int i = 0; i < kAdds; ++i)
            if (cyctest::Add(d, weekly(5000 + i)) != i) return 2;
        return 0;
    });
    ASSERT_EQ(writer.waitChild(), 'r');
    unsigned seen = 0, reads = 0;
    while (seen < unsigned(kAdds)) {
        ASSERT_EQ(desk.table().Read(eLockNone, 1), 0);
        ++reads;
        const unsigned n = desk.table().SlotCount();
        ASSERT_GE(n, seen);
        ASSERT_EQ(desk.table().SortCount(), n);
        ASSERT_EQ(desk.table().Header().counter, n);
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(desk.table().Slot(i)->RecordNumber(), int32_t(5000 + i));
        seen = n;
    }
    EXPECT_EQ(writer.join(), 0);
    EXPECT_GT(reads, 1u);
}

// ---- crashes ----

void copyStore(const std::string& from, const std::string& to) {
    for (const char* ext : {".gfl", ".gvl"})
        std::filesystem::copy_file(from + ext, to + ext, std::filesystem::copy_options::overwrite_existing);
}

struct StoredState {
    std::vector<diskInfo> slots;
    std::vector<std::vector<uint32_t>> holes; // per slot, the stored pairs
};

StoredState stateOf(NBRecordMgr& store) {
    StoredState s;
    s.slots = cyctest::StoredSlots(store);
    cyctest::StoredBounds b = cyctest::ReadStoredBounds(store);
    for (const diskInfo& slot : s.slots) {
        std::vector<uint32_t> h;
        NBCycBnds item;
        if (!slot.IsFree() && b.Item(slot, &item)) {
            h.push_back(item.FirstDate());
            h.push_back(item.SecondDate());
            for (const NBCycBnds& p : b.Holes(slot)) {
                h.push_back(p.FirstDate());
                h.push_back(p.SecondDate());
            }
        }
        s.holes.push_back(h);
    }
    return s;
}

// A slot as the table holds it, apart from where its bounds item lies.
bool sameEntry(const diskInfo& a, const diskInfo& b) {
    return std::memcmp(a.bytes, b.bytes, diskInfo::kOffBoundsOffset) == 0 &&
           std::memcmp(a.bytes + diskInfo::kOffName, b.bytes + diskInfo::kOffName, diskInfo::kNameBytes) == 0;
}

// Kills a workstation right after each write the operation makes, then
// checks from another process that the files hold every other entry as it
// was and the entry in flight as it was before or after.
void crashAtEveryWrite(const cvtest::TempDir& dir, const std::function<void(Desk&)>& setup,
                       const std::function<CVError(Desk&)>& op, unsigned inFlight) {
    cvtest::ManualClock clock;
    clock.set(1994, 6, 15, 9, 0);
    const std::string seed = dir.file("seed");
    StoredState before, after;
    long writes = 0;
    {
        Desk d;
        ASSERT_EQ(d.Open(seed, true), 0);
        setup(d);
        before = stateOf(d.store());
    }
    {
        const std::string whole = dir.file("whole");
        copyStore(seed, whole);
        Desk d;
        ASSERT_EQ(d.Open(whole, false), 0);
        const long start = kernel::WritesMade();
        ASSERT_EQ(op(d), 0);
        writes = kernel::WritesMade() - start;
        after = stateOf(d.store());
    }
    ASSERT_GT(writes, 0);
    for (long n = 1; n <= writes; ++n) {
        const std::string path = dir.file("crash" + std::to_string(n));
        copyStore(seed, path);
        cvtest::Workstation victim([path, n, &op](cvtest::Workstation&) {
            cvtest::ManualClock c;
            c.set(1994, 6, 15, 9, 0);
            Desk d;
            if (d.Open(path, false)) return 1;
            kernel::KillAfterWrites(n);
            op(d);
            kernel::KillAfterWrites(0);
            return 0;
        });
        ASSERT_EQ(victim.join(), -1) << "write " << n;
        Desk d;
        ASSERT_EQ(d.Open(path, false), 0) << "write " << n;
        EXPECT_EQ(cyctest::CheckStored(d.store(), true), "") << "write " << n;
        const StoredState now = stateOf(d.store());
        const size_t count = std::max(before.slots.size(), after.slots.size());
        ASSERT_LE(now.slots.size(), count);
        for (size_t i = 0; i < now.slots.size(); ++i) {
            const bool wasThere = i < before.slots.size();
            if (i != inFlight) {
                ASSERT_TRUE(wasThere) << "write " << n;
                EXPECT_TRUE(sameEntry(now.slots[i], before.slots[i])) << "write " << n << " slot " << i;
                EXPECT_EQ(now.holes[i], before.holes[i]) << "write " << n << " slot " << i;
                continue;
            }
            const bool isOld = wasThere && sameEntry(now.slots[i], before.slots[i]) && now.holes[i] == before.holes[i];
            const bool isNew = i < after.slots.size() && sameEntry(now.slots[i], after.slots[i]) &&
                               now.holes[i] == after.holes[i];
            const bool absent = !wasThere || before.slots[i].IsFree();
            EXPECT_TRUE(isOld || isNew || (absent && now.slots[i].IsFree())) << "write " << n;
        }
    }
}

// The table's record grows through moving writes of the general-record
// store: new block, then slot, then the old block freed, so every death
// leaves the old table or the new one.
TEST_F(CycProcessTest, AddSurvivesADeathAtEveryWrite) {
    crashAtEveryWrite(
        dir,
        [](Desk& d) {
            for (int i = 0; i < 3; ++i) cyctest::Add(d, weekly(10 + i));
            const un_date_time gone = Monday(2);
            int none = 0;
            d.table().AddHole(1, &gone, &none, kWs, kQs);
        },
        [](Desk& d) {
            NBCycInfo info(&d.table());
            diskInfo slot = weekly(99);
            info.CopyDiskInfo(&slot, 0);
            short n = -1;
            return d.table().AddCycInfo(&info, &n, kWs, kQs, 0);
        },
        3);
}

TEST_F(CycProcessTest, DeleteSurvivesADeathAtEveryWrite) {
    crashAtEveryWrite(
        dir,
        [](Desk& d) {
            for (int i = 0; i < 4; ++i) cyctest::Add(d, weekly(10 + i));
            for (short s : {0, 1, 3}) {
                const un_date_time gone = Monday(2 + s);
                int none = 0;
                d.table().AddHole(s, &gone, &none, kWs, kQs);
            }
        },
        [](Desk& d) { return CVError(d.table().DeleteCycInfo(1, 0)); }, 1);
}

// Gives the slot `holes` holes (every other Monday), which must fill page 0
// to its 512 records.
void fillPage(Desk& d, short slot, int holes) {
    std::vector<unsigned char> buf(8 * size_t(holes + 1));
    for (int k = 0; k < holes; ++k) {
        NBCycBnds p;
        p.first = Monday(2 * k, 0);
        p.second = Monday(2 * k + 2, 0);
        p.Store(buf.data() + 8 * (k + 1));
    }
    ASSERT_EQ(d.table().ImportBounds(slot, buf.data(), short(buf.size())), 0);
    ASSERT_EQ(cyctest::ReadStoredBounds(d.store()).header.pages[0].records, 512);
}

TEST_F(CycProcessTest, MoveToAnotherPageSurvivesADeathAtEveryWrite) {
    crashAtEveryWrite(
        dir,
        [](Desk& d) {
            for (int i = 0; i < 3; ++i) cyctest::Add(d, weekly(10 + i));
            // Slot 2's holes fill the page to 512 records.
            fillPage(d, 2, 509);
        },
        [](Desk& d) {
            const un_date_time gone = Monday(1019);
            int none = 0;
            return d.table().AddHole(2, &gone, &none, kWs, kQs);
        },
        2);
}

// The entry that moves lies in the middle of its page: the page it left is
// packed again (the last entry moved into its place) after the table is
// stored, and every death on the way leaves each entry readable.
TEST_F(CycProcessTest, MoveFromTheMiddleOfAPageSurvivesADeathAtEveryWrite) {
    crashAtEveryWrite(
        dir,
        [](Desk& d) {
            for (int i = 0; i < 3; ++i) cyctest::Add(d, weekly(10 + i));
            const un_date_time gone = Monday(3);
            int none = 0;
            d.table().AddHole(2, &gone, &none, kWs, kQs);
            // Slot 1's holes fill the page to 512 records.
            fillPage(d, 1, 508);
        },
        [](Desk& d) {
            const un_date_time gone = Monday(1017);
            int none = 0;
            return d.table().AddHole(1, &gone, &none, kWs, kQs);
        },
        1);
}

} // namespace
