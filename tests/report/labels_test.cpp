// Labels, rotary cards and envelopes through a scripted host on a host-filled
// 3 x 10 label sheet: positions skipped at the top and bottom of a sheet,
// items and bar codes that do not fit, the three questions, and the forms
// that give no usable position.
#include "report/paragraph.h"
#include "report_support.h"
#include "scripted_host.h"

#include "platform/kernel/kalert.h"

#include <deque>

using namespace cvreport;

namespace {

struct ItemText {
    std::string main, phones;
    // Stays -1 when an item ends before its column word, which tells that case from a real column
    // of 0.
    int column = -1;
};

class Labels : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        options.Set(options_block::kMaxLines, -2);
    }
    void TearDown() override {
        // The pass has been pointing at a member of this fixture. It gets its own layout back
        // before it is closed. Tests that closed their pass themselves have set it to null.
        if (pass) pass->layout = base_;
        HostFixture::TearDown();
    }
    // Starts a pass and gives its layout one section of the entry kind, on a
    // 3 x 10 sheet of 2625 x 1100 panels from the top of the paper.
    void StartWith(int kind, int layoutId = 0) {
        ASSERT_NE(Start(), nullptr);
        base_ = pass->layout;
        // A copy, so that the sections can be replaced without touching the pass's own layout.
        // Passing a layout number changes only the number in the copy; the sections and sizes stay
        // those of the pass.
        layout_ = *base_;
        if (layoutId) layout_.id = static_cast<int16_t>(layoutId);
        // The section's id 8 must match the id under which Add files its entries, or the formatter
        // would find none for it.
        section_ = section_element{8, 1, 1100, 0, 0, 0, 0, 1, {0, 2625, 0, 0, 0, 0, 0, 0}, static_cast<int16_t>(kind)};
        layout_.mains = &section_;
        layout_.mainCount = 1;
        layout_.extraCount = 0;
        pass->layout = &layout_;
        // This changes the form held by the pass, so a new pass needs the sizes set again. Three
        // across and ten down make 30 positions a sheet, counted from 0 along the rows.
        paper_form& f = pass->form;
        f.across = 3;
        f.down = 10;
        f.panelWidth = 2625;
        f.panelHeight = 1100;
        f.topOffset = 0;
        f.leftOffset = 0;
        f.topMargin = 100;
        f.bottomMargin = 50;
        f.leftMargin = 150;
        f.rightMargin = 100;
    }
    // A record whose mailing address has n lines.
    people_record& Person(int lines, const char* postal = nullptr) {
        // Both containers are deques because adding at the end leaves existing elements where they
        // are. The host keeps pointers to the records, and the records keep pointers into the
        // texts; a growing vector would break both.
        people_.emplace_back();
        people_record& p = people_.back();
        texts_.emplace_back();
        for (int i = 0; i < lines; ++i) texts_.back().push_back("Line " + std::to_string(i + 1));
        p.mailing.count = static_cast<uint16_t>(lines);
        // The pointers are taken only after the loop above has added the last string. Taken
        // earlier, they could be left dangling when the vector grows and moves its short strings.
        for (int i = 0; i < lines && i < 16; ++i) p.mailing.lines[i] = texts_.back()[i].c_str();
        p.postal = postal;
        return p;
    }
    void Add(reporttest::ScriptedHost& host, const people_record& p) {
        reporttest::ScriptedEntry e;
        e.people = &p;
        host.Add(8, e);
    }
    std::vector<data_entry> Items() {
        std::vector<data_entry> out;
        for (int32_t i = 0; i < pass->items.Count(); ++i) out.push_back(data_entry::Unpack(pass->items.Get(i)));
        return out;
    }
    std::vector<uint8_t> Bytes(const data_entry& e) {
        // The page file is open for both writing and reading, so pending output has to be flushed
        // before the position changes. The position goes back to the end afterwards, because the
        // formatter may still append to the file.
        std::fflush(pass->pageFile);
        std::vector<uint8_t> b(e.bytes);
        std::fseek(pass->pageFile, e.offset, SEEK_SET);
        EXPECT_EQ(std::fread(b.data(), 1, b.size(), pass->pageFile), b.size());
        std::fseek(pass->pageFile, 0, SEEK_END);
        return b;
    }
    // Lines that put a label's bottom below the printable area (10750) when it
    // starts on the last row (top 9900 + 100) but not on the row above.
    int TallLines() const { return 750 / pass->unit + 1; }

    const layout_descriptor* base_ = nullptr;
    layout_descriptor layout_;
    section_element section_;
    std::deque<people_record> people_;
    std::deque<std::vector<std::string>> texts_;
};

