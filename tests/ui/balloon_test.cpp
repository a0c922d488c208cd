// The help balloon by script: when it shows and hides, where it opens, what
// becomes of clicks on it, and balloons switched off.
#include "ui_support.h"

namespace uitest {
namespace {

// A button-like window: a mouse move without buttons asks for the balloon,
// a press takes it away (as the smart buttons do), and presses are counted.
class Probe : public fw::TWindow {
public:
    // Attr is filled in here because Button calls Create as soon as the object exists. The help id
    // is kept and sent along with each request for the balloon.
    Probe(fw::TWindow* parent, int id, int x, int y, int w, int h, unsigned help) : fw::TWindow(parent), help_(help) {
        Attr.Style = WS_CHILD | WS_VISIBLE;
        Attr.Id = id;
        Attr.X = x;
        Attr.Y = y;
        Attr.W = w;
        Attr.H = h;
    }
    const char* GetClassName() override { return "CvTestProbe"; }
    gdi::RECT ScreenRect() const {
        gdi::RECT r;
        GetWindowRect(HWindow, &r);
        return r;
    }
    int downs = 0, ups = 0;
    std::vector<POINT> downAt;

protected:
    // The three handled cases return 0 and do not reach the base class. A move with a button held
    // down has w != 0 and falls through, so dragging does not ask for the balloon.
    LRESULT EvDefault(unsigned msg, WPARAM w, LPARAM l) override {
        if (msg == WM_MOUSEMOVE && w == 0) {
            gdi::RECT r = ScreenRect();
            NBHelpBalloon::BalloonHelp(&r, help_, HWindow);
            return 0;
        }
        if (msg == WM_LBUTTONDOWN) {
            ++downs;
            downAt.push_back(MAKEPOINT(l));
            // An empty rectangle with help id 0 is the request for no balloon. HelpId() is 0
            // straight after it, while the window itself goes at the next tick.
            gdi::RECT none{};
            NBHelpBalloon::BalloonHelp(&none, 0, HWindow);
            return 0;
        }
        if (msg == WM_LBUTTONUP) {
            ++ups;
            return 0;
        }
        return fw::TWindow::EvDefault(msg, w, l);
    }

private:
    unsigned help_;
};

class BalloonTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        AddString(157, "Prints the entries of the view on the paper form you choose.");
        AddString(158, "Closes the dialog.");
    }
    Probe* Button(int x, int y, unsigned help, int w = 60, int h = 24) {
        // Ids count on from 300 by the number of children main already has, so probes made one
        // after the other get different ids as long as none is deleted in between.
        auto* p = new Probe(main, 300 + static_cast<int>(main->Children().size()), x, y, w, h, help);
        EXPECT_TRUE(p->Create());
        PumpMessages();
        return p;
    }
    // Lets ms pass, dispatching what comes due on the way.
    void Pass(unsigned ms) {
        // Time moves by one millisecond with a pump after each step, so a timer that falls due on
        // the way is handled at its own time and not at the end of the whole span. The loops that
        // measure when the balloon shows or hides rely on this.
        for (unsigned i = 0; i < ms; ++i) {
            script::Advance(1);
            PumpMessages();
        }
    }
    // The balloon pointer is null before the first request and after balloons are switched off, so
    // it is tested before its window.
    bool Visible() const { return balloon && balloon->HWindow && IsWindowVisible(balloon->HWindow); }
    gdi::RECT BalloonRect() const {
        gdi::RECT r{};
        if (balloon) GetWindowRect(balloon->HWindow, &r);
        return r;
    }
    // The move is queued for the present script time, and the one millisecond delivers it. On
    // return the clock therefore stands one millisecond past the move.
    void MoveTo(POINT p) {
        script::MouseMove(script::Now(), p.x, p.y);
        Pass(1);
    }
    static POINT Centre(const gdi::RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }
};

