// Bitmaps: the drawing variants (pixels and pictures), greyed and pastel
// colours, Windows bitmap files read from disk, and the palette manager.
#include "ui_support.h"

#include "os/cvfile.h"
#include "tests/support/testsupport.h"
#include "ui/bitmap.h"
#include "ui/cvgdi.h"
#include "ui/dib.h"

#include <fstream>

namespace uitest {
namespace {

// 12 x 10: a green top row, then columns of red, light grey (the key
// colour), white, yellow and blue.
BmpSpec Sample() {
    BmpSpec s;
    s.bits = 24;
    s.w = 12;
    s.h = 10;
    // Pixels are stored row by row from the top, so the tests find (x, y) at index y * w + x.
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            // Columns 0 to 2 are red, 3 to 5 light grey, 6 and 7 white, 8 and 9 yellow, 10 and 11
            // blue.
            COLORREF c = y == 0 ? kGreen : x < 3 ? kRed : x < 6 ? kLightGrey : x < 8 ? kWhite : x < 10 ? kYellow : kBlue;
            s.pixels.push_back(c);
        }
    return s;
}

// A colour target of its own, filled with a two-colour check pattern.
class Canvas {
public:
    Canvas(int w, int h) {
        // The screen's device context serves only as the model for the memory one and is given
        // back at once.
        HDC screen = GetDC(0);
        dc = gdi::CreateCompatibleDC(screen);
        ReleaseDC(0, screen);
        bmp = gdi::CreateBitmap(w, h, 1, 32, nullptr);
        // The bitmap selected before is kept for the destructor, since GDI does not delete a
        // bitmap that is still selected into a device context.
        old = gdi::SelectObject(dc, bmp);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) gdi::SetPixel(dc, x, y, Background(x, y));
    }
    ~Canvas() {
        gdi::SelectObject(dc, old);
        gdi::DeleteObject(bmp);
        gdi::DeleteDC(dc);
    }
    // Squares of 4 by 4 in two colours that Sample does not use, so an untouched pixel cannot pass
    // for a drawn one. For example (4, 7) gives 1 + 1 = 2, even, hence RGB(255, 200, 0), and (9,
    // 23) gives 2 + 5 = 7, odd, hence RGB(0, 128, 128).
    static COLORREF Background(int x, int y) { return ((x / 4 + y / 4) % 2) ? RGB(0, 128, 128) : RGB(255, 200, 0); }
    // The top byte is masked off so that only the three colour parts are compared.
    COLORREF At(int x, int y) const { return gdi::GetPixel(dc, x, y) & 0xFFFFFF; }
    void Save(const std::string& name) const { EXPECT_TRUE(gdi::SaveDCPng(dc, nullptr, ImagePath("cvui", name))); }
    HDC dc = 0;
    gdi::HBITMAP bmp = 0;

private:
    gdi::HGDIOBJ old = 0;
};

class BitmapTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // Bitmap 500 is the source for most tests here. Both it and the manager are set after the
        // base SetUp; tests that need a host without a palette manager take it away again.
        AddBitmap(500, Sample());
        CVUIData::SetPaletteMgr(&mgr);
    }
    // A member, so each test starts with a new manager and no palettes left over from another
    // test.
    NBPaletteMgr mgr;
};

