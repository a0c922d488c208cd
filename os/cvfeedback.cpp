/*
 * Keeps a nesting count around a subclass's progress display, so that nested tasks share one
 * InitializeFeedback and one FinishFeedback; Phase and Cycle start an idle protocol themselves and
 * pass each tracking answer through afterTrack.
 */
#include "os/cvfeedback.h"

CVTaskFeedbackProtocol::CVTaskFeedbackProtocol(int pollUserInput, int value)
    : poll_(static_cast<int16_t>(pollUserInput)), value_(static_cast<int16_t>(value)) {}

CVTaskFeedbackProtocol::~CVTaskFeedbackProtocol() = default;

short CVTaskFeedbackProtocol::InitializeFeedback() { return 0; }
void CVTaskFeedbackProtocol::FinishFeedback() {}
short CVTaskFeedbackProtocol::TrackPhase(const char*, short, short) { return 0; }
short CVTaskFeedbackProtocol::TrackCycle(long, long) { return 0; }
short CVTaskFeedbackProtocol::TrackUserInput() { return 0; }

short CVTaskFeedbackProtocol::Start() {
    // A nested Start only counts; the phase number runs on.
    if (nesting_++ != 0) return 0;
    active_ = 1;
    phase_ = 0;
    const short rc = InitializeFeedback();
    if (rc != 0) {
        // Nothing was set up: leave the protocol idle, not half started.
        nesting_ = 0;
        active_ = 0;
    }
    return rc;
}

// A nonzero answer already gives up one level, so the caller must not call Finish for that level
// too: after two Starts the nesting drops to 1, which is left for the outer task's Finish.
short CVTaskFeedbackProtocol::afterTrack(short rc) {
    if (rc == 0 && poll_) rc = TrackUserInput();
    if (rc != 0) Finish();
    return rc;
}

short CVTaskFeedbackProtocol::Phase(const char* caption, short count) {
    if (const short rc = nesting_ == 0 ? Start() : 0) return rc;
    ++phase_;
    return afterTrack(TrackPhase(caption, phase_, count));
}

short CVTaskFeedbackProtocol::Cycle(long current, long total) {
    if (const short rc = nesting_ == 0 ? Start() : 0) return rc;
    return afterTrack(TrackCycle(current, total));
}

void CVTaskFeedbackProtocol::Finish() {
    if (nesting_ == 0) return;
    if (--nesting_ == 0) {
        FinishFeedback();
        active_ = 0;
    }
}
