// A sample run of every layout family on every form it allows: a small
// report with an entry in every section, put in page order and printed to
// a PDF, with page pictures and a contact sheet per family (the first sheet
// of each layout, its id under it) under images/layouts/ for a person to
// look at.
#include "report/printjob.h"
#include "report_support.h"
#include "scripted_host.h"

#include <cairo.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace cvreport;

namespace {

// Runs a print job in a child process of its own, so that nothing one job
// leaves in the process reaches the next; the job's failures make the
// child's exit status.
int InChild(const std::function<void()>& job) {
    cvtest::Workstation child([&](cvtest::Workstation&) {
        const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
        const int before = r->total_part_count();
        job();
        std::fflush(stdout);
        std::fflush(stderr);
        return r->total_part_count() > before ? 1 : 0;
    });
    return child.join();
}

std::string KeptPdf(const std::string& name) { return CV_IMAGE_DIR "/layouts/" + name + ".pdf"; }

// Prints the pass's pages in page order to a PDF kept as name.pdf under
// images/layouts/, with a picture of each printed sheet; returns the PDF's path.
std::string PrintAndKeep(view_pass* pass, report_settings& settings, const std::string& name) {
    REARRANGEPAGES(pass);
    std::fflush(pass->pageFile); // the renderer reads the items back
    const int per = pass->form.across * pass->form.down;
    EXPECT_GT(pass->slots.Count(), 0);
    settings.preview = 0;
    EXPECT_TRUE(output::StartDocument("Sample"));
    for (int32_t at = 0; at < pass->slots.Count(); at += per) job::PrintSheet(pass, at);
    EXPECT_EQ(output::EndDocument(), 1);
    std::filesystem::create_directories(CV_IMAGE_DIR "/layouts");
    const std::string pdf = KeptPdf(name);
    std::filesystem::copy_file(print::FinishedDocuments().back(), pdf,
                               std::filesystem::copy_options::overwrite_existing);
    reporttest::Run("pdftoppm -r 40 -gray -png '" + pdf + "' '" CV_IMAGE_DIR "/layouts/" + name + "'");
    return pdf;
}

// The host's two fonts as the layout was designed for them: a line of the
// base unit holds the normal font's character height and an eighth more.
void DesignFonts(report_settings& settings, int layoutId) {
    const layout_descriptor* l = LayoutById(layoutId);
    ASSERT_NE(l, nullptr);
    settings.normal.height = settings.bold.height = static_cast<int16_t>(l->baseUnit * 7 / 8);
    settings.bold.weight = 2;
}

// One picture of a family: the first printed sheet of each layout scaled
// into a tile, five tiles a row, the layout's id under each.
void ContactSheet(const std::string& family, const std::vector<std::pair<int, std::string>>& layouts) {
    constexpr int kTile = 360, kLabel = 28, kAcross = 5;
    const int n = static_cast<int>(layouts.size());
    const int across = std::min(n, kAcross), down = (n + kAcross - 1) / kAcross;
    cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_RGB24, across * kTile, down * (kTile + kLabel));
    cairo_t* cr = cairo_create(sheet);
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_paint(cr);
    for (int i = 0; i < n; ++i) {
        const std::string base = CV_IMAGE_DIR "/layouts/tile-" + std::to_string(layouts[i].first);
        reporttest::Run("pdftoppm -f 1 -l 1 -singlefile -scale-to " + std::to_string(kTile - 8) + " -gray -png '" +
                        layouts[i].second + "' '" + base + "'");
        cairo_surface_t* tile = cairo_image_surface_create_from_png((base + ".png").c_str());
        const int x = i % kAcross * kTile, y = i / kAcross * (kTile + kLabel);
        EXPECT_EQ(cairo_surface_status(tile), CAIRO_STATUS_SUCCESS) << layouts[i].second;
        if (cairo_surface_status(tile) == CAIRO_STATUS_SUCCESS) {
            const int w = cairo_image_surface_get_width(tile), h = cairo_image_surface_get_height(tile);
            cairo_set_source_surface(cr, tile, x + (kTile - w) / 2, y + (kTile - h) / 2);
            cairo_paint(cr);
        }
        cairo_surface_destroy(tile);
        std::filesystem::remove(base + ".png");
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 18);
        const std::string label = "layout " + std::to_string(layouts[i].first);
        cairo_text_extents_t e;
        cairo_text_extents(cr, label.c_str(), &e);
        cairo_move_to(cr, x + (kTile - e.width) / 2, y + kTile + kLabel - 8);
        cairo_show_text(cr, label.c_str());
    }
    const std::string out = CV_IMAGE_DIR "/layouts/contact-" + family + ".png";
    EXPECT_EQ(cairo_surface_write_to_png(sheet, out.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_destroy(cr);
    cairo_surface_destroy(sheet);
}

// One family a test, each of its layouts printed in a process of its own.
struct CalendarCase { const char* name; int type, onePage, base; };
const CalendarCase kCalendarCases[] = {
    {"day_two_pages", 0, 0, 20}, {"day_one_page", 0, 1, 40}, {"week", 1, 0, 60},
    {"month_two_pages", 2, 0, 80}, {"month_one_page", 2, 1, 280},
};

void PrintTo(const CalendarCase& c, std::ostream* os) { *os << c.name; }

class LayoutSample : public reporttest::HostFixture, public ::testing::WithParamInterface<CalendarCase> {};

TEST_P(LayoutSample, EveryFormPrintsASmallReport) {
    const CalendarCase& c = GetParam();
    const un_date_time day = un_date_time::Make(2026, 3, 10);
    std::vector<std::pair<int, std::string>> sheets;
    for (int code = 0; code < 10; ++code) {
        const std::string name = std::string(c.name) + "_form" + std::to_string(code);
        const int status = InChild([&] {
            SCOPED_TRACE(testing::Message() << c.name << " form " << code);
            settings.reportType = static_cast<int16_t>(c.type);
            settings.firstMinute = 9 * 60;
            settings.lastMinute = 15 * 60;
            options.Set(options_block::kMaxLines, -2);
            options.Set(options_block::kPaperForm, static_cast<int16_t>(code));
            options.Set(options_block::kOnePage, static_cast<int16_t>(c.onePage));
            DesignFonts(settings, c.base + code);
            ASSERT_NE(Start(), nullptr);
            ASSERT_EQ(pass->layout->id, c.base + code);
            reporttest::ScriptedHost h(pass);
            h.Add(2, {10 * 60, 11 * 60, "Dentist", ""});
            for (int id : {3, 4, 5, 6, 7}) h.Add(id, {un_date_time::kNoTime, un_date_time::kNoTime, "Invoices", ""});
            int r = c.type == 0   ? FORMATDAILY(&h.context, day, day)
                    : c.type == 1 ? FORMATWEEKLY(&h.context, day, day)
                                  : FORMATMONTHLY(&h.context, day, day);
            ASSERT_EQ(r, 1);
            const std::string pdf = PrintAndKeep(pass, settings, name);
            // The day's appointment is printed (in a month, in its cell or in
            // the appointment list behind it).
            EXPECT_NE(reporttest::Run("pdftotext '" + pdf + "' -").find("Dentist"), std::string::npos);
            STOPVIEWPASS(pass);
            pass = nullptr;
        });
        EXPECT_EQ(status, 0) << name << ": the child's failures are above";
        sheets.push_back({c.base + code, KeptPdf(name)});
    }
    // In a child too: the labels' font comes through fontconfig, whose caches
    // then go with the child rather than stay beside the drawing layer's faces.
    EXPECT_EQ(InChild([&] { ContactSheet(std::to_string(c.base), sheets); }), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, LayoutSample, ::testing::ValuesIn(kCalendarCases),
                         [](const testing::TestParamInfo<CalendarCase>& i) { return std::string(i.param.name); });

// The people families: an address book and a telephone list on a
// one-column and a two-column form, and envelopes, labels and rotary cards
// on host-filled code-10 sheets, each with three people; every name is read
// back from the printed document.
struct PeopleCase { const char* name; int type, sectionId, base; bool sheet; };
const PeopleCase kPeopleCases[] = {
    {"address_book", 3, 8, 140, false}, {"telephone_list", 4, 8, 160, false}, {"envelopes", 6, 9, 190, true},
    {"labels", 5, 10, 230, true},       {"rotary_cards", 7, 10, 250, true},
};

void PrintTo(const PeopleCase& c, std::ostream* os) { *os << c.name; }

class PeopleSample : public reporttest::HostFixture, public ::testing::WithParamInterface<PeopleCase> {
protected:
    void TearDown() override {
        *CVSHAREDDATA[1] = saved_; // the host's record, as it was
        HostFixture::TearDown();
    }
    // A person with a mailing address and a telephone number; the mailing
    // lines start with the name, as a host writes them.
    void Person(const char* last, const char* first, const char* company, const char* street, const char* phone) {
        people_.emplace_back();
        people_record& p = people_.back();
        lines_.emplace_back();
        std::vector<std::string>& l = lines_.back();
        l = {std::string(first) + " " + last, street, "Springfield, IL  62701"};
        p.last = last;
        p.first = first;
        p.company = company;
        p.address[0][0] = street;
        p.address[0][3] = "Springfield";
        p.address[0][4] = "IL";
        p.address[0][5] = "62701";
        p.postal = "62701";
        std::snprintf(p.phones[0], sizeof p.phones[0], "%s", phone);
        p.mailing.count = static_cast<uint16_t>(l.size());
        for (size_t i = 0; i < l.size(); ++i) p.mailing.lines[i] = l[i].c_str();
        p.returnAddress.count = 2;
        p.returnAddress.lines[0] = "Corvane Organizer";
        p.returnAddress.lines[1] = "1 High Street";
    }
    // The code-10 record as the host fills it for a sheet: across x down
    // panels of w x h from the grid's top and left offsets, with margins.
    static paper_form Sheet(int length, int width, int top, int left, int across, int down, int w, int h) {
        paper_form f = saved_;
        f.length = static_cast<int16_t>(length);
        f.width = static_cast<int16_t>(width);
        f.topOffset = static_cast<int16_t>(top);
        f.leftOffset = static_cast<int16_t>(left);
        f.rightOffset = static_cast<int16_t>(width - left - across * w);
        f.bottomOffset = static_cast<int16_t>(length - top - down * h);
        f.across = static_cast<int16_t>(across);
        f.down = static_cast<int16_t>(down);
        f.panelWidth = static_cast<int16_t>(w);
        f.panelHeight = f.shortPanelHeight = static_cast<int16_t>(h);
        f.topMargin = f.bottomMargin = 100;
        f.leftMargin = f.rightMargin = 150;
        return f;
    }
    static inline const paper_form saved_ = *CVSHAREDDATA[1];
    std::deque<people_record> people_;
    std::deque<std::vector<std::string>> lines_;
};

TEST_P(PeopleSample, EveryFormPrintsItsNames) {
    Person("Ashford", "Clara", "Corvane Ltd", "12 Mill Lane", "555-0100");
    Person("Brennan", "Tomas", nullptr, "4 Orchard Road", "555-0142");
    Person("Okafor", "Ada", "Northwind", "98 Quay Street", "555-0177");
    const PeopleCase& c = GetParam();
    // The host's sheets: an envelope, a 3 x 10 label sheet and a 2 x 4 card sheet.
    const paper_form form = c.type == 6   ? Sheet(4125, 9500, 0, 0, 1, 1, 9500, 4125)
                            : c.type == 5 ? Sheet(11000, 8500, 500, 125, 3, 10, 2750, 1000)
                                          : Sheet(11000, 8500, 1100, 250, 2, 4, 4000, 2200);
    std::vector<std::pair<int, std::string>> sheets;
    for (int code = 0; code < 10; ++code) {
        if (c.sheet && code > 0) break; // one host-filled sheet each
        const std::string name = std::string(c.name) + (c.sheet ? "" : "_form" + std::to_string(code));
        const int status = InChild([&] {
            SCOPED_TRACE(testing::Message() << c.name << " form " << code);
            if (c.sheet) *CVSHAREDDATA[1] = form;
            settings.reportType = static_cast<int16_t>(c.type);
            options.Set(options_block::kMaxLines, -2);
            options.Set(options_block::kPaperForm, static_cast<int16_t>(c.sheet ? 10 : code));
            DesignFonts(settings, c.sheet ? c.base : c.base + code);
            ASSERT_NE(Start(), nullptr);
            reporttest::ScriptedHost h(pass);
            for (const people_record& p : people_) {
                reporttest::ScriptedEntry e;
                e.type = 3;
                e.people = &p;
                h.Add(c.sectionId, e);
            }
            int r = c.type == 3 || c.type == 4 ? FORMATADDRESSBOOK(&h.context)
                    : c.type == 6              ? FORMATENVELOPE(&h.context)
                                               : FORMATLABELROTARY(&h.context);
            ASSERT_EQ(r, 1);
            const std::string pdf = PrintAndKeep(pass, settings, name);
            const std::string text = reporttest::Run("pdftotext '" + pdf + "' -");
            for (const char* last : {"Ashford", "Brennan", "Okafor"}) {
                EXPECT_NE(text.find(last), std::string::npos) << last << " in:\n" << text;
            }
            STOPVIEWPASS(pass);
            pass = nullptr;
        });
        EXPECT_EQ(status, 0) << name << ": the child's failures are above";
        sheets.push_back({c.sheet ? c.base : c.base + code, KeptPdf(name)});
    }
    // In a child too: the labels' font comes through fontconfig, whose caches
    // then go with the child rather than stay beside the drawing layer's faces.
    EXPECT_EQ(InChild([&] { ContactSheet(std::to_string(c.base), sheets); }), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, PeopleSample, ::testing::ValuesIn(kPeopleCases),
                         [](const testing::TestParamInfo<PeopleCase>& i) { return std::string(i.param.name); });

} // namespace
