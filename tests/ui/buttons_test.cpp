// The smart buttons: pictures of every class in every state, help ids,
// focus and status-bar help, auto-repeat by script, and the menu buttons.
#include "ui_support.h"

#include "db/database/db.h"
#include "db/database/user.h"
#include "tests/support/testlistener.h"
#include "tests/support/testsupport.h"
#include "ui/bitmap.h"
#include "ui/buttons.h"

#include <fstream>

namespace uitest {
namespace {

// The parent of the buttons: commands are recorded with their tick.
struct Command {
    unsigned id;
    uint32_t tick;
};
// Takes the place of a dialog above the buttons: it swallows each button's WM_COMMAND and hands
// all other messages to the base class.
class Panel : public fw::TWindow {
public:
    explicit Panel(fw::TWindow* parent) : fw::TWindow(parent) {
        Attr.Style = WS_CHILD | WS_VISIBLE;
        Attr.X = 0;
        Attr.Y = 0;
        Attr.W = 640;
        Attr.H = 400;
    }
    const char* GetClassName() override { return "CvTestPanel"; }
    std::vector<Command> commands;
    // Runs after the command has been recorded, so commands.size() already counts the current one
    // inside the callback. The callback may delete the button that sent the command.
    std::function<void(unsigned)> onCommand;

protected:
    // The parameters are packed the 16-bit way: the low word of w is the control's id and the high
    // word of l the notification code, where 0 is BN_CLICKED. The focus and change notices of the
    // edit field carry other codes and so fall through.
    LRESULT EvDefault(unsigned msg, WPARAM w, LPARAM l) override {
        // Button clicks (the edit field's notifications are not counted).
        if (msg == WM_COMMAND && HIWORD(static_cast<uint32_t>(l)) == 0) {
            commands.push_back(Command{static_cast<unsigned>(LOWORD(static_cast<uint32_t>(w))), GetTickCount()});
            if (onCommand) onCommand(static_cast<unsigned>(LOWORD(static_cast<uint32_t>(w))));
            return 0;
        }
        return fw::TWindow::EvDefault(msg, w, l);
    }
};

// A CVSmartButton of its own drawing: a small black square.
class Square : public CVSmartButton {
public:
    using CVSmartButton::CVSmartButton;
    // Adding pressed to all four edges moves the square without resizing it. At the button's
    // origin it covers 8..13 by 6..11, and with pressed 1 it covers 9..14 by 7..12, as FillRect
    // leaves out the right and bottom edges.
    void DrawButton(HWND, HDC dc, const gdi::RECT& r, int pressed, int) override {
        gdi::RECT s{r.left + 8 + pressed, r.top + 6 + pressed, r.left + 14 + pressed, r.top + 12 + pressed};
        gdi::FillRect(dc, &s, gdi::GetStockObject(gdi::BLACK_BRUSH));
    }
};

class ButtonsTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // Brushes as the host has them: a black frame and a light grey face.
        AddBitmap(2810, Framed(14, 12, kRed, kBlue));
        AddBitmap(2800, Framed(14, 12, kYellow, kBlack));
        BmpSpec dog = Framed(16, 16, kGreen, kBlue);
        AddBitmap(3000, dog);
        panel = new Panel(main);
        ASSERT_TRUE(panel->Create());
        // A neutral place for the focus: tests move it here to take it off a button, and expect it
        // back here after a click.
        edit = CreateWindow("EDIT", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER, 400, 300, 100, 20, panel->HWindow, 77, 0, nullptr);
        PumpMessages();
    }
    // Arguments keep their deduced types, so a literal 0 arrives as an int and 0u as an unsigned.
    // The failure check is an EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    template <typename B, typename... A> B* Make(A... args) {
        auto* b = new B(panel, args...);
        EXPECT_TRUE(b->Create());
        PumpMessages();
        return b;
    }
    // Moves the clock one millisecond at a time and pumps after each step, so that timed work is
    // handled at its own tick. One big step would blur the ticks that Panel records.
    void Pass(unsigned ms) {
        for (unsigned i = 0; i < ms; ++i) {
            script::Advance(1);
            PumpMessages();
        }
    }
    Panel* panel = nullptr;
    HWND edit = 0;
};

