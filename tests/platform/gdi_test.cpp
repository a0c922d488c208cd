// The drawing layer: the raster rules the system's drawing arithmetic
// depends on, fonts and their metrics, text, bitmaps and raster operations.
#include "platform/gdi/gdi.h"
#include "tests/support/testsupport.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace gdi;

namespace {

// The tests count as ink whatever differs from exactly this white, so a partly covered grey edge
// pixel counts too.
constexpr COLORREF kWhite = RGB(255, 255, 255), kBlack = 0, kRed = RGB(255, 0, 0);

// A white 40 x 30 memory context to draw on.
class Canvas : public ::testing::Test {
protected:
    void SetUp() override {
        dc = CreateCompatibleDC(0);
        bmp = CreateBitmap(40, 30, 1, 32, nullptr);
        // A memory context draws into the bitmap selected into it. The previous one is kept so
        // that TearDown can put it back.
        old = SelectObject(dc, bmp);
        RECT all{0, 0, 40, 30};
        // The bitmap was made without initial bits, so its pixels are given a known colour before
        // a test looks at them.
        FillRect(dc, &all, GetStockObject(WHITE_BRUSH));
    }
    void TearDown() override {
        // The bitmap has to be out of the context before it is deleted, since a selected object
        // must not be deleted.
        SelectObject(dc, old);
        DeleteObject(bmp);
        DeleteDC(dc);
    }
    // The pixels of one row that are not white, as a string of x and .
    std::string Row(int y, int from = 0, int to = 40) {
        // The end is left out, so a string has to - from characters and its first one stands for
        // column from.
        std::string s;
        for (int x = from; x < to; ++x) s += GetPixel(dc, x, y) == kWhite ? '.' : 'x';
        return s;
    }
    std::string Col(int x, int from = 0, int to = 30) {
        std::string s;
        for (int y = from; y < to; ++y) s += GetPixel(dc, x, y) == kWhite ? '.' : 'x';
        return s;
    }
    HDC dc = 0;
    HBITMAP bmp = 0;
    HGDIOBJ old = 0;
};

TEST_F(Canvas, FillsLeaveOutTheRightAndBottomEdges) {
    // Covers columns 2 to 5 and rows 3 and 4: four pixels wide and two high, the differences of
    // the edges.
    RECT r{2, 3, 6, 5};
    HBRUSH red = CreateSolidBrush(kRed);
    FillRect(dc, &r, red);
    EXPECT_EQ(Row(3, 0, 8), "..xxxx..");
    EXPECT_EQ(Row(4, 0, 8), "..xxxx..");
    EXPECT_EQ(Row(5, 0, 8), "........");
    EXPECT_EQ(GetPixel(dc, 2, 3), kRed);
    // Rectangle's outline is the border of the same half-open area.
    SelectObject(dc, red);
    // The strings below start at column 9, so their first dot is the pixel left of the outline,
    // which runs from 10 to 14.
    Rectangle(dc, 10, 10, 15, 14);
    EXPECT_EQ(Row(10, 9, 16), ".xxxxx.");
    EXPECT_EQ(Row(13, 9, 16), ".xxxxx.");
    EXPECT_EQ(Row(14, 9, 16), ".......");
    EXPECT_EQ(GetPixel(dc, 10, 11), kBlack); // the pen
    EXPECT_EQ(GetPixel(dc, 11, 11), kRed);   // the brush inside
    // The red brush is still selected, and another has to take its place before it can be deleted.
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(red);
}

TEST_F(Canvas, FrameRectIsOnePixelInside) {
    // Columns 1 to 4 and rows 1 to 3. The two pixels in the middle stay white because the brush
    // paints the frame alone.
    RECT r{1, 1, 5, 4};
    FrameRect(dc, &r, GetStockObject(BLACK_BRUSH));
    EXPECT_EQ(Row(1, 0, 6), ".xxxx.");
    EXPECT_EQ(Row(2, 0, 6), ".x..x.");
    EXPECT_EQ(Row(3, 0, 6), ".xxxx.");
    EXPECT_EQ(Row(4, 0, 6), "......");
}

TEST_F(Canvas, LineToLeavesOutItsLastPixel) {
    // The rule follows the direction of drawing, not left and right: from 5 to 0 the pixels are 5
    // down to 1, and column 0 stays white.
    struct Case { int x0, y0, x1, y1; int row; std::string pixels; };
    const Case cases[] = {
        {0, 2, 5, 2, 2, "xxxxx..."},
        {5, 4, 0, 4, 4, ".xxxxx.."},
        {3, 6, 3, 6, 6, "........"}, // no length, no pixel
    };
    for (const Case& c : cases) {
        MoveTo(dc, c.x0, c.y0);
        LineTo(dc, c.x1, c.y1);
        EXPECT_EQ(Row(c.row, 0, 8), c.pixels) << c.x0 << "," << c.y0;
    }
    MoveTo(dc, 20, 0);
    LineTo(dc, 20, 4);
    EXPECT_EQ(Col(20, 0, 6), "xxxx..");
    // A diagonal steps one pixel in each direction.
    MoveTo(dc, 30, 0);
    LineTo(dc, 33, 3);
    EXPECT_EQ(GetPixel(dc, 32, 2), kBlack);
    EXPECT_EQ(GetPixel(dc, 33, 3), kWhite);
    // The position moves to the end point although that pixel was not drawn, so a following LineTo
    // starts there and closes the gap.
    EXPECT_EQ(GetCurrentPosition(dc).x, 33);
}

TEST_F(Canvas, DottedPenAlternatesAndPolygonFillsItsInside) {
    HPEN dot = CreatePen(PS_DOT, 1, kBlack);
    SelectObject(dc, dot);
    // With an opaque background the gaps of a styled pen are painted in the background colour;
    // transparent leaves them untouched.
    SetBkMode(dc, TRANSPARENT);
    MoveTo(dc, 0, 0);
    LineTo(dc, 8, 0);
    EXPECT_EQ(Row(0, 0, 9), "x.x.x.x..");
    // Takes the dotted pen out of the context so that it can be deleted, and gives the polygon a
    // solid outline.
    SelectObject(dc, GetStockObject(BLACK_PEN));
    DeleteObject(dot);
    SelectObject(dc, GetStockObject(BLACK_BRUSH));
    // Polygon closes the figure from the last point to the first. (10, 15) lies in its bounding
    // box but outside the slanting side, so it has to stay white.
    POINT tri[3] = {{10, 20}, {20, 20}, {15, 15}};
    Polygon(dc, tri, 3);
    EXPECT_EQ(GetPixel(dc, 15, 19), kBlack);
    EXPECT_EQ(GetPixel(dc, 15, 15), kBlack); // the tip, on the outline
    EXPECT_EQ(GetPixel(dc, 10, 15), kWhite);
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
}

TEST_F(Canvas, FloodFillStopsAtTheBorderColour) {
    // Without a brush Rectangle draws its outline alone, which leaves a white inside for the fill
    // to spread through.
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, 2, 2, 10, 10);
    HBRUSH red = CreateSolidBrush(kRed);
    SelectObject(dc, red);
    EXPECT_TRUE(FloodFill(dc, 5, 5, kBlack));
    EXPECT_EQ(GetPixel(dc, 3, 3), kRed);
    EXPECT_EQ(GetPixel(dc, 8, 8), kRed);
    EXPECT_EQ(GetPixel(dc, 2, 5), kBlack);
    // The outline's right edge is column 9, so this pixel would be red if the fill had leaked out.
    EXPECT_EQ(GetPixel(dc, 11, 5), kWhite);
    EXPECT_FALSE(FloodFill(dc, 2, 2, kBlack)); // starts on the border
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(red);
}

