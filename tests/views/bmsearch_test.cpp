// The Boyer-Moore search against a matcher that tries every position.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "db/views/bmsearch.h"

namespace {

// Checks the searcher against a plain matcher that shares none of its code. The helpers fold ASCII
// letters and define word boundaries; bruteFind applies them at each position in turn and find
// turns the searcher's answer into the same form, so the two can be compared directly.
// Hand-written cases and pattern length limits come first, then all small inputs and long random
// ones. A match is the first position that also satisfies the mode, with -1 for none.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
// ASCII characters other than digits and letters, NUL and underscore included. Bytes from 0x80 are
// not boundaries, so accented letters in a single-byte character set do not split a word.
bool boundary(unsigned char c) {
    return c <= 0x2F || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7F);
}

// The first position where the pattern sits in the text as the mode asks.
int bruteFind(const std::string& pat, const std::string& text, eKpMatchMode mode) {
    // Without this an empty pattern would match at position 0, while the searcher reports nothing
    // for it.
    if (pat.empty()) return -1;
    // Adding on the left avoids the unsigned wrap that text.size() - pat.size() would give for a
    // text shorter than the pattern.
    for (size_t s = 0; s + pat.size() <= text.size(); ++s) {
        bool same = true;
        for (size_t i = 0; i < pat.size() && same; ++i)
            same = lower(static_cast<unsigned char>(text[s + i])) == lower(static_cast<unsigned char>(pat[i]));
        if (!same) continue;
        const bool starts = s == 0 || boundary(static_cast<unsigned char>(text[s - 1]));
        const size_t e = s + pat.size();
        const bool ends = e == text.size() || boundary(static_cast<unsigned char>(text[e]));
        // A match that fails the mode does not end the search. For "ab" as a whole word in "abab
        // ab", position 0 is followed by a letter, position 2 is preceded by one, and 5 is
        // returned.
        if (mode == eKpAnywhere || (mode == eKpWordStart && starts) || (mode == eKpWholeWord && starts && ends))
            return int(s);
    }
    return -1;
}

int find(NBBoyerMooreSearchMgr& bm, eKpMatchMode mode, const std::string& text) {
    // The length is passed as 16 bits and 0xFFFF means not found, so texts must stay shorter than
    // that; the longest here has 2999 bytes. Passing a length also lets a text contain NULs.
    const uint16_t r = bm.Find(mode, reinterpret_cast<const unsigned char*>(text.data()), uint16_t(text.size()));
    return r == 0xFFFF ? -1 : int(r);
}

constexpr eKpMatchMode kModes[] = {eKpWholeWord, eKpWordStart, eKpAnywhere};

TEST(BoyerMoore, EdgeCases) {
    struct {
        const char* pattern;
        std::string text;
        // Expected positions for the three modes, -1 for none. "a" in "banana a" is found at 1
        // anywhere, but at 7 as a word or the start of one.
        int whole, start, anywhere;
    } cases[] = {
        {"pie", "apple pie", 6, 6, 6},
        {"pie", "pies", -1, 0, 0},
        {"pie", "apple-pie", 6, 6, 6},
        {"ie", "pie", -1, -1, 1},
        {"PIE", "Pie", 0, 0, 0},
        {"pie", std::string("cat\0pie\0", 8), 4, 4, 4},
        {"pie", "", -1, -1, -1},
        {"pie", "pi", -1, -1, -1},
        {"ab", "abab ab", 5, 0, 0},
        {"a", "banana a", 7, 7, 1},
        {"\xe9t\xe9", "\xe9t\xe9s \xe9t\xe9", 5, 0, 0}, // bytes from 0x80 belong to words
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + std::string(" in ") + c.text);
        NBBoyerMooreSearchMgr bm;
        // Set once for all three searches, so a search must leave the pattern usable for the next.
        ASSERT_EQ(bm.SetPattern(c.pattern), 0);
        EXPECT_EQ(find(bm, eKpWholeWord, c.text), c.whole);
        EXPECT_EQ(find(bm, eKpWordStart, c.text), c.start);
        EXPECT_EQ(find(bm, eKpAnywhere, c.text), c.anywhere);
    }
}

