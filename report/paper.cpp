// Paper-handling settings in the system INI file, the turn table and the
// picture codes, loading instructions, the hole table, sheet pictures and
// test-sheet texts, and the picture buttons that show them.
#include "report/paper.h"

#include "db/database/inifile.h"
#include "db/database/listener.h"
#include "ui/cvui.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace cvreport {

namespace {

// Packs three names into a 100-byte block, cutting what does not fit, and
// points at each.
void PackNames(char* names, size_t size, const char* device, const char* driver, const char* port,
               const char** d, const char** dr, const char** p) {
    // Zeroing first gives each copied name its terminator, and a name that finds no room reads as
    // an empty string.
    std::memset(names, 0, size);
    size_t at = 0;
    for (const char* s : {device, driver, port}) {
        if (at >= size) break;
        size_t n = s ? std::strlen(s) : 0;
        // A name is cut so that its terminator still fits: in a block of 100 with 90 used, a name
        // of 20 characters keeps 9, the next start becomes 100 and the loop ends.
        if (at + n + 1 > size) n = size - at - 1;
        if (n) std::memcpy(names + at, s, n);
        at += n + 1;
    }
    names[size - 1] = 0;
    *d = names;
    *dr = *d + std::strlen(*d) + 1;
    // A device name that fills the block would put the driver pointer one past the end; it then
    // points at the last byte, which is zero, and reads as empty. The port pointer below is held
    // back in the same way.
    if (*dr >= names + size) *dr = names + size - 1;
    *p = *dr + std::strlen(*dr) + 1;
    if (*p >= names + size) *p = names + size - 1;
}

// Gives the flags by index, which must be 0 to 6. The order is that of the letters in a stored
// value and of the first seven words of the packed record, so changing it would change the meaning
// of settings already stored.
int16_t* Flags(paper_handling& ph, int i) {
    int16_t* f[7] = {&ph.firstSheetOnTop, &ph.pass2OnPrintedSide, &ph.pass2SideInverted, &ph.printerDuplexes,
                     &ph.pass2UpsideDown,  &ph.noticeVisible,      &ph.holesMatchNotice};
    return f[i];
}

// Reduces a flag to 0 or 1, so that the weights in TurnTableEntry add up to a row from 0 to 31
// whatever nonzero value a flag holds.
int Bit(int16_t v) { return v != 0 ? 1 : 0; }

// Rows 0..31 of the turn table: single-sided, first pass, second pass. A
// row and the row four above it are the same (the second pass turned or not
// does not change where the paper goes).
constexpr uint8_t kTurn[16][3] = {
    {2, 2, 1}, {3, 3, 0}, {1, 3, 2}, {0, 2, 3}, // rows 0..3 (and 4..7)
    {2, 0, 1}, {3, 1, 0}, {1, 1, 2}, {0, 0, 3}, // 8..11 (12..15)
    {2, 1, 2}, {3, 0, 3}, {1, 2, 3}, {0, 3, 2}, // 16..19 (20..23)
    {2, 1, 0}, {3, 0, 1}, {1, 2, 1}, {0, 3, 0}, // 24..27 (28..31)
};

// Without an application the listener is null, and the read and store functions below then leave
// the INI file alone.
CVDBListener* ListenerOf(NBApp* app) { return app ? app->GetListener() : nullptr; }

} // namespace

// The three pointers go into the block's own array. A plain copy of the block would still point at
// the array of the original, so a copy needs this call again.
void SetPrinterNames(printer_names* block, const char* device, const char* driver, const char* port) {
    if (block) PackNames(block->names, sizeof block->names, device, driver, port, &block->device, &block->driver, &block->port);
}

// Fills the names of a print request by the same cutting rules; its pointers likewise go into the
// request's own array.
void SetPrinterNames(print_request* rq, const char* device, const char* driver, const char* port) {
    if (rq) PackNames(rq->names, sizeof rq->names, device, driver, port, &rq->device, &rq->driver, &rq->port);
}

