// The printer output layer: the printer set up for a view pass, the sheet
// and panel mappings, the font cache, turns, lines, fills, bar codes and
// text, the preview context and the abort procedure. One state serves the
// whole library: one view pass is printed at a time.
#include "report/cvreport.h"
#include "report/paper.h"

#include "platform/kernel/kalert.h"
#include "platform/user/user.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cvreport {
namespace {

using namespace gdi;

// A slot is free while font is 0. The handle belongs to the cache, which deletes it in
// EmptyFontCache or when PRSETFONT reuses the slot.
struct FontEntry {
    LOGFONT lf;
    HFONT font = 0;
};

// ReleasePrinter puts the whole structure back to these initial values, so whatever is set before
// SetUpPrinter, such as the cancel dialog, is lost when it runs. Form measures are in thousandths
// of an inch, and those read from the device are in dots.
struct State {
    print_request rq;
    print::HDRIVER driver = 0;
    print::ExtDeviceModeProc deviceMode = nullptr;
    std::vector<uint8_t> devmodeBuf;
    print::DEVMODE devmode;
    HDC printer = 0;
    int printerSaved = 0;
    // What the printer context held before the layer selected its own objects. They go back in
    // before the layer's brushes are deleted.
    HGDIOBJ printerBrush = 0, printerPen = 0, printerFont = 0;
    // The context that drawing goes to: the preview while one is attached, otherwise the printer.
    HDC current = 0;
    HDC preview = 0;
    int previewSaved = 0;
    HGDIOBJ previewBrush = 0, previewPen = 0, previewFont = 0;
    POINT dpi{300, 300};
    POINT offset;   // unprintable left and top, dots
    SIZE phys;      // physical page, dots
    SIZE gaps;
    int gridTop = 0, gridX = 0;
    // Not owned. The caller's form is used in place, so it has to outlive its use here, and
    // SetUpPrinter may write the measured page size into it.
    paper_form* form = nullptr;
    // Tenths of a degree, as in LOGFONT; it is either 0 or 1800.
    int rotation = 0;
    bool turn90 = false;
    FontEntry cache[20];
    // Style 0 is a solid line, 1 the grey pattern and 2 a dotted pen.
    int lineStyle = 0, penWidth = 1;
    COLORREF textColor = 0;
    // Kind 0 leaves the inside empty, 1 is grey, 2 black, 3 white and 4 a pale green.
    int fillKind = 0;
    HBRUSH fillBrush = 0;
    HPEN pen = 0;
    HBRUSH patterns[2] = {0, 0}; // grey line pattern, solid bars
    bool patternEscape = false;
    // Two passes are needed when both sides are wanted but the printer can't turn the sheet
    // itself.
    int passes = 1, passCounter = 0;
    bool duplexes = false;
    bool docError = false, userCancelled = false;
    int sheets = 0;
    int sheetSaved = 0;
    user::HWND cancelDlg = 0;
    int zoom = 100, scrollX = 0, scrollY = 0;
    char status[128] = {};
    unsigned hAlign = TA_LEFT, vAlign = TA_BASELINE;
};

State g;

// The face name is compared over its full array, not up to the terminator, so the bytes after the
// name have to match too. PRSETFONT fills them through the zero padding of strncpy.
bool SameFont(const LOGFONT& a, const LOGFONT& b) {
    return a.lfHeight == b.lfHeight && a.lfWidth == b.lfWidth && a.lfEscapement == b.lfEscapement &&
           a.lfOrientation == b.lfOrientation && a.lfWeight == b.lfWeight && a.lfItalic == b.lfItalic &&
           a.lfUnderline == b.lfUnderline && a.lfStrikeOut == b.lfStrikeOut && a.lfCharSet == b.lfCharSet &&
           a.lfOutPrecision == b.lfOutPrecision && a.lfClipPrecision == b.lfClipPrecision &&
           a.lfQuality == b.lfQuality && a.lfPitchAndFamily == b.lfPitchAndFamily &&
           std::memcmp(a.lfFaceName, b.lfFaceName, sizeof a.lfFaceName) == 0;
}

void EmptyFontCache() {
    // GDI doesn't properly delete an object that is still selected, so the stock font replaces the
    // cached one in both contexts first. After this call text is in the system font until
    // PRSETFONT runs again.
    HGDIOBJ sys = GetStockObject(SYSTEM_FONT);
    if (g.current) SelectObject(g.current, sys);
    if (g.printer) SelectObject(g.printer, sys);
    for (FontEntry& c : g.cache) {
        if (c.font) DeleteObject(c.font);
        c = FontEntry{};
    }
}

void DeletePen() {
    if (!g.pen) return;
    // The pen may be selected in either context, so both get the stock pen before it is deleted.
    HGDIOBJ black = GetStockObject(BLACK_PEN);
    if (g.current) SelectObject(g.current, black);
    if (g.printer) SelectObject(g.printer, black);
    DeleteObject(g.pen);
    g.pen = 0;
}

// Runs whenever style, width or colour changes, because a GDI pen can't be altered once made.
// Style 1 also gets a solid pen, which LineRaw falls back on if the pattern brush can't be made.
void MakePen() {
    DeletePen();
    int style = g.lineStyle == 2 ? PS_DOT : PS_SOLID;
    g.pen = CreatePen(style, g.penWidth, g.textColor);
    if (g.current) SelectObject(g.current, g.pen);
}

// Made on first use and kept until the printer is released or the preview detached. The choice of
// pattern rests on the resolution, which stays the same for as long as a printer is set up.
HBRUSH PatternBrush(bool solid) {
    HBRUSH& b = g.patterns[solid ? 1 : 0];
    if (b) return b;
    uint8_t bits[8 * 2] = {}; // 8 rows of 16 bits (word-aligned monochrome rows)
    bool coarse = g.dpi.x < 300 || g.dpi.y < 300;
    for (int y = 0; y < 8; ++y) {
        uint8_t row;
        if (solid) row = 0x00; // every dot ink (0 bits draw in the text colour)
        else if (coarse) row = (y % 2) ? 0x55 : 0xAA;             // 50 per cent
        else row = (y % 2) ? 0xFF : ((y % 4) ? 0xDD : 0x77);      // 25 per cent
        // Each row takes two bytes, but the bitmap is 8 dots wide, so only the first byte counts
        // and the second is padding.
        bits[y * 2] = row;
    }
    HBITMAP bmp = CreateBitmap(8, 8, 1, 1, bits);
    b = bmp ? CreatePatternBrush(bmp) : 0;
    // The pattern brush holds its own copy of the bitmap, so the bitmap can go at once.
    if (bmp) DeleteObject(bmp);
    return b;
}

// The second test keeps two null handles from counting as a match when no printer is set up.
bool OnPrinter() { return g.current == g.printer && g.printer; }

// Panel coordinates to mapped ones for a panel lying on its side. With a panelHeight of 1000 the
// point (200, 300) becomes (300, 800). Left and right or top and bottom can change order on the
// way, so callers sort the corners afterwards.
POINT Turn(int x, int y) {
    if (g.turn90 && g.form) return POINT{y, g.form->panelHeight - x};
    return POINT{x, y};
}

POINT ToDev(HDC dc, POINT p) {
    LPtoDP(dc, &p, 1);
    return p;
}

// Draws in device dots whatever the mapping.
template <typename F>
void InDeviceUnits(HDC dc, F f) {
    // RestoreDC brings back the mapping and the selected objects together. Boxes passed to f have
    // to be in dots already, since the logical mapping is gone while f runs.
    int level = SaveDC(dc);
    SetMapMode(dc, MM_TEXT);
    SetWindowOrg(dc, 0, 0);
    SetViewportOrg(dc, 0, 0);
    f();
    RestoreDC(dc, level);
}

void PatternRect(int style, int pattern, RECT d) {
    print::PRECT_STRUCT pr;
    pr.prPosition = POINT{d.left, d.top};
    pr.prSize = POINT{d.right - d.left, d.bottom - d.top};
    pr.prStyle = static_cast<uint16_t>(style);
    pr.prPattern = static_cast<uint16_t>(pattern);
    print::Escape(g.printer, print::DRAWPATTERNRECT, sizeof pr, &pr, nullptr);
}

// Converts two opposite corners and sorts them, because a quarter turn or the negative extents of
// a half turn can put the second corner left of or above the first.
RECT DeviceBox(POINT a, POINT b) {
    POINT da = ToDev(g.current, a), db = ToDev(g.current, b);
    return RECT{std::min(da.x, db.x), std::min(da.y, db.y), std::max(da.x, db.x), std::max(da.y, db.y)};
}

// Takes points that have already been through Turn. The line is drawn by a pattern brush, by the
// printer's rectangle escape or by the pen, in that order of choice, and the first two suit only
// horizontal and vertical lines.
void LineRaw(POINT a, POINT b) {
    HDC dc = g.current;
    if (!dc) return;
    if (g.lineStyle == 1) {
        HBRUSH br = PatternBrush(false);
        if (br) {
            RECT d = DeviceBox(a, b);
            // A straight line has a box with no thickness in one direction, and PatBlt would draw
            // nothing, so it gets one dot.
            if (d.right == d.left) d.right = d.left + 1;
            if (d.bottom == d.top) d.bottom = d.top + 1;
            InDeviceUnits(dc, [&] {
                HGDIOBJ old = SelectObject(dc, br);
                PatBlt(dc, d.left, d.top, d.right - d.left, d.bottom - d.top, PATCOPY);
                SelectObject(dc, old);
            });
            return;
        }
    }
    if (g.lineStyle == 0 && OnPrinter() && g.patternEscape) {
        RECT d = DeviceBox(a, b);
        // The rule is centred on the line: for a pen width of 3 half is 1, so a line at dot 100
        // covers dots 99 to 101. A width of 0 counts as 1.
        int half = std::max(1, g.penWidth) / 2;
        // A rule as wide as the pen along the line.
        if (d.right - d.left >= d.bottom - d.top) {
            d.top -= half;
            d.bottom = d.top + std::max(1, g.penWidth);
        } else {
            d.left -= half;
            d.right = d.left + std::max(1, g.penWidth);
        }
        PatternRect(0, 0, d);
        return;
    }
    MoveTo(dc, a.x, a.y);
    LineTo(dc, b.x, b.y);
}

} // namespace

