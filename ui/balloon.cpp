/*
 * Shows a small help balloon that points at a screen rectangle, with one balloon at a time held
 * through CVUIData::CurrentBalloonPtr. BalloonHelp creates it or hands it new data, Reset stores
 * the target, and setPosition sizes the hidden window and starts a timer. The balloon appears on a
 * timer tick if the cursor is inside the rectangle, and a later tick hides it once the cursor has
 * left. Mouse input on the balloon is passed to the owner window, so it does not get in the way of
 * what it covers.
 */
#include "ui/balloon.h"

#include "ui/cvui.h"

// Switch shared by all balloons. After it is set to 0, the next call of BalloonHelp deletes the
// current balloon.
int16_t NBHelpBalloon::ShowHelpBalloons = 1;

namespace {
constexpr uint32_t kExTopMost = 8;
constexpr unsigned kSaveBits = 0x800;
constexpr int kTail = 32; // the room the tail takes above or below the body
constexpr int kMaxText = 299;
constexpr unsigned VK_MBUTTON = 0x04;
constexpr unsigned MK_MBUTTON = 0x10;

// All four edges count as inside, unlike PtInRect, which leaves out the right and bottom edges.
bool Inside(const gdi::RECT& r, gdi::POINT p) {
    return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom;
}
bool Down(unsigned vk) { return (user::GetKeyState(static_cast<int>(vk)) & 0x8000) != 0; }
} // namespace

void NBHelpBalloon::BalloonHelp(const gdi::RECT* rect, unsigned helpId, user::HWND owner) {
    NBHelpBalloon** current = CVUIData::CurrentBalloonPtr();
    if (!current) return;
    if (ShowHelpBalloons) {
        Target(rect, helpId, owner);
    } else if (*current) {
        // The shared pointer is cleared before the delete, so the destructor finds it no longer
        // naming this balloon and leaves it alone.
        NBHelpBalloon* b = *current;
        *current = nullptr;
        delete b;
    }
}

// A call with the help id already shown changes nothing, even with another rectangle, so repeated
// calls during mouse moves do not restart the timer.
void NBHelpBalloon::Target(const gdi::RECT* rect, unsigned helpId, user::HWND owner) {
    NBHelpBalloon** current = CVUIData::CurrentBalloonPtr();
    if (!current) return;
    if (!*current) {
        auto* b = new NBHelpBalloon(rect, helpId, owner);
        *current = b;
        // The host's application object makes it a window; without one the
        // balloon makes its own.
        if (NBApp* app = CVUIData::App()) app->MakeWindow(b);
        else b->Create();
    } else if ((*current)->mHelpID != helpId) {
        (*current)->Reset(rect, helpId, owner);
    }
}

NBHelpBalloon::NBHelpBalloon(const gdi::RECT* rect, unsigned helpId, user::HWND owner)
    : fw::TWindow(nullptr, nullptr, nullptr) {
    // Has to be set before Reset, which reads it. There is no window yet, so Reset just stores the
    // target and SetupWindow places the balloon later.
    mDisabled = 0;
    Reset(rect, helpId, owner);
    Attr.Style = user::WS_POPUP;
    Attr.ExStyle = kExTopMost;
    mScreenWidth = static_cast<int16_t>(user::GetSystemMetrics(user::SM_CXSCREEN));
}

NBHelpBalloon::~NBHelpBalloon() {
    NBHelpBalloon** current = CVUIData::CurrentBalloonPtr();
    if (current && *current == this) *current = nullptr;
}

void NBHelpBalloon::GetWindowClass(user::WNDCLASS& wc) {
    fw::TWindow::GetWindowClass(wc);
    wc.style |= kSaveBits;
}

