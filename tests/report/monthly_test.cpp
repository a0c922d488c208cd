// The month report through a scripted host on the two-page layout 85 and
// the one-page layout 285: full cells with the overflow marker and the rest
// in the appointment and to-do lists, holidays, the cells' pages, the case
// of a cell taller than its section and the check that no shipped month
// layout reaches it, and the grid frame; the overdue report's pages.
#include "report_support.h"
#include "scripted_host.h"

#include "report/header.h"
#include "report/placement.h"

#include <map>
#include <set>

using namespace cvreport;

namespace {

reporttest::ScriptedEntry At(unsigned minute, const std::string& text) {
    reporttest::ScriptedEntry e;
    e.startMinute = minute;
    e.text = text;
    return e;
}

// An item with its paragraph text and the bytes behind the paragraph.
struct Item {
    data_entry entry;
    std::string text;
    std::string extra;
};

class Month : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        settings.reportType = 2;
        options.Set(options_block::kMaxLines, -2);
        SETCALLBACKS(nullptr);
    }
    void TearDown() override {
        SETCALLBACKS(nullptr);
        HostFixture::TearDown();
    }
    void StartMonth(bool onePage) {
        options.Set(options_block::kOnePage, onePage ? 1 : 0);
        ASSERT_NE(Start(), nullptr);
        ASSERT_EQ(pass->layout->id, onePage ? 285 : 85);
    }
    std::vector<Item> ItemsWithKey(int key) {
        std::vector<Item> out;
        std::fflush(pass->pageFile);
        for (const data_entry& e : reporttest::ItemsOf(pass)) {
            if (e.blockKey != key) continue;
            std::vector<uint8_t> bytes(e.bytes);
            std::fseek(pass->pageFile, e.offset, SEEK_SET);
            EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), pass->pageFile), bytes.size());
            PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
            const uint8_t* at = p.ExtractParagraph(bytes.data(), bytes.data() + bytes.size());
            Item it;
            it.entry = e;
            if (at) {
                it.text.assign(reinterpret_cast<const char*>(p.text), p.textLength);
                it.extra.assign(reinterpret_cast<const char*>(at), bytes.data() + bytes.size() - at);
            }
            out.push_back(it);
        }
        std::fseek(pass->pageFile, 0, SEEK_END);
        return out;
    }
    // "OVERFLOW" and the ellipsis, in one line: cut at the end in a cell
    // narrower than the marker.
    void ExpectMarker(const Item& m) {
        EXPECT_EQ(m.entry.renderKind, kRenderTask);
        EXPECT_EQ(m.entry.bottom - m.entry.top, pass->unit);
        EXPECT_GE(m.text.size(), 6u);
        EXPECT_EQ(std::string("OVERFLOW\x85").rfind(m.text, 0), 0u) << m.text;
    }
    int CellKey(int dayIndex) const { return 2000 + dayIndex * 20 + pass->layout->id % 20; }
    const un_date_time march1 = un_date_time::Make(2026, 3, 1);
    const un_date_time march31 = un_date_time::Make(2026, 3, 31);
};

int g_holidayDay = 0;
int OnlyOneHoliday(un_date_time d, int, char*, int) { return static_cast<int>(d.Day()) == g_holidayDay; }
int EveryDayAHoliday(un_date_time, int, char*, int) { return 1; }

