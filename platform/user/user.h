// Windows, classes, messages, painting, input and dialogs in the manner of
// the Windows 3.1 window manager, headless: windows paint on the screen
// surface of the graphics layer, input comes from scripts of mouse and key
// events at virtual times (userscript.h), and a message loop that has
// nothing left to wait for ends at once instead of hanging.
//
// Window handles are 16-bit values, so that lParam = MAKELONG(hwnd, code)
// holds one. lParam is as wide as a pointer: messages that carry a text or a
// structure carry its address.
#pragma once
#include "platform/gdi/gdi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace user {

using gdi::COLORREF;
using gdi::HBRUSH;
using gdi::HDC;
using gdi::HFONT;
using gdi::POINT;
using gdi::RECT;

using HWND = uint16_t;
using HINSTANCE = uint16_t;
using HMENU = uint16_t;
using ATOM = uint16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using WNDPROC = LRESULT (*)(HWND, unsigned, WPARAM, LPARAM);
using DLGPROC = int (*)(HWND, unsigned, WPARAM, LPARAM);
using FARPROC = void (*)();

constexpr uint16_t LOWORD(uint32_t v) { return static_cast<uint16_t>(v & 0xFFFF); }
constexpr uint16_t HIWORD(uint32_t v) { return static_cast<uint16_t>((v >> 16) & 0xFFFF); }
constexpr LPARAM MAKELONG(unsigned lo, unsigned hi) {
    return static_cast<LPARAM>(static_cast<uint32_t>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
// A point packed in an lParam: signed 16-bit x in the low word, y in the high word.
constexpr LPARAM MAKELPOINT(int x, int y) { return MAKELONG(static_cast<unsigned>(x), static_cast<unsigned>(y)); }
constexpr POINT MAKEPOINT(LPARAM l) {
    return POINT{static_cast<int16_t>(LOWORD(static_cast<uint32_t>(l))),
                 static_cast<int16_t>(HIWORD(static_cast<uint32_t>(l)))};
}

// ---- messages ----
constexpr unsigned WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_MOVE = 0x0003,
    WM_SIZE = 0x0005, WM_ACTIVATE = 0x0006, WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008,
    WM_ENABLE = 0x000A, WM_SETTEXT = 0x000C, WM_GETTEXT = 0x000D, WM_GETTEXTLENGTH = 0x000E,
    WM_PAINT = 0x000F, WM_CLOSE = 0x0010, WM_QUIT = 0x0012, WM_ERASEBKGND = 0x0014,
    WM_SHOWWINDOW = 0x0018, WM_SETCURSOR = 0x0020, WM_MOUSEACTIVATE = 0x0021,
    WM_DRAWITEM = 0x002B, WM_NEXTDLGCTL = 0x0028, WM_SETFONT = 0x0030, WM_GETFONT = 0x0031,
    WM_NCCREATE = 0x0081, WM_NCDESTROY = 0x0082, WM_NCHITTEST = 0x0084, WM_NCPAINT = 0x0085,
    WM_GETDLGCODE = 0x0087, WM_NCLBUTTONDOWN = 0x00A1, WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101,
    WM_CHAR = 0x0102, WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111, WM_TIMER = 0x0113,
    WM_HSCROLL = 0x0114, WM_VSCROLL = 0x0115, WM_CTLCOLOR = 0x0019, WM_MOUSEMOVE = 0x0200,
    WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203,
    WM_RBUTTONDOWN = 0x0204, WM_RBUTTONUP = 0x0205, WM_USER = 0x0400;
constexpr unsigned DM_GETDEFID = WM_USER + 0, DM_SETDEFID = WM_USER + 1;

// Hit tests.
constexpr int HTTRANSPARENT = -1, HTNOWHERE = 0, HTCLIENT = 1, HTCAPTION = 2, HTBORDER = 18;
constexpr int MA_ACTIVATE = 1, MA_ACTIVATEANDEAT = 2, MA_NOACTIVATE = 3, MA_NOACTIVATEANDEAT = 4;
constexpr unsigned MK_LBUTTON = 1, MK_RBUTTON = 2, MK_SHIFT = 4, MK_CONTROL = 8;

// Dialog codes.
constexpr unsigned DLGC_WANTARROWS = 0x0001, DLGC_WANTTAB = 0x0002, DLGC_WANTALLKEYS = 0x0004,
    DLGC_HASSETSEL = 0x0008, DLGC_DEFPUSHBUTTON = 0x0010, DLGC_UNDEFPUSHBUTTON = 0x0020,
    DLGC_RADIOBUTTON = 0x0040, DLGC_WANTCHARS = 0x0080, DLGC_STATIC = 0x0100,
    DLGC_BUTTON = 0x2000;

// Virtual keys.
constexpr unsigned VK_LBUTTON = 0x01, VK_RBUTTON = 0x02, VK_BACK = 0x08, VK_TAB = 0x09,
    VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
    VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28,
    VK_DELETE = 0x2E;

// ---- window and class styles ----
constexpr uint32_t WS_OVERLAPPED = 0x00000000, WS_POPUP = 0x80000000, WS_CHILD = 0x40000000,
    WS_VISIBLE = 0x10000000, WS_DISABLED = 0x08000000, WS_CLIPSIBLINGS = 0x04000000,
    WS_CLIPCHILDREN = 0x02000000, WS_CAPTION = 0x00C00000, WS_BORDER = 0x00800000,
    WS_DLGFRAME = 0x00400000, WS_VSCROLL = 0x00200000, WS_HSCROLL = 0x00100000,
    WS_SYSMENU = 0x00080000, WS_GROUP = 0x00020000, WS_TABSTOP = 0x00010000;
constexpr unsigned CS_VREDRAW = 0x0001, CS_HREDRAW = 0x0002, CS_DBLCLKS = 0x0008,
    CS_GLOBALCLASS = 0x4000;

constexpr int GWL_WNDPROC = -4, GWW_HINSTANCE = -6, GWW_HWNDPARENT = -8, GWW_ID = -12,
    GWL_STYLE = -16, GWL_EXSTYLE = -20;

struct WNDCLASS {
    unsigned style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE hInstance = 0;
    uint16_t hIcon = 0;
    uint16_t hCursor = 0;
    HBRUSH hbrBackground = 0; // a brush, or a system colour index + 1
    const char* lpszMenuName = nullptr;
    const char* lpszClassName = nullptr;
};

// A class of the instance, or a global class (CS_GLOBALCLASS) every module
// finds. 0 when the name is taken (for the instance, or globally).
ATOM RegisterClass(const WNDCLASS* wc);
// False when there is no such class of the instance or windows of it exist.
bool UnregisterClass(const char* name, HINSTANCE inst);
bool GetClassInfo(HINSTANCE inst, const char* name, WNDCLASS* out);
int GetClassName(HWND hwnd, char* buf, int size);

struct CREATESTRUCT {
    void* lpCreateParams = nullptr;
    HINSTANCE hInstance = 0;
    HMENU hMenu = 0;
    HWND hwndParent = 0;
    int cy = 0, cx = 0, y = 0, x = 0;
    uint32_t style = 0;
    const char* lpszName = nullptr;
    const char* lpszClass = nullptr;
};

// Creates a window; for a child, menu is its identifier. 0 when the class is
// not found or WM_CREATE answers -1.
HWND CreateWindow(const char* cls, const char* text, uint32_t style, int x, int y, int w, int h,
                  HWND parent, HMENU menu, HINSTANCE inst, void* param);
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
unsigned WindowCount();

LRESULT DefWindowProc(HWND hwnd, unsigned msg, WPARAM w, LPARAM l);
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, unsigned msg, WPARAM w, LPARAM l);
// Puts another window procedure in place (the window's class stays) and
// returns the one it replaces; null for no window or no procedure.
WNDPROC SubclassWindow(HWND hwnd, WNDPROC proc);

// Extra bytes: words and longs at offsets of the class's window extra
// bytes (0 and nothing written outside them), or the negative indexes.
uint16_t GetWindowWord(HWND hwnd, int offset);
uint16_t SetWindowWord(HWND hwnd, int offset, uint16_t v);
int32_t GetWindowLong(HWND hwnd, int offset);
int32_t SetWindowLong(HWND hwnd, int offset, int32_t v);
// A pointer kept beside the extra bytes at a 32-bit slot's offset (a slot of
// four bytes cannot hold a native pointer); null until set.
void* GetWindowPtr(HWND hwnd, int offset);
void SetWindowPtr(HWND hwnd, int offset, void* p);
template <typename T> T* GetWindowPtrAs(HWND hwnd, int offset) { return static_cast<T*>(GetWindowPtr(hwnd, offset)); }

bool SetProp(HWND hwnd, const char* name, uintptr_t value);
uintptr_t GetProp(HWND hwnd, const char* name);
uintptr_t RemoveProp(HWND hwnd, const char* name);

// ---- tree, geometry and state ----
constexpr unsigned GW_HWNDFIRST = 0, GW_HWNDLAST = 1, GW_HWNDNEXT = 2, GW_HWNDPREV = 3,
    GW_OWNER = 4, GW_CHILD = 5;
HWND GetParent(HWND hwnd);
HWND GetWindow(HWND hwnd, unsigned cmd);
bool IsChild(HWND parent, HWND hwnd);
int GetDlgCtrlID(HWND hwnd);
HWND GetDlgItem(HWND dlg, int id);
bool GetClientRect(HWND hwnd, RECT* r);
bool GetWindowRect(HWND hwnd, RECT* r); // screen coordinates
void ClientToScreen(HWND hwnd, POINT* p);
void ScreenToClient(HWND hwnd, POINT* p);
HWND WindowFromPoint(POINT screen);
HWND ChildWindowFromPoint(HWND parent, POINT client);

constexpr unsigned SWP_NOSIZE = 0x01, SWP_NOMOVE = 0x02, SWP_NOZORDER = 0x04,
    SWP_NOREDRAW = 0x08, SWP_NOACTIVATE = 0x10, SWP_SHOWWINDOW = 0x40, SWP_HIDEWINDOW = 0x80;
constexpr HWND HWND_TOP = 0, HWND_BOTTOM = 1;
bool SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, unsigned flags);
bool MoveWindow(HWND hwnd, int x, int y, int w, int h, bool repaint);
constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5, SW_SHOWNA = 8;
bool ShowWindow(HWND hwnd, int cmd);
bool IsWindowVisible(HWND hwnd);
bool EnableWindow(HWND hwnd, bool enable); // true when it was disabled
bool IsWindowEnabled(HWND hwnd);
bool SetWindowText(HWND hwnd, const char* text);
int GetWindowText(HWND hwnd, char* buf, int size);
int GetWindowTextLength(HWND hwnd);

