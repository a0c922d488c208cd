// The query-by-example check of people entries: each field's rule, the
// empty-field mark, wildcards without regard to case, the follow-up date,
// either address, postal-code ranges and patterns, phone numbers through
// their digits, and the entry text and custom fields.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "db/database/db.h"
#include "db/entries/entry.h"
#include "db/entries/phone.h"
#include "db/views/qbe.h"
#include "tests/support/testlistener.h"

namespace {

// The array length N is deduced from the argument and handed on as the limit, so this takes real
// char arrays. A plain pointer does not compile here, which is why the tests that reach fields
// through accessors copy with strcpy.
template <size_t N>
void put(char (&field)[N], const char* text) {
    EntrySetText(field, unsigned(N), text);
}

// Each test starts from a blank people entry and an all-zero template, changes one side or the
// other, and asks check() for the verdict. Nothing is reset between checks within a test: a
// pattern left in q still counts in the next check, so tests clear or overwrite what they set.
class PeopleQbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to agree with the "303" that setPhone parses with: a template phone typed without an
        // area code finds the stored number only when both sides are completed alike.
        listener.areaCode = "303";
        entry = std::make_unique<NBEntry>(&db, entryread::kEdit, 0);
        ASSERT_EQ(entry->Status(), 0);
        entry->Fixed()->Clear();
        entry->Display()->Clear();
        std::memset(entry->Info()->FullText(), 0, sizeof(stEntryFullTextInfo));
        ASSERT_EQ(entry->ResetType(eEntryPeople), 0);
        stPeopleDisplay& p = person();
        // A name never entered holds this mark instead of an empty string. The check has to treat
        // both as empty, and the name cases try each form.
        put(p.lastName, entryform::kEmptyName);
        put(p.firstName, entryform::kEmptyName);
        // An empty phone place is a stored form of a reset number, so every place is written once
        // here. Tests empty a place again in the same way.
        for (auto& phone : p.phones) {
            NBPhoneNumber n;
            n.Reset();
            n.Store(phone);
        }
        // With all bytes zero every pattern is an empty string and the follow-up value is 0,
        // neither of which places a condition. Clearing by memset holds only while the template is
        // plain data.
        q = std::make_unique<stQBE_Search>();
        std::memset(q.get(), 0, sizeof *q);
    }

    stPeopleDisplay& person() { return entry->Display()->perType.people; }
    // Parse is expected to return 1 for text such as "Front desk" too, not just for digits. A
    // failed ASSERT leaves this helper alone: the place stays as it was and the calling test goes
    // on.
    void setPhone(unsigned i, const char* typed, const char* extension = "") {
        NBPhoneNumber n;
        n.Load(person().phones[i]);
        ASSERT_EQ(n.Parse("303", typed, -1), 1);
        put(n.extension, extension);
        n.Store(person().phones[i]);
    }
    void setText(const char* text) { std::strcpy(entry->Info()->FullText()->text, text); }
    // Goes through EntryBase(), so the entry's own type decides which check runs. Any result other
    // than 1 counts as no match.
    bool check() { return entry->EntryBase()->QBEFieldByFieldCheck(q.get()) == 1; }

    // The order of these members matters: db takes the addresses of the error manager and the
    // listener, and entry is built on db. Destruction runs in reverse, so the entry goes before
    // its database.
    cvtest::TestListener listener;
    CVErrorMgr errors;
    NBDatabase db{&errors, &listener};
    std::unique_ptr<NBEntry> entry;
    std::unique_ptr<stQBE_Search> q;
};

TEST_F(PeopleQbeTest, AnEmptyTemplateMatchesEveryone) {
    EXPECT_TRUE(check());
    put(person().lastName, "Smith");
    setText("anything");
    EXPECT_TRUE(check());
    // Only people have a field-by-field check.
    NBEntryBase base(entry.get());
    EXPECT_EQ(base.QBEFieldByFieldCheck(q.get()), 0);
}

