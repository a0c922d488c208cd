// The view pass: the layout and print mode a report type, form and options
// choose; what a failed start leaves behind; the first page records; the
// passes of two-sided printing; the page file and its byte counts.
#include "report_support.h"

#include <cstring>

using namespace cvreport;

namespace {

// Checks how a view pass is started from the report settings and options, what it holds while it
// runs and what is left when it ends or cannot start. Each fixture test sets its inputs first,
// because Start reads them to choose the layout, fonts, form and printer, and then inspects the
// pass. The page file lives as long as the pass, so the count of temporary files shows whether a
// start or a stop cleaned up. Later tests write page records and page bytes into a running pass,
// and the last one covers string helpers that need no pass.
class ViewPass : public reporttest::HostFixture {};

struct StartCase {
    int type, form, onePage, twoSided;
    int layout;    // 0: no layout
    int printMode;
};

TEST_F(ViewPass, ChoosesTheLayoutAndPrintModeOfTypeFormAndOptions) {
    // In these rows the layout id is a base plus the form: 20 for type 0, 60 for type 1, 80 for
    // type 2 and 140 for type 3. The one-page option adds 20 for type 0 and 200 for type 2, so
    // type 2 with form 5 gives 285. Two-sided printing raises the print mode by one.
    const StartCase cases[] = {
        {0, 5, 0, 0, 25, 3}, {0, 5, 0, 1, 25, 4}, {0, 5, 1, 0, 45, 3}, {0, 4, 0, 0, 24, 3},
        {0, 1, 0, 0, 21, 1}, {0, 1, 0, 1, 21, 2}, {0, 0, 0, 0, 20, 1}, {1, 5, 0, 0, 65, 3},
        {2, 5, 0, 1, 85, 4}, {2, 5, 1, 0, 285, 3}, {0, 6, 0, 0, 26, 1}, {0, 12, 0, 0, 0, 0},
        {3, 5, 0, 0, 145, 3}, {1, 13, 0, 0, 0, 0},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " form " << c.form << " one page " << c.onePage
                                        << " two-sided " << c.twoSided);
        settings.reportType = static_cast<int16_t>(c.type);
        options.Set(options_block::kPaperForm, static_cast<int16_t>(c.form));
        options.Set(options_block::kOnePage, static_cast<int16_t>(c.onePage));
        options.Set(options_block::kTwoSided, static_cast<int16_t>(c.twoSided));
        view_pass* p = Start();
        if (c.layout == 0) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(TempFiles(), 0u) << "a failed start leaves no page file";
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->layout->id, c.layout);
        EXPECT_EQ(p->printMode, c.printMode);
        // Despite its name, this field of the view holds the running pass, not a form.
        EXPECT_EQ(view.paperForm, p);
        // Without a turn the pass holds an exact copy of the layout's form.
        EXPECT_EQ(std::memcmp(&p->form, p->layout->form, sizeof(paper_form)), 0);
        EXPECT_EQ(TempFiles(), 1u) << "the page file";
        // Two blank pages start a two-sided report of two-page spreads.
        int blanks = (c.twoSided && p->layout->pagesPerSpread == 2) ? 2 : 1;
        EXPECT_EQ(p->twoPageStart, blanks == 2);
        ASSERT_EQ(p->pages.Count(), blanks);
        for (int i = 0; i < blanks; ++i) {
            page_record r = page_record::Unpack(p->pages.Get(i));
            EXPECT_EQ(r.index, i);
            EXPECT_EQ(r.layout, 0);
            EXPECT_EQ(r.kind, 0);
            EXPECT_EQ(r.number, 0);
        }
        // Page numbering starts at 1 whether one or two blank records came first; the blanks
        // themselves carry number 0.
        EXPECT_EQ(p->pageNumber, 1);
        EXPECT_EQ(p->blockSerial, 0);
        STOPVIEWPASS(p);
        // Start left the fixture's pointer on the pass that has just ended, so it is cleared
        // before the next round.
        pass = nullptr;
        EXPECT_EQ(TempFiles(), 0u) << "the page file goes with the pass";
    }
}

