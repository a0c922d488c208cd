// INI settings files: keys, the current list, bit strings, owned sections,
// sticky errors and the numbered sections of the system INI file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "db/database/inifile.h"
#include "platform/kernel/kfault.h"
#include "platform/kernel/kprofile.h"
#include "tests/support/testlistener.h"
#include "tests/support/testsupport.h"

namespace {

std::string raw(const std::string& file, const char* section, const char* key) {
    char buf[512];
    kernel::GetPrivateProfileString(section, key, "<missing>", buf, sizeof buf, file.c_str());
    return buf;
}

class IniFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("test.ini");
        ASSERT_EQ(ini.CreateFile(path.c_str()), 0);
        ASSERT_EQ(ini.CreateSection("S"), 0);
    }
    void TearDown() override { kernel::ClearFaults(); }

    // Every member of the current list from the cursor on, up to the first
    // failure, whose code is the last element ("=104").
    std::vector<std::string> members() {
        std::vector<std::string> out;
        char buf[64];
        for (CVError rc; (rc = ini.NextMember(buf, sizeof buf)) == 0;) out.push_back(buf);
        return out;
    }

    cvtest::TempDir dir;
    std::string path;
    NBInitFile ini;
};

TEST_F(IniFile, FilesAndSectionsMustExistToBeGoneTo) {
    NBInitFile f;
    char buf[8];
    EXPECT_EQ(f.ReadString("k", buf, sizeof buf), cverr::kWrongState);
    EXPECT_EQ(f.GotoSection("S"), cverr::kWrongState);
    EXPECT_EQ(f.GotoFile(path.c_str()), cverr::kNotFound);
    EXPECT_EQ(f.GotoFile(nullptr), cverr::kIllegalArgument);
    // The file comes into being with its first key.
    EXPECT_EQ(f.CreateFile(path.c_str()), 0);
    EXPECT_EQ(f.WriteString("k", "v"), cverr::kWrongState);
    EXPECT_EQ(f.GotoSection("S"), cverr::kNotFound);
    EXPECT_EQ(f.CreateSection("S"), 0);
    EXPECT_EQ(f.WriteString("k", "v"), 0);
    NBInitFile g;
    EXPECT_EQ(g.GotoFile(path.c_str()), 0);
    EXPECT_EQ(g.GotoSection("s"), 0);
    EXPECT_EQ(g.ReadString("K", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "v");
    // Deleting the section: no longer current, and gone from the file.
    EXPECT_EQ(g.DeleteSection(), 0);
    EXPECT_EQ(g.ReadString("k", buf, sizeof buf), cverr::kWrongState);
    EXPECT_EQ(g.GotoSection("S"), cverr::kNotFound);
    // Deleting the file forgets it; a second delete has no file.
    EXPECT_EQ(f.DeleteFile(), 0);
    EXPECT_FALSE(kernel::GetPrivateProfileString(nullptr, nullptr, "", buf, sizeof buf, path.c_str()));
    EXPECT_EQ(f.DeleteFile(), cverr::kWrongState);
    NBInitFile h;
    h.CreateFile(path.c_str());
    EXPECT_EQ(h.DeleteFile(), cverr::kWriteError);
}

TEST_F(IniFile, KeysReadAndWritten) {
    char buf[8];
    ASSERT_EQ(ini.WriteString("Name", "a longer text"), 0);
    EXPECT_EQ(ini.ReadString("name", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "a longe");
    EXPECT_EQ(ini.ReadString("none", buf, sizeof buf), cverr::kNotFound);
    ASSERT_EQ(ini.WriteString("Empty", ""), 0);
    EXPECT_EQ(ini.ReadString("Empty", buf, sizeof buf), cverr::kNotFound);
    // The optional read tells a missing key from an empty one.
    std::strcpy(buf, "x");
    EXPECT_EQ(ini.ReadOptionalString("Empty", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "x");
    EXPECT_EQ(ini.ReadOptionalString("none", buf, sizeof buf), cverr::kNotFound);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(ini.WriteInt("Int", 65535), 0);
    EXPECT_EQ(ini.WriteLong("Long", 4000000000u), 0);
    unsigned short i = 0;
    uint32_t l = 0;
    EXPECT_EQ(ini.ReadInt("Int", &i), 0);
    EXPECT_EQ(ini.ReadLong("Long", &l), 0);
    EXPECT_EQ(i, 65535);
    EXPECT_EQ(l, 4000000000u);
    ini.WriteString("Text", "12abc");
    EXPECT_EQ(ini.ReadInt("Text", &i), 0);
    EXPECT_EQ(i, 12);
    ini.WriteString("Text", "abc");
    EXPECT_EQ(ini.ReadInt("Text", &i), 0);
    EXPECT_EQ(i, 0);

    struct Bool {
        const char* text;
        CVError rc;
        int value;
    } bools[] = {{"TRUE", 0, 1}, {"t", 0, 1}, {"On", 0, 1},   {"FALSE", 0, 0},
                 {"f", 0, 0},    {"off", 0, 0}, {"yes", 104, -1}, {"TRUEX", 104, -1}};
    for (const Bool& b : bools) {
        ini.WriteString("B", b.text);
        int v = -1;
        EXPECT_EQ(ini.ReadBool("B", &v), b.rc) << b.text;
        EXPECT_EQ(v, b.value) << b.text;
    }
    ini.WriteBool("B", 7);
    EXPECT_EQ(raw(path, "S", "B"), "TRUE");
    ini.WriteBool("B", 0);
    EXPECT_EQ(raw(path, "S", "B"), "FALSE");

    EXPECT_EQ(ini.WriteString(nullptr, "v"), cverr::kIllegalArgument);
    EXPECT_EQ(ini.WriteString("k", nullptr), cverr::kIllegalArgument);
    EXPECT_EQ(ini.DeleteEntry("Name"), 0);
    EXPECT_EQ(raw(path, "S", "Name"), "<missing>");
    // A value the file could not hold as given is a failed write.
    EXPECT_EQ(ini.WriteString("k", "line\nbreak"), cverr::kWriteError);
    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC);
    EXPECT_EQ(ini.WriteString("k", "v"), cverr::kWriteError);
}

TEST_F(IniFile, ListsReadTheWayTheGrammarSays) {
    struct Case {
        const char* value;
        std::vector<std::string> members; // up to the first 104
    } cases[] = {
        {"a, b,c", {"a", "b", "c"}},
        {"a,,c", {"a"}},
        {"a, ,c", {"a"}},
        {"\t a,b ,c", {"a", "b ", "c"}}, // leading blanks go, trailing ones stay
        {"a,b,", {"a", "b"}},
        {"only", {"only"}},
        {"x,a very long member", {"x", "a very long member"}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ini.WriteString("L", c.value), 0);
        ASSERT_EQ(ini.GotoList("L"), 0) << c.value;
        EXPECT_EQ(members(), c.members) << c.value;
    }
    // Members are cut to the reader's buffer.
    ASSERT_EQ(ini.GotoList("L"), 0);
    char small[5];
    EXPECT_EQ(ini.GetMember(1, small, sizeof small), 0);
    EXPECT_STREQ(small, "a ve");
    EXPECT_EQ(ini.GetMember(2, small, sizeof small), cverr::kNotFound);
    // GetMember leaves the cursor where it was; the cursor moves past an
    // empty member too.
    ini.WriteString("N", "-12, 70000,x,,9");
    ASSERT_EQ(ini.GotoList("N"), 0);
    short s = 0;
    int32_t l = 0;
    EXPECT_EQ(ini.GetMember(1, &l), 0);
    EXPECT_EQ(l, 70000);
    EXPECT_EQ(ini.NextMember(&s), 0);
    EXPECT_EQ(s, -12);
    EXPECT_EQ(ini.NextMember(&l), 0);
    EXPECT_EQ(l, 70000);
    EXPECT_EQ(ini.NextMember(&l), 0);
    EXPECT_EQ(l, 0); // no digits
    EXPECT_EQ(ini.NextMember(&l), cverr::kNotFound);
    EXPECT_EQ(ini.NextMember(&l), cverr::kNotFound); // 9 lies past the end
    ini.ResetList();
    EXPECT_EQ(ini.NextMember(&s), 0);
    EXPECT_EQ(s, -12);

    EXPECT_EQ(ini.GotoList("missing"), cverr::kNotFound);
    EXPECT_EQ(ini.NextMember(&s), cverr::kWrongState);
    ini.WriteString("E", "");
    EXPECT_EQ(ini.GotoList("E"), cverr::kNotFound);
}

TEST_F(IniFile, ListsChangedAndWrittenBack) {
    struct Case {
        const char* before;
        const char* op; // "+x" append, "!x" unique append, "^x" prepend, "~x" unique prepend, "-x" remove
        const char* after;
        CVError rc;
    } cases[] = {
        {"x,y", "!x", "x,y", 0},
        {"x,y", "+x", "x,y,x", 0},
        {"x,y", "!z", "x,y,z", 0},
        {"ab,c", "!a", "ab,c,a", 0}, // a longer member never matches
        {"", "+x", "x", 0},
        {"x,y", "^w", "w,x,y", 0},
        {"x,y", "^y", "y,x,y", 0},
        {"x,y", "~y", "x,y", 0},
        {"a, b, c", "-b", "a, c", 0},
        {"a, b", "-b", "a", 0},
        {"a, b, c", "-a", "b, c", 0}, // the value as the file reads it, trimmed
        {"a", "-a", "", 0},
        {"ab,c", "-b", "ab,c", -1},
        {"a,b,a", "-a", "b,a", 0},
    };
    for (const Case& c : cases) {
        if (*c.before) {
            ASSERT_EQ(ini.WriteString("L", c.before), 0);
            ASSERT_EQ(ini.GotoList("L"), 0);
        } else {
            ASSERT_EQ(ini.DeleteEntry("L"), 0);
            ASSERT_EQ(ini.CreateList("L"), 0);
        }
        const char* v = c.op + 1;
        CVError rc = c.op[0] == '+'   ? ini.AppendToList(v, 0)
                     : c.op[0] == '!' ? ini.AppendToList(v, 1)
                     : c.op[0] == '^' ? ini.PrependToList(v, 0)
                     : c.op[0] == '~' ? ini.PrependToList(v, 1)
                                      : ini.RemoveFromList(v);
        EXPECT_EQ(rc, c.rc) << c.before << " " << c.op;
        char buf[64] = "<missing>";
        ini.ReadOptionalString("L", buf, sizeof buf);
        EXPECT_STREQ(buf, c.after) << c.before << " " << c.op;
    }
    // Numbers join in decimal.
    ASSERT_EQ(ini.CreateList("Nums"), 0);
    EXPECT_EQ(ini.AppendToList(short(-3), 1), 0);
    EXPECT_EQ(ini.AppendToList(int32_t(123456), 1), 0);
    EXPECT_EQ(ini.AppendToList(short(-3), 1), 0);
    EXPECT_EQ(raw(path, "S", "Nums"), "-3,123456");
    EXPECT_EQ(ini.AppendToList(nullptr, 0), cverr::kIllegalArgument);
    // A failed write leaves the list as it was, in memory too.
    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC);
    EXPECT_EQ(ini.AppendToList("9", 0), cverr::kWriteError);
    int32_t n = 0;
    EXPECT_EQ(ini.GetMember(2, &n), cverr::kNotFound);
    EXPECT_EQ(raw(path, "S", "Nums"), "-3,123456");
    EXPECT_EQ(ini.DeleteList(), 0);
    EXPECT_EQ(raw(path, "S", "Nums"), "<missing>");
    EXPECT_EQ(ini.AppendToList("9", 0), cverr::kWrongState);
}

TEST_F(IniFile, ListsGrowPastTheirFirstBuffer) {
    // Appends past the first 512 bytes, and a read of a value of thousands.
    ASSERT_EQ(ini.CreateList("Big"), 0);
    std::string expect;
    for (int i = 0; i < 12; ++i) {
        const std::string m = std::to_string(i) + std::string(200, 'm');
        ASSERT_EQ(ini.AppendToList(m.c_str(), 1), 0);
        expect += (i ? "," : "") + m;
    }
    NBInitFile other;
    ASSERT_EQ(other.GotoFile(path.c_str()), 0);
    ASSERT_EQ(other.GotoSection("S"), 0);
    ASSERT_EQ(other.GotoList("big"), 0);
    char buf[256];
    EXPECT_EQ(other.GetMember(11, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), "11" + std::string(200, 'm'));
    EXPECT_EQ(other.AppendToList(expect.substr(0, 201).c_str(), 1), 0); // member 0: already there
    EXPECT_EQ(raw(path, "S", "Big").size(), 511u); // the raw read's own buffer
    EXPECT_EQ(other.GetMember(12, buf, sizeof buf), cverr::kNotFound);
}

TEST_F(IniFile, BitStrings) {
    struct Case {
        const char* value; // null: the key is missing
        short n;
        std::vector<unsigned char> bytes;
        CVError rc;
    } cases[] = {
        {"ff, 0A", 3, {0xFF, 0x0A, 0x00}, 104},
        {"ff,0a,10", 3, {0xFF, 0x0A, 0x10}, 0},
        {"ff,0a,10,77", 2, {0xFF, 0x0A}, 0},
        {"f,A0", 2, {0x0F, 0xA0}, 0},
        {"fg,12", 2, {0xF0, 0x12}, 104}, // a bad digit counts as 0
        {"zz,12", 2, {0x00, 0x12}, 104},
        {"ff,,12", 3, {0xFF, 0x00, 0x00}, 104},
        {nullptr, 2, {0x00, 0x00}, 104},
    };
    for (const Case& c : cases) {
        if (c.value)
            ini.WriteString("Bits", c.value);
        else
            ini.DeleteEntry("Bits");
        std::vector<unsigned char> got(size_t(c.n), 0x55);
        EXPECT_EQ(ini.ReadBitString("Bits", got.data(), c.n), c.rc) << (c.value ? c.value : "missing");
        EXPECT_EQ(got, c.bytes) << (c.value ? c.value : "missing");
    }
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0x10};
    EXPECT_EQ(ini.WriteBitString("Bits", bytes, 4), 0);
    EXPECT_EQ(raw(path, "S", "Bits"), "00,ab,7f,10");
    unsigned char back[4] = {};
    EXPECT_EQ(ini.ReadBitString("Bits", back, 4), 0);
    EXPECT_EQ(std::vector<unsigned char>(back, back + 4), std::vector<unsigned char>(bytes, bytes + 4));
    // The current list is not touched by either.
    ini.WriteString("L", "p,q");
    ASSERT_EQ(ini.GotoList("L"), 0);
    char m[4];
    ASSERT_EQ(ini.NextMember(m, sizeof m), 0);
    ini.ReadBitString("Bits", back, 4);
    ini.WriteBitString("Bits", bytes, 2);
    EXPECT_EQ(ini.NextMember(m, sizeof m), 0);
    EXPECT_STREQ(m, "q");
}

