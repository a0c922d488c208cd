// The progress dialog: the task starting once after the first drawing, the
// bar following the task, Esc, Cancel and the close box ending it with 201,
// and the dialog painting while the task runs.
#include "ui_support.h"

#include "platform/kernel/kclock.h"
#include "ui/bitmap.h"
#include "ui/buttons.h"
#include "ui/thermo.h"

#include <cstdio>
#include <cstring>

namespace uitest {
namespace {

constexpr int kTemplate = 70, kThermo = 300, kStart = 301, kEdit = 302;

// A task of `cycles` steps of 10 ms each, reporting a phase every 5 steps.
class TaskDialog : public NBThermoDialogBase {
public:
    TaskDialog(fw::TWindow* parent, fw::TModule* module, int cycles)
        : NBThermoDialogBase(55, parent, 7, 1, kTemplate, kThermo, kStart, module), cycles_(cycles) {}
    // Runs the whole task inside one message handler, so painting and cancelling have to happen
    // while it is still on the stack. Each feedback step returns a code: zero goes on, anything
    // else stops the loop. Finish and CloseWindow run in both cases.
    LRESULT runAndClose(WPARAM, LPARAM) override {
        ++starts;
        CVTaskFeedbackProtocol* f = Feedback();
        short rc = f->Start();
        for (int i = 0; i < cycles_ && rc == 0; ++i) {
            if (i % 5 == 0) {
                // A caption built in a buffer of the task's own.
                char caption[32];
                std::snprintf(caption, sizeof caption, "Converting part %d", i / 5 + 1);
                rc = f->Phase(caption, 5);
                // Spoils the buffer once Phase has returned; a label that still pointed into it
                // would show X's instead of the caption.
                std::memset(caption, 'X', sizeof caption - 1);
                if (rc) break;
            }
            kernel::GetClock().Pause(10);
            rc = f->Cycle(i + 1, cycles_);
            // Read after Cycle, so the first value is 1, and a step whose Cycle reports a cancel
            // is recorded too.
            values.push_back(Thermometer()->GetCurVal());
            if (onCycle) onCycle(i + 1);
        }
        f->Finish();
        result = rc;
        // A finished task has code 0 and closes the dialog with 1; a cancelled one passes its own
        // code, such as 201, through to Execute's result.
        CloseWindow(rc ? rc : 1);
        return 0;
    }
    int starts = 0;
    short result = -1;
    std::vector<uint32_t> values;
    std::function<void(int)> onCycle;

private:
    int cycles_;
};

class ProgressTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        AddBitmap(2810, Framed(14, 12, kRed, kBlack));
        DialogTemplate t(WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME, 30, 30, 220, 90, "Converting", 8,
                         "MS Sans Serif");
        t.Item("CVOThermo", "", kThermo, WS_CHILD | WS_VISIBLE, 10, 10, 200, 36);
        t.Item("EDIT", "", kEdit, WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP, 10, 52, 80, 12);
        t.Item("BUTTON", "Cancel", 2, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 150, 50, 60, 16);
        t.Item("BUTTON", "", kStart, WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 0, 0, 1, 1);
        AddResource(host, RT_DIALOG, kTemplate, t.Bytes());
    }
    size_t PaintsOf(const std::vector<MessageRecord>& log, HWND h) {
        size_t n = 0;
        for (auto& m : log) n += m.hwnd == h && m.message == WM_PAINT;
        return n;
    }
};