namespace {
// The gaps between the panels of a form across and down.
SIZE GapsOf(const paper_form* form) {
    // The room left after the offsets and panels is shared between the gaps. A width of 8500 with
    // offsets of 150 on both sides and two panels of 4000 leaves 200 for the single gap. One
    // panel, a form measured from the printer or a lack of room gives 0.
    SIZE gaps{0, 0};
    if (!form) return gaps;
    const paper_form& f = *form;
    int across = std::max<int>(1, f.across), down = std::max<int>(1, f.down);
    if (across > 1 && !f.fromPrinter && f.leftOffset + f.rightOffset + across * f.panelWidth < f.width)
        gaps.cx = (f.width - f.rightOffset - f.leftOffset - across * f.panelWidth) / (across - 1);
    if (down > 1 && !f.fromPrinter && f.topOffset + f.bottomOffset + down * f.panelHeight < f.length)
        gaps.cy = (f.length - f.bottomOffset - f.topOffset - down * f.panelHeight) / (down - 1);
    return gaps;
}
} // namespace

namespace output {

// Decides only whether SetUpPrinter shows its warning; printing goes on either way. A form with a
// paper code is compared by that code when the driver reports one, otherwise by size.
bool PaperFine() {
    const paper_form* f = g.form;
    if (!f) return true;
    const print::DEVMODE& dm = g.devmode;
    if (f->paperCode != 0 && (dm.dmFields & print::DM_PAPERSIZE)) return dm.dmPaperSize == f->paperCode;
    long len, wid;
    if ((dm.dmFields & print::DM_PAPERLENGTH) && (dm.dmFields & print::DM_PAPERWIDTH)) {
        len = f->length;
        wid = f->width;
    } else {
        len = static_cast<long>(g.phys.cy) * 1000 / g.dpi.y;
        wid = static_cast<long>(g.phys.cx) * 1000 / g.dpi.x;
    }
    // Thousandths of an inch become the tenths of a millimetre that DEVMODE uses: 11000 gives 2794
    // and 8500 gives 2159.
    return len * 254 / 1000 == dm.dmPaperLength && wid * 254 / 1000 == dm.dmPaperWidth;
}

// Builds the whole printer state from a request and returns false with no printer set up if a step
// fails. The request is copied only after ReleasePrinter has cleared the state, so rqIn has to be
// the caller's own and not the reference that Request returns.
bool SetUpPrinter(const print_request* rqIn) {
    ReleasePrinter();
    g.zoom = 100;
    g.scrollX = g.scrollY = 0;
    if (!rqIn) return false;
    g.rq = *rqIn;
    // The names are copied with the request; their pointers point into the copy.
    g.rq.device = g.rq.names;
    g.rq.driver = nullptr;
    g.rq.port = nullptr;
    {
        // The names lie one after another, each closed by a zero: device, driver, port, as in
        // "Laser", "DRIVER", "LPT1:". The search stays within the array, and an unterminated,
        // missing or empty name fails the setup before a driver is loaded.
        const char* end = g.rq.names + sizeof g.rq.names;
        const char* p = g.rq.names;
        const char* parts[3] = {};
        for (int i = 0; i < 3 && p < end; ++i) {
            parts[i] = p;
            const char* z = static_cast<const char*>(std::memchr(p, 0, end - p));
            if (!z) return false;
            p = z + 1;
        }
        if (!parts[0] || !parts[1] || !parts[2] || !*parts[0] || !*parts[1] || !*parts[2]) return false;
        g.rq.device = parts[0];
        g.rq.driver = parts[1];
        g.rq.port = parts[2];
    }
    g.form = static_cast<paper_form*>(g.rq.paperForm);
    g.driver = print::LoadDriver(std::string(g.rq.driver) + ".DRV");
    // Values below 32 are error codes, not handles. The field is zeroed so that ReleasePrinter
    // won't try to free one.
    if (g.driver < 32) {
        g.driver = 0;
        return false;
    }
    g.deviceMode = reinterpret_cast<print::ExtDeviceModeProc>(print::GetDriverProc(g.driver, "EXTDEVICEMODE"));
    if (!g.deviceMode) {
        ReleasePrinter();
        return false;
    }
    // Mode 0 asks only for the size the driver needs for its DEVMODE, private data included. A
    // negative or too small answer fails here, because a full DEVMODE is copied into the buffer
    // later.
    int size = g.deviceMode(g.rq.owner, g.driver, nullptr, g.rq.device, g.rq.port, nullptr, nullptr, 0);
    if (size < static_cast<int>(sizeof(print::DEVMODE))) {
        ReleasePrinter();
        return false;
    }
    print::DEVMODE current;
    if (g.rq.devmode) {
        // The caller's settings may carry more private driver data than the driver asked for, so
        // the buffer takes the larger size.
        size = std::max<int>(size, g.rq.devmode->dmSize + g.rq.devmode->dmDriverExtra);
        current = *g.rq.devmode;
    } else if (g.deviceMode(g.rq.owner, g.driver, &current, g.rq.device, g.rq.port, nullptr, nullptr,
                            print::DM_COPY) < 0) {
        ReleasePrinter();
        return false;
    }
    g.devmodeBuf.assign(size, 0);
    std::memcpy(g.devmodeBuf.data(), &current, sizeof current);
    // This block holds only the wishes of the form. The driver merges the members flagged in
    // dmFields into its settings, so a member set without its flag would have no effect.
    print::DEVMODE in;
    std::memcpy(in.dmDeviceName, current.dmDeviceName, sizeof in.dmDeviceName);
    in.dmSpecVersion = 0x30A;
    in.dmSize = sizeof(print::DEVMODE);
    if (g.form) {
        in.dmFields = print::DM_ORIENTATION | print::DM_PAPERSIZE | print::DM_COPIES | print::DM_DEFAULTSOURCE;
        in.dmOrientation = g.form->orientation;
        in.dmPaperSize = g.form->paperCode;
        in.dmCopies = current.dmCopies;
        in.dmDefaultSource = current.dmDefaultSource;
        // Paper code 0 means a size of the form's own, which is passed as length and width in
        // tenths of a millimetre.
        if (g.form->paperCode == 0) {
            in.dmFields |= print::DM_PAPERLENGTH | print::DM_PAPERWIDTH;
            in.dmPaperLength = static_cast<int16_t>(static_cast<long>(g.form->length) * 254 / 1000);
            in.dmPaperWidth = static_cast<int16_t>(static_cast<long>(g.form->width) * 254 / 1000);
        }
    }
    g.passes = 1;
    g.passCounter = 0;
    g.duplexes = false;
    if (g.rq.twoSided) {
        // The driver turns the sheets only if the request allows it and the driver reports the
        // duplex field. Otherwise the job takes two passes.
        if (g.rq.handling.printerDuplexes && (current.dmFields & print::DM_DUPLEX)) {
            in.dmFields |= print::DM_DUPLEX;
            // The binding edge follows the orientation, and without a form orientation 1 is
            // assumed.
            in.dmDuplex = (g.form ? g.form->orientation : 1) == 1 ? print::DMDUP_VERTICAL : print::DMDUP_HORIZONTAL;
            g.duplexes = true;
        } else {
            g.passes = 2;
        }
    }
    print::DEVMODE out;
    if (g.deviceMode(g.rq.owner, g.driver, &out, g.rq.device, g.rq.port, &in, nullptr,
                     print::DM_COPY | print::DM_MODIFY) < 0) {
        ReleasePrinter();
        return false;
    }
    // The driver didn't arrive at the size in the caller's settings, so the merge is tried once
    // more with the paper named as user-defined.
    if (g.form && g.form->paperCode == 0 && g.rq.devmode &&
        (out.dmPaperLength != g.rq.devmode->dmPaperLength || out.dmPaperWidth != g.rq.devmode->dmPaperWidth)) {
        in.dmPaperSize = print::DMPAPER_USER;
        if (g.deviceMode(g.rq.owner, g.driver, &out, g.rq.device, g.rq.port, &in, nullptr,
                         print::DM_COPY | print::DM_MODIFY) < 0) {
            ReleasePrinter();
            return false;
        }
    }
    g.devmode = out;
    std::memcpy(g.devmodeBuf.data(), &out, sizeof out);
    g.printer = print::CreateDC(g.rq.driver, g.rq.device, g.rq.port, &g.devmode);
    if (!g.printer) {
        ReleasePrinter();
        return false;
    }
    g.printerSaved = SaveDC(g.printer);
    SetBkMode(g.printer, TRANSPARENT);
    g.printerBrush = SelectObject(g.printer, GetStockObject(BLACK_BRUSH));
    g.printerPen = SelectObject(g.printer, GetStockObject(BLACK_PEN));
    g.printerFont = SelectObject(g.printer, GetStockObject(SYSTEM_FONT));
    g.current = g.printer;
    // Read before anything that depends on it: the brush pattern, the form size below and the
    // panel mapping all use the resolution.
    g.dpi = POINT{GetDeviceCaps(g.printer, LOGPIXELSX), GetDeviceCaps(g.printer, LOGPIXELSY)};
    // Without the escapes the page is what the device reports, from its
    // corner: a mapping on a zero page size would make nothing.
    g.offset = POINT{0, 0};
    g.phys = SIZE{GetDeviceCaps(g.printer, HORZRES), GetDeviceCaps(g.printer, VERTRES)};
    int16_t q = print::GETPRINTINGOFFSET;
    if (print::Escape(g.printer, print::QUERYESCSUPPORT, 2, &q, nullptr)) {
        POINT off;
        if (print::Escape(g.printer, print::GETPRINTINGOFFSET, 0, nullptr, &off)) g.offset = off;
    }
    q = print::GETPHYSPAGESIZE;
    if (print::Escape(g.printer, print::QUERYESCSUPPORT, 2, &q, nullptr)) {
        POINT ps;
        if (print::Escape(g.printer, print::GETPHYSPAGESIZE, 0, nullptr, &ps)) g.phys = SIZE{ps.x, ps.y};
    }
    // The form takes its size from the page: 3300 dots at 300 dpi give a length of 11000. This has
    // to come before the paper check, the gaps and the sheet mapping, which all read the size.
    if (g.form && g.form->fromPrinter) {
        g.form->length = static_cast<int16_t>(static_cast<long>(g.phys.cy) * 1000 / g.dpi.y);
        g.form->width = static_cast<int16_t>(static_cast<long>(g.phys.cx) * 1000 / g.dpi.x);
    }
    if (!PaperFine()) {
        std::string caption = "Warning";
        kernel::MessageBox("Printer may be loaded with the wrong size paper.", &caption,
                           kernel::kMbOk | kernel::kMbIconInformation);
    }
    g.gaps = GapsOf(g.form);
    q = print::DRAWPATTERNRECT;
    g.patternEscape = print::Escape(g.printer, print::QUERYESCSUPPORT, 2, &q, nullptr) != 0;
    g.penWidth = 1;
    SetSheetMapping(1);
    g.userCancelled = false;
    g.status[0] = 0;
    return true;
}

// Also the way out of a failed setup: each handle is tested, so a partly built state can be
// released. The preview goes first because detaching it makes the printer current again.
void ReleasePrinter() {
    if (g.preview) DetachPreview();
    EmptyFontCache();
    DeletePen();
    if (g.printer) {
        if (g.printerBrush) SelectObject(g.printer, g.printerBrush);
        if (g.printerPen) SelectObject(g.printer, g.printerPen);
        if (g.printerFont) SelectObject(g.printer, g.printerFont);
    }
    for (HBRUSH& b : g.patterns) {
        if (b) DeleteObject(b);
        b = 0;
    }
    if (g.fillBrush) DeleteObject(g.fillBrush);
    g.fillBrush = 0;
    // The context goes before its driver, whose code still serves it while it is being deleted.
    if (g.printer) print::DeleteDC(g.printer);
    if (g.driver) print::FreeDriver(g.driver);
    g = State{};
}

bool StartDocument(const char* name) {
    if (!g.printer) return false;
    // The procedure has to be in place before StartDoc, so that the user can cancel from the first
    // spooler call on.
    print::SetAbortProc(g.printer, &AbortProc);
    print::DOCINFO di = g.rq.docinfo;
    di.lpszDocName = name ? name : di.lpszDocName;
    int job = print::StartDoc(g.printer, &di);
    // A failed start is remembered, so a later EndDocument aborts instead of closing a job that
    // never began.
    g.docError = job <= 0;
    g.sheets = 0;
    return job > 0;
}

int EndDocument() {
    if (!g.printer) return print::SP_ERROR;
    // An error noted on any sheet or a cancel by the user throws the job away. If both happened,
    // the cancel is what the caller hears of.
    if (g.docError || g.userCancelled) {
        print::AbortDoc(g.printer);
        return g.userCancelled ? print::SP_USERABORT : print::SP_ERROR;
    }
    return print::EndDoc(g.printer);
}

// A side of 1 is the front; other values take the form's right offset as the left one, as the back
// of the sheet needs. The sheet is counted only once the page has started.
bool StartSheet(int side) {
    if (!g.printer) return false;
    int r = print::StartPage(g.printer);
    if (r <= 0) {
        g.docError = true;
        return false;
    }
    g.sheetSaved = SaveDC(g.printer);
    ++g.sheets;
    // A new page starts with the context's own state: the mapping is set again.
    SetSheetMapping(side);
    return true;
}

int EndSheet() {
    if (!g.printer) return print::SP_ERROR;
    PRSETSTATUSMESSAGE("Sending Sheet %d to Printer Driver", g.sheets);
    // The fonts, pen and brushes of the layer leave the context before its
    // state of the sheet's start comes back.
    if (g.printerBrush) SelectObject(g.printer, GetStockObject(BLACK_BRUSH));
    if (g.printerPen) SelectObject(g.printer, GetStockObject(BLACK_PEN));
    if (g.printerFont) SelectObject(g.printer, GetStockObject(SYSTEM_FONT));
    if (g.sheetSaved) RestoreDC(g.printer, g.sheetSaved);
    // Cleared so that a second call without a new StartSheet doesn't restore a level that is
    // already gone.
    g.sheetSaved = 0;
    int r = print::EndPage(g.printer);
    // The failure is kept as well as returned, which makes EndDocument abort the job even if the
    // caller ignores the result.
    if (r <= 0) g.docError = true;
    return r;
}

int SheetCount() { return g.sheets; }
void ResetSheetCount() { g.sheets = 0; }
print_request& Request() { return g.rq; }
// SetUpPrinter sets the counter to 0, so the first call gives 1.
int NextPass() { return ++g.passCounter; }
int PassCounter() { return g.passCounter; }
bool DocError() { return g.docError; }
void SetDocError(bool v) { g.docError = v; }
void SetCancelDialog(user::HWND dlg) { g.cancelDlg = dlg; }
user::HWND CancelDialog() { return g.cancelDlg; }

// Changes the form alone: the gaps, the grid and the mapping still belong to the previous one.
// UsePaperForm also takes over the gaps and the grid.
void SetPaperForm(const paper_form* form) { g.form = const_cast<paper_form*>(form); }

void TurnMapping(HDC dc);

// Swaps in another form for a while; the returned state is meant for RestorePaperForm. The
// context's mapping isn't touched, so the change shows with the next call of SetPanelMapping.
form_state UsePaperForm(const paper_form* form) {
    form_state old{g.form, g.gaps, g.gridTop, g.gridX};
    g.form = const_cast<paper_form*>(form);
    g.gaps = GapsOf(form);
    g.gridTop = form ? form->topOffset : 0;
    g.gridX = form ? form->leftOffset : 0;
    return old;
}

void RestorePaperForm(const form_state& s) {
    g.form = s.form;
    g.gaps = s.gaps;
    g.gridTop = s.gridTop;
    g.gridX = s.gridX;
}

void ResetPanelMapping() {
    g.turn90 = false;
    HDC dc = g.current;
    if (!dc) return;
    if (dc == g.preview) {
        // The whole sheet (a letter sheet without a form) from its corner.
        int w = g.form ? g.form->width : 8500, h = g.form ? g.form->length : 11000;
        SetMapMode(dc, MM_ANISOTROPIC);
        // A smaller window over the same viewport enlarges the picture: at zoom 200 a width of
        // 8500 becomes 4250, so everything comes out twice as large.
        SetWindowExt(dc, static_cast<int>(w * 100L / g.zoom), static_cast<int>(h * 100L / g.zoom));
        SetWindowOrg(dc, g.scrollX, g.scrollY);
        if (g.rotation == 1800) TurnMapping(dc);
    } else {
        SetSheetMapping(1);
    }
}

// Maps the form's size onto the physical page. It also chooses the grid's left edge for the side
// and clears a half turn, so PRSETROTATE180 has to come after it.
void SetSheetMapping(int side) {
    if (!g.printer || !g.form) return;
    const paper_form& f = *g.form;
    HDC dc = g.printer;
    SetMapMode(dc, MM_ISOTROPIC);
    // In isotropic mode the window extent has to be set before the viewport extent, because GDI
    // adjusts the viewport to fit the window.
    SetWindowExt(dc, f.width, f.length);
    SetViewportExt(dc, g.phys.cx, g.phys.cy);
    if (f.fromPrinter) SetViewportOrg(dc, 0, 0);
    else SetViewportOrg(dc, -g.offset.x, -g.offset.y);
    g.gridTop = f.topOffset;
    g.gridX = side == 1 ? f.leftOffset : f.rightOffset;
    SetWindowOrg(dc, 0, 0);
    g.rotation = 0;
}

// Rotates the current mapping by half a turn about the page's centre.
void TurnMapping(HDC dc) {
    POINT wo = GetWindowOrg(dc);
    SIZE we = GetWindowExt(dc);
    SIZE ve = GetViewportExt(dc);
    // Negative extents make both axes run backwards, and the origin moves by one extent to keep
    // the page in place. With origin 0, window 8500 and viewport 2550, x = 0 lands on dot 2550 and
    // x = 8500 on dot 0. A second turn takes the extent off again and restores the first mapping.
    SetViewportExt(dc, -ve.cx, -ve.cy);
    SetWindowOrg(dc, wo.x + (ve.cx < 0 ? -we.cx : we.cx), wo.y + (ve.cy < 0 ? -we.cy : we.cy));
}

namespace {

// The window origin and extent along one axis that put the logical edges
// x1 and x2 on the device dots o and t (dots from the sheet's edge).
bool Clamp(long x1, long x2, long o, long t, long phys, long* origin, long* extent) {
    long d = std::labs(o - t);
    // Both o and d are divisors below. On false the caller keeps its plain mapping.
    if (o <= 0 || d == 0 || t < o) return false; // nothing sound to map onto
    // For x1 = 100, x2 = 900, o = 50, t = 250 and phys = 300 the origin comes to -100 and the
    // extent to 1200. Check: (100 + 100) * 300 / 1200 = 50 and (900 + 100) * 300 / 1200 = 250.
    long c = (o * x2 - t * x1 + d / 2) / d;
    if (o < t) c = -c;
    *origin = c;
    *extent = (phys * (x1 - c) + o / 2) / o;
    return *extent != 0;
}
} // namespace

// Moves the origin to the panel at a row and column counted from 0, so that the drawing calls can
// use coordinates within the panel. On the printer it also squeezes a panel whose margins reach
// into the unprintable strip.
void SetPanelMapping(int row, int column, int xOffset, bool turn90) {
    g.turn90 = turn90;
    if (!g.form || !g.current) return;
    const paper_form& f = *g.form;
    HDC dc = g.current;
    // Distance of the panel's left edge from the sheet's: column 1 with panels of 4000, a gap of
    // 200 and a gridX of 150 starts at 4350. The window origin is then moved by minus this amount.
    long L = static_cast<long>(column) * (f.panelWidth + g.gaps.cx) + g.gridX;
    long T = static_cast<long>(row) * (f.panelHeight + g.gaps.cy) + g.gridTop;
    if (g.current == g.preview) {
        SetMapMode(dc, MM_ANISOTROPIC);
        SetWindowExt(dc, static_cast<int>(f.width * 100L / g.zoom), static_cast<int>(f.length * 100L / g.zoom));
        SetWindowOrg(dc, static_cast<int>(g.scrollX - L), static_cast<int>(g.scrollY - T));
    } else if (f.fromPrinter) {
        // The unprintable strip in form units: 75 dots on a page of 2550 dots and 8500 units are
        // 250. The viewport origin is 0 for such forms, so the strip is taken off in the window
        // origin instead. The lower bound of 1 prevents a division by zero.
        SetWindowOrg(dc, static_cast<int>(g.offset.x * static_cast<long>(f.width) / std::max(1, g.phys.cx) - L),
                     static_cast<int>(g.offset.y * static_cast<long>(f.length) / std::max(1, g.phys.cy) - T));
    } else {
        // xOffset is the margin on the left of this side. If it is the form's left margin, the
        // right margin lies opposite; otherwise the two have changed places.
        long m = xOffset == f.leftMargin ? f.rightMargin : f.leftMargin;
        long X1 = L + xOffset, X2 = L + f.panelWidth - m;
        long Y1 = T + f.topMargin, Y2 = T + f.panelHeight - f.bottomMargin;
        // The edges of the area within the margins, in dots from the sheet's edge, for comparison
        // with the printable range.
        long a = X1 * g.dpi.x / 1000, b = X2 * g.dpi.x / 1000;
        long c = Y1 * g.dpi.y / 1000, d = Y2 * g.dpi.y / 1000;
        long pw = GetDeviceCaps(g.printer, HORZRES), ph = GetDeviceCaps(g.printer, VERTRES);
        // The plain mapping at true size, kept for an axis that fits or for which Clamp finds no
        // solution.
        long ox = L * -1, ex = f.width, oy = -T, ey = f.length;
        if (a < g.offset.x || b > g.offset.x + pw) {
            // An edge outside the printable range moves to its nearest dot, and Clamp then finds
            // the scale that puts both edges there. The contents shrink a little along this axis
            // instead of being cut off.
            long o = std::clamp(a, static_cast<long>(g.offset.x), g.offset.x + pw - 1);
            long t = std::clamp(b, static_cast<long>(g.offset.x), g.offset.x + pw - 1);
            long origin, extent;
            if (Clamp(X1, X2, o, t, g.phys.cx, &origin, &extent)) {
                ox = origin - L;
                ex = extent;
            }
        }
        if (c < g.offset.y || d > g.offset.y + ph) {
            long o = std::clamp(c, static_cast<long>(g.offset.y), g.offset.y + ph - 1);
            long t = std::clamp(d, static_cast<long>(g.offset.y), g.offset.y + ph - 1);
            long origin, extent;
            if (Clamp(Y1, Y2, o, t, g.phys.cy, &origin, &extent)) {
                oy = origin - T;
                ey = extent;
            }
        }
        // Each axis may have been squeezed by a different amount, so the scales have to be
        // independent.
        SetMapMode(dc, MM_ANISOTROPIC);
        SetWindowExt(dc, static_cast<int>(ex), static_cast<int>(ey));
        SetViewportExt(dc, g.phys.cx, g.phys.cy);
        SetViewportOrg(dc, -g.offset.x, -g.offset.y);
        SetWindowOrg(dc, static_cast<int>(ox), static_cast<int>(oy));
    }
    if (g.rotation == 1800) TurnMapping(dc);
}

void SetTextColor(COLORREF c) {
    g.textColor = c;
    // The qualifier reaches the GDI function; without it this function would be called again.
    if (g.current) gdi::SetTextColor(g.current, c);
    // Lines take the text colour, so the pen has to follow it.
    MakePen();
}

void SetLineStyle(int style) {
    g.lineStyle = style;
    MakePen();
}

void SetPenWidth(int width) {
    g.penWidth = width;
    MakePen();
}

void SetFillKind(int kind) {
    g.fillKind = kind;
    HDC dc = g.current;
    // A stock brush takes the place of the old fill brush before that one is deleted. For kind 0,
    // and for kinds not listed below, it also stays as the final brush.
    if (dc) SelectObject(dc, GetStockObject(kind == 0 ? NULL_BRUSH : BLACK_BRUSH));
    if (g.fillBrush) DeleteObject(g.fillBrush);
    g.fillBrush = 0;
    COLORREF c = 0;
    switch (kind) {
    case 1: {
        // Only the low byte of the shade level counts, and 0 stands for the default grey of 192.
        unsigned v = g.rq.handling.shadeLevel ? static_cast<unsigned>(g.rq.handling.shadeLevel) & 0xFF : 192;
        c = RGB(v, v, v);
        break;
    }
    case 2: c = RGB(0, 0, 0); break;
    case 3: c = RGB(255, 255, 255); break;
    case 4: c = RGB(192, 220, 192); break;
    default: return;
    }
    g.fillBrush = CreateSolidBrush(c);
    if (dc && g.fillBrush) SelectObject(dc, g.fillBrush);
}

void SetTextAlign(int hAlign, int vAlign) {
    // Values other than 1 and 2 fall back to left and baseline. The result is stored because Text
    // sets it again for each string.
    g.hAlign = hAlign == 1 ? TA_RIGHT : hAlign == 2 ? TA_CENTER : TA_LEFT;
    g.vAlign = vAlign == 1 ? TA_TOP : vAlign == 2 ? TA_BOTTOM : TA_BASELINE;
    if (g.current) gdi::SetTextAlign(g.current, g.hAlign | g.vAlign);
}

void Line(int x1, int y1, int x2, int y2) {
    if (!g.current) return;
    // The pen may have been deleted along with a preview, so it is made again on demand.
    if (!g.pen) MakePen();
    LineRaw(Turn(x1, y1), Turn(x2, y2));
}

// Each line starts where the one before ended, which fills in the last dot that LineTo leaves out.
// The corners are passed unturned, because Line turns them itself.
void RectOutline(int l, int t, int r, int b) {
    Line(l, t, r, t);
    Line(r, t, r, b);
    Line(r, b, l, b);
    Line(l, b, l, t);
}

// With the rectangle escape the driver paints the inside and the outline is drawn separately.
// Otherwise one GDI call draws both with the selected brush and pen, for which SetFillKind must
// have chosen the brush.
void FilledRect(int l, int t, int r, int b) {
    HDC dc = g.current;
    if (!dc) return;
    if (!g.pen) MakePen();
    POINT a = Turn(l, t), z = Turn(r, b);
    if (OnPrinter() && g.patternEscape) {
        RECT d = DeviceBox(a, z);
        switch (g.fillKind) {
        case 1: PatternRect(2, 10, d); break;
        case 2: PatternRect(0, 0, d); break;
        case 3: PatternRect(1, 0, d); break;
        case 4: // the escape has no colours: the brush of that colour
            InDeviceUnits(dc, [&] { FillRect(dc, &d, g.fillBrush); });
            break;
        default: break;
        }
        RectOutline(l, t, r, b);
        return;
    }
    gdi::Rectangle(dc, std::min(a.x, z.x), std::min(a.y, z.y), std::max(a.x, z.x), std::max(a.y, z.y));
}

void RoundRect(int l, int t, int r, int b, int ew, int eh) {
    if (!g.current) return;
    if (!g.pen) MakePen();
    POINT a = Turn(l, t), z = Turn(r, b);
    // On a panel lying on its side width and height change places, so the corner ellipse has to
    // follow.
    if (g.turn90) std::swap(ew, eh);
    gdi::RoundRect(g.current, std::min(a.x, z.x), std::min(a.y, z.y), std::max(a.x, z.x), std::max(a.y, z.y), ew, eh);
}

void Ellipse(int l, int t, int r, int b) {
    if (!g.current) return;
    if (!g.pen) MakePen();
    POINT a = Turn(l, t), z = Turn(r, b);
    gdi::Ellipse(g.current, std::min(a.x, z.x), std::min(a.y, z.y), std::max(a.x, z.x), std::max(a.y, z.y));
}

void Text(int x, int y, const char* text, int len) {
    if (!g.current || !text) return;
    // A negative length means that the text ends at its zero.
    if (len < 0) len = static_cast<int>(std::strlen(text));
    POINT p = Turn(x, y);
    // Alignment and colour are part of the context's saved state and may have been reset by a
    // restore, so they are set for each string.
    gdi::SetTextAlign(g.current, g.hAlign | g.vAlign);
    gdi::SetTextColor(g.current, g.textColor);
    TextOut(g.current, p.x, p.y, text, len);
}

// Measures on the printer even during a preview, so that the layout is the same on the screen as
// on paper. This is why PRSETFONT selects the font in both contexts. Without a printer the size is
// zero.
SIZE TextExtent(const char* text, int len) {
    if (!g.printer || !text) return SIZE{};
    if (len < 0) len = static_cast<int>(std::strlen(text));
    SIZE s = GetTextExtent(g.printer, text, len);
    TEXTMETRIC tm;
    if (GetTextMetrics(g.printer, &tm)) {
        // Character height in logical units.
        int ch = tm.tmHeight - tm.tmInternalLeading;
        POINT p[2] = {{0, 0}, {0, ch}};
        DPtoLP(g.printer, p, 2);
        s.cy = std::abs(p[1].y - p[0].y);
    }
    return s;
}

// A '1' gives a tall bar and other characters a short one, standing on baseY at steps of 46
// thousandths of an inch.
void BarCode(int x, int baseY, const char* bits) {
    HDC dc = g.current;
    if (!dc || !bits) return;
    if (OnPrinter()) {
        HBRUSH br = PatternBrush(true);
        for (int i = 0; bits[i]; ++i) {
            int tall = bits[i] == '1' ? 125 : 50;
            int bx = x + i * 46;
            POINT a = Turn(bx, baseY - tall), z = Turn(bx + 20, baseY);
            RECT d = DeviceBox(a, z);
            // Sizes from the resolution, from the bar's left and base.
            POINT org = ToDev(dc, Turn(bx, baseY));
            // Only the position goes through the mapping; the size comes straight from the
            // resolution, so rounding can't make one bar a dot wider than the next. At 300 dpi a
            // bar is 6 dots wide and 37 or 15 high. For a quarter turn the box found by DeviceBox
            // is kept.
            int w = 40 * (g.turn90 ? g.dpi.y : g.dpi.x) / 2000, h = (bits[i] == '1' ? 250 : 100) *
                                                                    (g.turn90 ? g.dpi.x : g.dpi.y) / 2000;
            if (!g.turn90) d = RECT{org.x, org.y - h, org.x + w, org.y};
            // Under a half turn the axes run backwards, so the bar extends left and down from its
            // base point.
            if (g.rotation == 1800 && !g.turn90) d = RECT{org.x - w, org.y, org.x, org.y + h};
            if (br) {
                InDeviceUnits(dc, [&] {
                    HGDIOBJ old = SelectObject(dc, br);
                    PatBlt(dc, d.left, d.top, d.right - d.left, d.bottom - d.top, PATCOPY);
                    SelectObject(dc, old);
                });
            } else {
                InDeviceUnits(dc, [&] { gdi::Rectangle(dc, d.left, d.top, d.right, d.bottom); });
            }
        }
        return;
    }
    for (int i = 0; bits[i]; ++i) {
        int tall = bits[i] == '1' ? 125 : 50;
        POINT a = Turn(x + i * 46, baseY - tall), z = Turn(x + i * 46 + 20, baseY);
        HGDIOBJ old = SelectObject(dc, GetStockObject(BLACK_BRUSH));
        gdi::Rectangle(dc, std::min(a.x, z.x), std::min(a.y, z.y), std::max(a.x, z.x), std::max(a.y, z.y));
        SelectObject(dc, old);
    }
}

// Uses the same step and bar width as BarCode, with no gap after the last bar: 3 bars take 2 * 46
// + 20 = 112.
int BarCodeWidth(int n) { return n <= 0 ? 0 : (n - 1) * 46 + 20; }

// In dots from the corner of the physical sheet, so the left and top are the unprintable strip and
// not 0.
RECT PrintableArea() {
    if (!g.printer) return RECT{};
    return RECT{g.offset.x, g.offset.y, g.offset.x + GetDeviceCaps(g.printer, HORZRES),
                g.offset.y + GetDeviceCaps(g.printer, VERTRES)};
}

POINT Resolution() { return g.dpi; }
int Passes() { return g.passes; }
bool PrinterDuplexes() { return g.duplexes; }
HDC PrinterDC() { return g.printer; }
HDC CurrentDC() { return g.current; }
int Rotation() { return g.rotation; }
// Returns the old setting so that the caller can put it back. Points and fonts follow the flag,
// while the context's mapping stays as it is.
bool SetTurn90(bool on) {
    bool old = g.turn90;
    g.turn90 = on;
    return old;
}
const print::DEVMODE& DevMode() { return g.devmode; }
SIZE PanelGaps() { return g.gaps; }

int CachedFontCount() {
    int n = 0;
    for (const FontEntry& c : g.cache) n += c.font != 0;
    return n;
}

// The pointer leads into the cache itself, and its contents change when the slot is reused or the
// cache emptied.
const LOGFONT* CachedFont(int i) {
    if (i < 0 || i >= 20 || !g.cache[i].font) return nullptr;
    return &g.cache[i].lf;
}

// Directs drawing to a context that stays the caller's. No mapping is set here; that is left to
// ResetPanelMapping or SetPanelMapping, which read the zoom and scroll stored now. A zoom of 0 or
// less counts as 100.
void AttachPreview(HDC dc, int zoom, int scrollX, int scrollY) {
    if (!dc) return;
    if (g.preview) DetachPreview();
    g.preview = dc;
    g.previewSaved = SaveDC(dc);
    g.previewBrush = SelectObject(dc, GetStockObject(BLACK_BRUSH));
    g.previewPen = SelectObject(dc, GetStockObject(BLACK_PEN));
    g.previewFont = SelectObject(dc, GetStockObject(SYSTEM_FONT));
    SetBkMode(dc, TRANSPARENT);
    g.zoom = zoom > 0 ? zoom : 100;
    g.scrollX = scrollX;
    g.scrollY = scrollY;
    g.current = dc;
    EmptyFontCache();
}

// The preview has to stay current until its font and pen are out, because the two clean-up calls
// below act on the current context. The caller's own objects then go back in before the brushes
// are deleted.
void DetachPreview() {
    if (!g.preview) return;
    HDC dc = g.preview;
    EmptyFontCache();
    DeletePen();
    SelectObject(dc, g.previewBrush);
    SelectObject(dc, g.previewPen);
    SelectObject(dc, g.previewFont);
    for (HBRUSH& b : g.patterns) {
        if (b) DeleteObject(b);
        b = 0;
    }
    if (g.fillBrush) DeleteObject(g.fillBrush);
    // The fill kind is still noted but its brush is gone, so SetFillKind has to run again before
    // the next fill.
    g.fillBrush = 0;
    RestoreDC(dc, g.previewSaved);
    g.preview = 0;
    // This is 0 when no printer is set up, and the drawing calls then do nothing.
    g.current = g.printer;
}

void SetUserCancelled(bool v) { g.userCancelled = v; }
const char* StatusLine() { return g.status; }

// Called by the print calls during a job; false tells them to stop it. Running out of spool space
// isn't a reason to stop, since room may come free, but other error codes are.
bool AbortProc(HDC, int code) {
    if (code != 0 && code != print::SP_OUTOFDISK) return false;
    // The host's windows and the cancel dialog stay alive while the
    // printer works: every message waiting is dispatched (the dialog's
    // through the dialog).
    user::MSG m;
    // The flag is tested before each message, because a dispatched one may be the click that sets
    // it through SetUserCancelled.
    while (!g.userCancelled && user::PeekMessage(&m, 0, 0, 0, user::PM_REMOVE)) {
        if (m.message == user::WM_QUIT) {
            // PM_REMOVE has already taken the message from the queue, so without posting it again
            // the host would never learn that it has to quit.
            user::PostQuitMessage(static_cast<int>(m.wParam)); // left for the host's loop
            break;
        }
        // A message the dialog has handled must not be dispatched a second time.
        if (g.cancelDlg && user::IsDialogMessage(g.cancelDlg, &m)) continue;
        user::TranslateMessage(&m);
        user::DispatchMessage(&m);
    }
    return !g.userCancelled;
}

} // namespace output