// ---- the stored settings ----

void PackPaperHandling(const paper_handling& ph, uint8_t out[18]) {
    // The first seven words follow the order of Flags, then come the shade level and the
    // low-memory flag. UnpackPaperHandling reads by the same positions, so the two must change
    // together.
    const int16_t w[9] = {ph.firstSheetOnTop, ph.pass2OnPrintedSide, ph.pass2SideInverted, ph.printerDuplexes,
                          ph.pass2UpsideDown, ph.noticeVisible,      ph.holesMatchNotice,  ph.shadeLevel,
                          ph.lowMemory};
    for (int i = 0; i < 9; ++i) {
        // Bytes are split off by hand, low one first, so the result does not depend on the
        // machine's byte order: a shade level of 240 gives 0xF0 at index 14 and 0 at index 15.
        out[2 * i] = static_cast<uint8_t>(w[i] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>((w[i] >> 8) & 0xFF);
    }
}

paper_handling UnpackPaperHandling(const uint8_t in[18]) {
    int16_t w[9];
    // The two bytes join to an int from 0 to 65535, and the cast brings negative values back:
    // 0xFF, 0xFF becomes -1.
    for (int i = 0; i < 9; ++i) w[i] = static_cast<int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
    paper_handling ph;
    for (int i = 0; i < 7; ++i) *Flags(ph, i) = static_cast<int16_t>(Bit(w[i]));
    // Unlike the flags, the shade level is taken over exactly as packed.
    ph.shadeLevel = w[7];
    ph.lowMemory = static_cast<int16_t>(Bit(w[8]));
    return ph;
}

paper_handling ParsePaperHandling(const char* value) {
    paper_handling ph;
    if (!value) return ph;
    char v[kPaperHandlingValueMax + 1] = {};
    // The array is one longer than the limit and starts zeroed, so the text stays terminated even
    // when strncpy cuts it.
    std::strncpy(v, value, kPaperHandlingValueMax);
    // Upper case lets the flag test and the LOWMEMORY search ignore case. The cast to unsigned
    // char is needed because toupper is undefined for negative characters other than EOF.
    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i < 7; ++i) *Flags(ph, i) = v[i] == 'T' ? 1 : 0; // past the end every character is 0
    // The number counts only when the comma stands directly behind the seven flags: "TFTFFFF,128"
    // gives shade level 128.
    if (std::strlen(v) > 7 && v[7] == ',') {
        char* end = nullptr;
        long n = std::strtol(v + 8, &end, 10);
        // When no digits were read, end still equals the start and the record keeps its default.
        // Otherwise 300 becomes 255 and -5 becomes 0.
        if (end != v + 8) ph.shadeLevel = static_cast<int16_t>(std::clamp(n, 0L, 255L));
    }
    // The word is looked for in the shortened copy, so one that runs past the 29th character is
    // not found.
    ph.lowMemory = std::strstr(v, "LOWMEMORY") ? 1 : 0;
    return ph;
}

// Only the flags of the record reach the value; its shade level and low-memory flag are ignored in
// favour of the old text. Over "TTTTTTT,128" a record with all flags clear gives "FFFFFFF,128".
std::string PaperHandlingValue(const char* old, const paper_handling& ph) {
    std::string v = old ? old : "";
    if (v.size() < 7) v.resize(7, ' ');
    // Flags takes a record it may change, so the constant one is copied first.
    paper_handling copy = ph;
    for (int i = 0; i < 7; ++i) v[static_cast<size_t>(i)] = *Flags(copy, i) ? 'T' : 'F';
    return v;
}

// A null device or port counts as empty. Reading and storing both build the key here, so a change
// of its form would make settings already stored unreachable.
std::string PaperHandlingKey(const printer_names& printer) {
    return std::string(printer.device ? printer.device : "") + ", " + (printer.port ? printer.port : "");
}

