// The entry collector: its merged walk of stored items and occurrences
// against a brute-force view of random databases, its tests and the
// entries they turn away, scroll positions, and its misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/views/collectors.h"
#include "tests/scheduling/cyc_support.h"
#include "tests/views/collector_support.h"

namespace {

using namespace collecttest;

constexpr int kKinds[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

class CollectorModel : public CollectorFixture {};

// For random databases (every type, recurring entries, holes), a forward
// and a backward walk of every index kind gives exactly the brute-force
// view, stored item before an equal occurrence forward and after it
// backward; after the walk (entries of an excluded type, tasks out of the
// priority bounds and entries outside the category filter turned away),
// the number of keys is the walk's length and every scroll position maps
// to the walk's row and back, also counted from the end.
TEST_F(CollectorModel, WalksAndPositionsAgreeWithBruteForce) {
    randomDatabase(70, 9);
    struct Filter {
        const char* name;
        uint8_t typeMask;
        int16_t high, low;
        int category; // -1 the normal view's default, else one shared category
    };
    const Filter filters[] = {
        {"everything", 255, -1, -1, -1},
        {"no notes, priorities 2-6", uint8_t(~(1u << eEntryNote)), 2, 6, -1},
        {"category Ops", 255, -1, -1, 1},
    };
    for (const Filter& flt : filters) {
        for (int kind : kKinds) {
            SCOPED_TRACE(std::string(flt.name) + ", index " + std::to_string(kind));
            NBAccessMgr access(&db());
            ASSERT_EQ(access.SetAll(), 0);
            normalView(access);
            access.entryTypeMask = flt.typeMask;
            access.highPriority = flt.high;
            access.lowPriority = flt.low;
            if (flt.category >= 0) {
                ST_CAT_ACCESS_INFO& c = access.CatFilter();
                c.kind = 1;
                c.combination = 11;
                WcSetBit(c.first + 32, unsigned(categories[size_t(flt.category)]), true);
            }
            auto keep = [&](const StoredEntry& e) {
                const stEntryFixedInfo& f = e.fixed;
                if (!(flt.typeMask & (1u << f.type))) return false;
                if (f.type == eEntryTask) {
                    const int p = f.perType.task.priority;
                    if ((flt.high != -1 && p < flt.high) || (flt.low != -1 && p > flt.low)) return false;
                }
                if (flt.category >= 0) return WcBit(e.display.bits.cat.sNames, unsigned(categories[size_t(flt.category)]));
                return true;
            };
            const std::vector<Row> want = oracle(kind, access, keep);

            NBEntryCollector c(short(kind), 0, 0, &access, &db(), nullptr);
            ASSERT_EQ(c.Status(), 0);
            ASSERT_EQ(c.GrabIndex(), 0);
            DisplayFailures failures;
            const std::vector<Row> got = walk(c, true, entryread::kFixed | entryread::kDisplay, &failures);
            EXPECT_EQ(got, want);
            // The entries turned away no longer count.
            ASSERT_EQ(c.NumKeysInAccess(), int32_t(got.size()));
            for (size_t p = 1; p <= got.size(); ++p) {
                auto key = c.WalkedIndex()->NewIndexKey();
                int32_t rec = -1;
                ASSERT_EQ(c.GetKeyAtPosition(int32_t(p), key.get(), &rec), 0) << p;
                EXPECT_EQ(rec, got[p - 1].record) << p;
                EXPECT_EQ(bytesOf(*key), got[p - 1].key) << p;
                int found = 0;
                int32_t at = 0;
                ASSERT_EQ(c.GetPositionOfKey(*key, &found, &at), 0);
                EXPECT_EQ(at, int32_t(p));
                if (!got[p - 1].occurrence) {
                    EXPECT_EQ(found, 1);
                }
                ASSERT_EQ(c.GetKeyAtPosition(int32_t(p), key.get(), &rec, 1), 0);
                EXPECT_EQ(rec, got[got.size() - p].record) << "reversed " << p;
                ASSERT_EQ(c.GetPositionOfKey(*key, &found, &at, 1), 0);
                EXPECT_EQ(at, int32_t(p)) << "reversed " << p;
            }
            std::vector<Row> back = walk(c, false);
            std::reverse(back.begin(), back.end());
            EXPECT_EQ(back, want);
            EXPECT_EQ(c.ReleaseIndex(), 0);
        }
    }
}

// An entry that reads as deleted (its record freed while its keys stay)
// leaves the counts and the access set, so the positions are the walk's.
TEST_F(CollectorModel, EntryThatReadsAsDeletedLeavesTheCounts) {
    const std::vector<int32_t> recs = randomDatabase(30, 0);
    NBAccessMgr access(&db());
    ASSERT_EQ(access.SetAll(), 0);
    normalView(access);
    NBEntryCollector c(3, 0, 0, &access, &db(), nullptr);
    ASSERT_EQ(c.GrabIndex(), 0);
    const int32_t before = c.NumKeysInAccess();
    ASSERT_EQ(before, int32_t(recs.size()));
    const int32_t gone = recs[recs.size() / 2];
    ASSERT_EQ(db().GetEntryRecMgr().LockRec(gone, eLockUpdate, 1), 0);
    ASSERT_EQ(db().GetEntryRecMgr().FreeRec(gone), 0);
    const std::vector<Row> got = walk(c, true);
    EXPECT_EQ(got.size(), recs.size() - 1);
    EXPECT_EQ(c.NumKeysInAccess(), int32_t(got.size()));
    EXPECT_EQ(access.IsMember(gone), 0);
    for (size_t p = 1; p <= got.size(); ++p) {
        int32_t rec = -1;
        ASSERT_EQ(c.GetKeyAtPosition(int32_t(p), nullptr, &rec), 0);
        EXPECT_EQ(rec, got[p - 1].record);
    }
    c.ReleaseIndex();
}

// Stored item and occurrence with keys equal but for the tie-breaker: the
// stored one first forward, last backward.
TEST_F(CollectorModel, StoredItemComesBeforeAnEqualOccurrence) {
    const un_date_time day = un_date_time::Make(1995, 3, 13, 600);
    auto meeting = [&](bool recurring) {
        return saveNew(eEntrySchedule, recurring ? "weekly" : "once", [&](NBEntry& e) {
            e.Fixed()->startDateTime = day;
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
            if (recurring) recur(e, weekly(1 << 1), un_date_time(day.DatePart()), un_date_time::Make(1995, 4, 30, 0));
        });
    };
    const int32_t weekly = meeting(true);
    const int32_t once = meeting(false);
    NBAccessMgr access(&db());
    ASSERT_EQ(access.SetAll(), 0);
    normalView(access);
    recalculate(access, day);
    DailyScheduleCollector c(&access, &db(), 0, nullptr);
    ASSERT_EQ(c.Status(), 0);
    EXPECT_EQ(c.Kind(), 4);
    EXPECT_EQ(c.OccurrenceAdvance(), 0);
    EXPECT_EQ(c.PriorityReversed(), 1);
    c.viewDate = day;
    ASSERT_EQ(c.GrabIndex(), 0);
    std::vector<int32_t> fwd, bwd;
    for (const Row& r : walk(c, true)) fwd.push_back(r.record);
    for (const Row& r : walk(c, false)) bwd.push_back(r.record);
    EXPECT_EQ(fwd, (std::vector<int32_t>{once, weekly}));
    EXPECT_EQ(bwd, (std::vector<int32_t>{weekly, once}));
    c.ReleaseIndex();
}

// Recurring schedule entries of the same date-time come out in the order of
// the schedule time line's keys, with the reversed priority order asked for
// or not: a schedule entry's slot carries no priority (255), so the day
// schedule has no priority order to reverse, and the walk beside the index
// sorts the table by the index's own keys.
TEST_F(CollectorModel, OccurrencesOfOneTimeFollowTheIndexKeysWhateverThePriority) {
    const un_date_time day = un_date_time::Make(1995, 3, 13, 600);
    std::vector<int32_t> recs;
    for (int i = 0; i < 4; ++i)
        recs.push_back(saveNew(eEntrySchedule, "m" + std::to_string(i), [&](NBEntry& e) {
            e.Fixed()->startDateTime = day;
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
            recur(e, weekly(1 << 1), un_date_time(day.DatePart()), un_date_time::Make(1995, 4, 30, 0));
        }));
    NBAccessMgr access(&db());
    ASSERT_EQ(access.SetAll(), 0);
    normalView(access);
    NBCycTable& table = *db().GetCycTable();
    for (unsigned s = 0; s < table.SlotCount(); ++s)
        if (!table.Slot(s)->IsFree()) {
            EXPECT_EQ(table.Slot(s)->Priority(), 255u);
        }
    for (int reversed : {0, 1}) {
        NBEntryCollector c(4, 0, reversed, &access, &db(), nullptr);
        ASSERT_EQ(c.GrabIndex(), 0);
        EXPECT_EQ(walk(c, true), oracle(4, access, [](const StoredEntry&) { return true; }));
        c.ReleaseIndex();
    }
}

// In occurrence-advance mode a walk meets every occurrence of a bounded
// recurring entry, in key order, and not the deleted one.
TEST_F(CollectorModel, AdvanceModeWalksEveryOccurrence) {
    const un_date_time day = un_date_time::Make(1995, 3, 13, 600);
    const int32_t weekly = saveNew(eEntrySchedule, "weekly", [&](NBEntry& e) {
        e.Fixed()->startDateTime = day;
        e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
        recur(e, this->weekly(1 << 1), un_date_time(day.DatePart()), un_date_time::Make(1995, 4, 3, 0));
    });
    const int32_t once = saveNew(eEntrySchedule, "once", [&](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 22, 900);
        e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
    });
    NBAccessMgr access(&db());
    ASSERT_EQ(access.SetAll(), 0);
    normalView(access);
    recalculate(access, day);
    NBEntryCollector c(4, 1, 0, &access, &db(), nullptr);
    ASSERT_EQ(c.GrabIndex(), 0);
    std::vector<std::pair<int32_t, unsigned>> got;
    NBEntry e(&db(), entryread::kFixed | entryread::kDisplay, 0);
    NBScheduleKey key, start;
    start.SetToMinValue();
    DisplayFailures f;
    CVError err = 0;
    for (int32_t r = c.GetFirstEntry(&e, &key, start, entryread::kFixed, f, &err); r != -1 && got.size() < 20;
         r = c.GetNextEntry(&e, &key, entryread::kFixed, f, &err))
        got.push_back({r, key.GetDate().Day()});
    c.ReleaseIndex();
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, unsigned>>{
                       {weekly, 13}, {weekly, 20}, {once, 22}, {weekly, 27}, {weekly, 3}}));
}

