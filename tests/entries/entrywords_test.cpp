// The words of an entry: what is gathered from which fields in which order,
// how a text is cut into words, and the sorted list of distinct words,
// checked against a plain tokenizer over random texts, also when memory is
// short and the words are cut in batches and merged through a spill record.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/entries/entrywords.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kmemory.h"
#include "tests/support/testsupport.h"

namespace {

using namespace entrywords;

// The plain tokenizer: runs of word characters, ASCII lower-cased, cut to
// 70, each once, in byte order.
std::string plainList(const std::string& text) {
    std::set<std::string> words;
    std::string w;
    bool skipping = false;
    auto end = [&] {
        if (!w.empty()) words.insert(w);
        w.clear();
        skipping = false;
    };
    for (unsigned char c : text) {
        if (!EntryWordChar(c)) {
            end();
            continue;
        }
        if (skipping) continue;
        w += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
        if (w.size() == kMaxWord) {
            words.insert(w);
            w.clear();
            skipping = true;
        }
    }
    end();
    std::string out;
    for (const std::string& s : words) out += s + '\0';
    return out;
}

// The list sortWords makes of a text.
std::string sortedList(const std::string& text, NBRecordMgr* store = nullptr, CVError* rcOut = nullptr) {
    std::vector<char> buffer(kBufferBytes);
    std::memcpy(buffer.data() + 14, text.data(), text.size());
    unsigned length = 99;
    const CVError rc = sortWords(buffer.data(), unsigned(text.size() + 1), &length, store, nullptr);
    if (rcOut) *rcOut = rc;
    EXPECT_EQ(rc, 0);
    return std::string(buffer.data() + 14, length);
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.size(); i = list.find('\0', i) + 1) out.push_back(list.substr(i, list.find('\0', i) - i));
    return out;
}

TEST(EntryWords, ThePartsExamples) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split(sortedList("Budget budget BUDGET")), V{"budget"});
    EXPECT_EQ(sortedList(".,;:!? -- () \t\n"), "");
    EXPECT_EQ(sortedList(""), "");
    const std::string long75(75, 'q');
    EXPECT_EQ(split(sortedList(long75)), V{std::string(70, 'q')});
    EXPECT_EQ(split(sortedList("zz " + long75 + "abc")), (V{std::string(70, 'q'), "zz"}));
    // A 70-letter word is whole; the five letters after a longer one are no
    // word of their own.
    EXPECT_EQ(split(sortedList(std::string(70, 'b') + " bbbbb")), (V{"bbbbb", std::string(70, 'b')}));
    // Separators: blanks, controls, punctuation; high bytes belong to words,
    // and only A..Z are lower-cased.
    EXPECT_EQ(split(sortedList("re-use it's \xC4pfel \xC4PFEL caf\xE9 a_b 3.14")),
              (V{"14", "3", "a", "b", "caf\xE9", "it", "re", "s", "use", "\xC4pfel"}));
    // Shorter prefixes first, bytes unsigned.
    EXPECT_EQ(split(sortedList("abc ab abd \xE0 z")), (V{"ab", "abc", "abd", "z", "\xE0"}));
}

TEST(EntryWords, RandomTextsAgainstAPlainTokenizer) {
    std::mt19937 rng(108);
    const std::string alphabet = "aAbBcCdDeEfFgG0123456789 \t\n.,;-'\x7F\xE9\xC4\xFF";
    for (int round = 0; round < 60; ++round) {
        const size_t n = round < 50 ? rng() % 3000 : 30000 + rng() % 31000;
        std::string text;
        while (text.size() < n) {
            if (rng() % 40 == 0)
                text += std::string(60 + rng() % 30, char('a' + rng() % 3)); // long runs
            else
                text += alphabet[rng() % alphabet.size()];
        }
        text.resize(n);
        EXPECT_EQ(sortedList(text), plainList(text)) << round;
    }
}

class WordsWithStore : public ::testing::Test {
protected:
    void SetUp() override {
        CVFileSpec spec(dir.file("w").c_str());
        ASSERT_EQ(db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6), 0);
    }
    void TearDown() override { kernel::FailAllocationsForTest(0); }
    int32_t liveRecords() { return db.GetRecordMgr().SlotFile().Header().liveRecs; }

    cvtest::TempDir dir;
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
};

