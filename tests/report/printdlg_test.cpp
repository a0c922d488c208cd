// The print dialog and the printer queries: plotters refused, a plain cancel
// silent, no printer at all told in our words (or the host's), the default
// printer fetched without touching the host's settings, capabilities and the
// settings refresh through the driver.
#include "report/printdlg.h"
#include "report_support.h"
#include "ui/cvui.h"

#include <gtest/gtest.h>

namespace reporttest {
namespace {

// Runs the print dialog and the printer queries against virtual printers, checking results,
// recorded alerts and global memory handles. The fixture puts a plotter beside the laser printer,
// gives each test its own host instance and resets the test's print record, which the tests reach
// through TestPrintDlg(). A dialog's outcome is scripted before the call that opens it. Handles
// placed in local records or in hostPd belong to the test, which releases them with FreeRecord or
// GlobalFree.
std::string Plotter() {
    return "Device=Virtual Plotter\nDriver=VPLOT\nPort=COM1:\nResolution=100,100\nPaper=1,8500,11000,0,0\n"
           "Technology=plotter\nLandscape=270\n";
}

class PrintDialogTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Installed after the base set-up so that the laser printer stays first and remains the
        // default; the default-printer test depends on this order.
        ASSERT_TRUE(print::InstallPrinter(Plotter()));
        // The counter outlives each fixture object, so names run PDHOST1, PDHOST2 and so on, and
        // strings added for one test's host do not reach another's.
        static int serial = 0;
        host = user::RegisterInstance(("PDHOST" + std::to_string(++serial)).c_str());
        app = new NBApp("ORGANIZER", host);
        appPtr = app;
        CVUIData::SetNBAppPtr(&appPtr);
        cvreport::ResetTestPrintDlg();
    }
    // CVUIData is reset before the app is deleted, because it was given the address of the pointer
    // to that app.
    void TearDown() override {
        cvreport::ResetTestPrintDlg();
        FreeRecord(hostPd);
        cvreport::SetHostPrintDlg(nullptr);
        CVUIData::ResetAll();
        delete app;
        HostFixture::TearDown();
    }
    // Skips zero handles and leaves a fresh record, so a second call frees nothing twice. A handle
    // shared with another live record must be taken out first.
    static void FreeRecord(print::PRINTDLG& pd) {
        if (pd.hDC) print::DeleteDC(pd.hDC);
        if (pd.hDevNames) kernel::GlobalFree(pd.hDevNames);
        if (pd.hDevMode) kernel::GlobalFree(pd.hDevMode);
        pd = print::PRINTDLG{};
    }
    // Stores the text as bytes with a closing zero, so "No number" takes 10 bytes. Adding an id
    // again must replace the earlier text, which the error format cases rely on.
    void AddString(unsigned id, const std::string& text) {
        std::vector<uint8_t> b(text.begin(), text.end());
        b.push_back(0);
        user::AddResource(host, user::RT_STRING, static_cast<int>(id), b);
    }
    std::string TestDevice() {
        std::string d, dev, p;
        print::ReadDevNames(cvreport::TestPrintDlg().hDevNames, &d, &dev, &p);
        return dev;
    }
    cvtest::ScriptedAlertSink sink;
    user::HINSTANCE host = 0;
    NBApp* app = nullptr;
    NBApp* appPtr = nullptr;
    print::PRINTDLG hostPd;
};

