// Several workstations on one database at once: one runs the text indexer
// over and over, three search, and one saves, changes and deletes entries.
// Every search is checked against a model of the entries' words: the writer
// writes each change it is about to make to a log beside the database, so a
// searcher knows which versions of an entry may stand while it searches; an
// entry whose possible versions all agree must be found (or not) as they say.
// A searcher that meets the indexer sends one notice and asks Retry/Cancel;
// the indexer holds no entry lock while it waits.
//
// The suite runs a short version; CV_SEARCH_RUN_OPS sets the number of the
// writer's operations for a long one (say 3000).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "db/database/netmsg.h"
#include "db/views/kpsearch.h"
#include "db/views/textindexer.h"
#include "tests/entries/save_support.h"
#include "tests/views/kpsearch_support.h"
#include "tests/views/wordindex_support.h"

namespace {

using savetest::wordsOf;

const std::vector<std::string> kVocabulary = {"apple", "apricot", "ape", "pie", "pies", "banana",
                                              "band",  "cat",     "a",   "Zebra", "x1", "golf"};
const std::vector<std::string> kPhrases = {"apple", "ap", "apple pie", "apple or banana", "not apple",
                                           "pie but not pies", "(apple or ape) and not (cat or band)",
                                           "a or zebra", "ban & pi", "golf"};

std::string randomText(std::mt19937& rng) {
    std::string t;
    const unsigned n = rng() % 6;
    for (unsigned i = 0; i < n; ++i) t += (i ? (rng() % 3 ? " " : ", ") : "") + kVocabulary[rng() % kVocabulary.size()];
    return t;
}

void setText(NBEntry& e, const std::string& text) {
    stEntryFullTextInfo* t = e.Info()->FullText();
    std::memset(t->text, 0, sizeof t->text);
    std::memcpy(t->text, text.data(), text.size());
    e.Fixed()->textLength = uint16_t(text.size() + 1);
}

// One line of the writer's log: an entry's text from now on (std::nullopt:
// deleted). Record 0 is a new entry about to be saved, whose number the next
// line of that text gives.
struct Version {
    int32_t rec;
    std::optional<std::string> text;
};

void appendLog(const std::string& path, const Version& v) {
    std::string line = std::to_string(v.rec) + (v.text ? " T " + *v.text : std::string(" D")) + "\n";
    FILE* f = std::fopen(path.c_str(), "a");
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

std::vector<Version> readLog(const std::string& path) {
    std::vector<Version> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream s(line);
        Version v;
        std::string kind;
        s >> v.rec >> kind;
        if (kind == "T") v.text = line.size() > line.find(" T ") + 3 ? line.substr(line.find(" T ") + 3) : "";
        out.push_back(v);
    }
    return out;
}

// What a phrase gives for one version: 1 found, 0 not, -1 either (a deleted
// entry under a phrase that a record without words passes: such records may
// or may not be named).
int expected(const stKeyPhraseProgram& p, const std::optional<std::string>& text) {
    if (text) return kptest::evaluate(p, wordsOf(*text)) ? 1 : 0;
    return kptest::evaluate(p, {}) ? -1 : 0;
}

// The result of a search for each record the log names, against the versions
// that may have stood while it ran: the one standing when it began, the one
// before that when its save may still have been going on (the last line
// logged before the search), and every one logged until the search ended. A
// new entry logged but not yet given its number may have been saved at any
// record that was free meanwhile. When all of a record's versions agree on
// the phrase, the search must agree too, also for a record the writer was
// saving while the search ran: its waiting word list moving under the scan
// loses no entry, and neither a list its record no longer names nor the
// index's words of an older version show through. Empty when it agrees, else
// what went wrong.
std::string checkSearch(const stKeyPhraseProgram& p, NBEntrySet& result, const std::vector<Version>& log,
                        size_t begin, size_t end, bool writerDone = false) {
    using Text = const std::optional<std::string>*;
    std::map<int32_t, Text> current, previous;
    for (size_t i = 0; i < begin; ++i) {
        if (log[i].rec == 0) continue;
        if (current.count(log[i].rec)) previous[log[i].rec] = current[log[i].rec];
        current[log[i].rec] = &log[i].text;
    }
    std::map<int32_t, std::vector<Text>> possible;
    for (const auto& [rec, text] : current) possible[rec].push_back(text);
    Text unsaved = nullptr;
    if (!writerDone) {
        if (begin > 0 && previous.count(log[begin - 1].rec)) {
            const int32_t saving = log[begin - 1].rec;
            possible[saving].push_back(previous[saving]);
        }
        // (A record first named meanwhile was free until its new entry was
        // saved.)
        static const std::optional<std::string> none;
        for (size_t i = begin; i < end; ++i) {
            if (log[i].rec == 0) continue;
            std::vector<Text>& texts = possible[log[i].rec];
            if (texts.empty()) texts.push_back(&none);
            texts.push_back(&log[i].text);
        }
        if (end > 0 && log[end - 1].rec == 0) unsaved = &log[end - 1].text;
    }
    std::ostringstream out;
    for (auto& [rec, texts] : possible) {
        if (unsaved && std::any_of(texts.begin(), texts.end(), [](Text t) { return !*t; })) texts.push_back(unsaved);
        std::set<int> wants;
        for (Text t : texts) wants.insert(expected(p, *t));
        if (wants.size() != 1 || *wants.begin() == -1) continue;
        const int want = *wants.begin();
        const int have = result.IsMember(rec) ? 1 : 0;
        if (have != want) out << " record " << rec << " found " << have << " wanted " << want << ";";
    }
    return out.str();
}

// Answers Retry to the question of a search that met the indexer, as a person
// would after a moment.
class RetrySink : public cvtest::ScriptedAlertSink {
public:
    int Show(const std::string& text, const std::string* caption, unsigned style) override {
        cvtest::ScriptedAlertSink::Show(text, caption, style);
        ::usleep(500);
        return kernel::kIdRetry;
    }
};

// The indexer's host: notes the states, and that no entry of the database is
// locked by the indexer while it waits.
class WatchingHost : public CVTextIndexerFunctor {
public:
    WatchingHost(NBDatabase& db, const std::string& stop) : db_(db), stop_(stop) {}
    short CheckStatus() override {
        if (!states.empty() && states.back() == kWaiting) {
            ++waits;
            for (int32_t r = 1; r <= 600; ++r)
                if (db_.GetEntryRecMgr().HowLockedRec(r) != 0) lockedWhileWaiting = true;
        }
        return std::filesystem::exists(stop_) ? kStop : kGoOn;
    }
    void ReportState(short state) override { states.push_back(state); }
    std::vector<short> states;
    int waits = 0;
    bool lockedWhileWaiting = false;

private:
    NBDatabase& db_;
    std::string stop_;
};

void writeStats(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string readStats(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SearchWorkstations : public ::testing::Test {
protected:
    void SetUp() override {
        base = place.base();
        log = place.dir.file("writer.log");
        stop = place.dir.file("stop");
        dbtest::Desk maker;
        ASSERT_EQ(dbtest::create(maker.db, base, false, "Carla"), 0);
        std::mt19937 rng(29);
        // Forty entries, half of them indexed.
        for (int i = 0; i < 40; ++i) {
            if (i == 20) {
                WatchingHost host(maker.db, stop);
                ASSERT_EQ(CVTextIndexer::IndexText(&maker.db, &host, nullptr), 0);
            }
            const std::string t = randomText(rng);
            NBEntry e(&maker.db, entryread::kEdit, 1);
            ASSERT_EQ(e.InitializeForAdd(eEntryNote, 0), 0);
            setText(e, t);
            e.CheckForChanges();
            CVError rc = 0;
            const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
            ASSERT_GT(rec, 0) << rc;
            appendLog(log, {rec, t});
        }
        maker.db.Close();
    }

    static int operations() {
        const char* v = std::getenv("CV_SEARCH_RUN_OPS");
        return v && std::atoi(v) > 0 ? std::atoi(v) : 60;
    }

    dbtest::Place place;
    std::string base, log, stop;
};

// Retries a save refused because another workstation holds what it needs.
template <typename Op>
CVError retried(Op op) {
    CVError rc = 0;
    for (int attempt = 0; attempt < 400; ++attempt) {
        rc = op();
        if (rc != cverr::kInUse) return rc;
        ::usleep(200);
    }
    return rc;
}

TEST_F(SearchWorkstations, IndexerSearchersAndWriterAgreeWithTheModel) {
    const int ops = operations();
    // The writer.
    cvtest::Workstation writer([&](cvtest::Workstation&) {
        dbtest::Desk desk;
        if (dbtest::open(desk.db, base, "Carla")) return 10;
        std::mt19937 rng(290);
        std::map<int32_t, std::string> live;
        for (const Version& v : readLog(log)) live[v.rec] = *v.text;
        for (int i = 0; i < ops; ++i) {
            const unsigned what = rng() % 5;
            const std::string t = randomText(rng);
            if (live.size() < 10 || what == 0) {
                appendLog(log, {0, t});
                CVError rc = retried([&] {
                    NBEntry e(&desk.db, entryread::kEdit, 1);
                    if (CVError r = e.InitializeForAdd(eEntryNote, 0)) return r;
                    setText(e, t);
                    e.CheckForChanges();
                    CVError r = 0;
                    const int32_t rec = e.SaveEntry(&r, 0, eLockNone);
                    if (!r && rec > 0) {
                        appendLog(log, {rec, t});
                        live[rec] = t;
                    }
                    return r;
                });
                if (rc) return fprintf(stderr, "new %d\n", rc), 11;
                continue;
            }
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            const int32_t rec = it->first;
            if (what == 1) {
                appendLog(log, {rec, std::nullopt});
                if (CVError rc = retried([&] { return savetest::SaveFixture::removeEntry(desk.db, rec); }))
                    return fprintf(stderr, "delete %d\n", rc), 12;
                live.erase(it);
            } else {
                appendLog(log, {rec, t});
                if (CVError rc = retried([&] {
                        return savetest::SaveFixture::changeEntry(desk.db, rec, [&](NBEntry& e) { setText(e, t); });
                    }))
                    return fprintf(stderr, "change %d\n", rc), 13;
                it->second = t;
            }
        }
        desk.db.Close();
        std::ofstream(stop) << "done";
        return 0;
    });
    // The indexer.
    const std::string indexerStats = place.dir.file("indexer.stats");
    cvtest::Workstation indexer([&](cvtest::Workstation&) {
        dbtest::Desk desk;
        if (dbtest::open(desk.db, base, "Carla")) return 20;
        WatchingHost host(desk.db, stop);
        int runs = 0;
        while (!std::filesystem::exists(stop)) {
            if (CVError rc = CVTextIndexer::IndexText(&desk.db, &host, nullptr))
                return fprintf(stderr, "indexer %d\n", rc), 21;
            ++runs;
            ::usleep(1000);
        }
        desk.db.Close();
        // State 3 is told once per wait, and 4 follows it.
        int threes = 0;
        for (size_t i = 0; i < host.states.size(); ++i) {
            if (host.states[i] != CVTextIndexerFunctor::kWaiting) continue;
            ++threes;
            if (i + 1 < host.states.size() && host.states[i + 1] != CVTextIndexerFunctor::kGoingOn) return 22;
        }
        if (host.lockedWhileWaiting) return 23;
        writeStats(indexerStats, std::to_string(runs) + " runs, " + std::to_string(threes) + " waits, " +
                                     std::to_string(host.waits) + " status questions while waiting");
        return 0;
    });
    // The searchers.
    std::vector<std::unique_ptr<cvtest::Workstation>> searchers;
    for (int s = 0; s < 3; ++s) {
        const std::string stats = place.dir.file("searcher" + std::to_string(s) + ".stats");
        searchers.push_back(std::make_unique<cvtest::Workstation>([&, s, stats](cvtest::Workstation&) {
            RetrySink sink;
            dbtest::Desk desk;
            if (dbtest::open(desk.db, base, "Carla")) return 30;
            std::mt19937 rng(2900 + s);
            int searches = 0, met = 0, asked = 0;
            std::string failures;
            while (!std::filesystem::exists(stop) || searches < 5) {
                const std::string& phrase = kPhrases[rng() % kPhrases.size()];
                const eKpMatchMode mode = rng() % 2 ? eKpWholeWord : eKpWordStart;
                const size_t begin = readLog(log).size();
                const size_t alerts = sink.alerts.size(), sent = desk.listener.sent.size();
                NBKeyPhrase kp(&desk.db);
                kp.SetDefaultMatchMode(mode);
                if (kp.Start()) return 31;
                if (!kp.Parse(phrase.c_str(), 1)) return 32;
                if (CVError rc = kp.Search(nullptr)) return fprintf(stderr, "search %d\n", rc), 33;
                const std::vector<Version> after = readLog(log);
                ++searches;
                if (sink.alerts.size() != alerts) ++asked;
                // One notice for each search that met the indexer, and the
                // question asked.
                const size_t notices = desk.listener.sent.size() - sent;
                if (notices > 1) return 34;
                // (The indexer may let go between the refusal and the
                // question: then nothing is asked.)
                if (sink.alerts.size() != alerts && notices != 1) return 35;
                if (notices == 1) {
                    ++met;
                    if (desk.listener.sent.back().kind != eNetWordIndexWanted) return 36;
                    if (sink.alerts.size() != alerts &&
                        sink.alerts.back().text != "Cannot search now because another user is indexing this database.")
                        return 37;
                }
                const std::string wrong = checkSearch(*kp.Program(), *kp.ResultSet(), after, begin, after.size());
                if (!wrong.empty()) failures += "'" + phrase + "' mode " + std::to_string(mode) + ":" + wrong + "\n";
                kp.Stop();
            }
            desk.db.Close();
            writeStats(stats, std::to_string(searches) + " searches, " + std::to_string(met) +
                                  " met the indexer, " + std::to_string(asked) + " asked Retry/Cancel\n" + failures);
            return failures.empty() ? 0 : 38;
        }));
    }
    EXPECT_EQ(writer.join(), 0);
    EXPECT_EQ(indexer.join(), 0);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(searchers[size_t(s)]->join(), 0) << readStats(place.dir.file("searcher" + std::to_string(s) + ".stats"));
        RecordProperty("searcher" + std::to_string(s), readStats(place.dir.file("searcher" + std::to_string(s) + ".stats")));
        std::printf("searcher %d: %s", s, readStats(place.dir.file("searcher" + std::to_string(s) + ".stats")).c_str());
    }
    RecordProperty("indexer", readStats(indexerStats));
    std::printf("indexer: %s\n", readStats(indexerStats).c_str());

    // At rest: an indexer run to the end leaves the index holding exactly the
    // entries' words, and every search finds what the model says.
    std::map<int32_t, std::string> live;
    for (const Version& v : readLog(log)) {
        if (v.rec == 0) continue;
        if (v.text)
            live[v.rec] = *v.text;
        else
            live.erase(v.rec);
    }
    dbtest::Desk desk;
    ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
    const std::vector<Version> all = readLog(log);
    for (const std::string& phrase : kPhrases) {
        NBKeyPhrase kp(&desk.db);
        ASSERT_EQ(kp.Start(), 0);
        ASSERT_TRUE(kp.Parse(phrase.c_str(), 1));
        ASSERT_EQ(kp.Search(nullptr), 0);
        EXPECT_EQ(checkSearch(*kp.Program(), *kp.ResultSet(), all, all.size(), all.size(), true), "") << phrase;
        kp.Stop();
    }
    std::filesystem::remove(stop);
    WatchingHost host(desk.db, stop);
    ASSERT_EQ(CVTextIndexer::IndexText(&desk.db, &host, nullptr), 0);
    EXPECT_EQ(CVTextIndexer::GetNumRecordsToIndex(&desk.db), 0);
    wordtest::Model want;
    for (const auto& [rec, text] : live)
        for (const std::string& w : wordsOf(text)) want[w].insert(rec);
    // Words whose last entry went stay in the table with empty sets.
    for (const std::string& w : kVocabulary) {
        std::string lower = w;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        want[lower];
    }
    EXPECT_TRUE(wordtest::indexAgrees(desk.db, want, {"a", "ap", "pi", "b"}));
    desk.db.Close();
}

} // namespace
