// Record files and the general-record store: allocation, writing, reading and
// freeing of records with their locks, and writes and reads of general records.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/storage/fixedlen.h"
#include "db/storage/recmgr.h"

namespace {

// The process id in the path keeps two runs at the same time off each other's files. Within one
// process the name alone tells them apart, so each benchmark passes its own.
std::string scratch(const char* name) {
    return "/tmp/bench_" + std::string(name) + "_" + std::to_string(::getpid());
}

// Allocate with the update lock, write under the exclusive lock, read under a
// read lock, free: one round per iteration.
void BM_RecordFileRound(benchmark::State& state) {
    const std::string path = scratch("recs") + ".efl";
    std::remove(path.c_str());
    CVErrorMgr errors;
    NBFixedLenFileMgr file(&errors);
    CVFileSpec spec(path.c_str());
    if (file.Create(&spec, 128, 100000, 1, CVFile::kShareDenyNone)) {
        state.SkipWithError("create failed");
        return;
    }
    unsigned char img[128] = {};
    for (auto _ : state) {
        int32_t n = -1;
        // The record comes back already holding the update lock. The exclusive lock is taken on
        // top of it for the write, and the two are released in reverse order.
        file.AllocRec(eLockUpdate, &n);
        file.LockRec(n, eLockExclusive, 1);
        file.WriteRec(n, img, sizeof img);
        file.LockRec(n, eLockExclusive, 0);
        file.LockRec(n, eLockUpdate, 0);
        file.LockRec(n, eLockShared, 1);
        file.ReadRec(n, img, sizeof img);
        file.LockRec(n, eLockShared, 0);
        // Freeing in each round keeps the count of live records from growing with the number of
        // iterations.
        file.FreeRec(n);
    }
    file.Close();
    std::remove(path.c_str());
}
BENCHMARK(BM_RecordFileRound);

// Reads of live records under a read lock each.
void BM_RecordFileLockedRead(benchmark::State& state) {
    const std::string path = scratch("reads") + ".efl";
    std::remove(path.c_str());
    CVErrorMgr errors;
    NBFixedLenFileMgr file(&errors);
    CVFileSpec spec(path.c_str());
    file.Create(&spec, 128, 100000, 1, CVFile::kShareDenyNone);
    unsigned char img[128] = {};
    // The flag is raised only while the 1000 records are set up, and goes back to 0 before the
    // timed loop.
    file.SetFlushFlag(1, nullptr);
    for (int i = 0; i < 1000; ++i) {
        int32_t n = -1;
        file.AllocRec(eLockNone, &n);
        file.WriteRec(n, img, sizeof img);
    }
    file.SetFlushFlag(0, nullptr);
    int32_t n = 0;
    for (auto _ : state) {
        // Steps through 1 to 1000 and wraps: 0 gives 1, 999 gives 1000, 1000 gives 1. The numbers
        // from AllocRec are not kept, so this relies on a new file numbering its records from 1
        // without gaps.
        n = n % 1000 + 1;
        file.LockRec(n, eLockShared, 1);
        benchmark::DoNotOptimize(file.ReadRec(n, img, sizeof img));
        file.LockRec(n, eLockShared, 0);
    }
    file.Close();
    std::remove(path.c_str());
}
BENCHMARK(BM_RecordFileLockedRead);

// Member order matters: base is built before the constructor body uses it, and errors before db,
// which takes its address and is destroyed first.
struct Store {
    explicit Store(const char* name) : base(scratch(name)), db(&errors, nullptr) {
        std::remove((base + ".gfl").c_str());
        std::remove((base + ".gvl").c_str());
        CVFileSpec spec(base.c_str());
        ok = db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6) == 0;
    }
    ~Store() {
        // Closes while db is still alive and before the files are removed. This also runs when a
        // benchmark returns early because ok is false.
        db.GetRecordMgr().Close();
        std::remove((base + ".gfl").c_str());
        std::remove((base + ".gvl").c_str());
    }
    std::string base;
    CVErrorMgr errors;
    NBDatabase db;
    bool ok = false;
};

// Whole-body writes of general records (read with the update lock, write).
void BM_GeneralRecordWrite(benchmark::State& state) {
    Store s("genw");
    if (!s.ok) {
        state.SkipWithError("create failed");
        return;
    }
    NBRecordMgr& store = s.db.GetRecordMgr();
    const eRecTypes type = state.range(1) ? (2028 | kRecCompressible) : 2023;
    std::vector<int32_t> recs(64);
    for (auto& n : recs) store.AllocRec(type, eLockNone, &n);
    std::vector<unsigned char> body(static_cast<size_t>(state.range(0)), 0);
    // Sets every seventh byte to the low eight bits of its index, so index 259 holds 3; the rest
    // stay zero.
    for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<unsigned char>(i);
    size_t k = 0;
    for (auto _ : state) {
        int32_t n = recs[k++ % recs.size()];
        unsigned short got = 0, written = 0;
        // A nonzero result from either call ends the run, and a failed read skips the write. Both
        // use the same buffer.
        if (store.ReadRec(n, body.data(), 0, 0, eLockUpdate, &got, static_cast<unsigned short>(body.size())) ||
            store.WriteRec(n, body.data(), 0, static_cast<unsigned short>(body.size()), 1, eLockNone, &written)) {
            state.SkipWithError("write failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    // Counts the body once per iteration, though it is both read and written.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// Each pair is the body length and the type choice. Lengths are cast to unsigned short, so they
// must not exceed 65535: 70000 would become 4464.
BENCHMARK(BM_GeneralRecordWrite)->Args({90, 0})->Args({3072, 0})->Args({3072, 1});

// Whole-body reads of general records without a kept lock.
void BM_GeneralRecordRead(benchmark::State& state) {
    Store s("genr");
    if (!s.ok) {
        state.SkipWithError("create failed");
        return;
    }
    NBRecordMgr& store = s.db.GetRecordMgr();
    const eRecTypes type = state.range(1) ? (2028 | kRecCompressible) : 2023;
    std::vector<unsigned char> body(static_cast<size_t>(state.range(0)), 0);
    std::vector<int32_t> recs(64);
    // Here the allocation is given the body length, so the timed loop needs no write first.
    for (auto& n : recs) store.AllocRecSet(type, &n, static_cast<unsigned short>(body.size()), 0);
    size_t k = 0;
    for (auto _ : state) {
        unsigned short got = 0;
        benchmark::DoNotOptimize(store.ReadRec(recs[k++ % recs.size()], body.data(), 0, 0, eLockNone,
                                               &got, static_cast<unsigned short>(body.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GeneralRecordRead)->Args({90, 0})->Args({3072, 0})->Args({3072, 1});

} // namespace
