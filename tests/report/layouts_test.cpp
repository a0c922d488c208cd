// The layout table's checker: every descriptor, by id, against the rules a
// formatter and the page renderer rely on — ids and forms, sections inside
// their panel and column, indexes, fonts, header lists, week day groups,
// month cells and page area bottoms.
#include "report_support.h"
#include "report/format.h"
#include "report/header.h"
#include "report/placement.h"

#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace cvreport;

namespace {

// Every id of the layout table: the day, week and month families on forms 0
// to 9, the address families, the three code-10 layouts and the free-form pages.
std::vector<int> AllIds() {
    std::vector<int> ids;
    for (int base : {20, 40, 60, 80, 280, 140, 160, 260})
        for (int f = 0; f < 10; ++f) ids.push_back(base + f);
    for (int id : {190, 230, 250}) ids.push_back(id);
    return ids;
}

int Family(int id) {
    if (id >= 260 && id < 270) return 260;
    if (id >= 280) return 280;
    if (id == 190 || id == 230 || id == 250) return id;
    return id / 20 * 20;
}

bool DayWeekMonth(int family) {
    return family == 20 || family == 40 || family == 60 || family == 80 || family == 280;
}

std::vector<int> ExistingIds() {
    std::vector<int> ids;
    for (int id : AllIds())
        if (LayoutById(id)) ids.push_back(id);
    return ids;
}

class LayoutCheck : public ::testing::TestWithParam<int> {
protected:
    const layout_descriptor* l = nullptr;
    void SetUp() override {
        l = LayoutById(GetParam());
        ASSERT_NE(l, nullptr);
    }
    // The bottom of a panel's usable area.
    int Bottom() const { return l->form->panelHeight - l->form->bottomMargin; }
    std::vector<std::pair<const section_element*, int>> Placed() const {
        // Sections with a fixed place, tagged by the list they come from
        // (0 mains, 1 extras, 2 overdue, 10+ a Sunday-start group, 20+ a Monday one).
        std::vector<std::pair<const section_element*, int>> v;
        for (int i = 0; l->mains && i < l->mainCount; ++i) v.push_back({&l->mains[i], 0});
        for (int i = 0; l->extras && i < l->extraCount; ++i) v.push_back({&l->extras[i], 1});
        if (l->overdue) v.push_back({l->overdue, 2});
        int start = 0;
        for (const day_group* g : {l->sundayGroups, l->mondayGroups}) {
            for (int d = 0; g && d < l->days; ++d)
                for (int s = 0; s < g[d].count; ++s) v.push_back({&g[d].sections[s], 10 + 10 * start});
            ++start;
        }
        return v;
    }
};

TEST_P(LayoutCheck, IdIsFoundAndItsFormIsTheOneItNames) {
    EXPECT_EQ(l->id, GetParam());
    const paper_form* want = l->id >= 190 && l->id < 260 && l->id % 20 == 10 ? CVSHAREDDATA[1] : FormByCode(l->id % 20);
    EXPECT_EQ(l->form, want);
    int family = Family(l->id);
    if (DayWeekMonth(family)) {
        EXPECT_EQ(l->baseHeight, l->baseUnit);
        ASSERT_NE(l->overdue, nullptr);
        EXPECT_EQ(l->overdue->id, 13);
        EXPECT_EQ(l->overdue->kind, 12);
    }
    if (family == 140 || family == 160) {
        EXPECT_EQ(l->baseHeight, 0);
    }
}

TEST_P(LayoutCheck, ColumnWidthIsThePanelLessItsMarginsByColumn) {
    if (l->form->panelWidth == 0) GTEST_SKIP() << "the host sizes this form";
    ASSERT_TRUE(l->columns == 1 || l->columns == 2);
    ASSERT_TRUE(l->pagesPerSpread == 1 || l->pagesPerSpread == 2);
    const paper_form* f = l->form;
    EXPECT_EQ(l->columnWidth, (f->panelWidth - f->leftMargin - f->rightMargin) / l->columns);
}

TEST_P(LayoutCheck, SectionsLieInsideTheirPanelAndColumn) {
    if (l->form->panelWidth == 0) GTEST_SKIP() << "the host sizes this form";
    bool month = Family(l->id) == 80 || Family(l->id) == 280;
    for (auto [s, from] : Placed()) {
        SCOPED_TRACE(testing::Message() << "section index " << s->index);
        EXPECT_TRUE(s->page == 0 || s->page < l->pagesPerSpread);
        EXPECT_TRUE(s->column >= 0 && s->column + s->spanned <= l->columns);
        EXPECT_GE(s->height, 0);
        EXPECT_GE(s->reserve, 0);
        int right = l->columnWidth * s->spanned;
        for (int k = 0; k < 4; ++k) {
            int a = s->spans[2 * k], b = s->spans[2 * k + 1];
            if (a == b) continue;
            EXPECT_LE(0, a);
            EXPECT_LT(a, b);
            EXPECT_LE(b, right);
        }
        if (month && from == 0 && s->kind == 6) continue; // a grid cell: checked as a cell
        // Extras and the overdue section go where room is found, from a
        // continuation page's top; the others from their page's own row.
        int row = from == 1 || from == 2 ? 2 : s->page;
        if (from != 2) {
            EXPECT_GE(s->top, l->tops[row][s->column]);
        }
        EXPECT_LE(s->top + s->height, Bottom());
    }
}

TEST_P(LayoutCheck, FixedSectionsDoNotOverlapWithinAPageAndColumn) {
    auto v = Placed();
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = i + 1; j < v.size(); ++j) {
            auto [a, fa] = v[i];
            auto [b, fb] = v[j];
            // Extras and the overdue section are placed when printed; the
            // two week starts are two tables.
            if (fa == 1 || fa == 2 || fb == 1 || fb == 2 || fa != fb) continue;
            if (a->page != b->page) continue;
            bool sameColumn = a->column < b->column + b->spanned && b->column < a->column + a->spanned;
            if (!sameColumn) continue;
            EXPECT_TRUE(a->top + a->height <= b->top || b->top + b->height <= a->top)
                << "sections " << a->index << " and " << b->index;
        }
}

