// Changing an entry's type: the per-type area cleared, the time of day kept
// only between schedule entries and phone calls (both ways), what a person,
// phone call or expense held kept as lines in front of the text and cut to
// fit, and the defaults of every new type.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "db/database/db.h"
#include "db/entries/entry.h"
#include "db/entries/format.h"
#include "db/entries/phone.h"
#include "tests/support/testlistener.h"
#include "tests/support/testsupport.h"

namespace {

// Takes the field as an array reference so that N, its capacity, is deduced and passed on to
// EntrySetText. A plain pointer does not compile here, which keeps a wrong size from slipping in.
template <size_t N>
void put(char (&field)[N], const char* text) {
    EntrySetText(field, unsigned(N), text);
}

// Must name the same moment as the clock set in SetUp. The time is given in minutes of the day, so
// 9 * 60 + 30 = 570 is 09:30.
const un_date_time kNow = un_date_time::Make(1995, 3, 10, 9 * 60 + 30);

// Holds the database and the manual clock for the tests. Each test builds an entry with make, sets
// the fields it cares about, calls ChangeType and reads the same image back.
class ChangeTypeTest : public ::testing::Test {
protected:
    void SetUp() override { clock.set(1995, 3, 10, 9, 30); }

    // An entry of the type in memory, dated 1995-03-20 at 10:30, with text.
    std::unique_ptr<NBEntry> make(short type, const std::string& text = "Body") {
        // Built with all parts of the image, text included, because ChangeType moves per-type
        // fields into the text.
        auto e = std::make_unique<NBEntry>(&db, entryread::kEdit, 0);
        EXPECT_EQ(e->Status(), 0);
        e->Fixed()->Clear();
        e->Display()->Clear();
        // The zeros also end the text: the copy below brings no null of its own.
        std::memset(e->Info()->FullText(), 0, sizeof(stEntryFullTextInfo));
        EXPECT_EQ(e->ResetType(type), 0);
        // 630 minutes is 10:30 and the alarm's 600 is 10:00. Tests compare the start minute with
        // 630 to see whether the time survived.
        e->Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 630);
        e->Fixed()->alarmDateTime = un_date_time::Make(1995, 3, 20, 600);
        e->Fixed()->advanceNotice = 9;
        std::memcpy(e->Info()->FullText()->text, text.data(), text.size());
        // The stored length counts the closing null, so "Body" gives 5.
        e->Fixed()->textLength = uint16_t(text.size() + 1);
        // A name that is not set holds the placeholder kEmptyName, not an empty string. Tests that
        // leave a name alone rely on this, and the placeholder must not turn up in the text.
        if (type == eEntryPeople) {
            put(e->Display()->perType.people.lastName, entryform::kEmptyName);
            put(e->Display()->perType.people.firstName, entryform::kEmptyName);
        }
        // Cleared last, so that a changed mark seen later can come only from ChangeType.
        e->SetChanged(0);
        return e;
    }
    static std::string text(const NBEntry& e) { return e.Info()->FullText()->text; }
    static unsigned minute(const NBEntry& e) { return un_date_time(e.Fixed()->startDateTime).Minute(); }

    cvtest::ManualClock clock;
    cvtest::TestListener listener;
    CVErrorMgr errors;
    // Declared after errors and listener because it is given their addresses: members are built in
    // this order and destroyed in reverse.
    NBDatabase db{&errors, &listener};
};

