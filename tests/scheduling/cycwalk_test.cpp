// The walk over recurring entries beside an index: the cursor, the key
// searches, bumping, and the taking over of the table by views.
#include "db/scheduling/cycwalk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "db/scheduling/cyctable.h"
#include "db/storage/indexes.h"
#include "tests/scheduling/cycwalk_support.h"

namespace {

using namespace walktest;
using cyctest::Monday;

class CycWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(1994, 6, 15, 9, 0);
        ASSERT_EQ(desk.OpenAll(dir.file("org"), true), 0);
        ASSERT_EQ(access.Status(), 0);
        // One workstation alone: commits wait for the end of the test.
        desk.db.SetFlushFlag(1);
    }
    NBCycTable& table() { return desk.table(); }
    NBCycWalk& walk() { return desk.walk(); }

    // Adds an entry seen by the access set.
    short add(st_cyc_time rule, un_date_time at, int32_t record, unsigned type = 0, unsigned priority = 255,
              uint32_t length = (60u << 1) | 1) {
        const short s = cyctest::Add(desk, cyctest::Slot(rule, at, record, type, priority, length));
        EXPECT_EQ(access.SetMember(record, 1), 0);
        return s;
    }
    // Puts every visible entry on its first occurrence on or after the date.
    void recalculate(un_date_time from) {
        walk().SetAccessSet(&access);
        ASSERT_EQ(walk().Recalculate(&from, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
    }
    // The records NextCyc (PrevCyc) gives until the end.
    std::vector<int32_t> steps(NBIndexMgrBase& idx, bool forward, int n) {
        std::vector<int32_t> out;
        for (int i = 0; i < n; ++i) {
            CVError err = 0;
            out.push_back(forward ? walk().NextCyc(idx, nullptr, &err) : walk().PrevCyc(idx, nullptr, &err));
        }
        return out;
    }
    std::unique_ptr<NBIndexMgrBase> grabbed(int n) {
        std::unique_ptr<NBIndexMgrBase> idx = desk.Index(n, true);
        EXPECT_EQ(idx->LockIndexWithAccess(&access), 0);
        return idx;
    }

    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink alerts;
    cvtest::TempDir dir;
    WalkDesk desk;
    NBAccessMgr access{&desk.db};
};

const st_cyc_time kMondays = st_cyc_time::Make(0, 0, 1 << 1);
const st_cyc_time kTuesdays = st_cyc_time::Make(0, 0, 1 << 2);
const st_cyc_time kFridays = st_cyc_time::Make(0, 0, 1 << 5);
const st_cyc_time kMondaysTuesdays = st_cyc_time::Make(0, 0, (1 << 1) | (1 << 2));

// Without bump mode the cursor turns round by two places: after PrevCyc the
// next NextCyc gives the entry after the one PrevCyc gave. Past either end
// the steps give -1 with 104, and an index without recurring entries finds
// none.
TEST_F(CycWalkTest, CursorTurnsRoundWithoutBumpMode) {
    add(kMondays, Monday(0, 600), 11);
    add(kTuesdays, Monday(0, 600), 12);
    add(kFridays, Monday(0, 600), 13);
    recalculate(Monday(0));
    std::unique_ptr<NBIndexMgrBase> idx = grabbed(4);
    walk().SetCursor(0);
    EXPECT_EQ(steps(*idx, true, 2), (std::vector<int32_t>{11, 12}));
    EXPECT_EQ(steps(*idx, false, 1), (std::vector<int32_t>{11}));
    EXPECT_EQ(steps(*idx, true, 4), (std::vector<int32_t>{12, 13, -1, -1}));
    EXPECT_EQ(walk().Cursor(), 4); // the count + 1
    EXPECT_EQ(steps(*idx, false, 4), (std::vector<int32_t>{13, 12, 11, -1}));
    CVError err = 0;
    EXPECT_EQ(walk().PrevCyc(*idx, nullptr, &err), -1);
    EXPECT_EQ(err, 104);
    EXPECT_EQ(walk().Cursor(), -2);
    EXPECT_EQ(steps(*idx, true, 1), (std::vector<int32_t>{11}));

    // RewindCyc steps back against the last step.
    walk().RewindCyc();
    EXPECT_EQ(steps(*idx, true, 1), (std::vector<int32_t>{11}));

    // The key comes from the occurrence.
    NBScheduleKey key;
    walk().SetCursor(0);
    walk().SetCursorDirection(0);
    ASSERT_EQ(walk().NextCyc(*idx, &key, &err), 11);
    EXPECT_TRUE(key.IsOccurrence());
    EXPECT_EQ(key.GetDate(), Monday(0, 600));
    EXPECT_EQ(key.GetEndDate(), Monday(0, 660));

    std::unique_ptr<NBIndexMgrBase> lastMod = grabbed(3);
    walk().SetCursor(0);
    EXPECT_EQ(walk().NextCyc(*lastMod, nullptr, &err), -1);
    EXPECT_EQ(err, 104);
    idx->ReleaseIndexWithAccess();
    lastMod->ReleaseIndexWithAccess();
}

// Only entries of the index's type that are in the access set are met.
TEST_F(CycWalkTest, StepsMeetOnlyEntriesOfTheIndexInTheAccessSet) {
    add(kMondays, Monday(0, 600), 11);
    add(kMondays, Monday(0, 2047), 12, 1); // a task
    add(kTuesdays, Monday(0, 600), 13);
    recalculate(Monday(0));
    ASSERT_EQ(access.SetMember(13, 0), 0);
    std::unique_ptr<NBIndexMgrBase> schedule = grabbed(4);
    walk().SetCursor(0);
    EXPECT_EQ(steps(*schedule, true, 2), (std::vector<int32_t>{11, -1}));
    std::unique_ptr<NBIndexMgrBase> tasks = grabbed(11);
    walk().SetCursor(0);
    walk().SetCursorDirection(0);
    EXPECT_EQ(steps(*tasks, true, 2), (std::vector<int32_t>{12, -1}));
}

// In bump mode an entry whose next occurrence still sorts before the next
// entry is delivered again at once, at its next occurrence; one whose next
// occurrence passes another entry comes back after it.
TEST_F(CycWalkTest, BumpModeMeetsAnEntryAgainAtItsNextOccurrence) {
    add(kMondaysTuesdays, Monday(0, 600), 11);
    add(kFridays, Monday(0, 600), 12);
    recalculate(Monday(0));
    std::unique_ptr<NBIndexMgrBase> idx = grabbed(4);
    walk().SetBumpMode(1);
    walk().SetCursor(0);
    NBScheduleKey key;
    CVError err = 0;
    std::vector<std::pair<int32_t, uint32_t>> seen;
    for (int i = 0; i < 6; ++i) {
        const int32_t r = walk().NextCyc(*idx, &key, &err);
        ASSERT_NE(r, -1);
        seen.push_back({r, key.GetDate().DatePart()});
        walk().Bump(kWs, kQs);
    }
    auto day = [](int week, int plus) { return CVDate::FromDayNumber(CVDate::DayNumber(Monday(week)) + plus, 0).DatePart(); };
    EXPECT_EQ(seen, (std::vector<std::pair<int32_t, uint32_t>>{
                        {11, day(0, 0)}, {11, day(0, 1)}, {12, day(0, 4)}, {11, day(1, 0)}, {11, day(1, 1)}, {12, day(1, 4)}}));
}

// A position at or after the sort count names no slot (the sort table holds
// 0xFFFF there): bumping one changes nothing. Without bump mode nothing is
// bumped and the last calculation counts as not valid.
TEST_F(CycWalkTest, BumpIgnoresPositionsOutsideTheSortCount) {
    add(kMondays, Monday(0, 600), 11);
    add(kFridays, Monday(0, 600), 12);
    recalculate(Monday(0));
    walk().SetBumpMode(1);
    const std::vector<unsigned char> before(table().Image(), table().Image() + CVLookupCycTable::kBufferBytes);
    const std::vector<uint16_t> sortBefore(table().SortTable(), table().SortTable() + CVLookupCycTable::kMaxSlots + 1);
    for (short p : {short(2), short(3), short(2517), short(2518), short(-1), short(-2)}) {
        EXPECT_EQ(walk().Bump(p, 0, kWs, kQs), 0) << p;
        EXPECT_EQ(walk().Bump(p, 1, kWs, kQs), 0) << p;
    }
    walk().SetCursor(0); // Bump(ws, qs) now names position -1
    EXPECT_EQ(walk().Bump(kWs, kQs), 0);
    EXPECT_EQ(std::vector<unsigned char>(table().Image(), table().Image() + CVLookupCycTable::kBufferBytes), before);
    EXPECT_EQ(std::vector<uint16_t>(table().SortTable(), table().SortTable() + CVLookupCycTable::kMaxSlots + 1),
              sortBefore);

    table().SetLastCalcValid(1);
    walk().SetBumpMode(0);
    EXPECT_EQ(walk().Bump(0, 0, kWs, kQs), 0);
    EXPECT_EQ(table().LastCalcValid(), 0);
    EXPECT_EQ(table().Slot(table().SortTable()[0])->Occurrence(), Monday(0, 600));
}

// Unbump takes back the bump of an entry just delivered.
TEST_F(CycWalkTest, UnbumpTakesTheBumpBack) {
    const short a = add(kMondays, Monday(0, 600), 11);
    add(kFridays, Monday(0, 600), 12);
    recalculate(Monday(0));
    std::unique_ptr<NBIndexMgrBase> idx = grabbed(4);
    walk().SetBumpMode(1);
    walk().SetCursor(0);
    CVError err = 0;
    ASSERT_EQ(walk().NextCyc(*idx, nullptr, &err), 11);
    walk().Bump(kWs, kQs);
    EXPECT_EQ(table().Slot(a)->Occurrence(), Monday(1, 600));
    walk().Unbump(a, 0, kWs, kQs);
    EXPECT_EQ(table().Slot(a)->Occurrence(), Monday(0, 600));
    walk().SetCursor(0);
    EXPECT_EQ(walk().NextCyc(*idx, nullptr, &err), 11);
}

// The searches against a brute force over the sort table: the qualifying
// positions in key order, for every relation, the n-th entry from a key and
// the number of entries between two keys, over random tables, access sets
// and indexes. The cursor is kept by the searches.
TEST_F(CycWalkTest, KeySearchesAgreeWithBruteForce) {
    std::mt19937 rng(20240611);
    std::vector<Recurring> entries = AddRandomRecurring(desk, rng, 90, 100);
    for (const Recurring& r : entries)
        if (rng() % 4) {
            ASSERT_EQ(access.SetMember(r.info.RecordNumber(), 1), 0);
        }
    recalculate(D(1994, 6, 10));
    for (int n : {2, 4, 13, 0, 9, 11, 6}) {
        SCOPED_TRACE("index " + std::to_string(n));
        std::unique_ptr<NBIndexMgrBase> idx = grabbed(n);
        // Standing beside the index puts the table in its key order.
        CVError err = 0;
        walk().SetCursor(0);
        walk().NextCyc(*idx, nullptr, &err);
        std::vector<Item> all;     // every position, in order
        std::vector<int> qualify; // the qualifying positions
        for (unsigned p = 0; p < table().SortCount(); ++p) {
            const diskInfo& s = *table().Slot(table().SortTable()[p]);
            std::unique_ptr<NBAbstractDateKey> k = DateKey(*idx);
            k->BuildFromCyc(s);
            all.push_back({*k, s.RecordNumber(), true});
            if (p > 0) {
                ASSERT_LT(all[p - 1].key.Compare(all[p].key), 0) << p;
            }
            if (idx->IsInIndex(s)) qualify.push_back(int(p));
        }
        std::vector<NBKey> probes;
        for (const Item& it : all) probes.push_back(it.key);
        for (int i = 0; i < 40; ++i) {
            std::unique_ptr<NBAbstractDateKey> k = DateKey(*idx);
            k->BuildFromDate(D(1994, 5 + rng() % 5, 1 + rng() % 28, rng() % 2 ? 600 : 2047), short(rng() % 7));
            probes.push_back(*k);
        }
        std::unique_ptr<NBAbstractDateKey> edge = DateKey(*idx);
        edge->SetToMinValue();
        probes.push_back(*edge);
        edge->SetToMaxValue();
        probes.push_back(*edge);

        const int16_t cursor = 7;
        for (const NBKey& k : probes) {
            walk().SetCursor(cursor);
            for (eRelationalOp op : {eGreater, eGreaterEqual, eEqual, eLessEqual, eLess}) {
                int want = -1;
                for (int p : qualify) {
                    const int c = k.Compare(all[p].key);
                    const bool ok = op == eGreater ? c < 0 : op == eGreaterEqual ? c <= 0 : op == eEqual ? c == 0
                                    : op == eLessEqual ? c >= 0 : c > 0;
                    if (!ok) continue;
                    if (op == eLessEqual || op == eLess || want < 0) want = p;
                    if (op != eLessEqual && op != eLess) break;
                }
                EXPECT_EQ(walk().findClosestItemBasedOnKey(*idx, k, op, &err), want) << "op " << op;
                EXPECT_EQ(walk().Cursor(), cursor);
            }
            for (long nth = 1; nth <= 3; ++nth) {
                std::vector<int> after;
                for (int p : qualify)
                    if (k.Compare(all[p].key) <= 0) after.push_back(p);
                const int32_t want = after.empty() ? -1 : all[after[std::min<size_t>(after.size(), nth) - 1]].record;
                NBKey out(1, false);
                EXPECT_EQ(walk().FindNthItemGTOrEQKey(*idx, k, nth, &out, &err), want) << nth;
                EXPECT_EQ(err, want == -1 ? 104 : 0);
                if (want != -1) {
                    EXPECT_EQ(out.Compare(all[after[std::min<size_t>(after.size(), nth) - 1]].key), 0);
                }
                EXPECT_EQ(walk().Cursor(), cursor);
            }
        }
        for (int i = 0; i < 60; ++i) {
            const NBKey& from = probes[rng() % probes.size()];
            const NBKey& to = probes[rng() % probes.size()];
            int32_t want = 0;
            for (int p : qualify)
                if (from.Compare(all[p].key) <= 0 && to.Compare(all[p].key) >= 0) ++want;
            EXPECT_EQ(walk().NumInRange(*idx, from, to), want);
        }
        idx->ReleaseIndexWithAccess();
    }
}

// One merged walk as a view's collector makes it in bump mode: the index's
// visible items and the recurring entries' occurrences, the smaller (larger
// when walking backward) first, the other source pushed back; after each
// occurrence the entry is bumped.
std::vector<Item> mergedWalk(NBIndexMgrBase& idx, NBCycWalk& walk, const NBKey& start, const NBKey& end,
                             bool forward) {
    std::vector<Item> out;
    std::unique_ptr<NBKey> ik = idx.NewIndexKey();
    std::unique_ptr<NBKey> ok = idx.NewIndexKey();
    int32_t irec = -1;
    CVError rc = idx.FindFirstKeyGTorEQ(forward ? start : end, ik.get(), true, &irec);
    if (!forward) rc = idx.PrevItem(ik.get(), true, &irec);
    if (rc) irec = -1;
    if (forward) {
        walk.SetCursor(0);
    } else {
        walk.SetCursor(int16_t(walk.Table().SortCount() - 1));
    }
    for (int guard = 0; guard < 100000; ++guard) {
        CVError err = 0;
        int32_t orec = forward ? walk.NextCyc(idx, ok.get(), &err) : walk.PrevCyc(idx, ok.get(), &err);
        // Occurrences before the start of the walk are passed over.
        while (orec != -1 && (forward ? ok->Compare(start) < 0 : ok->Compare(end) > 0))
            orec = forward ? walk.NextCyc(idx, ok.get(), &err) : walk.PrevCyc(idx, ok.get(), &err);
        if (orec == -1 && irec == -1) break;
        const bool takeOcc = orec != -1 && (irec == -1 || (forward ? ok->Compare(*ik) < 0 : ok->Compare(*ik) > 0));
        Item taken{takeOcc ? *ok : *ik, takeOcc ? orec : irec, takeOcc};
        if (forward ? taken.key.Compare(end) > 0 : taken.key.Compare(start) < 0) break;
        out.push_back(taken);
        if (takeOcc) {
            walk.Bump(kWs, kQs);
        } else {
            if (orec != -1) walk.RewindCyc();
            rc = forward ? idx.NextItem(ik.get(), true, &irec) : idx.PrevItem(ik.get(), true, &irec);
            if (rc) irec = -1;
        }
    }
    return out;
}

// A page that shows nothing and starts at a key: paging backward from it
// bumps the occurrences after it back once.
class EdgePage : public CVUICycInfoFunctorBase, public NBCycIndexSource {
public:
    EdgePage(NBIndexMgrBase& idx, const NBKey& first, const NBKey& last, short code)
        : idx_(idx), first_(first), last_(last), code_(code) {}
    int IsActive() override { return 1; }
    NBKey* GetFirstRowKey() override { return &first_; }
    short GetRowCycSlot() override { return rows.empty() ? -1 : rows[row_ - 1].slot; }
    NBCycIndexSource* GetCollector() override { return this; }
    short GetPagingCode() override { return code_; }
    NBKey* GetLastRowKey() override { return &last_; }
    int SkipRow() override { return rows[row_ - 1].skip; }
    int NextRow() override { return row_ < int(rows.size()) ? ++row_ : 0; }
    void Rewind() override { row_ = 0; }
    NBIndexMgrBase* WalkedIndex() override { return &idx_; }

    struct Row {
        short slot;
        int skip;
    };
    std::vector<Row> rows;

private:
    NBIndexMgrBase& idx_;
    NBKey first_, last_;
    short code_;
    int row_ = 0;
};

// Done means: a walk over an index merged with its recurring entries shows
// every occurrence in key order exactly once over a date range, forward and
// backward, against the rules' occurrences worked out day by day and sorted
// with the stored keys.
TEST_F(CycWalkTest, MergedWalkShowsEveryOccurrenceInKeyOrderOnce) {
    const un_date_time from = D(1994, 6, 13), to = D(1994, 8, 20);
    std::mt19937 rng(77);
    std::vector<Recurring> entries = AddRandomRecurring(desk, rng, 70, 5000);
    ASSERT_GE(entries.size(), 50u);
    for (const Recurring& r : entries)
        if (rng() % 5) {
            ASSERT_EQ(access.SetMember(r.info.RecordNumber(), 1), 0);
        }
    for (int n : {2, 4, 6, 9, 11, 13}) {
        SCOPED_TRACE("index " + std::to_string(n));
        std::unique_ptr<NBIndexMgrBase> idx = desk.Index(n, true);
        // Stored entries on the same days, some outside the range, some not
        // visible.
        std::vector<Item> stored;
        ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
        for (int32_t rec = 1; rec <= 300; ++rec) {
            std::unique_ptr<NBAbstractDateKey> k = DateKey(*idx);
            // Never on a day's first minute: a stored key equal to the start
            // key that is not visible ends the index's part of the walk.
            const unsigned minute = rng() % 3 ? 60 * (rng() % 24) + 7 : un_date_time::kNoTime;
            k->BuildFromDate(D(1994, 6 + rng() % 3, 1 + rng() % 30, minute), short(rng() % 7));
            ASSERT_EQ(idx->InsertItem(*k, rec), 0);
            if (rng() % 4) {
                ASSERT_EQ(access.SetMember(rec, 1), 0);
            }
        }
        ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        std::unique_ptr<NBAbstractDateKey> start = DateKey(*idx), end = DateKey(*idx);
        start->BuildMinForDate(from);
        end->BuildMaxForDate(to);

        // The oracle: the stored visible items in range and the valid
        // occurrences of the visible entries of the index, in key order.
        std::vector<Item> want = OracleOccurrences(*idx, entries, from, to);
        {
            std::unique_ptr<NBKey> k = idx->NewIndexKey();
            int32_t rec = -1;
            for (CVError rc = idx->FindFirstKeyGTorEQ(*start, k.get(), true, &rec); !rc;
                 rc = idx->NextItem(k.get(), true, &rec))
                if (k->Compare(*end) <= 0) want.push_back({*k, rec, false});
        }
        std::erase_if(want, [&](const Item& it) { return it.key.Compare(*start) < 0 || it.key.Compare(*end) > 0; });
        std::sort(want.begin(), want.end(), Before);

        ASSERT_GT(std::count_if(want.begin(), want.end(), [](const Item& i) { return i.occurrence; }), 10);

        walk().SetAccessSet(&access);
        walk().SetBumpMode(1);
        ASSERT_EQ(walk().BumpForRedrawScreen(*start, kWs, kQs), 0);
        std::vector<Item> got = mergedWalk(*idx, walk(), *start, *end, true);
        for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
            ASSERT_TRUE(got[i].key.Compare(want[i].key) == 0 && got[i].record == want[i].record)
                << i << ": " << Describe(got[i]) << " want " << Describe(want[i]) << [&]() {
                       std::string o;
                       for (const Recurring& r : entries)
                           if (r.info.RecordNumber() == got[i].record) {
                               o += " rule " + std::to_string(r.info.Rule().word0) + "/" + std::to_string(r.info.Rule().word1) +
                                    " lower " + std::to_string(r.lower.value) + " upper " + std::to_string(r.upper.value);
                               for (auto d : r.deleted) o += " del " + std::to_string(d);
                               for (uint32_t d : cyctest::Oracle(r.info.Rule(), from, to, r.lower, r.upper, r.deleted))
                                   o += " occ " + std::to_string(d);
                           }
                       return o;
                   }();
        ASSERT_EQ(got.size(), want.size());

        // Backward from the end of the range: every entry on its last
        // occurrence at or before it, those past the end key paged back.
        ASSERT_EQ(walk().Recalculate(&to, 1, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
        EdgePage page(*idx, *end, *end, 1);
        walk().BumpForPgupPgdn(&page, 1, kWs, kQs);
        EXPECT_EQ(walk().BumpDirection(), 1);
        got = mergedWalk(*idx, walk(), *start, *end, false);
        std::reverse(want.begin(), want.end());
        for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
            ASSERT_TRUE(got[i].key.Compare(want[i].key) == 0 && got[i].record == want[i].record)
                << i << ": " << Describe(got[i]) << " want " << Describe(want[i]);
        ASSERT_EQ(got.size(), want.size()) << Describe(got[want.size()]);
        walk().SetBumpMode(0);
        idx->ReleaseIndexWithAccess();
        for (int32_t rec = 1; rec <= 300; ++rec) access.SetMember(rec, 0);
    }
}

// Every visible entry of the chosen types on the date moves on to its next
// occurrence; entries on other dates, of other types or not visible stay.
TEST_F(CycWalkTest, BumpAllOnDateMovesThatDatesVisibleEntriesOfTheTypes) {
    const short a = add(kMondays, Monday(0, 600), 11);
    const short b = add(kMondays, Monday(0, 2047), 12, 1);
    const short c = add(kTuesdays, Monday(0, 600), 13);
    const short d = add(kMondays, Monday(0, 600), 14);
    recalculate(Monday(0));
    ASSERT_EQ(access.SetMember(14, 0), 0);
    const un_date_time monday = Monday(0);
    ASSERT_EQ(walk().BumpAllOnDate(&monday, 0, kWs, kQs, 1u << 0), 0);
    EXPECT_EQ(table().Slot(a)->Occurrence(), Monday(1, 600));
    EXPECT_EQ(table().Slot(b)->Occurrence(), Monday(0, 2047));
    EXPECT_EQ(table().Slot(c)->Occurrence().DatePart(), CVDate::FromDayNumber(CVDate::DayNumber(monday) + 1, 0).DatePart());
    EXPECT_EQ(table().Slot(d)->Occurrence(), Monday(0, 600));
    EXPECT_EQ(walk().Cursor(), 0);
    EXPECT_EQ(walk().BumpDirection(), 0);
    // The table is in order again: the entry left on Monday first.
    EXPECT_EQ(table().SortTable()[0], d);
}

// Redrawing from a key puts every entry on its first occurrence on or after
// the key's date and moves on those of that date before the key: by time for
// a key of a stored entry, by the whole key for an occurrence's key.
TEST_F(CycWalkTest, RedrawMovesOnTheOccurrencesBeforeTheKey) {
    const short early = add(kMondays, Monday(0, 540), 11);
    const short late = add(kMondays, Monday(0, 900), 12);
    const short task = add(kMondays, Monday(0, 2047), 13, 1);
    walk().SetAccessSet(&access);
    NBGlobalTimelineKey key;
    key.BuildFromDate(Monday(1, 720), 0);
    ASSERT_EQ(walk().BumpForRedrawScreen(key, kWs, kQs), 0);
    EXPECT_EQ(table().Slot(early)->Occurrence(), Monday(2, 540));
    EXPECT_EQ(table().Slot(late)->Occurrence(), Monday(1, 900));
    EXPECT_EQ(table().Slot(task)->Occurrence(), Monday(1, 2047));

    // From the late entry's own occurrence key: only those before it move on.
    diskInfo at = *table().Slot(late);
    at.SetOccurrence(Monday(3, 900));
    key.BuildFromCyc(at);
    ASSERT_EQ(walk().BumpForRedrawScreen(key, kWs, kQs), 0);
    EXPECT_EQ(table().Slot(early)->Occurrence(), Monday(4, 540));
    EXPECT_EQ(table().Slot(late)->Occurrence(), Monday(3, 900));
    EXPECT_EQ(table().Slot(task)->Occurrence(), Monday(3, 2047));
}

// Paging: backward, the occurrences after the page's first row and the
// occurrence rows of the page (the first only when the page was reached by
// paging) go back once; forward, those before its last row and its rows go
// on once. Nothing happens without bump mode or when the direction stays.
TEST_F(CycWalkTest, PagingBumpsPastThePageAndItsRows) {
    const short s[4] = {add(kMondays, Monday(0, 480), 11), add(kMondays, Monday(0, 600), 12),
                        add(kMondays, Monday(0, 720), 13), add(kMondays, Monday(0, 840), 14)};
    recalculate(Monday(1));
    std::unique_ptr<NBIndexMgrBase> idx = grabbed(2);
    NBGlobalTimelineKey first, last;
    first.BuildFromDate(Monday(1, 700), 0);
    last.BuildFromDate(Monday(1, 700), 0);
    EdgePage page(*idx, first, last, 0);
    page.rows = {{s[0], 0}, {s[1], 1}, {s[1], 0}, {-1, 0}};
    walk().BumpForPgupPgdn(&page, 1, kWs, kQs); // not in bump mode
    EXPECT_EQ(table().Slot(s[2])->Occurrence(), Monday(1, 720));
    walk().SetBumpMode(1);
    walk().BumpForPgupPgdn(&page, 0, kWs, kQs); // the direction stays
    EXPECT_EQ(table().Slot(s[2])->Occurrence(), Monday(1, 720));

    walk().BumpForPgupPgdn(&page, 1, kWs, kQs);
    // After the first row: 12:00 and 14:00 go back. Rows: the first (slot 0)
    // is left with paging code 0, the second is skipped, the third (slot 1)
    // goes back.
    EXPECT_EQ(table().Slot(s[0])->Occurrence(), Monday(1, 480));
    EXPECT_EQ(table().Slot(s[1])->Occurrence(), Monday(0, 600));
    EXPECT_EQ(table().Slot(s[2])->Occurrence(), Monday(0, 720));
    EXPECT_EQ(table().Slot(s[3])->Occurrence(), Monday(0, 840));
    EXPECT_EQ(walk().Cursor(), 3);
    EXPECT_EQ(walk().BumpDirection(), 1);

    // Forward: those before the last row (8:00 at week 1; 10:00 to 14:00 at
    // week 0) and the rows go on.
    page.rows = {{s[3], 0}};
    walk().BumpForPgupPgdn(&page, 0, kWs, kQs);
    EXPECT_EQ(table().Slot(s[0])->Occurrence(), Monday(2, 480));
    EXPECT_EQ(table().Slot(s[1])->Occurrence(), Monday(1, 600));
    EXPECT_EQ(table().Slot(s[2])->Occurrence(), Monday(1, 720));
    EXPECT_EQ(table().Slot(s[3])->Occurrence(), Monday(2, 840));
    EXPECT_EQ(walk().Cursor(), 0);
    idx->ReleaseIndexWithAccess();
}

// A stored occurrence that fell into a hole moves to the next valid one,
// and the table is stored with it.
TEST_F(CycWalkTest, AdjustSingleEntryOutOfHoleStoresTheNextValidOccurrence) {
    const short s = add(kMondays, Monday(0, 600), 11);
    int none = 0;
    const un_date_time gone = Monday(1);
    ASSERT_EQ(table().AddHole(s, &gone, &none, kWs, kQs), 0);
    NBCycInfo info(&table());
    info.CopyDiskInfo(table().Slot(s), 0);
    info.Info()->SetOccurrence(Monday(1, 600));
    ASSERT_EQ(table().setCycInfo(&info, s), 0);
    EXPECT_EQ(walk().AdjustSingleEntryOutOfHole(s, kWs, kQs), 0);
    EXPECT_EQ(table().Slot(s)->Occurrence(), Monday(2, 600));
    EXPECT_EQ(cyctest::StoredSlots(desk.store())[s].Occurrence(), Monday(2, 600));
    EXPECT_EQ(walk().AdjustSingleEntryOutOfHole(77, kWs, kQs), 215);
}

// The snapshot: a view that takes the table gets every occurrence
// recalculated for its date (1) and its snapshot filled; released and taken
// again while the table is unchanged, it finds its own state as it left it
// (0), without any occurrence computed. A discarded snapshot, or a table
// changed since, is recalculated.
TEST_F(CycWalkTest, SnapshotGivesAViewItsStateBack) {
    const short a = add(kMondays, Monday(0, 600), 11);
    const short b = add(kFridays, Monday(0, 600), 12);
    NBViewSpecificCycInfo one, two;
    const un_date_time date = Monday(2);
    EXPECT_EQ(walk().TakeOwnership(1, &access, nullptr, &one, &date, 0, kWs, kQs), 1);
    EXPECT_EQ(walk().OwningView(), 1);
    EXPECT_EQ(table().Slot(a)->Occurrence(), Monday(2, 600)); // the last on or before
    ASSERT_TRUE(one.IsAllocated());
    EXPECT_EQ(one.GetSize(), 15126u);
    // The view walks on: bump mode, a bump, the cursor moved.
    std::unique_ptr<NBIndexMgrBase> idx = grabbed(4);
    walk().SetBumpMode(1);
    CVError err = 0;
    walk().SetCursor(0);
    ASSERT_NE(walk().NextCyc(*idx, nullptr, &err), -1);
    walk().Bump(kWs, kQs);
    const std::vector<uint16_t> sort(table().SortTable(), table().SortTable() + 2);
    const int16_t cursor = walk().Cursor();
    const un_date_time occA = table().Slot(a)->Occurrence(), occB = table().Slot(b)->Occurrence();

    walk().ReleaseOwnership(&one);
    EXPECT_EQ(walk().OwningView(), -1);
    EXPECT_EQ(walk().AccessSet(), nullptr);
    walk().SetBumpMode(0);
    const un_date_time other = Monday(5);
    EXPECT_EQ(walk().TakeOwnership(2, &access, nullptr, &two, &other, 0, kWs, kQs), 1);
    EXPECT_EQ(table().Slot(a)->Occurrence(), Monday(5, 600));
    walk().ReleaseOwnership(&two);

    // The block holds the header, the sort table and the occurrences.
    ASSERT_EQ(one.LockMemory(), 0);
    const unsigned char* block = static_cast<const unsigned char*>(one.GetAddress());
    EXPECT_EQ(std::memcmp(block, table().Image(), 12), 0);
    EXPECT_EQ(nble::U16(block + 12), sort[0]);
    EXPECT_EQ(nble::U16(block + 16), 0xFFFF);
    EXPECT_EQ(nble::U32(block + 5050 + 4 * a), occA.value);
    one.UnlockMemory();
    EXPECT_EQ(one.bumpMode, 1);

    EXPECT_EQ(walk().TakeOwnership(1, &access, nullptr, &one, &date, 0, kWs, kQs), 0);
    EXPECT_EQ(table().Slot(a)->Occurrence(), occA);
    EXPECT_EQ(table().Slot(b)->Occurrence(), occB);
    EXPECT_EQ(std::vector<uint16_t>(table().SortTable(), table().SortTable() + 2), sort);
    EXPECT_EQ(walk().Cursor(), cursor);
    EXPECT_EQ(walk().BumpMode(), 1);
    // The owner taking it again keeps it as it is.
    EXPECT_EQ(walk().TakeOwnership(1, &access, nullptr, &one, &other, 0, kWs, kQs), 0);
    EXPECT_EQ(table().Slot(a)->Occurrence(), occA);

    walk().ReleaseOwnership(&one);
    ASSERT_TRUE(one.DiscardForTest());
    EXPECT_EQ(walk().TakeOwnership(1, &access, nullptr, &one, &date, 0, kWs, kQs), 1);
    EXPECT_EQ(table().Slot(a)->Occurrence(), Monday(2, 600));
    walk().ReleaseOwnership(&one);

    // A table changed since the snapshot was made.
    add(kTuesdays, Monday(0, 600), 13);
    EXPECT_EQ(walk().TakeOwnership(1, &access, nullptr, &one, &date, 0, kWs, kQs), 1);
    walk().ReleaseOwnership(&one);
    // No snapshot, or view 0: nothing.
    EXPECT_EQ(walk().TakeOwnership(1, &access, nullptr, nullptr, &date, 0, kWs, kQs), 0);
    EXPECT_EQ(walk().TakeOwnership(0, &access, nullptr, &one, &date, 0, kWs, kQs), 0);
    EXPECT_EQ(walk().OwningView(), -1);
    idx->ReleaseIndexWithAccess();
}

// A snapshot whose block was damaged is not taken back.
TEST_F(CycWalkTest, DamagedSnapshotIsRecalculated) {
    const short a = add(kMondays, Monday(0, 600), 11);
    NBViewSpecificCycInfo one;
    const un_date_time date = Monday(2);
    EXPECT_EQ(walk().TakeOwnership(1, &access, nullptr, &one, &date, 0, kWs, kQs), 1);
    walk().ReleaseOwnership(&one);
    ASSERT_EQ(one.LockMemory(), 0);
    unsigned char* block = static_cast<unsigned char*>(one.GetAddress());
    nble::Put16(block + 12, 0x7FFF); // a sort entry naming no slot
    nble::Put32(block + 5050 + 4 * a, Monday(9, 600).value);
    one.UnlockMemory();
    table().Slot(a)->SetOccurrence(Monday(7, 600));
    EXPECT_EQ(walk().TakeOwnership(1, &access, nullptr, &one, &date, 0, kWs, kQs), 1);
    EXPECT_EQ(table().Slot(a)->Occurrence(), Monday(2, 600));
    EXPECT_EQ(table().SortTable()[0], a);
}

// fromStart: entries other than schedule entries start at their first
// occurrence; Recalculate sees only the access set's entries of the types
// asked for.
TEST_F(CycWalkTest, RecalculateTakesTheVisibleEntriesOfTheTypes) {
    const short sched = add(kMondays, Monday(0, 600), 11);
    const short task = add(kMondays, Monday(0, 2047), 12, 1);
    const short hidden = add(kMondays, Monday(0, 600), 13);
    ASSERT_EQ(access.SetMember(13, 0), 0);
    un_date_time lower = Monday(2);
    ASSERT_EQ(desk.bounds().SetLowerBound(table().Slot(task), &lower, kWs, kQs), 0);
    walk().SetAccessSet(&access);
    const un_date_time date = Monday(4);
    ASSERT_EQ(walk().Recalculate(&date, 0, kWs, kQs, 1, NBCycWalk::kAllTypes), 0);
    EXPECT_EQ(table().Slot(sched)->Occurrence(), Monday(4, 600));
    EXPECT_EQ(table().Slot(task)->Occurrence(), Monday(2, 2047));
    EXPECT_EQ(table().Slot(hidden)->Occurrence(), Monday(0, 600));
    const un_date_time later = Monday(6);
    ASSERT_EQ(walk().Recalculate(&later, 0, kWs, kQs, 0, 1u << 1), 0);
    EXPECT_EQ(table().Slot(sched)->Occurrence(), Monday(4, 600));
    EXPECT_EQ(table().Slot(task)->Occurrence(), Monday(6, 2047));
    // Without an access set nothing is visible.
    walk().SetAccessSet(nullptr);
    ASSERT_EQ(walk().Recalculate(&date, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
    EXPECT_EQ(table().Slot(sched)->Occurrence(), Monday(4, 600));
    EXPECT_EQ(walk().Recalculate(nullptr, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 215);
}

} // namespace

namespace {

using namespace walktest;

class CycWalkResort : public CycWalkTest {};

// Recalculating beside an index moves only the entries whose occurrence
// changed; after each of many recalculations (random dates, modes, types
// and access sets, few or many entries moved) the sort table holds every
// used slot once and is in the index's key order, as a sort of the whole
// gives it.
TEST_F(CycWalkResort, RecalculationsKeepTheKeyOrder) {
    std::mt19937 rng(20261227);
    std::vector<Recurring> entries = AddRandomRecurring(desk, rng, 160, 100);
    for (const Recurring& r : entries) ASSERT_EQ(access.SetMember(r.info.RecordNumber(), 1), 0);
    recalculate(D(1994, 6, 10));
    for (int n : {4, 2, 13}) {
        SCOPED_TRACE("index " + std::to_string(n));
        std::unique_ptr<NBIndexMgrBase> idx = grabbed(n);
        CVError err = 0;
        walk().SetCursor(0);
        walk().NextCyc(*idx, nullptr, &err);
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Now a few entries, now most of them.
            const unsigned share = round % 3 == 0 ? 2 : round % 3 == 1 ? 20 : 90;
            NBAccessMgr some(&desk.db);
            for (const Recurring& r : entries)
                if (rng() % 100 < share) {
                    ASSERT_EQ(some.SetMember(r.info.RecordNumber(), 1), 0);
                }
            walk().SetAccessSet(&some);
            const un_date_time date = D(1994, 5 + rng() % 6, 1 + rng() % 28);
            const unsigned short types = round % 4 ? NBCycWalk::kAllTypes : (1u << 0);
            ASSERT_EQ(walk().Recalculate(&date, short(rng() % 2), kWs, kQs, int(rng() % 2), types), 0);
            // Standing beside the index again sorts nothing more.
            const uint32_t generation = walk().Generation();
            walk().SetCursor(0);
            walk().NextCyc(*idx, nullptr, &err);
            EXPECT_EQ(walk().Generation(), generation);
            std::set<unsigned> seen;
            std::unique_ptr<NBAbstractDateKey> prev;
            for (unsigned p = 0; p < table().SortCount(); ++p) {
                const unsigned s = table().SortTable()[p];
                ASSERT_LT(s, table().SlotCount());
                EXPECT_TRUE(seen.insert(s).second) << p;
                std::unique_ptr<NBAbstractDateKey> k = DateKey(*idx);
                k->BuildFromCyc(*table().Slot(s));
                if (prev) {
                    ASSERT_LE(prev->Compare(*k), 0) << p;
                }
                prev = std::move(k);
            }
            EXPECT_EQ(seen.size(), entries.size());
        }
        idx->ReleaseIndexWithAccess();
    }
    walk().SetAccessSet(nullptr);
}

} // namespace
