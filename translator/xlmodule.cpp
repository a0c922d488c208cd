// The library's start and exit, its resources (the dialog templates) and
// its export RUNTRANSLATION.
#include <dlfcn.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "platform/kernel/kresource.h"
#include "translator/xldialogs.h"
#include "ui/cvui.h"

using namespace user;

namespace {

// The library's version resource: file version 2.0, release 0.1.
const kernel::VersionInfo kVersion{2, 0, 0, 1};

// State shared by the start code, the accessors and the export; LibMain fills it.
struct Globals {
    std::unique_ptr<fw::TModule> module;
    std::string path;
    CVErrorInfo errors;
};

// Built on the first call, so it is ready whenever LibMain runs, regardless of the order in which
// static objects are set up.
Globals& G() {
    static Globals g;
    return g;
}

// Builds the three dialog templates in memory and returns each as bytes under its dialog number.
// Controls numbered -1 are captions and frames that code does not look up; the empty texts with a
// number of their own are there to be filled at run time.
std::vector<ResourceDef> MakeResources() {
    const uint32_t dialog = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_MODALFRAME;
    const uint32_t child = WS_CHILD | WS_VISIBLE;
    std::vector<ResourceDef> out;

    DialogTemplate select(dialog, 20, 20, 260, 150, "Corvane Organizer 1.0 to 2.0 Translator", 8, "MS Sans Serif");
    select.Item("BUTTON", "Corvane Organizer Version 1 Database", -1, child | BS_GROUPBOX, 6, 4, 248, 34)
        .Item("STATIC", "", xlate::kOldNameText, child | SS_LEFT, 12, 18, 180, 10)
        .Item("BUTTON", "&Select", xlate::kSelectButton, child | WS_TABSTOP | BS_PUSHBUTTON, 200, 16, 48, 14)
        .Item("BUTTON", "Corvane Organizer Version 2 Database", -1, child | BS_GROUPBOX, 6, 42, 248, 34)
        .Item("STATIC", "", xlate::kNewNameText, child | SS_LEFT, 12, 56, 180, 10)
        .Item("BUTTON", "&Add", xlate::kAddButton, child | WS_TABSTOP | BS_PUSHBUTTON, 200, 54, 48, 14)
        .Item("STATIC",
              "Choose the version 1 database you would like to translate, then add the version 2 database that will "
              "receive the data.",
              xlate::kInstruction, child | SS_LEFT, 6, 82, 248, 30)
        .Item("BUTTON", "Start &Conversion", 1, child | WS_TABSTOP | BS_DEFPUSHBUTTON, 60, 124, 70, 16)
        .Item("BUTTON", "Cancel", 2, child | WS_TABSTOP | BS_PUSHBUTTON, 140, 124, 60, 16);
    out.push_back({RT_DIALOG, xlate::kSelectDialog, select.Bytes()});

    // The start button measures one unit by one and has neither caption nor tab stop, so the user
    // sees practically nothing of it and cannot tab to it.
    DialogTemplate progress(dialog, 30, 30, 220, 100, "Conversion Progress", 8, "MS Sans Serif");
    progress.Item("STATIC", "Converting:", -1, child | SS_LEFT, 6, 6, 40, 10)
        .Item("STATIC", "", xlate::kOldNameText, child | SS_LEFT, 50, 6, 164, 10)
        .Item("STATIC", "To:", -1, child | SS_LEFT, 6, 18, 40, 10)
        .Item("STATIC", "", xlate::kNewNameText, child | SS_LEFT, 50, 18, 164, 10)
        .Item("CVOThermo", "", xlate::kThermoControl, child, 6, 32, 208, 36)
        .Item("BUTTON", "", xlate::kStartButton, child | BS_OWNERDRAW, 0, 0, 1, 1)
        .Item("BUTTON", "Cancel", 2, child | WS_TABSTOP | BS_OWNERDRAW, 80, 76, 60, 16);
    out.push_back({RT_DIALOG, xlate::kProgressDialog, progress.Bytes()});

    DialogTemplate password(dialog, 40, 40, 180, 64, "CVO Translation Utility", 8, "MS Sans Serif");
    password.Item("STATIC", "", xlate::kPasswordPrompt, child | SS_LEFT, 6, 6, 168, 10)
        .Item("EDIT", "", xlate::kPasswordEdit, child | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 6, 20, 168, 12)
        .Item("BUTTON", "OK", 1, child | WS_TABSTOP | BS_DEFPUSHBUTTON, 40, 42, 44, 14)
        .Item("BUTTON", "Cancel", 2, child | WS_TABSTOP | BS_PUSHBUTTON, 96, 42, 44, 14);
    out.push_back({RT_DIALOG, xlate::kPasswordDialog, password.Bytes()});
    return out;
}

// The start: the module's file name and version resource go into the
// library's error record; the module object is made once.
int LibMain(HINSTANCE inst, uint16_t, uint16_t, const char*) {
    // Any return of 0 below reports a failed start; what was stored in the globals up to then
    // stays there.
    Globals& g = G();
    Dl_info info{};
    // The address of a function inside this library makes dladdr give the library's own file
    // rather than the host program's.
    if (!dladdr(reinterpret_cast<void*>(&LibMain), &info) || !info.dli_fname) return 0;
    // Cut to one less than kNameSize, which leaves room for the closing zero in a buffer of that
    // size.
    g.path.assign(info.dli_fname, strnlen(info.dli_fname, xlate::kNameSize - 1));
    // The version resource belongs to the module the loader registered for
    // this instance (under the library's name).
    const kernel::ModuleHandle version = kernel::RegisterModule("CVOXLATE", nullptr, 0, &kVersion);
    kernel::VersionInfo v;
    if (!version || !kernel::GetVersionInfo(version, &v)) return 0;
    // The release: the low words of the most and least significant halves
    // of the file version.
    g.errors.minorVersion = v.minor;
    g.errors.release = v.build;
    // The path lives in the globals, so this text stays valid only as long as the path is not
    // assigned again.
    g.errors.moduleName = g.path.c_str();
    g.errors.instance = version;
    // A repeated start keeps the existing module object and only gives it the new instance. A
    // failed allocation leaves it null, which makes the start fail.
    if (!g.module) g.module.reset(new (std::nothrow) fw::TModule("cvoxlate", inst));
    if (g.module) g.module->SetInstance(inst);
    return g.module ? 1 : 0;
}

int Wep(int) { return 1; }

// A window object for the host's window that leaves the window alone when
// it goes.
class HostWindow : public fw::TWindow {
public:
    explicit HostWindow(HWND hwnd) : fw::TWindow(nullptr) { HWindow = hwnd; }
    // This body runs before the base destructor, which therefore finds no handle to act on.
    ~HostWindow() override { HWindow = 0; }
};

int16_t RunTranslationEntry(HWND parent) { return RUNTRANSLATION(parent); }

// Each row ties an export's number and name to its function. The casts drop the argument types, so
// a caller must use the function's real signature.
const ExportDef kExports[] = {
    {1, "WEP", reinterpret_cast<FARPROC>(Wep)},
    {21, "RUNTRANSLATION", reinterpret_cast<FARPROC>(RunTranslationEntry)},
};

} // namespace

