// Fonts and text: faces found through fontconfig by exact family, drawn with
// FreeType in monochrome (no antialiasing). Text metrics come from the
// font's OS/2 and hhea tables the way Windows derives them from TrueType
// fonts: ascent and descent from usWinAscent and usWinDescent, the internal
// leading the cell height less the em height, the external leading what the
// hhea line gap adds beyond the cell, the average width xAvgCharWidth; every
// value scaled to the em size in pixels and rounded half up.
#include "platform/gdi/gdiimpl.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <cairo-ft.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace gdi {
namespace impl {
namespace {

std::string g_fontError;

FT_Library Library() {
    static FT_Library lib = [] {
        FT_Library l = nullptr;
        if (FT_Init_FreeType(&l) != 0) l = nullptr;
        return l;
    }();
    return lib;
}

FT_Face NewFace(std::map<std::pair<std::string, int>, FT_Face>& faces, const std::string& file, int index) {
    auto key = std::make_pair(file, index);
    auto it = faces.find(key);
    if (it != faces.end()) return it->second;
    FT_Face f = nullptr;
    if (!Library() || FT_New_Face(Library(), file.c_str(), index, &f) != 0) f = nullptr;
    faces[key] = f;
    return f;
}

// The faces our metrics and raster glyphs are read from: only this file sets
// their size, and it never turns them.
FT_Face Face(const std::string& file, int index) {
    static std::map<std::pair<std::string, int>, FT_Face> faces;
    return NewFace(faces, file, index);
}

// The face cairo draws a printer page's text with, a face of its own: cairo
// leaves the size and the turn of the glyphs it last loaded set on a face
// and counts on finding them there, while our metrics read advances from
// the face as they find it. On one shared face a font realised after turned
// text was printed got its advances turned (a "10" read as "01", a line of
// text as a column of letters), and our sizes were set under cairo's.
cairo_font_face_t* CairoFace(const std::string& file, int index) {
    static std::map<std::pair<std::string, int>, FT_Face> faces;
    static std::map<FT_Face, cairo_font_face_t*> made;
    FT_Face f = NewFace(faces, file, index);
    if (!f) return nullptr;
    cairo_font_face_t*& ff = made[f];
    if (!ff) ff = cairo_ft_font_face_create_for_ft_face(f, 0);
    return ff;
}

bool SameName(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// CP1252's 0x80..0x9F; 0 where the code page has no character.
const uint16_t kHigh[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
                            0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

unsigned ToUnicode(unsigned char c) {
    if (c >= 0x80 && c < 0xA0) return kHigh[c - 0x80] ? kHigh[c - 0x80] : 0x2022;
    return c;
}

int RoundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

struct Glyph {
    int left = 0, top = 0, w = 0, h = 0;
    std::vector<uint8_t> bits; // w * h, 1 for ink
};

} // namespace

struct RealFont {
    FT_Face face = nullptr;
    cairo_font_face_t* drawn = nullptr; // the same font for cairo
    int ppem = 0;
    TEXTMETRIC tm;
    int advance[256] = {};
    std::map<unsigned char, Glyph> glyphs;
    int quadrant = 0;
    bool underline = false, strike = false;

    const Glyph& glyph(unsigned char c) {
        auto it = glyphs.find(c);
        if (it != glyphs.end()) return it->second;
        Glyph g;
        FT_Set_Pixel_Sizes(face, 0, ppem);
        if (FT_Load_Char(face, ToUnicode(c), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) == 0) {
            FT_GlyphSlot s = face->glyph;
            if (s->bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
                g.left = s->bitmap_left;
                g.top = s->bitmap_top;
                g.w = static_cast<int>(s->bitmap.width);
                g.h = static_cast<int>(s->bitmap.rows);
                g.bits.resize(static_cast<size_t>(g.w) * g.h);
                for (int y = 0; y < g.h; ++y)
                    for (int x = 0; x < g.w; ++x)
                        g.bits[static_cast<size_t>(y) * g.w + x] =
                            (s->bitmap.buffer[y * s->bitmap.pitch + x / 8] >> (7 - x % 8)) & 1;
            }
        }
        return glyphs.emplace(c, std::move(g)).first->second;
    }
};

namespace {

std::unique_ptr<RealFont> Realize(const Object* font, int deviceHeight) {
    FT_Face face = Face(font->file, font->faceIndex);
    if (!face) return nullptr;
    TT_OS2* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    TT_HoriHeader* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
    if (!os2 || !hhea || face->units_per_EM == 0) return nullptr;
    double upem = face->units_per_EM;
    double cellUnits = os2->usWinAscent + os2->usWinDescent;
    auto rf = std::make_unique<RealFont>();
    rf->face = face;
    rf->drawn = CairoFace(font->file, font->faceIndex);
    if (deviceHeight < 0) rf->ppem = -deviceHeight;
    else if (deviceHeight > 0) rf->ppem = static_cast<int>(deviceHeight * upem / cellUnits); // the em whose cell fits
    else rf->ppem = RoundHalfUp(16 * upem / cellUnits);
    if (rf->ppem < 1) rf->ppem = 1;
    if (rf->ppem > 2000) rf->ppem = 2000;
    double scale = rf->ppem / upem;
    TEXTMETRIC& tm = rf->tm;
    tm.tmAscent = RoundHalfUp(os2->usWinAscent * scale);
    tm.tmDescent = RoundHalfUp(os2->usWinDescent * scale);
    tm.tmHeight = tm.tmAscent + tm.tmDescent;
    tm.tmInternalLeading = tm.tmHeight - rf->ppem;
    double gap = hhea->Line_Gap - (cellUnits - (hhea->Ascender - hhea->Descender));
    tm.tmExternalLeading = gap > 0 ? RoundHalfUp(gap * scale) : 0;
    tm.tmAveCharWidth = RoundHalfUp(os2->xAvgCharWidth * scale);
    tm.tmMaxCharWidth = RoundHalfUp(hhea->advance_Width_Max * scale);
    tm.tmWeight = font->lf.lfWeight ? font->lf.lfWeight : FW_NORMAL;
    tm.tmItalic = font->lf.lfItalic;
    tm.tmUnderlined = font->lf.lfUnderline;
    tm.tmStruckOut = font->lf.lfStrikeOut;
    bool fixed = FT_IS_FIXED_WIDTH(face);
    // As Windows reports it: the low bit set means a variable pitch.
    tm.tmPitchAndFamily = static_cast<uint8_t>((font->lf.lfPitchAndFamily & 0xF0) | (fixed ? 0 : 1) | 4);
    FT_Set_Pixel_Sizes(face, 0, rf->ppem);
    for (int c = 0; c < 256; ++c) {
        if (FT_Load_Char(face, ToUnicode(static_cast<unsigned char>(c)), FT_LOAD_TARGET_MONO) == 0)
            rf->advance[c] = static_cast<int>((face->glyph->advance.x + 32) >> 6);
    }
    int esc = ((font->lf.lfEscapement % 3600) + 3600) % 3600;
    rf->quadrant = ((esc + 450) / 900) % 4;
    rf->underline = font->lf.lfUnderline;
    rf->strike = font->lf.lfStrikeOut;
    return rf;
}

} // namespace

namespace {
std::map<std::pair<HFONT, int>, std::unique_ptr<RealFont>>& RealFonts() {
    static std::map<std::pair<HFONT, int>, std::unique_ptr<RealFont>> cache;
    return cache;
}
} // namespace

// The font of a context at the context's scale, kept while the font lives.
RealFont* FontFor(Object* dc) {
    Object* f = Get(dc->st.font, Kind::Font);
    if (!f) return nullptr;
    int h = f->lf.lfHeight;
    int dh = h < 0 ? -ScaleY(dc, h) : ScaleY(dc, h);
    auto& cache = RealFonts();
    auto key = std::make_pair(dc->st.font, dh);
    auto it = cache.find(key);
    if (it != cache.end() && it->second) return it->second.get();
    return (cache[key] = Realize(f, dh)).get();
}

// A deleted font's handle is given to the next object made: the font's
// realised sizes go with it, or a font made later under the same handle
// would be drawn with this one's metrics, strike-out and turn.
void ForgetFont(HFONT font) {
    auto& cache = RealFonts();
    for (auto it = cache.lower_bound({font, INT_MIN}); it != cache.end() && it->first.first == font;)
        it = cache.erase(it);
}

} // namespace impl

using namespace impl;

const std::string& LastFontError() { return g_fontError; }

std::string FamilyFor(const char* face, uint8_t pitchAndFamily) {
    struct Map { const char* face; const char* family; };
    static const Map kMap[] = {
        {"Arial", "Liberation Sans"},        {"Helvetica", "Liberation Sans"},
        {"Helv", "Liberation Sans"},         {"MS Sans Serif", "Liberation Sans"},
        {"System", "Liberation Sans"},       {"Times New Roman", "Liberation Serif"},
        {"Tms Rmn", "Liberation Serif"},     {"Times", "Liberation Serif"},
        {"MS Serif", "Liberation Serif"},    {"Courier New", "Liberation Mono"},
        {"Courier", "Liberation Mono"},
    };
    if (face && *face) {
        for (const Map& m : kMap)
            if (SameName(face, m.face)) return m.family;
        return face;
    }
    unsigned family = pitchAndFamily & 0xF0;
    if (family == FF_ROMAN) return "Liberation Serif";
    if (family == FF_MODERN || (pitchAndFamily & 3) == FIXED_PITCH) return "Liberation Mono";
    return "Liberation Sans";
}

HFONT CreateFontIndirect(const LOGFONT* lf) {
    if (!lf) return 0;
    char face[33] = {};
    std::memcpy(face, lf->lfFaceName, 32);
    std::string family = FamilyFor(face, lf->lfPitchAndFamily);
    // fontconfig's configuration is loaded once and given back at exit.
    static const bool started = [] {
        if (!FcInit()) return false;
        std::atexit(FcFini);
        return true;
    }();
    if (!started) {
        g_fontError = "fontconfig cannot start";
        return 0;
    }
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pat, FC_WEIGHT, lf->lfWeight >= 600 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pat, FC_SLANT, lf->lfItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* match = FcFontMatch(nullptr, pat, &res);
    FcPatternDestroy(pat);
    std::string file;
    int index = 0;
    bool same = false;
    if (match) {
        FcChar8* fam = nullptr;
        for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &fam) == FcResultMatch; ++i)
            if (SameName(reinterpret_cast<const char*>(fam), family.c_str())) same = true;
        FcChar8* f = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &f) == FcResultMatch) file = reinterpret_cast<const char*>(f);
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        FcPatternDestroy(match);
    }
    if (!same || file.empty() || !Face(file, index)) {
        g_fontError = "font family \"" + family + "\" (for \"" + face + "\") is not installed";
        return 0;
    }
    auto o = std::make_unique<Object>();
    o->kind = Kind::Font;
    o->lf = *lf;
    o->file = file;
    o->faceIndex = index;
    return Add(std::move(o));
}

HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, uint8_t italic,
                 uint8_t underline, uint8_t strikeout, uint8_t charset, uint8_t outPrecision,
                 uint8_t clipPrecision, uint8_t quality, uint8_t pitchAndFamily, const char* face) {
    LOGFONT lf{height,    width,        escapement,    orientation, weight,  italic,        underline,
               strikeout, charset,      outPrecision,  clipPrecision, quality, pitchAndFamily, {}};
    if (face) std::strncpy(lf.lfFaceName, face, sizeof lf.lfFaceName - 1);
    return CreateFontIndirect(&lf);
}

std::string FontFile(HFONT font) {
    Object* f = Get(font, Kind::Font);
    return f ? f->file : std::string();
}

bool GetTextMetrics(HDC hdc, TEXTMETRIC* tm) {
    Object* dc = Get(hdc, Kind::DC);
    RealFont* rf = dc ? FontFor(dc) : nullptr;
    if (!rf || !tm) return false;
    *tm = rf->tm;
    return true;
}

int GetTextFace(HDC hdc, int size, char* out) {
    Object* dc = Get(hdc, Kind::DC);
    Object* f = dc ? Get(dc->st.font, Kind::Font) : nullptr;
    if (!f || !out || size <= 0) return 0;
    int n = static_cast<int>(strnlen(f->lf.lfFaceName, 32));
    if (n > size - 1) n = size - 1;
    std::memcpy(out, f->lf.lfFaceName, n);
    out[n] = 0;
    return n;
}

