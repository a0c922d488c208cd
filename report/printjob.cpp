// The print job and its passes, the sheets, the cancel dialog and the
// failure messages.
#include "report/printjob.h"

#include "os/cverror.h"
#include "platform/kernel/kalert.h"
#include "report/preview.h"
#include "report/render.h"

#include <cstring>
#include <vector>

namespace cvreport {

namespace {

using namespace user;

// Prints the laid-out slots of a view pass as one or two printer documents, with a modeless cancel
// dialog open during each. DOPRINTJOB runs the optional preview, then repeats StartPass, a
// PrintSheet for each wanted sheet, and EndPass until StartPass refuses or the user cancels. The
// output layer holds the state these steps share: the pass counter, the error and cancel flags,
// the printer context and the dialog handle. While a pass runs the owner window is disabled, so
// each way out of a started pass has to enable it again.
const char* const kCaption = "Corvane Organizer";
CVErrorInfo g_alertRecord;

// 2 for Cancel, 0 for any other button.
short Alert(const char* text, const char* caption, unsigned style) {
    CVErrorMgr alerts;
    return alerts.AlertUserNow(&g_alertRecord, text, caption, static_cast<unsigned short>(style));
}

// The cancel dialog (modeless, owned by the request's owner window).
int CancelProc(HWND dlg, unsigned msg, WPARAM w, LPARAM) {
    if (msg == WM_INITDIALOG) {
        SetWindowText(dlg, kCaption);
        output::SetUserCancelled(false);
        return 1;
    }
    if (msg == WM_COMMAND && LOWORD(static_cast<uint32_t>(w)) == kernel::kIdCancel) {
        output::SetUserCancelled(true);
        // The owner is enabled before the dialog is destroyed; with the owner still disabled,
        // Windows would hand activation to some other window.
        const HWND owner = output::Request().owner;
        if (owner) EnableWindow(owner, true);
        output::SetCancelDialog(0);
        DestroyWindow(dlg);
        if (owner) {
            InvalidateRect(owner, nullptr, true);
            UpdateWindow(owner);
        }
        return 1;
    }
    return 0;
}

bool CreateCancelDialog() {
    HINSTANCE inst = JobModule()->GetInstance();
    HWND dlg = 0;
    if (const std::vector<uint8_t>* t = FindResource(inst, RT_DIALOG, kCancelTemplate))
        dlg = CreateDialogIndirectParam(inst, t->data(), t->size(), output::Request().owner, CancelProc, 0);
    if (!dlg) {
        Alert("Could not create a Cancel dialog box", nullptr, kernel::kMbOk | kernel::kMbIconStop);
        return false;
    }
    output::SetCancelDialog(dlg);
    return true;
}

void CloseCancelDialog() {
    if (HWND dlg = output::CancelDialog()) {
        // The stored handle is cleared before the window goes. When the cancel button has already
        // closed the dialog the handle is 0 and nothing happens.
        output::SetCancelDialog(0);
        DestroyWindow(dlg);
    }
}

} // namespace

int GETPRINTTOFILE(HWND owner, int toFile, print::DOCINFO* docinfo) {
    if (!docinfo) return 0;
    if (!toFile) {
        docinfo->lpszOutput = nullptr;
        return 1;
    }
    // With no buffer there is nowhere to put a name, so the job goes on without asking. A name
    // typed for the first pass stays in the buffer, which is why the second pass does not ask
    // again.
    if (!docinfo->lpszOutput || *docinfo->lpszOutput) return 1;
    // The host's buffer for the name: 516 bytes.
    OPENFILENAME ofn;
    ofn.hwndOwner = owner;
    ofn.file = const_cast<char*>(docinfo->lpszOutput);
    ofn.maxFile = 516;
    ofn.flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOREADONLYRETURN;
    return GetSaveFileName(&ofn) ? 1 : 0;
}

namespace job {

const char* DocumentErrorText(int code) {
    // Only the low 16 bits count, taken as signed: 65535 selects the same case as -1.
    switch (static_cast<int16_t>(code)) {
    case print::SP_OUTOFDISK: return "Insufficient disk space";
    case print::SP_OUTOFMEMORY: return "Insufficient memory";
    case print::SP_ERROR: return "Could not print";
    case print::SP_APPABORT:
    case print::SP_USERABORT: return "User cancelled printing";
    default: return "General error";
    }
}

void ReportDocumentError(int code, const char* caption) {
    // A result of 0 has the bit clear and so shows nothing, while -1 has every bit set and is
    // reported.
    if (!(code & print::SP_NOTREPORTED)) return; // the system has told the user
    Alert(DocumentErrorText(code), caption, kernel::kMbOk | kernel::kMbIconStop);
}

bool StartPass() {
    // This ends the loop in DOPRINTJOB once the passes are used up.
    if (output::NextPass() > output::Passes()) return false;
    if (output::PassCounter() == 2 &&
        Alert("Wait for printer to finish. Turn over printed pages and reload them into printer. Press Cancel if "
              "you don't want to print the second side.",
              "Prepare to Print Second Side", kernel::kMbOkCancel | kernel::kMbIconInformation) == 2)
        return false;
    print_request& rq = output::Request();
    if (!GETPRINTTOFILE(rq.owner, rq.printToFile, &rq.docinfo)) return false;
    if (!output::PrinterDC()) {
        Alert("Cannot print", nullptr, kernel::kMbOk | kernel::kMbIconStop);
        return false;
    }
    output::SetUserCancelled(false);
    output::SetDocError(false);
    // The returns above have nothing to undo. From here on the owner is disabled, and each failure
    // below must enable it, directly or through EndPass.
    if (rq.owner) EnableWindow(rq.owner, false);
    if (!CreateCancelDialog()) {
        if (rq.owner) EnableWindow(rq.owner, true);
        output::SetDocError(true);
        return false;
    }
    print::SetAbortProc(output::PrinterDC(), &output::AbortProc);
    int job = print::StartDoc(output::PrinterDC(), &rq.docinfo);
    if (job <= 0) {
        // Set before EndPass so that it treats the document as failed. EndPass then also enables
        // the owner and closes the cancel dialog.
        output::SetDocError(true);
        ReportDocumentError(job, "Could not start document");
        EndPass();
        return false;
    }
    gdi::SetBkMode(output::PrinterDC(), gdi::TRANSPARENT);
    output::ResetSheetCount();
    return true;
}

bool EndPass() {
    bool ok = !output::DocError();
    // A failed or cancelled document is aborted (its output removed); only
    // a sound one is ended.
    if (output::EndDocument() <= 0) ok = false;
    // After a cancel, CancelProc has already enabled the owner and closed the dialog.
    if (!PRDIDUSERCANCEL()) {
        const HWND owner = output::Request().owner;
        if (owner) EnableWindow(owner, true);
    }
    CloseCancelDialog();
    return ok;
}

void PrintSheet(view_pass* pass, int32_t first) {
    const uint8_t* raw = pass->slots.Get(first);
    if (!raw) return;
    // The first slot speaks for the whole sheet: its side, 1 for a front and 0 for a back, becomes
    // side number 1 or 2 for the output layer.
    panel_slot slot = panel_slot::Unpack(raw);
    const bool printer = output::CurrentDC() == output::PrinterDC();
    // Only the printer has sheets to start and end; a preview context just gets the mapping for
    // the side.
    if (printer && !output::StartSheet(slot.side ? 1 : 2)) return; // the error flag is set
    if (!printer) output::SetSheetMapping(slot.side ? 1 : 2);
    output::SetTextColor(0);
    output::SetPenWidth(1);
    output::SetLineStyle(0);
    output::SetFillKind(1);
    int32_t s = first;
    for (int r = 0; r < pass->form.down; ++r)
        for (int k = 0; k < pass->form.across; ++k, ++s) {
            // Slots are stored row by row, so s must advance even where a panel is missing. With 3
            // across and 2 down, row 1 column 2 is slot first + 5.
            const uint8_t* p = pass->slots.Get(s);
            if (!p) continue;
            RenderPanel(pass, panel_slot::Unpack(p), r, k);
        }
    if (printer) output::EndSheet();
}

} // namespace job

int DOPRINTJOB(fw::TWindow* parent, view_pass* pass) {
    if (!pass) return 2;
    const int32_t slots = pass->slots.Count();
    if (slots <= 0) {
        Alert("No entries are selected. Nothing will be printed. Please Select entries for printing.", kCaption,
              kernel::kMbOk | kernel::kMbIconInformation);
        return 2;
    }
    const int across = pass->form.across > 0 ? pass->form.across : 1;
    const int down = pass->form.down > 0 ? pass->form.down : 1;
    const int per = across * down;
    const int passes = output::Passes() > 1 ? 2 : 1;
    // With 2 panels across, 1 down, two passes and 16 slots, per is 2 and sheets is 16 / 4 = 4 for
    // each pass.
    const int sheets = static_cast<uint16_t>(slots / (per * passes));
    // One flag per sheet number: the preview unticks a sheet by its number,
    // and a sheet is looked up by the number of its first slot, so the same
    // sheet is skipped on both sides whatever order the sides are sent in.
    std::vector<uint8_t> flags(static_cast<size_t>(sheets) + 1, 1);
    int result = 1;
    report_settings* settings = const_cast<report_settings*>(pass->settings);
    if (settings && settings->preview) result = RunPreview(parent, pass, flags.data(), sheets);
    if (result == 1) {
        if (settings) settings->preview = 0; // no preview furniture on paper
        // Declared outside the pass loop so that the second pass goes on where the first stopped:
        // in the example above, slots 0 to 7 and then 8 to 15. It moves on by per for unticked
        // sheets too, which keeps it on the first slot of a sheet.
        int32_t s = 0;
        while (!PRDIDUSERCANCEL() && job::StartPass()) {
            for (int i = 0; i < sheets && !PRDIDUSERCANCEL(); ++i, s += per) {
                const uint8_t* raw = pass->slots.Get(s);
                if (!raw) break;
                const uint16_t number = panel_slot::Unpack(raw).sheet;
                // A sheet number outside 1 to sheets has no flag of its own and is printed; the
                // range test also keeps the index inside the array.
                const bool wanted = number < 1 || number > sheets || flags[number - 1];
                if (wanted) job::PrintSheet(pass, s);
            }
            job::EndPass();
        }
    }
    // Reached after a cancelled preview as well, so the pages must be laid out again before
    // another job.
    pass->slots.Empty();
    return result;
}

} // namespace cvreport
