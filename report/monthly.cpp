// The month pages: a grid of day cells filled through the host, the entries
// that do not fit a cell continued in the appointment and to-do lists with
// an overflow marker in the cell, the extra sections on continuation pages;
// where a day's cell lies on a page, and the grid frame around the cells.
#include "report/format.h"

#include "report/header.h"
#include "report/placement.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace cvreport {

namespace {

using namespace place;

CVErrorInfo g_error; // the library's error record

constexpr int kGridRows = 6;

// "OVERFLOW" and the ellipsis in bold below the cell's last entry.
void AddOverflow(format_context* c) {
    view_pass* pass = c->pass;
    const section_element* s = c->section;
    PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
    // One line whatever the cell's width (it takes the line kept free): in a
    // cell narrower than the marker its end is cut.
    p.SetFormattingOptions(1, 1, SpanWidth(s, 1) - 2 * pass->lineOffset);
    p.AddToParagraph(PARAGRAPH::kControl, PARAGRAPH::kFont2, nullptr);
    char text[] = "OVERFLOW\x85";
    p.FormatText(text, nullptr);
    p.LineBreak();
    int16_t fit = c->fitCheck;
    c->fitCheck = 0; // the line kept free for it
    data_entry item;
    if (PlaceParagraph(c, &p, kRenderTask, 0, &item)) StoreItem(c, item);
    c->fitCheck = fit;
}

int32_t StoreBlock(format_context* c, const section_element* s, un_date_time date) {
    block_record b;
    b.section = static_cast<uint16_t>(s->index);
    b.blockKey = BlockKey(c, s);
    b.date = date;
    b.serial = static_cast<uint16_t>(c->pass->blockSerial);
    b.bottom = c->height;
    uint8_t bytes[block_record::kSize];
    b.Pack(bytes);
    return c->pass->blocks.Insert(-1, bytes);
}

const section_element* FirstExtra(const layout_descriptor* l, int id) {
    for (int i = 0; i < l->extraCount; ++i)
        if (l->extras[i].id == id) return &l->extras[i];
    return nullptr;
}

// A list's own copy of the format context.
format_context ListContext(const format_context* c, const section_element* list) {
    format_context t = *c;
    t.section = list;
    t.panel = 0;
    t.fitCheck = 0;
    if (list) t.height = StartingHeight(&t, list);
    return t;
}

// Fills the cells of the month grid from start to end, and the lists that
// take what the cells do not hold; false when printing was cancelled.
bool FillCells(format_context* c, const section_element* grid, un_date_time start, un_date_time end,
               const section_element* apptList, const section_element* todoList) {
    view_pass* pass = c->pass;
    const layout_descriptor* l = pass->layout;
    const bool two = l->pagesPerSpread == 2;
    format_context a = ListContext(c, apptList), t = ListContext(c, todoList);
    format_context* ap = apptList ? &a : nullptr;
    format_context* tp = todoList ? &t : nullptr;
    int dayIndex = 0;
    for (un_date_time day = start;; ++dayIndex) {
        c->date = day;
        // The lists stand for the day while its cell is filled: the host
        // hands the day's entries to whichever context it is given.
        a.date = t.date = day;
        c->fitCheck = 1;
        c->panel = static_cast<int16_t>(dayIndex);
        // The cell keeps one line free for the overflow marker (one more for
        // a holiday's text on one-page months).
        section_element cell = *grid;
        cell.height = static_cast<int16_t>(cell.height - pass->unit);
        if (!two && Callbacks().holiday && Callbacks().holiday(day, 0, nullptr, 0))
            cell.height = static_cast<int16_t>(cell.height - pass->unit);
        c->section = &cell;
        c->height = two ? l->topBand : 0;
        long first = c->fill ? c->fill(c, ap, tp) : 0;
        cell.id = 3; // the host hands in the day's to-dos
        long second = c->fill ? c->fill(first == 1 && tp ? tp : c, ap, tp) : 0;
        c->section = grid;
        if (first == 1 || second == 1) AddOverflow(c);
        StoreBlock(c, grid, day);
        if (Callbacks().progress) Callbacks().progress(c, 0);
        if (PRDIDUSERCANCEL()) return false;
        if (day.DatePart() >= end.DatePart()) break;
        CVDate::DateFwrd(&day, 1, 'D');
    }
    c->panel = 0;
    for (format_context* list : {ap, tp})
        if (list && list->height != StartingHeight(list, list->section)) StoreBlock(list, list->section, start);
    return true;
}

} // namespace

CVErrorInfo& CVReportErrorInfo() { return g_error; }

