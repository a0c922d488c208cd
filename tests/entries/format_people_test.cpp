// Names and addresses of people entries: which fields are shown in which
// order, the empty-name marker, the fallback to the other address, and
// fields that fill their whole width.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db/entries/entrydisplay.h"
#include "db/entries/format.h"

namespace {

// Checks the texts built from the name, company, title and address fields of a people entry
// against expected strings and line counts. Person builds a display record through chained
// setters, starting from a cleared one, and small wrappers give each formatter a buffer of its
// declared size and return the text as a string. The tests run tables of cases, a record whose
// fields have no terminator, and null arguments.
const char* const M = entryform::kEmptyName;

struct Person {
    stEntryDisplayInfo d;
    // Both names start as the empty-name marker and not as empty strings, so Person() is a record
    // without a name. The strcpy calls here and in the setters check no length: each text must fit
    // its field together with its terminator.
    explicit Person(const char* last = M, const char* first = M, const char* company = "") {
        d.Clear();
        std::strcpy(p().lastName, last);
        std::strcpy(p().firstName, first);
        std::strcpy(p().company, company);
    }
    stPeopleDisplay& p() { return d.perType.people; }
    Person& initial(const char* s) {
        std::strcpy(p().initial, s);
        return *this;
    }
    Person& title(const char* s) {
        std::strcpy(p().title, s);
        return *this;
    }
    Person& address(int n, const char* line1, const char* line2, const char* line3, const char* city,
                    const char* state, const char* zip, const char* country) {
        stEntryAddress& a = p().addresses[n];
        std::strcpy(a.line1, line1);
        std::strcpy(a.line2, line2);
        std::strcpy(a.line3, line3);
        std::strcpy(a.city, city);
        std::strcpy(a.state, state);
        std::strcpy(a.postalCode, zip);
        std::strcpy(a.country, country);
        return *this;
    }
};

std::string name(const Person& x, int none) {
    char buf[cvfmt::kNameBuffer];
    FormatName(buf, &x.d, none);
    return buf;
}
std::string nameAndCompany(const Person& x, int none) {
    char buf[cvfmt::kNameCompanyBuffer];
    FormatNameAndCompany(buf, &x.d, none);
    return buf;
}
std::string firstLast(const Person& x) {
    char buf[cvfmt::kNameBuffer];
    FormatFirstLast(buf, &x.d);
    return buf;
}

TEST(FormatPeople, Names) {
    // 'Anna B' keeps the initial, while the first-last order drops it. Without any name the
    // company stands in, and just once: 'Acme', not 'Acme - Acme', with the initial B left out.
    // 'None' needs the none argument set and neither a name nor a company.
    struct {
        Person person;
        int none;
        const char* name;
        const char* nameAndCompany;
        const char* firstLast;
    } cases[] = {
        {Person("Smith", "Anna", "Acme").initial("Q"), 0, "Smith, Anna Q", "Smith, Anna Q - Acme", "Anna Smith"},
        {Person("Smith", "Anna"), 1, "Smith, Anna", "Smith, Anna", "Anna Smith"},
        {Person("Smith", M, "Acme"), 0, "Smith", "Smith - Acme", "Smith"},
        {Person(M, "Anna").initial("B"), 0, "Anna B", "Anna B", "Anna"},
        {Person(M, M, "Acme").initial("B"), 1, "Acme", "Acme", "Acme"},
        {Person(M, M, ""), 1, "None", "None", ""},
        {Person(M, M, ""), 0, "", "", ""},
        {Person("", "Bo"), 0, "Bo", "Bo", "Bo"}, // an empty name is not shown either
        {Person("", "", "Acme"), 1, "Acme", "Acme", "Acme"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(name(c.person, c.none), c.name);
        EXPECT_EQ(nameAndCompany(c.person, c.none), c.nameAndCompany);
        EXPECT_EQ(firstLast(c.person), c.firstLast);
    }
    char buf[cvfmt::kNameBuffer] = "keep";
    FormatFirstLast(buf, nullptr);
    EXPECT_STREQ(buf, "");
    const Person smith("Smith");
    // A null buffer has to be survived; there is no text to compare.
    FormatFirstLast(nullptr, &smith.d);
    std::strcpy(buf, "keep");
    // With no record at all the text is empty although none is set: 'None' is for a record that
    // holds no name.
    FormatName(buf, nullptr, 1);
    EXPECT_STREQ(buf, "");
}

TEST(FormatPeople, FieldsThatFillTheirWidth) {
    Person x;
    // Filling each field to its last byte leaves no terminator, so a formatter has to stop at the
    // field's size or it would run on into the bytes behind it.
    std::memset(x.p().lastName, 'L', sizeof x.p().lastName);
    std::memset(x.p().firstName, 'F', sizeof x.p().firstName);
    std::memset(x.p().initial, 'I', sizeof x.p().initial);
    std::memset(x.p().company, 'C', sizeof x.p().company);
    const std::string n = std::string(40, 'L') + ", " + std::string(30, 'F') + " " + std::string(3, 'I');
    EXPECT_EQ(name(x, 0), n);
    EXPECT_EQ(nameAndCompany(x, 0), n + " - " + std::string(60, 'C'));
    EXPECT_EQ(firstLast(x), std::string(30, 'F') + " " + std::string(40, 'L'));
    for (auto& a : x.p().addresses) std::memset(&a, 'A', sizeof a);
    std::memset(x.p().title, 'T', sizeof x.p().title);
    char buf[cvfmt::kAddressBuffer];
    // Seven lines: name, title, three street lines, city with state and postal code, and country.
    EXPECT_EQ(FormatAddress(buf, &x.d, 1, 1, 1, 1), 7);
    const std::string a40(40, 'A');
    EXPECT_EQ(std::string(buf), n + "\r\n" + std::string(40, 'T') + "\r\n" + a40 + "\r\n" + a40 + "\r\n" + a40 +
                                    "\r\n" + std::string(25, 'A') + ", " + std::string(16, 'A') + "  " +
                                    std::string(11, 'A') + "\r\n" + std::string(25, 'A'));
}

std::string address(const Person& x, int first, int withAddress, int withName, int withTitle, short* lines) {
    char buf[cvfmt::kAddressBuffer];
    *lines = FormatAddress(buf, &x.d, first, withAddress, withName, withTitle);
    return buf;
}

TEST(FormatPeople, Addresses) {
    const Person anna = Person("Smith", "Anna", "Acme")
                            .title("Manager")
                            .address(0, "1 Main St", "", "Suite 5", "Boulder", "CO", "80302", "USA")
                            .address(1, "9 Elm", "", "", "Denver", "CO", "80202", "");
    const Person company = Person(M, M, "Acme").address(1, "9 Elm", "", "", "Denver", "CO", "80202", "");
    // Without a city its comma goes too, giving 'CO  80302' and not ', CO  80302'.
    const Person partial = Person("Li").address(0, "", "", "", "", "CO", "80302", "");
    const Person cityOnly = Person("Li").address(0, "", "", "", "Boulder", "", "", "");
    // first picks the address and the heading with it: 1 puts the person's name over the first
    // address, 0 the company over the second. Empty street lines leave no gap, and the title is
    // left out when no address is wanted. An empty text still counts as one line, and 'Acme' with
    // its line break counts as two.
    struct {
        const Person* person;
        int first, withAddress, withName, withTitle;
        const char* text;
        short lines;
    } cases[] = {
        {&anna, 1, 1, 1, 1, "Smith, Anna\r\nManager\r\n1 Main St\r\nSuite 5\r\nBoulder, CO  80302\r\nUSA", 6},
        {&anna, 1, 1, 0, 0, "1 Main St\r\nSuite 5\r\nBoulder, CO  80302\r\nUSA", 4},
        {&anna, 0, 1, 1, 0, "Acme\r\n9 Elm\r\nDenver, CO  80202", 3},
        {&anna, 0, 1, 1, 1, "Manager\r\nAcme\r\n9 Elm\r\nDenver, CO  80202", 4},
        {&anna, 1, 0, 1, 1, "Smith, Anna", 1},
        {&anna, 0, 0, 1, 1, "Acme\r\n", 2},
        {&anna, 1, 0, 0, 0, "", 1},
        // Only a company and an empty first address: the second is used.
        {&company, 1, 1, 1, 1, "9 Elm\r\nDenver, CO  80202", 2},
        {&company, 0, 0, 1, 1, "", 1},
        {&partial, 1, 1, 1, 1, "CO  80302", 1},
        {&partial, 0, 1, 1, 1, "CO  80302", 1}, // the second address is empty: the first
        {&cityOnly, 1, 1, 0, 0, "Boulder", 1},
    };
    for (auto& c : cases) {
        short lines = 0;
        EXPECT_EQ(address(*c.person, c.first, c.withAddress, c.withName, c.withTitle, &lines), c.text)
            << c.first << c.withAddress << c.withName << c.withTitle;
        EXPECT_EQ(lines, c.lines) << c.text;
    }
    char buf[cvfmt::kAddressBuffer] = "keep";
    EXPECT_EQ(FormatAddress(buf, nullptr, 1, 1, 1, 1), 1);
    EXPECT_STREQ(buf, "");
}

} // namespace
