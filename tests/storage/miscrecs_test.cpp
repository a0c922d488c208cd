// Generic records over the general-record store: the conversion hooks and
// their byte-exact stored form, reading empty, short and oversized bodies, the
// lock rules of writing, record-number tables and the custom-field table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/storage/filepair.h"
#include "db/storage/miscrecs.h"
#include "db/storage/recmgr.h"
#include "tests/storage/storage_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Googletest builds a new fixture object for each test, so a test starts from a store created in
// SetUp and sees no records of another test. If creating it fails, the fatal assertion makes
// googletest skip the test body.
class MiscRecsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVFileSpec spec(dir.file("org").c_str());
        ASSERT_EQ(store().Create(&spec, CVFile::kShareDenyNone, 6), 0);
    }
    NBRecordMgr& store() { return db.GetRecordMgr(); }
    // The three helpers below go to the store directly, not through a record object. A test can
    // therefore check what a record class wrote, or plant a body that the class would not write
    // itself.
    int32_t alloc(eRecTypes type) { return storagetest::allocRecord(store(), type); }
    void put(int32_t rec, const Bytes& data) { storagetest::putBody(store(), rec, data); }
    Bytes body(int32_t rec) { return storagetest::storedBody(store(), rec); }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    // Members are destroyed in reverse order, so the database goes first, while the error manager
    // whose address it was given and the temporary directory still exist. Keep it declared last.
    NBDatabase db{&errors, nullptr};
};

// A record whose memory form differs from its stored form: a padded struct in
// memory, 12 packed little-endian bytes on disk (a at 0, b at 2, name at 6).
struct Sample {
    // With the usual four-byte alignment of b, two padding bytes follow a, b sits at offset 4 and
    // the struct takes 16 bytes. Copying it straight to disk would not give the 12-byte form.
    uint16_t a = 0;
    uint32_t b = 0;
    char name[6] = {};
};

// Supplies its own disk buffer and converts field by field between it and native. The counters let
// a test check that each buffer handed out is also given back.
class SampleRecord : public CVGenericRecord {
public:
    static constexpr unsigned short kDiskBytes = 12;
    // The base is constructed before native, so it can take the address here but must not read
    // through it yet. The initializers of native run afterwards.
    SampleRecord(NBDatabase& db, int32_t rec)
        : CVGenericRecord(db, 2040, rec, &native, sizeof native, 1) {}
    unsigned short GetIoLength(unsigned short) override { return kDiskBytes; }
    // Maps a stored length back to the length in memory: 12 becomes sizeof(Sample). Another stored
    // length has no matching struct and gives 0.
    unsigned short GetRealLength(unsigned short io) override {
        return io == kDiskBytes ? sizeof(Sample) : 0;
    }
    // The buffer is a member, so it stays owned by the record and one object uses the same 12
    // bytes for each conversion. DisposeDiskBuffer therefore frees nothing and just checks that
    // the same pointer comes back.
    CVError MakeDiskBuffer(unsigned char** buf, unsigned short* size) override {
        ++made;
        *buf = disk;
        *size = kDiskBytes;
        return 0;
    }
    void DisposeDiskBuffer(unsigned char* buf, unsigned short) override {
        EXPECT_EQ(buf, disk);
        ++disposed;
    }
    void ClearNative() override { native = Sample{}; }
    void DiskToNative(unsigned char* buf, unsigned short length) override {
        // A failed ASSERT leaves just this function, with native unchanged; the caller carries on.
        ASSERT_EQ(length, kDiskBytes);
        native.a = nble::U16(buf);
        // Offset 2 is the packed position. In memory b lies further on, which is why the fields
        // are converted one by one.
        native.b = nble::U32(buf + 2);
        std::memcpy(native.name, buf + 6, 6);
        // The stored name may fill all six bytes without a terminator. Forcing one here keeps
        // native.name a valid C string, at the cost of its sixth byte.
        native.name[5] = 0;
    }
    void NativeToDisk(unsigned char* buf, unsigned short length) override {
        ASSERT_EQ(length, kDiskBytes);
        nble::Put16(buf, native.a);
        nble::Put32(buf + 2, native.b);
        std::memcpy(buf + 6, native.name, 6);
    }
    Sample native;
    unsigned char disk[kDiskBytes] = {};
    int made = 0;
    int disposed = 0;
};

