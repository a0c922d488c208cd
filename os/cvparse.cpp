/*
 * Turns typed text into a number, money, a date, a time of day, a span of time or a priority.
 * Apart from the priority, the public methods go through ParseField into parseBuffer, which trims
 * the text and, for dates and times, cuts it into Fields before trying the possible readings in a
 * fixed order. The answer lands in an untyped buffer, and the result code tells which type was
 * written there. For dates the buffer is an input too, because signed amounts move from the date
 * already in it. Returned are 0, -1 for text not understood, or a cverr number.
 */
#include "os/cvparse.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "os/cverror.h"
#include "platform/kernel/kcodepage.h"

namespace {

using Result = CVParser::eParseResult;
using Kind = CVParser::eEditType;

constexpr short kInvalid = -1;
// Cannot clash with a parsed number, because digitsValue accepts no sign and so yields nothing
// below 0.
constexpr int64_t kNoValue = -1;

// Splitting uses this widest set. The time and date sets below are checked afterwards against the
// separators remembered in the fields, so "10:30" splits well but is refused as a date.
const char kSeparators[] = "-,.:;'/ ";
const char kTimeSeparators[] = ". :;'";
const char kDateSeparators[] = "-,/. ";

const char* const kMonths[12] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                                 "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};

enum CharClass { kClassDigit, kClassLetter, kClassSeparator, kClassOther };

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isLetter(unsigned char c) { return kernel::IsAnsiAlpha(c); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

CharClass classify(unsigned char c) {
    if (isDigit(c)) return kClassDigit;
    if (isLetter(c)) return kClassLetter;
    // The test for 0 is needed because strchr also finds the terminator of the string it searches,
    // which would make a zero byte a separator.
    if (c != 0 && std::strchr(kSeparators, c)) return kClassSeparator;
    return kClassOther;
}

// The text starts zeroed and separateText stops one short of its size, so it is terminated at
// every moment and can be handed to the string functions.
struct Field {
    char text[CVParser::kFieldLength] = {};
    int len = 0;
    char sep = 0; // the separator that ended the field, 0 for none
    CharClass cls = kClassOther;
};

struct Fields {
    Field f[CVParser::kMaxFields];
    int count = 0;
};

// Splits the text into fields of one class of character each (digits,
// letters); a separator ends a field and is remembered with it. False when
// a field would be longer than 19 characters or there are more than five.
bool separateText(const std::string& s, Fields* out) {
    out->count = 0;
    Field* open = nullptr;
    CharClass prev = kClassOther;
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        CharClass cls = classify(c);
        // Only the first character of a run of separators is remembered: "10, 30" gives "10" with
        // ',' and then "30". Separators at the start of the text have no open field and are
        // dropped.
        if (cls == kClassSeparator) {
            if (open) {
                open->sep = static_cast<char>(c);
                open = nullptr;
            }
            ++i;
            // Characters of no class are skipped here as well, so the next field after a separator
            // starts with a digit or a letter.
            while (i < s.size() && classify(static_cast<unsigned char>(s[i])) != kClassDigit &&
                   classify(static_cast<unsigned char>(s[i])) != kClassLetter)
                ++i;
            prev = kClassSeparator;
            continue;
        }
        // A character of no class joins the field before it: "5%" is one digit field holding "5%".
        // The class of a field therefore does not prove its content, which is why users of a field
        // call allDigits or allLetters on its text again.
        if (cls == kClassOther && i > 0 && prev != kClassSeparator) cls = prev;
        // A change of class starts a new field without any separator, so "3PM" becomes "3" and
        // "PM", and the sep of the first stays 0.
        if (open && open->cls != cls) open = nullptr;
        if (!open) {
            if (out->count == CVParser::kMaxFields) return false;
            open = &out->f[out->count++];
            open->cls = cls;
        }
        if (open->len >= CVParser::kFieldLength - 1) return false;
        // Stored in upper case, because the later comparisons use upper-case words and plain
        // strncmp or strstr.
        open->text[open->len++] = static_cast<char>(kernel::AnsiUpperChar(c));
        prev = cls;
        ++i;
    }
    return true;
}

bool allDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!isDigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

bool allLetters(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!isLetter(static_cast<unsigned char>(*s))) return false;
    return true;
}

// The value of a run of digits, or kNoValue when it is not one or exceeds max.
int64_t digitsValue(const char* s, int64_t max) {
    if (!allDigits(s)) return kNoValue;
    int64_t v = 0;
    for (; *s; ++s) {
        v = v * 10 + (*s - '0');
        // Checked after each digit, so v is at most max before the next multiplication and a long
        // run of digits cannot overflow.
        if (v > max) return kNoValue;
    }
    return v;
}

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The typed word is a beginning of `word` (at least minLen characters).
bool beginningOf(const char* typed, const char* word, size_t minLen = 1) {
    const size_t n = std::strlen(typed);
    // The typed text may be shorter than the word but not longer: "TOM" begins "TOMORROW",
    // "TOMORROWS" does not. An empty text fails through minLen.
    return n >= minLen && n <= std::strlen(word) && std::strncmp(typed, word, n) == 0;
}