TEST_P(LayoutCheck, SectionIndexesAreUniqueAndFound) {
    std::set<int> seen;
    for (auto [s, from] : Placed()) {
        (void)from;
        EXPECT_GE(s->index, 1);
        EXPECT_TRUE(seen.insert(s->index).second) << "index " << s->index;
        EXPECT_EQ(SectionByIndex(l, s->index), s);
    }
}

TEST_P(LayoutCheck, FontCountsSlotsAndCalendars) {
    int family = Family(l->id);
    int want[2] = {-1, -1}; // the counts the family allows
    if (family == 80 || family == 280) want[0] = want[1] = 6;
    else if (DayWeekMonth(family)) want[0] = 7, want[1] = 8;
    else if (family == 140 || family == 160) want[0] = want[1] = 4;
    else if (family == 260) want[0] = want[1] = 0;
    if (want[0] >= 0) {
        EXPECT_TRUE(l->fontCount == want[0] || l->fontCount == want[1]) << l->fontCount;
    }
    if (l->fontCount > 0) {
        ASSERT_NE(l->fonts, nullptr);
    }
    if (family == 60) {
        EXPECT_LT(l->dayTitleFont, l->fontCount);
    }
    if (!l->headers) return;
    for (int e = 0; e < 12; ++e) {
        if (!l->headers[e]) continue;
        SCOPED_TRACE(testing::Message() << "header entry " << e);
        if (e % 2 == 0) {
            const auto* item = static_cast<const header_item*>(l->headers[e]);
            for (int i = 0; i < 64 && item[i].tmpl; ++i)
                for (const char* p = std::strstr(item[i].tmpl, "%Font "); p; p = std::strstr(p + 1, "%Font ")) {
                    int slot = std::atoi(p + 6);
                    EXPECT_TRUE(slot >= 0 && slot < l->fontCount) << item[i].tmpl;
                }
        } else {
            const auto* m = static_cast<const mini_calendar*>(l->headers[e]);
            // A calendar's box lies in the page's columns (on a turned page
            // inside its margins, as the page is turned); its fonts are heights.
            const paper_form* f = l->form;
            const bool turned = l->turnedPages == 1 && e < 4;
            for (int k = 0; k < 3; ++k) {
                if (m[k].style == 0) continue;
                EXPECT_TRUE(m[k].style == 1 || m[k].style == 3 || m[k].style == 4 || m[k].style == 5);
                EXPECT_LE(turned ? f->bottomMargin : 0, m[k].left);
                EXPECT_LT(m[k].left, m[k].right);
                EXPECT_LE(m[k].right, turned ? f->panelHeight - f->topMargin : l->columnWidth * l->columns);
                EXPECT_LT(m[k].top, m[k].bottom);
                if (turned) {
                    EXPECT_GE(m[k].top, f->leftMargin);
                    EXPECT_LE(m[k].bottom, f->panelWidth - f->rightMargin);
                }
                EXPECT_LE(m[k].bottom, turned ? f->panelWidth : Bottom());
                EXPECT_GT(m[k].titleFont, 0);
                EXPECT_GT(m[k].dateFont, 0);
            }
            // A two-page month draws nine calendars, each moved from the one
            // before by the distance of the first two records: the ninth too
            // stays on the page.
            if (Family(l->id) == 80 && m[0].style && m[1].style) {
                int last = m[0].bottom + 8 * (m[1].top - m[0].top);
                EXPECT_LE(last, Bottom());
                EXPECT_LE(m[0].right + 8 * (m[1].left - m[0].left), l->columnWidth * l->columns);
            }
        }
    }
}

