// CVUI, the interface components of the organizer: dialog bases, smart
// buttons, bitmaps and palettes, the help balloon, the status bar and the
// progress dialog. CVUI keeps no state of the organizer: the host hands it,
// once at start, the addresses of its own globals, and every component reads
// through them at the moment it needs a value. A global that was never set
// is zero, and every step that needs it is skipped without a word.
//
// Programs load the library as "cvui.dll"; its start loads the custom-control
// library "cvocw.dll" and fails (so the load fails) without it.
#pragma once
#include "platform/gdi/gdi.h"
#include "platform/user/framework.h"

#include <cstdint>

class NBDatabase;
class CVDBListener;
class NBPaletteMgr;
class NBHelpBalloon;
class NBStatusBar;

// The library's file name.
constexpr const char* kCvuiFileName = "cvui.dll";

// The host's brush handles; CVUI draws button faces and frames with two.
struct stBrushes {
    static constexpr int kFrame = 3;
    static constexpr int kFace = 4;
    gdi::HBRUSH mBrush[8] = {};
};

// The host's application object as CVUI sees it: the module (its instance
// holds the host's bitmaps, menus, strings and smart-button lists), the main
// window, whether 3-D controls are enabled and the module that provides them,
// and the database listener the host keeps in it.
class NBApp : public fw::TApplication {
public:
    using fw::TApplication::TApplication;
    CVDBListener* GetListener() const { return mListener; }
    void SetListener(CVDBListener* l) { mListener = l; }
    int Ctl3dEnabled() const { return mCtl3dEnabled; }
    user::HINSTANCE Ctl3dModule() const { return mCtl3dModule; }
    void SetCtl3d(int enabled, user::HINSTANCE module) {
        mCtl3dEnabled = enabled;
        mCtl3dModule = module;
    }

private:
    CVDBListener* mListener = nullptr;
    int mCtl3dEnabled = 0;
    user::HINSTANCE mCtl3dModule = 0;
};

// The addresses of the host's globals. The setters store their argument and
// nothing else: nothing is checked or copied, and the host keeps every
// object alive while CVUI may use it. The globals belong to the process.
class CVUIData {
public:
    static void SetBrushes(stBrushes* brushes);
    static void SetgpCurrentDB(NBDatabase** db);
    static void SetHFileMenu(user::HMENU* menu);
    static void SetNBAppPtr(NBApp** app);
    static void SetNBHelpContext(unsigned long* context);
    static void SetNBHelpPath(char* path);
    static void SetPaletteMgr(NBPaletteMgr* mgr);
    static void SetPCurrentBalloon(NBHelpBalloon** balloon);
    static void SetStatusBarPtr(NBStatusBar** bar);

    // The values as they stand now (0 where an address is missing or holds 0).
    static stBrushes* Brushes();
    static NBDatabase* CurrentDB();
    static user::HMENU* FileMenuPtr();
    static NBApp* App();
    static unsigned long* HelpContextPtr();
    static const char* HelpPath();
    static NBPaletteMgr* PaletteMgr();
    static NBHelpBalloon** CurrentBalloonPtr();
    static NBStatusBar* StatusBar();
    // The host's instance and main window (0 without the application object).
    static user::HINSTANCE HostInstance();
    static user::HWND MainWindow();
    // The module handle of the custom-control library, kept by the start.
    static user::HINSTANCE ControlsModule();
    // Back to the state at load: every global zero (for tests).
    static void ResetAll();
};
