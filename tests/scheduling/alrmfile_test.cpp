// The alarm file on one workstation: its bytes, its locks, its lists, ringing,
// snoozing and ending alarms, damaged files and failing system calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "db/cvdb.h"
#include "db/scheduling/alrmfile.h"
#include "db/storage/coder.h"
#include "platform/kernel/kfault.h"
#include "tests/scheduling/alarm_walker.h"
#include "tests/support/testsupport.h"

namespace {

using alarmtest::at;
using alarmtest::Bytes;
using alarmtest::i32At;
using alarmtest::makeAlarm;
using alarmtest::weekly;
using storagetest::fileBytes;
using storagetest::le32;
using storagetest::patch;

// Turns a clock time into the minute of the day that at() takes: hm(11, 30) is 690. The end of a
// day is written as a plain 1440 beside it, since midnight at the end of a day and minute 0 of the
// next are different values here.
constexpr unsigned hm(unsigned h, unsigned m) { return h * 60 + m; }

// An alarm file that never waits for a lock: on one workstation nothing else
// holds one, so a lock an operation left behind refuses the next call at once
// instead of hanging it.
class Alarms : public CVAlarmFile {
public:
    explicit Alarms(const CVFileSpec& db) : CVAlarmFile(db) { SetLockMode(kLockNoWait); }
};

class AlarmFileTest : public ::testing::Test {
protected:
    // The cases are worked out against this clock: "now" is minute 600 of a Wednesday, so weekly
    // rules, past rings and the one-day limit of a rescan all depend on it. The database itself is
    // not created; its name alone decides that the alarm file is org.alr in the same directory.
    void SetUp() override {
        clock.set(1994, 6, 15, 10, 0); // a Wednesday
        db.SetFullPath(dir.file("org.gfl").c_str());
        path = dir.file("org.alr");
    }
    // An ASSERT that fails leaves a test body at once, before the test's own ClearFaults, so an
    // injected fault is also cleared here, where it cannot reach the next test.
    void TearDown() override { kernel::ClearFaults(); }

    // A failed ASSERT in here ends this helper but not the test that called it; the test goes on
    // without the alarm. The changed flag is dropped, so tests that care about it call AddAlarm
    // themselves.
    void add(CVAlarmFile& f, short user, const stAlarmFileEntry& a) {
        int changed = 0;
        ASSERT_EQ(f.AddAlarm(user, &a, &changed), 0);
    }
    // Reads the bytes from disk each time, so it shows what the operations wrote and not what an
    // open object remembers. Strict is switched off in the test of failing calls, where an add can
    // stop between two of its writes.
    alarmtest::Walk walk(bool strict = true) { return alarmtest::walkAlarmFile(fileBytes(path), strict); }
    // The entries come in list order, head first, so the latest alarm added to a user is in front.
    std::vector<int32_t> entries(short user) { return walk().entries(fileBytes(path), user); }
    // User 0 is a real user, so "no user lock" is told by -1 and not by 0.
    static void expectNothingHeld(const CVAlarmFile& f) {
        EXPECT_EQ(f.LocksHeld(), 0);
        EXPECT_FALSE(f.HeaderLockHeld());
        EXPECT_EQ(f.UserLockHeld(), -1);
    }

    // Declared first and so destroyed last, after the other members of the fixture.
    cvtest::TempDir dir;
    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink sink;
    CVFileSpec db;
    std::string path;
};

// With no file, calls whose aim is already met (delete, end, purge, set a ring) return 0, while
// those that must find an alarm return 104; snoozing belongs to the second group. The empty
// directory at the end proves that none of them created the file on the way.
TEST_F(AlarmFileTest, WithoutAFileOnlyAddingMakesOne) {
    Alarms f(db);
    EXPECT_EQ(f.FileSpec().FullPath(), path);
    stAlarmFileEntry out;
    // Starts at an unlikely value, so the later comparison with EndOfTime passes only if Rescan
    // fills in its result even though it returns 104.
    un_date_time next(5);
    EXPECT_EQ(f.DeleteAlarm(3, 7), 0);
    EXPECT_EQ(f.DeleteUser(3), 0);
    EXPECT_EQ(f.EndAlarm(3, 7, 0, 101), 0);
    EXPECT_EQ(f.SetNewRingDateTime(3, 7, at(1994, 6, 16, 0)), 0);
    EXPECT_EQ(f.PurgeAlarmsBeforeDateTime(3, at(1994, 6, 14, 0)), 0);
    EXPECT_EQ(f.FetchAlarm(3, 7, &out), 104);
    EXPECT_EQ(f.FetchUncertainAlarm(3, &out), 104);
    EXPECT_EQ(f.SnoozeAlarm(3, 7, 5), 104);
    EXPECT_EQ(f.GetNextRingInfo(3, &out), 104);
    EXPECT_EQ(f.Rescan(3, &next), 104);
    EXPECT_EQ(next, CVDate::EndOfTime);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(AlarmFileTest, AddingMakesTheFileInItsLayout) {
    stAlarmFileEntry a = makeAlarm(42, at(1994, 6, 15, hm(11, 30)), weekly(0x08),
                                   at(1994, 12, 31, 1440), "Budget meeting");
    {
        // The block closes the alarm file before the test lists the directory and reads the bytes.
        Alarms f(db);
        int changed = -1;
        ASSERT_EQ(f.AddAlarm(5, &a, &changed), 0);
        EXPECT_EQ(changed, 1);
    }
    // Nothing but the alarm file is left beside the database.
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"org.alr"});

