/*
 * Finds the schedule entries that clash with one entry and leaves them as the access manager's
 * entry set. DetermineConflicts has setAccess narrow the database to entries sharing people with
 * the checked one, then searches twice: the date index over the dates the entry can fall on, and
 * the recurring-entry table. Both searches use the access set as a filter and leave the verdict to
 * NBConflictDates, collecting hits in result_. The hits replace the access set only after the
 * second search, because both searches still read it.
 */
#include "db/scheduling/conflict.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/scheduling/conflictrules.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/indexes.h"
#include "db/views/access.h"
#include "os/cvfeedback.h"

// A manager with a failed status is dropped, so a null access_ is the one sign of a failed setup
// that later calls test, a null database included.
CheckForConflicts::CheckForConflicts(NBDatabase* database, NBEntry* entry) : db_(database), entry_(entry) {
    if (!db_) return;
    access_.reset(new (std::nothrow) NBAccessMgr(db_));
    if (access_ && access_->Status() != 0) access_.reset();
}

// Defined here because the header only forward declares the types its unique_ptr members delete.
CheckForConflicts::~CheckForConflicts() = default;

namespace {

// The week start decides which weeks count as odd, and so when every-other-week rules meet;
// without a listener it is Sunday.
eCalWeekStart weekStartOf(NBDatabase& db) {
    CVDBListener* l = db.GetListener();
    return l ? l->GetWeekStart() : eWeekStartSunday;
}

// The items of one part of a who selection: their list, where the part
// lies in st_selected_who, and the part of the generic selection that holds
// what GetNameGroupBits gives for them (the groups of a name, the names of
// a group).
struct WhoPart {
    eWhoCatType list;
    unsigned offset, bytes;
    unsigned targetOffset, targetBytes; // in st_selected_who
    unsigned genericOffset;             // of the target part in st_generic_selected
};
// Offsets and sizes are in bytes, eight items to a byte: the first row reads 64 names from bytes 0
// to 7 and fills the 16 groups in bytes 8 and 9. The third row is its mirror, as the fourth is of
// the second, so a layout change touches both rows of a pair.
constexpr WhoPart kWhoParts[] = {
    {wct::kPWhoNames, 0, 8, 8, 2, 30},     // a personal name's personal groups
    {wct::kSWhoNames, 10, 90, 100, 6, 122}, // a shared name's shared groups
    {wct::kPWhoGroups, 8, 2, 0, 8, 0},     // a personal group's personal names
    {wct::kSWhoGroups, 100, 6, 10, 90, 32}, // a shared group's shared names
};

} // namespace

