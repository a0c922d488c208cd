// Calendar arithmetic on the packed date-time of the system, and the next date
// of a recurrence pattern. Every date the system works with lies between
// 1753-01-01 and 2099-12-31; day numbers and week parity count from Sunday
// 1984-01-01.
#pragma once
#include <cstdint>

// The packed date-time: bits 0-10 the minute of the day (0..1440, 2047 for no
// time), bits 11-15 the day, bits 16-19 the month, bits 20-31 the year.
struct un_date_time {
    static constexpr uint16_t kNoTime = 2047;

    uint32_t value = 0;

    constexpr un_date_time() = default;
    constexpr explicit un_date_time(uint32_t v) : value(v) {}

    static constexpr un_date_time Make(unsigned year, unsigned month, unsigned day,
                                       unsigned minute = kNoTime) {
        return un_date_time((static_cast<uint32_t>(year & 0xFFF) << 20) |
                            (static_cast<uint32_t>(month & 0xF) << 16) |
                            (static_cast<uint32_t>(day & 0x1F) << 11) | (minute & 0x7FF));
    }

    constexpr unsigned Minute() const { return value & 0x7FF; }
    constexpr unsigned Day() const { return (value >> 11) & 0x1F; }
    constexpr unsigned Month() const { return (value >> 16) & 0xF; }
    constexpr unsigned Year() const { return value >> 20; }
    // The date bits alone (minute bits cleared), for comparing dates.
    constexpr uint32_t DatePart() const { return value & ~0x7FFu; }

    void SetMinute(unsigned m) { value = (value & ~0x7FFu) | (m & 0x7FF); }
    void SetDay(unsigned d) { value = (value & ~(0x1Fu << 11)) | ((d & 0x1F) << 11); }
    void SetMonth(unsigned m) { value = (value & ~(0xFu << 16)) | ((m & 0xF) << 16); }
    void SetYear(unsigned y) { value = (value & 0xFFFFFu) | ((y & 0xFFF) << 20); }
    // Takes the date of `d` and keeps this value's minute.
    void SetDateOf(un_date_time d) { value = d.DatePart() | Minute(); }

    friend constexpr bool operator==(un_date_time a, un_date_time b) { return a.value == b.value; }
};
static_assert(sizeof(un_date_time) == 4);

// The first day of the week: Monday, or Sunday for any other value.
enum eCalWeekStart : int16_t {
    eWeekStartSunday = 0,
    eWeekStartMonday = 1,
};

// The direction of a search for a recurrence date: 0 forward, nonzero back.
enum eCyclicalsBumped : int16_t {
    eBumpForward = 0,
    eBumpBackward = 1,
};

// The length of an event: bit 0 set when it has one, bits 1-15 the minutes.
struct stEventLen {
    uint16_t bits = 0;

    static constexpr stEventLen Minutes(unsigned minutes) {
        stEventLen l;
        l.bits = static_cast<uint16_t>(((minutes & 0x7FFF) << 1) | 1);
        return l;
    }
    constexpr bool HasLength() const { return (bits & 1) != 0; }
    constexpr unsigned Length() const { return bits >> 1; }
};
static_assert(sizeof(stEventLen) == 2);

// A recurrence pattern. Word 0 bits 11-15 the kind; word 1 field A in bits 2-8
// and field B in bits 9-15.
//   kind 0 weekly:          B the weekday set (bit 0 Sunday .. bit 6 Saturday)
//   kind 1 every other week: A the week parity wanted (as IsWeekOdd), B the set
//   kind 2 monthly:         A 0 = day rule, B the day 1..31 or 99 (last day);
//                           A 1..7 = weekday rule (1 Sunday), B week 1..5 or 99
//   kind 3 quarterly:       as monthly, the quarters begin on the anchor day
//                           (a shorter month's last day for days 29 to 31);
//                           day 1 is the quarter's first day
//   kind 4 yearly:          A 1..12 the month of a fixed date, B its day; A above
//                           12: month in bits 0-3, week in bits 4-6 (5 or more
//                           last), B the weekday 1..7
//   any other kind: no recurrence
struct st_cyc_time {
    uint16_t word0 = 0;
    uint16_t word1 = 0;