    Bytes b = fileBytes(path);
    // The fixed part is a 4-byte head of the free list and 720 user headers of 12 bytes: 4 + 720 *
    // 12 = 8644. Records of 127 bytes follow, so record n starts at 8644 + 127 * n.
    ASSERT_EQ(b.size(), 8644u + 127u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // A user header without alarms: four bytes of next ring, then -1 for the next-alarm record and
    // -1 for the head of the list.
    const Bytes empty{0xA0, 0xFD, 0x3C, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The first and last users and both neighbours of user 5, so a header written one place off
    // would show.
    for (int u : {0, 4, 6, 719}) {
        SCOPED_TRACE(u);
        EXPECT_EQ(Bytes(b.begin() + 4 + 12 * u, b.begin() + 16 + 12 * u), empty);
    }
    // User 5: the alarm's ring as the next ring, the next-alarm field left
    // alone, the list's head record 0.
    const Bytes ring = le32(static_cast<int32_t>(a.ring.value));
    Bytes user5 = ring;
    for (auto x : le32(-1)) user5.push_back(x);
    for (auto x : le32(0)) user5.push_back(x);
    // User u's header starts at 4 + 12 * u, which for user 5 is 64, and ends before byte 76.
    EXPECT_EQ(Bytes(b.begin() + 64, b.begin() + 76), user5);

    // Offsets within the record: link to the next record at 0, ring at 8, state and rule at 12,
    // upper bound at 16, entry at 20, initial ring at 24, a name at 28 and the text at 41. The 86
    // bytes of text end exactly at 127, the record's length.
    const unsigned char* r = b.data() + 8644;
    EXPECT_EQ(i32At(b, 8644), -1);
    EXPECT_EQ(i32At(b, 8644 + 4), -1);
    EXPECT_EQ(Bytes(r + 8, r + 12), ring);
    EXPECT_EQ(Bytes(r + 12, r + 16), (Bytes{0x00, 0x03, 0x00, 0x10})); // weekly, pending, Wednesday
    EXPECT_EQ(Bytes(r + 16, r + 20), le32(static_cast<int32_t>(at(1994, 12, 31, 1440).value)));
    EXPECT_EQ(i32At(b, 8644 + 20), 42);
    EXPECT_EQ(Bytes(r + 24, r + 28), ring);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 28)), "Supervisor");
    EXPECT_EQ(r[40], 0);
    unsigned char text[86];
    // Decipher works on the buffer in place, so the text is copied out first and can be compared
    // both before and after.
    std::memcpy(text, r + 41, 86);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(text)), "Budget meeting"); // scrambled
    Decipher(text, 86);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text)), "Budget meeting");
}

// The locks are the exclusive ranges at the top of the 31-bit space: a byte
// held by another open of the file at the very start or end of the range makes
// the operation wait; the bytes just outside it do not.
class HolderReleases : public CVLockFailureCallbacks {
public:
    HolderReleases(CVFile& holder, int64_t pos) : holder_(holder), pos_(pos) {}
    // Runs when the tested operation fails to get a lock. It gives up the holder's byte (LockBytes
    // with 1 unlocks, with 0 locks) and returns 0, after which the operation is expected to try
    // again and succeed. The count is how the test learns that there was a wait.
    short LockFailed(short) override {
        ++failed;
        holder_.LockBytes(1, pos_, 1);
        return 0;
    }
    short LockWaitEnded() override { return 0; }
    int failed = 0;

private:
    CVFile& holder_;
    int64_t pos_;
};

