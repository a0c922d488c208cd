// When the journal of operations in flight writes its records: a note waits
// only until the next write of any other file (then all that waited go in
// one write), a refused write of the notes refuses that other write too,
// and the region's mark goes off with the end; a workstation that died idle
// leaves nothing to settle.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "db/database/opjournal.h"
#include "db/storage/keys.h"
#include "os/cvfile.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

// The journal file's layout, as the stores write it.
constexpr int64_t kTable = 4096, kFlags = 64, kRegion = int64_t{1} << 20;
constexpr int64_t kRegionHeader = 16, kRecordHeader = 12, kCheck = 4;

std::vector<unsigned char> journalBytes(const std::string& base) {
    std::ifstream in(base + ".jnl", std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The records of a region as the file holds them now: kind and data, up to
// the first that is not of the region's serial.
std::vector<std::pair<int, std::vector<unsigned char>>> regionRecords(const std::string& base, int region) {
    std::vector<std::pair<int, std::vector<unsigned char>>> out;
    const std::vector<unsigned char> f = journalBytes(base);
    const size_t at = size_t(kTable + region * kRegion);
    if (f.size() < at + kRegionHeader) return out;
    const uint32_t serial = nble::U32(f.data() + at + 4);
    for (size_t p = at + kRegionHeader; p + kRecordHeader + kCheck <= f.size();) {
        const uint32_t length = nble::U32(f.data() + p + 4);
        if (nble::U32(f.data() + p + 8) != serial || p + kRecordHeader + length + kCheck > f.size()) break;
        out.emplace_back(f[p], std::vector<unsigned char>(f.begin() + long(p + kRecordHeader),
                                                          f.begin() + long(p + kRecordHeader + length)));
        p += size_t(kRecordHeader + length + kCheck);
    }
    return out;
}

int markOf(const std::string& base, int region) {
    const std::vector<unsigned char> f = journalBytes(base);
    return f.size() > size_t(kFlags + region) ? f[size_t(kFlags + region)] : -1;
}

class JournalWrites : public SaveFixture {
protected:
    // The journal, its region, and a file of the test's own: its writes are
    // the writes of another file the notes wait for.
    void openOther() {
        j = db().Journal();
        ASSERT_NE(j, nullptr);
        ASSERT_TRUE(j->IsOpen());
        r = j->Region();
        const std::string path = dir.file("other.bin");
        ASSERT_EQ(other.CreateFile(path.c_str(), CVFile::kShareDenyNone), 0);
    }
    NBOpJournal* j = nullptr;
    int r = -1;
    CVFile other;
    const unsigned char byte = 7;
    uint32_t put = 0;
};

TEST_F(JournalWrites, ANoteWaitsOnlyUntilTheNextWriteOfAnotherFile) {
    openOther();
    if (HasFatalFailure()) return;

    ASSERT_EQ(j->Begin(NBOpJournal::Op::kOther, 0, 0), 0);
    // The section's first record is in the file before anything changes.
    auto records = regionRecords(base, r);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, int(NBOpJournal::Kind::kBegin));
    EXPECT_EQ(markOf(base, r), 1);

    // Two notes made one after the other wait, and go with the next write
    // of another file, before it.
    ASSERT_EQ(j->NoteAlloc(77), 0);
    ASSERT_EQ(j->NoteAlloc(78), 0);
    EXPECT_EQ(regionRecords(base, r).size(), 1u);
    ASSERT_EQ(other.WriteAt(0, &byte, 1, &put), 0);
    records = regionRecords(base, r);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].first, int(NBOpJournal::Kind::kAlloc));
    EXPECT_EQ(nble::U32(records[1].second.data()), 77u);
    EXPECT_EQ(nble::U32(records[2].second.data()), 78u);

    // The journal's write refused: the other file's write is refused with
    // it, and nothing of it is made; the next write makes both, the note
    // first.
    ASSERT_EQ(j->NoteAlloc(79), 0);
    kernel::InjectFault(kernel::FaultOp::Write, EIO, 1);
    const unsigned char two[2] = {8, 9};
    EXPECT_EQ(other.WriteAt(1, two, 2, &put), cverr::kWriteError);
    kernel::ClearFaults();
    EXPECT_EQ(other.FileLength(), 1);
    EXPECT_EQ(regionRecords(base, r).size(), 3u);
    ASSERT_EQ(other.WriteAt(1, two, 2, &put), 0);
    EXPECT_EQ(other.FileLength(), 3);
    records = regionRecords(base, r);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(nble::U32(records[3].second.data()), 79u);

    // A commit of the journal writes what waits first.
    ASSERT_EQ(j->NoteAlloc(80), 0);
    ASSERT_EQ(j->Sync(), 0);
    records = regionRecords(base, r);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(nble::U32(records[4].second.data()), 80u);

    // The end is written at once, and the mark goes off with it: the
    // others' look for regions left behind tries only operations in flight.
    ASSERT_EQ(j->End(), 0);
    records = regionRecords(base, r);
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[5].first, int(NBOpJournal::Kind::kEnd));
    EXPECT_EQ(markOf(base, r), 0);
    other.CloseFile();
    db().Close();
    EXPECT_EQ(markOf(base, r), 0);
}

