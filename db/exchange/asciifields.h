// The field codes of ASCII files, shared by the ASCII export and import: the
// column map the host owns (8 rows, one per entry type, of 84 codes) and,
// for every code that names a field stored as a text, where the text lies in
// the entry's display part, its stored width (terminating NUL included) and
// how the import cleans it. Codes 1 to 82 name fields; any other value in a
// cell of the map is a cell without a field.
#pragma once
#include <cstdint>

namespace asciifield {

constexpr int kTypes = 8;
constexpr int kCells = 84;
// A map row: the field code of each cell of one entry type's records.
using MapRow = short[kCells];

constexpr short kTypeColumn = 1;
// In the people row, a cell of this value ends the row for the address tests.
constexpr short kRowEnd = 84;
// The full text (code 63) is kept beside the display part.
constexpr short kFullText = 63;

// How a text field is read back.
enum eTextKind : uint8_t {
    eSingle = 0,    // one line: every control byte but tab dropped
    eMulti = 1,     // line breaks kept as line feeds
    eName = 2,      // single; empty stands for the empty-name mark
    eAddress = 3,   // the first line of an address: may hold the whole address
    eExtension = 4, // copied as it is, at most width - 1 characters
};

struct TextField {
    short code;
    uint16_t offset; // in the display part
    uint16_t width;  // stored bytes, NUL included
    eTextKind kind;
};

// The text fields by code; null for a code that is not one of them.
const TextField* FindTextField(short code);

// A code of the field table (1 to 82, without the unused 33, 44, 46, 47 and
// 64).
bool IsFieldCode(short code);

// The phone-number record a code names in the display part (38-43 the six
// numbers of a person, 48 the number of a phone call); -1 for other codes.
int PhoneOffset(short code);

// The names of the entry types in ASCII files.
const char* TypeName(short type);

} // namespace asciifield
