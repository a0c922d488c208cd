// The word index: its stored bytes, lookups against a model of word to set
// of entries, the refusals of damaged tables and buckets and of wrong calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>

#include "tests/views/wordindex_support.h"

namespace {

using storagetest::Bytes;
using storagetest::fileBytes;
using wordtest::Model;

// Each test gets a new database on the memory file system. Members are destroyed in reverse order,
// so desk goes before the place and the memory file system it was opened on.
class WordIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = place.base();
        ASSERT_EQ(dbtest::create(desk.db, base, false, "Carla"), 0);
    }
    NBDatabase& db() { return desk.db; }
    NBWordIndexMgr& index() { return desk.db.GetWordIndexMgr(); }
    void reopen() {
        desk.db.Close();
        ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
    }

    dbtest::MemoryTempDir onMemory;
    cvtest::ScriptedAlertSink sink;
    dbtest::Place place;
    dbtest::Desk desk;
    std::string base;
};

TEST_F(WordIndexTest, NewDatabaseHasAnEmptyTableAndNoBucketFile) {
    // The header is FF FF and then the entry count, low byte first. The count is 0, so no
    // five-byte entries follow.
    EXPECT_EQ(wordtest::tableBytes(db()), (Bytes{0xFF, 0xFF, 0, 0}));
    EXPECT_FALSE(std::filesystem::exists(wordtest::bucketFile(base)));
    // A searcher finds nothing indexed yet and stays idle.
    EXPECT_EQ(index().Start(NBWordIndexMgr::kSearcher), cverr::kNotFound);
    EXPECT_FALSE(index().IsStarted());
    EXPECT_EQ(db().GetRecordMgr().HowLockedRec(NBWordIndexMgr::kTableRecNo), 0);
    // A manager left started would answer kIllegalArgument here, so the second kNotFound shows
    // that the refused start can be repeated.
    EXPECT_EQ(index().Start(NBWordIndexMgr::kSearcher), cverr::kNotFound);
}

TEST_F(WordIndexTest, FirstWordMakesTheBucketFileWithOneBucket) {
    ASSERT_EQ(wordtest::indexRun(db(), {{"apple", 9}}), 0);
    const Bytes table = wordtest::tableBytes(db());
    // The one entry is two bytes for block 0 and its used bits, then the first three letters of
    // the word. The used part ends at 14, below 512, so the bits are 0.
    EXPECT_EQ(table, (Bytes{0xFF, 0xFF, 1, 0, 0, 0, 'a', 'p', 'p'}));
    const Bytes file = fileBytes(wordtest::bucketFile(base));
    ASSERT_EQ(file.size(), 2048u);
    // The set record of the word is named by the item.
    NBWordIndexMgr& ix = index();
    ASSERT_EQ(ix.Start(NBWordIndexMgr::kSearcher), 0);
    NBEntrySet set(db());
    int32_t rec = 0;
    ASSERT_EQ(ix.GetWordBitStr(NBWordIndexMgr::kLookupRecordOnly, "apple", &set, &rec, eLockNone), 0);
    ASSERT_GT(rec, 0);
    ASSERT_EQ(ix.Stop(), 0);
    // The item starts at offset 4 and takes 4 bytes of record number, 5 letters and a NUL, which
    // gives the offset 4, length 10 and count 1 checked below.
    EXPECT_EQ(file, wordtest::bucketImage({{rec, "apple"}}));
    EXPECT_EQ(file[0], 4);
    EXPECT_EQ(file[2], 10);
    EXPECT_EQ(file[3], 1);
}

