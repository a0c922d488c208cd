/*
 * Turns typed or imported text into a phone number held in the stored 47-byte layout, and turns
 * that back into display text, area and local parts, or an index key. Parse decides between digit
 * form and text form, and the text flag it sets steers the formatting and key methods afterwards.
 * Those methods read digit form by position, three digits, three and four, while text form goes
 * through the canonical parser again each time its parts are wanted. ParseForTranslate splits off
 * an extension or label first and leaves the number itself to Parse.
 */
#include "db/entries/phone.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "db/storage/entrykeys.h"
#include "db/storage/lebytes.h"
#include "platform/kernel/kcodepage.h"

// Load and Store copy the object as raw bytes, so these offsets are the stored format. The label
// index is a byte pair because an aligned 16-bit field could not sit at offset 45.
static_assert(offsetof(NBPhoneNumber, extension) == 21 && offsetof(NBPhoneNumber, label) == 32 &&
              offsetof(NBPhoneNumber, flag) == 43 && offsetof(NBPhoneNumber, textFlag) == 44 &&
              offsetof(NBPhoneNumber, labelIndexBytes) == 45);

namespace {

constexpr unsigned kTextMax = NBPhoneNumber::kNumberBytes - 1; // 20 characters of text
constexpr unsigned kPartDigits = NBPhoneNumber::kPartBuffer - 2;

// Copies at most n characters of src (up to its NUL) into dst and terminates.
void copyCut(char* dst, const char* src, size_t n) {
    // dst needs n + 1 bytes; a null src gives an empty text.
    size_t i = 0;
    for (; src && i < n && src[i]; ++i) dst[i] = src[i];
    dst[i] = '\0';
}

// The text's own length within `length` characters (-1: all of it).
size_t textLength(const char* text, int length) {
    // A null text counts as empty whatever the length, and a length beyond the NUL is cut back to
    // it.
    if (!text) return 0;
    return length < 0 ? std::strlen(text) : strnlen(text, size_t(length));
}

bool hasLetter(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (NBPhoneNumber::isAlpha(static_cast<unsigned char>(s[i]))) return true;
    return false;
}

bool hasDigitChar(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (NBPhoneNumber::isDigit(static_cast<unsigned char>(s[i]))) return true;
    return false;
}

// The keypad digit of an upper-case letter: ABC 2, DEF 3 ... PRS 7, TUV 8,
// WXY 9; Q and Z have none (0).
char keypadDigit(unsigned char letter) {
    if (letter == 'Q' || letter == 'Z') return 0;
    // Skipping Q closes the gap in the alphabet: P is 15, 15 / 3 = 5, digit 7; R is 17, lowered to
    // 16, also digit 7; W is 22, lowered to 21, digit 9. The letter must already be A to Z.
    int n = letter - 'A';
    if (letter > 'Q') --n;
    return static_cast<char>(n / 3 + '2');
}

// A canonical number: the country code, the area digits and the local digits.
struct Canonical {
    int country = 0;
    char area[NBPhoneNumber::kPartBuffer] = {};
    char local[NBPhoneNumber::kPartBuffer] = {};
};

bool isDigitAscii(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at p, at least one; their value saturates at 32767
// and the first kPartDigits go to out (when given).
bool readDigits(const char*& p, int* value, char* out) {
    const char* start = p;
    unsigned kept = 0;
    int v = 0;
    while (isDigitAscii(*p)) {
        // The test comes before the multiplication, so v cannot overflow however long the run is.
        // 3276 followed by 9 still gives 32769, which the clamp after the loop brings down to
        // 32767.
        if (value) v = v > 3276 ? 32767 : v * 10 + (*p - '0');
        // Digits past the limit are dropped but still consumed, so p ends behind the whole run.
        if (out && kept < kPartDigits) out[kept++] = *p;
        ++p;
    }
    if (out) out[kept] = '\0';
    if (value) *value = v > 32767 ? 32767 : v;
    return p != start;
}

// '+44 (171) 555-1234' gives country 44, area 171 and local 5551234. On failure c may be partly
// filled, so the result has to be tested before its parts are used.
bool parseCanonical(const char* text, Canonical* c) {
    if (!text || *text != '+') return false;
    const char* p = text + 1;
    if (!readDigits(p, &c->country, nullptr) || *p != ' ') return false;
    ++p;
    // The area code: "(", digits, ")" and a blank, or nothing.
    const char* q = p;
    if (*q == '(') {
        ++q;
        // The area is read into a temporary and p moves only when the closing parenthesis and
        // blank are there. Otherwise the digits in parentheses count as local ones: '+44
        // (171)555-1234' has no area and local 1715551234.
        char area[NBPhoneNumber::kPartBuffer];
        if (readDigits(q, nullptr, area) && *q == ')' && q[1] == ' ') {
            std::memcpy(c->area, area, sizeof area);
            p = q + 2;
        }
    }
    unsigned kept = 0, digits = 0;
    for (; *p && *p != '\r' && *p != '\n' && *p != '+' && *p != '^' && *p != '|'; ++p) {
        if (!isDigitAscii(*p)) continue;
        ++digits;
        if (kept < kPartDigits) c->local[kept++] = *p;
    }
    c->local[kept] = '\0';
    // "+0 ..." has no country code: it is not canonical (0 says so).
    return digits != 0 && c->country != 0;
}

} // namespace

int NBPhoneNumber::isAlpha(unsigned char c) {
    const unsigned char o = kernel::AnsiToOemChar(c);
    return (o >= 'a' && o <= 'z') || (o >= 'A' && o <= 'Z');
}

int NBPhoneNumber::isDigit(unsigned char c) {
    const unsigned char o = kernel::AnsiToOemChar(c);
    return o >= '0' && o <= '9';
}

void NBPhoneNumber::Load(const unsigned char* src) { std::memcpy(this, src, kBytes); }
void NBPhoneNumber::Store(unsigned char* dst) const { std::memcpy(dst, this, kBytes); }

void NBPhoneNumber::Reset() {
    // Zero is a possible label index, so clearing the bytes is not enough to say "none".
    std::memset(this, 0, kBytes);
    SetLabelIndex(-1);
}

int16_t NBPhoneNumber::LabelIndex() const { return static_cast<int16_t>(nble::U16(labelIndexBytes)); }
void NBPhoneNumber::SetLabelIndex(int16_t index) { nble::Put16(labelIndexBytes, static_cast<uint16_t>(index)); }

// Load accepts any bytes, so the field may have no NUL; the copy stops after 20 characters and is
// terminated. out needs kNumberBytes.
void NBPhoneNumber::numberText(char* out) const { copyCut(out, number, kTextMax); }

bool NBPhoneNumber::hasDigitNumber() const { return !textFlag && number[0] != '\0'; }

int NBPhoneNumber::Parse(const char* defaultArea, const char* text, int length) {
    // The field is cleared before text is read, so text must not point into it. When memory is
    // short the number stays empty and the text flag keeps its old value.
    std::memset(number, 0, sizeof number);
    const size_t n = textLength(text, length);
    // The work text, with room to put an area code in front.
    char* work = new (std::nothrow) char[n + 4];
    if (!work) return 0;
    std::memcpy(work + 3, text ? text : "", n);
    std::memset(work, 0, 3);
    work[n + 3] = '\0';
    char* w = work + 3;

    const char* rest = w;
    while (*rest == ' ') ++rest;
    Canonical canonical;
    // This must run before punctuation is blanked, since the canonical form is recognised by its
    // "+" and parentheses.
    if (parseCanonical(rest, &canonical)) {
        textFlag = 1;
        copyCut(number, rest, kTextMax);
        delete[] work;
        return 1;
    }

    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(w[i]);
        // Punctuation only separates groups: '(303) 555-CALL' becomes groups of three, three and
        // four.
        if (c && !isAlpha(c) && !isDigit(c)) w[i] = ' ';
    }
    // A long-distance prefix: a first "1", or a "0" not followed by "1".
    size_t first = 0;
    while (first < n && w[first] == ' ') ++first;
    // '1-800-555-1212' loses its 1 and leaves three, three and four. Reading one past a lone "0"
    // finds the terminating NUL.
    if (first < n && (w[first] == '1' || (w[first] == '0' && w[first + 1] != '1'))) w[first] = ' ';

