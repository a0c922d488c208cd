// The selection, progress and password dialogs.
#include "translator/xldialogs.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "db/database/listener.h"
#include "db/database/verifypw.h"
#include "platform/kernel/kalert.h"
#include "translator/xlengine.h"
#include "translator/xlfront.h"

using namespace user;

namespace {

// A null source gives an empty string, and a name longer than kNameSize - 1 characters is cut, so
// `to` must have room for kNameSize bytes and always ends in a zero.
void CopyName(char* to, const char* from) {
    std::snprintf(to, xlate::kNameSize, "%s", from ? from : "");
}

// The password dialog: one edit field; OK keeps what was typed (at most
// eight characters), Cancel nothing.
class CVPasswordDlg : public fw::TDialog {
public:
    // Only the pointers are kept, so baseName and typed must stay valid until the modal dialog has
    // closed. CmOk alone writes to typed; after a cancel the caller finds it as it was.
    CVPasswordDlg(fw::TWindow* parent, bool database, const char* baseName, unsigned char typed[9])
        : fw::TDialog(parent, xlate::kPasswordDialog, xlate::XlateModule()), database_(database),
          baseName_(baseName), typed_(typed) {}
    void SetupWindow() override {
        fw::TDialog::SetupWindow();
        char prompt[xlate::kNameSize + 64];
        std::snprintf(prompt, sizeof prompt, database_ ? "Database password of %s:" : "Supervisor password of %s:",
                      baseName_);
        SetDlgItemText(HWindow, xlate::kPasswordPrompt, prompt);
    }
    void CmOk() override {
        char text[16] = {};
        // The count of 9 includes the closing zero, hence eight characters at most. Because text
        // starts out zeroed, a shorter password leaves typed padded with zeros through all nine
        // bytes.
        GetDlgItemText(HWindow, xlate::kPasswordEdit, text, 9);
        std::memcpy(typed_, text, 9);
        WipePassword(reinterpret_cast<unsigned char*>(text), sizeof text);
        // The field does not keep the password once it has been taken.
        SetDlgItemText(HWindow, xlate::kPasswordEdit, "");
        // The close code 1 is what askPassword takes as an answer; any other code counts as a
        // cancel there.
        CloseWindow(1);
    }

private:
    bool database_;
    const char* baseName_;
    unsigned char* typed_;
};

// Runs a progress dialog modally; its close code.
template <class Progress>
short RunProgress(fw::TWindow* parent, const char* oldName, const char* newName) {
    // Stays 0 if the dialog ends without reaching runAndClose. As 0 is not kTranslated, the
    // selection dialog then treats the translation as not done.
    short code = 0;
    Progress d(parent, oldName, newName, &code);
    d.Execute();
    return code;
}

} // namespace

// ---- the selection dialog ----

cvoOld220Dlg::cvoOld220Dlg(fw::TWindow* parent, CVFileSpec* newName)
    : fw::TDialog(parent, xlate::kSelectDialog, xlate::XlateModule()), fileSpec_(newName) {
    std::memset(oldName_, 0, sizeof oldName_);
    std::memset(newName_, 0, sizeof newName_);
}

void cvoOld220Dlg::SetupWindow() {
    fw::TDialog::SetupWindow();
    displayDBNames();
}

bool cvoOld220Dlg::Find(fw::TEventInfo& ev) {
    using D = cvoOld220Dlg;
    // The zero entry ends the table. These two buttons are looked up first, and whatever they
    // don't match goes on to the base dialog.
    static const fw::TResponseEntry table[] = {
        {WM_COMMAND, xlate::kSelectButton, fw::Dispatch0<D, &D::CmHandleSelect>},
        {WM_COMMAND, xlate::kAddButton, fw::Dispatch0<D, &D::CmHandleAdd20DB>},
        {0, 0, nullptr},
    };
    return fw::SearchEntries(table, ev) || fw::TDialog::Find(ev);
}

void cvoOld220Dlg::displayDBNames() {
    if (!HWindow) return;
    SetDlgItemText(HWindow, xlate::kOldNameText, oldName_);
    SetDlgItemText(HWindow, xlate::kNewNameText, newName_);
    // Control 1 is the OK button, which starts the translation through CanClose. It stays disabled
    // until both names are filled in.
    if (HWND start = GetDlgItem(HWindow, 1)) EnableWindow(start, oldName_[0] && newName_[0]);
}

bool cvoOld220Dlg::getFileName(char* target, const char* filter, const char* title) {
    char file[256];
    // The dialog edits a copy, so target keeps its old value unless the user confirms a file.
    std::snprintf(file, sizeof file, "%s", target);
    OPENFILENAME ofn;
    ofn.hwndOwner = HWindow;
    ofn.filter = filter;
    ofn.filterIndex = 1;
    ofn.file = file;
    ofn.maxFile = sizeof file;
    ofn.initialDir = file;
    ofn.title = title;
    ofn.flags = OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileName(&ofn)) {
        // The extended error is zero when the user merely cancelled, so a message appears only
        // when the common dialog itself failed. Both cases return false.
        if (const unsigned long err = CommDlgExtendedError()) {
            char text[64];
            std::snprintf(text, sizeof text, "Windows common dialog box failure - %ld", long(err));
            xlate::Show(text, kernel::kMbIconExclamation);
        }
        return false;
    }
    CopyName(target, xlate::DatabaseName(file).c_str());
    displayDBNames();
    return true;
}

void cvoOld220Dlg::CmHandleSelect() {
    std::string filter, title;
    getFilterAndTitle(&filter, &title);
    getFileName(oldName_, filter.c_str(), title.c_str());
}

