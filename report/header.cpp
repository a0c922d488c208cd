// Header templates and calendar helpers.
#include "report/header.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace cvreport {

namespace {

// Both name tables count from 0, while DayName and MonthName take numbers from 1 and answer an
// empty string outside the range.
const char* const kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
const int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) { return m == 2 && Leap(y) ? 29 : (m >= 1 && m <= 12 ? kLengths[m - 1] : 0); }

// Days since 1970-01-01 of a civil date.
long DaysFromCivil(int y, int m, int d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps the month formula regular. For 1970-01-01 the year becomes 1969, the day of that year
    // 306, and the result 0.
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 31 for
    // April.
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, working in the same years that begin in March and 400-year eras of
// 146097 days.
void CivilFromDays(long z, int* y, int* m, int* d) {
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    // The corrections keep a leap day in its own year: day 1460 of an era gives 1459 / 365 = 3,
    // where a plain division would already say year 4.
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long yy = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yy + (*m <= 2));
}

int Weekday(int y, int m, int d) {
    long z = DaysFromCivil(y, m, d); // 1970-01-01 was a Thursday (weekday 5)
    // Adding 7 keeps the remainder positive for days before 1970: day -1 gives (6 + 4) % 7 + 1 =
    // 4, a Wednesday.
    return static_cast<int>(((z % 7) + 7 + 4) % 7) + 1;
}

} // namespace

const char* DayName(int n) { return n >= 1 && n <= 7 ? kDays[n - 1] : ""; }
const char* MonthName(int n) { return n >= 1 && n <= 12 ? kMonths[n - 1] : ""; }

void DateBreakdown(un_date_time date, date_parts* out) {
    *out = date_parts{};
    out->year = static_cast<int>(date.Year());
    out->month = static_cast<int>(date.Month());
    out->day = static_cast<int>(date.Day());
    unsigned minute = date.Minute();
    // Without a usable time, hour and minute keep their defaults. Minute 1440, the end of the day,
    // is accepted and gives hour 24.
    if (minute != un_date_time::kNoTime && minute <= 1440) {
        out->hour = static_cast<int>(minute / 60);
        out->minute = static_cast<int>(minute % 60);
    }
    // The fields below need a valid month; otherwise they keep their defaults and the names stay
    // unset.
    if (out->month < 1 || out->month > 12) return;
    out->weekday = Weekday(out->year, out->month, out->day);
    out->dayOfYear = static_cast<int>(DaysFromCivil(out->year, out->month, out->day) -
                                      DaysFromCivil(out->year, 1, 1)) + 1;
    out->daysLeft = 365 - out->dayOfYear + (Leap(out->year) ? 1 : 0);
    // Week 1 starts on the year's first Sunday, and the days before it are week 0. If January 1 is
    // a Wednesday, January 4 has 4 < 7 and gives 0, while January 5 gives (5 - 1) / 7 + 1 = 1.
    out->week = out->dayOfYear < out->weekday ? 0 : (out->dayOfYear - out->weekday) / 7 + 1;
    out->daysInMonth = DaysIn(out->year, out->month);
    std::snprintf(out->dayName, sizeof out->dayName, "%s", DayName(out->weekday));
    std::snprintf(out->monthName, sizeof out->monthName, "%s", MonthName(out->month));
}

un_date_time GETSTARTOFMONTH(un_date_time date) {
    // Keeps the year and month in the upper half, sets the day field, which starts at bit 11, to 1
    // and clears the bits below it. The time of day is therefore not kept, unlike in
    // GETSTARTOFWEEK.
    return un_date_time((date.value & 0xFFFF0000u) | (1u << 11));
}

