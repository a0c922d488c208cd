// Entries as text: the per-type headings, the daily line of a person, the
// begin and end texts of a schedule entry and the notice of a cancelled
// meeting, with the conventions of a 12-hour clock and of a day-first date.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db/entries/entrytext.h"
#include "db/entries/format.h"
#include "db/entries/phone.h"
#include "platform/kernel/kmemory.h"
#include "tests/database/member_support.h"
#include "tests/entries/entry_testutil.h"
#include "tests/entries/format_support.h"
#include "tests/support/testsupport.h"

namespace {

using entrytest::handleText;

class EntryTextTest : public ::testing::Test {
protected:
    EntryTextTest() : desk(1, 0) {
        clock.set(1995, 1, 10, 8, 0);
        fixed.Clear();
        display.Clear();
        fixed.startDateTime = un_date_time::Make(1995, 1, 15, 545);
        fixed.perType.sched.eventLen = stEventLen::Minutes(55);
        EntrySetText(display.perType.people.lastName, entryform::kEmptyName);
        EntrySetText(display.perType.people.firstName, entryform::kEmptyName);
    }
    NBDatabase* db() { return desk.db.get(); }
    stPeopleDisplay& person() { return display.perType.people; }
    void phone(int i, const char* number, const char* extension, const char* label) {
        NBPhoneNumber p;
        p.Reset();
        std::strcpy(p.number, number);
        std::strcpy(p.extension, extension);
        std::strcpy(p.label, label);
        p.Store(person().phones[i]);
    }
    void annaMiller() {
        EntrySetText(person().lastName, "Miller");
        EntrySetText(person().firstName, "Anna");
        EntrySetText(person().initial, "B");
        EntrySetText(person().company, "Acme");
    }

