// CVODlgTabs: the row order, mouse and keyboard selection, the strip that
// passes the mouse through below it, and the painting.
#include "controls_support.h"

#include <cstring>

namespace cvtest {
namespace {

using namespace cvocw;

constexpr int kId = 21;

class DlgTabs : public ControlsTest {
protected:
    // The pixel and width tests below are worked out from this 300 x 200 size. The base SetUp must
    // come first, because it loads the class and makes the parent.
    void SetUp() override {
        ControlsTest::SetUp();
        tabs = Child(kDlgTabsClass, WS_TABSTOP, 10, 10, 300, 200, kId);
    }
    // SETCOUNT takes the tabs per row in the low word and the rows in the high word. It has to
    // come before the texts, because they are refused until it has made the records. An empty list
    // sends no texts. The ASSERT leaves only this helper, so the calling test goes on after a
    // failure.
    void Configure(unsigned count, unsigned rows, unsigned perRow, std::vector<std::string> texts, unsigned sel) {
        ASSERT_EQ(SendMessage(tabs, DGTM_SETCOUNT, count, MAKELONG(perRow, rows)), 1);
        for (size_t i = 0; i < texts.size(); ++i)
            SendMessage(tabs, DGTM_SETTEXT, i, reinterpret_cast<LPARAM>(texts[i].c_str()));
        SendMessage(tabs, DGTM_SELECT, sel, 0);
        SendMessage(tabs, DGTM_REDRAW, 0, 0);
        Paint();
    }
    unsigned Sel() { return static_cast<unsigned>(SendMessage(tabs, DGTM_GETSEL, 0, 0)); }
    // The tab texts as painted, top row first.
    std::vector<std::string> Painted() {
        std::vector<gdi::DrawRecord> rec;
        // Recording covers just the forced repaint: UpdateWindow sends WM_PAINT at once, and the
        // recorder is detached before the local vector goes away. The order of the DrawText calls
        // gives the order of the rows.
        gdi::RecordAll(&rec);
        InvalidateRect(tabs, nullptr, false);
        UpdateWindow(tabs);
        gdi::RecordAll(nullptr);
        std::vector<std::string> t;
        for (auto& r : rec)
            if (r.op == "DrawText") t.push_back(r.text);
        return t;
    }
    // A key goes to the window with the focus, so the test must focus the tabs first. RunToEnd
    // returns after the key is handled, so the selection can be read right away.
    void Press(unsigned vk) {
        script::Key(script::Now() + 1, vk);
        script::RunToEnd();
    }
    HWND tabs = 0;
};

const std::vector<std::string> kSix = {"Zero", "One", "Two", "Three", "Four", "Five"};

// With three tabs per row, tab 4 lies in row 4 / 3 = 1. That row is painted last, next to the
// page, and row 0 goes above it.
TEST_F(DlgTabs, TheSelectedRowIsInFront) {
    Configure(6, 2, 3, kSix, 4);
    EXPECT_EQ(Painted(), (std::vector<std::string>{"Zero", "One", "Two", "Three", "Four", "Five"}));
    EXPECT_EQ(GetWindowWord(tabs, 10), 20); // row height: 14 + 0 + 6
    // The back row is shifted 8 pixels to the right, and the width left is shared by three tabs:
    // 293 / 3 = 97.
    EXPECT_EQ(GetWindowWord(tabs, 2), (300 + 1 - 8) / 3);
    Save(tabs, "dlgtabs_two_rows");
    // Clicking tab 1 in the back row swaps the rows.
    POINT p = script::At(tabs, 8 + 97 + 40, 10);
    // x = 145 is past the 8-pixel shift and the 97 pixels of tab 0, 40 pixels into tab 1. y = 10
    // is the middle of the 20-pixel back row.
    script::Click(script::Now() + 1, p.x, p.y);
    script::RunToEnd();
    EXPECT_EQ(Sel(), 1u);
    ASSERT_FALSE(Notes().empty());
    EXPECT_EQ(Notes().back().id, static_cast<WPARAM>(kId));
    EXPECT_EQ(Notes().back().lParam, MAKELONG(tabs, DGTN_MOUSESEL));
    EXPECT_EQ(Painted(), (std::vector<std::string>{"Three", "Four", "Five", "Zero", "One", "Two"}));
    EXPECT_NE(GetFocus(), tabs); // a click does not take the focus
}

// Two rows of 20 pixels put the top edge of the page at y = 40. Tab 4 is the second of the front
// row and starts at x = 97, so the junction is probed just inside its sides, at 98, 99 and 193,
// and in its middle at 150.
TEST_F(DlgTabs, PixelsOfRowsPageAndJunction) {
    Configure(6, 2, 3, kSix, 4);
    SetFocus(tabs);
    Paint();
    Save(tabs, "dlgtabs_two_rows_focus");
    // The focus is taken away and the control painted again, so the probes read the unfocused look
    // and not the one just saved.
    SetFocus(0);
    Paint();
    struct Probe { int x, y; COLORREF want; const char* what; };
    const Probe probes[] = {
        {8, 10, kBlack, "back row starts 8 pixels in"},
        {7, 10, kWhite, "nothing left of the back row"},
        {0, 30, kBlack, "front row starts at 0"},
        {50, 40, kBlack, "page top edge beside the selected tab"},
        {150, 40, kFace, "junction under the selected tab"},
        {150, 42, kFace, "junction, third row"},
        {98, 41, kWhite, "junction's left highlight"},
        {99, 41, kWhite, "junction's second highlight"},
        {193, 41, kShadow, "junction's right shadow"},
        {0, 100, kBlack, "front page frame"},
        {1, 100, kWhite, "front page bevel"},
        {2, 100, kWhite, "front page bevel, second pixel"},
    };
    for (const Probe& p : probes) EXPECT_EQ(Pixel(tabs, p.x, p.y), p.want) << p.what << " at " << p.x << "," << p.y;
}

TEST_F(DlgTabs, KeysFollowTheTable) {
    // Left and right wrap inside the row: from tab 3, the first of row 1, left goes to 5. Up and
    // down keep the column and wrap over the rows, so with two rows both take 4 to 1. Seven tabs
    // in 2 x 4 cells leave cell 7 empty. A key that would land there, such as down from 3, moves
    // nothing and sends nothing, while a key that lands on the same tab in a single row still
    // notifies.
    struct Case { unsigned count, rows, perRow, sel, key, want; bool notified; };
    const Case cases[] = {
        {6, 2, 3, 4, VK_LEFT, 3, true},  {6, 2, 3, 3, VK_LEFT, 5, true},  {6, 2, 3, 5, VK_RIGHT, 3, true},
        {6, 2, 3, 4, VK_UP, 1, true},    {6, 2, 3, 4, VK_DOWN, 1, true},  {6, 2, 3, 1, VK_DOWN, 4, true},
        {3, 1, 3, 1, VK_UP, 1, true},    {3, 1, 3, 1, VK_DOWN, 1, true},  // one row: the same row
        {7, 2, 4, 2, VK_DOWN, 6, true},  {7, 2, 4, 3, VK_DOWN, 3, false}, // onto the empty cell
        {7, 2, 4, 6, VK_RIGHT, 6, false}, {7, 2, 4, 6, VK_LEFT, 5, true}, {7, 2, 4, 5, VK_LEFT, 4, true},
        {7, 2, 4, 4, VK_LEFT, 4, false}, // wraps onto the empty cell
    };
    SetFocus(tabs);
    for (const Case& c : cases) {
        Configure(c.count, c.rows, c.perRow, {}, c.sel);
        // Notes pile up over all the cases, so a notification shows only as growth from this mark.
        size_t before = Notes().size();
        Press(c.key);
        EXPECT_EQ(Sel(), c.want) << c.count << " tabs, from " << c.sel << " key " << c.key;
        EXPECT_EQ(Notes().size() > before, c.notified) << c.sel << " key " << c.key;
        if (Notes().size() > before) {
            EXPECT_EQ(Notes().back().lParam, MAKELONG(tabs, DGTN_KEYSEL));
        }
    }
    // With the focus the control asks for characters (0x80) as well as arrows (0x01). Without it
    // only the arrows bit is left.
    EXPECT_EQ(SendMessage(tabs, WM_GETDLGCODE, 0, 0), 0x81);
    SetFocus(0);
    EXPECT_EQ(SendMessage(tabs, WM_GETDLGCODE, 0, 0), 1);
}

TEST_F(DlgTabs, LetterSearchAndSpace) {
    Configure(4, 1, 4, {"&Alpha", "Beta", "apple", "Bravo"}, 0);
    SetFocus(tabs);
    struct Case { unsigned key, want; };
    // The cases are chained, each starting from the tab the last one chose. The search begins
    // after the selected tab, wraps, ignores case and skips the ampersand: from 0, A finds "apple"
    // at 2, and the next A wraps to "&Alpha" at 0. Z matches nothing and leaves tab 1 selected.
    const Case cases[] = {{'A', 2}, {'A', 0}, {'B', 1}, {'B', 3}, {'B', 1}, {'Z', 1}};
    for (const Case& c : cases) {
        Press(c.key);
        EXPECT_EQ(Sel(), c.want) << static_cast<char>(c.key);
    }
    // Space moves the focus on through the parent; the selection stays.
    std::vector<MessageRecord> log;
    SetMessageLog(&log);
    Press(VK_SPACE);
    SetMessageLog(nullptr);
    bool posted = false;
    // Zero in both parameters of WM_NEXTDLGCTL means the next control in tab order. The message
    // has to go to the parent, not to the tabs.
    for (auto& m : log) posted |= m.hwnd == parent && m.message == WM_NEXTDLGCTL && m.wParam == 0 && m.lParam == 0;
    EXPECT_TRUE(posted);
    EXPECT_EQ(Sel(), 1u);
}

TEST_F(DlgTabs, TheMouseBelowTheStripReachesTheWindowUnderneath) {
    // The button is a sibling that lies over the page area of the tabs, not a child of them.
    HWND button = Child("BUTTON", BS_PUSHBUTTON, 60, 120, 80, 24, 55);
    // Before the first paint the strip has no height: nothing is selected.
    ASSERT_EQ(SendMessage(tabs, DGTM_SETCOUNT, 3, MAKELONG(3, 1)), 1);
    // Drops the pending paint, so the click arrives while the strip height is still unset.
    ValidateRect(tabs, nullptr);
    POINT onTab = script::At(tabs, 150, 10);
    script::Click(script::Now() + 1, onTab.x, onTab.y);
    script::RunToEnd();
    EXPECT_TRUE(Notes().empty());
    // A paint has to be asked for again, because the region was validated above. It gives the
    // strip its height.
    InvalidateRect(tabs, nullptr, false);
    Paint();
    POINT onButton = script::At(button, 10, 10);
    script::Click(script::Now() + 1, onButton.x, onButton.y);
    script::RunToEnd();
    ASSERT_EQ(Notes().size(), 1u);
    EXPECT_EQ(Notes()[0].id, 55u);
    EXPECT_EQ(Notes()[0].code, BN_CLICKED);
    // This point is on the page and clear of the button, so the tabs must let it through even
    // where no other control lies there. The point on the strip still belongs to them.
    POINT onPage = script::At(tabs, 250, 150);
    EXPECT_NE(WindowFromPoint(onPage), tabs);
    EXPECT_EQ(WindowFromPoint(onTab), tabs);
}

TEST_F(DlgTabs, BadCountsAndIndexesChangeNothing) {
    struct Case { unsigned count; unsigned rows, perRow; };
    // Each case spoils one value only: the count is 0 or 129, the rows are 0, or the tabs per row
    // are 0.
    for (Case c : {Case{0, 1, 3}, Case{129, 1, 3}, Case{6, 0, 3}, Case{6, 2, 0}})
        EXPECT_EQ(SendMessage(tabs, DGTM_SETCOUNT, c.count, MAKELONG(c.perRow, c.rows)), 0) << c.count;
    // The window words for count, rows and tabs per row still hold what the control was created
    // with.
    EXPECT_EQ(GetWindowWord(tabs, 4), 3);
    EXPECT_EQ(GetWindowWord(tabs, 6), 1);
    EXPECT_EQ(GetWindowWord(tabs, 8), 3);
    char buf[32];
    EXPECT_EQ(SendMessage(tabs, DGTM_SETTEXT, 0, reinterpret_cast<LPARAM>("x")), 0); // no records yet
    ASSERT_EQ(SendMessage(tabs, DGTM_SETCOUNT, 4, MAKELONG(4, 1)), 1);
    // A record keeps 31 characters and the terminator, so the 40 are cut. GETTEXT is given no
    // buffer size: the caller must have room for 32 bytes.
    std::string forty(40, 'q');
    EXPECT_EQ(SendMessage(tabs, DGTM_SETTEXT, 1, reinterpret_cast<LPARAM>(forty.c_str())), 1);
    EXPECT_EQ(SendMessage(tabs, DGTM_GETTEXT, 1, reinterpret_cast<LPARAM>(buf)), 1);
    EXPECT_EQ(std::string(buf), std::string(31, 'q'));
    EXPECT_EQ(SendMessage(tabs, DGTM_SETTEXT, 4, reinterpret_cast<LPARAM>("x")), 0);   // past the count
    EXPECT_EQ(SendMessage(tabs, DGTM_GETTEXT, 127, reinterpret_cast<LPARAM>(buf)), 0);
    EXPECT_EQ(SendMessage(tabs, DGTM_SELECT, 128, 0), 0);
    EXPECT_EQ(SendMessage(tabs, DGTM_SELECT, 5, 0), 0);
    EXPECT_EQ(SendMessage(tabs, DGTM_SELECT, 3, 0), 1);
    EXPECT_EQ(SendMessage(tabs, 0x402, 0, 0), 0); // not a message of the control
    // A record block that cannot be had: the count holds, texts are refused
    // and the tabs paint without text.
    kernel::FailAllocationsForTest(1);
    // The answer is 1 even without the records, so a caller learns of the lack only when SETTEXT
    // answers 0.
    EXPECT_EQ(SendMessage(tabs, DGTM_SETCOUNT, 5, MAKELONG(5, 1)), 1);
    EXPECT_EQ(GetWindowWord(tabs, 4), 5);
    EXPECT_EQ(SendMessage(tabs, DGTM_SETTEXT, 0, reinterpret_cast<LPARAM>("x")), 0);
    Paint();
}

} // namespace
} // namespace cvtest
