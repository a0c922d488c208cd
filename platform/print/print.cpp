// The virtual printers: their settings, drivers, contexts, escapes and jobs.
#include "platform/print/print.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace print {
namespace {

// One sheet the printer takes, measured upright. CreateDC keeps the offsets clear on both opposite
// edges of the sheet.
struct Paper {
    int code = 0;
    int width = 0, length = 0;     // thousandths of an inch
    int offsetX = 0, offsetY = 0;  // thousandths of an inch
};

// A printer as InstallPrinter read it. One that reached printers() has a device, a driver, a port
// and at least one paper; SheetFor and ExtDeviceMode call papers.front() without a check and
// depend on that.
struct Printer {
    std::string device, driver, port, output;
    int dpiX = 300, dpiY = 300;
    std::vector<Paper> papers;
    // An escape is off until the settings text lists it, and Escape answers 0 for it while it is
    // off.
    bool escQuery = false, escPhys = false, escOffset = false, escPattern = false;
    bool duplex = false;
    int landscape = 90;
    bool plotter = false;
    int driverExtra = 0;
    DEVMODE current; // the printer's settings
};

struct Job {
    // The printer as it was when the context was made: the context keeps
    // working (and keeps what it was) when printers are installed again.
    Printer printer;
    DEVMODE devmode;
    // The sheet after any landscape turn, so width and offsetX run across the page as it is
    // printed.
    Paper paper;
    // The whole sheet in device dots, margins included.
    int wDots = 0, hDots = 0;
    ABORTPROC abort = nullptr;
    bool inDoc = false, inPage = false;
    std::string output;
    gdi::HDC pdf = 0;
};

// The first printer is the default one. Adding at the end of a deque leaves pointers to its
// elements valid, so a pointer from ByDevice outlives a further install, but not
// RemoveAllPrinters.
std::deque<Printer>& printers() {
    static std::deque<Printer> p;
    return p;
}
// Keyed by the gdi context handle. A handle without an entry is not a printer context, and the
// document functions refuse it.
std::map<gdi::HDC, Job>& jobs() {
    static std::map<gdi::HDC, Job> j;
    return j;
}
std::vector<std::string> g_finished;
std::map<std::string, std::pair<int, int>> g_failures; // call -> (skip, code)
DEVMODE g_lastDevMode, g_lastDevModeIn;
int g_jobNumber = 0;
// Answers waiting for PrintDlg, taken from the front: a printer name and an error code, which wins
// over the name when it is not zero.
std::deque<std::pair<std::string, unsigned long>> g_dialogScript;
unsigned long g_dialogError = 0;
std::vector<std::string> g_drivers{""}; // handle - 32 -> driver name

// Tells whether this call is to fail, using up one step of its plan. With skip 2 the first two
// calls pass, the third fails and erases the plan, and the fourth passes again. The code is
// written only when the answer is true.
bool Failing(const std::string& call, int* code) {
    auto it = g_failures.find(call);
    if (it == g_failures.end()) return false;
    if (it->second.first > 0) {
        --it->second.first;
        return false;
    }
    *code = it->second.second;
    g_failures.erase(it);
    return true;
}

// Ignores case byte by byte. The cast to unsigned char matters: tolower is undefined for most
// negative values, which a plain char above 127 can be.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The result points into printers(), so a change made through it, as DM_UPDATE does, changes the
// installed printer.
Printer* ByDevice(const char* device) {
    if (!device) return nullptr;
    for (Printer& p : printers())
        if (SameText(p.device, device)) return &p;
    return nullptr;
}

// The carriage return is in the set so that lines ending in CR-LF read the same as lines ending in
// LF.
std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Clears *ok for an empty or non-numeric part and never sets it, so one flag can gather failures
// over several lines. A bad part still counts: "300,x" gives 300 and 0, with *ok false.
std::vector<int> Numbers(const std::string& v, bool* ok) {
    std::vector<int> out;
    std::stringstream ss(v);
    std::string part;
    while (std::getline(ss, part, ',')) {
        part = Trim(part);
        char* end = nullptr;
        long n = std::strtol(part.c_str(), &end, 10);
        if (part.empty() || *end) *ok = false;
        out.push_back(static_cast<int>(n));
    }
    return out;
}

// Null when the mode names no paper by code, or names one the printer does not list; SheetFor then
// falls back to other sources.
const Paper* PaperFor(const Printer& p, const DEVMODE& dm) {
    if ((dm.dmFields & DM_PAPERSIZE) && dm.dmPaperSize != 0 && dm.dmPaperSize != DMPAPER_USER) {
        for (const Paper& pp : p.papers)
            if (pp.code == dm.dmPaperSize) return &pp;
    }
    return nullptr;
}

// The sheet a device mode prints on, in thousandths of an inch (portrait).
Paper SheetFor(const Printer& p, const DEVMODE& dm) {
    if (const Paper* pp = PaperFor(p, dm)) return *pp;
    // A size given in the mode is in tenths of a millimetre, 254 to the inch: 2100 by 2970 becomes
    // 8267 by 11692. The mode carries no margins, so those of the first paper are used. Both bits
    // and both positive sizes are needed, otherwise the first paper is the sheet.
    if ((dm.dmFields & DM_PAPERLENGTH) && (dm.dmFields & DM_PAPERWIDTH) && dm.dmPaperLength > 0 &&
        dm.dmPaperWidth > 0) {
        Paper c;
        c.width = dm.dmPaperWidth * 1000 / 254;
        c.length = dm.dmPaperLength * 1000 / 254;
        c.offsetX = p.papers.front().offsetX;
        c.offsetY = p.papers.front().offsetY;
        return c;
    }
    return p.papers.front();
}

Job* JobOf(gdi::HDC dc) {
    auto it = jobs().find(dc);
    return it == jobs().end() ? nullptr : &it->second;
}

// Drops the fraction: 8500 at 300 dpi is 2550 dots, and 333 is 99. The product is formed as a long
// before the division, not as an int.
int ToDots(int thousandths, int dpi) { return static_cast<int>(static_cast<long>(thousandths) * dpi / 1000); }

} // namespace