void READPAPERHANDLINGSETTINGS(NBApp* app, const printer_names* printer, paper_handling* out) {
    if (!out) return;
    *out = paper_handling{};
    // The defaults are already in place at this point, so each early return below leaves a usable
    // record.
    CVDBListener* listener = ListenerOf(app);
    if (!listener || !printer) return;
    NBSystemInitFile ini(*listener);
    if (!ini.HasFile() || ini.GotoSection(kPaperHandlingSection) != 0) return;
    char value[kPaperHandlingValueMax + 1] = {};
    if (ini.ReadString(PaperHandlingKey(*printer).c_str(), value, sizeof value) != 0) return;
    *out = ParsePaperHandling(value);
}

void StorePaperHandlingSettings(NBApp* app, const printer_names* printer, const paper_handling& ph) {
    CVDBListener* listener = ListenerOf(app);
    if (!listener || !printer) return;
    NBSystemInitFile ini(*listener);
    if (!ini.HasFile()) return;
    // A missing section is created on the first store; when that fails too, nothing is written.
    if (ini.GotoSection(kPaperHandlingSection) != 0 && ini.CreateSection(kPaperHandlingSection) != 0) return;
    const std::string key = PaperHandlingKey(*printer);
    // The whole old value is read, so that nothing after the flags is lost,
    // however long it is.
    std::string old;
    // Key names are compared without regard to case, and the last match wins. Without a match the
    // old value stays empty and seven letters alone are written.
    std::vector<std::pair<std::string, std::string>> keys;
    if (ini.ReadSection(&keys) == 0)
        for (const auto& [k, v] : keys)
            if (strcasecmp(k.c_str(), key.c_str()) == 0) old = v;
    if (ini.WriteString(key.c_str(), PaperHandlingValue(old.c_str(), ph).c_str()) != 0) ini.DeleteList();
}

// ---- picture codes ----

int TurnTableEntry(const paper_handling& ph, int column) {
    // A column outside the enumeration is treated as single-sided, which keeps the table index in
    // range.
    if (column < 0 || column > 2) column = 0;
    // Each flag has a binary weight. With firstSheetOnTop, pass2UpsideDown and holesMatchNotice
    // set the row is 16 + 4 + 1 = 21; the index below drops the 4 and gives 2 * 4 + 1 = 9, the
    // entry of row 17, whose first-pass code is 0.
    int row = 16 * Bit(ph.firstSheetOnTop) + 8 * Bit(ph.pass2OnPrintedSide) + 4 * Bit(ph.pass2UpsideDown) +
              2 * Bit(ph.noticeVisible) + Bit(ph.holesMatchNotice);
    return kTurn[(row >> 3) * 4 + (row & 3)][column];
}

int ROTATEORIENTATION(int code, int formCode, int noticeVisible, int angle) {
    // Codes already in 4 to 7 pass through too, so a code is not turned twice.
    if (formCode != 1 || code < 0 || code > 3) return code;
    static constexpr int kRowA[4] = {5, 4, 7, 6}, kRowB[4] = {4, 5, 6, 7};
    // Angles other than 90 are all treated alike, and a visible notice reverses the choice. At 90
    // degrees code 2 becomes 7 without a visible notice and 6 with one.
    bool rowA = (angle == 90 && !noticeVisible) || (angle != 90 && noticeVisible);
    return rowA ? kRowA[code] : kRowB[code];
}

// The notice flag acts twice: it picks the row of the turn table and then, for form 1, the
// direction of the quarter turn.
int PictureCode(const paper_handling& ph, int column, int formCode, int angle) {
    return ROTATEORIENTATION(TurnTableEntry(ph, column), formCode, ph.noticeVisible, angle);
}

int UprightPictureCode(int formCode) { return formCode == 1 ? 5 : 0; }

