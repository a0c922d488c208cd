// Damaged indexes: the input holds a general-record store (after a control
// byte, a 16-bit length of the .gfl image; the rest is the .gvl file) in
// which record 33 is the header of index 2. The index is loaded, walked both
// ways and searched, items are inserted and removed, and it is emptied.
// Every result must be a code, never a crash, an endless loop or a read past
// a buffer; an index that loads sound stays sound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/database/db.h"
#include "db/storage/indexes.h"
#include "db/storage/pagemap.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    if (size < 3) return 0;
    const uint8_t control = data[0];
    size_t slots = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;
    if (slots > size) slots = size;
    static const std::string base = fuzzsupport::ScratchBase("fuzz_index");
    fuzzsupport::WriteFile(base + ".gfl", data, slots);
    fuzzsupport::WriteFile(base + ".gvl", data + slots, size - slots);
    for (const char* ext : {".pfl", ".pvl"}) std::remove((base + ext).c_str());
    {
        CVErrorMgr errors;
        NBDatabase db(&errors, nullptr);
        CVFileSpec spec(base.c_str());
        db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone);
        int32_t map = -1;
        db.GetPageMapRecMgr().AllocRec(&map);
        if (db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone) == 0) {
            NBGlobalTimeLineIndex idx(db);
            if (idx.LockAndLoadIndex(eIndexWrite) == 0) {
                NBGlobalTimelineKey key, out;
                int32_t rec = -1;
                int n = 0;
                idx.SetCurLocation(eIndexStart);
                while (idx.NextItem(&out, false, &rec) == 0 && ++n < 20000) {
                }
                n = 0;
                while (idx.PrevItem(&out, false, &rec) == 0 && ++n < 20000) {
                }
                for (int i = 0; i < 8; ++i) {
                    key.BuildFromDate(un_date_time::Make(1990 + (control + i * 7) % 20, 1 + i, 1 + i * 3, 600), i);
                    idx.FindFirstKeyGTorEQ(key, &out, false, &rec);
                    idx.NextItem(&out, false, &rec);
                    idx.InsertItem(key, 1000 + i);
                }
                for (int i = 0; i < 8; i += 1 + (control & 1)) {
                    key.BuildFromDate(un_date_time::Make(1990 + (control + i * 7) % 20, 1 + i, 1 + i * 3, 600), i);
                    idx.DeleteItem(key, 1000 + i);
                }
                idx.LockIndex(eIndexWrite, 0);
                if (control & 2) idx.DeleteIndex();
            }
        }
    }
    for (const char* ext : {".gfl", ".gvl", ".pfl", ".pvl"}) std::remove((base + ext).c_str());
    return 0;
}
