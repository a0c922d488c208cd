// The paper-handling test by script on virtual printers: laser with and
// without the duplex question, continuous feed, plain paper; each run starts
// from the defaults; Cancel at any dialog stores nothing; the test sheets and
// the instruction page are PDFs read back with pdftotext.
#include "report/orienttest.h"
#include "report/printdlg.h"
#include "report_support.h"
#include "tests/support/testlistener.h"
#include "platform/user/userscript.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace reporttest {
namespace {

using namespace user;

// One answer: the question the dialog must show (its text 460), and what is
// pressed (a command; for the intro a negative id picks continuous feed).
struct Answer {
    std::string question;
    int command;
    bool tick = false; // the help dialog's "Print Instructions"
};

class OrientationTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ResetForTest();
        gdi::SetScreenSize(800, 600);
        script::Begin(100000);
        SetStallHandler([this](const std::string& s) {
            ++stalls;
            ADD_FAILURE() << s;
        });
        listener.iniFile = tmp->file("system.ini");
        static int serial = 0;
        host = RegisterInstance(("OTHOST" + std::to_string(++serial)).c_str());
        app = new NBApp("ORGANIZER", host);
        app->SetListener(&listener);
        appPtr = app;
        CVUIData::SetNBAppPtr(&appPtr);
        cvreport::ResetTestPrintDlg();
        ChoosePrinter("VLASER", "Virtual Laser", "LPT1:");
        doc.fileName = "C:\\ORG\\TEAM.GFL";
    }
    void TearDown() override {
        cvreport::ResetTestPrintDlg();
        if (hostPd.hDevNames) kernel::GlobalFree(hostPd.hDevNames);
        cvreport::SetHostPrintDlg(nullptr);
        CVUIData::ResetAll();
        delete app;
        ResetForTest();
        script::End();
        HostFixture::TearDown();
    }
    void ChoosePrinter(const char* driver, const char* device, const char* port) {
        if (hostPd.hDevNames) kernel::GlobalFree(hostPd.hDevNames);
        hostPd.hDevNames = print::MakeDevNames(driver, device, port, false);
    }
    void InstallDuplexLaser() {
        ASSERT_TRUE(print::InstallPrinter("Device=Duplex Laser\nDriver=VDUPLEX\nPort=LPT2:\nResolution=300,300\n"
                                          "Paper=1,8500,11000,250,250\nDuplex=1\nOutput=" +
                                          tmp->file("spool") + "\n"));
        ChoosePrinter("VDUPLEX", "Duplex Laser", "LPT2:");
    }
    // Runs the test with the answers given in turn; the questions asked are
    // kept in `asked`.
    int RunTest(const std::vector<Answer>& answers) {
        asked.clear();
        uint32_t at = script::Now();
        for (const Answer& a : answers) {
            at += 10;
            script::Call(at, [this, a] {
                HWND dlg = GetActiveWindow();
                char text[1024] = {};
                GetDlgItemText(dlg, cvreport::kQuestionText, text, sizeof text);
                std::string q = text;
                if (q.empty()) {
                    GetDlgItemText(dlg, cvreport::kSingleText, text, sizeof text);
                    q = std::string("help: ") + text;
                }
                asked.push_back(q);
                if (!imageName.empty())
                    RenderWindowPng(dlg, std::string(CV_IMAGE_DIR) + "/paper/" + imageName + "_step" +
                                             std::to_string(asked.size()) + ".png");
                EXPECT_EQ(q.substr(0, a.question.size()), a.question) << "question " << asked.size();
                int command = a.command;
                if (command < 0) {
                    CheckDlgButton(dlg, cvreport::kLaserRadio, 0);
                    CheckDlgButton(dlg, cvreport::kContinuousRadio, 1);
                    command = cvreport::kPrintTestButton;
                }
                if (a.tick) CheckDlgButton(dlg, cvreport::kPrintInstructionsBox, 1);
                PostMessage(dlg, WM_COMMAND, static_cast<WPARAM>(command), 0);
            });
        }
        int r = cvreport::ORIENTATIONTEST(nullptr, app, &doc, &hostPd);
        EXPECT_EQ(script::Pending(), 0u) << "answers left over";
        return r;
    }
    std::string Stored() {
        std::ifstream f(listener.iniFile);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string ini = ss.str();
        size_t at = ini.find("=");
        if (at == std::string::npos) return "";
        size_t end = ini.find('\n', at);
        return ini.substr(at + 1, end - at - 1);
    }
    std::vector<std::string> DocumentTexts() {
        std::vector<std::string> out;
        for (const std::string& pdf : print::FinishedDocuments()) out.push_back(reporttest::Run("pdftotext -layout '" + pdf + "' -"));
        return out;
    }

    static std::string S(int id) { return cvreport::ReportString(id); }
    static std::string Joined(int a, int b) { return S(a) + " " + S(b); }

    cvtest::ScriptedAlertSink sink;
    cvtest::TestListener listener;
    HINSTANCE host = 0;
    NBApp* app = nullptr;
    NBApp* appPtr = nullptr;
    print::PRINTDLG hostPd;
    cvreport::report_document doc;
    std::vector<std::string> asked;
    std::string imageName; // pictures of each dialog under images/paper when set
    int stalls = 0;
};