TEST_F(Canvas, ClippingAndMappingModes) {
    // Leaves columns and rows 5 to 9 open to drawing, although the fill below asks for the whole
    // canvas.
    IntersectClipRect(dc, 5, 5, 10, 10);
    RECT all{0, 0, 40, 30};
    FillRect(dc, &all, GetStockObject(BLACK_BRUSH));
    EXPECT_EQ(GetPixel(dc, 2, 2), CLR_INVALID); // outside the clip
    // The clip has to go before Row is used: outside it GetPixel gives CLR_INVALID, which Row
    // would show as ink.
    SelectClipRect(dc, nullptr);
    EXPECT_EQ(Row(5, 3, 12), "..xxxxx..");
    FillRect(dc, &all, GetStockObject(WHITE_BRUSH));
    // Anisotropic with a negative y extent: y grows upward from the bottom.
    int saved = SaveDC(dc);
    SetMapMode(dc, MM_ANISOTROPIC);
    SetWindowExt(dc, 100, 100);
    SetViewportExt(dc, 40, -30);
    SetViewportOrg(dc, 0, 30);
    // 100 x 100 logical units cover 40 x 30 pixels from the bottom: x = 50 * 40 / 100 = 20 and y =
    // 30 - 50 * 30 / 100 = 15.
    POINT p[2] = {{50, 50}, {100, 0}};
    LPtoDP(dc, p, 2);
    EXPECT_EQ(p[0].x, 20);
    EXPECT_EQ(p[0].y, 15);
    EXPECT_EQ(p[1].x, 40);
    EXPECT_EQ(p[1].y, 30);
    SetMapMode(dc, MM_ISOTROPIC);
    // In isotropic mode the viewport extent is fitted to the window extent, so the window extent
    // is set first.
    SetWindowExt(dc, 100, 100);
    SetViewportExt(dc, 40, -30);
    // The scales would be 0.4 across and 0.3 up; 0.3 is used for both, giving x = 30 and y = 30 -
    // 30 = 0. The viewport origin set earlier still holds.
    POINT q{100, 100};
    LPtoDP(dc, &q, 1);
    EXPECT_EQ(q.x, 30); // the smaller scale in both directions
    EXPECT_EQ(q.y, 0);
    RestoreDC(dc, saved);
    EXPECT_EQ(GetMapMode(dc), MM_TEXT);
}

