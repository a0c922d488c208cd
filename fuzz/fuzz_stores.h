// What the fuzz targets of the entry-set and page-map stores share.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/kernel/kalert.h"

// Answers every question the cautious way, so that no retry loop runs on.
class SilentSink : public kernel::AlertSink {
public:
    int Show(const std::string&, const std::string*, unsigned style) override {
        return kernel::CautiousAnswer(style);
    }
};

// Writes head and then data as the whole file.
inline void WriteFile(const std::string& path, const uint8_t* head, size_t headSize,
                      const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (headSize) std::fwrite(head, 1, headSize, f);
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// The input as one store of a record file and a heap file: the record file
// holds one live record (recLen bytes of data), the heap file is the rest of
// data whole. Returns the base name (without extension).
inline std::string WriteStore(const char* name, const char* fixedExt, const char* heapExt,
                              uint16_t recLen, int32_t maxRecs, const uint8_t* data, size_t size) {
    // File ID 1, the record length, the maximum and one live record.
    unsigned char header[20] = {1, 0, static_cast<unsigned char>(recLen), static_cast<unsigned char>(recLen >> 8)};
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<unsigned char>(uint32_t(maxRecs) >> (8 * i));
    header[8] = 1;
    const std::string base = std::string("/tmp/") + name + "." + std::to_string(::getpid());
    WriteFile(base + fixedExt, header, sizeof header, data, recLen);
    WriteFile(base + heapExt, nullptr, 0, data + recLen, size - recLen);
    return base;
}

inline void RemoveStore(const std::string& base, const char* fixedExt, const char* heapExt) {
    std::remove((base + fixedExt).c_str());
    std::remove((base + heapExt).c_str());
}

// Whether the section blocks a damaged record names, before and after a
// write, lie apart. When two sections' blocks overlap, one section's write
// (or the freeing of another's old block) lands in the other's bytes, and
// nothing can be said of what reads back.

template <class Slot, int N>
bool DistinctBlocks(const Slot (&before)[N], const Slot (&after)[N]) {
    const Slot* all[2 * N];
    for (int i = 0; i < N; ++i) {
        all[i] = &before[i];
        all[N + i] = &after[i];
    }
    for (int i = 0; i < 2 * N; ++i)
        for (int j = 0; j < 2 * N; ++j) {
            const Slot &a = *all[i], &b = *all[j];
            if (i % N != j % N && a.pos && b.pos && a.pos <= b.pos &&
                b.pos < uint64_t(a.pos) + a.length + 10)
                return false;
        }
    return true;
}
