// The rebuild's first scan over a database's general-record heap: what it
// takes from a whole database, from one whose record file or heap is
// damaged, and the content tests of the records it accepts.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <random>
#include <fstream>

#include "db/database/dbfiles.h"
#include "db/exchange/rebuildscan.h"
#include "db/storage/recmgr.h"
#include "tests/entries/save_support.h"

using namespace rebuild;
using savetest::kBruno;
using savetest::kCarla;
using savetest::kDora;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class RebuildScan : public savetest::SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        db().Close();
        gvl = base + ".gvl";
    }

    CVError scan(stRebuildUsers* out, CVTaskFeedbackProtocol* feedback = nullptr) {
        NBVarLenFileMgr heap;
        CVFileSpec spec(gvl.c_str());
        CVError err = heap.Open(&spec, CVFile::kShareExclusive);
        if (err) return err;
        err = RebuildScanUsers(heap, feedback, scratch, out);
        heap.Close();
        return err;
    }

    // Where in the heap file the data of a member's user-info record lies
    // (its name at 0, its member number at 498).
    std::vector<size_t> userRecordsOf(short member, const std::string& name) {
        const Bytes b = readAll(gvl);
        std::vector<size_t> at;
        for (size_t i = 0; i + kUserInfoBody <= b.size(); ++i)
            if (Get16(&b[i + 498]) == uint16_t(member) && std::memcmp(&b[i], name.c_str(), name.size() + 1) == 0 &&
                NBRebuildUserInfoFunctor::UserInfoQualifies(&b[i], kUserInfoBody))
                at.push_back(i);
        return at;
    }

    std::set<std::string> activeNames(const stRebuildUsers& u) {
        std::set<std::string> out;
        for (const auto& s : u.slots)
            if (s.active) out.insert(s.name);
        return out;
    }

    std::string gvl;
    NBTempFile scratch;
};

const std::set<std::string> kEveryone = {"Supervisor", "Guest", "Carla", "Bruno", "Dora"};

TEST_F(RebuildScan, WholeDatabaseGivesEveryUserAndTheSharedNames) {
    stRebuildUsers u;
    ASSERT_EQ(scan(&u), 0);
    ASSERT_TRUE(u.HaveWhoNames());
    EXPECT_EQ(u.SharedName(kCarla), "Carla");
    EXPECT_EQ(activeNames(u), kEveryone);
    // The personal lists of each member are named by the record.
    for (short m : {kCarla, kBruno, kDora})
        for (uint32_t rec : u.slots[size_t(m)].lists) EXPECT_TRUE(rec != 0 && rec != 0xFFFFFFFFu) << m;
    EXPECT_EQ(u.unnamedUsers, 0u);
}

// The record file that points into the heap is not needed: the scan finds
// the records by their own headers.
TEST_F(RebuildScan, RecordFileZeroedOrCutLosesNothing) {
    const std::string gfl = base + ".gfl";
    const Bytes whole = readAll(gfl);
    for (int round = 0; round < 2; ++round) {
        Bytes b = whole;
        if (round == 0)
            std::fill(b.begin() + std::min<size_t>(b.size(), 64), b.end(), 0);
        else
            b.resize(b.size() / 3);
        writeAll(gfl, b);
        stRebuildUsers u;
        ASSERT_EQ(scan(&u), 0) << round;
        EXPECT_TRUE(u.HaveWhoNames()) << round;
        EXPECT_EQ(activeNames(u), kEveryone) << round;
    }
}

// A user-info record zeroed in the heap: every other user is still found,
// and the damaged one only from another intact copy, if any.
TEST_F(RebuildScan, ZeroedUserRecordLosesOnlyThatUser) {
    const auto copies = userRecordsOf(kBruno, "Bruno");
    ASSERT_FALSE(copies.empty());
    Bytes b = readAll(gvl);
    for (size_t at : copies) std::fill(b.begin() + long(at), b.begin() + long(at + kUserInfoBody), 0);
    writeAll(gvl, b);
    stRebuildUsers u;
    ASSERT_EQ(scan(&u), 0);
    EXPECT_EQ(activeNames(u), (std::set<std::string>{"Supervisor", "Guest", "Carla", "Dora"}));
    EXPECT_FALSE(u.slots[size_t(kBruno)].active);
    EXPECT_EQ(u.SharedName(kBruno), "Bruno"); // the shared names are whole
}

