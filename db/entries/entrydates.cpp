// The dates of an entry: its recurrence bounds as the bounds index keeps
// them, the end of an event, the longest advance notice its recurrence
// allows, and the correction of a task's elapsed time after its start moved.
#include "db/entries/entrydates.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/entries/entry.h"
#include "db/entries/entrytext.h"
#include "db/entries/format.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/cycweek.h"

namespace {

constexpr const char* kCaption = "Corvane Organizer";
constexpr unsigned short kInformation = 0x40;

// The slot of the table that the entry's fixed part names, when it is in
// use; with own, only when it is this entry's (the slot names its record).
diskInfo* namedSlot(NBDatabase& db, const stEntryFixedInfo* f, int32_t record, bool own) {
    NBCycTable* table = db.GetCycTable();
    if (!table || !f) return nullptr;
    const int16_t slot = f->cycSlot;
    if (slot < 0) return nullptr;
    // Another workstation may have changed the table since it was read.
    table->Read(eLockNone, 0);
    if (unsigned(slot) >= table->SlotCount()) return nullptr;
    diskInfo* d = table->Slot(unsigned(slot));
    if (d->IsFree() || (own && (record == 0 || d->RecordNumber() != record))) return nullptr;
    return d;
}

} // namespace

short NBMaxAdvanceNotice(st_cyc_time rule) {
    switch (rule.Kind()) {
    case 0:
    case 1: break;
    case 2: return 27;
    case 3: return 89;
    case 4: return 364;
    default: return 0;
    }
    const unsigned days = rule.FieldB();
    const int n = std::popcount(days);
    int gap = 6;
    int last = -1;
    for (int d = 0; d < 7; ++d) {
        if (!(days & (1u << d))) continue;
        if (last >= 0 && d - last - 1 < gap) gap = d - last - 1;
        last = d;
    }
    if (n > 3 || (n == 3 && gap > 1)) return 0;
    if (n == 2 && gap > 2) return short(5 - gap);
    if (n == 1) return rule.Kind() == 1 ? 13 : 6;
    return short(gap);
}

int64_t NBTenthsOf(un_date_time when, eCalWeekStart weekStart) {
    long day = 0;
    CVDate::DayOfWeek(&when, &day, weekStart, 0);
    return (int64_t(day) * 1440 + when.Minute()) * 10;
}

// ---- bounds ----

un_date_time NBEntry::GetLowerBound() {
    NBCycTable* table = db_->GetCycTable();
    if (!table) return CVDate::BegOfTime;
    return table->Bounds().GetLowerBound(namedSlot(*db_, Fixed(), recNum_, false));
}

un_date_time NBEntry::GetUpperBound() {
    NBCycTable* table = db_->GetCycTable();
    if (!table) return CVDate::EndOfTime;
    return table->Bounds().GetUpperBound(namedSlot(*db_, Fixed(), recNum_, false));
}

// A bound is set on the entry's own slot; an entry without one (a new entry,
// or a copy that still names the slot of the entry it was made from) sets
// the bound its first slot will get.
CVError NBEntry::setBound(un_date_time date, bool lower) {
    NBCycTable* table = db_->GetCycTable();
    if (!table) return cverr::kWrongState;
    auto set = [&] {
        diskInfo* slot = namedSlot(*db_, Fixed(), recNum_, true);
        NBCycBndsIndex& b = table->Bounds();
        return lower ? b.SetLowerBound(slot, &date, NBWeekStartOf(*db_), NBQuarterStartOf(*db_))
                     : b.SetUpperBound(slot, &date, NBWeekStartOf(*db_), NBQuarterStartOf(*db_));
    };
    CVError rc = set();
    // Another workstation may have moved the item between the table's read
    // and the change (a page packed after a delete): once more on the table
    // as it is now.
    if (rc == cverr::kDamaged208) rc = set();
    return rc;
}

CVError NBEntry::SetLowerBound(un_date_time date) { return setBound(date, true); }

CVError NBEntry::SetUpperBound(un_date_time date) { return setBound(date, false); }

// ---- the end of an event ----