TEST_F(IniFile, WholeListsByFormat) {
    EXPECT_EQ(ini.WriteList("F", "slttFt", short(-7), int32_t(99999), "alpha", 0, "alpha", 0, "alpha", 0), 0);
    EXPECT_EQ(raw(path, "S", "F"), "-7,99999,alpha,alpha");
    short s = 0;
    int32_t l = 0;
    char a[8], b[3];
    EXPECT_EQ(ini.ReadList("F", "sTltFt", &s, &l, a, int(sizeof a), b, int(sizeof b)), 0);
    EXPECT_EQ(s, -7);
    EXPECT_EQ(l, 99999);
    EXPECT_STREQ(a, "alpha");
    EXPECT_STREQ(b, "al");
    // Reading stops at the first failure; an unknown letter is refused.
    s = 0;
    EXPECT_EQ(ini.ReadList("F", "sltts", &s, &l, a, 8, a, 8, &s), cverr::kNotFound);
    EXPECT_EQ(ini.ReadList("F", "sx", &s), cverr::kIllegalArgument);
    EXPECT_EQ(ini.ReadList("missing", "s", &s), cverr::kNotFound);
    EXPECT_EQ(ini.WriteList("F", "sq", 1), cverr::kIllegalArgument);
    EXPECT_EQ(raw(path, "S", "F"), "-7,99999,alpha,alpha");
    // What WriteList wrote is the current list.
    EXPECT_EQ(ini.WriteList("G", "tt", "one", 0, "two", 0), 0);
    EXPECT_EQ(ini.NextMember(a, sizeof a), 0);
    EXPECT_STREQ(a, "one");
}

