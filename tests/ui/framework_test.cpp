// The window framework under CVUI: response tables searched from the derived
// class first, objects taking over the controls of a dialog template, modal
// dialogs with their OK and Cancel, and objects outliving their windows.
#include "ui_support.h"

namespace uitest {
namespace {

struct Heard {
    std::vector<std::string> calls;
};
// The list is a function-local static that outlives each test, so a test that reads it clears it
// first.
Heard& H() {
    static Heard h;
    return h;
}

class Base : public fw::TWindow {
public:
    using fw::TWindow::TWindow;
    virtual void CmOne() { H().calls.push_back("base one"); }
    virtual void CmTwo() { H().calls.push_back("base two"); }
    bool Find(fw::TEventInfo& ev) override {
        // Each row pairs a message and command id with a handler, and an all-zero row ends the
        // table. The handler is a pointer to a virtual member, so for command 1 a Derived object
        // runs Derived::CmOne through this same row.
        static const fw::TResponseEntry t[] = {{WM_COMMAND, 1, fw::Dispatch0<Base, &Base::CmOne>},
                                               {WM_COMMAND, 2, fw::Dispatch0<Base, &Base::CmTwo>},
                                               {0, 0, nullptr}};
        // The class's own table goes first and the parent's Find runs only when it has no match,
        // which lets a derived class replace one entry and inherit the rest.
        return fw::SearchEntries(t, ev) || fw::TWindow::Find(ev);
    }
};

class Derived : public Base {
public:
    using Base::Base;
    void CmOne() override { H().calls.push_back("derived one"); }
    void CmOwn() { H().calls.push_back("derived two"); }
    bool Find(fw::TEventInfo& ev) override {
        // Command 2 is answered here, so for a Derived object Base's row for it is not reached.
        // Command 1 has no row here and falls through to Base.
        static const fw::TResponseEntry t[] = {{WM_COMMAND, 2, fw::Dispatch0<Derived, &Derived::CmOwn>}, {0, 0, nullptr}};
        return fw::SearchEntries(t, ev) || Base::Find(ev);
    }
};

class FrameworkTest : public UiTest {};

TEST_F(FrameworkTest, TablesAreSearchedFromTheDerivedClassFirst) {
    H().calls.clear();
    Derived d(main, "d");
    d.Attr.Style = WS_CHILD | WS_VISIBLE;
    ASSERT_TRUE(d.Create());
    SendMessage(d.HWindow, WM_COMMAND, 1, 0); // the base's entry, the derived handler (virtual)
    SendMessage(d.HWindow, WM_COMMAND, 2, 0); // the derived table's own entry
    SendMessage(d.HWindow, WM_COMMAND, 3, 0); // nobody's: default processing
    EXPECT_EQ(H().calls, (std::vector<std::string>{"derived one", "derived two"}));
    EXPECT_EQ(fw::TWindow::FromHandle(d.HWindow), &d);
}

class Counting : public fw::TButton {
public:
    using fw::TButton::TButton;
    int clicks = 0;
    bool Find(fw::TEventInfo& ev) override {
        static const fw::TResponseEntry t[] = {{WM_LBUTTONDOWN, 0, fw::DispatchR<Counting, &Counting::Down>}, {0, 0, nullptr}};
        return fw::SearchEntries(t, ev) || fw::TButton::Find(ev);
    }
    LRESULT Down(WPARAM, LPARAM) {
        ++clicks;
        // The press must still reach the button's own processing; a handler that only counted
        // would swallow it, and OK would not send its command.
        return DefaultProcessing();
    }
};

class OkDialog : public fw::TDialog {
public:
    OkDialog(fw::TWindow* parent, fw::TModule* module) : fw::TDialog(parent, 40, module) {
        // Made with an id but no size or window: Execute ties it to the template's control with id
        // 1. The dialog, as its parent, deletes it.
        button = new Counting(this, 1, module);
    }
    Counting* button;
};

TEST_F(FrameworkTest, AModalDialogAttachesItsControlsAndEndsWithOk) {
    DialogTemplate t(WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 120, 60, "Test", 8, "MS Sans Serif");
    t.Item("BUTTON", "OK", 1, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 10, 30, 40, 14);
    t.Item("BUTTON", "Cancel", 2, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 60, 30, 40, 14);
    AddResource(host, RT_DIALOG, 40, t.Bytes());
    OkDialog d(main, app);
    HWND seen = 0;
    // The click is scheduled before Execute because Execute returns only once the dialog has
    // ended; the callback runs inside the modal loop, when the controls exist.
    script::Call(script::Now() + 10, [&] {
        HWND ok = GetDlgItem(d.HWindow, 1);
        seen = d.button->HWindow;
        EXPECT_EQ(seen, ok);
        POINT p = script::At(ok, 5, 5);
        script::Click(script::Now() + 1, p.x, p.y);
    });
    EXPECT_EQ(d.Execute(), 1);
    EXPECT_TRUE(d.IsModal());
    EXPECT_NE(seen, 0);
    EXPECT_EQ(d.button->clicks, 1);
    // The windows went with the dialog; the objects stay without them.
    EXPECT_EQ(d.HWindow, 0);
    EXPECT_EQ(d.button->HWindow, 0);
    // Cancel (Esc) ends it with 2; a missing template answers -1.
    OkDialog again(main, app);
    script::Key(script::Now() + 10, VK_ESCAPE);
    EXPECT_EQ(again.Execute(), 2);
    fw::TDialog missing(main, 41, app);
    EXPECT_EQ(missing.Execute(), -1);
}

TEST_F(FrameworkTest, DeletingAnObjectDestroysItsWindowAndItsChildren) {
    auto* parent = new Base(main, "p");
    parent->Attr.Style = WS_CHILD | WS_VISIBLE;
    auto* child = new fw::TButton(parent, 7, "B", 0, 0, 20, 10);
    ASSERT_TRUE(parent->Create());
    // The handles are copied now, since neither object may be read after the delete.
    HWND ph = parent->HWindow, ch = child->HWindow;
    ASSERT_NE(ch, 0);
    EXPECT_EQ(GetParent(ch), ph);
    EXPECT_EQ(parent->ChildWithId(7), child);
    delete parent;
    EXPECT_FALSE(IsWindow(ph));
    EXPECT_FALSE(IsWindow(ch));
    // The test does not delete the child itself; its parent does. Only the old address is passed
    // here, and it must not be dereferenced any more.
    EXPECT_FALSE(fw::TWindow::IsAlive(child));
}

} // namespace
} // namespace uitest
