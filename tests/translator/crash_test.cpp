// A translation cut off at each of its writes (the workstation switched
// off): another process then finds the old database as it was and nothing
// under the new name that opens as a database; a translation run again
// afterwards succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/kernel/kfault.h"
#include "tests/translator/v1database.h"
#include "translator/xlengine.h"

namespace xltest {
namespace {

// Notes the number of writes made when the final phase begins.
class PhaseWrites : public CVTaskFeedbackProtocol {
public:
    PhaseWrites() : CVTaskFeedbackProtocol(0, 0) {}
    long finalAt = 0;

protected:
    short TrackPhase(const char* caption, short, short) override {
        if (caption && std::string(caption) == "Final") finalAt = kernel::WritesMade();
        return 0;
    }
};

class TranslationCrash : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(kClockYear, kClockMonth, kClockDay, 9, 30);
        v1.write(place);
        for (auto& e : std::filesystem::directory_iterator(place.dir.path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("Old", 0) == 0) old[name] = ReadFile(e.path().string());
        }
    }
    CVError translate(CVTaskFeedbackProtocol* feedback = nullptr) {
        xlate::CVTranslateV10 engine(v1.oldBase, place.base("new"), feedback);
        engine.SetPasswordAsker([](int, const char*, unsigned char*) { return short(0); });
        return engine.translate();
    }
    // The files of the new database, under its name or the working one.
    std::vector<std::string> newFiles() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(place.dir.path()))
            if (e.path().filename().string().rfind("new", 0) == 0) out.push_back(e.path().filename().string());
        return out;
    }
    void removeNewFiles() const {
        for (const std::string& f : newFiles()) std::filesystem::remove(place.dir.file(f));
    }

    dbtest::Place place;
    cvtest::ScriptedAlertSink sink;
    cvtest::ManualClock clock;
    V1Database v1;
    std::map<std::string, Bytes> old;
};

TEST_F(TranslationCrash, KilledAtEachWriteLeavesTheOldDatabaseAndNoNewOneThatOpens) {
    // How many writes a whole translation makes.
    PhaseWrites counter;
    const long before = kernel::WritesMade();
    ASSERT_EQ(translate(&counter), 0);
    const long writes = kernel::WritesMade() - before;
    const long ownWrites = counter.finalAt - before;
    ASSERT_GT(ownWrites, 20);
    ASSERT_GT(writes, ownWrites);
    removeNewFiles();

    // Every write up to the final conversion is a kill point (the copies,
    // the entry and record phases, the patch and the final open); through
    // the conversion, whose store code is crash-tested on its own, every
    // fifth, and the last.
    std::vector<long> points;
    for (long n = 1; n <= writes; ++n)
        if (n <= ownWrites || n % 5 == 0 || n == writes) points.push_back(n);
    for (long n : points) {
        SCOPED_TRACE("killed after write " + std::to_string(n) + " of " + std::to_string(writes));
        cvtest::Workstation child([&](cvtest::Workstation&) {
            kernel::KillAfterWrites(n);
            translate();
            kernel::KillAfterWrites(0);
            return 3; // not killed
        });
        ASSERT_EQ(child.join(), -1);
        for (const auto& [name, bytes] : old) ASSERT_EQ(ReadFile(place.dir.file(name)), bytes) << name;
        // The slots file takes the new name last of all: without it nothing
        // opens, and it never has the name before the translation is done.
        ASSERT_FALSE(std::filesystem::exists(place.base("new") + ".gfl"));
        dbtest::Desk desk;
        ASSERT_NE(dbtest::open(desk.db, place.base("new"), "Supervisor"), 0);
        desk.db.Close();
        removeNewFiles();
    }

    // Files a cut-off run left under the working name do not stand in the
    // way of the next run.
    {
        cvtest::Workstation child([&](cvtest::Workstation&) {
            kernel::KillAfterWrites(writes / 2);
            translate();
            return 3;
        });
        ASSERT_EQ(child.join(), -1);
    }
    ASSERT_FALSE(newFiles().empty());
    const CVError rc = translate();
    EXPECT_NE(rc, 0) << "the working files of the run cut off are still there";
    EXPECT_TRUE(newFiles().empty()) << "and the failure takes them away";
    sink.alerts.clear();
    ASSERT_EQ(translate(), 0);
    dbtest::Desk desk;
    ASSERT_EQ(dbtest::open(desk.db, place.base("new"), "Supervisor"), 0);
    ExpectTranslatedEntries(desk.db);
    desk.db.Close();
}

} // namespace
} // namespace xltest