short NBEntry::EndTime() {
    const stEntryFixedInfo* f = Fixed();
    if (!f || f->type != eEntrySchedule) return short(un_date_time::kNoTime);
    return CVDate::GetEndTime(short(un_date_time(f->startDateTime).Minute()), f->perType.sched.eventLen);
}

// ---- advance notice ----

void NBEntry::FormatEndOfEvent(char* buffer) {
    if (!buffer) return;
    buffer[0] = 0;
    if (const stEntryFixedInfo* f = Fixed()) NBFormatEventEnd(db_, *f, buffer, entrytext::kEventEndBuffer);
}

short NBEntry::MaxAdvanceNotice() {
    const stEntryFixedInfo* f = Fixed();
    if (!f) return -1;
    if (f->cycSlot == -1 && un_date_time(f->lowerBound).value == 0) return -1;
    if (IsMultiDayEvent()) return -1;
    return NBMaxAdvanceNotice(f->cycRule);
}

// ---- elapsed time ----

void NBEntry::AdjustElapsedTime(int force, un_date_time oldStart, int32_t elapsed, int32_t value) {
    stEntryFixedInfo* f = Fixed();
    if (!f) return;
    stTaskFixed& task = f->perType.task;
    const bool keeps = (f->flags & entryflag::kElapsed) != 0;
    if (!force && !keeps) {
        task.elapsed = 0;
        return;
    }
    const eCalWeekStart ws = NBWeekStartOf(*db_);
    const bool oldDated = EntryHasDate(oldStart);
    const int64_t before = NBTenthsOf(oldStart, ws);
    const int64_t now = NBTenthsOf(CVDate::CurDateTime(), ws);
    int64_t e = !keeps && oldDated ? now - before - elapsed : elapsed;
    if (e < 0) e = 0;
    const un_date_time workStart = task.workStart;
    const un_date_time completion = task.completion;
    const bool finished = EntryHasDate(completion);
    const int64_t start = NBTenthsOf(workStart, ws);
    const int64_t end = finished ? NBTenthsOf(completion, ws) : now;
    const int64_t a = oldDated && workStart.Minute() != 0 ? before - start : 0;
    const int64_t b = finished ? end - value : 0;
    int64_t d = a + b;
    if (d == 0) return;
    const int64_t oldE = e;
    int64_t fresh = e + d;
    if (fresh < 0) fresh = 0;
    enum { kHint, kMade, kEliminated } kind = kHint;
    if (end - start < e) {
        task.elapsed = int32_t(end - start);
        fresh = e = end - start;
        d = oldE - fresh;
        kind = kMade;
    }
    if (fresh > end - start) fresh = end - start;
    if (start > end) {
        task.elapsed = 0;
        fresh = e = 0;
        d = oldE;
        kind = kEliminated;
    } else if (EntryHasDate(workStart)) {
        task.elapsed = int32_t(now - start - e);
    }
    char dText[cvfmt::kIntervalBuffer] = {}, freshText[cvfmt::kIntervalBuffer] = {},
         oldText[cvfmt::kIntervalBuffer] = {};
    FormatTimeInterval(dText, int32_t(d), eIntervalScaled, eUnitDays);
    FormatTimeInterval(freshText, int32_t(fresh), eIntervalScaled, eUnitDays);
    FormatTimeInterval(oldText, int32_t(oldE), eIntervalScaled, eUnitDays);
    char message[160];
    switch (kind) {
    case kEliminated:
        std::snprintf(message, sizeof message, "Elapsed Time Of %s Eliminated Due To Future Start Time.", oldText);
        break;
    case kMade:
        std::snprintf(message, sizeof message, "Due To Start Change, Elapsed Time Changed %s, From %s To %s", dText,
                      oldText, freshText);
        break;
    default:
        std::snprintf(message, sizeof message, "You May Wish To Reset Elapsed Time To %s Due To Start Change Of %s",
                      freshText, dText);
        break;
    }
    if (CVErrorMgr* errors = db_->GetErrorMgr()) errors->AlertUserNow(&CVDBErrorInfo(), message, kCaption, kInformation);
}
