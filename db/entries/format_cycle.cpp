// Recurrence rules and lengths of time for display: FormatCyclical,
// FormatTimeInterval, FormatElapsedTime.
#include <cstdio>
#include <cstring>

#include "db/entries/fmtnames.h"
#include "db/entries/format.h"

namespace {

const char kUndefined[] = "Undefined";

// "st", "nd", "rd" or "th" for n: 10 to 20 take "th"; otherwise the last digit
// of a one-digit number, or the second digit of a longer one, decides.
const char* ordinalSuffix(unsigned n) {
    if (n >= 10 && n <= 20) return "th";
    char digits[12];
    cvfmt::Printf(digits, sizeof digits, "%u", n);
    // A one-digit number has its NUL in digits[1], so the first digit decides. For 23 the second
    // digit, '3', gives "rd".
    const char d = digits[1] ? digits[1] : digits[0];
    return d == '1' ? "st" : d == '2' ? "nd" : d == '3' ? "rd" : "th";
}

// "Last " for the last one, else the number, its suffix and a blank.
void ordinal(char* out, size_t size, unsigned n, bool last) {
    // The blank at the end is part of the result: the callers' formats put the weekday directly
    // behind it.
    if (last)
        cvfmt::Printf(out, size, "Last ");
    else
        cvfmt::Printf(out, size, "%u%s ", n, ordinalSuffix(n));
}

// The weekly forms: the days chosen, or the days left out.
void formatWeekly(char* buf, bool biweekly, unsigned mask) {
    unsigned chosen = 0;
    // Bit 0 is Sunday and bit 6 Saturday. Mask 0x2A has bits 1, 3 and 5 set and gives "Wkly Mon
    // Wed Fri".
    for (unsigned d = 0; d < 7; ++d) chosen += (mask >> d) & 1;
    if (chosen == 7) {
        std::strcpy(buf, biweekly ? "Biwkly Mon-Sun" : "Daily");
        return;
    }
    std::strcpy(buf, biweekly ? "Biwkly" : "Wkly");
    // With five or six days chosen, the missing ones are named instead: mask 0x7E lacks only bit 0
    // and gives "Wkly Except Sun".
    const bool except = chosen >= 5;
    if (except) std::strcat(buf, " Except");
    // Four names, or two after " Except", are cut to two letters. This keeps the longest text,
    // "Biwkly Except Su Mo", at 19 characters; strcat checks no bounds, and callers give 24 bytes.
    const int letters = (chosen == 4 || chosen == 5) ? 2 : 3;
    for (unsigned d = 0; d < 7; ++d) {
        const bool in = ((mask >> d) & 1) != 0;
        if (in == except) continue;
        std::strcat(buf, " ");
        std::strncat(buf, cvfmt::WeekdayName(d), size_t(letters));
    }
}

} // namespace

