// What a workstation's views show, gathered by the views' collectors as the
// organizer's views gather them: the day schedules with the occurrences of
// recurring entries merged in, today's to-do list and the people list, each
// as the user sees it (the entries the user may read, through the normal
// view's who and category filters).
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "os/cvdate.h"

class NBDatabase;

namespace host {

// One row of a view: the date it stands at and its entry.
using ViewRow = std::pair<un_date_time, int32_t>;

// The day schedules from `from` for `days` days (the timed entries of each
// day, occurrences of recurring ones among them), day by day in time order,
// printed as the workstation `who` shows them.
std::vector<ViewRow> ShowSchedule(NBDatabase& db, const char* who, un_date_time from, int days);
// Today's to-do list (untimed entries and tasks of today, overdue tasks) in
// date order, and the people by last name.
std::vector<ViewRow> ShowTasks(NBDatabase& db, const char* who);
std::vector<ViewRow> ShowPeople(NBDatabase& db, const char* who);

// The date-time as the host prints it: 1994-06-20 10:00; the date alone.
void PrintDateTime(un_date_time when);
void PrintDate(un_date_time when);

} // namespace host
