// The capitalising validator: typing (the text after each keystroke handed
// to IsValidInput, as the edit field does with the fill option on) and the
// final check, for each combination of options.
#include "ui/editcaps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Types the text one character at a time, keeping what the validator makes
// of it after each keystroke.
std::string Type(NBEditCaps& v, const std::string& text) {
    char buf[128] = {};
    for (char c : text) {
        size_t n = std::strlen(buf);
        buf[n] = c;
        buf[n + 1] = 0;
        EXPECT_EQ(v.IsValidInput(buf, 0), 1);
    }
    return buf;
}

std::string Final(NBEditCaps& v, const std::string& text) {
    char buf[128] = {};
    std::strncpy(buf, text.c_str(), sizeof buf - 1);
    EXPECT_EQ(v.IsValid(buf), 1);
    return buf;
}

struct Case {
    CapOptions options;
    const char* input;
    const char* typed; // after typing it
    const char* final; // after validating the typed text
};

TEST(EditCaps, TypingAndValidationForEachCombinationOfOptions) {
    const Case cases[] = {
        // Words.
        {0x04, "new york", "New York", "New York"},
        {0x04, "o'neil", "O'Neil", "O'Neil"},
        {0x04, "3rd street", "3Rd Street", "3Rd Street"},
        {0x04, "mary-ann", "Mary-Ann", "Mary-Ann"},
        // State codes anywhere: changed once the character after them is typed.
        {0x06, "denver, co 80202", "Denver, CO 80202", "Denver, CO 80202"},
        {0x06, "go west", "Go West", "Go West"},
        {0x02, "denver, co", "denver, co", "denver, CO"}, // the last word waits for validation
        {0x02, "ca ny tx", "CA NY tx", "CA NY tx"}, // a field with capitals is left at validation
        {0x02, "cal", "cal", "cal"},
        {0x02, "xca", "xca", "xca"},
        {0x02, "c", "c", "c"},
        {0x02, "ca1", "ca1", "ca1"},
        // The whole field is a state code: nothing while typing (no fill option).
        {0x01, "ca", "ca", "CA"},
        {0x01, "xy", "xy", "xy"},
        {0x01, "ca.", "ca.", "CA."},
        {0x01, "cal", "cal", "cal"},
        {0x01, "c", "c", "c"},
        {0x05, "ca", "ca", "CA"},
        // Keeping capitals while typing: the first capital stops the changes.
        {0x84, "mcdonald", "Mcdonald", "Mcdonald"},
        {0x84, "mcDonald", "McDonald", "McDonald"},
        {0x86, "new york, ny", "New york, ny", "New york, ny"},
        {0x82, "la jolla, ca", "LA jolla, ca", "LA jolla, ca"},
        {0x81, "ca", "ca", "CA"},
        // No options: nothing changes.
        {0x00, "new york, ny", "new york, ny", "new york, ny"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " with " + std::to_string(c.options));
        NBEditCaps v(c.options);
        std::string typed = Type(v, c.input);
        EXPECT_EQ(typed, c.typed);
        EXPECT_EQ(Final(v, typed), c.final);
    }
}

TEST(EditCaps, AFieldWithACapitalIsNotChangedWhenValidated) {
    NBEditCaps v(0x06);
    EXPECT_EQ(Final(v, "new York, ny"), "new York, ny");
    EXPECT_EQ(Final(v, "new york, ny"), "New York, NY");
}

TEST(EditCaps, TheFillOptionIsOnUnlessTheWholeFieldIsAStateCode) {
    for (CapOptions o : {0x00, 0x02, 0x04, 0x80, 0x84, 0x86})
        EXPECT_EQ(NBEditCaps(o).Options & fw::TValidator::voFill, fw::TValidator::voFill) << o;
    for (CapOptions o : {0x01, 0x81, 0x05}) EXPECT_EQ(NBEditCaps(o).Options & fw::TValidator::voFill, 0) << o;
}

TEST(EditCaps, StateCodesAndTheirMatching) {
    EXPECT_EQ(std::strlen(NBEditCaps::StateNames), 118u);
    EXPECT_EQ(std::string(NBEditCaps::StateNames, 6), "ALAKAZ");
    EXPECT_EQ(std::string(NBEditCaps::StateNames + 116, 2), "WY");
    NBEditCaps v(0x02);
    struct Pair {
        const char* in;
        const char* out;
    };
    for (const Pair& p : {Pair{"ca", "CA"}, Pair{"Ca", "CA"}, Pair{"cA", "CA"}, Pair{"pw", "PW"}, Pair{"mp", "MP"},
                          Pair{"zz", "zz"}, Pair{"c1", "c1"}}) {
        char buf[3];
        std::memcpy(buf, p.in, 3);
        v.CapitalizeState(buf);
        EXPECT_STREQ(buf, p.out) << p.in;
    }
}

} // namespace
