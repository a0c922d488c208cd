// CVOViewTabs: one strip of equally sized coloured tabs, horizontal or
// vertical, scrolled by arrows at both ends when the tabs do not fit.
//
// Window extra bytes: 0 the selected tab, 2 the tab size along the strip (0:
// lay out at the next paint), 4 the count, 6 the number of whole tabs shown,
// 8 the first tab shown, 10 the palette, 14 the style, 18 the edge colour,
// 22 the tab records (a pointer, kept beside the bytes).
//
// The drawing is written once in strip coordinates: a runs along the strip
// (x of a horizontal strip, y of a vertical one) and c across it from the
// base edge (0) to the far edge; the mirrored style puts the base edge on
// the other side.
#include "controls/cvocwimpl.h"

#include <algorithm>
#include <cstring>

namespace cvocw::impl {
namespace {

using namespace user;
using gdi::RECT;

constexpr int kSel = 0, kSize = 2, kCount = 4, kShown = 6, kFirst = 8, kPalette = 10, kStyle = 14, kEdge = 18,
              kRecords = 22;
constexpr int kArrow = 15;

// The guard that keeps the arrow repeat from starting inside itself, shared
// by every view tab control of the process.
int g_repeating = 0;

struct Strip {
    bool vertical, mirrored;
    int L, C; // length along, breadth across
    gdi::POINT P(int a, int c) const {
        int cc = mirrored ? C - 1 - c : c;
        return vertical ? gdi::POINT{cc, a} : gdi::POINT{a, cc};
    }
    // The device rectangle of [a0, a1) x [c0, c1).
    RECT R(int a0, int a1, int c0, int c1) const {
        int lo = mirrored ? C - c1 : c0, hi = mirrored ? C - c0 : c1;
        return vertical ? RECT{lo, a0, hi, a1} : RECT{a0, lo, a1, hi};
    }
};

Strip StripOf(HWND hwnd) {
    RECT r;
    GetClientRect(hwnd, &r);
    uint32_t style = static_cast<uint32_t>(GetWindowLong(hwnd, kStyle));
    bool v = (style & VTBS_VERTICAL) != 0;
    return Strip{v, (style & VTBS_MIRRORED) != 0, v ? r.bottom : r.right, v ? r.right : r.bottom};
}

int Count(HWND hwnd) { return GetWindowWord(hwnd, kCount); }

// The number of whole tabs shown and whether the arrows are, for a tab size.
// A strip too short for its arrows shows no tab, never fewer than none.
int Shown(int L, int size, int count, bool* arrows) {
    *arrows = false;
    if (size <= 0) return 0;
    int n = L / size;
    if (n < count) {
        *arrows = true;
        n = (L - 2 * kArrow) / size;
    }
    return std::max(n, 0);
}

void Layout(HWND hwnd, HDC dc, const Strip& s) {
    int count = Count(hwnd);
    TabRecord* recs = TabsOf(hwnd, kRecords);
    int size = 0;
    bool single = true;
    for (int i = 0; i < count; ++i) {
        const char* t = recs ? recs[i].text : "";
        int len = static_cast<int>(std::strlen(t));
        gdi::SIZE e = gdi::GetTextExtent(dc, t, len);
        if (recs) recs[i].textWidth = static_cast<uint16_t>(e.cx);
        size = std::max(size, static_cast<int>(e.cx));
        if (len > 1) single = false;
    }
    size += 8;
    if (s.vertical && single) {
        const char* t = recs ? recs[0].text : "";
        size = gdi::GetTextExtent(dc, t, 1).cy + 1;
    }
    if (count > 0 && size * count < s.L) size += (s.L - size * count) / count;
    SetWindowWord(hwnd, kSize, static_cast<uint16_t>(size));
    int n = GetWindowWord(hwnd, kShown);
    if (n == 0) {
        bool arrows;
        n = Shown(s.L, size, count, &arrows);
    }
    int first = GetWindowWord(hwnd, kFirst), sel = GetWindowWord(hwnd, kSel);
    if (first + n < sel) SetWindowWord(hwnd, kFirst, static_cast<uint16_t>(std::max(0, std::min(sel - n + 2, count - n))));
}

struct Painter {
    HDC dc;
    Strip s;
    gdi::HPEN text, edge;
    HDC mem;
    gdi::COLORREF ink, edgeColor;
    void fill(RECT r, gdi::COLORREF c) {
        if (gdi::IsRectEmpty(&r)) return;
        gdi::HBRUSH b = gdi::CreateSolidBrush(c);
        if (!b) return;
        gdi::FillRect(dc, &r, b);
        gdi::DeleteObject(b);
    }
    void pixel(int a, int c, gdi::COLORREF col) {
        gdi::POINT p = s.P(a, c);
        gdi::SetPixel(dc, p.x, p.y, col);
    }
    // A line from (a0, c0) to (a1, c1), both ends drawn.
    void line(gdi::HPEN pen, int a0, int c0, int a1, int c1) {
        gdi::SelectObject(dc, pen);
        gdi::POINT p = s.P(a0, c0), q = s.P(a1, c1);
        gdi::MoveTo(dc, p.x, p.y);
        gdi::LineTo(dc, q.x, q.y);
        gdi::SetPixel(dc, q.x, q.y, pen == text ? ink : edgeColor);
    }
    // A separator across the strip, with its mark copied at the base end.
    void separator(int a) {
        line(text, a, 0, a, s.C - 1);
        RECT m = s.R(a - 1, a + 2, 0, 2);
        gdi::BitBlt(dc, m.left, m.top, m.right - m.left, m.bottom - m.top, mem, 0, 0, gdi::SRCCOPY);
    }
};

void Paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    Strip s = StripOf(hwnd);
    int count = Count(hwnd);
    gdi::COLORREF window = GetSysColor(COLOR_WINDOW), ink = GetSysColor(COLOR_WINDOWTEXT);
    gdi::COLORREF edgeColor = static_cast<gdi::COLORREF>(GetWindowLong(hwnd, kEdge));
    RECT client;
    GetClientRect(hwnd, &client);
    if (count == 0 || s.L <= 0 || s.C <= 0) {
        // No tabs yet: the background only.
        gdi::HBRUSH b = gdi::CreateSolidBrush(window);
        if (b) gdi::FillRect(dc, &client, b);
        gdi::DeleteObject(b);
        EndPaint(hwnd, &ps);
        return;
    }
    TabRecord* recs = TabsOf(hwnd, kRecords);
    bool single = true;
    for (int i = 0; i < count && recs; ++i)
        if (recs[i].textLength > 1) single = false;
    int escapement = s.vertical && !single ? (s.mirrored ? 2700 : 900) : 0;
    gdi::HFONT font = gdi::CreateFont(-12, 0, escapement, escapement, gdi::FW_NORMAL, 0, 0, 0, gdi::ANSI_CHARSET, 0,
                                      0, gdi::DRAFT_QUALITY, gdi::VARIABLE_PITCH | gdi::FF_SWISS, "Arial");
    gdi::HPEN textPen = gdi::CreatePen(gdi::PS_SOLID, 1, ink), edgePen = gdi::CreatePen(gdi::PS_SOLID, 1, edgeColor);
    HDC mem = gdi::CreateCompatibleDC(dc);
    gdi::HBITMAP mark = gdi::CreateCompatibleBitmap(dc, s.vertical ? 2 : 3, s.vertical ? 3 : 2);
    gdi::HPALETTE pal = GetWindowWord(hwnd, kPalette);
    if (textPen && edgePen && mem && mark) {
        if (pal) {
            gdi::SelectPalette(dc, pal, true);
            gdi::RealizePalette(dc);
            gdi::SelectPalette(mem, pal, true);
            gdi::RealizePalette(mem);
        }
        gdi::HGDIOBJ oldMark = gdi::SelectObject(mem, mark);
        // The mark: the edge colour, its row toward the inside ending in two
        // pixels of the window-text colour.
        Strip ms{s.vertical, s.mirrored, 3, 2};
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 2; ++c) {
                gdi::POINT p = ms.P(a, c);
                gdi::SetPixel(mem, p.x, p.y, c == 1 && a != 1 ? ink : edgeColor);
            }
        gdi::HGDIOBJ oldFont = font ? gdi::SelectObject(dc, font) : 0;
        gdi::HGDIOBJ oldPen = gdi::SelectObject(dc, textPen);
        if (GetWindowWord(hwnd, kSize) == 0) Layout(hwnd, dc, s);
        int size = GetWindowWord(hwnd, kSize);
        bool arrows;
        int n = Shown(s.L, size, count, &arrows);
        SetWindowWord(hwnd, kShown, static_cast<uint16_t>(n));
        int first = GetWindowWord(hwnd, kFirst), sel = GetWindowWord(hwnd, kSel);
        Painter p{dc, s, textPen, edgePen, mem, ink, edgeColor};
        // The cells: [start, end) along the strip with the tab each shows
        // (-1 an arrow cell, -2 an empty cell).
        struct CellAt { int start, end, tab; bool partial; };
        std::vector<CellAt> cells;
        int at = 0;
        if (arrows) {
            cells.push_back({0, kArrow, -1, false});
            at = kArrow;
            for (int k = 0; k < n; ++k, at += size) cells.push_back({at, at + size, first + k < count ? first + k : -2, false});
            cells.push_back({at, s.L - kArrow, first + n < count ? first + n : -2, true});
            cells.push_back({s.L - kArrow, s.L, -1, false});
        } else {
            for (int k = 0; k <= n && at < s.L; ++k, at += size)
                cells.push_back({at, std::min(at + size, s.L), first + k < count ? first + k : -2, false});
        }
        // The outline, its base corners cut by two pixels and drawn in the
        // edge colour.
        p.line(textPen, 2, 0, s.L - 3, 0);
        p.line(textPen, 0, 2, 0, s.C - 1);
        p.line(textPen, s.L - 1, 2, s.L - 1, s.C - 1);
        p.line(textPen, 0, s.C - 1, s.L - 1, s.C - 1);
        for (int a : {0, 1, s.L - 2, s.L - 1})
            for (int c : {0, 1}) p.pixel(a, c, edgeColor);
        p.pixel(1, 1, ink);
        p.pixel(s.L - 2, 1, ink);
        gdi::SetBkMode(dc, gdi::TRANSPARENT);
        for (const CellAt& cell : cells) {
            int a0 = cell.start + 1, a1 = std::min(cell.end, s.L - 1);
            RECT inside = s.R(a0, a1, 1, s.C - 1);
            if (cell.tab == -1) {
                p.fill(inside, window);
                // An arrow of 11 x 11 pixels pointing toward its end.
                int mid = (cell.start + cell.end) / 2, cc = s.C / 2;
                int dir = cell.start == 0 ? -1 : 1;
                p.line(textPen, mid + 5 * dir, cc, mid - 5 * dir, cc - 5);
                p.line(textPen, mid - 5 * dir, cc - 5, mid - 5 * dir, cc + 5);
                p.line(textPen, mid - 5 * dir, cc + 5, mid + 5 * dir, cc);
                continue;
            }
            if (cell.tab == -2 || !recs) {
                p.fill(inside, window); // an empty cell
                continue;
            }
            const TabRecord& r = recs[cell.tab];
            p.fill(inside, r.background);
            gdi::SetTextColor(dc, r.textColor);
            RECT clip = s.R(cell.start + 1, cell.end, 0, s.C);
            int len = r.textLength;
            if (!s.vertical) {
                gdi::SetTextAlign(dc, cell.partial ? gdi::TA_LEFT : gdi::TA_CENTER);
                int x = cell.partial ? cell.start + 4 : (cell.start + cell.end) / 2;
                gdi::ExtTextOut(dc, x, 0, gdi::ETO_CLIPPED, &clip, r.text, len, nullptr);
            } else if (single) {
                gdi::SetTextAlign(dc, gdi::TA_LEFT);
                gdi::ExtTextOut(dc, client.left + 4, cell.start, gdi::ETO_CLIPPED, &clip, r.text, len, nullptr);
            } else {
                gdi::SetTextAlign(dc, gdi::TA_LEFT);
                int mid = (cell.start + cell.end) / 2, half = r.textWidth / 2;
                int x = s.mirrored ? client.right - 1 : client.left + 2;
                int y = escapement == 900 ? (cell.partial ? cell.end - 4 : mid + half)
                                          : (cell.partial ? cell.start + 5 : mid - half);
                gdi::ExtTextOut(dc, x, y, gdi::ETO_CLIPPED, &clip, r.text, len, nullptr);
            }
            if (cell.tab == sel) {
                // Open on the far edge, with a diagonal at the far corners of
                // the tabs on either side.
                int from = cell.start == 0 ? 1 : cell.start, to = cell.end >= s.L - 1 ? s.L - 1 : cell.end + 1;
                p.fill(s.R(from, to, s.C - 2, s.C), r.background);
                if (cell.start > 1) {
                    p.pixel(cell.start - 1, s.C - 2, ink);
                    p.pixel(cell.start - 2, s.C - 1, ink);
                }
                if (cell.end < s.L - 2) {
                    p.pixel(cell.end + 1, s.C - 2, ink);
                    p.pixel(cell.end + 2, s.C - 1, ink);
                }
            }
        }
        gdi::SetTextAlign(dc, gdi::TA_LEFT);
        for (size_t i = 1; i < cells.size(); ++i)
            if (cells[i].start < s.L - 1) p.separator(cells[i].start);
        p.separator(s.L - 1);
        gdi::SelectObject(dc, oldPen);
        if (oldFont) gdi::SelectObject(dc, oldFont);
        gdi::SelectObject(mem, oldMark);
    }
    if (mem) gdi::DeleteDC(mem);
    for (gdi::HGDIOBJ o : {static_cast<gdi::HGDIOBJ>(font), textPen, edgePen, mark})
        if (o) gdi::DeleteObject(o);
    EndPaint(hwnd, &ps);
}

