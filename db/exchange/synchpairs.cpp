// The look-up and the store of the synchronisation record's pairs, and the
// record made on first use.
#include "db/database/db.h"
#include "db/database/user.h"
#include "db/storage/lebytes.h"
#include "db/storage/recmgr.h"
#include "db/views/synchrec.h"

namespace {

int32_t keyAt(const unsigned char* pairs, unsigned i) { return int32_t(nble::U32(pairs + 8 * i)); }
int32_t valueAt(const unsigned char* pairs, unsigned i) { return int32_t(nble::U32(pairs + 8 * i + 4)); }

} // namespace

CVError CVSynchRecord::GiveRecord(NBDatabase& db, NBDbUserInfo& user, int32_t userRecord, int32_t* record) {
    *record = 0;
    if (CVError rc = user.Read(userRecord, eLockUpdate, 1)) return rc;
    int32_t named = user.Field32(kUserField);
    if (named != 0) {
        user.Lock(eLockUpdate, 0);
        *record = named;
        return 0;
    }
    // The new record first, then the user record that names it.
    if (CVError rc = AllocEmpty(db, &named)) {
        user.Lock(eLockUpdate, 0);
        return rc;
    }
    user.SetField32(kUserField, named);
    if (CVError rc = user.Write()) {
        user.SetField32(kUserField, 0);
        db.GetRecordMgr().FreeRec(named);
        return rc;
    }
    *record = named;
    return 0;
}

CVError CVSynchRecord::makeIfNeeded() {
    if (recNo_ != 0) return 0;
    NBUser& user = db_.GetUser();
    if (!user.HasRecord()) return cverr::kWrongState;
    // The user record is read again under its update lock: another
    // workstation of the same member may have made the record meanwhile, and
    // then that one is the member's.
    int32_t record = 0;
    if (CVError rc = GiveRecord(db_, user, user.RecNo(), &record)) return rc;
    recNo_ = record;
    return 0;
}

CVError CVSynchRecord::readPairs(eLockModes keep) {
    // A body shorter than the table leaves the rest of it unused.
    ClearNative();
    unsigned short got = 0;
    return Read(keep, &got);
}

short CVSynchRecord::FindMatched(tag_SYNCREC* pair, CVError* error) {
    CVError local = 0;
    CVError& err = error ? *error : local;
    err = 0;
    if (!pairs_ || !pair) return 0;
    if ((err = makeIfNeeded()) != 0) return 0;
    // A record without a body yet simply holds no pair: nothing is written
    // for a look-up.
    if ((err = readPairs(eLockNone)) != 0) return 0;
    if (pair->key == 0) return 0;
    for (unsigned i = 0; i < kPairs; ++i) {
        last_ = int16_t(i);
        const int32_t key = keyAt(pairs_.get(), i);
        if (key == 0) break;
        if (key == pair->key) {
            pair->value = valueAt(pairs_.get(), i);
            return 1;
        }
    }
    return 0;
}

CVError CVSynchRecord::UpdateSynchRec(const tag_SYNCREC* pair) {
    if (!pairs_) return cverr::kNoMemory;
    // Key 0 ends the used pairs: a pair stored under it could never be found.
    if (!pair || pair->key == 0) return cverr::kIllegalArgument;
    if (CVError rc = makeIfNeeded()) return rc;
    if (CVError rc = readPairs(eLockUpdate)) return rc;
    for (unsigned i = 0; i < kPairs; ++i) {
        last_ = int16_t(i);
        const int32_t key = keyAt(pairs_.get(), i);
        if (key == pair->key || key == 0) {
            nble::Put32(pairs_.get() + 8 * i, uint32_t(pair->key));
            nble::Put32(pairs_.get() + 8 * i + 4, uint32_t(pair->value));
            return Write();
        }
    }
    // Full: written back as it was, which gives the lock back.
    if (CVError rc = Write()) return rc;
    return cverr::kTooManyOpenFiles;
}