TEST_F(Labels, SkippedPositionsAtTopAndBottomOfEachSheet) {
    StartWith(1);
    cvtest::ScriptedAlertSink alerts;
    reporttest::ScriptedHost host(pass);
    // The first sheet loses 3 positions, takes 24 labels and loses 3 more. The 25th label then
    // needs a second sheet, whose top row is lost as well: 3 + 24 + 3 + 3 + 1 = 34 positions.
    for (int i = 0; i < 25; ++i) Add(host, Person(TallLines()));
    const int32_t pagesBefore = pass->pages.Count();
    EXPECT_EQ(FORMATLABELROTARY(&host.context), 1);
    const label_counters& k = LabelCounters();
    // Row 0 (top 100) lies above the printable area's 250, row 9 ends below
    // its 10750: positions 0-2 and 27-29 of each sheet stay empty.
    EXPECT_EQ(k.skippedTop, 6);
    EXPECT_EQ(k.skippedBottom, 3);
    EXPECT_EQ(k.notFitting, 0);
    // A skipped position uses up a page record and a page number just as a printed label does.
    EXPECT_EQ(pass->pages.Count() - pagesBefore, 25 + 9);
    EXPECT_EQ(pass->pageNumber, 1 + 25 + 9);
    std::vector<data_entry> items = Items();
    ASSERT_EQ(items.size(), 34u);
    EXPECT_EQ(pass->blocks.Count(), 34) << "a block for each label, none for the section";
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        // The second range joins the last row of the first sheet, 27 to 29, to the top row of the
        // second, 30 to 32.
        bool empty = i < 3 || (i >= 27 && i < 33);
        EXPECT_EQ(items[i].renderKind, kRenderLabel);
        // A bottom of 0 is what marks an item as an empty position; its kind is the same as that
        // of a real label.
        EXPECT_EQ(items[i].bottom == 0, empty);
        block_record b = block_record::Unpack(pass->blocks.Get(static_cast<int32_t>(i)));
        EXPECT_EQ(b.page, i + 1);
        EXPECT_EQ(b.serial, items[i].serial);
    }
    // Positions lost at the top and at the bottom are put into one question, and a cause whose
    // count is 0 asks nothing.
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.alerts[0].text, "6 labels at the top and 3 labels at the bottom could not be used. Changing the top "
                                     "margin and/or font size may allow them to be used. Do you want to change the settings?");
    EXPECT_EQ(alerts.alerts[0].caption, "Corvane Organizer");
    EXPECT_EQ(alerts.alerts[0].style, kernel::kMbYesNo | kernel::kMbIconQuestion);
}

