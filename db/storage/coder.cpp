#include "db/storage/coder.h"

#include <cstring>

namespace {

constexpr uint32_t kMaxCount = 4095;
constexpr uint16_t kZeros = 0x8000;
constexpr uint16_t kOnes = 0x9000;
constexpr uint16_t kLiteral = 0xA000;

// The coded output: every word is checked against the capacity before it goes
// out, together with the bytes that follow it.
class CodedOutput {
public:
    CodedOutput(unsigned char* dst, uint32_t cap) : dst_(dst), cap_(cap) {}
    bool Word(uint16_t word, const unsigned char* literals = nullptr, uint32_t n = 0) {
        if (len_ + 2 + n > cap_) return false;
        dst_[len_] = static_cast<unsigned char>(word & 0xFF);
        dst_[len_ + 1] = static_cast<unsigned char>(word >> 8);
        if (n) std::memcpy(dst_ + len_ + 2, literals, n);
        len_ += 2 + n;
        return true;
    }
    // A run of n bytes of one kind; the last word may carry a single-bit byte
    // (its top bits given as lastTop).
    bool Run(uint16_t top, uint32_t n, uint16_t lastTop) {
        while (n > kMaxCount) {
            if (!Word(static_cast<uint16_t>(top | kMaxCount))) return false;
            n -= kMaxCount;
        }
        return Word(static_cast<uint16_t>(lastTop | n));
    }
    bool Literals(const unsigned char* p, uint32_t n) {
        while (n > 0) {
            uint32_t part = n > kMaxCount ? kMaxCount : n;
            if (!Word(static_cast<uint16_t>(kLiteral | part), p, part)) return false;
            p += part;
            n -= part;
        }
        return true;
    }
    uint32_t Length() const { return len_; }

private:
    unsigned char* dst_;
    uint32_t cap_;
    uint32_t len_ = 0;
};

// The bit number of a byte with exactly one bit set, else -1.
int singleBit(unsigned char b) {
    if (b == 0 || (b & (b - 1)) != 0) return -1;
    int k = 0;
    while (!(b & 1)) {
        b >>= 1;
        ++k;
    }
    return k;
}

// Eight bytes at p, in the machine's order (only compared, never stored).
uint64_t load8(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether any of the eight bytes of v is 0.
bool anyZeroByte(uint64_t v) {
    constexpr uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    return ((v - kLow) & ~v & kHigh) != 0;
}

// The first byte 0x00 or 0xFF at or after i (len when none): eight bytes
// are looked at in one step while none of them is.
uint32_t nextRunByte(const unsigned char* p, uint32_t i, uint32_t len) {
    while (i + 8 <= len) {
        const uint64_t v = load8(p + i);
        if (anyZeroByte(v) || anyZeroByte(~v)) break;
        i += 8;
    }
    while (i < len && p[i] != 0x00 && p[i] != 0xFF) ++i;
    return i;
}

// The end of the run of byte b (0x00 or 0xFF) that goes on at j.
uint32_t runEnd(const unsigned char* p, uint32_t j, uint32_t len, unsigned char b) {
    const uint64_t all = b ? ~uint64_t{0} : 0;
    while (j + 8 <= len && load8(p + j) == all) j += 8;
    while (j < len && p[j] == b) ++j;
    return j;
}

} // namespace

uint16_t Compress_buffer(const unsigned char* src, unsigned char* dst, uint16_t srcLen,
                         uint16_t dstCap) {
    if (srcLen == 0) return 0;
    // A coded length of 0xFFFF could not be told from the no-fit answer.
    CodedOutput out(dst, dstCap < kCoderNoFit ? dstCap : kCoderNoFit - 1u);
    const uint32_t len = srcLen;
    uint32_t i = 0;
    uint32_t litStart = 0; // start of the literal stretch being gathered
    while (i < len) {
        i = nextRunByte(src, i, len);
        if (i >= len) break;
        unsigned char b = src[i];
        uint32_t j = runEnd(src, i, len, b);
        uint32_t run = j - i;
        if (run <= 3 && j < len) { // short runs join the literal stretch
            i = j;
            continue;
        }
        if (!out.Literals(src + litStart, i - litStart)) return kCoderNoFit;
        uint16_t top = b == 0 ? kZeros : kOnes;
        uint16_t lastTop = top;
        int k = -1;
        if (b == 0 && run > 3 && j < len) k = singleBit(src[j]);
        if (k >= 0) {
            lastTop = static_cast<uint16_t>(k << 12);
            ++j; // the single-bit byte is consumed by the word
        }
        if (!out.Run(top, run, lastTop)) return kCoderNoFit;
        i = j;
        litStart = j;
    }
    if (!out.Literals(src + litStart, len - litStart)) return kCoderNoFit;
    return static_cast<uint16_t>(out.Length());
}

CVError Decompress_buffer(const unsigned char* src, unsigned char* dst, uint16_t srcLen,
                          uint16_t dstCap, uint16_t* outLen) {
    uint32_t in = 0, produced = 0;
    const uint32_t cap = dstCap;
    if (outLen) *outLen = 0;
    while (in < srcLen) {
        if (srcLen - in < 2) return cverr::kDamaged212; // a word cut in half
        uint16_t word = static_cast<uint16_t>(src[in] | (src[in + 1] << 8));
        in += 2;
        uint32_t n = word & 0x0FFF;
        unsigned top = word >> 12;
        if (top <= 0x7) {
            if (n + 1 > cap - produced) return cverr::kDamaged212;
            if (n) std::memset(dst + produced, 0, n);
            dst[produced + n] = static_cast<unsigned char>(1u << top);
            produced += n + 1;
        } else if (top == 0x8 || top == 0x9) {
            if (n > cap - produced) return cverr::kDamaged212;
            if (n) std::memset(dst + produced, top == 0x8 ? 0x00 : 0xFF, n);
            produced += n;
        } else {
            if (n > cap - produced || n > srcLen - in) return cverr::kDamaged212;
            if (n) std::memcpy(dst + produced, src + in, n);
            produced += n;
            in += n;
        }
    }
    if (outLen) *outLen = static_cast<uint16_t>(produced);
    return 0;
}

void Encipher(unsigned char* buf, unsigned short count) {
    for (unsigned i = 0; i < count; ++i)
        buf[i] = static_cast<unsigned char>((buf[i] >> 1) | (buf[i] << 7));
}

void Decipher(unsigned char* buf, unsigned short count) {
    for (unsigned i = 0; i < count; ++i)
        buf[i] = static_cast<unsigned char>((buf[i] << 1) | (buf[i] >> 7));
}
