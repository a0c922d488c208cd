// CVODlgTabs: the stacked rows of tabs of a tabbed dialog and its page. The
// row that holds the selected tab is always in front, joined to the page.
//
// Window extra bytes: 0 the selected tab, 2 the tab width, 4 the count, 6 the
// rows, 8 the tabs per row, 10 the row height (measured at each paint), 22
// the tab records (a pointer, kept beside the bytes).
#include "controls/cvocwimpl.h"

#include "platform/kernel/kcodepage.h"

#include <algorithm>
#include <cstring>

namespace cvocw::impl {
namespace {

using namespace user;
using gdi::RECT;

// Offsets are in bytes, one 16-bit word each, and they must stay within the 26 extra bytes the
// class is registered with; the records slot at 22 takes the last four.
constexpr int kSel = 0, kWidth = 2, kCount = 4, kRows = 6, kPerRow = 8, kRowHeight = 10, kRecords = 22;
constexpr gdi::COLORREF kGrey = gdi::RGB(192, 192, 192), kDark = gdi::RGB(128, 128, 128),
                        kWhite = gdi::RGB(255, 255, 255);

// A snapshot of the window's words with the arithmetic that painting, mouse and keys share, so
// that all three agree on which tab lies in which cell. Logical rows run in index order; visual
// rows are the same rows rotated until the selected tab's row comes last, in front.
struct Grid {
    unsigned sel, width, count, rows, perRow, rowHeight;
    // Both factors come from 16-bit words, so the product, at most 65535 * 65535, still fits 32
    // unsigned bits.
    uint32_t cells() const { return static_cast<uint32_t>(rows) * perRow; }
    // The first index of the logical row after the selected tab's row, or 0
    // when that is past the grid.
    uint32_t start() const {
        // Needs perRow above zero. With 2 rows of 3 and tab 1 selected this gives 3, so the back
        // row shows tabs 3 to 5 and the front row wraps round to 0 to 2; with tab 4 selected it
        // gives 6, past the grid, hence 0.
        uint32_t s = perRow * (sel / perRow) + perRow;
        return s < cells() ? s : 0;
    }
    // The tab a cell shows: visual row i (0 the back), column j.
    uint32_t tabAt(unsigned i, unsigned j) const {
        // The sum is taken in 64 bits because it can pass 32 before the remainder brings it back
        // into the grid. Callers must rule out an empty grid first, since the remainder divides by
        // cells(). The result may still be at or above the tab count: such a cell is blank.
        return static_cast<uint32_t>((static_cast<uint64_t>(start()) + static_cast<uint64_t>(i) * perRow + j) % cells());
    }
};

// The copy does not follow later writes to the window words, so a caller that changes one has to
// do so before reading.
Grid Read(HWND hwnd) {
    return Grid{GetWindowWord(hwnd, kSel), GetWindowWord(hwnd, kWidth), GetWindowWord(hwnd, kCount),
                GetWindowWord(hwnd, kRows), GetWindowWord(hwnd, kPerRow), GetWindowWord(hwnd, kRowHeight)};
}

// The part of the client area that a change of selection alters: all the rows plus 4 pixels, which
// take in the junction drawn just under the front row. Two rows of 21 pixels give a bottom of 46.
// Before the first paint the row height is 0 and only those 4 pixels remain.
RECT Strip(HWND hwnd) {
    Grid g = Read(hwnd);
    RECT r;
    GetClientRect(hwnd, &r);
    r.bottom = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(g.rows) * g.rowHeight + 4, 30000));
    return r;
}

void InvalidateStrip(HWND hwnd) {
    RECT s = Strip(hwnd);
    InvalidateRect(hwnd, &s, false);
}