// An in-place conversion that is its own inverse, counting its calls.
class XorRecord : public CVGenericRecord {
public:
    XorRecord(NBDatabase& db, int32_t rec, unsigned char* buf, unsigned short size, int convertBack)
        : CVGenericRecord(db, 2040, rec, buf, size, convertBack) {}
    // Just this direction is overridden; the inherited NativeToDisk is relied on to call it. That
    // works because applying the same XOR twice restores a byte: 1 becomes 0x5B, then 1 again.
    void DiskToNative(unsigned char* buf, unsigned short length) override {
        ++conversions;
        for (unsigned i = 0; i < length; ++i) buf[i] ^= 0x5A;
    }
    int conversions = 0;
};

TEST_F(MiscRecsTest, SeparateDiskFormIsLittleEndianAtItsOffsets) {
    int32_t rec = alloc(2040);
    SampleRecord out(db, rec);
    out.native.a = 0x1234;
    out.native.b = 0x89ABCDEF;
    std::strcpy(out.native.name, "Label");
    // Write needs the update lock to be held already; it does not take one itself.
    ASSERT_EQ(out.Lock(eLockUpdate, 1), 0);
    ASSERT_EQ(out.Write(), 0);
    EXPECT_EQ(body(rec), (Bytes{0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 'L', 'a', 'b', 'e', 'l', 0}));
    EXPECT_EQ(out.native.a, 0x1234); // converted back from the disk form
    EXPECT_EQ(out.made, out.disposed);

    SampleRecord in(db, rec);
    unsigned short got = 0;
    // The length asked for is the one in memory, not the 12 bytes on disk. GetIoLength turns it
    // into 12 for the read, and GetRealLength turns 12 back into the value reported in got.
    ASSERT_EQ(in.Read(eLockNone, sizeof(Sample), &got), 0);
    EXPECT_EQ(got, sizeof(Sample)); // the in-memory length of what was read
    EXPECT_EQ(in.native.a, 0x1234);
    EXPECT_EQ(in.native.b, 0x89ABCDEFu);
    EXPECT_STREQ(in.native.name, "Label");
    EXPECT_EQ(in.made, 1);
    EXPECT_EQ(in.disposed, 1);
}

TEST_F(MiscRecsTest, InPlaceConversionIsUndoneAfterWriting) {
    int32_t rec = alloc(2040);
    unsigned char buf[4] = {1, 2, 3, 4};
    XorRecord r(db, rec, buf, sizeof buf, 1);
    ASSERT_EQ(r.Lock(eLockUpdate, 1), 0);
    ASSERT_EQ(r.Write(), 0);
    EXPECT_EQ(body(rec), (Bytes{1 ^ 0x5A, 2 ^ 0x5A, 3 ^ 0x5A, 4 ^ 0x5A}));
    EXPECT_EQ(r.conversions, 2); // NativeToDisk runs DiskToNative, then back
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(store().HowLockedRec(rec), 0); // the write gives the locks back

    // Without the convert-back flag the buffer keeps the stored form.
    XorRecord raw(db, rec, buf, sizeof buf, 0);
    ASSERT_EQ(raw.Lock(eLockUpdate, 1), 0);
    ASSERT_EQ(raw.Write(), 0);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1 ^ 0x5A, 2 ^ 0x5A, 3 ^ 0x5A, 4 ^ 0x5A}));
}

// The body of a newly allocated record is empty, so an empty body afterwards shows that the
// refused write stored nothing. The buffer must also hold its unconverted bytes, whether or not a
// conversion had begun.
TEST_F(MiscRecsTest, WriteWithoutUpdateLockIsRefusedAndImageRestored) {
    int32_t rec = alloc(2040);
    unsigned char buf[3] = {7, 8, 9};
    XorRecord r(db, rec, buf, sizeof buf, 1);
    EXPECT_EQ(r.Write(), cverr::kWrongState);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{7, 8, 9}));
    EXPECT_TRUE(body(rec).empty());
}