TEST_F(IniFile, RealsAsTheFormattingWritesThem) {
    ASSERT_EQ(ini.CreateList("R"), 0);
    EXPECT_EQ(ini.AppendToList(uint16_t(1500), 1000, 1), 0);
    EXPECT_EQ(ini.AppendToList(uint16_t(25000), 10000, 1), 0);
    EXPECT_EQ(ini.AppendToList(uint16_t(1500), 1000, 1), 0); // already there
    EXPECT_EQ(raw(path, "S", "R"), "1.500,2.500");
    ASSERT_EQ(ini.GotoList("R"), 0);
    uint16_t v = 0;
    EXPECT_EQ(ini.NextMember(&v, 1000), 0);
    EXPECT_EQ(v, 1500);
    EXPECT_EQ(ini.GetMember(1, &v, 10000), 0);
    EXPECT_EQ(v, 25000);
    EXPECT_EQ(ini.NextMember(&v, 10000), 0);
    EXPECT_EQ(v, 25000);
    EXPECT_EQ(ini.NextMember(&v, 10000), cverr::kNotFound);

    EXPECT_EQ(ini.WriteList("W", "rs", unsigned(65535), 1000, short(4)), 0);
    EXPECT_EQ(raw(path, "S", "W"), "65.535,4");
    short s = 0;
    EXPECT_EQ(ini.ReadList("W", "rs", &v, 1000, &s), 0);
    EXPECT_EQ(v, 65535);
    EXPECT_EQ(s, 4);
}

