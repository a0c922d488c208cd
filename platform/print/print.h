// Virtual printers in the manner of the Windows printer drivers: each is
// described by a settings file of our own, is "loaded" by its driver's file
// name, answers the device-mode and capability entries on the 68-byte
// DEVMODE, makes printer contexts, answers the escapes it is said to have,
// and prints each document as one PDF file. A seam makes any job call fail
// with a chosen code, and the common print dialog answers from a script.
//
// Settings file (lines "Key=value"; "#" or ";" starts a comment):
//   Device=Virtual Laser          device name (at most 31 characters)
//   Driver=VLASER                 the driver is "loaded" as VLASER.DRV
//   Port=LPT1:
//   Resolution=300,300            dots an inch across and down
//   Paper=1,8500,11000,250,250    DMPAPER code, physical width and length,
//                                 printing offset across and down (thousandths
//                                 of an inch); one line per paper size, the
//                                 first is the default paper
//   Escapes=QUERYESCSUPPORT,GETPHYSPAGESIZE,GETPRINTINGOFFSET,DRAWPATTERNRECT
//   Duplex=1                      the printer prints both sides
//   Landscape=90                  the turn of landscape pages (90 or 270; 0 none)
//   Technology=raster             or plotter
//   Output=/some/dir              where documents sent to the port are written
//   DriverExtra=0                 bytes of the driver's own after the DEVMODE
#pragma once
#include "platform/gdi/gdi.h"
#include "platform/kernel/kmemory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace print {

// The device mode of the printers: 68 bytes, fields as the drivers keep them.
#pragma pack(push, 1)
struct DEVMODE {
    char dmDeviceName[32] = {};
    uint16_t dmSpecVersion = 0;
    uint16_t dmDriverVersion = 0;
    uint16_t dmSize = 0;
    uint16_t dmDriverExtra = 0;
    uint32_t dmFields = 0;
    int16_t dmOrientation = 0;
    int16_t dmPaperSize = 0;
    int16_t dmPaperLength = 0; // tenths of a millimetre
    int16_t dmPaperWidth = 0;
    int16_t dmScale = 0;
    int16_t dmCopies = 0;
    int16_t dmDefaultSource = 0;
    int16_t dmPrintQuality = 0;
    int16_t dmColor = 0;
    int16_t dmDuplex = 0;
    int16_t dmYResolution = 0;
    int16_t dmTTOption = 0;
};
#pragma pack(pop)
static_assert(sizeof(DEVMODE) == 68, "the device mode is 68 bytes");

constexpr uint32_t DM_ORIENTATION = 0x0001, DM_PAPERSIZE = 0x0002, DM_PAPERLENGTH = 0x0004,
                   DM_PAPERWIDTH = 0x0008, DM_SCALE = 0x0010, DM_COPIES = 0x0100,
                   DM_DEFAULTSOURCE = 0x0200, DM_PRINTQUALITY = 0x0400, DM_COLOR = 0x0800,
                   DM_DUPLEX = 0x1000;
constexpr int16_t DMORIENT_PORTRAIT = 1, DMORIENT_LANDSCAPE = 2;
constexpr int16_t DMPAPER_LETTER = 1, DMPAPER_A4 = 9, DMPAPER_A5 = 11, DMPAPER_USER = 256;
constexpr int16_t DMDUP_SIMPLEX = 1, DMDUP_VERTICAL = 2, DMDUP_HORIZONTAL = 3;

// Modes of the device-mode entry.
constexpr unsigned DM_UPDATE = 1, DM_COPY = 2, DM_PROMPT = 4, DM_MODIFY = 8;
constexpr int IDOK = 1;

// Capabilities.
constexpr int DC_DUPLEX = 7, DC_ORIENTATION = 17;

// Escapes.
constexpr int QUERYESCSUPPORT = 8, GETPHYSPAGESIZE = 12, GETPRINTINGOFFSET = 13,
              DRAWPATTERNRECT = 25;
struct PRECT_STRUCT {
    gdi::POINT prPosition; // device dots
    gdi::POINT prSize;
    uint16_t prStyle = 0;   // 0 black rule, 1 white rule, 2 grey scale, 3 the pattern brush
    uint16_t prPattern = 0; // grey scale: percent of black
};

// Job results.
constexpr int SP_ERROR = -1, SP_APPABORT = -2, SP_USERABORT = -3, SP_OUTOFDISK = -4,
              SP_OUTOFMEMORY = -5;
// Set in a failure code the system has not yet told the user about.
constexpr int SP_NOTREPORTED = 0x4000;

struct DOCINFO {
    int16_t cbSize = 10;
    const char* lpszDocName = nullptr;
    const char* lpszOutput = nullptr; // a file to print to; null: the port
};

// Installs a virtual printer from its settings file's text; false (and
// nothing installed) when a required key is missing or malformed. A printer of
// the same device name is replaced.
bool InstallPrinter(const std::string& settingsText);
bool InstallPrinterFile(const std::string& path);
void RemoveAllPrinters();
// The installed printers' device names, in installation order.
std::vector<std::string> PrinterNames();

// Drivers, "loaded" by file name (driver name + ".DRV", any case). A handle
// below 32 is an error (2: no such driver).
using HDRIVER = unsigned;
HDRIVER LoadDriver(const std::string& fileName);
void FreeDriver(HDRIVER driver);
using ExtDeviceModeProc = int (*)(uint16_t owner, HDRIVER driver, DEVMODE* out, const char* device,
                                  const char* port, const DEVMODE* in, const char* profile,
                                  unsigned mode);
using DeviceCapabilitiesProc = long (*)(const char* device, const char* port, int index, char* out,
                                        const DEVMODE* devmode);