TEST_F(Labels, ThreeQuestionsInOrderExactlyNoGoesOnYesReturnsTwo) {
    // The order is labels that do not fit, then lost positions, then bar codes. The first yes ends
    // the run with 2, so the later questions are not asked: a yes to the second gives 2 alerts,
    // not 3.
    struct Case {
        std::vector<int> answers;
        int result;
        size_t asked;
    } cases[] = {
        {{kernel::kIdNo, kernel::kIdNo, kernel::kIdNo}, 1, 3},
        {{kernel::kIdYes}, 2, 1},
        {{kernel::kIdNo, kernel::kIdYes}, 2, 2},
        {{kernel::kIdNo, kernel::kIdNo, kernel::kIdYes}, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result * 10 + c.asked);
        options.Set(options_block::kPostnet, 1);
        StartWith(1);
        cvtest::ScriptedAlertSink alerts;
        for (int a : c.answers) alerts.answer(a);
        reporttest::ScriptedHost host(pass);
        // Position 0 skipped at the top; a label wider than its panel; an
        // 11-digit bar code wider than the panel; a 5-digit one that fits.
        people_record& wide = Person(2);
        // The string is static so that the pointer stored in the record stays good for the whole
        // test.
        static const std::string kLong(400, 'W');
        wide.mailing.lines[1] = kLong.c_str();
        Add(host, wide);
        Add(host, Person(2, "12345-6789-01"));
        Add(host, Person(2, "62701"));
        EXPECT_EQ(FORMATLABELROTARY(&host.context), c.result);
        const label_counters& k = LabelCounters();
        EXPECT_EQ(k.notFitting, 1);
        EXPECT_EQ(k.barCodesNotFitting, 1);
        EXPECT_EQ(k.skippedTop, 3);
        ASSERT_EQ(alerts.alerts.size(), c.asked);
        const char* texts[3] = {
            "All information would not fit on 1 label. Changing the margins and/or font size may allow it to fit. Do "
            "you want to change the settings?",
            "3 labels at the top could not be used. Changing the top margin and/or font size may allow them to be "
            "used. Do you want to change the settings?",
            "A POSTNET barcode would not fit on 1 label. Changing the margins may allow it to fit. Do you want to "
            "change the settings?"};
        for (size_t i = 0; i < c.asked; ++i) EXPECT_EQ(alerts.alerts[i].text, texts[i]);
        // The 5-digit code's bar code leads its label's paragraph.
        std::vector<data_entry> items = Items();
        // Three empty positions come first, then the three labels. The 5-digit code is therefore
        // item 5, and the one whose bar code was too wide is item 4.
        ASSERT_EQ(items.size(), 6u);
        std::vector<uint8_t> with = Bytes(items[5]), without = Bytes(items[4]);
        PARAGRAPH p(&pass->bold, &pass->normal, pass->unit);
        ASSERT_NE(p.ExtractParagraph(with.data(), with.data() + with.size()), nullptr);
        ASSERT_GE(p.codeCount, 3);
        std::string text(reinterpret_cast<const char*>(p.text), p.textLength);
        std::string bars;
        ASSERT_EQ(PostnetPattern("62701", &bars), 1);
        // A gap takes 2 bytes in the text, so the bars begin at offset 4.
        EXPECT_EQ(text.find(bars), 4u) << "after the two gaps: " << text;
        // Margins of 150 and 100 are past 125 and 40: no gaps.
        EXPECT_EQ(text.substr(0, 4), std::string(4, '\0'));
        PARAGRAPH q(&pass->bold, &pass->normal, pass->unit);
        ASSERT_NE(q.ExtractParagraph(without.data(), without.data() + without.size()), nullptr);
        // A bar code that does not fit is left out completely, gaps included, and the address
        // prints without it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.text), q.textLength), "Line 1Line 2");
        output::ReleasePrinter();
        STOPVIEWPASS(pass);
        // Cleared so that neither the next round nor TearDown touches a pass that has already been
        // closed.
        pass = nullptr;
    }
}

TEST_F(Labels, NothingToAskWhenEverythingFits) {
    StartWith(2);
    pass->form.down = 1; // one row: no positions to skip
    cvtest::ScriptedAlertSink alerts;
    reporttest::ScriptedHost host(pass);
    people_record& p = Person(3);
    std::snprintf(p.phones[0], sizeof p.phones[0], "555-1234");
    Add(host, p);
    EXPECT_EQ(FORMATLABELROTARY(&host.context), 1);
    EXPECT_TRUE(alerts.alerts.empty()) << alerts.alerts[0].text;
    EXPECT_TRUE(LabelCounters().cards);
    std::vector<data_entry> items = Items();
    ASSERT_EQ(items.size(), 1u);
    std::vector<uint8_t> b = Bytes(items[0]);
    PARAGRAPH q(&pass->bold, &pass->normal, pass->unit);
    ASSERT_NE(q.ExtractParagraph(b.data(), b.data() + b.size()), nullptr);
    // A card carries the telephone number as well, in the same paragraph directly after the
    // address lines.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.text), q.textLength), "Line 1Line 2Line 3555-1234");
}