// A heap cut anywhere: the scan ends cleanly, and every user record lying
// wholly before the cut is found.
TEST_F(RebuildScan, HeapCutKeepsWhatLiesBeforeTheCut) {
    const Bytes whole = readAll(gvl);
    std::map<short, size_t> lastEnd;
    for (auto [m, name] : std::vector<std::pair<short, std::string>>{{kCarla, "Carla"}, {kBruno, "Bruno"}, {kDora, "Dora"}}) {
        const auto at = userRecordsOf(m, name);
        ASSERT_FALSE(at.empty()) << name;
        lastEnd[m] = at.front() + kUserInfoBody;
    }
    std::vector<size_t> cuts = {NBVarLenFileMgr::kHeaderSize, NBVarLenFileMgr::kHeaderSize + 7};
    for (auto [m, end] : lastEnd) cuts.insert(cuts.end(), {end - 1, end, end + 5});
    cuts.push_back(whole.size() - 1);
    for (size_t cut : cuts) {
        writeAll(gvl, Bytes(whole.begin(), whole.begin() + long(cut)));
        stRebuildUsers u;
        ASSERT_EQ(scan(&u), 0) << cut;
        for (auto [m, end] : lastEnd) {
            if (end > cut) continue;
            EXPECT_TRUE(u.slots[size_t(m)].active) << "member " << m << " cut " << cut;
        }
        // Nothing is made up: only names of the database.
        for (const auto& n : activeNames(u)) EXPECT_TRUE(kEveryone.count(n)) << n;
    }
}

TEST_F(RebuildScan, RandomDamageNeverFailsTheScan) {
    const Bytes whole = readAll(gvl);
    std::mt19937 rng(32);
    for (int round = 0; round < 40; ++round) {
        Bytes b = whole;
        for (int k = 0; k < 30; ++k) {
            const size_t at = NBVarLenFileMgr::kHeaderSize + rng() % (b.size() - NBVarLenFileMgr::kHeaderSize);
            const size_t n = std::min<size_t>(1 + rng() % 64, b.size() - at);
            for (size_t i = 0; i < n; ++i) b[at + i] = round % 2 ? 0 : uint8_t(rng());
        }
        writeAll(gvl, b);
        stRebuildUsers u;
        ASSERT_EQ(scan(&u), 0) << round;
        for (const auto& n : activeNames(u)) EXPECT_TRUE(kEveryone.count(n)) << round << " " << n;
    }
}

// The user's cancel ends the scan with its code.
TEST_F(RebuildScan, CancelEndsTheScan) {
    struct Stop : CVTaskFeedbackProtocol {
        Stop() : CVTaskFeedbackProtocol(0, 0) {}
        short TrackCycle(long, long) override { return cverr::kCancelled; }
    } stop;
    ASSERT_EQ(stop.Start(), 0);
    stop.Phase("scan", 1);
    stRebuildUsers u;
    EXPECT_EQ(scan(&u, &stop), cverr::kCancelled);
    stop.Finish();
}

// --- the content tests, on records made by hand ----------------------------

struct RuleCase {
    uint16_t kind, a, b;
    bool passes;
};

TEST(RebuildRuleCheck, Table) {
    const RuleCase cases[] = {
        {0, 0, 0, false}, {0, 1, 0, true},    {1, 5, 3, true},     {2, 31, 0, true},   {2, 32, 0, false},
        {2, 99, 0, true}, {2, 4, 1, true},    {2, 5, 1, false},    {2, 99, 8, true},   {2, 1, 9, false},
        {3, 90, 0, true}, {3, 91, 0, false},  {3, 12, 2, true},    {3, 13, 2, false},  {3, 99, 9, false},
        {4, 31, 0, true}, {4, 32, 0, false},  {4, 40, 13, false}, {4, 8, 13, false},  {4, 8, 17, true},   {4, 8, 16, false},
        {4, 9, 17, false}, {5, 1, 0, false},  {31, 1, 1, false},
    };
    for (const auto& c : cases) {
        const uint16_t first = uint16_t(c.kind << 11), second = uint16_t((c.a << 9) | (c.b << 2));
        EXPECT_EQ(RuleCheck(first, second), c.passes) << c.kind << " a=" << c.a << " b=" << c.b;
    }
}

