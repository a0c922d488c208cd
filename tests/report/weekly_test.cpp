// The week report through a scripted host on the one-column layout 65 and
// the two-column layout 60: the week of every weekday with and without the
// Monday start, the three placement passes (boxes as laid out, days
// restacked and split over the spread, days flowed over continuation pages),
// extras and notes fillers, page records and numbers.
#include "report_support.h"
#include "scripted_host.h"

#include "report/placement.h"

#include <chrono>
#include <map>

using namespace cvreport;
namespace chr = std::chrono;

namespace {

un_date_time FromDays(chr::sys_days d) {
    chr::year_month_day ymd(d);
    return un_date_time::Make(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day()));
}

chr::sys_days ToDays(un_date_time d) {
    return chr::sys_days(chr::year(static_cast<int>(d.Year())) / static_cast<int>(d.Month()) / static_cast<int>(d.Day()));
}

reporttest::ScriptedEntry Line(const std::string& text) {
    reporttest::ScriptedEntry e;
    e.startMinute = 9 * 60;
    e.text = text;
    return e;
}

class Week : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        settings.reportType = 1;
        options.Set(options_block::kMaxLines, -2);
    }
    void StartOn(int form) {
        options.Set(options_block::kPaperForm, static_cast<int16_t>(form));
        ASSERT_NE(Start(), nullptr);
        ASSERT_EQ(pass->layout->id, 60 + form);
    }
    // The blocks of the day sections (index below 100, not fillers), by day.
    std::map<uint32_t, std::vector<block_record>> DayBlocks() {
        std::map<uint32_t, std::vector<block_record>> out;
        for (const block_record& b : reporttest::BlocksOf(pass))
            if (b.section > 0 && b.section < 100) out[b.date.DatePart()].push_back(b);
        return out;
    }
    // Every item lies inside a block that owns it (serial, section, key).
    void ExpectItemsInsideTheirBlocks() {
        std::vector<block_record> blocks = reporttest::BlocksOf(pass);
        for (const data_entry& e : reporttest::ItemsOf(pass)) {
            int owners = 0;
            for (const block_record& b : blocks) {
                if (b.serial != e.serial || b.section != e.section || b.blockKey != e.blockKey) continue;
                ++owners;
                EXPECT_GE(e.top, 0);
                EXPECT_LE(b.top + e.bottom, b.bottom) << "item of key " << e.blockKey << " below its block";
            }
            EXPECT_EQ(owners, 1) << "item of section " << e.section << " key " << e.blockKey;
        }
    }
    // The number of day items of a day's blocks (one per entry of one line).
    int ItemsOfDay(uint32_t day) {
        std::map<std::pair<int, int>, bool> keys;
        std::map<uint32_t, std::vector<block_record>> days = DayBlocks();
        for (const block_record& b : days[day]) keys[{b.section, b.blockKey}] = true;
        int n = 0;
        for (const data_entry& e : reporttest::ItemsOf(pass))
            if (keys.count({e.section, e.blockKey}) && e.firstLine == 0) ++n;
        return n;
    }
};

// The days of a week report for every weekday of a week, with both starts:
// Sunday to Saturday of the week that holds the date, or Monday to Sunday of
// it (a Sunday ends its week, it does not start the next one).
TEST_F(Week, TheWeekThatHoldsTheDateForEveryWeekdayAndBothStarts) {
    for (int monday = 0; monday <= 1; ++monday)
        for (int d = 8; d <= 14; ++d) { // 2026-03-08 is a Sunday
            SCOPED_TRACE(testing::Message() << "March " << d << (monday ? " Monday start" : " Sunday start"));
            settings.mondayStart = static_cast<int16_t>(monday);
            StartOn(5);
            reporttest::ScriptedHost host(pass);
            un_date_time date = un_date_time::Make(2026, 3, static_cast<unsigned>(d));
            ASSERT_EQ(FORMATWEEKLY(&host.context, date, date), 1);
            chr::sys_days day = ToDays(date);
            chr::weekday wd(day);
            chr::sys_days first = monday ? day - (wd - chr::Monday) : day - (wd - chr::Sunday);
            std::vector<uint32_t> want, got;
            for (int k = 0; k < 7; ++k) want.push_back(FromDays(first + chr::days(k)).DatePart());
            std::vector<block_record> blocks = reporttest::BlocksOf(pass);
            for (const block_record& b : blocks)
                if (b.section < 100) {
                    got.push_back(b.date.DatePart());
                    EXPECT_EQ(b.section > 20, monday == 1) << "the day groups of the week start";
                }
            EXPECT_EQ(got, want);
            EXPECT_EQ(WeekStart(date, monday).DatePart(), FromDays(first - chr::days(1)).DatePart());
            // The day sections, then the four extras.
            EXPECT_EQ(host.sectionsFilled, (std::vector<int>{2, 2, 2, 2, 2, 2, 2, 3, 6, 4, 5}));
            STOPVIEWPASS(pass);
            pass = nullptr;
        }
}

