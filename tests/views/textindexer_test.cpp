// The text indexer against a model of the entries' current words: random
// saves, changes and deletes, the indexer run, stopped and paused at random
// points; every phrase's result equals a brute-force evaluation over each
// live entry's words before, during and after indexing, and a finished run
// leaves the word index holding exactly the model. Then the waits: a search
// holding the index, and an indexer killed at each of its writes (another
// process).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <random>

#include "db/database/opjournal.h"
#include "db/views/kpsearch.h"
#include "db/views/textindexer.h"
#include "tests/entries/save_support.h"
#include "tests/storage/crash_support.h"
#include "tests/views/kpsearch_support.h"
#include "tests/views/wordindex_support.h"

namespace {

using savetest::wordsOf;

// A host whose answers follow a script of the CheckStatus call number.
class ScriptedFunctor : public CVTextIndexerFunctor {
public:
    std::function<short(int)> script;
    std::function<void()> onWait; // called at each status question while state 3 stands
    std::vector<short> states;
    int calls = 0;
    short CheckStatus() override {
        if (onWait && !states.empty() && states.back() == kWaiting) onWait();
        return script ? script(calls++) : (calls++, kGoOn);
    }
    void ReportState(short state) override { states.push_back(state); }
};

const std::vector<std::string> kVocabulary = {"apple", "apricot", "ape", "pie",  "pies", "banana",
                                              "band",  "cat",     "a",   "Zebra", "x1",  "golf"};
const std::vector<std::string> kPhrases = {"apple",      "ap",        "apple pie", "apple or banana",
                                           "not apple",  "pie but not pies", "(apple or ape) and not (cat or band)",
                                           "a or zebra", "ban & pi",  "golf"};

// The texts of the live entries, and the index they must give.
struct Model {
    std::map<int32_t, std::string> texts;
    std::set<int32_t> gone; // deleted entries
    std::vector<std::string> phrases = kPhrases; // what searchAgrees asks

    wordtest::Model index() const {
        wordtest::Model out;
        for (const auto& [rec, text] : texts)
            for (const std::string& w : wordsOf(text)) out[w].insert(rec);
        return out;
    }

