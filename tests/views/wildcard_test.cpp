/*
 * Checks the wildcard matcher against hand-picked cases, against a slow recursive matcher that
 * serves as its model, and against a pattern that would swamp plain backtracking. The calls go
 * through match, which hands the strings over as unsigned bytes, so letters above 0x7F keep their
 * code page values. A match has to cover the whole text, with case folded.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "db/views/wildcard.h"
#include "platform/kernel/kcodepage.h"

namespace {

int match(const std::string& p, const std::string& t) {
    return WildcardSearch::Match(reinterpret_cast<const unsigned char*>(p.c_str()),
                                 reinterpret_cast<const unsigned char*>(t.c_str()));
}

// The rule as written: every '*' tries the shortest run first and backtracks.
bool bruteForce(const char* p, const char* t) {
    // A used-up pattern matches only a used-up text: a*b fails on axxbc because the c is left
    // over.
    if (*p == '\0') return *t == '\0';
    if (*p == '*') {
        for (const char* s = t;; ++s) {
            if (bruteForce(p + 1, s)) return true;
            if (*s == '\0') return false;
        }
    }
    if (*t == '\0') return false;
    if (*p == '?' || kernel::AnsiUpperChar(static_cast<unsigned char>(*p)) ==
                         kernel::AnsiUpperChar(static_cast<unsigned char>(*t)))
        return bruteForce(p + 1, t + 1);
    return false;
}

TEST(Wildcard, Table) {
    struct {
        const char* pattern;
        const char* text;
        int expect;
    } cases[] = {
        {"a*b", "axxb", 1},  {"a*b", "axxbc", 0}, {"a*b", "ab", 1},     {"*", "", 1},
        {"", "", 1},         {"", "x", 0},        {"?", "", 0},         {"?", "x", 1},
        {"a?c", "abc", 1},   {"a?c", "ac", 0},    {"SMITH", "smith", 1}, {"*son", "Johnson", 1},
        {"j*n*n", "JOHNSON", 1}, {"**a**", "banana", 1}, {"*a", "banana", 1}, {"*x*", "banana", 0},
        {"\xe9t\xe9", "\xc9T\xc9", 1}, // CP1252 letters fold too
    };
    for (auto c : cases)
        EXPECT_EQ(match(c.pattern, c.text), c.expect) << c.pattern << " / " << c.text;
}

TEST(Wildcard, AgreesWithTheRuleAsWritten) {
    std::mt19937 rng(1234);
    const char alphabet[] = "abAB*?";
    for (int i = 0; i < 20000; ++i) {
        std::string p, t;
        int pl = rng() % 7, tl = rng() % 9;
        for (int k = 0; k < pl; ++k) p += alphabet[rng() % 6];
        // Only the first four characters are drawn, so a text never holds a star or question mark.
        for (int k = 0; k < tl; ++k) t += alphabet[rng() % 4];
        ASSERT_EQ(match(p, t), bruteForce(p.c_str(), t.c_str()) ? 1 : 0) << p << " / " << t;
    }
}

TEST(Wildcard, ManyStarsOnALongTextAnswerAtOnce) {
    // With no b in the text every placing of the 40 a's fails, and plain backtracking would try
    // them one by one.
    std::string text(60000, 'a');
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    pattern += "*b";
    EXPECT_EQ(match(pattern, text), 0);
    text.back() = 'b';
    EXPECT_EQ(match(pattern, text), 1);
}

} // namespace