TEST_F(Week, EveryDayInItsBoxExtrasOnPagesBetween) {
    const un_date_time wed = un_date_time::Make(2026, 3, 11);
    for (int twoSided = 0; twoSided <= 1; ++twoSided) {
        SCOPED_TRACE(twoSided ? "two-page start" : "one-sided");
        options.Set(options_block::kTwoSided, static_cast<int16_t>(twoSided));
        StartOn(5);
        reporttest::ScriptedHost host(pass);
        host.AddOn(wed, 2, Line("Staff meeting"));
        host.Add(4, Line("Worked on the report"));
        ASSERT_EQ(FORMATWEEKLY(&host.context, wed, wed), 1);
        const layout_descriptor* l = pass->layout;
        // One continuation page for the diary; with a two-page start the
        // right page's offset is made odd: one more page between.
        int right = twoSided ? 4 : 3;
        for (const block_record& b : reporttest::BlocksOf(pass)) {
            const section_element* s = SectionByIndex(l, b.section);
            ASSERT_NE(s, nullptr);
            if (b.section < 100) {
                EXPECT_EQ(b.page, s->page ? right : 1);
                EXPECT_EQ(b.top, s->top);
                EXPECT_EQ(b.bottom, s->top + s->height);
                EXPECT_EQ(b.left, 0);
                EXPECT_EQ(b.right, 2028);
            } else {
                EXPECT_EQ(s->id, 4);
                EXPECT_EQ(b.page, 2);
                EXPECT_EQ(b.top, l->tops[2][0]);
                EXPECT_EQ(b.bottom, PageAreaBottom(l));
            }
        }
        std::vector<page_record> pages = reporttest::PagesOf(pass);
        std::vector<std::pair<int, int>> got;
        for (size_t i = 1 + twoSided; i < pages.size(); ++i) got.push_back({pages[i].number, pages[i].kind});
        std::vector<std::pair<int, int>> want = {{1, 0}, {2, 3}, {3, 1}};
        if (twoSided) want = {{1, 0}, {2, 3}, {3, 3}, {4, 1}};
        EXPECT_EQ(got, want);
        EXPECT_EQ(pass->pageNumber, right + 1);
        ExpectItemsInsideTheirBlocks();
        STOPVIEWPASS(pass);
        pass = nullptr;
    }
}

TEST_F(Week, TwoColumnsNotesFillerBesideTheLastExtra) {
    StartOn(0);
    reporttest::ScriptedHost host(pass);
    host.Add(6, Line("Board meeting next week"));
    const un_date_time day = un_date_time::Make(2026, 3, 11);
    ASSERT_EQ(FORMATWEEKLY(&host.context, day, day), 1);
    std::vector<block_record> fillers;
    for (const block_record& b : reporttest::BlocksOf(pass))
        if (b.blockKey / 1000 == 7) fillers.push_back(b);
    ASSERT_EQ(fillers.size(), 1u);
    EXPECT_EQ(fillers[0].blockKey, 7000) << "layout 60: 60 mod 20 is 0";
    EXPECT_EQ(fillers[0].section, 0);
    EXPECT_EQ(fillers[0].page, 2);
    EXPECT_EQ(fillers[0].left, 3676);
    EXPECT_EQ(fillers[0].right, 2 * 3676);
    EXPECT_EQ(fillers[0].top, place::ContTop(pass->layout, 1)) << "the continuation pages' top";
    EXPECT_EQ(fillers[0].bottom, PageAreaBottom(pass->layout));
    // The to-do box beside each day shares its day's box.
    for (auto& [day, blocks] : DayBlocks()) {
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(blocks[0].top, blocks[1].top);
        EXPECT_EQ(blocks[0].bottom, blocks[1].bottom);
        EXPECT_EQ(blocks[1].left, 3676);
    }
}

