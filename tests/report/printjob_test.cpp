// The print job on virtual printers: a day report (layout 25, form code 5,
// fold mode) from the scripted host through DOPRINTJOB, one PDF per pass in
// the slot store's sequence; two passes with the question to turn the pages,
// a duplexing printer in one; print to file; a failed document start and page
// end; the cancel dialog; the preview by script (sheet text, navigation,
// repaints, zoom and scroll, unticked sheets) and its pictures.
#include "report/preview.h"
#include "report/render.h"
#include "report_support.h"
#include "scripted_host.h"
#include "ui_support.h"

#include <algorithm>
#include <functional>

using namespace cvreport;

namespace {

using namespace user;

class PrintJob : public reporttest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        desktop.Begin(tmp->file("system.ini"), "PJHOST", [](const std::string& s) { ADD_FAILURE() << s; });
        settings.firstMinute = 9 * 60;
        settings.lastMinute = 15 * 60;
        options.Set(options_block::kMaxLines, -2);
        std::memset(fileName, 0, sizeof fileName);
    }
    void TearDown() override {
        desktop.End();
        HostFixture::TearDown();
    }
    // Formats `days` days from Tuesday 10 March 2026 and lays the slots out
    // as the page order does for fold (mode 3) and fold two-sided (mode 4)
    // printing; two-sided slots go all of one side first (`frontsFirst`),
    // the sheets of the fronts descending when `frontsDescending`.
    void Format(int days, bool frontsFirst = false, bool frontsDescending = false) {
        ASSERT_NE(Start(), nullptr);
        reporttest::ScriptedHost h(pass);
        h.Add(2, {10 * 60, 11 * 60, "Dentist", ""});
        h.Add(3, {un_date_time::kNoTime, un_date_time::kNoTime, "Invoices", ""});
        ASSERT_EQ(FORMATDAILY(&h.context, day, un_date_time::Make(2026, 3, 10 + days - 1)), 1);
        const int A = pass->form.across, D = pass->form.down, C = A * D;
        int n = pass->pages.Count() - 1;
        std::vector<panel_slot> fronts, backs;
        auto make = [&](int page, int sheet, int side, int r, int k) {
            (side ? fronts : backs).push_back(SlotFor(page, sheet, side, r, k));
        };
        if (pass->printMode == 3) {
            n = (n + C - 1) / C * C;
            const int S = n / C;
            for (int q = 0; q < S; ++q)
                for (int r = 0; r < D; ++r)
                    for (int k = 0; k < A; ++k) {
                        const int e = r * S + q + 1;
                        make(k == 0 ? n - e + 1 : e, q + 1, 1, r, k);
                    }
        } else {
            ASSERT_EQ(pass->printMode, 4);
            n = (n + 2 * C - 1) / (2 * C) * 2 * C;
            const int S = n / (2 * C);
            for (int q = 0; q < S; ++q)
                for (int r = 0; r < D; ++r)
                    for (int k = 0; k < A; ++k) {
                        const int m = 2 * (r * S + q);
                        make(k == 0 ? n - m : m + 1, q + 1, 1, r, k);
                        make(k == 0 ? m + 2 : n - m - 1, q + 1, 0, r, k);
                    }
        }
        if (frontsDescending) {
            std::vector<panel_slot> d;
            for (int at = static_cast<int>(fronts.size()) - C; at >= 0; at -= C)
                d.insert(d.end(), fronts.begin() + at, fronts.begin() + at + C);
            fronts = d;
        }
        order.clear();
        if (output::PrinterDuplexes()) { // sheet by sheet, front before back
            for (size_t at = 0; at < fronts.size(); at += C) {
                order.insert(order.end(), fronts.begin() + at, fronts.begin() + at + C);
                order.insert(order.end(), backs.begin() + at, backs.begin() + at + C);
            }
        } else {
            order = frontsFirst ? fronts : backs;
            const auto& second = frontsFirst ? backs : fronts;
            order.insert(order.end(), second.begin(), second.end());
        }
        for (const panel_slot& s : order) ASSERT_TRUE(Put(s));
        // What each sheet-side prints as, drawn on its own: the reference the
        // job's pages are compared with (keyed by sheet and side).
        // (without the preview's furniture, as the job prints).
        const int16_t preview = settings.preview;
        settings.preview = 0;
        for (size_t at = 0; at < order.size(); at += C) {
            ASSERT_TRUE(output::StartDocument("Reference"));
            job::PrintSheet(pass, static_cast<int32_t>(at));
            ASSERT_EQ(output::EndDocument(), 1);
            reference[Key(order[at])] = PageText(print::FinishedDocuments().back(), 1);
        }
        settings.preview = preview;
        documentsBefore = print::FinishedDocuments().size();
    }
    // The slot of a page at a panel position, with the page's fields copied.
    panel_slot SlotFor(int page, int sheet, int side, int r, int k) {
        panel_slot s;
        s.pageIndex = static_cast<uint16_t>(page);
        s.sheet = static_cast<uint16_t>(sheet);
        s.side = static_cast<uint16_t>(side);
        s.row = static_cast<uint16_t>(r);
        s.column = static_cast<uint16_t>(k);
        if (page < pass->pages.Count()) {
            page_record p = page_record::Unpack(pass->pages.Get(page));
            s.group = p.group;
            s.layout = p.layout;
            s.kind = p.kind;
            s.date = p.start;
            s.page = p.number;
        }
        return s;
    }
    bool Put(const panel_slot& s) {
        uint8_t raw[panel_slot::kSize];
        s.Pack(raw);
        return pass->slots.Insert(-1, raw) >= 0;
    }
    // A picture of the active preview under the build tree's pictures.
    static void SavePreview(const std::string& name) {
        std::filesystem::create_directories(CV_IMAGE_DIR "/report");
        HWND dlg = GetActiveWindow();
        UpdateWindow(dlg);
        UpdateWindow(GetDlgItem(dlg, kPageArea));
        EXPECT_TRUE(RenderWindowPng(dlg, std::string(CV_IMAGE_DIR "/report/") + name));
    }
    static int Key(const panel_slot& s) { return s.sheet * 2 + (s.side ? 1 : 0); }
    static std::string PageText(const std::string& pdf, int page) {
        const std::string p = std::to_string(page);
        return reporttest::Run("pdftotext -f " + p + " -l " + p + " -layout '" + pdf + "' -");
    }
    static int Pages(const std::string& pdf) {
        std::string info = reporttest::Run("pdfinfo '" + pdf + "'");
        size_t at = info.find("Pages:");
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
    }
    // The documents the job finished.
    std::vector<std::string> JobDocuments() const {
        auto all = print::FinishedDocuments();
        return std::vector<std::string>(all.begin() + static_cast<long>(documentsBefore), all.end());
    }
    // The sheets (as keys) a document's pages show, by comparison with the references.
    std::vector<int> SheetsOf(const std::string& pdf) {
        std::vector<int> out;
        for (int p = 1, n = Pages(pdf); p <= n; ++p) {
            const std::string text = PageText(pdf, p);
            int found = -1;
            for (const auto& [key, ref] : reference)
                if (ref == text) found = key;
            out.push_back(found);
        }
        return out;
    }
    // The keys of the slot order's sheets from slot `from` to `to` (exclusive).
    std::vector<int> Expected(size_t from, size_t to, int skipSheet = 0) {
        std::vector<int> out;
        const size_t C = static_cast<size_t>(pass->form.across * pass->form.down);
        for (size_t at = from; at < to; at += C)
            if (order[at].sheet != skipSheet) out.push_back(Key(order[at]));
        return out;
    }
    void TwoSided() {
        options.Set(options_block::kTwoSided, 1);
        view.twoSided = 1;
    }
    // Presses a command of the active window at the next step of the script.
    void Press(uint32_t at, int id, std::function<void(HWND)> before = nullptr) {
        script::Call(at, [id, before] {
            HWND dlg = GetActiveWindow();
            if (before) before(dlg);
            PostMessage(dlg, WM_COMMAND, static_cast<WPARAM>(id), 0);
        });
    }

    const un_date_time day = un_date_time::Make(2026, 3, 10);
    cvtest::ScriptedAlertSink sink;
    reporttest::ScriptedDesktop desktop;
    std::vector<panel_slot> order;
    std::map<int, std::string> reference;
    size_t documentsBefore = 0;
    char fileName[516];
};