TEST_F(BitmapTest, PlainCentredAndPartialDrawingPlaceTheBitmap) {
    BmpSpec s = Sample();
    NBBitmap b(500);
    ASSERT_EQ(b.Error(), 0);
    ASSERT_NE(b.Handle(), 0);
    // One canvas for each drawing, so that no result covers another.
    Canvas plain(40, 30), centred(40, 30), partial(40, 30), small(40, 30);
    b.DrawBitmap(plain.dc, 5, 7);
    gdi::RECT r{0, 0, 40, 30};
    b.DrawBitmapCentered(centred.dc, r, 1); // x = (40 - 12) / 2 + 1, y = (30 - 10) / 2 + 1
    // The arguments are the target point, then the source point, then the size: 4 by 3 pixels from
    // (3, 1) go to (20, 20).
    b.DrawPartialBitmap(partial.dc, 20, 20, 3, 1, 4, 3);
    gdi::RECT tiny{10, 10, 14, 13}; // smaller than the bitmap: drawn from its left and top
    b.DrawBitmapCentered(small.dc, tiny, 0);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            COLORREF want = s.pixels[static_cast<size_t>(y) * s.w + x];
            EXPECT_EQ(plain.At(5 + x, 7 + y), want) << x << "," << y;
            EXPECT_EQ(centred.At(15 + x, 11 + y), want) << x << "," << y;
            // The loop runs over the full 12 by 10, well past the 4 by 3 rectangle, so it also
            // shows that the bitmap is not clipped to it.
            EXPECT_EQ(small.At(10 + x, 10 + y), want) << x << "," << y;
        }
    // Columns 4 and 17 are the neighbours just outside the drawn range of 5 to 16.
    EXPECT_EQ(plain.At(4, 7), Canvas::Background(4, 7));
    EXPECT_EQ(plain.At(17, 7), Canvas::Background(17, 7));
    // The area checked is two pixels wider and higher than the part drawn, so any spill to the
    // right or below would show.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            COLORREF want = (x < 4 && y < 3) ? s.pixels[static_cast<size_t>(y + 1) * s.w + x + 3] : Canvas::Background(20 + x, 20 + y);
            EXPECT_EQ(partial.At(20 + x, 20 + y), want) << x << "," << y;
        }
    plain.Save("bitmap_plain");
    centred.Save("bitmap_centred");
    partial.Save("bitmap_partial");
}

TEST_F(BitmapTest, GreyedDrawingKeepsLightColoursLightAndTurnsTheRestMidGrey) {
    BmpSpec s = Sample();
    NBBitmap b(500);
    Canvas c(40, 30);
    b.DrawDisabledBitmap(c.dc, 2, 2);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            COLORREF src = s.pixels[static_cast<size_t>(y) * s.w + x];
            // Yellow counts as light although its blue part is low; red, green and blue all end up
            // mid grey.
            COLORREF want = (src == kLightGrey || src == kWhite || src == kYellow) ? kLightGrey : kMidGrey;
            EXPECT_EQ(c.At(2 + x, 2 + y), want) << x << "," << y;
        }
    gdi::RECT r{20, 10, 40, 30};
    b.DrawDisabledBitmapCentered(c.dc, r, 0);
    // The left edge is 20 + (20 - 12) / 2 = 24 and the top 10 + (20 - 10) / 2 = 15, so y = 16 is
    // source row 1, just under the green row.
    EXPECT_EQ(c.At(24, 16), kMidGrey);    // red
    EXPECT_EQ(c.At(24 + 9, 16), kLightGrey); // yellow
    c.Save("bitmap_greyed");
    // CreateDisabledBitmap makes a new bitmap and leaves the source alone.
    gdi::HBITMAP grey = CVGdi::CreateDisabledBitmap(b.Handle());
    ASSERT_NE(grey, 0);
    EXPECT_NE(grey, b.Handle());
    EXPECT_EQ(gdi::GetBitmapPixel(grey, 0, 5) & 0xFFFFFF, kMidGrey);
    EXPECT_EQ(gdi::GetBitmapPixel(b.Handle(), 0, 5) & 0xFFFFFF, kRed);
    // The grey copy belongs to the caller, who has to delete it.
    gdi::DeleteObject(grey);
    // No bitmap in gives no bitmap out.
    EXPECT_EQ(CVGdi::CreateDisabledBitmap(0), 0);
}