// A cell of visual row i, column j: tab-width wide from the row's left end,
// the last stretching to rowRight.
RECT Cell(const Grid& g, unsigned i, unsigned j, int rowRight) {
    // Each row further back starts 8 pixels more to the right: of two rows the back one starts at
    // 8 and the front one at 0.
    int left = 8 * static_cast<int>(g.rows - 1 - i) + static_cast<int>(j * g.width);
    int right = j + 1 == g.perRow ? rowRight : left + static_cast<int>(g.width);
    int top = static_cast<int>(i * g.rowHeight);
    return RECT{left, top, right, top + static_cast<int>(g.rowHeight)};
}

// Shared by mouse and keys. The word is stored before the parent is told, so a parent that sends
// DGTM_GETSEL while handling the notification gets the new tab. The whole strip is invalidated
// because a new selection can reorder every row. Choosing the tab already selected notifies again.
void Select(HWND hwnd, unsigned tab, unsigned code) {
    SetWindowWord(hwnd, kSel, static_cast<uint16_t>(tab));
    InvalidateStrip(hwnd);
    Notify(hwnd, code);
}

// Turns the point back into a cell with the same geometry the painting uses. Nothing can be hit
// until a paint has measured the row height, and clicks on blank cells or in the stepped margins
// are ignored.
void Mouse(HWND hwnd, LPARAM lp) {
    Grid g = Read(hwnd);
    if (g.rowHeight == 0 || g.cells() == 0) return;
    POINT p = MAKEPOINT(lp);
    RECT client;
    GetClientRect(hwnd, &client);
    if (p.y < 0) return;
    unsigned i = static_cast<unsigned>(p.y) / g.rowHeight;
    if (i >= g.rows) return;
    // The rows step like stairs: with two rows in a client 300 wide, the back row spans 8 to 300
    // and the front row 0 to 292.
    int left = 8 * static_cast<int>(g.rows - 1 - i), right = client.right - 8 * static_cast<int>(i);
    if (p.x < left || p.x >= right) return;
    // The last tab stretches to the row's end, so a column past the last counts as the last. With
    // a width of 0 only that last tab is painted, across the row, and it takes the click.
    unsigned j = g.width ? static_cast<unsigned>(p.x - left) / g.width : g.perRow - 1;
    if (j >= g.perRow) j = g.perRow - 1;
    uint32_t tab = g.tabAt(i, j);
    if (tab >= g.count) return;
    Select(hwnd, tab, DGTN_MOUSESEL);
}

// Every path that finds a tab ends in Select with DGTN_KEYSEL; one that finds none leaves the
// selection and the parent alone.
void Key(HWND hwnd, unsigned vk) {
    Grid g = Read(hwnd);
    if (g.cells() == 0) return;
    unsigned c = g.sel % g.perRow;
    uint32_t target;
    // Space hands the focus to the next control of the dialog and selects nothing.
    if (vk == VK_SPACE) {
        PostMessage(GetParent(hwnd), WM_NEXTDLGCTL, 0, 0);
        return;
    }
    // Here d is a visual row. Left and right stay in the front row and wrap at its ends; up takes
    // the row just behind it; down keeps d at 0, the back row, which holds the next logical row.
    // With 3 rows of 2 and tab 2 selected, start is 4: down gives 4, up gives (4 + 2) % 6 = 0, and
    // left gives (4 + 4 + 1) % 6 = 3.
    if (vk == VK_LEFT || vk == VK_RIGHT || vk == VK_UP || vk == VK_DOWN) {
        unsigned col = c, d = 0;
        if (vk == VK_LEFT) { col = (c + g.perRow - 1) % g.perRow; d = g.rows - 1; }
        if (vk == VK_RIGHT) { col = (c + 1) % g.perRow; d = g.rows - 1; }
        if (vk == VK_UP) d = g.rows == 1 ? 0 : g.rows - 2;
        target = static_cast<uint32_t>((static_cast<uint64_t>(g.start()) + static_cast<uint64_t>(d) * g.perRow + col) % g.cells());
        // A blank cell is not skipped: the key then does nothing.
        if (target >= g.count) return;
    } else {
        // The letter search: the first tab after the selected one whose
        // text starts (after a '&') with the key's letter, else the first
        // from the start up to the selected one.
        TabRecord* recs = TabsOf(hwnd, kRecords);
        if (!recs) return;
        // A letter key's virtual code equals its capital letter, so upper-casing the text's
        // character is enough to compare them. An empty text, or a lone '&', matches no key.
        auto matches = [&](unsigned t) {
            const char* s = recs[t].text;
            unsigned char first = static_cast<unsigned char>(s[0] == '&' ? s[1] : s[0]);
            return first && kernel::AnsiUpperChar(first) == vk;
        };
        // The count serves as "not found", being one past the last valid index; both loops stop as
        // soon as target differs from it.
        target = g.count;
        for (unsigned t = g.sel + 1; t < g.count && target == g.count; ++t)
            if (matches(t)) target = t;
        for (unsigned t = 0; t <= g.sel && t < g.count && target == g.count; ++t)
            if (matches(t)) target = t;
        if (target == g.count) return;
    }
    Select(hwnd, target, DGTN_KEYSEL);
}

