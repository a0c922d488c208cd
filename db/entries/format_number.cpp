// Numbers for display: FormatAmount, FormatPriority, FormatReal, UnFormatReal.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "db/entries/fmtnames.h"
#include "db/entries/format.h"
#include "os/cvparse.h"

namespace {

// Where the symbol and the minus go around the number.
struct AmountLayout {
    const char* before; // text before the number, "%s" standing for the symbol
    const char* after;  // text after it
};

// Positive patterns 0 to 3.
const AmountLayout kPositive[] = {
    {"%s", ""},  // $1.10
    {"", "%s"},  // 1.10$
    {"%s ", ""}, // $ 1.10
    {"", " %s"}, // 1.10 $
};

// Negative patterns 0 to 10.
const AmountLayout kNegative[] = {
    {"(%s", ")"},  // 0 ($1.10)
    {"-%s", ""},   // 1 -$1.10
    {"%s-", ""},   // 2 $-1.10
    {"%s", "-"},   // 3 $1.10-
    {"(", "%s)"},  // 4 (1.10$)
    {"-", "%s"},   // 5 -1.10$
    {"", "-%s"},   // 6 1.10-$
    {"", "%s-"},   // 7 1.10$-
    {"-", " %s"},  // 8 -1.10 $
    {"-%s ", ""},  // 9 -$ 1.10
    {"%s ", "-"},  // 10 $ 1.10-
};

// Replaces the one "%s" of pattern (if any) by symbol.
void expand(char* out, size_t size, const char* pattern, const char* symbol) {
    const char* mark = std::strstr(pattern, "%s");
    if (!mark) {
        cvfmt::Printf(out, size, "%s", pattern);
        return;
    }
    // Joins the text before the mark, the symbol, and the text after its two characters: "-%s "
    // with "$" gives "-$ ".
    cvfmt::Printf(out, size, "%.*s%s%s", int(mark - pattern), pattern, symbol, mark + 2);
}

} // namespace

// amount is in hundredths. Below a length of 5 nothing is written, and below 20 only the currency
// symbol is, without the number.
void FormatAmount(NBDatabase* db, int32_t amount, char* buf, short length) {
    if (!buf || length < 5) return;
    // Has to live as long as fmt, which may refer to it when there is no database.
    const stCurrencyFormat defaults;
    const stCurrencyFormat& fmt = db ? db->GetCurrencyFormat() : defaults;
    // The fifth byte ends a symbol that fills all four bytes of its field.
    char symbol[5];
    std::memcpy(symbol, fmt.symbol, 4);
    symbol[4] = '\0';
    if (length < 20) {
        cvfmt::CopyCut(buf, symbol, length);
        return;
    }

    // The sign is taken off here because the layout places the minus or the parentheses later.
    const bool negative = amount < 0;
    // The magnitude in 64 bits, so that the most negative amount has one.
    const int64_t magnitude = negative ? -int64_t(amount) : int64_t(amount);
    const int64_t whole = magnitude / 100;
    int64_t fraction = magnitude % 100;
    int decimals = fmt.decimals;
    // The range 0 to 9 bounds both the scaling loops and the width of the fraction in number.
    if (decimals < 0) decimals = 0;
    if (decimals > 9) decimals = 9;
    // At most one of the two loops runs. For 123.45 the fraction 45 becomes 450 at three decimals
    // and 4 at one: digits are cut, not rounded.
    for (int d = 2; d < decimals; ++d) fraction *= 10;
    for (int d = decimals; d < 2; ++d) fraction /= 10;

    char number[48];
    // The zero padding keeps a small fraction in place: 5 hundredths are written "05". Without
    // decimals the decimal character is left out too.
    if (decimals > 0)
        cvfmt::Printf(number, sizeof number, "%lld%c%0*lld", static_cast<long long>(whole),
                      fmt.decimal, decimals, static_cast<long long>(fraction));
    else
        cvfmt::Printf(number, sizeof number, "%lld", static_cast<long long>(whole));

    // A pattern number outside the table falls back to pattern 0, so the index never leaves the
    // array.
    const AmountLayout* layout;
    if (negative)
        layout = fmt.negativePattern >= 0 && fmt.negativePattern <= 10 ? &kNegative[fmt.negativePattern]
                                                                       : &kNegative[0];
    else
        layout = fmt.positivePattern >= 1 && fmt.positivePattern <= 3 ? &kPositive[fmt.positivePattern]
                                                                      : &kPositive[0];
    char before[16], after[16], text[96];
    expand(before, sizeof before, layout->before, symbol);
    expand(after, sizeof after, layout->after, symbol);
    // With "$", '.', two decimals and negative pattern 1, -12345 becomes "-$123.45".
    cvfmt::Printf(text, sizeof text, "%s%s%s", before, number, after);
    cvfmt::CopyCut(buf, text, length);
}

// Writes up to two characters and a terminator, so buf needs three bytes.
void FormatPriority(short priority, char* buf) {
    if (!buf) return;
    // Clearing all three bytes first supplies the terminator, which the copies and single
    // characters below do not write.
    buf[0] = buf[1] = buf[2] = '\0';
    if (priority == 0)
        std::memcpy(buf, "Hi", 2);
    else if (priority >= 1 && priority <= 9)
        buf[0] = static_cast<char>('0' + priority);
    else if (priority == 100)
        std::memcpy(buf, "Lo", 2);
    else if (priority < 0 || priority >= 255)
        std::memcpy(buf, "No", 2);
    else {
        // Reached for 10 to 254 except 100, which has its own text above. The tens choose a letter
        // and the units a digit: 23 gives "B3", 20 just "B".
        buf[0] = static_cast<char>(64 + priority / 10);
        if (priority % 10) buf[1] = static_cast<char>('0' + priority % 10);
    }
}

void FormatReal(char* buf, uint16_t value, short scale) {
    if (!buf) return;
    // A scale below 1 counts as 1, which also keeps the divisions from dividing by zero.
    const unsigned s = scale < 1 ? 1u : unsigned(scale);
    const unsigned whole = value / s;
    const unsigned rest = value % s;
    // The remainder is turned into thousandths and cut, not rounded: 7 at a scale of 3 gives 2,
    // rest 1, and so "2.333".
    const unsigned thousandths = s == 1000 ? rest : rest * 1000 / s;
    cvfmt::Printf(buf, cvfmt::kRealBuffer, "%u.%03u", whole, thousandths);
}

// Reads text as FormatReal writes it. Reading stops at the first character that does not fit, with
// no error told; null or text without a leading number gives 0, and a sign is not accepted.
int16_t UnFormatReal(const char* text, short scale) {
    if (!text) return 0;
    long whole = 0, fraction = 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    // Each part stops growing once it passes anything a 16-bit result can hold.
    auto readNumber = [&p](long* out) {
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            // Digits past the bound are skipped but still consumed, so that p reaches the point
            // after a long whole part.
            if (*out < 1000000) *out = *out * 10 + (*p - '0');
            ++p;
        }
    };
    readNumber(&whole);
    if (*p == '.') {
        ++p;
        // The digits are taken as a count of thousandths, so the text needs all three places that
        // FormatReal writes.
        readNumber(&fraction);
        // Thousandths of the scale: 2.500 at a scale of 100 is 250, the value
        // FormatReal wrote it from.
        if (scale != 1000) fraction = fraction * scale / 1000;
    }
    return static_cast<int16_t>(whole * scale + fraction);
}