TEST(Gdi, MulDivRoundsHalfAwayFromZero) {
    struct Case { int a, b, c, want; };
    // 2.5 becomes 3 and -2.5 becomes -3, while 5.25 becomes 5. A zero divisor or a result beyond
    // 32 bits gives -1. The last row has a product of 10^10, which needs a wider intermediate
    // value although the result fits.
    const Case cases[] = {{5, 1, 2, 3}, {-5, 1, 2, -3}, {7, 3, 4, 5}, {10, 10, 0, -1},
                          {INT32_MAX, 2, 1, -1}, {100000, 100000, 100000, 100000}};
    for (const Case& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

TEST(Gdi, FontsAreTheLiberationFamiliesAndAMissingOneIsAnError) {
    // FamilyFor maps the Windows face names to installed families and ignores case, as "courier
    // new" shows.
    EXPECT_EQ(FamilyFor("Arial", 0), "Liberation Sans");
    EXPECT_EQ(FamilyFor("Times New Roman", 0), "Liberation Serif");
    EXPECT_EQ(FamilyFor("courier new", 0), "Liberation Mono");
    EXPECT_EQ(FamilyFor("MS Sans Serif", 0), "Liberation Sans");
    // A negative height asks for the em size in pixels; a positive one, used further down, asks
    // for the whole cell.
    HFONT arial = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    ASSERT_NE(arial, 0);
    EXPECT_NE(FontFile(arial).find("LiberationSans-Regular"), std::string::npos) << FontFile(arial);
    HFONT bold = CreateFont(-12, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    EXPECT_NE(FontFile(bold).find("LiberationSans-Bold"), std::string::npos) << FontFile(bold);
    // An unknown name gives no handle instead of a silent substitute, and the name asked for can
    // be read from LastFontError.
    EXPECT_EQ(CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "No Such Family Here"), 0);
    EXPECT_NE(LastFontError().find("No Such Family Here"), std::string::npos);
    DeleteObject(arial);
    DeleteObject(bold);
}

// The metrics Windows derives from a TrueType font's tables, read here from
// the tables of the font file itself.
TEST(Gdi, TextMetricsOfLiberationSansAtMinus12AreTheTables) {
    HFONT f = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    ASSERT_NE(f, 0);
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(lib, FontFile(f).c_str(), 0, &face), 0);
    // The table pointers belong to the face, so they are good only until FT_Done_Face at the end.
    auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
    ASSERT_TRUE(os2 && hhea);
    // Pixels per font unit: an em of 2048 units takes 12 pixels. The ascent is then 1854 * 12 /
    // 2048 = 10.86, rounded to 11, and the descent 434 * 12 / 2048 = 2.54, rounded to 3.
    double s = 12.0 / face->units_per_EM;
    auto round = [](double v) { return static_cast<int>(std::floor(v + 0.5)); };
    int ascent = round(os2->usWinAscent * s), descent = round(os2->usWinDescent * s);
    // The line gap less the amount by which the Windows ascent and descent already exceed the hhea
    // ones. Descender is negative, so subtracting it adds its depth. A negative gap counts as 0
    // below.
    double gap = hhea->Line_Gap - ((os2->usWinAscent + os2->usWinDescent) - (hhea->Ascender - hhea->Descender));
    HDC dc = CreateCompatibleDC(0);
    SelectObject(dc, f);
    TEXTMETRIC tm;
    ASSERT_TRUE(GetTextMetrics(dc, &tm));
    EXPECT_EQ(tm.tmAscent, ascent);
    EXPECT_EQ(tm.tmDescent, descent);
    EXPECT_EQ(tm.tmHeight, ascent + descent);
    // The part of the cell beyond the em: 14 - 12 = 2.
    EXPECT_EQ(tm.tmInternalLeading, ascent + descent - 12);
    EXPECT_EQ(tm.tmExternalLeading, gap > 0 ? round(gap * s) : 0);
    EXPECT_EQ(tm.tmAveCharWidth, round(os2->xAvgCharWidth * s));
    // Liberation Sans: 1854 + 434 units of 2048 give 11 + 3 pixels.
    EXPECT_EQ(tm.tmHeight, 14);
    // A positive height is the cell height.
    HFONT cell = CreateFont(14, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    SelectObject(dc, cell);
    GetTextMetrics(dc, &tm);
    EXPECT_EQ(tm.tmHeight, 14);
    // The same font reached from the other side: a cell of 14 less its internal leading gives back
    // the em of 12.
    EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, 12);
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(cell);
    DeleteObject(f);
    DeleteDC(dc);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

// A font handle is given again to the next object made once its font is
// deleted: the font made under it is measured and drawn as itself, not as
// the font deleted (same face and size, other weight and strike-out).
TEST(Gdi, AHandleMadeAgainAfterItsFontIsDeletedIsTheNewFont) {
    HDC dc = CreateCompatibleDC(0);
    HBITMAP bmp = CreateBitmap(80, 40, 1, 32, nullptr);
    SelectObject(dc, bmp);
    SetBkMode(dc, TRANSPARENT);
    // Counts the rows that hold ink, not the pixels; the break leaves a row at its first inked
    // pixel, so it counts once.
    auto inkRows = [&](HFONT f) {
        RECT all{0, 0, 80, 40};
        FillRect(dc, &all, GetStockObject(WHITE_BRUSH));
        HGDIOBJ old = SelectObject(dc, f);
        // Dots have ink in a few rows near the base line, so a strike-out line higher up adds rows
        // of its own.
        TextOut(dc, 2, 2, "....", 4);
        SelectObject(dc, old);
        int rows = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 80; ++x)
                if (GetPixel(dc, x, y) != kWhite) {
                    ++rows;
                    break;
                }
        return rows;
    };
    HFONT struck = CreateFont(-20, 0, 0, 0, FW_BOLD, 0, 0, 1, 0, 0, 0, 0, 0, "Arial");
    ASSERT_NE(struck, 0);
    // The struck font is measured and drawn before it is deleted, so that anything remembered
    // under its handle is there to be confused with the next font.
    SelectObject(dc, struck);
    TEXTMETRIC tm;
    ASSERT_TRUE(GetTextMetrics(dc, &tm));
    EXPECT_EQ(tm.tmStruckOut, 1);
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    int struckRows = inkRows(struck);
    ASSERT_TRUE(DeleteObject(struck));
    HFONT plain = CreateFont(-20, 0, 0, 0, 600, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    // The test depends on the handle being reused. With another handle the checks below would
    // prove nothing, so it stops here.
    ASSERT_EQ(plain, struck); // the handle made again
    EXPECT_EQ(FontFile(plain), FontFile(struck));
    SelectObject(dc, plain);
    ASSERT_TRUE(GetTextMetrics(dc, &tm));
    EXPECT_EQ(tm.tmStruckOut, 0);
    EXPECT_EQ(tm.tmWeight, 600);
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    // The dots alone, without the strike-out line above them.
    EXPECT_LT(inkRows(plain), struckRows);
    DeleteObject(plain);
    DeleteDC(dc);
    DeleteObject(bmp);
}

// Text drawn turned on printers' documents leaves the faces as they were: a
// font of the same face realised afterwards measures as one realised before
// any document was drawn, and the next document's text reads in its order.
// (Two documents of every turn at three sizes, the second turned by half a
// turn, as a page printed upside down draws them.)
TEST(Gdi, TurnedPrinterTextLeavesLaterFontsOfTheFaceMeasuredAsBefore) {
    cvtest::TempDir tmp;
    HDC mem = CreateCompatibleDC(0);
    struct Face { const char* name; int weight; };
    const Face faces[] = {{"Times New Roman", FW_NORMAL}, {"Times New Roman", FW_BOLD}, {"Arial", FW_NORMAL}};
    const char* kText = "10:00am Dentist";
    const int n = static_cast<int>(std::strlen(kText));
    std::vector<HFONT> before;
    // The widths before any turned text is drawn, as the reference for the fonts made afterwards.
    std::vector<int> widths;
    for (const Face& f : faces) {
        // These fonts stay alive until the end of the test, so the later ones of the same size are
        // made beside them.
        before.push_back(CreateFont(-31, 0, 0, 0, f.weight, 0, 0, 0, 0, 0, 0, 0, 0, f.name));
        SelectObject(mem, before.back());
        widths.push_back(GetTextExtent(mem, kText, n).cx);
        ASSERT_GT(widths.back(), 0);
    }
    SelectObject(mem, GetStockObject(SYSTEM_FONT));
    HDC pdc = CreatePdfDC("", 2550, 3300, 300, 300, nullptr);
    ASSERT_NE(pdc, 0);
    SetBkMode(pdc, TRANSPARENT);
    // Angles are in tenths of a degree, so 1800 is half a turn.
    for (int half : {0, 1800}) {
        ASSERT_TRUE(PdfNewDocument(pdc, tmp.file("turned.pdf")));
        int y = 300;
        for (const Face& f : faces)
            for (int turn : {0, 2700, 1800, 900})
                for (int height : {21, 24, 77}) {
                    // Keeps the angle below a full turn: 2700 + 1800 = 4500 becomes 900.
                    int esc = (turn + half) % 3600;
                    // None of the three heights is 31, the size measured before and after, so that
                    // size itself is not drawn turned.
                    HFONT t = CreateFont(-height, 0, esc, esc, f.weight, 0, 0, 0, 0, 0, 0, 0, 0, f.name);
                    HGDIOBJ old = SelectObject(pdc, t);
                    TextOut(pdc, 1650, y, kText, n);
                    // The font is taken out of the context before it is deleted, here and in the
                    // loop further down.
                    SelectObject(pdc, old);
                    DeleteObject(t);
                    y += 27;
                }
        ASSERT_TRUE(PdfEndDocument(pdc));
    }
    ASSERT_TRUE(PdfNewDocument(pdc, tmp.file("after.pdf")));
    for (size_t i = 0; i < std::size(faces); ++i) {
        // A size realised after the turned documents, flat.
        HFONT f = CreateFont(-31, 0, 0, 0, faces[i].weight, 0, 0, 0, 0, 0, 0, 0, 0, faces[i].name);
        SelectObject(mem, f);
        // Equal widths show that the turned drawing left nothing behind in the face.
        EXPECT_EQ(GetTextExtent(mem, kText, n).cx, widths[i]) << faces[i].name << " " << faces[i].weight;
        SelectObject(mem, GetStockObject(SYSTEM_FONT));
        SelectObject(pdc, f);
        // 200 units apart, so that the three texts come out as separate lines when read back.
        TextOut(pdc, 300, 300 + 200 * static_cast<int>(i), kText, n);
        SelectObject(pdc, GetStockObject(SYSTEM_FONT));
        DeleteObject(f);
    }
    // The document has to be ended before another program reads its file.
    ASSERT_TRUE(PdfEndDocument(pdc));
    std::string text;
    // Needs pdftotext on the search path. -raw keeps the text in the order it was drawn, and the
    // final dash sends it to standard output. If the tool cannot be run the text stays empty and
    // the comparison fails.
    if (FILE* p = popen(("pdftotext -raw '" + tmp.file("after.pdf") + "' -").c_str(), "r")) {
        char buf[512];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
        pclose(p);
    }
    // One line for each face, and the form feed that ends the page.
    EXPECT_EQ(text, "10:00am Dentist\n10:00am Dentist\n10:00am Dentist\n\f") << text;
    for (HFONT f : before) DeleteObject(f);
    DeleteDC(pdc);
    DeleteDC(mem);
}

class TextCanvas : public ::testing::Test {
protected:
    void SetUp() override {
        dc = CreateCompatibleDC(0);
        bmp = CreateBitmap(200, 200, 1, 32, nullptr);
        SelectObject(dc, bmp);
        font = CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
        SelectObject(dc, font);
        Clear();
    }
    void TearDown() override {
        // The context goes first, which releases the bitmap and the font still selected into it,
        // so both can then be deleted.
        DeleteDC(dc);
        DeleteObject(bmp);
        DeleteObject(font);
    }
    void Clear() {
        RECT all{0, 0, 200, 200};
        FillRect(dc, &all, GetStockObject(WHITE_BRUSH));
    }
    // The bounding box of the ink.
    RECT Ink() {
        // Starts inside out so that the first inked pixel sets each edge. Right and bottom lie one
        // past the ink, as in other rectangles. On an empty canvas the box stays inverted.
        RECT r{1000, 1000, -1, -1};
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x)
                if (GetPixel(dc, x, y) != kWhite) {
                    r.left = std::min(r.left, x);
                    r.top = std::min(r.top, y);
                    r.right = std::max(r.right, x + 1);
                    r.bottom = std::max(r.bottom, y + 1);
                }
        return r;
    }
    HDC dc = 0;
    HBITMAP bmp = 0;
    HFONT font = 0;
};

TEST_F(TextCanvas, DrawTextCalculatesBreaksAndUnderlinesThePrefix) {
    SIZE one = GetTextExtent(dc, "Save", 4);
    EXPECT_EQ(one.cy, 14);
    // Has no size of its own: with DT_CALCRECT the call draws nothing and widens the rectangle to
    // fit the text.
    RECT r{10, 10, 10, 10};
    EXPECT_EQ(DrawText(dc, "&Save", -1, &r, DT_CALCRECT | DT_SINGLELINE), 14);
    EXPECT_EQ(r.right - r.left, one.cx); // the '&' takes no room
    EXPECT_EQ(r.bottom - r.top, 14);
    SIZE word = GetTextExtent(dc, "alpha beta", 10);
    // One pixel too narrow for two words, so each of the three words gets a line of its own and
    // the height is 3 * 14 = 42.
    RECT narrow{0, 0, word.cx - 1, 0};
    DrawText(dc, "alpha beta gamma", -1, &narrow, DT_CALCRECT | DT_WORDBREAK);
    EXPECT_EQ(narrow.bottom, 3 * 14);
    // The prefix underline lies one row below the base line, under the S.
    SetBkMode(dc, TRANSPARENT);
    RECT box{20, 20, 120, 40};
    DrawText(dc, "&Save", -1, &box, DT_LEFT | DT_SINGLELINE);
    // The cell starts at row 20, which puts the base line at 31 and the underline at 32.
    int base = 20 + 11; // the ascent
    SIZE s = GetTextExtent(dc, "S", 1);
    for (int x = 20; x < 20 + s.cx; ++x) EXPECT_EQ(GetPixel(dc, x, base + 1), kBlack) << x;
    // Beyond the S the row below the base line is white, so the line marks the prefixed letter
    // alone.
    EXPECT_EQ(GetPixel(dc, 20 + s.cx + 1, base + 1), kWhite);
    // Centred vertically in a single line.
    Clear();
    RECT tall{0, 100, 200, 160};
    DrawText(dc, "H", -1, &tall, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    RECT ink = Ink();
    // The middle of the rectangle is at (100, 130). The margins allow for the ink of an H not
    // filling its cell evenly.
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 130, 3);
    EXPECT_NEAR((ink.left + ink.right) / 2.0, 100, 2);
}

TEST_F(TextCanvas, TurnedTextRunsUpOrDownFromItsReferencePoint) {
    SetBkMode(dc, TRANSPARENT);
    SIZE ext = GetTextExtent(dc, "Tab", 3);
    // The flat text gives the length and height against which the turned ones are measured.
    TextOut(dc, 50, 100, "Tab", 3);
    RECT flat = Ink();
    EXPECT_GE(flat.left, 50);
    EXPECT_GE(flat.top, 100);
    EXPECT_LE(flat.right, 50 + ext.cx + 1);
    struct Case { int escapement; };
    for (Case c : {Case{900}, Case{2700}}) {
        Clear();
        // The same angle is given twice, for the line and for its letters, so the word turns as a
        // whole.
        HFONT turned = CreateFont(-12, 0, c.escapement, c.escapement, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
        HGDIOBJ old = SelectObject(dc, turned);
        TextOut(dc, 100, 100, "Tab", 3);
        RECT ink = Ink();
        SelectObject(dc, old);
        DeleteObject(turned);
        // The text is as long down the page as it was across, and lies on one
        // side of the reference point: 90 degrees reads upward to its right,
        // 270 downward to its left.
        EXPECT_NEAR(ink.bottom - ink.top, flat.right - flat.left, 2) << c.escapement;
        EXPECT_NEAR(ink.right - ink.left, flat.bottom - flat.top, 2) << c.escapement;
        if (c.escapement == 900) {
            EXPECT_LE(ink.bottom, 100);
            EXPECT_GE(ink.left, 100);
        } else {
            EXPECT_GE(ink.top, 100);
            EXPECT_LE(ink.right, 100);
        }
    }
}

TEST_F(TextCanvas, AlignmentAndOpaqueBackground) {
    // The x given to TextOut is now the right edge: the cell covers 150 - cx up to 149, and the
    // pixels on either side of it stay white.
    SetTextAlign(dc, TA_RIGHT);
    // A new context paints the background behind text, so red makes the whole cell visible, even
    // where no letter has ink.
    SetBkColor(dc, kRed);
    SIZE ext = GetTextExtent(dc, "100%", 4);
    TextOut(dc, 150, 50, "100%", 4);
    EXPECT_NE(GetPixel(dc, 150 - ext.cx, 50), kWhite);
    EXPECT_EQ(GetPixel(dc, 150, 50), kWhite);
    EXPECT_EQ(GetPixel(dc, 150 - ext.cx - 1, 50), kWhite);
    SetTextAlign(dc, TA_LEFT);
    // Four pixels wide and 20 high. The text cell of 14 rows ends at row 23, so colour in row 29
    // can come only from the opaque rectangle.
    RECT clip{10, 10, 14, 30};
    ExtTextOut(dc, 10, 10, ETO_OPAQUE | ETO_CLIPPED, &clip, "WWWW", 4, nullptr);
    EXPECT_EQ(GetPixel(dc, 14, 15), kWhite); // clipped away
    EXPECT_NE(GetPixel(dc, 13, 29), kWhite); // the opaque rectangle
}

TEST(Gdi, BitBltConvertsBetweenColourAndMonochrome) {
    HDC colour = CreateCompatibleDC(0);
    HBITMAP cb = CreateBitmap(4, 1, 1, 32, nullptr);
    SelectObject(colour, cb);
    SetPixel(colour, 0, 0, kRed);
    SetPixel(colour, 1, 0, kWhite);
    SetPixel(colour, 2, 0, RGB(0, 0, 255));
    SetPixel(colour, 3, 0, kRed);
    HDC mono = CreateCompatibleDC(0);
    HBITMAP mb = CreateBitmap(4, 1, 1, 1, nullptr);
    SelectObject(mono, mb);
    // Colour to monochrome: the source's background colour becomes white.
    SetBkColor(colour, kRed);
    BitBlt(mono, 0, 0, 4, 1, colour, 0, 0, SRCCOPY);
    EXPECT_EQ(GetPixel(mono, 0, 0), kWhite);
    EXPECT_EQ(GetPixel(mono, 1, 0), kBlack);
    EXPECT_EQ(GetPixel(mono, 2, 0), kBlack);
    EXPECT_EQ(GetPixel(mono, 3, 0), kWhite);
    // Monochrome to colour: 0 bits take the text colour, 1 bits the background.
    HDC dst = CreateCompatibleDC(0);
    HBITMAP db = CreateBitmap(4, 1, 1, 32, nullptr);
    SelectObject(dst, db);
    // In this direction the colours come from the destination context, so the first pixel, a 1
    // bit, turns yellow and the second green.
    SetTextColor(dst, RGB(0, 128, 0));
    SetBkColor(dst, RGB(255, 255, 0));
    BitBlt(dst, 0, 0, 4, 1, mono, 0, 0, SRCCOPY);
    EXPECT_EQ(GetPixel(dst, 0, 0), RGB(255, 255, 0));
    EXPECT_EQ(GetPixel(dst, 1, 0), RGB(0, 128, 0));
    // SRCAND keeps the bits both have; SRCPAINT the bits either has.
    SetPixel(dst, 0, 0, RGB(0x0F, 0xF0, 0xFF));
    SetPixel(colour, 0, 0, RGB(0xFF, 0x3C, 0x00));
    BitBlt(dst, 0, 0, 1, 1, colour, 0, 0, SRCAND);
    // Worked by channel: 0F and FF give 0F, F0 and 3C give 30, FF and 00 give 00. The SRCPAINT
    // below starts from this result, where 30 or 3C gives 3C.
    EXPECT_EQ(GetPixel(dst, 0, 0), RGB(0x0F, 0x30, 0x00));
    BitBlt(dst, 0, 0, 1, 1, colour, 0, 0, SRCPAINT);
    EXPECT_EQ(GetPixel(dst, 0, 0), RGB(0xFF, 0x3C, 0x00));
    // The contexts go first, because the bitmaps are still selected into them.
    for (HDC d : {colour, mono, dst}) DeleteDC(d);
    for (HBITMAP b : {cb, mb, db}) DeleteObject(b);
}

TEST(Gdi, BmpBytesBecomeBitmaps) {
    // A 2 x 2, 24 bits a pixel, bottom-up: the first row in the file is the
    // bottom one.
    std::vector<uint8_t> f(54 + 16, 0);
    // Writes a number low byte first, the byte order of BMP headers.
    auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i)); };
    f[0] = 'B';
    f[1] = 'M';
    put32(2, static_cast<uint32_t>(f.size()));
    // The bits start after the 14-byte file header and the 40-byte info header. A row of two
    // pixels takes 6 bytes, padded to 8, so two rows need 16.
    put32(10, 54);
    put32(14, 40);
    put32(18, 2);
    put32(22, 2);
    f[26] = 1;
    f[28] = 24;
    // Pixels are stored blue, green, red, so 0, 0, 255 is red. The last two zeros of each row are
    // padding.
    const uint8_t bottom[] = {0, 0, 255, 0, 255, 0, 0, 0}, top[] = {255, 0, 0, 255, 255, 255, 0, 0};
    std::memcpy(&f[54], bottom, 8);
    std::memcpy(&f[62], top, 8);
    HBITMAP b = CreateBitmapFromBmp(f.data(), f.size());
    ASSERT_NE(b, 0);
    // Row 1 of the bitmap is the lower one, filled from the first row in the file.
    EXPECT_EQ(GetBitmapPixel(b, 0, 1), kRed);
    EXPECT_EQ(GetBitmapPixel(b, 1, 1), RGB(0, 255, 0));
    EXPECT_EQ(GetBitmapPixel(b, 0, 0), RGB(0, 0, 255));
    EXPECT_EQ(GetBitmapPixel(b, 1, 0), kWhite);
    DeleteObject(b);
    // Truncated bits, a wrong magic, compression: refused.
    EXPECT_EQ(CreateBitmapFromBmp(f.data(), f.size() - 1), 0);
    f[30] = 1;
    EXPECT_EQ(CreateBitmapFromBmp(f.data(), f.size()), 0);
    f[0] = 'X';
    EXPECT_EQ(CreateBitmapFromBmp(f.data(), f.size()), 0);
}