TEST_F(BitmapTest, TransparentDrawingShowsTheBackgroundAndLeavesTheBitmapAsItWas) {
    BmpSpec s = Sample();
    NBBitmap b(500);
    // The bitmap's pixels are recorded before and after the three drawings, because drawing with a
    // key colour must not leave masked pixels behind in the source.
    std::vector<COLORREF> before;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) before.push_back(gdi::GetBitmapPixel(b.Handle(), x, y) & 0xFFFFFF);
    Canvas c(40, 30);
    b.DrawTransparentBitmap(c.dc, 3, 4, kLightGrey);
    gdi::RECT r{16, 0, 40, 30};
    b.DrawTransparentBitmapCentered(c.dc, r, kLightGrey, 1);
    // Source columns 2 to 7 are drawn: one red, three of the key colour and two white. The three
    // drawings occupy separate areas, so they can share the canvas.
    b.DrawTransparentPartialBitmap(c.dc, 3, 18, 2, 0, 6, 10, kLightGrey);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            COLORREF src = s.pixels[static_cast<size_t>(y) * s.w + x];
            EXPECT_EQ(c.At(3 + x, 4 + y), src == kLightGrey ? Canvas::Background(3 + x, 4 + y) : src) << x << "," << y;
            // This repeats the centring sum: 16 + 6 + 1 = 23 across and 10 + 1 = 11 down, where
            // the last 1 is the offset passed in.
            int cx = 16 + (24 - 12) / 2 + 1, cy = (30 - 10) / 2 + 1;
            EXPECT_EQ(c.At(cx + x, cy + y), src == kLightGrey ? Canvas::Background(cx + x, cy + y) : src);
        }
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 6; ++x) {
            COLORREF src = s.pixels[static_cast<size_t>(y) * s.w + x + 2];
            EXPECT_EQ(c.At(3 + x, 18 + y), src == kLightGrey ? Canvas::Background(3 + x, 18 + y) : src);
        }
    EXPECT_EQ(c.At(3 + 6, 18 + 5), Canvas::Background(9, 23)); // past the part
    std::vector<COLORREF> after;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) after.push_back(gdi::GetBitmapPixel(b.Handle(), x, y) & 0xFFFFFF);
    EXPECT_EQ(after, before);
    c.Save("bitmap_transparent");
}

TEST_F(BitmapTest, ABitmapThatDidNotLoadDrawsNothing) {
    NBBitmap missing(501);
    // A failed load is reported through Error() as 111 and a null handle; the constructor itself
    // gives no other sign.
    EXPECT_EQ(missing.Error(), 111);
    EXPECT_EQ(missing.Handle(), 0);
    NBBitmap system(500, 1); // the layer keeps no system bitmaps
    EXPECT_EQ(system.Error(), 111);
    Canvas c(20, 20);
    // Each drawing call has to cope with the null handle itself, as the caller is not made to
    // check Error() first.
    missing.DrawBitmap(c.dc, 0, 0);
    missing.DrawDisabledBitmap(c.dc, 0, 0);
    missing.DrawTransparentBitmap(c.dc, 0, 0, kLightGrey);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(c.At(x, y), Canvas::Background(x, y));
    // Without the host's application object no resource can be found.
    CVUIData::SetNBAppPtr(nullptr);
    NBBitmap noHost(500);
    EXPECT_EQ(noHost.Error(), 111);
}

TEST_F(BitmapTest, WithoutThePaletteManagerBitmapsDrawWithoutRealisingAPalette) {
    CVUIData::SetPaletteMgr(nullptr);
    NBBitmap b(500);
    Canvas c(20, 20);
    std::vector<gdi::DrawRecord> rec;
    gdi::SetRecorder(c.dc, &rec);
    b.DrawBitmap(c.dc, 0, 0);
    b.DrawTransparentBitmap(c.dc, 0, 0, kLightGrey);
    // The recorder holds a pointer to rec, which is destroyed before the canvas, so it is detached
    // first.
    gdi::SetRecorder(c.dc, nullptr);
    for (auto& r : rec) EXPECT_NE(r.op, "RealizePalette");
    // Proves that the drawing did take place and that the record is not free of palette calls
    // merely because nothing was drawn.
    EXPECT_EQ(c.At(0, 5), kRed);
}

TEST_F(BitmapTest, ArrayBitmapsCutTheBitmapIntoCells) {
    AddBitmap(502, Framed(40, 21, kWhite, kRed));
    // The counts are rows, then columns: 40 / 4 = 10 wide and 21 / 3 = 7 high.
    NBArrayBitmap a(502, 3, 4);
    EXPECT_EQ(a.CellWidth(), 10);
    EXPECT_EQ(a.CellHeight(), 7);
    NBArrayBitmap none(503, 3, 4);
    EXPECT_EQ(none.Error(), 111);
    // A bitmap that did not load has cells of size zero, so the size cannot be used as a divisor
    // without a check.
    EXPECT_EQ(none.CellWidth(), 0);
}