// Logical record 0 is the header and user u has record u + 1, so user 4 is record 5. Records lie
// 768 bytes apart, growing downwards, but a lock covers 767 bytes: offsets 0 to 766 are held, and
// offset 767 is a gap before the next record's range. That is why the bytes at user4 - 1 and user4
// + 767 hinder nobody.
TEST_F(AlarmFileTest, LogicalRecordsLockTheirRangesAtTheTopOfTheSpace) {
    {
        CVAlarmFile f(db);
        add(f, 4, makeAlarm(1, at(1994, 6, 20, 0)));
    }
    EXPECT_EQ(CVAlarmFile::logicalRecordLock(0), 0x7FFFFFFF - 768);
    EXPECT_EQ(CVAlarmFile::logicalRecordLock(5), 0x7FFFFFFF - 768 * 6);
    const int64_t user4 = 0x7FFFFFFF - 768 * 6, header = 0x7FFFFFFF - 768;
    struct Case {
        const char* what;
        int64_t byte;
        bool add; // AddAlarm (user and header record) or FetchAlarm (user record only)
        bool waits;
    };
    const Case cases[] = {
        {"first byte of user 4's record", user4, false, true},
        {"last byte of user 4's record", user4 + 766, false, true},
        {"byte before it", user4 - 1, false, false},
        {"byte after it", user4 + 767, false, false},
        {"first byte of the header record, adding", header, true, true},
        {"last byte of the header record, adding", header + 766, true, true},
        {"first byte of the header record, fetching", header, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVFile holder;
        ASSERT_EQ(holder.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
        ASSERT_EQ(holder.LockBytes(0, c.byte, 1), 0);
        HolderReleases callbacks(holder, c.byte);
        // A plain CVAlarmFile and not Alarms: the no-wait mode would refuse the operation at once,
        // and this test needs it to wait and call back.
        CVAlarmFile f(db);
        f.SetLockFailureCallbackFunctor(&callbacks);
        stAlarmFileEntry out;
        // Adding needs the header record as well, because it may take a record from the free list
        // or lengthen the file. The alarm is deleted again so that each case starts from the same
        // list.
        if (c.add) {
            int changed = 0;
            stAlarmFileEntry a = makeAlarm(9, at(1994, 6, 21, 0));
            EXPECT_EQ(f.AddAlarm(4, &a, &changed), 0);
            EXPECT_EQ(f.DeleteAlarm(4, 9), 0);
        } else {
            EXPECT_EQ(f.FetchAlarm(4, 1, &out), 0);
        }
        EXPECT_EQ(callbacks.failed > 0, c.waits);
        expectNothingHeld(f);
        // In the waiting cases the callback has already released the byte; in the others the
        // holder still has it and lets go here.
        if (!c.waits) {
            EXPECT_EQ(holder.LockBytes(1, c.byte, 1), 0);
        }
    }
}

TEST_F(AlarmFileTest, ListsGrowAtTheHeadAndFreedRecordsAreUsedBeforeTheFileGrows) {
    Alarms f(db);
    for (int32_t e = 1; e <= 5; ++e) add(f, 0, makeAlarm(e, at(1994, 6, 20, hm(9, e))));
    add(f, 1, makeAlarm(100, at(1994, 6, 20, 0)));
    EXPECT_EQ(entries(0), (std::vector<int32_t>{5, 4, 3, 2, 1}));
    const auto length = fileBytes(path).size();

    // The list is 5, 4, 3, 2, 1 from the head, so these deletions unlink from each kind of place
    // and leave 4, 2. Deleting 77, which is not there, also returns 0 and must not free anything:
    // three records are freed, not four.
    for (int32_t e : {3, 5, 1, 77}) EXPECT_EQ(f.DeleteAlarm(0, e), 0); // middle, head, tail, none
    alarmtest::Walk w = walk();
    ASSERT_TRUE(w.ok) << w.problem;
    EXPECT_EQ(w.entries(fileBytes(path), 0), (std::vector<int32_t>{4, 2}));
    EXPECT_EQ(w.entries(fileBytes(path), 1), (std::vector<int32_t>{100}));
    EXPECT_EQ(w.freeList.size(), 3u);
    EXPECT_TRUE(w.inNoList.empty());

    // Three adds use up the three freed records, and the fourth has to lengthen the file by one
    // record of 127 bytes. The records came from user 0's list and now serve user 2, so the free
    // list is shared by all users.
    for (int32_t e = 6; e <= 8; ++e) add(f, 2, makeAlarm(e, at(1994, 6, 21, 0)));
    EXPECT_EQ(fileBytes(path).size(), length); // the free list was used up first
    add(f, 2, makeAlarm(9, at(1994, 6, 21, 0)));
    EXPECT_EQ(fileBytes(path).size(), length + 127);
    w = walk();
    ASSERT_TRUE(w.ok) << w.problem;
    EXPECT_TRUE(w.freeList.empty());
    EXPECT_EQ(w.entries(fileBytes(path), 2), (std::vector<int32_t>{9, 8, 7, 6}));

    stAlarmFileEntry out;
    ASSERT_EQ(f.FetchAlarm(2, 7, &out), 0);
    EXPECT_EQ(out.entry, 7);
    EXPECT_EQ(f.FetchAlarm(0, 7, &out), 104); // another user's alarm is not this user's

    ASSERT_EQ(f.DeleteUser(2), 0);
    w = walk();
    ASSERT_TRUE(w.ok) << w.problem;
    EXPECT_EQ(w.lists.count(2), 0u);
    EXPECT_EQ(w.freeList.size(), 4u);
    expectNothingHeld(f);
}

// Added once, an alarm goes in only where the user's list holds none of
// the same entry in the same state: made again after a death, it is not
// doubled; another user, another state or another entry still gets one.
TEST_F(AlarmFileTest, AnAlarmAddedOnceIsNotDoubled) {
    Alarms f(db);
    // It rings at the clock's present minute, which still counts as not past and comes before the
    // pending alarm of 20 June. So the first add changes the next ring and reports 1; the second
    // finds the same entry in the same state, adds nothing and reports 0.
    stAlarmFileEntry urgent = makeAlarm(4, at(1994, 6, 15, hm(10, 0)));
    urgent.SetState(eAlarmUrgentMail);
    add(f, 0, makeAlarm(4, at(1994, 6, 20, hm(9, 0)))); // pending, of the same entry
    for (int round = 0; round < 2; ++round) {
        int changed = -1;
        EXPECT_EQ(f.AddAlarm(0, &urgent, &changed, true), 0);
        EXPECT_EQ(changed, round == 0 ? 1 : 0) << round;
        EXPECT_EQ(f.AddAlarm(1, &urgent, nullptr, true), 0);
    }
    stAlarmFileEntry other = urgent;
    other.entry = 5;
    EXPECT_EQ(f.AddAlarm(0, &other, nullptr, true), 0);
    EXPECT_EQ(entries(0), (std::vector<int32_t>{5, 4, 4}));
    EXPECT_EQ(entries(1), (std::vector<int32_t>{4}));
    expectNothingHeld(f);
}

TEST_F(AlarmFileTest, AnAlarmChangesTheNextRingOnlyWhenItRingsEarlierAndNotInThePast) {
    Alarms f(db);
    struct Case {
        const char* what;
        un_date_time ring;
        int changed;
        un_date_time nextAfter;
    };
    const un_date_time noon = at(1994, 6, 15, hm(12, 0)), eleven = at(1994, 6, 15, hm(11, 0));
    // The cases build on each other in one user's list, so their order matters. Noon becomes the
    // next ring; 9:00 is earlier than noon but already past at 10:00, so noon stays; 10:00 itself
    // is accepted; eleven is then too late to replace it.
    const Case cases[] = {
        {"today at noon", noon, 1, noon},
        {"next week", at(1994, 6, 22, hm(8, 0)), 0, noon},
        {"this morning, already past", at(1994, 6, 15, hm(9, 0)), 0, noon},
        {"now", at(1994, 6, 15, hm(10, 0)), 1, at(1994, 6, 15, hm(10, 0))},
        {"at eleven", eleven, 0, at(1994, 6, 15, hm(10, 0))},
    };
    int32_t e = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stAlarmFileEntry a = makeAlarm(++e, c.ring);
        // Neither 0 nor 1, so AddAlarm must write the flag also when the next ring stays as it
        // was.
        int changed = -1;
        ASSERT_EQ(f.AddAlarm(6, &a, &changed), 0);
        EXPECT_EQ(changed, c.changed);
        Bytes b = fileBytes(path);
        EXPECT_EQ(static_cast<uint32_t>(i32At(b, 4 + 12 * 6)), c.nextAfter.value);
        EXPECT_EQ(i32At(b, 4 + 12 * 6 + 4), -1); // the next-alarm record is the rescan's
    }
}

// The snooze oracle: the ring is the calendar's now plus the minutes, except
// that a ring falling on midnight is minute 1440 of the day before.
un_date_time snoozeOracle(int y, int m, int d, int minuteOfDay, int snooze) {
    using namespace std::chrono;
    // Calendar arithmetic does the carrying: 23:50 plus 20 is minute 1450, which becomes minute 10
    // of the next day.
    sys_time<minutes> t = sys_days{year{y} / m / d} + minutes{minuteOfDay + snooze};
    sys_days day = floor<days>(t);
    long minute = (t - day).count();
    // 23:40 plus 20 lands on minute 0 of the 16th and is turned into minute 1440 of the 15th. The
    // second condition leaves out a snooze of 0 minutes at midnight, which has not moved and stays
    // minute 0 of its own day.
    if (minute == 0 && minuteOfDay + snooze > 0) {
        day -= days{1};
        minute = 1440;
    }
    year_month_day ymd{day};
    return un_date_time::Make(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day()), static_cast<unsigned>(minute));
}

