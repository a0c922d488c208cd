// The locks of a save between workstations: the header locks of the heaps
// whose old blocks the save frees stay taken from the save's end through its
// commits to its frees (which then take them without a call), while every
// record lock goes at the save's end as before; another workstation gets
// each the moment the save is done. A lock call refused at any step leaves
// the save whole or put back, and nothing taken.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/storage/fixedlen.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"
#include "tests/support/testsupport.h"

namespace {

using namespace savetest;

const char* const kHeaps[] = {".gvl", ".bvl", ".pvl", ".evl", ".ewl"};

char ask(cvtest::Workstation& ws, char what) {
    ws.release(what);
    return ws.waitChild();
}

class SaveLocks : public SaveFixture {
protected:
    // Another workstation: on step '0'..'4' it tries the header lock of
    // heap kHeaps[step], on 'e' the shared lock of entry `entry` in the
    // entries' record file, without waiting ('y' taken and let go again,
    // 'n' refused), until 'q'.
    std::unique_ptr<cvtest::Workstation> other(int32_t entry) {
        const std::string at = base;
        auto ws = std::make_unique<cvtest::Workstation>([at, entry](cvtest::Workstation& ws) {
            CVFile heaps[5];
            for (int i = 0; i < 5; ++i)
                if (heaps[i].OpenFile((at + kHeaps[i]).c_str(), CVFile::kShareDenyNone)) return 1;
            NBFixedLenFileMgr entries(nullptr);
            CVFileSpec spec((at + ".efl").c_str());
            if (entries.Open(&spec, CVFile::kShareDenyNone)) return 2;
            entries.SetLockMode(CVFile::kLockNoWait);
            ws.signal('o');
            for (char step; (step = ws.waitParent()) != 'q';) {
                bool taken = false;
                if (step == 'e') {
                    taken = entries.LockRec(entry, eLockShared, 1) == 0;
                    if (taken) entries.LockRec(entry, eLockShared, 0);
                } else {
                    CVFile& f = heaps[step - '0'];
                    taken = f.LockBytes(0, 0, 1) == 0;
                    if (taken) f.LockBytes(1, 0, 1);
                }
                ws.signal(taken ? 'y' : 'n');
            }
            return 0;
        });
        EXPECT_EQ(ws->waitChild(), 'o');
        return ws;
    }
    // The change of every round: a new text and a new start (new keys in the
    // date indexes, the old pages and text blocks freed).
    CVError changeRound(int32_t rec, int round) {
        return change(rec, [round](NBEntry& e) {
            setText(e, "text of round " + std::to_string(round));
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 11 + round % 15, 0);
        });
    }
    std::string textOf(int32_t rec) {
        NBEntry e(&db(), entryread::kEdit, 1);
        if (e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1)) return "?";
        return e.Info()->FullText()->text;
    }
};

// What the other workstation found at the save's first commit.
struct AtCommit {
    cvtest::Workstation* ws = nullptr;
    std::mutex m;
    bool asked = false;
    char heap[5] = {};
    char entry = 0;
};

void askAtFirstCommit(kernel::FaultOp op, int, void* context) {
    if (op != kernel::FaultOp::Commit) return;
    auto* at = static_cast<AtCommit*>(context);
    std::lock_guard<std::mutex> hold(at->m);
    if (at->asked) return;
    at->asked = true;
    for (int i = 0; i < 5; ++i) at->heap[i] = ask(*at->ws, char('0' + i));
    at->entry = ask(*at->ws, 'e');
}

TEST_F(SaveLocks, TheHeapHeadersAreKeptThroughTheCommitsToTheFreesAndTheRecordLocksGoAsBefore) {
    const int32_t rec = saveNew(eEntryTask, "first", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0);
    });
    ASSERT_GT(rec, 0);
    auto ws = other(rec);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(*ws, char('0' + i)), 'y') << kHeaps[i];
    AtCommit at;
    at.ws = ws.get();
    kernel::ObserveCalls(askAtFirstCommit, &at);
    const CVError rc = changeRound(rec, 1);
    kernel::ObserveCalls(nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(at.asked);
    // The index pages and the page maps were written to new blocks, the old
    // ones freed after the commits: those heaps' headers stayed shut.
    EXPECT_EQ(at.heap[0], 'n') << ".gvl";
    EXPECT_EQ(at.heap[2], 'n') << ".pvl";
    // The entry's record lock went at the save's end, before its commits,
    // as before.
    EXPECT_EQ(at.entry, 'y');
    // Done: every header free again.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(*ws, char('0' + i)), 'y') << kHeaps[i];
    EXPECT_EQ(ask(*ws, 'e'), 'y');
    EXPECT_TRUE(db().GetRecordMgr().BodyFile().KeptRanges().empty());
    EXPECT_TRUE(db().GetPageMapRecMgr().HeapFile().KeptRanges().empty());
    ws->release('q');
    EXPECT_EQ(ws->join(), 0);
    EXPECT_EQ(textOf(rec), "text of round 1");
}

// Each lock call of a changed entry's save refused in turn (the heap
// headers' takes and releases of the frees among them), until a save makes
// fewer calls than the fault waits for.
TEST_F(SaveLocks, ARefusedLockAnywhereInAChangedEntrysSaveLeavesItWholeOrPutBack) {
    const int32_t rec = saveNew(eEntryTask, "text of round 0", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0);
    });
    ASSERT_GT(rec, 0);
    auto ws = other(rec);
    std::string stored = textOf(rec);
    int round = 1, calls = 0, failed = 0;
    // The save's first call, the probe of the record file's lock bytes,
    // takes its ten bytes in one call when they lie inside the window from
    // this file's reader byte on, else byte by byte: both ways, since each
    // moves every later call on.
    for (short readerSlot : {0, 763})
    // Refused once, a take is made again (kept ranges let go first); refused
    // twice in a row, it fails the save.
    for (int refusals : {1, 2})
    for (int skip = 0; skip < 300; ++skip, ++round) {
        SCOPED_TRACE(testing::Message() << "reader byte " << readerSlot << ", lock call " << skip << " refused "
                                        << refusals << " times");
        db().GetRecordMgr().SlotFile().SetReaderSlot(readerSlot);
        db().GetRecordMgr().SlotFile().SetLockMode(CVFile::kLockNoWait);
        kernel::InjectFault(kernel::FaultOp::Lock, EAGAIN, refusals, skip);
        const CVError rc = changeRound(rec, round);
        const bool unused = kernel::TakeFault(kernel::FaultOp::Lock) != 0;
        kernel::ClearFaults();
        db().GetRecordMgr().SlotFile().ClearLockMode();
        // A release refused keeps its range to the next time kept ranges go.
        CVFile::LetKeptLocksGo();
        const std::string now = textOf(rec);
        if (rc == 0) {
            EXPECT_EQ(now, "text of round " + std::to_string(round));
        } else {
            EXPECT_EQ(now, stored);
            ++failed;
        }
        stored = now;
        // Nor does this workstation keep the entry taken, done or not.
        EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(*ws, char('0' + i)), 'y') << kHeaps[i];
        EXPECT_EQ(ask(*ws, 'e'), 'y');
        if (unused) break;
        ++calls;
    }
    EXPECT_GT(calls, 20);
    EXPECT_GT(failed, 0);
    ws->release('q');
    EXPECT_EQ(ws->join(), 0);
    stillWorks(db());
}

} // namespace
