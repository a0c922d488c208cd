/*
 * Builds the keys of the indexes that are not ordered by date, and turns people and phone keys
 * back into text. Each BuildFromEntry picks the field its index sorts by and passes it to the
 * class's own builder, which fills the key bytes and ends with applyLengthRule(false). The three
 * people keys share one layout and differ in which field they try first and which tie-breaker they
 * take. The phone key is built from digit texts instead, and UnBuild must mirror BuildFromPhone's
 * packing exactly.
 */
#include "db/storage/entrykeys.h"

#include <cstdio>
#include <cstring>

#include "db/entries/entrydisplay.h"
#include "db/entries/peoplenames.h"
#include "os/cvstring.h"

namespace {

// The value of a digit character; 0 for anything else.
uint32_t digitValue(char c) { return c >= '0' && c <= '9' ? uint32_t(c - '0') : 0; }

} // namespace

// ---- NBNotesPositionKey ----

std::unique_ptr<NBKey> NBNotesPositionKey::NewKey() const { return makeKey<NBNotesPositionKey>(); }

void NBNotesPositionKey::BuildFromPosition(const unsigned char* position) {
    if (position)
        std::memcpy(bytes_, position, size_t(kKeyLength));
    else
        std::memset(bytes_, 0, size_t(kKeyLength));
    applyLengthRule(false);
}

// ---- the people alpha keys ----

void NBPeopleAlphaKey::BuildFromName(const char* text, uint32_t tieBreaker) {
    putName(bytes_, text);
    SetTieBreaker(tieBreaker);
    applyLengthRule(false);
}

// The tie-breaker lies inside the nine key bytes, right behind the name. High byte first, it sorts
// by number when the bytes are compared.
uint32_t NBPeopleAlphaKey::GetTieBreaker() const { return nbbe::U32(bytes_ + kNameBytes); }
void NBPeopleAlphaKey::SetTieBreaker(uint32_t tieBreaker) { nbbe::Put32(bytes_ + kNameBytes, tieBreaker); }

// Leaves the tie-breaker out, so two people with the same first five letters compare equal;
// memcmp's result is reduced to -1, 0 or 1.
int NBPeopleAlphaKey::CompareNames(const NBPeopleAlphaKey& other) const {
    const int c = std::memcmp(bytes_, other.bytes_, size_t(kNameBytes));
    return (c > 0) - (c < 0);
}

void NBPeopleAlphaKey::GetKeyAsText(NBDatabase*, char* buf, short length) const {
    if (!buf || length < 1) return;
    char name[kNameBytes + 1];
    int n = 0;
    // A postal-code key built from the 0xFF text stops here at once and shows as "None".
    while (n < kNameBytes && bytes_[n] >= 32 && bytes_[n] != 0xFF) {
        name[n] = static_cast<char>(bytes_[n]);
        ++n;
    }
    name[n] = '\0';
    Strextr(buf, n ? name : "None", short(length - 1));
}

// One number serves all three people classes, so it cannot tell a name key from a company or
// postal-code key.
short NBPeopleAlphaKey::GetKeyClassNumber() const { return kPeopleClassNumber; }

std::unique_ptr<NBKey> NBPeopleNameKey::NewKey() const { return makeKey<NBPeopleNameKey>(); }
std::unique_ptr<NBKey> NBPeopleCompanyKey::NewKey() const { return makeKey<NBPeopleCompanyKey>(); }
std::unique_ptr<NBKey> NBPeopleZipCodeKey::NewKey() const { return makeKey<NBPeopleZipCodeKey>(); }

// ---- NBUniqueEntryIDKey ----

std::unique_ptr<NBKey> NBUniqueEntryIDKey::NewKey() const { return makeKey<NBUniqueEntryIDKey>(); }

void NBUniqueEntryIDKey::BuildFromUniqueID(const unsigned char* id8) {
    std::memset(bytes_, 0, sizeof bytes_);
    // A null ID leaves the key all zeros. Otherwise an ID held low byte first gets its high byte
    // in front, so byte order becomes number order.
    if (id8)
        for (int i = 0; i < kKeyLength; ++i) bytes_[i] = id8[7 - i];
    applyLengthRule(false);
}

