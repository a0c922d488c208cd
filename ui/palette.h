// The palette manager: the organizer's seven base colours and every palette
// a bitmap registered, realised (as background palettes) for the windows
// that asked to repaint when colours change. The host owns the manager,
// hands it to CVUI (CVUIData::SetPaletteMgr) and calls PaletteChanged and
// QueryNewPalette from its main window's palette messages.
#pragma once
#include "os/nblist.h"
#include "platform/gdi/gdi.h"
#include "platform/user/framework.h"

constexpr unsigned WM_QUERYNEWPALETTE = 0x30F;
constexpr unsigned WM_PALETTECHANGED = 0x311;

// A palette record: version, entry count, then the entries.
struct LOGPALETTE {
    uint16_t palVersion = 0x300;
    uint16_t palNumEntries = 0;
    gdi::PALETTEENTRY palPalEntry[1];
};

class NBPaletteMgr {
public:
    static constexpr int kBaseColours = 7;
    // The base colours, in palette order.
    static const gdi::PALETTEENTRY kBase[kBaseColours];

    NBPaletteMgr();
    ~NBPaletteMgr();
    NBPaletteMgr(const NBPaletteMgr&) = delete;
    NBPaletteMgr& operator=(const NBPaletteMgr&) = delete;

    // Selects the palette (the base palette for 0) as a background palette
    // and realises it; the palette selected before.
    gdi::HPALETTE Realize(gdi::HDC dc, gdi::HPALETTE palette);
    // A new palette of count entries, first in the list. With colourTable set
    // the entries are four-byte colour-table entries (blue, green, red,
    // reserved). The host's main window hears WM_QUERYNEWPALETTE.
    gdi::HPALETTE RegisterPalette(const gdi::PALETTEENTRY* entries, int count, int colourTable);
    // Deletes a registered palette; the main window hears WM_QUERYNEWPALETTE
    // whether it was found or not.
    void UnregisterPalette(gdi::HPALETTE palette);
    void RegisterWindow(user::HWND hwnd);
    void UnregisterWindow(user::HWND hwnd);
    // Writes the seven base colours into the record's first seven entries.
    void SetupSysColors(LOGPALETTE* palette);
    // WM_PALETTECHANGED of a registered window (msg.Receiver).
    void PaletteChanged(fw::TMessage& msg);
    // WM_QUERYNEWPALETTE of a window: the number of colours that changed.
    int QueryNewPalette(user::HWND hwnd);

    gdi::HPALETTE BasePalette() const { return mBasePalette; }
    unsigned PaletteCount() const { return mPalettes.Count(); }
    unsigned WindowCount() const { return mWindows.Count(); }
    bool IsRegistered(gdi::HPALETTE palette) const;

private:
    struct Node : NBNode {
        uint16_t handle = 0;
    };
    Node* find(const NBLinkedList& list, uint16_t handle) const;
    void invalidateWindows();

    gdi::HPALETTE mBasePalette = 0;
    NBLinkedList mPalettes;
    NBLinkedList mWindows;
};