// ---- messages and the queue ----
struct MSG {
    HWND hwnd = 0;
    unsigned message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    uint32_t time = 0;
    POINT pt;
};
LRESULT SendMessage(HWND hwnd, unsigned msg, WPARAM w, LPARAM l);
bool PostMessage(HWND hwnd, unsigned msg, WPARAM w, LPARAM l);
void PostQuitMessage(int code);
constexpr unsigned PM_NOREMOVE = 0, PM_REMOVE = 1;
// Messages in the queue, then paints, then timers due; scripted input is
// applied as its time comes. False when nothing is there (PeekMessage), or
// on WM_QUIT or when nothing is left to wait for (GetMessage).
bool PeekMessage(MSG* msg, HWND hwnd, unsigned first, unsigned last, unsigned flags);
bool GetMessage(MSG* msg, HWND hwnd, unsigned first, unsigned last);
bool TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
// Dispatches everything there is (queue, paints, input due now) without
// moving the clock; returns the number of messages dispatched.
unsigned PumpMessages();

// Every message delivered to a window procedure, for assertions on order.
struct MessageRecord {
    HWND hwnd;
    unsigned message;
    WPARAM wParam;
    LPARAM lParam;
};
void SetMessageLog(std::vector<MessageRecord>* log);

// What happens when a message loop has nothing left to wait for (no message,
// paint, timer or script step): the handler is told and the loop ends. The
// default handler writes to standard error.
void SetStallHandler(std::function<void(const std::string&)> handler);
unsigned StallCount();