TEST_F(BitmapTest, PastelBrushesArePatternsOnlyOnDisplaysOfFewColours) {
    BmpSpec pattern;
    pattern.bits = 1;
    pattern.w = pattern.h = 8;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) pattern.pixels.push_back((x + y) % 2 ? kWhite : RGB(0, 128, 0));
    AddBitmap(1100, pattern);
    // The lambda returns nothing, as ASSERT_NE needs; a failed assertion leaves only the lambda
    // and the test goes on. The brush belongs to the caller and is deleted after the fill.
    auto fill = [&](COLORREF colour, Canvas& c) {
        HDC screen = GetDC(0);
        gdi::HBRUSH b = CVGdi::CreatePastelBrush(screen, colour);
        ReleaseDC(0, screen);
        ASSERT_NE(b, 0);
        gdi::RECT r{0, 0, 16, 16};
        gdi::FillRect(c.dc, &r, b);
        gdi::DeleteObject(b);
    };
    {
        Canvas c(16, 16); // true colour: solid
        // A COLORREF holds blue, green and red from the high byte down, under the flag byte 02 of
        // a palette-relative colour. C0, DF, C0 is therefore RGB(192, 223, 192).
        fill(0x02C0DFC0, c);
        EXPECT_EQ(c.At(0, 0), RGB(192, 223, 192));
        EXPECT_EQ(c.At(1, 0), RGB(192, 223, 192));
    }
    // Four bits a pixel make 16 colours. The setting stays in force for the three blocks that
    // follow.
    gdi::SetDisplayBitsPerPixel(4);
    {
        Canvas c(16, 16); // 16 colours, a colour of the table: bitmap 1100
        fill(0x02C0DFC0, c);
        // The 8 by 8 pattern repeats from the canvas origin, so (9, 10) must equal pattern pixel
        // (1, 2).
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) EXPECT_EQ(c.At(x, y), pattern.pixels[(y % 8) * 8 + x % 8]) << x << "," << y;
    }
    {
        Canvas c(16, 16); // 16 colours, a colour outside the table: solid
        fill(RGB(10, 20, 30), c);
        EXPECT_EQ(c.At(0, 0), RGB(10, 20, 30));
        EXPECT_EQ(c.At(1, 0), RGB(10, 20, 30));
    }
    {
        Canvas c(16, 16); // a table colour whose bitmap the host lacks: solid
        // F0, C8, A4 reads as blue 240, green 200, red 164. Only bitmap 1100 was added, so this
        // colour has no pattern to use.
        fill(0x02F0C8A4, c);
        EXPECT_EQ(c.At(1, 0), RGB(164, 200, 240));
    }
}

TEST_F(BitmapTest, ThreeDRectanglesAndBackgroundFills) {
    Canvas c(20, 20);
    // The right and bottom edges are exclusive: the last column is 11 and the last row 9, and (12,
    // 5) has to stay untouched.
    gdi::RECT r{2, 2, 12, 10};
    CVGdi::Draw3DRect(c.dc, &r, 0);
    EXPECT_EQ(c.At(11, 5), kMidGrey); // right edge
    EXPECT_EQ(c.At(5, 9), kMidGrey);  // bottom edge
    EXPECT_EQ(c.At(11, 9), kMidGrey); // bottom right
    EXPECT_EQ(c.At(2, 5), kWhite);    // left edge
    EXPECT_EQ(c.At(5, 2), kWhite);    // top edge
    EXPECT_EQ(c.At(2, 9), kWhite);    // bottom left, drawn by the left edge
    EXPECT_EQ(c.At(5, 5), Canvas::Background(5, 5));
    EXPECT_EQ(c.At(12, 5), Canvas::Background(12, 5));
    // A last argument of 1 swaps the two edge colours, which turns the raised look into a sunken
    // one.
    CVGdi::Draw3DRect(c.dc, &r, 1);
    EXPECT_EQ(c.At(11, 5), kWhite);
    EXPECT_EQ(c.At(2, 5), kMidGrey);
    // The fill takes its colour from the device context, so the background colour must be set
    // before the call.
    gdi::SetBkColor(c.dc, kBlue);
    gdi::RECT f{14, 14, 18, 18};
    CVGdi::FillRectWithBackgnd(c.dc, &f);
    EXPECT_EQ(c.At(15, 15), kBlue);
    EXPECT_EQ(c.At(18, 18), Canvas::Background(18, 18));
}

