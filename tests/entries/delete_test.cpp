// Deleting entries: a member's own copy of a message, one occurrence of a
// series or the rest of it, whole entries with or without words, rights,
// refusals, and a delete that failed part way finished by the next one.
#include <gtest/gtest.h>

#include <cerrno>

#include "db/scheduling/alrmfile.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

// Each test stores an entry through the save fixture, deletes it, and judges the result by reading
// the stored records back rather than by the object used for the delete. The acting member is
// whoever was last read into user(), so reading another member's record changes whose rights and
// whose copy the next delete works with. The answers a person would give on screen come from
// desk.listener: the selected day, the answer to the question, and whether the later occurrences
// go too. These settings persist until a test changes them. Index, slot and set comparisons then
// show whether the bookkeeping still matches the entries.
class Deleting : public SaveFixture {
protected:
    // A deleted entry may keep its record, marked kDeleted, while its indexed words are still
    // listed, so a missing record and a marked one both count as gone.
    bool gone(int32_t rec) {
        const auto entries = storedEntries(db());
        return !entries.count(rec) || (entries.at(rec).fixed.flags & entryflag::kDeleted);
    }
    // Leaves the choice between one occurrence and the rest to the listener. deleteNotFinish
    // matters for people, who are finished instead of deleted when it is 0.
    NBDeleteRequest ask() {
        NBDeleteRequest r;
        r.removeEntry = 1;
        r.deleteNotFinish = 1;
        return r;
    }
    // Both dates should be Tuesdays to be occurrences themselves, as the rule's mask 0x04 has just
    // that weekday. DatePart() drops the time, so a minute of the day can be put in with an OR:
    // 600 is 10:00, and an alarmMinute of 540 rings at 9:00.
    int32_t weeklyMeeting(un_date_time first, un_date_time last, unsigned alarmMinute = un_date_time::kNoTime) {
        return saveNew(eEntrySchedule, "team meeting", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time(first.DatePart() | 600);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
            e.Fixed()->alarmDateTime = un_date_time(first.DatePart() | alarmMinute);
            WcSetBit(e.Display()->bits.who.sNames, kCarla, true);
            recur(e, weekly(0x04), first, last); // Tuesdays
        });
    }
    // The slot is taken from the stored record at the time of the call, so a delete that has just
    // changed the series is seen. The record must still be stored, since at() throws otherwise,
    // and it must be a series: a cycSlot of -1 would become 65535 in the cast.
    bool validOn(int32_t rec, un_date_time date) {
        const auto entries = storedEntries(db());
        return db().GetCycTable()->IsValidOccurrenceDate(uint16_t(entries.at(rec).fixed.cycSlot), &date,
                                                         eWeekStartSunday, 101) != 0;
    }
};

// Carla, Bruno and Dora hold the message. A delete by one of them clears that member's holding bit
// and sets the read bit, while the record and its key in index 14 stay for the others.
TEST_F(Deleting, AMessageGoesWhenItsLastHolderDeletesIt) {
    const int32_t rec = saveNew(eEntryMessage, "see you", [](NBEntry& e) {
        EntrySetText(e.Display()->perType.message.subject, "lunch");
        for (short u : {kBruno, kDora}) WcSetBit(e.Display()->bits.mailTo, unsigned(u), true);
        for (short u : {kCarla, kBruno, kDora}) WcSetBit(e.Display()->bits.holding, unsigned(u), true);
    });
    ASSERT_EQ(indexItems(db(), 14).size(), 1u);
    for (short who : {kCarla, kBruno}) {
        // Makes this member the acting user, so that remove() gives up his or her copy and nobody
        // else's.
        ASSERT_EQ(user().Read(userRecs[who], eLockNone, 1), 0);
        EXPECT_EQ(remove(rec), 0);
        const auto entries = storedEntries(db());
        ASSERT_TRUE(entries.count(rec));
        const stEntryBits& b = entries.at(rec).display.bits;
        EXPECT_FALSE(WcBit(b.holding, unsigned(who)));
        EXPECT_TRUE(WcBit(b.readBits, unsigned(who)));
        EXPECT_TRUE(WcBit(b.holding, kDora));
        EXPECT_EQ(indexItems(db(), 14).size(), 1u);
    }
    // Dora's is the last holding bit. With it gone nobody has the message, so this delete takes
    // the record and its index key as well.
    ASSERT_EQ(user().Read(userRecs[kDora], eLockNone, 1), 0);
    EXPECT_EQ(remove(rec), 0);
    EXPECT_TRUE(gone(rec));
    EXPECT_TRUE(indexItems(db(), 14).empty());
    EXPECT_TRUE(indexesAgree(db()));
}

