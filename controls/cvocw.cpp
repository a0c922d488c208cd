// The library's start and exit, its class registration and its exports.
#include "controls/cvocwimpl.h"

namespace cvocw::impl {

user::HINSTANCE g_instance = 0;

void Notify(HWND hwnd, unsigned code) {
    HWND parent = user::GetParent(hwnd);
    if (parent)
        user::SendMessage(parent, user::WM_COMMAND, static_cast<WPARAM>(user::GetDlgCtrlID(hwnd)),
                          user::MAKELONG(hwnd, code));
}

namespace {

struct ClassDef {
    const char* name;
    user::WNDPROC proc;
    int extra;
    gdi::HBRUSH brush;
};
const ClassDef kClasses[] = {
    {kSpinClass, SpinWndFn, 8, user::COLOR_BTNFACE + 1},
    {kThermoClass, ThermoWndFn, 18, 0},
    {kViewTabsClass, ViewTabsWndFn, 26, 0},
    {kDlgTabsClass, DlgTabsWndFn, 26, 0},
};

// The start: every class registered in order. At the first failure the
// classes registered before it are unregistered again and the start fails,
// which fails the load.
int LibMain(user::HINSTANCE inst, uint16_t, uint16_t heapSize, const char*) {
    // A Windows library unlocked its data segment here when it had a local
    // heap; a shared object's data needs nothing of the kind.
    (void)heapSize;
    g_instance = inst;
    for (size_t i = 0; i < std::size(kClasses); ++i) {
        user::WNDCLASS wc;
        wc.style = user::CS_GLOBALCLASS | user::CS_HREDRAW | user::CS_VREDRAW;
        wc.lpfnWndProc = kClasses[i].proc;
        wc.cbClsExtra = 0;
        wc.cbWndExtra = kClasses[i].extra;
        wc.hInstance = inst;
        wc.hCursor = user::LoadCursor(0, user::IDC_ARROW);
        wc.hbrBackground = kClasses[i].brush;
        wc.lpszClassName = kClasses[i].name;
        if (!user::RegisterClass(&wc)) {
            for (size_t j = 0; j < i; ++j) user::UnregisterClass(kClasses[j].name, inst);
            return 0;
        }
    }
    return 1;
}

// The exit hook, whether the system is ending or the library is being freed.
int Wep(int) {
    const char* order[] = {kSpinClass, kThermoClass, kDlgTabsClass, kViewTabsClass};
    for (const char* name : order) user::UnregisterClass(name, g_instance);
    return 1;
}

template <typename F> user::FARPROC Far(F f) { return reinterpret_cast<user::FARPROC>(f); }

const user::ExportDef kExports[] = {
    {kOrdWep, "WEP", Far(Wep)},
    {kOrdSpinInfo, "SPININFO", Far(SpinInfo)},
    {kOrdSpinStyle, "SPINSTYLE", Far(SpinStyle)},
    {kOrdSpinFlags, "SPINFLAGS", Far(SpinFlags)},
    {kOrdSpinWndFn, "SPINWNDFN", Far(SpinWndFn)},
    {kOrdSpinDlgFn, "SPINDLGFN", Far(SpinDlgFn)},
    {kOrdThermoWndFn, "THERMOWNDFN", Far(ThermoWndFn)},
    {kOrdViewTabsWndFn, "VIEWTABSWNDFN", Far(ViewTabsWndFn)},
    {kOrdDlgTabsWndFn, "DLGTABSWNDFN", Far(DlgTabsWndFn)},
    {kOrdListClasses, "LISTCLASSES", Far(ListClasses)},
};

const std::vector<user::ResourceDef>& Resources() {
    static const std::vector<user::ResourceDef> r = {
        {user::RT_DIALOG, "STYLEDLG", StyleDialogTemplate()},
        {user::RT_DIALOG, 1, StyleDialogTemplate()},
    };
    return r;
}

} // namespace
} // namespace cvocw::impl

extern "C" __attribute__((visibility("default"))) const user::ModuleDef* CvModuleDefinition() {
    using namespace cvocw::impl;
    static const user::ModuleDef def{"CVOCW", LibMain, Wep, kExports, std::size(kExports), &Resources()};
    return &def;
}
