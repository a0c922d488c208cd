// The help balloon: a small speech balloon with a button's help text beside
// the button, its tail at the button's centre, shown while the mouse rests
// on the button and gone as soon as it leaves or a button is pressed. There
// is one for the program, kept in the host's current-balloon variable; the
// buttons reach it through BalloonHelp. It never takes the focus and hands
// clicks on itself to the button below.
#pragma once
#include "platform/user/framework.h"

class NBHelpBalloon : public fw::TWindow {
public:
    // Balloons on (1, at load) or off; the host may change it at any time.
    static int16_t ShowHelpBalloons;
    static constexpr unsigned kTimerId = 100;
    static constexpr unsigned kTimerMs = 250;

    // The buttons' entry: a screen rectangle, the help id (a string of the
    // host's module) and the button's window.
    static void BalloonHelp(const gdi::RECT* rect, unsigned helpId, user::HWND owner);
    // The balloon for a target whatever ShowHelpBalloons says: made when
    // there is none, re-targeted when its help id differs.
    static void Target(const gdi::RECT* rect, unsigned helpId, user::HWND owner);

    NBHelpBalloon(const gdi::RECT* rect, unsigned helpId, user::HWND owner);
    ~NBHelpBalloon() override;

    void Reset(const gdi::RECT* rect, unsigned helpId, user::HWND owner);
    void DisableHelp(int flag);
    void setPosition();
    gdi::HFONT createFont();

    const char* GetClassName() override { return "CVOHelpBox"; }
    void GetWindowClass(user::WNDCLASS& wc) override;
    void SetupWindow() override;
    void Paint(gdi::HDC dc, bool erase, gdi::RECT& rect) override;
    bool Find(fw::TEventInfo& ev) override;

    virtual void EvDestroy();
    virtual user::LRESULT EvEraseBkgnd(user::WPARAM, user::LPARAM);
    virtual void EvLButtonDown(user::WPARAM keys, user::LPARAM point);
    virtual void EvLButtonUp(user::WPARAM keys, user::LPARAM point);
    virtual user::LRESULT EvMouseActivate(user::WPARAM, user::LPARAM);
    virtual void EvRButtonDown(user::WPARAM keys, user::LPARAM point);
    virtual void EvRButtonUp(user::WPARAM keys, user::LPARAM point);
    virtual void EvSetFocus(user::WPARAM lost, user::LPARAM);
    virtual void EvTimer(user::WPARAM id, user::LPARAM);

    // What the balloon holds (for its owner and for tests).
    unsigned HelpId() const { return mHelpID; }
    bool Above() const { return mAbove != 0; }
    bool Shown() const { return mShown != 0; }
    user::HWND Owner() const { return mOwner; }
    const gdi::RECT& TrackRect() const { return mTrackRect; }
    gdi::POINT Tail() const { return mTail; }

protected:
    void forward(unsigned msg, user::WPARAM keys, user::LPARAM point);
    std::string text() const;

    int16_t mAbove = 1;
    int16_t mScreenWidth = 0;
    int16_t mDisabled = 0;
    uint16_t mHelpID = 0;
    gdi::RECT mTrackRect;
    gdi::POINT mTail;
    user::HWND mOwner = 0;
    int16_t mShown = 0;
};
