// CVOViewTabs: the layout, scrolling by selection and by the arrows with
// their repeat, the cell under a click, and the painting of every kind of
// strip.
#include "controls_support.h"

#include <cstring>

namespace cvtest {
namespace {

using namespace cvocw;

constexpr int kId = 31;

class ViewTabs : public ControlsTest {
protected:
    HWND Make(int w, int h) {
        if (tabs) DestroyWindow(tabs);
        tabs = Child(kViewTabsClass, 0, 10, 10, w, h, kId);
        return tabs;
    }
    void Fill(const std::vector<std::string>& texts, uint32_t style) {
        ASSERT_EQ(SendMessage(tabs, VTBM_SETCOUNT, texts.size(), static_cast<LPARAM>(style)), 1);
        const COLORREF colours[] = {RGB(255, 255, 192), RGB(192, 255, 192), RGB(192, 224, 255), RGB(255, 208, 208)};
        for (size_t i = 0; i < texts.size(); ++i) {
            SendMessage(tabs, VTBM_SETTEXT, i, reinterpret_cast<LPARAM>(texts[i].c_str()));
            SendMessage(tabs, VTBM_SETBKCOLOR, i, static_cast<LPARAM>(colours[i % 4]));
            SendMessage(tabs, VTBM_SETTEXTCOLOR, i, static_cast<LPARAM>(i % 4 == 3 ? RGB(128, 0, 0) : 0));
        }
        SendMessage(tabs, VTBM_SETEDGECOLOR, 0, static_cast<LPARAM>(RGB(0, 0, 160)));
        SendMessage(tabs, VTBM_RELAYOUT, 0, 0);
        InvalidateRect(tabs, nullptr, true);
        Paint();
    }
    // Ten tabs of 40 pixels in a strip 240 long.
    void Ten(uint32_t style = 0) {
        Make(240, 24);
        std::vector<std::string> t;
        for (int i = 0; i < 10; ++i) t.push_back("T" + std::to_string(i));
        Fill(t, style);
        SetWindowWord(tabs, 2, 40);
        SetWindowWord(tabs, 6, 0);
        SetWindowWord(tabs, 8, 0);
        InvalidateRect(tabs, nullptr, true);
        Paint();
    }
    int Word(int offset) { return GetWindowWord(tabs, offset); }
    int Paints(std::function<void()> f) {
        std::vector<MessageRecord> log;
        SetMessageLog(&log);
        f();
        SetMessageLog(nullptr);
        int n = 0;
        for (auto& m : log) n += m.hwnd == tabs && m.message == WM_PAINT;
        return n;
    }
    HWND tabs = 0;
};

TEST_F(ViewTabs, TenTabsScrollTheSelectionIntoView) {
    Ten();
    EXPECT_EQ(Word(6), 5); // (240 - 30) / 40
    EXPECT_EQ(Word(8), 0);
    EXPECT_EQ(Paints([&] { SendMessage(tabs, VTBM_SELECT, 3, 0); Paint(); }), 0); // in view: no repaint
    EXPECT_EQ(SendMessage(tabs, VTBM_SELECT, 8, 0), 1);
    EXPECT_EQ(Word(8), 5); // 8 + 2 - 5, also count - n
    Paint();
    Save(tabs, "viewtabs_horizontal_arrows");
    EXPECT_EQ(SendMessage(tabs, VTBM_SELECT, 1, 0), 1);
    EXPECT_EQ(Word(8), 0); // 1 - 2 is below 0
    EXPECT_EQ(SendMessage(tabs, VTBM_GETSEL, 0, 0), 1);
    EXPECT_EQ(SendMessage(tabs, VTBM_SELECT, 128, 0), 0);
    EXPECT_EQ(SendMessage(tabs, VTBM_SELECT, 10, 0), 0);
}

TEST_F(ViewTabs, TheCellUnderEachCoordinate) {
    Ten();
    SendMessage(tabs, VTBM_SELECT, 2, 0);
    struct Case { int x; int tab; };
    // Ranges are inclusive at both ends, the first that holds the point wins.
    const Case cases[] = {{16, 0}, {55, 0}, {56, 1}, {95, 1}, {96, 2}, {215, 4}, {216, 5}, {224, 5}};
    for (const Case& c : cases) {
        Notes().clear();
        POINT p = script::At(tabs, c.x, 10);
        script::Click(script::Now() + 1, p.x, p.y);
        script::RunToEnd();
        ASSERT_EQ(Notes().size(), 1u) << c.x;
        EXPECT_EQ(Notes()[0].id, static_cast<WPARAM>(kId));
        EXPECT_EQ(Notes()[0].lParam, MAKELONG(tabs, VTBN_SELCHANGE));
        EXPECT_EQ(SendMessage(tabs, VTBM_GETSEL, 0, 0), c.tab) << c.x;
    }
    // The selected tab notifies too; the control does not repaint for it.
    Notes().clear();
    POINT p = script::At(tabs, 220, 10);
    int painted = Paints([&] {
        script::Click(script::Now() + 1, p.x, p.y);
        script::RunToEnd();
    });
    EXPECT_EQ(Notes().size(), 1u);
    EXPECT_EQ(painted, 0);
}

TEST_F(ViewTabs, ArrowsScrollAndRepeatWhileHeld) {
    Ten();
    // The left arrow at the start still repaints and starts the repeat.
    POINT left = script::At(tabs, 5, 10);
    uint32_t t0 = script::Now() + 5;
    script::LButtonDown(t0, left.x, left.y);
    script::LButtonUp(t0 + 400, left.x, left.y);
    int painted = Paints([&] { script::RunToEnd(); });
    EXPECT_EQ(painted, 2); // the click and one repeat at 300 ms
    EXPECT_EQ(Word(8), 0);
    EXPECT_TRUE(Notes().empty());
    // The right arrow held: at once, then after 300, 250 and 200 ms.
    std::vector<std::pair<uint32_t, int>> seen;
    POINT right = script::At(tabs, 232, 10);
    t0 = script::Now() + 5;
    script::LButtonDown(t0, right.x, right.y);
    for (uint32_t dt : {10u, 310u, 560u, 760u, 910u, 1010u})
        script::Call(t0 + dt, [&, dt] { seen.emplace_back(dt, Word(8)); });
    script::LButtonUp(t0 + 1100, right.x, right.y);
    script::RunToEnd();
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, int>>{{10, 1}, {310, 2}, {560, 3}, {760, 4}, {910, 5}, {1010, 5}}));
    EXPECT_EQ(GetCapture(), 0);
    EXPECT_TRUE(Notes().empty());
}

