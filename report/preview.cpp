// The print preview: the sheets drawn by the renderer on the page area's
// context through the output layer, with the page furniture only the
// preview shows.
#include "report/preview.h"

#include "os/cverror.h"
#include "platform/kernel/kalert.h"
#include "report/orienttest.h"
#include "report/render.h"

#include <algorithm>

namespace cvreport {

namespace {

using namespace user;

// Runs a modal dialog that shows one side of one sheet at a time and reports whether to print, to
// change settings or to stop. One state record, g_pv, is shared by the dialog, the subclassed page
// window and RunPreview, so only one preview can be open at a time. Button handlers change the
// sheet or side and call ShowSheet; scroll handlers change the zoom or offsets and call Apply.
// Both compare with what was last applied and invalidate the page area only on a change, and
// PagePaint then redraws from g_pv. SetupWindow must size the page and apply the zoom before the
// first sheet is shown.
constexpr unsigned kThumbTrack = 5, kTop = 6, kBottom = 7;
constexpr unsigned kTaskModal = 0x2000;

// The pass and flags in it are borrowed from RunPreview's caller, which must keep them alive until
// the dialog has closed.
preview_state g_pv;

HWND Item(HWND dlg, int id) { return GetDlgItem(dlg, id); }

// The count goes up even when no page window is set, so it counts requests rather than actual
// paints.
void InvalidatePage() {
    if (g_pv.page) InvalidateRect(g_pv.page, nullptr, true);
    ++g_pv.repaints;
}

// The first slot of the current sheet and side; -1 when there is none.
int32_t FirstSlotOfSheet() {
    view_pass* pass = g_pv.pass;
    // A null pass skips the loop and gives -1, and a slot that can't be read ends the search. The
    // side is reduced to 0 or 1 before the comparison because g_pv.side holds only those two
    // values.
    for (int32_t i = 0; pass && i < pass->slots.Count(); ++i) {
        const uint8_t* raw = pass->slots.Get(i);
        if (!raw) break;
        panel_slot s = panel_slot::Unpack(raw);
        if (s.sheet == g_pv.sheet && (s.side ? 1 : 0) == g_pv.side) return i;
    }
    return -1;
}

// Window procedure put over the page area's static control. Messages other than WM_PAINT go on to
// the control's own procedure, as do paints that arrive once RunPreview has cleared the pass.
LRESULT PagePaint(HWND hwnd, unsigned msg, WPARAM w, LPARAM l) {
    if (msg != WM_PAINT || !g_pv.pass) return CallWindowProc(g_pv.oldProc, hwnd, msg, w, l);
    PAINTSTRUCT ps;
    gdi::HDC dc = BeginPaint(hwnd, &ps);
    RECT client;
    GetClientRect(hwnd, &client);
    gdi::HBRUSH window = gdi::CreateSolidBrush(GetSysColor(COLOR_WINDOW));
    gdi::FillRect(dc, &client, window);
    gdi::DeleteObject(window);
    const paper_form& f = g_pv.pass->form;
    // In isotropic mode the window extent has to be set before the viewport extent, because GDI
    // then shrinks the viewport to keep the units square. The viewport is one pixel short of the
    // client area so that the sheet's right and bottom edges still fall inside it.
    gdi::SetMapMode(dc, gdi::MM_ISOTROPIC);
    gdi::SetWindowExt(dc, f.width, f.length);
    gdi::SetViewportExt(dc, client.right - client.left - 1, client.bottom - client.top - 1);
    output::AttachPreview(dc, g_pv.zoom, g_pv.scrollX, g_pv.scrollY);
    // The sheet's outline, zoomed and scrolled as the panels will be.
    gdi::SetMapMode(dc, gdi::MM_ANISOTROPIC);
    // A smaller window extent over the same viewport enlarges the drawing: at zoom 200 a width of
    // 850 becomes 425 units across the viewport, so each unit is twice as large. Anisotropic mode
    // lets the extent change without GDI adjusting the viewport again. The scroll offsets are
    // therefore in paper units, not pixels.
    gdi::SetWindowExt(dc, static_cast<int>(f.width * 100L / g_pv.zoom), static_cast<int>(f.length * 100L / g_pv.zoom));
    gdi::SetWindowOrg(dc, g_pv.scrollX, g_pv.scrollY);
    output::SetLineStyle(0);
    output::SetFillKind(0);
    output::RectOutline(0, 0, f.width, f.length);
    const int32_t first = FirstSlotOfSheet();
    // With no slot for this sheet and side only the blank outline is shown.
    if (first >= 0) job::PrintSheet(g_pv.pass, first);
    // Detached before EndPaint, since the context is no longer valid after that call.
    output::DetachPreview();
    EndPaint(hwnd, &ps);
    return 0;
}

// Shifts a control by an offset while keeping its size, unless a height or width of 0 or more is
// given. The window rectangle is in screen coordinates but MoveWindow wants the parent's client
// coordinates, hence the conversion. A control that does not exist is skipped.
void MoveBy(HWND dlg, int id, int dx, int dy, int height = -1, int width = -1) {
    HWND c = Item(dlg, id);
    if (!c) return;
    RECT r;
    GetWindowRect(c, &r);
    POINT p{r.left, r.top};
    ScreenToClient(dlg, &p);
    MoveWindow(c, p.x + dx, p.y + dy, width < 0 ? r.right - r.left : width, height < 0 ? r.bottom - r.top : height,
               true);
}

} // namespace

fw::TModule* JobModule() {
    // The static initialiser runs once, so the templates are added to the module a single time
    // however many dialogs are opened.
    static fw::TModule* module = [] {
        fw::TModule* m = ReportModule();
        constexpr uint32_t kChild = WS_CHILD | WS_VISIBLE;
        DialogTemplate c(WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME | DS_SETFONT, 40, 40, 160, 64,
                         "Printing...", 8, "MS Sans Serif");
        c.Item("STATIC", "", kCancelStatus, kChild | SS_CENTER, 8, 10, 144, 20);
        c.Item("BUTTON", "Cancel", kernel::kIdCancel, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 55, 40, 50, 14);
        AddResource(m->GetInstance(), RT_DIALOG, kCancelTemplate, c.Bytes());
        DialogTemplate t(WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME | DS_SETFONT, 0, 0, 400, 260,
                         "Print Preview", 8, "MS Sans Serif");
        t.Item("STATIC", "", kPageArea, kChild | SS_BLACKFRAME, 6, 6, 260, 230);
        t.Item("SCROLLBAR", "", kHorzPageBar, kChild | SBS_HORZ, 6, 238, 260, 10);
        t.Item("SCROLLBAR", "", kVertPageBar, kChild | SBS_VERT, 268, 6, 10, 230);
        t.Item("STATIC", "", kControlPanel, kChild | SS_BLACKFRAME, 290, 6, 104, 248);
        // Id 1 is also what the dialog manager sends for Enter, and Find routes it to Print.
        t.Item("BUTTON", "&Print", 1, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 300, 12, 84, 14);
        t.Item("BUTTON", "&Change Settings", kChangeSettingsButton, kChild | WS_TABSTOP, 300, 30, 84, 14);
        t.Item("BUTTON", "Cancel", kernel::kIdCancel, kChild | WS_TABSTOP, 300, 48, 84, 14);
        t.Item("STATIC", "", kSheetText, kChild | SS_LEFT, 300, 70, 84, 10);
        t.Item("BUTTON", "Sheet will be printed", kSheetPrintedBox, kChild | WS_TABSTOP | BS_AUTOCHECKBOX, 300, 84,
               90, 12);
        // WS_GROUP starts the radio group here; Back follows without it and so belongs to the same
        // group, which lets the automatic style clear one when the other is chosen.
        t.Item("BUTTON", "&Front", kFrontRadio, kChild | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 300, 100, 40, 12);
        t.Item("BUTTON", "&Back", kBackRadio, kChild | BS_AUTORADIOBUTTON, 344, 100, 40, 12);
        t.Item("SCROLLBAR", "", kZoomBar, kChild | SBS_HORZ, 300, 128, 84, 10);
        t.Item("STATIC", "Zoom:", kZoomLabel, kChild | SS_LEFT, 300, 116, 84, 10);
        t.Item("BUTTON", "F&irst Page", kFirstPageButton, kChild | WS_TABSTOP, 300, 150, 84, 14);
        t.Item("BUTTON", "P&revious Page", kPreviousPageButton, kChild | WS_TABSTOP, 300, 168, 84, 14);
        t.Item("BUTTON", "&Next Page", kNextPageButton, kChild | WS_TABSTOP, 300, 186, 84, 14);
        t.Item("BUTTON", "&Last Page", kLastPageButton, kChild | WS_TABSTOP, 300, 204, 84, 14);
        AddResource(m->GetInstance(), RT_DIALOG, kPreviewTemplate, t.Bytes());
        return m;
    }();
    return module;
}

const preview_state& PreviewState() { return g_pv; }

PreviewDlg::PreviewDlg(fw::TWindow* parent, view_pass* pass, uint8_t* flags, int flagCount)
    : NBDialog(0, parent, kPreviewTemplate, JobModule()) {
    // A fresh state also resets the "last" values to ones that cannot match, so the first
    // ShowSheet and Apply do their full work.
    g_pv = preview_state{};
    g_pv.pass = pass;
    g_pv.flags = flags;
    g_pv.flagCount = flagCount;
}

void PreviewDlg::SetupWindow() {
    NBDialog::SetupWindow();
    HWND dlg = HWindow;
    MoveWindow(dlg, 0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), true);
    RECT client;
    GetClientRect(dlg, &client);
    const int cyh = GetSystemMetrics(SM_CYHSCROLL), cxv = GetSystemMetrics(SM_CXVSCROLL);
    // The right-hand panel and its controls move together.
    RECT panel{};
    if (HWND p = Item(dlg, kControlPanel)) GetWindowRect(p, &panel);
    POINT at{panel.left, panel.top};
    ScreenToClient(dlg, &at);
    // Offsets that bring the panel to 10 pixels from the client's right and top edges. With a
    // client 1000 wide and a panel at 700 that is 200 wide, dx is 1000 - 10 - 900 = 90.
    const int dx = client.right - 10 - (at.x + (panel.right - panel.left)), dy = 10 - at.y;
    static const int kPanel[14] = {kControlPanel, 1, kChangeSettingsButton, kernel::kIdCancel, kSheetText, kSheetPrintedBox,
                                   kFrontRadio, kBackRadio, kZoomBar, kZoomLabel, kFirstPageButton,
                                   kPreviousPageButton, kNextPageButton, kLastPageButton};
    for (int id : kPanel) MoveBy(dlg, id, dx, dy, id == kZoomBar ? cyh : -1);
    // The page area keeps the sheet's proportions.
    const paper_form& f = g_pv.pass->form;
    // The panel's new left edge less the vertical bar and two gaps of 10, one at the window's edge
    // and one before the panel. At least 1 is kept in a small window.
    long w = std::max(1L, static_cast<long>(at.x + dx) - cxv - 20);
    long h = std::max(1L, static_cast<long>(client.bottom) - 20 - cyh);
    if (f.width > 0 && f.length > 0) {
        // Cross-multiplied to compare the proportions without fractions. For 700 by 900 pixels and
        // paper of 850 by 1100, 770000 exceeds 765000, so the height is the limit and the width
        // becomes 765000 / 1100 = 695.
        if (w * f.length > h * f.width) w = h * f.width / f.length;
        else h = w * f.length / f.width;
    }
    // Set before Apply, which invalidates the page through this handle.
    g_pv.page = Item(dlg, kPageArea);
    MoveWindow(g_pv.page, 10, 10, static_cast<int>(w), static_cast<int>(h), true);
    MoveWindow(Item(dlg, kHorzPageBar), 10, 10 + static_cast<int>(h), static_cast<int>(w), cyh, true);
    MoveWindow(Item(dlg, kVertPageBar), 10 + static_cast<int>(w), 10, cxv, static_cast<int>(h), true);
    SetScrollRange(Item(dlg, kZoomBar), SB_CTL, 100, 500, false);
    g_pv.zoom = 100;
    g_pv.scrollX = g_pv.scrollY = 0;
    Apply();
    const int mode = g_pv.pass->printMode;
    g_pv.sides = (mode == 1 || mode == 3 || mode == 5) ? 1 : 2;
    if (g_pv.sides == 1) EnableWindow(Item(dlg, kBackRadio), false);
    // Slots per sheet: 2 across, 2 sides and 2 down make 8, so 24 slots give 3 sheets. The lower
    // limit of 1 avoids a division by zero.
    const int per = std::max(1, f.across * g_pv.sides * f.down);
    g_pv.sheets = static_cast<int>(g_pv.pass->slots.Count() / per);
    g_pv.side = 1;
    g_pv.sheet = 1;
    g_pv.lastKey = -1;
    CheckDlgButton(dlg, kFrontRadio, 1);
    // Subclassed once zoom, sheet and side are set, so PagePaint does not draw from a half-built
    // state.
    g_pv.oldProc = SubclassWindow(g_pv.page, PagePaint);
    ShowSheet();
}

