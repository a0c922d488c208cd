// Whole translations over small hand-built old databases: each phase's
// failure shows its message with phase and code and leaves no new file, a
// wrong version leaves nothing and deletes nothing, a cancel ends with 201
// and no message; the copy of unchanged files, with and without ".bkt", and
// of a file in the LZ library's compressed form; the ".bfl" patch.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "platform/kernel/kfault.h"
#include "platform/kernel/kfile.h"
#include "platform/kernel/klzcopy.h"
#include "tests/support/testsupport.h"
#include "tests/translator/oldwriter.h"
#include "translator/xlengine.h"

namespace xltest {
namespace {

using nble::U16;
using nble::U32;

// Cancels at the given cycle report (0: never).
class CancellingFeedback : public CVTaskFeedbackProtocol {
public:
    explicit CancellingFeedback(int at) : CVTaskFeedbackProtocol(0, 0), at_(at) {}
    std::vector<std::string> phases;

protected:
    short TrackPhase(const char* caption, short, short) override {
        phases.push_back(caption ? caption : "");
        return 0;
    }
    short TrackCycle(long, long) override { return ++cycles_ == at_ ? 201 : 0; }

private:
    int at_, cycles_ = 0;
};

class Translation : public ::testing::Test {
protected:
    void SetUp() override { writeOld(true); }

public:
    std::string oldBase() const { return dir.file("Old"); }
    std::string newBase() const { return dir.file("new"); }

    // A small old database: the unchanged files, two entries, three general records.
    void writeOld(bool v10) {
        Bytes bfl(20 + 44 * 94, 0);
        WriteFile(oldBase() + ".bfl", bfl);
        for (const char* ext : {".bvl", ".bkt", ".ewl", ".pfl", ".pvl"}) WriteFile(oldBase() + ext, Bytes(64, 0x11));
        HeapWriter heap;
        std::vector<OldEntry> es(2);
        for (OldEntry& e : es) e.display = DisplayPart(v10 ? kV10Display : kCVABDisplay, 1, 1);
        std::vector<Bytes> recs;
        for (OldEntry& e : es) recs.push_back(EntryRecord(e, v10 ? kV10Entry : 128, heap));
        WriteFile(oldBase() + ".efl", FixedFile(3, uint16_t(v10 ? kV10Entry : 128), recs));
        WriteFile(oldBase() + ".evl", heap.bytes());
        HeapWriter gheap;
        std::vector<Bytes> slots;
        for (int i = 0; i < 3; ++i) {
            Bytes s(12, 0);
            nble::Put16(s.data(), 261);
            nble::Put16(s.data() + 10, 2001);
            const uint32_t pos = gheap.add(Bytes(30, uint8_t(i + 1)));
            nble::Put32(s.data() + 2, pos);
            nble::Put16(s.data() + 6, 30);
            slots.push_back(s);
        }
        WriteFile(oldBase() + (v10 ? ".mfl" : ".gfl"), FixedFile(v10 ? 1 : 2, 12, slots));
        WriteFile(oldBase() + (v10 ? ".mvl" : ".gvl"), gheap.bytes());
    }
    std::vector<std::string> newFiles() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("new", 0) == 0) out.push_back(e.path().filename().string());
        return out;
    }
    std::vector<std::string> oldFiles() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("Old", 0) == 0) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string message(int phase, int code) const {
        return "Error " + std::to_string(phase) + "-" + std::to_string(code) +
               " encountered, please report to Corvane Technologies Quality Assurance staff.";
    }

    cvtest::ScriptedAlertSink sink;
    cvtest::TempDir dir;
};

TEST_F(Translation, WrongVersionLeavesNothingAndDeletesNothing) {
    // A version 1 dialog offered a general file whose version word is 2.
    Bytes mfl = ReadFile(oldBase() + ".mfl");
    nble::Put16(mfl.data(), 2);
    WriteFile(oldBase() + ".mfl", mfl);
    WriteFile(newBase() + ".efl", Bytes(5, 1)); // a file of the new name is not touched
    const auto before = oldFiles();
    xlate::CVTranslateV10 e(oldBase(), newBase(), nullptr);
    EXPECT_EQ(e.translate(), 113);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "Cannot translate database: Wrong version.");
    EXPECT_EQ(sink.alerts[0].caption, "CVO Translation Utility");
    EXPECT_EQ(sink.alerts[0].style & kernel::kMbIconMask, kernel::kMbIconExclamation);
    EXPECT_EQ(newFiles(), std::vector<std::string>{"new.efl"});
    EXPECT_EQ(oldFiles(), before);
    // The address-book variant wants 2.
    xlate::CVTranslateCVAB ab(oldBase(), newBase(), nullptr);
    std::filesystem::copy_file(oldBase() + ".mfl", oldBase() + ".gfl");
    EXPECT_EQ(ab.checkVersion(), 0);
}

