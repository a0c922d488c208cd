// Creating a database: the four stores, the records every database has at
// the same numbers, the indexes, the recurring-entry table, the empty lists
// and counters, the default holidays, the first members, the master record
// with the database id, and the word index.
//
// A creation that fails removes the files it made: each file of the set
// that did not exist when the creation began. A file that existed already
// refuses the creation before anything is made, and a file another
// workstation has open is never removed (the file layer refuses it).
#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/dbfiles.h"
#include "db/database/listener.h"
#include "db/database/user.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entrymgr.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/holiday.h"
#include "db/storage/entryset.h"
#include "db/storage/indexes.h"
#include "db/storage/miscrecs.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "os/cvdate.h"
#include "os/cvfeedback.h"
#include "os/cvstring.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kfile.h"

namespace {

constexpr const char* kSource = "dbcreate";
constexpr int kFailureLine = 388;
constexpr const char* kOperation = "Creating the database";

constexpr eRecTypes kCompressed = kRecCompressible;

// General records 1 to 48, in the order they are made.
constexpr eRecTypes kGeneralRecords[] = {
    2031 | kCompressed, 2032 | kCompressed, 2035 | kCompressed, 2036 | kCompressed, // 1-4 shared lists
    2013, 2014, 2017, 2018,                                                         // 5-8 item-to-set tables
    2007, 2008, 2009, 2010,                                                         // 9-12 record-number tables
    2001,                                                                           // 13 recurring-entry table
    2038 | kCompressed,                                                             // 14 change counters
    2041,                                                                           // 15 schedule-for rights
    2028 | kCompressed,                                                             // 16 standard assignments
    2002,                                                                           // 17 bounds index
    2022,                                                                           // 18 master record
    2021, 2019, 2020,                                                               // 19-21 member tables
    2004,                                                                           // 22 new mail
    3004,                                                                           // 23 address customisation
    2039,                                                                           // 24 category rights
    2024, 2025,                                                                     // 25-26 labels
    3001, 3002, 3003,                                                               // 27-29 words, fields, holidays
    2026,                                                                           // 30 dialing codes
    2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005,                           // 31-48 index headers
    2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005,
};
static_assert(sizeof kGeneralRecords / sizeof kGeneralRecords[0] == 48);

// Entry-set records 1 to 45.
constexpr uint16_t kEntrySetRecords[] = {
    1120, 1130, 1070, 1140, 1180, 1190, 1202, 1203,             // 1-8
    1204, 1204, 1204, 1204, 1204, 1204, 1204, 1204,             // 9-16
    1205, 1205, 1205, 1205, 1205, 1205, 1205, 1205,             // 17-24
    1206, 1206, 1206, 1206, 1206, 1206, 1206, 1206,             // 25-32
    1206, 1206, 1206, 1206, 1206, 1206, 1206, 1206,             // 33-40
    1207, 1208, 1209, 1210, 1300,                               // 41-45
};
static_assert(sizeof kEntrySetRecords / sizeof kEntrySetRecords[0] == 45);

// The indexes, in the order of their class names.
constexpr int kIndexOrder[] = {13, 2, 3, 14, 6, 5, 8, 9, 7, 10, 16, 4, 12, 11, 0, 15, 17};
static_assert(sizeof kIndexOrder / sizeof kIndexOrder[0] == 17);

constexpr int32_t kMemberTables[] = {19, 20, 21};
constexpr unsigned short kMemberTableBytes = 720 * 4;
constexpr int32_t kNewMailRecord = 22;
constexpr unsigned short kNewMailBytes = 90;

constexpr const char* kSupervisor = "Supervisor";
constexpr const char* kGuest = "Guest";
constexpr const char* kSupervisorText = "Person responsible for Corvane Organizer on this network.";
constexpr const char* kGuestText = "Users who are not members of this database.";

bool sameName(const char* a, const char* b) { return a && b && Ansiicmp(a, b) == 0; }

} // namespace

