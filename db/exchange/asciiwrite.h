// Writing ASCII records: a field appended to a record in memory, and a text
// written to a file in pieces a single write can take.
#pragma once
#include <cstddef>
#include <string>

#include "os/cverror.h"

class CVFile;

namespace asciiwrite {

// Appends the field (length bytes of text) in double quotes and a comma: a
// line feed becomes lineBreak (null: nothing), another control byte but tab
// (and byte 127) a blank, a double quote an apostrophe.
void AppendField(std::string& record, const char* text, size_t length, const char* lineBreak);

// Writes every byte of text at the file's position. 0, or 108 when a write
// fails or comes up short.
CVError WriteAll(CVFile* file, const std::string& text);
CVError WriteAll(CVFile* file, const char* text, size_t length);

} // namespace asciiwrite
