// The kernel layer's promises that the services library builds on.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/kernel/kalert.h"
#include "platform/kernel/kfault.h"
#include "platform/kernel/kfile.h"
#include "platform/kernel/kresource.h"
#include "tests/support/testsupport.h"

namespace {

// A path component that exists takes its spelling on disk, and one that doesn't keeps the
// caller's: "/DATA/new.gfl" becomes "Data/new.gfl". A backslash separates components just as a
// slash does.
TEST(KernelFiles, NamesResolveWithoutRegardToCase) {
    cvtest::TempDir dir;
    std::string sub = dir.file("Data");
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    // The unnamed stream closes at the end of this statement, so the file is on disk before the
    // lookups below.
    std::ofstream(sub + "/ORG.GFL") << "x";
    EXPECT_EQ(kernel::NativePath(dir.path() + "\\data\\org.gfl"), sub + "/ORG.GFL");
    EXPECT_EQ(kernel::NativePath(dir.path() + "/DATA/new.gfl"), sub + "/new.gfl");
    EXPECT_TRUE(kernel::FileExists(dir.path() + "/data/Org.Gfl"));
    // An exclusive create meets the file under any case.
    int h = -1;
    EXPECT_EQ(kernel::FileOpen(dir.path() + "/data/org.gfl", kernel::Access::ReadWrite,
                               kernel::kShareDenyNone, true, true, false, &h),
              kernel::ext::kFileExists);
}

TEST(KernelFiles, OpenErrorsAndAccess) {
    cvtest::TempDir dir;
    int h = -1;
    // A missing name in a directory that exists and a missing directory on the way to it give
    // different codes, so a caller can tell the two apart.
    EXPECT_EQ(kernel::FileOpen(dir.file("none"), kernel::Access::Read, 0x40, false, false, false, &h),
              kernel::ext::kFileNotFound);
    EXPECT_EQ(kernel::FileOpen(dir.file("no/dir/x"), kernel::Access::Read, 0x40, false, false, false, &h),
              kernel::ext::kPathNotFound);
    // Creating the file doesn't widen the access asked for: the handle is still read-only, so the
    // write below is refused even on a file this call has just made.
    ASSERT_EQ(kernel::FileOpen(dir.file("f"), kernel::Access::Read, 0x40, true, false, false, &h), 0);
    uint32_t done = 0;
    EXPECT_EQ(kernel::FileWrite(h, "x", 1, &done), kernel::rt::kAccessDenied);
    EXPECT_EQ(kernel::FileLock(h, kernel::kShareMarkBase, 1, false), kernel::rt::kInvalidFunction);
    EXPECT_EQ(kernel::FileClose(h), 0);
    // Nothing is opened between the two closes, so the number can't have been handed out again and
    // the second close meets a dead handle.
    EXPECT_EQ(kernel::FileClose(h), kernel::rt::kBadHandle);
}

TEST(KernelFiles, TruncateWaitsForTheShareCheck) {
    // A truncating open that the share mode refuses must not empty the file.
    cvtest::TempDir dir;
    std::string p = dir.file("kept");
    std::ofstream(p) << "precious";
    int a = -1, b = -1;
    ASSERT_EQ(kernel::FileOpen(p, kernel::Access::ReadWrite, kernel::kShareExclusive, false, false,
                               false, &a), 0);
    // The three flags are create, exclusive and truncate. Emptying the file before the share check
    // would lose its contents although the open fails.
    EXPECT_EQ(kernel::FileOpen(p, kernel::Access::ReadWrite, kernel::kShareDenyNone, true, false, true,
                               &b), kernel::ext::kSharingViolation);
    // The length is asked through the first handle, which is still open: 8 is the length of
    // "precious".
    EXPECT_EQ(kernel::FileLength(a), 8);
    kernel::FileClose(a);
}

TEST(KernelFiles, DeleteAndRenameWaitForNoOpenAndNeverReplace) {
    cvtest::TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    // Both names exist here. A plain POSIX rename would silently replace the target, so the
    // refusal has to come from the kernel layer, and b must still read "b".
    EXPECT_EQ(kernel::FileRename(a, b), kernel::rt::kAccessDenied);
    std::ifstream in(b);
    std::string got;
    in >> got;
    EXPECT_EQ(got, "b");
    int h = -1;
    // Even a handle that denies nothing to others blocks the delete; once it is closed, the same
    // file can be renamed and deleted.
    ASSERT_EQ(kernel::FileOpen(a, kernel::Access::Read, kernel::kShareDenyNone, false, false, false, &h), 0);
    EXPECT_EQ(kernel::FileDelete(a), kernel::rt::kAccessDenied);
    kernel::FileClose(h);
    EXPECT_EQ(kernel::FileRename(a, dir.file("c")), 0);
    EXPECT_EQ(kernel::FileDelete(dir.file("c")), 0);
    EXPECT_EQ(kernel::FileDelete(dir.file("c")), kernel::rt::kNoFile);
}

TEST(KernelFaults, CountAndSkip) {
    // The last two arguments are the count and the skip: the first Read passes, the next two fail
    // with EIO, and the fourth passes again.
    kernel::InjectFault(kernel::FaultOp::Read, EIO, 2, 1);
    // Asking about another operation uses up neither the skip nor the count armed for Read.
    EXPECT_EQ(kernel::TakeFault(kernel::FaultOp::Write), 0);
    EXPECT_EQ(kernel::TakeFault(kernel::FaultOp::Read), 0);
    EXPECT_EQ(kernel::TakeFault(kernel::FaultOp::Read), EIO);
    EXPECT_EQ(kernel::TakeFault(kernel::FaultOp::Read), EIO);
    EXPECT_EQ(kernel::TakeFault(kernel::FaultOp::Read), 0);
    // A count of -1 never runs out; the fault stays until ClearFaults.
    kernel::InjectFault(kernel::FaultOp::Lock, EAGAIN, -1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kernel::TakeFault(kernel::FaultOp::Lock), EAGAIN);
    kernel::ClearFaults();
    EXPECT_EQ(kernel::TakeFault(kernel::FaultOp::Lock), 0);
}

TEST(KernelFaults, KillAfterWritesEndsTheProcessRightAfterTheNthWrite) {
    // The child's third change of the file is the last: nothing after it
    // runs, not even the fourth write or the exit status it would give.
    cvtest::TempDir dir;
    const std::string p = dir.file("f");
    cvtest::Workstation child([&](cvtest::Workstation&) {
        int h = -1;
        if (kernel::FileOpen(p, kernel::Access::ReadWrite, kernel::kShareDenyNone, true, false, false, &h))
            return 1;
        const long before = kernel::WritesMade();
        // Armed after the open, so that creating the file can't count towards the three.
        kernel::KillAfterWrites(3);
        uint32_t done = 0;
        kernel::FileWrite(h, "ab", 2, &done);
        kernel::FileTruncate(h, 1);
        // A truncation counts as a write just like FileWrite, so two have been made by now. A
        // wrong count would show as exit status 2 instead of the -1 expected from join.
        if (kernel::WritesMade() != before + 2) return 2;
        kernel::FileWrite(h, "cd", 2, &done);
        kernel::FileWrite(h, "ef", 2, &done);
        return 0;
    });
    EXPECT_EQ(child.join(), -1);
    // The truncation left the position where it was: the third write lands
    // past the new end.
    std::ifstream in(p, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "ab" leaves the position at 2, the truncation leaves "a", and "cd" lands at offset 2, so the
    // gap at offset 1 reads as zero. The explicit length 4 keeps that zero from ending the
    // expected string.
    EXPECT_EQ(got, std::string("a\0cd", 4));

    // Disarmed, the writes go on.
    kernel::KillAfterWrites(1);
    // Zero disarms the kill. Otherwise the write below would be the first one counted and would
    // end the test process itself.
    kernel::KillAfterWrites(0);
    int h = -1;
    ASSERT_EQ(kernel::FileOpen(p, kernel::Access::ReadWrite, kernel::kShareDenyNone, false, false, false, &h), 0);
    uint32_t done = 0;
    EXPECT_EQ(kernel::FileWrite(h, "x", 1, &done), 0);
    kernel::FileClose(h);
}

TEST(KernelAlerts, CautiousAnswersEndEveryQuestion) {
    EXPECT_EQ(kernel::CautiousAnswer(kernel::kMbOk), kernel::kIdOk);
    // Icon bits share the value with the button set and must not change the answer.
    EXPECT_EQ(kernel::CautiousAnswer(kernel::kMbRetryCancel | kernel::kMbIconExclamation),
              kernel::kIdCancel);
    EXPECT_EQ(kernel::CautiousAnswer(kernel::kMbYesNoCancel), kernel::kIdCancel);
    EXPECT_EQ(kernel::CautiousAnswer(kernel::kMbYesNo), kernel::kIdNo);
    EXPECT_EQ(kernel::CautiousAnswer(kernel::kMbOkCancel), kernel::kIdCancel);
}

TEST(KernelResources, StringTablesByModule) {
    static const kernel::StringEntry table[] = {{1, "one"}, {7, "seven"}};
    static const kernel::VersionInfo version{1, 2, 3, 4};
    kernel::ModuleHandle m = kernel::RegisterModule("TESTMOD", table, 2, &version);
    EXPECT_EQ(kernel::FindModule("TESTMOD"), m);
    // Room for three characters and the closing zero: "seven" is cut to "sev", and the result
    // counts only the characters copied.
    char buf[4];
    EXPECT_EQ(kernel::LoadString(m, 7, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "sev");
    // An unknown id must also empty the buffer, which still holds "sev" from the call before.
    EXPECT_EQ(kernel::LoadString(m, 2, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    kernel::VersionInfo v;
    ASSERT_TRUE(kernel::GetVersionInfo(m, &v));
    EXPECT_EQ(v.release, 3);
    kernel::ModuleHandle bare = kernel::RegisterModule("BARE", table, 0, nullptr);
    EXPECT_FALSE(kernel::GetVersionInfo(bare, &v));
}

} // namespace

// The commits of a round, made one after another from the caller (a local
// disk) or together on kept threads (a network file system): each file's
// answer is its own, round after round, and a forked workstation (which has
// none of its parent's threads) commits rounds of its own.
class KernelCommitRounds : public ::testing::TestWithParam<kernel::CommitRoundMode> {
protected:
    void SetUp() override { kernel::SetCommitRoundMode(GetParam()); }
    // The mode outlives the fixture, so it is put back for the tests that run afterwards in this
    // process.
    void TearDown() override { kernel::SetCommitRoundMode(kernel::kCommitRoundByFileSystem); }
};

INSTANTIATE_TEST_SUITE_P(Modes, KernelCommitRounds,
                         ::testing::Values(kernel::kCommitRoundInTurn, kernel::kCommitRoundTogether,
                                           kernel::kCommitRoundByFileSystem));

TEST_P(KernelCommitRounds, EachFileAnswersForItselfAlsoInAForkedChild) {
    cvtest::TempDir dir;
    constexpr int kFiles = 6;
    bool dataOnly[kFiles];
    for (int i = 0; i < kFiles; ++i) dataOnly[i] = i % 2 == 0;
    auto open = [&](int* handles, const char* prefix) {
        for (int i = 0; i < kFiles; ++i)
            if (kernel::FileOpen(dir.file(prefix + std::to_string(i)), kernel::Access::ReadWrite,
                                 kernel::kShareDenyNone, true, false, false, &handles[i]))
                return false;
        return true;
    };
    // Returns 0 when all rounds hold, 1 for a failed write, 2 for a wrong answer from a file and 3
    // for a wrong overall result.
    auto rounds = [&](int* handles, int count) {
        for (int r = 0; r < count; ++r) {
            for (int i = 0; i < kFiles; ++i) {
                uint32_t done = 0;
                if (kernel::FileWriteAt(handles[i], 0, &r, sizeof r, &done) || done != sizeof r) return 1;
            }
            // The third commit of every other round fails: only that file says so.
            const bool fail = r % 2 == 1;
            // One fault after two skips hits index 2. This must hold in every mode, so faults go
            // by the order of the files, not by which thread commits first.
            if (fail) kernel::InjectFault(kernel::FaultOp::Commit, EIO, 1, 2);
            int results[kFiles];
            const int rc = kernel::FileCommitMany(handles, dataOnly, kFiles, results);
            kernel::ClearFaults();
            for (int i = 0; i < kFiles; ++i)
                if ((results[i] != kernel::rt::kOk) != (fail && i == 2)) return 2;
            // One failed file is enough to make the overall result an error, while the other five
            // still report success.
            if ((rc != kernel::rt::kOk) != fail) return 3;
        }
        return 0;
    };
    int handles[kFiles];
    ASSERT_TRUE(open(handles, "f"));
    EXPECT_EQ(rounds(handles, 40), 0);
    // The fork comes after the parent's 40 rounds, so any threads kept for them already exist in
    // the parent and are absent in the child.
    cvtest::Workstation child([&](cvtest::Workstation&) {
        int own[kFiles];
        // 9 marks a failed open, apart from the codes that rounds returns.
        return open(own, "c") ? rounds(own, 40) : 9;
    });
    EXPECT_EQ(child.join(), 0);
    // The parent commits again on its old handles, to show that the child's rounds left its own
    // state working.
    EXPECT_EQ(rounds(handles, 5), 0);
    for (int h : handles) EXPECT_EQ(kernel::FileClose(h), 0);
}
