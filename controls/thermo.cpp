// CVOThermo: a framed bar filled in red in proportion to value / maximum,
// with "0%" and "100%" under its ends and, when asked, a line naming the
// label, the value and the maximum.
//
// Window extra bytes: 0 the updated flag, 2 the show-text flag, 4 the
// maximum, 8 the value, 12 the label (a pointer, kept beside the bytes), 16
// the bar width at the last paint (0xFFFF before the first).
#include "controls/cvocwimpl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace cvocw::impl {
namespace {

using namespace user;
using gdi::RECT;

constexpr int kUpdated = 0, kShowText = 2, kMax = 4, kValue = 8, kLabel = 12, kLastWidth = 16;
const char kDefaultLabel[] = "Entry";
constexpr gdi::COLORREF kGrey = gdi::RGB(192, 192, 192), kRed = gdi::RGB(255, 0, 0);

uint32_t Value(HWND hwnd) {
    uint32_t v = static_cast<uint32_t>(GetWindowLong(hwnd, kValue));
    uint32_t m = static_cast<uint32_t>(GetWindowLong(hwnd, kMax));
    return std::min(v, m);
}

// The red part ends at value x (w - 2) / maximum (the product in 64 bits, so
// a large maximum cannot overflow it), held between 1 and w - 2.
int BarWidth(HWND hwnd) {
    RECT r;
    GetClientRect(hwnd, &r);
    int64_t inner = r.right - 2;
    uint32_t m = static_cast<uint32_t>(GetWindowLong(hwnd, kMax));
    int64_t end = m == 0 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(Value(hwnd)) * static_cast<uint64_t>(std::max<int64_t>(inner, 0)) / m);
    end = std::max<int64_t>(end, 1);
    end = std::min<int64_t>(end, inner);
    return static_cast<int>(end);
}

void Fill(HDC dc, RECT r, gdi::COLORREF c) {
    if (gdi::IsRectEmpty(&r)) return;
    gdi::HBRUSH b = gdi::CreateSolidBrush(c);
    if (!b) return;
    gdi::FillRect(dc, &r, b);
    gdi::DeleteObject(b);
}

void Paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r;
    GetClientRect(hwnd, &r);
    int w = r.right, h = r.bottom;
    gdi::TEXTMETRIC tm;
    gdi::GetTextMetrics(dc, &tm);
    int th = tm.tmHeight + tm.tmExternalLeading;
    int ty = h - th;
    gdi::SetTextColor(dc, gdi::RGB(0, 0, 0));
    gdi::SetBkColor(dc, kGrey);
    RECT left{0, ty, w / 8, h};
    gdi::ExtTextOut(dc, 0, ty, gdi::ETO_OPAQUE, &left, "0%", 2, nullptr);
    unsigned oldAlign = gdi::SetTextAlign(dc, gdi::TA_RIGHT);
    RECT right{7 * w / 8, ty, w, h};
    gdi::ExtTextOut(dc, w, ty, gdi::ETO_OPAQUE, &right, "100%", 4, nullptr);
    if (GetWindowWord(hwnd, kUpdated) && GetWindowWord(hwnd, kShowText)) {
        const char* label = GetWindowPtrAs<const char>(hwnd, kLabel);
        char text[160];
        std::snprintf(text, sizeof text, "%s %lu of %lu", label ? label : "",
                      static_cast<unsigned long>(Value(hwnd)),
                      static_cast<unsigned long>(static_cast<uint32_t>(GetWindowLong(hwnd, kMax))));
        gdi::SetTextAlign(dc, gdi::TA_CENTER);
        RECT mid{w / 8, ty, 7 * w / 8, h};
        gdi::ExtTextOut(dc, w / 2, ty, gdi::ETO_OPAQUE, &mid, text, static_cast<int>(std::strlen(text)), nullptr);
    }
    gdi::SetTextAlign(dc, oldAlign);
    RECT frame{0, 0, w, ty};
    gdi::FrameRect(dc, &frame, gdi::GetStockObject(gdi::BLACK_BRUSH));
    // Red from pixel 1 to the bar width inclusive, grey from there to w - 2.
    int bar = BarWidth(hwnd);
    Fill(dc, RECT{1, 1, bar + 1, ty - 1}, kRed);
    Fill(dc, RECT{bar + 1, 1, w - 1, ty - 1}, kGrey);
    SetWindowWord(hwnd, kLastWidth, static_cast<uint16_t>(bar));
    EndPaint(hwnd, &ps);
}

void Update(HWND hwnd) {
    int bar = BarWidth(hwnd);
    bool show = GetWindowWord(hwnd, kShowText) != 0;
    if (!show && static_cast<uint16_t>(bar) == GetWindowWord(hwnd, kLastWidth)) return;
    SetWindowWord(hwnd, kUpdated, 1);
    InvalidateRect(hwnd, nullptr, false);
    UpdateWindow(hwnd);
}

} // namespace

LRESULT ThermoWndFn(HWND hwnd, unsigned msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case THMM_GETMAX: return static_cast<LRESULT>(static_cast<uint32_t>(GetWindowLong(hwnd, kMax)));
    case THMM_GETVALUE: return static_cast<LRESULT>(static_cast<uint32_t>(GetWindowLong(hwnd, kValue)));
    case THMM_SETMAX: SetWindowLong(hwnd, kMax, static_cast<int32_t>(lp)); return 0;
    case THMM_SETVALUE: SetWindowLong(hwnd, kValue, static_cast<int32_t>(lp)); return 0;
    case THMM_SHOWTEXT: SetWindowWord(hwnd, kShowText, static_cast<uint16_t>(wp)); return 0;
    case THMM_UPDATE: Update(hwnd); return 0;
    case THMM_SETLABEL: SetWindowPtr(hwnd, kLabel, reinterpret_cast<void*>(lp)); return 0;
    case WM_CREATE:
        SetWindowPtr(hwnd, kLabel, const_cast<char*>(kDefaultLabel));
        SetWindowWord(hwnd, kLastWidth, 0xFFFF);
        return 0;
    case WM_ERASEBKGND: {
        RECT r;
        GetClientRect(hwnd, &r);
        Fill(static_cast<HDC>(wp), r, kGrey);
        return 1;
    }
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_PAINT: Paint(hwnd); return 0;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, false); return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

} // namespace cvocw::impl
