/*
 * Draws the program's buttons and turns mouse and focus messages into help, commands and popup
 * menus. Each class builds on the one before: focus and help handling, then a framed face, a
 * bitmap, text beside it, and a menu. A draw item passes through ODADrawEntire to the class's
 * DrawEntire, where the framed buttons fill the face, draw the contents and put the edges on last.
 * Messages are looked up in a class's own table first and then in its base's. The balloon, status
 * bar and brushes come from CVUIData and may be null, so they are tested before use.
 */
#include "ui/buttons.h"

#include "db/database/db.h"
#include "db/database/inifile.h"
#include "db/database/user.h"
#include "ui/balloon.h"
#include "ui/bitmap.h"
#include "ui/cvgdi.h"
#include "ui/cvui.h"
#include "ui/statusbar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

using namespace user;

namespace {

// Light grey and pure blue are the key colours handed to the transparent drawing: pixels of that
// colour in a bitmap let the background show through.
constexpr gdi::COLORREF kLightGrey = gdi::RGB(192, 192, 192), kGreyText = gdi::RGB(128, 128, 128),
                        kPureBlue = gdi::RGB(0, 0, 255), kGreen = gdi::RGB(0, 255, 0);

// Pairs a bitmap with the help id its button gets when it was made with help id 0.
struct HelpForBitmap {
    int bitmap;
    unsigned help;
};
const HelpForBitmap kBitmapHelp[] = {{2595, 112}, {2596, 118}, {2800, 100}, {2810, 101},
                                     {2820, 102}, {3250, 137}, {3260, 138}};

// The last time a menu button's popup closed (one for all menu buttons).
struct LastClose {
    // Tells "no popup has closed yet" from a close at tick 0; without it a click in the first 10
    // ms of the tick count would be swallowed.
    bool set = false;
    uint32_t at = 0;
};
// One instance, built at the first call, serves the menu buttons together, so a popup closed by
// one counts for a click on another.
LastClose& Closed() {
    static LastClose c;
    return c;
}

// Screen coordinates, as the balloon and the popup menu take them, not the client coordinates used
// for drawing.
gdi::RECT ScreenRectOf(HWND h) {
    gdi::RECT r;
    GetWindowRect(h, &r);
    return r;
}

// Gives 0 while the host has no brushes; Fill and Frame then draw nothing instead of using a null
// brush.
HBRUSH Brush(int which) {
    stBrushes* b = CVUIData::Brushes();
    return b ? b->mBrush[which] : 0;
}

void Fill(HDC dc, const gdi::RECT& r, HBRUSH b) {
    if (b) gdi::FillRect(dc, &r, b);
}
void Frame(HDC dc, const gdi::RECT& r, HBRUSH b) {
    if (b) gdi::FrameRect(dc, &r, b);
}

} // namespace

// ---- SmartButton ----

SmartButton::SmartButton(fw::TWindow* parent, int id, unsigned helpId, fw::TModule* module, int value)
    : fw::TButton(parent, id, module), mUserValue(static_cast<int16_t>(value)), mHelpID(static_cast<uint16_t>(helpId)) {}

SmartButton::SmartButton(fw::TWindow* parent, int id, int x, int y, int w, int h, int isDefault, unsigned helpId,
                         fw::TModule* module, int value)
    : fw::TButton(parent, id, nullptr, x, y, w, h, isDefault != 0, module), mUserValue(static_cast<int16_t>(value)),
      mHelpID(static_cast<uint16_t>(helpId)) {}

// Sets the state without repainting, so the new look appears at the next draw. The old state is
// returned for a caller that wants to put it back.
int SmartButton::ChangeState(int state) {
    int old = mState;
    mState = static_cast<int16_t>(state);
    return old;
}

// Raises the button and sends its command to the main window, not to the button's parent. The
// caller's flag is cleared for ids 920 and 951 alone, and a null flag is accepted.
void SmartButton::DropEntry(int* flag) {
    int id = GetId();
    if ((id == 920 || id == 951) && flag) *flag = 0;
    mState = 0;
    if (HWindow) {
        InvalidateRect(HWindow, nullptr, false);
        // Forces the repaint now: the command below is sent synchronously, and the button would
        // otherwise stay drawn down until its handler returned.
        UpdateWindow(HWindow);
    }
    // Nothing of the button is read after this call, so the handler may close the window the
    // button is in.
    if (HWND main = CVUIData::MainWindow()) SendMessage(main, WM_COMMAND, static_cast<WPARAM>(id), MAKELONG(HWindow, 0));
}

void SmartButton::DrawEntire(DRAWITEMSTRUCT&) {}

