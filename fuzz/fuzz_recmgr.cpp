// Damaged general-record stores: the first two bytes give the length of the
// slot file's image, the rest is the body file's. The store is opened and its
// records are read, rewritten, allocated and freed; every result must be a
// code, never a crash, an endless loop or a read past a buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/storage/recmgr.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    if (size < 2) return 0;
    size_t slotBytes = data[0] | (data[1] << 8);
    if (slotBytes > size - 2) slotBytes = size - 2;
    static const std::string base = fuzzsupport::ScratchBase("fuzz_recmgr");
    fuzzsupport::WriteFile(base + ".gfl", data + 2, slotBytes);
    fuzzsupport::WriteFile(base + ".gvl", data + 2 + slotBytes, size - 2 - slotBytes);
    {
        CVErrorMgr errors;
        NBDatabase db(&errors, nullptr);
        NBRecordMgr& store = db.GetRecordMgr();
        CVFileSpec spec(base.c_str());
        if (store.Open(&spec, CVFile::kShareDenyNone) == 0) {
            std::vector<unsigned char> buf(65535);
            unsigned char small[16];
            int64_t total = store.SlotFile().Header().Total();
            for (int32_t n = 1; n <= total && n <= 32; ++n) {
                unsigned short got = 0;
                store.ReadRec(n, buf.data(), 0, 0, eLockNone, &got, static_cast<unsigned short>(buf.size()));
                store.ReadRec(n, small, 0, 0, eLockNone, &got, sizeof small);
                store.ReadRec(n, small, 4, 8, eLockNone, &got, sizeof small);
            }
            for (int32_t n = 1; n <= total && n <= 4; ++n) {
                if (store.LockRec(n, eLockUpdate, 1)) continue;
                unsigned short written = 0;
                store.WriteRec(n, buf.data(), static_cast<unsigned short>(n * 40), 300, n & 1, eLockNone, &written);
                if (store.HowLockedRec(n) >= 2) store.LockRec(n, eLockUpdate, 0);
            }
            int32_t fresh = -1;
            store.AllocRecSet(2023, &fresh, 100, 0x5A);
            for (int32_t n = 1; n <= total && n <= 6; n += 2) store.FreeRec(n);
            if (fresh > 0) store.FreeRec(fresh);
        }
    }
    std::remove((base + ".gfl").c_str());
    std::remove((base + ".gvl").c_str());
    return 0;
}
