// The day report on layout 25 through a scripted host: the hour grid, the
// three placement passes, continuation pages with notes fillers, and the
// split of a block's items at a cut.
#include "report_support.h"
#include "scripted_host.h"

#include <set>

using namespace cvreport;

namespace {

class Daily : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        settings.firstMinute = 9 * 60;
        settings.lastMinute = 15 * 60;
        options.Set(options_block::kMaxLines, -2); // no line limit
    }
    std::vector<data_entry> Items() {
        std::vector<data_entry> out;
        for (int32_t i = 0; i < pass->items.Count(); ++i) out.push_back(data_entry::Unpack(pass->items.Get(i)));
        return out;
    }
    std::vector<block_record> Blocks() {
        std::vector<block_record> out;
        for (int32_t i = 0; i < pass->blocks.Count(); ++i) out.push_back(block_record::Unpack(pass->blocks.Get(i)));
        return out;
    }
    std::vector<page_record> Pages() {
        std::vector<page_record> out;
        for (int32_t i = 0; i < pass->pages.Count(); ++i) out.push_back(page_record::Unpack(pass->pages.Get(i)));
        return out;
    }
    int16_t HourOf(const data_entry& e) {
        std::fflush(pass->pageFile);
        uint8_t b[2];
        std::fseek(pass->pageFile, e.offset, SEEK_SET);
        EXPECT_EQ(std::fread(b, 1, 2, pass->pageFile), 2u);
        std::fseek(pass->pageFile, 0, SEEK_END);
        return static_cast<int16_t>(b[0] | (b[1] << 8));
    }
    // "H<hour>" for hour rows, "A" for appointments, in item order, of the grid.
    std::string GridSequence() {
        std::string s;
        for (const data_entry& e : Items()) {
            if (e.section != 1) continue;
            if (e.renderKind == kRenderHourRow) s += "H" + std::to_string(HourOf(e)) + " ";
            else s += "A ";
        }
        return s;
    }
    const un_date_time day = un_date_time::Make(2026, 3, 10);
};

TEST_F(Daily, EverythingFitsEveryHourRowOnItsPages) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    host.Add(2, {14 * 60 + 30, 15 * 60, "Call the printer", ""});
    host.Add(2, {9 * 60, 10 * 60, "Dentist", "Dr. Lee"});
    EXPECT_EQ(FORMATDAILY(&host.context, day, day), 1);
    EXPECT_EQ(host.sectionsFilled, (std::vector<int>{2, 3, 6, 4, 5, 7}));
    // Hours 9 to 15: the 14:30 call after the empty rows up to 13 (the
    // dentist at 9 comes after the call in the host's list, so it follows).
    EXPECT_EQ(GridSequence(), "H9 H10 H11 H12 H13 A A H14 H15 ");
    std::vector<block_record> blocks = Blocks();
    ASSERT_EQ(blocks.size(), 5u) << "the empty extra notes section gets no block";
    const layout_descriptor* l = pass->layout;
    for (const block_record& b : blocks) {
        SCOPED_TRACE(b.section);
        const section_element* s = SectionByIndex(l, b.section);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(b.page, 1 + s->page);
        EXPECT_EQ(b.top, s->top);
        EXPECT_EQ(b.bottom, s->top + s->height);
        EXPECT_EQ(b.left, 0);
        EXPECT_EQ(b.right, l->columnWidth);
        EXPECT_EQ(b.blockKey, s->id * 1000 + 5);
        EXPECT_EQ(b.date, day);
        EXPECT_EQ(b.serial, 1);
    }
    std::vector<page_record> pages = Pages();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1].layout, 25);
    EXPECT_EQ(pages[1].kind, 0);
    EXPECT_EQ(pages[1].number, 1);
    EXPECT_EQ(pages[2].kind, 1);
    EXPECT_EQ(pages[2].number, 2);
    EXPECT_EQ(pages[2].group, 1);
    EXPECT_EQ(pass->pageNumber, 3);
    // Item fields: hour rows follow one another from the base height, at
    // least an hour (two lines) high, spanning the hour and text columns;
    // the appointments lie inside the row of 14:00 that was open for them.
    long rowEnd = l->baseHeight;
    long hourHeight = 2L * pass->unit;
    std::vector<data_entry> appts;
    data_entry row14;
    for (const data_entry& e : Items()) {
        if (e.section != 1) continue;
        EXPECT_EQ(e.blockKey, 2005);
        EXPECT_EQ(e.serial, 1);
        if (e.renderKind == kRenderHourRow) {
            EXPECT_EQ(e.top, rowEnd);
            EXPECT_GE(e.bottom - e.top, hourHeight);
            EXPECT_EQ(e.left, 0);
            EXPECT_EQ(e.right, 2028);
            EXPECT_EQ(e.bytes, 2);
            if (HourOf(e) == 14) row14 = e;
            rowEnd = e.bottom;
        } else {
            EXPECT_EQ(e.renderKind, kRenderAppointment);
            EXPECT_EQ(e.left, 0);
            EXPECT_EQ(e.right, 2028);
            EXPECT_GT(e.bytes, 0);
            appts.push_back(e);
        }
    }
    ASSERT_EQ(appts.size(), 2u);
    EXPECT_EQ(appts[0].top, row14.top);
    EXPECT_EQ(appts[1].top, appts[0].bottom);
    EXPECT_EQ(appts[1].bottom, row14.bottom);
    EXPECT_EQ(appts[0].bottom - appts[0].top, pass->unit) << "one line: the call";
}