void PreviewDlg::ShowSheet() {
    // One number for sheet and side together: with 3 sheets the front of sheet 2 is 5 and its back
    // is 2. Asking again for what is already shown then returns without a repaint.
    const long key = g_pv.sheet + (g_pv.side ? g_pv.sheets : 0);
    if (key == g_pv.lastKey) return;
    g_pv.lastKey = key;
    InvalidatePage();
    char text[64];
    std::snprintf(text, sizeof text, "Sheet %u of %u", static_cast<unsigned>(g_pv.sheet),
                  static_cast<unsigned>(g_pv.sheets));
    SetDlgItemText(HWindow, kSheetText, text);
    // Flags are indexed from 0 and sheets from 1, and both sides of a sheet share one flag. A
    // sheet beyond the flag array shows as unticked.
    const bool flagged = g_pv.sheet >= 1 && g_pv.sheet <= g_pv.flagCount && g_pv.flags[g_pv.sheet - 1];
    CheckDlgButton(HWindow, kSheetPrintedBox, flagged ? 1 : 0);
    const bool several = g_pv.sheets > 1, first = g_pv.sheet <= 1, last = g_pv.sheet >= g_pv.sheets;
    EnableWindow(Item(HWindow, kFirstPageButton), several && !first);
    EnableWindow(Item(HWindow, kPreviousPageButton), several && !first);
    EnableWindow(Item(HWindow, kLastPageButton), several && !last);
    EnableWindow(Item(HWindow, kNextPageButton), several && !last);
}

