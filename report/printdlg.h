// The print dialog as a dialog of the library, and what the paper-handling
// test asks of the printer the host has chosen: its names, a device context,
// its settings refreshed from the driver, and capabilities.
#pragma once
#include "platform/print/print.h"
#include "report/paper.h"
#include "ui/dialog.h"

namespace cvreport {

// The common print dialog for a PRINTDLG record. The record stays the
// caller's; the dialog fills it.
class NBPrintDialog : public NBDialog {
public:
    // Sets the record's size and its owner (the parent's window, or none).
    NBPrintDialog(unsigned long helpId, fw::TWindow* parent, print::PRINTDLG* pd, int reportErrors);
    ~NBPrintDialog() override;
    // Without an owner; returns true.
    bool Create() override;
    // 1 when a printer was chosen and it is not a plotter, else 0. With error
    // reports a plotter and a failure with an extended error are told.
    int Execute() override;
    print::PRINTDLG* Record() const { return mPrintDlg; }
    // The dialog built last (null once it is gone).
    static NBPrintDialog* Last();

private:
    print::PRINTDLG* mPrintDlg = nullptr;
    int16_t mReportErrors = 0;
};

// The host's print-dialog record, whose printer the test starts from (kept
// while the test or the instruction page runs).
void SetHostPrintDlg(print::PRINTDLG* host);
print::PRINTDLG* HostPrintDlg();

// The printer names of a record, into the block: from the record's DEVNAMES,
// else a copy of the host's, else the default printer (the record's own
// DEVMODE and context are given up for that; the host's stay the host's).
// 1 on success.
int PrinterNamesOf(printer_names* out, print::PRINTDLG* pd, int reportErrors);
// The driver's count for a capability (DC_DUPLEX, DC_ORIENTATION), -1 when
// the names or the driver cannot be had. With an element size and out, an
// array of count x size bytes is made for the driver to fill (CVFREE it).
long DeviceCapabilitiesOf(print::PRINTDLG* pd, int capability, void** out, int elementSize);
// The record's DEVMODE refreshed from the driver's current settings (by the
// device-mode entry's ordinal 90). Nothing when it lacks names or settings, or
// its settings block is too small for the driver's record.
void RefreshSettings(print::PRINTDLG* pd);

// The test's own record, kept in the library between runs.
print::PRINTDLG& TestPrintDlg();
// The test's device context: made (names, refreshed settings) when it has none.
gdi::HDC InformationContext();
// The test's "Setup..." button: the print set-up dialog for the test's
// record; a printer refused (a plotter) leaves the one it had. The dialog's
// result.
int PrinterSetup(fw::TWindow* parent);
// Gives up the test's record: its blocks and its context.
void ResetTestPrintDlg();

// The texts the dialog shows when the host's string table lacks 1228 or 1227.
extern const char* const kNoDefaultPrinterText;
extern const char* const kPrintDialogErrorText;

} // namespace cvreport
