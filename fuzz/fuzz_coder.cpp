// Damaged coded records: decoding any bytes into any capacity stays inside
// its buffers, and whatever decodes codes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "db/storage/coder.h"

// Bytes 0 and 1 give the output capacity, bit 0 of byte 2 picks the direction, and the rest is the
// payload; shorter inputs are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Low byte first: 0x10 0x02 gives 0x0210, a capacity of 528.
    const uint16_t cap = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const bool plainInput = data[2] & 1;
    data += 3;
    size -= 3;
    // Clamped before the cast to 16 bits, which would turn a length of 65,536 into 0.
    if (size > 0xFFFF) size = 0xFFFF;
    const uint16_t n = static_cast<uint16_t>(size);

    // Exactly sized buffers so that the sanitizer sees any overrun.
    std::vector<unsigned char> input(data, data + n);
    if (plainInput) {
        std::vector<unsigned char> coded(cap);
        uint16_t got = Compress_buffer(input.data(), coded.data(), n, cap);
        // This result is a code, not a length, so it is ruled out before got serves as one.
        if (got == kCoderNoFit) return 0;
        if (got > cap) std::abort();
        std::vector<unsigned char> back(n);
        uint16_t len = 0;
        if (Decompress_buffer(coded.data(), back.data(), got, n, &len) != 0 || len != n ||
            (n && std::memcmp(back.data(), input.data(), n) != 0))
            std::abort();
    } else {
        std::vector<unsigned char> out(cap);
        uint16_t len = 0;
        if (Decompress_buffer(input.data(), out.data(), n, cap, &len) != 0) return 0;
        if (len > cap) std::abort();
        std::vector<unsigned char> recoded(0xFFFE);
        uint16_t got = Compress_buffer(out.data(), recoded.data(), len, 0xFFFE);
        if (got == kCoderNoFit) return 0;
        std::vector<unsigned char> back(len);
        uint16_t len2 = 0;
        // Compares decoded bytes, not coded ones, since recoded may differ from input. The len
        // test keeps memcmp from the possibly null data() of an empty vector.
        if (Decompress_buffer(recoded.data(), back.data(), got, len, &len2) != 0 || len2 != len ||
            (len && std::memcmp(back.data(), out.data(), len) != 0))
            std::abort();
    }
    // Reached only when no branch above returned early; the cipher works in place, so input stays
    // as the reference.
    std::vector<unsigned char> copy = input;
    Encipher(copy.data(), n);
    Decipher(copy.data(), n);
    if (copy != input) std::abort();
    return 0;
}