// Brings zoom and offsets into range and updates the bars and the page where they changed. Callers
// may leave values out of range: a zoom of 450 plus a page step of 100 comes out as 500.
void PreviewDlg::Apply() {
    const paper_form& f = g_pv.pass->form;
    g_pv.zoom = std::clamp(g_pv.zoom, 100, 500);
    // Zoom comes before the offsets because it sets the ranges they are limited to. A length of
    // 1100 at zoom 200 shows 550 and leaves a range of 550; back at 100 the range is 0, so the
    // offset returns to 0 and the bars are hidden.
    if (g_pv.zoom != g_pv.lastZoom) {
        g_pv.lastZoom = g_pv.zoom;
        SetScrollPos(Item(HWindow, kZoomBar), SB_CTL, g_pv.zoom, true);
        InvalidatePage();
        g_pv.rangeY = f.length - static_cast<int>(f.length * 100L / g_pv.zoom);
        g_pv.rangeX = f.width - static_cast<int>(f.width * 100L / g_pv.zoom);
        SetScrollRange(Item(HWindow, kVertPageBar), SB_CTL, 0, g_pv.rangeY, false);
        SetScrollRange(Item(HWindow, kHorzPageBar), SB_CTL, 0, g_pv.rangeX, false);
        const int show = g_pv.zoom == 100 ? SW_HIDE : SW_SHOWNA;
        ShowWindow(Item(HWindow, kVertPageBar), show);
        ShowWindow(Item(HWindow, kHorzPageBar), show);
    }
    auto scroll = [&](int* pos, int range, int* last, int bar) {
        *pos = std::clamp(*pos, 0, std::max(0, range));
        if (*pos == *last) return;
        *last = *pos;
        SetScrollPos(Item(HWindow, bar), SB_CTL, *pos, true);
        InvalidatePage();
    };
    scroll(&g_pv.scrollX, g_pv.rangeX, &g_pv.lastScrollX, kHorzPageBar);
    scroll(&g_pv.scrollY, g_pv.rangeY, &g_pv.lastScrollY, kVertPageBar);
}

