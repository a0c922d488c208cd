// Printer contexts: the page in progress is drawn with cairo onto a PDF
// surface whose user space is the printer's dots, so that lines and fills are
// vectors and text is text a reader can find. The rules are the raster
// contexts' own: a one-dot pen lies on dot centres, fills leave out their right
// and bottom edges, patterns are aligned on the page's dots.
#include "platform/gdi/gdiimpl.h"

#include <cairo-pdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace gdi {
namespace impl {

PdfDoc::~PdfDoc() {
    if (cr) cairo_destroy(cr);
    if (surf) cairo_surface_destroy(surf);
}

namespace {

void SetColor(cairo_t* cr, COLORREF c) {
    cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// Makes the brush the cairo source; false for a hollow or missing brush.
bool SetBrush(Object* dc, cairo_t* cr, Object* br) {
    if (!br || br->hollow) return false;
    if (!br->pattern) {
        SetColor(cr, br->color);
        return true;
    }
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
    cairo_surface_flush(img);
    unsigned char* data = cairo_image_surface_get_data(img);
    int stride = cairo_image_surface_get_stride(img);
    for (int y = 0; y < 8; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
        for (int x = 0; x < 8; ++x) {
            uint32_t v = br->pat[y][x];
            COLORREF c = br->patMono ? (v ? dc->st.bk : dc->st.text) : FromPixel(v);
            row[x] = ToPixel(c);
        }
    }
    cairo_surface_mark_dirty(img);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(img);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
    cairo_surface_destroy(img);
    return true;
}

// Makes the pen the cairo source and line; false for a null pen.
bool SetPen(Object* dc, cairo_t* cr) {
    Object* pen = Get(dc->st.pen, Kind::Pen);
    if (!pen || pen->penStyle == PS_NULL) return false;
    SetColor(cr, pen->color);
    int w = pen->penStyle == PS_SOLID ? std::max(1, pen->penWidth) : 1;
    cairo_set_line_width(cr, w);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    if (pen->penStyle == PS_DOT) {
        double d[] = {1.0, 1.0};
        cairo_set_dash(cr, d, 2, 0);
    } else if (pen->penStyle == PS_DASH) {
        double d[] = {18.0, 6.0};
        cairo_set_dash(cr, d, 2, 0);
    } else {
        cairo_set_dash(cr, nullptr, 0, 0);
    }
    return true;
}

void ClipToContext(Object* dc, cairo_t* cr) {
    const RECT& c = dc->st.clip;
    cairo_rectangle(cr, c.left, c.top, c.right - c.left, c.bottom - c.top);
    cairo_clip(cr);
}

} // namespace

bool PdfOpen(PdfDoc* doc, const std::string& path) {
    cairo_surface_t* surf = cairo_pdf_surface_create(path.c_str(), doc->w * 72.0 / doc->dpiX,
                                                     doc->h * 72.0 / doc->dpiY);
    if (cairo_surface_status(surf) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surf);
        return false;
    }
    doc->surf = surf;
    doc->cr = cairo_create(surf);
    cairo_scale(doc->cr, 72.0 / doc->dpiX, 72.0 / doc->dpiY);
    doc->path = path;
    doc->pages = 0;
    doc->drawn = false;
    return true;
}

void PdfLine(Object* dc, POINT a, POINT b) {
    if (!dc->pdf->cr) return;
    cairo_t* cr = dc->pdf->cr;
    cairo_save(cr);
    ClipToContext(dc, cr);
    if (SetPen(dc, cr)) {
        // From dot centre to dot centre, the last dot left out as on a raster.
        double dx = b.x - a.x, dy = b.y - a.y;
        double len = std::sqrt(dx * dx + dy * dy);
        if (len > 0) {
            double ex = b.x + 0.5 - dx / len * 0.5, ey = b.y + 0.5 - dy / len * 0.5;
            cairo_move_to(cr, a.x + 0.5 - dx / len * 0.5, a.y + 0.5 - dy / len * 0.5);
            cairo_line_to(cr, ex, ey);
            cairo_stroke(cr);
            dc->pdf->drawn = true;
        }
    }
    cairo_restore(cr);
}

void PdfShape(Object* dc, const RECT& d, PdfShapeKind kind, int ew, int eh) {
    if (!dc->pdf->cr) return;
    if (d.right <= d.left || d.bottom <= d.top) return;
    cairo_t* cr = dc->pdf->cr;
    cairo_save(cr);
    ClipToContext(dc, cr);
    auto path = [&](double inset) {
        double l = d.left + inset, t = d.top + inset, w = d.right - d.left - 2 * inset,
               h = d.bottom - d.top - 2 * inset;
        if (kind == PdfShapeKind::Rect) {
            cairo_rectangle(cr, l, t, w, h);
        } else {
            double rx = kind == PdfShapeKind::Ellipse ? w / 2 : std::max(0.5, std::min<double>(ew, w) / 2);
            double ry = kind == PdfShapeKind::Ellipse ? h / 2 : std::max(0.5, std::min<double>(eh, h) / 2);
            cairo_new_sub_path(cr);
            cairo_save(cr);
            // Corners as quarter ellipses.
            struct C { double cx, cy, a0; } cs[4] = {{l + w - rx, t + ry, -M_PI / 2},
                                                    {l + w - rx, t + h - ry, 0},
                                                    {l + rx, t + h - ry, M_PI / 2},
                                                    {l + rx, t + ry, M_PI}};
            cairo_restore(cr);
            for (const C& c : cs) {
                cairo_save(cr);
                cairo_translate(cr, c.cx, c.cy);
                cairo_scale(cr, rx, ry);
                cairo_arc(cr, 0, 0, 1, c.a0, c.a0 + M_PI / 2);
                cairo_restore(cr);
            }
            cairo_close_path(cr);
        }
    };
    if (SetBrush(dc, cr, Get(dc->st.brush, Kind::Brush))) {
        path(0);
        cairo_fill(cr);
    }
    if (SetPen(dc, cr)) {
        path(0.5);
        cairo_stroke(cr);
    }
    dc->pdf->drawn = true;
    cairo_restore(cr);
}

void PdfFill(Object* dc, const RECT& d, HBRUSH brush) {
    if (!dc->pdf->cr) return;
    if (d.right <= d.left || d.bottom <= d.top) return;
    cairo_t* cr = dc->pdf->cr;
    cairo_save(cr);
    ClipToContext(dc, cr);
    if (SetBrush(dc, cr, Get(brush, Kind::Brush))) {
        cairo_rectangle(cr, d.left, d.top, d.right - d.left, d.bottom - d.top);
        cairo_fill(cr);
        dc->pdf->drawn = true;
    }
    cairo_restore(cr);
}

void PdfPatBlt(Object* dc, const RECT& d, uint32_t rop) {
    if (!dc->pdf->cr) return;
    // A page starts white and keeps no pixels: the raster operations that
    // paint the pattern, black or white are the ones a printed page can take.
    cairo_t* cr = dc->pdf->cr;
    if (d.right <= d.left || d.bottom <= d.top) return;
    cairo_save(cr);
    ClipToContext(dc, cr);
    bool paint = true;
    if (rop == BLACKNESS) SetColor(cr, RGB(0, 0, 0));
    else if (rop == WHITENESS) SetColor(cr, RGB(255, 255, 255));
    else if (rop == PATCOPY) paint = SetBrush(dc, cr, Get(dc->st.brush, Kind::Brush));
    else paint = false;
    if (paint) {
        cairo_rectangle(cr, d.left, d.top, d.right - d.left, d.bottom - d.top);
        cairo_fill(cr);
        dc->pdf->drawn = true;
    }
    cairo_restore(cr);
}

int PdfCaps(Object* dc, int index) {
    const PdfDoc& p = *dc->pdf;
    switch (index) {
    case HORZRES: return p.area.right - p.area.left;
    case VERTRES: return p.area.bottom - p.area.top;
    case BITSPIXEL: return 1;
    case PLANES: return 1;
    case NUMCOLORS: return 2;
    case LOGPIXELSX: return p.dpiX;
    case LOGPIXELSY: return p.dpiY;
    default: return 0;
    }
}

} // namespace impl