Bytes whoNames(const char* supervisor, const char* guest, unsigned extra, unsigned usedBits) {
    Bytes b(kWhoNamesBody, 0);
    const char* names[] = {supervisor, guest};
    for (unsigned i = 0; i < 2; ++i) std::memcpy(&b[kWhoNamesAt + i * kNameWidth], names[i], std::strlen(names[i]));
    for (unsigned i = 0; i < extra; ++i) b[kWhoNamesAt + (2 + i) * kNameWidth] = 'x';
    for (unsigned i = 0; i < usedBits; ++i) b[2 + i / 8] |= uint8_t(1 << (i % 8));
    return b;
}

TEST(RebuildContentTests, SharedWhoNames) {
    struct {
        Bytes body;
        bool passes;
    } cases[] = {
        {whoNames("Supervisor", "Guest", 3, 5), true},
        {whoNames("SUPERVISOR", "public", 0, 2), true},
        {whoNames("Supervisor", "Guest", 3, 4), false}, // a name without its bit
        {whoNames("Super", "Guest", 0, 2), false},
        {whoNames("Supervisor", "Nobody", 0, 2), false},
    };
    for (auto& c : cases) {
        Bytes b = c.body;
        EXPECT_EQ(NBRebuildUserInfoFunctor::WhoNamesQualify(b.data(), unsigned(b.size())), c.passes);
        unsigned bits = 0;
        for (unsigned i = 0; i < 90; ++i) bits += unsigned(std::popcount(unsigned(c.body[2 + i])));
        if (c.passes) {
            EXPECT_EQ(Get16(b.data()), bits) << "count set to the bits";
        }
    }
    Bytes shortBody(100, 0);
    EXPECT_FALSE(NBRebuildUserInfoFunctor::WhoNamesQualify(shortBody.data(), 100));
}

// The member name a user-info record keeps: damage in it must not pass.
TEST(RebuildContentTests, UserInfoName) {
    struct {
        std::string bytes; // the 13 bytes of the name field
        bool passes;
    } cases[] = {
        {std::string("Carla") + std::string(8, '\0'), true},
        {std::string("Twelve_chars") + '\0', true},
        {std::string("\xC9lise") + std::string(8, '\0'), true}, // CP1252 letters
        {std::string(13, '\0'), false},                          // no name
        {std::string("Thirteen_chr!"), false},                    // not terminated
        {std::string("Carla\0x", 7) + std::string(6, '\0'), false}, // not zero-padded
        {std::string("Ca\x01la") + std::string(8, '\0'), false},  // a control character
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.bytes.size(), 13u);
        EXPECT_EQ(NBRebuildUserInfoFunctor::StoredNameSound(reinterpret_cast<const unsigned char*>(c.bytes.data())),
                  c.passes)
            << c.bytes;
    }
}

TEST(RebuildContentTests, BoundsPageOutsideDates) {
    // n dates of which m outside the calendar: taken while 64m < 9n.
    auto page = [](unsigned n, unsigned m) {
        Bytes b(kBoundsPage, 0);
        for (unsigned i = 0; i < n; ++i) {
            const uint32_t d = i < m ? un_date_time::Make(1700, 1, 1, 0).value : un_date_time::Make(1995, 3, 1, 0).value;
            std::memcpy(&b[4 * i], &d, 4);
        }
        return b;
    };
    EXPECT_FALSE(NBRebuildUserInfoFunctor::BoundsPageQualifies(page(0, 0).data(), kBoundsPage));
    EXPECT_TRUE(NBRebuildUserInfoFunctor::BoundsPageQualifies(page(1, 0).data(), kBoundsPage));
    EXPECT_TRUE(NBRebuildUserInfoFunctor::BoundsPageQualifies(page(64, 8).data(), kBoundsPage));   // 512 < 576
    EXPECT_FALSE(NBRebuildUserInfoFunctor::BoundsPageQualifies(page(64, 9).data(), kBoundsPage));  // 576
    EXPECT_TRUE(NBRebuildUserInfoFunctor::BoundsPageQualifies(page(1024, 143).data(), kBoundsPage));
}

// A recurrence table of n slots, the first `live` of them in use, count c.
Bytes cycTable(unsigned slots, unsigned live, unsigned count, uint16_t rule = 0x0000, uint16_t rule2 = 1 << 9) {
    const unsigned used = 12 + 26 * slots;
    Bytes b(used, 0);
    Put16(&b[4], uint16_t(count));
    Put16(&b[6], uint16_t(used));
    for (unsigned s = 0; s < slots; ++s) {
        unsigned char* p = &b[12 + 26 * s];
        Put16(p + 4, rule);
        Put16(p + 6, rule2);
        const uint32_t rec = s < live ? 10 + s : 0xFFFFFFFFu;
        std::memcpy(p + 8, &rec, 4);
    }
    return b;
}