// Reads "key = value" lines into a local Printer that is installed only at the very end, so
// refused text leaves the installed printers as they were. Paper and Escapes lines add up over the
// text, and the first Paper is the default one; a repeated Device, Driver or Port takes the last
// value.
bool InstallPrinter(const std::string& text) {
    Printer p;
    std::stringstream ss(text);
    std::string line;
    bool ok = true;
    while (std::getline(ss, line)) {
        // A comment mark counts anywhere in the line, so no value can contain '#' or ';'.
        size_t c = line.find_first_of("#;");
        if (c != std::string::npos) line.resize(c);
        line = Trim(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        std::string key = Trim(line.substr(0, eq)), v = Trim(line.substr(eq + 1));
        if (SameText(key, "Device")) p.device = v;
        else if (SameText(key, "Driver")) p.driver = v;
        else if (SameText(key, "Port")) p.port = v;
        else if (SameText(key, "Output")) p.output = v;
        else if (SameText(key, "Resolution")) {
            auto n = Numbers(v, &ok);
            // Only count and range are checked here. A part that is not a number is remembered in
            // ok and refuses the text after the loop.
            if (n.size() != 2 || n[0] <= 0 || n[1] <= 0) return false;
            p.dpiX = n[0];
            p.dpiY = n[1];
        } else if (SameText(key, "Paper")) {
            // The five numbers are code, width, length, offsetX and offsetY, in that order; only
            // the two sizes must be positive.
            auto n = Numbers(v, &ok);
            if (n.size() != 5 || n[1] <= 0 || n[2] <= 0) return false;
            p.papers.push_back(Paper{n[0], n[1], n[2], n[3], n[4]});
        } else if (SameText(key, "Escapes")) {
            std::stringstream es(v);
            std::string e;
            // An unknown escape name refuses the whole text, while an empty item between commas is
            // skipped.
            while (std::getline(es, e, ',')) {
                e = Trim(e);
                if (SameText(e, "QUERYESCSUPPORT")) p.escQuery = true;
                else if (SameText(e, "GETPHYSPAGESIZE")) p.escPhys = true;
                else if (SameText(e, "GETPRINTINGOFFSET")) p.escOffset = true;
                else if (SameText(e, "DRAWPATTERNRECT")) p.escPattern = true;
                else if (!e.empty()) return false;
            }
        } else if (SameText(key, "Duplex")) p.duplex = v == "1";
        else if (SameText(key, "Landscape")) p.landscape = std::atoi(v.c_str());
        else if (SameText(key, "Technology")) p.plotter = SameText(v, "plotter");
        else if (SameText(key, "DriverExtra")) p.driverExtra = std::max(0, std::atoi(v.c_str()));
        else return false;
    }
    // The limit of 31 characters also bounds the copy into dmDeviceName just below.
    if (!ok || p.device.empty() || p.device.size() > 31 || p.driver.empty() || p.port.empty() ||
        p.papers.empty())
        return false;
    std::memcpy(p.current.dmDeviceName, p.device.c_str(), p.device.size());
    p.current.dmSpecVersion = 0x30A;
    p.current.dmSize = sizeof(DEVMODE);
    p.current.dmDriverExtra = static_cast<uint16_t>(p.driverExtra);
    // PaperFor, SheetFor and CreateDC ignore a paper or orientation value whose bit is missing, so
    // the printer's own settings must carry these bits to have an effect.
    p.current.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_COPIES |
                         DM_DEFAULTSOURCE | DM_PRINTQUALITY | (p.duplex ? DM_DUPLEX : 0);
    p.current.dmOrientation = DMORIENT_PORTRAIT;
    p.current.dmPaperSize = static_cast<int16_t>(p.papers.front().code);
    // Thousandths of an inch become tenths of a millimetre: 11000 gives 2794. The fraction is
    // lost, so 11693 gives 2970, which SheetFor's conversion would turn back into 11692.
    p.current.dmPaperLength = static_cast<int16_t>(p.papers.front().length * 254 / 1000);
    p.current.dmPaperWidth = static_cast<int16_t>(p.papers.front().width * 254 / 1000);
    p.current.dmCopies = 1;
    p.current.dmDefaultSource = 7;
    p.current.dmPrintQuality = static_cast<int16_t>(p.dpiX);
    p.current.dmDuplex = DMDUP_SIMPLEX;
    p.current.dmYResolution = static_cast<int16_t>(p.dpiY);
    // A printer of the same name is replaced where it stands, so its place in the list, and with
    // it the role of default printer, does not change.
    for (Printer& old : printers())
        if (SameText(old.device, p.device)) {
            old = p;
            return true;
        }
    printers().push_back(p);
    return true;
}

bool InstallPrinterFile(const std::string& path) {
    std::ifstream f(path);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    return InstallPrinter(ss.str());
}

// Contexts, loaded drivers, planned failures and the job counter stay as they are.
void RemoveAllPrinters() {
    printers().clear();
    g_dialogScript.clear();
    g_finished.clear();
}

std::vector<std::string> PrinterNames() {
    std::vector<std::string> out;
    for (const Printer& p : printers()) out.push_back(p.device);
    return out;
}

// Each successful load takes a new slot, even for a driver already loaded. Slot 0 is a filler: the
// first load makes the size 2 and returns 31 + 2 - 1 = 32, the lowest handle Loaded accepts. A
// name that no installed printer's driver matches gives 2, which is below that range.
HDRIVER LoadDriver(const std::string& fileName) {
    for (const Printer& p : printers())
        if (SameText(p.driver + ".DRV", fileName)) {
            g_drivers.push_back(p.driver);
            return static_cast<HDRIVER>(31 + g_drivers.size() - 1);
        }
    return 2;
}

// The slot is emptied, not removed, because removing it would shift the later slots and make their
// handles name other drivers. Loaded takes an empty slot as freed.
void FreeDriver(HDRIVER driver) {
    if (driver >= 32 && driver - 31 < g_drivers.size()) g_drivers[driver - 31].clear();
}

static bool Loaded(HDRIVER d) { return d >= 32 && d - 31 < g_drivers.size() && !g_drivers[d - 31].empty(); }

// The caller must cast the result back to the exact type of the function before calling it.
void* GetDriverProc(HDRIVER driver, const char* name) {
    if (!Loaded(driver) || !name) return nullptr;
    if (SameText(name, "EXTDEVICEMODE")) return reinterpret_cast<void*>(&ExtDeviceMode);
    if (SameText(name, "DeviceCapabilities")) return reinterpret_cast<void*>(&DeviceCapabilities);
    return nullptr;
}

void* GetDriverOrdinal(HDRIVER driver, int ordinal) {
    if (!Loaded(driver) || ordinal != 90) return nullptr;
    return reinterpret_cast<void*>(&ExtDeviceMode);
}

// Starts from the printer's current settings, lays over them the fields that the input marks in
// dmFields, then stores the result, copies it out, or both, as the mode bits ask. An unknown
// device or a refused input answers -1.
int ExtDeviceMode(uint16_t, HDRIVER, DEVMODE* out, const char* device, const char*, const DEVMODE* in,
                  const char*, unsigned mode) {
    Printer* p = ByDevice(device);
    if (!p) return -1;
    int code = 0;
    if (Failing("ExtDeviceMode", &code)) return code;
    // Mode 0 only asks how many bytes a full device mode takes, the driver's extra bytes included.
    if (mode == 0) return static_cast<int>(sizeof(DEVMODE)) + p->driverExtra;
    DEVMODE dm = p->current;
    if ((mode & DM_MODIFY) && in) {
        // A dmSize of 0 is accepted; any other size below the structure's is refused, since the
        // fields are read from the full structure.
        if (in->dmSize < sizeof(DEVMODE) && in->dmSize != 0) return -1;
        g_lastDevModeIn = *in;
        uint32_t f = in->dmFields;
        if (f & DM_ORIENTATION) {
            if (in->dmOrientation != DMORIENT_PORTRAIT && in->dmOrientation != DMORIENT_LANDSCAPE) return -1;
            dm.dmOrientation = in->dmOrientation;
        }
        if (f & DM_PAPERSIZE) dm.dmPaperSize = in->dmPaperSize;
        if (f & DM_PAPERLENGTH) dm.dmPaperLength = in->dmPaperLength;
        if (f & DM_PAPERWIDTH) dm.dmPaperWidth = in->dmPaperWidth;
        if (f & DM_COPIES) dm.dmCopies = in->dmCopies;
        if (f & DM_DEFAULTSOURCE) dm.dmDefaultSource = in->dmDefaultSource;
        // A duplex request to a printer without duplex is dropped silently, not refused.
        if ((f & DM_DUPLEX) && p->duplex) dm.dmDuplex = in->dmDuplex;
        // A known paper code sets its own sizes; a user-defined one keeps the
        // ones given; one the printer has not becomes its default paper.
        if (dm.dmPaperSize != 0 && dm.dmPaperSize != DMPAPER_USER) {
            // The code decides over the sizes: input that changes only the length while a listed
            // paper is current gets that paper's own length back. A custom size needs DMPAPER_USER
            // or 0 as the paper code.
            const Paper* found = nullptr;
            for (const Paper& pp : p->papers)
                if (pp.code == dm.dmPaperSize) found = &pp;
            if (!found) found = &p->papers.front();
            dm.dmPaperSize = static_cast<int16_t>(found->code);
            dm.dmPaperLength = static_cast<int16_t>(found->length * 254 / 1000);
            dm.dmPaperWidth = static_cast<int16_t>(found->width * 254 / 1000);
        }
    }
    if (mode & DM_UPDATE) p->current = dm;
    // Only the structure itself is written to out, none of the driver's extra bytes.
    if (mode & DM_COPY) {
        if (!out) return -1;
        *out = dm;
    }
    return IDOK;
}

// An unknown printer and an index not handled here both answer -1, which differs from the 0 of a
// printer without duplex.
long DeviceCapabilities(const char* device, const char*, int index, char*, const DEVMODE*) {
    Printer* p = ByDevice(device);
    if (!p) return -1;
    if (index == DC_DUPLEX) return p->duplex ? 1 : 0;
    if (index == DC_ORIENTATION) return p->landscape;
    return -1;
}

// Both names must match an installed printer. The sheet is worked out once, here, and kept in the
// Job, so later changes to the printer's settings do not reach this context.
gdi::HDC CreateDC(const char* driver, const char* device, const char*, const DEVMODE* devmode) {
    Printer* p = ByDevice(device);
    if (!p || !driver || !SameText(p->driver, driver)) return 0;
    int code = 0;
    if (Failing("CreateDC", &code)) return 0;
    Job j;
    j.printer = *p;
    // A mode that is passed in is taken whole, not merged with the printer's settings as
    // ExtDeviceMode would do.
    j.devmode = devmode ? *devmode : p->current;
    g_lastDevMode = j.devmode;
    j.paper = SheetFor(*p, j.devmode);
    int w = j.paper.width, h = j.paper.length, ox = j.paper.offsetX, oy = j.paper.offsetY;
    // Sheets are stored upright, so landscape swaps sides and margins before the conversion to
    // dots: 8500 by 11000 at 300 dpi becomes 3300 by 2550 dots.
    if ((j.devmode.dmFields & DM_ORIENTATION) && j.devmode.dmOrientation == DMORIENT_LANDSCAPE) {
        std::swap(w, h);
        std::swap(ox, oy);
    }
    j.paper.width = w;
    j.paper.length = h;
    j.paper.offsetX = ox;
    j.paper.offsetY = oy;
    j.wDots = ToDots(w, p->dpiX);
    j.hDots = ToDots(h, p->dpiY);
    // The context itself is made when a document starts (it is that
    // document's file); until then it measures on a scratch document.
    int offX = ToDots(ox, p->dpiX), offY = ToDots(oy, p->dpiY);
    // The offset is taken off both sides: with 2550 dots across and an offset of 75, printing runs
    // from 75 to 2475.
    gdi::RECT printable{offX, offY, j.wDots - offX, j.hDots - offY};
    gdi::HDC dc = gdi::CreatePdfDC("", j.wDots, j.hDots, p->dpiX, p->dpiY, &printable);
    if (!dc) return 0;
    j.pdf = dc;
    jobs()[dc] = j;
    return dc;
}

bool DeleteDC(gdi::HDC dc) {
    Job* j = JobOf(dc);
    // AbortDoc finds the job through jobs(), so it has to run before the entry is erased. A
    // context without a job goes straight to gdi.
    if (j && j->inDoc) AbortDoc(dc);
    jobs().erase(dc);
    return gdi::DeleteDC(dc);
}

int Escape(gdi::HDC dc, int escape, int inSize, const void* in, void* out) {
    Job* j = JobOf(dc);
    if (!j) return 0;
    const Printer& p = j->printer;
    switch (escape) {
    case QUERYESCSUPPORT: {
        if (!p.escQuery || !in || inSize < 2) return 0;
        int16_t e;
        // Copied byte by byte because the caller's pointer need not be aligned for a 16-bit read.
        std::memcpy(&e, in, 2);
        return (e == QUERYESCSUPPORT) || (e == GETPHYSPAGESIZE && p.escPhys) ||
               (e == GETPRINTINGOFFSET && p.escOffset) || (e == DRAWPATTERNRECT && p.escPattern);
    }
    case GETPHYSPAGESIZE:
        if (!p.escPhys || !out) return 0;
        *static_cast<gdi::POINT*>(out) = gdi::POINT{j->wDots, j->hDots};
        return 1;
    case GETPRINTINGOFFSET:
        if (!p.escOffset || !out) return 0;
        *static_cast<gdi::POINT*>(out) =
            gdi::POINT{ToDots(j->paper.offsetX, p.dpiX), ToDots(j->paper.offsetY, p.dpiY)};
        return 1;
    case DRAWPATTERNRECT: {
        if (!p.escPattern || !in) return 0;
        const auto* r = static_cast<const PRECT_STRUCT*>(in);
        // Device dots, whatever the mapping.
        int saveLevel = gdi::SaveDC(dc);
        // With MM_TEXT and both origins at zero, one logical unit is one dot. RestoreDC brings the
        // caller's mapping back afterwards.
        gdi::SetMapMode(dc, gdi::MM_TEXT);
        gdi::SetWindowOrg(dc, 0, 0);
        gdi::SetViewportOrg(dc, 0, 0);
        gdi::RECT rc{r->prPosition.x, r->prPosition.y, r->prPosition.x + r->prSize.x,
                     r->prPosition.y + r->prSize.y};
        gdi::HBRUSH b = 0;
        if (r->prStyle == 0) b = gdi::CreateSolidBrush(gdi::RGB(0, 0, 0));
        else if (r->prStyle == 1) b = gdi::CreateSolidBrush(gdi::RGB(255, 255, 255));
        else if (r->prStyle == 2) {
            // prPattern is a percentage of black, capped at 100: 0 gives 255 (white), 50 gives 255
            // - 127 = 128, and 100 gives 0 (black).
            unsigned v = 255 - std::min<unsigned>(100, r->prPattern) * 255 / 100;
            b = gdi::CreateSolidBrush(gdi::RGB(v, v, v));
        }
        if (b) {
            gdi::FillRect(dc, &rc, b);
            gdi::DeleteObject(b);
        } else {
            // A style other than 0, 1 or 2 has no brush of its own and is painted with the one
            // selected in the context.
            gdi::PatBlt(dc, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, gdi::PATCOPY);
        }
        gdi::RestoreDC(dc, saveLevel);
        return 1;
    }
    default: return 0;
    }
}

// The procedure is kept with the job and asked by EndPage; null removes it.
int SetAbortProc(gdi::HDC dc, ABORTPROC proc) {
    Job* j = JobOf(dc);
    if (!j) return SP_ERROR;
    j->abort = proc;
    return 1;
}

int StartDoc(gdi::HDC dc, const DOCINFO* info) {
    Job* j = JobOf(dc);
    if (!j || j->inDoc) return SP_ERROR;
    int code = 0;
    if (Failing("StartDoc", &code)) return code;
    // Counted after the planned failure, which therefore uses up no number; a document that gdi
    // then cannot open has already used one.
    ++g_jobNumber;
    // A document sent to the port is named by its job number, never by its
    // title, so that no title can reach outside the output directory.
    std::string out;
    if (info && info->lpszOutput && *info->lpszOutput) out = info->lpszOutput;
    else {
        std::string dir = j->printer.output.empty() ? std::string(".") : j->printer.output;
        char name[64];
        // Job 7 gives "/job0007.pdf"; a number above 9999 just makes the name longer.
        std::snprintf(name, sizeof name, "/job%04d.pdf", g_jobNumber);
        out = dir + name;
    }
    if (!gdi::PdfNewDocument(dc, out)) return SP_ERROR;
    j->output = out;
    j->inDoc = true;
    j->inPage = false;
    return g_jobNumber;
}

int StartPage(gdi::HDC dc) {
    Job* j = JobOf(dc);
    if (!j || !j->inDoc) return SP_ERROR;
    int code = 0;
    if (Failing("StartPage", &code)) return code;
    j->inPage = true;
    return 1;
}

int EndPage(gdi::HDC dc) {
    Job* j = JobOf(dc);
    if (!j || !j->inDoc) return SP_ERROR;
    int code = 0;
    if (Failing("EndPage", &code)) return code;
    // The application is asked before the page is written. When it answers 0 the document is still
    // open, and the caller has to close it with AbortDoc.
    if (j->abort && !j->abort(dc, 0)) return SP_APPABORT;
    if (!gdi::PdfEndPage(dc)) return SP_OUTOFDISK;
    j->inPage = false;
    return 1;
}

int EndDoc(gdi::HDC dc) {
    Job* j = JobOf(dc);
    if (!j || !j->inDoc) return SP_ERROR;
    int code = 0;
    // A planned failure also drops the document, so the context is free for another StartDoc.
    if (Failing("EndDoc", &code)) {
        AbortDoc(dc);
        return code;
    }
    bool ok = gdi::PdfEndDocument(dc);
    // Cleared before the result is looked at, so a failed ending also leaves the context ready for
    // a new document. Only a successful one is listed as finished.
    j->inDoc = false;
    if (!ok) return SP_OUTOFDISK;
    g_finished.push_back(j->output);
    return 1;
}

int AbortDoc(gdi::HDC dc) {
    Job* j = JobOf(dc);
    if (!j || !j->inDoc) return SP_ERROR;
    gdi::PdfAbortDocument(dc);
    j->inDoc = false;
    return 1;
}

// The file of the last document started on this context, even if it was aborted since; empty
// before the first one.
std::string LastOutputFile(gdi::HDC dc) {
    Job* j = JobOf(dc);
    return j ? j->output : std::string();
}

std::vector<std::string> FinishedDocuments() { return g_finished; }
DEVMODE LastDevMode() { return g_lastDevMode; }
DEVMODE LastDevModeIn() { return g_lastDevModeIn; }

// There is one plan for each call name; setting it again replaces the earlier one.
void FailCall(const std::string& call, int code, int skip) { g_failures[call] = {skip, code}; }
void ClearFailures() { g_failures.clear(); }

// An empty name matches no installed printer, so PrintDlg returns false with no error, just as for
// a cancelled dialog.
void ScriptPrintDialog(const std::string& printerOrEmpty) { g_dialogScript.push_back({printerOrEmpty, 0}); }
void ScriptPrintDialogError(unsigned long extendedError) { g_dialogScript.push_back({"", extendedError}); }
void ClearPrintDialogScript() { g_dialogScript.clear(); }
size_t PrintDialogAnswersLeft() { return g_dialogScript.size(); }

// Builds a block of three 16-bit offsets, low byte first, then a flag word, then the names with
// their zeros. With a driver name of 2 characters, the driver starts at kDevNamesHeader and the
// device 3 bytes later. The caller owns the returned handle.
kernel::MemHandle MakeDevNames(const char* driver, const char* device, const char* port, bool isDefault) {
    std::string names[3] = {driver ? driver : "", device ? device : "", port ? port : ""};
    uint32_t size = kDevNamesHeader;
    for (const std::string& n : names) size += static_cast<uint32_t>(n.size() + 1);
    if (size > 0xFFFF) return 0; // the offsets are 16-bit
    kernel::MemHandle h = kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit, size);
    auto* p = static_cast<uint8_t*>(h ? kernel::GlobalLock(h) : nullptr);
    if (!p) {
        if (h) kernel::GlobalFree(h);
        return 0;
    }
    uint32_t at = kDevNamesHeader;
    for (int i = 0; i < 3; ++i) {
        p[2 * i] = static_cast<uint8_t>(at);
        p[2 * i + 1] = static_cast<uint8_t>(at >> 8);
        std::memcpy(p + at, names[i].c_str(), names[i].size() + 1);
        at += static_cast<uint32_t>(names[i].size() + 1);
    }
    p[6] = isDefault ? DN_DEFAULTPRN : 0;
    p[7] = 0;
    kernel::GlobalUnlock(h);
    return h;
}

