// The engine library's own globals: its error record, its module (string
// table and version) and whether it started.
#pragma once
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

// Notes a failure in the engine's record (code, source unit, line) and shows
// the standard failure message through errors (when it is not null).
void CVDBReport(CVErrorMgr* errors, CVError code, const char* source, int line,
                const char* operation = nullptr);

// Ids of the engine's string table.
namespace cvdbstr {
constexpr short kDiskFull = 1;      // "Disk Full.  Unable to complete operation."
constexpr short kMaxEntries = 2;    // "Maximum number of entries reached."
constexpr short kDuplicateName = 10; // "Duplicate name"
constexpr short kCallStatusDefaults = 24; // the eight call statuses, each ended by a comma
} // namespace cvdbstr
