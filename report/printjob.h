// The print job: the sheets the page order laid out in the slot store sent
// to the printer, one printer document per pass (two passes when two-sided
// printing is asked for on a printer that cannot print both sides), with the
// optional preview before it, the cancel dialog while it runs and the
// failure messages.
#pragma once
#include "report/cvreport.h"
#include "platform/user/framework.h"

#include <cstdint>

namespace cvreport {

// Templates and controls of the job's dialogs.
enum : int { kCancelTemplate = 3351, kCancelStatus = 3352 };

// 1 to go on, 0 when the user cancelled the file dialog. toFile 0 prints to
// the port (the output name becomes null); an empty name buffer (at least
// 516 bytes, the caller's) is filled by the save-file dialog; a name already
// there is used again without asking.
int GETPRINTTOFILE(user::HWND owner, int toFile, print::DOCINFO* docinfo);

// 0 cancelled in the preview (or the preview could not be shown), 1 printed
// (or tried to), 2 nothing to print or "Change Settings" in the preview. The
// slot store is emptied.
int DOPRINTJOB(fw::TWindow* parent, view_pass* pass);

namespace job {
// Start of a pass (a printer document): false when there is no pass to
// print (no second pass, the user declined, no file name, no printer, the
// document could not start).
bool StartPass();
// End of a pass: false when the document failed. A document that failed or
// was cancelled is aborted, so nothing half-written remains.
bool EndPass();
// The sheet whose first slot is `first`: its panels drawn on the current
// context (the printer, or a preview attached to the output layer).
void PrintSheet(view_pass* pass, int32_t first);
// Shows the message of a failed document start under the caption, unless
// the system has already told the user (the not-reported bit is clear).
void ReportDocumentError(int code, const char* caption);
// The text for a failure code.
const char* DocumentErrorText(int code);
} // namespace job

// The preview of the job's sheets: 0 cancel, 1 print, 2 change settings.
// flags holds one byte per sheet number (flags[n - 1] for sheet n), count
// of them.
int RunPreview(fw::TWindow* parent, view_pass* pass, uint8_t* flags, int count);

} // namespace cvreport
