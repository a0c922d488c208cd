// The window layer: message order of a click, a key and a paint, the update
// area, timers on the virtual clock, dialogs and the modal loop that has
// nothing left to wait for.
#include "platform/kernel/kalert.h"
#include "platform/user/user.h"
#include "platform/user/userscript.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace user;

namespace {

// Window procedure for the plain test windows. The two queries get fixed answers, so clicks
// activate and characters arrive whatever DefWindowProc would say; all else takes the default
// path.
LRESULT Plain(HWND h, unsigned m, WPARAM w, LPARAM l) {
    if (m == WM_GETDLGCODE) return DLGC_WANTCHARS;
    if (m == WM_MOUSEACTIVATE) return MA_ACTIVATE;
    return DefWindowProc(h, m, w, l);
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        ResetForTest();
        script::Begin(5000);
        // A stall fails the running test, unless the test puts in a handler of its own as the
        // modal loop test does.
        SetStallHandler([](const std::string& s) { ADD_FAILURE() << s; });
        // The class is registered once per process and later tests reuse it, so it has to outlive
        // ResetForTest. If registration fails, the flag stays false and the next SetUp tries
        // again.
        static bool once = false;
        if (!once) {
            WNDCLASS wc;
            wc.style = CS_GLOBALCLASS;
            wc.lpfnWndProc = Plain;
            wc.hbrBackground = COLOR_WINDOW + 1;
            wc.lpszClassName = "CvPlain";
            once = RegisterClass(&wc) != 0;
        }
        // Top spans x 10 to 210 and other starts at 300, so the two never overlap. The child's
        // position is relative to top's client area.
        top = CreateWindow("CvPlain", "Top", WS_POPUP | WS_VISIBLE, 10, 10, 200, 100, 0, 0, 0, nullptr);
        child = CreateWindow("CvPlain", "", WS_CHILD | WS_VISIBLE, 20, 20, 50, 30, top, 5, 0, nullptr);
        other = CreateWindow("CvPlain", "Other", WS_POPUP | WS_VISIBLE, 300, 10, 100, 100, 0, 0, 0, nullptr);
        // Drains what creation left behind, so a test's log starts from a quiet queue.
        PumpMessages();
    }
    void TearDown() override {
        // The log is a vector local to the test body and is gone by now, so it must be detached
        // before the reset can send further messages.
        SetMessageLog(nullptr);
        ResetForTest();
        script::End();
    }
    // The log of one window, of the messages asked about.
    std::vector<unsigned> Of(const std::vector<MessageRecord>& log, HWND h, std::vector<unsigned> kinds) {
        // Order and repeats are kept, so a comparison checks both sequence and count. Messages of
        // other kinds in between go unnoticed.
        std::vector<unsigned> out;
        for (auto& m : log)
            if (m.hwnd == h && std::find(kinds.begin(), kinds.end(), m.message) != kinds.end()) out.push_back(m.message);
        return out;
    }
    HWND top = 0, child = 0, other = 0;
};

TEST_F(Desktop, HandlesAreSixteenBitValuesThatFitAnLParam) {
    EXPECT_GE(child, 0x100);
    // The handle goes in the low word and 7 in the high word: 0x0100 would pack to 0x00070100, and
    // each half must come back unchanged.
    EXPECT_EQ(LOWORD(static_cast<uint32_t>(MAKELONG(child, 7))), child);
    EXPECT_EQ(HIWORD(static_cast<uint32_t>(MAKELONG(child, 7))), 7);
    EXPECT_EQ(GetParent(child), top);
    EXPECT_EQ(GetDlgCtrlID(child), 5);
    EXPECT_EQ(GetDlgItem(top, 5), child);
    DestroyWindow(top);
    EXPECT_FALSE(IsWindow(child));
}