// In occurrence-advance mode, over random databases, a forward walk of the
// indexes with recurring entries meets every valid occurrence of each
// visible recurring entry from its current one to its upper bound, merged
// in key order with the stored items, as a day-by-day brute force gives.
TEST_F(CollectorModel, AdvanceModeAgreesWithBruteForce) {
    randomDatabase(60, 8);
    NBCycTable& table = *db().GetCycTable();
    // Forward: every entry on its first occurrence on or after the day, and
    // the walk meets each valid occurrence from there up to the upper bound.
    // Backward: on its last on or before the day, and the walk from the
    // index's end meets each one from there down to the lower bound, in the
    // reverse of the key order (a recurring item before an equal stored one).
    auto occurrencesOn = [&](bool forward) {
        return [&table, forward](const diskInfo& slot) {
            diskInfo s = slot;
            const un_date_time lower = table.Bounds().GetLowerBound(&s);
            const un_date_time upper = table.Bounds().GetUpperBound(&s);
            std::vector<un_date_time> out;
            for (uint32_t day : cyctest::Oracle(slot.Rule(), forward ? slot.Occurrence() : lower,
                                                forward ? upper : slot.Occurrence(), lower, upper, {})) {
                un_date_time at = slot.Occurrence();
                at.SetDateOf(un_date_time(day));
                out.push_back(at);
            }
            return out;
        };
    };
    struct Direction {
        bool forward;
        un_date_time days[2];
    };
    const Direction directions[] = {{true, {un_date_time::Make(1995, 3, 1, 0), un_date_time::Make(1995, 4, 10, 0)}},
                                    {false, {un_date_time::Make(1995, 3, 20, 0), un_date_time::Make(1995, 6, 10, 0)}}};
    for (const Direction& d : directions) {
        long occurrences = 0;
        for (const un_date_time day : d.days) {
            for (int kind : {4, 2, 13, 6}) {
                SCOPED_TRACE(std::string(d.forward ? "forward" : "backward") + ", index " + std::to_string(kind) +
                             ", from day " + std::to_string(day.Day()));
                NBAccessMgr access(&db());
                ASSERT_EQ(access.SetAll(), 0);
                normalView(access);
                recalculate(access, day, d.forward ? 0 : 1);
                // Bumped the way the walk goes, as a view paging sets it.
                db().GetCycWalk()->SetBumpDirection(d.forward ? 0 : 1);
                std::vector<Row> want =
                    oracle(kind, access, [](const StoredEntry&) { return true; }, occurrencesOn(d.forward));
                if (!d.forward) std::reverse(want.begin(), want.end());
                NBEntryCollector c(short(kind), 1, 0, &access, &db(), nullptr);
                ASSERT_EQ(c.GrabIndex(), 0);
                const std::vector<Row> got = walk(c, d.forward);
                EXPECT_EQ(c.ReleaseIndex(), 0);
                EXPECT_EQ(got, want);
                occurrences += std::count_if(want.begin(), want.end(), [](const Row& r) { return r.occurrence; });
            }
        }
        // The walks met recurring entries again and again, not once each.
        EXPECT_GT(occurrences, 40) << (d.forward ? "forward" : "backward");
    }
}