TEST_F(MiscRecsTest, EmptyBodyReadsAsClearedRecord) {
    int32_t rec = alloc(2004);
    unsigned char bits[90];
    std::memset(bits, 0xAA, sizeof bits);
    CVMiscRecordNoSwap mail(db, 2004, rec, bits, sizeof bits, 1);
    // Starts at a value other than 0 so that the 0 checked below must come from Read.
    unsigned short got = 99;
    ASSERT_EQ(mail.Read(eLockNone, &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(Bytes(bits, bits + 90), Bytes(90, 0));
    std::memset(bits, 0xAA, sizeof bits);
    // An empty body is accepted here although 90 bytes are asked for. The rule that the length
    // must match applies to bodies that hold something.
    ASSERT_EQ(mail.Read(eLockNone, 90, &got), 0);
    EXPECT_EQ(Bytes(bits, bits + 90), Bytes(90, 0));
}

TEST_F(MiscRecsTest, MiscRecordIsStoredAsHeld) {
    int32_t rec = alloc(2024);
    unsigned char labels[200];
    // The product is cut to one byte, so index 37 gives 259 - 256 = 3. As 7 is odd, the 200 values
    // all differ, and a shifted or repeated byte would show.
    for (unsigned i = 0; i < sizeof labels; ++i) labels[i] = static_cast<unsigned char>(i * 7);
    CVMiscRecordNoSwap out(db, 2024, rec, labels, sizeof labels, 1);
    ASSERT_EQ(out.Lock(eLockUpdate, 1), 0);
    ASSERT_EQ(out.Write(), 0);
    EXPECT_EQ(body(rec), Bytes(labels, labels + 200));

    unsigned char back[200] = {};
    CVMiscRecordNoSwap in(db, 2024, rec, back, sizeof back, 1);
    unsigned short got = 0;
    ASSERT_EQ(in.Read(eLockNone, &got), 0);
    EXPECT_EQ(got, 200);
    EXPECT_EQ(std::memcmp(back, labels, 200), 0);
}

TEST_F(MiscRecsTest, BodiesOfTheWrongSize) {
    int32_t rec = alloc(2024);
    put(rec, Bytes(150, 0x11));
    // Guard bytes behind the buffer show that nothing is written past it.
    unsigned char buf[100 + 8];
    std::memset(buf, 0xEE, sizeof buf);
    CVMiscRecordNoSwap small(db, 2024, rec, buf, 100, 1);
    unsigned short got = 0;
    // Without a length the buffer size is the limit: 150 stored bytes do not fit in 100.
    EXPECT_EQ(small.Read(eLockNone, &got), cverr::kBufferTooSmall);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(sizeof buf, 0xEE));
    EXPECT_EQ(store().HowLockedRec(rec), 0);

    // A body longer or shorter than the length asked for is damaged, in
    // every lock mode: nothing is read into the buffer and no lock stays.
    unsigned char big[200];
    std::memset(big, 0xEE, sizeof big);
    CVMiscRecordNoSwap large(db, 2024, rec, big, sizeof big, 1);
    for (eLockModes mode : {eLockNone, eLockShared, eLockUpdate}) {
        SCOPED_TRACE(mode);
        // Here 100 fits the buffer, so the error is about the body: 150 stored bytes do not match
        // the 100 asked for.
        EXPECT_EQ(small.Read(mode, 100, &got), cverr::kDamaged208) << "longer";
        EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(sizeof buf, 0xEE));
        EXPECT_EQ(store().HowLockedRec(rec), 0);
        EXPECT_EQ(large.Read(mode, 200, &got), cverr::kDamaged208) << "shorter";
        EXPECT_EQ(Bytes(big, big + sizeof big), Bytes(sizeof big, 0xEE));
        EXPECT_EQ(store().HowLockedRec(rec), 0);
    }
    // The length it holds reads.
    ASSERT_EQ(large.Read(eLockNone, 150, &got), 0);
    EXPECT_EQ(got, 150);
    EXPECT_EQ(Bytes(big, big + 150), Bytes(150, 0x11));
    // A length beyond the buffer is refused before anything is read.
    EXPECT_EQ(small.Read(eLockNone, 101, &got), cverr::kBufferTooSmall);
}

TEST_F(MiscRecsTest, ReadKeepsTheLockAskedForAndUnlockReleasesEachLevel) {
    int32_t rec = alloc(2024);
    unsigned char buf[10] = {};
    CVMiscRecordNoSwap r(db, 2024, rec, buf, sizeof buf, 1);
    unsigned short got = 0;
    EXPECT_EQ(r.Read(eLockExclusive, &got), cverr::kIllegalArgument);
    // The body is still empty, yet the read succeeds and the update lock stays. HowLockedRec
    // reports 2 for update, 1 for shared and 0 for none.
    ASSERT_EQ(r.Read(eLockUpdate, &got), 0);
    EXPECT_EQ(store().HowLockedRec(rec), 2);
    ASSERT_EQ(r.Lock(eLockShared, 1), 0);
    ASSERT_EQ(r.Lock(eLockShared, 1), 0);
    // Held at this point are the update lock and two shared levels. This call drops update and one
    // shared level, leaving 1; the next call drops the last.
    ASSERT_EQ(r.Unlock(), 0); // update and one read level
    EXPECT_EQ(store().HowLockedRec(rec), 1);
    ASSERT_EQ(r.Unlock(), 0);
    EXPECT_EQ(store().HowLockedRec(rec), 0);
    EXPECT_EQ(r.Unlock(), 0); // nothing held: nothing to do
}