TEST_F(Desktop, MessageOrderOfAClick) {
    // Another window has to be active first, or the click would have no activation to change.
    SetActiveWindow(other);
    std::vector<MessageRecord> log;
    SetMessageLog(&log);
    // Click takes screen coordinates, so the client point (5, 5) is converted here; the lParam
    // check below proves the way back.
    POINT p = script::At(child, 5, 5);
    script::Click(script::Now() + 1, p.x, p.y);
    script::RunToEnd();
    SetMessageLog(nullptr);
    // The press and the release each bring a hit test and a cursor query, but only the press asks
    // about activation.
    EXPECT_EQ(Of(log, child, {WM_NCHITTEST, WM_MOUSEACTIVATE, WM_SETCURSOR, WM_LBUTTONDOWN, WM_LBUTTONUP}),
              (std::vector<unsigned>{WM_NCHITTEST, WM_MOUSEACTIVATE, WM_SETCURSOR, WM_LBUTTONDOWN, WM_NCHITTEST,
                                     WM_SETCURSOR, WM_LBUTTONUP}));
    EXPECT_EQ(GetActiveWindow(), top);
    for (auto& m : log)
        if (m.hwnd == child && m.message == WM_LBUTTONDOWN) {
            EXPECT_EQ(MAKEPOINT(m.lParam).x, 5); // client coordinates
            EXPECT_EQ(MAKEPOINT(m.lParam).y, 5);
            EXPECT_EQ(m.wParam, MK_LBUTTON);
        }
}

TEST_F(Desktop, MessageOrderOfAKey) {
    SetFocus(child);
    std::vector<MessageRecord> log;
    SetMessageLog(&log);
    script::Key(script::Now() + 1, 'A');
    script::RunToEnd();
    SetMessageLog(nullptr);
    EXPECT_EQ(Of(log, child, {WM_KEYDOWN, WM_CHAR, WM_KEYUP}), (std::vector<unsigned>{WM_KEYDOWN, WM_CHAR, WM_KEYUP}));
    for (auto& m : log)
        if (m.message == WM_CHAR) {
            // The script sends a virtual key code, which is the capital letter; without Shift it
            // translates to the small one.
            EXPECT_EQ(m.wParam, static_cast<WPARAM>('a'));
        }
}

TEST_F(Desktop, MessageOrderOfAPaint) {
    std::vector<MessageRecord> log;
    SetMessageLog(&log);
    // A null rectangle means the whole client area, hence the right edge of 50 below.
    InvalidateRect(child, nullptr, true);
    RECT u;
    EXPECT_TRUE(GetUpdateRect(child, &u, false));
    EXPECT_EQ(u.right, 50);
    PumpMessages();
    EXPECT_FALSE(GetUpdateRect(child, &u, false));
    // Without the erase flag, the second paint adds only WM_PAINT to the expected list.
    InvalidateRect(child, nullptr, false);
    UpdateWindow(child); // at once, not through the queue
    SetMessageLog(nullptr);
    EXPECT_EQ(Of(log, child, {WM_PAINT, WM_ERASEBKGND}), (std::vector<unsigned>{WM_PAINT, WM_ERASEBKGND, WM_PAINT}));
}