TEST_F(PrintJob, DayReportOnTheFoldFormPrintsOneDocumentInTheSlotOrder) {
    Format(4); // 8 pages: two fold sheets
    ASSERT_EQ(pass->printMode, 3);
    ASSERT_EQ(order.size(), 8u);
    ASSERT_NE(reference[Key(order[0])], reference[Key(order[4])]) << "the sheets must differ to tell them apart";
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
    EXPECT_EQ(pass->slots.Count(), 0) << "the job empties the slot store";
    auto docs = JobDocuments();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(SheetsOf(docs[0]), Expected(0, 8));
    const std::string text = reporttest::Run("pdftotext '" + docs[0] + "' -");
    for (const char* w : {"APPOINTMENTS", "Dentist", "Invoices", "Tuesday"}) EXPECT_NE(text.find(w), std::string::npos) << w;
    // No preview furniture on paper.
    EXPECT_TRUE(sink.alerts.empty());
}

TEST_F(PrintJob, TwoSidedInTwoPassesAsksToTurnThePagesAndWritesTwoDocuments) {
    TwoSided();
    Format(8); // two-sided fold sheets
    ASSERT_EQ(output::Passes(), 2);
    ASSERT_GE(order.size(), 16u);
    const size_t half = order.size() / 2;
    sink.answer(kernel::kIdOk);
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].caption, "Prepare to Print Second Side");
    EXPECT_EQ(sink.alerts[0].text, "Wait for printer to finish. Turn over printed pages and reload them into printer. "
                                   "Press Cancel if you don't want to print the second side.");
    EXPECT_EQ(sink.alerts[0].style & kernel::kMbButtonMask, kernel::kMbOkCancel);
    auto docs = JobDocuments();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(SheetsOf(docs[0]), Expected(0, half));            // the backs, as the comparator put them first
    EXPECT_EQ(SheetsOf(docs[1]), Expected(half, order.size())); // then the fronts
}

