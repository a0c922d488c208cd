/*
 * Each call appends its line to a record file, may pause until another process lets it go, and
 * answers with a number from the environment. The record is closed before the pause, so whoever
 * holds the call can already read it; a failed record skips both pause and answer.
 */
#include "platform/setup/setupkit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

int16_t resultToGive() {
    const char* text = std::getenv("CV_SETUP_RESULT");
    if (!text || !*text) return 0;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Text with a tail such as "12x", or a value out of range such as 40000, gives 0.
    if (errno || *end || value < INT16_MIN || value > INT16_MAX) return 0;
    return static_cast<int16_t>(value);
}

bool record(const char* commandLine, int16_t mode) {
    const char* path = std::getenv("CV_SETUP_RECORD");
    if (!path || !*path) return true;
    std::FILE* file = std::fopen(path, "ab");
    if (!file) return false;
    const size_t length = std::strlen(commandLine);
    bool written = std::fprintf(file, "%d %zu ", mode, length) > 0 &&
                   std::fwrite(commandLine, 1, length, file) == length && std::fputc('\n', file) != EOF;
    // fclose comes first so that the file is closed even after a failed write; it also flushes, so
    // a full disk may show only here.
    return std::fclose(file) == 0 && written;
}

// Tells the holder that the call is under way, then waits for its word.
void waitForHolder() {
    const char* hold = std::getenv("CV_SETUP_HOLD");
    int ready = -1, go = -1;
    if (!hold || std::sscanf(hold, "%d %d", &ready, &go) != 2) return;
    char byte = 'r';
    while (::write(ready, &byte, 1) < 0 && errno == EINTR) {
    }
    while (::read(go, &byte, 1) < 0 && errno == EINTR) {
    }
}

} // namespace

extern "C" int16_t MAININSTALL(const char* commandLine, int16_t mode) {
    if (!commandLine) commandLine = "";
    if (!record(commandLine, mode)) {
        std::fprintf(stderr, "setup toolkit: cannot write the record file %s\n", std::getenv("CV_SETUP_RECORD"));
        return 1;
    }
    waitForHolder();
    return resultToGive();
}
