// The checks the translator's selection dialog makes before it starts a
// translation: names as the dialog keeps them, the uniqueness of the new
// name, the old database's size and the free space where the new one goes.
#pragma once
#include <cstdint>
#include <string>

namespace xlate {

// A message box of the translator: its caption, OK and the icon given.
void Show(const std::string& text, unsigned icon);

// A chosen file name as the dialog keeps it: the extension cut (the last "."
// after the last "\" or "/") and lower-cased (CP1252).
std::string DatabaseName(const std::string& chosen);

// True when none of the new database's files exists under the name; else
// shows "Please choose a unique 2.0 database name." and answers false.
bool NewNameIsUnique(const std::string& newName);

// The old database's size in bytes, the files of `extensions` (ten, ".bkt"
// third and allowed to be missing) added up; -1 when one cannot be opened.
int64_t OldDatabaseSize(const std::string& oldName, const char* const* extensions);

// Whether the file system that holds the new name's directory has room for
// the old database: a size of -1 fails silently; a file system that cannot be
// asked passes; too little room shows the system's message and fails.
bool EnoughFreeDiskSpace(const std::string& oldName, const char* const* extensions, const std::string& newName);

} // namespace xlate