TEST_F(MiscRecsTest, CreateClearsAndWrites) {
    int32_t rec = alloc(2039);
    unsigned char rights[90];
    std::memset(rights, 0x33, sizeof rights);
    CVMiscRecordNoSwap r(db, 2039, rec, rights, sizeof rights, 1);
    ASSERT_EQ(r.Lock(eLockUpdate, 1), 0);
    // Create writes the cleared record at its full size, so the body is 90 zero bytes and not an
    // empty one. Like Write, it runs here under an update lock.
    ASSERT_EQ(r.Create(), 0);
    EXPECT_EQ(body(rec), Bytes(90, 0));
}

TEST_F(MiscRecsTest, RecordNumberTableRoundTrip) {
    int32_t rec = alloc(2021);
    std::vector<int32_t> table(720);
    // Mixes zero, negative and large positive numbers so that sign and byte order are both tested.
    // The largest product, 719 * 100003 = 71902157, still fits in 32 bits.
    for (int i = 0; i < 720; ++i) table[i] = i % 3 == 0 ? -i : i * 100003;
    CVRecNumTableRecord t(db);
    // The table object is built without a record number and gets it with each call, so the lock is
    // taken through the store. Write releases it, as the check below shows.
    ASSERT_EQ(store().LockRec(rec, eLockUpdate, 1), 0);
    ASSERT_EQ(t.Write(rec, table.data(), 2880), 0);
    EXPECT_EQ(store().HowLockedRec(rec), 0);
    Bytes raw = body(rec);
    ASSERT_EQ(raw.size(), 2880u);
    for (int i = 0; i < 720; ++i)
        ASSERT_EQ(static_cast<int32_t>(nble::U32(&raw[4 * i])), table[i]) << i;

    // 7 does not occur in the table, so an entry that Read left alone would fail the comparison.
    std::vector<int32_t> back(720, 7);
    unsigned short got = 0;
    ASSERT_EQ(t.Read(rec, back.data(), 2880, eLockNone, &got), 0);
    EXPECT_EQ(got, 2880);
    EXPECT_EQ(back, table);
    EXPECT_EQ(t.RecNo(), rec);
}

