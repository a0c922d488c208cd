/*
 * Helpers for drawing and for converting coordinates, which keep no state of their own. Pens and
 * brushes made for one drawing are deleted before the method returns, while a bitmap or brush that
 * is returned belongs to the caller. Where the host is needed, its module, main window and File
 * menu are read through CVUIData at each call, with a fallback when they are not set.
 */
#include "ui/cvgdi.h"

#include "ui/cvui.h"
#include "ui/dib.h"

#include <vector>

namespace {

constexpr gdi::COLORREF kLightGrey = gdi::RGB(192, 192, 192), kMidGrey = gdi::RGB(128, 128, 128),
                        kWhite = gdi::RGB(255, 255, 255), kYellow = gdi::RGB(255, 255, 0);

struct Pastel {
    gdi::COLORREF colour;
    int bitmap;
};
// The high byte 2 marks a palette-relative COLORREF, and CreatePastelBrush compares all 32 bits:
// 0x02A6CAF0 finds bitmap 1130, while a plain 0x00A6CAF0 finds nothing and gets a solid brush.
const Pastel kPastels[] = {
    {0x027FFFFF, 1130}, {0x02A6CAF0, 1130}, {0x02BF9F9F, 1110},
    {0x02BF9FE1, 1130}, {0x02C0DFC0, 1100}, {0x02F0C8A4, 1110},
};

void Line(gdi::HDC dc, int x0, int y0, int x1, int y1) {
    gdi::MoveTo(dc, x0, y0);
    gdi::LineTo(dc, x1, y1);
}

} // namespace

gdi::HBITMAP CVGdi::CreateDisabledBitmap(gdi::HBITMAP bitmap) {
    gdi::BITMAP bm;
    if (!bitmap || gdi::GetObject(bitmap, sizeof bm, &bm) != sizeof bm || bm.bmWidth <= 0 || bm.bmHeight <= 0)
        return 0;
    std::vector<uint32_t> px(static_cast<size_t>(bm.bmWidth) * static_cast<size_t>(bm.bmHeight));
    for (int y = 0; y < bm.bmHeight; ++y)
        for (int x = 0; x < bm.bmWidth; ++x) {
            gdi::COLORREF c = gdi::GetBitmapPixel(bitmap, x, y) & 0xFFFFFF;
            gdi::COLORREF out = (c == kLightGrey || c == kWhite || c == kYellow) ? kLightGrey : kMidGrey;
            // A 32-bit bitmap holds red in bits 16 to 23, where a COLORREF holds blue, so the
            // channels are put together anew.
            px[static_cast<size_t>(y) * bm.bmWidth + x] =
                (gdi::GetRValue(out) << 16) | (gdi::GetGValue(out) << 8) | gdi::GetBValue(out);
        }
    return gdi::CreateBitmap(bm.bmWidth, bm.bmHeight, 1, 32, px.data());
}

gdi::HBRUSH CVGdi::CreatePastelBrush(gdi::HDC dc, gdi::COLORREF colour) {
    // Planes count too: 4 planes of 1 bit make 4, so the table is searched; 1 plane of 8 bits
    // makes 8 and skips it.
    int bits = gdi::GetDeviceCaps(dc, gdi::BITSPIXEL) * gdi::GetDeviceCaps(dc, gdi::PLANES);
    if (bits < 8) {
        for (const Pastel& p : kPastels) {
            if (p.colour != colour) continue;
            gdi::HBITMAP bmp = cvui::LoadBitmapResource(CVUIData::HostInstance(), p.bitmap);
            if (!bmp) break;
            gdi::HBRUSH brush = gdi::CreatePatternBrush(bmp);
            gdi::DeleteObject(bmp);
            if (brush) return brush;
            break;
        }
    }
    return gdi::CreateSolidBrush(colour);
}