// Misuse and empty views give the system's codes, never a row.
TEST_F(CollectorModel, EmptyViewsAndMisuseGiveCodes) {
    NBAccessMgr access(&db());
    normalView(access);
    for (short kind : {short(1), short(18), short(-1)}) {
        NBEntryCollector c(kind, 0, 0, &access, &db(), nullptr);
        EXPECT_EQ(c.Status(), 111) << kind;
        EXPECT_EQ(c.GrabIndex(), 206);
    }
    randomDatabase(10, 0);
    NBEntryCollector c(2, 0, 0, &access, &db(), nullptr);
    NBEntry e(&db(), entryread::kFixed, 0);
    NBGlobalTimelineKey key, start;
    start.SetToMinValue();
    DisplayFailures f;
    CVError err = 0;
    // Not grabbed.
    EXPECT_EQ(c.GetFirstEntry(&e, &key, start, entryread::kFixed, f, &err), -1);
    EXPECT_EQ(err, 206);
    // An empty access set.
    ASSERT_EQ(c.GrabIndex(), 0);
    EXPECT_EQ(c.GetFirstEntry(&e, &key, start, entryread::kFixed, f, &err), -1);
    EXPECT_EQ(err, 104);
    EXPECT_EQ(c.NumKeysInAccess(), 0);
    // Block questions without counted blocks.
    CVCatIteratorItem item;
    int32_t rec = 0;
    EXPECT_EQ(c.GetKeyAtPosition(1, &key, &rec, 0, &item), 104);
    EXPECT_EQ(rec, -1);
    item.SetType(wct::kSCatNames);
    item.SetIndex(0);
    item.SetName("Sales");
    int found = 0;
    int32_t pos = 0;
    EXPECT_EQ(c.GetPositionOfKey(key, &found, &pos, 0, &item), 104);
    EXPECT_EQ(c.GetKeyAtPosition(0, &key, &rec), 215);
    EXPECT_EQ(c.ReleaseIndex(), 0);
}

} // namespace