TEST_F(WordIndexTest, WordBeforeEveryOtherChangesTheBucketPrefix) {
    ASSERT_EQ(wordtest::indexRun(db(), {{"pear", 1}, {"plum", 2}}), 0);
    // fig sorts before pear and becomes the first word of the bucket, so the table entry has to be
    // rewritten too. Its three letters sit at bytes 6 to 8, after the 4-byte header and the 2-byte
    // block word.
    ASSERT_EQ(wordtest::indexRun(db(), {{"fig", 3}}), 0);
    const Bytes table = wordtest::tableBytes(db());
    ASSERT_EQ(table.size(), 9u);
    EXPECT_EQ(Bytes(table.begin() + 6, table.end()), (Bytes{'f', 'i', 'g'}));
    EXPECT_TRUE(wordtest::indexAgrees(db(), {{"fig", {3}}, {"pear", {1}}, {"plum", {2}}}, {"p", "f", "pl", "x"}));
}

// A full bucket of k items keeps k / 2 and the rest go to a new bucket at the
// end of the file, whose entry follows the old one.
TEST_F(WordIndexTest, SplitMovesTheSecondHalfToANewBucketAtTheEnd) {
    const auto words = wordtest::fullBucketWords();
    ASSERT_EQ(wordtest::indexRun(db(), words), 0);
    ASSERT_EQ(fileBytes(wordtest::bucketFile(base)).size(), 2048u);
    const Bytes full = fileBytes(wordtest::bucketFile(base));
    EXPECT_EQ(full[3], 227);
    // The last of the 227 nine-byte items starts at 2,038 and ends at 2,047. One byte of the
    // bucket is left, so any further word forces a split.
    EXPECT_EQ(full[0] | (full[1] << 8), 4 + 226 * 9);

    ASSERT_EQ(wordtest::indexRun(db(), {{"m001", 500}}), 0);
    // The items as the model places them: 113 stay, 114 move, and m001 goes
    // into the first half.
    NBWordIndexMgr& ix = index();
    // The test cannot know beforehand which set records the words were given, so it looks them up
    // before it builds the expected images.
    ASSERT_EQ(ix.Start(NBWordIndexMgr::kSearcher), 0);
    NBEntrySet set(db());
    std::vector<std::pair<int32_t, std::string>> items;
    for (auto& [word, member] : words) {
        int32_t rec = 0;
        ASSERT_EQ(ix.GetWordBitStr(NBWordIndexMgr::kLookupRecordOnly, word.c_str(), &set, &rec, eLockNone), 0);
        items.push_back({rec, word});
        (void)member;
    }
    int32_t extraRec = 0;
    ASSERT_EQ(ix.GetWordBitStr(NBWordIndexMgr::kLookupRecordOnly, "m001", &set, &extraRec, eLockNone), 0);
    ASSERT_EQ(ix.Stop(), 0);
    // 227 / 2 keeps items 0 to 112, the words m000 to m224, and the second bucket starts with
    // m226. m001 sorts right after m000, so both buckets end up with 114 items.
    std::vector<std::pair<int32_t, std::string>> first(items.begin(), items.begin() + 113);
    std::vector<std::pair<int32_t, std::string>> second(items.begin() + 113, items.end());
    first.insert(first.begin() + 1, {extraRec, "m001"});
    const Bytes file = fileBytes(wordtest::bucketFile(base));
    ASSERT_EQ(file.size(), 4096u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 2048), wordtest::bucketImage(first));
    EXPECT_EQ(Bytes(file.begin() + 2048, file.end()), wordtest::bucketImage(second));
    Bytes table{0xFF, 0xFF, 2, 0};
    // Both used parts end at 4 + 114 * 9 = 1,030, and 1,030 / 512 = 2 goes into the top two bits.
    // The block words are therefore 0x8000 and 0x8001, stored low byte first.
    wordtest::putEntry(table, 0, 4 + 114 * 9, "m000");
    wordtest::putEntry(table, 1, 4 + 114 * 9, second.front().second);
    EXPECT_EQ(wordtest::tableBytes(db()), table);
}

