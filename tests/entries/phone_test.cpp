// Phone numbers: the 47-byte stored form, parsing typed and imported text
// with and without a default area code, the canonical international form,
// formatting, area code and local number, and the key of the phone index.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db/entries/phone.h"
#include "db/storage/entrykeys.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reset leaves the text fields full of zeros and the label index at -1, as StoredForm checks.
// Tests that copy short strings into a field, or compare its bytes, rely on this start.
NBPhoneNumber fresh() {
    NBPhoneNumber p;
    p.Reset();
    return p;
}

// One row of the table: the default area code (null is allowed), the text, and what Parse must
// return and leave behind. For a refused text, number holds the digits gathered before the stop:
// "555 QUIZ" leaves "303555", because Q has no key.
struct ParseCase {
    const char* area;
    const char* text;
    int result;
    bool isText;
    const char* number;
};

// Seven digits take the default area code, so "555-1212" with "303" becomes "3035551212". A short
// code is filled with zeros on the right: "9" gives "900", and empty or null gives "000". Letters
// turn into keypad digits, so CALL is 2255. What does not fit the pattern of a number is kept as
// typed, cut to 20 characters, and marked as text.
TEST(Phone, ParseTypedNumbers) {
    const ParseCase cases[] = {
        {"303", "555-1212", 1, false, "3035551212"},
        {"303", "5551212", 1, false, "3035551212"},
        {"303", "1-800-555-1212", 1, false, "8005551212"},
        {"303", "(800) 555-1212", 1, false, "8005551212"},
        {"303", "800 5551212", 1, false, "8005551212"},
        {"303", "8005551212", 1, false, "8005551212"},
        {"303", "  800.555.1212  ", 1, false, "8005551212"},
        {"303", "0 800 555 1212", 1, false, "8005551212"},   // a "0" prefix is dropped
        {"303", "555-CALL", 1, false, "3035552255"},
        {"303", "abc-defg", 1, false, "3032223334"},
        {"303", "jkl-mnop", 1, false, "3035556667"},
        {"303", "rst-uvwx", 1, false, "3037788899"},         // R S after Q
        {"303", "555-WXY2", 1, false, "3035559992"},
        {"303", "555\xe9" "1212", 1, false, "3035551212"},   // a sign of the code page is a blank
        {"303", "\xc3" "55-1212", 1, false, "3032551212"},   // an accented capital counts as its letter
        {"303", "555 QUIZ", 0, false, "303555"},             // no keypad digit: refused
        {"303", "ZZZ-1212", 0, false, "303"},
        {"", "555-1212", 1, false, "0005551212"},
        {nullptr, "555-1212", 1, false, "0005551212"},
        {"9", "555-1212", 1, false, "9005551212"},
        {"303", "Front desk", 1, true, "Front desk"},
        {"303", "+44 (171) 555-1234", 1, true, "+44 (171) 555-1234"},
        {"303", "   +1 (303) 555-1212", 1, true, "+1 (303) 555-1212"},
        {"303", "01 44 171 5551234", 1, true, "01 44 171 5551234"},
        {"303", "555-12", 1, true, "555-12"},
        {"303", "303 555 1212 x12", 1, true, "303 555 1212 x12"},
        // Three, three and four followed by more never reaches past the field.
        {"303", "303-555-1212-9999-8888", 1, true, "303-555-1212-9999-88"},
        {"303", "Reception on the second floor", 1, true, "Reception on the sec"},
        {"303", "  Front", 1, true, "  Front"},
        {"303", "", 1, true, ""},
    };
    for (const auto& c : cases) {
        NBPhoneNumber p = fresh();
        // These three values are put in before the call, so that a Parse that cleared or overwrote
        // them would be noticed below.
        std::strcpy(p.extension, "77");
        std::strcpy(p.label, "Work");
        p.SetLabelIndex(3);
        // A length of -1 means the text runs to its NUL. The result is 1 both for a number and for
        // kept text, so IsText is needed to tell them apart; 0 is the refusal.
        EXPECT_EQ(p.Parse(c.area, c.text, -1), c.result) << c.text;
        EXPECT_EQ(p.IsText(), c.isText) << c.text;
        EXPECT_STREQ(p.number, c.number) << c.text;
        // The field has 21 bytes: 20 characters and the NUL. The rows with longer text would
        // overwrite this last byte if the cut were wrong.
        EXPECT_EQ(p.number[20], '\0');
        // Extension, label and label index stay as they were.
        EXPECT_STREQ(p.extension, "77");
        EXPECT_STREQ(p.label, "Work");
        EXPECT_EQ(p.LabelIndex(), 3);
    }
    // Only the given length is read.
    NBPhoneNumber p = fresh();
    // The first 8 characters are exactly "555-1212"; the words after them must not influence the
    // result.
    EXPECT_EQ(p.Parse("303", "555-1212 and more", 8), 1);
    EXPECT_STREQ(p.number, "3035551212");
    // A number parsed again loses what was there before.
    EXPECT_EQ(p.Parse("303", "Desk", -1), 1);
    EXPECT_STREQ(p.number, "Desk");
    // The string comparison stops at the NUL after "Desk" and would miss the tail of "3035551212".
    // All 17 remaining bytes must be zero, since the field is stored at its full width.
    EXPECT_EQ(Bytes(p.number + 4, p.number + 21), Bytes(17, 0));
}

