// The window manager's own records, shared by the files of the layer.
#pragma once
#include "platform/user/user.h"

#include <map>
#include <memory>

namespace user::impl {

struct Class {
    WNDCLASS wc;
    std::string name;
    HINSTANCE inst = 0;
    bool global = false;
    int windows = 0;
};

struct DialogInfo {
    DLGPROC proc = nullptr;
    bool ended = false;
    int result = 0;
    HFONT font = 0;
    bool ownFont = false;
    int baseX = 0, baseY = 0; // dialog base units
    HWND lastFocus = 0;
};

struct Window {
    HWND hwnd = 0;
    std::shared_ptr<Class> cls;
    WNDPROC proc = nullptr;
    HWND parent = 0, owner = 0;
    std::vector<HWND> children; // z-order, the top first
    uint32_t style = 0, exStyle = 0;
    int id = 0;
    HINSTANCE inst = 0;
    RECT rect; // in the parent's client coordinates (the screen's for a top-level window)
    std::string text;
    std::vector<uint8_t> extra;
    std::map<int, void*> ptrs;
    std::vector<std::pair<std::string, uintptr_t>> props;
    RECT update;    // client coordinates; empty: nothing to paint
    bool erase = false;
    bool ncPaint = false;
    bool destroying = false;
    HFONT font = 0;
    std::unique_ptr<DialogInfo> dlg;
    // Stock-control state.
    int check = 0, state = 0;
    int scrollMin = 0, scrollMax = 100, scrollPos = 0;
    int limit = 0x7FFF;
};

Window* Get(HWND hwnd);
// Size of the non-client frame on each side, and the caption's height.
int FrameOf(const Window* w);
int CaptionOf(const Window* w);
RECT ClientRectOf(const Window* w); // in the window's own client coordinates
POINT ClientOrigin(const Window* w); // screen coordinates of the client's (0, 0)
RECT ScreenRect(const Window* w);    // the whole window on the screen
std::shared_ptr<Class> FindClass(const char* name, HINSTANCE inst);
void RegisterStockClasses();
COLORREF SysColor(int index);
HBRUSH SysColorBrush(int index); // kept for the process

// Script hooks (userscript.cpp).
void ScriptApplyDue();                   // applies the events whose time has come
bool ScriptNextTime(uint32_t* t);        // the tick of the next event, if any
void ScriptMoveTo(uint32_t t);           // lets virtual time pass to t, applying events
bool ScriptClockActive();

// Input delivery (user.cpp), used by the script.
void ButtonEvent(bool down, POINT screen, unsigned button);
void MoveEvent(POINT screen);
void KeyEvent(bool down, unsigned vk);
void SetKeyState(unsigned vk, bool down);

// The open-file dialog's script and requests forgotten (usercommdlg.cpp).
void ResetOpenFileScript();

} // namespace user::impl