void Line(HDC dc, int x0, int y0, int x1, int y1) {
    gdi::MoveTo(dc, x0, y0);
    gdi::LineTo(dc, x1, y1);
}

struct Pens {
    gdi::HPEN black, white, dark, grey;
};

// Draws one page per row from back to front, each covering most of the one before, so the order of
// the loop matters. With 2 rows of 21 pixels in a 300 by 200 client, the back page is (8, 21) to
// (300, 192) and the front one (0, 42) to (292, 200).
void PaintFrames(HDC dc, const Grid& g, int W, int H, const Pens& p, gdi::HBRUSH grey) {
    for (unsigned i = 0; i < g.rows; ++i) {
        int l = 8 * static_cast<int>(g.rows - 1 - i), r = W - 8 * static_cast<int>(i);
        int t = static_cast<int>((i + 1) * g.rowHeight), b = H - 8 * static_cast<int>(g.rows - 1 - i);
        if (t >= H) continue;
        bool front = i + 1 == g.rows;
        gdi::SelectObject(dc, p.black);
        gdi::HGDIOBJ oldBrush = gdi::SelectObject(dc, grey);
        gdi::Rectangle(dc, l, t, r, b);
        gdi::SelectObject(dc, oldBrush);
        // A back page loses its black top edge so that its tabs run into it. The front page keeps
        // the edge, and Paint later opens it under the selected tab alone.
        if (!front) {
            gdi::SelectObject(dc, p.grey);
            Line(dc, l + 1, t, r - 1, t);
        }
        // White on the left and dark on the right and bottom make the page look raised; the front
        // page gets two such rings and a white top as well.
        int width = front ? 2 : 1;
        for (int k = 1; k <= width; ++k) {
            gdi::SelectObject(dc, p.white);
            Line(dc, l + k, b - 1 - k, l + k, front ? t + k : t);
            if (front) gdi::LineTo(dc, r - k, t + k);
            gdi::SelectObject(dc, p.dark);
            Line(dc, r - 1 - k, front ? t + k : t + 1, r - 1 - k, b - 1 - k);
            gdi::LineTo(dc, l + k - 1, b - 1 - k);
        }
    }
}