TEST_F(PeopleQbeTest, NamesAndTheEmptyFieldMark) {
    // A pattern has to cover the whole name: "Smit" misses "Smith" while "sm*" finds it. "*"
    // accepts an empty name, but "S*" needs a letter. Two quotes are the empty mark; a single
    // quote is ordinary text and misses "Smith".
    struct {
        const char* stored; // null: never entered
        const char* pattern;
        bool match;
    } cases[] = {
        {nullptr, "\"\"", true},  {"Smith", "\"\"", false}, {"Smith", "sm*", true},    {"Smith", "SMITH", true},
        {"Smith", "Sm?th", true}, {"Smith", "Smit", false}, {nullptr, "*", true},      {nullptr, "S*", false},
        {"", "\"\"", true},       {"Smith", "", true},      {"Smith", "*th", true},    {"Smith", "\"", false},
    };
    // Every case runs twice, on the last name and then on the first. The field not under test is
    // emptied and its pattern cleared, so a verdict can come from one name only.
    for (const auto& c : cases) {
        put(person().lastName, c.stored ? c.stored : entryform::kEmptyName);
        put(q->lastName, c.pattern);
        EXPECT_EQ(check(), c.match) << (c.stored ? c.stored : "<none>") << " / " << c.pattern;
        // The first name follows the same rule.
        put(person().lastName, entryform::kEmptyName);
        put(q->lastName, "");
        put(person().firstName, c.stored ? c.stored : entryform::kEmptyName);
        put(q->firstName, c.pattern);
        EXPECT_EQ(check(), c.match) << "first " << (c.stored ? c.stored : "<none>") << " / " << c.pattern;
        put(person().firstName, entryform::kEmptyName);
        put(q->firstName, "");
    }
}

TEST_F(PeopleQbeTest, PlainFieldsTakeTheCommonRule) {
    using Field = std::function<char*(stPeopleDisplay&)>;
    using QField = std::function<char*(stQBE_Search&)>;
    // The accessors let one loop serve fields of different lengths. They yield bare pointers, so
    // the texts are kept very short: "ab*" takes four bytes with its terminator.
    struct {
        Field entryField;
        QField queryField;
    } fields[] = {
        {[](stPeopleDisplay& p) { return p.initial; }, [](stQBE_Search& s) { return s.initial; }},
        {[](stPeopleDisplay& p) { return p.salutation; }, [](stQBE_Search& s) { return s.salutation; }},
        {[](stPeopleDisplay& p) { return p.title; }, [](stQBE_Search& s) { return s.title; }},
        {[](stPeopleDisplay& p) { return p.company; }, [](stQBE_Search& s) { return s.company; }},
        {[](stPeopleDisplay& p) { return p.nickname; }, [](stQBE_Search& s) { return s.nickname; }},
    };
    for (const auto& f : fields) {
        // Four combinations for each field: a filled field meets a pattern and fails the mark,
        // then, once emptied, meets the mark and fails "a*".
        std::strcpy(f.entryField(person()), "AB");
        std::strcpy(f.queryField(*q), "ab*");
        EXPECT_TRUE(check());
        std::strcpy(f.queryField(*q), "\"\"");
        EXPECT_FALSE(check());
        f.entryField(person())[0] = 0;
        EXPECT_TRUE(check());
        std::strcpy(f.queryField(*q), "a*");
        EXPECT_FALSE(check());
        // Without this the "a*" would stay in the template and fail the checks of the next field.
        f.queryField(*q)[0] = 0;
    }
    put(person().company, "ABC");
    put(q->company, "ab*");
    EXPECT_TRUE(check());
}

// One pattern is tried on all four fields. An ordinary pattern needs one hit, so "BL*" finds
// "blue" in the third although the others are empty. The mark needs all four empty, so that same
// "blue" defeats it.
TEST_F(PeopleQbeTest, UserFieldsAnyOfFourOrAllEmpty) {
    put(q->userFieldValue, "\"\"");
    EXPECT_TRUE(check());
    put(person().fields[2].text, "blue");
    EXPECT_FALSE(check());
    put(q->userFieldValue, "BL*");
    EXPECT_TRUE(check());
    put(q->userFieldValue, "red");
    EXPECT_FALSE(check());
}