un_date_time GETSTARTOFWEEK(un_date_time date) {
    int y = static_cast<int>(date.Year()), m = static_cast<int>(date.Month()), d = static_cast<int>(date.Day());
    if (m < 1 || m > 12) return date;
    // Goes back to the Sunday on or before the date, whatever the Monday-start setting. Day
    // numbers let it cross months and years: Wednesday 2025-01-01 gives 2024-12-29.
    long z = DaysFromCivil(y, m, d) - (Weekday(y, m, d) - 1);
    CivilFromDays(z, &y, &m, &d);
    return un_date_time::Make(y, m, d, date.Minute());
}

void TimeText(un_date_time date, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    buffer[0] = 0;
    unsigned minute = date.Minute();
    if (minute == un_date_time::kNoTime) return;
    int h = static_cast<int>(minute / 60) % 24, m = static_cast<int>(minute % 60);
    // Hours after 12 are shown on the 12-hour clock: minute 785 is 13:05 and prints "1:05pm".
    int shown = h > 12 ? h - 12 : h;
    std::snprintf(buffer, size, "%d:%02d%s", shown, m, h < 12 ? "am" : "pm");
}

const char* OrdinalSuffix(int number) {
    static const char* const kSuffix[10] = {"th", "st", "nd", "rd", "th", "th", "th", "th", "th", "th"};
    int n = number < 0 ? -number : number;
    // The teens take "th" in every hundred: 111 gives "th", but 121 gives "st".
    if (n % 100 >= 10 && n % 100 <= 19) return "th";
    return kSuffix[n % 10];
}

// Row and column count from 0, and either pointer may be null. March 2025 begins on a Saturday, so
// with Sunday weeks the 31st falls in row (30 + 6) / 7 = 5, column 1.
void WeekRow(un_date_time date, bool mondayStart, int* row, int* column) {
    int y = static_cast<int>(date.Year()), m = static_cast<int>(date.Month()), d = static_cast<int>(date.Day());
    // With Monday weeks, Monday (2) maps to column 0 and Sunday (1) to column 6.
    auto col = [&](int wd) { return mondayStart ? (wd + 5) % 7 : wd - 1; };
    int first = col(Weekday(y, m, 1));
    if (row) *row = (d - 1 + first) / 7;
    if (column) *column = col(Weekday(y, m, d));
}

namespace {

struct Token { int id; const char* text; };
// The ids are the case numbers in ExpandTemplate. Matching is case-sensitive, and no token is the
// beginning of another, so the order is free. "%d" is absent because only Number reads it.
const Token kTokens[] = {{1, "%)"},     {2, "%("},     {3, "%Dy#"},   {4, "%Wk#"},    {5, "%Wk?"},  {6, "%Yr#"},
                         {7, "%DyYr#"}, {8, "%DyLf#"}, {9, "%Dy*"},   {10, "%DY*"},   {11, "%Mn*"}, {12, "%MN*"},
                         {13, "%Sufx"}, {14, "%Font"}, {15, "%Hldy"}, {16, "%s"}};

int Match(const char* p, size_t* len) {
    for (const Token& t : kTokens) {
        size_t n = std::strlen(t.text);
        if (std::strncmp(p, t.text, n) == 0) {
            *len = n;
            return t.id;
        }
    }
    return 0;
}

// A decimal number (spaces and a sign allowed) or "%d", the next argument.
int Number(const char*& p, va_list* args) {
    while (*p == ' ') ++p;
    // The value comes from the caller's shared argument list, so arguments must be passed in the
    // order in which the template uses them.
    if (p[0] == '%' && p[1] == 'd') {
        p += 2;
        return va_arg(*args, int);
    }
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    while (*p == ' ') ++p;
    // Digits stop counting once the value reaches 100000, which avoids overflow, and the loop
    // below swallows the rest so that they don't print as text: "1234567" yields 123456.
    long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && v < 100000) v = v * 10 + (*p++ - '0');
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    return static_cast<int>(neg ? -v : v);
}

void Upper(std::string& s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

} // namespace

