// The native export file's bytes: header, tables, segments, packed string
// tables, entry blocks and link sections; and its reader on damaged sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "db/exchange/xportfile.h"
#include "db/storage/coder.h"
#include "db/storage/lebytes.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/entry_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes fileBytes(const std::string& path) { return entrytest::fileBytes(path); }

// The old contents are cut off first, because the damage cases write several files to the same
// path in turn and a longer earlier one would leave bytes at the end.
void writeBytes(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Reads one table slot at an absolute file offset. Slots are six bytes long and the first table
// starts at 12, so slot i of it lies at 12 + 6 * i; the caller must make sure that six bytes are
// there.
stXportSectionInfo slotAt(const Bytes& b, size_t at) { return stXportSectionInfo::Decode(b.data() + at); }

class XportFileTest : public ::testing::Test {
protected:
    cvtest::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialized in the order of
    // their declaration.
    std::string path = dir.file("out.xpt");
    // Runs after a failed ASSERT too, so a fault that a test armed and did not reach the end to
    // clear cannot hit the file calls of the next test.
    void TearDown() override { kernel::ClearFaults(); }
};

TEST_F(XportFileTest, EmptyFileIsHeaderTableAndGlobalSections) {
    {
        // The second argument is the owner number; it comes back from the header's bytes at offset
        // 2.
        NBVexoExportFile f(nullptr, 7);
        ASSERT_EQ(f.CreateFile(path.c_str(), CVFile::kShareExclusive), 0);
        const unsigned char users[90] = {0x03};
        ASSERT_EQ(f.WriteSection(eXportGlobalTable, eXportUsers, users, sizeof users), 0);
        // The length is given by hand: the literal has six bytes of its own, and sizeof would
        // count its closing NUL as a seventh.
        ASSERT_EQ(f.WriteSection(eXportGlobalTable, eXportUserGroups, "\x01\0\0\0\0\0", 6), 0);
        ASSERT_EQ(f.CloseFile(), 0);
    }
    const Bytes b = fileBytes(path);
    // A 12-byte header, 23 slots of 6 bytes (138), then the two sections: 12 + 138 + 90 + 6 = 246.
    // The data therefore starts at 150.
    ASSERT_EQ(b.size(), 12u + 6 * 23 + 90 + 6);
    // The header holds little-endian numbers: format version at 0, owner at 2, slot count at 4,
    // slot size at 6 and a 32-bit count of entries at 8, which stays zero without an OutputEntry
    // call.
    EXPECT_EQ(nble::U16(b.data()), 4);
    EXPECT_EQ(nble::U16(b.data() + 2), 7);
    EXPECT_EQ(nble::U16(b.data() + 4), 23);
    EXPECT_EQ(nble::U16(b.data() + 6), 6);
    EXPECT_EQ(nble::U32(b.data() + 8), 0u);
    // Slots are taken in the order in which the sections were written, and the data follows in the
    // same order. A section that fits one segment has its whole size in lastLength.
    EXPECT_EQ(slotAt(b, 12).id, eXportUsers);
    EXPECT_EQ(slotAt(b, 12).segments, 1);
    EXPECT_EQ(slotAt(b, 12).lastLength, 90);
    EXPECT_EQ(slotAt(b, 18).id, eXportUserGroups);
    EXPECT_EQ(slotAt(b, 18).lastLength, 6);
    // An id of zero marks a free slot, so the 21 slots after the two used ones must hold it.
    for (unsigned i = 2; i < 23; ++i) EXPECT_EQ(slotAt(b, 12 + 6 * i).id, 0) << i;
    EXPECT_EQ(b[150], 0x03);
    // The user groups start right behind the 90 bytes of users: 150 + 90 = 240.
    EXPECT_EQ(b[240], 0x01);

    NBExportImportFile r(nullptr, 0, 0);
    ASSERT_EQ(r.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    unsigned char got[90] = {};
    uint32_t n = 0;
    EXPECT_EQ(r.ReadSection(eXportGlobalTable, eXportUsers, got, sizeof got, &n), 0);
    EXPECT_EQ(n, 90u);
    EXPECT_EQ(got[0], 0x03);
    // A section that was not written is told apart from a buffer that is too short: the first
    // gives kNotFound, while 89 bytes for the 90 of the users give kBufferTooSmall.
    EXPECT_EQ(r.ReadSection(eXportGlobalTable, eXportPCatNames, got, sizeof got, &n), cverr::kNotFound);
    EXPECT_EQ(r.ReadSection(eXportGlobalTable, eXportUsers, got, 89, &n), cverr::kBufferTooSmall);
}

// Packing turns each fixed-width cell into its text and one NUL, so an empty cell costs one byte.
// The mixed case shows it: three cells of 5 bytes, "ab", "" and "c", become 3 + 1 + 2 = 6 bytes.
TEST(XportStrings, PackAndUnpack) {
    struct Case {
        const char* name;
        std::vector<std::string> records;
        unsigned width;
        Bytes packed;
    };
    const Case cases[] = {
        {"all empty", {"", "", ""}, 13, {0, 0, 0}},
        {"full name", {"ABCDEFGHIJKL", ""}, 13, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 0, 0}},
        {"mixed", {"ab", "", "c"}, 5, {'a', 'b', 0, 0, 'c', 0}},
    };
    for (const Case& c : cases) {
        const unsigned n = unsigned(c.records.size());
        Bytes cells(n * c.width, 0);
        for (unsigned i = 0; i < n; ++i) std::memcpy(cells.data() + i * c.width, c.records[i].data(), c.records[i].size());
        // Room for width + 1 bytes a record, which is the longest a text filling its cell could
        // become with a NUL after it; the result is then cut to the length returned.
        Bytes out(cells.size() + n);
        const uint32_t len = xport::CompressStrings(cells.data(), n, c.width, out.data());
        out.resize(len);
        EXPECT_EQ(out, c.packed) << c.name;
        // Unpacked into records of the name width (no terminator room).
        const unsigned w = c.width - 1;
        // The filler is not zero, so an empty record or a short text reads back right only if
        // unpacking wrote a NUL over it.
        Bytes back(n * w, 0xEE);
        xport::DecompressStrings(out.data(), len, back.data(), n, w);
        // The length search is bounded by w because a text of the full width has no NUL in its
        // record: the 12 letters fill all 12 bytes.
        for (unsigned i = 0; i < n; ++i)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data() + i * w), strnlen(reinterpret_cast<char*>(back.data() + i * w), w)),
                      c.records[i])
                << c.name << " " << i;
    }
}

