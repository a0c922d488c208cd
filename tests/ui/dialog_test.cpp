// The dialog bases: help contexts, the notices of modal dialogs, the help
// button, smart-button lists, and merging templates into a placeholder.
#include "ui_support.h"

#include "ui/buttons.h"
#include "ui/dialog.h"

namespace uitest {
namespace {

std::vector<uint8_t> List(std::initializer_list<std::array<unsigned, 4>> recs) {
    std::vector<uint8_t> b;
    for (auto& r : recs)
        for (unsigned v : r) Put16(b, v);
    return b;
}

class DialogTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        CVUIData::SetNBHelpContext(&context);
        CVUIData::SetNBHelpPath(path);
        DialogTemplate t(WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME, 20, 20, 200, 120, "Dialog", 8, "MS Sans Serif");
        t.Item("BUTTON", "OK", 1, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 10, 90, 40, 14);
        t.Item("BUTTON", "Cancel", 2, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 60, 90, 40, 14);
        t.Item("BUTTON", "Help", 998, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 110, 90, 40, 14);
        t.Item("STATIC", "", 500, WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, 10, 10, 180, 70);
        AddResource(host, RT_DIALOG, 50, t.Bytes());
    }
    size_t Count(unsigned msg) {
        size_t n = 0;
        for (auto& m : Log().messages) n += m.message == msg;
        return n;
    }
    unsigned long context = 7;
    char path[16] = "ORGANIZE.HLP";
};

TEST_F(DialogTest, NestedDialogsRestoreTheHelpContextInReverseOrder) {
    auto* outer = new NBDialog(100, main, 50, app);
    EXPECT_EQ(context, 100u);
    auto* inner = new NBDialog(200, main, 50, app);
    EXPECT_EQ(context, 200u);
    delete inner;
    EXPECT_EQ(context, 100u);
    delete outer;
    EXPECT_EQ(context, 7u);
    // Without the context's address the id is kept but the host's context
    // is never touched, and help opens the index.
    CVUIData::SetNBHelpContext(nullptr);
    NBDialog d(300, main, 50, app);
    EXPECT_EQ(d.HelpId(), 300u);
    EXPECT_EQ(context, 7u);
    ASSERT_TRUE(d.Create());
    size_t before = HelpLog().size();
    SendMessage(d.HWindow, WM_COMMAND, kHelpButtonId, 0);
    ASSERT_EQ(HelpLog().size(), before + 1);
    EXPECT_EQ(HelpLog().back(), "ORGANIZE.HLP 3 0");
    d.setHelpID(400); // nothing to set without the address
    EXPECT_EQ(d.HelpId(), 300u);
}

TEST_F(DialogTest, TheHelpButtonOpensTheCurrentContext) {
    NBDialog d(123, main, 50, app);
    ASSERT_TRUE(d.Create());
    size_t before = HelpLog().size();
    SendMessage(d.HWindow, WM_COMMAND, kHelpButtonId, 0);
    ASSERT_EQ(HelpLog().size(), before + 1);
    EXPECT_EQ(HelpLog().back(), "ORGANIZE.HLP 1 123");
    // Activation sets the host's context to the dialog's again.
    context = 9;
    SetActiveWindow(main->HWindow);
    SetActiveWindow(d.HWindow);
    EXPECT_EQ(context, 123u);
}

TEST_F(DialogTest, ModalDialogsAnnounceTheirFirstActivationAndTheirEnd) {
    auto* d = new NBDialog(100, main, 50, app);
    script::Call(script::Now() + 5, [&] {
        EXPECT_EQ(Count(UM_DIALOGOPENED), 1u);
        EXPECT_TRUE(d->Announced());
        // Activated again: no second notice.
        SetActiveWindow(main->HWindow);
        SetActiveWindow(d->HWindow);
        EXPECT_EQ(Count(UM_DIALOGOPENED), 1u);
        PostMessage(d->HWindow, WM_COMMAND, 1, 0); // OK
    });
    EXPECT_EQ(d->Execute(), 1);
    EXPECT_EQ(Count(UM_DIALOGCLOSED), 0u);
    delete d;
    EXPECT_EQ(Count(UM_DIALOGCLOSED), 1u);
    EXPECT_EQ(Count(UM_DIALOGOPENED), 1u);
    // A modeless dialog sends neither.
    Log().messages.clear();
    auto* m = new NBDialog(100, main, 50, app);
    ASSERT_TRUE(m->Create());
    SetActiveWindow(main->HWindow);
    SetActiveWindow(m->HWindow);
    delete m;
    EXPECT_EQ(Count(UM_DIALOGOPENED), 0u);
    EXPECT_EQ(Count(UM_DIALOGCLOSED), 0u);
    // The close box behaves as Cancel.
    NBDialog c(100, main, 50, app);
    script::Call(script::Now() + 5, [&] { PostMessage(c.HWindow, WM_CLOSE, 0, 0); });
    EXPECT_EQ(c.Execute(), 2);
}

