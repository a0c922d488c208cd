/*
 * Decides whether two schedule entries clash, first by time of day and then by date.
 * NBConflictParty reduces an entry to its date, rule, bounds and time, NBTimesConflict compares
 * the times, and NBConflictDates looks for a shared date by stepping both rules through the
 * calendar inside their common bounds. The form table in row tells from the rule fields alone
 * whether two rules can share a day. Some of its cells are approximate, so the date search accepts
 * a "no" from it only for two weekday rules and walks the calendar otherwise.
 */
#include "db/scheduling/conflictrules.h"

#include <algorithm>
#include <cstdlib>

#include "db/scheduling/cyctable.h"

namespace {

// The field value for the last day or week of a period. It lies above any real day number, so
// tests such as bE > 31 or bC > 91 below pick out "last".
constexpr unsigned kLast = 99;

// ---- the parties ----

bool hasLowerBound(const stEntryFixedInfo& f) { return un_date_time(f.lowerBound).value != 0; }

} // namespace

stConflictParty NBConflictParty(const stEntryFixedInfo& f) {
    stConflictParty p;
    const stEventLen len = f.perType.sched.eventLen;
    const un_date_time start = f.startDateTime;
    p.date = start;
    // A lower bound is what marks an entry as recurring; for a single entry Span ignores the
    // bounds and uses the date alone.
    p.recurring = hasLowerBound(f);
    p.rule = f.cycRule;
    p.lower = f.lowerBound;
    p.upper = f.upperBound;
    p.slot = f.cycSlot;
    p.multiDay = !len.HasLength() && len.bits >= 2;
    // A start minute above 1440 means the entry has no time of day, even when it has a length.
    p.timed = len.HasLength() && start.Minute() <= 1440;
    p.start = start.Minute();
    // At least one minute, so that an entry of length 0 still occupies its start minute and
    // clashes with another starting then.
    p.length = std::max(1u, len.Length());
    return p;
}

// An entry over several days clashes with any timed or multi-day one, but not with one that has
// neither. Timed entries occupy start to start + length - 1: 540 for 60 minutes ends at 599, so a
// start at 600 is free and one at 599 clashes.
bool NBTimesConflict(const stConflictParty& a, const stConflictParty& b) {
    if (a.multiDay || b.multiDay) return (a.multiDay || a.timed) && (b.multiDay || b.timed);
    if (!a.timed || !b.timed) return false;
    const stConflictParty& first = a.start <= b.start ? a : b;
    const stConflictParty& later = a.start <= b.start ? b : a;
    return later.start <= first.start + first.length - 1;
}

// ---- the form table ----

eConflictForm NBConflictForm(st_cyc_time rule) {
    // In a yearly rule FieldA up to 12 is a plain month; above that it packs 16 * week + month, so
    // 35 is week 2 of month 3.
    const unsigned a = rule.FieldA();
    switch (rule.Kind()) {
    case 0: return eFormW;
    case 1: return eFormB;
    case 2: return a == 0 ? eFormMD : eFormMW;
    case 3: return a == 0 ? eFormQD : eFormQW;
    case 4: return a <= 12 ? eFormYD : eFormYW;
    default: return eFormYW;
    }
}