// A workstation killed between two operations leaves its region idle:
// nothing is settled, and the entries are as it saved them.
TEST_F(JournalWrites, ARegionLeftIdleByADeadWorkstationHasNothingToSettle) {
    ASSERT_GT(saveNew(eEntryNote, "a note"), 0);
    cvtest::Workstation child([&](cvtest::Workstation& me) {
        Workstation w;
        if (w.Open(base, "Carla")) return 1;
        NBEntry e(&w.db(), entryread::kEdit, 1);
        if (e.InitializeForAdd(eEntryTask, 0)) return 2;
        setText(e, "saved by the one that dies");
        e.CheckForChanges();
        CVError rc = 0;
        if (e.SaveEntry(&rc, 0, eLockNone) <= 0 || rc) return 3;
        me.signal(char(w.db().Journal()->Region()));
        me.waitParent();
        ::kill(::getpid(), SIGKILL);
        return 4;
    });
    const int region = child.waitChild();
    ASSERT_GT(region, 0);
    EXPECT_EQ(markOf(base, region), 0);
    child.release();
    EXPECT_EQ(child.join(), -1) << "the child was not killed";
    const std::string content = logicalContent(db());
    EXPECT_NE(content.find("saved by the one that dies"), std::string::npos);
    ASSERT_EQ(db().Journal()->RecoverOrphans(), 0);
    EXPECT_EQ(markOf(base, region), 0);
    EXPECT_EQ(logicalContent(db()), content);
    EXPECT_TRUE(indexesAgree(db()));
}