// A label taller than the printable area, a sheet with no panels across or
// down, a line list claiming more than 16 lines: each formats and ends.
TEST_F(Labels, FormsWithoutUsablePositionsEnd) {
    StartWith(1);
    cvtest::ScriptedAlertSink alerts;
    const int32_t pagesBefore = pass->pages.Count();
    {
        reporttest::ScriptedHost host(pass);
        // 16 x 800 = 12800, while the printable area is only 10750 - 250 = 10500 high, so no
        // position on the sheet can hold this label.
        pass->unit = 800; // 16 lines: taller than the printable area
        Add(host, Person(16));
        EXPECT_EQ(FORMATLABELROTARY(&host.context), 1);
    }
    // After trying the 30 positions of one sheet the search gives up and places the label anyway,
    // counted as not fitting. That makes 31 pages. Without this limit the search for a usable row
    // would not end.
    EXPECT_EQ(LabelCounters().skippedTop + LabelCounters().skippedBottom, 30) << "one round of positions";
    EXPECT_EQ(LabelCounters().notFitting, 1);
    EXPECT_EQ(pass->pages.Count() - pagesBefore, 31);
    // The normal unit comes back, so that the rounds below depend on the sheet's counts and not on
    // the label's height.
    pass->unit = static_cast<int16_t>(base_->baseUnit);
    // A count of 0 in either direction gives a sheet without positions. Dividing by it, or
    // stepping through its rows, must neither fail nor loop; the label is still stored on a page.
    for (int16_t across : {0, 3}) {
        for (int16_t down : {0, 10}) {
            SCOPED_TRACE(across * 100 + down);
            pass->form.across = across;
            pass->form.down = down;
            reporttest::ScriptedHost host(pass);
            people_record& p = Person(16);
            p.mailing.count = 40000; // only the 16 pointers of the list are read
            Add(host, p);
            int32_t before = pass->pages.Count();
            EXPECT_EQ(FORMATLABELROTARY(&host.context), 1);
            EXPECT_GT(pass->pages.Count(), before);
            data_entry last = data_entry::Unpack(pass->items.Get(pass->items.Count() - 1));
            std::vector<uint8_t> b = Bytes(last);
            PARAGRAPH q(&pass->bold, &pass->normal, pass->unit);
            ASSERT_NE(q.ExtractParagraph(b.data(), b.data() + b.size()), nullptr);
            EXPECT_EQ(q.textLength, 9 * 6 + 7 * 7) << "16 lines of \"Line n\"";
        }
    }
}

TEST_F(Labels, EnvelopesOnePageEachWithTheBarCodeBeforeTheMailingAddress) {
    options.Set(options_block::kPostnet, 1);
    StartWith(9);
    reporttest::ScriptedHost host(pass);
    people_record& a = Person(3, "62701");
    a.returnAddress.count = 2;
    a.returnAddress.lines[0] = "Corvane Ltd";
    a.returnAddress.lines[1] = "1 High St";
    Add(host, a);
    Add(host, Person(2, "1234")); // not encodable: no bar code
    const int32_t pagesBefore = pass->pages.Count();
    const int numberBefore = pass->pageNumber;
    EXPECT_EQ(FORMATENVELOPE(&host.context), 1);
    std::vector<data_entry> items = Items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(pass->pages.Count() - pagesBefore, 2);
    EXPECT_EQ(pass->pageNumber, numberBefore + 2);
    EXPECT_EQ(pass->blocks.Count(), 2);
    EXPECT_NE(items[0].serial, items[1].serial);
    std::string bars;
    ASSERT_EQ(PostnetPattern("62701", &bars), 1);
    // The first text of each pair is the return address, the second the mailing address. The four
    // zero bytes are built by count, since a string literal would end at the first of them.
    const std::string expect[2][2] = {{"Corvane Ltd1 High St", std::string(4, '\0') + bars + "Line 1Line 2Line 3"}, {"", "Line 1Line 2"}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].renderKind, kRenderEnvelope);
        std::vector<uint8_t> b = Bytes(items[i]);
        PARAGRAPH back(&pass->bold, &pass->normal, pass->unit), to(&pass->bold, &pass->normal, pass->unit);
        // The two paragraphs lie back to back: the first extraction returns where the second has
        // to start, and the second must end exactly at the last byte. A missing return address is
        // still stored, as an empty paragraph, so the mailing address stays the second one.
        const uint8_t* at = back.ExtractParagraph(b.data(), b.data() + b.size());
        ASSERT_NE(at, nullptr);
        ASSERT_EQ(to.ExtractParagraph(at, b.data() + b.size()), b.data() + b.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.text), back.textLength), expect[i][0]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(to.text), to.textLength), expect[i][1]);
    }
}

