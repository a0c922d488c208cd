// Damaged BMP bytes: a bitmap of the size the header states, or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/gdi/gdi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    gdi::HBITMAP b = gdi::CreateBitmapFromBmp(bytes.data(), bytes.size());
    if (b) {
        gdi::BITMAP bm;
        if (gdi::GetObject(b, sizeof bm, &bm) != sizeof bm || bm.bmWidth <= 0 || bm.bmHeight <= 0) std::abort();
        gdi::GetBitmapPixel(b, bm.bmWidth - 1, bm.bmHeight - 1);
        gdi::DeleteObject(b);
    }
    return 0;
}
