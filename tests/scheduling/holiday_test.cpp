// The holiday calendar: the built-in calendar and its stored bytes, the
// tables' limits and cascades, the walks, damaged records and the lock of
// the record between workstations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/scheduling/holiday.h"
#include "db/storage/lebytes.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kprofile.h"
#include "tests/database/member_support.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono;

// The tables follow the header without gaps, so each offset is the previous one plus that table's
// size. With a 14-byte header and tables of 3902, 2450 and 16002 bytes, the lists start at 3916,
// the dates at 6366 and the holidays at 22368. The tests below add field positions to these to
// check or damage single bytes.
constexpr unsigned kTables = NBHolidays::kHeaderBytes;
constexpr unsigned kLists = kTables + NBHolidayCountries::kBytes;
constexpr unsigned kDates = kLists + NBHolidayCountryLists::kBytes;
constexpr unsigned kNames = kDates + NBHolidayDates::kBytes;

// One workstation on the general-record store of `base`, whose records 1 to
// 29 exist (29 the holidays).
struct Desk : mbtest::Desk {
    CVError Open(const std::string& base, bool create) {
        CVError rc = mbtest::Desk::Open(base, create);
        // A new store has to hand out the record numbers in sequence, because the calendar looks
        // for its record under a fixed number. A number out of turn ends the loop with -1. Without
        // create the loop is skipped and the records already in the store are used.
        for (int32_t rec = 1; create && rc == 0 && rec <= NBHolidays::kRecNo; ++rec)
            if (alloc(rec == NBHolidays::kRecNo ? NBHolidays::kRecType : 2040) != rec) rc = -1;
        return rc;
    }
    NBHolidays& hol() { return db.GetHolidays(); }
    Bytes body() { return mbtest::Desk::body(NBHolidays::kRecNo); }
    void put(const Bytes& b) { mbtest::Desk::put(NBHolidays::kRecNo, b); }
};

// Encodes the tables in memory as the full record. Comparing two images therefore compares the
// whole calendar, which is how the tests show that a refused call or a failed read changed
// nothing.
Bytes image(const NBHolidays& h) {
    Bytes out(NBHolidays::kRecordBytes);
    h.Encode(out.data());
    return out;
}

std::string label(NBHolidays& h, stHolidayID id) {
    char buf[64];
    h.GetHolidayLabel(id, buf, sizeof buf);
    return buf;
}

// Compares the label exactly, case and trailing blanks included, so "Thanksgiving" and
// "Thanksgiving " are two different holidays here. It runs the calendar's own by-holiday walk, so
// calling it inside a loop over that walk would move the loop's position.
stHolidayID holidayNamed(NBHolidays& h, const std::string& name) {
    for (stHolidayID id = h.GetFirstHolidayByHoliday(); id >= 0; id = h.GetNextHolidayByHoliday())
        if (label(h, id) == name) return id;
    return -1;
}

// Collects abbreviations in a set, so callers need not know the order of the list. Two countries
// with the same abbreviation would count as one, which matters for countries added by label alone:
// "United States" becomes "Uni".
std::set<std::string> countriesOf(NBHolidays& h, stHolidayID id) {
    std::set<std::string> out;
    char abbr[8];
    for (stCountryID c = h.GetFirstCountryForHoliday(id); c >= 0; c = h.GetNextCountryForHoliday()) {
        h.GetCountryAbbreviation(c, abbr, sizeof abbr);
        out.insert(abbr);
    }
    return out;
}

// Keeps the order in which the calendar walks the dates, and callers index the result by year:
// entry 0 is 1995 and entry 6 is 2001 in the built-in calendar. The time of day is dropped.
std::vector<year_month_day> datesOf(NBHolidays& h, stHolidayID id) {
    std::vector<year_month_day> out;
    for (stDateID d = h.GetFirstDateForHoliday(id); d >= 0; d = h.GetNextDateForHoliday()) {
        un_date_time t = h.GetDate(d);
        out.push_back(year{int(t.Year())} / month{t.Month()} / day{t.Day()});
    }
    return out;
}

// The rules the built-in dates follow, as an oracle independent of the
// table: Easter by the Gregorian computus, weekdays by the standard
// library's calendar.
year_month_day easter(int y) {
    // For 2000: a = 5, b = 20, c = 0, d = 5, e = 0, f = 1 and g = 6, which gives h = 119 % 30 =
    // 29.
    int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
    // Continuing with 2000, i and k are 0 and l = (32 - 29) % 7 = 3.
    int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
    // Here m = 390 / 451 = 0, so the sum is 29 + 3 + 114 = 146. Then 146 / 31 = 4 is the month and
    // 146 % 31 + 1 = 23 the day: April 23, 2000.
    int m = (a + 11 * h + 22 * l) / 451, mo = (h + l - 7 * m + 114) / 31, da = (h + l - 7 * m + 114) % 31 + 1;
    return year{y} / mo / da;
}
// The index n counts from 1. The rules ask for at most the fourth such weekday, which exists in
// every month.
year_month_day nth(int y, unsigned m, weekday w, unsigned n) { return year_month_day{year{y} / m / w[n]}; }
year_month_day lastOf(int y, unsigned m, weekday w) { return year_month_day{year{y} / m / w[last]}; }
// Goes through a day count, so the step may cross a month's end: 46 days before April 23, 2000 is
// March 8, that year's Ash Wednesday.
year_month_day shift(year_month_day d, int days) { return year_month_day{sys_days{d} + std::chrono::days{days}}; }

