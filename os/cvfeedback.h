// The progress protocol of long tasks: a task reports its phases and cycles
// through Start, Phase, Cycle and Finish; a subclass supplied by the caller
// shows them (a thermometer dialog, or nothing for silent work). A nonzero
// answer of any of the virtual operations ends the task with that answer as
// its result (201 when the user cancelled).
#pragma once
#include <cstdint>

class CVTaskFeedbackProtocol {
public:
    CVTaskFeedbackProtocol(int pollUserInput, int value);
    virtual ~CVTaskFeedbackProtocol();

    // Nesting + 1; the outermost Start makes the protocol active, resets the
    // phase number and returns InitializeFeedback(). When that fails the
    // protocol is left idle again (nesting 0).
    short Start();
    // Starts when idle, counts the phase and reports it; with polling on, then
    // asks TrackUserInput. A nonzero answer finishes one level and is returned.
    short Phase(const char* caption, short count);
    // The same for one cycle of the current phase.
    short Cycle(long current, long total);
    // Nesting - 1; the outermost Finish calls FinishFeedback. Idle: nothing.
    void Finish();

    int16_t Nesting() const { return nesting_; }
    int16_t PhaseNumber() const { return phase_; }
    bool IsActive() const { return active_ != 0; }
    bool PollsUserInput() const { return poll_ != 0; }
    int16_t Value() const { return value_; }

protected:
    virtual short InitializeFeedback();
    virtual void FinishFeedback();
    virtual short TrackPhase(const char* caption, short phaseNumber, short count);
    virtual short TrackCycle(long current, long total);
    virtual short TrackUserInput();

    int16_t poll_;
    int16_t value_; // kept for subclasses
    int16_t active_ = 0;
    int16_t nesting_ = 0;
    int16_t phase_ = 0;

private:
    short afterTrack(short rc);
};
