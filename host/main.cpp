// cvhost: a small command-line host in the organizer application's place. It
// owns the error manager, answers the libraries' questions on the terminal and
// shows what the user would see.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "os/cverror.h"
#include "os/cvfile.h"
#include "platform/kernel/kalert.h"

namespace {

// The host's alerts: printed, and answered the way that ends any question.
class PrintingSink : public kernel::AlertSink {
public:
    int Show(const std::string& text, const std::string* caption, unsigned style) override {
        int answer = kernel::CautiousAnswer(style);
        std::printf("+-- %s --\n%s\n+-- (answered %s)\n", caption ? caption->c_str() : "Error",
                    text.c_str(), answerName(answer));
        std::fflush(stdout);
        return answer;
    }

private:
    static const char* answerName(int id) {
        switch (id) {
        case kernel::kIdOk: return "OK";
        case kernel::kIdCancel: return "Cancel";
        case kernel::kIdNo: return "No";
        case kernel::kIdAbort: return "Abort";
        default: return "?";
        }
    }
};

class PrintingLockCallbacks : public CVLockFailureCallbacks {
public:
    short LockFailed(short attempt) override {
        std::printf("  [workstation 2] waiting for the lock, attempt %d\n", attempt);
        return 0;
    }
    short LockWaitEnded() override {
        std::printf("  [workstation 2] the wait has ended\n");
        return 0;
    }
};

constexpr int64_t kRecordWindowBase = 0x20000000;

int64_t windowOf(long record) { return kRecordWindowBase + 768 * static_cast<int64_t>(record); }

// Two workstations on one file: the first holds record 1 for update; the
// second is refused at once, tries six times, then waits until the first lets go.
int demoLocks(const std::string& dir) {
    std::string path = dir + "/shared.dat";
    std::remove(path.c_str());
    CVFile file;
    CVError rc = file.CreateFile(path.c_str(), CVFile::kShareDenyNone);
    if (rc) {
        std::printf("could not create %s: code %d\n", path.c_str(), rc);
        return 1;
    }
    unsigned short put = 0;
    file.Write("shared organizer data", 21, &put);
    std::printf("[workstation 1] opened %s and holds record 1 for update\n", path.c_str());
    int64_t pos = windowOf(1) + 767;
    file.VirtualLock(CVFile::kLockRetry, &pos, eLockUpdate);

    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return 1;
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        CVFile other;
        CVError orc = other.OpenFile(path.c_str(), CVFile::kShareDenyNone);
        std::printf("[workstation 2] opened the same file: code %d\n", orc);
        int64_t p = windowOf(1) + 767;
        orc = other.VirtualLock(CVFile::kLockNoWait, &p, eLockUpdate);
        std::printf("[workstation 2] update lock of record 1 without waiting: code %d\n", orc);
        CVErrorMgr errors;
        CVErrorInfo& rec = CVOSErrorInfo();
        rec.Set(orc, "fixedlen", __LINE__);
        std::printf("[workstation 2] the user is told:\n");
        errors.FriendlyErrorMsg(&rec, "Saving the entry");
        p = windowOf(1) + 767;
        orc = other.VirtualLock(CVFile::kLockRetry | CVFile::kLockNoWait, &p, eLockUpdate);
        std::printf("[workstation 2] six attempts, half a second apart: code %d\n", orc);
        PrintingLockCallbacks callbacks;
        other.SetLockFailureCallbackFunctor(&callbacks);
        char c = 'w';
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        p = windowOf(1) + 767;
        orc = other.VirtualLock(0, &p, eLockUpdate);
        std::printf("[workstation 2] waiting lock granted: code %d\n", orc);
        other.VirtualLock(CVFile::kLockRelease, &p, eLockUpdate);
        other.CloseFile();
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) return 1;
    // Give the second workstation time to be refused a few times.
    ::usleep(1200 * 1000);
    std::printf("[workstation 1] releases record 1\n");
    std::fflush(stdout);
    file.VirtualLock(CVFile::kLockRelease, &pos, eLockUpdate);
    int status = 0;
    ::waitpid(child, &status, 0);
    file.CloseFile();
    std::remove(path.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void usage() {
    std::printf("usage: cvhost demo DIR    two workstations on one file in DIR\n");
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    PrintingSink sink;
    kernel::SetAlertSink(&sink);
    if (argc >= 3 && std::strcmp(argv[1], "demo") == 0) return demoLocks(argv[2]);
    usage();
    return argc >= 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
}