TEST(XportStrings, UnpackStopsAfterItsRecords) {
    // More NULs and texts than records: nothing lands past n * w bytes.
    const Bytes packed = {'a', 0, 'b', 0, 0, 0, 'x', 'y', 'z', 0, 'q', 0};
    // Two records of 4 bytes and 8 guard bytes behind them. The packed data holds six texts, of
    // which "a" goes to offset 0 and "b" to offset 4; the other four have no record to go to.
    Bytes records(2 * 4 + 8, 0x5A);
    xport::DecompressStrings(packed.data(), uint32_t(packed.size()), records.data(), 2, 4);
    EXPECT_EQ(records[0], 'a');
    EXPECT_EQ(records[4], 'b');
    for (size_t i = 8; i < records.size(); ++i) EXPECT_EQ(records[i], 0x5A) << i;
    // A text longer than its record is cut.
    const Bytes longText = {'a', 'b', 'c', 'd', 'e', 'f', 0};
    // Six letters for a record of four: the first four stay and no NUL is stored after them.
    Bytes one(4, 0);
    xport::DecompressStrings(longText.data(), uint32_t(longText.size()), one.data(), 1, 4);
    EXPECT_EQ(std::string(one.begin(), one.end()), "abcd");
}

TEST_F(XportFileTest, StringTableInPlaceIsGivenBack) {
    NBVexoExportFile f(nullptr, 2);
    ASSERT_EQ(f.CreateFile(path.c_str(), CVFile::kShareExclusive), 0);
    // Four cells of 13 bytes: the texts go to cell 1 (offset 13) and cell 3 (offset 39), while
    // cells 0 and 2 stay empty.
    Bytes cells(4 * 13, 0);
    std::memcpy(cells.data() + 13, "Sales", 5);
    std::memcpy(cells.data() + 39, "ABCDEFGHIJKL", 12);
    const Bytes before = cells;
    ASSERT_EQ(f.OutputStringTable(eXportGlobalTable, eXportSCatNames, cells.data(), 4, 13, 1), 0);
    // The caller goes on using its table, so the cells must read the same after the call as before
    // it, whatever was done to them while writing.
    EXPECT_EQ(cells, before);
    Bytes twelve(3 * 12, 0);
    std::memcpy(twelve.data(), "Tom", 3);
    ASSERT_EQ(f.OutputStringTable(eXportGlobalTable, eXportPWhoNames, twelve.data(), 3, 12, 0), 0);
    ASSERT_EQ(f.CloseFile(), 0);
    const Bytes b = fileBytes(path);
    const Bytes want = {0, 'S', 'a', 'l', 'e', 's', 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 0,
                        'T', 'o', 'm', 0, 0, 0};
    // The second table follows the first without a gap. The first takes 1 + 6 + 1 + 13 = 21 bytes,
    // the second, "Tom" and two empty names, 4 + 1 + 1 = 6.
    ASSERT_EQ(b.size(), 150 + want.size());
    EXPECT_EQ(Bytes(b.begin() + 150, b.end()), want);
    EXPECT_EQ(slotAt(b, 12).lastLength, 21);
}

