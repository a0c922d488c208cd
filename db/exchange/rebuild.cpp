#include "db/exchange/rebuild.h"

#include <string>

#include "db/cvdb.h"
#include "db/database/dbfiles.h"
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
    CVFile heap;
    const std::string path = name + ".gvl";
    CVError rc = heap.OpenFile(path.c_str(), CVFile::kReadWrite | CVFile::kBinary, CVFile::kShareExclusive);
    if (rc) {
        CVDBReport(errors, rc, "dbrebld", 1828, "Cannot open database.");
        return rc;
    }
    heap.CloseFile();
    return 0;
}

CVError CVDBRebuilder::moveFilesAside(const std::string& backupName, const std::string& databaseName) {
    backup_ = backupName;
    database_ = databaseName;
    moved_.clear();
    // A backup already there would be overwritten, or would mix with the
    // files moved: refused before anything moves.
    for (const char* ext : Extensions())
        if (exists(backupName + ext)) return cverr::kCannotCreate;
    for (const char* ext : Extensions()) {
        CVFileSpec from((databaseName + ext).c_str()), to((backupName + ext).c_str());
        const CVError rc = CVFile::RenameFile(from, to);
        if (rc == cverr::kFileNotFound || rc == cverr::kNotFound) continue;
        if (rc) return rc;
        moved_.push_back(ext);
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