using Rule = year_month_day (*)(int);
// The keys have to match the built-in labels to the letter, including the trailing blank that
// tells the American Thanksgiving from the Canadian one. The map is built once, on the first call.
const std::map<std::string, Rule>& rules() {
    static const std::map<std::string, Rule> r = {
        {"Anzac Day", [](int y) { return year{y} / April / 25; }},
        {"Ash Wednesday", [](int y) { return shift(easter(y), -46); }},
        {"Australia Day", [](int y) { return year{y} / January / 26; }},
        {"Boxing Day", [](int y) { return year{y} / December / 26; }},
        {"Canada Day", [](int y) { return year{y} / July / 1; }},
        {"Christmas", [](int y) { return year{y} / December / 25; }},
        {"Columbus Day", [](int y) { return nth(y, 10, Monday, 2); }},
        {"Daylight Savings Begins", [](int y) { return nth(y, 4, Sunday, 1); }},
        {"Daylight Savings Ends", [](int y) { return lastOf(y, 10, Sunday); }},
        {"Easter", [](int y) { return easter(y); }},
        {"Father's Day", [](int y) { return nth(y, 6, Sunday, 3); }},
        {"Flag Day", [](int y) { return year{y} / June / 14; }},
        {"Good Friday", [](int y) { return shift(easter(y), -2); }},
        {"Independence Day", [](int y) { return year{y} / July / 4; }},
        {"Labor Day", [](int y) { return nth(y, 9, Monday, 1); }},
        {"Late Summer", [](int y) { return lastOf(y, 8, Monday); }},
        {"Lincoln's Birthday", [](int y) { return year{y} / February / 12; }},
        {"M.L. King Jr. Day", [](int y) { return nth(y, 1, Monday, 3); }},
        {"May Day Holiday", [](int y) { return nth(y, 5, Monday, 1); }},
        {"Memorial Day", [](int y) { return lastOf(y, 5, Monday); }},
        {"Mother's Day", [](int y) { return nth(y, 5, Sunday, 2); }},
        {"National Boss Day", [](int y) { return year{y} / October / 16; }},
        {"New Year's Day", [](int y) { return year{y} / January / 1; }},
        {"Palm Sunday", [](int y) { return shift(easter(y), -7); }},
        {"President's Day", [](int y) { return nth(y, 2, Monday, 3); }},
        {"Remembrance Day", [](int y) { return year{y} / November / 11; }},
        // The Wednesday of April's last whole Sunday-to-Saturday week.
        {"Secretaries Day",
         [](int y) {
             // Starting from the last Saturday makes sure the week is whole. In 1997 April 30 was
             // a Wednesday, but its week ran into May, so the rule takes Saturday the 26th and
             // arrives at April 23.
             year_month_day sat = lastOf(y, 4, Saturday);
             return shift(sat, -3);
         }},
        {"Spring Holiday", [](int y) { return lastOf(y, 5, Monday); }},
        {"St. Patrick's Day", [](int y) { return year{y} / March / 17; }},
        {"Thanksgiving", [](int y) { return nth(y, 10, Monday, 2); }},
        {"Thanksgiving ", [](int y) { return nth(y, 11, Thursday, 4); }},
        {"Valentine's Day", [](int y) { return year{y} / February / 14; }},
        {"Veterans Day", [](int y) { return year{y} / November / 11; }},
        // The Monday before May 25.
        {"Victoria Day",
         [](int y) {
             // The difference of two weekdays is 0 to 6 days, so the result lies between May 18
             // and May 24. In 1999 May 24 was itself a Monday and stays; in 1998 it was a Sunday,
             // and going back 6 days gives May 18.
             sys_days d{year{y} / May / 24};
             return year_month_day{d - (weekday{d} - Monday)};
         }},
        {"Washington's B-Day", [](int y) { return year{y} / February / 22; }},
        {"WhitMonday", [](int y) { return shift(easter(y), 50); }},
        {"WhitSunday", [](int y) { return shift(easter(y), 49); }},
    };
    return r;
}

// Each test gets a directory, a profile setting and a store of its own. The calendar starts with
// only "All Countries"; tests that need the built-in holidays load them first.
class Holidays : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.file("org");
        ASSERT_EQ(desk.Open(base, true), 0);
    }
    // Has to come before SetToDefaultHolidays, since the tests see a new setting take effect
    // through that call.
    void country(int code) {
        ASSERT_TRUE(kernel::WriteProfileString("intl", "iCountry", std::to_string(code).c_str()));
    }
    // Type bit 0 of a country marks it as shown. The walk is in label order, so "All" comes before
    // the one national country in the expected results.
    std::vector<std::string> shownCountries() {
        std::vector<std::string> out;
        char abbr[8];
        for (stCountryID c = h().GetFirstCountry(); c >= 0; c = h().GetNextCountry())
            if (h().GetCountryType(c) & 1) {
                h().GetCountryAbbreviation(c, abbr, sizeof abbr);
                out.push_back(abbr);
            }
        return out;
    }
    NBHolidays& h() { return desk.hol(); }

    // The order of these members matters: config builds its path from dir, and desk, declared
    // after both, is destroyed before the directory goes.
    cvtest::TempDir dir;
    cvtest::ConfigDirectory config{dir.path() + "/config"};
    std::string base;
    Desk desk;
    cvtest::ScriptedAlertSink alerts;
};

