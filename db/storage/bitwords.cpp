/*
 * Combines, counts, searches and matches bit strings held as byte arrays, a word at a time, with
 * the leftover bytes done singly. Combine and Count go through one shared pointer to a table of
 * functions; the first use sets it to the best table runnable() lists, and UseCode can point it
 * elsewhere. The tables are filled from the same templates, one set per kind of processor, so they
 * differ in speed and not in result. FirstSetFrom and Match bypass the table and read words
 * directly.
 */
#include "db/storage/bitwords.h"

#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NBBITS_X86 1
#endif

namespace nbbits {
namespace {

// The inverse of LoadWord: on a big-endian machine the bytes are swapped so that bit 0 of w lands
// in bit 0 of p[0]. The memcpy allows any alignment.
void storeWord(unsigned char* p, uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    std::memcpy(p, &w, sizeof w);
}

template <short M, typename T>
inline T apply(T t, T s) {
    // The casts after ~ matter for unsigned char, which is promoted to int first: ~0x0F is
    // 0xFFFFFFF0 until it is cut back to 0xF0. The last branch serves every mode without a name,
    // instantiated as -1.
    if constexpr (M == kOr) return t | s;
    else if constexpr (M == kAnd) return t & s;
    else if constexpr (M == kNot) return static_cast<T>(~t);
    else if constexpr (M == kAndNot) return t & static_cast<T>(~s);
    else if constexpr (M == kXor) return t ^ s;
    else return t | static_cast<T>(~s);
}

// The bytes after the last whole word, one at a time.
template <short M>
inline uint32_t combineTail(unsigned char* t, const unsigned char* s, size_t from, size_t n, bool count) {
    uint32_t bits = 0;
    for (size_t i = from; i < n; ++i) {
        // The conditional leaves s[i] unevaluated for kNot, where s may be null.
        const unsigned char v = apply<M, unsigned char>(t[i], M == kNot ? 0 : s[i]);
        t[i] = v;
        if (count) bits += static_cast<uint32_t>(__builtin_popcount(v));
    }
    return bits;
}

#ifdef NBBITS_X86
// Without the instruction the compiler's population count is a library
// call per word: the portable code adds the bits up in place instead.
constexpr bool kPortableHasCount = false;
#else
constexpr bool kPortableHasCount = true;
#endif

// The bits set in a word: the compiler's count (an instruction where the code
// may use one), or the bits added up in pairs, nibbles and bytes.
template <bool Hw>
__attribute__((always_inline)) inline uint64_t ones(uint64_t v) {
    if constexpr (Hw) {
        return static_cast<uint64_t>(__builtin_popcountll(v));
    } else {
        // With 0xFF in the low byte, the pairs become 0xAA (2 in each), the nibbles 0x44 (4 in
        // each), and the byte 0x08.
        v = v - ((v >> 1) & 0x5555555555555555ull);
        v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
        v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
        // The multiplication adds all eight byte counts into the top byte. Their sum is at most
        // 64, so it fits there.
        return (v * 0x0101010101010101ull) >> 56;
    }
}

// The word loop, compiled once for each processor's code below: the
// population count inside it becomes whatever instruction the code may use.
template <short M, bool C, bool Hw>
__attribute__((always_inline)) inline uint32_t combineWords(unsigned char* t, const unsigned char* s,
                                                            size_t n) {
    uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Both words are loaded before the result is stored, so s may be the same buffer as t.
        const uint64_t v = apply<M, uint64_t>(LoadWord(t + i), M == kNot ? 0 : LoadWord(s + i));
        storeWord(t + i, v);
        if constexpr (C) bits += ones<Hw>(v);
    }
    // Here i is the first byte after the last whole word: a length of 20 leaves bytes 16 to 19 to
    // the tail.
    return static_cast<uint32_t>(bits) + combineTail<M>(t, s, i, n, C);
}

template <bool Hw>
__attribute__((always_inline)) inline uint32_t countWords(const unsigned char* p, size_t n) {
    uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) bits += ones<Hw>(LoadWord(p + i));
    for (; i < n; ++i) bits += static_cast<uint64_t>(__builtin_popcount(p[i]));
    return static_cast<uint32_t>(bits);
}

template <short M, bool C>
uint32_t combinePortable(unsigned char* t, const unsigned char* s, size_t n) {
    return combineWords<M, C, kPortableHasCount>(t, s, n);
}

uint32_t countPortable(const unsigned char* p, size_t n) { return countWords<kPortableHasCount>(p, n); }

#ifdef NBBITS_X86

template <short M, bool C>
__attribute__((target("popcnt"))) uint32_t combinePopcnt(unsigned char* t, const unsigned char* s, size_t n) {
    return combineWords<M, C, true>(t, s, n);
}

