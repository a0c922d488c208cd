// The rebuild's per-user work files: their names, the names written into
// them (found or placeholders), valid export files a reader opens, more
// users than file handles, and no file left behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>

#include "db/database/whocat.h"
#include "db/exchange/rebuildfiles.h"
#include "tests/entries/save_support.h"

using namespace rebuild;

namespace {

using Names = std::vector<std::string>;

// The names of a string-table section of the file (104 when there is none).
CVError readNames(const std::string& file, int16_t section, unsigned count, Names* out) {
    NBExportImportFile reader(nullptr, xport::kGlobalSlots, xport::kEntrySlots);
    CVError rc = reader.OpenFile(file.c_str(), CVFile::kShareDenyNone);
    if (rc) return rc;
    std::vector<unsigned char> packed(xport::kMaxGlobalSection);
    uint32_t got = 0;
    rc = reader.ReadSection(eXportGlobalTable, section, packed.data(), uint32_t(packed.size()), &got);
    reader.CloseFile();
    if (rc) return rc;
    std::vector<unsigned char> cells(size_t(count) * 13);
    xport::DecompressStrings(packed.data(), got, cells.data(), count, 13);
    out->clear();
    for (unsigned i = 0; i < count; ++i) out->push_back(reinterpret_cast<const char*>(&cells[size_t(i) * 13]));
    return 0;
}

std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
}

stRebuildUsers usersOf(const std::map<short, std::string>& named, bool withSharedNames) {
    stRebuildUsers u;
    for (auto& [slot, name] : named) u.slots[size_t(slot)] = {true, name, {}};
    if (withSharedNames) {
        u.whoNames.assign(kWhoNamesBody, 0);
        for (auto& [slot, name] : named) {
            std::memcpy(&u.whoNames[kWhoNamesAt + size_t(slot) * kNameWidth], name.data(), name.size());
            u.whoNames[92 + size_t(slot) / 8] |= uint8_t(1 << (slot % 8));
        }
        // A shared name that is no user.
        std::memcpy(&u.whoNames[kWhoNamesAt + 600 * kNameWidth], "Room 4", 6);
    }
    return u;
}

class RebuildFiles : public ::testing::Test {
protected:
    cvtest::TempDir dir;
    CVErrorMgr errors;
};

TEST_F(RebuildFiles, NamesOfTheFiles) {
    NBRebuildWorkFiles files(dir.path(), &errors);
    EXPECT_EQ(files.FileName(0), dir.path() + "/Rebuild.000");
    EXPECT_EQ(files.FileName(1), dir.path() + "/Rebuild.721");
    EXPECT_EQ(files.FileName(42), dir.path() + "/Rebuild.042");
    EXPECT_EQ(files.FileName(719), dir.path() + "/Rebuild.719");
    EXPECT_EQ(PlaceholderName('h', 7), "h007");
}