TEST(Gdi, RecorderKeepsLogicalAndDeviceCoordinates) {
    HDC dc = CreateCompatibleDC(0);
    HBITMAP b = CreateBitmap(50, 50, 1, 32, nullptr);
    SelectObject(dc, b);
    std::vector<DrawRecord> rec;
    // The recorder appends to this vector while the context draws, so it is switched off again
    // before the records are read.
    SetRecorder(dc, &rec);
    // Shifts the output by (10, 5) without touching the logical numbers, which makes the two sets
    // of coordinates differ.
    SetViewportOrg(dc, 10, 5);
    Rectangle(dc, 0, 0, 4, 4);
    MoveTo(dc, 1, 1);
    LineTo(dc, 3, 1);
    SetRecorder(dc, nullptr);
    // MoveTo leaves no record; its point appears as the start of the line.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].op, "Rectangle");
    EXPECT_EQ(rec[0].logical, (std::vector<int>{0, 0, 4, 4}));
    EXPECT_EQ(rec[0].device, (std::vector<int>{10, 5, 14, 9}));
    EXPECT_EQ(rec[1].op, "LineTo");
    // The end point is recorded as it was given, shifted to (13, 6), although LineTo does not draw
    // that pixel.
    EXPECT_EQ(rec[1].device, (std::vector<int>{11, 6, 13, 6}));
    DeleteDC(dc);
    DeleteObject(b);
}

