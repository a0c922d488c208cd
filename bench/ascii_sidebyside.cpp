// The ASCII import and export side by side with SQLite, in one run: the
// engine imports a file of N task records (every entry saved durably on its
// own, as the import does) and exports them again; SQLite (WAL,
// synchronous=FULL) reads the same file into a table with the same indexes
// (date, priority and date, an FTS5 word index of the text) in one
// transaction and writes the rows out again as the same CSV text; the raw
// limit is reading the file with pread, and writing it with pwrite and one
// fdatasync. Times are per record, in microseconds, with the ratios.
//
//   ascii_sidebyside [--dir DIR] [--quick]     (sizes 10,000 and 100,000;
//                                               --quick: 1,000 and 10,000)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_listener.h"
#include "bench/sidebyside_support.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/exchange/asciiexport.h"
#include "db/exchange/asciiimport.h"
#include "db/views/access.h"
#include "os/cvfeedback.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"

using namespace sidebyside;
namespace fs = std::filesystem;

namespace {


// The database is given pointers to the error manager and the listener, so both are declared
// before it: members are built in this order and destroyed in reverse, and the two outlive the
// database.
struct Desk {
    CVErrorMgr errors;
    QuietListener listener;
    NBDatabase db{&errors, &listener};
};

// Gives each field a name made from its code alone, ignoring the first argument: code 63 becomes
// "F63". A name longer than the buffer is cut to fit.
struct Namer : CVFieldNamer {
    void NameField(short, short code, char* buffer, short length) const override {
        std::snprintf(buffer, size_t(length), "F%d", int(code));
    }
};

// The records: type, date, priority, text; each text of its own.
struct Record {
    std::string date, priority, text;
};

// The generator is seeded afresh on every call, so runs of one build get the same records and a
// shorter list is the beginning of a longer one.
std::vector<Record> records(long n) {
    std::mt19937 rng(5);
    std::vector<Record> out;
    for (long i = 0; i < n; ++i) {
        char date[16];
        // Days stop at 28 so that the date exists in every month, and the last digit of the year
        // is 0 to 4, which gives dates such as 02/28/94.
        std::snprintf(date, sizeof date, "%02u/%02u/9%u", unsigned(1 + rng() % 12), unsigned(1 + rng() % 28),
                      unsigned(rng() % 5));
        out.push_back({date, std::to_string(1 + rng() % 9),
                       "follow up with the supplier about order " + std::to_string(i) + " and the revised schedule"});
    }
    return out;
}

// Nothing is escaped here, which holds because the generated fields contain no quotes. fieldsOf
// and the SQLite import rely on that and on the CR LF after each record.
std::string csvOf(const std::vector<Record>& rs) {
    std::string out;
    for (const Record& r : rs) out += "\"Task\",\"" + r.date + "\",\"" + r.priority + "\",\"" + r.text + "\"\r\n";
    return out;
}

// The quoted fields of a CSV line without quotes inside fields.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> out;
    // Only quotes are looked for, so a comma inside a field stays in it. In "Task","02/28/94" the
    // quotes at 0 and 5 give Task, and the search goes on at 6 and finds the next opening quote at
    // 7. An empty pair gives an empty field; an opening quote without its partner ends the search.
    for (size_t at = 0; (at = line.find('"', at)) != std::string::npos;) {
        const size_t end = line.find('"', at + 1);
        if (end == std::string::npos) break;
        out.push_back(line.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}

// Runs the function once, without repeats or a median. Callers turn the result into microseconds
// per record: 0.5 s for 10,000 records is 50.
double seconds(const std::function<void()>& fn) {
    const double start = nowUs();
    fn();
    return (nowUs() - start) / 1e6;
}

// The sync is part of the call, so a timed caller pays for it too. The bytes go out in a single
// pwrite, and a short write counts as a failure.
void writeFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    check(fd >= 0, "open file");
    check(::pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()), "pwrite");
    check(::fdatasync(fd) == 0, "fdatasync");
    ::close(fd);
}

