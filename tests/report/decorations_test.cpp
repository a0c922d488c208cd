// What the renderer draws around the entries of the week, label and
// rotary-card pages, through the formatters, the page order and the print
// job's sheets: read back from the printed documents with pdftotext and
// pdftoppm (at the printer's 300 dpi, one pixel a dot).
#include "report/printjob.h"
#include "report/render.h"
#include "report_support.h"
#include "scripted_host.h"

#include <deque>

using namespace cvreport;

namespace {

// A page of a document at 300 dpi without smoothing: a pixel a dot.
reporttest::GrayPage Rasterise(const std::string& pdf, int page, const std::string& dir) {
    std::string n = std::to_string(page);
    return reporttest::RasterisePage(pdf, "-r 300 -aa no -aaVector no -f " + n + " -l " + n, dir);
}
constexpr int kInk = 128; // darker than this is a drawn line or text

int Dots(int thousandths) { return thousandths * 300 / 1000; }

class Decorations : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        options.Set(options_block::kMaxLines, -2);
        saved_ = *CVSHAREDDATA[1];
    }
    void TearDown() override {
        HostFixture::TearDown();
        *CVSHAREDDATA[1] = saved_;
    }
    // The host's sheet of labels or cards (code 10): across x down panels
    // from the paper's corner, the paper from the printer.
    void HostSheet(int across, int down, int w, int h) {
        paper_form& f = *CVSHAREDDATA[1];
        f.across = static_cast<int16_t>(across);
        f.down = static_cast<int16_t>(down);
        f.panelWidth = static_cast<int16_t>(w);
        f.panelHeight = static_cast<int16_t>(h);
        f.topMargin = 100;
        f.bottomMargin = 50;
        f.leftMargin = 300; // beyond the printer's unprintable quarter inch
        f.rightMargin = 100;
    }
    // The pass's pages in page order on sheets, printed as one document.
    std::string PrintInPageOrder() {
        REARRANGEPAGES(pass);
        std::fflush(pass->pageFile); // the renderer reads the items back
        const int per = pass->form.across * pass->form.down;
        EXPECT_GT(pass->slots.Count(), 0);
        EXPECT_TRUE(output::StartDocument("Decorations"));
        for (int32_t at = 0; at < pass->slots.Count(); at += per) job::PrintSheet(pass, at);
        EXPECT_EQ(output::EndDocument(), 1);
        return print::FinishedDocuments().empty() ? std::string() : print::FinishedDocuments().back();
    }
    std::vector<slot_record> Slots() {
        std::vector<slot_record> out;
        for (int32_t i = 0; i < pass->slots.Count(); ++i) out.push_back(slot_record::Unpack(pass->slots.Get(i)));
        return out;
    }
    people_record& Person(const std::string& name, const std::string& phone = "") {
        names_.push_back(name);
        people_.emplace_back();
        people_record& p = people_.back();
        p.mailing.count = 1;
        p.mailing.lines[0] = names_.back().c_str();
        std::snprintf(p.phones[0], sizeof p.phones[0], "%s", phone.c_str());
        return p;
    }
    void AddPerson(reporttest::ScriptedHost& host, const people_record& p) {
        reporttest::ScriptedEntry e;
        e.people = &p;
        host.Add(10, e);
    }

    paper_form saved_;
    std::deque<people_record> people_;
    std::deque<std::string> names_;
};