TEST_F(WordIndexTest, WordAfterTheSplitPointGoesIntoTheNewBucket) {
    const auto words = wordtest::fullBucketWords();
    ASSERT_EQ(wordtest::indexRun(db(), words), 0);
    ASSERT_EQ(wordtest::indexRun(db(), {{"m451", 500}}), 0);
    const Bytes file = fileBytes(wordtest::bucketFile(base));
    ASSERT_EQ(file.size(), 4096u);
    // m451 sorts after m226, the first word to move, so the old bucket keeps 113 items and the new
    // one has 114 + 1.
    EXPECT_EQ(file[3], 113);
    EXPECT_EQ(file[2048 + 3], 115);
    const Bytes table = wordtest::tableBytes(db());
    ASSERT_EQ(table.size(), 14u);
    // The second entry starts at byte 9 and its prefix at byte 11, where m226 is cut to three
    // characters.
    EXPECT_EQ(Bytes(table.begin() + 11, table.end()), (Bytes{'m', '2', '2'}));
    Model model;
    for (auto& [word, member] : words) model[word].insert(member);
    model["m451"].insert(500);
    // The prefix m22 spans the split: m220, m222 and m224 stayed, m226 and m228 moved. The prefix
    // m226 is longer than what a table entry keeps, so the table alone cannot settle it.
    EXPECT_TRUE(wordtest::indexAgrees(db(), model, {"m", "m45", "m2", "m22", "m226"}));
}

// Random words of one and two characters, with shared prefixes and of 70
// characters, until the table holds thousands of buckets; after every batch
// and after reopening the index agrees with the model.
TEST_F(WordIndexTest, AgreesWithAModelUpToThousandsOfBuckets) {
    std::mt19937 rng(29);
    const std::string letters = "abcdefghij";
    // Three draws in eight give 70 characters, the longest word allowed. Such an item takes 75
    // bytes, so a bucket holds at most 27 of them and splits come soon. The words with a shared
    // prefix have at most 65 characters and crowd together in the order, so neighbouring table
    // entries can have the same three characters.
    auto randomWord = [&]() {
        std::string w;
        switch (rng() % 8) {
        case 0: w = std::string(1, letters[rng() % letters.size()]); break;
        case 1:
            w = std::string(1, letters[rng() % letters.size()]) + letters[rng() % letters.size()];
            break;
        case 2: // 70 characters
        case 3:
        case 4:
            for (int i = 0; i < 70; ++i) w += letters[rng() % letters.size()];
            break;
        default: { // a shared prefix and a tail
            static const char* prefixes[] = {"con", "cont", "contr", "pre", "a", "ab", "abc"};
            w = prefixes[rng() % 7];
            const unsigned tail = 1 + rng() % 60;
            for (unsigned i = 0; i < tail; ++i) w += letters[rng() % letters.size()];
        }
        }
        return w;
    };
    Model model;
    const std::vector<std::string> prefixes = {"a", "ab", "abc", "con", "cont", "contra", "pre", "j", "jj", "b", "q"};
    for (int batch = 0; batch < 400; ++batch) {
        std::vector<std::pair<std::string, int32_t>> words;
        for (int i = 0; i < 400; ++i) {
            std::string w = randomWord();
            // A quarter of the words get an entry; the others only a set.
            const int32_t member = rng() % 4 ? 0 : int32_t(1 + rng() % 5000);
            words.push_back({w, member});
            // A word without an entry still goes into the model, with an empty set if it is new,
            // because the index must find it. Entries from earlier batches stay.
            if (member)
                model[w].insert(member);
            else
                model[w];
        }
        ASSERT_EQ(wordtest::indexRun(db(), words), 0);
        // Fifty of the batch's words and the narrower prefixes after every
        // batch, every word and prefix after every tenth.
        Model batchWords;
        // 400 / 50 gives a step of 8. The sets are copied from the whole model, since a word may
        // also have entries from earlier batches.
        for (size_t i = 0; i < words.size(); i += words.size() / 50) batchWords[words[i].first] = model[words[i].first];
        const std::vector<std::string> narrow = {"abcd", "contra", "jj", "q"};
        // A prefix lookup sees every indexed word and not just the sample, so the whole model is
        // passed for the prefixes. Batches 0, 10, 20 and so on get the full check. No word starts
        // with q, so that prefix must give an empty set.
        ASSERT_TRUE(wordtest::indexAgrees(db(), batch % 10 ? batchWords : model, batch % 10 ? narrow : prefixes, &model))
            << "batch " << batch;
        // The count is read while the manager is started. It must be stopped again before the next
        // indexRun, whose Start needs an idle manager.
        ASSERT_EQ(index().Start(NBWordIndexMgr::kSearcher), 0);
        const int buckets = index().TableCount();
        ASSERT_EQ(index().Stop(), 0);
        if (buckets >= 1200) break;
    }
    ASSERT_EQ(index().Start(NBWordIndexMgr::kSearcher), 0);
    // The loop can also end by running out of batches, so the count is checked once more.
    EXPECT_GE(index().TableCount(), 1200);
    ASSERT_EQ(index().Stop(), 0);
    reopen();
    EXPECT_TRUE(wordtest::indexAgrees(db(), model, prefixes));
}