namespace {

// What the table's tests need of the calendar.
struct TableContext {
    int qsDay;
    int qsMonth;
    unsigned year;
    eCalWeekStart ws;
};

// Non-negative remainder.
int mod(int v, int m) { return ((v % m) + m) % m; }

// Bit d - 1 stands for weekday d: mask 5 holds weekdays 1 and 3. A day outside 1 to 7 is in no
// mask.
bool inMask(int mask, int d) { return d >= 1 && d <= 7 && ((mask >> (d - 1)) & 1); }
// Day d of a month lies in its week n.
bool week(int d, int n) { return 7 * n - 6 <= d && d <= 7 * n; }
// Turns quarter day x into an approximate day of a month, wrapping at 32. With a quarter starting
// on day 1, x = 40 gives 8, and "last", read as 89, gives 25.
int qday(const TableContext& c, int x) { return mod(c.qsDay + (x == int(kLast) ? 89 : x) - 1, 32); }
// Turns a quarter week into a week of a month: with start day 1, week 6 gives 2. Callers replace
// "last" beforehand, since 99 would be taken as an ordinary week.
int qweek(const TableContext& c, int x) { return mod(x - 1, 4) + c.qsDay / 7 + 1; }
int qmonth(const TableContext& c, int m) { return mod(std::abs(m - c.qsMonth), 3) + 1; }
// Months are taken as 30 days, and neighbours share their edge: quarter day 30 fits both the first
// and the second month.
bool inQmonth(const TableContext& c, int x, int m) {
    const int q = qmonth(c, m);
    return (q - 1) * 30 <= x && x <= q * 30;
}
int odd(const TableContext& c, int month, int day) {
    // Clamping keeps a day field such as 99 within what a date can hold; it is read as day 31.
    const un_date_time d = un_date_time::Make(c.year, unsigned(std::clamp(month, 1, 12)), unsigned(std::clamp(day, 1, 31)), 0);
    return CVDate::IsWeekOdd(&d, c.ws);
}
// The week of the month of a day-in-month test of the rows below:
// (n < 5 and day d in week n) or (d last and n = 4) or (n >= 5 and d past
// the threshold).
bool dayInWeek(int d, int n, int threshold, bool inclusive) {
    return (n < 5 && week(d, n)) || (d > 31 && n == 4) || (n >= 5 && (inclusive ? d >= threshold : d > threshold));
}
// A week number of a weekday rule, with last (99) read as `last`.
int weekOf(int b, int last) { return b == int(kLast) ? last : b; }

// One order of the table: e is the checked entry's rule, c the candidate's.
bool row(const TableContext& ctx, st_cyc_time e, st_cyc_time c) {
    // What the fields hold depends on the form. W and B have a weekday mask in FieldB, and B the
    // week parity in FieldA; MD and QD have a day in FieldB; MW and QW a weekday in FieldA and a
    // week in FieldB; YD a month and a day; YW the packed week and month in FieldA and a weekday
    // in FieldB.
    const int aE = int(e.FieldA()), bE = int(e.FieldB()), aC = int(c.FieldA()), bC = int(c.FieldB());
    const eConflictForm fe = NBConflictForm(e), fc = NBConflictForm(c);
    const bool lastE = bE == int(kLast), lastC = bC == int(kLast);
    switch (fe) {
    case eFormW:
    case eFormB:
        switch (fc) {
        case eFormW: return (bE & bC) != 0;
        // Two B rules also need the same parity, or they fall in alternate weeks; a W rule meets
        // either parity.
        case eFormB: return (bE & bC) != 0 && (fe == eFormW || aE == aC);
        case eFormMD:
        case eFormQD: return true;
        case eFormYD: return fe == eFormW || odd(ctx, aC, bC) == aE;
        case eFormMW:
        case eFormQW: return inMask(bE, aC);
        case eFormYW: return inMask(bE, bC);
        }
        break;
    case eFormMD:
        switch (fc) {
        case eFormW:
        case eFormB: return true;
        case eFormMD:
        case eFormYD: return bE == bC;
        // Day 10 meets week 2, which covers days 8 to 14. The last day also meets week 4, and days
        // from 22 on meet the last week.
        case eFormMW: return (!lastC && week(bE, bC)) || (bE > 31 && bC == 4) || (bE >= 22 && lastC);
        case eFormQD: {
            const int d = lastE ? 30 : bE, q = qday(ctx, bC);
            // One day of slack either way covers the rounding in qday.
            return q - 1 <= d && d <= q + 1;
        }
        case eFormQW: return dayInWeek(bE, lastC ? 5 : qweek(ctx, bC), 22, false);
        case eFormYW: return dayInWeek(bE, aC / 16, 22, false);
        }
        break;
    case eFormMW:
        switch (fc) {
        case eFormW:
        case eFormB: return inMask(bC, aE);
        case eFormMD:
        case eFormYD: return (!lastE && week(bC, bE)) || (bC > 31 && bE == 4) || (bC >= 22 && lastE);
        // The fourth and the last of a weekday count as the same week, since they coincide in a
        // month that has only four of them.
        case eFormMW: return (bE == bC || (lastE && bC == 4) || (lastC && bE == 4)) && aE == aC;
        case eFormQD: {
            const int q = qday(ctx, bC);
            return (!lastE && week(q, bE)) || (q > 28 && bE == 4) || (q >= 22 && lastE);
        }
        // "Last" becomes 12 for a quarter and 4 for a month, so that both sides compare as weeks
        // of a month: with start day 1, qweek turns 12 into 4.
        case eFormQW: return qweek(ctx, weekOf(bC, 12)) == weekOf(bE, 4) && aE == aC;
        case eFormYW: {
            const int n = aC / 16;
            return (bE == n || (lastE && n >= 5)) && aE == bC;
        }
        }
        break;
    case eFormQD:
        switch (fc) {
        case eFormW:
        case eFormB: return true;
        case eFormMD: {
            const int d = lastC ? 30 : bC, q = qday(ctx, bE);
            return q - 1 <= d && d <= q + 1;
        }
        case eFormMW: {
            const int q = qday(ctx, bE);
            return (!lastC && week(q, bC)) || (q > 28 && bC == 4) || (q >= 22 && lastC);
        }
        case eFormQD: return bE == bC;
        case eFormQW: return (!lastC && week(bE, bC)) || (bE > 91 && bC == 12) || (bE >= 83 && lastC);
        case eFormYD: {
            const int q = qday(ctx, bE);
            // For a quarter starting on day 1 of month 1, quarter day 40 gives q = 8 and lies in
            // the second month, so it meets days 5 to 11 of month 2.
            return inQmonth(ctx, lastE ? 89 : bE, aC) && q - 3 <= bC && bC <= q + 3;
        }
        case eFormYW: {
            const int q = qday(ctx, bE), n = aC / 16;
            return inQmonth(ctx, lastE ? 89 : bE, aC % 16) && ((n < 5 && week(q, n)) || (n >= 5 && q > 22));
        }
        }
        break;
    case eFormQW: {
        // x is the quarter day that ends the week, 42 for week 6, and n the week within its month,
        // here 2. As 90 is no multiple of 7, x == 90 means the last week and nothing else.
        const int x = lastE ? 90 : 7 * bE;
        const int n = x == 90 ? 4 : mod(bE - 1, 4) + 1;
        switch (fc) {
        case eFormW:
        case eFormB: return inMask(bC, aE);
        case eFormMD: return dayInWeek(bC, lastE ? 5 : qweek(ctx, bE), 22, true);
        case eFormMW: return qweek(ctx, weekOf(bE, 12)) == weekOf(bC, 4) && aE == aC;
        case eFormQD: return (!lastE && week(bC, bE)) || (bC > 91 && bE == 12) || (bC >= 84 && lastE);
        case eFormQW: return (bE == bC || (lastE && bC == 12) || (lastC && bE == 12)) && aE == aC;
        case eFormYD: return inQmonth(ctx, x, aC) && (x == 90 ? bC > 22 : week(bC, n));
        case eFormYW: {
            // Week 5 and above is folded into 4, because n above does not go past 4.
            const int w = std::min(aC / 16, 4);
            return inQmonth(ctx, x, aC % 16) && w == n && bC == aE;
        }
        }
        break;
    }
    case eFormYD:
        switch (fc) {
        case eFormW: return true;
        case eFormB: return odd(ctx, aE, bE) == aC;
        case eFormMD: return bE == bC;
        case eFormMW: return (!lastC && week(bE, bC)) || (bE > 31 && bC == 4) || (bE >= 22 && lastC);
        case eFormQD: {
            const int q = qday(ctx, bC);
            return inQmonth(ctx, lastC ? 89 : bC, aE) && q - 3 <= bE && bE <= q + 3;
        }
        case eFormQW: {
            const int x = lastC ? 90 : 7 * bC;
            return inQmonth(ctx, x, aE) && (x == 90 ? bE > 22 : week(bE, mod(bC - 1, 4) + 1));
        }
        case eFormYD: return bE == bC && aE == aC;
        case eFormYW: {
            const int n = aC / 16;
            return ((n < 5 && week(bE, n)) || (n >= 5 && bE >= 22)) && aC % 16 == aE;
        }
        }
        break;
    case eFormYW: {
        // The week is the high part of the packed field and aE % 16 the month.
        const int n = aE / 16;
        switch (fc) {
        case eFormW:
        case eFormB: return inMask(bC, bE);
        case eFormMD: return dayInWeek(bC, n, 22, true);
        case eFormMW: return (bC == n || (lastC && n >= 4)) && aC == bE;
        case eFormQD: {
            const int q = qday(ctx, bC);
            return inQmonth(ctx, lastC ? 89 : bC, aE % 16) && ((n < 5 && week(q, n)) || (n >= 5 && q > 22));
        }
        case eFormQW: {
            const int x = lastC ? 90 : 7 * bC;
            const int m = x == 90 ? 4 : mod(bC - 1, 4) + 1;
            return inQmonth(ctx, x, aE % 16) && std::min(n, 4) == m && bE == aC;
        }
        case eFormYD: return ((n < 5 && week(bC, n)) || (n >= 5 && bC >= 22)) && aE % 16 == aC;
        case eFormYW: {
            const int nC = aC / 16;
            const bool weeks = n == nC || (n == 4 && nC >= 5) || (nC == 4 && n >= 5);
            return weeks && aE % 16 == aC % 16 && bE == bC;
        }
        }
        break;
    }
    }
    // A pair that no case answers counts as able to meet, since a "no" would rule out a clash
    // without a look at the dates.
    return true;
}

bool onWeekdays(st_cyc_time r) {
    const eConflictForm f = NBConflictForm(r);
    return f == eFormW || f == eFormB;
}

} // namespace

