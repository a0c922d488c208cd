// The tab records both tab controls keep: one zero-filled moveable block,
// locked while the control lives.
#include "controls/cvocwimpl.h"

#include <cstring>

namespace cvocw::impl {

using namespace user;

// The block's handle is kept beside the pointer (slot + 1 would be the
// pointer's second half in the 16-bit layout; here it is a slot of its own).
static int HandleSlot(int slot) { return slot + 1000; }

void FreeTabs(HWND hwnd, int slot) {
    auto h = static_cast<kernel::MemHandle>(reinterpret_cast<uintptr_t>(GetWindowPtr(hwnd, HandleSlot(slot))));
    if (h) {
        kernel::GlobalUnlock(h);
        kernel::GlobalFree(h);
    }
    SetWindowPtr(hwnd, slot, nullptr);
    SetWindowPtr(hwnd, HandleSlot(slot), nullptr);
}

void AllocTabs(HWND hwnd, int slot, int count) {
    FreeTabs(hwnd, slot);
    kernel::MemHandle h =
        kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit, static_cast<uint32_t>(count) * sizeof(TabRecord));
    if (!h) return;
    auto* recs = static_cast<TabRecord*>(kernel::GlobalLock(h));
    if (!recs) {
        kernel::GlobalFree(h);
        return;
    }
    for (int i = 0; i < count; ++i) recs[i].background = gdi::RGB(255, 255, 255);
    SetWindowPtr(hwnd, slot, recs);
    SetWindowPtr(hwnd, HandleSlot(slot), reinterpret_cast<void*>(static_cast<uintptr_t>(h)));
}

TabRecord* TabsOf(HWND hwnd, int slot) { return GetWindowPtrAs<TabRecord>(hwnd, slot); }

TabRecord* TabAt(HWND hwnd, int slot, unsigned index, unsigned count) {
    TabRecord* recs = TabsOf(hwnd, slot);
    if (!recs || index >= static_cast<unsigned>(kMaxTabs) || index >= count) return nullptr;
    return recs + index;
}

void SetTabText(TabRecord* rec, const char* text) {
    std::memset(rec->text, 0, sizeof rec->text);
    if (text) std::strncpy(rec->text, text, sizeof rec->text);
    rec->text[sizeof rec->text - 1] = 0;
    rec->textLength = static_cast<uint16_t>(std::strlen(rec->text));
}

} // namespace cvocw::impl
