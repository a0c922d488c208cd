// Keeping the text of an entry that could not be saved: when a save fails,
// or cannot start because the file locks are exhausted, the user is asked
// whether the entry's text should go to a text file, and the host lets the
// user choose (or names) the file.
//
// The file is plain text without a header, lines ended by CR-LF. A person's
// fields come first, one a line:
//   last name
//   first name, middle initial and nickname run together
//   salutation / company / title
//   first address: line 1, line 2, city, state, postal code, country
//   second address: the same six fields
//   the four labelled fields, each label and value run together, one line
//   the six phone numbers (number, extension and label)
// then, for every type, the entry text.
//
// The file ends where the text ends, whatever it held before. A file kept
// after this returns 0 holds the whole text: a write that fails makes the
// user choose again. A file this call created for a failed attempt is
// deleted first; a file that existed before is never deleted: it is left
// holding the part that was written, and the user is told so.
#pragma once
#include <string>

#include "db/entries/entrydisplay.h"
#include "db/entries/entryform.h"
#include "os/cverror.h"

class NBDatabase;

namespace salvage {
// The question, its caption and its style (Yes and No, question icon).
constexpr const char* kQuestion = "Failed to save entry.\nWould you like to save the entry's text to a file?";
constexpr const char* kCaption = "Corvane Organizer";
constexpr unsigned kQuestionStyle = 0x24;
// What the user is told when a file chosen for the text existed and could
// not be written whole (%s: the file's path).
constexpr const char* kPartlyWritten =
    "The entry's text could not be written completely to %s.\nThe file holds the part that was written.";
// How the file is opened: binary, read-write, created when missing; any
// other program may share it.
constexpr unsigned kOpenFlags = 0x8104;
constexpr unsigned kShareMode = 0x40;
} // namespace salvage

// The lines that come before the entry text in the salvage file: a
// person's (type 3) fields as above, nothing for any other type or without
// a display part.
std::string NBSalvageFields(const stEntryFixedInfo& fixed, const stEntryDisplayInfo* display);

// Asks the user and writes the salvage text of the entry (its fields, then
// text: NUL-ended, read up to its NUL or at most maxText characters; null
// counts as empty) to the file the database's listener names. 0 when the text was written; 201 when the user
// declined (or there is no listener to name a file); the listener's
// non-zero answer when the user cancelled the choice of file; 105 when the
// file cannot be opened; 108 when the file of a failed attempt cannot be
// deleted before the next one.
CVError NBSalvageEntryText(NBDatabase& db, const stEntryFixedInfo& fixed, const stEntryDisplayInfo* display,
                           const char* text, size_t maxText);