TEST_F(BitmapTest, MenuPositionsMoveOnWhileAChildMenuStandsFirst) {
    HMENU bar = CreateMenu(), file = CreatePopupMenu(), child = CreatePopupMenu();
    AppendMenu(bar, MF_POPUP, file, "&File");
    AppendMenu(bar, MF_POPUP, CreatePopupMenu(), "&Edit");
    SetMenu(main->HWindow, bar);
    EXPECT_EQ(CVGdi::GetMenuPos(2), 2); // no File menu handed over: as it is
    // The host hands over the address of its variable and not the handle, so fileVar has to live
    // as long as the calls that use it.
    HMENU fileVar = file;
    CVUIData::SetHFileMenu(&fileVar);
    EXPECT_EQ(CVGdi::GetMenuPos(2), 2);
    InsertMenu(bar, 0, MF_BYPOSITION | MF_POPUP, child, "");
    // The first menu in the bar is no longer the File menu, so the other menus stand one place
    // further on and 2 becomes 3.
    EXPECT_EQ(CVGdi::GetMenuPos(2), 3);
    // Destroying the bar also destroys the popup menus attached to it, so they need no calls of
    // their own.
    DestroyMenu(bar);
}

TEST_F(BitmapTest, CoordinateHelpersAndTheParentForDialogs) {
    HWND child = CreateWindow("STATIC", "", WS_CHILD | WS_VISIBLE, 30, 40, 50, 20, main->HWindow, 5, 0, nullptr);
    gdi::RECT r{0, 0, 10, 10};
    CVGdi::ClientToScreenRect(child, &r);
    // The child lies at (30, 40) in main, and main's client area starts at the screen's origin
    // here, so screen and parent coordinates agree.
    EXPECT_EQ(r.left, 30);
    EXPECT_EQ(r.top, 40);
    CVGdi::ScreenToClientRect(child, &r);
    EXPECT_EQ(r.right, 10);
    gdi::POINT p{1, 2};
    CVGdi::ClientToParent(child, &p);
    // 1 + 30 = 31 and 2 + 40 = 42; the call after it takes the same offset away again.
    EXPECT_EQ(p.x, 31);
    EXPECT_EQ(p.y, 42);
    CVGdi::ParentToClient(child, &p);
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(CVGdi::SelectParent(), main);
    app->SetMainWindow(nullptr);
    // Both steps on the way to the window, the application object and its main window, may be
    // missing, and either gap gives null.
    EXPECT_EQ(CVGdi::SelectParent(), nullptr);
    CVUIData::SetNBAppPtr(nullptr);
    EXPECT_EQ(CVGdi::SelectParent(), nullptr);
}

// ---- the palette manager ----

