#include "os/cvdate.h"

#include <cstdint>

#include "platform/kernel/kclock.h"

const un_date_time CVDate::BegOfTime(0x6D910800u);
const un_date_time CVDate::EndOfTime(0x833CFDA0u);
un_date_time CVDate::mNow;
const short CVDate::mMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

// Division and remainder rounding toward minus infinity.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Days from 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

Civil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

const int64_t kEpoch1984 = daysFromCivil(1984, 1, 1);

// Day number of year/month/day, where months outside 1..12 carry into the
// year and days outside the month roll into the neighbouring months.
int64_t dayNumberOf(int64_t year, int64_t month, int64_t day) {
    const int64_t months = year * 12 + (month - 1);
    const int64_t y = floorDiv(months, 12);
    const unsigned m = static_cast<unsigned>(floorMod(months, 12) + 1);
    return daysFromCivil(y, m, 1) + day - 1 - kEpoch1984;
}

int64_t dayNumber(un_date_time d) { return dayNumberOf(d.Year(), d.Month(), d.Day()); }

const int64_t kFirstDay = dayNumber(CVDate::BegOfTime);
const int64_t kLastDay = dayNumber(CVDate::EndOfTime);

un_date_time fromDayNumber(int64_t n, unsigned minute) {
    Civil c = civilFromDays(n + kEpoch1984);
    return un_date_time::Make(static_cast<unsigned>(c.year), c.month, c.day, minute);
}

// 0 Sunday .. 6 Saturday; day 0 (1984-01-01) is a Sunday.
int weekday0(int64_t n) { return static_cast<int>(floorMod(n, 7)); }

short monthLength(int64_t year, unsigned month) {
    return CVDate::DaysInMonth(static_cast<unsigned short>(month - 1),
                               static_cast<unsigned short>(year));
}

// Places a day number into the date, held within the limits of time; 1 when
// it had to be held.
int storeClamped(un_date_time* date, int64_t n) {
    const unsigned minute = date->Minute();
    int held = 0;
    if (n > kLastDay) {
        n = kLastDay;
        held = 1;
    } else if (n < kFirstDay) {
        n = kFirstDay;
        held = 1;
    }
    *date = fromDayNumber(n, minute);
    return held;
}

// Moves by a number of months (negative for back), cutting the day to the
// length of the month reached.
int moveMonths(un_date_time* date, int64_t months) {
    // Far beyond the range either way: the limit is reached regardless.
    if (months > 100000) months = 100000;
    if (months < -100000) months = -100000;
    const int64_t total = static_cast<int64_t>(date->Year()) * 12 + (static_cast<int64_t>(date->Month()) - 1) + months;
    const int64_t y = floorDiv(total, 12);
    const unsigned m = static_cast<unsigned>(floorMod(total, 12) + 1);
    if (y > 2099) return storeClamped(date, kLastDay + 1);
    if (y < 1753) return storeClamped(date, kFirstDay - 1);
    unsigned d = date->Day();
    const unsigned len = static_cast<unsigned>(monthLength(y, m));
    if (d > len) d = len;
    if (d < 1) d = 1;
    *date = un_date_time::Make(static_cast<unsigned>(y), m, d, date->Minute());
    return 0;
}

