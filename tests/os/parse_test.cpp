/*
 * Runs CVParser over tables of typed text and compares the return code, the kind of result and the
 * value for times, durations, dates, numbers, money, lead times and priorities. A manual clock
 * supplies now and today wherever the expected value depends on them. Return code 0 means the text
 * was taken, -1 that it was refused, and 215 that the call itself was wrong. The tables read the
 * parsed value just for accepted text, and most failures print the text of the row that caused
 * them.
 */
#include <gtest/gtest.h>

#include <string>

#include "os/cvparse.h"
#include "tests/support/testsupport.h"

namespace {

using P = CVParser;

// The default minute, 2047, marks a date that holds no time; it is also the minute ParseTime gives
// for an empty text.
un_date_time D(unsigned y, unsigned m, unsigned d, unsigned minute = 2047) {
    return un_date_time::Make(y, m, d, minute);
}

std::string show(un_date_time d) {
    return std::to_string(d.Year()) + "-" + std::to_string(d.Month()) + "-" + std::to_string(d.Day()) +
           " @" + std::to_string(d.Minute());
}

// Today is Wednesday 1996-07-10, 13:45.
class Parser : public ::testing::Test {
protected:
    // Set anew before each test. 13:45 is minute 825, the value expected for "now" and the start
    // of moves that have no time to start from.
    void SetUp() override { clock.set(1996, 7, 10, 13, 45); }
    cvtest::ManualClock clock;
};

TEST_F(Parser, TimesOfDay) {
    // Minutes are counted from midnight: "930" is 9 * 60 + 30 = 570. With flag 0 a bare 3 is taken
    // as afternoon (900) while 7 stays in the morning (420); with flag 1 the 3 is 180. Midnight as
    // a word is the end of the day, 1440, whereas "12 AM" is 0. "24" is accepted as 1440, but one
    // minute more is refused.
    struct {
        const char* text;
        int flag;
        short rc;
        short minute;
    } cases[] = {
        {"3", 0, 0, 900},         {"3 AM", 0, 0, 180},      {"12 AM", 0, 0, 0},
        {"12 MIDNIGHT", 0, 0, 1440}, {"7", 0, 0, 420},      {"1:75", 0, -1, 0},
        {"930", 0, 0, 570},       {"1445", 0, 0, 885},      {"3:30 pm", 0, 0, 930},
        {"9.15", 0, 0, 555},      {"  noon ", 0, 0, 720},   {"mid", 0, 0, 1440},
        {"now", 0, 0, 825},       {"12 noon", 0, 0, 720},   {"11 noon", 0, -1, 0},
        {"12:30 midnight", 0, -1, 0}, {"24", 0, 0, 1440},   {"25", 0, -1, 0},
        {"24:01", 0, -1, 0},      {"3/4", 0, -1, 0},        {"13 PM", 0, -1, 0},
        {"3", 1, 0, 180},         {"2:05 a", 0, 0, 125},    {"12 p", 0, 0, 720},
        {"0", 0, 0, 0},           {"12345", 0, -1, 0},      {"no", 0, 0, 2047},
        {"", 0, 0, 2047},         {"noo", 0, 0, 720},       {"no way", 0, -1, 0},
        {"3 xm", 0, -1, 0},       {"3:30 pm extra", 0, -1, 0},
    };
    for (auto c : cases) {
        P::eParseResult r;
        // 100 is not an expected value in the table, so an accepted text that wrote nothing would
        // show.
        short minute = 100;
        short rc = P::ParseTime(&r, 0, &minute, 0, c.text, c.flag);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0) { EXPECT_EQ(minute, c.minute) << c.text; }
    }
}

