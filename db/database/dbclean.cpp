// The clean-up of old entries that every open runs: scheduled entries and
// phone logs whose date lies more than 60 days back, and such messages, go
// when they are in entry-set record 5 (no open item). An entry another
// workstation holds is passed over at once, never waited for; nothing here
// fails the open.
#include <memory>
#include <new>

#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/entries/entry.h"
#include "db/entries/entrydelete.h"
#include "db/entries/entrysets.h"
#include "db/scheduling/cycwalk.h"
#include "db/storage/datekeys.h"
#include "db/storage/indexes.h"
#include "db/views/access.h"
#include "os/cvdate.h"

namespace {

constexpr long kKeepDays = 60;
constexpr int kMaxRounds = 32000;
// The entry file's lock-mode override for the read: six attempts, then give
// up.
constexpr unsigned kTryLock = 3;

// From the last key: the first key at or above it among the entries the
// access set holds, one further when that is still the last entry (it
// stayed). An entry that went is not stepped over, so the one after it is
// not passed by.
CVError findFrom(NBIndexMgrBase& index, NBAccessMgr& access, NBKey& key, int32_t last, int32_t* record) {
    CVError rc = index.LockIndexWithAccess(&access);
    if (rc) return rc;
    const std::unique_ptr<NBKey> from = key.NewKey();
    if (!from) {
        index.ReleaseIndexWithAccess();
        return cverr::kNoMemory;
    }
    *from = key;
    rc = index.FindFirstKeyGTorEQ(*from, &key, true, record);
    if (!rc && *record == last) rc = index.NextItem(&key, true, record);
    index.ReleaseIndexWithAccess();
    return rc;
}

} // namespace

void NBDatabase::deleteOldEntries() {
    std::unique_ptr<NBEntry> entry(new (std::nothrow) NBEntry(
        this, entryread::kFixed | entryread::kDisplay | entryread::kFullText | entryread::kAttachments, 0));
    std::unique_ptr<NBAccessMgr> access(new (std::nothrow) NBAccessMgr(this));
    std::unique_ptr<NBGlobalTimeLineIndex> index(new (std::nothrow) NBGlobalTimeLineIndex(*this));
    if (!entry || entry->Status() || !access || access->Status() || !index) return;

    bool messagesChanged = false;
    if (access->ReadAll(entrysets::kOpenItems, 0) == 0) {
        un_date_time cutoff = CVDate::CurDateTime();
        CVDate::DateBack(&cutoff, kKeepDays, 'D');
        const eCalWeekStart ws = listener_ ? listener_->GetWeekStart() : eWeekStartSunday;
        const short qs = static_cast<short>(master_.QuarterStart());
        // The occurrences of the recurring entries of the set as of the
        // cut-off; the walk's own set comes back when the clean-up ends.
        NBAccessMgr* const walkSet = cycWalk_->AccessSet();
        cycWalk_->SetAccessSet(access.get());
        cycWalk_->Recalculate(&cutoff, 0, ws, qs, 0, NBCycWalk::kAllTypes);
        cycWalk_->SetAccessSet(walkSet);

        NBScheduleKey first;
        first.SetToMinValue();
        const std::unique_ptr<NBKey> key = index->NewIndexKey();
        if (!key) return;
        *key = first;
        int32_t record = -1;
        CVError rc = findFrom(*index, *access, *key, -1, &record);
        for (int round = 0; rc == 0 && record > 0 && round < kMaxRounds; ++round) {
            const un_date_time date = key->GetDate();
            if (CVDate::DateCompare(&date, &cutoff) >= 0) break;
            if (entry->Read(record, entry->Info()->ReadFlags(), eEntryUpdate, 0, kTryLock) == 0) {
                const short type = entry->Fixed()->type;
                if (type == eEntrySchedule || type == eEntryMessage || type == eEntryPhoneCall) {
                    NBDeleteRequest request;
                    request.removeEntry = 1;
                    request.finishMessage = 1;
                    // What stays (a message kept for the others it was sent
                    // to, an entry that could not go) is stepped over below.
                    entry->Delete(&request);
                    if (request.mailSetsChanged) messagesChanged = true;
                } else {
                    entry->Unlock(eLockUpdate);
                }
            }
            rc = findFrom(*index, *access, *key, record, &record);
        }
    }
    if (messagesChanged) TouchMessageIndex();
}
