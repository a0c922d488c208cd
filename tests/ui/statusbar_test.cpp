// The status bar: pane layout from the font's metrics, every pane's text,
// updates before the window exists, batched repaints and help mode.
#include "ui_support.h"

#include "db/database/db.h"
#include "db/entries/format.h"
#include "ui/bitmap.h"

#include <cstring>

namespace uitest {
namespace {

class StatusBarTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        AddBitmap(NBStatusBar::kMailBitmap, Framed(16, 11, kYellow, kRed));
        AddString(NBStatusBar::kHostText, "Corvane Organizer");
        AddString(157, "Prints the entries of the view on the paper form you choose.");
    }
    void TearDown() override {
        // The bar goes before the base class tears down the rest of the setting; deleting a null
        // pointer does nothing if Make was not called.
        delete bar;
        bar = nullptr;
        UiTest::TearDown();
    }
    // With create false the object has its attributes but no window. Otherwise the first paint is
    // pumped out here, so that later paint counts start with nothing pending.
    NBStatusBar* Make(bool create = true) {
        bar = new NBStatusBar(main, app);
        bar->Attr.Style = 0x56000000;
        bar->Attr.X = 0;
        bar->Attr.Y = 400;
        bar->Attr.W = 640;
        bar->Attr.H = 24;
        if (create) {
            EXPECT_TRUE(bar->Create());
            PumpMessages();
        }
        return bar;
    }
    // The texts the bar draws when it paints afresh, in order.
    std::vector<std::string> Drawn() {
        // Invalidates the whole bar and lets UpdateWindow paint at once, so the records hold a
        // single full paint. Empty strings are kept, which lets a test see blank panes too.
        std::vector<gdi::DrawRecord> rec;
        gdi::RecordAll(&rec);
        InvalidateRect(bar->HWindow, nullptr, false);
        UpdateWindow(bar->HWindow);
        // Recording must end before rec goes out of scope, as the recorder was given its address.
        gdi::RecordAll(nullptr);
        std::vector<std::string> texts;
        for (auto& r : rec)
            if (r.op == "ExtTextOut") texts.push_back(r.text);
        return texts;
    }
    // Works out the font's metrics independently of the bar. The negative height asks for a
    // character height of 10 rather than a cell height.
    gdi::TEXTMETRIC BarMetrics() {
        HDC dc = GetDC(0);
        gdi::LOGFONT lf;
        lf.lfHeight = -10;
        lf.lfWeight = gdi::FW_BOLD;
        std::strcpy(lf.lfFaceName, "MS Sans Serif");
        gdi::HFONT f = gdi::CreateFontIndirect(&lf);
        gdi::HGDIOBJ old = gdi::SelectObject(dc, f);
        gdi::TEXTMETRIC tm;
        gdi::GetTextMetrics(dc, &tm);
        // The old font goes back first, because a font still selected into a device context must
        // not be deleted.
        gdi::SelectObject(dc, old);
        gdi::DeleteObject(f);
        ReleaseDC(0, dc);
        return tm;
    }
    std::string DateTimeText() {
        un_date_time now = CVDate::CurDateTime();
        char d[21] = {}, t[cvfmt::kTimeBuffer + 1] = {};
        FormatDate(db, now, d, 20, 0);
        FormatTime(db, static_cast<short>(now.value & 0x7FF), t, 0, 0);
        return std::string(d) + " " + t;
    }
    // Counts the bar's WM_PAINT messages during the step and the pump after it, so both immediate
    // paints and ones left pending are included.
    unsigned Paints(const std::function<void()>& step) {
        std::vector<MessageRecord> log;
        SetMessageLog(&log);
        step();
        PumpMessages();
        SetMessageLog(nullptr);
        unsigned n = 0;
        for (auto& m : log) n += m.hwnd == bar->HWindow && m.message == WM_PAINT;
        return n;
    }
    NBStatusBar* bar = nullptr;
};

