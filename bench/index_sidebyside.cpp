// The paged index side by side, in one run on the same disk, at growing
// sizes: insert, exact find, a walk of ten keys from a found one, and
// removal, one key at a time, each under the index's lock as a workstation
// takes it (writes committed before the lock goes). Beside it an SQLite
// table of the same keys under an index (WAL, synchronous=FULL, one
// statement a transaction), std::multimap as the limit in memory, and the
// raw system calls a page's change or read costs (pwrite + fdatasync, pread).
//
// Then a day view through the view's collector at 10,000, 100,000 and
// 500,000 entries of the schedule time line (some recurring): opening the
// day schedule of one person (the access set put in place, the recurring
// entries put on the day, GrabIndex, the day's rows walked, ReleaseIndex)
// and scrolling to a position; beside it SQLite answering the same day with
// an indexed range query over a table of the same entries and the day's
// occurrences, and the same position with LIMIT/OFFSET. The person's view
// holds the same number of entries at every size, so the day view's cost
// should stay flat as the database grows (its walk skips the pages without
// an entry of the view).
//
//   index_sidebyside [--dir DIR] [--quick] [--day] [--keep DIR] [--size N] [--repeat K]
//
// --day measures the day view alone. --keep DIR keeps the day database of
// each size in DIR/day-SIZE and takes it from there in later runs (a
// database of 500,000 entries takes minutes to grow); remove DIR to grow
// them again. --size N measures the day view at that size alone, and
// --repeat K opens the day K more times after measuring it (for a profiler).
//
// An index holds the entries of one entry file: at most 524,288 record
// numbers and as many pages as the page table takes. Sizes past what it can
// hold are measured for the others only. The per-key cost should stay flat
// as the index grows.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/sidebyside_support.h"
#include "db/database/db.h"
#include "db/entries/dispfail.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/indexes.h"
#include "db/views/collectors.h"
#include "db/storage/indexmgr.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "db/storage/testindex.h"

using namespace sidebyside;

namespace {

constexpr uint16_t kKeyLength = 8; // key size 12 with the tie-breaker, as the schedule index
constexpr int kWalk = 10;

uint64_t keyOf(std::mt19937_64& rng) { return rng() & 0x00FFFFFFFFFFFFFFull; }

void keyBytes(uint64_t k, unsigned char* b) {
    for (int i = 7; i >= 0; --i, k >>= 8) b[i] = static_cast<unsigned char>(k);
}

struct Engine {
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
    std::unique_ptr<NBTestingIndex> idx;
    NBKey key{kKeyLength, true}, out{kKeyLength, true};

    explicit Engine(const std::string& base) {
        CVFileSpec spec(base.c_str());
        check(db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6) == 0, "general store");
        check(db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone) == 0, "page maps");
        idx = std::make_unique<NBTestingIndex>(db, kKeyLength, true);
        check(idx->CreateIndex() == 0, "create index");
    }
    void set(uint64_t k) {
        unsigned char b[8];
        keyBytes(k, b);
        key.BuildFromBytes(b, 8);
    }
    void insert(uint64_t k, int32_t rec) {
        set(k);
        check(idx->InsertItem(key, rec) == 0, "insert");
    }
};

// ---- the day view ----

// The schedule of a database: n entries over two years, the person's view
// (kViewEntries of them, kDayEntries on the walked day) and recurring
// weekly entries, some of them the person's on the day's weekday.
constexpr int kViewEntries = 400;
constexpr int kDayEntries = 20;
constexpr int kViewWeekly = 5;
constexpr int kDays = 730;
constexpr int kWalkedDay = 400;

// Day d of the two years; the walked day is today (recurring entries
// without bounds run from today).
un_date_time dayAt(int d, unsigned minute) {
    const un_date_time today = CVDate::CurDateTime();
    const long first = CVDate::DayNumber(today) - kWalkedDay;
    return CVDate::FromDayNumber(first + d, minute);
}

