// The rebuild of a damaged database: its files are moved aside under a
// backup name before anything is read out of them, and put back under the
// database's name when the rebuild cannot complete, so that the damaged
// database is never lost.
#pragma once
#include <string>
#include <vector>

#include "db/exchange/rebuildentries.h"
#include "os/cverror.h"
#include "os/cvfile.h"

class CVDBListener;
class CVErrorMgr;
class CVTaskFeedbackProtocol;
class NBDatabase;
class NBImportUIFunctor;

class CVDBRebuilder {
public:
    CVDBRebuilder() = default;
    ~CVDBRebuilder();
    CVDBRebuilder(const CVDBRebuilder&) = delete;
    CVDBRebuilder& operator=(const CVDBRebuilder&) = delete;

    // Rebuilds the damaged database databaseName (full path without
    // extension): its files move to backupName, what can be trusted of them
    // is written into work files in tempDirectory, a new database is made
    // and the work files are imported into it user by user. 0 on success;
    // on any failure (the feedback's code for a cancel, 106 when a backup
    // exists, 227 when the Supervisor's password was not confirmed) the
    // damaged database's files are back under its name as they were.
    //
    // No other workstation can open the database from the proof that it is
    // free until the end: the proof stays open across the move, and the new
    // database is made, filled and closed under a name of its own beside
    // the backup, and takes the database's name only once it is whole.
    CVError Rebuild(const char* backupName, const char* databaseName, const char* tempDirectory,
                    CVTaskFeedbackProtocol* feedback, CVErrorMgr* errors, CVDBListener* listener,
                    NBImportUIFunctor* importQuestions);
    // What the walk over the entries found (after Rebuild).
    const stRebuildEntryCounts& EntryCounts() const { return counts_; }
    // The name the new database is built under before it takes the
    // database's name.
    static std::string BuildingName(const std::string& databaseName);

    // Every file of a database that moves with it: the nine stores, the
    // word index's buckets, the alarms and the journal of operations in
    // flight (which must not be replayed into another database).
    static const std::vector<const char*>& Extensions();

    // Opens the database's general-record heap for this process alone:
    // proof that no one has the database open. The file stays open (and the
    // database closed to others) until releaseDbFiles or the object's end.
    // The failure is told ("Cannot open database.") and returned.
    CVError openDbFiles(const std::string& name, CVErrorMgr* errors);
    void releaseDbFiles();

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
    // The new database at the building name: made (member check as the
    // first passes decided), opened as "Supervisor" (member check) or
    // "Guest", the custom field labels found, the work files imported.
    CVError makeNewDatabase(NBDatabase& db, const std::string& at, bool memberCheck,
                            CVTaskFeedbackProtocol* feedback);
    // The address formats found in the second pass, added to the new
    // database's (those of a name it has are passed over).
    CVError copyAddressCustomizationToNewDB(NBDatabase& db);
    CVError performImport(NBDatabase& db, NBImportUIFunctor* importQuestions, CVTaskFeedbackProtocol* feedback);
    // The building name's files take the database's name.
    CVError moveIntoPlace(const std::string& from, const std::string& to);

    std::string backup_, database_;
    std::vector<std::string> moved_;
    CVFile proof_;
    stRebuildEntryCounts counts_;
    struct Work;
    Work* work_ = nullptr; // the passes' state, during Rebuild
};