TEST_F(ChangeTypeTest, APersonBecomesLinesInFrontOfTheText) {
    auto e = make(eEntryPeople);
    // Refers into the display part that ChangeType rewrites, so it is good for filling in the
    // person only before the change.
    stPeopleDisplay& p = e->Display()->perType.people;
    put(p.firstName, "Ann");
    put(p.lastName, "Smith");
    put(p.company, "Acme");
    put(p.addresses[0].city, "Boulder");
    put(p.addresses[0].state, "CO");
    put(p.addresses[0].postalCode, "80302");
    put(p.salutation, "Dr.");      // not written
    put(p.addresses[1].city, "Vail"); // the second address is not written
    ASSERT_EQ(e->ChangeType(eEntryNote), 0);
    // The empty title, address lines and country leave no blank lines. City, state and postal code
    // share one line.
    EXPECT_EQ(text(*e), "Ann Smith\nAcme\nBoulder, CO  80302\nBody");
    EXPECT_EQ(e->Fixed()->textLength, text(*e).size() + 1);
    EXPECT_EQ(e->Fixed()->type, eEntryNote);
    EXPECT_EQ(e->Changed(), 1);
    // The object behind the entry must follow the type too, not just the type number in the fixed
    // part.
    EXPECT_NE(dynamic_cast<NBNote*>(e->EntryBase()), nullptr);
    EXPECT_EQ(minute(*e), 630u); // a note has no time, but a person had none to lose

    // A null name keeps the placeholder from make, and a null phone leaves all numbers empty. With
    // no city, state or postal code, an extra line end follows a name or a street line, as in
    // "Smith\n\n", but a wholly empty person gives nothing and a country alone gives just its own
    // line.
    struct {
        const char* first;
        const char* last;
        const char* title;
        const char* line1;
        const char* country;
        const char* phone;
        const char* expect;
    } cases[] = {
        {nullptr, "Smith", "", "", "", nullptr, "Smith\n\n"},
        {"Ann", nullptr, "", "", "", nullptr, "Ann\n\n"},
        {nullptr, nullptr, "", "", "", nullptr, ""},
        {nullptr, nullptr, "", "", "USA", nullptr, "USA\n"},
        {nullptr, nullptr, "CEO", "1 Main St", "", "555-1212", "CEO\n1 Main St\n\n(303) 555-1212\n"},
    };
    for (const auto& c : cases) {
        // With an empty body, the result is exactly the lines made from the person.
        auto one = make(eEntryPeople, "");
        stPeopleDisplay& q = one->Display()->perType.people;
        if (c.first) put(q.firstName, c.first);
        if (c.last) put(q.lastName, c.last);
        put(q.title, c.title);
        put(q.addresses[0].line1, c.line1);
        put(q.addresses[0].country, c.country);
        // Every slot gets a reset number, so only the one stored below can add a line.
        for (auto& phone : q.phones) {
            NBPhoneNumber n;
            n.Reset();
            n.Store(phone);
        }
        if (c.phone) {
            NBPhoneNumber n;
            n.Reset();
            n.Parse("303", c.phone, -1);
            // A slot other than the first, to show that a number is found wherever it stands.
            n.Store(q.phones[3]);
        }
        ASSERT_EQ(one->ChangeType(eEntryTask), 0);
        EXPECT_EQ(text(*one), c.expect);
    }
}

TEST_F(ChangeTypeTest, CallsAndExpensesAsText) {
    auto call = make(eEntryPhoneCall);
    ASSERT_EQ(call->ChangeType(eEntryNote), 0);
    EXPECT_EQ(text(*call), "\nBody"); // neither caller nor number: one line end

    call = make(eEntryPhoneCall);
    put(call->Display()->perType.call.caller, "Joe");
    // Kept for the next call as well, which stores the same number without a caller and so expects
    // no " - ".
    NBPhoneNumber n;
    n.Reset();
    n.Parse("303", "555-1212", -1);
    n.Store(call->Display()->perType.call.phone);
    ASSERT_EQ(call->ChangeType(eEntryTask), 0);
    EXPECT_EQ(text(*call), "Joe - (303) 555-1212\nBody");

    call = make(eEntryPhoneCall);
    n.Store(call->Display()->perType.call.phone);
    ASSERT_EQ(call->ChangeType(eEntryTask), 0);
    EXPECT_EQ(text(*call), "(303) 555-1212\nBody");

    auto expense = make(eEntryExpense);
    expense->Fixed()->perType.expense.amount = 1234;
    put(expense->Display()->perType.expense.text1, "Taxi");
    put(expense->Display()->perType.expense.text3, "Airport");
    char amount[40] = {};
    // The expected amount comes from the same formatter and database, so the test does not depend
    // on how amounts are written.
    FormatAmount(&db, 1234, amount, sizeof amount);
    // An empty amount would make the comparison below prove nothing about the first line.
    ASSERT_NE(amount[0], 0);
    ASSERT_EQ(expense->ChangeType(eEntryNote), 0);
    EXPECT_EQ(text(*expense), std::string(amount) + "\nTaxi\nAirport\nBody");
}

