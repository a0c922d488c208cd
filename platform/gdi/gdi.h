// Drawing in the manner of the Windows graphics interface, headless: device
// contexts over in-memory raster surfaces (cairo image surfaces) that save as
// PNG. The raster rules are the ones the system's drawing code counts on: no
// antialiasing, filled rectangles leave out their right and bottom edges, a
// line leaves out its last pixel, one-pixel pens lie on pixel centres. Fonts
// are found by exact family through fontconfig and drawn with FreeType in
// monochrome; a font that is not installed is an error, never a stand-in.
//
// Handles are small numbers (16 bits, as a window's extra bytes keep them);
// 0 is no object. Colours are COLORREF values 0x00BBGGRR. Text is CP1252.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace gdi {

using HGDIOBJ = uint16_t;
using HDC = uint16_t;
using HPEN = uint16_t;
using HBRUSH = uint16_t;
using HFONT = uint16_t;
using HBITMAP = uint16_t;
using HPALETTE = uint16_t;
using COLORREF = uint32_t;

constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b) {
    return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16);
}
constexpr unsigned GetRValue(COLORREF c) { return c & 0xFF; }
constexpr unsigned GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr unsigned GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

struct POINT { int x = 0; int y = 0; };
struct SIZE { int cx = 0; int cy = 0; };
struct RECT { int left = 0; int top = 0; int right = 0; int bottom = 0; };

// Rectangle helpers.
void SetRect(RECT* r, int l, int t, int rr, int b);
void SetRectEmpty(RECT* r);
bool IsRectEmpty(const RECT* r);
bool PtInRect(const RECT* r, POINT p);  // left and top edges in, right and bottom out
bool IntersectRect(RECT* out, const RECT* a, const RECT* b); // false (and empty) when disjoint
bool UnionRect(RECT* out, const RECT* a, const RECT* b);
void OffsetRect(RECT* r, int dx, int dy);
void InflateRect(RECT* r, int dx, int dy);
bool EqualRect(const RECT* a, const RECT* b);

// a * b / c rounded half away from zero in 64 bits; -1 when c is 0 or the
// result does not fit 32 bits.
int MulDiv(int a, int b, int c);

// Stock objects.
constexpr int WHITE_BRUSH = 0, LTGRAY_BRUSH = 1, GRAY_BRUSH = 2, DKGRAY_BRUSH = 3,
              BLACK_BRUSH = 4, NULL_BRUSH = 5, HOLLOW_BRUSH = 5, WHITE_PEN = 6, BLACK_PEN = 7,
              NULL_PEN = 8, ANSI_FIXED_FONT = 11, ANSI_VAR_FONT = 12, SYSTEM_FONT = 13,
              DEFAULT_PALETTE = 15, SYSTEM_FIXED_FONT = 16;
HGDIOBJ GetStockObject(int which);

// Pens.
constexpr int PS_SOLID = 0, PS_DASH = 1, PS_DOT = 2, PS_NULL = 5;
HPEN CreatePen(int style, int width, COLORREF color);

// Brushes: solid, hollow, or an 8 x 8 pattern taken from a bitmap (a
// monochrome pattern draws its 0 bits in the text colour and its 1 bits in
// the background colour of the context it is used in).
HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH CreatePatternBrush(HBITMAP bitmap);