// The series runs on Tuesdays from 14 March. Taking out the 14th must leave the record in place,
// make that date invalid in the recurrence table and move Carla's alarm from 14 to 21 March; an
// alarm left behind would ring for a meeting that is no longer there.
TEST_F(Deleting, OneOccurrenceBecomesAnExceptionDateAndTheAlarmMovesOn) {
    const un_date_time first = un_date_time::Make(1995, 3, 14, 0), last = un_date_time::Make(1995, 5, 30, 0);
    const int32_t rec = weeklyMeeting(first, last, 540);
    CVAlarmFile file(db().GetFileSpec());
    stAlarmFileEntry alarm;
    ASSERT_EQ(file.FetchAlarm(kCarla, rec, &alarm), 0);
    EXPECT_EQ(alarm.ring.DatePart(), first.DatePart());
    // The host's view shows the first Tuesday; the user deletes that one.
    desk.listener.selected = un_date_time(first.DatePart() | 600);
    NBDeleteRequest r = ask();
    EXPECT_EQ(remove(rec, r), 0);
    EXPECT_EQ(desk.listener.deleteQuestions, 1);
    EXPECT_FALSE(gone(rec));
    EXPECT_FALSE(validOn(rec, first));
    EXPECT_TRUE(validOn(rec, un_date_time::Make(1995, 3, 21, 600)));
    ASSERT_EQ(file.FetchAlarm(kCarla, rec, &alarm), 0);
    EXPECT_EQ(alarm.ring.DatePart(), un_date_time::Make(1995, 3, 21, 0).DatePart());
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_TRUE(slotsAgree(db()));
    // A date that is no occurrence is refused.
    NBEntry e(&db(), entryread::kEdit, 1);
    // The hole is asked for directly on the object here, so the test takes the update lock itself
    // and gives it back below.
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    const un_date_time wednesday = un_date_time::Make(1995, 3, 22, 600);
    EXPECT_EQ(e.CreateHoleForCycEntry(&wednesday), -1);
    e.Unlock(eLockUpdate);
}

// From 14 to 21 March there are two Tuesdays. Deleting the 21st leaves one, and deleting the 14th
// leaves none, at which point the entry goes instead of staying as a series without dates.
TEST_F(Deleting, TheLastOccurrenceTakesTheSeriesWithIt) {
    const int32_t rec = weeklyMeeting(un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 3, 21, 0));
    for (un_date_time day : {un_date_time::Make(1995, 3, 21, 600), un_date_time::Make(1995, 3, 14, 600)}) {
        desk.listener.selected = day;
        EXPECT_EQ(remove(rec, ask()), 0);
    }
    EXPECT_TRUE(gone(rec));
    // No series remains, so the slot must have been given back too; otherwise the table would keep
    // a recurrence no entry refers to.
    EXPECT_EQ(db().GetCycTable()->SortCount(), 0u);
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_TRUE(slotsAgree(db()));
}

// Cutting at Tuesday 11 April leaves 4 April as the last occurrence. The upper bound read back is
// that occurrence and not 10 April, the calendar day before the cut.
TEST_F(Deleting, ThisAndTheLaterOccurrencesEndTheSeriesTheDayBefore) {
    const int32_t rec = weeklyMeeting(un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 5, 30, 0));
    desk.listener.selected = un_date_time::Make(1995, 4, 11, 600);
    desk.listener.confirmAllLater = 1;
    EXPECT_EQ(remove(rec, ask()), 0);
    ASSERT_FALSE(gone(rec));
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_EQ(e.GetUpperBound().DatePart(), un_date_time::Make(1995, 4, 4, 0).DatePart());
    EXPECT_TRUE(validOn(rec, un_date_time::Make(1995, 4, 4, 600)));
    EXPECT_TRUE(slotsAgree(db()));
    // Asked at the first occurrence, the whole series goes.
    desk.listener.selected = un_date_time::Make(1995, 3, 14, 600);
    // confirmAllLater is still set from the first delete. Nothing comes before 14 March, so there
    // is no shorter series to keep.
    EXPECT_EQ(remove(rec, ask()), 0);
    EXPECT_TRUE(gone(rec));
    EXPECT_TRUE(slotsAgree(db()));
    EXPECT_TRUE(indexesAgree(db()));
}

// The listener's answer 2 comes back as the result of remove(), distinct from the -1 of a refusal.
// A cancelled delete must leave the content unchanged and hold no lock on the record.
TEST_F(Deleting, TheUserCanCancelTheQuestion) {
    const int32_t rec = weeklyMeeting(un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 5, 30, 0));
    const std::string before = logicalContent(db());
    desk.listener.confirmAnswer = 2;
    EXPECT_EQ(remove(rec, ask()), 2);
    EXPECT_TRUE(sameContent(logicalContent(db()), before));
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
}

