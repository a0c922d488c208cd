// The profile functions: INI files read and written the way the engine's
// settings code expects, whole files on every write, writers taking turns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/kfault.h"
#include "platform/kernel/kfile.h"
#include "platform/kernel/kprofile.h"
#include "tests/support/testsupport.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string value(const char* section, const char* key, const std::string& file, const char* def = "<none>") {
    char buf[256];
    kernel::GetPrivateProfileString(section, key, def, buf, sizeof buf, file.c_str());
    return buf;
}

// A list of names as the enumeration hands it out.
std::vector<std::string> names(const char* section, const std::string& file) {
    char buf[1024];
    int n = kernel::GetPrivateProfileString(section, nullptr, "", buf, sizeof buf, file.c_str());
    std::vector<std::string> out;
    for (int at = 0; at < n && buf[at]; at += int(out.back().size()) + 1) out.emplace_back(buf + at);
    return out;
}

bool write(const std::string& file, const char* section, const char* key, const char* val) {
    return kernel::WritePrivateProfileString(section, key, val, file.c_str());
}

class Profile : public ::testing::Test {
protected:
    void TearDown() override {
        kernel::ClearFaults();
        kernel::ObserveCalls(nullptr, nullptr);
    }

    cvtest::TempDir dir;
    cvtest::ConfigDirectory config{dir.path() + "/config"};
    std::string ini = dir.file("Settings.INI");
};

TEST_F(Profile, ReadsTheWayWindowsDid) {
    spit(ini, "; settings\r\n"
              "stray=before any section\r\n"
              "[Colors]\r\n"
              "  Window  =   white smoke  \r\n"
              "Empty=\r\n"
              "no equals sign here\r\n"
              "[EmptySection]\r\n"
              "; only a comment\r\n"
              "[colors]\r\n"
              "window=ignored: the first of a name wins\r\n"
              "Menu=grey\r\n");
    EXPECT_EQ(value("COLORS", "WINDOW", ini), "white smoke");
    EXPECT_EQ(value("colors", "empty", ini), "");
    EXPECT_EQ(value("Colors", "menu", ini), "grey");
    EXPECT_EQ(value("Colors", "Missing", ini), "<none>");
    EXPECT_EQ(value("Nowhere", "Window", ini), "<none>");
    EXPECT_EQ(value("Colors", "Window", dir.file("missing.ini")), "<none>");
    // Names match whatever case the path is written in.
    EXPECT_EQ(value("Colors", "Menu", dir.path() + "\\settings.ini"), "grey");

    // Cut to the buffer; the count says what was copied.
    char small[6];
    EXPECT_EQ(kernel::GetPrivateProfileString("Colors", "Window", "", small, sizeof small, ini.c_str()), 5);
    EXPECT_STREQ(small, "white");

    // The sections, with keys or without, and a section's keys, each named
    // once.
    EXPECT_EQ(names(nullptr, ini), (std::vector<std::string>{"Colors", "EmptySection"}));
    EXPECT_EQ(names("colors", ini), (std::vector<std::string>{"Window", "Empty", "Menu"}));
    EXPECT_TRUE(names("EmptySection", ini).empty());
    // A list that does not fit is cut and ends with two zeros.
    char cut[8];
    EXPECT_EQ(kernel::GetPrivateProfileString("Colors", nullptr, "", cut, sizeof cut, ini.c_str()), 6);
    EXPECT_EQ(std::string(cut, 8), std::string("Window\0\0", 8));

    EXPECT_EQ(kernel::GetPrivateProfileInt("Colors", "Menu", 7, ini.c_str()), 0);
    EXPECT_EQ(kernel::GetPrivateProfileInt("Colors", "Missing", 7, ini.c_str()), 7);
    write(ini, "Numbers", "n", "  -42x");
    EXPECT_EQ(kernel::GetPrivateProfileInt("numbers", "N", 7, ini.c_str()), -42);
}