namespace {
// A page bar's new position for a scroll code; v is the visible length.
bool PageBarStep(unsigned code, int pos, int v, int full, int* out) {
    // A true result means the position changed and needs Apply. The values are not limited here:
    // the bottom code stores the full length, which Apply reduces to the end of the range.
    switch (code) {
    case SB_LINEUP: *out -= v / 10; return true;
    case SB_LINEDOWN: *out += v / 10; return true;
    case SB_PAGEUP: *out -= v; return true;
    case SB_PAGEDOWN: *out += v; return true;
    case SB_THUMBPOSITION: *out = pos; return true;
    case kTop: *out = 0; return true;
    case kBottom: *out = full; return true;
    default: return false; // thumb tracking and the end of a scroll
    }
}
} // namespace

void PreviewDlg::EvHScroll(WPARAM code, LPARAM l) {
    const unsigned c = static_cast<unsigned>(code);
    // The message carries the position in the low word and the bar's handle in the high word.
    const int pos = static_cast<int16_t>(LOWORD(static_cast<uint32_t>(l)));
    const HWND bar = static_cast<HWND>(HIWORD(static_cast<uint32_t>(l)));
    const paper_form& f = g_pv.pass->form;
    // The zoom bar and the page's horizontal bar both send WM_HSCROLL, so the handle decides which
    // value moves. Other bars are ignored.
    if (bar == Item(HWindow, kZoomBar)) {
        switch (c) {
        case SB_LINEUP: g_pv.zoom -= 10; break;
        case SB_LINEDOWN: g_pv.zoom += 10; break;
        case SB_PAGEUP: g_pv.zoom -= 100; break;
        case SB_PAGEDOWN: g_pv.zoom += 100; break;
        case SB_THUMBPOSITION: g_pv.zoom = pos; break;
        case kTop: g_pv.zoom = 100; break;
        case kBottom: g_pv.zoom = 500; break;
        default: return; // thumb tracking and the end of a scroll
        }
    } else if (bar == Item(HWindow, kHorzPageBar)) {
        if (!PageBarStep(c, pos, static_cast<int>(f.width * 100L / g_pv.zoom), f.width, &g_pv.scrollX)) return;
    } else {
        return;
    }
    (void)kThumbTrack;
    Apply();
}