TEST_P(LayoutCheck, WeekLayoutsHaveSevenDayGroupsForBothStarts) {
    if (Family(l->id) != 60) {
        EXPECT_EQ(l->days, 0);
        return;
    }
    ASSERT_EQ(l->days, 7);
    for (const day_group* g : {l->sundayGroups, l->mondayGroups}) {
        ASSERT_NE(g, nullptr);
        for (int d = 0; d < 7; ++d) {
            EXPECT_EQ(g[d].dayOffset, d + 1);
            EXPECT_GE(g[d].count, 1);
            ASSERT_NE(g[d].sections, nullptr);
            EXPECT_EQ(g[d].sections[0].id, 2);
        }
    }
}

TEST_P(LayoutCheck, MonthCellsFitTheColumnAndHoldALineAndTheOverflowMarker) {
    int family = Family(l->id);
    if (family != 80 && family != 280) return;
    ASSERT_GE(l->mainCount, 1);
    const section_element& cell = l->mains[0];
    EXPECT_EQ(cell.kind, 6);
    bool turned = l->turnedPages == 1;
    const paper_form* f = l->form;
    const int days = l->pagesPerSpread == 2 ? 4 : 7;
    if (turned) {
        // A turned page's x runs up the panel from its bottom edge, its y
        // across the panel from its left edge: the grid keeps inside the
        // bottom and top margins across (from either page offset of a
        // turned page) and inside the left and right margins down.
        for (int o : {l->altOffsets[0], l->altOffsets[1]}) {
            EXPECT_GE(o, f->bottomMargin);
            EXPECT_LE(o + days * l->dayCellWidth, f->panelHeight - f->topMargin) << "offset " << o;
        }
    } else {
        // A two-page grid puts a heading column and three days on the left
        // page and four days on the right.
        EXPECT_LE(days * l->dayCellWidth, l->columnWidth);
    }
    // The grid hangs from the page's row top: the first row (a one-page
    // month's back) and the second row (its front, and a spread's right page).
    for (int r = l->pagesPerSpread == 2 ? 1 : 0; r < 2; ++r) {
        SCOPED_TRACE(testing::Message() << "row " << r);
        int bottom = l->tops[r][0] + l->baseHeight + 6 * cell.height;
        if (turned) {
            EXPECT_GE(l->tops[r][0], f->leftMargin);
            EXPECT_LE(bottom, f->panelWidth - f->rightMargin);
        } else {
            EXPECT_LE(bottom, Bottom());
        }
    }
    // A full cell: its starting height, one line of entries and the marker.
    EXPECT_GE(cell.height, l->baseHeight + 2 * l->baseUnit);
}

TEST_P(LayoutCheck, PageAreaBottomIsWithinThePanel) {
    if (l->form->panelHeight == 0) GTEST_SKIP() << "the host sizes this form";
    EXPECT_LE(PageAreaBottom(l), Bottom()); // continuation pages are never turned
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, LayoutCheck, ::testing::ValuesIn(ExistingIds()),
                         [](const testing::TestParamInfo<int>& i) { return "id" + std::to_string(i.param); });

TEST(LayoutTable, HoldsEveryIdOfItsFamilies) {
    EXPECT_EQ(AllIds().size(), 83u);
    EXPECT_EQ(ExistingIds(), AllIds());
}

// The view pass starts for every report type on every form its family allows.
class LayoutStarts : public reporttest::HostFixture {};