    // Every phrase's result over the database equals the phrase evaluated
    // over each live entry's words.
    ::testing::AssertionResult searchAgrees(NBDatabase& db) const {
        for (eKpMatchMode mode : {eKpWholeWord, eKpWordStart}) {
            for (const std::string& phrase : phrases) {
                NBKeyPhrase kp(&db);
                kp.SetDefaultMatchMode(mode);
                if (kp.Start()) return ::testing::AssertionFailure() << "start";
                if (!kp.Parse(phrase.c_str(), 1)) return ::testing::AssertionFailure() << phrase << " refused";
                if (CVError rc = kp.Search(nullptr)) return ::testing::AssertionFailure() << phrase << " search " << rc;
                // Over the live entries (a phrase with NOT also names
                // records that hold no entry: the access set leaves those
                // out); a deleted entry is found by no phrase that needs a
                // word.
                std::set<int32_t> have, want;
                for (const auto& [rec, text] : texts) {
                    if (kp.ResultSet()->IsMember(rec)) have.insert(rec);
                    if (kptest::evaluate(*kp.Program(), wordsOf(text))) want.insert(rec);
                }
                if (!kptest::evaluate(*kp.Program(), {}))
                    for (int32_t rec : gone)
                        if (kp.ResultSet()->IsMember(rec)) have.insert(rec);
                if (have != want) {
                    auto r = ::testing::AssertionFailure() << "'" << phrase << "' mode " << mode << ": have";
                    for (int32_t x : have) r << " " << x;
                    r << ", want";
                    for (int32_t x : want) r << " " << x;
                    return r;
                }
                kp.Stop();
            }
        }
        return ::testing::AssertionSuccess();
    }
};

class TextIndexerTest : public savetest::SaveFixture {
protected:
    // The database's files, word index included.
    std::vector<std::string> databaseFiles() const {
        std::vector<std::string> paths;
        for (const std::string& f : dbtest::storeFiles("org")) paths.push_back(place.dir.file(f));
        paths.push_back(wordtest::bucketFile(base));
        return paths;
    }
    // The indexer run on another workstation, ended by `end` (the kill or
    // the power-loss seam) after each of its writes in turn; after each end
    // another workstation finds what the model says, and a run again leaves
    // the index `want`. Every run starts from the files `start` holds. The
    // number of write points.
    int indexerEndedAtEveryWrite(const crashtest::Template& start, void (*end)(long), const wordtest::Model& want) {
        int k = 1;
        for (; k < 3000; ++k) {
            SCOPED_TRACE(k);
            start.restore();
            cvtest::Workstation dying([&](cvtest::Workstation&) {
                dbtest::Desk desk;
                if (dbtest::open(desk.db, base, "Carla")) return 10;
                ScriptedFunctor host;
                end(k);
                const CVError rc = CVTextIndexer::IndexText(&desk.db, &host, nullptr);
                end(0);
                desk.db.Close();
                return rc ? 11 : 0;
            });
            const int status = dying.join();
            EXPECT_TRUE(status == -1 || status == 0) << status;
            dbtest::Desk desk;
            EXPECT_EQ(dbtest::open(desk.db, base, "Bruno"), 0);
            EXPECT_TRUE(model.searchAgrees(desk.db));
            ScriptedFunctor host;
            EXPECT_EQ(CVTextIndexer::IndexText(&desk.db, &host, nullptr), 0);
            EXPECT_TRUE(wordtest::indexAgrees(desk.db, want, {"a", "ap"}));
            EXPECT_TRUE(model.searchAgrees(desk.db));
            desk.db.Close();
            if (status != -1 || HasFailure()) break;
        }
        return k;
    }
    // op on another workstation of the database, killed after each of its
    // writes in turn; after each kill, check on a workstation opened anew.
    int killedAtEveryWrite(const std::function<CVError(NBDatabase&)>& op,
                           const std::function<void(NBDatabase&)>& check) {
        crashtest::Template start(databaseFiles());
        return crashtest::atEveryWrite(
            start,
            [&] {
                dbtest::Desk desk;
                if (dbtest::open(desk.db, base, "Carla")) return 10;
                const CVError rc = op(desk.db);
                kernel::KillAfterWrites(0);
                desk.db.Close();
                return rc ? 11 : 0;
            },
            [&](int k, bool) {
                SCOPED_TRACE(k);
                dbtest::Desk desk;
                ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
                check(desk.db);
                desk.db.Close();
            });
    }
    // The entry's text as a read gives it; none when it cannot be read.
    static std::optional<std::string> textOf(NBDatabase& db, int32_t rec) {
        NBEntry e(&db, entryread::kEdit, 1);
        if (e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1)) return std::nullopt;
        return std::string(e.Info()->FullText()->text);
    }
    std::string randomText() {
        std::string t;
        const unsigned n = rng() % 6;
        for (unsigned i = 0; i < n; ++i) t += (i ? (rng() % 3 ? " " : ", ") : "") + kVocabulary[rng() % kVocabulary.size()];
        return t;
    }
    void randomChanges(int count) {
        for (int i = 0; i < count; ++i) {
            const unsigned what = rng() % 4;
            if (model.texts.empty() || what == 0) {
                const std::string t = randomText();
                const int32_t rec = saveNew(eEntryNote, t);
                ASSERT_GT(rec, 0);
                model.texts[rec] = t;
                continue;
            }
            auto it = model.texts.begin();
            std::advance(it, rng() % model.texts.size());
            if (what == 1) {
                ASSERT_EQ(remove(it->first), 0);
                model.gone.insert(it->first);
                model.texts.erase(it);
            } else {
                const std::string t = randomText();
                ASSERT_EQ(change(it->first, [&](NBEntry& e) { setText(e, t); }), 0);
                it->second = t;
            }
        }
    }
    // No entry record of the database is locked by it.
    bool noEntryLocks() {
        for (const auto& [rec, text] : model.texts)
            if (db().GetEntryRecMgr().HowLockedRec(rec) != 0) return false;
        return true;
    }

