// Header templates and calendar helpers: date parts against the standard
// library's calendar, every token, groups with holidays from a scripted
// callback, pieces placed from the anchor inwards, fonts with arguments.
#include "report_support.h"
#include "report/header.h"

#include <chrono>
#include <map>

using namespace cvreport;
namespace chr = std::chrono;

namespace {

TEST(DateParts, AgreeWithTheStandardCalendarOverCenturyYears) {
    // 1900 is divisible by 100 but not by 400 and has no leap day, while 2000 has one. Their
    // neighbours show whether an error carries over into the next year.
    for (int year : {1899, 1900, 1901, 1995, 1996, 1999, 2000, 2001, 2023, 2024, 2099}) {
        SCOPED_TRACE(year);
        chr::sys_days jan1 = chr::year{year} / chr::January / 1;
        bool leap = chr::year{year}.is_leap();
        for (chr::sys_days d = jan1; d < chr::sys_days{chr::year{year + 1} / chr::January / 1}; d += chr::days{1}) {
            chr::year_month_day ymd{d};
            // The time 9:41 is there to show that the breakdown separates minutes from days and
            // that the start of the week keeps them.
            un_date_time u = un_date_time::Make(year, static_cast<unsigned>(ymd.month()),
                                                static_cast<unsigned>(ymd.day()), 9 * 60 + 41);
            date_parts p;
            DateBreakdown(u, &p);
            // The standard library counts Sunday as 0; the helpers count it as 1, up to Saturday
            // as 7.
            int wd = static_cast<int>(chr::weekday{d}.c_encoding()) + 1;
            int doy = (d - jan1).count() + 1;
            ASSERT_EQ(p.weekday, wd);
            ASSERT_EQ(p.dayOfYear, doy);
            ASSERT_EQ(p.daysLeft, (leap ? 366 : 365) - doy);
            // Week 1 begins on the first Sunday, and the days before it are week 0. For 3 February
            // 2026, day 34 and a Tuesday, this gives (34 - 3) / 7 + 1 = 5. For 2 January, a
            // Friday, 2 is less than 6, so the week is 0.
            ASSERT_EQ(p.week, doy < wd ? 0 : (doy - wd) / 7 + 1);
            ASSERT_EQ(p.daysInMonth, static_cast<int>(static_cast<unsigned>(
                                         chr::year_month_day_last{ymd.year() / ymd.month() / chr::last}.day())));
            ASSERT_EQ(p.hour, 9);
            ASSERT_EQ(p.minute, 41);
            ASSERT_STREQ(p.dayName, DayName(wd));
            // The Sunday on or before, time kept.
            un_date_time s = GETSTARTOFWEEK(u);
            // The Sunday may lie in the previous month or year: for Monday 1 January 2024 it is 31
            // December 2023. Subtracting whole days handles that without a special case.
            chr::year_month_day sy{d - chr::days{wd - 1}};
            ASSERT_EQ(s, un_date_time::Make(static_cast<int>(sy.year()), static_cast<unsigned>(sy.month()),
                                            static_cast<unsigned>(sy.day()), 9 * 60 + 41));
        }
    }
    date_parts p;
    // 10 February is day 41, and the leap year leaves 366 - 41 = 325. The start of the month,
    // unlike the start of the week, drops the time.
    DateBreakdown(un_date_time::Make(1996, 2, 10), &p);
    EXPECT_EQ(p.daysInMonth, 29);
    EXPECT_EQ(p.daysLeft, 325);
    EXPECT_STREQ(p.monthName, "February");
    EXPECT_EQ(GETSTARTOFMONTH(un_date_time::Make(1996, 2, 10, 600)), un_date_time::Make(1996, 2, 1, 0));
}

TEST(CalendarHelpers, TimeTextSuffixesAndWeekRows) {
    char buf[16];
    // Noon keeps its 12, but the hour after midnight prints as 0, not 12. A date without a time
    // gives an empty text.
    struct T { unsigned minute; const char* text; } times[] = {
        {12 * 60 + 30, "12:30pm"}, {5, "0:05am"}, {11 * 60 + 59, "11:59am"}, {13 * 60, "1:00pm"},
        {23 * 60 + 7, "11:07pm"}, {un_date_time::kNoTime, ""}};
    for (const T& t : times) {
        TimeText(un_date_time::Make(2026, 1, 2, t.minute), buf, sizeof buf);
        EXPECT_STREQ(buf, t.text) << t.minute;
    }
    // The last two digits decide before the last one does: 11 to 13 take "th", and so do 111 and
    // 112, while 101 and 21 take "st".
    std::map<int, const char*> suffix = {{0, "th"},  {1, "st"},  {2, "nd"},  {3, "rd"},   {4, "th"},   {11, "th"},
                                         {12, "th"}, {13, "th"}, {21, "st"}, {22, "nd"},  {23, "rd"},  {101, "st"},
                                         {111, "th"}, {112, "th"}, {52, "nd"}};
    for (auto [n, s] : suffix) EXPECT_STREQ(OrdinalSuffix(n), s) << n;
    // May 2026 begins on a Friday: with a Sunday start day 1 is in column 5,
    // and the 31st needs a sixth row.
    int row, col;
    WeekRow(un_date_time::Make(2026, 5, 1), false, &row, &col);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 5);
    WeekRow(un_date_time::Make(2026, 5, 31), false, &row, &col);
    EXPECT_EQ(row, 5);
    EXPECT_EQ(col, 0);
    // The flag makes Monday the first day. The 1st then stands in column 4, so the 31st is cell 4
    // + 30 = 34, which is row 4, column 6. With a Sunday start it is cell 35, which opens row 5.
    WeekRow(un_date_time::Make(2026, 5, 31), true, &row, &col);
    EXPECT_EQ(row, 4);
    EXPECT_EQ(col, 6);
    WeekRow(un_date_time::Make(2026, 5, 4), true, &row, &col);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 0);
}