// Both orders are asked because some cells differ between them: day 22 against the last week of a
// quarter fails from the MD side, which wants more than 22, and holds from the QW side. Either
// "yes" counts, which also makes the answer the same for (a, b) and (b, a).
short NBRulesCanCoincide(st_cyc_time a, st_cyc_time b, short qs, unsigned year, eCalWeekStart ws) {
    const TableContext ctx{qs % 100, qs / 100, year, ws};
    return row(ctx, a, b) || row(ctx, b, a) ? 1 : 0;
}

// Weekday rules compare by mask and week parity alone, without the rounding of months and
// quarters, so a "no" for them can be relied on.
bool NBRulesTableIsExact(st_cyc_time a, st_cyc_time b) { return onWeekdays(a) && onWeekdays(b); }

// ---- dates ----

NBConflictDates::NBConflictDates(NBCycTable* table, eCalWeekStart ws, short qs, un_date_time today)
    : table_(table), ws_(ws), qs_(qs), today_(un_date_time(today.DatePart())) {}

// The range is inclusive. A recurring entry counts from today on, so one whose upper bound has
// passed yields false; a single entry keeps its own date even when that is past.
bool NBConflictDates::Span(const stConflictParty& p, uint32_t* first, uint32_t* last) const {
    if (!p.recurring) {
        *first = *last = p.date.DatePart();
        return true;
    }
    *first = std::max(p.lower.DatePart(), today_.DatePart());
    *last = p.upper.DatePart();
    return *first <= *last;
}