    std::mt19937 rng{108};
    Model model;
};

TEST_F(TextIndexerTest, StoppedAndPausedRunsAgreeWithTheModel) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        randomChanges(12);
        ASSERT_TRUE(model.searchAgrees(db()));
        // Stopped after a random number of status questions, paused for a
        // while now and then.
        const int stopAt = int(rng() % 80), pauseAt = int(rng() % 40);
        ScriptedFunctor host;
        host.script = [&](int call) -> short {
            if (round % 3 == 1 && call >= pauseAt && call < pauseAt + 5) return CVTextIndexerFunctor::kPause;
            return round % 3 == 2 || call < stopAt ? CVTextIndexerFunctor::kGoOn : CVTextIndexerFunctor::kStop;
        };
        ASSERT_EQ(CVTextIndexer::IndexText(&db(), &host, nullptr), 0);
        if (round % 3 == 1 && !host.states.empty()) {
            EXPECT_EQ(host.states[0], CVTextIndexerFunctor::kPaused);
        }
        EXPECT_TRUE(noEntryLocks());
        EXPECT_EQ(db().GetRecordMgr().HowLockedRec(NBWordIndexMgr::kTableRecNo), 0);
        ASSERT_TRUE(model.searchAgrees(db()));
    }
    // A run to the end leaves nothing waiting and the index as the model.
    ScriptedFunctor host;
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &host, nullptr), 0);
    EXPECT_EQ(CVTextIndexer::GetNumRecordsToIndex(&db()), 0);
    EXPECT_TRUE(wordtest::indexAgrees(db(), model.index(), {"a", "ap", "pi", "b"}));
    ASSERT_TRUE(model.searchAgrees(db()));
}

TEST_F(TextIndexerTest, NewEmptiedAndDeletedEntries) {
    const int32_t fresh = saveNew(eEntryNote, "apple pie");
    const int32_t emptied = saveNew(eEntryNote, "banana cat");
    const int32_t gone = saveNew(eEntryNote, "golf cat");
    ScriptedFunctor host;
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &host, nullptr), 0);
    model.texts = {{fresh, "apple pie"}, {emptied, "banana cat"}, {gone, "golf cat"}};
    ASSERT_TRUE(wordtest::indexAgrees(db(), model.index(), {}));
    // The text loses every word; the entry goes.
    ASSERT_EQ(change(emptied, [&](NBEntry& e) { setText(e, ", ;"); }), 0);
    ASSERT_EQ(remove(gone), 0);
    model.texts[emptied] = "";
    model.texts.erase(gone);
    model.gone.insert(gone);
    ASSERT_TRUE(model.searchAgrees(db()));
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &host, nullptr), 0);
    EXPECT_EQ(CVTextIndexer::GetNumRecordsToIndex(&db()), 0);
    wordtest::Model want = model.index();
    want["banana"];
    want["golf"];
    want["cat"];
    EXPECT_TRUE(wordtest::indexAgrees(db(), want, {}));
    // The deleted entry's record was freed once its words had gone.
    CVEntryInfoBase info(nullptr, entryread::kFixed, &db().GetBitStrRecMgr());
    EXPECT_EQ(db().GetEntryRecMgr().ReadRec(gone, info, entryread::kFixed, eEntryNoLock), cverr::kDamaged211);
    // Nothing waits: a run finds nothing to do.
    EXPECT_EQ(CVTextIndexer::IndexText(&db(), &host, nullptr), 0);
}