// The colon splits the text in two. Usually the first part is the number, and the second becomes
// the extension if it is digits, with or without "x" or "ext.", or else the label.
// "Office:555-1212" is the other way round, because only its first part begins with letters.
// Extension and label are cut to 10 characters, so "Headquarters main" leaves "Headquarte".
TEST(Phone, ParseImportedNumbersWithAColon) {
    struct {
        const char* text;
        const char* number;
        const char* extension;
        const char* label;
    } cases[] = {
        {"555-1212:12", "3035551212", "12", "Old"},
        {"555-1212:x12", "3035551212", "12", "Old"},
        {"555-1212: ext. 4455", "3035551212", "4455", "Old"},
        {"555-1212:Home", "3035551212", "9", "Home"},
        {"555-1212:Home2", "3035551212", "9", "Home2"},
        {"Office:555-1212", "3035551212", "9", "Office"},
        {"Front:desk", "Front", "9", "desk"},
        {"555-1212:Headquarters main", "3035551212", "9", "Headquarte"},
        {"555-1212:12345678901234", "3035551212", "1234567890", "Old"},
        {"555-1212", "3035551212", "9", "Old"},
    };
    for (const auto& c : cases) {
        NBPhoneNumber p = fresh();
        // A row that expects "9" or "Old" shows that the field was left alone because the text had
        // nothing for it.
        std::strcpy(p.extension, "9");
        std::strcpy(p.label, "Old");
        EXPECT_EQ(p.ParseForTranslate("303", c.text, -1), 1) << c.text;
        EXPECT_STREQ(p.number, c.number) << c.text;
        EXPECT_STREQ(p.extension, c.extension) << c.text;
        EXPECT_STREQ(p.label, c.label) << c.text;
    }
    // Letters before the colon and none after: the part after is the number.
    NBPhoneNumber p = fresh();
    // Q would make Parse refuse "555 QUIZ" as a number, but here it becomes the label and only
    // "12" is parsed.
    EXPECT_EQ(p.ParseForTranslate("303", "555 QUIZ:12", -1), 1);
    EXPECT_STREQ(p.number, "12");
    EXPECT_STREQ(p.label, "555 QUIZ");
    // Parse's refusal is the result.
    EXPECT_EQ(p.ParseForTranslate("303", "555 QUIZ:x1", -1), 0);
    EXPECT_STREQ(p.extension, "1");
}

