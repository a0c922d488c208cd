// The resource-editor interface: the control information and the class list
// byte for byte, the style bits as text, and the style dialog run by a script.
#include "controls_support.h"

#include "platform/kernel/kmemory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cvtest {
namespace {

using namespace cvocw;

// Copies the whole block, slack included, while it is locked. The handle must be valid, and the
// caller still has to free it.
std::vector<uint8_t> BlockBytes(kernel::MemHandle h) {
    std::vector<uint8_t> v(kernel::GlobalSize(h));
    const void* p = kernel::GlobalLock(h);
    std::memcpy(v.data(), p, v.size());
    kernel::GlobalUnlock(h);
    return v;
}

TEST_F(ControlsTest, SpinInfoByteForByte) {
    auto info = Export<SpinInfoFn>("SPININFO");
    ASSERT_NE(info, nullptr);
    kernel::MemHandle h = info();
    ASSERT_NE(h, 0u);
    // Starting from zeros makes the comparison cover the unused bytes too: a stray byte anywhere
    // in the 512 fails the test. The zeros also end the names, which are copied without their
    // terminator.
    std::vector<uint8_t> want(512, 0);
    want[0] = 0x00; want[1] = 0x01; // version 0x100
    want[2] = 1;                    // one control type
    std::memcpy(&want[4], "CVOSpin", 7);
    std::memcpy(&want[24], "CVOSpin", 7);
    // The type record at 128: type 0, 7 x 12 dialog units, style 0x40800000.
    want[130] = 7;
    want[132] = 12;
    // The style is stored low byte first, so 0x40800000 becomes 00 00 80 40.
    want[134] = 0x00; want[135] = 0x00; want[136] = 0x80; want[137] = 0x40;
    std::memcpy(&want[138], "CVOSpin", 7);
    EXPECT_EQ(BlockBytes(h), want);
    kernel::GlobalFree(h);
    // Makes the next allocation fail. The export must then answer 0 instead of filling a block it
    // did not get.
    kernel::FailAllocationsForTest(1);
    EXPECT_EQ(info(), 0u);
}

TEST_F(ControlsTest, ListClassesByteForByte) {
    auto list = Export<ListClassesFn>("LISTCLASSES");
    // Both callbacks are null here, and the list must still be built.
    kernel::MemHandle h = list("AppClass", 0x300, nullptr, nullptr);
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> got = BlockBytes(h);
    ASSERT_EQ(got.size(), sizeof(ClassList));
    ClassList expect;
    // The structs are compared as raw bytes, so any padding and the unused entries have to be zero
    // as well.
    std::memset(&expect, 0, sizeof expect);
    expect.count = 1;
    expect.entries[0].info = Export<SpinInfoFn>("SPININFO");
    expect.entries[0].style = Export<SpinStyleFn>("SPINSTYLE");
    expect.entries[0].flags = Export<SpinFlagsFn>("SPINFLAGS");
    std::memcpy(expect.entries[0].className, "CVOSpin", 7);
    std::vector<uint8_t> want(sizeof expect);
    std::memcpy(want.data(), &expect, sizeof expect);
    EXPECT_EQ(got, want);
    kernel::GlobalFree(h);
}

TEST_F(ControlsTest, SpinFlagsNeverPassTheBuffer) {
    auto flags = Export<SpinFlagsFn>("SPINFLAGS");
    struct Case { uint32_t style; unsigned size; const char* text; unsigned n; };
    // The size counts the terminator, and the result does not: 10 just holds the nine letters of
    // SPNS_WRAP, 5 cuts it to "SPNS", and 1 leaves room for an empty string only. Bit 0 alone
    // decides the text, whatever the high word holds.
    const Case cases[] = {{1, 32, "SPNS_WRAP", 9}, {0x50800001u, 10, "SPNS_WRAP", 9}, {0x50800000u, 32, "", 0},
                          {1, 5, "SPNS", 4}, {1, 1, "", 0}};
    for (const Case& c : cases) {
        char buf[40];
        // The filler shows a write past the end: buf[size] must still be 'z'. The sizes stop at
        // 32, so that index stays inside the 40 bytes.
        std::memset(buf, 'z', sizeof buf);
        EXPECT_EQ(flags(c.style, buf, c.size), c.n) << c.style << "/" << c.size;
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[c.size], 'z') << "wrote past the buffer";
    }
    char keep = 'k';
    // With size 0 not even a terminator may be written.
    EXPECT_EQ(flags(1, &keep, 0), 0u);
    EXPECT_EQ(keep, 'k');
}

