// The query by example over saved people (and other) entries against a
// brute-force field-by-field check of every live people entry: random
// requests with wildcards and empty markers, with and without the index and
// keyword steps; the steps' own rules (key ranges, words from fields, the
// order of indexes) and an entry deleted while the search runs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "db/entries/phone.h"
#include "db/views/access.h"
#include "db/views/qbesearch.h"
#include "os/cvfeedback.h"
#include "tests/entries/save_support.h"

namespace {

template <size_t N>
void put(char (&field)[N], const std::string& text) {
    // The whole field is zeroed first, so no bytes of an earlier value stay behind the NUL. At
    // most N - 1 bytes are copied, which keeps the last byte zero: a field of 4 given Smith holds
    // Smi.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A searcher whose index and keyword steps can be left out, and that counts
// the access set just before the field checks.
class ProbeSearcher : public CVQBEAddressSearcher {
public:
    ProbeSearcher(NBDatabase* db, NBAccessMgr* access, bool index, bool keyword,
                  std::function<void()> beforeFields = {})
        : CVQBEAddressSearcher(db, access, nullptr), index_(index), keyword_(keyword),
          beforeFields_(std::move(beforeFields)) {}
    // Stays -1 until hook() runs, so a caller can tell a search that did not get to the field
    // checks from one that got there with 0 entries.
    int32_t beforeFieldCount = -1;
    using CVQBEAddressSearcher::getMinMaxKeyForIndex;

protected:
    // Reporting 0 leaves the index step with nothing to walk, and the text-field count below does
    // the same for the keyword step. The final result must not change, since both steps just
    // narrow what the field checks read.
    int getNumIndexes() override { return index_ ? CVQBEAddressSearcher::getNumIndexes() : 0; }
    int getNumTextIndexingFields() override { return keyword_ ? CVQBEAddressSearcher::getNumTextIndexingFields() : 0; }
    CVError hook() override {
        // Counted before the callback, so an entry that the callback deletes is still part of the
        // number.
        beforeFieldCount = access_->NumInAccess();
        if (beforeFields_) beforeFields_();
        return 0;
    }

private:
    bool index_, keyword_;
    std::function<void()> beforeFields_;
};

// Offers two ways to the same answer: bruteForce() reads each entry in live and asks the field
// check, while search() narrows an access set. savePerson() does not add to live; a test has to
// push the record number itself, or bruteForce() will not look at it.
class QbeSearchTest : public savetest::SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // tested here before the fixture's objects are used.
        if (HasFatalFailure()) return;
        listener().areaCode = "303";
    }
    cvtest::TestListener& listener() { return desk.listener; }

    struct Person {
        std::string last, first, company, phone, extension, text, custom;
        un_date_time followUp{0};
    };

    int32_t savePerson(const Person& p) {
        const int32_t rec = saveNew(eEntryPeople, p.text, [&](NBEntry& e) {
            stPeopleDisplay& d = e.Display()->perType.people;
            if (!p.last.empty()) put(d.lastName, p.last);
            if (!p.first.empty()) put(d.firstName, p.first);
            put(d.company, p.company);
            put(e.Display()->custom[0].text, p.custom);
            if (!p.phone.empty()) {
                // The number is loaded from its slot, parsed, given the extension and stored back
                // in the same slot. A person without a phone skips this, so an extension alone is
                // not saved.
                NBPhoneNumber n;
                n.Load(d.phones[1]);
                EXPECT_EQ(n.Parse("303", p.phone.c_str(), -1), 1);
                put(n.extension, p.extension);
                n.Store(d.phones[1]);
            }
            e.Fixed()->startDateTime = p.followUp;
        });
        // EXPECT because ASSERT returns without a value and cannot stand in a function that
        // returns int32_t.
        EXPECT_GT(rec, 0) << p.last;
        return rec;
    }