// Three cases differ in what the word index may hold. Indexed words keep the record, marked
// deleted, with its old word list; an entry without words can go at once, and so can one whose
// words are still waiting to be indexed.
TEST_F(Deleting, AnEntryWithWordsWaitsForTheWordIndexer) {
    const int32_t worded = saveNew(eEntryTask, "quarterly report");
    const int32_t empty = saveNew(eEntryTask, "");
    // The word indexer took the new words in: no list is pending.
    for (int32_t rec : {worded, empty}) {
        NBEntry e(&db(), entryread::kEdit, 0);
        ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        stPartRef& ref = e.Fixed()->newWordsRef;
        // The list is freed before the reference is cleared, because the reference holds the
        // position needed to free it. An entry with no words may have no stored list at all.
        if (ref.Stored()) {
            ASSERT_EQ(db().GetEntryRecMgr().FreeWordList(rec, ref.position), 0);
        }
        ref.Clear();
        ASSERT_EQ(e.Write(entryread::kFixed), 0);
    }
    // An entry whose words were never taken in goes at once.
    const int32_t fresh = saveNew(eEntryNote, "never indexed");
    EXPECT_EQ(remove(fresh), 0);
    EXPECT_FALSE(storedEntries(db()).count(fresh));
    EXPECT_EQ(remove(worded), 0);
    EXPECT_EQ(remove(empty), 0);
    const auto entries = storedEntries(db());
    ASSERT_TRUE(entries.count(worded));
    EXPECT_TRUE(entries.at(worded).fixed.flags & entryflag::kDeleted);
    // Both words must still be listed under the deleted entry, as they are what has to be taken
    // out of the word index later.
    EXPECT_EQ(storedWords(db(), worded, entryread::kOldWords), (std::set<std::string>{"quarterly", "report"}));
    EXPECT_FALSE(entries.count(empty));
    EXPECT_TRUE(indexesAgree(db()));
}

// Being among the modifiers is not enough to delete: Bruno is refused with -1 until the entry also
// carries kModifiersDelete.
TEST_F(Deleting, OnlyTheOwnerOrAModifierWithTheRightMayDelete) {
    const int32_t rec = saveNew(eEntryTask, "Carla's", [](NBEntry& e) {
        // The rights given to everyone are taken away, so what Bruno may do rests on his modifier
        // bit.
        e.Fixed()->access = uint16_t(e.Fixed()->access & ~(entryaccess::kEveryoneModifies | entryaccess::kEveryoneReads));
        WcSetBit(e.Display()->bits.modifiers, kBruno, true);
    });
    ASSERT_EQ(user().Read(userRecs[kBruno], eLockNone, 1), 0);
    EXPECT_EQ(remove(rec), -1);
    EXPECT_FALSE(gone(rec));
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
    // The owner has to be the acting user again to grant the right; Bruno's second attempt then
    // differs from his first by that one flag.
    ASSERT_EQ(user().Read(userRecs[kCarla], eLockNone, 1), 0);
    ASSERT_EQ(change(rec, [](NBEntry& e) { e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kModifiersDelete); }),
              0);
    ASSERT_EQ(user().Read(userRecs[kBruno], eLockNone, 1), 0);
    EXPECT_EQ(remove(rec), 0);
    EXPECT_TRUE(gone(rec));
}

// Round k lets k writes through and fails the next. The entry is not restored between rounds, so
// each delete starts from what the previous failure left behind, and the loop ends when one gets
// through without meeting the fault.
TEST_F(Deleting, ADeleteThatFailedPartWayIsFinishedByTheNext) {
    const int32_t rec = saveNew(eEntryNote, "to go", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 1, 0);
    });
    for (int k = 0;; ++k) {
        kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, k);
        const CVError rc = remove(rec);
        // Disarmed before anything is checked, since a delete with fewer writes leaves the fault
        // waiting for a later one.
        kernel::ClearFaults();
        if (rc == 0) break;
        // The failure is told, and the entry is there to be deleted again.
        EXPECT_NE(rc, -1);
        EXPECT_FALSE(gone(rec)) << k;
        // Keeps the loop from running on if the delete never succeeds.
        ASSERT_LT(k, 200);
    }
    EXPECT_TRUE(gone(rec));
    EXPECT_TRUE(indexesAgree(db()));
}