TEST_F(Translation, AnAddressBookOfferedToTheVersion1DialogHasNoMfl) {
    writeOld(false);
    std::filesystem::remove(oldBase() + ".mfl");
    std::filesystem::remove(oldBase() + ".mvl");
    xlate::CVTranslateV10 e(oldBase(), newBase(), nullptr);
    EXPECT_EQ(e.translate(), 103);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, message(0, 103));
    EXPECT_TRUE(newFiles().empty());
}

// Each phase's failure: its message, and no new file left.
TEST_F(Translation, EachPhaseFailureShowsPhaseAndCodeAndLeavesNoNewFile) {
    struct Case {
        const char* what;
        std::function<void(Translation&)> damage;
        int phase;
        int code;
    } cases[] = {
        {"no .bvl", [](Translation& t) { std::filesystem::remove(t.oldBase() + ".bvl"); }, 0, 2},
        {"a short entry header", [](Translation& t) { WriteFile(t.oldBase() + ".efl", Bytes(10, 0)); }, 1, 107},
        {"a short .bfl", [](Translation& t) { WriteFile(t.oldBase() + ".bfl", Bytes(4000, 0)); }, 2, 107},
        {"a short general header", [](Translation& t) { WriteFile(t.oldBase() + ".mfl", Bytes{1, 0, 12, 0}); }, 3, 107},
        {"a general record that does not expand",
         [](Translation& t) {
             Bytes h = ReadFile(t.oldBase() + ".mvl");
             h[kOldHeapHeader + 2] |= 0x80; // marked coded, but it is not
             WriteFile(t.oldBase() + ".mvl", h);
         },
         3, 212},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeOld(true);
        c.damage(*this);
        sink.alerts.clear();
        xlate::CVTranslateV10 e(oldBase(), newBase(), nullptr);
        EXPECT_EQ(e.translate(), c.code);
        ASSERT_EQ(sink.alerts.size(), 1u);
        EXPECT_EQ(sink.alerts[0].text, message(c.phase, c.code));
        EXPECT_EQ(sink.alerts[0].caption, "CVO Translation Utility");
        EXPECT_TRUE(newFiles().empty());
    }
}

TEST_F(Translation, CancelEndsWith201WithoutMessageOrNewFiles) {
    for (int at : {1, 8, 9}) { // in the file copy, then in the entry phase
        CancellingFeedback fb(at);
        xlate::CVTranslateV10 e(oldBase(), newBase(), &fb);
        EXPECT_EQ(e.translate(), 201) << at;
        EXPECT_TRUE(sink.alerts.empty());
        EXPECT_TRUE(newFiles().empty());
    }
}

// Cancels at the first record of the given phase.
class CancelInPhase : public CVTaskFeedbackProtocol {
public:
    explicit CancelInPhase(std::string phase) : CVTaskFeedbackProtocol(0, 0), phase_(std::move(phase)) {}
    int cycles = 0;

protected:
    short TrackPhase(const char* caption, short, short) override {
        in_ = caption && phase_ == caption;
        return 0;
    }
    short TrackCycle(long, long) override { return in_ && ++cycles ? 201 : 0; }

private:
    std::string phase_;
    bool in_ = false;
};

TEST_F(Translation, CancelDuringTheRecordPhase) {
    CancelInPhase fb("Record");
    xlate::CVTranslateV10 e(oldBase(), newBase(), &fb);
    EXPECT_EQ(e.translate(), 201);
    EXPECT_EQ(e.FailedPhase(), 3);
    EXPECT_EQ(fb.cycles, 1);
    EXPECT_TRUE(sink.alerts.empty());
    EXPECT_TRUE(newFiles().empty());
}

TEST_F(Translation, CopiesWithoutBktAndPatchesTheBasicFile) {
    std::filesystem::remove(oldBase() + ".bkt");
    CancellingFeedback fb(0);
    xlate::CVTranslateV10 e(oldBase(), newBase(), &fb);
    ASSERT_EQ(e.checkVersion(), 0);
    ASSERT_EQ(e.copyUnchangedFiles(), 0);
    EXPECT_FALSE(std::filesystem::exists(newBase() + ".bkt"));
    EXPECT_EQ(ReadFile(newBase() + ".pvl"), Bytes(64, 0x11));
    ASSERT_EQ(e.patchBasicFile(), 0);
    const Bytes bfl = ReadFile(newBase() + ".bfl");
    ASSERT_EQ(bfl.size(), 20u + 44 * 94) << "never extended";
    EXPECT_EQ(U32(bfl.data() + 4), 0x200000u);
    EXPECT_EQ(U16(bfl.data() + 4056), 1209);
    EXPECT_EQ(U16(bfl.data() + 4150), 1210);
    EXPECT_EQ(fb.phases, std::vector<std::string>{"File"});
    e.deleteNewFiles();
    EXPECT_TRUE(newFiles().empty());
}

