// Keyword searches side by side, in one run on the same disk: the engine's
// search through its word index (and the text scan of the word lists still
// waiting for the indexer) beside SQLite's FTS5 MATCH over the same texts,
// and the raw system call a search costs at least (one 64 KB pread, the
// size of one stored entry set). Searches: one word, two words with AND,
// OR, NOT, a word start; first with every entry indexed, then with 1 % of
// the entries changed and waiting. Then the indexer's throughput (entries
// indexed a second, durable at each) beside FTS5 inserts (one transaction
// each), over those waiting entries. Last, a query by example on a last name
// (an exact name and a name start) over people entries, one for every ten
// notes, beside SQLite's LIKE on an indexed last-name column of the same
// people.
//
//   keyword_sidebyside [--dir DIR] [--quick] [--entries N]
//
// The entries are notes of 8 to 30 words drawn from a vocabulary of 5,000
// words with a Zipf-like spread, and a few words of known frequency for the
// searches. Both databases are built in DIR with the commits deferred while
// building (building is not what is measured).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_listener.h"
#include "bench/sidebyside_support.h"
#include "db/database/db.h"
#include "db/entries/entry.h"
#include "db/storage/entryset.h"
#include "db/views/access.h"
#include "db/views/kpsearch.h"
#include "db/views/textindexer.h"
#include "os/cvfeedback.h"

using namespace sidebyside;

namespace {

struct Desk {
    CVErrorMgr errors;
    QuietListener listener;
    NBDatabase db{&errors, &listener};
};

// Never stops, never pauses.
class GoOn : public CVTextIndexerFunctor {
public:
    short CheckStatus() override { return kGoOn; }
    void ReportState(short) override {}
};

class Texts {
public:
    explicit Texts(uint32_t seed) : rng_(seed) {
        for (int i = 0; i < 5000; ++i) {
            std::string w;
            for (int n = 3 + int(rng_() % 7); n > 0; --n) w += char('a' + rng_() % 26);
            vocabulary_.push_back(w);
        }
    }
    // A note's text; the words of known frequency: "supplier" in about 10 %
    // of the texts, "banana" 5 %, "apple" 1 %, "applet" 1 %.
    std::string next() {
        std::string t;
        const int n = 8 + int(rng_() % 23);
        for (int i = 0; i < n; ++i) {
            // Zipf-like: the square of a uniform number favours the first words.
            const double u = double(rng_()) / double(rng_.max());
            t += (i ? " " : "") + vocabulary_[size_t(u * u * double(vocabulary_.size() - 1))];
        }
        if (rng_() % 10 == 0) t += " supplier";
        if (rng_() % 20 == 0) t += " banana";
        if (rng_() % 100 == 0) t += " apple";
        if (rng_() % 100 == 0) t += " applet";
        return t;
    }

private:
    std::mt19937 rng_;
    std::vector<std::string> vocabulary_;
};

void setText(NBEntry& e, const std::string& text) {
    stEntryFullTextInfo* t = e.Info()->FullText();
    std::memset(t->text, 0, sizeof t->text);
    std::memcpy(t->text, text.data(), text.size());
    e.Fixed()->textLength = uint16_t(text.size() + 1);
}

int32_t saveNote(NBDatabase& db, const std::string& text) {
    NBEntry e(&db, entryread::kEdit, 1);
    check(e.InitializeForAdd(eEntryNote, 0) == 0, "new note");
    setText(e, text);
    e.CheckForChanges();
    CVError rc = 0;
    const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
    if (!rec) fail("save failed: " + std::to_string(rc));
    return rec;
}

void changeNote(NBDatabase& db, int32_t rec, const std::string& text) {
    NBEntry e(&db, entryread::kEdit, 1);
    check(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1) == 0, "read for change");
    e.CopyIntoPrevious();
    setText(e, text);
    e.CheckForChanges();
    CVError rc = 0;
    if (e.SaveEntry(&rc, 0, eLockNone) != rec) fail("change failed: " + std::to_string(rc));
}

