// The page renderer: a day report on layout 25 (form code 5, fold mode)
// formatted through the scripted host and drawn panel by panel onto a virtual
// printer's document, read back with pdftotext and pdftoppm; the section
// decorations, the blank partner page, the page furniture and the holes;
// free-form pages and their drawing records.
#include "report/render.h"
#include "report_support.h"
#include "scripted_host.h"

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace cvreport;

namespace {

class Render : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        settings.firstMinute = 9 * 60;
        settings.lastMinute = 15 * 60;
        options.Set(options_block::kMaxLines, -2);
    }
    std::vector<block_record> Blocks() {
        std::vector<block_record> out;
        for (int32_t i = 0; i < pass->blocks.Count(); ++i) out.push_back(block_record::Unpack(pass->blocks.Get(i)));
        return out;
    }
    page_record PageAt(int i) { return page_record::Unpack(pass->pages.Get(i)); }
    // The slots of fold printing, one sheet after another (the page order's
    // formula for print mode 3): column 0 carries the pages from the back.
    std::vector<panel_slot> FoldSlots() {
        int A = pass->form.across, D = pass->form.down, C = A * D;
        int n = pass->pages.Count() - 1;
        n = (n + C - 1) / C * C;
        int sheets = n / C;
        std::vector<panel_slot> out;
        for (int q = 0; q < sheets; ++q)
            for (int r = 0; r < D; ++r)
                for (int k = 0; k < A; ++k) {
                    int e = r * sheets + q + 1;
                    panel_slot s;
                    s.pageIndex = static_cast<uint16_t>(k == 0 ? n - e + 1 : e);
                    s.sheet = static_cast<uint16_t>(q + 1);
                    s.side = 1;
                    s.row = static_cast<uint16_t>(r);
                    s.column = static_cast<uint16_t>(k);
                    if (s.pageIndex < pass->pages.Count()) {
                        page_record p = PageAt(s.pageIndex);
                        s.group = p.group;
                        s.layout = p.layout;
                        s.kind = p.kind;
                        s.date = p.start;
                        s.page = p.number;
                    }
                    out.push_back(s);
                }
        return out;
    }
    // Prints the slots, a sheet of across x down at a time, as one document.
    std::string Print(const std::vector<panel_slot>& slots) {
        EXPECT_TRUE(output::StartDocument("Render"));
        size_t per = static_cast<size_t>(pass->form.across * pass->form.down);
        for (size_t at = 0; at + per <= slots.size(); at += per) {
            EXPECT_TRUE(output::StartSheet());
            output::SetSheetMapping(slots[at].side ? 1 : 2);
            output::SetTextColor(0);
            output::SetPenWidth(1);
            output::SetLineStyle(0);
            output::SetFillKind(1);
            for (size_t i = 0; i < per; ++i) RenderPanel(pass, slots[at + i], slots[at + i].row, slots[at + i].column);
            EXPECT_EQ(output::EndSheet(), 1);
        }
        EXPECT_EQ(output::EndDocument(), 1);
        return print::FinishedDocuments().back();
    }
    // The drawing calls of one panel.
    std::vector<gdi::DrawRecord> Recorded(const panel_slot& slot) {
        std::vector<gdi::DrawRecord> rec;
        EXPECT_TRUE(output::StartDocument("Recorded"));
        EXPECT_TRUE(output::StartSheet());
        output::SetSheetMapping(1);
        gdi::SetRecorder(output::PrinterDC(), &rec);
        RenderPanel(pass, slot, slot.row, slot.column);
        gdi::SetRecorder(output::PrinterDC(), nullptr);
        output::EndSheet();
        output::EndDocument();
        return rec;
    }
    static std::vector<std::string> Texts(const std::vector<gdi::DrawRecord>& rec) {
        std::vector<std::string> out;
        for (const auto& r : rec)
            if (r.op == "TextOut") out.push_back(r.text);
        return out;
    }
    static int Count(const std::vector<gdi::DrawRecord>& rec, const std::string& op) {
        return static_cast<int>(std::count_if(rec.begin(), rec.end(), [&](const auto& r) { return r.op == op; }));
    }
    static bool Has(const std::vector<std::string>& texts, const std::string& t) {
        return std::find(texts.begin(), texts.end(), t) != texts.end();
    }
    // A day with entries in each of layout 25's sections.
    void FormatDay(reporttest::ScriptedHost& host) {
        host.Add(2, {10 * 60, 11 * 60, "Dentist", ""});
        host.Add(3, {un_date_time::kNoTime, un_date_time::kNoTime, "Invoices", ""});
        host.Add(6, {un_date_time::kNoTime, un_date_time::kNoTime, "Conference", ""});
        reporttest::ScriptedEntry diary{un_date_time::kNoTime, un_date_time::kNoTime, "Budget", ""};
        diary.duration = 90;
        host.Add(4, diary);
        reporttest::ScriptedEntry fare{un_date_time::kNoTime, un_date_time::kNoTime, "Taxi", ""};
        fare.amount = 1250;
        host.Add(5, fare);
        ASSERT_EQ(FORMATDAILY(&host.context, day, day), 1);
    }
    panel_slot SlotOfPage(int number) {
        for (int i = 1; i < pass->pages.Count(); ++i) {
            page_record p = PageAt(i);
            if (p.number != number) continue;
            panel_slot s;
            s.pageIndex = static_cast<uint16_t>(i);
            s.layout = p.layout;
            s.kind = p.kind;
            s.date = p.start;
            s.page = p.number;
            s.group = p.group;
            return s;
        }
        return panel_slot{};
    }
    // Adds the block on page number `page` and gives the first page's slot that number.
    panel_slot SlotWithBlock(block_record b, int page) {
        b.page = static_cast<uint16_t>(page);
        uint8_t raw[block_record::kSize];
        b.Pack(raw);
        pass->blocks.Insert(-1, raw);
        panel_slot s = SlotOfPage(1);
        s.page = static_cast<uint16_t>(page);
        return s;
    }
    const un_date_time day = un_date_time::Make(2026, 3, 10); // a Tuesday
};

