/*
 * Supplies the first day of the week and the quarter start that recurrence computations of a
 * database use.
 */
#include "db/scheduling/cycweek.h"

#include "db/database/db.h"
#include "db/database/listener.h"

eCalWeekStart NBWeekStartOf(NBDatabase& db) {
    CVDBListener* l = db.GetListener();
    return l ? l->GetWeekStart() : eWeekStartSunday;
}

short NBQuarterStartOf(const NBDatabase& db) { return short(db.MasterInfo().QuarterStart()); }