// ---- painting ----
struct PAINTSTRUCT {
    HDC hdc = 0;
    bool fErase = false;
    RECT rcPaint;
};
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
void EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
bool InvalidateRect(HWND hwnd, const RECT* r, bool erase); // hwnd 0: every window
bool ValidateRect(HWND hwnd, const RECT* r);
bool GetUpdateRect(HWND hwnd, RECT* r, bool erase);
void UpdateWindow(HWND hwnd);
HDC GetDC(HWND hwnd);       // the client area; 0: the screen
HDC GetWindowDC(HWND hwnd); // the whole window
int ReleaseDC(HWND hwnd, HDC dc);
// Paints the window and every window inside it afresh and saves what they
// show as a PNG file.
bool RenderWindowPng(HWND hwnd, const std::string& path);

// ---- focus, activation, capture, cursor and keys ----
HWND SetFocus(HWND hwnd);
HWND GetFocus();
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
HWND SetCapture(HWND hwnd);
void ReleaseCapture();
HWND GetCapture();
bool GetCursorPos(POINT* p);
void SetCursorPos(int x, int y);
uint16_t LoadCursor(HINSTANCE inst, int id);
uint16_t SetCursor(uint16_t cursor);
constexpr int IDC_ARROW = 32512;
// The key or button state: 0x8000 while it is down. Under a script each call
// lets one millisecond of virtual time pass after it looks (so polling loops
// see the script's release).
int16_t GetAsyncKeyState(int vk);
int16_t GetKeyState(int vk);

