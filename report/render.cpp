// The page renderer: one panel of a sheet, its page background, the section
// decorations around the items, the items by render kind, and the preview's
// page furniture.
#include "report/render.h"

#include "report/header.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cvreport {

namespace {

// Section titles of the library's string table.
const char* Title(int id) {
    switch (id) {
    case 16: return "APPOINTMENTS & SCHEDULED EVENTS";
    case 17: return "TO BE DONE TODAY (ACTION LIST)";
    case 18: return "DIARY AND WORK RECORD";
    case 19: return "EXPENSE & REIMBURSEMENT RECORD";
    case 20: return "UPCOMING EVENTS";
    case 21: return "OVERDUE TASKS";
    case 22: return "NOTES & MEMOS";
    case 23: return "Time";
    default: return "";
    }
}

// Integer division puts twenty consecutive layout ids in one family: 60 to 79 give 3, 80 to 99
// give 4 and 280 to 299 give 14.
int Family(int layoutId) { return layoutId / 20; }
bool DayFamily(int f) { return f == 1 || f == 2; }
bool MonthFamily(int f) { return f == 4 || f == 14; }

// What drawing one page needs besides the view pass.
struct Page {
    view_pass* pass = nullptr;
    // May differ from pass->layout when the slot names another layout. Decorations read this one,
    // while DrawItem looks its section up in pass->layout.
    const layout_descriptor* layout = nullptr; // the page's layout (L)
    int h = 0;                                 // header index
    bool front = true;
    un_date_time date;
    // Shared by three steps of a diary block: Diary resets it, DrawBlockItem receives it by
    // pointer for each item, and ClosingDecoration numbers the remaining lines from what it then
    // holds.
    diary_state diary;
};

// A pass without settings counts as having enough memory.
bool LowMemory(const view_pass* pass) { return pass->settings && pass->settings->handling.lowMemory; }

// The item's bytes from the page file; false when they cannot all be read.
bool ReadItemBytes(view_pass* pass, const data_entry& item, std::vector<uint8_t>* out) {
    // The buffer has its full size before the read, so after a failure it holds zeros or a partial
    // item. Callers must drop it when the result is false.
    out->assign(item.bytes, 0);
    if (!pass->pageFile) return false;
    // An item of zero bytes succeeds on the seek alone; fread is not asked for an empty record.
    bool ok = std::fseek(pass->pageFile, item.offset, SEEK_SET) == 0 &&
              (item.bytes == 0 || std::fread(out->data(), 1, item.bytes, pass->pageFile) == item.bytes);
    std::fseek(pass->pageFile, 0, SEEK_END); // the formatters append at the end
    return ok;
}

// ---- decorations ----

int TitleBottom(const Page& pg, const block_record& b) { return b.top + pg.layout->baseHeight; }

// The shaded title band, the outline of the whole block and the title.
void TitleBox(const Page& pg, const block_record& b, int title) {
    // The title's y lies an eighth of the band above the band's bottom: with a baseHeight of 40 it
    // is b.top + 35. Line style 0 is still set on return, and RuledLines relies on that for its
    // first line.
    int base = pg.layout->baseHeight;
    output::SetLineStyle(0);
    output::SetFillKind(1);
    output::FilledRect(b.left, b.top, b.right, b.top + base);
    output::SetFillKind(0);
    output::RectOutline(b.left, b.top, b.right, b.bottom);
    AlignedText(b.left, b.right, b.top + base - base / 8, Title(title), FontOfSlot(pg.pass, 2), 2, 2);
}

// A line at the title bottom in the current style, grey lines every unit
// below it (unless the printer is short of memory), a solid line at the
// block's bottom; x relative to the block's left.
void RuledLines(const Page& pg, const block_record& b, int x1, int x2, int titleBottom) {
    int l = b.left + x1, r = b.left + x2;
    output::Line(l, titleBottom, r, titleBottom);
    int unit = pg.pass->unit;
    // The test for a positive unit also keeps the loop below finite, since y would not advance
    // with a unit of 0.
    if (!LowMemory(pg.pass) && unit > 0) {
        output::SetLineStyle(1);
        // The bottom itself is left to the solid line that follows. With titleBottom 100, unit 30
        // and bottom 190, grey lines fall at 130 and 160 and the solid one at 190.
        for (int y = titleBottom + unit; y < b.bottom; y += unit) output::Line(l, y, r, y);
    }
    output::SetLineStyle(0);
    output::Line(l, b.bottom, r, b.bottom);
}

void ColumnDividers(const block_record& b, const section_element& e, int titleBottom) {
    output::SetLineStyle(0);
    for (int s = 0; s < 4; ++s) {
        // The spans are four from/to pairs, span s at 2s and 2s + 1, as offsets from the block's
        // left.
        int from = e.spans[2 * s], to = e.spans[2 * s + 1];
        // A zero at either end marks the pair as unused, so a span that begins at offset 0 gets no
        // dividers.
        if (from == 0 || to == 0) continue;
        output::Line(b.left + from, titleBottom, b.left + from, b.bottom);
        output::Line(b.left + to, titleBottom, b.left + to, b.bottom);
    }
}

void ShadedSpan(const block_record& b, const section_element& e, int span, int top) {
    if (SpanWidth(&e, span) <= 0) return;
    output::SetLineStyle(0);
    output::SetFillKind(1);
    output::FilledRect(b.left + e.spans[2 * span], top, b.left + e.spans[2 * span + 1], b.bottom);
    output::SetFillKind(0);
}

// Header items of a list drawn into a box: x moved by dx, y by dy.
void HeaderItemsAt(const Page& pg, const void* list, int dx, int dy, un_date_time date) {
    // The list has no count; it ends at the first entry without a template. A null list draws
    // nothing, so callers can pass HeaderEntry's result unchecked.
    for (auto* it = static_cast<const header_item*>(list); it && it->tmpl; ++it) {
        // The copy keeps the layout's own table unmoved for the next block or page. The y shift
        // goes into the call and leaves the field alone.
        header_item moved = *it;
        moved.xFrom = static_cast<int16_t>(moved.xFrom + dx);
        moved.xTo = static_cast<int16_t>(moved.xTo + dx);
        ExpandHeader(pg.pass, date, &moved, moved.y + dy);
    }
}

// Untyped because the table mixes two kinds: PageBackground reads entry 2h as header items and 2h
// + 1 as mini calendars, while Appointments takes entries 8 and 10 as header items for its boxes.
const void* HeaderEntry(const layout_descriptor* l, int i) {
    return l && l->headers && i >= 0 && i < 12 ? l->headers[i] : nullptr;
}

// A day-title of the week pages (in the layout's day-title font) with the
// line under it; returns the y of that line.
int DayTitle(const Page& pg, const block_record& b, int x1, int x2, int title) {
    const layout_descriptor* l = pg.layout;
    // The day title sits in a band of its own below the base band. With b.top 0, baseHeight 40 and
    // topBand 24 the line lies at 64 and the text's y is 61. Callers start their ruling at the
    // returned 64.
    int under = b.top + l->baseHeight + l->topBand;
    AlignedText(b.left + x1, b.left + x2, under - l->topBand / 8, Title(title), FontOfSlot(pg.pass, l->dayTitleFont),
                2, 2);
    output::SetLineStyle(0);
    output::Line(b.left + x1, under, b.left + x2, under);
    return under;
}

void Appointments(Page& pg, block_record& b, const section_element& e) {
    const layout_descriptor* l = pg.layout;
    int f = Family(l->id);
    view_pass* pass = pg.pass;
    // In the month families an index of 100 or more takes the titled and ruled look of the day
    // pages; lower indexes are cells of the month grid and go to the last branch.
    if (DayFamily(f) || (MonthFamily(f) && e.index >= 100)) {
        TitleBox(pg, b, 16);
        int tb = TitleBottom(pg, b);
        // The shading goes down before the rules, as a fill drawn later could cover the lines
        // crossing the span.
        ShadedSpan(b, e, 0, tb);
        RuledLines(pg, b, e.Left(), e.Right(), tb);
        ColumnDividers(b, e, tb);
    } else if (f == 3) {
        // The band runs across all columns from the page's offset and ignores the block's own left
        // and right.
        int x0 = pass->pageXOffset, band = b.top + l->baseHeight;
        output::SetLineStyle(0);
        output::SetFillKind(1);
        output::FilledRect(x0, b.top, x0 + l->columns * l->columnWidth, band);
        output::SetFillKind(0);
        output::RectOutline(x0, b.top, x0 + l->columns * l->columnWidth, band);
        HeaderItemsAt(pg, HeaderEntry(l, pg.front ? 10 : 8), 0, b.top, b.date);
        int tb = band;
        // Just the block at the top of a column carries the day title, and its ruling starts lower
        // by the title band. Other blocks are ruled from the band's bottom.
        if (IsColumnTop(l, b.top)) tb = DayTitle(pg, b, e.spans[0], e.spans[3], 16);
        RuledLines(pg, b, e.spans[2], e.spans[3], tb);
        ShadedSpan(b, e, 0, tb);
        ColumnDividers(b, e, tb);
    } else if (MonthFamily(f)) {
        gdi::RECT cell;
        // One-page months: the cells lie on the grid of the page's row, as the frame does.
        int page = l->pagesPerSpread == 2 ? (pg.h & 1) : std::min(pg.h, 1);
        // Without a cell for the date the block keeps its stored rectangle and gets no decoration,
        // but RenderPanel still draws its items.
        if (!MonthCellRect(pass, l, b.date, page, &cell)) return;
        // This rewrites RenderPanel's working copy of the block, so the items drawn afterwards are
        // placed relative to the grid cell. The cell replaces coordinates that already held the
        // page offset, which is why it is added again here.
        b.left = cell.left + pass->pageXOffset;
        b.right = cell.right + pass->pageXOffset;
        b.top = cell.top;
        b.bottom = cell.bottom;
        // The horizontal shift leaves out the page offset, in line with the other header calls,
        // which pass 0 for an unshifted page.
        HeaderItemsAt(pg, HeaderEntry(l, 8), b.left - pass->pageXOffset, cell.top, b.date);
    }
}

void ListSection(Page& pg, const block_record& b, const section_element& e, int title) {
    const layout_descriptor* l = pg.layout;
    int f = Family(l->id);
    int tb = TitleBottom(pg, b);
    // Week lists below index 100 have no title box: they get a day title at the column top and
    // rules over the first two spans. From 100 on they look like the day pages' lists.
    if (f == 3 && e.index < 100) {
        if (IsColumnTop(l, b.top)) tb = DayTitle(pg, b, e.Left(), e.Right(), title);
        RuledLines(pg, b, e.spans[0], e.spans[3], tb);
    } else if (f == 3 || DayFamily(f) || (MonthFamily(f) && e.index >= 100)) {
        TitleBox(pg, b, title);
        RuledLines(pg, b, e.Left(), e.Right(), tb);
    }
    // Drawn for other families too, where it is the whole decoration, starting at the plain title
    // bottom.
    ColumnDividers(b, e, tb);
}

void Diary(Page& pg, const block_record& b, const section_element& e) {
    const layout_descriptor* l = pg.layout;
    int f = Family(l->id);
    int base = l->baseHeight, tb = TitleBottom(pg, b);
    if ((f >= 1 && f <= 4) || f == 14) {
        TitleBox(pg, b, 18);
        if (SpanWidth(&e, 2) > 0) {
            const FONT* slot = FontOfSlot(pg.pass, 2);
            if (slot) {
                // The font is copied because the slot's font is shared with the other titles. The
                // copy has four fifths of the height, so 40 becomes 32.
                FONT small = *slot;
                small.height = static_cast<int16_t>(small.height * 4 / 5);
                AlignedText(b.left + e.spans[4], b.left + e.spans[5], b.top + base - base / 8, Title(23), &small, 2, 2);
            }
        }
        ShadedSpan(b, e, 0, tb);
        // The rules start at the second span. The first one, shaded above, receives its numbers
        // and lines from ClosingDecoration after the items are drawn.
        RuledLines(pg, b, e.spans[2], e.Right(), tb);
        ColumnDividers(b, e, tb);
    }
    // Set even for families without diary decoration, so numbering restarts at 1 in each diary
    // block and nothing carries over from the block before.
    pg.diary.nextLine = 1;
    pg.diary.ruleY = tb;
}

// A title box, ruled lines across the section and its column dividers.
void TitledList(const Page& pg, const block_record& b, const section_element& e, int title) {
    TitleBox(pg, b, title);
    int tb = TitleBottom(pg, b);
    RuledLines(pg, b, e.Left(), e.Right(), tb);
    ColumnDividers(b, e, tb);
}

void SectionDecoration(Page& pg, block_record& b, const section_element& e) {
    // The section id is the element's own: a continuation block's key has a
    // larger panel index and would name the next section from the 50th on.
    switch (e.id) {
    case 2: Appointments(pg, b, e); break;
    case 3: ListSection(pg, b, e, 17); break;
    case 6: ListSection(pg, b, e, 20); break;
    case 4: Diary(pg, b, e); break;
    case 5: TitledList(pg, b, e, 19); break;
    case 7:
        TitleBox(pg, b, 22);
        // This section uses no spans; its rules cover the full column width.
        RuledLines(pg, b, 0, pg.layout->columnWidth, TitleBottom(pg, b));
        break;
    case 8:
        if (OptionWord(pg.pass, options_block::kRuleLines)) {
            output::SetLineStyle(0);
            output::SetFillKind(0);
            // The box begins half a unit above the block: with a unit of 30 its top edge is at
            // b.top - 15.
            output::RectOutline(b.left, b.top - pg.pass->unit / 2, b.right, b.bottom);
        }
        break;
    case 13: TitledList(pg, b, e, 21); break;
    default: break;
    }
}

void ClosingDecoration(Page& pg, const block_record& b, const section_element& e) {
    // Appointments: every hour row frames its own box as it is drawn, so no
    // box is left pending here.
    if (e.id != 4 || SpanWidth(&e, 0) <= 0) return;
    int unit = pg.pass->unit;
    // A unit of 0 would keep the loop below from ever reaching the bottom.
    if (unit <= 0) return;
    const FONT* font = FontOfSlot(pg.pass, 3);
    output::SetLineStyle(0);
    // Runs after the block's items and fills the number column from where the diary state stands.
    // With ruleY 100, unit 30, nextLine 1 and bottom 190 it writes 1, 2 and 3 at y 130, 160 and
    // 190. The bottom is included because each y is the foot of its line.
    for (int y = pg.diary.ruleY + unit, n = pg.diary.nextLine; y <= b.bottom; y += unit, ++n) {
        char text[12];
        std::snprintf(text, sizeof text, "%d", n);
        AlignedText(b.left + e.spans[0], b.left + e.spans[1], y, text, font, 2, 2);
        output::Line(b.left + e.spans[0], y, b.left + e.spans[1], y);
    }
}

// ---- items ----

void DrawItem(Page& pg, const block_record& b, const data_entry& item) {
    view_pass* pass = pg.pass;
    // May be null; kind 7 then prints nothing and the closing line under the item is left out.
    const section_element* e = SectionByIndex(pass->layout, b.section);
    std::vector<uint8_t> bytes;
    // An item that cannot be read in full is skipped whole, its closing line included, and the
    // page goes on with the next item.
    if (!ReadItemBytes(pass, item, &bytes)) return;
    const uint8_t* data = bytes.data();
    size_t size = bytes.size();
    // Item coordinates are relative to the block, whose copy already includes the page offset or
    // the month cell's position.
    int left = b.left + item.left, top = b.top + item.top, bottom = b.top + item.bottom;
    int fam = pass->layout ? Family(pass->layout->id) : 0;
    // Applies to appointments inside month cells and shortens the closing line by 100 at both
    // ends.
    int indent = e && MonthFamily(fam) && e->id == 2 && e->index <= 99 ? 100 : 0;
    auto paragraph = [&](gdi::RECT r, int firstLine) {
        PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
        if (p.ExtractParagraph(data, data + size)) p.PrintParagraph(pass->lineOffset, &r, firstLine, 0);
    };
    switch (item.renderKind) {
    case kRenderAppointment:
    case kRenderHourRow: DrawDayItem(pass, b, item, data, size); break;
    case kRenderTask:
    case kRenderDiary:
    case kRenderExpense: DrawBlockItem(pass, b, item, data, size, &pg.diary); break;
    case 5: {
        // Drawn through a copy marked as a task. The original keeps kind 5, so it still passes the
        // range test for the closing line below.
        data_entry asTask = item;
        asTask.renderKind = kRenderTask;
        DrawBlockItem(pass, b, asTask, data, size, &pg.diary);
        break;
    }
    case kRenderAddress: DrawAddress(pass, b, item, data, size); break;
    case kRenderEnvelope: DrawEnvelope(pass, item, data, size); break;
    case 7:
        if (e) paragraph(gdi::RECT{left + e->Left(), top, left + e->Right(), bottom}, item.firstLine);
        break;
    case kRenderLabel:
    case 11: {
        // The rectangle comes from the form's margins alone and the block's position plays no
        // part: a panel 600 wide with margins of 20 and 30 gives x from 20 to 570.
        const paper_form& f = pass->form;
        paragraph(gdi::RECT{f.leftMargin, f.topMargin, f.panelWidth - f.rightMargin, f.panelHeight - f.bottomMargin}, 0);
        break;
    }
    case kRenderFreeForm: PlayDrawingList(pass, data, size); break;
    // Returning here also skips the closing line.
    default: return; // no routine draws other kinds
    }
    if (item.renderKind >= 1 && item.renderKind <= 5 && e) {
        int from = e->Left() + b.left + indent;
        // For an appointment the line starts at the right edge of the first span, so it does not
        // cross that column.
        if (item.renderKind == kRenderAppointment && SpanWidth(e, 0) > 0) from = e->spans[1] + b.left + indent;
        output::SetLineStyle(0);
        output::Line(from, bottom, e->Right() + b.left - indent, bottom);
    }
}

// ---- the page background ----

int HeaderIndex(const view_pass* pass, const layout_descriptor* l, int kind, bool front) {
    // Kinds 2 and 3 are continuation pages; RenderPanel also turns overdue pages into these two.
    bool continuation = kind == 2 || kind == 3;
    // In this mode the side decides and not the lower bit of the kind: a front page gets 1 or 3, a
    // back page 0 or 2.
    if (pass->printMode == 2) return continuation ? (front ? 3 : 2) : (front ? 1 : 0);
    if (l->pagesPerSpread == 1) return continuation ? 3 : 1;
    // The clamp keeps 2h and 2h + 1 within the twelve entries of the header table, as 5 gives 10
    // and 11.
    return std::clamp(kind, 0, 5);
}

un_date_time MonthsFrom(un_date_time d, int months) {
    // Months are counted through from year 0, so year changes need no special case. January 2000
    // less one month is 24000 - 1 = 23999, which splits into year 1999 and remainder 11, December.
    // The day becomes the 1st.
    int m = static_cast<int>(d.Year()) * 12 + static_cast<int>(d.Month()) - 1 + months;
    return un_date_time::Make(static_cast<unsigned>(m / 12), static_cast<unsigned>(m % 12 + 1), 1,
                              un_date_time::kNoTime);
}

void PageBackground(Page& pg) {
    const layout_descriptor* l = pg.layout;
    // A layout without a header table gets no background at all, so the month grid is left out as
    // well.
    if (!l->headers) return;
    view_pass* pass = pg.pass;
    const void* items = HeaderEntry(l, 2 * pg.h);
    auto* cals = static_cast<const mini_calendar*>(HeaderEntry(l, 2 * pg.h + 1));
    int f = Family(l->id);
    if (f == 14) {
        if (LowMemory(pass)) cals = nullptr;
        DrawMonthGrid(pass, l, pg.h, LowMemory(pass));
    } else if (f == 4) {
        DrawMonthGrid(pass, l, pg.h, false);
        if (cals) {
            // Nine calendars of consecutive months in place of the three.
            mini_calendar c = cals[0];
            // The distance between the first two calendars is the step for all nine; the third
            // entry is not read.
            int dx = cals[1].left - cals[0].left, dy = cals[1].top - cals[0].top;
            for (int i = 0; i < 9; ++i) {
                // The second calendar is the page's own month, because the months run from one
                // before the page date to seven after it. It alone has style 5.
                c.style = i == 1 ? 5 : 1;
                MiniCalendar(pass, pass->settings && pass->settings->mondayStart, &c, MonthsFrom(pg.date, i - 1));
                c.left = static_cast<int16_t>(c.left + dx);
                c.right = static_cast<int16_t>(c.right + dx);
                c.top = static_cast<int16_t>(c.top + dy);
                c.bottom = static_cast<int16_t>(c.bottom + dy);
            }
            // Stops the three-calendar code below from drawing over the nine.
            cals = nullptr;
        }
    }
    HeaderItemsAt(pg, items, 0, 0, pg.date);
    if (!cals) return;
    bool monday = pass->settings && pass->settings->mondayStart;
    if (cals[1].style) MiniCalendar(pass, monday, &cals[1], pg.date);
    gdi::POINT dpi = output::Resolution();
    // The page's own month is drawn at any resolution, the months before and after it only when
    // both axes reach 300 dots per inch. Style 0 leaves a calendar out.
    if (std::min(dpi.x, dpi.y) >= 300) {
        if (cals[0].style) MiniCalendar(pass, monday, &cals[0], MonthsFrom(pg.date, -1));
        if (cals[2].style) MiniCalendar(pass, monday, &cals[2], MonthsFrom(pg.date, 1));
    }
}

// Continuation pages, kinds 2 and 3, stay upright even in a layout with turned pages.
bool TurnedPages(const layout_descriptor* l, int kind) { return l && l->turnedPages && (kind == 0 || kind == 1); }

} // namespace