struct DayDesk {
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
    std::unique_ptr<NBIndexMgrBase> idx;
    // The files at base made anew (create), or opened as they were left.
    DayDesk(const std::string& base, bool create) {
        CVFileSpec spec(base.c_str());
        NBRecordMgr& store = db.GetRecordMgr();
        if (!create) {
            check(store.Open(&spec, CVFile::kShareDenyNone) == 0, "general store (kept)");
            check(db.GetPageMapRecMgr().Open(spec, CVFile::kShareDenyNone) == 0, "page maps (kept)");
            check(db.GetBitStrRecMgr().Open(spec, CVFile::kShareDenyNone) == 0, "entry sets (kept)");
            check(db.GetCycTable()->Load() == 0, "recurring-entry table (kept)");
            idx = NBMakeIndex(db, NBScheduleTimeLineIndex::kNumber);
            check(idx != nullptr, "schedule index");
            return;
        }
        check(store.Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID) == 0, "general store");
        check(db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone) == 0, "page maps");
        check(db.GetBitStrRecMgr().Create(spec, CVFile::kShareDenyNone) == 0, "entry sets");
        for (int32_t rec = 1; rec <= 48; ++rec) {
            int32_t got = -1;
            const uint16_t type = rec == 13 ? 2001 : rec == 17 ? 2002 : rec > 30 ? 2005 : 2004;
            check(store.AllocRec(type, eLockNone, &got) == 0 && got == rec, "fixed records");
        }
        check(db.GetCycTable()->Create() == 0, "recurring-entry table");
        idx = NBMakeIndex(db, NBScheduleTimeLineIndex::kNumber);
        check(idx && idx->createIndex() == 0, "schedule index");
    }
};

// Grows the database to n entries (records 1 .. n; the view's are the
// records below kViewEntries), the same rows into SQLite; recurring entries
// get records from 600,000 on.
void growDay(DayDesk& desk, Sql& sql, long& have, long n, int& weekly, std::mt19937& rng) {
    desk.db.SetFlushFlag(1);
    check(desk.idx->LockAndLoadIndex(eIndexWrite) == 0, "lock");
    sqlite3_stmt* ins = sql.prepare("INSERT INTO e(rec, who, start) VALUES(?, ?, ?)");
    sql.exec("BEGIN");
    NBScheduleKey key;
    for (; have < n; ++have) {
        const int32_t rec = int32_t(have + 1);
        const bool view = rec <= kViewEntries;
        const int day = view && rec <= kDayEntries ? kWalkedDay : int(rng() % kDays);
        const un_date_time start = dayAt(day, 480 + 15 * unsigned(rng() % 40));
        key.BuildFromDate(start, 0);
        key.setEndDate(un_date_time(start.value + 30));
        const CVError rc = desk.idx->InsertItem(key, rec);
        if (rc) {
            std::printf("   (the schedule index is full at %ld entries: %d)\n", have, rc);
            break;
        }
        sqlite3_bind_int(ins, 1, rec);
        sqlite3_bind_int(ins, 2, view ? 1 : 2 + int(rng() % 50));
        sqlite3_bind_int64(ins, 3, int64_t(start.value));
        stepDone(ins);
    }
    sql.exec("COMMIT");
    sqlite3_finalize(ins);
    check(desk.idx->LockIndex(eIndexWrite, 0) == 0, "unlock");
    // A recurring weekly entry for every 250 entries (the table holds at
    // most 2,519): the view's on every weekday, the others on
    // any (the view's every day); in SQLite their occurrences on the walked day.
    NBCycTable& table = *desk.db.GetCycTable();
    const un_date_time walked = dayAt(kWalkedDay, 0);
    const unsigned weekday = unsigned(CVDate::DayOfWeek(&walked, nullptr, eWeekStartSunday, 1) - 1); // bit 0 Sunday
    sqlite3_stmt* occ = sql.prepare("INSERT INTO e(rec, who, start) VALUES(?, ?, ?)");
    sql.exec("BEGIN");
    for (; weekly < n / 250 && weekly < 2400; ++weekly) {
        const bool view = weekly < kViewWeekly;
        const unsigned days = view ? 127u : 1u + rng() % 127;
        const unsigned minute = 480 + 15 * unsigned(rng() % 40);
        diskInfo slot;
        slot.SetRule(st_cyc_time::Make(0, 0, days));
        slot.SetTypeAndPriority(0, 255);
        slot.SetOccurrence(dayAt(0, minute));
        slot.SetRecordNumber(view ? 500000 + weekly : 510000 + weekly);
        slot.SetSortValue((30u << 1) | 1);
        slot.SetAdvanceNotice(0);
        slot.ClearBoundsLocation();
        NBCycInfo info(&table);
        info.CopyDiskInfo(&slot, 0);
        short made = -1;
        check(table.AddCycInfo(&info, &made, eWeekStartSunday, 101, 0) == 0, "recurring entry");
        if (days & (1u << weekday)) {
            sqlite3_bind_int(occ, 1, slot.RecordNumber());
            sqlite3_bind_int(occ, 2, view ? 1 : 2 + int(rng() % 50));
            sqlite3_bind_int64(occ, 3, int64_t(un_date_time(walked.DatePart() | minute).value));
            stepDone(occ);
        }
    }
    sql.exec("COMMIT");
    sqlite3_finalize(occ);
    desk.db.SetFlushFlag(0);
    check(desk.db.Flush() == 0, "flush");
}

