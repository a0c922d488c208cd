// Two workstations on one file: each is a process of its own, stepped through
// pipes so that no result depends on timing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "os/cvfile.h"
#include "platform/kernel/kclock.h"
#include "platform/kernel/kfile.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int64_t kWindow = 0x20000000 + 768 * 3; // record 3's lock window

class RecordingCallbacks : public CVLockFailureCallbacks {
public:
    explicit RecordingCallbacks(cvtest::Workstation* ws, short signalAt)
        : ws_(ws), signalAt_(signalAt) {}
    short LockFailed(short attempt) override {
        failed.push_back(attempt);
        if (attempt == signalAt_ && ws_) ws_->signal('w');
        return 0;
    }
    short LockWaitEnded() override {
        ++ended;
        return 0;
    }
    std::vector<short> failed;
    int ended = 0;

private:
    cvtest::Workstation* ws_;
    short signalAt_;
};

class FileProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("shared.dat");
        CVFile f;
        ASSERT_EQ(f.CreateFile(path.c_str(), CVFile::kShareDenyNone), 0);
    }
    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    std::string path;
};

// The other workstation holds a lock of the kind on record 3 until told.
cvtest::Workstation holdKind(const std::string& path, eLockModes kind) {
    return cvtest::Workstation([path, kind](cvtest::Workstation& ws) {
        CVFile f;
        if (f.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        int64_t pos = kind == eLockUpdate ? kWindow + 767 : kWindow;
        if (f.VirtualLock(CVFile::kLockNoWait, &pos, kind)) return 2;
        ws.signal('l');
        ws.waitParent();
        if (f.VirtualLock(CVFile::kLockRelease, &pos, kind)) return 3;
        ws.signal('u');
        ws.waitParent();
        return 0;
    });
}

// The other workstation holds record 3's update byte until told to let go.
cvtest::Workstation holdUpdate(const std::string& path) { return holdKind(path, eLockUpdate); }

TEST_F(FileProcessTest, RefusedAtOnceOrAfterSixAttempts) {
    auto other = holdUpdate(path);
    ASSERT_EQ(other.waitChild(), 'l');
    cvtest::ManualClock clock;
    CVFile f;
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    int64_t pos = kWindow + 767;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &pos, eLockUpdate), 203);
    EXPECT_EQ(clock.paused_ms(), 0u); // no waiting at all
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait | CVFile::kLockRetry, &pos, eLockUpdate), 203);
    // Five half-second waits between the six attempts.
    EXPECT_GE(clock.paused_ms(), 5u * 500u);
    EXPECT_LT(clock.paused_ms(), 6u * 500u);
    EXPECT_EQ(f.LocksHeld(), 0);
    // An override replaces the caller's flags: no waiting even when asked to wait.
    f.SetLockMode(CVFile::kLockNoWait);
    EXPECT_EQ(f.VirtualLock(0, &pos, eLockUpdate), 203);
    f.ClearLockMode();
    other.release();
    EXPECT_EQ(other.waitChild(), 'u');
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &pos, eLockUpdate), 0);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &pos, eLockUpdate), 0);
    other.release();
    EXPECT_EQ(other.join(), 0);
}