TEST_F(IniFile, OwnedSectionsCannotBeDeleted) {
    EXPECT_EQ(ini.WriteString("owner", "x"), cverr::kIllegalArgument);
    EXPECT_EQ(ini.CreateList("OWNER"), 0);
    EXPECT_EQ(ini.AppendToList("x", 0), cverr::kIllegalArgument);
    EXPECT_EQ(ini.WriteList("Owner", "t", "x", 0), cverr::kIllegalArgument);

    // Search1 and View2 own Search0.
    ASSERT_EQ(ini.CreateSection("Search0"), 0);
    ASSERT_EQ(ini.WriteString("Name", "saved"), 0);
    ini.WriteString("L", "keep,me");
    ASSERT_EQ(ini.GotoList("L"), 0);
    char m[8];
    ASSERT_EQ(ini.NextMember(m, sizeof m), 0);
    ASSERT_EQ(ini.CreateSection("Search1"), 0);
    EXPECT_EQ(ini.OwnSection("Search0"), 0);
    EXPECT_EQ(ini.OwnSection("Search0"), 0); // once only
    ASSERT_EQ(ini.CreateSection("View2"), 0);
    EXPECT_EQ(ini.OwnSection("Search0"), 0);
    EXPECT_EQ(raw(path, "Search0", "Owner"), "Search1,View2");
    // The current section and list are as they were.
    EXPECT_EQ(ini.SectionName(), "View2");
    EXPECT_EQ(ini.NextMember(m, sizeof m), 0);
    EXPECT_STREQ(m, "me");

    ASSERT_EQ(ini.GotoSection("Search0"), 0);
    EXPECT_EQ(ini.DeleteSection(), cverr::kNoRights);
    EXPECT_EQ(raw(path, "Search0", "Name"), "saved");

    ASSERT_EQ(ini.CreateSection("View2"), 0);
    EXPECT_EQ(ini.DisownSection("Search0"), 0);
    EXPECT_EQ(ini.DisownSection("Search0"), -1);
    EXPECT_EQ(raw(path, "Search0", "Owner"), "Search1");
    ASSERT_EQ(ini.CreateSection("Search1"), 0);
    EXPECT_EQ(ini.DisownSection("Search0"), 0);
    EXPECT_EQ(raw(path, "Search0", "Owner"), "<missing>"); // the last owner takes the key
    EXPECT_EQ(ini.DisownSection("Search0"), cverr::kNotFound);
    ASSERT_EQ(ini.GotoSection("Search0"), 0);
    EXPECT_EQ(ini.DeleteSection(), 0);
    // Protection is back after both.
    ASSERT_EQ(ini.CreateSection("S"), 0);
    EXPECT_EQ(ini.WriteString("Owner", "x"), cverr::kIllegalArgument);
}