TEST_F(AlarmFileTest, SnoozeRingsThatManyMinutesFromNowCarryingIntoDays) {
    struct Case {
        int y, m, d, h, mi, minutes;
        un_date_time expected; // 0: the oracle alone
    };
    const Case cases[] = {
        {1994, 6, 15, 23, 50, 20, at(1994, 6, 16, hm(0, 10))},
        {1994, 6, 15, 23, 40, 20, at(1994, 6, 15, 1440)},
        {1994, 6, 15, 10, 0, 1500, at(1994, 6, 16, hm(11, 0))},
        {1994, 6, 15, 10, 0, 3000, at(1994, 6, 17, hm(12, 0))},
        {1994, 6, 15, 23, 50, 1500, at(1994, 6, 17, hm(0, 50))},
        {1994, 12, 31, 23, 0, 3000, at(1995, 1, 3, hm(1, 0))},
        {1996, 2, 28, 22, 0, 1500, at(1996, 2, 29, hm(23, 0))},
        {1994, 6, 15, 0, 0, 0, at(1994, 6, 15, 0)},
        {1994, 6, 15, 0, 0, 1440, at(1994, 6, 15, 1440)},
        {1994, 6, 15, 23, 59, 1441, un_date_time(0)},
        {1994, 6, 15, 8, 0, 32767, un_date_time(0)},
        {2099, 12, 30, 12, 0, 3000, un_date_time(0)},
    };
    Alarms f(db);
    add(f, 7, makeAlarm(1, at(1994, 6, 15, hm(9, 0))));
    stAlarmFileEntry urgent = makeAlarm(2, at(1994, 6, 15, hm(9, 0)));
    urgent.SetState(eAlarmUrgentMail);
    add(f, 7, urgent);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d << " " << c.h << ":" << c.mi
                                        << " + " << c.minutes);
        // 30 December 2099 at 12:00 plus 3000 minutes would be 1 January 2100, where the oracle
        // knows no limit. The check after the loop expects the date to stop at 31 December 2099
        // and compares the date alone.
        if (c.y == 2099) continue; // checked below: the end of time holds the date
        clock.set(c.y, c.m, c.d, c.h, c.mi);
        un_date_time oracle = snoozeOracle(c.y, c.m, c.d, c.h * 60 + c.mi, c.minutes);
        // The values worked out by hand check the oracle itself, before it is used to judge the
        // file.
        if (c.expected.value) {
            EXPECT_EQ(oracle, c.expected);
        }
        // The same two alarms are snoozed again in each case, so the ring must count from the
        // clock and not from the previous ring. A pending alarm becomes snoozed, while urgent mail
        // keeps its state; the initial ring stays at 9:00 in both.
        for (int32_t e : {1, 2}) {
            ASSERT_EQ(f.SnoozeAlarm(7, e, static_cast<short>(c.minutes)), 0);
            stAlarmFileEntry out;
            ASSERT_EQ(f.FetchAlarm(7, e, &out), 0);
            EXPECT_EQ(out.ring, oracle);
            EXPECT_EQ(out.State(), e == 1 ? eAlarmSnoozed : eAlarmUrgentMail);
            EXPECT_EQ(out.initialRing, at(1994, 6, 15, hm(9, 0)));
        }
    }
    clock.set(2099, 12, 30, 12, 0);
    ASSERT_EQ(f.SnoozeAlarm(7, 1, 3000), 0);
    stAlarmFileEntry out;
    ASSERT_EQ(f.FetchAlarm(7, 1, &out), 0);
    EXPECT_EQ(out.ring.DatePart(), at(2099, 12, 31, 0).DatePart());

    EXPECT_EQ(f.SnoozeAlarm(7, 1, -5), 215);
    // Snoozing an entry that is not in an existing file returns 0 and reports through the error
    // record instead, with code 206. Clearing the record first ensures that the code comes from
    // this call.
    CVDBErrorInfo().Set(0, nullptr, 0);
    EXPECT_EQ(f.SnoozeAlarm(7, 99, 5), 0);
    EXPECT_EQ(CVDBErrorInfo().code, 206);
    EXPECT_STREQ(CVDBErrorInfo().sourceFile, "alrmfile");
}

