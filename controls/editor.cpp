// The entries dialog and resource editors call to place spin controls: the
// control information, the style dialog, the style bits as text and the
// class list.
#include "controls/cvocwimpl.h"

#include <cstring>

namespace cvocw::impl {
namespace {

using namespace user;

// Stores the low 16 bits of v, low byte first, and drops any higher bits. Writing byte by byte
// means p needs no alignment and the host's byte order does not matter.
void Put16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Low word first, so 0x12345678 becomes the bytes 78 56 34 12.
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }
// Writes at most width - 1 bytes and leaves the last one alone, so the field ends in a zero only
// if the block was zero-filled. With width 22, a longer text is cut to 21 characters.
void PutText(uint8_t* p, const char* s, size_t width) { std::strncpy(reinterpret_cast<char*>(p), s, width - 1); }

// Adds a control type record after those there; a thirteenth is refused.
bool AddType(uint8_t* info, unsigned type, unsigned width, unsigned height, uint32_t style, const char* text) {
    // The count doubles as the index of the next free record.
    unsigned n = Get16(info + kCtlInfoTypes);
    if (n >= kCtlTypeMax) return false;
    uint8_t* rec = info + kCtlInfoTypeRecords + n * kCtlTypeSize;
    Put16(rec + kCtlTypeType, type);
    Put16(rec + kCtlTypeWidth, width);
    Put16(rec + kCtlTypeHeight, height);
    Put32(rec + kCtlTypeStyle, style);
    PutText(rec + kCtlTypeDescription, text, 22);
    Put16(info + kCtlInfoTypes, n + 1);
    return true;
}

constexpr int kIdEdit = 100, kIdWrap = 101, kIdOk = 1, kIdCancel = 2;

// Finds the state through a property on the dialog's parent, so it works only while SpinStyle has
// that property set. A non-null result is left locked, and the caller must unlock *handle.
StyleDialogState* State(HWND dlg, kernel::MemHandle* handle) {
    *handle = static_cast<kernel::MemHandle>(GetProp(GetParent(dlg), kStyleProperty));
    return *handle ? static_cast<StyleDialogState*>(kernel::GlobalLock(*handle)) : nullptr;
}

} // namespace

// Returns an unlocked block that passes to the caller, or 0 when it cannot be allocated or locked.
kernel::MemHandle SpinInfo() {
    kernel::MemHandle h = kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit, kCtlInfoSize);
    if (!h) return 0;
    uint8_t* info = static_cast<uint8_t*>(kernel::GlobalLock(h));
    if (!info) {
        kernel::GlobalFree(h);
        return 0;
    }
    Put16(info + kCtlInfoVersion, 0x100);
    PutText(info + kCtlInfoClass, kSpinClass, 20);
    PutText(info + kCtlInfoTitle, kSpinClass, 94);
    AddType(info, 0, 7, 12, WS_CHILD | WS_BORDER, kSpinClass);
    kernel::GlobalUnlock(h);
    return h;
}

// Returns the length written, without the zero. With size 5 and the wrap bit set, the nine
// characters are cut to "SPNS" and the result is 4.
unsigned SpinFlags(uint32_t style, char* buf, unsigned size) {
    // Ruling out size 0 here keeps size - 1 below from wrapping round to a huge number.
    if (!buf || size == 0) return 0;
    const char* text = (style & SPNS_WRAP) ? "SPNS_WRAP" : "";
    // The text and its zero stay within the buffer.
    unsigned n = static_cast<unsigned>(std::strlen(text));
    if (n > size - 1) n = size - 1;
    std::memcpy(buf, text, n);
    buf[n] = 0;
    return n;
}

// The caller's style block is edited in place by the dialog. The temporary state block only
// carries its handle and the two callbacks to SpinDlgFn.
int SpinStyle(HWND editor, kernel::MemHandle style, StrToIdFn toId, IdToStrFn toText) {
    kernel::MemHandle h = kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit, sizeof(StyleDialogState));
    if (!h) return 0;
    auto* st = static_cast<StyleDialogState*>(kernel::GlobalLock(h));
    if (!st) {
        kernel::GlobalFree(h);
        return 0;
    }
    st->style = style;
    st->toId = toId;
    st->toText = toText;
    kernel::GlobalUnlock(h);
    // Must come before DialogBox, because WM_INITDIALOG arrives during that call and already looks
    // the property up.
    SetProp(editor, kStyleProperty, h);
    int result = DialogBox(g_instance, "StyleDlg", editor, SpinDlgFn);
    // DialogBox is modal, so nothing needs the state any more. The property goes before the block
    // so that it never names a freed handle.
    RemoveProp(editor, kStyleProperty);
    kernel::GlobalFree(h);
    // Only OK counts: Cancel (2) and a dialog that could not run (-1) change
    // nothing.
    return result == kIdOk ? 1 : 0;
}

