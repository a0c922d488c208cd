// The printer output layer against a virtual 300-dpi letter printer with
// quarter-inch offsets: the device mode it sends, the paper check, duplex and
// passes, where panel content lands on the device (fronts, backs, turned,
// clamped), the font cache, injected job failures, and a printed PDF read
// back with poppler's tools.
#include "report_support.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace cvreport;

namespace {

// Fixture for tests that pick a paper form by its code. The form is copied into the fixture, so a
// test can change margins or widths without touching the table behind FormByCode, and
// view.paperForm points at that copy.
class Output : public reporttest::HostFixture {
protected:
    // Overwrites the fixture's form with the table's entry each time it runs. A test that has
    // altered the form must therefore call output::SetUpPrinter itself, or its changes would be
    // lost.
    bool SetUpWith(int formCode) {
        form = *FormByCode(formCode);
        view.paperForm = &form;
        return output::SetUpPrinter(&view);
    }
    std::vector<gdi::DrawRecord> rec;
    paper_form form;
};

TEST_F(Output, DeviceModeSentCarriesTheFormsPaperOrItsSizeInTenthsOfAMillimetre) {
    ASSERT_TRUE(SetUpWith(5));
    print::DEVMODE in = print::LastDevModeIn();
    EXPECT_STREQ(in.dmDeviceName, "Virtual Laser");
    EXPECT_EQ(in.dmSpecVersion, 0x30A);
    EXPECT_EQ(in.dmSize, 68);
    // The fields word names only the members the driver is to read: orientation, paper size,
    // copies and source. For a custom form it becomes 0x30F, which adds the length and width bits,
    // 4 and 8.
    EXPECT_EQ(in.dmFields, 0x303u);
    EXPECT_EQ(in.dmOrientation, 1);
    EXPECT_EQ(in.dmPaperSize, 1);
    EXPECT_EQ(in.dmCopies, 1);
    EXPECT_EQ(in.dmDefaultSource, 7);
    output::ReleasePrinter();
    ASSERT_TRUE(SetUpWith(1)); // landscape letter
    EXPECT_EQ(print::LastDevModeIn().dmOrientation, 2);
    // Checks both ends: the mode handed to the driver and the mode the layer keeps after the
    // driver has answered.
    EXPECT_EQ(output::DevMode().dmOrientation, 2);
    output::ReleasePrinter();
    ASSERT_TRUE(SetUpWith(6)); // custom 8500 x 8500
    in = print::LastDevModeIn();
    EXPECT_EQ(in.dmFields, 0x30Fu);
    EXPECT_EQ(in.dmPaperSize, 0);
    // 8500 thousandths of an inch is 8.5 inches, and 8.5 * 254 gives 2159 tenths of a millimetre.
    // The paper size number is 0, so the measures alone describe the sheet.
    EXPECT_EQ(in.dmPaperLength, 2159);
    EXPECT_EQ(in.dmPaperWidth, 2159);
    EXPECT_EQ(output::DevMode().dmPaperLength, 2159);
}

TEST_F(Output, MismatchedPaperWarnsAndSetUpGoesOn) {
    // Made before the first set-up, so that it also proves that form 5, whose paper the printer
    // has, raises no alert.
    cvtest::ScriptedAlertSink sink;
    ASSERT_TRUE(SetUpWith(5));
    EXPECT_TRUE(sink.alerts.empty());
    output::ReleasePrinter();
    // A printer without A4 paper: its driver puts letter in its place.
    print::RemoveAllPrinters();
    std::string s = "Device=Virtual Laser\nDriver=VLASER\nPort=LPT1:\nResolution=300,300\n"
                    "Paper=1,8500,11000,250,250\nEscapes=QUERYESCSUPPORT,GETPHYSPAGESIZE,GETPRINTINGOFFSET\n";
    ASSERT_TRUE(print::InstallPrinter(s));
    ASSERT_TRUE(SetUpWith(7));
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "Printer may be loaded with the wrong size paper.");
    EXPECT_EQ(sink.alerts[0].caption, "Warning");
    // The style word also carries the button bits, so only the icon part is compared.
    EXPECT_EQ(sink.alerts[0].style & kernel::kMbIconMask, kernel::kMbIconInformation);
    // The warning is advice only: set-up returned true and a device context is open.
    EXPECT_NE(output::PrinterDC(), 0);
}