TEST_F(PrintJob, CancelAtTheSecondSideQuestionPrintsOnlyTheFirstPass) {
    TwoSided();
    Format(8);
    sink.answer(kernel::kIdCancel);
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
    EXPECT_EQ(JobDocuments().size(), 1u);
}

TEST_F(PrintJob, DuplexingPrinterPrintsOnePassAndNeverAsksToTurn) {
    duplex_ = true;
    HostFixture::TearDown();
    HostFixture::SetUp();
    settings.firstMinute = 9 * 60;
    settings.lastMinute = 15 * 60;
    options.Set(options_block::kMaxLines, -2);
    TwoSided();
    view.handling.printerDuplexes = 1;
    Format(8);
    ASSERT_TRUE(output::PrinterDuplexes());
    ASSERT_EQ(output::Passes(), 1);
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
    EXPECT_TRUE(sink.alerts.empty());
    auto docs = JobDocuments();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(SheetsOf(docs[0]), Expected(0, order.size())); // sheet by sheet, front and back
}

TEST_F(PrintJob, PrintToFileAsksForTheNameOnceAndTheSecondPassReusesIt) {
    TwoSided();
    view.printToFile = 1;
    view.docinfo.lpszOutput = fileName;
    Format(8);
    const std::string out = tmp->file("report.pdf");
    ScriptOpenFile(out);
    sink.answer(kernel::kIdOk);
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
    ASSERT_EQ(OpenFileRequests().size(), 1u);
    const OpenFileRequest& r = OpenFileRequests()[0];
    EXPECT_TRUE(r.save);
    EXPECT_EQ(r.filter.size(), 0u);
    EXPECT_EQ(r.title, "");
    EXPECT_EQ(r.flags, OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOREADONLYRETURN);
    auto docs = JobDocuments();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0], out);
    EXPECT_EQ(docs[1], out); // the second side went to the same file
    EXPECT_EQ(SheetsOf(out), Expected(order.size() / 2, order.size())); // the second pass wrote it last
}