// The result is the country code, limited to the largest short: 99999 comes back as 32767. Area
// and local number receive digits only, and reading stops at a line end or a "|". An area code
// counts only when its parentheses are closed and a blank follows; otherwise its digits join the
// local number, as in "+33 (1)x 5551234", which gives "15551234". A result of 0 goes with two
// empty parts.
TEST(Phone, CanonicalForm) {
    struct {
        const char* text;
        short country;
        const char* area;
        const char* local;
    } cases[] = {
        {"+44 (171) 555-1234", 44, "171", "5551234"},
        {"+1 (303) 555-1212", 1, "303", "5551212"},
        {"+1 5551212", 1, "", "5551212"},
        {"+49 (30) 12 34 56\r\n+1 999", 49, "30", "123456"},
        {"+49 30 1234|55", 49, "", "301234"},
        {"+44 (171 5551234", 44, "", "1715551234"}, // no area code: the "(" is part of the local number
        {"+33 (1)x 5551234", 33, "", "15551234"},
        {"+99999 5", 32767, "", "5"},
        {"+44 (171) ", 0, "", ""},  // no local digit
        {"+44(171) 555", 0, "", ""}, // no blank after the country code
        {"+ 44 555", 0, "", ""},
        {"+0 555", 0, "", ""},
        {"44 555", 0, "", ""},
        {"", 0, "", ""},
    };
    const NBPhoneNumber p = fresh();
    for (const auto& c : cases) {
        // Both buffers start with "x", so the rows that expect an empty string prove that the call
        // cleared them, also when it returns 0.
        char area[NBPhoneNumber::kPartBuffer] = "x", local[NBPhoneNumber::kPartBuffer] = "x";
        EXPECT_EQ(p.ParseCanonicalPhoneNumber(c.text, area, local), c.country) << c.text;
        EXPECT_STREQ(area, c.area) << c.text;
        EXPECT_STREQ(local, c.local) << c.text;
    }
    // Without a text: the number field; the buffers may be left out.
    NBPhoneNumber q = fresh();
    // Parse keeps a text with a leading "+" as typed, so the number field still holds the
    // canonical form for the next call to read.
    q.Parse("303", "+44 (171) 555-1234", -1);
    EXPECT_EQ(q.ParseCanonicalPhoneNumber(nullptr, nullptr, nullptr), 44);
    // Digits beyond 20 are not kept.
    char local[NBPhoneNumber::kPartBuffer];
    // The area buffer alone may be null. The 25 digits are cut to 20, which with the NUL is the
    // most this test expects in a part buffer.
    EXPECT_EQ(p.ParseCanonicalPhoneNumber("+1 1234567890123456789012345", nullptr, local), 1);
    EXPECT_STREQ(local, "12345678901234567890");
}

// Extension and label are copied in after Parse, without a length check; each field is 11 bytes,
// so arguments may have at most 10 characters. The result of Parse is ignored, which lets tests
// build entries from text as well as numbers.
NBPhoneNumber number(const char* text, const char* ext = "", const char* label = "") {
    NBPhoneNumber p = fresh();
    p.Parse("303", text, -1);
    std::strcpy(p.extension, ext);
    std::strcpy(p.label, label);
    return p;
}

// The buffer is filled with "x" first, so the terminator has to come from Format and not from
// memory that happened to be zero.
std::string formatted(const NBPhoneNumber& p, short flags) {
    char buf[NBPhoneNumber::kFormatBuffer];
    std::memset(buf, 'x', sizeof buf);
    p.Format(buf, 0, flags);
    return buf;
}