TEST(RebuildContentTests, RecurrenceTable) {
    Bytes ok = cycTable(4, 3, 3);
    EXPECT_TRUE(NBRebuildUserInfoFunctor::CycTableQualifies(ok.data(), unsigned(ok.size())));
    Bytes fewer = cycTable(4, 2, 3);
    EXPECT_FALSE(NBRebuildUserInfoFunctor::CycTableQualifies(fewer.data(), unsigned(fewer.size())));
    Bytes wrongUsed = cycTable(4, 3, 3);
    EXPECT_FALSE(NBRebuildUserInfoFunctor::CycTableQualifies(wrongUsed.data(), unsigned(wrongUsed.size() - 1)));
    // A slot whose rule fails its check is kept with rule kind 5.
    Bytes bad = cycTable(1, 1, 1, uint16_t(2 << 11), uint16_t(40 << 9));
    ASSERT_TRUE(NBRebuildUserInfoFunctor::CycTableQualifies(bad.data(), unsigned(bad.size())));
    EXPECT_EQ(Get16(&bad[12 + 4]) >> 11, 5);
}

// A new heap holding three copies of the recurrence table, a shorter, a
// longer and a third, in that order.
struct ThreeTables {
    explicit ThreeTables(const std::string& path) : spec(path.c_str()) {
        if (heap.Create(&spec, 7, CVFile::kShareExclusive)) return;
        allocRecFlags s;
        s.kind = kTypeCycTable;
        s.owner = kRecCycTable;
        for (const Bytes* b : {&shorter, &longer, &other}) {
            int64_t pos = 0;
            if (heap.AllocWriteRec(b->data(), uint16_t(b->size()), s, &pos)) return;
            at.push_back(pos);
        }
    }
    ~ThreeTables() { heap.Close(); }
    CVFileSpec spec;
    NBVarLenFileMgr heap;
    const Bytes shorter = cycTable(2, 2, 2), longer = cycTable(5, 4, 4), other = cycTable(3, 3, 3);
    std::vector<int64_t> at; // their data positions
};

// Two copies of the recurrence table in a heap: the longer one wins.
TEST(RebuildScanHeap, TwoRecurrenceTablesKeepTheLonger) {
    cvtest::TempDir dir;
    ThreeTables t(dir.file("two.gvl"));
    ASSERT_EQ(t.at.size(), 3u);
    NBVarLenFileMgr& heap = t.heap;
    const Bytes& longer = t.longer;
    NBTempFile scratch;
    stRebuildUsers u;
    ASSERT_EQ(RebuildScanUsers(heap, nullptr, scratch, &u), 0);
    EXPECT_EQ(u.cycTable, longer);
    // Nothing else was there: only Supervisor and Guest.
    EXPECT_FALSE(u.HaveWhoNames());
    EXPECT_TRUE(u.slots[0].active && u.slots[1].active && !u.slots[2].active);
}