// Draws a tab as a six-sided outline with its upper corners cut by 5 pixels. The outline includes
// column r, where the next cell begins, so neighbours share one border line.
void PaintTab(HDC dc, const RECT& c, bool selected, const Pens& p, gdi::HBRUSH grey) {
    int l = c.left, t = c.top, r = c.right, b = c.bottom - 1;
    POINT hex[6] = {{l, b}, {l, t + 5}, {l + 5, t}, {r - 5, t}, {r, t + 5}, {r, b}};
    gdi::SelectObject(dc, p.black);
    gdi::HGDIOBJ oldBrush = gdi::SelectObject(dc, grey);
    gdi::Polygon(dc, hex, 6);
    gdi::SelectObject(dc, oldBrush);
    gdi::SelectObject(dc, p.grey);
    Line(dc, l + 1, b, r, b); // the tab opens downwards
    for (int k = 1; k <= (selected ? 2 : 1); ++k) {
        gdi::SelectObject(dc, p.white);
        Line(dc, l + k, b + 1, l + k, t + 5);
        gdi::LineTo(dc, l + 5, t + k);
        gdi::LineTo(dc, r - 5, t + k);
        gdi::SelectObject(dc, p.dark);
        Line(dc, r - 5, t + k, r - k, t + 5);
        gdi::LineTo(dc, r - k, b + 1);
    }
}

// Besides drawing, this measures the row height that Mouse, Strip and the hit test depend on.
void Paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    gdi::HFONT font = gdi::CreateFont(-12, 0, 0, 0, gdi::FW_NORMAL, 0, 0, 0, gdi::ANSI_CHARSET, 0, 0,
                                      gdi::DRAFT_QUALITY, gdi::VARIABLE_PITCH | gdi::FF_SWISS, "Arial");
    gdi::HBRUSH grey = gdi::CreateSolidBrush(kGrey);
    Pens p{gdi::CreatePen(gdi::PS_SOLID, 1, 0), gdi::CreatePen(gdi::PS_SOLID, 1, kWhite),
           gdi::CreatePen(gdi::PS_SOLID, 1, kDark), gdi::CreatePen(gdi::PS_SOLID, 1, kGrey)};
    gdi::HGDIOBJ oldFont = font ? gdi::SelectObject(dc, font) : 0;
    // Drawing needs every object; if one could not be created the window stays undrawn, but the
    // clean-up and EndPaint below still run.
    if (font && grey && oldFont && p.black && p.white && p.dark && p.grey) {
        gdi::HGDIOBJ oldPen = gdi::SelectObject(dc, p.black);
        gdi::SetBkColor(dc, kGrey);
        gdi::SetBkMode(dc, gdi::TRANSPARENT);
        gdi::TEXTMETRIC tm;
        gdi::GetTextMetrics(dc, &tm);
        unsigned rh = static_cast<unsigned>(tm.tmHeight + tm.tmExternalLeading + 6);
        // Stored before Read, so that the grid used below already has the new height. A text
        // height of 15 with no external leading gives rows of 21.
        SetWindowWord(hwnd, kRowHeight, static_cast<uint16_t>(rh));
        Grid g = Read(hwnd);
        RECT client;
        GetClientRect(hwnd, &client);
        int W = client.right, H = client.bottom;
        PaintFrames(dc, g, W, H, p, grey);
        TabRecord* recs = TabsOf(hwnd, kRecords);
        unsigned selCol = g.perRow ? g.sel % g.perRow : 0;
        for (unsigned i = 0; i < g.rows && static_cast<int>(i * rh) < H; ++i) {
            // The last column inside this row's page, where Rectangle put its right border; the
            // last tab's side falls on the same column.
            int rowRight = W - 8 * static_cast<int>(i) - 1;
            for (unsigned j = 0; j < g.perRow; ++j) {
                if (g.width == 0 && j + 1 < g.perRow) continue; // cells of no width
                RECT c = Cell(g, i, j, rowRight);
                // Cells further right would be outside the window too, so the row ends here.
                if (c.left >= W) break;
                uint32_t tab = g.tabAt(i, j);
                bool selected = tab == g.sel && i + 1 == g.rows;
                PaintTab(dc, c, selected, p, grey);
                // Cells beyond the count still get a tab shape, without text.
                if (tab >= g.count) continue;
                const char* text = recs ? recs[tab].text : "";
                RECT tr{c.left, c.top + 4, c.right, c.bottom + 4};
                gdi::SetTextColor(dc, 0);
                gdi::DrawText(dc, text, -1, &tr, gdi::DT_CENTER | gdi::DT_VCENTER | gdi::DT_SINGLELINE);
                if (selected && GetFocus() == hwnd) {
                    RECT m = tr;
                    // This call only measures the text. The focus rectangle is 6 pixels wider and
                    // centred in the cell: a text of 40 in a cell of 97 gives a width of 46,
                    // starting 25 from the cell's left.
                    gdi::DrawText(dc, text, -1, &m, gdi::DT_CALCRECT | gdi::DT_SINGLELINE);
                    int fw = (m.right - m.left) + 6;
                    int fl = c.left + (c.right - c.left - fw) / 2;
                    RECT f{fl, c.top + 4, fl + fw, c.top + 4 + tm.tmHeight};
                    gdi::DrawFocusRect(dc, &f);
                }
            }
        }
        // The junction of the selected tab with the front page.
        if (g.rows && g.perRow) {
            int y = static_cast<int>(g.rows * rh);
            int x = static_cast<int>(selCol * g.width) + 1;
            bool last = selCol + 1 == g.perRow;
            int end = last ? W - 1 : static_cast<int>(selCol * g.width + g.width);
            RECT j{x, y, end, y + 3};
            // Wipes out the page's top edge and its highlight below the selected tab, after which
            // the tab's side lines are carried down through the gap.
            gdi::FillRect(dc, &j, grey);
            gdi::SelectObject(dc, p.white);
            Line(dc, x, y, x, y + 3);
            // In the first column the tab's side continues into the page's own left highlight, so
            // both lines run the full 3 pixels; elsewhere the inner one stops a pixel short to
            // meet the page's top highlight.
            Line(dc, x + 1, y, x + 1, y + (selCol == 0 ? 3 : 2));
            gdi::SelectObject(dc, p.dark);
            Line(dc, end - 1, y, end - 1, y + 3);
            Line(dc, end - 2, y, end - 2, y + (last ? 3 : 2));
        }
        gdi::SelectObject(dc, oldPen);
    }
    // Objects must be out of the device context before they are deleted; the pen and brushes were
    // put back above.
    if (oldFont) gdi::SelectObject(dc, oldFont);
    for (gdi::HGDIOBJ o : {static_cast<gdi::HGDIOBJ>(font), grey, p.black, p.white, p.dark, p.grey})
        if (o) gdi::DeleteObject(o);
    EndPaint(hwnd, &ps);
    // The page's own controls repaint over the page.
    HWND parent = GetParent(hwnd);
    RECT mine;
    GetWindowRect(hwnd, &mine);
    // Both rectangles are in screen coordinates and so can be compared directly. The control skips
    // itself, since invalidating its own window here would bring on another paint without end.
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        if (c == hwnd) continue;
        RECT theirs, both;
        GetWindowRect(c, &theirs);
        if (gdi::IntersectRect(&both, &mine, &theirs)) InvalidateRect(c, nullptr, false);
    }
}

