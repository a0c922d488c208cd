// The library's start and exit, and the host's globals.
#include "ui/cvui.h"

#include <iterator>

namespace {

// All but controls are addresses of the host's variables. Where a field is a pointer to a pointer,
// the host can replace the object without calling the setter again, since the address stays the
// same.
struct Globals {
    stBrushes* brushes = nullptr;
    NBDatabase** db = nullptr;
    user::HMENU* fileMenu = nullptr;
    NBApp** app = nullptr;
    unsigned long* helpContext = nullptr;
    char* helpPath = nullptr;
    NBPaletteMgr* paletteMgr = nullptr;
    NBHelpBalloon** balloon = nullptr;
    NBStatusBar** statusBar = nullptr;
    user::HINSTANCE controls = 0;
};

Globals& G() {
    // Made at the first call, so it is ready however early a setter runs.
    static Globals g;
    return g;
}

// The start: the custom-control library must load (a handle of 32 or more),
// or CVUI does not start.
int LibMain(user::HINSTANCE, uint16_t, uint16_t, const char*) {
    // LoadLibrary reports failure by a value below 32. The handle is kept only on success, so Wep
    // frees nothing after a failed start.
    user::HINSTANCE h = user::LoadLibrary("cvocw.dll");
    if (h < 32) return 0;
    G().controls = h;
    return 1;
}

int Wep(int) {
    if (G().controls >= 32) user::FreeLibrary(G().controls);
    // Zeroed so that a second call does not free the library twice.
    G().controls = 0;
    return 1;
}

const user::ExportDef kExports[] = {
    {1, "WEP", reinterpret_cast<user::FARPROC>(Wep)},
};

} // namespace

void CVUIData::SetBrushes(stBrushes* v) { G().brushes = v; }
void CVUIData::SetgpCurrentDB(NBDatabase** v) { G().db = v; }
void CVUIData::SetHFileMenu(user::HMENU* v) { G().fileMenu = v; }
void CVUIData::SetNBAppPtr(NBApp** v) { G().app = v; }
void CVUIData::SetNBHelpContext(unsigned long* v) { G().helpContext = v; }
void CVUIData::SetNBHelpPath(char* v) { G().helpPath = v; }
void CVUIData::SetPaletteMgr(NBPaletteMgr* v) { G().paletteMgr = v; }
void CVUIData::SetPCurrentBalloon(NBHelpBalloon** v) { G().balloon = v; }
void CVUIData::SetStatusBarPtr(NBStatusBar** v) { G().statusBar = v; }

stBrushes* CVUIData::Brushes() { return G().brushes; }
NBDatabase* CVUIData::CurrentDB() { return G().db ? *G().db : nullptr; }
user::HMENU* CVUIData::FileMenuPtr() { return G().fileMenu; }
NBApp* CVUIData::App() { return G().app ? *G().app : nullptr; }
unsigned long* CVUIData::HelpContextPtr() { return G().helpContext; }
const char* CVUIData::HelpPath() { return G().helpPath; }
NBPaletteMgr* CVUIData::PaletteMgr() { return G().paletteMgr; }
// Hands out the address itself, so a caller can also store a balloon there.
NBHelpBalloon** CVUIData::CurrentBalloonPtr() { return G().balloon; }
NBStatusBar* CVUIData::StatusBar() { return G().statusBar ? *G().statusBar : nullptr; }
user::HINSTANCE CVUIData::ControlsModule() { return G().controls; }

user::HINSTANCE CVUIData::HostInstance() {
    NBApp* a = App();
    return a ? a->GetInstance() : 0;
}

user::HWND CVUIData::MainWindow() {
    NBApp* a = App();
    // The window handle is read only when both the application and its window object are there.
    fw::TWindow* w = a ? a->GetMainWindow() : nullptr;
    return w ? w->HWindow : 0;
}

void CVUIData::ResetAll() {
    // The handle comes from the library's own start, not from the host; without it Wep would have
    // nothing to free.
    user::HINSTANCE keep = G().controls;
    G() = Globals{};
    G().controls = keep;
}

extern "C" __attribute__((visibility("default"))) const user::ModuleDef* CvModuleDefinition() {
    static const user::ModuleDef def{"CVUI", LibMain, Wep, kExports, std::size(kExports), nullptr};
    return &def;
}
