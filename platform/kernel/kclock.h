// The clock of the kernel layer: the millisecond tick count, the local time of
// day and a pause. Everything in the system that reads the time reads it here,
// so tests can put a clock of their own in place.
#pragma once
#include <cstdint>

namespace kernel {

struct LocalTime {
    int year = 1984;   // full year, for example 1994
    int month = 1;     // 1..12
    int day = 1;       // 1..31
    int hour = 0;      // 0..23
    int minute = 0;    // 0..59
    int second = 0;    // 0..59
    int hundredths = 0;// 0..99
    int weekday = 0;   // 0 Sunday .. 6 Saturday
};

// Something a caller waits for in the kernel, for a bounded time (a byte
// range coming free).
class Awaitable {
public:
    virtual ~Awaitable() = default;
    // Waits up to ms milliseconds for the event (0: only looks) and returns
    // as soon as it happens; true when it happened.
    virtual bool WaitUpTo(unsigned ms) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start, never going backwards.
    virtual uint32_t TickCount() = 0;
    // The local date and time.
    virtual LocalTime Now() = 0;
    // Gives the processor away for about ms milliseconds.
    virtual void Pause(unsigned ms) = 0;
    // Waits about ms milliseconds for the event, ending as soon as it
    // happens; true when it did. The system clock blocks in the event's own
    // wait; a test clock may let its own time pass and look once instead.
    virtual bool Await(Awaitable& event, unsigned ms) { return event.WaitUpTo(ms); }
};

// The clock in force: the system's, unless a test installed its own.
Clock& GetClock();
// Installs a clock (not owned); null puts the system clock back.
void SetClock(Clock* clock);

// Milliseconds since local midnight, from the clock in force.
uint32_t TicksSinceMidnight();

} // namespace kernel
