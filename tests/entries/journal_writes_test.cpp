// When the journal of operations in flight writes its records: a note waits
// only until the next write of any other file (then all that waited go in
// one write), a refused write of the notes refuses that other write too,
// and the region's mark goes off with the end; a workstation that died idle
// leaves nothing to settle.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/database/opjournal.h"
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

class JournalWrites : public SaveFixture {};

TEST_F(JournalWrites, ANoteWaitsOnlyUntilTheNextWriteOfAnotherFile) {
    NBOpJournal* j = db().Journal();
    ASSERT_NE(j, nullptr);
    ASSERT_TRUE(j->IsOpen());
    const int r = j->Region();
    CVFile other;
    const std::string path = dir.file("other.bin");
    ASSERT_EQ(other.CreateFile(path.c_str(), CVFile::kShareDenyNone), 0);
    const unsigned char byte = 7;
    uint32_t put = 0;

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

} // namespace
