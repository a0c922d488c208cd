// CVOThermo: the bar width, when an update repaints, and what it draws.
#include "controls_support.h"

#include <cstring>

namespace cvtest {
namespace {

using namespace cvocw;

class Thermo : public ControlsTest {
protected:
    void SetUp() override {
        ControlsTest::SetUp();
        thermo = Child(kThermoClass, 0, 10, 10, 200, 40, 3);
        Paint();
    }
    void Numbers(uint32_t value, uint32_t max) {
        SendMessage(thermo, THMM_SETMAX, 0, static_cast<LPARAM>(max));
        SendMessage(thermo, THMM_SETVALUE, 0, static_cast<LPARAM>(value));
    }
    // Paints the update asks for, counted.
    int Update() {
        std::vector<MessageRecord> log;
        SetMessageLog(&log);
        SendMessage(thermo, THMM_UPDATE, 0, 0);
        SetMessageLog(nullptr);
        int paints = 0;
        for (auto& m : log) paints += m.hwnd == thermo && m.message == WM_PAINT;
        return paints;
    }
    int LastWidth() { return GetWindowWord(thermo, 16); }
    // The text drawn by one update.
    std::vector<std::string> Texts() {
        std::vector<gdi::DrawRecord> rec;
        gdi::RecordAll(&rec);
        InvalidateRect(thermo, nullptr, false);
        UpdateWindow(thermo);
        gdi::RecordAll(nullptr);
        std::vector<std::string> t;
        for (auto& r : rec)
            if (!r.text.empty()) t.push_back(r.text);
        return t;
    }
    HWND thermo = 0;
};

TEST_F(Thermo, MessagesKeepTheNumbersAndSetNothingOnScreen) {
    Numbers(120, 480);
    EXPECT_EQ(SendMessage(thermo, THMM_GETMAX, 0, 0), 480);
    EXPECT_EQ(SendMessage(thermo, THMM_GETVALUE, 0, 0), 120);
    Numbers(0xFFFFFFF0u, 0xFFFFFFFFu); // unsigned 32-bit values
    EXPECT_EQ(static_cast<uint32_t>(SendMessage(thermo, THMM_GETMAX, 0, 0)), 0xFFFFFFFFu);
    EXPECT_EQ(SendMessage(thermo, 0x403, 0, 0), 0); // not a message of the control
    EXPECT_EQ(SendMessage(thermo, WM_GETDLGCODE, 0, 0), static_cast<LRESULT>(DLGC_STATIC));
    RECT u;
    EXPECT_FALSE(GetUpdateRect(thermo, &u, false)); // the setters never repaint
    EXPECT_TRUE(Notes().empty());                    // nor notify
}

TEST_F(Thermo, BarWidthFromValueAndMaximum) {
    // The client is 200 wide: the red part ends at value x 198 / maximum,
    // held between 1 and 198.
    struct Case { uint32_t value, max; int width; };
    const Case cases[] = {
        {120, 480, 49}, {480, 480, 198}, {0, 7, 1}, {5, 0, 1}, {0, 0, 1},
        {900, 480, 198},                      // above the maximum: full
        {0x80000000u, 0xFFFFFFFFu, 99},       // the product needs 64 bits
        {0xFFFFFFFFu, 0xFFFFFFFFu, 198},
    };
    for (const Case& c : cases) {
        Numbers(c.value, c.max);
        SendMessage(thermo, THMM_SHOWTEXT, 1, 0); // every update paints
        Update();
        EXPECT_EQ(LastWidth(), c.width) << c.value << " of " << c.max;
    }
}

TEST_F(Thermo, UpdateRepaintsOnlyWhenTheBarMovesOrTextShows) {
    // A control not painted yet has no bar width stored: its first update
    // always paints.
    DestroyWindow(thermo);
    thermo = Child(kThermoClass, 0, 10, 10, 200, 40, 3);
    EXPECT_EQ(LastWidth(), 0xFFFF);
    Numbers(0, 1000);
    EXPECT_EQ(Update(), 1);
    EXPECT_EQ(Update(), 0);
    Numbers(3, 1000); // 3 x 198 / 1000 = 0: still one pixel
    EXPECT_EQ(Update(), 0);
    Numbers(11, 1000); // 2 pixels
    EXPECT_EQ(Update(), 1);
    SendMessage(thermo, THMM_SHOWTEXT, 1, 0);
    EXPECT_EQ(Update(), 1); // the text changes with every value
    EXPECT_EQ(Update(), 1);
}

TEST_F(Thermo, PaintsFrameBarAndTexts) {
    Numbers(120, 480);
    Update();
    gdi::TEXTMETRIC tm;
    HDC dc = GetDC(thermo);
    gdi::GetTextMetrics(dc, &tm);
    ReleaseDC(thermo, dc);
    int ty = 40 - (tm.tmHeight + tm.tmExternalLeading); // the bar's rows end above the text line
    struct Probe { int x, y; COLORREF want; const char* what; };
    const Probe probes[] = {
        {0, 5, kBlack, "frame left"},      {199, 5, kBlack, "frame right"},
        {5, 0, kBlack, "frame top"},       {5, ty - 1, kBlack, "frame bottom"},
        {1, 5, kRed, "bar start"},         {49, 5, kRed, "bar end (pixel 49)"},
        {50, 5, kFace, "grey after the bar"}, {198, 5, kFace, "grey to w - 2"},
        {100, ty - 2, kFace, "inside above the frame's bottom"},
        {100, ty + 1, kFace, "text line background"},
    };
    for (const Probe& p : probes) EXPECT_EQ(Pixel(thermo, p.x, p.y), p.want) << p.what;
    EXPECT_EQ(Texts(), (std::vector<std::string>{"0%", "100%"})); // no text line yet
    SendMessage(thermo, THMM_SHOWTEXT, 1, 0);
    Update();
    EXPECT_EQ(Texts(), (std::vector<std::string>{"0%", "100%", "Entry 120 of 480"}));
    static const char label[] = "Record";
    SendMessage(thermo, THMM_SETLABEL, 0, reinterpret_cast<LPARAM>(label));
    Numbers(900, 480);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"0%", "100%", "Record 480 of 480"}));
    SendMessage(thermo, THMM_SETLABEL, 0, 0); // no label: an empty one, never a crash
    EXPECT_EQ(Texts().back(), " 480 of 480");
}

TEST_F(Thermo, Pictures) {
    RenderWindowPng(thermo, ImagePath("thermo_empty"));
    struct Shot { uint32_t value; bool text; const char* name; };
    const Shot shots[] = {{120, false, "thermo_quarter"}, {120, true, "thermo_quarter_text"},
                          {480, false, "thermo_full"}, {480, true, "thermo_full_text"}};
    for (const Shot& s : shots) {
        Numbers(s.value, 480);
        SendMessage(thermo, THMM_SHOWTEXT, s.text, 0);
        Update();
        Snap(thermo, s.name);
    }
    Numbers(480, 480);
    EXPECT_EQ(Pixel(thermo, 198, 5), kRed); // full: the whole inside of the frame
    // Enabling and disabling repaints without erasing.
    EnableWindow(thermo, false);
    RECT u;
    EXPECT_TRUE(GetUpdateRect(thermo, &u, false));
}

} // namespace
} // namespace cvtest
