/*
 * Binds the current user's synchronisation record, or number 0 when there is none, to a zeroed
 * buffer the object owns, and allocates new records.
 */
#include "db/views/synchrec.h"

#include <new>

#include "db/database/db.h"
#include "db/database/user.h"
#include "db/storage/recmgr.h"

namespace {

int32_t currentRecord(NBDatabase& db) {
    NBUser& user = db.GetUser();
    return user.HasRecord() ? user.Field32(CVSynchRecord::kUserField) : 0;
}

} // namespace

CVSynchRecord::CVSynchRecord(NBDatabase& db)
    : CVGenericRecord(db, kRecType, currentRecord(db), 0),
      pairs_(new (std::nothrow) unsigned char[kBodyBytes]()) {
    // Without memory no buffer is set and the object still exists.
    if (pairs_) SetBuffer(pairs_.get(), kBodyBytes);
}

CVSynchRecord::~CVSynchRecord() = default;

CVError CVSynchRecord::AllocEmpty(NBDatabase& db, int32_t* record) {
    return db.GetRecordMgr().AllocRec(kRecType, eLockNone, record);
}
