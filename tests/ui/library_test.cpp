// Loading CVUI by its file name: it brings the custom controls with it and
// does not load without them; the host's globals as CVUI reads them.
#include "ui_support.h"

#include "controls/cvocw.h"

#include <unistd.h>

#include <cstdlib>

namespace uitest {
namespace {

TEST(CvuiLoad, LoadingBringsTheCustomControlsAndFreeingTakesThemAway) {
    ResetForTest();
    HINSTANCE h = LoadLibrary(kCvuiFileName);
    ASSERT_GE(h, 32);
    WNDCLASS wc;
    EXPECT_TRUE(GetClassInfo(0, cvocw::kThermoClass, &wc));
    EXPECT_GE(CVUIData::ControlsModule(), 32);
    FreeLibrary(h);
    EXPECT_FALSE(GetClassInfo(0, cvocw::kThermoClass, &wc));
    EXPECT_EQ(CVUIData::ControlsModule(), 0);
}

TEST(CvuiLoad, WithoutTheCustomControlsCvuiDoesNotLoad) {
    ResetForTest();
    // A library directory that holds CVUI but not CVOCW.
    char tmpl[] = "/tmp/cvui-load-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, before = LibraryDirectory();
    std::filesystem::create_symlink(before + "/libcvui.so", dir + "/libcvui.so");
    SetLibraryDirectory(dir);
    EXPECT_EQ(LoadLibrary(kCvuiFileName), kErrStartFailed);
    SetLibraryDirectory(before);
    std::filesystem::remove_all(dir);
    WNDCLASS wc;
    EXPECT_FALSE(GetClassInfo(0, cvocw::kThermoClass, &wc));
    // With the controls where they belong it loads.
    HINSTANCE h = LoadLibrary(kCvuiFileName);
    EXPECT_GE(h, 32);
    FreeLibrary(h);
}

TEST(CvuiGlobals, EveryGlobalIsZeroUntilSetAndReadThroughItsAddress) {
    CVUIData::ResetAll();
    EXPECT_EQ(CVUIData::Brushes(), nullptr);
    EXPECT_EQ(CVUIData::CurrentDB(), nullptr);
    EXPECT_EQ(CVUIData::App(), nullptr);
    EXPECT_EQ(CVUIData::HelpContextPtr(), nullptr);
    EXPECT_EQ(CVUIData::HelpPath(), nullptr);
    EXPECT_EQ(CVUIData::PaletteMgr(), nullptr);
    EXPECT_EQ(CVUIData::CurrentBalloonPtr(), nullptr);
    EXPECT_EQ(CVUIData::StatusBar(), nullptr);
    EXPECT_EQ(CVUIData::HostInstance(), 0);
    EXPECT_EQ(CVUIData::MainWindow(), 0);
    // A variable that holds null is allowed; CVUI sees what it holds when it
    // looks, so the host may store its objects later.
    NBStatusBar* bar = nullptr;
    CVUIData::SetStatusBarPtr(&bar);
    EXPECT_EQ(CVUIData::StatusBar(), nullptr);
    auto* fake = reinterpret_cast<NBStatusBar*>(0x1000);
    bar = fake;
    EXPECT_EQ(CVUIData::StatusBar(), fake);
    NBApp app("HOST", 77);
    NBApp* appVar = nullptr;
    CVUIData::SetNBAppPtr(&appVar);
    EXPECT_EQ(CVUIData::HostInstance(), 0);
    appVar = &app;
    EXPECT_EQ(CVUIData::HostInstance(), 77);
    unsigned long ctx = 5;
    char path[] = "ORGANIZE.HLP";
    CVUIData::SetNBHelpContext(&ctx);
    CVUIData::SetNBHelpPath(path);
    EXPECT_EQ(CVUIData::HelpContextPtr(), &ctx);
    EXPECT_STREQ(CVUIData::HelpPath(), "ORGANIZE.HLP");
    CVUIData::ResetAll();
}

} // namespace
} // namespace uitest