TEST_F(TextIndexerTest, WaitsForASearchHoldingTheIndexWithoutEntryLocks) {
    model.texts[saveNew(eEntryNote, "apple")] = "apple";
    ScriptedFunctor first;
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &first, nullptr), 0);
    model.texts[saveNew(eEntryNote, "pie golf")] = "pie golf";
    // Another workstation searches and holds the index.
    dbtest::Desk other;
    ASSERT_EQ(dbtest::open(other.db, base, "Bruno"), 0);
    ASSERT_EQ(other.db.GetWordIndexMgr().Start(NBWordIndexMgr::kSearcher), 0);
    ScriptedFunctor host;
    int waits = 0;
    host.onWait = [&] {
        // The indexer holds no entry while it waits; the search ends after
        // two status questions.
        EXPECT_TRUE(noEntryLocks());
        if (++waits == 2) {
            EXPECT_EQ(other.db.GetWordIndexMgr().Stop(), 0);
        }
    };
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &host, nullptr), 0);
    EXPECT_EQ(host.states, (std::vector<short>{CVTextIndexerFunctor::kWaiting, CVTextIndexerFunctor::kGoingOn}));
    EXPECT_EQ(CVTextIndexer::GetNumRecordsToIndex(&db()), 0);
    EXPECT_TRUE(wordtest::indexAgrees(db(), model.index(), {}));
    other.db.Close();
}

// The indexer killed after each write it makes: a search in another process
// still gives the model's result, and a run again leaves the index an
// uninterrupted run leaves.
TEST_F(TextIndexerTest, KilledAtEveryWriteLosesNoEntry) {
    model.texts[saveNew(eEntryNote, "apple pie")] = "apple pie";
    model.texts[saveNew(eEntryNote, "banana")] = "banana";
    ScriptedFunctor first;
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &first, nullptr), 0);
    // Waiting: a change (words lost and gained), a delete and a new entry.
    const int32_t changed = model.texts.begin()->first;
    ASSERT_EQ(change(changed, [&](NBEntry& e) { setText(e, "apple golf cat"); }), 0);
    model.texts[changed] = "apple golf cat";
    const int32_t deleted = std::next(model.texts.begin())->first;
    ASSERT_EQ(remove(deleted), 0);
    model.texts.erase(deleted);
    model.gone.insert(deleted);
    const int32_t added = saveNew(eEntryNote, "zebra ape band");
    model.texts[added] = "zebra ape band";
    db().Close();

    wordtest::Model want = model.index();
    for (const char* lost : {"pie", "banana"}) want[lost];
    const int k = indexerEndedAtEveryWrite(crashtest::Template(databaseFiles()), &kernel::KillAfterWrites, want);
    RecordProperty("write_points", k);
    EXPECT_GT(k, 5);
    EXPECT_LT(k, 2000);
}

// A run that indexes several entries in one batch (changes, new entries, a
// delete among them), ended after each write it makes, by a kill and by a
// power loss (every write not yet committed is gone): another workstation
// then finds every entry by its words, and a run again leaves the model's
// index. An entry never reads as indexed while its words are not in the
// index: the batch's one commit puts the index on the disk before the
// entries' records.
TEST_F(TextIndexerTest, ABatchEndedAtEveryWriteLosesNoEntry) {
    for (const char* t : {"apple pie", "banana", "golf cat", "ape band", "pies zebra", "x1 a"})
        model.texts[saveNew(eEntryNote, t)] = t;
    ScriptedFunctor first;
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &first, nullptr), 0);
    const wordtest::Model indexed = model.index();
    const std::vector<std::string> changes = {"apple golf", "band pie", "cat", "zebra apricot"};
    auto it = model.texts.begin();
    for (const std::string& t : changes) {
        ASSERT_EQ(change(it->first, [&](NBEntry& e) { setText(e, t); }), 0);
        it->second = t;
        ++it;
    }
    const int32_t deleted = it->first;
    ASSERT_EQ(remove(deleted), 0);
    model.texts.erase(deleted);
    model.gone.insert(deleted);
    for (const char* t : {"apricot ape", "golf golf banana"}) model.texts[saveNew(eEntryNote, t)] = t;
    db().Close();

    const crashtest::Template start(databaseFiles());
    // Words that lost every entry stay in the index with no entry.
    wordtest::Model want = indexed;
    for (auto& [w, recs] : want) recs.clear();
    for (const auto& [w, recs] : model.index()) want[w] = recs;
    for (void (*end)(long) : {&kernel::KillAfterWrites, &kernel::PowerLossAfterWrites}) {
        const int k = indexerEndedAtEveryWrite(start, end, want);
        RecordProperty(end == &kernel::KillAfterWrites ? "kill_points" : "power_points", k);
        EXPECT_GT(k, 5);
        EXPECT_LT(k, 3000);
    }
}