TEST(GetPrintToFile, PortNameAndCancel) {
    ResetForTest();
    char buf[516] = "old.pdf";
    print::DOCINFO di;
    di.lpszOutput = buf;
    EXPECT_EQ(GETPRINTTOFILE(0, 0, &di), 1);
    EXPECT_EQ(di.lpszOutput, nullptr); // to the port
    di.lpszOutput = buf;
    EXPECT_EQ(GETPRINTTOFILE(0, 1, &di), 1); // a name already there: no dialog
    EXPECT_TRUE(OpenFileRequests().empty());
    buf[0] = 0;
    ScriptOpenFile("");
    EXPECT_EQ(GETPRINTTOFILE(0, 1, &di), 0); // cancelled
    EXPECT_EQ(OpenFileRequests().size(), 1u);
    ResetForTest();
}

TEST_F(PrintJob, FileDialogCancelledPrintsNothing) {
    view.printToFile = 1;
    view.docinfo.lpszOutput = fileName;
    Format(2);
    ScriptOpenFile("");
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
    EXPECT_TRUE(JobDocuments().empty());
}

TEST_F(PrintJob, EmptySlotStoreSaysNothingIsSelected) {
    ASSERT_NE(Start(), nullptr);
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 2);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "No entries are selected. Nothing will be printed. Please Select entries for printing.");
    EXPECT_EQ(sink.alerts[0].caption, "Corvane Organizer");
    EXPECT_TRUE(print::FinishedDocuments().empty());
}

// A failed document start: the text by code only when the not-reported bit
// is set; nothing is printed and the next job prints normally.
TEST_F(PrintJob, FailedStartOfDocumentIsReportedOnlyWhenNotYetReported) {
    struct Case {
        int code;
        const char* text; // null: nothing shown
    };
    const Case cases[] = {
        {print::SP_OUTOFDISK, "Insufficient disk space"},
        {print::SP_OUTOFMEMORY, "Insufficient memory"},
        {print::SP_ERROR, "Could not print"},
        {print::SP_APPABORT, "User cancelled printing"},
        {print::SP_USERABORT, "User cancelled printing"},
        {-7, "General error"},
        {static_cast<int16_t>(print::SP_OUTOFDISK & ~print::SP_NOTREPORTED), nullptr},
        {static_cast<int16_t>(print::SP_ERROR & ~print::SP_NOTREPORTED), nullptr},
    };
    Format(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        sink.alerts.clear();
        job::ReportDocumentError(c.code, "Could not start document");
        if (!c.text) {
            EXPECT_TRUE(sink.alerts.empty());
            continue;
        }
        ASSERT_EQ(sink.alerts.size(), 1u);
        EXPECT_EQ(sink.alerts[0].text, c.text);
        EXPECT_EQ(sink.alerts[0].caption, "Could not start document");
        EXPECT_EQ(sink.alerts[0].style & kernel::kMbIconMask, kernel::kMbIconStop);
    }
    // Through the job: nothing printed, the owner enabled again.
    sink.alerts.clear();
    print::FailCall("StartDoc", print::SP_OUTOFDISK);
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "Insufficient disk space");
    EXPECT_TRUE(JobDocuments().empty());
    EXPECT_EQ(output::CancelDialog(), 0);
}