TEST_F(ButtonsTest, EveryClassDrawsNormalFocusedPressedAndDisabled) {
    struct Kind {
        const char* name;
        std::function<SmartButton*(int x)> make;
        const char* text;
    };
    // Nine kinds in four states give 36 pictures, named after kind and state, such as
    // "smart_normal". The two splash entries differ in size and in the POSITION value.
    std::vector<Kind> kinds = {
        {"smart", [&](int x) { return Make<SmartButton>(101, x, 10, 70, 24, 0, 0u); }, "Plain"},
        {"cvsmart", [&](int x) { return Make<Square>(102, x, 10, 70, 24, 0, 0u, 1); }, ""},
        {"nbsmart", [&](int x) { return Make<NBSmartButton>(103, 2810, x, 10, 70, 24, 0, 0u, 1); }, ""},
        {"bitmaptext", [&](int x) { return Make<BitmapTextSmartButton>(104, 2810, x, 10, 70, 24, 0, POSITION(0), 0u, 1); }, "Cancel"},
        {"menu", [&](int x) { return Make<NBMenuButton>(105, 2800, x, 10, 70, 24, 0, 0u, 1); }, "Add"},
        {"splash", [&](int x) { return Make<NBSplashButton>(106, 2800, x, 10, 70, 50, 0, POSITION(0), 0u, 1); }, "Open a database"},
        {"splash113", [&](int x) { return Make<NBSplashButton>(107, 2800, x, 10, 120, 40, 0, POSITION(113), 0u, 1); }, "Open a database"},
        {"dogear", [&](int x) { return Make<NBDogearButton>(108, 3000, x, 10, 24, 24, 0, 0u, 1); }, ""},
        {"setupbar", [&](int x) { return Make<NBSetupBBarButton>(109, 2800, x, 10, 40, 24, 0, 0u, 1); }, ""},
    };
    for (auto& k : kinds) {
        SCOPED_TRACE(k.name);
        SmartButton* b = k.make(20);
        SetWindowText(b->HWindow, k.text);
        // The order matters, since each state starts from what the one before left. The focus goes
        // to the edit field before the press, and the press is undone before disabling, so no
        // picture mixes two states.
        for (const char* state : {"normal", "focused", "pressed", "disabled"}) {
            if (std::string(state) == "focused") SetFocus(b->HWindow);
            if (std::string(state) == "pressed") {
                SetFocus(edit);
                SendMessage(b->HWindow, BM_SETSTATE, 1, 0);
            }
            if (std::string(state) == "disabled") {
                SendMessage(b->HWindow, BM_SETSTATE, 0, 0);
                EnableWindow(b->HWindow, false);
            }
            EXPECT_TRUE(RenderWindowPng(b->HWindow, ImagePath("buttons", std::string(k.name) + "_" + state)));
        }
        // Every kind is made at the same place, so the button has to go before the next one is
        // drawn there.
        delete b;
    }
    // The set-up bar's button is green while its state is set.
    auto* s = Make<NBSetupBBarButton>(110, 2800, 20, 10, 40, 24, 0, 0u, 1);
    s->ChangeState(1);
    EXPECT_TRUE(RenderWindowPng(s->HWindow, ImagePath("buttons", "setupbar_state")));
    EXPECT_EQ(Pixel(s->HWindow, 4, 4) & 0xFFFFFF, kGreen);
}