// Gives the focus to the window that had it before the button, or to the parent when that window
// no longer exists.
void SmartButton::returnFocus() {
    HWND to = mPrevFocus && IsWindow(mPrevFocus) ? mPrevFocus : (Parent ? Parent->HWindow : GetParent(HWindow));
    // Cleared before SetFocus, which sends focus messages at once: a redraw started by them would
    // find the flag set and come back here.
    mReturnFocus = 0;
    SetFocus(to);
}

// The common path of the three draw actions. The pressed state is recorded for EvLButtonUp, and a
// pending focus return waits until the drawing is done.
void SmartButton::ODADrawEntire(DRAWITEMSTRUCT& dis) {
    mPressed = static_cast<int16_t>((dis.itemState & ODS_SELECTED) != 0);
    DrawEntire(dis);
    if (mReturnFocus) returnFocus();
}
void SmartButton::ODAFocus(DRAWITEMSTRUCT& dis) { ODADrawEntire(dis); }
void SmartButton::ODASelect(DRAWITEMSTRUCT& dis) { ODADrawEntire(dis); }

bool SmartButton::Find(fw::TEventInfo& ev) {
    using B = SmartButton;
    // The zero entry ends the table. Messages not listed go on to TButton.
    static const fw::TResponseEntry table[] = {
        {WM_LBUTTONDOWN, 0, fw::DispatchR<B, &B::EvLButtonDown>},
        {WM_LBUTTONUP, 0, fw::DispatchR<B, &B::EvLButtonUp>},
        {WM_MOUSEMOVE, 0, fw::DispatchR<B, &B::EvMouseMove>},
        {WM_SETFOCUS, 0, fw::DispatchR<B, &B::EvSetFocus>},
        {WM_KILLFOCUS, 0, fw::DispatchR<B, &B::EvKillFocus>},
        {0, 0, nullptr},
    };
    return fw::SearchEntries(table, ev) || fw::TButton::Find(ev);
}

// Windows also sends mouse moves when the pointer has not moved, so the position is compared with
// the last one. Moves with a mouse button held go to the default processing, which tracks the
// press.
LRESULT SmartButton::EvMouseMove(WPARAM keys, LPARAM point) {
    gdi::POINT p = MAKEPOINT(point);
    if (keys == 0 && (p.x != mLastMouse.x || p.y != mLastMouse.y)) {
        mLastMouse = p;
        gdi::RECT r = ScreenRectOf(HWindow);
        NBHelpBalloon::BalloonHelp(&r, mHelpID, HWindow);
        return 0;
    }
    return DefaultProcessing();
}

LRESULT SmartButton::EvLButtonDown(WPARAM, LPARAM) {
    // An empty rectangle with help id 0 takes the balloon away when the button is pressed.
    gdi::RECT none{};
    NBHelpBalloon::BalloonHelp(&none, 0, HWindow);
    // A repeating button skips the default processing, so the control's own press tracking does
    // not start and the commands come from autoRepeat.
    if (!mAutoRepeat) return DefaultProcessing();
    autoRepeat();
    return 0;
}

