/*
 * Answers case and letter questions from three 256-entry tables built once, on first use, and
 * converts Windows text to the DOS code page through a fixed table for the upper half. The string
 * functions walk to the terminating zero and map byte by byte through the single-character
 * functions, so a text never changes length.
 */
#include "platform/kernel/kcodepage.h"

#include <cstddef>

namespace kernel {
namespace {

struct Tables {
    unsigned char upper[256];
    unsigned char lower[256];
    bool alpha[256];

    // Links both directions at once and marks both codes as letters, so upper and lower stay
    // inverse to each other for every pair.
    void pair(unsigned lo, unsigned up) {
        upper[lo] = static_cast<unsigned char>(up);
        lower[up] = static_cast<unsigned char>(lo);
        alpha[lo] = alpha[up] = true;
    }

    Tables() {
        // Every code starts as its own upper and lower form and as no letter; the pairs below then
        // overwrite only the codes they name.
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
        // This partner is not 0x20 lower as in the loop above: 0xFF - 0x20 is 0xDF, which is a
        // letter without a case partner.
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
    // A null text comes back as null, and an empty one is left as it is.
    if (!s) return s;
    for (char* p = s; *p; ++p) *p = static_cast<char>(AnsiUpperChar(static_cast<unsigned char>(*p)));
    return s;
}

char* AnsiLower(char* s) {
    if (!s) return s;
    for (char* p = s; *p; ++p) *p = static_cast<char>(AnsiLowerChar(static_cast<unsigned char>(*p)));
    return s;
}

namespace {

// Windows 0x80..0xFF in code page 437.
const unsigned char kAnsiToOem[128] = {
    '_', '_', ',', 0x9F, '"', '.', '+', '+',  // 80
    '^', '%', 'S', '<', 'O', '_', 'Z', '_',  // 88
    '_', '\'', '\'', '"', '"', 0xF9, '-', '-',  // 90
    '~', '_', 's', '>', 'o', '_', 'z', 'Y',  // 98
    0xFF, 0xAD, 0x9B, 0x9C, '_', 0x9D, '|', 0x15,  // A0
    '"', '_', 0xA6, 0xAE, 0xAA, '-', '_', '_',  // A8
    0xF8, 0xF1, 0xFD, '3', '\'', 0xE6, 0x14, 0xFA,  // B0
    ',', '1', 0xA7, 0xAF, 0xAC, 0xAB, '_', 0xA8,  // B8
    'A', 'A', 'A', 'A', 0x8E, 0x8F, 0x92, 0x80,  // C0
    'E', 0x90, 'E', 'E', 'I', 'I', 'I', 'I',  // C8
    'D', 0xA5, 'O', 'O', 'O', 'O', 0x99, '_',  // D0
    'O', 'U', 'U', 'U', 0x9A, 'Y', '_', 0xE1,  // D8
    0x85, 0xA0, 0x83, 'a', 0x84, 0x86, 0x91, 0x87,  // E0
    0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,  // E8
    'd', 0xA4, 0x95, 0xA2, 0x93, 'o', 0x94, 0xF6,  // F0
    'o', 0x97, 0xA3, 0x96, 0x81, 'y', '_', 0x98,  // F8
};

} // namespace

// The table starts at 0x80, hence the subtraction: 0xC0 reads entry 0x40.
unsigned char AnsiToOemChar(unsigned char c) { return c < 0x80 ? c : kAnsiToOem[c - 0x80]; }

char* AnsiToOem(const char* src, char* dst) {
    if (!src || !dst) return dst;
    size_t i = 0;
    // Each byte is read before the same position is written, which is what lets dst be src. A
    // separate dst needs room for the source's length plus the zero.
    for (; src[i]; ++i) dst[i] = static_cast<char>(AnsiToOemChar(static_cast<unsigned char>(src[i])));
    dst[i] = '\0';
    return dst;
}

} // namespace kernel