// ---- timers and time ----
using TIMERPROC = void (*)(HWND, unsigned, unsigned, uint32_t);
unsigned SetTimer(HWND hwnd, unsigned id, unsigned ms, TIMERPROC proc);
bool KillTimer(HWND hwnd, unsigned id);
uint32_t GetTickCount();
uint32_t GetCurrentTime();

// ---- system metrics and colours ----
constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXVSCROLL = 2, SM_CYHSCROLL = 3,
    SM_CYCAPTION = 4, SM_CXBORDER = 5, SM_CYBORDER = 6, SM_CXDLGFRAME = 7, SM_CYDLGFRAME = 8;
int GetSystemMetrics(int index);
constexpr int COLOR_SCROLLBAR = 0, COLOR_BACKGROUND = 1, COLOR_ACTIVECAPTION = 2,
    COLOR_INACTIVECAPTION = 3, COLOR_MENU = 4, COLOR_WINDOW = 5, COLOR_WINDOWFRAME = 6,
    COLOR_MENUTEXT = 7, COLOR_WINDOWTEXT = 8, COLOR_CAPTIONTEXT = 9, COLOR_ACTIVEBORDER = 10,
    COLOR_INACTIVEBORDER = 11, COLOR_APPWORKSPACE = 12, COLOR_HIGHLIGHT = 13,
    COLOR_HIGHLIGHTTEXT = 14, COLOR_BTNFACE = 15, COLOR_BTNSHADOW = 16, COLOR_GRAYTEXT = 17,
    COLOR_BTNTEXT = 18, COLOR_INACTIVECAPTIONTEXT = 19, COLOR_BTNHIGHLIGHT = 20;
COLORREF GetSysColor(int index);
void SetSysColors(int count, const int* indexes, const COLORREF* colors);

// ---- resources and modules (usermod.cpp) ----
// A resource type or name: a number, or a text matched without regard to case.
struct ResId {
    uint16_t id = 0;
    std::string name;
    ResId() = default;
    ResId(int n) : id(static_cast<uint16_t>(n)) {}
    ResId(const char* s) {
        if (s) name = s;
    }
};
constexpr int RT_CURSOR = 1, RT_BITMAP = 2, RT_ICON = 3, RT_MENU = 4, RT_DIALOG = 5,
    RT_STRING = 6, RT_RCDATA = 10;
struct ResourceDef {
    ResId type;
    ResId name;
    std::vector<uint8_t> bytes;
};
// What a loadable library hands the loader: its start and exit entries, its
// exports by ordinal and name and its resources. A library defines it
// through the function CvModuleDefinition.
struct ExportDef {
    uint16_t ordinal;
    const char* name;
    FARPROC fn;
};
struct ModuleDef {
    const char* name;
    int (*start)(HINSTANCE inst, uint16_t dataSeg, uint16_t heapSize, const char* cmdLine);
    int (*exit)(int code);
    const ExportDef* exports;
    size_t exportCount;
    const std::vector<ResourceDef>* resources;
};
extern "C" {
using ModuleDefinitionFn = const ModuleDef* (*)();
}

