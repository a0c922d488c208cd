#include "db/views/bmsearch.h"

#include <cstring>
#include <new>

#include "db/cvdb.h"
#include "db/entries/entrywords.h"

namespace {
constexpr const char* kSource = "bmsearch";
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }
} // namespace

bool IsBoundaryChar(unsigned char c) { return !EntryWordChar(c); }

CVError NBBoyerMooreSearchMgr::SetPattern(const char* pattern) {
    pattern_.reset();
    length_ = 0;
    if (!pattern) {
        CVDBErrorInfo().Set(cverr::kIllegalArgument, kSource, __LINE__);
        return cverr::kIllegalArgument;
    }
    const size_t len = std::strlen(pattern);
    if (len >= kLastMarker) {
        CVDBErrorInfo().Set(cverr::kIllegalArgument, kSource, __LINE__);
        return cverr::kIllegalArgument;
    }
    std::unique_ptr<char[]> copy(new (std::nothrow) char[len + 1]);
    if (!copy) {
        CVDBErrorInfo().Set(cverr::kNoMemory, kSource, __LINE__);
        return cverr::kNoMemory;
    }
    for (size_t i = 0; i <= len; ++i) copy[i] = static_cast<char>(lower(static_cast<unsigned char>(pattern[i])));
    length_ = static_cast<uint16_t>(len);
    std::memset(shifts_, static_cast<int>(len), sizeof shifts_);
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(copy[i]);
        const unsigned char shift = i + 1 == len ? kLastMarker : static_cast<unsigned char>(len - 1 - i);
        shifts_[c] = shift;
        shifts_[upper(c)] = shift;
    }
    pattern_ = std::move(copy);
    return 0;
}

uint16_t NBBoyerMooreSearchMgr::Find(eKpMatchMode mode, const unsigned char* text, uint16_t n) const {
    if (!pattern_ || length_ == 0 || !text) return kNotFound;
    const unsigned len = length_;
    const auto* pat = reinterpret_cast<const unsigned char*>(pattern_.get());
    unsigned end = len - 1;
    for (;;) {
        // Skip to an alignment whose last character is the pattern's.
        while (end < n && shifts_[text[end]] != kLastMarker) end += shifts_[text[end]];
        if (end >= n) return kNotFound;
        // Compare backwards; p is the text position of the first difference.
        long p = -1;
        for (long k = long(len) - 2; k >= 0; --k) {
            const long at = long(end) - (long(len) - 1 - k);
            if (lower(text[at]) != pat[k]) {
                p = at;
                break;
            }
        }
        if (p < 0) {
            const unsigned s = end - len + 1;
            if (mode == eKpAnywhere) return static_cast<uint16_t>(s);
            const bool startsWord = s == 0 || IsBoundaryChar(text[s - 1]);
            const bool endsWord = end + 1 >= n || IsBoundaryChar(text[end + 1]);
            if (startsWord && (mode == eKpWordStart || endsWord)) return static_cast<uint16_t>(s);
            // A rejected occurrence at the very start has no character before
            // it to shift by: the alignment moves on by one.
            if (s == 0) {
                ++end;
                continue;
            }
            p = long(s) - 1;
        }
        // The pattern's last occurrence of text[p] goes under p; when that is
        // no move forward, the alignment moves on by one (by two it could
        // pass over an occurrence right after a rejected one).
        const unsigned c = shifts_[text[p]];
        end = c != kLastMarker && unsigned(p) + c > end ? unsigned(p) + c : end + 1;
    }
}