// No pattern, an empty one or one that would meet the 255 marker: nothing
// is read and nothing found.
TEST(BoyerMoore, MissingEmptyOrOverlongPatternFindsNothing) {
    NBBoyerMooreSearchMgr bm;
    const unsigned char text[] = "abc";
    EXPECT_EQ(bm.Find(eKpAnywhere, text, 3), 0xFFFF);
    EXPECT_EQ(bm.Find(eKpAnywhere, nullptr, 3), 0xFFFF);
    ASSERT_EQ(bm.SetPattern(""), 0);
    EXPECT_EQ(bm.Find(eKpAnywhere, text, 3), 0xFFFF);
    // 255 characters are refused and no pattern is left behind, so the search of 300 letters below
    // finds nothing although it would contain the pattern.
    EXPECT_EQ(bm.SetPattern(std::string(255, 'a').c_str()), cverr::kIllegalArgument);
    EXPECT_EQ(bm.Pattern(), nullptr);
    const std::string many(300, 'a');
    EXPECT_EQ(bm.Find(eKpAnywhere, reinterpret_cast<const unsigned char*>(many.data()), 300), 0xFFFF);
    // 254 is the longest length accepted. In 300 equal letters it sits at 0, yet nowhere as a
    // whole word, because a letter adjoins it at every position; a full stop right after it makes
    // it one.
    ASSERT_EQ(bm.SetPattern(std::string(254, 'a').c_str()), 0);
    EXPECT_EQ(find(bm, eKpAnywhere, many), 0);
    EXPECT_EQ(find(bm, eKpWholeWord, many), -1);
    EXPECT_EQ(find(bm, eKpWholeWord, std::string(254, 'A') + "."), 0);
    EXPECT_EQ(bm.SetPattern(nullptr), cverr::kIllegalArgument);
}

// Every pattern of up to 3 and every text of up to 6 characters over an
// alphabet of letters in both cases, a boundary character and a NUL.
TEST(BoyerMoore, AgreesWithTryingEveryPositionOnAllSmallCases) {
    // The explicit length keeps the NUL as the fifth character.
    const std::string alphabet("aAb \0", 5);
    // Extends each string by every character while the list grows, shortest first. Strings of
    // maxLen are not extended, which ends the loop: length 3 gives 1 + 5 + 25 + 125 = 156 strings,
    // length 6 gives 19531.
    auto all = [&](unsigned maxLen) {
        std::vector<std::string> out{""};
        for (size_t from = 0; from < out.size(); ++from)
            if (out[from].size() < maxLen)
                for (char c : alphabet) out.push_back(out[from] + c);
        return out;
    };
    const std::vector<std::string> texts = all(6);
    for (const std::string& pat : all(3)) {
        // SetPattern takes a C string, so a NUL would cut the pattern short and the two sides
        // would search for different things.
        if (pat.empty() || pat.find('\0') != std::string::npos) continue;
        NBBoyerMooreSearchMgr bm;
        ASSERT_EQ(bm.SetPattern(pat.c_str()), 0);
        for (const std::string& text : texts)
            for (eKpMatchMode mode : kModes)
                ASSERT_EQ(find(bm, mode, text), bruteFind(pat, text, mode))
                    << "pattern '" << pat << "' text of " << text.size() << " mode " << mode;
    }
}

TEST(BoyerMoore, AgreesWithTryingEveryPositionOnLongRandomTexts) {
    // The fixed seed gives the same rounds on each run, so a failure can be repeated.
    std::mt19937 rng(106);
    const std::string alphabet = "abcAB-. \n0\x80";
    for (int round = 0; round < 3000; ++round) {
        std::string pat, text;
        const unsigned pl = 1 + rng() % 8, tl = rng() % 3000;
        // Only the first five characters, all letters, go into patterns; the texts also get
        // boundaries, a digit and a byte from 0x80.
        for (unsigned i = 0; i < pl; ++i) pat += alphabet[rng() % 5];
        for (unsigned i = 0; i < tl; ++i) text += alphabet[rng() % alphabet.size()];
        // tl > pl keeps the modulus above zero and the replaced stretch inside the text, whose
        // length stays the same.
        if (rng() % 2 && tl > pl) text.replace(rng() % (tl - pl), pl, pat); // an occurrence somewhere
        NBBoyerMooreSearchMgr bm;
        ASSERT_EQ(bm.SetPattern(pat.c_str()), 0);
        for (eKpMatchMode mode : kModes)
            ASSERT_EQ(find(bm, mode, text), bruteFind(pat, text, mode)) << "pattern '" << pat << "' mode " << mode;
    }
}

} // namespace