void cvoOld220Dlg::CmHandleAdd20DB() {
    static const char kFilter[] = "CVO 2.0 Databases\0*.gfl\0";
    char chosen[xlate::kNameSize];
    // Works on a copy, so that a cancelled choice or a name that is not unique leaves newName_
    // unchanged. getFileName refreshes the display before chosen has been accepted, which is why
    // it is refreshed again after the final copy.
    CopyName(chosen, newName_);
    if (!getFileName(chosen, kFilter, "New Database Name and Location")) return;
    if (!xlate::NewNameIsUnique(chosen)) return;
    CopyName(newName_, chosen);
    displayDBNames();
}

int64_t cvoOld220Dlg::determineOldDBDiskSpaceUsage() {
    return xlate::OldDatabaseSize(oldName_, ptrToOldFileExtensions());
}

bool cvoOld220Dlg::enoughFreeDiskSpace() {
    return xlate::EnoughFreeDiskSpace(oldName_, ptrToOldFileExtensions(), newName_);
}

void cvoOld220Dlg::setFileSpec() {
    if (fileSpec_) fileSpec_->SetFullPath(newName_);
}

// The whole translation runs inside the close check: the base class's check, then disk space, then
// the modal progress dialog. Any refusal returns false before setFileSpec, so the caller's file
// spec changes only after a success.
bool cvoOld220Dlg::CanClose() {
    if (!fw::TDialog::CanClose() || !enoughFreeDiskSpace()) return false;
    if (runTranslation(this, oldName_, newName_) != xlate::kTranslated) return false;
    setFileSpec();
    return true;
}

void cvoxlateDlg::getFilterAndTitle(std::string* filter, std::string* title) {
    static const char kFilter[] = "CVO 1.0 Databases\0*.mfl\0";
    // Assigning with the array's size keeps the embedded zeros, including the literal's own
    // closing one. A plain C-string assignment would stop after the description and lose the
    // pattern.
    filter->assign(kFilter, sizeof kFilter);
    *title = "1.0 Database Name and Location";
}

const char* const* cvoxlateDlg::ptrToOldFileExtensions() { return xlate::kV10Extensions; }

short cvoxlateDlg::runTranslation(fw::TWindow* parent, char* oldName, char* newName) {
    return RunProgress<CVTranslateV1Dlg>(parent, oldName, newName);
}

void cvoCVAB220Dlg::getFilterAndTitle(std::string* filter, std::string* title) {
    static const char kFilter[] = "Corvane AddressBook Databases\0*.gfl\0";
    filter->assign(kFilter, sizeof kFilter);
    *title = "Corvane AddressBook Database Name and Location";
}

const char* const* cvoCVAB220Dlg::ptrToOldFileExtensions() { return xlate::kCVABExtensions; }

short cvoCVAB220Dlg::runTranslation(fw::TWindow* parent, char* oldName, char* newName) {
    return RunProgress<CVTranslateCVABDlg>(parent, oldName, newName);
}

// ---- the progress dialog ----

CVTranslateDlg::CVTranslateDlg(fw::TWindow* parent, const char* oldName, const char* newName, short* closeCode)
    : NBThermoDialogBase(0xFFFFFFFFul, parent, 7, 1, xlate::kProgressDialog, xlate::kThermoControl,
                         xlate::kStartButton, xlate::XlateModule()),
      oldName_(oldName), newName_(newName), closeCode_(closeCode) {}

void CVTranslateDlg::SetupWindow() {
    NBThermoDialogBase::SetupWindow();
    SetDlgItemText(HWindow, xlate::kNewNameText, newName_);
    SetDlgItemText(HWindow, xlate::kOldNameText, oldName_);
}

// The result is judged before the cancel flag, so a translation that finished counts as translated
// even if cancel was pressed late. For example, code 111 without a cancel closes with 998. The
// caller's variable is set before the window closes.
LRESULT CVTranslateDlg::runAndClose(WPARAM, LPARAM) {
    const CVError rc = doTranslation();
    const short code = rc == 0 ? xlate::kTranslated : Cancelled() ? xlate::kTranslationCancelled : xlate::kTranslationFailed;
    if (closeCode_) *closeCode_ = code;
    CloseWindow(code);
    return 0;
}

short CVTranslateDlg::askPassword(int mode, const char* baseName, unsigned char typed[9]) {
    CVPasswordDlg d(this, mode == ePasswordDatabase, baseName, typed);
    return d.Execute() == 1 ? 0 : 1;
}

// The callers pass the result of a non-throwing new straight in, so null here means out of memory.
// The asker captures this dialog, so the engine must not outlive it; doTranslation ensures that by
// destroying the engine before it returns.
CVError CVTranslateDlg::run(xlate::CVTranslateEngine* engine) {
    if (!engine) return cverr::kNoMemory;
    engine->SetPasswordAsker(
        [this](int mode, const char* baseName, unsigned char typed[9]) { return askPassword(mode, baseName, typed); });
    return engine->translate();
}

CVError CVTranslateV1Dlg::doTranslation() {
    std::unique_ptr<xlate::CVTranslateV10> e(new (std::nothrow) xlate::CVTranslateV10(oldName_, newName_, Feedback()));
    return run(e.get());
}

CVError CVTranslateCVABDlg::doTranslation() {
    std::unique_ptr<xlate::CVTranslateCVAB> e(new (std::nothrow) xlate::CVTranslateCVAB(oldName_, newName_, Feedback()));
    return run(e.get());
}
