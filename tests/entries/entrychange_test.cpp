// Change detection: one change of one field sets exactly its bit of the
// change mask, for every type; changes of case count only where the
// comparison is exact; the recurrence rows follow the entry and its previous
// copy; the text itself sets the text bit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "db/entries/entrychange.h"

namespace {

using namespace entrychange;

// Each test builds a previous version with base, copies it, edits the copy and compares the exact
// mask that maskOf returns. This user owns the base entries and is also the default user of the
// comparison, so a bit set at index 4 of the read, declined or holding bits is the user's own and
// yields kMailTo, while index 9 belongs to somebody else and yields 0.
constexpr short kUser = 4;

// Keeps by value the three parts that EntryChangeMask takes separately, so a plain copy gives two
// independent versions. The text starts the same in each version, and a text bit can then come
// only from an edit the test made.
struct Version {
    stEntryFixedInfo fixed;
    stEntryDisplayInfo display;
    std::string text = "Lunch with Anna";
};

// Fills the fields of the type with non-blank values, so that a case can change, shorten or
// re-case something that was there before. The minutes matter: a start at 600 with a length of 60
// ends at 660, and the alarm lies at 590 on the same day. Both parts are cleared first, so bytes
// that no line sets are equal zeros and not chance differences.
Version base(int16_t type) {
    Version v;
    v.fixed.Clear();
    v.display.Clear();
    stEntryFixedInfo& f = v.fixed;
    f.type = type;
    f.startDateTime = un_date_time::Make(1995, 3, 10, 600);
    f.alarmDateTime = un_date_time::Make(1995, 3, 10, 590);
    f.cycSlot = -1;
    f.SetOwner(kUser);
    // The owner set on the line before lies in the high bits of this same word. The flag is
    // therefore OR-ed in; a plain assignment here would wipe the owner and turn the access cases
    // into comparisons of another entry.
    f.access = uint16_t(f.access | entryaccess::kNewEntry);
    f.cycRule = st_cyc_time::Make(entryform::kOneTimeRule, 0, 0);
    if (type == eEntrySchedule) f.perType.sched.eventLen = stEventLen::Minutes(60);
    if (type == eEntryTask) {
        f.perType.task.priority = 3;
        f.perType.task.workStart = un_date_time::Make(1995, 3, 1, 0);
    }
    if (type == eEntryExpense) {
        f.perType.expense.amount = 1250;
        f.perType.expense.count = 2;
    }
    stEntryDisplayInfo& d = v.display;
    // Mixed case in slot 0 is what the "custom field case" row needs: "BLUE" must compare equal to
    // it. The other custom fields stay empty, so putting "x" into slot 11 is a change from nothing
    // to something.
    EntrySetText(d.custom[0].text, "Blue");
    if (type == eEntryPeople) {
        stPeopleDisplay& p = d.perType.people;
        EntrySetText(p.lastName, "Miller");
        EntrySetText(p.firstName, "Anna");
        EntrySetText(p.company, "Acme");
        EntrySetText(p.addresses[0].line1, "1 Main St");
        EntrySetText(p.addresses[0].line3, "Floor 2");
        EntrySetText(p.addresses[1].city, "Boston");
        // The phone record is a byte array with more than a number in it, so the call names the 21
        // bytes of the number itself. Bytes 44 and 46 stay zero here and are changed by rows of
        // their own.
        EntrySetText(reinterpret_cast<char*>(p.phones[2]), 21, "555-1234");
    }
    if (type == eEntryMessage) EntrySetText(d.perType.message.subject, "Budget");
    if (type == eEntryPhoneCall) {
        EntrySetText(d.perType.call.caller, "Bob Stone");
        EntrySetText(reinterpret_cast<char*>(d.perType.call.phone), 21, "555-9876");
    }
    if (type == eEntryExpense) EntrySetText(d.perType.expense.text2, "Taxi");
    return v;
}

// The current version is taken by non-const reference because EntryChangeMask may correct its
// isRecurring, which the recurrence test reads afterwards. The previous version is handed over as
// pointers into prev, so prev has to outlive the call; nothing is kept here beyond it.
uint32_t maskOf(Version& cur, const Version& prev, short user = kUser) {
    stEntryVersion p{&prev.fixed, &prev.display, prev.text.c_str()};
    return EntryChangeMask(cur.fixed, &cur.display, cur.text.c_str(), p, user);
}

// The type picks the base version, change edits the copy, and bits is the whole mask expected. It
// is compared for equality, so a bit too many fails just as a missing one does.
struct Case {
    const char* name;
    int16_t type;
    std::function<void(Version&)> change;
    uint32_t bits;
};

TEST(ChangeMask, OneChangeSetsItsBit) {
    // The return type has to be spelled out as a reference. With a deduced type the lambda would
    // return a copy of the people part, the edits would be lost and the rows would see no change.
    auto pp = [](Version& v) -> stPeopleDisplay& { return v.display.perType.people; };
    // A single edit can rightly set two bits: moving the start from 600 to 660 with the length
    // still 60 moves the end from 660 to 720, so kEnd joins kStartMinute. Rows with 0 are as
    // important as the others, since they pin down what is ignored, such as an alarm on another
    // date at the same minute 590, or the start minute of a task.
    const Case cases[] = {
        {"nothing", eEntrySchedule, [](Version&) {}, 0},
        {"date", eEntrySchedule, [](Version& v) { v.fixed.startDateTime = un_date_time::Make(1995, 3, 11, 600); },
         kDate},
        {"start minute", eEntrySchedule,
         [](Version& v) { v.fixed.startDateTime = un_date_time::Make(1995, 3, 10, 660); }, kStartMinute | kEnd},
        {"length", eEntrySchedule, [](Version& v) { v.fixed.perType.sched.eventLen = stEventLen::Minutes(90); },
         kEnd},
        {"advance notice", eEntrySchedule, [](Version& v) { v.fixed.advanceNotice = 4 * 2; }, kAdvanceNotice},
        {"alarm minute", eEntrySchedule,
         [](Version& v) { v.fixed.alarmDateTime = un_date_time::Make(1995, 3, 10, 580); }, kAlarmMinute},
        {"alarm date alone", eEntrySchedule,
         [](Version& v) { v.fixed.alarmDateTime = un_date_time::Make(1995, 3, 9, 590); }, 0},
        {"open flag", eEntrySchedule, [](Version& v) { v.fixed.flags ^= entryflag::kOpen; }, kOpenFlag},
        {"attendee", eEntrySchedule, [](Version& v) { WcSetBit(v.display.bits.who.sNames, 7, true); }, kWho},
        {"personal who", eEntrySchedule, [](Version& v) { v.display.bits.who.pNames[0] = 1; }, kWho},
        {"category", eEntrySchedule, [](Version& v) { v.display.bits.cat.sGroups[5] = 0x80; }, kCategories},
        {"mail-to", eEntrySchedule, [](Version& v) { v.display.bits.mailTo[3] = 2; }, kMailTo},
        {"mail-to group", eEntrySchedule, [](Version& v) { v.display.bits.mailToGroups[0] = 1; }, kMailTo},
        {"own read bit", eEntrySchedule, [](Version& v) { WcSetBit(v.display.bits.readBits, kUser, true); },
         kMailTo},
        {"own declined bit", eEntrySchedule, [](Version& v) { WcSetBit(v.display.bits.declined, kUser, true); },
         kMailTo},
        {"own holding bit", eEntrySchedule, [](Version& v) { WcSetBit(v.display.bits.holding, kUser, true); },
         kMailTo},
        {"another's read bit", eEntrySchedule, [](Version& v) { WcSetBit(v.display.bits.readBits, 9, true); },
         0},
        {"everybody reads", eEntrySchedule, [](Version& v) { v.fixed.access = uint16_t(v.fixed.access ^ entryaccess::kEveryoneReads); },
         kAccess},
        {"new-entry access bit", eEntrySchedule, [](Version& v) { v.fixed.access = uint16_t(v.fixed.access ^ entryaccess::kNewEntry); },
         kAccess},
        {"owner", eEntrySchedule, [](Version& v) { v.fixed.SetOwner(5); }, kAccess},
        {"delete right", eEntrySchedule, [](Version& v) { v.fixed.flags ^= entryflag::kModifiersDelete; },
         kAccess},
        {"reader", eEntrySchedule, [](Version& v) { v.display.bits.readers[10] = 1; }, kAccess},
        {"modifier group", eEntrySchedule, [](Version& v) { v.display.bits.modifierGroups[5] = 1; }, kAccess},
        {"custom field", eEntrySchedule, [](Version& v) { EntrySetText(v.display.custom[11].text, "x"); },
         kCustomFields},
        {"custom field case", eEntrySchedule, [](Version& v) { EntrySetText(v.display.custom[0].text, "BLUE"); },
         0},
        {"text", eEntrySchedule, [](Version& v) { v.text = "Lunch with Anna\nat noon"; }, kText},
        {"text case", eEntrySchedule, [](Version& v) { v.text = "lunch with anna"; }, kText},
        {"type", eEntrySchedule, [](Version& v) { v.fixed.type = eEntryNote; }, kType},
        {"indexing flag", eEntrySchedule, [](Version& v) { v.fixed.flags ^= entryflag::kIndexing; }, 0},

        {"priority", eEntryTask, [](Version& v) { v.fixed.perType.task.priority = 4; }, kPriority},
        {"work start", eEntryTask,
         [](Version& v) { v.fixed.perType.task.workStart = un_date_time::Make(1995, 3, 2, 0); }, kWorkStart},
        {"elapsed", eEntryTask, [](Version& v) { v.fixed.perType.task.elapsed = 30; }, kElapsed},
        {"done", eEntryTask,
         [](Version& v) {
             // The flag and the completion date are changed together because a done task carries a
             // date. The pair is expected to count as a change of date as well as of completion.
             v.fixed.flags ^= entryflag::kDone;
             v.fixed.perType.task.completion = un_date_time::Make(1995, 3, 12, 700);
         },
         kDate | kCompletion},
        {"task start minute", eEntryTask,
         [](Version& v) { v.fixed.startDateTime = un_date_time::Make(1995, 3, 10, 0); }, 0},
        {"task open flag", eEntryTask, [](Version& v) { v.fixed.flags ^= entryflag::kOpen; }, 0},

        {"last name", eEntryPeople, [&](Version& v) { EntrySetText(pp(v).lastName, "Millar"); }, kNames},
        {"last name case", eEntryPeople, [&](Version& v) { EntrySetText(pp(v).lastName, "MILLER"); }, kNames},
        {"initial", eEntryPeople, [&](Version& v) { EntrySetText(pp(v).initial, "Q"); }, kNames},
        {"company", eEntryPeople, [&](Version& v) { EntrySetText(pp(v).company, "Acme Inc"); }, kNames},
        {"address line 1", eEntryPeople, [&](Version& v) { EntrySetText(pp(v).addresses[0].line1, "2 Main"); },
         kNames},
        {"address line 3", eEntryPeople, [&](Version& v) { EntrySetText(pp(v).addresses[0].line3, "Floor 3"); },
         0},
        {"second city", eEntryPeople, [&](Version& v) { EntrySetText(pp(v).addresses[1].city, "Salem"); },
         kNames},
        {"address word", eEntryPeople, [&](Version& v) { pp(v).addresses[1].word = 3; }, kNames},
        {"labelled field", eEntryPeople, [&](Version& v) { EntrySetText(pp(v).fields[0].text, "x"); }, 0},
        {"phone number", eEntryPeople,
         [&](Version& v) { EntrySetText(reinterpret_cast<char*>(pp(v).phones[2]), 21, "555-1235"); }, kPhones},
        {"phone byte 44", eEntryPeople, [&](Version& v) { pp(v).phones[5][44] = 1; }, kPhones},
        {"phone word 45", eEntryPeople, [&](Version& v) { pp(v).phones[0][46] = 1; }, kPhones},

        {"subject", eEntryMessage, [](Version& v) { EntrySetText(v.display.perType.message.subject, "Plan"); },
         kText},
        {"subject case", eEntryMessage,
         [](Version& v) { EntrySetText(v.display.perType.message.subject, "BUDGET"); }, 0},
        {"urgent", eEntryMessage, [](Version& v) { v.fixed.flags ^= entryflag::kUrgent; }, kUrgent},
        {"message open flag", eEntryMessage, [](Version& v) { v.fixed.flags ^= entryflag::kOpen; }, kOpenFlag},

        {"caller", eEntryPhoneCall, [](Version& v) { EntrySetText(v.display.perType.call.caller, "Bo Stone"); },
         kNames},
        {"caller case", eEntryPhoneCall,
         [](Version& v) { EntrySetText(v.display.perType.call.caller, "BOB STONE"); }, 0},
        {"call number", eEntryPhoneCall, [](Version& v) { v.display.perType.call.phone[3] = '0'; }, kPhones},
        {"call byte 44", eEntryPhoneCall, [](Version& v) { v.display.perType.call.phone[44] = 1; }, 0},
        {"call start minute", eEntryPhoneCall,
         [](Version& v) { v.fixed.startDateTime = un_date_time::Make(1995, 3, 10, 610); }, kStartMinute},

        {"amount", eEntryExpense, [](Version& v) { v.fixed.perType.expense.amount = 1251; }, kAmount},
        {"count", eEntryExpense, [](Version& v) { v.fixed.perType.expense.count = 3; }, kText},
        {"second amount", eEntryExpense, [](Version& v) { v.fixed.perType.expense.amount2 = 7; }, kText},
        {"expense text", eEntryExpense,
         [](Version& v) { EntrySetText(v.display.perType.expense.text2, "taxi"); }, kText},
        {"expense type", eEntryExpense, [](Version& v) { v.fixed.perType.expense.expenseType = 2; },
         kExpenseType},
    };
    // Both versions are built anew for each row, so edits do not add up from one row to the next,
    // and the name in the message tells which row failed.
    for (const Case& c : cases) {
        const Version prev = base(c.type);
        Version cur = prev;
        c.change(cur);
        EXPECT_EQ(maskOf(cur, prev), c.bits) << c.name;
    }
}

// The same kind of bit is judged by whose it is and who asks. Member 1's read bit counts neither
// for member 1 nor for kUser; once kUser's own bit is set too, kUser gets kMailTo. Both bits are
// set by then, so the last check also shows that member 1's bit adds nothing.
TEST(ChangeMask, GuestsOwnMessageBitsCountForNothing) {
    const Version prev = base(eEntryMessage);
    Version cur = prev;
    WcSetBit(cur.display.bits.readBits, 1, true);
    EXPECT_EQ(maskOf(cur, prev, 1), 0u);
    EXPECT_EQ(maskOf(cur, prev, kUser), 0u);
    WcSetBit(cur.display.bits.readBits, kUser, true);
    EXPECT_EQ(maskOf(cur, prev, kUser), kMailTo);
}

// The previous version has neither display nor text here. The new subject, which would otherwise
// set kText, cannot be compared and must be passed over without reading the null pointers, while
// the urgent flag in the fixed part still counts.
TEST(ChangeMask, WithoutTheDisplayOnlyTheFixedPartCounts) {
    Version prev = base(eEntryMessage);
    Version cur = prev;
    EntrySetText(cur.display.perType.message.subject, "Other");
    cur.fixed.flags ^= entryflag::kUrgent;
    stEntryVersion p{&prev.fixed, nullptr, nullptr};
    EXPECT_EQ(EntryChangeMask(cur.fixed, &cur.display, cur.text.c_str(), p, kUser), kUrgent);
}

TEST(ChangeMask, RecurrenceRows) {
    const st_cyc_time weekly = st_cyc_time::Make(0, 0, 0x22);
    // Sets the flag, slot, rule and both bounds together, as a consistent recurring entry has
    // them. The upper bound ends at minute 1440, which is 24 times 60, so the last day is included
    // in full.
    auto recurring = [&](Version& v) {
        v.fixed.isRecurring = 1;
        v.fixed.cycSlot = 3;
        v.fixed.cycRule = weekly;
        v.fixed.lowerBound = un_date_time::Make(1995, 1, 1, 0);
        v.fixed.upperBound = un_date_time::Make(1995, 12, 31, 1440);
    };
    {
        // A one-time appointment made recurring.
        const Version prev = base(eEntrySchedule);
        Version cur = prev;
        recurring(cur);
        // The flag is put back to 0 on purpose while the bounds, slot and rule say recurring. The
        // comparison has to work out the state from those and write 1 back, as the check after the
        // mask shows.
        cur.fixed.isRecurring = 0;
        EXPECT_EQ(maskOf(cur, prev), kDate | kRecurring);
        EXPECT_EQ(cur.fixed.isRecurring, 1);
    }
    {
        // And back.
        Version prev = base(eEntrySchedule);
        recurring(prev);
        Version cur = prev;
        // Clearing the two bounds is enough to end the recurrence: the slot, the rule and the flag
        // still say recurring when the comparison starts, and the flag must come back as 0.
        cur.fixed.lowerBound = un_date_time(0);
        cur.fixed.upperBound = un_date_time(0);
        EXPECT_EQ(maskOf(cur, prev), kDate | kRecurring);
        EXPECT_EQ(cur.fixed.isRecurring, 0);
    }
    // From here the previous version is recurring as well. Its start is just one occurrence, so
    // another start date sets nothing, whereas a new rule sets kDate and kRecurring besides
    // kRecurrence.
    Version prev = base(eEntrySchedule);
    recurring(prev);
    const struct {
        const char* name;
        std::function<void(Version&)> change;
        uint32_t bits;
    } cases[] = {
        {"unchanged", [](Version&) {}, 0},
        {"occurrence date", [](Version& v) { v.fixed.startDateTime = un_date_time::Make(1995, 4, 1, 600); }, 0},
        {"rule kind", [](Version& v) { v.fixed.cycRule = st_cyc_time::Make(2, 0, 15); },
         kDate | kRecurring | kRecurrence},
        {"rule field", [&](Version& v) { v.fixed.cycRule = st_cyc_time::Make(0, 0, 0x23); },
         kDate | kRecurring | kRecurrence},
        {"lower bound", [](Version& v) { v.fixed.lowerBound = un_date_time::Make(1995, 2, 1, 0); }, kRecurrence},
        {"upper bound", [](Version& v) { v.fixed.upperBound = un_date_time::Make(1996, 2, 1, 1440); },
         kRecurrence},
        {"lower bound of a several-day event",
         [](Version& v) {
             // The base length is 60 minutes, so this edit changes the length as well as the
             // bound. That is why the row expects kEnd and kDate where a moved lower bound alone
             // gives kRecurrence.
             v.fixed.perType.sched.eventLen.raw = 4;
             v.fixed.lowerBound = un_date_time::Make(1995, 2, 1, 0);
         },
         kRecurrence | kDate | kEnd},
    };
    for (const auto& c : cases) {
        Version cur = prev;
        c.change(cur);
        EXPECT_EQ(maskOf(cur, prev), c.bits) << c.name;
    }
}

TEST(ChangeMask, EndOfAnEventOverSeveralDays) {
    Version prev = base(eEntrySchedule);
    // With this length the end is read from the upper bound, not from start plus minutes: moving
    // the bound from 12 to 13 March sets kEnd and no other bit.
    prev.fixed.perType.sched.eventLen.raw = 4;
    prev.fixed.upperBound = un_date_time::Make(1995, 3, 12, 1440);
    Version cur = prev;
    EXPECT_EQ(maskOf(cur, prev), 0u);
    cur.fixed.upperBound = un_date_time::Make(1995, 3, 13, 1440);
    EXPECT_EQ(maskOf(cur, prev), kEnd);
    // Same end minute through another start and length.
    Version a = base(eEntrySchedule), b = a;
    // The end is compared as a minute, not as a length: 630 plus 30 is 660, the same as 600 plus
    // 60. Only the start minute differs.
    b.fixed.startDateTime = un_date_time::Make(1995, 3, 10, 630);
    b.fixed.perType.sched.eventLen = stEventLen::Minutes(30);
    EXPECT_EQ(maskOf(b, a), kStartMinute);
}

} // namespace
