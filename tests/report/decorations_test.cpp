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

// The words of every page of a document (pdftotext -bbox), in thousandths
// of an inch from the sheet's corner.
struct Word {
    int page = 0;
    std::string text;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
};
std::vector<Word> WordsOf(const std::string& pdf) {
    std::vector<Word> out;
    std::string boxes = reporttest::Run("pdftotext -bbox '" + pdf + "' -");
    int page = 0;
    for (size_t at = 0; (at = boxes.find('<', at)) != std::string::npos; ++at) {
        if (boxes.compare(at, 6, "<page ") == 0) ++page;
        if (boxes.compare(at, 6, "<word ") != 0) continue;
        Word w;
        w.page = page;
        std::sscanf(boxes.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">", &w.xMin, &w.yMin,
                    &w.xMax, &w.yMax);
        size_t open = boxes.find('>', at) + 1, close = boxes.find('<', open);
        w.text = boxes.substr(open, close - open);
        for (double* v : {&w.xMin, &w.yMin, &w.xMax, &w.yMax}) *v = *v * 1000 / 72;
        out.push_back(w);
    }
    return out;
}

// Week pages on a one-column fold form (layout 65) and a two-column form
// with a to-do box beside each day (layout 60): every day has its shaded
// band; the days at a column top have their day title centred over the
// day, in the day-title font, with a solid line under it, the other days
// none; the to-do boxes have their column dividers; the extras page has
// each extra's title box; every entry lies inside its day. The month
// pages' extras (layout 85; the day's appointments and tasks go into the
// grid's cells) have the same title boxes and their dividers (the month
// grid is the month formatter's, tested there).
TEST_F(Decorations, WeekAndMonthPagesShowDayBandsDayTitlesDividersAndTitleBoxes) {
    struct Case { int type, form, layout, extras; } cases[] = {{1, 5, 65, 4}, {1, 0, 60, 3}, {2, 5, 85, 3}};
    const un_date_time wed = un_date_time::Make(2026, 3, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << c.layout);
        settings.reportType = static_cast<int16_t>(c.type);
        options.Set(options_block::kPaperForm, static_cast<int16_t>(c.form));
        ASSERT_NE(Start(), nullptr);
        const layout_descriptor* l = pass->layout;
        ASSERT_EQ(l->id, c.layout);
        reporttest::ScriptedHost host(pass);
        for (int d = 8; d <= 14; ++d) {
            reporttest::ScriptedEntry e;
            e.startMinute = 9 * 60;
            e.endMinute = 10 * 60;
            e.text = "Meet" + std::to_string(d);
            host.AddOn(un_date_time::Make(2026, 3, static_cast<unsigned>(d)), 2, e);
        }
        for (int id : {3, 6, 4, 5}) {
            reporttest::ScriptedEntry e;
            e.text = "Extra" + std::to_string(id);
            host.Add(id, e);
        }
        ASSERT_EQ(c.type == 1 ? FORMATWEEKLY(&host.context, wed, wed) : FORMATMONTHLY(&host.context, wed, wed), 1);
        const std::string pdf = PrintInPageOrder();
        reporttest::KeepAndReadBoxes(pdf, "week_layout" + std::to_string(c.layout) + ".pdf");
        const std::vector<Word> words = WordsOf(pdf);
        const std::vector<slot_record> slots = Slots();
        const paper_form& f = pass->form;
        const gdi::SIZE gaps = output::PanelGaps();
        const int per = f.across * f.down, base = l->baseHeight;
        std::map<int, reporttest::GrayPage> pictures;
        int dayTitles = 0, daysChecked = 0, extrasChecked = 0;
        for (const block_record& b : reporttest::BlocksOf(pass)) {
            const section_element* e = SectionByIndex(l, b.section);
            if (!e) continue; // the notes filler beside the last extra
            if (c.type == 2 && b.section < 100) continue; // the month grid's cells
            SCOPED_TRACE(testing::Message() << "block of section " << b.section << " on page " << b.page);
            size_t si = 0;
            while (si < slots.size() && slots[si].number != b.page) ++si;
            ASSERT_LT(si, slots.size());
            const slot_record& s = slots[si];
            const int docPage = static_cast<int>(si) / per + 1;
            // The block's corner on the sheet: the panel's place, the page's
            // x offset, the block's own place.
            const int which = f.mode == 1 ? std::min<int>(s.column, 1) : (s.side ? 1 : 0);
            const int X = s.column * (f.panelWidth + gaps.cx) + (s.side ? f.leftOffset : f.rightOffset) +
                          l->pageOffsets[which] + b.left;
            const int Y = s.row * (f.panelHeight + gaps.cy) + f.topOffset + b.top;
            const int W = b.right - b.left, H = b.bottom - b.top;
            if (!pictures.count(docPage)) pictures[docPage] = Rasterise(pdf, docPage, tmp->file("temp"));
            const reporttest::GrayPage& g = pictures[docPage];
            ASSERT_GT(g.w, 0);
            auto shaded = [&](int x, int y) {
                int v = g.at(Dots(x), Dots(y));
                return v > 150 && v < 250;
            };
            auto wordsIn = [&](const std::string& text, int top, int bottom) {
                std::vector<Word> in;
                for (const Word& w : words)
                    if (w.page == docPage && w.text == text && (w.xMin + w.xMax) / 2 >= X &&
                        (w.xMin + w.xMax) / 2 < X + W && w.yMax >= top && w.yMax <= bottom)
                        in.push_back(w);
                return in;
            };
            const bool top = IsColumnTop(l, b.top);
            if (b.section < 100 && e->id == 2) {
                ++daysChecked;
                // The day's band, shaded across the page's columns; the
                // header's day name and date may lie on it in ink.
                int shadedPoints = 0;
                for (int x : {X + 50, X + W / 2, X + l->columns * l->columnWidth - 50}) {
                    const int v = g.at(Dots(x), Dots(Y + base / 2));
                    EXPECT_LT(v, 250) << x << " lies on no band";
                    shadedPoints += shaded(x, Y + base / 2);
                }
                EXPECT_GT(shadedPoints, 0) << "the band is not shaded";
                EXPECT_LT(g.near(Dots(X + W / 2), Dots(Y + base), true), kInk) << "the band's outline";
                const int under = Y + base + l->topBand;
                std::vector<Word> title = wordsIn("APPOINTMENTS", Y + base, under);
                if (top) {
                    ++dayTitles;
                    ASSERT_EQ(title.size(), 1u) << "the day title";
                    std::vector<Word> last = wordsIn("EVENTS", Y + base, under);
                    ASSERT_EQ(last.size(), 1u);
                    double mid = (title[0].xMin + last[0].xMax) / 2;
                    EXPECT_NEAR(mid, X + (e->spans[0] + e->spans[3]) / 2.0, 30) << "centred over the day";
                    // A solid line under it across the day.
                    int dark = 0, n = 0;
                    for (int x = X + e->spans[0] + 20; x < X + e->spans[3] - 20; x += 10, ++n)
                        dark += g.near(Dots(x), Dots(under), true) < kInk;
                    EXPECT_GE(dark, n - 1) << "the line under the day title";
                } else {
                    EXPECT_TRUE(wordsIn("APPOINTMENTS", Y, Y + H).empty()) << "no title below a column top";
                }
                // The day's entry inside its day.
                std::string entry = "Meet" + std::to_string(b.date.Day());
                EXPECT_EQ(wordsIn(entry, Y + base, Y + H).size(), 1u) << entry;
            } else if (b.section < 100 && e->id == 3) {
                std::vector<Word> title = wordsIn("TODAY", Y + base, Y + base + l->topBand);
                EXPECT_EQ(title.size(), top ? 1u : 0u) << "the to-do box's day title";
                // Its dividers: both ends of the second span, down the box.
                int tb = Y + base + (top ? l->topBand : 0);
                for (int x : {e->spans[2], e->spans[3]})
                    EXPECT_LT(g.near(Dots(X + x), Dots((tb + Y + H) / 2), false), kInk) << "divider at " << x;
            } else if (b.section >= 100) {
                ++extrasChecked;
                // The title box: the band shaded across the block (below the
                // title's cell), its outline, the title centred across the
                // block with its bottom in the band.
                for (int x : {X + 50, X + W / 2, X + W - 50})
                    EXPECT_TRUE(shaded(x, Y + base - base / 16)) << x << " " << g.at(Dots(x), Dots(Y + base - base / 16));
                EXPECT_LT(g.near(Dots(X + W / 2), Dots(Y + base), true), kInk) << "the title line";
                struct Title { int id; const char* first; const char* last; };
                const Title titles[] = {{2, "APPOINTMENTS", "EVENTS"}, {3, "TO", "LIST)"}, {6, "UPCOMING", "EVENTS"},
                                        {4, "DIARY", "RECORD"}, {5, "EXPENSE", "RECORD"}};
                for (const Title& t : titles) {
                    if (t.id != e->id) continue;
                    const Word* first = nullptr;
                    const Word* last = nullptr;
                    for (const Word& w : words) {
                        if (w.page != docPage || w.yMax < Y || w.yMax > Y + base + 5) continue;
                        if (w.text == t.first && !first) first = &w;
                        if (w.text == t.last && first && !last) last = &w;
                    }
                    ASSERT_TRUE(first && last) << t.first << " ... " << t.last;
                    EXPECT_NEAR((first->xMin + last->xMax) / 2, X + W / 2.0, 30) << t.first;
                }
                if (e->id == 4) {
                    EXPECT_EQ(wordsIn("Time", Y, Y + base + 5).size(), 1u) << "over the diary's third span";
                }
                // Column dividers: both ends of every span with non-zero ends.
                for (int k = 0; k < 4; ++k) {
                    if (!e->spans[2 * k] || !e->spans[2 * k + 1]) continue;
                    for (int x : {e->spans[2 * k], e->spans[2 * k + 1]})
                        EXPECT_LT(g.near(Dots(X + x), Dots(Y + (base + H) / 2), false), kInk) << "divider at " << x;
                }
            }
        }
        EXPECT_EQ(daysChecked, c.type == 1 ? 7 : 0);
        EXPECT_EQ(dayTitles, c.type == 1 ? 2 : 0) << "the first day of each page";
        EXPECT_EQ(extrasChecked, c.extras);
        STOPVIEWPASS(pass);
        pass = nullptr;
    }
}

} // namespace