std::string LoadingInstruction(int c, int f) {
    // An unknown code is worded as code 0, so a sentence always results.
    if (c < 0 || c > 7) c = 0;
    const bool up = c == 0 || c == 1 || c == 4 || c == 5;
    std::string s = "When inserting paper, ";
    if (f < 0 || f > 5) {
        const bool top = c == 0 || c == 3 || c == 4 || c == 7;
        s += std::string("place the printed side face ") + (up ? "up" : "down") + ", with the " +
             (top ? "top" : "bottom") + " of the paper toward the printer.";
    } else if (f >= 4) {
        // Forms 4 and 5 have no holes in the hole table, so their sentence names only the facing
        // side.
        s += std::string("place the copyright information facing ") + (up ? "up" : "down") + ".";
    } else {
        s += std::string("place the copyright information facing ") + (up ? "up" : "down") +
             " with the loose-leaf holes ";
        // Codes up to 3 leave the holes on a side edge, the quarter turns put them at the front or
        // back. Code 3 reads "facing down with the loose-leaf holes on the right."
        if (c <= 3) s += std::string("on the ") + (c == 0 || c == 2 ? "left" : "right");
        else s += std::string(c == 4 || c == 6 ? "away from" : "toward") + " the printer";
        s += ".";
    }
    return s;
}

int LoadingInstruction(int code, int formCode, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    std::string s = LoadingInstruction(code, formCode);
    // The buffer is used up to 500 bytes at most, terminator included. A longer sentence is cut,
    // and the result is the length stored, not the length of the full sentence.
    int n = std::min<int>(static_cast<int>(s.size()), std::min(size, 500) - 1);
    std::memcpy(buffer, s.data(), static_cast<size_t>(n));
    buffer[n] = 0;
    return n;
}

// ---- holes and sheet pictures ----

namespace {
// Holes are given for the left edge of an unturned panel. The insets are in the order top, bottom,
// left, right; entries without holes still carry them, since DrawSheetPicture uses them for the
// printed area. HoleEntry searches by form code, so the order of the rows does not matter.
constexpr hole_entry kHoles[] = {
    {5, 0, 0, 0, {}, {115, 150, 130, 140}},
    {4, 0, 0, 0, {}, {130, 130, 130, 140}},
    {3, 190, 100, 6, {710, 1450, 2210, 2970, 3710, 4470}, {230, 270, 400, 135}},
    {2, 210, 150, 6, {1000, 1750, 2500, 4500, 5250, 6000}, {250, 320, 360, 250}},
    {1, 281, 125, 7, {1625, 2625, 3625, 4375, 5125, 6125, 7125}, {270, 260, 480, 270}},
    {6, 281, 125, 7, {1625, 2625, 3625, 4375, 5125, 6125, 7125}, {270, 260, 480, 270}},
    {0, 313, 188, 7, {1375, 2375, 3375, 5656, 7938, 8938, 9938}, {250, 250, 615, 250}},
    {11, 313, 300, 3, {1375, 5656, 9938}, {0, 0, 0, 0}},
};

// Left, top, right and bottom in panel units. TurnBox and Exchange keep l <= r and t <= b when the
// box they are given does.
struct Box {
    int l, t, r, b;
};

// A box given in the panel of the form as the table has it (holes on the
// left edge of a panel W wide and H high) turned by the picture code: 1 a
// half turn, 2 top and bottom exchanged, 3 left and right exchanged, 4 and 6
// a quarter turn that puts the left edge at the bottom, 5 and 7 one that puts
// it at the top.
Box TurnBox(Box a, int code, int W, int H) {
    // Mirroring exchanges opposite edges so that the box stays in order. With W 5500 and H 8500,
    // the box 100, 610, 290, 800 becomes 5210, 7700, 5400, 7890 under code 1 and 610, 5210, 800,
    // 5400 under code 4.
    switch (code) {
    case 1: return {W - a.r, H - a.b, W - a.l, H - a.t};
    case 2: return {a.l, H - a.b, a.r, H - a.t};
    case 3: return {W - a.r, a.t, W - a.l, a.b};
    case 4:
    case 6: return {a.t, W - a.r, a.b, W - a.l};
    case 5:
    case 7: return {a.t, a.l, a.b, a.r};
    default: return a;
    }
}

// The panel size of a form as the form table has it (the turned copies of
// the pictures keep the table's holes).
void TablePanel(const paper_form& form, int* W, int* H) {
    // A form whose code is not in the form table supplies its own panel size.
    const paper_form* base = FormByCode(form.code);
    const paper_form& f = base ? *base : form;
    *W = f.panelWidth;
    *H = f.panelHeight;
}

// True for a copy whose orientation was changed from that of the table's form with the same code;
// an unknown code counts as not swapped.
bool Swapped(const paper_form& form) {
    const paper_form* base = FormByCode(form.code);
    return base && base->orientation != form.orientation;
}

Box Exchange(Box b) { return {b.t, b.l, b.b, b.r}; }

const FONT kLargeFont{"Times New Roman", -916};
const FONT kSmallFont{"Times New Roman", -144};
} // namespace

