// The engine library's own globals: its error record, its module (string
// table and version) and whether it started.
#pragma once
#include <cstdint>

#include "os/cverror.h"

// The engine's global error record: every failure the engine notes goes here,
// with the engine's file name, version and release filled at library start.
CVErrorInfo& CVDBErrorInfo();
// The engine's module, whose string table holds the engine's own messages.
kernel::ModuleHandle CVDBModule();
// False when the library could not start (no file name or version information):
// it must then refuse every call that opens or creates anything.
bool CVDBStarted();

// Shows one of the engine's own strings with the given style (the stop icon for
// the engine's messages) and returns AlertUserNow's answer.
short CVDBAlert(CVErrorMgr* errors, short stringId, unsigned short style);

// Shows a text of the caller's (already composed from the engine's strings)
// with its caption (null: the default) and style; AlertUserNow's answer.
short CVDBAlertText(CVErrorMgr* errors, const char* text, const char* caption, unsigned short style);
// The engine's string id, at most size - 1 characters and a terminator
// (empty when it is missing).
void CVDBString(short id, char* buf, unsigned size);

// The engine's run-time clock: milliseconds since the library started.
uint32_t CVDBRunTimeMs();

// Notes a failure in the engine's record (code, source unit, line) and shows
// the standard failure message through errors (when it is not null).
void CVDBReport(CVErrorMgr* errors, CVError code, const char* source, int line,
                const char* operation = nullptr);

// Result codes of the engine's own beside the system's.
namespace cvdberr {
constexpr CVError kNotAMember = 228;    // the user name is not a member of the database
constexpr CVError kGuestsRefused = 229; // "Guest" may not open the database
} // namespace cvdberr

// Ids of the engine's string table.
namespace cvdbstr {
constexpr short kDiskFull = 1;      // "Disk Full.  Unable to complete operation."
constexpr short kMaxEntries = 2;    // "Maximum number of entries reached."
constexpr short kSearchNoMemory = 5;       // "Not enough memory to perform search."
constexpr short kSearchTooComplicated = 6; // "Search string is too complicated."
constexpr short kSearchParentheses = 7;    // "Mismatched parentheses."
constexpr short kSearchIllegal = 8;        // "Illegal search string."
constexpr short kSearchSingleChars = 9;    // "Single character words will be searched as whole words."
constexpr short kDuplicateName = 10; // "Duplicate name"
constexpr short kNoModifyRights = 14;  // "You do not have modify rights for this file"
constexpr short kSureToDelete = 15;    // "Are You Sure You Want To Delete "
constexpr short kDeletePermanent = 16; // "Deleting the current database is PERMANENT. ..."
constexpr short kDeleteFailed = 17;    // "Failed to delete database."
constexpr short kDatabaseInUse = 18;   // "Database is currently in use."
constexpr short kRenameFailed = 19;    // "Unable to rename database."
constexpr short kDeleteCaption = 20;   // "Delete Database "
constexpr short kNotMemberLimited = 21; // "User %s is not a member of database %s%s. ..."
constexpr short kNotMemberDenied = 22;  // "User %s is not a member of database %s%s.  Access denied."
constexpr short kNoProxyRights = 23;   // "User has not granted you proxy rights."
constexpr short kCallStatusDefaults = 24; // the eight call statuses, each ended by a comma
constexpr short kIncompatibleVersion = 25; // "Database was created with an incompatible version ..."
constexpr short kImportErrors = 26;     // "Errors were encountered in your ascii file. ..."
constexpr short kExportUnreadable = 27; // "Unable to read from export file. ..."
constexpr short kNoLogFile = 28;        // "Unable to open log file, logging of errors disabled."
} // namespace cvdbstr