int64_t limitCount(long n) {
    // Beyond about 27,000 years every move ends at a limit of time.
    constexpr int64_t kFar = 10000000;
    int64_t v = n;
    if (v > kFar) v = kFar;
    if (v < -kFar) v = -kFar;
    return v;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr int64_t kNone = INT64_MIN;

// --- Recurrence patterns ---------------------------------------------------

// Weekly and every-other-week patterns.
int64_t nextWeekly(bool back, int64_t f, unsigned kind, unsigned a, unsigned b) {
    const unsigned set = b & 0x7F;
    if (set == 0) return kNone;
    const int parity = static_cast<int>(a & 1);
    const int step = back ? -1 : 1;
    int64_t s = f;
    // With weeks alternating in parity, the second round always matches; the
    // bound only guards the loop.
    for (int round = 0; round < 3; ++round) {
        const int w = weekday0(s);
        int h = 0;
        while (!(set & (1u << floorMod(w + step * h, 7)))) ++h;
        s += step * h;
        if (s < kFirstDay || s > kLastDay) return kNone;
        if (kind == 0 || (floorMod(floorDiv(s, 7), 2) == parity)) return s;
        const int ws = weekday0(s);
        s += back ? -(ws + 1) : (7 - ws); // previous Saturday / next Sunday
        if (s < kFirstDay || s > kLastDay) return kNone;
    }
    return kNone;
}

// The periods of monthly and quarterly patterns, numbered: months as
// year * 12 + month - 1, quarters as year * 4 + the quarter of the year.
// A quarter begins on the anchor's day of its first month, or on that month's
// last day when the month is shorter (an anchor of Jan 31 starts the quarters
// on Jan 31, Apr 30, Jul 31 and Oct 31), as moving by three months gives.
struct Periods {
    bool quarterly;
    unsigned firstMonth0; // quarterly: 0..2, the first quarter's month - 1
    unsigned anchorDay;   // quarterly: 1..31

    int64_t start(int64_t p) const {
        if (!quarterly) return dayNumberOf(floorDiv(p, 12), floorMod(p, 12) + 1, 1);
        const int64_t y = floorDiv(p, 4);
        const unsigned m = firstMonth0 + 1 + 3 * static_cast<unsigned>(floorMod(p, 4));
        const int64_t len = monthLength(y, m);
        return dayNumberOf(y, m, anchorDay < len ? anchorDay : len);
    }
    int64_t periodOf(int64_t n) const {
        const Civil c = civilFromDays(n + kEpoch1984);
        if (!quarterly) return c.year * 12 + (c.month - 1);
        int64_t p = c.year * 4 + 3;
        while (start(p) > n) --p;
        return p;
    }
};

int64_t firstWeekdayOnOrAfter(int64_t n, int v0) { return n + floorMod(v0 - weekday0(n), 7); }

// The pattern's date in period p, kinds 2 and 3.
int64_t periodDate(const Periods& per, int64_t p, unsigned a, unsigned b) {
    if (a == 0) {
        if (b >= 1 && b <= 31) {
            int64_t d = b;
            if (!per.quarterly) {
                const Civil c = civilFromDays(per.start(p) + kEpoch1984);
                const int64_t len = monthLength(c.year, c.month);
                if (d > len) d = len;
            }
            return per.start(p) + d - 1;
        }
        return per.start(p + 1) - 1; // 99 and any other day: the last day
    }
    const int v0 = static_cast<int>(a) - 1;
    if (b >= 1 && b <= 5) return firstWeekdayOnOrAfter(per.start(p), v0) + 7 * (b - 1);
    return firstWeekdayOnOrAfter(per.start(p + 1), v0) - 7; // 99: the last one
}

int64_t nextPeriodic(bool back, int64_t f, unsigned kind, unsigned a, unsigned b, short anchor) {
    if (a > 7) return kNone;
    Periods per{kind == 3, 0, 1};
    if (per.quarterly) {
        int am = anchor / 100;
        int ad = anchor % 100;
        if (am < 1 || am > 12) am = 1;
        if (ad < 1 || ad > 31) ad = 1;
        per.firstMonth0 = static_cast<unsigned>((am - 1) % 3);
        per.anchorDay = static_cast<unsigned>(ad);
    }
    // The dates rise with the periods, and a date lies at most one period
    // after its own (a fifth weekday of a short month falls into the next).
    int64_t p = per.periodOf(f);
    if (!back) {
        --p;
        for (int i = 0; i < 4; ++i, ++p) {
            const int64_t r = periodDate(per, p, a, b);
            if (r >= f) return r <= kLastDay ? r : kNone;
        }
    } else {
        for (int i = 0; i < 4; ++i, --p) {
            const int64_t r = periodDate(per, p, a, b);
            if (r <= f) return r >= kFirstDay ? r : kNone;
        }
    }
    return kNone;
}

int64_t yearDate(int64_t y, unsigned a, unsigned b) {
    if (a >= 1 && a <= 12) {
        const int64_t len = monthLength(y, a);
        const int64_t d = (b >= 1 && b <= 31 && b < len) ? b : len;
        return dayNumberOf(y, a, d);
    }
    const unsigned month = a & 0x0F;
    const unsigned week = (a >> 4) & 0x07;
    if (month < 1 || month > 12 || b < 1 || b > 7) return kNone;
    const int v0 = static_cast<int>(b) - 1;
    if (week >= 5) return firstWeekdayOnOrAfter(dayNumberOf(y, month + 1, 1), v0) - 7;
    return firstWeekdayOnOrAfter(dayNumberOf(y, month, 1), v0) + 7 * (week - 1);
}

int64_t nextYearly(bool back, int64_t f, unsigned a, unsigned b) {
    if (a == 0) return kNone;
    int64_t y = civilFromDays(f + kEpoch1984).year;
    for (int i = 0; i < 3; ++i, y += back ? -1 : 1) {
        const int64_t r = yearDate(y, a, b);
        if (r == kNone) return kNone;
        if (!back && r >= f) return r <= kLastDay ? r : kNone;
        if (back && r <= f) return r >= kFirstDay ? r : kNone;
    }
    return kNone;
}

} // namespace

void CVDate::UpdateSystemDate() {
    const kernel::LocalTime t = kernel::GetClock().Now();
    mNow = un_date_time::Make(static_cast<unsigned>(t.year), static_cast<unsigned>(t.month),
                              static_cast<unsigned>(t.day),
                              static_cast<unsigned>(t.hour * 60 + t.minute));
}

un_date_time CVDate::CurDateTime() {
    UpdateSystemDate();
    return mNow;
}