bool ArrowsShown(HWND hwnd, const Strip& s, int* n) {
    bool arrows;
    int count = Count(hwnd);
    *n = Shown(s.L, GetWindowWord(hwnd, kSize), count, &arrows);
    return arrows;
}

// A click on an arrow: one tab back or on, repainted at once. True when the
// point is on an arrow.
bool ArrowClick(HWND hwnd, int along) {
    Strip s = StripOf(hwnd);
    int n;
    if (!ArrowsShown(hwnd, s, &n)) return false;
    unsigned u = static_cast<unsigned>(along);
    int first = GetWindowWord(hwnd, kFirst), count = Count(hwnd);
    if (u <= static_cast<unsigned>(kArrow)) {
        first = std::max(first - 1, 0);
    } else if (u >= static_cast<unsigned>(s.L - kArrow) && u <= static_cast<unsigned>(s.L)) {
        first = std::max(0, std::min(first + 1, count - n));
    } else {
        return false;
    }
    SetWindowWord(hwnd, kFirst, static_cast<uint16_t>(first));
    InvalidateRect(hwnd, nullptr, false);
    UpdateWindow(hwnd);
    return true;
}

void Click(HWND hwnd, LPARAM lp) {
    POINT pt = MAKEPOINT(lp);
    Strip s = StripOf(hwnd);
    int along = s.vertical ? pt.y : pt.x;
    if (ArrowClick(hwnd, along)) {
        // The repeat, once for every control of the library at a time.
        if (g_repeating) return;
        ++g_repeating;
        SetCapture(hwnd);
        unsigned interval = 300;
        uint32_t next = GetTickCount() + interval;
        while (IsWindow(hwnd) && (GetAsyncKeyState(VK_LBUTTON) & 0x8000)) {
            uint32_t now = GetTickCount();
            if (static_cast<int32_t>(now - next) >= 0) {
                ArrowClick(hwnd, along);
                if (!IsWindow(hwnd)) break;
                if (interval > 50) interval -= 50;
                next = now + interval;
            }
        }
        if (IsWindow(hwnd) && GetCapture() == hwnd) ReleaseCapture();
        --g_repeating;
        return;
    }
    int size = GetWindowWord(hwnd, kSize), count = Count(hwnd);
    if (size == 0) return;
    int n;
    bool arrows = ArrowsShown(hwnd, s, &n);
    unsigned start = arrows ? kArrow : 0, u = static_cast<unsigned>(along);
    for (int k = 0; k <= n; ++k) {
        unsigned from = start + static_cast<unsigned>(k * size), to = from + static_cast<unsigned>(size);
        if (u < from || u > to) continue;
        int tab = k + GetWindowWord(hwnd, kFirst);
        if (tab >= count) return;
        SetWindowWord(hwnd, kSel, static_cast<uint16_t>(tab));
        Notify(hwnd, VTBN_SELCHANGE);
        return;
    }
}