TEST_F(Parser, RelativeTimes) {
    // From minute 600, "+23 h" would reach 1980 and is held at 1440; "-15 m" from 10 is held at 0.
    // "+2 h" with no time passed in starts at 825 and gives 945.
    struct {
        const char* text;
        int negate;
        short minute, base;
        short want;
    } cases[] = {
        {"+30 M", 0, 600, 0, 630},    // signed: from the minute passed in
        {"+2 h", 0, 2047, 0, 945},    // ... or now when it holds no time
        {"-15 m", 0, 10, 0, 0},       // kept within the day
        {"+23 h", 0, 600, 0, 1440},
        {"45 m", 0, 600, 600, 645},   // unsigned: from the base
        {"45 m", 1, 600, 600, 555},   // negated
        {"1.5 h", 0, 0, 60, 150},
    };
    for (auto c : cases) {
        P::eParseResult r;
        // The minute is both input and output: a signed text moves it, an unsigned one replaces it
        // with a value reckoned from the base.
        short m = c.minute;
        ASSERT_EQ(P::ParseTime(&r, c.negate, &m, c.base, c.text, 0), 0) << c.text;
        EXPECT_EQ(r, P::eResultRelative) << c.text;
        EXPECT_EQ(m, c.want) << c.text;
    }
}

TEST_F(Parser, Durations) {
    // Amounts are in tenths of a minute: 1.5 hours are 90 minutes, thus 900, and a week is 10080
    // minutes, thus 100800. The sign is 0 for none, 1 for minus and 2 for plus, and a minus also
    // makes the amount negative. A bare number is refused for lack of a unit, but 1:30 is read as
    // hours and minutes.
    struct {
        const char* text;
        short rc;
        char sign;
        int32_t amount;
    } cases[] = {
        {"+1.5 H", 0, 2, 900},  {"90 m", 0, 0, 900},      {"2 days", 0, 0, 28800},
        {"1:30", 0, 0, 900},    {"1:30 hrs", 0, 0, 900},  {"1 w", 0, 0, 100800},
        {"-3 h", 0, 1, -1800},  {"0.25h", 0, 0, 150},     {"999 m", 0, 0, 9990},
        {"90", -1, 0, 0},       {"1.5", -1, 0, 0},        {"1000 m", -1, 0, 0},
        {"1 mo", -1, 0, 0},     {"1:30 m", -1, 0, 0},     {"1:75", -1, 0, 0},
        {"2 h 3", -1, 0, 0},    {"none", 0, 0, 0},        {"", 0, 0, 0},
        {"3 pm", -1, 0, 0},
    };
    for (auto c : cases) {
        ST_TIME_RETURN_VAL v;
        short rc = P::ParseRealTI(&v, c.text);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc != 0) continue;
        // The unit is M whatever unit was typed, even for an empty text, because the amount has
        // already been converted.
        EXPECT_EQ(v.unit, 'M') << c.text;
        EXPECT_EQ(v.sign, c.sign) << c.text;
        EXPECT_EQ(v.amount, c.amount) << c.text;
    }
}

TEST_F(Parser, DurationsInMonthsTimesOrDates) {
    struct {
        const char* text;
        P::eParseResult result;
        // Whole minutes here, not the tenths ParseRealTI gives: 3 hours are 180. A month counts as
        // 30 days, so "2 mo" is 2 * 30 * 1440 = 86400.
        int32_t value; // minutes for results 5 and 6
        un_date_time date;
    } cases[] = {
        {"2 mo", P::eResultRelative, 86400, {}},
        {"2 mths", P::eResultRelative, 86400, {}},
        {"3 h", P::eResultRelative, 180, {}},
        {"1.5 d", P::eResultRelative, 2160, {}},
        {"3:30", P::eResultTime, 930, {}},
        {"7/15/96", P::eResultDate, 0, D(1996, 7, 15)},
        {"dec 15", P::eResultDate, 0, D(1996, 12, 15)},
    };
    for (auto c : cases) {
        P::eParseResult r;
        // ParseField writes through an untyped pointer, and the kind of result decides what is
        // stored there. The union has room for each kind this test expects.
        union {
            un_date_time date;
            ST_TIME_RETURN_VAL amount;
            int16_t minute;
        } out{};
        ASSERT_EQ(P::ParseField(&r, 1, &out, 0, c.text, P::eEditDuration, nullptr, eWeekStartSunday, 0, 1), 0)
            << c.text;
        // Has to stop the test on a mismatch, since the kind says which member of the union may be
        // read.
        ASSERT_EQ(r, c.result) << c.text;
        if (r == P::eResultRelative) { EXPECT_EQ(out.amount.amount, c.value) << c.text; }
        if (r == P::eResultTime) { EXPECT_EQ(out.minute, c.value) << c.text; }
        if (r == P::eResultDate) { EXPECT_EQ(out.date, c.date) << c.text << " got " << show(out.date); }
    }
}

