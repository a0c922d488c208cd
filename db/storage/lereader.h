// Reading a stored stream of little-endian numbers and NUL-ended texts from a
// buffer that may be damaged: every read checks that its bytes lie before the
// end, and the first one that does not (or a number out of its range, or a
// text without its NUL) marks the stream bad; reads after that give zeros and
// move nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "db/storage/lebytes.h"

namespace nble {

struct Reader {
    const unsigned char* p;
    const unsigned char* end;
    bool bad = false;

    // True when n more bytes are there (and nothing went wrong before).
    bool have(size_t n) {
        if (bad || size_t(end - p) < n) bad = true;
        return !bad;
    }
    uint16_t u16() {
        if (!have(2)) return 0;
        const uint16_t v = U16(p);
        p += 2;
        return v;
    }
    uint32_t u32() {
        if (!have(4)) return 0;
        const uint32_t v = U32(p);
        p += 4;
        return v;
    }
    // A u16 that must lie in 0..max.
    uint16_t upTo(uint16_t max) {
        const uint16_t v = u16();
        if (v > max) bad = true;
        return v;
    }
    // n bytes: their start, null when they are not there.
    const unsigned char* bytes(size_t n) {
        if (!have(n)) return nullptr;
        const unsigned char* at = p;
        p += n;
        return at;
    }
    // A NUL-ended text: its start and its length without the NUL.
    const char* text(size_t* length) {
        *length = 0;
        if (bad) return nullptr;
        const void* nul = std::memchr(p, 0, size_t(end - p));
        if (!nul) {
            bad = true;
            return nullptr;
        }
        const char* t = reinterpret_cast<const char*>(p);
        *length = size_t(static_cast<const unsigned char*>(nul) - p);
        p += *length + 1;
        return t;
    }
};

} // namespace nble