TEST_F(Output, SetUpFailsOnIncompleteNamesUnknownDriversAndRejectedModes) {
    // An empty port is enough to fail set-up, even with a known driver and device.
    SetPrinterNames(&view, "Virtual Laser", "VLASER", "");
    EXPECT_FALSE(SetUpWith(5));
    SetPrinterNames(&view, "Virtual Laser", "OTHER", "LPT1:");
    EXPECT_FALSE(SetUpWith(5));
    SetPrinterNames(&view, "Virtual Laser", "VLASER", "LPT1:");
    // The last argument is the number of calls let through before the failure, so the third
    // ExtDeviceMode call returns -1.
    print::FailCall("ExtDeviceMode", -1, 2); // size and copy pass, the merge is rejected
    EXPECT_FALSE(SetUpWith(5));
    EXPECT_EQ(output::PrinterDC(), 0);
    // The injected failure is used up by one call. This second try shows that a rejected mode
    // leaves nothing behind that blocks a later set-up.
    EXPECT_TRUE(SetUpWith(5));
}

// One row of the table: the first four are inputs, the last two the expected results.
// printerDuplexes is what the stored paper handling says, while driverDuplex is what the virtual
// printer's driver can do; the two may disagree.
struct PassCase {
    int twoSidedOption, requestSwitch, printerDuplexes, driverDuplex;
    int passes;
    bool duplexes;
};

class Passes : public reporttest::HostFixture, public testing::WithParamInterface<PassCase> {
protected:
    void SetUp() override {
        // Must come before the base SetUp, so that the flag already holds this row's value when
        // the host and its printer are prepared.
        duplex_ = GetParam().driverDuplex != 0;
        HostFixture::SetUp();
    }
};

TEST_P(Passes, OneSettingDecidesTheModeAndThePasses) {
    const PassCase& c = GetParam();
    options.Set(options_block::kTwoSided, static_cast<int16_t>(c.twoSidedOption));
    view.twoSided = static_cast<int16_t>(c.requestSwitch);
    view.handling.printerDuplexes = static_cast<int16_t>(c.printerDuplexes);
    ASSERT_NE(Start(), nullptr);
    // The print mode follows the two-sided option alone: 4 when it is on, 3 when it is off,
    // whatever the other three inputs say.
    EXPECT_EQ(pass->printMode, c.twoSidedOption ? 4 : 3);
    EXPECT_EQ(output::Passes(), c.passes);
    EXPECT_EQ(output::PrinterDuplexes(), c.duplexes);
    print::DEVMODE in = print::LastDevModeIn();
    // Without duplexing the field bit itself must be absent; a zero in dmDuplex would not be
    // enough, since the bit tells the driver whether to read that member.
    EXPECT_EQ((in.dmFields & print::DM_DUPLEX) != 0, c.duplexes);
    if (c.duplexes) {
        EXPECT_EQ(in.dmDuplex, print::DMDUP_VERTICAL);
        EXPECT_EQ(output::DevMode().dmDuplex, print::DMDUP_VERTICAL);
    }
}

// In these rows the printer duplexes, in one pass, only where all four inputs are set. With the
// option on and either the stored handling or the driver saying no, the sheet takes two passes;
// with the option off there is one pass and no duplexing, even if all the rest are set.
INSTANTIATE_TEST_SUITE_P(TwoSided, Passes,
                         testing::Values(PassCase{0, 0, 0, 0, 1, false}, PassCase{0, 1, 0, 0, 1, false},
                                         PassCase{1, 0, 0, 0, 2, false}, PassCase{1, 1, 1, 1, 1, true},
                                         PassCase{1, 0, 1, 0, 2, false}, PassCase{1, 1, 0, 1, 2, false},
                                         PassCase{0, 1, 1, 1, 1, false}));

