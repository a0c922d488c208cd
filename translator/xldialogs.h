// The translator's windows: the selection dialog (resource 2000) in which
// the user picks the old database and names the new one, the progress
// dialog (resource 2010) that runs the engine, and the password dialog the
// final open asks through, owned by the progress dialog.
#pragma once
#include <cstdint>
#include <string>

#include "os/cverror.h"
#include "os/cvfilespec.h"
#include "ui/thermo.h"

namespace xlate {

// Resources of the library.
constexpr int kSelectDialog = 2000, kProgressDialog = 2010, kPasswordDialog = 2020;
// Selection dialog controls.
constexpr int kOldNameText = 101, kNewNameText = 102, kSelectButton = 105, kAddButton = 106, kInstruction = 107;
// Progress dialog controls.
constexpr int kThermoControl = 103, kStartButton = 104;
// Password dialog controls.
constexpr int kPasswordEdit = 201, kPasswordPrompt = 202;
constexpr unsigned kNameSize = 512;
// runAndClose's close codes.
constexpr short kTranslated = 1, kTranslationCancelled = 2, kTranslationFailed = 998;

// The library's module object (made by its start; null before) and its
// error record (module path, instance and release).
fw::TModule* XlateModule();
CVErrorInfo& XlateErrorInfo();

} // namespace xlate

// The abstract selection dialog. Names are kept without extension and in
// lower case.
class cvoOld220Dlg : public fw::TDialog {
public:
    // newName (may be null) receives the new database's name when a
    // translation has succeeded.
    cvoOld220Dlg(fw::TWindow* parent, CVFileSpec* newName);
    bool CanClose() override;
    // The filter (description, zero, pattern, zero, zero) and title of the
    // open-file dialog for the old database.
    virtual void getFilterAndTitle(std::string* filter, std::string* title) = 0;
    // The old database's ten extensions.
    virtual const char* const* ptrToOldFileExtensions() = 0;
    // Runs the progress dialog modally; its close code.
    virtual short runTranslation(fw::TWindow* parent, char* oldName, char* newName) = 0;
    void SetupWindow() override;
    bool Find(fw::TEventInfo& ev) override;

    void CmHandleSelect();
    void CmHandleAdd20DB();
    const char* OldName() const { return oldName_; }
    const char* NewName() const { return newName_; }

protected:
    void displayDBNames();
    // Runs the open-file dialog on target (kNameSize bytes); true when a
    // name was chosen (then kept in target without extension, lower-case).
    bool getFileName(char* target, const char* filter, const char* title);
    int64_t determineOldDBDiskSpaceUsage();
    bool enoughFreeDiskSpace();
    void setFileSpec();

    CVFileSpec* fileSpec_;
    char oldName_[xlate::kNameSize];
    char newName_[xlate::kNameSize];
};

// Version 1 organizer databases.
class cvoxlateDlg : public cvoOld220Dlg {
public:
    using cvoOld220Dlg::cvoOld220Dlg;
    void getFilterAndTitle(std::string* filter, std::string* title) override;
    const char* const* ptrToOldFileExtensions() override;
    short runTranslation(fw::TWindow* parent, char* oldName, char* newName) override;
};

// Address-book databases.
class cvoCVAB220Dlg : public cvoOld220Dlg {
public:
    using cvoOld220Dlg::cvoOld220Dlg;
    void getFilterAndTitle(std::string* filter, std::string* title) override;
    const char* const* ptrToOldFileExtensions() override;
    short runTranslation(fw::TWindow* parent, char* oldName, char* newName) override;
};

namespace xlate {
class CVTranslateEngine;
}

// The progress dialog: runs the engine once it has been drawn and closes
// with 1 (translated), 2 (cancelled or closed by the user) or 998 (failed),
// stored in the caller's variable too.
class CVTranslateDlg : public NBThermoDialogBase {
public:
    CVTranslateDlg(fw::TWindow* parent, const char* oldName, const char* newName, short* closeCode);
    void SetupWindow() override;
    user::LRESULT runAndClose(user::WPARAM, user::LPARAM) override;
    // The translation; 0 or its result code (111 when the engine cannot be
    // made).
    virtual CVError doTranslation() = 0;
    // The final open's password questions (mode 1 the database's password,
    // 0 the Supervisor's), in a modal dialog owned by this one: 0 with the
    // password typed, 1 when cancelled.
    short askPassword(int mode, const char* baseName, unsigned char typed[9]);

protected:
    // Runs an engine with this dialog's feedback and password question.
    CVError run(xlate::CVTranslateEngine* engine);

    const char* oldName_;
    const char* newName_;
    short* closeCode_;
};

class CVTranslateV1Dlg : public CVTranslateDlg {
public:
    using CVTranslateDlg::CVTranslateDlg;
    CVError doTranslation() override;
};

class CVTranslateCVABDlg : public CVTranslateDlg {
public:
    using CVTranslateDlg::CVTranslateDlg;
    CVError doTranslation() override;
};

// RUNTRANSLATION (export 21): the version 1 selection dialog, run modally
// over the host's window; always 0.
extern "C" int16_t RUNTRANSLATION(user::HWND parent);