// The entry of that name ("EXTDEVICEMODE", "DeviceCapabilities") or null.
void* GetDriverProc(HDRIVER driver, const char* name);
// Entry 90 is the device-mode entry too.
void* GetDriverOrdinal(HDRIVER driver, int ordinal);

// The device-mode entry: mode 0 answers the buffer size (68 + driver extra);
// DM_COPY writes the printer's settings (with in's fields merged in under
// DM_MODIFY) to out; DM_UPDATE keeps them as the printer's settings. A paper
// code the printer has not is replaced by its default paper. IDOK, or
// a negative value for an unknown device or a bad buffer.
int ExtDeviceMode(uint16_t owner, HDRIVER driver, DEVMODE* out, const char* device, const char* port,
                  const DEVMODE* in, const char* profile, unsigned mode);
long DeviceCapabilities(const char* device, const char* port, int index, char* out,
                        const DEVMODE* devmode);

// A printer context (0 for an unknown device or driver): its pages are the
// devmode's paper (the printer's default without one) turned by its
// orientation, in dots, and each document becomes a PDF file.
gdi::HDC CreateDC(const char* driver, const char* device, const char* port, const DEVMODE* devmode);
bool DeleteDC(gdi::HDC dc); // a printer context or any other
// Answers the escapes the printer has (QUERYESCSUPPORT with an int16_t
// escape number in); 0 for an escape it does not have.
int Escape(gdi::HDC dc, int escape, int inSize, const void* in, void* out);

using ABORTPROC = bool (*)(gdi::HDC dc, int code);
int SetAbortProc(gdi::HDC dc, ABORTPROC proc);
int StartDoc(gdi::HDC dc, const DOCINFO* info); // a job number > 0, or an SP_ code
int StartPage(gdi::HDC dc);
int EndPage(gdi::HDC dc);  // calls the abort procedure; SP_APPABORT when it says stop
int EndDoc(gdi::HDC dc);
int AbortDoc(gdi::HDC dc); // the document's file is deleted

// The file the last document of a context went to, and the documents
// finished since the printers were installed.
std::string LastOutputFile(gdi::HDC dc);
std::vector<std::string> FinishedDocuments();
// The last device mode a context was made with, and the last one handed in
// to the device-mode entry to be merged.
DEVMODE LastDevMode();
DEVMODE LastDevModeIn();

// Fault seam: the next call of that name ("StartDoc", "StartPage", "EndPage",
// "EndDoc", "CreateDC", "ExtDeviceMode") fails with code (skip calls pass first).
void FailCall(const std::string& call, int code, int skip = 0);
void ClearFailures();

// The common print dialog, scripted. Its record, as the dialog reads and
// fills it: the printer chosen comes back as two movable memory blocks, the
// device names (DEVNAMES) and the settings (DEVMODE), and with PD_RETURNDC a
// printer context. The caller owns the blocks and the context it gets.
constexpr uint32_t PD_PRINTSETUP = 0x0040, PD_RETURNDC = 0x0100, PD_RETURNIC = 0x0200,
                   PD_RETURNDEFAULT = 0x0400;
// Extended errors (CommDlgExtendedError).
constexpr unsigned long CDERR_STRUCTSIZE = 0x0001, PDERR_NODEVICES = 0x1007, PDERR_NODEFAULTPRN = 0x1008,
                        PDERR_RETDEFFAILURE = 0x1009;
constexpr uint32_t kPrintDlgSize = 52; // the size the dialog expects in lStructSize
struct PRINTDLG {
    uint32_t lStructSize = 0;
    uint16_t hwndOwner = 0;
    kernel::MemHandle hDevMode = 0;
    kernel::MemHandle hDevNames = 0;
    gdi::HDC hDC = 0;
    uint32_t Flags = 0;
    uint16_t nFromPage = 0, nToPage = 0, nMinPage = 0, nMaxPage = 0, nCopies = 0;
    uint16_t hInstance = 0;
};

// DEVNAMES: four words (offsets of the driver, device and port names from the
// block's start, and 1 when this is the default printer), then the names.
constexpr uint16_t DN_DEFAULTPRN = 1;
constexpr uint32_t kDevNamesHeader = 8;
// A new movable block holding the three names; 0 when none can be had.
kernel::MemHandle MakeDevNames(const char* driver, const char* device, const char* port, bool isDefault);
// The three names of a DEVNAMES block, each read only within the block; false
// for a bad handle, a block shorter than its header or an offset outside it.
bool ReadDevNames(kernel::MemHandle h, std::string* driver, std::string* device, std::string* port);

// Device capabilities of a context (gdi::GetDeviceCaps for the rest):
// TECHNOLOGY answers DT_PLOTTER or DT_RASPRINTER for a printer context.
constexpr int TECHNOLOGY = 2;
constexpr int DT_PLOTTER = 0, DT_RASDISPLAY = 1, DT_RASPRINTER = 2;
int GetDeviceCaps(gdi::HDC dc, int index);

// Answers of the next dialogs, in order: a printer's device name chooses it,
// "" cancels, and a number given with ScriptPrintDialogError fails with that
// extended error. PD_RETURNDEFAULT answers without a script: the first
// printer installed (PDERR_NODEFAULTPRN with none, PDERR_RETDEFFAILURE when
// the record already holds a block). With no printer installed the dialog
// fails with PDERR_NODEFAULTPRN before it takes an answer. Blocks the record
// holds are replaced by new ones (the old ones freed) when a printer is chosen.
void ScriptPrintDialog(const std::string& printerOrEmpty);
void ScriptPrintDialogError(unsigned long extendedError);
void ClearPrintDialogScript();
size_t PrintDialogAnswersLeft();
bool PrintDlg(PRINTDLG* pd); // false when cancelled or failed
unsigned long CommDlgExtendedError();

} // namespace print