// A failed page end aborts the document: no half-written output remains,
// the job still answers 1, and the next pass starts with a clear error flag.
TEST_F(PrintJob, FailedPageEndAbortsTheDocument) {
    struct Case {
        const char* call;
        int skip; // calls that pass first
    };
    // The first page's end, the second page's end, a page's start, the document's end.
    const Case cases[] = {{"EndPage", 0}, {"EndPage", 1}, {"StartPage", 0}, {"EndDoc", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " after " + std::to_string(c.skip));
        if (pass) STOPVIEWPASS(pass);
        pass = nullptr;
        output::ReleasePrinter();
        TwoSided();
        Format(8);
        print::FailCall(c.call, print::SP_ERROR, c.skip);
        sink.answer(kernel::kIdOk);
        EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
        auto docs = JobDocuments();
        ASSERT_EQ(docs.size(), 1u) << "the first pass was aborted, the second printed";
        EXPECT_EQ(SheetsOf(docs[0]), Expected(order.size() / 2, order.size()));
        // The aborted document left no file behind: every PDF in the spool is a finished one.
        size_t pdfs = 0;
        for (auto& e : std::filesystem::directory_iterator(tmp->file("spool"))) pdfs += e.path().extension() == ".pdf";
        EXPECT_EQ(pdfs, print::FinishedDocuments().size());
    }
}

// Cancel in the cancel dialog: the sheet loop stops, the document is
// aborted, and the second side is never asked for.
TEST_F(PrintJob, CancelInTheCancelDialogStopsTheJob) {
    TwoSided();
    Format(8);
    std::string caption, status;
    // Due at once: the first page end's abort procedure dispatches it.
    script::Call(script::Now(), [&] {
        HWND dlg = output::CancelDialog();
        ASSERT_NE(dlg, 0);
        char text[128] = {};
        GetWindowText(dlg, text, sizeof text);
        caption = text;
        GetDlgItemText(dlg, kCancelStatus, text, sizeof text);
        status = text;
        PostMessage(dlg, WM_COMMAND, kernel::kIdCancel, 0);
    });
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
    EXPECT_EQ(caption, "Corvane Organizer");
    EXPECT_EQ(status, "Sending Sheet 1 to Printer Driver");
    EXPECT_EQ(PRDIDUSERCANCEL(), 1);
    EXPECT_TRUE(sink.alerts.empty()) << "no second-side question after a cancel";
    EXPECT_TRUE(JobDocuments().empty());
    EXPECT_EQ(output::CancelDialog(), 0);
}

// ---- the preview ----

TEST_F(PrintJob, PreviewOfASingleSidedSheetAndItsButtons) {
    settings.preview = 1;
    Format(2); // one fold sheet
    std::string text;
    bool buttons[4] = {true, true, true, true};
    bool back = true;
    Press(script::Now() + 10, 1, [&](HWND dlg) {
        char t[64] = {};
        GetDlgItemText(dlg, kSheetText, t, sizeof t);
        text = t;
        for (int i = 0; i < 4; ++i) buttons[i] = IsWindowEnabled(GetDlgItem(dlg, kFirstPageButton + i));
        back = IsWindowEnabled(GetDlgItem(dlg, kBackRadio));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(dlg, kHorzPageBar)));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(dlg, kVertPageBar)));
        EXPECT_EQ(PreviewState().scrollX, 0);
        EXPECT_EQ(PreviewState().scrollY, 0);
    });
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
    EXPECT_EQ(text, "Sheet 1 of 1");
    for (bool b : buttons) EXPECT_FALSE(b);
    EXPECT_FALSE(back);
    EXPECT_EQ(settings.preview, 0) << "printing clears the preview switch";
    EXPECT_EQ(JobDocuments().size(), 1u);
}