    // The people the field check accepts, read one by one.
    std::set<int32_t> bruteForce(const stQBE_Search& q) {
        std::set<int32_t> out;
        NBEntry e(&db(), entryread::kEdit, 0);
        for (int32_t rec : live) {
            if (e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1)) continue;
            if (e.EntryBase()->QBEFieldByFieldCheck(&q) == 1) out.insert(rec);
        }
        return out;
    }

    // The search over every entry; its members.
    std::set<int32_t> search(const stQBE_Search& q, bool index, bool keyword, int32_t* beforeFields = nullptr,
                             CVError* err = nullptr) {
        NBAccessMgr access(&db());
        EXPECT_EQ(access.Status(), 0);
        // The request has to be in the template and the set filled before the search runs: the
        // steps take entries out of what SetAll() put in.
        std::memcpy(access.Template(), &q, sizeof q);
        EXPECT_EQ(access.SetAll(), 0);
        ProbeSearcher s(&db(), &access, index, keyword);
        const CVError rc = s.RunQBESearch();
        if (err) *err = rc;
        else EXPECT_EQ(rc, 0);
        if (beforeFields) *beforeFields = s.beforeFieldCount;
        std::set<int32_t> out;
        for (int32_t r = access.GetNext(1); r != -1; r = access.GetNext(0)) out.insert(r);
        return out;
    }

    std::vector<int32_t> live;
};

TEST_F(QbeSearchTest, RandomRequestsAgreeWithTheFieldCheck) {
    // A fixed seed gives the same entries and requests on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(109);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    const std::vector<std::string> lasts = {"Smith", "Smyth", "Smithson", "Sm", "Baker", "O'Neil", "\xC9mile",
                                            "\xE9mile", "Al", "Alvarez", ""};
    const std::vector<std::string> companies = {"Acme", "Acme Corp", "Bolt & Nut", "", "", "acme"};
    const std::vector<std::string> firsts = {"Ann", "Bob", "Anna", ""};
    const std::vector<std::string> phones = {"555-1212", "555-1213", "(212) 555-1212", "", ""};
    const std::vector<std::string> words = {"met", "at", "the", "fair", "golf", "gold", "smith", "acme", "x"};
    const un_date_time dates[] = {un_date_time(0), un_date_time::Make(1995, 3, 10, 0),
                                  un_date_time::Make(1995, 3, 10, 600), un_date_time::Make(1995, 3, 11, 75)};
    for (int i = 0; i < 70; ++i) {
        Person p;
        p.last = pick(lasts);
        p.first = pick(firsts);
        p.company = pick(companies);
        p.phone = pick(phones);
        p.extension = rng() % 3 ? "" : "12";
        for (unsigned n = rng() % 5, k = 0; k < n; ++k) p.text += (k ? " " : "") + pick(words);
        p.custom = rng() % 4 ? "" : pick(words);
        p.followUp = dates[rng() % 4];
        live.push_back(savePerson(p));
    }
    // Entries of other types the type step must take away.
    for (int i = 0; i < 5; ++i) ASSERT_GT(saveNew(eEntryNote, "smith acme golf"), 0);

    // An empty string leaves the last name out of the request, and repeating it raises the odds of
    // that, here to 3 in 15. The pair of quotes is the empty marker, which is a request of its
    // own.
    const std::vector<std::string> namePatterns = {"Smith", "sm*", "Sm?th", "*son", "\"\"", "S*", "smi", "",
                                                   "", "", "AL*", "\xE9*", "\xC9mile", "o'neil", "?mith"};
    const std::vector<std::string> companyPatterns = {"Acme", "acme*", "", "", "", "\"\"", "B*t", "*"};
    const std::vector<std::string> textPatterns = {"", "", "", "met*", "*fair*", "golf", "\"\"", "gol? *",
                                                   "met at the fair"};
    const std::vector<std::string> phonePatterns = {"", "", "", "", "555-1212", "212-555-1212", "\"\"", "Front"};
    int cut = 0, narrowed = 0;
    for (int round = 0; round < 120; ++round) {
        auto q = std::make_unique<stQBE_Search>();
        std::memset(q.get(), 0, sizeof *q);
        put(q->lastName, pick(namePatterns));
        put(q->company, pick(companyPatterns));
        put(q->text, pick(textPatterns));
        put(q->phone, pick(phonePatterns));
        if (rng() % 5 == 0) put(q->extension, rng() % 2 ? "12" : "\"\"");
        if (rng() % 6 == 0) put(q->firstName, pick(firsts) + (rng() % 2 ? "*" : ""));
        if (rng() % 6 == 0) put(q->custom[0], pick(words));
        // The index starts at 1, so the zero date, which a request without a follow-up already
        // holds, is not drawn.
        if (rng() % 5 == 0) q->followUp = dates[1 + rng() % 3].value;
        // The field check alone sets the expected answer. Each mix of steps below has to give that
        // same set, because a step may drop an entry only if the field check would refuse it.
        const std::set<int32_t> want = bruteForce(*q);
        int32_t before = -1;
        const std::set<int32_t> full = search(*q, true, true, &before);
        EXPECT_EQ(full, want) << "round " << round << " last '" << q->lastName << "' company '" << q->company
                              << "' text '" << q->text << "' phone '" << q->phone << "'";
        EXPECT_EQ(search(*q, false, true), want) << "round " << round;
        EXPECT_EQ(search(*q, true, false), want) << "round " << round;
        EXPECT_EQ(search(*q, false, false), want) << "round " << round;
        // Counts a round when fewer than the 70 people were left for the field checks. A value of
        // -1 means hook() did not run, and such a round is not counted.
        if (before >= 0 && before < int32_t(live.size())) ++cut;
        if (!want.empty() && want.size() < live.size()) ++narrowed;
    }
    // Guards against a run that passes by having little to decide: more than 30 of the 120 rounds
    // must pick out some people and leave others.
    EXPECT_GT(narrowed, 30);
    // The cheap steps did take entries away before the field checks.
    EXPECT_GT(cut, 40);
}

