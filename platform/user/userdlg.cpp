// Dialogs from Windows 3.1 dialog templates and the dialog manager.
//
// Template layout (little-endian, packed): the header is the style (32 bits),
// the number of items (8 bits), x, y, cx, cy (16 bits each, dialog units),
// the menu, the class and the caption (each a zero-terminated text; a menu
// may instead be 0xFF and a 16-bit number) and, with DS_SETFONT, the point
// size (16 bits) and the face name. Each item follows: x, y, cx, cy,
// identifier (16 bits each), style (32 bits), class (a byte 0x80..0x85 for
// the stock classes, or a text), text (a text, or 0xFF and a 16-bit number),
// then a byte counting extra bytes that follow.
#include "platform/user/userimpl.h"

#include "platform/kernel/kcodepage.h"

#include <algorithm>
#include <cstring>

namespace user {
using namespace impl;

namespace {

// Turns a packed dialog template into a window with controls, then handles keys and focus among
// them. DialogTemplate writes the bytes and Parse reads them back through Reader;
// CreateDialogIndirectParam scales the result by the font's base units and creates the windows.
// DialogBoxIndirectParam adds the modal loop, which offers each message to IsDialogMessage and
// ends once EndDialog has set its flag. DefDlgProc lets the dialog's own procedure answer first.
// They share the DialogInfo in the dialog's Window record, which holds the procedure, font, base
// units, last focus and result.
const char* kStock[] = {"BUTTON", "EDIT", "STATIC", "LISTBOX", "SCROLLBAR", "COMBOBOX"};

// Writes the low byte first and drops the bits above 16. A negative coordinate survives, since
// Parse reads it back as int16_t: -1 is stored as FF FF.
void Put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}
void PutText(std::vector<uint8_t>& v, const std::string& s) {
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
}

// A cursor that checks bounds over bytes it does not own. A read past the end returns 0 and clears
// ok, which never comes back, so Parse can read on and test it at the end.
struct Reader {
    const uint8_t* p;
    size_t n, at = 0;
    bool ok = true;
    unsigned u8() {
        if (at + 1 > n) { ok = false; return 0; }
        return p[at++];
    }
    unsigned u16() {
        // The low byte is read in a statement of its own because C++ leaves the order of two calls
        // in one expression open. Bytes 34 12 give 0x1234.
        unsigned lo = u8();
        return lo | (u8() << 8);
    }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    std::string text() {
        std::string s;
        while (true) {
            if (at >= n) { ok = false; return s; }
            char c = static_cast<char>(p[at++]);
            if (!c) return s;
            s += c;
        }
    }
};

struct ItemT {
    int x, y, cx, cy, id;
    uint32_t style;
    std::string cls, text;
};
struct DlgT {
    uint32_t style;
    int x, y, cx, cy;
    std::string cls, caption, face;
    int points = 0;
    std::vector<ItemT> items;
};

// Fills out as it goes, so after a false return the contents are partial and must be thrown away.
bool Parse(const uint8_t* bytes, size_t size, DlgT* out) {
    if (!bytes) return false;
    Reader r{bytes, size};
    out->style = r.u32();
    unsigned count = r.u8();
    out->x = static_cast<int16_t>(r.u16());
    out->y = static_cast<int16_t>(r.u16());
    out->cx = static_cast<int16_t>(r.u16());
    out->cy = static_cast<int16_t>(r.u16());
    // The menu is read only to get past it; nothing keeps it.
    if (r.at < size && bytes[r.at] == 0xFF) { r.u8(); r.u16(); } else r.text(); // menu
    out->cls = r.text();
    out->caption = r.text();
    if (out->style & DS_SETFONT) {
        out->points = static_cast<int>(r.u16());
        out->face = r.text();
    }
    // The test of ok stops a large count from adding empty items once the bytes have run out.
    for (unsigned i = 0; i < count && r.ok; ++i) {
        ItemT it;
        it.x = static_cast<int16_t>(r.u16());
        it.y = static_cast<int16_t>(r.u16());
        it.cx = static_cast<int16_t>(r.u16());
        it.cy = static_cast<int16_t>(r.u16());
        it.id = static_cast<int>(r.u16());
        it.style = r.u32();
        // The high bit separates a class code from a name, so a class name in a template cannot
        // begin with a character from 0x80 up. A code above 0x85 rejects the whole template.
        if (r.at < size && (bytes[r.at] & 0x80)) {
            unsigned b = r.u8();
            if (b < 0x80 || b > 0x85) return false;
            // The order of kStock is part of the format: 0x84 gives index 4, SCROLLBAR.
            // DialogTemplate::Item writes its codes from the same table.
            it.cls = kStock[b - 0x80];
        } else {
            it.cls = r.text();
        }
        if (r.at < size && bytes[r.at] == 0xFF) {
            r.u8();
            r.u16(); // an icon or bitmap by number: no text
        } else {
            it.text = r.text();
        }
        unsigned extra = r.u8();
        // The extra bytes are not used but must be passed over, or the next item would start in
        // the wrong place.
        for (unsigned k = 0; k < extra; ++k) r.u8();
        out->items.push_back(it);
    }
    return r.ok;
}

LRESULT DialogWndProc(HWND hwnd, unsigned msg, WPARAM w, LPARAM l) { return DefDlgProc(hwnd, msg, w, l); }

void RegisterDialogClass() {
    static bool done = false;
    if (done) return;
    done = true;
    WNDCLASS wc;
    wc.style = CS_GLOBALCLASS;
    wc.lpfnWndProc = DialogWndProc;
    wc.hbrBackground = COLOR_WINDOW + 1;
    wc.lpszClassName = "#32770";
    RegisterClass(&wc);
}

// Average character width of a font as the dialog manager measures it:
// the letters A to Z and a to z, rounded.
void BaseUnits(HFONT font, int* x, int* y) {
    HDC dc = GetDC(0);
    HFONT old = gdi::SelectObject(dc, font);
    gdi::TEXTMETRIC tm;
    gdi::GetTextMetrics(dc, &tm);
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Dividing the width of 52 letters by 26 gives twice the average, and adding 1 before halving
    // rounds it: a width of 390 gives 15, then 8.
    gdi::SIZE s = gdi::GetTextExtent(dc, letters, 52);
    *x = (s.cx / 26 + 1) / 2;
    *y = tm.tmHeight;
    // Units of at least 1 keep a dialog from being scaled down to nothing.
    if (*x <= 0) *x = 1;
    if (*y <= 0) *y = 1;
    gdi::SelectObject(dc, old);
    ReleaseDC(0, dc);
}

bool IsTabStop(HWND h) {
    Window* w = Get(h);
    return w && (w->style & WS_TABSTOP) && (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED);
}

// The order of the children list is the tab order. Gives 0 if no control can take the focus.
HWND FirstTabStop(HWND dlg) {
    Window* d = Get(dlg);
    for (HWND c : d->children)
        if (IsTabStop(c)) return c;
    return 0;
}

// Moves the focus, selects the whole text in controls that support it and remembers the control
// for the dialog's next WM_SETFOCUS. The dialog is looked up last because handlers of the messages
// before could have destroyed it.
void SetDlgFocus(HWND dlg, HWND ctl) {
    if (!ctl) return;
    SetFocus(ctl);
    if (SendMessage(ctl, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessage(ctl, EM_SETSEL, 0, MAKELONG(0, 0x7FFF));
    if (Window* d = Get(dlg); d && d->dlg) d->dlg->lastFocus = ctl;
}

} // namespace

DialogTemplate::DialogTemplate(uint32_t style, int x, int y, int cx, int cy, const std::string& caption,
                               int pointSize, const std::string& face) {
    if (pointSize) style |= DS_SETFONT;
    Put32(head_, style);
    head_.push_back(0); // the count, set by Bytes()
    Put16(head_, static_cast<unsigned>(x));
    Put16(head_, static_cast<unsigned>(y));
    Put16(head_, static_cast<unsigned>(cx));
    Put16(head_, static_cast<unsigned>(cy));
    head_.push_back(0); // no menu
    head_.push_back(0); // the dialog class
    PutText(head_, caption);
    // Tests the flag and not the point size, because Parse goes by the flag: a style that already
    // has DS_SETFONT needs both fields even with size 0.
    if (style & DS_SETFONT) {
        Put16(head_, static_cast<unsigned>(pointSize));
        PutText(head_, face);
    }
}

// Items collect in their own buffer, since their number goes into the header ahead of them.
// Returning the object lets calls be chained.
DialogTemplate& DialogTemplate::Item(const std::string& cls, const std::string& text, int id, uint32_t style,
                                     int x, int y, int cx, int cy) {
    Put16(items_, static_cast<unsigned>(x));
    Put16(items_, static_cast<unsigned>(y));
    Put16(items_, static_cast<unsigned>(cx));
    Put16(items_, static_cast<unsigned>(cy));
    Put16(items_, static_cast<unsigned>(id));
    Put32(items_, style);
    // Stock names must match exactly, capitals included, to become one byte: "EDIT" is written as
    // 0x81. Other names are stored as text.
    int stock = -1;
    for (int i = 0; i < 6; ++i)
        if (cls == kStock[i]) stock = i;
    if (stock >= 0) items_.push_back(static_cast<uint8_t>(0x80 + stock));
    else PutText(items_, cls);
    PutText(items_, text);
    items_.push_back(0);
    ++count_;
    return *this;
}

std::vector<uint8_t> DialogTemplate::Bytes() const {
    std::vector<uint8_t> out = head_;
    // The count follows the four style bytes, hence index 4. It is one byte, so a template can
    // hold at most 255 items.
    out[4] = static_cast<uint8_t>(count_);
    out.insert(out.end(), items_.begin(), items_.end());
    return out;
}

// Gives 0 if the template cannot be read, if a window cannot be created or if the procedure
// destroys the dialog during WM_INITDIALOG.
HWND CreateDialogIndirectParam(HINSTANCE inst, const uint8_t* bytes, size_t size, HWND owner, DLGPROC proc,
                               LPARAM param) {
    RegisterDialogClass();
    DlgT t;
    if (!Parse(bytes, size, &t)) return 0;
    HFONT font = gdi::GetStockObject(gdi::SYSTEM_FONT);
    bool own = false;
    if (t.style & DS_SETFONT) {
        // A negative height asks for a character height instead of a cell height. At 96 dots per
        // inch, 8 points give 10.67, rounded to -11.
        int h = -gdi::MulDiv(t.points, 96, 72);
        HFONT f = gdi::CreateFont(h, 0, 0, 0, gdi::FW_NORMAL, 0, 0, 0, gdi::ANSI_CHARSET, 0, 0, 0,
                                  gdi::VARIABLE_PITCH | gdi::FF_SWISS, t.face.c_str());
        if (f) {
            font = f;
            own = true;
        }
    }
    int bx, by;
    BaseUnits(font, &bx, &by);
    // Takes out the flags that are dealt with here. WS_VISIBLE is held back so that the dialog
    // appears only once its controls exist and WM_INITDIALOG has run.
    uint32_t style = (t.style & ~(DS_SETFONT | DS_MODALFRAME | DS_ABSALIGN | WS_VISIBLE));
    if (!(style & WS_CHILD)) style |= WS_POPUP;
    if (t.style & DS_MODALFRAME) style |= WS_DLGFRAME;
    // The template gives the size of the client area. This stand-alone record carries just the
    // style, so the frame and caption can be measured before the window exists.
    Window probe;
    probe.style = style;
    int frame = FrameOf(&probe), cap = CaptionOf(&probe);
    int cx = gdi::MulDiv(t.cx, bx, 4), cy = gdi::MulDiv(t.cy, by, 8);
    int x = gdi::MulDiv(t.x, bx, 4), y = gdi::MulDiv(t.y, by, 8);
    // Template positions count from the owner's client area unless DS_ABSALIGN makes them screen
    // positions.
    if (owner && !(t.style & DS_ABSALIGN)) {
        POINT o{x, y};
        ClientToScreen(owner, &o);
        x = o.x;
        y = o.y;
    }
    const char* cls = t.cls.empty() ? "#32770" : t.cls.c_str();
    HWND dlg = CreateWindow(cls, t.caption.c_str(), style, x, y, cx + 2 * frame, cy + 2 * frame + cap, owner, 0,
                            inst, nullptr);
    if (!dlg) {
        // No DialogInfo holds the font yet, so it has to be deleted here. Later ownFont records
        // that it was created for this dialog and is not the stock one.
        if (own) gdi::DeleteObject(font);
        return 0;
    }
    Window* d = Get(dlg);
    // Attached only after CreateWindow has returned, so messages sent during creation do not reach
    // the dialog's procedure; WM_INITDIALOG is sent further down.
    d->dlg = std::make_unique<DialogInfo>();
    d->dlg->proc = proc;
    d->dlg->font = font;
    d->dlg->ownFont = own;
    d->dlg->baseX = bx;
    d->dlg->baseY = by;
    d->font = font;
    for (const ItemT& it : t.items) {
        // Corners are scaled, not sizes, so controls that touch in the template touch on screen.
        // With a base of 7, x = 3 and cx = 3 give 5 to 11, and a neighbour at 6 starts at 11; a
        // separately scaled width of 5 would leave a gap.
        RECT r{it.x, it.y, it.x + it.cx, it.y + it.cy};
        MapDialogRect(dlg, &r);
        HWND c = CreateWindow(it.cls.c_str(), it.text.c_str(), it.style | WS_CHILD, r.left, r.top,
                              r.right - r.left, r.bottom - r.top, dlg, static_cast<HMENU>(it.id), inst, nullptr);
        if (!c) {
            DestroyWindow(dlg);
            return 0;
        }
        SendMessage(c, WM_SETFONT, font, 0);
    }
    HWND first = FirstTabStop(dlg);
    // A nonzero answer asks for the default focus; zero means the procedure has placed it. The
    // first tab stop is looked up again because the procedure may have hidden or disabled the
    // earlier one.
    if (SendMessage(dlg, WM_INITDIALOG, first, param) && IsWindow(dlg)) SetDlgFocus(dlg, FirstTabStop(dlg));
    if (!IsWindow(dlg)) return 0;
    if (t.style & WS_VISIBLE) ShowWindow(dlg, SW_SHOW);
    return dlg;
}

// Runs a dialog until EndDialog and returns its result, or -1 if it could not be created or the
// loop ended another way.
int DialogBoxIndirectParam(HINSTANCE inst, const uint8_t* bytes, size_t size, HWND owner, DLGPROC proc,
                           LPARAM param) {
    HWND dlg = CreateDialogIndirectParam(inst, bytes, size, owner, proc, param);
    if (!dlg) return -1;
    Window* d = Get(dlg);
    // Only an owner that was enabled is enabled again at the end, so one disabled by somebody else
    // stays so.
    bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled) EnableWindow(owner, false);
    // EndDialog may already have been called in WM_INITDIALOG. The dialog is then never shown by
    // this code, the loop is skipped and the result is still returned.
    if (!d->dlg->ended) {
        ShowWindow(dlg, SW_SHOW);
        HWND f = GetFocus();
        if (!f || (f != dlg && !IsChild(dlg, f))) SetDlgFocus(dlg, FirstTabStop(dlg));
    }
    int result = -1;
    while (IsWindow(dlg) && !Get(dlg)->dlg->ended) {
        MSG m;
        // GetMessage returns false for a quit message, but also when the stall count went up
        // during the call. Comparing the count keeps a stall from being passed on as a quit.
        unsigned stalls = StallCount();
        if (!GetMessage(&m, 0, 0, 0)) {
            // A quit message ends the dialog and goes on to the loop outside.
            if (StallCount() == stalls) PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        if (!IsDialogMessage(dlg, &m)) {
            TranslateMessage(&m);
            DispatchMessage(&m);
        }
    }
    if (Window* again = Get(dlg)) {
        if (again->dlg->ended) result = again->dlg->result;
        DestroyWindow(dlg);
    }
    if (ownerWasEnabled && IsWindow(owner)) {
        EnableWindow(owner, true);
        SetActiveWindow(owner);
    }
    return result;
}

int DialogBoxParam(HINSTANCE inst, const ResId& name, HWND owner, DLGPROC proc, LPARAM param) {
    const std::vector<uint8_t>* t = FindResource(inst, RT_DIALOG, name);
    if (!t) return -1;
    std::vector<uint8_t> copy = *t; // the library could go while the dialog runs
    return DialogBoxIndirectParam(inst, copy.data(), copy.size(), owner, proc, param);
}

int DialogBox(HINSTANCE inst, const ResId& name, HWND owner, DLGPROC proc) {
    return DialogBoxParam(inst, name, owner, proc, 0);
}

// Only records the result; the modal loop destroys the window after the current message, so the
// calling handler can go on using it. A second call replaces the result.
bool EndDialog(HWND dlg, int result) {
    Window* d = Get(dlg);
    if (!d || !d->dlg) return false;
    d->dlg->ended = true;
    d->dlg->result = result;
    return true;
}

LRESULT DefDlgProc(HWND dlg, unsigned msg, WPARAM w, LPARAM l) {
    Window* d = Get(dlg);
    if (!d) return 0;
    if (d->dlg && d->dlg->proc) {
        int r = d->dlg->proc(dlg, msg, w, l);
        // Returned even when zero, because the creating function needs to know whether to set the
        // focus. For other messages zero means not handled.
        if (msg == WM_INITDIALOG) return r;
        if (r) return r;
        // The procedure may have destroyed the dialog, so the earlier pointer cannot be trusted.
        d = Get(dlg);
        if (!d) return 0;
    }
    switch (msg) {
    case WM_INITDIALOG: return 1;
    // Closing arrives as the command with identifier 2, the same one the Escape key sends.
    case WM_CLOSE: PostMessage(dlg, WM_COMMAND, 2, MAKELONG(GetDlgItem(dlg, 2), BN_CLICKED)); return 0;
    case WM_NEXTDLGCTL: {
        HWND target;
        // A nonzero low word of lParam means that wParam is the handle of the control to go to.
        // Otherwise wParam is the direction, nonzero for backwards.
        if (LOWORD(static_cast<uint32_t>(l))) target = static_cast<HWND>(w);
        else target = GetNextDlgTabItem(dlg, GetFocus(), w != 0);
        SetDlgFocus(dlg, target);
        return 0;
    }
    case DM_GETDEFID: {
        // The mark in the high word tells a found button from the plain 0 returned when there is
        // none; IsDialogMessage tests for it.
        for (HWND c : d->children)
            if (SendMessage(c, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON) return MAKELONG(GetDlgCtrlID(c), 0x534B);
        return 0;
    }
    case WM_SETFOCUS: {
        HWND to = d->dlg && IsWindow(d->dlg->lastFocus) ? d->dlg->lastFocus : FirstTabStop(dlg);
        if (to) SetFocus(to);
        return 0;
    }
    case WM_GETDLGCODE: return 0;
    default: return DefWindowProc(dlg, msg, w, l);
    }
}

HWND GetNextDlgTabItem(HWND dlg, HWND ctl, bool previous) {
    Window* d = Get(dlg);
    if (!d || d->children.empty()) return 0;
    auto& k = d->children;
    auto it = std::find(k.begin(), k.end(), ctl);
    // If ctl is not a child, the start is chosen so that the first step lands on the first control
    // going forwards or on the last going backwards.
    size_t n = k.size(), at = it == k.end() ? (previous ? 0 : n - 1) : static_cast<size_t>(it - k.begin());
    for (size_t step = 1; step <= n; ++step) {
        // Adding n first keeps the unsigned value from going below zero. With 4 controls, one step
        // back from 0 gives 3, and the fourth step comes back to ctl itself.
        size_t i = previous ? (at + n - step % n) % n : (at + step) % n;
        if (IsTabStop(k[i])) return k[i];
    }
    return ctl;
}

// True means the message is used up, either as a dialog key or because it was dispatched here, so
// the caller must not dispatch it again. Messages other than WM_KEYDOWN and WM_CHAR are left to
// the caller.
bool IsDialogMessage(HWND dlg, MSG* m) {
    if (!m || !IsWindow(dlg) || (m->hwnd != dlg && !IsChild(dlg, m->hwnd))) return false;
    if (m->message != WM_KEYDOWN && m->message != WM_CHAR) return false;
    LRESULT code = SendMessage(m->hwnd, WM_GETDLGCODE, m->wParam, reinterpret_cast<LPARAM>(m));
    if (code & DLGC_WANTALLKEYS) return false;
    unsigned vk = static_cast<unsigned>(m->wParam);
    if (m->message == WM_KEYDOWN) {
        if (vk == VK_TAB && !(code & DLGC_WANTTAB)) {
            SendMessage(dlg, WM_NEXTDLGCTL, GetKeyState(VK_SHIFT) ? 1 : 0, 0);
            return true;
        }
        if (vk == VK_RETURN) {
            LRESULT def = SendMessage(dlg, DM_GETDEFID, 0, 0);
            // Without a default button, Enter sends identifier 1. A disabled button swallows the
            // key, while a missing one still lets the command through.
            int id = HIWORD(static_cast<uint32_t>(def)) == 0x534B ? LOWORD(static_cast<uint32_t>(def)) : 1;
            HWND b = GetDlgItem(dlg, id);
            if (!b || IsWindowEnabled(b)) SendMessage(dlg, WM_COMMAND, static_cast<WPARAM>(id), MAKELONG(b, BN_CLICKED));
            return true;
        }
        if (vk == VK_ESCAPE) {
            HWND b = GetDlgItem(dlg, 2);
            SendMessage(dlg, WM_COMMAND, 2, MAKELONG(b, BN_CLICKED));
            return true;
        }
    } else if (vk == '\t' || vk == '\r' || vk == 27) {
        return true; // the key itself was handled
    }
    TranslateMessage(m);
    DispatchMessage(m);
    return true;
}

// Horizontal units are a quarter of the base width and vertical ones an eighth of the base height.
// Without a DialogInfo the rectangle stays as it is.
void MapDialogRect(HWND dlg, RECT* r) {
    Window* d = Get(dlg);
    if (!d || !d->dlg || !r) return;
    r->left = gdi::MulDiv(r->left, d->dlg->baseX, 4);
    r->right = gdi::MulDiv(r->right, d->dlg->baseX, 4);
    r->top = gdi::MulDiv(r->top, d->dlg->baseY, 8);
    r->bottom = gdi::MulDiv(r->bottom, d->dlg->baseY, 8);
}

uint32_t GetDialogBaseUnits() {
    int x, y;
    BaseUnits(gdi::GetStockObject(gdi::SYSTEM_FONT), &x, &y);
    return static_cast<uint32_t>(MAKELONG(static_cast<unsigned>(x), static_cast<unsigned>(y)));
}

LRESULT SendDlgItemMessage(HWND dlg, int id, unsigned msg, WPARAM w, LPARAM l) {
    HWND c = GetDlgItem(dlg, id);
    return c ? SendMessage(c, msg, w, l) : 0;
}

bool SetDlgItemText(HWND dlg, int id, const char* text) {
    HWND c = GetDlgItem(dlg, id);
    return c && SetWindowText(c, text);
}

int GetDlgItemText(HWND dlg, int id, char* buf, int size) {
    HWND c = GetDlgItem(dlg, id);
    if (!c) {
        // A missing control leaves an empty string, so the caller never reads an unset buffer.
        if (buf && size > 0) buf[0] = 0;
        return 0;
    }
    return GetWindowText(c, buf, size);
}

// Sets this one button only; other radio buttons keep their check, since BM_SETCHECK does not go
// through Click.
bool CheckDlgButton(HWND dlg, int id, unsigned check) {
    HWND c = GetDlgItem(dlg, id);
    if (!c) return false;
    SendMessage(c, BM_SETCHECK, check, 0);
    return true;
}

unsigned IsDlgButtonChecked(HWND dlg, int id) {
    HWND c = GetDlgItem(dlg, id);
    return c ? static_cast<unsigned>(SendMessage(c, BM_GETCHECK, 0, 0)) : 0;
}

} // namespace user