// While help is disabled the new target is dropped and the rectangle is moved off to -1. Otherwise
// id 0xFFFF is stored as 0, which means no help.
void NBHelpBalloon::Reset(const gdi::RECT* rect, unsigned helpId, user::HWND owner) {
    if (mDisabled) {
        if (HWindow) user::ShowWindow(HWindow, user::SW_HIDE);
        mTrackRect = gdi::RECT{-1, -1, -1, -1};
        return;
    }
    mAbove = 1;
    mShown = 0;
    mHelpID = static_cast<uint16_t>(helpId == 0xFFFF ? 0 : helpId);
    mTrackRect = rect ? *rect : gdi::RECT{};
    mOwner = owner;
    // The tail points at the middle of the rectangle in screen coordinates: left 100 and right 140
    // give x = 120.
    mTail = gdi::POINT{(mTrackRect.right - mTrackRect.left) / 2 + mTrackRect.left,
                       (mTrackRect.bottom - mTrackRect.top) / 2 + mTrackRect.top};
    if (HWindow) setPosition();
}

// Disabling hides the balloon at once; enabling just clears the flag and shows nothing by itself.
void NBHelpBalloon::DisableHelp(int flag) {
    mDisabled = static_cast<int16_t>(flag != 0);
    if (flag && HWindow) user::ShowWindow(HWindow, user::SW_HIDE);
}

// The caller owns the font and must delete it after selecting the old one back.
gdi::HFONT NBHelpBalloon::createFont() {
    return gdi::CreateFont(-12, 0, 0, 0, gdi::FW_NORMAL, 0, 0, 0, gdi::ANSI_CHARSET, 0, 0, gdi::DRAFT_QUALITY,
                           gdi::VARIABLE_PITCH | gdi::FF_SWISS, "Arial");
}

std::string NBHelpBalloon::text() const {
    char buf[kMaxText + 1] = {};
    if (mHelpID) user::LoadString(CVUIData::HostInstance(), mHelpID, buf, sizeof buf);
    return buf;
}

// Relies on mAbove being 1, as Reset leaves it, since this code only ever sets it to 0. The window
// stays hidden here; EvTimer shows it.
void NBHelpBalloon::setPosition() {
    if (!HWindow) return;
    user::ShowWindow(HWindow, user::SW_HIDE);
    if (gdi::HDC dc = user::GetDC(HWindow)) {
        gdi::HFONT font = createFont();
        gdi::HGDIOBJ old = font ? gdi::SelectObject(dc, font) : 0;
        std::string t = text();
        gdi::RECT r{6, 0, 170, 0};
        gdi::DrawText(dc, t.c_str(), -1, &r, gdi::DT_CALCRECT | gdi::DT_WORDBREAK);
        // Tall text gets a wider box. A height over 340 at right edge 170 is measured again at
        // 300, and if that is still over 600, at 420.
        for (int right : {300, 420}) {
            if (r.bottom - r.top <= (right == 300 ? 340 : 600)) break;
            r = gdi::RECT{6, 0, right, 0};
            gdi::DrawText(dc, t.c_str(), -1, &r, gdi::DT_CALCRECT | gdi::DT_WORDBREAK);
        }
        int w = r.right, h = r.bottom - r.top + 6;
        int x = mTail.x;
        // A balloon that would pass the right screen edge goes to the left of the tail. On an 800
        // wide screen, x = 700 and w = 170 give 530.
        if (x + w > mScreenWidth) x = mTail.x - w;
        int y = mTail.y - kTail - h;
        // Without room above, the balloon goes below the target. With tail y = 80 and h = 60 the
        // top would be -12, so y becomes 80 and Paint draws the tail on top.
        if (y < 0) {
            mAbove = 0;
            y = mTail.y;
        }
        user::SetWindowPos(HWindow, 0, x, y, w, h + kTail,
                           user::SWP_NOACTIVATE | user::SWP_NOREDRAW | user::SWP_NOZORDER);
        if (old) gdi::SelectObject(dc, old);
        if (font) gdi::DeleteObject(font);
        user::ReleaseDC(HWindow, dc);
    }
    // Restarting the timer gives a new target the full delay before its balloon shows.
    user::KillTimer(HWindow, kTimerId);
    user::SetTimer(HWindow, kTimerId, kTimerMs, nullptr);
}

