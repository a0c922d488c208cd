#include "ui/editcaps.h"

#include <cstring>

const char NBEditCaps::StateNames[kStateCount * 2 + 1] =
    "ALAKAZARASCACOCTDEDCFMFLGAGUHIIDILINIAKSKYLAMEMHMDMAMIMNMSMOMTNENVNHNJNMNYNCNDMPOHOKORPWPAPRRISCSDTNTXUTVTVAVIWAWVWIWY";

namespace {
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAlnum(char c) { return IsLetter(c) || (c >= '0' && c <= '9'); }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
char Upper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
bool HasCapital(const char* t) {
    for (; t && *t; ++t)
        if (*t >= 'A' && *t <= 'Z') return true;
    return false;
}
// A code letter matches a typed one that equals it, or whose capital does.
bool Matches(char code, char typed) { return code == typed || (IsLower(typed) && code == Upper(typed)); }
} // namespace

NBEditCaps::NBEditCaps(CapOptions options) : mCapOptions(options) {
    // The fill option (IsValidInput on every keystroke) is on unless the
    // whole field is a state code, so that 0x80's typing rule can apply.
    if (!(options & kWholeFieldState)) Options |= voFill;
}

int NBEditCaps::IsValidInput(char* text, int) {
    if (!(Options & voFill) || !text) return 1;
    if ((mCapOptions & kKeepCapitals) && HasCapital(text)) return 1;
    DoCapitalization(text, 0);
    return 1;
}

int NBEditCaps::IsValid(const char* text) {
    if (!text || HasCapital(text)) return 1;
    // The validator corrects the field's own text, which it is handed.
    DoCapitalization(const_cast<char*>(text), 1);
    return 1;
}

void NBEditCaps::DoCapitalization(char* text, int final) {
    if (!text) return;
    const size_t len = std::strlen(text);
    if (mCapOptions & kCapWords)
        for (size_t i = 0; i < len; ++i)
            if (IsLetter(text[i]) && (i == 0 || !IsLetter(text[i - 1]))) text[i] = Upper(text[i]);
    if (mCapOptions & kWholeFieldState) {
        if (len == 2 || (len == 3 && !IsAlnum(text[2]))) CapitalizeState(text);
    } else if ((mCapOptions & kStatesAnywhere) && len >= 2) {
        // While typing, a two-letter word at the very end waits for the
        // character after it.
        const size_t end = final ? len - 1 : len - 2;
        for (size_t i = 0; i < end; ++i)
            if ((i == 0 || !IsLetter(text[i - 1])) && IsLetter(text[i]) && IsLetter(text[i + 1]) && !IsAlnum(text[i + 2]))
                CapitalizeState(text + i);
    }
}

void NBEditCaps::CapitalizeState(char* t) {
    if (!t || !t[0] || !t[1]) return;
    for (int k = 0; k < kStateCount; ++k) {
        const char* code = StateNames + 2 * k;
        if (Matches(code[0], t[0]) && Matches(code[1], t[1])) {
            t[0] = code[0];
            t[1] = code[1];
            return;
        }
    }
}