// Key changes noted ahead: they wait with the other notes and go in one
// write; the index's own note of each change, when it comes in the order
// noted, is not made again; one that comes out of turn, or differs, is
// noted as it comes. A change noted ahead that never came keeps the
// record's round apart (no forward pass for it).
TEST_F(JournalWrites, AKeyNotedAheadIsNotNotedAgainInItsTurn) {
    openOther();
    if (HasFatalFailure()) return;
    auto key = [](unsigned char first) {
        NBKey k(8, true);
        const unsigned char bytes[8] = {first, 2, 3, 4, 5, 6, 7, 8};
        k.BuildFromBytes(bytes, 8);
        return k;
    };
    const NBKey a = key(1), b = key(2), c = key(3);
    auto kinds = [&] {
        std::vector<int> out;
        for (const auto& [kind, data] : regionRecords(base, r)) out.push_back(kind);
        return out;
    };
    const int ins = int(NBOpJournal::Kind::kKeyInsert), del = int(NBOpJournal::Kind::kKeyDelete),
              begin = int(NBOpJournal::Kind::kBegin);

    for (const bool allCome : {true, false}) {
        SCOPED_TRACE(allCome ? "every change comes" : "one never comes");
        ASSERT_EQ(j->Begin(NBOpJournal::Op::kSave, 77, 0), 0);
        ASSERT_EQ(j->NoteKeyAhead(false, 3, a, 77), 0);
        ASSERT_EQ(j->NoteKeyAhead(true, 3, b, 77), 0);
        ASSERT_EQ(j->NoteKeyAhead(true, 2, c, 77), 0);
        EXPECT_EQ(kinds(), std::vector<int>({begin}));
        ASSERT_EQ(other.WriteAt(0, &byte, 1, &put), 0);
        EXPECT_EQ(kinds(), std::vector<int>({begin, del, ins, ins}));
        // In their turn: nothing more. Another record's key, another kind,
        // another index: noted.
        ASSERT_EQ(j->NoteKey(false, 3, a, 77), 0);
        ASSERT_EQ(j->NoteKey(true, 3, b, 78), 0);
        ASSERT_EQ(j->NoteKey(false, 3, b, 77), 0);
        ASSERT_EQ(j->NoteKey(true, 2, b, 77), 0);
        ASSERT_EQ(j->NoteKey(true, 3, b, 77), 0);
        if (allCome) {
            ASSERT_EQ(j->NoteKey(true, 2, c, 77), 0);
        }
        ASSERT_EQ(other.WriteAt(0, &byte, 1, &put), 0);
        EXPECT_EQ(kinds(), std::vector<int>({begin, del, ins, ins, ins, del, ins}));
        ASSERT_EQ(j->Commit(77, 0x1234), 0);
        EXPECT_EQ(j->Joinable(), allCome);
        ASSERT_EQ(j->End(), 0);
    }
    // A delete noted ahead by its key (no tie-breaker), come as the item the
    // index holds (with one): it came, and the item is noted after it.
    ASSERT_EQ(j->Begin(NBOpJournal::Op::kDelete, 77, 0), 0);
    ASSERT_EQ(j->NoteKeyAhead(false, 3, a, 77), 0);
    ASSERT_EQ(j->NoteKeyAhead(false, 2, c, 77), 0);
    NBKey item = a;
    item.SetIndexTieBreaker(5);
    ASSERT_EQ(j->NoteKey(false, 3, item, 77), 0);
    ASSERT_EQ(j->NoteKey(false, 2, c, 77), 0);
    ASSERT_EQ(other.WriteAt(0, &byte, 1, &put), 0);
    const auto records = regionRecords(base, r);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3].first, del);
    EXPECT_EQ(records[3].second.back(), 5);
    ASSERT_EQ(j->Commit(77), 0);
    EXPECT_TRUE(j->Joinable());
    ASSERT_EQ(j->End(), 0);

    // Noted ahead in an operation and not come, it is not looked for in the
    // next: there its change is noted.
    ASSERT_EQ(j->Begin(NBOpJournal::Op::kSave, 77, 0), 0);
    ASSERT_EQ(j->NoteKey(true, 2, c, 77), 0);
    ASSERT_EQ(j->End(), 0);
    EXPECT_EQ(kinds(), std::vector<int>({begin, ins, int(NBOpJournal::Kind::kEnd)}));
    other.CloseFile();
}

// A new task's keys are noted ahead, with its record's allocation, and its
// delete's before its first index change: in the region, every key the
// operation changes, each noted once, one after the other; its round is
// still joined with its record's.
TEST_F(JournalWrites, AnOperationsKeysAreNotedOnceAheadOfItsFirstIndexChange) {
    ASSERT_GT(saveNew(eEntryNote, "a note"), 0);
    const int32_t rec = saveNew(eEntryTask, "a task to do",
                                [](NBEntry& e) { e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0); });
    ASSERT_GT(rec, 0);
    for (const bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "its delete" : "the new task");
        if (deleting) {
            ASSERT_EQ(remove(rec), 0);
        }
        const int kind = int(deleting ? NBOpJournal::Kind::kKeyDelete : NBOpJournal::Kind::kKeyInsert);
        const auto records = regionRecords(base, db().Journal()->Region());
        size_t first = records.size();
        std::vector<std::vector<unsigned char>> keys;
        bool joined = false;
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& [k, data] = records[i];
            if (k == int(NBOpJournal::Kind::kJoined)) joined = true;
            if (k != int(NBOpJournal::Kind::kKeyInsert) && k != int(NBOpJournal::Kind::kKeyDelete)) continue;
            EXPECT_EQ(k, kind);
            if (keys.empty()) first = i;
            EXPECT_EQ(i, first + keys.size()) << "a key noted apart from the others";
            EXPECT_EQ(std::count(keys.begin(), keys.end(), data), 0) << "a key noted twice";
            keys.push_back(data);
        }
        // Last-modified, identity, the two date indexes and the open task's two.
        EXPECT_EQ(keys.size(), 6u);
        // The new entry's are noted with its allocation.
        if (!deleting) {
            ASSERT_GT(first, 0u);
            EXPECT_EQ(records[first - 1].first, int(NBOpJournal::Kind::kAlloc));
        }
        EXPECT_TRUE(joined);
        EXPECT_TRUE(indexesAgree(db()));
    }
}

} // namespace