// Three or more letters found within `word`.
bool foundWithin(const char* typed, const char* word) {
    // The letters may stand anywhere in the word, not just at its start. The minimum of three
    // keeps single letters from matching nearly everything.
    return std::strlen(typed) >= 3 && std::strstr(word, typed) != nullptr;
}

bool separatorsAmong(const Fields& fs, const char* allowed) {
    for (int i = 0; i < fs.count; ++i)
        if (fs.f[i].sep && !std::strchr(allowed, fs.f[i].sep)) return false;
    return true;
}

// The word must be given in upper case, since only the characters of s are converted.
bool equalsNoCase(const std::string& s, const char* word) {
    if (s.size() != std::strlen(word)) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (kernel::AnsiUpperChar(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(word[i]))
            return false;
    return true;
}

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Compares the whole text, so "NONE" counts but "NOON" does not and can still be read as a time.
bool isNone(const std::string& s) { return s.empty() || equalsNoCase(s, "NO") || equalsNoCase(s, "NONE"); }

// Month 1..12 of a name, 0 when the word names none.
int monthOf(const char* w) {
    if (!allLetters(w)) return 0;
    // The first month that contains the letters wins: "MAR" gives 3, and "EMBER", which several
    // names contain, gives 9.
    for (int m = 0; m < 12; ++m)
        if (foundWithin(w, kMonths[m])) return m + 1;
    return 0;
}

// Sunday-based weekday 1..7 of a name (first letter, and the second for T and
// S), 0 when the word names none.
int weekdayOf(const char* w) {
    // Later letters are not looked at, so "MARCH" would pass as Monday. Callers that must tell the
    // two apart ask monthOf as well. A single letter is fine, because w[1] is then the terminator.
    if (!allLetters(w)) return 0;
    switch (w[0]) {
    case 'M': return 2;
    case 'W': return 4;
    case 'F': return 6;
    case 'T': return w[1] == 'U' ? 3 : (w[1] == 'H' ? 5 : 0);
    case 'S': return w[1] == 'U' ? 1 : (w[1] == 'A' ? 7 : 0);
    default: return 0;
    }
}

un_date_time today() { return CVDate::CurDateTime(); }

un_date_time movedDays(un_date_time d, long days) {
    if (days >= 0)
        CVDate::DateFwrd(&d, days, 'D');
    else
        CVDate::DateBack(&d, -days, 'D');
    return d;
}

// --- Amounts, durations and relative dates ---------------------------------

struct Amount {
    char unit = 0;         // 'H', 'M' minutes, 'D', 'W', 'O' months
    int64_t whole = 0;     // below 1000
    int64_t fraction = 0;  // the digits after the point
    // Ten for each fraction digit kept: "1.25" gives fraction 25 and scale 100. A scale of 1 means
    // that no fraction was typed.
    int64_t fractionScale = 1;
    int64_t colonMinutes = -1; // hours and minutes with a colon
};

// Answers 0 for a word that is no unit or one that this kind of field does not take. Dates take no
// hours or minutes, times of day take no days or weeks, and months are left to dates and
// durations.
char unitOf(const char* w, Kind kind) {
    if (!allLetters(w)) return 0;
    // Month names and midnight are not units.
    if (startsWith(w, "DE") || startsWith(w, "MA") || startsWith(w, "MID")) return 0;
    // M alone stands for minutes; a second letter O or T, as in "MONTHS" or "MTH", makes it
    // months.
    const bool months = w[0] == 'M' && (w[1] == 'O' || w[1] == 'T');
    switch (w[0]) {
    case 'H': return kind == CVParser::eEditDate ? 0 : 'H';
    case 'M':
        if (months) return (kind == CVParser::eEditDate || kind == CVParser::eEditDuration) ? 'O' : 0;
        return kind == CVParser::eEditDate ? 0 : 'M';
    case 'D':
    case 'W': return kind == CVParser::eEditTime ? 0 : w[0];
    default: return 0;
    }
}

// Accepts a number, an optional second number after '.' or ':', and a unit word. A lone number is
// refused, which leaves "5" to be read as a time of day. On false the amount may be partly filled
// and must not be used.
bool parseAmount(const Fields& fs, Kind kind, Amount* a) {
    if (fs.count < 2 || fs.count > 3) return false;
    const Field& f0 = fs.f[0];
    a->whole = digitsValue(f0.text, 999);
    if (a->whole == kNoValue) return false;
    int next = 1;
    if (fs.f[1].cls == kClassDigit) {
        if (f0.sep == '.') {
            // Only the first six digits of a fraction count.
            const Field& f1 = fs.f[1];
            if (!allDigits(f1.text)) return false;
            // The fraction and its scale grow together, so "1.5" ends as 5 over 10. The cap keeps
            // the product in tenthsOf far inside 64 bits.
            for (int i = 0; i < f1.len && i < 6; ++i) {
                a->fraction = a->fraction * 10 + (f1.text[i] - '0');
                a->fractionScale *= 10;
            }
        } else if (f0.sep == ':' && kind == CVParser::eEditTimeAmount) {
            a->colonMinutes = digitsValue(fs.f[1].text, 59);
            if (a->colonMinutes == kNoValue || fs.f[1].len > 2) return false;
        } else {
            return false;
        }
        next = 2;
    }
    // "1:30" passes here as hours, while "1.5" without a unit is refused.
    if (next >= fs.count) {
        // Hours and minutes need no unit word.
        if (a->colonMinutes < 0) return false;
        a->unit = 'H';
        return true;
    }
    // The unit must be the last field, so text with anything after it is no amount.
    if (next != fs.count - 1) return false;
    a->unit = unitOf(fs.f[next].text, kind);
    if (!a->unit) return false;
    if (a->colonMinutes >= 0 && a->unit != 'H') return false;
    return true;
}

// The amount in tenths of a minute.
int64_t tenthsOf(const Amount& a) {
    // "1:30" gives 600 + 300 = 900 tenths, the same as "1.5 H" with 600 + 5 * 600 / 10.
    if (a.colonMinutes >= 0) return a.whole * 600 + a.colonMinutes * 10;
    int64_t mult = 0;
    switch (a.unit) {
    case 'M': mult = 10; break;
    case 'H': mult = 600; break;
    case 'D': mult = 14400; break;
    case 'W': mult = 100800; break;
    // A month counts as 30 days here: 30 * 14400. Date fields do not come this way; they move by
    // calendar months.
    case 'O': mult = 432000; break;
    default: break;
    }
    // The division cuts off what is less than a tenth. The largest whole amount, 999 months, is
    // 431568000 tenths and still fits the 32-bit result.
    return a.whole * mult + a.fraction * mult / a.fractionScale;
}

// --- Times of day ----------------------------------------------------------

bool noDigits(const Fields& fs) {
    for (int i = 0; i < fs.count; ++i)
        for (int j = 0; j < fs.f[i].len; ++j)
            if (isDigit(static_cast<unsigned char>(fs.f[i].text[j]))) return false;
    return true;
}

// The minute of the day, or -1.
int parseTimeOfDay(const Fields& fs, int morningFlag) {
    // Reads a single word, or an hour with optional minutes and an optional closing word. Text
    // that does not fit exactly gives -1, so the caller can try another reading.
    if (fs.count == 0) return -1;
    if (noDigits(fs)) {
        if (fs.count != 1) return -1;
        const char* w = fs.f[0].text;
        if (std::strcmp(w, "NOW") == 0) return static_cast<int>(today().Minute());
        if (foundWithin(w, "NOON")) return 720;
        // Midnight is the end of the day, 1440, whereas "12 AM" below gives 0.
        if (foundWithin(w, "MIDNIGHT")) return 1440;
        return -1;
    }
    if (!separatorsAmong(fs, kTimeSeparators)) return -1;
    const Field& f0 = fs.f[0];
    if (!allDigits(f0.text)) return -1;
    int hour, minute = 0, idx = 1;
    // The length of the first field decides: up to two digits are an hour, three or four are hour
    // and minutes together, so "930" is 9:30. After such a joined number only a word may follow.
    if (f0.len <= 2) {
        hour = static_cast<int>(digitsValue(f0.text, 99));
        if (idx < fs.count && fs.f[idx].cls == kClassDigit) {
            if (fs.f[idx].len > 2 || !allDigits(fs.f[idx].text)) return -1;
            minute = static_cast<int>(digitsValue(fs.f[idx].text, 99));
            ++idx;
        }
    } else if (f0.len <= 4) {
        const int v = static_cast<int>(digitsValue(f0.text, 9999));
        hour = v / 100;
        minute = v % 100;
    } else {
        return -1;
    }
    if (minute >= 60) return -1;
    if (idx < fs.count) {
        const char* w = fs.f[idx].text;
        if (!allLetters(w)) return -1;
        ++idx;
        if (idx != fs.count) return -1;
        if (beginningOf(w, "AM") || beginningOf(w, "PM")) {
            if (hour > 12) return -1;
            // Twelve is the special case of the 12-hour clock: 12 PM stays 12 and 12 AM becomes 0,
            // while 3 PM becomes 15.
            if (w[0] == 'P' && hour < 12) hour += 12;
            if (w[0] == 'A' && hour == 12) hour = 0;
        } else if (beginningOf(w, "MIDNIGHT") || beginningOf(w, "NOON")) {
            // These words fit exactly twelve o'clock, so "12 NOON" is accepted and "11 NOON" is
            // not.
            if (hour != 12 || minute != 0) return -1;
            return w[0] == 'M' ? 1440 : 720;
        } else {
            return -1;
        }
    } else if (!morningFlag && hour >= 1 && hour <= 6) {
        hour += 12;
    }
    // An unmarked hour from 1 to 6 has become an afternoon hour unless morningFlag is set: "3:30"
    // gives 15 * 60 + 30 = 930. The limit lets 24:00 through as 1440 and refuses 24:01.
    const int t = hour * 60 + minute;
    return t <= 1440 ? t : -1;
}

// --- Dates -----------------------------------------------------------------

// A year of one to four digits; -1 when outside the range of time.
int yearOf(const char* s, int currentYear) {
    if (!allDigits(s) || std::strlen(s) > 4) return -1;
    int y = static_cast<int>(digitsValue(s, 9999));
    // The number of digits decides, not the value. One or two digits take the century nearer to
    // the current year, and a tie goes to 20xx: seen from 2024, "75" is 1975 (49 years against 51)
    // and "74" is 2074.
    if (std::strlen(s) <= 2) {
        const int c19 = 1900 + y, c20 = 2000 + y;
        const int d19 = c19 > currentYear ? c19 - currentYear : currentYear - c19;
        const int d20 = c20 > currentYear ? c20 - currentYear : currentYear - c20;
        y = d20 <= d19 ? c20 : c19;
    }
    return (y >= 1753 && y <= 2099) ? y : -1;
}

int smallNumber(const Field& f) {
    if (f.len > 2 || !allDigits(f.text)) return -1;
    return static_cast<int>(digitsValue(f.text, 99));
}

// A negative year means that none was typed. *out is written only when the date exists.
bool buildDate(int year, int month, int day, un_date_time now, un_date_time* out) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    if (year < 0) {
        // No year: this year, unless the date is more than 90 days away and
        // last year's is not.
        if (day > CVDate::DaysInMonth(static_cast<unsigned short>(month - 1), 2000)) return false;
        const int cur = static_cast<int>(now.Year());
        un_date_time d = un_date_time::Make(static_cast<unsigned>(cur), static_cast<unsigned>(month),
                                            static_cast<unsigned>(day));
        short w;
        const short away = CVDate::Dow90(&d, &w, eWeekStartSunday);
        year = cur;
        // On 10 January, "12/20" is far off in this year but three weeks back in the last one, so
        // last year is taken. If neither is near, a date already past moves to next year and a
        // coming one stays in this year.
        if (away != 0) {
            un_date_time prev = d;
            prev.SetYear(static_cast<unsigned>(cur - 1));
            if (CVDate::Dow90(&prev, &w, eWeekStartSunday) == 0)
                year = cur - 1;
            else if (CVDate::DateCompare(&d, &now) < 0)
                year = cur + 1;
        }
        if (year < 1753 || year > 2099) return false;
    }
    if (day > CVDate::DaysInMonth(static_cast<unsigned short>(month - 1), static_cast<unsigned short>(year)))
        return false;
    *out = un_date_time::Make(static_cast<unsigned>(year), static_cast<unsigned>(month),
                              static_cast<unsigned>(day));
    return true;
}

