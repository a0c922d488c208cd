// The rebuild of a damaged database: its files are moved aside under a
// backup name before anything is read out of them, and put back under the
// database's name when the rebuild cannot complete, so that the damaged
// database is never lost.
#pragma once
#include <string>
#include <vector>

#include "os/cverror.h"

class CVErrorMgr;

class CVDBRebuilder {
public:
    // Every file of a database that moves with it: the nine stores, the
    // word index's buckets, the alarms and the journal of operations in
    // flight (which must not be replayed into another database).
    static const std::vector<const char*>& Extensions();

    // Opens the database's general-record heap for this process alone:
    // proof that no one has the database open. The failure is told
    // ("Cannot open database.") and returned.
    CVError openDbFiles(const std::string& name, CVErrorMgr* errors);

    // Moves every file of the database (full path without extension) to
    // the backup name: 106 when a file of the backup name exists already
    // (nothing is moved then); a missing file is passed over; a failed move
    // gives its code (what was moved stays marked for RollBack).
    CVError moveFilesAside(const std::string& backupName, const std::string& databaseName);

    // Puts the moved files back: when the new database was created its
    // files are deleted first. A file that cannot be moved back is told
    // through the error manager (its code and the backup's name) and
    // counted in the result: 0 when everything is back.
    int rollBack(bool newDatabaseCreated, CVErrorMgr* errors);

    bool Moved() const { return !moved_.empty(); }
    const std::vector<std::string>& MovedExtensions() const { return moved_; }

private:
    std::string backup_, database_;
    std::vector<std::string> moved_;
};
