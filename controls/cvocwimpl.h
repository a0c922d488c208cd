// The library's own declarations shared by its files.
#pragma once
#include "controls/cvocw.h"

namespace cvocw::impl {

extern user::HINSTANCE g_instance;

LRESULT SpinWndFn(HWND, unsigned, WPARAM, LPARAM);
LRESULT ThermoWndFn(HWND, unsigned, WPARAM, LPARAM);
LRESULT ViewTabsWndFn(HWND, unsigned, WPARAM, LPARAM);
LRESULT DlgTabsWndFn(HWND, unsigned, WPARAM, LPARAM);

kernel::MemHandle SpinInfo();
int SpinStyle(HWND editor, kernel::MemHandle style, StrToIdFn toId, IdToStrFn toText);
unsigned SpinFlags(uint32_t style, char* buf, unsigned size);
int SpinDlgFn(HWND dlg, unsigned msg, WPARAM w, LPARAM l);
kernel::MemHandle ListClasses(const char* appClass, unsigned version, user::FARPROC load, user::FARPROC edit);
const std::vector<uint8_t>& StyleDialogTemplate();

// The parent hears of a change: WM_COMMAND with the identifier and
// MAKELONG(control, code).
void Notify(HWND hwnd, unsigned code);

// Tab records shared by both tab controls (tabs.cpp).
struct Tabs {
    kernel::MemHandle block = 0;
    TabRecord* records = nullptr;
};
// Allocates count zero-filled records, white on black with empty texts,
// releasing the block held before; the records are null when it fails.
void AllocTabs(HWND hwnd, int slot, int count);
void FreeTabs(HWND hwnd, int slot);
TabRecord* TabsOf(HWND hwnd, int slot);
// A record index the messages may touch: below 128 and below the count.
TabRecord* TabAt(HWND hwnd, int slot, unsigned index, unsigned count);
// Copies at most 31 characters of text into the record.
void SetTabText(TabRecord* rec, const char* text);

} // namespace cvocw::impl
