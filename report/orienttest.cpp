// The paper-handling test and its dialogs, the test sheets, the loading
// instructions dialog and the instruction page.
#include "report/orienttest.h"

#include "report/paragraph.h"
#include "report/printdlg.h"

#include <cstring>
#include <vector>

namespace cvreport {

namespace {

using namespace user;

// The position is the contract: ReportModule stores entry i under string id i + 1, and callers use
// bare numbers. ReportString(3) is the both-sides question, Joined(4, 5) the retrieve and orient
// texts. An entry inserted in the middle shifts the ids used by HolesQuestion and ORIENTATIONTEST.
const char* const kStrings[15] = {
    "This process will teach Corvane Organizer how to print right side up in the proper page sequence for your "
    "printer.  Choose a printing mode, then click on the Print Test button.",
    "Choose the type of Corvane paper you plan to use for printing, load 3 sheets into the printer, matching the "
    "picture below, with the top toward the printer. Click on the picture that matches the paper.",
    "Is your printer able to print on both sides of a page automatically?",
    "Retrieve the sample sheets from the printer, discarding any title page that may have been printed first.",
    "Without changing the page order, orient the stack so the PASS 1 side is facing up with \"THIS END UP\" at the "
    "top of the page. Click on the picture that matches the top sheet.",
    "Without changing the page order, turn the stack over so that PASS 1 is facing down (but \"THIS END UP\" is "
    "still at the top of the page).  Click on the picture that matches the top sheet.",
    "Reload the two printed sheets in the printer's input tray, following the directions printed on the sheets.  If "
    "a title page will be printed, add a blank page to the top.  Select the Print Test button when ready to print.",
    "Without changing the page order or orientation. Are the pre-printed green arrows pointing up or down?",
    "Without changing the page order or orientation. Are the loose-leaf holes on the top or on the bottom?",
    "Without changing the page order or orientation. Are the loose-leaf holes on the left or on the right?",
    "Without changing the page order or orientation. Are the printed circles on the left or on the right?",
    "Without changing the page order or orientation. Is the pre-printed green copyright statement visible?",
    "Without changing the page order or orientation. Is the copyright statement visible?",
    "Reload the two printed sheets in the printer's input tray, matching the picture below, with the top toward the "
    "printer. If a title page will be printed, add a blank page to the top.",
    "Select the Print Test button when ready to print.",
};

const char* const kCaption = "Corvane Organizer";
constexpr uint32_t kDialogStyle = WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME | DS_SETFONT;
constexpr uint32_t kChild = WS_CHILD | WS_VISIBLE;
// Owner-drawn, so the template supplies just the place and the id; a PaperHandlingSmartButton made
// for the same id supplies the picture.
constexpr uint32_t kPicture = kChild | WS_TABSTOP | BS_OWNERDRAW;

// The form-choice buttons: id, form code, caption (ours to word).
struct FormChoice {
    int id, form;
    const char* caption;
};
// Array order is the left-to-right order in the form dialog, while ids and form codes are matched
// by FormOfChoice and FormCaption. ChooseFormDlg::Find lists the same seven ids by hand, so a new
// entry needs a line there too.
constexpr FormChoice kFormChoices[7] = {
    {445, 0, "Desk (letter)"}, {444, 1, "Half Letter"}, {443, 2, "Classic"}, {442, 3, "Junior"},
    {441, 4, "Pocket"},        {440, 5, "Micro"},       {446, 11, "Plain Paper"},
};

// The text stays empty here because one template serves several questions; PaperDlg::SetupWindow
// fills it in. The width leaves 8 units free on both sides.
void AddQuestion(DialogTemplate& t, int cx) { t.Item("STATIC", "", kQuestionText, kChild | SS_LEFT, 8, 6, cx - 16, 40); }
// Id 2 is IDCANCEL, which Windows also sends for the Escape key.
void AddCancel(DialogTemplate& t, int x, int y) { t.Item("BUTTON", "Cancel", 2, kChild | WS_TABSTOP, x, y, 50, 14); }

// Builds the dialogs in memory as RT_DIALOG resources, one block per template, so no resource
// script is needed. Control ids used here must match those in the response tables and in the
// Picture and Caption calls.
std::vector<ResourceDef> Templates() {
    std::vector<ResourceDef> out;
    auto add = [&](int id, const DialogTemplate& t) { out.push_back(ResourceDef{RT_DIALOG, id, t.Bytes()}); };
    const std::string cap = "Paper Handling Test";
    {
        DialogTemplate t(kDialogStyle, 20, 20, 260, 120, cap, 8, "MS Sans Serif");
        AddQuestion(t, 260);
        // WS_GROUP on the first radio button only puts both in one group, so checking one clears
        // the other.
        t.Item("BUTTON", "&Laser / sheet feed", kLaserRadio, kChild | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 16,
               50, 120, 12);
        t.Item("BUTTON", "&Continuous feed", kContinuousRadio, kChild | BS_AUTORADIOBUTTON, 16, 64, 120, 12);
        t.Item("BUTTON", "&Print Test", kPrintTestButton, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 20, 96, 60, 14);
        t.Item("BUTTON", "Set&up...", kSetupButton, kChild | WS_TABSTOP, 100, 96, 60, 14);
        AddCancel(t, 180, 96);
        add(kIntroTemplate, t);
    }
    {
        DialogTemplate t(kDialogStyle, 10, 10, 380, 170, cap, 8, "MS Sans Serif");
        AddQuestion(t, 380);
        // Seven buttons at a pitch of 52: the last starts at 8 + 6 * 52 = 320 and ends at 368,
        // inside the dialog's 380.
        for (int i = 0; i < 7; ++i)
            t.Item("BUTTON", kFormChoices[i].caption, kFormChoices[i].id, kPicture, 8 + i * 52, 50, 48, 90);
        AddCancel(t, 165, 150);
        add(kChooseFormTemplate, t);
    }
    {
        DialogTemplate t(kDialogStyle, 20, 20, 240, 80, cap, 8, "MS Sans Serif");
        AddQuestion(t, 240);
        t.Item("BUTTON", "Yes", kChoice1, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 20, 56, 50, 14);
        t.Item("BUTTON", "No", kChoice2, kChild | WS_TABSTOP, 95, 56, 50, 14);
        AddCancel(t, 170, 56);
        add(kDuplexingTemplate, t);
    }
    {
        DialogTemplate t(kDialogStyle, 20, 20, 260, 170, cap, 8, "MS Sans Serif");
        AddQuestion(t, 260);
        t.Item("BUTTON", "", kChoice1, kPicture, 100, 50, 60, 90);
        t.Item("BUTTON", "&Print Test", kPrintTestButton, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 50, 150, 60, 14);
        AddCancel(t, 150, 150);
        add(kReloadPaperTemplate, t);
    }
    {
        DialogTemplate t(kDialogStyle, 20, 20, 260, 170, cap, 8, "MS Sans Serif");
        AddQuestion(t, 260);
        t.Item("BUTTON", "", kChoice1, kPicture, 50, 50, 60, 90);
        t.Item("BUTTON", "", kChoice2, kPicture, 150, 50, 60, 90);
        AddCancel(t, 105, 150);
        add(kTwoPicturesTemplate, t);
    }
    {
        DialogTemplate t(kDialogStyle, 20, 20, 240, 80, cap, 8, "MS Sans Serif");
        AddQuestion(t, 240);
        // Left and Right are starting captions; the holes and notice questions replace them
        // through PaperDlg::Caption.
        t.Item("BUTTON", "Left", kChoice1, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 20, 56, 50, 14);
        t.Item("BUTTON", "Right", kChoice2, kChild | WS_TABSTOP, 95, 56, 50, 14);
        AddCancel(t, 170, 56);
        add(kTwoChoicesTemplate, t);
    }
    {
        DialogTemplate t(kDialogStyle, 20, 20, 240, 80, cap, 8, "MS Sans Serif");
        AddQuestion(t, 240);
        t.Item("BUTTON", "&Print Test", kPrintTestButton, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 50, 56, 60, 14);
        AddCancel(t, 130, 56);
        add(kStartPass2Template, t);
    }
    {
        DialogTemplate t(kDialogStyle, 20, 20, 300, 170, cap, 8, "MS Sans Serif");
        AddQuestion(t, 300);
        // Relies on kChoice1 to kChoice3 being consecutive (461 to 463).
        for (int i = 0; i < 3; ++i) t.Item("BUTTON", "", kChoice1 + i, kPicture, 30 + i * 90, 50, 60, 90);
        AddCancel(t, 125, 150);
        add(kThreePicturesTemplate, t);
    }
    {
        DialogTemplate t(kDialogStyle, 10, 10, 330, 200, "Paper Handling Instructions", 8, "MS Sans Serif");
        const char* heads[3] = {"Single-Sided Printing", "Double-Sided, First Pass", "Double-Sided, Second Pass"};
        // The text ids are not consecutive (453, 465, 466) and need a table; the picture ids are
        // (469 to 471), so kSinglePicture + i is enough.
        const int texts[3] = {kSingleText, kFirstPassText, kSecondPassText};
        for (int i = 0; i < 3; ++i) {
            const int x = 8 + i * 108;
            t.Item("STATIC", heads[i], 480 + i, kChild | SS_LEFT, x, 6, 100, 10);
            t.Item("STATIC", "", texts[i], kChild | SS_LEFT, x, 18, 100, 50);
            t.Item("BUTTON", "", kSinglePicture + i, kChild | BS_OWNERDRAW, x + 20, 72, 60, 80);
        }
        t.Item("BUTTON", "&Print Instructions", kPrintInstructionsBox, kChild | WS_TABSTOP | BS_AUTOCHECKBOX, 8, 176,
               110, 12);
        t.Item("BUTTON", "OK", 1, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 260, 174, 50, 14);
        add(kPaperHelpTemplate, t);
    }
    return out;
}

// ---- the dialogs ----

LRESULT CloseWithId(fw::TWindow* self, WPARAM w, LPARAM) {
    // The low word of a WM_COMMAND's wParam is the control id, so the dialog's result tells the
    // caller which button was pressed. The cast requires that the handler is listed in tables of
    // TDialog classes only.
    static_cast<fw::TDialog*>(self)->CloseWindow(static_cast<int>(LOWORD(static_cast<uint32_t>(w))));
    return 0;
}

// A dialog of the test: its question in control 460, captions set on set-up.
class PaperDlg : public NBDialog {
public:
    PaperDlg(unsigned long helpId, fw::TWindow* parent, int templateId, std::string text)
        : NBDialog(helpId, parent, templateId, ReportModule()), mText(std::move(text)) {}
    void SetupWindow() override {
        NBDialog::SetupWindow();
        // The controls exist only once the window has been created, so the question and the queued
        // captions are written here and not in the constructor.
        SetDlgItemText(HWindow, kQuestionText, mText.c_str());
        for (const auto& [id, caption] : mCaptions) SetDlgItemText(HWindow, id, caption.c_str());
    }
    // Queues a caption for SetupWindow, since callers name the buttons before the dialog runs. The
    // text is copied; for a repeated id the later caption wins.
    void Caption(int id, const char* text) { mCaptions.emplace_back(id, text); }
    // Puts a picture on the button with this id: one sheet text, optionally with a second one
    // (kind2, sheet2) in its own position. A negative code2 means the second takes the first one's
    // code.
    PaperHandlingSmartButton* Picture(int id, int form, int kind, int sheet, int code, int kind2 = 0, int sheet2 = 0,
                                      int code2 = -1) {
        return new PaperHandlingSmartButton(this, id, form, kind, sheet, code, kind2, sheet2, code2 < 0 ? code : code2,
                                            static_cast<unsigned>(HelpId()), 1, ReportModule());
    }

protected:
    std::string mText;
    std::vector<std::pair<int, std::string>> mCaptions;
};

// Buttons 461, 462 and 463 close the dialog with their id.
class MultipleChoiceDlg : public PaperDlg {
public:
    using PaperDlg::PaperDlg;
    bool Find(fw::TEventInfo& ev) override {
        // The own table is searched before the base class, so these ids are handled here first.
        // The zero entry ends the table.
        static const fw::TResponseEntry table[] = {
            {WM_COMMAND, kChoice1, CloseWithId},
            {WM_COMMAND, kChoice2, CloseWithId},
            {WM_COMMAND, kChoice3, CloseWithId},
            {0, 0, nullptr},
        };
        return fw::SearchEntries(table, ev) || PaperDlg::Find(ev);
    }
};

// "Print Test" closes with its id.
class PrintTestDlg : public PaperDlg {
public:
    using PaperDlg::PaperDlg;
    bool Find(fw::TEventInfo& ev) override {
        static const fw::TResponseEntry table[] = {{WM_COMMAND, kPrintTestButton, CloseWithId}, {0, 0, nullptr}};
        return fw::SearchEntries(table, ev) || PaperDlg::Find(ev);
    }
};

class IntroDlg : public PaperDlg {
public:
    // 661 is the help id, which Picture also hands to the buttons it makes.
    explicit IntroDlg(fw::TWindow* parent) : PaperDlg(661, parent, kIntroTemplate, ReportString(1)) {}
    void SetupWindow() override {
        PaperDlg::SetupWindow();
        // One radio button is checked from the start, so Print Test has a mode to report even if
        // the user touches neither.
        CheckDlgButton(HWindow, kLaserRadio, 1);
    }
    // Closes with the id of the chosen radio button, not of Print Test, so one result carries both
    // "go on" and the mode. Laser is the answer unless continuous is checked.
    void CmPrintTest() { CloseWindow(IsDlgButtonChecked(HWindow, kContinuousRadio) ? kContinuousRadio : kLaserRadio); }
    // Leaves the dialog open. ORIENTATIONTEST asks for the printer's capabilities only after this
    // dialog has closed, so a change made here is taken into account.
    void CmSetup() { PrinterSetup(this); }
    bool Find(fw::TEventInfo& ev) override {
        using D = IntroDlg;
        static const fw::TResponseEntry table[] = {
            {WM_COMMAND, kPrintTestButton, fw::Dispatch0<D, &D::CmPrintTest>},
            {WM_COMMAND, kSetupButton, fw::Dispatch0<D, &D::CmSetup>},
            {0, 0, nullptr},
        };
        return fw::SearchEntries(table, ev) || PaperDlg::Find(ev);
    }
};

class ChooseFormDlg : public PaperDlg {
public:
    explicit ChooseFormDlg(fw::TWindow* parent) : PaperDlg(661, parent, kChooseFormTemplate, ReportString(2)) {
        // The button ids double as the dialog's result, which FormOfChoice turns back into a form
        // code: 443 gives 2, the Classic form.
        for (const FormChoice& c : kFormChoices) Picture(c.id, c.form, 0, 0, UprightPictureCode(c.form));
    }
    bool Find(fw::TEventInfo& ev) override {
        static const fw::TResponseEntry table[] = {
            {WM_COMMAND, 445, CloseWithId}, {WM_COMMAND, 444, CloseWithId}, {WM_COMMAND, 443, CloseWithId},
            {WM_COMMAND, 442, CloseWithId}, {WM_COMMAND, 441, CloseWithId}, {WM_COMMAND, 440, CloseWithId},
            {WM_COMMAND, 446, CloseWithId}, {0, 0, nullptr},
        };
        return fw::SearchEntries(table, ev) || PaperDlg::Find(ev);
    }
};

class PaperHelpDlg : public NBDialog {
public:
    // Works out the three picture codes once, for columns 0 (single-sided), 1 (first pass) and 2
    // (second pass), so that picture and loading text of a column agree. ph is read only here;
    // flag is kept and must outlive the dialog.
    PaperHelpDlg(fw::TWindow* parent, int form, const paper_handling& ph, int angle, int* flag)
        : NBDialog(666, parent, kPaperHelpTemplate, ReportModule()), mFlag(flag) {
        for (int col = 0; col < 3; ++col) {
            mCodes[col] = PictureCode(ph, col, form, angle);
            new PaperHandlingSmartButton(this, kSinglePicture + col, form, 0, 0, mCodes[col], 666, 0, ReportModule());
        }
        mForm = form;
    }
    void SetupWindow() override {
        NBDialog::SetupWindow();
        const int texts[3] = {kSingleText, kFirstPassText, kSecondPassText};
        for (int col = 0; col < 3; ++col)
            SetDlgItemText(HWindow, texts[col], LoadingInstruction(mCodes[col], mForm).c_str());
    }
    void CloseWindow(int result) override {
        // Read before the base class closes the window, because the check box goes with it. A null
        // flag means the caller does not want the answer.
        if (mFlag && HWindow) *mFlag = IsDlgButtonChecked(HWindow, kPrintInstructionsBox) ? 1 : 0;
        NBDialog::CloseWindow(result);
    }
    void CmCancel() override {
        // Cancelling records the check box as well, so a tick counts however the dialog is left.
        if (mFlag && HWindow) *mFlag = IsDlgButtonChecked(HWindow, kPrintInstructionsBox) ? 1 : 0;
        NBDialog::CmCancel();
    }

private:
    // Not owned; may be null.
    int* mFlag;
    int mCodes[3] = {};
    int mForm = 0;
};

int Run(fw::TDialog& d) { return d.Execute(); }

// The question of the holes by form code: string and the two captions.
void HolesQuestion(int form, int* string, const char** first, const char** second) {
    *first = "Left";
    *second = "Right";
    // The first caption belongs to kChoice1, the second to kChoice2. Form 4 gives string 8 with Up
    // and Down; form 11 gives string 11 and keeps Left and Right, as do the remaining forms with
    // string 10.
    if (form == 1) {
        *string = 9;
        *first = "Top";
        *second = "Bottom";
    } else if (form == 4 || form == 5) {
        *string = 8;
        *first = "Up";
        *second = "Down";
    } else if (form == 11) {
        *string = 11;
    } else {
        *string = 10;
    }
}

std::string Joined(int a, int b) { return ReportString(a) + " " + ReportString(b); }

} // namespace

// ---- the module ----

fw::TModule* ReportModule() {
    // Set up once, on the first call, and kept for the rest of the run. The initializer must not
    // call ReportString or ReportModule, directly or through Templates, as that would re-enter the
    // initialization of this same static.
    static fw::TModule* module = [] {
        // An instance of its own for the dialogs and the test's strings.
        HINSTANCE inst = RegisterInstance("CVREPORT.DLG");
        for (ResourceDef& r : Templates()) AddResource(inst, r.type, r.name, std::move(r.bytes));
        // The count must match kStrings. The bytes include the terminating null, and ids start at
        // 1.
        for (int i = 0; i < 15; ++i) {
            std::vector<uint8_t> b(kStrings[i], kStrings[i] + std::strlen(kStrings[i]) + 1);
            AddResource(inst, RT_STRING, i + 1, std::move(b));
        }
        return new fw::TModule("CVREPORT", inst);
    }();
    return module;
}

std::string ReportString(int id) {
    // Zeroed first, so a string that cannot be loaded comes back empty. Texts are limited to 511
    // characters.
    char buf[512] = {};
    LoadString(ReportModule()->GetInstance(), static_cast<unsigned>(id), buf, sizeof buf);
    return buf;
}

int FormOfChoice(int id) {
    for (const FormChoice& c : kFormChoices)
        if (c.id == id) return c.form;
    // Form codes start at 0, so -1 is free to mean "no form chosen"; ORIENTATIONTEST gets it when
    // the form dialog is cancelled.
    return -1;
}

const char* FormCaption(int formCode) {
    for (const FormChoice& c : kFormChoices)
        if (c.form == formCode) return c.caption;
    // An unknown code gives an empty caption, never null.
    return "";
}

// ---- the test prints ----

void BuildTestRequest(print_request* rq, print::PRINTDLG* pd, uint16_t owner, report_document* doc,
                      std::string* docName) {
    *rq = print_request{};
    rq->owner = owner;
    rq->printToFile = 0;
    printer_names names;
    // When the names cannot be read, the request keeps the empty defaults it was just reset to.
    if (PrinterNamesOf(&names, pd, 0) == 1) SetPrinterNames(rq, names.device, names.driver, names.port);
    // Device settings and form stay null here; PrintOnLetter fills them in for the length of one
    // print job.
    rq->devmode = nullptr;
    rq->paperForm = nullptr;
    rq->twoSided = 0;
    const uint8_t zero[18] = {};
    // The request carries a record unpacked from zero bytes, not the answers ORIENTATIONTEST is
    // still collecting.
    rq->handling = UnpackPaperHandling(zero);
    *docName = std::string(kCaption) + " - " + (doc && doc->fileName ? doc->fileName : "");
    // Points into the caller's string, so *docName must stay alive and unchanged for as long as
    // the request is used.
    rq->docinfo.lpszDocName = docName->c_str();
    rq->docinfo.lpszOutput = nullptr;
}

namespace {
// Sets the printer up for one letter sheet per page with the record's
// settings locked for the while; runs the drawing between the document's
// start and end. False when nothing could be printed.
template <typename Draw>
bool PrintOnLetter(print_request* rq, print::PRINTDLG* pd, Draw draw) {
    // A local copy: rq->paperForm points at it, which is why the pointer is cleared again before
    // returning.
    paper_form letter = *FormByCode(0);
    rq->paperForm = &letter;
    const print::DEVMODE* dm = nullptr;
    // A block smaller than a DEVMODE is not locked; the job then runs with no device settings in
    // the request.
    if (pd && pd->hDevMode && kernel::GlobalSize(pd->hDevMode) >= sizeof(print::DEVMODE))
        dm = static_cast<const print::DEVMODE*>(kernel::GlobalLock(pd->hDevMode));
    rq->devmode = dm;
    bool ok = output::SetUpPrinter(rq);
    if (ok) {
        ok = output::StartDocument(rq->docinfo.lpszDocName);
        if (ok) draw();
        // EndDocument stands first in the condition so that it is called even if the document did
        // not start; ok still stays false in that case.
        ok = output::EndDocument() > 0 && ok;
    }
    // Runs after a failed set-up too. The settings are unlocked only after the printer is
    // released, and the request then drops both pointers, which are no longer valid.
    output::ReleasePrinter();
    if (dm) kernel::GlobalUnlock(pd->hDevMode);
    rq->devmode = nullptr;
    rq->paperForm = nullptr;
    return ok;
}
} // namespace

bool PrintTestSheets(print_request* rq, int kind) {
    // Prints with the settings of TestPrintDlg, so the request should have been built from that
    // same record. A sheet that fails ends the drawing early; the result comes from the set-up and
    // from the document's start and end.
    return PrintOnLetter(rq, &TestPrintDlg(), [&] {
        for (int sheet = 1; sheet <= 2; ++sheet) {
            if (!output::StartSheet()) return;
            DrawSheetText(kind, sheet);
            if (output::EndSheet() <= 0) return;
        }
    });
}

// ---- the test ----

int ORIENTATIONTEST(fw::TWindow* parent, NBApp* app, report_document* doc, print::PRINTDLG* printer) {
    SetHostPrintDlg(printer);
    // 2 stays the answer unless the questions are completed; each break below leaves it so, and
    // the answers gathered until then are dropped.
    int result = 2;
    // Every run starts from the defaults: nothing an earlier run (perhaps for
    // another printer) learnt is carried over.
    paper_handling ph;
    print::PRINTDLG& test = TestPrintDlg();
    printer_names names;
    PrinterNamesOf(&names, &test, 1);
    RefreshSettings(&test);
    InformationContext();
    int form = -1, angle = 0;

    // Runs once; the loop is there so that a cancelled dialog can break out to the common end.
    do {
        IntroDlg intro(parent);
        const int mode = Run(intro);
        if (mode != kLaserRadio && mode != kContinuousRadio) break;
        const bool continuous = mode == kContinuousRadio;
        // For DC_ORIENTATION the driver gives the angle in degrees between portrait and landscape.
        // It is read after the intro dialog because the printer may have been changed there.
        angle = static_cast<int>(DeviceCapabilitiesOf(&test, print::DC_ORIENTATION, nullptr, 0));

        ChooseFormDlg choose(parent);
        form = FormOfChoice(Run(choose));
        if (form < 0) break;
        const int upright = UprightPictureCode(form);

        ph.printerDuplexes = 0;
        // Asked only for sheet-fed printers whose driver reports duplexing; otherwise
        // printerDuplexes keeps the 0 set above.
        if (!continuous && DeviceCapabilitiesOf(&test, print::DC_DUPLEX, nullptr, 0) != 0) {
            MultipleChoiceDlg duplex(661, parent, kDuplexingTemplate, ReportString(3));
            const int a = Run(duplex);
            if (a != kChoice1 && a != kChoice2) break;
            ph.printerDuplexes = a == kChoice1;
        }

        print_request rq;
        std::string docName;
        BuildTestRequest(&rq, &test, parent ? parent->GetHandle() : 0, doc, &docName);

        if (form == 11) {
            PrintTestSheets(&rq, 3);
            PrintTestDlg reload(663, parent, kReloadPaperTemplate, Joined(14, 15));
            reload.Picture(kChoice1, 11, 3, 1, 0);
            if (Run(reload) != kPrintTestButton) break;
        }
        PrintTestSheets(&rq, 1);

        MultipleChoiceDlg which(662, parent, kTwoPicturesTemplate, Joined(4, 5));
        // The two pictures differ only in the sheet shown, 1 or 2, so the answer tells which one
        // came out on top.
        which.Picture(kChoice1, form, 1, 1, upright);
        which.Picture(kChoice2, form, 1, 2, upright);
        int a = Run(which);
        if (a != kChoice1 && a != kChoice2) break;
        ph.firstSheetOnTop = a == kChoice1;

        int holesString;
        const char *first, *second;
        HolesQuestion(form, &holesString, &first, &second);
        MultipleChoiceDlg holes(662, parent, kTwoChoicesTemplate, ReportString(holesString));
        holes.Caption(kChoice1, first);
        holes.Caption(kChoice2, second);
        a = Run(holes);
        if (a != kChoice1 && a != kChoice2) break;
        // 1 for the first caption: Left, Top or Up, depending on the form.
        const int holesAnswer = a == kChoice1;

        MultipleChoiceDlg notice(662, parent, kTwoChoicesTemplate, ReportString(form == 11 ? 13 : 12));
        notice.Caption(kChoice1, "Yes");
        notice.Caption(kChoice2, "No");
        a = Run(notice);
        if (a != kChoice1 && a != kChoice2) break;
        ph.noticeVisible = a == kChoice1;
        // Records whether the two answers agree, not where the holes are: Left with Yes gives 1,
        // Left with No gives 0, Right with No gives 1. Both sides must be exactly 0 or 1 for the
        // comparison to hold.
        ph.holesMatchNotice = holesAnswer == ph.noticeVisible;

        if (continuous) {
            // The second pass is not asked: its flags keep the defaults.
            result = 1;
            break;
        }
        PrintTestDlg start(663, parent, kStartPass2Template, ReportString(7));
        if (Run(start) != kPrintTestButton) break;
        PrintTestSheets(&rq, 2);

        // The pass 2 sheet shown together with sheet 1 of pass 1: 1 when the first sheet came out
        // on top, otherwise 2.
        const int s = ph.firstSheetOnTop ? 1 : 2;
        MultipleChoiceDlg front(663, parent, kThreePicturesTemplate, Joined(4, 5));
        front.Picture(kChoice1, form, 1, 1, upright, 2, s, upright);
        // Toggling the lowest bit of the code gives the same picture the other way up, so choice 2
        // means pass 2 is upside down against pass 1. Choice 3 shows a pass 1 text alone: pass 2
        // went to the other side.
        front.Picture(kChoice2, form, 1, 1, upright, 2, s, upright ^ 1);
        front.Picture(kChoice3, form, 1, 2, upright);
        a = Run(front);
        if (a != kChoice1 && a != kChoice2 && a != kChoice3) break;
        ph.pass2SideInverted = 0;
        // Must be set before the back question below reuses a.
        ph.pass2OnPrintedSide = a == kChoice1 || a == kChoice2;
        // Nothing of pass 2 is visible on this side, so the user turns the stack over and is asked
        // which way up it is there.
        if (a == kChoice3) {
            MultipleChoiceDlg back(662, parent, kTwoPicturesTemplate, ReportString(6));
            back.Picture(kChoice1, 11, 3, 1, 0, 2, s, 0);
            back.Picture(kChoice2, 11, 3, 1, 0, 2, s, 1);
            a = Run(back);
            if (a != kChoice1 && a != kChoice2) break;
        }
        // In both dialogs choice 2 is the upside-down picture, so one test serves both. Front
        // choice 3 followed by back choice 2 gives pass2OnPrintedSide 0 and pass2UpsideDown 1.
        ph.pass2UpsideDown = a == kChoice2;
        result = 1;
    } while (false);

    if (result == 1) {
        // Under the names the test printed with (the set-up may have changed them).
        if (PrinterNamesOf(&names, &test, 0) == 1) StorePaperHandlingSettings(app, &names, ph);
        int printIt = 0;
        // The form is valid here, since result 1 is reached only past the form check. The dialog
        // reports through printIt whether the page is wanted on paper.
        DOPAPERHELPDLG(parent, form, &printIt, &ph, angle);
        if (printIt) PRINTPAPERHANDLINGINSTRUCTIONS(app, doc, &test, &ph, form);
    }
    return result;
}

void DOPAPERHELPDLG(fw::TWindow* parent, int formCode, int* printInstructions, paper_handling* ph, int angle) {
    // Cleared before the dialog is made, so the caller has a defined value even if the dialog
    // never writes one.
    if (printInstructions) *printInstructions = 0;
    paper_handling none;
    // A null record shows the instructions for the default settings.
    PaperHelpDlg d(parent, formCode, ph ? *ph : none, angle, printInstructions);
    d.Execute();
}

void DrawPictureInBox(int left, int top, int width, int height, int formCode, int pictureCode) {
    gdi::HDC dc = output::PrinterDC();
    if (!dc) return;
    gdi::POINT corners[2] = {{left, top}, {left + width, top + height}};
    // The corners are converted to device units while the caller's mapping is still in force;
    // after the mode changes below, the same numbers would mean other places.
    gdi::LPtoDP(dc, corners, 2);
    const int saved = gdi::SaveDC(dc);
    // Window and viewport extents can be chosen freely only in this mode, so it has to be set
    // before them.
    gdi::SetMapMode(dc, gdi::MM_ANISOTROPIC);
    gdi::SetWindowOrg(dc, 0, 0);
    // The box becomes a whole letter page in thousandths of an inch. In a box of 1700 by 2200 the
    // scale is one fifth, so page point (4250, 5500) falls 850 right and 1100 down. A box of other
    // proportions stretches the picture.
    gdi::SetWindowExt(dc, 8500, 11000);
    gdi::SetViewportOrg(dc, corners[0].x, corners[0].y);
    gdi::SetViewportExt(dc, corners[1].x - corners[0].x, corners[1].y - corners[0].y);
    output::AttachPreview(dc, 100, 0, 0);
    DrawSheetPicture(formCode, pictureCode);
    output::DetachPreview();
    // Brings back the caller's mapping, so coordinates used after the picture again refer to the
    // sheet.
    gdi::RestoreDC(dc, saved);
}

void PRINTPAPERHANDLINGINSTRUCTIONS(NBApp* app, report_document* doc, print::PRINTDLG* printer, paper_handling* ph,
                                    int formCode) {
    if (!printer) return;
    paper_handling none;
    const paper_handling& r = ph ? *ph : none;
    print_request rq;
    std::string docName;
    fw::TWindow* main = app ? app->GetMainWindow() : nullptr;
    BuildTestRequest(&rq, printer, main ? main->GetHandle() : 0, doc, &docName);
    const int angle = static_cast<int>(DeviceCapabilitiesOf(printer, print::DC_ORIENTATION, nullptr, 0));
    PrintOnLetter(&rq, printer, [&] {
        if (!output::StartSheet()) return;
        static const FONT kFont{"Times New Roman", 183};
        constexpr int kLine = 230;
        output::SetTextColor(gdi::RGB(0, 0, 0));
        // Formats and prints one text and returns its height, which the layout below needs to
        // place the picture under it. The text is copied because FormatText takes a writable
        // buffer.
        auto paragraph = [&](const std::string& text, int x, int y, int width, int bottom) {
            PARAGRAPH p(&kFont, &kFont, kLine);
            p.SetFormattingOptions(20, 1, width);
            std::string copy = text;
            p.FormatText(copy.data(), nullptr);
            p.LineBreak();
            gdi::RECT box{x, y, x + width, bottom};
            p.PrintParagraph(0, &box, 0, 0);
            return static_cast<int>(p.Height());
        };
        PRSETFONT(&kFont);
        paragraph(std::string(kCaption) + " " + "Paper Handling" + " " + "Instructions", 1250, 500, 6000, 1250);
        static const char* const kHeads[3] = {"Single-Sided Printing", "Double-Sided, First Pass",
                                              "Double-Sided, Second Pass"};
        int firstEnd = 0;
        for (int col = 0; col < 3; ++col) {
            // Column 0 spans 1250 to 7250; columns 1 and 2 stand side by side beneath it, 1250 to
            // 4000 and 4500 to 7250.
            const int x = col == 2 ? 4500 : 1250, width = col == 0 ? 6000 : 2750;
            // firstEnd is set in the first round, so column 0 has to come first. With a text
            // height of 460 its picture starts at 2460 and ends at 4660, and the other two columns
            // begin at 5660.
            const int y = col == 0 ? 1750 : firstEnd + 1000;
            const int code = PictureCode(r, col, formCode, angle);
            // Set again in each round, so the heading does not depend on the font left by the
            // paragraph or picture before it.
            PRSETFONT(&kFont);
            output::SetTextAlign(0, 2);
            output::Text(x, y - 250, kHeads[col], -1);
            const int height = paragraph(LoadingInstruction(code, formCode), x, y, width, y + 2000);
            const int pictureTop = y + height + 250;
            // Centres the 1700-wide picture: 3400 is the middle position on the 8500-wide page,
            // and column 1 gets 1250 + 525 = 1775.
            const int pictureLeft = col == 0 ? 3400 : x + (width - 1700) / 2;
            DrawPictureInBox(pictureLeft, pictureTop, 1700, 2200, formCode, code);
            // Colour, line style and pen are set anew after the picture, so the frame and the next
            // heading do not depend on what the drawing left behind.
            output::SetTextColor(gdi::RGB(0, 0, 0));
            output::SetLineStyle(0);
            output::SetPenWidth(1);
            // Neighbouring frames share their edges: the upper one ends at pictureTop + 2450,
            // which is firstEnd + 250, where the lower two start, and those meet at x = 4250. The
            // 1000 in y and the 250 margins have to change together.
            output::RectOutline(x - 250, y - 500 - 250, x + width + 250, pictureTop + 2450);
            if (col == 0) firstEnd = pictureTop + 2200;
        }
        output::EndSheet();
    });
}

} // namespace cvreport