TEST_F(AlarmFileTest, EndingMovesARecurringAlarmToItsNextOccurrenceOrRemovesIt) {
    struct Case {
        const char* what;
        st_cyc_time rule;
        un_date_time ring, initial, upper;
        unsigned state;
        int endForGood;
        bool removed;
        un_date_time moved;
    };
    const un_date_time ring = at(1994, 6, 15, hm(9, 0)), initial = at(1994, 6, 8, hm(9, 15));
    const un_date_time forever = at(2099, 12, 31, 1440);
    // The next date is searched from the ring, but the minute comes from the initial ring: a ring
    // at 9:00 with an initial ring at 9:15 moves to 9:15. Bit 0 of a weekly set is Sunday, so 0x08
    // is Wednesday and 0x22 is Monday and Friday. The upper bound is inclusive: 22 June up to
    // minute 1440 keeps the occurrence of that day, 21 June removes the alarm.
    const Case cases[] = {
        {"weekly on Wednesdays", weekly(0x08), ring, initial, forever, eAlarmPending, 0, false,
         at(1994, 6, 22, hm(9, 15))},
        {"weekly, snoozed", weekly(0x08), ring, initial, forever, eAlarmSnoozed, 0, false,
         at(1994, 6, 22, hm(9, 15))},
        {"Mondays and Fridays", weekly(0x22), ring, initial, forever, eAlarmPending, 0, false,
         at(1994, 6, 17, hm(9, 15))},
        {"monthly on the 31st", st_cyc_time::Make(2, 0, 31), at(1994, 6, 30, 600), initial, forever,
         eAlarmPending, 0, false, at(1994, 7, 31, hm(9, 15))},
        {"bound on the next occurrence", weekly(0x08), ring, initial, at(1994, 6, 22, 1440),
         eAlarmPending, 0, false, at(1994, 6, 22, hm(9, 15))},
        {"bound before the next occurrence", weekly(0x08), ring, initial, at(1994, 6, 21, 1440),
         eAlarmPending, 0, true, {}},
        {"ended for good", weekly(0x08), ring, initial, forever, eAlarmPending, 1, true, {}},
        {"one-time", st_cyc_time::Make(kAlarmOneTimeKind, 0, 0), ring, initial, forever, eAlarmPending,
         0, true, {}},
        {"urgent mail", weekly(0x08), ring, initial, forever, eAlarmUrgentMail, 0, true, {}},
        {"no later date before the end of time", weekly(0x08), at(2099, 12, 30, 600), initial, forever,
         eAlarmPending, 0, true, {}},
    };
    Alarms f(db);
    // Shares the list with the alarms that come and go, so a wrong unlink or a write to the wrong
    // record would show in it at the end.
    add(f, 8, makeAlarm(500, at(1994, 6, 30, 0))); // a neighbour that stays as it is
    int32_t e = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stAlarmFileEntry a = makeAlarm(++e, c.ring, c.rule, c.upper);
        a.initialRing = c.initial;
        a.SetState(c.state);
        add(f, 8, a);
        ASSERT_EQ(f.EndAlarm(8, e, c.endForGood, 101), 0);
        stAlarmFileEntry out;
        if (c.removed) {
            EXPECT_EQ(f.FetchAlarm(8, e, &out), 104);
            continue;
        }
        ASSERT_EQ(f.FetchAlarm(8, e, &out), 0);
        EXPECT_EQ(out.ring, c.moved);
        EXPECT_EQ(out.State(), eAlarmEnded);
        // Moving an alarm changes its ring and state; the rule must come through unchanged or the
        // occurrence after this one would be wrong.
        EXPECT_EQ(out.rule.Kind(), c.rule.Kind());
        EXPECT_EQ(out.rule.word1, c.rule.word1);
        ASSERT_EQ(f.DeleteAlarm(8, e), 0);
    }
    // Weekly rules against a day-by-day walk of the calendar.
    using namespace std::chrono;
    // A fixed seed gives the same 40 cases in each run, and the unsigned arithmetic wraps by
    // definition.
    unsigned seed = 7;
    for (int i = 0; i < 40; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Between 1 and 127, so at least one weekday is set. With an empty set the search for the
        // wanted day below would not end.
        unsigned set = (seed >> 8) % 127 + 1;
        sys_days day = sys_days{year{1994} / 1 / 1} + days{(seed >> 16) % 2000};
        year_month_day ymd{day};
        un_date_time from = at(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                               static_cast<unsigned>(ymd.day()), 300);
        // The search starts on the day after the ring, so an alarm ended on one of its own
        // weekdays moves on and does not stay. With one weekday set, that is a full seven days.
        sys_days want = day + days{1};
        while (!(set & (1u << weekday{want}.c_encoding()))) want += days{1};
        year_month_day w{want};
        SCOPED_TRACE(testing::Message() << "set " << set << " from " << from.value);
        stAlarmFileEntry a = makeAlarm(++e, from, weekly(set), at(2099, 12, 31, 1440));
        // Far from the ring in both date and minute: the result must take minute 45 from here, yet
        // ignore the year 1990 and the ring's own minute 300.
        a.initialRing = at(1990, 1, 1, 45);
        add(f, 8, a);
        ASSERT_EQ(f.EndAlarm(8, e, 0, 101), 0);
        stAlarmFileEntry out;
        ASSERT_EQ(f.FetchAlarm(8, e, &out), 0);
        EXPECT_EQ(out.ring, at(static_cast<int>(w.year()), static_cast<unsigned>(w.month()),
                               static_cast<unsigned>(w.day()), 45));
        ASSERT_EQ(f.DeleteAlarm(8, e), 0);
    }

    stAlarmFileEntry out;
    ASSERT_EQ(f.FetchAlarm(8, 500, &out), 0);
    EXPECT_EQ(out.State(), eAlarmPending);
    CVDBErrorInfo().Set(0, nullptr, 0);
    // As with snoozing, ending an entry that is not in the list returns 0 and leaves 206 in the
    // error record.
    EXPECT_EQ(f.EndAlarm(8, 999, 0, 101), 0);
    EXPECT_EQ(CVDBErrorInfo().code, 206);
    alarmtest::Walk w = walk();
    ASSERT_TRUE(w.ok) << w.problem;
    EXPECT_EQ(w.entries(fileBytes(path), 8), (std::vector<int32_t>{500}));
}

