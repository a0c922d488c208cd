// Entries made from other entries (duplicates, spawned appointments and
// tasks, an occurrence split off a series) and the dates of an entry: the
// longest advance notice its recurrence allows, its bounds and end, and the
// correction of a task's elapsed time.
#include <gtest/gtest.h>

#include <string>

#include "db/entries/entrydates.h"
#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

// The tests turn one entry into another and compare the stored source with the stored result. An
// object first reads the source, then becomes the new entry: Duplicate saves at once or leaves it
// unsaved, the spawned appointment and task are saved by the call, and a split-off occurrence
// waits for SaveEntry. Until it is saved, the new entry has record number 0 and no previous state,
// so saving adds a record and does not overwrite the source. The date tests call the calculations
// directly, partly on entries that are never stored.
class Derived : public SaveFixture {
protected:
    // Returns a copy, so a result kept in a variable remains a snapshot to compare with after
    // later changes. at() throws if the record is not stored.
    StoredEntry storedOf(int32_t rec) { return storedEntries(db()).at(rec); }
    // This name hides the fixture's weekly(), which is why the rule below is built with the
    // qualified SaveFixture::weekly. The event starts at minute 600 and lasts 45 minutes; first
    // should be a Tuesday to fit the mask 0x04.
    int32_t weekly(un_date_time first, un_date_time last) {
        return saveNew(eEntrySchedule, "weekly review", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time(first.DatePart() | 600);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(45);
            recur(e, SaveFixture::weekly(0x04), first, last);
        });
    }
};

// The limit is the smallest number of free days between two neighbouring occurrences, counted
// round the end of the week. Bit 0 of days is Sunday, so 0x12 is Monday and Thursday: two days lie
// between them one way and three the other, giving 2. A single weekday gives 7 - 1 = 6, or 14 - 1
// = 13 every other week. Kinds 2, 3 and 4 ignore the mask and give 27, 89 and 364; kinds 5 and 9
// give 0.
TEST(MaxAdvanceNotice, ByRule) {
    struct Case {
        unsigned kind, days;
        short want;
    } cases[] = {
        {0, 0x12, 2},  // Monday and Thursday: two days between
        {0, 0x22, 2},  // Monday and Friday: three between, two across the weekend
        {0, 0x06, 0},  // Monday and Tuesday
        {0, 0x0A, 1},  // Monday and Wednesday
        {0, 0x2A, 1},  // Monday, Wednesday, Friday
        {0, 0x16, 0},  // Monday, Tuesday, Thursday
        {0, 0x26, 0},  // Monday, Tuesday, Friday
        {0, 0x1E, 0},  // four days
        {0, 0x04, 6},  // one weekday
        {1, 0x04, 13}, // one weekday, every other week
        {1, 0x41, 0},  // Sunday and Saturday: none between across the weekend
        {2, 0, 27},    {3, 0, 89}, {4, 0, 364}, {5, 0, 0}, {9, 0, 0},
    };
    // Kind and mask are printed with a failure, because the line number alone would not tell which
    // case it was.
    for (const Case& c : cases)
        EXPECT_EQ(NBMaxAdvanceNotice(st_cyc_time::Make(c.kind, 0, c.days)), c.want) << c.kind << " " << c.days;
}

// Here -1 means that there is no limit, unlike 0, which means that no advance notice fits. The
// object is not saved; the answer comes from the recurrence and event length it holds.
TEST_F(Derived, MaxAdvanceNoticeOfAnEntry) {
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.InitializeForAdd(eEntrySchedule, 0), 0);
    EXPECT_EQ(e.MaxAdvanceNotice(), -1); // not recurring
    e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
    recur(e, SaveFixture::weekly(0x12), un_date_time::Make(1995, 3, 13, 0), un_date_time::Make(1995, 6, 1, 0));
    // Mask 0x12 is Monday and Thursday, so this is the same 2 as in the table above.
    EXPECT_EQ(e.MaxAdvanceNotice(), 2);
    // A meeting over several days has no limit.
    e.Fixed()->perType.sched.eventLen = stEventLen();
    EXPECT_EQ(e.MaxAdvanceNotice(), -1);
}

