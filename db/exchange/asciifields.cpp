/*
 * Answers where the field of a given code lies in an entry's display part, how wide it is and how
 * its text is to be cleaned. The table is built at compile time and indexed by the code itself, so
 * a lookup is one range check and one access. Phone numbers are not in the table, as they are
 * whole records rather than texts.
 */
#include "db/exchange/asciifields.h"

#include <array>
#include <cstddef>

namespace asciifield {
namespace {

constexpr uint16_t kWorkAddress = 1519;
constexpr uint16_t kHomeAddress = 1728;
constexpr uint16_t kPhones = 1937;
constexpr uint16_t kPhoneBytes = 47;
constexpr uint16_t kExtensionAt = 21; // within a phone-number record
constexpr uint16_t kCustom = 2220;
constexpr uint16_t kCustomStep = 42;

// One address's seven fields: offset within the address and width.
constexpr uint16_t kAddressPart[7][2] = {{0, 40}, {40, 40}, {80, 40}, {120, 25}, {145, 16}, {161, 11}, {172, 25}};

// Slots that no put fills keep code 0, which marks them as absent. Repeated fields are computed:
// code 35 lies at 1044 + 125 = 1169, and code 78, the second extension, at 1937 + 47 + 21 = 2005.
constexpr std::array<TextField, 83> makeTable() {
    std::array<TextField, 83> t{};
    auto put = [&t](short code, uint16_t offset, uint16_t width, eTextKind kind) {
        t[size_t(code)] = TextField{code, offset, width, kind};
    };
    put(12, 806, 40, eName);
    put(13, 846, 30, eName);
    put(14, 876, 3, eSingle);
    put(15, 879, 20, eSingle);
    put(16, 899, 20, eSingle);
    put(17, 919, 40, eSingle);
    put(18, 959, 60, eSingle);
    for (short k = 0; k < 7; ++k) {
        const eTextKind kind = k == 0 ? eAddress : eSingle;
        put(short(19 + k), uint16_t(kWorkAddress + kAddressPart[k][0]), kAddressPart[k][1], kind);
        put(short(26 + k), uint16_t(kHomeAddress + kAddressPart[k][0]), kAddressPart[k][1], kind);
    }
    for (short k = 0; k < 4; ++k) put(short(34 + k), uint16_t(1044 + 125 * k), 100, eSingle);
    put(45, 806, 50, eMulti);
    put(53, 806, 200, eMulti);
    put(54, 806, 40, eMulti);
    put(55, 846, 100, eMulti);
    put(56, 946, 40, eMulti);
    for (short k = 0; k < 12; ++k) put(short(65 + k), uint16_t(kCustom + kCustomStep * k), 40, eMulti);
    for (short k = 0; k < 6; ++k)
        put(short(77 + k), uint16_t(kPhones + kPhoneBytes * k + kExtensionAt), 11, eExtension);
    return t;
}

constexpr std::array<TextField, 83> kTable = makeTable();

} // namespace

const TextField* FindTextField(short code) {
    if (code < 1 || code > 82) return nullptr;
    const TextField& f = kTable[size_t(code)];
    // An unfilled slot holds code 0 and so never equals a requested code.
    return f.code == code ? &f : nullptr;
}

bool IsFieldCode(short code) {
    return code >= 1 && code <= 82 && code != 33 && code != 44 && code != 46 && code != 47 && code != 64;
}

int PhoneOffset(short code) {
    // Code 41 is the fourth number: 1937 + 47 * 3 = 2078.
    if (code >= 38 && code <= 43) return kPhones + kPhoneBytes * (code - 38);
    if (code == 48) return 856;
    return -1;
}

const char* TypeName(short type) {
    // Types 1 and 2 share a name, so the text alone cannot tell them apart on import.
    static const char* const kNames[kTypes] = {"Schedule", "Task",    "Task",       "Address",
                                               "Note",     "Message", "Phone Call", "Expense"};
    return type >= 0 && type < kTypes ? kNames[type] : "";
}

} // namespace asciifield
