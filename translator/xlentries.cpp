// The entry phase: every old entry record becomes a 128-byte record of the
// current format, its display part is rebuilt in the current layout and its
// text part copied with its length checked.
#include <cstring>

#include "db/storage/coder.h"
#include "db/storage/lebytes.h"
#include "translator/xlengine.h"

namespace xlate {

using nble::Put16;
using nble::Put32;
using nble::U16;
using nble::U32;

namespace {
// Entry record offsets.
constexpr unsigned kStatus = 0, kType = 20, kAlarm = 28, kCreatedHigh = 38, kTextLen = 44, kOwner = 52,
                   kPeople = 68, kDisplayRef = 88, kTextRef = 96;
constexpr uint16_t kPeopleType = 3;
// The characters of a text part start behind its first 14 bytes, so the search for the closing
// zero starts there.
constexpr unsigned kPartHeader = 14;
// A coded display part may take at most 3,711 bytes, less than the 3,747 of a plain one, so the
// stored length alone tells the two apart.
constexpr unsigned kCodedDisplayRoom = 3711;
static_assert(kV10EntrySize + 8 == kEntrySize, "a version 1 record widens by one reference");

// The fixed part of the display mapping: {new offset, old offset, bytes}.
struct Move {
    unsigned to, from, n;
};
// The old bytes 0 to 399 are taken without a gap, but each 32-byte field gets 90 bytes in the new
// part: the field at 24 stays there, while what followed it at old 56 lands at 114. The 58 bytes
// between are not written, so the target must be zeroed beforehand. Both old formats share this
// stretch, which ends at new 806.
constexpr Move kCommonMoves[] = {{0, 0, 14},     {14, 14, 8},    {22, 22, 2},    {24, 24, 32},
                                 {114, 56, 6},   {120, 62, 128}, {248, 190, 32}, {338, 222, 6},
                                 {344, 228, 32}, {434, 260, 32}, {524, 292, 32}, {614, 324, 32},
                                 {704, 356, 6},  {710, 362, 32}, {800, 394, 6}};
// The last 1,528 bytes move as one block; the old formats differ only in where it starts, 1401 or
// 1801.
constexpr unsigned kTailOffset = 2219, kTailBytes = 1528;
static_assert(kTailOffset + kTailBytes == kDisplaySize, "the tail ends the part");
static_assert(1401 + kTailBytes == kV10DisplaySize && 1801 + kTailBytes == kCVABDisplaySize,
              "the old tails end their parts");
// Six phones of 47 bytes fill 1937 up to 2219 exactly, so one more phone or a longer one would run
// into the tail.
constexpr unsigned kPhones = 6, kNewPhone = 1937, kNewPhoneSize = 47, kOldPhoneSize = 45;
static_assert(kNewPhone + kPhones * kNewPhoneSize <= kTailOffset, "phones lie before the tail");

// A part is written the way the entry store keeps every part: in 16-byte
// steps, scrambled, never coded by the heap, the block's kind the part's and
// its owner the entry's own record number (an old block marked compressible
// would otherwise be coded again, which the store refuses to read).
void SetPartHeader(unsigned char* h, uint16_t kind, uint32_t record) {
    h[2] = 0;
    h[3] = 0x02;
    Put16(h + 4, kind);
    Put32(h + 6, record);
}

// The two buffers must be separate, since memcpy does not allow the overlap that remapping in
// place would bring.
void Apply(const Move* moves, size_t count, const unsigned char* from, unsigned char* to) {
    for (size_t i = 0; i < count; ++i) std::memcpy(to + moves[i].to, from + moves[i].from, moves[i].n);
}

// Each phone is moved by itself because the spacing differs: in a version 1 part, index 2 goes
// from 1131 + 90 = 1221 to 1937 + 94 = 2031. The two bytes a phone gains keep the zeros of the new
// part.
void CopyPhones(const unsigned char* oldPart, unsigned oldFirst, unsigned char* newPart) {
    for (unsigned i = 0; i < kPhones; ++i)
        std::memcpy(newPart + kNewPhone + kNewPhoneSize * i, oldPart + oldFirst + kOldPhoneSize * i, kOldPhoneSize);
}
} // namespace

// Opens eight zero bytes at 104. The last reference has to move first, or the copy from 104 to 112
// would overwrite it. The display and text references at 88 and 96 lie before the gap, so their
// offsets hold for both record sizes. The record must have room for 128 bytes.
void CVTranslateV10::widenEntry(unsigned char* record) const {
    std::memmove(record + 120, record + 112, 8);
    std::memmove(record + 112, record + 104, 8);
    std::memset(record + 104, 0, 8);
}

const char* CVTranslateV10::oldExtension(int index) const {
    return index >= 0 && index < eXlateFiles ? kV10Extensions[index] : "";
}

void CVTranslateV10::copyTypeFields(const unsigned char* o, unsigned char* n, bool people) const {
    if (!people) {
        // These 1,001 bytes run from old 400 to 1401, where the tail begins, so no old byte is
        // left out.
        std::memcpy(n + 806, o + 400, 1001);
        return;
    }
    // The old bytes 400 to 1130 are again taken without a gap, while the new part keeps zeros at
    // 1019 to 1043 and 1144 to 1518. The last move ends at 1937, where the phones start.
    static constexpr Move kPeople[] = {{806, 400, 213}, {1044, 613, 100}, {1519, 713, 161}, {1680, 874, 11},
                                       {1691, 885, 198}, {1889, 1083, 11}, {1900, 1094, 37}};
    Apply(kPeople, std::size(kPeople), o, n);
    CopyPhones(o, 1131, n);
}

// From 806 on, an address-book part for people already has the current spacing up to the phones,
// so one copy reaches 1937 and only the phones need new spacing.
void CVTranslateCVAB::copyTypeFields(const unsigned char* o, unsigned char* n, bool people) const {
    if (!people) {
        std::memcpy(n + 806, o + 400, 1401);
        return;
    }
    std::memcpy(n + 806, o + 400, 1131);
    CopyPhones(o, 1531, n);
}

// The heap files are members because the part methods use them too, so they are closed here on
// success and failure alike. The heap header is copied only after a pass without error.
CVError CVTranslateEngine::translateEntries() {
    if (report("Entry")) return cverr::kCancelled;
    CVError rc = translateEntryFile();
    oldEvl_.CloseFile();
    newEvl_.CloseFile();
    if (!rc) rc = copyVarFileHeader(eEvl, eEvl);
    return rc;
}

// Goes through the old records in order and writes record n back as record n, even when it is
// deleted or marked unconvertible, so entry numbers do not change.
CVError CVTranslateEngine::translateEntryFile() {
    CVFile newEfl, oldEfl;
    const unsigned create = CVFile::kReadWrite | CVFile::kCreate | CVFile::kTruncate | CVFile::kBinary;
    CVError rc = newEfl.OpenFile(newPath(eEfl).c_str(), create, CVFile::kShareExclusive);
    if (!rc) rc = newEvl_.OpenFile(newPath(eEvl).c_str(), create, CVFile::kShareExclusive);
    const unsigned read = CVFile::kReadOnly | CVFile::kBinary;
    if (!rc) rc = oldEfl.OpenFile(oldPath(eEfl).c_str(), read, CVFile::kShareExclusive);
    if (!rc) rc = oldEvl_.OpenFile(oldPath(eEvl).c_str(), read, CVFile::kShareExclusive);
    if (rc) return rc;

    unsigned char header[kFixedHeaderSize];
    unsigned short got = 0;
    rc = oldEfl.Read(header, kFixedHeaderSize, &got);
    if (rc || got != kFixedHeaderSize) return cverr::kReadError;
    FixedHeader fh = FixedHeader::Decode(header);
    const long total = ProgressTotal(fh);
    // Only the record length changes; the record counts carry over because the loop neither drops
    // nor adds records.
    fh.recLen = kEntrySize;
    fh.Encode(header);
    uint32_t put = 0;
    rc = newEfl.WriteAt(0, header, kFixedHeaderSize, &put);
    if (!rc && put != kFixedHeaderSize) rc = cverr::kWriteError;
    if (rc) return rc;

    const unsigned oldSize = oldEntrySize();
    for (uint32_t n = 1;; ++n) {
        // Zeroed for each record, so the last 8 bytes are defined when only 120 are read.
        unsigned char rec[kEntrySize] = {};
        got = 0;
        const CVError rr = oldEfl.Read(rec, uint16_t(oldSize), &got);
        if (got == 0) break; // the end, or a read that gives nothing
        if (got != oldSize) return cverr::kReadError;
        (void)rr;
        if (cycle(long(n), total)) return cverr::kCancelled;
        // This test comes before the one for deleted records, so a deleted record with a value
        // below 16 is marked unconvertible as well.
        if (U16(rec + kCreatedHigh) < 16) {
            Put16(rec + kStatus, kStatusUnconvertible);
        } else if (U16(rec + kStatus) != kStatusDeleted) {
            const bool people = U16(rec + kType) == kPeopleType;
            if (people) Put32(rec + kPeople, convertPeopleLong(U32(rec + kPeople)));
            // The length counts the closing zero, so an empty text has length 1.
            if (U16(rec + kTextLen) == 0) Put16(rec + kTextLen, 1);
            const uint16_t owner = U16(rec + kOwner);
            // Only the upper 11 bits are replaced: 65475 is (2046 << 5) | 3 and becomes (1 << 5) |
            // 3 = 35.
            if ((owner >> 5) == 2046) Put16(rec + kOwner, uint16_t((1 << 5) | (owner & 0x1F)));
            widenEntry(rec);
            CVError part = translateDisplayPart(people, n, rec + kDisplayRef);
            if (part == cverr::kNoMemory) return part;
            if (!part) part = translateTextPart(n, rec, rec + kTextRef);
            if (part == cverr::kNoMemory) return part;
            if (part) {
                // A write that failed ends the phase; a part that cannot be
                // read or converted marks its entry.
                if (part == cverr::kWriteError || part == cverr::kDiskFull || part == cverr::kDatabaseFull)
                    return part;
                Put16(rec + kStatus, kStatusUnconvertible);
            } else if ((U32(rec + kAlarm) & 0x7FF) != 2047) {
                // Low 11 bits of 2047 mean no alarm time. A number beyond the set's range is left
                // out of the set, but its record is still written.
                if (n < uint32_t(CVTranslatorEntrySet::kMembers)) alarms_.AddMember(int32_t(n));
            }
        }
        // The product is formed in 64 bits so that high record numbers do not overflow; record 3
        // goes to 20 + 2 * 128 = 276.
        rc = newEfl.WriteAt(kFixedHeaderSize + int64_t(n - 1) * kEntrySize, rec, kEntrySize, &put);
        if (!rc && put != kEntrySize) rc = cverr::kWriteError;
        if (rc) return rc;
    }
    rc = newEvl_.FlushFile();
    if (!rc) rc = newEfl.FlushFile();
    return rc;
}

// The old and the new part pass through the same work buffer, so the old one is first moved out to
// oldPart. The reference is changed only after the new block has been written.
CVError CVTranslateEngine::translateDisplayPart(bool people, uint32_t record, unsigned char* ref) {
    const unsigned oldSize = oldDisplaySize();
    uint16_t len = 0;
    CVError rc = readVarRecord(oldEvl_, U32(ref + 4), U16(ref + 2), &len);
    if (rc) return rc;
    unsigned char* const body = buffer_.get() + kBlockHeaderSize;
    unsigned char oldPart[kCVABDisplaySize] = {};
    // A length equal to the full size means a plain part; any other is taken as coded and must
    // expand to exactly that size.
    if (len == oldSize) {
        std::memcpy(oldPart, body, oldSize);
    } else {
        uint16_t out = 0;
        if (Decompress_buffer(body, oldPart, len, uint16_t(oldSize), &out) || out != oldSize)
            return cverr::kDamaged212;
    }
    unsigned char part[kDisplaySize] = {};
    Apply(kCommonMoves, std::size(kCommonMoves), oldPart, part);
    copyTypeFields(oldPart, part, people);
    std::memcpy(part + kTailOffset, oldPart + displayTail(), kTailBytes);
    // The tests read the new part, where these offsets are the same for both old formats. Byte 44
    // is the last of the 45 bytes copied per phone, and one phone with it set is enough.
    if (people && record < uint32_t(CVTranslatorEntrySet::kMembers)) {
        // The entry's own number: a damaged part header may name another.
        if (part[1889]) marked_.AddMember(int32_t(record));
        for (unsigned i = 0; i < kPhones; ++i)
            if (part[kNewPhone + kNewPhoneSize * i + 44]) {
                textPhones_.AddMember(int32_t(record));
                break;
            }
    }
    SetPartHeader(buffer_.get(), 200, record);
    uint16_t n = uint16_t(kDisplaySize);
    const uint16_t c = Compress_buffer(part, body, uint16_t(kDisplaySize), uint16_t(kCodedDisplayRoom));
    if (c == kCoderNoFit || c == 0)
        std::memcpy(body, part, kDisplaySize);
    else
        n = c;
    uint32_t pos = 0;
    rc = writeVarRecord(newEvl_, n, &pos, nullptr);
    if (rc) return rc;
    Put16(ref + 2, n);
    Put32(ref + 4, pos);
    return 0;
}

// A reference length of zero means the entry has no text, and the reference stays as it is.
// Otherwise the body is written unchanged, and only the entry's text length and the reference's
// position may change.
CVError CVTranslateEngine::translateTextPart(uint32_t record, unsigned char* entry, unsigned char* ref) {
    const uint16_t refLen = U16(ref + 2);
    if (refLen == 0) return 0;
    uint16_t len = 0;
    CVError rc = readVarRecord(oldEvl_, U32(ref + 4), refLen, &len);
    if (rc) return rc;
    unsigned char* const body = buffer_.get() + kBlockHeaderSize;
    // The text ends at its zero, which must lie within the record read.
    if (len <= kPartHeader) return cverr::kDamaged208;
    const void* zero = std::memchr(body + kPartHeader, 0, len - kPartHeader);
    if (!zero) return cverr::kDamaged208;
    // L counts the characters and the zero: a zero at body + 20 gives 20 - 14 + 1 = 7. An entry
    // length of 5 is then raised to 7, while 9 claims more text than there is and fails.
    const uint16_t L = uint16_t(static_cast<const unsigned char*>(zero) - (body + kPartHeader) + 1);
    const uint16_t field = U16(entry + kTextLen);
    if (field > L) return cverr::kDamaged208;
    if (field < L) Put16(entry + kTextLen, L);
    SetPartHeader(buffer_.get(), 201, record);
    uint32_t pos = 0;
    rc = writeVarRecord(newEvl_, len, &pos, nullptr);
    if (rc) return rc;
    Put32(ref + 4, pos);
    return 0;
}

} // namespace xlate
