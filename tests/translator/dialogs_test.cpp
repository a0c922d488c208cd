// The translator's windows, headless and by script: the library's start and
// exports, the selection dialog with its scripted open-file dialogs (names
// kept lower-case without extension, a name in use refused, Start
// Conversion enabled only with both names), a whole translation through the
// progress dialog and its password dialog, and the progress dialog's close
// codes.
#include "tests/ui/ui_support.h"

#include "tests/translator/v1database.h"
#include "translator/xldialogs.h"
#include "translator/xlengine.h"

namespace xltest {
namespace {

using namespace user;

class Dialogs : public uitest::UiTest {
protected:
    void SetUp() override {
        uitest::UiTest::SetUp();
        AddBitmap(2810, uitest::Framed(14, 12, uitest::kRed, uitest::kBlack));
        xlate = LoadLibrary("cvoxlate.dll");
        ASSERT_GE(xlate, 32) << "cvoxlate.dll did not load";
    }
    void TearDown() override {
        if (xlate >= 32) FreeLibrary(xlate);
        uitest::UiTest::TearDown();
    }
    // Steps, one each 10 ms from now on, that look for the dialog that
    // has the focus (the active one, or the one a focused control belongs
    // to) holding control `id` and act on each such dialog once. (Time
    // moves only while something waits, so the steps run while a modal
    // dialog waits for input.)
    void WhenActiveHas(int id, std::function<void(HWND)> act, int steps = 5000) {
        auto last = std::make_shared<HWND>(HWND(0));
        for (int i = 1; i <= steps; ++i)
            script::Call(script::Now() + uint32_t(10 * i), [id, act, last] {
                HWND w = GetActiveWindow();
                if (!(w && GetDlgItem(w, id)) && GetFocus()) w = GetParent(GetFocus());
                if (!w || !GetDlgItem(w, id) || w == *last) return;
                *last = w;
                act(w);
            });
    }
    static std::string Text(HWND dlg, int id) {
        char buf[600] = {};
        GetDlgItemText(dlg, id, buf, sizeof buf);
        return buf;
    }
    // A button pressed now (its effects seen on return), or once the
    // dialog's loop takes the message (for the press that ends the loop).
    static void Press(HWND dlg, int id) { SendMessage(dlg, WM_COMMAND, WPARAM(id), 0); }
    static void PressLater(HWND dlg, int id) { PostMessage(dlg, WM_COMMAND, WPARAM(id), 0); }