TEST_F(StatusBarTest, PanesFollowTheFontsAverageWidthAndTheMailBitmap) {
    Make();
    gdi::TEXTMETRIC tm = BarMetrics();
    const int ave = tm.tmAveCharWidth, bw = 16;
    ASSERT_GT(ave, 0);
    // With an average width of 6, pane 0 runs from 4 to 130 (21 * 6 wide), pane 1 from 134 to 154
    // (16 + 4) and pane 2 starts at 158. The -1 stands for the last pane, which has no width of
    // its own and ends 4 short of the bar.
    const int widths[8] = {21 * ave, bw + 4, 25 * ave, 10 * ave, 12 * ave, 4 * ave, 4 * ave, -1};
    int left = 4;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const gdi::RECT& p = bar->Pane(i);
        EXPECT_EQ(p.left, left);
        EXPECT_EQ(p.top, 4);
        EXPECT_EQ(p.bottom, 24 - 4);
        EXPECT_EQ(p.right, i == 7 ? 640 - 4 : left + widths[i]);
        left = p.right + 4;
    }
    // The larger of a text line and the picture's 16 plus 2 decides, so the height is at least 18
    // + 9 = 27.
    EXPECT_EQ(bar->BarHeight(), std::max(tm.tmHeight + tm.tmExternalLeading, bw + 2) + 9);
    // A new size lays the panes out again.
    MoveWindow(bar->HWindow, 0, 400, 500, 30, true);
    EXPECT_EQ(bar->Pane(7).right, 500 - 4);
    EXPECT_EQ(bar->Pane(0).bottom, 30 - 4);
}

TEST_F(StatusBarTest, EveryPaneShowsItsTextExactly) {
    Make();
    // Seven texts for eight panes: pane 1 holds the mail picture and draws no text.
    EXPECT_EQ(Drawn(), (std::vector<std::string>{DateTimeText(), "", "", "", "", "", "Corvane Organizer"}));
    struct Count {
        long n;
        const char* text;
    };
    for (const Count& c : {Count{1, "1 Entry Selected"}, Count{0, ""}, Count{2, "2 Entries Selected"},
                           Count{1234567, "1234567 Entries Selected"}}) {
        bar->UpdateSelectionCount(c.n);
        EXPECT_EQ(bar->PaneText(2), c.text);
    }
    bar->UpdateDbName("TEAMDATA");
    // The name is put in lower case with a leading capital and cut to eight characters.
    EXPECT_EQ(bar->PaneText(3), "Teamdata");
    bar->UpdateDbName("longername");
    EXPECT_EQ(bar->PaneText(3), "Longerna");
    bar->UpdateDbName(nullptr);
    EXPECT_EQ(bar->PaneText(3), "");
    bar->UpdateDbName("TEAMDATA");
    // The user's name only for a database that checks membership.
    bar->UpdateUserName("Supervisor and more");
    EXPECT_EQ(bar->PaneText(4), "");
    NBDatabase base(nullptr, nullptr);
    db = &base;
    EXPECT_EQ(bar->PaneText(4), "");
    // Setting the flag is enough: the pane's text is worked out when asked for, from the name
    // given earlier and the current db.
    base.MasterInfo().SetFlags(0x04);
    EXPECT_EQ(bar->PaneText(4), "Supervisor a"); // twelve characters
    bar->UpdateReadOnlyFlag(1);
    EXPECT_EQ(bar->PaneText(6), "RO");
    bar->UpdateSelectionCount(1);
    EXPECT_EQ(Drawn(), (std::vector<std::string>{DateTimeText(), "1 Entry Selected", "Teamdata", "Supervisor a", "",
                                                 "RO", "Corvane Organizer"}));
    EXPECT_TRUE(RenderWindowPng(bar->HWindow, ImagePath("cvui", "statusbar_normal")));
    // Editor mode: line, column and the insert mode in panes 3 to 5.
    bar->UpdateLineCol(12, 5); // not shown outside editor mode, but kept
    EXPECT_EQ(bar->PaneText(3), "Teamdata");
    bar->EditorMode(1);
    EXPECT_EQ(bar->PaneText(3), "Line: 12");
    EXPECT_EQ(bar->PaneText(4), "Char: 5");
    EXPECT_EQ(bar->PaneText(5), "Ov");
    bar->UpdateInsertFlag(1);
    EXPECT_EQ(bar->PaneText(5), "Ins");
    bar->UpdateEmailFlag(1);
    EXPECT_EQ(Drawn(), (std::vector<std::string>{DateTimeText(), "1 Entry Selected", "Line: 12", "Char: 5", "Ins", "RO",
                                                 "Corvane Organizer"}));
    EXPECT_TRUE(RenderWindowPng(bar->HWindow, ImagePath("cvui", "statusbar_editor")));
    // The mail picture inside pane 1.
    const gdi::RECT& p1 = bar->Pane(1);
    // The picture sits 2 pixels inside the pane, so this is its red frame; 5 pixels in is the
    // yellow inside. The mask drops the top byte, leaving the colour.
    EXPECT_EQ(Pixel(bar->HWindow, p1.left + 2, p1.top + 2) & 0xFFFFFF, kRed);
    EXPECT_EQ(Pixel(bar->HWindow, p1.left + 5, p1.top + 5) & 0xFFFFFF, kYellow);
    bar->UpdateEmailFlag(0);
    EXPECT_EQ(Pixel(bar->HWindow, p1.left + 5, p1.top + 5) & 0xFFFFFF, kLightGrey);
    bar->EditorMode(0);
    EXPECT_EQ(bar->PaneText(3), "Teamdata");
    EXPECT_EQ(bar->PaneText(5), "");
    // base is a local of this test, and TearDown still has the bar to delete afterwards, so db
    // must not keep pointing at it.
    db = nullptr;
}