TEST_F(QbeSearchTest, TheCheapStepsNarrowWhatTheFieldCheckReads) {
    // These fill live[0] to live[29], so Smith is live[30], Smyth live[31] and Smithson live[32]
    // in the checks below.
    for (int i = 0; i < 30; ++i) live.push_back(savePerson({"Person" + std::to_string(i), "", "", "", "", "", ""}));
    live.push_back(savePerson({"Smith", "", "Acme", "", "", "", ""}));
    live.push_back(savePerson({"Smyth", "", "", "", "", "", ""}));
    live.push_back(savePerson({"Smithson", "", "", "", "", "", ""}));
    auto q = std::make_unique<stQBE_Search>();
    std::memset(q.get(), 0, sizeof *q);
    put(q->lastName, "Smith");
    int32_t before = -1;
    EXPECT_EQ(search(*q, true, true, &before), (std::set<int32_t>{live[30]}));
    // The last-name range keeps SMITH only (Smithson's key is SMITH too).
    EXPECT_EQ(before, 2);
    EXPECT_EQ(search(*q, false, true, &before), (std::set<int32_t>{live[30]}));
    EXPECT_EQ(before, 1); // the keyword smith as a whole word
    put(q->lastName, "Sm*th");
    // The range for Sm*th takes in the names starting with SM, so all three reach the field check,
    // which then drops Smithson because it does not end in th.
    EXPECT_EQ(search(*q, true, false, &before), (std::set<int32_t>{live[30], live[31]}));
    EXPECT_EQ(before, 3);
    // A leading wildcard gives neither range nor word.
    put(q->lastName, "*son");
    EXPECT_EQ(search(*q, true, true, &before), (std::set<int32_t>{live[32]}));
    EXPECT_EQ(before, int32_t(live.size()));
    // Bytes left after the field's NUL by an earlier request do not enter
    // the range: "Sm" then "ith".
    live.push_back(savePerson({"Sm", "", "", "", "", "", ""}));
    // Seven bytes: S, m, NUL, i, t, h and the literal's own NUL. put() would zero the rest of the
    // field, so memcpy is used to leave ith behind the end of the string.
    std::memcpy(q->lastName, "Sm\0ith", 7);
    EXPECT_EQ(search(*q, true, false), (std::set<int32_t>{live.back()}));
}

