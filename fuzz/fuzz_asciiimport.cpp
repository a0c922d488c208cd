// The ASCII import over any file and any column map: the first byte picks
// the entry type (-1 reads it from the type column, 8 is refused), the next
// 672 bytes are the map's codes (as signed bytes, so that codes outside the
// table and negative ones come up), the rest is the imported file. Every
// import must end, read nothing outside its line buffer (the sanitizer's
// part), and every entry it saved must read back through the integrity
// checks.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "db/database/db.h"
#include "db/entries/entry.h"
#include "db/exchange/asciiimport.h"
#include "db/storage/recmgr.h"
#include "fuzz/fuzz_support.h"
#include "os/cvfeedback.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"
#include "tests/support/testlistener.h"

namespace {

class Namer : public CVFieldNamer {
public:
    void NameField(short, short code, char* buffer, short length) const override {
        if (length > 0) std::snprintf(buffer, size_t(length), "Field %d of a rather long name", int(code));
    }
};

// One database for a run of inputs, made anew now and then so that it stays
// small.
struct Database {
    Database() {
        fuzzsupport::Silence();
        config = fuzzsupport::ScratchBase("fuzzasciiconfig");
        ::mkdir(config.c_str(), 0700);
        ::setenv("CV_CONFIG_DIR", config.c_str(), 1);
    }
    NBDatabase* get() {
        if (db && uses++ < 300) return db.get();
        if (db) db->Close();
        db.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        dir = fuzzsupport::ScratchBase(("fuzzasciidb" + std::to_string(++made)).c_str());
        ::mkdir(dir.c_str(), 0700);
        const std::string base = dir + "/org";
        db = std::make_unique<NBDatabase>(&errors, &listener);
        db->MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        CVFileSpec spec(base.c_str());
        short member = -1;
        if (db->CreateDB(&spec, "Carla", nullptr) != 0 || db->AddUserToDB("Bruno", "", &member, nullptr) != 0) {
            db.reset();
            return nullptr;
        }
        uses = 0;
        return db.get();
    }
    CVErrorMgr errors;
    cvtest::TestListener listener;
    std::unique_ptr<NBDatabase> db;
    std::string config, dir;
    int uses = 0, made = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept to the end of the process: the engine's own globals may go
    // before a static object of the harness would.
    static Database* database = new Database;
    NBDatabase* db = database->get();
    if (!db) return 0;
    fuzzsupport::Input in{data, size};
    const short entryType = short(in.get<uint8_t>() % 10) - 1;
    short map[8][84];
    for (auto& row : map)
        for (short& code : row) code = short(int8_t(in.get<uint8_t>()) % 90);
    const std::string path = fuzzsupport::ScratchBase("fuzzascii.csv");
    fuzzsupport::WriteFile(path, data + in.at, in.left());

    NBEntryRecMgr& store = db->GetEntryRecMgr();
    store.FixedFile().readHeader();
    const int64_t before = store.FixedFile().Header().Total();
    CVError imported = 0;
    {
        CVFile file;
        if (file.OpenFile(path.c_str(), CVFile::kReadOnly, CVFile::kShareDenyWrite) != 0) return 0;
        CVDBAsciiImport import;
        Namer namer;
        CVTaskFeedbackProtocol quiet(0, 0);
        imported = import.AsciiImport(&file, db, map, entryType, &namer, &quiet);
        file.CloseFile();
    }
    store.FixedFile().readHeader();
    const int64_t after = store.FixedFile().Header().Total();
    // A save that failed (which ends the import with its code) was undone:
    // the record it took went back to the deleted chain. Every other new
    // record holds an entry that reads back.
    int freed = 0;
    NBEntry entry(db, entryread::kEdit, 0);
    unsigned char image[NBEntryRecMgr::kRecLen];
    for (int64_t r = before + 1; r <= after; ++r) {
        if (entry.Read(int32_t(r), entryread::kEdit, eEntryNoLock, 0, 1) == 0) continue;
        if (store.FixedFile().ReadRec(int32_t(r), image, sizeof image) != cverr::kDamaged211) __builtin_trap();
        if (++freed > (imported > 0 ? 1 : 0)) __builtin_trap();
    }
    return 0;
}