// Holidays of the scripted host.
std::map<std::pair<uint32_t, int>, std::string> g_holidays;
// The key uses the date without its time, so a holiday is found at any hour. The return value
// alone tells whether one exists; the name is written only when there is a buffer and is cut to
// its size.
int Holiday(un_date_time date, int n, char* buffer, int size) {
    auto it = g_holidays.find({date.DatePart(), n});
    if (it == g_holidays.end()) return 0;
    if (buffer && size > 0) std::snprintf(buffer, size, "%s", it->second.c_str());
    return 1;
}

// The variable arguments feed the %d and %s tokens in the order they appear. Their number and
// types must match the template, since nothing checks them.
std::vector<header_piece> Pieces(view_pass* pass, un_date_time d, const header_item* it, ...) {
    va_list ap;
    va_start(ap, it);
    auto out = ExpandTemplate(pass, d, it, ap);
    va_end(ap);
    return out;
}

class Headers : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_NE(Start(), nullptr);
        // The map is global and outlives the fixture, so entries from an earlier test would
        // otherwise show up here.
        g_holidays.clear();
        callbacks cb;
        cb.holiday = &Holiday;
        SETCALLBACKS(&cb);
    }
    void TearDown() override {
        SETCALLBACKS(nullptr);
        HostFixture::TearDown();
    }
    std::string Texts(un_date_time date, const char* tmpl, ...) {
        // The bar put between pieces makes a change of font visible in the result; a template with
        // a single font gives a text without one.
        header_item item{0, 0, 500, 0, 0, tmpl};
        va_list ap;
        va_start(ap, tmpl);
        auto pieces = ExpandTemplate(pass, date, &item, ap);
        va_end(ap);
        std::string out;
        for (auto& p : pieces) out += (out.empty() ? "" : "|") + p.text;
        return out;
    }
};

TEST_F(Headers, EveryToken) {
    un_date_time tue = un_date_time::Make(2026, 2, 3); // a Tuesday, day 34, week 5
    // A suffix follows the number printed just before it, so the same token gives "3rd", "5th" and
    // "34th". Text in front of the first font is dropped, and an unknown token leaves its letter.
    // The literal with \x95 is split in two because a hex escape would otherwise take the
    // following b as another digit.
    struct Case { const char* tmpl; const char* text; } cases[] = {
        {"%Font 4 -70 0%Dy#", "3"},
        {"%Font 4 -70 0%Dy#%Sufx", "3rd"},
        {"%Font 4 -70 0%Wk#", "5"},
        {"%Font 4 -70 0%Wk?%Sufx  Week", "5th  Week"},
        {"%Font 4 -70 0%Yr#", "2026"},
        {"%Font 4 -70 0%DyYr#%Sufx  Day", "34th  Day"},
        {"%Font 4 -70 0%DyLf#  Left", "331  Left"},
        {"%Font 4 -70 0%Dy*", "Tuesday"},
        {"%Font 4 -70 0%DY*", "TUESDAY"},
        {"%Font 4 -70 0%Mn*,  %Yr#", "February,  2026"},
        {"%Font 4 -70 0%MN*", "FEBRUARY"},
        {"%Font 4 -70 0%s and %s", "one and two"},
        {"%Font 4 -70 0 100%% sure%q", " 100 sureq"},
        {"before the font%Font 4 -70 0after", "after"},
        {"%Font 4 -70 0a\x95" "b", "a\x95" "b"},
        {"%Font 4 -70 0(%(%Hldy0?%))", "()"},
    };
    for (const Case& c : cases) EXPECT_EQ(Texts(tue, c.tmpl, "one", "two"), c.text) << c.tmpl;
}