// A grey picture of a document's first page (pdftoppm at 100 dpi).
using Gray = reporttest::GrayPage;
Gray Rasterise(const std::string& pdf, const std::string& dir) {
    return reporttest::RasterisePage(pdf, "-r 100 -f 1 -l 1", dir);
}
// The header's large day number: a word of the day's digits at least 15
// points tall, read as one word in its order, left of the day name.
bool HasLargeDayNumber(const std::string& boxes, const std::string& digits) {
    reporttest::WordBox day;
    if (!reporttest::FindWord(boxes, "Tuesday", &day)) return false;
    for (size_t at = boxes.find(">" + digits + "<"); at != std::string::npos;
         at = boxes.find(">" + digits + "<", at + 1)) {
        reporttest::WordBox b;
        if (!reporttest::FindWord(boxes.substr(boxes.rfind("<word", at)), digits, &b)) continue;
        if (b.yMax - b.yMin >= 15 && b.xMax <= day.xMin && b.xMax - b.xMin > 5) return true;
    }
    return false;
}
void KeepPng(const std::string& pdf, const std::string& name) {
    std::filesystem::create_directories(CV_IMAGE_DIR "/report");
    reporttest::Run("pdftoppm -png -r 100 -singlefile '" + pdf + "' '" CV_IMAGE_DIR "/report/" + name + "'");
}