int CVDate::LeapYear(unsigned short year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

short CVDate::DaysInMonth(unsigned short month0, unsigned short year) {
    const unsigned m = month0 % 12;
    if (m == 1 && LeapYear(year)) return 29;
    return mMonth[m];
}

short CVDate::DateCompare(const un_date_time* a, const un_date_time* b) {
    const uint32_t x = a->DatePart(), y = b->DatePart();
    return x < y ? -1 : (x > y ? 1 : 0);
}

short CVDate::DateTimeCompare(const un_date_time* a, const un_date_time* b) {
    return a->value < b->value ? -1 : (a->value > b->value ? 1 : 0);
}

namespace {

// Both directions of DateFwrd and DateBack. Moving forward, a negative count of
// days (or weeks, counted in days) -k moves k - 1 days on; moving back, a
// negative count simply moves forward.
int moveDate(un_date_time* date, long n, char unit, bool forward) {
    if (!date) return 0;
    const int64_t sign = forward ? 1 : -1;
    switch (upper(unit)) {
    case 'D':
    case 'W': {
        int64_t days = limitCount(n);
        if (upper(unit) == 'W') days *= 7;
        if (forward && days < 0) days = -days - 1;
        return storeClamped(date, dayNumber(*date) + sign * days);
    }
    case 'M':
        return moveMonths(date, sign * limitCount(n));
    case 'Y':
        return moveMonths(date, sign * limitCount(n) * 12);
    default:
        return 0;
    }
}

} // namespace

int CVDate::DateFwrd(un_date_time* date, long n, char unit) { return moveDate(date, n, unit, true); }

int CVDate::DateBack(un_date_time* date, long n, char unit) { return moveDate(date, n, unit, false); }

long CVDate::DayNumber(const un_date_time& date) { return static_cast<long>(dayNumber(date)); }

un_date_time CVDate::FromDayNumber(long n, unsigned minute) { return fromDayNumber(n, minute); }

short CVDate::DayOfWeek(const un_date_time* date, long* dayNum, eCalWeekStart start,
                        int sundayBased) {
    const int64_t n = dayNumber(*date);
    if (dayNum) *dayNum = static_cast<long>(n);
    const int w = weekday0(n); // 0 Sunday
    if (sundayBased || start != eWeekStartMonday) return static_cast<short>(w + 1);
    return static_cast<short>((w + 6) % 7 + 1);
}

short CVDate::Dow90(const un_date_time* date, short* weekday, eCalWeekStart start) {
    long n = 0;
    const short w = DayOfWeek(date, &n, start, 1);
    if (weekday) *weekday = w;
    const un_date_time today = CurDateTime();
    const long t = DayNumber(today);
    if (n < t - 90) return 1;
    if (n > t + 90) return -1;
    return 0;
}

short CVDate::IsWeekOdd(const un_date_time* date, eCalWeekStart) {
    // Whole Sunday-to-Saturday weeks: the days before 1984-01-01 fall into
    // week -1, -2, ... (floor division), so the parity alternates there too.
    return static_cast<short>(floorMod(floorDiv(dayNumber(*date), 7), 2));
}

short CVDate::IsWeekend(const un_date_time* date, eCalWeekStart, unsigned char first,
                        unsigned char last) {
    const int w = weekday0(dayNumber(*date));
    bool inside;
    if (first <= last)
        inside = w >= first && w <= last;
    else
        inside = w >= first || w <= last;
    return inside ? 0 : 1;
}

short CVDate::GetEndTime(short start, const stEventLen& len) {
    if (start < 0) return un_date_time::kNoTime;
    if (start > 1440) return 0;
    const int length = len.HasLength() ? static_cast<int>(len.Length()) : 0;
    if (length > 1440) return un_date_time::kNoTime;
    int end = start + length;
    while (end > 1440) end -= 1440;
    return static_cast<short>(end);
}

un_date_time CVDate::NextCycDate(eCyclicalsBumped dir, short, int include, const st_cyc_time* cyc,
                                 const un_date_time* from, short anchor, eCalWeekStart) {
    if (!cyc || !from) return EndOfTime;
    const unsigned kind = cyc->Kind();
    if (kind > 4) return EndOfTime;
    const bool back = dir != eBumpForward;
    int64_t f = dayNumber(*from);
    if (!include) f += back ? -1 : 1;
    if (f > kLastDay) {
        if (!back) return *from;
        f = kLastDay;
    }
    if (f < kFirstDay) {
        if (back) return *from;
        f = kFirstDay;
    }
    const unsigned a = cyc->FieldA(), b = cyc->FieldB();
    int64_t r;
    if (kind <= 1)
        r = nextWeekly(back, f, kind, a, b);
    else if (kind <= 3)
        r = nextPeriodic(back, f, kind, a, b, anchor);
    else
        r = nextYearly(back, f, a, b);
    if (r == kNone) return *from;
    return fromDayNumber(r, from->Minute());
}