// What a cell holds: as many entries as fit with one line kept free, then
// "OVERFLOW" with the ellipsis; the rest goes on in the lists, and once the
// appointments overflowed the day's to-dos go straight to the to-do list.
TEST_F(Month, FullCellsShowTheOverflowMarkerAndContinueInTheLists) {
    for (bool onePage : {false, true}) {
        SCOPED_TRACE(onePage ? "one page" : "two pages");
        StartMonth(onePage);
        const layout_descriptor* l = pass->layout;
        const un_date_time tenth = un_date_time::Make(2026, 3, 10), twelfth = un_date_time::Make(2026, 3, 12);
        reporttest::ScriptedHost host(pass);
        auto name = [](const char* p, int k) { return p + std::to_string(k / 10) + std::to_string(k % 10); };
        for (int k = 0; k < 12; ++k) host.AddOn(tenth, 2, At(un_date_time::kNoTime, name("V", k)));
        host.AddOn(tenth, 3, At(un_date_time::kNoTime, "File the claim"));
        for (int k = 0; k < 12; ++k) host.AddOn(twelfth, 3, At(un_date_time::kNoTime, name("E", k)));
        host.AddOn(un_date_time::Make(2026, 3, 20), 2, At(un_date_time::kNoTime, "Lunch"));
        ASSERT_EQ(FORMATMONTHLY(&host.context, march1, march31), 1);
        const section_element& grid = l->mains[0];
        const int start = onePage ? 0 : l->topBand;
        const int fit = (grid.height - pass->unit - start) / pass->unit; // one-line entries
        ASSERT_GT(fit, 0);
        ASSERT_LT(fit, 12);
        // March 10: the fitting appointments, then the marker (render kind 2, bold).
        std::vector<Item> cell = ItemsWithKey(CellKey(9));
        ASSERT_EQ(cell.size(), static_cast<size_t>(fit + 1));
        for (int k = 0; k < fit; ++k) {
            EXPECT_EQ(cell[k].entry.renderKind, kRenderAppointment);
            EXPECT_NE(cell[k].text.find(name("V", k)), std::string::npos) << cell[k].text;
        }
        const Item& marker = cell.back();
        EXPECT_EQ(marker.entry.renderKind, kRenderTask);
        ExpectMarker(marker);
        EXPECT_EQ(marker.entry.top, start + fit * pass->unit);
        EXPECT_LE(marker.entry.bottom, grid.height);
        // The appointment list (id 2): the rest of March 10 with their dates,
        // and nothing of March 20, which fitted its cell.
        std::vector<Item> list = ItemsWithKey(2000 + l->id % 20);
        ASSERT_EQ(list.size(), static_cast<size_t>(12 - fit));
        for (size_t k = 0; k < list.size(); ++k) {
            EXPECT_NE(list[k].text.find(name("V", fit + static_cast<int>(k))), std::string::npos);
            EXPECT_EQ(list[k].extra.substr(2), std::string("3/10/26") + '\0') << "kind 7: the date column";
        }
        // The to-do list (id 3): March 10's to-do (its appointments had
        // overflowed) and the rest of March 12's errands.
        std::vector<Item> todos = ItemsWithKey(3000 + l->id % 20);
        ASSERT_EQ(todos.size(), static_cast<size_t>(1 + 12 - fit));
        EXPECT_NE(todos[0].text.find("File the claim"), std::string::npos);
        std::vector<Item> errands = ItemsWithKey(CellKey(11));
        ASSERT_EQ(errands.size(), static_cast<size_t>(fit + 1)) << "to-dos fill a cell too";
        ExpectMarker(errands.back());
        std::vector<Item> twentieth = ItemsWithKey(CellKey(19));
        ASSERT_EQ(twentieth.size(), 1u);
        EXPECT_NE(twentieth[0].text.find("Lunch"), std::string::npos);
        // The blocks: one per day, the two lists dated the first of the month.
        std::map<int, block_record> byKey;
        for (const block_record& b : reporttest::BlocksOf(pass)) byKey[b.blockKey] = b;
        for (int d = 0; d < 31; ++d) {
            ASSERT_TRUE(byKey.count(CellKey(d))) << d;
            EXPECT_EQ(byKey[CellKey(d)].date.Day(), static_cast<unsigned>(d + 1));
        }
        EXPECT_EQ(byKey[2000 + l->id % 20].date, march1);
        EXPECT_EQ(byKey[3000 + l->id % 20].date, march1);
        STOPVIEWPASS(pass);
        pass = nullptr;
    }
}

