// Display formatting of dates, times, amounts, recurrence rules, lengths of
// time, priorities and scaled numbers: the exact texts, under each of the
// user's conventions, at the ends of the ranges and for values out of range.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "db/entries/format.h"
#include "tests/entries/format_support.h"
#include "tests/support/testsupport.h"

namespace {

using fmttest::Desk;

// Compares the display texts of dates, times, amounts, recurrence rules, intervals, priorities and
// scaled numbers with exact strings, largely from tables that run one formatter over many inputs.
// Day order, clock and currency come from a Desk, whose database object is passed to the
// formatter; a null database gives built-in defaults. Wrappers supply the buffers, several of them
// filled with 'x' so that text that is missing or cut shows up. The fixture's clock stands still,
// which the relative date form and the elapsed times depend on.
un_date_time D(unsigned y, unsigned m, unsigned d, unsigned minute = un_date_time::kNoTime) {
    return un_date_time::Make(y, m, d, minute);
}

class FormatTest : public ::testing::Test {
protected:
    // Mode 0 of FormatDate and a running FormatElapsedTime measure from now, so their expected
    // texts hold only while the clock reads this moment.
    void SetUp() override { clock.set(1995, 1, 15, 10, 0); } // a Sunday
    cvtest::ManualClock clock;
};

std::string date(NBDatabase* db, un_date_time d, short mode, short length = 20) {
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    FormatDate(db, d, buf, length, mode);
    return buf;
}

TEST_F(FormatTest, DateForms) {
    Desk dayFirst(0);
    // Mode 1 gives weekday and day, 2 day and year, 3 all of them, and 0 picks form 1 within 90
    // days of today and form 2 beyond. From January 15 to April 15 is 16 + 28 + 31 + 15 = 90 days,
    // so April 16 is the first to show its year. The years 1752 and 2100 stand for open limits
    // whatever their month and day; years outside them, and months outside 1 to 12 in other years,
    // give 'None'.
    struct {
        NBDatabase* db;
        un_date_time date;
        short mode;
        const char* expect;
    } cases[] = {
        {nullptr, D(1995, 1, 15), 2, "Jan 15,1995"},
        {nullptr, D(1995, 1, 5), 2, "Jan 5,1995"},
        {nullptr, D(1995, 1, 15), 1, "Sun-Jan 15"},
        {nullptr, D(1995, 1, 15), 3, "Sun-Jan 15,1995"},
        {nullptr, D(1995, 1, 15), 0, "Sun-Jan 15"},   // today: within 90 days
        {nullptr, D(1995, 4, 15), 0, "Sat-Apr 15"},   // 90 days ahead
        {nullptr, D(1995, 4, 16), 0, "Apr 16,1995"},  // 91 days ahead
        {nullptr, D(1995, 4, 16), 1, "Sun-Apr 16"},
        {nullptr, D(1994, 10, 17), 0, "Mon-Oct 17"},  // 90 days back
        {nullptr, D(1994, 10, 16), 0, "Oct 16,1994"}, // 91 days back
        {nullptr, D(1995, 1, 15), 7, "Sun-Jan 15"},   // other modes act as 0
        {dayFirst.db.get(), D(1995, 1, 15), 2, "15 Jan 1995"},
        {dayFirst.db.get(), D(1995, 1, 5), 2, " 5 Jan 1995"},
        {dayFirst.db.get(), D(1995, 1, 5), 3, "Thu-5 Jan 1995"},
        {dayFirst.db.get(), D(1995, 1, 5), 1, "Thu-5 Jan"},
        {nullptr, D(1753, 1, 1), 2, "Jan 1,1753"},
        {nullptr, D(2099, 12, 31, 1440), 3, "Thu-Dec 31,2099"},
        {nullptr, D(1752, 6, 1), 2, "No Lower Limit"},
        {nullptr, D(1752, 0, 0), 2, "No Lower Limit"},
        {nullptr, D(1752, 15, 3), 3, "No Lower Limit"},
        {nullptr, D(2100, 12, 31), 2, "No Upper Limit"},
        {nullptr, D(2100, 14, 1), 0, "No Upper Limit"},
        {nullptr, D(1751, 12, 31), 2, "None"},
        {nullptr, D(2101, 1, 1), 2, "None"},
        {nullptr, D(0, 0, 0), 2, "None"},
        {nullptr, D(1995, 13, 1), 2, "None"},
        {nullptr, D(1995, 15, 1), 2, "None"},
        {nullptr, D(1995, 0, 1), 2, "None"},
    };
    for (auto& c : cases)
        EXPECT_EQ(date(c.db, c.date, c.mode), c.expect)
            << c.date.Year() << "-" << c.date.Month() << "-" << c.date.Day() << " mode " << c.mode;
}

TEST_F(FormatTest, DateIsCutToTheBufferWithoutTrailingCommaOrBlank) {
    // The length counts the terminator, so 10 leaves room for nine characters, 'Jan 15,19'. At 8
    // the cut falls right behind the comma, which is then taken off, and 8 and 7 give the same
    // text.
    EXPECT_EQ(date(nullptr, D(1995, 1, 15), 2, 10), "Jan 15,19");
    EXPECT_EQ(date(nullptr, D(1995, 1, 15), 2, 8), "Jan 15");  // 'Jan 15,' loses its comma
    EXPECT_EQ(date(nullptr, D(1995, 1, 15), 2, 7), "Jan 15");
    EXPECT_EQ(date(nullptr, D(1995, 1, 5), 2, 6), "Jan 5");    // 'Jan 5' loses nothing
    EXPECT_EQ(date(nullptr, D(1995, 1, 15), 2, 1), "");
    EXPECT_EQ(date(nullptr, D(1752, 1, 1), 2, 7), "No Low");
    EXPECT_EQ(date(nullptr, D(1752, 1, 1), 2, 8), "No Lowe");
    // The text is at most 16 characters whatever the buffer.
    char buf[40];
    FormatDate(nullptr, D(1995, 12, 31), buf, sizeof buf, 3);
    EXPECT_STREQ(buf, "Sun-Dec 31,1995");
    // A length of zero writes nothing.
    std::strcpy(buf, "keep");
    FormatDate(nullptr, D(1995, 1, 15), buf, 0, 2);
    EXPECT_STREQ(buf, "keep");
}

// The weekday of every form agrees with the standard calendar, over the
// whole range and both orders of day and month.
TEST_F(FormatTest, DateWeekdayAgreesWithTheCalendar) {
    using namespace std::chrono;
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Desk dayFirst(0);
    std::mt19937 rng(11);
    const sys_days first = sys_days{year{1753} / 1 / 1}, last = sys_days{year{2099} / 12 / 31};
    for (int i = 0; i < 3000; ++i) {
        // The + 1 makes the last day, December 31 2099, reachable; without it the remainder would
        // stop a day short.
        const sys_days sd = first + days{long(rng() % unsigned((last - first).count() + 1))};
        const year_month_day ymd{sd};
        const unsigned y = unsigned(int(ymd.year())), m = unsigned(ymd.month()), d = unsigned(ymd.day());
        const std::string wd = kDays[weekday{sd}.c_encoding()];
        const std::string mon = kMonths[m - 1];
        EXPECT_EQ(date(nullptr, D(y, m, d), 3),
                  wd + "-" + mon + " " + std::to_string(d) + "," + std::to_string(y));
        EXPECT_EQ(date(dayFirst.db.get(), D(y, m, d), 3),
                  wd + "-" + std::to_string(d) + " " + mon + " " + std::to_string(y));
    }
}

TEST_F(FormatTest, ShrinkDate) {
    // A weekday or a year is taken off, along with the comma and a leading blank. Text that is no
    // date is held to six characters, as 'No Upp' shows.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Jan 15,1995", "Jan 15"}, {"Jan 5,1995", "Jan 5"},   {" 5 Jan 1995", "5 Jan"},
        {"15 Jan 1995", "15 Jan"}, {"Sun-Jan 15", "Jan 15"},  {"Thu-5 Jan", "5 Jan"},
        {"None", "None"},          {"", ""},                  {"No Upper Limit", "No Upp"},
    };
    for (auto c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        ShrinkDateStr(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    ShrinkDateStr(nullptr);
    // The full form loses only its weekday.
    char full[20] = "Sun-Jan 15,1995";
    ShrinkDateStr(full);
    EXPECT_STREQ(full, "Jan 15,1995");
    // What FormatDate writes in the short forms shrinks to its day and month.
    Desk dayFirst(0);
    // Mode 3 is left out because its shortened text keeps the year. March 5 is 49 days from the
    // fixture's today, so mode 0 gives the weekday form here, and the loop covers both a weekday
    // and a year being dropped.
    for (short mode = 0; mode <= 2; ++mode) {
        char buf[20];
        FormatDate(nullptr, D(1995, 3, 5), buf, sizeof buf, mode);
        ShrinkDateStr(buf);
        EXPECT_STREQ(buf, "Mar 5") << mode;
        FormatDate(dayFirst.db.get(), D(1995, 3, 5), buf, sizeof buf, mode);
        ShrinkDateStr(buf);
        EXPECT_STREQ(buf, "5 Mar") << mode;
    }
}

std::string timeText(NBDatabase* db, short minutes, int noPad, int force24 = 0) {
    char buf[cvfmt::kTimeBuffer];
    FormatTime(db, minutes, buf, noPad, force24);
    return buf;
}

TEST_F(FormatTest, TimeInBothClocks) {
    Desk twelve(1, 0), clock24(1, 1);
    NBDatabase* t = twelve.db.get();
    NBDatabase* h = clock24.db.get();
    // Minutes count from midnight: 545 is 9 * 60 + 5, and 785 is 13:05. Padded times are seven
    // characters wide, the 24-hour form ending in two blanks where am or pm would stand. noPad
    // takes away a leading blank but not the leading zero of the 24-hour form. Without a database
    // the clock has 24 hours yet pads with a blank. 1440 is still a time, the end of the day;
    // above it and below 0 the text is 'None'.
    struct {
        NBDatabase* db;
        short minutes;
        int noPad, force24;
        const char* expect;
    } cases[] = {
        {t, 545, 0, 0, " 9:05am"}, {t, 545, 1, 0, "9:05am"},   {t, 0, 0, 0, "12:00am"},
        {t, 0, 1, 0, "12:00am"},   {t, 720, 0, 0, "12:00pm"},  {t, 785, 0, 0, " 1:05pm"},
        {t, 1439, 0, 0, "11:59pm"}, {t, 1440, 0, 0, "12:00M "}, {t, 659, 0, 0, "10:59am"},
        {t, 545, 0, 1, "09:05  "}, {t, 545, 1, 1, "09:05  "},  // forced 24-hour form
        {h, 545, 0, 0, "09:05  "}, {h, 545, 1, 0, "09:05  "},  {h, 0, 0, 0, "00:00  "},
        {h, 1440, 1, 0, "24:00  "}, {h, 785, 0, 0, "13:05  "},
        {nullptr, 545, 0, 0, " 9:05  "}, {nullptr, 545, 1, 0, "9:05  "},
        {nullptr, 1440, 0, 0, "24:00  "}, {nullptr, 0, 0, 1, " 0:00  "},
        {t, 1441, 0, 0, "None"},   {h, 2047, 0, 0, "None"},    {nullptr, -1, 0, 0, "None"},
    };
    for (auto& c : cases)
        EXPECT_EQ(timeText(c.db, c.minutes, c.noPad, c.force24), c.expect)
            << c.minutes << " noPad " << c.noPad << " force " << c.force24;
}

std::string amount(const stCurrencyFormat& f, int32_t value, short length = 32) {
    Desk desk(1, 1, f);
    char buf[40];
    std::memset(buf, 'x', sizeof buf);
    // Ends the string when FormatAmount writes nothing, so an untouched buffer reads as 39 x's.
    buf[39] = '\0';
    FormatAmount(desk.db.get(), value, buf, length);
    return buf;
}

stCurrencyFormat currency(const char* symbol, short pos, short neg, short decimals, char sep = '.') {
    stCurrencyFormat f;
    std::memset(f.symbol, 0, sizeof f.symbol);
    std::strncpy(f.symbol, symbol, 4);
    f.decimal = sep;
    f.positivePattern = pos;
    f.negativePattern = neg;
    f.decimals = decimals;
    return f;
}

TEST_F(FormatTest, AmountPatterns) {
    const char* positive[] = {"$1.10", "1.10$", "$ 1.10", "1.10 $"};
    for (short p = 0; p < 4; ++p) EXPECT_EQ(amount(currency("$", p, 0, 2), 110), positive[p]) << p;
    EXPECT_EQ(amount(currency("$", 9, 0, 2), 110), "$1.10");
    EXPECT_EQ(amount(currency("$", -3, 0, 2), 110), "$1.10");
    const char* negative[] = {"($1.10)", "-$1.10",  "$-1.10",  "$1.10-",  "(1.10$)", "-1.10$",
                              "1.10-$",  "1.10$-", "-1.10 $", "-$ 1.10", "$ 1.10-"};
    // The positive pattern is 2 throughout, with a blank after the symbol. That n = 0 still gives
    // '($1.10)' shows that it has no say in negative amounts.
    for (short n = 0; n <= 10; ++n)
        EXPECT_EQ(amount(currency("$", 2, n, 2), -110), negative[n]) << n;
    EXPECT_EQ(amount(currency("$", 0, 11, 2), -110), "($1.10)");
    EXPECT_EQ(amount(currency("$", 0, -1, 2), -110), "($1.10)");
    // Zero is not negative.
    EXPECT_EQ(amount(currency("$", 0, 0, 2), 0), "$0.00");
}

TEST_F(FormatTest, AmountDecimalsAndExtremes) {
    // Amounts are in hundredths, so further decimals are added as zeros: -5 is 0.05, and 0.050
    // with three decimals. Fewer decimals cut: 119 with one gives 1.1. INT32_MIN is here because
    // its negation does not fit in 32 bits, so its digits can't come from a plain sign change.
    struct {
        stCurrencyFormat f;
        int32_t value;
        const char* expect;
    } cases[] = {
        {currency("$", 0, 0, 2), -5, "($0.05)"},
        {currency("$", 0, 0, 3), -5, "($0.050)"},
        {currency("$", 0, 0, 4), 123456, "$1234.5600"},
        {currency("$", 0, 0, 1), 110, "$1.1"},
        {currency("$", 0, 0, 1), 119, "$1.1"}, // cut, not rounded
        {currency("$", 0, 0, 0), 199, "$1"},
        {currency("DM", 3, 8, 2, ','), 123456, "1234,56 DM"},
        {currency("DM", 3, 8, 2, ','), -123456, "-1234,56 DM"},
        {currency("$", 0, 0, 2), INT32_MIN, "($21474836.48)"},
        {currency("$", 0, 1, 2), INT32_MIN, "-$21474836.48"},
        {currency("$", 0, 0, 2), INT32_MAX, "$21474836.47"},
        {currency("ABCD", 2, 0, 2), 110, "ABCD 1.10"},
    };
    for (auto& c : cases) EXPECT_EQ(amount(c.f, c.value), c.expect) << c.value;
    // Decimals beyond nine are held at nine, and the text is cut to the buffer.
    EXPECT_EQ(amount(currency("ABCD", 2, 0, 12), INT32_MIN, 20), "(ABCD21474836.48000");
    EXPECT_EQ(amount(currency("$", 0, 0, -2), 150), "$1");
}

TEST_F(FormatTest, AmountInSmallBuffers) {
    const stCurrencyFormat f = currency("ABCD", 0, 0, 2);
    // The length decides in steps: at 4 the buffer stays as it was, at 5 and at 19 only the symbol
    // is written, and at 20 the whole amount. The step does not follow the text: '$1.10' would fit
    // in 19 bytes, yet only '$' comes out.
    EXPECT_EQ(amount(f, 110, 4), std::string(39, 'x')); // nothing written
    EXPECT_EQ(amount(f, 110, 5), "ABCD");
    EXPECT_EQ(amount(f, 110, 19), "ABCD");
    EXPECT_EQ(amount(currency("$", 0, 0, 2), 110, 19), "$");
    EXPECT_EQ(amount(f, 110, 20), "ABCD1.10");
    // A symbol that fills its field without a terminator is read as four characters.
    stCurrencyFormat full = f;
    std::memcpy(full.symbol, "WXYZQ", 5);
    EXPECT_EQ(amount(full, 110, 20), "WXYZ1.10");
    // Without a database: the dollar with two decimals.
    char buf[24];
    FormatAmount(nullptr, -250, buf, sizeof buf);
    EXPECT_STREQ(buf, "($2.50)");
}

std::string rule(NBDatabase* db, unsigned kind, unsigned low, unsigned high) {
    char buf[cvfmt::kCyclicalBuffer];
    FormatCyclical(db, buf, st_cyc_time::Make(kind, low, high));
    return buf;
}

TEST_F(FormatTest, RecurrenceRules) {
    Desk dayFirst(0), monthFirst(1);
    // The weekly forms keep the weekday set in bits 9-15, bit 0 Sunday.
    const unsigned su = 1, mo = 2, tu = 4, we = 8, th = 16, fr = 32, sa = 64;
    // Kind 0 is weekly, 1 every second week, 2 monthly, 3 quarterly and 4 yearly. Up to three days
    // are named by three letters and four by two; from five on, the missing days follow 'Except'.
    // Ordinal 99 means the last one, and 11 to 13 take 'th' where 21 to 23 do not. In the yearly
    // form (2 << 4) | 5 is week 2 of month 5, weeks 5 and 7 both read as the last, and week 0
    // means a fixed date with its day in the high field.
    struct {
        NBDatabase* db;
        unsigned kind, low, high;
        const char* expect;
    } cases[] = {
        {nullptr, 0, 0, 0x7F, "Daily"},
        {nullptr, 1, 0, 0x7F, "Biwkly Mon-Sun"},
        {nullptr, 0, 0, mo | we | fr, "Wkly Mon Wed Fri"},
        {nullptr, 0, 0, mo | tu | we | th, "Wkly Mo Tu We Th"},
        {nullptr, 0, 0, mo | tu | we | th | fr, "Wkly Except Su Sa"},
        {nullptr, 0, 0, 0x7F & ~su, "Wkly Except Sun"},
        {nullptr, 1, 1, 0x7F & ~sa, "Biwkly Except Sat"},
        {nullptr, 0, 0, 0, "Wkly"},
        {nullptr, 1, 0, tu, "Biwkly Tue"},
        {nullptr, 1, 0, su | mo | tu | we, "Biwkly Su Mo Tu We"},
        {nullptr, 1, 0, tu | we | th | fr | sa, "Biwkly Except Su Mo"},
        // Monthly and quarterly: weekday (0 any day) in bits 2-8, ordinal in 9-15.
        {nullptr, 2, 2, 1, "1st Mon Of Mth"},
        {nullptr, 3, 0, 99, "Last Day Of Qtr"},
        {nullptr, 2, 0, 15, "15th Day Of Mth"},
        {nullptr, 2, 7, 99, "Last Sat Of Mth"},
        {nullptr, 2, 0, 2, "2nd Day Of Mth"},
        {nullptr, 2, 0, 3, "3rd Day Of Mth"},
        {nullptr, 2, 0, 4, "4th Day Of Mth"},
        {nullptr, 2, 0, 11, "11th Day Of Mth"},
        {nullptr, 2, 0, 12, "12th Day Of Mth"},
        {nullptr, 2, 0, 13, "13th Day Of Mth"},
        {nullptr, 2, 0, 20, "20th Day Of Mth"},
        {nullptr, 2, 0, 21, "21st Day Of Mth"},
        {nullptr, 2, 0, 22, "22nd Day Of Mth"},
        {nullptr, 2, 0, 23, "23rd Day Of Mth"},
        {nullptr, 2, 0, 31, "31st Day Of Mth"},
        {nullptr, 2, 8, 1, "Undefined"},     // weekday without a name
        {nullptr, 3, 127, 1, "Undefined"},
        // Yearly: a week rule (week in bits 4-6, month in 0-3 of the low field,
        // weekday in the high one), or a fixed date (month low, day high).
        {nullptr, 4, (2 << 4) | 5, 1, "2nd Sun In May"},
        {nullptr, 4, (5 << 4) | 5, 2, "Last Mon In May"},
        {nullptr, 4, (7 << 4) | 12, 6, "Last Fri In Dec"},
        {nullptr, 4, (1 << 4) | 13, 2, "Undefined"}, // month 13
        {nullptr, 4, (1 << 4) | 0, 2, "Undefined"},  // month 0
        {nullptr, 4, (1 << 4) | 5, 0, "Undefined"},  // weekday 0
        {nullptr, 4, (1 << 4) | 5, 8, "Undefined"},  // weekday 8
        {nullptr, 4, 1, 15, "Yearly Jan 15"},
        {monthFirst.db.get(), 4, 1, 15, "Yearly Jan 15"},
        {dayFirst.db.get(), 4, 1, 15, "Yearly 15 Jan"},
        {dayFirst.db.get(), 4, 12, 31, "Yearly 31 Dec"},
        {nullptr, 4, 0, 15, "Undefined"},
        {nullptr, 5, 0, 0, "Undefined"},
        {nullptr, 31, 0x7F, 0x7F, "Undefined"},
    };
    for (auto& c : cases)
        EXPECT_EQ(rule(c.db, c.kind, c.low, c.high), c.expect)
            << "kind " << c.kind << " low " << c.low << " high " << c.high;
}

TEST_F(FormatTest, WeeklyRulesNameTheRightDays) {
    // Every weekday set: the days named are the chosen ones (fewer than five)
    // or the others (five or six), in order from Sunday, cut to the length
    // the count asks for; nothing overruns the buffer.
    static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    for (unsigned mask = 0; mask < 128; ++mask) {
        const int n = std::popcount(mask);
        std::string expect = "Wkly";
        if (n == 7) {
            expect = "Daily";
        } else {
            const bool except = n >= 5;
            if (except) expect += " Except";
            // Two letters serve both four chosen days and the two that are missing from five; with
            // six chosen the single missing day gets three again.
            const size_t letters = (n == 4 || n == 5) ? 2 : 3;
            // A day is named when its bit differs from except. For Monday to Friday, mask 0x3E,
            // five bits are set and except is true, so the clear bits 0 and 6 give ' Su Sa'.
            for (unsigned d = 0; d < 7; ++d)
                if ((((mask >> d) & 1) != 0) != except) expect += " " + std::string(kDays[d], letters);
        }
        EXPECT_EQ(rule(nullptr, 0, 0, mask), expect) << mask;
        EXPECT_LT(rule(nullptr, 1, 0, mask).size(), size_t(cvfmt::kCyclicalBuffer));
    }
}

// result is the unit the text was written in: 0 days, 1 weeks, 2 months, 3 years, 4 minutes, 5
// hours, and -1 with 'No'.
struct IntervalCase {
    int32_t length;
    short mode, unit;
    const char* text;
    short result;
};

TEST_F(FormatTest, TimeIntervals) {
    // Values are cut, not rounded, and the sign is dropped. In mode 0, 90 hours are 3 days and 100
    // days are 14 weeks. In mode 1, 610 tenths are 61 minutes or 1.01 hours, while 600 stay '60M';
    // 100800000 are 1000 weeks and pass the cap of 999. In mode 2, INT32_MIN holds 214748364 whole
    // minutes, which are 3579139 hours and 24 minutes. Mode 3 turns zero days or hours into 'No'
    // but writes '0 Min' for minutes.
    const IntervalCase cases[] = {
        // Mode 0: whole days, weeks from 100 days on.
        {5, 0, 0, "5D", 0},
        {99, 0, 0, "99D", 0},
        {100, 0, 0, "14W", 1},
        {0, 0, 0, "0D", 0},
        {3, 0, 1, "21D", 0},
        {90, 0, 5, "3D", 0},
        {1439, 0, 4, "0D", 0},
        {-5, 0, 0, "5D", 0},
        {1000, 0, 1, "999W+", 1},
        {999, 0, 1, "999W", 1},
        // Mode 1: tenths of a minute in the best unit.
        {25, 1, 0, "2.50M", 4},
        {610, 1, 0, "1.01H", 5},
        {900, 1, 3, "1.50H", 5},
        {600, 1, 0, "60M", 4},
        {53, 1, 0, "5.30M", 4},
        {0, 1, 0, "0M", 4},
        {-900, 1, 0, "1.50H", 5},
        {600000, 1, 0, "41.66D", 0},
        {14400000, 1, 0, "142.85W", 1},
        {100800000, 1, 0, "999W+", 1},
        {INT32_MIN, 1, 0, "999W+", 1},
        // Mode 2: hours and minutes, the tenths dropped.
        {900, 2, 0, "1:30", 4},
        {5, 2, 0, "0:00", 4},
        {0, 2, 1, "0:00", 4},
        {INT32_MIN, 2, 0, "3579139:24", 4},
        // Mode 3: the length as given with its word.
        {0, 3, 0, "No", -1},
        {0, 3, 5, "No", -1},
        {1, 3, 0, "1 Day", 0},
        {2, 3, 0, "2 Days", 0},
        {1, 3, 1, "1 Week", 1},
        {3, 3, 1, "3 Wks", 1},
        {1, 3, 2, "1 Mth", 2},
        {2, 3, 2, "2 Mths", 2},
        {1, 3, 3, "1 Year", 3},
        {4, 3, 3, "4 Yrs", 3},
        {0, 3, 4, "0 Min", 4},
        {45, 3, 4, "45 Mins", 4},
        {1, 3, 5, "1 Hour", 5},
        {5, 3, 5, "5 Hrs", 5},
        {-2, 3, 0, "2 Days", 0},
        {2, 3, 9, "2", 9},
        {2, 3, -1, "2", -1},
        {INT32_MIN, 3, 4, "2147483648 Mins", 4},
    };
    for (auto& c : cases) {
        char buf[cvfmt::kIntervalBuffer];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(FormatTimeInterval(buf, c.length, c.mode, c.unit, 77), c.result)
            << c.length << " mode " << c.mode;
        EXPECT_STREQ(buf, c.text) << c.length << " mode " << c.mode;
    }
    // Any other mode writes nothing and gives the unit back.
    char buf[cvfmt::kIntervalBuffer] = "keep";
    EXPECT_EQ(FormatTimeInterval(buf, 30, 4, 2), 2);
    EXPECT_STREQ(buf, "keep");
}

TEST_F(FormatTest, ElapsedTime) {
    // Now is 1995-01-15 10:00.
    struct {
        un_date_time start;
        int32_t a, b;
        int stopped;
        const char* text;
        int32_t result;
    } cases[] = {
        {D(1995, 1, 15, 540), 0, 0, 0, "60M", 600},
        {D(1995, 1, 15, 540), 100, 50, 0, "55M", 550},
        {D(1995, 1, 14, 600), 0, 0, 0, "24H", 14400},
        {D(1995, 1, 15, 540), 900, 0, 1, "1.50H", 900},
        {D(1995, 1, 15, 540), 900, 25, 1, "1.54H", 925},
        {D(1995, 1, 15, 660), 0, 0, 0, "0M", 0}, // starts in the future
        {D(1995, 1, 15, 540), 0, -700, 0, "0M", 0},
        {D(0, 0, 0), 0, 25, 0, "2.50M", 25},     // never started
        {D(0, 0, 0), 0, 25, 1, "None", 25},
        {D(0, 0, 0), 0, 0, 0, "0M", 0},
    };
    // While running, the result is the time since start, less a, plus b, in tenths of a minute and
    // held at 0 from below: 9:00 to 10:00 is 600, and a = 100 with b = 50 makes it 550. Once
    // stopped, the clock no longer counts and the result is a + b: 900 + 25 = 925 tenths, or
    // '1.54H'. A stopped entry without a start reads 'None' yet still returns its 25.
    for (auto& c : cases) {
        char buf[cvfmt::kIntervalBuffer];
        EXPECT_EQ(FormatElapsedTime(nullptr, buf, c.start, c.a, c.b, c.stopped, 1, 0), c.result)
            << c.text;
        EXPECT_STREQ(buf, c.text);
    }
}

TEST_F(FormatTest, DayOfYearAndWeekNumber) {
    // The second number counts the days left including the day itself: March 20 is day 31 + 28 +
    // 20 = 79, and 365 - 79 + 1 = 287. A new week starts on Monday, and days before the year's
    // first Monday belong to week 1, so January 9 opens week 2. At length 7 the day text is cut
    // within its number, while the week number is left out whole, since 'Week 12' needs eight
    // bytes.
    struct {
        un_date_time date;
        short length;
        const char* days;
        const char* week;
    } cases[] = {
        {D(1995, 1, 15), 20, "Day  15/351", "Week 2"},
        {D(1995, 1, 1), 20, "Day   1/365", "Week 1"},  // a Sunday, before the first Monday
        {D(1995, 1, 2), 20, "Day   2/364", "Week 1"},  // the first Monday
        {D(1995, 1, 9), 20, "Day   9/357", "Week 2"},
        {D(1995, 3, 20), 20, "Day  79/287", "Week 12"},
        {D(1996, 12, 31), 20, "Day 366/  1", "Week 53"},
        {D(1996, 2, 29), 20, "Day  60/307", "Week 9"},
        {D(2099, 12, 31), 20, "Day 365/  1", "Week 52"},
        {D(1753, 1, 1), 20, "Day   1/365", "Week 1"},
        {D(1995, 3, 20), 8, "Day  79", "Week 12"},
        {D(1995, 3, 20), 7, "Day  7", "Week"},         // no room for the number
        {D(1995, 13, 1), 20, "Day", "Week"},
        {D(1995, 0, 1), 20, "Day", "Week"},
        {D(1995, 1, 0), 20, "Day", "Week"},
    };
    for (auto& c : cases) {
        char buf[24];
        FormatDaysInYear(nullptr, c.date, buf, c.length);
        EXPECT_STREQ(buf, c.days) << c.date.Month() << "/" << c.date.Day();
        FormatWeekNum(nullptr, c.date, buf, c.length);
        EXPECT_STREQ(buf, c.week) << c.date.Month() << "/" << c.date.Day();
    }
    char buf[8] = "keep";
    FormatWeekNum(nullptr, D(1995, 1, 15), buf, 4);
    EXPECT_STREQ(buf, "keep");
}

TEST_F(FormatTest, Priorities) {
    // Tens become a letter, A for 10, and units a digit, and a zero in either place is not shown:
    // 95 is 'I5' and 254 is 'Y4'. 0 and 100 have words of their own, so 100 is 'Lo' and not 'J',
    // and values outside 0 to 254 give 'No'.
    struct {
        short priority;
        const char* expect;
    } cases[] = {
        {0, "Hi"}, {1, "1"},   {9, "9"},     {10, "A"},   {15, "A5"}, {20, "B"}, {95, "I5"},
        {99, "I9"}, {100, "Lo"}, {101, "J1"}, {254, "Y4"}, {255, "No"}, {-1, "No"}, {256, "No"},
    };
    for (auto c : cases) {
        char buf[4] = {'x', 'x', 'x', 'x'};
        FormatPriority(c.priority, buf);
        EXPECT_STREQ(buf, c.expect) << c.priority;
        // The third byte is 0 even after a text of one letter, and the fourth stays untouched:
        // three bytes are all the formatter may use.
        EXPECT_EQ(buf[2], '\0');
        EXPECT_EQ(buf[3], 'x');
    }
}

TEST_F(FormatTest, ScaledReals) {
    // The value is divided by the scale and shown with three decimals: 7 / 4 is 1.750. A scale of
    // 0 gives what a scale of 1 would, instead of dividing by zero.
    struct {
        uint16_t value;
        short scale;
        const char* expect;
    } cases[] = {
        {1500, 1000, "1.500"}, {65535, 1000, "65.535"}, {7, 4, "1.750"},
        {5, 0, "5.000"},       {0, 1000, "0.000"},      {65535, 1, "65535.000"},
    };
    for (auto c : cases) {
        char buf[cvfmt::kRealBuffer];
        FormatReal(buf, c.value, c.scale);
        EXPECT_STREQ(buf, c.expect);
    }
    EXPECT_EQ(UnFormatReal("1.500", 1000), 1500);
    EXPECT_EQ(UnFormatReal("2.5", 1000), 2005); // the digits after the point are thousandths
    EXPECT_EQ(UnFormatReal("3", 100), 300);
    EXPECT_EQ(UnFormatReal(" 1.250", 2000), 2500);
    // The fraction is scaled as well: 1 * 100 + 250 * 100 / 1000 = 125.
    EXPECT_EQ(UnFormatReal("1.250", 100), 125);
    EXPECT_EQ(UnFormatReal("2.500", 100), 250);
    EXPECT_EQ(UnFormatReal("0.750", 1500), 1125);
    EXPECT_EQ(UnFormatReal("", 1000), 0);
    EXPECT_EQ(UnFormatReal(nullptr, 1000), 0);
    // Every value written at scale 1000 reads back.
    for (unsigned v = 0; v <= 65535; ++v) {
        char buf[cvfmt::kRealBuffer];
        FormatReal(buf, uint16_t(v), 1000);
        ASSERT_EQ(uint16_t(UnFormatReal(buf, 1000)), v) << buf;
    }
    // And at a scale below 1000, whose fraction is a whole number of thousandths.
    for (unsigned v = 0; v <= 32767; ++v) {
        char buf[cvfmt::kRealBuffer];
        FormatReal(buf, uint16_t(v), 100);
        // At scale 100 one step is 0.010, so 32767 is written as 327.670 and three decimals lose
        // nothing.
        ASSERT_EQ(uint16_t(UnFormatReal(buf, 100)), v) << buf;
    }
}

} // namespace