    HINSTANCE xlate = 0;
    dbtest::Place place;
    cvtest::ScriptedAlertSink sink;
};

TEST_F(Dialogs, TheLibraryStartsWithItsModuleVersionAndExports) {
    ASSERT_NE(xlate::XlateModule(), nullptr);
    EXPECT_EQ(xlate::XlateModule()->GetInstance(), xlate);
    const CVErrorInfo& rec = xlate::XlateErrorInfo();
    ASSERT_NE(rec.moduleName, nullptr);
    EXPECT_NE(std::string(rec.moduleName).find("libcvoxlate"), std::string::npos) << rec.moduleName;
    EXPECT_EQ(rec.minorVersion, 0);
    EXPECT_EQ(rec.release, 1);
    EXPECT_NE(rec.instance, 0);
    EXPECT_NE(GetProcAddress(xlate, 21), nullptr);
    EXPECT_EQ(GetProcAddress(xlate, "RUNTRANSLATION"), GetProcAddress(xlate, 21));
    for (int id : {xlate::kSelectDialog, xlate::kProgressDialog, xlate::kPasswordDialog})
        EXPECT_NE(FindResource(xlate, RT_DIALOG, id), nullptr) << id;
}

// RUNTRANSLATION runs the version 1 selection dialog over the window it is
// given (one the framework knows, or a bare handle) and answers 0.
TEST_F(Dialogs, RunTranslationRunsTheSelectionDialog) {
    using Entry = int16_t (*)(HWND);
    auto run = reinterpret_cast<Entry>(GetProcAddress(xlate, 21));
    ASSERT_NE(run, nullptr);
    HWND bare = CreateWindow("STATIC", "bare", WS_POPUP, 0, 0, 10, 10, 0, 0, host, nullptr);
    // One set of steps serves both calls: each dialog is cancelled once.
    std::vector<std::string> titles;
    std::vector<HWND> owners;
    WhenActiveHas(xlate::kSelectButton, [&](HWND w) {
        char caption[80] = {};
        GetWindowText(w, caption, sizeof caption);
        titles.push_back(caption);
        owners.push_back(GetParent(w));
        PressLater(w, 2);
    });
    EXPECT_EQ(run(main->HWindow), 0);
    EXPECT_EQ(run(bare), 0);
    EXPECT_EQ(titles, std::vector<std::string>(2, "Corvane Organizer 1.0 to 2.0 Translator"));
    EXPECT_EQ(owners, (std::vector<HWND>{main->HWindow, bare}));
    EXPECT_TRUE(IsWindow(bare)) << "the host's window outlives the call";
    DestroyWindow(bare);
}

// Picking the names: the open-file dialog's requests, names kept
// lower-case without extension, a new name whose ".bfl" exists refused
// with the old one kept, Start Conversion enabled only with both names; a
// cancelled or failed open-file dialog leaves the name.
TEST_F(Dialogs, TheSelectionDialogKeepsTheNames) {
    const std::string oldChosen = place.dir.file("Old.MFL"), newChosen = place.dir.file("NewOne.GFL");
    WriteFile(place.dir.file("taken.bfl"), Bytes(10, 0));
    CVFileSpec spec;
    cvoxlateDlg d(main, &spec);
    std::string lower = place.dir.path();
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    script::Call(script::Now() + 1, [&] {
        HWND w = d.HWindow;
        EXPECT_EQ(Text(w, xlate::kOldNameText), "");
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(w, 1)));
        ScriptOpenFile(oldChosen);
        Press(w, xlate::kSelectButton);
        EXPECT_EQ(Text(w, xlate::kOldNameText), lower + "/old");
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(w, 1))) << "no new name yet";
        ScriptOpenFile(place.dir.file("Taken.gfl"));
        Press(w, xlate::kAddButton);
        ASSERT_EQ(sink.alerts.size(), 1u);
        EXPECT_EQ(sink.alerts[0].text, "Please choose a unique 2.0 database name.");
        EXPECT_EQ(Text(w, xlate::kNewNameText), "");
        ScriptOpenFile(newChosen);
        Press(w, xlate::kAddButton);
        EXPECT_EQ(Text(w, xlate::kNewNameText), lower + "/newone");
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(w, 1)));
        // Cancelled, then failed: the names stay; only the failure is told.
        ScriptOpenFile("");
        Press(w, xlate::kSelectButton);
        ScriptOpenFileError(0x3002);
        Press(w, xlate::kAddButton);
        EXPECT_EQ(Text(w, xlate::kOldNameText), lower + "/old");
        EXPECT_EQ(Text(w, xlate::kNewNameText), lower + "/newone");
        ASSERT_EQ(sink.alerts.size(), 2u);
        EXPECT_EQ(sink.alerts[1].text, "Windows common dialog box failure - 12290");
        EXPECT_EQ(sink.alerts[1].caption, "CVO Translation Utility");
        // Start Conversion: the old database has no files, so its size
        // cannot be had and nothing visible happens.
        Press(w, 1);
        EXPECT_TRUE(IsWindow(w));
        EXPECT_EQ(sink.alerts.size(), 2u);
        PressLater(w, 2);
    });
    EXPECT_EQ(d.Execute(), 2);
    EXPECT_EQ(spec.FullPath(), "") << "the name is passed back only after a translation";
    const auto& req = OpenFileRequests();
    ASSERT_EQ(req.size(), 5u);
    EXPECT_EQ(req[0].filter, (std::vector<std::string>{"CVO 1.0 Databases", "*.mfl"}));
    EXPECT_EQ(req[0].title, "1.0 Database Name and Location");
    EXPECT_EQ(req[0].flags, OFN_PATHMUSTEXIST | OFN_HIDEREADONLY);
    EXPECT_EQ(req[0].filterIndex, 1u);
    EXPECT_EQ(req[1].filter, (std::vector<std::string>{"CVO 2.0 Databases", "*.gfl"}));
    EXPECT_EQ(req[1].title, "New Database Name and Location");
    EXPECT_EQ(req[3].file, lower + "/old") << "the dialog starts from the name kept";

    cvoCVAB220Dlg ab(main, nullptr);
    script::Call(script::Now() + 1, [&] {
        ScriptOpenFile("");
        Press(ab.HWindow, xlate::kSelectButton);
        PressLater(ab.HWindow, 2);
    });
    EXPECT_EQ(ab.Execute(), 2);
    EXPECT_EQ(OpenFileRequests().back().filter,
              (std::vector<std::string>{"Corvane AddressBook Databases", "*.gfl"}));
    EXPECT_EQ(OpenFileRequests().back().title, "Corvane AddressBook Database Name and Location");
}