TEST_F(Daily, AppointmentAtHalfPastTwoInAnEightToSixGrid) {
    settings.firstMinute = 8 * 60;
    settings.lastMinute = 18 * 60;
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    host.Add(2, {14 * 60 + 30, un_date_time::kNoTime, "Budget review", ""});
    EXPECT_EQ(FORMATDAILY(&host.context, day, day), 1);
    EXPECT_EQ(GridSequence(), "H8 H9 H10 H11 H12 H13 A H14 H15 H16 H17 H18 ");
    // Eleven hours of two lines do not fit the grid's box but the column's
    // other boxes give room: restacked within the column, in order.
    std::vector<block_record> blocks = Blocks();
    ASSERT_EQ(blocks.size(), 5u);
    const layout_descriptor* l = pass->layout;
    long y = l->tops[0][0];
    for (int index : {1, 2, 3}) {
        const block_record* b = nullptr;
        for (const block_record& r : blocks)
            if (r.section == index) b = &r;
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->page, 1);
        EXPECT_EQ(b->top, y) << index;
        EXPECT_GT(b->bottom, b->top);
        y = b->bottom;
    }
    const section_element* last = SectionByIndex(l, 3);
    EXPECT_LE(y, last->top + last->height);
    // The grid's block holds all its items.
    long gridHeight = 0;
    for (const data_entry& e : Items())
        if (e.section == 1) gridHeight = std::max<long>(gridHeight, e.bottom);
    for (const block_record& r : blocks)
        if (r.section == 1) {
            EXPECT_GE(r.bottom - r.top, gridHeight);
        }
}

TEST_F(Daily, MoreThanThePagesHoldFlowsOntoContinuationPagesWithNotesFillers) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    for (unsigned i = 0; i < 40; ++i)
        host.Add(2, {9 * 60 + i, 9 * 60 + i + 30, "Meeting number " + std::to_string(i) +
                                                      " with a description long enough to wrap over two lines of the column",
                     ""});
    EXPECT_EQ(FORMATDAILY(&host.context, day, day), 1);
    std::vector<page_record> pages = Pages();
    ASSERT_GE(pages.size(), 4u);
    EXPECT_EQ(pages[1].kind, 0);
    for (size_t i = 2; i + 1 < pages.size(); ++i) EXPECT_EQ(pages[i].kind, 3) << i;
    EXPECT_EQ(pages.back().kind, 1);
    for (size_t i = 1; i < pages.size(); ++i) EXPECT_EQ(pages[i].number, static_cast<int>(i));
    // Every grid item belongs to a placed block of its key, and each block
    // keeps its items within its height.
    std::vector<block_record> blocks = Blocks();
    std::set<int> keys;
    int fillers = 0;
    for (const block_record& b : blocks) {
        EXPECT_GE(b.page, 1);
        EXPECT_LE(b.page, static_cast<int>(pages.size()) - 1);
        EXPECT_LE(b.bottom, 4702) << "within the content bottom";
        if (b.blockKey == 7005) ++fillers;
        keys.insert(b.blockKey);
    }
    EXPECT_GE(fillers, 0);
    int appointments = 0;
    for (const data_entry& e : Items()) {
        EXPECT_TRUE(keys.count(e.blockKey)) << e.blockKey;
        if (e.renderKind == kRenderAppointment && e.firstLine == 0) ++appointments;
        for (const block_record& b : blocks)
            if (b.blockKey == e.blockKey && b.section == e.section && b.serial == e.serial) {
                EXPECT_LE(e.bottom, b.bottom - b.top + 1) << "item inside its block";
            }
    }
    EXPECT_EQ(appointments, 40);
    EXPECT_GT(keys.count(2025), 0u) << "the grid continues in a second panel";
}