const char* const kNoticeLine =
    "This line stands for the copyright notice printed on Corvane organizer paper.";

const hole_entry* HoleEntry(int formCode) {
    // The result points into the constant table: it stays valid for the whole run and is not to be
    // freed.
    for (const hole_entry& e : kHoles)
        if (e.formCode == formCode) return &e;
    return nullptr;
}

void DrawHoles(const paper_form& form, int pictureCode) {
    const hole_entry* e = HoleEntry(form.code);
    // Forms 4 and 5 have an entry without holes and so draw nothing here.
    if (!e || e->count <= 0) return;
    int W, H;
    TablePanel(form, &W, &H);
    const bool swap = Swapped(form);
    output::SetFillKind(1);
    const int D = e->diameter, edge = e->edge;
    for (int i = 0; i < e->count && i < 7; ++i) {
        const int p = e->positions[i];
        // A position is the lower edge of a hole, not its centre. The first hole of form 3, with
        // diameter 190, edge 100 and position 710, fills the box 100, 520, 290, 710 before
        // turning.
        Box b{edge, p - D, edge + D, p};
        b = TurnBox(b, pictureCode, W, H);
        // The exchange follows the turn. The printed area in DrawSheetPicture takes the same two
        // steps in the same order, which keeps it lined up with the holes.
        if (swap) b = Exchange(b);
        output::Ellipse(b.l, b.t, b.r, b.b);
    }
}

void DrawSheetPicture(int formCode, int pictureCode) {
    output::SetTextColor(gdi::RGB(0, 0, 0));
    output::SetLineStyle(0);
    output::SetPenWidth(1);
    output::SetFillKind(3);
    output::FilledRect(0, 0, 8500, 11000);
    // The blank sheet is already drawn, so a form code without a picture still shows an empty
    // page.
    if (formCode < 0 || formCode > 5) return;
    const paper_form* base = FormByCode(formCode);
    if (!base) return;
    // The offsets and the orientation are changed below, so the work is done on a copy and the
    // form table stays as it is.
    paper_form copy = *base;
    switch (pictureCode) {
    case 1:
        std::swap(copy.topOffset, copy.bottomOffset);
        std::swap(copy.leftOffset, copy.rightOffset);
        break;
    case 2: std::swap(copy.topOffset, copy.bottomOffset); break;
    case 3: std::swap(copy.leftOffset, copy.rightOffset); break;
    case 4:
    case 5:
    case 6:
    case 7:
        TurnPaperForm(&copy);
        // Swapped compares this orientation with the table's, so it decides whether the holes and
        // the printed area have their axes exchanged.
        copy.orientation = 2;
        break;
    default: break;
    }
    copy.fromPrinter = 1;
    // The form that was current is kept here and put back after the last panel, so that drawing
    // outside this picture is not affected.
    const output::form_state saved = output::UsePaperForm(&copy);
    const hole_entry* e = HoleEntry(formCode);
    int W, H;
    TablePanel(copy, &W, &H);
    // A form with a count of zero across or down still gets one panel.
    for (int r = 0; r < std::max<int>(1, copy.down); ++r)
        for (int k = 0; k < std::max<int>(1, copy.across); ++k) {
            output::SetPanelMapping(r, k, 0, false);
            // The panel before this one ended with white as the colour, so black is set again for
            // the holes.
            output::SetTextColor(gdi::RGB(0, 0, 0));
            DrawHoles(copy, pictureCode);
            output::SetTextColor(gdi::RGB(192, 192, 192));
            output::SetLineStyle(0);
            output::SetPenWidth(1);
            output::RectOutline(0, 0, copy.panelWidth, copy.panelHeight);
            output::SetFillKind(4);
            output::SetTextColor(gdi::RGB(255, 255, 255));
            if (e) {
                // For form 3 the area starts at x 400 and y 230 and ends 135 before the right edge
                // and 270 before the bottom. Its left inset clears the holes, which end at 100 +
                // 190 = 290.
                Box a{e->insets[2], e->insets[0], W - e->insets[3], H - e->insets[1]};
                a = TurnBox(a, pictureCode, W, H);
                if (Swapped(copy)) a = Exchange(a);
                output::FilledRect(a.l, a.t, a.r, a.b);
            }
        }
    // The earlier form comes back before the mapping is reset, because the mapping of the whole
    // sheet goes with the form that is current.
    output::RestorePaperForm(saved);
    output::ResetPanelMapping();
    output::SetTextColor(gdi::RGB(0, 0, 0));
}