// ---- NBPhoneNumberKey ----

std::unique_ptr<NBKey> NBPhoneNumberKey::NewKey() const { return makeKey<NBPhoneNumberKey>(); }

// Example: 5551234567 with extension 89 gives first = 55500012 and second = 345678900. Missing
// digits count as 0 on the right, so extensions 89 and 8900 build the same key.
void NBPhoneNumberKey::BuildFromPhone(const char* digits, const char* extension) {
    uint32_t d[kDigits] = {};
    for (int i = 0; digits && i < kDigits && digits[i]; ++i) d[i] = digitValue(digits[i]);
    uint32_t e[kExtensionDigits] = {};
    for (int i = 0; extension && i < kExtensionDigits && extension[i]; ++i) e[i] = digitValue(extension[i]);
    // 0 d0 d1 d2 0 0 0 d3 d4
    const uint32_t first = ((d[0] * 10 + d[1]) * 10 + d[2]) * 100000 + d[3] * 10 + d[4];
    // d5 d6 d7 d8 d9 e0 e1 e2 e3
    uint32_t second = 0;
    for (int i = 5; i < kDigits; ++i) second = second * 10 + d[i];
    for (uint32_t x : e) second = second * 10 + x;
    nbbe::Put32(bytes_, first);
    nbbe::Put32(bytes_ + 4, second);
    applyLengthRule(false);
}

void NBPhoneNumberKey::UnBuild(char* digits, char* extension) const {
    // Two numbers from any key bytes stay within 8 and 9 digits once reduced.
    const uint32_t first = nbbe::U32(bytes_) % 100000000u;
    const uint32_t second = nbbe::U32(bytes_ + 4) % 1000000000u;
    // 8 + 9 digits and the NUL. The zero padding keeps each digit at a fixed place even when a
    // number starts with zeros.
    char t[18];
    std::snprintf(t, sizeof t, "%08u%09u", first, second);
    if (digits) {
        // Characters 3 to 5 are the three filler zeros and are skipped; the next seven run across
        // both numbers, d3 d4 from the first and d5 to d9 from the second.
        std::memcpy(digits, t, 3);
        std::memcpy(digits + 3, t + 6, 7);
        digits[kDigits] = '\0';
    }
    if (extension) {
        std::memcpy(extension, t + 13, 4);
        extension[kExtensionDigits] = '\0';
    }
}

// ---- building from an entry ----

void NBNotesPositionKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    BuildFromPosition(fixed.perType.note.position);
}

void NBPeopleNameKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) {
    // Every field is wider than the five characters a name key reads.
    const stPeopleDisplay& p = display.perType.people;
    // The postal code is the last resort and is taken untested: if it is empty too, the name bytes
    // are zero and the person sorts first.
    const char* name = p.addresses[0].postalCode;
    if (PeopleNamePresent(p.lastName))
        name = p.lastName;
    else if (PeopleNamePresent(p.firstName))
        name = p.firstName;
    else if (PeopleFieldPresent(p.company))
        name = p.company;
    BuildFromName(name, fixed.perType.people.nameTie);
}

void NBPeopleCompanyKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) {
    const stPeopleDisplay& p = display.perType.people;
    const char* name = p.addresses[0].postalCode;
    if (PeopleFieldPresent(p.company))
        name = p.company;
    else if (PeopleNamePresent(p.lastName))
        name = p.lastName;
    else if (PeopleNamePresent(p.firstName))
        name = p.firstName;
    BuildFromName(name, fixed.perType.people.companyTie);
}

// Without a postal code the name bytes become FF 00 00 00 00, behind every code that starts with a
// lower byte.
void NBPeopleZipCodeKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) {
    const char* zip = display.perType.people.addresses[0].postalCode;
    // The postal code field is 11 bytes: more than the five a key reads.
    BuildFromName(PeopleFieldPresent(display.perType.people.addresses[0].postalCode) ? zip : "\xFF",
                  fixed.perType.people.zipTie);
}

void NBUniqueEntryIDKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    BuildFromUniqueID(reinterpret_cast<const unsigned char*>(&fixed.uniqueID));
}
