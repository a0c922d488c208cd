/*
 * Turns a packed bitmap held in memory into plain 32-bit pixels and then into a GDI bitmap.
 * LoadBitmapResource finds the resource bytes, ParseDib decodes them into a DibImage and
 * MakeBitmap hands the pixels to GDI. ParseDib first checks that the header, the colour table and
 * the pixel rows lie inside the block, and only then reads table and rows. The result is stored at
 * the very end, so after a failure the caller's image still holds what it held before.
 */
#include "ui/dib.h"

#include "platform/user/user.h"

namespace cvui {
namespace {

// Built byte by byte, so the pointer needs no alignment. The top byte is widened first because 128
// or more shifted up by 24 does not fit a signed int.
uint32_t U32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr CVError kBad = cverr::kBadVersion; // 113: not a Windows bitmap
constexpr int kMaxSide = 16384;

} // namespace

CVError ParseDib(const uint8_t* b, size_t size, int64_t bitsOffset, DibImage* out) {
    if (!b || !out || size < 4) return kBad;
    const uint32_t hsize = U32(b);
    if (hsize < 12 || (hsize > 12 && hsize < 16)) return kBad;
    if (hsize > size) return kBad;
    const bool core = hsize == 12;
    int64_t width, height;
    unsigned planes, bits;
    uint32_t compression = 0, used = 0;
    if (core) {
        // The core form: 16-bit sizes, the bit count at 10, three-byte colours.
        width = U16(b + 4);
        height = U16(b + 6);
        planes = U16(b + 8);
        bits = U16(b + 10);
    } else {
        width = static_cast<int32_t>(U32(b + 4));
        height = static_cast<int32_t>(U32(b + 8));
        planes = U16(b + 12);
        bits = U16(b + 14);
        // The shorter long forms stop before some fields: those read as 0.
        if (hsize >= 20) compression = U32(b + 16);
        if (hsize >= 36) used = U32(b + 32);
    }
    if (planes != 1 || compression != 0) return kBad;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return kBad;
    const bool topDown = height < 0;
    // The negation runs in 64 bits, so even -2147483648 turns positive without overflow and is
    // then refused by the size limit.
    if (topDown) height = -height;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return kBad;
    // The table can be shorter than the depth allows: an 8-bit image that gives 16 colours used
    // has 16 entries, 64 bytes in the long form.
    uint64_t colours = used ? used : (bits <= 8 ? (1u << bits) : 0);
    const uint64_t entry = core ? 3 : 4;
    const uint64_t tableAt = hsize;
    if (colours > 0xFFFF || tableAt + colours * entry > size) return kBad;
    // Rows are padded to whole 32-bit units: 10 pixels of 4 bits are 40 bits, (40 + 31) / 32 gives
    // 2 units, so 8 bytes.
    const uint64_t stride = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
    const uint64_t at = bitsOffset < 0 ? tableAt + colours * entry : static_cast<uint64_t>(bitsOffset);
    // The offset is tested first, since size - at would wrap round to a huge number for an offset
    // past the end.
    if (at > size || stride * static_cast<uint64_t>(height) > size - at) return kBad;

    DibImage img;
    img.width = static_cast<int>(width);
    img.height = static_cast<int>(height);
    img.bitCount = static_cast<int>(bits);
    img.colours.resize(colours);
    for (uint64_t i = 0; i < colours; ++i) {
        const uint8_t* e = b + tableAt + i * entry;
        img.colours[i] = gdi::PALETTEENTRY{e[2], e[1], e[0], 0};
    }
    img.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int64_t y = 0; y < height; ++y) {
        // Rows are stored bottom-up unless the height was negative: of 3 rows, output row 0 comes
        // from stored row 2.
        const uint8_t* row = b + at + stride * static_cast<uint64_t>(topDown ? y : height - 1 - y);
        uint32_t* px = img.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int64_t x = 0; x < width; ++x) {
            if (bits == 24) {
                const uint8_t* p = row + 3 * x;
                px[x] = (static_cast<uint32_t>(p[2]) << 16) | (p[1] << 8) | p[0];
                continue;
            }
            // The leftmost pixel sits in the highest bits of a byte. At 4 bits, pixel 5 is the low
            // half of byte 2; at 1 bit, pixel 10 is byte 1 shifted down by 5.
            unsigned idx;
            if (bits == 8) idx = row[x];
            else if (bits == 4) idx = (row[x / 2] >> ((x % 2) ? 0 : 4)) & 0xF;
            else idx = (row[x / 8] >> (7 - x % 8)) & 1;
            // An index past the table draws black.
            if (idx < img.colours.size()) {
                const gdi::PALETTEENTRY& c = img.colours[idx];
                px[x] = (static_cast<uint32_t>(c.peRed) << 16) | (c.peGreen << 8) | c.peBlue;
            } else {
                px[x] = 0;
            }
        }
    }
    *out = std::move(img);
    return 0;
}

gdi::HBITMAP MakeBitmap(const DibImage& image) {
    if (image.width <= 0 || image.height <= 0) return 0;
    return gdi::CreateBitmap(image.width, image.height, 1, 32, image.pixels.data());
}

gdi::HBITMAP LoadBitmapResource(uint16_t instance, int id) {
    const std::vector<uint8_t>* r = user::FindResource(instance, user::RT_BITMAP, id);
    if (!r) return 0;
    DibImage img;
    // The -1 says that the pixel bits follow the colour table, as a resource has no file header to
    // give their offset.
    if (ParseDib(r->data(), r->size(), -1, &img) != 0) return 0;
    return MakeBitmap(img);
}

} // namespace cvui
