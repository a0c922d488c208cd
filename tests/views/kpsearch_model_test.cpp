// Keyword searches over saved entries, some indexed as the indexer does it
// and some with their word lists still waiting, against an evaluation of the
// phrase over each live entry's words.
#include <gtest/gtest.h>

#include <random>

#include "db/views/kpsearch.h"
#include "tests/entries/save_support.h"
#include "tests/views/kpsearch_support.h"
#include "tests/views/wordindex_support.h"

namespace {

using savetest::storedWords;

class KeywordSearchTest : public savetest::SaveFixture {
protected:
    // Moves the entry's waiting words into the word index as the indexer
    // does: its old words leave their sets, its new words join theirs, and
    // both lists are freed. The entry's words are then the indexed ones.
    void indexEntry(int32_t rec) {
        NBEntryRecMgr& store = db().GetEntryRecMgr();
        CVEntryInfoBase info(nullptr, entryread::kFixed | entryread::kOldWords | entryread::kNewWords,
                             &db().GetBitStrRecMgr());
        const std::set<std::string> oldWords = storedWords(db(), rec, entryread::kOldWords);
        const std::set<std::string> newWords = storedWords(db(), rec, entryread::kNewWords);
        ASSERT_EQ(store.ReadRec(rec, info, info.ReadFlags(), eEntryUpdate), 0);
        NBWordIndexMgr& index = db().GetWordIndexMgr();
        ASSERT_EQ(index.Start(NBWordIndexMgr::kIndexer), 0);
        NBEntrySet set(db());
        auto change = [&](const std::string& w, int member) {
            int32_t r = 0;
            ASSERT_EQ(index.GetWordBitStr(NBWordIndexMgr::kLookupAdd, w.c_str(), &set, &r, eLockUpdate), 0);
            ASSERT_EQ(set.SetMember(rec, member), 0);
            ASSERT_EQ(set.Write(r), 0);
        };
        for (const std::string& w : oldWords)
            if (!newWords.count(w)) change(w, 0);
        for (const std::string& w : newWords) change(w, 1);
        ASSERT_EQ(index.Stop(), 0);
        stEntryFixedInfo& f = *info.Fixed();
        for (stPartRef* ref : {&f.newWordsRef, &f.oldWordsRef}) {
            if (ref->position != 0) {
                ASSERT_EQ(store.FreeWordList(rec, ref->position), 0);
            }
            ref->Clear();
        }
        ASSERT_EQ(store.WriteRec(rec, info, entryread::kFixed, eEntryNoLock), 0);
        indexed[rec] = newWords;
    }

    // The words that decide the entry: its waiting list, else what was
    // indexed.
    std::set<std::string> wordsOf(int32_t rec) {
        std::set<std::string> pending = storedWords(db(), rec, entryread::kNewWords);
        return pending.empty() ? indexed[rec] : pending;
    }

    ::testing::AssertionResult searchAgrees(const std::vector<std::string>& phrases,
                                            const std::map<int32_t, bool>& live) {
        for (eKpMatchMode mode : {eKpWholeWord, eKpWordStart}) {
            for (const std::string& phrase : phrases) {
                NBKeyPhrase kp(&db());
                kp.SetDefaultMatchMode(mode);
                if (kp.Start()) return ::testing::AssertionFailure() << "start";
                if (!kp.Parse(phrase.c_str(), 1)) return ::testing::AssertionFailure() << "'" << phrase << "' refused";
                CVError rc = kp.Search(nullptr);
                if (rc) return ::testing::AssertionFailure() << "'" << phrase << "' search " << rc;
                for (const auto& [rec, alive] : live) {
                    if (!alive) continue;
                    const bool want = kptest::evaluate(*kp.Program(), wordsOf(rec));
                    if (bool(kp.ResultSet()->IsMember(rec)) != want)
                        return ::testing::AssertionFailure() << "'" << phrase << "' mode " << mode << " entry " << rec
                                                             << " should " << (want ? "" : "not ") << "match";
                }
                kp.Stop();
            }
        }
        return ::testing::AssertionSuccess();
    }

