// The rules of the conflict check: clashing times of day, the form table of
// recurrence rules (the same both ways, exact for rules on weekdays), and
// whether two entries clash on a date both take place on, against a day by
// day walk over random single, recurring and multi-day entries with
// exception dates.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/scheduling/conflictrules.h"
#include "tests/scheduling/conflict_support.h"
#include "tests/scheduling/cyc_support.h"
#include "tests/support/testsupport.h"

namespace {

using conflicttest::day;
using conflicttest::number;
using conflicttest::randomRule;
using conflicttest::TestEntry;
using cyctest::D;

// The rules are tested in layers: first whether two parties' times of day overlap, then how a
// party is derived from an entry's fixed part, then whether two recurrence rules can fall on one
// date, and last NBConflictDates, which combines these with the bounds and exception dates kept in
// a table. Expected answers come from small tables of cases or from the day-by-day oracle, and
// most questions are asked in both orders. timed() builds a party without an entry and counts a
// zero length as one minute.
stConflictParty timed(unsigned start, unsigned length, un_date_time date = D(1995, 3, 10)) {
    stConflictParty p;
    p.timed = true;
    p.start = start;
    p.length = std::max(1u, length);
    p.date = date;
    return p;
}

TEST(ConflictTimes, OverlapAndItsEnds) {
    struct {
        unsigned s1, l1, s2, l2;
        bool clash;
    } cases[] = {
        {540, 60, 600, 30, false}, // 09:00 for an hour ends at minute 599
        {540, 60, 599, 30, true},
        {540, 0, 540, 0, true},    // no length counts as one minute
        {540, 0, 541, 0, false},
        {600, 60, 630, 60, true},  // 10:00-11:00 and 10:30-11:30
        {1400, 90, 0, 30, false},  // the part after midnight is not looked at
        {0, 1440, 1439, 1, true},
    };
    // A party covers start to start + length - 1, both included: 540 + 60 - 1 is 599, so a start
    // at 600 is free and one at 599 clashes. 1400 with length 90 runs to 1489 and is not wrapped
    // round to the early minutes of the day.
    for (const auto& c : cases) {
        EXPECT_EQ(NBTimesConflict(timed(c.s1, c.l1), timed(c.s2, c.l2)), c.clash) << c.s1 << "+" << c.l1 << " " << c.s2;
        EXPECT_EQ(NBTimesConflict(timed(c.s2, c.l2), timed(c.s1, c.l1)), c.clash) << "reversed";
    }
    // A default party is neither timed nor multi-day and clashes with nothing. A multi-day party
    // takes the whole day, so it meets a timed party at any minute, but still not an untimed one.
    stConflictParty untimed, multi;
    multi.multiDay = true;
    EXPECT_FALSE(NBTimesConflict(untimed, timed(600, 60)));
    EXPECT_FALSE(NBTimesConflict(untimed, untimed));
    EXPECT_TRUE(NBTimesConflict(multi, timed(0, 1)));
    EXPECT_TRUE(NBTimesConflict(timed(1439, 1), multi));
    EXPECT_TRUE(NBTimesConflict(multi, multi));
    EXPECT_FALSE(NBTimesConflict(multi, untimed));
}

TEST(ConflictTimes, PartiesFromTheFixedPart) {
    stEntryFixedInfo f;
    f.Clear();
    f.type = eEntrySchedule;
    // A slot of -1 means the entry has no place in the recurrence table.
    f.cycSlot = -1;
    f.startDateTime = D(1995, 3, 10, 600);
    f.perType.sched.eventLen = stEventLen::Minutes(45);
    stConflictParty p = NBConflictParty(f);
    EXPECT_TRUE(p.timed);
    EXPECT_FALSE(p.recurring || p.multiDay);
    EXPECT_EQ(p.start, 600u);
    EXPECT_EQ(p.length, 45u);
    // Without a minute argument this D leaves the time out, which differs from passing 0: minute 0
    // is midnight and makes a timed party.
    f.startDateTime = D(1995, 3, 10); // no time
    EXPECT_FALSE(NBConflictParty(f).timed);
    f.startDateTime = D(1995, 3, 10, 0); // midnight is a time
    EXPECT_TRUE(NBConflictParty(f).timed);
    stEventLen days;
    // The day count is stored above the lowest bit: 3 << 1 is 6.
    days.bits = 6; // three days
    f.perType.sched.eventLen = days;
    f.lowerBound = D(1995, 3, 10, 0);
    f.upperBound = D(1995, 3, 13, 1440);
    p = NBConflictParty(f);
    // cycSlot is still -1 here, so a party can be recurring without a slot in the table. timed is
    // false although the start has a minute, because the length is given in days.
    EXPECT_TRUE(p.multiDay && p.recurring);
    EXPECT_FALSE(p.timed);
    days.bits = 0; // neither a length nor days
    f.perType.sched.eventLen = days;
    p = NBConflictParty(f);
    EXPECT_FALSE(p.multiDay || p.timed);
}

// ---- the form table ----

// Whether the rule falls on the date.
bool ruleOn(const st_cyc_time& rule, long n, short qs) { return conflicttest::ruleOn(rule, n, qs, cyctest::kWs); }

TEST(ConflictForms, TheTableIsTheSameBothWays) {
    std::mt19937 rng(17);
    for (int i = 0; i < 20000; ++i) {
        const st_cyc_time a = randomRule(rng), b = randomRule(rng);
        // Rules by quarter depend on where the quarter starts, so each pair is tried with two
        // starts. This loop only asks for symmetry; whether the answers are right is left to the
        // tests below.
        for (short qs : {short(101), short(215)})
            ASSERT_EQ(NBRulesCanCoincide(a, b, qs, 1995, cyctest::kWs), NBRulesCanCoincide(b, a, qs, 1995, cyctest::kWs))
                << a.word1 << " " << b.word1;
    }
    // Where the rule table's two orders of a pair disagreed, the pair can coincide:
    // the 22nd against the last week of the quarter, both ways.
    const st_cyc_time md22 = st_cyc_time::Make(2, 0, 22), qwLast = st_cyc_time::Make(3, 3, 99);
    EXPECT_EQ(NBRulesCanCoincide(md22, qwLast, 101, 1995, cyctest::kWs), 1);
    EXPECT_EQ(NBRulesCanCoincide(qwLast, md22, 101, 1995, cyctest::kWs), 1);
}

TEST(ConflictForms, KnownPairs) {
    // Weekly rules hold a mask with Sunday as bit 0, so Tuesday is 1 << 2. Monthly rules by week
    // number the weekdays from 1 instead, which makes Tuesday 3 and Friday 6 in secondTue and
    // lastFri.
    const st_cyc_time tue = st_cyc_time::Make(0, 0, 1 << 2), thu = st_cyc_time::Make(0, 0, 1 << 4);
    const st_cyc_time tueThu = st_cyc_time::Make(0, 0, (1 << 2) | (1 << 4));
    // The second argument picks one of two alternating weeks, so the two rules share a weekday but
    // never a date.
    const st_cyc_time oddTue = st_cyc_time::Make(1, 1, 1 << 2), evenTue = st_cyc_time::Make(1, 0, 1 << 2);
    const st_cyc_time secondTue = st_cyc_time::Make(2, 3, 2), lastFri = st_cyc_time::Make(2, 6, 99);
    const st_cyc_time day15 = st_cyc_time::Make(2, 0, 15), day16 = st_cyc_time::Make(2, 0, 16);
    const st_cyc_time july4 = st_cyc_time::Make(4, 7, 4), july5 = st_cyc_time::Make(4, 7, 5);
    struct {
        st_cyc_time a, b;
        short can;
    } cases[] = {
        {tue, tue, 1},     {tue, thu, 0},      {tue, tueThu, 1},  {oddTue, evenTue, 0}, {oddTue, oddTue, 1},
        {tue, oddTue, 1},  {thu, oddTue, 0},   {secondTue, tue, 1}, {secondTue, thu, 0}, {lastFri, thu, 0},
        {day15, tue, 1},   {day15, day16, 0},  {day15, day15, 1}, {july4, july5, 0},    {july4, july4, 1},
        {july4, day15, 0}, {secondTue, secondTue, 1},
    };
    // A 1 says the two forms can meet on some date, not that they do so in a given month: the 15th
    // is a Tuesday only in some months, yet day15 with tue gives 1.
    for (const auto& c : cases)
        EXPECT_EQ(NBRulesCanCoincide(c.a, c.b, 101, 1995, cyctest::kWs), c.can) << c.a.word1 << " " << c.b.word1;
}

TEST(ConflictForms, ExactForRulesOnWeekdays) {
    std::mt19937 rng(5);
    const long from = number(D(1995, 1, 1));
    for (int i = 0; i < 400; ++i) {
        st_cyc_time a = randomRule(rng), b = randomRule(rng);
        if (!NBRulesTableIsExact(a, b)) {
            // Pairs the table does not answer exactly are not counted, so 400 pairs are really
            // compared. The generator has moved on, so the next pass draws a new pair.
            --i;
            continue;
        }
        bool meet = false;
        // A weekly rule repeats after 7 days and an every-other-week rule after 14, so 28 days
        // hold either pattern at least twice. If NBRulesTableIsExact came to accept rules with a
        // longer period, this walk would have to grow with it.
        for (long n = from; n < from + 28 && !meet; ++n) meet = ruleOn(a, n, 101) && ruleOn(b, n, 101);
        EXPECT_EQ(NBRulesCanCoincide(a, b, 101, 1995, cyctest::kWs) != 0, meet) << a.word1 << " " << b.word1;
    }
    // Whether a 15th is a Tuesday depends on the month, so for this pair the table can't give an
    // exact answer.
    EXPECT_FALSE(NBRulesTableIsExact(st_cyc_time::Make(0, 0, 4), st_cyc_time::Make(2, 0, 15)));
}

// ---- dates: random entries against a walk day by day ----

class ConflictDatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This date is also the today of the oracle in on() and of the NBConflictDates in the pair
        // test. All three must change together, or occurrences before today would be judged
        // differently.
        clock.set(1994, 7, 1, 12, 0);
        ASSERT_EQ(desk.Open(dir.file("org"), true), 0);
    }

    // A random entry: single, recurring or multi-day, timed or not, with
    // exception dates for some recurring ones.
    bool make(std::mt19937& rng, TestEntry* out, short qs) {
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        TestEntry e;
        stEntryFixedInfo& f = e.fixed;
        f.Clear();
        f.type = eEntrySchedule;
        f.cycSlot = -1;
        // Starts begin three weeks before today, so some series have occurrences already past,
        // which must not count.
        const long start = number(D(1994, 6, 10)) + pick(0, 90);
        const int kind = pick(0, 9);
        e.kind = kind < 4 ? TestEntry::kSingle : kind < 8 ? TestEntry::kRecurring : TestEntry::kMultiDay;
        const unsigned minute = pick(0, 5) ? unsigned(pick(16, 36) * 30) : un_date_time::kNoTime;
        f.perType.sched.eventLen = stEventLen::Minutes(unsigned(pick(0, 4) * 30));
        f.startDateTime = day(start, minute);
        // A single entry is finished here: it keeps slot -1 and cleared bounds and adds nothing to
        // the table.
        if (e.kind == TestEntry::kSingle) {
            *out = e;
            return true;
        }
        st_cyc_time rule = randomRule(rng);
        long last = start + pick(0, 120);
        if (e.kind == TestEntry::kMultiDay) {
            // A multi-day entry is stored as a rule falling on all seven weekdays between its
            // bounds, with its length given in days.
            rule = st_cyc_time::Make(0, 0, 0x7F);
            last = start + pick(1, 5);
            stEventLen days;
            days.bits = uint16_t((last - start) << 1);
            f.perType.sched.eventLen = days;
            f.startDateTime = day(start, 0);
        }
        diskInfo slot = cyctest::Slot(rule, day(start, un_date_time(f.startDateTime).Minute()), 100);
        const un_date_time lower = day(start), upper = day(last);
        // The bounds are set without naming a slot and before AddCycInfo adds the new one. Keep
        // this order, as the slot's bounds are read back from the desk further down.
        EXPECT_EQ(desk.bounds().SetLowerBound(nullptr, &lower, cyctest::kWs, qs), 0);
        EXPECT_EQ(desk.bounds().SetUpperBound(nullptr, &upper, cyctest::kWs, qs), 0);
        NBCycInfo info(&desk.table());
        info.CopyDiskInfo(&slot, 0);
        short n = -1;
        if (desk.table().AddCycInfo(&info, &n, cyctest::kWs, qs, 0) != 0) return false;
        f.cycSlot = n;
        f.cycRule = rule;
        // Some occurrences become exception dates.
        for (int h = pick(0, 3); h > 0; --h) {
            // The slot and its bounds are read again on each pass, so a date is drawn from the
            // range as it stands after the exceptions added so far.
            const diskInfo* d = desk.table().Slot(unsigned(n));
            const long lo = number(desk.bounds().GetLowerBound(d)), hi = number(desk.bounds().GetUpperBound(d));
            if (hi < lo) break;
            const long at = lo + pick(0, int(hi - lo));
            // Only a date the rule falls on can become an exception. A miss still uses up a try,
            // so h is the most exceptions an entry can get, not the exact number.
            if (!ruleOn(rule, at, qs)) continue;
            const un_date_time gone = day(at);
            int none = 0;
            EXPECT_EQ(desk.table().AddHole(n, &gone, &none, cyctest::kWs, qs), 0);
            // When AddHole sets none, the entry is given up and the caller draws another.
            if (none) return false;
            // The set holds date parts, the form takesPlace looks up.
            e.deleted.insert(gone.DatePart());
        }
        // The fixed part takes the bounds the table now holds rather than the dates drawn above,
        // so entry and slot agree.
        const diskInfo* d = desk.table().Slot(unsigned(n));
        f.lowerBound = desk.bounds().GetLowerBound(d);
        f.upperBound = desk.bounds().GetUpperBound(d);
        *out = e;
        return true;
    }

    // The oracle: whether the entry takes place on day n.
    static bool on(const TestEntry& e, long n, short qs) {
        return conflicttest::takesPlace(e, n, qs, cyctest::kWs, number(D(1994, 7, 1)));
    }
    static bool clash(const TestEntry& a, const TestEntry& b) { return conflicttest::clash(a, b); }

    // Members are destroyed in reverse order, so the desk goes before the directory its files are
    // in.
    cvtest::TempDir dir;
    cvtest::ManualClock clock;
    cyctest::Desk desk;
};

