// Opening a damaged database: a new database made once per process is the
// seed, and the input damages its files before each open. Every open must
// end in a code, never a crash or a read or write past a buffer; an open
// that succeeds is worked on (acting for other members, the rights test)
// and closed, and a failed one leaves no store open.
//
// Input: byte 0 the open mode (low 3 bits, 0..4) and the user (bits 3-5:
// Carla, Supervisor, Guest, Nobody, "", Bruno); then patches, each a file
// (one byte: .gfl, .gvl, .efl, .evl, .ewl, .bfl, .bvl, .pfl, .pvl), an
// offset (u24, taken modulo the file's length + 16), a length (one byte)
// and that many bytes written there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/entries/entrymgr.h"
#include "db/storage/entryset.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "fuzz/fuzz_script.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/testlistener.h"

namespace {

using fuzzsupport::Bytes;
constexpr const auto& kExts = dbfiles::kStoreExts;
const char* const kUsers[] = {"Carla", "Supervisor", "Guest", "Nobody", "", "Bruno"};

// The seed database's files: membership checked, made by Carla, Bruno a
// member too.
struct Seed {
    Seed() {
        // The holidays of a new database read WIN.INI: an empty directory of
        // this process's own.
        config = fuzzsupport::UseScratchConfig("fuzzopendbconfig");
        const std::string base = fuzzsupport::ScratchBase("fuzzopendbseed");
        fuzzsupport::RemoveDatabase(base);
        CVErrorMgr errors;
        cvtest::TestListener listener;
        NBDatabase db(&errors, &listener);
        ok = fuzzsupport::MakeCarlaAndBruno(db, base);
        db.Close();
        for (const char* ext : kExts) files.push_back(fuzzsupport::ReadFile(base + ext));
        fuzzsupport::RemoveDatabase(base);
    }
    ~Seed() { ::rmdir(config.c_str()); }
    bool ok = false;
    std::string config;
    std::vector<Bytes> files;
};

bool anyOpen(NBDatabase& db) {
    return db.GetRecordMgr().SlotFile().IsOpen() || db.GetRecordMgr().BodyFile().IsOpen() ||
           db.GetEntryRecMgr().FixedFile().IsOpen() || db.GetBitStrRecMgr().FixedFile().IsOpen() ||
           db.GetPageMapRecMgr().FixedFile().IsOpen();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Seed seed;
    if (!seed.ok) return 0;
    fuzzscript::Script in(data, size);
    const uint8_t head = in.U8();
    const short mode = static_cast<short>((head & 7) % 5);
    const char* user = kUsers[((head >> 3) & 7) % 6];

    std::vector<Bytes> files = seed.files;
    while (in.More()) {
        Bytes& f = files[in.U8() % 9];
        const size_t at = in.U24() % (f.size() + 16);
        size_t n = in.U8();
        const uint8_t* bytes = in.Take(&n);
        if (f.size() < at + n) f.resize(at + n);
        std::copy(bytes, bytes + n, f.begin() + static_cast<long>(at));
    }
    const std::string base = fuzzsupport::ScratchBase("fuzzopendb");
    fuzzsupport::RemoveDatabase(base);
    for (int i = 0; i < 9; ++i) fuzzsupport::WriteFile(base + kExts[i], files[i].data(), files[i].size());

    {
        CVErrorMgr errors;
        cvtest::TestListener listener;
        NBDatabase db(&errors, &listener);
        CVFileSpec spec(base.c_str());
        if (db.OpenDB(&spec, user, mode, CVFile::kShareDenyNone, nullptr) == 0) {
            db.CheckFilePermission();
            db.BecomeProxyFor("Bruno", 1);
            db.BecomeProxyFor("Guest", 1);
            db.BecomeProxyFor(user, 2);
            db.Close();
        } else if (anyOpen(db)) {
            std::abort(); // a failed open leaves nothing open
        }
    }
    fuzzsupport::RemoveDatabase(base);
    return 0;
}