void PreviewDlg::EvVScroll(WPARAM code, LPARAM l) {
    const int pos = static_cast<int16_t>(LOWORD(static_cast<uint32_t>(l)));
    const paper_form& f = g_pv.pass->form;
    // The template has a single vertical bar, so the sender is not checked.
    if (!PageBarStep(static_cast<unsigned>(code), pos, static_cast<int>(f.length * 100L / g_pv.zoom), f.length,
                     &g_pv.scrollY))
        return;
    Apply();
}

// The value given to CloseWindow here and in the next two methods is the dialog's result, which
// RunPreview translates for its caller.
void PreviewDlg::Print() { CloseWindow(1); }
void PreviewDlg::ChangeSettings() { CloseWindow(kChangeSettingsButton); }
void PreviewDlg::CmCancel() { CloseWindow(kernel::kIdCancel); }

void PreviewDlg::CheckDoSheet() {
    // The box toggles itself before the command arrives, so its state is already the new one. The
    // change goes straight into the caller's flags and remains there even if the preview is then
    // cancelled.
    if (g_pv.sheet >= 1 && g_pv.sheet <= g_pv.flagCount)
        g_pv.flags[g_pv.sheet - 1] = IsDlgButtonChecked(HWindow, kSheetPrintedBox) ? 1 : 0;
}

