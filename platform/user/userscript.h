// Scripted input at virtual times. A script installs a virtual clock in the
// kernel (the tick count every part of the system reads) and holds mouse and
// key events, each due at a tick. Time passes only when something waits: a
// message loop with nothing to do moves the clock to the next event or
// timer, each poll of the key state (GetAsyncKeyState) moves it by one
// millisecond, and a pause moves it by its length. Events are applied as
// their time comes: the button or key state changes and the window under the
// point (or the capture, or the focus) gets its messages.
#pragma once
#include "platform/user/user.h"

#include <functional>

namespace user::script {

// Starts a script with the tick count at start (installs the virtual clock).
void Begin(uint32_t start = 1000);
// Ends it: pending events are dropped, the system clock is back.
void End();
bool Active();
uint32_t Now();
// Lets ms milliseconds pass, applying what comes due.
void Advance(unsigned ms);

// Events at a tick (absolute; Now() + n for a delay). Points are screen
// coordinates.
void MouseMove(uint32_t at, int x, int y);
void LButtonDown(uint32_t at, int x, int y);
void LButtonUp(uint32_t at, int x, int y);
void Click(uint32_t at, int x, int y); // down at `at`, up 1 ms later
void KeyDown(uint32_t at, unsigned vk);
void KeyUp(uint32_t at, unsigned vk);
void Key(uint32_t at, unsigned vk); // down at `at`, up 1 ms later
void Type(uint32_t at, const std::string& text); // one key every 2 ms
// A step of the test's own (looking at a dialog while it runs, pressing
// something through messages).
void Call(uint32_t at, std::function<void()> step);

// Events not yet applied.
size_t Pending();
// Applies every event in turn, dispatching the messages each one brings,
// until none is left.
void RunToEnd();

// Screen point of a client point of a window.
POINT At(HWND hwnd, int x, int y);

} // namespace user::script
