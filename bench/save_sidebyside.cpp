// Saving entries side by side, in one run on the same disk, at growing
// sizes of the database: a new task saved, its text changed and saved again,
// and the task deleted, each durable when it returns. Beside it an SQLite
// database of the same entries, as a user would make it: one table holding
// each entry's fields, its display data and its text, one index for each of
// the engine's seventeen (partial where the engine's holds only some types
// of entries), an FTS5 word index over the texts; WAL, synchronous=FULL, one
// transaction a call. And the raw system call a durable change costs at
// least (a 4 KB pwrite and an fdatasync).
//
//   save_sidebyside [--dir DIR] [--quick] [--sizes N,N,...]
//
// Both databases are built up by saves, one entry (one transaction) at a
// time, on the memory file system when the machine has one (building is not
// what is measured), and copied into DIR, which must lie on the disk to be
// measured. --sizes gives the numbers of entries measured at (up to 524,288,
// the entry store's maximum); the sizes of every file of both are printed at
// each. A build-up whose next save is refused stops there: it is measured
// at the most it held (one entry deleted again first) and goes no further. The cost of a save should stay flat as the database grows. As in a database built up over time, every entry is
// saved a minute after the one before (the engine's clock is moved on by a
// minute a save), so that entries do not crowd one modification time: the
// equal keys of an index are walked to find an entry's own.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_listener.h"
#include "bench/sidebyside_support.h"
#include "platform/kernel/kclock.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/netmsg.h"
#include "db/database/opjournal.h"
#include "db/entries/entry.h"
#include "db/entries/entrydelete.h"
#include "db/entries/entrymgr.h"

using namespace sidebyside;
namespace fs = std::filesystem;

namespace {

// The engine's clock: a minute later at every Step, from 1990-01-01 on;
// ticks and pauses are the system's.
class MinuteClock : public kernel::Clock {
public:
    MinuteClock() : system_(&kernel::GetClock()) { kernel::SetClock(this); }
    ~MinuteClock() override { kernel::SetClock(nullptr); }
    void Step() { ++minutes_; }
    uint32_t TickCount() override { return system_->TickCount(); }
    void Pause(unsigned ms) override { system_->Pause(ms); }
    kernel::LocalTime Now() override {
        using namespace std::chrono;
        const sys_days start = year{1990} / January / 1;
        const sys_days today = start + days(minutes_ / 1440);
        const year_month_day ymd(today);
        kernel::LocalTime t;
        t.year = int(ymd.year());
        t.month = int(unsigned(ymd.month()));
        t.day = int(unsigned(ymd.day()));
        t.hour = int(minutes_ % 1440 / 60);
        t.minute = int(minutes_ % 60);
        t.weekday = int(weekday(today).c_encoding());
        return t;
    }

private:
    kernel::Clock* system_;
    long minutes_ = 0;
};

MinuteClock* g_clock = nullptr;

struct Desk {
    CVErrorMgr errors;
    QuietListener listener;
    NBDatabase db{&errors, &listener};
};

std::string textFor(uint64_t n) {
    return "follow up with the supplier about order " + std::to_string(n) + " and the revised schedule";
}

un_date_time dayFor(std::mt19937& rng) {
    return un_date_time::Make(1995 + rng() % 4, 1 + rng() % 12, 1 + rng() % 28, 0);
}

// A new task with its text; its record number. A failed save ends the
// program, or, with refused, is told there and 0 returned.
int32_t saveTask(NBDatabase& db, const std::string& text, un_date_time day, int priority,
                 CVError* refused = nullptr) {
    g_clock->Step();
    NBEntry e(&db, entryread::kEdit, 1);
    check(e.InitializeForAdd(eEntryTask, 0) == 0, "new task");
    stEntryFullTextInfo* t = e.Info()->FullText();
    std::memset(t->text, 0, text.size() + 1);
    std::memcpy(t->text, text.data(), text.size());
    e.Fixed()->textLength = uint16_t(text.size() + 1);
    e.Fixed()->startDateTime = day;
    e.Fixed()->perType.task.priority = uint8_t(priority);
    e.CheckForChanges();
    CVError rc = 0;
    const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
    if (!rec && refused) *refused = rc ? rc : cverr::kWrongState;
    else if (!rec) fail("save failed: " + std::to_string(rc));
    return rec;
}

void changeText(NBDatabase& db, int32_t rec, const std::string& text) {
    g_clock->Step();
    NBEntry e(&db, entryread::kEdit, 1);
    check(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1) == 0, "read for change");
    e.CopyIntoPrevious();
    stEntryFullTextInfo* t = e.Info()->FullText();
    std::memset(t->text, 0, sizeof t->text);
    std::memcpy(t->text, text.data(), text.size());
    e.Fixed()->textLength = uint16_t(text.size() + 1);
    e.CheckForChanges();
    CVError rc = 0;
    if (e.SaveEntry(&rc, 0, eLockNone) != rec) fail("change failed: " + std::to_string(rc));
}

