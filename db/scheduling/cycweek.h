// The two conventions every recurrence computation of an open database
// takes: the first day of the week (the host's, through the listener) and
// the quarter start (month x 100 + day, from the master record).
#pragma once
#include "os/cvdate.h"

class NBDatabase;

// The listener's week start; Sunday without a listener.
eCalWeekStart NBWeekStartOf(NBDatabase& db);
// The master record's quarter start.
short NBQuarterStartOf(const NBDatabase& db);