TEST_F(ButtonsTest, DrawingFollowsTheFrameEdgeAndPressedRules) {
    auto* b = Make<NBSmartButton>(103, 2810, 20, 10, 70, 24, 0, 0u, 1);
    RenderWindowPng(b->HWindow, ImagePath("buttons", "rule_normal"));
    // Raised: a white inner edge at the top left; the picture centred.
    EXPECT_EQ(Pixel(b->HWindow, 0, 0) & 0xFFFFFF, kBlack); // the frame
    EXPECT_EQ(Pixel(b->HWindow, 1, 1) & 0xFFFFFF, kWhite);
    // For a 14 by 12 picture on a 70 by 24 button this is (28, 6), the picture's blue corner. One
    // pixel further in, at (29, 7), lies its red inside.
    EXPECT_EQ(Pixel(b->HWindow, (70 - 14) / 2, (24 - 12) / 2) & 0xFFFFFF, kBlue);
    EXPECT_EQ(Pixel(b->HWindow, (70 - 14) / 2 + 1, (24 - 12) / 2 + 1) & 0xFFFFFF, kRed);
    // Focused with the default frame: a double black frame.
    SetFocus(b->HWindow);
    EXPECT_TRUE(b->HasFocusFrame());
    RenderWindowPng(b->HWindow, ImagePath("buttons", "rule_focused"));
    EXPECT_EQ(Pixel(b->HWindow, 1, 1) & 0xFFFFFF, kBlack);
    // Pressed: the picture one pixel right and down, the edge sunken.
    SetFocus(edit);
    // The focus has to be gone before the press is drawn: with the focus frame still there, (1, 1)
    // would be black and could not show the sunken edge.
    EXPECT_FALSE(b->HasFocusFrame());
    b->ChangeState(1);
    RenderWindowPng(b->HWindow, ImagePath("buttons", "rule_pressed"));
    EXPECT_EQ(Pixel(b->HWindow, 1, 1) & 0xFFFFFF, kMidGrey);
    // The same point (29, 7) that was red before: the blue corner has moved onto it from (28, 6).
    EXPECT_EQ(Pixel(b->HWindow, (70 - 14) / 2 + 1, (24 - 12) / 2 + 1) & 0xFFFFFF, kBlue);
    // Disabled: greyed.
    b->ChangeState(0);
    EnableWindow(b->HWindow, false);
    RenderWindowPng(b->HWindow, ImagePath("buttons", "rule_disabled"));
    EXPECT_EQ(Pixel(b->HWindow, (70 - 14) / 2 + 1, (24 - 12) / 2 + 1) & 0xFFFFFF, kMidGrey);
}

TEST_F(ButtonsTest, HelpIdsComeFromTheBitmapWhenNoneIsGiven) {
    struct Case {
        int bitmap;
        unsigned help, want;
    };
    // A help id that is given wins, as 2810 with 5 stays 5, while 2810 with 0 takes 101. Bitmap
    // 1234 has no help id of its own, so 0 remains.
    for (const Case& c : {Case{2810, 0, 101}, Case{2810, 5, 5}, Case{2595, 0, 112}, Case{2596, 0, 118},
                          Case{2800, 0, 100}, Case{2820, 0, 102}, Case{3250, 0, 137}, Case{3260, 0, 138},
                          Case{1234, 0, 0}, Case{-1, 0, 0}}) {
        // Never created as a window: the help id and the bitmap object are settled by the
        // constructor alone.
        NBSmartButton b(panel, 5, c.bitmap, c.help, 1);
        EXPECT_EQ(b.HelpId(), c.want) << c.bitmap;
        EXPECT_EQ(b.Bitmap() == nullptr, c.bitmap == -1);
    }
    // A bitmap number without a resource still gives a bitmap object, which carries the error.
    // Only -1 means no object at all, so callers cannot take a non-null pointer as proof of a
    // loaded picture.
    NBSmartButton missing(panel, 5, 4444, 0u, 1);
    ASSERT_NE(missing.Bitmap(), nullptr);
    EXPECT_EQ(missing.Bitmap()->Error(), 111);
}

TEST_F(ButtonsTest, FocusShowsTheHelpInTheStatusBarAndAClickHandsTheFocusBack) {
    AddString(157, "Prints the view.");
    NBStatusBar bar(main, app);
    bar.Attr.X = 0;
    bar.Attr.Y = 410;
    bar.Attr.W = 640;
    bar.Attr.H = 24;
    ASSERT_TRUE(bar.Create());
    // Points at a local object, so it has to be cleared again before the test returns.
    statusBar = &bar;
    auto* b = Make<SmartButton>(120, 20, 40, 70, 24, 0, 157u);
    SetFocus(edit);
    SetFocus(b->HWindow);
    EXPECT_TRUE(bar.InHelpMode());
    SetFocus(edit);
    EXPECT_FALSE(bar.InHelpMode());
    // A click: one command, and the focus back where it was.
    POINT p = script::At(b->HWindow, 10, 10);
    script::Click(script::Now() + 1, p.x, p.y);
    Pass(5);
    ASSERT_EQ(panel->commands.size(), 1u);
    EXPECT_EQ(panel->commands[0].id, 120u);
    EXPECT_EQ(GetFocus(), edit);
    // An owner-drawn one hands it back after its next drawing.
    auto* o = Make<NBSmartButton>(121, 2810, 100, 40, 70, 24, 0, 0u, 1);
    p = script::At(o->HWindow, 10, 10);
    script::Click(script::Now() + 1, p.x, p.y);
    Pass(5);
    EXPECT_EQ(panel->commands.back().id, 121u);
    EXPECT_EQ(GetFocus(), edit);
    statusBar = nullptr;
    // Without a status bar the help steps are skipped.
    SetFocus(b->HWindow);
    // No expectation follows these two focus changes; the test is that gaining and losing the
    // focus work while statusBar is null.
    SetFocus(edit);
}