TEST_F(PrintDialogTest, APlotterIsRefusedAndTheTestKeepsItsPrinter) {
    // A good printer is chosen first, so that the refusal below has something to lose.
    print::ScriptPrintDialog("Virtual Laser");
    EXPECT_EQ(cvreport::PrinterSetup(nullptr), 1);
    EXPECT_EQ(TestDevice(), "Virtual Laser");
    EXPECT_NE(cvreport::TestPrintDlg().hDC, 0);
    EXPECT_TRUE(sink.alerts.empty());

    print::ScriptPrintDialog("Virtual Plotter");
    EXPECT_EQ(cvreport::PrinterSetup(nullptr), 0);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "Plotters are not supported by Corvane Organizer.");
    EXPECT_EQ(sink.alerts[0].caption, "Corvane Organizer");
    EXPECT_EQ(sink.alerts[0].style & kernel::kMbIconMask, kernel::kMbIconInformation);
    // The plotter did not become the test's printer.
    EXPECT_EQ(TestDevice(), "Virtual Laser");
    ASSERT_NE(cvreport::TestPrintDlg().hDC, 0);
    // Checks the device context as well as the names: a raster printer here means the plotter's
    // context was not left behind.
    EXPECT_EQ(print::GetDeviceCaps(cvreport::TestPrintDlg().hDC, print::TECHNOLOGY), print::DT_RASPRINTER);
    EXPECT_EQ(cvreport::TestPrintDlg().lStructSize, print::kPrintDlgSize);

    // Without error reports the plotter is refused silently.
    print::PRINTDLG pd;
    pd.Flags = print::PD_RETURNDC;
    print::ScriptPrintDialog("Virtual Plotter");
    cvreport::NBPrintDialog quiet(0, nullptr, &pd, 0);
    EXPECT_EQ(quiet.Execute(), 0);
    // The one alert counted is still that of the earlier refusal.
    EXPECT_EQ(sink.alerts.size(), 1u);
    FreeRecord(pd);
}

TEST_F(PrintDialogTest, ACancelShowsNothingAndChangesNothing) {
    print::ScriptPrintDialog("Virtual Laser");
    ASSERT_EQ(cvreport::PrinterSetup(nullptr), 1);
    // Comparing the handle, not just the names, also catches a block that was replaced by an equal
    // one.
    const kernel::MemHandle names = cvreport::TestPrintDlg().hDevNames;
    print::ScriptPrintDialog("");
    EXPECT_EQ(cvreport::PrinterSetup(nullptr), 0);
    EXPECT_TRUE(sink.alerts.empty());
    EXPECT_EQ(cvreport::TestPrintDlg().hDevNames, names);
    EXPECT_EQ(TestDevice(), "Virtual Laser");
}

TEST_F(PrintDialogTest, NoPrinterAtAllIsToldInOurWordsOrTheHosts) {
    print::RemoveAllPrinters();
    cvreport::printer_names names;
    print::PRINTDLG pd;
    EXPECT_EQ(cvreport::PrinterNamesOf(&names, &pd, 1), 0);
    EXPECT_EQ(print::CommDlgExtendedError(), 4104u);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, cvreport::kNoDefaultPrinterText);
    EXPECT_EQ(sink.alerts[0].caption, "Corvane Organizer");
    EXPECT_EQ(sink.alerts[0].style & kernel::kMbIconMask, kernel::kMbIconExclamation);
    // Added between two calls, which shows that the host's text is looked up at each failure and
    // wins over the built-in one.
    AddString(1228, "The host has no default printer.");
    EXPECT_EQ(cvreport::PrinterNamesOf(&names, &pd, 1), 0);
    ASSERT_EQ(sink.alerts.size(), 2u);
    EXPECT_EQ(sink.alerts[1].text, "The host has no default printer.");
    // Without error reports: the same result, nothing shown.
    EXPECT_EQ(cvreport::PrinterNamesOf(&names, &pd, 0), 0);
    EXPECT_EQ(sink.alerts.size(), 2u);
    EXPECT_EQ(cvreport::InformationContext(), 0);
}

TEST_F(PrintDialogTest, OtherErrorsShowTheirCodeWithoutTrustingTheHostsFormat) {
    // A host format is used only if it holds exactly one number conversion; otherwise it is shown
    // literally with the code after it. Error 4103 is 1007 in hex, hence the %x row. The row
    // without a format must come first, since an added string stays with the host for the rows
    // that follow.
    struct {
        const char* hostFormat; // null: none
        const char* shown;
    } cases[] = {
        {nullptr, "The print dialog could not be shown (error 4103)."},
        {"Printing failed: %d.", "Printing failed: 4103."},
        {"Printing failed (%x) 100%%", "Printing failed (1007) 100%"},
        {"Bad %s%n format", "Bad %s%n format 4103"},
        {"Two %d and %d", "Two %d and %d 4103"},
        {"No number", "No number 4103"},
    };
    for (const auto& c : cases) {
        if (c.hostFormat) AddString(1227, c.hostFormat);
        print::PRINTDLG pd;
        print::ScriptPrintDialogError(print::PDERR_NODEVICES);
        cvreport::NBPrintDialog d(0, nullptr, &pd, 1);
        EXPECT_EQ(d.Execute(), 0);
        ASSERT_FALSE(sink.alerts.empty());
        EXPECT_EQ(sink.alerts.back().text, c.shown);
    }
}