long NBConflictDates::nextRuleDay(const stConflictParty& p, long dayNumber) const {
    // A recurring entry over several days takes up each day within its bounds, whatever its rule
    // says.
    if (p.multiDay) return dayNumber;
    // The rule's next date after the day before: when the rule has none up
    // to the end of time, that day itself comes back.
    const un_date_time before = CVDate::FromDayNumber(dayNumber - 1, 0);
    const un_date_time next = CVDate::NextCycDate(eBumpForward, 0, 0, &p.rule, &before, qs_, ws_);
    const long n = CVDate::DayNumber(next);
    // Asked for day 100, the search starts from 99; getting 99 back means the rule has run out,
    // reported as -1.
    return n > dayNumber - 1 ? n : -1;
}

bool NBConflictDates::validOn(const stConflictParty& p, un_date_time date) {
    // Without a table or a slot inside it no holes are known, so the date stands. The range test
    // must come before the cast to uint16_t, which would turn a negative slot into a large one.
    if (!table_ || p.slot < 0 || unsigned(p.slot) >= table_->SlotCount()) return true;
    return table_->IsValidOccurrenceDate(uint16_t(p.slot), &date, ws_, qs_) != 0;
}

bool NBConflictDates::TakesPlace(const stConflictParty& p, un_date_time date) {
    uint32_t first = 0, last = 0;
    const uint32_t d = date.DatePart();
    if (!Span(p, &first, &last) || d < first || d > last) return false;
    if (!p.recurring) return true;
    const long n = CVDate::DayNumber(un_date_time(d));
    // The date is an occurrence only when the rule's next day, searched from that very day, is the
    // day itself, and the table does not list it as a hole.
    return nextRuleDay(p, n) == n && validOn(p, un_date_time(d));
}