// The slot store's record is the page order's; the renderer's view of it
// names the words it reads.
void panel_slot::Pack(uint8_t* out) const {
    // The names cross over: pageIndex is stored as the record's page, and this struct's page as
    // its number. Swapping them would make RenderPanel match blocks against the wrong value.
    slot_record r;
    r.page = pageIndex;
    r.sheet = sheet;
    r.side = side;
    r.row = row;
    r.column = column;
    r.group = group;
    r.layout = layout;
    r.kind = kind;
    r.date = date;
    r.number = page;
    r.Pack(out);
}

panel_slot panel_slot::Unpack(const uint8_t* in) {
    const slot_record r = slot_record::Unpack(in);
    panel_slot s;
    s.pageIndex = r.page;
    s.sheet = r.sheet;
    s.side = r.side;
    s.row = r.row;
    s.column = r.column;
    s.group = r.group;
    s.layout = r.layout;
    s.kind = r.kind;
    s.date = r.date;
    s.page = r.number;
    return s;
}

void DrawHoles(const paper_form* form, int code) {
    if (!form) return;
    const hole_entry* h = HoleEntry(form->code);
    if (!h || h->count == 0) return;
    const paper_form* own = FormByCode(h->formCode);
    // The entry's positions follow the orientation of its own form. When this form has the other
    // orientation, x and y are exchanged for each hole.
    bool exchange = own && own->orientation != form->orientation;
    int W = form->panelWidth, D = h->diameter, e = h->edge;
    output::SetLineStyle(0);
    output::SetPenWidth(1);
    output::SetFillKind(1);
    for (int i = 0; i < h->count; ++i) {
        // The position is the hole's far edge along the row. With p 100, diameter 20, edge 10 and
        // panel width 600, code 1 gives x 570 to 590 and y 80 to 100.
        int p = h->positions[i];
        int x1, x2, y1, y2;
        switch (code) {
        case 1:
        case 3: x1 = W - e - D, x2 = W - e, y1 = p - D, y2 = p; break;
        case 4:
        // In the turned pictures the panel's width runs down the page, so the bottom edge lies at
        // W, matching the exchange in PanelOutline.
        case 6: x1 = p - D, x2 = p, y1 = W - e - D, y2 = W - e; break;
        case 5:
        case 7: x1 = p - D, x2 = p, y1 = e, y2 = e + D; break;
        default: x1 = e, x2 = e + D, y1 = p - D, y2 = p; break;
        }
        if (exchange) {
            std::swap(x1, y1);
            std::swap(x2, y2);
        }
        output::Ellipse(x1, y1, x2, y2);
    }
    output::SetFillKind(0);
}

