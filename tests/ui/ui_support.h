// A desktop for CVUI's components: the library loaded by its file name (it
// loads the custom controls), a host module with its bitmaps and strings, the
// host's application object with a main window, the host's globals handed
// over, the virtual clock and scripted input, and pictures under the build
// tree.
#pragma once
#include "platform/gdi/gdi.h"
#include "platform/user/framework.h"
#include "platform/user/user.h"
#include "platform/user/userscript.h"
#include "ui/balloon.h"
#include "ui/cvui.h"
#include "ui/palette.h"
#include "ui/statusbar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace uitest {

using namespace user;
using gdi::COLORREF;
using gdi::RGB;

constexpr COLORREF kWhite = RGB(255, 255, 255), kBlack = 0, kLightGrey = RGB(192, 192, 192),
                   kMidGrey = RGB(128, 128, 128), kYellow = RGB(255, 255, 0), kRed = RGB(255, 0, 0),
                   kBlue = RGB(0, 0, 255), kGreen = RGB(0, 255, 0);

inline std::string ImagePath(const std::string& area, const std::string& name) {
    std::string dir = std::string(CV_IMAGE_DIR) + "/" + area;
    std::filesystem::create_directories(dir);
    return dir + "/" + name + ".png";
}

inline void Put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}

// A Windows bitmap file of w x h pixels given as colours (rows from the top):
// 1, 4 or 8 bits with a colour table of the colours used (in order of first
// use), or 24 bits; with the core (12-byte) header or the 40-byte one.
struct BmpSpec {
    int bits = 8;
    bool core = false;
    int w = 0, h = 0;
    std::vector<COLORREF> pixels;
    uint32_t clrUsed = 0; // written as it is (0: the full table for the bit count)
};
inline std::vector<uint8_t> MakeBmp(const BmpSpec& s) {
    std::vector<COLORREF> table;
    if (s.bits <= 8) {
        for (COLORREF c : s.pixels)
            if (std::find(table.begin(), table.end(), c) == table.end()) table.push_back(c);
        table.resize(s.clrUsed ? s.clrUsed : (1u << s.bits), 0);
    } else if (s.clrUsed) {
        table.resize(s.clrUsed, 0);
    }
    std::vector<uint8_t> info;
    if (s.core) {
        Put32(info, 12);
        Put16(info, static_cast<unsigned>(s.w));
        Put16(info, static_cast<unsigned>(s.h));
        Put16(info, 1);
        Put16(info, static_cast<unsigned>(s.bits));
    } else {
        Put32(info, 40);
        Put32(info, static_cast<uint32_t>(s.w));
        Put32(info, static_cast<uint32_t>(s.h));
        Put16(info, 1);
        Put16(info, static_cast<unsigned>(s.bits));
        Put32(info, 0);
        Put32(info, 0);
        Put32(info, 2835);
        Put32(info, 2835);
        Put32(info, s.clrUsed);
        Put32(info, 0);
    }
    for (COLORREF c : table) {
        info.push_back(static_cast<uint8_t>(gdi::GetBValue(c)));
        info.push_back(static_cast<uint8_t>(gdi::GetGValue(c)));
        info.push_back(static_cast<uint8_t>(gdi::GetRValue(c)));
        if (!s.core) info.push_back(0);
    }
    size_t stride = ((static_cast<size_t>(s.w) * s.bits + 31) / 32) * 4;
    std::vector<uint8_t> bits(stride * static_cast<size_t>(s.h), 0);
    for (int y = 0; y < s.h; ++y) {
        uint8_t* row = bits.data() + stride * static_cast<size_t>(s.h - 1 - y);
        for (int x = 0; x < s.w; ++x) {
            COLORREF c = s.pixels[static_cast<size_t>(y) * s.w + x];
            if (s.bits == 24) {
                row[3 * x] = static_cast<uint8_t>(gdi::GetBValue(c));
                row[3 * x + 1] = static_cast<uint8_t>(gdi::GetGValue(c));
                row[3 * x + 2] = static_cast<uint8_t>(gdi::GetRValue(c));
                continue;
            }
            unsigned idx = static_cast<unsigned>(std::find(table.begin(), table.end(), c) - table.begin());
            if (s.bits == 8) row[x] = static_cast<uint8_t>(idx);
            else if (s.bits == 4) row[x / 2] |= static_cast<uint8_t>(idx << ((x % 2) ? 0 : 4));
            else row[x / 8] |= static_cast<uint8_t>((idx & 1) << (7 - x % 8));
        }
    }
    std::vector<uint8_t> file = {'B', 'M'};
    Put32(file, static_cast<uint32_t>(14 + info.size() + bits.size()));
    Put32(file, 0);
    Put32(file, static_cast<uint32_t>(14 + info.size()));
    file.insert(file.end(), info.begin(), info.end());
    file.insert(file.end(), bits.begin(), bits.end());
    return file;
}
// The same bitmap as a resource: without its file header.
inline std::vector<uint8_t> MakeBitmapResource(const BmpSpec& s) {
    std::vector<uint8_t> f = MakeBmp(s);
    return std::vector<uint8_t>(f.begin() + 14, f.end());
}
// A w x h bitmap of one colour with a frame of another.
inline BmpSpec Framed(int w, int h, COLORREF inside, COLORREF frame, int bits = 24) {
    BmpSpec s;
    s.bits = bits;
    s.w = w;
    s.h = h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) s.pixels.push_back(x == 0 || y == 0 || x == w - 1 || y == h - 1 ? frame : inside);
    return s;
}