__attribute__((target("popcnt"))) uint32_t countPopcnt(const unsigned char* p, size_t n) {
    return countWords<true>(p, n);
}

// 256 bits at a time: the bits of each byte are counted through a table of
// the sixteen nibbles (one shuffle per half byte), and the byte counts added
// up per 64-bit lane.
__attribute__((target("avx2"))) inline __m256i countBytes(__m256i v) {
    // The sixteen counts stand twice because the shuffle looks up within each 128-bit half on its
    // own.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2,
                                           1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(v, low));
    // AVX2 has no shift of single bytes, so 16-bit lanes are shifted and the mask then removes the
    // bits that came in from the neighbouring byte.
    const __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
    // A byte count is at most 8, so the byte addition cannot overflow. The sum of differences from
    // zero then totals each group of eight bytes in its 64-bit lane.
    return _mm256_sad_epu8(_mm256_add_epi8(lo, hi), _mm256_setzero_si256());
}

__attribute__((target("avx2"))) inline uint64_t sumLanes(__m256i acc) {
    return static_cast<uint64_t>(_mm256_extract_epi64(acc, 0)) +
           static_cast<uint64_t>(_mm256_extract_epi64(acc, 1)) +
           static_cast<uint64_t>(_mm256_extract_epi64(acc, 2)) +
           static_cast<uint64_t>(_mm256_extract_epi64(acc, 3));
}

template <short M, bool C>
__attribute__((target("avx2,popcnt"))) uint32_t combineAvx2(unsigned char* t, const unsigned char* s,
                                                             size_t n) {
    __m256i acc = _mm256_setzero_si256();
    // All bits set: XOR with it inverts a for kNot and b for the last mode.
    const __m256i ones = _mm256_set1_epi8(-1);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
        const __m256i b = M == kNot ? ones : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        __m256i r;
        // The and-not instruction inverts its first operand, which is why b comes before a in the
        // kAndNot branch below.
        if constexpr (M == kOr) r = _mm256_or_si256(a, b);
        else if constexpr (M == kAnd) r = _mm256_and_si256(a, b);
        else if constexpr (M == kNot) r = _mm256_xor_si256(a, b);
        else if constexpr (M == kAndNot) r = _mm256_andnot_si256(b, a);
        else if constexpr (M == kXor) r = _mm256_xor_si256(a, b);
        else r = _mm256_or_si256(a, _mm256_xor_si256(b, ones));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + i), r);
        if constexpr (C) acc = _mm256_add_epi64(acc, countBytes(r));
    }
    uint64_t bits = C ? sumLanes(acc) : 0;
    // Fewer than 32 bytes remain, at most three words and seven single bytes. A null s, possible
    // for kNot, is passed on without adding an offset to it.
    return static_cast<uint32_t>(bits) + combineWords<M, C, true>(t + i, s ? s + i : nullptr, n - i);
}

__attribute__((target("avx2,popcnt"))) uint32_t countAvx2(const unsigned char* p, size_t n) {
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
        acc = _mm256_add_epi64(acc, countBytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i))));
    return static_cast<uint32_t>(sumLanes(acc)) + countWords<true>(p + i, n - i);
}

#endif

using CombineFn = uint32_t (*)(unsigned char*, const unsigned char*, size_t);
using CountFn = uint32_t (*)(const unsigned char*, size_t);

// The code for each mode, counting or not, of one processor's kind.
struct Code {
    const char* name;
    CountFn count;
    // Indexed by modeIndex(mode), then by 1 for the counting version and 0 for the other.
    CombineFn combine[6][2];
};

// The rows must stay in the order in which modeIndex numbers the modes, or Combine would run the
// wrong operation. The row for -1 is the catch-all OR NOT.
template <template <short, bool> class Pick>
constexpr Code makeCode(const char* name, CountFn count) {
    return Code{name,
                count,
                {{Pick<kOr, false>::fn, Pick<kOr, true>::fn},
                 {Pick<kAnd, false>::fn, Pick<kAnd, true>::fn},
                 {Pick<kNot, false>::fn, Pick<kNot, true>::fn},
                 {Pick<kAndNot, false>::fn, Pick<kAndNot, true>::fn},
                 {Pick<kXor, false>::fn, Pick<kXor, true>::fn},
                 {Pick<-1, false>::fn, Pick<-1, true>::fn}}};
}