TEST_F(PeopleQbeTest, FollowUpDate) {
    const un_date_time noDate(0);
    const un_date_time march10 = un_date_time::Make(1995, 3, 10, 600);
    // Year 111, January 1 is the template value that asks for entries without a follow-up date: it
    // matches while the start is noDate and fails once a date is stored.
    q->followUp = un_date_time::Make(111, 1, 1, 0).value;
    entry->Fixed()->startDateTime = noDate;
    EXPECT_TRUE(check());
    entry->Fixed()->startDateTime = march10;
    EXPECT_FALSE(check());
    // Another date asks for that date; its time does not count.
    q->followUp = un_date_time::Make(1995, 3, 10, 0).value;
    EXPECT_TRUE(check());
    q->followUp = un_date_time::Make(1995, 3, 11, 0).value;
    EXPECT_FALSE(check());
    entry->Fixed()->startDateTime = noDate;
    EXPECT_FALSE(check());
    // A template value without a date places no condition.
    q->followUp = un_date_time::Make(0, 3, 0, 0).value;
    EXPECT_TRUE(check());
}

TEST_F(PeopleQbeTest, EitherAddressMatches) {
    stEntryAddress& home = person().addresses[0];
    stEntryAddress& work = person().addresses[1];
    put(home.line1, "12 Oak St");
    put(home.city, "Boulder");
    put(home.state, "CO");
    put(work.line1, "1 Main St");
    put(work.city, "Denver");
    put(work.country, "USA");
    // All address patterns must be met by one and the same address. The mark is stricter than a
    // pattern: the first address has no country, yet the "USA" of the second is enough to fail it.
    struct {
        const char* line1;
        const char* city;
        const char* country;
        bool match;
    } cases[] = {
        {"", "boulder", "", true},     // the first address alone
        {"", "denver", "", true},      // the second address alone
        {"1 main*", "den*", "usa", true},
        {"12 oak*", "denver", "", false}, // one field of each address: neither matches
        {"", "Aspen", "", false},
        {"", "", "\"\"", false},       // the second address has a country
        {"", "", "", true},
    };
    for (const auto& c : cases) {
        put(q->address1, c.line1);
        put(q->city, c.city);
        put(q->country, c.country);
        EXPECT_EQ(check(), c.match) << c.line1 << "/" << c.city << "/" << c.country;
    }
    // The mark asks for a field empty in both addresses.
    put(q->address1, "");
    put(q->city, "");
    put(q->country, "");
    put(q->address2, "\"\"");
    EXPECT_TRUE(check());
    put(work.line2, "Suite 5");
    EXPECT_FALSE(check());

    // The template still holds the mark for address2, which "Suite 5" defeats, so the direct call
    // reports no match whatever value comes in. The second call also shows that on failure the
    // argument is set to -1, not left at 1.
    short which = 3;
    EXPECT_EQ(NBPeople::compareAddresses(*q, home, work, &which), 0);
    which = 1;
    EXPECT_EQ(NBPeople::compareAddresses(*q, home, work, &which), 0);
    EXPECT_EQ(which, -1);
}

TEST_F(PeopleQbeTest, PostalCodes) {
    stEntryAddress& a = person().addresses[0];
    // With two bounds the code must lie in the range, as text or as number: 9500 is between 9000
    // and 10000 although its text sorts after both. One bound alone acts as a pattern, so "80302"
    // finds "80302-1234" but not "80303". The second address has no code throughout and is tried
    // as well; the rows expecting false therefore also show that an empty code satisfies neither a
    // range nor, beside a filled one, the mark.
    struct {
        const char* code;
        const char* from;
        const char* to;
        bool match;
    } cases[] = {
        {"80302-1234", "80300", "80399", true}, // as texts
        {"80302", "80300", "80399", true},
        {"80400", "80300", "80399", false},
        {"80302-1234", "80302*", "80302*", true},
        {"80302-1234", "80302 1234", "80302 1234", true}, // the separator of the code
        {"80305", "8030?", "8030?", true},
        {"9500", "9000", "10000", true},   // by number: "9500" sorts after "10000"
        {"35000", "9000", "40000", true},  // wider than 16 bits
        {"45000", "9000", "40000", false},
        {"80302", "80302", "", true},      // one bound: a pattern with a flexible sixth place
        {"80302-1234", "80302", "", true},
        {"80303", "80302", "", false},
        {"80302-5555", "", "80302 5555", true},
        {"80302-1234", "", "80302 5555", false},
        {"80302", "", "", true},
        {"80302", "\"\"", "", false},      // the mark with a code
        {"", "\"\"", "", true},
        {"", "80300", "80399", false},     // an empty code only where the bounds allow
        {"80302", "\"\"", "80302", true},  // the given bound alone
    };
    for (const auto& c : cases) {
        put(a.postalCode, c.code);
        put(q->zipFrom, c.from);
        put(q->zipTo, c.to);
        EXPECT_EQ(check(), c.match) << c.code << " in " << c.from << ".." << c.to;
    }
}