using namespace impl;

static PdfDoc* DocOf(HDC hdc) {
    Object* dc = Get(hdc, Kind::DC);
    return dc && dc->pdf ? dc->pdf.get() : nullptr;
}

bool PdfNewDocument(HDC hdc, const std::string& path) {
    PdfDoc* p = DocOf(hdc);
    if (!p || path.empty()) return false;
    if (p->surf) PdfAbortDocument(hdc);
    return PdfOpen(p, path);
}

bool PdfEndPage(HDC hdc) {
    PdfDoc* p = DocOf(hdc);
    if (!p || !p->cr) return false;
    cairo_show_page(p->cr);
    ++p->pages;
    p->drawn = false;
    return cairo_status(p->cr) == CAIRO_STATUS_SUCCESS;
}

bool PdfEndDocument(HDC hdc) {
    PdfDoc* p = DocOf(hdc);
    if (!p || !p->cr) return false;
    if (p->drawn) PdfEndPage(hdc);
    cairo_destroy(p->cr);
    p->cr = nullptr;
    cairo_surface_finish(p->surf);
    bool ok = cairo_surface_status(p->surf) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(p->surf);
    p->surf = nullptr;
    p->path.clear();
    return ok;
}

bool PdfAbortDocument(HDC hdc) {
    PdfDoc* p = DocOf(hdc);
    if (!p) return false;
    if (p->cr) cairo_destroy(p->cr);
    p->cr = nullptr;
    if (!p->surf) return true;
    cairo_surface_finish(p->surf);
    cairo_surface_destroy(p->surf);
    p->surf = nullptr;
    if (!p->path.empty()) std::remove(p->path.c_str());
    p->path.clear();
    return true;
}

int PdfPageCount(HDC hdc) {
    PdfDoc* p = DocOf(hdc);
    return p ? p->pages : 0;
}

} // namespace gdi