TEST_F(ViewPass, CopiesFontsAndScalesTheLayoutsFontSlotsByTheUnit) {
    settings.normal.height = 0; // the layout's base unit
    settings.bold.height = 120;
    options.Set(options_block::kMaxLines, -1);
    ASSERT_NE(Start(), nullptr);
    EXPECT_EQ(pass->normal.height, 104);
    EXPECT_EQ(pass->bold.height, 120);
    EXPECT_EQ(pass->maxLines, -1);
    EXPECT_EQ(pass->lineOffset, pass->layout->lineOffset);
    // The unit is 8/7 of the character height of the normal font.
    EXPECT_GT(pass->unit, 104);
    // With a height of 104, 8/7 comes to about 119, inside these bounds.
    EXPECT_LT(pass->unit, 130);
    ASSERT_EQ(pass->fontCount, pass->layout->fontCount);
    for (int i = 0; i < pass->fontCount; ++i) {
        SCOPED_TRACE(i);
        const font_spec& s = pass->layout->fonts[i];
        // Only slots 0, 1 and 3 follow the unit; the other slots keep the layout's height. With a
        // base unit of 104 and a unit of 119, a height of 208 in a scaled slot would become 238.
        int expect = (i == 0 || i == 1 || i == 3) ? gdi::MulDiv(s.height, pass->unit, pass->layout->baseUnit) : s.height;
        EXPECT_EQ(pass->fonts[i].height, expect);
        EXPECT_STREQ(pass->fonts[i].face, "Times New Roman");
        EXPECT_EQ(FontOfSlot(pass, i), &pass->fonts[i]);
    }
    EXPECT_EQ(FontOfSlot(pass, pass->fontCount), nullptr);
}

TEST_F(ViewPass, TurnedFormExchangesSidesAsAQuarterTurn) {
    settings.turn = 1;
    ASSERT_NE(Start(), nullptr);
    // The layout's own form stays unturned and serves as the reference; only the copy in the pass
    // is turned.
    const paper_form& o = *pass->layout->form;
    const paper_form& t = pass->form;
    EXPECT_EQ(t.orientation, 2);
    EXPECT_EQ(t.length, o.width);
    EXPECT_EQ(t.width, o.length);
    EXPECT_EQ(t.across, o.down);
    EXPECT_EQ(t.down, o.across);
    EXPECT_EQ(t.panelWidth, o.panelHeight);
    EXPECT_EQ(t.panelHeight, o.panelWidth);
    // The turn is clockwise: the old left edge becomes the top, the top the right, the right the
    // bottom and the bottom the left. Offsets and margins follow the same cycle.
    EXPECT_EQ(t.topOffset, o.leftOffset);
    EXPECT_EQ(t.leftOffset, o.bottomOffset);
    EXPECT_EQ(t.rightOffset, o.topOffset);
    EXPECT_EQ(t.bottomOffset, o.rightOffset);
    EXPECT_EQ(t.topMargin, o.leftMargin);
    EXPECT_EQ(t.bottomMargin, o.rightMargin);
    EXPECT_EQ(t.leftMargin, o.bottomMargin);
    EXPECT_EQ(t.rightMargin, o.topMargin);
    EXPECT_EQ(t.mode, o.mode);
    EXPECT_EQ(t.fromPrinter, 0);
    // Still a form whose grid fills its sheet.
    EXPECT_EQ(t.width, t.leftOffset + t.across * t.panelWidth + t.rightOffset);
    // Put back into the layout's fields, this is its width: left offset, panels across times panel
    // width, right offset. Exchanging only some of the fields would break the sum.
    EXPECT_EQ(t.length, t.topOffset + t.down * t.panelHeight + t.bottomOffset);
}

