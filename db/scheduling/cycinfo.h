// The current occurrence of a recurring entry. A recurring entry is shown,
// keyed, sorted and alarmed at one occurrence at a time; CVCycInfoBase is a
// handle on the entry's 26-byte slot (its own copy, or a slot of the
// recurring-entry table worked on in place), and NBCycInfo moves the current
// occurrence along the entry's rule: to the first valid occurrence on or
// after a date, to the last on or before it, or one step on. Every move asks
// the bounds index whether the date is allowed: dates outside the entry's
// bounds are held at the bound, dates inside an exception-date hole are
// passed over.
//
// ws is the first day of the week and qs the quarter start (month x 100 +
// day); both are handed to the recurrence-date computation.
#pragma once
#include <cstdint>

#include "db/scheduling/cycslot.h"
#include "os/cvdate.h"
#include "os/cverror.h"

class NBCycTable;
class NBDatabase;
class NBEntry;

class CVCycInfoBase {
public:
    // The handle works on its own disk info.
    CVCycInfoBase() = default;
    CVCycInfoBase(const CVCycInfoBase&) = delete;
    CVCycInfoBase& operator=(const CVCycInfoBase&) = delete;

    // The disk info in use: the own copy, or the table slot it was pointed at.
    diskInfo* Info() const { return use_; }
    diskInfo& Own() { return own_; }
    // Points the handle at a table slot (null: back at the own copy).
    void UseSlot(diskInfo* slot) { use_ = slot ? slot : &own_; }

    // Direction 0 copies 26 bytes from other into the disk info in use,
    // direction 1 copies the disk info in use out into other; any other
    // direction does nothing.
    void CopyDiskInfo(void* other, short direction);
    // As CopyDiskInfo, but the destination's bounds location (bytes 18-19
    // and 25) is left as it is.
    void CopyRuleKeepingBounds(void* slot, short direction);
    // Moves the current occurrence to the next (or previous) date of the
    // rule, from the current occurrence or, with inclusive, on it; stores and
    // returns it. The rule alone decides: bounds and holes are not looked at.
    un_date_time CalcNextDate(eCyclicalsBumped direction, short weekday, short inclusive,
                              eCalWeekStart ws, short qs);
    // Puts the date of `date`, held within 1753-01-01 .. 2099-12-31, into
    // the current occurrence, keeping the occurrence's minute.
    void SetDateKeepTime(const un_date_time* date);

private:
    diskInfo own_;
    diskInfo* use_ = &own_;
};

class NBCycInfo : public CVCycInfoBase {
public:
    // Results of the validity test.
    static constexpr short kValid = 0;
    static constexpr short kClamped = 1; // outside the bounds; held at the bound
    static constexpr short kInHole = 2;

    // Works with the database's recurring-entry table.
    explicit NBCycInfo(NBDatabase& db);
    explicit NBCycInfo(NBCycTable* table);

    NBCycTable* Table() const { return table_; }

    // Files the entry's recurrence (its image being saved) in the table:
    // fills the disk info from the entry (rule with the entry type and the
    // task priority, record number, the current occurrence of its slot or
    // now, start minute, event length or people tie-breaker, advance notice
    // in days x 4, five name bytes) and changes the entry's own slot when
    // the entry is stored and recurred already, else adds a slot (the
    // entry's cycSlot and recurrence flag then set). The entry's bounds go
    // to the bounds index first. A schedule entry without a length recurs
    // every day (its rule is changed in the image). The table's result.
    CVError AddCycEntry(NBEntry* entry, eCalWeekStart ws, short qs);

    // The first valid occurrence on or after the current one (mode 0) or the
    // last on or before it (mode 1): calcCycDate(mode, inclusive).
    short CalcDate(short mode, eCalWeekStart ws, short qs);
    // One step forward (0) or backward: non-zero when the date of the current
    // occurrence changed (the minute is not compared).
    short Bump(short direction, eCalWeekStart ws, short qs);
    // Steps along the rule (on the current occurrence first with inclusive)
    // until the date is not inside a hole; the result is that of IsDateValid
    // and sets the table's last-calculation-valid flag (1 for a valid date).
    // When the rule cannot move on in that direction (the limit of time), the
    // search ends there.
    short calcCycDate(short direction, int inclusive, eCalWeekStart ws, short qs);
    // The bounds index's test of the current occurrence: 0 valid, 1 outside
    // the bounds (held at the bound), 2 inside a hole. Without a table every
    // date is valid.
    short IsDateValid(eCalWeekStart ws, short qs);
    // SetDateKeepTime(date); then mode 0 gives the first valid occurrence on
    // or after the date and mode 1 the last on or before it; any other mode
    // (2 by convention) only sets the date. The result is CalcDate's, or 0.
    short SetDate(const un_date_time* date, short mode, eCalWeekStart ws, short qs);

private:
    NBCycTable* table_;
};
