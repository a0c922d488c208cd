// Damaged word indexes: the first two bytes give the length of the bucket
// table (the body of general record 27), the rest is the ".BKT" file. The
// index is started as searcher and looked up, then as indexer and grown;
// every result must be a code, never a crash or a read past a buffer.
#include <cstdint>
#include <cstdio>
#include <string>

#include "db/database/db.h"
#include "db/storage/entryset.h"
#include "db/views/wordindx.h"
#include "fuzz/fuzz_support.h"

namespace {

// One database made at the first input; each input replaces its word index.
struct Database {
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
    std::string base = fuzzsupport::ScratchBase("fuzz_wordindex");
    bool ok = false;
    Database() {
        CVFileSpec spec(base.c_str());
        ok = db.CreateDB(&spec, "Carla", nullptr) == 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    static Database d;
    if (!d.ok || size < 2) return 0;
    size_t tableBytes = data[0] | (data[1] << 8);
    if (tableBytes > size - 2) tableBytes = size - 2;
    if (!fuzzsupport::PutBody(d.db.GetRecordMgr(), NBWordIndexMgr::kTableRecNo, data + 2, tableBytes)) return 0;
    fuzzsupport::WriteFile(d.base + ".BKT", data + 2 + tableBytes, size - 2 - tableBytes);
    NBWordIndexMgr& index = d.db.GetWordIndexMgr();
    static const char* const words[] = {"", "a", "ab", "abc", "apple", "m", "zz", "zzzzzzzzzzzzzzzzzzzzzzzzz"};
    NBEntrySet set(d.db);
    int32_t rec = 0;
    if (index.Start(NBWordIndexMgr::kSearcher) == 0) {
        for (const char* w : words)
            for (short kind = 0; kind <= 3; ++kind) index.GetWordBitStr(kind, w, &set, &rec, eLockNone);
        index.Stop();
    }
    if (index.Start(NBWordIndexMgr::kIndexer) == 0) {
        for (const char* w : {"ab", "m", "zzz"}) {
            if (index.GetWordBitStr(NBWordIndexMgr::kLookupAdd, w, &set, &rec, eLockNone)) break;
            index.GetWordBitStr(NBWordIndexMgr::kLookupPrefix, w, &set, &rec, eLockNone);
        }
        index.Stop();
    }
    d.db.Flush();
    return 0;
}