// A batch whose new words split a full bucket, ended by a power loss at each
// of its writes and at each of its commits (kills in a split are
// WordIndexProcessTest's): every word, those the split moved to the new
// bucket among them, is still found by another workstation, a word of the
// lost batch at worst from its entry's waiting list, and a run again leaves
// the model's index. A split moves half a bucket to a new one: the old bucket
// may lose that half on the disk only once the table naming the new one is
// there.
TEST_F(TextIndexerTest, ASplitEndedAtEveryWriteAndCommitLosesNoWord) {
    // 28 short words (items of 10 bytes) and 28 long ones (60 bytes) leave
    // room for one more long word in the one bucket; a split keeps the short
    // half, so the lost batch's new long words (sorted last) split it, then
    // split the new bucket again.
    const std::string pad = "splitwordsfillingabucketofthewordindexquicklyandsurely";
    std::vector<std::string> words;
    for (int i = 0; i < 28; ++i) words.push_back(std::string{char('b' + i % 12), char('a' + i / 12)} + "qqq");
    for (int i = 0; i < 28; ++i) words.push_back(std::string{char('n' + i % 11), char('a' + i / 11)} + pad.substr(0, 53));
    for (int i = 0; i < 7; ++i) words.push_back(std::string{'z', char('a' + i)} + pad.substr(0, 53));
    auto text = [&](std::initializer_list<std::pair<int, int>> ranges) {
        std::string t;
        for (auto [from, to] : ranges)
            for (int i = from; i < to; ++i) t += (t.empty() ? "" : " ") + words[size_t(i)];
        return t;
    };
    std::vector<int32_t> recs;
    for (const std::string& t : {text({{0, 7}, {28, 35}}), text({{7, 14}, {35, 42}}), text({{14, 21}, {42, 49}}),
                                 text({{21, 28}, {49, 56}})}) {
        recs.push_back(saveNew(eEntryNote, t));
        model.texts[recs.back()] = t;
    }
    ScriptedFunctor first;
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &first, nullptr), 0);
    ASSERT_EQ(wordtest::tableBytes(db())[2], 1); // one bucket
    const wordtest::Model indexed = model.index();
    // Waiting: a change losing words and gaining new ones, a new entry with
    // new words and an indexed one.
    const std::string changed = text({{0, 3}, {28, 31}, {56, 58}}), added = text({{40, 41}, {58, 63}});
    ASSERT_EQ(change(recs[0], [&](NBEntry& e) { setText(e, changed); }), 0);
    model.texts[recs[0]] = changed;
    model.texts[saveNew(eEntryNote, added)] = added;
    db().Close();
    model.phrases = words;

    const crashtest::Template start(databaseFiles());
    wordtest::Model want = indexed;
    for (auto& [w, recs] : want) recs.clear();
    for (const auto& [w, recs] : model.index()) want[w] = recs;
    for (void (*end)(long) : {&kernel::PowerLossAfterWrites, &kernel::PowerLossAtCommit}) {
        const int k = indexerEndedAtEveryWrite(start, end, want);
        RecordProperty(end == &kernel::PowerLossAfterWrites ? "power_points" : "commit_points", k);
        EXPECT_GT(k, 5);
        EXPECT_LT(k, 3000);
        if (HasFailure()) break;
        // The last run went through: the bucket was split.
        dbtest::Desk desk;
        ASSERT_EQ(dbtest::open(desk.db, base, "Bruno"), 0);
        EXPECT_EQ(wordtest::tableBytes(desk.db)[2], 3);
        desk.db.Close();
    }
}