TEST_F(Desktop, TransparentHitTestsPassToTheWindowBeneath) {
    HWND cover = CreateWindow("STATIC", "", WS_CHILD | WS_VISIBLE, 0, 0, 200, 100, top, 9, 0, nullptr);
    // The cover must lie above the child, or the child would be hit whether or not the static is
    // transparent.
    SetWindowPos(cover, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    POINT p = script::At(child, 5, 5);
    EXPECT_EQ(WindowFromPoint(p), child); // a static answers HTTRANSPARENT
}

TEST_F(Desktop, TimersFireAsVirtualTimePasses) {
    SetTimer(child, 1, 100, nullptr);
    uint32_t t0 = script::Now();
    // The quit at 350 falls between the ticks due at 300 and 400, so exactly three are seen before
    // GetMessage returns zero.
    script::Call(t0 + 350, [] { PostQuitMessage(0); });
    std::vector<uint32_t> fired;
    MSG m;
    while (GetMessage(&m, 0, 0, 0))
        if (m.message == WM_TIMER) fired.push_back(m.time - t0);
    EXPECT_EQ(fired, (std::vector<uint32_t>{100, 200, 300}));
    EXPECT_TRUE(KillTimer(child, 1));
    EXPECT_EQ(GetTickCount(), t0 + 350);
}

TEST_F(Desktop, ExtraBytesStayWithinTheClass) {
    WNDCLASS wc;
    wc.lpfnWndProc = Plain;
    wc.cbWndExtra = 6;
    wc.lpszClassName = "CvSixBytes";
    ASSERT_NE(RegisterClass(&wc), 0);
    HWND h = CreateWindow("CvSixBytes", "", WS_CHILD, 0, 0, 1, 1, top, 1, 0, nullptr);
    // The low word is stored first: 0x3344 at offset 0 and 0x1122 at offset 2. The word at 4 then
    // fills the last two of the six bytes.
    SetWindowLong(h, 0, 0x11223344);
    SetWindowWord(h, 4, 0xBEEF);
    EXPECT_EQ(GetWindowWord(h, 0), 0x3344);
    EXPECT_EQ(GetWindowWord(h, 2), 0x1122);
    EXPECT_EQ(SetWindowLong(h, 4, 1), 0); // would run past the six bytes
    EXPECT_EQ(GetWindowWord(h, 4), 0xBEEF);
    EXPECT_EQ(GetWindowWord(h, 6), 0);
    EXPECT_EQ(GetWindowLong(h, -100), 0);
    int x = 0;
    // With eight-byte pointers, one at offset 2 would end at byte 10, yet it must read back whole
    // despite the six bytes.
    SetWindowPtr(h, 2, &x);
    EXPECT_EQ(GetWindowPtrAs<int>(h, 2), &x);
    // Property names ignore case, and RemoveProp hands back the value it takes away.
    EXPECT_TRUE(SetProp(h, "CtlData", 77));
    EXPECT_EQ(GetProp(h, "ctldata"), 77u);
    EXPECT_EQ(RemoveProp(h, "CTLDATA"), 77u);
    EXPECT_EQ(GetProp(h, "CtlData"), 0u);
    // The window goes first, since a class still in use can't be unregistered.
    DestroyWindow(h);
    EXPECT_TRUE(UnregisterClass("CvSixBytes", 0));
}

// The edit comes first in tab order and so receives the typing; the button with id 1 is the
// default that Return presses.
DialogTemplate SmallDialog() {
    DialogTemplate t(WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 120, 50, "Small", 8, "MS Sans Serif");
    t.Item("EDIT", "", 100, WS_VISIBLE | WS_TABSTOP | WS_BORDER, 5, 5, 60, 12)
        .Item("BUTTON", "OK", 1, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 70, 30, 40, 14);
    return t;
}

// Handles nothing and never calls EndDialog, so a dialog using it can't end by itself.
int Quiet(HWND, unsigned, WPARAM, LPARAM) { return 0; }

TEST_F(Desktop, ADeadlockedModalLoopFailsAtOnce) {
    std::vector<std::string> stalls;
    SetStallHandler([&](const std::string& s) { stalls.push_back(s); });
    std::vector<uint8_t> t = SmallDialog().Bytes();
    unsigned before = StallCount();
    uint32_t start = GetTickCount();
    // No input, call or timer is scheduled, so waiting could never end. The loop reports one stall
    // and returns -1, and the owner it had disabled must be enabled again.
    EXPECT_EQ(DialogBoxIndirectParam(0, t.data(), t.size(), top, Quiet, 0), -1);
    EXPECT_EQ(StallCount(), before + 1);
    EXPECT_EQ(stalls.size(), 1u);
    EXPECT_EQ(GetTickCount(), start); // no time passed waiting
    EXPECT_TRUE(IsWindowEnabled(top));
}

TEST_F(Desktop, DialogUnitsTypingAndTheDefaultButton) {
    std::vector<uint8_t> t = SmallDialog().Bytes();
    std::string typed;
    // Four by eight dialog units are one base unit each way, so mapping this rectangle yields the
    // base units themselves.
    RECT mapped{0, 0, 4, 8};
    // Everything is scheduled beforehand, because the dialog call returns only once the dialog has
    // ended. Its modal loop plays the typing, then the inspection at 20, then Return at 21.
    script::Type(script::Now() + 5, "Hi 42");
    script::Call(script::Now() + 20, [&] {
        HWND dlg = GetActiveWindow();
        char buf[32];
        GetDlgItemText(dlg, 100, buf, sizeof buf);
        typed = buf;
        MapDialogRect(dlg, &mapped);
        RenderWindowPng(dlg, std::string(CV_IMAGE_DIR) + "/platform_dialog.png");
    });
    script::Key(script::Now() + 21, VK_RETURN);
    std::filesystem::create_directories(CV_IMAGE_DIR);
    // The 7 given to EndDialog becomes the result of the dialog call; returning 1 marks the
    // command as handled.
    auto proc = [](HWND d, unsigned m, WPARAM w, LPARAM) -> int {
        if (m == WM_COMMAND && w == 1) return EndDialog(d, 7), 1;
        return 0;
    };
    EXPECT_EQ(DialogBoxIndirectParam(0, t.data(), t.size(), top, proc, 0), 7);
    EXPECT_EQ(typed, "Hi 42");
    // The base units of the dialog's font: the average width of the letters
    // and the cell height of MS Sans Serif 8 (drawn with Liberation Sans).
    HDC dc = GetDC(0);
    HFONT f = gdi::CreateFont(-11, 0, 0, 0, gdi::FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "MS Sans Serif");
    gdi::SelectObject(dc, f);
    gdi::SIZE s = gdi::GetTextExtent(dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52);
    gdi::TEXTMETRIC tm;
    gdi::GetTextMetrics(dc, &tm);
    ReleaseDC(0, dc);
    gdi::DeleteObject(f);
    // The text has 52 letters, so dividing by 26 gives twice the average, and adding one before
    // halving rounds it. A width of 345 gives 13, then 14 / 2 = 7.
    EXPECT_EQ(mapped.right, (s.cx / 26 + 1) / 2);
    EXPECT_EQ(mapped.bottom, tm.tmHeight);
    EXPECT_TRUE(std::filesystem::exists(std::string(CV_IMAGE_DIR) + "/platform_dialog.png"));
}

TEST_F(Desktop, MessageBoxesGoToTheAlertSink) {
    struct Sink : kernel::AlertSink {
        std::string text, caption;
        // The caption may be null. The returned id passes through as MessageBox's own result.
        int Show(const std::string& t, const std::string* c, unsigned) override {
            text = t;
            caption = c ? *c : "";
            return kernel::kIdRetry;
        }
    } sink;
    kernel::SetAlertSink(&sink);
    EXPECT_EQ(MessageBox(top, "Disk full", "Organizer", kernel::kMbRetryCancel), kernel::kIdRetry);
    // The sink lives on this test's stack, so it must be withdrawn before the test returns.
    kernel::SetAlertSink(nullptr);
    EXPECT_EQ(sink.text, "Disk full");
    EXPECT_EQ(sink.caption, "Organizer");
    WinHelp(top, "CVO.HLP", 1, 42);
    EXPECT_EQ(HelpLog().back(), "CVO.HLP 1 42");
}

TEST_F(Desktop, LibrariesByNameAndInstanceHandles) {
    EXPECT_EQ(LoadLibrary("none-such.dll"), kErrFileNotFound);
    HINSTANCE mine = RegisterInstance("CVTEST");
    // Values below 32 are error codes in LoadLibrary's convention, so a real instance handle must
    // not fall among them.
    EXPECT_GE(mine, 32);
    std::vector<uint8_t> bytes = SmallDialog().Bytes();
    EXPECT_TRUE(AddResource(mine, RT_DIALOG, "SmallDlg", bytes));
    EXPECT_TRUE(AddResource(mine, 8900, 3, {1, 2, 3}));
    // Resource names are found regardless of case; types and names may also be plain numbers, as
    // in the next check.
    ASSERT_NE(FindResource(mine, RT_DIALOG, "SMALLDLG"), nullptr);
    EXPECT_EQ(*FindResource(mine, 8900, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(FindResource(mine, 8900, 4), nullptr);
    // No instance has the handle 5, so the resource is refused.
    EXPECT_FALSE(AddResource(5, RT_DIALOG, 1, {}));
}

} // namespace