// How far a day database has grown, and the generator's state, so that a
// kept one grows on as the one of a single run would.
struct DayState {
    long have = 0;
    int weekly = 0;
    std::mt19937 rng{99};
};

void writeState(const std::string& path, const DayState& st) {
    std::ofstream out(path);
    out << st.have << ' ' << st.weekly << '\n' << st.rng << '\n';
    check(bool(out), "state file");
}

void readState(const std::string& path, DayState& st) {
    std::ifstream in(path);
    in >> st.have >> st.weekly >> st.rng;
    check(bool(in), "state file");
}

// The day database (the engine's files and SQLite's) in its own folder, so
// that a copy of the folder keeps it.
void copyFolder(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    std::filesystem::create_directories(to);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
    check(!ec, "copy of the day database");
}

// Brings the day database in `dir` to `size` entries: the one kept for that
// size in `keep` when there is one, else grown on from what `dir` holds (and
// kept there when `keep` is set).
void dayDatabase(const std::string& dir, const std::string& keep, long size, DayState& st) {
    const std::string kept = keep.empty() ? std::string() : keep + "/day-" + std::to_string(size);
    if (!kept.empty() && std::filesystem::exists(kept + "/state")) {
        copyFolder(kept, dir);
        readState(dir + "/state", st);
        std::printf("   (the database kept in %s)\n", kept.c_str());
        return;
    }
    const bool fresh = !std::filesystem::exists(dir + "/state");
    if (fresh) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir);
    }
    const double start = nowUs();
    {
        DayDesk desk(dir + "/day", fresh);
        Sql sql(dir + "/day.db");
        if (fresh) {
            sql.exec("CREATE TABLE e(rec INTEGER NOT NULL, who INTEGER NOT NULL, start INTEGER NOT NULL)");
            // The engine's schedule index: the start date-time first, the
            // person not in its key (covering: the record number and the
            // person are in the index, as the engine's items hold the record
            // number and its access set answers for the person in memory).
            sql.exec("CREATE INDEX es ON e(start, who, rec)");
            // For reference only: a key with the person first, which the
            // engine's stored format does not have.
            sql.exec("CREATE INDEX ews ON e(who, start, rec)");
        }
        growDay(desk, sql, st.have, size, st.weekly, st.rng);
    }
    writeState(dir + "/state", st);
    std::printf("   (grown in %.1f s)\n", (nowUs() - start) / 1e6);
    if (!kept.empty()) copyFolder(dir, kept);
}

// What the day view's run is asked for on the command line.
struct DayOptions {
    std::string keep; // where grown databases are kept ("": nowhere)
    long only = 0;    // the one size measured (0: every size)
    int repeat = 0;   // openings made after the measurement, for a profiler
};