TEST_F(BitmapTest, ThePaletteManagerKeepsTheBaseColoursAndTellsTheMainWindow) {
    gdi::PALETTEENTRY e[7];
    ASSERT_EQ(gdi::GetPaletteEntries(mgr.BasePalette(), 0, 7, e), 7);
    // The order matters, since entries are compared by index. The first two are the table colours
    // the pastel brush test uses.
    const int want[7][3] = {{192, 223, 192}, {164, 200, 240}, {225, 159, 191}, {255, 255, 127},
                            {159, 159, 191}, {240, 202, 166}, {192, 192, 192}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(e[i].peRed, want[i][0]);
        EXPECT_EQ(e[i].peGreen, want[i][1]);
        EXPECT_EQ(e[i].peBlue, want[i][2]);
        EXPECT_EQ(e[i].peFlags, 0);
    }
    // Colour-table entries lie as blue, green, red, reserved.
    gdi::PALETTEENTRY table[2] = {{10, 20, 30, 99}, {1, 2, 3, 4}};
    // The log is cleared so that the count further down covers only the registering and
    // unregistering calls.
    Log().messages.clear();
    // With 1 as the last argument the entries are turned round and their flags cleared: 10, 20,
    // 30, 99 becomes red 30, green 20, blue 10, flags 0.
    gdi::HPALETTE p = mgr.RegisterPalette(table, 2, 1);
    ASSERT_NE(p, 0);
    EXPECT_TRUE(mgr.IsRegistered(p));
    gdi::PALETTEENTRY got[2];
    gdi::GetPaletteEntries(p, 0, 2, got);
    EXPECT_EQ(got[0].peRed, 30);
    EXPECT_EQ(got[0].peBlue, 10);
    EXPECT_EQ(got[0].peFlags, 0);
    // With 0 the entries are taken as they stand: red stays 1 and the fourth byte, 4, stays as the
    // flags.
    gdi::HPALETTE q = mgr.RegisterPalette(table, 2, 0);
    gdi::GetPaletteEntries(q, 0, 2, got);
    EXPECT_EQ(got[1].peRed, 1);
    EXPECT_EQ(got[1].peFlags, 4);
    mgr.UnregisterPalette(p);
    EXPECT_FALSE(mgr.IsRegistered(p));
    // Unregistering also deletes the palette, so the handle must not be used afterwards.
    EXPECT_FALSE(gdi::IsGdiObject(p));
    mgr.UnregisterPalette(p); // unknown: the main window hears it all the same
    int queries = 0;
    for (auto& m : Log().messages) queries += m.message == WM_QUERYNEWPALETTE;
    // Two registrations and two removals, the one of the unknown palette included, each send one
    // message.
    EXPECT_EQ(queries, 4);
    // Nothing changes on a true-colour screen: the window is told to realise
    // the registered palettes itself.
    Log().messages.clear();
    EXPECT_EQ(mgr.QueryNewPalette(main->HWindow), 0);
    ASSERT_EQ(Log().messages.size(), 1u);
    EXPECT_EQ(Log().messages[0].message, WM_PALETTECHANGED);
    EXPECT_EQ(Log().messages[0].wParam, main->HWindow);
    // LOGPALETTE ends in an array of one entry. The six that follow it in memory make room for the
    // seven that SetupSysColors fills in, so more[5] is the last of them, the light grey.
    struct {
        LOGPALETTE head;
        gdi::PALETTEENTRY more[6];
    } lp;
    // The entry count is set before the call, as the structure itself must say how many entries it
    // has room for.
    lp.head.palNumEntries = 7;
    mgr.SetupSysColors(&lp.head);
    EXPECT_EQ(lp.head.palPalEntry[0].peGreen, 223);
    EXPECT_EQ(lp.more[5].peRed, 192);
    mgr.RegisterWindow(main->HWindow);
    EXPECT_EQ(mgr.WindowCount(), 1u);
    fw::TMessage msg{main->HWindow, WM_PALETTECHANGED, 0, 0, 0};
    // Nothing is checked about this call beyond its coming back; the count after it shows that the
    // window could still be taken off the list.
    mgr.PaletteChanged(msg);
    mgr.UnregisterWindow(main->HWindow);
    EXPECT_EQ(mgr.WindowCount(), 0u);
}

// ---- reading bitmap files ----

struct FileCase {
    const char* name;
    // A function and not the bytes themselves, so each file is built only when its case runs.
    std::function<std::vector<uint8_t>()> bytes;
    // The code ReadFromDisk must return; 0 means the file was read.
    CVError code;
};

std::vector<uint8_t> Spec(int bits, bool core) {
    BmpSpec s;
    s.bits = bits;
    s.core = core;
    // A width of 9 makes each depth need padding, since rows are filled up to a multiple of four
    // bytes: 2 bytes become 4 at 1 bit, 5 become 8 at 4 bits, 9 become 12 at 8 bits and 27 become
    // 28 at 24 bits. A reader that forgets the padding gets the second row wrong.
    s.w = 9;
    s.h = 3;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            // One bit allows just two colours, hence the check pattern; the other depths get a
            // colour that depends on both x and y, so swapped rows or columns are noticed.
            COLORREF c = bits == 1 ? ((x + y) % 2 ? kWhite : kBlack) : RGB(x * 20, y * 60, (x * y) % 2 ? 255 : 0);
            s.pixels.push_back(c);
        }
    return MakeBmp(s);
}