struct MainLog {
    std::vector<MessageRecord> messages;
};
inline MainLog& Log() {
    static MainLog l;
    return l;
}

// The host's main window: records what it is sent.
class HostMain : public fw::TWindow {
public:
    HostMain() : fw::TWindow(nullptr, "Organizer") {
        Attr.Style = WS_POPUP | WS_VISIBLE;
        Attr.X = 0;
        Attr.Y = 0;
        Attr.W = 640;
        Attr.H = 440;
    }
    const char* GetClassName() override { return "CvTestHostMain"; }

protected:
    LRESULT EvDefault(unsigned msg, WPARAM w, LPARAM l) override {
        if (msg == WM_COMMAND || msg >= WM_USER || msg == WM_QUERYNEWPALETTE || msg == WM_PALETTECHANGED ||
            msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP || msg == WM_RBUTTONDOWN)
            Log().messages.push_back(MessageRecord{HWindow, msg, w, l});
        return fw::TWindow::EvDefault(msg, w, l);
    }
};

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetForTest();
        CVUIData::ResetAll();
        gdi::SetScreenSize(640, 480);
        gdi::SetDisplayBitsPerPixel(24);
        script::Begin(100000);
        SetStallHandler([](const std::string& s) { ADD_FAILURE() << s; });
        Log().messages.clear();
        cvui = LoadLibrary(kCvuiFileName);
        ASSERT_GE(cvui, 32) << "cvui.dll did not load";
        // An instance of its own for every test, so that no test sees the
        // resources another added.
        static int serial = 0;
        host = RegisterInstance(("ORGANIZER" + std::to_string(++serial)).c_str());
        ASSERT_NE(host, 0);
        app = new NBApp("ORGANIZER", host);
        appPtr = app;
        main = new HostMain;
        ASSERT_TRUE(main->Create());
        app->SetMainWindow(main);
        for (int i = 0; i < 8; ++i) brushes.mBrush[i] = gdi::CreateSolidBrush(kLightGrey);
        brushes.mBrush[stBrushes::kFrame] = gdi::CreateSolidBrush(kBlack);
        CVUIData::SetBrushes(&brushes);
        CVUIData::SetNBAppPtr(&appPtr);
        CVUIData::SetPCurrentBalloon(&balloon);
        CVUIData::SetStatusBarPtr(&statusBar);
        CVUIData::SetgpCurrentDB(&db);
        PumpMessages();
    }

    void TearDown() override {
        delete balloon;
        balloon = nullptr;
        delete main;
        main = nullptr;
        delete app;
        app = nullptr;
        for (auto& b : brushes.mBrush) gdi::DeleteObject(b);
        CVUIData::ResetAll();
        NBHelpBalloon::ShowHelpBalloons = 1;
        ResetForTest();
        if (cvui >= 32) FreeLibrary(cvui);
        script::End();
        gdi::SetDisplayBitsPerPixel(24);
    }

    void AddString(unsigned id, const std::string& text) {
        std::vector<uint8_t> b(text.begin(), text.end());
        b.push_back(0);
        AddResource(host, RT_STRING, static_cast<int>(id), b);
    }
    void AddBitmap(int id, const BmpSpec& s) { AddResource(host, RT_BITMAP, id, MakeBitmapResource(s)); }

    // The colour the screen shows at a screen point.
    static COLORREF ScreenPixel(int x, int y) {
        HDC dc = GetDC(0);
        COLORREF c = gdi::GetPixel(dc, x, y);
        ReleaseDC(0, dc);
        return c;
    }
    COLORREF Pixel(HWND hwnd, int x, int y) {
        POINT p = script::At(hwnd, x, y);
        return ScreenPixel(p.x, p.y);
    }

    HINSTANCE cvui = 0, host = 0;
    NBApp* app = nullptr;
    NBApp* appPtr = nullptr;
    HostMain* main = nullptr;
    stBrushes brushes;
    NBHelpBalloon* balloon = nullptr;
    NBStatusBar* statusBar = nullptr;
    NBDatabase* db = nullptr;
};

} // namespace uitest