int SpinDlgFn(HWND dlg, unsigned msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_INITDIALOG: {
        kernel::MemHandle sh;
        StyleDialogState* st = State(dlg, &sh);
        if (!st) return 1;
        char text[20] = {};
        if (uint8_t* rec = static_cast<uint8_t*>(kernel::GlobalLock(st->style))) {
            if (st->toText) st->toText(Get16(rec + kCtlStyleId), text, sizeof text);
            // Guarantees an end to the text even if the callback filled the whole buffer.
            text[sizeof text - 1] = 0;
            CheckDlgButton(dlg, kIdWrap, (Get32(rec + kCtlStyleStyle) & SPNS_WRAP) ? 1 : 0);
            kernel::GlobalUnlock(st->style);
        }
        kernel::GlobalUnlock(sh);
        SetDlgItemText(dlg, kIdEdit, text);
        return 1;
    }
    case WM_COMMAND: {
        int id = static_cast<int>(wp);
        // The 16-bit message layout: wp is the control id alone, and the notification code sits in
        // the high word of lp.
        unsigned code = HIWORD(static_cast<uint32_t>(lp));
        if (id == kIdEdit && code == EN_CHANGE) {
            EnableWindow(GetDlgItem(dlg, kIdOk), GetWindowTextLength(GetDlgItem(dlg, kIdEdit)) > 0);
            return 1;
        }
        if (id == kIdOk) {
            char text[20] = {};
            GetDlgItemText(dlg, kIdEdit, text, sizeof text);
            kernel::MemHandle sh;
            StyleDialogState* st = State(dlg, &sh);
            if (!st) return 1;
            // The low word of the answer tells success and the high word is the id: 0x00650001
            // means accepted, id 101. Without a callback the answer is 0, which counts as refused.
            uint32_t answer = st->toId ? st->toId(text) : 0;
            if (LOWORD(answer) == 0) {
                // The editor has told the designer why; the dialog stays.
                kernel::GlobalUnlock(sh);
                return 1;
            }
            if (uint8_t* rec = static_cast<uint8_t*>(kernel::GlobalLock(st->style))) {
                Put16(rec + kCtlStyleId, HIWORD(answer));
                // Keeps the general window styles in the high word and clears all the control's
                // own bits, so wrap is rebuilt from the check box alone.
                uint32_t style = Get32(rec + kCtlStyleStyle) & 0xFFFF0000u;
                if (IsDlgButtonChecked(dlg, kIdWrap)) style |= SPNS_WRAP;
                Put32(rec + kCtlStyleStyle, style);
                kernel::GlobalUnlock(st->style);
            }
            kernel::GlobalUnlock(sh);
            EndDialog(dlg, kIdOk);
            return 1;
        }
        // The record is written only in the OK branch, so there is nothing to undo here.
        if (id == kIdCancel) {
            EndDialog(dlg, kIdCancel);
            return 1;
        }
        return 0;
    }
    default: return 0;
    }
}

// The arguments are ignored: the list always holds the one spin class. The unlocked block passes
// to the caller.
kernel::MemHandle ListClasses(const char*, unsigned, FARPROC, FARPROC) {
    kernel::MemHandle h = kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit, sizeof(ClassList));
    if (!h) return 0;
    auto* list = static_cast<ClassList*>(kernel::GlobalLock(h));
    if (!list) {
        kernel::GlobalFree(h);
        return 0;
    }
    list->count = 1;
    // Through these three pointers the editor reaches the functions above.
    list->entries[0].info = SpinInfo;
    list->entries[0].style = SpinStyle;
    list->entries[0].flags = SpinFlags;
    std::strncpy(list->entries[0].className, kSpinClass, sizeof list->entries[0].className - 1);
    kernel::GlobalUnlock(h);
    return h;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<uint8_t>& StyleDialogTemplate() {
    // The item ids are the ones SpinDlgFn tests, so both must change together. The label's -1 is
    // never looked up.
    static const std::vector<uint8_t> bytes =
        DialogTemplate(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 20, 20, 140, 58,
                       "Spin Button Style...", 8, "MS Sans Serif")
            .Item("STATIC", "&ID Value:", -1, SS_LEFT | WS_VISIBLE, 8, 10, 40, 8)
            .Item("EDIT", "", kIdEdit, ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 50, 8, 80, 12)
            .Item("BUTTON", "&Wrap around", kIdWrap, BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE, 8, 24, 80, 10)
            .Item("BUTTON", "&Ok", kIdOk, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 24, 38, 40, 14)
            .Item("BUTTON", "&Cancel", kIdCancel, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 76, 38, 40, 14)
            .Bytes();
    return bytes;
}

} // namespace cvocw::impl
