// Finding one search word in a text without regard to case (A-Z), anywhere,
// at the start of a word or as a whole word: the Horspool form of
// Boyer-Moore, with a shift per text byte under the pattern's last position
// and one marker value for the pattern's last character. Words are cut by the
// boundary rule of the word lists: blanks, control characters and ASCII
// punctuation (0x00-0x2F, 0x3A-0x40, 0x5B-0x60, 0x7B-0x7F) end a word;
// digits, letters and every byte from 0x80 up belong to one.
#pragma once
#include <cstdint>
#include <memory>

#include "os/cverror.h"

// How a search word must sit in a text.
enum eKpMatchMode : int16_t {
    eKpWholeWord = 0,
    eKpWordStart = 1,
    eKpAnywhere = 2,
};

// Whether the byte ends a word.
bool IsBoundaryChar(unsigned char c);

class NBBoyerMooreSearchMgr {
public:
    // The shift that marks the pattern's last character; patterns are
    // shorter.
    static constexpr unsigned kLastMarker = 255;
    static constexpr uint16_t kNotFound = 0xFFFF;

    NBBoyerMooreSearchMgr() = default;
    NBBoyerMooreSearchMgr(const NBBoyerMooreSearchMgr&) = delete;
    NBBoyerMooreSearchMgr& operator=(const NBBoyerMooreSearchMgr&) = delete;

    // Replaces the pattern (NUL-ended) and rebuilds the shift table. 111 when
    // the copy cannot be made, 215 for no pattern or one of 255 characters or
    // more (its shifts would meet the marker); the object then has no pattern.
    CVError SetPattern(const char* pattern);
    // The position of the first occurrence in the first n bytes of text that
    // sits as the mode asks; 0xFFFF when there is none, or no pattern, or an
    // empty one. The text may hold NULs (a NUL ends a word).
    uint16_t Find(eKpMatchMode mode, const unsigned char* text, uint16_t n) const;

    uint16_t Length() const { return length_; }
    const char* Pattern() const { return pattern_.get(); }

private:
    uint16_t length_ = 0;
    unsigned char shifts_[256] = {};
    std::unique_ptr<char[]> pattern_;
};