// Text collects in a buffer and is cut into a piece at each font change and at the end. Text ahead
// of the first valid font is dropped, since a piece needs a font to be measured and drawn.
std::vector<header_piece> ExpandTemplate(view_pass* pass, un_date_time date, const header_item* item,
                                         va_list argsIn) {
    std::vector<header_piece> out;
    if (!item || !item->tmpl) return out;
    va_list args;
    // Reading from a copy leaves the caller's list where it was.
    va_copy(args, argsIn);
    date_parts dp;
    if (date.value) DateBreakdown(date, &dp);
    int offset = pass ? pass->pageXOffset : 0;
    int left = offset + item->xFrom, right = offset + item->xTo;
    // An item with equal edges is an anchor point; flush then moves both edges together so that it
    // stays one.
    bool point = item->xFrom == item->xTo;
    std::string buf;
    bool haveFont = false;
    FONT font;
    // The last number printed, which "%Sufx" turns into its ordinal suffix.
    int last = 0;
    // depth counts the open "%(" groups. suppressAt holds the depth at which output was switched
    // off, or -1 while text is printing.
    int depth = 0, suppressAt = -1;
    auto add = [&](const std::string& s) {
        // The run is cut at the end of its buffer.
        size_t room = kHeaderBuffer - 1 > buf.size() ? kHeaderBuffer - 1 - buf.size() : 0;
        buf.append(s, 0, std::min(room, s.size()));
    };
    auto flush = [&] {
        if (haveFont && !buf.empty()) {
            // The piece takes the current edges before they move on for the next one.
            header_piece piece{buf, font, left, right};
            out.push_back(piece);
            // The font must be selected before WIDTHOFTEXT, which has no font argument.
            PRSETFONT(&font);
            int w = WIDTHOFTEXT(buf.c_str(), -1);
            // Right-aligned pieces are stacked leftwards: with the right edge at 500 and a width
            // of 120, the next piece ends at 380. Left-aligned pieces move the left edge instead;
            // with another alignment the edges stay.
            if (item->hAlign == 1) {
                right -= w;
                if (point) left = right;
            } else if (item->hAlign == 0) {
                left += w;
                if (point) right = left;
            }
        }
        buf.clear();
    };
    auto suppress = [&] { suppressAt = depth; };
    const char* p = item->tmpl;
    while (*p) {
        if (*p != '%') {
            if (suppressAt < 0) add(std::string(1, *p));
            ++p;
            continue;
        }
        size_t len = 0;
        int id = Match(p, &len);
        // While output is off, tokens are recognised only to follow the nesting; their cases don't
        // run.
        if (suppressAt >= 0) {
            if (id == 2) ++depth;
            else if (id == 1) {
                // Only the "%)" of the group where suppression began ends it; those of inner
                // groups have a greater depth. Suppression begun outside any group lasts to the
                // end of the template unless an unmatched "%)" follows.
                if (depth == suppressAt) suppressAt = -1;
                if (depth > 0) --depth;
            }
            p += id ? len : 1;
            continue;
        }
        if (id == 0) { // a "%" that starts no token is dropped
            ++p;
            continue;
        }
        p += len;
        char num[16];
        switch (id) {
        case 1: if (depth > 0) --depth; break;
        case 2: ++depth; break;
        case 3: last = dp.day; std::snprintf(num, sizeof num, "%d", last); add(num); break;
        case 4: last = dp.week; std::snprintf(num, sizeof num, "%d", last); add(num); break;
        case 5:
            // The week number prints only for a day other than Sunday in a numbered week.
            // Otherwise the rest of the group is dropped with it.
            if (dp.week != 0 && dp.weekday != 1) {
                last = dp.week; // so that "%Wk?%Sufx" prints the week with its suffix
                std::snprintf(num, sizeof num, "%d", last);
                add(num);
            } else {
                suppress();
            }
            break;
        case 6: last = dp.year; std::snprintf(num, sizeof num, "%d", last); add(num); break;
        case 7: last = dp.dayOfYear; std::snprintf(num, sizeof num, "%d", last); add(num); break;
        case 8: last = dp.daysLeft; std::snprintf(num, sizeof num, "%d", last); add(num); break;
        case 9: add(dp.dayName); break;
        case 10: { std::string s = dp.dayName; Upper(s); add(s); break; }
        case 11: add(dp.monthName); break;
        case 12: { std::string s = dp.monthName; Upper(s); add(s); break; }
        case 13: add(OrdinalSuffix(last)); break;
        case 14: {
            // Slot, height and width are separate declarators, so they are read strictly left to
            // right. As arguments of one call their order would not be guaranteed.
            int s = Number(p, &args), h = Number(p, &args), w = Number(p, &args);
            // Text gathered so far belongs to the old font and must leave the buffer before the
            // font changes. An unknown slot keeps the old font, though the text is still cut here.
            flush();
            if (FONT* f = FontOfSlot(pass, s)) {
                font = *f;
                font.height = static_cast<int16_t>(h);
                font.width = static_cast<int16_t>(w);
                haveFont = true;
            }
            break;
        }
        case 15: {
            int n = Number(p, &args);
            if (*p) ++p; // the "?" after the number
            const callbacks& cb = Callbacks();
            char text[256] = {};
            // A holiday's name replaces the rest of its group. What follows in the group is thus
            // the text for dates without a holiday.
            if (cb.holiday && date.value && cb.holiday(date, n, text, sizeof text) && text[0]) {
                text[sizeof text - 1] = 0;
                add(text);
                suppress();
            }
            break;
        }
        case 16: {
            const char* s = va_arg(args, const char*);
            // A null string prints nothing but still uses up its argument.
            if (s) add(s);
            break;
        }
        default: break;
        }
    }
    flush();
    va_end(args);
    return out;
}