// Has the button draw itself at once by sending WM_DRAWITEM to its own window, outside the paint
// cycle. The structure can live on the stack because SendMessage returns after the drawing.
void SmartButton::drawRequest(HDC dc, unsigned state) {
    DRAWITEMSTRUCT dis;
    dis.CtlType = ODT_BUTTON;
    dis.CtlID = static_cast<unsigned>(GetId());
    dis.itemAction = ODA_DRAWENTIRE;
    dis.itemState = state;
    dis.hwndItem = HWindow;
    dis.hDC = dc;
    GetClientRect(HWindow, &dis.rcItem);
    SendMessage(HWindow, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
}

// Sends the button's command to the parent again and again while the left mouse button is down.
// The loop polls the key state and fetches no messages, so it returns only on release or when the
// button has gone.
void SmartButton::autoRepeat() {
    // Local copies, because a command may destroy the button and these values are still needed to
    // test for that and to clean up.
    const HWND self = HWindow;
    const int id = GetId();
    const HWND parent = GetParent(self);
    SetCapture(self);
    HDC dc = GetDC(self);
    drawRequest(dc, ODS_SELECTED | ODS_FOCUS);
    // The tick count is compared by signed difference, so the first command
    // comes at once and the pace holds across the count's wrap.
    uint32_t next = GetTickCount() - 150;
    uint32_t interval = 300;
    while (GetAsyncKeyState(VK_LBUTTON) & 0x8000) {
        uint32_t now = GetTickCount();
        // With next at 0xFFFFFFF0 and now wrapped round to 0x10 the difference is 32, so the
        // command is due; comparing the two values directly would call it far too early.
        if (static_cast<int32_t>(now - next) < 0) continue;
        SendMessage(parent, WM_COMMAND, static_cast<WPARAM>(id), MAKELONG(self, 0));
        // The command may have closed the dialog, and the button with it.
        if (!IsWindow(self) || !IsAlive(this) || HWindow != self) {
            ReleaseDC(self, dc);
            // The capture may have passed to another window during the command, and then it must
            // not be taken from it.
            if (GetCapture() == self) ReleaseCapture();
            return;
        }
        // The pauses shrink from 300 ms to 250, 200, 150, 100 and 50, and stay at 50. They count
        // from the time read before the command, so the command's own duration is part of the
        // pause.
        next = now + interval;
        if (interval > 50) interval -= 50;
    }
    drawRequest(dc, 0);
    ReleaseDC(self, dc);
    ReleaseCapture();
}

// Marks the focus for return when the button holds it. If the button is drawn pressed, the redraw
// on release does the returning in ODADrawEntire; if not, no such redraw is due and it is done
// here.
LRESULT SmartButton::EvLButtonUp(WPARAM, LPARAM) {
    if (GetFocus() == HWindow) mReturnFocus = 1;
    if (!mPressed && mReturnFocus) returnFocus();
    return DefaultProcessing();
}

// The window losing the focus is kept for returnFocus. A help id of 0 leaves the status bar as it
// is.
LRESULT SmartButton::EvSetFocus(WPARAM lost, LPARAM) {
    mPrevFocus = static_cast<HWND>(lost);
    if (mHelpID)
        if (NBStatusBar* bar = CVUIData::StatusBar()) bar->UpdateHelp(mHelpID);
    return 0;
}

LRESULT SmartButton::EvKillFocus(WPARAM, LPARAM) {
    // The same test as on gaining the focus: a button without help has put nothing in the bar and
    // so leaves it alone.
    if (mHelpID)
        if (NBStatusBar* bar = CVUIData::StatusBar()) bar->UpdateHelp(0xFFFF);
    return 0;
}

// ---- CVSmartButton ----

CVSmartButton::CVSmartButton(fw::TWindow* parent, int id, unsigned helpId, int defaultFrame, fw::TModule* module,
                             int value)
    : SmartButton(parent, id, helpId, module, value), mDefaultFrame(static_cast<int16_t>(defaultFrame)) {
    // The low four bits of the style hold the button type as one value, not as separate flags, so
    // the old type is cleared before owner drawing is set. This must happen before the window is
    // created.
    Attr.Style = (Attr.Style & ~0xFu) | BS_OWNERDRAW;
    mState = 0;
}

CVSmartButton::CVSmartButton(fw::TWindow* parent, int id, int x, int y, int w, int h, int isDefault,
                             unsigned helpId, int defaultFrame, fw::TModule* module, int value)
    : SmartButton(parent, id, x, y, w, h, isDefault, helpId, module, value),
      mDefaultFrame(static_cast<int16_t>(defaultFrame)) {
    // This also replaces a default-push type chosen through isDefault; the focus frame depends on
    // defaultFrame instead.
    Attr.Style = (Attr.Style & ~0xFu) | BS_OWNERDRAW;
    mState = 0;
}

bool CVSmartButton::Find(fw::TEventInfo& ev) {
    using B = CVSmartButton;
    // The search stops at the first match, so these entries hide the base's focus handlers; the
    // handlers below call them themselves, which keeps the status bar and the focus return
    // working.
    static const fw::TResponseEntry table[] = {
        {WM_SETFOCUS, 0, fw::DispatchR<B, &B::EvSetFocus>},
        {WM_KILLFOCUS, 0, fw::DispatchR<B, &B::EvKillFocus>},
        {0, 0, nullptr},
    };
    return fw::SearchEntries(table, ev) || SmartButton::Find(ev);
}

// Sets the flag that edges reads; the frame itself appears with the next draw.
LRESULT CVSmartButton::EvSetFocus(WPARAM lost, LPARAM l) {
    if (mDefaultFrame) mFocusFrame = 1;
    return SmartButton::EvSetFocus(lost, l);
}

LRESULT CVSmartButton::EvKillFocus(WPARAM gaining, LPARAM l) {
    mFocusFrame = 0;
    return SmartButton::EvKillFocus(gaining, l);
}

// The frame and the two-level edge around a button's face.
void CVSmartButton::edges(HDC dc, gdi::RECT r, bool pressed) {
    // r is a copy, so the caller's rectangle is untouched. The right and bottom edges are
    // exclusive, as FrameRect takes them.
    Frame(dc, r, Brush(stBrushes::kFrame));
    r.left += 1;
    r.top += 1;
    // With focus a second frame replaces the outer level of the edge. A button of 40 by 20 at 0, 0
    // gets it at (1, 1, 39, 19), and the inner level starts from (2, 2, 38, 18).
    if (mFocusFrame) {
        r.right -= 1;
        r.bottom -= 1;
        Frame(dc, r, Brush(stBrushes::kFrame));
        gdi::InflateRect(&r, -1, -1);
    } else {
        r.right -= 2;
        r.bottom -= 2;
        CVGdi::Draw3DRect(dc, &r, pressed);
    }
    // The inner level gives way at the top left when pressed and at the bottom right when not. In
    // the same example it is (3, 3, 38, 18) pressed and (2, 2, 37, 17) released.
    if (pressed) {
        r.left += 1;
        r.top += 1;
    } else {
        r.right -= 1;
        r.bottom -= 1;
    }
    CVGdi::Draw3DRect(dc, &r, pressed);
}

void CVSmartButton::DrawEntire(DRAWITEMSTRUCT& dis) {
    const gdi::RECT r = dis.rcItem;
    // mState holds the button down without the control being selected, as while a menu button's
    // popup is open.
    const bool pressed = (dis.itemState & ODS_SELECTED) || mState;
    Fill(dis.hDC, r, Brush(stBrushes::kFace));
    // DrawButton may change the font, colours, text alignment and background mode; the matching
    // RestoreDC undoes all that, so the methods it calls need not.
    int saved = gdi::SaveDC(dis.hDC);
    // The button's own font, as a button's drawing context carries it.
    if (HFONT f = static_cast<HFONT>(SendMessage(dis.hwndItem, WM_GETFONT, 0, 0))) gdi::SelectObject(dis.hDC, f);
    // Pressed goes down as 1 or 0 because the drawing below uses it as an offset in pixels as
    // well.
    DrawButton(dis.hwndItem, dis.hDC, r, pressed ? 1 : 0, (dis.itemState & ODS_DISABLED) ? 1 : 0);
    gdi::RestoreDC(dis.hDC, saved);
    // Drawn last, so contents larger than the face do not cover the edges.
    edges(dis.hDC, r, pressed);
}

// ---- NBSmartButton ----

unsigned NBSmartButton::HelpIdForBitmap(int bitmapId) {
    // Bitmap 2810, for example, gives 101. A bitmap not in the table gives 0, which the focus
    // handlers take as no help.
    for (const HelpForBitmap& h : kBitmapHelp)
        if (h.bitmap == bitmapId) return h.help;
    return 0;
}

void NBSmartButton::loadBitmap(int bitmapId) {
    // A bitmap id of -1 makes a button without a bitmap, which the drawing methods allow for.
    if (bitmapId != -1) mBitmap = new NBBitmap(bitmapId, 0, gdi::SRCCOPY);
    // An id given by the caller wins over the table. This runs in the constructor body, after the
    // base has stored that id.
    if (mHelpID == 0) mHelpID = static_cast<uint16_t>(HelpIdForBitmap(bitmapId));
}

NBSmartButton::NBSmartButton(fw::TWindow* parent, int id, int bitmapId, unsigned helpId, int defaultFrame,
                             fw::TModule* module, int value)
    : CVSmartButton(parent, id, helpId, defaultFrame, module, value) {
    loadBitmap(bitmapId);
}

NBSmartButton::NBSmartButton(fw::TWindow* parent, int id, int bitmapId, int x, int y, int w, int h, int isDefault,
                             unsigned helpId, int defaultFrame, fw::TModule* module, int value)
    : CVSmartButton(parent, id, x, y, w, h, isDefault, helpId, defaultFrame, module, value) {
    loadBitmap(bitmapId);
}

// The button owns its bitmap object.
NBSmartButton::~NBSmartButton() { delete mBitmap; }

// The old bitmap goes before the new one loads, so after a failed load the button has an object
// that draws nothing. The help id stays and no repaint is asked for.
void NBSmartButton::ChangeBitmap(int bitmapId, int systemBitmap, unsigned long rop) {
    delete mBitmap;
    mBitmap = new NBBitmap(bitmapId, systemBitmap, rop);
}

// A disabled button uses the greyed copy without a transparent colour. Otherwise light grey pixels
// show the face filled by DrawEntire, and a pressed bitmap moves one pixel right and down.
void NBSmartButton::DrawButton(HWND, HDC dc, const gdi::RECT& r, int pressed, int disabled) {
    if (!mBitmap) return;
    if (disabled) mBitmap->DrawDisabledBitmapCentered(dc, r, pressed);
    else mBitmap->DrawTransparentBitmapCentered(dc, r, kLightGrey, pressed);
}

// ---- BitmapTextSmartButton ----

BitmapTextSmartButton::BitmapTextSmartButton(fw::TWindow* parent, int id, int bitmapId, POSITION position,
                                             unsigned helpId, int defaultFrame, fw::TModule* module, int value)
    : NBSmartButton(parent, id, bitmapId, helpId, defaultFrame, module, value), mPosition(position) {}

BitmapTextSmartButton::BitmapTextSmartButton(fw::TWindow* parent, int id, int bitmapId, int x, int y, int w, int h,
                                             int isDefault, POSITION position, unsigned helpId, int defaultFrame,
                                             fw::TModule* module, int value)
    : NBSmartButton(parent, id, bitmapId, x, y, w, h, isDefault, helpId, defaultFrame, module, value),
      mPosition(position) {}

void BitmapTextSmartButton::DrawButton(HWND hwnd, HDC dc, const gdi::RECT& r, int pressed, int disabled) {
    // Every position draws as position 0, the bitmap left of the text.
    int len = GetWindowTextLength(hwnd);
    // A bitmap object that holds no handle counts as no bitmap, so the text is centred without
    // room kept for it.
    NBBitmap* bmp = mBitmap && mBitmap->Handle() ? mBitmap : nullptr;
    if (len <= 0) {
        if (bmp) NBSmartButton::DrawButton(hwnd, dc, r, pressed, disabled);
        return;
    }
    // The extra byte takes the terminator GetWindowText writes; the string is then cut to the text
    // really received.
    std::string text(static_cast<size_t>(len) + 1, '\0');
    GetWindowText(hwnd, text.data(), len + 1);
    text.resize(std::strlen(text.c_str()));
    // Only a starting rectangle: DT_CALCRECT draws nothing and changes it to the size of the text.
    gdi::RECT m{0, 0, 100, 100};
    gdi::DrawText(dc, text.c_str(), -1, &m, gdi::DT_CALCRECT);
    int tw = m.right - m.left, th = m.bottom - m.top;
    int gap = gdi::GetTextExtent(dc, " ", 1).cx;
    int bw = 0, bh = 0;
    if (bmp) {
        gdi::SIZE s = bmp->Size();
        bw = s.cx;
        bh = s.cy;
    } else {
        gap = 0;
    }
    // Bitmap, gap and text are centred as one block. In a face 100 wide, with a bitmap of 16, a
    // gap of 4 and text of 40, the bitmap starts at 20 and the text at 40. A block wider than the
    // face starts at its left edge, which keeps the beginning visible.
    int x = std::max((r.right - r.left - bw - gap - tw) / 2 + r.left, r.left) + pressed;
    int y = std::max((r.bottom - r.top - bh) / 2 + r.top, r.top) + pressed;
    // The right and bottom stay those of the face, so DrawText clips text that is too long there.
    gdi::RECT tr = r;
    tr.left = x + bw + gap;
    tr.top = std::max((r.bottom - r.top - th) / 2 + r.top, r.top) + pressed;
    if (disabled) {
        if (bmp) bmp->DrawDisabledPartialBitmap(dc, x, y, 0, 0, bw, bh);
        // Not set back here; the caller's RestoreDC does that.
        gdi::SetTextColor(dc, kGreyText);
    } else if (bmp) {
        bmp->DrawTransparentPartialBitmap(dc, x, y, 0, 0, bw, bh, kLightGrey);
    }
    gdi::SetBkMode(dc, gdi::TRANSPARENT);
    gdi::SetTextAlign(dc, gdi::TA_LEFT | gdi::TA_TOP);
    gdi::DrawText(dc, text.c_str(), -1, &tr, 0);
}

// ---- NBMenuButton ----

NBMenuButton::NBMenuButton(fw::TWindow* parent, int id, int bitmapId, int menuId, unsigned helpId, int defaultFrame,
                           fw::TModule* module)
    : BitmapTextSmartButton(parent, id, bitmapId, 0, helpId, defaultFrame, module, 0),
      mMenuID(static_cast<int16_t>(menuId)), mOwner(CVUIData::MainWindow()) {}

NBMenuButton::NBMenuButton(fw::TWindow* parent, int id, int bitmapId, unsigned helpId, int defaultFrame,
                           fw::TModule* module)
    : NBMenuButton(parent, id, bitmapId, 0, helpId, defaultFrame, module) {}

NBMenuButton::NBMenuButton(fw::TWindow* parent, int id, int bitmapId, int x, int y, int w, int h, int isDefault,
                           unsigned helpId, int defaultFrame, fw::TModule* module)
    : BitmapTextSmartButton(parent, id, bitmapId, x, y, w, h, isDefault, 0, helpId, defaultFrame, module, 0),
      mOwner(CVUIData::MainWindow()) {}

NBMenuButton::~NBMenuButton() {
    if (mLoaded) DestroyMenu(mLoaded);
}

// Loads the menu afresh for each opening, so changes made by derived classes do not pile up. The
// popup returned belongs to mLoaded: destroying mLoaded destroys it too, so it must not be
// destroyed separately.
HMENU NBMenuButton::loadMenu() {
    if (mLoaded) DestroyMenu(mLoaded);
    mLoaded = LoadMenu(CVUIData::HostInstance(), mMenuID);
    return mLoaded ? GetSubMenu(mLoaded, 0) : 0;
}

bool NBMenuButton::Find(fw::TEventInfo& ev) {
    using B = NBMenuButton;
    static const fw::TResponseEntry table[] = {
        {WM_LBUTTONDOWN, 0, fw::DispatchR<B, &B::EvLButtonDown>},
        {0, 0, nullptr},
    };
    return fw::SearchEntries(table, ev) || BitmapTextSmartButton::Find(ev);
}

LRESULT NBMenuButton::EvLButtonDown(WPARAM, LPARAM) {
    // The click that closed the popup comes right after it closed: it does
    // not open it again. The layer's millisecond tick is the clock.
    LastClose& closed = Closed();
    uint32_t now = GetTickCount();
    // The unsigned difference holds across the tick count's wrap: a close at 0xFFFFFFFE and a
    // click at 3 are 5 ms apart.
    if (closed.set && now - closed.at < 10) {
        // One close swallows one click at most; the next click opens the popup however soon it
        // comes.
        closed = LastClose{};
        return 0;
    }
    gdi::RECT none{};
    NBHelpBalloon::BalloonHelp(&none, 0, HWindow);
    // Keeps the face drawn down if the button is repainted while the popup is open, since
    // DrawEntire takes either mState or the selected flag as pressed.
    mState = 1;
    HDC dc = GetDC(HWindow);
    drawRequest(dc, ODS_SELECTED | ODS_FOCUS);
    gdi::RECT r = ScreenRectOf(HWindow);
    HMENU popup = loadMenu();
    // Without a menu the button comes up again, and no close time is recorded because no popup was
    // shown.
    if (!popup) {
        mState = 0;
        drawRequest(dc, 0);
        ReleaseDC(HWindow, dc);
        return 0;
    }
    const HWND self = HWindow;
    // Opens the popup under the button's lower left corner and returns once it has closed. The
    // chosen command goes to mOwner, the main window; the button sends no command of its own.
    TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_LEFTBUTTON, r.left, r.bottom, 0, mOwner, &r);
    if (mLoaded) DestroyMenu(mLoaded);
    mLoaded = 0;
    closed.set = true;
    closed.at = GetTickCount();
    if (!IsAlive(this) || HWindow != self) {
        ReleaseDC(self, dc);
        return 0;
    }
    // Must precede the draw request, which would otherwise show the button still pressed.
    mState = 0;
    drawRequest(dc, 0);
    ReleaseDC(HWindow, dc);
    return 0;
}