// The shared who names go into every file once: as found, or as
// placeholders where the list was lost (the users found keep their names).
TEST_F(RebuildFiles, SharedWhoNamesFoundOrPlaceholders) {
    const std::map<short, std::string> named = {{0, "Supervisor"}, {1, "Guest"}, {2, "Carla"}, {5, "Dora"}};
    for (bool found : {true, false}) {
        NBRebuildWorkFiles files(dir.path(), &errors);
        const stRebuildUsers users = usersOf(named, found);
        for (auto& [slot, name] : named) ASSERT_EQ(files.activateUser(slot), 0);
        ASSERT_EQ(outputWhoSNamesData(files, users), 0);
        ASSERT_EQ(outputBogusWhoCatInfo(files, 0x01), 0); // shared category names were found
        files.suspendAll();
        for (auto& [slot, name] : named) {
            const std::string f = files.FileName(slot);
            Names n;
            ASSERT_EQ(readNames(f, eXportSWhoNames, 720, &n), 0) << f;
            EXPECT_EQ(n[0], "Supervisor");
            EXPECT_EQ(n[1], "Guest");
            EXPECT_EQ(n[2], "Carla");
            EXPECT_EQ(n[5], "Dora");
            EXPECT_EQ(n[600], found ? "Room 4" : "h600");
            EXPECT_EQ(n[3], found ? "" : "h003");
            // Section 8 is in the table once.
            NBExportImportFile reader(nullptr, xport::kGlobalSlots, xport::kEntrySlots);
            ASSERT_EQ(reader.OpenFile(f.c_str(), CVFile::kShareDenyNone), 0);
            int eights = 0;
            for (unsigned i = 0; i < reader.Header().globalSlots; ++i) eights += reader.GlobalTable()[i].id == eXportSWhoNames;
            EXPECT_EQ(eights, 1);
            EXPECT_EQ(reader.Header().version, xport::kVersion);
            reader.CloseFile();
            // Placeholders for the lists not found; none for the one found.
            struct {
                int16_t section;
                unsigned count;
                const char* first;
            } expect[] = {{eXportPCatNames, 240, "a000"},      {eXportPCatGroupNames, 16, "b000"},
                          {eXportPWhoNames, 64, "c000"},       {eXportPWhoGroupNames, 16, "d000"},
                          {eXportSCatGroupNames, 48, "f000"},  {eXportSWhoGroupNames, 48, "g000"}};
            for (auto& e : expect) {
                ASSERT_EQ(readNames(f, e.section, e.count, &n), 0) << e.section;
                EXPECT_EQ(n.front(), e.first);
                EXPECT_EQ(n.back(), PlaceholderName(e.first[0], e.count - 1));
            }
            EXPECT_EQ(readNames(f, eXportSCatNames, 720, &n), cverr::kNotFound);
        }
    }
    EXPECT_TRUE(filesIn(dir.path()).empty()); // every file went with its object
}

TEST_F(RebuildFiles, LeftoverFileIsReplacedAndNothingStays) {
    NBRebuildWorkFiles files(dir.path(), &errors);
    { std::ofstream(files.FileName(3)) << "an old rebuild's file"; }
    ASSERT_EQ(files.activateUser(3), 0);
    ASSERT_EQ(outputWhoSNamesData(files, usersOf({{3, "Eve"}}, false)), 0);
    files.suspendAll();
    Names n;
    ASSERT_EQ(readNames(files.FileName(3), eXportSWhoNames, 720, &n), 0);
    EXPECT_EQ(n[3], "Eve");
    // Writing into a slot that has no file.
    stOutputDataInfo w;
    unsigned char b[4] = {};
    w.section = eXportUsers;
    w.data = b;
    w.length = 4;
    EXPECT_EQ(files.outputData(eOutputRawSection, &w, 4), cverr::kWrongState);
    files.deactivateUser(3);
    EXPECT_FALSE(files.Active(3));
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

// More users than the process has file handles: the least recently used
// files are closed and reopened, and every file gets all its sections.
TEST_F(RebuildFiles, MoreUsersThanFileHandles) {
    const std::string path = dir.path();
    cvtest::Workstation child([path](cvtest::Workstation&) {
        CVErrorMgr errors;
        std::map<short, std::string> named = {{0, "Supervisor"}, {1, "Guest"}};
        for (short s = 2; s < 40; ++s) named[s] = "user" + std::to_string(s);
        const stRebuildUsers users = usersOf(named, true);
        {
            // The sanitizer's check of a virtual call needs a pipe the first
            // time it meets a type, and there is no handle for one once the
            // work files took them all: the same calls are made once while
            // handles are free.
            const std::string warm = path + "/warm";
            std::filesystem::create_directory(warm);
            NBRebuildWorkFiles files(warm, &errors);
            for (short s : {0, 1})
                if (files.activateUser(s)) return 9;
            if (outputWhoSNamesData(files, users) || outputBogusWhoCatInfo(files, 0)) return 9;
            files.suspendAll();
            if (outputWhoSNamesData(files, users)) return 9;
            files.deactivateAll();
            std::filesystem::remove(warm);
        }
        NBRebuildWorkFiles files(path, &errors);
        unsigned used = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) used += e.path().empty() ? 0 : 1;
        rlimit lim{used + 4, used + 4};
        if (setrlimit(RLIMIT_NOFILE, &lim)) return 10;
        for (auto& [slot, name] : named)
            if (files.activateUser(slot)) return 11;
        if (outputWhoSNamesData(files, users)) return 12;
        if (outputBogusWhoCatInfo(files, 0)) return 13;
        // Only the few handles the limit leaves were ever open at once.
        if (files.OpenFiles() > 8) return 100 + int(files.OpenFiles());
        files.suspendAll();
        for (auto& [slot, name] : named) {
            Names n;
            if (CVError rc = readNames(files.FileName(slot), eXportSWhoNames, 720, &n)) return 20 + (rc % 100);
            if (n[size_t(slot)] != name) return 15;
            if (readNames(files.FileName(slot), eXportSWhoGroupNames, 48, &n) || n[0] != "g000") return 16;
            if (readNames(files.FileName(slot), eXportPCatNames, 240, &n) || n[239] != "a239") return 17;
        }
        return 0;
    });
    EXPECT_EQ(child.join(), 0);
    EXPECT_TRUE(filesIn(path).empty());
}

} // namespace