// The cells' pages: on two pages the right-page days (Wednesday to Saturday,
// Thursday to Sunday with the Monday start) go to the right page after the
// lists' continuation page; on one page every cell is on the first page.
TEST_F(Month, CellsOnTheirPagesAndThePageRecords) {
    struct Case { bool onePage; int monday; bool lists; };
    for (Case c : {Case{false, 0, false}, Case{false, 1, false}, Case{false, 0, true}, Case{true, 0, true},
                   Case{true, 1, false}}) {
        SCOPED_TRACE(testing::Message() << (c.onePage ? "one page" : "two pages") << " monday " << c.monday
                                        << " lists " << c.lists);
        settings.mondayStart = static_cast<int16_t>(c.monday);
        StartMonth(c.onePage);
        const layout_descriptor* l = pass->layout;
        reporttest::ScriptedHost host(pass);
        if (c.lists)
            for (int k = 0; k < 20; ++k) host.AddOn(un_date_time::Make(2026, 3, 5), 2, At(9 * 60, "Visit"));
        ASSERT_EQ(FORMATMONTHLY(&host.context, march1, march31), 1);
        const int count = c.lists ? 2 : 1; // the right page after the continuation page
        for (const block_record& b : reporttest::BlocksOf(pass)) {
            const section_element* s = SectionByIndex(l, b.section);
            ASSERT_NE(s, nullptr);
            if (b.section >= 100) {
                EXPECT_EQ(b.page, 2) << "the lists on the continuation page";
                continue;
            }
            int right = !c.onePage && IsRightPageDate(b.date, c.monday) ? 1 : 0;
            EXPECT_EQ(b.page, 1 + right * count) << "March " << b.date.Day();
            EXPECT_EQ(b.top, s->top);
            EXPECT_EQ(b.bottom, s->top + s->height);
            if (!c.onePage) {
                gdi::RECT r{};
                EXPECT_TRUE(MonthCellRect(pass, l, b.date, right, &r)) << "drawn on the page it is placed on";
            }
        }
        std::vector<std::pair<int, int>> pages;
        for (const page_record& p : reporttest::PagesOf(pass))
            if (p.layout) pages.push_back({p.number, p.kind});
        std::vector<std::pair<int, int>> want{{1, 0}};
        if (c.lists) want.push_back({2, 3});
        if (!c.onePage) want.push_back({1 + count, 1});
        EXPECT_EQ(pages, want);
        EXPECT_EQ(pass->pageNumber, 2 + count);
        STOPVIEWPASS(pass);
        pass = nullptr;
    }
}

TEST_F(Month, AHolidayTakesALineOfAOnePageCell) {
    g_holidayDay = 10;
    callbacks cb;
    cb.holiday = &OnlyOneHoliday;
    SETCALLBACKS(&cb);
    StartMonth(true);
    reporttest::ScriptedHost host(pass);
    for (int k = 0; k < 6; ++k) host.Add(2, At(un_date_time::kNoTime, "M"));
    ASSERT_EQ(FORMATMONTHLY(&host.context, march1, march31), 1);
    const int fit = (pass->layout->mains[0].height - pass->unit) / pass->unit;
    ASSERT_GE(fit, 1);
    EXPECT_EQ(ItemsWithKey(CellKey(8)).size(), static_cast<size_t>(fit + 1)) << "an ordinary day and its marker";
    EXPECT_EQ(ItemsWithKey(CellKey(9)).size(), static_cast<size_t>(fit)) << "the holiday: one entry less";
}

// A cell taller than its section can come only from layout data: the
// report stops with 0 and the error record says why; no page is put.
TEST_F(Month, ACellTallerThanItsSectionStopsTheReport) {
    StartMonth(false);
    layout_descriptor broken = *pass->layout;
    section_element cell = broken.mains[0];
    cell.height = static_cast<int16_t>(broken.topBand); // no room even for the marker
    broken.mains = &cell;
    const layout_descriptor* shipped = pass->layout;
    pass->layout = &broken;
    reporttest::ScriptedHost host(pass);
    host.Add(2, At(9 * 60, "Meeting"));
    CVReportErrorInfo() = CVErrorInfo();
    int pagesBefore = pass->pages.Count();
    EXPECT_EQ(FORMATMONTHLY(&host.context, march1, march31), 0);
    EXPECT_EQ(CVReportErrorInfo().code, cverr::kIllegalArgument);
    EXPECT_STREQ(CVReportErrorInfo().sourceFile, "monthly");
    EXPECT_EQ(pass->pages.Count(), pagesBefore);
    for (const block_record& b : reporttest::BlocksOf(pass)) EXPECT_EQ(b.page, 0) << "nothing placed";
    pass->layout = shipped;
}