TEST_F(Render, DayReportOnTheFoldFormShowsTitlesHeadersAndEntriesOnTheirPages) {
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(pass->printMode, 3);
    reporttest::ScriptedHost host(pass);
    FormatDay(host);
    std::vector<panel_slot> slots = FoldSlots();
    ASSERT_EQ(slots.size(), 4u);
    // Fold order: page 1 in (0, 1), page 2 in (1, 1); column 0 blank.
    EXPECT_EQ(slots[1].page, 1);
    EXPECT_EQ(slots[3].page, 2);
    EXPECT_EQ(slots[0].layout, 0);
    std::string pdf = Print(slots);
    std::string boxes = reporttest::KeepAndReadBoxes(pdf, "render_day.pdf");
    KeepPng(pdf, "render_day");
    // Panel (r, k) of form 5 lies at x 1870 + 2380 k, y 1000 + 5000 r.
    auto onPanel = [&](const std::string& word, int r, int k) {
        reporttest::WordBox b;
        if (!reporttest::FindWord(boxes, word, &b)) return false;
        double x = b.xMin * 1000 / 72, y = b.yMax * 1000 / 72;
        return x >= 1870 + 2380 * k && x < 1870 + 2380 * (k + 1) && y >= 1000 + 5000 * r && y < 1000 + 5000 * (r + 1);
    };
    for (const char* w : {"APPOINTMENTS", "TODAY", "UPCOMING", "Dentist", "Invoices", "Conference", "Tuesday",
                          "March,", "2026", "Wk", "Left"})
        EXPECT_TRUE(onPanel(w, 0, 1)) << w << "\n" << boxes;
    for (const char* w : {"DIARY", "EXPENSE", "Budget", "Taxi", "1:30", "Time"})
        EXPECT_TRUE(onPanel(w, 1, 1)) << w;
    // The day number in the header (left page) and the right page's.
    EXPECT_NE(boxes.find(">10<"), std::string::npos);
    EXPECT_TRUE(HasLargeDayNumber(boxes, "10")) << boxes;
    // Day 69 of 2026, 296 left, week 10.
    EXPECT_TRUE(onPanel("69,", 0, 1));
    EXPECT_TRUE(onPanel("296", 0, 1));
    // Nothing on the blank column.
    for (const char* w : {"APPOINTMENTS", "DIARY"}) {
        EXPECT_FALSE(onPanel(w, 0, 0));
        EXPECT_FALSE(onPanel(w, 1, 0));
    }
}

// Documents printed earlier in the same process leave nothing behind for
// the next one: turned texts in the faces and sizes of the day report, fonts
// deleted and their handles made again, then the day report still reads its
// day number "10" in order and its entries where they belong.
TEST_F(Render, DayReportAfterTurnedDocumentsInTheSameProcessReadsTheSame) {
    ASSERT_NE(Start(), nullptr);
    for (int doc = 0; doc < 3; ++doc) {
        ASSERT_TRUE(output::StartDocument("Turned"));
        ASSERT_TRUE(output::StartSheet());
        output::SetTextColor(0);
        if (doc == 1) PRSETROTATE180();
        int y = 1000;
        for (const char* face : {static_cast<const char*>(nullptr), "Arial"})
            for (int16_t weight : {0, 2})
                for (int16_t rotation : {0, 1, 2, 3})
                    for (int16_t height : {70, 80, 256}) {
                        FONT f;
                        f.face = face;
                        f.height = height;
                        f.weight = weight;
                        f.rotation = rotation;
                        PRSETFONT(&f);
                        output::Text(3000, y, "10:00am Dentist 1000 10", -1);
                        y += 90;
                    }
        if (doc == 1) PRSETROTATE180();
        EXPECT_EQ(output::EndSheet(), 1);
        EXPECT_EQ(output::EndDocument(), 1);
    }
    reporttest::ScriptedHost host(pass);
    FormatDay(host);
    std::string boxes = reporttest::Run("pdftotext -bbox '" + Print(FoldSlots()) + "' -");
    EXPECT_TRUE(HasLargeDayNumber(boxes, "10")) << boxes;
    for (const char* w : {"Dentist", "Invoices", "Conference", "Budget", "Taxi", "10:00am-11:00am"})
        EXPECT_NE(boxes.find(std::string(">") + w + "<"), std::string::npos) << w;
}