// Fonts.
constexpr int FW_NORMAL = 400, FW_BOLD = 700;
constexpr uint8_t ANSI_CHARSET = 0, DEFAULT_CHARSET = 1;
constexpr uint8_t DEFAULT_QUALITY = 0, DRAFT_QUALITY = 1, PROOF_QUALITY = 2;
constexpr uint8_t DEFAULT_PITCH = 0, FIXED_PITCH = 1, VARIABLE_PITCH = 2;
constexpr uint8_t FF_DONTCARE = 0x00, FF_ROMAN = 0x10, FF_SWISS = 0x20, FF_MODERN = 0x30;
struct LOGFONT {
    int lfHeight = 0;        // < 0: character (em) height; > 0: cell height; 0: default
    int lfWidth = 0;         // not used: glyphs keep their own proportions
    int lfEscapement = 0;    // tenths of a degree: 0, 900, 1800 or 2700
    int lfOrientation = 0;
    int lfWeight = FW_NORMAL;
    uint8_t lfItalic = 0;
    uint8_t lfUnderline = 0;
    uint8_t lfStrikeOut = 0;
    uint8_t lfCharSet = ANSI_CHARSET;
    uint8_t lfOutPrecision = 0;
    uint8_t lfClipPrecision = 0;
    uint8_t lfQuality = DEFAULT_QUALITY;
    uint8_t lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    char lfFaceName[32] = {};
};
// 0 when the family the face name stands for is not installed
// (LastFontError() then names it).
HFONT CreateFontIndirect(const LOGFONT* lf);
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight,
                 uint8_t italic, uint8_t underline, uint8_t strikeout, uint8_t charset,
                 uint8_t outPrecision, uint8_t clipPrecision, uint8_t quality,
                 uint8_t pitchAndFamily, const char* face);
const std::string& LastFontError();
// The installed family a face name is drawn with ("Arial" -> "Liberation Sans").
std::string FamilyFor(const char* face, uint8_t pitchAndFamily);
// The font file a font is drawn from ("" for no font).
std::string FontFile(HFONT font);

struct TEXTMETRIC {
    int tmHeight = 0, tmAscent = 0, tmDescent = 0, tmInternalLeading = 0,
        tmExternalLeading = 0, tmAveCharWidth = 0, tmMaxCharWidth = 0, tmWeight = 0;
    uint8_t tmItalic = 0, tmUnderlined = 0, tmStruckOut = 0;
    uint8_t tmFirstChar = 0x20, tmLastChar = 0xFF, tmDefaultChar = 0x80, tmBreakChar = 0x20;
    uint8_t tmPitchAndFamily = 0, tmCharSet = ANSI_CHARSET;
    int tmOverhang = 0, tmDigitizedAspectX = 96, tmDigitizedAspectY = 96;
};

// Bitmaps: colour (32 bits a pixel) or monochrome (black and white). The
// bits of a monochrome bitmap are rows padded to 16 bits; those of a colour
// bitmap (32 bits a pixel) one value 0x00RRGGBB a pixel, rows from the top.
HBITMAP CreateBitmap(int width, int height, int planes, int bitsPerPixel, const void* bits);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// A bitmap from the bytes of a BMP file (1, 4, 8 or 24 bits a pixel,
// uncompressed); 0 for bytes that are not such a file. A 1-bit file whose
// colours are black and white gives a monochrome bitmap.
HBITMAP CreateBitmapFromBmp(const void* bytes, size_t size);
struct BITMAP { int bmWidth = 0, bmHeight = 0, bmPlanes = 1, bmBitsPixel = 0; };
int GetObject(HGDIOBJ obj, int size, void* out); // BITMAP or LOGFONT; bytes written
COLORREF GetBitmapPixel(HBITMAP bmp, int x, int y); // CLR_INVALID outside
bool SaveBitmapPng(HBITMAP bmp, const std::string& path);

// Palettes. The surfaces are true colour: realising maps nothing and
// answers 0 entries changed.
struct PALETTEENTRY { uint8_t peRed = 0, peGreen = 0, peBlue = 0, peFlags = 0; };
HPALETTE CreatePalette(const PALETTEENTRY* entries, int count);
HPALETTE SelectPalette(HDC dc, HPALETTE pal, bool background);
unsigned RealizePalette(HDC dc);
void UnrealizeObject(HGDIOBJ obj);
int GetPaletteEntries(HPALETTE pal, int start, int count, PALETTEENTRY* out);

bool DeleteObject(HGDIOBJ obj); // stock objects and selected objects stay
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj); // the previous object; 0 on failure
bool IsGdiObject(HGDIOBJ obj);
unsigned GdiObjectCount(); // objects alive, not counting stock ones