TEST_F(XportFileTest, MultiSegmentSectionAndSegmentCapacity) {
    // A segment holds at most 65520 bytes, so eight more force a second one.
    Bytes data(65520 + 8);
    // The pattern tells the segments apart: byte 0 is 0, while byte 65520 is 65520 * 31 modulo 256
    // = 16. Reading the first segment again in place of the second would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31);
    {
        NBVexoExportFile f(nullptr, 2);
        ASSERT_EQ(f.CreateFile(path.c_str(), CVFile::kShareExclusive), 0);
        // A section of several segments is written by hand: CreateSection first, one call for each
        // segment in file order, then CloseSection.
        ASSERT_EQ(f.CreateSection(eXportGlobalTable, eXportSWhoDesc), 0);
        ASSERT_EQ(f.WriteSectionSegment(data.data(), 65520), 0);
        ASSERT_EQ(f.WriteSectionSegment(data.data() + 65520, 8), 0);
        f.CloseSection();
        // One byte over the capacity. The call must also add nothing, since the reader below finds
        // 65528 bytes in the section.
        EXPECT_EQ(f.WriteSectionSegment(data.data(), 65521), cverr::kIllegalArgument);
        ASSERT_EQ(f.CloseFile(), 0);
    }
    NBExportImportFile r(nullptr, 0, 0);
    ASSERT_EQ(r.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0);
    ASSERT_EQ(r.OpenSection(eXportGlobalTable, eXportSWhoDesc), 0);
    EXPECT_EQ(r.SectionSize(), 65528);
    Bytes got(65520);
    uint32_t n = 0;
    // A read refused for want of room must not move on: the next call, with a buffer large enough,
    // still gets the same segment. The second segment is tried the same way with 7 and then 8
    // bytes.
    EXPECT_EQ(r.ReadSectionSegment(got.data(), 65519, &n), cverr::kBufferTooSmall);
    ASSERT_EQ(r.ReadSectionSegment(got.data(), 65520, &n), 0);
    EXPECT_EQ(n, 65520u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(r.ReadSectionSegment(got.data(), 7, &n), cverr::kBufferTooSmall);
    ASSERT_EQ(r.ReadSectionSegment(got.data(), 8, &n), 0);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::memcmp(got.data(), data.data() + 65520, 8), 0);
}