void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    // Writes the low byte first, as bitmap headers store numbers: 5000 is 0x1388 and becomes 88 13
    // 00 00.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(BitmapTest, ReadingBitmapFilesOfEveryFormAndDamage) {
    cvtest::TempDir dir;
    // The file header takes 14 bytes, with the file size at 2 and the offset of the bits at 10.
    // The info header starts at 14 with its own size; the bit count lies 14 into it, the
    // compression 16 and the colour count 32. Code 107 stands for too few bytes and 113 for
    // contents that do not fit together. A colour count of 0x40000000 times 4 bytes is 2 to the
    // power of 32, which wraps to 0 in 32 bits, so the check must not rely on such a product.
    const FileCase cases[] = {
        {"1 bit", [] { return Spec(1, false); }, 0},
        {"4 bits", [] { return Spec(4, false); }, 0},
        {"8 bits", [] { return Spec(8, false); }, 0},
        {"24 bits", [] { return Spec(24, false); }, 0},
        {"1 bit, core header", [] { return Spec(1, true); }, 0},
        {"4 bits, core header", [] { return Spec(4, true); }, 0},
        {"8 bits, core header", [] { return Spec(8, true); }, 0},
        {"24 bits, core header", [] { return Spec(24, true); }, 0},
        {"shorter than its header says", [] { auto b = Spec(8, false); b.resize(b.size() - 10); return b; }, 107},
        {"shorter than the file header", [] { return std::vector<uint8_t>{'B', 'M', 1, 2}; }, 107},
        {"type BA", [] { auto b = Spec(8, false); b[1] = 'A'; return b; }, 113},
        {"header size 13", [] { auto b = Spec(8, false); Set32(b, 14, 13); return b; }, 113},
        {"header size 11", [] { auto b = Spec(8, false); Set32(b, 14, 11); return b; }, 113},
        {"header larger than the file", [] { auto b = Spec(8, false); Set32(b, 14, 5000); return b; }, 113},
        {"bits past the end", [] { auto b = Spec(8, false); Set32(b, 10, static_cast<uint32_t>(b.size() - 4)); return b; }, 113},
        {"bits before the header", [] { auto b = Spec(8, false); Set32(b, 10, 6); return b; }, 113},
        {"colour count past the data", [] { auto b = Spec(8, false); Set32(b, 14 + 32, 4000); return b; }, 113},
        {"24 bits with a colour count past the data", [] { auto b = Spec(24, false); Set32(b, 14 + 32, 0x40000000); return b; }, 113},
        {"file size below the headers", [] { auto b = Spec(8, false); Set32(b, 2, 20); return b; }, 113},
        {"file size below 14", [] { auto b = Spec(8, false); Set32(b, 2, 3); return b; }, 113},
        {"compressed", [] { auto b = Spec(8, false); Set32(b, 14 + 16, 1); return b; }, 113},
        {"16 bits a pixel", [] { auto b = Spec(24, false); b[14 + 14] = 16; return b; }, 113},
    };
    // One bitmap goes through all the cases, so each failure is tested against whatever the last
    // good file left in it.
    NBBitmap b(500);
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("case.bmp");
        std::vector<uint8_t> bytes = c.bytes();
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before it is read.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        gdi::HBITMAP oldBmp = b.Handle();
        gdi::HPALETTE oldPal = b.Palette();
        // The bitmap, palette and count are noted before the call, as a failure must leave all
        // three unchanged.
        unsigned palettes = mgr.PaletteCount();
        EXPECT_EQ(b.ReadFromDisk(path.c_str()), c.code);
        if (c.code) {
            EXPECT_EQ(b.Handle(), oldBmp);
            EXPECT_EQ(b.Palette(), oldPal);
            EXPECT_EQ(mgr.PaletteCount(), palettes); // nothing registered for a failure
            if (oldPal) { EXPECT_TRUE(mgr.IsRegistered(oldPal)); }
            continue;
        }
        ASSERT_NE(b.Handle(), oldBmp);
        // After a good read the object owns the new bitmap and has deleted the old one, so handles
        // fetched earlier are dead.
        EXPECT_FALSE(gdi::IsGdiObject(oldBmp));
        if (oldPal) { EXPECT_FALSE(mgr.IsRegistered(oldPal)); } // the old palette goes with the old bitmap
        gdi::SIZE sz = b.Size();
        EXPECT_EQ(sz.cx, 9);
        EXPECT_EQ(sz.cy, 3);
        // The pixels as the file holds them, rows from the bottom.
        cvui::DibImage img;
        // The parser gets the data after the 14-byte file header, and the offset of the bits,
        // which counts from the start of the file, is reduced by the same 14. An offset of 1078,
        // bytes 0x36 and 0x04, would become 1064. Two bytes of the offset are enough for files
        // this small.
        ASSERT_EQ(cvui::ParseDib(bytes.data() + 14, bytes.size() - 14, bytes[10] + (bytes[11] << 8) - 14, &img), 0);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 9; ++x) {
                uint32_t p = img.pixels[static_cast<size_t>(y) * 9 + x];
                // The parser gives red in the high part and blue in the low one, the reverse of a
                // COLORREF, so the parts are taken out and put together again.
                COLORREF want = RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
                EXPECT_EQ(gdi::GetBitmapPixel(b.Handle(), x, y) & 0xFFFFFF, want) << x << "," << y;
            }
        // A header size of 12 marks the core form, whose bit count lies 10 bytes in and not 14.
        // Depths up to 8 bits carry a colour table, and only those files give a palette.
        bool hasTable = bytes[14] == 12 ? bytes[14 + 10] <= 8 : bytes[14 + 14] <= 8;
        EXPECT_EQ(b.Palette() != 0, hasTable);
        if (b.Palette()) { EXPECT_TRUE(mgr.IsRegistered(b.Palette())); }
    }
    // Decoded colours of a known file: the 1-bit one is black and white.
    std::string path = dir.file("mono.bmp");
    auto mono = Spec(1, true);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(mono.data()), static_cast<std::streamsize>(mono.size()));
    ASSERT_EQ(b.ReadFromDisk(path.c_str()), 0);
    // Spec colours a 1-bit pixel by x + y: the sum 0 is even and black, the sum 1 odd and white.
    EXPECT_EQ(gdi::GetBitmapPixel(b.Handle(), 0, 0) & 0xFFFFFF, kBlack);
    EXPECT_EQ(gdi::GetBitmapPixel(b.Handle(), 1, 0) & 0xFFFFFF, kWhite);
    // A missing file gives the file's own code and keeps the bitmap.
    gdi::HBITMAP kept = b.Handle();
    EXPECT_NE(b.ReadFromDisk(dir.file("none.bmp").c_str()), 0);
    EXPECT_EQ(b.Handle(), kept);
}

