// The objects behind the graphics handles, shared by the files of the layer.
#pragma once
#include "platform/gdi/gdi.h"

#include <cairo.h>
#include <memory>

namespace gdi::impl {

enum class Kind { Pen, Brush, Font, Bitmap, Palette, DC };

struct Surface {
    cairo_surface_t* surf = nullptr;
    int w = 0, h = 0;
    bool mono = false;
    ~Surface();
    uint32_t* row(int y) const;
};

struct RealFont; // a font at one pixel size, gdifont.cpp
void ForgetFont(HFONT font); // its realised sizes, when the font is deleted

// The document behind a printer context: a PDF surface whose user space is
// the printer's dots (gdipdf.cpp).
struct PdfDoc {
    cairo_surface_t* surf = nullptr;
    cairo_t* cr = nullptr;
    std::string path;
    int w = 0, h = 0, dpiX = 0, dpiY = 0;
    RECT area;         // the printable area, dots of the page
    int pages = 0;     // pages ended
    bool drawn = false; // something drawn on the page in progress
    ~PdfDoc();
};

struct State {
    HPEN pen = 0;
    HBRUSH brush = 0;
    HFONT font = 0;
    HBITMAP bitmap = 0;
    HPALETTE palette = 0;
    COLORREF text = 0, bk = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    unsigned align = 0;
    POINT cur;
    int mapMode = MM_TEXT;
    POINT wOrg, vOrg;
    SIZE wExt{1, 1}, vExt{1, 1};
    RECT clip;        // device coordinates of the surface
    bool userClip = false;
};

struct Object {
    Kind kind;
    bool stock = false;
    // pen
    int penStyle = PS_SOLID, penWidth = 1;
    COLORREF color = 0;
    // brush
    bool hollow = false;
    bool pattern = false;
    bool patMono = false;
    uint32_t pat[8][8] = {}; // 0x00RRGGBB, or 0/1 for a monochrome pattern
    // font
    LOGFONT lf;
    std::string file;
    int faceIndex = 0;
    // bitmap
    std::shared_ptr<Surface> surface;
    int selectedIn = 0; // memory contexts holding the bitmap
    // palette
    std::vector<PALETTEENTRY> entries;
    // device context
    State st;
    std::vector<State> saved;
    bool memory = false;
    POINT org;      // device origin on the surface
    RECT base;      // the context's own area (surface coordinates)
    std::vector<DrawRecord>* rec = nullptr;
    std::shared_ptr<PdfDoc> pdf; // a printer context draws here instead of on a surface
};

Object* Get(HGDIOBJ h, Kind k);
HGDIOBJ Add(std::unique_ptr<Object> o);
Surface* SurfaceOf(Object* dc);
std::shared_ptr<Surface> NewSurface(int w, int h, bool mono);

// Colour of a surface pixel (0x00RRGGBB) to and from COLORREF.
inline uint32_t ToPixel(COLORREF c) {
    return 0xFF000000u | (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}
inline COLORREF FromPixel(uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }
uint32_t ForSurface(const Surface* s, COLORREF c); // a monochrome surface takes black or white

// Device coordinates of the surface from logical ones.
POINT ToDevice(const Object* dc, int x, int y);
int ScaleY(const Object* dc, int len); // a logical height as device pixels (magnitude)
void Record(Object* dc, const char* op, std::vector<int> logical, std::vector<int> device,
            const std::string& text = {});

// Pixel writing within the context's clip.
void Plot(Object* dc, Surface* s, int x, int y, uint32_t px);
void PlotClipped(Surface* s, const RECT& clip, int x, int y, uint32_t px);
void FillDevice(Object* dc, const RECT& r, HBRUSH brush); // half-open, surface coordinates

// Vector drawing on a printer context, in device (dot) coordinates with the
// raster rules: a one-dot pen on dot centres, fills half-open.
bool PdfOpen(PdfDoc* doc, const std::string& path); // a new file for the document
void PdfLine(Object* dc, POINT a, POINT b);
enum class PdfShapeKind { Rect, Round, Ellipse };
void PdfShape(Object* dc, const RECT& d, PdfShapeKind kind, int ew, int eh);
void PdfFill(Object* dc, const RECT& d, HBRUSH brush);
void PdfPatBlt(Object* dc, const RECT& d, uint32_t rop);
int PdfCaps(Object* dc, int index);

} // namespace gdi::impl