TEST_F(XportFileTest, WrongVersionIsRefusedAndClosed) {
    Bytes b(12 + 6 * 23, 0);
    // Version 3 where the writer stores 4. The file has the full length of header and table, so
    // the refusal is not for missing bytes.
    nble::Put16(b.data(), 3);
    nble::Put16(b.data() + 4, 23);
    writeBytes(path, b);
    NBExportImportFile r(nullptr, 0, 0);
    EXPECT_EQ(r.OpenFile(path.c_str(), CVFile::kShareDenyNone), cverr::kBadVersion);
    EXPECT_FALSE(r.IsOpen());
    // Seven bytes do not fill the 12-byte header, which is a read error and not a bad version. The
    // same reader is used again, so a refused open must leave it closed and ready for another.
    writeBytes(path, Bytes(7, 0));
    EXPECT_EQ(r.OpenFile(path.c_str(), CVFile::kShareDenyNone), cverr::kReadError);
    EXPECT_FALSE(r.IsOpen());
}

TEST_F(XportFileTest, OpeningForItselfAndClosingLeavesTheFileAsItWas) {
    {
        NBVexoExportFile f(nullptr, 3);
        ASSERT_EQ(f.CreateFile(path.c_str(), CVFile::kShareExclusive), 0);
        ASSERT_EQ(f.WriteSection(eXportGlobalTable, eXportUsers, "abc", 3), 0);
        ASSERT_EQ(f.CloseFile(), 0);
    }
    const Bytes before = fileBytes(path);
    {
        // Here the reader is given the table's shape, 23 slots of 6 bytes, where the other tests
        // pass zeros. Even opened exclusively it must write nothing back on closing, as the
        // comparison of the bytes shows.
        NBExportImportFile r(nullptr, 23, 6);
        ASSERT_EQ(r.OpenFile(path.c_str(), CVFile::kShareExclusive), 0);
        ASSERT_EQ(r.readHeader(), 0);
        EXPECT_EQ(r.Header().owner, 3);
        ASSERT_EQ(r.CloseFile(), 0);
    }
    EXPECT_EQ(fileBytes(path), before);
}

TEST_F(XportFileTest, AWriterClosesReopensAndGoesOn) {
    NBVexoExportFile f(nullptr, 5);
    ASSERT_EQ(f.CreateFile(path.c_str(), CVFile::kShareExclusive), 0);
    ASSERT_EQ(f.WriteSection(eXportGlobalTable, eXportUsers, "abc", 3), 0);
    ASSERT_EQ(f.CloseFile(), 0);
    // Reopening has to bring back the table already in the file: the new section must take the
    // second slot and put its data behind "abc", not start again at slot 0 and offset 150.
    ASSERT_EQ(f.OpenFile(path.c_str(), CVFile::kShareExclusive), 0);
    ASSERT_EQ(f.WriteSection(eXportGlobalTable, eXportUserGroups, "de", 2), 0);
    ASSERT_EQ(f.CloseFile(), 0);
    const Bytes b = fileBytes(path);
    ASSERT_EQ(b.size(), 150u + 5);
    EXPECT_EQ(slotAt(b, 12).id, eXportUsers);
    EXPECT_EQ(slotAt(b, 18).id, eXportUserGroups);
    EXPECT_EQ(std::string(b.begin() + 150, b.end()), "abcde");
}

// A file whose tables name sizes it does not hold.
class XportDamageTest : public XportFileTest {
protected:
    // Builds a file with a sound header and one slot in use. The slot claims the given segments
    // and last length, while dataBytes is what really follows the table, so the two can disagree.
    void make(uint16_t segments, uint16_t last, size_t dataBytes) {
        Bytes b(12 + 6 * 23 + dataBytes, 0x41);
        std::fill(b.begin(), b.begin() + 150, 0);
        nble::Put16(b.data(), 4);
        nble::Put16(b.data() + 4, 23);
        nble::Put16(b.data() + 6, 6);
        stXportSectionInfo s;
        s.id = eXportSWhoDesc;
        s.segments = segments;
        s.lastLength = last;
        s.Encode(b.data() + 12);
        writeBytes(path, b);
    }
};