TEST_F(AlarmFileTest, PurgingDropsOldOneTimeAlarmsAndMarksOldRecurringOnesForToday) {
    Alarms f(db);
    stAlarmFileEntry oldOnce = makeAlarm(1, at(1994, 6, 13, hm(8, 0)));
    stAlarmFileEntry oldWeekly = makeAlarm(2, at(1994, 6, 10, hm(9, 0)), weekly(0x20), at(2099, 12, 31, 1440));
    oldWeekly.initialRing = at(1994, 5, 6, hm(9, 15));
    stAlarmFileEntry recentOnce = makeAlarm(3, at(1994, 6, 14, hm(11, 0)));
    stAlarmFileEntry later = makeAlarm(4, at(1994, 6, 20, hm(9, 0)), weekly(0x02), at(2099, 12, 31, 1440));
    stAlarmFileEntry oldOnce2 = makeAlarm(5, at(1994, 1, 1, hm(8, 0)));
    for (auto* a : {&oldOnce, &oldWeekly, &recentOnce, &later, &oldOnce2}) add(f, 9, *a);

    // The limit is 14 June at 10:00. Alarms 1 and 5 ring before it and do not recur, so they go;
    // alarm 3 rings an hour after it and stays. Alarm 2 is old but recurs on Fridays, so it is
    // kept as ended, with today's date and the minute of its initial ring, 9:15.
    ASSERT_EQ(f.PurgeAlarmsBeforeDateTime(9, at(1994, 6, 14, hm(10, 0))), 0);
    alarmtest::Walk w = walk();
    ASSERT_TRUE(w.ok) << w.problem;
    EXPECT_EQ(w.entries(fileBytes(path), 9), (std::vector<int32_t>{4, 3, 2}));
    stAlarmFileEntry out;
    ASSERT_EQ(f.FetchAlarm(9, 2, &out), 0);
    EXPECT_EQ(out.ring, at(1994, 6, 15, hm(9, 15)));
    EXPECT_EQ(out.State(), eAlarmEnded);
    ASSERT_EQ(f.FetchAlarm(9, 3, &out), 0);
    EXPECT_EQ(out.ring, recentOnce.ring);
    EXPECT_EQ(out.State(), eAlarmPending);
    // An alarm left in the ended state is what this call looks for. The caller then works out the
    // true date, here Friday 17 June, and SetNewRingDateTime stores it and makes the alarm pending
    // again, after which nothing uncertain is left.
    ASSERT_EQ(f.FetchUncertainAlarm(9, &out), 0);
    EXPECT_EQ(out.entry, 2);
    ASSERT_EQ(f.SetNewRingDateTime(9, 2, at(1994, 6, 17, hm(9, 15))), 0);
    EXPECT_EQ(f.FetchUncertainAlarm(9, &out), 104);
    ASSERT_EQ(f.FetchAlarm(9, 2, &out), 0);
    EXPECT_EQ(out.State(), eAlarmPending);
    EXPECT_EQ(out.ring, at(1994, 6, 17, hm(9, 15)));
}