// Loads a library by its Windows file name: "cvocw.dll" is libcvocw.so in the
// library directory. A handle of 32 or more is the loaded instance; below 32
// an error: 2 no such file, 11 not a library of this system, 20 its start
// failed. Loading it again counts one more use.
constexpr HINSTANCE kErrFileNotFound = 2, kErrInvalidLibrary = 11, kErrStartFailed = 20;
HINSTANCE LoadLibrary(const char* file);
// The last use ends: the exit entry runs with 0 (the library being freed), its
// resources go and the library is unloaded.
void FreeLibrary(HINSTANCE inst);
FARPROC GetProcAddress(HINSTANCE inst, const char* name);
FARPROC GetProcAddress(HINSTANCE inst, uint16_t ordinal);
// Where libraries are found: the directory of this layer's own library unless set.
void SetLibraryDirectory(const std::string& dir);
std::string LibraryDirectory();
// The kernel's module handle behind an instance (0 for none).
uint16_t KernelModule(HINSTANCE inst);

// Resources of an instance (or a module registered with the kernel).
bool AddResource(HINSTANCE inst, const ResId& type, const ResId& name, std::vector<uint8_t> bytes);
const std::vector<uint8_t>* FindResource(HINSTANCE inst, const ResId& type, const ResId& name);
HINSTANCE RegisterInstance(const char* name); // an instance for a program's own resources
// String id of an instance: its RT_STRING resource of that id (the text's
// bytes), else the string table the kernel keeps for its module. At most
// size - 1 characters and a zero; the length, 0 when there is none.
int LoadString(HINSTANCE inst, unsigned id, char* buf, int size);

// ---- dialogs (userdlg.cpp) ----
// Builds a Windows 3.1 dialog template (DLGTEMPLATE and its items).
class DialogTemplate {
public:
    DialogTemplate(uint32_t style, int x, int y, int cx, int cy, const std::string& caption,
                   int pointSize = 0, const std::string& face = {});
    // cls: a class name, or one of the stock classes by name ("BUTTON",
    // "EDIT", "STATIC", "LISTBOX", "SCROLLBAR", "COMBOBOX"), stored as its byte.
    DialogTemplate& Item(const std::string& cls, const std::string& text, int id, uint32_t style,
                         int x, int y, int cx, int cy);
    std::vector<uint8_t> Bytes() const;

private:
    std::vector<uint8_t> head_, items_;
    int count_ = 0;
};
constexpr uint32_t DS_SETFONT = 0x40, DS_MODALFRAME = 0x80, DS_ABSALIGN = 0x01;

int DialogBox(HINSTANCE inst, const ResId& name, HWND owner, DLGPROC proc);
int DialogBoxParam(HINSTANCE inst, const ResId& name, HWND owner, DLGPROC proc, LPARAM param);
int DialogBoxIndirectParam(HINSTANCE inst, const uint8_t* bytes, size_t size, HWND owner,
                           DLGPROC proc, LPARAM param);
HWND CreateDialogIndirectParam(HINSTANCE inst, const uint8_t* bytes, size_t size, HWND owner,
                               DLGPROC proc, LPARAM param);
bool EndDialog(HWND dlg, int result);
bool IsDialogMessage(HWND dlg, MSG* msg);
LRESULT DefDlgProc(HWND dlg, unsigned msg, WPARAM w, LPARAM l);
void MapDialogRect(HWND dlg, RECT* r);
uint32_t GetDialogBaseUnits(); // of the system font: width low word, height high word
LRESULT SendDlgItemMessage(HWND dlg, int id, unsigned msg, WPARAM w, LPARAM l);
bool SetDlgItemText(HWND dlg, int id, const char* text);
int GetDlgItemText(HWND dlg, int id, char* buf, int size);
bool CheckDlgButton(HWND dlg, int id, unsigned check);
unsigned IsDlgButtonChecked(HWND dlg, int id);
HWND GetNextDlgTabItem(HWND dlg, HWND ctl, bool previous);