// Several copies of the recurrence table and of a bounds page: the copy
// the record file's slot names wins when the slot is live and of the
// record's type; otherwise the first-copy rule (the longest table, the first
// page).
TEST(RebuildScanHeap, TheCopyTheRecordFileNamesWins) {
    cvtest::TempDir dir;
    const std::string slotsPath = dir.file("copies.gfl");
    ThreeTables t(dir.file("copies.gvl"));
    ASSERT_EQ(t.at.size(), 3u);
    NBVarLenFileMgr& heap = t.heap;
    const Bytes &shorter = t.shorter, &longer = t.longer, &other = t.other;
    const std::vector<int64_t>& at = t.at;
    // Two copies of bounds page 40: an older one, then the current one.
    constexpr uint32_t kPage = 40;
    Bytes olderPage(kBoundsPage, 0), currentPage(kBoundsPage, 0);
    for (Bytes* p : {&olderPage, &currentPage}) {
        const un_date_time d = un_date_time::Make(p == &olderPage ? 1994 : 1995, 3, 14, 0);
        for (int i = 0; i < 4; ++i) (*p)[size_t(i)] = uint8_t(d.value >> (8 * i));
    }
    allocRecFlags s;
    s.kind = kTypeBoundsPage;
    s.owner = kPage;
    int64_t pagePos = 0;
    ASSERT_EQ(heap.AllocWriteRec(olderPage.data(), uint16_t(kBoundsPage), s, &pagePos), 0);
    ASSERT_EQ(heap.AllocWriteRec(currentPage.data(), uint16_t(kBoundsPage), s, &pagePos), 0);
    // The record file: a slot for record 13 and one for the page.
    auto writeSlots = [&](int64_t tablePos, uint16_t status, uint16_t type, size_t length) {
        Bytes b(20 + 12 * kPage, 0);
        auto put = [&](uint32_t record, int64_t pos, uint16_t t, uint16_t st) {
            stGenRecSlot slot;
            slot.status = st;
            slot.dataPos = uint32_t(pos);
            slot.type = t;
            slot.Encode(b.data() + 20 + 12 * (record - 1));
        };
        put(kRecCycTable, tablePos, type, status);
        put(kPage, pagePos, kTypeBoundsPage, kFLenLive);
        b.resize(length);
        std::ofstream(slotsPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    };
    struct Case {
        const char* what;
        int64_t tablePos;
        uint16_t status, type;
        size_t length;
        const Bytes* table;
        const Bytes* page;
    };
    const size_t whole = 20 + 12 * kPage;
    const Case cases[] = {
        {"names the shorter", at[0], kFLenLive, kTypeCycTable, whole, &shorter, &currentPage},
        {"names the third", at[2], kFLenLive, kTypeCycTable, whole, &other, &currentPage},
        {"names no block's start", at[0] + 16, kFLenLive, kTypeCycTable, whole, &longer, &currentPage},
        {"slot deleted", at[0], kFLenDeleted, kTypeCycTable, whole, &longer, &currentPage},
        {"slot of another type", at[0], kFLenLive, kTypeBoundsHeader, whole, &longer, &currentPage},
        {"cut before the slots", at[0], kFLenLive, kTypeCycTable, 20, &longer, &olderPage},
    };
    for (const Case& c : cases) {
        writeSlots(c.tablePos, c.status, c.type, c.length);
        NBRebuildSlots slots;
        slots.Load(slotsPath);
        NBTempFile scratch;
        stRebuildUsers u;
        ASSERT_EQ(RebuildScanUsers(heap, nullptr, scratch, &u, &slots), 0) << c.what;
        EXPECT_EQ(u.cycTable, *c.table) << c.what;
        ASSERT_EQ(u.pageMap.size(), 1u) << c.what;
        EXPECT_EQ(u.pageMap[0].first, kPage);
        Bytes got(kBoundsPage);
        ASSERT_EQ(scratch.readTempRec(u.pageMap[0].second, got.data(), kBoundsPage), 0);
        EXPECT_EQ(got, *c.page) << c.what;
    }
    NBRebuildSlots none;
    none.Load(dir.file("missing.gfl"));
    EXPECT_FALSE(none.Known());
}

TEST(RebuildScratch, RecordsComeBackByPosition) {
    NBTempFile t;
    int32_t a = -1, b = -1;
    const Bytes one(100, 1), two(4096, 2);
    ASSERT_EQ(t.writeTempRec(one.data(), 100, &a), 0);
    ASSERT_EQ(t.writeTempRec(two.data(), 4096, &b), 0);
    const std::string name = t.Name();
    EXPECT_TRUE(std::filesystem::exists(name));
    Bytes got(4096);
    ASSERT_EQ(t.readTempRec(b, got.data(), 4096), 0);
    EXPECT_EQ(got, two);
    ASSERT_EQ(t.readTempRec(a, got.data(), 100), 0);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), got.begin()));
    EXPECT_EQ(t.readTempRec(b + 1, got.data(), 4096), cverr::kReadError); // past what was written
    EXPECT_EQ(t.readTempRec(-1, got.data(), 4), cverr::kReadError);
    NBTempFile never;
    EXPECT_EQ(never.readTempRec(0, got.data(), 1), cverr::kReadError);
    std::string goneName;
    {
        NBTempFile gone;
        ASSERT_EQ(gone.writeTempRec(one.data(), 1, &a), 0);
        goneName = gone.Name();
        EXPECT_TRUE(std::filesystem::exists(goneName));
    }
    EXPECT_FALSE(std::filesystem::exists(goneName)); // deleted with its object
}

} // namespace