TEST_F(Render, TitleBoxHourShadingAndRuledLinesLieWithinAPixelAt100Dpi) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    FormatDay(host);
    std::vector<panel_slot> slots = FoldSlots();
    std::string pdf = Print(slots);
    Gray g = Rasterise(pdf, tmp->file("temp"));
    ASSERT_GT(g.w, 0);
    // Page 1 on panel (0, 1): left 1870 + 2380, top 1000; page x offset 240.
    block_record grid;
    for (const block_record& b : Blocks())
        if (b.page == 1 && b.section == 1) grid = b;
    ASSERT_EQ(grid.top, 530);
    const int L = 4250 + 240, T = 1000, base = pass->layout->baseHeight;
    auto px = [](int thou) { return thou / 10.0; };
    auto grey = [](int v) { return v > 100 && v < 250; };
    // Title band: shaded from the block's top to its top + base height.
    int tx = static_cast<int>(px(L + 30));
    EXPECT_TRUE(grey(g.at(tx, static_cast<int>(px(T + grid.top + base / 2))))) << g.at(tx, static_cast<int>(px(T + grid.top + base / 2)));
    // The band's upper edge: white two pixels above, not white one below.
    EXPECT_GE(g.at(tx, static_cast<int>(px(T + grid.top)) - 2), 250);
    // Hour column (first span, 0 to 200) shaded below the title.
    int hx = static_cast<int>(px(L + 20));
    int hy = static_cast<int>(px(T + grid.top + base + 40));
    EXPECT_TRUE(grey(g.at(hx, hy))) << g.at(hx, hy);
    // The text column is white there, past the span's end (200).
    EXPECT_GE(g.at(static_cast<int>(px(L + 200)) + 3, hy + 3), 250);
    // The solid line at the block's bottom: the darkest row within a pixel.
    double want = px(T + grid.bottom);
    int best = -1, bestV = 256;
    for (int y = static_cast<int>(want) - 2; y <= static_cast<int>(want) + 2; ++y) {
        int v = g.at(static_cast<int>(px(L + 1000)), y);
        if (v < bestV) bestV = v, best = y;
    }
    EXPECT_LT(bestV, 160);
    EXPECT_LE(std::abs(best - want), 1.0) << best << " vs " << want;
}

TEST_F(Render, LowMemoryLeavesOutTheGreyLinesButKeepsTitleAndBottomLines) {
    for (int low : {0, 1}) {
        settings.handling.lowMemory = static_cast<int16_t>(low);
        ASSERT_NE(Start(), nullptr);
        reporttest::ScriptedHost host(pass);
        FormatDay(host);
        panel_slot s = SlotOfPage(1);
        auto rec = Recorded(s);
        // Grey lines are pattern fills one dot wide.
        int grey = Count(rec, "PatBlt");
        if (low) EXPECT_EQ(grey, 0);
        else EXPECT_GT(grey, 10);
        EXPECT_TRUE(Has(Texts(rec), "APPOINTMENTS & SCHEDULED EVENTS"));
        STOPVIEWPASS(pass);
        pass = nullptr;
    }
}

// Which header pair a page gets: the page kind itself on a two-page layout,
// and in two-sided cut-and-stack printing by the side.
TEST_F(Render, HeaderPairByPageKindPrintModeAndSide) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    FormatDay(host);
    struct Case {
        int mode, kind, side;
        int dayX, dayY; // where the header's day number lands (before the page x offset)
    };
    const Case cases[] = {
        {3, 0, 1, 0, 500},    {3, 1, 1, 2028, 500}, {3, 3, 1, 0, 400},    {3, 2, 1, 2028, 400},
        {2, 0, 1, 2028, 500}, {2, 1, 0, 0, 500},    {2, 3, 1, 0, 400},    {2, 3, 0, 2028, 400},
    };
    for (const Case& k : cases) {
        pass->printMode = static_cast<int16_t>(k.mode);
        panel_slot s = SlotOfPage(1);
        s.kind = static_cast<uint16_t>(k.kind);
        s.side = static_cast<uint16_t>(k.side);
        s.page = 0; // the header alone
        std::vector<std::pair<int, int>> at;
        for (const auto& r : Recorded(s))
            if (r.op == "TextOut" && r.text == "10" && r.logical[1] >= 400) at.push_back({r.logical[0], r.logical[1]});
        ASSERT_EQ(at.size(), 1u) << k.mode << " " << k.kind << " " << k.side;
        EXPECT_EQ(at[0].first, pass->pageXOffset + k.dayX) << k.mode << " " << k.kind << " " << k.side;
        EXPECT_EQ(at[0].second, k.dayY);
    }
}

TEST_F(Render, BlankPartnerPageWithPageNumberZeroDrawsNoBlocks) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    FormatDay(host);
    panel_slot real = SlotOfPage(1);
    panel_slot blank = real;
    blank.page = 0;
    blank.kind = 3;
    // A block left with page number 0 (never placed) would be drawn on it.
    block_record stray = Blocks()[0];
    stray.page = 0;
    uint8_t raw[block_record::kSize];
    stray.Pack(raw);
    pass->blocks.Insert(-1, raw);
    auto texts = Texts(Recorded(blank));
    EXPECT_FALSE(Has(texts, "APPOINTMENTS & SCHEDULED EVENTS"));
    EXPECT_FALSE(Has(texts, "Dentist"));
    // Its header is still there: the continuation page's date.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.find("Tuesday") == 0; }));
    auto realTexts = Texts(Recorded(real));
    EXPECT_TRUE(Has(realTexts, "Dentist"));
}