// ---- NBAddMenuButton ----

HMENU NBAddMenuButton::loadMenu() {
    // The base loads a fresh menu, which is then fitted to the current database and user; without
    // a database it stays as loaded.
    HMENU menu = NBMenuButton::loadMenu();
    if (!menu) return 0;
    NBDatabase* db = CVUIData::CurrentDB();
    if (!db) return menu;
    const uint8_t flags = db->MasterInfo().Flags();
    // For a user whose Member() is 1, flags of 0x04 grey all seven commands, while 0x06 leaves
    // them enabled. Without 0x04 nothing is greyed but command 917 is removed.
    constexpr uint8_t kChecksMembers = 0x04, kGuestsChange = 0x02;
    if (db->GetUser().Member() == 1 && (flags & kChecksMembers) && !(flags & kGuestsChange))
        for (unsigned cmd : {913u, 914u, 915u, 916u, 918u, 919u, 917u}) EnableMenuItem(menu, cmd, MF_BYCOMMAND | MF_GRAYED);
    if (!(flags & kChecksMembers)) DeleteMenu(menu, 917, MF_BYCOMMAND);
    return menu;
}

// ---- NBSpeedDialMenuButton ----

std::string NBSpeedDialMenuButton::ItemText(const char* value) {
    // Turns a stored "name#$#number" into menu text. A null value, a missing separator or an empty
    // half gives an empty string, which makes the caller skip the entry.
    if (!value) return {};
    std::string v = value;
    // Split at the first separator only, so that a name or number holding
    // '#' or '$' keeps its text.
    size_t sep = v.find("#$#");
    if (sep == std::string::npos) return {};
    // The separator is three characters long. "Ann#$#555#1" splits into "Ann" and "555#1".
    std::string name = v.substr(0, sep), number = v.substr(sep + 3);
    if (name.empty() || number.empty()) return {};
    // In a menu item the tab sets the number in a column of its own.
    std::string joined = name + "\t" + number, out;
    for (size_t i = 0; i < joined.size();) {
        // A single ampersand in menu text would underline the next character instead of showing.
        // "A&&&B" becomes "A&&B" and shows as A&B. Start and end are those of the joined text, so
        // an ampersand at the end of the name, before the tab, is kept.
        if (joined[i] != '&') {
            out += joined[i++];
            continue;
        }
        size_t end = i;
        while (end < joined.size() && joined[end] == '&') ++end;
        // A run of ampersands shows as one literal ampersand; at the start or
        // the end of the text it is dropped.
        if (i != 0 && end != joined.size()) out += "&&";
        i = end;
    }
    return out;
}

