// CVOSpin: messages, steps, the press-and-repeat loop under scripted input,
// and its painting.
#include "controls_support.h"

namespace cvtest {
namespace {

using namespace cvocw;

constexpr int kId = 7;

class Spin : public ControlsTest {
protected:
    void SetUp() override {
        ControlsTest::SetUp();
        spin = Child(kSpinClass, 0, 10, 10, 21, 41, kId);
    }
    void Range(int lo, int hi) { SendMessage(spin, SPNM_SETRANGE, 0, MAKELONG(static_cast<unsigned>(lo), static_cast<unsigned>(hi))); }
    void Set(int v) { SendMessage(spin, SPNM_SETVALUE, static_cast<WPARAM>(static_cast<uint16_t>(v)), 0); }
    int16_t Value() { return static_cast<int16_t>(SendMessage(spin, SPNM_GETVALUE, 0, 0)); }
    POINT Upper() { return script::At(spin, 10, 5); }
    POINT Lower() { return script::At(spin, 10, 30); }
    // The ticks of the SPNN_CHANGED notifications heard since the mark.
    std::vector<uint32_t> StepTimes(size_t from) {
        std::vector<uint32_t> t;
        for (size_t i = from; i < Notes().size(); ++i) t.push_back(Notes()[i].tick);
        return t;
    }
    HWND spin = 0;
};

TEST_F(Spin, CreationNotifiesTheParentAndMessagesKeepTheirValues) {
    ASSERT_EQ(Notes().size(), 1u); // SPNM_SETVALUE during WM_CREATE
    EXPECT_EQ(Notes()[0].id, static_cast<WPARAM>(kId));
    EXPECT_EQ(Notes()[0].control, spin);
    EXPECT_EQ(Notes()[0].code, SPNN_CHANGED);
    EXPECT_EQ(Notes()[0].lParam, MAKELONG(spin, SPNN_CHANGED));
    EXPECT_EQ(SendMessage(spin, SPNM_GETRANGE, 0, 0), 0);
    Range(10, -5); // stored as it is, no check
    EXPECT_EQ(SendMessage(spin, SPNM_GETRANGE, 0, 0), MAKELONG(10, 0xFFFB));
    Set(-1); // no range check; read back as a zero-extended word
    EXPECT_EQ(SendMessage(spin, SPNM_GETVALUE, 0, 0), 0xFFFF);
    Set(-1); // the same value notifies again
    EXPECT_EQ(Notes().size(), 3u);
    EXPECT_EQ(SendMessage(spin, WM_GETDLGCODE, 0, 0), static_cast<LRESULT>(DLGC_STATIC));
    EXPECT_EQ(SendMessage(spin, 0x404, 0, 0), 0); // not a message of the control
    EXPECT_EQ(GetWindowWord(spin, 6), 0);
}

TEST_F(Spin, StepMovesWithinTheRangeOrWraps) {
    struct Case { int lo, hi, value; bool wrap, up; int want; bool notified; };
    const Case cases[] = {
        {0, 10, 10, false, true, 10, false}, {0, 10, 10, true, true, 0, true},
        {0, 10, 0, false, false, 0, false},  {0, 10, 0, true, false, 10, true},
        {0, 10, 5, false, true, 6, true},    {0, 10, 5, false, false, 4, true},
        {0, 10, 15, false, true, 15, false}, {0, 10, 15, false, false, 14, true}, // outside the range
        {-3, 3, -3, false, false, -3, false}, {-3, 3, -2, false, false, -3, true},
    };
    for (const Case& c : cases) {
        SetWindowLong(spin, GWL_STYLE, static_cast<int32_t>(WS_CHILD | WS_VISIBLE | (c.wrap ? SPNS_WRAP : 0)));
        Range(c.lo, c.hi);
        Set(c.value);
        size_t before = Notes().size();
        POINT p = c.up ? Upper() : Lower();
        SetCursorPos(p.x, p.y);
        SendMessage(spin, SPNM_STEP, 0, 0);
        EXPECT_EQ(Value(), c.want) << c.value << (c.up ? " up" : " down") << (c.wrap ? " wrap" : "");
        EXPECT_EQ(Notes().size() > before, c.notified) << c.value;
    }
    // The cursor off the control: nothing moves and nothing is pressed.
    Range(0, 10);
    Set(5);
    SetCursorPos(500, 400);
    SendMessage(spin, SPNM_STEP, 0, 0);
    EXPECT_EQ(Value(), 5);
    EXPECT_EQ(GetWindowWord(spin, 6), 0);
}

// The steps of a press held for 1.5 s: at once, then after 300, 250, 200,
// 150 and 100 ms and every 50 ms from then on, whatever the tick count is,
// also when it starts near 0 or wraps round during the press.
class SpinHeld : public Spin, public ::testing::WithParamInterface<uint32_t> {
protected:
    uint32_t StartTick() override { return GetParam(); }
};

TEST_P(SpinHeld, StepsAtTheRepeatTimes) {
    Range(0, 1000);
    Set(0);
    size_t mark = Notes().size();
    uint32_t t0 = script::Now() + 10;
    script::LButtonDown(t0, Upper().x, Upper().y);
    script::LButtonUp(t0 + 1500, Upper().x, Upper().y);
    script::RunToEnd();
    std::vector<uint32_t> t = StepTimes(mark);
    ASSERT_EQ(t.size(), 15u);
    std::vector<int32_t> gaps;
    for (size_t i = 1; i < t.size(); ++i) gaps.push_back(static_cast<int32_t>(t[i] - t[i - 1]));
    EXPECT_EQ(gaps, (std::vector<int32_t>{300, 250, 200, 150, 100, 50, 50, 50, 50, 50, 50, 50, 50, 50}));
    EXPECT_LE(static_cast<int32_t>(t[0] - t0), 2); // the first step at once
    EXPECT_EQ(Value(), 15);
    EXPECT_EQ(GetCapture(), 0);
    EXPECT_EQ(GetWindowWord(spin, 6), 0);
    for (size_t i = mark; i < Notes().size(); ++i) {
        EXPECT_EQ(Notes()[i].id, static_cast<WPARAM>(kId));
        EXPECT_EQ(Notes()[i].lParam, MAKELONG(spin, SPNN_CHANGED));
    }
}

INSTANTIATE_TEST_SUITE_P(TickCounts, SpinHeld, ::testing::Values(100000u, 20u, 0xFFFFFFFFu - 700u));

TEST_F(Spin, AQuickClickStepsOnce) {
    Range(0, 10);
    Set(3);
    size_t mark = Notes().size();
    script::Click(script::Now() + 5, Lower().x, Lower().y);
    script::RunToEnd();
    EXPECT_EQ(Notes().size() - mark, 1u);
    EXPECT_EQ(Value(), 2);
}

TEST_F(Spin, DraggingAcrossTheHalfLineReversesAndLeavingPauses) {
    Range(0, 10);
    Set(5);
    uint32_t t0 = script::Now() + 10;
    std::vector<uint16_t> pressed;
    script::LButtonDown(t0, Upper().x, Upper().y);
    script::Call(t0 + 200, [&] { pressed.push_back(GetWindowWord(spin, 6)); });
    script::MouseMove(t0 + 400, Lower().x, Lower().y);
    script::Call(t0 + 600, [&] { pressed.push_back(GetWindowWord(spin, 6)); });
    script::MouseMove(t0 + 800, 600, 450); // off the control
    script::Call(t0 + 950, [&] { pressed.push_back(GetWindowWord(spin, 6)); });
    script::MouseMove(t0 + 1020, Lower().x, Lower().y);
    script::LButtonUp(t0 + 1200, Lower().x, Lower().y);
    std::vector<int> values;
    OnNote() = [&](const Note&) { values.push_back(Value()); };
    script::RunToEnd();
    // Up at 0 and 300, down at 550 and 750, nothing at 900 and 1000 (off the
    // control), down again at 1050, 1100 and 1150.
    EXPECT_EQ(values, (std::vector<int>{6, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(pressed, (std::vector<uint16_t>{1, 2, 0}));
}

TEST_F(Spin, AParentThatDestroysTheControlEndsTheRepeat) {
    Range(0, 100);
    Set(0);
    OnNote() = [&](const Note& n) {
        if (n.control == spin && Value() == 3) DestroyWindow(spin);
    };
    uint32_t t0 = script::Now() + 10;
    script::LButtonDown(t0, Upper().x, Upper().y);
    script::LButtonUp(t0 + 2000, Upper().x, Upper().y);
    script::RunToEnd();
    EXPECT_FALSE(IsWindow(spin));
    EXPECT_EQ(GetCapture(), 0);
    EXPECT_EQ(Notes().back().tick - t0, 551u); // the third step, then no more
}

TEST_F(Spin, PaintsHalfLineArrowsAndFrame) {
    Paint();
    Save(spin, "spin_idle");
    // 21 x 41: half height 19, arrows 15 wide and 8 high from x = 2.
    struct Probe { int x, y; COLORREF want; const char* what; };
    const Probe probes[] = {
        {5, 20, kBlack, "half line"},          {15, 20, kBlack, "half line"},
        {2, 14, kBlack, "up arrow base, left"}, {16, 14, kBlack, "up arrow base, right"},
        {1, 14, kFace, "left of the up base"}, {17, 14, kFace, "right of the up base"},
        {9, 7, kBlack, "up arrow tip"},        {9, 6, kFace, "above the tip"},
        {8, 7, kFace, "beside the tip"},       {2, 26, kBlack, "down arrow base"},
        {9, 33, kBlack, "down arrow tip"},     {9, 34, kFace, "below the down tip"},
        {0, 5, kWhite, "left edge"},           {5, 0, kWhite, "top edge"},
        {20, 5, kShadow, "right edge"},        {5, 40, kShadow, "bottom edge"},
        {19, 5, kShadow, "inner right shadow"}, {5, 39, kShadow, "inner bottom shadow"},
        {18, 5, kFace, "inside"},
    };
    for (const Probe& p : probes) EXPECT_EQ(Pixel(spin, p.x, p.y), p.want) << p.what << " at " << p.x << "," << p.y;
}

TEST_F(Spin, APressedHalfLooksPushedIn) {
    Range(0, 10);
    Paint();
    struct Shot { const char* name; POINT at; int top, bottom; };
    for (Shot s : {Shot{"spin_upper_pressed", Upper(), 0, 20}, Shot{"spin_lower_pressed", Lower(), 20, 41}}) {
        uint32_t t0 = script::Now() + 10;
        std::vector<COLORREF> seen;
        script::LButtonDown(t0, s.at.x, s.at.y);
        script::Call(t0 + 100, [&, s] {
            Snap(spin, s.name);
            seen = {Pixel(spin, 20, s.top + 5), Pixel(spin, 19, s.top + 5), Pixel(spin, 0, s.top + 5),
                    Pixel(spin, 5, s.top), Pixel(spin, 20, s.bottom == 20 ? 30 : 5)};
        });
        script::LButtonUp(t0 + 200, s.at.x, s.at.y);
        script::RunToEnd();
        // Shadow columns gone, top and left edges in the shadow colour, the
        // other half still raised.
        EXPECT_EQ(seen, (std::vector<COLORREF>{kFace, kFace, kShadow, kShadow, kShadow})) << s.name;
        Paint();
        EXPECT_EQ(Pixel(spin, 20, s.top + 5), kShadow) << "raised again after the release";
    }
}

} // namespace
} // namespace cvtest