TEST_F(AlarmFileTest, RescanFindsTheEarliestAlarmStillToRing) {
    Alarms f(db);
    stAlarmFileEntry out;
    un_date_time next;
    EXPECT_EQ(f.GetNextRingInfo(10, &out), 104); // no file yet

    struct Item {
        int32_t entry;
        un_date_time ring;
        unsigned state;
    };
    // At 10:00 on the 15th the limit lies at 10:00 on the 14th. Alarm 5 at 10:30 is inside it and
    // earlier than alarm 3, so it would win if its state counted. Alarm 3 at 11:00 is therefore
    // the expected answer.
    const Item items[] = {
        {1, at(1994, 6, 13, hm(23, 0)), eAlarmPending},  // two days ago: gone by
        {2, at(1994, 6, 14, hm(9, 0)), eAlarmEnded},     // yesterday, earlier minute: over a day ago
        {3, at(1994, 6, 14, hm(11, 0)), eAlarmEnded},    // yesterday, later minute: counts
        {4, at(1994, 6, 15, hm(12, 0)), eAlarmSnoozed},
        {5, at(1994, 6, 14, hm(10, 30)), 6},             // no state that rings
        {6, at(1994, 6, 16, hm(8, 0)), eAlarmPending},
    };
    for (const Item& it : items) {
        stAlarmFileEntry a = makeAlarm(it.entry, it.ring);
        a.SetState(it.state);
        add(f, 10, a);
    }
    EXPECT_EQ(f.GetNextRingInfo(10, &out), 104); // the list is full but no rescan named one
    // Rescan stores the record it chose in the user's header, and GetNextRingInfo reads that
    // field; adding alarms does not fill it in.
    ASSERT_EQ(f.Rescan(10, &next), 0);
    EXPECT_EQ(next, at(1994, 6, 14, hm(11, 0)));
    ASSERT_EQ(f.GetNextRingInfo(10, &out), 0);
    EXPECT_EQ(out.entry, 3);

    ASSERT_EQ(f.DeleteAlarm(10, 3), 0);
    // Its ring is in July, later than everything else in the list, so the time returned can come
    // only from its state.
    stAlarmFileEntry urgent = makeAlarm(7, at(1994, 7, 1, 0));
    urgent.SetState(eAlarmUrgentMail);
    add(f, 10, urgent);
    ASSERT_EQ(f.Rescan(10, &next), 0);
    EXPECT_EQ(next, at(1994, 6, 15, hm(10, 0))); // urgent mail rings now
    ASSERT_EQ(f.GetNextRingInfo(10, &out), 0);
    EXPECT_EQ(out.entry, 7);

    // Once the alarm named is gone, there is no next alarm to tell of, even
    // after its record went to another user.
    ASSERT_EQ(f.DeleteAlarm(10, 7), 0);
    // One record is free at this point, the one that held alarm 7, so user 11's alarm goes into
    // the very record the last rescan named for user 10.
    add(f, 11, makeAlarm(70, at(1994, 7, 1, 0)));
    EXPECT_EQ(f.GetNextRingInfo(10, &out), 104);
    // Alarms 1, 2 and 5 remain in the list, yet none of them is still to ring, so the rescan must
    // report the end of time for a list that is not empty.
    for (int32_t e : {4, 6}) ASSERT_EQ(f.DeleteAlarm(10, e), 0);
    ASSERT_EQ(f.Rescan(10, &next), 0);
    EXPECT_EQ(next, CVDate::EndOfTime);
    Bytes b = fileBytes(path);
    EXPECT_EQ(static_cast<uint32_t>(i32At(b, 4 + 12 * 10)), CVDate::EndOfTime.value);
    EXPECT_EQ(f.GetNextRingInfo(10, &out), 104);
    expectNothingHeld(f);
}

TEST_F(AlarmFileTest, ANextAlarmOutsideTheFileIsRefused) {
    {
        Alarms f(db);
        add(f, 12, makeAlarm(1, at(1994, 6, 16, 0)));
        un_date_time next;
        ASSERT_EQ(f.Rescan(12, &next), 0);
    }
    // The next-alarm field is the second one in user 12's header: 4 + 12 * 12 + 4 = 152.
    const long field = 4 + 12 * 12 + 4;
    struct Case {
        int32_t value;
        CVError rc;
    };
    // The file has a single record, so 0 is the one valid number and 1 is already just past the
    // end. -1 means that no alarm is named and gives 104, not the 213 of a number outside the
    // file.
    for (Case c : {Case{1, 213}, Case{99, 213}, Case{-7, 213}, Case{-1, 104}, Case{0, 0}}) {
        SCOPED_TRACE(c.value);
        patch(path, field, le32(c.value));
        Alarms f(db);
        stAlarmFileEntry out;
        EXPECT_EQ(f.GetNextRingInfo(12, &out), c.rc);
        expectNothingHeld(f);
    }
}

TEST_F(AlarmFileTest, BadUsersAndNullArgumentsAreRefused) {
    Alarms f(db);
    stAlarmFileEntry a = makeAlarm(1, at(1994, 6, 16, 0));
    // Valid users run from 0 to 719, one for each header in the file; -1 and 720 are the nearest
    // values outside, and 719 is accepted below.
    for (short user : {short(-1), short(720), short(32000)}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(f.AddAlarm(user, &a, nullptr), 215);
        EXPECT_EQ(f.DeleteAlarm(user, 1), 215);
        EXPECT_EQ(f.FetchAlarm(user, 1, &a), 215);
        EXPECT_EQ(f.Rescan(user, nullptr), 215);
    }
    EXPECT_EQ(f.AddAlarm(0, nullptr, nullptr), 215);
    EXPECT_EQ(f.AddAlarm(719, &a, nullptr), 0);
    EXPECT_EQ(f.FetchAlarm(719, 1, nullptr), 215);
}