namespace {

// Passes 1 and 2 over a real database: its lists reach the files.
class RebuildWhoCat : public savetest::SaveFixture {
protected:
    std::string scanInto(NBRebuildWorkFiles& files, stRebuildWhoCatFound* found) {
        db().Close();
        NBVarLenFileMgr heap;
        CVFileSpec spec((base + ".gvl").c_str());
        if (heap.Open(&spec, CVFile::kShareExclusive)) return "open";
        NBTempFile scratch;
        stRebuildUsers users;
        if (RebuildScanUsers(heap, nullptr, scratch, &users)) return "pass 1";
        if (activateFoundUsers(files, users)) return "activate";
        if (outputWhoSNamesData(files, users)) return "who names";
        if (RebuildScanWhoCat(heap, nullptr, files, found)) return "pass 2";
        if (outputBogusWhoCatInfo(files, found->shared)) return "placeholders";
        heap.Close();
        files.suspendAll();
        return "";
    }
};

TEST_F(RebuildWhoCat, ListsOfTheDatabaseReachEveryFile) {
    sharedCategory("Travel");
    sharedCategory("Garden");
    cvtest::TempDir work;
    CVErrorMgr errors;
    NBRebuildWorkFiles files(work.path(), &errors);
    stRebuildWhoCatFound found;
    ASSERT_EQ(scanInto(files, &found), "");
    EXPECT_EQ(found.memberCheck, 1);
    EXPECT_NE(found.quarterStart, 0);
    EXPECT_EQ(found.shared & 0x01, 0x01);
    for (short s : {short(0), short(1), savetest::kCarla, savetest::kBruno, savetest::kDora}) {
        ASSERT_TRUE(files.Active(s)) << s;
        const std::string f = files.FileName(s);
        Names n;
        ASSERT_EQ(readNames(f, eXportSCatNames, 720, &n), 0) << s;
        EXPECT_TRUE(std::count(n.begin(), n.end(), "Travel") == 1 && std::count(n.begin(), n.end(), "Garden") == 1);
        // Every list is in the file once: found or as placeholders.
        NBExportImportFile reader(nullptr, xport::kGlobalSlots, xport::kEntrySlots);
        ASSERT_EQ(reader.OpenFile(f.c_str(), CVFile::kShareDenyNone), 0);
        std::map<int16_t, int> ids;
        for (unsigned i = 0; i < reader.Header().globalSlots; ++i) ++ids[reader.GlobalTable()[i].id];
        reader.CloseFile();
        for (int16_t id : {eXportUsers, eXportPCatNames, eXportPCatGroupNames, eXportSCatNames, eXportSCatGroupNames,
                           eXportPWhoNames, eXportPWhoGroupNames, eXportSWhoNames, eXportSWhoGroupNames,
                           eXportPCatGroupRows, eXportSCatGroupRows, eXportPWhoGroupRows, eXportSWhoGroupRows})
            EXPECT_EQ(ids[id], 1) << "slot " << s << " section " << id;
    }
    // The members' personal lists were found: no placeholders for them.
    for (short s : {savetest::kCarla, savetest::kBruno, savetest::kDora}) {
        EXPECT_EQ(files.File(s)->data.found, 0x0F) << s;
        Names n;
        ASSERT_EQ(readNames(files.FileName(s), eXportPWhoNames, 64, &n), 0);
        EXPECT_NE(n[0], "c000");
    }
}

} // namespace