TEST_F(DialogTest, SmartButtonListsEndAtKindZeroSkipOtherKindsAndStopAtTheirSize) {
    // A record of an unknown kind is skipped; kind 0 ends the list.
    AddResource(host, static_cast<int>(RT_SMARTBUTTONS), 50,
                List({{8903, 1, 0, 2810}, {7777, 998, 5, 0}, {8901, 998, 206, 0}, {0, 0, 0, 0}, {8901, 2, 9, 0}}));
    {
        NBDialog d(1, main, 50, app);
        ASSERT_EQ(d.Children().size(), 2u);
        auto* ok = dynamic_cast<BitmapTextSmartButton*>(d.ChildWithId(1));
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->HelpId(), 101u); // help id 0 with bitmap 2810
        auto* help = dynamic_cast<SmartButton*>(d.ChildWithId(998));
        ASSERT_NE(help, nullptr);
        EXPECT_EQ(dynamic_cast<CVSmartButton*>(help), nullptr);
        EXPECT_EQ(help->HelpId(), 206u);
        EXPECT_EQ(d.ChildWithId(2), nullptr);
        // The objects take over their controls when the dialog is made.
        ASSERT_TRUE(d.Create());
        EXPECT_EQ(ok->HWindow, GetDlgItem(d.HWindow, 1));
        EXPECT_EQ(help->HWindow, GetDlgItem(d.HWindow, 998));
    }
    // A resource cut short is read to its size: the half record is not a record.
    std::vector<uint8_t> cut = List({{8902, 1, 5, 2800}, {8901, 2, 6, 0}});
    cut.resize(8 + 5);
    AddResource(host, static_cast<int>(RT_SMARTBUTTONS), 50, cut);
    {
        NBDialog d(1, main, 50, app);
        ASSERT_EQ(d.Children().size(), 1u);
        auto* b = dynamic_cast<NBSmartButton*>(d.ChildWithId(1));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->HelpId(), 5u);
    }
    // The dialog's own module is looked in first.
    HINSTANCE lib = RegisterInstance("REPORTS");
    AddResource(lib, RT_DIALOG, 50, *FindResource(host, RT_DIALOG, 50));
    AddResource(lib, static_cast<int>(RT_SMARTBUTTONS), 50, List({{8901, 2, 44, 0}}));
    fw::TModule reports("REPORTS", lib);
    {
        NBDialog d(1, main, 50, &reports);
        ASSERT_EQ(d.Children().size(), 1u);
        EXPECT_NE(d.ChildWithId(2), nullptr);
    }
}

// ---- merging ----

class MergeTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        DialogTemplate m(WS_POPUP, 0, 0, 100, 60, "");
        m.Item("STATIC", "", 500, WS_CHILD | WS_VISIBLE, 0, 0, 180, 70); // the placeholder's own rectangle
        m.Item("EDIT", "Smith", 601, WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP, 10, 8, 80, 12);
        m.Item("BUTTON", "Find", 602, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 100, 8, 50, 14);
        m.Item("STATIC", "Name:", 603, WS_CHILD | WS_VISIBLE, 10, 30, 60, 10);
        AddResource(host, RT_DIALOG, 60, m.Bytes());
        AddResource(host, static_cast<int>(RT_SMARTBUTTONS), 60, List({{8903, 602, 12, 2800}}));
        AddBitmap(2800, Framed(12, 10, kYellow, kBlue));
    }
    gdi::RECT In(HWND dlg, HWND c) {
        gdi::RECT r;
        GetWindowRect(c, &r);
        POINT a{r.left, r.top}, b{r.right, r.bottom};
        ScreenToClient(dlg, &a);
        ScreenToClient(dlg, &b);
        return gdi::RECT{a.x, a.y, b.x, b.y};
    }
};