// Two changes killed after each write they make: a search in another process
// finds each entry by the words of the version a read of it gives, never by a
// word list its record does not name (the one a change was letting go of, or
// a block whose data had not reached the file yet); and still so once the
// indexer has run.
TEST_F(TextIndexerTest, ChangesKilledAtEveryWriteAreSearchedAsTheRecordsRead) {
    const int32_t indexed = saveNew(eEntryNote, "apple pie");
    const int32_t waiting = saveNew(eEntryNote, "zebra");
    const int32_t emptied = saveNew(eEntryNote, "golf apricot");
    ScriptedFunctor first;
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &first, nullptr), 0);
    // One change waits (old and new words), one entry lost every word.
    ASSERT_EQ(change(waiting, [&](NBEntry& e) { setText(e, "apple golf"); }), 0);
    ASSERT_EQ(change(emptied, [&](NBEntry& e) { setText(e, ""); }), 0);
    db().Close();

    const int points = killedAtEveryWrite(
        [&](NBDatabase& db) {
            CVError rc = changeEntry(db, indexed, [&](NBEntry& e) { setText(e, "cat band"); });
            if (!rc) rc = changeEntry(db, waiting, [&](NBEntry& e) { setText(e, "banana"); });
            if (!rc) rc = changeEntry(db, emptied, [&](NBEntry& e) { setText(e, "pies"); });
            return rc;
        },
        [&](NBDatabase& db) {
            Model now;
            for (int32_t rec : {indexed, waiting, emptied}) now.texts[rec] = textOf(db, rec).value_or("(unreadable)");
            ASSERT_TRUE(now.searchAgrees(db)) << now.texts[indexed] << " / " << now.texts[waiting] << " / "
                                              << now.texts[emptied];
            ScriptedFunctor host;
            ASSERT_EQ(CVTextIndexer::IndexText(&db, &host, nullptr), 0);
            ASSERT_TRUE(now.searchAgrees(db));
        });
    RecordProperty("write_points", points);
    EXPECT_GT(points, 5);
}

// Every word list an entry's record names is a used block of its kind,
// owned by the entry: no record names a freed (or since reused) list.
::testing::AssertionResult namedListsAreLive(NBDatabase& db, const std::vector<int32_t>& recs) {
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    for (int32_t rec : recs) {
        CVEntryInfoBase info(nullptr, entryread::kFixed, &db.GetBitStrRecMgr());
        CVError rc = store.ReadRec(rec, info, entryread::kFixed, eEntryNoLock);
        if (rc == cverr::kDamaged211 || rc == cverr::kBadRecord) continue; // no entry there
        if (rc) return ::testing::AssertionFailure() << "record " << rec << " read " << rc;
        const stEntryFixedInfo& f = *info.Fixed();
        const std::pair<const stPartRef*, uint16_t> lists[] = {{&f.oldWordsRef, ePartOldWords},
                                                               {&f.newWordsRef, ePartNewWords}};
        for (const auto& [ref, want] : lists) {
            if (!ref->Stored()) continue;
            uint16_t kind = 0;
            uint32_t owner = 0;
            rc = store.WordsFile().BlockOwner(int32_t(ref->position), &kind, &owner);
            if (rc || kind != want || owner != uint32_t(rec))
                return ::testing::AssertionFailure() << "record " << rec << " names list " << int32_t(ref->position)
                                                     << " (kind " << want << "): " << rc << ", kind " << kind
                                                     << ", owner " << owner;
        }
    }
    return ::testing::AssertionSuccess();
}