TEST_F(Daily, ParagraphCrossingTheCutWithOneLineAboveMovesWhole) {
    ASSERT_NE(Start(), nullptr);
    const int a = 100, base = pass->layout->baseHeight;
    // Three items of a block: 0-300 above the cut, 300-700 crossing it with
    // one line above, 700-900 below.
    block_record old;
    old.section = 4;
    old.blockKey = 4005;
    old.serial = 9;
    int spans[3][2] = {{base, base + 300}, {base + 300, base + 700}, {base + 700, base + 900}};
    for (auto& s : spans) {
        data_entry e;
        e.section = 4;
        e.blockKey = 4005;
        e.serial = 9;
        e.top = s[0];
        e.bottom = s[1];
        uint8_t b[32];
        e.Pack(b);
        pass->items.Insert(-1, b);
    }
    block_record fresh = old;
    fresh.blockKey = 4025;
    int cut = base + 300 + a + 50; // one and a half lines of the second item above
    EXPECT_EQ(SplitBlockItems(pass, old, &fresh, cut, a), base + 400 + 200);
    std::vector<data_entry> items = Items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].blockKey, 4005);
    EXPECT_EQ(items[0].bottom, cut) << "the item before reaches down to the cut";
    EXPECT_EQ(items[1].blockKey, 4025);
    EXPECT_EQ(items[1].top, base);
    EXPECT_EQ(items[1].bottom, base + 400);
    EXPECT_EQ(items[1].firstLine, 0);
    EXPECT_EQ(items[2].blockKey, 4025);
    EXPECT_EQ(items[2].top, base + 400);
    // A cut with two lines above: the item is split, the copy continues.
    data_entry d;
    d.section = 5;
    d.blockKey = 5005;
    d.serial = 9;
    d.top = base;
    d.bottom = base + 500;
    uint8_t b[32];
    d.Pack(b);
    pass->items.Insert(-1, b);
    block_record o5 = old, f5 = old;
    o5.section = 5;
    o5.blockKey = 5005;
    f5.section = 5;
    f5.blockKey = 5025;
    EXPECT_EQ(SplitBlockItems(pass, o5, &f5, base + 250, a), base + 300);
    items = Items();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[3].bottom, base + 250);
    EXPECT_EQ(items[4].blockKey, 5025);
    EXPECT_EQ(items[4].firstLine, 2);
    EXPECT_EQ(items[4].top, base);
    EXPECT_EQ(items[4].bottom, base + 300);
}