// The database id: bits 19-31 the days (and the hour and month carries of
// the packed date) since 1994-01-01, bits 0-18 the run-time clock.
uint32_t NBMakeDatabaseId(un_date_time now, uint32_t runTimeMs) {
    const uint32_t stamp = (now.value - un_date_time::Make(1994, 1, 1, 0).value) >> 11;
    return ((stamp & 0x1FFF) << 19) | (runTimeMs % 524288u);
}

CVError NBSWhoNames::AddDBUser(const char* name, const char* description, short* member) {
    CVWhoCatLists* lists = db_.GetWhoCatLists();
    CVWhoCatMgr* mgr = lists ? dynamic_cast<CVWhoCatMgr*>(lists) : nullptr;
    if (!mgr) return cverr::kWrongState;
    unsigned short found = 0;
    CVError err = 0;
    const short n = mgr->AddWhoCat(wct::kSWhoNames, name, description, CVWhoCatMgr::kModeAdd, 0, &found,
                                   1, 1, 0, 1, &err);
    if (n >= 0 && n < CVWhoCatMgr::kExists) {
        // The manager added the item through its own copy of the list.
        if (this != &mgr->sWhoNames) std::memcpy(Body(), mgr->sWhoNames.Body(), Layout().bodyBytes);
        if (member) *member = n;
        return 0;
    }
    if (n == CVWhoCatMgr::kFull) {
        CVDBAlert(db_.GetErrorMgr(), cvdbstr::kMaxEntries, kernel::kMbIconStop | kernel::kMbOk);
        return cverr::kDatabaseFull;
    }
    if (n >= CVWhoCatMgr::kExists) {
        CVDBAlert(db_.GetErrorMgr(), cvdbstr::kDuplicateName, kernel::kMbIconStop | kernel::kMbOk);
        return cverr::kCannotCreate;
    }
    if (err == 0 || err == -1) err = cverr::kWrongState;
    CVDBErrorInfo().Set(err, "db", 2120);
    return err;
}

CVError NBDatabase::AddUserToDB(const char* name, const char* description, short* member,
                                NBSWhoNames* names) {
    std::unique_ptr<NBSWhoNames> own;
    if (!names) {
        own.reset(new (std::nothrow) NBSWhoNames(*this));
        if (!own || !own->HasBody()) return cverr::kNoMemory;
        if (CVError rc = own->Read(eLockNone)) return rc;
        names = own.get();
    }
    SetFlushFlag(1);
    CVError rc = names->AddDBUser(name, description, member);
    SetFlushFlag(0);
    CVError flushed = Flush();
    return rc ? rc : flushed;
}

namespace {

// The feedback's cycle before each step; a non-zero answer ends the task.
struct CreateFeedback {
    CVTaskFeedbackProtocol* feedback;
    bool finished = false;
    CVError Cycle() {
        if (!feedback) return 0;
        short answer = feedback->Cycle(1, 1);
        if (answer) finished = true; // the protocol has finished its level
        return answer;
    }
};

} // namespace