// Device contexts.
HDC CreateCompatibleDC(HDC dc); // a memory context holding a 1 x 1 monochrome bitmap
bool DeleteDC(HDC dc);
int SaveDC(HDC dc);                // the level saved; 0 on failure
bool RestoreDC(HDC dc, int level); // level < 0: relative to the top

// The screen: one colour surface every top-level window paints on.
void SetScreenSize(int width, int height);
HBITMAP ScreenBitmap();
// A context drawing on the screen with its device origin at (x, y) of the
// screen and its output clipped to clip (screen coordinates). The window
// layer makes its window and client contexts with it.
HDC CreateScreenDC(int x, int y, const RECT& clip);
// Moves a screen context's base clip (screen coordinates), as when a paint
// limits it to the update rectangle; the saved and selected state stays.
void SetBaseClip(HDC dc, const RECT& clip);
POINT GetDCOrg(HDC dc);

// Device capabilities. Bits per pixel of the display is a setting (4, 8 or
// 24), so that 16- and 256-colour displays can be simulated.
constexpr int HORZRES = 8, VERTRES = 10, BITSPIXEL = 12, PLANES = 14, NUMCOLORS = 24,
              RASTERCAPS = 38, LOGPIXELSX = 88, LOGPIXELSY = 90, SIZEPALETTE = 104;
constexpr int RC_PALETTE = 0x0100;
int GetDeviceCaps(HDC dc, int index);
void SetDisplayBitsPerPixel(int bits);

// Mapping.
constexpr int MM_TEXT = 1, MM_ISOTROPIC = 7, MM_ANISOTROPIC = 8;
int SetMapMode(HDC dc, int mode);
int GetMapMode(HDC dc);
POINT SetWindowOrg(HDC dc, int x, int y);
SIZE SetWindowExt(HDC dc, int x, int y);
POINT SetViewportOrg(HDC dc, int x, int y);
SIZE SetViewportExt(HDC dc, int x, int y);
POINT GetWindowOrg(HDC dc);
SIZE GetWindowExt(HDC dc);
POINT GetViewportOrg(HDC dc);
SIZE GetViewportExt(HDC dc);
bool LPtoDP(HDC dc, POINT* pts, int count);
bool DPtoLP(HDC dc, POINT* pts, int count);

// Attributes.
constexpr int TRANSPARENT = 1, OPAQUE = 2;
COLORREF SetTextColor(HDC dc, COLORREF c);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF c);
COLORREF GetBkColor(HDC dc);
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);
constexpr unsigned TA_LEFT = 0, TA_RIGHT = 2, TA_CENTER = 6, TA_TOP = 0, TA_BOTTOM = 8,
                   TA_BASELINE = 24, TA_UPDATECP = 1;
unsigned SetTextAlign(HDC dc, unsigned align);
unsigned GetTextAlign(HDC dc);

// Clipping (logical coordinates).
constexpr int NULLREGION = 1, SIMPLEREGION = 2, ERROR_REGION = 0;
int IntersectClipRect(HDC dc, int l, int t, int r, int b);
int SelectClipRect(HDC dc, const RECT* r); // null: back to the context's own area
int GetClipBox(HDC dc, RECT* r);

// Drawing (logical coordinates).
bool MoveTo(HDC dc, int x, int y);
POINT GetCurrentPosition(HDC dc);
bool LineTo(HDC dc, int x, int y);
bool Rectangle(HDC dc, int l, int t, int r, int b);
bool RoundRect(HDC dc, int l, int t, int r, int b, int ew, int eh);
bool Ellipse(HDC dc, int l, int t, int r, int b);
bool Polygon(HDC dc, const POINT* pts, int count);
bool Polyline(HDC dc, const POINT* pts, int count);
int FillRect(HDC dc, const RECT* r, HBRUSH brush);
int FrameRect(HDC dc, const RECT* r, HBRUSH brush);
void InvertRect(HDC dc, const RECT* r);
void DrawFocusRect(HDC dc, const RECT* r); // dotted, inverting: twice leaves nothing
COLORREF SetPixel(HDC dc, int x, int y, COLORREF c);
COLORREF GetPixel(HDC dc, int x, int y); // CLR_INVALID outside the clip
constexpr int FLOODFILLBORDER = 0, FLOODFILLSURFACE = 1;
bool FloodFill(HDC dc, int x, int y, COLORREF border);
bool ExtFloodFill(HDC dc, int x, int y, COLORREF color, int type);