static int Width(RealFont* rf, const char* text, int len) {
    int w = 0;
    for (int i = 0; i < len; ++i) w += rf->advance[static_cast<unsigned char>(text[i])];
    return w;
}

SIZE GetTextExtent(HDC hdc, const char* text, int len) {
    Object* dc = Get(hdc, Kind::DC);
    RealFont* rf = dc ? FontFor(dc) : nullptr;
    if (!rf || !text || len < 0) return {};
    SIZE s{Width(rf, text, len), rf->tm.tmHeight};
    // Back to logical units.
    const State& st = dc->st;
    if (st.mapMode != MM_TEXT) {
        s.cx = std::abs(MulDiv(s.cx, st.wExt.cx, st.vExt.cx));
        s.cy = std::abs(MulDiv(s.cy, st.wExt.cy, st.vExt.cy));
    }
    return s;
}

namespace {

// A run's character advances (the caller's, or the font's), its width, and
// the top left corner of its cell relative to the reference point under the
// text alignment (u across the run, v down).
struct RunBox {
    std::vector<int> adv;
    int width = 0, u0 = 0, v0 = 0;
};
RunBox MeasureRun(const RealFont* rf, unsigned align, const char* text, int len, const int* dx) {
    RunBox b;
    b.adv.resize(static_cast<size_t>(std::max(0, len)));
    for (int i = 0; i < len; ++i) {
        b.adv[i] = dx ? dx[i] : rf->advance[static_cast<unsigned char>(text[i])];
        b.width += b.adv[i];
    }
    if ((align & TA_CENTER) == TA_CENTER) b.u0 = -b.width / 2;
    else if (align & TA_RIGHT) b.u0 = -b.width;
    if ((align & TA_BASELINE) == TA_BASELINE) b.v0 = -rf->tm.tmAscent;
    else if (align & TA_BOTTOM) b.v0 = -rf->tm.tmHeight;
    return b;
}

// The run on a printer page: glyphs of the font's outline at the raster
// run's advances, turned by the font's quadrant about the reference point,
// with their text so that a reader finds it.
void PdfRun(Object* dc, RealFont* rf, POINT ref, unsigned align, const char* text, int len,
            const RECT& clip, bool opaque, const int* dx) {
    cairo_t* cr = dc->pdf->cr;
    if (!cr || len <= 0 || !rf->drawn) return;
    const RunBox box = MeasureRun(rf, align, text, len, dx);
    const std::vector<int>& adv = box.adv;
    const int width = box.width, u0 = box.u0, v0 = box.v0;
    const TEXTMETRIC& tm = rf->tm;
    cairo_save(cr);
    cairo_rectangle(cr, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
    cairo_clip(cr);
    cairo_translate(cr, ref.x, ref.y);
    cairo_rotate(cr, -M_PI / 2 * rf->quadrant);
    if (opaque) {
        cairo_set_source_rgb(cr, GetRValue(dc->st.bk) / 255.0, GetGValue(dc->st.bk) / 255.0,
                             GetBValue(dc->st.bk) / 255.0);
        cairo_rectangle(cr, u0, v0, width, tm.tmHeight);
        cairo_fill(cr);
    }
    COLORREF ink = dc->st.text;
    cairo_set_source_rgb(cr, GetRValue(ink) / 255.0, GetGValue(ink) / 255.0, GetBValue(ink) / 255.0);
    cairo_set_font_face(cr, rf->drawn);
    cairo_set_font_size(cr, rf->ppem);
    std::string utf8;
    std::vector<cairo_glyph_t> glyphs;
    std::vector<cairo_text_cluster_t> clusters;
    int base = v0 + tm.tmAscent, pen = u0;
    for (int i = 0; i < len; ++i) {
        unsigned u = ToUnicode(static_cast<unsigned char>(text[i]));
        size_t before = utf8.size();
        if (u < 0x80) {
            utf8 += static_cast<char>(u);
        } else if (u < 0x800) {
            utf8 += static_cast<char>(0xC0 | (u >> 6));
            utf8 += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            utf8 += static_cast<char>(0xE0 | (u >> 12));
            utf8 += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (u & 0x3F));
        }
        cairo_glyph_t g;
        g.index = FT_Get_Char_Index(rf->face, u);
        g.x = pen;
        g.y = base;
        glyphs.push_back(g);
        clusters.push_back(cairo_text_cluster_t{static_cast<int>(utf8.size() - before), 1});
        pen += adv[i];
    }
    cairo_show_text_glyphs(cr, utf8.data(), static_cast<int>(utf8.size()), glyphs.data(),
                           static_cast<int>(glyphs.size()), clusters.data(),
                           static_cast<int>(clusters.size()), cairo_text_cluster_flags_t(0));
    if (rf->underline) {
        cairo_rectangle(cr, u0, base + 1, width, 1);
        cairo_fill(cr);
    }
    if (rf->strike) {
        cairo_rectangle(cr, u0, base - tm.tmAscent / 3, width, 1);
        cairo_fill(cr);
    }
    cairo_restore(cr);
    dc->pdf->drawn = true;
}

// Draws a run of text with its cell's reference point at ref (surface
// coordinates), aligned by align, turned by the font's quadrant. underlineAt
// is the index of a character to underline (a prefix), or -1.
void DrawRun(Object* dc, RealFont* rf, POINT ref, unsigned align, const char* text, int len,
             const RECT& clip, bool opaque, int underlineAt, const int* dx) {
    if (dc->pdf) return PdfRun(dc, rf, ref, align, text, len, clip, opaque, dx);
    Surface* s = SurfaceOf(dc);
    if (!s) return;
    cairo_surface_flush(s->surf);
    const RunBox box = MeasureRun(rf, align, text, len, dx);
    const std::vector<int>& adv = box.adv;
    const int width = box.width, u0 = box.u0, v0 = box.v0;
    const TEXTMETRIC& tm = rf->tm;
    int q = rf->quadrant;
    auto put = [&](int u, int v, uint32_t px) {
        int x, y;
        switch (q) {
        case 1: x = ref.x + v; y = ref.y - 1 - u; break;
        case 2: x = ref.x - 1 - u; y = ref.y - 1 - v; break;
        case 3: x = ref.x - 1 - v; y = ref.y + u; break;
        default: x = ref.x + u; y = ref.y + v; break;
        }
        PlotClipped(s, clip, x, y, px);
    };
    if (opaque) {
        uint32_t bk = ForSurface(s, dc->st.bk);
        for (int v = v0; v < v0 + tm.tmHeight; ++v)
            for (int u = u0; u < u0 + width; ++u) put(u, v, bk);
    }
    uint32_t ink = ForSurface(s, dc->st.text);
    int pen = u0, base = v0 + tm.tmAscent;
    for (int i = 0; i < len; ++i) {
        const Glyph& g = rf->glyph(static_cast<unsigned char>(text[i]));
        for (int y = 0; y < g.h; ++y)
            for (int x = 0; x < g.w; ++x)
                if (g.bits[static_cast<size_t>(y) * g.w + x]) put(pen + g.left + x, base - g.top + y, ink);
        if (i == underlineAt)
            for (int u = pen; u < pen + adv[i]; ++u) put(u, base + 1, ink);
        pen += adv[i];
    }
    if (rf->underline)
        for (int u = u0; u < u0 + width; ++u) put(u, base + 1, ink);
    if (rf->strike)
        for (int u = u0; u < u0 + width; ++u) put(u, base - tm.tmAscent / 3, ink);
    cairo_surface_mark_dirty(s->surf);
}

RECT DeviceBox(Object* dc, const RECT& r) {
    POINT a = ToDevice(dc, r.left, r.top), b = ToDevice(dc, r.right, r.bottom);
    return RECT{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

} // namespace

bool ExtTextOut(HDC hdc, int x, int y, unsigned options, const RECT* r, const char* text, int len,
                const int* dx) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || len < 0 || (len > 0 && !text)) return false;
    RealFont* rf = FontFor(dc);
    if (!rf) return false;
    POINT ref = ToDevice(dc, x, y);
    Record(dc, options ? "ExtTextOut" : "TextOut", {x, y}, {ref.x, ref.y}, std::string(text ? text : "", len));
    RECT clip = dc->st.clip;
    if (r) {
        RECT d = DeviceBox(dc, *r);
        if (options & ETO_OPAQUE) {
            HBRUSH b = CreateSolidBrush(dc->st.bk);
            FillDevice(dc, d, b);
            DeleteObject(b);
        }
        if (options & ETO_CLIPPED) IntersectRect(&clip, &clip, &d);
    }
    bool opaque = dc->st.bkMode == OPAQUE && !(r && (options & ETO_OPAQUE));
    DrawRun(dc, rf, ref, dc->st.align, text, len, clip, opaque, -1, dx);
    return true;
}