// A day taller than its box while the spread has room: restacked from the
// column tops, each day below the one before, spare height handed out.
TEST_F(Week, RestackedWhenADayOutgrowsItsBox) {
    StartOn(5);
    const un_date_time mon = un_date_time::Make(2026, 3, 9);
    reporttest::ScriptedHost host(pass);
    for (int k = 0; k < 12; ++k) host.AddOn(mon, 2, Line("Call " + std::to_string(k)));
    ASSERT_EQ(FORMATWEEKLY(&host.context, mon, mon), 1);
    const layout_descriptor* l = pass->layout;
    const int bottom = PageAreaBottom(l);
    std::map<uint32_t, std::vector<block_record>> days = DayBlocks();
    ASSERT_EQ(days.size(), 7u);
    std::map<int, int> pageEnd{{1, l->tops[0][0]}, {2, l->tops[1][0]}};
    for (auto& [day, blocks] : days) {
        ASSERT_EQ(blocks.size(), 1u);
        const block_record& b = blocks[0];
        ASSERT_TRUE(b.page == 1 || b.page == 2) << b.page;
        EXPECT_EQ(b.top, pageEnd[b.page]) << "each day right below the one before";
        pageEnd[b.page] = b.bottom;
    }
    EXPECT_EQ(pageEnd[1], bottom) << "the left page's spare height is handed out";
    EXPECT_EQ(pageEnd[2], bottom);
    const block_record& monday = days[mon.DatePart()][0];
    EXPECT_GT(monday.bottom - monday.top, 984) << "taller than its box";
    EXPECT_EQ(ItemsOfDay(mon.DatePart()), 12);
    ExpectItemsInsideTheirBlocks();
    std::vector<page_record> pages = reporttest::PagesOf(pass);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1].kind, 0);
    EXPECT_EQ(pages[2].kind, 1);
}

// The first day that does not fit on the left page is split: its head ends
// the left page, its continuation opens the right one.
TEST_F(Week, RestackSplitsTheFirstDayThatDoesNotFitTheLeftPage) {
    StartOn(5);
    const un_date_time thu = un_date_time::Make(2026, 3, 12);
    const int lines = 4000 / pass->unit;
    reporttest::ScriptedHost host(pass);
    for (int k = 0; k < lines; ++k) host.AddOn(thu, 2, Line("Task " + std::to_string(k)));
    ASSERT_EQ(FORMATWEEKLY(&host.context, thu, thu), 1);
    const layout_descriptor* l = pass->layout;
    const int bottom = PageAreaBottom(l);
    std::vector<block_record> thursday = DayBlocks()[thu.DatePart()];
    ASSERT_EQ(thursday.size(), 2u);
    const block_record& head = thursday[0];
    const block_record& rest = thursday[1];
    EXPECT_EQ(head.page, 1);
    EXPECT_EQ(head.bottom, bottom);
    EXPECT_EQ(rest.page, 2);
    EXPECT_EQ(rest.top, l->tops[1][0]);
    EXPECT_EQ(rest.blockKey, head.blockKey + 20) << "the next panel";
    // Every entry once, the first of the continuation below its band.
    int heads = 0, rests = 0, firstTop = 1 << 30;
    for (const data_entry& e : reporttest::ItemsOf(pass)) {
        if (e.blockKey == head.blockKey && e.section == head.section) ++heads;
        if (e.blockKey == rest.blockKey && e.section == rest.section) {
            ++rests;
            firstTop = std::min<int>(firstTop, e.top);
        }
    }
    EXPECT_EQ(heads + rests, lines);
    EXPECT_GT(heads, 0);
    EXPECT_GT(rests, 0);
    EXPECT_EQ(firstTop, l->baseHeight + l->topBand);
    // Friday and Saturday follow on the right page.
    for (int d : {13, 14}) {
        std::vector<block_record> b = DayBlocks()[un_date_time::Make(2026, 3, static_cast<unsigned>(d)).DatePart()];
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].page, 2);
        EXPECT_GE(b[0].top, rest.bottom);
    }
    ExpectItemsInsideTheirBlocks();
}