CVError NBDatabase::createSteps(CVFileSpec* file, const char* creatorName, CVTaskFeedbackProtocol* feedback,
                                bool* finished) {
    CreateFeedback step{feedback};
    auto done = [&](CVError rc) {
        *finished = step.finished;
        return rc;
    };

    // 1.
    const bool byGuest = sameName(creatorName, kGuest);
    const bool bySupervisor = sameName(creatorName, kSupervisor);
    SetFlushFlag(1);
    spec_ = *file;

    // 2. The four stores, each made new.
    const unsigned short share = CVFile::kShareExclusive;
    CVError rc = step.Cycle();
    if (!rc) rc = recMgr_->Create(&spec_, share, kGeneralFileID);
    if (!rc) rc = step.Cycle();
    if (!rc) rc = entryMgr_->Create(spec_, share);
    if (!rc) rc = step.Cycle();
    if (!rc) rc = bitStrMgr_->Create(spec_, share);
    if (!rc) rc = step.Cycle();
    if (!rc) rc = pageMapMgr_->Create(spec_, share);
    if (rc) return done(rc);
    SetFlushFlag(1);

    // 3. The fixed records, each at its number.
    for (int i = 0; i < 48; ++i) {
        if ((rc = step.Cycle())) return done(rc);
        int32_t rec = -1;
        if ((rc = recMgr_->AllocRec(kGeneralRecords[i], eLockNone, &rec))) return done(rc);
        if (rec != i + 1) return done(cverr::kDamaged208);
    }
    for (int i = 0; i < 45; ++i) {
        if ((rc = step.Cycle())) return done(rc);
        int32_t rec = -1;
        if ((rc = bitStrMgr_->AllocRec(kEntrySetRecords[i], eLockNone, &rec, 0))) return done(rc);
        if (rec != i + 1) return done(cverr::kDamaged208);
    }

    // 4. The indexes.
    for (int n : kIndexOrder) {
        if ((rc = step.Cycle())) return done(rc);
        std::unique_ptr<NBIndexMgrBase> index = NBMakeIndex(*this, n);
        if (!index) return done(cverr::kNoMemory);
        if ((rc = index->createIndex())) return done(rc);
    }

    // 5.
    if ((rc = step.Cycle()) || (rc = cycTable_->Create())) return done(rc);

    // 6. The master image.
    master_.SetQuarterStart(101);
    uint8_t flags = master_.Flags();
    const uint8_t guests = CVDBInfoRec::kGuestsMayOpen | CVDBInfoRec::kGuestsMayModify;
    if ((flags & CVDBInfoRec::kMembershipChecked) && !byGuest)
        flags = static_cast<uint8_t>(flags & ~guests);
    else
        flags = static_cast<uint8_t>(flags | guests);
    flags = static_cast<uint8_t>(flags & ~CVDBInfoRec::kOpenMarker);
    master_.SetFlags(flags);
    master_.SetDatabaseId(NBMakeDatabaseId(CVDate::CurDateTime(), CVDBRunTimeMs()));
    unsigned char noPassword[CVDBInfoRec::kPasswordBytes] = {};
    master_.SetPassword(noPassword);

    // 7.
    for (int32_t rec : kMemberTables)
        if ((rc = step.Cycle()) || (rc = recMgr_->SetRecData(rec, kMemberTableBytes, 0))) return done(rc);

    // 8. Empty shared lists.
    if ((rc = step.Cycle())) return done(rc);
    for (unsigned short bit : {wct::kSWhoNames, wct::kSWhoGroups, wct::kSCatNames, wct::kSCatGroups})
        whoCat_->List(bit)->Clear();
    if ((rc = whoCat_->lock_wc_data(wct::kShared, eLockUpdate, 1))) {
        whoCat_->lock_wc_data(wct::kShared, eLockUpdate, 0);
        return done(rc);
    }
    if ((rc = whoCat_->write_wc_data(wct::kShared))) {
        whoCat_->lock_wc_data(wct::kShared, eLockUpdate, 0);
        return done(rc);
    }

    // 9. The built-in holidays.
    if ((rc = step.Cycle())) return done(rc);
    if (holidays_->SetToDefaultHolidays() != 0) return done(cverr::kNoMemory);
    if ((rc = holidays_->WriteHolidays())) return done(rc < 0 ? cverr::kNoMemory : rc);

    // 10. The database's change counters.
    if ((rc = step.Cycle())) return done(rc);
    NBWcSerialNums& counters = whoCat_->Counters();
    std::memset(counters.Body(), 0, NBWcSerialNums::kBodyBytes);
    if ((rc = counters.LockDB(eLockUpdate, 1))) return done(rc);
    if ((rc = counters.WriteDB())) {
        counters.LockDB(eLockUpdate, 0);
        return done(rc);
    }

    // 11. The standard-assignment counters.
    if ((rc = step.Cycle())) return done(rc);
    {
        NBStdAssignment assignments(*this);
        if ((rc = assignments.Lock(eLockUpdate, 1))) return done(rc);
        if ((rc = assignments.Write())) {
            assignments.Lock(eLockUpdate, 0);
            return done(rc);
        }
    }

    // 12. The two built-in members.
    short member = -1;
    if ((rc = step.Cycle()) || (rc = AddUserToDB(kSupervisor, kSupervisorText, &member, &whoCat_->sWhoNames)))
        return done(rc);
    if ((rc = step.Cycle()) || (rc = AddUserToDB(kGuest, kGuestText, &member, &whoCat_->sWhoNames)))
        return done(rc);

    // 13. The creator.
    short creator = 0;
    if (byGuest) {
        creator = 1;
    } else if (!bySupervisor && (master_.Flags() & CVDBInfoRec::kMembershipChecked)) {
        if ((rc = step.Cycle()) || (rc = AddUserToDB(creatorName, "", &creator, &whoCat_->sWhoNames)))
            return done(rc);
    }
    master_.SetCreator(static_cast<uint16_t>(creator));

    // 14. The master record.
    if ((rc = step.Cycle())) return done(rc);
    if ((rc = recMgr_->LockRec(CVDBInfoRec::kRecNo, eLockUpdate, 1))) return done(rc);
    if ((rc = MInfoWrite())) {
        recMgr_->LockRec(CVDBInfoRec::kRecNo, eLockUpdate, 0);
        return done(rc);
    }

    // 15. Nobody has new mail.
    if ((rc = step.Cycle()) || (rc = recMgr_->SetRecData(kNewMailRecord, kNewMailBytes, 0))) return done(rc);

    // 16. The word index.
    if ((rc = step.Cycle()) || (rc = wordIndex_.InitForNewDb())) return done(rc);
    // What the steps after the last member's left uncommitted.
    if ((rc = Flush())) return done(rc);
    // 17. The creating workstation goes on as the member an open by the
    // creator's name would make it; with nobody signed in every entry would
    // read as one it may not see, and a change to its text would be lost.
    return done(signInCreator(creatorName));
}