void PanelOutline(const paper_form* form, bool swap, int code) {
    if (!form) return;
    int w = form->panelWidth, h = form->panelHeight;
    // The two conditions cancel each other. A 600 by 400 panel is drawn 400 by 600 for code 5, but
    // 600 by 400 again for code 5 with swap.
    if (swap != (code >= 4 && code <= 7)) std::swap(w, h);
    output::SetFillKind(0);
    output::SetPenWidth(1);
    output::SetLineStyle(2);
    output::RectOutline(0, 0, w, h);
    output::SetLineStyle(0);
}

void PageFurniture(view_pass* pass, const panel_slot& slot) {
    if (!pass) return;
    // Furniture is drawn unturned even on a turned page; the previous setting is kept and put back
    // at the end so that the page content follows its own mapping.
    bool turned = output::SetTurn90(false);
    const layout_descriptor* l = LayoutById(slot.layout);
    if (!l) l = pass->layout;
    int f = l ? Family(l->id) : 0;
    const paper_form* host = l && l->form ? l->form : &pass->form;
    int gx = pass->settings ? pass->settings->labelGapX : 0, gy = pass->settings ? pass->settings->labelGapY : 0;
    int W = host->panelWidth, H = host->panelHeight;
    // Half of each label gap is taken off the right and bottom sides.
    int right = W - gx / 2, bottom = H - gy / 2;
    output::SetLineStyle(0);
    output::SetPenWidth(1);
    output::SetFillKind(0);
    if (f == 11) {
        output::RoundRect(0, 0, right, bottom, W * 20 / 610, H * 20 / 250);
    } else if (f == 12) {
        output::RectOutline(0, 0, right, bottom);
        // The cut-out scales with the panel: a height of 550 gives a width of 64, and a width of
        // 1016 gives a depth of 127.
        int w = H * 64 / 550, d = W * 127 / 1016;
        for (int x : {W / 2 - 2 * w, W / 2 + 2 * w}) {
            const gdi::POINT pts[8] = {{x, bottom},
                                       {x + w / 6, bottom - d / 3},
                                       {x, bottom - d / 3 - d / 6},
                                       {x, bottom - d},
                                       {x + w, bottom - d},
                                       {x + w, bottom - d / 3 - d / 6},
                                       {x + w - w / 6, bottom - d / 3},
                                       {x + w, bottom}};
            // Eight points make seven segments. The shape stays open at the bottom, where both
            // ends meet the card's outline.
            for (int i = 0; i < 7; ++i) output::Line(pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y);
        }
    } else {
        const paper_form& form = pass->form;
        // Holes lie at the left edge on a front page and at the right edge on a back page, which
        // is the same edge of the sheet seen from behind.
        DrawHoles(&form, slot.side == 1 ? 0 : 1);
        if (form.topOffset || form.leftOffset || form.rightOffset || form.bottomOffset || form.across > 1 ||
            form.down > 1)
            PanelOutline(&form, false, 0);
    }
    output::SetTurn90(turned);
}