TEST_F(MiscRecsTest, DamagedRecordNumberTables) {
    int32_t rec = alloc(2021);
    CVRecNumTableRecord t(db);
    // The reads below are given 400 bytes, which is 100 numbers. The 101st is a guard that must
    // keep its value.
    std::vector<int32_t> buf(101, 0x0BADF00D);
    unsigned short got = 0;

    put(rec, Bytes(2880, 1)); // longer than the caller's 100 numbers
    EXPECT_EQ(t.Read(rec, buf.data(), 400, eLockNone, &got), cverr::kBufferTooSmall);
    EXPECT_EQ(buf, std::vector<int32_t>(101, 0x0BADF00D));

    put(rec, Bytes(7, 2)); // a ragged length is handed over as it is
    ASSERT_EQ(t.Read(rec, buf.data(), 400, eLockNone, &got), 0);
    EXPECT_EQ(got, 7);
    // The first four of the seven bytes fill this number completely. The other three reach into
    // buf[1], which is not checked.
    EXPECT_EQ(buf[0], 0x02020202);
    EXPECT_EQ(buf[100], 0x0BADF00D);

    put(rec, Bytes{}); // empty: every number 0
    ASSERT_EQ(t.Read(rec, buf.data(), 400, eLockNone, &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(buf[99], 0);
    EXPECT_EQ(buf[100], 0x0BADF00D);
}

// Adds records until the custom-field table has the fixed number under which CVCustomFieldTable
// looks for it.
class CustomFieldTest : public MiscRecsTest {
protected:
    void SetUp() override {
        MiscRecsTest::SetUp();
        // Records 1..28, so that the table lands at its own number.
        for (int32_t i = 1; i <= CVCustomFieldTable::kRecNo; ++i)
            ASSERT_EQ(alloc(i == CVCustomFieldTable::kRecNo ? 3002 : 2040), i);
    }
    std::string label(const CVCustomFieldTable& t, short g, short f) {
        char out[CVCustomFieldTable::kLabelBytes];
        EXPECT_EQ(t.GetLabel(g, f, out), 0);
        return out;
    }
    // Offset of an entry: 12 fields a group, 15 bytes a field, made of the in-use byte and 14
    // label bytes. Group 7, field 11 gives 95 * 15 = 1425, and that entry ends at 1440, the table
    // size.
    static size_t at(short g, short f) { return (size_t(g) * 12 + size_t(f)) * 15; }
};

TEST_F(CustomFieldTest, LabelsAreSetAndCut) {
    CVCustomFieldTable t(db);
    EXPECT_EQ(label(t, 0, 0), "Unused");
    struct Case {
        const char* set;
        const char* want;
        bool inUse;
    } cases[] = {
        {"Birthday", "Birthday", true},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLM", true}, // 20 characters keep 13
        {"ABCDEFGHIJKLM", "ABCDEFGHIJKLM", true},
        {"\xC9t\xE9", "\xC9t\xE9", true}, // CP1252 bytes pass unchanged
        {"", "Unused", false},
        {nullptr, "Unused", false},
    };
    for (const Case& c : cases) {
        // This label is cut to 13 characters and so fills the entry. Bytes left behind by the
        // shorter label set next would then be found by the padding check.
        ASSERT_EQ(t.SetLabel(3, 5, "previous label"), 0);
        ASSERT_EQ(t.SetLabel(3, 5, c.set), 0);
        EXPECT_EQ(label(t, 3, 5), c.want) << (c.set ? c.set : "null");
        EXPECT_EQ(t.InUse(3, 5), c.inUse);
        const unsigned char* e = t.Table() + at(3, 5);
        EXPECT_EQ(e[0], c.inUse ? 1 : 0);
        // The label is zero-padded to its width: nothing of the old one stays.
        size_t n = c.inUse ? std::strlen(c.want) : 0;
        for (size_t i = 1 + n; i < 15; ++i) EXPECT_EQ(e[i], 0) << i;
    }
    // A short output buffer gets what fits.
    ASSERT_EQ(t.SetLabel(7, 11, "Anniversary"), 0);
    char out[5];
    // Five bytes hold four characters and the terminator.
    ASSERT_EQ(t.GetLabel(7, 11, out, sizeof out), 0);
    EXPECT_STREQ(out, "Anni");
}

TEST_F(CustomFieldTest, IndexesOutOfRangeAreRefused) {
    CVCustomFieldTable t(db);
    // Valid groups are 0 to 7 and fields 0 to 11. Field 12 of group 0 would land on offset 180,
    // the first entry of group 1, so checking the offset against the table size alone would miss
    // it.
    const short bad[][2] = {{-1, 0}, {8, 0}, {0, -1}, {0, 12}, {-32768, 32767}};
    for (auto& b : bad) {
        // Starts non-empty, so the empty string below shows that GetLabel clears the output even
        // when it refuses the indexes.
        char out[14] = "x";
        EXPECT_EQ(t.GetLabel(b[0], b[1], out), cverr::kIllegalArgument);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(t.SetLabel(b[0], b[1], "Label"), cverr::kIllegalArgument);
        EXPECT_FALSE(t.InUse(b[0], b[1]));
    }
    EXPECT_EQ(Bytes(t.Table(), t.Table() + 1440), Bytes(1440, 0));
    unsigned char fields[504];
    EXPECT_EQ(t.Validate(8, fields, sizeof fields), cverr::kIllegalArgument);
    EXPECT_EQ(t.Validate(-1, fields, sizeof fields), cverr::kIllegalArgument);
    // A group needs 12 * 42 = 504 bytes, so 503 is one too few.
    EXPECT_EQ(t.Validate(0, fields, 503), cverr::kIllegalArgument);
    EXPECT_EQ(t.Validate(0, nullptr, 504), cverr::kIllegalArgument);
}

TEST_F(CustomFieldTest, TableIsWrittenAndReadBackEqual) {
    CVCustomFieldTable t(db);
    ASSERT_EQ(t.SetLabel(0, 0, "First"), 0);
    ASSERT_EQ(t.SetLabel(7, 11, "Last"), 0);
    // Exactly 13 characters: the label fills bytes 1 to 13 of its entry, and byte 14 must remain
    // the zero terminator.
    ASSERT_EQ(t.SetLabel(4, 6, "Middle field!"), 0);
    ASSERT_EQ(t.Lock(eLockUpdate, 1), 0);
    ASSERT_EQ(t.Write(), 0);
    Bytes raw = body(CVCustomFieldTable::kRecNo);
    ASSERT_EQ(raw, Bytes(t.Table(), t.Table() + 1440));
    EXPECT_EQ(raw[at(7, 11)], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&raw[at(7, 11) + 1])), "Last");
    EXPECT_EQ(raw[at(4, 6) + 14], 0);

    CVCustomFieldTable back(db);
    unsigned short got = 0;
    ASSERT_EQ(back.Read(eLockNone, &got), 0);
    EXPECT_EQ(got, 1440);
    EXPECT_EQ(Bytes(back.Table(), back.Table() + 1440), raw);
    EXPECT_EQ(label(back, 4, 6), "Middle field!");
    EXPECT_EQ(label(back, 4, 7), "Unused");
}