    cvtest::ManualClock clock;
    fmttest::Desk desk; // month first, 12-hour clock
    stEntryFixedInfo fixed;
    stEntryDisplayInfo display;
};

TEST_F(EntryTextTest, ScheduleHeading) {
    EXPECT_EQ(NBSchedHeading(db(), fixed, "Sales"), "Sun-Jan 15 9:05am-10:00am (Sales)\r\n");
    fixed.startDateTime = un_date_time::Make(1995, 1, 15);
    fixed.perType.sched.eventLen = stEventLen{1};
    EXPECT_EQ(NBSchedHeading(db(), fixed, ""), "Sun-Jan 15 ");
    // An event over several days ends on its upper bound.
    fixed.perType.sched.eventLen = stEventLen{4};
    fixed.upperBound = un_date_time::Make(1995, 1, 17, 1440);
    EXPECT_EQ(NBSchedHeading(db(), fixed, nullptr), "Sun-Jan 15 -Tue-Jan 17");
}

TEST_F(EntryTextTest, TaskHeading) {
    fixed.type = eEntryTask;
    fixed.startDateTime = un_date_time(un_date_time::kNoTime);
    fixed.perType.task.priority = 15;
    EXPECT_EQ(NBTaskHeading(db(), fixed, ""), " - A5");
    EXPECT_EQ(NBTaskHeading(db(), fixed, "None"), " - A5 (None)\r\n");
    // A done task shows its completion date; no priority shows nothing.
    fixed.flags = entryflag::kDone;
    fixed.perType.task.completion = un_date_time::Make(1994, 6, 1, 600);
    fixed.perType.task.priority = 255;
    EXPECT_EQ(NBTaskHeading(db(), fixed, "Sales"), "Jun 1,1994 (Sales)\r\n");
}

TEST_F(EntryTextTest, PeopleHeading) {
    annaMiller();
    EntrySetText(person().salutation, "Dr.");
    EntrySetText(person().title, "Chief");
    stEntryAddress& a = person().addresses[0];
    EntrySetText(a.line1, "1 Main St");
    EntrySetText(a.city, "Denver");
    EntrySetText(a.state, "CO");
    EntrySetText(a.postalCode, "80202");
    const std::string heading = NBPeopleHeading(display);
    EXPECT_EQ(heading, "Dr. Anna B Miller\r\nChief\r\nAcme\r\n1 Main St\r\nDenver, CO  80202");
    // The person's own text is left out of the whole.
    EXPECT_EQ(handleText(NBCopyLinesToBuffer(heading.c_str(), "", 0)), heading + "\r\n");

    // One name alone: the title comes with the address.
    EntrySetText(person().firstName, entryform::kEmptyName);
    EXPECT_EQ(NBPeopleHeading(display), "Dr. Miller\r\nChief\r\n1 Main St\r\nDenver, CO  80202");
}

TEST_F(EntryTextTest, PeopleHeadingOfACompanyWithItsSecondAddress) {
    EntrySetText(person().company, "Acme");
    EntrySetText(person().addresses[1].line1, "2 Side St");
    EntrySetText(person().addresses[1].city, "Boulder");
    EXPECT_EQ(NBPeopleHeading(display), "Acme\r\n2 Side St\r\nBoulder");
}

TEST_F(EntryTextTest, MessageAndTextLines) {
    EntrySetText(display.perType.message.subject, "Budget");
    const char text[] = "line one\nline two";
    EXPECT_EQ(handleText(NBCopyLinesToBuffer(NBMessageHeading(display).c_str(), text, sizeof text - 1)),
              "Budget\r\nline one\r\nline two");
    // Without a heading the first line stands first.
    EXPECT_EQ(handleText(NBCopyLinesToBuffer(nullptr, text, sizeof text - 1)), "line one\r\nline two");
}

TEST_F(EntryTextTest, DailyLineOfAPerson) {
    annaMiller();
    phone(1, "9995550000", "", "Home");
    phone(3, "3035551212", "12", "Work");
    char buf[entrytext::kDailyBuffer];
    NBFormatAddressForDaily(display, buf);
    EXPECT_STREQ(buf, "Miller, Anna B - Acme - (303) 555-1212x12 - Work");
    // The second number is never shown, and no " - " is left behind.
    phone(3, "", "", "Work");
    NBFormatAddressForDaily(display, buf);
    EXPECT_STREQ(buf, "Miller, Anna B - Acme");
    // A company alone, with a number.
    EntrySetText(person().lastName, entryform::kEmptyName);
    EntrySetText(person().firstName, entryform::kEmptyName);
    EntrySetText(person().initial, "");
    phone(0, "3035551212", "", "");
    NBFormatAddressForDaily(display, buf);
    EXPECT_STREQ(buf, "Acme - (303) 555-1212");
}

TEST_F(EntryTextTest, BeginAndEndTimes) {
    fmttest::Desk clock24(1, 1);
    struct Case {
        NBDatabase* db;
        unsigned start, length;
        const char *beginKept, *begin, *endKept, *end;
    } cases[] = {
        {db(), 545, 55, "9:05am", " 9:05", "10:00am", "10:00"},
        {db(), 720, 30, "12:00pm", "12:00", "12:30pm", "12:30"},
        {db(), 1380, 60, "11:00pm", "11:00", "12:00M", "12:00"},
        {clock24.db.get(), 545, 55, "09:05", "09:05", "10:00", "10:00"},
        {nullptr, 545, 55, "9:05", " 9:05", "10:00", "10:00"},
    };
    for (const Case& c : cases) {
        fixed.startDateTime = un_date_time::Make(1995, 1, 15, c.start);
        fixed.perType.sched.eventLen = stEventLen::Minutes(c.length);
        char buf[entrytext::kShortTimeBuffer];
        NBFormatBeginTime(c.db, fixed, fixed.startDateTime, buf, 1);
        EXPECT_STREQ(buf, c.beginKept) << c.start;
        NBFormatBeginTime(c.db, fixed, fixed.startDateTime, buf, 0);
        EXPECT_STREQ(buf, c.begin) << c.start;
        NBFormatEndTime(c.db, fixed, fixed.startDateTime, buf, 1);
        EXPECT_STREQ(buf, c.endKept) << c.start;
        NBFormatEndTime(c.db, fixed, fixed.startDateTime, buf, 0);
        EXPECT_STREQ(buf, c.end) << c.start;
    }
    // A length word of 0 or 1 has no end.
    char buf[entrytext::kShortTimeBuffer] = "x";
    fixed.perType.sched.eventLen = stEventLen{1};
    NBFormatEndTime(db(), fixed, fixed.startDateTime, buf, 1);
    EXPECT_STREQ(buf, "");
}

TEST_F(EntryTextTest, BeginAndEndOfAnEventOverSeveralDays) {
    fixed.perType.sched.eventLen = stEventLen{4}; // two days on
    char buf[entrytext::kShortTimeBuffer];
    const un_date_time first = un_date_time::Make(1995, 1, 15, 545);
    NBFormatBeginTime(db(), fixed, first, buf, 1);
    EXPECT_STREQ(buf, "Jan 15");
    NBFormatEndTime(db(), fixed, first, buf, 1);
    EXPECT_STREQ(buf, "Jan 17");
    // Far from today the year goes; day first keeps the day in front.
    fmttest::Desk dayFirst(0, 0);
    const un_date_time far = un_date_time::Make(1996, 7, 5, 0);
    fixed.startDateTime = far;
    NBFormatBeginTime(db(), fixed, far, buf, 0);
    EXPECT_STREQ(buf, "Jul 5");
    NBFormatBeginTime(dayFirst.db.get(), fixed, far, buf, 0);
    EXPECT_STREQ(buf, " 5 Jul");
    // An occurrence whose series began on another day shows that day.
    NBFormatBeginTime(db(), fixed, un_date_time::Make(1995, 1, 12, 0), buf, 0);
    EXPECT_STREQ(buf, "Jan 12");
}

TEST_F(EntryTextTest, CancellationSubject) {
    char buf[entrytext::kSubjectBuffer];
    fixed.startDateTime = un_date_time::Make(1995, 6, 15, 545);
    const un_date_time occurrence = un_date_time::Make(1995, 1, 15, 545);
    NBCancellationSubject(db(), fixed, &occurrence, buf);
    EXPECT_STREQ(buf, "Sun-Jan 15 Meeting @  9:05am has been cancelled.");
    // Far from today the date carries its year.
    clock.set(1995, 6, 1, 8, 0);
    NBCancellationSubject(db(), fixed, &occurrence, buf);
    EXPECT_STREQ(buf, "Jan 15,1995 Meeting @  9:05am has been cancelled.");
    clock.set(1995, 1, 10, 8, 0);
    fixed.startDateTime = un_date_time::Make(1995, 6, 15);
    NBCancellationSubject(db(), fixed, nullptr, buf);
    EXPECT_STREQ(buf, "Jun 15,1995 Meeting has been cancelled.");
    // A recurring meeting without an occurrence names its rule.
    fixed.isRecurring = 1;
    fixed.cycRule = st_cyc_time::Make(0, 0, 0);
    NBCancellationSubject(db(), fixed, nullptr, buf);
    char rule[cvfmt::kCyclicalBuffer];
    FormatCyclical(db(), rule, fixed.cycRule);
    EXPECT_EQ(std::string(buf), std::string(rule) + " Meeting has been cancelled.");
}

TEST_F(EntryTextTest, CancellationBits) {
    stEntryFixedInfo meetingFixed;
    meetingFixed.Clear();
    stEntryDisplayInfo meeting;
    meeting.Clear();
    meetingFixed.SetOwner(3);
    meetingFixed.access = uint16_t(meetingFixed.access | 0x1F);
    WcSetBit(meeting.bits.readers, 4, true);
    WcSetBit(meeting.bits.modifiers, 3, true);
    WcSetBit(meeting.bits.modifiers, 5, true);
    WcSetBit(meeting.bits.readerGroups, 1, true);
    WcSetBit(meeting.bits.modifierGroups, 2, true);
    WcSetBit(meeting.bits.mailTo, 2, true);
    WcSetBit(meeting.bits.mailTo, 6, true);
    fixed.SetOwner(2);
    fixed.access = uint16_t(fixed.access | entryaccess::kNewEntry);
    NBCancellationBits(meetingFixed, meeting, 2, fixed, display);
    EXPECT_EQ(fixed.access & 0x1F, 0x1F);
    EXPECT_EQ(fixed.Owner(), 2);
    EXPECT_TRUE(WcBit(display.bits.readers, 4));
    EXPECT_FALSE(WcBit(display.bits.modifiers, 3)); // everybody may modify
    EXPECT_TRUE(WcBit(display.bits.modifiers, 5));
    EXPECT_TRUE(WcBit(display.bits.modifiers, 2));
    EXPECT_TRUE(WcBit(display.bits.readerGroups, 1));
    EXPECT_TRUE(WcBit(display.bits.modifierGroups, 2));
    EXPECT_FALSE(WcBit(display.bits.mailTo, 2)); // not to the current member
    EXPECT_TRUE(WcBit(display.bits.mailTo, 6));
    EXPECT_TRUE(WcBit(display.bits.mailTo, 3)); // to the meeting's owner
}

class CancellationNeededTest : public mbtest::MemberFixture {};

TEST_F(CancellationNeededTest, MembersOtherThanTheCurrentOneAreTold) {
    unsigned short found = 0;
    CVError err = 0;
    const short room = mgr().AddWhoCat(wct::kSWhoNames, "Room 5", "", 1, 0, &found, 0, 1, 0, 1, &err);
    ASSERT_GE(room, 0);
    stEntryFixedInfo f;
    f.Clear();
    stEntryDisplayInfo d;
    d.Clear();
    const un_date_time today = un_date_time::Make(1995, 3, 10, 0);
    f.startDateTime = un_date_time::Make(1995, 3, 10, 600);
    const short me = 2;
    EXPECT_FALSE(NBCancellationNeeded(mgr(), f, d, me, today)); // nobody
    WcSetBit(d.bits.who.sNames, unsigned(me), true);
    WcSetBit(d.bits.who.sNames, unsigned(room), true);
    EXPECT_FALSE(NBCancellationNeeded(mgr(), f, d, me, today)); // me and a room
    WcSetBit(d.bits.who.sNames, 3, true);
    EXPECT_TRUE(NBCancellationNeeded(mgr(), f, d, me, today));
    // A single meeting of the past tells nobody; a recurring one does.
    f.startDateTime = un_date_time::Make(1995, 3, 9, 600);
    EXPECT_FALSE(NBCancellationNeeded(mgr(), f, d, me, today));
    f.isRecurring = 1;
    EXPECT_TRUE(NBCancellationNeeded(mgr(), f, d, me, today));
}

} // namespace
