// Two workstations on one file: each is a process of its own, stepped through
// pipes so that no result depends on timing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "os/cvfile.h"
#include "platform/kernel/kclock.h"
#include "platform/kernel/kfault.h"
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

// Record locks kept within an operation (CVFile::KeepReleasedLocks).
class KeptLocksTest : public FileProcessTest {
protected:
    void TearDown() override {
        kernel::ClearFaults();
        if (keeping) CVFile::KeepReleasedLocks(false);
    }
    void keep(bool on) {
        keeping = on;
        CVFile::KeepReleasedLocks(on);
    }
    // A workstation that tries, each time it is let go, to take [offset,
    // offset + length) without waiting and signals 't' (taken, and let go
    // again) or 'r' (refused); it ends when told 'q'.
    cvtest::Workstation tryer(int64_t offset, int64_t length) {
        return cvtest::Workstation([this, offset, length](cvtest::Workstation& ws) {
            CVFile f;
            if (f.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
            ws.signal('o');
            while (ws.waitParent() != 'q') {
                if (f.LockBytes(0, offset, length) == 0) {
                    if (f.LockBytes(1, offset, length)) return 2;
                    ws.signal('t');
                } else {
                    ws.signal('r');
                }
            }
            return 0;
        });
    }
    // The tryer's next try: 't' or 'r'.
    static char attempt(cvtest::Workstation& w) {
        w.release();
        return w.waitChild();
    }
    static int finish(cvtest::Workstation& w) {
        w.release('q');
        return w.join();
    }
    // A lock of the kind at `at` taken without waiting and let go.
    static void takeAndLetGo(CVFile& f, int64_t at, eLockModes kind) {
        int64_t pos = at;
        ASSERT_EQ(f.VirtualLock(CVFile::kLockNoWait, &pos, kind), 0);
        ASSERT_EQ(f.VirtualLock(CVFile::kLockRelease, &pos, kind), 0);
    }
    bool keeping = false;
};

TEST_F(KeptLocksTest, ARangeLetGoIsTakenAgainWithoutASystemCallAndGoesAtTheEnd) {
    auto other = tryer(kWindow, 767);
    ASSERT_EQ(other.waitChild(), 'o');
    CVFile f;
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    // A reader byte inside the window whatever reader byte the file drew.
    f.SetReaderSlot(0);
    keep(true);
    // A reader byte, then the exclusive range over it, each let go.
    takeAndLetGo(f, kWindow + 5, eLockShared);
    takeAndLetGo(f, kWindow, eLockExclusive);
    EXPECT_EQ(f.LocksHeld(), 0);
    ASSERT_EQ(f.KeptRanges().size(), 1u);
    EXPECT_EQ(f.KeptRanges()[0], std::make_pair(kWindow, kWindow + 767));
    // Every lock call of the system fails from here: what is kept is taken
    // and let go without one, anything else is not.
    kernel::InjectFault(kernel::FaultOp::Lock, EIO, -1);
    EXPECT_EQ(f.LockBytes(0, kWindow, 767), 0);
    EXPECT_EQ(f.LockBytes(0, kWindow, 1), cverr::kInUse); // DOS strictness still holds
    EXPECT_EQ(f.LocksHeld(), 1);
    EXPECT_EQ(f.LockBytes(1, kWindow, 767), 0);
    EXPECT_EQ(f.LockBytes(0, kWindow + 100, 10), 0);
    EXPECT_EQ(f.LockBytes(1, kWindow + 100, 10), 0);
    EXPECT_NE(f.LockBytes(0, kWindow + 767, 1), 0);
    EXPECT_EQ(f.LocksHeld(), 0);
    kernel::ClearFaults();
    // Another workstation finds the range held until the operation ends.
    EXPECT_EQ(attempt(other), 'r');
    keep(false);
    EXPECT_TRUE(f.KeptRanges().empty());
    EXPECT_EQ(attempt(other), 't');
    EXPECT_EQ(finish(other), 0);
}

TEST_F(KeptLocksTest, HeldBytesStayWhenTheKeptOnesGo) {
    // The reader byte and the exclusive range kept, the update byte still
    // held at the operation's end: only the update byte stays taken.
    auto window = tryer(kWindow, 767);
    ASSERT_EQ(window.waitChild(), 'o');
    auto update = tryer(kWindow + 767, 1);
    ASSERT_EQ(update.waitChild(), 'o');
    CVFile f;
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    keep(true);
    takeAndLetGo(f, kWindow, eLockShared);
    int64_t at = kWindow + 767;
    ASSERT_EQ(f.VirtualLock(CVFile::kLockNoWait, &at, eLockUpdate), 0);
    int64_t excl = kWindow;
    ASSERT_EQ(f.VirtualLock(CVFile::kLockNoWait, &excl, eLockExclusive), 0);
    ASSERT_EQ(f.VirtualLock(CVFile::kLockRelease, &excl, eLockExclusive), 0);
    ASSERT_EQ(f.VirtualLock(CVFile::kLockRelease, &at, eLockUpdate), 0);
    // The update byte taken again from what is kept; then the end.
    ASSERT_EQ(f.VirtualLock(CVFile::kLockNoWait, &at, eLockUpdate), 0);
    keep(false);
    EXPECT_EQ(attempt(window), 't');
    EXPECT_EQ(attempt(update), 'r');
    // Its own release lets it go in the system.
    ASSERT_EQ(f.VirtualLock(CVFile::kLockRelease, &at, eLockUpdate), 0);
    EXPECT_EQ(attempt(update), 't');
    EXPECT_EQ(finish(window), 0);
    EXPECT_EQ(finish(update), 0);
}

TEST_F(KeptLocksTest, AProbeKeepsNothingAndACloseLetsAllGo) {
    auto other = tryer(kWindow, 768);
    ASSERT_EQ(other.waitChild(), 'o');
    keep(true);
    {
        CVFile f;
        ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
        f.SetReaderSlot(100); // ten bytes inside the window: one range
        int64_t probe = kWindow;
        ASSERT_EQ(f.VirtualLock(CVFile::kLockRetry, &probe, eLockProbe), 0);
        f.SetReaderSlot(762); // ten bytes around the window's end: byte by byte
        probe = kWindow;
        ASSERT_EQ(f.VirtualLock(CVFile::kLockRetry, &probe, eLockProbe), 0);
        EXPECT_TRUE(f.KeptRanges().empty());
        EXPECT_EQ(attempt(other), 't');
        ASSERT_EQ(f.LockBytes(0, kWindow, 768), 0);
        ASSERT_EQ(f.LockBytes(1, kWindow, 768), 0);
        EXPECT_FALSE(f.KeptRanges().empty());
        EXPECT_EQ(attempt(other), 'r');
        EXPECT_EQ(f.CloseFile(), 0);
        EXPECT_TRUE(f.KeptRanges().empty());
    }
    EXPECT_EQ(attempt(other), 't');
    EXPECT_EQ(finish(other), 0);
}

TEST_F(KeptLocksTest, AnotherObjectOfTheSameProgramIsNeverShutOut) {
    // Kept by one object, asked for by another on the same file: without
    // waiting, at once (a wait would be for this program's own operation).
    CVFile a, b;
    ASSERT_EQ(a.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    ASSERT_EQ(b.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    keep(true);
    ASSERT_EQ(a.LockBytes(0, kWindow, 767), 0);
    ASSERT_EQ(a.LockBytes(1, kWindow, 767), 0);
    ASSERT_FALSE(a.KeptRanges().empty());
    cvtest::ManualClock clock;
    int64_t pos = kWindow;
    EXPECT_EQ(b.VirtualLock(CVFile::kLockNoWait, &pos, eLockExclusive), 0);
    EXPECT_EQ(clock.paused_ms(), 0u);
    EXPECT_TRUE(a.KeptRanges().empty());
    // Held by a for real, b is refused as before.
    ASSERT_EQ(b.VirtualLock(CVFile::kLockRelease, &pos, eLockExclusive), 0);
    ASSERT_EQ(a.LockBytes(0, kWindow, 767), 0);
    EXPECT_EQ(b.VirtualLock(CVFile::kLockNoWait, &pos, eLockExclusive), 203);
    ASSERT_EQ(a.LockBytes(1, kWindow, 767), 0);
}

TEST_F(KeptLocksTest, NeighbouringKeptRangesGoTogetherAndNothingHeldGoesWithThem) {
    // At the operation's end the kept ranges of a file go in as few calls as
    // the locks still taken between them allow: a range this object holds
    // (a long-term lock, a record still held) splits them; another object's
    // lock, on its own handle, does not, and stays taken all the same.
    struct Range {
        int64_t at, length;
        char expected; // 't': free after the end; 'r': still taken
    };
    const int64_t b = kWindow + 768 * 2, d = kWindow + 768 * 3, c = kWindow + 768 * 4;
    const std::vector<Range> ranges = {
        {0, 1, 't'},               // a header lock, kept
        {1, 1, 'r'},               // held by this object from before the operation
        {kWindow, 768, 't'},       // a record's window, kept
        {kWindow + 768 + 5, 1, 'r'}, // held by the program's other object
        {b, 768, 't'},             // kept
        {d, 767, 'r'},             // held by this object at the end
        {c, 768, 't'},             // kept
    };
    // Started first: a child forked later would share this one's handles.
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        CVFile g;
        if (g.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        ws.signal('o');
        while (ws.waitParent() != 'q') {
            for (const Range& r : ranges) {
                const bool taken = g.LockBytes(0, r.at, r.length) == 0;
                if (taken && g.LockBytes(1, r.at, r.length)) return 2;
                ws.signal(taken ? 't' : 'r');
                ws.waitParent();
            }
            ws.signal('e');
        }
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'o');
    auto tries = [&] {
        std::string seen;
        other.release();
        for (char got; (got = other.waitChild()) != 'e' && got != 0; other.release()) seen += got;
        return seen;
    };
    CVFile f, g;
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    ASSERT_EQ(g.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    ASSERT_EQ(f.LockBytes(0, 1, 1), 0);
    ASSERT_EQ(g.LockBytes(0, kWindow + 768 + 5, 1), 0);
    keep(true);
    int64_t header = 0;
    ASSERT_EQ(f.VirtualLock(CVFile::kLockNoWait, &header, eLockByte), 0);
    ASSERT_EQ(f.VirtualLock(CVFile::kLockRelease, &header, eLockByte), 0);
    for (int64_t w : {kWindow, b, c}) {
        int64_t update = w + 767, excl = w;
        ASSERT_EQ(f.VirtualLock(CVFile::kLockNoWait, &update, eLockUpdate), 0);
        ASSERT_EQ(f.VirtualLock(CVFile::kLockNoWait, &excl, eLockExclusive), 0);
        ASSERT_EQ(f.VirtualLock(CVFile::kLockRelease, &excl, eLockExclusive), 0);
        ASSERT_EQ(f.VirtualLock(CVFile::kLockRelease, &update, eLockUpdate), 0);
    }
    ASSERT_EQ(f.LockBytes(0, d, 767), 0);
    EXPECT_EQ(f.KeptRanges().size(), 4u);
    EXPECT_EQ(tries(), "rrrrrrr");
    int unlocks = 0;
    kernel::ObserveCalls(
        [](kernel::FaultOp op, int, void* n) {
            if (op == kernel::FaultOp::Unlock) ++*static_cast<int*>(n);
        },
        &unlocks);
    keep(false);
    kernel::ObserveCalls(nullptr, nullptr);
    EXPECT_TRUE(f.KeptRanges().empty());
    // The header byte alone (the long-term lock follows it); the first two
    // windows together (only the other object's byte between them); the
    // last alone (the held window between).
    EXPECT_EQ(unlocks, 3);
    std::string expected;
    for (const Range& r : ranges) expected += r.expected;
    EXPECT_EQ(tries(), expected);
    // What stayed is let go by its holders as ever.
    EXPECT_EQ(f.LockBytes(1, d, 767), 0);
    EXPECT_EQ(f.LockBytes(1, 1, 1), 0);
    EXPECT_EQ(g.LockBytes(1, kWindow + 768 + 5, 1), 0);
    EXPECT_EQ(tries(), "ttttttt");
    other.release('q');
    EXPECT_EQ(other.join(), 0);
}

TEST_F(KeptLocksTest, AWindowTakenAheadServesTheTakesInsideItAndARefusalChangesNothing) {
    auto other = tryer(kWindow + 767, 1);
    ASSERT_EQ(other.waitChild(), 'o');
    // The reader byte another workstation holds while it reads.
    cvtest::Workstation reader([this](cvtest::Workstation& ws) {
        CVFile g;
        if (g.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        int64_t pos = kWindow + 768 + 40;
        if (g.LockBytes(0, pos, 1)) return 2;
        ws.signal('l');
        ws.waitParent();
        return g.LockBytes(1, pos, 1) ? 3 : 0;
    });
    ASSERT_EQ(reader.waitChild(), 'l');
    CVFile f;
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    // Keeping off: nothing is taken.
    EXPECT_EQ(f.TakeAhead(kWindow, 768), 0);
    EXPECT_TRUE(f.KeptRanges().empty());
    EXPECT_EQ(attempt(other), 't');
    keep(true);
    EXPECT_EQ(f.TakeAhead(kWindow, 768), 0);
    ASSERT_EQ(f.KeptRanges().size(), 1u);
    EXPECT_EQ(f.LocksHeld(), 0);
    EXPECT_EQ(attempt(other), 'r');
    // The update byte and the exclusive range inside it need no call.
    kernel::InjectFault(kernel::FaultOp::Lock, EIO, -1);
    int64_t update = kWindow + 767, excl = kWindow;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &update, eLockUpdate), 0);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &excl, eLockExclusive), 0);
    EXPECT_EQ(f.LocksHeld(), 2);
    // A range this object holds in it: nothing to do, no call.
    EXPECT_EQ(f.TakeAhead(kWindow + 700, 68), 0);
    EXPECT_EQ(f.TakeAhead(kWindow + 760, 20), 0);
    kernel::ClearFaults();
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &excl, eLockExclusive), 0);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &update, eLockUpdate), 0);
    // Refused where another workstation reads: nothing is taken or kept,
    // and what was kept stays.
    EXPECT_EQ(f.TakeAhead(kWindow + 768, 768), cverr::kInUse);
    ASSERT_EQ(f.KeptRanges().size(), 1u);
    EXPECT_EQ(f.KeptRanges()[0], std::make_pair(kWindow, kWindow + 768));
    int64_t next = kWindow + 768 * 2 - 1;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &next, eLockUpdate), 0);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &next, eLockUpdate), 0);
    // A failure of the system is told.
    kernel::InjectFault(kernel::FaultOp::Lock, EIO, 1);
    EXPECT_NE(f.TakeAhead(kWindow + 768 * 4, 768), 0);
    kernel::ClearFaults();
    keep(false);
    EXPECT_TRUE(f.KeptRanges().empty());
    EXPECT_EQ(attempt(other), 't');
    reader.release();
    EXPECT_EQ(reader.join(), 0);
    EXPECT_EQ(finish(other), 0);
}