TEST_F(PeopleQbeTest, PhoneNumbersAndExtensions) {
    setPhone(2, "555-1212", "12");
    setPhone(4, "Front desk");
    // The stored number compares as 3035551212, so separators in the template do not count:
    // "303-555-12?2" works as 30355512?2. One place that fits is enough, while the mark fails as
    // soon as a place holds a number or an extension.
    struct {
        const char* phone;
        const char* extension;
        bool match;
    } cases[] = {
        {"555-1212", "", true},        // the default area code "303" makes the digits
        {"(303) 555-1212", "", true},
        {"(212) 555-1212", "", false},
        {"303*", "", true},            // a pattern of digits and wildcards
        {"303-555-12?2", "", true},
        {"\"\"", "", false},
        {"", "12", true},
        {"", "1?", true},
        {"", "13", false},
        {"", "\"\"", false},
    };
    for (const auto& c : cases) {
        put(q->phone, c.phone);
        put(q->extension, c.extension);
        EXPECT_EQ(check(), c.match) << c.phone << " x" << c.extension;
    }
    // A number kept as text is matched by the typed text itself.
    NBPhoneNumber none;
    none.Reset();
    none.Store(person().phones[2]);
    put(q->extension, "");
    put(q->phone, "front*");
    EXPECT_TRUE(check());
    put(q->phone, "back*");
    EXPECT_FALSE(check());
    // Letters say nothing of a number kept as digits, and an empty place is
    // no number: a wildcard alone finds the numbers there are.
    setPhone(4, "555-1313");
    put(q->phone, "front*");
    EXPECT_FALSE(check());
    put(q->phone, "*");
    EXPECT_TRUE(check());
    // The last number is gone, and "*" now fails. This differs from names, where "*" accepts an
    // empty field.
    none.Store(person().phones[4]);
    EXPECT_FALSE(check());
    for (auto& phone : person().phones) none.Store(phone);
    put(q->phone, "\"\"");
    put(q->extension, "\"\"");
    EXPECT_TRUE(check());
}

TEST_F(PeopleQbeTest, TextAndCustomFields) {
    // The pattern spans the whole text, line break included: "*CONFERENCE" gets past the first
    // line, while "conference" without the star would have to match from "Met" on.
    setText("Met at the\nconference");
    put(q->text, "*CONFERENCE");
    EXPECT_TRUE(check());
    put(q->text, "conference");
    EXPECT_FALSE(check());
    put(q->text, "");
    // Custom fields are paired by index, unlike the user fields, which share one pattern. Each
    // pair must hold: the mark on the empty field 3 passes, but "silver" against "gold" in field
    // 11 is enough to fail the entry.
    put(entry->Display()->custom[11].text, "gold");
    put(q->custom[11], "g*");
    EXPECT_TRUE(check());
    put(q->custom[3], "\"\"");
    EXPECT_TRUE(check());
    put(q->custom[11], "silver");
    EXPECT_FALSE(check());
}

// True only for exactly two quotes followed by an empty string, the form a postal range takes when
// it asks for no code. Two empty strings give 0, since they place no condition, and a third quote
// makes the first string ordinary text.
TEST(PeopleQbe, BothStringsEmpty) {
    EXPECT_EQ(NBPeople::areBothStringsEmpty("\"\"", ""), 1);
    EXPECT_EQ(NBPeople::areBothStringsEmpty("\"\"", "x"), 0);
    EXPECT_EQ(NBPeople::areBothStringsEmpty("", ""), 0);
    EXPECT_EQ(NBPeople::areBothStringsEmpty("\"\"\"", ""), 0);
}

} // namespace