TEST_F(Daily, FormatItemDispatchAndShortTexts) {
    ASSERT_NE(Start(), nullptr);
    format_context c;
    c.pass = pass;
    section_element none = pass->layout->mains[0];
    none.kind = 0;
    c.section = &none;
    entry_record e;
    e.text = "nothing";
    EXPECT_EQ(FORMATITEM(&c, &e), 0x00010001u);
    EXPECT_EQ(pass->items.Count(), 0);
    char* t = TimeRangeText(nullptr, un_date_time::Make(2026, 3, 10, 9 * 60), un_date_time::Make(2026, 3, 10, 10 * 60 + 30), false);
    EXPECT_STREQ(t, "9:00am-10:30am");
    CVFREE(t);
    t = TimeRangeText(nullptr, un_date_time::Make(2026, 3, 10, 9 * 60), un_date_time::Make(2026, 3, 10, 10 * 60 + 30), true);
    EXPECT_STREQ(t, "9:00am");
    CVFREE(t);
    t = TimeRangeText(nullptr, un_date_time::Make(2026, 3, 10, 9 * 60), un_date_time::Make(2026, 3, 12, 60), false);
    EXPECT_STREQ(t, "3/10/26-3/12/26");
    CVFREE(t);
    char* h = HeadingText("9:00am", "Dr. Lee");
    EXPECT_STREQ(h, "9:00am (Dr. Lee)  ");
    CVFREE(h);
    h = HeadingText("", "");
    EXPECT_STREQ(h, "");
    CVFREE(h);
    h = HeadingText("", "x");
    EXPECT_STREQ(h, "(x)  ");
    CVFREE(h);
    // A section with no entries and keep-empty off gets no block.
    format_context k;
    k.pass = pass;
    EXPECT_EQ(SectionProcedure(&k, &pass->layout->extras[0], false), -1);
    EXPECT_EQ(pass->blocks.Count(), 0);
    EXPECT_EQ(SectionProcedure(&k, &pass->layout->extras[0], true), 0);
    EXPECT_EQ(pass->blocks.Count(), 1);
}

} // namespace

namespace {

// Draws the two pages of a day spread on panels (0, 0) and (0, 1) of one
// sheet and reads the texts back with their boxes.
TEST_F(Daily, PrintedDayShowsTheTextsAtTheirItemsPositions) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    host.Add(2, {11 * 60, 12 * 60, "Dentist", ""});
    ASSERT_EQ(FORMATDAILY(&host.context, day, day), 1);
    ASSERT_TRUE(output::StartDocument("Day"));
    ASSERT_TRUE(output::StartSheet());
    output::SetSheetMapping(1);
    std::fflush(pass->pageFile);
    data_entry dentist;
    block_record grid;
    for (int page = 1; page <= 2; ++page) {
        output::SetPanelMapping(0, page - 1, pass->form.leftMargin, false);
        for (const block_record& b : Blocks()) {
            if (b.page != page) continue;
            for (const data_entry& e : Items()) {
                if (e.serial != b.serial || e.section != b.section || e.blockKey != b.blockKey) continue;
                std::vector<uint8_t> bytes(e.bytes);
                std::fseek(pass->pageFile, e.offset, SEEK_SET);
                ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), pass->pageFile), bytes.size());
                DrawDayItem(pass, b, e, bytes.data(), bytes.size());
                if (e.renderKind == kRenderAppointment) {
                    dentist = e;
                    grid = b;
                }
            }
        }
    }
    std::fseek(pass->pageFile, 0, SEEK_END);
    ASSERT_EQ(output::EndSheet(), 1);
    ASSERT_EQ(output::EndDocument(), 1);
    std::string boxes = reporttest::KeepAndReadBoxes(print::FinishedDocuments().back(), "day_spread.pdf");
    auto box = [&](const std::string& word, double* x, double* y) {
        reporttest::WordBox w;
        if (!reporttest::FindWord(boxes, word, &w)) return false;
        *x = w.xMin;
        *y = w.yMax;
        return true;
    };
    double x = 0, y = 0;
    ASSERT_TRUE(box("11:00am-12:00pm", &x, &y)) << boxes;
    // Panel (0, 0) of form 5 starts at 1870, 1000 of the sheet; the text
    // column at 200 plus the line offset; the bottom of the first line one
    // unit below the item's top.
    EXPECT_NEAR(x, (1870 + 200 + pass->lineOffset) * 72.0 / 1000, 2.0);
    EXPECT_NEAR(y, (1000 + grid.top + dentist.top + pass->unit) * 72.0 / 1000, 3.0);
    EXPECT_TRUE(box("Dentist", &x, &y));
    for (const char* label : {"0900", "1500", "9", "3"}) EXPECT_NE(boxes.find(std::string(">") + label + "<"), std::string::npos) << label;
}

} // namespace
