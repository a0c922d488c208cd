// The display part of an entry (`stEntryDisplayInfo`, 3,747 bytes, part kind
// 200): what a view shows of an entry without reading its full text. It is
// stored run-length coded when that saves space.
//
// Offsets:
//      0   14 part header
//     14  106 who bits (st_selected_who): 14 personal who names, 22 personal
//             who groups, 24 shared who names (the attendees), 114 shared
//             who groups
//    120  128 category bits (st_selected_cat): 120, 150, 152, 242
//    248   90 mail-to members        338 6 mail-to shared who groups
//    344   90 read bits              434 90 holding bits
//    524   90 declined bits          614 90 readers
//    704   90 modifiers              794 6 reader groups   800 6 modifier groups
//    806 1413 per-type fields (zero for schedule entries, tasks and notes)
//   2219  504 custom fields: 12 records of a u8 in-use flag and a 41-byte text
//   2723 1024 copy of the first 1,023 characters of the text; 3746 always 0
// Bytes 14..805 are the entry's bit area (stEntryBits). A member bit string
// holds member u in byte u / 8 under mask 1 << (u % 8).
//
// Per-type fields from 806:
//   people   806 last name 40, 846 first name 30 (both hold the empty-name
//            marker when no name was given), 876 middle initial 3, 879
//            salutation 20, 899 nickname 20, 919 title 40, 959 company 60,
//            1019 four labelled fields of 125 (label 25, text 100), 1519 and
//            1728 two addresses of 209, 1937 six phone numbers of 47
//   call     806 caller or subject 50, 856 phone number 47
//   expense  806 text 40, 846 text 100, 946 text 40
//   message  806 subject 200
// An address: line 1 40, line 2 40, line 3 40, city 25, state 16, postal
// code 11, country 25, label 10, u16 address word.
// A phone number is 47 bytes (21 number, 11 extension, 11 label, u8, u8,
// u16); its class reads and writes them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "db/database/whocat.h"
#include "db/entries/entryform.h"
#include "db/entries/entryparts.h"
#include "os/cverror.h"

namespace entryform {
constexpr unsigned kPhoneNumberBytes = 47;
constexpr unsigned kPhoneNumbers = 6;
constexpr unsigned kCustomFields = 12;
constexpr unsigned kCustomTextBytes = 41; // 40 characters and a NUL
constexpr unsigned kLabelledFields = 4;
// The last and first name of a person without a name.
constexpr char kEmptyName[] = "\x1F\x1F\x1F\x1F";
} // namespace entryform

// The rights and mail bits of an entry (display bytes 14..805).
struct stEntryBits {
    st_selected_who who;
    st_selected_cat cat;
    unsigned char mailTo[kWcMemberBytes];
    unsigned char mailToGroups[6];
    unsigned char readBits[kWcMemberBytes];
    unsigned char holding[kWcMemberBytes];
    unsigned char declined[kWcMemberBytes];
    unsigned char readers[kWcMemberBytes];
    unsigned char modifiers[kWcMemberBytes];
    unsigned char readerGroups[6];
    unsigned char modifierGroups[6];
};
static_assert(sizeof(stEntryBits) == 792);

struct stEntryAddress {
    char line1[40];
    char line2[40];
    char line3[40];
    char city[25];
    char state[16];
    char postalCode[11];
    char country[25];
    char label[10];
    nble::LE<uint16_t> word;
};
static_assert(sizeof(stEntryAddress) == 209);

struct stEntryLabelledField {
    char label[25];
    char text[100];
};
static_assert(sizeof(stEntryLabelledField) == 125);

struct stPeopleDisplay {
    char lastName[40];
    char firstName[30];
    char initial[3];
    char salutation[20];
    char nickname[20];
    char title[40];
    char company[60];
    stEntryLabelledField fields[entryform::kLabelledFields];
    stEntryAddress addresses[2];
    unsigned char phones[entryform::kPhoneNumbers][entryform::kPhoneNumberBytes];
};
struct stCallDisplay {
    char caller[50];
    unsigned char phone[entryform::kPhoneNumberBytes];
};
struct stExpenseDisplay {
    char text1[40];
    char text2[100];
    char text3[40];
};
struct stMessageDisplay {
    char subject[200];
};
union uEntryPerTypeDisplay {
    unsigned char bytes[1413];
    stPeopleDisplay people;
    stCallDisplay call;
    stExpenseDisplay expense;
    stMessageDisplay message;
};
static_assert(sizeof(stPeopleDisplay) == 1413 && sizeof(stCallDisplay) == 97 && sizeof(stExpenseDisplay) == 180 &&
              sizeof(uEntryPerTypeDisplay) == 1413);

