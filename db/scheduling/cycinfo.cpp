/*
 * Moves a recurring entry's current occurrence along its rule until the bounds index accepts it.
 * The occurrence in the disk info in use is both the input and the output of a step, so successive
 * calls carry on from where the last one stopped. Setting a date, finding the nearest valid date
 * and bumping all lead into one search loop, which alternates a step by the rule with a validity
 * test and records the outcome in the table.
 */
#include "db/scheduling/cycinfo.h"

#include <cstring>

#include "db/database/db.h"
#include "db/scheduling/cyctable.h"

// ---- CVCycInfoBase ----

void CVCycInfoBase::CopyDiskInfo(void* other, short direction) {
    if (!other) return;
    if (direction == 0)
        std::memcpy(use_->bytes, other, diskInfo::kSize);
    else if (direction == 1)
        std::memcpy(other, use_->bytes, diskInfo::kSize);
}

// Copies the bytes before the bounds offset and then the name bytes, stepping around the location
// fields. memmove allows the slot to be the very one the handle works on.
void CVCycInfoBase::CopyRuleKeepingBounds(void* slot, short direction) {
    if (!slot || (direction != 0 && direction != 1)) return;
    unsigned char* from = direction == 0 ? static_cast<unsigned char*>(slot) : use_->bytes;
    unsigned char* to = direction == 0 ? use_->bytes : static_cast<unsigned char*>(slot);
    std::memmove(to, from, diskInfo::kOffBoundsOffset);
    std::memmove(to + diskInfo::kOffName, from + diskInfo::kOffName, diskInfo::kNameBytes);
}

un_date_time CVCycInfoBase::CalcNextDate(eCyclicalsBumped direction, short weekday,
                                         short inclusive, eCalWeekStart ws, short qs) {
    const st_cyc_time rule = use_->Rule();
    const un_date_time from = use_->Occurrence();
    const un_date_time next = CVDate::NextCycDate(direction, weekday, inclusive, &rule, &from, qs, ws);
    use_->SetOccurrence(next);
    return next;
}

// Only the date part is clamped and replaced, so a date beyond either limit still leaves the
// occurrence's minute alone.
void CVCycInfoBase::SetDateKeepTime(const un_date_time* date) {
    if (!date) return;
    un_date_time d = *date;
    if (d.DatePart() > CVDate::EndOfTime.DatePart()) d = CVDate::EndOfTime;
    if (d.DatePart() < CVDate::BegOfTime.DatePart()) d = CVDate::BegOfTime;
    un_date_time occ = use_->Occurrence();
    occ.SetDateOf(d);
    use_->SetOccurrence(occ);
}

// ---- NBCycInfo ----

NBCycInfo::NBCycInfo(NBDatabase& db) : table_(db.GetCycTable()) {}

NBCycInfo::NBCycInfo(NBCycTable* table) : table_(table) {}

short NBCycInfo::CalcDate(short mode, eCalWeekStart ws, short qs) {
    return calcCycDate(mode, 1, ws, qs);
}

short NBCycInfo::Bump(short direction, eCalWeekStart ws, short qs) {
    // A step that ends on the same date, for example one held at a bound, reports 0; the validity
    // result itself is not passed on.
    const uint32_t before = Info()->Occurrence().DatePart();
    calcCycDate(direction, 0, ws, qs);
    return Info()->Occurrence().DatePart() != before ? 1 : 0;
}

// Inclusive counts for the first round alone, or the search would stay on a date inside a hole.
// With weekly dates 1, 8, 15 and a hole 1-15, an inclusive forward search from 8 tests 8, finds it
// in the hole, and ends on 15.
short NBCycInfo::calcCycDate(short direction, int inclusive, eCalWeekStart ws, short qs) {
    const eCyclicalsBumped dir = direction == 0 ? eBumpForward : eBumpBackward;
    const un_date_time start = Info()->Occurrence();
    const short weekday = CVDate::DayOfWeek(&start, nullptr, ws, 1);
    short r = kValid;
    uint32_t last = start.DatePart();
    for (int round = 0;; ++round) {
        const short incl = static_cast<short>(round == 0 && inclusive);
        // The date is taken before the validity test, which may move the occurrence to a bound, so
        // the progress check compares what the rule itself gave.
        const uint32_t now = CalcNextDate(dir, weekday, incl, ws, qs).DatePart();
        r = IsDateValid(ws, qs);
        if (r != kInHole) break;
        // The rule must have moved on in the search direction (the inclusive
        // first round may stay on its date): a rule held at the limit of time,
        // or one that turns back, ends the search where it stands.
        const bool moved = dir == eBumpForward ? (incl ? now >= last : now > last)
                                               : (incl ? now <= last : now < last);
        if (!moved) break;
        last = now;
    }
    if (table_) table_->SetLastCalcValid(r == kValid ? 1 : 0);
    return r;
}

short NBCycInfo::IsDateValid(eCalWeekStart ws, short qs) {
    if (!table_) return kValid;
    return table_->Bounds().IsDateValid(*this, ws, qs);
}

short NBCycInfo::SetDate(const un_date_time* date, short mode, eCalWeekStart ws, short qs) {
    SetDateKeepTime(date);
    if (mode == 0 || mode == 1) return CalcDate(mode, ws, qs);
    return 0;
}
