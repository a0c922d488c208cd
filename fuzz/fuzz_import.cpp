// Importing a damaged native export file. A real export file is made once
// per process (a source database with entries of every kind, recurrence
// with a hole, links, an attachment and a long text, exported as a user
// does), and so is an empty target database. The input damages the export
// file before each import into a fresh copy of the target: every import
// must end (a code or success), nothing may be read or written past a
// buffer, and every entry the import stored must pass the checks of a read.
//
// Input: byte 0 bit 0 set cuts the file at the offset of bytes 1-3 (u24,
// modulo its length); then patches, each an offset (u24, modulo the file's
// length + 16), a length (one byte) and that many bytes written there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/database/whocatmgr.h"
#include "db/entries/attachment.h"
#include "db/entries/entry.h"
#include "db/entries/entrymgr.h"
#include "db/entries/entrysets.h"
#include "db/exchange/import.h"
#include "db/exchange/xport.h"
#include "db/storage/entryset.h"
#include "db/views/access.h"
#include "fuzz/fuzz_script.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/testlistener.h"

namespace {

using fuzzsupport::Bytes;
// The seed files are read and later written back in the order of this list, so files[i] belongs to
// the extension kExts[i].
constexpr const auto& kExts = dbfiles::kStoreExts;

// Answers every question: users are added, differing entries replaced.
class Host : public NBImportUIFunctor {
public:
    // The choice goes out through action, while the return value is only an error code, 0 for
    // none.
    CVError ChooseReconcileAction(NBEntry*, NBEntry*, uint32_t, int16_t* action, NBDatabase*) override {
        *action = eImportReplace;
        return 0;
    }
    short ChooseUserAction(const stXportWhoCat*, const unsigned char*, short, NBDatabase*) override { return 0; }
};

// Built once, on the first input, and kept until the process ends. Only bytes in memory outlive
// the constructor: both databases are removed from disk again, and each input works on copies.
// When ok is false the other members must not be used.
struct Seed {
    Seed() {
        // This must come before any database is made, because creating one reads settings from the
        // configuration directory.
        config = fuzzsupport::UseScratchConfig("fuzzimportconfig");
        const std::string source = fuzzsupport::ScratchBase("fuzzimportsource");
        const std::string target = fuzzsupport::ScratchBase("fuzzimporttarget");
        fuzzsupport::RemoveDatabase(source);
        fuzzsupport::RemoveDatabase(target);
        // The target is not tried when the source fails. Both functions close their database
        // before they return true, so the files read next are complete.
        ok = makeSource(source) && makeTarget(target);
        for (const char* ext : kExts) files.push_back(fuzzsupport::ReadFile(target + ext));
        fuzzsupport::RemoveDatabase(source);
        fuzzsupport::RemoveDatabase(target);
    }
    // rmdir removes the directory only if it is empty.
    ~Seed() { ::rmdir(config.c_str()); }