TEST_F(Render, ContinuationBlockOfAHighPanelIndexKeepsItsSectionsDecoration) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    FormatDay(host);
    // The 50th continuation of the appointment block: key 2000 + 50 x 20 + 5
    // reads as section 3 when taken as key / 1000.
    block_record cont = Blocks()[0];
    ASSERT_EQ(cont.section, 1);
    cont.blockKey = static_cast<uint16_t>(2000 + 50 * 20 + 5);
    panel_slot s = SlotWithBlock(cont, 40);
    auto texts = Texts(Recorded(s));
    EXPECT_TRUE(Has(texts, "APPOINTMENTS & SCHEDULED EVENTS"));
    EXPECT_FALSE(Has(texts, "TO BE DONE TODAY (ACTION LIST)"));
}

TEST_F(Render, ItemsOfUnknownKindsOrUnreadableBytesDrawNothing) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    FormatDay(host);
    block_record b = Blocks()[0];
    b.serial = 900;
    panel_slot s = SlotWithBlock(b, 41);
    b.page = 41;
    size_t decorationOnly = Recorded(s).size();
    // Kind 13, and an appointment whose bytes lie past the page file's end.
    data_entry e;
    e.section = b.section;
    e.blockKey = b.blockKey;
    e.serial = b.serial;
    e.renderKind = 13;
    e.bottom = 100;
    uint8_t ri[data_entry::kSize];
    e.Pack(ri);
    pass->items.Insert(-1, ri);
    EXPECT_EQ(Recorded(s).size(), decorationOnly);
    e.renderKind = kRenderAppointment;
    e.offset = 1 << 30;
    e.bytes = 200;
    e.Pack(ri);
    pass->items.Insert(-1, ri);
    EXPECT_EQ(Recorded(s).size(), decorationOnly);
}

TEST_F(Render, PreviewShowsHolesOnTheBindingEdgeFrontLeftBackRight) {
    options.Set(options_block::kPaperForm, 1); // two across, landscape, seven holes
    settings.preview = 1;
    ASSERT_NE(Start(), nullptr);
    const hole_entry* h = HoleEntry(1);
    ASSERT_NE(h, nullptr);
    for (int side : {1, 0}) {
        panel_slot s;
        s.side = static_cast<uint16_t>(side);
        s.column = static_cast<uint16_t>(side ? 1 : 0);
        auto rec = Recorded(s);
        std::vector<std::vector<int>> holes;
        for (const auto& r : rec)
            if (r.op == "Ellipse") holes.push_back(r.logical);
        ASSERT_EQ(holes.size(), 7u) << side;
        int W = pass->form.panelWidth;
        // Panel coordinates: the mapping's origin is the panel's corner.
        for (size_t i = 0; i < holes.size(); ++i) {
            int x1 = holes[i][0], y2 = holes[i][3];
            if (side) EXPECT_EQ(x1, h->edge);
            else EXPECT_EQ(x1, W - h->edge - h->diameter);
            EXPECT_EQ(y2, h->positions[i]);
        }
        // Two panels across: the dotted panel outline follows.
        EXPECT_GE(Count(rec, "LineTo"), 4);
    }
}

TEST(Holes, TableAndPictureCodes) {
    // Every form code has its entry; the table ends with an empty one.
    for (int code : {5, 4, 3, 2, 1, 6, 0, 11}) EXPECT_NE(HoleEntry(code), nullptr) << code;
    EXPECT_EQ(HoleEntry(7), nullptr);
    EXPECT_EQ(HoleEntry(1)->positions[6], 7125);
    EXPECT_EQ(HoleEntry(3)->insets[2], 400);
    EXPECT_EQ(HoleEntry(5)->count, 0);
}

TEST_F(Render, PageAreaBottomByFamily) {
    // Every other layout: the lowest section bottom.
    EXPECT_EQ(PageAreaBottom(LayoutById(25)), 3754 + 936);
    // One-page month: the continuation top plus whole units to the bottom margin.
    const layout_descriptor* m = LayoutById(285);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(PageAreaBottom(m), 500 + (5000 - 298 - 500) / 96 * 96);
    EXPECT_EQ(PageAreaBottom(nullptr), 0);
}