// Carla duplicates a task of Bruno's. The copy has her as owner, its own unique ID and the shared
// category, but the pNames bits Bruno set are cleared, as they belong to his own lists and not
// hers.
TEST_F(Derived, ADuplicateOfSomeoneElsesEntryIsTheUsersOwn) {
    const short sales = sharedCategory("Sales");
    ASSERT_GE(sales, 0);
    ASSERT_EQ(user().Read(userRecs[kBruno], eLockNone, 1), 0);
    const int32_t original = saveNew(eEntryTask, "Bruno's task", [&](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0);
        // Lets Carla read the text, so the copy receives the real one. The second half of the test
        // leaves this right out.
        e.Fixed()->access = uint16_t(e.Fixed()->access | entryaccess::kEveryoneReads);
        e.Display()->bits.who.pNames[0] = 0x05;
        e.Display()->bits.cat.pNames[1] = 0x10;
        WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales), true);
    });
    ASSERT_EQ(user().Read(userRecs[kCarla], eLockNone, 1), 0);
    const StoredEntry before = storedOf(original);
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(original, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    // The lock goes back before duplicating; the object keeps what it read, and that is enough to
    // make the copy.
    e.Unlock(eLockUpdate);
    // The second argument saves the copy at once, so RecNum() now names the new record and no
    // longer the original.
    ASSERT_EQ(e.Duplicate(nullptr, 1), 0);
    const int32_t copy = e.RecNum();
    ASSERT_GT(copy, original);
    const StoredEntry c = storedOf(copy);
    EXPECT_EQ(c.fixed.Owner(), kCarla);
    EXPECT_EQ(c.display.bits.who.pNames[0], 0);
    EXPECT_EQ(c.display.bits.cat.pNames[1], 0);
    EXPECT_TRUE(WcBit(c.display.bits.cat.sNames, unsigned(sales)));
    EXPECT_EQ(c.text, "Bruno's task");
    EXPECT_EQ(c.fixed.uniqueID.firstRecNum, copy);
    EXPECT_NE(c.fixed.uniqueID.firstRecNum, before.fixed.uniqueID.firstRecNum);
    // The original is as it was, keys and all.
    EXPECT_EQ(std::memcmp(storedOf(original).fixed.Bytes(), before.fixed.Bytes(), 128), 0);
    EXPECT_TRUE(indexesAgree(db()));

    // A text the user may not read is not handed on to a copy the user owns.
    ASSERT_EQ(user().Read(userRecs[kBruno], eLockNone, 1), 0);
    const int32_t secret = saveNew(eEntryTask, "Bruno's secret");
    ASSERT_EQ(user().Read(userRecs[kCarla], eLockNone, 1), 0);
    NBEntry s(&db(), entryread::kEdit, 1);
    ASSERT_EQ(s.Read(secret, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    // The rest depends on this: if Carla could read the text, the copy would rightly contain it.
    ASSERT_TRUE(s.TextWithheld());
    ASSERT_EQ(s.Duplicate(nullptr, 1), 0);
    // Carla owns the copy and may read it in full, so it must store the notice in place of the
    // text. The source keeps its text, which shows that the notice was not written back.
    EXPECT_EQ(storedOf(s.RecNum()).text, NBEntry::kNoViewingRights);
    EXPECT_EQ(storedOf(secret).text, "Bruno's secret");
}

// Being read belongs to the original message, so the copy starts with no read marks. Its holders
// are worked out anew from the addressees and the owner.
TEST_F(Derived, ADuplicatedMessageIsUnreadAndHeldByItsAddressees) {
    const int32_t msg = saveNew(eEntryMessage, "the minutes", [](NBEntry& e) {
        EntrySetText(e.Display()->perType.message.subject, "minutes");
        for (short u : {kBruno, kDora}) {
            WcSetBit(e.Display()->bits.mailTo, unsigned(u), true);
            // Gives the source read marks, so that finding none in the copy shows they were
            // cleared.
            WcSetBit(e.Display()->bits.readBits, unsigned(u), true);
        }
    });
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(msg, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    ASSERT_EQ(e.Duplicate(nullptr, 1), 0);
    const StoredEntry c = storedOf(e.RecNum());
    // Its addressees hold it, and so does its owner, as any new message.
    for (unsigned i = 0; i < kWcMemberBytes; ++i) EXPECT_EQ(c.display.bits.readBits[i], 0);
    // Checks each member number, so a holder too many is found as well as one missing.
    for (unsigned u = 0; u < unsigned(kWcMaxMembers); ++u)
        EXPECT_EQ(WcBit(c.display.bits.holding, u), WcBit(c.display.bits.mailTo, u) || u == c.fixed.Owner()) << u;
    EXPECT_TRUE(WcBit(c.display.bits.holding, kBruno));
}

// If both records used one slot, a date taken out of one series would vanish from the other. The
// slot is therefore compared at three stages: in the source, in the unsaved copy and in the saved
// one.
TEST_F(Derived, ADuplicateOfASeriesGetsASlotOfItsOwn) {
    const int32_t original = weekly(un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 6, 27, 0));
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(original, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    const int16_t slot = e.Fixed()->cycSlot;
    e.Unlock(eLockUpdate);
    // Not saved, it shows the series it comes from; saved, it is a series
    // of its own, and what the object holds is that one.
    ASSERT_EQ(e.Duplicate(nullptr, 0), 0);
    EXPECT_EQ(e.RecNum(), 0);
    EXPECT_EQ(e.Fixed()->cycSlot, slot);
    // With no record number and no previous state, SaveEntry has nothing to update and adds a new
    // record.
    EXPECT_EQ(e.Prev(), nullptr);
    e.CheckForChanges();
    CVError err = 0;
    const int32_t copy = e.SaveEntry(&err, 0, eLockNone);
    ASSERT_GT(copy, 0) << err;
    EXPECT_NE(e.Fixed()->cycSlot, slot);
    // The object must hold the new slot too; with the old one, a further save through it would tie
    // the copy to the original series.
    EXPECT_EQ(storedOf(copy).fixed.cycSlot, e.Fixed()->cycSlot);
    EXPECT_EQ(storedOf(original).fixed.cycSlot, slot);
    EXPECT_TRUE(slotsAgree(db()));
    EXPECT_TRUE(indexesAgree(db()));
    NBEntry c(&db(), entryread::kEdit, 0);
    ASSERT_EQ(c.Read(copy, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_EQ(c.GetLowerBound().DatePart(), un_date_time::Make(1995, 3, 14, 0).DatePart());
    EXPECT_EQ(c.GetUpperBound().DatePart(), un_date_time::Make(1995, 6, 27, 0).DatePart());
}

// The message's addressees become the people of the appointment, and its subject and text are
// joined under a "Meeting about:" line.
TEST_F(Derived, AnAppointmentFromAMessageInvitesItsAddressees) {
    const int32_t msg = saveNew(eEntryMessage, "bring numbers", [](NBEntry& e) {
        EntrySetText(e.Display()->perType.message.subject, "budget");
        for (short u : {kBruno, kDora}) WcSetBit(e.Display()->bits.mailTo, unsigned(u), true);
    });
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(msg, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    const un_date_time day = un_date_time::Make(1995, 3, 15, 0);
    CVError err = -5;
    // The day carries no time; the start minute, 600 for 10:00, and the length of 45 minutes are
    // passed separately.
    const int32_t rec = e.SpawnSchedule(&err, &day, 600, 45);
    ASSERT_GT(rec, 0) << err;
    const StoredEntry s = storedOf(rec);
    EXPECT_EQ(s.fixed.type, eEntrySchedule);
    EXPECT_TRUE(WcBit(s.display.bits.who.sNames, kBruno));
    EXPECT_TRUE(WcBit(s.display.bits.who.sNames, kDora));
    EXPECT_EQ(s.text, "Meeting about: budget\nbring numbers");
    EXPECT_EQ(un_date_time(s.fixed.startDateTime), un_date_time(day.DatePart() | 600));
    // A length in minutes is stored doubled with the lowest bit set, so 45 minutes become 91.
    EXPECT_EQ(stEventLen(s.fixed.perType.sched.eventLen).bits, 45 * 2 + 1);
    EXPECT_TRUE(indexesAgree(db()));
}

// The urgent flag turns into priority 0 and the advance notice is carried over. The text joins
// subject and body without the line an appointment gets.
TEST_F(Derived, ATaskFromAnUrgentMessage) {
    const int32_t msg = saveNew(eEntryMessage, "call the client", [](NBEntry& e) {
        EntrySetText(e.Display()->perType.message.subject, "urgent");
        e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kUrgent);
        // The amount sits above the two lowest bits, so 2 is stored as 8.
        e.Fixed()->advanceNotice = uint16_t(2 << 2);
    });
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(msg, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    CVError err = -5;
    const int32_t rec = e.SpawnTask(&err, nullptr, 0);
    ASSERT_GT(rec, 0) << err;
    const StoredEntry s = storedOf(rec);
    EXPECT_EQ(s.text, "urgent\ncall the client");
    EXPECT_EQ(s.fixed.perType.task.priority, 0);
    EXPECT_EQ(s.fixed.advanceNotice, 2 << 2);
}

// SpawnSingleOcc reads the series itself and leaves an unsaved, non-recurring entry with no lock
// on the series. The day comes from the argument and the time, 10:00, from the series.
TEST_F(Derived, AnOccurrenceSplitOffASeries) {
    const int32_t series = weekly(un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 6, 27, 0));
    const un_date_time day = un_date_time::Make(1995, 3, 21, 0);
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.SpawnSingleOcc(series, &day), 0);
    EXPECT_EQ(e.RecNum(), 0);
    EXPECT_EQ(e.Prev(), nullptr);
    EXPECT_EQ(e.Fixed()->cycSlot, -1);
    EXPECT_EQ(un_date_time(e.Fixed()->startDateTime), un_date_time(day.DatePart() | 600));
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(series), 0);
    e.CheckForChanges();
    CVError err = 0;
    const int32_t single = e.SaveEntry(&err, 0, eLockNone);
    ASSERT_GT(single, 0) << err;
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_TRUE(slotsAgree(db()));
    const StoredEntry s = storedOf(series);
    // Once the single entry is stored, its day must be out of the series, or the meeting would
    // show twice on 21 March.
    EXPECT_FALSE(db().GetCycTable()->IsValidOccurrenceDate(uint16_t(s.fixed.cycSlot), &day, eWeekStartSunday, 101));
    // A date that is no occurrence: nothing changes, the lock is given back.
    const un_date_time monday = un_date_time::Make(1995, 3, 27, 0);
    NBEntry other(&db(), entryread::kEdit, 1);
    EXPECT_EQ(other.SpawnSingleOcc(series, &monday), -1);
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(series), 0);
}

// An end is the start minute plus the length, here 600 + 45 = 645. An upper bound moves back to an
// occurrence: 1 May is a Monday, so the bound becomes Tuesday 25 April.
TEST_F(Derived, BoundsAndTheEndOfAnEvent) {
    const int32_t rec = weekly(un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 6, 27, 0));
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    EXPECT_EQ(e.EndTime(), 600 + 45);
    EXPECT_EQ(e.SetUpperBound(un_date_time::Make(1995, 5, 1, 0)), 0);
    EXPECT_EQ(e.GetUpperBound().DatePart(), un_date_time::Make(1995, 4, 25, 0).DatePart());
    e.Unlock(eLockUpdate);
    NBEntry task(&db(), entryread::kEdit, 0);
    ASSERT_EQ(task.InitializeForAdd(eEntryTask, 0), 0);
    // A task has no event length to add, and the result lies past the last minute of a day, 1439.
    EXPECT_EQ(task.EndTime(), 2047);
}

// Work starts on 12 March, after the completion on the 9th, so no time can have elapsed between
// them. The forced call sets the 1200 to 0 and tells the user.
TEST_F(Derived, AFutureStartEliminatesTheElapsedTime) {
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.InitializeForAdd(eEntryTask, 1), 0);
    // A reference into the entry, so what AdjustElapsedTime changes is seen through f.
    stEntryFixedInfo& f = *e.Fixed();
    f.flags = uint8_t(f.flags | entryflag::kElapsed);
    f.perType.task.completion = un_date_time::Make(1995, 3, 9, 600);
    f.perType.task.workStart = un_date_time::Make(1995, 3, 12, 600);
    f.perType.task.elapsed = 1200;
    const size_t shown = sink.alerts.size();
    e.AdjustElapsedTime(1, un_date_time::Make(1995, 3, 8, 600), 1200, 0);
    // This has to stop the test on failure, since back() on an empty list is undefined.
    ASSERT_EQ(sink.alerts.size(), shown + 1);
    // rfind with position 0 matches at the beginning alone, so this tests how the message starts.
    EXPECT_EQ(sink.alerts.back().text.rfind("Elapsed Time Of ", 0), 0u) << sink.alerts.back().text;
    EXPECT_NE(sink.alerts.back().text.find("Eliminated Due To Future Start Time."), std::string::npos);
    EXPECT_EQ(sink.alerts.back().caption, "Corvane Organizer");
    EXPECT_EQ(f.perType.task.elapsed, 0);
    // Without force a task that keeps no elapsed time loses it quietly.
    f.flags = uint8_t(f.flags & ~entryflag::kElapsed);
    f.perType.task.elapsed = 50;
    e.AdjustElapsedTime(0, un_date_time::Make(1995, 3, 8, 600), 50, 0);
    EXPECT_EQ(f.perType.task.elapsed, 0);
    EXPECT_EQ(sink.alerts.size(), shown + 1);
}

} // namespace