TEST_F(KeptLocksTest, TwoWorkstationsWaitingCrosswiseNeverDeadlock) {
    // This workstation keeps record 3's update byte (let go) and then waits
    // for record 5's, which the other holds until it gets record 3's: the
    // kept byte must go before the wait, or each waits for the other.
    constexpr int64_t kOther = 0x20000000 + 768 * 5 + 767;
    // Started first: a child forked later would share this one's handle.
    cvtest::Workstation other([this](cvtest::Workstation& ws) {
        ws.waitParent();
        CVFile g;
        if (g.OpenFile(path.c_str(), CVFile::kShareDenyNone)) return 1;
        int64_t held = kOther;
        if (g.VirtualLock(CVFile::kLockNoWait, &held, eLockUpdate)) return 2;
        ws.signal('l');
        int64_t wanted = kWindow + 767; // waits as long as it takes
        if (g.VirtualLock(0, &wanted, eLockUpdate)) return 3;
        if (g.VirtualLock(CVFile::kLockRelease, &held, eLockUpdate)) return 4;
        ws.waitParent();
        return 0;
    });
    CVFile f;
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    keep(true);
    takeAndLetGo(f, kWindow + 767, eLockUpdate);
    other.release();
    ASSERT_EQ(other.waitChild(), 'l');
    for (int i = 0; i < 100000 && !cvtest::SomeoneWaitsOn(path); ++i) ::usleep(100);
    ASSERT_TRUE(cvtest::SomeoneWaitsOn(path));
    int64_t theirs = kOther;
    // Six attempts at most, half a second apart: the other lets go as soon
    // as it has the byte this workstation kept.
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRetry, &theirs, eLockUpdate), 0);
    EXPECT_TRUE(f.KeptRanges().empty());
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &theirs, eLockUpdate), 0);
    other.release();
    EXPECT_EQ(other.join(), 0);
}

} // namespace