TEST_F(CustomFieldTest, DamagedTablesFromDisk) {
    CVCustomFieldTable t(db);
    unsigned short got = 0;

    // No terminators anywhere and in-use bytes that are not 1: every label
    // is cut at its width.
    put(CVCustomFieldTable::kRecNo, Bytes(1440, 'X'));
    ASSERT_EQ(t.Read(eLockNone, &got), 0);
    EXPECT_EQ(label(t, 7, 11), std::string(13, 'X'));
    // An in-use byte of 'X' counts as in use: nonzero is enough, though SetLabel stores 1.
    EXPECT_TRUE(t.InUse(0, 0));

    // In-use byte 0 with label bytes left behind: "Unused".
    Bytes stale(1440, 0);
    std::memcpy(&stale[at(2, 3) + 1], "Old", 3);
    put(CVCustomFieldTable::kRecNo, stale);
    ASSERT_EQ(t.Read(eLockNone, &got), 0);
    EXPECT_EQ(label(t, 2, 3), "Unused");

    // A short or long body is damaged: 208, and no label of it is believed.
    for (size_t n : {size_t(15), size_t(1439), size_t(1441), size_t(2000)}) {
        // Puts something in the table first, so the zeros expected below prove that the failed
        // read cleared it. The plain records above keep their buffer untouched on the same error.
        ASSERT_EQ(t.SetLabel(1, 1, "Before"), 0);
        put(CVCustomFieldTable::kRecNo, Bytes(n, 1));
        EXPECT_EQ(t.Read(eLockNone, &got), cverr::kDamaged208) << n;
        EXPECT_EQ(Bytes(t.Table(), t.Table() + 1440), Bytes(1440, 0)) << n;
    }
    // A table of the right length reads.
    Bytes table(1440, 0);
    table[at(0, 1)] = 1;
    std::memcpy(&table[at(0, 1) + 1], "Phone", 5);
    put(CVCustomFieldTable::kRecNo, table);
    ASSERT_EQ(t.Read(eLockNone, &got), 0);
    EXPECT_EQ(label(t, 0, 1), "Phone");

    // Empty: every field unused.
    put(CVCustomFieldTable::kRecNo, Bytes{});
    // The table still holds "Phone" from the read before, so the zeros must come from this one.
    ASSERT_EQ(t.Read(eLockNone, &got), 0);
    EXPECT_EQ(Bytes(t.Table(), t.Table() + 1440), Bytes(1440, 0));
}

TEST_F(CustomFieldTest, ValidateCopiesTheGroupsInUseBytes) {
    CVCustomFieldTable t(db);
    for (short f : {0, 4, 11}) ASSERT_EQ(t.SetLabel(3, f, "Used"), 0);
    // If Validate read the wrong group, this label would set the byte at offset 42, where field 1
    // of group 3 must give 0.
    ASSERT_EQ(t.SetLabel(2, 1, "Other group"), 0);
    unsigned char fields[504];
    // The filler is neither 0 nor 1, so the check shows that Validate writes the flag of unused
    // fields too and leaves the other 41 bytes of each field alone.
    std::memset(fields, 0x77, sizeof fields);
    ASSERT_EQ(t.Validate(3, fields, sizeof fields), 0);
    for (unsigned f = 0; f < 12; ++f) {
        EXPECT_EQ(fields[f * 42], (f == 0 || f == 4 || f == 11) ? 1 : 0) << f;
        for (unsigned i = 1; i < 42; ++i) ASSERT_EQ(fields[f * 42 + i], 0x77); // texts untouched
    }
}

} // namespace
