// PARAGRAPH: building, word wrap, the serialised form and drawing.
#include "report/paragraph.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

namespace cvreport {

// The fonts are kept as pointers and are not freed with the paragraph, so they must outlive it.
// Note the order of the arguments: font 2 comes before font 1.
PARAGRAPH::PARAGRAPH(const FONT* f2, const FONT* f1, int lh)
    : font2(f2), font1(f1), lineHeight(static_cast<int16_t>(lh)) {}

PARAGRAPH::~PARAGRAPH() { FreeOwned(); }

// A borrowed paragraph points into a buffer it does not own, so its pointers are dropped without
// being freed.
void PARAGRAPH::FreeOwned() {
    if (!borrowed) {
        CVFREE(codes);
        CVFREE(text);
    }
    codes = nullptr;
    codeBytes_ = nullptr;
    text = nullptr;
    codeCount = textLength = 0;
    codeCap_ = textCap_ = 0;
}

bool PARAGRAPH::PushCode(uint16_t code) {
    // Borrowed data cannot grow, and the two bytes of the code must still fit the paragraph's
    // total size.
    if (borrowed || !Room(2)) return false;
    if (codeCount == codeCap_) {
        // The array starts at 16 codes and doubles, stopping at 65535, the largest capacity the
        // 16-bit field can hold.
        unsigned cap = std::min<unsigned>(0xFFFF, codeCap_ ? codeCap_ * 2u : 16u);
        auto* grown = static_cast<uint16_t*>(CVREALLOC(codes, cap * sizeof(uint16_t)));
        if (!grown) { // keeps what it has and grows no more
            full = true;
            return false;
        }
        codes = grown;
        codeCap_ = static_cast<uint16_t>(cap);
    }
    codes[codeCount++] = code;
    return true;
}

bool PARAGRAPH::PushText(const void* data, unsigned n) {
    // An empty run succeeds before anything else is tested, so its data pointer may be null.
    if (n == 0) return true;
    if (borrowed || !Room(n)) return false;
    if (static_cast<unsigned>(textLength) + n > textCap_) {
        // The buffer doubles unless more is needed at once: with 64 bytes allocated, 60 used and
        // 100 to add, it grows to 160 and not to 128.
        unsigned cap = std::max<unsigned>(textCap_ ? textCap_ * 2u : 64u, textLength + n);
        cap = std::min<unsigned>(cap, 0xFFFF);
        auto* grown = static_cast<uint8_t*>(CVREALLOC(text, cap));
        if (!grown) {
            full = true;
            return false;
        }
        text = grown;
        textCap_ = static_cast<uint16_t>(cap);
    }
    // Runs lie end to end with no separators. Readers find them only by adding up the lengths in
    // the codes, so text and codes must be appended in the same order.
    std::memcpy(text + textLength, data, n);
    textLength = static_cast<uint16_t>(textLength + n);
    return true;
}

int PARAGRAPH::AddToParagraph(unsigned type, unsigned value, const void* data) {
    type &= 3;
    // A code keeps the type in its low two bits and the value in the fourteen above, so a value is
    // at most 16383.
    value &= 0x3FFF;
    if (type == kTab) {
        if (static_cast<int>(value) == tab) return tab;
        tab = static_cast<int16_t>(value);
    }
    // The font is also made current for output, because the widths measured while wrapping must be
    // those of the font the text is later drawn in. A font already in force adds no code.
    if (type == kControl && (value == kFont1 || value == kFont2)) {
        if (font == static_cast<int>(value)) return font;
        font = static_cast<int16_t>(value);
        PRSETFONT(value == kFont1 ? font1 : font2);
    }
    if (type == kText) {
        // A run stops at what the paragraph can still hold: its text is cut.
        unsigned n = data ? value : 0;
        // The 2 sets aside the bytes of the run's own code. The return value is the same whether
        // the run is stored whole, cut or dropped.
        long room = kMaxBytes - SerialisedSize() - 2;
        if (full || room <= 0) return static_cast<int>(value * 4);
        if (static_cast<long>(n) > room) n = static_cast<unsigned>(room);
        if (!PushCode(static_cast<uint16_t>(n << 2 | kText))) return static_cast<int>(value * 4);
        if (!PushText(data, n)) codes[codeCount - 1] = kText; // an empty run: nothing beyond the buffer
        return static_cast<int>(value * 4);
    }
    bool hasData = type == kControl && (value == kRule || value == kDottedRule || value == kBarCode);
    // The code and its four data bytes are checked together, so that a nearly full paragraph does
    // not take the code and then refuse the data.
    if (hasData && !Room(2 + (data ? 4 : 0))) return static_cast<int>(value * 4);
    if (!PushCode(static_cast<uint16_t>(value << 2 | type))) return static_cast<int>(value * 4);
    if (hasData && data) PushText(data, 4);
    // A break clears the width used on the line and counts it; FormatText measures its line limit
    // by this count.
    if (type == kControl && value == kLineBreak) {
        lineWidth = 0;
        ++lineCount;
    }
    return static_cast<int>(value * 4);
}

int PARAGRAPH::AddLineToParagraph(const char* s, ...) {
    std::string all;
    va_list ap;
    va_start(ap, s);
    // The list must end with a null pointer. The strings are joined into one line without
    // wrapping, and a null first argument gives an empty line.
    for (const char* p = s; p; p = va_arg(ap, const char*)) all += p;
    va_end(ap);
    // Runs longer than a code can name go as several runs.
    for (size_t at = 0; at < all.size(); at += kMaxRun) {
        size_t n = std::min<size_t>(kMaxRun, all.size() - at);
        AddToParagraph(kText, static_cast<unsigned>(n), all.data() + at);
    }
    AddToParagraph(kControl, kLineBreak, nullptr);
    return WIDTHOFTEXT(all.c_str(), static_cast<int>(all.size()));
}

void PARAGRAPH::SetFormattingOptions(int maxLines, int trimText, int w) {
    // A limit of 0 turns wrapping off, a positive one caps the lines made from each string, and -1
    // stops at the first newline. A width of 0 or less also turns wrapping off.
    maximumLines = static_cast<int16_t>(maxLines);
    trim = static_cast<int16_t>(trimText);
    width = static_cast<int16_t>(w);
}

void PARAGRAPH::LineBreak() {
    // Only a line that already holds text is ended, so a second call in a row adds no blank line.
    if (width > 0 && maximumLines != 0 && lineWidth > 0) AddToParagraph(kControl, kLineBreak, nullptr);
}

// The strings are edited in place while wrapping, so they must be writable, and the list must end
// with a null pointer.
void PARAGRAPH::FormatText(char* s, ...) {
    va_list ap;
    va_start(ap, s);
    for (char* p = s; p; p = va_arg(ap, char*)) {
        // The count is taken anew for each string: with a limit of 3, a string that ends two lines
        // leaves the next one its full three. A string that reaches the limit ends the whole list.
        long before = lineCount;
        WrapOne(p);
        if (maximumLines == 0 || width <= 0) break;
        if (maximumLines > 0 && lineCount - before >= maximumLines) break;
        if (maximumLines == -1 && lineCount > before && stoppedAtNewline_) break;
    }
    va_end(ap);
}

void PARAGRAPH::AppendRun(const char* p, size_t n) {
    for (size_t at = 0; at < n; at += kMaxRun)
        AddToParagraph(kText, static_cast<unsigned>(std::min<size_t>(kMaxRun, n - at)), p + at);
}

int PARAGRAPH::Measure(const char* p, size_t n) const { return n ? WIDTHOFTEXT(p, static_cast<int>(n)) : 0; }

void PARAGRAPH::WrapOne(char* s) {
    stoppedAtNewline_ = false;
    if (!s || maximumLines == 0 || width <= 0) return;
    size_t len = std::strlen(s);
    // With trim set, newlines at the end are cut off the caller's string, so that they make no
    // empty lines.
    if (trim && std::strspn(s, " ") != len)
        while (len > 0 && s[len - 1] == '\n') s[--len] = 0;
    size_t out = 0;
    for (size_t i = 0; i < len; ++i) {
        // Character 127 is dropped and tabs become spaces. The write position never passes the
        // read position, so the string can be packed in place.
        if (s[i] == 127) continue;
        s[out++] = s[i] == '\t' ? ' ' : s[i];
    }
    s[out] = 0;
    len = out;
    const char* p = s;
    const char* end = s + len;
    long linesHere = 0;
    // The width already used on the line this text continues.
    int used = lineWidth;
    // Drawing a run does not move the pen, so this code tells PrintParagraph how far along the
    // line the new text begins. On a fresh line leading spaces are skipped instead.
    if (lineWidth > 0) AddToParagraph(kRelativeTab, static_cast<unsigned>(lineWidth), nullptr);
    else while (p < end && *p == ' ') ++p;
    int lastRun = 0;
    bool broke = false;
    while (p < end && !full) {
        // The end of the last word that fits.
        const char* best = nullptr;
        // The line is tried one word longer each time and measured from its start.
        const char* cur = p;
        const char* firstEnd = nullptr;
        for (;;) {
            const char* we = cur;
            while (we < end && *we != ' ' && *we != '\n') ++we;
            // A second space in a row would give an empty word, so the search moves on past it.
            if (we == cur && we < end && *we == ' ' && cur != p) { // more spaces: no word here
                cur = we + 1;
                continue;
            }
            if (!firstEnd) firstEnd = we;
            // A line must stay below the width: with width 1000, tab 200 and 300 used, text 499
            // wide fits and text 500 wide does not.
            if (tab + used + Measure(p, we - p) < width) best = we;
            else break;
            if (we >= end || *we == '\n') break;
            cur = we + 1;
        }
        // A newline at the start is handled here even when nothing fits, and gives an empty line.
        if (best || *p == '\n') {
            if (!best) best = p;
            AppendRun(p, best - p);
            lastRun = Measure(p, best - p);
            // The space or newline at the break is swallowed. At the end of the string no break is
            // added, so the line stays open and the next string continues it.
            char brk = best < end ? *best : 0;
            if (brk == ' ' || brk == '\n') {
                AddToParagraph(kControl, kLineBreak, nullptr);
                ++linesHere;
                broke = true;
                used = 0;
                lastRun = 0;
                p = best + 1;
                if (brk == '\n' && maximumLines == -1) {
                    stoppedAtNewline_ = true;
                    break;
                }
            } else {
                p = best;
            }
        } else if (used > 0) {
            // The line holds text already: the word starts a fresh line.
            AddToParagraph(kControl, kLineBreak, nullptr);
            // The position stays on the same word, which is tried again with nothing used on the
            // line.
            ++linesHere;
            broke = true;
            used = 0;
            lastRun = 0;
            continue;
        } else {
            // Not even one word fits an empty line: the word is cut.
            size_t wordLen = firstEnd - p;
            // The lower bounds of 1 avoid a division by zero and make each round take at least one
            // character, even one wider than the line.
            int ww = std::max(1, Measure(p, wordLen));
            // The first guess assumes equal letter widths: a word of 20 characters, 2500 wide, in
            // a width of 1000 gives 8. The two loops below then correct it by measuring.
            size_t n = static_cast<size_t>(std::max(1, gdi::MulDiv(width, static_cast<int>(wordLen), ww)));
            n = std::min(n, wordLen);
            while (n < wordLen && tab + Measure(p, n + 1) < width) ++n;
            while (n > 1 && tab + Measure(p, n) >= width) --n;
            AppendRun(p, n);
            AddToParagraph(kControl, kLineBreak, nullptr);
            ++linesHere;
            broke = true;
            used = 0;
            lastRun = 0;
            p += n;
        }
        if (broke) while (p < end && *p == ' ') ++p;
        if (maximumLines > 0 && linesHere >= maximumLines) break;
    }
    // The unfinished last line.
    lineWidth = static_cast<int16_t>(lineWidth + lastRun);
}

// The text bytes have to be walked along with the codes, because the gap of a bar code is stored
// among them.
long PARAGRAPH::Height() {
    long h = 0;
    const uint8_t* data = text;
    long left = textLength;
    for (unsigned i = 0; i < codeCount; ++i) {
        unsigned type = Code(i) & 3, value = Code(i) >> 2;
        if (type == kText) {
            data += std::min<long>(value, left);
            left -= std::min<long>(value, left);
        } else if (type == kControl && (value == kRule || value == kDottedRule || value == kBarCode)) {
            if (left < 4) break;
            if (value == kBarCode) {
                int16_t gap;
                std::memcpy(&gap, data + 2, 2);
                // The same sum moves y in PrintParagraph and must stay equal to it: a gap of 50
                // adds 215.
                h += gap + 125 + 40;
            }
            data += 4;
            left -= 4;
        } else if (type == kControl && value == kLineBreak) {
            // Height is added by breaks, so a last line that was not ended does not count.
            h += lineHeight;
        }
    }
    height = static_cast<int32_t>(h);
    return h;
}

void PARAGRAPH::WriteParagraph(view_pass* pass, data_entry* item) const {
    if (!pass || !item) return;
    // The form is the code count, the codes, the text length and the text, with each number low
    // byte first. Three codes and ten bytes of text take 2 + 6 + 2 + 10 = 20 bytes, and
    // ExtractParagraph relies on this layout.
    uint8_t head[2] = {static_cast<uint8_t>(codeCount & 0xFF), static_cast<uint8_t>(codeCount >> 8)};
    ADDBYTES(pass, item, head, 2);
    for (unsigned i = 0; i < codeCount; ++i) {
        // Codes are read through Code because the codes array is null in a paragraph filled by
        // ExtractParagraph.
        uint8_t c[2] = {static_cast<uint8_t>(Code(i) & 0xFF), static_cast<uint8_t>(Code(i) >> 8)};
        ADDBYTES(pass, item, c, 2);
    }
    uint8_t tl[2] = {static_cast<uint8_t>(textLength & 0xFF), static_cast<uint8_t>(textLength >> 8)};
    ADDBYTES(pass, item, tl, 2);
    ADDBYTES(pass, item, text, textLength);
}

const uint8_t* PARAGRAPH::ExtractParagraph(const uint8_t* buffer, const uint8_t* end) {
    FreeOwned();
    // From here on the paragraph refers to the caller's buffer, which must outlive it, and takes
    // no additions.
    borrowed = 1;
    if (!buffer || !end || end - buffer < 2) return nullptr;
    unsigned count = buffer[0] | (buffer[1] << 8);
    const uint8_t* p = buffer + 2;
    // The extra 2 is the text length behind the codes: a count of 3 needs at least 8 more bytes.
    if (end - p < static_cast<long>(count) * 2 + 2) return nullptr;
    const uint8_t* codeBytes = p;
    p += count * 2;
    unsigned tl = p[0] | (p[1] << 8);
    p += 2;
    if (end - p < static_cast<long>(tl)) return nullptr;
    // The fields are set only after all lengths have been checked, so a null result leaves an
    // empty paragraph.
    codeBytes_ = codeBytes;
    codeCount = static_cast<uint16_t>(count);
    text = const_cast<uint8_t*>(p);
    textLength = static_cast<uint16_t>(tl);
    return p + tl;
}

int PARAGRAPH::PrintParagraph(int inset, const gdi::RECT* rect, int firstLine, int align) {
    if (!rect) return codeCount;
    output::SetTextAlign(align == 1 ? 1 : 0, 2);
    // Text before the first font code is drawn in font 2.
    PRSETFONT(font2);
    int leftRef = rect->left + inset, rightRef = rect->right - inset;
    bool right = align == 1;
    int edge = right ? rightRef : leftRef;
    int x = edge;
    // y marks the lower edge of the current line; rules and bar codes subtract the line height to
    // get back to its top.
    long y = rect->top + lineHeight;
    int line = 0;
    int curTab = 0;
    bool stopped = false;
    const uint8_t* data = text;
    long left = textLength;
    // Reads a signed 16-bit word of the data by memcpy, since it may lie at an odd address.
    // Callers first check that four bytes are left.
    auto word = [&](int k) {
        int16_t v;
        std::memcpy(&v, data + 2 * k, 2);
        return static_cast<int>(v);
    };
    for (unsigned i = 0; i < codeCount; ++i) {
        unsigned type = Code(i) & 3, value = Code(i) >> 2;
        // With a top of 0, a bottom of 500 and a line height of 200, lines at 200 and 400 are
        // drawn and the one at 600 is not.
        if (line >= firstLine && y > rect->bottom) stopped = true;
        bool drawing = !stopped && line >= firstLine;
        if (type == kText) {
            if (static_cast<long>(value) > left) break; // runs past the text: the rest is not drawn
            if (drawing && value) output::Text(x, static_cast<int>(y), reinterpret_cast<const char*>(data), value);
            data += value;
            left -= value;
        } else if (type == kTab) {
            curTab = value;
            x = right ? rightRef - curTab : leftRef + curTab;
        } else if (type == kRelativeTab) {
            // The distance is added to the current tab: a left reference of 100, a tab of 200 and
            // a value of 300 give x 600. Right-aligned text counts leftward from its own edge.
            x = right ? edge - (curTab + value) : edge + curTab + value;
        } else if (value == kFont1 || value == kFont2) {
            PRSETFONT(value == kFont1 ? font1 : font2);
        } else if (value == kRule || value == kDottedRule || value == kBarCode) {
            if (left < 4) break;
            int a = word(0), b = word(1);
            data += 4;
            left -= 4;
            long top = y - lineHeight;
            if (value == kRule) {
                // The ends of a rule count from the rectangle's left side, without inset or tab.
                if (drawing) output::Line(rect->left + a, static_cast<int>(top + 10), rect->left + b, static_cast<int>(top + 10));
            } else if (value == kDottedRule) {
                if (drawing) {
                    output::SetLineStyle(2);
                    long mid = top + lineHeight / 2;
                    output::Line(rect->left + a, static_cast<int>(mid), rect->left + b, static_cast<int>(mid));
                    output::SetLineStyle(0);
                }
            } else {
                // The next code is the bar pattern, drawn as bars, not text.
                if (i + 1 < codeCount && (Code(i + 1) & 3) == kText) {
                    unsigned n = Code(i + 1) >> 2;
                    if (static_cast<long>(n) > left) break;
                    if (drawing) {
                        // The bytes are not zero-terminated in the text, so the pattern is copied
                        // into a string first.
                        std::string bars(reinterpret_cast<const char*>(data), n);
                        output::BarCode(rect->left + a, static_cast<int>(top + b + 125), bars.c_str());
                    }
                    data += n;
                    left -= n;
                    // The pattern's code is skipped, or it would be drawn a second time as text.
                    ++i;
                }
                if (line >= firstLine) y += b + 125 + 40;
            }
        } else if (value == kLineBreak) {
            // Lines before firstLine do not move y, so the first line drawn starts at the top of
            // the rectangle.
            if (line >= firstLine) {
                y += lineHeight;
                x = edge;
            }
            ++line;
        }
    }
    return codeCount;
}

} // namespace cvreport