TEST_F(Parser, Dates) {
    // A bare weekday is the next one after today, so "wed" on a Wednesday is the 17th. Without a
    // year, "may 1" lies 70 days back and stays in 1996, while "1 mar" lies 131 days back and
    // moves to 1997. A two-digit year goes to the nearest century: 47 is 49 years back as 1947 but
    // 51 ahead as 2047. Moves by months stop at the month's last day, so January 31 plus one month
    // is February 29.
    struct {
        const char* text;
        // Decides the order of figures alone: 15/3/97 needs 0 and 3/15/97 needs 1. A month given
        // by name is found on either side of the day.
        int monthFirst;
        // Sets which week "this" means: on Wednesday the 10th, "this sun" is the 7th when weeks
        // start on Sunday and the 14th when they start on Monday.
        eCalWeekStart start;
        // The date handed in. It supplies the minute and the starting point of signed moves; the
        // 1990 dates would show up if another text started from it by mistake.
        un_date_time from;
        short rc;
        un_date_time want;
    } cases[] = {
        {"today", 1, eWeekStartSunday, D(1990, 1, 1, 77), 0, D(1996, 7, 10, 77)},
        {"tom", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 11)},
        {"Yesterday", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 9)},
        {"fri", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 12)},
        {"wed", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 17)}, // a week on
        {"this mon", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 8)},
        {"next mon", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 15)},
        {"last fri", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 5)},
        {"this sun", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 7)},
        {"this sun", 1, eWeekStartMonday, D(1990, 1, 1), 0, D(1996, 7, 14)},
        {"th sat", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 13)},
        {"15 aug", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 8, 15)},
        {"may 1", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 5, 1)},
        // Without a year: more than 90 days away tries last year, then this
        // year, or next year when the date is past.
        {"jan 15", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1997, 1, 15)},
        {"dec 1", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 12, 1)},
        {"1 mar", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1997, 3, 1)},
        {"15 dec", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 12, 15)}, // not 15 days
        {"15/3/97", 0, eWeekStartSunday, D(1990, 1, 1), 0, D(1997, 3, 15)},
        {"3/15/97", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1997, 3, 15)},
        {"3-15-1997", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1997, 3, 15)},
        {"1/1/99", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1999, 1, 1)},
        {"1/1/46", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(2046, 1, 1)}, // tie: 20yy
        {"1/1/47", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1947, 1, 1)},
        {"2/29/96", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 2, 29)},
        {"tuesday, march 15, 1994", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1994, 3, 15)},
        {"Sat 15 Jan 2000", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(2000, 1, 15)},
        {"september 9 2099", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(2099, 9, 9)},
        // Relative dates: signed from the date passed in, unsigned from today.
        {"-2 w", 1, eWeekStartSunday, D(1996, 7, 20, 5), 0, D(1996, 7, 6, 5)},
        {"2 w", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 24)},
        {"+1 mo", 1, eWeekStartSunday, D(1996, 1, 31), 0, D(1996, 2, 29)},
        {"-1 month", 1, eWeekStartSunday, D(1996, 3, 31), 0, D(1996, 2, 29)},
        {"3 d", 1, eWeekStartSunday, D(1990, 1, 1), 0, D(1996, 7, 13)},
        {"+3 d", 1, eWeekStartSunday, D(0, 0, 0), 0, D(1996, 7, 13)}, // no year: from today
        // Refused.
        {"2/30/96", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"2/29/97", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"13/1/96", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"1/1/1752", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"1/1/2100", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"1/1/996", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"1:1:96", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"1.5 w", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"3 h", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"15", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"xyz 15", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"next", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"soon", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"1 2 3 4 5 6", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
        {"12345678901234567890", 1, eWeekStartSunday, D(1990, 1, 1), -1, {}},
    };
    for (auto c : cases) {
        P::eParseResult r;
        un_date_time d = c.from;
        short rc = P::ParseDate(&r, 0, &d, c.text, c.start, c.monthFirst);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc != 0) continue;
        EXPECT_EQ(r, P::eResultDate) << c.text;
        // The minute of the date passed in is kept.
        un_date_time want = c.want;
        // The table states the wanted day; the minute is taken over from the date passed in, such
        // as 77 in the first row.
        want.SetMinute(c.from.Minute());
        EXPECT_EQ(d, want) << c.text << " got " << show(d);
    }
}

