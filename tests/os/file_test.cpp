// Files within one program: open flags, sizes, writes that fail, deleting and
// renaming, byte locks and their bookkeeping.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "os/cvfile.h"
#include "platform/kernel/kfault.h"
#include "platform/kernel/kfile.h"
#include "tests/support/testsupport.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

class FileTest : public ::testing::Test {
protected:
    void TearDown() override { kernel::ClearFaults(); }
    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
};

TEST_F(FileTest, OpenFlags) {
    std::string p = dir.file("a.dat");
    CVFile f;
    EXPECT_EQ(f.OpenFile(p.c_str(), CVFile::kShareDenyNone), 103); // missing
    EXPECT_EQ(f.OpenFile(p.c_str(), CVFile::kReadWrite | CVFile::kCreate, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(f.OpenFile(p.c_str(), CVFile::kShareDenyNone), 206); // already open
    unsigned short put = 0;
    EXPECT_EQ(f.Write("hello", 5, &put), 0);
    EXPECT_EQ(put, 5);
    EXPECT_EQ(f.CloseFile(), 0);

    // Create without truncate on an existing file leaves it as it was.
    EXPECT_EQ(f.OpenFile(p.c_str(), CVFile::kReadWrite | CVFile::kCreate, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(f.FileLength(), 5);
    f.CloseFile();
    // CreateFile refuses an existing file and leaves it untouched.
    EXPECT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 106);
    EXPECT_EQ(slurp(p), "hello");
    // Append positions at the end.
    EXPECT_EQ(f.OpenFile(p.c_str(), CVFile::kReadWrite | CVFile::kAppend, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(f.Write(" world", 6, &put), 0);
    f.CloseFile();
    EXPECT_EQ(slurp(p), "hello world");
    // Truncate empties.
    EXPECT_EQ(f.OpenFile(p.c_str(), CVFile::kReadWrite | CVFile::kTruncate, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(f.FileLength(), 0);
    char name[8];
    EXPECT_EQ(f.GetFileName(name, sizeof name), 109); // too small for the name
    f.CloseFile();
    EXPECT_EQ(f.GetFileName(name, sizeof name), 105);
    EXPECT_EQ(f.FileLength(), -1);
}

TEST_F(FileTest, ReadSeekAndNamesAsPassed) {
    std::string p = dir.file("Mixed.DAT");
    spit(p, "0123456789");
    CVFile f;
    // A name that differs only in case finds the file, and the name is kept as passed.
    std::string asTyped = dir.path() + "\\mixed.dat";
    ASSERT_EQ(f.OpenFile(asTyped.c_str(), CVFile::kReadOnly, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(f.Name(), asTyped);
    CVFileSpec spec;
    f.GetFileSpec(spec);
    EXPECT_EQ(spec.FullPath(), asTyped);
    int64_t pos = -1;
    EXPECT_EQ(f.Seek(-3, 2, &pos), 0);
    EXPECT_EQ(pos, 7);
    char buf[8] = {};
    unsigned short got = 0;
    EXPECT_EQ(f.Read(buf, 8, &got), 0);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(std::string(buf, got), "789");
    EXPECT_EQ(f.Seek(-1, 0, &pos), 109);
}

TEST_F(FileTest, ChangeSize) {
    std::string p = dir.file("size.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareExclusive), 0);
    unsigned short put;
    f.Write("abcdef", 6, &put);
    EXPECT_EQ(f.ChangeSize(6), 0);
    EXPECT_EQ(f.FileLength(), 6);
    EXPECT_EQ(f.ChangeSize(10), 0);
    EXPECT_EQ(f.FileLength(), 10);
    int64_t pos;
    f.Seek(0, 1, &pos);
    EXPECT_EQ(pos, 10);
    EXPECT_EQ(f.ChangeSize(3), 0);
    EXPECT_EQ(f.FileLength(), 3);
    f.CloseFile();
    EXPECT_EQ(slurp(p), "abc");
}

TEST_F(FileTest, FullDiskAsksRetryOrCancel) {
    std::string p = dir.file("full.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    unsigned short put = 0;
    ASSERT_EQ(f.Write("kept", 4, &put), 0);

    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC);
    sink.answer(kernel::kIdCancel);
    EXPECT_EQ(f.Write("lost", 4, &put), 108);
    EXPECT_EQ(put, 0);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "Disk full.  Delete unnecessary files, then press retry.");
    EXPECT_EQ(sink.alerts[0].caption, "Corvane Technologies");
    EXPECT_EQ(sink.alerts[0].style, kernel::kMbIconExclamation | kernel::kMbRetryCancel);

    // Retry goes on with the rest once the disk has room again.
    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC);
    sink.answer(kernel::kIdRetry);
    EXPECT_EQ(f.Write("more", 4, &put), 0);
    EXPECT_EQ(put, 4);
    f.CloseFile();
    EXPECT_EQ(slurp(p), "keptmore");
}

TEST_F(FileTest, FailedCommitIsAFailedWrite) {
    std::string p = dir.file("sync.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    unsigned short put = 0;
    // Unlocked, a write commits at once: the disk not keeping it fails the write.
    kernel::InjectFault(kernel::FaultOp::Commit, EIO);
    EXPECT_EQ(f.Write("lost", 4, &put), 108);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "Disk full.  Delete unnecessary files, then press retry.");
    // A commit that failed cannot be retried into success: no Retry offered.
    EXPECT_EQ(sink.alerts[0].style, kernel::kMbIconExclamation | kernel::kMbOk);
    uint32_t done = 0;
    EXPECT_EQ(f.WriteAt(0, "kept", 4, &done), 0); // the next commit holds again

    // Under a lock the write is committed by Commit, before the release.
    ASSERT_EQ(f.LockBytes(0, 100, 1), 0);
    EXPECT_EQ(f.WriteAt(4, "more", 4, &done), 0);
    kernel::InjectFault(kernel::FaultOp::Commit, ENOSPC);
    EXPECT_EQ(f.Commit(), 108);
    EXPECT_EQ(f.Commit(), 0); // nothing written since
    // A commit that fails at the release still lets the range go.
    EXPECT_EQ(f.WriteAt(8, "last", 4, &done), 0);
    kernel::InjectFault(kernel::FaultOp::Commit, EIO);
    EXPECT_EQ(f.LockBytes(1, 100, 1), 108);
    EXPECT_EQ(f.LocksHeld(), 0);
    EXPECT_EQ(f.LockBytes(0, 100, 1), 0);
    EXPECT_EQ(f.LockBytes(1, 100, 1), 0);
    // Under deferral the failure comes with the flush that ends it.
    f.SetFlushFlag(1, nullptr);
    EXPECT_EQ(f.WriteAt(12, "!", 1, &done), 0);
    f.SetFlushFlag(0, nullptr);
    kernel::InjectFault(kernel::FaultOp::Commit, EIO);
    EXPECT_EQ(f.FlushFile(), 108);
    EXPECT_EQ(sink.alerts.size(), 4u);
    f.CloseFile();
    EXPECT_EQ(slurp(p), "keptmorelast!");
}

TEST_F(FileTest, AReleaseCommitsWhatWasWrittenBeforeLettingGo) {
    std::string p = dir.file("order.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    cvtest::CommitLog log;
    std::string& seen = log.seen;
    ASSERT_EQ(f.LockBytes(0, 100, 1), 0); // another record's lock, held throughout
    ASSERT_EQ(f.LockBytes(0, 200, 1), 0);
    uint32_t done = 0;
    ASSERT_EQ(f.WriteAt(0, "abc", 3, &done), 0);
    EXPECT_EQ(seen, "");                   // a lock is held: not yet
    ASSERT_EQ(f.LockBytes(1, 200, 1), 0); // committed first, then let go
    EXPECT_EQ(seen, "cu");
    ASSERT_EQ(f.LockBytes(1, 100, 1), 0); // nothing left to commit
    EXPECT_EQ(seen, "cuu");
    // Deferred, the release leaves the commit to the flush.
    f.SetFlushFlag(1, nullptr);
    ASSERT_EQ(f.LockBytes(0, 200, 1), 0);
    ASSERT_EQ(f.WriteAt(3, "d", 1, &done), 0);
    ASSERT_EQ(f.LockBytes(1, 200, 1), 0);
    EXPECT_EQ(seen, "cuuu");
    f.SetFlushFlag(0, nullptr);
    EXPECT_EQ(f.FlushFile(), 0);
    EXPECT_EQ(seen, "cuuuc");
}

TEST_F(FileTest, PositionedReadsAndWritesLeaveThePosition) {
    std::string p = dir.file("at.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    unsigned short put = 0;
    ASSERT_EQ(f.Write("0123456789", 10, &put), 0);
    ASSERT_EQ(f.Seek(2, 0, nullptr), 0);
    uint32_t done = 0;
    EXPECT_EQ(f.WriteAt(12, "xy", 2, &done), 0); // past the end: a gap of zeros
    EXPECT_EQ(f.FileLength(), 14);
    char buf[8] = {};
    EXPECT_EQ(f.ReadAt(8, buf, 8, &done), 0);
    EXPECT_EQ(done, 6u); // the file ends first
    EXPECT_EQ(std::string(buf, 6), std::string("89\0\0xy", 6));
    unsigned short got = 0;
    ASSERT_EQ(f.Read(buf, 2, &got), 0); // still where the seek left it
    EXPECT_EQ(std::string(buf, 2), "23");
    EXPECT_EQ(f.ReadAt(-1, buf, 1, &done), 107);
}

TEST_F(FileTest, HeldLengthIsLookedAtAgainAfterEachLockTaken) {
    std::string p = dir.file("len.dat");
    CVFile a, b;
    ASSERT_EQ(a.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    ASSERT_EQ(b.OpenFile(p.c_str(), CVFile::kShareDenyNone), 0);
    uint32_t done = 0;
    ASSERT_EQ(a.LockBytes(0, 100, 1), 0);
    ASSERT_EQ(a.WriteAt(0, "abcd", 4, &done), 0);
    EXPECT_EQ(a.FileLength(), 4);            // its own write
    ASSERT_EQ(b.WriteAt(4, "efgh", 4, &done), 0); // another workstation appends
    ASSERT_EQ(a.LockBytes(0, 0, 1), 0);      // the lock that guards the length
    EXPECT_EQ(a.FileLength(), 8);
    ASSERT_EQ(a.LockBytes(1, 0, 1), 0);
    ASSERT_EQ(a.LockBytes(1, 100, 1), 0);
    ASSERT_EQ(b.ChangeSize(2), 0);            // unlocked: every look is fresh
    EXPECT_EQ(a.FileLength(), 2);
}

TEST_F(FileTest, UnattendedFullDiskEnds) {
    // With nobody to answer, the default answer ends the retry loop.
    kernel::SetAlertSink(nullptr);
    std::string p = dir.file("full2.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    kernel::InjectFault(kernel::FaultOp::Write, EIO, -1);
    unsigned short put = 0;
    EXPECT_EQ(f.Write("x", 1, &put), 108);
    kernel::SetAlertSink(&sink);
}

TEST_F(FileTest, StaticDeleteAndRenameReportRealFailures) {
    CVFileSpec missing(dir.file("nothing.dat").c_str());
    CVFileSpec other(dir.file("other.dat").c_str());
    EXPECT_EQ(CVFile::DeleteFile(missing), 103);
    EXPECT_EQ(CVFile::RenameFile(missing, other), 103);

    std::string p = dir.file("x.dat");
    spit(p, "x");
    CVFileSpec x(p.c_str());
    EXPECT_EQ(CVFile::RenameFile(x, other), 0);
    EXPECT_FALSE(kernel::FileExists(p));
    spit(p, "y");
    EXPECT_EQ(CVFile::RenameFile(x, other), 102); // never over an existing file
    {
        CVFile holder;
        ASSERT_EQ(holder.OpenFile(p.c_str(), CVFile::kReadOnly, CVFile::kShareDenyNone), 0);
        EXPECT_EQ(CVFile::DeleteFile(x), 102); // open elsewhere
    }
    EXPECT_EQ(CVFile::DeleteFile(x), 0);
    EXPECT_FALSE(kernel::FileExists(p));
}

TEST_F(FileTest, DeleteAndRenameTheOpenFile) {
    std::string p = dir.file("open.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    CVFileSpec to(dir.file("renamed.dat").c_str());
    EXPECT_EQ(f.RenameFile(to), 0);
    EXPECT_TRUE(f.IsOpen());
    EXPECT_EQ(f.Name(), to.FullPath());
    EXPECT_TRUE(kernel::FileExists(to.FullPath()));

    // Another handle on the file: the rename is refused, the file stays open
    // under its old name.
    {
        CVFile other;
        ASSERT_EQ(other.OpenFile(to.FullPath().c_str(), CVFile::kReadOnly, CVFile::kShareDenyNone), 0);
        CVFileSpec again(dir.file("again.dat").c_str());
        EXPECT_EQ(f.RenameFile(again), 202);
        ASSERT_FALSE(sink.alerts.empty());
        EXPECT_EQ(sink.alerts.back().text, "Cannot access file because it is being used.");
        EXPECT_TRUE(f.IsOpen());
        EXPECT_EQ(f.Name(), to.FullPath());
        EXPECT_EQ(f.DeleteFile(), 202);
        EXPECT_TRUE(kernel::FileExists(to.FullPath()));
    }
    EXPECT_EQ(f.DeleteFile(), 0);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(kernel::FileExists(to.FullPath()));
    EXPECT_EQ(f.DeleteFile(), 206);
}

TEST_F(FileTest, TempNames) {
    CVFileSpec a, b;
    ASSERT_EQ(CVFile::MakeTempFileName("cvo", a), 0);
    ASSERT_EQ(CVFile::MakeTempFileName("cvo", b), 0);
    EXPECT_NE(a.FullPath(), b.FullPath());
    EXPECT_EQ(a.FileName().rfind("cvo", 0), 0u);
    EXPECT_TRUE(kernel::FileExists(a.FullPath()));
    CVFile::DeleteFile(a);
    CVFile::DeleteFile(b);
}

TEST_F(FileTest, CopyExpandsCompressedFiles) {
    std::string src = dir.file("src.dat"), dst = dir.file("dst.dat");
    spit(src, "plain content");
    CVFile s, d;
    ASSERT_EQ(s.OpenFile(src.c_str(), CVFile::kReadOnly, CVFile::kShareDenyWrite), 0);
    ASSERT_EQ(d.OpenFile(dst.c_str(), CVFile::kReadWrite | CVFile::kCreate, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(s.CopyFileTo(d), 0);
    s.CloseFile();
    d.CloseFile();
    EXPECT_EQ(slurp(dst), "plain content");

    // "ABCABCABCX" compressed: literals A B C, a back reference of six bytes
    // to position 4080, then the literal X.
    std::string szdd("SZDD\x88\xF0\x27\x33" "A\0", 10);
    szdd += std::string("\x0A\0\0\0", 4);
    szdd += std::string("\x17" "ABC" "\xF0\xF3" "X", 7);
    spit(src, szdd);
    std::remove(dst.c_str());
    ASSERT_EQ(s.OpenFile(src.c_str(), CVFile::kReadOnly, CVFile::kShareDenyWrite), 0);
    ASSERT_EQ(d.OpenFile(dst.c_str(), CVFile::kReadWrite | CVFile::kCreate, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(s.CopyFileTo(d), 0);
    s.CloseFile();
    d.CloseFile();
    EXPECT_EQ(slurp(dst), "ABCABCABCX");
}

TEST_F(FileTest, ByteLockBookkeeping) {
    std::string p = dir.file("locks.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    EXPECT_EQ(f.LockBytes(0, 100, 10), 0);
    EXPECT_EQ(f.LocksHeld(), 1);
    EXPECT_EQ(f.LockBytes(0, 105, 1), 203); // already held here
    EXPECT_EQ(f.LockBytes(1, 100, 5), 205); // only an exactly held range is released
    EXPECT_EQ(f.LockBytes(2, 100, 10), 215);
    // A commit while a lock is held waits for the last release.
    unsigned short put;
    f.Write("abc", 3, &put);
    EXPECT_TRUE(f.IsDirty());
    EXPECT_EQ(f.LockBytes(1, 100, 10), 0);
    EXPECT_FALSE(f.IsDirty());
    EXPECT_EQ(f.LocksHeld(), 0);
    // Deferred commits wait for FlushFile after the deferral ends.
    int old = -1;
    f.SetFlushFlag(1, &old);
    EXPECT_EQ(old, 0);
    f.Write("d", 1, &put);
    EXPECT_TRUE(f.IsDirty());
    f.SetFlushFlag(0, nullptr);
    f.FlushFile();
    EXPECT_FALSE(f.IsDirty());
    // Closing with a lock held reports it and closes all the same.
    EXPECT_EQ(f.LockBytes(0, 200, 1), 0);
    EXPECT_EQ(f.CloseFile(), 215);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.LockBytes(0, 200, 1), 203); // not open
    // Reopened, the object holds nothing.
    ASSERT_EQ(f.OpenFile(p.c_str(), CVFile::kShareDenyNone), 0);
    EXPECT_EQ(f.LocksHeld(), 0);
    EXPECT_EQ(f.LockBytes(0, 200, 1), 0);
    EXPECT_EQ(f.LockBytes(1, 200, 1), 0);
}

// Writes left to the next commit are committed by nothing but a commit a
// later write owes: neither a commit asked for, a lock let go nor a round of
// CommitAll takes them alone; the next write's commit takes them with it.
TEST_F(FileTest, WritesLeftToTheNextCommitGoWithALaterWrite) {
    std::string p = dir.file("riding.dat");
    CVFile f, other;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    ASSERT_EQ(other.CreateFile(dir.file("other.dat").c_str(), CVFile::kShareDenyNone), 0);
    unsigned short put;
    ASSERT_EQ(f.Write("abc", 3, &put), 0);
    ASSERT_EQ(f.Commit(), 0);
    ASSERT_EQ(f.LockBytes(0, 100, 1), 0);
    ASSERT_EQ(f.Write("def", 3, &put), 0);
    f.LeaveToNextCommit();
    EXPECT_FALSE(f.IsDirty());
    const long before = kernel::CommitsMade();
    EXPECT_EQ(f.LockBytes(1, 100, 1), 0);
    EXPECT_EQ(f.Commit(), 0);
    ASSERT_EQ(other.Write("x", 1, &put), 0);
    CVFile* both[] = {&f, &other};
    EXPECT_EQ(CVFile::CommitAll(both, 2), 0);
    EXPECT_EQ(kernel::CommitsMade(), before + 1); // the other file's alone
    // A later write owes a commit again, and it takes the earlier bytes too.
    ASSERT_EQ(f.LockBytes(0, 100, 1), 0);
    ASSERT_EQ(f.Write("g", 1, &put), 0);
    EXPECT_TRUE(f.IsDirty());
    EXPECT_EQ(f.LockBytes(1, 100, 1), 0);
    EXPECT_EQ(kernel::CommitsMade(), before + 2);
    EXPECT_FALSE(f.IsDirty());
    f.CloseFile();
    other.CloseFile();
    EXPECT_EQ(slurp(p), "abcdefg");
}

TEST_F(FileTest, LockModeOverrideAndFlags) {
    CVFile f;
    unsigned mode = 0;
    f.GetLockMode(&mode);
    EXPECT_EQ(mode, 0x7FFFu);
    f.SetLockMode(3);
    f.GetLockMode(&mode);
    EXPECT_EQ(mode, 0x8003u);
    f.ClearLockMode();
    f.GetLockMode(&mode);
    EXPECT_EQ(mode, 0x7FFFu);
}

TEST_F(FileTest, SharedLockStartsBelowTheUpdateByte) {
    std::string p = dir.file("slot.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    const int64_t window = 0x20000000 + 768 * 5;
    struct {
        short slot;
        int64_t expect;
    } cases[] = {{0, window}, {100, window + 100}, {760, window + 760},
                 {761, window + 757}, {767, window + 763}};
    for (auto c : cases) {
        f.SetReaderSlot(c.slot);
        int64_t pos = window;
        ASSERT_EQ(f.VirtualLock(0, &pos, eLockShared), 0);
        EXPECT_EQ(pos, c.expect) << c.slot;
        // A release with flags exactly 0x0004 unlocks the very byte passed in.
        EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &pos, eLockShared), 0);
        EXPECT_EQ(pos, c.expect);
        EXPECT_EQ(f.LocksHeld(), 0);
    }
    // Releasing what is not held fails as an unlock.
    int64_t pos = window + 767;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &pos, eLockUpdate), 205);
    EXPECT_EQ(f.locking(0, &pos, 0, static_cast<eLockModes>(5)), 215);
}

TEST_F(FileTest, LockManagerOutOfReachIsAFailureNotUnlocked) {
    // Locks worked when the file was opened: a later "no locks" answer is a
    // failure of that lock, and the file keeps locking.
    std::string p = dir.file("lockmgr.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    kernel::InjectFault(kernel::FaultOp::Lock, ENOLCK);
    int64_t pos = 0x20000000 + 767;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &pos, eLockUpdate), 231);
    EXPECT_TRUE(f.IsLockingSupported());
    EXPECT_EQ(f.LocksHeld(), 0);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &pos, eLockUpdate), 0);
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &pos, eLockUpdate), 0);
}

TEST_F(FileTest, ProbeThatFailsOtherwiseThanByRefusalKeepsNothing) {
    // A probe whose ten bytes wrap around the window's end goes byte by
    // byte: its fourth byte meets an I/O error, then a lock manager out of
    // reach, and the three bytes already taken go again every time. One
    // whose bytes lie inside the window takes them as one range, and the
    // failure of that one take leaves nothing either.
    std::string p = dir.file("probe.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    const struct {
        short slot;
        int skip;
        int64_t end; // the byte the probe ends on, within the window
    } cases[] = {{762, 3, 0}, {757, 0, 766}};
    for (const auto& c : cases) {
        f.SetReaderSlot(c.slot);
        for (int err : {EIO, ENOLCK}) {
            kernel::InjectFault(kernel::FaultOp::Lock, err, 1, c.skip);
            int64_t pos = 0x20000000;
            EXPECT_NE(f.VirtualLock(CVFile::kLockNoWait, &pos, eLockProbe), 0) << err << " slot " << c.slot;
            EXPECT_EQ(f.LocksHeld(), 0) << err << " slot " << c.slot;
            kernel::ClearFaults();
        }
        int64_t pos = 0x20000000;
        EXPECT_EQ(f.VirtualLock(CVFile::kLockNoWait, &pos, eLockProbe), 0);
        EXPECT_EQ(pos, 0x20000000 + c.end);
        EXPECT_EQ(f.LocksHeld(), 0);
    }
}

TEST_F(FileTest, ReadOnlyTruncateLeavesTheFileAlone) {
    std::string p = dir.file("keep.dat");
    spit(p, "precious");
    CVFile f;
    EXPECT_EQ(f.OpenFile(p.c_str(), CVFile::kReadOnly | CVFile::kTruncate, CVFile::kShareDenyNone), 102);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(slurp(p), "precious");
}

TEST_F(FileTest, RenamingOntoAnExistingNameKeepsTheFileWhereItWas) {
    std::string p = dir.file("a.dat"), q = dir.file("b.dat");
    spit(q, "other");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyWrite), 0);
    CVFileSpec to(q.c_str());
    EXPECT_EQ(f.RenameFile(to), 102);
    EXPECT_TRUE(f.IsOpen());
    EXPECT_EQ(f.Name(), p);
    EXPECT_EQ(f.GetShareMode(), CVFile::kShareDenyWrite);
    EXPECT_EQ(slurp(q), "other");
}

TEST_F(FileTest, GrowingIntoAFullDiskFailsWithoutAQuestion) {
    std::string p = dir.file("grow.dat");
    CVFile f;
    ASSERT_EQ(f.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC);
    EXPECT_EQ(f.ChangeSize(4096), 108);
    EXPECT_TRUE(sink.alerts.empty()); // the caller that grows the file asks its own question
    EXPECT_EQ(f.ChangeSize(4096), 0);
    EXPECT_EQ(f.FileLength(), 4096);
}

TEST_F(FileTest, TempNamePrefixNamesOnlyTheFile) {
    CVFileSpec spec;
    ASSERT_EQ(CVFile::MakeTempFileName("../../etc/x", spec), 0);
    std::string dirOf = spec.Directory();
    EXPECT_EQ(spec.FullPath().find(".."), std::string::npos);
    EXPECT_EQ(spec.FileName().substr(0, 3), "etc");
    CVFile::DeleteFile(spec);
}

TEST_F(FileTest, ReaderByteRetriesWrapWithinTheRecordWindow) {
    cvtest::ManualClock clock;
    std::string p = dir.file("wrap.dat");
    CVFile a, b;
    ASSERT_EQ(a.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    ASSERT_EQ(b.OpenFile(p.c_str(), CVFile::kShareDenyNone), 0);
    const int64_t window = 0x20000000 + 768 * 9;
    ASSERT_EQ(b.LockBytes(0, window + 766, 1), 0);
    ASSERT_EQ(b.LockBytes(0, window, 1), 0);
    int64_t pos = window + 766;
    EXPECT_EQ(a.locking(0, &pos, 2, eLockShared), 203);
    EXPECT_EQ(pos, window); // after the last reader byte comes the first, never the update byte
    ASSERT_EQ(b.LockBytes(1, window, 1), 0);
    pos = window + 766;
    EXPECT_EQ(a.locking(0, &pos, 2, eLockShared), 0);
    EXPECT_EQ(pos, window);
    EXPECT_EQ(a.locking(1, &pos, 0, eLockShared), 0);
}

TEST_F(FileTest, ReaderSlotsDifferForObjectsMadeTogether) {
    cvtest::ManualClock clock; // every object made in the same millisecond
    CVFile a, b, c;
    EXPECT_NE(a.GetReaderSlot(), b.GetReaderSlot());
    EXPECT_NE(b.GetReaderSlot(), c.GetReaderSlot());
    for (const CVFile* f : {&a, &b, &c}) {
        EXPECT_GE(f->GetReaderSlot(), 0);
        EXPECT_LT(f->GetReaderSlot(), 768);
    }
}

TEST_F(FileTest, NoLockingMeansUnlocked) {
    std::string p = dir.file("nolock.dat");
    {
        CVFile made;
        ASSERT_EQ(made.CreateFile(p.c_str(), CVFile::kShareDenyNone), 0);
    }
    // A file system without byte-range locks: the open cannot set its share
    // marks, and the first lock finds no locking either.
    kernel::InjectFault(kernel::FaultOp::Mark, ENOLCK);
    CVFile f;
    ASSERT_EQ(f.OpenFile(p.c_str(), CVFile::kShareDenyNone), 0);
    kernel::InjectFault(kernel::FaultOp::Lock, ENOLCK);
    int64_t pos = 0x20000000 + 767;
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRetry, &pos, eLockUpdate), 0);
    EXPECT_FALSE(f.IsLockingSupported());
    EXPECT_EQ(f.VirtualLock(CVFile::kLockRelease, &pos, eLockUpdate), 0);
    EXPECT_EQ(f.CloseFile(), 0);
    ASSERT_EQ(f.OpenFile(p.c_str(), CVFile::kShareDenyNone), 0);
    EXPECT_TRUE(f.IsLockingSupported()); // each open starts over
}

} // namespace
