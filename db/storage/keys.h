// Index keys: the short byte strings by which every index of a database orders
// its entries, compared bytewise. Numbers in a key are stored big-endian, so
// that bytewise order is numeric order; a date-time is its packed 32-bit value
// (minute, day, month, year from the low bits up), so that bytewise order is
// chronological order and a minute of 2047 (no time) sorts after every time
// of its day.
//
// A key has the fixed key length of its class (4 to 13 bytes). A key of an
// index with tie-breakers carries 4 more bytes, the index's own tie-breaker
// (big-endian). A key built from one occurrence of a recurring entry carries
// instead a 6-byte occurrence suffix (a 16-bit notice code, -n - 2 for the
// advance notice n, then the entry's record number, both big-endian) and the
// occurrence flag; such keys, the maximum key and keys built from an entry
// that recurs are flagged and are never stored in an index (IsStorable).
//
// The key classes of the indexes live in datekeys.h (the date-ordered
// indexes) and entrykeys.h (people names, note positions, unique entry IDs,
// phone numbers).
#pragma once
#include <cstdint>
#include <memory>
#include <new>

#include "os/cvdate.h"

class NBDatabase;
struct stEntryFixedInfo;
struct stEntryDisplayInfo;

// Big-endian numbers inside key bytes.
namespace nbbe {
inline uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t U32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void Put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void Put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
} // namespace nbbe

class NBKey {
public:
    static constexpr int kMaxBytes = 30;
    static constexpr int kTieBreakerBytes = 4;
    static constexpr int kOccurrenceBytes = 6;
    // GetKeyClassNumber of the people alpha keys and of every other class.
    static constexpr short kPeopleClassNumber = 5;
    static constexpr short kOtherClassNumber = 7;

    // A key of keyLength bytes proper (at most 24, so that the occurrence
    // suffix fits), for an index with or without tie-breakers: every byte
    // zero, the occurrence flag clear.
    NBKey(short keyLength, bool hasTieBreaker);
    virtual ~NBKey() = default;
    NBKey(const NBKey&) = default;
    NBKey& operator=(const NBKey&) = default;

    // --- Building ---
    // The key of a stored entry from its fixed record and display part; the
    // occurrence flag is set when the class files recurring entries by their
    // occurrences and the entry recurs. The base does nothing.
    virtual void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display);
    // The date keys build from a date-time and an entry type (255: keep the
    // type byte), and the lowest and highest keys of a date's day. The base
    // does nothing.
    virtual void BuildFromDate(un_date_time date, short type);
    virtual void BuildMaxForDate(un_date_time date);
    virtual void BuildMinForDate(un_date_time date);
    // The date-time a date key holds; 0 for keys without one.
    virtual un_date_time GetDate() const;
    // A display text of the key for the user, at most length - 1 characters;
    // the base writes nothing.
    virtual void GetKeyAsText(NBDatabase* db, char* buf, short length) const;
    // 5 for the people alpha keys, 7 for every other class.
    virtual short GetKeyClassNumber() const;
    // A new empty key of the same class, key length and tie-breaker setting;
    // null when memory is short.
    virtual std::unique_ptr<NBKey> NewKey() const;
    // The greatest key of its index: flagged, every byte up to the current
    // length 0xFF (the key length, plus 6 with tie-breakers), the rest 0.
    virtual void SetToMaxValue();
    // The smallest key: not flagged, every byte 0, the current length the
    // key length (plus 4 with tie-breakers).
    virtual void SetToMinValue();

    // Copies n bytes (cut to 30) as the key; the current length is n and the
    // occurrence flag clear. Null bytes with n > 0 are refused (no change).
    void BuildFromBytes(const unsigned char* bytes, int n);
    // Copies min(current length, n) key bytes into buf; when the key is
    // shorter than n, buf is first cleared.
    void GetBytes(unsigned char* buf, int n) const;

    // --- Comparing: negative, zero or positive ---
    // The first min(current length, n) bytes as unsigned bytes; when those
    // are equal, 0 if the key is not longer than n, else the key is greater.
    // So a key without its tie-breaker equals every stored item whose key
    // bytes equal it, whatever the tie-breaker.
    int Compare(const unsigned char* bytes, int n) const;
    // The key bytes proper (without tie-breakers) over the shorter key length;
    // when equal, this key is greater if its key length is the larger.
    int CompareNoTB(const NBKey& other) const;
    // As CompareNoTB; when that gives 0 and exactly one key is flagged, the
    // flagged one is the greater; otherwise Compare(other's bytes, other's
    // current length).
    int Compare(const NBKey& other) const;

    // --- The index's tie-breaker (keys of an index with tie-breakers) ---
    // The 4 bytes after the key bytes proper, big-endian.
    uint32_t GetIndexTieBreaker() const;
    // Writes them and makes the key the length of a stored item (flag clear).
    void SetIndexTieBreaker(uint32_t tieBreaker);

    bool HasTieBreaker() const { return hasTieBreaker_ != 0; }
    bool IsOccurrence() const { return occurrence_ != 0; }
    // False for flagged keys (occurrences, the maximum key, keys of an entry
    // that recurs): an index stores none of them.
    bool IsStorable() const { return occurrence_ == 0; }
    short KeyLength() const { return keyLength_; }
    short CurLength() const { return curLength_; }
    // The length of a stored item: the key length, plus 4 with tie-breakers.
    short ItemLength() const { return short(keyLength_ + (hasTieBreaker_ ? kTieBreakerBytes : 0)); }
    const unsigned char* Bytes() const { return bytes_; }

protected:
    // A new key of class K for NewKey; null when memory is short.
    template <typename K>
    static std::unique_ptr<NBKey> makeKey() {
        return std::unique_ptr<NBKey>(new (std::nothrow) K());
    }
    // Sets the occurrence flag and the current length that goes with it: the
    // key length, plus 6 (flagged) or 4 with tie-breakers.
    void applyLengthRule(bool occurrence);
    // Sets the flag and writes the occurrence suffix after the key bytes
    // proper: the current length becomes the key length + 6.
    void setOccurrenceSuffix(uint16_t advanceNotice, int32_t recNum);
    // The five name bytes of the people keys: the first five characters of
    // text (at most five are read), zero from the first NUL on, letters a-z
    // in capitals; null gives zeros.
    static void putName(unsigned char* dst, const char* text);
    // The notice code and record number of the suffix.
    int16_t suffixNoticeCode() const;
    int32_t suffixRecNum() const;

    int16_t hasTieBreaker_;
    int16_t occurrence_ = 0;
    unsigned char bytes_[kMaxBytes] = {};
    int16_t keyLength_;
    int16_t curLength_ = 0;
};