// The return address at (250, 250) of the sheet, the mailing address from
// the middle less an inch, centred in the length left below the return address.
TEST_F(Labels, EnvelopeDrawnAtItsPositions) {
    StartWith(9);
    reporttest::ScriptedHost host(pass);
    people_record& a = Person(3);
    a.mailing.lines[0] = "Mailto";
    a.returnAddress.count = 2;
    a.returnAddress.lines[0] = "Sender";
    a.returnAddress.lines[1] = "Street";
    Add(host, a);
    ASSERT_EQ(FORMATENVELOPE(&host.context), 1);
    data_entry e = data_entry::Unpack(pass->items.Get(pass->items.Count() - 1));
    std::vector<uint8_t> bytes = Bytes(e);
    // The drawing needs an open document, an open sheet and the sheet's mapping, in this order.
    // The file is read only after the document has been ended.
    ASSERT_TRUE(output::StartDocument("Envelope"));
    ASSERT_TRUE(output::StartSheet());
    output::SetSheetMapping(1);
    DrawEnvelope(pass, e, bytes.data(), bytes.size());
    ASSERT_EQ(output::EndSheet(), 1);
    ASSERT_EQ(output::EndDocument(), 1);
    std::string boxes = reporttest::KeepAndReadBoxes(print::FinishedDocuments().back(), "envelope.pdf");
    // Positions are in thousandths of an inch and the boxes in points, 72 to the inch: 250 becomes
    // 18.
    const double k = 72.0 / 1000;
    const long unit = pass->unit, length = pass->form.length, width = pass->form.width;
    const long rh = 2 * unit, mh = 3 * unit;
    reporttest::WordBox w;
    ASSERT_TRUE(reporttest::FindWord(boxes, "Sender", &w)) << boxes;
    EXPECT_NEAR(w.xMin, 250 * k, 2.0);
    EXPECT_NEAR(w.yMax, (250 + unit) * k, 3.0);
    ASSERT_TRUE(reporttest::FindWord(boxes, "Mailto", &w));
    // With a length of 11000 and a unit of 104, rh is 208 and mh is 312, so y = (11000 - 312 - 208
    // - 250) / 2 + 208 = 5323. On a form too short for both addresses the mailing address sits at
    // the bottom edge instead, but not above 250.
    long y = std::max<long>(250, length >= mh + rh + 250 ? (length - mh - rh - 250) / 2 + rh : length - mh);
    EXPECT_NEAR(w.xMin, (width / 2 - 1000) * k, 2.0);
    EXPECT_NEAR(w.yMax, (y + unit) * k, 3.0);
}

// ---- the address book and the telephone list ----

class Addresses : public Labels {
protected:
    // The address section: ten lines of the unit high.
    void StartBook(int layoutId) {
        // This has to run first: it resets the section, and the pass that supplies the unit exists
        // only afterwards. The layout points at section_, so the changes below reach it without
        // further work.
        StartWith(3, layoutId);
        section_.height = static_cast<int16_t>(10 * pass->unit);
        section_.top = 500;
    }
    people_record& Named(const char* last, const char* first, const char* company = nullptr) {
        people_record& p = Person(0);
        p.last = last;
        p.first = first;
        p.company = company;
        return p;
    }
    ItemText Read(const data_entry& e) {
        std::vector<uint8_t> b = Bytes(e);
        ItemText t;
        PARAGRAPH main(&pass->bold, &pass->normal, pass->unit), phones(&pass->bold, &pass->normal, pass->unit);
        // An item is stored as the main paragraph, a column in 2 bytes with the low byte first,
        // and the telephone paragraph. Bytes 44 and 1, for instance, mean column 300.
        const uint8_t* at = main.ExtractParagraph(b.data(), b.data() + b.size());
        EXPECT_NE(at, nullptr);
        // Without room for the column the rest cannot be read, so the caller gets empty texts and
        // a column of -1.
        if (!at || b.data() + b.size() - at < 2) return t;
        t.main.assign(reinterpret_cast<const char*>(main.text), main.textLength);
        t.column = at[0] | (at[1] << 8);
        EXPECT_EQ(phones.ExtractParagraph(at + 2, b.data() + b.size()), b.data() + b.size());
        t.phones.assign(reinterpret_cast<const char*>(phones.text), phones.textLength);
        return t;
    }
    std::vector<page_record> Pages() {
        std::vector<page_record> out;
        for (int32_t i = 0; i < pass->pages.Count(); ++i) out.push_back(page_record::Unpack(pass->pages.Get(i)));
        return out;
    }
};