// The answers of a laser run on desk paper (form 0) without the duplex
// question, up to the help dialog.
std::vector<Answer> LaserRun(int sheetAnswer, int holesAnswer, int noticeAnswer, int frontAnswer, int backAnswer) {
    std::vector<Answer> a = {
        {cvreport::ReportString(1), cvreport::kPrintTestButton},
        {cvreport::ReportString(2), 445},
        {cvreport::ReportString(4), sheetAnswer},
        {cvreport::ReportString(10), holesAnswer},
        {cvreport::ReportString(12), noticeAnswer},
        {cvreport::ReportString(7), cvreport::kPrintTestButton},
        {cvreport::ReportString(4), frontAnswer},
    };
    if (frontAnswer == 463) a.push_back({cvreport::ReportString(6), backAnswer});
    a.push_back({"help: When inserting paper", 1});
    return a;
}

TEST_F(OrientationTest, LaserWithoutTheDuplexQuestion) {
    // Sheet 2 on top, holes left, notice visible, back of the sheet, turned.
    std::filesystem::create_directories(CV_IMAGE_DIR "/paper");
    imageName = "laser";
    EXPECT_EQ(RunTest(LaserRun(462, 461, 461, 463, 462)), 1);
    EXPECT_EQ(stalls, 0);
    ASSERT_EQ(asked.size(), 9u);
    EXPECT_EQ(asked[2], Joined(4, 5));
    // firstSheetOnTop F, pass2OnPrintedSide F, inverted F, duplexes F,
    // upside down T, notice T, holes match T.
    EXPECT_EQ(Stored(), "FFFFTTT");
    EXPECT_TRUE(sink.alerts.empty()) << sink.alerts[0].text;
    auto texts = DocumentTexts();
    ASSERT_EQ(texts.size(), 2u) << "first pass and second pass";
    for (const char* t : {"THIS END UP (^)", "PASS 1, SHEET 1", "PASS 1, SHEET 2", "If you are instructed to reload"})
        EXPECT_NE(texts[0].find(t), std::string::npos) << t;
    EXPECT_NE(texts[1].find("PASS 2, SHEET 1"), std::string::npos);
    EXPECT_NE(texts[1].find("PASS 2, SHEET 2"), std::string::npos);
    EXPECT_EQ(texts[1].find("THIS END UP"), std::string::npos);
    // Each test print is a document of two sheets named after the document.
    for (const std::string& pdf : print::FinishedDocuments()) {
        std::string info = reporttest::Run("pdfinfo '" + pdf + "' 2>&1");
        EXPECT_NE(info.find("Pages:"), std::string::npos) << info;
        EXPECT_NE(info.find(" 2\n", info.find("Pages:")), std::string::npos) << info;
    }
    std::filesystem::create_directories(CV_IMAGE_DIR "/paper");
    std::filesystem::copy_file(print::FinishedDocuments()[0], CV_IMAGE_DIR "/paper/test_pass1.pdf",
                               std::filesystem::copy_options::overwrite_existing);
}

TEST_F(OrientationTest, LaserWithTheDuplexQuestion) {
    InstallDuplexLaser();
    std::vector<Answer> a = LaserRun(461, 462, 461, 461, 0);
    a.insert(a.begin() + 2, Answer{S(3), 461});
    EXPECT_EQ(RunTest(a), 1);
    ASSERT_EQ(asked.size(), 9u);
    EXPECT_EQ(asked[2], S(3));
    // First on top, pass 2 on the printed side (upright), duplexes, notice
    // visible but holes on the right: no match.
    EXPECT_EQ(Stored(), "TTFTFTF");
    std::ifstream f(listener.iniFile);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("Duplex Laser, LPT2:=TTFTFTF"), std::string::npos) << ss.str();
}