    // The groups of characters between blanks: the lengths of the first
    // three, and whether a fourth begins.
    unsigned groups[3] = {0, 0, 0};
    int count = 0;
    bool more = false;
    for (size_t i = 0; i < n && w[i];) {
        if (w[i] == ' ') {
            ++i;
            continue;
        }
        if (count == 3) {
            more = true;
            break;
        }
        while (i < n && w[i] && w[i] != ' ') {
            ++groups[count];
            ++i;
        }
        ++count;
    }
    const auto is = [&](unsigned a, unsigned b, unsigned c) {
        // Groups not found stay 0, so is(7, 0, 0) means exactly one group of seven.
        return !more && groups[0] == a && groups[1] == b && groups[2] == c;
    };
    const bool local = is(7, 0, 0) || is(3, 4, 0);
    const bool full = is(10, 0, 0) || is(3, 7, 0) || is(3, 3, 4);
    if (!local && !full) {
        // A number of three, three and four followed by more is kept as text
        // too: its digits would not fit the ten of the digit form.
        textFlag = 1;
        // The copy is from the caller's text because the work text has lost its punctuation. Empty
        // input also ends here, as an empty number in text form with result 1.
        copyCut(number, text, n < kTextMax ? n : kTextMax);
        delete[] work;
        return 1;
    }
    if (local) {
        // The three spare bytes in front of the text take the area code: 303 and '555-1212' are
        // then read as one run, 3035551212.
        w = work;
        for (int i = 0; i < 3; ++i) {
            const char a = defaultArea ? defaultArea[i] : '\0';
            w[i] = a ? a : '0';
            if (!a) defaultArea = nullptr; // nothing after the area code's end
        }
    }