// A damaged file gives a code, never a hang or a read past the file, and the
// operation lets go of every lock it took.
TEST_F(AlarmFileTest, DamagedFilesGiveCodesAndReleaseTheirLocks) {
    struct Case {
        const char* what;
        long offset; // -1: cut the file to `cut` bytes instead
        Bytes bytes;
        long cut;
        CVError fetch, add, remove, uncertain;
    };
    // User 0's list is records 2 -> 1 -> 0; record 3 is free.
    const long rec = 8644;
    // Each operation fails only if it reaches the damage. Adding puts the record at the head
    // without following the list, so a bad link further on lets it succeed, while a bad free head
    // stops it. Fetching and deleting follow the list but not the free list. A link out of the
    // file gives 213, a circle 208, and a header cut short 107.
    const Case cases[] = {
        {"head outside the file", 4 + 8, le32(50), 0, 213, 213, 213, 213},
        {"head below -1", 4 + 8, le32(-2), 0, 213, 213, 213, 213},
        {"next link outside the file", rec + 127 * 1, le32(9), 0, 213, 0, 213, 213},
        {"list in a circle", rec + 127 * 1, le32(2), 0, 208, 0, 208, 208},
        {"record in a circle with itself", rec + 127 * 2, le32(2), 0, 208, 0, 208, 208},
        {"free head outside the file", 0, le32(1000), 0, 104, 213, 0, 104},
        {"cut inside the free record", -1, {}, rec + 127 * 3 + 60, 104, 213, 0, 104},
        {"cut inside the list's records", -1, {}, rec + 127 + 60, 213, 213, 213, 213},
        {"cut inside the user headers", -1, {}, 4 + 12 * 0 + 6, 107, 107, 107, 107},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        {
            Alarms f(db);
            for (int32_t e = 1; e <= 4; ++e) add(f, 0, makeAlarm(e, at(1994, 6, 16, e)));
            ASSERT_EQ(f.DeleteAlarm(0, 4), 0); // record 3 to the free list
            alarmtest::Walk w = walk();
            ASSERT_TRUE(w.ok) << w.problem;
            // The offsets in the cases rest on this order: if the records were laid out
            // differently, the patches would hit other links than the names say.
            ASSERT_EQ(w.lists[0], (std::vector<int32_t>{2, 1, 0}));
        }
        if (c.offset >= 0)
            patch(path, c.offset, c.bytes);
        else
            std::filesystem::resize_file(path, static_cast<uintmax_t>(c.cut));
        Alarms f(db);
        stAlarmFileEntry out;
        // Entry 99 is in no list, so the search cannot stop early and has to follow the links up
        // to the damage.
        EXPECT_EQ(f.FetchAlarm(0, 99, &out), c.fetch);
        expectNothingHeld(f);
        EXPECT_EQ(f.FetchUncertainAlarm(0, &out), c.uncertain);
        expectNothingHeld(f);
        stAlarmFileEntry a = makeAlarm(7, at(1994, 6, 17, 0));
        EXPECT_EQ(f.AddAlarm(0, &a, nullptr), c.add);
        expectNothingHeld(f);
        EXPECT_EQ(f.DeleteAlarm(0, 99), c.remove);
        expectNothingHeld(f);
        // Whatever the damage, nothing hangs or reads past the file.
        un_date_time next;
        // The codes are not compared, because the file has already been changed by the add above
        // and differs from case to case. What counts is that each call returns and leaves no lock.
        f.Rescan(0, &next);
        f.PurgeAlarmsBeforeDateTime(0, at(1994, 7, 1, 0));
        f.EndAlarm(0, 1, 0, 101);
        f.SnoozeAlarm(0, 2, 5);
        f.GetNextRingInfo(0, &out);
        f.DeleteUser(0);
        expectNothingHeld(f);
    }
}

TEST_F(AlarmFileTest, FailingSystemCallsAreReturnedAndReleaseTheLocks) {
    {
        Alarms f(db);
        for (int32_t e = 1; e <= 3; ++e) add(f, 0, makeAlarm(e, at(1994, 6, 16, e)));
    }
    const Bytes before = fileBytes(path);
    struct Case {
        const char* what;
        kernel::FaultOp op;
        int err, skip;
        CVError rc;
    };
    // The skip is the number of calls of that kind let through before the one that fails. The
    // cases thus fix the order in AddAlarm: the user lock before the header lock, the user header
    // read before the file header, and the record written before the user header that links to it.
    const Case cases[] = {
        {"user header read", kernel::FaultOp::Read, EIO, 0, 107},
        {"file header read", kernel::FaultOp::Read, EIO, 1, 107},
        {"record write", kernel::FaultOp::Write, ENOSPC, 1, 108},
        {"user header write", kernel::FaultOp::Write, ENOSPC, 2, 108},
        {"sync", kernel::FaultOp::Commit, EIO, 0, 108},
        {"lock", kernel::FaultOp::Lock, EIO, 0, 231},
        {"header lock", kernel::FaultOp::Lock, EIO, 1, 231},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The bytes are put back from the start of the file, and the resize then cuts off any
        // record the previous case added at the end.
        patch(path, 0, before);
        std::filesystem::resize_file(path, before.size());
        Alarms f(db);
        stAlarmFileEntry out;
        // Opens the file before the fault is set, so that the skipped calls are counted from
        // AddAlarm's own work and not from the opening.
        ASSERT_EQ(f.FetchAlarm(0, 1, &out), 0); // open
        kernel::InjectFault(c.op, c.err, 1, c.skip);
        stAlarmFileEntry a = makeAlarm(9, at(1994, 6, 17, 0));
        EXPECT_EQ(f.AddAlarm(0, &a, nullptr), c.rc);
        kernel::ClearFaults();
        expectNothingHeld(f);
        // Not strict, because a failure between the writes can leave a new record that no list
        // holds yet. Whether alarm 9 got in is left open too: after a failed sync its bytes may
        // already be in the file.
        alarmtest::Walk w = walk(false);
        ASSERT_TRUE(w.ok) << w.problem;
        // The three alarms there were are still there.
        std::vector<int32_t> got = w.entries(fileBytes(path), 0);
        for (int32_t e : {1, 2, 3}) EXPECT_NE(std::find(got.begin(), got.end(), e), got.end()) << e;
        // And the file works on.
        EXPECT_EQ(f.AddAlarm(0, &a, nullptr), 0);
        EXPECT_EQ(f.DeleteAlarm(0, 9), 0);
        EXPECT_TRUE(walk(false).ok);
    }
}

} // namespace