struct stEntryCustomField {
    uint8_t inUse; // copied from the custom-field table at every read
    char text[entryform::kCustomTextBytes];
};
static_assert(sizeof(stEntryCustomField) == 42);

struct stEntryDisplayInfo {
    stEntryPartHeader header;
    stEntryBits bits;
    uEntryPerTypeDisplay perType;
    stEntryCustomField custom[entryform::kCustomFields];
    char text[entryform::kTextCopyBytes];

    void Clear() { std::memset(this, 0, sizeof *this); }
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this); }
    const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(this); }
};
static_assert(sizeof(stEntryDisplayInfo) == entryform::kDisplayBytes);
static_assert(offsetof(stEntryDisplayInfo, bits) == 14 && offsetof(stEntryDisplayInfo, bits.cat) == 120 &&
              offsetof(stEntryDisplayInfo, bits.mailTo) == 248 && offsetof(stEntryDisplayInfo, bits.mailToGroups) == 338 &&
              offsetof(stEntryDisplayInfo, bits.readBits) == 344 && offsetof(stEntryDisplayInfo, bits.holding) == 434 &&
              offsetof(stEntryDisplayInfo, bits.declined) == 524 && offsetof(stEntryDisplayInfo, bits.readers) == 614 &&
              offsetof(stEntryDisplayInfo, bits.modifiers) == 704 &&
              offsetof(stEntryDisplayInfo, bits.readerGroups) == 794 &&
              offsetof(stEntryDisplayInfo, bits.modifierGroups) == 800 && offsetof(stEntryDisplayInfo, perType) == 806 &&
              offsetof(stEntryDisplayInfo, custom) == 2219 && offsetof(stEntryDisplayInfo, text) == 2723);
static_assert(offsetof(stEntryDisplayInfo, perType.people.firstName) == 846 &&
              offsetof(stEntryDisplayInfo, perType.people.initial) == 876 &&
              offsetof(stEntryDisplayInfo, perType.people.salutation) == 879 &&
              offsetof(stEntryDisplayInfo, perType.people.nickname) == 899 &&
              offsetof(stEntryDisplayInfo, perType.people.title) == 919 &&
              offsetof(stEntryDisplayInfo, perType.people.company) == 959 &&
              offsetof(stEntryDisplayInfo, perType.people.fields) == 1019 &&
              offsetof(stEntryDisplayInfo, perType.people.addresses) == 1519 &&
              offsetof(stEntryDisplayInfo, perType.people.addresses[1]) == 1728 &&
              offsetof(stEntryDisplayInfo, perType.people.phones) == 1937 &&
              offsetof(stEntryDisplayInfo, perType.call.phone) == 856 &&
              offsetof(stEntryDisplayInfo, perType.expense.text2) == 846 &&
              offsetof(stEntryDisplayInfo, perType.expense.text3) == 946);
static_assert(std::is_trivially_copyable_v<stEntryDisplayInfo> && std::is_standard_layout_v<stEntryDisplayInfo>);

// ---- storing and reading the display part ----

// Before the display part is written: its header is made the entry's (kind
// 200); with the full text at hand (fullText not null) the text copy becomes
// the text's first 1,023 characters with nothing of an earlier text left
// behind them (the rest of the copy zero); byte 3746 becomes 0 in any case.
// Then the part is coded into out (capacity at least 3,747): *storedLength
// is the coded length when it fits in 3,711 bytes, else the part is copied
// raw and *storedLength is 3,747.
void CompressDisplayInfo(stEntryDisplayInfo& display, const stEntryFixedInfo& fixed,
                         const stEntryFullTextInfo* fullText, unsigned char* out, uint16_t* storedLength);
// The first half of it: the display part made as it is stored (its header,
// its text copy), not yet coded.
void DisplayAsStored(stEntryDisplayInfo& display, const stEntryFixedInfo& fixed, const stEntryFullTextInfo* fullText);

// The display part from its stored bytes: a stored length of 0 gives a part
// of zeros with the entry's header; 3,747 is the part as it is; any other
// length is decoded and must give exactly 3,747 bytes (212 otherwise, the
// part then zero).
CVError ExpandDisplayInfo(const unsigned char* stored, uint16_t storedLength, const stEntryFixedInfo& fixed,
                          stEntryDisplayInfo* display);

// Reading the text without a stored text part: fullText is zero-filled, gets
// the entry's header (kind 201), and the display part's 1,024-byte copy
// becomes its text.
void TextFromDisplay(const stEntryDisplayInfo& display, const stEntryFixedInfo& fixed,
                     stEntryFullTextInfo* fullText);