TEST_F(ButtonsTest, AutoRepeatFiresAtOnceThenAtShrinkingIntervals) {
    // The second start lies 256 ms before the 32-bit tick wraps to 0, so the wrap falls into the
    // first 300 ms wait. Unsigned subtraction still gives the right gaps, in the button as well as
    // in the checks below.
    for (uint32_t start : {200000u, 0xFFFFFF00u}) {
        SCOPED_TRACE(start);
        script::End();
        script::Begin(start);
        // The panel outlives the loop's passes, so commands of the first start would otherwise be
        // counted in the second.
        panel->commands.clear();
        auto* b = Make<SmartButton>(130, 20, 40, 70, 24, 0, 0u);
        b->SetAutoRepeat(1);
        POINT p = script::At(b->HWindow, 10, 10);
        uint32_t down = script::Now() + 2;
        script::LButtonDown(down, p.x, p.y);
        // Released 1500 ms after the press, so the last of the ten steady repeats comes at 1450;
        // the count below allows none at 1500. Passing 1600 ms leaves time for a stray late repeat
        // to show up.
        script::LButtonUp(down + 1500, p.x, p.y);
        Pass(1600);
        ASSERT_GE(panel->commands.size(), 8u);
        // The difference is unsigned, so a command sent before the press would give a huge number
        // and fail as well.
        EXPECT_LE(panel->commands[0].tick - down, 1u); // at once
        const uint32_t gaps[] = {300, 250, 200, 150, 100, 50, 50, 50};
        for (size_t i = 0; i < std::size(gaps); ++i)
            EXPECT_EQ(panel->commands[i + 1].tick - panel->commands[i].tick, gaps[i]) << i;
        // 0, 300, 550, 750, 900, then every 50 ms from 1000 while held.
        EXPECT_EQ(panel->commands.size(), 5u + 10u);
        for (auto& c : panel->commands) EXPECT_LE(c.tick - down, 1501u);
        EXPECT_EQ(GetCapture(), 0);
        delete b;
    }
    // A quick click gives one command and leaves the focus where it was.
    panel->commands.clear();
    auto* b = Make<SmartButton>(131, 20, 40, 70, 24, 0, 0u);
    b->SetAutoRepeat(1);
    SetFocus(edit);
    POINT p = script::At(b->HWindow, 10, 10);
    script::Click(script::Now() + 1, p.x, p.y);
    // 20 ms is far below the first wait of 300 ms, so just the command sent at the press itself
    // can appear.
    Pass(20);
    EXPECT_EQ(panel->commands.size(), 1u);
    EXPECT_EQ(GetFocus(), edit);
}

TEST_F(ButtonsTest, AutoRepeatEndsWhenTheCommandTakesTheButtonAway) {
    auto* b = Make<SmartButton>(132, 20, 40, 70, 24, 0, 0u);
    b->SetAutoRepeat(1);
    panel->onCommand = [&](unsigned) {
        // The button is deleted from within its own command, while it is held down and repeating.
        // After this returns, the repeat code must not touch the object again.
        if (panel->commands.size() == 3) delete b;
    };
    POINT p = script::At(b->HWindow, 10, 10);
    script::LButtonDown(script::Now() + 1, p.x, p.y);
    script::LButtonUp(script::Now() + 2000, p.x, p.y);
    // The mouse stays down long past the third command, which comes about 550 ms after the press.
    // A repeat that outlived its button would push the count above 3.
    Pass(2100);
    EXPECT_EQ(panel->commands.size(), 3u);
    EXPECT_EQ(GetCapture(), 0);
}

