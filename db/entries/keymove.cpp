/*
 * Carries out one renumbering step on a stored entry: its record is read under an update lock, a
 * callback alters the image and may move index keys, and the fixed part is written back.
 */
#include "db/entries/keymove.h"

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/entries/entrymgr.h"
#include "db/storage/indexmgr.h"
#include "db/storage/keys.h"

CVError NBReportSaving(NBDatabase& db, CVError code, int line) {
    if (code == cverr::kWriteError)
        CVDBErrorInfo().Set(code, entrysave::kSource, line);
    else
        CVDBReport(db.GetErrorMgr(), code, entrysave::kSource, line, entrysave::kSaving);
    return code;
}

CVError NBRewriteEntryFixed(NBDatabase& db, int32_t record, eEntryReadFlags flags,
                            const std::function<CVError(NBEntryInfo&)>& change) {
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    NBEntryInfo info(db, flags | entryread::kFixed);
    if (info.Status()) return cverr::kNoMemory;
    // Asked before the read takes its own lock, so that both exits know whether the lock was there
    // before this call.
    const bool held = store.HowLockedRec(record) >= eLockUpdate;
    CVError rc = store.ReadRec(record, info, flags | entryread::kFixed, eEntryUpdate);
    if (rc) return rc;
    // Tells the two failures apart further on: a failed write is reported, while a failure of
    // change is returned without a report.
    const bool changed = (rc = change(info)) == 0;
    if (changed) rc = store.WriteRec(record, info, entryread::kFixed, held ? eEntryUpdate : eEntryNoLock);
    if (rc) {
        if (!held) store.LockRec(record, eLockUpdate, 0);
        return changed ? NBReportSaving(db, rc, __LINE__) : rc;
    }
    return 0;
}

CVError NBMoveIndexKey(NBIndexMgrBase& index, const NBKey& oldKey, const NBKey& newKey, int32_t record) {
    // The item's pages are written out and in, the header once after both.
    index.HoldHeaderWrites();
    CVError rc = index.DeleteItem(oldKey, record);
    if (rc && rc != cverr::kNotFound) {
        index.WriteHeldHeader();
        return rc;
    }
    const bool wasThere = rc == 0;
    rc = index.InsertItem(newKey, record);
    // The result of putting the old key back is dropped, so the caller gets the insert's code.
    if (rc && wasThere) index.InsertItem(oldKey, record);
    const CVError header = index.WriteHeldHeader();
    return rc ? rc : header;
}