namespace {

// Random damage to the heap: both passes end, every active slot's file
// holds each list once (found or placeholders).
TEST_F(RebuildWhoCat, RandomDamageLeavesCompleteFiles) {
    sharedCategory("Travel");
    db().Close();
    const std::string gvl = base + ".gvl";
    std::string whole;
    {
        std::ifstream in(gvl, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::mt19937 rng(3201);
    for (int round = 0; round < 16; ++round) {
        std::string b = whole;
        for (int k = 0; k < 20; ++k) {
            const size_t at = 1296 + rng() % (b.size() - 1296);
            const size_t n = std::min<size_t>(1 + rng() % 200, b.size() - at);
            for (size_t i = 0; i < n; ++i) b[at + i] = round % 2 ? 0 : char(rng());
        }
        if (round % 4 == 3) b.resize(1296 + rng() % (b.size() - 1296));
        std::ofstream(gvl, std::ios::binary | std::ios::trunc) << b;
        cvtest::TempDir work;
        CVErrorMgr errors;
        NBRebuildWorkFiles files(work.path(), &errors);
        stRebuildWhoCatFound found;
        ASSERT_EQ(scanInto(files, &found), "") << round;
        for (short s = 0; s < 720; ++s) {
            if (!files.Active(s)) continue;
            Names n;
            for (auto [id, count] : {std::pair<int16_t, unsigned>{eXportSWhoNames, 720}, {eXportSCatNames, 720},
                                     {eXportPCatNames, 240}, {eXportPWhoGroupNames, 16}})
                EXPECT_EQ(readNames(files.FileName(s), id, count, &n), 0) << round << " " << s << " " << id;
        }
    }
}

} // namespace

namespace {

// The description block's content test: 16 records of 61 bytes, each a
// text of at most 60 characters followed by zeros only.
TEST(RebuildDescriptionBlock, ContentTest) {
    struct Case {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> make;
        unsigned length;
        bool accepted;
    };
    auto text = [](std::vector<unsigned char>& b, unsigned record, const std::string& t) {
        std::memcpy(b.data() + record * kWcDescSlot, t.data(), t.size());
    };
    const std::vector<Case> cases = {
        {"empty", [](auto&) {}, kWcDescBlockBytes, true},
        {"texts", [&](auto& b) { text(b, 0, "Trips");
                      text(b, 15, "Money"); }, kWcDescBlockBytes, true},
        {"60 characters", [&](auto& b) { text(b, 3, std::string(60, 'x')); }, kWcDescBlockBytes, true},
        {"61 characters, no terminator", [&](auto& b) { text(b, 3, std::string(61, 'x')); }, kWcDescBlockBytes, false},
        {"a byte after the terminator", [&](auto& b) { text(b, 0, std::string("ab\0c", 4)); }, kWcDescBlockBytes, false},
        {"a byte at the end of the last record", [](auto& b) { b[kWcDescBlockBytes - 1] = 1; }, kWcDescBlockBytes, false},
        {"short block", [](auto&) {}, kWcDescBlockBytes - 1, false},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> block(kWcDescBlockBytes, 0);
        c.make(block);
        EXPECT_EQ(NBRebuildWhoCatDescFunctor::BlockQualifies(block.data(), c.length), c.accepted) << c.what;
    }
}

} // namespace
