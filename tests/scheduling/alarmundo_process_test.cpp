// Putting a user's alarms back after a failed save while another workstation
// changes the same user's list: the other workstation's alarms keep their
// ring. Each workstation is a process of its own, stepped through pipes.
#include <gtest/gtest.h>

#include <functional>

#include "db/scheduling/alarmundo.h"
#include "tests/scheduling/alarm_walker.h"
#include "tests/support/testsupport.h"

namespace {

using alarmtest::at;
using alarmtest::makeAlarm;

constexpr short kUser = 2;
constexpr int32_t kSaved = 500; // the entry whose save fails

class AlarmUndoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(1994, 6, 15, 10, 0);
        spec = CVFileSpec(dir.file("org.gfl").c_str());
    }
    stAlarmFileUserHeader header() {
        // Straight from the file.
        const auto bytes = storagetest::fileBytes(dir.file("org.alr"));
        return stAlarmFileUserHeader::Decode(bytes.data() + CVAlarmFile::userHeaderOffset(kUser));
    }
    // A save of kSaved that changes the user's alarm and then fails: the
    // snapshot taken, the other workstation's change made by `other` in a
    // process of its own, the save's alarm added, then everything put back.
    void failedSaveAround(const std::function<int()>& other) {
        CVAlarmSnapshot undo(spec);
        ASSERT_EQ(undo.Take(kUser, kSaved), 0);
        cvtest::Workstation ws([&](cvtest::Workstation&) { return other(); });
        ASSERT_EQ(ws.join(), 0);
        CVAlarmFile file(spec);
        stAlarmFileEntry mine = makeAlarm(kSaved, at(1994, 6, 20, 600));
        ASSERT_EQ(file.AddAlarm(kUser, &mine, nullptr), 0);
        undo.TakeAfter();
        ASSERT_EQ(undo.Restore(), 0);
        stAlarmFileEntry a;
        EXPECT_EQ(file.FetchAlarm(kUser, kSaved, &a), cverr::kNotFound);
    }

    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink sink;
    cvtest::TempDir dir;
    CVFileSpec spec;
};

// Another workstation adds an alarm that rings before any other while the
// save is under way: after the save is put back, the user's next ring is
// that alarm's, not the one the list had before both.
TEST_F(AlarmUndoProcessTest, AnAlarmAddedMeanwhileKeepsItsRing) {
    CVAlarmFile file(spec);
    stAlarmFileEntry later = makeAlarm(700, at(1994, 6, 30, 600));
    ASSERT_EQ(file.AddAlarm(kUser, &later, nullptr), 0);
    const CVFileSpec s = spec;
    failedSaveAround([s] {
        CVAlarmFile other(s);
        stAlarmFileEntry soon = makeAlarm(600, at(1994, 6, 16, 480));
        int changed = 0;
        if (other.AddAlarm(kUser, &soon, &changed) || !changed) return 1;
        return 0;
    });
    stAlarmFileEntry a;
    EXPECT_EQ(file.FetchAlarm(kUser, 600, &a), 0);
    EXPECT_EQ(file.FetchAlarm(kUser, 700, &a), 0);
    EXPECT_EQ(header().nextRing.value, at(1994, 6, 16, 480).value);
}

// Another workstation takes out the alarm that rings next while the save is
// under way: the user's next ring is not left on an alarm that is gone.
TEST_F(AlarmUndoProcessTest, AnAlarmTakenOutMeanwhileNoLongerRings) {
    CVAlarmFile file(spec);
    stAlarmFileEntry soon = makeAlarm(600, at(1994, 6, 16, 480));
    ASSERT_EQ(file.AddAlarm(kUser, &soon, nullptr), 0);
    stAlarmFileEntry later = makeAlarm(700, at(1994, 6, 30, 600));
    ASSERT_EQ(file.AddAlarm(kUser, &later, nullptr), 0);
    ASSERT_EQ(file.Rescan(kUser, nullptr), 0);
    ASSERT_EQ(header().nextRing.value, at(1994, 6, 16, 480).value);
    const CVFileSpec s = spec;
    failedSaveAround([s] {
        CVAlarmFile other(s);
        return int(other.DeleteAlarm(kUser, 600));
    });
    stAlarmFileEntry a;
    EXPECT_EQ(file.FetchAlarm(kUser, 600, &a), cverr::kNotFound);
    const stAlarmFileUserHeader h = header();
    EXPECT_EQ(h.nextRing.value, at(1994, 6, 30, 600).value);
    ASSERT_EQ(file.GetNextRingInfo(kUser, &a), 0);
    EXPECT_EQ(a.entry, 700);
}

// Nobody else changes the list: the header is put back exactly as it was.
TEST_F(AlarmUndoProcessTest, AloneTheHeaderIsPutBackAsItWas) {
    CVAlarmFile file(spec);
    stAlarmFileEntry later = makeAlarm(700, at(1994, 6, 30, 600));
    ASSERT_EQ(file.AddAlarm(kUser, &later, nullptr), 0);
    const stAlarmFileUserHeader before = header();
    failedSaveAround([] { return 0; });
    const stAlarmFileUserHeader after = header();
    EXPECT_EQ(after.nextRing.value, before.nextRing.value);
    EXPECT_EQ(after.nextAlarm, before.nextAlarm);
    EXPECT_EQ(after.firstAlarm, before.firstAlarm);
}

} // namespace
