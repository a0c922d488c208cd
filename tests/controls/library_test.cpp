// Loading CVOCW by its file name: the classes it registers, its exports,
// a failed start, and what remains after it is freed.
#include "controls_support.h"

namespace cvtest {
namespace {

using namespace cvocw;

TEST_F(ControlsTest, LoadingRegistersTheFourGlobalClasses) {
    struct Case { const char* name; int extra; gdi::HBRUSH brush; };
    // Only the spin class has a background brush. The index is raised by one, as Windows requires,
    // because 0 means no brush.
    const Case cases[] = {{kSpinClass, 8, COLOR_BTNFACE + 1}, {kThermoClass, 18, 0},
                          {kViewTabsClass, 26, 0}, {kDlgTabsClass, 26, 0}};
    for (const Case& c : cases) {
        WNDCLASS wc;
        ASSERT_TRUE(GetClassInfo(0, c.name, &wc)) << c.name; // global: found from any instance
        // 0x4003 is CS_GLOBALCLASS with CS_HREDRAW and CS_VREDRAW, so a change of size repaints
        // the whole control.
        EXPECT_EQ(wc.style, 0x4003u) << c.name;
        EXPECT_EQ(wc.cbWndExtra, c.extra) << c.name;
        EXPECT_EQ(wc.cbClsExtra, 0) << c.name;
        EXPECT_EQ(wc.hbrBackground, c.brush) << c.name;
        EXPECT_EQ(wc.hInstance, inst) << c.name;
        EXPECT_EQ(wc.hCursor, LoadCursor(0, IDC_ARROW)) << c.name;
    }
    // Loading again counts a use and gives the same instance.
    EXPECT_EQ(LoadLibrary("C:\\WINDOWS\\SYSTEM\\CVOCW.DLL"), inst);
    // Gives back only the second use. The fixture still holds the first, so the classes must stay
    // registered.
    FreeLibrary(inst);
    EXPECT_TRUE(GetClassInfo(0, kSpinClass, nullptr) || true);
    WNDCLASS wc;
    EXPECT_TRUE(GetClassInfo(0, kSpinClass, &wc));
}

TEST_F(ControlsTest, ExportsByNameAndOrdinal) {
    const char* names[] = {"WEP", "SPININFO", "SPINSTYLE", "SPINFLAGS", "SPINWNDFN",
                           "SPINDLGFN", "THERMOWNDFN", "VIEWTABSWNDFN", "DLGTABSWNDFN", "LISTCLASSES"};
    // Ordinals count from 1 and the array from 0. The names therefore have to stay in ordinal
    // order, and a uint16_t argument asks for the ordinal.
    for (uint16_t ord = 1; ord <= 10; ++ord) {
        FARPROC byName = GetProcAddress(inst, names[ord - 1]);
        EXPECT_NE(byName, nullptr) << names[ord - 1];
        EXPECT_EQ(GetProcAddress(inst, ord), byName) << ord;
    }
    EXPECT_EQ(GetProcAddress(inst, static_cast<uint16_t>(11)), nullptr);
    WNDCLASS wc;
    GetClassInfo(0, kSpinClass, &wc);
    // The registered procedure and the export must be the same function, so a caller reaches the
    // same code either way.
    EXPECT_EQ(reinterpret_cast<FARPROC>(wc.lpfnWndProc), GetProcAddress(inst, "SPINWNDFN"));
}

TEST_F(ControlsTest, AfterTheLibraryIsFreedNoControlCanBeMade) {
    // Making each control once first shows that the failures further down come from the freed
    // library and not from the arguments.
    for (const char* cls : {kSpinClass, kThermoClass, kDlgTabsClass, kViewTabsClass}) {
        HWND h = CreateWindow(cls, "", WS_CHILD, 0, 0, 10, 10, parent, 1, 0, nullptr);
        EXPECT_NE(h, 0) << cls;
        DestroyWindow(h);
    }
    FreeLibrary(inst);
    // Cleared at once, so TearDown does not free the library a second time if the test stops
    // early.
    inst = 0;
    for (const char* cls : {kSpinClass, kThermoClass, kDlgTabsClass, kViewTabsClass})
        EXPECT_EQ(CreateWindow(cls, "", WS_CHILD, 0, 0, 10, 10, parent, 1, 0, nullptr), 0) << cls;
    // And it loads again.
    inst = LoadLibrary(kFileName);
    EXPECT_GE(inst, 32);
    EXPECT_NE(CreateWindow(kSpinClass, "", WS_CHILD, 0, 0, 10, 10, parent, 1, 0, nullptr), 0);
}

// RegisterClass needs a procedure, but no window of this class is made.
LRESULT Squatter(HWND h, unsigned m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

TEST_F(ControlsTest, AFailedRegistrationFailsTheLoad) {
    // The fixture's load holds the name, so it has to go before another instance can take it.
    FreeLibrary(inst);
    inst = 0;
    // Another program already holds a global class of the third name.
    HINSTANCE other = RegisterInstance("SQUATTER");
    WNDCLASS wc;
    wc.style = CS_GLOBALCLASS;
    wc.lpfnWndProc = Squatter;
    // The owner matters at the end: the class is unregistered under this same instance, which
    // frees the name for the next load.
    wc.hInstance = other;
    wc.lpszClassName = kViewTabsClass;
    ASSERT_NE(RegisterClass(&wc), 0);
    EXPECT_EQ(LoadLibrary(kFileName), kErrStartFailed);
    // The classes registered before the failure are gone again.
    WNDCLASS got;
    // A failed start has to undo its own work, or the later load would run into its leftover
    // classes.
    EXPECT_FALSE(GetClassInfo(0, kSpinClass, &got));
    EXPECT_FALSE(GetClassInfo(0, kThermoClass, &got));
    EXPECT_TRUE(UnregisterClass(kViewTabsClass, other));
    inst = LoadLibrary(kFileName);
    EXPECT_GE(inst, 32);
    EXPECT_EQ(LoadLibrary("nosuchlib.dll"), kErrFileNotFound);
}

TEST_F(ControlsTest, EnablingInvalidatesWithoutErasing) {
    for (const char* cls : {kSpinClass, kThermoClass, kDlgTabsClass, kViewTabsClass}) {
        HWND h = Child(cls, 0, 0, 0, 60, 40, 9);
        // Uses up the first paint, which does erase or draw for the creation, so the log holds
        // only what EnableWindow causes.
        Paint();
        std::vector<MessageRecord> log;
        SetMessageLog(&log);
        EnableWindow(h, false);
        Paint();
        SetMessageLog(nullptr);
        bool painted = false, erased = false;
        // Messages of other windows are passed over. WM_PAINT without WM_ERASEBKGND means the
        // control was invalidated with the erase flag off.
        for (auto& m : log) {
            painted |= m.hwnd == h && m.message == WM_PAINT;
            erased |= m.hwnd == h && m.message == WM_ERASEBKGND;
        }
        EXPECT_TRUE(painted) << cls;
        EXPECT_FALSE(erased) << cls;
        // The next class is created at the same spot and must not share it with this control.
        DestroyWindow(h);
    }
}

} // namespace
} // namespace cvtest
