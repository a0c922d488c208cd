// Speed of the calendar arithmetic every recurrence view steps through.
#include <benchmark/benchmark.h>

#include "os/cvdate.h"
#include "os/cvparse.h"

namespace {

// Each pass starts from a fresh copy of the same date, so steps do not add up. The distance runs
// from 0 to 39,999 days, reaching September 2099, and then starts over.
void BM_DateFwrdDays(benchmark::State& state) {
    un_date_time d = un_date_time::Make(1990, 3, 15, 600);
    long n = 0;
    for (auto _ : state) {
        un_date_time x = d;
        CVDate::DateFwrd(&x, (n++ % 40000), 'D');
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_DateFwrdDays);

void BM_NextCycDate(benchmark::State& state) {
    const st_cyc_time patterns[] = {
        st_cyc_time::Make(0, 0, 0x12), st_cyc_time::Make(1, 1, 0x08), st_cyc_time::Make(2, 6, 99),
        st_cyc_time::Make(3, 0, 99),   st_cyc_time::Make(4, (4u << 4) | 11, 5),
    };
    // The benchmark's argument, 0 to 4, picks one pattern, so each is timed by itself.
    const st_cyc_time& c = patterns[state.range(0)];
    un_date_time d = un_date_time::Make(1994, 1, 1, 600);
    for (auto _ : state) {
        d = CVDate::NextCycDate(eBumpForward, 1, 0, &c, &d, 115, eWeekStartSunday);
        // Each result is the next starting date, so the walk is sent back to 1994 before it leaves
        // the century.
        if (d.Year() >= 2099) d = un_date_time::Make(1994, 1, 1, 600);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_NextCycDate)->DenseRange(0, 4);

void BM_ParseDate(benchmark::State& state) {
    for (auto _ : state) {
        CVParser::eParseResult r;
        // The date is set again on every pass, so no parse starts from the result of the one
        // before.
        un_date_time d = un_date_time::Make(1996, 7, 10);
        CVParser::ParseDate(&r, 0, &d, "Tuesday, March 15, 1994", eWeekStartSunday, 1);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_ParseDate);

} // namespace
