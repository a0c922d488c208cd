// The native export and import side by side, in one run on the same disk,
// at growing sizes of the database: every entry exported into a native
// export file (made durable at its close), and the file imported into an
// empty database (each entry saved, durable, with all its index keys).
// Beside them SQLite with the same rows (an entry's fixed fields, its
// display data and its text; the same indexes as the engine's, an FTS5 word
// index over the texts; WAL, synchronous=FULL): all rows read in one
// transaction and written to a file made durable, and all rows inserted
// into an empty database in one transaction. And the raw limits: the
// export file's bytes written in 64 KB writes and one fdatasync; one 4 KB
// write and fdatasync per entry (what a durable save of each costs at least).
// Then the rebuild of the database (every file moved aside, read back raw,
// a new database made and filled), beside SQLite's .recover of the rows
// into a new database and a plain copy of the database's files.
// Each figure is per entry; it should stay flat as the database grows.
//
//   xport_sidebyside [--dir DIR] [--quick]
// CV_XPORT_SIZES (sizes separated by commas) gives the sizes instead;
// CV_XPORT_ROWS=rebuild measures the rebuild's row alone. A database holds
// at most 524,288 entries, and its indexes fill before that (their pages
// settle near 90 % full): this fill stops near 469,000 with "Maximum number
// of entries reached.", so 450,000 is the largest size it can give.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/sidebyside_support.h"
#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/entries/entrymgr.h"
#include "db/entries/entrysets.h"
#include "db/entries/entrysets.h"
#include "db/exchange/import.h"
#include "db/exchange/rebuild.h"
#include "db/exchange/xport.h"
#include "db/storage/entryset.h"
#include "db/views/access.h"
#include "tests/support/testlistener.h"

using namespace sidebyside;
namespace fs = std::filesystem;