// With deleteNotFinish at 0 the call succeeds but keeps the person and clears the start date. The
// plain remove() afterwards shows that the same entry can still be deleted.
TEST_F(Deleting, APersonIsFinishedInsteadUnlessAsked) {
    const int32_t rec = saveNew(eEntryPeople, "", [](NBEntry& e) {
        EntrySetText(e.Display()->perType.people.lastName, "Adams");
        e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 1, 0);
    });
    NBDeleteRequest r = wholeRequest();
    r.deleteNotFinish = 0;
    // Finishing a person clears the follow-up.
    EXPECT_EQ(remove(rec, r), 0);
    EXPECT_FALSE(gone(rec));
    EXPECT_FALSE(dated(storedEntries(db()).at(rec).fixed.startDateTime));
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
    EXPECT_EQ(remove(rec), 0);
    EXPECT_TRUE(gone(rec));
}

// Delete() is called on an object that already holds the update lock. When it is cancelled it must
// give that lock back itself, which is why no Unlock follows.
TEST_F(Deleting, ShortOfLocksNothingIsDeleted) {
    const int32_t rec = saveNew(eEntryTask, "stays");
    const std::string before = logicalContent(db());
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    NBDeleteRequest r = wholeRequest();
    // The probe's lock is refused; the user cancels the question.
    kernel::InjectFault(kernel::FaultOp::Lock, ENOLCK, 1);
    EXPECT_EQ(e.Delete(&r), cverr::kCancelled);
    kernel::ClearFaults();
    EXPECT_TRUE(sameContent(logicalContent(db()), before));
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
}

} // namespace

namespace {

// A member taken off the addressees keeps his copy in his mail box; when
// the entry goes as a whole it leaves his box too, and the sender's.
TEST_F(Deleting, AWholeEntryLeavesTheBoxesOfFormerAddressees) {
    const int32_t rec = saveNew(eEntryTask, "call the printer", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0);
        WcSetBit(e.Display()->bits.mailTo, kBruno, true);
        WcSetBit(e.Display()->bits.mailTo, kDora, true);
    });
    ASSERT_GT(rec, 0);
    // The set numbers are looked up before the delete, so the same two sets can be examined
    // afterwards.
    const int32_t brunoUnread = setTable(db(), entrysets::kUnreadTable).at(kBruno);
    const int32_t carlaSent = setTable(db(), entrysets::kSentTable).at(kCarla);
    // Reads the set again at each call, so the answer reflects what is stored now. EXPECT is used
    // because a fatal ASSERT cannot stand in a function that returns a value.
    auto holds = [&](int32_t set) {
        NBEntrySet s(&db().GetBitStrRecMgr());
        EXPECT_EQ(s.ReadAll(set, 0), 0);
        return s.IsMember(rec) != 0;
    };
    ASSERT_TRUE(holds(brunoUnread));
    // Bruno leaves mailTo but his unread set keeps the entry. A delete that went by the current
    // addressees would therefore miss his box and leave a number there with no entry behind it.
    ASSERT_EQ(change(rec, [](NBEntry& e) { WcSetBit(e.Display()->bits.mailTo, kBruno, false); }), 0);
    EXPECT_TRUE(holds(brunoUnread));
    EXPECT_EQ(remove(rec), 0);
    EXPECT_TRUE(gone(rec));
    EXPECT_FALSE(holds(brunoUnread));
    EXPECT_FALSE(holds(carlaSent));
    EXPECT_TRUE(setsAgree(db()));
}

} // namespace

namespace {

// One occurrence asked for on a day the series has none: the hole is
// refused, the call says so and the record's lock is given back.
TEST_F(Deleting, NoOccurrenceOnTheDayIsRefusedAndTheLockGivenBack) {
    const int32_t rec = weeklyMeeting(un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 5, 30, 0));
    const std::string before = logicalContent(db());
    desk.listener.selected = un_date_time::Make(1995, 3, 22, 600); // a Wednesday
    // The whole delete path is used here, so the refusal must pass through remove() as -1 and the
    // lock taken on the way must be released.
    EXPECT_EQ(remove(rec, ask()), -1);
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
    EXPECT_TRUE(sameContent(logicalContent(db()), before));
}

} // namespace

namespace {

// The save that ends a series at the chosen day fails: the delete says so
// and the series is as it was.
TEST_F(Deleting, AFailedEndOfTheSeriesIsReported) {
    const int32_t rec = weeklyMeeting(un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 5, 30, 0));
    const std::string before = logicalContent(db());
    desk.listener.selected = un_date_time::Make(1995, 4, 11, 600);
    desk.listener.confirmAllLater = 1;
    // Skipping no writes makes the very first one fail, before the shortened series can reach the
    // file.
    kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, 0);
    const CVError rc = remove(rec, ask());
    kernel::ClearFaults();
    EXPECT_NE(rc, 0);
    // A failed write must not look like a refusal, which is reported as -1.
    EXPECT_NE(rc, -1);
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
    EXPECT_TRUE(sameContent(logicalContent(db()), before));
}

} // namespace