LRESULT SelectTab(HWND hwnd, unsigned index) {
    int count = Count(hwnd);
    if (index >= static_cast<unsigned>(kMaxTabs) || index >= static_cast<unsigned>(count)) return 0;
    SetWindowWord(hwnd, kSel, static_cast<uint16_t>(index));
    int n = GetWindowWord(hwnd, kShown), first = GetWindowWord(hwnd, kFirst), was = first;
    int i = static_cast<int>(index);
    if (n != 0) {
        if (first + n < i) first = std::max(0, std::min(i + 2 - n, count - n));
        else if (i < first) first = i < 2 ? 0 : i - 2;
    }
    if (first != was) {
        SetWindowWord(hwnd, kFirst, static_cast<uint16_t>(first));
        InvalidateRect(hwnd, nullptr, false);
    }
    return 1;
}

void Relayout(HWND hwnd) {
    SetWindowWord(hwnd, kSize, 0);
    SetWindowWord(hwnd, kShown, 0);
    SetWindowWord(hwnd, kFirst, 0);
}

} // namespace

LRESULT ViewTabsWndFn(HWND hwnd, unsigned msg, WPARAM wp, LPARAM lp) {
    unsigned count = static_cast<unsigned>(Count(hwnd));
    unsigned index = static_cast<unsigned>(wp);
    switch (msg) {
    case VTBM_SETCOUNT:
        if (wp == 0 || wp > static_cast<WPARAM>(kMaxTabs)) return 0;
        SetWindowWord(hwnd, kCount, static_cast<uint16_t>(wp));
        SetWindowLong(hwnd, kStyle, static_cast<int32_t>(lp));
        AllocTabs(hwnd, kRecords, static_cast<int>(wp));
        return 1;
    case VTBM_SETTEXT: {
        TabRecord* r = TabAt(hwnd, kRecords, index, count);
        if (!r) return 0;
        SetTabText(r, reinterpret_cast<const char*>(lp));
        return 1;
    }
    case VTBM_SETBKCOLOR:
    case VTBM_SETTEXTCOLOR: {
        TabRecord* r = TabAt(hwnd, kRecords, index, count);
        if (!r) return 0;
        (msg == VTBM_SETBKCOLOR ? r->background : r->textColor) = static_cast<uint32_t>(lp);
        return 1;
    }
    case VTBM_SETEDGECOLOR: SetWindowLong(hwnd, kEdge, static_cast<int32_t>(lp)); return 0;
    case VTBM_SELECT: return SelectTab(hwnd, index);
    case VTBM_SETPALETTE: SetWindowWord(hwnd, kPalette, static_cast<uint16_t>(wp)); return 1;
    case VTBM_GETTEXT: {
        TabRecord* r = TabAt(hwnd, kRecords, index, count);
        if (!r || !lp) return 0;
        std::memcpy(reinterpret_cast<char*>(lp), r->text, std::strlen(r->text) + 1);
        return 1;
    }
    case VTBM_GETBKCOLOR:
    case VTBM_GETTEXTCOLOR: {
        TabRecord* r = TabAt(hwnd, kRecords, index, count);
        if (!r) return 0;
        return static_cast<LRESULT>(msg == VTBM_GETBKCOLOR ? r->background : r->textColor);
    }
    case VTBM_GETEDGECOLOR: return static_cast<LRESULT>(static_cast<uint32_t>(GetWindowLong(hwnd, kEdge)));
    case VTBM_GETSEL: return GetWindowWord(hwnd, kSel);
    case VTBM_RELAYOUT: Relayout(hwnd); return 0;
    case WM_SIZE: Relayout(hwnd); return 0;
    case WM_CREATE: return 0;
    case WM_DESTROY: FreeTabs(hwnd, kRecords); return 0;
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_LBUTTONDOWN: Click(hwnd, lp); return 0;
    case WM_PAINT: Paint(hwnd); return 0;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, false); return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

} // namespace cvocw::impl