CVError NBDatabase::signInCreator(const char* creatorName) {
    NBSWhoNames& names = whoCat_->sWhoNames;
    user_->SetActive(false);
    const short member = names.MatchDbMember(creatorName, 1, nullptr);
    if (member < 0) return 0; // a name an open would refuse (the guest where guests may not open)
    if (CVError rc = user_->Read(names.UserRecord(member), eLockNone, 1)) return rc;
    signedIn_ = user_->Member();
    proxy_ = 0;
    if (CVError rc = whoCat_->Counters().ReadUser(eLockNone)) return rc;
    if (listener_) listener_->CurrentUserChanged(user_->Name());
    return 0;
}

CVError NBDatabase::CreateDB(CVFileSpec* file, const char* creatorName, CVTaskFeedbackProtocol* feedback) {
    CVError rc = 0;
    bool existed[dbfiles::kStoreFiles] = {};
    if (!file || file->IsEmpty() || !creatorName) {
        rc = cverr::kIllegalArgument;
    } else {
        // A file of the set that is there already is another database's.
        for (int i = 0; i < dbfiles::kStoreFiles; ++i) {
            existed[i] = kernel::FileExists(dbfiles::Named(*file, dbfiles::kStoreExts[i]).FullPath());
            if (existed[i]) rc = cverr::kCannotCreate;
        }
    }
    bool finished = false;
    if (!rc) rc = createSteps(file, creatorName, feedback, &finished);
    if (feedback && !finished) feedback->Finish();
    if (!rc) {
        openJournal();
        return 0;
    }

    // The file layer has told a failed write already.
    CVDBReport(rc == cverr::kWriteError ? nullptr : errors_, rc, kSource, kFailureLine, kOperation);
    SetFlushFlag(0);
    closeStores();
    if (file && !file->IsEmpty()) {
        for (int i = 0; i < dbfiles::kStoreFiles; ++i) {
            if (existed[i]) continue;
            CVFileSpec made = dbfiles::Named(*file, dbfiles::kStoreExts[i]);
            if (kernel::FileExists(made.FullPath())) CVFile::DeleteFile(made);
        }
    }
    return rc;
}
