// Objects, device contexts, mapping and the raster primitives.
#include "platform/gdi/gdiimpl.h"

#include <cairo-pdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace gdi {
namespace impl {

// The surface is held through shared_ptr, so cairo's reference is dropped once the last holder
// lets go. The null test covers a Surface whose surf was not set.
Surface::~Surface() {
    if (surf) cairo_surface_destroy(surf);
}
// The stride counts bytes, so the offset is added to a byte pointer before the cast. The method
// checks neither y nor x, so callers clip to w and h first.
uint32_t* Surface::row(int y) const {
    unsigned char* data = cairo_image_surface_get_data(surf);
    return reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * cairo_image_surface_get_stride(surf));
}

// Returns null for a size outside 1 to 16384 or when cairo fails. On the failing path the Surface
// already holds cairo's error surface, and its destructor releases it on return.
std::shared_ptr<Surface> NewSurface(int w, int h, bool mono) {
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return nullptr;
    auto s = std::make_shared<Surface>();
    s->surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(s->surf) != CAIRO_STATUS_SUCCESS) return nullptr;
    s->w = w;
    s->h = h;
    s->mono = mono;
    // Cairo requires a flush before its image memory is touched directly, and a mark_dirty
    // afterwards so that it notices the change.
    cairo_surface_flush(s->surf);
    // A new bitmap is black, as Windows' are.
    for (int y = 0; y < h; ++y) std::fill(s->row(y), s->row(y) + w, 0xFF000000u);
    cairo_surface_mark_dirty(s->surf);
    return s;
}

// On a monochrome surface a colour is cut to black or white by the sum of its channels. RGB(128,
// 128, 128) sums to 384 and turns white, while RGB(64, 64, 64) sums to 192 and turns black.
uint32_t ForSurface(const Surface* s, COLORREF c) {
    if (s->mono) {
        unsigned sum = GetRValue(c) + GetGValue(c) + GetBValue(c);
        return sum >= 384 ? 0xFFFFFFFFu : 0xFF000000u;
    }
    return ToPixel(c);
}

namespace {

// A handle is an index into this vector, and an empty slot is a free handle. The vector owns the
// objects through unique_ptr, so an Object pointer stays good when the vector grows and dies when
// its slot is reset.
std::vector<std::unique_ptr<Object>>& table() {
    // Handles start at 0x40: small numbers stand for system colours where a
    // class names its background (COLOR_BTNFACE + 1).
    static std::vector<std::unique_ptr<Object>> t(0x40);
    return t;
}

int g_bits = 24;
// Made on first use at 800 by 600. SetScreenSize puts another surface in its place, and holders of
// the old pointer keep the old surface alive.
std::shared_ptr<Surface>& screen() {
    static std::shared_ptr<Surface> s = NewSurface(800, 600, false);
    return s;
}
HBITMAP g_screenBitmap = 0;

} // namespace

// Every lookup by kind goes through here: zero, a number out of range, a freed slot and a handle
// of another kind all give null. The table keeps ownership of what is returned.
Object* Get(HGDIOBJ h, Kind k) {
    auto& t = table();
    if (h == 0 || h >= t.size() || !t[h] || t[h]->kind != k) return nullptr;
    return t[h].get();
}

// Takes ownership and gives back the handle. The lowest free slot is used first, so the number of
// a deleted object soon names a new one, and a stale handle may then find a different object.
HGDIOBJ Add(std::unique_ptr<Object> o) {
    auto& t = table();
    for (size_t i = 0x40; i < t.size(); ++i) {
        if (!t[i]) {
            t[i] = std::move(o);
            return static_cast<HGDIOBJ>(i);
        }
    }
    // Keeps handles within 16 bits: the largest one given out is 0xFFFE. A full table returns 0,
    // and the object is destroyed with the parameter.
    if (t.size() >= 0xFFFF) return 0;
    t.push_back(std::move(o));
    return static_cast<HGDIOBJ>(t.size() - 1);
}

// Looks the bitmap up by handle on each call, so a context follows when the bitmap's surface is
// replaced, as SetScreenSize does. Null means there is nothing to draw on.
Surface* SurfaceOf(Object* dc) {
    Object* b = Get(dc->st.bitmap, Kind::Bitmap);
    return b ? b->surface.get() : nullptr;
}

// Maps a logical point to surface pixels: subtract the window origin, scale by viewport over
// window extent, then add the viewport origin and the context's origin. With x 10, extents 100 to
// 200, vOrg.x 5 and org.x 30, the result is 20 + 5 + 30 = 55.
POINT ToDevice(const Object* dc, int x, int y) {
    const State& s = dc->st;
    POINT p;
    if (s.mapMode == MM_TEXT) {
        p.x = x - s.wOrg.x + s.vOrg.x;
        p.y = y - s.wOrg.y + s.vOrg.y;
    } else {
        p.x = MulDiv(x - s.wOrg.x, s.vExt.cx, s.wExt.cx) + s.vOrg.x;
        p.y = MulDiv(y - s.wOrg.y, s.vExt.cy, s.wExt.cy) + s.vOrg.y;
    }
    // The context's own origin is added after scaling, so it is a shift in pixels whatever the
    // mapping mode. LPtoDP takes it off again for callers who want coordinates relative to the
    // context.
    p.x += dc->org.x;
    p.y += dc->org.y;
    return p;
}

// Scales a length, so no origin takes part and the sign is dropped. The vertical extents are the
// ones used.
int ScaleY(const Object* dc, int len) {
    const State& s = dc->st;
    if (s.mapMode == MM_TEXT) return std::abs(len);
    return std::abs(MulDiv(len, s.vExt.cy, s.wExt.cy));
}

static std::vector<DrawRecord>* g_recordAll = nullptr;

void Record(Object* dc, const char* op, std::vector<int> logical, std::vector<int> device,
            const std::string& text) {
    // A context's own recorder takes precedence over the one set by RecordAll, so a drawing call
    // is logged in one list at most.
    std::vector<DrawRecord>* out = dc->rec ? dc->rec : g_recordAll;
    if (!out) return;
    // The device values are x, y pairs in surface pixels. They are stored relative to the
    // context's origin, so a record does not depend on where the context lies on its surface.
    // Writing i + 1 < size() keeps an empty list from underflowing the unsigned size.
    std::vector<int> rel = device;
    for (size_t i = 0; i + 1 < rel.size(); i += 2) {
        rel[i] -= dc->org.x;
        rel[i + 1] -= dc->org.y;
    }
    out->push_back(DrawRecord{op, std::move(logical), std::move(rel), text});
}

void PlotClipped(Surface* s, const RECT& clip, int x, int y, uint32_t px) {
    // Both tests are needed: the clip can reach past the surface, for example after SetScreenSize
    // has made the screen smaller under a living context, and row() checks nothing.
    if (x < clip.left || x >= clip.right || y < clip.top || y >= clip.bottom) return;
    if (x < 0 || y < 0 || x >= s->w || y >= s->h) return;
    s->row(y)[x] = px;
}

void Plot(Object* dc, Surface* s, int x, int y, uint32_t px) { PlotClipped(s, dc->st.clip, x, y, px); }

// Gives the brush's pixel at surface position x, y. A solid brush ignores the position, while a
// pattern repeats every 8 pixels, counted from the context's origin so that it moves with the
// context.
static uint32_t BrushPixel(Object* dc, Surface* s, Object* br, int x, int y) {
    if (!br->pattern) return ForSurface(s, br->color);
    // The second + 8 and % 8 bring negative offsets into range, because % keeps the sign in C++:
    // -3 % 8 is -3, which becomes 5.
    int px = ((x - dc->org.x) % 8 + 8) % 8, py = ((y - dc->org.y) % 8 + 8) % 8;
    uint32_t v = br->pat[py][px];
    // A monochrome pattern has no colours of its own: set bits take the context's background
    // colour and clear bits its text colour, read at the time of drawing.
    if (br->patMono) return ForSurface(s, v ? dc->st.bk : dc->st.text);
    return ForSurface(s, FromPixel(v));
}

