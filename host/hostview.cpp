#include "host/hostview.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/entries/entry.h"
#include "db/scheduling/cycwalk.h"
#include "db/storage/datekeys.h"
#include "db/storage/indexes.h"
#include "db/views/access.h"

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

// Every stored item of index n, from the key, while keep says so.
template <typename Keep>
void storedItems(NBDatabase& db, int n, const NBKey& from, Keep keep, std::vector<ViewRow>* out) {
    std::unique_ptr<NBIndexMgrBase> index = NBMakeIndex(db, n);
    if (!index || index->LockAndLoadIndex(eIndexRead)) return;
    std::unique_ptr<NBKey> key = index->NewIndexKey();
    int32_t record = -1;
    for (CVError rc = index->FindFirstKeyGTorEQ(from, key.get(), false, &record); rc == 0 && keep(*key);
         rc = index->NextItem(key.get(), false, &record))
        out->push_back({key->GetDate(), record});
    index->LockIndex(eIndexRead, 0);
}

} // namespace

void PrintDate(un_date_time when) { std::printf("%04u-%02u-%02u", when.Year(), when.Month(), when.Day()); }

void PrintDateTime(un_date_time when) {
    PrintDate(when);
    if (when.Minute() < 1440) std::printf(" %02u:%02u", when.Minute() / 60, when.Minute() % 60);
}

std::vector<ViewRow> ShowSchedule(NBDatabase& db, const char* who, un_date_time from, int days) {
    std::vector<ViewRow> rows;
    un_date_time to = from;
    CVDate::DateFwrd(&to, days, 'D');
    auto before = [&](un_date_time d) { return CVDate::DateCompare(&d, &to) < 0; };

    NBScheduleKey first;
    first.BuildMinForDate(from);
    storedItems(db, NBScheduleTimeLineIndex::kNumber, first,
                [&](const NBKey& key) { return before(key.GetDate()); }, &rows);

    // The occurrences: every recurring entry this view may show put on its
    // first occurrence from the date, then walked in bump mode.
    NBAccessMgr access(&db);
    NBCycWalk& walk = *db.GetCycWalk();
    CVDBListener* listener = db.GetListener();
    const eCalWeekStart ws = listener ? listener->GetWeekStart() : eWeekStartSunday;
    const short qs = static_cast<short>(db.MasterInfo().QuarterStart());
    std::unique_ptr<NBIndexMgrBase> index = NBMakeIndex(db, NBScheduleTimeLineIndex::kNumber);
    if (access.Status() == 0 && access.SetAll() == 0 && index && index->LockIndexWithAccess(&access) == 0) {
        walk.SetAccessSet(&access);
        if (walk.Recalculate(&from, 0, ws, qs, 0, NBCycWalk::kAllTypes) == 0) {
            walk.SetBumpMode(1);
            walk.SetCursor(0);
            NBScheduleKey key;
            CVError err = 0;
            for (int32_t r = walk.NextCyc(*index, &key, &err); r > 0 && before(key.GetDate());
                 r = walk.NextCyc(*index, &key, &err)) {
                rows.push_back({key.GetDate(), r});
                walk.Bump(ws, qs);
            }
            walk.SetBumpMode(0);
        }
        walk.SetAccessSet(nullptr);
        index->ReleaseIndexWithAccess();
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ViewRow& a, const ViewRow& b) { return a.first.value < b.first.value; });
    std::printf("  [%s] the schedule from ", who);
    PrintDateTime(from);
    std::printf(", %d days:\n", days);
    for (const ViewRow& row : rows) printRow(db, who, row, true);
    return rows;
}

namespace {

// Every item of index n from its first key, under the heading.
std::vector<ViewRow> showAll(NBDatabase& db, const char* who, int n, NBKey&& first, const char* heading,
                             bool dated) {
    std::vector<ViewRow> rows;
    first.SetToMinValue();
    storedItems(db, n, first, [](const NBKey&) { return true; }, &rows);
    std::printf("  [%s] %s:\n", who, heading);
    for (const ViewRow& row : rows) printRow(db, who, row, dated);
    return rows;
}

} // namespace

std::vector<ViewRow> ShowTasks(NBDatabase& db, const char* who) {
    return showAll(db, who, NBTaskUnfinishedIndex::kNumber, NBUnfinishedTaskKey(), "the unfinished tasks", true);
}

std::vector<ViewRow> ShowPeople(NBDatabase& db, const char* who) {
    return showAll(db, who, NBPeopleLastNameIndex::kNumber, NBPeopleNameKey(), "the people", false);
}

} // namespace host
