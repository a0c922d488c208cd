// The profile functions: reading and writing the keys of INI settings files,
// the way the Windows profile functions gave them to the system.
//
// - Section and key names match without regard to case; values are trimmed.
// - A missing file reads as empty; a missing key reads as the default.
// - A section exists while it holds a key (see kinidoc.h).
// - A file named without a directory lives in the configuration directory,
//   as such files lived in the Windows directory. The configuration directory
//   is $CV_CONFIG_DIR, or ~/.config/corvane when that is not set.
// - "win.ini" of the configuration directory stands in for WIN.INI: the
//   GetProfile / WriteProfile functions read and write it.
//
// A write never leaves half a file: the whole new file is written beside the
// old one, synced, and renamed over it. Writers of one file take turns: each
// holds an exclusive lock on the file while it reads, changes and replaces
// it, so that two workstations (or two programs) writing the same file never
// lose each other's keys and the file is always one writer's whole result.
// A write that fails leaves the old file as it was.
#pragma once
#include <string>

namespace kernel {

// The name of the WIN.INI stand-in in the configuration directory.
constexpr const char* kWinIniName = "win.ini";

// The configuration directory (no trailing '/'); it need not exist yet.
std::string ConfigDirectory();
// The path a profile function reads for `file`: a name without a directory
// part is taken in the configuration directory; '\' reads as '/' and names
// match without regard to case (NativePath).
std::string ProfileFilePath(const std::string& file);

// Copies the value of key in section of file into buf (at most size - 1
// characters and a terminator), or def (null: empty) when the key is missing;
// returns the number of characters copied.
// A null key lists the section's keys, a null section lists the sections that
// hold keys: each name ends with a zero and the list with a second one; when
// the list does not fit, it is cut, ended with two zeros and size - 2 is
// returned.
int GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                            int size, const char* file);
// The key's value as a decimal number (leading blanks, an optional sign, the
// digits that follow; 0 when there are none), or def when the key is missing.
int GetPrivateProfileInt(const char* section, const char* key, int def, const char* file);
// Sets key of section to value. A null value deletes the key, a null key the
// whole section (deleting from a missing file leaves no file). False when the
// file could not be written (the old file is then left as it was), or when
// the section, key or value could not read back as written (see
// IniDocument::Set).
bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);

// The same on the WIN.INI stand-in; a write makes the configuration
// directory when it is missing.
int GetProfileString(const char* section, const char* key, const char* def, char* buf, int size);
int GetProfileInt(const char* section, const char* key, int def);
bool WriteProfileString(const char* section, const char* key, const char* value);

} // namespace kernel
