/*
 * Reads the source to its end into memory, then looks at the first bytes to choose between a plain
 * copy and expansion. Output is written only once Expand has succeeded in full, so a damaged
 * stream puts nothing into dst, while a failed write may leave part of the data there.
 */
#include "platform/kernel/klzcopy.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/kernel/kfile.h"

namespace kernel {

namespace {
constexpr unsigned char kMagic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr unsigned kHeader = 14; // magic, mode 'A', a character, 32-bit length
constexpr unsigned kWindow = 4096;
constexpr uint32_t kChunk = 32768;

// Reads everything left in src; false on a read error.
bool ReadRest(int src, std::vector<unsigned char>* out) {
    unsigned char buf[kChunk];
    for (;;) {
        uint32_t done = 0;
        const int rc = FileRead(src, buf, kChunk, &done);
        out->insert(out->end(), buf, buf + done);
        if (rc) return false;
        if (done == 0) return true;
    }
}

int64_t WriteOut(int dst, const std::vector<unsigned char>& data) {
    size_t at = 0;
    while (at < data.size()) {
        const uint32_t n = uint32_t(std::min<size_t>(kChunk, data.size() - at));
        uint32_t done = 0;
        // A short write counts as a failure even when no error came back.
        if (FileWrite(dst, data.data() + at, n, &done) || done != n) return kLzWriteError;
        at += n;
    }
    return int64_t(data.size());
}

// Expands the LZSS data behind the header: a flag byte, then eight items,
// each a literal (flag bit 1) or a two-byte reference into the 4,096-byte
// window (12-bit position, 4-bit length - 3). The window starts filled with
// spaces and is written from position 4,096 - 16.
bool Expand(const unsigned char* p, size_t n, uint32_t expected, std::vector<unsigned char>* out) {
    unsigned char window[kWindow];
    std::memset(window, ' ', sizeof window);
    unsigned pos = kWindow - 16;
    size_t i = 0;
    // Eight references take 17 bytes with their flag byte and give at most 8 * 18 = 144, under
    // nine per input byte. The bound keeps a large length in the header from reserving memory the
    // data could not fill.
    out->reserve(std::min<size_t>(expected, n * 9));
    while (i < n) {
        const unsigned flags = p[i++];
        for (int bit = 0; bit < 8 && i < n; ++bit) {
            if (flags & (1u << bit)) {
                const unsigned char c = p[i++];
                out->push_back(c);
                window[pos] = c;
                pos = (pos + 1) % kWindow;
            } else {
                if (i + 1 >= n) return false;
                // The bytes F0 F2 give position FF0 (4,080) and length 2 + 3 = 5.
                unsigned at = p[i] | ((p[i + 1] & 0xF0u) << 4);
                const unsigned len = (p[i + 1] & 0x0Fu) + 3;
                i += 2;
                // Goes one byte at a time because a reference may run into its own output: after a
                // literal x at 4,080, five bytes from 4,080 read x each time.
                for (unsigned k = 0; k < len; ++k) {
                    const unsigned char c = window[at];
                    at = (at + 1) % kWindow;
                    out->push_back(c);
                    window[pos] = c;
                    pos = (pos + 1) % kWindow;
                }
            }
            if (out->size() > expected) return false;
        }
    }
    return out->size() == expected;
}
} // namespace

int64_t LzCopy(int src, int dst) {
    if (src < 0) return kLzBadInHandle;
    if (dst < 0) return kLzBadOutHandle;
    std::vector<unsigned char> data;
    try {
        if (!ReadRest(src, &data)) return kLzReadError;
        if (data.size() < kHeader || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
            return WriteOut(dst, data);
        if (data[8] != 'A') return kLzUnknownAlgorithm;
        // The length is stored low byte first: 00 01 00 00 is 256.
        const uint32_t expected = uint32_t(data[10]) | (uint32_t(data[11]) << 8) | (uint32_t(data[12]) << 16) |
                                  (uint32_t(data[13]) << 24);
        std::vector<unsigned char> out;
        if (!Expand(data.data() + kHeader, data.size() - kHeader, expected, &out)) return kLzReadError;
        return WriteOut(dst, out);
    } catch (const std::bad_alloc&) {
        return kLzGlobalAlloc;
    }
}

} // namespace kernel
