// Scripted input and the virtual clock.
#include "platform/user/userscript.h"
#include "platform/user/userimpl.h"

#include "platform/kernel/kclock.h"

#include <algorithm>

namespace user {
namespace {

// Replays scripted input in virtual time: steps are queued with a tick, and each is applied when
// the clock reaches it. Begin installs the clock in the kernel and End takes it out. After Begin,
// time moves only through ScriptMoveTo, whether the script advances it or the program waits on the
// clock. Ticks are compared by signed difference, which survives the counter's wrap as long as the
// times lie less than half its range apart.
struct Event {
    uint32_t at;
    uint64_t seq;
    std::function<void()> apply;
};

class VirtualClock : public kernel::Clock {
public:
    uint32_t now = 0;
    uint32_t TickCount() override { return now; }
    // The date and hour are fixed and do not follow the ticks.
    kernel::LocalTime Now() override {
        kernel::LocalTime t;
        t.year = 1994;
        t.month = 6;
        t.day = 1;
        t.hour = 9;
        return t;
    }
    void Pause(unsigned ms) override { impl::ScriptMoveTo(now + ms); }
    bool Await(kernel::Awaitable& event, unsigned ms) override {
        // An event already signalled costs no virtual time. Otherwise the full wait passes, with
        // due input applied on the way, and the event is polled once more.
        if (event.WaitUpTo(0)) return true;
        impl::ScriptMoveTo(now + ms);
        return event.WaitUpTo(0);
    }
};

struct State {
    VirtualClock clock;
    bool active = false;
    uint32_t start = 0;
    std::vector<Event> events; // kept in order of time, then of adding
    uint64_t seq = 0;
    // Not zero while an event is being applied, which keeps a nested call from starting another
    // inside it.
    int applying = 0;
};

State& S() {
    static State s;
    return s;
}

void Add(uint32_t at, std::function<void()> f) {
    auto& s = S();
    // Times are compared relative to the script's start, so that a script
    // running across the tick count's wrap keeps its order.
    Event e{at, s.seq++, std::move(f)};
    // With e at 0xFFFFFFF0 and x at 5 the difference is 21, so x is later although its number is
    // smaller.
    auto later = [&](const Event& x) { return static_cast<int32_t>(x.at - e.at) > 0; };
    // Inserting before the first strictly later event leaves events of equal time in the order
    // they were added.
    auto it = std::find_if(s.events.begin(), s.events.end(), later);
    s.events.insert(it, std::move(e));
}

} // namespace

namespace impl {

bool ScriptClockActive() { return S().active; }

void ScriptApplyDue() {
    auto& s = S();
    if (!s.active || s.applying) return;
    ++s.applying;
    while (!s.events.empty() && static_cast<int32_t>(s.clock.now - s.events.front().at) >= 0) {
        // Taken off the list before it runs, because the step may add events or end the script and
        // so change the list.
        Event e = std::move(s.events.front());
        s.events.erase(s.events.begin());
        e.apply();
    }
    --s.applying;
}

bool ScriptNextTime(uint32_t* t) {
    auto& s = S();
    if (!s.active || s.events.empty()) return false;
    *t = s.events.front().at;
    return true;
}

void ScriptMoveTo(uint32_t t) {
    auto& s = S();
    if (!s.active) return;
    // Events due on the way are applied at their own time.
    while (!s.events.empty() && static_cast<int32_t>(t - s.events.front().at) >= 0 && !s.applying) {
        // Steps to the event's own time but never back, so an overdue event runs at the current
        // time. From 100 to 120 with events at 110 and 130, the first runs at 110 and the second
        // stays queued.
        if (static_cast<int32_t>(s.events.front().at - s.clock.now) > 0) s.clock.now = s.events.front().at;
        ScriptApplyDue();
    }
    // A step may itself have moved the clock past t. When called from within a step, only the time
    // changes here; the outer loop applies what has become due.
    if (static_cast<int32_t>(t - s.clock.now) > 0) s.clock.now = t;
    ScriptApplyDue();
}

} // namespace impl

namespace script {

void Begin(uint32_t start) {
    auto& s = S();
    // Steps left from an earlier script are dropped, so steps must be added after Begin.
    s.events.clear();
    s.clock.now = start;
    s.start = start;
    s.active = true;
    kernel::SetClock(&s.clock);
}

void End() {
    auto& s = S();
    s.events.clear();
    s.active = false;
    kernel::SetClock(nullptr);
}

bool Active() { return S().active; }
uint32_t Now() { return S().clock.now; }
void Advance(unsigned ms) { impl::ScriptMoveTo(S().clock.now + ms); }

void MouseMove(uint32_t at, int x, int y) { Add(at, [=] { impl::MoveEvent(POINT{x, y}); }); }
void LButtonDown(uint32_t at, int x, int y) { Add(at, [=] { impl::ButtonEvent(true, POINT{x, y}, MK_LBUTTON); }); }
void LButtonUp(uint32_t at, int x, int y) { Add(at, [=] { impl::ButtonEvent(false, POINT{x, y}, MK_LBUTTON); }); }
void Click(uint32_t at, int x, int y) {
    LButtonDown(at, x, y);
    LButtonUp(at + 1, x, y);
}
void KeyDown(uint32_t at, unsigned vk) { Add(at, [=] { impl::KeyEvent(true, vk); }); }
void KeyUp(uint32_t at, unsigned vk) { Add(at, [=] { impl::KeyEvent(false, vk); }); }
void Key(uint32_t at, unsigned vk) {
    KeyDown(at, vk);
    KeyUp(at + 1, vk);
}
void Type(uint32_t at, const std::string& text) {
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // Letter keys carry the capital's code, so 'a' is sent as 'A' without Shift.
        if (u >= 'a' && u <= 'z') Key(at, u - 'a' + 'A');
        else if (u >= 'A' && u <= 'Z') {
            // The order of adding matters within a tick: Shift goes down before the letter and
            // comes up after it.
            KeyDown(at, VK_SHIFT);
            Key(at, u);
            KeyUp(at + 1, VK_SHIFT);
        } else if ((u >= '0' && u <= '9') || u == ' ') Key(at, u);
        else {
            // Other characters are sent as 0x100 plus their code: '.' (0x2E) becomes 0x12E, clear
            // of the ordinary key codes.
            Add(at, [=] { impl::KeyEvent(true, 0x100 + u); });
            Add(at + 1, [=] { impl::KeyEvent(false, 0x100 + u); });
        }
        at += 2;
    }
}
void Call(uint32_t at, std::function<void()> step) { Add(at, std::move(step)); }

size_t Pending() { return S().events.size(); }

void RunToEnd() {
    PumpMessages();
    // Checked afresh each round, since steps may add more. Messages are pumped between rounds, so
    // the program handles one tick's input before the next is applied.
    while (!S().events.empty()) {
        impl::ScriptMoveTo(S().events.front().at);
        PumpMessages();
    }
    PumpMessages();
}

// Gives the screen coordinates that the mouse steps take. They are worked out at once, so a step
// queued with them does not follow a window that moves later.
POINT At(HWND hwnd, int x, int y) {
    POINT p{x, y};
    ClientToScreen(hwnd, &p);
    return p;
}

} // namespace script
} // namespace user
