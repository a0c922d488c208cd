// What one print job leaves for the next in the same process: a printer
// context keeps its own printer when the printers are installed again.
#include "report_support.h"

#include "platform/print/print.h"

namespace {

TEST(PrinterContext, KeepsItsPrinterWhenThePrintersAreInstalledAgain) {
    cvtest::TempDir tmp;
    print::RemoveAllPrinters();
    ASSERT_TRUE(print::InstallPrinter(reporttest::LaserSettings(tmp.path())));
    gdi::HDC dc = print::CreateDC("VLASER", "Virtual Laser", "LPT1:", nullptr);
    ASSERT_NE(dc, 0);
    // Another printer of the same name: a plotter without escapes, elsewhere.
    print::RemoveAllPrinters();
    std::filesystem::create_directories(tmp.file("other"));
    ASSERT_TRUE(print::InstallPrinter("Device=Virtual Laser\nDriver=VLASER\nPort=LPT1:\nResolution=150,150\n"
                                      "Paper=1,8500,11000,0,0\nTechnology=plotter\nOutput=" + tmp.file("other") + "\n"));
    EXPECT_EQ(print::GetDeviceCaps(dc, print::TECHNOLOGY), print::DT_RASPRINTER);
    int16_t q = print::GETPRINTINGOFFSET;
    EXPECT_EQ(print::Escape(dc, print::QUERYESCSUPPORT, 2, &q, nullptr), 1);
    EXPECT_EQ(gdi::GetDeviceCaps(dc, gdi::LOGPIXELSX), 300);
    print::DOCINFO di;
    di.lpszDocName = "Kept";
    ASSERT_GT(print::StartDoc(dc, &di), 0);
    ASSERT_EQ(print::StartPage(dc), 1);
    ASSERT_EQ(print::EndPage(dc), 1);
    ASSERT_EQ(print::EndDoc(dc), 1);
    // The document went where its printer sends them.
    EXPECT_EQ(std::filesystem::path(print::LastOutputFile(dc)).parent_path(), std::filesystem::path(tmp.path()));
    EXPECT_TRUE(print::DeleteDC(dc));
    print::RemoveAllPrinters();
}

} // namespace
