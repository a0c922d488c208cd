// CVOSpin: an up/down button holding a signed 16-bit value within a range.
//
// Window extra bytes: 0 the range (minimum in the low word, maximum in the
// high word), 4 the value, 6 the pressed half (0 none, 1 upper, 2 lower).
#include "controls/cvocwimpl.h"

#include <algorithm>

namespace cvocw::impl {
namespace {

using namespace user;
using gdi::RECT;

constexpr int kRange = 0, kValue = 4, kPressed = 6;

// The half under a client y: above the half line (h - 3) / 2 the upper one.
int HalfAt(const RECT& r, int y) { return y < (r.bottom - r.top - 3) / 2 ? 1 : 2; }

void Line(HDC dc, int x0, int y0, int x1, int y1) {
    gdi::MoveTo(dc, x0, y0);
    gdi::LineTo(dc, x1, y1);
}

// The raised frame: white top and left edges, the button shadow on the right
// and bottom edges and one line further in.
void DrawRaised(HDC dc, const RECT& r) {
    gdi::HPEN white = gdi::CreatePen(gdi::PS_SOLID, 1, gdi::RGB(255, 255, 255));
    gdi::HPEN shadow = gdi::CreatePen(gdi::PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
    if (!white || !shadow) {
        gdi::DeleteObject(white);
        gdi::DeleteObject(shadow);
        return;
    }
    gdi::HPEN old = gdi::SelectObject(dc, white);
    Line(dc, r.left, r.bottom - 1, r.left, r.top);
    gdi::LineTo(dc, r.right - 1, r.top);
    gdi::SelectObject(dc, shadow);
    Line(dc, r.right - 1, r.top, r.right - 1, r.bottom);
    Line(dc, r.left, r.bottom - 1, r.right, r.bottom - 1);
    Line(dc, r.left + 1, r.bottom - 2, r.right - 2, r.bottom - 2);
    gdi::LineTo(dc, r.right - 2, r.top);
    gdi::SelectObject(dc, old);
    gdi::DeleteObject(white);
    gdi::DeleteObject(shadow);
}

// A pressed half loses its shadow lines and gets its top and left edges in
// the button shadow.
void DrawPressed(HDC dc, const RECT& r, int half) {
    if (half != 1 && half != 2) return;
    int split = (r.bottom - r.top - 3) / 2 + 1;
    RECT h = half == 1 ? RECT{r.left, r.top, r.right, r.top + split} : RECT{r.left, r.top + split, r.right, r.bottom};
    gdi::HBRUSH face = gdi::CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    gdi::HPEN shadow = gdi::CreatePen(gdi::PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
    if (face && shadow) {
        RECT cols{h.right - 2, h.top, h.right, h.bottom};
        gdi::FillRect(dc, &cols, face);
        if (half == 2) {
            RECT rows{h.left, h.bottom - 2, h.right, h.bottom};
            gdi::FillRect(dc, &rows, face);
        }
        gdi::HPEN old = gdi::SelectObject(dc, shadow);
        Line(dc, h.left, h.bottom - 1, h.left, h.top);
        gdi::LineTo(dc, h.right - 2, h.top);
        gdi::SelectObject(dc, old);
    }
    gdi::DeleteObject(face);
    gdi::DeleteObject(shadow);
}

void WithDC(HWND hwnd, void (*draw)(HDC, const RECT&, int), int half) {
    HDC dc = GetDC(hwnd);
    RECT r;
    GetClientRect(hwnd, &r);
    draw(dc, r, half);
    ReleaseDC(hwnd, dc);
}

void Raised(HDC dc, const RECT& r, int) { DrawRaised(dc, r); }

// A filled arrow of rows: the base row base pixels wide from x0, each row
// toward the tip two pixels shorter (the base is 2 * height - 1).
void Arrow(HDC dc, int x0, int baseY, int base, int height, int dir) {
    for (int k = 0; k < height; ++k) {
        int from = x0 + k, to = x0 + base - 1 - k;
        if (to < from) break;
        Line(dc, from, baseY + dir * k, to + 1, baseY + dir * k);
    }
}

void Paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r;
    GetClientRect(hwnd, &r);
    int l = r.left, t = r.top, rr = r.right;
    int a = (r.bottom - t - 3) / 2;
    int w = rr - l - 3;
    int height = a / 10 ? a - 2 * (a / 10) : a - 2;
    int base = w / 10 ? w - 2 * (w / 10) : w - 2;
    if (base % 2 == 0) base -= 1;
    if (base < 2 * height) height = std::min(height, (base + 2) / 2);
    else base = 2 * height - 1;
    // The dividing line in the default pen.
    Line(dc, l, t + a + 1, rr, t + a + 1);
    if (height > 0 && base > 0) {
        int x0 = (w - base) / 2 + 1;
        gdi::HPEN black = gdi::CreatePen(gdi::PS_SOLID, 1, gdi::RGB(0, 0, 0));
        if (black) {
            gdi::HPEN old = gdi::SelectObject(dc, black);
            Arrow(dc, x0, t + a - (a - height) / 2, base, height, -1);
            Arrow(dc, x0, t + a + 2 + (a - height) / 2, base, height, +1);
            gdi::SelectObject(dc, old);
            gdi::DeleteObject(black);
        }
    }
    DrawRaised(dc, r);
    EndPaint(hwnd, &ps);
}

// One step of the auto-repeat, from where the cursor is now.
void Step(HWND hwnd) {
    int half = GetWindowWord(hwnd, kPressed);
    POINT p;
    GetCursorPos(&p);
    ScreenToClient(hwnd, &p);
    RECT r;
    GetClientRect(hwnd, &r);
    if (!gdi::PtInRect(&r, p)) {
        SetWindowWord(hwnd, kPressed, 0);
        WithDC(hwnd, Raised, 0);
        return;
    }
    int now = HalfAt(r, p.y);
    if (now != half) {
        WithDC(hwnd, Raised, 0);
        SetWindowWord(hwnd, kPressed, static_cast<uint16_t>(now));
        WithDC(hwnd, DrawPressed, now);
    }
    int16_t value = static_cast<int16_t>(SendMessage(hwnd, SPNM_GETVALUE, 0, 0));
    uint32_t range = static_cast<uint32_t>(SendMessage(hwnd, SPNM_GETRANGE, 0, 0));
    int16_t min = static_cast<int16_t>(LOWORD(range)), max = static_cast<int16_t>(HIWORD(range));
    bool wrap = (static_cast<uint32_t>(GetWindowLong(hwnd, GWL_STYLE)) & SPNS_WRAP) != 0;
    int16_t next = value;
    if (now == 1) {
        if (value < max) next = static_cast<int16_t>(value + 1);
        else if (wrap) next = min;
    } else {
        if (min < value) next = static_cast<int16_t>(value - 1);
        else if (wrap) next = max;
    }
    if (next != value) SendMessage(hwnd, SPNM_SETVALUE, static_cast<WPARAM>(static_cast<uint16_t>(next)), 0);
}

// Press and auto-repeat: steps at once, then after 300, 250, 200, 150, 100 ms
// and every 50 ms while the button stays down. The times are compared by
// their signed difference, so the repeat keeps its rhythm when the tick count
// has just started or wraps round. The parent hears every step and may
// destroy the control meanwhile: the loop then ends without touching it.
void Press(HWND hwnd, LPARAM lp) {
    RECT r;
    GetClientRect(hwnd, &r);
    POINT p = MAKEPOINT(lp);
    int half = HalfAt(r, p.y);
    SetWindowWord(hwnd, kPressed, static_cast<uint16_t>(half));
    WithDC(hwnd, DrawPressed, half);
    SetCapture(hwnd);
    uint32_t next = GetTickCount() - 150;
    unsigned interval = 300;
    while (IsWindow(hwnd) && (GetAsyncKeyState(VK_LBUTTON) & 0x8000)) {
        uint32_t now = GetTickCount();
        if (static_cast<int32_t>(now - next) >= 0) {
            SendMessage(hwnd, SPNM_STEP, 0, 0);
            if (!IsWindow(hwnd)) return;
            next = now + interval;
            if (interval > 50) interval -= 50;
        }
    }
    if (!IsWindow(hwnd)) return;
    if (GetCapture() == hwnd) ReleaseCapture();
    SetWindowWord(hwnd, kPressed, 0);
    InvalidateRect(hwnd, nullptr, true);
}

} // namespace

LRESULT SpinWndFn(HWND hwnd, unsigned msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case SPNM_SETRANGE: SetWindowLong(hwnd, kRange, static_cast<int32_t>(lp)); return 0;
    case SPNM_GETRANGE: return static_cast<LRESULT>(static_cast<uint32_t>(GetWindowLong(hwnd, kRange)));
    case SPNM_SETVALUE:
        SetWindowWord(hwnd, kValue, static_cast<uint16_t>(wp));
        Notify(hwnd, SPNN_CHANGED);
        return 0;
    case SPNM_GETVALUE: return GetWindowWord(hwnd, kValue);
    case SPNM_STEP: Step(hwnd); return 0;
    case WM_CREATE:
        SendMessage(hwnd, SPNM_SETRANGE, 0, 0);
        SendMessage(hwnd, SPNM_SETVALUE, 0, 0);
        return 0;
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_LBUTTONDOWN: Press(hwnd, lp); return 0;
    case WM_PAINT: Paint(hwnd); return 0;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, false); return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

} // namespace cvocw::impl
