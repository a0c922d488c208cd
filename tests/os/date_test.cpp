/*
 * Checks dates packed into 32 bits: their fields and limits, moves by day, week, month and year,
 * weekdays and week parity, end times, and the dates of recurrence patterns. Expected results come
 * from tables of worked cases or from oracles built on the calendar of std::chrono, reached
 * through toSys and fromSys. Both keep to the range from 1 January 1753 to 31 December 2099. For
 * recurrences, isMember decides whether one day fits a pattern and oracleNext walks day by day to
 * the first that does, which is compared with NextCycDate. The random tests have fixed seeds, so a
 * failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "os/cvdate.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono;

// The minute defaults to 600, a value in the middle of the day, so a move that loses or changes
// the time of day shows in the comparison.
un_date_time D(unsigned y, unsigned m, unsigned d, unsigned minute = 600) {
    return un_date_time::Make(y, m, d, minute);
}

std::string show(un_date_time d) {
    return std::to_string(d.Year()) + "-" + std::to_string(d.Month()) + "-" +
           std::to_string(d.Day()) + " @" + std::to_string(d.Minute());
}

// The standard library's calendar, the oracle of the tests below.
sys_days toSys(un_date_time d) {
    // The minute has no place in sys_days and is dropped; callers carry it beside the day and hand
    // it back to fromSys.
    return sys_days(year_month_day(year(static_cast<int>(d.Year())), month(d.Month()), day(d.Day())));
}

un_date_time fromSys(sys_days s, unsigned minute) {
    year_month_day ymd(s);
    return un_date_time::Make(static_cast<unsigned>(static_cast<int>(ymd.year())),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              minute);
}

// The first and last day of the range, the same days as CVDate::BegOfTime and CVDate::EndOfTime.
const sys_days kBeg = sys_days(1753y / January / 1);
const sys_days kEnd = sys_days(2099y / December / 31);

sys_days clampSys(sys_days s) { return s < kBeg ? kBeg : (s > kEnd ? kEnd : s); }

// The expected date of moving `start` by `n` months (negative for back), the
// day cut to the month's length, held at the limits.
un_date_time oracleMonths(un_date_time start, long n, int* held) {
    // Far moves are held before the calendar's own years (+-32767) overflow.
    const long total = static_cast<long>(start.Year()) * 12 + (start.Month() - 1) + n;
    *held = 0;
    // Months are counted with January as 0, so 2099 * 12 + 11 is December 2099. A year on from
    // June 2099 gives 2099 * 12 + 17 and is held.
    if (total > 2099L * 12 + 11) {
        *held = 1;
        // A held move ends on the last day of the range, not on the start's day of the month, and
        // keeps the minute: 2099-06-01 and one year give 2099-12-31.
        return fromSys(kEnd, start.Minute());
    }
    // The same at the lower end: a month before January 1753 becomes 1 January 1753.
    if (total < 1753L * 12) {
        *held = 1;
        return fromSys(kBeg, start.Minute());
    }
    year_month ym = year(static_cast<int>(start.Year())) / month(start.Month());
    ym += months(n);
    if (ym.year() > year(2099)) {
        *held = 1;
        return fromSys(kEnd, start.Minute());
    }
    if (ym.year() < year(1753)) {
        *held = 1;
        return fromSys(kBeg, start.Minute());
    }
    // The day is cut to the length of the month reached: 31 January 2000 and one month give
    // min(31, 29), the 29th of February. The start's day is not kept for later moves.
    unsigned last = static_cast<unsigned>((ym / std::chrono::last).day());
    unsigned d = start.Day() < last ? start.Day() : last;
    return fromSys(sys_days(ym / day(d)), start.Minute());
}

un_date_time oracleDays(un_date_time start, long n, int* held) {
    // Whether the move was held is judged before the day is clamped, so landing exactly on the
    // first or last day of the range does not count as held.
    sys_days t = toSys(start) + days(n);
    *held = (t < kBeg || t > kEnd) ? 1 : 0;
    return fromSys(clampSys(t), start.Minute());
}

TEST(Date, ConstantsAndPacking) {
    // The packed form has the year in the top 12 bits, then 4 bits of month, 5 of day and 11 of
    // minute. 0x833CFDA0 splits into 0x833 = 2099, 0xC = 12, 31 and 0x5A0 = 1440. With the year on
    // top, later dates have larger values.
    EXPECT_EQ(CVDate::BegOfTime.value, 0x6D910800u);
    EXPECT_EQ(CVDate::EndOfTime.value, 0x833CFDA0u);
    EXPECT_EQ(CVDate::BegOfTime, un_date_time::Make(1753, 1, 1, 0));
    EXPECT_EQ(CVDate::EndOfTime, un_date_time::Make(2099, 12, 31, 1440));
    // 2047 is the largest value that 11 bits hold; it must not run over into the day.
    un_date_time d = D(1994, 6, 15, 2047);
    EXPECT_EQ(d.Year(), 1994u);
    EXPECT_EQ(d.Month(), 6u);
    EXPECT_EQ(d.Day(), 15u);
    EXPECT_EQ(d.Minute(), 2047u);
    // Months count from 0 here, so 1 is February, while un_date_time counts them from 1.
    EXPECT_EQ(CVDate::DaysInMonth(1, 2000), 29);
    EXPECT_EQ(CVDate::DaysInMonth(1, 1900), 28);
    EXPECT_EQ(CVDate::DaysInMonth(13, 2001), 28); // taken modulo 12
    // A century year is a leap year only when 400 divides it: 2000 is one, 2100 is not.
    EXPECT_EQ(CVDate::LeapYear(2000), 1);
    EXPECT_EQ(CVDate::LeapYear(2100), 0);
    un_date_time a = D(2001, 5, 5, 10), b = D(2001, 5, 5, 900);
    // DateCompare leaves the minute out, so two times of one day are equal to it; DateTimeCompare
    // puts 10 before 900.
    EXPECT_EQ(CVDate::DateCompare(&a, &b), 0);
    EXPECT_EQ(CVDate::DateTimeCompare(&a, &b), -1);
    un_date_time c = D(2001, 5, 6, 0);
    EXPECT_EQ(CVDate::DateCompare(&c, &b), 1);
}

// Covers days cut to a shorter month, moves held at either limit, negative counts, lower-case and
// unknown units, and counts so large that the result must be held at the limit and not wrap round.
TEST(Date, MovesOfTheEdgeCases) {
    struct {
        un_date_time from;
        long n;
        char unit;
        bool forward;
        un_date_time want;
        // 1 when the move ran past the range and was stopped at its limit, otherwise 0. An unknown
        // unit leaves the date alone and also gives 0.
        int held;
    } cases[] = {
        {D(2000, 1, 31), 1, 'M', true, D(2000, 2, 29), 0},
        {D(2000, 2, 29), 1, 'Y', true, D(2001, 2, 28), 0},
        {D(2099, 12, 1, 77), 60, 'D', true, D(2099, 12, 31, 77), 1},
        {D(1753, 1, 10, 5), 20, 'D', false, D(1753, 1, 1, 5), 1},
        {D(2001, 3, 10), -5, 'D', true, D(2001, 3, 14), 0},   // -k moves k - 1 on
        {D(2001, 3, 10), -1, 'W', true, D(2001, 3, 16), 0},   // -7 days: 6 on
        {D(2001, 3, 10), 0, 'D', true, D(2001, 3, 10), 0},
        {D(2001, 3, 31), 1, 'M', false, D(2001, 2, 28), 0},
        {D(2001, 1, 15), 13, 'M', false, D(1999, 12, 15), 0},
        {D(2004, 2, 29), 4, 'Y', false, D(2000, 2, 29), 0},
        {D(2099, 6, 1, 3), 1, 'Y', true, D(2099, 12, 31, 3), 1},
        {D(1753, 6, 1, 3), 1, 'Y', false, D(1753, 1, 1, 3), 1},
        {D(2001, 3, 10), 2, 'w', true, D(2001, 3, 24), 0},    // lower-case unit
        {D(2001, 3, 10), 2, 'X', true, D(2001, 3, 10), 0},    // unknown unit
        {D(1990, 1, 1), 2147483647L, 'D', true, D(2099, 12, 31), 1},
        {D(1990, 1, 1), 2147483647L, 'W', false, D(1753, 1, 1), 1},
    };
    for (auto c : cases) {
        un_date_time d = c.from;
        int held = c.forward ? CVDate::DateFwrd(&d, c.n, c.unit) : CVDate::DateBack(&d, c.n, c.unit);
        EXPECT_EQ(d, c.want) << show(c.from) << " " << c.n << c.unit << " got " << show(d);
        EXPECT_EQ(held, c.held) << show(c.from) << " " << c.n << c.unit;
    }
}

TEST(Date, EveryDayOfTheRangeAgainstTheCalendar) {
    // Each day of 1753..2099: one day on and back, the weekday and day number.
    const sys_days epoch = sys_days(1984y / January / 1);
    // Runs through 126739 days. ASSERT ends the test at the first wrong one, where EXPECT could
    // print a message for each day after it.
    for (sys_days s = kBeg; s <= kEnd; s += days(1)) {
        un_date_time d = fromSys(s, 100);
        long n = 0;
        short w = CVDate::DayOfWeek(&d, &n, eWeekStartSunday, 0);
        // Day numbers count from 1 January 1984, which is day 0; earlier days are negative.
        ASSERT_EQ(n, (s - epoch).count());
        // With weeks from Sunday the result runs from 1 for Sunday to 7 for Saturday, while
        // c_encoding starts at 0, hence the + 1. With weeks from Monday it matches the ISO
        // numbers, Sunday being 7. The pointer for the day number may be null.
        ASSERT_EQ(w, static_cast<short>(weekday(s).c_encoding() + 1));
        ASSERT_EQ(CVDate::DayOfWeek(&d, nullptr, eWeekStartMonday, 0),
                  static_cast<short>(weekday(s).iso_encoding()));
        ASSERT_EQ(CVDate::FromDayNumber(n, 100), d);
        un_date_time f = d;
        int held = CVDate::DateFwrd(&f, 1, 'D');
        ASSERT_EQ(f, fromSys(clampSys(s + days(1)), 100)) << show(d);
        // A step is held only when it starts on the limit itself: forward from the last day, back
        // from the first.
        ASSERT_EQ(held, s == kEnd ? 1 : 0);
        un_date_time b = d;
        held = CVDate::DateBack(&b, 1, 'D');
        ASSERT_EQ(b, fromSys(clampSys(s - days(1)), 100)) << show(d);
        ASSERT_EQ(held, s == kBeg ? 1 : 0);
    }
}

TEST(Date, RandomMovesAgainstTheCalendar) {
    std::mt19937 rng(1753);
    const long span = (kEnd - kBeg).count();
    std::uniform_int_distribution<long> anyDay(0, span);
    for (int i = 0; i < 6000; ++i) {
        const sys_days s = kBeg + days(anyDay(rng));
        // Minutes from 0 to 1440, both included, as the end of the range itself uses 1440.
        const un_date_time start = fromSys(s, static_cast<unsigned>(rng() % 1441));
        // The unit goes round with i, so each of the four gets 1500 of the 6000 starts.
        const int kind = i % 4;
        long n;
        // The counts are never negative here: the tested functions take the direction from their
        // name and treat a negative count by a rule of their own, which the table of edge cases
        // covers.
        switch (rng() % 4) {
        case 0: n = static_cast<long>(rng() % 366); break;          // short moves
        case 1: n = 366 + static_cast<long>(rng() % 2000); break;   // a year and more
        case 2: n = static_cast<long>(rng() % (span + 400)); break; // across the range
        default: n = static_cast<long>(rng() % 30); break;
        }
        const char units[] = {'D', 'W', 'M', 'Y'};
        const char unit = units[kind];
        for (int forward = 0; forward < 2; ++forward) {
            un_date_time got = start;
            int held = forward ? CVDate::DateFwrd(&got, n, unit) : CVDate::DateBack(&got, n, unit);
            int wantHeld = 0;
            un_date_time want;
            // The oracles have one function for both directions and take the way back as a
            // negative count.
            const long sign = forward ? 1 : -1;
            switch (unit) {
            case 'D': want = oracleDays(start, sign * n, &wantHeld); break;
            case 'W': want = oracleDays(start, sign * n * 7, &wantHeld); break;
            case 'M': want = oracleMonths(start, sign * n, &wantHeld); break;
            // A year is twelve months to the oracle, so 29 February and one year goes through the
            // same cut of the day and ends on the 28th.
            default: want = oracleMonths(start, sign * n * 12, &wantHeld); break;
            }
            ASSERT_EQ(got, want) << show(start) << (forward ? " + " : " - ") << n << unit
                                 << " got " << show(got);
            ASSERT_EQ(held, wantHeld) << show(start) << " " << n << unit;
        }
    }
}

TEST(Date, DayOfWeekAndParity) {
    un_date_time d = D(1984, 1, 1);
    long n = 99;
    EXPECT_EQ(CVDate::DayOfWeek(&d, &n, eWeekStartSunday, 0), 1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(CVDate::DayOfWeek(&d, &n, eWeekStartMonday, 0), 7);
    // With 1 as the last argument the start of the week is ignored: the same Sunday that gave 7 in
    // a week from Monday gives 1 again.
    EXPECT_EQ(CVDate::DayOfWeek(&d, &n, eWeekStartMonday, 1), 1);
    un_date_time sat = D(1983, 12, 31);
    EXPECT_EQ(CVDate::DayOfWeek(&sat, &n, eWeekStartSunday, 0), 7);
    // The day before day 0 is -1, and it still has its right weekday, Saturday, so the remainder
    // of a negative number must be handled.
    EXPECT_EQ(n, -1);

    // Parity of whole Sunday-to-Saturday weeks, the same on both sides of 1984.
    struct {
        un_date_time d;
        // Weeks are counted from 1 January 1984 and rounded down, not towards zero. Day -1 (31
        // December 1983) and day -7 are in week -1, which is odd; day -8 (24 December) is in week
        // -2, which is even. Division towards zero would put day -1 in the even week 0.
        short odd;
    } parity[] = {
        {D(1984, 1, 1), 0},   {D(1984, 1, 7), 0},   {D(1984, 1, 8), 1},
        {D(1984, 1, 14), 1},  {D(1984, 1, 15), 0},  {D(1983, 12, 31), 1},
        {D(1983, 12, 25), 1}, {D(1983, 12, 24), 0}, {D(1983, 12, 18), 0},
        {D(1983, 12, 17), 1}, {D(1753, 1, 1), 1},
    };
    for (auto p : parity) {
        // The start of the week is passed both ways and must not matter: parity always goes by
        // weeks from Sunday.
        EXPECT_EQ(CVDate::IsWeekOdd(&p.d, eWeekStartMonday), p.odd) << show(p.d);
        EXPECT_EQ(CVDate::IsWeekOdd(&p.d, eWeekStartSunday), p.odd) << show(p.d);
    }
    // Every day of both sides: a week is seven days of one parity, alternating.
    for (sys_days s = sys_days(1983y / January / 2); s < sys_days(1985y / January / 1); s += days(1)) {
        un_date_time a = fromSys(s, 0), b = fromSys(s + days(7), 0);
        ASSERT_NE(CVDate::IsWeekOdd(&a, eWeekStartSunday), CVDate::IsWeekOdd(&b, eWeekStartSunday));
        // A Sunday opens a new week, so it is left out when a day is compared with the one before
        // it.
        if (weekday(s) != Sunday) {
            un_date_time y = fromSys(s - days(1), 0);
            ASSERT_EQ(CVDate::IsWeekOdd(&a, eWeekStartSunday), CVDate::IsWeekOdd(&y, eWeekStartSunday));
        }
    }
}

TEST(Date, WeekendAndEndTime) {
    // The last two arguments of IsWeekend are the first and last working day, counted from 0 for
    // Sunday to 6 for Saturday.
    un_date_time sun = D(2001, 4, 1), wed = D(2001, 4, 4), sat = D(2001, 4, 7);
    // Monday..Friday given as the working days.
    EXPECT_EQ(CVDate::IsWeekend(&wed, eWeekStartSunday, 1, 5), 0);
    EXPECT_EQ(CVDate::IsWeekend(&sun, eWeekStartSunday, 1, 5), 1);
    EXPECT_EQ(CVDate::IsWeekend(&sat, eWeekStartSunday, 1, 5), 1);
    // Wrapping: Saturday..Sunday.
    EXPECT_EQ(CVDate::IsWeekend(&sun, eWeekStartSunday, 6, 0), 0);
    EXPECT_EQ(CVDate::IsWeekend(&sat, eWeekStartSunday, 6, 0), 0);
    // From 6 to 0 the range wraps round the end of the week: Saturday and Sunday are the working
    // days, so a Wednesday is weekend. From 3 to 3 it is the Wednesday alone that works.
    EXPECT_EQ(CVDate::IsWeekend(&wed, eWeekStartSunday, 6, 0), 1);
    EXPECT_EQ(CVDate::IsWeekend(&wed, eWeekStartSunday, 3, 3), 0);

    // An end past midnight wraps: 1400 + 90 = 1490, less 1440 is 50. An end exactly at midnight
    // does not: 600 + 840 stays 1440.
    EXPECT_EQ(CVDate::GetEndTime(1400, stEventLen::Minutes(90)), 50);
    // A start later than 1440 gives 0, whatever the length would add to it.
    EXPECT_EQ(CVDate::GetEndTime(1500, stEventLen::Minutes(10)), 0);
    EXPECT_EQ(CVDate::GetEndTime(600, stEventLen::Minutes(60)), 660);
    EXPECT_EQ(CVDate::GetEndTime(600, stEventLen::Minutes(840)), 1440);
    // A negative start, or a length of more than a day, gives 2047. An empty length gives the
    // start back.
    EXPECT_EQ(CVDate::GetEndTime(-1, stEventLen::Minutes(10)), 2047);
    EXPECT_EQ(CVDate::GetEndTime(600, stEventLen::Minutes(1441)), 2047);
    EXPECT_EQ(CVDate::GetEndTime(600, stEventLen{}), 600);
}

TEST(Date, TodayFromTheClock) {
    cvtest::ManualClock clock;
    clock.set(1996, 7, 4, 13, 45, 30);
    un_date_time now = CVDate::CurDateTime();
    // The seconds are dropped: 13:45:30 is minute 13 * 60 + 45 = 825.
    EXPECT_EQ(now, un_date_time::Make(1996, 7, 4, 13 * 60 + 45));
    // CurDateTime leaves its result in mNow as well.
    EXPECT_EQ(CVDate::mNow, now);
    short w = 0;
    un_date_time d = D(1996, 10, 2); // 90 days on
    // Dow90 gives 0 for a date up to 90 days from the clock's day on either side and then sets the
    // weekday. One day further ahead gives -1, one day further back gives 1.
    EXPECT_EQ(CVDate::Dow90(&d, &w, eWeekStartSunday), 0);
    EXPECT_EQ(w, 4); // a Wednesday
    d = D(1996, 10, 3);
    EXPECT_EQ(CVDate::Dow90(&d, &w, eWeekStartSunday), -1);
    d = D(1996, 4, 5); // 90 days back
    EXPECT_EQ(CVDate::Dow90(&d, &w, eWeekStartSunday), 0);
    d = D(1996, 4, 4);
    EXPECT_EQ(CVDate::Dow90(&d, &w, eWeekStartSunday), 1);
}

// ---------------------------------------------------------------------------
// Recurrence dates.

un_date_time next(unsigned kind, unsigned a, unsigned b, un_date_time from, int include,
                  bool back = false, short anchor = 101) {
    // Passes one pattern to NextCycDate. The anchor is month * 100 + day, so the default 101 is 1
    // January; include tells whether the from date itself may be the answer.
    st_cyc_time c = st_cyc_time::Make(kind, a, b);
    long n = 0;
    // The weekday handed on is counted from Sunday = 1 whatever the start of the week, which is
    // what the last argument asks for.
    short w = CVDate::DayOfWeek(&from, &n, eWeekStartSunday, 1);
    return CVDate::NextCycDate(back ? eBumpBackward : eBumpForward, w, include, &c, &from, anchor,
                               eWeekStartSunday);
}

struct CycCase {
    // Kind 0 is weekly, b being a set of weekdays with Sunday in bit 0; kind 1 is the same in
    // weeks of parity a. Kinds 2 and 3 go by month and quarter: day b when a is 0, otherwise the
    // b-th weekday a (1 is Sunday), 99 meaning the last. Kind 4 is yearly: month a and day b, or
    // week and month packed in a with weekday b.
    unsigned kind, a, b;
    un_date_time from;
    int include;
    bool back;
    // Read for kind 3 alone; the rows of other kinds leave it 0.
    short anchor;
    un_date_time want;
};

void expectCases(std::initializer_list<CycCase> cases) {
    for (const CycCase& c : cases) {
        un_date_time got = next(c.kind, c.a, c.b, c.from, c.include, c.back, c.anchor);
        EXPECT_EQ(got, c.want) << "kind " << c.kind << " a " << c.a << " b " << c.b << " anchor "
                               << c.anchor << " from " << show(c.from) << " include "
                               << c.include << " back " << c.back << " got " << show(got);
    }
}

TEST(CycDate, EdgeCases) {
    // Bits 1 and 4, Monday and Thursday. From Tuesday 3 April 2001 the next date is Thursday the
    // 5th, and the one before is Monday the 2nd.
    const unsigned kMonThu = (1u << 1) | (1u << 4);
    // The fifth weekday is four weeks after the first, even past the end of the month: the first
    // Friday of January 2001 is the 5th, so its fifth is 2 February. In the yearly week rule, (4
    // << 4) | 11 with b = 5 is the fourth Thursday of November.
    expectCases({
        // Monthly day 31 in February: the last day.
        {2, 0, 31, D(2001, 2, 10), 0, false, 0, D(2001, 2, 28)},
        // Last Friday, from 2001-03-31 inclusive: March's (the 30th) is past.
        {2, 6, 99, D(2001, 3, 31), 1, false, 0, D(2001, 4, 27)},
        {2, 6, 99, D(2001, 3, 31), 1, true, 0, D(2001, 3, 30)},
        // Monday and Thursday from a Tuesday: that week's Thursday.
        {0, 0, kMonThu, D(2001, 4, 3), 0, false, 0, D(2001, 4, 5)},
        {0, 0, kMonThu, D(2001, 4, 3), 0, true, 0, D(2001, 4, 2)},
        {0, 0, kMonThu, D(2001, 4, 5), 1, false, 0, D(2001, 4, 5)},
        {0, 0, kMonThu, D(2001, 4, 5), 0, false, 0, D(2001, 4, 9)},
        // Second Tuesday; fifth Friday where the month has none (spills on).
        {2, 3, 2, D(2001, 4, 1), 0, false, 0, D(2001, 4, 10)},
        {2, 6, 5, D(2001, 2, 1), 0, false, 0, D(2001, 2, 2)},  // January has four
        {2, 6, 5, D(2001, 2, 2), 0, false, 0, D(2001, 3, 2)},
        {2, 6, 5, D(2001, 3, 1), 0, false, 0, D(2001, 3, 2)},
        {2, 6, 5, D(2001, 3, 3), 0, false, 0, D(2001, 3, 30)},
        // Quarterly from Jan 15: day 1 is the quarter's first day.
        {3, 0, 1, D(2001, 2, 1), 0, false, 115, D(2001, 4, 15)},
        {3, 0, 99, D(2001, 2, 1), 0, false, 115, D(2001, 4, 14)},
        {3, 0, 99, D(2001, 2, 1), 0, true, 115, D(2001, 1, 14)},
        {3, 2, 1, D(2001, 4, 15), 1, false, 115, D(2001, 4, 16)},  // first Monday
        // Quarterly anchored on the 31st: a 30-day month's quarter starts on
        // its last day.
        {3, 0, 1, D(2001, 4, 20), 0, false, 131, D(2001, 4, 30)},
        // Yearly fixed date and week rule.
        {4, 7, 4, D(2001, 7, 4), 1, false, 0, D(2001, 7, 4)},
        {4, 7, 4, D(2001, 7, 4), 0, false, 0, D(2002, 7, 4)},
        {4, 2, 29, D(2001, 1, 1), 0, false, 0, D(2001, 2, 28)},
        {4, 2, 29, D(2003, 3, 1), 0, false, 0, D(2004, 2, 29)},
        {4, (4u << 4) | 11, 5, D(2001, 1, 1), 0, false, 0, D(2001, 11, 22)}, // Thanksgiving
        {4, (5u << 4) | 5, 2, D(2001, 1, 1), 0, false, 0, D(2001, 5, 28)},   // last Monday
        // No date of the pattern before the limit of time: the from date.
        {2, 0, 31, D(2099, 12, 31, 77), 0, false, 0, D(2099, 12, 31, 77)},
        {4, 1, 1, D(1753, 1, 1, 9), 0, true, 0, D(1753, 1, 1, 9)},
        {4, 1, 1, D(1753, 1, 1, 9), 1, true, 0, D(1753, 1, 1, 9)},
        {0, 0, 1, D(2099, 12, 30, 5), 0, false, 0, D(2099, 12, 30, 5)},
        // An empty weekday set has no date: the from date.
        {0, 0, 0, D(2001, 4, 3), 0, false, 0, D(2001, 4, 3)},
        {1, 1, 0, D(2001, 4, 3), 0, true, 0, D(2001, 4, 3)},
        // Kinds above 4: no recurrence.
        {5, 0, 0, D(2001, 4, 3), 0, false, 0, CVDate::EndOfTime},
        {31, 0, 0, D(2001, 4, 3), 0, true, 0, CVDate::EndOfTime},
    });
}

TEST(CycDate, QuartersStartingLateInTheMonth) {
    // A quarter starts on the anchor's day, or on the last day of a shorter
    // month: Mar 31 gives Mar 31, Jun 30, Sep 30, Dec 31; Feb 30 (or Nov 30)
    // gives Feb 28 (29), May 30, Aug 30, Nov 30.
    const un_date_time walk[] = {D(2001, 3, 31), D(2001, 6, 30), D(2001, 9, 30), D(2001, 12, 31),
                                 D(2002, 3, 31)};
    // Each start must lead to the next and back again. After 30 September comes 31 December, so
    // the day is taken anew from the anchor's 31 and not from the shortened day of the quarter
    // before.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(next(3, 0, 1, walk[i], 0, false, 331), walk[i + 1]) << show(walk[i]);
        EXPECT_EQ(next(3, 0, 1, walk[i + 1], 0, true, 331), walk[i]) << show(walk[i + 1]);
    }
    // A quarter ends the day before the next one starts, so the one from 31 March runs to 29 June.
    // Day b is b - 1 days after the start: day 31 of the quarter from 30 June is 30 July.
    expectCases({
        // The last day: the day before the next quarter's start.
        {3, 0, 99, D(2001, 3, 31), 1, false, 331, D(2001, 6, 29)},
        {3, 0, 99, D(2001, 6, 29), 0, false, 331, D(2001, 9, 29)},
        {3, 0, 99, D(2001, 9, 29), 0, false, 331, D(2001, 12, 30)},
        {3, 0, 99, D(2001, 12, 30), 0, false, 331, D(2002, 3, 30)},
        {3, 0, 99, D(2002, 3, 30), 0, true, 331, D(2001, 12, 30)},
        // Other days count from the start.
        {3, 0, 2, D(2001, 4, 1), 0, false, 331, D(2001, 7, 1)},
        {3, 0, 31, D(2001, 7, 1), 0, false, 331, D(2001, 7, 30)},
        // Weekdays: the first Saturday of the quarter from Sat Jun 30 is that
        // day; the last Saturday before it is Jun 23.
        {3, 7, 1, D(2001, 4, 1), 0, false, 331, D(2001, 6, 30)},
        {3, 7, 99, D(2001, 4, 1), 0, false, 331, D(2001, 6, 23)},
        {3, 6, 99, D(2001, 4, 1), 0, false, 331, D(2001, 6, 29)},
        {3, 2, 1, D(2001, 6, 30), 1, false, 331, D(2001, 7, 2)},
        // February 30, written as Feb 30 or as Nov 30.
        {3, 0, 1, D(2001, 1, 1), 0, false, 230, D(2001, 2, 28)},
        {3, 0, 1, D(2003, 12, 1), 0, false, 1130, D(2004, 2, 29)},
        {3, 0, 1, D(2004, 3, 1), 0, true, 1130, D(2004, 2, 29)},
        {3, 0, 1, D(2001, 3, 1), 1, false, 230, D(2001, 5, 30)},
        {3, 0, 1, D(2001, 11, 29), 0, false, 1130, D(2001, 11, 30)},
        {3, 0, 99, D(2001, 1, 1), 0, false, 230, D(2001, 2, 27)},
        {3, 0, 99, D(2004, 1, 1), 0, false, 1130, D(2004, 2, 28)},
        {3, 0, 99, D(2001, 3, 1), 0, false, 230, D(2001, 5, 29)},
        {3, 4, 1, D(2001, 1, 1), 0, false, 230, D(2001, 2, 28)},   // Wed Feb 28
        {3, 4, 99, D(2001, 1, 1), 0, false, 1130, D(2001, 2, 21)}, // before Feb 28
        // Other anchors on the 29th to 31st.
        {3, 0, 1, D(2004, 1, 1), 0, false, 829, D(2004, 2, 29)},
        {3, 0, 1, D(2001, 1, 1), 0, false, 529, D(2001, 2, 28)},
        {3, 0, 1, D(2001, 9, 1), 0, false, 1231, D(2001, 9, 30)},
    });
}

TEST(CycDate, EveryOtherWeekAcrossNineteenEightyFour) {
    // Every other Wednesday, stepping through the turn of 1983/1984 both ways:
    // always exactly two weeks apart.
    for (unsigned parity = 0; parity < 2; ++parity) {
        // Twenty steps of two weeks from October 1983 are 280 days and end in the summer of 1984,
        // well past the turn of the year. If the parity slipped there, a gap would be 7 or 21
        // days.
        un_date_time d = D(1983, 10, 1);
        un_date_time prev = next(1, parity, 1u << 3, d, 1);
        for (int i = 0; i < 20; ++i) {
            un_date_time n = next(1, parity, 1u << 3, prev, 0);
            ASSERT_EQ(CVDate::DayNumber(n) - CVDate::DayNumber(prev), 14) << show(prev);
            // Going back from the new date must give the one just left.
            un_date_time b = next(1, parity, 1u << 3, n, 0, true);
            ASSERT_EQ(b, prev);
            prev = n;
        }
    }
}

// The independent oracle: whether a date belongs to a pattern, decided with
// the standard calendar.
struct Pattern {
    unsigned kind, a, b;
    // Month * 100 + day, as in CycCase; isMember reads it for kind 3 only.
    short anchor;
};

bool inMonthlyWeekRule(sys_days s, year_month ym, unsigned v, unsigned n) {
    weekday wd(v - 1);
    // For a fifth weekday that the month lacks, the conversion to sys_days still counts four weeks
    // on from the first and so lands in the next month, which is the spill the patterns need. Any
    // n outside 1 to 5 means the last one.
    if (n >= 1 && n <= 5) return s == sys_days(year_month_weekday(ym.year(), ym.month(), wd[n]));
    return s == sys_days(year_month_weekday_last(ym.year(), ym.month(), weekday_last(wd)));
}

bool isMember(const Pattern& p, sys_days s) {
    const year_month_day ymd(s);
    const year_month ym(ymd.year(), ymd.month());
    const weekday wd(s);
    switch (p.kind) {
    case 0:
    case 1: {
        if (!((p.b >> wd.c_encoding()) & 1)) return false;
        if (p.kind == 0) return true;
        // The difference of two weekdays is 0 to 6 days, so this is the Sunday on or before s. Its
        // distance from 1 January 1984, a Sunday too, is a whole number of weeks, and the division
        // leaves no remainder on either side of that day.
        const sys_days sunday = s - (wd - Sunday);
        long weeks = (sunday - sys_days(1984y / January / 1)).count() / 7;
        // The remainder of a negative number is negative in C++: week -1 gives -1, and adding 2
        // before the second remainder turns it into 1.
        return static_cast<unsigned>(((weeks % 2) + 2) % 2) == (p.a & 1);
    }
    case 2: {
        if (p.a == 0) {
            const unsigned last = static_cast<unsigned>((ym / std::chrono::last).day());
            // Day 31 becomes 28 in a February of 28 days, and a day outside 1 to 31, such as 99,
            // means the last of the month.
            const unsigned want = (p.b >= 1 && p.b <= 31) ? std::min(p.b, last) : last;
            return static_cast<unsigned>(ymd.day()) == want;
        }
        // A fifth weekday missing from a month falls into the next month.
        return inMonthlyWeekRule(s, ym, p.a, p.b) || inMonthlyWeekRule(s, ym - months(1), p.a, p.b);
    }
    case 3: {
        const unsigned am = static_cast<unsigned>(p.anchor / 100), ad = static_cast<unsigned>(p.anchor % 100);
        // The first of the four months in which quarters start. Anchor 331 gives 3 and so March,
        // June, September and December; 1130 gives (11 - 1) % 3 + 1 = 2, the same months as an
        // anchor in February.
        const unsigned first = (am - 1) % 3 + 1;
        // The quarter holding s: the latest start on or before it. A quarter
        // starts on the anchor's day of its month, or the month's last day.
        sys_days q{}, qn{};
        // The years before and after are searched too, since a quarter can cross the new year:
        // with anchor 331, 10 January 2001 belongs to the quarter that began on 31 December 2000.
        for (int y = static_cast<int>(ymd.year()) - 1; y <= static_cast<int>(ymd.year()) + 1; ++y)
            for (unsigned m = first; m <= 12; m += 3) {
                const year_month_day_last ml = year(y) / month(m) / std::chrono::last;
                const unsigned d = std::min(ad, static_cast<unsigned>(ml.day()));
                const sys_days st = sys_days(year(y) / month(m) / day(d));
                if (st <= s) q = st;
                else if (qn == sys_days{}) qn = st;
            }
        if (p.a == 0) {
            // The start itself is day 1.
            if (p.b >= 1 && p.b <= 31) return s == q + days(p.b - 1);
            return s == qn - days(1);
        }
        if (wd != weekday(p.a - 1)) return false;
        // Weeks are counted from the quarter's start, not by the calendar: days 0 to 6 after it
        // hold the first of each weekday, days 7 to 13 the second.
        if (p.b >= 1 && p.b <= 5) return (s - q).count() / 7 == static_cast<long>(p.b) - 1;
        // The last such weekday is the one from which a week more reaches or passes the next
        // start.
        return s + days(7) >= qn;
    }
    case 4: {
        if (p.a >= 1 && p.a <= 12) {
            if (ymd.month() != month(p.a)) return false;
            const unsigned last = static_cast<unsigned>((ym / std::chrono::last).day());
            const unsigned want = (p.b >= 1 && p.b <= 31) ? std::min(p.b, last) : last;
            return static_cast<unsigned>(ymd.day()) == want;
        }
        // The month is in the low four bits and the week above them: (5 << 4) | 5 is 85, month 5
        // and week 5. Weeks from 5 up mean the last one, so no date here spills into the next
        // month.
        const unsigned m = p.a & 15, w = (p.a >> 4) & 7;
        if (ymd.month() != month(m)) return false;
        return inMonthlyWeekRule(s, ym, p.b, w >= 5 ? 99 : w);
    }
    }
    return false;
}

// Steps a day at a time from the from date, or from the day beside it when include is 0. It gives
// the first member with the minute of from, or from itself when the range ends first.
un_date_time oracleNext(const Pattern& p, un_date_time from, int include, bool back) {
    sys_days f = toSys(from);
    if (!include) f += back ? days(-1) : days(1);
    if (back && f > kEnd) f = kEnd;
    if (!back && f < kBeg) f = kBeg;
    for (sys_days s = f; s >= kBeg && s <= kEnd; s += back ? days(-1) : days(1))
        if (isMember(p, s)) return fromSys(s, from.Minute());
    return from;
}

Pattern randomPattern(std::mt19937& rng) {
    Pattern p{static_cast<unsigned>(rng() % 5), 0, 0, 101};
    switch (p.kind) {
    case 0:
    case 1:
        p.a = rng() % 2;
        // Never 0, so the weekday set has at least one day; empty sets have their own rows in the
        // edge cases.
        p.b = 1 + rng() % 127;
        break;
    case 2:
    case 3:
        if (rng() % 2) {
            p.a = 0;
            // 99, the last day, comes up about once in six, beside the days 1 to 31.
            p.b = (rng() % 6 == 0) ? 99 : 1 + rng() % 31;
        } else {
            p.a = 1 + rng() % 7;
            p.b = (rng() % 5 == 0) ? 99 : 1 + rng() % 5;
        }
        // The day is drawn without regard to the month, so anchors such as 230, which no calendar
        // has, are tried as well.
        p.anchor = static_cast<short>((1 + rng() % 12) * 100 + 1 + rng() % 31);
        break;
    default:
        if (rng() % 2) {
            p.a = 1 + rng() % 12;
            p.b = 1 + rng() % 31;
        } else {
            // The week runs from 1 to 6, so both values that mean the last week, 5 and 6, are
            // drawn.
            p.a = ((1 + rng() % 6) << 4) | (1 + rng() % 12);
            p.b = 1 + rng() % 7;
        }
        break;
    }
    return p;
}

TEST(CycDate, RandomPatternsAgainstADayByDayWalk) {
    std::mt19937 rng(19840101);
    const long span = (kEnd - kBeg).count();
    int checked = 0;
    for (int i = 0; i < 3000; ++i) {
        const Pattern p = randomPattern(rng);
        sys_days s;
        // Two draws in five start within 400 days of a limit, where the search may find nothing,
        // and one in December 1983 or January 1984, where week numbers change sign. The rest are
        // spread over the range.
        switch (i % 5) {
        case 0: s = kBeg + days(rng() % 400); break;          // near the beginning
        case 1: s = kEnd - days(rng() % 400); break;          // near the end
        case 2: s = sys_days(1983y / December / 1) + days(rng() % 62); break;
        default: s = kBeg + days(static_cast<long>(rng() % (span + 1))); break;
        }
        // The minute may be any 11-bit value, also beyond 1440; it has no part in the search and
        // must come back unchanged.
        const un_date_time from = fromSys(s, static_cast<unsigned>(rng() % 2048));
        for (int include = 0; include < 2; ++include)
            for (int back = 0; back < 2; ++back) {
                const st_cyc_time c = st_cyc_time::Make(p.kind, p.a, p.b);
                const short w = CVDate::DayOfWeek(&from, nullptr, eWeekStartSunday, 1);
                // The start of the week alternates with i, while the oracle does not know it: it
                // must have no effect on the date found.
                const un_date_time got = CVDate::NextCycDate(
                    back ? eBumpBackward : eBumpForward, w, include, &c, &from, p.anchor,
                    (i & 1) ? eWeekStartMonday : eWeekStartSunday);
                const un_date_time want = oracleNext(p, from, include, back != 0);
                ASSERT_EQ(got, want) << "kind " << p.kind << " a " << p.a << " b " << p.b
                                     << " anchor " << p.anchor << " from " << show(from)
                                     << " include " << include << " back " << back << " got "
                                     << show(got);
                ++checked;
            }
    }
    // 3000 patterns, each with and without the from date and in both directions: 3000 * 2 * 2.
    EXPECT_EQ(checked, 12000);
}

TEST(CycDate, QuartersFromLateAnchorsAgainstADayByDayWalk) {
    // Anchors on days 28 to 31, day, last-day and weekday rules, from dates
    // across a leap year and its neighbours, both ways.
    const short anchors[] = {128, 229, 230, 1130, 131, 331, 531, 1231, 1031};
    std::vector<Pattern> patterns;
    // Twelve patterns for each of the nine anchors: three day rules and three weekdays with three
    // places each, 108 together.
    for (short an : anchors) {
        for (unsigned d : {1u, 31u, 99u}) patterns.push_back({3, 0, d, an});
        for (unsigned v : {1u, 4u, 7u})
            for (unsigned n : {1u, 5u, 99u}) patterns.push_back({3, v, n, an});
    }
    int checked = 0;
    for (const Pattern& p : patterns) {
        int include = 0;
        // Steps of 23 days give 24 from dates, which fall on different days of the month and in
        // different parts of a quarter.
        for (sys_days s = sys_days(2003y / October / 1); s < sys_days(2005y / April / 1); s += days(23)) {
            const un_date_time from = fromSys(s, 300);
            // Alternates from date to date, so both settings are tried without doubling the work.
            include ^= 1;
            for (int back = 0; back < 2; ++back) {
                const un_date_time got = next(3, p.a, p.b, from, include, back != 0, p.anchor);
                const un_date_time want = oracleNext(p, from, include, back != 0);
                ASSERT_EQ(got, want) << "a " << p.a << " b " << p.b << " anchor " << p.anchor
                                     << " from " << show(from) << " include " << include
                                     << " back " << back << " got " << show(got);
                ++checked;
            }
        }
    }
    // 108 patterns, 24 dates and two directions make 5184 comparisons; the bound guards against
    // loops that run short.
    EXPECT_GT(checked, 5000);
}

TEST(CycDate, OddFieldsEndWithADefinedDate) {
    // Fields outside the documented values: every call ends in the range or
    // on the from date.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        st_cyc_time c;
        // Both words are filled with raw bits, past what Make would be given, so the kind, a and b
        // can take values with no meaning. The from date and the anchor are raw too and need not
        // name a real day.
        c.word0 = static_cast<uint16_t>(rng());
        c.word1 = static_cast<uint16_t>(rng());
        const un_date_time from = un_date_time(static_cast<uint32_t>(rng()));
        const short anchor = static_cast<short>(rng());
        for (int back = 0; back < 2; ++back) {
            un_date_time r = CVDate::NextCycDate(back ? eBumpBackward : eBumpForward, 0, i & 1, &c,
                                                 &from, anchor, eWeekStartSunday);
            // The date parts alone are compared, as a minute carried over from the raw from date
            // may be larger than that of EndOfTime.
            bool inRange = r.DatePart() >= CVDate::BegOfTime.DatePart() &&
                           r.DatePart() <= CVDate::EndOfTime.DatePart();
            EXPECT_TRUE(inRange || r == from) << std::hex << c.word0 << " " << c.word1;
        }
    }
}

} // namespace