TEST_F(Holidays, BuiltInCalendarHasEveryCountryHolidayAndDate) {
    ASSERT_EQ(h().SetToDefaultHolidays(), 0);
    // The six include "All Countries", which is an ordinary entry with identifier 0.
    EXPECT_EQ(h().CountryCount(), 6);
    EXPECT_EQ(h().HolidayCount(), 41);
    EXPECT_EQ(h().DateCount(), 41 * 7);
    // The lists: All (list 0), AU NZ, US, AU, AU CA NZ UK, CA, CA US, UK.
    EXPECT_EQ(h().CountryListCount(), 8);

    // Countries in label order; "All Countries" keeps its label.
    std::vector<std::string> labels, abbrs;
    // One buffer serves both texts, so each has to be copied into its vector before the next call
    // overwrites it.
    char buf[32];
    for (stCountryID c = h().GetFirstCountry(); c >= 0; c = h().GetNextCountry()) {
        h().GetCountryLabel(c, buf, sizeof buf);
        labels.push_back(buf);
        h().GetCountryAbbreviation(c, buf, sizeof buf);
        abbrs.push_back(buf);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"All Countries", "Australia", "Canada", "New Zealand",
                                                "United Kingdom", "United States"}));
    EXPECT_EQ(abbrs, (std::vector<std::string>{"All", "AU", "CA", "NZ", "UK", "US"}));
    // Without a country setting the United States are shown.
    EXPECT_EQ(shownCountries(), (std::vector<std::string>{"All", "US"}));

    // Every holiday's countries, type and seven dates, one a year.
    struct Row {
        const char* name;
        std::set<std::string> countries;
        short type; // own flag, plus 2 when the United States observe it
    } rows[] = {
        {"Anzac Day", {"AU", "NZ"}, 0},        {"Ash Wednesday", {"US"}, 2},
        {"Boxing Day", {"AU", "CA", "NZ", "UK"}, 0},
        {"Christmas", {"All"}, 1},            {"Columbus Day", {"US"}, 3},
        {"Daylight Savings Ends", {"CA", "US"}, 2},
        {"Secretaries Day", {"US"}, 2}, // "GB" names no country
        {"Thanksgiving", {"CA"}, 0},          {"Thanksgiving ", {"US"}, 3},
        {"Yom Kippur", {"All"}, 0},           {"Late Summer", {"UK"}, 0},
    };
    for (const Row& r : rows) {
        stHolidayID id = holidayNamed(h(), r.name);
        ASSERT_GE(id, 0) << r.name;
        EXPECT_EQ(countriesOf(h(), id), r.countries) << r.name;
        EXPECT_EQ(h().GetHolidayType(id), r.type) << r.name;
    }
    EXPECT_EQ(h().GetHolidayCountryList(holidayNamed(h(), "Easter")), 0);

    int checked = 0;
    // The walks for countries and dates keep positions of their own, so datesOf can run inside
    // this loop without disturbing it.
    for (stHolidayID id = h().GetFirstHolidayByHoliday(); id >= 0; id = h().GetNextHolidayByHoliday()) {
        const std::string name = label(h(), id);
        std::vector<year_month_day> dates = datesOf(h(), id);
        ASSERT_EQ(dates.size(), 7u) << name;
        // The i-th date has to fall in 1995 + i. This proves both that the dates come in ascending
        // order and that no year is missing or doubled.
        for (int i = 0; i < 7; ++i) EXPECT_EQ(int(dates[size_t(i)].year()), 1995 + i) << name;
        auto rule = rules().find(name);
        if (rule == rules().end()) continue; // the lunar holidays
        for (const year_month_day& d : dates) EXPECT_EQ(d, rule->second(int(d.year()))) << name;
        ++checked;
    }
    // A misspelt label would find no rule and be skipped as if it were lunar. The count catches
    // that: 41 holidays less Hanukkah, Passover, Rosh Hashana and Yom Kippur leave 37.
    EXPECT_EQ(checked, 37);
    // A few of the lunar ones as given.
    EXPECT_EQ(datesOf(h(), holidayNamed(h(), "Hanukkah"))[2], year{1997} / December / 24);
    EXPECT_EQ(datesOf(h(), holidayNamed(h(), "Passover"))[6], year{2001} / April / 8);
    EXPECT_EQ(datesOf(h(), holidayNamed(h(), "Rosh Hashana"))[0], year{1995} / September / 25);
}

TEST_F(Holidays, TheCountrySettingChoosesTheCountryShown) {
    struct Case {
        int code;
        // The last case is a code with no country of its own in the calendar, and it falls back to
        // the United States.
        const char* shown;
    } cases[] = {{61, "AU"}, {2, "CA"}, {64, "NZ"}, {44, "UK"}, {1, "US"}, {33, "US"}};
    for (const Case& c : cases) {
        country(c.code);
        // Loading the defaults again replaces the tables, so the country shown in the previous
        // round does not stay marked.
        ASSERT_EQ(h().SetToDefaultHolidays(), 0);
        EXPECT_EQ(shownCountries(), (std::vector<std::string>{"All", c.shown})) << c.code;
    }
    // With the United Kingdom shown, a write marks the holidays a shown
    // country observes.
    country(44);
    ASSERT_EQ(h().SetToDefaultHolidays(), 0);
    ASSERT_EQ(h().WriteHolidays(), 0);
    // Canada Day and Flag Day belong to countries that are not shown now, so after the write they
    // lack type bit 1.
    EXPECT_EQ(h().GetHolidayType(holidayNamed(h(), "Canada Day")) & 2, 0);
    EXPECT_EQ(h().GetHolidayType(holidayNamed(h(), "Flag Day")) & 2, 0);
    // Own flag 1 plus 2: "All Countries" stays shown beside the chosen country, so its holidays
    // are marked under each setting.
    EXPECT_EQ(h().GetHolidayType(holidayNamed(h(), "Christmas")), 3);
    EXPECT_EQ(h().GetHolidayType(holidayNamed(h(), "Late Summer")), 2);
    // One shown country in the list is enough: Boxing Day is shared by AU, CA, NZ and UK, and only
    // the UK is shown.
    EXPECT_EQ(h().GetHolidayType(holidayNamed(h(), "Boxing Day")), 2);
}

