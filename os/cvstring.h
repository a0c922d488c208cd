// String helpers of the services library: comparison without regard to case
// under the system's character mapping (CP1252), counters in file names and
// in-place clean-up. Every helper accepts null and empty texts.
#pragma once

// Compares character by character; where characters differ their lower-case
// forms are compared as unsigned bytes. -1, 0 or 1.
short Ansiicmp(const char* a, const char* b);
// The same over at most n characters.
short Ansinicmp(const char* a, const char* b, unsigned short n);
// Adds one to the decimal counter formed by the characters after the first:
// the last digit is raised, a digit passing '9' becomes '0' and the carry
// moves left (all nines wrap to zeros); the first character never changes.
// The counter ends at its first non-digit from the right. 1 when the text
// changed, 0 when it has no counter (shorter than two characters, or its last
// character is not a digit).
int IncrementAsciiNumber(char* s);
// The address of the first of n bytes that differs from value, or null.
const unsigned char* Memchr_ne(const unsigned char* p, short value, short n);
// Copies n characters (fewer when src ends first) and terminates the copy:
// dst must hold n + 1.
char* Strextr(char* dst, const char* src, short n);
// Copies up to n characters, stopping at the end of src, and terminates the
// copy when asked (dst then holds n + 1). Returns the characters copied.
short String_copy(char* dst, const char* src, short n, int terminate);
// Removes every blank (space or tab), and every comma when asked, in place.
char* Strip(char* s, int commas);
