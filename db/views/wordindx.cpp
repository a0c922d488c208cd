#include "db/views/wordindx.h"

#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/recmgr.h"

NBWordIndexMgr::NBWordIndexMgr(NBDatabase& db) : db_(db), bucketFile_(std::make_unique<CVFile>()) {}

NBWordIndexMgr::~NBWordIndexMgr() = default;

CVError NBWordIndexMgr::InitForNewDb() {
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[9]());
    if (!work) return cverr::kNoMemory;
    NBRecordMgr& store = db_.GetRecordMgr();
    CVError rc = store.LockRec(kTableRecNo, eLockUpdate, 1);
    if (rc) return rc;
    work[0] = static_cast<unsigned char>(kNoFreeBucket);
    work[1] = static_cast<unsigned char>(kNoFreeBucket >> 8);
    work[2] = 0; // no buckets yet
    work[3] = 0;
    unsigned short written = 0;
    // The write keeps both locks; they are let go of here, exclusive first.
    rc = store.WriteRec(kTableRecNo, work.get(), 0, kEmptyTableBytes, 1, eLockExclusive, &written);
    if (store.HowLockedRec(kTableRecNo) >= eLockExclusive) store.LockRec(kTableRecNo, eLockExclusive, 0);
    if (store.HowLockedRec(kTableRecNo) >= eLockUpdate) store.LockRec(kTableRecNo, eLockUpdate, 0);
    if (rc) CVDBErrorInfo().Set(rc, "wordindx", __LINE__);
    return rc;
}