TEST_F(PrintJob, PreviewResultsCancelAndChangeSettingsPrintNothing) {
    const std::pair<int, int> cases[] = {{kernel::kIdCancel, 0}, {kChangeSettingsButton, 2}};
    for (auto [button, result] : cases) {
        SCOPED_TRACE(button);
        settings.preview = 1;
        if (pass) STOPVIEWPASS(pass);
        pass = nullptr;
        output::ReleasePrinter();
        Format(2);
        Press(script::Now() + 10, button);
        EXPECT_EQ(DOPRINTJOB(nullptr, pass), result);
        EXPECT_TRUE(JobDocuments().empty());
        EXPECT_EQ(pass->slots.Count(), 0);
    }
}

TEST_F(PrintJob, PreviewNavigationRepaintsZoomAndScroll) {
    settings.preview = 1;
    TwoSided();
    Format(20); // at least five sheets
    const int S = static_cast<int>(order.size() / 8);
    ASSERT_GE(S, 3);
    struct Step {
        int command;          // a button, or 0 for none
        int sheet;            // expected afterwards
        bool first, previous, next, last;
    };
    const Step steps[] = {
        {0, 1, false, false, true, true},
        {kNextPageButton, 2, true, true, true, true},
        {kLastPageButton, S, true, true, false, false},
        {kNextPageButton, S, true, true, false, false},
        {kPreviousPageButton, S - 1, true, true, true, true},
        {kFirstPageButton, 1, false, false, true, true},
        {kPreviousPageButton, 1, false, false, true, true},
    };
    uint32_t at = script::Now();
    for (const Step& s : steps) {
        at += 10;
        script::Call(at, [s, S] {
            HWND dlg = GetActiveWindow();
            if (s.command) SendMessage(dlg, WM_COMMAND, static_cast<WPARAM>(s.command), 0);
            char t[64] = {};
            GetDlgItemText(dlg, kSheetText, t, sizeof t);
            EXPECT_EQ(std::string(t), "Sheet " + std::to_string(s.sheet) + " of " + std::to_string(S)) << s.command;
            EXPECT_EQ(IsWindowEnabled(GetDlgItem(dlg, kFirstPageButton)), s.first) << s.command;
            EXPECT_EQ(IsWindowEnabled(GetDlgItem(dlg, kPreviousPageButton)), s.previous) << s.command;
            EXPECT_EQ(IsWindowEnabled(GetDlgItem(dlg, kNextPageButton)), s.next) << s.command;
            EXPECT_EQ(IsWindowEnabled(GetDlgItem(dlg, kLastPageButton)), s.last) << s.command;
        });
    }
    // Front / Back: a change of side repaints, the same side again does not.
    at += 10;
    script::Call(at, [] {
        HWND dlg = GetActiveWindow();
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dlg, kBackRadio)));
        int before = PreviewState().repaints;
        CheckDlgButton(dlg, kFrontRadio, 0);
        CheckDlgButton(dlg, kBackRadio, 1);
        SendMessage(dlg, WM_COMMAND, kBackRadio, 0);
        EXPECT_EQ(PreviewState().side, 0);
        EXPECT_EQ(PreviewState().repaints, before + 1);
        CheckDlgButton(dlg, kBackRadio, 0);
        CheckDlgButton(dlg, kFrontRadio, 1);
        SendMessage(dlg, WM_COMMAND, kFrontRadio, 0);
        EXPECT_EQ(PreviewState().repaints, before + 2);
        SendMessage(dlg, WM_COMMAND, kFrontRadio, 0);
        EXPECT_EQ(PreviewState().repaints, before + 2) << "Front again while on the front";
    });
    // Zoom and scroll.
    at += 10;
    script::Call(at, [this] {
        HWND dlg = GetActiveWindow();
        const int W = pass->form.width, L = pass->form.length;
        HWND zoom = GetDlgItem(dlg, kZoomBar), hbar = GetDlgItem(dlg, kHorzPageBar), vbar = GetDlgItem(dlg, kVertPageBar);
        auto h = [&](unsigned code, HWND bar, int pos = 0) {
            SendMessage(dlg, WM_HSCROLL, code, MAKELONG(static_cast<unsigned>(pos), bar));
        };
        auto v = [&](unsigned code, int pos = 0) {
            SendMessage(dlg, WM_VSCROLL, code, MAKELONG(static_cast<unsigned>(pos), vbar));
        };
        h(SB_PAGEUP, zoom);
        EXPECT_EQ(PreviewState().zoom, 100) << "clamped";
        h(SB_LINEDOWN, zoom);
        EXPECT_EQ(PreviewState().zoom, 110);
        h(SB_PAGEDOWN, zoom);
        EXPECT_EQ(PreviewState().zoom, 210);
        h(5 /* thumb tracking */, zoom, 400);
        EXPECT_EQ(PreviewState().zoom, 210);
        h(SB_THUMBPOSITION, zoom, 200);
        EXPECT_EQ(PreviewState().zoom, 200);
        EXPECT_EQ(PreviewState().rangeX, W - W * 100 / 200);
        EXPECT_EQ(PreviewState().rangeY, L - L * 100 / 200);
        EXPECT_TRUE(IsWindowVisible(hbar));
        EXPECT_TRUE(IsWindowVisible(vbar));
        v(SB_PAGEDOWN);
        EXPECT_EQ(PreviewState().scrollY, L * 100 / 200);
        v(SB_LINEUP);
        EXPECT_EQ(PreviewState().scrollY, L * 100 / 200 - L * 100 / 200 / 10);
        v(7 /* bottom */);
        EXPECT_EQ(PreviewState().scrollY, PreviewState().rangeY) << "clamped to the range";
        h(SB_PAGEDOWN, hbar);
        EXPECT_EQ(PreviewState().scrollX, W * 100 / 200);
        h(6 /* top */, hbar);
        EXPECT_EQ(PreviewState().scrollX, 0);
        h(7 /* bottom */, zoom);
        EXPECT_EQ(PreviewState().zoom, 500);
        h(6 /* top */, zoom);
        EXPECT_EQ(PreviewState().zoom, 100);
        EXPECT_FALSE(IsWindowVisible(hbar));
        EXPECT_FALSE(IsWindowVisible(vbar));
        EXPECT_EQ(PreviewState().scrollY, 0) << "no range left at 100 per cent";
    });
    Press(at + 10, kernel::kIdCancel);
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 0);
}