// The editor's side of the style dialog.
std::vector<std::string>& Asked() {
    // The callbacks are plain function pointers and cannot capture anything, so what they were
    // asked is kept in a static list. SetUp empties it for each test.
    static std::vector<std::string> a;
    return a;
}
// Answers the identifier in the high word and 1 in the low word, so "42" gives 0x002A0001. Because
// of the low word even identifier 0 differs from the 0 that means rejected.
uint32_t TextToId(const char* text) {
    Asked().push_back(text);
    char* end;
    long v = std::strtol(text, &end, 10);
    if (*text == 0 || *end != 0) return 0; // rejected: the editor explains
    return static_cast<uint32_t>(MAKELONG(1, static_cast<unsigned>(v)));
}
unsigned IdToText(unsigned id, char* buf, unsigned size) {
    return static_cast<unsigned>(std::snprintf(buf, size, "%u", id));
}

// Holds the style block that the editor would own. The dialog reads its start values from it and,
// on OK, writes the new ones back, and the tests read it by bytes to see what was stored.
class StyleDialog : public ControlsTest {
protected:
    void SetUp() override {
        ControlsTest::SetUp();
        Asked().clear();
        style = kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit, kCtlStyleSize);
        Write(5, 0x50800001u);
        run = Export<SpinStyleFn>("SPINSTYLE");
    }
    void TearDown() override {
        kernel::GlobalFree(style);
        ControlsTest::TearDown();
    }
    // Writes byte by byte, low byte first, so the layout depends neither on alignment nor on the
    // byte order of the host.
    void Write(uint16_t id, uint32_t bits) {
        auto* p = static_cast<uint8_t*>(kernel::GlobalLock(style));
        p[kCtlStyleId] = static_cast<uint8_t>(id);
        p[kCtlStyleId + 1] = static_cast<uint8_t>(id >> 8);
        for (int i = 0; i < 4; ++i) p[kCtlStyleStyle + i] = static_cast<uint8_t>(bits >> (8 * i));
        kernel::GlobalUnlock(style);
    }
    uint16_t Id() {
        auto* p = static_cast<uint8_t*>(kernel::GlobalLock(style));
        uint16_t v = static_cast<uint16_t>(p[kCtlStyleId] | (p[kCtlStyleId + 1] << 8));
        kernel::GlobalUnlock(style);
        return v;
    }
    uint32_t Bits() {
        auto* p = static_cast<uint8_t*>(kernel::GlobalLock(style));
        uint32_t v = 0;
        // Starts from the top byte, so each shift moves the earlier bytes up and undoes the order
        // used by Write.
        for (int i = 3; i >= 0; --i) v = (v << 8) | p[kCtlStyleStyle + i];
        kernel::GlobalUnlock(style);
        return v;
    }
    std::string Field(HWND dlg) {
        char buf[64] = {};
        GetDlgItemText(dlg, 100, buf, sizeof buf);
        return buf;
    }
    // Clears the identifier field by keys and types a new text.
    uint32_t Retype(uint32_t at, const std::string& text) {
        // Six backspaces, two ticks apart, empty a field of up to six characters, and extra ones
        // do no harm. Typing starts 12 ticks in, and the returned time is past the text: for "bad"
        // at + 12 + 6.
        for (int i = 0; i < 6; ++i, at += 2) script::Key(at, VK_BACK);
        script::Type(at, text);
        return at + 2 * static_cast<uint32_t>(text.size());
    }
    kernel::MemHandle style = 0;
    SpinStyleFn run = nullptr;
};