TEST_F(Profile, WritesKeepTheRestOfTheFile) {
    spit(ini, "; header comment\n[A]\nx=1\n; note in A\n\n[B]\ny=2\n");
    ASSERT_TRUE(write(ini, "a", "X", "one"));  // in place, keeping its spelling
    ASSERT_TRUE(write(ini, "A", "z", "3"));    // after A's last key
    ASSERT_TRUE(write(ini, "C", "w", "4"));    // a new section at the end
    EXPECT_EQ(slurp(ini), "; header comment\n[A]\nx=one\nz=3\n; note in A\n\n[B]\ny=2\n\n[C]\nw=4\n");

    // A section keeps its header when its last key goes; deleting a section
    // takes its lines.
    ASSERT_TRUE(write(ini, "C", "W", nullptr));
    ASSERT_TRUE(write(ini, "b", nullptr, nullptr));
    EXPECT_EQ(slurp(ini), "; header comment\n[A]\nx=one\nz=3\n; note in A\n\n[C]\n");
    EXPECT_EQ(names(nullptr, ini), (std::vector<std::string>{"A", "C"}));

    // A file written with CR-LF goes on with it.
    spit(ini, "[A]\r\nx=1\r\n");
    ASSERT_TRUE(write(ini, "A", "y", "2"));
    EXPECT_EQ(slurp(ini), "[A]\r\nx=1\r\ny=2\r\n");
}

