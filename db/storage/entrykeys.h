// The keys of the indexes not ordered by date. Key bytes (TB: the index's
// 4-byte tie-breaker follows):
//
//   NBNotesPositionKey   index 5   8       the note's 8-byte position as stored
//   NBPeopleNameKey      index 7   9       0-4 name, 5-8 people tie-breaker
//   NBPeopleCompanyKey   index 8   9       (as index 7)
//   NBPeopleZipCodeKey   index 10  9       (as index 7; the name is the postal code)
//   NBUniqueEntryIDKey   index 15  8       the 8-byte unique entry ID, byte order reversed
//   NBPhoneNumberKey     index 16  8 + TB  0-3 and 4-7 two packed numbers
//
// The five name bytes are the first five characters of the chosen text, zero
// from its first NUL on, with the letters a-z in capitals and nothing else
// changed. The people tie-breaker is the number the entry holds for that
// index (big-endian); it orders people of the same five-letter name.
#pragma once
#include <cstdint>

#include "db/storage/keys.h"

// Index 5: the note's position in the notes list.
class NBNotesPositionKey : public NBKey {
public:
    static constexpr short kKeyLength = 8;
    NBNotesPositionKey() : NBKey(kKeyLength, false) {}
    std::unique_ptr<NBKey> NewKey() const override;
    // The note's position (fixed bytes 54-61).
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
    // The 8 position bytes, as stored; flag clear.
    void BuildFromPosition(const unsigned char* position);
};

// The people keys of the name, company and postal-code indexes.
class NBPeopleAlphaKey : public NBKey {
public:
    static constexpr short kKeyLength = 9;
    static constexpr int kNameBytes = 5;

    // Name bytes from text and the people tie-breaker; flag clear.
    void BuildFromName(const char* text, uint32_t tieBreaker);
    uint32_t GetTieBreaker() const;
    void SetTieBreaker(uint32_t tieBreaker);
    // Compares the five name bytes of two keys as unsigned bytes.
    int CompareNames(const NBPeopleAlphaKey& other) const;
    // The name bytes up to the first NUL, 0xFF or control character, or
    // "None" when there are none; at most length - 1 characters.
    void GetKeyAsText(NBDatabase* db, char* buf, short length) const override;
    short GetKeyClassNumber() const override;

protected:
    NBPeopleAlphaKey() : NBKey(kKeyLength, false) {}
};

class NBPeopleNameKey : public NBPeopleAlphaKey {
public:
    std::unique_ptr<NBKey> NewKey() const override;
    // The last name, else the first name, else the company, else the first
    // address's postal code; the name tie-breaker.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
};

class NBPeopleCompanyKey : public NBPeopleAlphaKey {
public:
    std::unique_ptr<NBKey> NewKey() const override;
    // The company, else the last name, else the first name, else the postal
    // code; the company tie-breaker.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
};

class NBPeopleZipCodeKey : public NBPeopleAlphaKey {
public:
    std::unique_ptr<NBKey> NewKey() const override;
    // The first address's postal code, else the text 0xFF (people without a
    // postal code sort last); the postal-code tie-breaker.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
};

// Index 15: the entry's unique ID.
class NBUniqueEntryIDKey : public NBKey {
public:
    static constexpr short kKeyLength = 8;
    NBUniqueEntryIDKey() : NBKey(kKeyLength, false) {}
    std::unique_ptr<NBKey> NewKey() const override;
    // The entry's unique ID.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
    // Clears the key; key byte i is ID byte 7 - i; flag clear.
    void BuildFromUniqueID(const unsigned char* id8);
};

// Index 16: a ten-digit phone number and up to four digits of its
// extension, packed into two numbers below 10^9: the digits 0 d0 d1 d2 0 0 0
// d3 d4, and d5 d6 d7 d8 d9 e0 e1 e2 e3 (a missing extension digit is 0).
class NBPhoneNumberKey : public NBKey {
public:
    static constexpr short kKeyLength = 8;
    static constexpr int kDigits = 10;
    static constexpr int kExtensionDigits = 4;

    NBPhoneNumberKey() : NBKey(kKeyLength, true) {}
    std::unique_ptr<NBKey> NewKey() const override;
    // digits: ten characters (a character that is not a digit counts as 0);
    // extension: a text whose first four characters are its digits (it may
    // be shorter or null; a character that is not a digit counts as 0).
    // Flag clear.
    void BuildFromPhone(const char* digits, const char* extension);
    // The ten digits (11 bytes with the NUL) and the four extension digits
    // (5 bytes with the NUL); either may be null.
    void UnBuild(char* digits, char* extension) const;
};