TEST_F(OrientationTest, ContinuousFeedAsksNoSecondPassAndForgetsEarlierRuns) {
    // An earlier run on another printer left second-pass flags set...
    InstallDuplexLaser();
    std::vector<Answer> first = LaserRun(461, 461, 461, 462, 0);
    first.insert(first.begin() + 2, Answer{S(3), 461});
    ASSERT_EQ(RunTest(first), 1);
    EXPECT_EQ(Stored(), "TTFTTTT");
    std::remove(listener.iniFile.c_str());
    // ...a continuous-feed run on the duplex printer asks no duplex question
    // and stores the second-pass flags as the defaults have them.
    std::vector<Answer> a = {
        {S(1), -1},
        {S(2), 441}, // pocket: arrows up or down
        {S(4), 461},
        {S(8), 461},
        {S(12), 462},
        {"help: When inserting paper", 1},
    };
    EXPECT_EQ(RunTest(a), 1);
    ASSERT_EQ(asked.size(), 6u);
    EXPECT_EQ(Stored(), "TFFFFFF");
    EXPECT_EQ(DocumentTexts().size(), 3u) << "two passes before, one now";
}

TEST_F(OrientationTest, PlainPaperPrintsNoticeSheetsFirst) {
    std::vector<Answer> a = {
        {S(1), cvreport::kPrintTestButton},
        {S(2), 446},
        {Joined(14, 15), cvreport::kPrintTestButton},
        {S(4), 461},
        {S(11), 462},
        {S(13), 461},
        {S(7), cvreport::kPrintTestButton},
        {S(4), 462},
        {"help: When inserting paper, place the printed side", 1},
    };
    std::filesystem::create_directories(CV_IMAGE_DIR "/paper");
    imageName = "plain";
    EXPECT_EQ(RunTest(a), 1);
    EXPECT_EQ(Stored(), "TTFFTTF");
    auto texts = DocumentTexts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find(cvreport::kNoticeLine), std::string::npos) << texts[0];
    EXPECT_EQ(texts[0].find("THIS END UP"), std::string::npos);
    EXPECT_NE(texts[1].find("THIS END UP (^)"), std::string::npos);
}

TEST_F(OrientationTest, CancelAtAnyDialogStoresNothing) {
    const std::vector<Answer> full = LaserRun(462, 461, 461, 463, 462);
    for (size_t k = 0; k + 1 < full.size(); ++k) {
        std::remove(listener.iniFile.c_str());
        std::vector<Answer> a(full.begin(), full.begin() + static_cast<long>(k) + 1);
        a.back().command = 2;
        EXPECT_EQ(RunTest(a), 2) << "cancelled at " << k;
        EXPECT_EQ(asked.size(), k + 1);
        EXPECT_FALSE(std::filesystem::exists(listener.iniFile)) << "stored after a cancel at " << k;
    }
    // The duplex question and the reload question too. The test keeps its
    // printer between runs: the new one is the host's, taken once the
    // test's own record is given up.
    InstallDuplexLaser();
    cvreport::ResetTestPrintDlg();
    EXPECT_EQ(RunTest({{S(1), cvreport::kPrintTestButton}, {S(2), 445}, {S(3), 2}}), 2);
    EXPECT_EQ(RunTest({{S(1), cvreport::kPrintTestButton}, {S(2), 446}, {S(3), 462}, {Joined(14, 15), 2}}), 2);
    EXPECT_FALSE(std::filesystem::exists(listener.iniFile));
}