TEST_F(Parser, DatesWithoutText) {
    P::eParseResult r;
    un_date_time d = D(1990, 4, 5, 600);
    ASSERT_EQ(P::ParseDate(&r, 0, &d, "none", eWeekStartSunday, 1), 0);
    EXPECT_EQ(r, P::eResultNothing);
    // The result kind says nothing, yet the date is set to today and keeps its minute.
    EXPECT_EQ(d, D(1996, 7, 10, 600));
    d = D(1990, 4, 5, 600);
    ASSERT_EQ(P::ParseDate(&r, 1, &d, "", eWeekStartSunday, 1), 0);
    // With the second argument 1 the year becomes 0 instead, and month, day and minute stay.
    EXPECT_EQ(d, D(0, 4, 5, 600));
    // ParseField without the none flag refuses an empty text.
    un_date_time out = D(1990, 4, 5);
    EXPECT_EQ(P::ParseField(&r, 0, &out, 0, "  ", P::eEditDate, nullptr, eWeekStartSunday, 0, 1), -1);
    // A signed move from a date without a valid year starts from today.
    out = D(0, 4, 5, 9);
    ASSERT_EQ(P::ParseField(&r, 0, &out, 0, "+1 w", P::eEditDate, nullptr, eWeekStartSunday, 0, 1), 0);
    // Seven days on from July 10, not from the April date handed in, whose minute 9 is still kept.
    EXPECT_EQ(out, D(1996, 7, 17, 9));
}

TEST(ParserCentury, NearestCentury) {
    // Not a Parser fixture test, because it needs a today after the turn of the century.
    cvtest::ManualClock clock;
    clock.set(2001, 3, 1);
    P::eParseResult r;
    un_date_time d = D(2001, 3, 1);
    ASSERT_EQ(P::ParseDate(&r, 0, &d, "6/1/99", eWeekStartSunday, 1), 0);
    EXPECT_EQ(d, D(1999, 6, 1));
    ASSERT_EQ(P::ParseDate(&r, 0, &d, "6/1/51", eWeekStartSunday, 1), 0);
    // 1951 and 2051 are both 50 years from 2001, and the tie goes to the later one. With 52 the
    // distances are 49 and 51, so 1952 wins.
    EXPECT_EQ(d, D(2051, 6, 1));
    ASSERT_EQ(P::ParseDate(&r, 0, &d, "6/1/52", eWeekStartSunday, 1), 0);
    EXPECT_EQ(d, D(1952, 6, 1));
}

