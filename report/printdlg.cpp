// The print dialog, the printer names of a PRINTDLG record, capabilities and
// settings asked of the driver, and the test's information context.
#include "report/printdlg.h"

#include "os/cverror.h"
#include "platform/kernel/kalert.h"
#include "ui/cvui.h"

#include <cstring>
#include <string>

namespace cvreport {

namespace {

// Runs the common print dialog on a PRINTDLG record and answers questions about the printer the
// record names. PrinterNamesOf is the usual way in: it gives a record without names those of the
// host's record or of the default printer, and DeviceCapabilitiesOf and InformationContext both
// start from it. RefreshSettings looks nothing up itself, so names and a settings block must
// already be in the record. The test's record g_testPd keeps its handles from call to call until
// ResetTestPrintDlg, while the host's record is only pointed to by g_hostPd and its names are
// copied before use.
const char* const kCaption = "Corvane Organizer";

NBPrintDialog* g_lastDialog = nullptr;
print::PRINTDLG* g_hostPd = nullptr;
print::PRINTDLG g_testPd;
CVErrorInfo g_alertRecord;

// A host text used as a format for one number. The text is never handed to
// printf: its one integer conversion (%d, %u, %x, with or without l) is
// replaced by the number and "%%" by "%"; a text with another conversion, or
// with none, gets the number after it.
std::string FormatWithCode(const std::string& format, unsigned long code) {
    std::string out;
    // With code 7, "Error %u (100%%)" becomes "Error 7 (100%)" and "Failed" becomes "Failed 7". A
    // second conversion also ends in the fallback, which adds the number to the untouched format.
    int conversions = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        size_t j = i + 1;
        if (j < format.size() && format[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        if (j < format.size() && format[j] == 'l') ++j;
        // A percent sign at the very end, or before any other letter, drops what was built so far
        // and returns the whole format with the number after it.
        if (j >= format.size() || !std::strchr("diuxX", format[j])) return format + " " + std::to_string(code);
        char num[32];
        // The code is unsigned, so %d is written with %lu too and never shows a minus sign.
        std::snprintf(num, sizeof num, format[j] == 'x' ? "%lx" : format[j] == 'X' ? "%lX" : "%lu", code);
        out += num;
        ++conversions;
        i = j;
    }
    return conversions == 1 ? out : format + " " + std::to_string(code);
}

// An empty result stands for both no host instance and no such string; Execute takes it as the
// sign to use its built-in text.
std::string HostString(unsigned id) {
    char buf[256] = {};
    user::HINSTANCE host = CVUIData::HostInstance();
    if (host && user::LoadString(host, id, buf, sizeof buf) > 0) return buf;
    return {};
}

// Makes an independent block that the caller must free. Returns 0 for a null or empty source and
// for a failed allocation or lock, after undoing whatever had been locked or allocated by then.
kernel::MemHandle CopyBlock(kernel::MemHandle from) {
    uint32_t size = from ? kernel::GlobalSize(from) : 0;
    if (!size) return 0;
    kernel::MemHandle to = kernel::GlobalAlloc(kernel::kMemMoveable, size);
    void* d = to ? kernel::GlobalLock(to) : nullptr;
    const void* s = d ? kernel::GlobalLock(from) : nullptr;
    if (!s) {
        if (d) kernel::GlobalUnlock(to);
        if (to) kernel::GlobalFree(to);
        return 0;
    }
    std::memcpy(d, s, size);
    kernel::GlobalUnlock(from);
    kernel::GlobalUnlock(to);
    return to;
}

// Zeroing the caller's handle makes a second call on it do nothing.
void FreeBlock(kernel::MemHandle& h) {
    if (h) kernel::GlobalFree(h);
    h = 0;
}

// The names of a record's DEVNAMES.
bool Names(print::PRINTDLG* pd, std::string* driver, std::string* device, std::string* port) {
    // The port may be empty, but driver and device may not: the driver name becomes the file name
    // to load, and both go to the driver calls.
    return pd && pd->hDevNames && print::ReadDevNames(pd->hDevNames, driver, device, port) && !driver->empty() &&
           !device->empty();
}

} // namespace

const char* const kNoDefaultPrinterText =
    "No default printer is installed. Install a printer and make it the default printer, then try again.";
const char* const kPrintDialogErrorText = "The print dialog could not be shown (error %lu).";

// ---- the dialog ----

NBPrintDialog::NBPrintDialog(unsigned long helpId, fw::TWindow* parent, print::PRINTDLG* pd, int reportErrors)
    : NBDialog(helpId, parent, 0), mPrintDlg(pd), mReportErrors(static_cast<int16_t>(reportErrors)) {
    if (pd) {
        pd->lStructSize = print::kPrintDlgSize;
        pd->hwndOwner = parent ? parent->GetHandle() : 0;
    }
    g_lastDialog = this;
}

NBPrintDialog::~NBPrintDialog() {
    // An older dialog destroyed after a newer one was built must not clear the newer one's entry.
    if (g_lastDialog == this) g_lastDialog = nullptr;
}

NBPrintDialog* NBPrintDialog::Last() { return g_lastDialog; }

bool NBPrintDialog::Create() {
    if (mPrintDlg) {
        mPrintDlg->hwndOwner = 0;
        print::PrintDlg(mPrintDlg);
    }
    return true;
}

int NBPrintDialog::Execute() {
    if (!mPrintDlg) return 0;
    if (print::PrintDlg(mPrintDlg)) {
        // The plotter test needs a device context, so it works only when the flags asked the
        // dialog to return one. The default-printer lookup in PrinterNamesOf does not ask, and its
        // printer passes untested.
        if (mPrintDlg->hDC && print::GetDeviceCaps(mPrintDlg->hDC, print::TECHNOLOGY) == print::DT_PLOTTER) {
            if (mReportErrors) {
                CVErrorMgr alerts;
                alerts.AlertUserNow(&g_alertRecord, "Plotters are not supported by Corvane Organizer.", kCaption,
                                    kernel::kMbOk | kernel::kMbIconInformation);
            }
            return 0;
        }
        return 1;
    }
    // An extended error of 0 means the user closed or cancelled the dialog, which is no failure
    // and gets no message.
    unsigned long error = print::CommDlgExtendedError();
    if (mReportErrors && error != 0) {
        std::string text;
        if (error == print::PDERR_NODEFAULTPRN) {
            text = HostString(1228);
            if (text.empty()) text = kNoDefaultPrinterText;
        } else {
            std::string format = HostString(1227);
            text = FormatWithCode(format.empty() ? kPrintDialogErrorText : format, error);
        }
        user::MessageBox(CVUIData::MainWindow(), text.c_str(), kCaption, kernel::kMbOk | kernel::kMbIconExclamation);
    }
    return 0;
}

// ---- printer queries ----

void SetHostPrintDlg(print::PRINTDLG* host) { g_hostPd = host; }
print::PRINTDLG* HostPrintDlg() { return g_hostPd; }

int PrinterNamesOf(printer_names* out, print::PRINTDLG* pd, int reportErrors) {
    if (!pd) return 0;
    if (!pd->hDevNames) {
        if (g_hostPd && g_hostPd != pd && g_hostPd->hDevNames) {
            // A copy, so that this record can later free its names without touching the host's
            // block. The host's DEVMODE is not taken along.
            pd->hDevNames = CopyBlock(g_hostPd->hDevNames);
            if (!pd->hDevNames) return 0;
        } else {
            // The default printer. Only this record's own settings and
            // context are given up; a block it shares with the host's
            // record is the host's and is left alone.
            if (pd->hDevMode && !(g_hostPd && g_hostPd != pd && pd->hDevMode == g_hostPd->hDevMode))
                kernel::GlobalFree(pd->hDevMode);
            // PD_RETURNDEFAULT requires both hDevMode and hDevNames to be null on entry; the names
            // are already known to be null here.
            pd->hDevMode = 0;
            if (pd->hDC && !(g_hostPd && g_hostPd != pd && pd->hDC == g_hostPd->hDC)) print::DeleteDC(pd->hDC);
            pd->hDC = 0;
            pd->Flags = print::PD_RETURNDEFAULT;
            NBPrintDialog dialog(0, nullptr, pd, reportErrors);
            int r = dialog.Execute();
            if (r != 1) return r;
        }
    }
    std::string driver, device, port;
    if (!Names(pd, &driver, &device, &port)) return 0;
    if (out) SetPrinterNames(out, device.c_str(), driver.c_str(), port.c_str());
    return 1;
}

long DeviceCapabilitiesOf(print::PRINTDLG* pd, int capability, void** out, int elementSize) {
    if (out) *out = nullptr;
    printer_names names;
    // This may fill in pd's names as a side effect. Errors stay silent, and the caller sees only
    // -1.
    if (PrinterNamesOf(&names, pd, 0) != 1) return -1;
    print::HDRIVER driver = print::LoadDriver(std::string(names.driver) + ".drv");
    // Values below 32 are error codes, not driver handles, so there is nothing to free on this
    // path.
    if (driver < 32) return -1;
    auto proc = reinterpret_cast<print::DeviceCapabilitiesProc>(print::GetDriverProc(driver, "DeviceCapabilities"));
    long count = -1;
    if (proc) {
        // The first call passes no buffer and only asks for the count; the second one below fills
        // the array.
        count = proc(names.device, names.port, capability, nullptr, nullptr);
        // An array only for a count that makes sense (the caller frees it).
        if (count > 0 && count < 0x10000 && elementSize > 0 && out) {
            // A count of 3 with 4-byte elements gives 12 zeroed bytes. If the allocation fails,
            // the count is still returned while *out stays null, so a caller must test the pointer
            // and not just the count.
            void* array = CVMALLOC(static_cast<size_t>(count) * static_cast<size_t>(elementSize));
            if (array) {
                std::memset(array, 0, static_cast<size_t>(count) * static_cast<size_t>(elementSize));
                proc(names.device, names.port, capability, static_cast<char*>(array), nullptr);
                *out = array;
            }
        }
    }
    print::FreeDriver(driver);
    return count;
}

void RefreshSettings(print::PRINTDLG* pd) {
    std::string driverName, device, port;
    if (!pd || !pd->hDevMode || !Names(pd, &driverName, &device, &port)) return;
    print::HDRIVER driver = print::LoadDriver(driverName + ".drv");
    if (driver < 32) return;
    auto proc = reinterpret_cast<print::ExtDeviceModeProc>(print::GetDriverOrdinal(driver, 90));
    if (proc) {
        // The driver writes its whole record: only into a block that holds it.
        int need = proc(0, driver, nullptr, device.c_str(), port.c_str(), nullptr, nullptr, 0);
        // The first test also turns away zero and negative results, which the cast to unsigned in
        // the second test would otherwise turn into huge sizes.
        if (need >= static_cast<int>(sizeof(print::DEVMODE)) && kernel::GlobalSize(pd->hDevMode) >= static_cast<uint32_t>(need)) {
            if (auto* dm = static_cast<print::DEVMODE*>(kernel::GlobalLock(pd->hDevMode))) {
                proc(0, driver, dm, device.c_str(), port.c_str(), nullptr, nullptr, print::DM_COPY);
                kernel::GlobalUnlock(pd->hDevMode);
            }
        }
    }
    print::FreeDriver(driver);
}

print::PRINTDLG& TestPrintDlg() { return g_testPd; }

gdi::HDC InformationContext() {
    print::PRINTDLG& pd = g_testPd;
    // An existing context is returned as it is, so whoever changes the printer must delete it and
    // zero hDC first, as PrinterSetup does.
    if (pd.hDC) return pd.hDC;
    printer_names names;
    if (PrinterNamesOf(&names, &pd, 1) != 1) return 0;
    RefreshSettings(&pd);
    // The block stays locked until CreateDC has read it. Without settings, or with a block too
    // small for a DEVMODE, dm is null and the driver's defaults apply.
    const print::DEVMODE* dm = pd.hDevMode ? static_cast<const print::DEVMODE*>(kernel::GlobalLock(pd.hDevMode)) : nullptr;
    if (dm && kernel::GlobalSize(pd.hDevMode) < sizeof(print::DEVMODE)) {
        kernel::GlobalUnlock(pd.hDevMode);
        dm = nullptr;
    }
    pd.hDC = print::CreateDC(names.driver, names.device, names.port, dm);
    if (dm) kernel::GlobalUnlock(pd.hDevMode);
    return pd.hDC;
}

int PrinterSetup(fw::TWindow* parent) {
    print::PRINTDLG& pd = g_testPd;
    if (pd.hDC) print::DeleteDC(pd.hDC);
    pd.hDC = 0;
    // What the test had, to put back when the printer chosen is refused.
    kernel::MemHandle oldNames = CopyBlock(pd.hDevNames), oldMode = CopyBlock(pd.hDevMode);
    // The handles are remembered beside the copies because a changed handle is how the code below
    // tells that the dialog replaced a block.
    const kernel::MemHandle namesBefore = pd.hDevNames, modeBefore = pd.hDevMode;
    pd.Flags = print::PD_PRINTSETUP | print::PD_RETURNDC;
    int result;
    {
        NBPrintDialog dialog(667, parent, &pd, 1);
        result = dialog.Execute();
    }
    // A refusal that replaced a block frees the new blocks and puts the copies in; a copy that is
    // 0 leaves that field empty. After a plain cancel with the same handles, or a success, the
    // record keeps its blocks and the copies are freed.
    if (result == 0 && (pd.hDevNames != namesBefore || pd.hDevMode != modeBefore)) {
        if (pd.hDC) print::DeleteDC(pd.hDC);
        pd.hDC = 0;
        FreeBlock(pd.hDevNames);
        FreeBlock(pd.hDevMode);
        pd.hDevNames = oldNames;
        pd.hDevMode = oldMode;
    } else {
        FreeBlock(oldNames);
        FreeBlock(oldMode);
    }
    // After a success the dialog has usually supplied a context already and this returns at once.
    // After a cancel it builds one again for the printer the record still names, since the old one
    // was deleted above.
    InformationContext();
    RefreshSettings(&pd);
    return result;
}

void ResetTestPrintDlg() {
    print::PRINTDLG& pd = g_testPd;
    // The handles must be released before the record is overwritten, because the assignment at the
    // end drops the last reference to them.
    if (pd.hDC) print::DeleteDC(pd.hDC);
    FreeBlock(pd.hDevNames);
    FreeBlock(pd.hDevMode);
    pd = print::PRINTDLG{};
}

} // namespace cvreport