void NBHelpBalloon::SetupWindow() {
    fw::TWindow::SetupWindow();
    setPosition();
}

void NBHelpBalloon::Paint(gdi::HDC dc, bool, gdi::RECT&) {
    gdi::RECT c;
    user::GetClientRect(HWindow, &c);
    gdi::RECT body = c;
    if (mAbove) body.bottom -= kTail;
    else body.top += kTail;
    gdi::RoundRect(dc, body.left, body.top, body.right, body.bottom, 10, 10);
    // The tail's base runs from one sixth to two sixths of the body's width, on the edge that
    // faces the target.
    int a = (body.right - body.left) / 6;
    int e = mAbove ? body.bottom - 1 : body.top;
    gdi::POINT tail = mTail;
    user::ScreenToClient(HWindow, &tail);
    gdi::POINT tri[3] = {{a, e}, tail, {2 * a, e}};
    gdi::Polygon(dc, tri, 3);
    // A white line over the base removes the border between body and tail, so both look like one
    // shape. It stops one pixel short at each end to keep the outline closed.
    gdi::HPEN white = gdi::CreatePen(gdi::PS_SOLID, 0, gdi::RGB(255, 255, 255));
    gdi::HGDIOBJ oldPen = gdi::SelectObject(dc, white);
    gdi::MoveTo(dc, a + 1, e);
    gdi::LineTo(dc, 2 * a - 1, e);
    gdi::SelectObject(dc, oldPen);
    gdi::DeleteObject(white);
    gdi::HFONT font = createFont();
    gdi::HGDIOBJ oldFont = font ? gdi::SelectObject(dc, font) : 0;
    gdi::RECT tr = body;
    gdi::InflateRect(&tr, -2, -2);
    std::string t = text();
    gdi::DrawText(dc, t.c_str(), -1, &tr, gdi::DT_WORDBREAK);
    if (oldFont) gdi::SelectObject(dc, oldFont);
    if (font) gdi::DeleteObject(font);
}

bool NBHelpBalloon::Find(fw::TEventInfo& ev) {
    using B = NBHelpBalloon;
    static const fw::TResponseEntry table[] = {
        {user::WM_DESTROY, 0, fw::Dispatch0<B, &B::EvDestroy>},
        {user::WM_ERASEBKGND, 0, fw::DispatchR<B, &B::EvEraseBkgnd>},
        {user::WM_LBUTTONDOWN, 0, fw::DispatchWL<B, &B::EvLButtonDown>},
        {user::WM_LBUTTONUP, 0, fw::DispatchWL<B, &B::EvLButtonUp>},
        {user::WM_MOUSEACTIVATE, 0, fw::DispatchR<B, &B::EvMouseActivate>},
        {user::WM_RBUTTONDOWN, 0, fw::DispatchWL<B, &B::EvRButtonDown>},
        {user::WM_RBUTTONUP, 0, fw::DispatchWL<B, &B::EvRButtonUp>},
        {user::WM_SETFOCUS, 0, fw::DispatchWL<B, &B::EvSetFocus>},
        {user::WM_TIMER, 0, fw::DispatchWL<B, &B::EvTimer>},
        {0, 0, nullptr},
    };
    return fw::SearchEntries(table, ev) || fw::TWindow::Find(ev);
}

void NBHelpBalloon::EvDestroy() {
    user::KillTimer(HWindow, kTimerId);
    NBHelpBalloon** current = CVUIData::CurrentBalloonPtr();
    if (current && *current == this) *current = nullptr;
}

// Returning 1 tells Windows the background is done, so the area beside the tail is not filled.
user::LRESULT NBHelpBalloon::EvEraseBkgnd(user::WPARAM, user::LPARAM) { return 1; }