TEST_F(QbeSearchTest, KeyRanges) {
    NBAccessMgr access(&db());
    ASSERT_EQ(access.Status(), 0);
    stQBE_Search& q = *access.Template();
    ProbeSearcher s(&db(), &access, true, true);
    // A * opens the bytes from its place to the end, so sm*th runs from SM... to SM###. A ? opens
    // its own byte and the letters after it still count, as in SM.TH to SM#TH. A name shorter than
    // five letters is open after its end, and an accented letter ends the fixed part as a * does.
    struct {
        const char* last;
        const char* low;  // 5 name bytes, "." for 0x00, "#" for 0xFF
        const char* high;
    } cases[] = {
        {"Smith", "SMITH", "SMITH"}, {"sm*th", "SM...", "SM###"},   {"Sm?th", "SM.TH", "SM#TH"},
        {"Al", "AL...", "AL###"},     {"Smithson", "SMITH", "SMITH"}, {"r\xE9mi", "R....", "R####"},
    };
    auto decode = [](const char* s) {
        std::string out;
        // A NUL inside a literal would end the const char* early, so the table writes . and # and
        // they become the real bytes here.
        for (; *s; ++s) out += *s == '.' ? '\0' : *s == '#' ? '\xFF' : *s;
        return out;
    };
    for (const auto& c : cases) {
        put(q.lastName, c.last);
        NBPeopleNameKey low, high;
        ASSERT_EQ(s.getMinMaxKeyForIndex(7, &low, &high), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(low.Bytes()), 5), decode(c.low)) << c.last;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(high.Bytes()), 5), decode(c.high)) << c.last;
        // The name takes bytes 0 to 4. The four after it run from 0x00 to 0xFF, so whatever a key
        // holds there, it stays within the range of its name.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(low.Bytes()) + 5, 4), std::string(4, '\0'));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(high.Bytes()) + 5, 4), std::string(4, '\xFF'));
    }
    // The order of the indexes: follow-up, phone, then last name or company.
    struct {
        const char* last;
        const char* company;
        int first; // 7 or 8 first
    } orders[] = {
        {"Sm", "Acme Corp", 7}, {"Smith", "Acme", 8}, {"Smithson", "Acme Corp", 8},
        {"Smithso*", "Acm*", 7}, {"Sm*", "Ac*", 8},   {"Sm*", "A*", 7},
    };
    for (const auto& o : orders) {
        put(q.lastName, o.last);
        put(q.company, o.company);
        struct Lister : CVQBEAddressSearcher {
            using CVQBEAddressSearcher::CVQBEAddressSearcher;
            using CVQBEAddressSearcher::getIndexMgrPtrs;
        } lister(&db(), &access, nullptr);
        std::vector<std::unique_ptr<NBIndexMgrBase>> indexes;
        ASSERT_EQ(lister.getIndexMgrPtrs(&indexes), 0);
        ASSERT_EQ(indexes.size(), 2u);
        EXPECT_EQ(indexes[0]->IndexNumber(), o.first) << o.last << " / " << o.company;
    }
    // The count ends at the first ? or *, so ab?c* gives 2; without a wildcard it is the whole
    // length.
    EXPECT_EQ(CVQBEAddressSearcher::strlenBeforeWildCard("ab?c*"), 2);
    EXPECT_EQ(CVQBEAddressSearcher::strlenBeforeWildCard("abc"), 3);
}