TEST_F(ButtonsTest, DroppingAnEntryTellsTheMainWindow) {
    auto* trash = Make<SmartButton>(920, 20, 40, 70, 24, 0, 0u);
    auto* other = Make<SmartButton>(930, 100, 40, 70, 24, 0, 0u);
    int flag = 1;
    // Pressed first, so that the state of 0 checked below shows that the drop released the button.
    trash->ChangeState(1);
    trash->DropEntry(&flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(trash->State(), 0);
    flag = 1;
    // Button 930 sends its command just like 920 but leaves the caller's flag alone; clearing the
    // flag is tied to the button's id.
    other->DropEntry(&flag);
    EXPECT_EQ(flag, 1);
    std::vector<unsigned> ids;
    for (auto& m : Log().messages)
        if (m.message == WM_COMMAND) ids.push_back(static_cast<unsigned>(m.wParam));
    EXPECT_EQ(ids, (std::vector<unsigned>{920, 930}));
}

TEST_F(ButtonsTest, SetUpBarButtonsShowTheirBalloonEvenWithBalloonsOff) {
    AddString(100, "Sets the organizer up.");
    auto* b = Make<NBSetupBBarButton>(150, 2800, 100, 60, 40, 24, 0, 0u, 1); // help id 100 from bitmap 2800
    // Has a help id of its own, so the missing balloon below is due to the switch and not to a
    // lack of help.
    auto* plain = Make<SmartButton>(151, 200, 60, 40, 24, 0, 157u);
    NBHelpBalloon::ShowHelpBalloons = 0;
    POINT p = script::At(plain->HWindow, 10, 10);
    script::MouseMove(script::Now() + 1, p.x, p.y);
    Pass(3);
    EXPECT_EQ(balloon, nullptr);
    p = script::At(b->HWindow, 10, 10);
    script::MouseMove(script::Now() + 1, p.x, p.y);
    Pass(3);
    ASSERT_NE(balloon, nullptr);
    EXPECT_EQ(balloon->HelpId(), 100u);
    EXPECT_EQ(balloon->Owner(), b->HWindow);
    // Right after the mouse move the balloon object already knows its help id and owner, but its
    // window is expected to be visible only after this wait.
    Pass(260);
    EXPECT_TRUE(IsWindowVisible(balloon->HWindow));
    // A press takes the balloon away from the button.
    script::LButtonDown(script::Now() + 1, p.x, p.y);
    Pass(3);
    // The balloon object stays alive and merely loses its help id, so the pointer may still be
    // used for the check that it is hidden.
    EXPECT_EQ(balloon->HelpId(), 0u);
    script::LButtonUp(script::Now() + 1, p.x, p.y);
    Pass(260);
    EXPECT_FALSE(IsWindowVisible(balloon->HWindow));
}

// ---- menu buttons ----

class MenuButtonTest : public ButtonsTest {
protected:
    void SetUp() override {
        ButtonsTest::SetUp();
        MenuTemplate add;
        add.Popup("Add");
        // Eight entries, 913 to 920; the item counts in the add-menu test rest on this.
        for (unsigned id : {913u, 914u, 915u, 916u, 917u, 918u, 919u, 920u}) add.Item(id, "Entry " + std::to_string(id));
        add.End();
        AddResource(host, RT_MENU, 40, add.Bytes());
        MenuTemplate dial;
        dial.Popup("Dial");
        // Twelve blank places, one for each speed dial: entry n belongs to id 937 + n, so
        // SpeedDial1 fills 938 and SpeedDial12 fills 949.
        for (unsigned id = 938; id <= 949; ++id) dial.Item(id, "");
        dial.Item(950, "Dial a number...");
        dial.End();
        AddResource(host, RT_MENU, 41, dial.Bytes());
        // Stands in for the user at an open popup. The items are copied now because the tests read
        // them after the popup has closed; items holds just the latest popup, while tracks keeps
        // growing. The value returned is the id picked, with 0 for none.
        SetPopupHook([this](const PopupTrack& t) {
            tracks.push_back(t);
            items.clear();
            for (int i = 0; i < GetMenuItemCount(t.menu); ++i) {
                char buf[128];
                GetMenuString(t.menu, static_cast<unsigned>(i), buf, sizeof buf, MF_BYPOSITION);
                items.push_back({GetMenuItemID(t.menu, i), buf, GetMenuState(t.menu, static_cast<unsigned>(i), MF_BYPOSITION)});
            }
            if (whileOpen) whileOpen();
            return choose;
        });
    }
    void TearDown() override {
        // The hook captures this fixture, so it is removed before the fixture is torn down.
        SetPopupHook(nullptr);
        ButtonsTest::TearDown();
    }
    struct MenuItemSeen {
        unsigned id;
        std::string text;
        int state;
    };
    std::vector<PopupTrack> tracks;
    std::vector<MenuItemSeen> items;
    unsigned choose = 0;
    std::function<void()> whileOpen;
};

TEST_F(MenuButtonTest, ThePopupDropsAtTheButtonsLeftAndBottomForTheMainWindow) {
    auto* b = Make<NBMenuButton>(140, 2800, 50, 60, 80, 24, 0, 0u, 1);
    b->SetMenuId(40);
    EXPECT_EQ(b->Owner(), main->HWindow);
    choose = 914;
    POINT p = script::At(b->HWindow, 10, 10);
    script::Click(script::Now() + 1, p.x, p.y);
    Pass(5);
    ASSERT_EQ(tracks.size(), 1u);
    gdi::RECT r;
    GetWindowRect(b->HWindow, &r);
    EXPECT_EQ(tracks[0].x, r.left);
    EXPECT_EQ(tracks[0].y, r.bottom);
    EXPECT_EQ(tracks[0].owner, main->HWindow);
    ASSERT_TRUE(tracks[0].hasExclude);
    // The popup is told to keep clear of the whole button, not just to start at its corner.
    EXPECT_TRUE(gdi::EqualRect(&tracks[0].exclude, &r));
    EXPECT_EQ(b->State(), 0);
    bool chosen = false;
    for (auto& m : Log().messages) chosen |= m.message == WM_COMMAND && m.wParam == 914;
    EXPECT_TRUE(chosen);
    // A click on the button while its popup is open closes the popup and
    // does not open it again.
    choose = 0;
    // Called from the hook, so this click is queued while the popup counts as open. If it opened
    // the menu again, tracks would reach 3 instead of 2.
    whileOpen = [&] {
        script::LButtonDown(script::Now(), p.x, p.y);
        script::LButtonUp(script::Now() + 1, p.x, p.y);
    };
    script::Click(script::Now() + 50, p.x, p.y);
    Pass(100);
    EXPECT_EQ(tracks.size(), 2u);
    whileOpen = nullptr;
    // An ordinary click opens the menu again, so the swallowed click has not left the button
    // blocked.
    script::Click(script::Now() + 50, p.x, p.y);
    Pass(100);
    EXPECT_EQ(tracks.size(), 3u);
    // A menu that cannot be loaded: no popup, the button released.
    b->SetMenuId(99);
    script::Click(script::Now() + 50, p.x, p.y);
    Pass(100);
    EXPECT_EQ(tracks.size(), 3u);
    EXPECT_EQ(b->State(), 0);
}

// The user object's step after a record was read, reached from outside.
struct UserPeek : NBUser {
    // Naming the member through the derived class gives access to it, and the resulting pointer
    // can then be applied to a plain NBUser. No UserPeek object is ever made.
    static void Read(NBUser& u) { (u.*(&UserPeek::recordRead))(); }
};
// Makes the database's current user the member of that number.
void BeMember(NBDatabase& db, short member) {
    unsigned char* body = db.GetUser().Body();
    // The member number is stored low byte first in two bytes. The high byte is set to 0, so this
    // helper holds for numbers from 0 to 255 only.
    body[498] = static_cast<unsigned char>(member);
    body[499] = 0;
    // Has to come after the bytes are written, so that the user object takes its member number
    // from the new record.
    UserPeek::Read(db.GetUser());
}

TEST_F(MenuButtonTest, TheAddMenuFollowsTheGuestsRightsAndTheMembershipCheck) {
    NBDatabase base(nullptr, nullptr);
    db = &base;
    auto* b = Make<NBAddMenuButton>(141, 2800, 50, 60, 80, 24, 0, 0u, 1);
    b->SetMenuId(40);
    POINT p = script::At(b->HWindow, 10, 10);
    auto open = [&] {
        script::Click(script::Now() + 50, p.x, p.y);
        Pass(100);
    };
    struct Case {
        const char* name;
        short member;
        uint8_t flags;
        bool greyed, has917;
    };
    // Member 1 is the guest. Flag 0x04 goes with the membership check and brings entry 917; adding
    // 0x02 lets the guest change entries. Greying needs all three: the guest, 0x04 set and 0x02
    // clear.
    for (const Case& c : {Case{"guest, members checked, no change rights", 1, 0x04, true, true},
                          Case{"guest who may change entries", 1, 0x06, false, true},
                          Case{"a member", 2, 0x04, false, true},
                          Case{"membership not checked", 1, 0x00, false, false}}) {
        SCOPED_TRACE(c.name);
        BeMember(base, c.member);
        base.MasterInfo().SetFlags(c.flags);
        open();
        bool saw917 = false;
        for (auto& it : items) {
            saw917 |= it.id == 917;
            bool grey = (it.state & MF_GRAYED) != 0;
            // Entry 920 is left out on purpose: it must stay enabled even for a guest without
            // rights.
            bool listed = it.id >= 913 && it.id <= 919;
            EXPECT_EQ(grey, c.greyed && listed) << it.id;
        }
        EXPECT_EQ(saw917, c.has917);
        EXPECT_EQ(items.size(), c.has917 ? 8u : 7u);
    }
    db = nullptr;
}

TEST_F(MenuButtonTest, SpeedDialEntriesComeFirstFromTheSettingsFile) {
    cvtest::TempDir dir;
    cvtest::TestListener listener;
    listener.iniFile = dir.file("cvorg.ini");
    {
        // The inner block closes the stream, so the whole file is on disk before the menu reads
        // it.
        std::ofstream ini(listener.iniFile);
        // "#$#" parts the name from the number. Entry 2 has no separator, 4 no name and 5 no
        // number, so these three are expected to be missing from the menu, as is 6, which the file
        // does not have.
        ini << "[Speed Dial Section]\r\n"
               "SpeedDial1=Parts & Service#$#555-0100\r\n"
               "SpeedDial2=no separator here\r\n"
               "SpeedDial3=Room #5#$#555-0101\r\n"
               "SpeedDial4=#$#555-0102\r\n"
               "SpeedDial5=Nobody#$#\r\n"
               "SpeedDial7=&Lead &&& Trail&#$#1$2\r\n"
               "SpeedDial12=Last#$#9\r\n";
    }
    app->SetListener(&listener);
    auto* b = Make<NBSpeedDialMenuButton>(142, 2800, 50, 60, 80, 24, 0, 0u, 1);
    b->SetMenuId(41);
    POINT p = script::At(b->HWindow, 10, 10);
    script::Click(script::Now() + 1, p.x, p.y);
    Pass(5);
    ASSERT_EQ(tracks.size(), 1u);
    std::vector<std::pair<unsigned, std::string>> got;
    for (auto& it : items) got.push_back({it.id, it.text});
    // A run of ampersands becomes one pair, which a menu shows as a single "&", and a run at
    // either end of the whole text is dropped. In entry 7 the "&" after "Trail" is followed by the
    // tab and the number, so it is not at the end and is doubled.
    const std::vector<std::pair<unsigned, std::string>> want = {
        {938, "Parts && Service\t555-0100"},
        {940, "Room #5\t555-0101"},
        {944, "Lead && Trail&&\t1$2"}, // only the text's own ends drop theirs
        {949, "Last\t9"},
        {950, "Dial a number..."},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(NBSpeedDialMenuButton::ItemText("A#$#"), "");
    EXPECT_EQ(NBSpeedDialMenuButton::ItemText("A#$B"), "");
    // The name counts as present because it is tested before its ampersands are dropped; what is
    // left is the tab and the number.
    EXPECT_EQ(NBSpeedDialMenuButton::ItemText("&&&&#$#1&"), "\t1");
    // Without the section only the menu's own items show.
    app->SetListener(nullptr);
    script::Click(script::Now() + 50, p.x, p.y);
    Pass(100);
    // The twelve blank places are removed from the popup, not shown empty, which leaves one of the
    // thirteen items.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, 950u);
}

} // namespace
} // namespace uitest