TEST_F(Profile, WhatCannotReadBackAsWrittenIsRefused) {
    spit(ini, "[A]\nx=1\n");
    const std::string before = slurp(ini);
    struct Case {
        const char *section, *key, *val;
    } cases[] = {
        {"A", "x", "1\n[Injected]\nk=v"}, {"A", "x\ny", "1"}, {"A]", "x", "1"}, {"A", "x=y", "1"},
        {"A", "[x", "1"},                  {"A", ";x", "1"},  {"", "x", "1"},  {"A", "  ", "1"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(write(ini, c.section, c.key, c.val)) << c.section << "/" << c.key;
        EXPECT_EQ(slurp(ini), before);
    }
    EXPECT_FALSE(write(ini, nullptr, "x", "1"));
    EXPECT_FALSE(write("", "A", "x", "1"));
}

TEST_F(Profile, AZeroByteEndsWhatALineSays) {
    // Found by fuzzing: a name with a zero byte in it could not be reached as
    // the text every caller hands in, and a write elsewhere seemed to move it.
    const char text[] = "[A]\nName \0\0junk= lost\nKey=v\0tail\n[B\0]\nx=1\n";
    spit(ini, std::string(text, sizeof text - 1));
    EXPECT_EQ(value("A", "Name", ini), "<none>"); // the line ends before its '='
    EXPECT_EQ(value("A", "Key", ini), "v");
    // "[B" is no header: x is A's.
    EXPECT_EQ(names("A", ini), (std::vector<std::string>{"Key", "x"}));
    ASSERT_TRUE(write(ini, "B", "y", "2"));
    EXPECT_EQ(value("A", "Key", ini), "v");
    EXPECT_EQ(names(nullptr, ini), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Profile, EveryLineKeepsItsOwnEnd) {
    // Found by fuzzing: in a file of LF lines, a line ended "\r\r\n" is a
    // line ended by CR and an empty one ended by CR-LF, which a write
    // elsewhere must keep as they were.
    spit(ini, "[A]\nx=1\ny=v\r\r\nz=2\r\n");
    EXPECT_EQ(value("A", "y", ini), "v");
    ASSERT_TRUE(write(ini, "A", "x", "one"));
    EXPECT_EQ(slurp(ini), "[A]\nx=one\ny=v\r\r\nz=2\r\n");
    EXPECT_EQ(value("A", "y", ini), "v");
    // A last line without an end gets the file's.
    spit(ini, "[A]\r\nx=1");
    ASSERT_TRUE(write(ini, "A", "y", "2"));
    EXPECT_EQ(slurp(ini), "[A]\r\nx=1\r\ny=2\r\n");
}

TEST_F(Profile, DeletingFromAMissingFileMakesNoFile) {
    const std::string missing = dir.file("never.ini");
    EXPECT_TRUE(write(missing, "A", "x", nullptr));
    EXPECT_TRUE(write(missing, "A", nullptr, nullptr));
    EXPECT_FALSE(exists(missing));
    // Writing the value a key already has leaves the file untouched.
    ASSERT_TRUE(write(missing, "A", "x", "1"));
    struct stat before, after;
    ASSERT_EQ(::stat(missing.c_str(), &before), 0);
    ASSERT_TRUE(write(missing, "a", "X", " 1 "));
    ASSERT_EQ(::stat(missing.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(Profile, BareNamesAndWinIniLiveInTheConfigurationDirectory) {
    const std::string config = dir.path() + "/config";
    EXPECT_EQ(kernel::ConfigDirectory(), config);
    EXPECT_EQ(kernel::GetProfileInt("intl", "iCountry", 1), 1);
    // The first write makes the directory.
    ASSERT_TRUE(kernel::WriteProfileString("intl", "iCountry", "44"));
    EXPECT_EQ(slurp(config + "/win.ini"), "[intl]\niCountry=44\n");
    EXPECT_EQ(kernel::GetProfileInt("INTL", "icountry", 1), 44);
    char buf[8];
    EXPECT_EQ(kernel::GetProfileString("intl", "iCountry", "", buf, sizeof buf), 2);

    // A private file named without a directory is one of the configuration
    // directory's.
    ASSERT_TRUE(write("corvane.ini", "Paper Handling", "printer", "TTTFFFT"));
    EXPECT_EQ(value("Paper Handling", "Printer", config + "/corvane.ini"), "TTTFFFT");
    EXPECT_EQ(kernel::ProfileFilePath("CORVANE.INI"), config + "/corvane.ini");

    ::unsetenv("CV_CONFIG_DIR");
    const char* home = std::getenv("HOME");
    if (home && *home) {
        EXPECT_EQ(kernel::ConfigDirectory(), std::string(home) + "/.config/corvane");
    }
}

TEST_F(Profile, AFailedWriteLeavesTheOldFile) {
    spit(ini, "[A]\nx=1\n");
    const std::string before = slurp(ini);
    struct Case {
        kernel::FaultOp op;
        int err;
        int skip;
    } cases[] = {
        {kernel::FaultOp::Open, EMFILE, 0},  // the file itself
        {kernel::FaultOp::Lock, EIO, 0},
        {kernel::FaultOp::Open, EMFILE, 1},  // the handle that follows the share modes
        {kernel::FaultOp::Read, EIO, 0},
        {kernel::FaultOp::Open, ENOSPC, 2},  // the new file beside it
        {kernel::FaultOp::Write, ENOSPC, 0},
        {kernel::FaultOp::Commit, EIO, 0},
        {kernel::FaultOp::Rename, EIO, 0},
    };
    for (const Case& c : cases) {
        kernel::InjectFault(c.op, c.err, 1, c.skip);
        EXPECT_FALSE(write(ini, "A", "x", "2")) << int(c.op);
        kernel::ClearFaults();
        EXPECT_EQ(slurp(ini), before) << int(c.op);
        EXPECT_FALSE(exists(ini + ".new")) << int(c.op);
    }
    // The first write of a new file that fails leaves no file.
    const std::string fresh = dir.file("fresh.ini");
    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC);
    EXPECT_FALSE(write(fresh, "A", "x", "1"));
    EXPECT_FALSE(exists(fresh));
    // A failed sync of the directory is reported, though the file is new.
    kernel::InjectFault(kernel::FaultOp::Commit, EIO, 1, 1);
    EXPECT_FALSE(write(ini, "A", "x", "3"));
    kernel::ClearFaults();
    EXPECT_TRUE(write(ini, "A", "x", "4"));
    EXPECT_EQ(value("A", "x", ini), "4");
}

TEST_F(Profile, ACrashAtAnyWritePointLeavesTheOldFileOrTheNew) {
    const std::string oldText = "[A]\nx=1\n; keep me\n";
    const std::string newText = "[A]\nx=1\ny=2\n; keep me\n";
    // A write has two points: the new file's data beside the old, and the
    // rename that puts it under the name; the last round runs to the end.
    for (long point = 1; point <= 3; ++point) {
        spit(ini, oldText);
        cvtest::Workstation child([&](cvtest::Workstation&) {
            kernel::KillAfterWrites(point);
            return write(ini, "A", "y", "2") ? 0 : 1;
        });
        EXPECT_EQ(child.join(), point <= 2 ? -1 : 0) << point;
        EXPECT_EQ(slurp(ini), point == 1 ? oldText : newText) << point;
        // The next writer is not hindered by what the dead one left.
        ASSERT_TRUE(write(ini, "A", "z", "3")) << point;
        EXPECT_EQ(value("A", "z", ini), "3");
        EXPECT_FALSE(exists(ini + ".new"));
    }
}

TEST_F(Profile, ConcurrentWritersLoseNoKeyAndReadersSeeWholeFiles) {
    constexpr int kWriters = 4, kKeys = 40;
    std::vector<std::unique_ptr<cvtest::Workstation>> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(std::make_unique<cvtest::Workstation>([&, w](cvtest::Workstation& ws) {
            ws.signal('r');
            ws.waitParent();
            for (int k = 0; k < kKeys; ++k) {
                const std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
                if (!write(ini, "Keys", key.c_str(), (key + "-value").c_str())) return 1;
            }
            return 0;
        }));
    // A reader that checks every file it sees until the writers are done:
    // each key it once saw stays, with its own value, so no writer ever put
    // down a file without another's keys.
    const std::string done = dir.file("writers-done");
    cvtest::Workstation reader([&](cvtest::Workstation& ws) {
        ws.signal('r');
        ws.waitParent();
        size_t seen = 0;
        while (seen < size_t(kWriters * kKeys) && !exists(done)) {
            std::vector<std::string> keys = names("Keys", ini);
            if (keys.size() < seen) return 2;
            for (const std::string& k : keys)
                if (value("Keys", k.c_str(), ini) != k + "-value") return 3;
            seen = keys.size();
        }
        return 0;
    });
    for (auto& w : writers) ASSERT_EQ(w->waitChild(), 'r');
    ASSERT_EQ(reader.waitChild(), 'r');
    for (auto& w : writers) w->release();
    reader.release();
    for (auto& w : writers) EXPECT_EQ(w->join(), 0);
    spit(done, "");
    EXPECT_EQ(reader.join(), 0);
    EXPECT_EQ(names("Keys", ini).size(), size_t(kWriters * kKeys));
}

TEST_F(Profile, AWriterWaitsForTheOneBeforeIt) {
    spit(ini, "[A]\nx=1\n");
    // The first writer stops while it holds the file, with its new file
    // written but not yet in place.
    cvtest::Workstation first([&](cvtest::Workstation& ws) {
        static cvtest::Workstation* self;
        self = &ws;
        kernel::ObserveCalls(
            [](kernel::FaultOp op, int, void*) {
                if (op == kernel::FaultOp::Rename) {
                    self->signal('h');
                    self->waitParent();
                }
            },
            nullptr);
        return write(ini, "A", "first", "1") ? 0 : 1;
    });
    ASSERT_EQ(first.waitChild(), 'h');
    cvtest::Workstation second([&](cvtest::Workstation& ws) {
        ws.signal('s');
        return write(ini, "A", "second", "2") ? 0 : 1;
    });
    ASSERT_EQ(second.waitChild(), 's');
    first.release();
    EXPECT_EQ(first.join(), 0);
    EXPECT_EQ(second.join(), 0);
    // Whatever the timing, the second read the first's file before it wrote.
    EXPECT_EQ(value("A", "first", ini), "1");
    EXPECT_EQ(value("A", "second", ini), "2");
    EXPECT_EQ(value("A", "x", ini), "1");
}

// Files and calls with what the Windows profile functions answered for them.
TEST_F(Profile, CasesReadAsWindowsReadThem) {
    struct Read {
        const char* what;
        std::string text;
        const char *section, *key, *def;
        std::string expected;
    } reads[] = {
        {"double quotes dropped", "[intl]\niCountry=\"44\"\n", "intl", "iCountry", "", "44"},
        {"single quotes dropped", "[A]\nx='a b'\n", "A", "x", "", "a b"},
        {"blanks inside quotes kept", "[A]\nx = \" a \" \n", "A", "x", "", " a "},
        {"empty quotes", "[A]\nx=\"\"\n", "A", "x", "-", ""},
        {"quotes that do not match kept", "[A]\nx=\"a'\n", "A", "x", "", "\"a'"},
        {"a lone quote kept", "[A]\nx=\"\n", "A", "x", "", "\""},
        {"quotes inside the value kept", "[A]\nx=a \"b\"\n", "A", "x", "", "a \"b\""},
        {"CR line ends", "[A]\rx=1\ry=2\r[B]\rz=3\r", "A", "y", "", "2"},
        {"CR line ends, a later section", "[A]\rx=1\ry=2\r[B]\rz=3\r", "B", "z", "", "3"},
        {"CR, LF and CR-LF mixed", "[A]\r\nx=1\ry=2\nz=3", "A", "z", "", "3"},
        {"blank lines of CRs", "[A]\r\r\r\nx=1\r\r", "A", "x", "", "1"},
        {"a default's trailing blanks dropped", "[A]\nx=1\n", "A", "missing", "abc  ", "abc"},
        {"a default's leading blanks kept", "[A]\nx=1\n", "A", "missing", "  abc", "  abc"},
        {"a default of blanks", "", "A", "missing", "   ", ""},
    };
    for (const Read& r : reads) {
        spit(ini, r.text);
        EXPECT_EQ(value(r.section, r.key, ini, r.def), r.expected) << r.what;
    }

    struct Number {
        std::string value;
        int expected;
    } numbers[] = {
        {"2000000000", 2000000000}, {"1234567890", 1234567890},  {"4294967296", 0},
        {"4294967297", 1},          {"2147483648", INT32_MIN},  {"-2147483648", INT32_MIN},
        {"-1", -1},                 {"\"44\"", 44},             {"'61'", 61},
        {"12abc", 12},              {"abc", 0},                 {"-", 0},
        {"+7", 7},                  {"", 0},                    {"00000000000000000009", 9},
    };
    for (const Number& n : numbers) {
        spit(ini, "[A]\nn=" + n.value + "\n");
        EXPECT_EQ(kernel::GetPrivateProfileInt("A", "n", 77, ini.c_str()), n.expected) << n.value;
    }
    EXPECT_EQ(kernel::GetPrivateProfileInt("A", "missing", 77, ini.c_str()), 77);
    // The country of WIN.INI, in quotes as a hand-edited file may have it.
    ::mkdir((dir.path() + "/config").c_str(), 0700);
    spit(dir.path() + "/config/win.ini", "[intl]\r\niCountry=\"44\"\r\n");
    EXPECT_EQ(kernel::GetProfileInt("intl", "iCountry", 1), 44);

    // A call with no file name at all answers 0 and an empty text.
    char buf[8] = "x";
    EXPECT_EQ(kernel::GetPrivateProfileString("A", "n", "default", buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "x");
    EXPECT_EQ(kernel::GetPrivateProfileString(nullptr, nullptr, "default", buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(std::string(buf, 2), std::string("\0\0", 2));
    EXPECT_EQ(kernel::GetPrivateProfileInt("A", "n", 77, nullptr), 0);
    EXPECT_EQ(kernel::GetPrivateProfileInt("A", "n", 77, ""), 0);
}

TEST_F(Profile, CasesWrittenAsWindowsWroteThem) {
    struct Write {
        const char* what;
        std::string before;
        const char *section, *key, *val;
        std::string after;
        std::vector<std::string> sections;
    } writes[] = {
        {"a file of CR lines goes on with CR", "[A]\rx=1\ry=2\r", "A", "z", "3", "[A]\rx=1\ry=2\rz=3\r", {"A"}},
        {"a changed key in a file of CR lines", "[A]\rx=1\ry=2\r", "a", "X", "one", "[A]\rx=one\ry=2\r", {"A"}},
        {"the last key deleted, the header kept", "[A]\nx=1\n[B]\ny=2\n", "A", "x", nullptr, "[A]\n[B]\ny=2\n",
         {"A", "B"}},
        {"a key written under a header without keys", "[A]\n[B]\ny=2\n", "a", "z", "3", "[A]\nz=3\n[B]\ny=2\n",
         {"A", "B"}},
        {"a section without keys deleted", "[A]\n[B]\ny=2\n", "A", nullptr, nullptr, "[B]\ny=2\n", {"B"}},
        {"a value in quotes written as it is", "", "A", "x", "\"q\"", "[A]\nx=\"q\"\n", {"A"}},
    };
    for (const Write& w : writes) {
        spit(ini, w.before);
        EXPECT_TRUE(write(ini, w.section, w.key, w.val)) << w.what;
        EXPECT_EQ(slurp(ini), w.after) << w.what;
        EXPECT_EQ(names(nullptr, ini), w.sections) << w.what;
    }
    // The other keys of a file of CR lines stay readable after a write.
    spit(ini, "[A]\rx=1\ry=2\r");
    ASSERT_TRUE(write(ini, "A", "z", "3"));
    EXPECT_EQ(names("A", ini), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(value("A", "x", ini), "1");
    EXPECT_EQ(value("A", "y", ini), "2");
    EXPECT_EQ(value("A", "z", ini), "3");
}

// A handle of the engine's file open on a settings file, with its share mode.
int openHandle(const std::string& path, kernel::Access access, unsigned share) {
    int handle = -1;
    return kernel::FileOpen(path, access, share, false, false, false, &handle) == kernel::ext::kOk ? handle : -1;
}

std::string readHandle(int handle) {
    char buf[256];
    uint32_t done = 0;
    if (kernel::FileReadAt(handle, 0, buf, sizeof buf, &done) != kernel::rt::kOk) return "<error>";
    return std::string(buf, done);
}

TEST_F(Profile, AWriteFollowsTheShareModesOfThisProcessesHandles) {
    spit(ini, "[A]\nx=1\n");
    // Shared for reading and writing: written at once, in place, so that the
    // handle reads the new file.
    const int shared = openHandle(ini, kernel::Access::ReadWrite, kernel::kShareDenyNone);
    ASSERT_GE(shared, 0);
    ASSERT_TRUE(write(ini, "A", "y", "2"));
    EXPECT_EQ(readHandle(shared), "[A]\nx=1\ny=2\n");
    EXPECT_EQ(value("A", "y", ini), "2");
    ASSERT_TRUE(write(ini, "A", "x", nullptr));
    EXPECT_EQ(readHandle(shared), "[A]\ny=2\n");
    EXPECT_EQ(kernel::FileClose(shared), kernel::rt::kOk);

    // Writing denied: the write fails at once; reads go on.
    const int denyWrite = openHandle(ini, kernel::Access::Read, kernel::kShareDenyWrite);
    ASSERT_GE(denyWrite, 0);
    EXPECT_FALSE(write(ini, "A", "z", "3"));
    EXPECT_EQ(slurp(ini), "[A]\ny=2\n");
    EXPECT_EQ(value("A", "y", ini), "2");
    EXPECT_EQ(kernel::FileClose(denyWrite), kernel::rt::kOk);

    // Reading denied: reads answer as for a missing file, writes fail.
    const int denyRead = openHandle(ini, kernel::Access::Write, kernel::kShareDenyRead);
    ASSERT_GE(denyRead, 0);
    EXPECT_EQ(value("A", "y", ini), "<none>");
    EXPECT_EQ(kernel::GetPrivateProfileInt("A", "y", 7, ini.c_str()), 7);
    EXPECT_FALSE(write(ini, "A", "z", "3"));
    EXPECT_EQ(kernel::FileClose(denyRead), kernel::rt::kOk);
    EXPECT_EQ(slurp(ini), "[A]\ny=2\n");

    // With no handle left, the write replaces the file whole again.
    struct stat before, after;
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);
    ASSERT_TRUE(write(ini, "A", "z", "3"));
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(value("A", "z", ini), "3");
}

TEST_F(Profile, AWriteFollowsTheShareModesOfAnotherProcessesHandles) {
    spit(ini, "[A]\nx=1\n");
    struct Case {
        kernel::Access access;
        unsigned share;
        bool writes, reads;
    } cases[] = {
        {kernel::Access::Read, kernel::kShareDenyWrite, false, true},
        {kernel::Access::ReadWrite, kernel::kShareExclusive, false, false},
        {kernel::Access::Write, kernel::kShareDenyRead, false, false},
        {kernel::Access::ReadWrite, kernel::kShareCompat, false, false},
        {kernel::Access::ReadWrite, kernel::kShareDenyNone, true, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        const std::string key = "k" + std::to_string(round++);
        const std::string before = slurp(ini);
        // The other workstation holds the file open until told, then tells
        // what its handle reads.
        cvtest::Workstation holder([&](cvtest::Workstation& ws) {
            const int h = openHandle(ini, c.access, c.share);
            if (h < 0) return 1;
            ws.signal('o');
            ws.waitParent();
            if (c.access != kernel::Access::Write) {
                const bool sees = readHandle(h).find(key + "=v") != std::string::npos;
                if (sees != c.writes) return 2;
            }
            return 0;
        });
        ASSERT_EQ(holder.waitChild(), 'o');
        EXPECT_EQ(write(ini, "A", key.c_str(), "v"), c.writes) << c.share;
        EXPECT_EQ(value("A", "x", ini), c.reads ? "1" : "<none>") << c.share;
        if (!c.writes) {
            EXPECT_EQ(slurp(ini), before) << c.share;
        }
        holder.release();
        EXPECT_EQ(holder.join(), 0) << c.share;
    }
    EXPECT_EQ(value("A", "k4", ini), "v");
    EXPECT_FALSE(exists(ini + ".new"));
}

// ---- whole sections ----

using Keys = std::vector<std::pair<std::string, std::string>>;

TEST_F(Profile, ASectionIsReplacedWhole) {
    spit(ini, "[A]\nx=1\n\n[Search 1]\nDBID=7\nWho=01,02\n; note\nKeyword=apple\n\n[B]\ny=2\n[search 1]\nLowPri=3\n");
    ASSERT_TRUE(kernel::WritePrivateProfileSection("Search 1", {{"DBID", "7"}, {"Type", "8"}}, ini.c_str()));
    // Fewer keys read back as written, in place of every part of the
    // section; the other sections as they were.
    EXPECT_EQ(kernel::GetPrivateProfileSection("SEARCH 1", ini.c_str()), (Keys{{"DBID", "7"}, {"Type", "8"}}));
    EXPECT_EQ(slurp(ini), "[A]\nx=1\n\n[Search 1]\nDBID=7\nType=8\n[B]\ny=2\n");
    // A new section goes at the end; an empty one stands by itself.
    ASSERT_TRUE(kernel::WritePrivateProfileSection("New", {{"k", " v "}}, ini.c_str()));
    ASSERT_TRUE(kernel::WritePrivateProfileSection("Empty", {}, ini.c_str()));
    EXPECT_EQ(kernel::GetPrivateProfileSection("New", ini.c_str()), (Keys{{"k", "v"}}));
    EXPECT_EQ(kernel::GetPrivateProfileSection("Empty", ini.c_str()), Keys{});
    EXPECT_EQ(value("B", "y", ini), "2");
    // What could not read back as written changes nothing.
    const std::string before = slurp(ini);
    for (const Keys& bad : {Keys{{"a", "1"}, {"A", "2"}}, Keys{{"a=b", "1"}}, Keys{{"a", "1\n[x]"}}, Keys{{"", "1"}}})
        EXPECT_FALSE(kernel::WritePrivateProfileSection("New", bad, ini.c_str()));
    EXPECT_FALSE(kernel::WritePrivateProfileSection("Ne]w", {{"a", "1"}}, ini.c_str()));
    EXPECT_FALSE(kernel::WritePrivateProfileSection("", {}, ini.c_str()));
    EXPECT_EQ(slurp(ini), before);
    EXPECT_EQ(kernel::GetPrivateProfileSection("Missing", ini.c_str()), Keys{});
    EXPECT_EQ(kernel::GetPrivateProfileSection("New", dir.file("none.ini").c_str()), Keys{});
}

TEST_F(Profile, ACrashWhileASectionIsWrittenLeavesItOldOrNew) {
    const Keys oldKeys = {{"DBID", "7"}, {"Who", "01,02"}, {"Keyword", "apple"}};
    const Keys newKeys = {{"DBID", "7"}, {"Type", "8"}};
    for (long point = 1; point <= 3; ++point) {
        spit(ini, "[A]\nx=1\n[S]\nDBID=7\nWho=01,02\nKeyword=apple\n");
        cvtest::Workstation child([&](cvtest::Workstation&) {
            kernel::KillAfterWrites(point);
            return kernel::WritePrivateProfileSection("S", newKeys, ini.c_str()) ? 0 : 1;
        });
        EXPECT_EQ(child.join(), point <= 2 ? -1 : 0) << point;
        EXPECT_EQ(kernel::GetPrivateProfileSection("S", ini.c_str()), point == 1 ? oldKeys : newKeys) << point;
        EXPECT_EQ(value("A", "x", ini), "1");
    }
}

TEST_F(Profile, ReadersOfASectionNeverSeeHalfOfOneWrite) {
    // Two writers put down two versions of one section, each version
    // telling its own keys; a reader in a third process sees one version
    // whole each time.
    const Keys versions[2] = {{{"DBID", "1"}, {"Who", "aa"}, {"Category", "bb"}, {"Keyword", "apple"}},
                              {{"DBID", "2"}, {"Type", "8"}}};
    constexpr int kRounds = 60;
    std::vector<std::unique_ptr<cvtest::Workstation>> writers;
    for (int w = 0; w < 2; ++w)
        writers.push_back(std::make_unique<cvtest::Workstation>([&, w](cvtest::Workstation& ws) {
            ws.signal('r');
            ws.waitParent();
            for (int k = 0; k < kRounds; ++k) {
                if (!kernel::WritePrivateProfileSection("Saved", versions[w], ini.c_str())) return 1;
                if (k % 7 == 3 && !kernel::WritePrivateProfileString("Other", ("k" + std::to_string(w)).c_str(),
                                                                     std::to_string(k).c_str(), ini.c_str()))
                    return 2;
            }
            return 0;
        }));
    const std::string done = dir.file("writers-done");
    cvtest::Workstation reader([&](cvtest::Workstation& ws) {
        ws.signal('r');
        ws.waitParent();
        while (!exists(done)) {
            const Keys seen = kernel::GetPrivateProfileSection("Saved", ini.c_str());
            if (!seen.empty() && seen != versions[0] && seen != versions[1]) return 3;
        }
        return 0;
    });
    for (auto& w : writers) ASSERT_EQ(w->waitChild(), 'r');
    ASSERT_EQ(reader.waitChild(), 'r');
    for (auto& w : writers) w->release();
    reader.release();
    for (auto& w : writers) EXPECT_EQ(w->join(), 0);
    spit(done, "");
    EXPECT_EQ(reader.join(), 0);
    const Keys last = kernel::GetPrivateProfileSection("Saved", ini.c_str());
    EXPECT_TRUE(last == versions[0] || last == versions[1]);
}

} // namespace
