// Damaged entry files: the input holds the three files of an entry store
// (after a control byte, two 16-bit lengths: the .efl records, the .evl file;
// the rest is the .ewl file). The .efl file gets a sound header for its
// whole records. Every entry is read with all its parts and checked, some
// are rewritten and freed, a new one is written, and the word lists are
// walked. Every result must be a code, never a crash or a read past a
// buffer; an entry that was written reads back as written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/database/db.h"
#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/storage/entryset.h"
#include "fuzz/fuzz_support.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    if (size < 5) return 0;
    const uint8_t control = data[0];
    size_t efl = data[1] | (data[2] << 8), evl = data[3] | (data[4] << 8);
    data += 5;
    size -= 5;
    if (efl > size) efl = size;
    if (evl > size - efl) evl = size - efl;
    static const std::string base = fuzzsupport::ScratchBase("fuzz_entrystore");
    fuzzsupport::WriteEntryFixedFile(base + ".efl", data, efl);
    fuzzsupport::WriteFile(base + ".evl", data + efl, evl);
    fuzzsupport::WriteFile(base + ".ewl", data + efl + evl, size - efl - evl);
    for (const char* ext : {".bfl", ".bvl"}) std::remove((base + ext).c_str());
    {
        CVErrorMgr errors;
        NBDatabase db(&errors, nullptr);
        CVFileSpec spec(base.c_str());
        db.GetBitStrRecMgr().Create(spec, CVFile::kShareDenyNone);
        NBEntryRecMgr& store = db.GetEntryRecMgr();
        if (store.Open(spec, CVFile::kShareDenyNone) == 0) {
            const int32_t total = static_cast<int32_t>(store.FixedFile().Header().Total());
            for (int32_t rec = 1; rec <= total && rec <= 24; ++rec) {
                NBEntryInfo info(db, 0x7F);
                if (store.ReadRec(rec, info, 0x5F, eEntryNoLock) == 0) info.IntegrityCheck(rec, 0x5F, false);
                NBEntryInfo text(db, 0x05);
                store.ReadRec(rec, text, 0x05, eEntryNoLock);
            }
            // Rewrites and frees of what the files hold.
            for (int32_t rec = 1 + (control & 3); rec <= total && rec <= 12; rec += 3) {
                NBEntryInfo info(db, entryread::kEdit);
                if (store.LockRec(rec, eLockUpdate, 1)) continue;
                if (store.ReadRec(rec, info, entryread::kEdit, eEntryUpdate) == 0 && (control & 4)) {
                    info.Fixed()->textLength = 6;
                    std::memcpy(info.FullText()->text, "fuzz!", 6);
                    store.WriteRec(rec, info, entryread::kEdit, eEntryUpdate);
                }
                if (control & 8)
                    store.FreeRec(rec);
                else if (store.HowLockedRec(rec) >= 2)
                    store.LockRec(rec, eLockUpdate, 0);
            }
            // A new entry reads back as written.
            int32_t rec = -1;
            if (store.AllocRec(eEntryUpdate, &rec) == 0) {
                NBEntryInfo info(db, entryread::kEdit);
                stEntryFixedInfo& f = *info.Fixed();
                f.type = eEntryNote;
                f.textLength = 11;
                f.reserved46 = 1;
                f.reserved48 = 1;
                f.cycSlot = -1;
                std::memcpy(info.FullText()->text, "0123456789", 11);
                if (store.WriteRec(rec, info, entryread::kEdit, eEntryNoLock) == 0) {
                    NBEntryInfo back(db, entryread::kEdit);
                    if (store.ReadRec(rec, back, entryread::kEdit, eEntryNoLock) == 0 &&
                        (back.IntegrityCheck(rec, entryread::kEdit, false) != 0 ||
                         std::strcmp(back.FullText()->text, "0123456789") != 0))
                        std::abort();
                } else if (store.HowLockedRec(rec) >= 2) {
                    store.LockRec(rec, eLockUpdate, 0);
                }
            }
            // The word lists waiting for the word index.
            if (store.StartWordListSearch(nullptr) == 0) {
                NBEntryInfo walk(db, 0x19);
                int32_t next = -1;
                for (int i = 0; i < 16 && store.GetRecToIndex(&next, walk) == 0; ++i) store.LockRec(next, eLockUpdate, 0);
                store.StopWordListSearch();
            }
        }
    }
    for (const char* ext : {".efl", ".evl", ".ewl", ".bfl", ".bvl"}) std::remove((base + ext).c_str());
    return 0;
}