// Null until LibMain has made the module, so callers have to test it, as RUNTRANSLATION does.
fw::TModule* xlate::XlateModule() { return G().module.get(); }
CVErrorInfo& xlate::XlateErrorInfo() { return G().errors; }

// Runs the selection dialog to its end and then returns 0, whether the user cancelled, a
// translation ran or the application object could not be made; the result tells the caller nothing
// about the outcome.
extern "C" int16_t RUNTRANSLATION(HWND parent) {
    // The caller's application object, or one for this call.
    std::unique_ptr<NBApp> own;
    // Declared first, the application object made for this call is destroyed last, after the
    // dialog and the window wrapper that may rely on it.
    if (!CVUIData::App()) {
        own.reset(new (std::nothrow) NBApp("cvoxlate", xlate::XlateModule() ? xlate::XlateModule()->GetInstance() : 0));
        if (!own) return 0;
    }
    std::unique_ptr<HostWindow> wrapper;
    // A window the framework does not know gets a temporary wrapper. With a null parent, or if the
    // wrapper cannot be allocated, the dialog is opened without an owner.
    fw::TWindow* owner = fw::TWindow::FromHandle(parent);
    if (!owner && parent) {
        wrapper.reset(new (std::nothrow) HostWindow(parent));
        owner = wrapper.get();
    }
    // The dialog is given this object's address, so it is declared outside the inner block and
    // outlives the dialog.
    CVFileSpec spec;
    {
        cvoxlateDlg dialog(owner, &spec);
        dialog.Execute();
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) const ModuleDef* CvModuleDefinition() {
    // The definition holds a pointer to this list, so both are static: they are built on the first
    // call, and later calls return the same address.
    static const std::vector<ResourceDef> resources = MakeResources();
    static const ModuleDef def{"CVOXLATE", LibMain, Wep, kExports, std::size(kExports), &resources};
    return &def;
}
