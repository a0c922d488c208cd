#include "db/exchange/rebuild.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/dbfiles.h"
#include "db/database/dbinfo.h"
#include "db/database/listener.h"
#include "db/database/verifypw.h"
#include "db/database/user.h"
#include "db/database/whocat.h"
#include "db/entries/addrfmt.h"
#include "db/exchange/import.h"
#include "db/exchange/rebuildfiles.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/miscrecs.h"
#include "platform/kernel/kfile.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"

namespace {

bool exists(const std::string& path) {
    CVFile f;
    if (f.OpenFile(path.c_str(), CVFile::kReadOnly | CVFile::kBinary, CVFile::kShareDenyNone) != 0) return false;
    f.CloseFile();
    return true;
}

} // namespace

const std::vector<const char*>& CVDBRebuilder::Extensions() {
    static const std::vector<const char*> exts = [] {
        std::vector<const char*> e(std::begin(dbfiles::kStoreExts), std::end(dbfiles::kStoreExts));
        e.push_back(dbfiles::kBucketExt);
        e.push_back(dbfiles::kAlarmExt);
        e.push_back(dbfiles::kJournalExt);
        return e;
    }();
    return exts;
}

CVError CVDBRebuilder::openDbFiles(const std::string& name, CVErrorMgr* errors) {
    releaseDbFiles();
    const std::string path = name + ".gvl";
    CVError rc = proof_.OpenFile(path.c_str(), CVFile::kReadWrite | CVFile::kBinary, CVFile::kShareExclusive);
    if (rc) {
        CVDBReport(errors, rc, "dbrebld", 1828, "Cannot open database.");
        return rc;
    }
    return 0;
}

void CVDBRebuilder::releaseDbFiles() {
    if (proof_.IsOpen()) proof_.CloseFile();
}

CVError CVDBRebuilder::moveFilesAside(const std::string& backupName, const std::string& databaseName) {
    backup_ = backupName;
    database_ = databaseName;
    moved_.clear();
    // A backup already there would be overwritten, or would mix with the
    // files moved: refused before anything moves.
    for (const char* ext : Extensions())
        if (exists(backupName + ext)) return cverr::kCannotCreate;
    // While the proof is held, its heap file moves last: an open file cannot
    // be renamed, and until then no one else can open the database (the
    // heap is held, then the other files are gone from its name).
    const bool held = proof_.IsOpen();
    auto move = [&](const char* ext) -> CVError {
        CVFileSpec from((databaseName + ext).c_str()), to((backupName + ext).c_str());
        const CVError rc = CVFile::RenameFile(from, to);
        if (rc == cverr::kFileNotFound || rc == cverr::kNotFound) return 0;
        if (rc == 0) moved_.push_back(ext);
        return rc;
    };
    for (const char* ext : Extensions()) {
        if (held && std::strcmp(ext, ".gvl") == 0) continue;
        if (CVError rc = move(ext)) return rc;
    }
    if (held) {
        releaseDbFiles();
        if (CVError rc = move(".gvl")) return rc;
    }
    return 0;
}

int CVDBRebuilder::rollBack(bool newDatabaseCreated, CVErrorMgr* errors) {
    int left = 0;
    if (newDatabaseCreated)
        for (const char* ext : Extensions()) {
            CVFileSpec made((database_ + ext).c_str());
            CVFile::DeleteFile(made);
        }
    std::vector<std::string> still;
    for (const std::string& ext : moved_) {
        const std::string at = backup_ + ext;
        CVFileSpec from(at.c_str()), to((database_ + ext).c_str());
        CVError rc = CVFile::RenameFile(from, to);
        if (rc && newDatabaseCreated && exists(database_ + ext)) {
            // A file of the name that was not ours to keep (the new
            // database's, when its deletion failed): taken away and tried again.
            CVFile::DeleteFile(to);
            rc = CVFile::RenameFile(from, to);
        }
        if (rc) {
            ++left;
            still.push_back(ext);
            CVDBReport(errors, rc, "dbrebld", __LINE__, ("Restoring " + at).c_str());
        }
    }
    moved_ = still;
    return left;
}

// --- the rebuild --------------------------------------------------------------

struct CVDBRebuilder::Work {
    Work(const std::string& tempDir, CVErrorMgr* errors) : files(tempDir, errors) {}
    NBRebuildWorkFiles files;
    NBTempFile scratch;
    stRebuildUsers users;
    stRebuildWhoCatFound whoCat;
    NBRebuildSlots slots; // where the backup's record file says each record lies
};