TEST_F(StyleDialog, ARejectedIdentifierKeepsTheDialogOpenAndOkStoresIt) {
    // The dialog is modal and run() does not return until it closes, so the whole script is laid
    // out first. The callbacks look at the dialog from inside its loop and leave what they see in
    // these locals for the checks at the end.
    uint32_t t = script::Now() + 10;
    HWND dlg = 0;
    std::string first, afterReject, caption;
    bool checked = false, openAfterReject = false, okEnabledWhenEmpty = true;
    script::Call(t, [&] {
        dlg = GetActiveWindow();
        first = Field(dlg);
        checked = IsDlgButtonChecked(dlg, 101) != 0;
        char c[64] = {};
        GetWindowText(dlg, c, sizeof c);
        caption = c;
        Save(dlg, "spin_style_dialog");
    });
    for (int i = 0; i < 3; ++i) script::Key(t + 1 + 2 * i, VK_BACK);
    // Control 1 is the OK button. It is looked at after the three backspaces and before new text
    // arrives, while the field is empty.
    script::Call(t + 8, [&] { okEnabledWhenEmpty = IsWindowEnabled(GetDlgItem(dlg, 1)); });
    t = Retype(t + 9, "bad");
    script::Key(t + 1, VK_RETURN);
    script::Call(t + 3, [&] {
        // Two ticks after Return the rejected text must still be in the open dialog. The second
        // text is typed only after this look.
        openAfterReject = IsWindow(dlg);
        afterReject = Field(dlg);
    });
    t = Retype(t + 4, "42");
    // Unchecking "&Wrap around" with the mouse, then OK.
    script::Call(t + 1, [&] {
        // The rectangles are known only while the dialog is open, so the clicks are worked out and
        // scheduled from inside the script.
        RECT r;
        GetWindowRect(GetDlgItem(dlg, 101), &r);
        script::Click(script::Now() + 1, r.left + 5, (r.top + r.bottom) / 2);
        GetWindowRect(GetDlgItem(dlg, 1), &r);
        script::Click(script::Now() + 5, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    });
    int result = run(parent, style, TextToId, IdToText);
    EXPECT_EQ(caption, "Spin Button Style...");
    EXPECT_EQ(first, "5");
    EXPECT_TRUE(checked);
    EXPECT_FALSE(okEnabledWhenEmpty);
    EXPECT_TRUE(openAfterReject);
    EXPECT_EQ(afterReject, "bad");
    // The empty field never reached the callback, because OK was disabled then.
    EXPECT_EQ(Asked(), (std::vector<std::string>{"bad", "42"}));
    EXPECT_NE(result, 0);
    EXPECT_EQ(Id(), 42);
    EXPECT_EQ(Bits(), 0x50800000u); // bit 0 cleared, the high word kept
    EXPECT_FALSE(IsWindow(dlg));
    // The dialog must leave no property on its parent and must enable it again, or the editor's
    // window would stay locked.
    EXPECT_EQ(GetProp(parent, kStyleProperty), 0u);
    EXPECT_TRUE(IsWindowEnabled(parent));
}

TEST_F(StyleDialog, CancelChangesNothingAndAnswersZero) {
    Write(9, 0x50800000u);
    uint32_t t = script::Now() + 10;
    t = Retype(t, "77");
    // Both the text and the check box are changed before Escape, so the test shows that neither
    // reaches the block and that the text is not even converted.
    script::Call(t + 1, [&] { CheckDlgButton(GetActiveWindow(), 101, 1); });
    script::Key(t + 3, VK_ESCAPE);
    EXPECT_EQ(run(parent, style, TextToId, IdToText), 0);
    EXPECT_EQ(Id(), 9);
    EXPECT_EQ(Bits(), 0x50800000u);
    EXPECT_TRUE(Asked().empty());
}

TEST_F(StyleDialog, ADialogThatCannotRunAnswersZero) {
    kernel::FailAllocationsForTest(1); // the state block
    EXPECT_EQ(run(parent, style, TextToId, IdToText), 0);
    // No script step left: the modal loop ends at once instead of waiting.
    std::string stall;
    // Replaces the fixture's handler, which would report the stall as a failure. Here the stall is
    // expected.
    SetStallHandler([&](const std::string& s) { stall = s; });
    EXPECT_EQ(run(parent, style, TextToId, IdToText), 0);
    EXPECT_FALSE(stall.empty());
    EXPECT_EQ(Id(), 5);
}

} // namespace
} // namespace cvtest
