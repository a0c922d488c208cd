// The version-1 conversion: the translator's sets, and Convert10DB on a
// small database made to look freshly translated (entries saved, then the
// four indexes, the alarms and the synchronisation records taken away):
// indexes 0, 11, 12 and 17 against the oracle of the stored entries, sets 43
// and 44, the alarms filed under a fixed clock, one synchronisation record
// per user; a second run refused; a run failed at each of its writes and run
// again gives what one run gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "db/exchange/convert10.h"
#include "db/scheduling/alrmfile.h"
#include "db/views/synchrec.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"

namespace converttest {
namespace {

using namespace savetest;

TEST(TranslatorEntrySet, BitsAndSections) {
    CVTranslatorEntrySet set;
    ASSERT_TRUE(set.Usable());
    struct {
        int32_t record;
        int section;
        unsigned byte;
        unsigned char mask;
    } cases[] = {{0, 0, 0, 1}, {9, 0, 1, 2}, {65535, 0, 8191, 0x80}, {65536, 1, 0, 1},
                 {262143, 3, 8191, 0x80}, {262144, 4, 0, 1}, {524287, 7, 8191, 0x80}};
    for (auto& c : cases) {
        ASSERT_EQ(set.AddMember(c.record), 0);
        EXPECT_TRUE(set.GetSectionPtr(c.section)[c.byte] & c.mask) << c.record;
    }
    // Record 262,144 is bit 0 of the second bitmap: section 4 starts it.
    EXPECT_EQ(set.GetSectionPtr(4), set.GetSectionPtr(7) - 3 * 8192);
    EXPECT_NE(set.GetSectionPtr(3) + 8192, set.GetSectionPtr(4) + 0) << "two bitmaps";
    // Outside the range nothing is written.
    for (int32_t bad : {-1, 524288, 1 << 30}) EXPECT_EQ(set.AddMember(bad), 215);
    EXPECT_EQ(set.GetSectionPtr(8), nullptr);
    EXPECT_EQ(set.GetSectionPtr(-1), nullptr);
    unsigned bits = 0;
    for (int s = 0; s < 8; ++s)
        for (unsigned b = 0; b < 8192; ++b) bits += unsigned(__builtin_popcount(set.GetSectionPtr(s)[b]));
    EXPECT_EQ(bits, 7u);
}

class Convert10Test : public SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        if (HasFatalFailure()) return;
        const un_date_time today = un_date_time::Make(1995, 3, 10);
        auto task = [&](bool done, bool recurring) {
            return saveNew(eEntryTask, "task", [=](NBEntry& e) {
                e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 15);
                e.Fixed()->perType.task.priority = 4;
                if (done) {
                    e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kDone);
                    e.Fixed()->perType.task.completion = un_date_time::Make(1995, 3, 1);
                }
                if (recurring)
                    recur(e, weekly(0x04), un_date_time::Make(1995, 3, 1), un_date_time::Make(1995, 6, 1));
            });
        };
        tasks = {task(false, false), task(true, false), task(false, true), task(true, true), task(false, false)};
        others = {saveNew(eEntryPhoneCall, "call", [](NBEntry& e) {
                      e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 9, 600);
                  }),
                  saveNew(eEntryExpense, "lunch", [](NBEntry& e) {
                      e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 8);
                      e.Fixed()->perType.expense.amount = 1200;
                  })};
        // Schedule entries with alarms; the clock stands at 9:30 on the 10th.
        auto sched = [&](un_date_time start, unsigned alarmMinute, bool recurring, un_date_time upper) {
            return saveNew(eEntrySchedule, "meet", [=](NBEntry& e) {
                e.Fixed()->startDateTime = start;
                e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
                e.Fixed()->alarmDateTime = un_date_time(start.DatePart() | alarmMinute);
                // Alarms are filed for the members the converting member
                // may read the entry for.
                e.Fixed()->access = uint16_t(e.Fixed()->access | entryaccess::kEveryoneReads);
                if (recurring) recur(e, weekly(0x7F), un_date_time::Make(1995, 2, 1), upper);
            });
        };
        struct {
            un_date_time start;
            unsigned alarm;
            bool recurring;
            un_date_time upper;
            bool filed;
        } alarms[] = {
            {un_date_time::Make(1995, 3, 12, 600), 590, false, {}, true},   // a later day
            {un_date_time(today.DatePart() | 600), 540, false, {}, false},  // today, minute past
            {un_date_time(today.DatePart() | 600), 570, false, {}, true},   // today, this minute
            {un_date_time(today.DatePart() | 600), 575, false, {}, true},   // today, later
            {un_date_time::Make(1995, 3, 5, 600), 590, false, {}, false},   // an earlier day
            {un_date_time::Make(1995, 3, 1, 600), 590, true, today, true},  // recurring to today
            {un_date_time::Make(1995, 2, 1, 600), 590, true, un_date_time::Make(1995, 3, 9), false},
        };
        for (auto& a : alarms) {
            const int32_t rec = sched(a.start, a.alarm, a.recurring, a.upper);
            ASSERT_NE(rec, 0);
            withAlarm.push_back(rec);
            if (a.filed) filed.insert(rec);
        }
        for (int32_t r : tasks) ASSERT_NE(r, 0);
        for (int32_t r : others) ASSERT_NE(r, 0);

        // What the translator leaves: no alarms filed, the four indexes
        // empty and index 0 never built, no synchronisation records.
        {
            CVAlarmFile file(db().GetFileSpec());
            stAlarmFileEntry a;
            for (int32_t rec : withAlarm)
                while (file.FetchAlarm(kCarla, rec, &a) == 0) ASSERT_EQ(file.DeleteAlarm(kCarla, rec), 0);
        }
        for (int n : {0, 11, 12, 17}) ASSERT_EQ(NBMakeIndex(db(), n)->DeleteIndex(), 0);
        ASSERT_EQ(db().GetRecordMgr().SetRecData(31, 0, 0), 0);
        for (short m = 0; m <= kDora; ++m) {
            NBDbUserInfo info(db());
            ASSERT_EQ(info.Read(userRecs[size_t(m)], eLockUpdate, 1), 0);
            info.SetField32(CVSynchRecord::kUserField, 0);
            ASSERT_EQ(info.Write(), 0);
        }
        db().Close();
        for (int32_t r : {tasks[0], others[1]}) ASSERT_EQ(set43.AddMember(r), 0);
        ASSERT_EQ(set44.AddMember(tasks[2]), 0);
        ASSERT_EQ(set44.AddMember(262144), 0);
        for (int32_t r : withAlarm) ASSERT_EQ(alarmSet.AddMember(r), 0);
        snapshot.take(dir.path());
    }

    // Opened as the translator opens it: "Supervisor", nobody else.
    CVError openAlone() { return dbtest::open(desk.db, base, "Supervisor", 1, CVFile::kShareExclusive); }
    CVError convert() { return db().Convert10DB(&alarmSet, &set43, &set44); }

    std::set<int32_t> members(int32_t record) {
        std::set<int32_t> out;
        NBEntrySet set(db());
        EXPECT_EQ(set.Read(record, eLockShared), 0);
        for (int32_t r = set.GetNext(1); r != -1; r = set.GetNext(0)) out.insert(r);
        set.LockRec(record, eLockShared, 0);
        return out;
    }
    // How many alarms of the entry the members' lists hold.
    int alarmsOf(int32_t rec) {
        CVAlarmFile file(db().GetFileSpec());
        int n = 0;
        for (short m = 0; m <= kDora; ++m) {
            stAlarmFileEntry a;
            std::vector<stAlarmFileEntry> taken;
            while (file.FetchAlarm(m, rec, &a) == 0 && taken.size() < 10) {
                taken.push_back(a);
                EXPECT_EQ(file.DeleteAlarm(m, rec), 0);
            }
            for (auto& t : taken) file.AddAlarm(m, &t, nullptr);
            n += int(taken.size());
        }
        return n;
    }

    // Everything a finished conversion must give.
    void expectConverted() {
        const auto entries = storedEntries(db());
        for (int n : {0, 11, 12, 17}) {
            std::vector<std::pair<std::string, int32_t>> have;
            const int length = NBMakeIndex(db(), n)->KeyLength();
            for (const auto& [bytes, rec] : indexItems(db(), n)) have.push_back({bytes.substr(0, size_t(length)), rec});
            std::sort(have.begin(), have.end());
            EXPECT_EQ(have, expectedKeys(db(), n, entries)) << "index " << n;
        }
        EXPECT_EQ(members(43), (std::set<int32_t>{tasks[0], others[1]}));
        EXPECT_EQ(members(44), (std::set<int32_t>{tasks[2], 262144}));
        for (int32_t rec : withAlarm) EXPECT_EQ(alarmsOf(rec), filed.count(rec) ? 1 : 0) << "entry " << rec;
        std::set<int32_t> synch;
        for (short m = 0; m <= kDora; ++m) {
            NBDbUserInfo info(db());
            ASSERT_EQ(info.Read(userRecs[size_t(m)], eLockNone, 1), 0);
            const int32_t r = info.Field32(CVSynchRecord::kUserField);
            EXPECT_NE(r, 0) << "member " << m;
            synch.insert(r);
        }
        EXPECT_EQ(synch.size(), size_t(kDora + 1));
        // Only the records named in the user records were made.
        EXPECT_LE(db().GetRecordMgr().SlotFile().Header().Total() - generalBefore, int64_t(kDora + 1));
    }

    std::vector<int32_t> tasks, others, withAlarm;
    std::set<int32_t> filed;
    CVTranslatorEntrySet alarmSet, set43, set44;
    cvtest::DirSnapshot snapshot;
    int64_t generalBefore = 0;
};