void PreviewDlg::FrontSide() {
    // Notifications from a radio button that is not checked are ignored, so only the chosen side
    // is shown.
    if (!IsDlgButtonChecked(HWindow, kFrontRadio)) return;
    g_pv.side = 1;
    ShowSheet();
}

void PreviewDlg::BackSide() {
    if (!IsDlgButtonChecked(HWindow, kBackRadio)) return;
    g_pv.side = 0;
    ShowSheet();
}

void PreviewDlg::FirstPage() {
    g_pv.sheet = 1;
    ShowSheet();
}

void PreviewDlg::PreviousPage() {
    if (g_pv.sheet > 1) --g_pv.sheet;
    ShowSheet();
}

void PreviewDlg::NextPage() {
    if (g_pv.sheet < g_pv.sheets) ++g_pv.sheet;
    ShowSheet();
}

void PreviewDlg::LastPage() {
    // Stays at 1 when there are no sheets, since sheet numbers start at 1.
    g_pv.sheet = std::max(1, g_pv.sheets);
    ShowSheet();
}

bool PreviewDlg::Find(fw::TEventInfo& ev) {
    using D = PreviewDlg;
    static const fw::TResponseEntry table[] = {
        {WM_COMMAND, 1, fw::Dispatch0<D, &D::Print>},
        {WM_COMMAND, kChangeSettingsButton, fw::Dispatch0<D, &D::ChangeSettings>},
        {WM_COMMAND, kernel::kIdCancel, fw::Dispatch0<D, &D::CmCancel>},
        {WM_COMMAND, kSheetPrintedBox, fw::Dispatch0<D, &D::CheckDoSheet>},
        {WM_COMMAND, kFrontRadio, fw::Dispatch0<D, &D::FrontSide>},
        {WM_COMMAND, kBackRadio, fw::Dispatch0<D, &D::BackSide>},
        {WM_COMMAND, kFirstPageButton, fw::Dispatch0<D, &D::FirstPage>},
        {WM_COMMAND, kPreviousPageButton, fw::Dispatch0<D, &D::PreviousPage>},
        {WM_COMMAND, kNextPageButton, fw::Dispatch0<D, &D::NextPage>},
        {WM_COMMAND, kLastPageButton, fw::Dispatch0<D, &D::LastPage>},
        {WM_HSCROLL, 0, fw::DispatchWL<D, &D::EvHScroll>},
        {WM_VSCROLL, 0, fw::DispatchWL<D, &D::EvVScroll>},
        {0, 0, nullptr},
    };
    // Messages not in the table, which ends at the null entry, go to the base dialog's own table.
    return fw::SearchEntries(table, ev) || NBDialog::Find(ev);
}

int RunPreview(fw::TWindow* parent, view_pass* pass, uint8_t* flags, int count) {
    // Stays negative when there is no pass, so that case ends in the same alert as a dialog that
    // could not be run.
    int r = -1;
    if (pass) {
        PreviewDlg dlg(parent, pass, flags, count);
        r = dlg.Execute();
    }
    // The window is gone and the pass and flags belong to the caller, so these pointers are
    // dropped; the rest of the state can still be read through PreviewState.
    g_pv.page = 0;
    g_pv.pass = nullptr;
    g_pv.flags = nullptr;
    if (r < 0) {
        CVErrorInfo rec;
        CVErrorMgr alerts;
        alerts.AlertUserNow(&rec, "Unable to display PrintPreview dialog", "System Error",
                            kernel::kMbOk | kernel::kMbIconStop | kTaskModal);
        return 0;
    }
    // Returns 1 to print, 2 to change settings and 0 for cancel or any other result; a failed
    // dialog also gives 0, after its alert.
    return r == 1 ? 1 : r == kChangeSettingsButton ? 2 : 0;
}

} // namespace cvreport