// Unticking a sheet skips it in both passes, whichever order the sides are
// sent in (here the fronts last sheet first, the backs first sheet first).
TEST_F(PrintJob, UntickedSheetIsMissingFromBothPasses) {
    settings.preview = 1;
    TwoSided();
    Format(14, /*frontsFirst=*/true, /*frontsDescending=*/true); // at least four sheets
    const size_t half = order.size() / 2;
    const int S = static_cast<int>(half / 4);
    ASSERT_GE(S, 4);
    ASSERT_EQ(order[0].sheet, S) << "the last sheet's front goes first";
    uint32_t at = script::Now() + 10;
    script::Call(at, [] {
        HWND dlg = GetActiveWindow();
        CheckDlgButton(dlg, kSheetPrintedBox, 0); // sheet 1
        SendMessage(dlg, WM_COMMAND, kSheetPrintedBox, 0);
        SendMessage(dlg, WM_COMMAND, kNextPageButton, 0);
        SendMessage(dlg, WM_COMMAND, kNextPageButton, 0);
        CheckDlgButton(dlg, kSheetPrintedBox, 0); // sheet 3
        SendMessage(dlg, WM_COMMAND, kSheetPrintedBox, 0);
        SendMessage(dlg, WM_COMMAND, kFirstPageButton, 0);
        EXPECT_EQ(IsDlgButtonChecked(dlg, kSheetPrintedBox), 0u) << "the flag shown again";
    });
    Press(at + 10, 1);
    sink.answer(kernel::kIdOk);
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 1);
    auto docs = JobDocuments();
    ASSERT_EQ(docs.size(), 2u);
    auto strip = [](std::vector<int> v, int sheet) {
        v.erase(std::remove_if(v.begin(), v.end(), [&](int k) { return k / 2 == sheet; }), v.end());
        return v;
    };
    EXPECT_EQ(SheetsOf(docs[0]), strip(Expected(0, half, 1), 3));           // fronts, last first
    EXPECT_EQ(SheetsOf(docs[1]), strip(Expected(half, order.size(), 1), 3)); // backs, first first
    EXPECT_EQ(SheetsOf(docs[0]).size(), static_cast<size_t>(S - 2));
    EXPECT_EQ(SheetsOf(docs[1]).size(), static_cast<size_t>(S - 2));
}

