// Device-independent bitmaps from the bytes of BMP files.
#include "platform/gdi/gdiimpl.h"

#include <cstring>

namespace gdi {
using namespace impl;

namespace {
// The top byte is widened to unsigned before its shift, since a value of 0x80 or more moved up 24
// bits would not fit a signed int.
uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
} // namespace

HBITMAP CreateBitmapFromBmp(const void* bytes, size_t size) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // File header (14 bytes), then an information header of 40 bytes or
    // more (the older 12-byte core header is not read).
    if (!b || size < 54 || b[0] != 'B' || b[1] != 'M') return 0;
    uint32_t bitsAt = U32(b + 10), hsize = U32(b + 14);
    if (hsize < 40 || hsize > size - 14) return 0;
    int32_t w = static_cast<int32_t>(U32(b + 18)), h = static_cast<int32_t>(U32(b + 22));
    uint16_t planes = U16(b + 26), bpp = U16(b + 28);
    uint32_t compression = U32(b + 30), used = U32(b + 46);
    if (planes != 1 || compression != 0) return 0;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) return 0;
    bool topDown = h < 0;
    // Negating in 64 bits keeps the most negative 32-bit height from overflowing; the 16384 limit
    // then rejects it.
    int64_t height = topDown ? -static_cast<int64_t>(h) : h;
    if (w <= 0 || height <= 0 || w > 16384 || height > 16384) return 0;
    // A count of 0 means a full table, so a 4-bit file gets 16 entries; 24-bit pixels carry their
    // own colour and need none.
    uint32_t colours = bpp <= 8 ? (used ? used : (1u << bpp)) : 0;
    if (colours > 256) return 0;
    uint64_t paletteAt = 14 + static_cast<uint64_t>(hsize);
    if (paletteAt + 4ull * colours > size) return 0;
    // File rows are padded to 4 bytes: 10 pixels at 24 bits are 240 bits, giving 271 / 32 = 8
    // words, or 32 bytes.
    uint64_t stride = ((static_cast<uint64_t>(w) * bpp + 31) / 32) * 4;
    // Testing bitsAt first keeps size - bitsAt from wrapping below zero.
    if (bitsAt > size || stride * height > size - bitsAt) return 0;
    std::vector<uint32_t> pal(colours);
    for (uint32_t i = 0; i < colours; ++i) {
        const uint8_t* e = b + paletteAt + 4 * i;
        pal[i] = 0xFF000000u | (e[2] << 16) | (e[1] << 8) | e[0];
    }
    // Order matters: with white as entry 0 the bitmap becomes a colour one.
    bool mono = bpp == 1 && colours == 2 &&
                ((pal[0] & 0xFFFFFF) == 0 && (pal[1] & 0xFFFFFF) == 0xFFFFFF);
    auto s = NewSurface(w, static_cast<int>(height), mono);
    if (!s) return 0;
    for (int64_t y = 0; y < height; ++y) {
        // A positive height stores the bottom row first, so with 3 rows y = 0 reads file row 2.
        const uint8_t* row = b + bitsAt + stride * (topDown ? y : height - 1 - y);
        uint32_t* out = s->row(static_cast<int>(y));
        for (int x = 0; x < w; ++x) {
            uint32_t px;
            if (bpp == 24) {
                const uint8_t* p = row + 3 * x;
                px = 0xFF000000u | (p[2] << 16) | (p[1] << 8) | p[0];
            } else {
                unsigned idx;
                // Below 8 bits the leftmost pixel sits in the byte's highest bits.
                if (bpp == 8) idx = row[x];
                else if (bpp == 4) idx = (row[x / 2] >> ((x % 2) ? 0 : 4)) & 0xF;
                else idx = (row[x / 8] >> (7 - x % 8)) & 1;
                // An index past a shortened table draws black instead of reading beyond pal.
                px = idx < colours ? pal[idx] : 0xFF000000u;
            }
            out[x] = px;
        }
    }
    // Cairo must be told that the pixels were written behind its back.
    cairo_surface_mark_dirty(s->surf);
    auto o = std::make_unique<Object>();
    o->kind = Kind::Bitmap;
    o->surface = s;
    return Add(std::move(o));
}

} // namespace gdi