// ---- stock controls (userctl.cpp) ----
constexpr uint32_t BS_PUSHBUTTON = 0, BS_DEFPUSHBUTTON = 1, BS_CHECKBOX = 2, BS_AUTOCHECKBOX = 3,
    BS_RADIOBUTTON = 4, BS_GROUPBOX = 7, BS_AUTORADIOBUTTON = 9, BS_OWNERDRAW = 0xB;
constexpr unsigned BM_GETCHECK = WM_USER + 0, BM_SETCHECK = WM_USER + 1, BM_GETSTATE = WM_USER + 2,
    BM_SETSTATE = WM_USER + 3, BM_SETSTYLE = WM_USER + 4;
constexpr unsigned BN_CLICKED = 0;
constexpr uint32_t ES_LEFT = 0, ES_AUTOHSCROLL = 0x80;
constexpr unsigned EM_GETSEL = WM_USER + 0, EM_SETSEL = WM_USER + 1, EM_LIMITTEXT = WM_USER + 21;
constexpr unsigned EN_SETFOCUS = 0x0100, EN_KILLFOCUS = 0x0200, EN_CHANGE = 0x0300, EN_UPDATE = 0x0400;
constexpr uint32_t SS_LEFT = 0, SS_CENTER = 1, SS_RIGHT = 2, SS_BLACKRECT = 4, SS_GRAYRECT = 5,
    SS_WHITERECT = 6, SS_BLACKFRAME = 7, SS_NOPREFIX = 0x80;
constexpr uint32_t SBS_HORZ = 0, SBS_VERT = 1;
constexpr int SB_HORZ = 0, SB_VERT = 1, SB_CTL = 2;
constexpr unsigned SB_LINEUP = 0, SB_LINEDOWN = 1, SB_PAGEUP = 2, SB_PAGEDOWN = 3,
    SB_THUMBPOSITION = 4, SB_ENDSCROLL = 8;
int SetScrollPos(HWND hwnd, int bar, int pos, bool redraw);
int GetScrollPos(HWND hwnd, int bar);
void SetScrollRange(HWND hwnd, int bar, int min, int max, bool redraw);
void GetScrollRange(HWND hwnd, int bar, int* min, int* max);

constexpr unsigned ODT_BUTTON = 4, ODA_DRAWENTIRE = 1, ODA_SELECT = 2, ODA_FOCUS = 4,
    ODS_SELECTED = 1, ODS_DISABLED = 4, ODS_FOCUS = 0x10;
struct DRAWITEMSTRUCT {
    unsigned CtlType = 0, CtlID = 0, itemID = 0, itemAction = 0, itemState = 0;
    HWND hwndItem = 0;
    HDC hDC = 0;
    RECT rcItem;
    uint32_t itemData = 0;
};

// ---- menus (usermenu.cpp) ----
// A menu is a list of items: commands (an id and a text), separators and
// popups (a submenu). Handles are small numbers; 0 is no menu.
constexpr unsigned MF_BYCOMMAND = 0x0000, MF_ENABLED = 0x0000, MF_STRING = 0x0000, MF_GRAYED = 0x0001,
    MF_DISABLED = 0x0002, MF_CHECKED = 0x0008, MF_POPUP = 0x0010, MF_BYPOSITION = 0x0400,
    MF_SEPARATOR = 0x0800;
