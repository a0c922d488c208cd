/*
 * Support objects that let a test control its surroundings: directories, alerts, the clock,
 * observed kernel calls and a second process. Several of them put themselves in a process-wide
 * place when constructed (the alert sink, the clock, the call observer, an environment variable)
 * and give it up when destroyed, so their scope decides when they are in force. A workstation is
 * forked inside its constructor, and from then on parent and child share only their pipes, the
 * exit status and the files on disk.
 */
#include "tests/support/testsupport.h"

#include "platform/kernel/kfault.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace cvtest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvtest-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp replaces the X's in place, which is why the name was copied into a writable,
    // null-terminated buffer.
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, where the other overload would
    // throw out of a destructor.
    std::filesystem::remove_all(path_, ec);
}

ScriptedAlertSink::ScriptedAlertSink() : previous_(&kernel::GetAlertSink()) {
    kernel::SetAlertSink(this);
}

ScriptedAlertSink::~ScriptedAlertSink() { kernel::SetAlertSink(nullptr); }

int ScriptedAlertSink::Show(const std::string& text, const std::string* caption, unsigned style) {
    alerts.push_back(RecordedAlert{text, caption ? *caption : std::string("<none>"), style});
    if (next_ < answers_.size()) return answers_[next_++];
    return kernel::CautiousAnswer(style);
}

ConfigDirectory::ConfigDirectory(const std::string& dir) {
    const char* old = std::getenv("CV_CONFIG_DIR");
    had_ = old != nullptr;
    // Copied before setenv runs, since that call may invalidate the pointer getenv returned.
    if (old) old_ = old;
    ::setenv("CV_CONFIG_DIR", dir.c_str(), 1);
}

ConfigDirectory::~ConfigDirectory() {
    if (had_)
        ::setenv("CV_CONFIG_DIR", old_.c_str(), 1);
    else
        ::unsetenv("CV_CONFIG_DIR");
}

ManualClock::ManualClock() { kernel::SetClock(this); }

ManualClock::~ManualClock() { kernel::SetClock(nullptr); }

void ManualClock::set(int year, int month, int day, int hour, int minute, int second) {
    year_ = year;
    month_ = month;
    day_ = day;
    msOfDay_ = ((hour * 60LL + minute) * 60 + second) * 1000;
}

void ManualClock::advance(unsigned ms) {
    ticks_ += ms;
    pausedTotal_ += ms;
    // The time of day wraps at midnight while the date stays as set: 23:59:59 advanced by 2000 ms
    // gives 00:00:01 on the same day.
    msOfDay_ = (msOfDay_ + ms) % (24LL * 3600 * 1000);
}

kernel::LocalTime ManualClock::Now() {
    using namespace std::chrono;
    kernel::LocalTime t;
    t.year = year_;
    t.month = month_;
    t.day = day_;
    long long ms = msOfDay_;
    t.hour = static_cast<int>(ms / 3600000);
    // For 9:30, msOfDay_ is 34200000: that is 570 whole minutes, and 570 % 60 leaves 30.
    t.minute = static_cast<int>(ms / 60000 % 60);
    t.second = static_cast<int>(ms / 1000 % 60);
    t.hundredths = static_cast<int>(ms / 10 % 100);
    year_month_day ymd{year{year_}, month{static_cast<unsigned>(month_)},
                       day{static_cast<unsigned>(day_)}};
    // c_encoding counts from Sunday as 0, so the initial date, 15 June 1994, a Wednesday, gives 3.
    t.weekday = static_cast<int>(weekday{sys_days{ymd}}.c_encoding());
    return t;
}

namespace {
void noteCommitOrRelease(kernel::FaultOp op, int, void* context) {
    auto* seen = static_cast<std::string*>(context);
    if (op == kernel::FaultOp::Commit) *seen += 'c';
    if (op == kernel::FaultOp::Unlock) *seen += 'u';
}

// The parent's ends of the pipes of every workstation still running: a child
// forked later must not keep them open, or an earlier child would never see
// its parent's end close.
std::vector<int>& parentEnds() {
    static std::vector<int> ends;
    return ends;
}

void forgetParentEnd(int fd) {
    auto& ends = parentEnds();
    for (auto it = ends.begin(); it != ends.end(); ++it)
        if (*it == fd) {
            ends.erase(it);
            return;
        }
}

} // namespace

CommitLog::CommitLog() { kernel::ObserveCalls(noteCommitOrRelease, &seen); }

CommitLog::~CommitLog() { kernel::ObserveCalls(nullptr, nullptr); }

bool SomeoneWaitsOn(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // A blocked waiter's line carries "->" before the lock it waits behind.
    std::ifstream locks("/proc/locks");
    // The colon and the space enclose the whole inode number, so 123 matches neither 1234 nor
    // 9123.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

Workstation::Workstation(std::function<int(Workstation&)> body) {
    if (::pipe(toParent_) != 0 || ::pipe(toChild_) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        for (int fd : parentEnds()) ::close(fd);
        parentEnds().clear();
        ::close(toParent_[0]);
        ::close(toChild_[1]);
        // The body works on the child's copy of memory, so variables it changes stay unchanged in
        // the parent. Leaving through _exit skips the destructors of the copied test objects,
        // which would otherwise remove the parent's temporary directories.
        int rc = body(*this);
        ::close(toParent_[1]);
        ::_exit(rc);
    }
    ::close(toParent_[1]);
    ::close(toChild_[0]);
    parentEnds().push_back(toParent_[0]);
    parentEnds().push_back(toChild_[1]);
}

// Closing the parent's writing end before joining matters: a child blocked in waitParent then
// reads end of file, gets 0 and can finish, where otherwise both processes could wait forever.
Workstation::~Workstation() {
    if (pid_ <= 0) return;
    ::close(toChild_[1]);
    forgetParentEnd(toChild_[1]);
    if (!joined_) join();
}

void Workstation::signal(char tag) {
    if (::write(toParent_[1], &tag, 1) != 1) ::_exit(120);
}

char Workstation::waitParent() {
    char tag = 0;
    if (::read(toChild_[0], &tag, 1) != 1) return 0;
    return tag;
}

char Workstation::waitChild() {
    char tag = 0;
    if (::read(toParent_[0], &tag, 1) != 1) return 0;
    return tag;
}

void Workstation::release(char tag) {
    if (::write(toChild_[1], &tag, 1) != 1) {
    }
}

// The child can be reaped only once, so later calls return the stored status. An end by signal has
// no exit status and gives -1.
int Workstation::join() {
    if (joined_) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    joined_ = true;
    ::close(toParent_[0]);
    forgetParentEnd(toParent_[0]);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
}

} // namespace cvtest

namespace cvtest {

void DirSnapshot::take(const std::string& dir) {
    dir_ = dir;
    files_.clear();
    for (auto& f : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(f.path(), std::ios::binary);
        files_.emplace_back(f.path().string(),
                            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
}

void DirSnapshot::restore() const {
    for (auto& f : std::filesystem::directory_iterator(dir_)) {
        const std::string path = f.path().string();
        // Paths compare equal as strings because both listings start from the same dir_ spelling.
        if (std::none_of(files_.begin(), files_.end(), [&](const auto& k) { return k.first == path; }))
            std::filesystem::remove(f.path());
    }
    for (const auto& [path, bytes] : files_) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
}

} // namespace cvtest