CVDBRebuilder::~CVDBRebuilder() {
    delete work_;
    releaseDbFiles();
}

std::string CVDBRebuilder::BuildingName(const std::string& databaseName) { return databaseName + "-rebuilding"; }

namespace {

// Deletes every file of the database at base that is there.
void deleteDatabaseFiles(const std::string& base) {
    for (const char* ext : CVDBRebuilder::Extensions())
        if (kernel::FileExists(base + ext)) {
            CVFileSpec spec((base + ext).c_str());
            CVFile::DeleteFile(spec);
        }
}

short phase(CVTaskFeedbackProtocol* feedback, const char* caption, short count) {
    return feedback ? feedback->Phase(caption, count) : 0;
}

std::string passCaption(int pass) {
    char text[64];
    std::snprintf(text, sizeof text, "Extracting data: Pass %d of %d...", pass, 4);
    return text;
}

} // namespace

CVError CVDBRebuilder::moveIntoPlace(const std::string& from, const std::string& to) {
    for (const char* ext : Extensions()) {
        if (!kernel::FileExists(from + ext)) continue;
        CVFileSpec a((from + ext).c_str()), b((to + ext).c_str());
        if (CVError rc = CVFile::RenameFile(a, b)) return rc;
    }
    return 0;
}

CVError CVDBRebuilder::makeNewDatabase(NBDatabase& db, const std::string& at, bool memberCheck,
                                       CVTaskFeedbackProtocol* feedback) {
    const char* user = memberCheck ? "Supervisor" : "Guest";
    CVFileSpec spec(at.c_str());
    if (short stop = phase(feedback, "Creating new database", 1)) return stop;
    {
        // The creation tells its own failure ("Creating the database").
        NBDatabase maker(db.GetErrorMgr(), nullptr);
        uint8_t flags = maker.MasterInfo().Flags();
        flags = uint8_t(memberCheck ? flags | CVDBInfoRec::kMembershipChecked : flags & ~CVDBInfoRec::kMembershipChecked);
        maker.MasterInfo().SetFlags(flags);
        CVError rc = maker.CreateDB(&spec, user, feedback);
        if (rc) return rc;
        maker.Close();
    }
    if (short stop = phase(feedback, "Opening new database", 1)) return stop;
    if (CVError rc = db.OpenDB(&spec, user, 1, CVFile::kShareExclusive, feedback)) return rc;
    // The Supervisor keeps the password confirmed before the rebuild: the
    // rebuilt database must not be open to anyone as its Supervisor.
    if (work_->users.supervisorHasPassword) {
        NBSWhoNames names(db);
        NBDbUserInfo supervisor(db);
        CVError rc = names.Read(eLockNone);
        if (rc == 0) rc = supervisor.Read(names.UserRecord(0), eLockUpdate, 1);
        if (rc == 0) {
            supervisor.SetPassword(work_->users.supervisorPassword.data());
            rc = supervisor.Write();
        }
        if (rc) return rc;
    }
    // The custom field labels found.
    const std::vector<unsigned char>& labels = work_->users.labels;
    if (labels.size() == CVCustomFieldTable::kTableBytes) {
        CVCustomFieldTable table(db);
        unsigned short got = 0;
        table.Read(eLockNone, &got);
        for (short g = 0; g < CVCustomFieldTable::kGroups; ++g)
            for (short f = 0; f < CVCustomFieldTable::kFields; ++f) {
                char label[CVCustomFieldTable::kLabelBytes] = {};
                std::memcpy(label, labels.data() + 180 * g + 15 * f + 1, sizeof label - 1);
                table.SetLabel(g, f, label);
            }
        if (table.Lock(eLockUpdate, 1) == 0) {
            if (CVError rc = table.Write()) return rc;
        }
    }
    // Without its formats the entries' addresses keep their own; a failure
    // here does not end the rebuild.
    copyAddressCustomizationToNewDB(db);
    return 0;
}

CVError CVDBRebuilder::copyAddressCustomizationToNewDB(NBDatabase& db) {
    const stRebuildWhoCatFound& found = work_->whoCat;
    if (!(found.shared & rebuild::kFoundAddress) || found.addressAt < 0) return 0;
    std::vector<unsigned char> stream(found.addressLength);
    if (CVError rc = work_->scratch.readTempRec(found.addressAt, stream.data(), found.addressLength)) return rc;
    CVAddressCustomization custom(db);
    if (CVError rc = custom.Status()) return rc;
    if (CVError rc = custom.streamFromBuffer(stream.data(), found.addressLength)) return rc;
    return custom.Save(db, 0);
}