// The cheap tests come first: times, then overlapping bounds, then the calendar. *on is written
// only when the answer is true, and on may be null.
bool NBConflictDates::Conflict(const stConflictParty& a, const stConflictParty& b, un_date_time* on) {
    if (!NBTimesConflict(a, b)) return false;
    uint32_t aFirst = 0, aLast = 0, bFirst = 0, bLast = 0;
    if (!Span(a, &aFirst, &aLast) || !Span(b, &bFirst, &bLast)) return false;
    const uint32_t first = std::max(aFirst, bFirst), last = std::min(aLast, bLast);
    if (first > last) return false;
    const auto found = [&](un_date_time d) {
        if (on) *on = d;
        return true;
    };
    // A single entry has its one date to look at.
    for (const stConflictParty* single : {&a, &b}) {
        if (single->recurring) continue;
        const un_date_time d(single->date.DatePart());
        const stConflictParty& other = single == &a ? b : a;
        // The first single entry settles the answer either way; when both are single, TakesPlace
        // comes down to comparing their two dates.
        return TakesPlace(other, d) ? found(d) : false;
    }
    // Two rules that never meet on a weekday need no walk.
    if (!a.multiDay && !b.multiDay && NBRulesTableIsExact(a.rule, b.rule) &&
        !NBRulesCanCoincide(a.rule, b.rule, qs_, un_date_time(first).Year(), ws_))
        return false;
    // Each rule's next date on or after the other's, until they meet on a
    // date that is no hole of either.
    const long end = CVDate::DayNumber(un_date_time(last));
    // The two rules leapfrog. From day 100, if a next falls on 103 and b, asked from 103, on 110,
    // the next pass starts at 110. The day grows with each pass, so the loop ends at a shared
    // date, past end, or when a rule runs out.
    for (long day = CVDate::DayNumber(un_date_time(first)); day <= end;) {
        const long x = nextRuleDay(a, day);
        if (x < 0 || x > end) return false;
        const long y = nextRuleDay(b, x);
        if (y < 0 || y > end) return false;
        if (y != x) {
            day = y;
            continue;
        }
        const un_date_time d = CVDate::FromDayNumber(x, 0);
        if (validOn(a, d) && validOn(b, d)) return found(d);
        // A shared day that is a hole for either entry is no clash; without the step to x + 1 the
        // same day would come back forever.
        day = x + 1;
    }
    return false;
}
