#include "platform/kernel/kcodepage.h"

namespace kernel {
namespace {

struct Tables {
    unsigned char upper[256];
    unsigned char lower[256];
    bool alpha[256];

    void pair(unsigned lo, unsigned up) {
        upper[lo] = static_cast<unsigned char>(up);
        lower[up] = static_cast<unsigned char>(lo);
        alpha[lo] = alpha[up] = true;
    }

    Tables() {
        for (unsigned i = 0; i < 256; ++i) {
            upper[i] = lower[i] = static_cast<unsigned char>(i);
            alpha[i] = false;
        }
        for (unsigned c = 'a'; c <= 'z'; ++c) pair(c, c - 'a' + 'A');
        // Accented letters: 0xE0..0xFE against 0xC0..0xDE, except the signs
        // of multiplication (0xD7) and division (0xF7).
        for (unsigned c = 0xE0; c <= 0xFE; ++c)
            if (c != 0xF7) pair(c, c - 0x20);
        pair(0x9A, 0x8A); // s caron
        pair(0x9C, 0x8C); // oe
        pair(0x9E, 0x8E); // z caron
        pair(0xFF, 0x9F); // y diaeresis
        // Letters without a case partner.
        alpha[0x83] = alpha[0xAA] = alpha[0xB5] = alpha[0xBA] = alpha[0xDF] = true;
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

} // namespace

unsigned char AnsiUpperChar(unsigned char c) { return tables().upper[c]; }
unsigned char AnsiLowerChar(unsigned char c) { return tables().lower[c]; }
bool IsAnsiAlpha(unsigned char c) { return tables().alpha[c]; }

char* AnsiUpper(char* s) {
    if (!s) return s;
    for (char* p = s; *p; ++p) *p = static_cast<char>(AnsiUpperChar(static_cast<unsigned char>(*p)));
    return s;
}

char* AnsiLower(char* s) {
    if (!s) return s;
    for (char* p = s; *p; ++p) *p = static_cast<char>(AnsiLowerChar(static_cast<unsigned char>(*p)));
    return s;
}

} // namespace kernel
