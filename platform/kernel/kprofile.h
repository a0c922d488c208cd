// The profile functions: reading and writing the keys of INI settings files,
// the way the Windows profile functions gave them to the system.
//
// - Section and key names match without regard to case; values are trimmed,
//   and a value in a matching pair of double or single quotes reads without
//   them. Lines end with CR-LF, LF or CR.
// - A missing file reads as empty; a missing key reads as the default, with
//   the default's trailing spaces dropped. A call without a file name
//   answers 0.
// - A section's header stands by itself: it is listed while it holds no key,
//   and stays when its last key is deleted (see kinidoc.h).
// - A file named without a directory lives in the configuration directory,
//   as such files lived in the Windows directory. The configuration directory
//   is $CV_CONFIG_DIR, or ~/.config/corvane when that is not set.
// - "win.ini" of the configuration directory stands in for WIN.INI: the
//   GetProfile / WriteProfile functions read and write it.
//
// A write never leaves half a file: the whole new file is written beside the
// old one, synced, and renamed over it. Writers of one file take turns: each
// holds an exclusive lock of its own on the file while it reads, changes and
// replaces it, so that two workstations (or two programs) writing the same
// file never lose each other's keys and the file is always one writer's
// whole result. A write that fails leaves the old file as it was.
//
// Files the engine's file open (FileOpen) has open keep their share modes
// toward these functions, in this process and in others: a handle that
// denies writing makes a write fail at once, one that denies reading makes
// reads answer as for a missing file and writes fail. A file that a handle
// allowing both has open is written at once, in place (the handle goes on
// seeing the file the path names), and synced; it is never waited for.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
// A null key lists the section's keys, a null section lists the sections: each name ends with a zero and the list with a second one; when
// the list does not fit, it is cut, ended with two zeros and size - 2 is
// returned.
int GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                            int size, const char* file);
// The key's value as a decimal number (ProfileDecimal), or def when the key
// is missing.
int GetPrivateProfileInt(const char* section, const char* key, int def, const char* file);
// Sets key of section to value. A null value deletes the key, a null key the
// whole section (deleting from a missing file leaves no file). False when the
// file could not be written (the old file is then left as it was), or when
// the section, key or value could not read back as written (see
// IniDocument::Set).
bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);

// Replaces the whole section of file by exactly these keys and values, in
// one replacement of the file: a reader sees the section as it was or as
// written, never a mix. False, the file as it was, when it could not be
// written or a name or value could not read back as written.
bool WritePrivateProfileSection(const char* section, const std::vector<std::pair<std::string, std::string>>& keys,
                                const char* file);
// The keys and values of the section, in file order, from one reading of the
// file (none when the section or file is missing).
std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(const char* section, const char* file);

// A value read as a number: leading blanks, an optional sign, every digit
// that follows, wrapped to 32 bits; 0 when there are none.
int32_t ProfileDecimal(const char* text);

// The same on the WIN.INI stand-in; a write makes the configuration
// directory when it is missing.
int GetProfileString(const char* section, const char* key, const char* def, char* buf, int size);
int GetProfileInt(const char* section, const char* key, int def);
bool WriteProfileString(const char* section, const char* key, const char* value);

} // namespace kernel