std::string readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    check(fd >= 0, "open file");
    std::string out;
    char buf[65536];
    // The offset moves by what pread really returned, so a short read only costs another turn;
    // zero bytes mean the end of the file.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        check(n >= 0, "pread");
        if (n == 0) break;
        out.append(buf, size_t(n));
        at += n;
    }
    ::close(fd);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv, "ascii_sidebyside");
    const std::string& work = options.work;
    ::setenv("CV_CONFIG_DIR", work.c_str(), 1);
    const std::vector<long> sizes = options.quick ? std::vector<long>{1000, 10000} : std::vector<long>{10000, 100000};
    // One row for each type number, of which rows 1 and 2 are filled and the rest stay zero.
    // Import and export get the same table, so both directions use one field layout.
    short map[8][84] = {};
    for (short t : {1, 2}) {
        map[t][0] = 1;
        map[t][1] = 2;
        map[t][2] = 8;
        map[t][3] = 63;
    }
    std::printf("in %s; task records of type, date, priority and a text of about 80 characters\n\n", work.c_str());
    std::printf("%-58s %10s %10s %7s %10s %7s\n", "operation (per record, us)", "engine", "sqlite", "ratio", "limit",
                "ratio");
    for (long n : sizes) {
        const std::vector<Record> rs = records(n);
        const std::string csv = csvOf(rs);
        const std::string in = work + "/in.csv";
        writeFile(in, csv);
        const std::string base = work + "/org" + std::to_string(n);
        {
            // The desk that creates the database is closed and destroyed before the measured one
            // opens the same path.
            Desk maker;
            maker.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
            CVFileSpec spec(base.c_str());
            check(maker.db.CreateDB(&spec, "Carla", nullptr) == 0, "create database");
            maker.db.Close();
        }
        Desk desk;
        CVFileSpec spec(base.c_str());
        check(desk.db.OpenDB(&spec, "Carla", 1, CVFile::kShareDenyNone, nullptr) == 0, "open");
        Namer namer;
        CVTaskFeedbackProtocol quiet(0, 0);

        Row imp{"ASCII import of " + std::to_string(n) + " records (engine: a durable save each)"};
        imp.limitName = "pread of the file";
        // The clock covers opening the file, the import and closing the file; creating and opening
        // the database were done before it.
        imp.engine = seconds([&] {
                         CVFile file;
                         check(file.OpenFile(in.c_str(), CVFile::kReadOnly, CVFile::kShareDenyWrite) == 0, "open in");
                         CVDBAsciiImport import;
                         check(import.AsciiImport(&file, &desk.db, map, -1, &namer, &quiet) == 0, "import");
                         file.CloseFile();
                     }) * 1e6 / double(n);
        const std::string sqlPath = work + "/sqlite" + std::to_string(n) + ".db";
        Sql sql(sqlPath);
        sql.exec("CREATE TABLE entries(id INTEGER PRIMARY KEY, type INTEGER, date TEXT, priority INTEGER, text TEXT)");
        sql.exec("CREATE INDEX by_date ON entries(date)");
        sql.exec("CREATE INDEX by_priority ON entries(priority, date)");
        // With external content the FTS5 table keeps only the word index and reads the text from
        // entries. It does not follow inserts by itself, so the import adds each row to both
        // tables.
        sql.exec("CREATE VIRTUAL TABLE words USING fts5(text, content='entries', content_rowid='id')");
        imp.other = seconds([&] {
                        // Reading the file belongs to the timed part, as it does for the engine.
                        const std::string bytes = readFile(in);
                        sqlite3_stmt* add =
                            sql.prepare("INSERT INTO entries(type, date, priority, text) VALUES (1, ?, ?, ?)");
                        sqlite3_stmt* word = sql.prepare("INSERT INTO words(rowid, text) VALUES (?, ?)");
                        sql.exec("BEGIN");
                        for (size_t at = 0; at < bytes.size();) {
                            size_t end = bytes.find("\r\n", at);
                            // A last line without CR LF runs to the end of the data; the position
                            // then lands two past the end, which stops the loop.
                            if (end == std::string::npos) end = bytes.size();
                            const auto f = fieldsOf(bytes.substr(at, end - at));
                            at = end + 2;
                            // The fourth field is used below, so shorter lines are left out. The
                            // first field is not looked at, as the statement stores type 1 for
                            // every row.
                            if (f.size() < 4) continue;
                            // SQLITE_TRANSIENT makes SQLite copy the text, since the field strings
                            // go at the end of this turn while the statement lives on.
                            sqlite3_bind_text(add, 1, f[1].c_str(), -1, SQLITE_TRANSIENT);
                            sqlite3_bind_int(add, 2, std::atoi(f[2].c_str()));
                            sqlite3_bind_text(add, 3, f[3].c_str(), -1, SQLITE_TRANSIENT);
                            stepDone(add);
                            // The id just given to the entry becomes the rowid of its words, which
                            // is how content_rowid joins the two. It has to be read before the
                            // next insert on this connection.
                            sqlite3_bind_int64(word, 1, sqlite3_last_insert_rowid(sql.db));
                            sqlite3_bind_text(word, 2, f[3].c_str(), -1, SQLITE_TRANSIENT);
                            stepDone(word);
                        }
                        sql.exec("COMMIT");
                        sqlite3_finalize(add);
                        sqlite3_finalize(word);
                    }) * 1e6 / double(n);
        // The same reading loop that starts the SQLite import, without the parsing and storing.
        imp.limit = seconds([&] { (void)readFile(in); }) * 1e6 / double(n);
        print(imp);

        Row exp{"ASCII export of " + std::to_string(n) + " records (one commit at the end)"};
        exp.limitName = "pwrite of the file, one fdatasync";
        const std::string out = work + "/out.csv";
        NBAccessMgr access(&desk.db);
        access.WhoFilter().kind = 4;
        access.CatFilter().kind = 2;
        // The access set is filled with records 1 to n before the clock starts, so building it is
        // not counted in the export.
        for (int32_t r = 1; r <= int32_t(n); ++r) check(access.SetMember(r, 1) == 0, "access set");
        exp.engine = seconds([&] {
                         CVFile file;
                         check(file.OpenFile(out.c_str(), CVFile::kReadWrite | CVFile::kCreate | CVFile::kTruncate,
                                             CVFile::kShareExclusive) == 0,
                               "open out");
                         check(CVDBAsciiExport::AsciiExport(&file, &access, &desk.db, 0, "\r\n", map, &quiet) == 0,
                               "export");
                         file.CloseFile();
                     }) * 1e6 / double(n);
        const std::string exported = readFile(out);
        // A check of size, not of content: 10,000 records make about 949,000 bytes of input, so an
        // export of some 474,000 bytes passes, while an empty one stops here instead of giving a
        // meaningless time.
        check(exported.size() >= csv.size() / 2, "export written");
        exp.other = seconds([&] {
                        std::string text;
                        // Ids were handed out in the order of insertion, so this order gives back
                        // the order of the input file.
                        sqlite3_stmt* all = sql.prepare("SELECT date, priority, text FROM entries ORDER BY id");
                        sql.exec("BEGIN");
                        while (sqlite3_step(all) == SQLITE_ROW) {
                            text += "\"Task\",\"";
                            // The pointer from SQLite holds only until the next step or
                            // conversion, so the text is appended at once. It is not null here,
                            // because the import bound a date and a text for every row.
                            text += reinterpret_cast<const char*>(sqlite3_column_text(all, 0));
                            text += "\",\"";
                            text += std::to_string(sqlite3_column_int(all, 1));
                            text += "\",\"";
                            text += reinterpret_cast<const char*>(sqlite3_column_text(all, 2));
                            text += "\"\r\n";
                        }
                        sql.exec("COMMIT");
                        sqlite3_finalize(all);
                        writeFile(work + "/sqlite_out.csv", text);
                    }) * 1e6 / double(n);
        // Writes the bytes the engine exported, not SQLite's text, so the limit stands for the
        // engine's own amount of output.
        exp.limit = seconds([&] { writeFile(work + "/raw_out.csv", exported); }) * 1e6 / double(n);
        print(exp);
        desk.db.Close();
    }
    std::error_code ec;
    // The databases of every size have gone out of scope by now. With the error code a failed
    // removal does not throw, and the result is ignored.
    fs::remove_all(work, ec);
    return 0;
}
