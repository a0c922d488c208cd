// What the tests of the conflict check share: random recurrence rules, and
// the oracle of a conflict worked out day by day: on which days an entry
// takes place (from its fixed part, with the exception dates a test gave
// it) and whether two entries' times of day clash.
#pragma once
#include <algorithm>
#include <random>
#include <set>

#include "db/entries/entryform.h"
#include "os/cvdate.h"

namespace conflicttest {

inline un_date_time day(long n, unsigned minute = 0) { return CVDate::FromDayNumber(n, minute); }
inline long number(un_date_time d) { return CVDate::DayNumber(un_date_time(d.DatePart())); }

// A rule of any form (weekly, every other week, monthly and quarterly by
// day or week, yearly by date or week).
inline st_cyc_time randomRule(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    switch (pick(0, 4)) {
    case 0: return st_cyc_time::Make(0, 0, unsigned(pick(1, 127)));
    case 1: return st_cyc_time::Make(1, unsigned(pick(0, 1)), unsigned(pick(1, 127)));
    case 2:
    case 3: {
        const unsigned kind = unsigned(pick(2, 3));
        if (pick(0, 1)) return st_cyc_time::Make(kind, 0, pick(0, 5) ? unsigned(pick(1, 31)) : 99u);
        return st_cyc_time::Make(kind, unsigned(pick(1, 7)), pick(0, 4) ? unsigned(pick(1, 5)) : 99u);
    }
    default: {
        const unsigned month = unsigned(pick(1, 12));
        if (pick(0, 1))
            return st_cyc_time::Make(4, month, unsigned(pick(1, CVDate::DaysInMonth(uint16_t(month - 1), 1995))));
        return st_cyc_time::Make(4, month | (unsigned(pick(1, 5)) << 4), unsigned(pick(1, 7)));
    }
    }
}

// Whether the rule falls on day n.
inline bool ruleOn(const st_cyc_time& rule, long n, short qs, eCalWeekStart ws) {
    const un_date_time before = day(n - 1);
    return number(CVDate::NextCycDate(eBumpForward, 0, 0, &rule, &before, qs, ws)) == n;
}

// A schedule entry as the oracle sees it.
struct TestEntry {
    enum Kind { kSingle, kRecurring, kMultiDay } kind = kSingle;
    stEntryFixedInfo fixed;
    std::set<uint32_t> deleted; // date parts of its exception dates
};

// Whether the entry takes place on day n, today being day `today`.
inline bool takesPlace(const TestEntry& e, long n, short qs, eCalWeekStart ws, long today) {
    const un_date_time start = e.fixed.startDateTime;
    if (e.kind == TestEntry::kSingle) return number(start) == n;
    if (n < today) return false;
    if (n < number(e.fixed.lowerBound) || n > number(e.fixed.upperBound)) return false;
    if (e.deleted.count(day(n).DatePart())) return false;
    return e.kind == TestEntry::kMultiDay || ruleOn(e.fixed.cycRule, n, qs, ws);
}

// Whether the two entries' times of day clash (on a day both take place).
inline bool clash(const TestEntry& a, const TestEntry& b) {
    const auto hasTime = [](const TestEntry& e) {
        return stEventLen(e.fixed.perType.sched.eventLen).HasLength() &&
               un_date_time(e.fixed.startDateTime).Minute() != un_date_time::kNoTime;
    };
    const bool ma = a.kind == TestEntry::kMultiDay, mb = b.kind == TestEntry::kMultiDay;
    if (ma || mb) return (ma || hasTime(a)) && (mb || hasTime(b));
    if (!hasTime(a) || !hasTime(b)) return false;
    const auto span = [](const TestEntry& e, unsigned* s, unsigned* end) {
        *s = un_date_time(e.fixed.startDateTime).Minute();
        *end = *s + std::max(1u, stEventLen(e.fixed.perType.sched.eventLen).Length()) - 1;
    };
    unsigned s1, e1, s2, e2;
    span(a, &s1, &e1);
    span(b, &s2, &e2);
    return s1 <= e2 && s2 <= e1;
}

// The brute-force answer for a pair over days first..last.
inline bool conflictByDays(const TestEntry& a, const TestEntry& b, long first, long last, short qs,
                           eCalWeekStart ws, long today) {
    if (!clash(a, b)) return false;
    for (long n = first; n <= last; ++n)
        if (takesPlace(a, n, qs, ws, today) && takesPlace(b, n, qs, ws, today)) return true;
    return false;
}

} // namespace conflicttest