TEST_F(LayoutStarts, EveryReportTypeOnEveryFormOfItsFamily) {
    struct Case { int type, onePage, base; } cases[] = {
        {0, 0, 20}, {0, 1, 40}, {1, 0, 60}, {2, 0, 80}, {2, 1, 280}, {3, 0, 140}, {4, 0, 160}, {8, 0, 260},
        {5, 0, 230}, {6, 0, 190}, {7, 0, 250},
    };
    for (const Case& c : cases)
        for (int code = 0; code < 10; ++code) {
            bool sheet = c.base >= 190 && c.base <= 250;
            if (sheet && code > 0) break;
            int want = sheet ? c.base : c.base + code;
            SCOPED_TRACE(testing::Message() << "type " << c.type << " layout " << want);
            settings.reportType = static_cast<int16_t>(c.type);
            options.Set(options_block::kPaperForm, static_cast<int16_t>(sheet ? 10 : code));
            options.Set(options_block::kOnePage, static_cast<int16_t>(c.onePage));
            view_pass* p = Start();
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->layout->id, want);
            STOPVIEWPASS(p);
            pass = nullptr;
        }
}

// Every section title the renderer draws fits its box: its width in the
// title's font (measured as the renderer measures it, on the pass's printer)
// within the box's width, its character height within the band it stands in.
class LayoutDrawing : public reporttest::HostFixture {
protected:
    // Starts a view pass whose layout is id.
    view_pass* StartLayout(int id) {
        int family = Family(id);
        struct Map { int family, type, onePage; } map[] = {{20, 0, 0}, {40, 0, 1}, {60, 1, 0}, {80, 2, 0}, {280, 2, 1}};
        for (const Map& m : map)
            if (m.family == family) {
                settings.reportType = static_cast<int16_t>(m.type);
                options.Set(options_block::kOnePage, static_cast<int16_t>(m.onePage));
            }
        options.Set(options_block::kPaperForm, static_cast<int16_t>(id % 20));
        return Start();
    }
};

struct TitleBox {
    const char* text;
    int slot;      // font slot
    int width;     // room across
    int band;      // room for the character height
    double scale;  // of the slot's height (the diary's "Time")
};

// The titles the renderer draws for section s of layout l, with their boxes.
std::vector<TitleBox> TitlesOf(const layout_descriptor* l, const section_element& s) {
    const int family = Family(l->id);
    const bool week = family == 60, month = family == 80 || family == 280;
    const int box = s.spanned * l->columnWidth, base = l->baseHeight;
    const int dayBand = l->topBand - l->topBand / 8, titleBand = base - base / 8;
    std::vector<TitleBox> v;
    auto titled = [&](const char* t) { v.push_back({t, 2, box, titleBand, 1.0}); };
    switch (s.id) {
    case 2:
        if (week) v.push_back({"APPOINTMENTS & SCHEDULED EVENTS", l->dayTitleFont, s.spans[3] - s.spans[0], dayBand, 1.0});
        else if (!month || s.index >= 100) titled("APPOINTMENTS & SCHEDULED EVENTS");
        break;
    case 3:
    case 6: {
        const char* t = s.id == 3 ? "TO BE DONE TODAY (ACTION LIST)" : "UPCOMING EVENTS";
        if (week && s.index < 100) v.push_back({t, l->dayTitleFont, s.Right() - s.Left(), dayBand, 1.0});
        else titled(t);
        break;
    }
    case 4:
        titled("DIARY AND WORK RECORD");
        if (s.spans[4] != s.spans[5]) v.push_back({"Time", 2, s.spans[5] - s.spans[4], titleBand, 0.8});
        break;
    case 5: titled("EXPENSE & REIMBURSEMENT RECORD"); break;
    case 7: titled("NOTES & MEMOS"); break;
    case 13: titled("OVERDUE TASKS"); break;
    default: break;
    }
    return v;
}

TEST_F(LayoutDrawing, EverySectionTitleFitsItsBox) {
    for (int id : ExistingIds()) {
        if (!DayWeekMonth(Family(id))) continue; // the other families draw no titles
        SCOPED_TRACE(testing::Message() << "layout " << id);
        ASSERT_NE(StartLayout(id), nullptr);
        ASSERT_EQ(pass->layout->id, id);
        const layout_descriptor* l = pass->layout;
        std::vector<const section_element*> sections;
        for (int i = 0; i < l->mainCount; ++i) sections.push_back(&l->mains[i]);
        for (int i = 0; i < l->extraCount; ++i) sections.push_back(&l->extras[i]);
        if (l->overdue) sections.push_back(l->overdue);
        for (const day_group* g : {l->sundayGroups, l->mondayGroups})
            for (int d = 0; g && d < l->days; ++d)
                for (int k = 0; k < g[d].count; ++k) sections.push_back(&g[d].sections[k]);
        for (const section_element* s : sections)
            for (const TitleBox& t : TitlesOf(l, *s)) {
                SCOPED_TRACE(testing::Message() << "section " << s->index << " \"" << t.text << "\"");
                const FONT* slot = FontOfSlot(pass, t.slot);
                ASSERT_NE(slot, nullptr);
                FONT font = *slot;
                font.height = static_cast<int16_t>(font.height * t.scale);
                PRSETFONT(&font);
                gdi::SIZE extent = output::TextExtent(t.text, -1);
                EXPECT_LE(extent.cx, t.width);
                EXPECT_LE(extent.cy, t.band);
            }
        STOPVIEWPASS(pass);
        pass = nullptr;
    }
}