TEST_F(WordsWithStore, ShortOfMemoryTheWordsAreCutInBatches) {
    std::mt19937 rng(7);
    for (int round = 0; round < 8; ++round) {
        std::string text;
        const size_t n = round < 4 ? 1500 + rng() % 4000 : 40000 + rng() % 20000;
        while (text.size() < n) {
            std::string w;
            for (unsigned k = 1 + rng() % 6; k; --k) w += char('a' + rng() % 26);
            text += w + (rng() % 5 ? " " : ", ");
        }
        const std::string expected = plainList(text);
        ASSERT_GT(split(expected).size(), 256u);
        // The full offset table cannot be had.
        kernel::FailAllocationsForTest(1);
        EXPECT_EQ(sortedList(text, &db.GetRecordMgr()), expected) << round;
        kernel::FailAllocationsForTest(0);
        EXPECT_EQ(liveRecords(), 0);
    }
    // Without even the small table: 111.
    kernel::FailAllocationsForTest(2);
    std::vector<char> buffer(kBufferBytes);
    std::memset(buffer.data() + 14, 'a', 2000);
    buffer[14 + 700] = ' ';
    unsigned length = 0;
    EXPECT_EQ(sortWords(buffer.data(), 2001, &length, &db.GetRecordMgr(), nullptr), cverr::kNoMemory);
}

TEST_F(WordsWithStore, MergingThroughASpillRecord) {
    // A list already in the buffer and a batch of words behind it, with no
    // room behind them and no block to be had: the merge goes through the
    // spill record and comes back whole.
    std::set<std::string> all;
    std::string listBytes, batchText;
    std::mt19937 rng(3);
    for (int i = 0; i < 900; ++i) {
        std::string w = std::to_string(rng() % 5000) + "x";
        all.insert(w);
        if (i % 2) {
            listBytes += w + '\0';
        } else {
            batchText += w + ' ';
        }
    }
    // The list must be sorted and distinct: make it so.
    std::set<std::string> listSet;
    for (const std::string& w : split(listBytes)) listSet.insert(w);
    listBytes.clear();
    for (const std::string& w : listSet) listBytes += w + '\0';

    std::vector<char> buffer(kRoom);
    std::memcpy(buffer.data(), listBytes.data(), listBytes.size());
    char* base = buffer.data() + listBytes.size();
    std::memcpy(base, batchText.data(), batchText.size());
    const unsigned textLength = unsigned(batchText.size() + 1);
    std::vector<uint16_t> table(textLength);
    unsigned pos = 0;
    const unsigned count = make_words(base, textLength, table.data(), &pos, unsigned(table.size()));
    EXPECT_EQ(pos, 0u);

    NBWordSpill spill(&db.GetRecordMgr());
    unsigned length = unsigned(listBytes.size());
    const unsigned inUse = unsigned(listBytes.size() + textLength);
    kernel::FailAllocationsForTest(1);
    ASSERT_EQ(shuffle_words(2, buffer.data(), &length, base, table.data(), count, inUse, inUse + 10, spill), 0);
    kernel::FailAllocationsForTest(0);
    std::string expected;
    for (const std::string& w : all) expected += w + '\0';
    EXPECT_EQ(std::string(buffer.data(), length), expected);
    EXPECT_TRUE(spill.Held());
    spill.Free();
    EXPECT_EQ(liveRecords(), 0);
}

TEST_F(WordsWithStore, ASpillRecordThatComesBackShort) {
    NBWordSpill spill(&db.GetRecordMgr());
    char data[100] = "parked";
    ASSERT_EQ(spill.Write(data, 0, sizeof data), 0);
    char back[200];
    EXPECT_EQ(spill.Read(back, 0, 100), 0);
    EXPECT_STREQ(back, "parked");
    EXPECT_EQ(spill.Read(back, 50, 100), -1);
    NBWordSpill none(nullptr);
    EXPECT_EQ(none.Write(data, 0, 10), cverr::kNoMemory);
    EXPECT_EQ(none.Read(back, 0, 10), -1);
}

// ---- gathering ----

