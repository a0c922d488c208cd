// The setup toolkit's run time, in the place of the toolkit the installer
// launcher hands its work to. What installing and removing do belongs to the
// toolkit and its script; this one does neither. It records each call and
// answers as it is told, so that the launcher can be watched from outside:
//
// - CV_SETUP_RECORD names a file to which each call appends one record:
//   the mode, a blank, the length of the command line in bytes, a blank, the
//   command line itself and a newline ("18 5 /s -q\n" is mode 18 with the
//   command line "/s -q").
// - CV_SETUP_RESULT is the result to return, a decimal number (0 when it is
//   not set or not a number in the range of the result).
// - CV_SETUP_HOLD is "R G", two descriptors the process was started with:
//   after recording, the call writes one byte to R and then waits until a
//   byte can be read from G or G ends, so that a test holds the call for as
//   long as it needs.
#pragma once
#include <cstdint>

extern "C" {

// Runs the toolkit in `mode` on `commandLine` (the launcher's arguments, as
// one text); its result is the launcher's exit code. A record that cannot be
// written makes the result 1 with a line on standard error.
int16_t MAININSTALL(const char* commandLine, int16_t mode);

} // extern "C"