TEST_F(ConflictDatesTest, PairsAgreeWithADayByDayWalk) {
    // Both passes use the same desk, so slots from the first are still in the table during the
    // second. Entries find their own through cycSlot.
    for (short qs : {short(101), short(215)}) {
        std::mt19937 rng(qs);
        std::vector<TestEntry> entries;
        while (entries.size() < 70) {
            TestEntry e;
            if (make(rng, &e, qs)) entries.push_back(e);
        }
        NBConflictDates dates(&desk.table(), cyctest::kWs, qs, D(1994, 7, 1, 720));
        const long first = number(D(1994, 6, 1)), last = number(D(1994, 12, 31));
        int conflicts = 0, pairs = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            const stConflictParty a = NBConflictParty(entries[i].fixed);
            // Starting at i + 1 gives 70 * 69 / 2 = 2415 pairs, each asked in both orders below.
            for (size_t j = i + 1; j < entries.size(); ++j) {
                const stConflictParty b = NBConflictParty(entries[j].fixed);
                bool expect = false;
                // When the times of day don't clash no day can make a conflict, so the walk is
                // skipped and expect stays false.
                if (clash(entries[i], entries[j]))
                    for (long n = first; n <= last && !expect; ++n)
                        expect = on(entries[i], n, qs) && on(entries[j], n, qs);
                un_date_time where;
                const bool ab = dates.Conflict(a, b, &where), ba = dates.Conflict(b, a);
                ASSERT_EQ(ab, expect) << "entries " << i << " and " << j << " qs " << qs;
                ASSERT_EQ(ba, ab) << "entries " << j << " and " << i;
                if (ab) {
                    // The reported date need not be the first common one, but both entries must
                    // take place on it.
                    EXPECT_TRUE(on(entries[i], number(where), qs) && on(entries[j], number(where), qs));
                    ++conflicts;
                }
                ++pairs;
            }
        }
        // Enough of both answers for the walk to mean something.
        EXPECT_GT(conflicts, pairs / 40) << pairs;
        // With 2415 pairs this asks for more than 60 conflicts and fewer than 1207.
        EXPECT_LT(conflicts, pairs / 2);
        // A step of three days shares no factor with seven, so the samples still reach every
        // weekday.
        for (const TestEntry& e : entries)
            for (long n = first; n <= last; n += 3)
                ASSERT_EQ(dates.TakesPlace(NBConflictParty(e.fixed), day(n)), on(e, n, qs));
    }
}

