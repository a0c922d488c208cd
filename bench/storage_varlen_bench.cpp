// Heap files: mixes of allocations and frees over the size classes, writes
// and reads of plain, coded and scrambled blocks, and the recovery scan.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "db/storage/varlen.h"

namespace {

std::string scratch(const char* name) {
    return "/tmp/bench_" + std::string(name) + "_" + std::to_string(::getpid()) + ".gvl";
}

// A heap file created empty for one benchmark and removed after it; commits
// deferred so that the file system's flushes are not what is measured.
struct Scratch {
    explicit Scratch(const char* name) : path(scratch(name)), spec(path.c_str()) {
        std::remove(path.c_str());
        ok = heap.Create(&spec, 2, CVFile::kShareDenyNone) == 0;
        heap.SetFlushFlag(1, nullptr);
    }
    ~Scratch() {
        heap.Close();
        std::remove(path.c_str());
    }
    std::string path;
    CVFileSpec spec;
    NBVarLenFileMgr heap;
    bool ok = false;
};

allocRecFlags plainStorage() {
    allocRecFlags s;
    s.kind = 2001;
    return s;
}

// Keeps about range(0) blocks live: each iteration frees one at random and
// allocates one of a random length up to range(1) bytes.
void BM_HeapAllocFreeMix(benchmark::State& state) {
    Scratch f("mix");
    if (!f.ok) {
        state.SkipWithError("create failed");
        return;
    }
    const allocRecFlags s = plainStorage();
    std::mt19937 rng(7);
    const unsigned maxLen = static_cast<unsigned>(state.range(1));
    std::vector<int64_t> live;
    for (int64_t i = 0; i < state.range(0); ++i) {
        int64_t pos = -1;
        f.heap.AllocRec(static_cast<unsigned short>(rng() % maxLen), s, &pos);
        live.push_back(pos);
    }
    for (auto _ : state) {
        size_t k = rng() % live.size();
        f.heap.FreeRec(live[k]);
        f.heap.AllocRec(static_cast<unsigned short>(rng() % maxLen), s, &live[k]);
    }
    state.counters["file_kb"] = static_cast<double>(f.heap.FileLength()) / 1024.0;
}
BENCHMARK(BM_HeapAllocFreeMix)->Args({100, 200})->Args({1000, 200})->Args({1000, 8000});

// Whole-body replacement and read-back of one block of range(0) bytes, stored
// plain, coded (mostly zero data) or scrambled.
void heapWriteRead(benchmark::State& state, uint8_t flags, bool sparse) {
    Scratch f("rw");
    if (!f.ok) {
        state.SkipWithError("create failed");
        return;
    }
    allocRecFlags s = plainStorage();
    s.flags = flags;
    const unsigned short n = static_cast<unsigned short>(state.range(0));
    std::vector<unsigned char> data(n), back(n);
    for (unsigned i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(sparse ? (i % 97 ? 0 : 1) : i * 13);
    int64_t pos = -1;
    f.heap.AllocRec(n, s, &pos);
    for (auto _ : state) {
        unsigned short written = 0, got = 0;
        f.heap.WriteRec(pos, n, data.data(), 0, n, 1, &pos, s, &written);
        f.heap.ReadRec(pos, back.data(), 0, n, s, &got);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n * 2);
}
void BM_HeapWriteReadPlain(benchmark::State& state) { heapWriteRead(state, kVLenUnit16, false); }
void BM_HeapWriteReadCoded(benchmark::State& state) {
    heapWriteRead(state, kVLenUnit16 | kVLenCompressible, true);
}
void BM_HeapWriteReadScrambled(benchmark::State& state) {
    heapWriteRead(state, kVLenUnit16 | kVLenEnciphered, false);
}
BENCHMARK(BM_HeapWriteReadPlain)->Arg(128)->Arg(8192);
BENCHMARK(BM_HeapWriteReadCoded)->Arg(128)->Arg(8192);
BENCHMARK(BM_HeapWriteReadScrambled)->Arg(128)->Arg(8192);

class CountingFilter : public NBVarLenScanFilter {
public:
    short AcceptData(const unsigned char*, unsigned short) override { return 1; }
    short AcceptHeader() override { return 1; }
};

// A full recovery scan of a file of range(0) blocks of 300 bytes.
void BM_HeapScan(benchmark::State& state) {
    Scratch f("scan");
    if (!f.ok) {
        state.SkipWithError("create failed");
        return;
    }
    const allocRecFlags s = plainStorage();
    std::vector<unsigned char> data(300, 0x41), dst(65535);
    for (int64_t i = 0; i < state.range(0); ++i) {
        int64_t pos = -1;
        unsigned short w = 0;
        f.heap.AllocRec(300, s, &pos);
        f.heap.WriteRec(pos, 300, data.data(), 0, 300, 1, &pos, s, &w);
    }
    CountingFilter filter;
    for (auto _ : state) {
        f.heap.StartScan(nullptr);
        unsigned short got = 0;
        while (f.heap.NextRec(dst.data(), 65535, &got, &filter) == 0) {}
        f.heap.StopScan();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.heap.FileLength());
}
BENCHMARK(BM_HeapScan)->Arg(1000);

} // namespace
