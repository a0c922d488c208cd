// The preview of a print job: the sheets as they will be printed, front and
// back, zoomed and scrolled; sheets can be unticked so they are not printed.
#pragma once
#include "report/printjob.h"
#include "ui/dialog.h"

namespace cvreport {

enum : int {
    kPreviewTemplate = 3331, kFrontRadio = 3332, kBackRadio = 3333, kFirstPageButton = 3334,
    kPreviousPageButton = 3335, kNextPageButton = 3336, kLastPageButton = 3337, kPageArea = 3338,
    kSheetText = 3339, kChangeSettingsButton = 3340, kZoomBar = 3341, kHorzPageBar = 3342, kVertPageBar = 3343,
    kZoomLabel = 3344, kSheetPrintedBox = 3345, kControlPanel = 3346
};

// The library's module with the job's templates (the cancel dialog and the
// preview) added.
fw::TModule* JobModule();

// What the preview shows and has applied (kept in the library's data, reset
// by each set-up).
struct preview_state {
    view_pass* pass = nullptr;
    uint8_t* flags = nullptr;
    int flagCount = 0;
    int sheets = 0, sides = 1;
    int sheet = 1, side = 1; // side 1 front, 0 back
    long lastKey = -1;
    int zoom = 100, lastZoom = 0;
    int scrollX = 0, scrollY = 0, lastScrollX = -1, lastScrollY = -1;
    int rangeX = 0, rangeY = 0;
    user::HWND page = 0;
    user::WNDPROC oldProc = nullptr;
    int repaints = 0; // the page area invalidated (for tests)
};
const preview_state& PreviewState();

class PreviewDlg : public NBDialog {
public:
    PreviewDlg(fw::TWindow* parent, view_pass* pass, uint8_t* flags, int flagCount);
    void SetupWindow() override;
    void Print();
    void ChangeSettings();
    void CmCancel() override;
    void CheckDoSheet();
    void FrontSide();
    void BackSide();
    void FirstPage();
    void PreviousPage();
    void NextPage();
    void LastPage();
    void EvHScroll(user::WPARAM code, user::LPARAM l);
    void EvVScroll(user::WPARAM code, user::LPARAM l);
    bool Find(fw::TEventInfo& ev) override;

private:
    void ShowSheet();
    void Apply();
};

} // namespace cvreport
