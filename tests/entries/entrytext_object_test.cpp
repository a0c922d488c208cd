// The per-type texts through the entry object: every type's text for the
// clipboard, the salvage of a text the user may not read, and the notice of
// a cancelled meeting made ready for saving.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db/entries/entry.h"
#include "db/entries/entrytext.h"
#include "db/entries/salvage.h"
#include "platform/kernel/kalert.h"
#include "tests/entries/entry_support.h"
#include "tests/entries/entry_testutil.h"

namespace {

using entryobj::kBruno;
using entryobj::kCarla;

using entrytest::handleText;

class EntryTexts : public entryobj::EntryFixture {
protected:
    // A new entry of the type in memory, with its text.
    std::unique_ptr<NBEntry> make(short type, const std::string& text) {
        auto e = std::make_unique<NBEntry>(&db(), entryread::kEdit, 0);
        EXPECT_EQ(e->InitializeForAdd(type, 0), 0);
        setText(*e, text);
        return e;
    }
};

TEST_F(EntryTexts, EveryTypeAsText) {
    auto sched = make(eEntrySchedule, "Agenda\nBudget");
    sched->Fixed()->startDateTime = un_date_time::Make(1995, 3, 12, 545);
    sched->Fixed()->perType.sched.eventLen = stEventLen::Minutes(55);
    std::memset(&sched->Display()->bits.who, 0, sizeof sched->Display()->bits.who);
    WcSetBit(sched->Display()->bits.who.sNames, kBruno, true);
    EXPECT_EQ(handleText(sched->FormatIntoBuffer()), "Sun-Mar 12 09:05  -10:00   (Bruno)\r\n\r\nAgenda\r\nBudget");

    auto task = make(eEntryTask, "Call back");
    task->Fixed()->startDateTime = un_date_time(un_date_time::kNoTime);
    task->Fixed()->perType.task.priority = 15;
    std::memset(&task->Display()->bits.who, 0, sizeof task->Display()->bits.who);
    EXPECT_EQ(handleText(task->FormatIntoBuffer()), " - A5 (None)\r\n\r\nCall back");

    auto person = make(eEntryPeople, "never shown");
    stPeopleDisplay& p = person->Display()->perType.people;
    EntrySetText(p.firstName, "Anna");
    EntrySetText(p.lastName, "Miller");
    EntrySetText(p.addresses[0].city, "Denver");
    EXPECT_EQ(handleText(person->FormatIntoBuffer()), "Anna Miller\r\nDenver\r\n");
    char daily[entrytext::kDailyBuffer];
    static_cast<NBPeople*>(person->EntryBase())->FormatAddressForDaily(daily);
    EXPECT_STREQ(daily, "Miller, Anna");

    auto message = make(eEntryMessage, "See you");
    EntrySetText(message->Display()->perType.message.subject, "Lunch");
    EXPECT_EQ(handleText(message->FormatIntoBuffer()), "Lunch\r\nSee you");

    for (short type : {eEntryNote, eEntryPhoneCall, eEntryExpense}) {
        auto e = make(type, "one\ntwo");
        EXPECT_EQ(handleText(e->FormatIntoBuffer()), "one\r\ntwo") << type;
    }
    for (short type : {eEntryTaskVariant, eEntryMultiple}) {
        auto e = make(type, "one");
        EXPECT_EQ(e->FormatIntoBuffer(), 0u) << type;
    }
}

TEST_F(EntryTexts, BeginAndEndOfAStoredMeeting) {
    const int32_t rec = store(eEntrySchedule, "", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 12, 545);
        e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(55);
    });
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    auto* sched = static_cast<NBSched*>(e.EntryBase());
    char buf[entrytext::kShortTimeBuffer];
    sched->FormatBeginTime(buf, 1);
    EXPECT_STREQ(buf, "09:05");
    sched->FormatEndTime(buf, 0);
    EXPECT_STREQ(buf, "10:00");
}

TEST_F(EntryTexts, SalvageNeverWritesATextTheUserMayNotRead) {
    ASSERT_EQ(user().Read(userRecs[kBruno], eLockNone, 1), 0);
    const int32_t rec = store(eEntryNote, "Salary talk");
    ASSERT_EQ(user().Read(userRecs[kCarla], eLockNone, 1), 0);
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    ASSERT_TRUE(e.TextWithheld());

    const std::string path = dir.file("kept.txt");
    desk.listener.onSalvageFileSpec = [&](CVFileSpec* spec) {
        spec->SetFullPath(path.c_str());
        return short(0);
    };
    sink.answer(kernel::kIdYes);
    ASSERT_EQ(e.salvageEntry(), 0);
    const auto b = entrytest::fileBytes(path);
    EXPECT_EQ(std::string(b.begin(), b.end()), NBEntry::kNoViewingRights);
}

TEST_F(EntryTexts, CancellationNoticeOfAMeeting) {
    auto meeting = make(eEntrySchedule, "Agenda");
    stEntryFixedInfo& f = *meeting->Fixed();
    stEntryDisplayInfo& d = *meeting->Display();
    f.startDateTime = un_date_time::Make(1995, 3, 12, 545);
    std::memset(&d.bits.who, 0, sizeof d.bits.who);
    WcSetBit(d.bits.who.sNames, kCarla, true);
    auto* sched = static_cast<NBSched*>(meeting->EntryBase());

    // Only the current member attends: nobody is told.
    NBEntry notice(&db(), 0x67, 0);
    bool needed = true;
    ASSERT_EQ(sched->buildCancellationMessage(nullptr, notice, &needed), 0);
    EXPECT_FALSE(needed);

    WcSetBit(d.bits.who.sNames, kBruno, true);
    WcSetBit(d.bits.mailTo, kBruno, true);
    WcSetBit(d.bits.readers, kBruno, true);
    ASSERT_EQ(sched->buildCancellationMessage(nullptr, notice, &needed), 0);
    ASSERT_TRUE(needed);
    EXPECT_EQ(notice.Fixed()->type, eEntryMessage);
    EXPECT_STREQ(notice.Display()->perType.message.subject, "Sun-Mar 12 Meeting @ 09:05   has been cancelled.");
    EXPECT_STREQ(notice.Info()->FullText()->text, "Agenda");
    EXPECT_EQ(notice.Fixed()->textLength, 7);
    EXPECT_TRUE(WcBit(notice.Display()->bits.mailTo, kBruno));
    EXPECT_FALSE(WcBit(notice.Display()->bits.mailTo, kCarla));
    EXPECT_TRUE(WcBit(notice.Display()->bits.readers, kBruno));
    EXPECT_TRUE(WcBit(notice.Display()->bits.modifiers, kCarla));
    EXPECT_EQ(notice.ChangeMask(), -1);
}

} // namespace