TEST_F(Convert10Test, CompletesTheDatabaseOnce) {
    ASSERT_EQ(openAlone(), 0);
    db().GetRecordMgr().SlotFile().readHeader();
    generalBefore = db().GetRecordMgr().SlotFile().Header().Total();
    // The translator has the database alone.
    cvtest::Workstation other([this](cvtest::Workstation&) {
        Workstation w;
        return w.Open(base, "Carla") == 0 ? 1 : 0;
    });
    EXPECT_EQ(other.join(), 0);
    ASSERT_EQ(convert(), 0);
    db().GetRecordMgr().SlotFile().readHeader();
    expectConverted();
    EXPECT_EQ(convert(), 206);
    db().Close();
    ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
    EXPECT_EQ(db().Convert10DB(&alarmSet, &set43, &set44), 206);
}

TEST_F(Convert10Test, AFailedRunRunsAgain) {
    // The writes of one whole run.
    ASSERT_EQ(openAlone(), 0);
    const long from = kernel::WritesMade();
    ASSERT_EQ(convert(), 0);
    const long writes = kernel::WritesMade() - from;
    db().Close();
    ASSERT_GT(writes, 10);
    const long step = writes > 60 ? writes / 60 : 1;
    for (long k = 0; k < writes; k += step) {
        snapshot.restore();
        ASSERT_EQ(openAlone(), 0);
        db().GetRecordMgr().SlotFile().readHeader();
        const int64_t total = db().GetRecordMgr().SlotFile().Header().Total();
        kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, int(k));
        const CVError failed = convert();
        kernel::ClearFaults();
        if (failed) {
            ASSERT_EQ(convert(), 0) << "after a failure at write " << k << " (" << failed << ")";
        }
        db().GetRecordMgr().SlotFile().readHeader();
        generalBefore = total;
        SCOPED_TRACE("failed at write " + std::to_string(k));
        expectConverted();
        db().Close();
    }
}

} // namespace
} // namespace converttest
