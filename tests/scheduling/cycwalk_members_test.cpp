// Recalculating for a view: the entries put on the day are exactly the
// view's, and the table ends exactly as the walk over the view's members (a
// view narrower than the table) or the pass over every sort position (a
// wider one) leaves it, however the view's members are found (its bits in
// memory tested against the table's entries, its words ANDed with the
// table's record bits, or those walks themselves when its bits are not in
// memory).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "db/scheduling/cycwalk.h"
#include "db/scheduling/cyctable.h"
#include "tests/scheduling/cycwalk_support.h"

namespace {

using namespace walktest;

struct TableState {
    std::vector<std::vector<unsigned char>> slots;
    std::vector<uint16_t> sort;
    bool operator==(const TableState&) const = default;
};

TableState stateOf(NBCycTable& table) {
    TableState s;
    for (unsigned i = 0; i < table.SlotCount(); ++i) {
        const diskInfo& d = *table.Slot(i);
        s.slots.emplace_back(d.bytes, d.bytes + diskInfo::kSize);
    }
    s.sort.assign(table.SortTable(), table.SortTable() + table.SortCount());
    return s;
}

TEST(CycWalkMembers, AViewPutsExactlyItsEntriesOnTheDayWhicheverWayItsMembersAreFound) {
    NewWalkDatabase made;
    ASSERT_FALSE(HasFailure());
    WalkDesk& desk = made.desk;
    desk.db.SetFlushFlag(1);
    NBCycTable& table = desk.table();
    NBCycWalk& walk = desk.walk();
    std::mt19937 rng(28281);

    // Recurring entries in record ranges of the sets' sections: many in
    // section 0 (more than its 1,024 words), a few in sections 1, 3 and 7,
    // none in the others; every fifth record with two entries.
    std::vector<int32_t> records;
    for (int i = 0; i < 1100; ++i) records.push_back(1 + 59 * i);
    for (int i = 0; i < 40; ++i) records.push_back(65536 + 1500 * i);
    for (int i = 0; i < 12; ++i) records.push_back(3 * 65536 + 4000 * i + 7);
    for (int i = 0; i < 8; ++i) records.push_back(524287 - 3000 * i);
    std::vector<int32_t> slotRecord;
    for (size_t i = 0; i < records.size(); ++i) {
        for (int twice = 0; twice < (i % 5 == 0 ? 2 : 1); ++twice) {
            diskInfo d = RandomSlot(rng, records[i]);
            const short s = cyctest::Add(desk, d);
            ASSERT_GE(s, 0) << i;
            if (size_t(s) >= slotRecord.size()) slotRecord.resize(size_t(s) + 1, -1);
            slotRecord[size_t(s)] = records[i];
        }
    }
    ASSERT_EQ(table.SortCount(), slotRecord.size());

    // Every entry on one day: the state each round starts from.
    NBAccessMgr all(&desk.db);
    for (int32_t r : records) ASSERT_EQ(all.SetMember(r, 1), 0);
    const un_date_time start = D(1994, 6, 1);
    auto startState = [&] {
        walk.SetAccessSet(&all);
        EXPECT_EQ(walk.Recalculate(&start, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
        walk.SetAccessSet(nullptr);
    };
    startState();
    const TableState s0 = stateOf(table);

    struct View {
        const char* name;
        unsigned percent;       // of the recurring records taken
        unsigned others;        // members that do not recur
        std::vector<int> sections; // the sections the members are taken from
        bool wide = false;         // as many members as the table has entries, or more
    };
    const View views[] = {
        {"a few of section 0", 2, 20, {0}},
        {"most of section 0", 80, 300, {0}},
        {"sections 1, 3 and 7", 60, 50, {1, 3, 7}},
        {"every section, some", 10, 200, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"members where nothing recurs", 0, 400, {2, 4, 5, 6}},
        {"wide: most of every section", 70, 1500, {0, 1, 2, 3, 4, 5, 6, 7}, true},
        {"wide: few that recur", 3, 2000, {0, 3, 7}, true},
    };
    int roundNo = 0;
    for (const View& v : views) {
        int changedInView = 0;
        for (int round = 0; round < 3; ++round, ++roundNo) {
            SCOPED_TRACE(std::string(v.name) + ", round " + std::to_string(round));
            NBAccessMgr view(&desk.db);
            std::set<int32_t> members;
            for (int32_t r : records) {
                if (std::find(v.sections.begin(), v.sections.end(), r >> 16) == v.sections.end()) continue;
                if (rng() % 100 < v.percent) members.insert(r);
            }
            for (unsigned k = 0; k < v.others; ++k) {
                const int s = v.sections[rng() % v.sections.size()];
                const int32_t r = s * 65536 + int32_t(rng() % 65536);
                if (std::find(records.begin(), records.end(), r) == records.end()) members.insert(r);
            }
            for (int32_t r : members) ASSERT_EQ(view.SetMember(r, 1), 0);
            if (v.wide) {
                ASSERT_GE(view.Count(), int32_t(table.SortCount())) << "a view as wide as the table";
            } else {
                ASSERT_LT(view.Count(), int32_t(table.SortCount())) << "a view narrower than the table";
            }
            const un_date_time date = D(1994, 6 + rng() % 5, 1 + rng() % 28);
            const short mode = short(roundNo % 2);
            const int fromStart = roundNo % 3 == 0;
            const unsigned short types = roundNo % 4 == 3 ? (1u << 0) : NBCycWalk::kAllTypes;

            // The view's bits in memory.
            walk.SetAccessSet(&view);
            ASSERT_EQ(walk.Recalculate(&date, mode, kWs, kQs, fromStart, types), 0);
            walk.SetAccessSet(nullptr);
            const TableState inMemory = stateOf(table);

            // The same members read back from a stored set: its bits are not
            // in memory, and the set's walk over them (a narrow view) or a
            // pass over every sort position (a wide one) finds them.
            int32_t rec = -1;
            ASSERT_EQ(view.AllocRec(1010, eLockUpdate, &rec, 0), 0);
            ASSERT_EQ(view.Write(), 0);
            NBAccessMgr stored(&desk.db);
            ASSERT_EQ(stored.Read(rec, eLockShared), 0);
            for (int s = 0; s < kEntrySetSections; ++s)
                if (stored.Section(s)->Count()) {
                    ASSERT_EQ(stored.Section(s)->Resident(), nullptr) << s;
                }
            startState();
            ASSERT_TRUE(stateOf(table) == s0) << "the start state made again";
            walk.SetAccessSet(&stored);
            ASSERT_EQ(walk.Recalculate(&date, mode, kWs, kQs, fromStart, types), 0);
            walk.SetAccessSet(nullptr);
            ASSERT_EQ(stored.LockRec(rec, eLockShared, 0), 0);
            const TableState walked = stateOf(table);
            EXPECT_TRUE(inMemory.sort == walked.sort) << "the sort table differs";

            // Slot by slot: the view's entries of the types are on their
            // occurrence for the date as the walk put them, every other
            // entry is where the start state left it.
            int changed = 0;
            for (size_t s = 0; s < slotRecord.size(); ++s) {
                const bool shown = members.count(slotRecord[s]) &&
                                   (types & (1u << table.Slot(unsigned(s))->EntryType()));
                EXPECT_EQ(inMemory.slots[s], walked.slots[s]) << "slot " << s;
                if (!shown) {
                    EXPECT_EQ(inMemory.slots[s], s0.slots[s]) << "slot " << s << " not the view's";
                }
                if (inMemory.slots[s] != s0.slots[s]) ++changed;
            }
            changedInView += changed;
            ASSERT_EQ(desk.db.GetBitStrRecMgr().FreeRec(rec), 0);
            startState();
        }
        if (v.percent > 0) {
            EXPECT_GT(changedInView, 0) << v.name << ": no entry of the view moved";
        }
    }
}

} // namespace
