// Header templates and calendar helpers: the date broken into the parts a
// page header prints, the template language that prints them, and the small
// calendar arithmetic of the calendar pages.
#pragma once
#include "report/cvreport.h"

#include <cstdarg>
#include <string>
#include <vector>

namespace cvreport {

struct date_parts {
    int minute = 0, hour = 0, day = 0, month = 0, year = 0;
    int weekday = 0;     // 1 Sunday .. 7 Saturday
    int dayOfYear = 0;   // 1 = January 1
    int daysLeft = 0;    // 365 - day of the year, one more in a leap year
    int week = 0;        // 0 before the year's first Sunday
    int daysInMonth = 0;
    char dayName[16] = {};
    char monthName[10] = {};
};

void DateBreakdown(un_date_time date, date_parts* out);
un_date_time GETSTARTOFMONTH(un_date_time date);
un_date_time GETSTARTOFWEEK(un_date_time date);
const char* DayName(int n);   // 1 = Sunday; "" outside 1..7
const char* MonthName(int n); // 1 = January
// "" without a time, else "h:mmam" / "h:mmpm" on a 12-hour clock (hour 0 stays 0).
void TimeText(un_date_time date, char* buffer, size_t size);
const char* OrdinalSuffix(int number);
// The row of the month grid that holds the date (the first row holds day 1)
// and its column (0 = the week's first day).
void WeekRow(un_date_time date, bool mondayStart, int* row, int* column);

// A mini calendar's record: twelve words.
struct mini_calendar {
    int16_t left = 0, top = 0, right = 0, bottom = 0;
    int16_t titleFont = 0, titleHeight = 0, initialsFont = 0, initialsHeight = 0, dateFont = 0;
    int16_t unused = 0, splitFont = 0;
    int16_t style = 0; // 1, 3, 4 or 5; 0 no calendar
};
static_assert(sizeof(mini_calendar) == 24);
// Draws the month of the date as a small calendar in the record's box.
void MiniCalendar(view_pass* pass, bool mondayStart, const mini_calendar* spec, un_date_time date);

// One piece of an expanded template: text drawn in a font between two x.
struct header_piece {
    std::string text;
    FONT font;
    int left = 0, right = 0;
};
constexpr size_t kHeaderBuffer = 304;

// Expands the item's template for the date (no breakdown when it is 0) into
// the pieces it draws, in order; each piece's anchor follows the one before.
std::vector<header_piece> ExpandTemplate(view_pass* pass, un_date_time date, const header_item* item,
                                         va_list args);
// Expands and draws at the item's y (the caller has added the block top).
void ExpandHeader(view_pass* pass, un_date_time date, const header_item* item, int y, ...);

} // namespace cvreport