namespace {

using namespace collecttest;

class BlockWalk : public CollectorFixture {};

// A walk by category over a filter that selects every category: one block
// per category in name order and a last one of the entries without any,
// each in key order; the positions run over every block and map to the
// walk's rows and back (also counted from each block's end); the walk's end
// gives the view its own access set back; a second walk over an unchanged
// index and access set counts nothing again, one after a change does.
TEST_F(BlockWalk, ByCategoryAgreesWithBruteForce) {
    randomDatabase(40, 7);
    for (int kind : {3, 2}) {
        SCOPED_TRACE("index " + std::to_string(kind));
        NBAccessMgr access(&db());
        ASSERT_EQ(access.SetAll(), 0);
        normalView(access);
        ST_CAT_ACCESS_INFO& cf = access.CatFilter();
        cf.kind = 1;
        cf.combination = 11;
        for (short c : categories) WcSetBit(cf.first + 32, unsigned(c), true);
        const int32_t before = access.NumInAccess();

        // Blocks in name order: Ops, Sales, Travel, then no category.
        const short order[] = {categories[1], categories[0], categories[2], -1};
        std::vector<Row> want;
        std::vector<std::pair<short, size_t>> blockOf; // category, row count
        for (short cat : order) {
            const std::vector<Row> rows = oracle(kind, access, [&](const StoredEntry& e) {
                if (cat >= 0) return WcBit(e.display.bits.cat.sNames, unsigned(cat));
                for (short c : categories)
                    if (WcBit(e.display.bits.cat.sNames, unsigned(c))) return false;
                return true;
            });
            want.insert(want.end(), rows.begin(), rows.end());
            blockOf.push_back({cat, rows.size()});
        }

        NBEntryCollector c(short(kind), 0, 0, &access, &db(), nullptr);
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(c.GrabIndex(), 0);
            CVCatIteratorItem startItem, blockItem;
            std::vector<Row> got;
            std::vector<short> blocks;
            NBEntry e(&db(), entryread::kFixed | entryread::kDisplay, 0);
            auto key = c.WalkedIndex()->NewIndexKey(), start = c.WalkedIndex()->NewIndexKey();
            start->SetToMinValue();
            DisplayFailures f;
            CVError err = 0;
            const eEntryReadFlags flags = entryread::kFixed | entryread::kDisplay;
            for (int32_t r = c.GetFirstEntry(&e, key.get(), *start, flags, f, &err, &startItem, &blockItem); r != -1;
                 r = c.GetNextEntry(&e, key.get(), flags, f, &err, &blockItem)) {
                got.push_back(Row{bytesOf(*key), r, key->IsOccurrence()});
                blocks.push_back(blockItem.IsMaxName() ? short(-1) : blockItem.Index());
            }
            EXPECT_EQ(err, 104);
            EXPECT_EQ(got, want);
            size_t at = 0;
            for (auto [cat, n] : blockOf)
                for (size_t i = 0; i < n && at < blocks.size(); ++i, ++at) EXPECT_EQ(blocks[at], cat) << at;
            EXPECT_EQ(c.KeyCounts().countings, 1u) << "round " << round;
            ASSERT_EQ(c.NumKeysInAccess(), int32_t(want.size()));
            for (size_t p = 1; p <= want.size(); ++p) {
                CVCatIteratorItem item;
                int32_t rec = -1;
                ASSERT_EQ(c.GetKeyAtPosition(int32_t(p), key.get(), &rec, 0, &item), 0) << p;
                EXPECT_EQ(rec, want[p - 1].record) << p;
                int found = 0;
                int32_t pos = 0;
                ASSERT_EQ(c.GetPositionOfKey(*key, &found, &pos, 0, &item), 0);
                EXPECT_EQ(pos, int32_t(p));
                ASSERT_EQ(c.GetKeyAtPosition(int32_t(p), key.get(), &rec, 1, &item), 0) << p;
                ASSERT_EQ(c.GetPositionOfKey(*key, &found, &pos, 1, &item), 0);
                EXPECT_EQ(pos, int32_t(p)) << "reversed " << p;
            }
            EXPECT_EQ(c.ReleaseIndex(), 0);
            EXPECT_EQ(access.NumInAccess(), before);
            EXPECT_EQ(access.CatFilter().kind, 1);
        }
        // One entry fewer in the access set: counted again.
        ASSERT_EQ(access.RemoveFromAccess(want.front().record), 0);
        ASSERT_EQ(c.GrabIndex(), 0);
        CVCatIteratorItem startItem, blockItem;
        NBEntry e(&db(), entryread::kFixed | entryread::kDisplay, 0);
        auto key = c.WalkedIndex()->NewIndexKey(), start = c.WalkedIndex()->NewIndexKey();
        start->SetToMinValue();
        DisplayFailures f;
        CVError err = 0;
        // Every entry fails the type test: each leaves its block's count,
        // and no block switch counts again for that.
        access.entryTypeMask = 0;
        EXPECT_EQ(c.GetFirstEntry(&e, key.get(), *start, entryread::kFixed | entryread::kDisplay, f, &err, &startItem,
                                  &blockItem),
                  -1);
        EXPECT_EQ(c.KeyCounts().countings, 2u);
        EXPECT_EQ(c.NumKeysInAccess(), 0);
        c.ReleaseIndex();
    }
}

} // namespace

