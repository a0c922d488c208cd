// Paragraphs: the codes and serialised bytes of each kind of code, word wrap,
// heights, reading back from the page file, printing from a first line, and
// the limits of damaged or oversized paragraphs.
#include "report_support.h"
#include "report/paragraph.h"

#include <cstring>
#include <vector>

using namespace cvreport;

namespace {

// The tests follow a paragraph from text to codes (AddToParagraph, FormatText), to bytes in the
// page file (WriteParagraph), back into a paragraph (ExtractParagraph) and onto the printer
// context (PrintParagraph).
class Paragraph : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the tests do not go on
        // without a started job.
        ASSERT_NE(Start(), nullptr);
        // A font of one width for every character, so that widths are counts.
        normal.face = bold.face = "Courier New";
        normal.height = 100;
        bold.height = 100;
        bold.weight = 2;
        PRSETFONT(&normal);
    }
    // What the page file holds from offset on.
    std::vector<uint8_t> PageBytes(long offset) {
        // The stream was last written to, and C requires a flush or a seek before the same stream
        // may be read.
        std::fflush(pass->pageFile);
        long end = std::ftell(pass->pageFile);
        std::vector<uint8_t> b(end - offset);
        std::fseek(pass->pageFile, offset, SEEK_SET);
        EXPECT_EQ(std::fread(b.data(), 1, b.size(), pass->pageFile), b.size());
        // A seek is also required between this read and the next write. It leaves the position at
        // the end, where the tests take the offset of the next paragraph.
        std::fseek(pass->pageFile, 0, SEEK_END);
        return b;
    }
    // The runs of a paragraph, "|" for a line break, "T<x>"/"R<x>" for tabs.
    static std::string Runs(const PARAGRAPH& p) {
        std::string out;
        // Walks the text in step with the codes. A run uses as many bytes as its value, kinds 3 to
        // 5 of type 3 use four, and tabs, fonts and line breaks use none.
        const uint8_t* t = p.text;
        for (unsigned i = 0; i < p.codeCount; ++i) {
            // The low two bits are the type and the rest the value: 1201 is type 1 with 300.
            unsigned type = p.codes[i] & 3, v = p.codes[i] >> 2;
            if (type == 0) {
                out += "[" + std::string(reinterpret_cast<const char*>(t), v) + "]";
                t += v;
            } else if (type == 1) out += "T" + std::to_string(v);
            else if (type == 2) out += "R" + std::to_string(v);
            else if (v == 6) out += "|";
            else if (v == 3 || v == 4 || v == 5) {
                out += "C" + std::to_string(v);
                // Skips the two 16-bit parameters; otherwise they would be shown as the characters
                // of the next run.
                t += 4;
            } else out += "F" + std::to_string(v);
        }
        return out;
    }
    int W(const char* s) { return WIDTHOFTEXT(s, -1); }
    FONT normal, bold;
};

TEST_F(Paragraph, EveryKindOfCodeAndItsSerialisedBytes) {
    PARAGRAPH p(&normal, &bold, 120);
    // The result is the value times four without the type: a tab of 300 returns 1200 although 1201
    // is stored. When nothing is added, the value comes back unshifted, as 300 and 1 do below.
    EXPECT_EQ(p.AddToParagraph(0, 2, "Ab"), 8);
    EXPECT_EQ(p.AddToParagraph(1, 300, nullptr), 1200);
    EXPECT_EQ(p.AddToParagraph(1, 300, nullptr), 300) << "the same tab again adds nothing";
    EXPECT_EQ(p.AddToParagraph(2, 50, nullptr), 200);
    EXPECT_EQ(p.AddToParagraph(3, 1, nullptr), 4);
    EXPECT_EQ(p.AddToParagraph(3, 1, nullptr), 1) << "the current font again adds nothing";
    EXPECT_EQ(p.AddToParagraph(3, 2, nullptr), 8);
    // Each pair goes into the text as four bytes, between the characters of the runs, and counts
    // toward the text length.
    int16_t rule[2] = {10, 500}, dots[2] = {20, 400}, bar[2] = {100, 30};
    p.AddToParagraph(3, 3, rule);
    p.AddToParagraph(3, 4, dots);
    p.AddToParagraph(3, 5, bar);
    p.AddToParagraph(0, 3, "101");
    p.AddToParagraph(3, 6, nullptr);
    p.AddToParagraph(3, 9, nullptr); // kept, no effect
    EXPECT_EQ(p.lineCount, 1);
    // Still the 300 of the type 1 tab: the 50 of the type 2 tab is not added to it.
    EXPECT_EQ(p.tab, 300);
    EXPECT_EQ(p.font, 2);
    const uint16_t codes[] = {8, 1201, 202, 7, 11, 15, 19, 23, 12, 27, 39};
    // Thirteen calls leave eleven codes, because the repeated tab and the repeated font add none.
    // The check is fatal so that the loop below does not read codes that are not there.
    ASSERT_EQ(p.codeCount, 11);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(p.codes[i], codes[i]) << i;
    data_entry item;
    long at = std::ftell(pass->pageFile);
    p.WriteParagraph(pass, &item);
    // The number of codes, the codes, the text length and the text, with each word low byte first.
    // The text is 2 + 12 + 3 = 17 bytes, and the whole 2 + 22 + 2 + 17 = 43.
    const uint8_t expect[] = {11, 0, 8, 0, 0xB1, 0x04, 202, 0, 7, 0, 11, 0, 15, 0, 19, 0, 23, 0, 12, 0, 27, 0, 39, 0,
                              17, 0, 'A', 'b', 10, 0, 0xF4, 0x01, 20, 0, 0x90, 0x01, 100, 0, 30, 0, '1', '0', '1'};
    std::vector<uint8_t> bytes = PageBytes(at);
    ASSERT_EQ(bytes.size(), sizeof expect);
    EXPECT_EQ(std::memcmp(bytes.data(), expect, sizeof expect), 0);
    EXPECT_EQ(item.bytes, sizeof expect);
    EXPECT_EQ(p.SerialisedSize(), static_cast<long>(sizeof expect));
    // One line break and one bar code of gap 30.
    EXPECT_EQ(p.Height(), 120 + 30 + 125 + 40);
    // Height() also leaves its result, here 315, in the field.
    EXPECT_EQ(p.height, 120 + 30 + 125 + 40);
}