// The flags are bits: 1 asks for the number, 4 for the extension and 2 for the label, so 5 gives
// "(303) 555-1212x12". The " - " appears only between two parts that are there. With flags 7, a
// label without number or extension gives nothing, while flag 2 alone gives the label. Blanks
// around text and before a label are dropped.
TEST(Phone, Format) {
    const NBPhoneNumber full = number("303 555 1212", "12", "Work");
    struct {
        NBPhoneNumber p;
        short flags;
        const char* expect;
    } cases[] = {
        {full, 1, "(303) 555-1212"},
        {full, 7, "(303) 555-1212x12 - Work"},
        {full, 2, "Work"},
        {full, 3, "(303) 555-1212 - Work"},
        {full, 5, "(303) 555-1212x12"},
        {full, 4, "x12"},
        {full, 6, "x12 - Work"},
        {full, 0, ""},
        {number("303 555 1212"), 3, "(303) 555-1212"}, // no label, no " - "
        {number("303 555 1212"), 2, ""},
        {number("555-1212"), 1, "(303) 555-1212"},
        {number("", "12", "Work"), 7, "x12 - Work"},
        {number("", "", "Work"), 7, ""},
        {number("  Front desk  "), 1, "Front desk"},
        {number("Front desk", "", "  Home"), 3, "Front desk - Home"},
        {number("+44 (171) 555-1234", "", "London"), 7, "+44 (171) 555-1234 - London"},
    };
    for (auto& c : cases) EXPECT_EQ(formatted(c.p, c.flags), c.expect) << c.p.number << " " << c.flags;

    NBPhoneNumber none = fresh();
    // The empty default area code is stored as "000"; Format treats that as no area code and
    // leaves out the parentheses.
    none.Parse("", "555-1212", -1);
    EXPECT_EQ(formatted(none, 1), "555-1212");
    // The longest of everything fits the buffer.
    NBPhoneNumber longest = fresh();
    longest.Parse("303", "Reception on the second floor", -1);
    std::strcpy(longest.extension, "1234567890");
    std::strcpy(longest.label, "0123456789");
    // That is 20 characters of number, "x", 10 of extension, 3 of separator and 10 of label: 44,
    // so kFormatBuffer needs at least 45 bytes with the NUL.
    EXPECT_EQ(formatted(longest, 7), "Reception on the secx1234567890 - 0123456789");
    // Fields that fill their bytes without a NUL (read from disk) are cut.
    NBPhoneNumber raw = fresh();
    std::memset(raw.number, '7', sizeof raw.number);
    std::memset(raw.extension, '8', sizeof raw.extension);
    std::memset(raw.label, 'L', sizeof raw.label);
    EXPECT_EQ(formatted(raw, 7), "(777) 777-7777x8888888888 - LLLLLLLLLL");
    // The same bytes now count as text, so they are printed unchanged up to the field's 20
    // characters instead of being grouped as ten digits.
    raw.textFlag = 1;
    EXPECT_EQ(formatted(raw, 1), std::string(20, '7'));
}

// Stored digits and canonical text go through the same two calls. A seven-digit local number under
// country code 1 gets its hyphen, "555-1212"; under 44 the digits stay together. Text that is not
// canonical gives two empty strings.
TEST(Phone, AreaCodeAndLocalNumber) {
    struct {
        NBPhoneNumber p;
        const char* area;
        const char* local;
    } cases[] = {
        {number("303 555 1212"), "303", "555-1212"},
        {fresh(), "", ""},
        {number("+44 (171) 555-1234"), "171", "5551234"},
        {number("+1 (303) 555-1212"), "303", "555-1212"},
        {number("+1 5551212"), "", "555-1212"},
        {number("+1 555"), "", "555"},
        {number("Front desk"), "", ""},
    };
    for (auto& c : cases) {
        // The buffers are not initialised, so both calls must write a terminator even when they
        // have nothing to return.
        char area[NBPhoneNumber::kPartBuffer], local[NBPhoneNumber::kPartBuffer];
        c.p.FormatAreaCode(area);
        c.p.FormatLocalNumber(local);
        EXPECT_STREQ(area, c.area) << c.p.number;
        EXPECT_STREQ(local, c.local) << c.p.number;
    }
    NBPhoneNumber none = fresh();
    none.Parse("", "555-1212", -1);
    char area[NBPhoneNumber::kPartBuffer], local[NBPhoneNumber::kPartBuffer];
    none.FormatAreaCode(area);
    none.FormatLocalNumber(local);
    // The stored "000" must come back as an empty area code, not as three zeros.
    EXPECT_STREQ(area, "");
    EXPECT_STREQ(local, "555-1212");
}

