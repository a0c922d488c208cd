/*
 * Keeps a base palette and two lists, one of palettes it owns and one of windows it knows only by
 * handle. Registering or unregistering a palette sends WM_QUERYNEWPALETTE to the main window,
 * whose handler is expected to call QueryNewPalette. That realises the base palette in the
 * foreground and either repaints the registered windows or, when no colour changed, sends
 * WM_PALETTECHANGED, the message PaletteChanged serves by realising the registered palettes in the
 * background.
 */
#include "ui/palette.h"

#include "ui/cvui.h"

#include <vector>

const gdi::PALETTEENTRY NBPaletteMgr::kBase[kBaseColours] = {
    {192, 223, 192, 0}, {164, 200, 240, 0}, {225, 159, 191, 0}, {255, 255, 127, 0},
    {159, 159, 191, 0}, {240, 202, 166, 0}, {192, 192, 192, 0},
};

namespace {
void TellMainWindow() {
    if (user::HWND main = CVUIData::MainWindow()) user::SendMessage(main, WM_QUERYNEWPALETTE, 0, 0);
}
} // namespace

NBPaletteMgr::NBPaletteMgr() { mBasePalette = gdi::CreatePalette(kBase, kBaseColours); }

// Registered palettes are deleted with their nodes; for windows only the nodes go, as the handles
// belong to others.
NBPaletteMgr::~NBPaletteMgr() {
    while (NBNode* n = mPalettes.RemoveFromHead()) {
        gdi::DeleteObject(static_cast<Node*>(n)->handle);
        delete static_cast<Node*>(n);
    }
    while (NBNode* n = mWindows.RemoveFromHead()) delete static_cast<Node*>(n);
    if (mBasePalette) gdi::DeleteObject(mBasePalette);
}

// The list is a ring closed by the list object itself, so reaching its address ends the walk. That
// address must not be cast to a Node.
NBPaletteMgr::Node* NBPaletteMgr::find(const NBLinkedList& list, uint16_t handle) const {
    for (NBNode* n = list.First(); n && n != &list; n = n->next)
        if (static_cast<Node*>(n)->handle == handle) return static_cast<Node*>(n);
    return nullptr;
}

bool NBPaletteMgr::IsRegistered(gdi::HPALETTE palette) const { return find(mPalettes, palette) != nullptr; }

gdi::HPALETTE NBPaletteMgr::Realize(gdi::HDC dc, gdi::HPALETTE palette) {
    gdi::HPALETTE old = gdi::SelectPalette(dc, palette ? palette : mBasePalette, true);
    gdi::RealizePalette(dc);
    return old;
}

gdi::HPALETTE NBPaletteMgr::RegisterPalette(const gdi::PALETTEENTRY* entries, int count, int colourTable) {
    if (!entries || count <= 0) return 0;
    std::vector<gdi::PALETTEENTRY> e(static_cast<size_t>(count));
    // The swap reads peRed as blue: source bytes 255, 0, 0 become red 0, green 0, blue 255.
    // Without colourTable the entries are copied whole, flags included.
    for (int i = 0; i < count; ++i) {
        // A colour-table entry lies as blue, green, red, reserved.
        e[i] = colourTable ? gdi::PALETTEENTRY{entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0} : entries[i];
    }
    gdi::HPALETTE pal = gdi::CreatePalette(e.data(), count);
    if (!pal) return 0;
    Node* n = new Node;
    n->handle = pal;
    mPalettes.AddToHead(n);
    // SendMessage returns only after the window has handled the message, so the palette has to be
    // in the list by now.
    TellMainWindow();
    return pal;
}

void NBPaletteMgr::UnregisterPalette(gdi::HPALETTE palette) {
    if (Node* n = find(mPalettes, palette)) {
        gdi::DeleteObject(n->handle);
        mPalettes.RemoveItem(n);
        delete n;
    }
    TellMainWindow();
}

// Duplicates are not merged: a window registered twice has two nodes and needs two calls of
// UnregisterWindow.
void NBPaletteMgr::RegisterWindow(user::HWND hwnd) {
    Node* n = new Node;
    n->handle = hwnd;
    mWindows.AddToHead(n);
}

void NBPaletteMgr::UnregisterWindow(user::HWND hwnd) {
    if (Node* n = find(mWindows, hwnd)) {
        mWindows.RemoveItem(n);
        delete n;
    }
}

// The caller must allocate room for seven entries, as the type itself declares just one. The
// version and the entry count are left as they are.
void NBPaletteMgr::SetupSysColors(LOGPALETTE* palette) {
    if (!palette) return;
    for (int i = 0; i < kBaseColours; ++i) palette->palPalEntry[i] = kBase[i];
}

void NBPaletteMgr::invalidateWindows() {
    for (NBNode* n = mWindows.First(); n && n != &mWindows; n = n->next)
        user::InvalidateRect(static_cast<Node*>(n)->handle, nullptr, false);
}

void NBPaletteMgr::PaletteChanged(fw::TMessage& msg) {
    gdi::HDC dc = user::GetDC(msg.Receiver);
    if (!dc) return;
    bool changed = false;
    // Remembers the palette the DC held before the first selection, so that it can be put back
    // after the walk.
    gdi::HPALETTE first = 0;
    auto take = [&](gdi::HPALETTE old) {
        if (!first) first = old;
    };
    // When the receiver itself caused the change, the base palette is not realised again, which
    // could set off another round of the same message.
    if (static_cast<user::HWND>(msg.WParam) != msg.Receiver) {
        take(gdi::SelectPalette(dc, mBasePalette, true));
        changed |= gdi::RealizePalette(dc) != 0;
    }
    for (NBNode* n = mPalettes.First(); n && n != &mPalettes; n = n->next) {
        take(gdi::SelectPalette(dc, static_cast<Node*>(n)->handle, true));
        changed |= gdi::RealizePalette(dc) != 0;
    }
    if (changed) invalidateWindows();
    if (first) {
        gdi::SelectPalette(dc, first, true);
        gdi::RealizePalette(dc);
    }
    user::ReleaseDC(msg.Receiver, dc);
}

int NBPaletteMgr::QueryNewPalette(user::HWND hwnd) {
    gdi::HDC dc = user::GetDC(hwnd);
    if (!dc) return 0;
    // Forgets the earlier mapping, so that the next realisation maps the base colours afresh into
    // the system palette.
    gdi::UnrealizeObject(mBasePalette);
    gdi::HPALETTE old = gdi::SelectPalette(dc, mBasePalette, false);
    unsigned changed = gdi::RealizePalette(dc);
    gdi::SelectPalette(dc, old, true);
    gdi::RealizePalette(dc);
    user::ReleaseDC(hwnd, dc);
    if (changed) invalidateWindows();
    else user::SendMessage(hwnd, WM_PALETTECHANGED, hwnd, 0);
    return static_cast<int>(changed);
}