// One wrapping case. maxLines is a limit when positive, -1 to stop at the first newline and -2 for
// no limit. lines counts line breaks, so two lines of text without a closing break give 1.
struct WrapCase {
    const char* name;
    const char* text;
    const char* fitting; // the text the width is made for: it fits, one more character does not
    int maxLines, trim;
    const char* runs;
    int lines;
};

TEST_F(Paragraph, WordWrap) {
    // Where the limit stops the text, the last line still gets its break and the rest is dropped:
    // with a limit of 2, "four" is gone. Thirteen letters in a width of five are cut into 5, 5 and
    // 3, with two breaks.
    const WrapCase cases[] = {
        {"wraps after the last word that fits", "alpha beta gamma", "alpha beta", -2, 0, "[alpha beta]|[gamma]", 1},
        {"a word wider than the width is cut", "abcdefghijklm", "abcde", -2, 0, "[abcde]|[fghij]|[klm]", 2},
        {"at most the line limit", "one two three four", "one two", 2, 0, "[one two]|[three]|", 2},
        {"-1 stops after the first newline", "one\ntwo\nthree", "one two three four", -1, 0, "[one]|", 1},
        {"newlines break lines", "one\ntwo", "one two three four", -2, 0, "[one]|[two]", 1},
        {"trim removes trailing newlines", "hello\n\n", "hello world", -2, 1, "[hello]", 0},
        {"without trim they are line breaks", "hello\n\n", "hello world", -2, 0, "[hello]||", 2},
        {"tabs become spaces, DEL goes", "a\tb\x7f" "c d", "a bc d e f", -2, 0, "[a bc d]", 0},
        {"leading spaces are skipped", "   lead", "lead more", -2, 0, "[lead]", 0},
        {"spaces after a break are skipped", "first    second", "second", -2, 0, "[first]|[second]", 1},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.name);
        PARAGRAPH p(&normal, &bold, 100);
        // W takes no font argument, so the font has to be set before the width is measured.
        PRSETFONT(&normal);
        int width = W(c.fitting) + 1;
        p.SetFormattingOptions(c.maxLines, c.trim, width);
        // FormatText takes writable text, so each case works on its own copy. The list of strings
        // ends with nullptr.
        std::string s = c.text;
        p.FormatText(s.data(), nullptr);
        EXPECT_EQ(Runs(p), c.runs);
        EXPECT_EQ(p.lineCount, c.lines);
    }
}