// The typed number and its "+1" form must give the same key, or the phone index would list one
// number in two places. Foreign numbers, plain text and empty fields give 0 and the minimum key.
TEST(Phone, KeyOfTheNumber) {
    NBPhoneNumberKey expect;
    expect.BuildFromPhone("3035551212", "12");
    NBPhoneNumberKey key;
    EXPECT_EQ(number("303 555 1212", "12").GenerateKey(key), 1);
    EXPECT_EQ(key.Compare(expect), 0);
    EXPECT_EQ(number("+1 (303) 555-1212", "12").GenerateKey(key), 1);
    EXPECT_EQ(key.Compare(expect), 0);
    NBPhoneNumberKey min;
    min.SetToMinValue();
    for (const char* text : {"+44 (171) 555-1234", "Front desk", ""}) {
        // The key is filled with nines first, so a GenerateKey that returned 0 without touching it
        // would fail the comparison with the minimum.
        key.BuildFromPhone("9999999999", "9999");
        EXPECT_EQ(number(text, "12").GenerateKey(key), 0) << text;
        EXPECT_EQ(key.Compare(min), 0) << text;
    }
    // This number is empty because it was only reset; the "" above went through Parse, which marks
    // it as text. Both must give no key.
    NBPhoneNumber empty = fresh();
    EXPECT_EQ(empty.GenerateKey(key), 0);
}

// The stored form has the number at byte 0, the extension at 21, the label at 32, the flag at 43
// and the label index in the last two bytes. Files hold this layout, so moving a field would make
// stored entries unreadable.
TEST(Phone, StoredForm) {
    NBPhoneNumber p = fresh();
    EXPECT_EQ(p.LabelIndex(), -1);
    p.Parse("303", "555-1212", -1);
    std::strcpy(p.extension, "12");
    std::strcpy(p.label, "Work");
    p.flag = 9;
    // The two bytes of 0x0102 differ, so the checks below can tell that the low byte is stored
    // first.
    p.SetLabelIndex(0x0102);
    unsigned char bytes[NBPhoneNumber::kBytes];
    p.Store(bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes)), "3035551212");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 21)), "12");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 32)), "Work");
    EXPECT_EQ(bytes[43], 9);
    EXPECT_EQ(bytes[44], 0);
    EXPECT_EQ(bytes[45], 0x02);
    EXPECT_EQ(bytes[46], 0x01);
    NBPhoneNumber q;
    q.Load(bytes);
    // The comparison reads the object's own memory, so the members must lie in the stored order
    // without padding.
    EXPECT_EQ(std::memcmp(&q, &p, NBPhoneNumber::kBytes), 0);
    q.Reset();
    q.Store(bytes);
    Bytes expect(47, 0);
    // The label index -1 is stored as two 0xFF bytes; the other 45 bytes are zero after Reset.
    expect[45] = expect[46] = 0xFF;
    EXPECT_EQ(Bytes(bytes, bytes + 47), expect);
}

// Codes below 128 are checked one by one against plain ASCII. Above that, a character is first
// carried over to the DOS code page, and only one that falls back to a plain letter there counts
// as a letter. This is why Parse takes 0xC3 as A, key 2, but 0xE9 as a blank.
TEST(Phone, LettersAndDigitsOfTheDosCodePage) {
    for (int c = 0; c < 256; ++c) {
        const bool ascii = c < 128;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (ascii) {
            EXPECT_EQ(NBPhoneNumber::isAlpha(static_cast<unsigned char>(c)) != 0, letter) << c;
            EXPECT_EQ(NBPhoneNumber::isDigit(static_cast<unsigned char>(c)) != 0, c >= '0' && c <= '9') << c;
        }
    }
    EXPECT_FALSE(NBPhoneNumber::isAlpha(0xE9)); // e acute is 0x82 in the DOS code page
    EXPECT_FALSE(NBPhoneNumber::isAlpha(0xC4)); // A diaeresis is 0x8E
    EXPECT_TRUE(NBPhoneNumber::isAlpha(0xC3));  // A tilde is not there: plain A
    EXPECT_FALSE(NBPhoneNumber::isDigit(0xB2)); // superscript two is 0xFD
    EXPECT_FALSE(NBPhoneNumber::isAlpha(0xD7)); // the multiplication sign
}

} // namespace