// The month frame lies where the renderer puts the cells: around each
// day's cell shifted by the page's x offset, on every month layout and for
// either offset of its pages. (A printer without the pattern escape, so
// that the frame's lines are drawn, and recorded, as lines.)
class LayoutFrame : public LayoutDrawing {
protected:
    LayoutFrame() { escapes_ = false; }
};

TEST_F(LayoutFrame, MonthFrameEnclosesItsCellsAtThePageOffset) {
    for (int id : ExistingIds()) {
        int family = Family(id);
        if (family != 80 && family != 280) continue;
        SCOPED_TRACE(testing::Message() << "layout " << id);
        ASSERT_NE(StartLayout(id), nullptr);
        const layout_descriptor* l = pass->layout;
        const int16_t* offsets = l->turnedPages ? l->altOffsets : l->pageOffsets;
        for (int side = 0; side <= 1; ++side)
            for (int which = 0; which <= 1; ++which) {
                pass->pageXOffset = offsets[which];
                std::vector<gdi::DrawRecord> rec;
                gdi::SetRecorder(output::PrinterDC(), &rec);
                DrawMonthGrid(pass, l, side, true);
                gdi::SetRecorder(output::PrinterDC(), nullptr);
                // A vertical solid or dotted line at x from y1 to y2 or beyond.
                auto vertical = [&](int x, int y1, int y2) {
                    for (const gdi::DrawRecord& r : rec)
                        if (r.op == "LineTo" && r.logical.size() == 4 && r.logical[0] == x && r.logical[2] == x &&
                            std::min(r.logical[1], r.logical[3]) <= y1 && std::max(r.logical[1], r.logical[3]) >= y2)
                            return true;
                    return false;
                };
                int cells = 0;
                for (unsigned d = 1; d <= 31; ++d) {
                    gdi::RECT c{};
                    if (!MonthCellRect(pass, l, un_date_time::Make(2026, 3, d), side, &c)) continue;
                    ++cells;
                    EXPECT_TRUE(vertical(c.left + pass->pageXOffset, c.top, c.bottom)) << "March " << d;
                    EXPECT_TRUE(vertical(c.right + pass->pageXOffset, c.top, c.bottom)) << "March " << d;
                }
                EXPECT_GT(cells, 0);
            }
        STOPVIEWPASS(pass);
        pass = nullptr;
    }
}

// Header templates expand within the header buffer for the longest day and
// month names.
class LayoutHeaders : public reporttest::HostFixture {};

TEST_F(LayoutHeaders, EveryTemplateExpandsWithinTheHeaderBuffer) {
    ASSERT_NE(Start(), nullptr);
    un_date_time date = un_date_time::Make(2025, 9, 24); // a Wednesday in September
    for (int id : ExistingIds()) {
        const layout_descriptor* l = LayoutById(id);
        if (!l->headers) continue;
        for (int e = 0; e < 12; e += 2) {
            const auto* item = static_cast<const header_item*>(l->headers[e]);
            if (!item) continue;
            int i = 0;
            for (; i < 64 && item[i].tmpl; ++i) {
                SCOPED_TRACE(testing::Message() << "layout " << id << " entry " << e << " item " << i);
                EXPECT_LT(std::strlen(item[i].tmpl), kHeaderBuffer);
                auto pieces = [&](const header_item* it, ...) {
                    va_list ap;
                    va_start(ap, it);
                    auto out = ExpandTemplate(pass, date, it, ap);
                    va_end(ap);
                    return out;
                };
                size_t total = 0;
                for (auto& p : pieces(&item[i])) total += p.text.size();
                EXPECT_LT(total, kHeaderBuffer - 1);
            }
            EXPECT_LT(i, 64) << "layout " << id << " entry " << e << ": the list has no end";
        }
    }
}

} // namespace