void deleteEntry(NBDatabase& db, int32_t rec) {
    g_clock->Step();
    NBEntry e(&db, entryread::kEdit, 1);
    check(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1) == 0, "read for delete");
    NBDeleteRequest r;
    r.wholeSeries = 1;
    r.removeEntry = 1;
    r.deleteNotFinish = 1;
    check(e.Delete(&r) == 0, "delete");
}

struct SqlEntries {
    Sql sql;
    sqlite3_stmt *insert, *update, *remove, *wordsAdd, *wordsChange, *wordsDrop;
    explicit SqlEntries(const std::string& path) : sql(path) {
        sql.exec("CREATE TABLE IF NOT EXISTS entries(id INTEGER PRIMARY KEY, uid INTEGER, type INTEGER, start INTEGER,"
                 " modified INTEGER, priority INTEGER, notice INTEGER, finished INTEGER, lastname TEXT,"
                 " company TEXT, zip TEXT, phone TEXT, position INTEGER, display BLOB, text TEXT)");
        // One for each of the engine's indexes, partial where the engine's
        // holds only entries of some types (schedule 0, task 1, note 2,
        // person 3, message 4, call 5, expense 6).
        const char* indexes[] = {
            "unfinished_priority ON entries(priority, start) WHERE type = 1 AND finished = 0",
            "timeline ON entries(start, type)",
            "lastmod ON entries(modified, type)",
            "schedule ON entries(start, notice) WHERE type = 0",
            "note_position ON entries(position) WHERE type = 2",
            "note_followup ON entries(start) WHERE type = 2",
            "person_name ON entries(lastname) WHERE type = 3",
            "person_company ON entries(company) WHERE type = 3",
            "person_followup ON entries(start) WHERE type = 3",
            "person_zip ON entries(zip) WHERE type = 3",
            "task_unfinished ON entries(start) WHERE type = 1 AND finished = 0",
            "task_finished ON entries(start) WHERE type = 1 AND finished = 1",
            "date_notice ON entries(start, notice)",
            "messages ON entries(start) WHERE type = 4",
            "uid ON entries(uid)",
            "phone ON entries(phone) WHERE phone IS NOT NULL",
            "work_record ON entries(start) WHERE type IN (5, 6)",
        };
        for (const char* i : indexes) sql.exec((std::string("CREATE INDEX IF NOT EXISTS ") + i).c_str());
        sql.exec("CREATE VIRTUAL TABLE IF NOT EXISTS words USING fts5(text)");
        insert = sql.prepare("INSERT INTO entries(uid, type, start, modified, priority, notice, finished, display, text)"
                             " VALUES(?, 1, ?, ?, ?, ?, 0, ?, ?)");
        update = sql.prepare("UPDATE entries SET modified = ?, text = ? WHERE id = ?");
        remove = sql.prepare("DELETE FROM entries WHERE id = ?");
        wordsAdd = sql.prepare("INSERT INTO words(rowid, text) VALUES(?, ?)");
        wordsChange = sql.prepare("UPDATE words SET text = ? WHERE rowid = ?");
        wordsDrop = sql.prepare("DELETE FROM words WHERE rowid = ?");
    }
    ~SqlEntries() {
        for (sqlite3_stmt* st : {insert, update, remove, wordsAdd, wordsChange, wordsDrop}) sqlite3_finalize(st);
    }
    sqlite3_int64 add(uint64_t n, un_date_time day, int priority, const std::string& text) {
        static std::vector<unsigned char> display(3747, 0);
        stamp(display.data(), display.size(), n);
        sqlite3_bind_int64(insert, 1, sqlite3_int64(n));
        sqlite3_bind_int64(insert, 2, day.value);
        sqlite3_bind_int64(insert, 3, sqlite3_int64(n));
        sqlite3_bind_int(insert, 4, priority);
        sqlite3_bind_int(insert, 5, 0);
        sqlite3_bind_blob(insert, 6, display.data(), int(display.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
        sql.exec("BEGIN");
        stepDone(insert);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(sql.db);
        sqlite3_bind_int64(wordsAdd, 1, id);
        sqlite3_bind_text(wordsAdd, 2, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
        stepDone(wordsAdd);
        sql.exec("COMMIT");
        return id;
    }
    void change(sqlite3_int64 id, uint64_t n, const std::string& text) {
        sqlite3_bind_int64(update, 1, sqlite3_int64(n));
        sqlite3_bind_text(update, 2, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 3, id);
        sqlite3_bind_text(wordsChange, 1, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(wordsChange, 2, id);
        sql.exec("BEGIN");
        stepDone(update);
        stepDone(wordsChange);
        sql.exec("COMMIT");
    }
    void drop(sqlite3_int64 id) {
        sqlite3_bind_int64(remove, 1, id);
        sqlite3_bind_int64(wordsDrop, 1, id);
        sql.exec("BEGIN");
        stepDone(remove);
        stepDone(wordsDrop);
        sql.exec("COMMIT");
    }
};

} // namespace

// The sizes of the files in dir whose names begin with prefix, one line.
void printFiles(const std::string& dir, const std::string& prefix, const char* who) {
    std::vector<std::pair<std::string, uintmax_t>> files;
    uintmax_t total = 0;
    for (const auto& f : fs::directory_iterator(dir)) {
        const std::string name = f.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        files.emplace_back(name, f.file_size());
        total += f.file_size();
    }
    std::sort(files.begin(), files.end());
    std::printf("   %s files, %.1f MB:", who, double(total) / 1e6);
    for (const auto& [name, size] : files) std::printf(" %s %.1f MB", name.c_str(), double(size) / 1e6);
    std::printf("\n");
}

int main(int argc, char** argv) {
    // --sizes is this program's own; the rest are the benches' shared options.
    std::vector<long> asked;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--sizes") && i + 1 < argc) {
            for (const char* p = argv[++i]; *p;) {
                char* end = nullptr;
                const long n = std::strtol(p, &end, 10);
                if (end == p || n <= 0 || n > NBEntryRecMgr::kMaxRecs)
                    fail("--sizes: numbers of entries from 1 to 524288, by commas");
                asked.push_back(n);
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    const Options options = parseOptions(int(rest.size()), rest.data(), "save_sidebyside");
    MinuteClock clock;
    g_clock = &clock;
    const std::string& work = options.work;
    const bool quick = options.quick;
    // Filling is done where it is quick; the files are then copied to be
    // measured where the caller asked.
    const std::string fill = (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : work) + "/save-fill-" +
                             std::to_string(::getpid());
    fs::create_directories(fill);
    ::setenv("CV_CONFIG_DIR", work.c_str(), 1);
    const int rounds = quick ? 15 : 60;
    const std::vector<long> sizes = !asked.empty() ? asked
                                    : quick        ? std::vector<long>{1000, 10000}
                                                   : std::vector<long>{1000, 10000, 100000};

    std::printf("in %s; a task of %zu characters, durable at every call, each save a minute after the last\n\n",
                work.c_str(), textFor(0).size());
    std::printf("%-58s %10s %10s %7s %10s %7s\n", "operation (median per call, us)", "engine", "sqlite", "ratio",
                "limit", "ratio");

    // The raw cost of one durable change.
    const std::string rawPath = work + "/raw";
    const int raw = ::open(rawPath.c_str(), O_RDWR | O_CREAT, 0644);
    check(raw >= 0, "raw file");
    std::vector<unsigned char> page(4096, 0);
    uint64_t counter = 1;
    const double limit = medianUs(rounds, 1, [&](int) {
        stamp(page.data(), page.size(), counter++);
        check(::pwrite(raw, page.data(), page.size(), 0) == ssize_t(page.size()), "pwrite");
        check(::fdatasync(raw) == 0, "fdatasync");
    });

    std::mt19937 rng(7);
    long have = 0;
    {
        // The database made and filled where filling is quick.
        Desk maker;
        maker.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        CVFileSpec spec((fill + "/org").c_str());
        check(maker.db.CreateDB(&spec, "Carla", nullptr) == 0, "create database");
        maker.db.Close();
    }
    SqlEntries* sql = nullptr;
    bool stopped = false; // a build-up that could not go on
    for (long size : sizes) {
        {
            Desk filler;
            CVFileSpec spec((fill + "/org").c_str());
            check(filler.db.OpenDB(&spec, "Carla", 1, CVFile::kShareDenyNone, nullptr) == 0, "open to fill");
            int32_t last = 0;
            CVError refused = 0;
            for (; have < size && !refused; ++have)
                if (const int32_t rec = saveTask(filler.db, textFor(uint64_t(have)), dayFor(rng), int(rng() % 100), &refused))
                    last = rec;
            if (refused) {
                // The most this build-up holds: measured there, and no further.
                --have;
                std::printf("(the build-up stopped: the save after %ld entries failed with %d)\n", have, int(refused));
                size = have;
                stopped = true;
            }
            // A store filled to its last record (or to what it holds) takes
            // no new entry: one goes again, so that the measured saves have
            // room.
            if ((have == NBEntryRecMgr::kMaxRecs || stopped) && last) {
                std::printf("(%ld entries saved; the last deleted again for the measured saves)\n", have);
                deleteEntry(filler.db, last);
                --have;
            }
            filler.db.Close();
        }
        // SQLite's built up the same way, one transaction a save.
        delete sql;
        sql = new SqlEntries(fill + "/sqlite.db");
        {
            sqlite3_stmt* count = sql->sql.prepare("SELECT count(*) FROM entries");
            check(sqlite3_step(count) == SQLITE_ROW, "count");
            long rows = long(sqlite3_column_int64(count, 0));
            sqlite3_finalize(count);
            std::mt19937 srng(11 + unsigned(rows));
            for (; rows < size; ++rows) sql->add(uint64_t(rows), dayFor(srng), int(srng() % 100), textFor(uint64_t(rows)));
        }
        delete sql; // the last connection's close checkpoints the log
        sql = nullptr;
        // Both where they are measured.
        for (const auto& f : fs::directory_iterator(fill))
            fs::copy_file(f.path(), work + "/" + f.path().filename().string(), fs::copy_options::overwrite_existing);
        sql = new SqlEntries(work + "/sqlite.db");
        Desk desk;
        CVFileSpec spec((work + "/org").c_str());
        check(desk.db.OpenDB(&spec, "Carla", 1, CVFile::kShareDenyNone, nullptr) == 0, "open");

        std::vector<double> tNew, tChange, tDelete, sNew, sChange, sDelete;
        for (int r = 0; r < rounds; ++r) {
            const uint64_t n = counter++;
            const un_date_time day = dayFor(rng);
            double t0 = nowUs();
            const int32_t rec = saveTask(desk.db, textFor(n), day, 50);
            double t1 = nowUs();
            changeText(desk.db, rec, textFor(n) + " (changed)");
            double t2 = nowUs();
            deleteEntry(desk.db, rec);
            double t3 = nowUs();
            tNew.push_back(t1 - t0);
            tChange.push_back(t2 - t1);
            tDelete.push_back(t3 - t2);
            t0 = nowUs();
            const sqlite3_int64 id = sql->add(n + 1000000000ull, day, 50, textFor(n));
            t1 = nowUs();
            sql->change(id, n + 2000000000ull, textFor(n) + " (changed)");
            t2 = nowUs();
            sql->drop(id);
            t3 = nowUs();
            sNew.push_back(t1 - t0);
            sChange.push_back(t2 - t1);
            sDelete.push_back(t3 - t2);
        }
        std::printf("\n-- %ld entries\n", size);
        const struct {
            const char* what;
            std::vector<double>& engine;
            std::vector<double>& other;
        } rows[] = {{"save a new task", tNew, sNew},
                    {"change its text and save it", tChange, sChange},
                    {"delete it", tDelete, sDelete}};
        for (const auto& row : rows) {
            Row out;
            out.what = row.what;
            out.engine = median(row.engine);
            out.other = median(row.other);
            out.limit = limit;
            out.limitName = "pwrite 4 KB + fdatasync";
            print(out);
        }
        // The journal's part of each save above: a section as a changed
        // task's save writes it (its first record, a dozen notes of keys
        // and sets, the commit, the end), committed once before the stores.
        if (NBOpJournal* j = desk.db.Journal()) {
            const double journal = medianUs(rounds, 1, [&](int) {
                j->Begin(NBOpJournal::Op::kSave, 1, 1);
                for (int k = 0; k < 12; ++k) j->NoteSet(100 + k, 1, (k & 1) != 0);
                j->Commit(1);
                j->Sync();
                j->End();
            });
            std::printf("%-58s %10.1f\n", "of which the journal (13 writes, 1 fdatasync)", journal);
        }
        desk.db.Close();
        printFiles(work, "org", "engine");
        printFiles(work, "sqlite", "SQLite");
        if (stopped) break;
    }
    delete sql;
    ::close(raw);
    fs::remove_all(work);
    fs::remove_all(fill);
    return 0;
}
