// The name tests of people entries, shared by their keys and their display
// texts: a last or first name that was never entered holds the empty-name
// marker (four characters of code 0x1F), every other field is empty when it
// was not filled.
#pragma once
#include <cstring>

#include "db/entries/entrydisplay.h"

// A last or first name is present when it differs from the empty-name marker.
template <size_t N>
bool PeopleNamePresent(const char (&field)[N]) {
    constexpr unsigned kMarker = sizeof entryform::kEmptyName - 1;
    const unsigned n = EntryTextLength(field, unsigned(N));
    return !(n == kMarker && std::memcmp(field, entryform::kEmptyName, kMarker) == 0);
}

// Any other field is present when it is not empty.
template <size_t N>
bool PeopleFieldPresent(const char (&field)[N]) {
    return field[0] != '\0';
}

// A last or first name is shown when it is neither the empty-name marker
// nor empty.
template <size_t N>
bool PeopleNameShown(const char (&field)[N]) {
    return PeopleNamePresent(field) && PeopleFieldPresent(field);
}

// A person has a name when its last or its first name is shown.
inline bool PeopleHasName(const stPeopleDisplay& p) {
    return PeopleNameShown(p.lastName) || PeopleNameShown(p.firstName);
}

// Whether all seven fields of an address (lines, city, state, postal code,
// country) are empty.
inline bool PeopleAddressEmpty(const stEntryAddress& a) {
    return !PeopleFieldPresent(a.line1) && !PeopleFieldPresent(a.line2) && !PeopleFieldPresent(a.line3) &&
           !PeopleFieldPresent(a.city) && !PeopleFieldPresent(a.state) && !PeopleFieldPresent(a.postalCode) &&
           !PeopleFieldPresent(a.country);
}