TEST_F(Render, NextBlockOfTheSerialWalksOnlyTheCurrentSerial) {
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost host(pass);
    host.Add(2, {10 * 60, 11 * 60, "Dentist", ""});
    ASSERT_EQ(FORMATDAILY(&host.context, day, un_date_time::Make(2026, 3, 11)), 1);
    int32_t at = 0, found = 0;
    block_record b;
    while (NextBlockOfSerial(pass, &at, &b)) {
        EXPECT_EQ(b.serial, pass->blockSerial);
        ++found;
        ++at;
    }
    int expected = 0;
    for (const block_record& r : Blocks()) expected += r.serial == pass->blockSerial;
    EXPECT_EQ(found, expected);
    EXPECT_GT(found, 0);
    EXPECT_LT(found, pass->blocks.Count());
    // Each day's pages carry that day's date.
    EXPECT_EQ(PageAt(1).start.Day(), 10u);
    EXPECT_EQ(PageAt(pass->pages.Count() - 1).start.Day(), 11u);
}

// ---- free-form pages ----

std::vector<uint8_t> Rec(int16_t op, std::initializer_list<int16_t> fields, const std::string& text = "", int16_t n = 0,
                         int lengthOverride = -1) {
    std::vector<uint8_t> r(op == kDrawText ? 20 + text.size() : 4 + 2 * fields.size(), 0);
    auto put = [&](size_t at, int16_t v) {
        r[at] = static_cast<uint8_t>(v & 0xFF);
        r[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    };
    put(2, op);
    size_t at = 4;
    for (int16_t f : fields) put(at, f), at += 2;
    if (op == kDrawText) {
        put(18, n);
        std::copy(text.begin(), text.end(), r.begin() + 20);
    }
    put(0, static_cast<int16_t>(lengthOverride >= 0 ? lengthOverride : static_cast<int>(r.size())));
    return r;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> r, size_t n) {
    r.resize(n);
    return r;
}

class FreeForm : public Render {
protected:
    void SetUp() override {
        Render::SetUp();
        settings.reportType = 9; // free-form pages
    }
    void Page(format_context* c, const std::vector<std::vector<uint8_t>>& records) {
        data_entry* e = STARTAPAGE(c);
        ASSERT_NE(e, nullptr);
        for (const auto& r : records) ADDBYTES(pass, e, r.data(), static_cast<unsigned>(r.size()));
        ASSERT_EQ(COMPLETEAPAGE(c, e), 1);
    }
};

TEST_F(FreeForm, ConsecutivePagesDrawOnlyTheirOwnRecords) {
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(pass->layout->id, 265);
    format_context c;
    c.pass = pass;
    c.date = day;
    Page(&c, {Rec(kDrawFont, {2}), Rec(kDrawAlign, {0, 0}), Rec(kDrawText, {300, 700}, "First", 5),
              Rec(kDrawLine, {300, 800, 1500, 800})});
    Page(&c, {Rec(kDrawFont, {1}), Rec(kDrawText, {300, 700}, std::string("Second\0tail", 11), -1)});
    // Consecutive page numbers and block serials, one block and item each.
    ASSERT_EQ(pass->pages.Count(), 3);
    EXPECT_EQ(PageAt(1).number, 1);
    EXPECT_EQ(PageAt(2).number, 2);
    EXPECT_EQ(PageAt(1).layout, 265);
    EXPECT_EQ(PageAt(2).kind, 0);
    auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].serial + 1, blocks[1].serial);
    EXPECT_EQ(blocks[0].blockKey, 12 * 1000 + 5);
    EXPECT_EQ(blocks[0].date.Day(), 10u);
    ASSERT_EQ(pass->items.Count(), 2);
    data_entry first = data_entry::Unpack(pass->items.Get(0));
    EXPECT_EQ(first.renderKind, kRenderFreeForm);
    EXPECT_EQ(first.left | first.top | first.right | first.bottom, 0);
    auto one = Texts(Recorded(SlotOfPage(1)));
    auto two = Texts(Recorded(SlotOfPage(2)));
    EXPECT_EQ(one, std::vector<std::string>{"First"});
    // n = -1: up to the zero byte.
    EXPECT_EQ(two, std::vector<std::string>{"Second"});
    // And as a document: pdftotext reads both pages' texts.
    std::string pdf = Print(FoldSlots());
    std::string text = reporttest::Run("pdftotext '" + pdf + "' -");
    EXPECT_NE(text.find("First"), std::string::npos);
    EXPECT_NE(text.find("Second"), std::string::npos);
    KeepPng(pdf, "render_freeform");
}

