// The rebuild's per-user work files: their names, the names written into
// them (found or placeholders), valid export files a reader opens, more
// users than file handles, and no file left behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>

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
        NBRebuildWorkFiles files(path, &errors);
        std::map<short, std::string> named = {{0, "Supervisor"}, {1, "Guest"}};
        for (short s = 2; s < 40; ++s) named[s] = "user" + std::to_string(s);
        const stRebuildUsers users = usersOf(named, true);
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