TEST_F(Paragraph, NothingIsAddedWithoutLinesOrWidthAndTextContinuesTheLine) {
    // A line limit of 0 or a width of 0 or less turns adding off, for text and for line breaks
    // alike.
    for (auto [lines, width] : {std::pair{0, 2000}, std::pair{-2, 0}, std::pair{-2, -5}}) {
        PARAGRAPH p(&normal, &bold, 100);
        p.SetFormattingOptions(lines, 0, width);
        char s[] = "some text";
        p.FormatText(s, nullptr);
        EXPECT_EQ(p.codeCount, 0);
        p.LineBreak();
        EXPECT_EQ(p.codeCount, 0);
    }
    PARAGRAPH p(&normal, &bold, 100);
    p.SetFormattingOptions(-2, 0, 5000);
    char a[] = "Lunch", b[] = "with Kim";
    p.FormatText(a, b, nullptr);
    int wa = W("Lunch");
    // The second string stays on the same line: a type 2 tab as wide as "Lunch" moves it past the
    // first.
    EXPECT_EQ(Runs(p), "[Lunch]R" + std::to_string(wa) + "[with Kim]");
    EXPECT_EQ(p.lineWidth, wa + W("with Kim"));
    p.LineBreak();
    EXPECT_EQ(p.lineWidth, 0);
    EXPECT_EQ(p.lineCount, 1);
    p.LineBreak(); // nothing on the line: no second break
    EXPECT_EQ(p.lineCount, 1);
    // Returns the width of the joined strings and closes the line itself, which brings the count
    // to 2.
    EXPECT_EQ(p.AddLineToParagraph("Room ", "4", nullptr), W("Room 4"));
    EXPECT_EQ(p.lineCount, 2);
}

TEST_F(Paragraph, ConsecutiveParagraphsAreReadBackInOrder) {
    PARAGRAPH a(&normal, &bold, 100), b(&normal, &bold, 100);
    a.AddLineToParagraph("odd", nullptr); // an odd text length puts the next one off any alignment
    b.AddToParagraph(1, 250, nullptr);
    b.AddLineToParagraph("second", nullptr);
    data_entry item;
    // Taken before the first write, because writing moves the position.
    item.offset = static_cast<int32_t>(std::ftell(pass->pageFile));
    a.WriteParagraph(pass, &item);
    // The first paragraph takes 2 + 4 + 2 + 3 = 11 bytes, so this one starts at an odd offset and
    // its words cannot be read as aligned ones.
    b.WriteParagraph(pass, &item);
    std::vector<uint8_t> bytes = PageBytes(item.offset);
    // The same item was passed to both writes, so its byte count has to add up and not hold just
    // the last paragraph.
    ASSERT_EQ(bytes.size(), item.bytes);
    PARAGRAPH r(&normal, &bold, 100);
    const uint8_t* next = r.ExtractParagraph(bytes.data(), bytes.data() + bytes.size());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(r.borrowed, 1);
    EXPECT_EQ(r.codeCount, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.text), r.textLength), "odd");
    // Reading into the same object replaces its contents: three codes afterwards (tab, run,
    // break), not five. The returned pointer is where the next paragraph starts, here the end of
    // the item.
    next = r.ExtractParagraph(next, bytes.data() + bytes.size());
    ASSERT_EQ(next, bytes.data() + bytes.size());
    EXPECT_EQ(r.codeCount, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.text), r.textLength), "second");
}

TEST_F(Paragraph, DamagedBytesDrawNothingAndReadNothingBeyondTheItem) {
    PARAGRAPH a(&normal, &bold, 100);
    a.AddLineToParagraph("Dentist", nullptr);
    data_entry item;
    item.offset = static_cast<int32_t>(std::ftell(pass->pageFile));
    a.WriteParagraph(pass, &item);
    std::vector<uint8_t> bytes = PageBytes(item.offset);
    std::vector<gdi::DrawRecord> rec;
    gdi::SetRecorder(output::PrinterDC(), &rec);
    gdi::RECT r{0, 0, 2000, 2000};
    // Tries each length short of the whole. Copying the bytes to a vector of just that length puts
    // any read past the cut outside the vector. At 0 the range is empty and data() may be null.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
        PARAGRAPH p(&normal, &bold, 100);
        EXPECT_EQ(p.ExtractParagraph(part.data(), part.data() + part.size()), nullptr) << cut;
        EXPECT_EQ(p.codeCount, 0);
        // Printing after a failed read has to be harmless, since the paragraph was left without
        // codes.
        p.PrintParagraph(0, &r, 0, 0);
    }
    // Counts that promise more than the item holds.
    std::vector<uint8_t> lying = bytes;
    // Now claims 255 codes, or 510 bytes, in an item of 2 + 4 + 2 + 7 = 15 bytes.
    lying[0] = 0xFF;
    PARAGRAPH p(&normal, &bold, 100);
    EXPECT_EQ(p.ExtractParagraph(lying.data(), lying.data() + lying.size()), nullptr);
    p.PrintParagraph(0, &r, 0, 0);
    for (const auto& d : rec) EXPECT_NE(d.op, "TextOut");
    // The recorder writes into a local vector, so it is taken off before that vector goes away.
    gdi::SetRecorder(output::PrinterDC(), nullptr);
}