TEST_F(ViewTabs, ThreeTabsFillAWideStrip) {
    Make(300, 24);
    Fill({"Day", "Week", "Month"}, 0);
    int size = Word(2);
    EXPECT_GE(size * 3, 298);
    EXPECT_LE(size * 3, 300);
    EXPECT_EQ(Word(6), 300 / size);
    // No arrows: the first cell starts at 0.
    Notes().clear();
    POINT p = script::At(tabs, 3, 10);
    script::Click(script::Now() + 1, p.x, p.y);
    script::RunToEnd();
    ASSERT_EQ(Notes().size(), 1u);
    EXPECT_EQ(SendMessage(tabs, VTBM_GETSEL, 0, 0), 0);
    Save(tabs, "viewtabs_horizontal_three");
    // The layout measured the texts.
    std::vector<std::string> shown;
    char buf[32];
    ASSERT_EQ(SendMessage(tabs, VTBM_GETTEXT, 2, reinterpret_cast<LPARAM>(buf)), 1);
    EXPECT_STREQ(buf, "Month");
    EXPECT_EQ(static_cast<COLORREF>(SendMessage(tabs, VTBM_GETBKCOLOR, 2, 0)), RGB(192, 224, 255));
    EXPECT_EQ(static_cast<COLORREF>(SendMessage(tabs, VTBM_GETEDGECOLOR, 0, 0)), RGB(0, 0, 160));
    // The selected tab is open on its far edge: its background reaches the
    // bottom rows.
    EXPECT_EQ(Pixel(tabs, size / 2, 22), RGB(255, 255, 192));
    EXPECT_EQ(Pixel(tabs, size + size / 2, 23), kBlack); // not selected: the outline
}