namespace {

struct Desk {
    CVErrorMgr errors;
    cvtest::TestListener listener;
    NBDatabase db{&errors, &listener};
};

std::string textFor(long n) {
    return "follow up with the supplier about order " + std::to_string(n) + " and the revised schedule";
}

void saveEntry(NBDatabase& db, long n, short category, std::mt19937& rng) {
    static const short kTypes[] = {eEntryTask, eEntrySchedule, eEntryNote, eEntryPeople, eEntryPhoneCall, eEntryExpense};
    const short type = kTypes[n % 6];
    NBEntry e(&db, entryread::kEdit, 1);
    check(e.InitializeForAdd(type, 0) == 0, "new entry");
    const std::string text = textFor(n);
    std::memcpy(e.Info()->FullText()->text, text.c_str(), text.size() + 1);
    e.Fixed()->textLength = uint16_t(text.size() + 1);
    e.Fixed()->startDateTime = un_date_time::Make(1995 + rng() % 4, 1 + rng() % 12, 1 + rng() % 28, 600);
    if (type == eEntryPeople) EntrySetText(e.Display()->perType.people.lastName, ("Name" + std::to_string(n)).c_str());
    if (category >= 0 && category < 720) WcSetBit(e.Display()->bits.cat.sNames, unsigned(category), true);
    e.CheckForChanges();
    CVError rc = 0;
    if (e.SaveEntry(&rc, 0, eLockNone) <= 0) fail("save failed: " + std::to_string(rc));
}

struct SqlRows {
    Sql sql;
    explicit SqlRows(const std::string& path) : sql(path) {
        sql.exec("CREATE TABLE IF NOT EXISTS entries(id INTEGER PRIMARY KEY, uid INTEGER, type INTEGER, start INTEGER,"
                 " modified INTEGER, priority INTEGER, lastname TEXT, fixed BLOB, display BLOB, text TEXT)");
        // The engine's seventeen indexes, each over the columns it sorts by.
        const char* columns[] = {"priority, start", "start, type", "modified", "start", "id, start", "start, priority",
                                 "lastname", "lastname, start", "start, lastname", "type, lastname", "type, start",
                                 "type, priority", "start, modified", "modified, type", "uid", "type, modified",
                                 "priority"};
        int k = 0;
        for (const char* c : columns)
            sql.exec(("CREATE INDEX IF NOT EXISTS i" + std::to_string(k++) + " ON entries(" + c + ")").c_str());
        sql.exec("CREATE VIRTUAL TABLE IF NOT EXISTS words USING fts5(text)");
    }
};

void insertRows(SqlRows& s, long from, long to) {
    sqlite3_stmt* ins = s.sql.prepare("INSERT INTO entries(id, uid, type, start, modified, priority, lastname, fixed,"
                                      " display, text) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* words = s.sql.prepare("INSERT INTO words(rowid, text) VALUES(?, ?)");
    std::vector<unsigned char> fixed(128, 1), display(3747, 0);
    for (long n = from; n < to; ++n) {
        stamp(display.data(), display.size(), uint64_t(n));
        const std::string text = textFor(n);
        sqlite3_bind_int64(ins, 1, n + 1);
        sqlite3_bind_int64(ins, 2, n * 7919);
        sqlite3_bind_int(ins, 3, int(n % 6));
        sqlite3_bind_int64(ins, 4, n * 31 % 100000);
        sqlite3_bind_int64(ins, 5, n);
        sqlite3_bind_int(ins, 6, int(n % 100));
        sqlite3_bind_text(ins, 7, ("Name" + std::to_string(n)).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(ins, 8, fixed.data(), int(fixed.size()), SQLITE_STATIC);
        sqlite3_bind_blob(ins, 9, display.data(), int(display.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 10, text.c_str(), -1, SQLITE_TRANSIENT);
        stepDone(ins);
        sqlite3_bind_int64(words, 1, n + 1);
        sqlite3_bind_text(words, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        stepDone(words);
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(words);
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv, "xport_sidebyside");
    const std::string& work = options.work;
    const std::string fill =
        (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : work) + "/xport-fill-" + std::to_string(::getpid());
    fs::create_directories(fill);
    ::setenv("CV_CONFIG_DIR", work.c_str(), 1);
    std::vector<long> sizes = options.quick ? std::vector<long>{1000, 10000} : std::vector<long>{10000, 100000};
    if (const char* given = std::getenv("CV_XPORT_SIZES")) {
        sizes.clear();
        for (const char* p = given; *p;) {
            char* end = nullptr;
            const long n = std::strtol(p, &end, 10);
            if (end == p || n <= 0) fail("CV_XPORT_SIZES: sizes separated by commas");
            sizes.push_back(n);
            p = *end == ',' ? end + 1 : end;
        }
    }
    const char* rows = std::getenv("CV_XPORT_ROWS");
    const bool rebuildOnly = rows && std::strcmp(rows, "rebuild") == 0;
    std::printf("in %s; entries of six types with a text of about 90 characters and a shared category\n\n",
                work.c_str());
    std::printf("%-58s %10s %10s %7s %10s %7s\n", "operation (per entry, us)", "engine", "sqlite", "ratio", "limit",
                "ratio");

    std::mt19937 rng(7);
    long have = 0;
    short category = -1;
    {
        Desk maker;
        maker.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        CVFileSpec spec((fill + "/org").c_str());
        check(maker.db.CreateDB(&spec, "Carla", nullptr) == 0, "create database");
        unsigned short found = 0;
        CVError err = 0;
        category = maker.db.GetWhoCatMgr().AddWhoCat(wct::kSCatNames, "Sales", "", CVWhoCatMgr::kModeAdd, 0, &found, 0,
                                                     1, 0, 1, &err);
        maker.db.Close();
    }
    SqlRows* filled = nullptr;
    for (long size : sizes) {
        {
            Desk filler;
            CVFileSpec spec((fill + "/org").c_str());
            // Filled by this process alone, committed once at the end (the
            // fill is not measured).
            check(filler.db.OpenDB(&spec, "Carla", 1, CVFile::kShareExclusive, nullptr) == 0, "open to fill");
            check(filler.db.HoldCommits(true) == 0, "hold commits");
            for (; have < size; ++have) saveEntry(filler.db, have, category, rng);
            check(filler.db.HoldCommits(false) == 0, "commit the fill");
            filler.db.Close();
        }
        delete filled;
        filled = new SqlRows(fill + "/rows.db");
        {
            sqlite3_stmt* count = filled->sql.prepare("SELECT count(*) FROM entries");
            check(sqlite3_step(count) == SQLITE_ROW, "count");
            const long rows = long(sqlite3_column_int64(count, 0));
            sqlite3_finalize(count);
            filled->sql.exec("BEGIN");
            insertRows(*filled, rows, size);
            filled->sql.exec("COMMIT");
        }
        // What is measured lies in the work directory.
        const std::string here = work + "/n" + std::to_string(size);
        fs::create_directories(here);
        for (const auto& f : fs::directory_iterator(fill))
            if (f.path().filename().string().rfind("org", 0) == 0 || f.path().filename().string().rfind("rows", 0) == 0)
                fs::copy_file(f.path(), here + "/" + f.path().filename().string(), fs::copy_options::overwrite_existing);

        Row ex{"export of " + std::to_string(size) + " entries"};
        Row im{"import of " + std::to_string(size) + " entries into an empty database"};
        if (!rebuildOnly) {
            ex.limitName = "64 KB pwrites + 1 fdatasync";
            im.limitName = "4 KB pwrite + fdatasync each";
            const std::string xpt = here + "/out.xpt";
            {
                Desk d;
                CVFileSpec spec((here + "/org").c_str());
                check(d.db.OpenDB(&spec, "Carla", 1, CVFile::kShareDenyNone, nullptr) == 0, "open to export");
                // Every entry: the entries of each type.
                NBAccessMgr access(&d.db);
                for (int32_t t = 0; t < 8; ++t) {
                    NBEntrySet ofType(d.db);
                    check(ofType.ReadAll(entrysets::kType + t, eLockNone) == 0, "entries of a type");
                    access |= ofType;
                }
                const double start = nowUs();
                CVDBNativeExport file(d.db);
                check(file.CreateFile(xpt.c_str(), CVFile::kShareExclusive) == 0, "create export file");
                check(file.Export(&access, &d.db, 0, 0, nullptr) == 0, "export");
                check(file.CloseFile() == 0, "close export file");
                if (file.Header().entries != size)
                    fail("exported " + std::to_string(file.Header().entries) + " of " + std::to_string(size));
                ex.engine = (nowUs() - start) / double(size);
                d.db.Close();
            }
            const uintmax_t bytes = fs::file_size(xpt);
            {
                SqlRows s(here + "/rows.db");
                const std::string out = here + "/rows.out";
                const double start = nowUs();
                s.sql.exec("BEGIN");
                sqlite3_stmt* all = s.sql.prepare("SELECT id, uid, type, start, modified, fixed, display, text FROM entries");
                FILE* f = std::fopen(out.c_str(), "wb");
                check(f != nullptr, "rows file");
                while (sqlite3_step(all) == SQLITE_ROW) {
                    std::fwrite(sqlite3_column_blob(all, 5), 1, size_t(sqlite3_column_bytes(all, 5)), f);
                    std::fwrite(sqlite3_column_blob(all, 6), 1, size_t(sqlite3_column_bytes(all, 6)), f);
                    std::fwrite(sqlite3_column_text(all, 7), 1, size_t(sqlite3_column_bytes(all, 7)), f);
                }
                sqlite3_finalize(all);
                s.sql.exec("COMMIT");
                std::fflush(f);
                check(::fdatasync(fileno(f)) == 0, "fdatasync");
                std::fclose(f);
                ex.other = (nowUs() - start) / double(size);
            }
            {
                const int raw = ::open((here + "/raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                check(raw >= 0, "raw file");
                std::vector<unsigned char> chunk(65536, 0x5A);
                const double start = nowUs();
                for (uintmax_t at = 0; at < bytes; at += chunk.size())
                    check(::pwrite(raw, chunk.data(), chunk.size(), off_t(at)) == ssize_t(chunk.size()), "pwrite");
                check(::fdatasync(raw) == 0, "fdatasync");
                ex.limit = (nowUs() - start) / double(size);
                ::close(raw);
            }
            {
                Desk maker;
                maker.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
                CVFileSpec spec((here + "/target").c_str());
                check(maker.db.CreateDB(&spec, "Carla", nullptr) == 0, "create target");
                maker.db.Close();
                Desk d;
                check(d.db.OpenDB(&spec, "Carla", 1, CVFile::kShareDenyNone, nullptr) == 0, "open target");
                CVFile file;
                check(file.OpenFile(xpt.c_str(), CVFile::kBinary | CVFile::kReadWrite, CVFile::kShareDenyNone) == 0, "open file");
                CVImportEngine engine(&d.db, nullptr, 0);
                const double start = nowUs();
                check(engine.CVOrgV10Import(file, nullptr) == 0, "import");
                im.engine = (nowUs() - start) / double(size);
                file.CloseFile();
                int32_t imported = 0;
                for (int32_t t = 0; t < 8; ++t) {
                    NBEntrySet ofType(d.db);
                    check(ofType.ReadAll(entrysets::kType + t, eLockNone) == 0, "entries of a type");
                    imported += ofType.Count();
                }
                if (imported != size) fail("imported " + std::to_string(imported) + " of " + std::to_string(size));
                d.db.Close();
            }
            {
                SqlRows s(here + "/fresh.db");
                const double start = nowUs();
                s.sql.exec("BEGIN");
                insertRows(s, 0, size);
                s.sql.exec("COMMIT");
                im.other = (nowUs() - start) / double(size);
            }
            {
                const int raw = ::open((here + "/raw").c_str(), O_RDWR | O_CREAT, 0644);
                check(raw >= 0, "raw file");
                std::vector<unsigned char> page(4096, 0);
                const long n = std::min(size, 2000L);
                const double start = nowUs();
                for (long i = 0; i < n; ++i) {
                    stamp(page.data(), page.size(), uint64_t(i));
                    check(::pwrite(raw, page.data(), page.size(), 0) == ssize_t(page.size()), "pwrite");
                    check(::fdatasync(raw) == 0, "fdatasync");
                }
                im.limit = (nowUs() - start) / double(n);
                ::close(raw);
            }
        }
        // The rebuild of the whole database: beside it SQLite's .recover
        // of the same rows into a new database (the sqlite3 tool), and
        // copying the database's files (the raw limit of reading them all
        // and writing them anew).
        Row rb{"rebuild of " + std::to_string(size) + " entries"};
        std::string sqliteHow;
        rb.limitName = "copy of the files + fdatasync";
        {
            const std::string db = here + "/org", backup = here + "/damaged", temp = here + "/work";
            fs::create_directories(temp);
            uintmax_t dbBytes = 0;
            for (const char* ext : CVDBRebuilder::Extensions())
                if (fs::exists(db + ext)) dbBytes += fs::file_size(db + ext);
            CVErrorMgr errors;
            cvtest::TestListener listener;
            CVDBRebuilder r;
            const double start = nowUs();
            const CVError rc = r.Rebuild(backup.c_str(), db.c_str(), temp.c_str(), nullptr, &errors, &listener, nullptr);
            rb.engine = (nowUs() - start) / double(size);
            if (rc) fail("rebuild failed: " + std::to_string(rc));
            if (r.EntryCounts().recovered != size)
                fail("rebuilt " + std::to_string(r.EntryCounts().recovered) + " of " + std::to_string(size));
            {
                // Some builds of the tool cannot .recover (it stops at once
                // with "SQL logic error" and writes an empty database): then
                // .dump, which reads every row and writes it anew, stands in.
                for (const char* how : {".recover", ".dump"}) {
                    const std::string out = here + "/recovered-" + std::string(how + 1) + ".db";
                    const std::string command =
                        "sqlite3 '" + here + "/rows.db' " + how + " 2>/dev/null | sqlite3 '" + out + "' >/dev/null 2>&1";
                    const double t0 = nowUs();
                    check(std::system(command.c_str()) == 0, how);
                    rb.other = (nowUs() - t0) / double(size);
                    long rows = -1;
                    {
                        Sql recovered(out);
                        sqlite3_stmt* count = recovered.prepare("SELECT count(*) FROM sqlite_schema WHERE name = 'entries'");
                        const bool has = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 0) == 1;
                        sqlite3_finalize(count);
                        if (has) {
                            count = recovered.prepare("SELECT count(*) FROM entries");
                            if (sqlite3_step(count) == SQLITE_ROW) rows = long(sqlite3_column_int64(count, 0));
                            sqlite3_finalize(count);
                        }
                    }
                    sqliteHow = how;
                    if (rows == size) break;
                    rb.other = 0;
                    sqliteHow = "neither .recover nor .dump gave the rows";
                }
            }
            {
                const double t0 = nowUs();
                std::vector<unsigned char> chunk(65536);
                for (const char* ext : CVDBRebuilder::Extensions()) {
                    if (!fs::exists(backup + ext)) continue;
                    const int in = ::open((backup + ext).c_str(), O_RDONLY);
                    const int out = ::open((here + "/copy" + ext).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                    check(in >= 0 && out >= 0, "copy files");
                    for (off_t at = 0;; at += off_t(chunk.size())) {
                        const ssize_t got = ::pread(in, chunk.data(), chunk.size(), at);
                        check(got >= 0, "pread");
                        if (got == 0) break;
                        check(::pwrite(out, chunk.data(), size_t(got), at) == got, "pwrite");
                    }
                    check(::fdatasync(out) == 0, "fdatasync");
                    ::close(in);
                    ::close(out);
                }
                rb.limit = (nowUs() - t0) / double(size);
            }
            std::printf("(the damaged database: %ju bytes; sqlite3: %s)\n", dbBytes, sqliteHow.c_str());
        }
        if (!rebuildOnly) {
            print(ex);
            print(im);
        }
        print(rb);
        fs::remove_all(here);
    }
    delete filled;
    fs::remove_all(fill);
    fs::remove_all(work);
    return 0;
}
