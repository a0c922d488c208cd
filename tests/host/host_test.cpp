// The host as a person runs it from a shell: what it refuses, what goes to
// which stream, and a directory run twice (the second run opens what the
// first saved, and a damaged database is reported and left as it is).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

struct HostRun {
    int status = -1; // the exit status; -1 when the host did not exit by itself
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the host with the arguments, its settings in the work directory's own
// configuration directory, and takes what it wrote to each stream.
HostRun host(const cvtest::TempDir& work, const std::vector<std::string>& args) {
    const std::string out = work.file("stdout"), err = work.file("stderr");
    const pid_t child = ::fork();
    if (child == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
        ::setenv("CV_CONFIG_DIR", work.file("config").c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(CV_HOST_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(CV_HOST_PATH, argv.data());
        ::_exit(127);
    }
    HostRun r;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The bytes of every file of a directory, by name.
std::map<std::string, std::string> files(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = slurp(e.path().string());
    return out;
}

// The database identifier the host printed after `text`.
std::string idAfter(const std::string& out, const std::string& text) {
    const size_t at = out.find(text);
    if (at == std::string::npos) return "<none>";
    const size_t id = out.find("(id ", at);
    return id == std::string::npos ? "<none>" : out.substr(id + 4, 8);
}

TEST(Host, RefusesWhatItCannotUse) {
    cvtest::TempDir work;
    const std::string dir = work.file("db");
    ::mkdir(dir.c_str(), 0700);
    const std::string plain = work.file("plain");
    std::ofstream(plain) << "a plain file\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "cvhost: no command given\n"},
        {{"demo"}, "cvhost: demo needs a directory\n"},
        {{"demo", ""}, "cvhost: the directory argument is empty\n"},
        {{"demo", work.file("missing")}, "cvhost: " + work.file("missing") + ": No such file or directory\n"},
        {{"demo", plain}, "cvhost: " + plain + ": not a directory\n"},
        {{"demo", dir, "extra"}, "cvhost: unexpected argument 'extra'\n"},
        {{"demo", dir, "--verbose"}, "cvhost: unexpected argument '--verbose'\n"},
        {{"frobnicate"}, "cvhost: unknown command 'frobnicate'\n"},
        {{"--bogus"}, "cvhost: unknown command '--bogus'\n"},
        {{"--version", "x"}, "cvhost: unexpected argument 'x'\n"},
    };
    for (const Case& c : cases) {
        const HostRun r = host(work, c.args);
        const std::string what = c.args.empty() ? "(nothing)" : c.args[0] + " ...";
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << what;
        EXPECT_NE(r.err.find("usage: cvhost demo DIR"), std::string::npos) << what;
        EXPECT_EQ(r.out, "") << what;
    }
    // Nothing was made anywhere, and the plain file is as it was.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_EQ(slurp(plain), "a plain file\n");
    EXPECT_FALSE(std::filesystem::exists(work.file("missing")));

    // A directory the user may not write to (root may write anywhere).
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
        const HostRun r = host(work, {"demo", dir});
        ::chmod(dir.c_str(), 0700);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("cvhost: " + dir + ": the directory cannot be used: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Host, TellsItsVersionAndUsage) {
    cvtest::TempDir work;
    HostRun r = host(work, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("cvhost ") + CV_PROJECT_VERSION + " (Corvane Organizer engine)\n");
    EXPECT_EQ(r.err, "");
    r = host(work, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: cvhost demo DIR", 0), 0u);
    EXPECT_EQ(r.err, "");
}

TEST(Host, ASecondRunOpensWhatTheFirstSaved) {
    cvtest::TempDir work;
    const std::string dir = work.file("db");
    ::mkdir(dir.c_str(), 0700);
    const HostRun first = host(work, {"demo", dir});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // The walk on the standard output, the alert the user is shown (Bruno
    // refused the task) on the error stream.
    EXPECT_NE(first.out.find("made the database"), std::string::npos);
    EXPECT_EQ(first.out.find("+--"), std::string::npos);
    EXPECT_NE(first.err.find("+--"), std::string::npos);
    EXPECT_NE(first.err.find("Editing the entry"), std::string::npos);
    const std::string id = idAfter(first.out, "made the database");
    ASSERT_NE(id, "<none>");

    const HostRun second = host(work, {"demo", dir});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_NE(second.out.find("holds a database already: it is opened, not replaced"), std::string::npos);
    EXPECT_EQ(second.out.find("made the database"), std::string::npos);
    EXPECT_EQ(idAfter(second.out, "opened the database"), id);
    EXPECT_NE(second.out.find("the database has the members 0 Supervisor 1 Guest 2 Carla 3 Bruno\n"), std::string::npos) << second.out;
    // What the first run saved, through the same views: the meeting (without
    // the occurrence Bruno deleted), Carla's change to the task, the person.
    EXPECT_NE(second.out.find("2024-06-03 10:00  Planning meeting"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("2024-06-10 10:00  Planning meeting"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("2024-06-17 10:00  Planning meeting"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("Send the minutes to Bruno"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("Dora Quist, Quist & Co"), std::string::npos) << second.out;
}

TEST(Host, ADamagedDatabaseIsReportedAndLeftAsItIs) {
    cvtest::TempDir work;
    const std::string dir = work.file("db");
    ::mkdir(dir.c_str(), 0700);
    ASSERT_EQ(host(work, {"demo", dir}).status, 0);
    // The general records cut short: the master record is gone.
    ASSERT_EQ(::truncate((dir + "/sample.gfl").c_str(), 20), 0);
    const auto before = files(dir);
    const HostRun r = host(work, {"demo", dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Opening the database could not be completed because"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cvhost: the database " + dir + "/sample cannot be opened (code "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("made the database"), std::string::npos);
    EXPECT_EQ(files(dir), before);

    // With its general records gone altogether, it is still a database
    // there: reported, never made anew over the rest.
    ASSERT_EQ(::unlink((dir + "/sample.gfl").c_str()), 0);
    const auto rest = files(dir);
    const HostRun gone = host(work, {"demo", dir});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("cannot be opened"), std::string::npos) << gone.err;
    EXPECT_EQ(files(dir), rest);
}

} // namespace