// The layout-data check: every shipped month layout, every cell crammed
// and every day a holiday, the month formats (the marker's line always fits).
TEST_F(Month, NoShippedMonthLayoutMakesACellTallerThanItsSection) {
    callbacks cb;
    cb.holiday = &EveryDayAHoliday;
    SETCALLBACKS(&cb);
    int checked = 0;
    for (int id = 80; id < 300; ++id) {
        if (!(id < 100 || id >= 280)) continue;
        const layout_descriptor* l = LayoutById(id);
        if (!l) continue;
        SCOPED_TRACE(id);
        ++checked;
        ASSERT_GE(l->mainCount, 1);
        options.Set(options_block::kOnePage, id >= 280 ? 1 : 0);
        options.Set(options_block::kPaperForm, static_cast<int16_t>(id % 20));
        ASSERT_NE(Start(), nullptr);
        const int start = l->pagesPerSpread == 2 ? l->topBand : 0;
        EXPECT_LE(start + pass->unit, l->mains[0].height) << "the marker's line below the starting height";
        reporttest::ScriptedHost host(pass);
        for (int k = 0; k < 30; ++k) {
            host.Add(2, At(9 * 60, "A long appointment text that wraps over more than one line of a cell"));
            host.Add(3, At(un_date_time::kNoTime, "A to-do"));
        }
        EXPECT_EQ(FORMATMONTHLY(&host.context, march1, march31), 1);
        STOPVIEWPASS(pass);
        pass = nullptr;
    }
    EXPECT_GE(checked, 2);
}

// The grid frame: the lines frame exactly the cells MonthCellRect gives,
// dotted writing lines one unit apart inside each; with mini calendars
// the last row's cells from the week's fourth on stay free for them.
TEST_F(Month, GridFrameAroundTheCells) {
    for (bool onePage : {false, true})
        for (int monday = 0; monday <= 1; ++monday) {
            SCOPED_TRACE(testing::Message() << (onePage ? "one page" : "two pages") << " monday " << monday);
            settings.mondayStart = static_cast<int16_t>(monday);
            StartMonth(onePage);
            const layout_descriptor* l = pass->layout;
            int total = 0;
            for (int side = 0; side <= 1; ++side) {
                std::vector<grid_line> lines = MonthGridLines(pass, l, side, false);
                ASSERT_FALSE(lines.empty());
                auto covered = [&](int x1, int y1, int x2, int y2) {
                    for (const grid_line& g : lines)
                        if (g.style == 0 && std::min(g.x1, g.x2) <= x1 && std::max(g.x1, g.x2) >= x2 &&
                            std::min(g.y1, g.y2) <= y1 && std::max(g.y1, g.y2) >= y2 &&
                            (g.x1 == g.x2 ? x1 == x2 && x1 == g.x1 : y1 == y2 && y1 == g.y1))
                            return true;
                    return false;
                };
                int cells = 0;
                for (unsigned d = 1; d <= 31; ++d) {
                    gdi::RECT r{};
                    if (!MonthCellRect(pass, l, un_date_time::Make(2026, 3, d), side, &r)) continue;
                    ++cells;
                    EXPECT_TRUE(covered(r.left, r.top, r.right, r.top)) << "top of March " << d;
                    EXPECT_TRUE(covered(r.left, r.bottom, r.right, r.bottom)) << "bottom of March " << d;
                    EXPECT_TRUE(covered(r.left, r.top, r.left, r.bottom)) << "left of March " << d;
                    EXPECT_TRUE(covered(r.right, r.top, r.right, r.bottom)) << "right of March " << d;
                    std::set<int> writing;
                    for (const grid_line& g : lines)
                        if (g.style == 2 && g.x1 == r.left && g.x2 == r.right && g.y1 > r.top && g.y1 < r.bottom)
                            writing.insert(g.y1);
                    EXPECT_EQ(static_cast<int>(writing.size()), (r.bottom - r.top - 1) / pass->unit);
                    if (!writing.empty()) {
                        EXPECT_EQ(*writing.begin(), r.top + pass->unit);
                    }
                }
                if (onePage) {
                    EXPECT_EQ(cells, 31);
                }
                total += cells;
            }
            if (!onePage) {
                EXPECT_EQ(total, 31) << "each day on one of the two pages";
            }
            STOPVIEWPASS(pass);
            pass = nullptr;
        }
}

