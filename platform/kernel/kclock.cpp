/*
 * Supplies ticks, local time and pauses from the standard library, unless SetClock has put another
 * clock in front. TicksSinceMidnight goes through GetClock, so it follows an installed clock too.
 */
#include "platform/kernel/kclock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace kernel {
namespace {

class SystemClock final : public Clock {
public:
    uint32_t TickCount() override {
        using namespace std::chrono;
        // The cast keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
        return static_cast<uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    LocalTime Now() override {
        using namespace std::chrono;
        auto now = system_clock::now();
        std::time_t t = system_clock::to_time_t(now);
        std::tm tm{};
        localtime_r(&t, &tm);
        // Taken from the same reading as the calendar fields, so the fraction belongs to that
        // second; 987 ms becomes 98 hundredths.
        auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
        LocalTime lt;
        lt.year = tm.tm_year + 1900;
        lt.month = tm.tm_mon + 1;
        lt.day = tm.tm_mday;
        lt.hour = tm.tm_hour;
        lt.minute = tm.tm_min;
        lt.second = tm.tm_sec;
        lt.hundredths = static_cast<int>(ms / 10);
        lt.weekday = tm.tm_wday;
        return lt;
    }
    void Pause(unsigned ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

SystemClock& systemClock() {
    static SystemClock clock;
    return clock;
}

Clock* g_clock = nullptr;

} // namespace

Clock& GetClock() { return g_clock ? *g_clock : systemClock(); }

void SetClock(Clock* clock) { g_clock = clock; }

uint32_t TicksSinceMidnight() {
    LocalTime t = GetClock().Now();
    // 13:45:30.25 gives 49530 seconds, hence 49530250; a day's values stay well inside an int.
    return static_cast<uint32_t>(((t.hour * 60 + t.minute) * 60 + t.second) * 1000 +
                                 t.hundredths * 10);
}

} // namespace kernel