// Fills a rectangle already in surface pixels, so callers map it first. A document context hands
// it on; otherwise the area is cut to the clip and the surface, which is why the loop can write to
// the row without testing each pixel. A hollow or invalid brush draws nothing.
void FillDevice(Object* dc, const RECT& r, HBRUSH brush) {
    if (dc->pdf) return PdfFill(dc, r, brush);
    Object* br = Get(brush, Kind::Brush);
    Surface* s = SurfaceOf(dc);
    if (!br || br->hollow || !s) return;
    RECT c;
    if (!IntersectRect(&c, &r, &dc->st.clip)) return;
    RECT all{0, 0, s->w, s->h};
    if (!IntersectRect(&c, &c, &all)) return;
    for (int y = c.top; y < c.bottom; ++y) {
        uint32_t* row = s->row(y);
        for (int x = c.left; x < c.right; ++x) row[x] = BrushPixel(dc, s, br, x, y);
    }
}

} // namespace impl

using namespace impl;

// ---- rectangles and arithmetic ----

void SetRect(RECT* r, int l, int t, int rr, int b) { *r = RECT{l, t, rr, b}; }
void SetRectEmpty(RECT* r) { *r = RECT{}; }
// A rectangle turned inside out counts as empty too, not just one of zero width or height.
bool IsRectEmpty(const RECT* r) { return r->right <= r->left || r->bottom <= r->top; }
// Right and bottom lie outside: a rectangle from 0 to 10 holds 0 and 9 but not 10. The clipping
// and filling loops use the same half-open rule.
bool PtInRect(const RECT* r, POINT p) {
    return p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}
// The result is built in a local first, so out may be the same rectangle as a or b, as many
// callers here rely on. Rectangles that merely touch give false and an all-zero out.
bool IntersectRect(RECT* out, const RECT* a, const RECT* b) {
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    if (IsRectEmpty(&r)) {
        *out = RECT{};
        return false;
    }
    *out = r;
    return true;
}
bool UnionRect(RECT* out, const RECT* a, const RECT* b) {
    // An empty operand is left out, so its coordinates cannot stretch the union. When both are
    // empty, out becomes a copy of b and the result is false.
    if (IsRectEmpty(a)) { *out = *b; return !IsRectEmpty(b); }
    if (IsRectEmpty(b)) { *out = *a; return true; }
    *out = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
    return true;
}
void OffsetRect(RECT* r, int dx, int dy) { r->left += dx; r->right += dx; r->top += dy; r->bottom += dy; }
// Negative amounts shrink the rectangle. Shrinking past the middle turns it inside out, which
// IsRectEmpty reports as empty.
void InflateRect(RECT* r, int dx, int dy) { r->left -= dx; r->right += dx; r->top -= dy; r->bottom += dy; }
bool EqualRect(const RECT* a, const RECT* b) {
    return a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

// Computes a * b / c through a 64-bit product, rounding halves away from zero: 7 * 1 / 2 gives 4
// and -7 * 1 / 2 gives -4. A zero divisor or a result beyond int gives -1, which cannot be told
// from a true -1.
int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    int64_t p = static_cast<int64_t>(a) * b;
    int64_t half = (c < 0 ? -static_cast<int64_t>(c) : c) / 2;
    bool neg = (p < 0) != (c < 0);
    // The division works on magnitudes and the sign is put back afterwards. Adding half to a
    // negative product would round the other way, since integer division truncates towards zero.
    int64_t ap = p < 0 ? -p : p, ac = c < 0 ? -static_cast<int64_t>(c) : c;
    int64_t q = (ap + half) / ac;
    if (neg) q = -q;
    if (q > INT32_MAX || q < INT32_MIN) return -1;
    return static_cast<int>(q);
}

// ---- objects ----

static HGDIOBJ Stock(int which) {
    // Stock objects are made once and found by index. Their stock flag makes DeleteObject refuse
    // them and keeps them out of GdiObjectCount. Brushes, pens, the palette and the bitmap are
    // made together on the first call; fonts wait until one is asked for.
    static HGDIOBJ handles[17] = {};
    static bool made = false;
    if (!made) {
        made = true;
        auto brush = [](COLORREF c, bool hollow) {
            auto o = std::make_unique<Object>();
            o->kind = Kind::Brush;
            o->stock = true;
            o->color = c;
            o->hollow = hollow;
            return Add(std::move(o));
        };
        auto pen = [](COLORREF c, int style) {
            auto o = std::make_unique<Object>();
            o->kind = Kind::Pen;
            o->stock = true;
            o->color = c;
            o->penStyle = style;
            return Add(std::move(o));
        };
        handles[WHITE_BRUSH] = brush(RGB(255, 255, 255), false);
        handles[LTGRAY_BRUSH] = brush(RGB(192, 192, 192), false);
        handles[GRAY_BRUSH] = brush(RGB(128, 128, 128), false);
        handles[DKGRAY_BRUSH] = brush(RGB(64, 64, 64), false);
        handles[BLACK_BRUSH] = brush(0, false);
        handles[NULL_BRUSH] = brush(0, true);
        handles[WHITE_PEN] = pen(RGB(255, 255, 255), PS_SOLID);
        handles[BLACK_PEN] = pen(0, PS_SOLID);
        handles[NULL_PEN] = pen(0, PS_NULL);
        auto pal = std::make_unique<Object>();
        pal->kind = Kind::Palette;
        pal->stock = true;
        handles[DEFAULT_PALETTE] = Add(std::move(pal));
        auto bmp = std::make_unique<Object>();
        bmp->kind = Kind::Bitmap;
        bmp->stock = true;
        // This bitmap is monochrome, so CreateCompatibleBitmap on a memory context with nothing
        // else selected gives a monochrome bitmap too. For colour, pass a context that holds a
        // colour surface.
        bmp->surface = NewSurface(1, 1, true);
        handles[9] = Add(std::move(bmp)); // the bitmap a new memory context holds
    }
    if (which == SYSTEM_FONT || which == ANSI_VAR_FONT || which == ANSI_FIXED_FONT ||
        which == SYSTEM_FIXED_FONT) {
        // A handle of 0 means not made yet, so a font whose creation failed is tried again on the
        // next request.
        if (!handles[which]) {
            LOGFONT lf;
            if (which == SYSTEM_FONT) {
                // In a LOGFONT a positive height is that of the character cell, and a negative
                // one, as below, that of the characters themselves.
                lf.lfHeight = 16;
                lf.lfWeight = FW_BOLD;
                std::strcpy(lf.lfFaceName, "System");
            } else if (which == ANSI_VAR_FONT) {
                lf.lfHeight = -11;
                std::strcpy(lf.lfFaceName, "MS Sans Serif");
            } else {
                lf.lfHeight = 16;
                lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
                std::strcpy(lf.lfFaceName, "Courier New");
            }
            handles[which] = CreateFontIndirect(&lf);
            // CreateFontIndirect is the ordinary way to make a font, so the stock mark has to be
            // added to the object afterwards.
            if (Object* f = Get(handles[which], Kind::Font)) f->stock = true;
        }
    }
    // An index outside the array gives 0, as does a slot within it that no stock object fills.
    if (which < 0 || which > 16) return 0;
    return handles[which];
}

// Slot 9 is the private bitmap for memory contexts, so callers asking for it by number get 0.
HGDIOBJ GetStockObject(int which) { return which == 9 ? 0 : Stock(which); }

HPEN CreatePen(int style, int width, COLORREF color) {
    auto o = std::make_unique<Object>();
    o->kind = Kind::Pen;
    o->penStyle = style;
    // A width of 0 or less becomes one pixel. PenDraw uses the width for solid pens and draws the
    // other styles one pixel wide.
    o->penWidth = width < 1 ? 1 : width;
    o->color = color;
    return Add(std::move(o));
}

HBRUSH CreateSolidBrush(COLORREF color) {
    auto o = std::make_unique<Object>();
    o->kind = Kind::Brush;
    o->color = color;
    return Add(std::move(o));
}

// The top left 8 by 8 pixels are copied into the brush, so the bitmap may be changed or deleted
// afterwards. A smaller bitmap is repeated by the modulo: with a width of 2, column 5 reads column
// 1.
HBRUSH CreatePatternBrush(HBITMAP bitmap) {
    Object* b = Get(bitmap, Kind::Bitmap);
    if (!b || !b->surface) return 0;
    auto o = std::make_unique<Object>();
    o->kind = Kind::Brush;
    o->pattern = true;
    o->patMono = b->surface->mono;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            // The mask takes off the filler byte. Without it a black pixel, stored as 0xFF000000,
            // would count as set in a monochrome pattern.
            uint32_t p = b->surface->row(y % b->surface->h)[x % b->surface->w] & 0xFFFFFF;
            o->pat[y][x] = o->patMono ? (p ? 1 : 0) : p;
        }
    return Add(std::move(o));
}

