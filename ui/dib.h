// Device-independent bitmaps as Windows keeps them in files and resources:
// an information header (the 12-byte core form, or the longer form of 16
// bytes and more), a colour table and the pixel bits. Every field is checked
// against the bytes at hand before it is used.
#pragma once
#include "os/cverror.h"
#include "platform/gdi/gdi.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cvui {

struct DibImage {
    int width = 0, height = 0;
    int bitCount = 0;
    std::vector<uint32_t> pixels;            // 0x00RRGGBB, rows from the top
    std::vector<gdi::PALETTEENTRY> colours;  // the colour table as red, green, blue
};

// Reads a bitmap whose information header starts the block. bitsOffset is
// where the pixel bits start in the block, or -1 when they follow the colour
// table (a bitmap resource). 0, or 113 when the header is of no known form
// (size 13 to 15 or below 12), describes no bitmap this reader draws, or
// names a colour table or bits outside the block. The colour count is the
// header's count of colours used when it gives one, else 2, 16 or 256 for 1,
// 4 or 8 bits a pixel and none for 24.
CVError ParseDib(const uint8_t* block, size_t size, int64_t bitsOffset, DibImage* out);

// A colour bitmap of the image; 0 when it cannot be made.
gdi::HBITMAP MakeBitmap(const DibImage& image);

// The bitmap resource id of an instance (RT_BITMAP: a bitmap without its
// file header); 0 when it is missing or damaged.
gdi::HBITMAP LoadBitmapResource(uint16_t instance, int id);

} // namespace cvui