TEST_F(FileProcessTest, WaitingLockCallsBackUntilReleased) {
    auto other = holdUpdate(path);
    ASSERT_EQ(other.waitChild(), 'l');
    // The waiter is a process too; it tells us when it has been refused three
    // times, and we then let the holder go.
    cvtest::Workstation waiter([this](cvtest::Workstation& ws) {
        cvtest::ManualClock clock;
        CVFile f;
        if (f.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        RecordingCallbacks cb(&ws, 3);
        f.SetLockFailureCallbackFunctor(&cb);
        int64_t pos = kWindow + 767;
        if (f.VirtualLock(0, &pos, eLockUpdate)) return 2;
        if (cb.ended != 1 || cb.failed.size() < 3) return 3;
        for (size_t i = 0; i < cb.failed.size(); ++i)
            if (cb.failed[i] != static_cast<short>(i + 1)) return 4;
        if (f.LocksHeld() != 1) return 5;
        return 0;
    });
    ASSERT_EQ(waiter.waitChild(), 'w');
    other.release();
    EXPECT_EQ(waiter.join(), 0);
    other.release();
    EXPECT_EQ(other.join(), 0);
}

// The system's clock with every wait between lock attempts stretched to a
// minute: a waiter that gets its lock did so because the kernel woke it when
// the range came free, not because a step of the wait ran out.
class StretchedClock : public kernel::Clock {
public:
    StretchedClock() : system_(kernel::GetClock()) { kernel::SetClock(this); }
    ~StretchedClock() override { kernel::SetClock(nullptr); }
    uint32_t TickCount() override { return system_.TickCount(); }
    kernel::LocalTime Now() override { return system_.Now(); }
    void Pause(unsigned ms) override { system_.Pause(ms); }
    bool Await(kernel::Awaitable& event, unsigned ms) override {
        steps.push_back(ms);
        if (beforeWait) beforeWait();
        bool happened = event.WaitUpTo(60000);
        woken.push_back(happened);
        return happened;
    }
    std::vector<unsigned> steps; // the wait asked for
    std::vector<bool> woken;     // whether each wait ended by the event
    std::function<void()> beforeWait;

private:
    kernel::Clock& system_;
};

// The waiter lets the holder go from its lock-failure callback, at the
// attempt given, and then blocks in the kernel.
class ReleaseAtAttempt : public RecordingCallbacks {
public:
    ReleaseAtAttempt(cvtest::Workstation& holder, short at)
        : RecordingCallbacks(nullptr, 0), holder_(holder), at_(at) {}
    short LockFailed(short attempt) override {
        RecordingCallbacks::LockFailed(attempt);
        if (attempt == at_) holder_.release();
        return 0;
    }

private:
    cvtest::Workstation& holder_;
    short at_;
};

TEST_F(FileProcessTest, WaiterIsWokenWhenTheHolderLetsGo) {
    // A writer waiting for another writer's update byte, and a reader waiting
    // for a writer's exclusive range (its reader byte moving on each attempt).
    const struct {
        eLockModes held, wanted;
    } cases[] = {{eLockUpdate, eLockUpdate}, {eLockExclusive, eLockShared}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        auto holder = holdKind(path, c.held);
        ASSERT_EQ(holder.waitChild(), 'l');
        StretchedClock clock;
        CVFile f;
        ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
        ReleaseAtAttempt cb(holder, 2);
        f.SetLockFailureCallbackFunctor(&cb);
        int64_t pos = c.wanted == eLockUpdate ? kWindow + 767 : kWindow;
        ASSERT_EQ(f.VirtualLock(0, &pos, c.wanted), 0);
        // Refused once, refused again at once (and the holder told to go),
        // then one wait in the kernel that the release ended.
        EXPECT_EQ(cb.failed, (std::vector<short>{1, 2}));
        EXPECT_EQ(cb.ended, 1);
        EXPECT_EQ(clock.steps, (std::vector<unsigned>{500}));
        EXPECT_EQ(clock.woken, (std::vector<bool>{true}));
        EXPECT_EQ(f.LocksHeld(), 1);
        EXPECT_EQ(holder.waitChild(), 'u');
        EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &pos, c.wanted), 0);
        holder.release();
        EXPECT_EQ(holder.join(), 0);
    }
}

TEST_F(FileProcessTest, SixAttemptsEndEarlyWhenTheHolderLetsGo) {
    auto holder = holdKind(path, eLockUpdate);
    ASSERT_EQ(holder.waitChild(), 'l');
    CVFile f;
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    RecordingCallbacks cb(nullptr, 0);
    f.SetLockFailureCallbackFunctor(&cb);
    int64_t pos = kWindow + 767;
    {
        // The first attempt is refused; the holder goes while the second
        // waits. The attempts of one try are not lock failures the host
        // hears of.
        StretchedClock clock;
        clock.beforeWait = [&holder] { holder.release(); };
        EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait | CVFile::kLockRetry, &pos, eLockUpdate), 0);
        EXPECT_EQ(clock.woken, (std::vector<bool>{true}));
    }
    EXPECT_TRUE(cb.failed.empty());
    EXPECT_EQ(cb.ended, 0);
    EXPECT_EQ(holder.waitChild(), 'u');
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &pos, eLockUpdate), 0);
    holder.release();
    EXPECT_EQ(holder.join(), 0);
}