TEST_F(MergeTest, MergedControlsLandWithThePlaceholderItemOnThePlaceholder) {
    NBMergeDialog d(main, 50, app);
    ASSERT_TRUE(d.Create());
    HWND dlg = d.HWindow, holder = GetDlgItem(dlg, 500);
    EXPECT_TRUE(RenderWindowPng(dlg, ImagePath("dialogs", "merge_before")));
    ASSERT_EQ(d.MergeControlsIntoDlg(500, host, 60), 1);
    EXPECT_EQ(d.MergedTemplate(), 60);
    gdi::RECT place = In(dlg, holder);
    for (int id : {601, 602, 603}) {
        SCOPED_TRACE(id);
        HWND c = GetDlgItem(dlg, id);
        ASSERT_NE(c, 0);
        // The template's rectangle in this dialog's units, moved by the
        // placeholder's offset (its own item lies at 0, 0).
        const int x = id == 602 ? 100 : 10, y = id == 603 ? 30 : 8;
        gdi::RECT want{x, y, x + 1, y + 1};
        MapDialogRect(dlg, &want);
        gdi::RECT got = In(dlg, c);
        EXPECT_EQ(got.left, place.left + want.left);
        EXPECT_EQ(got.top, place.top + want.top);
        EXPECT_EQ(GetWindowLong(c, GWL_EXSTYLE) & 4, 4);
        EXPECT_EQ(SendMessage(c, WM_GETFONT, 0, 0), SendMessage(dlg, WM_GETFONT, 0, 0));
    }
    // In the tab order right after the placeholder, in template order.
    EXPECT_EQ(GetWindow(holder, GW_HWNDNEXT), GetDlgItem(dlg, 601));
    EXPECT_EQ(GetWindow(GetDlgItem(dlg, 601), GW_HWNDNEXT), GetDlgItem(dlg, 602));
    EXPECT_EQ(GetWindow(GetDlgItem(dlg, 602), GW_HWNDNEXT), GetDlgItem(dlg, 603));
    // The merged template's smart button took over its control.
    auto* find = dynamic_cast<BitmapTextSmartButton*>(d.ChildWithId(602));
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(find->HWindow, GetDlgItem(dlg, 602));
    EXPECT_TRUE(RenderWindowPng(dlg, ImagePath("dialogs", "merge_merged")));
    // Clearing takes away what lies inside the placeholder and nothing else.
    d.DestroyControlsInChangeableArea(500);
    EXPECT_EQ(d.ChildWithId(602), nullptr);
    for (int id : {601, 602, 603}) EXPECT_EQ(GetDlgItem(dlg, id), 0) << id;
    for (int id : {1, 2, 998, 500}) EXPECT_NE(GetDlgItem(dlg, id), 0) << id;
    EXPECT_TRUE(RenderWindowPng(dlg, ImagePath("dialogs", "merge_cleared")));
}

TEST_F(MergeTest, TheFirstMergeRepaintsTheDialogLaterOnesOnlyThePlaceholder) {
    NBMergeDialog d(main, 50, app);
    ASSERT_TRUE(d.Create());
    HWND dlg = d.HWindow;
    PumpMessages();
    ASSERT_EQ(d.MergeControlsIntoDlg(500, host, 60), 1);
    gdi::RECT upd, client;
    GetClientRect(dlg, &client);
    ASSERT_TRUE(GetUpdateRect(dlg, &upd, false));
    EXPECT_TRUE(gdi::EqualRect(&upd, &client));
    PumpMessages();
    d.DestroyControlsInChangeableArea(500);
    PumpMessages();
    ASSERT_EQ(d.MergeControlsIntoDlg(500, host, 60), 1);
    gdi::RECT place = In(dlg, GetDlgItem(dlg, 500));
    ASSERT_TRUE(GetUpdateRect(dlg, &upd, false));
    EXPECT_TRUE(gdi::EqualRect(&upd, &place));
}

TEST_F(MergeTest, ATemplateThatCannotBeReadChangesNothing) {
    NBMergeDialog d(main, 50, app);
    ASSERT_TRUE(d.Create());
    HWND dlg = d.HWindow;
    size_t windows = WindowCount();
    EXPECT_EQ(d.MergeControlsIntoDlg(500, host, 61), 0); // no such template
    std::vector<uint8_t> cut = *FindResource(host, RT_DIALOG, 60);
    cut.resize(cut.size() - 6); // the last item runs past the resource
    AddResource(host, RT_DIALOG, 62, cut);
    EXPECT_EQ(d.MergeControlsIntoDlg(500, host, 62), 0);
    EXPECT_EQ(WindowCount(), windows);
    EXPECT_EQ(GetDlgItem(dlg, 601), 0);
    EXPECT_EQ(d.MergedTemplate(), 0);
    // Clearing before any merge deletes no smart button, even when the host
    // has a list under id 0.
    AddResource(host, static_cast<int>(RT_SMARTBUTTONS), 0, List({{8901, 1, 3, 0}}));
    auto* ok = new SmartButton(&d, 1, 3);
    d.AssocControlToOWL(ok);
    ASSERT_EQ(ok->HWindow, GetDlgItem(dlg, 1));
    d.DestroyControlsInChangeableArea(500);
    EXPECT_TRUE(fw::TWindow::IsAlive(ok));
    EXPECT_NE(GetDlgItem(dlg, 1), 0);
    // A template without the placeholder's item makes nothing but answers 1.
    DialogTemplate other(WS_POPUP, 0, 0, 50, 50, "");
    other.Item("EDIT", "", 701, WS_CHILD | WS_VISIBLE, 0, 0, 20, 10);
    AddResource(host, RT_DIALOG, 63, other.Bytes());
    EXPECT_EQ(d.MergeControlsIntoDlg(500, host, 63), 1);
    EXPECT_EQ(GetDlgItem(dlg, 701), 0);
}

} // namespace
} // namespace uitest