// A people entry with the last and first names; its record.
int32_t savePerson(NBDatabase& db, const std::string& last, const std::string& first) {
    NBEntry e(&db, entryread::kEdit, 1);
    check(e.InitializeForAdd(eEntryPeople, 0) == 0, "new person");
    stPeopleDisplay& d = e.Display()->perType.people;
    std::snprintf(d.lastName, sizeof d.lastName, "%s", last.c_str());
    std::snprintf(d.firstName, sizeof d.firstName, "%s", first.c_str());
    setText(e, "");
    e.CheckForChanges();
    CVError rc = 0;
    const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
    if (!rec) fail("save failed: " + std::to_string(rc));
    return rec;
}

// Last names: "Smith" for about 0.5 % of the people, "Smithson" and
// "Smyth" for 0.2 % each, the rest from 3,000 made-up names, Zipf-like.
class Names {
public:
    explicit Names(uint32_t seed) : rng_(seed) {
        for (int i = 0; i < 3000; ++i) {
            std::string w(1, char('A' + rng_() % 26));
            for (int n = 3 + int(rng_() % 6); n > 0; --n) w += char('a' + rng_() % 26);
            if (w.compare(0, 2, "Sm") != 0) names_.push_back(w);
        }
    }
    std::string next() {
        const unsigned r = rng_() % 1000;
        if (r < 5) return "Smith";
        if (r < 7) return "Smithson";
        if (r < 9) return "Smyth";
        const double u = double(rng_()) / double(rng_.max());
        return names_[size_t(u * u * double(names_.size() - 1))];
    }

private:
    std::mt19937 rng_;
    std::vector<std::string> names_;
};

// Builds both databases: save(i) for i below n, the engine's commits
// deferred (flushed every 1,000 entries), SQLite's in one transaction.
template <typename Save>
void buildDeferred(NBDatabase& db, Sql& sql, int n, const Save& save) {
    db.SetFlushFlag(1);
    sql.exec("BEGIN");
    for (int i = 0; i < n; ++i) {
        save(i);
        if (i % 1000 == 999) {
            db.SetFlushFlag(0);
            check(db.Flush() == 0, "flush");
            db.SetFlushFlag(1);
        }
    }
    sql.exec("COMMIT");
    db.SetFlushFlag(0);
    check(db.Flush() == 0, "flush");
}

struct Search {
    const char* what;
    const char* phrase; // the engine's
    eKpMatchMode mode;
    const char* match; // FTS5's
};

} // namespace