// Where a logical point of a panel lands without clamping: the sheet's
// thousandths at 300 dots an inch, less the quarter-inch offset.
gdi::POINT Dev(long sheetX, long sheetY) {
    // Example: a sheet x of 1610 gives 1610 * 2550 / 8500 = 483 dots from the paper's edge, and
    // 483 - 75 = 408 from the first printable dot, where device coordinates begin.
    return gdi::POINT{static_cast<int>(gdi::MulDiv(static_cast<int>(sheetX), 2550, 8500)) - 75,
                      static_cast<int>(gdi::MulDiv(static_cast<int>(sheetY), 3300, 11000)) - 75};
}

TEST_F(Output, PanelContentLandsOnTheExpectedDotsFrontBackAndTurned) {
    ASSERT_TRUE(SetUpWith(4)); // grid offsets: left 1350, right 1390, top 2260
    gdi::HDC dc = output::PrinterDC();
    gdi::SetRecorder(dc, &rec);
    output::SetPenWidth(1);
    // L and T are the panel's corner on the sheet. Columns are 2880 apart, and side 2 starts from
    // 1390 instead of 1350, so a back mapped with the front's margin would be caught.
    struct Case { int side, row, col; bool turn; long L, T; } cases[] = {
        {1, 0, 0, false, 1350, 2260}, {1, 0, 1, false, 1350 + 2880, 2260},
        {2, 0, 0, false, 1390, 2260}, {2, 0, 1, false, 1390 + 2880, 2260},
        {1, 0, 1, true, 1350 + 2880, 2260},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "side " << c.side << " column " << c.col << " turned " << c.turn);
        output::SetSheetMapping(c.side);
        output::SetPanelMapping(c.row, c.col, form.leftMargin, c.turn);
        // Emptied after the mapping calls, so that what is recorded comes from the one line drawn
        // next.
        rec.clear();
        output::Line(260, 238, 2684, 238);
        // A solid line goes to the printer as a rule one pen wide.
        ASSERT_EQ(rec.size(), 1u);
        ASSERT_EQ(rec[0].op, "FillRect");
        gdi::POINT a, b;
        if (!c.turn) {
            // For the first case the line runs from sheet (1610, 2498) to (4034, 2498), which is
            // device (408, 674) to (1135, 674).
            a = Dev(c.L + 260, c.T + 238);
            b = Dev(c.L + 2684, c.T + 238);
        } else { // (x, y) becomes (y, panel height - x)
            a = Dev(c.L + 238, c.T + form.panelHeight - 260);
            b = Dev(c.L + 238, c.T + form.panelHeight - 2684);
        }
        // The turned line runs up the page, so its start has the larger y; min and max put the
        // corners in the rectangle's order. The pen's one dot is added across the line: to the
        // right edge when it is vertical, to the bottom edge when it is horizontal.
        EXPECT_NEAR(rec[0].device[0], std::min(a.x, b.x), 1);
        EXPECT_NEAR(rec[0].device[1], std::min(a.y, b.y), 1);
        EXPECT_NEAR(rec[0].device[2], std::max(a.x, b.x) + (c.turn ? 1 : 0), 1);
        EXPECT_NEAR(rec[0].device[3], std::max(a.y, b.y) + (c.turn ? 0 : 1), 1);
    }
    // Half a turn puts every dot where the sheet turned about its centre puts
    // it; twice gives back the mapping before.
    output::SetSheetMapping(1);
    output::SetPanelMapping(0, 0, form.leftMargin, false);
    gdi::POINT p[2] = {{260, 238}, {2684, 6000}};
    gdi::POINT before[2] = {p[0], p[1]};
    gdi::LPtoDP(dc, before, 2);
    PRSETROTATE180();
    EXPECT_EQ(output::Rotation(), 1800);
    gdi::POINT turned[2] = {p[0], p[1]};
    gdi::LPtoDP(dc, turned, 2);
    for (int i = 0; i < 2; ++i) {
        // Device x lies 75 dots in from the paper's edge. Turned about the centre, the paper
        // position x + 75 becomes 2550 - (x + 75), and taking off the 75 again leaves 2550 - 150 -
        // x. The same holds down the page with 3300.
        EXPECT_NEAR(turned[i].x, 2550 - 150 - before[i].x, 1);
        EXPECT_NEAR(turned[i].y, 3300 - 150 - before[i].y, 1);
    }
    PRSETROTATE180();
    EXPECT_EQ(output::Rotation(), 0);
    gdi::POINT back[2] = {p[0], p[1]};
    gdi::LPtoDP(dc, back, 2);
    for (int i = 0; i < 2; ++i) {
        // Compared exactly, unlike the single turn: the second call has to restore the mapping,
        // with no rounding left over.
        EXPECT_EQ(back[i].x, before[i].x);
        EXPECT_EQ(back[i].y, before[i].y);
    }
    // The recorder writes into the fixture's vector, so it is detached before the test ends.
    gdi::SetRecorder(dc, nullptr);
}