    textFlag = 0;
    unsigned out = 0;
    int result = 1;
    for (const char* p = w; *p; ++p) {
        if (*p == ' ') continue;
        auto c = static_cast<unsigned char>(*p);
        char digit;
        if (isAlpha(c)) {
            // isAlpha judged the converted character, so the keypad digit must be taken from that
            // form too.
            c = kernel::AnsiToOemChar(c);
            if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
            digit = keypadDigit(c);
            if (!digit) {
                // The digits stored before the Q or Z remain in the number field.
                result = 0;
                break;
            }
        } else {
            digit = static_cast<char>(kernel::AnsiToOemChar(c));
        }
        if (out < kDigits) number[out++] = digit;
    }
    delete[] work;
    return result;
}

int NBPhoneNumber::ParseForTranslate(const char* defaultArea, const char* text, int length) {
    const size_t n = textLength(text, length);
    const char* colon = text ? static_cast<const char*>(std::memchr(text, ':', n)) : nullptr;
    if (!colon) return Parse(defaultArea, text, length);

    const char* before = text;
    const size_t beforeLen = size_t(colon - text);
    const char* after = colon + 1;
    const size_t afterLen = n - beforeLen - 1;
    const char* num = before;
    size_t numLen = beforeLen;
    const char* other = after;
    size_t otherLen = afterLen;
    // The part before the colon is the number unless it alone has letters: 'Office:555-1212' takes
    // the second part, '555-CALL:Home' the first.
    const bool firstCase = !hasLetter(before, beforeLen) || hasLetter(after, afterLen);
    if (!firstCase) {
        num = after, numLen = afterLen;
        other = before, otherLen = beforeLen;
    }
    bool isExtension = false;
    if (hasDigitChar(other, otherLen)) {
        // The "x" lets '555-1212:x12' give extension 12, while an other part such as 'Home2'
        // becomes a label.
        const bool x = std::memchr(other, 'x', otherLen) || std::memchr(other, 'X', otherLen);
        isExtension = !hasLetter(other, otherLen) || x;
    }
    // Parse leaves extension and label alone; one of them is filled below even when it returns 0.
    const int result = Parse(defaultArea, num, int(numLen));
    // Ten characters leave room for the NUL in either field.
    const size_t take = otherLen < 10 ? otherLen : 10;
    if (isExtension) {
        unsigned k = 0;
        for (size_t i = 0; i < take; ++i)
            if (isDigit(static_cast<unsigned char>(other[i]))) extension[k++] = other[i];
        std::memset(extension + k, 0, sizeof extension - k);
    } else {
        std::memset(label, 0, sizeof label);
        std::memcpy(label, other, take);
    }
    return result;
}

short NBPhoneNumber::ParseCanonicalPhoneNumber(const char* text, char* area, char* local) const {
    char own[kNumberBytes];
    if (!text) {
        numberText(own);
        text = own;
    }
    Canonical c;
    if (!parseCanonical(text, &c)) {
        if (area) area[0] = '\0';
        if (local) local[0] = '\0';
        return 0;
    }
    // The whole array is copied, however few digits it holds, so the buffers must have kPartBuffer
    // bytes.
    if (area) std::memcpy(area, c.area, sizeof c.area);
    if (local) std::memcpy(local, c.local, sizeof c.local);
    return static_cast<short>(c.country);
}