int PageAreaBottom(const layout_descriptor* l) {
    if (!l) return 0;
    if (l->id / 20 == 14 && l->form) {
        int top = l->tops[2][0], unit = std::max<int>(1, l->baseUnit);
        int room = l->form->panelHeight - l->form->bottomMargin - top;
        return top + std::max(0, room) / unit * unit;
    }
    if (l->id / 20 == 4 && l->mainCount > 0 && l->mains)
        return l->tops[1][0] + l->baseHeight + kGridRows * l->mains[0].height;
    int b = 0;
    auto lowest = [&](const section_element* s, int n) {
        for (int i = 0; s && i < n; ++i) b = std::max(b, s[i].top + s[i].height);
    };
    lowest(l->mains, l->mainCount);
    lowest(l->extras, l->extraCount);
    for (const day_group* g : {l->sundayGroups, l->mondayGroups})
        for (int d = 0; g && d < l->days; ++d) lowest(g[d].sections, g[d].count);
    return b;
}

bool IsRightPageDate(un_date_time date, bool mondayStart) {
    int column = 0;
    WeekRow(date, mondayStart, nullptr, &column);
    return column >= 3;
}

bool MonthCellRect(const view_pass* pass, const layout_descriptor* l, un_date_time date, int page, gdi::RECT* out) {
    if (!l || !out || l->mainCount < 1 || !l->mains || page < 0 || page > 2) return false;
    bool monday = pass && pass->settings && pass->settings->mondayStart;
    int row = 0, column = 0;
    WeekRow(date, monday, &row, &column);
    int w = l->dayCellWidth, h = l->mains[0].height;
    int x = w * column;
    if (l->pagesPerSpread == 2) {
        // The left page holds the first three columns behind a heading column.
        bool right = column >= 3;
        if (right != (page == 1)) return false;
        x = right ? w * (column - 3) : w * (column + 1);
    }
    int y = l->tops[page][0] + l->baseHeight + h * row;
    *out = gdi::RECT{x, y, x + w, y + h};
    return true;
}

int FORMATMONTHLY(format_context* c, un_date_time start, un_date_time end) {
    if (!c || !c->pass || !c->pass->layout) return 1;
    view_pass* pass = c->pass;
    const layout_descriptor* l = pass->layout;
    const bool monday = pass->settings && pass->settings->mondayStart;
    pass->startDate = start;
    pass->endDate = end.value ? end : start;
    ++pass->blockSerial;
    const int32_t first = pass->blocks.Count();
    const section_element* apptList = FirstExtra(l, 2);
    const section_element* todoList = FirstExtra(l, 3);
    c->endDate = pass->endDate;
    for (int m = 0; m < l->mainCount; ++m) {
        const section_element* s = &l->mains[m];
        if (s->id == 2 && s->kind == 6) {
            if (!FillCells(c, s, pass->startDate, pass->endDate, apptList, todoList)) return 0;
        } else {
            c->date = pass->startDate;
            c->fitCheck = 0;
            SectionProcedure(c, s, true);
        }
    }
    c->fitCheck = 0;
    c->date = pass->startDate;
    c->endDate = pass->endDate;
    if (Callbacks().progress) Callbacks().progress(c, 1);
    for (int i = 0; i < l->extraCount; ++i)
        if (&l->extras[i] != apptList && &l->extras[i] != todoList) SectionProcedure(c, &l->extras[i], false);
    std::vector<Blk> mains, extras;
    for (int32_t i = first; i < pass->blocks.Count(); ++i) {
        Blk b{i, BlockAt(pass, i), SectionByIndex(l, BlockAt(pass, i).section)};
        if (!b.sec) continue;
        (b.rec.section < 100 ? mains : extras).push_back(b);
    }
    for (const Blk& b : mains)
        if (b.height() > b.sec->height) {
            // Only layout data can make a cell taller than its section (the
            // fit check keeps a line free for the marker); the host reads the
            // 0 as a cancel.
            g_error.Set(cverr::kIllegalArgument, "monthly", __LINE__);
            return 0;
        }
    const int P = pass->pageNumber;
    int count = 1 + PlaceExtras(pass, extras, P + 1);
    if (pass->twoPageStart && count % 2 == 0) ++count;
    const bool two = l->pagesPerSpread == 2;
    for (Blk& b : mains) {
        int right = two && b.sec->id == 2 && b.sec->kind == 6 ? IsRightPageDate(b.rec.date, monday) : b.sec->page;
        Place(b, P + right * count, b.sec->column, b.sec->top, b.sec->top + b.sec->height, l);
        PutBlock(pass, b);
    }
    PutPage(pass, P, 0);
    for (int k = 1; k < count; ++k) PutPage(pass, P + k, 3);
    if (two) PutPage(pass, P + count, 1);
    pass->pageNumber = static_cast<int16_t>(P + count + 1);
    return 1;
}