    static constexpr st_cyc_time Make(unsigned kind, unsigned a, unsigned b) {
        st_cyc_time c;
        c.word0 = static_cast<uint16_t>((kind & 0x1F) << 11);
        c.word1 = static_cast<uint16_t>(((a & 0x7F) << 2) | ((b & 0x7F) << 9));
        return c;
    }
    constexpr unsigned Kind() const { return word0 >> 11; }
    constexpr unsigned FieldA() const { return (word1 >> 2) & 0x7F; }
    constexpr unsigned FieldB() const { return (word1 >> 9) & 0x7F; }
};
static_assert(sizeof(st_cyc_time) == 4);

class CVDate {
public:
    static const un_date_time BegOfTime; // 1753-01-01, minute 0
    static const un_date_time EndOfTime; // 2099-12-31, minute 1440
    static un_date_time mNow;            // the date-time as last refreshed
    static const short mMonth[12];       // days of each month, February 28

    // Refreshes mNow from the local clock (seconds dropped).
    static void UpdateSystemDate();
    // Refreshes and returns mNow.
    static un_date_time CurDateTime();

    static int LeapYear(unsigned short year);
    // Days of the month numbered from 0 (taken modulo 12).
    static short DaysInMonth(unsigned short month0, unsigned short year);

    // -1, 0 or 1 by the date alone; DateTimeCompare over the whole value.
    static short DateCompare(const un_date_time* a, const un_date_time* b);
    static short DateTimeCompare(const un_date_time* a, const un_date_time* b);

    // Moves a date forward or back by n units: 'D' days, 'W' weeks, 'M' months,
    // 'Y' years (months and years cut the day to the month's length). The
    // minute is kept. 1 when the result was held at a limit of time, else 0.
    // A negative count of days or weeks given to DateFwrd moves forward by
    // (days - 1): -5 days moves 4 days on.
    static int DateFwrd(un_date_time* date, long n, char unit);
    static int DateBack(un_date_time* date, long n, char unit);

    // The weekday 1..7 from the week start (1 Sunday, or 1 Monday for a Monday
    // start), or always Sunday-based with sundayBased set. dayNumber (may be
    // null) gets the days from 1984-01-01.
    static short DayOfWeek(const un_date_time* date, long* dayNumber, eCalWeekStart start,
                           int sundayBased);
    // weekday gets the Sunday-based weekday; 1 when the date lies more than 90
    // days before today, -1 when more than 90 days after, else 0.
    static short Dow90(const un_date_time* date, short* weekday, eCalWeekStart start);
    // 1 when the date lies in an odd Sunday-to-Saturday week counted from the
    // week of 1984-01-01 (week 0); the week before it is week -1, odd.
    static short IsWeekOdd(const un_date_time* date, eCalWeekStart start);
    // 0 when the weekday (0 Sunday .. 6 Saturday) lies in first..last (wrapping
    // past Saturday when first > last), else 1.
    static short IsWeekend(const un_date_time* date, eCalWeekStart start, unsigned char first,
                           unsigned char last);
    // The minute an event starting at `start` ends at (within 0..1440); 0 for a
    // start past 1440; 2047 for a negative start or a length past 1440 minutes.
    static short GetEndTime(short start, const stEventLen& len);

    // The next (or, searching back, the previous) date of a pattern after the
    // from date, or on it when `include` is set. The minute of the from date is
    // kept. When no date of the pattern lies between the from date and the
    // limit of time, the from date itself is the result; a kind above 4 gives
    // EndOfTime. `weekday` is accepted for the callers' sake; the from date's
    // weekday is always taken from the date itself. `anchor` (month * 100 +
    // day) places the quarters of kind 3.
    static un_date_time NextCycDate(eCyclicalsBumped dir, short weekday, int include,
                                    const st_cyc_time* cyc, const un_date_time* from,
                                    short anchor, eCalWeekStart start);

    // Days from 1984-01-01 to the date (negative before); out-of-range days and
    // months roll over into the following ones.
    static long DayNumber(const un_date_time& date);
    // The date of a day number, with the given minute.
    static un_date_time FromDayNumber(long dayNumber, unsigned minute);
};
