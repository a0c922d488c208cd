// The installer launcher, started as its own process under its names, with
// the stand-in toolkit recording what reached it.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

extern char** environ;

namespace {

// The program file as built, and the build tree's links to it.
const std::string kProgram = CV_SETUP_PROGRAM;
const std::string kBinDir = kProgram.substr(0, kProgram.rfind('/'));

// One call that reached the toolkit.
struct Call {
    int mode;
    std::string commandLine;
};

// A start of the launcher: the program file, what it is told its name is
// (argv[0]) and its arguments, its working directory and its settings.
class Launch {
public:
    Launch(std::string file, std::vector<std::string> argv, std::string cwd, std::vector<std::string> env)
        : file_(std::move(file)), argv_(std::move(argv)), cwd_(std::move(cwd)), env_(std::move(env)) {}
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;
    ~Launch() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        for (int fd : {ready_[0], ready_[1], go_[0], go_[1]})
            if (fd >= 0) ::close(fd);
    }

    // Makes the toolkit's call wait, once it has recorded, until release().
    void holdInToolkit() {
        EXPECT_EQ(::pipe2(ready_, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(go_, O_CLOEXEC), 0);
        env_.push_back("CV_SETUP_HOLD=" + std::to_string(ready_[1]) + " " + std::to_string(go_[0]));
    }

    void start() {
        // Everything the child needs is made before the fork.
        std::vector<char*> argv, envp;
        for (auto& a : argv_) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (ready_[1] >= 0) {
                ::fcntl(ready_[1], F_SETFD, 0);
                ::fcntl(go_[0], F_SETFD, 0);
            }
            if (::chdir(cwd_.c_str()) == 0) ::execve(file_.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (ready_[1] >= 0) {
            ::close(ready_[1]);
            ::close(go_[0]);
            ready_[1] = go_[0] = -1;
        }
    }

    // True once the toolkit's call is under way (false: the process ended
    // before it got there).
    bool waitUntilInToolkit() {
        char byte;
        return ::read(ready_[0], &byte, 1) == 1;
    }
    void release() {
        ::close(go_[1]);
        go_[1] = -1;
    }

    // The exit code; -1 when the process did not exit by itself.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill() { ::kill(pid_, SIGKILL); }

    int run() {
        start();
        return wait();
    }

private:
    std::string file_;
    std::vector<std::string> argv_;
    std::string cwd_;
    std::vector<std::string> env_;
    int pid_ = -1;
    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
};

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {"run", "elsewhere", "names"}) ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0700), 0);
    }

    // This process's environment without the settings the tests give, then
    // the launcher's own runtime directory (or, with an empty one, none and
    // the configuration directory), the record file and `more`.
    std::vector<std::string> settings(const std::vector<std::string>& more = {}, std::string runtime = "",
                                      std::string config = "") const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("CV_SETUP_", 0) != 0 &&
                entry.rfind("CV_CONFIG_DIR=", 0) != 0)
                env.push_back(entry);
        }
        if (runtime.empty() && config.empty()) runtime = dir.file("run");
        if (!runtime.empty()) env.push_back("XDG_RUNTIME_DIR=" + runtime);
        env.push_back("CV_CONFIG_DIR=" + (config.empty() ? dir.file("config") : config));
        env.push_back("CV_SETUP_RECORD=" + dir.file("record"));
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    // A start of the build tree's link `name` as a shell starts it, from a
    // directory of its own.
    Launch named(const std::string& name, std::vector<std::string> arguments = {},
                 std::vector<std::string> env = {}) const {
        std::string file = kBinDir + "/" + name;
        arguments.insert(arguments.begin(), file);
        return Launch(file, arguments, dir.file("elsewhere"), env.empty() ? settings() : env);
    }

    // A link to the program file named `path` (under the test's directory).
    std::string link(const std::string& path) const {
        std::string file = dir.file(path);
        EXPECT_EQ(::symlink(kProgram.c_str(), file.c_str()), 0) << file;
        return file;
    }

    std::vector<Call> calls() const {
        std::vector<Call> out;
        std::ifstream in(dir.file("record"), std::ios::binary);
        Call call;
        size_t length;
        while (in >> call.mode >> length && in.get() == ' ') {
            call.commandLine.assign(length, '\0');
            in.read(call.commandLine.data(), static_cast<std::streamsize>(length));
            if (in.get() != '\n') break;
            out.push_back(call);
        }
        return out;
    }

    cvtest::TempDir dir;
};

TEST_F(Launcher, BuildTreeHoldsEveryNameAsALinkToTheProgram) {
    for (const char* name : {"wssetup", "cvdeinst"}) {
        char target[256] = {};
        ASSERT_GT(::readlink((kBinDir + "/" + name).c_str(), target, sizeof target - 1), 0) << name;
        EXPECT_EQ(std::string(target), "cvsetup");
    }
}

// The base name chooses the mode: case, extension and directory do not count,
// and only its first eight characters do.
TEST_F(Launcher, NameStartedUnderChoosesTheMode) {
    struct Case {
        const char* name;
        int mode;
    };
    const Case cases[] = {
        {"WSSETUP", 15},          {"wssetup", 15},  {"WsSetup.EXE", 15}, {"cvdeinst", 18},
        {"CVDEINST.exe", 18},     {"cvdeinstall", 18}, {"CvDeInstaller.bin", 18},
        {"cvdeinst.wssetup", 18}, {"cvsetup", 0},   {"setup", 0},        {"wssetu", 0},
        {"wssetup1", 0},          {"xwssetup", 0},  {"wssetup.v2.exe", 0}, {".wssetup", 0},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = link(std::string("names/") + c.name);
        EXPECT_EQ(Launch(file, {file}, dir.file("elsewhere"), settings()).run(), 0);
        auto seen = calls();
        ASSERT_EQ(seen.size(), ++n);
        EXPECT_EQ(seen.back().mode, c.mode);
        EXPECT_EQ(seen.back().commandLine, "");
    }
}