TEST_F(IniFile, ErrorsStickWhenAsked) {
    char buf[8];
    EXPECT_EQ(ini.StopOnError(1), 1);
    EXPECT_EQ(ini.WriteString("k", "v"), 0);
    EXPECT_EQ(ini.ReadString("missing", buf, sizeof buf), cverr::kNotFound);
    EXPECT_EQ(ini.GetLastError(), cverr::kNotFound);
    // Every later call gives it back, without doing anything.
    EXPECT_EQ(ini.WriteString("k2", "v"), cverr::kNotFound);
    EXPECT_EQ(ini.ReadString("k", buf, sizeof buf), cverr::kNotFound);
    EXPECT_EQ(raw(path, "S", "k2"), "<missing>");
    EXPECT_EQ(ini.StopOnError(1), 1);
    EXPECT_EQ(ini.GetLastError(), 0);
    EXPECT_EQ(ini.ReadString("k", buf, sizeof buf), 0);
    // Without the flag nothing is recorded.
    EXPECT_EQ(ini.StopOnError(0), 0);
    EXPECT_EQ(ini.ReadString("missing", buf, sizeof buf), cverr::kNotFound);
    EXPECT_EQ(ini.GetLastError(), 0);
    EXPECT_EQ(ini.WriteString("k2", "v"), 0);
}