namespace {

using namespace collecttest;

class WalkFailures : public CollectorFixture {};

// The entries a walk of the normal view turns away for a hidden category
// are the view's display failures; fixing them up takes those entries out
// of the member's set of saved entries that the category check looks at,
// and nothing else.
TEST_F(WalkFailures, HiddenCategoryFailuresLeaveTheMembersSet) {
    const short ops = categories[1];
    std::vector<int32_t> opsOnly, others;
    for (int i = 0; i < 6; ++i) {
        const bool hidden = i % 2 == 0;
        const int32_t r = saveNew(eEntryNote, "note", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, unsigned(12 + i), 0);
            if (hidden) WcSetBit(e.Display()->bits.cat.sNames, unsigned(ops), true);
        });
        (hidden ? opsOnly : others).push_back(r);
    }
    CVWhoCatMgr& mgr = db().GetWhoCatMgr();
    st_selected_cat shown{};
    mgr.GetFlippedHiddenCatBits(&shown);
    WcSetBit(shown.sNames, unsigned(ops), false);
    mgr.SetFlippedHiddenCatBits(&shown);

    NBAccessMgr access(&db());
    ASSERT_EQ(access.SetAll(), 0);
    normalView(access);
    NBEntryCollector c(6, 0, 0, &access, &db(), nullptr);
    ASSERT_EQ(c.GrabIndex(), 0);
    DisplayFailures failures;
    std::vector<int32_t> seen;
    for (const Row& r : walk(c, true, entryread::kFixed | entryread::kDisplay, &failures)) seen.push_back(r.record);
    EXPECT_EQ(seen, others);
    EXPECT_EQ(c.NumKeysInAccess(), int32_t(others.size()));
    c.ReleaseIndex();
    ASSERT_EQ(failures.Count(), opsOnly.size());
    for (int i = 0; i < failures.Count(); ++i) {
        EXPECT_EQ(failures.Record(i), opsOnly[size_t(i)]);
        EXPECT_EQ(failures.Reasons(i), collectfail::kCategory);
    }
    NBEntrySet saved(&db().GetBitStrRecMgr());
    const int32_t setRecord = db().GetUser().Field32(entrysets::kSavedSetField2);
    ASSERT_EQ(saved.ReadAll(setRecord, 0), 0);
    for (int32_t r : opsOnly) EXPECT_EQ(saved.IsMember(r), 1);
    ASSERT_EQ(failures.FixupFailures(&access, &db()), 0);
    ASSERT_EQ(saved.ReadAll(setRecord, 0), 0);
    for (int32_t r : opsOnly) EXPECT_EQ(saved.IsMember(r), 0);
    for (int32_t r : others) EXPECT_EQ(saved.IsMember(r), 1);
}

} // namespace