void dayView(const std::string& work, bool quick, const DayOptions& o) {
    const std::string& keep = o.keep;
    const int n = quick ? 30 : 200;
    std::printf("\n\nthe day view of one person (%d entries and %d recurring ones in the view, %d of them on the day)\n",
                kViewEntries, kViewWeekly, kDayEntries + kViewWeekly);
    std::printf("SQLite: an index on the start date-time (start, who, rec); \"by person\": one with the person first\n");
    std::printf("%-58s %10s %10s %7s %10s %7s\n", "operation (median, us)", "engine", "sqlite", "ratio", "limit",
                "ratio");
    const std::string dir = work + "/daydb";
    const int rawFd = ::open((work + "/dayraw.dat").c_str(), O_RDWR | O_CREAT, 0644);
    check(rawFd >= 0 && ::ftruncate(rawFd, 16384 * 64) == 0, "raw file");
    std::vector<unsigned char> page(16384, 0x41);
    const un_date_time walked = dayAt(kWalkedDay, 0);
    un_date_time next = walked;
    CVDate::DateFwrd(&next, 1, 'D');

    DayState st;
    std::vector<long> sizes = quick ? std::vector<long>{10000} : std::vector<long>{10000, 100000, 500000};
    if (o.only) sizes = {o.only};
    for (long size : sizes) {
        std::printf("\n");
        dayDatabase(dir, keep, size, st);
        std::printf("-- %ld entries, %d recurring\n", st.have, st.weekly);
        // The database opened as a workstation opens it.
        DayDesk desk(dir + "/day", false);
        Sql sql(dir + "/day.db");
        sqlite3_stmt* dayRows = sql.prepare(
            "SELECT rec FROM e INDEXED BY es WHERE start >= ? AND start < ? AND who = 1 ORDER BY start");
        sqlite3_stmt* dayRowsByPerson = sql.prepare(
            "SELECT rec FROM e INDEXED BY ews WHERE who = 1 AND start >= ? AND start < ? ORDER BY start");
        sqlite3_stmt* at =
            sql.prepare("SELECT rec, start FROM e INDEXED BY es WHERE who = 1 ORDER BY start LIMIT 1 OFFSET ?");
        sqlite3_stmt* atByPerson =
            sql.prepare("SELECT rec, start FROM e INDEXED BY ews WHERE who = 1 ORDER BY start LIMIT 1 OFFSET ?");
        auto sqlDay = [&](sqlite3_stmt* st) {
            sqlite3_bind_int64(st, 1, int64_t(walked.value));
            sqlite3_bind_int64(st, 2, int64_t(next.value));
            size_t rows = 0;
            while (sqlite3_step(st) == SQLITE_ROW) ++rows;
            sqlite3_reset(st);
            return rows;
        };
        auto sqlAt = [&](sqlite3_stmt* st, int offset) {
            sqlite3_bind_int(st, 1, offset);
            if (sqlite3_step(st) != SQLITE_ROW) fail("sqlite offset");
            sqlite3_reset(st);
        };

        NBAccessMgr access(&desk.db);
        NBEntrySet person(&desk.db.GetBitStrRecMgr());
        for (int32_t r = 1; r <= kViewEntries; ++r) check(person.SetMember(r, 1) == 0, "view set");
        for (int w = 0; w < kViewWeekly; ++w) check(person.SetMember(500000 + w, 1) == 0, "view set");
        NBCycWalk& walk = *desk.db.GetCycWalk();

        size_t engineRows = 0, sqlRows = 0;
        {
            // The view's collector lives as long as the view: opening the
            // day puts the access set and the occurrences in place and grabs.
            DailyScheduleCollector day(&access, &desk.db, 0, nullptr);
            day.viewDate = walked;
            Row r{"open the day view (set, occurrences, grab, walk the day)"};
            r.limitName = "pread of a page";
            Row byPerson{"  the same, SQLite by person"};
            auto open = [&](int) {
                     access = person;
                     walk.SetAccessSet(&access);
                     check(walk.Recalculate(&walked, 0, eWeekStartSunday, 101, 0, NBCycWalk::kAllTypes) == 0,
                           "recalculate");
                     walk.SetAccessSet(nullptr);
                     check(day.GrabIndex() == 0, "grab");
                     NBEntry e(&desk.db, entryread::kFixed, 0);
                     NBScheduleKey key, start;
                     start.BuildMinForDate(walked);
                     DisplayFailures f;
                     CVError err = 0;
                     size_t rows = 0;
                     for (int32_t rec = day.GetFirstEntry(&e, &key, start, eEntryReadFlags(0), f, &err); rec != -1;
                          rec = day.GetNextEntry(&e, &key, eEntryReadFlags(0), f, &err))
                         ++rows;
                     engineRows = rows;
                     day.ReleaseIndex();
                 };
            const std::vector<double> m = medianUs(
                n, 1,
                {open,
                 [&](int) { sqlRows = sqlDay(dayRows); },
                 [&](int i) { check(::pread(rawFd, page.data(), 16384, 16384 * (i % 64)) == 16384, "pread"); },
                 [&](int) { sqlDay(dayRowsByPerson); }});
            r.engine = byPerson.engine = m[0];
            r.other = m[1];
            r.limit = m[2];
            byPerson.other = m[3];
            print(r);
            print(byPerson);
            for (int i = 0; i < o.repeat; ++i) open(i);
            if (engineRows != sqlRows)
                std::printf("   (the day: %zu rows here, %zu in SQLite)\n", engineRows, sqlRows);
            {
                // The same after another workstation changed the database
                // (not timed): the index's serial number moves, so the
                // index's header, page table and pages are read again; in
                // SQLite a row of another table changes, so its page cache
                // goes.
                std::unique_ptr<NBIndexMgrBase> elsewhere = NBMakeIndex(desk.db, NBScheduleTimeLineIndex::kNumber);
                Sql otherSql(dir + "/day.db");
                otherSql.exec("CREATE TABLE IF NOT EXISTS bump(v INTEGER)");
                otherSql.exec("INSERT INTO bump(v) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM bump)");
                std::vector<double> te, ts;
                for (int i = 0; i < n; ++i) {
                    check(elsewhere && elsewhere->Touch() == 0, "a change elsewhere");
                    double t0 = nowUs();
                    open(i);
                    te.push_back(nowUs() - t0);
                    otherSql.exec("UPDATE bump SET v = v + 1");
                    t0 = nowUs();
                    sqlDay(dayRows);
                    ts.push_back(nowUs() - t0);
                }
                Row changed{"  after a change elsewhere (engine: index serial moved)"};
                changed.engine = median(te);
                changed.other = median(ts);
                print(changed);
            }
            // Where the opening's time goes: the recurring entries put on
            // the day, and the grab with the counts built for a new access
            // set (its release included).
            const std::vector<double> parts = medianUs(n, 1, {[&](int) {
                                                                  access = person;
                                                                  walk.SetAccessSet(&access);
                                                                  check(walk.Recalculate(&walked, 0, eWeekStartSunday, 101, 0,
                                                                                         NBCycWalk::kAllTypes) == 0,
                                                                        "recalculate");
                                                                  walk.SetAccessSet(nullptr);
                                                              },
                                                              [&](int) {
                                                                  access = person;
                                                                  check(day.GrabIndex() == 0, "grab");
                                                                  day.ReleaseIndex();
                                                              }});
            // The set with one more member (an entry of another day), by
            // turns: the counts are built again at every grab.
            const double otherMembers = medianUs(n, 1, [&](int i) {
                access = person;
                if (i % 2) check(access.SetMember(kViewEntries + 1, 1) == 0, "view set");
                check(day.GrabIndex() == 0, "grab");
                day.ReleaseIndex();
            });
            std::printf("%-58s %10.2f\n", "  of which the recurring entries put on the day", parts[0]);
            std::printf("%-58s %10.2f\n", "  of which the grab (the set made again, same members)", parts[1]);
            std::printf("%-58s %10.2f\n", "  the grab for a set with other members (counts built)", otherMembers);
        }
        {
            // The view grabbed once; a position in the middle of the view.
            access = person;
            NBEntryCollector view(NBScheduleTimeLineIndex::kNumber, 0, 0, &access, &desk.db, nullptr);
            check(view.GrabIndex() == 0, "grab");
            const int32_t total = view.NumKeysInAccess();
            Row r{"scroll to a position (" + std::to_string(total) + " in the view)"};
            r.limitName = "pread of a page";
            Row byPerson{"  the same, SQLite by person"};
            const std::vector<double> m = medianUs(
                n * 5, 1,
                {[&](int i) {
                     NBScheduleKey key;
                     int32_t rec = -1;
                     check(view.GetKeyAtPosition(1 + (i * 37) % total, &key, &rec) == 0, "position");
                 },
                 [&](int i) { sqlAt(at, (i * 37) % total); },
                 [&](int i) { check(::pread(rawFd, page.data(), 16384, 16384 * (i % 64)) == 16384, "pread"); },
                 [&](int i) { sqlAt(atByPerson, (i * 37) % total); }});
            r.engine = byPerson.engine = m[0];
            r.other = m[1];
            r.limit = m[2];
            byPerson.other = m[3];
            print(r);
            print(byPerson);
            view.ReleaseIndex();
        }
        sqlite3_finalize(dayRows);
        sqlite3_finalize(dayRowsByPerson);
        sqlite3_finalize(at);
        sqlite3_finalize(atByPerson);
    }
    ::close(rawFd);
}

} // namespace

