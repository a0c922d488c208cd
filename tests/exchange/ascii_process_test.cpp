// Several workstations: two processes import different ASCII files into one
// database at once while a third saves entries.
#include <gtest/gtest.h>

#include <map>

#include "tests/exchange/ascii_support.h"

namespace asciitest {
namespace {

class AsciiProcessTest : public AsciiFixture {};

// A file of good records (texts prefix + i) with a bad one after every
// fifth; the bad records as the log must copy them.
std::string recordsFor(const std::string& prefix, int good, std::string* badRecords) {
    std::string file;
    for (int i = 0; i < good; ++i) {
        file += "\"Task\",\"03/0" + std::to_string(1 + i % 9) + "/95\",\"" + prefix + std::to_string(i) + "\"\r\n";
        if (i % 5 == 4) {
            const std::string bad = "\"Fax\",\"" + prefix + std::to_string(i) + "\"";
            file += bad + "\r\n";
            *badRecords += bad;
        }
    }
    return file;
}

TEST_F(AsciiProcessTest, TwoImportsBesideASave) {
    constexpr int kGood = 60, kSaves = 40;
    setRow(map, 1, {1, 2, 63});
    std::string badA, badB;
    writeWhole(dir.file("a.csv"), recordsFor("a", kGood, &badA));
    writeWhole(dir.file("b.csv"), recordsFor("b", kGood, &badB));
    const auto before = stored();
    // Three workstations at once: their lock waits wait in the kernel (a
    // range another holds for a moment is not refused at every step).
    clock.setRealWaits(true);
    auto importer = [&](const char* member, const char* name) {
        return [this, member, name](cvtest::Workstation& w) {
            Workstation desk;
            if (desk.Open(base, member) != 0) return 10;
            w.signal('r');
            w.waitParent();
            CVFile file;
            if (file.OpenFile(dir.file(name).c_str(), CVFile::kReadOnly, CVFile::kShareDenyWrite) != 0) return 11;
            CVDBAsciiImport import;
            CVTaskFeedbackProtocol feedback(0, 0);
            const CVError rc = import.AsciiImport(&file, &desk.db(), map, -1, &namer, &feedback);
            file.CloseFile();
            desk.db().Close();
            return rc == 0 ? 0 : 12;
        };
    };
    cvtest::Workstation a(importer("Bruno", "a.csv")), b(importer("Dora", "b.csv"));
    cvtest::Workstation saver([this](cvtest::Workstation& w) {
        Workstation desk;
        if (desk.Open(base, "Carla") != 0) return 10;
        w.signal('r');
        w.waitParent();
        for (int i = 0; i < kSaves; ++i) {
            NBEntry e(&desk.db(), entryread::kEdit, 0);
            if (e.InitializeForAdd(eEntryNote, 0)) return 11;
            std::strcpy(e.Info()->FullText()->text, ("c" + std::to_string(i)).c_str());
            e.Fixed()->textLength = uint16_t(std::strlen(e.Info()->FullText()->text) + 1);
            e.CheckForChanges();
            CVError err = 0;
            e.SaveEntry(&err, 0, eLockNone);
            if (err) return 12;
        }
        desk.db().Close();
        return 0;
    });
    for (cvtest::Workstation* w : {&a, &b, &saver}) ASSERT_EQ(w->waitChild(), 'r');
    for (cvtest::Workstation* w : {&a, &b, &saver}) w->release();
    EXPECT_EQ(a.join(), 0);
    EXPECT_EQ(b.join(), 0);
    EXPECT_EQ(saver.join(), 0);

    std::map<std::string, int> texts;
    for (const StoredEntry& e : added(before)) ++texts[e.text];
    EXPECT_EQ(texts.size(), size_t(2 * kGood + kSaves));
    for (const auto& [text, n] : texts) EXPECT_EQ(n, 1) << text;
    for (int i = 0; i < kGood; ++i) {
        EXPECT_EQ(texts.count("a" + std::to_string(i)), 1u);
        EXPECT_EQ(texts.count("b" + std::to_string(i)), 1u);
    }
    // Each log holds its own file's bad records, one entry each.
    auto copies = [](const std::string& log) {
        std::string out;
        for (size_t at = 0; (at = log.find("\r\n\"Fax\"", at)) != std::string::npos; at += 2) {
            const size_t end = log.find("\r\n", at + 2);
            out += log.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
        }
        return out;
    };
    EXPECT_EQ(copies(readWhole(dir.file("a.log"))), badA);
    EXPECT_EQ(copies(readWhole(dir.file("b.log"))), badB);
}

} // namespace
} // namespace asciitest
