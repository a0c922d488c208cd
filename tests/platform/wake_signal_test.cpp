// The signal that ends a bounded lock wait in the kernel belongs to that wait
// alone: arriving at any other moment (another program's, a host's, a timer
// that fired late) it makes no call of the file layer fail, end early or
// wait for ever, and a wait leaves none of it behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kfile.h"
#include "tests/support/testsupport.h"

namespace {

using Steady = std::chrono::steady_clock;

// Sends the lock wait's signal to this thread every `us` microseconds while
// it lives, so that any call that blocks is interrupted again and again.
class WakeStorm {
public:
    explicit WakeStorm(long us) {
        sig_ = kernel::LockWaitSignal();
        if (!sig_) return;
        struct sigevent ev {};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = sig_;
        ev._sigev_un._tid = ::gettid();
        if (::timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
        struct itimerspec t {};
        t.it_value.tv_nsec = us * 1000;
        t.it_interval.tv_nsec = us * 1000;
        running_ = ::timer_settime(timer_, 0, &t, nullptr) == 0;
    }
    ~WakeStorm() { Stop(); }
    void Stop() {
        if (running_) ::timer_delete(timer_);
        running_ = false;
    }
    bool running() const { return running_; }

private:
    int sig_ = 0;
    timer_t timer_{};
    bool running_ = false;
};

// True when the wait's signal waits to be delivered to this thread.
bool wakePending() {
    sigset_t set;
    sigemptyset(&set);
    return ::sigpending(&set) == 0 && sigismember(&set, kernel::LockWaitSignal()) == 1;
}

int openRW(const std::string& path, bool create, int* h) {
    return kernel::FileOpen(path, kernel::Access::ReadWrite, kernel::kShareDenyNone, create, false, false, h);
}

class WakeSignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(kernel::LockWaitSignal(), 0) << "the lock wait has no signal of its own";
        path = dir.file("shared.dat");
        ASSERT_EQ(openRW(path, true, &h), 0);
    }
    void TearDown() override { kernel::FileClose(h); }
    cvtest::TempDir dir;
    std::string path;
    int h = -1;
};

TEST_F(WakeSignalTest, StrayOnesFailNoReadWriteCommitOrLock) {
    std::vector<unsigned char> out(65536), in(65536);
    WakeStorm storm(50);
    ASSERT_TRUE(storm.running());
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7 + round);
        int other = -1;
        ASSERT_EQ(openRW(path, false, &other), 0);
        uint32_t done = 0;
        ASSERT_EQ(kernel::FileWriteAt(other, round * 512, out.data(), 65536, &done), 0);
        EXPECT_EQ(done, 65536u);
        ASSERT_EQ(kernel::FileCommit(other, round % 2 == 0), 0);
        ASSERT_EQ(kernel::FileReadAt(h, round * 512, in.data(), 65536, &done), 0);
        EXPECT_EQ(done, 65536u);
        EXPECT_EQ(in, out);
        ASSERT_EQ(kernel::FileTruncate(other, round * 512 + 1000), 0);
        EXPECT_EQ(kernel::FileLength(h), round * 512 + 1000);
        // Locks between two handles: refused, waited out, granted.
        ASSERT_EQ(kernel::FileLock(other, 0x20000000, 767, false), 0);
        EXPECT_EQ(kernel::FileLock(h, 0x20000000, 1, false), kernel::rt::kLockViolation);
        EXPECT_EQ(kernel::FileLockWait(h, 0x20000000 + 5, 1, 2), kernel::rt::kLockViolation);
        ASSERT_EQ(kernel::FileLock(other, 0x20000000, 767, true), 0);
        ASSERT_EQ(kernel::FileLockWait(h, 0x20000000, 767, 500), 0);
        ASSERT_EQ(kernel::FileLock(h, 0x20000000, 767, true), 0);
        ASSERT_EQ(kernel::FileClose(other), 0);
    }
}