TEST_F(Headers, GroupsHolidaysAndSundays) {
    // A holiday prints its name and suppresses the rest of the group; without one the week gets
    // its turn. The week token in turn suppresses what follows it on a Sunday or in week 0. The
    // template closes one group more than it opens, and the surplus close prints nothing.
    const char* nested = "%Font 4 -95  0%(%Hldy0?%Wk?%Sufx  Week%)%)";
    un_date_time sun = un_date_time::Make(2026, 2, 8), mon = un_date_time::Make(2026, 2, 9);
    un_date_time jan2 = un_date_time::Make(2026, 1, 2); // a Friday of week 0
    EXPECT_EQ(Texts(mon, nested), "6th  Week");
    EXPECT_EQ(Texts(sun, nested), "") << "a Sunday suppresses the week";
    EXPECT_EQ(Texts(jan2, nested), "") << "so does week 0";
    g_holidays[{mon.DatePart(), 0}] = "Founders' Day";
    EXPECT_EQ(Texts(mon, nested), "Founders' Day") << "the holiday, the week suppressed";
    // Text after the group prints again; a second holiday by its number.
    g_holidays[{mon.DatePart(), 1}] = "Second";
    // Only the x inside the group is suppressed by the holiday; the brackets stand outside and
    // print either way.
    EXPECT_EQ(Texts(mon, "%Font 4 -70 0[%(%Hldy1?x%)]"), "[Second]");
    EXPECT_EQ(Texts(mon, "%Font 4 -70 0%(%Hldy2?none%) end"), "none end");
    // Without the callback the holiday gives nothing and suppresses nothing.
    SETCALLBACKS(nullptr);
    EXPECT_EQ(Texts(mon, nested), "6th  Week");
    EXPECT_EQ(Texts(mon, "%Font 4 -70 0Day  %DyYr#,  %DyLf#  Left"), "Day  40,  325  Left");
}

TEST_F(Headers, FontsWithArgumentsAndPiecesFromTheAnchorInwards) {
    un_date_time d = un_date_time::Make(2026, 7, 14);
    // The first %d supplies a height and the second a font number. Both are taken from one
    // argument list, left to right, so -256 goes to the 14 and font 2 to the word after it.
    header_item right{2028, 2028, 500, 1, 0, "%Font 4 %d 0%Dy#%Font %d -70 0  Bastille"};
    auto ps = Pieces(pass, d, &right, -256, 2);
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[0].text, "14");
    EXPECT_EQ(ps[0].font.height, -256);
    EXPECT_EQ(ps[0].font.weight, pass->fonts[4].weight);
    EXPECT_EQ(ps[0].right, 2028);
    EXPECT_EQ(ps[1].text, "  Bastille");
    EXPECT_EQ(ps[1].font.weight, pass->fonts[2].weight);
    EXPECT_EQ(ps[1].font.height, -70);
    // Widths depend on the selected font, so the first piece's font has to be selected before its
    // text is measured.
    PRSETFONT(&ps[0].font);
    int w = WIDTHOFTEXT("14", -1);
    EXPECT_EQ(ps[1].right, 2028 - w) << "the second piece ends where the first begins";
    // A right-aligned piece carries its anchor in both edges. The distance between them is
    // therefore not its width.
    EXPECT_EQ(ps[1].left, ps[1].right);
    // Left-aligned pieces move right; a page offset shifts them all.
    pass->pageXOffset = 112;
    header_item left{0, 0, 500, 0, 0, "%Font 5 -110 0%Mn*%Font 4 -70 0,  %Yr#"};
    ps = Pieces(pass, d, &left);
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[0].left, 112);
    PRSETFONT(&ps[0].font);
    EXPECT_EQ(ps[1].left, 112 + WIDTHOFTEXT("July", -1));
    // Drawn on the printer: the texts at their anchors.
    std::vector<gdi::DrawRecord> rec;
    gdi::SetRecorder(output::PrinterDC(), &rec);
    // Back to 0, or the drawn positions below would be shifted by the 112 of the previous check.
    pass->pageXOffset = 0;
    ExpandHeader(pass, d, &right, 500 + 1000, -256, 2);
    // The recorder writes into a local vector and must be detached before that vector goes away.
    gdi::SetRecorder(output::PrinterDC(), nullptr);
    std::vector<std::pair<std::string, int>> drawn;
    for (auto& r : rec)
        if (r.op == "TextOut") drawn.push_back({r.text, r.logical[0]});
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0], (std::pair<std::string, int>{"14", 2028}));
    EXPECT_EQ(drawn[1], (std::pair<std::string, int>{"  Bastille", 2028 - w}));
}