void FormatCyclical(NBDatabase* db, char* buf, const st_cyc_time& rule) {
    if (!buf) return;
    const unsigned kind = rule.Kind();
    // The stored fields: bits 2-8 and bits 9-15 of the second word.
    const unsigned low = rule.FieldA();
    const unsigned high = rule.FieldB();
    char part[16];
    // A valid rule returns from its case. A break means that a field has no name and leads to
    // "Undefined" below.
    switch (kind) {
    case 0:
    case 1:
        formatWeekly(buf, kind == 1, high);
        return;
    case 2:
    case 3: {
        // high: the ordinal (99 the last); low: the weekday 1..7, 0 any day.
        if (low > 7) break;
        // With kind 2, high 1 and low 2 the text is "1st Mon Of Mth"; with kind 3, high 99 and low
        // 0 it is "Last Day Of Qtr".
        ordinal(part, sizeof part, high, high == 99);
        cvfmt::Printf(buf, cvfmt::kCyclicalBuffer, "%s%.3s Of %s", part,
                      low ? cvfmt::WeekdayName(low - 1) : "Day", kind == 2 ? "Mth" : "Qtr");
        return;
    }
    case 4:
        // A week of 1 or more makes low at least 16, so it cannot be mistaken for a plain month.
        // Low 0x25 is month 5 in week 2, and with high 1 gives "2nd Sun In May".
        if (low > 12) {
            // A week rule: the month in bits 0-3 and the week in bits 4-6 of
            // low (5 and above the last), the weekday 1..7 in high.
            const char* month = cvfmt::MonthAbbrev(low & 0xF);
            // Month bits of 0 or 13..15 have no name. This also rejects low 13..15, the only
            // values here with week 0. high is checked before 1 is taken from it, as 0 would wrap.
            if (!month || high < 1 || high > 7) break;
            ordinal(part, sizeof part, (low >> 4) & 7, ((low >> 4) & 7) >= 5);
            cvfmt::Printf(buf, cvfmt::kCyclicalBuffer, "%s%.3s In %s", part,
                          cvfmt::WeekdayName(high - 1), month);
            return;
        } else {
            // A fixed date: low the month, high the day.
            const char* month = cvfmt::MonthAbbrev(low);
            if (!month) break;
            if (db && !cvfmt::MonthFirst(db))
                cvfmt::Printf(buf, cvfmt::kCyclicalBuffer, "Yearly %u %s", high, month);
            else
                cvfmt::Printf(buf, cvfmt::kCyclicalBuffer, "Yearly %s %u", month, high);
            return;
        }
    default:
        break;
    }
    std::strcpy(buf, kUndefined);
}

namespace {

// Both tables are indexed by eIntervalUnit and must keep its order.
const char* const kUnitSingular[] = {"Day", "Week", "Mth", "Year", "Min", "Hour"};
const char* const kUnitPlural[] = {"Days", "Wks", "Mths", "Yrs", "Mins", "Hrs"};

constexpr int64_t kMinutesPerHour = 60;
constexpr int64_t kMinutesPerDay = 1440;
constexpr int64_t kMinutesPerWeek = 10080;
// This is 1,000 weeks of 10,080 minutes, so 999 is the highest week count that modes 0 and 1 write
// out.
constexpr int64_t k999Weeks = 10080000; // minutes from which every form shows "999W+"

} // namespace

