/*
 * Turns an index number into a new index manager and settles two cases that the class templates
 * leave open. One is the membership rule of index 13, which tests an occurrence's slot before the
 * base rule does. The other is the lock-only manager, whose numbered calls pass straight to the
 * base class while the overloads without a number report a wrong state.
 */
#include "db/storage/indexes.h"

#include <new>

#include "db/database/db.h"

bool NBDateAndAdvNoticeIndex::IsInIndex(const diskInfo& slot) {
    // The low two bits don't count as notice: a value of 3 shifts to 0, a value of 4 to 1.
    const bool notice = (static_cast<uint16_t>(slot.AdvanceNotice()) >> 2) != 0;
    const bool untimed = slot.Occurrence().Minute() == 2047;
    const bool lengthInMinutes = (slot.SortValue() & 1) != 0;
    if (!notice && slot.EntryType() == eEntrySchedule && !untimed && lengthInMinutes) return false;
    return NBIndexMgrBase::IsInIndex(slot);
}

namespace {
template <class Index>
std::unique_ptr<NBIndexMgrBase> make(NBDatabase& db, NBIndexPageMap* pageMap) {
    // A failed allocation yields a null pointer instead of an exception, so callers must test the
    // result.
    return std::unique_ptr<NBIndexMgrBase>(new (std::nothrow) Index(db, pageMap));
}
} // namespace

std::unique_ptr<NBIndexMgrBase> NBMakeIndex(NBDatabase& db, int n, NBIndexPageMap* pageMap) {
    switch (n) {
    case 0: return make<NBTaskUnfinishedPriorityDateInde>(db, pageMap);
    case 2: return make<NBGlobalTimeLineIndex>(db, pageMap);
    case 3: return make<NBLastModIndex>(db, pageMap);
    case 4: return make<NBScheduleTimeLineIndex>(db, pageMap);
    case 5: return make<NBNotesPositionIndex>(db, pageMap);
    case 6: return make<NBNotesFollowUpIndex>(db, pageMap);
    case 7: return make<NBPeopleLastNameIndex>(db, pageMap);
    case 8: return make<NBPeopleCompanyIndex>(db, pageMap);
    case 9: return make<NBPeopleFollowUpIndex>(db, pageMap);
    case 10: return make<NBPeopleZipCodeIndex>(db, pageMap);
    case 11: return make<NBTaskUnfinishedIndex>(db, pageMap);
    case 12: return make<NBTaskFinishedIndex>(db, pageMap);
    case 13: return make<NBDateAndAdvNoticeIndex>(db, pageMap);
    case 14: return make<NBMessagesIndex>(db, pageMap);
    case 15: return make<NBUniqueEntryIDIndex>(db, pageMap);
    case 16: return make<NBPhoneNumberIndex>(db, pageMap);
    case 17: return make<NBWorkRecordIndex>(db, pageMap);
    // Number 1 lands here too, and the null looks the same as one from short memory.
    default: return nullptr;
    }
}

// ---- the lock-only index ----

NBLockingIndex::NBLockingIndex(NBDatabase& db) : NBIndexMgrBase(db, 0, false, nullptr, true) {}

CVError NBLockingIndex::LockIndex(int16_t indexNumber, eIndexLockModes mode, int lock) {
    return lockIndex(indexNumber, mode, lock);
}

int NBLockingIndex::HowLocked(int16_t indexNumber) { return howItsLocked(indexNumber); }

CVError NBLockingIndex::LockIndex(eIndexLockModes, int) {
    if (CVErrorMgr* errors = Database().GetErrorMgr()) errors->Trace(cverr::kWrongState, "indexmgr", __LINE__, 0);
    return cverr::kWrongState;
}

// Only the trace tells this 0 from a real lock state of 0.
int NBLockingIndex::HowLocked() {
    if (CVErrorMgr* errors = Database().GetErrorMgr()) errors->Trace(cverr::kWrongState, "indexmgr", __LINE__, 0);
    return 0;
}