HBITMAP CreateBitmap(int width, int height, int planes, int bitsPerPixel, const void* bits) {
    // A bitmap is either monochrome or colour: any product of planes and bits other than 1 gives a
    // colour surface.
    bool mono = planes * bitsPerPixel == 1;
    auto s = NewSurface(width, height, mono);
    if (!s) return 0;
    if (bits && mono) {
        // Rows of bits padded to 16 bits, the first bit the leftmost pixel.
        const unsigned char* p = static_cast<const unsigned char*>(bits);
        // The stride is in bytes: a width of 1 to 16 takes 2 and a width of 17 takes 4. Pixel 10
        // of a row is in byte 1 under the mask 0x80 >> 2, which is 0x20.
        int stride = ((width + 15) / 16) * 2;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                s->row(y)[x] = (p[y * stride + x / 8] & (0x80 >> (x % 8))) ? 0xFFFFFFFFu : 0xFF000000u;
    } else if (bits && planes * bitsPerPixel == 32) {
        // One 32-bit value a pixel, 0x00RRGGBB, rows from the top.
        const uint32_t* p = static_cast<const uint32_t*>(bits);
        // The top byte of the input is discarded and set to 0xFF, as it is for pixels written
        // elsewhere, so input that differs only in that byte gives the same surface.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) s->row(y)[x] = 0xFF000000u | (p[static_cast<size_t>(y) * width + x] & 0xFFFFFF);
        cairo_surface_mark_dirty(s->surf);
    }
    auto o = std::make_unique<Object>();
    o->kind = Kind::Bitmap;
    o->surface = s;
    return Add(std::move(o));
}

// Takes the kind of surface from what the context holds at the moment, not from the kind of
// context. The new bitmap is not selected; the caller owns its handle.
HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return 0;
    Surface* s = SurfaceOf(dc);
    return CreateBitmap(width, height, 1, s && s->mono ? 1 : 32, nullptr);
}

// Answers for bitmaps and fonts and gives 0 for other kinds. The buffer must hold the whole
// structure; a shorter one gets nothing rather than a part. The return value is the number of
// bytes written.
int GetObject(HGDIOBJ obj, int size, void* out) {
    if (Object* b = Get(obj, Kind::Bitmap)) {
        if (!out || size < static_cast<int>(sizeof(BITMAP))) return 0;
        BITMAP bm;
        bm.bmWidth = b->surface->w;
        bm.bmHeight = b->surface->h;
        // Reports 32 bits for colour whatever SetDisplayBitsPerPixel was given, since that setting
        // is read by GetDeviceCaps.
        bm.bmBitsPixel = b->surface->mono ? 1 : 32;
        std::memcpy(out, &bm, sizeof bm);
        return sizeof bm;
    }
    if (Object* f = Get(obj, Kind::Font)) {
        if (!out || size < static_cast<int>(sizeof(LOGFONT))) return 0;
        std::memcpy(out, &f->lf, sizeof(LOGFONT));
        return sizeof(LOGFONT);
    }
    return 0;
}

COLORREF GetBitmapPixel(HBITMAP bmp, int x, int y) {
    Object* b = Get(bmp, Kind::Bitmap);
    if (!b || x < 0 || y < 0 || x >= b->surface->w || y >= b->surface->h) return CLR_INVALID;
    return FromPixel(b->surface->row(y)[x]);
}

// The rectangle is in surface pixels and is cut to the surface; if nothing is left, no file is
// written and the result is false.
static bool SavePng(Surface* s, RECT r, const std::string& path) {
    RECT all{0, 0, s->w, s->h};
    if (!IntersectRect(&r, &r, &all)) return false;
    // Drawing writes pixels through row(), behind cairo's back, so cairo is told of the change
    // before it reads the surface as a source.
    cairo_surface_mark_dirty(s->surf);
    cairo_surface_t* part = cairo_surface_create_for_rectangle(s->surf, r.left, r.top,
                                                               r.right - r.left, r.bottom - r.top);
    // The part is a view into the larger surface. Painting it at 0, 0 on an image of its own size
    // makes the picture hold the chosen area and nothing around it.
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_RGB24, r.right - r.left, r.bottom - r.top);
    cairo_t* cr = cairo_create(copy);
    cairo_set_source_surface(cr, part, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(copy, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(copy);
    cairo_surface_destroy(part);
    return ok;
}

bool SaveBitmapPng(HBITMAP bmp, const std::string& path) {
    Object* b = Get(bmp, Kind::Bitmap);
    if (!b) return false;
    return SavePng(b->surface.get(), RECT{0, 0, b->surface->w, b->surface->h}, path);
}

HPALETTE CreatePalette(const PALETTEENTRY* entries, int count) {
    if (!entries || count <= 0 || count > 256) return 0;
    auto o = std::make_unique<Object>();
    o->kind = Kind::Palette;
    o->entries.assign(entries, entries + count);
    return Add(std::move(o));
}

HPALETTE SelectPalette(HDC hdc, HPALETTE pal, bool) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !Get(pal, Kind::Palette)) return 0;
    // A context on which no palette was selected reports the default one, so the caller can always
    // hand the result back to SelectPalette. The last argument has no effect.
    HPALETTE old = dc->st.palette ? dc->st.palette : Stock(DEFAULT_PALETTE);
    dc->st.palette = pal;
    return old;
}

unsigned RealizePalette(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return 0;
    // Realizing changes no pixels and no colours here: the call is logged with the palette's
    // handle, and 0 says that no entries were remapped.
    Record(dc, "RealizePalette", {dc->st.palette}, {});
    return 0;
}

// RealizePalette keeps no state, so there is nothing to reset.
void UnrealizeObject(HGDIOBJ) {}

int GetPaletteEntries(HPALETTE pal, int start, int count, PALETTEENTRY* out) {
    Object* p = Get(pal, Kind::Palette);
    if (!p || start < 0 || count < 0) return 0;
    int n = 0;
    // Stops at the end of the palette and returns what was copied: from 250, asking for 10 of 256
    // entries gives 6. The caller's array must have room for count entries.
    for (int i = start; i < start + count && i < static_cast<int>(p->entries.size()); ++i)
        out[n++] = p->entries[i];
    return n;
}

// Walks the whole table for a context whose current state names the handle. DeleteObject depends
// on it to avoid taking away an object that is selected.
static bool InUse(HGDIOBJ h) {
    for (auto& o : table()) {
        if (!o || o->kind != Kind::DC) continue;
        const State& s = o->st;
        if (s.pen == h || s.brush == h || s.font == h || s.bitmap == h || s.palette == h) return true;
    }
    return false;
}

// Contexts are refused because DeleteDC handles them. A selected object is refused as well, so the
// caller must first select the old one back; a false result leaves the object alive.
bool DeleteObject(HGDIOBJ obj) {
    auto& t = table();
    if (obj == 0 || obj >= t.size() || !t[obj] || t[obj]->kind == Kind::DC) return false;
    if (t[obj]->stock || InUse(obj)) return false;
    // ForgetFont runs while the handle still names this font. Once the slot is empty, Add may give
    // the same number to another object.
    if (t[obj]->kind == Kind::Font) ForgetFont(obj);
    t[obj].reset();
    return true;
}

bool IsGdiObject(HGDIOBJ obj) {
    auto& t = table();
    return obj != 0 && obj < t.size() && t[obj];
}

// Contexts and stock objects are left out, but the private bitmap of a document context counts
// until DeleteDC frees it.
unsigned GdiObjectCount() {
    unsigned n = 0;
    for (auto& o : table())
        if (o && !o->stock && o->kind != Kind::DC) ++n;
    return n;
}

