// The record phase over hand-built general files: conversion by type, the
// records of fixed meaning, the master record and the settings files found
// through the drive letters, the shared who names and the user table, the
// user information record, and the address book's skipped record 33 with
// its header and deleted chain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/testsupport.h"
#include "tests/translator/oldwriter.h"
#include "translator/xlengine.h"

namespace xltest {
namespace {

using nble::Put16;
using nble::Put32;
using nble::U16;
using nble::U32;

// One old general record as a test describes it; run() lays it out as a 12-byte slot with the
// status at byte 0, the position or link at 2, the body length at 6 and the type at 10. Status 2
// marks a deleted slot; the tests count other statuses as live.
struct Slot {
    uint16_t status = 261;
    uint16_t type = 2001;
    Bytes body;
    uint32_t link = 0; // a deleted slot's
};

// Runs the record phase alone, without translate(), and keeps the new ".gfl" and ".gvl" in memory
// for the checks. A second run() in the same test replaces the engine and both images, so pointers
// from slot() do not outlive it.
class RecordPhase : public ::testing::Test {
protected:
    // The environment belongs to the process, so the drives set by one test would otherwise still
    // be mapped in the next.
    void TearDown() override {
        unsetenv("CV_DRIVE_C");
        unsetenv("CV_DRIVE_F");
    }
    std::string oldBase() const { return dir.file("old"); }
    std::string newBase() const { return dir.file("new"); }

    // The map is keyed by record number from 1; numbers it lacks are filled in up to count, and
    // keys above count are ignored. It is taken by value, so a test can pass the same map to a run
    // of each kind.
    CVError run(bool v10, std::map<uint32_t, Slot> slots, uint32_t count, uint32_t firstDeleted = 0) {
        HeapWriter heap;
        std::vector<Bytes> recs;
        for (uint32_t n = 1; n <= count; ++n) {
            // The filler body repeats the record's own old number, which lets a test see where a
            // record went after renumbering: old record 36 is eight bytes of 36.
            Slot s = slots.count(n) ? slots[n] : Slot{261, 2001, Bytes(8, uint8_t(n)), 0};
            Bytes r(12, 0);
            Put16(r.data(), s.status);
            Put16(r.data() + 10, s.type);
            // A deleted slot keeps the number of the next deleted record in the bytes that hold a
            // live record's heap position, so it gets no heap block.
            if (s.status == 2) {
                Put32(r.data() + 2, s.link);
            } else if (!s.body.empty()) {
                // The two flags follow the record number so that neighbouring records are stored
                // differently: record 1 sets neither, 2 the first, 3 the second, 6 both. An empty
                // body adds no block and leaves position and length 0.
                Put32(r.data() + 2, heap.add(s.body, n % 2 == 0, n % 3 == 0));
                Put16(r.data() + 6, uint16_t(s.body.size()));
            }
            recs.push_back(r);
        }
        WriteFile(oldBase() + (v10 ? ".mfl" : ".gfl"), FixedFile(v10 ? 1 : 2, 12, recs, int32_t(firstDeleted)));
        WriteFile(oldBase() + (v10 ? ".mvl" : ".gvl"), heap.bytes());
        if (v10)
            engine = std::make_unique<xlate::CVTranslateV10>(oldBase(), newBase(), nullptr);
        else
            engine = std::make_unique<xlate::CVTranslateCVAB>(oldBase(), newBase(), nullptr);
        EXPECT_EQ(engine->allocateBuffer(), 0);
        const CVError rc = engine->translateMiscRecords();
        // The new files are read back whatever the result, so a test must check the returned code
        // before it relies on gfl or gvl.
        gfl = ReadFile(newBase() + ".gfl");
        gvl = ReadFile(newBase() + ".gvl");
        return rc;
    }
    // Numbers start at 1 and the slots follow a 20-byte header, so record 33 lies at 20 + 32 * 12
    // = 404.
    const unsigned char* slot(uint32_t n) const { return gfl.data() + 20 + (n - 1) * 12; }
    uint32_t slots() const { return uint32_t((gfl.size() - 20) / 12); }
    // The length decides whether there is a body; the position is not looked at when the length is
    // 0.
    Bytes body(uint32_t n) const {
        if (U16(slot(n) + 6) == 0) return {};
        return HeapRecord(gvl, U32(slot(n) + 2), U16(slot(n) + 6));
    }