// The final open of files that are no database fails in phase 5, and the
// new files go.
TEST_F(Translation, AFailedFinalOpenDeletesTheNewFiles) {
    xlate::CVTranslateV10 e(oldBase(), newBase(), nullptr);
    const CVError rc = e.translate();
    EXPECT_NE(rc, 0);
    EXPECT_EQ(e.FailedPhase(), 5);
    ASSERT_FALSE(sink.alerts.empty());
    EXPECT_EQ(sink.alerts.back().text, message(5, rc));
    EXPECT_TRUE(newFiles().empty());
}

// A write failing at each write of the translation in turn: the run fails
// with the phase's message, no new file is left and the old files are as
// they were. The last runs reach the final open (which fails on these files).
TEST_F(Translation, AWriteFailureAtEachWriteLeavesNoNewFile) {
    std::map<std::string, Bytes> before;
    for (const std::string& f : oldFiles()) before[f] = ReadFile(dir.file(f));
    std::set<int> phases;
    int runs = 0;
    for (int skip = 0; skip < 400; ++skip) {
        SCOPED_TRACE(skip);
        sink.alerts.clear();
        xlate::CVTranslateV10 e(oldBase(), newBase(), nullptr);
        kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, 1, skip);
        const CVError rc = e.translate();
        // Still armed (within skip + 1 calls) when the run never reached it.
        bool hit = true;
        for (int i = 0; i <= skip && hit; ++i) hit = kernel::TakeFault(kernel::FaultOp::Write) == 0;
        kernel::ClearFaults();
        EXPECT_NE(rc, 0);
        ASSERT_FALSE(sink.alerts.empty());
        EXPECT_EQ(sink.alerts.back().text, message(e.FailedPhase(), rc));
        EXPECT_TRUE(newFiles().empty());
        phases.insert(e.FailedPhase());
        if (!hit) break; // the fault was never reached: every write has been tried
        ++runs;
    }
    EXPECT_GT(runs, 10);
    for (const auto& [f, bytes] : before) EXPECT_EQ(ReadFile(dir.file(f)), bytes) << f;
    EXPECT_TRUE(phases.count(0) && phases.count(1) && phases.count(3)) << "failures in the copy, entry and record phases";
}

// The LZ copy: a plain file unchanged, the compressed form expanded, broken
// compressed data refused.
TEST(LzCopy, PlainCompressedAndBroken) {
    cvtest::TempDir dir;
    // "abcabcabcX": three literals, a reference back to them (6 bytes),
    // one literal. The window starts at 4,096 - 16.
    Bytes szdd = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', 0, 10, 0, 0, 0};
    const unsigned pos = 4096 - 16;
    szdd.insert(szdd.end(), {0x17, 'a', 'b', 'c', uint8_t(pos & 0xFF), uint8_t(((pos >> 4) & 0xF0) | (6 - 3)), 'X'});
    struct Case {
        Bytes in;
        int64_t rc;
        std::string out;
    } cases[] = {{Bytes{'p', 'l', 'a', 'i', 'n'}, 5, "plain"},
                 {szdd, 10, "abcabcabcX"},
                 {Bytes(szdd.begin(), szdd.end() - 3), kernel::kLzReadError, ""},
                 {Bytes{'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'B', 0, 1, 0, 0, 0, 0xFF, 'a'},
                  kernel::kLzUnknownAlgorithm, ""}};
    for (const Case& c : cases) {
        WriteFile(dir.file("in"), c.in);
        int src = -1, dst = -1;
        ASSERT_EQ(kernel::FileOpen(dir.file("in"), kernel::Access::Read, kernel::kShareExclusive, false, false, false, &src), 0);
        ASSERT_EQ(kernel::FileOpen(dir.file("out"), kernel::Access::ReadWrite, kernel::kShareExclusive, true, false, true, &dst), 0);
        EXPECT_EQ(kernel::LzCopy(src, dst), c.rc);
        kernel::FileClose(src);
        kernel::FileClose(dst);
        if (c.rc >= 0) {
            const Bytes out = ReadFile(dir.file("out"));
            EXPECT_EQ(std::string(out.begin(), out.end()), c.out);
        }
    }
    EXPECT_EQ(kernel::LzCopy(-1, 3), kernel::kLzBadInHandle);
}

} // namespace
} // namespace xltest