// The object's kind decides which slot it goes into, so one call serves pens, brushes, fonts and
// bitmaps. The previous handle comes back for the caller to restore later; 0 means nothing was
// selected. Palettes go through SelectPalette.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj) {
    Object* dc = Get(hdc, Kind::DC);
    auto& t = table();
    if (!dc || obj == 0 || obj >= t.size() || !t[obj]) return 0;
    Object* o = t[obj].get();
    HGDIOBJ old = 0;
    switch (o->kind) {
    case Kind::Pen: old = dc->st.pen; dc->st.pen = obj; break;
    case Kind::Brush: old = dc->st.brush; dc->st.brush = obj; break;
    case Kind::Font: old = dc->st.font; dc->st.font = obj; break;
    case Kind::Bitmap: {
        // A screen or document context keeps its own bitmap, so drawing cannot be led to another
        // surface through it.
        if (!dc->memory) return 0;
        old = dc->st.bitmap;
        dc->st.bitmap = obj;
        // The base and clip take the size of the new bitmap. Without this a fresh memory context
        // would keep its 1 by 1 clip and nearly all drawing would be cut away. A clip set earlier
        // is lost, so select the bitmap before clipping.
        dc->base = RECT{0, 0, o->surface->w, o->surface->h};
        dc->st.clip = dc->base;
        dc->st.userClip = false;
        break;
    }
    default: return 0;
    }
    return old;
}

// ---- device contexts ----

static HDC NewDC(HBITMAP bitmap, bool memory, POINT org, RECT clip) {
    // Each context starts with a black pen, a white brush and the system font, all stock, so there
    // are valid handles to return at the first SelectObject. The clip starts out equal to the
    // base.
    auto o = std::make_unique<Object>();
    o->kind = Kind::DC;
    o->memory = memory;
    o->org = org;
    o->base = clip;
    o->st.clip = clip;
    o->st.pen = Stock(BLACK_PEN);
    o->st.brush = Stock(WHITE_BRUSH);
    o->st.font = Stock(SYSTEM_FONT);
    o->st.bitmap = bitmap;
    return Add(std::move(o));
}

HDC CreatePdfDC(const std::string& path, int widthDots, int heightDots, int dpiX, int dpiY,
                const RECT* printable) {
    if (widthDots <= 0 || heightDots <= 0 || dpiX <= 0 || dpiY <= 0) return 0;
    auto doc = std::make_shared<PdfDoc>();
    doc->w = widthDots;
    doc->h = heightDots;
    doc->dpiX = dpiX;
    doc->dpiY = dpiY;
    // An empty path skips opening a file, yet the context is still created with its document.
    if (!path.empty() && !PdfOpen(doc.get(), path)) return 0;
    // The context's own bitmap is a single dot that nothing is drawn on: the
    // page's drawing goes to the document.
    auto bmp = std::make_unique<Object>();
    bmp->kind = Kind::Bitmap;
    bmp->surface = NewSurface(1, 1, false);
    HBITMAP b = Add(std::move(bmp));
    RECT area{0, 0, widthDots, heightDots};
    // The drawing area is the page cut to the printable part, and its corner becomes the context's
    // origin. With a printable area starting at 50, 50, logical 0, 0 lands on dot 50, 50 until the
    // mapping is changed.
    if (printable) IntersectRect(&area, printable, &area);
    doc->area = area;
    HDC hdc = NewDC(b, false, POINT{area.left, area.top}, area);
    // The document is attached last, since NewDC knows nothing of it. From then on the pdf pointer
    // is what the drawing functions test to leave the raster path.
    if (Object* dc = Get(hdc, Kind::DC)) dc->pdf = doc;
    return hdc;
}

HDC CreateCompatibleDC(HDC) {
    // The argument is ignored: the context starts on the shared 1 by 1 stock bitmap, and a bitmap
    // must be selected before drawing is of use.
    return NewDC(Stock(9), true, POINT{0, 0}, RECT{0, 0, 1, 1});
}

bool DeleteDC(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return false;
    // A document context made its own bitmap and must free it. The handle is noted first and the
    // context is removed before DeleteObject runs, because that refuses a bitmap which a context
    // still holds.
    HBITMAP own = dc->pdf ? dc->st.bitmap : 0;
    table()[hdc].reset();
    if (own) DeleteObject(own);
    return true;
}

int SaveDC(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return 0;
    // Copies the whole state: selected handles, mapping, colours, clip and position. The returned
    // level counts from 1 and is what RestoreDC takes.
    dc->saved.push_back(dc->st);
    return static_cast<int>(dc->saved.size());
}

bool RestoreDC(HDC hdc, int level) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return false;
    int n = static_cast<int>(dc->saved.size());
    // Negative levels count back from the newest: with 3 saved states, -1 becomes 3 and -3 becomes
    // 1. Zero and levels past either end are refused and change nothing.
    if (level < 0) level = n + 1 + level;
    if (level < 1 || level > n) return false;
    HBITMAP keep = dc->st.bitmap;
    dc->st = dc->saved[level - 1];
    // A context that is not a memory one keeps the bitmap it has now, whatever the saved state
    // says.
    if (!dc->memory) dc->st.bitmap = keep;
    // The restored state and all those saved after it are dropped, so the same level cannot be
    // restored twice.
    dc->saved.resize(level - 1);
    return true;
}

void SetScreenSize(int width, int height) {
    auto s = NewSurface(width, height, false);
    // A size that NewSurface refuses leaves the present screen as it was.
    if (!s) return;
    screen() = s;
    // Screen contexts hold the bitmap's handle, so swapping the surface inside the bitmap moves
    // them to the new, black screen. Their clips are not recomputed.
    if (Object* b = Get(g_screenBitmap, Kind::Bitmap)) b->surface = s;
}

// Made on first use and marked stock, so it can be neither deleted nor counted as a program's own
// object.
HBITMAP ScreenBitmap() {
    if (!g_screenBitmap) {
        auto o = std::make_unique<Object>();
        o->kind = Kind::Bitmap;
        o->stock = true;
        o->surface = screen();
        g_screenBitmap = Add(std::move(o));
    }
    return g_screenBitmap;
}

HDC CreateScreenDC(int x, int y, const RECT& clip) {
    RECT all{0, 0, screen()->w, screen()->h}, c;
    // x and y place logical 0, 0 on the screen, while the clip is in screen pixels. A clip wholly
    // off the screen becomes empty, and the context then draws nothing.
    IntersectRect(&c, &clip, &all);
    return NewDC(ScreenBitmap(), false, POINT{x, y}, c);
}

void SetBaseClip(HDC hdc, const RECT& clip) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return;
    RECT c;
    // The base can only get smaller this way, since the new clip is cut with the old one. A later
    // SelectClipRect with null returns to this narrower base, not to the first one.
    IntersectRect(&c, &clip, &dc->base);
    dc->base = c;
    dc->st.clip = c;
}

POINT GetDCOrg(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    return dc ? dc->org : POINT{};
}

// Depths other than 4 and 8 are taken as 24. The setting changes what GetDeviceCaps reports; the
// surfaces keep their format.
void SetDisplayBitsPerPixel(int bits) { g_bits = (bits == 4 || bits == 8) ? bits : 24; }

int GetDeviceCaps(HDC hdc, int index) {
    Object* dc = Get(hdc, Kind::DC);
    if (dc && dc->pdf) return PdfCaps(dc, index);
    Surface* s = dc ? SurfaceOf(dc) : nullptr;
    // Monochrome is reported for a memory context alone, while others follow the display setting.
    bool mono = s && s->mono && dc->memory;
    int bits = mono ? 1 : g_bits;
    switch (index) {
    // A screen context reports the whole screen even when its clip is a small part of it, and a
    // memory context reports its bitmap's size.
    case HORZRES: return dc && !dc->memory ? screen()->w : (s ? s->w : 0);
    case VERTRES: return dc && !dc->memory ? screen()->h : (s ? s->h : 0);
    case BITSPIXEL: return bits;
    case PLANES: return 1;
    // At 8 bits the answer is 20, the colours the system reserves, while SIZEPALETTE gives the
    // full 256. Depths with no such limit give -1.
    case NUMCOLORS: return bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 20 : -1;
    case RASTERCAPS: return bits == 8 ? RC_PALETTE : 0;
    case LOGPIXELSX: case LOGPIXELSY: return 96;
    case SIZEPALETTE: return bits == 8 ? 256 : 0;
    default: return 0;
    }
}

// ---- mapping ----