HMENU NBSpeedDialMenuButton::loadMenu() {
    NBApp* app = CVUIData::App();
    CVDBListener* listener = app ? app->GetListener() : nullptr;
    HMENU menu = NBMenuButton::loadMenu();
    if (!menu) return 0;
    // The resource's own items for the twelve entries go first, before anything can return early,
    // so they do not show when no listener or section is found.
    for (unsigned cmd = 938; cmd <= 949; ++cmd) DeleteMenu(menu, cmd, MF_BYCOMMAND);
    if (!listener) return menu;
    NBSystemInitFile ini(*listener);
    if (ini.GotoSection("Speed Dial Section") != 0) return menu;
    // Counts the items inserted, not the keys read, so unused entries leave no gaps. With only
    // SpeedDial1 and SpeedDial3 set, they stand at positions 0 and 1.
    unsigned position = 0;
    for (int n = 1; n <= 12; ++n) {
        char key[16];
        std::snprintf(key, sizeof key, "SpeedDial%d", n);
        char value[93] = {};
        if (ini.ReadString(key, value, sizeof value) != 0) continue;
        std::string text = ItemText(value);
        if (text.empty()) continue;
        // The command follows the key number, not the position: SpeedDial3 sends 940 wherever it
        // stands, so the handler can tell which entry was chosen.
        InsertMenu(menu, position++, MF_BYPOSITION | MF_STRING, static_cast<unsigned>(937 + n), text.c_str());
    }
    return menu;
}

