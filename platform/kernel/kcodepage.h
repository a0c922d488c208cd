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

// The character of the DOS code page (437) that stands for a Windows
// character: itself below 128; the same letter where code page 437 has it;
// the plain letter for an accented letter it lacks (Ã gives A); a sign of
// like meaning or '_' for the other signs.
unsigned char AnsiToOemChar(unsigned char c);
// Converts a zero-terminated text into dst (which may be src); returns dst.
char* AnsiToOem(const char* src, char* dst);

} // namespace kernel