TEST_F(PrintDialogTest, TheDefaultPrinterLeavesTheHostsSettingsAlone) {
    // The host has settings but no names; the record being filled has its own.
    print::PRINTDLG setup;
    setup.lStructSize = print::kPrintDlgSize;
    print::ScriptPrintDialog("Virtual Plotter");
    ASSERT_TRUE(print::PrintDlg(&setup));
    // The settings block now belongs to hostPd, which TearDown frees, so setup must not go through
    // FreeRecord; only its names are freed here.
    hostPd.hDevMode = setup.hDevMode; // the host keeps a plotter's settings
    kernel::GlobalFree(setup.hDevNames);
    cvreport::SetHostPrintDlg(&hostPd);
    print::PRINTDLG& test = cvreport::TestPrintDlg();
    test.hDevMode = kernel::GlobalAlloc(kernel::kMemMoveable, sizeof(print::DEVMODE));
    // Counted after the set-up's own allocations, so the difference is the call's alone: from n
    // blocks, one freed and two added gives n + 1.
    const unsigned blocks = kernel::GlobalBlockCount();
    cvreport::printer_names names;
    ASSERT_EQ(cvreport::PrinterNamesOf(&names, &test, 1), 1);
    EXPECT_STREQ(names.device, "Virtual Laser"); // the first printer is the default
    EXPECT_STREQ(names.driver, "VLASER");
    EXPECT_STREQ(names.port, "LPT1:");
    // GlobalSize gives 0 for a freed handle, so a size above 0 shows that the block is still
    // alive.
    EXPECT_GT(kernel::GlobalSize(hostPd.hDevMode), 0u) << "the host's settings were freed";
    EXPECT_NE(test.hDevMode, hostPd.hDevMode);
    // The test's old settings block went, two new blocks came.
    EXPECT_EQ(kernel::GlobalBlockCount(), blocks + 1);
    // A record that shares the host's block does not free it either.
    cvreport::ResetTestPrintDlg();
    test.hDevMode = hostPd.hDevMode;
    ASSERT_EQ(cvreport::PrinterNamesOf(&names, &test, 1), 1);
    EXPECT_GT(kernel::GlobalSize(hostPd.hDevMode), 0u);
    EXPECT_NE(test.hDevMode, hostPd.hDevMode);
}

TEST_F(PrintDialogTest, NamesComeFromACopyOfTheHostsDevnames) {
    // The reverse of the previous test: the host has names but no settings. Its plotter is taken
    // instead of the default laser printer.
    hostPd.hDevNames = print::MakeDevNames("VPLOT", "Virtual Plotter", "COM1:", false);
    cvreport::SetHostPrintDlg(&hostPd);
    print::PRINTDLG& test = cvreport::TestPrintDlg();
    cvreport::printer_names names;
    ASSERT_EQ(cvreport::PrinterNamesOf(&names, &test, 1), 1);
    EXPECT_STREQ(names.device, "Virtual Plotter");
    EXPECT_NE(test.hDevNames, hostPd.hDevNames);
    EXPECT_EQ(kernel::GlobalSize(test.hDevNames), kernel::GlobalSize(hostPd.hDevNames));
    // Damaged DEVNAMES: offsets outside the block give no names.
    auto* p = static_cast<uint8_t*>(kernel::GlobalLock(test.hDevNames));
    // Byte 2 is the low byte of the device name's offset. It becomes at least 240, while the
    // 8-byte header and the three names need only 36 bytes. The next call must read this damaged
    // copy, not fetch the host's names again.
    p[2] = 0xF0;
    kernel::GlobalUnlock(test.hDevNames);
    EXPECT_EQ(cvreport::PrinterNamesOf(&names, &test, 1), 0);
    std::string a, b, c;
    // Four bytes cannot even hold the header's four 16-bit fields, so the size must be checked
    // before any offset is read.
    kernel::MemHandle tiny = kernel::GlobalAlloc(kernel::kMemMoveable, 4);
    EXPECT_FALSE(print::ReadDevNames(tiny, &a, &b, &c));
    kernel::GlobalFree(tiny);
    // A name without its zero ends at the block's end.
    kernel::MemHandle cut = print::MakeDevNames("D", "Dev", "P", false);
    auto* q = static_cast<uint8_t*>(kernel::GlobalLock(cut));
    const uint32_t size = kernel::GlobalSize(cut);
    // The last byte was the port's closing zero, so "P" runs on into the X and must stop there.
    q[size - 1] = 'X';
    kernel::GlobalUnlock(cut);
    EXPECT_TRUE(print::ReadDevNames(cut, &a, &b, &c));
    EXPECT_EQ(c, "PX");
    kernel::GlobalFree(cut);
}