TEST_F(BalloonTest, ShowsAtTheFirstTickAfterTheMouseRestsAndGoesWithinATickOfLeaving) {
    Probe* b = Button(100, 200, 157);
    MoveTo(Centre(b->ScreenRect()));
    ASSERT_NE(balloon, nullptr);
    EXPECT_EQ(balloon->HelpId(), 157u);
    EXPECT_EQ(balloon->Owner(), b->HWindow);
    // The request makes and aims the balloon at once; only the timer shows it.
    EXPECT_FALSE(Visible());
    uint32_t positioned = script::Now();
    uint32_t shownAt = 0;
    // Zero stands for not seen yet, and 300 steps cap the wait. The bounds of 249 and 251 below
    // pin a delay of 250 ms, give or take the single step by which MoveTo and Pass can shift it.
    for (int i = 0; i < 300 && !shownAt; ++i) {
        Pass(1);
        if (Visible()) shownAt = script::Now();
    }
    ASSERT_NE(shownAt, 0u);
    EXPECT_LE(shownAt - positioned, 251u);
    EXPECT_GE(shownAt - positioned, 249u);
    // Moving within the button changes nothing.
    MoveTo(POINT{Centre(b->ScreenRect()).x + 3, Centre(b->ScreenRect()).y});
    Pass(300);
    EXPECT_TRUE(Visible());
    // Leaving it: hidden at the next tick.
    MoveTo(POINT{400, 400});
    uint32_t left = script::Now();
    uint32_t hiddenAt = 0;
    for (int i = 0; i < 300 && !hiddenAt; ++i) {
        Pass(1);
        if (!Visible()) hiddenAt = script::Now();
    }
    ASSERT_NE(hiddenAt, 0u);
    // Only an upper bound holds here: the mouse may leave anywhere between two ticks, so hiding
    // can come after a few milliseconds or after a whole period.
    EXPECT_LE(hiddenAt - left, 251u);
    EXPECT_EQ(balloon->HelpId(), 0u);
    // It stays hidden until the next target.
    Pass(600);
    EXPECT_FALSE(Visible());
}

TEST_F(BalloonTest, AButtonWithTheSameHelpIdKeepsTheBalloonAtTheFirst) {
    Probe* a = Button(100, 200, 157);
    // Each button is 60 wide and they start 70 apart, so the rectangles do not touch: 100 to 160,
    // 170 to 230 and 240 to 300.
    Probe* same = Button(170, 200, 157);
    Probe* other = Button(240, 200, 158);
    MoveTo(Centre(a->ScreenRect()));
    Pass(260);
    ASSERT_TRUE(Visible());
    gdi::RECT at = BalloonRect();
    MoveTo(Centre(same->ScreenRect()));
    // A request with the help id already in use changes neither the owner nor the tracked
    // rectangle. The next tick then finds the cursor outside that rectangle and hides the balloon.
    EXPECT_EQ(balloon->Owner(), a->HWindow);
    gdi::RECT ar = a->ScreenRect();
    EXPECT_TRUE(gdi::EqualRect(&balloon->TrackRect(), &ar));
    gdi::RECT now = BalloonRect();
    EXPECT_TRUE(gdi::EqualRect(&now, &at));
    Pass(251);
    EXPECT_FALSE(Visible()); // the cursor is outside the first button
    // Another help id re-targets it.
    MoveTo(Centre(other->ScreenRect()));
    EXPECT_EQ(balloon->Owner(), other->HWindow);
    EXPECT_EQ(balloon->HelpId(), 158u);
    Pass(251);
    EXPECT_TRUE(Visible());
}