void DrawSheetText(int kind, int sheet) {
    // Kind 3 prints no sheet number but still needs a sheet of 1 or 2 to be drawn.
    if (kind < 1 || kind > 3 || sheet < 1 || sheet > 2) return;
    output::SetTextColor(gdi::RGB(0, 0, 0));
    output::SetTextAlign(0, 1);
    char line[32];
    if (kind == 1) {
        int y = 600;
        PRSETFONT(&kLargeFont);
        output::Text(590, y, "THIS END UP (^)", -1);
        y += 950;
        std::snprintf(line, sizeof line, "PASS 1, SHEET %d", sheet);
        output::Text(590, y, line, -1);
        y += 950;
        static const char* const kLines[] = {
            "If you are instructed to reload these sheets:",
            ("- Keep these sheets in the same order in which they came out of your printer, as if they were stuck "
             "together."),
            "- Do not separate or rearrange the sheets.",
            "- Place only these two printed sheets in the printer's input stack; remove any other blank sheets.",
            "- Keep this printed side of the paper facing up in the input stack.",
            "- Place the top end (^) of the paper forward, towards the printer.",
        };
        // The six small lines start at y 2500 and step by 175, so the last is at 3375. That leaves
        // the pass 2 line at 4600 clear of them.
        PRSETFONT(&kSmallFont);
        for (const char* t : kLines) {
            output::Text(590, y, t, -1);
            y += 175;
        }
    } else if (kind == 2) {
        PRSETFONT(&kLargeFont);
        std::snprintf(line, sizeof line, "PASS 2, SHEET %d", sheet);
        output::Text(590, 4600, line, -1);
    } else {
        // The circles are those of form 11 in their unturned place; if the form table lacks that
        // form, only the notice line is drawn.
        if (const paper_form* plain = FormByCode(11)) DrawHoles(*plain, 0);
        output::SetTextColor(gdi::RGB(0, 0, 0));
        PRSETFONT(&kSmallFont);
        output::SetTextAlign(0, 1);
        output::Text(590, 10000, kNoticeLine, -1);
    }
}

// ---- the picture button ----

PaperHandlingSmartButton::PaperHandlingSmartButton(fw::TWindow* parent, int id, int formCode, int textKind, int sheet,
                                                   int pictureCode, unsigned helpId, int defaultFrame,
                                                   fw::TModule* module)
    : PaperHandlingSmartButton(parent, id, formCode, textKind, sheet, pictureCode, 0, 0, pictureCode, helpId,
                               defaultFrame, module) {}

