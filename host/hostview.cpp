#include "host/hostview.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/entries/dispfail.h"
#include "db/entries/entry.h"
#include "db/scheduling/cycwalk.h"
#include "db/storage/datekeys.h"
#include "db/storage/indexes.h"
#include "db/views/access.h"
#include "db/views/collectors.h"
#include "os/cvfeedback.h"

namespace host {

namespace {

// The text a row shows: the entry's first line, or a person's name.
std::string rowText(NBDatabase& db, int32_t record) {
    NBEntry entry(&db, entryread::kFixed | entryread::kDisplay, 0);
    if (entry.Status() || entry.Read(record, entryread::kFixed | entryread::kDisplay, eEntryNoLock, 0, 1))
        return "(cannot be read)";
    if (entry.Fixed()->type == eEntryPeople) {
        const stPeopleDisplay& p = entry.Display()->perType.people;
        return std::string(p.firstName, strnlen(p.firstName, sizeof p.firstName)) + " " +
               std::string(p.lastName, strnlen(p.lastName, sizeof p.lastName)) + ", " +
               std::string(p.company, strnlen(p.company, sizeof p.company));
    }
    return entry.DisplayLine() ? entry.DisplayLine() : "";
}

void printRow(NBDatabase& db, const char* who, const ViewRow& row, bool dated) {
    std::printf("  [%s]   ", who);
    if (dated) {
        PrintDateTime(row.first);
        std::printf("  ");
    }
    std::printf("%s (entry %d)\n", rowText(db, row.second).c_str(), row.second);
}

// The view's access set: the user's normal view (both filters at their
// defaults, the reading rights), its stored who and category sets made
// again from the items, so that entries other workstations saved since are
// in it; the collector's tests then keep what the view shows. 0 when it
// was built.
CVError userView(NBAccessMgr& access) {
    CVTaskFeedbackProtocol quiet(0, 0);
    if (CVError rc = access.BuildAccess(NBAccessMgr::kBuildDefaults, 1, nullptr, quiet)) return rc;
    return access.RebuildFromScratch(quiet);
}

// The rows a collector's walk gives from its first key, under its index's
// read lock.
std::vector<ViewRow> collect(NBDatabase& db, NBEntryCollector& c, const NBKey& from) {
    std::vector<ViewRow> rows;
    if (c.Status() || c.GrabIndex()) return rows;
    std::unique_ptr<NBKey> key = c.WalkedIndex()->NewIndexKey();
    NBEntry entry(&db, entryread::kFixed | entryread::kDisplay, 0);
    DisplayFailures failures;
    CVError err = 0;
    const eEntryReadFlags flags = entryread::kFixed | entryread::kDisplay;
    for (int32_t r = key ? c.GetFirstEntry(&entry, key.get(), from, flags, failures, &err) : -1; r != -1;
         r = c.GetNextEntry(&entry, key.get(), flags, failures, &err))
        rows.push_back({key->GetDate(), r});
    c.ReleaseIndex();
    return rows;
}

} // namespace

void PrintDate(un_date_time when) { std::printf("%04u-%02u-%02u", when.Year(), when.Month(), when.Day()); }

void PrintDateTime(un_date_time when) {
    PrintDate(when);
    if (when.Minute() < 1440) std::printf(" %02u:%02u", when.Minute() / 60, when.Minute() % 60);
}

std::vector<ViewRow> ShowSchedule(NBDatabase& db, const char* who, un_date_time from, int days) {
    std::vector<ViewRow> rows;
    NBAccessMgr access(&db);
    if (access.Status() == 0 && userView(access) == 0) {
        CVDBListener* listener = db.GetListener();
        const eCalWeekStart ws = listener ? listener->GetWeekStart() : eWeekStartSunday;
        const short qs = static_cast<short>(db.MasterInfo().QuarterStart());
        NBCycWalk& walk = *db.GetCycWalk();
        // One day schedule a day: the recurring entries the view may show
        // are put on their first occurrence from the day, then the day is
        // walked in the schedule time line.
        for (int d = 0; d < days; ++d) {
            un_date_time day = from;
            CVDate::DateFwrd(&day, d, 'D');
            walk.SetAccessSet(&access);
            const CVError rc = walk.Recalculate(&day, 0, ws, qs, 0, NBCycWalk::kAllTypes);
            walk.SetAccessSet(nullptr);
            if (rc) break;
            DailyScheduleCollector schedule(&access, &db, 0, nullptr);
            schedule.viewDate = day;
            NBScheduleKey first;
            first.BuildMinForDate(day);
            for (const ViewRow& row : collect(db, schedule, first)) rows.push_back(row);
        }
    }
    std::printf("  [%s] the schedule from ", who);
    PrintDateTime(from);
    std::printf(", %d days:\n", days);
    for (const ViewRow& row : rows) printRow(db, who, row, true);
    return rows;
}

std::vector<ViewRow> ShowTasks(NBDatabase& db, const char* who) {
    std::vector<ViewRow> rows;
    NBAccessMgr access(&db);
    if (access.Status() == 0 && userView(access) == 0) {
        // Today's to-do list in the date-and-advance-notice index: the
        // untimed entries and tasks of today and the tasks overdue.
        DailyToDoCollector todo(NBDateAndAdvNoticeIndex::kNumber, 0, 0, &access, &db, nullptr, 0);
        todo.viewDate = CVDate::CurDateTime();
        NBDateAndAdvNoticeKey first;
        first.SetToMinValue();
        rows = collect(db, todo, first);
    }
    std::printf("  [%s] the to-do list of today:\n", who);
    for (const ViewRow& row : rows) printRow(db, who, row, true);
    return rows;
}

std::vector<ViewRow> ShowPeople(NBDatabase& db, const char* who) {
    std::vector<ViewRow> rows;
    NBAccessMgr access(&db);
    if (access.Status() == 0 && userView(access) == 0) {
        NBEntryCollector people(NBPeopleLastNameIndex::kNumber, 0, 0, &access, &db, nullptr);
        NBPeopleNameKey first;
        first.SetToMinValue();
        rows = collect(db, people, first);
    }
    std::printf("  [%s] the people:\n", who);
    for (const ViewRow& row : rows) printRow(db, who, row, false);
    return rows;
}

} // namespace host
