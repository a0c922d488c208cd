// Alarms of entries: who gets one, what it says, how saving again, deleting,
// deleting one occurrence and the clean-up at open keep the lists in step,
// urgent mail, the notices to the host and to other workstations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "db/database/netmsg.h"
#include "db/scheduling/alarmentry.h"
#include "db/scheduling/cycinfo.h"
#include "db/storage/coder.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/entry_support.h"

namespace {

using namespace entryobj;

constexpr short kSupervisor = 0;

class AlarmEntry : public EntryFixture {
protected:
    // The user's alarm of the entry; false when there is none.
    bool alarmOf(short user, int32_t rec, stAlarmFileEntry* out = nullptr) {
        CVAlarmFile file(db().GetFileSpec());
        stAlarmFileEntry a;
        const bool found = file.FetchAlarm(user, rec, &a) == 0;
        if (found && out) *out = a;
        return found;
    }
    // How many alarms of the entry the user's list holds (taken out to count).
    int countAndClear(short user, int32_t rec) {
        CVAlarmFile file(db().GetFileSpec());
        int n = 0;
        stAlarmFileEntry a;
        while (file.FetchAlarm(user, rec, &a) == 0 && n < 10) {
            EXPECT_EQ(file.DeleteAlarm(user, rec), 0);
            ++n;
        }
        return n;
    }
    static std::string textOf(const stAlarmFileEntry& a) {
        unsigned char t[stAlarmFileEntry::kTextSize];
        std::memcpy(t, a.text, sizeof t);
        Decipher(t, sizeof t);
        return std::string(reinterpret_cast<char*>(t));
    }
    // An entry of the type with an alarm at minute 600 of its date, and the
    // attendees given; read back into e with its previous copy.
    int32_t withAlarm(short type, std::initializer_list<short> attendees, un_date_time date,
                      const std::function<void(NBEntry&)>& fill = {}) {
        return store(type, "Alarm text", [&](NBEntry& e) {
            e.Fixed()->startDateTime = date;
            e.Fixed()->alarmDateTime = un_date_time::Make(date.Year(), date.Month(), date.Day(), 600);
            for (short a : attendees) WcSetBit(e.Display()->bits.who.sNames, unsigned(a), true);
            if (fill) fill(e);
        });
    }
    std::unique_ptr<NBEntry> readEntry(int32_t rec) {
        auto e = std::make_unique<NBEntry>(&db(), entryread::kEdit, 1);
        EXPECT_EQ(e->Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
        return e;
    }

    CVAlarmEntry alarms;
};

TEST_F(AlarmEntry, EveryMemberAttendeeAndTheCurrentUserForTheOthers) {
    const short roomA = addResource("Room A"), roomB = addResource("Room B");
    const un_date_time day = un_date_time::Make(1995, 3, 20, un_date_time::kNoTime);
    const int32_t rec = withAlarm(eEntrySchedule, {kSupervisor, kBruno, kDora, roomA, roomB}, day);
    auto e = readEntry(rec);
    ASSERT_EQ(alarms.AddAlarm(e.get()), 0);
    for (short u : {kSupervisor, kBruno, kDora, kCarla}) {
        stAlarmFileEntry a;
        ASSERT_TRUE(alarmOf(u, rec, &a)) << u;
        EXPECT_EQ(a.ring, un_date_time::Make(1995, 3, 20, 600));
        EXPECT_EQ(a.initialRing, a.ring);
        EXPECT_EQ(a.State(), unsigned(eAlarmPending));
        EXPECT_TRUE(a.IsOneTime());
        EXPECT_EQ(a.entry, rec);
        EXPECT_EQ(textOf(a), "Alarm text");
    }
    stAlarmFileEntry bruno;
    ASSERT_TRUE(alarmOf(kBruno, rec, &bruno));
    EXPECT_STREQ(reinterpret_cast<const char*>(bruno.name), "Bruno");
    EXPECT_FALSE(alarmOf(1, rec));
    // The current user's ring time went to the host.
    ASSERT_FALSE(desk.listener.nextAlarms.empty());
    EXPECT_EQ(desk.listener.nextAlarms.back(), un_date_time::Make(1995, 3, 20, 600).value);
    // Not today: no notice.
    EXPECT_TRUE(desk.listener.sent.empty());

    // Saved again with its previous copy: each keeps exactly one alarm, at
    // the new time; Dora, taken off, keeps none.
    e->CopyIntoPrevious();
    WcSetBit(e->Display()->bits.who.sNames, kDora, false);
    e->Fixed()->alarmDateTime = un_date_time::Make(1995, 3, 20, 630);
    ASSERT_EQ(alarms.AddAlarm(e.get()), 0);
    EXPECT_FALSE(alarmOf(kDora, rec));
    stAlarmFileEntry again;
    ASSERT_TRUE(alarmOf(kBruno, rec, &again));
    EXPECT_EQ(again.ring.Minute(), 630u);
    for (short u : {kSupervisor, kBruno, kCarla}) EXPECT_EQ(countAndClear(u, rec), 1) << u;
}

TEST_F(AlarmEntry, PersonalItemsAndGroups) {
    // A group holding Bruno and Dora, selected with a personal who name.
    unsigned short found = 0;
    CVError err = 0;
    const short g = mgr().AddWhoCat(wct::kSWhoGroups, "Team", "", 1, 0, &found, 0, 1, 0, 1, &err);
    ASSERT_GE(g, 0);
    unsigned char row[90] = {};
    WcSetBit(row, kBruno, true);
    WcSetBit(row, kDora, true);
    ASSERT_EQ(mgr().SetNameGroupBits(wct::kSWhoGroups, g, row), 0);
    const int32_t rec = withAlarm(eEntryTask, {}, un_date_time::Make(1995, 3, 20, 0), [&](NBEntry& e) {
        WcSetBit(e.Display()->bits.who.sGroups, unsigned(g), true);
        e.Display()->bits.who.pNames[0] = 1;
    });
    auto e = readEntry(rec);
    ASSERT_EQ(alarms.AddAlarm(e.get()), 0);
    EXPECT_TRUE(alarmOf(kBruno, rec) && alarmOf(kDora, rec) && alarmOf(kCarla, rec));
    EXPECT_FALSE(alarmOf(kSupervisor, rec));
    // Deleting takes them all out (the group counts for the current user too).
    ASSERT_EQ(alarms.DeleteAlarm(e.get()), 0);
    EXPECT_FALSE(alarmOf(kBruno, rec) || alarmOf(kDora, rec) || alarmOf(kCarla, rec));
}

TEST_F(AlarmEntry, TextAndNameOfTheRecord) {
    auto build = [&](short type, const std::function<void(NBEntry&)>& fill, short user = kBruno) {
        const int32_t rec = store(type, "  Body text\nsecond line", [&](NBEntry& e) {
            e.Fixed()->alarmDateTime = un_date_time::Make(1995, 3, 20, 600);
            if (fill) fill(e);
        });
        auto e = readEntry(rec);
        stAlarmFileEntry a;
        EXPECT_EQ(alarms.buildAlarmEntry(user, e.get(), nullptr, &a), 0);
        return a;
    };
    auto person = [](const char* last, const char* first, const char* company) {
        return [=](NBEntry& e) {
            stPeopleDisplay& p = e.Display()->perType.people;
            EntrySetText(p.lastName, last);
            EntrySetText(p.firstName, first);
            EntrySetText(p.company, company);
        };
    };
    const char* none = entryform::kEmptyName;
    EXPECT_EQ(textOf(build(eEntryPeople, person("Miller", "Anna", "Acme"))), "Anna Miller");
    EXPECT_EQ(textOf(build(eEntryPeople, person("Miller", none, "Acme"))), "Miller");
    EXPECT_EQ(textOf(build(eEntryPeople, person(none, "Anna", "Acme"))), "Anna");
    EXPECT_EQ(textOf(build(eEntryPeople, person(none, none, "Acme"))), "Acme");
    EXPECT_EQ(textOf(build(eEntryPeople, person(none, none, ""))), "Body text\nsecond line");
    EXPECT_EQ(textOf(build(eEntryMessage,
                           [](NBEntry& e) { EntrySetText(e.Display()->perType.message.subject, "Subject"); })),
              "Subject");
    // A text filling the field is cut at its first line feed; a shorter one
    // keeps its line feeds.
    const stAlarmFileEntry full = build(eEntryNote, [](NBEntry& e) {
        setText(e, "first line\n" + std::string(100, 'z'));
    });
    EXPECT_EQ(textOf(full), "first line");
    EXPECT_EQ(textOf(build(eEntryNote, {})), "Body text\nsecond line");
    // The current user's name: her own when she owns it among its names, else
    // what the column of assignees shows.
    EXPECT_STREQ(reinterpret_cast<const char*>(
                     build(eEntryNote, [](NBEntry& e) { WcSetBit(e.Display()->bits.who.sNames, kCarla, true); },
                           kCarla)
                         .name),
                 "Carla");
    EXPECT_STREQ(reinterpret_cast<const char*>(
                     build(eEntryNote, [](NBEntry& e) { WcSetBit(e.Display()->bits.who.sNames, kDora, true); },
                           kCarla)
                         .name),
                 "Dora");
}

TEST_F(AlarmEntry, ANoticeForAnAlarmLaterToday) {
    clock.set(1995, 3, 10, 9, 0);
    const int32_t rec = withAlarm(eEntrySchedule, {kBruno, 1, kCarla}, un_date_time::Make(1995, 3, 10, 720));
    auto e = readEntry(rec);
    ASSERT_EQ(alarms.AddAlarm(e.get()), 0);
    ASSERT_EQ(desk.listener.sent.size(), 1u);
    const stMessageData& m = desk.listener.sent[0];
    EXPECT_EQ(m.kind, eNetAlarmAdded);
    EXPECT_EQ(m.databaseId, db().DatabaseId());
    EXPECT_EQ(m.dateTime, un_date_time::Make(1995, 3, 10, 600).value);
    EXPECT_TRUE(WcBit(m.users, kBruno));
    EXPECT_FALSE(WcBit(m.users, 1));      // never the guest
    EXPECT_FALSE(WcBit(m.users, kCarla)); // the current user is told directly
    // Past its minute: no notice.
    clock.set(1995, 3, 10, 10, 30);
    e->CopyIntoPrevious();
    ASSERT_EQ(alarms.AddAlarm(e.get()), 0);
    EXPECT_EQ(desk.listener.sent.size(), 1u);
}

TEST_F(AlarmEntry, UrgentMailRingsNowWithTheSendersName) {
    const int32_t rec = store(eEntryMessage, "Come at once", [](NBEntry& e) {
        for (short u : {kSupervisor, kBruno, kDora, kCarla}) {
            WcSetBit(e.Display()->bits.mailTo, unsigned(u), true);
            WcSetBit(e.Display()->bits.readers, unsigned(u), true);
        }
        EntrySetText(e.Display()->perType.message.subject, "Fire drill");
        e.Fixed()->flags |= entryflag::kUrgent;
    });
    auto e = readEntry(rec);
    ASSERT_EQ(alarms.AddUrgentMail(e.get()), 0);
    const un_date_time now = CVDate::CurDateTime();
    for (short u : {kSupervisor, kBruno, kDora}) {
        stAlarmFileEntry a;
        ASSERT_TRUE(alarmOf(u, rec, &a)) << u;
        EXPECT_EQ(a.State(), unsigned(eAlarmUrgentMail));
        EXPECT_EQ(a.ring, now);
        EXPECT_STREQ(reinterpret_cast<const char*>(a.name), "Carla");
        EXPECT_EQ(textOf(a), "Fire drill");
    }
    EXPECT_FALSE(alarmOf(kCarla, rec));
    // Who may not read it gets none.
    const int32_t secret = store(eEntryMessage, "x", [](NBEntry& m) { WcSetBit(m.Display()->bits.mailTo, kBruno, true); });
    auto s = readEntry(secret);
    ASSERT_EQ(alarms.AddUrgentMail(s.get()), 0);
    EXPECT_FALSE(alarmOf(kBruno, secret));
}

TEST_F(AlarmEntry, RecurringEntries) {
    const st_cyc_time mondays = st_cyc_time::Make(0, 0, 1 << 1);
    const int32_t rec = withAlarm(eEntrySchedule, {kBruno}, un_date_time::Make(1995, 3, 6, 540));
    makeRecurring(rec, mondays, un_date_time::Make(1995, 3, 6, 540));
    auto e = readEntry(rec);
    ASSERT_EQ(alarms.AddAlarm(e.get()), 0);
    stAlarmFileEntry a;
    ASSERT_TRUE(alarmOf(kBruno, rec, &a));
    // The first Monday from today (Friday the 10th), at the alarm's minute.
    EXPECT_EQ(a.ring, un_date_time::Make(1995, 3, 13, 600));
    EXPECT_FALSE(a.IsOneTime());
    EXPECT_EQ(a.rule.word1, mondays.word1);
    EXPECT_EQ(a.upperBound, un_date_time(e->Fixed()->upperBound));

    // One occurrence deleted: the alarm moves to the next valid one.
    const un_date_time the13th = un_date_time::Make(1995, 3, 13, 0);
    int noneLeft = 0;
    ASSERT_EQ(db().GetCycTable()->AddHole(e->Fixed()->cycSlot, &the13th, &noneLeft, eWeekStartSunday, 101), 0);
    ASSERT_EQ(alarms.DeleteCycAlarmOcc(e.get()), 0);
    ASSERT_TRUE(alarmOf(kBruno, rec, &a));
    EXPECT_EQ(a.ring, un_date_time::Make(1995, 3, 20, 600));

    // Three days' notice: the alarm is a one-time one.
    e->Fixed()->advanceNotice = 3 << 2;
    stAlarmFileEntry once;
    ASSERT_EQ(alarms.buildAlarmEntry(kBruno, e.get(), nullptr, &once), 0);
    EXPECT_TRUE(once.IsOneTime());
    e->Fixed()->advanceNotice = (1 << 2) | 1; // a week: not counted in days
    ASSERT_EQ(alarms.buildAlarmEntry(kBruno, e.get(), nullptr, &once), 0);
    EXPECT_FALSE(once.IsOneTime());
}

TEST_F(AlarmEntry, CleanUpAtOpen) {
    const st_cyc_time mondays = st_cyc_time::Make(0, 0, 1 << 1);
    // A recurring entry whose alarm ended last Monday; next Monday is an
    // exception date, so the alarm goes to the one after.
    const int32_t moving = withAlarm(eEntrySchedule, {kCarla}, un_date_time::Make(1995, 2, 27, 540));
    const short slot = makeRecurring(moving, mondays, un_date_time::Make(1995, 2, 27, 540));
    const un_date_time the13th = un_date_time::Make(1995, 3, 13, 0);
    int noneLeft = 0;
    ASSERT_EQ(db().GetCycTable()->AddHole(slot, &the13th, &noneLeft, eWeekStartSunday, 101), 0);
    // One whose series ended last week.
    const int32_t ended = withAlarm(eEntrySchedule, {kCarla}, un_date_time::Make(1995, 2, 27, 540));
    const short endedSlot = makeRecurring(ended, mondays, un_date_time::Make(1995, 2, 27, 540));
    const un_date_time lastWeek = un_date_time::Make(1995, 3, 6, 1440);
    ASSERT_EQ(db().GetCycTable()->Bounds().SetUpperBound(db().GetCycTable()->Slot(unsigned(endedSlot)), &lastWeek,
                                                         eWeekStartSunday, 101),
              0);
    // One whose entry cannot be read (record 999 holds none).
    CVAlarmFile file(db().GetFileSpec());
    auto put = [&](int32_t rec, un_date_time ring) {
        stAlarmFileEntry a;
        a.ring = a.initialRing = ring;
        a.rule = mondays;
        a.SetState(eAlarmPending);
        a.entry = rec;
        int changed = 0;
        ASSERT_EQ(file.AddAlarm(kCarla, &a, &changed), 0);
    };
    put(moving, un_date_time::Make(1995, 3, 6, 600));
    put(ended, un_date_time::Make(1995, 3, 6, 600));
    put(999, un_date_time::Make(1995, 3, 6, 600));
    // And a one-time alarm more than a day old.
    const int32_t old = withAlarm(eEntryNote, {kCarla}, un_date_time::Make(1995, 3, 1, 0));
    {
        stAlarmFileEntry a;
        a.ring = a.initialRing = un_date_time::Make(1995, 3, 1, 600);
        a.rule = st_cyc_time::Make(kAlarmOneTimeKind, 0, 0);
        a.SetState(eAlarmPending);
        a.entry = old;
        int changed = 0;
        ASSERT_EQ(file.AddAlarm(kCarla, &a, &changed), 0);
    }
    desk.listener.nextAlarms.clear();
    ASSERT_EQ(alarms.CleanUpAlarms(&db()), 0);
    stAlarmFileEntry a;
    ASSERT_TRUE(alarmOf(kCarla, moving, &a));
    EXPECT_EQ(a.ring, un_date_time::Make(1995, 3, 20, 600));
    EXPECT_EQ(a.State(), unsigned(eAlarmPending));
    EXPECT_FALSE(alarmOf(kCarla, ended));
    EXPECT_FALSE(alarmOf(kCarla, 999));
    EXPECT_FALSE(alarmOf(kCarla, old));
    ASSERT_EQ(desk.listener.nextAlarms.size(), 1u);
    EXPECT_EQ(desk.listener.nextAlarms[0], un_date_time::Make(1995, 3, 20, 600).value);
}

TEST_F(AlarmEntry, AFailedAddIsReported) {
    const int32_t rec = withAlarm(eEntrySchedule, {kBruno}, un_date_time::Make(1995, 3, 20, 0));
    auto e = readEntry(rec);
    // The alarm file exists; its writes fail.
    {
        CVAlarmFile file(db().GetFileSpec());
        stAlarmFileEntry a;
        a.entry = 12345;
        int changed = 0;
        ASSERT_EQ(file.AddAlarm(kDora, &a, &changed), 0);
    }
    kernel::InjectFault(kernel::FaultOp::Write, EIO, -1);
    const CVError rc = alarms.AddAlarm(e.get());
    kernel::ClearFaults();
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(alarmOf(kBruno, rec));
}

// Alarms added by one workstation for an attendee reach the attendee's
// workstation.
TEST_F(AlarmEntry, TheAttendeesWorkstationFetchesItsAlarm) {
    const int32_t rec = withAlarm(eEntrySchedule, {kBruno}, un_date_time::Make(1995, 3, 20, 0));
    const int32_t brunoRecord = userRecs[kBruno];
    cvtest::Workstation bruno([&](cvtest::Workstation& ws) {
        OtherDesk other;
        if (other.Open(base, brunoRecord)) return 1;
        ws.signal('o');
        ws.waitParent();
        CVAlarmEntry mine;
        if (mine.CleanUpAlarms(&other.db())) return 2;
        if (other.desk.listener.nextAlarms.size() != 1) return 3;
        if (other.desk.listener.nextAlarms[0] != un_date_time::Make(1995, 3, 20, 600).value) return 4;
        CVAlarmFile file(other.db().GetFileSpec());
        stAlarmFileEntry a;
        if (file.GetNextRingInfo(kBruno, &a) || a.entry != rec) return 5;
        return 0;
    });
    ASSERT_EQ(bruno.waitChild(), 'o');
    auto e = readEntry(rec);
    ASSERT_EQ(alarms.AddAlarm(e.get()), 0);
    bruno.release();
    EXPECT_EQ(bruno.join(), 0);
}

} // namespace
