// The word index between workstations: a searcher that meets the indexer, and
// an indexer killed at each write of a split.
#include <gtest/gtest.h>

#include "tests/storage/crash_support.h"
#include "tests/support/testlistener.h"
#include "tests/views/wordindex_support.h"

namespace {

using wordtest::Model;

class WordIndexProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = place.base();
        dbtest::Desk maker;
        ASSERT_EQ(dbtest::create(maker.db, base, false, "Carla"), 0);
        ASSERT_EQ(wordtest::indexRun(maker.db, wordtest::fullBucketWords()), 0);
        maker.db.Close();
        for (const auto& [w, member] : wordtest::fullBucketWords()) model[w].insert(member);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const std::string& f : dbtest::storeFiles("org")) out.push_back(place.dir.file(f));
        out.push_back(wordtest::bucketFile(base));
        return out;
    }

    dbtest::MemoryTempDir onMemory;
    cvtest::ScriptedAlertSink sink;
    dbtest::Place place;
    std::string base;
    Model model;
};

// An alert sink that tells the parent when the wait question comes and
// answers only once the parent lets it.
class WaitingSink : public cvtest::ScriptedAlertSink {
public:
    WaitingSink(cvtest::Workstation& ws, int button) : ws_(ws), button_(button) {}
    int Show(const std::string& text, const std::string* caption, unsigned style) override {
        cvtest::ScriptedAlertSink::Show(text, caption, style);
        ws_.signal('a');
        ws_.waitParent();
        return button_;
    }

private:
    cvtest::Workstation& ws_;
    int button_;
};

// A searcher meeting the indexer sends one kind-4 notice to every user, asks
// Retry/Cancel, and searches once the indexer is done (Retry) or gives up
// with 203 (Cancel).
TEST_F(WordIndexProcessTest, SearcherMeetingTheIndexerNotifiesOnceAndAsks) {
    for (int button : {kernel::kIdRetry, kernel::kIdCancel}) {
        SCOPED_TRACE(button);
        dbtest::Desk indexer;
        ASSERT_EQ(dbtest::open(indexer.db, base, "Carla"), 0);
        ASSERT_EQ(indexer.db.GetWordIndexMgr().Start(NBWordIndexMgr::kIndexer), 0);
        cvtest::Workstation searcher([&](cvtest::Workstation& ws) {
            cvtest::ManualClock clock; // the lock waits take no time
            WaitingSink asked(ws, button);
            dbtest::Desk desk;
            if (dbtest::open(desk.db, base, "Carla")) return 10;
            NBWordIndexMgr& index = desk.db.GetWordIndexMgr();
            const CVError rc = index.Start(NBWordIndexMgr::kSearcher);
            if (desk.listener.sent.size() != 1) return 11;
            const stMessageData& notice = desk.listener.sent[0];
            if (notice.kind != eNetWordIndexWanted || notice.databaseId != desk.db.DatabaseId()) return 12;
            for (unsigned char u : notice.users)
                if (u != 0xFF) return 13;
            if (asked.alerts.size() != 1) return 14;
            if (asked.alerts[0].text != "Cannot search now because another user is indexing this database." ||
                asked.alerts[0].caption != "nimbalostring" ||
                asked.alerts[0].style != (kernel::kMbRetryCancel | kernel::kMbIconStop))
                return 15;
            if (button == kernel::kIdCancel) return rc == cverr::kInUse && !index.IsStarted() ? 0 : 16;
            if (rc) return 17;
            NBEntrySet set(desk.db);
            int32_t rec = 0;
            if (index.GetWordBitStr(0, "m100", &set, &rec, eLockNone) || !set.IsMember(51)) return 18;
            if (index.Stop()) return 19;
            return 0;
        });
        ASSERT_EQ(searcher.waitChild(), 'a');
        // The searcher asks while the indexer still holds the table.
        ASSERT_EQ(indexer.db.GetWordIndexMgr().Stop(), 0);
        searcher.release();
        EXPECT_EQ(searcher.join(), 0);
        indexer.db.Close();
    }
}

// A searcher holding the table keeps the indexer out: its exclusive lock is
// refused and the update lock it took is let go again.
TEST_F(WordIndexProcessTest, IndexerWaitsForTheSearchers) {
    dbtest::Desk reader;
    ASSERT_EQ(dbtest::open(reader.db, base, "Carla"), 0);
    ASSERT_EQ(reader.db.GetWordIndexMgr().Start(NBWordIndexMgr::kSearcher), 0);
    cvtest::Workstation indexer([&](cvtest::Workstation&) {
        dbtest::Desk desk;
        if (dbtest::open(desk.db, base, "Carla")) return 10;
        desk.db.GetRecordMgr().SlotFile().SetLockMode(CVFile::kLockNoWait);
        const CVError rc = desk.db.GetWordIndexMgr().Start(NBWordIndexMgr::kIndexer);
        desk.db.GetRecordMgr().SlotFile().ClearLockMode();
        if (rc != cverr::kInUse) return 11;
        if (desk.db.GetRecordMgr().HowLockedRec(NBWordIndexMgr::kTableRecNo) != 0) return 12;
        return desk.db.GetWordIndexMgr().IsStarted() ? 13 : 0;
    });
    EXPECT_EQ(indexer.join(), 0);
    ASSERT_EQ(reader.db.GetWordIndexMgr().Stop(), 0);
}

// The indexer killed after each write of a split: the words indexed before
// are all found with their entries, and running the indexer again gives the
// index of a run that was never cut short.
TEST_F(WordIndexProcessTest, SplitKilledAtEveryWriteLosesNoWord) {
    crashtest::Template start(files());
    Model after = model;
    after["m001"].insert(500);
    after["m451"].insert(501);
    after["m300a"].insert(502);
    const std::vector<std::string> prefixes = {"m", "m0", "m2", "m45", "m30"};
    int k = 1;
    for (; k < 400; ++k) {
        SCOPED_TRACE(k);
        start.restore();
        cvtest::Workstation dying([&](cvtest::Workstation&) {
            dbtest::Desk desk;
            if (dbtest::open(desk.db, base, "Carla")) return 10;
            kernel::KillAfterWrites(k);
            const CVError rc = wordtest::indexRun(desk.db, {{"m001", 500}});
            kernel::KillAfterWrites(0);
            desk.db.Close();
            return rc ? 11 : 0;
        });
        const int status = dying.join();
        ASSERT_TRUE(status == -1 || status == 0) << status;
        dbtest::Desk desk;
        ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
        Model before = model;
        ASSERT_TRUE(wordtest::indexAgrees(desk.db, before, {"m2", "m4", "m45"}));
        // The indexer again, and words on both sides of the split.
        ASSERT_EQ(wordtest::indexRun(desk.db, {{"m001", 500}, {"m451", 501}, {"m300a", 502}}), 0);
        ASSERT_TRUE(wordtest::indexAgrees(desk.db, after, prefixes));
        desk.db.Close();
        if (status == 0) break;
    }
    RecordProperty("write_points", k);
    EXPECT_GT(k, 5);
    EXPECT_LT(k, 400);
}

} // namespace