// Deletes of entries with word lists waiting, killed after each write they
// make: whatever another process then finds (before and after the journal
// is settled, and after the indexer has run), no record names a list that
// was freed, and every search gives what the entries read as.
TEST_F(TextIndexerTest, DeletesKilledAtEveryWriteLeaveNoRecordNamingAFreedList) {
    const int32_t indexed = saveNew(eEntryNote, "apple pie");  // old words made by the delete
    const int32_t waiting = saveNew(eEntryNote, "zebra");      // old and new words waiting
    const int32_t fresh = saveNew(eEntryNote, "golf apricot"); // added after the indexer ran: new words only
    ScriptedFunctor first;
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &first, nullptr), 0);
    ASSERT_EQ(change(waiting, [&](NBEntry& e) { setText(e, "apple golf"); }), 0);
    ASSERT_EQ(change(fresh, [&](NBEntry& e) { setText(e, "banana"); }), 0);
    const std::vector<int32_t> recs = {indexed, waiting, fresh};
    ASSERT_TRUE(namedListsAreLive(db(), recs));
    db().Close();

    const int points = killedAtEveryWrite(
        [&](NBDatabase& db) {
            CVError rc = 0;
            for (int32_t rec : {waiting, indexed, fresh})
                if (!rc) rc = removeEntry(db, rec);
            return rc;
        },
        [&](NBDatabase& db) {
            EXPECT_TRUE(namedListsAreLive(db, recs));
            if (NBOpJournal* j = db.Journal()) {
                EXPECT_EQ(j->RecoverOrphans(), 0);
            }
            EXPECT_TRUE(namedListsAreLive(db, recs));
            Model now;
            for (int32_t rec : recs) {
                if (const std::optional<std::string> text = textOf(db, rec)) {
                    now.texts[rec] = *text;
                } else {
                    now.gone.insert(rec);
                }
            }
            EXPECT_TRUE(now.searchAgrees(db));
            ScriptedFunctor host;
            ASSERT_EQ(CVTextIndexer::IndexText(&db, &host, nullptr), 0);
            EXPECT_TRUE(namedListsAreLive(db, recs));
            EXPECT_TRUE(now.searchAgrees(db));
        });
    RecordProperty("write_points", points);
    EXPECT_GT(points, 5);
}

// The same deletes with a write refused at each of their writes in turn (a
// disk error): a delete that could not write the record flagged deleted keeps
// the waiting list its record still names.
TEST_F(TextIndexerTest, DeletesFailingAtEachWriteLeaveNoRecordNamingAFreedList) {
    const int32_t waiting = saveNew(eEntryNote, "zebra");
    ScriptedFunctor first;
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &first, nullptr), 0);
    ASSERT_EQ(change(waiting, [&](NBEntry& e) { setText(e, "apple golf"); }), 0);
    db().Close();
    crashtest::Template start(databaseFiles());
    bool completed = false;
    for (int k = 0; k < 400 && !completed; ++k) {
        SCOPED_TRACE(k);
        start.restore();
        {
            dbtest::Desk desk;
            ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
            kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, k);
            completed = removeEntry(desk.db, waiting) == 0;
            kernel::ClearFaults();
            desk.db.Close();
        }
        dbtest::Desk desk;
        ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
        if (NBOpJournal* j = desk.db.Journal()) j->RecoverOrphans();
        ASSERT_TRUE(namedListsAreLive(desk.db, {waiting}));
        desk.db.Close();
    }
    EXPECT_TRUE(completed);
}

} // namespace

namespace {

TEST_F(TextIndexerTest, ALongTextChangedAfterIndexingWaitsAgain) {
    std::string longText, other;
    for (int i = 0; i < 30; ++i) longText += "word" + std::to_string(i) + " ";
    for (int i = 0; i < 30; ++i) other += "other" + std::to_string(i) + " ";
    const int32_t rec = saveNew(eEntryNote, longText);
    ScriptedFunctor host;
    ASSERT_EQ(CVTextIndexer::IndexText(&db(), &host, nullptr), 0);
    ASSERT_EQ(CVTextIndexer::GetNumRecordsToIndex(&db()), 0);
    ASSERT_EQ(change(rec, [&](NBEntry& e) { setText(e, other); }), 0);
    EXPECT_GT(CVTextIndexer::GetNumRecordsToIndex(&db()), 0);
}

} // namespace