TEST_F(Addresses, NamesInBothOrdersCompanyFirstAndGroupLetters) {
    // The letter comes from the sorting name, not from what is printed first: "Ann Lee" still
    // files under L. The first name counts only when there is no last name, and the company when
    // there is no name at all or when it is set to lead and is present.
    struct Case {
        int lastFirst, companyFirst;
        const char *last, *first, *company;
        std::string main; // the main paragraph's texts (the rule's 4 bytes follow)
        char group;
    } cases[] = {
        {1, 0, "Lee", "Ann", "Acme", "Lee, AnnAcme", 'L'},
        {0, 0, "Lee", "Ann", "Acme", "Ann LeeAcme", 'L'},
        {0, 0, people_record::kNoName, "Ann", nullptr, "Ann", 'A'},
        {1, 1, "Lee", "Ann", "Zeta Ltd", "Zeta LtdLee, Ann", 'Z'},
        {1, 1, "Lee", "Ann", nullptr, "Lee, Ann", 'L'},
        {1, 0, people_record::kNoName, people_record::kNoName, "Solo Inc", "Solo Inc", 'S'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main);
        options.Set(options_block::kLastNameFirst, static_cast<int16_t>(c.lastFirst));
        options.Set(options_block::kCompanyFirst, static_cast<int16_t>(c.companyFirst));
        StartBook(160); // the telephone list: no title, addresses or note
        reporttest::ScriptedHost host(pass);
        Add(host, Named(c.last, c.first, c.company));
        EXPECT_EQ(FORMATADDRESSBOOK(&host.context), 1);
        ASSERT_EQ(pass->items.Count(), 1);
        data_entry e = data_entry::Unpack(pass->items.Get(0));
        EXPECT_EQ(e.renderKind, kRenderAddress);
        EXPECT_EQ(e.group, static_cast<uint8_t>(c.group));
        ItemText t = Read(e);
        ASSERT_GE(t.main.size(), 4u);
        // The last 4 bytes belong to the rule and not to the text, so they are taken off before
        // comparing.
        EXPECT_EQ(t.main.substr(0, t.main.size() - 4), c.main);
        // The pass must have its own layout again before it is closed, because layout_ belongs to
        // the fixture.
        pass->layout = base_;
        STOPVIEWPASS(pass);
        pass = nullptr;
        output::ReleasePrinter();
    }
}

TEST_F(Addresses, PhoneColumnOrPhoneLinesByForm) {
    for (int16_t form : {5, 6}) {
        SCOPED_TRACE(form);
        StartBook(140);
        // Only the code changes, after the pass has started, so both rounds work with the same
        // sizes and differ just in how the telephone numbers are placed.
        pass->form.code = form;
        reporttest::ScriptedHost host(pass);
        people_record& p = Named("Lee", "Ann");
        p.title = "Buyer";
        p.address[0][0] = "12 Main St";
        p.address[0][3] = "Springfield";
        p.address[0][5] = "62701";
        p.address[1][6] = "USA";
        std::snprintf(p.phones[0], sizeof p.phones[0], "555-1234");
        std::snprintf(p.phones[2], sizeof p.phones[2], "%s", std::string(49, '9').c_str());
        Add(host, p);
        ASSERT_EQ(FORMATADDRESSBOOK(&host.context), 1);
        ItemText t = Read(data_entry::Unpack(pass->items.Get(0)));
        // Empty fields leave no blank line or space behind, and both addresses of the record are
        // run through in turn.
        std::string body = "Ann LeeBuyer12 Main StSpringfield  62701USA";
        if (form == 5) {
            EXPECT_EQ(t.main.substr(0, t.main.size() - 4), body + "555-1234" + std::string(49, '9'));
            EXPECT_EQ(t.column, 0);
            EXPECT_EQ(t.phones, "");
        } else {
            EXPECT_EQ(t.main.substr(0, t.main.size() - 4), body);
            PRSETFONT(&pass->normal);
            // The width has to be measured in the font of the telephone numbers, so that font is
            // selected first. The same width serves as the limit for a single number and as part
            // of the column's position.
            int zeros = WIDTHOFTEXT(std::string(30, '0').c_str(), 30);
            EXPECT_EQ(t.column, 2 * pass->lineOffset + zeros);
            ASSERT_EQ(t.phones.find("555-1234"), 0u);
            // The 8 characters of "555-1234" are passed over, which leaves what was kept of the 49
            // nines.
            std::string cut = t.phones.substr(8);
            EXPECT_LT(cut.size(), 49u) << "a number is cut to 30 zeros' width";
            EXPECT_LE(WIDTHOFTEXT(cut.c_str(), static_cast<int>(cut.size())), zeros);
        }
        pass->layout = base_;
        STOPVIEWPASS(pass);
        pass = nullptr;
        output::ReleasePrinter();
    }
}