TEST_F(IniFile, ASectionMustHoldAKeyToBeGoneTo) {
    // The file keeps a header without keys, and lists it; these settings
    // count a section only while it holds a key.
    ASSERT_EQ(ini.WriteString("k", "v"), 0);
    ASSERT_EQ(ini.DeleteEntry("k"), 0);
    EXPECT_EQ(raw(path, "S", "k"), "<missing>");
    char names[16];
    ASSERT_EQ(kernel::GetPrivateProfileString(nullptr, nullptr, "", names, sizeof names, path.c_str()), 2);
    EXPECT_STREQ(names, "S");
    NBInitFile other;
    ASSERT_EQ(other.GotoFile(path.c_str()), 0);
    EXPECT_EQ(other.GotoSection("S"), cverr::kNotFound);
    // A hand-made header without keys is no section either, and a key under
    // it makes it one.
    ASSERT_TRUE(kernel::WritePrivateProfileString("Empty", "x", "1", path.c_str()));
    ASSERT_TRUE(kernel::WritePrivateProfileString("Empty", "x", nullptr, path.c_str()));
    EXPECT_EQ(other.GotoSection("Empty"), cverr::kNotFound);
    ASSERT_EQ(ini.WriteString("k", "again"), 0);
    EXPECT_EQ(other.GotoSection("S"), 0);
    // A value in quotes reads without them, as a number too.
    ASSERT_EQ(ini.WriteString("n", "\"44\""), 0);
    unsigned short n = 0;
    EXPECT_EQ(ini.ReadInt("n", &n), 0);
    EXPECT_EQ(n, 44);
    uint32_t big = 0;
    ASSERT_EQ(ini.WriteString("big", "4000000000"), 0);
    EXPECT_EQ(ini.ReadLong("big", &big), 0);
    EXPECT_EQ(big, 4000000000u);
}

