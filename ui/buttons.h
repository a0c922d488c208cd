// The smart buttons: push buttons that show their help in the status bar
// while they have the focus and in a help balloon while the mouse rests on
// them, never keep the focus after a click, can repeat their command while
// held, and (from CVSmartButton on) draw themselves. Further classes draw a
// bitmap, a bitmap beside the text, or drop a popup menu.
#pragma once
#include "platform/user/framework.h"

#include <cstdint>

class NBBitmap;

class SmartButton : public fw::TButton {
public:
    // Taking over a control of a dialog template.
    SmartButton(fw::TWindow* parent, int id, unsigned helpId, fw::TModule* module = nullptr, int value = 0);
    // A button window of its own, without text.
    SmartButton(fw::TWindow* parent, int id, int x, int y, int w, int h, int isDefault, unsigned helpId,
                fw::TModule* module = nullptr, int value = 0);

    int ChangeState(int state);
    // The host drops an entry on the button: its main window hears the
    // button's command.
    virtual void DropEntry(int* flag);
    virtual void DrawEntire(user::DRAWITEMSTRUCT& dis);
    void ODADrawEntire(user::DRAWITEMSTRUCT& dis) override;
    void ODAFocus(user::DRAWITEMSTRUCT& dis) override;
    void ODASelect(user::DRAWITEMSTRUCT& dis) override;
    bool Find(fw::TEventInfo& ev) override;

    virtual user::LRESULT EvLButtonDown(user::WPARAM keys, user::LPARAM point);
    virtual user::LRESULT EvLButtonUp(user::WPARAM keys, user::LPARAM point);
    virtual user::LRESULT EvMouseMove(user::WPARAM keys, user::LPARAM point);
    virtual user::LRESULT EvSetFocus(user::WPARAM lost, user::LPARAM);
    virtual user::LRESULT EvKillFocus(user::WPARAM gaining, user::LPARAM);

    void SetAutoRepeat(int on) { mAutoRepeat = static_cast<int16_t>(on); }
    unsigned HelpId() const { return mHelpID; }
    int State() const { return mState; }
    int UserValue() const { return mUserValue; }

protected:
    // Holding the left button repeats the command: at once, after 300 ms,
    // then at intervals 50 ms shorter each time down to 50 ms.
    void autoRepeat();
    void returnFocus();
    // A draw request to the button itself (state: ODS_ bits).
    void drawRequest(gdi::HDC dc, unsigned state);

    int16_t mUserValue = 0;
    int16_t mAutoRepeat = 0;
    int16_t mReturnFocus = 0;
    gdi::POINT mLastMouse{-1, -1};
    user::HWND mPrevFocus = 0;
    int16_t mPressed = 0;
    int16_t mState = 0;
    uint16_t mHelpID = 0;
};

// An owner-drawn smart button: face, picture, frame and a two-level edge,
// with a double frame while it has the focus (when made with defaultFrame).
class CVSmartButton : public SmartButton {
public:
    CVSmartButton(fw::TWindow* parent, int id, unsigned helpId, int defaultFrame, fw::TModule* module = nullptr,
                  int value = 0);
    CVSmartButton(fw::TWindow* parent, int id, int x, int y, int w, int h, int isDefault, unsigned helpId,
                  int defaultFrame, fw::TModule* module = nullptr, int value = 0);
    void DrawEntire(user::DRAWITEMSTRUCT& dis) override;
    // The picture inside the frame (pressed and disabled 0 or 1).
    virtual void DrawButton(user::HWND hwnd, gdi::HDC dc, const gdi::RECT& r, int pressed, int disabled) = 0;
    bool Find(fw::TEventInfo& ev) override;
    user::LRESULT EvSetFocus(user::WPARAM lost, user::LPARAM) override;
    user::LRESULT EvKillFocus(user::WPARAM gaining, user::LPARAM) override;
    bool HasFocusFrame() const { return mFocusFrame != 0; }

protected:
    void edges(gdi::HDC dc, gdi::RECT r, bool pressed);
    int16_t mFocusFrame = 0;
    int16_t mDefaultFrame = 0;
};