TEST_F(XportDamageTest, SizesPastTheFileOrTheFormatAreRefused) {
    struct Case {
        const char* name;
        uint16_t segments, last;
        size_t data;
        // The result expected from OpenSection and from ReadSection alike; zero means that the
        // section is accepted.
        CVError open;
    };
    // The third case holds all 65521 bytes it names but breaks the segment limit of 65520. The
    // last one names 65535 * 65520 = 4293853200 bytes, more than a signed 32-bit size can hold, so
    // the sum has to be made in a wider type.
    const Case cases[] = {
        {"whole", 1, 100, 100, 0},
        {"past the end", 1, 101, 100, 107},
        {"a last segment too long", 1, 65521, 65521, 107},
        {"many segments", 0xFFFF, 65520, 100, 107},
    };
    for (const Case& c : cases) {
        make(c.segments, c.last, c.data);
        NBExportImportFile r(nullptr, 0, 0);
        // Opening the file succeeds in every case: a wrong size is noticed when its section is
        // opened or read.
        ASSERT_EQ(r.OpenFile(path.c_str(), CVFile::kShareDenyNone), 0) << c.name;
        EXPECT_EQ(r.OpenSection(eXportGlobalTable, eXportSWhoDesc), c.open) << c.name;
        Bytes buf(65520);
        uint32_t n = 0;
        EXPECT_EQ(r.ReadSection(eXportGlobalTable, eXportSWhoDesc, buf.data(), 65520, &n), c.open) << c.name;
    }
}

TEST_F(XportFileTest, AFailedEntryLeavesNoBytesBehind) {
    cvtest::TempDir storeDir;
    entrytest::EntryDb edb(storeDir);
    CVEntryInfoBase info(nullptr, entryread::kEdit | entryread::kLinks, &edb.db.GetBitStrRecMgr());
    entrytest::makeValid(info, eEntryTask, "a task");
    info.Fixed()->recNum = 1;

    NBVexoExportFile f(nullptr, 2);
    ASSERT_EQ(f.CreateFile(path.c_str(), CVFile::kShareExclusive), 0);
    ASSERT_EQ(f.WriteSection(eXportGlobalTable, eXportUsers, "u", 1), 0);
    ASSERT_EQ(f.OutputEntry(info, edb.store(), nullptr, 0), 0);
    // The length after one complete entry is the mark to which a failed OutputEntry must bring the
    // file back.
    const int64_t good = f.FileLength();
    // The display section's write fails: the fixed section it wrote goes.
    kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, 1);
    EXPECT_NE(f.OutputEntry(info, edb.store(), nullptr, 0), 0);
    kernel::ClearFaults();
    EXPECT_EQ(f.FileLength(), good);
    // The failed entry must not be counted either, or the header would promise a block that is not
    // there.
    EXPECT_EQ(f.Header().entries, 1);
    // A different record number lets the last check tell the second block from the first.
    info.Fixed()->recNum = 2;
    ASSERT_EQ(f.OutputEntry(info, edb.store(), nullptr, 0), 0);
    ASSERT_EQ(f.CloseFile(), 0);

    // Two blocks, each 36 + 128 + the coded display, one after the other.
    const Bytes b = fileBytes(path);
    EXPECT_EQ(nble::U32(b.data() + 8), 2u);
    // The display is coded here once more to learn its length, because the block size depends on
    // the content.
    Bytes coded(3747 + 36);
    const uint16_t codedLength =
        Compress_buffer(info.Display()->Bytes(), coded.data(), 3747, uint16_t(coded.size()));
    // The first block starts behind header, table and the one byte of users: 150 + 1 = 151. A
    // block is its own table of six 6-byte slots (36), the 128 bytes of the fixed part and the
    // coded display.
    const size_t first = 151, block = 36 + 128 + codedLength;
    ASSERT_EQ(b.size(), first + 2 * block);
    for (size_t at : {first, first + block}) {
        EXPECT_EQ(slotAt(b, at).id, eXportFixed);
        EXPECT_EQ(slotAt(b, at).lastLength, 128);
        EXPECT_EQ(slotAt(b, at + 6).id, eXportDisplay);
        EXPECT_EQ(slotAt(b, at + 6).lastLength, codedLength);
        for (int k = 2; k < 6; ++k) EXPECT_EQ(slotAt(b, at + 6 * k).id, 0);
    }
    // The record number lies 2 bytes into the fixed part, which follows the block's 36-byte table.
    EXPECT_EQ(nble::U32(b.data() + first + block + 36 + 2), 2u);
}

