// Word lists fed to the text indexer: the first byte says which lists the
// entry has (bit 0 old, bit 1 new) and its flags (bits 3 and 7), the next two
// the length of the old list's words, then the old words and the new words,
// as any bytes. The lists are stored for an entry through the entry store and
// indexed; every result must be a code, never a crash or a write past a
// buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include "db/database/db.h"
#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/views/textindexer.h"
#include "db/views/wordindx.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Database {
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
    std::string base = fuzzsupport::ScratchBase("fuzz_indexwords");
    bool ok = false;
    Database() {
        CVFileSpec spec(base.c_str());
        ok = db.CreateDB(&spec, "Carla", nullptr) == 0;
    }
};

constexpr unsigned kRoom = entryform::kWordListBytes - entryform::kHeaderBytes;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    static Database d;
    if (!d.ok || size < 3) return 0;
    const uint8_t which = data[0];
    size_t oldBytes = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;
    if (oldBytes > size) oldBytes = size;
    size_t newBytes = size - oldBytes;
    if (oldBytes > kRoom) oldBytes = kRoom;
    if (newBytes > kRoom) newBytes = kRoom;

    NBEntryRecMgr& store = d.db.GetEntryRecMgr();
    const eEntryReadFlags flags = entryread::kFixed | entryread::kOldWords | entryread::kNewWords;
    CVEntryInfoBase info(nullptr, flags, &d.db.GetBitStrRecMgr());
    if (info.Status()) return 0;
    int32_t rec = -1;
    if (store.AllocRec(eEntryUpdate, &rec)) return 0;
    stEntryFixedInfo& f = *info.Fixed();
    f.status = entryform::kStatusLive;
    f.type = eEntryNote;
    f.flags = which & (entryflag::kIndexing | entryflag::kDeleted);
    eEntryReadFlags write = entryread::kFixed;
    if (which & 1) {
        std::memcpy(info.OldWords()->words, data, oldBytes);
        f.oldWordsRef.dataLength = static_cast<uint16_t>(oldBytes + entryform::kHeaderBytes);
        write |= entryread::kOldWords;
    }
    if (which & 2) {
        std::memcpy(info.NewWords()->words, data + oldBytes, newBytes);
        f.newWordsRef.dataLength = static_cast<uint16_t>(newBytes + entryform::kHeaderBytes);
        write |= entryread::kNewWords;
    }
    if (store.WriteRec(rec, info, write, eEntryNoLock) == 0 && store.ReadRec(rec, info, flags, eEntryUpdate) == 0) {
        NBWordIndexMgr& index = d.db.GetWordIndexMgr();
        if (index.Start(NBWordIndexMgr::kIndexer) == 0) {
            CVTextIndexer::indexWords(info, rec, &d.db, nullptr);
            index.Stop();
        } else {
            store.LockRec(rec, eLockUpdate, 0);
        }
    }
    // The entry goes again, with whatever lists it still names.
    if (store.LockRec(rec, eLockUpdate, 1) == 0) store.FreeRec(rec);
    d.db.Flush();
    return 0;
}