TEST_F(ConflictDatesTest, AnExceptionDateConflictsWithNothing) {
    // Weekly on Tuesdays at 10:00 for an hour, and a single entry on one of
    // those Tuesdays at 10:30.
    const st_cyc_time tuesdays = st_cyc_time::Make(0, 0, 1 << 2);
    diskInfo slot = cyctest::Slot(tuesdays, D(1994, 6, 7, 600), 100);
    const un_date_time lower = D(1994, 6, 7), upper = D(1994, 8, 30);
    ASSERT_EQ(desk.bounds().SetLowerBound(nullptr, &lower, cyctest::kWs, cyctest::kQs), 0);
    ASSERT_EQ(desk.bounds().SetUpperBound(nullptr, &upper, cyctest::kWs, cyctest::kQs), 0);
    const short n = cyctest::Add(desk, slot);
    stEntryFixedInfo f;
    f.Clear();
    f.type = eEntrySchedule;
    f.startDateTime = D(1994, 6, 7, 600);
    f.perType.sched.eventLen = stEventLen::Minutes(60);
    f.cycSlot = n;
    f.cycRule = tuesdays;
    f.lowerBound = desk.bounds().GetLowerBound(desk.table().Slot(unsigned(n)));
    f.upperBound = desk.bounds().GetUpperBound(desk.table().Slot(unsigned(n)));
    const stConflictParty series = NBConflictParty(f);
    // Minutes 630 to 659 lie inside the series' 600 to 659, so the date alone decides the answers
    // that follow.
    stConflictParty single = timed(630, 30, D(1994, 7, 19, 630));
    NBConflictDates dates(&desk.table(), cyctest::kWs, cyctest::kQs, D(1994, 7, 1));
    EXPECT_TRUE(dates.Conflict(series, single));
    const un_date_time gone = D(1994, 7, 19);
    int none = 0;
    ASSERT_EQ(desk.table().AddHole(n, &gone, &none, cyctest::kWs, cyctest::kQs), 0);
    // Neither series nor dates is rebuilt after AddHole, so the changed answer shows that the
    // exception is looked up in the table at each call and not kept in the party.
    EXPECT_FALSE(dates.Conflict(series, single));
    EXPECT_FALSE(dates.Conflict(single, series));
    // Before today an occurrence no longer counts; a single entry does.
    single.date = D(1994, 6, 28, 630);
    EXPECT_FALSE(dates.Conflict(series, single));
    stConflictParty other = timed(620, 30, D(1994, 6, 28, 620));
    EXPECT_TRUE(dates.Conflict(single, other));
}

} // namespace
