/*
 * Collects the entries that failed a view's checks and then, once, clears their bits in the
 * member's saved sets. FixupFailures closes the list and calls clear for each set whose filter
 * asks for it. clear makes its changes to a set under one update lock and writes the set once.
 */
#include "db/entries/dispfail.h"

#include "db/database/db.h"
#include "db/database/user.h"
#include "db/entries/entrysets.h"
#include "db/views/access.h"

void DisplayFailures::AddFailure(int32_t entryRecord, uint16_t reasons) {
    if (count_ == kClosed || count_ >= kCapacity) return;
    records_[count_] = entryRecord;
    reasons_[count_] = reasons;
    ++count_;
}

CVError DisplayFailures::clear(NBDatabase& db, int32_t setRecord, uint16_t reason, int count) {
    bool wanted = false;
    // The set is read and locked only when some record carries this reason.
    for (int i = 0; i < count; ++i) wanted |= (reasons_[i] & reason) != 0;
    if (!wanted || NBNoSetRecord(setRecord)) return 0;
    if (!NBIsSetRecord(setRecord)) return cverr::kDamaged208;
    NBEntrySet set(db);
    if (!set.Constructed()) return cverr::kNoMemory;
    CVError rc = set.Read(setRecord, eLockUpdate);
    if (rc) return rc;
    // A record number outside 0 to kEntrySetMembers - 1 is passed over.
    for (int i = 0; i < count && !rc; ++i)
        if ((reasons_[i] & reason) && records_[i] >= 0 && records_[i] < kEntrySetMembers)
            rc = set.SetMember(records_[i], 0);
    // A failed write keeps the update lock for a retry: nobody retries here.
    if (rc == 0) rc = set.Write();
    if (rc) set.LockRec(setRecord, eLockUpdate, 0);
    return rc;
}

CVError DisplayFailures::FixupFailures(NBAccessMgr* access, NBDatabase* db) {
    if (count_ == kClosed) return cverr::kWrongState;
    const int count = count_;
    // Closed before the tests below can return, so a second call gives 206 even when the first one
    // failed.
    count_ = kClosed;
    if (!access || !db || !access->Constructed()) return cverr::kNoMemory;
    NBUser& user = db->GetUser();
    if (!user.HasRecord()) return 0;
    CVError rc = 0;
    if (access->WhoFilter().kind == kNormalWhoFilter &&
        (rc = clear(*db, user.Field32(entrysets::kSavedSetField), kWhoReason, count)))
        return rc;
    if (access->CatFilter().kind == kNormalCategoryFilter)
        rc = clear(*db, user.Field32(entrysets::kSavedSetField2), kCategoryReason, count);
    return rc;
}