TEST_F(StatusBarTest, UpdatesBeforeTheWindowExistsAreIgnored) {
    Make(false);
    bar->UpdateDbName("TEAMDATA");
    bar->UpdateSelectionCount(3);
    bar->UpdateReadOnlyFlag(1);
    bar->EditorMode(1);
    bar->UpdateHelp(157);
    ASSERT_TRUE(bar->Create());
    PumpMessages();
    // Had the name or editor mode been stored, this would read Teamdata or a line number.
    EXPECT_EQ(bar->PaneText(3), "");
    EXPECT_EQ(bar->PaneText(2), "");
    EXPECT_EQ(bar->PaneText(6), "");
    EXPECT_FALSE(bar->InHelpMode());
}

TEST_F(StatusBarTest, EachUpdateRepaintsItsPaneAndABatchRepaintsOnce) {
    Make();
    // Three paints show that each update paints right away; if they only invalidated, the pump
    // would merge them into a single WM_PAINT.
    EXPECT_EQ(Paints([&] {
                  bar->UpdateSelectionCount(4);
                  bar->UpdateDbName("TEAMDATA");
                  bar->UpdateReadOnlyFlag(1);
              }),
              3u);
    bar->SetRedrawStatus(0);
    bar->UpdateSelectionCount(5);
    // Only the pane that changed waits to be painted, without erasing.
    gdi::RECT upd;
    ASSERT_TRUE(GetUpdateRect(bar->HWindow, &upd, false));
    EXPECT_TRUE(gdi::EqualRect(&upd, &bar->Pane(2)));
    // The count of 5 is still waiting from before, and turning redraw on paints it together with
    // the new changes.
    EXPECT_EQ(Paints([&] {
                  bar->UpdateDbName("OTHER");
                  bar->UpdateEmailFlag(1);
                  bar->UpdateDateTime();
                  bar->SetRedrawStatus(1);
              }),
              1u);
    EXPECT_EQ(bar->PaneText(3), "Other");
    EXPECT_EQ(bar->PaneText(2), "5 Entries Selected");
    // An editor field outside editor mode changes no pane.
    EXPECT_EQ(Paints([&] { bar->UpdateLineCol(3, 4); }), 0u);
    // Entering editor mode twice repaints once.
    EXPECT_EQ(Paints([&] {
                  bar->EditorMode(1);
                  bar->EditorMode(1);
              }),
              1u);
}

TEST_F(StatusBarTest, HelpModeShowsOneFieldAcrossTheBar) {
    Make();
    bar->UpdateDbName("TEAMDATA");
    bar->UpdateHelp(157);
    EXPECT_TRUE(bar->InHelpMode());
    EXPECT_EQ(Drawn(), (std::vector<std::string>{"Prints the entries of the view on the paper form you choose."}));
    EXPECT_TRUE(RenderWindowPng(bar->HWindow, ImagePath("cvui", "statusbar_help")));
    // The field runs across the whole bar: the pane edges are not drawn.
    const gdi::RECT& p7 = bar->Pane(7);
    EXPECT_EQ(Pixel(bar->HWindow, p7.right - 20, 12) & 0xFFFFFF, kLightGrey);
    bar->UpdateHelp(999); // no such string: one blank
    EXPECT_EQ(Drawn(), (std::vector<std::string>{" "}));
    bar->UpdateHelp(0);
    EXPECT_EQ(Drawn(), (std::vector<std::string>{" "}));
    // Zero and an unknown id keep help mode on with a blank field; 0xFFFF leaves it, and the panes
    // return with the texts they had.
    bar->UpdateHelp(0xFFFF);
    EXPECT_FALSE(bar->InHelpMode());
    EXPECT_EQ(Drawn().size(), 7u);
    EXPECT_EQ(bar->PaneText(3), "Teamdata");
}

} // namespace
} // namespace uitest