// The whole way through: the names picked, Start Conversion, the progress
// dialog runs the engine, the final open asks the Supervisor's password in
// the password dialog; the selection dialog closes and the caller gets the
// new name.
TEST_F(Dialogs, AWholeTranslationByScript) {
    V1Database v1;
    v1.write(place);
    CVFileSpec spec;
    cvoxlateDlg d(main, &spec);
    std::vector<std::string> prompts;
    script::Call(script::Now() + 1, [&] {
        ScriptOpenFile(v1.oldBase + ".mfl");
        Press(d.HWindow, xlate::kSelectButton);
        ScriptOpenFile(place.base("new") + ".gfl");
        Press(d.HWindow, xlate::kAddButton);
        WhenActiveHas(xlate::kPasswordEdit, [&](HWND pw) {
            prompts.push_back(Text(pw, xlate::kPasswordPrompt));
            EXPECT_NE(GetParent(pw) ? GetParent(pw) : 0, HWND(0));
            PressLater(pw, 1); // the empty password
        });
        PressLater(d.HWindow, 1);
    });
    EXPECT_EQ(d.Execute(), 1);
    EXPECT_TRUE(sink.alerts.empty()) << sink.alerts[0].text;
    EXPECT_EQ(prompts, (std::vector<std::string>{"Database password of new:", "Supervisor password of new:"}));
    std::string lower = place.base("new");
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(spec.FullPath(), lower);
    dbtest::Desk desk;
    ASSERT_EQ(dbtest::open(desk.db, place.base("new"), "Supervisor"), 0);
    ExpectTranslatedEntries(desk.db);
    desk.db.Close();
}

// The progress dialog's close codes: 1 translated (above), 2 when the user
// pressed Cancel, 998 when the translation failed (the engine has told why);
// a password dialog cancelled fails the final open.
TEST_F(Dialogs, TheProgressDialogsCloseCodes) {
    V1Database v1;
    v1.write(place);
    const std::string newBase = place.base("new");
    {
        // Cancel pressed as the dialog comes up: the task starts, sees it at
        // its first report and ends.
        struct CancelledAtOnce : CVTranslateV1Dlg {
            using CVTranslateV1Dlg::CVTranslateV1Dlg;
            void SetupWindow() override {
                CVTranslateV1Dlg::SetupWindow();
                shownOld = Text(HWindow, xlate::kOldNameText);
                shownNew = Text(HWindow, xlate::kNewNameText);
                PressLater(HWindow, 2);
            }
            std::string shownOld, shownNew;
        };
        short code = 0;
        CancelledAtOnce p(main, v1.oldBase.c_str(), newBase.c_str(), &code);
        EXPECT_EQ(p.Execute(), 2);
        EXPECT_EQ(code, 2);
        EXPECT_EQ(p.shownOld, v1.oldBase);
        EXPECT_EQ(p.shownNew, newBase);
        EXPECT_TRUE(sink.alerts.empty());
    }
    {
        short code = 0;
        CVTranslateV1Dlg p(main, v1.oldBase.c_str(), newBase.c_str(), &code);
        WhenActiveHas(xlate::kPasswordEdit, [&](HWND pw) { PressLater(pw, 2); });
        EXPECT_EQ(p.Execute(), 998);
        EXPECT_EQ(code, 998);
        ASSERT_EQ(sink.alerts.size(), 1u);
        EXPECT_EQ(sink.alerts[0].text.rfind("Error 5-", 0), 0u) << sink.alerts[0].text;
    }
    std::filesystem::remove(v1.oldBase + ".bvl");
    sink.alerts.clear();
    {
        short code = 0;
        CVTranslateCVABDlg p(main, v1.oldBase.c_str(), newBase.c_str(), &code);
        EXPECT_EQ(p.Execute(), 998);
        EXPECT_EQ(code, 998);
        ASSERT_EQ(sink.alerts.size(), 1u);
        EXPECT_EQ(sink.alerts[0].text, "Error 0-103 encountered, please report to Corvane Technologies Quality "
                                       "Assurance staff.")
            << "an address book's general file is missing";
    }
    for (const char* ext : xlate::kCVABExtensions) EXPECT_FALSE(std::filesystem::exists(newBase + ext)) << ext;
}

} // namespace
} // namespace xltest
