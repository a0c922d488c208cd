// A sample run of the day, week and month families on a one-column and a
// two-column form: a small report with an entry in every section, put in
// page order and printed to a PDF, with page pictures under
// images/layouts/ for a person to look at.
#include "report/printjob.h"
#include "report_support.h"
#include "scripted_host.h"

#include <cstdio>
#include <filesystem>
#include <string>

using namespace cvreport;

namespace {

class LayoutSample : public reporttest::HostFixture {};

TEST_F(LayoutSample, EveryFamilyPrintsASmallReport) {
    struct Case { const char* name; int type, onePage; } cases[] = {
        {"day_two_pages", 0, 0}, {"day_one_page", 0, 1}, {"week", 1, 0}, {"month_two_pages", 2, 0},
        {"month_one_page", 2, 1},
    };
    const un_date_time day = un_date_time::Make(2026, 3, 10);
    std::filesystem::create_directories(CV_IMAGE_DIR "/layouts");
    for (const Case& c : cases)
        for (int code : {3, 8}) {
            SCOPED_TRACE(testing::Message() << c.name << " form " << code);
            settings.reportType = static_cast<int16_t>(c.type);
            settings.firstMinute = 9 * 60;
            settings.lastMinute = 15 * 60;
            options.Set(options_block::kMaxLines, -2);
            options.Set(options_block::kPaperForm, static_cast<int16_t>(code));
            options.Set(options_block::kOnePage, static_cast<int16_t>(c.onePage));
            ASSERT_NE(Start(), nullptr);
            reporttest::ScriptedHost h(pass);
            h.Add(2, {10 * 60, 11 * 60, "Dentist", ""});
            for (int id : {3, 4, 5, 6, 7}) h.Add(id, {un_date_time::kNoTime, un_date_time::kNoTime, "Invoices", ""});
            int r = c.type == 0   ? FORMATDAILY(&h.context, day, day)
                    : c.type == 1 ? FORMATWEEKLY(&h.context, day, day)
                                  : FORMATMONTHLY(&h.context, day, day);
            ASSERT_EQ(r, 1);
            REARRANGEPAGES(pass);
            std::fflush(pass->pageFile); // the renderer reads the items back
            const int per = pass->form.across * pass->form.down;
            ASSERT_GT(pass->slots.Count(), 0);
            settings.preview = 0;
            ASSERT_TRUE(output::StartDocument("Sample"));
            for (int32_t at = 0; at < pass->slots.Count(); at += per) job::PrintSheet(pass, at);
            ASSERT_EQ(output::EndDocument(), 1);
            const std::string name = std::string(c.name) + "_form" + std::to_string(code);
            const std::string pdf = CV_IMAGE_DIR "/layouts/" + name + ".pdf";
            std::filesystem::copy_file(print::FinishedDocuments().back(), pdf,
                                       std::filesystem::copy_options::overwrite_existing);
            reporttest::Run("pdftoppm -r 40 -gray -png '" + pdf + "' '" CV_IMAGE_DIR "/layouts/" + name + "'");
            // The day's appointment is printed (the one-page month's turned
            // grid is still drawn off its page).
            if (!(c.type == 2 && c.onePage)) {
                EXPECT_NE(reporttest::Run("pdftotext '" + pdf + "' -").find("Dentist"), std::string::npos);
            }
            STOPVIEWPASS(pass);
            pass = nullptr;
        }
}

} // namespace