TEST_F(FileProcessTest, ReadersShareWritersExcludeAndProbesLeaveNothing) {
    cvtest::Workstation reader([this](cvtest::Workstation& ws) {
        CVFile f;
        if (f.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        f.SetReaderSlot(10);
        int64_t pos = kWindow;
        if (f.VirtualLock(CVFile::kLockRetry, &pos, eLockShared)) return 2;
        ws.signal('r');
        ws.waitParent();
        return 0; // exits holding the lock: the close frees it
    });
    ASSERT_EQ(reader.waitChild(), 'r');
    CVFile f;
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    // A second reader on the same slot moves to the next byte.
    f.SetReaderSlot(10);
    int64_t rpos = kWindow;
    EXPECT_EQ(f.VirtualLock(0, &rpos, eLockShared), 0);
    EXPECT_EQ(rpos, kWindow + 11);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &rpos, eLockShared), 0);
    // The writer's update byte is free beside a reader; its exclusive range is not.
    int64_t upos = kWindow + 767;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &upos, eLockUpdate), 0);
    int64_t xpos = kWindow;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &xpos, eLockExclusive), 203);
    // A probe that meets the reader's byte gives up and keeps nothing.
    f.SetReaderSlot(5);
    int64_t ppos = kWindow;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &ppos, eLockProbe), 203);
    EXPECT_EQ(f.LocksHeld(), 1); // only the update byte
    reader.release();
    EXPECT_EQ(reader.join(), 0);
    // With the reader gone the probe succeeds and still holds nothing.
    ppos = kWindow;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &ppos, eLockProbe), 0);
    EXPECT_EQ(f.LocksHeld(), 1);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &xpos, eLockExclusive), 0);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &xpos, eLockExclusive), 0);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &upos, eLockUpdate), 0);
}

TEST_F(FileProcessTest, ClosingWithLocksFreesThemForTheOther) {
    cvtest::Workstation holder([this](cvtest::Workstation& ws) {
        CVFile f;
        if (f.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        int64_t pos = kWindow + 767;
        if (f.VirtualLock(CVFile::kLockRetry, &pos, eLockUpdate)) return 2;
        ws.signal('l');
        ws.waitParent();
        if (f.CloseFile() != 215) return 3;
        ws.signal('c');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(holder.waitChild(), 'l');
    CVFile f;
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    int64_t pos = kWindow + 767;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &pos, eLockUpdate), 203);
    holder.release();
    ASSERT_EQ(holder.waitChild(), 'c');
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &pos, eLockUpdate), 0);
    holder.release();
    EXPECT_EQ(holder.join(), 0);
}