TEST_F(Holidays, StoredRecordIsByteExactAndReadsBack) {
    ASSERT_EQ(h().SetToDefaultHolidays(), 0);
    ASSERT_EQ(h().WriteHolidays(), 0);
    EXPECT_EQ(desk.store().HowLockedRec(NBHolidays::kRecNo), 0);
    const Bytes b = desk.body();
    ASSERT_EQ(b.size(), 65486u);
    // The last four words are the table offsets, counted from the end of the header: 0, then 3902,
    // then 3902 + 2450 = 6352, then 6352 + 16002 = 22354.
    const uint16_t header[7] = {0, 1, 1, 0, 3902, 6352, 22354};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(nble::U16(&b[size_t(2 * i)]), header[i]) << i;
    // The four tables end at 14 + 32156 = 32170, and the rest of the record has to be zero, so the
    // stored bytes depend on nothing but the calendar.
    for (size_t i = 14 + 32156; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
    // Countries: count, sort index, then the 37-byte records; country 0.
    EXPECT_EQ(nble::U16(&b[kTables]), 6);
    EXPECT_EQ(nble::U16(&b[kTables + 2]), 0);
    // 202 is the two-byte count plus 100 sort entries of two bytes. In the record itself the label
    // takes 31 bytes, the abbreviation 4 and the type 2, which makes 37.
    const unsigned char* all = &b[kTables + 202];
    EXPECT_STREQ(reinterpret_cast<const char*>(all), "All Countries");
    EXPECT_STREQ(reinterpret_cast<const char*>(all + 31), "All");
    EXPECT_EQ(nble::U16(all + 35), 1);
    // Lists: eight, made in order, list 0 = {0} at pool offset 0, the next
    // (Anzac Day's AU NZ) right behind it.
    EXPECT_EQ(nble::U16(&b[kLists]), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(nble::U16(&b[kLists + 2 + 2 * i]), i);
    // The table of offsets follows the sort index. List 0 takes 4 bytes, its one country and the
    // end mark 0xFFFF, so list 1 begins at 4. A slot not in use, such as slot 8 here, holds
    // 0xFFFF.
    EXPECT_EQ(nble::U16(&b[kLists + 202]), 0);
    EXPECT_EQ(nble::U16(&b[kLists + 204]), 4);
    EXPECT_EQ(nble::U16(&b[kLists + 202 + 2 * 8]), 0xFFFF);
    // The pool starts after the count and two arrays of 100 words: 2 + 200 + 200 = 402.
    EXPECT_EQ(nble::U16(&b[kLists + 402]), 0);
    EXPECT_EQ(nble::U16(&b[kLists + 404]), 0xFFFF);
    EXPECT_EQ(nble::U16(&b[kLists + 406]), 1); // Australia
    EXPECT_EQ(nble::U16(&b[kLists + 408]), 3); // New Zealand
    // Dates and holidays: counts; the first date in date order is New Year's
    // Day 1995, its item 6 bytes.
    EXPECT_EQ(nble::U16(&b[kDates]), 287);
    EXPECT_EQ(nble::U16(&b[kNames]), 41);
    const uint16_t firstDate = nble::U16(&b[kDates + 2]);
    // The sort index has room for 2,000 two-byte entries, hence the 4000. It holds identifiers, so
    // the earliest date is reached through its first entry and need not be stored first.
    const unsigned char* item = &b[kDates + 2 + 4000 + 6u * firstDate];
    EXPECT_EQ(un_date_time(nble::U32(item)).DatePart(), un_date_time::Make(1995, 1, 1).DatePart());
    const uint16_t newYear = nble::U16(item + 4);
    // The second word of a date item names its holiday. Holiday records begin after the count and
    // 200 sort entries and take 47 bytes each: 41 for the label with its terminator, then three
    // words.
    const unsigned char* name = &b[kNames + 2 + 400 + 47u * newYear];
    EXPECT_STREQ(reinterpret_cast<const char*>(name), "New Year's Day");
    EXPECT_EQ(nble::U16(name + 41), 0);         // list 0
    EXPECT_EQ(nble::U16(name + 43), 3u << 9);  // type 3 in bits 9-15
    EXPECT_EQ(nble::U16(name + 45), 0);

    // Another workstation reads every table back as it was written.
    Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    ASSERT_EQ(other.hol().ReadHolidays(eLockNone), 0);
    // Comparing the new image with the stored bytes covers both directions at once: reading loses
    // nothing and encoding gives the same bytes again.
    EXPECT_EQ(image(other.hol()), b);
    stHolidayID easter = holidayNamed(other.hol(), "Easter");
    EXPECT_EQ(datesOf(other.hol(), easter)[5], year{2000} / April / 23);
}

TEST_F(Holidays, OldFormatLoadsTheSameTables) {
    ASSERT_EQ(h().SetToDefaultHolidays(), 0);
    const Bytes current = image(h());
    // The old form: no second format word, the tables from byte 12.
    Bytes old(current.begin(), current.begin() + 2);
    // Leaving out bytes 2 and 3 moves the rest down by two. The table offsets stay valid because
    // they count from the end of the header, which has moved as well.
    old.insert(old.end(), current.begin() + 4, current.end());
    // Guards the test's own input: the first table offset, at byte 6 in the current form, must now
    // be at byte 4.
    ASSERT_EQ(nble::U16(&old[4]), 0);
    desk.put(old);
    Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    ASSERT_EQ(other.hol().ReadHolidays(eLockNone), 0);
    // The tables encode in the current form, so a calendar read from an old record would be
    // written back in the new one.
    EXPECT_EQ(image(other.hol()), current);
}

TEST_F(Holidays, TablesRefuseWhatDoesNotFit) {
    eHolidayAddReturnFlags f;
    // A fresh calendar already holds country 0, and labels are compared without regard to case. An
    // existing label returns its identifier and not an error.
    EXPECT_EQ(h().AddCountry("all countries", &f), 0);
    EXPECT_EQ(f, eHolidayAlreadyThere);
    for (int i = 1; i < 100; ++i) {
        ASSERT_EQ(h().AddCountry(("Country " + std::to_string(i)).c_str(), &f), i);
        ASSERT_EQ(f, eHolidayAdded);
    }
    EXPECT_EQ(h().AddCountry("One too many", &f), -1);
    EXPECT_EQ(f, eHolidayTableFull);
    EXPECT_EQ(h().AddCountry("COUNTRY 7", &f), 7); // what exists is still found
    EXPECT_EQ(f, eHolidayAlreadyThere);
    // An empty label is refused with the same flag as a full table, so that flag means "not added"
    // and does not prove that the table is full.
    EXPECT_EQ(h().AddCountry("", &f), -1);
    EXPECT_EQ(f, eHolidayTableFull);

    for (int i = 0; i < 200; ++i) ASSERT_EQ(h().AddHoliday(("Day " + std::to_string(i)).c_str(), &f), i);
    EXPECT_EQ(h().AddHoliday("Day 200", &f), -1);
    EXPECT_EQ(f, eHolidayTableFull);
    // 2,000 dates, ten a holiday; the same date twice for one holiday is one.
    un_date_time d = un_date_time::Make(2000, 1, 1);
    for (int i = 0; i < 2000; ++i) {
        // Each day gets ten holidays, and a holiday meets the same day only once. Holiday 0, for
        // example, gets days 0, 20, 40 and so on. No pair repeats, so each call must add a date
        // and return the next identifier.
        un_date_time at = d;
        CVDate::DateFwrd(&at, i / 10, 'D');
        ASSERT_EQ(h().AddDate(&at, stHolidayID(i % 200), &f), i);
    }
    // This pair was added first, as i = 0, so it is found even though the table is full. Holiday
    // 150 got day 15 and not day 0, so the next call asks for a new pair and is refused.
    EXPECT_EQ(h().AddDate(&d, 0, &f), 0);
    EXPECT_EQ(f, eHolidayAlreadyThere);
    EXPECT_EQ(h().AddDate(&d, 150, &f), -1);
    EXPECT_EQ(f, eHolidayTableFull);
    EXPECT_EQ(h().DateCount(), 2000);
    // Long texts are kept to their fields.
    NBHolidays& t = h();
    const std::string longName(60, 'x');
    // Makes room for the last checks. The holiday's ten dates go with it, so the refusal of
    // February 29, 1999 below comes from the date and not from a full table.
    ASSERT_EQ(t.DeleteHoliday(0), 0);
    stHolidayID id = t.AddHoliday(longName.c_str(), &f);
    EXPECT_EQ(label(t, id), std::string(40, 'x'));
    // Dates off the calendar are not added.
    un_date_time bad = un_date_time::Make(1999, 2, 29);
    EXPECT_EQ(t.AddDate(&bad, id, &f), -1);
    EXPECT_EQ(f, eHolidayTableFull);
}

TEST_F(Holidays, CountryListsAreSharedAndThePoolIsBounded) {
    eHolidayAddReturnFlags f;
    const stCountryID au = h().AddCountry("Australia", &f), ca = h().AddCountry("Canada", &f),
                      uk = h().AddCountry("United Kingdom", &f);
    // Lists are passed as country identifiers ended by -1. The first two hold the same countries
    // in different order.
    const stCountryID a[] = {au, ca, -1}, b[] = {ca, au, -1}, c[] = {au, ca, uk, -1};
    const stCountryListID la = h().AddCountryList(a, &f);
    EXPECT_EQ(f, eHolidayAdded);
    // The same countries in another order are the same list, so nothing is added and the existing
    // identifier comes back.
    EXPECT_EQ(h().AddCountryList(b, &f), la);
    EXPECT_EQ(f, eHolidayAlreadyThere);
    const stCountryID zero[] = {0, -1};
    EXPECT_EQ(h().AddCountryList(zero, &f), 0);

    // Two holidays with the same countries in another order share the list;
    // the list goes with the last of them.
    const stHolidayID one = h().AddHoliday("One", &f), two = h().AddHoliday("Two", &f);
    ASSERT_EQ(h().ChangeHolidayCountryList(one, a), 0);
    ASSERT_EQ(h().ChangeHolidayCountryList(two, b), 0);
    EXPECT_EQ(h().GetHolidayCountryList(one), la);
    EXPECT_EQ(h().GetHolidayCountryList(two), la);
    // The list la stays, because holiday one still uses it. Only the deletion of one takes away
    // its last user.
    ASSERT_EQ(h().ChangeHolidayCountryList(two, c), 0);
    const stCountryListID lc = h().GetHolidayCountryList(two);
    EXPECT_NE(lc, la);
    ASSERT_EQ(h().DeleteHoliday(one), 0);
    EXPECT_FALSE(h().CountryLists().Exists(la));
    EXPECT_TRUE(h().CountryLists().Exists(lc));
    // Moving to another list gives the unused old one back.
    ASSERT_EQ(h().ChangeHolidayCountryList(two, zero), 0);
    EXPECT_FALSE(h().CountryLists().Exists(lc));
    // Only list 0 is left. The space of the deleted lists is free again, which the byte count of
    // the pool test below relies on.
    EXPECT_EQ(h().CountryListCount(), 1);

    // The pool: a list the pool cannot take is refused with flag 1 and
    // nothing changes.
    for (int i = 0; i < 96; ++i) h().AddCountry(("C" + std::to_string(i)).c_str(), &f);
    ASSERT_EQ(h().CountryCount(), 100);
    std::vector<stCountryID> many;
    for (stCountryID id = h().GetFirstCountry(); id >= 0; id = h().GetNextCountry()) many.push_back(id);
    many.push_back(-1);
    // Distinct lists, the first k countries for k = 99, 98, ..., until the
    // pool is full.
    int made = 0;
    Bytes before;
    for (int k = 99; k > 0; --k) {
        // Lists of different lengths cannot be equal, so no call can end in sharing and each one
        // has to take space of its own. The first k countries and the end mark take 2 * (k + 1)
        // bytes.
        std::vector<stCountryID> list(many.begin(), many.begin() + k);
        list.push_back(-1);
        before = image(h());
        const stCountryListID id = h().AddCountryList(list.data(), &f);
        if (id < 0) {
            EXPECT_EQ(f, eHolidayTableFull);
            EXPECT_EQ(image(h()), before);
            break;
        }
        ++made;
    }
    // 2 + 200 + 198 + ... bytes used; the next one would pass the margin.
    EXPECT_EQ(made, 10);
    // A holiday whose new list cannot be added keeps its old one.
    const stHolidayID three = h().AddHoliday("Three", &f);
    // Fifty countries and the end mark need 102 bytes. List 0 and the ten lists take 1914 of the
    // pool's 2048, so this one would end at 2016 and is still refused: the table keeps some space
    // at the end free.
    std::vector<stCountryID> big(many.begin(), many.begin() + 50);
    big.push_back(-1);
    before = image(h());
    EXPECT_EQ(h().ChangeHolidayCountryList(three, big.data()), -1);
    EXPECT_EQ(image(h()), before);
}

TEST_F(Holidays, DeletingCascades) {
    eHolidayAddReturnFlags f;
    const stCountryID ca = h().AddCountry("Canada", &f), us = h().AddCountry("United States", &f);
    const stCountryID onlyCa[] = {ca, -1}, both[] = {ca, us, -1};
    const stHolidayID canada = h().AddHoliday("Canada Day", &f), boss = h().AddHoliday("Boss Day", &f),
                      xmas = h().AddHoliday("Christmas", &f);
    h().ChangeHolidayCountryList(canada, onlyCa);
    h().ChangeHolidayCountryList(boss, both);
    un_date_time d1 = un_date_time::Make(2001, 7, 1), d2 = un_date_time::Make(2002, 7, 1),
                 d3 = un_date_time::Make(2001, 10, 16), d4 = un_date_time::Make(2001, 12, 25);
    h().AddDate(&d1, canada, &f);
    h().AddDate(&d2, canada, &f);
    h().AddDate(&d3, boss, &f);
    h().AddDate(&d4, xmas, &f);

    // "All Countries" cannot go.
    const Bytes before = image(h());
    // The call reports success although it does nothing, so a caller cannot tell from the result
    // that the country is still there.
    EXPECT_EQ(h().DeleteCountry(0), 0);
    EXPECT_EQ(image(h()), before);

    // Canada was the only country of Canada Day's list: the holiday and its
    // dates go; Boss Day keeps the United States.
    ASSERT_EQ(h().DeleteCountry(ca), 0);
    EXPECT_EQ(h().HolidayCount(), 2);
    EXPECT_EQ(holidayNamed(h(), "Canada Day"), -1);
    EXPECT_EQ(h().DateCount(), 2);
    // Boss Day's list shrank from two countries to one and the holiday survived. A holiday is
    // deleted only when its list would become empty.
    EXPECT_EQ(countriesOf(h(), boss), (std::set<std::string>{"Uni"}));
    EXPECT_EQ(h().CountryListCount(), 2);

    // A holiday goes with its dates and its list.
    ASSERT_EQ(h().ChangeHolidayType(xmas, 1), 0);
    ASSERT_EQ(h().DeleteHoliday(boss), 0);
    EXPECT_EQ(h().DateCount(), 1);
    EXPECT_EQ(h().CountryListCount(), 1);
    EXPECT_EQ(h().GetFirstHolidayByDate(un_date_time::Make(1990, 1, 1), 0x7F), xmas);
    stDateID xd = h().GetFirstDateForHoliday(xmas);
    // Deleting goes downwards only: the holiday stays when its last date is gone, and its date
    // walk is then simply empty.
    ASSERT_EQ(h().DeleteDate(xd), 0);
    EXPECT_EQ(h().DateCount(), 0);
    EXPECT_EQ(h().GetFirstDateForHoliday(xmas), -1);
}

TEST_F(Holidays, WalksInTheirOrders) {
    ASSERT_EQ(h().SetToDefaultHolidays(), 0);
    // Written, every holiday of a shown country (here every one observed
    // by "All Countries" or the United States) has type bit 1.
    ASSERT_EQ(h().WriteHolidays(), 0);
    // By country: the lists in the order made that hold Canada (Boxing Day's,
    // Canada Day's, the Daylight Savings' list, ...), in each the holidays by
    // name.
    stCountryID ca = -1;
    char abbr[8];
    for (stCountryID c = h().GetFirstCountry(); c >= 0; c = h().GetNextCountry())
        if (h().GetCountryAbbreviation(c, abbr, sizeof abbr) == 0 && std::string(abbr) == "CA") ca = c;
    std::vector<std::string> byCountry;
    for (stHolidayID id = h().GetFirstHolidayByCountry(ca); id >= 0; id = h().GetNextHolidayByCountry())
        byCountry.push_back(label(h(), id));
    // Christmas is missing although Canada observes it: its list 0 names only "All Countries", and
    // the walk looks for lists that name Canada itself.
    EXPECT_EQ(byCountry, (std::vector<std::string>{"Boxing Day", "Canada Day", "Remembrance Day", "Thanksgiving",
                                                   "Victoria Day", "WhitMonday", "Daylight Savings Begins",
                                                   "Daylight Savings Ends", "National Boss Day",
                                                   "Valentine's Day"}));
    // "All Countries" walks only list 0: the holidays observed everywhere.
    int everywhere = 0;
    for (stHolidayID id = h().GetFirstHolidayByCountry(0); id >= 0; id = h().GetNextHolidayByCountry()) {
        EXPECT_EQ(h().GetHolidayCountryList(id), 0);
        ++everywhere;
    }
    EXPECT_EQ(everywhere, 10);

    // By date with a mask: from Christmas Eve 2000 on, the holidays of type
    // bit 0 (Christmas, New Year's Day 2001, Easter 2001 ...).
    std::vector<std::string> byDate;
    // Boxing Day 2000 lies between the first two results but its type lacks bit 0, so the mask
    // passes over it. The size check ends the loop after three results, since the walk would run
    // on.
    for (stHolidayID id = h().GetFirstHolidayByDate(un_date_time::Make(2000, 12, 24), 1);
         id >= 0 && byDate.size() < 3; id = h().GetNextHolidayByDate())
        byDate.push_back(label(h(), id));
    EXPECT_EQ(byDate, (std::vector<std::string>{"Christmas", "New Year's Day", "Easter"}));
    // One date: 2001-04-15 is Easter only; 2001-04-08 Palm Sunday and
    // Passover, in the order they were added.
    un_date_time day = un_date_time::Make(2001, 4, 8, 600);
    std::vector<std::string> onDay;
    for (stHolidayID id = h().GetFirstHolidayForDate(&day, 0x7F); id >= 0; id = h().GetNextHolidayForDate())
        onDay.push_back(label(h(), id));
    EXPECT_EQ(onDay, (std::vector<std::string>{"Palm Sunday", "Passover"}));
    day = un_date_time::Make(2001, 4, 9);
    EXPECT_EQ(h().GetFirstHolidayForDate(&day, 0x7F), -1);
    // Past the last date there is nothing.
    EXPECT_EQ(h().GetFirstHolidayByDate(un_date_time::Make(2002, 1, 1), 0x7F), -1);
    // Asking on after the walk has ended gives -1 again and does not start over.
    EXPECT_EQ(h().GetNextHolidayByDate(), -1);
    // A mask that no type meets.
    EXPECT_EQ(h().GetFirstHolidayByDate(un_date_time::Make(1990, 1, 1), 0x40), -1);

    // Identifiers and places.
    const stHolidayID easter = holidayNamed(h(), "Easter");
    EXPECT_EQ(h().GetHolidayID(h().GetHolidaySortIndex(easter)), easter);
    // An identifier not in use gives the number of entries, one past the last valid place. In the
    // other direction, a place past the end gives -1.
    EXPECT_EQ(h().GetHolidaySortIndex(190), 41);
    EXPECT_EQ(h().GetCountryID(6), -1);
    EXPECT_EQ(h().GetCountryListSortIndex(h().GetCountryListID(3)), 3);
    const stDateID first = h().GetDateID(0);
    EXPECT_EQ(h().GetDate(first).DatePart(), un_date_time::Make(1995, 1, 1).DatePart());
    EXPECT_EQ(h().GetDateSortIndex(first), 0);
}

TEST_F(Holidays, RenamingKeepsTheOrderAndRefusesDuplicates) {
    eHolidayAddReturnFlags f;
    const stCountryID b = h().AddCountry("Belgium", &f), c = h().AddCountry("Chile", &f);
    EXPECT_EQ(h().ChangeCountryLabel(c, "ALL COUNTRIES"), 2);
    // The identifier stays the same and only the place in the order changes: as "Austria" the
    // country moves ahead of Belgium.
    EXPECT_EQ(h().ChangeCountryLabel(c, "Austria"), 0);
    std::vector<stCountryID> order;
    for (stCountryID id = h().GetFirstCountry(); id >= 0; id = h().GetNextCountry()) order.push_back(id);
    EXPECT_EQ(order, (std::vector<stCountryID>{0, c, b}));
    // The duplicate check leaves out the entry being renamed; otherwise a change of case alone
    // would be refused with 2.
    EXPECT_EQ(h().ChangeCountryLabel(c, "austria"), 0); // its own label
    EXPECT_EQ(h().AddCountry("AUSTRIA", &f), c);
    const stHolidayID x = h().AddHoliday("Xmas", &f), a = h().AddHoliday("Advent", &f);
    EXPECT_EQ(h().ChangeHolidayLabel(x, "advent"), 2);
    EXPECT_EQ(h().ChangeHolidayLabel(x, "Ascension"), 0);
    EXPECT_EQ(h().GetFirstHolidayByHoliday(), a);
    EXPECT_EQ(h().GetNextHolidayByHoliday(), x);
    EXPECT_EQ(h().ChangeHolidayLabel(x, ""), cverr::kIllegalArgument);
}

TEST_F(Holidays, BadIdentifiersAreShownAndChangeNothing) {
    ASSERT_EQ(h().SetToDefaultHolidays(), 0);
    const Bytes before = image(h());
    // Filled beforehand, so the empty text checked below can only come from the failing call.
    char buf[8] = "x";
    const size_t shown = alerts.alerts.size();
    // The label calls answer a bad identifier with 3, apart from 2 for a duplicate; the type and
    // delete calls return an error code. The identifiers tried are negative, past the table, or
    // inside it but free, such as 41, the first free holiday.
    EXPECT_EQ(h().ChangeCountryLabel(77, "New"), 3);
    EXPECT_EQ(h().ChangeHolidayLabel(-1, "New"), 3);
    EXPECT_EQ(h().ChangeCountryType(100, 1), cverr::kWrongState);
    EXPECT_EQ(h().ChangeHolidayType(41, 1), cverr::kWrongState);
    EXPECT_EQ(h().DeleteCountry(50), cverr::kWrongState);
    EXPECT_EQ(h().DeleteHoliday(199), cverr::kWrongState);
    EXPECT_EQ(h().DeleteDate(1999), cverr::kWrongState);
    EXPECT_EQ(h().GetCountryLabel(6, buf, sizeof buf), cverr::kWrongState);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(h().GetHolidayType(300), -1);
    EXPECT_EQ(h().GetDate(2000).value, 0u);
    EXPECT_EQ(h().GetFirstCountryForHoliday(42), -1);
    EXPECT_EQ(h().GetFirstHolidayByCountry(9), -1);
    eHolidayAddReturnFlags f;
    un_date_time d = un_date_time::Make(2001, 1, 1);
    EXPECT_EQ(h().AddDate(&d, 45, &f), -1);
    EXPECT_EQ(f, eHolidayTableFull);
    // Country 1 exists and 50 does not. One bad member refuses the whole list.
    const stCountryID badList[] = {1, 50, -1};
    EXPECT_EQ(h().AddCountryList(badList, &f), -1);
    EXPECT_EQ(f, eHolidayTableFull);
    EXPECT_EQ(image(h()), before);
    // Fourteen calls were refused above, and each has to show exactly one alert.
    ASSERT_EQ(alerts.alerts.size(), shown + 14);
    for (size_t i = shown; i < alerts.alerts.size(); ++i) {
        EXPECT_NE(alerts.alerts[i].text.find("File: holiday  Error Code: 206"), std::string::npos)
            << alerts.alerts[i].text;
    }
    // Each check has a line of its own.
    EXPECT_NE(alerts.alerts[shown].text, alerts.alerts[shown + 1].text);
}

TEST_F(Holidays, DamagedRecordsAreRefusedAndChangeNothing) {
    ASSERT_EQ(h().SetToDefaultHolidays(), 0);
    const Bytes good = image(h());
    const uint16_t firstDate = nble::U16(&good[kDates + 2]);
    const uint16_t firstHoliday = nble::U16(&good[kNames + 2]);
    // Both helpers return a function that keeps its arguments by copy, so a table row can hold the
    // damage and apply it later to a fresh copy of the record.
    auto put16 = [](unsigned at, uint16_t v) { return [=](Bytes& b) { nble::Put16(&b[at], v); }; };
    auto cut = [](size_t n) { return [=](Bytes& b) { b.resize(n); }; };
    // Each row breaks one rule of the format. Examples: sort entries must be below 100 and
    // distinct, list 0 must be {0}, each list must begin where the one before ends, and a date
    // must name a holiday in use. The cut to 20000 bytes falls inside the date table, the one to
    // 13 inside the header.
    struct Damage {
        const char* what;
        std::function<void(Bytes&)> apply;
    } damages[] = {
        {"country count", put16(kTables, 101)},
        {"country sort entry out of range", put16(kTables + 2, 100)},
        {"country listed twice", put16(kTables + 4, 0)},
        {"country table past the end", put16(6, 65000)},
        {"date table past the end", put16(10, 60000)},
        {"record cut short", cut(20000)},
        {"header cut short", cut(13)},
        {"unterminated label", [](Bytes& b) { std::memset(&b[kTables + 202], 'A', 31); }},
        {"list count", put16(kLists, 0)},
        {"list offsets not packed", put16(kLists + 204, 6)},
        {"list run without end",
         [](Bytes& b) {
             // Replaces each end mark in the 2048-byte pool with a country number, so a reader
             // that trusted the marks would run past the pool.
             for (unsigned i = 0; i < 2048; i += 2)
                 if (nble::U16(&b[kLists + 402 + i]) == 0xFFFF) nble::Put16(&b[kLists + 402 + i], 1);
         }},
        {"list names a free country", put16(kLists + 406, 50)},
        {"list 0 changed", put16(kLists + 402, 1)},
        {"holiday names a missing list", put16(kNames + 2 + 400 + 47u * firstHoliday + 41, 60)},
        {"date off the calendar", put16(kDates + 2 + 4000 + 6u * firstDate + 2, 13)},
        {"date of a free holiday", put16(kDates + 2 + 4000 + 6u * firstDate + 4, 199)},
        {"dates out of order",
         [](Bytes& b) {
             // Swaps the first and the last of the 287 sort entries. Each date is still listed
             // once, so only a check of the order itself can notice it.
             for (int i = 0; i < 2; ++i) std::swap(b[kDates + 2 + size_t(i)], b[kDates + 2 + 2 * 286 + size_t(i)]);
         }},
        {"date count", put16(kDates, 2001)},
    };
    for (const Damage& d : damages) {
        Bytes bad = good;
        d.apply(bad);
        desk.put(bad);
        Desk other;
        ASSERT_EQ(other.Open(base, false), 0);
        // The reader starts with a full calendar, so a read that took over some tables before
        // finding the damage would show in the image.
        ASSERT_EQ(other.hol().SetToDefaultHolidays(), 0);
        const Bytes before = image(other.hol());
        EXPECT_EQ(other.hol().ReadHolidays(eLockUpdate), cverr::kDamaged208) << d.what;
        EXPECT_EQ(image(other.hol()), before) << d.what;
        // The read asked for the update lock. When it fails it has to give the lock back, or other
        // workstations would stay shut out of the record.
        EXPECT_EQ(other.store().HowLockedRec(NBHolidays::kRecNo), 0) << d.what;
    }
    // A body longer than the record.
    Bytes longer = good;
    longer.resize(65488);
    desk.put(longer);
    EXPECT_EQ(h().ReadHolidays(eLockNone), cverr::kDamaged208);
    // A record never written holds the empty calendar.
    cvtest::TempDir other;
    Desk fresh;
    ASSERT_EQ(fresh.Open(other.file("new"), true), 0);
    // Filled first, so the empty calendar after the read can only come from the read.
    ASSERT_EQ(fresh.hol().SetToDefaultHolidays(), 0);
    ASSERT_EQ(fresh.hol().ReadHolidays(eLockNone), 0);
    EXPECT_EQ(fresh.hol().CountryCount(), 1);
    EXPECT_EQ(fresh.hol().HolidayCount(), 0);
    EXPECT_EQ(fresh.hol().CountryListCount(), 1);
    // All zeros is no calendar: "All Countries" is missing.
    fresh.put(Bytes(NBHolidays::kRecordBytes, 0));
    EXPECT_EQ(fresh.hol().ReadHolidays(eLockNone), cverr::kDamaged208);
}

TEST_F(Holidays, WritesTakeTheRecordsLockInTurn) {
    ASSERT_EQ(h().SetToDefaultHolidays(), 0);
    ASSERT_EQ(h().WriteHolidays(), 0);
    // Read with the update lock, changed and written: the write releases it.
    ASSERT_EQ(h().ReadHolidays(eLockUpdate), 0);
    // The lock outlasts the read and covers the change until the write, so no other workstation
    // can store its own version in between.
    EXPECT_EQ(desk.store().HowLockedRec(NBHolidays::kRecNo), eLockUpdate);
    eHolidayAddReturnFlags f;
    const stHolidayID mine = h().AddHoliday("Founders Day", &f);
    ASSERT_EQ(h().WriteHolidays(), 0);
    EXPECT_EQ(desk.store().HowLockedRec(NBHolidays::kRecNo), 0);

    // While another workstation holds the record, a write that may not wait
    // is refused and the record stays as it was.
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        // The other workstation opens the same store and returns a different number for each
        // failure, which join passes on. Its lock lasts while it waits for the parent.
        Desk d;
        if (d.Open(base, false)) return 1;
        if (d.hol().ReadHolidays(eLockUpdate)) return 2;
        ws.signal('l');
        ws.waitParent();
        return 0;
    });
    // Waiting for the signal is necessary: without it the write below could come before the other
    // workstation has its lock, and succeed.
    ASSERT_EQ(other.waitChild(), 'l');
    const Bytes stored = desk.body();
    h().DeleteHoliday(mine);
    // Without this the write could wait for a lock that is released only after other.release()
    // further down, and the test would hang.
    desk.store().SlotFile().SetLockMode(CVFile::kLockNoWait);
    EXPECT_EQ(h().WriteHolidays(), cverr::kInUse);
    desk.store().SlotFile().ClearLockMode();
    EXPECT_EQ(desk.body(), stored);
    other.release();
    EXPECT_EQ(other.join(), 0);
    // The refused write left the deletion in memory, so the same write can simply be repeated once
    // the record is free.
    ASSERT_EQ(h().WriteHolidays(), 0);
    Desk again;
    ASSERT_EQ(again.Open(base, false), 0);
    ASSERT_EQ(again.hol().ReadHolidays(eLockNone), 0);
    EXPECT_EQ(holidayNamed(again.hol(), "Founders Day"), -1);
    EXPECT_EQ(again.hol().HolidayCount(), 41);
}