// Raster operations.
constexpr uint32_t SRCCOPY = 0x00CC0020, SRCPAINT = 0x00EE0086, SRCAND = 0x008800C6,
                   SRCINVERT = 0x00660046, NOTSRCCOPY = 0x00330008, PATCOPY = 0x00F00021,
                   PATINVERT = 0x005A0049, DSTINVERT = 0x00550009, BLACKNESS = 0x00000042,
                   WHITENESS = 0x00FF0062;
bool PatBlt(HDC dc, int x, int y, int w, int h, uint32_t rop);
// Copies between contexts. From monochrome to colour, 0 bits become the
// destination's text colour and 1 bits its background colour; from colour to
// monochrome, pixels of the source's background colour become 1 (white), all
// others 0 (black).
bool BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, uint32_t rop);

// Text.
bool TextOut(HDC dc, int x, int y, const char* text, int len);
constexpr unsigned ETO_OPAQUE = 2, ETO_CLIPPED = 4;
bool ExtTextOut(HDC dc, int x, int y, unsigned options, const RECT* r, const char* text,
                int len, const int* dx);
SIZE GetTextExtent(HDC dc, const char* text, int len); // logical units
bool GetTextMetrics(HDC dc, TEXTMETRIC* tm);
int GetTextFace(HDC dc, int size, char* out);
constexpr unsigned DT_TOP = 0, DT_LEFT = 0, DT_CENTER = 1, DT_RIGHT = 2, DT_VCENTER = 4,
                   DT_BOTTOM = 8, DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20,
                   DT_EXPANDTABS = 0x40, DT_NOCLIP = 0x100, DT_CALCRECT = 0x400,
                   DT_NOPREFIX = 0x800;
int DrawText(HDC dc, const char* text, int len, RECT* r, unsigned format); // text height

// Printer pages: a context whose device units are the dots of a page of
// widthDots x heightDots at dpiX x dpiY dots an inch, drawn with the same
// mapping, pen, brush, font and text rules as the raster contexts, each page
// becoming a page of one PDF file (vector lines and fills, real text). Text
// is drawn in the compatible manner: a glyph turns only by its font's
// escapement, never by a mirrored mapping. 0 when the file cannot be made.
// With an empty path the context measures but keeps nothing it draws until
// PdfNewDocument gives it a file.
// A printer's device origin is the top left of its printable area, given in
// dots of the page (the whole page when null); drawing is clipped to it.
HDC CreatePdfDC(const std::string& path, int widthDots, int heightDots, int dpiX, int dpiY,
                const RECT* printable = nullptr);
bool PdfNewDocument(HDC dc, const std::string& path); // drops a document in progress
bool PdfEndPage(HDC dc);       // the page in progress becomes a page of the file
bool PdfEndDocument(HDC dc);   // ends a page still drawn on, writes the file out
bool PdfAbortDocument(HDC dc); // drops the document and deletes its file
int PdfPageCount(HDC dc);      // pages ended so far

// Recording: every drawing call on the context is kept with its logical and
// device coordinates, for exact assertions. Pass null to stop.
struct DrawRecord {
    std::string op;
    std::vector<int> logical;
    std::vector<int> device;
    std::string text;
};
void SetRecorder(HDC dc, std::vector<DrawRecord>* out);
// Records the calls of every context that has no recorder of its own (the
// contexts window procedures paint with); null stops.
void RecordAll(std::vector<DrawRecord>* out);

// Saves a rectangle of what a context draws on (device coordinates of its
// surface) as a PNG file; the whole surface when r is null.
bool SaveDCPng(HDC dc, const RECT* r, const std::string& path);
bool SaveScreenPng(const RECT& r, const std::string& path);

} // namespace gdi
