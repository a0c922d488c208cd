// PARAGRAPH: the text of one laid-out item as a small program of codes (text
// runs, tabs, font switches, rules, a bar code, line breaks) over the text
// bytes the runs point into. Built and word-wrapped by the formatters,
// written to the page file, read back in place and drawn by the renderer.
#pragma once
#include "report/cvreport.h"

#include <cstdint>

namespace cvreport {

class PARAGRAPH {
public:
    // Code types (bits 0-1) and control values (bits 2-15 of a type-3 code).
    enum : unsigned { kText = 0, kTab = 1, kRelativeTab = 2, kControl = 3 };
    enum : unsigned { kFont1 = 1, kFont2 = 2, kRule = 3, kDottedRule = 4, kBarCode = 5, kLineBreak = 6 };
    // A serialised paragraph, like the item that holds it, stays within 16 bits.
    static constexpr long kMaxBytes = 0xFFFF;
    static constexpr unsigned kMaxRun = 0x3FFF; // the largest run a code can name

    PARAGRAPH(const FONT* font2, const FONT* font1, int lineHeight);
    ~PARAGRAPH();
    PARAGRAPH(const PARAGRAPH&) = delete;
    PARAGRAPH& operator=(const PARAGRAPH&) = delete;

    // Appends one code (see the table of codes); returns value x 4, or the
    // unchanged tab or font when nothing was appended.
    int AddToParagraph(unsigned type, unsigned value, const void* data);
    // The concatenation of a null-ended list as one run and a line break;
    // the run's width in the font selected.
    int AddLineToParagraph(const char* s, ...);
    void SetFormattingOptions(int maximumLines, int trim, int width);
    // Word-wraps each string of a null-ended list (modified in place).
    void FormatText(char* s, ...);
    void LineBreak();
    long Height();
    void WriteParagraph(view_pass* pass, data_entry* item) const;
    // Points the paragraph at the serialised form at buffer (borrowed) and
    // returns the address behind it; null, with the paragraph left empty,
    // when the form does not lie wholly before end.
    const uint8_t* ExtractParagraph(const uint8_t* buffer, const uint8_t* end);
    // Draws from line firstLine on within rect (align 0 left, 1 right);
    // returns the code count.
    int PrintParagraph(int inset, const gdi::RECT* rect, int firstLine, int align);

    // The serialised size: count, codes, text length, text.
    long SerialisedSize() const { return 4L + 2L * codeCount + textLength; }
    bool Full() const { return full; }

    int32_t height = 0;
    uint16_t codeCount = 0;
    uint16_t* codes = nullptr;
    uint16_t textLength = 0;
    uint8_t* text = nullptr;
    int16_t tab = 0;
    int16_t font = -1;
    int16_t lineWidth = 0;
    int32_t lineCount = 0;
    const FONT* font2 = nullptr;
    const FONT* font1 = nullptr;
    int16_t lineHeight = 0;
    int16_t maximumLines = -2;
    int16_t width = 0;
    int16_t trim = 0;
    int16_t borrowed = 0;

private:
    bool Room(long bytes) const { return !full && SerialisedSize() + bytes <= kMaxBytes; }
    bool PushCode(uint16_t code);
    bool PushText(const void* data, unsigned n);
    void FreeOwned();
    void WrapOne(char* s);
    void AppendRun(const char* p, size_t n);
    int Measure(const char* p, size_t n) const;
    bool stoppedAtNewline_ = false;
    const uint8_t* codeBytes_ = nullptr; // the borrowed codes, little-endian
    uint16_t Code(unsigned i) const {
        return codeBytes_ ? static_cast<uint16_t>(codeBytes_[2 * i] | (codeBytes_[2 * i + 1] << 8)) : codes[i];
    }
    uint16_t codeCap_ = 0, textCap_ = 0;
    bool full = false; // a buffer could not grow, or the limit was reached
};

} // namespace cvreport