short FormatTimeInterval(char* buf, int32_t length, short mode, short unit, short) {
    if (!buf) return unit;
    // Widened before the sign is dropped, because the lowest int32_t has no positive counterpart
    // in 32 bits.
    int64_t len = length < 0 ? -int64_t(length) : int64_t(length);
    int64_t tenthsFraction = 0; // hundredths of a minute kept from the tenths
    if (mode == eIntervalScaled || mode == eIntervalHoursMin) {
        // A length of 25 tenths becomes 2 minutes and 50 hundredths, shown as "2.50M" in mode 1.
        tenthsFraction = (len % 10) * 10;
        len /= 10;
        unit = eUnitMinutes;
    }
    // Modes 1 and 2 have just set the unit to minutes, so a zero length passes here and shows as
    // "0M" or "0:00".
    if (len == 0 && unit != eUnitMinutes && mode != eIntervalDaysWeeks) {
        std::strcpy(buf, "No");
        return -1;
    }
    // Mode 3 prints len itself, so months and years need no factor for it.
    int64_t minutes = len;
    if (unit == eUnitHours)
        minutes = len * kMinutesPerHour;
    else if (unit == eUnitDays)
        minutes = len * kMinutesPerDay;
    else if (unit == eUnitWeeks)
        minutes = len * kMinutesPerWeek;

    const auto ll = [](int64_t v) { return static_cast<long long>(v); };
    switch (mode) {
    case eIntervalDaysWeeks:
        if (minutes >= k999Weeks) {
            std::strcpy(buf, "999W+");
            return eUnitWeeks;
        }
        if (minutes >= 100 * kMinutesPerDay) {
            cvfmt::Printf(buf, cvfmt::kIntervalBuffer, "%lldW", ll(minutes / kMinutesPerWeek));
            return eUnitWeeks;
        }
        cvfmt::Printf(buf, cvfmt::kIntervalBuffer, "%lldD", ll(minutes / kMinutesPerDay));
        return eUnitDays;
    case eIntervalScaled: {
        if (minutes >= k999Weeks) {
            std::strcpy(buf, "999W+");
            return eUnitWeeks;
        }
        int64_t size;
        char letter;
        // The limits are 1,000 days, 1,000 hours and one hour, which keeps the whole part to three
        // digits. Exactly 60 minutes stay "60M".
        if (minutes >= 1440000) {
            size = kMinutesPerWeek, letter = 'W', unit = eUnitWeeks;
        } else if (minutes >= 60000) {
            size = kMinutesPerDay, letter = 'D', unit = eUnitDays;
        } else if (minutes > 60) {
            size = kMinutesPerHour, letter = 'H', unit = eUnitHours;
        } else {
            size = 1, letter = 'M', unit = eUnitMinutes;
        }
        const int64_t whole = minutes / size;
        // Cut, not rounded, and below 100 in every unit. For 905 tenths, 90 minutes give 1 hour
        // and (30 * 100 + 50) / 60 = 50, so "1.50H".
        const int64_t hundredths = ((minutes % size) * 100 + tenthsFraction) / size;
        if (hundredths)
            cvfmt::Printf(buf, cvfmt::kIntervalBuffer, "%lld.%02lld%c", ll(whole), ll(hundredths), letter);
        else
            cvfmt::Printf(buf, cvfmt::kIntervalBuffer, "%lld%c", ll(whole), letter);
        return unit;
    }
    case eIntervalHoursMin:
        cvfmt::Printf(buf, cvfmt::kIntervalBuffer, "%lld:%02lld", ll(minutes / kMinutesPerHour),
                      ll(minutes % kMinutesPerHour));
        return unit;
    case eIntervalWords:
        // The range check protects the two tables. Zero takes the singular, as in "0 Min".
        if (unit >= 0 && unit <= 5)
            cvfmt::Printf(buf, cvfmt::kIntervalBuffer, "%lld %s", ll(len),
                          len <= 1 ? kUnitSingular[unit] : kUnitPlural[unit]);
        else
            cvfmt::Printf(buf, cvfmt::kIntervalBuffer, "%lld", ll(len));
        return unit;
    default:
        return unit;
    }
}

int32_t FormatElapsedTime(NBDatabase* db, char* buf, un_date_time start, int32_t a, int32_t b,
                          int stopped, short mode, short passThrough) {
    // a plays no part for a timer that never ran, and b is returned unchanged even when negative.
    if (start.Year() == 0) {
        if (!buf) return b;
        if (stopped)
            std::strcpy(buf, "None");
        else if (b > 0)
            FormatTimeInterval(buf, b, mode, eUnitDays, passThrough);
        else
            std::strcpy(buf, "0M");
        return b;
    }
    int64_t elapsed;
    if (stopped) {
        elapsed = a;
    } else {
        const eCalWeekStart ws = cvfmt::WeekStart(db);
        const un_date_time now = CVDate::CurDateTime();
        long startDay = 0, nowDay = 0;
        CVDate::DayOfWeek(&start, &startDay, ws, 0);
        CVDate::DayOfWeek(&now, &nowDay, ws, 0);
        // Whole days are added so that a timer can run past midnight. From 23:50 to 00:10 the next
        // day is 1440 + 10 - 1430 = 20 minutes, or 200 tenths before a is taken off.
        const int64_t from = int64_t(startDay) * 1440 + start.Minute();
        const int64_t to = int64_t(nowDay) * 1440 + now.Minute();
        elapsed = (to - from) * 10 - a;
    }
    elapsed += b;
    // The sum is kept in 64 bits up to here, so a very long run is capped instead of overflowing
    // the return type.
    if (elapsed > INT32_MAX) elapsed = INT32_MAX;
    // A start later than the current time, or an a larger than the time run, can bring the sum to
    // zero or below.
    if (elapsed <= 0) {
        if (buf) std::strcpy(buf, "0M");
        return 0;
    }
    // A null buf only skips the text; the length is still returned.
    if (buf) FormatTimeInterval(buf, int32_t(elapsed), mode, eUnitDays, passThrough);
    return int32_t(elapsed);
}
