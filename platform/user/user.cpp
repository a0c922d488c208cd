// Windows, classes, messages, painting, focus, capture, timers and input.
#include "platform/user/userimpl.h"

#include "platform/kernel/kalert.h"
#include "platform/kernel/kclock.h"
#include "platform/kernel/kcodepage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

namespace user {
namespace impl {
namespace {

// Runs a message-driven window system whose windows, z-order, queue, timers and key table sit in
// one shared object. Input events are turned into posted messages, and the message loop takes from
// the queue first, then makes up paint messages from update areas, then timer messages from due
// times. Dispatching calls the procedure stored in the window, and what that leaves over can go to
// a default procedure. When a loop finds nothing, time is moved on to the next script step or
// timer. A procedure may destroy windows during a call, so handles are looked up again after a
// send before the window is used.
struct Globals {
    std::map<HWND, std::unique_ptr<Window>> windows;
    std::vector<HWND> topLevel; // z-order, the top first
    std::vector<std::shared_ptr<Class>> classes;
    // Holds posted messages only. WM_PAINT and WM_TIMER are made up on demand by TakeNow, so a
    // killed timer or a validated window leaves no stale entry here.
    std::deque<MSG> queue;
    HWND focus = 0, active = 0, capture = 0;
    uint16_t nextHandle = 0x100;
    POINT cursor;
    // 1 while a key or mouse button is down, indexed by the low byte of its virtual key code.
    uint8_t keys[256] = {};
    struct Timer {
        HWND hwnd;
        unsigned id;
        unsigned interval;
        // Tick count of the next firing. Compare it by signed difference, since the tick count
        // wraps around.
        uint32_t due;
        TIMERPROC proc;
    };
    std::vector<Timer> timers;
    // Not owned: the vector must outlive the logging, until SetMessageLog is given another pointer
    // or ResetForTest clears it.
    std::vector<MessageRecord>* log = nullptr;
    std::function<void(const std::string&)> stall;
    unsigned stalls = 0;
    bool quit = false;
    COLORREF colors[21] = {
        gdi::RGB(192, 192, 192), gdi::RGB(192, 192, 192), gdi::RGB(0, 0, 128), gdi::RGB(255, 255, 255),
        gdi::RGB(255, 255, 255), gdi::RGB(255, 255, 255), gdi::RGB(0, 0, 0), gdi::RGB(0, 0, 0),
        gdi::RGB(0, 0, 0), gdi::RGB(255, 255, 255), gdi::RGB(192, 192, 192), gdi::RGB(192, 192, 192),
        gdi::RGB(255, 255, 255), gdi::RGB(0, 0, 128), gdi::RGB(255, 255, 255), gdi::RGB(192, 192, 192),
        gdi::RGB(128, 128, 128), gdi::RGB(128, 128, 128), gdi::RGB(0, 0, 0), gdi::RGB(0, 0, 0),
        gdi::RGB(255, 255, 255)};
    // Made on first use by SysColorBrush and dropped by SetSysColors. An entry of 0 means not made
    // yet.
    HBRUSH colorBrushes[21] = {};
};

Globals& G() {
    static Globals g;
    return g;
}

// Compares without regard to case, one byte at a time. The casts keep bytes above 127 from turning
// negative before the upper-case lookup.
bool SameName(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (kernel::AnsiUpperChar(static_cast<unsigned char>(a[i])) != kernel::AnsiUpperChar(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Returns the live list, which callers edit in place. An owned window has no parent, so it belongs
// to the top-level list.
std::vector<HWND>& Siblings(Window* w) {
    if (w->parent) return Get(w->parent)->children;
    return G().topLevel;
}

} // namespace

// The pointer is good until DestroyWindow erases the entry. Handle 0 gives null, as handles are
// given out from 0x100 up.
Window* Get(HWND hwnd) {
    auto& m = G().windows;
    auto it = m.find(hwnd);
    return it == m.end() ? nullptr : it->second.get();
}

// WS_CAPTION is made of the WS_BORDER and WS_DLGFRAME bits together, so it is tested whole and
// first. Otherwise a captioned window would be given the 3 pixel dialog frame.
int FrameOf(const Window* w) {
    if ((w->style & WS_CAPTION) == WS_CAPTION) return 1;
    if (w->style & WS_DLGFRAME) return 3;
    if (w->style & WS_BORDER) return 1;
    return 0;
}
int CaptionOf(const Window* w) { return (w->style & WS_CAPTION) == WS_CAPTION ? 18 : 0; }

// Takes the frame off each side and the caption off the height. A captioned window of 200 by 100
// has a client area of 200 - 2 = 198 by 100 - 2 - 18 = 80. Windows smaller than their frame get 0,
// not a negative size.
RECT ClientRectOf(const Window* w) {
    int f = FrameOf(w);
    int cw = w->rect.right - w->rect.left - 2 * f, ch = w->rect.bottom - w->rect.top - 2 * f - CaptionOf(w);
    return RECT{0, 0, std::max(0, cw), std::max(0, ch)};
}

// A child's rect is relative to its parent's client area, so the origins add up along the parent
// chain. A captioned parent at (10, 20) has its origin at (11, 39), and a frameless child at (5,
// 5) in it has (16, 44).
POINT ClientOrigin(const Window* w) {
    POINT p{w->rect.left + FrameOf(w), w->rect.top + FrameOf(w) + CaptionOf(w)};
    if (w->parent) {
        POINT o = ClientOrigin(Get(w->parent));
        p.x += o.x;
        p.y += o.y;
    }
    return p;
}

RECT ScreenRect(const Window* w) {
    RECT r = w->rect;
    if (w->parent) {
        POINT o = ClientOrigin(Get(w->parent));
        gdi::OffsetRect(&r, o.x, o.y);
    }
    return r;
}

// Tries the classes private to the instance first, then the global ones, which match whatever the
// instance. The shared pointer lets a window keep its class alive.
std::shared_ptr<Class> FindClass(const char* name, HINSTANCE inst) {
    RegisterStockClasses();
    if (!name) return nullptr;
    for (auto& c : G().classes)
        if (!c->global && c->inst == inst && SameName(c->name, name)) return c;
    for (auto& c : G().classes)
        if (c->global && SameName(c->name, name)) return c;
    return nullptr;
}

COLORREF SysColor(int index) { return index >= 0 && index <= 20 ? G().colors[index] : 0; }

// The brush belongs to the cache, so callers must not delete it. It stays valid until SetSysColors
// changes that colour.
HBRUSH SysColorBrush(int index) {
    if (index < 0 || index > 20) return 0;
    auto& b = G().colorBrushes[index];
    if (!b) b = gdi::CreateSolidBrush(G().colors[index]);
    return b;
}

void SetKeyState(unsigned vk, bool down) { G().keys[vk & 0xFF] = down ? 1 : 0; }

} // namespace impl

using namespace impl;

// ---- classes ----

ATOM RegisterClass(const WNDCLASS* wc) {
    // Comes before the duplicate check so that the classes it adds take part in it.
    RegisterStockClasses();
    if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) return 0;
    // CreateWindow casts this count to an unsigned size, where a negative value would ask for a
    // huge block.
    if (wc->cbWndExtra < 0 || wc->cbWndExtra > 1024) return 0;
    bool global = (wc->style & CS_GLOBALCLASS) != 0;
    for (auto& c : G().classes) {
        if (!SameName(c->name, wc->lpszClassName)) continue;
        // Two private classes may share a name if their instances differ. If either one is global
        // the name must be unique, because FindClass would otherwise have two answers for one
        // instance.
        if (c->global || global || c->inst == wc->hInstance) return 0;
    }
    auto c = std::make_shared<Class>();
    c->wc = *wc;
    // The name is copied and the caller's pointers are cleared, so the class does not depend on
    // strings the caller may free. GetClassInfo puts the class name back from this copy and
    // reports a null menu name.
    c->name = wc->lpszClassName;
    c->wc.lpszClassName = nullptr;
    c->wc.lpszMenuName = nullptr;
    c->inst = wc->hInstance;
    c->global = global;
    G().classes.push_back(c);
    return static_cast<ATOM>(0xC000 + G().classes.size());
}

bool UnregisterClass(const char* name, HINSTANCE inst) {
    auto& cl = G().classes;
    for (size_t i = 0; i < cl.size(); ++i) {
        if (cl[i]->inst != inst || !name || !SameName(cl[i]->name, name)) continue;
        // CreateWindow and DestroyWindow keep this count. A class with live windows stays
        // registered.
        if (cl[i]->windows > 0) return false;
        cl.erase(cl.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

bool GetClassInfo(HINSTANCE inst, const char* name, WNDCLASS* out) {
    auto c = FindClass(name, inst);
    if (!c || !out) return false;
    *out = c->wc;
    // Points into the class's own string, so a caller that wants the name after the class is gone
    // must copy it.
    out->lpszClassName = c->name.c_str();
    return true;
}

int GetClassName(HWND hwnd, char* buf, int size) {
    Window* w = Get(hwnd);
    if (!w || !buf || size <= 0) return 0;
    // Leaves room for the terminator: "Button" into a buffer of 4 gives "But" and returns 3.
    int n = std::min(static_cast<int>(w->cls->name.size()), size - 1);
    std::memcpy(buf, w->cls->name.data(), n);
    buf[n] = 0;
    return n;
}

// ---- messages ----

LRESULT SendMessage(HWND hwnd, unsigned msg, WPARAM w, LPARAM l) {
    // Calls the procedure directly, without the queue, and returns its result. A dead handle gives
    // 0, which callers cannot tell from a procedure's own 0.
    Window* win = Get(hwnd);
    if (!win || !win->proc) return 0;
    // Logged before the call, so messages sent from inside the procedure follow the one that
    // caused them.
    if (G().log) G().log->push_back(MessageRecord{hwnd, msg, w, l});
    return win->proc(hwnd, msg, w, l);
}

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, unsigned msg, WPARAM w, LPARAM l) {
    return proc ? proc(hwnd, msg, w, l) : 0;
}

// Replaces the procedure of this window only, not of its class. The caller keeps the returned one
// and passes on what it does not handle through CallWindowProc.
WNDPROC SubclassWindow(HWND hwnd, WNDPROC proc) {
    Window* win = Get(hwnd);
    if (!win || !proc) return nullptr;
    WNDPROC old = win->proc;
    win->proc = proc;
    return old;
}

bool PostMessage(HWND hwnd, unsigned msg, WPARAM w, LPARAM l) {
    // Handle 0 is allowed and makes a message without a window, as PostQuitMessage needs. A handle
    // that is not 0 must be alive.
    if (hwnd && !Get(hwnd)) return false;
    MSG m;
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = w;
    m.lParam = l;
    // Time and cursor position are those of the posting, not of the later retrieval.
    m.time = GetTickCount();
    m.pt = G().cursor;
    G().queue.push_back(m);
    return true;
}

// Goes to the end of the queue, so messages posted earlier are still delivered. The exit code
// travels in wParam.
void PostQuitMessage(int code) { PostMessage(0, WM_QUIT, static_cast<WPARAM>(code), 0); }

void SetMessageLog(std::vector<MessageRecord>* log) { G().log = log; }

void SetStallHandler(std::function<void(const std::string&)> handler) { G().stall = std::move(handler); }
unsigned StallCount() { return G().stalls; }

namespace {

// Handle 0 accepts messages for all windows, and any other handle also accepts those of its
// descendants. A range of 0 to 0 means no limit on the message number.
bool Matches(const MSG& m, HWND hwnd, unsigned first, unsigned last) {
    if (hwnd && m.hwnd != hwnd && !IsChild(hwnd, m.hwnd)) return false;
    if (first == 0 && last == 0) return true;
    return m.message >= first && m.message <= last;
}

// A window whose update area is not empty, parents before children and,
// among siblings, the bottom of the z-order first (the top paints last).
HWND FindPaint(const std::vector<HWND>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        Window* w = Get(*it);
        // Skips the whole subtree, since children of a hidden window do not show either. Their
        // update areas stay and are painted once the window is shown.
        if (!w || !(w->style & WS_VISIBLE)) continue;
        if (!gdi::IsRectEmpty(&w->update) || w->ncPaint) return *it;
        if (HWND c = FindPaint(w->children)) return c;
    }
    return 0;
}

bool TakeTimer(MSG* out, HWND hwnd) {
    uint32_t now = GetTickCount();
    for (auto& t : G().timers) {
        if (hwnd && t.hwnd != hwnd && !IsChild(hwnd, t.hwnd)) continue;
        // The signed difference holds across the wrap of the tick count: with now = 5 and due =
        // 0xFFFFFFFB it is 10, so the timer is due.
        if (static_cast<int32_t>(now - t.due) < 0) continue;
        // Counts from now and not from the old due time, so missed periods collapse into one
        // message. With an interval of 100, due at 1000 and looked at in 1350, the timer fires
        // once and is next due at 1450.
        t.due = now + t.interval;
        *out = MSG{};
        out->hwnd = t.hwnd;
        out->message = WM_TIMER;
        out->wParam = t.id;
        out->lParam = reinterpret_cast<LPARAM>(t.proc);
        out->time = now;
        return true;
    }
    return false;
}

// Finds the smallest distance from now and not the smallest tick value, which would pick wrongly
// around the wrap. An overdue timer counts as distance 0, so the result never lies before now.
bool NextTimerDue(uint32_t* due) {
    if (G().timers.empty()) return false;
    uint32_t now = GetTickCount();
    int32_t best = INT32_MAX;
    for (auto& t : G().timers) best = std::min(best, static_cast<int32_t>(t.due - now));
    *due = now + static_cast<uint32_t>(std::max(best, 0));
    return true;
}

// One message if there is one now (queue, paint, timer), applying script
// events that are due first.
bool TakeNow(MSG* out, HWND hwnd, unsigned first, unsigned last, bool remove) {
    // Must come before the queue is searched, so that input due by now is found in this same call.
    ScriptApplyDue();
    auto& q = G().queue;
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (!Matches(*it, hwnd, first, last)) continue;
        *out = *it;
        if (remove) q.erase(it);
        return true;
    }
    bool wantPaint = (first == 0 && last == 0) || (WM_PAINT >= first && WM_PAINT <= last);
    if (wantPaint) {
        HWND p = 0;
        if (hwnd) {
            Window* w = Get(hwnd);
            if (w && (w->style & WS_VISIBLE) && (!gdi::IsRectEmpty(&w->update) || w->ncPaint)) p = hwnd;
            else if (w) p = FindPaint(w->children);
        } else {
            p = FindPaint(G().topLevel);
        }
        // Nothing is cleared here, whether or not the caller removes messages. The same window is
        // reported again until BeginPaint, ValidateRect or DispatchMessage empties its update
        // area.
        if (p) {
            *out = MSG{};
            out->hwnd = p;
            out->message = WM_PAINT;
            out->time = GetTickCount();
            return true;
        }
    }
    bool wantTimer = (first == 0 && last == 0) || (WM_TIMER >= first && WM_TIMER <= last);
    // TakeTimer moves the due time on, which a mere look must not do. A peek without removal
    // therefore reports no timer.
    if (wantTimer && remove && TakeTimer(out, hwnd)) return true;
    return false;
}

} // namespace

// Returns true for any message found, WM_QUIT included, so a loop built on it has to test for
// WM_QUIT itself. GetMessage returns false for it.
bool PeekMessage(MSG* msg, HWND hwnd, unsigned first, unsigned last, unsigned flags) {
    if (!msg) return false;
    return TakeNow(msg, hwnd, first, last, (flags & PM_REMOVE) != 0);
}

bool GetMessage(MSG* msg, HWND hwnd, unsigned first, unsigned last) {
    if (!msg) return false;
    // A loop that keeps finding only timers for a long virtual time while no
    // script step is left is waiting for nothing that can come.
    uint32_t idleStart = GetTickCount();
    while (true) {
        if (TakeNow(msg, hwnd, first, last, true)) return msg->message != WM_QUIT;
        uint32_t next = 0, due = 0;
        // Timers count as something to wait for only while the script clock runs, since this loop
        // passes time by moving that clock.
        bool ev = ScriptNextTime(&next), tm = ScriptClockActive() && NextTimerDue(&due);
        if (tm && !ev && static_cast<uint32_t>(GetTickCount() - idleStart) > 600000) tm = false;
        // Nothing can wake the loop any more. The stall is counted and reported, and a made-up
        // WM_QUIT ends the caller's loop where it would otherwise hang.
        if (!ev && !tm) {
            ++G().stalls;
            std::string what = "a message loop waits with no message, timer or script step left";
            if (G().stall) G().stall(what);
            else std::fprintf(stderr, "user: %s\n", what.c_str());
            *msg = MSG{};
            msg->message = WM_QUIT;
            return false;
        }
        uint32_t to = next;
        // Goes to whichever comes first, again by signed difference. With a timer due at 1200 and
        // a script step at 1500 the clock moves to 1200, and the next pass takes the timer.
        if (tm && (!ev || static_cast<int32_t>(due - next) < 0)) to = due;
        ScriptMoveTo(to);
    }
}

bool TranslateMessage(const MSG* msg) {
    // Posts the WM_CHAR to the end of the queue, so it arrives after messages already waiting.
    // Shift is read as it is now. Key 'A' (65) gives 'a' (97) without shift, and a code from 0x100
    // up carries its character directly: 0x12E gives 0x2E.
    if (!msg || msg->message != WM_KEYDOWN) return false;
    unsigned vk = static_cast<unsigned>(msg->wParam);
    bool shift = G().keys[VK_SHIFT] != 0;
    int ch = -1;
    if (vk >= 'A' && vk <= 'Z') ch = shift ? static_cast<int>(vk) : static_cast<int>(vk - 'A' + 'a');
    else if (vk >= '0' && vk <= '9') ch = static_cast<int>(vk);
    else if (vk == VK_SPACE || vk == VK_BACK || vk == VK_RETURN || vk == VK_ESCAPE || vk == VK_TAB) ch = static_cast<int>(vk);
    else if (vk >= 0x100) ch = static_cast<int>(vk - 0x100); // a character typed as it is
    // Keys that make no character, such as the arrows, end here and only their WM_KEYDOWN is seen.
    if (ch < 0) return false;
    return PostMessage(msg->hwnd, WM_CHAR, static_cast<WPARAM>(ch), msg->lParam);
}

LRESULT DispatchMessage(const MSG* msg) {
    if (!msg) return 0;
    // A timer with its own procedure calls it here. The window procedure does not see the message,
    // and neither does the message log.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, static_cast<unsigned>(msg->wParam), msg->time);
        return 0;
    }
    if (msg->message == WM_PAINT) {
        Window* w = Get(msg->hwnd);
        // The frame is drawn before the client area. The flag is cleared before the send, so a
        // request made during the frame painting is kept and brings another WM_PAINT.
        if (w && w->ncPaint) {
            w->ncPaint = false;
            SendMessage(msg->hwnd, WM_NCPAINT, 1, 0);
        }
        if (!w || gdi::IsRectEmpty(&w->update)) return 0;
        LRESULT r = SendMessage(msg->hwnd, WM_PAINT, 0, 0);
        // A window procedure that does not paint must not be asked forever.
        if (Window* again = Get(msg->hwnd)) {
            if (!gdi::IsRectEmpty(&again->update)) ValidateRect(msg->hwnd, nullptr);
        }
        return r;
    }
    return SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Handles what is ready and never waits, unlike a GetMessage loop. A WM_QUIT stops it and is used
// up, but not counted.
unsigned PumpMessages() {
    unsigned n = 0;
    MSG m;
    while (TakeNow(&m, 0, 0, 0, true)) {
        if (m.message == WM_QUIT) break;
        TranslateMessage(&m);
        DispatchMessage(&m);
        ++n;
    }
    return n;
}

// ---- windows ----

HWND CreateWindow(const char* clsName, const char* text, uint32_t style, int x, int y, int w, int h,
                  HWND parent, HMENU menu, HINSTANCE inst, void* param) {
    auto cls = FindClass(clsName, inst);
    if (!cls) return 0;
    if (parent && !Get(parent)) return 0;
    // A child's position has no meaning without a parent. For other styles the parent argument is
    // optional and becomes the owner.
    if ((style & WS_CHILD) && !parent) return 0;
    auto& g = G();
    // Handles run from 0x100 to 0xFFFF, which is 0xFF00 values. Staying below that leaves a free
    // one, so the search that follows comes to an end.
    if (g.windows.size() >= 0xFE00) return 0;
    while (g.nextHandle < 0x100 || g.windows.count(g.nextHandle)) ++g.nextHandle;
    HWND hwnd = g.nextHandle++;
    auto win = std::make_unique<Window>();
    Window* wp = win.get();
    wp->hwnd = hwnd;
    wp->cls = cls;
    // Copied into the window so that SubclassWindow can change one window without touching the
    // others of its class.
    wp->proc = cls->wc.lpfnWndProc;
    wp->style = style;
    wp->inst = inst;
    wp->text = text ? text : "";
    wp->extra.assign(static_cast<size_t>(cls->wc.cbWndExtra), 0);
    // For a child the menu argument is its control id. A top-level window has its menu only passed
    // along in the CREATESTRUCT.
    if (style & WS_CHILD) {
        wp->parent = parent;
        wp->id = menu;
    } else {
        wp->owner = parent;
    }
    wp->rect = RECT{x, y, x + std::max(0, w), y + std::max(0, h)};
    // The window is entered in the map, and then in its sibling list, before WM_CREATE is sent, so
    // the procedure can use its own handle. Moving the owning pointer does not move the window, so
    // wp stays valid.
    g.windows[hwnd] = std::move(win);
    ++cls->windows;
    // A new child goes below its siblings; a new top-level window on top.
    if (wp->parent) Get(parent)->children.push_back(hwnd);
    else g.topLevel.insert(g.topLevel.begin(), hwnd);
    CREATESTRUCT cs;
    cs.lpCreateParams = param;
    cs.hInstance = inst;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    cs.x = x;
    cs.y = y;
    cs.cx = w;
    cs.cy = h;
    cs.style = style;
    cs.lpszName = text;
    cs.lpszClass = clsName;
    // An answer of -1 refuses the window, which is then torn down with the usual destroy messages.
    // The structure lives on this stack frame, so a procedure must copy what it wants to keep.
    if (SendMessage(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return 0;
    }
    // The procedure may have destroyed the window while handling WM_CREATE. The same can happen
    // during WM_SIZE, hence the repeated lookups.
    if (!Get(hwnd)) return 0;
    RECT c = ClientRectOf(Get(hwnd));
    SendMessage(hwnd, WM_SIZE, 0, MAKELONG(c.right, c.bottom));
    if (Window* again = Get(hwnd)) {
        if (again->style & WS_VISIBLE) {
            again->ncPaint = true;
            InvalidateRect(hwnd, nullptr, true);
        }
    }
    return Get(hwnd) ? hwnd : 0;
}

bool DestroyWindow(HWND hwnd) {
    Window* w = Get(hwnd);
    // The flag stops a second entry when a handler of WM_DESTROY or WM_KILLFOCUS calls
    // DestroyWindow on the same window.
    if (!w || w->destroying) return false;
    w->destroying = true;
    auto& g = G();
    if (g.capture == hwnd || IsChild(hwnd, g.capture)) g.capture = 0;
    if (g.focus == hwnd || IsChild(hwnd, g.focus)) {
        HWND old = g.focus;
        // Cleared before the message, so a handler that asks GetFocus gets 0 and not a window
        // about to go.
        g.focus = 0;
        SendMessage(old, WM_KILLFOCUS, 0, 0);
    }
    SendMessage(hwnd, WM_DESTROY, 0, 0);
    // Owned windows and children go too.
    std::vector<HWND> owned;
    for (auto& [h, other] : g.windows)
        if (other->owner == hwnd) owned.push_back(h);
    for (HWND o : owned) DestroyWindow(o);
    w = Get(hwnd);
    if (!w) return true;
    // A copy, since each child takes itself out of its parent's list as it goes. The parent has
    // had WM_DESTROY before its children, and gets WM_NCDESTROY only after them.
    std::vector<HWND> kids = w->children;
    for (HWND c : kids) DestroyWindow(c);
    SendMessage(hwnd, WM_NCDESTROY, 0, 0);
    w = Get(hwnd);
    if (!w) return true;
    auto& sib = Siblings(w);
    sib.erase(std::remove(sib.begin(), sib.end(), hwnd), sib.end());
    if (g.active == hwnd) g.active = 0;
    g.timers.erase(std::remove_if(g.timers.begin(), g.timers.end(), [&](auto& t) { return t.hwnd == hwnd; }),
                   g.timers.end());
    // Handles are reused, so a message left in the queue could reach a later, unrelated window.
    // Timers are removed for the same reason.
    g.queue.erase(std::remove_if(g.queue.begin(), g.queue.end(), [&](const MSG& m) { return m.hwnd == hwnd; }),
                  g.queue.end());
    --w->cls->windows;
    // A font the dialog does not own belongs to someone else and must outlive the window.
    if (w->dlg && w->dlg->ownFont) gdi::DeleteObject(w->dlg->font);
    // Frees the window, so w must not be used after this line.
    g.windows.erase(hwnd);
    return true;
}

bool IsWindow(HWND hwnd) { return Get(hwnd) != nullptr; }
unsigned WindowCount() { return static_cast<unsigned>(G().windows.size()); }

static void PaintFrame(HWND hwnd) {
    Window* w = Get(hwnd);
    int f = FrameOf(w);
    if (f == 0) return;
    // This DC has its origin at the window's corner, not at the client area, so the rectangles
    // start at 0, 0.
    HDC dc = GetWindowDC(hwnd);
    RECT r{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    HBRUSH black = gdi::GetStockObject(gdi::BLACK_BRUSH);
    gdi::FrameRect(dc, &r, black);
    // The outer black line and two rings in the caption colour make up the 3 pixels that FrameOf
    // reports.
    if (f == 3) {
        RECT in = r;
        gdi::InflateRect(&in, -1, -1);
        gdi::FrameRect(dc, &in, SysColorBrush(COLOR_ACTIVECAPTION));
        gdi::InflateRect(&in, -1, -1);
        gdi::FrameRect(dc, &in, SysColorBrush(COLOR_ACTIVECAPTION));
    }
    int cap = CaptionOf(w);
    if (cap) {
        RECT c{f, f, r.right - f, f + cap};
        gdi::FillRect(dc, &c, SysColorBrush(COLOR_ACTIVECAPTION));
        gdi::SetTextColor(dc, SysColor(COLOR_CAPTIONTEXT));
        gdi::SetBkMode(dc, gdi::TRANSPARENT);
        HFONT font = gdi::GetStockObject(gdi::SYSTEM_FONT);
        HFONT old = gdi::SelectObject(dc, font);
        gdi::DrawText(dc, w->text.c_str(), -1, &c, gdi::DT_CENTER | gdi::DT_VCENTER | gdi::DT_SINGLELINE | gdi::DT_NOPREFIX);
        gdi::SelectObject(dc, old);
        // The last caption row becomes a dividing line. With f = 1 and cap = 18 the caption fills
        // rows 1 to 18 and the line covers row 18, just above the client area.
        RECT line{f, f + cap - 1, r.right - f, f + cap};
        gdi::FillRect(dc, &line, black);
    }
    ReleaseDC(hwnd, dc);
}

LRESULT DefWindowProc(HWND hwnd, unsigned msg, WPARAM wp, LPARAM lp) {
    Window* w = Get(hwnd);
    if (!w) return 0;
    switch (msg) {
    case WM_ERASEBKGND: {
        HBRUSH b = w->cls->wc.hbrBackground;
        // The 0 tells BeginPaint that nothing was erased, and it passes this on in fErase.
        if (!b) return 0;
        // Values from 1 to 21 stand for a system colour index plus one, which keeps 0 free for "no
        // brush". A value of 6 means colour 5.
        if (b <= 21) b = SysColorBrush(b - 1);
        RECT r;
        GetClientRect(hwnd, &r);
        gdi::FillRect(static_cast<HDC>(wp), &r, b);
        return 1;
    }
    // The pair empties the update area and has the background erased if that was asked for, even
    // though nothing else is drawn.
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_NCPAINT: PaintFrame(hwnd); return 0;
    case WM_NCHITTEST: {
        POINT p = MAKEPOINT(lp);
        RECT s = ScreenRect(w);
        if (!gdi::PtInRect(&s, p)) return HTNOWHERE;
        POINT o = ClientOrigin(w);
        RECT c = ClientRectOf(w);
        gdi::OffsetRect(&c, o.x, o.y);
        if (gdi::PtInRect(&c, p)) return HTCLIENT;
        // What lies inside the window but above the client area counts as caption, the top frame
        // line included. The remaining points are border.
        if (CaptionOf(w) && p.y < c.top) return HTCAPTION;
        return HTBORDER;
    }
    case WM_MOUSEACTIVATE:
        // The request climbs to the ancestors, and the first answer that is not 0 decides. A
        // parent can thus refuse activation for clicks in its children.
        if (w->parent) {
            LRESULT r = SendMessage(w->parent, WM_MOUSEACTIVATE, wp, lp);
            if (r) return r;
        }
        return MA_ACTIVATE;
    case WM_SETTEXT:
        w->text = lp ? reinterpret_cast<const char*>(lp) : "";
        // Only marks the frame: the new title is drawn when the window next gets its frame
        // painted.
        if (FrameOf(w) && CaptionOf(w)) w->ncPaint = true;
        return 1;
    case WM_GETTEXT: {
        char* buf = reinterpret_cast<char*>(lp);
        int size = static_cast<int>(wp);
        if (!buf || size <= 0) return 0;
        int n = std::min(static_cast<int>(w->text.size()), size - 1);
        std::memcpy(buf, w->text.data(), n);
        buf[n] = 0;
        return n;
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    // The handle is stored but not owned, and no repaint is asked for. Whoever made the font
    // deletes it.
    case WM_SETFONT: w->font = static_cast<HFONT>(wp); return 0;
    case WM_GETFONT: return w->font;
    default: return 0;
    }
}

// ---- extra bytes and properties ----

uint16_t GetWindowWord(HWND hwnd, int offset) {
    Window* w = Get(hwnd);
    if (!w) return 0;
    if (offset == GWW_ID) return static_cast<uint16_t>(w->id);
    if (offset == GWW_HINSTANCE) return w->inst;
    if (offset == GWW_HWNDPARENT) return w->parent ? w->parent : w->owner;
    // An offset that is not one of the named ones is a byte position in the extra bytes, and both
    // bytes must fit. With 4 extra bytes the last valid offset is 2.
    if (offset < 0 || static_cast<size_t>(offset) + 2 > w->extra.size()) return 0;
    // The low byte is stored first: 0x34 followed by 0x12 reads as 0x1234. GetWindowLong uses the
    // same order, so its low word at an offset equals the word there.
    return static_cast<uint16_t>(w->extra[offset] | (w->extra[offset + 1] << 8));
}

uint16_t SetWindowWord(HWND hwnd, int offset, uint16_t v) {
    Window* w = Get(hwnd);
    if (!w) return 0;
    if (offset == GWW_ID) {
        uint16_t old = static_cast<uint16_t>(w->id);
        w->id = v;
        return old;
    }
    if (offset < 0 || static_cast<size_t>(offset) + 2 > w->extra.size()) return 0;
    uint16_t old = GetWindowWord(hwnd, offset);
    w->extra[offset] = static_cast<uint8_t>(v);
    w->extra[offset + 1] = static_cast<uint8_t>(v >> 8);
    return old;
}

int32_t GetWindowLong(HWND hwnd, int offset) {
    Window* w = Get(hwnd);
    if (!w) return 0;
    if (offset == GWL_STYLE) return static_cast<int32_t>(w->style);
    if (offset == GWL_EXSTYLE) return static_cast<int32_t>(w->exStyle);
    if (offset < 0 || static_cast<size_t>(offset) + 4 > w->extra.size()) return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | w->extra[offset + i];
    return static_cast<int32_t>(v);
}

int32_t SetWindowLong(HWND hwnd, int offset, int32_t v) {
    Window* w = Get(hwnd);
    if (!w) return 0;
    int32_t old = GetWindowLong(hwnd, offset);
    // Changes only the stored bits, with no message and no repaint. New frame bits take effect on
    // the client area at once, because ClientRectOf works from the style.
    if (offset == GWL_STYLE) { w->style = static_cast<uint32_t>(v); return old; }
    if (offset == GWL_EXSTYLE) { w->exStyle = static_cast<uint32_t>(v); return old; }
    if (offset < 0 || static_cast<size_t>(offset) + 4 > w->extra.size()) return 0;
    for (int i = 0; i < 4; ++i) w->extra[offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    return old;
}

void* GetWindowPtr(HWND hwnd, int offset) {
    Window* w = Get(hwnd);
    if (!w) return nullptr;
    // Pointers are kept in a map by offset, apart from the extra bytes. They are neither cut to 32
    // bits nor limited by the class's count of extra bytes.
    auto it = w->ptrs.find(offset);
    return it == w->ptrs.end() ? nullptr : it->second;
}

void SetWindowPtr(HWND hwnd, int offset, void* p) {
    if (Window* w = Get(hwnd)) w->ptrs[offset] = p;
}

// A name already present, whatever its case, has its value replaced. The window does not own what
// a value may point to, so the setter frees it, using what RemoveProp returns.
bool SetProp(HWND hwnd, const char* name, uintptr_t value) {
    Window* w = Get(hwnd);
    if (!w || !name) return false;
    for (auto& p : w->props)
        if (SameName(p.first, name)) { p.second = value; return true; }
    w->props.emplace_back(name, value);
    return true;
}

uintptr_t GetProp(HWND hwnd, const char* name) {
    Window* w = Get(hwnd);
    if (!w || !name) return 0;
    for (auto& p : w->props)
        if (SameName(p.first, name)) return p.second;
    return 0;
}

uintptr_t RemoveProp(HWND hwnd, const char* name) {
    Window* w = Get(hwnd);
    if (!w || !name) return 0;
    for (size_t i = 0; i < w->props.size(); ++i)
        if (SameName(w->props[i].first, name)) {
            uintptr_t v = w->props[i].second;
            w->props.erase(w->props.begin() + static_cast<long>(i));
            return v;
        }
    return 0;
}

// ---- tree and geometry ----

HWND GetParent(HWND hwnd) {
    Window* w = Get(hwnd);
    return w ? (w->parent ? w->parent : w->owner) : 0;
}

HWND GetWindow(HWND hwnd, unsigned cmd) {
    Window* w = Get(hwnd);
    if (!w) return 0;
    if (cmd == GW_CHILD) return w->children.empty() ? 0 : w->children.front();
    if (cmd == GW_OWNER) return w->owner;
    // A live window is in its sibling list, so the list is not empty and the search finds the
    // window.
    auto& sib = Siblings(w);
    auto it = std::find(sib.begin(), sib.end(), hwnd);
    switch (cmd) {
    case GW_HWNDFIRST: return sib.front();
    case GW_HWNDLAST: return sib.back();
    case GW_HWNDNEXT: return it + 1 < sib.end() ? *(it + 1) : 0;
    case GW_HWNDPREV: return it != sib.begin() ? *(it - 1) : 0;
    default: return 0;
    }
}

// Climbs from the window through its parents, so a window is not its own child and owned windows
// do not count. Handle 0 gives false, which lets callers pass an unset focus or capture.
bool IsChild(HWND parent, HWND hwnd) {
    Window* w = Get(hwnd);
    while (w && w->parent) {
        if (w->parent == parent) return true;
        w = Get(w->parent);
    }
    return false;
}

int GetDlgCtrlID(HWND hwnd) {
    Window* w = Get(hwnd);
    return w ? w->id : 0;
}

HWND GetDlgItem(HWND dlg, int id) {
    Window* w = Get(dlg);
    if (!w) return 0;
    // Searches direct children only, top of the z-order first. The id is compared in 16 bits, so
    // -1 finds a control with id 0xFFFF.
    for (HWND c : w->children)
        if (Get(c)->id == static_cast<uint16_t>(id)) return c;
    return 0;
}

bool GetClientRect(HWND hwnd, RECT* r) {
    Window* w = Get(hwnd);
    if (!w || !r) return false;
    *r = ClientRectOf(w);
    return true;
}

bool GetWindowRect(HWND hwnd, RECT* r) {
    Window* w = Get(hwnd);
    if (!w || !r) return false;
    *r = ScreenRect(w);
    return true;
}

void ClientToScreen(HWND hwnd, POINT* p) {
    Window* w = Get(hwnd);
    if (!w || !p) return;
    POINT o = ClientOrigin(w);
    p->x += o.x;
    p->y += o.y;
}

void ScreenToClient(HWND hwnd, POINT* p) {
    Window* w = Get(hwnd);
    if (!w || !p) return;
    POINT o = ClientOrigin(w);
    p->x -= o.x;
    p->y -= o.y;
}

namespace {

// The deepest visible, enabled-or-not window under a screen point, asking
// each candidate's WM_NCHITTEST: a window that answers HTTRANSPARENT lets the
// point through to the windows beneath it.
HWND HitIn(const std::vector<HWND>& list, POINT p, int* ht) {
    for (HWND h : list) {
        Window* w = Get(h);
        if (!w || !(w->style & WS_VISIBLE)) continue;
        RECT s = ScreenRect(w);
        if (!gdi::PtInRect(&s, p)) continue;
        POINT o = ClientOrigin(w);
        RECT c = ClientRectOf(w);
        gdi::OffsetRect(&c, o.x, o.y);
        // Children are tried only inside the client area, so parts that stick out of the parent
        // cannot be hit. A disabled window hides its children from the search but can still be the
        // answer itself.
        if (gdi::PtInRect(&c, p) && !(w->style & WS_DISABLED)) {
            if (HWND child = HitIn(w->children, p, ht)) return child;
        }
        int r = static_cast<int>(SendMessage(h, WM_NCHITTEST, 0, MAKELPOINT(p.x, p.y)));
        if (r == HTTRANSPARENT) continue;
        if (ht) *ht = r;
        return h;
    }
    return 0;
}

} // namespace

HWND WindowFromPoint(POINT screen) { return HitIn(G().topLevel, screen, nullptr); }

HWND ChildWindowFromPoint(HWND parent, POINT client) {
    Window* w = Get(parent);
    if (!w) return 0;
    RECT c = ClientRectOf(w);
    if (!gdi::PtInRect(&c, client)) return 0;
    // Looks at direct children only, and unlike HitIn also returns hidden ones and sends no
    // WM_NCHITTEST. A point that no child covers gives the parent.
    for (HWND h : w->children) {
        Window* k = Get(h);
        if (gdi::PtInRect(&k->rect, client)) return h;
    }
    return parent;
}

bool SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, unsigned flags) {
    Window* w = Get(hwnd);
    if (!w) return false;
    RECT old = w->rect;
    if (flags & SWP_NOMOVE) { x = old.left; y = old.top; }
    if (flags & SWP_NOSIZE) { cx = old.right - old.left; cy = old.bottom - old.top; }
    w->rect = RECT{x, y, x + std::max(0, cx), y + std::max(0, cy)};
    if (!(flags & SWP_NOZORDER)) {
        auto& sib = Siblings(w);
        // The window is taken out first and then put just below the one named by after. In the
        // order A, B, C, moving C after A gives A, C, B. An unknown handle puts it at the bottom.
        sib.erase(std::remove(sib.begin(), sib.end(), hwnd), sib.end());
        if (after == HWND_TOP) sib.insert(sib.begin(), hwnd);
        else if (after == HWND_BOTTOM) sib.push_back(hwnd);
        else {
            auto it = std::find(sib.begin(), sib.end(), after);
            sib.insert(it == sib.end() ? sib.end() : it + 1, hwnd);
        }
    }
    if (flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
    if (flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
    bool sized = (old.right - old.left) != cx || (old.bottom - old.top) != cy;
    bool moved = old.left != x || old.top != y;
    if (moved) {
        POINT o = ClientOrigin(w);
        SendMessage(hwnd, WM_MOVE, 0, MAKELONG(static_cast<unsigned>(o.x), static_cast<unsigned>(o.y)));
    }
    if (sized) {
        RECT c = ClientRectOf(w);
        SendMessage(hwnd, WM_SIZE, 0, MAKELONG(c.right, c.bottom));
    }
    if (!(flags & SWP_NOREDRAW) && Get(hwnd)) {
        Window* again = Get(hwnd);
        again->ncPaint = true;
        InvalidateRect(hwnd, nullptr, true);
        // The parent must repaint where the window was as well as where it is now. A move from (0,
        // 0, 10, 10) to (20, 0, 30, 10) invalidates (0, 0, 30, 10) of the parent.
        if (again->parent && (moved || sized || (flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)))) {
            RECT u;
            gdi::UnionRect(&u, &old, &again->rect);
            InvalidateRect(again->parent, &u, true);
        }
    }
    return true;
}

bool MoveWindow(HWND hwnd, int x, int y, int w, int h, bool repaint) {
    return SetWindowPos(hwnd, 0, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

bool ShowWindow(HWND hwnd, int cmd) {
    Window* w = Get(hwnd);
    if (!w) return false;
    bool was = (w->style & WS_VISIBLE) != 0;
    bool show = cmd != SW_HIDE;
    // The result is the earlier visibility, not success. If nothing changes, no message is sent
    // and the window is not activated.
    if (was == show) return was;
    // Sent while the style still holds the old state. SetWindowPos then changes the visible bit.
    SendMessage(hwnd, WM_SHOWWINDOW, show ? 1 : 0, 0);
    SetWindowPos(hwnd, 0, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
    if (show && !(w->style & WS_CHILD) && cmd != SW_SHOWNA) SetActiveWindow(hwnd);
    return was;
}

bool IsWindowVisible(HWND hwnd) {
    Window* w = Get(hwnd);
    while (w) {
        if (!(w->style & WS_VISIBLE)) return false;
        w = w->parent ? Get(w->parent) : nullptr;
    }
    // Reached by a visible window and also by a dead handle, for which the loop did not run at
    // all. This test tells them apart.
    return hwnd && Get(hwnd);
}

bool EnableWindow(HWND hwnd, bool enable) {
    Window* w = Get(hwnd);
    if (!w) return false;
    bool wasDisabled = (w->style & WS_DISABLED) != 0;
    // Already in the wanted state, so no WM_ENABLE is sent. The result is whether the window was
    // disabled before, not success.
    if (wasDisabled == !enable) return wasDisabled;
    if (enable) w->style &= ~WS_DISABLED;
    else w->style |= WS_DISABLED;
    // A disabled window must not go on receiving keys, so the focus is taken from it or its
    // descendants before it hears of the change.
    if (!enable && (G().focus == hwnd || IsChild(hwnd, G().focus))) SetFocus(0);
    SendMessage(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
    return wasDisabled;
}

bool IsWindowEnabled(HWND hwnd) {
    Window* w = Get(hwnd);
    return w && !(w->style & WS_DISABLED);
}

bool SetWindowText(HWND hwnd, const char* text) {
    if (!Get(hwnd)) return false;
    // Goes through a message and does not write the text directly, so that a control's own
    // procedure can take part.
    return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) != 0;
}

int GetWindowText(HWND hwnd, char* buf, int size) {
    return static_cast<int>(SendMessage(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buf)));
}

int GetWindowTextLength(HWND hwnd) { return static_cast<int>(SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0)); }

// ---- painting ----

namespace {

// The screen area a window's client (or whole window) may draw on: its own
// area within every ancestor's client area.
RECT VisibleArea(const Window* w, bool whole) {
    RECT r;
    if (whole) r = ScreenRect(w);
    else {
        POINT o = ClientOrigin(w);
        r = ClientRectOf(w);
        gdi::OffsetRect(&r, o.x, o.y);
    }
    // Cuts the area down by each ancestor in turn, and ends empty when the window lies outside one
    // of them. Siblings lying on top are not taken out.
    const Window* p = w->parent ? Get(w->parent) : nullptr;
    while (p) {
        POINT o = ClientOrigin(p);
        RECT c = ClientRectOf(p);
        gdi::OffsetRect(&c, o.x, o.y);
        gdi::IntersectRect(&r, &r, &c);
        p = p->parent ? Get(p->parent) : nullptr;
    }
    return r;
}

} // namespace

HDC GetDC(HWND hwnd) {
    // The whole screen: origin 0, 0 and an area 16384 pixels on each side.
    if (hwnd == 0) return gdi::CreateScreenDC(0, 0, RECT{0, 0, 1 << 14, 1 << 14});
    Window* w = Get(hwnd);
    if (!w) return 0;
    POINT o = ClientOrigin(w);
    // Each call makes a new DC, so each must be given back through ReleaseDC, which deletes it.
    return gdi::CreateScreenDC(o.x, o.y, VisibleArea(w, false));
}

HDC GetWindowDC(HWND hwnd) {
    Window* w = Get(hwnd);
    if (!w) return 0;
    RECT s = ScreenRect(w);
    return gdi::CreateScreenDC(s.left, s.top, VisibleArea(w, true));
}

int ReleaseDC(HWND, HDC dc) { return gdi::DeleteDC(dc) ? 1 : 0; }

bool InvalidateRect(HWND hwnd, const RECT* r, bool erase) {
    if (hwnd == 0) {
        for (auto& [h, w] : G().windows) InvalidateRect(h, nullptr, erase);
        return true;
    }
    Window* w = Get(hwnd);
    if (!w) return false;
    RECT c = ClientRectOf(w), add = c;
    if (r) gdi::IntersectRect(&add, r, &c);
    if (gdi::IsRectEmpty(&add)) return true;
    // The area is one rectangle, so two far corners join into everything between: (0, 0, 10, 10)
    // and (90, 90, 100, 100) give (0, 0, 100, 100). A pending erase stays set even if a later call
    // does not ask for one.
    gdi::UnionRect(&w->update, &w->update, &add);
    if (erase) w->erase = true;
    return true;
}

bool ValidateRect(HWND hwnd, const RECT* r) {
    Window* w = Get(hwnd);
    if (!w) return false;
    RECT c = w->update;
    // The update area is kept as one rectangle: validating part of it
    // validates all of it only when the part covers it.
    if (!r) w->update = RECT{};
    else {
        RECT i;
        gdi::IntersectRect(&i, &c, r);
        // With an update area of (0, 0, 50, 50), validating (0, 0, 50, 30) changes nothing, while
        // validating (0, 0, 60, 60) empties it.
        if (gdi::EqualRect(&i, &c)) w->update = RECT{};
    }
    if (gdi::IsRectEmpty(&w->update)) w->erase = false;
    return true;
}

bool GetUpdateRect(HWND hwnd, RECT* r, bool) {
    Window* w = Get(hwnd);
    if (!w) return false;
    if (r) *r = w->update;
    return !gdi::IsRectEmpty(&w->update);
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
    Window* w = Get(hwnd);
    if (!w || !ps) return 0;
    // The area and the erase flag are taken and cleared before any message goes out, so an
    // invalidation made during painting counts as a new request.
    RECT upd = w->update;
    bool erase = w->erase;
    w->update = RECT{};
    w->erase = false;
    HDC dc = GetDC(hwnd);
    POINT o = ClientOrigin(w);
    RECT clip = upd;
    // The update area is in client coordinates, while the clip is set in screen coordinates.
    gdi::OffsetRect(&clip, o.x, o.y);
    gdi::SetBaseClip(dc, clip);
    ps->hdc = dc;
    ps->rcPaint = upd;
    ps->fErase = false;
    // The background is erased through the already clipped DC. fErase is true only if the
    // procedure answered 0, which leaves the erasing to the painter.
    if (erase) ps->fErase = SendMessage(hwnd, WM_ERASEBKGND, dc, 0) == 0;
    return dc;
}

void EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
    if (ps) ReleaseDC(hwnd, ps->hdc);
}

// Paints at once, without the queue, and covers this window only, not its children. An area left
// over after WM_PAINT is validated, as in DispatchMessage.
void UpdateWindow(HWND hwnd) {
    Window* w = Get(hwnd);
    if (!w) return;
    if (w->ncPaint) {
        w->ncPaint = false;
        SendMessage(hwnd, WM_NCPAINT, 1, 0);
    }
    w = Get(hwnd);
    if (w && !gdi::IsRectEmpty(&w->update)) {
        SendMessage(hwnd, WM_PAINT, 0, 0);
        if ((w = Get(hwnd)) && !gdi::IsRectEmpty(&w->update)) ValidateRect(hwnd, nullptr);
    }
}

namespace {
void PaintTree(HWND hwnd) {
    UpdateWindow(hwnd);
    Window* w = Get(hwnd);
    if (!w) return;
    // A copy, because painting may change the list. Children are painted after their parent, from
    // the bottom up, so the top one ends up on top.
    std::vector<HWND> kids = w->children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        Window* k = Get(*it);
        if (k && (k->style & WS_VISIBLE)) PaintTree(*it);
    }
}
void InvalidateTree(HWND hwnd) {
    Window* w = Get(hwnd);
    if (!w) return;
    w->ncPaint = true;
    InvalidateRect(hwnd, nullptr, true);
    for (HWND c : w->children) InvalidateTree(c);
}
} // namespace

bool RenderWindowPng(HWND hwnd, const std::string& path) {
    Window* w = Get(hwnd);
    if (!w) return false;
    InvalidateTree(hwnd);
    PaintTree(hwnd);
    // Paints that the painting itself asked for (a control having its
    // siblings repaint over it) are done before the picture is taken.
    for (int round = 0; round < 8; ++round) {
        Window* again = Get(hwnd);
        if (!again) return false;
        // The rounds stop after a pass that finds nothing to paint. The limit of 8 covers windows
        // that keep invalidating each other.
        bool any = false;
        std::function<void(HWND)> walk = [&](HWND h) {
            Window* x = Get(h);
            if (!x || !(x->style & WS_VISIBLE)) return;
            if (!gdi::IsRectEmpty(&x->update) || x->ncPaint) { any = true; UpdateWindow(h); }
            // Looked up again, since the painting just done may have destroyed the window.
            std::vector<HWND> kids = Get(h) ? Get(h)->children : std::vector<HWND>{};
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) walk(*it);
        };
        walk(hwnd);
        if (!any) break;
    }
    RECT s = ScreenRect(Get(hwnd));
    return gdi::SaveScreenPng(s, path);
}

// ---- focus, activation and capture ----

HWND SetFocus(HWND hwnd) {
    auto& g = G();
    if (hwnd && !Get(hwnd)) return 0;
    HWND old = g.focus;
    if (old == hwnd) return old;
    // Set before the messages, so a WM_KILLFOCUS handler already sees the new focus.
    g.focus = hwnd;
    if (old) SendMessage(old, WM_KILLFOCUS, hwnd, 0);
    // The WM_KILLFOCUS handler may have moved the focus again. Then that inner call has told the
    // new holder, and this window must not be told it has the focus.
    if (hwnd && g.focus == hwnd) SendMessage(hwnd, WM_SETFOCUS, old, 0);
    return old;
}

HWND GetFocus() { return G().focus; }

HWND SetActiveWindow(HWND hwnd) {
    auto& g = G();
    Window* w = Get(hwnd);
    if (!w || (w->style & WS_CHILD)) return 0;
    HWND old = g.active;
    if (old == hwnd) return old;
    g.active = hwnd;
    if (old) SendMessage(old, WM_ACTIVATE, 0, MAKELONG(hwnd, 0));
    SendMessage(hwnd, WM_ACTIVATE, 1, MAKELONG(old, 0));
    // Skipped if a WM_ACTIVATE handler activated another window, or if the focus already lies in
    // this window or one of its descendants.
    if (g.active == hwnd && (g.focus == 0 || (g.focus != hwnd && !IsChild(hwnd, g.focus)))) SetFocus(hwnd);
    return old;
}

HWND GetActiveWindow() { return G().active; }

HWND SetCapture(HWND hwnd) {
    HWND old = G().capture;
    // A dead handle or 0 ends the capture. The window that loses it is not told.
    G().capture = Get(hwnd) ? hwnd : 0;
    return old;
}
void ReleaseCapture() { G().capture = 0; }
HWND GetCapture() { return G().capture; }

bool GetCursorPos(POINT* p) {
    if (!p) return false;
    *p = G().cursor;
    return true;
}
void SetCursorPos(int x, int y) { G().cursor = POINT{x, y}; }
uint16_t LoadCursor(HINSTANCE, int id) { return id == IDC_ARROW ? 1 : 0; }
uint16_t SetCursor(uint16_t cursor) {
    static uint16_t current = 1;
    uint16_t old = current;
    current = cursor;
    return old;
}

int16_t GetAsyncKeyState(int vk) {
    // The state as it is now; the millisecond passes after the look.
    int16_t state = G().keys[vk & 0xFF] ? static_cast<int16_t>(0x8000) : 0;
    // A loop that polls a key would otherwise stay on one tick, and a scripted release of the key
    // might never come due.
    if (ScriptClockActive()) ScriptMoveTo(GetTickCount() + 1);
    return state;
}
int16_t GetKeyState(int vk) { return G().keys[vk & 0xFF] ? static_cast<int16_t>(0x8000) : 0; }

// ---- input delivery ----

namespace impl {

void MoveEvent(POINT screen) {
    auto& g = G();
    g.cursor = screen;
    HWND target = g.capture;
    int ht = HTCLIENT;
    // With a capture the hit test is skipped and ht stays HTCLIENT, so the capturing window gets
    // moves wherever the cursor is, with coordinates that may be negative.
    if (!target) target = HitIn(g.topLevel, screen, &ht);
    if (!target) return;
    SendMessage(target, WM_SETCURSOR, target, MAKELONG(static_cast<unsigned>(ht), WM_MOUSEMOVE));
    // Outside the client area only the cursor message has been sent, and no WM_MOUSEMOVE follows.
    if (ht != HTCLIENT && !g.capture) return;
    POINT c = screen;
    ScreenToClient(target, &c);
    unsigned keys = (g.keys[VK_LBUTTON] ? MK_LBUTTON : 0) | (g.keys[VK_RBUTTON] ? MK_RBUTTON : 0);
    PostMessage(target, WM_MOUSEMOVE, keys, MAKELPOINT(c.x, c.y));
}

void ButtonEvent(bool down, POINT screen, unsigned button) {
    auto& g = G();
    g.cursor = screen;
    unsigned vk = button == MK_RBUTTON ? VK_RBUTTON : VK_LBUTTON;
    // Recorded before a target is sought, so the button state is right even if the click hits no
    // window.
    g.keys[vk] = down ? 1 : 0;
    unsigned msg = button == MK_RBUTTON ? (down ? WM_RBUTTONDOWN : WM_RBUTTONUP)
                                        : (down ? WM_LBUTTONDOWN : WM_LBUTTONUP);
    HWND target = g.capture;
    int ht = HTCLIENT;
    if (!target) {
        target = HitIn(g.topLevel, screen, &ht);
        if (!target) return;
        if (down) {
            // A click in an inactive top-level window activates it first.
            HWND top = target;
            while (Get(top)->parent) top = Get(top)->parent;
            if (g.active != top) {
                LRESULT ma = SendMessage(target, WM_MOUSEACTIVATE, top, MAKELONG(static_cast<unsigned>(ht), msg));
                if (ma != MA_NOACTIVATE && ma != MA_NOACTIVATEANDEAT && Get(top)) SetActiveWindow(top);
                // The "eat" answers keep the click itself from the window.
                if (ma == MA_ACTIVATEANDEAT || ma == MA_NOACTIVATEANDEAT) return;
            }
            // The target may have been destroyed while activation messages were handled.
            if (!Get(target)) return;
        }
        SendMessage(target, WM_SETCURSOR, target, MAKELONG(static_cast<unsigned>(ht), msg));
        if (!Get(target)) return;
    }
    // A disabled window gets no click, although its top-level window may have been activated just
    // before.
    if (Get(target)->style & WS_DISABLED) return;
    if (ht != HTCLIENT) {
        // Only a left press is reported outside the client area, with the hit code and screen
        // coordinates. Releases and right clicks there are dropped.
        if (down && msg == WM_LBUTTONDOWN) PostMessage(target, WM_NCLBUTTONDOWN, static_cast<WPARAM>(ht), MAKELPOINT(screen.x, screen.y));
        return;
    }
    POINT c = screen;
    ScreenToClient(target, &c);
    // The key table is already up to date, so a left press includes MK_LBUTTON and the matching
    // release does not.
    unsigned keys = (g.keys[VK_LBUTTON] ? MK_LBUTTON : 0) | (g.keys[VK_RBUTTON] ? MK_RBUTTON : 0) |
                    (g.keys[VK_SHIFT] ? MK_SHIFT : 0) | (g.keys[VK_CONTROL] ? MK_CONTROL : 0);
    PostMessage(target, msg, keys, MAKELPOINT(c.x, c.y));
}

void KeyEvent(bool down, unsigned vk) {
    auto& g = G();
    g.keys[vk & 0xFF] = down ? 1 : 0;
    HWND target = g.focus ? g.focus : g.active;
    if (!target) return;
    // The full code is posted although the table uses only its low byte, because TranslateMessage
    // needs codes from 0x100 up. On release the two top bits of lParam mark the key as previously
    // down and now going up.
    PostMessage(target, down ? WM_KEYDOWN : WM_KEYUP, vk, down ? 1 : static_cast<LPARAM>(0xC0000001u));
}

} // namespace impl

// ---- timers ----

unsigned SetTimer(HWND hwnd, unsigned id, unsigned ms, TIMERPROC proc) {
    if (hwnd && !Get(hwnd)) return 0;
    auto& t = G().timers;
    if (!hwnd) {
        // Without a window the caller's id is ignored and a new one is given out, which the caller
        // needs for KillTimer.
        static unsigned next = 1;
        id = next++;
    }
    // The same window and id restart the existing timer with the new interval and procedure, so no
    // second one is added.
    for (auto& x : t)
        if (x.hwnd == hwnd && x.id == id) {
            x.interval = ms;
            x.due = GetTickCount() + ms;
            x.proc = proc;
            return id;
        }
    t.push_back(Globals::Timer{hwnd, id, ms, GetTickCount() + ms, proc});
    // 0 means failure, so a window's timer with id 0 returns 1. It is still stored under 0, which
    // is the id KillTimer needs.
    return id ? id : 1;
}

bool KillTimer(HWND hwnd, unsigned id) {
    auto& t = G().timers;
    auto it = std::find_if(t.begin(), t.end(), [&](auto& x) { return x.hwnd == hwnd && x.id == id; });
    if (it == t.end()) return false;
    t.erase(it);
    return true;
}

uint32_t GetTickCount() { return kernel::GetClock().TickCount(); }
uint32_t GetCurrentTime() { return GetTickCount(); }

// ---- system metrics and colours ----

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
        // The screen surface's own size.
        gdi::BITMAP bm;
        // Falls back to 800 by 600 when the screen bitmap cannot be described in full.
        if (gdi::GetObject(gdi::ScreenBitmap(), sizeof bm, &bm) != sizeof bm) return index == SM_CXSCREEN ? 800 : 600;
        return index == SM_CXSCREEN ? bm.bmWidth : bm.bmHeight;
    }
    case SM_CXVSCROLL: case SM_CYHSCROLL: return 17;
    // The caption and frame sizes here repeat the numbers in CaptionOf and FrameOf, and must be
    // changed together with them.
    case SM_CYCAPTION: return 18;
    case SM_CXBORDER: case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME: case SM_CYDLGFRAME: return 3;
    default: return 0;
    }
}

COLORREF GetSysColor(int index) { return SysColor(index); }

void SetSysColors(int count, const int* indexes, const COLORREF* colors) {
    auto& g = G();
    for (int i = 0; i < count; ++i) {
        int k = indexes[i];
        if (k < 0 || k > 20) continue;
        g.colors[k] = colors[i];
        if (g.colorBrushes[k]) {
            // Only the brush is dropped, and SysColorBrush makes a new one on the next request.
            // Brush handles fetched earlier are invalid from here on, and no window is repainted.
            gdi::DeleteObject(g.colorBrushes[k]);
            g.colorBrushes[k] = 0;
        }
    }
}

// ---- message boxes and help ----

int MessageBox(HWND, const char* text, const char* caption, unsigned style) {
    std::string cap = caption ? caption : "";
    // A missing caption is passed on as null, so it stays distinct from an empty one.
    return kernel::MessageBox(text ? text : "", caption ? &cap : nullptr, style);
}

static std::vector<std::string>& Help() {
    static std::vector<std::string> log;
    return log;
}

bool WinHelp(HWND, const char* file, unsigned command, uint32_t data) {
    // Two numbers of up to 10 digits, two spaces and the terminator take 23 bytes, so 64 is
    // enough. The file name is joined on outside this buffer.
    char line[64];
    std::snprintf(line, sizeof line, " %u %u", command, data);
    Help().push_back(std::string(file ? file : "") + line);
    return true;
}

const std::vector<std::string>& HelpLog() { return Help(); }

void ResetForTest() {
    auto& g = G();
    // A copy, as DestroyWindow edits the list. A window that went with its owner is simply refused
    // when its turn comes.
    std::vector<HWND> tops = g.topLevel;
    for (HWND h : tops) DestroyWindow(h);
    // Cleared after the windows are gone, because their destroy handlers may have posted messages
    // or set timers. The log is still attached during the destruction, so its vector must be alive
    // here. Classes, system colours and the stall count are kept.
    g.queue.clear();
    g.timers.clear();
    g.focus = g.active = g.capture = 0;
    std::memset(g.keys, 0, sizeof g.keys);
    g.cursor = POINT{};
    g.log = nullptr;
    g.stall = nullptr;
    g.quit = false;
    impl::ResetOpenFileScript();
}

} // namespace user
