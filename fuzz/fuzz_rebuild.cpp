// The whole rebuild of a damaged database. A small sound database (Carla
// and Bruno, a shared category, a few entries, one of them deleted) is made
// once per process; the input overwrites, zeroes or cuts bytes of its files,
// and the rebuild runs over them. It must never crash nor read past a
// buffer, and it ends one of two ways: it succeeds, the rebuilt database
// opens and the damaged files lie under the backup name byte for byte; or
// it fails and the damaged files are back under the database's name byte
// for byte, nothing of the backup or of the new database left. Either way
// no work file is left behind. When the entries' own files (.efl, .evl,
// .ewl) were not touched, a rebuild that succeeds brings back every entry
// (by its text) and not the deleted one.
//
// Input: patches, each a file (one byte, modulo the files the seed has, in
// the order of CVDBRebuilder::Extensions()), an operation (one byte, modulo
// 3: overwrite, zero, cut), an offset (u24, modulo the file's length + 16),
// a length (one byte) and, for an overwrite, that many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/entries/entrydelete.h"
#include "db/entries/entrymgr.h"
#include "db/exchange/import.h"
#include "db/exchange/rebuild.h"
#include "fuzz/fuzz_script.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/testlistener.h"

namespace {

using fuzzsupport::Bytes;

// Users the target does not know are added as shared who names; entries
// that differ keep what the database has.
class Answers : public NBImportUIFunctor {
public:
    CVError ChooseReconcileAction(NBEntry*, NBEntry*, uint32_t, int16_t* action, NBDatabase*) override {
        *action = eImportKeep;
        return 0;
    }
    short ChooseUserAction(const stXportWhoCat*, const unsigned char*, short, NBDatabase*) override { return 0; }
};

bool deleteEntry(NBDatabase& db, int32_t rec) {
    NBEntry e(&db, entryread::kEdit, 1);
    if (e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1)) return false;
    NBDeleteRequest r;
    r.wholeSeries = 1;
    r.removeEntry = 1;
    r.deleteNotFinish = 1;
    return e.Delete(&r) == 0;
}

struct Seed {
    Seed() {
        config = fuzzsupport::UseScratchConfig("fuzzrebuildconfig");
        const std::string base = fuzzsupport::ScratchBase("fuzzrebuildseed");
        fuzzsupport::RemoveDatabase(base);
        {
            CVErrorMgr errors;
            cvtest::TestListener listener;
            NBDatabase db(&errors, &listener);
            ok = fuzzsupport::MakeCarlaBrunoAndSales(db, base, "Figures and fares");
            for (const char* text : {"Lunch with Bruno", "Call the garage", "A note of some length to code"}) {
                ok = ok && fuzzsupport::SaveNewEntry(db, eEntryNote, text) > 0;
                texts.insert(text);
            }
            const int32_t gone = ok ? fuzzsupport::SaveNewEntry(db, eEntryNote, "Deleted later") : -1;
            ok = ok && gone > 0 && deleteEntry(db, gone);
            db.Close();
        }
        for (const char* ext : CVDBRebuilder::Extensions()) {
            if (!std::filesystem::exists(base + ext)) continue;
            exts.push_back(ext);
            files.push_back(fuzzsupport::ReadFile(base + ext));
        }
        fuzzsupport::RemoveDatabase(base);
        ok = ok && !files.empty();
    }
    bool ok = false;
    std::string config;
    std::vector<const char*> exts;
    std::vector<Bytes> files;
    std::set<std::string> texts; // of the live entries
};

// The texts of the live entries of an open database.
std::set<std::string> liveTexts(NBDatabase& db) {
    std::set<std::string> out;
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    store.FixedFile().readHeader();
    const int64_t total = store.FixedFile().Header().Total();
    for (int32_t r = 1; r <= total; ++r) {
        CVEntryInfoBase info(nullptr, entryread::kFixed | entryread::kFullText, &db.GetBitStrRecMgr());
        if (store.ReadRec(r, info, info.ReadFlags(), eEntryNoLock)) continue;
        if (info.Fixed()->status != entryform::kStatusLive || (info.Fixed()->flags & entryflag::kDeleted)) continue;
        out.insert(info.FullText()->text);
    }
    return out;
}

// Every file of a database at base that exists, with its bytes.
std::vector<std::pair<std::string, Bytes>> filesAt(const std::string& base) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (const char* ext : CVDBRebuilder::Extensions())
        if (std::filesystem::exists(base + ext)) out.push_back({ext, fuzzsupport::ReadFile(base + ext)});
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Seed seed;
    if (!seed.ok) return 0;
    fuzzscript::Script in(data, size);
    std::vector<Bytes> files = seed.files;
    bool entriesTouched = false;
    while (in.More()) {
        const size_t which = in.U8() % files.size();
        Bytes& f = files[which];
        for (const char* ext : {".efl", ".evl", ".ewl"})
            entriesTouched |= std::strcmp(seed.exts[which], ext) == 0;
        const uint8_t op = in.U8() % 3;
        const size_t at = in.U24() % (f.size() + 16);
        size_t n = in.U8();
        if (op == 2) { // cut
            if (at < f.size()) f.resize(at);
            continue;
        }
        const uint8_t* bytes = op == 0 ? in.Take(&n) : nullptr;
        if (f.size() < at + n) f.resize(at + n);
        for (size_t i = 0; i < n; ++i) f[at + i] = bytes ? bytes[i] : 0;
    }
    const std::string base = fuzzsupport::ScratchBase("fuzzrebuild"), backup = fuzzsupport::ScratchBase("fuzzbackup"),
                      work = fuzzsupport::ScratchBase("fuzzrebuildwork");
    std::filesystem::create_directories(work);
    fuzzsupport::RemoveDatabase(base);
    fuzzsupport::RemoveDatabase(backup);
    std::vector<std::pair<std::string, Bytes>> damaged;
    for (size_t i = 0; i < files.size(); ++i) {
        fuzzsupport::WriteFile(base + seed.exts[i], files[i].data(), files[i].size());
        damaged.push_back({seed.exts[i], files[i]});
    }
    CVError rc = 0;
    {
        CVErrorMgr errors;
        cvtest::TestListener listener;
        Answers answers;
        CVDBRebuilder r;
        rc = r.Rebuild(backup.c_str(), base.c_str(), work.c_str(), nullptr, &errors, &listener, &answers);
    }
    if (!std::filesystem::is_empty(work)) std::abort(); // a work file left behind
    if (!filesAt(CVDBRebuilder::BuildingName(base)).empty()) std::abort();
    if (rc == 0) {
        if (filesAt(backup) != damaged) std::abort(); // the damaged files moved aside whole
        CVErrorMgr errors;
        cvtest::TestListener listener;
        NBDatabase db(&errors, &listener);
        CVFileSpec spec(base.c_str());
        if (db.OpenDB(&spec, "Supervisor", 1, CVFile::kShareDenyNone, nullptr) != 0 &&
            db.OpenDB(&spec, "Guest", 1, CVFile::kShareDenyNone, nullptr) != 0)
            std::abort(); // a rebuilt database that does not open
        if (!entriesTouched && liveTexts(db) != seed.texts) std::abort(); // an entry lost or come back
        db.Close();
    } else {
        if (filesAt(base) != damaged) std::abort(); // the damaged files back as they were
        if (!filesAt(backup).empty()) std::abort();
    }
    fuzzsupport::RemoveDatabase(base);
    fuzzsupport::RemoveDatabase(backup);
    return 0;
}