namespace {

using namespace collecttest;

class WhoBlockWalk : public CollectorFixture {};

// A walk by person over a who filter of two members: one block per member
// in name order, each the entries that name the member, in key order; the
// positions run over both blocks.
TEST_F(WhoBlockWalk, ByPersonAgreesWithBruteForce) {
    randomDatabase(40, 6);
    NBAccessMgr access(&db());
    ASSERT_EQ(access.SetAll(), 0);
    normalView(access);
    ST_WHO_ACCESS_INFO& wf = access.WhoFilter();
    wf.kind = 3;
    wf.combination = 11;
    for (short u : {kBruno, kDora}) WcSetBit(wf.first + 10, unsigned(u), true);
    std::vector<Row> want;
    for (short u : {kBruno, kDora}) {
        const std::vector<Row> rows =
            oracle(2, access, [&](const StoredEntry& e) { return WcBit(e.display.bits.who.sNames, unsigned(u)); });
        ASSERT_FALSE(rows.empty());
        want.insert(want.end(), rows.begin(), rows.end());
    }
    NBEntryCollector c(2, 0, 0, &access, &db(), nullptr);
    ASSERT_EQ(c.GrabIndex(), 0);
    CVWhoIteratorItem startItem, blockItem;
    std::vector<Row> got;
    NBEntry e(&db(), entryread::kFixed | entryread::kDisplay, 0);
    NBGlobalTimelineKey key, start;
    start.SetToMinValue();
    DisplayFailures f;
    CVError err = 0;
    const eEntryReadFlags flags = entryread::kFixed | entryread::kDisplay;
    for (int32_t r = c.GetFirstEntry(&e, &key, start, flags, f, &err, &startItem, &blockItem); r != -1;
         r = c.GetNextEntry(&e, &key, flags, f, &err, &blockItem))
        got.push_back(Row{bytesOf(key), r, key.IsOccurrence()});
    EXPECT_EQ(got, want);
    ASSERT_EQ(c.NumKeysInAccess(), int32_t(want.size()));
    for (size_t p = 1; p <= want.size(); ++p) {
        CVWhoIteratorItem item;
        int32_t rec = -1;
        ASSERT_EQ(c.GetKeyAtPosition(int32_t(p), &key, &rec, 0, &item), 0) << p;
        EXPECT_EQ(rec, want[p - 1].record) << p;
        int found = 0;
        int32_t pos = 0;
        ASSERT_EQ(c.GetPositionOfKey(key, &found, &pos, 0, &item), 0);
        EXPECT_EQ(pos, int32_t(p));
    }
    EXPECT_EQ(c.ReleaseIndex(), 0);
    EXPECT_EQ(access.WhoFilter().kind, 3);
}

} // namespace