TEST(ParserNumbers, Integers) {
    // The largest value is that of a signed 32-bit number, and one more is refused. No text and
    // "None" count as 0, signs are refused, and "last" means nothing to plain ParseInt.
    struct {
        const char* text;
        short rc;
        long value;
    } cases[] = {
        {"42", 0, 42},           {" 007 ", 0, 7},       {"", 0, 0},          {"None", 0, 0},
        {"2147483647", 0, 2147483647L}, {"2147483648", -1, 0}, {"99999999999999999999", -1, 0},
        {"4x", -1, 0},           {"-4", -1, 0},          {"4 5", -1, 0},      {"last", -1, 0},
    };
    for (auto c : cases) {
        long v = -99;
        short rc = P::ParseInt(c.text, &v);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0) { EXPECT_EQ(v, c.value) << c.text; }
    }
    long v = 0;
    ASSERT_EQ(P::ParseIntPlusLast("Last", 31, &v), 0);
    EXPECT_EQ(v, 31);
    // One letter is enough for "last". The limit replaces just that word: 12 below passes
    // unchanged although the limit is 5.
    ASSERT_EQ(P::ParseIntPlusLast("l", 5, &v), 0);
    EXPECT_EQ(v, 5);
    ASSERT_EQ(P::ParseIntPlusLast("12", 5, &v), 0);
    EXPECT_EQ(v, 12);
}