// The probe has the same person but no text, so its result is the bare prefix. That prefix is then
// used to work out what the long entry must hold.
TEST_F(ChangeTypeTest, TheTextIsCutToFit) {
    const std::string original(61000, 'x');
    auto probe = make(eEntryPeople, "");
    auto e = make(eEntryPeople, original);
    for (NBEntry* one : {probe.get(), e.get()}) {
        stPeopleDisplay& p = one->Display()->perType.people;
        // The ten fields from here to the first name total 317 characters, too few even with their
        // separators. The phone lines are needed to bring the prefix above 377.
        put(p.company, std::string(59, 'c').c_str());
        put(p.title, std::string(39, 't').c_str());
        put(p.addresses[0].line1, std::string(39, '1').c_str());
        put(p.addresses[0].line2, std::string(39, '2').c_str());
        put(p.addresses[0].city, std::string(24, 'y').c_str());
        put(p.addresses[0].state, std::string(15, 's').c_str());
        put(p.addresses[0].postalCode, std::string(10, 'z').c_str());
        put(p.addresses[0].country, std::string(24, 'u').c_str());
        put(p.lastName, std::string(39, 'L').c_str());
        put(p.firstName, std::string(29, 'F').c_str());
        for (auto& phone : p.phones) {
            NBPhoneNumber n;
            n.Reset();
            n.Parse(nullptr, std::string(20, 'P').c_str(), -1);
            n.Store(phone);
        }
    }
    ASSERT_EQ(probe->ChangeType(eEntryNote), 0);
    const std::string prefix = text(*probe);
    // 61,000 + 377 = 61,377 would still just fit, so only a longer prefix forces a cut.
    ASSERT_GT(prefix.size(), 377u); // the sum passes 61,377
    ASSERT_EQ(e->ChangeType(eEntryNote), 0);
    const std::string result = text(*e);
    EXPECT_EQ(result.size(), 61377u);
    // The prefix stays whole and the old text loses its end: a prefix of 400 would leave 60,977 of
    // the x's.
    EXPECT_EQ(result, prefix + original.substr(0, 61377 - prefix.size()));
    // One more than the 61,377 characters, for the null.
    EXPECT_EQ(e->Fixed()->textLength, 61378);
}

TEST_F(ChangeTypeTest, TheTimeOfDay) {
    // Two different results stand for a missing time: leaving a timed type for an untimed one
    // gives minute 0, while entering a schedule from an untimed type gives kNoTime.
    struct {
        short from, to;
        unsigned minute;
    } cases[] = {
        {eEntrySchedule, eEntryTask, 0},      {eEntrySchedule, eEntryPhoneCall, 630},
        {eEntryPhoneCall, eEntrySchedule, 630}, // kept both ways
        {eEntryPhoneCall, eEntryNote, 0},     {eEntryTask, eEntrySchedule, un_date_time::kNoTime},
        {eEntryNote, eEntrySchedule, un_date_time::kNoTime},
        {eEntryTask, eEntryNote, 630},        // nothing to drop between untimed types
    };
    for (const auto& c : cases) {
        auto e = make(c.from);
        ASSERT_EQ(e->ChangeType(c.to), 0);
        EXPECT_EQ(minute(*e), c.minute) << c.from << " -> " << c.to;
        // Whatever happens to the time, the date stays in every case.
        EXPECT_EQ(un_date_time(e->Fixed()->startDateTime).DatePart(), un_date_time::Make(1995, 3, 20).DatePart());
    }
}