namespace {

// The workstation that made the database goes on using it without opening
// it again: it works as its creator, so the entries it saves are its own and
// a change of their text waits for the indexer like any other, and is found
// by a search there and in another workstation.
void noteText(NBEntry& e, const char* text) {
    stEntryFullTextInfo* t = e.Info()->FullText();
    std::memset(t->text, 0, sizeof t->text);
    std::strcpy(t->text, text);
    e.Fixed()->textLength = uint16_t(std::strlen(text) + 1);
}

TEST(CreatingWorkstation, ChangedTextIsIndexedAndFound) {
    cvtest::ManualClock clock;
    clock.set(1995, 3, 10, 9, 30);
    dbtest::Place place;
    const std::string base = place.base();
    dbtest::Desk maker;
    ASSERT_EQ(dbtest::create(maker.db, base, true, "Carla"), 0);
    EXPECT_EQ(maker.db.GetUser().Member(), savetest::kCarla);
    EXPECT_STREQ(maker.db.GetUser().Name(), "Carla");
    short bruno = 0;
    ASSERT_EQ(maker.db.AddUserToDB("Bruno", "", &bruno, nullptr), 0);

    NBEntry e(&maker.db, entryread::kEdit, 1);
    ASSERT_EQ(e.InitializeForAdd(eEntryNote, 0), 0);
    noteText(e, "apple pie");
    e.CheckForChanges();
    CVError rc = 0;
    const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
    ASSERT_GT(rec, 0) << rc;
    EXPECT_EQ(e.Fixed()->Owner(), unsigned(savetest::kCarla));
    ScriptedFunctor host;
    ASSERT_EQ(CVTextIndexer::IndexText(&maker.db, &host, nullptr), 0);
    ASSERT_EQ(CVTextIndexer::GetNumRecordsToIndex(&maker.db), 0);

    ASSERT_EQ(savetest::SaveFixture::changeEntry(maker.db, rec,
                                                 [](NBEntry& x) { noteText(x, "banana split"); }),
              0);
    EXPECT_EQ(savetest::storedEntries(maker.db).at(rec).text, "banana split");
    EXPECT_GT(CVTextIndexer::GetNumRecordsToIndex(&maker.db), 0);

    // Found before and after indexing here, and by another workstation once
    // this one has let the new database go (it holds it alone until then):
    // indexed, and waiting after one more change made there.
    auto finds = [rec](NBDatabase& db, const char* phrase) {
        NBKeyPhrase kp(&db);
        if (kp.Start() || !kp.Parse(phrase, 1) || kp.Search(nullptr)) return -1;
        const int found = kp.ResultSet()->IsMember(rec) ? 1 : 0;
        kp.Stop();
        return found;
    };
    EXPECT_EQ(finds(maker.db, "banana"), 1);
    EXPECT_EQ(finds(maker.db, "apple"), 0);
    ASSERT_EQ(CVTextIndexer::IndexText(&maker.db, &host, nullptr), 0);
    EXPECT_EQ(finds(maker.db, "banana"), 1);
    EXPECT_EQ(finds(maker.db, "apple"), 0);
    maker.db.Close();
    cvtest::Workstation other([&](cvtest::Workstation&) {
        dbtest::Desk desk;
        if (dbtest::open(desk.db, base, "Carla")) return 99;
        int code = finds(desk.db, "banana") * 2 + finds(desk.db, "apple");
        if (savetest::SaveFixture::changeEntry(desk.db, rec, [](NBEntry& x) { noteText(x, "cherry tart"); }))
            return 8;
        code = code * 4 + finds(desk.db, "cherry") * 2 + finds(desk.db, "banana");
        desk.db.Close();
        return code;
    });
    EXPECT_EQ(other.join(), (2 * 4) + 2);
}

} // namespace