// The link section at and around one full segment.
class XportLinksTest : public XportFileTest {
protected:
    cvtest::TempDir storeDir;
    // Opened in storeDir, which must therefore be declared before it.
    entrytest::EntryDb edb{storeDir, true, true};
    // n entries with only a fixed part, each with a unique ID of its own.
    std::vector<int32_t> makeEntries(int n) {
        std::vector<int32_t> out;
        CVEntryInfoBase info(nullptr, entryread::kFixed, &edb.db.GetBitStrRecMgr());
        for (int i = 0; i < n; ++i) {
            int32_t rec = -1;
            // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which a
            // function returning a vector does not allow.
            EXPECT_EQ(edb.store().AllocRec(eEntryUpdate, &rec), 0);
            entrytest::makeValid(info, eEntryNote, "n");
            info.Fixed()->recNum = rec;
            // Set after makeValid, so nothing it fills in can replace them. Both halves of the ID
            // follow from the record number, which lets the test work out the expected bytes
            // without reading the store.
            info.Fixed()->uniqueID.stamp = 0x1000u + unsigned(rec);
            info.Fixed()->uniqueID.firstRecNum = rec;
            EXPECT_EQ(edb.store().WriteRec(rec, info, entryread::kFixed, eEntryNoLock), 0);
            out.push_back(rec);
        }
        return out;
    }
};

// A link is an 8-byte ID, so 8190 of them make exactly 65520 bytes, one full segment. One more
// needs a second segment with a last length of 8; the full one must not be followed by an empty
// second.
TEST_F(XportLinksTest, EightThousandOneHundredNinetyIdsFillOneSegment) {
    const std::vector<int32_t> recs = makeEntries(8191);
    for (int count : {8190, 8191}) {
        NBEntrySet links(&edb.db.GetBitStrRecMgr());
        for (int i = 0; i < count; ++i) links.SetMember(recs[size_t(i)], 1);
        NBVexoExportFile f(nullptr, 2);
        // The first round left its file at the same path; it is removed so that each count starts
        // without one.
        std::remove(path.c_str());
        ASSERT_EQ(f.CreateFile(path.c_str(), CVFile::kShareExclusive), 0);
        // Starts the entry's table before a section is put in it: its 36 bytes come first at 150,
        // and the IDs follow at 186.
        f.firstEntry();
        ASSERT_EQ(f.outputEntryLinks(edb.store(), links, links.Count()), 0);
        const stXportSectionInfo* s = f.findSection(eXportEntryTable, eXportLinks);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->segments, count == 8190 ? 1 : 2);
        EXPECT_EQ(s->lastLength, count == 8190 ? 65520 : 8);
        EXPECT_EQ(s->Size(), int64_t(count) * 8);
        ASSERT_EQ(f.CloseFile(), 0);
        const Bytes b = fileBytes(path);
        const size_t at = 150 + 36;
        ASSERT_EQ(b.size(), at + size_t(count) * 8);
        // The first and the last ID are enough to show order and place. With 8191 links the last
        // one lies in the second segment, directly behind the first, with no header between them.
        for (int i : {0, count - 1}) {
            EXPECT_EQ(nble::U32(b.data() + at + 8 * size_t(i)), 0x1000u + unsigned(recs[size_t(i)]));
            EXPECT_EQ(nble::U32(b.data() + at + 8 * size_t(i) + 4), unsigned(recs[size_t(i)]));
        }
    }
}

} // namespace