TEST(Gdi, DeviceCapsFollowTheDisplaySetting) {
    HDC dc = CreateScreenDC(0, 0, RECT{0, 0, 10, 10});
    // Set after the context was made: the capabilities are looked up when asked for, not fixed at
    // creation.
    SetDisplayBitsPerPixel(8);
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 8);
    EXPECT_EQ(GetDeviceCaps(dc, RASTERCAPS) & RC_PALETTE, RC_PALETTE);
    SetDisplayBitsPerPixel(4);
    // Four bits a pixel give 2^4 = 16 colours.
    EXPECT_EQ(GetDeviceCaps(dc, NUMCOLORS), 16);
    SetDisplayBitsPerPixel(24);
    EXPECT_EQ(GetDeviceCaps(dc, RASTERCAPS) & RC_PALETTE, 0);
    PALETTEENTRY pe[2] = {{255, 0, 0, 0}, {0, 0, 255, 0}};
    HPALETTE pal = CreatePalette(pe, 2);
    ASSERT_NE(pal, 0);
    EXPECT_NE(SelectPalette(dc, pal, true), 0);
    EXPECT_EQ(RealizePalette(dc), 0u); // true colour: nothing to map
    // The palette is still selected, so the context has to go before DeleteObject can succeed.
    DeleteDC(dc);
    EXPECT_TRUE(DeleteObject(pal));
}

} // namespace
