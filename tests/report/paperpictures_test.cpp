// The sheet pictures: the picture buttons of every form code 0 to 5 with
// every picture code, and the test's text buttons, as PNG files under
// images/paper for a person to look at; the holes and printed areas of the
// pictures recorded on the output layer where they must lie.
#include "report/orienttest.h"
#include "report/paper.h"
#include "report_support.h"
#include "platform/user/userscript.h"

#include <gtest/gtest.h>

namespace reporttest {
namespace {

using namespace user;

class PictureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetForTest();
        gdi::SetScreenSize(1000, 700);
        script::Begin(100000);
        host = RegisterInstance(("PICHOST" + std::to_string(++serial)).c_str());
        std::filesystem::create_directories(CV_IMAGE_DIR "/paper");
    }
    void TearDown() override {
        ResetForTest();
        script::End();
    }
    // A dialog of n picture buttons in a row, made by the caller's function.
    HWND Row(int n, const std::string& caption) {
        DialogTemplate t(WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_SETFONT, 0, 0, 20 + n * 62, 120, caption, 8,
                         "MS Sans Serif");
        for (int i = 0; i < n; ++i)
            t.Item("BUTTON", ("code " + std::to_string(i)).c_str(), 500 + i, WS_CHILD | WS_VISIBLE | BS_OWNERDRAW,
                   8 + i * 62, 8, 56, 100);
        AddResource(host, RT_DIALOG, 90, t.Bytes());
        return 0;
    }
    static inline int serial = 0;
    HINSTANCE host = 0;
    fw::TModule module{"PICHOST", 0};
};

TEST_F(PictureTest, EveryFormWithEveryPictureCode) {
    module.SetInstance(host);
    for (int form = 0; form <= 5; ++form) {
        Row(8, "Form " + std::to_string(form));
        fw::TDialog d(nullptr, 90, &module);
        for (int code = 0; code < 8; ++code)
            new cvreport::PaperHandlingSmartButton(&d, 500 + code, form, 0, 0, code, 0, 0, &module);
        ASSERT_TRUE(d.Create());
        EXPECT_TRUE(RenderWindowPng(d.HWindow, CV_IMAGE_DIR "/paper/form" + std::to_string(form) + "_codes0-7.png"));
    }
}

TEST_F(PictureTest, TheTestsTextButtons) {
    module.SetInstance(host);
    Row(6, "Test sheets");
    fw::TDialog d(nullptr, 90, &module);
    new cvreport::PaperHandlingSmartButton(&d, 500, 0, 1, 1, 0, 0, 0, &module);
    new cvreport::PaperHandlingSmartButton(&d, 501, 0, 1, 2, 0, 0, 0, &module);
    new cvreport::PaperHandlingSmartButton(&d, 502, 0, 1, 1, 0, 2, 1, 0, 0, 0, &module);
    new cvreport::PaperHandlingSmartButton(&d, 503, 0, 1, 1, 0, 2, 1, 1, 0, 0, &module); // second text turned
    new cvreport::PaperHandlingSmartButton(&d, 504, 11, 3, 1, 0, 0, 0, &module);
    new cvreport::PaperHandlingSmartButton(&d, 505, 1, 1, 1, 5, 0, 0, &module);
    ASSERT_TRUE(d.Create());
    EXPECT_TRUE(RenderWindowPng(d.HWindow, CV_IMAGE_DIR "/paper/test_texts.png"));
}

// Holes and printed areas land where the hole table and the turn put them:
// recorded on a raster context the size of the letter sheet in thousandths.
TEST(PictureGeometry, HolesFollowThePictureCode) {
    const cvreport::hole_entry* e = cvreport::HoleEntry(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 7);
    EXPECT_EQ(cvreport::HoleEntry(11)->count, 3);
    EXPECT_EQ(cvreport::HoleEntry(5)->count, 0);
    EXPECT_EQ(cvreport::HoleEntry(7), nullptr);
    // A 1:1 bitmap of the letter sheet at 1/20 scale: a dot is 20 thousandths.
    gdi::HDC screen = GetDC(0);
    gdi::HDC dc = gdi::CreateCompatibleDC(screen);
    gdi::HBITMAP bmp = gdi::CreateCompatibleBitmap(screen, 425, 550);
    gdi::SelectObject(dc, bmp);
    ReleaseDC(0, screen);
    struct {
        int code;
        int x, y; // thousandths: inside the first hole of form 0
    } cases[] = {
        {0, 188 + 156, 1375 - 156},          // left edge
        {1, 8500 - 188 - 156, 11000 - 1375 + 156}, // right edge, turned
        {2, 188 + 156, 11000 - 1375 + 156},  // left, top and bottom exchanged
        {3, 8500 - 188 - 156, 1375 - 156},   // right
    };
    for (const auto& c : cases) {
        gdi::SetMapMode(dc, gdi::MM_ANISOTROPIC);
        gdi::SetWindowExt(dc, 8500, 11000);
        gdi::SetViewportExt(dc, 425, 550);
        gdi::SetViewportOrg(dc, 0, 0);
        cvreport::output::AttachPreview(dc, 100, 0, 0);
        cvreport::DrawSheetPicture(0, c.code);
        cvreport::output::DetachPreview();
        gdi::SetMapMode(dc, gdi::MM_TEXT);
        gdi::SetWindowOrg(dc, 0, 0);
        gdi::SetViewportOrg(dc, 0, 0);
        gdi::COLORREF in = gdi::GetPixel(dc, c.x / 20, c.y / 20);
        EXPECT_EQ(in, gdi::RGB(240, 240, 240)) << "no shaded hole at code " << c.code;
        // The mirror position holds no hole.
        gdi::COLORREF out = gdi::GetPixel(dc, (8500 - c.x) / 20, c.y / 20);
        EXPECT_NE(out, in) << "a hole on the wrong edge at code " << c.code;
        // The middle of the sheet is the printed area, light green.
        EXPECT_EQ(gdi::GetPixel(dc, 4250 / 20, 5500 / 20), gdi::RGB(192, 220, 192)) << c.code;
    }
    gdi::DeleteDC(dc);
    gdi::DeleteObject(bmp);
}

} // namespace
} // namespace reporttest
