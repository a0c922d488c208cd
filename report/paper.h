// Paper handling: what the paper-handling test learnt about a printer (how
// it stacks, feeds and turns sheets), kept per printer in the "Paper
// Handling" section of the system INI file; the picture code that says how a
// sheet must be put into the printer, the sentence that tells it, and the
// sheet pictures of the test's dialogs and of the instruction page.
//
// The renderer and the page order read only the record itself:
// firstSheetOnTop, pass2OnPrintedSide and pass2SideInverted choose the sheet
// order, printerDuplexes whether the printer turns sheets itself, shadeLevel
// the grey of shaded areas and lowMemory whether the grey ruled lines and the
// mini-calendars are left out. PictureCode turns the record into the edge
// the holes lie on (codes below).
#pragma once
#include "report/cvreport.h"
#include "ui/buttons.h"

#include <string>

class NBApp;

namespace cvreport {

namespace output {
// Makes a form current for fronts with its own panel gaps (a sheet picture's
// form); the state it replaces comes back for RestorePaperForm.
struct form_state {
    paper_form* form;
    gdi::SIZE gaps;
    int gridTop, gridX;
};
form_state UsePaperForm(const paper_form* form);
void RestorePaperForm(const form_state& s);
// Back from a panel's mapping to the whole sheet's (a letter sheet without a
// form), turned as the context is.
void ResetPanelMapping();
} // namespace output

// The printer-name block: the device, driver and port names as consecutive
// zero-terminated strings, then pointers to each.
struct printer_names {
    char names[100] = {};
    const char* device = nullptr;
    const char* driver = nullptr;
    const char* port = nullptr;
};
void SetPrinterNames(printer_names* block, const char* device, const char* driver, const char* port);

// ---- the stored settings ----

constexpr const char* kPaperHandlingSection = "Paper Handling";
constexpr int kPaperHandlingValueMax = 29; // characters of a stored value that are read

// The record as its nine little-endian words (18 bytes), and back; a flag
// word other than 0 or 1 reads as set.
void PackPaperHandling(const paper_handling& ph, uint8_t out[18]);
paper_handling UnpackPaperHandling(const uint8_t in[18]);

// The record a stored value gives: seven flags 'T' or 'F' (any case; a short
// value leaves the rest false), then optionally "," and the shade level
// (clamped to 0..255; anything else keeps 240), and anywhere the word
// LOWMEMORY. At most 29 characters are read.
paper_handling ParsePaperHandling(const char* value);
// The value to store over an old one: its first seven characters become the
// flags, the rest (shade level, LOWMEMORY) stays.
std::string PaperHandlingValue(const char* old, const paper_handling& ph);
// The key of a printer: device name, ", ", port name.
std::string PaperHandlingKey(const printer_names& printer);

// The printer's stored settings, or the defaults when the file, the section
// or the key is missing.
void READPAPERHANDLINGSETTINGS(NBApp* app, const printer_names* printer, paper_handling* out);
// Stores the seven flags under the printer's key. Nothing is reported.
void StorePaperHandlingSettings(NBApp* app, const printer_names* printer, const paper_handling& ph);

// ---- picture codes ----
// 0 as printed, 1 turned by 180 degrees, 2 top and bottom exchanged, 3 left
// and right exchanged, 4 to 7 the form turned by 90 degrees (holes along the
// bottom for 4 and 6, along the top for 5 and 7).
enum PictureColumn { kSingleSided = 0, kFirstPass = 1, kSecondPass = 2 };
// The turn table's entry for the record (each flag counts as set when not 0).
int TurnTableEntry(const paper_handling& ph, int column);
// The landscape letter form (code 1) turns codes 0..3 into 4..7 by the
// printer's landscape angle; every other form keeps its code.
int ROTATEORIENTATION(int code, int formCode, int noticeVisible, int angle);
int PictureCode(const paper_handling& ph, int column, int formCode, int angle);
// The picture code that shows a form upright on a letter sheet.
int UprightPictureCode(int formCode);

// The loading sentence for a picture code and form code (at most size - 1
// characters); its length.
int LoadingInstruction(int code, int formCode, char* buffer, int size);
std::string LoadingInstruction(int code, int formCode);

// ---- sheet pictures (drawn through the output layer) ----

struct hole_entry {
    int16_t formCode, diameter, edge, count;
    int16_t positions[7];
    int16_t insets[4]; // the printed area's insets in the sheet pictures
};
// The hole table's entry of a form code; null when it has none.
const hole_entry* HoleEntry(int formCode);
// The holes of the form in the mapped panel, on the edge the picture code says.
void DrawHoles(const paper_form& form, int pictureCode);
// A letter sheet (8,500 x 11,000 in the current window) with the panels of
// the form turned by the picture code: holes, outlines, printed areas.
void DrawSheetPicture(int formCode, int pictureCode);
// The texts of the test sheets: kind 1 the first pass's, 2 the second pass's,
// 3 the notice line with printed circles; sheet 1 or 2.
void DrawSheetText(int kind, int sheet);
// The notice line that stands for the organizer paper's pre-printed
// copyright statement on plain paper.
extern const char* const kNoticeLine;

// A picture button of the paper-handling dialogs: a sheet picture with up to
// two test texts (the second turned by half a turn when its picture code
// differs from the first's).
class PaperHandlingSmartButton : public CVSmartButton {
public:
    PaperHandlingSmartButton(fw::TWindow* parent, int id, int formCode, int textKind, int sheet, int pictureCode,
                             unsigned helpId, int defaultFrame, fw::TModule* module = nullptr);
    PaperHandlingSmartButton(fw::TWindow* parent, int id, int formCode, int textKind, int sheet, int pictureCode,
                             int textKind2, int sheet2, int pictureCode2, unsigned helpId, int defaultFrame,
                             fw::TModule* module = nullptr);
    void DrawButton(user::HWND hwnd, gdi::HDC dc, const gdi::RECT& r, int pressed, int disabled) override;

    int FormCode() const { return mFormCode; }
    int PictureCodeShown() const { return mPictureCode; }

protected:
    int16_t mFormCode = 0;
    int16_t mPictureCode = 0;
    int16_t mPictureCode2 = 0;
    int16_t mTextKind = 0;
    int16_t mTextKind2 = 0;
    int16_t mSheet = 0;
    int16_t mSheet2 = 0;
};

} // namespace cvreport
