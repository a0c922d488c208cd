// What the script-driven fuzz targets of the entry-set and page-map stores
// share: their input is a store made from seed bytes (or a fresh one) and a
// script of operations that reaches the store's code.
//
// Input: byte 0, flags: bit 0 set: the store's files come next, each as a
// little-endian u32 length and that many bytes (record file, then heap file;
// cut to what is left of the input); clear: the store starts empty. The rest
// is the script, read operation by operation through a Script.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"

namespace fuzzscript {

// Reads the operations' bytes; past the end every read gives 0.
class Script {
public:
    Script(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool More() const { return p_ < end_; }
    uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U24() { return U16() | (uint32_t(U8()) << 16); }
    uint32_t U32() { return U16() | (uint32_t(U16()) << 16); }
    const uint8_t* Take(size_t* n) {
        const size_t left = static_cast<size_t>(end_ - p_);
        if (*n > left) *n = left;
        const uint8_t* at = p_;
        p_ += *n;
        return at;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

inline void RemoveStore(const std::string& base, const char* fixedExt, const char* heapExt) {
    std::remove((base + fixedExt).c_str());
    std::remove((base + heapExt).c_str());
}

// Lays the input's store out as files under base (with the two extensions)
// and returns the script that follows; *seeded tells whether the files came
// from the input (else both are removed and the store is to be created).
// base is a name without extension (the store puts its own on it), so it
// holds no dot: fuzzsupport::ScratchBase.
inline Script Begin(const uint8_t* data, size_t size, const std::string& base, const char* fixedExt,
                    const char* heapExt, bool* seeded) {
    Script in(data, size);
    *seeded = (in.U8() & 1) != 0;
    RemoveStore(base, fixedExt, heapExt);
    if (*seeded) {
        for (const char* ext : {fixedExt, heapExt}) {
            size_t n = in.U32();
            const uint8_t* bytes = in.Take(&n);
            fuzzsupport::WriteFile(base + ext, bytes, n);
        }
    }
    return in;
}

} // namespace fuzzscript
