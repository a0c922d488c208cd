// Damaged record files: the bytes are a whole file; it is opened normally and
// in rebuild mode and worked on. Every result must be a code, never a crash,
// an endless chain walk or a read past a buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "db/storage/fixedlen.h"
#include "fuzz/fuzz_support.h"

namespace {

void work(NBFixedLenFileMgr& file, uint8_t seed) {
    unsigned char img[1024];
    int64_t total = file.Header().Total();
    for (int32_t n = 1; n <= total && n <= 64; ++n) file.ReadRec(n, img, sizeof img);
    int32_t got[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) file.AllocRec(i == 1 ? eLockUpdate : eLockNone, &got[i]);
    for (int32_t n = 1; n <= 8; ++n)
        if (seed & (1u << (n - 1))) file.FreeRec(n);
    for (int32_t n : got)
        if (n > 0) {
            for (auto& b : img) b = seed;
            file.WriteRec(n, img, sizeof img);
            file.LockRec(n, eLockUpdate, 0);
            file.FreeRec(n);
        }
    file.FreeRec(got[0]);
    file.LockRec(1, eLockShared, 1);
    file.LockRec(1, eLockShared, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    static const std::string path = fuzzsupport::ScratchBase("fuzz_fixedlen") + ".gfl";
    CVFileSpec spec(path.c_str());
    uint8_t seed = size > 20 ? data[size - 1] : 0x5A;
    {
        fuzzsupport::WriteFile(path, data, size);
        CVErrorMgr errors;
        NBFixedLenFileMgr file(&errors);
        if (file.Open(&spec, CVFile::kShareDenyNone) == 0) work(file, seed);
    }
    {
        fuzzsupport::WriteFile(path, data, size);
        CVErrorMgr errors;
        NBFixedLenFileMgr file(&errors);
        unsigned short len = size >= 4 ? static_cast<unsigned short>(6 + (data[2] | (data[3] << 8)) % 1000) : 12;
        file.EnterRebuildMode(len, 40);
        if (file.Open(&spec, CVFile::kShareDenyNone) == 0) work(file, seed);
    }
    std::remove(path.c_str());
    return 0;
}
