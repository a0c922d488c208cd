// A desktop for the custom controls: the library loaded by its file name, a
// parent window that records every notification, the virtual clock and
// scripted input, and pictures under the build tree.
#pragma once
#include "controls/cvocw.h"
#include "platform/gdi/gdi.h"
#include "platform/user/user.h"
#include "platform/user/userscript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace cvtest {

using namespace user;
using gdi::COLORREF;
using gdi::RGB;

// One WM_COMMAND as the parent received it. The raw lParam stays beside its two halves so that a
// test can compare it with MAKELONG(control, code).
struct Note {
    WPARAM id;
    HWND control;
    unsigned code;
    uint32_t tick;
    LPARAM lParam;
};

inline std::vector<Note>& Notes() {
    static std::vector<Note> n;
    return n;
}
// Runs inside the sender's SendMessage, so a test can act in the middle of a control's step, for
// example by destroying it.
inline std::function<void(const Note&)>& OnNote() {
    static std::function<void(const Note&)> f;
    return f;
}

inline LRESULT ParentProc(HWND hwnd, unsigned msg, WPARAM w, LPARAM l) {
    if (msg == WM_COMMAND) {
        Note n{w, LOWORD(static_cast<uint32_t>(l)), HIWORD(static_cast<uint32_t>(l)), GetTickCount(), l};
        // Stored before the hook runs, so the hook finds this note in Notes(). The hook gets the
        // local copy, which stays valid if nested notifications make the vector grow.
        Notes().push_back(n);
        if (OnNote()) OnNote()(n);
        return 0;
    }
    return DefWindowProc(hwnd, msg, w, l);
}

inline std::string ImagePath(const std::string& name) {
    std::string dir = std::string(CV_IMAGE_DIR) + "/controls";
    std::filesystem::create_directories(dir);
    return dir + "/" + name + ".png";
}

class ControlsTest : public ::testing::Test {
protected:
    // SetUp reads this once, before the script begins. A derived fixture overrides it to start the
    // clock at another tick, such as just below the 32-bit wrap.
    virtual uint32_t StartTick() { return 100000; }

    void SetUp() override {
        ResetForTest();
        gdi::SetScreenSize(640, 480);
        script::Begin(StartTick());
        // A script that leaves the program waiting for input becomes a test failure through this
        // handler instead of passing unnoticed.
        SetStallHandler([](const std::string& s) { ADD_FAILURE() << s; });
        Notes().clear();
        OnNote() = nullptr;
        inst = LoadLibrary(cvocw::kFileName);
        // Windows gives error codes below 32 in place of an instance, hence this bound here and
        // the same guard in TearDown.
        ASSERT_GE(inst, 32) << "cvocw.dll did not load";
        // The flag outlives the single test, so the parent class is registered once per process.
        // After a failed registration it stays false and the next test tries again.
        static bool registered = false;
        if (!registered) {
            WNDCLASS wc;
            wc.style = CS_GLOBALCLASS;
            wc.lpfnWndProc = ParentProc;
            wc.hbrBackground = COLOR_WINDOW + 1;
            wc.lpszClassName = "CvTestParent";
            registered = RegisterClass(&wc) != 0;
        }
        parent = CreateWindow("CvTestParent", "", WS_POPUP | WS_VISIBLE, 20, 20, 420, 300, 0, 0, 0, nullptr);
        ASSERT_NE(parent, 0);
        PumpMessages();
    }

    // The hook goes first, because it may hold references to locals of a test body that has ended.
    // The desktop is reset before the library is freed, since the window procedures of the
    // controls live in the library. A test that frees the library itself sets inst to 0 to skip
    // the call here.
    void TearDown() override {
        OnNote() = nullptr;
        ResetForTest();
        if (inst >= 32) FreeLibrary(inst);
        script::End();
    }

    HWND Child(const char* cls, uint32_t style, int x, int y, int w, int h, int id) {
        HWND c = CreateWindow(cls, "", WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent, static_cast<HMENU>(id), 0, nullptr);
        EXPECT_NE(c, 0) << cls;
        return c;
    }

    // The colour the screen shows at a client point of a window.
    COLORREF Pixel(HWND hwnd, int x, int y) {
        // GetDC(0) addresses the whole screen, so the client point is converted first. Nothing is
        // painted here: call Paint before, or the old pixels are read.
        POINT p = script::At(hwnd, x, y);
        HDC dc = GetDC(0);
        COLORREF c = gdi::GetPixel(dc, p.x, p.y);
        ReleaseDC(0, dc);
        return c;
    }

    // Paints everything that waits to be painted.
    void Paint() { PumpMessages(); }

    void Save(HWND hwnd, const std::string& name) { EXPECT_TRUE(RenderWindowPng(hwnd, ImagePath(name))); }
    // What the screen shows now, without painting anything afresh.
    void Snap(HWND hwnd, const std::string& name) {
        RECT r;
        GetWindowRect(hwnd, &r);
        EXPECT_TRUE(gdi::SaveScreenPng(r, ImagePath(name)));
    }

    // The cast is unchecked: F must match the real signature. A name that is not exported gives a
    // null pointer.
    template <typename F> F Export(const char* name) { return reinterpret_cast<F>(GetProcAddress(inst, name)); }

    HINSTANCE inst = 0;
    HWND parent = 0;
};

constexpr COLORREF kWhite = RGB(255, 255, 255), kBlack = 0, kFace = RGB(192, 192, 192),
                   kShadow = RGB(128, 128, 128), kRed = RGB(255, 0, 0);

} // namespace cvtest