TEST_F(Output, ContentBoxBeyondThePrintableAreaIsClampedOntoIt) {
    // One panel filling the sheet, with a bottom margin smaller than the
    // unprintable quarter inch.
    form = *FormByCode(0);
    form.bottomMargin = 100;
    view.paperForm = &form;
    // Called directly because SetUpWith would replace the altered form with the table's.
    ASSERT_TRUE(output::SetUpPrinter(&view));
    gdi::HDC dc = output::PrinterDC();
    output::SetSheetMapping(1);
    // From 100 across the box starts in the unprintable quarter inch; its
    // bottom (11000 - 100) lies beyond the printable area.
    output::SetPanelMapping(0, 0, 100, false);
    // The content box in panel coordinates, which are also sheet coordinates here because the one
    // panel starts at the sheet's corner.
    long X1 = 100, X2 = 8500 - form.leftMargin, Y1 = form.topMargin, Y2 = 11000 - form.bottomMargin;
    gdi::POINT pts[2] = {{static_cast<int>(X1), static_cast<int>(Y1)}, {static_cast<int>(X2), static_cast<int>(Y2)}};
    gdi::LPtoDP(dc, pts, 2);
    // Unclamped, the left edge would be at 100 * 300 / 1000 - 75 = -45, off the device. The right
    // and top edges are already printable and must stay where they were, so clamping may not shift
    // the whole box.
    EXPECT_NEAR(pts[0].x, 0, 1) << "the left edge on the first printable dot";
    EXPECT_NEAR(pts[1].x, X2 * 300 / 1000 - 75, 1);
    EXPECT_NEAR(pts[0].y, Y1 * 300 / 1000 - 75, 1);
    // Unclamped, the bottom would be at 10900 * 300 / 1000 - 75 = 3195. The printable height is
    // 3300 - 150 = 3150 dots, numbered 0 to 3149.
    EXPECT_NEAR(pts[1].y, 3150 - 1, 1) << "the bottom on the last printable dot";
}

TEST_F(Output, BoxesWithNothingToClampOntoAreMappedWithoutDividingByZero) {
    // A printer without offsets, and a form wider than its paper: the first
    // panel's box starts on device dot 0 and ends beyond the paper, the
    // second lies wholly beyond it. Both are mapped unclamped.
    print::RemoveAllPrinters();
    ASSERT_TRUE(print::InstallPrinter("Device=Virtual Laser\nDriver=VLASER\nPort=LPT1:\nResolution=300,300\n"
                                      "Paper=1,8500,11000,0,0\nEscapes=QUERYESCSUPPORT,GETPHYSPAGESIZE,GETPRINTINGOFFSET\n"));
    form = *FormByCode(0);
    form.width = 19000;
    form.across = 2;
    form.panelWidth = 9500;
    view.paperForm = &form;
    ASSERT_TRUE(output::SetUpPrinter(&view));
    output::SetSheetMapping(1);
    for (int col : {0, 1}) {
        SCOPED_TRACE(col);
        output::SetPanelMapping(0, col, 0, false);
        gdi::POINT p{0, 0};
        gdi::LPtoDP(output::PrinterDC(), &p, 1);
        // The form's 19000 spans the paper's 2550 dots, so column 0 starts at dot 0 and column 1
        // at 9500 * 2550 / 19000 = 1275.
        EXPECT_EQ(p.x, gdi::MulDiv(col * 9500, 2550, 19000));
        // The window extent still equals the form's width, which shows that no clamping changed
        // the scale.
        EXPECT_EQ(gdi::GetWindowExt(output::PrinterDC()).cx, 19000);
    }
}