TEST_F(ViewTabs, VerticalStripsTurnTheirTextsUnlessSingleLetters) {
    Make(24, 240);
    Fill({"Schedule", "Tasks", "People", "Notes"}, VTBS_VERTICAL);
    Save(tabs, "viewtabs_vertical_turned");
    Fill({"Schedule", "Tasks", "People", "Notes"}, VTBS_VERTICAL | VTBS_MIRRORED);
    Save(tabs, "viewtabs_vertical_mirrored");
    Make(240, 24);
    Fill({"Schedule", "Tasks", "People", "Notes"}, VTBS_MIRRORED);
    Save(tabs, "viewtabs_horizontal_mirrored");
    Make(24, 120);
    Fill({"A", "B", "C"}, VTBS_VERTICAL);
    Save(tabs, "viewtabs_vertical_letters");
    EXPECT_EQ(Word(2), 120 / 3); // 15 (the letter's height + 1), widened to fill
    // The letters are drawn unturned: "A" is taller than wide and lies 4
    // pixels from the left.
    int minX = 100, maxX = -1, minY = 100, maxY = -1;
    for (int y = 1; y < 39; ++y)
        for (int x = 1; x < 23; ++x)
            if (Pixel(tabs, x, y) == kBlack) {
                minX = std::min(minX, x); maxX = std::max(maxX, x);
                minY = std::min(minY, y); maxY = std::max(maxY, y);
            }
    EXPECT_GE(minX, 4);
    EXPECT_GT(maxY - minY, maxX - minX - 2);
}

TEST_F(ViewTabs, NoTabsOrAShortStripDrawSafely) {
    Make(200, 24);
    Paint(); // before VTBM_SETCOUNT: the background only
    EXPECT_EQ(Pixel(tabs, 100, 10), GetSysColor(COLOR_WINDOW));
    POINT p = script::At(tabs, 100, 10);
    script::Click(script::Now() + 1, p.x, p.y);
    script::RunToEnd();
    EXPECT_TRUE(Notes().empty());
    // Shorter than its arrows: no whole tab shown, never fewer than none.
    Make(20, 24);
    Fill({"One", "Two", "Three", "Four", "Five"}, 0);
    EXPECT_EQ(Word(6), 0);
    script::Click(script::Now() + 1, script::At(tabs, 10, 10).x, script::At(tabs, 10, 10).y);
    script::RunToEnd();
    // Records past the count, and none at all.
    Make(200, 24);
    EXPECT_EQ(SendMessage(tabs, VTBM_SETTEXT, 0, reinterpret_cast<LPARAM>("x")), 0);
    EXPECT_EQ(SendMessage(tabs, VTBM_SETCOUNT, 0, 0), 0);
    EXPECT_EQ(SendMessage(tabs, VTBM_SETCOUNT, 129, 0), 0);
    ASSERT_EQ(SendMessage(tabs, VTBM_SETCOUNT, 2, 0), 1);
    EXPECT_EQ(SendMessage(tabs, VTBM_SETTEXT, 2, reinterpret_cast<LPARAM>("x")), 0);
    EXPECT_EQ(SendMessage(tabs, VTBM_SETBKCOLOR, 127, 5), 0);
    EXPECT_EQ(SendMessage(tabs, VTBM_GETTEXTCOLOR, 200, 0), 0);
    EXPECT_EQ(SendMessage(tabs, 0x40C, 0, 0), 0); // not a message of the control
    kernel::FailAllocationsForTest(1);
    EXPECT_EQ(SendMessage(tabs, VTBM_SETCOUNT, 3, 0), 1); // the count holds without records
    EXPECT_EQ(SendMessage(tabs, VTBM_SETTEXT, 0, reinterpret_cast<LPARAM>("x")), 0);
    InvalidateRect(tabs, nullptr, true);
    Paint(); // empty cells
    gdi::PALETTEENTRY pe[1] = {{10, 20, 30, 0}};
    gdi::HPALETTE pal = gdi::CreatePalette(pe, 1);
    EXPECT_EQ(SendMessage(tabs, VTBM_SETPALETTE, pal, 0), 1);
    InvalidateRect(tabs, nullptr, true);
    Paint();
    DestroyWindow(tabs);
    tabs = 0;
    gdi::DeleteObject(pal);
}

} // namespace
} // namespace cvtest