// The point arrives relative to the balloon and is converted through screen coordinates to the
// owner's. Nothing is sent if the owner is gone.
void NBHelpBalloon::forward(unsigned msg, user::WPARAM keys, user::LPARAM point) {
    if (!mOwner || !user::IsWindow(mOwner)) return;
    gdi::POINT p = user::MAKEPOINT(point);
    user::ClientToScreen(HWindow, &p);
    user::ScreenToClient(mOwner, &p);
    user::SendMessage(mOwner, msg, keys, user::MAKELPOINT(p.x, p.y));
}

void NBHelpBalloon::EvLButtonDown(user::WPARAM k, user::LPARAM p) { forward(user::WM_LBUTTONDOWN, k, p); }
void NBHelpBalloon::EvLButtonUp(user::WPARAM k, user::LPARAM p) { forward(user::WM_LBUTTONUP, k, p); }
void NBHelpBalloon::EvRButtonDown(user::WPARAM k, user::LPARAM p) { forward(user::WM_RBUTTONDOWN, k, p); }
void NBHelpBalloon::EvRButtonUp(user::WPARAM k, user::LPARAM p) { forward(user::WM_RBUTTONUP, k, p); }

// The balloon is never activated. The button-down of the click is handed to
// the owner here, and the click itself is eaten, so the owner hears one
// button-down per click (the layer, as Windows, asks about activation before
// it delivers the button message).
user::LRESULT NBHelpBalloon::EvMouseActivate(user::WPARAM, user::LPARAM) {
    if (mOwner && user::IsWindow(mOwner)) {
        unsigned msg = Down(user::VK_LBUTTON) ? user::WM_LBUTTONDOWN : user::WM_RBUTTONDOWN;
        unsigned keys = (Down(user::VK_LBUTTON) ? user::MK_LBUTTON : 0) | (Down(user::VK_RBUTTON) ? user::MK_RBUTTON : 0) |
                        (Down(VK_MBUTTON) ? MK_MBUTTON : 0) | (Down(user::VK_SHIFT) ? user::MK_SHIFT : 0) |
                        (Down(user::VK_CONTROL) ? user::MK_CONTROL : 0);
        gdi::POINT p;
        user::GetCursorPos(&p);
        user::ScreenToClient(mOwner, &p);
        user::SendMessage(mOwner, msg, keys, user::MAKELPOINT(p.x, p.y));
    }
    return user::MA_NOACTIVATEANDEAT;
}

// Hands the focus back to the window that just lost it, so typing is not interrupted.
void NBHelpBalloon::EvSetFocus(user::WPARAM lost, user::LPARAM) {
    if (lost) user::SetFocus(static_cast<user::HWND>(lost));
}

void NBHelpBalloon::EvTimer(user::WPARAM, user::LPARAM) {
    if (!mHelpID || mDisabled) {
        user::ShowWindow(HWindow, user::SW_HIDE);
        return;
    }
    if (!user::IsWindow(mOwner) || !user::IsWindowVisible(mOwner)) {
        // Clearing the id also makes Target treat the next request as new, even for the same help
        // id.
        mHelpID = 0;
        user::ShowWindow(HWindow, user::SW_HIDE);
        return;
    }
    gdi::POINT p;
    user::GetCursorPos(&p);
    if (Inside(mTrackRect, p)) {
        // SW_SHOWNA shows the window without activating it, and mShown keeps later ticks from
        // showing it again.
        if (!mShown) {
            mShown = 1;
            user::ShowWindow(HWindow, user::SW_SHOWNA);
        }
        return;
    }
    // The cursor has left: forgetting rectangle and id lets a return to the same item start over
    // through Reset.
    mTrackRect = gdi::RECT{};
    mHelpID = 0;
    user::ShowWindow(HWindow, user::SW_HIDE);
}