TEST_F(WakeSignalTest, StrayOnesNeitherEndAWaitEarlyNorKeepItFromTheRelease) {
    // Held by another handle for good: the wait runs its whole time.
    int other = -1;
    ASSERT_EQ(openRW(path, false, &other), 0);
    ASSERT_EQ(kernel::FileLock(other, 0x20000000 + 767, 1, false), 0);
    {
        WakeStorm storm(100);
        const auto start = Steady::now();
        EXPECT_EQ(kernel::FileLockWait(h, 0x20000000 + 767, 1, 300), kernel::rt::kLockViolation);
        EXPECT_GE(Steady::now() - start, std::chrono::milliseconds(300));
    }
    kernel::FileClose(other);

    // Held by another workstation that lets go once this one waits in the
    // kernel: the wait ends by the release, long before its time.
    cvtest::Workstation holder([this](cvtest::Workstation& ws) {
        int fd = -1;
        if (openRW(path, false, &fd)) return 1;
        if (kernel::FileLock(fd, 0x20000000, 767, false)) return 2;
        ws.signal('l');
        // Let go once the waiter blocks (or after some ten seconds, so that a waiter
        // that gave up early fails the test instead of hanging it)...
        for (int i = 0; i < 50000 && !cvtest::SomeoneWaitsOn(path); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // ...and a few hundred interruptions have met it there.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kernel::FileLock(fd, 0x20000000, 767, true);
        return 0;
    });
    ASSERT_EQ(holder.waitChild(), 'l');
    {
        WakeStorm storm(100);
        EXPECT_EQ(kernel::FileLockWait(h, 0x20000000, 767, 120000), 0);
    }
    EXPECT_EQ(holder.join(), 0);
    EXPECT_EQ(kernel::FileLock(h, 0x20000000, 767, true), 0);
}

TEST_F(WakeSignalTest, StrayOnesBreakNoBlockingReadOrWrite) {
    // A pipe blocks the reader until the writer's pieces come, and the
    // writer while the pipe is full: every piece arrives, in order.
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int p = -1;
    ASSERT_EQ(openRW(fifo, false, &p), 0);
    constexpr uint32_t kTotal = 1u << 20;
    cvtest::Workstation peer([&](cvtest::Workstation& ws) {
        int fd = ::open(fifo.c_str(), O_RDWR);
        if (fd < 0) return 1;
        std::vector<unsigned char> buf(4096);
        // Three pieces with pauses, read back whole by the parent...
        for (int piece = 0; piece < 3; ++piece) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::memset(buf.data(), 'a' + piece, buf.size());
            if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return 2;
        }
        ws.waitParent();
        // ...then the parent's megabyte, drained slowly.
        uint32_t got = 0;
        while (got < kTotal) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) return 3;
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != static_cast<unsigned char>((got + i) % 251)) return 4;
            got += static_cast<uint32_t>(n);
        }
        return 0;
    });
    {
        WakeStorm storm(100);
        std::vector<unsigned char> in(3 * 4096);
        uint32_t done = 0;
        EXPECT_EQ(kernel::FileRead(p, in.data(), static_cast<uint32_t>(in.size()), &done), 0);
        ASSERT_EQ(done, in.size());
        for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i], 'a' + i / 4096) << i;
    }
    peer.release();
    {
        WakeStorm storm(100);
        std::vector<unsigned char> out(kTotal);
        for (uint32_t i = 0; i < kTotal; ++i) out[i] = static_cast<unsigned char>(i % 251);
        uint32_t done = 0;
        EXPECT_EQ(kernel::FileWrite(p, out.data(), kTotal, &done), 0);
        EXPECT_EQ(done, kTotal);
    }
    EXPECT_EQ(peer.join(), 0);
    kernel::FileClose(p);
}

TEST_F(WakeSignalTest, AWaitLeavesNoneOfItBehind) {
    // Even for a caller that keeps the signal blocked: after every wait,
    // timed out or granted, nothing of it is pending and the caller's mask
    // is as it was.
    int other = -1;
    ASSERT_EQ(openRW(path, false, &other), 0);
    sigset_t block, before, after;
    sigemptyset(&block);
    sigaddset(&block, kernel::LockWaitSignal());
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked);
        ASSERT_EQ(::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &block, nullptr), 0);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
        // Short waits, so that many end close to a firing of their timer.
        ASSERT_EQ(kernel::FileLock(other, 100, 1, false), 0);
        for (unsigned round = 0; round < 200; ++round) {
            ASSERT_EQ(kernel::FileLockWait(h, 100, 1, round % 3 + 1), kernel::rt::kLockViolation);
            ASSERT_FALSE(wakePending()) << round;
        }
        ASSERT_EQ(kernel::FileLock(other, 100, 1, true), 0);
        EXPECT_EQ(kernel::FileLockWait(h, 100, 1, 50), 0);
        EXPECT_FALSE(wakePending());
        ASSERT_EQ(kernel::FileLock(h, 100, 1, true), 0);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
        const int sig = kernel::LockWaitSignal();
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));
    }
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &block, nullptr), 0);
    kernel::FileClose(other);
}

} // namespace