// Selects a font from the cache, making it on first use. The escapement is part of the key, so the
// same face at two angles takes two slots.
void PRSETFONT(const FONT* font) {
    using namespace gdi;
    if (!font || !g.current) return;
    LOGFONT lf;
    // A negative height asks GDI for the height of the characters rather than of the whole line
    // cell.
    lf.lfHeight = -font->height;
    lf.lfWidth = font->width;
    static const int kTurn[4] = {0, 2700, 1800, 900};
    // Adds the font's own turn to those of the page and the panel. Rotation 1 on a panel lying on
    // its side gives 2700 + 900 = 3600, which the remainder makes 0.
    int esc = kTurn[font->rotation & 3] + g.rotation + (g.turn90 ? 900 : 0);
    esc %= 3600;
    lf.lfEscapement = lf.lfOrientation = esc;
    static const int kWeight[4] = {400, 100, 700, 900};
    lf.lfWeight = kWeight[font->weight & 3];
    lf.lfItalic = static_cast<uint8_t>(font->italic & 0xFF);
    lf.lfUnderline = static_cast<uint8_t>(font->underline & 0xFF);
    lf.lfStrikeOut = static_cast<uint8_t>(font->strikeOut & 0xFF);
    std::strncpy(lf.lfFaceName, font->face ? font->face : "Times New Roman", sizeof lf.lfFaceName - 1);
    int slot = -1;
    for (int i = 0; i < 20; ++i)
        if (g.cache[i].font && SameFont(g.cache[i].lf, lf)) {
            slot = i;
            break;
        }
    if (slot < 0) {
        for (int i = 0; i < 20 && slot < 0; ++i)
            if (!g.cache[i].font) slot = i;
        // With all 20 slots taken, the first one is given up. Its font may be selected at the
        // moment, so the stock font replaces it before the deletion.
        if (slot < 0) {
            slot = 0;
            HGDIOBJ sys = GetStockObject(SYSTEM_FONT);
            SelectObject(g.current, sys);
            if (g.printer) SelectObject(g.printer, sys);
            DeleteObject(g.cache[0].font);
            g.cache[0].font = 0;
        }
        g.cache[slot].lf = lf;
        g.cache[slot].font = CreateFontIndirect(&lf);
        // The slot stays free, because its font is 0, and the font selected before stays in use.
        if (!g.cache[slot].font) return;
    }
    SelectObject(g.current, g.cache[slot].font);
    if (g.printer && g.current != g.printer) SelectObject(g.printer, g.cache[slot].font);
}

// Two calls cancel each other. The rotation is noted so that PRSETFONT can turn the letters.
// Emptying the cache leaves the system font selected, so a font has to be set again afterwards.
void PRSETROTATE180() {
    if (!g.current) return;
    output::TurnMapping(g.current);
    EmptyFontCache();
    g.rotation = (g.rotation + 1800) % 3600;
}

// Text beyond 127 characters is cut. The line is kept for StatusLine and also shown in the cancel
// dialog if one is set.
void PRSETSTATUSMESSAGE(const char* format, ...) {
    if (!format) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(g.status, sizeof g.status, format, ap); // bounded by the status line
    va_end(ap);
    if (g.cancelDlg) user::SetDlgItemText(g.cancelDlg, 3352, g.status);
}

int PRDIDUSERCANCEL() { return g.userCancelled ? 1 : 0; }

// Lets long work between print calls handle waiting messages too. A result of 1 means go on and 0
// that the user has cancelled.
int PRFORMATABORTPROC() { return output::AbortProc(g.printer, 0) ? 1 : 0; }

} // namespace cvreport