// A row against the in-memory limit (the index not measured: "-").
void inMemory(const char* what, double engine, double map) {
    if (engine > 0)
        std::printf("%-58s %10.2f %10.3f %6.0fx  (in memory)\n", what, engine, map, engine / map);
    else
        std::printf("%-58s %10s %10.3f\n", what, "-", map);
}

int main(int argc, char** argv) {
    // --day, --keep, --size and --repeat are this program's own; the rest is the side-by-side programs'.
    bool dayOnly = false;
    DayOptions day;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && !std::strcmp(argv[i], "--day"))
            dayOnly = true;
        else if (i > 0 && !std::strcmp(argv[i], "--keep") && i + 1 < argc)
            day.keep = argv[++i];
        else if (i > 0 && !std::strcmp(argv[i], "--size") && i + 1 < argc)
            day.only = std::atol(argv[++i]);
        else if (i > 0 && !std::strcmp(argv[i], "--repeat") && i + 1 < argc)
            day.repeat = std::atoi(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    const sidebyside::Options options = sidebyside::parseOptions(int(args.size()), args.data(), "index_sidebyside");
    const std::string& work = options.work;
    const bool quick = options.quick;
    if (dayOnly) {
        dayView(work, quick, day);
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
        return 0;
    }
    const int durableN = quick ? 40 : 200;
    const int fastN = quick ? 200 : 2000;
    const std::vector<long> sizes = quick ? std::vector<long>{10000, 100000}
                                          : std::vector<long>{10000, 100000, 300000, 1000000};
    // What the index can hold: record numbers of the entry file, and pages
    // of the page table filled about two-thirds by random inserts.
    const long capacity = 330000;

    std::printf("in %s; keys of %d bytes and a tie-breaker, random order\n\n", work.c_str(), kKeyLength);
    std::printf("%-58s %10s %10s %7s %10s %7s\n", "operation (median per key, us)", "index", "other", "ratio",
                "limit", "ratio");

    Engine engine(work + "/org");
    Sql sql(work + "/sqlite.db");
    sql.exec("CREATE TABLE t(k BLOB NOT NULL, rec INTEGER NOT NULL)");
    sql.exec("CREATE INDEX tk ON t(k, rec)"); // covering, as the engine's items hold the record number
    sqlite3_stmt* ins = sql.prepare("INSERT INTO t(k, rec) VALUES(?, ?)");
    sqlite3_stmt* get = sql.prepare("SELECT rec FROM t WHERE k = ? LIMIT 1");
    sqlite3_stmt* walk = sql.prepare("SELECT rec FROM t WHERE k >= ? ORDER BY k LIMIT 10");
    sqlite3_stmt* del = sql.prepare("DELETE FROM t WHERE k = ? AND rec = ?");
    std::multimap<uint64_t, int32_t> mm;
    std::vector<std::pair<uint64_t, int32_t>> keys; // every key stored, for finds and removals
    std::mt19937_64 rng(2024);
    std::mt19937 pick(7);
    int32_t nextRec = 1;
    uint64_t counter = 1;

    auto bindKey = [](sqlite3_stmt* st, int i, uint64_t k) {
        unsigned char b[8];
        keyBytes(k, b);
        sqlite3_bind_blob(st, i, b, 8, SQLITE_TRANSIENT);
    };
    // The raw limit: a page changed and committed, a page read.
    const int rawFd = ::open((work + "/raw.dat").c_str(), O_RDWR | O_CREAT, 0644);
    check(rawFd >= 0 && ::ftruncate(rawFd, 16384 * 64) == 0, "raw file");
    std::vector<unsigned char> page(16384, 0x41);

    long have = 0;
    for (long n : sizes) {
        const bool engineToo = n <= capacity;
        // Grown to n keys: the index with its commits held back (as a rebuild
        // writes it), SQLite in one transaction, the map in memory.
        if (engineToo) {
            engine.db.SetFlushFlag(1);
            check(engine.idx->LockAndLoadIndex(eIndexWrite) == 0, "lock");
        }
        sql.exec("BEGIN");
        for (; have < n; ++have) {
            const uint64_t k = keyOf(rng);
            const int32_t rec = nextRec++;
            if (engineToo) engine.insert(k, rec);
            bindKey(ins, 1, k);
            sqlite3_bind_int(ins, 2, rec);
            stepDone(ins);
            mm.emplace(k, rec);
            keys.emplace_back(k, rec);
        }
        sql.exec("COMMIT");
        if (engineToo) {
            check(engine.idx->LockIndex(eIndexWrite, 0) == 0, "unlock");
            engine.db.SetFlushFlag(0);
            check(engine.db.Flush() == 0, "flush");
        }
        std::printf("\n-- %ld keys%s\n", n, engineToo ? "" : " (more than an index holds: the others only)");

        // Insert: a fresh key, durable, under the write lock; the same keys
        // into SQLite. The three take turns.
        std::vector<std::pair<uint64_t, int32_t>> added, addedSql;
        {
            Row r{"insert a key"};
            r.limitName = "pwrite+fdatasync";
            std::mt19937_64 same(counter), again(counter);
            Op mine = nullptr;
            if (engineToo)
                mine = [&](int) {
                    check(engine.idx->LockAndLoadIndex(eIndexWrite) == 0, "lock");
                    const uint64_t k = keyOf(same);
                    engine.insert(k, nextRec);
                    added.emplace_back(k, nextRec++);
                    check(engine.idx->LockIndex(eIndexWrite, 0) == 0, "unlock");
                };
            measure(r, durableN, 1, mine,
                    [&](int) {
                        const uint64_t k = keyOf(again);
                        const int32_t rec = 2000000000 - int32_t(addedSql.size());
                        bindKey(ins, 1, k);
                        sqlite3_bind_int(ins, 2, rec);
                        stepDone(ins);
                        addedSql.emplace_back(k, rec);
                    },
                    [&](int i) {
                        stamp(page.data(), page.size(), counter++);
                        check(::pwrite(rawFd, page.data(), 4096, 16384 * (i % 64)) == 4096, "pwrite");
                        check(::fdatasync(rawFd) == 0, "fdatasync");
                    });
            counter += 1000;
            print(r);
            std::mt19937_64 third(counter);
            inMemory("  the same in a std::multimap", r.engine,
                     medianUs(fastN, 20, [&](int i) { mm.emplace(keyOf(third), 1000000000 + i); }));
        }
        // Exact find of a stored key, under a read lock.
        {
            Row r{"find a key"};
            r.limitName = "pread of a page";
            Op mine = nullptr;
            if (engineToo)
                mine = [&](int) {
                    const auto& [k, rec] = keys[pick() % keys.size()];
                    check(engine.idx->LockAndLoadIndex(eIndexRead) == 0, "read lock");
                    engine.set(k);
                    int32_t got = -1;
                    check(engine.idx->FindFirstKeyGTorEQ(engine.key, &engine.out, false, &got) == 0, "find");
                    check(engine.idx->LockIndex(eIndexRead, 0) == 0, "read unlock");
                };
            measure(r, fastN, 10, mine,
                    [&](int) {
                        bindKey(get, 1, keys[pick() % keys.size()].first);
                        if (sqlite3_step(get) != SQLITE_ROW) fail("sqlite find");
                        sqlite3_reset(get);
                    },
                    [&](int i) { check(::pread(rawFd, page.data(), 16384, 16384 * (i % 64)) == 16384, "pread"); });
            print(r);
            volatile int32_t sink = 0;
            inMemory("  the same in a std::multimap", r.engine, medianUs(fastN, 50, [&](int) {
                         auto it = mm.find(keys[pick() % keys.size()].first);
                         sink = sink + it->second;
                     }));
        }
        // A walk of ten keys from the first at or after a random key.
        {
            Row r{"walk ten keys from a key"};
            r.limitName = "pread of a page";
            Op mine = nullptr;
            if (engineToo)
                mine = [&](int) {
                    check(engine.idx->LockAndLoadIndex(eIndexRead) == 0, "read lock");
                    engine.set(keyOf(rng));
                    int32_t got = -1;
                    if (engine.idx->FindFirstKeyGTorEQ(engine.key, &engine.out, false, &got) == 0)
                        for (int j = 1; j < kWalk && engine.idx->NextItem(&engine.out, false, &got) == 0; ++j) {
                        }
                    check(engine.idx->LockIndex(eIndexRead, 0) == 0, "read unlock");
                };
            measure(r, fastN, 10, mine,
                    [&](int) {
                        bindKey(walk, 1, keyOf(rng));
                        while (sqlite3_step(walk) == SQLITE_ROW) {
                        }
                        sqlite3_reset(walk);
                    },
                    [&](int i) { check(::pread(rawFd, page.data(), 16384, 16384 * (i % 64)) == 16384, "pread"); });
            print(r);
            volatile int32_t sink = 0;
            inMemory("  the same in a std::multimap", r.engine, medianUs(fastN, 50, [&](int) {
                         auto it = mm.lower_bound(keyOf(rng));
                         for (int j = 0; j < kWalk && it != mm.end(); ++j, ++it) sink = sink + it->second;
                     }));
        }
        // Removal of the keys just inserted, durable, under the write lock.
        {
            Row r{"remove a key"};
            r.limitName = "pwrite+fdatasync";
            size_t i = 0, j = 0;
            Op mine = nullptr;
            if (engineToo)
                mine = [&](int) {
                    const auto& [k, rec] = added[i++];
                    check(engine.idx->LockAndLoadIndex(eIndexWrite) == 0, "lock");
                    engine.set(k);
                    check(engine.idx->DeleteItem(engine.key, rec) == 0, "remove");
                    check(engine.idx->LockIndex(eIndexWrite, 0) == 0, "unlock");
                };
            measure(r, durableN, 1, mine,
                    [&](int) {
                        const auto& [k, rec] = addedSql[j++];
                        bindKey(del, 1, k);
                        sqlite3_bind_int(del, 2, rec);
                        stepDone(del);
                    },
                    [&](int n) {
                        stamp(page.data(), page.size(), counter++);
                        check(::pwrite(rawFd, page.data(), 4096, 16384 * (n % 64)) == 4096, "pwrite");
                        check(::fdatasync(rawFd) == 0, "fdatasync");
                    });
            print(r);
        }
        if (engineToo) {
            check(engine.idx->LockAndLoadIndex(eIndexRead) == 0, "read lock");
            std::printf("   (the index: %u pages, %u items)\n", unsigned(engine.idx->Table().Pages()),
                        unsigned(engine.idx->Table().Items()));
            check(engine.idx->LockIndex(eIndexRead, 0) == 0, "read unlock");
        }
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(get);
    sqlite3_finalize(walk);
    sqlite3_finalize(del);
    ::close(rawFd);
    engine.db.GetRecordMgr().Close();
    engine.db.GetPageMapRecMgr().Close();
    dayView(work, quick, day);
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return 0;
}