static void FixIsotropic(State& s) {
    // Trims the viewport extent so that both directions have one scale. The trimmed value replaces
    // what was asked for, so order matters: set the window extent before the viewport extent, or
    // the viewport is trimmed against the old window.
    if (s.mapMode != MM_ISOTROPIC || s.wExt.cx == 0 || s.wExt.cy == 0) return;
    // The scale of the smaller of the two is kept in both directions; the
    // signs of the extents stay.
    double sx = std::fabs(static_cast<double>(s.vExt.cx) / s.wExt.cx);
    // For a window of 100 by 100 and a viewport of 200 by 50 the scales are 2 and 0.5. The smaller
    // one wins, and the viewport becomes 50 by 50.
    double sy = std::fabs(static_cast<double>(s.vExt.cy) / s.wExt.cy);
    if (sx < sy) {
        int v = MulDiv(std::abs(s.wExt.cy), std::abs(s.vExt.cx), std::abs(s.wExt.cx));
        s.vExt.cy = s.vExt.cy < 0 ? -v : v;
    } else if (sy < sx) {
        int v = MulDiv(std::abs(s.wExt.cx), std::abs(s.vExt.cy), std::abs(s.wExt.cy));
        s.vExt.cx = s.vExt.cx < 0 ? -v : v;
    }
}

int SetMapMode(HDC hdc, int mode) {
    Object* dc = Get(hdc, Kind::DC);
    // An unsupported mode or a bad handle returns 0 and leaves the mode as it was.
    if (!dc || (mode != MM_TEXT && mode != MM_ISOTROPIC && mode != MM_ANISOTROPIC)) return 0;
    int old = dc->st.mapMode;
    dc->st.mapMode = mode;
    if (mode == MM_TEXT) {
        // Going back to MM_TEXT clears the scale, so a later scaled mode starts from 1 to 1. The
        // origins are kept.
        dc->st.wExt = SIZE{1, 1};
        dc->st.vExt = SIZE{1, 1};
    }
    return old;
}

POINT GetWindowOrg(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    return dc ? dc->st.wOrg : POINT{};
}
SIZE GetWindowExt(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    return dc ? dc->st.wExt : SIZE{};
}
POINT GetViewportOrg(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    return dc ? dc->st.vOrg : POINT{};
}
SIZE GetViewportExt(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    return dc ? dc->st.vExt : SIZE{};
}

int GetMapMode(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    return dc ? dc->st.mapMode : 0;
}

// The window origin is logical and is subtracted before scaling; SetViewportOrg takes pixels,
// added after it. Both work in MM_TEXT as well, unlike the extents.
POINT SetWindowOrg(HDC hdc, int x, int y) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return {};
    POINT old = dc->st.wOrg;
    dc->st.wOrg = POINT{x, y};
    return old;
}

SIZE SetWindowExt(HDC hdc, int x, int y) {
    Object* dc = Get(hdc, Kind::DC);
    // MM_TEXT has no scale to set, and a zero extent would become a zero divisor in ToDevice or
    // DPtoLP. Both are refused with an empty SIZE and no change.
    if (!dc || dc->st.mapMode == MM_TEXT || x == 0 || y == 0) return {};
    SIZE old = dc->st.wExt;
    dc->st.wExt = SIZE{x, y};
    FixIsotropic(dc->st);
    return old;
}

POINT SetViewportOrg(HDC hdc, int x, int y) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return {};
    POINT old = dc->st.vOrg;
    dc->st.vOrg = POINT{x, y};
    return old;
}

SIZE SetViewportExt(HDC hdc, int x, int y) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || dc->st.mapMode == MM_TEXT || x == 0 || y == 0) return {};
    SIZE old = dc->st.vExt;
    dc->st.vExt = SIZE{x, y};
    // This is where an isotropic viewport may come out smaller than asked, so read it back with
    // GetViewportExt before centring anything in it.
    FixIsotropic(dc->st);
    return old;
}

bool LPtoDP(HDC hdc, POINT* pts, int count) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return false;
    for (int i = 0; i < count; ++i) {
        POINT p = ToDevice(dc, pts[i].x, pts[i].y);
        // ToDevice gives surface pixels; taking off the context's origin leaves coordinates
        // relative to the context, which DPtoLP expects.
        pts[i] = POINT{p.x - dc->org.x, p.y - dc->org.y};
    }
    return true;
}

// Undoes the mapping in reverse order, on points relative to the context. Rounding can keep a
// round trip from being exact: with a window of 100 and a viewport of 50, logical 1 becomes device
// 1, which comes back as 2.
bool DPtoLP(HDC hdc, POINT* pts, int count) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return false;
    const State& s = dc->st;
    for (int i = 0; i < count; ++i) {
        if (s.mapMode == MM_TEXT) {
            pts[i].x = pts[i].x - s.vOrg.x + s.wOrg.x;
            pts[i].y = pts[i].y - s.vOrg.y + s.wOrg.y;
        } else {
            pts[i].x = MulDiv(pts[i].x - s.vOrg.x, s.wExt.cx, s.vExt.cx) + s.wOrg.x;
            pts[i].y = MulDiv(pts[i].y - s.vOrg.y, s.wExt.cy, s.vExt.cy) + s.wOrg.y;
        }
    }
    return true;
}

// ---- attributes ----

#define CV_ATTR(SETN, GETN, type, field)                                                      \
    type SETN(HDC hdc, type v) {                                                              \
        Object* dc = impl::Get(hdc, Kind::DC);                                                \
        if (!dc) return type{};                                                               \
        type old = dc->st.field;                                                              \
        dc->st.field = v;                                                                     \
        return old;                                                                           \
    }                                                                                         \
    type GETN(HDC hdc) {                                                                      \
        Object* dc = impl::Get(hdc, Kind::DC);                                                \
        return dc ? dc->st.field : type{};                                                    \
    }
// Each of these lines makes a setter that returns the old value and a getter. Values are stored
// without checks, and a bad handle gives zero, which for a colour looks the same as black.
CV_ATTR(SetTextColor, GetTextColor, COLORREF, text)
CV_ATTR(SetBkColor, GetBkColor, COLORREF, bk)
CV_ATTR(SetBkMode, GetBkMode, int, bkMode)
CV_ATTR(SetTextAlign, GetTextAlign, unsigned, align)
#undef CV_ATTR

// ---- clipping ----

static RECT DeviceRect(Object* dc, int l, int t, int r, int b) {
    // Maps two opposite corners and sorts them. An extent with a negative sign flips an axis: y
    // from 0 to 10 may map to 0 and -10, and the sorted result has top -10 and bottom 0.
    POINT a = ToDevice(dc, l, t), c = ToDevice(dc, r, b);
    return RECT{std::min(a.x, c.x), std::min(a.y, c.y), std::max(a.x, c.x), std::max(a.y, c.y)};
}

// Takes logical coordinates and can only narrow the clip. To widen it again, call SelectClipRect
// or restore a saved state.
int IntersectClipRect(HDC hdc, int l, int t, int r, int b) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return ERROR_REGION;
    RECT d = DeviceRect(dc, l, t, r, b);
    IntersectRect(&dc->st.clip, &dc->st.clip, &d);
    dc->st.userClip = true;
    return IsRectEmpty(&dc->st.clip) ? NULLREGION : SIMPLEREGION;
}

int SelectClipRect(HDC hdc, const RECT* r) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return ERROR_REGION;
    // Starts again from the base, so the new clip replaces the earlier one instead of narrowing
    // it, yet cannot reach outside the base. Null stops here and leaves the full base.
    dc->st.clip = dc->base;
    dc->st.userClip = false;
    if (r) {
        // The rectangle is in pixels relative to the context, not logical units, so the origin is
        // added and no scaling is done.
        RECT d = RECT{r->left + dc->org.x, r->top + dc->org.y, r->right + dc->org.x, r->bottom + dc->org.y};
        IntersectRect(&dc->st.clip, &dc->st.clip, &d);
        dc->st.userClip = true;
    }
    return IsRectEmpty(&dc->st.clip) ? NULLREGION : SIMPLEREGION;
}

int GetClipBox(HDC hdc, RECT* r) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !r) return ERROR_REGION;
    // The clip is kept in surface pixels, so the origin comes off before DPtoLP makes the corners
    // logical. The corners are then sorted, since a flipped axis swaps them.
    POINT pts[2] = {{dc->st.clip.left - dc->org.x, dc->st.clip.top - dc->org.y},
                    {dc->st.clip.right - dc->org.x, dc->st.clip.bottom - dc->org.y}};
    DPtoLP(hdc, pts, 2);
    *r = RECT{std::min(pts[0].x, pts[1].x), std::min(pts[0].y, pts[1].y), std::max(pts[0].x, pts[1].x),
              std::max(pts[0].y, pts[1].y)};
    return IsRectEmpty(&dc->st.clip) ? NULLREGION : SIMPLEREGION;
}