// The high word of lp is the rows and the low word the tabs per row. Earlier texts are lost,
// because the records are allocated anew, and nothing is repainted until DGTM_REDRAW or another
// invalidation.
LRESULT SetCount(HWND hwnd, WPARAM wp, LPARAM lp) {
    unsigned count = static_cast<unsigned>(wp);
    unsigned rows = HIWORD(static_cast<uint32_t>(lp)), perRow = LOWORD(static_cast<uint32_t>(lp));
    // Rows and tabs per row both divide: a zero is refused as a bad count is.
    if (count == 0 || count > static_cast<unsigned>(kMaxTabs) || rows == 0 || perRow == 0) return 0;
    SetWindowWord(hwnd, kCount, static_cast<uint16_t>(count));
    SetWindowWord(hwnd, kRows, static_cast<uint16_t>(rows));
    SetWindowWord(hwnd, kPerRow, static_cast<uint16_t>(perRow));
    AllocTabs(hwnd, kRecords, static_cast<int>(count));
    RECT r;
    GetClientRect(hwnd, &r);
    // The width left for a row once the 8-pixel steps are taken off: a client of 300 with 2 rows
    // of 3 gives 293, so tabs of 97. It is worked out only here, so the window should have its
    // size before DGTM_SETCOUNT is sent.
    uint16_t room = static_cast<uint16_t>(r.right + 1 - 8 * static_cast<int>(rows - 1));
    SetWindowWord(hwnd, kWidth, static_cast<uint16_t>(room / perRow));
    return 1;
}

} // namespace