struct Image {
    stEntryFixedInfo fixed;
    stEntryDisplayInfo display;
    explicit Image(int16_t type) {
        fixed.Clear();
        display.Clear();
        fixed.type = type;
    }
    std::string gather(const char* text) {
        std::vector<char> buffer(kBufferBytes, 'x');
        const unsigned n = GatherWords(buffer.data(), {&fixed, &display, text});
        EXPECT_EQ(buffer[14 + n - 1], '\0');
        for (size_t i = 14 + n; i < buffer.size(); ++i)
            if (buffer[i]) return "<not cleared>";
        return std::string(buffer.data() + 14, n - 1);
    }
};

TEST(EntryWordsGather, FieldsAndTheirOrder) {
    Image person(eEntryPeople);
    stPeopleDisplay& p = person.display.perType.people;
    EntrySetText(p.lastName, entryform::kEmptyName);
    EntrySetText(p.firstName, "Anna");
    EntrySetText(p.initial, "Q");
    EntrySetText(p.nickname, "Annie");
    EntrySetText(p.company, "Acme");
    EntrySetText(p.fields[0].text, "labelled");
    EntrySetText(p.addresses[0].line3, "Floor 2");
    EntrySetText(p.addresses[0].postalCode, "02134");
    EntrySetText(p.addresses[1].city, "Salem");
    EntrySetText(p.addresses[1].country, "USA");
    EntrySetText(reinterpret_cast<char*>(p.phones[0]), 21, "555-1234");
    EntrySetText(person.display.custom[3].text, "Blue");
    EXPECT_EQ(person.gather("Met at the fair"), "Met at the fair Blue Anna Annie Acme Floor 2 Salem USA");
    EntrySetText(p.lastName, "Miller");
    EntrySetText(p.firstName, entryform::kEmptyName);
    EXPECT_EQ(person.gather(nullptr), " Blue Miller Annie Acme Floor 2 Salem USA");

    Image msg(eEntryMessage);
    EntrySetText(msg.display.perType.message.subject, "Budget");
    EXPECT_EQ(msg.gather("Text"), "Text Budget");
    Image call(eEntryPhoneCall);
    EntrySetText(call.display.perType.call.caller, "Bob");
    EXPECT_EQ(call.gather(""), " Bob");
    Image expense(eEntryExpense);
    EntrySetText(expense.display.perType.expense.text1, "Taxi");
    EntrySetText(expense.display.perType.expense.text3, "Airport");
    EXPECT_EQ(expense.gather("E"), "E Taxi Airport");
    expense.fixed.perType.expense.expenseType = 3;
    EXPECT_EQ(expense.gather("E"), "E");
    Image note(eEntryNote);
    EntrySetText(note.display.perType.message.subject, "not a note's field");
    EXPECT_EQ(note.gather("N"), "N");
}

TEST(EntryWordsGather, TheTextInPlace) {
    // The buffer is the text's own part: the text stays, the fields follow.
    Image msg(eEntryMessage);
    EntrySetText(msg.display.perType.message.subject, "Budget");
    std::vector<char> buffer(kBufferBytes, 'x');
    std::memset(buffer.data() + 14, 0, kRoom);
    std::strcpy(buffer.data() + 14, "Text here");
    const unsigned n = GatherWords(buffer.data(), {&msg.fixed, &msg.display, buffer.data() + 14});
    EXPECT_EQ(std::string(buffer.data() + 14, n - 1), "Text here Budget");
    EXPECT_EQ(std::string(buffer.data(), 14), std::string(14, '\0'));
}

TEST(EntryWordsGather, WhatDoesNotFitIsLeftOut) {
    Image person(eEntryPeople);
    stPeopleDisplay& p = person.display.perType.people;
    EntrySetText(p.lastName, "Miller");
    EntrySetText(p.company, "Acme");
    for (unsigned i = 0; i < 12; ++i) EntrySetText(person.display.custom[i].text, std::string(40, char('a' + i)).c_str());
    // A text that leaves room for the custom fields and the last name only.
    const size_t room = kRoom - 1 - 12 * 41 - 7;
    const std::string text(room, 'T');
    const std::string got = person.gather(text.c_str());
    EXPECT_EQ(got.size(), kRoom - 1);
    EXPECT_EQ(got.substr(got.size() - 7), " Miller");
    // One byte less: the last name no longer fits, and nothing after it comes.
    const std::string text2(room + 1, 'T');
    const std::string got2 = person.gather(text2.c_str());
    EXPECT_EQ(got2.size(), room + 1 + 12 * 41);
    EXPECT_EQ(got2.find("Acme"), std::string::npos);
}

} // namespace
