// The paper-handling test: test sheets printed and the user asked, in a
// series of picture dialogs, how they came out; the answers stored per
// printer; the loading instructions shown and printed.
#pragma once
#include "platform/print/print.h"
#include "report/paper.h"
#include "ui/cvui.h"
#include "ui/dialog.h"

#include <string>

namespace cvreport {

// What the test reads of the host's document: its file name (for the
// printed documents' name).
struct report_document {
    const char* fileName = nullptr;
};

// Dialog templates and help ids.
enum : int {
    kIntroTemplate = 3400, kChooseFormTemplate = 3402, kDuplexingTemplate = 3404, kReloadPaperTemplate = 3406,
    kTwoPicturesTemplate = 3408, kTwoChoicesTemplate = 3410, kStartPass2Template = 3412, kThreePicturesTemplate = 3414,
    kPaperHelpTemplate = 3416
};
// Controls.
enum : int {
    kLaserRadio = 430, kContinuousRadio = 431, kSetupButton = 432, kPrintTestButton = 433,
    kQuestionText = 460, kChoice1 = 461, kChoice2 = 462, kChoice3 = 463, kPrintInstructionsBox = 464,
    kSingleText = 453, kFirstPassText = 465, kSecondPassText = 466, kSinglePicture = 469, kFirstPassPicture = 470,
    kSecondPassPicture = 471
};

// The library's module: its dialog templates and its string table (ids 1
// to 15, the test's texts).
fw::TModule* ReportModule();
std::string ReportString(int id);

// 1 when the test was completed and stored, 2 when the user cancelled.
int ORIENTATIONTEST(fw::TWindow* parent, NBApp* app, report_document* doc, print::PRINTDLG* printer);
// The loading instructions of a form for stored settings; the check box's
// state goes to *printInstructions (cleared first).
void DOPAPERHELPDLG(fw::TWindow* parent, int formCode, int* printInstructions, paper_handling* ph, int angle);
// The instruction page on the record's printer.
void PRINTPAPERHANDLINGINSTRUCTIONS(NBApp* app, report_document* doc, print::PRINTDLG* printer, paper_handling* ph,
                                    int formCode);

// The form codes of the form-choice buttons 445, 444, 443, 442, 441, 440
// and 446, and their captions.
int FormOfChoice(int id);
const char* FormCaption(int formCode);

// The test prints: two sheets (1 and 2) of the texts of kind k on the
// letter form, on the request's printer; false when the printer could not
// be set up or the document not finished.
bool PrintTestSheets(print_request* rq, int kind);
// The request the test prints with: the record's names and settings, no
// form yet, not two-sided, a zero paper-handling record, the document's name.
void BuildTestRequest(print_request* rq, print::PRINTDLG* pd, uint16_t owner, report_document* doc,
                      std::string* docName);

// Draws the sheet picture of a form and picture code into a box of the
// printer's current sheet (thousandths of an inch).
void DrawPictureInBox(int left, int top, int width, int height, int formCode, int pictureCode);

} // namespace cvreport
