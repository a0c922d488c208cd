// What a workstation's views show, read through the indexes as the
// organizer's views read them: the schedule time line with the occurrences
// of recurring entries merged in, the unfinished tasks and the people.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "os/cvdate.h"

class NBDatabase;

namespace host {

// One row of a view: the date it stands at and its entry.
using ViewRow = std::pair<un_date_time, int32_t>;

// The schedule from `from` for `days` days: the stored keys of the schedule
// time line and the occurrences of recurring appointments, in date order,
// printed as the workstation `who` shows them.
std::vector<ViewRow> ShowSchedule(NBDatabase& db, const char* who, un_date_time from, int days);
// The unfinished tasks and the people, in their indexes' order.
std::vector<ViewRow> ShowTasks(NBDatabase& db, const char* who);
std::vector<ViewRow> ShowPeople(NBDatabase& db, const char* who);

// The date-time as the host prints it: 1994-06-20 10:00; the date alone.
void PrintDateTime(un_date_time when);
void PrintDate(un_date_time when);

} // namespace host