LRESULT DlgTabsWndFn(HWND hwnd, unsigned msg, WPARAM wp, LPARAM lp) {
    unsigned count = GetWindowWord(hwnd, kCount);
    switch (msg) {
    case DGTM_SETCOUNT: return SetCount(hwnd, wp, lp);
    case DGTM_SETTEXT: {
        TabRecord* rec = TabAt(hwnd, kRecords, static_cast<unsigned>(wp), count);
        if (!rec) return 0;
        SetTabText(rec, reinterpret_cast<const char*>(lp));
        return 1;
    }
    // Unlike a click or a key, this neither repaints nor notifies the parent; the sender follows
    // it with DGTM_REDRAW to show the change.
    case DGTM_SELECT:
        if (wp >= static_cast<WPARAM>(kMaxTabs) || wp >= count) return 0;
        SetWindowWord(hwnd, kSel, static_cast<uint16_t>(wp));
        return 1;
    case DGTM_GETTEXT: {
        TabRecord* rec = TabAt(hwnd, kRecords, static_cast<unsigned>(wp), count);
        if (!rec || !lp) return 0;
        // No size is passed, so the caller's buffer must have room for the longest text, 31
        // characters and the zero.
        std::memcpy(reinterpret_cast<char*>(lp), rec->text, std::strlen(rec->text) + 1);
        return 1;
    }
    case DGTM_GETSEL: return GetWindowWord(hwnd, kSel);
    case DGTM_REDRAW: InvalidateStrip(hwnd); return 1;
    // A single row of three is assumed until DGTM_SETCOUNT arrives. No records are allocated and
    // no width is set here, so until then one blank tab spans the strip.
    case WM_CREATE:
        SetWindowWord(hwnd, kCount, 3);
        SetWindowWord(hwnd, kRows, 1);
        SetWindowWord(hwnd, kPerRow, 3);
        return 0;
    case WM_DESTROY: FreeTabs(hwnd, kRecords); return 0;
    // The focus rectangle depends on GetFocus at paint time, so the strip is redrawn at once on
    // either change.
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        InvalidateStrip(hwnd);
        UpdateWindow(hwnd);
        return 1;
    // Only the rows of tabs take the mouse. Over the page the answer is transparent, which lets
    // clicks through to the dialog's controls lying there. Before the first paint the row height
    // is 0 and the whole window is transparent.
    case WM_NCHITTEST: {
        POINT p = MAKEPOINT(lp);
        ScreenToClient(hwnd, &p);
        Grid g = Read(hwnd);
        if (p.y >= 0 && static_cast<uint64_t>(p.y) < static_cast<uint64_t>(g.rows) * g.rowHeight)
            return DefWindowProc(hwnd, msg, wp, lp);
        return HTTRANSPARENT;
    }
    case WM_GETDLGCODE: return GetFocus() == hwnd ? 0x81 : 1;
    case WM_KEYDOWN: Key(hwnd, static_cast<unsigned>(wp)); return 0;
    case WM_LBUTTONDOWN: Mouse(hwnd, lp); return 0;
    case WM_PAINT: Paint(hwnd); return 0;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, false); return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

} // namespace cvocw::impl