TEST_F(Output, WithoutThePageEscapesThePageIsTheDevicesFromItsCorner) {
    print::RemoveAllPrinters();
    // No Escapes entry, so the page size and offset cannot be asked for, although the paper still
    // has quarter-inch margins.
    ASSERT_TRUE(print::InstallPrinter("Device=Virtual Laser\nDriver=VLASER\nPort=LPT1:\nResolution=300,300\n"
                                      "Paper=1,8500,11000,250,250\n"));
    ASSERT_TRUE(SetUpWith(5));
    output::SetSheetMapping(1);
    gdi::POINT p[2] = {{0, 0}, {8500, 11000}};
    gdi::LPtoDP(output::PrinterDC(), p, 2);
    // The printable area (2400 x 3150 dots) stands for the page, the sheet
    // kept in proportion.
    EXPECT_EQ(p[0].x, 0);
    EXPECT_EQ(p[0].y, 0);
    EXPECT_EQ(p[1].x, 2400);
    // Width sets the scale, being the tighter fit: 2400 / 8500 is less than 3150 / 11000. The
    // height is then 11000 * 2400 / 8500 = 3105.9, rounded to 3106.
    EXPECT_EQ(p[1].y, 3106);
}

TEST_F(Output, TwentyFirstFontEvictsEntryZero) {
    ASSERT_TRUE(SetUpWith(5));
    FONT f;
    // Heights 100 to 119 fill entries 0 to 19 in order, so each entry can later be known by its
    // height.
    for (int i = 0; i < 20; ++i) {
        f.height = static_cast<int16_t>(100 + i);
        PRSETFONT(&f);
    }
    EXPECT_EQ(output::CachedFontCount(), 20);
    f.height = 105;
    PRSETFONT(&f); // a hit
    EXPECT_EQ(output::CachedFontCount(), 20);
    ASSERT_NE(output::CachedFont(0), nullptr);
    EXPECT_EQ(output::CachedFont(0)->lfHeight, -100);
    f.height = 300;
    PRSETFONT(&f);
    // The full cache replaces entry 0 and leaves its neighbours alone. The next miss below, the
    // same height with a rotation, lands in entry 0 again.
    EXPECT_EQ(output::CachedFont(0)->lfHeight, -300);
    EXPECT_EQ(output::CachedFont(1)->lfHeight, -101);
    EXPECT_EQ(output::CachedFont(19)->lfHeight, -119);
    // Direction, rotation and the quarter turn add up in the escapement.
    f.rotation = 3;
    PRSETFONT(&f);
    EXPECT_EQ(output::CachedFont(0)->lfEscapement, 900);
    PRSETROTATE180();
    EXPECT_EQ(output::CachedFontCount(), 0) << "a turn empties the cache";
    PRSETFONT(&f);
    // Escapement counts tenths of a degree: 900 from the font's rotation plus 1800 from the half
    // turn.
    EXPECT_EQ(output::CachedFont(0)->lfEscapement, 2700);
    output::SetPanelMapping(0, 0, 240, true);
    PRSETFONT(&f);
    // The quarter turn adds 900 to 2700, and 3600 wraps to 0. The font is in entry 1 because a
    // panel mapping, unlike the half turn, keeps the cache.
    EXPECT_EQ(output::CachedFont(1)->lfEscapement, 0);
    EXPECT_STREQ(output::CachedFont(1)->lfFaceName, "Times New Roman");
}

TEST_F(Output, InjectedJobFailuresReachTheirCodes) {
    ASSERT_TRUE(SetUpWith(5));
    // Hits the next StartDoc only, so the same call made again succeeds.
    print::FailCall("StartDoc", print::SP_OUTOFDISK);
    EXPECT_FALSE(output::StartDocument("Day"));
    EXPECT_TRUE(output::StartDocument("Day"));
    EXPECT_TRUE(output::StartSheet());
    print::FailCall("EndPage", print::SP_OUTOFDISK);
    // The spooler's own code comes back from the sheet, but the document then ends with the
    // general error and leaves no finished file.
    EXPECT_EQ(output::EndSheet(), print::SP_OUTOFDISK);
    EXPECT_EQ(output::EndDocument(), print::SP_ERROR) << "a document with a failed sheet is not finished";
    EXPECT_TRUE(print::FinishedDocuments().empty());
    // The user's cancel stops the next sheet through the abort procedure.
    EXPECT_TRUE(output::StartDocument("Day"));
    EXPECT_TRUE(output::StartSheet());
    // 1 tells the spooler to go on and 0 to stop; setting the cancel flag is what changes the
    // answer below.
    EXPECT_EQ(PRFORMATABORTPROC(), 1);
    output::SetUserCancelled(true);
    EXPECT_EQ(PRDIDUSERCANCEL(), 1);
    EXPECT_EQ(PRFORMATABORTPROC(), 0);
    // The sheet reports that the application aborted, while the document reports that the user
    // did. A caller can tell a cancel from a failure by the second code.
    EXPECT_EQ(output::EndSheet(), print::SP_APPABORT);
    EXPECT_EQ(output::EndDocument(), print::SP_USERABORT);
    EXPECT_FALSE(output::AbortProc(output::PrinterDC(), print::SP_ERROR));
}

