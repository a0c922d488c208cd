// Several workstations on one alarm file: each is a process of its own,
// stepped through pipes, so that no result depends on timing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/scheduling/alrmfile.h"
#include "tests/scheduling/alarm_walker.h"
#include "tests/support/testsupport.h"

namespace {

using alarmtest::at;
using alarmtest::Bytes;
using alarmtest::makeAlarm;
using alarmtest::weekly;
using storagetest::fileBytes;
using UserEntry = std::pair<int, int32_t>;


class AlarmProcessTest : public ::testing::Test {
protected:
    // Lock waits pass on this clock at once (a pause moves it on), so the
    // workstations contend for the locks as fast as the system lets them.
    void SetUp() override { clock.set(1994, 6, 15, 10, 0); }

    static void writePairs(const std::string& path, const std::set<UserEntry>& pairs) {
        std::ofstream out(path);
        for (const auto& [u, e] : pairs) out << u << " " << e << "\n";
    }
    static std::set<UserEntry> readPairs(const std::string& path) {
        std::set<UserEntry> pairs;
        std::ifstream in(path);
        for (int u; in >> u;) {
            int32_t e = 0;
            in >> e;
            pairs.insert({u, e});
        }
        return pairs;
    }
    // Every (user, entry) of every list.
    static std::set<UserEntry> inFile(const std::string& path, const alarmtest::Walk& w) {
        std::set<UserEntry> pairs;
        Bytes b = fileBytes(path);
        for (const auto& [u, records] : w.lists)
            for (int32_t e : w.entries(b, u)) pairs.insert({u, e});
        return pairs;
    }

    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink sink;
};

// Workstations that find no alarm file and add their first alarms at the same
// moment all keep them: none makes the file again over another's.
TEST_F(AlarmProcessTest, WorkstationsMakingTheFileAtOnceKeepEveryAlarm) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        cvtest::TempDir dir;
        CVFileSpec db(dir.file("org.gfl").c_str());
        std::vector<std::unique_ptr<cvtest::Workstation>> ws;
        for (int who = 1; who <= 3; ++who)
            ws.push_back(std::make_unique<cvtest::Workstation>([&db, who](cvtest::Workstation& me) {
                me.waitParent();
                CVAlarmFile f(db);
                stAlarmFileEntry a = makeAlarm(100 + who, at(1994, 6, 20, 0));
                return static_cast<int>(f.AddAlarm(static_cast<short>(who % 2), &a, nullptr));
            }));
        for (auto& w : ws) w->release();
        for (auto& w : ws) EXPECT_EQ(w->join(), 0);
        std::string path = dir.file("org.alr");
        alarmtest::Walk walk = alarmtest::walkAlarmFile(fileBytes(path));
        ASSERT_TRUE(walk.ok) << walk.problem;
        EXPECT_EQ(inFile(path, walk), (std::set<UserEntry>{{0, 102}, {1, 101}, {1, 103}}));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

TEST_F(AlarmProcessTest, EachWorkstationSeesTheOthersChangesAtItsNextFetch) {
    cvtest::TempDir dir;
    CVFileSpec db(dir.file("org.gfl").c_str());
    cvtest::Workstation other([&db](cvtest::Workstation& me) {
        CVAlarmFile f(db);
        me.waitParent(); // the parent added entry 7 for user 0
        stAlarmFileEntry out;
        if (f.FetchAlarm(0, 7, &out) != 0 || out.entry != 7) return 1;
        if (f.SnoozeAlarm(0, 7, 30)) return 2;
        stAlarmFileEntry mine = makeAlarm(8, at(1994, 6, 18, 0));
        if (f.AddAlarm(0, &mine, nullptr)) return 3;
        me.signal('s');
        me.waitParent(); // the parent deleted entry 8
        if (f.FetchAlarm(0, 8, &out) != 104) return 4;
        return 0;
    });
    CVAlarmFile f(db);
    stAlarmFileEntry a = makeAlarm(7, at(1994, 6, 17, 0));
    ASSERT_EQ(f.AddAlarm(0, &a, nullptr), 0);
    other.release();
    ASSERT_EQ(other.waitChild(), 's');
    stAlarmFileEntry out;
    ASSERT_EQ(f.FetchAlarm(0, 7, &out), 0);
    EXPECT_EQ(out.State(), eAlarmSnoozed);
    EXPECT_EQ(out.ring, at(1994, 6, 15, 630));
    ASSERT_EQ(f.FetchAlarm(0, 8, &out), 0);
    ASSERT_EQ(f.DeleteAlarm(0, 8), 0);
    other.release();
    EXPECT_EQ(other.join(), 0);
}

// Four workstations add, snooze, end and delete alarms of two shared users and
// of one user each, all at once. Afterwards every list is a list, no record is
// in two, nothing is lost, and each sees what the others kept.
TEST_F(AlarmProcessTest, FourWorkstationsChangingListsAtOnceKeepEveryListWhole) {
    cvtest::TempDir dir;
    CVFileSpec db(dir.file("org.gfl").c_str());
    const std::string path = dir.file("org.alr");
    constexpr int kWorkstations = 4, kOps = 60;
    auto keptFile = [&dir](int who) { return dir.file("kept-" + std::to_string(who) + ".txt"); };

    auto body = [&](int who, cvtest::Workstation& me) {
        me.waitParent();
        int failures = 0;
        std::set<UserEntry> kept;
        std::set<int32_t> weeklyOnes;
        unsigned seed = 977u * static_cast<unsigned>(who);
        auto rnd = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) & 0xFFFF;
        };
        const short users[3] = {0, 1, static_cast<short>(10 + who)};
        for (int i = 0; i < kOps; ++i) {
            CVAlarmFile f(db); // one object per operation, as the engine uses it
            unsigned r = rnd();
            if (kept.empty() || r % 4 == 0) {
                short u = users[rnd() % 3];
                int32_t e = who * 10000 + i;
                bool recurring = rnd() % 2;
                stAlarmFileEntry a =
                    recurring ? makeAlarm(e, at(1994, 6, 15, 600 + i), weekly(0x08), at(2099, 12, 31, 1440))
                              : makeAlarm(e, at(1994, 6, 16, 600 + i));
                if (f.AddAlarm(u, &a, nullptr)) ++failures;
                kept.insert({u, e});
                if (recurring) weeklyOnes.insert(e);
                continue;
            }
            auto it = kept.begin();
            std::advance(it, static_cast<long>(rnd() % kept.size()));
            auto [u, e] = *it;
            stAlarmFileEntry out;
            switch (r % 4) {
            case 1:
                if (f.SnoozeAlarm(static_cast<short>(u), e, static_cast<short>(rnd() % 3000))) ++failures;
                if (f.FetchAlarm(static_cast<short>(u), e, &out) || out.State() != eAlarmSnoozed) ++failures;
                break;
            case 2: {
                int forGood = rnd() % 2;
                if (f.EndAlarm(static_cast<short>(u), e, forGood, 101)) ++failures;
                CVError rc = f.FetchAlarm(static_cast<short>(u), e, &out);
                if (!forGood && weeklyOnes.count(e)) {
                    if (rc || out.State() != eAlarmEnded) ++failures;
                } else {
                    if (rc != 104) ++failures;
                    kept.erase(it);
                }
                break;
            }
            default:
                if (f.DeleteAlarm(static_cast<short>(u), e)) ++failures;
                if (f.FetchAlarm(static_cast<short>(u), e, &out) != 104) ++failures;
                kept.erase(it);
                break;
            }
        }
        writePairs(keptFile(who), kept);
        me.signal('d');
        me.waitParent();
        // Everything the others kept is there at this workstation's next fetch.
        CVAlarmFile f(db);
        for (int other = 1; other <= kWorkstations; ++other)
            for (const auto& [u, e] : readPairs(keptFile(other))) {
                stAlarmFileEntry out;
                if (f.FetchAlarm(static_cast<short>(u), e, &out) || out.entry != e) ++failures;
            }
        return failures > 100 ? 100 : failures;
    };

    std::vector<std::unique_ptr<cvtest::Workstation>> ws;
    for (int who = 1; who <= kWorkstations; ++who)
        ws.push_back(std::make_unique<cvtest::Workstation>(
            [&body, who](cvtest::Workstation& me) { return body(who, me); }));
    for (auto& w : ws) w->release();
    for (auto& w : ws) EXPECT_EQ(w->waitChild(), 'd');

    // All are between their two steps: the file is at rest.
    alarmtest::Walk walk = alarmtest::walkAlarmFile(fileBytes(path));
    EXPECT_TRUE(walk.ok) << walk.problem;
    EXPECT_TRUE(walk.inNoList.empty());
    std::set<UserEntry> expected;
    for (int who = 1; who <= kWorkstations; ++who) {
        auto kept = readPairs(keptFile(who));
        expected.insert(kept.begin(), kept.end());
    }
    EXPECT_EQ(inFile(path, walk), expected);
    EXPECT_FALSE(expected.empty());

    for (auto& w : ws) w->release();
    for (auto& w : ws) EXPECT_EQ(w->join(), 0);
}

} // namespace