// More than the spread holds: the days flow over continuation pages.
TEST_F(Week, DaysFlowOverContinuationPages) {
    for (int form : {5, 0})
        for (int twoSided = 0; twoSided <= 1; ++twoSided) {
            SCOPED_TRACE(testing::Message() << "form " << form << (twoSided ? " two-page start" : ""));
            options.Set(options_block::kTwoSided, static_cast<int16_t>(twoSided));
            StartOn(form);
            const layout_descriptor* l = pass->layout;
            const int lines = 3 * PageAreaBottom(l) / pass->unit / 7; // every day three sevenths of a page
            reporttest::ScriptedHost host(pass);
            for (int k = 0; k < lines; ++k) host.Add(2, Line("Visit " + std::to_string(k)));
            host.Add(4, Line("Diary line"));
            const un_date_time day = un_date_time::Make(2026, 3, 11);
            ASSERT_EQ(FORMATWEEKLY(&host.context, day, day), 1);
            std::vector<page_record> pages = reporttest::PagesOf(pass);
            size_t at = 1 + twoSided;
            ASSERT_GE(pages.size(), at + 3);
            int last = pages.back().number;
            EXPECT_EQ(pages[at].kind, 0);
            EXPECT_EQ(pages[at].number, 1);
            for (size_t i = at + 1; i + 1 < pages.size(); ++i) {
                EXPECT_EQ(pages[i].kind, 3);
                EXPECT_EQ(pages[i].number, pages[i - 1].number + 1);
            }
            EXPECT_EQ(pages.back().kind, 1);
            if (twoSided) {
                EXPECT_EQ((last - 1) % 2, 1) << "the right page at an odd offset";
            }
            EXPECT_EQ(pass->pageNumber, last + 1);
            // The days in order, down each page, page after page; every
            // day's entries all there.
            int page = 1, y = 0;
            for (auto& [date, blocks] : DayBlocks()) {
                for (const block_record& b : blocks) {
                    if (l->columns == 2 && b.left > 0) continue; // the to-do box beside
                    EXPECT_TRUE(b.page > page || (b.page == page && b.top >= y))
                        << "day " << date << " block at page " << b.page << " y " << b.top;
                    page = b.page;
                    y = b.bottom;
                    EXPECT_LE(b.page, last);
                    EXPECT_LE(b.bottom, PageAreaBottom(l) + (b.page == last ? l->tops[1][0] - l->tops[2][0] : 0));
                }
                EXPECT_EQ(ItemsOfDay(date), lines);
            }
            int continued = 0; // days cut across pages go on in the next panel's block
            for (const block_record& b : reporttest::BlocksOf(pass))
                if (b.section > 0 && b.section < 100 && b.blockKey % 1000 / 20 == 1) ++continued;
            EXPECT_GT(continued, 0);
            // The diary after the days.
            bool diary = false;
            for (const block_record& b : reporttest::BlocksOf(pass))
                if (b.section >= 100) {
                    diary = true;
                    EXPECT_TRUE(b.page > page || (b.page == page && b.top >= y));
                }
            EXPECT_TRUE(diary);
            ExpectItemsInsideTheirBlocks();
            STOPVIEWPASS(pass);
            pass = nullptr;
        }
}

// On layout 60 the right page's top lies below the continuation top: the
// blocks of the right page move down by the difference.
TEST_F(Week, FlowedRightPageMovesDownToItsTop) {
    StartOn(0);
    const layout_descriptor* l = pass->layout;
    ASSERT_NE(l->tops[1][0], l->tops[2][0]);
    const int lines = PageAreaBottom(l) / pass->unit / 3;
    reporttest::ScriptedHost host(pass);
    for (int k = 0; k < lines; ++k) host.Add(2, Line("Visit " + std::to_string(k)));
    const un_date_time day = un_date_time::Make(2026, 3, 11);
    ASSERT_EQ(FORMATWEEKLY(&host.context, day, day), 1);
    std::vector<page_record> pages = reporttest::PagesOf(pass);
    int right = pages.back().number;
    int highest = 1 << 30;
    for (const block_record& b : reporttest::BlocksOf(pass))
        if (b.page == right) highest = std::min<int>(highest, b.top);
    ASSERT_NE(highest, 1 << 30) << "the right page holds blocks";
    EXPECT_GE(highest, l->tops[1][0]);
    ExpectItemsInsideTheirBlocks();
}

TEST_F(Week, CancelledAfterADayReturnsZero) {
    StartOn(5);
    reporttest::ScriptedHost host(pass);
    output::SetUserCancelled(true);
    const un_date_time day = un_date_time::Make(2026, 3, 11);
    EXPECT_EQ(FORMATWEEKLY(&host.context, day, day), 0);
    output::SetUserCancelled(false);
    EXPECT_EQ(host.sectionsFilled.size(), 1u) << "stopped after the first day";
}

} // namespace