// ---- the host's special buttons ----

void NBSplashButton::DrawEntire(DRAWITEMSTRUCT& dis) {
    // Lays out text and bitmap itself and does not go through DrawButton, but keeps the same order
    // of face, contents, restored context and edges.
    const gdi::RECT r = dis.rcItem;
    HDC dc = dis.hDC;
    const bool pressed = (dis.itemState & ODS_SELECTED) || mState;
    const bool disabled = (dis.itemState & ODS_DISABLED) != 0;
    Fill(dc, r, Brush(stBrushes::kFace));
    int saved = gdi::SaveDC(dc);
    if (HFONT f = static_cast<HFONT>(SendMessage(dis.hwndItem, WM_GETFONT, 0, 0))) gdi::SelectObject(dc, f);
    // Holds 39 characters and the terminator; longer text is cut.
    char text[40] = {};
    GetWindowText(dis.hwndItem, text, sizeof text);
    gdi::TEXTMETRIC tm;
    gdi::GetTextMetrics(dc, &tm);
    const int line = tm.tmHeight + tm.tmExternalLeading, width = r.right - r.left;
    // Measured with the two-pixel side margins of the text box below, so that the lines wrap there
    // as they were counted.
    gdi::RECT m{r.left + 2, r.top, r.right - 2, r.bottom};
    gdi::DrawText(dc, text, -1, &m, gdi::DT_CALCRECT | gdi::DT_WORDBREAK | gdi::DT_CENTER);
    const int th = m.bottom - m.top;
    gdi::RECT textBox, bitmapBox = r;
    if (mPosition == 0x71) {
        // Text at the right, centred in height. For a button 80 wide at 0 the text box runs from
        // 20 to 78 and the bitmap's box from 0 to 30.
        textBox = gdi::RECT{r.right - width / 2 - width / 4, (r.bottom - r.top - th) / 2 + r.top, r.right - 2,
                            (r.bottom - r.top - th) / 2 + r.top + th};
        bitmapBox.right -= width / 2 + width / 8;
    } else {
        // Text below the bitmap, a third of a line above the bottom. For a height of 80, a line of
        // 15 and text 15 high, the text box runs from 56 to 75 and the bitmap's from 5 to 60.
        textBox = gdi::RECT{r.left + 2, r.bottom - line / 3 - th - 4, r.right - 2, r.bottom - line / 3};
        bitmapBox.top += line / 3;
        bitmapBox.bottom -= th + 5;
    }
    gdi::SetBkMode(dc, gdi::TRANSPARENT);
    if (disabled) gdi::SetTextColor(dc, kGreyText);
    gdi::DrawText(dc, text, -1, &textBox, gdi::DT_WORDBREAK | gdi::DT_CENTER);
    if (mBitmap) {
        if (disabled) mBitmap->DrawDisabledBitmapCentered(dc, bitmapBox, pressed ? 1 : 0);
        else mBitmap->DrawTransparentBitmapCentered(dc, bitmapBox, kLightGrey, pressed ? 1 : 0);
    }
    gdi::RestoreDC(dc, saved);
    edges(dc, r, pressed);
}

