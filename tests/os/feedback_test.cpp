/*
 * Checks how CVTaskFeedbackProtocol turns Start, Phase, Cycle and Finish into calls of its
 * overridable hooks. A subclass logs each hook call as text and returns whatever answer the test
 * has set, so one object can succeed and then fail between calls. Tests compare return codes, the
 * nesting level and the log, where order counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/cvfeedback.h"

namespace {

// Records every call; answers from fields the test sets.
class Recorder : public CVTaskFeedbackProtocol {
public:
    // The 7 is what Value() must give back in the first test, so change both together.
    explicit Recorder(int poll) : CVTaskFeedbackProtocol(poll, 7) {}
    std::vector<std::string> calls;
    short initAnswer = 0, phaseAnswer = 0, cycleAnswer = 0, inputAnswer = 0;

protected:
    short InitializeFeedback() override {
        calls.push_back("init");
        return initAnswer;
    }
    void FinishFeedback() override { calls.push_back("finish"); }
    short TrackPhase(const char* caption, short number, short count) override {
        // Building the string needs a caption that is not null.
        calls.push_back("phase " + std::string(caption) + " " + std::to_string(number) + "/" +
                        std::to_string(count));
        return phaseAnswer;
    }
    short TrackCycle(long current, long total) override {
        calls.push_back("cycle " + std::to_string(current) + "/" + std::to_string(total));
        return cycleAnswer;
    }
    short TrackUserInput() override {
        calls.push_back("input");
        return inputAnswer;
    }
};

using Calls = std::vector<std::string>;

TEST(Feedback, CycleWithoutStartStartsTheTask) {
    Recorder r(1);
    EXPECT_EQ(r.Cycle(3, 10), 0);
    EXPECT_EQ(r.Nesting(), 1);
    EXPECT_TRUE(r.IsActive());
    EXPECT_EQ(r.PhaseNumber(), 0);
    EXPECT_EQ(r.calls, (Calls{"init", "cycle 3/10", "input"}));
    r.Finish();
    EXPECT_EQ(r.Nesting(), 0);
    EXPECT_FALSE(r.IsActive());
    EXPECT_EQ(r.calls.back(), "finish");
    EXPECT_EQ(r.Value(), 7);
}

TEST(Feedback, NestedTasksShareOneStartAndFinish) {
    Recorder r(0);
    EXPECT_EQ(r.Start(), 0);
    EXPECT_EQ(r.Phase("Reading", 2), 0);
    EXPECT_EQ(r.Start(), 0); // an inner task
    EXPECT_EQ(r.Phase("Sorting", 5), 0);
    r.Finish();
    EXPECT_EQ(r.Nesting(), 1);
    EXPECT_EQ(r.Phase("Writing", 1), 0);
    r.Finish();
    r.Finish(); // idle: nothing
    EXPECT_EQ(r.Nesting(), 0);
    // The inner Start logs no second init, and phase numbers run on across levels while each count
    // comes from its own call, hence 3/1.
    EXPECT_EQ(r.calls, (Calls{"init", "phase Reading 1/2", "phase Sorting 2/5",
                              "phase Writing 3/1", "finish"}));
}

TEST(Feedback, ACancelFinishesOneLevel) {
    Recorder r(1);
    ASSERT_EQ(r.Start(), 0);
    ASSERT_EQ(r.Start(), 0);
    r.inputAnswer = 201;
    EXPECT_EQ(r.Cycle(1, 2), 201);
    // Two levels were open, so the cancel leaves one and the finish hook has not run yet.
    EXPECT_EQ(r.Nesting(), 1);
    r.calls.clear();
    // A track answer ends it too, without asking for input.
    r.inputAnswer = 0;
    r.phaseAnswer = 5;
    EXPECT_EQ(r.Phase("x", 1), 5);
    EXPECT_EQ(r.Nesting(), 0);
    EXPECT_EQ(r.calls, (Calls{"phase x 1/1", "finish"}));
}

TEST(Feedback, NoPollingNoInput) {
    Recorder r(0);
    // A nonzero answer makes a wrongly made input request show up in the return value as well as
    // in the log.
    r.inputAnswer = 201;
    EXPECT_EQ(r.Cycle(1, 1), 0);
    EXPECT_EQ(r.calls, (Calls{"init", "cycle 1/1"}));
}

TEST(Feedback, AFailedStartLeavesTheProtocolIdle) {
    Recorder r(1);
    r.initAnswer = 111;
    EXPECT_EQ(r.Start(), 111);
    EXPECT_EQ(r.Nesting(), 0);
    EXPECT_FALSE(r.IsActive());
    EXPECT_EQ(r.Cycle(1, 2), 111); // starts again, fails again, reports nothing
    EXPECT_EQ(r.Nesting(), 0);
    EXPECT_EQ(r.calls, (Calls{"init", "init"}));
    r.initAnswer = 0;
    EXPECT_EQ(r.Phase("p", 1), 0);
    EXPECT_EQ(r.Nesting(), 1);
    // The two failed starts used up no phase number.
    EXPECT_EQ(r.PhaseNumber(), 1);
}

TEST(Feedback, TheBaseClassIsSilent) {
    CVTaskFeedbackProtocol p(1, 0);
    // Phase opens the task by itself, so the single Finish below brings nesting from 1 to 0.
    EXPECT_EQ(p.Phase("a", 1), 0);
    EXPECT_EQ(p.Cycle(1, 1), 0);
    p.Finish();
    EXPECT_EQ(p.Nesting(), 0);
}

} // namespace
