// A phone number as people entries hold it six times and phone-call entries
// once, inside the display part: 47 bytes, kept exactly as stored.
//
//    0 21 number: digit form, ten digits (area code 3, exchange 3, line 4)
//         and a NUL, area code "000" for none; text form, up to 20
//         characters and a NUL
//   21 11 extension: up to 10 characters and a NUL
//   32 11 label: up to 10 characters and a NUL
//   43 u8 flag byte (0 after Reset; nothing here reads it)
//   44 u8 text flag: 1 when the number field holds text
//   45 i16 label index, little-endian; -1 none
//
// Typed text becomes a North American number in digit form ('555-1212' with
// the default area code, '1-800-555-1212', '(303) 555-CALL') or is kept as
// text ('Front desk'). The canonical international form '+44 (171)
// 555-1234' is recognised wherever a number text is read: "+", the country
// code's digits, a blank, optionally the area code's digits in parentheses
// and a blank, then a local part whose digits count, up to the end or a CR,
// LF, "+", "^" or "|"; it needs at least one local digit.
//
// Letters and digits are told apart on the DOS (437) form of each character:
// a letter is a-z or A-Z, a digit 0-9, and nothing else is either.
#pragma once
#include <cstdint>
#include <type_traits>

class NBPhoneNumberKey;

class NBPhoneNumber {
public:
    static constexpr unsigned kBytes = 47;
    static constexpr unsigned kNumberBytes = 21;
    static constexpr unsigned kExtensionBytes = 11;
    static constexpr unsigned kLabelBytes = 11;
    static constexpr unsigned kDigits = 10;
    // Room for the longest Format text: '(303) 555-1212' or 20 characters of
    // text, "x" and 10, " - " and 10, and the NUL.
    static constexpr unsigned kFormatBuffer = 48;
    // Room for the area or local digits of a canonical number (FormatAreaCode,
    // FormatLocalNumber, ParseCanonicalPhoneNumber): 20 digits and the NUL,
    // one more for the dash.
    static constexpr unsigned kPartBuffer = 22;

    // Format flags, combinable.
    static constexpr short kFormatNumber = 1;
    static constexpr short kFormatLabel = 2;
    static constexpr short kFormatExtension = 4;

    char number[kNumberBytes];
    char extension[kExtensionBytes];
    char label[kLabelBytes];
    uint8_t flag;
    uint8_t textFlag;
    unsigned char labelIndexBytes[2];

    // The number as its 47 stored bytes (src: 47 bytes).
    void Load(const unsigned char* src);
    void Store(unsigned char* dst) const;

    // Number, extension and label empty (all their bytes 0), flag and text
    // flag 0, label index -1.
    void Reset();
    int16_t LabelIndex() const;
    void SetLabelIndex(int16_t index);
    // The number field holds text (not the ten digits).
    bool IsText() const { return textFlag != 0; }

    // Fills the number field and the text flag from typed text (length
    // characters of it; -1 its whole length). defaultArea (null for none) is
    // the area code put in front of a seven-digit local number; a character
    // it lacks counts as "0". A text that is neither a local nor a full North
    // American number is kept as text, its first 20 characters. The
    // extension, label and label index are left as they are. 1 when the
    // number was taken, 0 when memory was short or a digit-form candidate
    // holds a Q or a Z (no keypad digit).
    int Parse(const char* defaultArea, const char* text, int length);
    // As Parse, for imported text that may join a number and an extension
    // or label with a colon ("555-1212:12", "Office:555-1212"): the number
    // part is parsed; the other part becomes the extension (its digits among
    // the first 10 characters) when it holds a digit and either no letter or
    // an "x", else the label (its first 10 characters). Parse's result.
    int ParseForTranslate(const char* defaultArea, const char* text, int length);
    // Whether text (the number field when null) is in the canonical form: its
    // country code (saturating at 32767), 0 when it is not. The area and local
    // digits go to the buffers given (kPartBuffer bytes; up to 20 digits each).
    short ParseCanonicalPhoneNumber(const char* text, char* area, char* local) const;

    // Writes the parts asked for into buf (kFormatBuffer bytes): the number
    // ('(303) 555-1212', '555-1212' without an area code, or the text without
    // its leading and trailing blanks), "x" and the extension, " - " and the
    // label ('(303) 555-1212x12 - Work'; flags 2 alone: 'Work').
    void Format(char* buf, int ignored, short flags) const;
    // The area code ("" for none) and the local number ('555-1212'); for a
    // text the canonical form's digits (the local number of country code 1
    // as 3-4 digits), "" when the text is not canonical. kPartBuffer bytes.
    void FormatAreaCode(char* buf) const;
    void FormatLocalNumber(char* buf) const;

    // The key of the phone-number index: a digit-form number's ten digits, or
    // a canonical text of country code 1 (area and local digits), with the
    // extension. 1 when the number has a key; 0 otherwise (the key is then the
    // minimum key).
    int GenerateKey(NBPhoneNumberKey& key) const;

    static int isAlpha(unsigned char c);
    static int isDigit(unsigned char c);

private:
    bool hasDigitNumber() const;
    // The number field as a terminated text.
    void numberText(char* out) const;
};
static_assert(sizeof(NBPhoneNumber) == NBPhoneNumber::kBytes);
static_assert(std::is_standard_layout_v<NBPhoneNumber> && std::is_trivially_copyable_v<NBPhoneNumber>);