TEST_F(WordIndexTest, WrongCallsAreRefused) {
    NBEntrySet set(db());
    int32_t rec = 7;
    EXPECT_EQ(index().GetWordBitStr(0, "apple", &set, &rec, eLockNone), cverr::kIllegalArgument); // not started
    // A searcher is refused while nothing is indexed, so a word goes in first. indexRun leaves the
    // manager idle again.
    ASSERT_EQ(wordtest::indexRun(db(), {{"apple", 1}}), 0);
    ASSERT_EQ(index().Start(NBWordIndexMgr::kSearcher), 0);
    EXPECT_EQ(index().Start(NBWordIndexMgr::kSearcher), cverr::kIllegalArgument); // not idle
    // A searcher adds nothing.
    EXPECT_EQ(index().GetWordBitStr(NBWordIndexMgr::kLookupAdd, "pear", &set, &rec, eLockNone),
              cverr::kIllegalArgument);
    // With eLockNone the same prefix lookup succeeds in indexAgrees below, so it is the shared
    // lock that gets it refused.
    EXPECT_EQ(index().GetWordBitStr(NBWordIndexMgr::kLookupPrefix, "ap", &set, &rec, eLockShared), cverr::kWrongState);
    ASSERT_EQ(index().Stop(), 0);
    ASSERT_EQ(index().Start(NBWordIndexMgr::kIndexer), 0);
    const std::string longWord(71, 'x');
    EXPECT_EQ(index().GetWordBitStr(NBWordIndexMgr::kLookupAdd, longWord.c_str(), &set, &rec, eLockNone),
              cverr::kIllegalArgument);
    // One character fewer is accepted. The word gets a set record though no entry is written to
    // it, so the model below lists it with an empty set.
    EXPECT_EQ(index().GetWordBitStr(NBWordIndexMgr::kLookupAdd, std::string(70, 'x').c_str(), &set, &rec, eLockNone), 0);
    EXPECT_GT(rec, 0);
    ASSERT_EQ(index().Stop(), 0);
    EXPECT_TRUE(wordtest::indexAgrees(db(), {{"apple", {1}}, {std::string(70, 'x'), {}}}, {"x", "ap"}));
}

