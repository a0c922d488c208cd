// The stock controls: BUTTON, EDIT (single line), STATIC and SCROLLBAR.
#include "platform/user/userimpl.h"

#include <algorithm>
#include <cstring>

namespace user {
using namespace impl;

namespace {

// Gives the four stock controls their behaviour: each window procedure reads and changes the
// Window record behind its handle, and painting later draws from that record alone. A change of
// text, check or pressed state is followed by InvalidateRect, so the picture catches up at the
// next WM_PAINT. Results go to the parent as messages, WM_COMMAND through Notify for buttons and
// edits and WM_HSCROLL or WM_VSCROLL for scroll bars. RegisterStockClasses ties the procedures to
// their class names, and the scroll functions at the end change the values that ScrollProc paints.
void Notify(HWND hwnd, unsigned code) {
    HWND parent = GetParent(hwnd);
    // The parent gets the control's identifier in wParam, its handle in the low word of lParam and
    // the code in the high word. A control without a parent notifies nobody.
    if (parent) SendMessage(parent, WM_COMMAND, static_cast<WPARAM>(GetDlgCtrlID(hwnd)), MAKELONG(hwnd, code));
}

HFONT FontOf(Window* w) { return w->font ? w->font : gdi::GetStockObject(gdi::SYSTEM_FONT); }

// The rectangle comes in by value, so DrawText cannot change the caller's copy. The previous font
// is put back, while the transparent mode and the text colour stay set in the DC.
void Text(HDC dc, Window* w, RECT r, unsigned fmt) {
    HFONT old = gdi::SelectObject(dc, FontOf(w));
    gdi::SetBkMode(dc, gdi::TRANSPARENT);
    gdi::SetTextColor(dc, (w->style & WS_DISABLED) ? SysColor(COLOR_GRAYTEXT) : SysColor(COLOR_BTNTEXT));
    gdi::DrawText(dc, w->text.c_str(), -1, &r, fmt);
    gdi::SelectObject(dc, old);
}

// Leaves the current position at the end point, so a caller can draw a joined edge with one more
// LineTo.
void Line(HDC dc, int x0, int y0, int x1, int y1) {
    gdi::MoveTo(dc, x0, y0);
    gdi::LineTo(dc, x1, y1);
}

// ---- BUTTON ----

uint32_t Kind(Window* w) { return w->style & 0x0F; }

// Draws one button from its record, chosen by the low four style bits. Owner-drawn buttons, push
// buttons and group boxes each return early, and what is left is drawn as a check box or radio
// button.
void PaintButton(HWND hwnd, HDC dc) {
    Window* w = Get(hwnd);
    RECT r = ClientRectOf(w);
    uint32_t k = Kind(w);
    if (k == BS_OWNERDRAW) {
        DRAWITEMSTRUCT di;
        di.CtlType = ODT_BUTTON;
        di.CtlID = static_cast<unsigned>(w->id);
        di.itemAction = ODA_DRAWENTIRE;
        di.itemState = (w->state ? ODS_SELECTED : 0) | ((w->style & WS_DISABLED) ? ODS_DISABLED : 0) |
                       (GetFocus() == hwnd ? ODS_FOCUS : 0);
        di.hwndItem = hwnd;
        di.hDC = dc;
        di.rcItem = r;
        // SendMessage returns only after the parent has drawn, so the structure may live on the
        // stack.
        SendMessage(GetParent(hwnd), WM_DRAWITEM, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(&di));
        return;
    }
    HBRUSH face = SysColorBrush(COLOR_BTNFACE), black = gdi::GetStockObject(gdi::BLACK_BRUSH);
    HBRUSH window = SysColorBrush(COLOR_WINDOW);
    if (k == BS_PUSHBUTTON || k == BS_DEFPUSHBUTTON) {
        gdi::FillRect(dc, &r, face);
        gdi::FrameRect(dc, &r, black);
        if (k == BS_DEFPUSHBUTTON) {
            RECT in = r;
            gdi::InflateRect(&in, -1, -1);
            gdi::FrameRect(dc, &in, black);
        }
        // The bevel lies just inside the frame, or inside both frames of a default button. With a
        // height of 20 and d = 2 its lower edge is row 17, as the frames take rows 18 and 19.
        int d = k == BS_DEFPUSHBUTTON ? 2 : 1;
        HDC h = dc;
        gdi::HPEN white = gdi::GetStockObject(gdi::WHITE_PEN);
        gdi::HPEN shadow = gdi::CreatePen(gdi::PS_SOLID, 1, SysColor(COLOR_BTNSHADOW));
        // A pressed button gets a dark upper left edge and no lower right one, which makes it look
        // sunken; its caption also moves by one pixel below.
        gdi::HPEN old = gdi::SelectObject(h, w->state ? shadow : white);
        Line(h, d, r.bottom - d - 1, d, d);
        gdi::LineTo(h, r.right - d - 1, d);
        if (!w->state) {
            gdi::SelectObject(h, shadow);
            Line(h, r.right - d - 1, d, r.right - d - 1, r.bottom - d - 1);
            gdi::LineTo(h, d, r.bottom - d - 1);
        }
        // The pen must leave the DC before it is deleted, since a selected GDI object must not be
        // destroyed.
        gdi::SelectObject(h, old);
        gdi::DeleteObject(shadow);
        RECT t = r;
        if (w->state) gdi::OffsetRect(&t, 1, 1);
        Text(dc, w, t, gdi::DT_CENTER | gdi::DT_VCENTER | gdi::DT_SINGLELINE);
        if (GetFocus() == hwnd) {
            RECT f = r;
            gdi::InflateRect(&f, -4, -4);
            gdi::DrawFocusRect(dc, &f);
        }
        return;
    }
    HWND parent = GetParent(hwnd);
    HBRUSH bg = window;
    if (parent) {
        Window* p = Get(parent);
        // A class background from 1 to 21 is a system colour number plus one, so 6 means colour 5.
        // A larger value is a brush handle, and zero keeps the window colour chosen above.
        if (p && p->cls->wc.hbrBackground) bg = p->cls->wc.hbrBackground <= 21 ? SysColorBrush(p->cls->wc.hbrBackground - 1) : p->cls->wc.hbrBackground;
    }
    if (k == BS_GROUPBOX) {
        HFONT old = gdi::SelectObject(dc, FontOf(w));
        gdi::TEXTMETRIC tm;
        gdi::GetTextMetrics(dc, &tm);
        gdi::SelectObject(dc, old);
        // The frame starts at half the height of the caption, so the text sits across its top
        // edge: with a text height of 16 the frame begins at row 8.
        RECT frame{r.left, r.top + tm.tmHeight / 2, r.right, r.bottom};
        gdi::FrameRect(dc, &frame, black);
        RECT t{r.left + 8, r.top, r.right - 8, r.top + tm.tmHeight};
        RECT calc = t;
        HFONT o2 = gdi::SelectObject(dc, FontOf(w));
        // DT_CALCRECT only measures and draws nothing. The font has to be selected for it, because
        // Text selects its own only later.
        gdi::DrawText(dc, w->text.c_str(), -1, &calc, gdi::DT_CALCRECT | gdi::DT_SINGLELINE);
        gdi::SelectObject(dc, o2);
        calc.right += 2;
        calc.left -= 2;
        // Wipes the frame behind the caption with the parent's background, two pixels wider than
        // the text on both sides. This must come after the frame and before the text.
        gdi::FillRect(dc, &calc, bg);
        Text(dc, w, t, gdi::DT_LEFT | gdi::DT_SINGLELINE);
        return;
    }
    // Check boxes and radio buttons: a 12-pixel box or circle, then the text.
    gdi::FillRect(dc, &r, bg);
    // Centres the mark vertically, rounding down: a height of 21 gives top = 4.
    int size = 12, top = (r.bottom - size) / 2;
    bool radio = k == BS_RADIOBUTTON || k == BS_AUTORADIOBUTTON;
    gdi::HPEN oldPen = gdi::SelectObject(dc, gdi::GetStockObject(gdi::BLACK_PEN));
    // While the button is held down the mark is filled with the shadow colour.
    HBRUSH oldBrush = gdi::SelectObject(dc, w->state ? SysColorBrush(COLOR_BTNSHADOW) : window);
    if (radio) gdi::Ellipse(dc, 0, top, size, top + size);
    else gdi::Rectangle(dc, 0, top, size, top + size);
    if (w->check) {
        if (radio) {
            gdi::SelectObject(dc, black);
            gdi::Ellipse(dc, 3, top + 3, size - 3, top + size - 3);
        } else {
            Line(dc, 2, top + 2, size - 2, top + size - 2);
            Line(dc, size - 3, top + 2, 1, top + size - 2);
        }
    }
    gdi::SelectObject(dc, oldBrush);
    gdi::SelectObject(dc, oldPen);
    RECT t{size + 4, r.top, r.right, r.bottom};
    Text(dc, w, t, gdi::DT_LEFT | gdi::DT_VCENTER | gdi::DT_SINGLELINE);
    if (GetFocus() == hwnd) {
        // The focus rectangle fits the text and not the whole control, so the text is measured
        // first and its height centred: 13 in a height of 20 gives rows 3 to 16.
        RECT calc = t;
        HFONT o2 = gdi::SelectObject(dc, FontOf(w));
        gdi::DrawText(dc, w->text.c_str(), -1, &calc, gdi::DT_CALCRECT | gdi::DT_SINGLELINE);
        gdi::SelectObject(dc, o2);
        int h = calc.bottom - calc.top;
        RECT f{t.left - 1, (r.bottom - h) / 2, calc.right + 1, (r.bottom - h) / 2 + h};
        gdi::DrawFocusRect(dc, &f);
    }
}

// Completes a click from the mouse or the space bar. Only the automatic kinds change their check
// here; for the plain ones the parent has to send BM_SETCHECK. Notify comes last, so the parent
// sees the new check, and its handler may even destroy the button because the record is not used
// afterwards.
void Click(HWND hwnd) {
    Window* w = Get(hwnd);
    uint32_t k = Kind(w);
    if (k == BS_AUTOCHECKBOX) w->check = !w->check;
    if (k == BS_AUTORADIOBUTTON) {
        // The other automatic radio buttons of the group go off.
        HWND parent = GetParent(hwnd);
        if (Window* p = Get(parent)) {
            for (HWND c : p->children) {
                Window* o = Get(c);
                // The class is compared before the kind because other classes use the same low
                // style bits for their own purposes.
                if (c != hwnd && o->cls == w->cls && Kind(o) == BS_AUTORADIOBUTTON && o->check) {
                    o->check = 0;
                    InvalidateRect(c, nullptr, true);
                }
            }
        }
        w->check = 1;
    }
    InvalidateRect(hwnd, nullptr, true);
    Notify(hwnd, BN_CLICKED);
}

// A press only sets the state flag; the release clears it and calls Click, so a press can still be
// abandoned by moving the mouse away.
LRESULT ButtonProc(HWND hwnd, unsigned msg, WPARAM wp, LPARAM lp) {
    Window* w = Get(hwnd);
    uint32_t k = Kind(w);
    switch (msg) {
    case WM_GETDLGCODE:
        // DefDlgProc finds the default button by this flag when it answers DM_GETDEFID.
        if (k == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (k == BS_PUSHBUTTON || k == BS_OWNERDRAW) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        if (k == BS_RADIOBUTTON || k == BS_AUTORADIOBUTTON) return DLGC_BUTTON | DLGC_RADIOBUTTON;
        if (k == BS_GROUPBOX) return DLGC_STATIC;
        return DLGC_BUTTON;
    case WM_NCHITTEST:
        // Lets the mouse reach the controls that lie inside the group box.
        if (k == BS_GROUPBOX) return HTTRANSPARENT;
        return DefWindowProc(hwnd, msg, wp, lp);
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        PaintButton(hwnd, dc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_LBUTTONDOWN:
        // With the capture held, the release arrives here even if the mouse has left the button,
        // and the pressed look can be undone.
        SetCapture(hwnd);
        if (k != BS_GROUPBOX && (w->style & WS_TABSTOP)) SetFocus(hwnd);
        w->state = 1;
        InvalidateRect(hwnd, nullptr, true);
        return 0;
    case WM_LBUTTONUP: {
        // Remembers the press before clearing it, since a release that follows no press must not
        // count as a click. The capture is given up before Click, so a dialog opened by the
        // parent's handler can receive the mouse. The right and bottom edges lie outside: in a
        // button 80 wide, x = 80 is no click.
        bool was = w->state != 0;
        w->state = 0;
        if (GetCapture() == hwnd) ReleaseCapture();
        InvalidateRect(hwnd, nullptr, true);
        RECT r = ClientRectOf(w);
        if (was && gdi::PtInRect(&r, MAKEPOINT(lp))) Click(hwnd);
        return 0;
    }
    case WM_KEYDOWN:
        if (wp == VK_SPACE) {
            w->state = 1;
            InvalidateRect(hwnd, nullptr, true);
        }
        return 0;
    case WM_KEYUP:
        // Without the state test, a space key pressed in another control and released here would
        // click this button.
        if (wp == VK_SPACE && w->state) {
            w->state = 0;
            Click(hwnd);
        }
        return 0;
    case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ENABLE: InvalidateRect(hwnd, nullptr, true); return 0;
    case BM_GETCHECK: return w->check;
    case BM_SETCHECK:
        if (w->check != static_cast<int>(wp)) {
            w->check = static_cast<int>(wp);
            InvalidateRect(hwnd, nullptr, true);
        }
        return 0;
    // The check is in the low two bits, pressed adds 4 and focus adds 8: a checked button with the
    // focus gives 9.
    case BM_GETSTATE: return (w->check & 3) | (w->state ? 4 : 0) | (GetFocus() == hwnd ? 8 : 0);
    case BM_SETSTATE: w->state = wp ? 1 : 0; InvalidateRect(hwnd, nullptr, true); return 0;
    case BM_SETSTYLE:
        // Only the low word holds button styles. The high word, with the window styles such as
        // WS_VISIBLE, has to survive.
        w->style = (w->style & ~0xFFFFu) | (static_cast<uint32_t>(wp) & 0xFFFF);
        if (lp) InvalidateRect(hwnd, nullptr, true);
        return 0;
    case WM_SETTEXT: {
        LRESULT r = DefWindowProc(hwnd, msg, wp, lp);
        InvalidateRect(hwnd, nullptr, true);
        return r;
    }
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

// ---- EDIT (single line) ----

LRESULT EditProc(HWND hwnd, unsigned msg, WPARAM wp, LPARAM lp) {
    // The edit has no caret index: input goes on or comes off at the end of the text, and the
    // caret is drawn there.
    Window* w = Get(hwnd);
    switch (msg) {
    case WM_GETDLGCODE: return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r = ClientRectOf(w);
        gdi::FillRect(dc, &r, SysColorBrush(COLOR_WINDOW));
        RECT t{r.left + 2, r.top, r.right - 2, r.bottom};
        HFONT old = gdi::SelectObject(dc, FontOf(w));
        gdi::SetBkMode(dc, gdi::TRANSPARENT);
        gdi::SetTextColor(dc, SysColor(COLOR_WINDOWTEXT));
        // DT_NOPREFIX shows an ampersand as typed instead of underlining the next letter.
        gdi::DrawText(dc, w->text.c_str(), -1, &t, gdi::DT_LEFT | gdi::DT_VCENTER | gdi::DT_SINGLELINE | gdi::DT_NOPREFIX);
        if (GetFocus() == hwnd) {
            // The caret is a line right after the measured text: a text 40 pixels wide, starting
            // at 2, puts it at x = 42. The edit's font must still be selected here.
            gdi::SIZE s = gdi::GetTextExtent(dc, w->text.c_str(), static_cast<int>(w->text.size()));
            gdi::TEXTMETRIC tm;
            gdi::GetTextMetrics(dc, &tm);
            int y = (r.bottom - tm.tmHeight) / 2;
            Line(dc, t.left + s.cx, y, t.left + s.cx, y + tm.tmHeight);
        }
        gdi::SelectObject(dc, old);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_CHAR: {
        // Unsigned, so that characters from 0x80 up pass the range test below instead of turning
        // negative.
        unsigned char c = static_cast<unsigned char>(wp);
        if (c == VK_BACK) {
            if (w->text.empty()) return 0;
            w->text.pop_back();
        } else if (c >= 0x20 && c != 0x7F) {
            // At the limit the character is dropped, and the parent hears nothing because nothing
            // changed.
            if (static_cast<int>(w->text.size()) >= w->limit) return 0;
            w->text += static_cast<char>(c);
        } else {
            return 0;
        }
        InvalidateRect(hwnd, nullptr, true);
        // Both notices follow the change, so a handler that reads the text gets the new one.
        Notify(hwnd, EN_UPDATE);
        Notify(hwnd, EN_CHANGE);
        return 0;
    }
    case WM_SETTEXT: {
        std::string t = lp ? reinterpret_cast<const char*>(lp) : "";
        // Text set by program obeys the limit too: with a limit of 5, "abcdefg" is stored as
        // "abcde". A null pointer counts as empty text.
        if (static_cast<int>(t.size()) > w->limit) t.resize(static_cast<size_t>(w->limit));
        w->text = t;
        InvalidateRect(hwnd, nullptr, true);
        Notify(hwnd, EN_UPDATE);
        Notify(hwnd, EN_CHANGE);
        return 1;
    }
    // Zero selects the largest limit, 32767. Text already longer than a new limit is not cut.
    case EM_LIMITTEXT: w->limit = wp ? static_cast<int>(wp) : 0x7FFF; return 0;
    case EM_SETSEL: return 0;
    // Start and end are both the text length, which means an empty selection at the end.
    case EM_GETSEL: return MAKELONG(static_cast<unsigned>(w->text.size()), static_cast<unsigned>(w->text.size()));
    case WM_LBUTTONDOWN: SetFocus(hwnd); return 0;
    case WM_SETFOCUS: InvalidateRect(hwnd, nullptr, true); Notify(hwnd, EN_SETFOCUS); return 0;
    case WM_KILLFOCUS: InvalidateRect(hwnd, nullptr, true); Notify(hwnd, EN_KILLFOCUS); return 0;
    case WM_NCPAINT:
        if (w->style & WS_BORDER) return DefWindowProc(hwnd, msg, wp, lp);
        return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

// ---- STATIC ----

LRESULT StaticProc(HWND hwnd, unsigned msg, WPARAM wp, LPARAM lp) {
    Window* w = Get(hwnd);
    switch (msg) {
    case WM_GETDLGCODE: return DLGC_STATIC;
    // Labels never take the mouse; it goes to the window beneath.
    case WM_NCHITTEST: return HTTRANSPARENT;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r = ClientRectOf(w);
        uint32_t k = w->style & 0x0F;
        if (k == SS_BLACKRECT) gdi::FillRect(dc, &r, gdi::GetStockObject(gdi::BLACK_BRUSH));
        else if (k == SS_GRAYRECT) gdi::FillRect(dc, &r, SysColorBrush(COLOR_BTNSHADOW));
        else if (k == SS_WHITERECT) gdi::FillRect(dc, &r, gdi::GetStockObject(gdi::WHITE_BRUSH));
        else if (k == SS_BLACKFRAME) gdi::FrameRect(dc, &r, gdi::GetStockObject(gdi::BLACK_BRUSH));
        else {
            unsigned fmt = gdi::DT_WORDBREAK | (k == SS_CENTER ? gdi::DT_CENTER : k == SS_RIGHT ? gdi::DT_RIGHT : 0);
            if (w->style & SS_NOPREFIX) fmt |= gdi::DT_NOPREFIX;
            Text(dc, w, r, fmt);
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_SETTEXT: {
        LRESULT res = DefWindowProc(hwnd, msg, wp, lp);
        InvalidateRect(hwnd, nullptr, true);
        return res;
    }
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

// ---- SCROLLBAR ----

LRESULT ScrollProc(HWND hwnd, unsigned msg, WPARAM wp, LPARAM lp) {
    Window* w = Get(hwnd);
    bool vert = (w->style & SBS_VERT) != 0;
    RECT r = ClientRectOf(w);
    // Measures the bar along and across its direction, so the code below serves both. The arrow
    // boxes and the thumb are squares with a side of thick.
    int len = vert ? r.bottom : r.right, thick = vert ? r.right : r.bottom;
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        gdi::FillRect(dc, &r, SysColorBrush(COLOR_SCROLLBAR));
        HBRUSH black = gdi::GetStockObject(gdi::BLACK_BRUSH), face = SysColorBrush(COLOR_BTNFACE);
        RECT a = vert ? RECT{0, 0, thick, thick} : RECT{0, 0, thick, thick};
        RECT b = vert ? RECT{0, len - thick, thick, len} : RECT{len - thick, 0, len, thick};
        gdi::FillRect(dc, &a, face);
        gdi::FrameRect(dc, &a, black);
        gdi::FillRect(dc, &b, face);
        gdi::FrameRect(dc, &b, black);
        int range = w->scrollMax - w->scrollMin;
        // The thumb's travel is the length without two arrows and the thumb itself: length 100 and
        // thickness 16 leave 52.
        int track = len - 3 * thick;
        if (range > 0 && track > 0) {
            // With that travel and a range of 0 to 100, position 25 puts the thumb at 16 + 13 =
            // 29. Position 100 gives 68, so the thumb ends at 84, where the second arrow starts.
            // The 64-bit product keeps large ranges from overflowing.
            int at = thick + static_cast<int>(static_cast<int64_t>(w->scrollPos - w->scrollMin) * track / range);
            RECT t = vert ? RECT{0, at, thick, at + thick} : RECT{at, 0, at + thick, thick};
            gdi::FillRect(dc, &t, face);
            gdi::FrameRect(dc, &t, black);
        }
        gdi::FrameRect(dc, &r, black);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_LBUTTONDOWN: {
        POINT p = MAKEPOINT(lp);
        int along = vert ? p.y : p.x;
        unsigned code = along < thick ? SB_LINEUP : along >= len - thick ? SB_LINEDOWN : SB_PAGEDOWN;
        HWND parent = GetParent(hwnd);
        unsigned m = vert ? WM_VSCROLL : WM_HSCROLL;
        // The bar does not move itself; the parent does that with SetScrollPos. The second message
        // reads the position again and so carries the one the parent has just set.
        SendMessage(parent, m, code, MAKELONG(static_cast<unsigned>(w->scrollPos), hwnd));
        SendMessage(parent, m, SB_ENDSCROLL, MAKELONG(static_cast<unsigned>(w->scrollPos), hwnd));
        return 0;
    }
    default: return DefWindowProc(hwnd, msg, wp, lp);
    }
}

} // namespace

namespace impl {

// Works on the first call only, so it may be called from more than one place.
void RegisterStockClasses() {
    static bool done = false;
    if (done) return;
    done = true;
    struct { const char* name; WNDPROC proc; } kinds[] = {
        {"BUTTON", ButtonProc}, {"EDIT", EditProc}, {"STATIC", StaticProc}, {"SCROLLBAR", ScrollProc}};
    for (auto& k : kinds) {
        WNDCLASS wc;
        wc.style = CS_GLOBALCLASS;
        wc.lpfnWndProc = k.proc;
        wc.lpszClassName = k.name;
        wc.hCursor = LoadCursor(0, IDC_ARROW);
        RegisterClass(&wc);
    }
}

} // namespace impl

// Accepts only SB_CTL on an existing window. The four functions below treat null as no bar and
// give zeros or do nothing.
static Window* Bar(HWND hwnd, int bar) {
    Window* w = Get(hwnd);
    return (w && bar == SB_CTL) ? w : nullptr;
}

int SetScrollPos(HWND hwnd, int bar, int pos, bool redraw) {
    Window* w = Bar(hwnd, bar);
    if (!w) return 0;
    int old = w->scrollPos;
    // std::clamp needs its bounds in order, so a reversed range such as 100 to 0 is sorted first.
    // Position 120 then becomes 100.
    w->scrollPos = std::clamp(pos, std::min(w->scrollMin, w->scrollMax), std::max(w->scrollMin, w->scrollMax));
    if (redraw) InvalidateRect(hwnd, nullptr, true);
    return old;
}

int GetScrollPos(HWND hwnd, int bar) {
    Window* w = Bar(hwnd, bar);
    return w ? w->scrollPos : 0;
}

void SetScrollRange(HWND hwnd, int bar, int min, int max, bool redraw) {
    Window* w = Bar(hwnd, bar);
    if (!w) return;
    w->scrollMin = min;
    w->scrollMax = max;
    // A narrower range pulls the position along: 80 becomes 50 when the range changes to 0 to 50.
    w->scrollPos = std::clamp(w->scrollPos, std::min(min, max), std::max(min, max));
    if (redraw) InvalidateRect(hwnd, nullptr, true);
}

void GetScrollRange(HWND hwnd, int bar, int* min, int* max) {
    Window* w = Bar(hwnd, bar);
    if (min) *min = w ? w->scrollMin : 0;
    if (max) *max = w ? w->scrollMax : 0;
}

} // namespace user