TEST_F(Output, StatusMessageIsBoundedByItsLine) {
    ASSERT_TRUE(SetUpWith(5));
    PRSETSTATUSMESSAGE("Printing page %d of %d", 3, 12);
    EXPECT_STREQ(output::StatusLine(), "Printing page 3 of 12");
    std::string longText(1000, 'x');
    // The long text comes in through the argument, not the format, so the limit is shown to hold
    // for the expanded result: 1000 characters are cut to 127.
    PRSETSTATUSMESSAGE("%s", longText.c_str());
    EXPECT_EQ(std::strlen(output::StatusLine()), 127u);
}

// A PGM file's pixels.
struct Gray {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    // Points outside the picture read as white, so a probe at the border needs no range check and
    // cannot count as ink.
    int at(int x, int y) const { return x < 0 || y < 0 || x >= w || y >= h ? 255 : px[static_cast<size_t>(y) * w + x]; }
    // Looks at the square of 2r + 1 pixels a side around the point, which allows for rounding in
    // the rasteriser. With r = 0 it tests the one pixel.
    bool darkNear(int x, int y, int r = 1) const {
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx)
                if (at(x + dx, y + dy) < 128) return true;
        return false;
    }
};

Gray ReadPgm(const std::string& path) {
    Gray g;
    // A failed read gives an empty picture even if some members were filled; the width check in
    // the caller then stops the test.
    if (!reporttest::ReadPgm(path, &g.w, &g.h, &g.px)) return Gray{};
    return g;
}