// Draws neither face nor edges and looks the same pressed or not; the blue pixels let through what
// is already behind the button.
void NBDogearButton::DrawEntire(DRAWITEMSTRUCT& dis) {
    if (mBitmap) mBitmap->DrawTransparentBitmapCentered(dis.hDC, dis.rcItem, kPureBlue, 0);
}

void NBSetupBBarButton::DrawEntire(DRAWITEMSTRUCT& dis) {
    const gdi::RECT r = dis.rcItem;
    HDC dc = dis.hDC;
    // mState is left out here: on this button it chooses the green face, not the pressed look.
    const bool pressed = (dis.itemState & ODS_SELECTED) != 0;
    if (dis.itemState & ODS_DISABLED) {
        Fill(dc, r, Brush(stBrushes::kFace));
        if (mBitmap) mBitmap->DrawDisabledBitmapCentered(dc, r, pressed ? 1 : 0);
    } else {
        if (mState) {
            // Made for this one draw and deleted at once. The bitmap's light grey pixels let the
            // green through.
            HBRUSH green = gdi::CreateSolidBrush(kGreen);
            gdi::FillRect(dc, &r, green);
            gdi::DeleteObject(green);
        } else {
            Fill(dc, r, Brush(stBrushes::kFace));
        }
        if (mBitmap) mBitmap->DrawTransparentBitmapCentered(dc, r, kLightGrey, pressed ? 1 : 0);
    }
    edges(dc, r, pressed);
}

