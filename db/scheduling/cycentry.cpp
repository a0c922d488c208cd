// Filing a recurring entry's slot from the entry being saved.
#include <cstring>

#include "db/entries/entry.h"
#include "db/entries/peoplenames.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"

namespace {

// Advance notice (bits 0-1 the unit: days, weeks, months, years; bits 2-15
// the count) in days.
int32_t noticeDays(uint16_t notice) {
    static const int32_t perUnit[4] = {1, 7, 30, 365};
    return int32_t(notice >> 2) * perUnit[notice & 3];
}

// The five name bytes of the slot: the last name unless it is the empty-name
// marker, else the first name unless it is, else the company when it has a
// text, else the last-name field as it is.
const char* nameText(const stEntryDisplayInfo& d) {
    const stPeopleDisplay& p = d.perType.people;
    if (PeopleNamePresent(p.lastName)) return p.lastName;
    if (PeopleNamePresent(p.firstName)) return p.firstName;
    if (p.company[0]) return p.company;
    return p.lastName;
}

} // namespace

CVError NBCycInfo::AddCycEntry(NBEntry* entry, eCalWeekStart ws, short qs) {
    if (!entry || !entry->Fixed() || !table_) return cverr::kIllegalArgument;
    stEntryFixedInfo& f = *entry->Fixed();
    // Only a stored entry has a version of its own in the table: a new one
    // (a copy of another entry among them) always gets a slot of its own.
    const NBEntryInfo* prevInfo = entry->RecNum() != 0 ? entry->Prev() : nullptr;
    const stEntryFixedInfo* prev = prevInfo ? prevInfo->Fixed() : nullptr;

    // The entry's own slot takes a bound that changed; a new slot takes the
    // entry's bounds when it is made (and nothing another call left behind).
    const bool own = prev && prev->isRecurring != 0;
    const un_date_time lower = f.lowerBound, upper = f.upperBound;
    if (!own) table_->Bounds().ClearPendingBounds();
    CVError rc = 0;
    if (lower.value != 0 && !(own && entry->GetLowerBound().DatePart() == lower.DatePart()))
        rc = entry->SetLowerBound(lower);
    if (!rc && upper.value != 0 && !(own && entry->GetUpperBound().DatePart() == upper.DatePart()))
        rc = entry->SetUpperBound(upper);
    if (rc) {
        table_->Bounds().ClearPendingBounds();
        return rc;
    }

    st_cyc_time rule = f.cycRule;
    const bool sched = f.type == eEntrySchedule;
    const stEventLen length = f.perType.sched.eventLen;
    if (sched && !length.HasLength()) {
        rule.word0 = uint16_t(rule.word0 & 0x07FF);
        rule.word1 = uint16_t((rule.word1 & 0x01FF) | 0xFE00);
    }
    const unsigned priority = f.type == eEntryTask ? f.perType.task.priority : 255u;
    rule.word0 = uint16_t((rule.word0 & 0xF800) | ((unsigned(f.type) & 7u) << 8) | (priority & 0xFF));
    f.cycRule = rule;

    diskInfo& d = Own();
    UseSlot(nullptr);
    d = diskInfo();
    d.SetRule(rule);
    d.SetRecordNumber(entry->RecNum());
    d.ClearBoundsLocation();
    un_date_time occurrence = CVDate::CurDateTime();
    if (prev && prev->cycSlot != -1 && prev->cycSlot >= 0 && unsigned(prev->cycSlot) < table_->SlotCount()) {
        CVCycInfoBase current;
        if (table_->GetCycInfo(&current, uint16_t(prev->cycSlot)) == 0) occurrence = current.Info()->Occurrence();
    }
    if (sched) {
        occurrence.SetMinute(un_date_time(f.startDateTime).Minute());
        d.SetSortValue(uint32_t(length.bits));
    } else {
        occurrence.SetMinute(un_date_time::kNoTime);
    }
    if (f.type == eEntryPeople) d.SetSortValue(uint32_t(int32_t(int16_t(uint16_t(f.perType.people.nameTie)))));
    d.SetOccurrence(occurrence);
    d.SetAdvanceNotice(int16_t((noticeDays(f.advanceNotice) * 4) & ~3));
    if (const stEntryDisplayInfo* display = entry->Display()) {
        char name[diskInfo::kNameBytes + 1] = {};
        std::memcpy(name, nameText(*display), diskInfo::kNameBytes);
        d.SetNameText(name);
    }

    if (own) return table_->ChangeCycInfo(f.cycSlot, this, ws, qs);
    short slot = -1;
    rc = table_->AddCycInfo(this, &slot, ws, qs, 0);
    table_->Bounds().ClearPendingBounds();
    if (!rc) {
        f.cycSlot = slot;
        f.isRecurring = 1;
    }
    return rc;
}