// Damaged tables and buckets are refused with 107, the manager left idle and
// nothing read past a buffer.
TEST_F(WordIndexTest, DamagedTableOrBucketIsRefused) {
    ASSERT_EQ(wordtest::indexRun(db(), {{"apple", 1}, {"pear", 2}}), 0);
    const Bytes goodTable = wordtest::tableBytes(db());
    const Bytes goodBucket = fileBytes(wordtest::bucketFile(base));
    auto bucketWith = [&](unsigned at, std::vector<unsigned char> bytes) {
        Bytes b = goodBucket;
        std::copy(bytes.begin(), bytes.end(), b.begin() + at);
        return b;
    };
    // 4 + 5 * 6,549 is exactly this length, so the check of length against count cannot be what
    // refuses the table.
    Bytes longTable(NBWordIndexMgr::kTableBytes + 5, 0);
    longTable[0] = longTable[1] = 0xFF;
    longTable[2] = 0x95; // 6,549 entries
    longTable[3] = 0x19;
    Bytes tooMany(NBWordIndexMgr::kTableBytes, 0);
    tooMany[2] = 0xFF; // 65,535 entries
    tooMany[3] = 0xFF;
    Bytes pastEnd = goodTable;
    // Byte 4 is the low byte of the first entry's block number. Block 9 would start at 9 * 2,048 =
    // 18,432 in a file of 2,048 bytes.
    pastEnd[4] = 9; // block 9 of a one-block file
    // The bucket cases overwrite the header: bytes 0 and 1 are the last item's offset, byte 2 its
    // length, byte 3 the count. Offset 0x07FF is 2,047, where not even a record number fits.
    // Offset 0x07FC with length 0x20 ends at 2,044 + 32 = 2,076. A count of 255 runs far past the
    // two items stored.
    struct Case {
        const char* what;
        Bytes table, bucket;
    } cases[] = {
        {"length not 4 + 5n", Bytes(goodTable.begin(), goodTable.end() - 1), goodBucket},
        {"longer than the table buffer", longTable, goodBucket},
        {"count past the limit", tooMany, goodBucket},
        {"block past the end of the file", pastEnd, goodBucket},
        {"last item past the bucket", goodTable, bucketWith(0, {0xFF, 0x07})},
        {"last item's length past the bucket", goodTable, bucketWith(0, {0xFC, 0x07, 0x20})},
        {"count running past the bucket", goodTable, bucketWith(3, {0xFF})},
        {"no NUL before the end", goodTable, [&] {
             Bytes b(2048, 'z');
             b[0] = 4, b[1] = 0, b[2] = 0, b[3] = 1;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Table and bucket file are both replaced for each case, so no damage carries over from
        // the one before.
        ASSERT_EQ(wordtest::putTable(db(), c.table), 0);
        {
            // The stream closes at the end of this block, so the bytes are written out before the
            // manager reads the file.
            std::ofstream out(wordtest::bucketFile(base), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.bucket.data()), std::streamsize(c.bucket.size()));
        }
        NBEntrySet set(db());
        int32_t rec = 0;
        for (short mode : {NBWordIndexMgr::kSearcher, NBWordIndexMgr::kIndexer}) {
            CVError rc = index().Start(mode);
            // Damage may be met by Start or only by a lookup, and either must answer kReadError.
            // After a failed lookup rec is -1 and the manager can still be stopped.
            if (rc == 0) {
                EXPECT_EQ(index().GetWordBitStr(0, "pear", &set, &rec, eLockNone), cverr::kReadError);
                EXPECT_EQ(rec, -1);
                EXPECT_EQ(index().GetWordBitStr(1, "p", &set, &rec, eLockNone), cverr::kReadError);
                EXPECT_EQ(index().Stop(), 0);
            } else {
                EXPECT_EQ(rc, cverr::kReadError);
                EXPECT_FALSE(index().IsStarted());
            }
            // Both paths must let go of the table record, which putTable locks for update in the
            // next case.
            EXPECT_EQ(db().GetRecordMgr().HowLockedRec(NBWordIndexMgr::kTableRecNo), 0);
        }
    }
}

// At 6,548 buckets a split is refused with 104 before anything is written.
TEST_F(WordIndexTest, FullTableRefusesASplitBeforeWritingAnything) {
    Bytes table{0xFF, 0xFF, 0x94, 0x19};
    Bytes file;
    char w[8];
    // All buckets but the last hold one six-character word, an 11-byte item that ends at 15. Block
    // numbers and words rise together, so the table is in word order.
    for (unsigned i = 0; i + 1 < NBWordIndexMgr::kMaxBuckets; ++i) {
        std::snprintf(w, sizeof w, "a%05u", i);
        Bytes b = wordtest::bucketImage({{int32_t(1), w}});
        file.insert(file.end(), b.begin(), b.end());
        wordtest::putEntry(table, i, 15, w);
    }
    std::vector<std::pair<int32_t, std::string>> last;
    // z000 to z226 make 227 nine-byte items, which fill the last bucket to 2,047.
    for (int i = 0; i < 227; ++i) {
        std::snprintf(w, sizeof w, "z%03d", i);
        last.push_back({1, w});
    }
    Bytes b = wordtest::bucketImage(last);
    file.insert(file.end(), b.begin(), b.end());
    wordtest::putEntry(table, NBWordIndexMgr::kMaxBuckets - 1, 2047, "z000");
    ASSERT_EQ(table.size(), NBWordIndexMgr::kTableBytes);
    ASSERT_EQ(wordtest::putTable(db(), table), 0);
    {
        std::ofstream out(wordtest::bucketFile(base), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    ASSERT_EQ(index().Start(NBWordIndexMgr::kIndexer), 0);
    EXPECT_EQ(index().TableCount(), 6548);
    NBEntrySet set(db());
    int32_t rec = 0;
    // z999 sorts after z226 and belongs in the full last bucket, where only a split could make
    // room.
    EXPECT_EQ(index().GetWordBitStr(NBWordIndexMgr::kLookupAdd, "z999", &set, &rec, eLockNone), cverr::kNotFound);
    EXPECT_EQ(rec, -1);
    // A word that fits elsewhere is still added.
    EXPECT_EQ(index().GetWordBitStr(NBWordIndexMgr::kLookupAdd, "a00001b", &set, &rec, eLockNone), 0);
    ASSERT_EQ(index().Stop(), 0);
    // The table stays the same even after the successful add: bucket 1 now ends at 15 + 12 = 27,
    // still below 512, and its first word is unchanged.
    EXPECT_EQ(wordtest::tableBytes(db()), table);
    const Bytes after = fileBytes(wordtest::bucketFile(base));
    ASSERT_EQ(after.size(), file.size());
    // Only the last bucket is compared, since the added word changed bucket 1.
    EXPECT_TRUE(std::equal(after.end() - 2048, after.end(), file.end() - 2048));
}

// A database object that goes while its word index is started and its key
// phrase holds a result record stops the one and frees the other first.
TEST_F(WordIndexTest, DatabaseGoesWithItsIndexStarted) {
    ASSERT_EQ(wordtest::indexRun(db(), {{"apple", 1}}), 0);
    // With desk closed, the object opened below is the test's only one on this database while it
    // is started as indexer.
    desk.db.Close();
    int32_t phraseRecord = 0;
    {
        // The test calls neither Stop nor Close on this desk, so the stopping and freeing have to
        // come from its destruction at the end of the block.
        auto other = std::make_unique<dbtest::Desk>();
        ASSERT_EQ(dbtest::open(other->db, base, "Carla"), 0);
        ASSERT_EQ(other->db.GetWordIndexMgr().Start(NBWordIndexMgr::kIndexer), 0);
        ASSERT_EQ(other->db.GetKeyPhrase().AllocKeyPhraseRecord(), 0);
        phraseRecord = other->db.GetKeyPhrase().ResultRecord();
        ASSERT_GT(phraseRecord, 0);
    }
    ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
    EXPECT_EQ(db().GetRecordMgr().HowLockedRec(NBWordIndexMgr::kTableRecNo), 0);
    EXPECT_TRUE(wordtest::indexAgrees(db(), {{"apple", {1}}}, {"a"}));
    NBEntrySet set(db());
    EXPECT_NE(set.ReadAll(phraseRecord, 0), 0); // freed
}

} // namespace
