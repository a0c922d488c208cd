/*
 * Pins down how a path is split into directory and name, how replacing one part leaves the other
 * alone, and what empty, null or very long input gives. Results are compared as whole strings, so
 * a lost or doubled separator fails a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "os/cvfilespec.h"

namespace {

std::string full(const CVFileSpec& s) { return s.FullPath(); }

TEST(FileSpec, PartsWithEitherSeparator) {
    // The split falls after the last separator of either kind, and the directory keeps that
    // separator, so directory plus name gives the path back: "/srv\\mixed/" and "name".
    struct {
        const char* path;
        const char* dir;
        const char* name;
    } cases[] = {
        {"C:\\DATA\\ORG.GFL", "C:\\DATA\\", "ORG.GFL"},
        {"/srv/org/data/org.gfl", "/srv/org/data/", "org.gfl"},
        {"/srv\\mixed/name", "/srv\\mixed/", "name"},
        {"plain.txt", "", "plain.txt"},
        {"dir/", "dir/", ""},
    };
    for (auto c : cases) {
        CVFileSpec s(c.path);
        char buf[CVFileSpec::kPathBuffer];
        EXPECT_STREQ(s.GetDirectory(buf), c.dir) << c.path;
        EXPECT_STREQ(s.GetFileName(buf), c.name) << c.path;
        EXPECT_STREQ(s.GetFullPath(buf), c.path) << c.path;
    }
}

TEST(FileSpec, Extensions) {
    CVFileSpec s("/data/orgdb");
    s.SetExtension(".gfl");
    EXPECT_EQ(full(s), "/data/orgdb.gfl");
    s.SetExtension(".gvl");
    EXPECT_EQ(full(s), "/data/orgdb.gvl");
    // Only the part from the last dot on is replaced, so "a.b" survives.
    CVFileSpec two("/data/a.b.c");
    two.SetExtension(".bfl");
    EXPECT_EQ(full(two), "/data/a.b.bfl");
    CVFileSpec dotted("/da.ta/name");
    dotted.SetExtension(".pfl"); // a dot in the directory is not the extension
    EXPECT_EQ(full(dotted), "/da.ta/name.pfl");
    // Null takes the extension off together with its dot.
    dotted.SetExtension(nullptr);
    EXPECT_EQ(full(dotted), "/da.ta/name");
}

TEST(FileSpec, SettingParts) {
    CVFileSpec s;
    s.SetFileName("org.gfl"); // on an empty spec the name is the whole path
    EXPECT_EQ(full(s), "org.gfl");
    // A missing separator is put in between; the next directory ends in one already and gets no
    // second.
    s.SetDirectory("/srv/data");
    EXPECT_EQ(full(s), "/srv/data/org.gfl");
    s.SetDirectory("C:\\DB\\");
    EXPECT_EQ(full(s), "C:\\DB\\org.gfl");
    // An empty name changes nothing, whereas the null directory below removes that part.
    s.SetFileName("");
    EXPECT_EQ(full(s), "C:\\DB\\org.gfl");
    s.SetFileName("other.efl");
    EXPECT_EQ(full(s), "C:\\DB\\other.efl");
    s.SetDirectory(nullptr);
    EXPECT_EQ(full(s), "other.efl");
    s.SetPath("/a/", "b");
    EXPECT_EQ(full(s), "/a/b");
    s.SetFullPath("");
    char buf[CVFileSpec::kPathBuffer];
    EXPECT_STREQ(s.GetFullPath(buf), "");
    EXPECT_EQ(s.ResolveFullPath(), -1);
    s.SetFullPath("x");
    EXPECT_EQ(s.ResolveFullPath(), 0);
    // The copy has its own path, so renaming it must leave the source at "x".
    CVFileSpec copy(s);
    copy.SetFileName("y");
    EXPECT_EQ(full(s), "x");
    EXPECT_EQ(full(copy), "y");
}

TEST(FileSpec, LongLinuxPathsAreNeverCut) {
    std::string dir = "/" + std::string(600, 'd') + "/";
    std::string name = std::string(80, 'n') + ".gfl";
    CVFileSpec s((dir + name).c_str());
    EXPECT_EQ(s.FullPath(), dir + name);
    EXPECT_EQ(s.FileName(), name);
    s.SetExtension(".gvl");
    EXPECT_EQ(s.FileName(), std::string(80, 'n') + ".gvl");
    // The copying accessors keep to their buffers.
    char buf[CVFileSpec::kPathBuffer];
    // The full path is 602 + 84 = 686 characters and is cut to 515 here.
    EXPECT_EQ(std::string(s.GetFullPath(buf)).size(), 515u);
    // The 84-character name stops at 31 although the same buffer just took 515, so the limit
    // belongs to the accessor.
    EXPECT_EQ(std::string(s.GetFileName(buf)).size(), 31u);
}

} // namespace
