// Dates and times for display: FormatDate, ShrinkDateStr, FormatTime,
// FormatDaysInYear, FormatWeekNum.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "db/entries/fmtnames.h"
#include "db/entries/format.h"
#include "os/cvstring.h"

namespace cvfmt {

// vsnprintf cuts the text to size - 1 characters and terminates it, so size is the whole buffer,
// terminator included.
void Printf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, size, format, args);
    va_end(args);
}

// length counts the whole buffer, so one less is passed on to leave room for the terminator. A
// null buffer or a length below 1 writes nothing.
void CopyCut(char* buf, const char* text, int length) {
    if (buf && length >= 1) Strextr(buf, text, static_cast<short>(length - 1));
}

} // namespace cvfmt

namespace {

// A date whose day and month have names and whose year the calendar knows.
bool hasValidDay(un_date_time d) {
    return d.Month() >= 1 && d.Month() <= 12 && d.Day() >= 1 && d.Year() >= 1;
}

// The day of the year, 1 January = 1; may be 0 or negative for a date of the
// year before, given as the same year's reference.
long dayOfYear(un_date_time d, unsigned year) {
    // The difference of two day numbers is 0 on 1 January, hence the + 1: 1 February gives 31 + 1
    // = 32.
    return CVDate::DayNumber(d) - CVDate::DayNumber(un_date_time::Make(year, 1, 1, 0)) + 1;
}

} // namespace

void FormatDate(NBDatabase* db, un_date_time date, char* buf, short length, short mode) {
    if (!buf || length < 1) return;
    const eCalWeekStart start = cvfmt::WeekStart(db);
    // The years 1752 and 2100 stand for open limits, whatever their day and month. Past the early
    // return the year is 1753 to 2099 and month is not null, which the formatting below depends
    // on.
    const unsigned year = date.Year();
    const char* month = cvfmt::MonthAbbrev(date.Month());
    const char* limit = nullptr;
    if (year == 1752)
        limit = "No Lower Limit";
    else if (year == 2100)
        limit = "No Upper Limit";
    else if (year < 1752 || year > 2100 || !month)
        limit = "None";
    if (limit) {
        cvfmt::CopyCut(buf, limit, length);
        return;
    }

    const bool monthFirst = cvfmt::MonthFirst(db);
    char dayMonth[8];
    if (monthFirst)
        cvfmt::Printf(dayMonth, sizeof dayMonth, "%s %u", month, date.Day());
    else
        cvfmt::Printf(dayMonth, sizeof dayMonth, "%u %s", date.Day(), month);

    // Dow90 gives the weekday through its second argument, counted from 1. Its return value
    // matters only in the default mode, where zero shows the weekday.
    short weekday = 1;
    const short far90 = CVDate::Dow90(&date, &weekday, start);
    bool showWeekday;
    if (mode == eDateWeekday || mode == eDateFull)
        showWeekday = true;
    else if (mode == eDateNoWeekday)
        showWeekday = false;
    else
        showWeekday = far90 == 0;

    // Names are looked up from 0. Three blanks replace a missing name, so that the date part still
    // starts at offset 4 of full, where the code below cuts it.
    const char* dayName = cvfmt::WeekdayName(unsigned(weekday - 1));
    char full[24];
    // Gives "Mon-Jan 5,2024" with the month first and "Mon-5 Jan 2024" with the day first.
    cvfmt::Printf(full, sizeof full, "%.3s-%s%c%04u", dayName ? dayName : "   ", dayMonth,
                  monthFirst ? ',' : ' ', year);

    char text[24];
    // With the weekday shown, only eDateFull keeps the year; otherwise the four-character prefix
    // is joined to dayMonth, as in "Mon-Jan 5".
    if (showWeekday) {
        if (mode == eDateFull)
            cvfmt::Printf(text, sizeof text, "%s", full);
        else
            cvfmt::Printf(text, sizeof text, "%.4s%s", full, dayMonth);
    } else if (!monthFirst && date.Day() < 10) {
        // The blank lines up a one-digit day with two-digit ones; ShrinkDateStr takes it off
        // again.
        cvfmt::Printf(text, sizeof text, " %s", full + 4);
    } else {
        cvfmt::Printf(text, sizeof text, "%s", full + 4);
    }

    cvfmt::CopyCut(buf, text, length < 17 ? length : 17);
    // A short buffer can end the text right after the day: "Jan 5,2024" cut to six characters is
    // "Jan 5,", and the comma goes.
    for (size_t n = std::strlen(buf); n > 0 && (buf[n - 1] == ' ' || buf[n - 1] == ','); --n)
        buf[n - 1] = '\0';
}

