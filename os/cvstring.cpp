/*
 * Text is handled here as zero-terminated bytes, in the caller's own buffers and without
 * allocation. Both comparisons run through one loop and differ only in its limit, while Strextr is
 * String_copy with the terminator always asked for. The helpers that edit in place never lengthen
 * the text.
 */
#include "os/cvstring.h"

#include "platform/kernel/kcodepage.h"

namespace {

short compareNoCase(const char* a, const char* b, unsigned long n) {
    if (!a) a = "";
    if (!b) b = "";
    for (unsigned long i = 0; i < n; ++i) {
        const unsigned char ca = static_cast<unsigned char>(a[i]);
        const unsigned char cb = static_cast<unsigned char>(b[i]);
        // Equal bytes skip the mapping; bytes differing only in case lower to the same value, and
        // the loop goes on.
        if (ca != cb) {
            const unsigned char la = kernel::AnsiLowerChar(ca), lb = kernel::AnsiLowerChar(cb);
            if (la != lb) return la < lb ? -1 : 1;
        }
        if (ca == 0) return 0; // both ended (only 0 lowers to 0)
    }
    return 0;
}

} // namespace

short Ansiicmp(const char* a, const char* b) { return compareNoCase(a, b, ~0ul); }

short Ansinicmp(const char* a, const char* b, unsigned short n) { return compareNoCase(a, b, n); }

int IncrementAsciiNumber(char* s) {
    if (!s || !s[0] || !s[1]) return 0;
    char* p = s;
    while (p[1]) ++p; // the last character
    if (*p < '0' || *p > '9') return 0;
    // Stopping at p > s spares the first character: "a199" becomes "a200", but "a99" becomes "a00"
    // and still counts as changed.
    for (; p > s && *p >= '0' && *p <= '9'; --p) {
        if (*p != '9') {
            ++*p;
            return 1;
        }
        *p = '0';
    }
    return 1;
}

const unsigned char* Memchr_ne(const unsigned char* p, short value, short n) {
    if (!p) return nullptr;
    const unsigned char v = static_cast<unsigned char>(value);
    for (short i = 0; i < n; ++i)
        if (p[i] != v) return p + i;
    return nullptr;
}

char* Strextr(char* dst, const char* src, short n) {
    if (!dst) return dst;
    String_copy(dst, src, n, 1);
    return dst;
}

short String_copy(char* dst, const char* src, short n, int terminate) {
    if (!dst) return 0;
    short i = 0;
    if (src)
        for (; i < n && src[i]; ++i) dst[i] = src[i];
    if (terminate) dst[i] = 0;
    return i;
}

char* Strip(char* s, int commas) {
    if (!s) return s;
    // out never gets ahead of in, so no character is overwritten before it is read.
    char* out = s;
    for (const char* in = s; *in; ++in) {
        if (*in == ' ' || *in == '\t' || (commas && *in == ',')) continue;
        *out++ = *in;
    }
    *out = 0;
    return s;
}