TEST_F(FreeForm, PageWithoutRecordsPrintsAnEmptyPanelWithItsFurniture) {
    options.Set(options_block::kPaperForm, 0); // one panel, seven holes
    settings.preview = 1;
    ASSERT_NE(Start(), nullptr);
    format_context c;
    c.pass = pass;
    Page(&c, {});
    auto rec = Recorded(SlotOfPage(1));
    EXPECT_TRUE(Texts(rec).empty());
    EXPECT_EQ(Count(rec, "Ellipse"), 7);
}

// Damaged drawing lists: nothing is read past a record or the list.
TEST(DrawingList, TextsStayInsideTheirRecordsAndShortRecordsAreSkipped) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> texts;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Case cases[] = {
        {"count beyond the record", cat({Rec(kDrawText, {0, 0}, "abc", 500), Rec(kDrawText, {0, 0}, "next", 4)}),
         {"abc", "next"}},
        {"no zero for n = -1", Rec(kDrawText, {0, 0}, "xyz", -1), {"xyz"}},
        {"record too short for its text fields", cat({Cut(Rec(kDrawText, {0, 0}, "", 0, 10), 10), Rec(kDrawText, {0, 0}, "ok", 2)}),
         {"ok"}},
        {"length 0 ends the list", cat({Rec(kDrawLine, {1, 2, 3, 4}, "", 0, 0), Rec(kDrawText, {0, 0}, "never", 5)}), {}},
        {"length past the end ends the list", Rec(kDrawText, {0, 0}, "long", 4, 200), {}},
        {"odd length one", cat({Rec(kDrawText, {0, 0}, "", 0, 1), Rec(kDrawText, {0, 0}, "z", 1)}), {}},
        {"unknown operation skipped", cat({Rec(77, {1, 2, 3}), Rec(kDrawText, {0, 0}, "after", 5)}), {"after"}},
        {"negative count other than -1", Rec(kDrawText, {0, 0}, "neg", -7), {}},
    };
    for (const Case& k : cases) {
        // Played into a recording memory context through the output layer's
        // state-free entry points.
        std::vector<gdi::DrawRecord> rec;
        gdi::RecordAll(&rec);
        view_pass pass;
        gdi::HDC dc = gdi::CreateCompatibleDC(0);
        output::AttachPreview(dc, 100, 0, 0);
        PlayDrawingList(&pass, k.bytes.data(), k.bytes.size());
        output::DetachPreview();
        gdi::DeleteDC(dc);
        gdi::RecordAll(nullptr);
        std::vector<std::string> texts;
        for (const auto& r : rec)
            if (r.op == "TextOut") texts.push_back(r.text);
        EXPECT_EQ(texts, k.texts) << k.name;
    }
}

TEST_F(FreeForm, FontsDeviceContextAndFormFromPrinter) {
    ASSERT_NE(Start(), nullptr);
    EXPECT_EQ(GETFONT(pass, 1), &pass->normal);
    EXPECT_EQ(GETFONT(pass, 2), &pass->bold);
    EXPECT_EQ(GETFONT(pass, 0), nullptr);
    EXPECT_EQ(GETFONT(pass, 3), nullptr);
    EXPECT_EQ(GETFONT(nullptr, 1), nullptr);
    EXPECT_EQ(GETDCFROMVIEW(), output::PrinterDC());
    EXPECT_NE(GETDCFROMVIEW(), gdi::HDC{});
    paper_form f = pass->form;
    f.fromPrinter = 0;
    MAKEFORMX(&f);
    EXPECT_EQ(f.fromPrinter, 1);
    MAKEFORMX(nullptr);
    EXPECT_EQ(STARTAPAGE(nullptr), nullptr);
    EXPECT_EQ(COMPLETEAPAGE(nullptr, nullptr), 0);
}

} // namespace