// ---- lines ----

namespace {

// The pointers are borrowed for one drawing call. The step count lives in the object, so a dotted
// or dashed pattern runs on round the corners when one PenDraw draws several lines.
struct PenDraw {
    Object* dc;
    Surface* s;
    Object* pen;
    int step = 0; // position along a styled line
    void dot(int x, int y) {
        if (!pen || pen->penStyle == PS_NULL) return;
        bool on = true;
        if (pen->penStyle == PS_DOT) on = (step % 2) == 0;
        else if (pen->penStyle == PS_DASH) on = (step % 24) < 18;
        ++step;
        uint32_t px;
        if (on) px = ForSurface(s, pen->color);
        else if (dc->st.bkMode == OPAQUE) px = ForSurface(s, dc->st.bk);
        else return;
        int w = pen->penStyle == PS_SOLID ? pen->penWidth : 1;
        // Centres a square block on the point: width 3 covers -1 to 1, and an even width leans to
        // the upper left, so that 2 covers -1 and 0.
        int lo = -(w / 2), hi = lo + w;
        for (int dy = lo; dy < hi; ++dy)
            for (int dx = lo; dx < hi; ++dx) Plot(dc, s, x + dx, y + dy, px);
    }
    // Bresenham from a to b, b left out.
    void line(POINT a, POINT b) {
        // dy is kept negative, so one error value serves all slopes. From 0, 0 to 2, 1 the error
        // starts at 1, and the pixels drawn are 0, 0 and 1, 1. A line from a point to itself draws
        // nothing.
        int dx = std::abs(b.x - a.x), dy = -std::abs(b.y - a.y);
        int sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
        int err = dx + dy, x = a.x, y = a.y;
        while (x != b.x || y != b.y) {
            dot(x, y);
            int e2 = 2 * err;
            if (e2 >= dy) { err += dy; x += sx; }
            if (e2 <= dx) { err += dx; y += sy; }
        }
    }
};

PenDraw MakePen(Object* dc) {
    return PenDraw{dc, SurfaceOf(dc), Get(dc->st.pen, Kind::Pen)};
}

} // namespace

bool MoveTo(HDC hdc, int x, int y) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc) return false;
    // The position is kept in logical units and mapped when LineTo runs, so a change of mapping in
    // between moves the start of the line.
    dc->st.cur = POINT{x, y};
    return true;
}

POINT GetCurrentPosition(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    return dc ? dc->st.cur : POINT{};
}

// The end point is not drawn, so lines in a chain do not paint the shared corner twice, and the
// last pixel of a chain stays untouched. The position still moves to the end point.
bool LineTo(HDC hdc, int x, int y) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !SurfaceOf(dc)) return false;
    POINT a = ToDevice(dc, dc->st.cur.x, dc->st.cur.y), b = ToDevice(dc, x, y);
    Record(dc, "LineTo", {dc->st.cur.x, dc->st.cur.y, x, y}, {a.x, a.y, b.x, b.y});
    if (dc->pdf) {
        PdfLine(dc, a, b);
        dc->st.cur = POINT{x, y};
        return true;
    }
    // The pen writes pixels directly, so cairo is flushed before and told of the change after.
    cairo_surface_flush(SurfaceOf(dc)->surf);
    MakePen(dc).line(a, b);
    cairo_surface_mark_dirty(SurfaceOf(dc)->surf);
    dc->st.cur = POINT{x, y};
    return true;
}

bool Polyline(HDC hdc, const POINT* pts, int count) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !SurfaceOf(dc) || !pts || count < 2) return false;
    // One pen object for all the segments keeps the dash pattern running through the corners. The
    // current position is neither used nor moved.
    PenDraw p = MakePen(dc);
    for (int i = 0; i + 1 < count; ++i)
        p.line(ToDevice(dc, pts[i].x, pts[i].y), ToDevice(dc, pts[i + 1].x, pts[i + 1].y));
    Record(dc, "Polyline", {count}, {});
    return true;
}

// ---- shapes ----

namespace {

// Fills the pixels of [box) for which inside(x, y) holds with the brush and
// outlines them (those with a 4-neighbour outside) with the pen.
template <typename Inside>
void Shape(Object* dc, const RECT& box, Inside inside) {
    Surface* s = SurfaceOf(dc);
    Object* br = Get(dc->st.brush, Kind::Brush);
    Object* pen = Get(dc->st.pen, Kind::Pen);
    // The outline is one pixel wide and unbroken whatever the pen's width or style; only PS_NULL
    // turns it off, and the edge pixels are then filled with the brush.
    bool outline = pen && pen->penStyle != PS_NULL;
    for (int y = box.top; y < box.bottom; ++y) {
        for (int x = box.left; x < box.right; ++x) {
            if (!inside(x, y)) continue;
            // The test is also called for points just outside the box, so inside() must answer
            // false there by itself or that side gets no outline.
            bool edge = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
            if (edge && outline) Plot(dc, s, x, y, ForSurface(s, pen->color));
            else if (br && !br->hollow) Plot(dc, s, x, y, BrushPixel(dc, s, br, x, y));
        }
    }
}

} // namespace

bool Rectangle(HDC hdc, int l, int t, int r, int b) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !SurfaceOf(dc)) return false;
    RECT d = DeviceRect(dc, l, t, r, b);
    Record(dc, "Rectangle", {l, t, r, b}, {d.left, d.top, d.right, d.bottom});
    // The comma runs the document call, which gives no value used here, and then returns true.
    if (dc->pdf) return PdfShape(dc, d, PdfShapeKind::Rect, 0, 0), true;
    Shape(dc, d, [&](int x, int y) { return x >= d.left && x < d.right && y >= d.top && y < d.bottom; });
    return true;
}

bool RoundRect(HDC hdc, int l, int t, int r, int b, int ew, int eh) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !SurfaceOf(dc)) return false;
    RECT d = DeviceRect(dc, l, t, r, b);
    Record(dc, "RoundRect", {l, t, r, b, ew, eh}, {d.left, d.top, d.right, d.bottom});
    if (dc->pdf) return PdfShape(dc, d, PdfShapeKind::Round, ScaleY(dc, ew), ScaleY(dc, eh)), true;
    // The corner sizes are capped at the box and halved: with a box 100 wide and ew 20, rx is 10.
    // The floor of 1.0 keeps the division below from meeting zero.
    double rx = std::max(1.0, std::min(ew, d.right - d.left) / 2.0);
    double ry = std::max(1.0, std::min(eh, d.bottom - d.top) / 2.0);
    Shape(dc, d, [&](int x, int y) {
        if (x < d.left || x >= d.right || y < d.top || y >= d.bottom) return false;
        double px = x + 0.5, py = y + 0.5;
        // Finds the nearest point of the inner rectangle, which is the box less its radii. For a
        // pixel in the middle that is the pixel itself, so the distance is 0 and it is inside; the
        // curve matters in the corners alone.
        double cx = std::clamp(px, d.left + rx, d.right - rx), cy = std::clamp(py, d.top + ry, d.bottom - ry);
        double ux = (px - cx) / rx, uy = (py - cy) / ry;
        return ux * ux + uy * uy <= 1.0;
    });
    return true;
}

bool Ellipse(HDC hdc, int l, int t, int r, int b) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !SurfaceOf(dc)) return false;
    RECT d = DeviceRect(dc, l, t, r, b);
    Record(dc, "Ellipse", {l, t, r, b}, {d.left, d.top, d.right, d.bottom});
    if (dc->pdf) return PdfShape(dc, d, PdfShapeKind::Ellipse, 0, 0), true;
    double cx = (d.left + d.right) / 2.0, cy = (d.top + d.bottom) / 2.0;
    double rx = (d.right - d.left) / 2.0, ry = (d.bottom - d.top) / 2.0;
    // A box with no width or height succeeds without drawing, which also keeps the divisions below
    // from zero.
    if (rx <= 0 || ry <= 0) return true;
    Shape(dc, d, [&](int x, int y) {
        // Tests pixel centres. In a 4 by 4 box the pixel 0, 0 gives 0.5625 + 0.5625, over 1 and so
        // outside, while 1, 0 gives 0.0625 + 0.5625 and is inside.
        double ux = (x + 0.5 - cx) / rx, uy = (y + 0.5 - cy) / ry;
        return ux * ux + uy * uy <= 1.0;
    });
    return true;
}