// Position 0..6 of a Sunday-based weekday in a week beginning at `start`.
int positionInWeek(int weekday, eCalWeekStart start) {
    // With a Monday start, Monday (2) gives 7 % 7 = 0 and Sunday (1) gives 6; with a Sunday start,
    // Sunday gives 0.
    return start == eWeekStartMonday ? (weekday + 5) % 7 : weekday - 1;
}

// Tries a single word, then two words such as "next Friday", then a date of day and month with an
// optional year. Missing parts are filled in from today.
bool parseDateFields(const Fields& fs, eCalWeekStart start, int monthFirst, un_date_time* out) {
    if (fs.count == 0 || !separatorsAmong(fs, kDateSeparators)) return false;
    const un_date_time now = today();
    const int curWeekday = CVDate::DayOfWeek(&now, nullptr, eWeekStartSunday, 1);
    const char* w0 = fs.f[0].text;
    const bool word0 = fs.f[0].cls == kClassLetter && allLetters(w0);
    if (word0 && fs.count == 1) {
        // Three letters are required because "TO" would fit both today and tomorrow.
        if (beginningOf(w0, "TODAY", 3)) return (*out = now), true;
        if (beginningOf(w0, "TOMORROW", 3)) return (*out = movedDays(now, 1)), true;
        if (beginningOf(w0, "YESTERDAY", 3)) return (*out = movedDays(now, -1)), true;
        // A month alone is no date, and it must be ruled out before weekdayOf, which would take
        // "MARCH" for Monday.
        if (monthOf(w0)) return false;
        const int v = weekdayOf(w0);
        if (!v) return false;
        // The next such day after today: on a Wednesday (4), "FRI" (6) gives 2 days, and "WED"
        // gives 0, which becomes 7.
        int delta = (v - curWeekday + 7) % 7;
        if (delta == 0) delta = 7;
        *out = movedDays(now, delta);
        return true;
    }
    if (word0 && fs.count == 2 && fs.f[1].cls == kClassLetter && weekdayOf(fs.f[1].text) &&
        !monthOf(fs.f[1].text)) {
        const int v = weekdayOf(fs.f[1].text);
        // Counted within the current week, so its first day matters. On a Wednesday, "this Sunday"
        // is 0 - 3 = -3 days when weeks start on Sunday, but 6 - 2 = 4 days when they start on
        // Monday.
        int delta = positionInWeek(v, start) - positionInWeek(curWeekday, start);
        if (beginningOf(w0, "THIS"))
            ;
        else if (beginningOf(w0, "NEXT"))
            delta += 7;
        else if (beginningOf(w0, "LAST"))
            delta -= 7;
        else
            return false;
        *out = movedDays(now, delta);
        return true;
    }
    int idx = 0;
    // A weekday name before a date is ignored.
    if (word0 && !monthOf(w0) && weekdayOf(w0)) idx = 1;
    // Without the skipped weekday name, two or three fields must remain: "FRI 3 MAY" leaves two.
    const int n = fs.count - idx;
    if (n < 2 || n > 3) return false;
    const Field& a = fs.f[idx];
    const Field& b = fs.f[idx + 1];
    int month, day;
    if (a.cls == kClassLetter) {
        month = monthOf(a.text);
        day = smallNumber(b);
    } else if (b.cls == kClassLetter) {
        day = smallNumber(a);
        month = monthOf(b.text);
    } else {
        // A month name settles the order by itself; monthFirst matters only for two numbers, where
        // "5/3" is 5 March or May 3.
        const int x = smallNumber(a), y = smallNumber(b);
        month = monthFirst ? x : y;
        day = monthFirst ? y : x;
    }
    if (month <= 0 || day <= 0) return false;
    int year = -1;
    if (n == 3) {
        year = yearOf(fs.f[idx + 2].text, static_cast<int>(now.Year()));
        // Must be refused here, because buildDate would take the negative value for a missing year
        // and choose one itself.
        if (year < 0) return false;
    }
    return buildDate(year, month, day, now, out);
}