CVError CheckForConflicts::setAccess() {
    if (!access_ || !entry_ || !entry_->Display()) return cverr::kNoMemory;
    ST_WHO_ACCESS_INFO& who = access_->WhoFilter();
    who.firstMode = 0;
    who.combination = 11;
    const unsigned char* own = reinterpret_cast<const unsigned char*>(&entry_->Display()->bits.who);
    unsigned char widened[sizeof(st_selected_who)];
    std::memcpy(widened, own, sizeof widened);
    CVWhoCatMgr& lists = db_->GetWhoCatMgr();
    for (const WhoPart& part : kWhoParts) {
        for (unsigned i = 0; i < part.bytes * 8; ++i) {
            // The test reads the entry's own selection, not widened, so widening goes one step: a
            // group brings in its names, but those names do not bring in their other groups.
            if (!WcBit(own + part.offset, i)) continue;
            st_generic_selected row{};
            // An item whose row cannot be fetched adds nothing, but its own bit is already in
            // widened from the copy.
            if (lists.GetNameGroupBits(part.list, short(i), &row, 0)) continue;
            const unsigned char* bits = reinterpret_cast<const unsigned char*>(&row) + part.genericOffset;
            for (unsigned b = 0; b < part.targetBytes; ++b) widened[part.targetOffset + b] |= bits[b];
        }
    }
    std::memcpy(who.first, widened, sizeof widened);
    std::unique_ptr<NBEntrySet> scratch(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    if (!scratch || !scratch->Constructed()) return cverr::kNoMemory;
    return access_->BuildWhoAccess(6, access_.get(), scratch.get());
}

// Missing input answers 1, that the rules may meet. The current year matters where a yearly date
// is held against an every-other-week rule, whose week parity changes from year to year.
short CheckForConflicts::doCyclicalsConflict(NBCycInfo* a, NBCycInfo* b) {
    if (!a || !b || !db_) return 1;
    const un_date_time now = CVDate::CurDateTime();
    return NBRulesCanCoincide(a->Info()->Rule(), b->Info()->Rule(), short(db_->MasterInfo().QuarterStart()),
                              now.Year(), weekStartOf(*db_));
}

// The membership test keeps count_ in step with the set when both searches reach the same entry; a
// record that could not be set is not counted.
void CheckForConflicts::found(int32_t record) {
    if (result_->IsMember(record)) return;
    if (result_->SetMember(record, 1) == 0) ++count_;
}

int16_t CheckForConflicts::DetermineConflicts(CVTaskFeedbackProtocol* feedback, CVError* err) {
    CVError ignored = 0;
    if (!err) err = &ignored;
    *err = 0;
    count_ = 0;
    if (db_) result_.reset(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    if (!access_ || !result_ || !result_->Constructed() || !entry_ || !entry_->Fixed()) {
        result_.reset();
        *err = cverr::kNoMemory;
        return -1;
    }
    const stEntryFixedInfo& fixed = *entry_->Fixed();
    const stConflictParty self = NBConflictParty(fixed);
    // An entry with neither a time nor several days fails NBTimesConflict against any other, so
    // searching for it would find nothing.
    if (!(db_->GetUser().Flags() & kUserChecksConflicts) || fixed.type != eEntrySchedule ||
        (!self.timed && !self.multiDay)) {
        result_.reset();
        return 0;
    }
    if (setAccess()) {
        result_.reset();
        return -1;
    }
    NBScheduleTimeLineIndex index(*db_);
    std::unique_ptr<NBEntry> candidate(new (std::nothrow) NBEntry(db_, entryread::kFixed, 0));
    std::unique_ptr<NBKey> key = index.NewIndexKey(), low = index.NewIndexKey();
    if (!candidate || candidate->Status() || !key || !low) {
        result_.reset();
        *err = cverr::kNoMemory;
        return -1;
    }
    // Start comes after the last early return, so feedback gets both Start and Finish or neither.
    if (feedback) feedback->Start();
    result_->Clear();
    NBCycTable* table = db_->GetCycTable();
    const un_date_time now = CVDate::CurDateTime();
    NBConflictDates dates(table, weekStartOf(*db_), short(db_->MasterInfo().QuarterStart()), now);
    const int32_t self_record = entry_->RecNum();

    // The single entries on the dates the entry may take place on.
    uint32_t first = 0, last = 0;
    if (dates.Span(self, &first, &last) && index.LockAndLoadIndex(eIndexRead) == 0) {
        // The lowest key of the first date starts the scan, and the first key dated past last ends
        // it; this relies on the index being in date order.
        low->BuildMinForDate(un_date_time(first));
        int32_t record = -1;
        for (CVError rc = index.FindFirstKeyGTorEQ(*low, key.get(), false, &record); rc == 0;
             rc = index.NextItem(key.get(), false, &record)) {
            const NBAbstractDateKey* k = static_cast<const NBAbstractDateKey*>(key.get());
            if (k->GetDate().DatePart() > last) break;
            // The membership test comes before the read, so entries of other people cost no record
            // access.
            if (record == self_record || !access_->IsMember(record)) continue;
            if (candidate->Read(record, entryread::kFixed, eEntryNoLock, 0, 1)) continue;
            const stEntryFixedInfo& c = *candidate->Fixed();
            if (c.type != eEntrySchedule) continue;
            if (dates.Conflict(self, NBConflictParty(c))) found(record);
        }
        // The loop leaves only by break or by running out, so the lock taken with the load is let
        // go on each path.
        index.LockIndex(eIndexRead, 0);
    }

    // The recurring schedule entries of the same people. Reading a candidate
    // may read the table again, so its slots are taken first.
    std::vector<std::pair<int16_t, int32_t>> slots;
    if (table && table->Read(eLockNone, 0) == 0) {
        for (unsigned p = 0; p < table->SortCount(); ++p) {
            const unsigned s = table->SortTable()[p];
            if (s >= table->SlotCount()) break;
            const diskInfo* d = table->Slot(s);
            if (d->IsFree() || d->EntryType() != eEntrySchedule) continue;
            slots.push_back({int16_t(s), d->RecordNumber()});
        }
    }
    for (const auto& [slot, record] : slots) {
        if (record == self_record || !access_->IsMember(record)) continue;
        if (candidate->Read(record, entryread::kFixed, eEntryNoLock, 0, 1)) continue;
        const stEntryFixedInfo& c = *candidate->Fixed();
        // The slots were collected before these reads, so the entry must still name the slot it
        // was found through; otherwise its rule would be checked against another slot's holes.
        if (c.type != eEntrySchedule || c.cycSlot != slot) continue;
        if (dates.Conflict(self, NBConflictParty(c))) found(record);
    }

    *access_ = *result_;
    // The access manager now holds the hits instead of the people's entries; another check has to
    // go through setAccess again.
    result_.reset();
    if (feedback) feedback->Finish();
    return count_;
}