bool NBSetupBBarButton::Find(fw::TEventInfo& ev) {
    using B = NBSetupBBarButton;
    // Button-up and focus messages are not listed, so they reach the base classes' handlers.
    static const fw::TResponseEntry table[] = {
        {WM_LBUTTONDOWN, 0, fw::DispatchR<B, &B::EvLButtonDown>},
        {WM_MOUSEMOVE, 0, fw::DispatchR<B, &B::EvMouseMove>},
        {0, 0, nullptr},
    };
    return fw::SearchEntries(table, ev) || NBSmartButton::Find(ev);
}

LRESULT NBSetupBBarButton::EvLButtonDown(WPARAM, LPARAM) {
    // Resets the balloon directly, because this button's balloon can be up while balloons are
    // switched off. When there is none, none is made.
    NBHelpBalloon** current = CVUIData::CurrentBalloonPtr();
    if (current && *current) {
        gdi::RECT none{};
        (*current)->Reset(&none, 0, HWindow);
    }
    return DefaultProcessing();
}

LRESULT NBSetupBBarButton::EvMouseMove(WPARAM keys, LPARAM) {
    // A move with a mouse button held is left to the control's own tracking. The last position is
    // not compared here, so any other move goes to Target.
    if (keys != 0) return DefaultProcessing();
    // Its balloon shows whether balloons are switched on or not.
    gdi::RECT r = ScreenRectOf(HWindow);
    NBHelpBalloon::Target(&r, mHelpID, HWindow);
    return 0;
}