// A null pointer skips that name. Names read before a bad offset are already stored when the
// answer is false, so the outputs count only on true.
bool ReadDevNames(kernel::MemHandle h, std::string* driver, std::string* device, std::string* port) {
    uint32_t size = h ? kernel::GlobalSize(h) : 0;
    if (size < kDevNamesHeader) return false;
    auto* p = static_cast<const uint8_t*>(kernel::GlobalLock(h));
    if (!p) return false;
    std::string* out[3] = {driver, device, port};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        uint32_t off = static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8));
        if (off < kDevNamesHeader || off >= size) {
            ok = false;
            break;
        }
        // A name runs to its zero or to the end of the block.
        const void* z = std::memchr(p + off, 0, size - off);
        size_t n = z ? static_cast<const uint8_t*>(z) - (p + off) : size - off;
        if (out[i]) out[i]->assign(reinterpret_cast<const char*>(p + off), n);
    }
    kernel::GlobalUnlock(h);
    return ok;
}

int GetDeviceCaps(gdi::HDC dc, int index) {
    // Only this index is answered here, because the printer's kind is known to the Job; a context
    // without a job reports a display.
    if (index == TECHNOLOGY) {
        if (Job* j = JobOf(dc)) return j->printer.plotter ? DT_PLOTTER : DT_RASPRINTER;
        return DT_RASDISPLAY;
    }
    return gdi::GetDeviceCaps(dc, index);
}