void RenderPanel(view_pass* pass, const panel_slot& slotIn, int row, int column) {
    if (!pass || !pass->layout) return;
    // The caller's slot stays unchanged; the overdue mapping below works on this copy.
    panel_slot slot = slotIn;
    if (slot.layout >= 300 && slot.layout <= 319) { // overdue pages: continuation pages of the pass's layout
        slot.layout = static_cast<uint16_t>(pass->layout->id);
        // The lower bit of the kind survives for 0 and 1: 1 becomes 3 and 0 becomes 2.
        slot.kind = slot.kind == 1 ? 3 : 2;
    }
    const layout_descriptor* l = pass->layout;
    // May come back null. The mapping and the preview's furniture are still done then, but no page
    // content is drawn.
    if (slot.layout != l->id) l = LayoutById(slot.layout);
    bool turn = TurnedPages(l, slot.kind);
    // The offsets belong to the pass's layout even when the page itself uses another one.
    const int16_t* offsets = turn ? pass->layout->altOffsets : pass->layout->pageOffsets;
    int which = pass->form.mode == 1 ? std::clamp(column, 0, 1) : (slot.side ? 1 : 0);
    // Kept in the pass because Appointments reads it too. It must be set before the mapping and
    // before any block is shifted.
    pass->pageXOffset = offsets[which];
    output::SetPanelMapping(row, column, pass->pageXOffset, turn);
    if (pass->settings && pass->settings->preview) PageFurniture(pass, slot);
    if (l) {
        Page pg;
        pg.pass = pass;
        pg.layout = l;
        pg.front = slot.side == 1;
        pg.h = HeaderIndex(pass, l, slot.kind, pg.front);
        pg.date = slot.date;
        PageBackground(pg);
        // A blank partner page is a copy of a real page with page number 0:
        // no block is drawn on it.
        for (int32_t i = 0; slot.page != 0 && i < pass->blocks.Count(); ++i) {
            const uint8_t* raw = pass->blocks.Get(i);
            if (!raw) break;
            block_record b = block_record::Unpack(raw);
            if (b.page != slot.page) continue;
            // Just this unpacked copy is shifted. The stored block stays in page coordinates, so
            // the same page can be rendered again with another offset.
            b.left += pass->pageXOffset;
            b.right += pass->pageXOffset;
            const section_element* e = SectionByIndex(l, b.section);
            if (e) SectionDecoration(pg, b, *e);
            for (int32_t k = 0; k < pass->items.Count(); ++k) {
                const uint8_t* ri = pass->items.Get(k);
                if (!ri) break;
                data_entry item = data_entry::Unpack(ri);
                // An item belongs to a block only if serial, section and key all agree. The whole
                // item store is searched for each block, so items come out in store order.
                if (item.serial != b.serial || item.section != b.section || item.blockKey != b.blockKey) continue;
                DrawItem(pg, b, item);
            }
            // Must follow the items, since it continues from the diary state as they left it.
            if (e) ClosingDecoration(pg, b, *e);
        }
    }
    // The mapping may have turned the drawing for this panel; later drawing starts unturned.
    output::SetTurn90(false);
}

bool NextBlockOfSerial(view_pass* pass, int32_t* position, block_record* out) {
    if (!pass || !position) return false;
    for (int32_t i = std::max<int32_t>(0, *position); i < pass->blocks.Count(); ++i) {
        const uint8_t* raw = pass->blocks.Get(i);
        if (!raw) return false;
        block_record b = block_record::Unpack(raw);
        // The cast cuts the pass's serial to the sixteen bits that a block record stores; without
        // it a larger serial would match nothing.
        if (b.serial != static_cast<uint16_t>(pass->blockSerial)) continue;
        *position = i;
        // The position stays on the block found, so a caller must add one before asking for the
        // next. When nothing is found it keeps its old value.
        if (out) *out = b;
        return true;
    }
    return false;
}

} // namespace cvreport
