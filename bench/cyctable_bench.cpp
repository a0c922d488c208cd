// The recurring-entry table: what a workstation pays to learn that the table
// has not changed (a 12-byte read under the record's lock), to read a full
// table of 2,518 slots, to sort it, and to delete one occurrence; beside the
// raw reads of the same bytes from a file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/recmgr.h"

namespace {

std::string scratch(const char* name) {
    return "/tmp/bench_" + std::string(name) + "_" + std::to_string(::getpid());
}

// A database whose table holds 2,518 weekly entries (one with a bounds item).
struct FullTable {
    explicit FullTable(const char* name) : base(scratch(name)), db(&errors, nullptr) {
        remove();
        CVFileSpec spec(base.c_str());
        NBRecordMgr& store = db.GetRecordMgr();
        ok = store.Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID) == 0;
        for (int32_t rec = 1; ok && rec <= 30; ++rec) {
            int32_t got = -1;
            ok = store.AllocRec(rec == 13 ? 2001 : rec == 17 ? 2002 : 2004, eLockNone, &got) == 0;
        }
        ok = ok && table().Create() == 0;
        const unsigned n = CVLookupCycTable::kMaxSlots - 1;
        std::vector<unsigned char> image(12 + 26 * n);
        image[0] = 1; // a counter the table in memory does not have
        image[6] = static_cast<unsigned char>(image.size());
        image[7] = static_cast<unsigned char>(image.size() >> 8);
        for (unsigned i = 0; i < n; ++i) {
            diskInfo d;
            d.SetRule(st_cyc_time::Make(0, 0, 1 << (i % 7)));
            d.SetTypeAndPriority(i % 3, 255);
            d.SetOccurrence(un_date_time::Make(1994, 6, 1 + i % 28, 600));
            d.SetRecordNumber(int32_t(100 + i));
            d.ClearBoundsLocation();
            std::copy(d.bytes, d.bytes + 26, image.begin() + 12 + 26 * i);
        }
        unsigned short w = 0;
        ok = ok && store.LockRec(NBCycTable::kRecNo, eLockUpdate, 1) == 0 &&
             store.WriteRec(NBCycTable::kRecNo, image.data(), 0, uint16_t(image.size()), 1, eLockNone, &w) == 0;
        NBCycInfo info(&table());
        diskInfo d;
        d.SetRule(st_cyc_time::Make(0, 0, 2));
        d.SetOccurrence(un_date_time::Make(1994, 6, 20, 600));
        d.SetRecordNumber(99);
        info.CopyDiskInfo(&d, 0);
        ok = ok && table().AddCycInfo(&info, &slot, eWeekStartSunday, 101, 0) == 0;
    }
    ~FullTable() {
        db.GetRecordMgr().Close();
        remove();
    }
    void remove() {
        std::remove((base + ".gfl").c_str());
        std::remove((base + ".gvl").c_str());
    }
    NBCycTable& table() { return *db.GetCycTable(); }

    std::string base;
    CVErrorMgr errors;
    NBDatabase db;
    bool ok = false;
    short slot = -1;
};

void BM_TableUnchangedRead(benchmark::State& state) {
    FullTable t("cyc_unchanged");
    if (!t.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) benchmark::DoNotOptimize(t.table().Read(eLockNone, 0));
}
BENCHMARK(BM_TableUnchangedRead);

void BM_TableForcedRead(benchmark::State& state) {
    FullTable t("cyc_forced");
    if (!t.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) benchmark::DoNotOptimize(t.table().Read(eLockNone, 1));
    state.SetBytesProcessed(int64_t(state.iterations()) * t.table().Header().usedLength);
}
BENCHMARK(BM_TableForcedRead);

void BM_TableSort(benchmark::State& state) {
    FullTable t("cyc_sort");
    if (!t.ok) return state.SkipWithError("setup failed");
    t.table().Read(eLockNone, 1);
    for (auto _ : state) {
        t.table().initializeSortTable();
        t.table().Sort();
    }
}
BENCHMARK(BM_TableSort);

// Deleting one occurrence: the table's lock, a new bounds page and header.
void BM_DeleteOneOccurrence(benchmark::State& state) {
    FullTable t("cyc_hole");
    if (!t.ok) return state.SkipWithError("setup failed");
    int week = 0;
    for (auto _ : state) {
        const un_date_time on =
            CVDate::FromDayNumber(CVDate::DayNumber(un_date_time::Make(1994, 6, 20)) + 14 * (++week), 600);
        int none = 0;
        benchmark::DoNotOptimize(t.table().AddHole(t.slot, &on, &none, eWeekStartSunday, 101));
        if (week == 200) {
            // Keep the page from filling: the holes go again.
            state.PauseTiming();
            unsigned char bounds[8] = {};
            t.table().ImportBounds(uint16_t(t.slot), bounds, sizeof bounds);
            week = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_DeleteOneOccurrence);

// The raw limit: the same bytes read from a file with pread.
void rawRead(benchmark::State& state, size_t bytes) {
    const std::string path = scratch("cyc_raw");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<unsigned char> buf(bytes, 0x5A);
    if (fd < 0 || ::pwrite(fd, buf.data(), bytes, 0) != ssize_t(bytes)) return state.SkipWithError("raw file");
    for (auto _ : state) benchmark::DoNotOptimize(::pread(fd, buf.data(), bytes, 0));
    ::close(fd);
    std::remove(path.c_str());
}
void BM_RawPreadHeader(benchmark::State& state) { rawRead(state, 12); }
void BM_RawPreadTable(benchmark::State& state) { rawRead(state, 65480); }
BENCHMARK(BM_RawPreadHeader);
BENCHMARK(BM_RawPreadTable);

} // namespace
