// The selection dialog's checks: names kept lower-case without extension, a
// new name refused while any of its files exists, the old size with and
// without ".bkt", and the free-space test of the new name's file system.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/support/testsupport.h"
#include "tests/translator/oldwriter.h"
#include "translator/xlengine.h"
#include "translator/xlfront.h"

namespace xltest {
namespace {

TEST(FrontEnd, NamesAreKeptLowerCaseWithoutExtension) {
    struct {
        const char* chosen;
        const char* kept;
    } cases[] = {{"C:\\ORG\\MyData.MFL", "c:\\org\\mydata"},
                 {"/home/Ann/Book.GFL", "/home/ann/book"},
                 {"/home/a.b/Plain", "/home/a.b/plain"},
                 {"Two.Dots.mfl", "two.dots"},
                 {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(xlate::DatabaseName(c.chosen), c.kept) << c.chosen;
}

class FrontChecks : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* ext : xlate::kV10Extensions) WriteFile(dir.file("old") + ext, Bytes(100, 1));
    }
    cvtest::ScriptedAlertSink sink;
    cvtest::TempDir dir;
};

TEST_F(FrontChecks, ANewNameWithAnyFileIsRefused) {
    EXPECT_TRUE(xlate::NewNameIsUnique(dir.file("new")));
    EXPECT_TRUE(sink.alerts.empty());
    WriteFile(dir.file("new.bfl"), Bytes(1, 0));
    EXPECT_FALSE(xlate::NewNameIsUnique(dir.file("new")));
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "Please choose a unique 2.0 database name.");
    EXPECT_EQ(sink.alerts[0].caption, "CVO Translation Utility");
}

TEST_F(FrontChecks, OldSizeAndFreeSpace) {
    const std::string old = dir.file("old");
    EXPECT_EQ(xlate::OldDatabaseSize(old, xlate::kV10Extensions), 1000);
    std::remove((old + ".bkt").c_str());
    EXPECT_EQ(xlate::OldDatabaseSize(old, xlate::kV10Extensions), 900) << "the buckets may be missing";
    EXPECT_TRUE(xlate::EnoughFreeDiskSpace(old, xlate::kV10Extensions, dir.file("new")));
    EXPECT_EQ(xlate::OldDatabaseSize(old, xlate::kCVABExtensions), -1) << "no .gfl";
    EXPECT_FALSE(xlate::EnoughFreeDiskSpace(old, xlate::kCVABExtensions, dir.file("new")));
    EXPECT_TRUE(sink.alerts.empty()) << "a size that cannot be had fails silently";
    // An old database larger than 4 GiB (sparse) and than the free space:
    // the sizes are added and compared in 64 bits.
    if (::truncate((old + ".pvl").c_str(), int64_t(1) << 43) != 0) GTEST_SKIP() << "no sparse 8 TiB file here";
    EXPECT_EQ(xlate::OldDatabaseSize(old, xlate::kV10Extensions), (int64_t(1) << 43) + 800);
    EXPECT_FALSE(xlate::EnoughFreeDiskSpace(old, xlate::kV10Extensions, dir.file("new")));
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "There is not enough free disk space to perform the conversion.  Free some disk "
                                   "space or choose a different drive for the new database.");
    EXPECT_EQ(sink.alerts[0].style & kernel::kMbIconMask, kernel::kMbIconInformation);
}

} // namespace
} // namespace xltest
