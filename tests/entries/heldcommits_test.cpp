// Commits held on a database open to this process alone (what a rebuild
// fills its new database under): saves, changes and deletes commit nothing
// and journal nothing until the release, which commits everything once and
// says whether the disk took it; the stores then agree with what the
// entries say, as after the same work committed operation by operation.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

class HeldCommits : public SaveFixture {
protected:
    // The fixture's database again, open to this workstation alone.
    void reopenAlone() {
        db().Close();
        ASSERT_EQ(dbtest::open(desk.db, base, "Carla", 1, CVFile::kShareExclusive), 0);
    }

    // Entries of several kinds saved, some changed, some deleted; the
    // texts of those left.
    std::set<std::string> work(int count) {
        std::mt19937 rng(11);
        const short sales = sharedCategory("Sales");
        std::vector<int32_t> recs;
        for (int i = 0; i < count; ++i) {
            const std::string text = "held " + std::to_string(i);
            const int32_t rec = i % 3 == 0 ? saveNew(eEntrySchedule, text,
                                                     [&](NBEntry& e) {
                                                         randomMeeting(e, text, un_date_time::Make(1995, 3, 14, 600),
                                                                       rng);
                                                     })
                                           : saveNew(i % 2 ? eEntryTask : eEntryNote, text, [&](NBEntry& e) {
                                                 WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales), true);
                                             });
            EXPECT_GT(rec, 0) << text;
            recs.push_back(rec);
        }
        std::set<std::string> left;
        for (int i = 0; i < count; ++i) {
            const std::string text = "held " + std::to_string(i);
            if (i % 5 == 1) {
                EXPECT_EQ(remove(recs[size_t(i)]), 0) << text;
            } else if (i % 4 == 2) {
                EXPECT_EQ(change(recs[size_t(i)], [&](NBEntry& e) { setText(e, text + " changed"); }), 0) << text;
                left.insert(text + " changed");
            } else {
                left.insert(text);
            }
        }
        return left;
    }

    // The names of the files committed while it is watched, but the alarm
    // file's: that file commits its own writes (an alarm made or changed),
    // held or not.
    struct CommitsSeen {
        CommitsSeen() { kernel::ObserveCalls(note, &names); }
        ~CommitsSeen() { kernel::ObserveCalls(nullptr, nullptr); }
        static void note(kernel::FaultOp op, int handle, void* context) {
            if (op != kernel::FaultOp::Commit) return;
            char path[512];
            const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(handle)).c_str(), path, sizeof path - 1);
            if (n <= 0) return;
            const std::string name = std::filesystem::path(std::string(path, size_t(n))).filename();
            if (name.rfind("org.alr", 0) != 0) static_cast<std::set<std::string>*>(context)->insert(name);
        }
        std::set<std::string> names;
    };

    static std::set<std::string> texts(NBDatabase& db) {
        std::set<std::string> out;
        for (const auto& [rec, e] : storedEntries(db))
            if (e.fixed.type != eEntryMessage) out.insert(e.text);
        return out;
    }
};

TEST_F(HeldCommits, NothingIsCommittedOrJournaledUntilTheReleaseCommitsItAll) {
    reopenAlone();
    ASSERT_NE(db().Journal(), nullptr);
    ASSERT_EQ(db().HoldCommits(true), 0);
    EXPECT_EQ(db().Journal(), nullptr);
    std::set<std::string> left;
    {
        CommitsSeen seen;
        left = work(24);
        EXPECT_TRUE(seen.names.empty()) << *seen.names.begin();
    }
    {
        CommitsSeen seen;
        ASSERT_EQ(db().HoldCommits(false), 0);
        EXPECT_EQ(seen.names, (std::set<std::string>{"org.bfl", "org.bvl", "org.efl", "org.evl", "org.ewl", "org.gfl",
                                                     "org.gvl", "org.pfl", "org.pvl"}));
    }
    EXPECT_NE(db().Journal(), nullptr);
    // Nothing is left to commit.
    const long released = kernel::CommitsMade();
    EXPECT_EQ(db().Flush(), 0);
    EXPECT_EQ(kernel::CommitsMade(), released);
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_TRUE(slotsAgree(db()));
    EXPECT_TRUE(setsAgree(db()));
    EXPECT_EQ(texts(db()), left);
    db().Close();
    Workstation other;
    ASSERT_EQ(other.Open(base, "Bruno"), 0);
    EXPECT_EQ(texts(other.db()), left);
    EXPECT_TRUE(indexesAgree(other.db()));
}

TEST_F(HeldCommits, ADatabaseOthersCanOpenKeepsCommittingEachOperation) {
    EXPECT_EQ(db().HoldCommits(true), cverr::kWrongState);
    EXPECT_NE(db().Journal(), nullptr);
    const long before = kernel::CommitsMade();
    EXPECT_GT(saveNew(eEntryNote, "shared"), 0);
    EXPECT_GT(kernel::CommitsMade(), before);
}

TEST_F(HeldCommits, AReleaseTheDiskRefusesFails) {
    reopenAlone();
    ASSERT_EQ(db().HoldCommits(true), 0);
    EXPECT_GT(saveNew(eEntryNote, "refused"), 0);
    kernel::InjectFault(kernel::FaultOp::Commit, EIO, -1);
    EXPECT_NE(db().HoldCommits(false), 0);
    kernel::ClearFaults();
}

TEST_F(HeldCommits, ClosingWhileHeldCommitsEverything) {
    reopenAlone();
    ASSERT_EQ(db().HoldCommits(true), 0);
    const std::set<std::string> left = work(9);
    const long before = kernel::CommitsMade();
    db().Close();
    EXPECT_GT(kernel::CommitsMade(), before);
    ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
    EXPECT_EQ(texts(db()), left);
    EXPECT_TRUE(setsAgree(db()));
}

} // namespace