// The shorter constructor comes here with zero for the second text kind and sheet, which makes
// DrawButton leave the second text out.
PaperHandlingSmartButton::PaperHandlingSmartButton(fw::TWindow* parent, int id, int formCode, int textKind, int sheet,
                                                   int pictureCode, int textKind2, int sheet2, int pictureCode2,
                                                   unsigned helpId, int defaultFrame, fw::TModule* module)
    : CVSmartButton(parent, id, helpId, defaultFrame, module),
      mFormCode(static_cast<int16_t>(formCode)),
      mPictureCode(static_cast<int16_t>(pictureCode)),
      mPictureCode2(static_cast<int16_t>(pictureCode2)),
      mTextKind(static_cast<int16_t>(textKind)),
      mTextKind2(static_cast<int16_t>(textKind2)),
      mSheet(static_cast<int16_t>(sheet)),
      mSheet2(static_cast<int16_t>(sheet2)) {}

void PaperHandlingSmartButton::DrawButton(user::HWND hwnd, gdi::HDC dc, const gdi::RECT& r, int, int) {
    int captionHeight = 0;
    // Only a button without a first test text shows its window caption, of which at most 20
    // characters are read.
    if (mTextKind == 0 || mSheet == 0) {
        char caption[21] = {};
        user::GetWindowText(hwnd, caption, sizeof caption);
        int saved = gdi::SaveDC(dc);
        // A window that uses the system font answers with null; the font already selected then
        // stays.
        if (auto f = static_cast<gdi::HFONT>(user::SendMessage(hwnd, user::WM_GETFONT, 0, 0))) gdi::SelectObject(dc, f);
        gdi::TEXTMETRIC tm;
        gdi::GetTextMetrics(dc, &tm);
        gdi::SetBkMode(dc, gdi::TRANSPARENT);
        gdi::SetTextColor(dc, gdi::RGB(0, 0, 0));
        gdi::SetTextAlign(dc, gdi::TA_CENTER | gdi::TA_BOTTOM);
        gdi::TextOut(dc, (r.left + r.right) / 2, r.bottom - 4, caption, static_cast<int>(std::strlen(caption)));
        gdi::RestoreDC(dc, saved);
        captionHeight = tm.tmHeight + 4;
    }
    // The caption's height is taken off before the picture is sized: a button of 100 by 120 pixels
    // with a text height of 16 leaves 90 by 90.
    const int w = r.right - r.left - 10, h = r.bottom - r.top - captionHeight - 10;
    if (w <= 0 || h <= 0) return;
    int saved = gdi::SaveDC(dc);
    // The mapping mode must come first, since the extents are ignored in the default pixel mode.
    // Afterwards the whole 8,500 by 11,000 sheet is scaled to the free area, without keeping its
    // proportions.
    gdi::SetMapMode(dc, gdi::MM_ANISOTROPIC);
    gdi::SetWindowExt(dc, 8500, 11000);
    gdi::SetViewportOrg(dc, r.left + 4, r.top + 4);
    gdi::SetViewportExt(dc, w, h);
    output::AttachPreview(dc, 100, 0, 0);
    DrawSheetPicture(mFormCode, mPictureCode);
    if (mTextKind >= 1 && mTextKind <= 3 && (mSheet == 1 || mSheet == 2)) DrawSheetText(mTextKind, mSheet);
    if ((mTextKind2 == 1 || mTextKind2 == 2) && (mSheet2 == 1 || mSheet2 == 2)) {
        // The rotation is called in pairs around the text, so that it ends with the second text
        // and does not reach later drawing.
        const bool turn = mPictureCode2 != mPictureCode;
        if (turn) PRSETROTATE180();
        DrawSheetText(mTextKind2, mSheet2);
        if (turn) PRSETROTATE180();
    }
    output::DetachPreview();
    gdi::RestoreDC(dc, saved);
    gdi::SetWindowOrg(dc, 0, 0);
}

} // namespace cvreport