void CVGdi::Draw3DRect(gdi::HDC dc, const gdi::RECT* r, int pressed) {
    if (!r) return;
    gdi::HPEN grey = gdi::CreatePen(gdi::PS_SOLID, 0, kMidGrey);
    gdi::HPEN white = gdi::CreatePen(gdi::PS_SOLID, 0, kWhite);
    // Right and bottom lie just outside a RECT: for 0,0,10,8 the lines run at x 9 and y 7. LineTo
    // leaves out its end point, so the first pen draws the top right corner and the second the
    // bottom left.
    int right = r->right - 1, bottom = r->bottom - 1;
    gdi::HGDIOBJ old = gdi::SelectObject(dc, pressed ? white : grey);
    Line(dc, right, r->top, right, bottom);
    gdi::LineTo(dc, r->left, bottom);
    gdi::SelectObject(dc, pressed ? grey : white);
    Line(dc, r->left, bottom, r->left, r->top);
    gdi::LineTo(dc, right, r->top);
    // A pen must not be deleted while it is selected, so the old one goes back first.
    gdi::SelectObject(dc, old);
    gdi::DeleteObject(grey);
    gdi::DeleteObject(white);
}

void CVGdi::FillRectWithBackgnd(gdi::HDC dc, const gdi::RECT* r) {
    if (!r) return;
    gdi::HBRUSH b = gdi::CreateSolidBrush(gdi::GetBkColor(dc));
    gdi::FillRect(dc, r, b);
    gdi::DeleteObject(b);
}

int CVGdi::GetMenuPos(int position) {
    user::HWND main = CVUIData::MainWindow();
    user::HMENU* file = CVUIData::FileMenuPtr();
    if (!main || !file) return position;
    user::HMENU first = user::GetSubMenu(user::GetMenu(main), 0);
    return first != *file ? position + 1 : position;
}

void CVGdi::ScreenToClientRect(user::HWND hwnd, gdi::RECT* r) {
    if (!r) return;
    gdi::POINT a{r->left, r->top}, b{r->right, r->bottom};
    user::ScreenToClient(hwnd, &a);
    user::ScreenToClient(hwnd, &b);
    *r = gdi::RECT{a.x, a.y, b.x, b.y};
}

void CVGdi::ClientToScreenRect(user::HWND hwnd, gdi::RECT* r) {
    if (!r) return;
    gdi::POINT a{r->left, r->top}, b{r->right, r->bottom};
    user::ClientToScreen(hwnd, &a);
    user::ClientToScreen(hwnd, &b);
    *r = gdi::RECT{a.x, a.y, b.x, b.y};
}

void CVGdi::ClientToParent(user::HWND hwnd, gdi::POINT* p) {
    if (!p) return;
    user::ClientToScreen(hwnd, p);
    user::ScreenToClient(user::GetParent(hwnd), p);
}

void CVGdi::ParentToClient(user::HWND hwnd, gdi::POINT* p) {
    if (!p) return;
    user::ClientToScreen(user::GetParent(hwnd), p);
    user::ScreenToClient(hwnd, p);
}

fw::TWindow* CVGdi::SelectParent() {
    NBApp* app = CVUIData::App();
    return app ? app->GetMainWindow() : nullptr;
}

void CVGdi::SetCBToExactSize(user::HWND dialog, int id, int lines) {
    constexpr unsigned CB_GETITEMHEIGHT = 0x414;
    user::HWND cb = user::GetDlgItem(dialog, id);
    if (!cb) return;
    int item = static_cast<int>(user::SendMessage(cb, CB_GETITEMHEIGHT, 0, 0));
    // Index -1 asks for the height of the closed field instead of a list item. With items of 16, a
    // field of 18 and 5 lines the window becomes 16 * 6 + 18 = 114 high.
    int field = static_cast<int>(user::SendMessage(cb, CB_GETITEMHEIGHT, static_cast<user::WPARAM>(-1), 0));
    gdi::RECT r;
    user::GetWindowRect(cb, &r);
    CVGdi::ScreenToClientRect(dialog, &r);
    user::MoveWindow(cb, r.left, r.top, r.right - r.left, item * (lines + 1) + field, true);
}