std::vector<grid_line> MonthGridLines(const view_pass* pass, const layout_descriptor* l, int side,
                                      bool noMiniCalendars) {
    std::vector<grid_line> out;
    if (!l || l->mainCount < 1 || !l->mains || side < 0 || side > 1) return out;
    const int w = l->dayCellWidth, h = l->mains[0].height;
    const int u = std::max<int>(1, pass && pass->unit ? pass->unit : l->baseUnit);
    const bool two = l->pagesPerSpread == 2;
    const int columns = two ? (side == 0 ? 3 : 4) : 7;
    const int firstColumn = two && side == 1 ? 3 : 0; // the week's column of the page's first cell
    const int x0 = two && side == 0 ? w : 0;          // behind the heading column
    const int top = l->tops[side][0], gridTop = top + l->baseHeight, gridBottom = gridTop + kGridRows * h;
    const int xEnd = x0 + columns * w;
    bool minis = false;
    if (!noMiniCalendars && l->headers && l->headers[2 * side + 1]) {
        const auto* specs = static_cast<const mini_calendar*>(l->headers[2 * side + 1]);
        for (int k = 0; k < 3; ++k) minis |= specs[k].style != 0;
    }
    // The last row's cells from the week's fourth column on hold the calendars.
    auto calendarCell = [&](int row, int weekColumn) { return minis && row == kGridRows - 1 && weekColumn >= 3; };
    out.push_back({0, top, xEnd, top, 0});
    for (int r = 0; r <= kGridRows; ++r) out.push_back({0, gridTop + r * h, xEnd, gridTop + r * h, 0});
    if (x0 > 0) out.push_back({0, top, 0, gridBottom, 0});
    for (int k = 0; k <= columns; ++k) {
        int x = x0 + k * w;
        // Between two calendar cells the last row stays open.
        bool open = k > 0 && k < columns && calendarCell(kGridRows - 1, firstColumn + k - 1) &&
                    calendarCell(kGridRows - 1, firstColumn + k);
        out.push_back({x, top, x, open ? gridBottom - h : gridBottom, 0});
    }
    for (int r = 0; r < kGridRows; ++r)
        for (int k = 0; k < columns; ++k) {
            if (calendarCell(r, firstColumn + k)) continue;
            int cellTop = gridTop + r * h, left = x0 + k * w;
            for (int y = cellTop + u; y < cellTop + h; y += u) out.push_back({left, y, left + w, y, 2});
        }
    return out;
}

void DrawMonthGrid(view_pass* pass, const layout_descriptor* l, int side, bool noMiniCalendars) {
    std::vector<grid_line> lines = MonthGridLines(pass, l, side, noMiniCalendars);
    if (lines.empty()) return;
    const bool monday = pass && pass->settings && pass->settings->mondayStart;
    const bool two = l->pagesPerSpread == 2;
    const int w = l->dayCellWidth, columns = two ? (side == 0 ? 3 : 4) : 7;
    const int firstColumn = two && side == 1 ? 3 : 0, x0 = two && side == 0 ? w : 0;
    const int top = l->tops[side][0], base = l->baseHeight;
    const FONT* font = pass ? &pass->bold : nullptr;
    // The frame lies where the renderer puts the cells: shifted by the page's x offset.
    const int dx = pass ? pass->pageXOffset : 0;
    for (int k = 0; k < columns; ++k) {
        int weekColumn = firstColumn + k;
        int day = monday ? (weekColumn + 1) % 7 + 1 : weekColumn + 1; // 1 = Sunday
        char name[16];
        std::snprintf(name, sizeof name, "%s", DayName(day));
        for (char* p = name; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        // A name wider than its cell is shortened to its first three letters.
        if (font) {
            PRSETFONT(font);
            if (WIDTHOFTEXT(name, -1) > w - 2 * pass->lineOffset) name[3] = 0;
        }
        AlignedText(dx + x0 + k * w, dx + x0 + (k + 1) * w, top + base - base / 8, name, font, 2, 2);
    }
    output::SetPenWidth(1);
    for (const grid_line& g : lines) {
        output::SetLineStyle(g.style);
        output::Line(dx + g.x1, g.y1, dx + g.x2, g.y2);
    }
    output::SetLineStyle(0);
}

} // namespace cvreport