TEST_F(OrientationTest, TheInstructionPagePrintsItsThreeColumns) {
    std::vector<Answer> a = LaserRun(461, 461, 461, 461, 0);
    a.back().tick = true;
    ASSERT_EQ(RunTest(a), 1);
    auto docs = print::FinishedDocuments();
    ASSERT_EQ(docs.size(), 3u);
    std::string boxes = KeepAndReadBoxes(docs.back(), "../paper/instructions.pdf");
    WordBox title, single, first, second;
    ASSERT_TRUE(FindWord(boxes, "Paper", &title)) << boxes;
    ASSERT_TRUE(FindWord(boxes, "Single-Sided", &single));
    ASSERT_TRUE(FindWord(boxes, "First", &first));
    ASSERT_TRUE(FindWord(boxes, "Second", &second));
    // Points are 1/72 inch: 1250 thousandths is 90 points, 4500 is 324.
    EXPECT_NEAR(single.xMin, 90, 3);
    EXPECT_NEAR(single.yMax, 72.0 * 1.5, 4) << "the heading sits in the 500 above y 1750";
    const size_t firstAt = boxes.find(">Double-Sided,<"), secondAt = boxes.find(">Double-Sided,<", firstAt + 1);
    ASSERT_NE(secondAt, std::string::npos);
    WordBox d1, d2;
    std::string rest = boxes.substr(secondAt - 120);
    ASSERT_TRUE(FindWord(boxes, "Double-Sided,", &d1));
    ASSERT_TRUE(FindWord(rest, "Double-Sided,", &d2));
    EXPECT_NEAR(d1.xMin, 90, 3);
    EXPECT_NEAR(d2.xMin, 324, 3);
    EXPECT_NEAR(d1.yMin, d2.yMin, 1) << "the two passes side by side";
    EXPECT_GT(d1.yMin, single.yMax + 72 * 2.2) << "below the first column's picture";
    EXPECT_NE(boxes.find(">Instructions<"), std::string::npos);
    // The texts are the loading sentences of the stored record's codes.
    std::string text = reporttest::Run("pdftotext '" + docs.back() + "' -");
    EXPECT_NE(text.find("When inserting"), std::string::npos);
}

TEST_F(OrientationTest, AHelpDialogForStoredSettings) {
    int flag = 7;
    cvreport::paper_handling ph;
    script::Call(script::Now() + 10, [&] {
        HWND dlg = GetActiveWindow();
        char text[512] = {};
        GetDlgItemText(dlg, cvreport::kSingleText, text, sizeof text);
        EXPECT_EQ(std::string(text), cvreport::LoadingInstruction(cvreport::PictureCode(ph, 0, 2, 90), 2));
        GetDlgItemText(dlg, cvreport::kSecondPassText, text, sizeof text);
        EXPECT_EQ(std::string(text), cvreport::LoadingInstruction(cvreport::PictureCode(ph, 2, 2, 90), 2));
        EXPECT_EQ(flag, 0) << "cleared first";
        CheckDlgButton(dlg, cvreport::kPrintInstructionsBox, 1);
        std::filesystem::create_directories(CV_IMAGE_DIR "/paper");
        RenderWindowPng(dlg, CV_IMAGE_DIR "/paper/help_dialog_form2.png");
        PostMessage(dlg, WM_COMMAND, 1, 0);
    });
    cvreport::DOPAPERHELPDLG(nullptr, 2, &flag, &ph, 90);
    EXPECT_EQ(flag, 1);
}

} // namespace
} // namespace reporttest

namespace reporttest {
namespace {

TEST_F(OrientationTest, TheSetupButtonChangesThePrinterTheTestUses) {
    InstallDuplexLaser();
    ChoosePrinter("VLASER", "Virtual Laser", "LPT1:"); // the host's printer does not duplex
    print::ScriptPrintDialog("Duplex Laser");
    std::vector<Answer> a = LaserRun(461, 461, 462, 462, 0);
    a.insert(a.begin(), Answer{S(1), cvreport::kSetupButton}); // stays open
    a.insert(a.begin() + 3, Answer{S(3), 462});                 // now asked
    EXPECT_EQ(RunTest(a), 1);
    EXPECT_EQ(print::PrintDialogAnswersLeft(), 0u);
    std::ifstream f(listener.iniFile);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("Duplex Laser, LPT2:=TTFFTFF"), std::string::npos) << ss.str();
    // A plotter chosen there is refused and the test goes on with the printer it had.
    ASSERT_TRUE(print::InstallPrinter("Device=Virtual Plotter\nDriver=VPLOT\nPort=COM1:\nPaper=1,8500,11000,0,0\n"
                                      "Technology=plotter\n"));
    print::ScriptPrintDialog("Virtual Plotter");
    EXPECT_EQ(RunTest({{S(1), cvreport::kSetupButton}, {S(1), 2}}), 2);
    ASSERT_FALSE(sink.alerts.empty());
    EXPECT_EQ(sink.alerts.back().text, "Plotters are not supported by Corvane Organizer.");
    std::string d, dev, p;
    print::ReadDevNames(cvreport::TestPrintDlg().hDevNames, &d, &dev, &p);
    EXPECT_EQ(dev, "Duplex Laser");
}

} // namespace
} // namespace reporttest
