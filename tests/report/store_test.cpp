// The record store: where it moves to its file, what it reads back there,
// inserts inside and past the end, sorting, and failures that keep records.
#include "report_support.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace cvreport;

namespace {

// Checks a store of fixed-size records that holds them in memory and moves them to a temporary
// file once they would reach 65,500 bytes. The tests build patterned records, insert them and
// compare what Get returns with what went in, in the larger tests through a plain vector kept in
// step as the model. Init sets the record size before the first insert, and Insert with -1 appends
// and returns the new index. The last test uses no store and checks the packed bytes of the index
// records.
class Store : public reporttest::HostFixture {};

// The first four bytes are overwritten with the key itself, which ByKey reads back; the rest is a
// pattern that also depends on the salt. Key 1 with salt 0 gives 131 + 4 * 29 = 247 at byte 4.
std::vector<uint8_t> Rec(uint16_t size, uint32_t key, uint32_t salt) {
    std::vector<uint8_t> r(size);
    for (uint16_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>((key * 131 + salt * 7 + i * 29) & 0xFF);
    std::memcpy(r.data(), &key, 4);
    return r;
}

TEST_F(Store, SpillsWhenTheBlockWouldReachTheSegmentAndReadsBackUnchanged) {
    // Each spill count is the first whose total reaches 65,500: 2047 * 32 = 65,504, 2340 * 28 =
    // 65,520 and 2978 * 22 = 65,516. One record fewer stays below it, as 2046 * 32 = 65,472 does.
    struct Case { uint16_t size; int spillAt; } cases[] = {{32, 2047}, {28, 2340}, {22, 2978}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        RecordStore s;
        s.Init(c.size);
        std::vector<std::vector<uint8_t>> model;
        for (int i = 0; i < c.spillAt + 50; ++i) {
            auto r = Rec(c.size, i, 1);
            ASSERT_EQ(s.Insert(-1, r.data()), i);
            model.push_back(r);
            // The record that makes the block reach 65,500 bytes moves the store to its file.
            EXPECT_EQ(s.InFile(), i + 1 >= c.spillAt) << "after record " << i + 1;
        }
        EXPECT_EQ(TempFiles(), 1u);
        // Inserts inside and past the end in file mode.
        auto mid = Rec(c.size, 99999, 2);
        ASSERT_EQ(s.Insert(10, mid.data()), 10);
        model.insert(model.begin() + 10, mid);
        auto far = Rec(c.size, 77777, 3);
        // Four places past the next free index, so the store has to make four zero records first
        // and the count grows by five.
        int32_t at = s.Count() + 4;
        ASSERT_EQ(s.Insert(at, far.data()), at);
        for (int k = 0; k < 4; ++k) model.push_back(std::vector<uint8_t>(c.size, 0));
        model.push_back(far);
        auto put = Rec(c.size, 55555, 4);
        ASSERT_NE(s.Put(3, put.data()), nullptr);
        model[3] = put;
        ASSERT_EQ(s.Count(), static_cast<int32_t>(model.size()));
        for (size_t i = 0; i < model.size(); ++i) {
            const uint8_t* r = s.Get(static_cast<int32_t>(i));
            ASSERT_NE(r, nullptr) << i;
            ASSERT_EQ(std::memcmp(r, model[i].data(), c.size), 0) << "record " << i;
        }
        EXPECT_EQ(s.Get(-1), nullptr);
        EXPECT_EQ(s.Get(s.Count()), nullptr);
        // Put only replaces a record that exists; at the index Count() it returns null instead of
        // appending.
        EXPECT_EQ(s.Put(s.Count(), put.data()), nullptr);
        s.Empty();
        EXPECT_EQ(s.Count(), 0);
        EXPECT_FALSE(s.InFile());
        EXPECT_EQ(TempFiles(), 0u) << "emptying deletes the file";
    }
}

TEST_F(Store, InsertPastTheEndInMemoryZeroFillsTheGap) {
    RecordStore s;
    s.Init(32);
    auto a = Rec(32, 1, 0), b = Rec(32, 2, 0), c = Rec(32, 3, 0);
    s.Insert(-1, a.data());
    s.Insert(-1, b.data());
    ASSERT_EQ(s.Insert(5, c.data()), 5);
    ASSERT_EQ(s.Count(), 6);
    for (int i = 2; i <= 4; ++i)
        for (int k = 0; k < 32; ++k) EXPECT_EQ(s.Get(i)[k], 0);
    EXPECT_EQ(std::memcmp(s.Get(5), c.data(), 32), 0);
    EXPECT_EQ(std::memcmp(s.Get(1), b.data(), 32), 0);
    // An insert past the end that itself passes the limit spills.
    RecordStore t;
    t.Init(32);
    // Inserting at 2046 into an empty store makes 2047 records, 65,504 bytes, so this single call
    // both fills the gap and spills.
    ASSERT_EQ(t.Insert(2046, c.data()), 2046);
    EXPECT_TRUE(t.InFile());
    EXPECT_EQ(std::memcmp(t.Get(2046), c.data(), 32), 0);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(t.Get(1000)[k], 0);
}

TEST_F(Store, SpillThatCannotMakeItsFileKeepsTheRecordsInMemory) {
    RecordStore s;
    s.Init(32);
    // One record short of the spill. The temporary vector dies at the end of the statement, so the
    // later comparison holds only if the store took its own copy.
    for (int i = 0; i < 2046; ++i) ASSERT_EQ(s.Insert(-1, Rec(32, i, 0).data()), i);
    // The next append has to spill, and a directory that does not exist makes creating the file
    // fail. Insert then answers -1 and the count stays at 2046.
    setenv("TMPDIR", tmp->file("no/such/dir").c_str(), 1);
    EXPECT_EQ(s.Insert(-1, Rec(32, 5000, 0).data()), -1);
    setenv("TMPDIR", tmp->file("temp").c_str(), 1);
    EXPECT_FALSE(s.InFile());
    ASSERT_EQ(s.Count(), 2046);
    for (int i = 0; i < 2046; ++i) ASSERT_EQ(std::memcmp(s.Get(i), Rec(32, i, 0).data(), 32), 0);
}

// Compares instead of subtracting, because an unsigned difference would wrap and give the wrong
// sign. The keys are copied out since a record's bytes need not be aligned for a 32-bit read.
int ByKey(const void* a, const void* b) {
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y ? -1 : x > y ? 1 : 0;
}

TEST_F(Store, SortMatchesStableSortOnDistinctKeysInMemoryAndInTheFile) {
    std::mt19937 rng(36);
    for (int n : {0, 1, 2, 3, 17, 500, 3000}) {
        SCOPED_TRACE(n);
        std::vector<uint32_t> keys(n);
        // The step of 7 keeps the keys distinct, so there is only one right order and the result
        // can be compared with a stable sort whether or not Sort is stable.
        for (int i = 0; i < n; ++i) keys[i] = static_cast<uint32_t>(i * 7 + 3);
        std::shuffle(keys.begin(), keys.end(), rng);
        RecordStore s;
        s.Init(28);
        std::vector<std::vector<uint8_t>> model;
        for (uint32_t k : keys) {
            // The salt follows the key, so a sort that moved keys without the rest of their
            // records would fail the byte comparison.
            model.push_back(Rec(28, k, k % 5));
            s.Insert(-1, model.back().data());
        }
        // Only the size 3000 passes the limit, at 84,000 bytes, so it alone sorts in the file.
        EXPECT_EQ(s.InFile(), n >= 2340);
        s.Sort(ByKey);
        std::stable_sort(model.begin(), model.end(),
                         [](const auto& a, const auto& b) { return ByKey(a.data(), b.data()) < 0; });
        for (int i = 0; i < n; ++i) ASSERT_EQ(std::memcmp(s.Get(i), model[i].data(), 28), 0) << i;
    }
    // Sorted, reversed and all-equal inputs end ordered too.
    for (int pattern = 0; pattern < 3; ++pattern) {
        RecordStore s;
        s.Init(22);
        for (int i = 0; i < 300; ++i) {
            uint32_t k = pattern == 0 ? i : pattern == 1 ? 300 - i : 9;
            s.Insert(-1, Rec(22, k, 0).data());
        }
        s.Sort(ByKey);
        // Neighbours may compare equal, as they do when every key is 9, so the check is for not
        // greater.
        for (int i = 1; i < 300; ++i) EXPECT_LE(ByKey(s.Get(i - 1), std::vector<uint8_t>(s.Get(i), s.Get(i) + 22).data()), 0);
    }
}

TEST(StoreRecords, IndexRecordsHaveTheirBytesInPlace) {
    data_entry e;
    e.section = 0x0102; e.blockKey = 0x0304; e.renderKind = 5; e.group = 'K';
    e.left = -2; e.top = 0x01020304; e.right = 7; e.bottom = 8; e.firstLine = 9;
    e.offset = 0x0A0B0C0D; e.bytes = 0x1112; e.serial = 0x1314;
    uint8_t b[32];
    e.Pack(b);
    // Little-endian with no padding: left takes four bytes from offset 6, so -2 shows as FE FF FF
    // FF, and the fields add up to 32 bytes.
    const uint8_t expect[32] = {0x02, 0x01, 0x04, 0x03, 5, 'K', 0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 7, 0, 0, 0,
                                8, 0, 0, 0, 9, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0x12, 0x11, 0x14, 0x13};
    EXPECT_EQ(std::memcmp(b, expect, 32), 0);
    data_entry back = data_entry::Unpack(b);
    EXPECT_EQ(back.left, -2);
    EXPECT_EQ(back.offset, 0x0A0B0C0D);
    block_record r;
    r.page = 1; r.section = 2; r.blockKey = 25025; r.left = 3; r.top = 4; r.right = 5; r.bottom = 6;
    r.date = un_date_time::Make(2026, 12, 27); r.serial = 11;
    uint8_t c[28];
    r.Pack(c);
    EXPECT_EQ(c[4] | (c[5] << 8), 25025);
    // The date sits unaligned at bytes 22 to 25. The top byte is made unsigned before the shift,
    // since shifting it as an int could run into the sign bit.
    uint32_t d = c[22] | (c[23] << 8) | (c[24] << 16) | (static_cast<uint32_t>(c[25]) << 24);
    EXPECT_EQ(d, un_date_time::Make(2026, 12, 27).value);
    EXPECT_EQ(c[26], 11);
    block_record rb = block_record::Unpack(c);
    EXPECT_EQ(rb.date, r.date);
    EXPECT_EQ(rb.bottom, 6);
}

} // namespace