TEST_F(Paragraph, GrowsNoFurtherThanSixteenBitsAllow) {
    PARAGRAPH p(&normal, &bold, 100);
    std::vector<char> chunk(PARAGRAPH::kMaxRun, 'x');
    for (int i = 0; i < 6; ++i) p.AddToParagraph(0, PARAGRAPH::kMaxRun, chunk.data());
    EXPECT_LE(p.SerialisedSize(), PARAGRAPH::kMaxBytes);
    // Together with the check above: what is kept comes to within three bytes of the limit.
    EXPECT_GT(p.SerialisedSize(), PARAGRAPH::kMaxBytes - 4);
    long total = 0;
    // There are only text runs so far, so each value is a length. A run shortened to fit must
    // carry its shortened length, or a reader would take more text than was stored.
    for (unsigned i = 0; i < p.codeCount; ++i) total += p.codes[i] >> 2;
    EXPECT_EQ(total, p.textLength) << "the runs name exactly the text kept";
    uint16_t before = p.codeCount;
    for (int i = 0; i < 10; ++i) p.AddToParagraph(3, 6, nullptr);
    EXPECT_LE(p.SerialisedSize(), PARAGRAPH::kMaxBytes);
    // At most three bytes were left and a code takes two, so there is room for one; the bound
    // allows one more.
    EXPECT_LE(p.codeCount, before + 2);
    data_entry item;
    p.WriteParagraph(pass, &item);
    EXPECT_EQ(item.bytes, p.SerialisedSize());
}

TEST_F(Paragraph, PrintsEveryRunAtItsPlaceFromTheFirstLineOn) {
    PARAGRAPH p(&normal, &bold, 150);
    p.AddLineToParagraph("Line zero", nullptr);
    p.AddToParagraph(1, 300, nullptr);
    p.AddLineToParagraph("Line one", nullptr);
    p.AddToParagraph(3, 1, nullptr);
    p.AddToParagraph(2, 100, nullptr);
    p.AddLineToParagraph("Line two", nullptr);
    int16_t rule[2] = {0, 800};
    p.AddToParagraph(3, 3, rule);
    p.AddLineToParagraph("Line three", nullptr);
    output::SetPanelMapping(0, 0, pass->form.leftMargin, false);
    std::vector<gdi::DrawRecord> rec;
    gdi::SetRecorder(output::PrinterDC(), &rec);
    gdi::RECT r{100, 1000, 2100, 3000};
    struct Case { int firstLine, align; std::vector<std::pair<std::string, std::pair<int, int>>> want; } cases[] = {
        {0, 0, {{"Line zero", {150, 1150}}, {"Line one", {450, 1300}}, {"Line two", {550, 1450}}, {"Line three", {150, 1600}}}},
        {2, 0, {{"Line two", {550, 1150}}, {"Line three", {150, 1300}}}},
        {0, 1, {{"Line zero", {2050, 1150}}, {"Line one", {1750, 1300}}, {"Line two", {1650, 1450}}, {"Line three", {2050, 1600}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first line " << c.firstLine << " align " << c.align);
        // The recorder appends, so the calls of the case before have to be cleared first.
        rec.clear();
        // The result is the number of codes gone through, and it includes those of skipped lines.
        EXPECT_EQ(p.PrintParagraph(50, &r, c.firstLine, c.align), p.codeCount);
        std::vector<std::pair<std::string, std::pair<int, int>>> got;
        // Stays -1 unless a filled rectangle is recorded; only the presence of the rule is
        // checked, not its place.
        int ruleY = -1;
        for (const auto& d : rec) {
            if (d.op == "TextOut") got.push_back({d.text, {d.logical[0], d.logical[1]}});
            if (d.op == "FillRect" && ruleY < 0) ruleY = d.device[1];
        }
        EXPECT_EQ(got, c.want);
        EXPECT_GE(ruleY, 0) << "the rule of the last line";
    }
    // A rectangle too short for the later lines draws the first ones only.
    rec.clear();
    // Lines at 1150 and 1300 lie above the bottom edge of 1320; the third, at 1450, does not.
    gdi::RECT shortRect{100, 1000, 2100, 1320};
    p.PrintParagraph(50, &shortRect, 0, 0);
    int texts = 0;
    for (const auto& d : rec) texts += d.op == "TextOut";
    EXPECT_EQ(texts, 2);
    gdi::SetRecorder(output::PrinterDC(), nullptr);
}

} // namespace