CVError CVDBRebuilder::performImport(NBDatabase& db, NBImportUIFunctor* importQuestions,
                                     CVTaskFeedbackProtocol* feedback) {
    CVImportEngine engine(&db, importQuestions, 0);
    const std::string remembered = db.GetUser().Name();
    stRebuildImportInfo info;
    info.feedback = feedback;
    // The Guest may change entries while they are imported (in memory only).
    db.MasterInfo().SetFlags(uint8_t(db.MasterInfo().Flags() | CVDBInfoRec::kGuestsMayModify));
    const bool memberCheck = (db.MasterInfo().Flags() & CVDBInfoRec::kMembershipChecked) != 0;
    NBRebuildWorkFiles& files = work_->files;
    bool switched = false;
    CVError rc = 0;
    for (short slot = 0; slot < short(rebuild::kUsers) && rc == 0; ++slot) {
        if (!files.Active(slot)) continue;
        const short known = slot == 0 ? 0 : engine.GetNameState(unsigned(slot));
        if (slot != 0 && known == 4) continue; // the host refused the user: nothing of theirs is imported
        std::string user = slot == 1 ? "Guest" : slot == 0 ? "Supervisor" : work_->users.slots[size_t(slot)].name;
        if (user.empty()) user = work_->users.SharedName(unsigned(slot));
        if (slot != 0 && known == 3) user = "Supervisor";
        // A user the new database cannot act for (no member of it) is
        // imported while acting as the Supervisor.
        if (db.BecomeProxyFor(user.c_str(), 2) != 0 && db.BecomeProxyFor("Supervisor", 2) != 0)
            db.BecomeProxyFor(remembered.c_str(), 2);
        switched = true;
        char caption[64];
        if (memberCheck)
            std::snprintf(caption, sizeof caption, "Processing data for '%s'", user.c_str());
        else
            std::snprintf(caption, sizeof caption, "Reconstructing entries");
        if ((rc = phase(feedback, caption, 1))) break;
        if (feedback && (rc = feedback->Cycle(0, 0))) break;
        const std::string name = files.FileName(slot);
        info.fileName = name.c_str();
        // No one else can open the new database, and a rebuild that fails
        // or dies throws it away whole: what the import of a file writes,
        // lists and entries, is committed once, at its end, and nothing of
        // it is journaled.
        if ((rc = db.HoldCommits(true))) break;
        rc = engine.RebuildImport(&info);
        if (CVError flushed = db.HoldCommits(false); rc == 0) rc = flushed;
        if (rc) break;
        // Only an imported file is given up.
        files.deactivateUser(slot);
    }
    if (switched) db.BecomeProxyFor(remembered.c_str(), 2);
    return rc;
}

