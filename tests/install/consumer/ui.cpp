// Uses the installed interface components: CVUI loaded by its file name
// (which brings the custom controls) and a bitmap drawn greyed.
#include <cstdio>

#include "ui/bitmap.h"
#include "ui/cvgdi.h"
#include "ui/cvui.h"

int main() {
    user::HINSTANCE lib = user::LoadLibrary(kCvuiFileName);
    if (lib < 32) {
        std::printf("cvui.dll did not load (%u)\n", lib);
        return 1;
    }
    uint32_t red[4] = {0xFF0000, 0xFF0000, 0xFFFFFF, 0xFFFFFF};
    NBBitmap b(gdi::CreateBitmap(2, 2, 1, 32, red));
    gdi::HBITMAP grey = CVGdi::CreateDisabledBitmap(b.Handle());
    unsigned long px = grey ? gdi::GetBitmapPixel(grey, 0, 0) & 0xFFFFFF : 0;
    gdi::DeleteObject(grey);
    user::FreeLibrary(lib);
    std::printf("ui: greyed red is %06lx\n", px);
    return px == 0x808080 ? 0 : 1;
}