TEST_F(BitmapTest, ReadOnlyFilesAndFilesOthersHaveOpenAreRead) {
    cvtest::TempDir dir;
    std::string path = dir.file("ro.bmp");
    auto bytes = Spec(8, false);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    NBBitmap b(500);
    // Reading must ask for no write access, or the open would be refused here.
    EXPECT_EQ(b.ReadFromDisk(path.c_str()), 0);
    // Another reader that keeps writers out does not keep this one out.
    CVFile other;
    ASSERT_EQ(other.OpenFile(path.c_str(), CVFile::kReadOnly | CVFile::kBinary, CVFile::kShareDenyWrite), 0);
    EXPECT_EQ(b.ReadFromDisk(path.c_str()), 0);
    other.CloseFile();
    // A writer is kept out while the bitmap is read: the reader's own open
    // denies writing, so a writer that holds the file makes it fail.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    CVFile writer;
    // The writer itself denies others nothing, so the refusal below can come only from the sharing
    // the reader asks for.
    ASSERT_EQ(writer.OpenFile(path.c_str(), CVFile::kReadWrite | CVFile::kBinary, CVFile::kShareDenyNone), 0);
    EXPECT_NE(b.ReadFromDisk(path.c_str()), 0);
    writer.CloseFile();
}

TEST_F(BitmapTest, ReadingWithoutThePaletteManagerKeepsNoPalette) {
    CVUIData::SetPaletteMgr(nullptr);
    cvtest::TempDir dir;
    std::string path = dir.file("p.bmp");
    auto bytes = Spec(8, false);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    NBBitmap b(500);
    EXPECT_EQ(b.ReadFromDisk(path.c_str()), 0);
    // An 8-bit file would give a palette with the manager in place; without one there is nowhere
    // to register it, yet the picture is still read.
    EXPECT_EQ(b.Palette(), 0);
    EXPECT_NE(b.Handle(), 0);
}

} // namespace
} // namespace uitest