void MiniCalendar(view_pass* pass, bool mondayStart, const mini_calendar* c, un_date_time date) {
    if (!pass || !c || c->style == 0 || date.Month() < 1 || date.Month() > 12) return;
    // Each font is a copy of the pass's normal font, so the pass keeps its own face and size.
    auto fontOf = [&](int height) {
        FONT f = pass->normal;
        f.face = "Times New Roman";
        f.height = static_cast<int16_t>(height);
        return f;
    };
    int y0 = static_cast<int>(date.Year()), m0 = static_cast<int>(date.Month());
    int width = c->right - c->left;
    // Multiplying before dividing spreads the rounding over the columns and makes the seventh edge
    // meet the right side: a width of 100 gives 0, 14, 28, 42, 57, 71, 85, 100.
    auto colLeft = [&](int k) { return c->left + width * k / 7; };
    // Title.
    char title[32];
    std::snprintf(title, sizeof title, "%s  %d", MonthName(m0), y0);
    std::string t = title;
    Upper(t);
    FONT tf = fontOf(c->titleFont);
    AlignedText(c->left, c->right, c->top + c->titleHeight, t.c_str(), &tf, 2, 2);
    // Day initials.
    bool oneLetter = c->style == 1 || c->style == 3 || c->style == 5;
    FONT inf = fontOf(c->initialsFont);
    int initialsBottom = c->top + c->titleHeight + c->initialsHeight;
    for (int k = 0; k < 7; ++k) {
        // With Monday weeks, column 0 gives weekday 2 (Monday) and column 6 gives 1 (Sunday).
        int wd = mondayStart ? (k + 1) % 7 + 1 : k + 1;
        std::string n = std::string(DayName(wd)).substr(0, oneLetter ? 1 : 3);
        Upper(n);
        AlignedText(colLeft(k), colLeft(k + 1), initialsBottom, n.c_str(), &inf, 2, 2);
    }
    // Dates: five rows; a sixth-row day shares its cell with the day a week earlier.
    int rowH = (c->bottom - initialsBottom) / 5;
    FONT df = fontOf(c->dateFont), sf = fontOf(c->splitFont);
    int days = DaysIn(y0, m0);
    bool right = c->style == 4;
    // The split font's height may be negative, but the upward shift of the earlier day needs its
    // size.
    int split = std::abs(c->splitFont);
    for (int d = 1; d <= days; ++d) {
        int row, col;
        WeekRow(un_date_time::Make(y0, m0, d), mondayStart, &row, &col);
        // In March 2025 with Sunday weeks, the 23rd is in row 4 and the 30th in row 5. The 23rd is
        // passed over here and drawn as "23/30" when the loop reaches the 30th.
        if (row == 4 && d + 7 <= days) continue; // drawn with its partner below
        char num[16];
        std::snprintf(num, sizeof num, "%d", d);
        int l = colLeft(col), r = colLeft(col + 1);
        if (row < 4) {
            int bottom = initialsBottom + (row + 1) * rowH;
            if (right) AlignedText(l, r, bottom, num, &df, 1, 2);
            else AlignedText(l, r, bottom, num, &df, 2, 2);
            continue;
        }
        int bottom = initialsBottom + 5 * rowH;
        if (row == 4) { // an ordinary fifth-row day
            AlignedText(l, r, bottom, num, &df, right ? 1 : 2, 2);
            continue;
        }
        char early[16];
        std::snprintf(early, sizeof early, "%d", d - 7);
        PRSETFONT(&df);
        // The slash is drawn in the date font, so it is measured before the smaller split font is
        // selected.
        int slash = WIDTHOFTEXT("/", 1);
        if (!right) {
            // The slash sits in the middle of the cell, with the earlier day raised on its left,
            // the later day on its right and a seventh of the slash's width as a gap on each side.
            int centre = l + (r - l) / 2;
            AlignedText(l, r, bottom, "/", &df, 2, 2);
            AlignedText(l, centre - slash / 7, bottom - split, early, &sf, 1, 1);
            AlignedText(centre + slash / 7, r, bottom, num, &sf, 0, 2);
        } else {
            PRSETFONT(&sf);
            // The right-aligned form is built from the right edge: with r at 200, a later day 12
            // wide and a slash 4 wide, the slash ends at 188 and the earlier day at 184.
            int later = WIDTHOFTEXT(num, -1);
            AlignedText(l, r, bottom, num, &sf, 1, 2);
            AlignedText(l, r - later, bottom, "/", &df, 1, 2);
            AlignedText(l, r - later - slash, bottom - split, early, &sf, 1, 2);
        }
    }
    // Lines.
    if (c->style == 1 || c->style == 4 || c->style == 5) {
        output::SetFillKind(0);
        output::RectOutline(c->left, c->top, c->right, c->bottom);
        output::Line(c->left, c->top + c->titleHeight, c->right, c->top + c->titleHeight);
        output::Line(c->left, initialsBottom, c->right, initialsBottom);
    }
    // Style 4 adds the cell grid inside the frame. Its lines use the same colLeft and rowH as the
    // dates, so the two must change together.
    if (c->style == 4) {
        for (int k = 1; k < 7; ++k) output::Line(colLeft(k), initialsBottom, colLeft(k), c->bottom);
        for (int r = 1; r < 5; ++r) output::Line(c->left, initialsBottom + r * rowH, c->right, initialsBottom + r * rowH);
    }
}

// The variable arguments must match the template in order and type: an int for each "%d" read as a
// number, a const char* for each "%s". A null item yields no pieces, so the loop never reads its
// alignment.
void ExpandHeader(view_pass* pass, un_date_time date, const header_item* item, int y, ...) {
    va_list ap;
    va_start(ap, y);
    std::vector<header_piece> pieces = ExpandTemplate(pass, date, item, ap);
    va_end(ap);
    for (const header_piece& piece : pieces)
        AlignedText(piece.left, piece.right, y, piece.text.c_str(), &piece.font, item->hAlign, item->vAlign);
}

} // namespace cvreport