TEST_F(Headers, LongRunsAreCutAtTheBuffersEnd) {
    std::string tmpl = "%Font 4 -70 0" + std::string(1000, 'x');
    std::string t = Texts(un_date_time::Make(2026, 1, 5), tmpl.c_str());
    // One place in the buffer is kept for the closing zero; the rest of the run is dropped without
    // an error.
    EXPECT_EQ(t.size(), kHeaderBuffer - 1);
    // No date: no breakdown, the literal text only.
    EXPECT_EQ(Texts(un_date_time(0), "%Font 4 -70 0x%Dy*y"), "xy");
}

} // namespace

namespace {

class MiniCalendars : public reporttest::HostFixture {};

TEST_F(MiniCalendars, EveryStyleOfAMonthWithASixthRow) {
    ASSERT_NE(Start(), nullptr);
    // May 2026 begins on a Friday: the 31st falls into a sixth row and
    // shares the 24th's cell.
    un_date_time may = un_date_time::Make(2026, 5, 17);
    for (int style : {1, 3, 4, 5}) {
        SCOPED_TRACE(style);
        // A raster page of the whole sheet at 100 dots an inch, as a preview.
        gdi::HDC mem = gdi::CreateCompatibleDC(0);
        gdi::HBITMAP bmp = gdi::CreateBitmap(850, 1100, 1, 32, nullptr);
        // The previous bitmap is kept because a bitmap cannot be deleted while it is selected. At
        // the end it is selected back first, then the new one is deleted, then the context.
        gdi::HGDIOBJ old = gdi::SelectObject(mem, bmp);
        gdi::RECT all{0, 0, 850, 1100};
        gdi::FillRect(mem, &all, static_cast<gdi::HBRUSH>(gdi::GetStockObject(gdi::WHITE_BRUSH)));
        // The mode comes before the extents, because the fixed mapping modes ignore a viewport
        // extent.
        gdi::SetMapMode(mem, gdi::MM_ANISOTROPIC);
        gdi::SetViewportExt(mem, 850, 1100);
        output::AttachPreview(mem, 100, 0, 0);
        output::SetPanelMapping(0, 0, pass->form.leftMargin, false);
        std::vector<gdi::DrawRecord> rec;
        gdi::SetRecorder(mem, &rec);
        mini_calendar spec{200, 400, 1900, 1700, 120, 160, 80, 120, 90, 0, 60, static_cast<int16_t>(style)};
        MiniCalendar(pass, false, &spec, may);
        gdi::SetRecorder(mem, nullptr);
        std::filesystem::create_directories(CV_IMAGE_DIR "/report");
        gdi::SaveDCPng(mem, nullptr, CV_IMAGE_DIR "/report/minical_style" + std::to_string(style) + ".png");
        output::DetachPreview();
        gdi::SelectObject(mem, old);
        gdi::DeleteObject(bmp);
        gdi::DeleteDC(mem);
        // The map keeps one position for each distinct text. Weekday letters that occur twice,
        // such as S and T, share an entry, so only unique texts like the day numbers may be looked
        // up by position.
        std::map<std::string, std::pair<int, int>> texts;
        int lines = 0;
        for (const auto& r : rec) {
            if (r.op == "TextOut") texts[r.text] = {r.logical[0], r.logical[1]};
            if (r.op == "LineTo") ++lines;
        }
        EXPECT_TRUE(texts.count("MAY  2026"));
        bool one = style != 4;
        EXPECT_TRUE(texts.count(one ? "W" : "WED"));
        EXPECT_TRUE(texts.count("/")) << "split date";
        // This has to stop the test, since the map's brackets below would add a missing day at 0,
        // 0 and compare that.
        ASSERT_TRUE(texts.count("24") && texts.count("31"));
        EXPECT_LT(texts["24"].second, texts["31"].second) << "the earlier day higher";
        EXPECT_LT(texts["24"].first, texts["31"].first) << "the earlier day to the left";
        EXPECT_TRUE(texts.count("1") && texts.count("30"));
        // Day 1 in the Friday column (the sixth of seven), first row.
        int l5 = 200 + 1700 * 5 / 7, l6 = 200 + 1700 * 6 / 7;
        // The Friday column runs from 1414 to 1657, so a centred number is anchored at 1535. Style
        // 4 anchors it at the column's right edge, 1657, instead.
        if (style != 4) EXPECT_NEAR(texts["1"].first, l5 + (l6 - l5) / 2, 1);
        else EXPECT_NEAR(texts["1"].first, 200 + 1700 * 6 / 7, 2);
        int expectLines = style == 3 ? 0 : style == 4 ? 4 + 2 + 6 + 4 : 4 + 2;
        EXPECT_EQ(lines, expectLines);
    }
}

} // namespace