// The identifier takes bits 0 to 13, the year less 1753 bits 14 to 22, the month bits 23 to 26 and
// the day bits 27 to 31. For December 25, 1995 the year part is 1995 - 1753 = 242.
TEST(HolidayListBoxDate, PacksIdentifierAndDate) {
    struct Case {
        int16_t id;
        un_date_time date;
        uint32_t packed;
    } cases[] = {
        {0, un_date_time::Make(1753, 1, 1), (1u << 23) | (1u << 27)},
        {5, un_date_time::Make(1995, 12, 25), 5u | (242u << 14) | (12u << 23) | (25u << 27)},
        {-1, un_date_time::Make(2099, 12, 31), 0x3FFFu | (346u << 14) | (12u << 23) | (31u << 27)},
        {1999, un_date_time::Make(2001, 2, 28), 1999u | (248u << 14) | (2u << 23) | (28u << 27)},
    };
    for (const Case& c : cases) {
        // An identifier of -1 is stored as fourteen one bits, 0x3FFF, and has to come back as -1,
        // so unpacking extends the sign. The largest date identifier, 1999, is well below the sign
        // bit.
        NBHolidayListBoxDate in{c.id, c.date};
        EXPECT_EQ(in.GetListBoxDate(), c.packed) << c.id;
        // Starts with a different identifier and date, so a field the call forgot to set would
        // show. The packed value has no room for the time of day.
        NBHolidayListBoxDate out{77, un_date_time::Make(1800, 3, 3, 615)};
        out.SetFromListBoxDate(c.packed);
        EXPECT_EQ(out.id, c.id);
        EXPECT_EQ(out.date.DatePart(), c.date.DatePart());
        EXPECT_EQ(out.date.Minute(), 615u); // the minutes it had
    }
}

} // namespace
