/*
 * Routes alerts to the sink in force, or, when none is installed, to a built-in one that logs the
 * alert and answers it without waiting for anybody. MessageBox and MessageBeep look the sink up at
 * each call, so a change of sink takes effect with the next alert.
 */
#include "platform/kernel/kalert.h"

#include <cstdio>

namespace kernel {
namespace {

class LoggingSink final : public AlertSink {
public:
    int Show(const std::string& text, const std::string* caption, unsigned style) override {
        int answer = CautiousAnswer(style);
        std::fprintf(stderr, "[alert] %s: %s [answered %d]\n", caption ? caption->c_str() : "Error",
                     text.c_str(), answer);
        return answer;
    }
};

LoggingSink& loggingSink() {
    static LoggingSink sink;
    return sink;
}

AlertSink* g_sink = nullptr;

} // namespace

int CautiousAnswer(unsigned style) {
    // Icon and default-button flags are masked off first: 0x0124 leaves 0x0004, the yes/no set,
    // and gives kIdNo.
    switch (style & kMbButtonMask) {
    case kMbOkCancel:
    case kMbYesNoCancel:
    case kMbRetryCancel:
        return kIdCancel;
    case kMbYesNo:
        return kIdNo;
    case kMbAbortRetryIgnore:
        return kIdAbort;
    default:
        return kIdOk;
    }
}

AlertSink& GetAlertSink() { return g_sink ? *g_sink : loggingSink(); }

void SetAlertSink(AlertSink* sink) { g_sink = sink; }

int MessageBox(const std::string& text, const std::string* caption, unsigned style) {
    return GetAlertSink().Show(text, caption, style);
}

void MessageBeep(unsigned type) { GetAlertSink().Beep(type); }

} // namespace kernel