TEST(ParserNumbers, Money) {
    stCurrencyFormat dm;
    // The symbol matches without regard to case, as "dm 1,25" shows, and with this format a point
    // no longer serves as the decimal sign.
    std::snprintf(dm.symbol, sizeof dm.symbol, "DM");
    dm.decimal = ',';
    stCurrencyFormat dollar;
    // Values are in thousandths: 12.5 is 12500. Further decimals are cut, not rounded, so 12.3456
    // gives 12345. The result has to fit 32 bits, which allows 2147483.647 but not 2147484. A
    // symbol may stand before or after the figures but not alone.
    struct {
        const char* text;
        const stCurrencyFormat* fmt;
        short rc;
        long value;
    } cases[] = {
        {"12.5", nullptr, 0, 12500},       {"12.50", &dollar, 0, 12500},
        {"$12.50", &dollar, 0, 12500},     {"12.50 $", &dollar, 0, 12500},
        {"0.005", nullptr, 0, 5},          {"12.3456", nullptr, 0, 12345},
        {".5", nullptr, 0, 500},           {"7", nullptr, 0, 7000},
        {"1,5", &dm, 0, 1500},             {"dm 1,25", &dm, 0, 1250},
        {"1.5", &dm, -1, 0},               {"12.5.3", nullptr, -1, 0},
        {".", nullptr, -1, 0},             {"2147483.647", nullptr, 0, 2147483647L},
        {"2147484", nullptr, -1, 0},       {"99999999999999999999", nullptr, -1, 0},
        {"abc", nullptr, -1, 0},           {"-5", nullptr, -1, 0},
        {"$", &dollar, -1, 0},             {"1 000", nullptr, -1, 0},
    };
    for (auto c : cases) {
        long v = -99;
        short rc = P::ParseCurrency(c.text, 0, &v, c.fmt);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0) { EXPECT_EQ(v, c.value) << c.text; }
    }
    long v = -1;
    // The second argument decides whether "none" may stand for an amount: refused with 0, zero
    // with 1.
    EXPECT_EQ(P::ParseCurrency("none", 0, &v, &dollar), -1);
    ASSERT_EQ(P::ParseCurrency("none", 1, &v, &dollar), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(P::ParseReal("3.25", 1, &v), 0);
    EXPECT_EQ(v, 3250);
    ASSERT_EQ(P::ParseReal("", 1, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(P::ParseReal("", 0, &v), -1);
    // The raw result of the money kind.
    P::eParseResult r;
    int32_t out = 0;
    ASSERT_EQ(P::ParseField(&r, 0, &out, 0, "12.5", P::eEditMoney, nullptr, eWeekStartSunday, 0, 1), 0);
    EXPECT_EQ(r, P::eResultMoney);
    EXPECT_EQ(out, 12500);
}

TEST(ParserNumbers, LeadTimes) {
    // M means months from ParseIntTI and minutes from ParseHoursMinTI, so the unit can be read
    // only with the parser in mind. The first takes up to 999, the second up to 99. No text or
    // "none" gives zero in the smallest unit of each, D or M.
    struct {
        const char* text;
        bool minutes;
        short rc;
        char unit;
        int32_t amount;
    } cases[] = {
        {"3 days", false, 0, 'D', 3},  {"2 w", false, 0, 'W', 2},   {"1 month", false, 0, 'M', 1},
        {"999 y", false, 0, 'Y', 999}, {"1 min", false, -1, 0, 0},  {"1000 d", false, -1, 0, 0},
        {"5", false, -1, 0, 0},        {"0", false, 0, 'D', 0},     {"none", false, 0, 'D', 0},
        {"", false, 0, 'D', 0},        {"3 h", false, -1, 0, 0},    {"2 d 3", false, -1, 0, 0},
        {"15 min", true, 0, 'M', 15},  {"2 hours", true, 0, 'H', 2}, {"1 mo", true, -1, 0, 0},
        {"100 m", true, -1, 0, 0},     {"99 m", true, 0, 'M', 99},  {"3 d", true, -1, 0, 0},
        {"No", true, 0, 'M', 0},
    };
    for (auto c : cases) {
        ST_TIME_RETURN_VAL v;
        short rc = c.minutes ? P::ParseHoursMinTI(c.text, &v) : P::ParseIntTI(c.text, &v);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc != 0) continue;
        EXPECT_EQ(v.unit, c.unit) << c.text;
        EXPECT_EQ(v.amount, c.amount) << c.text;
        EXPECT_EQ(v.sign, 0) << c.text;
    }
}

TEST(ParserNumbers, Priorities) {
    // A letter from a to i counts tens and a digit after it ones: b5 is 2 * 10 + 5 = 25 and I9 is
    // 99. High is 0, low is 100 and none is 255. "a0" is refused unless zero is allowed, and then
    // equals plain "a", 10.
    struct {
        const char* text;
        int allowZero;
        short rc;
        short value;
    } cases[] = {
        {"b5", 0, 0, 25},   {"j", 0, -1, 0},    {" HI", 0, 0, 0},   {"\thigh", 0, 0, 0},
        {"low", 0, 0, 100}, {"none", 0, 0, 255}, {"", 0, 0, 255},   {"100", 0, 0, 100},
        {"7", 0, 0, 7},     {"42", 0, 0, 42},   {"a", 0, 0, 10},    {"I9", 0, 0, 99},
        {"a0", 0, -1, 0},   {"a0", 1, 0, 10},   {"b55", 0, -1, 0},  {"101", 0, -1, 0},
        {"5x", 0, -1, 0},   {"ab", 0, -1, 0},
    };
    for (auto c : cases) {
        short v = -7;
        short rc = P::ParsePriority(&v, c.text, c.allowZero);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0) { EXPECT_EQ(v, c.value) << c.text; }
    }
}

TEST(ParserNumbers, BadArguments) {
    P::eParseResult r;
    int32_t out;
    // No place for the result is a fault of the call, hence 215; the unusable edit kind below
    // gives -1, like a refused text.
    EXPECT_EQ(P::ParseField(&r, 1, nullptr, 0, "1", P::eEditInteger, nullptr, eWeekStartSunday, 0, 1), 215);
    EXPECT_EQ(P::ParseField(&r, 1, &out, 0, "1", static_cast<P::eEditType>(1), nullptr, eWeekStartSunday, 0, 1), -1);
    long v;
    EXPECT_EQ(P::ParseInt(nullptr, &v), 0); // no text: nothing
    EXPECT_EQ(v, 0);
    // Far longer than a real entry, to show that length alone leads to a refusal and not to an
    // overrun.
    std::string longText(5000, '7');
    EXPECT_EQ(P::ParseInt(longText.c_str(), &v), -1);
    ST_TIME_RETURN_VAL t;
    EXPECT_EQ(P::ParseRealTI(&t, longText.c_str()), -1);
}

} // namespace