TEST_F(ViewPass, PrinterThatCannotBeSetUpFailsTheStartAndLeavesNoFile) {
    cvreport::SetPrinterNames(&view, "No Such Printer", "NOPE", "LPT1:");
    EXPECT_EQ(Start(), nullptr);
    EXPECT_EQ(TempFiles(), 0u);
    // Here the printer has a name but its driver name is empty, which must fail the start as well.
    cvreport::SetPrinterNames(&view, "Virtual Laser", "", "LPT1:");
    EXPECT_EQ(Start(), nullptr);
    print::FailCall("ExtDeviceMode", -1, 1); // the size query passes, the copy fails
    cvreport::SetPrinterNames(&view, "Virtual Laser", "VLASER", "LPT1:");
    EXPECT_EQ(Start(), nullptr);
    EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(ViewPass, SetPageDataOverwritesOrInsertsWithZeroGaps) {
    ASSERT_NE(Start(), nullptr);
    // SETPAGEDATA takes the record's group and start date from the pass, not from its arguments,
    // so both are set beforehand.
    pass->blockSerial = 7;
    pass->startDate = un_date_time::Make(2026, 3, 4);
    // The arguments after the pass are index, layout, number and kind. The pass has one blank
    // record at index 0, so writing index 4 adds zero records 1 to 3 and brings the count to 5.
    SETPAGEDATA(pass, 4, 25, 3, 1);
    ASSERT_EQ(pass->pages.Count(), 5);
    for (int i = 1; i < 4; ++i) {
        const uint8_t* r = pass->pages.Get(i);
        ASSERT_NE(r, nullptr);
        for (int b = 0; b < page_record::kSize; ++b) EXPECT_EQ(r[b], 0) << "record " << i;
    }
    page_record r = page_record::Unpack(pass->pages.Get(4));
    EXPECT_EQ(r.index, 4);
    EXPECT_EQ(r.group, 7);
    EXPECT_EQ(r.layout, 25);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.start, un_date_time::Make(2026, 3, 4));
    EXPECT_EQ(r.number, 3);
    // Index 0 exists already, so its record is replaced and the count stays at 5.
    SETPAGEDATA(pass, 0, 25, 1, 0);
    EXPECT_EQ(pass->pages.Count(), 5);
    EXPECT_EQ(page_record::Unpack(pass->pages.Get(0)).layout, 25);
}

TEST_F(ViewPass, AddBytesWritesThePageFileAndCountsWithinSixteenBits) {
    ASSERT_NE(Start(), nullptr);
    data_entry item;
    // ADDBYTES writes at the file's current position and adds to the item's byte count; the caller
    // notes the starting offset beforehand.
    item.offset = static_cast<int32_t>(std::ftell(pass->pageFile));
    ADDBYTES(pass, &item, "abcdef", 6);
    // A null pass, item or data pointer and a length of zero each leave the count at 6.
    ADDBYTES(nullptr, &item, "x", 1);
    ADDBYTES(pass, nullptr, "x", 1);
    ADDBYTES(pass, &item, nullptr, 1);
    ADDBYTES(pass, &item, "x", 0);
    EXPECT_EQ(item.bytes, 6);
    // 65,535 - 6 = 65,529 bytes bring the count exactly to the largest value sixteen bits hold,
    // which is still accepted.
    std::vector<char> big(0xFFFF - 6, 'z');
    ADDBYTES(pass, &item, big.data(), static_cast<unsigned>(big.size()));
    EXPECT_EQ(item.bytes, 0xFFFF);
    ADDBYTES(pass, &item, "y", 1); // would wrap to 0: not written
    EXPECT_EQ(item.bytes, 0xFFFF);
    std::fflush(pass->pageFile);
    EXPECT_EQ(std::ftell(pass->pageFile), 0xFFFF);
    char head[6];
    // Standard C asks for a flush or a seek between writing and reading the same stream.
    std::fseek(pass->pageFile, item.offset, SEEK_SET);
    ASSERT_EQ(std::fread(head, 1, 6, pass->pageFile), 6u);
    EXPECT_EQ(std::string(head, 6), "abcdef");
}

TEST(Utilities, CopyStringsAllocatorAndPageSetup) {
    // The argument list ends at the first null pointer, so a null alone gives an empty string. It
    // is still allocated, and the caller frees it.
    char* e = COPYSTRINGS(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    CVFREE(e);
    char* s = COPYSTRINGS("Corvane", " ", "Organizer", nullptr);
    EXPECT_STREQ(s, "Corvane Organizer");
    // AppendStrings takes over the string it is given: the result replaces s, and only the result
    // is freed afterwards.
    s = AppendStrings(s, ", page ", "2", nullptr);
    EXPECT_STREQ(s, "Corvane Organizer, page 2");
    CVFREE(s);
    // A null first string counts as empty, so a text can be built up from nothing.
    char* n = AppendStrings(nullptr, "x", nullptr);
    EXPECT_STREQ(n, "x");
    CVFREE(n);
    char* d = CVSTRDUP(nullptr);
    EXPECT_STREQ(d, "");
    CVFREE(d);
    int x = 3;
    EXPECT_EQ(GETPAGESETUP(&x), &x);
}

} // namespace