TEST(SystemIniFile, NumberedSectionsAndTheListenersFile) {
    cvtest::TempDir dir;
    cvtest::TestListener listener;
    listener.iniFile = dir.file("corvane.ini");
    NBSystemInitFile sys(listener);
    EXPECT_EQ(sys.FilePath(), listener.iniFile);
    char name[16];
    EXPECT_EQ(sys.GetNextSearchSection(name, sizeof name), 0);
    EXPECT_STREQ(name, "Search0");
    ASSERT_EQ(sys.CreateSection("Search0"), 0);
    sys.WriteString("k", "v");
    ASSERT_EQ(sys.CreateSection("search1"), 0);
    sys.WriteString("k", "v");
    ASSERT_EQ(sys.CreateSection("Search01"), 0); // not Search1's number
    sys.WriteString("k", "v");
    ASSERT_EQ(sys.CreateSection("View0"), 0);
    sys.WriteString("k", "v");
    EXPECT_EQ(sys.GetNextSearchSection(name, sizeof name), 0);
    EXPECT_STREQ(name, "Search2");
    EXPECT_EQ(sys.SectionName(), "View0"); // the current section stays
    EXPECT_EQ(sys.GetNextViewSection(name, sizeof name), 0);
    EXPECT_STREQ(name, "View1");
    EXPECT_EQ(sys.GetNextReportSection(name, sizeof name), 0);
    EXPECT_STREQ(name, "Report0");
    ASSERT_EQ(sys.GotoSection("Search0"), 0);
    ASSERT_EQ(sys.DeleteSection(), 0);
    EXPECT_EQ(sys.GetNextSearchSection(name, sizeof name), 0);
    EXPECT_STREQ(name, "Search0");
    // A header whose keys have all gone holds no key: its number is free.
    ASSERT_EQ(sys.GotoSection("Search1"), 0);
    ASSERT_EQ(sys.DeleteEntry("k"), 0);
    ASSERT_EQ(sys.CreateSection("Search0"), 0);
    sys.WriteString("k", "v");
    EXPECT_EQ(sys.GetNextSearchSection(name, sizeof name), 0);
    EXPECT_STREQ(name, "Search1");
    // The prefix and five digits must fit below the size.
    EXPECT_EQ(sys.GetNextSearchSection(name, 12), 0);
    EXPECT_EQ(sys.GetNextSearchSection(name, 11), cverr::kIllegalArgument);
    EXPECT_EQ(sys.getNextSection(nullptr, name, sizeof name), cverr::kIllegalArgument);

    NBSystemInitFile none;
    EXPECT_EQ(none.GetNextViewSection(name, sizeof name), cverr::kWrongState);
    EXPECT_EQ(none.setIniFileName(listener.iniFile.c_str()), 0);
    EXPECT_EQ(none.GetNextSearchSection(name, sizeof name), 0);
    EXPECT_STREQ(name, "Search1");
}

// A whole section written at once: the keys of an older version go, an
// owned section keeps its owners, "Owner" cannot be written this way, and a
// bound written as -1 reads back as 65535.
TEST_F(IniFile, WholeSections) {
    using Keys = std::vector<std::pair<std::string, std::string>>;
    ASSERT_EQ(ini.CreateSection("Search0"), 0);
    ASSERT_EQ(ini.WriteSection({{"DBID", "7"}, {"Who", "01,02"}, {"Keyword", "apple"}}), 0);
    ASSERT_EQ(ini.CreateSection("Search1"), 0);
    ASSERT_EQ(ini.OwnSection("Search0"), 0);
    ASSERT_EQ(ini.GotoSection("Search0"), 0);
    ASSERT_EQ(ini.WriteSection({{"DBID", "7"}, {"LowPri", "-1"}}), 0);
    Keys got;
    ASSERT_EQ(ini.ReadSection(&got), 0);
    EXPECT_EQ(got, (Keys{{"DBID", "7"}, {"LowPri", "-1"}, {"Owner", "Search1"}}));
    unsigned short bound = 0;
    ASSERT_EQ(ini.ReadInt("LowPri", &bound), 0);
    EXPECT_EQ(bound, 65535);
    EXPECT_EQ(raw(path, "Search0", "Who"), "<missing>");
    EXPECT_EQ(ini.WriteSection({{"owner", "x"}}), cverr::kIllegalArgument);
    EXPECT_EQ(ini.WriteSection({{"a", "1\nb=2"}}), cverr::kIllegalArgument);
    EXPECT_EQ(raw(path, "Search0", "DBID"), "7");
    ASSERT_EQ(ini.CreateSection("Empty"), 0);
    EXPECT_EQ(ini.ReadSection(&got), cverr::kNotFound);
}

} // namespace