bool Polygon(HDC hdc, const POINT* pts, int count) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !SurfaceOf(dc) || !pts || count < 2) return false;
    std::vector<POINT> d(count);
    std::vector<int> logical, device;
    // The box starts inside out so that the first point sets all four sides. The + 1 further down
    // makes right and bottom exclusive.
    RECT box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int i = 0; i < count; ++i) {
        d[i] = ToDevice(dc, pts[i].x, pts[i].y);
        logical.insert(logical.end(), {pts[i].x, pts[i].y});
        device.insert(device.end(), {d[i].x, d[i].y});
        box = RECT{std::min(box.left, d[i].x), std::min(box.top, d[i].y), std::max(box.right, d[i].x + 1),
                   std::max(box.bottom, d[i].y + 1)};
    }
    Record(dc, "Polygon", logical, device);
    Surface* s = SurfaceOf(dc);
    Object* br = Get(dc->st.brush, Kind::Brush);
    // The inside by the alternate rule, tested at pixel centres.
    if (br && !br->hollow) {
        for (int y = box.top; y < box.bottom; ++y) {
            double py = y + 0.5;
            std::vector<double> xs;
            for (int i = 0; i < count; ++i) {
                POINT a = d[i], b = d[(i + 1) % count];
                // An edge counts if its ends lie on different sides of the row's centre. This
                // skips level edges, so the division below cannot be by zero, and a corner between
                // two rows is not counted twice.
                if ((a.y <= py) == (b.y <= py)) continue;
                xs.push_back(a.x + (py - a.y) * (b.x - a.x) / static_cast<double>(b.y - a.y));
            }
            // Sorted crossings are taken in pairs, and the pixels between the two of a pair are
            // filled. The first pixel is the one whose centre is at or past the crossing: 2.5
            // starts at pixel 2 and 2.6 at pixel 3.
            std::sort(xs.begin(), xs.end());
            for (size_t k = 0; k + 1 < xs.size(); k += 2)
                for (int x = static_cast<int>(std::ceil(xs[k] - 0.5)); x + 0.5 < xs[k + 1]; ++x)
                    Plot(dc, s, x, y, BrushPixel(dc, s, br, x, y));
        }
    }
    // The outline comes after the fill so that it lies on top. The modulo joins the last point to
    // the first, so callers need not repeat it.
    PenDraw p = MakePen(dc);
    for (int i = 0; i < count; ++i) p.line(d[i], d[(i + 1) % count]);
    return true;
}

int FillRect(HDC hdc, const RECT* r, HBRUSH brush) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !r) return 0;
    RECT d = DeviceRect(dc, r->left, r->top, r->right, r->bottom);
    Record(dc, "FillRect", {r->left, r->top, r->right, r->bottom}, {d.left, d.top, d.right, d.bottom});
    // The result is 1 even when the brush is hollow or invalid or the area is clipped away; 0
    // means a bad context or a null rectangle.
    FillDevice(dc, d, brush);
    return 1;
}

int FrameRect(HDC hdc, const RECT* r, HBRUSH brush) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !r) return 0;
    RECT d = DeviceRect(dc, r->left, r->top, r->right, r->bottom);
    Record(dc, "FrameRect", {r->left, r->top, r->right, r->bottom}, {d.left, d.top, d.right, d.bottom});
    // An empty rectangle must stop here, since the strips below are one pixel thick and would
    // still paint something. The corners are painted twice, which does not matter for a plain
    // fill.
    if (IsRectEmpty(&d)) return 1;
    FillDevice(dc, RECT{d.left, d.top, d.right, d.top + 1}, brush);
    FillDevice(dc, RECT{d.left, d.bottom - 1, d.right, d.bottom}, brush);
    FillDevice(dc, RECT{d.left, d.top, d.left + 1, d.bottom}, brush);
    FillDevice(dc, RECT{d.right - 1, d.top, d.right, d.bottom}, brush);
    return 1;
}

static void InvertDevice(Object* dc, const RECT& r, bool dotted) {
    Surface* s = SurfaceOf(dc);
    if (!s) return;
    RECT c;
    if (!IntersectRect(&c, &r, &dc->st.clip)) return;
    RECT all{0, 0, s->w, s->h};
    if (!IntersectRect(&c, &c, &all)) return;
    for (int y = c.top; y < c.bottom; ++y)
        for (int x = c.left; x < c.right; ++x) {
            // The dots depend on the surface position, not on the rectangle's corner, so a second
            // call on the same rectangle meets the same pixels and undoes the first.
            if (dotted && ((x + y) & 1)) continue;
            uint32_t& p = s->row(y)[x];
            // Flips the 24 colour bits and leaves the top byte at 0xFF. Doing it twice gives the
            // old colour back.
            p = 0xFF000000u | (~p & 0xFFFFFF);
        }
}

void InvertRect(HDC hdc, const RECT* r) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !r) return;
    InvertDevice(dc, DeviceRect(dc, r->left, r->top, r->right, r->bottom), false);
}

void DrawFocusRect(HDC hdc, const RECT* r) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !r) return;
    // Drawing the same frame again removes it, which is how a caller hides the focus.
    RECT d = DeviceRect(dc, r->left, r->top, r->right, r->bottom);
    Record(dc, "DrawFocusRect", {r->left, r->top, r->right, r->bottom}, {d.left, d.top, d.right, d.bottom});
    if (IsRectEmpty(&d)) return;
    InvertDevice(dc, RECT{d.left, d.top, d.right, d.top + 1}, true);
    if (d.bottom - 1 > d.top) InvertDevice(dc, RECT{d.left, d.bottom - 1, d.right, d.bottom}, true);
    // The side strips leave out the top and bottom rows, because a corner inverted twice would
    // vanish. The tests around them do the same for a frame one pixel high or wide.
    InvertDevice(dc, RECT{d.left, d.top + 1, d.left + 1, d.bottom - 1}, true);
    if (d.right - 1 > d.left) InvertDevice(dc, RECT{d.right - 1, d.top + 1, d.right, d.bottom - 1}, true);
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF c) {
    Object* dc = Get(hdc, Kind::DC);
    Surface* s = dc ? SurfaceOf(dc) : nullptr;
    if (!s) return CLR_INVALID;
    POINT p = ToDevice(dc, x, y);
    Record(dc, "SetPixel", {x, y}, {p.x, p.y});
    if (!PtInRect(&dc->st.clip, p) || p.x < 0 || p.y < 0 || p.x >= s->w || p.y >= s->h) return CLR_INVALID;
    s->row(p.y)[p.x] = ForSurface(s, c);
    // Returns the colour as stored, which may differ from the one asked for: on a monochrome
    // surface it is black or white. A point outside the clip or the surface gives CLR_INVALID and
    // no drawing.
    return FromPixel(s->row(p.y)[p.x]);
}

COLORREF GetPixel(HDC hdc, int x, int y) {
    Object* dc = Get(hdc, Kind::DC);
    Surface* s = dc ? SurfaceOf(dc) : nullptr;
    if (!s) return CLR_INVALID;
    POINT p = ToDevice(dc, x, y);
    // Reading obeys the clip too, so a pixel that exists on the surface but is clipped away cannot
    // be read.
    if (!PtInRect(&dc->st.clip, p) || p.x < 0 || p.y < 0 || p.x >= s->w || p.y >= s->h) return CLR_INVALID;
    return FromPixel(s->row(p.y)[p.x]);
}