// Pictures of the preview at zoom 100 and 200, a front and a back (holes on
// the binding edge: left on a front, right on a back), for a person to look at.
TEST_F(PrintJob, PicturesOfThePreview) {
    settings.preview = 1;
    TwoSided();
    Format(8);
    uint32_t at = script::Now() + 10;
    auto save = SavePreview;
    script::Call(at, [&] { save("preview_front_zoom100.png"); });
    script::Call(at + 10, [&] {
        HWND dlg = GetActiveWindow();
        CheckDlgButton(dlg, kFrontRadio, 0);
        CheckDlgButton(dlg, kBackRadio, 1);
        SendMessage(dlg, WM_COMMAND, kBackRadio, 0);
        save("preview_back_zoom100.png");
        SendMessage(dlg, WM_HSCROLL, SB_THUMBPOSITION, MAKELONG(200u, GetDlgItem(dlg, kZoomBar)));
        save("preview_back_zoom200.png");
    });
    Press(at + 20, kernel::kIdCancel);
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 0);
    EXPECT_TRUE(std::filesystem::exists(CV_IMAGE_DIR "/report/preview_back_zoom200.png"));
}

// The same on the half-letter form (form code 1), whose panels have binding
// holes: left on a front, right on a back.
TEST_F(PrintJob, PicturesOfThePreviewWithHoles) {
    options.Set(options_block::kPaperForm, 1);
    settings.preview = 1;
    TwoSided();
    ASSERT_NE(Start(), nullptr);
    reporttest::ScriptedHost h(pass);
    h.Add(2, {10 * 60, 11 * 60, "Dentist", ""});
    ASSERT_EQ(FORMATDAILY(&h.context, day, un_date_time::Make(2026, 3, 11)), 1);
    ASSERT_TRUE(pass->printMode == 2 || pass->printMode == 4) << pass->printMode;
    // One sheet: pages in turn, the front's panels then the back's.
    int page = 1;
    for (int side : {1, 0})
        for (int r = 0; r < pass->form.down; ++r)
            for (int k = 0; k < pass->form.across; ++k, ++page) ASSERT_TRUE(Put(SlotFor(page, 1, side, r, k)));
    auto save = SavePreview;
    uint32_t at = script::Now() + 10;
    script::Call(at, [&] {
        HWND dlg = GetActiveWindow();
        save("preview_holes_front_zoom100.png");
        SendMessage(dlg, WM_HSCROLL, SB_THUMBPOSITION, MAKELONG(200u, GetDlgItem(dlg, kZoomBar)));
        save("preview_holes_front_zoom200.png");
        CheckDlgButton(dlg, kFrontRadio, 0);
        CheckDlgButton(dlg, kBackRadio, 1);
        SendMessage(dlg, WM_COMMAND, kBackRadio, 0);
        save("preview_holes_back_zoom200.png");
        SendMessage(dlg, WM_HSCROLL, 6 /* top */, MAKELONG(0u, GetDlgItem(dlg, kZoomBar)));
        save("preview_holes_back_zoom100.png");
    });
    Press(at + 10, kernel::kIdCancel);
    EXPECT_EQ(DOPRINTJOB(nullptr, pass), 0);
}

} // namespace