CVError CVDBRebuilder::Rebuild(const char* backupName, const char* databaseName, const char* tempDirectory,
                               CVTaskFeedbackProtocol* feedback, CVErrorMgr* errors, CVDBListener* listener,
                               NBImportUIFunctor* importQuestions) {
    if (!backupName || !databaseName || !tempDirectory || work_) return cverr::kIllegalArgument;
    counts_ = stRebuildEntryCounts{};
    const std::string backup = backupName, database = databaseName, building = BuildingName(database);
    CVError rc = phase(feedback, passCaption(1).c_str(), 4);
    if (rc) return rc;
    // 2. The proof that no one has the database open; it stays open across
    // the move, so that no one opens the database under its name meanwhile.
    if ((rc = openDbFiles(database, errors))) {
        if (feedback) feedback->Finish();
        return rc;
    }
    // 3. The files move aside. Files of the building name (a rebuild that
    // died, or anyone's) are never overwritten: refused as a backup is.
    for (const char* ext : Extensions())
        if (rc == 0 && kernel::FileExists(building + ext)) rc = cverr::kCannotCreate;
    if (rc == 0) rc = moveFilesAside(backup, database);
    releaseDbFiles();
    bool built = false;
    work_ = new (std::nothrow) Work(tempDirectory, errors);
    if (!work_ && rc == 0) rc = cverr::kNoMemory;
    NBVarLenFileMgr heap;
    if (rc == 0) {
        CVFileSpec spec((backup + ".gvl").c_str());
        rc = heap.Open(&spec, CVFile::kShareExclusive);
        if (rc) CVDBReport(errors, rc, "dbrebld", 1828, "Cannot open database.");
    }
    // 5. Pass 1: the users. Of several copies of a record, the one its slot
    // names in the record file wins, when that file can be read.
    if (rc == 0) work_->slots.Load(backup + ".gfl");
    if (rc == 0) rc = RebuildScanUsers(heap, feedback, work_->scratch, &work_->users, &work_->slots);
    // 6. A Supervisor's password must be confirmed before anything of the
    // database is written out: the rebuild would otherwise give anyone the
    // database without it. With no one to ask, it is not confirmed.
    if (rc == 0 && work_->users.supervisorHasPassword) {
        VerifyPassword verify(work_->users.supervisorPassword.data());
        const std::string baseName = std::filesystem::path(database).filename().string();
        if (!listener || listener->AskPassword(ePasswordRebuild, baseName.c_str(), &verify, nullptr, 1, nullptr,
                                               "Supervisor") != 0)
            rc = cverr::kWrongPassword;
    }
    if (rc == 0) rc = activateFoundUsers(work_->files, work_->users);
    // 7. The shared who names into every file.
    if (rc == 0) rc = outputWhoSNamesData(work_->files, work_->users);
    // 8. Pass 2: the lists; pass 3: their descriptions; pass 4: the entries.
    if (rc == 0) rc = phase(feedback, passCaption(2).c_str(), 4);
    if (rc == 0) rc = RebuildScanWhoCat(heap, feedback, work_->files, &work_->whoCat, &work_->scratch, &work_->slots);
    if (rc == 0) rc = outputBogusWhoCatInfo(work_->files, work_->whoCat.shared);
    if (rc == 0) rc = phase(feedback, passCaption(3).c_str(), 4);
    if (rc == 0)
        rc = RebuildScanDescriptions(heap, feedback, work_->scratch, work_->users, work_->files, &work_->whoCat,
                                     &work_->slots);
    if (rc == 0) rc = outputWhoCatDescriptions(work_->files, work_->whoCat, work_->scratch);
    if (rc == 0) rc = phase(feedback, passCaption(4).c_str(), 4);
    if (heap.IsOpen()) heap.Close();
    if (rc == 0) {
        work_->files.suspendAll();
        std::unique_ptr<CVLookupCycTable> table(new (std::nothrow) CVLookupCycTable());
        if (!table) rc = cverr::kNoMemory;
        const std::vector<unsigned char>& image = work_->users.cycTable;
        if (rc == 0 && (image.empty() || table->SetTableForRebuild(image.data(), unsigned(image.size())) != 0))
            table.reset();
        stRebuildBoundsSource bounds;
        bounds.header = &work_->users.boundsHeader;
        bounds.pageMap = &work_->users.pageMap;
        bounds.scratch = &work_->scratch;
        bounds.weekStart = listener ? listener->GetWeekStart() : eWeekStartSunday;
        bounds.quarterStart = short(work_->whoCat.quarterStart);
        if (rc == 0)
            rc = RebuildExtractEntries(backup, errors, feedback, table.get(), work_->files, &counts_, &bounds);
    }
    // 9-11. The new database, under its building name until it is whole.
    if (rc == 0) {
        work_->files.suspendAll();
        unsigned users = 0;
        for (unsigned i = 2; i < rebuild::kUsers; ++i)
            if (work_->users.HaveWhoNames() ? (work_->users.whoNames[92 + i / 8] >> (i % 8)) & 1
                                            : work_->users.slots[i].active)
                ++users;
        const int16_t decided = work_->whoCat.memberCheck;
        const bool memberCheck = decided == 2 ? users + 2 >= 3 : decided == 1;
        built = true;
        NBDatabase db(errors, listener);
        rc = makeNewDatabase(db, building, memberCheck, feedback);
        if (rc == 0) rc = performImport(db, importQuestions, feedback);
        // The mail clean-up has nothing to do: only the Supervisor and the
        // Guest are members of a rebuilt database.
        db.Close();
    }
    // 12. The end.
    if (feedback) feedback->Finish();
    if (work_) WipePassword(work_->users.supervisorPassword.data(), 8);
    delete work_; // every work file is deleted with it
    work_ = nullptr;
    bool inPlace = false;
    if (rc == 0) {
        rc = moveIntoPlace(building, database);
        inPlace = true;
    }
    // 13. The roll-back: the damaged database's files back under its name.
    if (rc != 0 && Moved()) {
        if (built) deleteDatabaseFiles(building);
        rollBack(inPlace, errors);
    }
    return rc;
}
