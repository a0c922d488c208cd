// Display formatting: the short texts that lists, reports, the status bar,
// exports and the settings files show for stored values. The interface
// libraries and the reports read these strings, so every form below is exact.
//
// Every function writes into a buffer the caller owns and allocates nothing.
// A database may be null wherever one is taken. The user's conventions come
// from the database's listener at the moment they are needed (month before
// day, the 24-hour clock, the week start); without a database, or without a
// listener, dates show the month first, weeks start on Sunday and times use
// the 24-hour form without the leading zero. Amounts use the database's
// currency format, or "$", '.', two decimals without one.
//
// Values read from disk may be out of range: a month, weekday or unit that
// has no name never reaches past a name table; it formats as "None" (dates,
// times), "Undefined" (recurrence rules) or an empty field.
#pragma once
#include <cstdint>

#include "os/cvdate.h"

class NBDatabase;
struct stEntryDisplayInfo;

namespace cvfmt {
// Room every caller gives the functions that take no buffer length.
constexpr int kTimeBuffer = 8;      // FormatTime: ' 9:05am', '12:00M ', '09:05  '
constexpr int kCyclicalBuffer = 24; // FormatCyclical: 'Biwkly Except Su Mo'
constexpr int kIntervalBuffer = 16; // FormatTimeInterval: '2147483648 Mins'
constexpr int kPriorityBuffer = 3;  // FormatPriority: 'A5'
constexpr int kRealBuffer = 12;     // FormatReal: '65535.000'
constexpr int kNameBuffer = 80;     // FormatName, FormatFirstLast: 'Last, First I'
constexpr int kNameCompanyBuffer = 144; // FormatNameAndCompany: the name, " - ", the company
constexpr int kAddressBuffer = 512; // FormatAddress: up to eight CR-LF lines
} // namespace cvfmt

// --- Dates and times ---

// Modes of FormatDate: which parts of 'Sun-Jan 15,1995' are kept.
enum eDateFormatMode : int16_t {
    eDateWeekdayNear = 0, // weekday and day only within 90 days of today, else day and year
    eDateWeekday = 1,     // 'Sun-Jan 15'
    eDateNoWeekday = 2,   // 'Jan 15,1995'
    eDateFull = 3,        // 'Sun-Jan 15,1995'
};

// Writes the date into buf (length bytes; nothing when length < 1): 'Jan
// 15,1995', '15 Jan 1995' (a blank in front of a one-digit day when the day
// comes first), 'Sun-Jan 15', 'Sun-Jan 15,1995', by mode (any mode other than
// 1 to 3 acts as 0). Year 1752 gives "No Lower Limit" and 2100 "No Upper
// Limit" whatever the month; any other year outside 1753..2099 and a month
// outside 1..12 give "None". At most min(length, 17) characters are kept and
// the text never ends in a blank or a comma.
void FormatDate(NBDatabase* db, un_date_time date, char* buf, short length, short mode);

// Turns a FormatDate text into its day and month, in place: 'Jan 15,1995' and
// 'Sun-Jan 15' give 'Jan 15', ' 5 Jan 1995' gives '5 Jan'. Null is left alone.
void ShrinkDateStr(char* text);

// Writes the time of day (cvfmt::kTimeBuffer bytes): ' 9:05am', '12:00pm',
// '12:00M ' (minute 1440) in the 12-hour form, which is used when the
// database's listener says so and force24 is 0; '09:05  ' in the 24-hour form
// with a database, ' 9:05  ' without one. noPad leaves out the leading blank
// of a one-digit hour ('9:05am'), except in the 24-hour form with a database.
// A minute outside 0..1440 (2047 is no time) gives "None".
void FormatTime(NBDatabase* db, short minutes, char* buf, int noPad, int force24);

// Writes "Day", a blank, the day of the year and the days left in it counting
// the date itself ('Day  15/351'), cut to length - 1 characters. A date
// without a valid month or day gives "Day" alone.
void FormatDaysInYear(NBDatabase* db, un_date_time date, char* buf, short length);

// Writes "Week" and, when it fits within length, a blank and the number of the
// Monday-to-Sunday week ('Week 12'); the days before the year's first Monday
// are in week 1. A buffer shorter than 5 bytes is left alone; a date without a
// valid month or day gives "Week" alone.
void FormatWeekNum(NBDatabase* db, un_date_time date, char* buf, short length);

// --- Amounts, priorities and scaled numbers ---

// Writes an amount given in hundredths with the database's currency format:
// '$1.10', '1.10$', '$ 1.10', '1.10 $' by the positive pattern; '($1.10)',
// '-$1.10', '$-1.10', '$1.10-', '(1.10$)', '-1.10$', '1.10-$', '1.10$-',
// '-1.10 $', '-$ 1.10', '$ 1.10-' by the negative pattern 0 to 10 (other
// values as 0). The fraction follows the format's number of decimals (0 to 9;
// no separator for 0). A length below 5 writes nothing; 5 to 19 writes the
// currency symbol alone; the text is cut to length - 1 characters.
void FormatAmount(NBDatabase* db, int32_t amount, char* buf, short length);

