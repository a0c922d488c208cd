// What the tests share: a temporary directory, a scripted alert sink, a manual
// clock and a second process ("workstation") that works on the same files.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/kalert.h"
#include "platform/kernel/kclock.h"

namespace cvtest {

// A fresh directory, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RecordedAlert {
    std::string text;
    std::string caption; // "<none>" when the system default was asked for
    unsigned style;
};

// Records every alert and answers from a script; when the script runs out it
// answers as the default sink does (Cancel, No, else the first button).
// Installed for its lifetime.
class ScriptedAlertSink : public kernel::AlertSink {
public:
    ScriptedAlertSink();
    ~ScriptedAlertSink() override;
    void answer(int button) { answers_.push_back(button); }
    int Show(const std::string& text, const std::string* caption, unsigned style) override;
    void Beep(unsigned type) override { beeps.push_back(type); }
    std::vector<RecordedAlert> alerts;
    std::vector<unsigned> beeps;

private:
    std::vector<int> answers_;
    size_t next_ = 0;
    kernel::AlertSink* previous_;
};

// A clock that stands still until told, except that a pause or a wait moves
// it on by its length. Installed for its lifetime.
class ManualClock : public kernel::Clock {
public:
    ManualClock();
    ~ManualClock() override;
    uint32_t TickCount() override { return ticks_; }
    kernel::LocalTime Now() override;
    void Pause(unsigned ms) override { advance(ms); }
    // The wait takes no real time: the clock moves on by it, then the event
    // is looked at once. With real waits on, it also waits in the kernel as
    // the system clock does: for workstations at work beside each other,
    // where a range the other holds for a moment (descheduled between its
    // take and its release on a busy machine) must not be refused at every
    // step of a wait.
    bool Await(kernel::Awaitable& event, unsigned ms) override {
        advance(ms);
        return event.WaitUpTo(realWaits_ ? ms : 0);
    }
    void setRealWaits(bool on) { realWaits_ = on; }
    void set(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
    void advance(unsigned ms);
    unsigned paused_ms() const { return pausedTotal_; }

private:
    uint32_t ticks_ = 0;
    long long msOfDay_ = 0;
    int year_ = 1994, month_ = 6, day_ = 15;
    unsigned pausedTotal_ = 0;
    bool realWaits_ = false;
};

// The commits ('c') and byte-range releases ('u') of every handle, in the
// order they happen, while the object lives.
class CommitLog {
public:
    CommitLog();
    ~CommitLog();
    CommitLog(const CommitLog&) = delete;
    CommitLog& operator=(const CommitLog&) = delete;
    std::string seen;
};

// Points the configuration directory ($CV_CONFIG_DIR, where the profile
// functions keep WIN.INI and files named without a directory) at `dir` for
// its lifetime; the setting it found is put back.
class ConfigDirectory {
public:
    explicit ConfigDirectory(const std::string& dir);
    ~ConfigDirectory();
    ConfigDirectory(const ConfigDirectory&) = delete;
    ConfigDirectory& operator=(const ConfigDirectory&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// True once some process is blocked waiting for a byte-range lock on the
// file at path (as the system's lock table shows it).
bool SomeoneWaitsOn(const std::string& path);

// The files of a directory as they were when taken, to be put back whole
// (files made since are removed).
class DirSnapshot {
public:
    void take(const std::string& dir);
    void restore() const;

private:
    std::string dir_;
    std::vector<std::pair<std::string, std::string>> files_;
};

// A second workstation: a child process running `body`, with two pipes so the
// parent and the child can wait for each other's steps instead of sleeping.
class Workstation {
public:
    // body gets this object (in the child) to signal and wait; its return value
    // is the child's exit status.
    explicit Workstation(std::function<int(Workstation&)> body);
    ~Workstation();
    // Child side: tell the parent that step `tag` is done; wait for the parent.
    void signal(char tag);
    char waitParent();
    // Parent side: wait for the child's next signal (returns its tag, 0 when
    // the child ended); let the child go on.
    char waitChild();
    void release(char tag = 'g');
    // Parent side: wait for the child to end; its exit status (-1 on a crash).
    int join();

private:
    int toParent_[2];
    int toChild_[2];
    int pid_ = -1;
    bool joined_ = false;
    int status_ = -1;
};

} // namespace cvtest