TEST_F(QbeSearchTest, WordsFromFields) {
    // A wildcard ends its word and makes it a word start (mode 1), and the letters up to the next
    // separator are dropped: ab*cd ef gives ab as a start and ef whole. A word that begins with a
    // wildcard gives nothing. Accented letters cut a word in the same way, so only the r is left
    // of the first word in the sixth case.
    struct {
        const char* field;
        const char* words; // word:mode ...
    } cases[] = {
        {"Smith", "smith:0"},
        {"Sm*th", "sm:1"},
        {"*son", ""},
        {"a?b c", "a:1 c:0"},
        {"O'Neil, Ann-Marie", "o:0 neil:0 ann:0 marie:0"},
        {"r\xE9mi \xC9mile x", "r:1 x:0"},
        {"  ", ""},
        {"ab*cd ef", "ab:1 ef:0"},
    };
    for (const auto& c : cases) {
        const char* fields[] = {c.field};
        std::vector<stQBEWord> words;
        CVQBESearcher::makeWordsFromArrayOfStrings(fields, 1, &words);
        std::string got;
        for (const auto& w : words) got += (got.empty() ? "" : " ") + w.text + ":" + std::to_string(int(w.mode));
        EXPECT_EQ(got, c.words) << c.field;
    }
    // A run of 69 characters or more is searched by its first 69 as a word
    // start.
    const std::string longRun(80, 'q');
    const char* fields[] = {longRun.c_str(), "z"};
    std::vector<stQBEWord> words;
    CVQBESearcher::makeWordsFromArrayOfStrings(fields, 2, &words);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, std::string(69, 'q'));
    EXPECT_EQ(words[0].mode, eKpWordStart);
    EXPECT_EQ(words[1].text, "z");
}

TEST_F(QbeSearchTest, ALongTextKeepsEveryMatch) {
    // More words than a program holds: the first eight narrow, the field
    // check decides.
    std::string text;
    for (int i = 0; i < 40; ++i) text += (i ? " w" : "w") + std::to_string(i);
    // The other eleven people have w1, so they share one word with the request but not the whole
    // text.
    for (int i = 0; i < 12; ++i) live.push_back(savePerson({"P" + std::to_string(i), "", "", "", "", i == 5 ? text : "w1", ""}));
    auto q = std::make_unique<stQBE_Search>();
    std::memset(q.get(), 0, sizeof *q);
    put(q->text, text);
    EXPECT_EQ(search(*q, true, true), (std::set<int32_t>{live[5]}));
}

TEST_F(QbeSearchTest, AnEntryDeletedWhileTheSearchRunsLeavesTheSet) {
    for (int i = 0; i < 5; ++i) live.push_back(savePerson({"Smith", "", "", "", "", "", ""}));
    NBAccessMgr access(&db());
    ASSERT_EQ(access.Status(), 0);
    put(access.Template()->lastName, "Smith");
    ASSERT_EQ(access.SetAll(), 0);
    // Called from hook(), when live[2] has passed the index and keyword steps and the field checks
    // have not yet read it.
    ProbeSearcher s(&db(), &access, true, true, [&] { ASSERT_EQ(remove(live[2]), 0); });
    // The entry that is gone must not turn into an error: the search returns 0 and leaves it out.
    ASSERT_EQ(s.RunQBESearch(), 0);
    std::set<int32_t> got;
    for (int32_t r = access.GetNext(1); r != -1; r = access.GetNext(0)) got.insert(r);
    EXPECT_EQ(got, (std::set<int32_t>{live[0], live[1], live[3], live[4]}));
}

TEST_F(QbeSearchTest, TheAccessManagerRunsTheSearchWhenItBuilds) {
    for (int i = 0; i < 3; ++i) live.push_back(savePerson({"Smith", "", "", "", "", "", ""}));
    live.push_back(savePerson({"Baker", "", "", "", "", "", ""}));
    ASSERT_GT(saveNew(eEntryNote, "Smith"), 0);
    NBAccessMgr access(&db());
    ASSERT_EQ(access.Status(), 0);
    put(access.Template()->lastName, "smith");
    // With this flag set BuildAccess runs the search itself, so the test neither calls SetAll()
    // nor makes a searcher.
    access.queryByExample = 1;
    CVTaskFeedbackProtocol feedback(0, 0);
    ASSERT_EQ(access.BuildAccess(NBAccessMgr::kBuildDefaults, 1, nullptr, feedback), 0);
    std::set<int32_t> got;
    for (int32_t r = access.GetNext(1); r != -1; r = access.GetNext(0)) got.insert(r);
    EXPECT_EQ(got, (std::set<int32_t>{live[0], live[1], live[2]}));
    EXPECT_EQ(access.accessBuilt, 1);
}

} // namespace