namespace {
// Fills the record with the printer: new blocks for its names and settings
// (the old ones freed), and a context when asked for.
bool ChoosePrinter(PRINTDLG* pd, const Printer& p, bool isDefault) {
    kernel::MemHandle names = MakeDevNames(p.driver.c_str(), p.device.c_str(), p.port.c_str(), isDefault);
    kernel::MemHandle mode = kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit,
                                                 static_cast<uint32_t>(sizeof(DEVMODE) + p.driverExtra));
    void* m = mode ? kernel::GlobalLock(mode) : nullptr;
    // Both new blocks must be ready before the old ones are freed, so a failure leaves the
    // caller's record untouched.
    if (!names || !m) {
        if (names) kernel::GlobalFree(names);
        if (mode) kernel::GlobalFree(mode);
        return false;
    }
    std::memcpy(m, &p.current, sizeof(DEVMODE));
    kernel::GlobalUnlock(mode);
    if (pd->hDevNames) kernel::GlobalFree(pd->hDevNames);
    if (pd->hDevMode) kernel::GlobalFree(pd->hDevMode);
    pd->hDevNames = names;
    pd->hDevMode = mode;
    // Stays 0 unless a context is asked for and can be made; the return value does not tell which.
    pd->hDC = 0;
    if (pd->Flags & (PD_RETURNDC | PD_RETURNIC)) pd->hDC = CreateDC(p.driver.c_str(), p.device.c_str(), p.port.c_str(), &p.current);
    return true;
}
} // namespace