TEST_F(Month, GridFrameKeepsTheLastRowFreeForMiniCalendars) {
    StartMonth(true);
    layout_descriptor l = *pass->layout;
    mini_calendar specs[3];
    specs[1].style = 1; // the current month's calendar only
    const void* headers[12] = {};
    headers[3] = specs; // side 1: entry 2 x 1 + 1
    l.headers = headers;
    const int w = l.dayCellWidth, h = l.mains[0].height;
    const int lastRowTop = l.tops[1][0] + l.baseHeight + 5 * h;
    auto writingIn = [&](const std::vector<grid_line>& lines, int column) {
        int n = 0;
        for (const grid_line& g : lines)
            if (g.style == 2 && g.x1 == column * w && g.y1 > lastRowTop && g.y1 < lastRowTop + h) ++n;
        return n;
    };
    std::vector<grid_line> with = MonthGridLines(pass, &l, 1, false);
    std::vector<grid_line> without = MonthGridLines(pass, &l, 1, true);
    std::vector<grid_line> otherSide = MonthGridLines(pass, &l, 0, false);
    for (int k = 0; k < 7; ++k) {
        SCOPED_TRACE(k);
        EXPECT_GT(writingIn(without, k), 0);
        EXPECT_GT(writingIn(otherSide, k), 0) << "no calendars for that side";
        EXPECT_EQ(writingIn(with, k) > 0, k < 3);
    }
    // The day names above the columns, upper case, in the week's order.
    gdi::HDC dc = output::PrinterDC();
    std::vector<gdi::DrawRecord> rec;
    gdi::SetRecorder(dc, &rec);
    settings.mondayStart = 1;
    DrawMonthGrid(pass, &l, 1, false);
    gdi::SetRecorder(dc, nullptr);
    std::vector<std::string> names;
    for (const gdi::DrawRecord& r : rec)
        if (!r.text.empty()) names.push_back(r.text);
    std::vector<std::string> want = {"MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY", "SUNDAY"};
    ASSERT_EQ(names.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(want[k].rfind(names[k], 0), 0u) << names[k];
        EXPECT_GE(names[k].size(), 3u);
    }
}

// The two-page grid printed on a spread (a picture for review under the
// build tree): the left page's three day names behind its heading column,
// the right page's four, in the week's order.
TEST_F(Month, GridFramePrintedOnASpread) {
    StartMonth(false);
    ASSERT_TRUE(output::StartDocument("Month grid"));
    ASSERT_TRUE(output::StartSheet());
    output::SetSheetMapping(1);
    for (int side = 0; side <= 1; ++side) {
        output::SetPanelMapping(0, side, pass->form.leftMargin, false);
        DrawMonthGrid(pass, pass->layout, side, false);
    }
    ASSERT_EQ(output::EndSheet(), 1);
    ASSERT_EQ(output::EndDocument(), 1);
    std::string boxes = reporttest::KeepAndReadBoxes(print::FinishedDocuments().back(), "month_grid.pdf");
    const char* names[7] = {"SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"};
    reporttest::WordBox previous;
    for (int k = 0; k < 7; ++k) {
        reporttest::WordBox b;
        // In cells narrower than the name, its first three letters.
        ASSERT_TRUE(reporttest::FindWord(boxes, names[k], &b) ||
                    reporttest::FindWord(boxes, std::string(names[k]).substr(0, 3), &b))
            << names[k];
        if (k > 0) {
            EXPECT_GT(b.xMin, previous.xMax) << names[k] << " right of " << names[k - 1];
        }
        previous = b;
    }
}