TEST_F(BalloonTest, OpensAboveBelowAndToTheLeftOfItsPoint) {
    struct Case {
        const char* name;
        int x, y;
        bool above, left;
    };
    // The buttons are 60 by 24. The second has its centre at y = 5 + 12 = 17, which leaves no room
    // above; the third has it at x = 570 + 30 = 600, only 40 pixels from the right edge at 640.
    const Case cases[] = {
        {"balloon_above", 100, 300, true, false},
        {"balloon_below", 100, 5, false, false},
        {"balloon_left", 570, 300, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe* b = Button(c.x, c.y, 157);
        MoveTo(Centre(b->ScreenRect()));
        Pass(260);
        ASSERT_TRUE(Visible());
        POINT tail = balloon->Tail();
        POINT centre = Centre(b->ScreenRect());
        EXPECT_EQ(tail.x, centre.x);
        EXPECT_EQ(tail.y, centre.y);
        gdi::RECT r = BalloonRect();
        EXPECT_EQ(balloon->Above(), c.above);
        // The tail's point lies on a corner of the window rectangle, so the side the balloon opens
        // to decides which edges must meet it.
        EXPECT_EQ(c.above ? r.bottom : r.top, tail.y);
        EXPECT_EQ(c.left ? r.right : r.left, tail.x);
        EXPECT_LE(r.right, 640);
        PumpMessages();
        // The picture takes in both balloon and button with a margin of 4, cut off at the screen's
        // edges.
        gdi::RECT shot = r;
        gdi::RECT br = b->ScreenRect();
        gdi::UnionRect(&shot, &shot, &br);
        gdi::InflateRect(&shot, 4, 4);
        shot.left = std::max(shot.left, 0);
        shot.top = std::max(shot.top, 0);
        shot.right = std::min(shot.right, 640);
        EXPECT_TRUE(gdi::SaveScreenPng(shot, ImagePath("cvui", c.name)));
        // The tail is white inside, its base open to the body.
        int a = (r.right - r.left) / 6;
        // The tail takes up 32 pixels of the height, so e is the body row next to it. The column
        // tested lies a quarter of the width in: for a width of 120, a is 20 and the column is 30.
        int e = c.above ? r.bottom - 32 - 1 : r.top + 32;
        EXPECT_EQ(ScreenPixel(r.left + a + a / 2, c.above ? e + 2 : e - 2) & 0xFFFFFF, kWhite);
        EXPECT_EQ(ScreenPixel(r.left + a + a / 2, e) & 0xFFFFFF, kWhite);
        // The balloon must let go of this button before it is deleted. The next case also uses
        // help id 157, which would not re-target a balloon still aimed at the old one.
        MoveTo(POINT{5, 470});
        Pass(260);
        delete b;
    }
}

TEST_F(BalloonTest, LongTextsMakeWiderBalloonsAndAMissingStringTheSmallest) {
    std::string longText;
    // 40 times 23 characters make 920, far more than the balloon takes.
    for (int i = 0; i < 40; ++i) longText += "Several words of help. ";
    AddString(160, longText);
    Probe* small = Button(100, 300, 999); // no such string
    Probe* big = Button(100, 400, 160);
    MoveTo(Centre(small->ScreenRect()));
    // The size is settled when the balloon is aimed, so it can be read without waiting for a tick
    // to show the window.
    gdi::RECT empty = BalloonRect();
    MoveTo(Centre(big->ScreenRect()));
    gdi::RECT wide = BalloonRect();
    EXPECT_GT(wide.right - wide.left, empty.right - empty.left);
    EXPECT_LE(wide.right - wide.left, 170); // 299 characters at most fit the narrowest form
    EXPECT_GT(wide.bottom - wide.top, empty.bottom - empty.top);
    EXPECT_GE(empty.bottom - empty.top, 32 + 6);
}

TEST_F(BalloonTest, PressingTheButtonHidesTheBalloonAtTheNextTick) {
    Probe* b = Button(100, 200, 157);
    POINT c = Centre(b->ScreenRect());
    MoveTo(c);
    Pass(260);
    ASSERT_TRUE(Visible());
    script::LButtonDown(script::Now(), c.x, c.y);
    Pass(1);
    // The target is dropped with the press, but the window may stay up until the timer looks
    // again.
    EXPECT_EQ(balloon->HelpId(), 0u);
    Pass(251);
    EXPECT_FALSE(Visible());
    script::LButtonUp(script::Now(), c.x, c.y);
    Pass(1);
}

TEST_F(BalloonTest, AClickOnTheBalloonReachesTheButtonOnce) {
    Probe* b = Button(100, 200, 157);
    MoveTo(Centre(b->ScreenRect()));
    Pass(260);
    ASSERT_TRUE(Visible());
    gdi::RECT r = BalloonRect();
    POINT on{(r.left + r.right) / 2, r.top + 8};
    // Makes sure the click really lands on the balloon; otherwise the counts below would prove
    // nothing about passing it on.
    ASSERT_EQ(WindowFromPoint(on), balloon->HWindow);
    script::Click(script::Now(), on.x, on.y);
    Pass(5);
    EXPECT_EQ(b->downs, 1);
    ASSERT_EQ(b->downAt.size(), 1u);
    // In the button's own client coordinates.
    POINT own = on;
    ScreenToClient(b->HWindow, &own);
    // With the balloon above the button this y is negative, so the sign has to survive the packing
    // into the message.
    EXPECT_EQ(b->downAt[0].x, own.x);
    EXPECT_EQ(b->downAt[0].y, own.y);
    // The balloon never takes the focus or the activation.
    EXPECT_NE(GetActiveWindow(), balloon->HWindow);
    EXPECT_NE(GetFocus(), balloon->HWindow);
}

TEST_F(BalloonTest, SwitchedOffTheBalloonGoesAtTheNextMoveOverAButton) {
    Probe* b = Button(100, 200, 157);
    MoveTo(Centre(b->ScreenRect()));
    ASSERT_NE(balloon, nullptr);
    // The handle is saved because the balloon object will be gone when the window is checked.
    HWND h = balloon->HWindow;
    NBHelpBalloon::ShowHelpBalloons = 0;
    Pass(300);
    EXPECT_NE(balloon, nullptr); // nothing happens until a button asks
    MoveTo(POINT{Centre(b->ScreenRect()).x + 2, Centre(b->ScreenRect()).y});
    EXPECT_EQ(balloon, nullptr);
    EXPECT_FALSE(IsWindow(h));
    MoveTo(Centre(b->ScreenRect()));
    EXPECT_EQ(balloon, nullptr);
    // Without the host's balloon variable nothing is made at all.
    NBHelpBalloon::ShowHelpBalloons = 1;
    CVUIData::SetPCurrentBalloon(nullptr);
    MoveTo(POINT{Centre(b->ScreenRect()).x + 4, Centre(b->ScreenRect()).y});
    EXPECT_EQ(balloon, nullptr);
}

TEST_F(BalloonTest, ADisabledBalloonStaysHiddenAndAHiddenOwnerEndsIt) {
    Probe* b = Button(100, 200, 157);
    MoveTo(Centre(b->ScreenRect()));
    balloon->DisableHelp(1);
    Pass(300);
    EXPECT_FALSE(Visible());
    gdi::RECT r = b->ScreenRect();
    balloon->Reset(&r, 158, b->HWindow);
    // While disabled, Reset does not take the new target; a left edge of -1 shows that nothing is
    // tracked.
    EXPECT_EQ(balloon->TrackRect().left, -1);
    balloon->DisableHelp(0);
    // Enabling alone does not bring back the target refused above, so it is handed over again.
    balloon->Reset(&r, 158, b->HWindow);
    Pass(260);
    EXPECT_TRUE(Visible());
    // The cursor still rests on the button's rectangle, so it is the hidden owner that makes the
    // tick end the balloon.
    ShowWindow(b->HWindow, SW_HIDE);
    Pass(251);
    EXPECT_FALSE(Visible());
    EXPECT_EQ(balloon->HelpId(), 0u);
    // Deleting the balloon clears the host's variable.
    delete balloon;
    EXPECT_EQ(balloon, nullptr);
}

} // namespace
} // namespace uitest
