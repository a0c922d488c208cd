// Change detection: before an entry is saved, its image is compared field by
// field with the copy last read or saved, and every field that differs sets
// one bit of the entry's 32-bit change mask. Saving reads the mask to decide
// which index keys to replace and whether the recurrence, alarms, mail bits,
// entry sets and word lists need work. A mask of -1 marks a new entry.
//
// Texts are compared two ways: exactly (byte for byte) for the name and
// address fields of a person, the phone numbers and the expense texts; without
// regard to case (the system's character mapping) for a message's subject, a
// phone call's caller and the custom fields. The entry's date, completion date,
// work start and recurrence bounds are compared by their date alone; every
// other field byte for byte.
#pragma once
#include <cstdint>

#include "db/entries/entrydisplay.h"
#include "db/entries/entryform.h"

namespace entrychange {
// The mask of a new entry (no previous copy): everything is done.
constexpr int32_t kNewEntry = -1;

constexpr uint32_t kNames = 0x00000001;          // person: names, company, addresses; call: caller
constexpr uint32_t kPhones = 0x00000002;         // person: the six numbers; call: its number
constexpr uint32_t kDate = 0x00000004;           // the entry's date (see the recurrence rules)
constexpr uint32_t kAdvanceNotice = 0x00000008;
constexpr uint32_t kAlarmMinute = 0x00000010;
constexpr uint32_t kWho = 0x00000020;            // display 14..119
constexpr uint32_t kCategories = 0x00000040;     // display 120..247
constexpr uint32_t kMailTo = 0x00000080;         // mail-to users and groups, the user's own message bits
constexpr uint32_t kText = 0x00000100;           // the text; message subject; expense count, amount, texts
constexpr uint32_t kAccess = 0x00000200;         // access flags, owner, delete right, rights lists
constexpr uint32_t kPriority = 0x00000400;       // task
constexpr uint32_t kStartMinute = 0x00000800;    // schedule entry, phone call
constexpr uint32_t kEnd = 0x00001000;            // schedule entry
constexpr uint32_t kOpenFlag = 0x00002000;       // schedule entry, message, phone call
constexpr uint32_t kRecurrence = 0x00004000;     // rule or bound of a recurring entry
constexpr uint32_t kWorkStart = 0x00008000;      // task
constexpr uint32_t kElapsed = 0x00010000;        // task
constexpr uint32_t kCompletion = 0x00020000;     // task: completion date or done bit
constexpr uint32_t kUrgent = 0x00040000;         // message
constexpr uint32_t kType = 0x00080000;
constexpr uint32_t kNotePosition = 0x00100000;   // never computed here: set by moving a note
constexpr uint32_t kRecurring = 0x00400000;      // became or stopped being recurring, or new rule
constexpr uint32_t kExpenseType = 0x04000000;
constexpr uint32_t kAmount = 0x20000000;         // expense
constexpr uint32_t kCustomFields = 0x40000000;
} // namespace entrychange

// What change detection sees of one version of an entry. display and text
// may be null when that version does not hold them; text is the entry's
// text, ended by a NUL.
struct stEntryVersion {
    const stEntryFixedInfo* fixed = nullptr;
    const stEntryDisplayInfo* display = nullptr;
    const char* text = nullptr;
};

// The change mask of the entry `cur` (its fixed part writable: the recurrence
// flag follows the recurrence rules) against its previous version `prev`, for
// the current user `user` (whose own read, holding and declined bits count,
// except for member 1). The per-type rows follow the current type. Display
// fields are compared only when both versions hold the display; the texts
// only when both are given.
uint32_t EntryChangeMask(stEntryFixedInfo& cur, const stEntryDisplayInfo* curDisplay, const char* curText,
                         const stEntryVersion& prev, short user);