// Writes a task priority (cvfmt::kPriorityBuffer bytes): 0 "Hi", 1-9 the
// digit, 100 "Lo", 255 "No", 10-99 and 101-254 a letter for the tens ("A" for
// 10-19) and the units digit when it is not 0 ('A5', "B"). Values outside
// 0..255 give "No". Byte 2 is always 0.
void FormatPriority(short priority, char* buf);

// Writes value / scale with three decimals: "%d.%03d" (cvfmt::kRealBuffer
// bytes). A scale below 1 counts as 1.
void FormatReal(char* buf, uint16_t value, short scale);
// Reads a decimal integer and, after a ".", a second one taken as thousandths
// (scaled by scale / 1000 unless the scale is 1000); whole * scale + fraction,
// as a 16-bit value. Null reads as 0.
int16_t UnFormatReal(const char* text, short scale);

// --- Recurrence rules and lengths of time ---

// Writes the rule (cvfmt::kCyclicalBuffer bytes): "Daily", 'Wkly Mon Wed Fri',
// 'Wkly Mo Tu We Th', 'Wkly Except Sun', 'Biwkly Mon-Sun', '1st Mon Of Mth',
// 'Last Day Of Qtr', '2nd Sun In May', 'Yearly Jan 15' ('Yearly 15 Jan' when
// the listener puts the day first). A kind above 4, or a weekday or month that
// has no name, gives "Undefined".
void FormatCyclical(NBDatabase* db, char* buf, const st_cyc_time& rule);

// Units of FormatTimeInterval.
enum eIntervalUnit : int16_t {
    eUnitDays = 0,
    eUnitWeeks = 1,
    eUnitMonths = 2,
    eUnitYears = 3,
    eUnitMinutes = 4,
    eUnitHours = 5,
};

// Modes of FormatTimeInterval.
enum eIntervalMode : int16_t {
    eIntervalDaysWeeks = 0, // whole days, or whole weeks from 100 days on: '12D', '15W'
    eIntervalScaled = 1,    // tenths of a minute in the best unit: '1.50H', '60M', '2.50M'
    eIntervalHoursMin = 2,  // tenths of a minute as hours and minutes: '1:30'
    eIntervalWords = 3,     // the length in its unit with a word: '1 Day', '3 Wks'
};

// Writes a length of time (cvfmt::kIntervalBuffer bytes) and returns the unit
// used (the unit given in mode 3), or -1 after writing "No" for a zero length
// in a mode other than 0 and a unit other than minutes. The sign is dropped.
// Modes 1 and 2 read the length as tenths of a minute. A unit without a word
// in mode 3 writes the number alone; any other mode writes nothing.
short FormatTimeInterval(char* buf, int32_t length, short mode, short unit, short ignored = 0);

// Writes the length of a timer in tenths of a minute with FormatTimeInterval
// (mode, unit days) and returns it. A start without a year means the timer
// never ran: the length is b, written as "None" when stopped. Otherwise it is
// a when stopped, or the tenths from start to now less a while running; then
// b is added. A length of zero or less is written as "0M" (and returned as 0
// when the timer ran).
int32_t FormatElapsedTime(NBDatabase* db, char* buf, un_date_time start, int32_t a, int32_t b,
                          int stopped, short mode, short passThrough);

// --- Names and addresses of people entries ---
// The people fields of an entry's display part. A last or first name is
// present when it is not the empty-name marker; any other field when it is
// not empty. Fields are read within their widths.

// 'Last, First I', or the one name present (and the initial), or without a
// name the company, else "None" when noneIfEmpty is set, else "".
// cvfmt::kNameBuffer bytes. A null entry gives "".
void FormatName(char* buf, const stEntryDisplayInfo* entry, int noneIfEmpty);
// FormatName, then " - " and the company when a name is present and the
// company is not empty. cvfmt::kNameCompanyBuffer bytes.
void FormatNameAndCompany(char* buf, const stEntryDisplayInfo* entry, int noneIfEmpty);
// 'First Last', or the one name present, or the company.
// cvfmt::kNameBuffer bytes; a null entry gives "", a null buffer is left alone.
void FormatFirstLast(char* buf, const stEntryDisplayInfo* entry);
// The address as CR-LF lines (cvfmt::kAddressBuffer bytes) and the number of
// lines, counting from 1 (the city line always counts): the name (with
// withName, the first address and a company), the title (withTitle), the
// company (the second address), the street lines, 'City, State  Zip', and the
// country. The address chosen is the first or the second by firstAddress,
// the other when all seven of its fields are empty. Without withAddress only
// the name, or the company for the second address, is written. A null entry
// gives "" and 1.
short FormatAddress(char* buf, const stEntryDisplayInfo* entry, int firstAddress, int withAddress, int withName,
                    int withTitle);