    cvtest::TempDir dir;
    std::unique_ptr<xlate::CVTranslateEngine> engine;
    Bytes gfl, gvl;
};

TEST_F(RecordPhase, ConversionByType) {
    // The 1,100 bytes become 16-bit words in two runs: bytes 0 to 1023 go to words 0 to 1023, and
    // bytes from 1024 on go to words from 1488. The new body of 3,072 bytes ends at word 1535,
    // which takes byte 1071.
    Bytes wide(1100);
    for (unsigned i = 0; i < wide.size(); ++i) wide[i] = Pattern(i, 9);
    Bytes idx(24, 0);
    Put16(idx.data() + 4, 7);
    std::map<uint32_t, Slot> s = {
        {1, {261, 2001, Bytes(40, 0x41), 0}},   {2, {261, 2004, Bytes(40, 0x42), 0}},
        {3, {261, 2039, Bytes(120, 0x43), 0}},  {4, {261, 2005, idx, 0}},
        {5, {261, 2007, Bytes(100, 0x45), 0}},  {6, {261, 2998, Bytes(50, 0x46), 0}},
        {7, {261, 4000, Bytes(50, 0x47), 0}},   {8, {2, 2001, {}, 0}},
        {9, {261, 2028, wide, 0}},              {10, {261, 2004, {}, 0}},
        {15, {261, 2001, Bytes(30, 1), 0}},     {31, {261, 2003, Bytes(30, 1), 0}},
    };
    // Record 8 is the whole deleted chain, and 32 slots are enough to reach the records of fixed
    // number up to 32.
    ASSERT_EQ(run(true, s, 32, 8), 0);
    ASSERT_EQ(slots(), 32u);
    EXPECT_EQ(U16(gfl.data()), 6) << "file id";
    // Where a type has a fixed new size, a shorter body is padded and a longer one cut (40 and 120
    // bytes both give 90), but an empty body stays empty, as record 10 shows. Records 15, 25, 26,
    // 30, 31 and 32 get their type from their number, whatever type the old slot had.
    struct Expect {
        uint32_t n;
        uint16_t type;
        uint16_t length;
    } table[] = {{1, 2001, 40}, {2, 2004, 90}, {3, 2039, 90}, {4, 2005, 24}, {5, 2007, 2880}, {6, 2998, 0},
                 {7, 4000, 0},  {9, 2028, 3072}, {10, 2004, 0}, {15, 2041, 0}, {25, 2024, 200}, {26, 2025, 400},
                 {30, 2026, 0}, {31, 2005, 0}, {32, 2005, 0}};
    for (const Expect& e : table) {
        SCOPED_TRACE(e.n);
        EXPECT_EQ(U16(slot(e.n) + 10), e.type);
        EXPECT_EQ(U16(slot(e.n) + 6), e.length);
        if (e.length == 0) {
            EXPECT_EQ(U32(slot(e.n) + 2), 0u) << "no position into the old heap";
        }
    }
    EXPECT_EQ(body(1), Bytes(40, 0x41));
    Bytes padded(90, 0);
    std::fill(padded.begin(), padded.begin() + 40, 0x42);
    EXPECT_EQ(body(2), padded);
    EXPECT_EQ(body(3), Bytes(90, 0x43)) << "longer bodies cut";
    // The word at byte 4 of a type 2005 body goes up by two, 7 to 9; OldBody in v1database.h takes
    // the same two off again.
    EXPECT_EQ(U16(body(4).data() + 4), 9);
    const Bytes w = body(9);
    ASSERT_EQ(w.size(), 3072u);
    for (unsigned k : {0u, 500u, 1023u}) EXPECT_EQ(U16(w.data() + 2 * k), wide[k]);
    for (unsigned k : {1024u, 1487u}) EXPECT_EQ(U16(w.data() + 2 * k), 0);
    for (unsigned k : {1488u, 1535u}) EXPECT_EQ(U16(w.data() + 2 * k), wide[1024 + k - 1488]);
    EXPECT_EQ(U16(slot(8)), 2);
    // Without "cvorg.ini" the defaults.
    const Bytes calls = body(25);
    // The names stand in zero-terminated fields of 25 bytes: eight in record 25 (200 bytes), so
    // byte 175 begins the last, and sixteen in record 26 (400 bytes), where the last begins at
    // 375.
    EXPECT_STREQ(reinterpret_cast<const char*>(calls.data() + 25), "Left Message");
    EXPECT_STREQ(reinterpret_cast<const char*>(calls.data() + 175), "Unused");
    const Bytes types = body(26);
    EXPECT_STREQ(reinterpret_cast<const char*>(types.data()), "Entertainment");
    EXPECT_STREQ(reinterpret_cast<const char*>(types.data() + 25), "Mileage");
    EXPECT_STREQ(reinterpret_cast<const char*>(types.data() + 50), "Lodging");
    EXPECT_STREQ(reinterpret_cast<const char*>(types.data() + 375), "Other");
}

// The master record names drive C:, the settings lie on F:; the shared who
// names load the user table, and the user record takes its mail setting.
TEST_F(RecordPhase, MasterRecordSettingsOnAnotherDriveAndTheUserTable) {
    const std::string c = dir.file("c"), f = dir.file("f");
    // The system directory exists on both drives, so the search has to pass over a C: directory
    // that lacks the settings files, not merely a missing one.
    std::filesystem::create_directories(c + "/CVORG");
    std::filesystem::create_directories(f + "/CVORG");
    setenv("CV_DRIVE_C", c.c_str(), 1);
    setenv("CV_DRIVE_F", f.c_str(), 1);
    {
        // The inner block closes the stream, so the text is on disk before the engine reads it.
        std::ofstream ini(f + "/CVORG/cvorg.ini");
        ini << "[CallStatus]\nStatus2=abcdefghijklmnopqrstuvwxyz0123\n[XMAIL]\nBOB=bob@post\n";
        Bytes def(4 + 248);
        for (unsigned i = 0; i < def.size(); ++i) def[i] = Pattern(i, 3);
        WriteFile(f + "/CVORG/cvosys.def", def);
    }
    Bytes master(1400, 0);
    for (unsigned i = 0; i < 546; ++i) master[i] = Pattern(i, 5);
    const char* sysdir = "C:\\CVORG";
    // The path is copied without its terminator; the zeros already in the buffer end it.
    std::memcpy(master.data() + 546, sysdir, std::strlen(sysdir));
    master[1328] = 0x04 | 0x01 | (2 << 3); // member check, guests; the 2-bit value 2
    // Entry i of the user table is spread over three arrays: an 8-byte name at 8 * i, a 16-bit
    // user number at 2560 + 2 * i and a 32-bit user record at 3072 + 4 * i.
    Bytes table(4608, 0);
    std::memcpy(table.data() + 8 * 1, "BOB", 3);
    Put16(table.data() + 2560 + 2 * 1, 2046); // entry 1's number becomes 1
    Put32(table.data() + 3072 + 4 * 1, 0xA1A2A3A4);
    std::memcpy(table.data() + 8 * 2, "EVE", 3);
    // The new record has room for 720 numbers of four bytes from byte 14762, which ends exactly at
    // its size of 17642; number 800 would land at 17962, past the end.
    Put16(table.data() + 2560 + 2 * 2, 800); // beyond the 720 users: not written
    Put32(table.data() + 3072 + 4 * 2, 0xB1B2B3B4);
    Bytes who(5250, 0);
    who[34] = 0x01; // item 0 present
    Bytes user(640, 0);
    std::memcpy(user.data(), "BOB", 3);
    Put16(user.data() + 378, 2046);
    user[386] = 0x03;
    // The user table is known by its record number 15, since its type 2001 is also that of the
    // filler records.
    std::map<uint32_t, Slot> s = {{1, {261, 2022, master, 0}},
                                  {2, {261, 2035, who, 0}},
                                  {3, {261, 2023, user, 0}},
                                  {15, {261, 2001, table, 0}}};
    ASSERT_EQ(run(true, s, 32), 0);
    EXPECT_TRUE(engine->MemberCheck());
    const Bytes m = body(1);
    ASSERT_EQ(m.size(), 22u);
    EXPECT_EQ(m[0], master[525]);
    EXPECT_EQ(U32(m.data() + 13), U32(master.data() + 538));
    // The old flag byte is 0x15; its low three bits stay here, and the 2-bit value above them
    // moves to the user record, checked at byte 500 below.
    EXPECT_EQ(m[20], 0x05);
    const Bytes w = body(2);
    ASSERT_EQ(w.size(), 17642u);
    EXPECT_EQ(U32(w.data() + 14762 + 4 * 1), 0xA1A2A3A4u);
    // Starts after number 1's place, so a stray write for the refused entry would show anywhere up
    // to the end.
    for (unsigned i = 14762 + 8; i < 17642; ++i) ASSERT_EQ(w[i], 0) << i;
    const Bytes u = body(3);
    ASSERT_EQ(u.size(), 952u);
    EXPECT_EQ(U16(u.data() + 498), 1);
    // The low two bits come from old byte 386 and the top two from the master record's 2-bit
    // value, here 2, which gives 0xB7 in all.
    EXPECT_EQ(u[500], 0x03 | 0x04 | 0x30 | (2 << 6));
    EXPECT_STREQ(reinterpret_cast<const char*>(u.data() + 580), "Address 1");
    EXPECT_STREQ(reinterpret_cast<const char*>(u.data() + 684 + 11), "FAX");
    EXPECT_EQ(U32(u.data() + 750), 8u);
    // The address is found under the user's own name, the "BOB" at the start of the old body, as
    // the key in the XMAIL section.
    EXPECT_STREQ(reinterpret_cast<const char*>(u.data() + 844), "bob@post");
    // Found on F:, used for "cvorg.ini" too.
    const Bytes calls = body(25);
    // The setting has 30 characters; the 25-byte field keeps 24 of them and the terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(calls.data() + 25)), "abcdefghijklmnopqrstuvwx");
    EXPECT_STREQ(reinterpret_cast<const char*>(calls.data()), "Talked");
    const Bytes def = body(30);
    ASSERT_EQ(def.size(), 248u);
    // The file's first four bytes are dropped and the rest is rearranged: new byte 21 comes from
    // file byte 88, and new byte 62 from file byte 25.
    EXPECT_EQ(def[0], Pattern(4, 3));
    EXPECT_EQ(def[21], Pattern(4 + 84, 3));
    EXPECT_EQ(def[62], Pattern(4 + 21, 3));
}

TEST_F(RecordPhase, AddressBookSkipsRecord33AndKeepsHeaderAndChainSound) {
    // Deleted: 20 -> 34 -> 33 -> 40 -> 0; record 33 is skipped.
    std::map<uint32_t, Slot> s = {{20, {2, 2001, {}, 34}}, {33, {2, 2001, {}, 40}},
                                  {34, {2, 2001, {}, 33}}, {40, {2, 2001, {}, 0}}};
    ASSERT_EQ(run(false, s, 52, 20), 0);
    ASSERT_EQ(slots(), 52u) << "one skipped, one added after old 49";
    const auto h = xlate::FixedHeader::Decode(gfl.data());
    // The slot added as new record 49 is a deleted one put at the head of the chain, ahead of
    // record 20.
    EXPECT_EQ(h.delHead, 49);
    int32_t live = 0, deleted = 0;
    // Four slots were deleted before; one is skipped and one added, so four of the 52 are deleted
    // again and 48 are live, and the header has to agree with the slots themselves.
    for (uint32_t n = 1; n <= slots(); ++n) (U16(slot(n)) == 2 ? deleted : live)++;
    EXPECT_EQ(h.delRecs, deleted);
    EXPECT_EQ(h.liveRecs, live);
    // Walk the chain: every link names a deleted slot, each once.
    std::vector<uint32_t> chain;
    // The bound of 100 ends the walk if the links form a loop, and the range check comes before
    // the slot is read.
    for (uint32_t at = uint32_t(h.delHead); at && chain.size() < 100; at = U32(slot(at) + 2)) {
        ASSERT_LE(at, slots());
        ASSERT_EQ(U16(slot(at)), 2) << at;
        chain.push_back(at);
    }
    // Links are renumbered with their records: old 34 is 33, the skipped 33 is bypassed, and old
    // 40 is 39.
    EXPECT_EQ(chain, (std::vector<uint32_t>{49, 20, 33, 39}));
    // Old 34..49 moved down one; old 50 is now 51.
    EXPECT_EQ(body(35), Bytes(8, uint8_t(36)));
    EXPECT_EQ(body(48), Bytes(8, uint8_t(49)));
    // Old 50 moves down one for the skipped record and up one for the added record, so it keeps
    // its number.
    EXPECT_EQ(body(50), Bytes(8, uint8_t(50)));
}

// Record 23 becomes the address customisation (3004): an address book's
// takes the body of its old record 30 (whose slot lies at file offset 368),
// a version 1 database's has none; record 30 itself is rebuilt (without
// "cvosys.def", no body).
TEST_F(RecordPhase, Record23OfAnAddressBookAndOfAVersion1Database) {
    Bytes custom(300);
    for (unsigned i = 0; i < custom.size(); ++i) custom[i] = Pattern(i, 9);
    std::map<uint32_t, Slot> s = {{23, {261, 2001, Bytes(40, 0x23), 0}}, {30, {261, 2026, custom, 0}}};
    // An address book needs at least 49 records here; the last test shows a shorter one refused.
    ASSERT_EQ(run(false, s, 49), 0);
    EXPECT_EQ(U16(slot(23) + 10), 3004);
    EXPECT_EQ(U16(slot(23) + 6), custom.size());
    EXPECT_EQ(body(23), custom);
    EXPECT_EQ(U16(slot(30) + 10), 2026);
    EXPECT_TRUE(body(30).empty());

    ASSERT_EQ(run(true, s, 49), 0);
    EXPECT_EQ(U16(slot(23) + 10), 3004);
    EXPECT_EQ(U32(slot(23) + 2), 0u);
    EXPECT_TRUE(body(23).empty());
}

TEST_F(RecordPhase, DamagedGeneralFiles) {
    // A body that runs past the file, a short slot, an address book without record 49.
    std::map<uint32_t, Slot> s;
    // A sound run first leaves valid old files, which are then damaged one at a time.
    ASSERT_EQ(run(true, s, 5), 0);
    const Bytes mvl = ReadFile(oldBase() + ".mvl");
    Bytes v = mvl;
    Put16(v.data() + kOldHeapHeader, 60000); // the first block's stored length
    WriteFile(oldBase() + ".mvl", v);
    // A separate engine is used because run() would write the old files afresh and undo the
    // damage.
    xlate::CVTranslateV10 e(oldBase(), newBase(), nullptr);
    ASSERT_EQ(e.allocateBuffer(), 0);
    EXPECT_EQ(e.translateMiscRecords(), 107);
    // The heap is put right before the slots are cut, so the second failure can come from the
    // short slot alone.
    WriteFile(oldBase() + ".mvl", mvl);
    Bytes m = ReadFile(oldBase() + ".mfl");
    // Five bytes fewer leave the fifth slot with 7 of its 12 bytes.
    m.resize(m.size() - 5);
    WriteFile(oldBase() + ".mfl", m);
    EXPECT_EQ(e.translateMiscRecords(), 107);
    EXPECT_EQ(run(false, s, 40), 107);
}

} // namespace
} // namespace xltest
