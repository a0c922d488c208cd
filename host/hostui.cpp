/*
 * Answers the engine's questions without waiting for input and prints what happens on the
 * terminal. Alerts go to the error stream with the answer that is also returned to the caller,
 * while lock waits and listener events go to standard output under the workstation's name. Notices
 * are also packed and written to the listener's wire when one is set.
 */
#include "host/hostui.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "db/database/netmsg.h"
#include "db/database/verifypw.h"
#include "platform/kernel/kprofile.h"

namespace host {

namespace {

const char* answerName(int id) {
    switch (id) {
    case kernel::kIdOk: return "OK";
    case kernel::kIdCancel: return "Cancel";
    case kernel::kIdNo: return "No";
    case kernel::kIdYes: return "Yes";
    case kernel::kIdAbort: return "Abort";
    default: return "?";
    }
}

} // namespace

int PrintingSink::Show(const std::string& text, const std::string* caption, unsigned style) {
    const int answer = kernel::CautiousAnswer(style);
    // Alerts go to the error stream, after what the walk has printed so far.
    std::fflush(stdout);
    std::fprintf(stderr, "    +-- %s --\n", caption ? caption->c_str() : "Error");
    size_t start = 0;
    // The <= gives an empty text one blank row and keeps the blank row after a final newline. For
    // "a\nb" (size 3) start goes 0, 2, 4, so two rows are printed.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::fprintf(stderr, "    | %s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
    std::fprintf(stderr, "    +-- (answered %s)\n", answerName(answer));
    return answer;
}

short PrintingLockCallbacks::LockFailed(short attempt) {
    std::printf("  [%s] waiting for the lock, attempt %d\n", who_, attempt);
    return 0;
}

short PrintingLockCallbacks::LockWaitEnded() {
    std::printf("  [%s] the wait has ended\n", who_);
    return 0;
}

void HostListener::SendNetMessage(CVNetMessage* notice) {
    unsigned char bytes[1 + stMessageData::kSize];
    bytes[0] = kNoticeTag;
    notice->Data().Pack(bytes + 1);
    std::printf("  [%s] sends notice kind %d for entry %d\n", who_, notice->Data().kind, notice->Data().entry);
    // A negative wire means none is set, and the notice is then only printed. A short write counts
    // as failure too, since the tag and data must arrive whole.
    if (wire >= 0 && ::write(wire, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes))
        std::fprintf(stderr, "  [%s] the wire is down\n", who_);
}

void HostListener::DatabaseOpened(const char* baseName) {
    if (baseName)
        std::printf("  [%s] the database %s is open\n", who_, baseName);
    else
        std::printf("  [%s] no database is open\n", who_);
}

void HostListener::CurrentUserChanged(const char* userName) {
    std::printf("  [%s] works as %s\n", who_, userName ? userName : "(nobody)");
}

short HostListener::AskPassword(ePasswordMode, const char*, VerifyPassword* verify, NBSWhoNames*, short,
                                NBUser*, const char*) {
    // Nobody is at the keyboard to type one: only an empty password passes.
    const unsigned char typed[1] = {0};
    // 0 lets the user in; a missing verifier refuses.
    return verify && verify->Verify(typed) == 0 ? 0 : 1;
}

short HostListener::GetSelectedDate(un_date_time* date) {
    // With no date selected, the caller's date is left untouched.
    if (!date || selected.Year() == 0) return 0;
    *date = selected;
    return 1;
}

void HostListener::GetCurrencyFormat(stCurrencyFormat* format) { std::strcpy(format->symbol, "$"); }

void HostListener::GetSystemIniFileName(char* buf, short size) {
    fill(buf, size, (kernel::ConfigDirectory() + "/corvane.ini").c_str());
}

void HostListener::fill(char* buf, short size, const char* text) {
    if (!buf || size <= 0) return;
    // strncpy adds no terminator when the text fills the space, so the last byte is set
    // separately: size 4 turns "Owner" into "Own".
    std::strncpy(buf, text, static_cast<size_t>(size - 1));
    buf[size - 1] = '\0';
}

} // namespace host