// Stands in for the dialog: it checks the record, then either returns the default printer or takes
// the next scripted answer. The error is reset first, so false with an error of 0 means cancelled.
bool PrintDlg(PRINTDLG* pd) {
    g_dialogError = 0;
    if (!pd) return false;
    if (pd->lStructSize != kPrintDlgSize) {
        g_dialogError = CDERR_STRUCTSIZE;
        return false;
    }
    if (printers().empty()) {
        g_dialogError = PDERR_NODEFAULTPRN;
        return false;
    }
    if (pd->Flags & PD_RETURNDEFAULT) {
        // The default is returned in new blocks, so both handles must be empty on entry; otherwise
        // the call is refused.
        if (pd->hDevMode || pd->hDevNames) {
            g_dialogError = PDERR_RETDEFFAILURE;
            return false;
        }
        return ChoosePrinter(pd, printers().front(), true);
    }
    if (g_dialogScript.empty()) return false; // nobody to answer: cancelled
    auto answer = g_dialogScript.front();
    g_dialogScript.pop_front();
    if (answer.second) {
        g_dialogError = answer.second;
        return false;
    }
    Printer* p = ByDevice(answer.first.c_str());
    if (!p) return false;
    // Comparing addresses works because ByDevice points into the same list whose first element is
    // the default printer.
    return ChoosePrinter(pd, *p, p == &printers().front());
}

unsigned long CommDlgExtendedError() { return g_dialogError; }

} // namespace print