bool ExtFloodFill(HDC hdc, int x, int y, COLORREF color, int type) {
    Object* dc = Get(hdc, Kind::DC);
    Surface* s = dc ? SurfaceOf(dc) : nullptr;
    Object* br = dc ? Get(dc->st.brush, Kind::Brush) : nullptr;
    if (!s || !br || br->hollow) return false;
    POINT p = ToDevice(dc, x, y);
    RECT c = dc->st.clip, all{0, 0, s->w, s->h};
    IntersectRect(&c, &c, &all);
    if (!PtInRect(&c, p)) return false;
    Record(dc, "FloodFill", {x, y}, {p.x, p.y});
    // The colour goes through ForSurface, so on a monochrome surface it is compared as the black
    // or white that the surface can hold.
    uint32_t key = ForSurface(s, color) & 0xFFFFFF;
    auto fillable = [&](uint32_t px) {
        px &= 0xFFFFFF;
        // With FLOODFILLBORDER the colour is a wall and anything else is filled; otherwise the
        // colour is the area itself and anything else stops the fill.
        return type == FLOODFILLBORDER ? px != key : px == key;
    };
    if (!fillable(s->row(p.y)[p.x])) return false;
    // The area is found first and painted afterwards. Painting during the search would change the
    // pixels being tested, and a pattern brush could put the key colour back in.
    std::vector<uint8_t> seen(static_cast<size_t>(s->w) * s->h, 0);
    // An explicit stack replaces recursion, which a large area could drive too deep. Neighbours
    // are pushed unchecked and are tested when popped, so one pixel may be on the stack several
    // times.
    std::vector<POINT> stack{p};
    while (!stack.empty()) {
        POINT q = stack.back();
        stack.pop_back();
        if (!PtInRect(&c, q)) continue;
        size_t i = static_cast<size_t>(q.y) * s->w + q.x;
        if (seen[i] || !fillable(s->row(q.y)[q.x])) continue;
        seen[i] = 1;
        stack.push_back({q.x + 1, q.y});
        stack.push_back({q.x - 1, q.y});
        stack.push_back({q.x, q.y + 1});
        stack.push_back({q.x, q.y - 1});
    }
    for (int yy = c.top; yy < c.bottom; ++yy)
        for (int xx = c.left; xx < c.right; ++xx)
            if (seen[static_cast<size_t>(yy) * s->w + xx]) s->row(yy)[xx] = BrushPixel(dc, s, br, xx, yy);
    return true;
}

bool FloodFill(HDC hdc, int x, int y, COLORREF border) { return ExtFloodFill(hdc, x, y, border, FLOODFILLBORDER); }

// ---- raster operations ----

// The result of a raster operation (its third byte is the truth table over
// pattern, source and destination) on each bit.
static uint32_t Rop3(uint32_t rop, uint32_t P, uint32_t S, uint32_t D) {
    unsigned code = (rop >> 16) & 0xFF;
    uint32_t out = 0;
    for (int bit = 0; bit < 24; ++bit) {
        // The three bits form an index from 0 to 7 into the operation's table. With pattern 1,
        // source 0 and destination 1 the index is 5; PATCOPY's byte 0xF0 has bit 5 set, so the
        // result is 1. The top byte stays 0, and callers add 0xFF.
        unsigned idx = (((P >> bit) & 1) << 2) | (((S >> bit) & 1) << 1) | ((D >> bit) & 1);
        if (code & (1u << idx)) out |= 1u << bit;
    }
    return out;
}

bool PatBlt(HDC hdc, int x, int y, int w, int h, uint32_t rop) {
    Object* dc = Get(hdc, Kind::DC);
    Surface* s = dc ? SurfaceOf(dc) : nullptr;
    if (!s) return false;
    RECT d = DeviceRect(dc, x, y, x + w, y + h);
    Record(dc, "PatBlt", {x, y, w, h, static_cast<int>(rop)}, {d.left, d.top, d.right, d.bottom});
    if (dc->pdf) return PdfPatBlt(dc, d, rop), true;
    Object* br = Get(dc->st.brush, Kind::Brush);
    RECT c, all{0, 0, s->w, s->h};
    // An area wholly clipped away is still a success, because there was nothing to do.
    if (!IntersectRect(&c, &d, &dc->st.clip) || !IntersectRect(&c, &c, &all)) return true;
    for (int yy = c.top; yy < c.bottom; ++yy)
        for (int xx = c.left; xx < c.right; ++xx) {
            // A hollow or missing brush counts as black in the operation. The source is passed as
            // 0, so the operation should be one that does not depend on it.
            uint32_t P = br && !br->hollow ? BrushPixel(dc, s, br, xx, yy) : 0;
            uint32_t& D = s->row(yy)[xx];
            D = 0xFF000000u | Rop3(rop, P, 0, D);
        }
    return true;
}

bool BitBlt(HDC hdst, int x, int y, int w, int h, HDC hsrc, int sx, int sy, uint32_t rop) {
    Object* dst = Get(hdst, Kind::DC);
    Surface* ds = dst ? SurfaceOf(dst) : nullptr;
    if (!ds) return false;
    Object* src = Get(hsrc, Kind::DC);
    Surface* ss = src ? SurfaceOf(src) : nullptr;
    unsigned code = (rop >> 16) & 0xFF;
    bool needsSource = false;
    // Compares table entries that differ in the source bit alone. For SRCCOPY, byte 0xCC, entries
    // 0 and 2 differ, so a source is needed; for PATCOPY, byte 0xF0, all four pairs agree, so hsrc
    // may be 0.
    for (unsigned idx = 0; idx < 8; ++idx)
        if (!(idx & 2) && ((code >> idx) & 1) != ((code >> (idx | 2)) & 1)) needsSource = true;
    if (needsSource && !ss) return false;
    RECT d = DeviceRect(dst, x, y, x + w, y + h);
    // The source's corner goes through the source context's mapping, but the size comes from the
    // destination. Pixels are copied one to one, without stretching.
    POINT so = ss ? ToDevice(src, sx, sy) : POINT{};
    Record(dst, "BitBlt", {x, y, w, h, sx, sy, static_cast<int>(rop)}, {d.left, d.top, d.right, d.bottom, so.x, so.y});
    Object* br = Get(dst->st.brush, Kind::Brush);
    RECT c, all{0, 0, ds->w, ds->h};
    if (!IntersectRect(&c, &d, &dst->st.clip) || !IntersectRect(&c, &c, &all)) return true;
    // Read the source first: source and destination may be one surface.
    std::vector<uint32_t> S(static_cast<size_t>(c.right - c.left) * (c.bottom - c.top), 0);
    if (ss) {
        // When colour goes to monochrome, pixels equal to the source's background colour turn
        // white and the rest black. This is how a mask is made: set the background to the
        // transparent colour first.
        uint32_t srcBk = ToPixel(src->st.bk) & 0xFFFFFF;
        for (int yy = c.top; yy < c.bottom; ++yy)
            for (int xx = c.left; xx < c.right; ++xx) {
                // Counted from d, the rectangle before clipping, so that cutting off the left or
                // top does not shift the picture.
                int qx = so.x + (xx - d.left), qy = so.y + (yy - d.top);
                uint32_t v = 0;
                // A position outside the source reads as 0. From a monochrome source that then
                // becomes the destination's text colour.
                if (qx >= 0 && qy >= 0 && qx < ss->w && qy < ss->h) v = ss->row(qy)[qx] & 0xFFFFFF;
                // Monochrome to colour uses the destination's colours: set pixels take its
                // background and clear ones its text colour.
                if (ss->mono && !ds->mono) v = v ? ToPixel(dst->st.bk) : ToPixel(dst->st.text);
                else if (!ss->mono && ds->mono) v = v == srcBk ? 0xFFFFFF : 0;
                S[static_cast<size_t>(yy - c.top) * (c.right - c.left) + (xx - c.left)] = v & 0xFFFFFF;
            }
    }
    for (int yy = c.top; yy < c.bottom; ++yy)
        for (int xx = c.left; xx < c.right; ++xx) {
            uint32_t P = br && !br->hollow ? BrushPixel(dst, ds, br, xx, yy) : 0;
            uint32_t& D = ds->row(yy)[xx];
            D = 0xFF000000u | Rop3(rop, P, S[static_cast<size_t>(yy - c.top) * (c.right - c.left) + (xx - c.left)], D);
        }
    return true;
}

// The list is borrowed and must live until another is set. Null stops the recording, except on
// contexts with a recorder of their own.
void RecordAll(std::vector<DrawRecord>* out) { g_recordAll = out; }

void SetRecorder(HDC hdc, std::vector<DrawRecord>* out) {
    // Null hands the context back to the list set by RecordAll.
    if (Object* dc = Get(hdc, Kind::DC)) dc->rec = out;
}

bool SaveDCPng(HDC hdc, const RECT* r, const std::string& path) {
    Object* dc = Get(hdc, Kind::DC);
    Surface* s = dc ? SurfaceOf(dc) : nullptr;
    if (!s) return false;
    // The rectangle is in surface pixels: neither the mapping nor the context's origin is applied.
    // Null saves the whole surface, clipped parts included.
    return SavePng(s, r ? *r : RECT{0, 0, s->w, s->h}, path);
}

bool SaveScreenPng(const RECT& r, const std::string& path) { return SavePng(screen().get(), r, path); }

} // namespace gdi