    bool makeSource(const std::string& base) {
        CVErrorMgr errors;
        cvtest::TestListener listener;
        NBDatabase db(&errors, &listener);
        db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        CVFileSpec spec(base.c_str());
        short member = -1;
        if (db.CreateDB(&spec, "Carla", nullptr) || db.AddUserToDB("Bruno", "", &member, nullptr)) return false;
        db.Close();
        if (db.OpenDB(&spec, "Carla", 1, CVFile::kShareDenyNone, nullptr)) return false;
        unsigned short found = 0;
        CVError err = 0;
        // The variable is static so that the lambda below can use it without a capture.
        static short sales = db.GetWhoCatMgr().AddWhoCat(wct::kSCatNames, "Sales", "the sales", CVWhoCatMgr::kModeAdd,
                                                         0, &found, 0, 1, 0, 1, &err);
        db.GetWhoCatMgr().AddWhoCat(wct::kPCatNames, "Mine", "", CVWhoCatMgr::kModeAdd, 0, &found, 0, 1, 0, 1, &err);
        const int32_t meeting = fuzzsupport::SaveNewEntry(db, eEntrySchedule, "weekly", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
            e.Fixed()->cycRule = st_cyc_time::Make(0, 0, 0x04);
            e.Fixed()->lowerBound = un_date_time::Make(1995, 3, 14, 0);
            e.Fixed()->upperBound = un_date_time::Make(1995, 6, 30, 0);
            // AddWhoCat can give a negative number on failure. Without this range check the
            // conversion to unsigned would make it a huge bit number, and the write would land
            // outside the set.
            if (sales >= 0 && sales < 720) WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales), true);
        });
        if (meeting) {
            NBEntry e(&db, entryread::kEdit, 1);
            if (e.Read(meeting, entryread::kEdit, eEntryUpdate, 0, 1) == 0) {
                // The hole must fall on an occurrence: 14 March plus 7 days is 21 March, with the
                // same time value, 600, as the start.
                const un_date_time hole = un_date_time::Make(1995, 3, 21, 600);
                e.CreateHoleForCycEntry(&hole);
                // The entry was read with an update lock. It is unlocked only if the record still
                // counts as locked that way after the hole is made.
                if (db.GetEntryRecMgr().HowLockedRec(meeting) == 2) e.Unlock(eLockUpdate);
            }
        }
        const int32_t a = fuzzsupport::SaveNewEntry(db, eEntryNote, std::string(1400, 'n'), nullptr);
        const int32_t b = fuzzsupport::SaveNewEntry(db, eEntryPeople, "a person", [](NBEntry& e) {
            EntrySetText(e.Display()->perType.people.lastName, "Miller");
            e.Info()->AttachmentList().reset(new NBAttachmentList);
            auto* att = new NBAttachment;
            NBAttachment::setString(att->text1, "memo.txt");
            const unsigned char data[40] = {1, 2, 3};
            att->SetBlock(data, sizeof data);
            e.Info()->AttachmentList()->Append(att);
        });
        fuzzsupport::SaveNewEntry(db, eEntryMessage, "hello", [](NBEntry& e) { WcSetBit(e.Display()->bits.mailTo, 3, true); });
        fuzzsupport::SaveNewEntry(db, eEntryTask, "a task", [](NBEntry& e) { WcSetBit(e.Display()->bits.who.sNames, 3, true); });
        fuzzsupport::SaveNewEntry(db, eEntryExpense, "lunch", nullptr);
        // SaveNewEntry gives 0 when nothing was saved, so the link needs both numbers to be
        // nonzero.
        if (a && b) NBEntry::LinkEntries(&db, a, b, eLink);
        NBAccessMgr access(&db);
        // Gathers the entries of types 0 to 7 into one set for the export. A type whose read fails
        // is left out and does not fail the seed.
        for (int32_t t = 0; t < 8; ++t) {
            NBEntrySet ofType(db);
            if (ofType.ReadAll(entrysets::kType + t, eLockNone) == 0) access |= ofType;
        }
        const std::string path = base + ".xpt";
        std::remove(path.c_str());
        {
            CVDBNativeExport file(db);
            if (file.CreateFile(path.c_str(), CVFile::kShareExclusive)) return false;
            const CVError rc = file.Export(&access, &db, 0, 0, nullptr);
            // CloseFile stands first in the condition so that the file is closed even when the
            // export failed. The other order would skip the close on an error.
            if (file.CloseFile() || rc) return false;
        }
        xport = fuzzsupport::ReadFile(path);
        std::remove(path.c_str());
        db.Close();
        return !xport.empty();
    }

    bool makeTarget(const std::string& base) {
        CVErrorMgr errors;
        cvtest::TestListener listener;
        NBDatabase db(&errors, &listener);
        db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        CVFileSpec spec(base.c_str());
        short member = -1;
        // Carla is in both databases, Bruno only in the source and Eve only here, so the import
        // meets both a known and an unknown user.
        const bool made = db.CreateDB(&spec, "Carla", nullptr) == 0 && db.AddUserToDB("Eve", "", &member, nullptr) == 0;
        db.Close();
        return made;
    }

    bool ok = false;
    std::string config;
    std::vector<Bytes> files;
    Bytes xport;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Seed seed;
    if (!seed.ok) return 0;
    fuzzscript::Script in(data, size);
    // Damage goes into a copy, so the next input starts from the whole export again.
    Bytes file = seed.xport;
    const uint8_t head = in.U8();
    // These three bytes are consumed even when bit 0 is clear, so patches start at byte 4 in
    // either case.
    const size_t cut = in.U24();
    // The + 1 lets the cut keep the whole file: with 1000 bytes, 1000 keeps all and 1001 wraps to
    // an empty file.
    if (head & 1) file.resize(cut % (file.size() + 1));
    while (in.More()) {
        // The length is the current one, after the cut and earlier patches. The + 16 allows a
        // start just past the end and keeps the divisor above zero for an empty file.
        const size_t at = in.U24() % (file.size() + 16);
        size_t n = in.U8();
        // n is passed by address, so the lines below must use its value after the call.
        const uint8_t* bytes = in.Take(&n);
        // The file grows before the copy, and any gap is filled with zeros. With 1000 bytes, a
        // patch of 4 at 1010 makes 1014, with zeros at 1000 to 1009.
        if (file.size() < at + n) file.resize(at + n);
        std::copy(bytes, bytes + n, file.begin() + static_cast<long>(at));
    }
    const std::string base = fuzzsupport::ScratchBase("fuzzimport");
    fuzzsupport::RemoveDatabase(base);
    for (int i = 0; i < 9; ++i) fuzzsupport::WriteFile(base + kExts[i], seed.files[size_t(i)].data(), seed.files[size_t(i)].size());
    const std::string path = base + ".xpt";
    fuzzsupport::WriteFile(path, file.data(), file.size());
    {
        // This block ends before the files are removed, so the database and its listener are gone
        // by then.
        CVErrorMgr errors;
        cvtest::TestListener listener;
        NBDatabase db(&errors, &listener);
        CVFileSpec spec(base.c_str());
        if (db.OpenDB(&spec, "Carla", 1, CVFile::kShareDenyNone, nullptr) == 0) {
            Host host;
            CVFile xf;
            if (xf.OpenFile(path.c_str(), CVFile::kBinary | CVFile::kReadWrite, CVFile::kShareDenyNone) == 0) {
                CVImportEngine engine(&db, &host, 0);
                // The result is ignored because any code is a proper end for a damaged file. What
                // counts is the state of the store, checked below.
                engine.CVOrgV10Import(xf, nullptr);
                xf.CloseFile();
            }
            // Every entry stored reads back through its checks.
            NBEntryRecMgr& store = db.GetEntryRecMgr();
            // The header is read again before Total is taken, as the import may have added
            // records.
            store.FixedFile().readHeader();
            const int64_t total = store.FixedFile().Header().Total();
            for (int32_t r = 1; r <= total; ++r) {
                NBEntry e(&db, entryread::kEdit, 0);
                const CVError rc = e.Read(r, entryread::kEdit, eEntryNoLock, 0, 1);
                // Other codes are accepted. These two mean that the import stored an entry which
                // the checks of a read reject, so the run is stopped.
                if (rc == cverr::kDamaged208 || rc == cverr::kDamaged212) std::abort();
            }
            db.Close();
        }
    }
    fuzzsupport::RemoveDatabase(base);
    std::remove(path.c_str());
    return 0;
}