TEST_F(ProgressTest, TheTaskStartsOnceAfterTheFirstPaintAndTheBarFollowsIt) {
    TaskDialog d(main, app, 12);
    std::vector<MessageRecord> log;
    HWND dialogWindow = 0;
    d.onCycle = [&](int i) {
        if (i == 1) {
            dialogWindow = d.HWindow;
            // The constructor was given 7 as the maximum; the first Cycle(1, 12) has replaced it.
            EXPECT_EQ(d.Thermometer()->GetMaxVal(), 12u);
            // Repaints while the task runs start nothing more.
            InvalidateRect(d.HWindow, nullptr, true);
            // Logging starts only now, after the paint that started the task, so what it counts
            // are repaints during the steps that follow.
            SetMessageLog(&log);
        }
        if (i == 6) {
            // Stopped before the picture is rendered, so that rendering cannot add paints to the
            // count.
            SetMessageLog(nullptr);
            EXPECT_TRUE(RenderWindowPng(d.HWindow, ImagePath("dialogs", "progress_running")));
            // The bar shows the task's caption from the feedback's own copy.
            auto* label = GetWindowPtrAs<const char>(d.Thermometer()->HWindow, 12);
            ASSERT_NE(label, nullptr);
            EXPECT_STREQ(label, "Converting part 2");
        }
    };
    EXPECT_EQ(d.Execute(), 1);
    EXPECT_EQ(d.starts, 1);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.values, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // The dialog kept painting while its task ran.
    EXPECT_GE(PaintsOf(log, dialogWindow), 1u) << log.size();
}

TEST_F(ProgressTest, SetUpLeavesTheBarEmptyWithItsMaximum) {
    // Closes without touching the feedback, so the thermometer still holds what the dialog itself
    // set up from its constructor arguments: maximum 7, value 0.
    struct Idle : NBThermoDialogBase {
        using NBThermoDialogBase::NBThermoDialogBase;
        LRESULT runAndClose(WPARAM, LPARAM) override {
            maxAtStart = Thermometer()->GetMaxVal();
            valueAtStart = Thermometer()->GetCurVal();
            CloseWindow(3);
            return 0;
        }
        // The starting values differ from the expected 7 and 0, so the checks fail if runAndClose
        // does not run.
        uint32_t maxAtStart = 0, valueAtStart = 99;
    } d(5, main, 7, 0, kTemplate, kThermo, kStart, app);
    EXPECT_EQ(d.Execute(), 3);
    EXPECT_EQ(d.maxAtStart, 7u);
    EXPECT_EQ(d.valueAtStart, 0u);
}

TEST_F(ProgressTest, EscCancelAndTheCloseBoxEndTheTaskWith201) {
    struct Case {
        const char* name;
        std::function<void(TaskDialog&)> act;
    };
    const Case cases[] = {
        {"Esc with the focus on another control",
         [](TaskDialog& d) {
             // With the focus here the key is aimed at the edit field rather than at Cancel, yet
             // it must still end the task.
             SetFocus(GetDlgItem(d.HWindow, kEdit));
             script::Key(script::Now() + 1, VK_ESCAPE);
         }},
        {"a click on Cancel",
         [](TaskDialog& d) {
             POINT p = script::At(GetDlgItem(d.HWindow, 2), 10, 8);
             script::Click(script::Now() + 1, p.x, p.y);
         }},
        {"the close box", [](TaskDialog& d) { PostMessage(d.HWindow, WM_CLOSE, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskDialog d(main, app, 1000);
        d.onCycle = [&](int i) {
            // Acts once, after the third step. The full 1000 steps would take ten seconds, so
            // fewer than 10 values show that the task stopped within a few steps of the request.
            if (i == 3) c.act(d);
        };
        EXPECT_EQ(d.Execute(), 201);
        EXPECT_EQ(d.result, 201);
        EXPECT_TRUE(d.Cancelled());
        EXPECT_LT(d.values.size(), 10u);
    }
}

TEST_F(ProgressTest, TheCancelButtonHasItsPictureOnlyWithTheApplicationObject) {
    {
        // The dialog is not executed: the help id and the picture must be in place when the
        // constructor returns.
        TaskDialog d(main, app, 1);
        ASSERT_NE(d.CancelButton(), nullptr);
        EXPECT_EQ(d.CancelButton()->HelpId(), 169u);
        ASSERT_NE(d.CancelButton()->Bitmap(), nullptr);
        EXPECT_NE(d.CancelButton()->Bitmap()->Handle(), 0);
    }
    // The pointer is cleared before the second dialog is built, because the button gets its
    // picture during construction.
    CVUIData::SetNBAppPtr(nullptr);
    TaskDialog d(main, app, 1);
    EXPECT_EQ(d.CancelButton()->HelpId(), 0u);
    EXPECT_EQ(d.CancelButton()->Bitmap(), nullptr);
}

} // namespace
} // namespace uitest
