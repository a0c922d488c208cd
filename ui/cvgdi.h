// Drawing and coordinate helpers shared by the interface components.
#pragma once
#include "platform/gdi/gdi.h"
#include "platform/user/framework.h"

class CVGdi {
public:
    // A new colour bitmap of the same size: light grey, white and yellow
    // pixels become light grey, every other pixel mid grey. 0 when it cannot
    // be made; the caller deletes it.
    static gdi::HBITMAP CreateDisabledBitmap(gdi::HBITMAP bitmap);
    // A solid brush of the colour on displays of 256 colours and more, or for
    // a colour outside the pastel table; otherwise a pattern brush of the
    // table's bitmap from the host's module (a solid brush when that bitmap
    // is not there).
    static gdi::HBRUSH CreatePastelBrush(gdi::HDC dc, gdi::COLORREF colour);
    // A raised (pressed 0) or sunken edge on the rectangle's edges.
    static void Draw3DRect(gdi::HDC dc, const gdi::RECT* r, int pressed);
    static void FillRectWithBackgnd(gdi::HDC dc, const gdi::RECT* r);
    // The position plus 1 when a maximised child window's menu stands before
    // the host's File menu on the main window's menu bar.
    static int GetMenuPos(int position);
    static void ScreenToClientRect(user::HWND hwnd, gdi::RECT* r);
    static void ClientToScreenRect(user::HWND hwnd, gdi::RECT* r);
    static void ClientToParent(user::HWND hwnd, gdi::POINT* p);
    static void ParentToClient(user::HWND hwnd, gdi::POINT* p);
    // The host's main window object (null without it).
    static fw::TWindow* SelectParent();
    // Keeps a combo box's position and width and makes it show lines items.
    static void SetCBToExactSize(user::HWND dialog, int id, int lines);
};