    std::map<int32_t, std::set<std::string>> indexed;
};

TEST_F(KeywordSearchTest, AgreesWithThePhraseOverEachEntrysWords) {
    std::mt19937 rng(105);
    const std::vector<std::string> vocabulary = {"apple", "apricot", "ape",  "pie",   "pies", "banana",
                                                 "band",  "cat",     "a",    "b",     "x1",   "Zebra"};
    auto text = [&] {
        std::string t;
        const unsigned n = 1 + rng() % 6;
        for (unsigned i = 0; i < n; ++i) t += (i ? (rng() % 3 ? " " : ", ") : "") + vocabulary[rng() % vocabulary.size()];
        return t;
    };
    const std::vector<std::string> phrases = {
        "apple",         "ap",           "apple pie",        "apple or banana",    "apple not pie",
        "not apple",     "pie but not pies", "(apple or ape) and not (cat or band)", "a",
        "b or zebra",    "ban & pi",     "not (a or b or x1)", "apricot or (cat pie)", "nothing"};
    std::map<int32_t, bool> live;
    // Nothing indexed yet: the text scan decides every entry.
    for (int i = 0; i < 30; ++i) {
        const int32_t rec = saveNew(eEntryNote, text());
        ASSERT_GT(rec, 0);
        live[rec] = true;
    }
    ASSERT_TRUE(searchAgrees(phrases, live));
    // Half indexed, some of those changed again (their new words wait).
    for (const auto& [rec, alive] : live)
        if (rng() % 2) indexEntry(rec);
    ASSERT_TRUE(searchAgrees(phrases, live));
    for (auto& [rec, alive] : live) {
        if (!indexed.count(rec) || rng() % 3) continue;
        const std::string t = text();
        ASSERT_EQ(change(rec, [&](NBEntry& e) { setText(e, t); }), 0);
    }
    for (int i = 0; i < 10; ++i) live[saveNew(eEntryNote, text())] = true;
    ASSERT_TRUE(searchAgrees(phrases, live));
    // Everything indexed.
    for (const auto& [rec, alive] : live)
        if (!storedWords(db(), rec, entryread::kNewWords).empty()) indexEntry(rec);
    ASSERT_TRUE(searchAgrees(phrases, live));
}

// One entry's text against the phrase, with the result record kept up to
// date.
TEST_F(KeywordSearchTest, SingleEntrySearchKeepsTheResultRecord) {
    NBKeyPhrase kp(&db());
    kp.SetText("apple not pie");
    ASSERT_EQ(kp.AllocKeyPhraseRecord(), 0);
    const int32_t record = kp.ResultRecord();
    ASSERT_GT(record, 0);
    struct {
        const char* text;
        long entry;
        int result;
    } cases[] = {{"an apple", 5, 1}, {"apple pie", 6, 0}, {"APPLE", 7, 1}, {"apple", 6, 1}, {"pie", 5, 0}, {"apple", -1, 1}};
    std::set<int32_t> members;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int result = -2;
        ASSERT_EQ(kp.SingleEntryKpSearch(c.text, uint16_t(std::strlen(c.text)), c.entry, &result), 0);
        EXPECT_EQ(result, c.result);
        if (c.entry > 0) {
            if (c.result)
                members.insert(int32_t(c.entry));
            else
                members.erase(int32_t(c.entry));
        }
        NBEntrySet stored(db());
        ASSERT_EQ(stored.ReadAll(record, 0), 0);
        EXPECT_EQ(wordtest::members(stored), members);
        EXPECT_EQ(db().GetBitStrRecMgr().HowLockedRec(record), 0);
    }
    // The result set written into the record and read back.
    ASSERT_EQ(kp.Start(), 0);
    ASSERT_EQ(kp.ResultSet()->SetMember(40, 1), 0);
    EXPECT_EQ(kp.WriteEntrySet(nullptr, eLockNone), 0);
    EXPECT_EQ(db().GetBitStrRecMgr().HowLockedRec(record), 0);
    NBEntrySet back(db());
    ASSERT_EQ(kp.ReadEntrySet(&back, eLockShared), 0);
    EXPECT_EQ(wordtest::members(back), (std::set<int32_t>{40}));
    EXPECT_EQ(kp.UnlockEntrySet(&back, eLockShared), 0);
    // A phrase that does not compile frees the record.
    kp.Stop();
    kp.SetText("(apple");
    int result = 0;
    EXPECT_NE(kp.SingleEntryKpSearch("apple", 5, 5, &result), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(kp.ResultRecord(), 0);
}

} // namespace