bool TextOut(HDC hdc, int x, int y, const char* text, int len) {
    return ExtTextOut(hdc, x, y, 0, nullptr, text, len, nullptr);
}

int DrawText(HDC hdc, const char* text, int len, RECT* r, unsigned format) {
    Object* dc = Get(hdc, Kind::DC);
    if (!dc || !r || !text) return 0;
    RealFont* rf = FontFor(dc);
    if (!rf) return 0;
    if (len < 0) len = static_cast<int>(std::strlen(text));
    bool prefix = !(format & DT_NOPREFIX);
    struct Line { std::string s; int underline = -1; };
    // Splits off the '&' prefixes: "&&" is one '&', "&x" underlines x.
    auto strip = [&](const std::string& in) {
        Line l;
        for (size_t i = 0; i < in.size(); ++i) {
            if (prefix && in[i] == '&' && i + 1 < in.size()) {
                ++i;
                if (in[i] != '&') l.underline = static_cast<int>(l.s.size());
            } else if (prefix && in[i] == '&') {
                continue;
            }
            l.s += in[i];
        }
        return l;
    };
    RECT dev = DeviceBox(dc, *r);
    int avail = dev.right - dev.left;
    std::vector<Line> lines;
    std::vector<std::string> paras;
    if (format & DT_SINGLELINE) {
        std::string one;
        for (int i = 0; i < len; ++i) one += (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
        paras.push_back(one);
    } else {
        std::string cur;
        for (int i = 0; i < len; ++i) {
            if (text[i] == '\r') continue;
            if (text[i] == '\n') { paras.push_back(cur); cur.clear(); } else cur += text[i];
        }
        paras.push_back(cur);
    }
    for (const std::string& p : paras) {
        if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE)) {
            lines.push_back(strip(p));
            continue;
        }
        // Words are kept whole; a line takes words while they fit (a word
        // longer than the rectangle stands on a line of its own).
        std::string line;
        bool any = false;
        size_t i = 0;
        while (i <= p.size()) {
            size_t sp = p.find(' ', i);
            if (sp == std::string::npos) sp = p.size();
            std::string word = p.substr(i, sp - i);
            std::string cand = any ? line + " " + word : word;
            Line c = strip(cand);
            if (!any || Width(rf, c.s.data(), static_cast<int>(c.s.size())) <= avail) {
                line = cand;
                any = true;
            } else {
                lines.push_back(strip(line));
                line = word;
            }
            i = sp + 1;
        }
        lines.push_back(strip(line));
    }
    int lh = rf->tm.tmHeight;
    int total = lh * static_cast<int>(lines.size());
    if (format & DT_CALCRECT) {
        int maxw = 0;
        for (const Line& l : lines) maxw = std::max(maxw, Width(rf, l.s.data(), static_cast<int>(l.s.size())));
        const State& st = dc->st;
        int lw = st.mapMode == MM_TEXT ? maxw : std::abs(MulDiv(maxw, st.wExt.cx, st.vExt.cx));
        int lt = st.mapMode == MM_TEXT ? total : std::abs(MulDiv(total, st.wExt.cy, st.vExt.cy));
        r->right = r->left + lw;
        r->bottom = r->top + lt;
        return lt;
    }
    int y = dev.top;
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) y = dev.top + (dev.bottom - dev.top - lh) / 2;
        else if (format & DT_BOTTOM) y = dev.bottom - lh;
    }
    RECT clip = dc->st.clip;
    if (!(format & DT_NOCLIP)) IntersectRect(&clip, &clip, &dev);
    Record(dc, "DrawText", {r->left, r->top, r->right, r->bottom}, {dev.left, dev.top, dev.right, dev.bottom},
           std::string(text, len));
    for (const Line& l : lines) {
        int w = Width(rf, l.s.data(), static_cast<int>(l.s.size()));
        int x = dev.left;
        if (format & DT_CENTER) x = dev.left + (dev.right - dev.left - w) / 2;
        else if (format & DT_RIGHT) x = dev.right - w;
        DrawRun(dc, rf, POINT{x, y}, 0, l.s.data(), static_cast<int>(l.s.size()), clip,
                dc->st.bkMode == OPAQUE, l.underline, nullptr);
        y += lh;
    }
    return total;
}

} // namespace gdi