TEST_F(Addresses, NewPageByLetterBehindABlankPageInTwoSidedPrinting) {
    options.Set(options_block::kNewPageByLetter, 1);
    StartBook(160);
    pass->printMode = 2;
    reporttest::ScriptedHost host(pass);
    Add(host, Named("Adams", "Al"));
    Add(host, Named("Avery", "Jo"));
    Add(host, Named("Baker", "Bo")); // B would start on page 2: moved to 3
    Add(host, Named("Cole", "Cy"));  // and C from 4 to 5
    ASSERT_EQ(FORMATADDRESSBOOK(&host.context), 1);
    std::vector<page_record> pages = Pages();
    ASSERT_GE(pages.size(), 5u);
    // The records are read by page number here; record 0 stands before the first printed page and
    // is not checked.
    EXPECT_EQ(pages[1].layout, 160);
    EXPECT_EQ(pages[2].layout, 0) << "the blank page";
    EXPECT_EQ(pages[3].layout, 160);
    EXPECT_EQ(pages[4].layout, 0) << "C would start on page 4: a blank page before it";
    std::vector<int> pageOf;
    for (int32_t i = 0; i < pass->items.Count(); ++i) {
        data_entry e = data_entry::Unpack(pass->items.Get(i));
        // An item does not know its page. The block with the same serial does, so the two lists
        // have to be joined.
        for (int32_t b = 0; b < pass->blocks.Count(); ++b) {
            block_record r = block_record::Unpack(pass->blocks.Get(b));
            if (r.serial == e.serial) pageOf.push_back(r.page);
        }
    }
    // A letter may begin only on an odd page, and two names under the same letter share one.
    EXPECT_EQ(pageOf, (std::vector<int>{1, 1, 3, 5}));
    // The kind alternates between 1 on odd and 0 on even pages, blank pages included, so the sides
    // stay in step.
    for (size_t i = 1; i < pages.size(); ++i) EXPECT_EQ(pages[i].kind, i % 2) << i;
}

TEST_F(Addresses, EntryTallerThanAPageIsCutAcrossPages) {
    StartBook(140);
    reporttest::ScriptedHost host(pass);
    Add(host, Named("Short", "One"));
    people_record& tall = Named("Tall", "Two");
    for (int i = 0; i < 12; ++i) {
        // The strings are static because the record keeps pointers to them until the formatting is
        // done.
        static std::string values[12];
        values[i] = "Field " + std::to_string(i);
        tall.values[i] = values[i].c_str();
    }
    tall.further[0] = "More";
    Add(host, tall);
    ASSERT_EQ(FORMATADDRESSBOOK(&host.context), 1);
    std::vector<data_entry> items = Items();
    // One line for the first; 1 + 12 + 1 lines for the second: 9 lines left
    // on page 1, the other 5 on page 2 from its tenth line.
    ASSERT_EQ(items.size(), 3u);
    // Item positions are measured from the top of the section, so the first is 0 although the
    // section itself starts at 500.
    EXPECT_EQ(items[0].top, 0);
    EXPECT_EQ(items[1].top, items[0].bottom);
    EXPECT_EQ(items[1].bottom, 10 * pass->unit);
    EXPECT_EQ(items[1].firstLine, 0);
    EXPECT_EQ(items[2].top, 0);
    EXPECT_EQ(items[2].firstLine, 9);
    // The text is stored once and both items refer to it; firstLine tells where on the entry the
    // second one takes over. The serials must differ all the same, since each part lies in the
    // block of its own page.
    EXPECT_EQ(items[2].offset, items[1].offset);
    EXPECT_NE(items[2].serial, items[1].serial);
    std::vector<block_record> blocks;
    for (int32_t b = 0; b < pass->blocks.Count(); ++b) blocks.push_back(block_record::Unpack(pass->blocks.Get(b)));
    ASSERT_EQ(blocks.size(), 2u) << "the first page took the section's block";
    // Blocks use positions on the page: with a unit of 104 the first runs from 500 to 1540. The
    // short entry and the first part of the tall one share it.
    EXPECT_EQ(blocks[0].top, 500);
    EXPECT_EQ(blocks[0].bottom, 500 + 10 * pass->unit);
    EXPECT_EQ(blocks[1].page, 2);
}

} // namespace