namespace {

using namespace collecttest;

class WhoGroupBlockWalk : public CollectorFixture {};

// Walks by person with a shared group (Carla and Dora its members) over
// filters of any of and none of: each block is the entries that name its
// item, a name's block also those that name a group of the name; a none-of
// filter's blocks are every existing who item but the selected ones; the
// key-count rows are those blocks' sizes, and every position over all
// blocks maps to the walk's row and back.
TEST_F(WhoGroupBlockWalk, GroupsAndNoneOfAgreeWithBruteForce) {
    CVWhoCatMgr& mgr = db().GetWhoCatMgr();
    unsigned short found = 0;
    CVError err = 0;
    const short crew = mgr.AddWhoCat(wct::kSWhoGroups, "Crew", "", CVWhoCatMgr::kModeAdd, 0, &found, 0, 1, 0, 1, &err);
    ASSERT_GE(crew, 0) << err;
    for (short u : {kCarla, kDora}) {
        unsigned char row[6] = {};
        WcSetBit(row, unsigned(crew), true);
        ASSERT_EQ(mgr.SetNameGroupBits(wct::kSWhoNames, u, row), 0);
    }
    ASSERT_EQ(mgr.read_wc_data(wct::kAll, eLockNone), 0);
    randomDatabase(36, 7);
    for (int i = 0; i < 14; ++i) {
        const int32_t r = saveNew(eEntryNote, "crew note", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 4, unsigned(1 + pick(28)), 0);
            stEntryBits& b = e.Display()->bits;
            WcSetBit(b.who.sGroups, unsigned(crew), true);
            if (chance(40)) WcSetBit(b.who.sNames, unsigned(kBruno), true);
        });
        ASSERT_GT(r, 0);
    }
    struct Who {
        uint16_t type;
        short index;
        bool operator<(const Who& o) const { return type != o.type ? type < o.type : index < o.index; }
    };
    auto names = [&](const StoredEntry& e, Who w) {
        if (w.type == wct::kSWhoGroups) return WcBit(e.display.bits.who.sGroups, unsigned(w.index));
        if (w.type == wct::kPWhoGroups) return WcBit(e.display.bits.who.pGroups, unsigned(w.index));
        if (w.type == wct::kPWhoNames) return WcBit(e.display.bits.who.pNames, unsigned(w.index));
        const bool inCrew = w.index == kCarla || w.index == kDora;
        return WcBit(e.display.bits.who.sNames, unsigned(w.index)) ||
               (inCrew && WcBit(e.display.bits.who.sGroups, unsigned(crew)));
    };
    // Every existing who item.
    std::set<Who> existing;
    for (uint16_t type : {wct::kPWhoNames, wct::kPWhoGroups, wct::kSWhoNames, wct::kSWhoGroups}) {
        const CVWhoCatList* list = mgr.List(type);
        ASSERT_NE(list, nullptr);
        for (short i = 0; i < 720; ++i)
            if (list->InUse(i)) existing.insert({type, i});
    }
    ASSERT_TRUE(existing.count({wct::kSWhoGroups, crew}));
    const struct {
        const char* name;
        uint8_t mode;
        std::vector<Who> selected;
    } cases[] = {
        {"any of Bruno and Crew", 0, {{wct::kSWhoNames, kBruno}, {wct::kSWhoGroups, crew}}},
        {"any of Dora", 0, {{wct::kSWhoNames, kDora}}},
        {"none of Bruno", 2, {{wct::kSWhoNames, kBruno}}},
        {"none of Carla and Crew", 2, {{wct::kSWhoNames, kCarla}, {wct::kSWhoGroups, crew}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NBAccessMgr access(&db());
        ASSERT_EQ(access.SetAll(), 0);
        normalView(access);
        ST_WHO_ACCESS_INFO& wf = access.WhoFilter();
        wf.kind = 3;
        wf.combination = 11;
        wf.firstMode = c.mode;
        for (const Who& w : c.selected) {
            const unsigned offset = w.type == wct::kSWhoGroups ? 100 : 10;
            WcSetBit(wf.first + offset, unsigned(w.index), true);
        }
        std::set<Who> blocks;
        if (c.mode == 0) {
            blocks.insert(c.selected.begin(), c.selected.end());
        } else {
            blocks = existing;
            for (const Who& w : c.selected) blocks.erase(w);
        }
        std::map<Who, std::vector<Row>> want;
        for (const Who& w : blocks) want[w] = oracle(2, access, [&](const StoredEntry& e) { return names(e, w); });

        NBEntryCollector col(2, 0, 0, &access, &db(), nullptr);
        ASSERT_EQ(col.GrabIndex(), 0);
        CVWhoIteratorItem startItem, blockItem;
        NBEntry e(&db(), entryread::kFixed | entryread::kDisplay, 0);
        NBGlobalTimelineKey key, start;
        start.SetToMinValue();
        DisplayFailures f;
        const eEntryReadFlags flags = entryread::kFixed | entryread::kDisplay;
        std::vector<Row> got;
        std::map<Who, std::vector<Row>> byBlock;
        std::vector<Who> order;
        for (int32_t r = col.GetFirstEntry(&e, &key, start, flags, f, &err, &startItem, &blockItem); r != -1;
             r = col.GetNextEntry(&e, &key, flags, f, &err, &blockItem)) {
            const Who w{blockItem.Type(), blockItem.Index()};
            if (order.empty() || order.back().type != w.type || order.back().index != w.index) {
                EXPECT_FALSE(byBlock.count(w)) << "block met twice: " << w.type << "/" << w.index;
                order.push_back(w);
            }
            got.push_back(Row{bytesOf(key), r, key.IsOccurrence()});
            byBlock[w].push_back(got.back());
        }
        EXPECT_EQ(err, 104);
        // Every selected item of an any-of filter has entries; a none-of
        // filter walks at least a name's block and the group's.
        if (c.mode == 0) {
            EXPECT_EQ(order.size(), c.selected.size());
        } else {
            EXPECT_GE(order.size(), 2u);
        }
        for (const auto& [w, rows] : want) {
            SCOPED_TRACE("block " + std::to_string(w.type) + "/" + std::to_string(w.index));
            EXPECT_EQ(byBlock[w], rows);
        }
        for (const auto& [w, rows] : byBlock) EXPECT_TRUE(blocks.count(w)) << w.type << "/" << w.index;
        // The rows of the key-count table are the blocks' sizes.
        for (const NBKeyCountTable::Row& row : col.KeyCounts().rows) {
            const Who w{row.type, row.index};
            ASSERT_TRUE(blocks.count(w)) << w.type << "/" << w.index;
            EXPECT_EQ(row.count, int32_t(want[w].size())) << w.type << "/" << w.index;
        }
        ASSERT_EQ(col.NumKeysInAccess(), int32_t(got.size()));
        for (size_t p = 1; p <= got.size(); ++p) {
            CVWhoIteratorItem item;
            int32_t rec = -1;
            ASSERT_EQ(col.GetKeyAtPosition(int32_t(p), &key, &rec, 0, &item), 0) << p;
            EXPECT_EQ(rec, got[p - 1].record) << p;
            int exact = 0;
            int32_t pos = 0;
            ASSERT_EQ(col.GetPositionOfKey(key, &exact, &pos, 0, &item), 0);
            EXPECT_EQ(pos, int32_t(p));
            ASSERT_EQ(col.GetKeyAtPosition(int32_t(p), &key, &rec, 1, &item), 0) << p;
            ASSERT_EQ(col.GetPositionOfKey(key, &exact, &pos, 1, &item), 0);
            EXPECT_EQ(pos, int32_t(p)) << "reversed " << p;
        }
        EXPECT_EQ(col.ReleaseIndex(), 0);
        EXPECT_EQ(access.WhoFilter().kind, 3);
        EXPECT_EQ(access.WhoFilter().firstMode, c.mode);
    }
}

} // namespace

