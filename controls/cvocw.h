// CVOCW, the custom-control library: four window classes every program can
// name once the library is loaded ("cvocw.dll"): CVOSpin (an up/down spin
// button), CVOThermo (a thermometer progress bar), CVODlgTabs (stacked
// multi-row tabs of a tabbed dialog) and CVOViewTabs (a strip of coloured
// view tabs), and the entries dialog and resource editors call to place a
// spin control. Programs reach the library's entries through
// user::GetProcAddress by name or ordinal; this header gives their types,
// the messages, notifications and styles of the controls and the layouts of
// the blocks the editor entries hand out.
#pragma once
#include "platform/kernel/kmemory.h"
#include "platform/user/user.h"

#include <cstddef>
#include <cstdint>

namespace cvocw {

using user::HWND;
using user::LPARAM;
using user::LRESULT;
using user::WPARAM;

// File name programs load the library by.
constexpr const char* kFileName = "cvocw.dll";

// Class names, in the order the library registers them.
constexpr const char* kSpinClass = "CVOSpin";
constexpr const char* kThermoClass = "CVOThermo";
constexpr const char* kViewTabsClass = "CVOViewTabs";
constexpr const char* kDlgTabsClass = "CVODlgTabs";

// Export ordinals.
constexpr uint16_t kOrdWep = 1, kOrdSpinInfo = 2, kOrdSpinStyle = 3, kOrdSpinFlags = 4,
                   kOrdSpinWndFn = 5, kOrdSpinDlgFn = 6, kOrdThermoWndFn = 7,
                   kOrdViewTabsWndFn = 8, kOrdDlgTabsWndFn = 9, kOrdListClasses = 10;

// ---- CVOSpin ----
constexpr unsigned SPNM_SETRANGE = 0x400, SPNM_GETRANGE = 0x401, SPNM_SETVALUE = 0x402,
                   SPNM_GETVALUE = 0x403, SPNM_STEP = 0x5F4;
constexpr unsigned SPNN_CHANGED = 1;
constexpr uint32_t SPNS_WRAP = 1;

// ---- CVOThermo ----
constexpr unsigned THMM_GETMAX = 0x400, THMM_GETVALUE = 0x401, THMM_SETMAX = 0x402,
                   THMM_SETVALUE = 0x404, THMM_SHOWTEXT = 0x405, THMM_UPDATE = 0x406,
                   THMM_SETLABEL = 0x407;

// ---- CVODlgTabs ----
constexpr unsigned DGTM_SETCOUNT = 0x400, DGTM_SETTEXT = 0x401, DGTM_SELECT = 0x405,
                   DGTM_GETTEXT = 0x407, DGTM_GETSEL = 0x40B, DGTM_REDRAW = 0x40C;
constexpr unsigned DGTN_MOUSESEL = 1, DGTN_KEYSEL = 2;

// ---- CVOViewTabs ----
constexpr unsigned VTBM_SETCOUNT = 0x400, VTBM_SETTEXT = 0x401, VTBM_SETBKCOLOR = 0x402,
                   VTBM_SETTEXTCOLOR = 0x403, VTBM_SETEDGECOLOR = 0x404, VTBM_SELECT = 0x405,
                   VTBM_SETPALETTE = 0x406, VTBM_GETTEXT = 0x407, VTBM_GETBKCOLOR = 0x408,
                   VTBM_GETTEXTCOLOR = 0x409, VTBM_GETEDGECOLOR = 0x40A, VTBM_GETSEL = 0x40B,
                   VTBM_RELAYOUT = 0x40D;
constexpr unsigned VTBN_SELCHANGE = 1;
constexpr uint32_t VTBS_MIRRORED = 1, VTBS_VERTICAL = 2;

// A tab of either tab control (the records block holds count of them).
struct TabRecord {
    uint32_t background; // COLORREF
    uint32_t textColor;  // COLORREF
    uint16_t textWidth;  // pixels, measured by the view tabs' layout
    uint16_t textLength;
    char text[32];       // at most 31 characters and a zero
};
static_assert(sizeof(TabRecord) == 44);
static_assert(offsetof(TabRecord, textWidth) == 8 && offsetof(TabRecord, text) == 12);
constexpr int kMaxTabs = 128;

// ---- the resource-editor interface ----
// CTLINFO (512 bytes) and CTLTYPE (32 bytes) are byte layouts, little-endian:
constexpr size_t kCtlInfoSize = 512;
constexpr size_t kCtlInfoVersion = 0, kCtlInfoTypes = 2, kCtlInfoClass = 4, kCtlInfoTitle = 24,
                 kCtlInfoReserved = 118, kCtlInfoTypeRecords = 128;
constexpr size_t kCtlTypeSize = 32, kCtlTypeMax = 12;
constexpr size_t kCtlTypeType = 0, kCtlTypeWidth = 2, kCtlTypeHeight = 4, kCtlTypeStyle = 6,
                 kCtlTypeDescription = 10;
static_assert(kCtlInfoTypeRecords + kCtlTypeMax * kCtlTypeSize == kCtlInfoSize);
// The editor's CTLSTYLE record: of it the style dialog reads and writes only
// the identifier (16 bits at offset 8) and the style (32 bits at offset 10).
constexpr size_t kCtlStyleId = 8, kCtlStyleStyle = 10, kCtlStyleSize = 290;

// The editor's conversion functions: text to identifier answers the success
// flag in its low word and the identifier in its high word; identifier to
// text writes at most size - 1 characters and a zero and answers the length.
using StrToIdFn = uint32_t (*)(const char* text);
using IdToStrFn = unsigned (*)(unsigned id, char* buf, unsigned size);

using SpinInfoFn = kernel::MemHandle (*)();
using SpinStyleFn = int (*)(HWND editor, kernel::MemHandle style, StrToIdFn toId, IdToStrFn toText);
using SpinFlagsFn = unsigned (*)(uint32_t style, char* buf, unsigned size);
using ListClassesFn = kernel::MemHandle (*)(const char* appClass, unsigned version, user::FARPROC load,
                                            user::FARPROC edit);
using WepFn = int (*)(int code);

// The class list LISTCLASSES hands out holds native function pointers, so
// its layout is the machine's own (56 bytes on a 64-bit machine, where the
// 16-bit library's far pointers made it 34): a count, then one record.
struct ClassEntry {
    SpinInfoFn info;
    SpinStyleFn style;
    SpinFlagsFn flags;
    char className[20];
};
struct ClassList {
    uint16_t count;
    ClassEntry entries[1];
};
static_assert(offsetof(ClassList, entries) == alignof(ClassEntry));
static_assert(sizeof(ClassEntry) == 3 * sizeof(void*) + 20 + (sizeof(void*) == 8 ? 4 : 0));
static_assert(sizeof(void*) != 8 || sizeof(ClassList) == 56);

// The style dialog's state block (10 bytes in the 16-bit library), attached
// to the editor's window as the property "CtlDlgStyleData" while it runs.
struct StyleDialogState {
    kernel::MemHandle style;
    StrToIdFn toId;
    IdToStrFn toText;
};
static_assert(sizeof(void*) != 8 || sizeof(StyleDialogState) == 24);
constexpr const char* kStyleProperty = "CtlDlgStyleData";

} // namespace cvocw
