// The character mapping of the system's single-byte code page (Windows 1252):
// fixed case tables, never the locale's.
#pragma once

namespace kernel {

// Upper- and lower-case forms; characters without one map to themselves.
unsigned char AnsiUpperChar(unsigned char c);
unsigned char AnsiLowerChar(unsigned char c);
// A letter of the code page (ASCII letters and the accented ones).
bool IsAnsiAlpha(unsigned char c);
// Upper- or lower-cases a zero-terminated text in place; returns it.
char* AnsiUpper(char* s);
char* AnsiLower(char* s);

} // namespace kernel
