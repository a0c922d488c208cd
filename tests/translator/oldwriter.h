// Builds old databases by hand, byte by byte: fixed files (20-byte header,
// records), heap files (1,296-byte header, blocks of {10-byte header,
// stored bytes} in 16-byte steps, optionally coded and scrambled), entry
// records, display and text parts of the version 1 and address-book layouts.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "db/storage/coder.h"
#include "db/storage/lebytes.h"

namespace xltest {

using Bytes = std::vector<unsigned char>;

constexpr unsigned kOldHeapHeader = 1296;
constexpr unsigned kBlockHeader = 10;
constexpr unsigned kV10Entry = 120;
constexpr unsigned kV10Display = 2929;
constexpr unsigned kCVABDisplay = 3329;
static_assert(kV10Entry == 104 + 16, "a version 1 record ends with two references");
static_assert(kV10Display == 1401 + 1528 && kCVABDisplay == 1801 + 1528, "the tails end the parts");

inline void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A heap file: records appended as blocks.
class HeapWriter {
public:
    HeapWriter() : bytes_(kOldHeapHeader, 0) {
        nble::Put16(bytes_.data(), 7);                // kind
        nble::Put32(bytes_.data() + 2, 1234);         // free bytes (cleared by the copy)
        nble::Put32(bytes_.data() + 10, 0xAABBCCDD);  // a free-list head (cleared)
        nble::Put32(bytes_.data() + 650, 3);          // a count (cleared)
    }
    // The record's position (block offset + 10). coded: the run-length coder
    // at the heap level; enciphered: scrambled.
    uint32_t add(const Bytes& body, bool coded = false, bool enciphered = false, uint16_t kind = 2000,
                 uint32_t owner = 0) {
        Bytes stored = body;
        if (coded) {
            stored.assign(body.size() + 64, 0);
            const uint16_t n = Compress_buffer(body.data(), stored.data(), uint16_t(body.size()),
                                               uint16_t(stored.size()));
            stored.resize(n);
        }
        if (enciphered) Encipher(stored.data(), uint16_t(stored.size()));
        const uint32_t at = uint32_t(bytes_.size());
        unsigned char h[kBlockHeader] = {};
        nble::Put16(h, uint16_t(stored.size()));
        h[2] = coded ? 0x80 : 0;
        h[3] = uint8_t((coded ? 0x01 : 0) | (enciphered ? 0x02 : 0));
        nble::Put16(h + 4, kind);
        nble::Put32(h + 6, owner);
        bytes_.insert(bytes_.end(), h, h + kBlockHeader);
        bytes_.insert(bytes_.end(), stored.begin(), stored.end());
        while ((bytes_.size() - at) % 16) bytes_.push_back(0);
        return at + kBlockHeader;
    }
    Bytes& bytes() { return bytes_; }

private:
    Bytes bytes_;
};

// A fixed file of records of one length.
inline Bytes FixedFile(uint16_t id, uint16_t recLen, const std::vector<Bytes>& records, int32_t firstDeleted = 0) {
    Bytes b(20, 0);
    int32_t live = 0, deleted = 0;
    for (const Bytes& r : records) (nble::U16(r.data()) == 2 ? deleted : live)++;
    nble::Put16(b.data(), id);
    nble::Put16(b.data() + 2, recLen);
    nble::Put32(b.data() + 4, 100000);
    nble::Put32(b.data() + 8, uint32_t(live));
    nble::Put32(b.data() + 12, uint32_t(firstDeleted));
    nble::Put32(b.data() + 16, uint32_t(deleted));
    for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}

// A pattern byte for position i of a part: different from its neighbours and
// never zero, so that any misplaced copy shows.
inline unsigned char Pattern(unsigned i, unsigned seed) { return uint8_t(((i * 7 + seed * 13) % 251) + 1); }

// An entry record of `size` bytes with the fields the conversion looks at.
struct OldEntry {
    uint16_t status = 261;
    uint16_t type = 1;
    uint32_t alarm = 2047; // minute field 2047: no alarm time
    uint16_t createdHigh = 0x1F00;
    uint16_t textLen = 0;
    uint16_t owner = 2 << 5;
    uint32_t people = 77;
    Bytes display; // stored as the display record (empty: no part)
    bool displayCoded = false; // coded at the part level (shorter than the old size)
    bool heapCoded = false, heapEnciphered = false;
    Bytes text; // the text part, header included (empty: none)
    uint64_t oldWords = 0x1111222233334444ull, newWords = 0x5555666677778888ull;
    // Nonzero: the record number the record and its parts' headers carry
    // (bytes 2 to 15 of the record repeated at the start of each part).
    uint32_t number = 0;
    // An entry that passes the engine's checks once translated: version
    // 100, no recurrence slot, the reserved words set, valid dates, the
    // parts' kinds in their headers and a short text copied into the
    // display part (needs number).
    bool wellFormed = false;
};

inline Bytes EntryRecord(OldEntry& e, unsigned size, HeapWriter& heap) {
    Bytes r(size, 0);
    nble::Put16(r.data(), e.status);
    for (unsigned i = 2; i < 20; ++i) r[i] = uint8_t(i);
    nble::Put16(r.data() + 20, e.type);
    nble::Put32(r.data() + 28, e.alarm);
    nble::Put16(r.data() + 38, e.createdHigh);
    nble::Put16(r.data() + 44, e.textLen);
    nble::Put16(r.data() + 52, e.owner);
    nble::Put32(r.data() + 68, e.people);
    if (e.number) {
        nble::Put32(r.data() + 2, e.number);
        if (e.display.size() >= 14) std::memcpy(e.display.data(), r.data() + 2, 14);
        if (e.text.size() >= 14) std::memcpy(e.text.data(), r.data() + 2, 14);
    }
    if (e.wellFormed) {
        nble::Put16(r.data() + 14, 100);           // version
        nble::Put32(r.data() + 32, 0x7CB10FFFu);   // created: 1995-01-01, no time
        nble::Put32(r.data() + 36, 0x7CB10FFFu);   // modified
        nble::Put16(r.data() + 42, 0xFFFF);        // no recurrence slot
        nble::Put16(r.data() + 46, 1);
        nble::Put16(r.data() + 48, 1);
        if (e.display.size() >= 14) {
            std::memcpy(e.display.data(), r.data() + 2, 12);
            nble::Put16(e.display.data() + 12, 200);
            const size_t textAt = e.display.size() - 1528 + 504;
            if (e.text.size() > 15 && e.text.size() - 15 < 1024)
                std::memcpy(e.display.data() + textAt, e.text.data() + 14, e.text.size() - 14);
        }
        if (e.text.size() >= 14) {
            std::memcpy(e.text.data(), r.data() + 2, 12);
            nble::Put16(e.text.data() + 12, 201);
        }
    }
    if (!e.display.empty()) {
        Bytes stored = e.display;
        if (e.displayCoded) {
            Bytes c(e.display.size() + 64);
            c.resize(Compress_buffer(e.display.data(), c.data(), uint16_t(e.display.size()), uint16_t(c.size())));
            stored = c;
        }
        const uint32_t pos = heap.add(stored, e.heapCoded, e.heapEnciphered, 200, e.number);
        nble::Put16(r.data() + 88, 0xBEEF);
        nble::Put16(r.data() + 90, uint16_t(stored.size()));
        nble::Put32(r.data() + 92, pos);
    }
    if (!e.text.empty()) {
        const uint32_t pos = heap.add(e.text, false, true, 201, e.number);
        nble::Put16(r.data() + 96, 0xFACE);
        nble::Put16(r.data() + 98, uint16_t(e.text.size()));
        nble::Put32(r.data() + 100, pos);
    }
    const unsigned words = size - 16;
    for (int i = 0; i < 8; ++i) {
        r[words + i] = uint8_t(e.oldWords >> (8 * i));
        r[words + 8 + i] = uint8_t(e.newWords >> (8 * i));
    }
    return r;
}

// A display part of the old layout for record n.
inline Bytes DisplayPart(unsigned size, uint32_t n, unsigned seed) {
    Bytes d(size);
    for (unsigned i = 0; i < size; ++i) d[i] = Pattern(i, seed);
    nble::Put32(d.data(), n);
    return d;
}

// A text part: the 14-byte header, then the text and its zero.
inline Bytes TextPart(const std::string& text, unsigned extra = 0) {
    const std::string s = std::string(14, '!') + text + std::string(1, '\0') + std::string(extra, 'Z');
    return Bytes(s.begin(), s.end());
}

// Reads a record of the new heap file as the engine stores it (deciphered,
// expanded at the heap level): its bytes, or empty when the block is broken.
inline Bytes HeapRecord(const Bytes& heap, uint32_t pos, unsigned expected) {
    if (pos < kBlockHeader || pos > heap.size()) return {};
    const unsigned char* h = heap.data() + pos - kBlockHeader;
    const uint16_t stored = nble::U16(h);
    if (pos + stored > heap.size()) return {};
    Bytes b(heap.begin() + pos, heap.begin() + pos + stored);
    if (h[3] & 0x02) Decipher(b.data(), stored);
    if (h[2] & 0x80) {
        Bytes out(expected);
        uint16_t n = 0;
        if (Decompress_buffer(b.data(), out.data(), stored, uint16_t(expected), &n) || n != expected) return {};
        return out;
    }
    return b;
}

} // namespace xltest