TEST_F(FileProcessTest, LocksOfOneHandleSurviveClosingAnother) {
    // Closing a second handle on the same file in the same program must not
    // drop the first handle's locks.
    CVFile a;
    ASSERT_EQ(a.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    int64_t pos = kWindow + 767;
    ASSERT_EQ(a.VirtualLock(CVFile::kLockNoWait, &pos, eLockUpdate), 0);
    {
        CVFile b;
        ASSERT_EQ(b.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
        int64_t p = kWindow + 767;
        EXPECT_EQ(b.VirtualLock(CVFile::kLockNoWait, &p, eLockUpdate), 203);
    }
    cvtest::Workstation other([this](cvtest::Workstation&) {
        CVFile f;
        if (f.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        int64_t p = kWindow + 767;
        return f.VirtualLock(CVFile::kLockNoWait, &p, eLockUpdate) == 203 ? 0 : 2;
    });
    EXPECT_EQ(other.join(), 0);
}

TEST_F(FileProcessTest, AnotherWorkstationStartedMeanwhileKeepsNothingOfOurs) {
    // A workstation started while this one has the file open and locked must
    // not keep this one's locks or share marks alive.
    CVFile mine;
    ASSERT_EQ(mine.OpenFile(path.c_str(), CVFile::kReadWrite, CVFile::kShareExclusive), 0);
    int64_t pos = kWindow + 767;
    ASSERT_EQ(mine.VirtualLock(CVFile::kLockNoWait, &pos, eLockUpdate), 0);
    cvtest::Workstation idle([](cvtest::Workstation& ws) {
        ws.signal('i');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(idle.waitChild(), 'i');
    EXPECT_EQ(mine.CloseFile(), 215);
    CVFile again;
    EXPECT_EQ(again.OpenFile(path.c_str(), CVFile::kReadWrite, CVFile::kShareExclusive), 0);
    int64_t p2 = kWindow + 767;
    EXPECT_EQ(again.VirtualLock(CVFile::kLockNoWait, &p2, eLockUpdate), 0);
    idle.release();
    EXPECT_EQ(idle.join(), 0);
}

TEST_F(FileProcessTest, LockWindowsPastTwoGigabytesHoldBetweenProcesses) {
    constexpr int64_t high = 0x20000000 + int64_t(768) * 0x200000; // the last window
    ASSERT_GE(high, int64_t(1) << 31); // its window ends at 0x800002FF
    cvtest::Workstation holder([this](cvtest::Workstation& ws) {
        CVFile f;
        if (f.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        int64_t pos = high;
        if (f.VirtualLock(CVFile::kLockNoWait, &pos, eLockExclusive)) return 2;
        ws.signal('x');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(holder.waitChild(), 'x');
    CVFile f;
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    int64_t pos = high;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &pos, eLockShared), 203);
    int64_t update = high + 767;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &update, eLockUpdate), 0);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &update, eLockUpdate), 0);
    holder.release();
    EXPECT_EQ(holder.join(), 0);
}

struct ShareCase {
    unsigned first;
    unsigned firstFlags;
    unsigned second;
    unsigned secondFlags;
    CVError expect;
};

TEST_F(FileProcessTest, ShareModesHoldBetweenProcesses) {
    const unsigned R = CVFile::kReadOnly, RW = CVFile::kReadWrite;
    const ShareCase cases[] = {
        {CVFile::kShareExclusive, RW, CVFile::kShareDenyNone, R, 202},
        {CVFile::kShareExclusive, RW, CVFile::kShareExclusive, RW, 202},
        {CVFile::kShareDenyWrite, R, CVFile::kShareDenyNone, R, 0},
        {CVFile::kShareDenyWrite, R, CVFile::kShareDenyNone, RW, 202},
        {CVFile::kShareDenyWrite, R, CVFile::kShareDenyWrite, R, 0},
        {CVFile::kShareDenyRead, RW, CVFile::kShareDenyNone, R, 202},
        {CVFile::kShareDenyRead, RW, CVFile::kShareDenyNone, CVFile::kWriteOnly, 0},
        {CVFile::kShareDenyNone, RW, CVFile::kShareDenyNone, RW, 0},
        {CVFile::kShareDenyNone, RW, CVFile::kShareDenyWrite, R, 202}, // a writer is in
        {CVFile::kShareDenyNone, RW, CVFile::kShareExclusive, R, 202},
        {CVFile::kShareCompat, RW, CVFile::kShareDenyNone, R, 202},
        {CVFile::kShareDenyNone, R, CVFile::kShareCompat, RW, 202},
    };
    for (const auto& c : cases) {
        // In one program, two handles.
        {
            CVFile a, b;
            ASSERT_EQ(a.OpenFile(path.c_str(), c.firstFlags, c.first), 0);
            EXPECT_EQ(b.OpenFile(path.c_str(), c.secondFlags, c.second), c.expect)
                << std::hex << c.first << " then " << c.second;
        }
        // In two programs.
        CVFile a;
        ASSERT_EQ(a.OpenFile(path.c_str(), c.firstFlags, c.first), 0);
        cvtest::Workstation other([&](cvtest::Workstation&) {
            CVFile b;
            return b.OpenFile(path.c_str(), c.secondFlags, c.second) == c.expect ? 0 : 1;
        });
        EXPECT_EQ(other.join(), 0) << std::hex << c.first << " then " << c.second;
    }
    // Compatibility mode shares with itself inside one program only.
    CVFile a, b;
    ASSERT_EQ(a.OpenFile(path.c_str(), CVFile::kReadWrite, CVFile::kShareCompat), 0);
    EXPECT_EQ(b.OpenFile(path.c_str(), CVFile::kReadWrite, CVFile::kShareCompat), 0);
    cvtest::Workstation other([&](cvtest::Workstation&) {
        CVFile c;
        return c.OpenFile(path.c_str(), CVFile::kReadWrite, CVFile::kShareCompat) == 202 ? 0 : 1;
    });
    EXPECT_EQ(other.join(), 0);
}

TEST_F(FileProcessTest, DeleteRefusedWhileAnotherProgramHasTheFile) {
    cvtest::Workstation holder([this](cvtest::Workstation& ws) {
        CVFile f;
        if (f.OpenFile(path.c_str(), CVFile::kReadOnly, CVFile::kShareDenyNone)) return 1;
        ws.signal('o');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(holder.waitChild(), 'o');
    CVFileSpec spec(path.c_str());
    EXPECT_EQ(CVFile::DeleteFile(spec), 102);
    CVFileSpec to(dir.file("moved.dat").c_str());
    EXPECT_EQ(CVFile::RenameFile(spec, to), 102);
    EXPECT_TRUE(kernel::FileExists(path));
    holder.release();
    EXPECT_EQ(holder.join(), 0);
    EXPECT_EQ(CVFile::DeleteFile(spec), 0);
}

} // namespace