// --- Money -----------------------------------------------------------------

bool startsWithNoCase(const std::string& s, const char* p, size_t n) {
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (kernel::AnsiUpperChar(static_cast<unsigned char>(s[i])) !=
            kernel::AnsiUpperChar(static_cast<unsigned char>(p[i])))
            return false;
    return true;
}

// Gives thousandths of the currency unit. s is a copy, since the symbol is cut out of it. Signs,
// grouping marks and inner blanks are refused.
bool parseMoney(std::string s, const stCurrencyFormat* fmt, int32_t* out) {
    if (fmt) {
        // The length is bounded by the array, so a symbol that fills it without a terminator is
        // handled too.
        const size_t n = strnlen(fmt->symbol, sizeof fmt->symbol);
        if (n > 0) {
            if (startsWithNoCase(s, fmt->symbol, n))
                s.erase(0, n);
            else if (s.size() >= n && startsWithNoCase(s.substr(s.size() - n), fmt->symbol, n))
                s.erase(s.size() - n);
            // Trimmed again, because cutting the symbol from "$ 5" leaves a blank in front.
            s = trimmed(s.c_str());
        }
    }
    const char dec = (fmt && fmt->decimal) ? fmt->decimal : '.';
    int64_t whole = 0, fraction = 0;
    int fractionDigits = 0, digits = 0;
    bool point = false;
    for (char c : s) {
        if (isDigit(static_cast<unsigned char>(c))) {
            ++digits;
            if (!point) {
                whole = whole * 10 + (c - '0');
                // Keeps whole at 2147483 or less, so neither a long run of digits nor the
                // multiplication by 1000 below can overflow.
                if (whole > INT32_MAX / 1000) return false;
            } else if (fractionDigits < 3) {
                // Further decimals are accepted but cut, not rounded: "1.2399" gives 1239.
                fraction = fraction * 10 + (c - '0');
                ++fractionDigits;
            }
        } else if (c == dec && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (digits == 0) return false;
    // Brings the fraction to thousandths: for "1.5" the 5 becomes 500 and the value 1500.
    for (int i = fractionDigits; i < 3; ++i) fraction *= 10;
    const int64_t v = whole * 1000 + fraction;
    // Still needed after the check on whole: 2147483.999 passes that one but exceeds the 32-bit
    // range here.
    if (v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// --- Lead times ------------------------------------------------------------

bool parseLeadTime(const Fields& fs, Kind kind, ST_TIME_RETURN_VAL* out) {
    // The unit 'M' in the result means minutes for this kind and months for lead days, so whoever
    // reads it must know which kind was parsed.
    const bool minutes = kind == CVParser::eEditLeadMinutes;
    out->sign = 0;
    out->unit = minutes ? 'M' : 'D';
    out->amount = 0;
    // A number without a unit is ambiguous unless it is 0.
    if (fs.count == 1) return digitsValue(fs.f[0].text, 999) == 0;
    if (fs.count != 2 || !allLetters(fs.f[1].text)) return false;
    const int64_t v = digitsValue(fs.f[0].text, minutes ? 99 : 999);
    if (v == kNoValue) return false;
    const char* w = fs.f[1].text;
    char unit = 0;
    if (minutes) {
        if (w[0] == 'H') unit = 'H';
        // "MO..." is kept out as months here, and "MI..." as minutes in the other branch, so
        // neither is mistaken for the unit the field does take.
        if (w[0] == 'M' && !startsWith(w, "MO")) unit = 'M';
    } else {
        if (w[0] == 'D' || w[0] == 'W' || w[0] == 'Y') unit = w[0];
        if (w[0] == 'M' && !startsWith(w, "MI")) unit = 'M';
    }
    if (!unit) return false;
    out->unit = unit;
    out->amount = static_cast<int32_t>(v);
    return true;
}

// Has room for each of the result types, so one variable can serve as the out buffer of
// ParseField. Which member to read follows from the result code.
union ParseOut {
    un_date_time date;
    int32_t value;
    ST_TIME_RETURN_VAL amount;
    int16_t minute;
    ParseOut() : amount() {}
};

// The sign is 0 for none, 1 for minus and 2 for plus. The amount is already negated for minus, so
// users add it as it is and must not apply the sign again.
void writeRelative(void* out, int64_t amount, char sign) {
    ST_TIME_RETURN_VAL v;
    v.unit = 'M';
    v.sign = sign;
    v.amount = static_cast<int32_t>(sign == 1 ? -amount : amount);
    std::memcpy(out, &v, sizeof v);
}

// The engine behind every parse but the priority's.
short parseBuffer(Result* result, unsigned short flags, void* out, short last, const char* text,
                  Kind kind, const stCurrencyFormat* fmt, eCalWeekStart start, int flag,
                  int monthFirst) {
    *result = CVParser::eResultNone;
    std::string s = trimmed(text);
    const bool none = isNone(s);
    const bool allowNone = (flags & CVParser::kAllowNone) != 0;

    switch (kind) {
    case CVParser::eEditInteger: {
        if (none) {
            if (!allowNone) return kInvalid;
            *result = CVParser::eResultNothing;
            return 0;
        }
        int64_t v;
        // The first letter is enough, so "L" and "last" both stand for the value passed in.
        if ((flags & CVParser::kAllowLast) && (s[0] == 'l' || s[0] == 'L'))
            v = last;
        else
            v = digitsValue(s.c_str(), INT32_MAX);
        if (v == kNoValue) return kInvalid;
        const int32_t v32 = static_cast<int32_t>(v);
        // Copied by bytes because out is untyped. Here and below, out is written just before a
        // successful return, so a failed parse leaves the caller's value alone.
        std::memcpy(out, &v32, sizeof v32);
        *result = CVParser::eResultInteger;
        return 0;
    }
    case CVParser::eEditMoney: {
        if (none) {
            if (!allowNone) return kInvalid;
            *result = CVParser::eResultNothing;
            return 0;
        }
        int32_t v;
        if (!parseMoney(s, fmt, &v)) return kInvalid;
        std::memcpy(out, &v, sizeof v);
        *result = CVParser::eResultMoney;
        return 0;
    }
    case CVParser::eEditLeadDays:
    case CVParser::eEditLeadMinutes: {
        // "No", "None" or nothing: no lead time, an amount of 0.
        ST_TIME_RETURN_VAL v;
        // kAllowNone is not consulted for lead times: an empty text succeeds with the default
        // amount and the unit set here.
        v.unit = kind == CVParser::eEditLeadMinutes ? 'M' : 'D';
        Fields fs;
        if (!none && (!separateText(s, &fs) || !parseLeadTime(fs, kind, &v))) return kInvalid;
        std::memcpy(out, &v, sizeof v);
        *result = CVParser::eResultRelative;
        return 0;
    }
    case CVParser::eEditTimeAmount:
    case CVParser::eEditTime:
    case CVParser::eEditDate:
    case CVParser::eEditDuration:
        break;
    default:
        return kInvalid;
    }

    if (none) {
        if (!allowNone) return kInvalid;
        *result = CVParser::eResultNothing;
        return 0;
    }
    // Taken off before splitting, because '-' is also a separator and would be lost there. A sign
    // with nothing after it leaves no fields and is refused.
    char sign = 0;
    if (s[0] == '+' || s[0] == '-') {
        sign = s[0] == '+' ? 2 : 1;
        s = trimmed(s.c_str() + 1);
    }
    Fields fs;
    if (!separateText(s, &fs) || fs.count == 0) return kInvalid;

    Amount a;
    // Amounts come first; unitOf has to turn away words such as "DEC" and "MIDNIGHT" so that "3
    // DEC" goes on to be read as a date.
    if (parseAmount(fs, kind, &a)) {
        if (kind == CVParser::eEditDate) {
            if (a.fractionScale != 1) return kInvalid;
            un_date_time base;
            // The caller must have put a date in out, even when the text turns out not to need it.
            std::memcpy(&base, out, sizeof base);
            // Unsigned amounts, and a date passed in without a valid year,
            // move from today.
            if (!sign || base.Year() < 1753 || base.Year() > 2099) base.SetDateOf(today());
            // Moves by calendar months, unlike the fixed 30 days of a duration. Weeks become days
            // in the other branch.
            if (a.unit == 'O') {
                if (sign == 1)
                    CVDate::DateBack(&base, static_cast<long>(a.whole), 'M');
                else
                    CVDate::DateFwrd(&base, static_cast<long>(a.whole), 'M');
            } else {
                base = movedDays(base, static_cast<long>(a.unit == 'W' ? a.whole * 7 : a.whole) *
                                           (sign == 1 ? -1 : 1));
            }
            std::memcpy(out, &base, sizeof base);
            *result = CVParser::eResultDate;
            return 0;
        }
        int64_t tenths = tenthsOf(a);
        // A time amount stays in tenths of a minute; the other kinds get whole minutes with the
        // rest cut off. "1.5 H" gives 900 for the first and 90 for a duration.
        if (kind != CVParser::eEditTimeAmount) tenths /= 10;
        writeRelative(out, tenths, sign);
        *result = CVParser::eResultRelative;
        return 0;
    }
    // A sign has meaning only before an amount, and a time amount has no other form.
    if (kind == CVParser::eEditTimeAmount || sign) return kInvalid;
    // A duration field tries a time of day before a date. With flag 0, "5.3" is 17:03, while "5/3"
    // fails as a time because of the '/' and goes on to be a date.
    if (kind == CVParser::eEditTime || kind == CVParser::eEditDuration) {
        const int t = parseTimeOfDay(fs, flag);
        if (t >= 0) {
            const int16_t m = static_cast<int16_t>(t);
            std::memcpy(out, &m, sizeof m);
            *result = CVParser::eResultTime;
            return 0;
        }
        if (kind == CVParser::eEditTime) return kInvalid;
    }
    un_date_time d;
    if (!parseDateFields(fs, start, monthFirst, &d)) return kInvalid;
    un_date_time base;
    // For a date field only the date part is replaced and the rest of the caller's value stays;
    // other kinds start from an empty value.
    if (kind == CVParser::eEditDate)
        std::memcpy(&base, out, sizeof base);
    else
        base = un_date_time::Make(0, 0, 0);
    base.SetDateOf(d);
    std::memcpy(out, &base, sizeof base);
    *result = CVParser::eResultDate;
    return 0;
}

} // namespace

short CVParser::ParseField(eParseResult* result, unsigned short flags, void* out, short last,
                           const char* text, eEditType kind, const stCurrencyFormat* fmt,
                           eCalWeekStart start, int flag, int monthFirst) {
    if (!result || !out) return cverr::kIllegalArgument;
    // The strings built while parsing may run out of memory; that becomes an error number here and
    // does not reach the caller as an exception.
    try {
        return parseBuffer(result, flags, out, last, text, kind, fmt, start, flag, monthFirst);
    } catch (const std::bad_alloc&) {
        return cverr::kNoMemory;
    }
}

namespace {

// Shared by the integer and money methods. Text meaning none gives 0 when the flags allow it, so
// callers cannot tell it from a typed 0.
short parseValue(const char* text, unsigned short flags, short last, CVParser::eEditType kind,
                 const stCurrencyFormat* fmt, long* out, CVParser::eParseResult want) {
    CVParser::eParseResult r;
    ParseOut v;
    const short rc = CVParser::ParseField(&r, flags, &v, last, text, kind, fmt, eWeekStartSunday, 0, 1);
    if (rc) return rc;
    if (r == CVParser::eResultNothing) {
        *out = 0;
        return 0;
    }
    if (r != want) return kInvalid;
    *out = v.value;
    return 0;
}

short parseAmountOf(const char* text, unsigned short flags, CVParser::eEditType kind,
                    ST_TIME_RETURN_VAL* out) {
    CVParser::eParseResult r;
    ParseOut v;
    const short rc = CVParser::ParseField(&r, flags, &v, 0, text, kind, nullptr, eWeekStartSunday, 0, 1);
    if (rc) return rc;
    if (r == CVParser::eResultNothing) {
        *out = ST_TIME_RETURN_VAL();
        out->unit = 'M';
        return 0;
    }
    if (r != CVParser::eResultRelative) return kInvalid;
    *out = v.amount;
    return 0;
}

} // namespace

short CVParser::ParseInt(const char* text, long* out) {
    return parseValue(text, kAllowNone, 0, eEditInteger, nullptr, out, eResultInteger);
}

short CVParser::ParseIntPlusLast(const char* text, short last, long* out) {
    return parseValue(text, kAllowNone | kAllowLast, last, eEditInteger, nullptr, out, eResultInteger);
}

short CVParser::ParseReal(const char* text, int flags, long* out) {
    return parseValue(text, static_cast<unsigned short>(flags), 0, eEditMoney, nullptr, out, eResultMoney);
}

// The value is in thousandths: "12.5" gives 12500.
short CVParser::ParseCurrency(const char* text, int allowNone, long* out, const stCurrencyFormat* fmt) {
    return parseValue(text, allowNone ? kAllowNone : 0, 0, eEditMoney, fmt, out, eResultMoney);
}

// The amount comes back in tenths of a minute, so "2 H" gives 1200.
short CVParser::ParseRealTI(ST_TIME_RETURN_VAL* out, const char* text) {
    return parseAmountOf(text, kAllowNone, eEditTimeAmount, out);
}

short CVParser::ParseIntTI(const char* text, ST_TIME_RETURN_VAL* out) {
    return parseAmountOf(text, 0, eEditLeadDays, out);
}

short CVParser::ParseHoursMinTI(const char* text, ST_TIME_RETURN_VAL* out) {
    return parseAmountOf(text, 0, eEditLeadMinutes, out);
}

short CVParser::ParseDate(eParseResult* result, int keepNoDate, un_date_time* date, const char* text,
                          eCalWeekStart start, int monthFirst) {
    if (!result || !date) return cverr::kIllegalArgument;
    // Saved and put back after a parse, so that a date field changes the day and leaves the time
    // of day as it was.
    const unsigned minute = date->Minute();
    ParseOut v;
    // Gives the parser its starting point: with 10 May in *date, "+3 days" gives 13 May, while "3
    // days" counts from today.
    v.date = *date;
    const short rc = ParseField(result, kAllowNone, &v, 0, text, eEditDate, nullptr, start, 0, monthFirst);
    if (rc) return rc;
    if (*result == eResultNothing) {
        // Year 0 marks the value as having no date; otherwise an empty text means today.
        if (keepNoDate)
            date->SetYear(0);
        else
            date->SetDateOf(CVDate::CurDateTime());
        return 0;
    }
    *date = v.date;
    date->SetMinute(minute);
    return 0;
}

short CVParser::ParseTime(eParseResult* result, int negate, short* minute, short base, const char* text,
                          int flag) {
    if (!result || !minute) return cverr::kIllegalArgument;
    ParseOut v;
    const short rc = ParseField(result, kAllowNone, &v, 0, text, eEditTime, nullptr, eWeekStartSunday, flag, 1);
    if (rc) return rc;
    switch (*result) {
    case eResultNothing:
        *minute = static_cast<short>(un_date_time::kNoTime);
        return 0;
    case eResultTime:
        *minute = v.minute;
        return 0;
    case eResultRelative: {
        int64_t t;
        // A signed amount moves the time already in *minute, or the current time if there is none.
        // An unsigned one counts from base, backwards when negate is set: base 540 and "30 M" then
        // give 510.
        if (v.amount.sign != 0) {
            const int64_t from = *minute == static_cast<short>(un_date_time::kNoTime)
                                     ? static_cast<int64_t>(CVDate::CurDateTime().Minute())
                                     : *minute;
            t = from + v.amount.amount;
        } else {
            t = static_cast<int64_t>(base) + (negate ? -v.amount.amount : v.amount.amount);
        }
        // Kept within the day. Up to 999 hours can be typed, or 59940 minutes, which would not fit
        // a short without these limits.
        if (t < 0) t = 0;
        if (t > 1440) t = 1440;
        *minute = static_cast<short>(t);
        return 0;
    }
    default:
        return kInvalid;
    }
}

// Gives 0 for the highest, 100 for the lowest and 255 for no priority; numbers and letter grades
// fall in between.
short CVParser::ParsePriority(short* out, const char* text, int allowZeroSecond) {
    if (!out) return cverr::kIllegalArgument;
    std::string s = text ? text : "";
    for (char& c : s) c = static_cast<char>(kernel::AnsiLowerChar(static_cast<unsigned char>(c)));
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t e = s.size();
    while (e > i && isBlank(s[e - 1])) --e;
    const std::string t = s.substr(i, e - i);
    // Two letters are enough for these words. They are tested before the letter grades, since "hi"
    // also starts with a letter from a to i; "h" alone goes on and gives 80.
    if (t.empty() || t.compare(0, 2, "no") == 0) return (*out = 255), 0;
    if (t.compare(0, 2, "hi") == 0) return (*out = 0), 0;
    if (t.compare(0, 2, "lo") == 0) return (*out = 100), 0;
    if (t == "100") return (*out = 100), 0;
    if (t.size() <= 2 && allDigits(t.c_str())) return (*out = static_cast<short>(digitsValue(t.c_str(), 99))), 0;
    if (t[0] >= 'a' && t[0] <= 'i') {
        short v = static_cast<short>((t[0] - 'a' + 1) * 10);
        if (t.size() == 1) return (*out = v), 0;
        if (t.size() == 2 && isDigit(static_cast<unsigned char>(t[1]))) {
            const int d = t[1] - '0';
            // "a0" would mean the same as "a", 10, and is accepted only on request.
            if (d == 0 && !allowZeroSecond) return kInvalid;
            // The letter gives the tens and the digit the ones: "b3" is 23, and the largest, "i9",
            // is 99.
            return (*out = static_cast<short>(v + d)), 0;
        }
    }
    return kInvalid;
}