// A label sheet in the preview: each label's outline with rounded corners,
// the gaps between labels left out on the right and at the bottom, no holes
// and no panel outline; each name inside its own label.
TEST_F(Decorations, LabelSheetShowsEachLabelsRoundedOutlineAndNameInside) {
    const int W = 2800, H = 1100;
    HostSheet(3, 10, W, H);
    settings.reportType = 5;
    settings.preview = 1;
    settings.labelGapX = 100;
    settings.labelGapY = 60;
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(pass->layout->id, 230);
    reporttest::ScriptedHost host(pass);
    const char* names[] = {"Ada", "Grace", "Edsger", "Barbara", "Donald"};
    for (const char* n : names) AddPerson(host, Person(n));
    ASSERT_EQ(FORMATLABELROTARY(&host.context), 1);
    std::string pdf = PrintInPageOrder();
    std::string boxes = reporttest::KeepAndReadBoxes(pdf, "labels_sheet.pdf");
    // The first row lies above the printable area: the labels start on the
    // second row, one a position.
    for (int i = 0; i < 5; ++i) {
        int pos = 3 + i, r = pos / 3, k = pos % 3;
        reporttest::WordBox b;
        ASSERT_TRUE(reporttest::FindWord(boxes, names[i], &b)) << names[i];
        double x = b.xMin * 1000 / 72, y = b.yMax * 1000 / 72;
        EXPECT_GE(x, k * W + 300) << names[i];
        EXPECT_LT(x, (k + 1) * W) << names[i];
        EXPECT_GE(y, r * H + 100) << names[i];
        EXPECT_LT(y, (r + 1) * H) << names[i];
    }
    reporttest::GrayPage g = Rasterise(pdf, 1, tmp->file("temp"));
    ASSERT_GT(g.w, 0);
    const int right = W - 50, bottom = H - 30, ew = W * 20 / 610, eh = H * 20 / 250;
    // Every label of the printable rows, written or not, has its outline.
    for (int r = 1; r <= 8; ++r)
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(testing::Message() << "label " << r << ", " << k);
            int x0 = k * W, y0 = r * H;
            // The first column's left edges and the last one's right edges
            // lie in the printer's unprintable margins.
            if (k > 0) {
                EXPECT_LT(g.near(Dots(x0), Dots(y0 + H / 2), false), kInk) << "left edge";
            }
            if (k < 2) {
                EXPECT_LT(g.near(Dots(x0 + right) - 1, Dots(y0 + H / 2), false), kInk) << "right edge";
                EXPECT_GT(g.at(Dots(x0 + right + 25), Dots(y0 + H / 2)), 250) << "right gap";
            }
            EXPECT_LT(g.near(Dots(x0 + W / 2), Dots(y0), true), kInk) << "top edge";
            EXPECT_LT(g.near(Dots(x0 + W / 2), Dots(y0 + bottom) - 1, true), kInk) << "bottom edge";
            EXPECT_GT(g.at(Dots(x0 + W / 2), Dots(y0 + bottom + 15)), 250) << "bottom gap";
            // The corners are rounded: the corner dots stay white, the edges
            // are straight past the corners' ellipses.
            if (k > 0) {
                EXPECT_GT(g.at(Dots(x0) + 1, Dots(y0)), 250) << "top left corner, along the top";
                EXPECT_GT(g.at(Dots(x0), Dots(y0) + 1), 250) << "top left corner, down the left";
                EXPECT_LT(g.near(Dots(x0 + ew) + 1, Dots(y0), true), kInk) << "top edge past the corner";
                EXPECT_LT(g.near(Dots(x0), Dots(y0 + eh) + 1, false), kInk) << "left edge past the corner";
            }
            if (k < 2) {
                EXPECT_GT(g.at(Dots(x0 + right) - 2, Dots(y0 + bottom) - 1), 250) << "bottom right corner";
            }
        }
}

// A rotary-card page in the preview: the card outline and the two notches
// of its bottom edge, each of seven lines, placed by the card's size.
TEST_F(Decorations, RotaryCardShowsItsOutlineAndTwoNotches) {
    const int W = 4000, H = 2150;
    HostSheet(2, 5, W, H);
    settings.reportType = 7;
    settings.preview = 1;
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(pass->layout->id, 250);
    reporttest::ScriptedHost host(pass);
    const char* names[] = {"Ada", "Grace", "Edsger", "Barbara"};
    for (const char* n : names) AddPerson(host, Person(n, "555-0100"));
    ASSERT_EQ(FORMATLABELROTARY(&host.context), 1);
    std::string pdf = PrintInPageOrder();
    std::string boxes = reporttest::KeepAndReadBoxes(pdf, "rotary_cards.pdf");
    for (const char* n : names) EXPECT_NE(boxes.find(std::string(">") + n + "<"), std::string::npos) << n;
    EXPECT_NE(boxes.find(">555-0100<"), std::string::npos) << "a card carries the phones";
    reporttest::GrayPage g = Rasterise(pdf, 1, tmp->file("temp"));
    ASSERT_GT(g.w, 0);
    const int w = H * 64 / 550, d = W * 127 / 1016, bottom = H; // no gaps set
    // The cards of the second column, rows 1 to 3 (inside the printable area).
    for (int r = 1; r <= 3; ++r) {
        SCOPED_TRACE(testing::Message() << "card row " << r);
        int x0 = W, y0 = r * H;
        EXPECT_LT(g.near(Dots(x0), Dots(y0 + H / 2), false), kInk) << "left edge";
        EXPECT_LT(g.near(Dots(x0 + W / 4), Dots(y0), true), kInk) << "top edge";
        EXPECT_LT(g.near(Dots(x0 + W / 4), Dots(y0 + bottom) - 1, true), kInk) << "bottom edge";
        for (int x : {W / 2 - 2 * w, W / 2 + 2 * w}) {
            SCOPED_TRACE(testing::Message() << "notch at " << x);
            // Its top across the notch, its two sides below it.
            EXPECT_LT(g.near(Dots(x0 + x + w / 2), Dots(y0 + bottom - d), true), kInk) << "notch top";
            EXPECT_LT(g.near(Dots(x0 + x), Dots(y0 + bottom - d + d / 4), false), kInk) << "notch left side";
            EXPECT_LT(g.near(Dots(x0 + x + w) - 1, Dots(y0 + bottom - d + d / 4), false), kInk) << "notch right side";
            // Inside the notch, between its sides: nothing.
            EXPECT_GT(g.at(Dots(x0 + x + w / 2), Dots(y0 + bottom - d / 2)), 250) << "inside the notch";
        }
        // Between the notches, at the notches' depth: nothing.
        EXPECT_GT(g.at(Dots(x0 + W / 2), Dots(y0 + bottom - d)), 250) << "between the notches";
    }
}

} // namespace