void NBPhoneNumber::Format(char* buf, int, short flags) const {
    if (!buf) return;
    buf[0] = '\0';
    size_t len = 0;
    const auto append = [&](const char* s, size_t max) {
        for (size_t i = 0; i < max && s[i] && len < kFormatBuffer - 1; ++i) buf[len++] = s[i];
        buf[len] = '\0';
    };
    if (flags & kFormatNumber) {
        char text[kNumberBytes];
        numberText(text);
        if (textFlag) {
            const char* p = text;
            while (*p == ' ') ++p;
            append(p, kTextMax);
            while (len > 0 && buf[len - 1] == ' ') buf[--len] = '\0';
        } else if (text[0]) {
            // Area "000" stands for none: 0005551212 is shown as '555-1212'.
            if (std::strncmp(text, "000", 3) != 0) {
                append("(", 1);
                append(text, 3);
                append(") ", 2);
            }
            if (std::strlen(text) > 3) {
                append(text + 3, 3);
                append("-", 1);
                if (std::strlen(text) > 6) append(text + 6, 4);
            }
        }
    }
    if ((flags & kFormatExtension) && extension[0]) {
        append("x", 1);
        append(extension, kExtensionBytes - 1);
    }
    // A label follows only when something was written before it, unless neither number nor
    // extension was asked for.
    if ((flags & kFormatLabel) && (len > 0 || !(flags & (kFormatNumber | kFormatExtension)))) {
        const size_t mark = len;
        if (len > 0) append(" - ", 3);
        const char* p = label;
        size_t max = kLabelBytes - 1;
        while (max > 0 && *p == ' ') ++p, --max;
        if (*p && max > 0 && (mark > 0 || flags == kFormatLabel))
            append(p, max);
        else {
            // A blank label takes back the " - " just appended.
            len = mark;
            buf[len] = '\0';
        }
    }
}

void NBPhoneNumber::FormatAreaCode(char* buf) const {
    if (!buf) return;
    buf[0] = '\0';
    if (textFlag) {
        ParseCanonicalPhoneNumber(nullptr, buf, nullptr);
        return;
    }
    char text[kNumberBytes];
    numberText(text);
    if (text[0] && std::strncmp(text, "000", 3) != 0) copyCut(buf, text, 3);
}

void NBPhoneNumber::FormatLocalNumber(char* buf) const {
    if (!buf) return;
    buf[0] = '\0';
    if (textFlag) {
        char local[kPartBuffer];
        const short country = ParseCanonicalPhoneNumber(nullptr, nullptr, local);
        if (!country) return;
        // '+1 (303) 555-1212' gives '555-1212', and local digits after the seventh are left out.
        // Other countries' digits are copied without a dash.
        if (country == 1 && std::strlen(local) > 3) {
            copyCut(buf, local, 3);
            buf[3] = '-';
            copyCut(buf + 4, local + 3, 4);
        } else {
            copyCut(buf, local, kPartDigits);
        }
        return;
    }
    char text[kNumberBytes];
    numberText(text);
    if (std::strlen(text) <= 3) return;
    copyCut(buf, text + 3, 3);
    if (std::strlen(text) > 6) {
        buf[3] = '-';
        copyCut(buf + 4, text + 6, 4);
    }
}

int NBPhoneNumber::GenerateKey(NBPhoneNumberKey& key) const {
    // Set first, so that the early return leaves the minimum key.
    key.SetToMinValue();
    char digits[2 * kPartBuffer] = {};
    if (hasDigitNumber()) {
        numberText(digits);
    } else {
        char area[kPartBuffer], local[kPartBuffer];
        if (ParseCanonicalPhoneNumber(nullptr, area, local) != 1) return 0;
        // '+1 (303) 555-1212' yields 3035551212, the same digits as the number in digit form. The
        // buffer holds both parts at their full 20 digits.
        std::strcpy(digits, area);
        std::strcat(digits, local);
    }
    char ext[kExtensionBytes];
    copyCut(ext, extension, kExtensionBytes - 1);
    key.BuildFromPhone(digits, ext);
    return 1;
}