namespace {

using namespace collecttest;

// The day schedule as it would walk without ending at the first key of
// another day: the whole rest of the index.
class FullDaySchedule : public DailyScheduleCollector {
public:
    using DailyScheduleCollector::DailyScheduleCollector;
    int KeyEndsWalk(const NBKey&, int) override { return 0; }
};

class DayScheduleEnd : public CollectorFixture {};

// A day schedule's walk, ended at the first key of another day, gives what
// a walk over the whole index gives, forwards and backwards, for days with
// entries, without and before or after every entry.
TEST_F(DayScheduleEnd, EndingAtAnotherDayChangesNoRow) {
    randomDatabase(70, 9);
    size_t shown = 0;
    // Days of schedule entries, and two without any.
    std::set<uint32_t> days = {un_date_time::Make(1995, 1, 2, 0).DatePart(), un_date_time::Make(1995, 7, 1, 0).DatePart()};
    for (const auto& [rec, e] : storedEntries(db()))
        if (e.fixed.type == eEntrySchedule && days.size() < 12) days.insert(un_date_time(e.fixed.startDateTime).DatePart());
    for (uint32_t date : days) {
        {
            const un_date_time day(date);
            SCOPED_TRACE("day " + std::to_string(day.Month()) + "/" + std::to_string(day.Day()));
            NBAccessMgr access(&db());
            ASSERT_EQ(access.SetAll(), 0);
            normalView(access);
            recalculate(access, day);
            DailyScheduleCollector ended(&access, &db(), 0, nullptr);
            FullDaySchedule full(&access, &db(), 0, nullptr);
            ended.viewDate = full.viewDate = day;
            std::vector<Row> rows[2][2];
            NBEntryCollector* both[] = {&ended, &full};
            for (int c = 0; c < 2; ++c) {
                ASSERT_EQ(both[c]->GrabIndex(), 0);
                rows[c][0] = walk(*both[c], true);
                rows[c][1] = walk(*both[c], false);
                EXPECT_EQ(both[c]->ReleaseIndex(), 0);
            }
            EXPECT_EQ(rows[0][0], rows[1][0]);
            EXPECT_EQ(rows[0][1], rows[1][1]);
            std::reverse(rows[0][1].begin(), rows[0][1].end());
            EXPECT_EQ(rows[0][0], rows[0][1]);
            shown += rows[0][0].size();
        }
    }
    EXPECT_GT(shown, 4u);
}

} // namespace