TEST_F(Output, PrintedPdfHasOutlinesBarsAndTextWhereComputed) {
    ASSERT_TRUE(SetUpWith(5));
    ASSERT_TRUE(output::StartDocument("Test page"));
    ASSERT_TRUE(output::StartSheet());
    output::SetSheetMapping(1);
    output::SetPanelMapping(0, 0, form.leftMargin, false);
    output::SetTextColor(gdi::RGB(0, 0, 0));
    output::SetPenWidth(3);
    output::SetLineStyle(0);
    output::SetFillKind(0);
    // The content box of panel (0, 0): 240..2268 across, 212..4702 down.
    output::RectOutline(240, 212, 2268, 4702);
    // The outline was drawn with kind 0, which must leave its inside white; kind 2 fills black.
    // Both are probed below.
    output::SetFillKind(2);
    output::FilledRect(400, 3000, 800, 3200);
    output::BarCode(400, 4000, "1010011");
    FONT f;
    f.height = 150;
    PRSETFONT(&f);
    output::SetTextAlign(0, 0);
    output::Text(400, 1000, "Upright", -1);
    // Panel (0, 1) turned by a quarter; panel (1, 0) printed upside down.
    output::SetPanelMapping(0, 1, form.leftMargin, true);
    // Set again after the mapping because the direction of the panel is part of the font's
    // escapement.
    PRSETFONT(&f);
    output::Text(1000, 1000, "Sideways", -1);
    output::SetPanelMapping(1, 0, form.leftMargin, false);
    // The half turn applies to the panel mapping just set, and it empties the font cache, so the
    // font has to be chosen once more before the text.
    PRSETROTATE180();
    PRSETFONT(&f);
    output::Text(400, 1000, "Upsidedown", -1);
    ASSERT_EQ(output::EndSheet(), 1);
    ASSERT_EQ(output::EndDocument(), 1);
    ASSERT_EQ(print::FinishedDocuments().size(), 1u);
    std::string pdf = print::FinishedDocuments()[0];
    ASSERT_TRUE(std::filesystem::exists(pdf));
    std::filesystem::create_directories(CV_IMAGE_DIR "/report");
    std::filesystem::copy_file(pdf, CV_IMAGE_DIR "/report/output_test_page.pdf",
                               std::filesystem::copy_options::overwrite_existing);

    std::string prefix = tmp->file("page");
    // With -singlefile, pdftoppm adds only the extension to the prefix and no page number. Letter
    // paper at 100 dots an inch gives the 850 by 1100 checked next.
    reporttest::Run("pdftoppm -r 100 -gray -singlefile '" + pdf + "' '" + prefix + "'");
    Gray g = ReadPgm(prefix + ".pgm");
    ASSERT_EQ(g.w, 850);
    ASSERT_EQ(g.h, 1100);
    // At 100 dots an inch a sheet pixel is ten thousandths; panel (0, 0)
    // starts at 1870, 1000.
    auto px = [](int sheet) { return sheet / 10; };
    EXPECT_TRUE(g.darkNear(px(1870 + 240), px(1000 + 2000))) << "left edge of the box";
    EXPECT_TRUE(g.darkNear(px(1870 + 2268), px(1000 + 2000))) << "right edge";
    EXPECT_TRUE(g.darkNear(px(1870 + 1200), px(1000 + 212))) << "top edge";
    EXPECT_TRUE(g.darkNear(px(1870 + 1200), px(1000 + 4702))) << "bottom edge";
    // A wider probe, 5 by 5 pixels, at a spot clear of the box's edges, the fill, the bars and the
    // words.
    EXPECT_FALSE(g.darkNear(px(1870 + 1200), px(1000 + 2000), 2)) << "inside stays white";
    EXPECT_LT(g.at(px(1870 + 600), px(1000 + 3100)), 128) << "black fill";
    // Bars: tall ones reach 125 above the base line, short ones 50.
    for (int i = 0; i < 7; ++i) {
        bool tall = "1010011"[i] == '1';
        // Bars are 46 thousandths apart, and the extra 10 moves the probe off the bar's left edge
        // into its body.
        int x = px(1870 + 400 + i * 46 + 10), base = 1000 + 4000;
        EXPECT_TRUE(g.darkNear(x, px(base - 20))) << "bar " << i;
        // 100 above the base line lies between the short bars' 50 and the tall bars' 125, so ink
        // there means a tall bar. Radius 0 reads that pixel alone.
        EXPECT_EQ(g.darkNear(x, px(base - 100), 0), tall) << "bar " << i;
    }
    std::string text = reporttest::Run("pdftotext -raw '" + pdf + "' -");
    EXPECT_NE(text.find("Upright"), std::string::npos) << text;
    EXPECT_NE(text.find("Sideways"), std::string::npos) << text;
    EXPECT_NE(text.find("Upsidedown"), std::string::npos) << text;
    // Where the upright word sits: pdftotext's boxes in points (72 an inch).
    std::string boxes = reporttest::Run("pdftotext -bbox '" + pdf + "' -");
    size_t at = boxes.find(">Upright<");
    ASSERT_NE(at, std::string::npos) << boxes;
    // Steps back from the word to the tag that opens it, so the coordinates read below belong to
    // this word and not to an earlier one.
    size_t open = boxes.rfind("<word", at);
    double xMin = 0, yMax = 0;
    // The 6 skips the attribute's name, equals sign and opening quote, leaving sscanf at the
    // number.
    std::sscanf(boxes.c_str() + boxes.find("xMin=\"", open) + 6, "%lf", &xMin);
    std::sscanf(boxes.c_str() + boxes.find("yMax=\"", open) + 6, "%lf", &yMax);
    // 2270 thousandths of an inch is 163.4 points, and the 2000 down the sheet is 144. The
    // tolerances leave room for the glyph's side bearing and the way the box is measured.
    EXPECT_NEAR(xMin, (1870 + 400) * 72.0 / 1000, 2.0);
    EXPECT_NEAR(yMax, (1000 + 1000) * 72.0 / 1000, 3.0);
}

} // namespace