// A smart button that draws a bitmap of the host's module (-1: none).
class NBSmartButton : public CVSmartButton {
public:
    NBSmartButton(fw::TWindow* parent, int id, int bitmapId, unsigned helpId, int defaultFrame,
                  fw::TModule* module = nullptr, int value = 0);
    NBSmartButton(fw::TWindow* parent, int id, int bitmapId, int x, int y, int w, int h, int isDefault,
                  unsigned helpId, int defaultFrame, fw::TModule* module = nullptr, int value = 0);
    ~NBSmartButton() override;
    void ChangeBitmap(int bitmapId, int systemBitmap, unsigned long rop);
    void DrawButton(user::HWND hwnd, gdi::HDC dc, const gdi::RECT& r, int pressed, int disabled) override;
    NBBitmap* Bitmap() const { return mBitmap; }
    // The help id a bitmap stands for when a button is made with help id 0.
    static unsigned HelpIdForBitmap(int bitmapId);

protected:
    void loadBitmap(int bitmapId);
    NBBitmap* mBitmap = nullptr;
};

using POSITION = int16_t;

// A bitmap beside the window's text (position 0: the bitmap on the left;
// other positions are drawn as 0).
class BitmapTextSmartButton : public NBSmartButton {
public:
    BitmapTextSmartButton(fw::TWindow* parent, int id, int bitmapId, POSITION position, unsigned helpId,
                          int defaultFrame, fw::TModule* module = nullptr, int value = 0);
    BitmapTextSmartButton(fw::TWindow* parent, int id, int bitmapId, int x, int y, int w, int h, int isDefault,
                          POSITION position, unsigned helpId, int defaultFrame, fw::TModule* module = nullptr,
                          int value = 0);
    void DrawButton(user::HWND hwnd, gdi::HDC dc, const gdi::RECT& r, int pressed, int disabled) override;
    POSITION Position() const { return mPosition; }

protected:
    POSITION mPosition = 0;
};

// A button that drops a popup menu of the host's module below itself; the
// menu's commands go to the host's main window.
class NBMenuButton : public BitmapTextSmartButton {
public:
    NBMenuButton(fw::TWindow* parent, int id, int bitmapId, int menuId, unsigned helpId, int defaultFrame,
                 fw::TModule* module = nullptr);
    NBMenuButton(fw::TWindow* parent, int id, int bitmapId, unsigned helpId, int defaultFrame,
                 fw::TModule* module = nullptr);
    NBMenuButton(fw::TWindow* parent, int id, int bitmapId, int x, int y, int w, int h, int isDefault,
                 unsigned helpId, int defaultFrame, fw::TModule* module = nullptr);
    ~NBMenuButton() override;
    // The popup to show (submenu 0 of menu mMenuID), or 0.
    virtual user::HMENU loadMenu();
    user::LRESULT EvLButtonDown(user::WPARAM keys, user::LPARAM point) override;
    bool Find(fw::TEventInfo& ev) override;
    int MenuId() const { return mMenuID; }
    user::HWND Owner() const { return mOwner; }
    void SetMenuId(int id) { mMenuID = static_cast<int16_t>(id); }

protected:
    int16_t mMenuID = 0;
    user::HWND mOwner = 0;
    user::HMENU mLoaded = 0; // the whole menu loadMenu took its popup from
};

// The menu of commands that add entries, fitted to the current user's rights.
class NBAddMenuButton : public NBMenuButton {
public:
    using NBMenuButton::NBMenuButton;
    user::HMENU loadMenu() override;
};

// The speed-dial menu: the numbers of the system settings file's
// "Speed Dial Section" first, then the menu's own items.
class NBSpeedDialMenuButton : public NBMenuButton {
public:
    using NBMenuButton::NBMenuButton;
    user::HMENU loadMenu() override;
    // The item text of a "SpeedDialN" value ("name#$#number"), or empty when
    // the value is to be skipped.
    static std::string ItemText(const char* value);
};

// The splash screen's button: the text under the bitmap, or (position 113)
// beside it.
class NBSplashButton : public BitmapTextSmartButton {
public:
    using BitmapTextSmartButton::BitmapTextSmartButton;
    void DrawEntire(user::DRAWITEMSTRUCT& dis) override;
};

// The dog-ear: only its bitmap, with pure blue transparent.
class NBDogearButton : public NBSmartButton {
public:
    using NBSmartButton::NBSmartButton;
    void DrawEntire(user::DRAWITEMSTRUCT& dis) override;
};

// A button of the set-up bar: green while its state is set; its balloon
// shows even while balloons are switched off.
class NBSetupBBarButton : public NBSmartButton {
public:
    using NBSmartButton::NBSmartButton;
    void DrawEntire(user::DRAWITEMSTRUCT& dis) override;
    user::LRESULT EvLButtonDown(user::WPARAM keys, user::LPARAM point) override;
    user::LRESULT EvMouseMove(user::WPARAM keys, user::LPARAM point) override;
    bool Find(fw::TEventInfo& ev) override;
};