// ---- the overdue report ----

class Overdue : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        options.Set(options_block::kMaxLines, -2);
    }
    // The overdue pages of a report with n one-line tasks.
    void Run(int tasks) {
        ASSERT_NE(Start(), nullptr);
        reporttest::ScriptedHost host(pass);
        for (int k = 0; k < tasks; ++k) host.Add(13, At(un_date_time::kNoTime, "Overdue task " + std::to_string(k)));
        ASSERT_EQ(FORMATOVERDUE(&host.context, un_date_time::Make(2026, 3, 10)), 1);
    }
    int TasksPerPage() {
        return (PageAreaBottom(pass->layout) - place::ContTop(pass->layout, 0) - pass->layout->baseHeight) /
               pass->unit;
    }
};

TEST_F(Overdue, NoOverdueTasksAddsNoPages) {
    Run(0);
    EXPECT_EQ(pass->pages.Count(), 1);
    EXPECT_EQ(pass->blocks.Count(), 0);
    EXPECT_EQ(pass->pageNumber, 1);
}

TEST_F(Overdue, PagesNumberedWithBlankRecordsForTwoSidedPrinting) {
    struct Case { int twoSided, pages; };
    for (Case c : {Case{0, 3}, Case{1, 3}, Case{1, 2}}) {
        SCOPED_TRACE(testing::Message() << "two-sided " << c.twoSided << " pages " << c.pages);
        options.Set(options_block::kTwoSided, static_cast<int16_t>(c.twoSided));
        ASSERT_NE(Start(), nullptr);
        int perPage = TasksPerPage();
        STOPVIEWPASS(pass);
        pass = nullptr;
        Run(perPage * (c.pages - 1) + 2);
        std::vector<page_record> pages = reporttest::PagesOf(pass);
        // Layout 25 on form 5 is a page pair: with two-sided printing the
        // pass starts with two blanks, the second taken by page 1, and a
        // blank of kind 1 is added at the end.
        size_t expected = 1 + c.pages + (c.twoSided && c.pages % 2) + c.twoSided;
        ASSERT_EQ(pages.size(), expected);
        for (int i = 1; i <= c.pages; ++i) {
            EXPECT_EQ(pages[i].layout, 305) << "300 + 25 mod 20";
            EXPECT_EQ(pages[i].number, i);
            EXPECT_EQ(pages[i].kind, c.twoSided && i % 2 == 0 ? 0 : 1);
            if (i % 2 == 1 && i > 1) {
                EXPECT_EQ(pages[i].group, pages[i - 1].group) << "a page pair: pages 2 and 3, 4 and 5";
            }
        }
        for (size_t i = 1 + c.pages; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i].layout, 0);
            EXPECT_EQ(pages[i].number, 0);
        }
        if (c.twoSided) {
            EXPECT_EQ(pages.back().kind, 1);
        }
        EXPECT_EQ(pass->pageNumber, 1 + c.pages);
        // The blocks on the pages they name.
        std::set<int> numbers;
        for (const block_record& b : reporttest::BlocksOf(pass)) numbers.insert(b.page);
        EXPECT_EQ(static_cast<int>(numbers.size()), c.pages);
        // The page order keeps them in reading order.
        REARRANGEPAGES(pass);
        std::vector<int> order;
        for (const page_record& p : reporttest::PagesOf(pass))
            if (p.layout) order.push_back(p.number);
        std::vector<int> want;
        for (int i = 1; i <= c.pages; ++i) want.push_back(i);
        EXPECT_EQ(order, want);
        STOPVIEWPASS(pass);
        pass = nullptr;
    }
}

} // namespace