TEST_F(ChangeTypeTest, TheSameTypeChangesNothing) {
    for (short type : {eEntrySchedule, eEntryTask, eEntryPeople, eEntryNote, eEntryMessage, eEntryPhoneCall,
                       eEntryExpense}) {
        auto e = make(type);
        // The pattern makes any clearing or setting of defaults show up in the comparison of the
        // whole fixed part.
        std::memset(e->Fixed()->perType.bytes, 0x5A, sizeof e->Fixed()->perType.bytes);
        const stEntryFixedInfo before = *e->Fixed();
        const std::string body = text(*e);
        ASSERT_EQ(e->ChangeType(type), 0);
        EXPECT_EQ(std::memcmp(&before, e->Fixed(), sizeof before), 0) << type;
        EXPECT_EQ(text(*e), body);
        EXPECT_EQ(e->Changed(), 0);
    }
}

TEST_F(ChangeTypeTest, TheDefaultsOfEachType) {
    // Every change starts from a task with all of its per-type bytes set.
    auto from = [&](short type) {
        auto e = make(type);
        std::memset(e->Fixed()->perType.bytes, 0x5A, sizeof e->Fixed()->perType.bytes);
        e->Fixed()->flags = entryflag::kDone | entryflag::kUrgent;
        std::memset(&e->Display()->bits.who, 0xFF, sizeof e->Display()->bits.who);
        std::memset(e->Display()->perType.bytes, 'q', sizeof e->Display()->perType.bytes);
        return e;
    };
    auto e = from(eEntryTask);
    ASSERT_EQ(e->ChangeType(eEntrySchedule), 0);
    EXPECT_EQ(stEventLen(e->Fixed()->perType.sched.eventLen).bits, 1);
    // The starting flags were only done and urgent, so the open flag comes from the change.
    EXPECT_TRUE(e->Fixed()->flags & entryflag::kOpen);

    e = from(eEntryNote);
    // Without a start date the schedule takes today's date from the clock, but not its time of
    // day.
    e->Fixed()->startDateTime = un_date_time(0);
    ASSERT_EQ(e->ChangeType(eEntrySchedule), 0);
    EXPECT_EQ(un_date_time(e->Fixed()->startDateTime).DatePart(), kNow.DatePart()); // no date: now
    EXPECT_EQ(minute(*e), un_date_time::kNoTime);

    e = from(eEntryNote);
    ASSERT_EQ(e->ChangeType(eEntryTask), 0);
    EXPECT_EQ(e->Fixed()->perType.task.priority, 255);
    EXPECT_FALSE(e->Fixed()->flags & entryflag::kDone);
    EXPECT_EQ(un_date_time(e->Fixed()->perType.task.completion).value, 0u);

    e = from(eEntryTask);
    ASSERT_EQ(e->ChangeType(eEntryPeople), 0);
    const stPeopleDisplay& p = e->Display()->perType.people;
    EXPECT_EQ(std::string(p.lastName), entryform::kEmptyName);
    EXPECT_EQ(std::string(p.firstName), entryform::kEmptyName);
    for (const char* field : {p.title, p.salutation, p.company, p.addresses[0].line1, p.addresses[0].line2,
                              p.addresses[0].city, p.addresses[0].state, p.addresses[0].postalCode,
                              p.addresses[0].country})
        EXPECT_EQ(field[0], 0);
    for (const auto& phone : p.phones) {
        NBPhoneNumber n;
        // Loaded through NBPhoneNumber because an empty number is judged by its decoded content
        // and label, not by raw bytes.
        n.Load(phone);
        EXPECT_EQ(n.number[0], 0);
        EXPECT_EQ(n.LabelIndex(), -1);
    }
    EXPECT_EQ(e->Fixed()->perType.people.nameTie, 0u);
    EXPECT_EQ(e->Fixed()->perType.people.zipTie, 0u);

    // A message carries no date: the start is zeroed whole and the notice of 9 set by make is
    // dropped, while the alarm only loses its date and time.
    e = from(eEntrySchedule);
    ASSERT_EQ(e->ChangeType(eEntryMessage), 0);
    const stEntryFixedInfo& m = *e->Fixed();
    EXPECT_EQ(un_date_time(m.startDateTime).value, 0u);
    EXPECT_EQ(m.advanceNotice, 0);
    EXPECT_EQ(un_date_time(m.alarmDateTime).Minute(), un_date_time::kNoTime);
    EXPECT_FALSE(EntryHasDate(m.alarmDateTime));
    EXPECT_EQ(un_date_time(m.alarmDateTime).Month(), 3u); // the month bits stay
    EXPECT_FALSE(m.flags & (entryflag::kUrgent | entryflag::kOpen));
    const st_selected_who none{};
    EXPECT_EQ(std::memcmp(&e->Display()->bits.who, &none, sizeof none), 0);

    e = from(eEntryTask);
    ASSERT_EQ(e->ChangeType(eEntryPhoneCall), 0);
    EXPECT_EQ(e->Fixed()->perType.call.incoming, 1);
    EXPECT_EQ(e->Fixed()->perType.call.callStatus, 0);
    EXPECT_EQ(e->Fixed()->perType.call.value54, 0);

    e = from(eEntryTask);
    // This start value is not zero, yet it is replaced. Unlike the schedule above, the expense
    // takes the full current moment, time of day included.
    e->Fixed()->startDateTime = un_date_time(0x00030000);
    ASSERT_EQ(e->ChangeType(eEntryExpense), 0);
    EXPECT_EQ(e->Fixed()->perType.expense.amount, 0);
    EXPECT_EQ(e->Fixed()->perType.expense.done, 0);
    for (char c : e->Display()->perType.expense.text2) EXPECT_EQ(c, 0);
    EXPECT_EQ(un_date_time(e->Fixed()->startDateTime).value, kNow.value); // the moment the change began

    // The whole per-type area is cleared, whatever the new type sets.
    for (short to : {eEntrySchedule, eEntryTask, eEntryPeople, eEntryNote, eEntryMessage, eEntryPhoneCall,
                     eEntryExpense}) {
        // Changing to the same type does nothing and would leave the pattern in place, so a note
        // has to start from a task.
        e = from(to == eEntryNote ? eEntryTask : eEntryNote);
        ASSERT_EQ(e->ChangeType(to), 0);
        const unsigned char* b = e->Fixed()->perType.bytes;
        // Looks for leftover pattern bytes instead of zeros, since some types set defaults of
        // their own, such as priority 255 for a task or incoming 1 for a call. The reported offset
        // counts from the start of the fixed part, where this area begins at 54.
        for (unsigned i = 0; i < sizeof e->Fixed()->perType.bytes; ++i)
            if (b[i] == 0x5A) ADD_FAILURE() << "byte " << 54 + i << " kept after the change to " << to;
    }
}

TEST_F(ChangeTypeTest, AnImageWithoutTheTextIsRefused) {
    // Only the fixed and display parts are requested, so there is no text to put the person's
    // lines in front of.
    NBEntry e(&db, entryread::kFixed | entryread::kDisplay, 0);
    ASSERT_EQ(e.Status(), 0);
    e.Fixed()->Clear();
    e.Fixed()->type = eEntryPeople;
    EXPECT_EQ(e.ChangeType(eEntryNote), cverr::kWrongState);
    // The refusal must come before anything is altered, or the entry would have a new type with
    // the person's data lost.
    EXPECT_EQ(e.Fixed()->type, eEntryPeople);
}

} // namespace
