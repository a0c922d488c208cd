// Bit strings worked on a 64-bit word at a time: combining, counting and
// finding set bits. Bit b of a string is bit b % 8 of byte b / 8, so a word
// loaded little-endian holds bits 64 * w .. 64 * w + 63 in its bits 0 .. 63.
//
// Counting uses the processor's population-count instruction (and on x86-64
// its 256-bit vector unit) where it has them: the code for it is chosen once,
// at the first call, from what the processor running the program offers.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nbbits {

// The word at p (any alignment), bit 0 being bit 0 of p[0].
inline uint64_t LoadWord(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// Combining modes: the values of Combine_bit_strings.
constexpr short kOr = 0;
constexpr short kAnd = 1;
constexpr short kNot = 2;    // NOT target; the source is not read
constexpr short kAndNot = 3; // target AND NOT source
constexpr short kXor = 13;
// any other mode: target OR NOT source

// Combines length bytes of target with source in place; source may be the
// target itself, and is not read for kNot (it may then be null). Returns the
// number of bits set in the result when count is true, else 0.
uint32_t Combine(unsigned char* target, const unsigned char* source, size_t length, short mode,
                 bool count);

// The number of bits set in length bytes.
uint32_t Count(const unsigned char* bits, size_t length);

// The first bit set at or after bit `from` of a string of length bytes, or
// -1 when there is none.
int64_t FirstSetFrom(const unsigned char* bits, size_t length, uint64_t from);

// Bit_str_match's test over length bytes: mode 0 true when some mask bit is
// set in bits; mode 1 true when every mask bit is; mode 2 true when none is.
bool Match(const unsigned char* bits, const unsigned char* mask, size_t length, short mode);

// Which code Count and Combine run: "avx2", "popcnt" or "portable".
const char* CountingCode();
// For tests and measurements: runs the named code from now on (nullptr: the
// one chosen for this processor). False, and nothing changed, when the
// processor cannot run it.
bool UseCode(const char* name);

} // namespace nbbits
