/*
 * Implements the base index key: a fixed byte buffer with a current length and an occurrence flag,
 * compared bytewise. The key bytes proper come first, and after them either a tie-breaker or an
 * occurrence suffix, so both start at keyLength_. Methods that change the flag set the current
 * length with it, and the comparisons rely on the two agreeing.
 */
#include "db/storage/keys.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr int kMaxKeyLength = NBKey::kMaxBytes - NBKey::kOccurrenceBytes;

// memcmp promises only the sign of its result, so this reduces it to -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

} // namespace

NBKey::NBKey(short keyLength, bool hasTieBreaker)
    : hasTieBreaker_(hasTieBreaker ? 1 : 0),
      keyLength_(static_cast<int16_t>(std::clamp<int>(keyLength, 0, kMaxKeyLength))) {
    applyLengthRule(false);
}

void NBKey::BuildFromEntry(const stEntryFixedInfo&, const stEntryDisplayInfo&) {}
void NBKey::BuildFromDate(un_date_time, short) {}
void NBKey::BuildMaxForDate(un_date_time) {}
void NBKey::BuildMinForDate(un_date_time) {}
un_date_time NBKey::GetDate() const { return un_date_time(0); }
void NBKey::GetKeyAsText(NBDatabase*, char*, short) const {}
short NBKey::GetKeyClassNumber() const { return kOtherClassNumber; }

std::unique_ptr<NBKey> NBKey::NewKey() const {
    return std::unique_ptr<NBKey>(new (std::nothrow) NBKey(keyLength_, hasTieBreaker_ != 0));
}

// Leaves the bytes alone. Key length 8 with tie-breakers gives 12 unflagged and 14 flagged;
// without tie-breakers it is 8 either way.
void NBKey::applyLengthRule(bool occurrence) {
    occurrence_ = occurrence ? 1 : 0;
    curLength_ = static_cast<int16_t>(keyLength_ +
                                      (hasTieBreaker_ ? (occurrence ? kOccurrenceBytes : kTieBreakerBytes) : 0));
}

void NBKey::SetToMaxValue() {
    // Must come first, since the fill below uses the current length it sets.
    applyLengthRule(true);
    std::memset(bytes_, 0, sizeof bytes_);
    std::memset(bytes_, 0xFF, size_t(curLength_));
}

void NBKey::SetToMinValue() {
    applyLengthRule(false);
    std::memset(bytes_, 0, sizeof bytes_);
}

// Bytes past n keep their old content, and keyLength_ does not change. With n = 0 the key becomes
// empty and equals any stored bytes in Compare.
void NBKey::BuildFromBytes(const unsigned char* bytes, int n) {
    n = std::clamp(n, 0, kMaxBytes);
    if (n > 0 && !bytes) return;
    if (n > 0) std::memcpy(bytes_, bytes, size_t(n));
    occurrence_ = 0;
    curLength_ = static_cast<int16_t>(n);
}

void NBKey::GetBytes(unsigned char* buf, int n) const {
    if (!buf || n <= 0) return;
    if (curLength_ < n) std::memset(buf, 0, size_t(n));
    std::memcpy(buf, bytes_, size_t(std::min<int>(curLength_, n)));
}

// An 8-byte key equals a 12-byte item with the same first 8 bytes, while a 14-byte key with the
// same first 12 is greater. A shorter key is never less merely for being shorter.
int NBKey::Compare(const unsigned char* bytes, int n) const {
    if (n < 0) n = 0;
    const int m = std::min<int>(curLength_, n);
    if (m > 0) {
        if (!bytes) return 1;
        if (const int c = std::memcmp(bytes_, bytes, size_t(m))) return sign(c);
    }
    return curLength_ <= n ? 0 : 1;
}

int NBKey::CompareNoTB(const NBKey& other) const {
    const int m = std::min<int>(keyLength_, other.keyLength_);
    if (m > 0)
        if (const int c = std::memcmp(bytes_, other.bytes_, size_t(m))) return sign(c);
    return keyLength_ > other.keyLength_ ? 1 : 0;
}

int NBKey::Compare(const NBKey& other) const {
    // One key holds a tie-breaker where the other holds a notice code, so comparing those bytes
    // would mean nothing; the flag decides instead.
    if (CompareNoTB(other) == 0 && (occurrence_ != 0) != (other.occurrence_ != 0))
        return occurrence_ ? 1 : -1;
    return Compare(other.bytes_, other.curLength_);
}

uint32_t NBKey::GetIndexTieBreaker() const { return nbbe::U32(bytes_ + keyLength_); }

void NBKey::SetIndexTieBreaker(uint32_t tieBreaker) {
    nbbe::Put32(bytes_ + keyLength_, tieBreaker);
    occurrence_ = 0;
    curLength_ = static_cast<int16_t>(keyLength_ + kTieBreakerBytes);
}

void NBKey::setOccurrenceSuffix(uint16_t advanceNotice, int32_t recNum) {
    // Notice 0 is stored as 0xFFFE and notice 3 as 0xFFFB, so among otherwise equal keys the
    // longer notice sorts first.
    nbbe::Put16(bytes_ + keyLength_, static_cast<uint16_t>(-int(advanceNotice) - 2));
    nbbe::Put32(bytes_ + keyLength_ + 2, static_cast<uint32_t>(recNum));
    occurrence_ = 1;
    curLength_ = static_cast<int16_t>(keyLength_ + kOccurrenceBytes);
}

// "Bob" becomes B, O, B and two zero bytes. Characters outside a-z are copied unchanged, whatever
// the locale.
void NBKey::putName(unsigned char* dst, const char* text) {
    std::memset(dst, 0, 5);
    for (int i = 0; text && i < 5 && text[i]; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        dst[i] = c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
    }
}

// The signed cast restores the negative code: 0xFFFB reads as -5, which is notice 3.
int16_t NBKey::suffixNoticeCode() const { return static_cast<int16_t>(nbbe::U16(bytes_ + keyLength_)); }

int32_t NBKey::suffixRecNum() const { return static_cast<int32_t>(nbbe::U32(bytes_ + keyLength_ + 2)); }