HMENU CreateMenu();
HMENU CreatePopupMenu();
// Destroys the menu and its popups.
bool DestroyMenu(HMENU menu);
bool IsMenu(HMENU menu);
// id is a command id, or with MF_POPUP the popup's handle.
bool AppendMenu(HMENU menu, unsigned flags, unsigned id, const char* text);
// Before the item at a position (MF_BYPOSITION; past the end appends) or
// before the item of a command.
bool InsertMenu(HMENU menu, unsigned item, unsigned flags, unsigned id, const char* text);
// Removes an item by command (searching popups too) or by position; a popup
// removed this way is destroyed. False when there is no such item.
bool DeleteMenu(HMENU menu, unsigned item, unsigned flags);
// The previous MF_GRAYED | MF_DISABLED state, -1 when there is no such item.
int EnableMenuItem(HMENU menu, unsigned item, unsigned flags);
// The item's flags (-1 when there is none).
int GetMenuState(HMENU menu, unsigned item, unsigned flags);
int GetMenuItemCount(HMENU menu); // -1 for no menu
unsigned GetMenuItemID(HMENU menu, int position); // 0xFFFF for a popup or none
HMENU GetSubMenu(HMENU menu, int position);
int GetMenuString(HMENU menu, unsigned item, char* buf, int size, unsigned flags);
bool SetMenu(HWND hwnd, HMENU menu);
HMENU GetMenu(HWND hwnd);
// A menu resource (RT_MENU) of an instance, made with MenuTemplate; 0 when
// it is missing or damaged.
HMENU LoadMenu(HINSTANCE inst, const ResId& name);
// Builds a menu resource: items in order, a popup's items between Popup
// and End.
class MenuTemplate {
public:
    MenuTemplate& Item(unsigned id, const std::string& text, unsigned flags = 0);
    MenuTemplate& Separator();
    MenuTemplate& Popup(const std::string& text);
    MenuTemplate& End();
    std::vector<uint8_t> Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// A popup menu tracked at a screen point: with nobody to choose, the layer
// asks a hook (a test's), which sees the call and answers the command chosen
// (0: none). The chosen command goes to the owner as WM_COMMAND.
constexpr unsigned TPM_LEFTALIGN = 0x0000, TPM_LEFTBUTTON = 0x0000, TPM_RIGHTBUTTON = 0x0002;
struct PopupTrack {
    HMENU menu;
    unsigned flags;
    int x, y;
    HWND owner;
    RECT exclude;
    bool hasExclude;
};
using PopupHook = std::function<unsigned(const PopupTrack&)>;
void SetPopupHook(PopupHook hook);
bool TrackPopupMenu(HMENU menu, unsigned flags, int x, int y, int reserved, HWND owner, const RECT* exclude);

// ---- message boxes and help ----
int MessageBox(HWND owner, const char* text, const char* caption, unsigned style);
bool WinHelp(HWND hwnd, const char* file, unsigned command, uint32_t data);
const std::vector<std::string>& HelpLog();

// ---- the common open-file dialog, scripted (usercommdlg.cpp) ----
constexpr uint32_t OFN_HIDEREADONLY = 0x0004, OFN_PATHMUSTEXIST = 0x0800;
constexpr uint32_t OFN_OVERWRITEPROMPT = 0x0002, OFN_NOREADONLYRETURN = 0x8000;
constexpr unsigned long FNERR_BUFFERTOOSMALL = 0x3003;
struct OPENFILENAME {
    HWND hwndOwner = 0;
    // Pairs of a description and a pattern, each ended by a zero; an empty
    // text (a second zero) ends the list.
    const char* filter = nullptr;
    uint32_t filterIndex = 1;
    char* file = nullptr; // in: the name shown first; out: the name chosen
    unsigned maxFile = 0;
    const char* initialDir = nullptr;
    const char* title = nullptr;
    uint32_t flags = 0;
};
// What a dialog was asked, as the caller gave it.
struct OpenFileRequest {
    HWND owner = 0;
    std::vector<std::string> filter; // descriptions and patterns in turn
    uint32_t filterIndex = 0;
    std::string file, initialDir, title;
    uint32_t flags = 0;
    bool save = false; // the save-file dialog
};
// Answers of the next dialogs, in order: a name chooses it, "" cancels;
// ScriptOpenFileError makes the next one fail with that extended error.
// With nothing scripted a dialog is cancelled (nobody is there to choose).
void ScriptOpenFile(const std::string& nameOrEmpty);
void ScriptOpenFileError(unsigned long extendedError);
// The requests of the dialogs run so far (cleared by ResetForTest).
const std::vector<OpenFileRequest>& OpenFileRequests();
// True with ofn->file the chosen name; false when cancelled or failed
// (CommDlgExtendedError tells which: 0 a cancel). A name that does not fit
// maxFile fails with FNERR_BUFFERTOOSMALL.
bool GetOpenFileName(OPENFILENAME* ofn);
// The save-file dialog: the same script and answers as the open-file one.
bool GetSaveFileName(OPENFILENAME* ofn);
unsigned long CommDlgExtendedError();

// Clears every window, class, timer and input state: a fresh desktop for a
// test. Modules stay loaded.
void ResetForTest();

} // namespace user