TEST_F(PrintDialogTest, CapabilitiesAndTheSettingsRefresh) {
    print::PRINTDLG& test = cvreport::TestPrintDlg();
    test.hDevNames = print::MakeDevNames("VLASER", "Virtual Laser", "LPT1:", true);
    EXPECT_EQ(cvreport::DeviceCapabilitiesOf(&test, print::DC_DUPLEX, nullptr, 0), 0);
    EXPECT_EQ(cvreport::DeviceCapabilitiesOf(&test, print::DC_ORIENTATION, nullptr, 0), 90);
    // Starts as a junk address that the call must replace with its own allocation, which the
    // caller then releases with CVFREE.
    void* array = reinterpret_cast<void*>(1);
    EXPECT_EQ(cvreport::DeviceCapabilitiesOf(&test, print::DC_ORIENTATION, &array, 2), 90);
    ASSERT_NE(array, nullptr);
    cvreport::CVFREE(array);
    print::PRINTDLG plot;
    plot.hDevNames = print::MakeDevNames("VPLOT", "Virtual Plotter", "COM1:", false);
    // The angle comes from the Landscape=270 line in Plotter().
    EXPECT_EQ(cvreport::DeviceCapabilitiesOf(&plot, print::DC_ORIENTATION, nullptr, 0), 270);
    print::PRINTDLG gone;
    gone.hDevNames = print::MakeDevNames("NODRV", "Nobody", "LPT9:", false);
    // A driver that is not installed gives -1, which keeps a failure apart from the valid answer 0
    // above.
    EXPECT_EQ(cvreport::DeviceCapabilitiesOf(&gone, print::DC_DUPLEX, nullptr, 0), -1);
    FreeRecord(plot);
    FreeRecord(gone);

    // Refresh: the driver's current settings overwrite the block.
    test.hDevMode = kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit, sizeof(print::DEVMODE));
    cvreport::RefreshSettings(&test);
    auto* dm = static_cast<print::DEVMODE*>(kernel::GlobalLock(test.hDevMode));
    EXPECT_STREQ(dm->dmDeviceName, "Virtual Laser");
    EXPECT_EQ(dm->dmPaperSize, print::DMPAPER_LETTER);
    // A marker the driver would not report, so finding letter paper again proves the second
    // refresh wrote the block. It is unlocked before the refresh and locked again afterwards, as a
    // moveable block's address may change.
    dm->dmPaperSize = 77;
    kernel::GlobalUnlock(test.hDevMode);
    cvreport::RefreshSettings(&test);
    dm = static_cast<print::DEVMODE*>(kernel::GlobalLock(test.hDevMode));
    EXPECT_EQ(dm->dmPaperSize, print::DMPAPER_LETTER);
    kernel::GlobalUnlock(test.hDevMode);
    // A block too small for the driver's record is left as it is.
    kernel::GlobalFree(test.hDevMode);
    test.hDevMode = kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit, 20);
    cvreport::RefreshSettings(&test);
    auto* raw = static_cast<uint8_t*>(kernel::GlobalLock(test.hDevMode));
    // A DEVMODE begins with the device name, so any write into the zeroed block would show in its
    // first byte.
    EXPECT_EQ(raw[0], 0);
    kernel::GlobalUnlock(test.hDevMode);
    // The information context still comes (from the driver's own settings).
    EXPECT_NE(cvreport::InformationContext(), 0);
}

} // namespace
} // namespace reporttest