// Works in place on what FormatDate wrote and never lengthens it. A weekday prefix is dropped and
// the rest kept; without one, the text is cut to its day and month.
void ShrinkDateStr(char* text) {
    if (!text) return;
    // strlen(text) bytes from text + 1 include the terminator.
    if (text[0] == ' ') std::memmove(text, text + 1, std::strlen(text));
    const size_t n = std::strlen(text);
    if (n >= 4 && text[3] == '-') {
        std::memmove(text, text + 4, n - 4 + 1);
    } else if (n > 6) {
        // Six characters hold a two-digit day and its month: "Jan 15,2024" becomes "Jan 15". With
        // one digit, "Jan 5," is left, whose comma turns into a blank that the last step trims.
        text[6] = '\0';
        if (text[5] == ',') text[5] = ' ';
    } else if (n == 6 && text[5] == ',') {
        text[5] = ' ';
    }
    const size_t m = std::strlen(text);
    if (m > 0 && text[m - 1] == ' ') text[m - 1] = '\0';
}

// Minutes run from 0 to 1440, both included, so 24:00 has a form of its own. buf must hold
// kTimeBuffer bytes.
void FormatTime(NBDatabase* db, short minutes, char* buf, int noPad, int force24) {
    if (!buf) return;
    if (minutes < 0 || minutes > 1440) {
        std::strcpy(buf, "None");
        return;
    }
    CVDBListener* listener = cvfmt::ListenerOf(db);
    // Without a listener the 24-hour clock is used, as with force24.
    const bool twelve = listener && !force24 && listener->Uses24HourClock() == 0;
    unsigned hours = unsigned(minutes) / 60;
    const unsigned mins = unsigned(minutes) % 60;
    const char* suffix = "  ";
    if (twelve) {
        // Chosen before hours is reduced: 785 minutes is 13:05, so "pm" is set first and the hour
        // then becomes 1. Hour 24 replaces the suffix with "M ".
        suffix = hours >= 12 && hours <= 23 ? "pm" : "am";
        if (hours == 24) {
            hours = 12;
            suffix = "M ";
        } else if (hours > 12) {
            hours -= 12;
        } else if (hours == 0) {
            hours = 12;
        }
    }
    char text[8];
    cvfmt::Printf(text, sizeof text, "%u:%02u", hours, mins);
    const bool clock24WithDb = listener && !twelve;
    // Four characters mean a one-digit hour. The 24-hour clock of a listener ignores noPad and
    // puts a zero in front, "09:05"; otherwise a blank is used. The five bytes moved include the
    // terminator.
    if ((!noPad || clock24WithDb) && std::strlen(text) == 4) {
        std::memmove(text + 1, text, 5);
        text[0] = clock24WithDb ? '0' : ' ';
    }
    cvfmt::Printf(buf, cvfmt::kTimeBuffer, "%s%s", text, suffix);
}

void FormatDaysInYear(NBDatabase*, un_date_time date, char* buf, short length) {
    if (!buf || length < 1) return;
    if (!hasValidDay(date)) {
        cvfmt::CopyCut(buf, "Day", length);
        return;
    }
    const unsigned year = date.Year();
    const long day = dayOfYear(date, year);
    const long inYear = CVDate::LeapYear(static_cast<unsigned short>(year)) ? 366 : 365;
    char text[32];
    // The second number counts the day itself as still to come: 1 February of a 365-day year gives
    // "Day  32/334", and 31 December ends in 1.
    cvfmt::Printf(text, sizeof text, "Day %3ld/%3ld", day, inYear - day + 1);
    cvfmt::CopyCut(buf, text, length);
}

void FormatWeekNum(NBDatabase*, un_date_time date, char* buf, short length) {
    if (!buf || length < 5) return;
    cvfmt::CopyCut(buf, "Week", length);
    if (!hasValidDay(date)) return;
    // Sunday-based weekday 1..7: the Monday on or before is (weekday + 5) % 7
    // days back.
    const short weekday = CVDate::DayOfWeek(&date, nullptr, eWeekStartSunday, 1);
    // A Wednesday is weekday 4, so (4 + 5) % 7 = 2 days back; on day 31 that makes monday 29 and
    // the week 29 / 7 + 1 = 5. The lowest monday is -5, for 1 January on a Sunday.
    const long monday = dayOfYear(date, date.Year()) - (weekday + 5) % 7;
    const long week = monday / 7 + 1; // truncates toward zero: week 1 before the first Monday
    // The four bytes are a blank, two digits and the terminator. With less room the label "Week"
    // stands alone.
    if (std::strlen(buf) + 4 <= size_t(length)) {
        char num[16];
        cvfmt::Printf(num, sizeof num, " %ld", week);
        std::strncat(buf, num, size_t(length) - std::strlen(buf) - 1);
    }
}