// The name is the one the program was started under, whatever the file it
// runs is called and however long the directory in front of it is.
TEST_F(Launcher, NameIsTheOneGivenAtTheStart) {
    std::string deep = dir.path();
    for (int i = 0; i < 12; ++i) {
        deep += "/a-rather-long-directory-name-" + std::to_string(i);
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_EQ(::mkdir(dir.file("v1.2").c_str(), 0700), 0);
    const std::string longLink = link(deep.substr(dir.path().size() + 1) + "/WSSETUP");
    ASSERT_GT(longLink.size(), 300u);
    link("v1.2/cvdeinst");
    struct Case {
        std::string file, argv0, cwd;
        int mode;
    };
    const Case cases[] = {
        {kProgram, "WSSETUP", dir.file("elsewhere"), 15}, // found on the PATH
        {longLink, longLink, dir.file("elsewhere"), 15},
        {dir.file("v1.2/cvdeinst"), "./v1.2/cvdeinst", dir.path(), 18},
        {kBinDir + "/wssetup", "cvsetup", dir.file("elsewhere"), 0},
        {kBinDir + "/wssetup", "", dir.file("elsewhere"), 0},
        {kBinDir + "/cvdeinst", "/opt/corvane/bin/", dir.file("elsewhere"), 0},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv0);
        EXPECT_EQ(Launch(c.file, {c.argv0}, c.cwd, settings()).run(), 0);
        auto seen = calls();
        ASSERT_EQ(seen.size(), ++n);
        EXPECT_EQ(seen.back().mode, c.mode);
    }
}

// The arguments reach the toolkit as one command line that splits back into
// them; plain ones as they are.
TEST_F(Launcher, ArgumentsReachTheToolkitUnchanged) {
    struct Case {
        std::vector<std::string> arguments;
        std::string commandLine;
    };
    const Case cases[] = {
        {{}, ""},
        {{"/s", "C:\\corvane\\setup.inf", "-q"}, "/s C:\\corvane\\setup.inf -q"},
        {{"/n", "\xc9quipe", "a\\\\b", "50%", "*.*"}, "/n \xc9quipe a\\\\b 50% *.*"},
        {{"-d", "/opt/my organizer"}, "-d \"/opt/my organizer\""},
        {{""}, "\"\""},
        {{"tab\there"}, "\"tab\there\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
        {{"a\\\"b"}, "\"a\\\\\\\"b\""},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(named("cvdeinst", c.arguments).run(), 0);
        auto seen = calls();
        ASSERT_EQ(seen.size(), ++n);
        EXPECT_EQ(seen.back().mode, 18);
        EXPECT_EQ(seen.back().commandLine, c.commandLine);
    }
}

TEST_F(Launcher, ExitCodeIsTheToolkitsResult) {
    for (int result : {0, 3, 18, 255}) {
        SCOPED_TRACE(result);
        EXPECT_EQ(named("wssetup", {"/s"}, settings({"CV_SETUP_RESULT=" + std::to_string(result)})).run(), result);
    }
    EXPECT_EQ(calls().size(), 4u);
}

// While one start runs (held inside the toolkit), a second start of the same
// user, under any name, ends with 0 without calling the toolkit; another
// user's start does not wait for it; once the first has ended, the next start
// runs though the lock file is still there. The mark lies in the runtime
// directory, or without one in the configuration directory (made when
// missing).
TEST_F(Launcher, SecondStartWhileTheFirstRunsStepsAside) {
    struct Place {
        const char* name;
        std::string runtime, config, otherRuntime, otherConfig;
    };
    const Place places[] = {
        {"runtime directory", dir.file("run"), "", dir.file("elsewhere"), ""},
        {"configuration directory", "", dir.file("new/config"), "", dir.file("other/config")},
    };
    size_t n = 0;
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        const auto env = settings({"CV_SETUP_RESULT=7"}, place.runtime, place.config);
        Launch first = named("wssetup", {"/s"}, env);
        first.holdInToolkit();
        first.start();
        ASSERT_TRUE(first.waitUntilInToolkit());
        ASSERT_EQ(calls().size(), ++n);

        EXPECT_EQ(named("cvdeinst", {"/q"}, env).run(), 0);
        EXPECT_EQ(named("cvsetup", {}, env).run(), 0);
        EXPECT_EQ(calls().size(), n);

        auto otherUser = settings({"CV_SETUP_RESULT=7"}, place.otherRuntime, place.otherConfig);
        EXPECT_EQ(named("cvdeinst", {}, otherUser).run(), 7);
        EXPECT_EQ(calls().size(), ++n);

        first.release();
        EXPECT_EQ(first.wait(), 7);
        EXPECT_EQ(named("cvdeinst", {"/q"}, env).run(), 7);
        auto seen = calls();
        ASSERT_EQ(seen.size(), ++n);
        EXPECT_EQ(seen.back().mode, 18);
        EXPECT_EQ(seen.back().commandLine, "/q");
    }
}

// A launcher that dies (killed, crashed) holds nobody back.
TEST_F(Launcher, StartAfterAKilledOneRuns) {
    Launch first = named("wssetup");
    first.holdInToolkit();
    first.start();
    ASSERT_TRUE(first.waitUntilInToolkit());
    first.kill();
    EXPECT_EQ(first.wait(), -1);
    EXPECT_EQ(named("wssetup", {}, settings({"CV_SETUP_RESULT=5"})).run(), 5);
    EXPECT_EQ(calls().size(), 2u);
}

} // namespace