int main(int argc, char** argv) {
    int entries = 100000;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--entries") && i + 1 < argc)
            entries = std::atoi(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    const Options o = parseOptions(int(rest.size()), rest.data(), "keyword_sidebyside");
    if (o.quick && entries == 100000) entries = 5000;
    const std::string base = o.work + "/org";

    CVFileSpec spec(base.c_str());
    {
        Desk maker;
        check(maker.db.CreateDB(&spec, "Carla", nullptr) == 0, "create");
        maker.db.Close();
    }
    Desk desk;
    check(desk.db.OpenDB(&spec, "Carla", 1, CVFile::kShareDenyNone, nullptr) == 0, "open");
    NBDatabase& db = desk.db;
    Sql sql(o.work + "/fts.db");
    sql.exec("CREATE VIRTUAL TABLE words USING fts5(text)");
    sqlite3_stmt* insert = sql.prepare("INSERT INTO words(rowid, text) VALUES(?, ?)");
    sqlite3_stmt* update = sql.prepare("UPDATE words SET text = ? WHERE rowid = ?");

    std::printf("building %d notes ...\n", entries);
    std::fflush(stdout);
    Texts texts(29);
    std::vector<int32_t> recs;
    buildDeferred(db, sql, entries, [&](int) {
        const std::string t = texts.next();
        recs.push_back(saveNote(db, t));
        sqlite3_bind_int64(insert, 1, recs.back());
        sqlite3_bind_text(insert, 2, t.c_str(), int(t.size()), SQLITE_TRANSIENT);
        stepDone(insert);
    });
    GoOn host;
    check(CVTextIndexer::IndexText(&db, &host, nullptr) == 0, "index");
    check(CVTextIndexer::GetNumRecordsToIndex(&db) == 0, "all indexed");

    // The raw limit: one 64 KB pread.
    const std::string raw = o.work + "/raw";
    std::vector<unsigned char> block(65536, 1);
    const int fd = ::open(raw.c_str(), O_RDWR | O_CREAT, 0644);
    check(fd >= 0 && ::pwrite(fd, block.data(), block.size(), 0) == ssize_t(block.size()), "raw file");
    ::fdatasync(fd);
    auto rawRead = [&](int) { check(::pread(fd, block.data(), block.size(), 0) == ssize_t(block.size()), "pread"); };

    const Search searches[] = {
        {"one word (banana, 5 %)", "banana", eKpWholeWord, "banana"},
        {"two words AND (supplier banana)", "supplier and banana", eKpWholeWord, "supplier AND banana"},
        {"OR (apple or banana)", "apple or banana", eKpWholeWord, "apple OR banana"},
        {"NOT (supplier not banana)", "supplier not banana", eKpWholeWord, "supplier NOT banana"},
        {"a word start (appl*)", "appl", eKpWordStart, "appl*"},
    };
    sqlite3_stmt* match = sql.prepare("SELECT rowid FROM words WHERE words MATCH ?");
    size_t engineCount = 0, sqlCount = 0;
    auto runSearches = [&](const char* when) {
        std::printf("\n%s (µs per search; ratios engine / other)\n", when);
        std::printf("%-58s %10s %10s %7s %10s\n", "search", "engine", "fts5", "", "limit");
        for (const Search& s : searches) {
            NBKeyPhrase kp(&db);
            kp.SetDefaultMatchMode(s.mode);
            check(kp.Start() == 0 && kp.Parse(s.phrase, 1) == 1, s.phrase);
            Row r{s.what};
            r.limitName = "pread 64 KB";
            measure(
                r, o.quick ? 5 : 15, 1,
                [&](int) {
                    check(kp.Search(nullptr) == 0, "search");
                    engineCount = size_t(kp.ResultSet()->Count());
                },
                [&](int) {
                    sqlite3_bind_text(match, 1, s.match, -1, SQLITE_STATIC);
                    std::vector<sqlite3_int64> ids;
                    while (sqlite3_step(match) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(match, 0));
                    sqlite3_reset(match);
                    sqlCount = ids.size();
                },
                rawRead);
            print(r);
            // NOT is over every record number in the engine (the access set
            // keeps only entries), so only the other counts compare.
            if (std::strstr(s.phrase, "not") == nullptr && engineCount != sqlCount)
                std::printf("   (counts differ: engine %zu, fts5 %zu)\n", engineCount, sqlCount);
            kp.Stop();
        }
    };
    runSearches("every entry indexed");

    // 1 % of the entries changed and waiting for the indexer.
    std::mt19937 pick(7);
    std::vector<int32_t> changed;
    std::vector<int32_t> order = recs;
    std::shuffle(order.begin(), order.end(), pick);
    changed.assign(order.begin(), order.begin() + std::max(1, entries / 100));
    std::vector<std::string> newTexts;
    for (size_t i = 0; i < changed.size(); ++i) newTexts.push_back(texts.next());
    for (size_t i = 0; i < changed.size(); ++i) {
        changeNote(db, changed[i], newTexts[i]);
        sqlite3_bind_text(update, 1, newTexts[i].c_str(), int(newTexts[i].size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 2, changed[i]);
        sql.exec("BEGIN");
        stepDone(update);
        sql.exec("COMMIT");
    }
    runSearches("1 % of the entries waiting for the indexer");

    // The indexer over those entries (durable at each) beside FTS5 updates of
    // the same texts, one transaction each.
    const double start = nowUs();
    check(CVTextIndexer::IndexText(&db, &host, nullptr) == 0, "index the waiting");
    check(CVTextIndexer::GetNumRecordsToIndex(&db) == 0, "all indexed again");
    const double indexUs = (nowUs() - start) / double(changed.size());
    const double sqlStart = nowUs();
    for (size_t i = 0; i < changed.size(); ++i) {
        const std::string t = newTexts[i] + " again";
        sqlite3_bind_text(update, 1, t.c_str(), int(t.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 2, changed[i]);
        sql.exec("BEGIN");
        stepDone(update);
        sql.exec("COMMIT");
    }
    const double sqlUs = (nowUs() - sqlStart) / double(changed.size());
    std::printf("\nindexing a changed entry, durable (µs per entry)\n");
    Row r{"indexer (old words out, new words in, lists freed)"};
    r.engine = indexUs;
    r.other = sqlUs;
    print(r);

    // The query by example on a last name beside SQLite's LIKE on an indexed
    // column (NOCASE, as the request's names compare, so that LIKE can use
    // the index).
    const int people = std::max(100, entries / 10);
    std::printf("\nbuilding %d people ...\n", people);
    std::fflush(stdout);
    sql.exec("CREATE TABLE people(id INTEGER PRIMARY KEY, last TEXT COLLATE NOCASE, first TEXT)");
    sql.exec("CREATE INDEX people_last ON people(last)");
    sqlite3_stmt* person = sql.prepare("INSERT INTO people(id, last, first) VALUES(?, ?, ?)");
    Names names(31);
    buildDeferred(db, sql, people, [&](int i) {
        const std::string last = names.next(), first = "F" + std::to_string(i);
        const int32_t rec = savePerson(db, last, first);
        sqlite3_bind_int64(person, 1, rec);
        sqlite3_bind_text(person, 2, last.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(person, 3, first.c_str(), -1, SQLITE_TRANSIENT);
        stepDone(person);
    });
    check(CVTextIndexer::IndexText(&db, &host, nullptr) == 0, "index the people");
    struct Qbe {
        const char* what;
        const char* last; // the request's
        const char* like; // SQLite's
    };
    const Qbe requests[] = {{"last name Smith", "Smith", "Smith"}, {"last name start Sm*", "Sm*", "Sm%"}};
    sqlite3_stmt* like = sql.prepare("SELECT id FROM people WHERE last LIKE ?");
    std::printf("\nquery by example over %d people and %d notes (µs per search; ratios engine / other)\n", people,
                entries);
    std::printf("%-58s %10s %10s %7s %10s\n", "request", "engine", "sqlite", "", "limit");
    for (const Qbe& q : requests) {
        Row r{q.what};
        r.limitName = "pread 64 KB";
        measure(
            r, o.quick ? 5 : 15, 1,
            [&](int) {
                NBAccessMgr access(&db);
                check(access.Status() == 0, "access manager");
                std::snprintf(access.Template()->lastName, sizeof access.Template()->lastName, "%s", q.last);
                access.queryByExample = 1;
                CVTaskFeedbackProtocol feedback(0, 0);
                check(access.BuildAccess(NBAccessMgr::kBuildDefaults, 1, nullptr, feedback) == 0, "query by example");
                engineCount = size_t(access.NumInAccess());
            },
            [&](int) {
                sqlite3_bind_text(like, 1, q.like, -1, SQLITE_STATIC);
                std::vector<sqlite3_int64> ids;
                while (sqlite3_step(like) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(like, 0));
                sqlite3_reset(like);
                sqlCount = ids.size();
            },
            rawRead);
        print(r);
        if (engineCount != sqlCount) std::printf("   (counts differ: engine %zu, sqlite %zu)\n", engineCount, sqlCount);
    }
    sqlite3_finalize(like);
    sqlite3_finalize(person);
    sqlite3_finalize(match);
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
    ::close(fd);
    db.Close();
    std::filesystem::remove_all(o.work);
    return 0;
}
