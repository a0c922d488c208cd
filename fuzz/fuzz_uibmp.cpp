// Damaged Windows bitmap files read by the interface's bitmap reader: a
// result code and the old bitmap kept, or a bitmap of the size the header
// states; never a read past the bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/bitmap.h"
#include "ui/dib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader of blocks straight from the bytes (a resource's form).
    cvui::DibImage img;
    if (cvui::ParseDib(data, size, -1, &img) == 0 &&
        img.pixels.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height))
        std::abort();
    // The reader of files, through a file of the process's own.
    static std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_uibmp." + std::to_string(getpid()) + ".bmp";
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    NBBitmap b(gdi::CreateBitmap(1, 1, 1, 32, nullptr));
    gdi::HBITMAP before = b.Handle();
    CVError err = b.ReadFromDisk(path.c_str());
    if (err && b.Handle() != before) std::abort();
    if (!err) {
        gdi::SIZE s = b.Size();
        if (s.cx <= 0 || s.cy <= 0) std::abort();
    }
    std::remove(path.c_str());
    return 0;
}
