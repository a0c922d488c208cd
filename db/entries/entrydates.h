// The date arithmetic of entries that does not need the entry object: the
// longest advance notice a recurrence rule allows, and the moments that the
// correction of a task's elapsed time compares.
#pragma once
#include <cstdint>

#include "os/cvdate.h"

// The largest advance notice, in days, that an entry recurring on `rule`
// may have so that one notice ends before the next occurrence: 27 monthly,
// 89 quarterly, 364 yearly, 0 for a kind above 4. A weekly rule (kind 0) or
// one of every other week (kind 1) is judged by its weekdays (bits 9-15 of
// the second word, Sunday first): with n of them set and g the fewest days
// lying between two set days of one week (6 when there is no such pair),
// more than three days, or three with g above 1, allow 0; two with g above
// 2 allow 5 - g (the days between the last and, in the next week, the
// first); one allows 6, or 13 every other week; anything else allows g.
short NBMaxAdvanceNotice(st_cyc_time rule);

// A moment counted in tenths of a minute: (day number x 1,440 + minute) x
// 10, the day number counted as CVDate::DayOfWeek counts it from the week
// start.
int64_t NBTenthsOf(un_date_time when, eCalWeekStart weekStart);