// A function template cannot itself be a template argument, so each one is wrapped in a class
// whose fn member makeCode can read.
template <short M, bool C>
struct PickPortable {
    static constexpr CombineFn fn = combinePortable<M, C>;
};
#ifdef NBBITS_X86
template <short M, bool C>
struct PickPopcnt {
    static constexpr CombineFn fn = combinePopcnt<M, C>;
};
template <short M, bool C>
struct PickAvx2 {
    static constexpr CombineFn fn = combineAvx2<M, C>;
};
#endif

const Code kPortable = makeCode<PickPortable>("portable", countPortable);
#ifdef NBBITS_X86
const Code kPopcnt = makeCode<PickPopcnt>("popcnt", countPopcnt);
const Code kAvx2 = makeCode<PickAvx2>("avx2", countAvx2);
#endif

// The codes this processor can run, the best first.
std::vector<const Code*> runnable() {
    // The order matters: current() takes the front, and UseCode takes it for a null name. The
    // portable code is added unconditionally, so the list is never empty.
    std::vector<const Code*> codes;
#ifdef NBBITS_X86
    __builtin_cpu_init();
    // The AVX2 code counts its last bytes with the popcnt instruction, so both features are
    // required.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) codes.push_back(&kAvx2);
    if (__builtin_cpu_supports("popcnt")) codes.push_back(&kPopcnt);
#endif
    codes.push_back(&kPortable);
    return codes;
}

// Returns a reference to the pointer itself so that UseCode can replace it. The processor is
// examined for the default only once, when the static is initialised.
const Code*& current() {
    static const Code* chosen = runnable().front();
    return chosen;
}

const Code& code() { return *current(); }

// Turns the sparse mode values into table rows: 13 (kXor) becomes 4, and an unknown mode such as 7
// becomes 5.
int modeIndex(short mode) {
    switch (mode) {
    case kOr: return 0;
    case kAnd: return 1;
    case kNot: return 2;
    case kAndNot: return 3;
    case kXor: return 4;
    default: return 5;
    }
}

} // namespace

uint32_t Combine(unsigned char* target, const unsigned char* source, size_t length, short mode,
                 bool count) {
    return code().combine[modeIndex(mode)][count ? 1 : 0](target, source, length);
}

uint32_t Count(const unsigned char* bits, size_t length) { return code().count(bits, length); }

int64_t FirstSetFrom(const unsigned char* bits, size_t length, uint64_t from) {
    const uint64_t total = uint64_t(length) * 8;
    // Also covers an empty string, whose total is 0.
    if (from >= total) return -1;
    const size_t words = length / 8;
    size_t w = static_cast<size_t>(from / 64);
    if (w < words) {
        // Hides the bits before from in its first word: from = 70 gives w = 1 and a shift of 6, so
        // bits 64 to 69 are ignored.
        uint64_t v = LoadWord(bits + 8 * w) & (~uint64_t{0} << (from % 64));
        for (;;) {
            if (v) return static_cast<int64_t>(w * 64 + static_cast<size_t>(std::countr_zero(v)));
            if (++w >= words) break;
            v = LoadWord(bits + 8 * w);
        }
        // No whole word had a bit, so the search goes on right after them. When from already lay
        // in the tail, this block is skipped and from stays as given.
        from = uint64_t(words) * 64;
    }
    // The step goes to the first bit of the next byte, 66 to 72 for example, so only the first
    // byte visited can be partly masked.
    for (uint64_t b = from; b < total; b = (b | 7) + 1) {
        const unsigned v = bits[b / 8] & (0xFFu << (b % 8));
        if (v) return static_cast<int64_t>((b & ~uint64_t{7}) + static_cast<unsigned>(std::countr_zero(v)));
    }
    return -1;
}

bool Match(const unsigned char* bits, const unsigned char* mask, size_t length, short mode) {
    // The first word that decides, as the bit-by-bit walk would.
    auto decides = [mode](uint64_t m, uint64_t hit) {
        return (mode == 0 && hit) || (mode == 1 && hit != m) || (mode == 2 && hit);
    };
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const uint64_t m = LoadWord(mask + i);
        if (m && decides(m, LoadWord(bits + i) & m)) return mode == 0;
    }
    for (; i < length; ++i) {
        const uint64_t m = mask[i];
        if (m && decides(m, bits[i] & m)) return mode == 0;
    }
    // No word or byte decided, so the answer is the reverse of the early one. A mask without bits
    // therefore gives false for mode 0 and true for modes 1 and 2.
    return mode != 0;
}

const char* CountingCode() { return code().name; }

bool UseCode(const char* name) {
    for (const Code* c : runnable()) {
        // Only runnable codes are searched, so a name this processor cannot run is refused and the
        // current choice stays.
        if (!name || std::strcmp(c->name, name) == 0) {
            current() = c;
            return true;
        }
    }
    return false;
}

} // namespace nbbits
