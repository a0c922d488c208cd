#include "platform/kernel/kfile.h"

#include "platform/kernel/kfault.h"
#include "platform/kernel/kretry.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kernel {
namespace {

// Share marks, one byte each above kShareMarkBase. Every open handle holds a
// shared lock on the marks of its own access and of the access it denies to
// others; a new open tests the marks that would conflict with it. The gate is
// held exclusively while one open tests and sets its marks, so two opens
// cannot both pass the test before either has set its marks.
constexpr int64_t kGate = kShareMarkBase + 0;
constexpr int64_t kReadAccess = kShareMarkBase + 1;
constexpr int64_t kWriteAccess = kShareMarkBase + 2;
constexpr int64_t kDenyRead = kShareMarkBase + 3;
constexpr int64_t kDenyWrite = kShareMarkBase + 4;

struct HandleInfo {
    Access access;
    dev_t dev;
    ino_t ino;
    bool compat;
    bool writable; // the descriptor was opened for writing too
    bool marked;   // its share marks could be set: the file system has locks
    bool remote;   // on a network file system: each commit is a round trip
};

std::map<int, HandleInfo>& handles() {
    static std::map<int, HandleInfo> map;
    return map;
}

// Compatibility-mode opens of this process, by file. A file open in
// compatibility mode is exclusive toward every other open except further
// compatibility-mode opens of the same process, as under DOS.
// A forked child starts with a copy of this table but none of its own opens.
std::map<std::pair<dev_t, ino_t>, int>& compatOpens() {
    static std::map<std::pair<dev_t, ino_t>, int> map;
    static pid_t owner = ::getpid();
    if (owner != ::getpid()) {
        map.clear();
        owner = ::getpid();
    }
    return map;
}

// A forked child is another workstation: it must not keep the parent's open
// files, whose locks and share marks would otherwise live on in it.
void forgetParentFiles() {
    for (auto& h : handles()) ::close(h.first);
    handles().clear();
}

struct ForkHandler {
    ForkHandler() { ::pthread_atfork(nullptr, nullptr, forgetParentFiles); }
} g_forkHandler;

// A write past the process's file-size limit must fail like any write that
// finds the disk full (EFBIG), not end the process: SIGXFSZ is ignored,
// unless the host has a handler of its own on it.
struct FileSizeSignal {
    FileSizeSignal() {
        struct sigaction old {};
        if (::sigaction(SIGXFSZ, nullptr, &old) != 0) return;
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGXFSZ, &sa, nullptr);
    }
} g_fileSizeSignal;

int rtFromErrno(int e) {
    switch (e) {
    case 0: return rt::kOk;
    case ENOENT: return rt::kNoFile;
    case ENOTDIR: return rt::kNoPath;
    case EMFILE: return rt::kTooManyOpen;
    case ENFILE: return rt::kFileTableFull;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY: return rt::kAccessDenied;
    case EBADF: return rt::kBadHandle;
    case ENOMEM: return rt::kNoMemory;
    case EXDEV: return rt::kNotSameDevice;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return rt::kNoSpace; // past the file-size limit: the disk is full for this file
    case EOVERFLOW:
    case ERANGE: return rt::kRange;
    case EEXIST:
    case ENOTEMPTY: return rt::kExists;
    case EINVAL: return rt::kInvalidFunction;
    default: return rt::kOther;
    }
}

int extFromErrno(int e, const std::string& path) {
    switch (e) {
    case ENOENT: {
        // Tell a missing file from a missing directory.
        auto slash = path.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            struct stat st;
            if (::stat(path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return ext::kPathNotFound;
        }
        return ext::kFileNotFound;
    }
    case ENOTDIR: return ext::kPathNotFound;
    case EMFILE:
    case ENFILE: return ext::kTooManyOpen;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return ext::kAccessDenied;
    case EROFS: return ext::kWriteProtected;
    case ENOMEM: return ext::kNoMemory;
    case EEXIST: return ext::kFileExists;
    case EIO: return ext::kReadFault;
    case EAGAIN: return ext::kSharingViolation;
    default: return ext::kOther;
    }
}

struct flock rangeOf(short type, int64_t offset, int64_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    fl.l_pid = 0;
    return fl;
}

// Whether the file lies on a network file system (its server answers each
// commit).
bool onNetwork(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC: return true;
    default: return false;
    }
}

bool lockRange(int fd, short type, int64_t offset, int64_t length, bool wait, int fault = 0) {
    if (fault) {
        errno = fault;
        return false;
    }
    struct flock fl = rangeOf(type, offset, length);
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// ---- bounded lock waits ----
//
// A wait blocks in the kernel (F_OFD_SETLKW), so that it ends the moment the
// holder lets go. The kernel has no timeout for that call; a timer of the
// waiting thread sends it a signal whose handler does nothing, which ends the
// call with EINTR once the wait's time is up. The timer fires again every
// millisecond after that, so that a signal arriving just before the call
// blocked cannot leave it waiting for ever.

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

void onWake(int) {}

// The signal of bounded waits, set up once per process; 0 when it cannot be
// had (the host has a handler of its own on it).
int wakeSignal() {
    static const int sig = [] {
        const int s = SIGRTMAX - 2;
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0) return 0;
        if ((old.sa_flags & SA_SIGINFO) || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN))
            return 0;
        struct sigaction sa {};
        sa.sa_handler = onWake;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: the waiting call must return
        return ::sigaction(s, &sa, nullptr) == 0 ? s : 0;
    }();
    return sig;
}

timespec msSpec(unsigned ms) {
    timespec t;
    t.tv_sec = static_cast<time_t>(ms / 1000);
    t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return t;
}

// A timer that interrupts this thread's blocking calls once ms have passed.
class WakeTimer {
public:
    explicit WakeTimer(unsigned ms) {
        sig_ = wakeSignal();
        if (!sig_) return;
        struct sigevent ev {};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = sig_;
        ev.sigev_notify_thread_id = ::gettid();
        if (::timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
        created_ = true;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig_);
        restoreMask_ = ::pthread_sigmask(SIG_UNBLOCK, &set, &oldMask_) == 0;
        struct itimerspec when {};
        when.it_value = msSpec(ms ? ms : 1);
        when.it_interval = msSpec(1);
        armed_ = ::timer_settime(timer_, 0, &when, nullptr) == 0;
    }
    ~WakeTimer() {
        // Deleted first: every signal it sent has been handled by the time
        // the call returns, so none is left for the caller's next call.
        if (created_) ::timer_delete(timer_);
        if (restoreMask_) ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    WakeTimer(const WakeTimer&) = delete;
    WakeTimer& operator=(const WakeTimer&) = delete;
    bool armed() const { return armed_; }

private:
    int sig_ = 0;
    timer_t timer_{};
    bool created_ = false;
    bool armed_ = false;
    bool restoreMask_ = false;
    sigset_t oldMask_{};
};

bool busy(int e) { return e == EAGAIN || e == EACCES; }

// Takes the range, waiting up to ms for it; false with errno EAGAIN when it
// is still held elsewhere at the end, or with the call's own errno.
bool waitRange(int fd, short type, int64_t offset, int64_t length, unsigned ms) {
    struct flock fl = rangeOf(type, offset, length);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (!busy(errno) && errno != EINTR) return false;
    using Steady = std::chrono::steady_clock;
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(ms);
    WakeTimer timer(ms);
    for (;;) {
        if (timer.armed()) {
            if (::fcntl(fd, F_OFD_SETLKW, &fl) == 0) return true;
            if (errno != EINTR) return false;
        } else {
            // No timer to be had: look again every millisecond.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
            if (!busy(errno) && errno != EINTR) return false;
        }
        if (Steady::now() >= deadline) {
            errno = EAGAIN;
            return false;
        }
    }
}

// True when some other open file holds a lock that a write lock on the range
// would meet.
bool heldElsewhere(int fd, int64_t offset, int64_t length) {
    struct flock fl = rangeOf(F_WRLCK, offset, length);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

// Matches one directory entry without regard to case.
bool findCaseless(const std::string& dir, const std::string& name, std::string* found) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return false;
    bool ok = false;
    while (struct dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, name.c_str()) == 0) {
            *found = e->d_name;
            ok = true;
            break;
        }
    }
    ::closedir(d);
    return ok;
}

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// The denials a share mode asks for.
void denials(unsigned share, bool* denyRead, bool* denyWrite) {
    *denyRead = *denyWrite = false;
    if (share & 0x40) return; // deny none
    switch (share & 0x70) {
    case kShareExclusive: *denyRead = *denyWrite = true; break;
    case kShareDenyWrite: *denyWrite = true; break;
    case kShareDenyRead: *denyRead = true; break;
    default: break;
    }
}

} // namespace

std::string NativePath(const std::string& path) {
    std::string p = path;
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.empty() || exists(p)) return p;
    // Walk the parts, replacing each missing part by an entry that matches it
    // without regard to case.
    std::string out;
    size_t i = 0;
    if (p[0] == '/') {
        out = "/";
        i = 1;
    }
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (!part.empty()) {
            std::string candidate = out + part;
            if (!exists(candidate) && part != "." && part != "..") {
                std::string found;
                std::string dir = out.empty() ? std::string(".") : out;
                if (findCaseless(dir, part, &found)) candidate = out + found;
            }
            out = candidate;
        }
        if (j < p.size()) out += '/';
        i = j + 1;
    }
    return out;
}

int FileOpen(const std::string& path, Access access, unsigned share, bool create, bool exclusive,
             bool truncate, int* handle) {
    if (int e = TakeFault(FaultOp::Open)) return extFromErrno(e, path);
    // Emptying needs write access: a handle for reading never truncates.
    if (truncate && access == Access::Read) return ext::kAccessDenied;
    std::string native = NativePath(path);
    int flags = O_CLOEXEC;
    if (create) flags |= O_CREAT;
    if (create && exclusive) flags |= O_EXCL;
    // The descriptor is opened for reading and writing whenever the system
    // allows, because byte locks and share marks need both; the access asked
    // for is enforced here.
    // (A descriptor that could only be opened for reading takes shared byte
    // locks and cannot take the gate.)
    bool writable = true;
    int fd = Restarted([&] { return ::open(native.c_str(), flags | O_RDWR, 0666); });
    if (fd < 0 && access == Access::Read && (errno == EACCES || errno == EROFS)) {
        fd = Restarted([&] { return ::open(native.c_str(), flags | O_RDONLY, 0666); });
        writable = false;
    }
    if (fd < 0) return extFromErrno(errno, native);

    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return extFromErrno(e, native);
    }
    bool compat = (share & 0x70) == kShareCompat;
    bool denyRead = false, denyWrite = false;
    denials(share, &denyRead, &denyWrite);
    auto key = std::make_pair(st.st_dev, st.st_ino);
    bool compatHere = compat && compatOpens().count(key) && compatOpens()[key] > 0;
    if (compat) denyRead = denyWrite = true; // exclusive toward other programs

    bool reads = access != Access::Write;
    bool writes = access != Access::Read;
    int markFault = TakeFault(FaultOp::Mark);
    bool gated = writable && lockRange(fd, F_WRLCK, kGate, 1, true, markFault);
    bool conflict = false;
    if (!compatHere) {
        if (reads && heldElsewhere(fd, kDenyRead, 1)) conflict = true;
        if (writes && heldElsewhere(fd, kDenyWrite, 1)) conflict = true;
        if (denyRead && heldElsewhere(fd, kReadAccess, 1)) conflict = true;
        if (denyWrite && heldElsewhere(fd, kWriteAccess, 1)) conflict = true;
    }
    bool marked = false;
    if (!conflict) {
        marked = lockRange(fd, F_RDLCK, reads ? kReadAccess : kWriteAccess, 1, false, markFault);
        if (marked) {
            if (reads && writes) lockRange(fd, F_RDLCK, kWriteAccess, 1, false);
            if (denyRead) lockRange(fd, F_RDLCK, kDenyRead, 1, false);
            if (denyWrite) lockRange(fd, F_RDLCK, kDenyWrite, 1, false);
        } else if (errno != ENOLCK && errno != EOPNOTSUPP) {
            marked = true; // locks exist; this one failed for another reason
        }
    }
    if (gated) lockRange(fd, F_UNLCK, kGate, 1, false);
    if (conflict) {
        ::close(fd);
        return ext::kSharingViolation;
    }
    if (truncate && Restarted([&] { return ::ftruncate(fd, 0); }) != 0) {
        int e = errno;
        ::close(fd);
        return extFromErrno(e, native);
    }
    if (truncate) NoteWrite();
    if (compat) ++compatOpens()[key];
    handles()[fd] = HandleInfo{access, st.st_dev, st.st_ino, compat, writable, marked, onNetwork(fd)};
    *handle = fd;
    return ext::kOk;
}

int FileClose(int handle) {
    auto it = handles().find(handle);
    if (it == handles().end()) return rt::kBadHandle;
    NoteCall(FaultOp::Close, handle);
    if (it->second.compat) {
        auto key = std::make_pair(it->second.dev, it->second.ino);
        if (--compatOpens()[key] <= 0) compatOpens().erase(key);
    }
    handles().erase(it);
    return ::close(handle) == 0 ? rt::kOk : rtFromErrno(errno);
}

namespace {

// Moves n bytes, at offset (or at the current position when offset is -1),
// until all are moved, the file ends (reads) or the system fails.
int readAll(int handle, int64_t offset, void* buf, uint32_t n, uint32_t* done) {
    auto* p = static_cast<char*>(buf);
    while (*done < n) {
        ssize_t r = offset < 0 ? ::read(handle, p + *done, n - *done)
                               : ::pread(handle, p + *done, n - *done, static_cast<off_t>(offset + *done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return rtFromErrno(errno);
        }
        if (r == 0) break;
        *done += static_cast<uint32_t>(r);
    }
    return rt::kOk;
}

int writeAll(int handle, int64_t offset, const void* buf, uint32_t n, uint32_t* done) {
    auto* p = static_cast<const char*>(buf);
    while (*done < n) {
        ssize_t r = offset < 0 ? ::write(handle, p + *done, n - *done)
                               : ::pwrite(handle, p + *done, n - *done, static_cast<off_t>(offset + *done));
        if (r > 0) NoteWrite();
        if (r < 0) {
            if (errno == EINTR) continue;
            return rtFromErrno(errno);
        }
        if (r == 0) return rt::kNoSpace;
        *done += static_cast<uint32_t>(r);
    }
    return rt::kOk;
}

int readChecked(int handle, int64_t offset, void* buf, uint32_t n, uint32_t* done) {
    *done = 0;
    auto it = handles().find(handle);
    if (it == handles().end()) return rt::kBadHandle;
    if (it->second.access == Access::Write) return rt::kAccessDenied;
    if (int e = TakeFault(FaultOp::Read)) return rtFromErrno(e);
    return readAll(handle, offset, buf, n, done);
}

// What the power-loss seam drops: for each file written since its last
// commit, its length then and the bytes each write covered before it, in
// the order written (a handle of its own to put them back through).
struct Unflushed {
    int fd = -1;
    int64_t length = 0;
    std::vector<std::pair<int64_t, std::string>> before;
};
std::map<std::pair<dev_t, ino_t>, Unflushed>& unflushed() {
    static std::map<std::pair<dev_t, ino_t>, Unflushed> files;
    return files;
}

// Keeps what n bytes from offset (-1: the current position) hold before a
// write or a cut changes them.
void keepBefore(int handle, const HandleInfo& info, int64_t offset, int64_t n) {
    if (!PowerLossArmed()) return;
    if (offset < 0) offset = ::lseek(handle, 0, SEEK_CUR);
    struct stat st;
    if (offset < 0 || ::fstat(handle, &st) != 0) return;
    Unflushed& u = unflushed()[std::make_pair(info.dev, info.ino)];
    if (u.fd < 0) {
        u.fd = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
        u.length = st.st_size;
    }
    std::string bytes;
    if (offset < st.st_size) {
        bytes.resize(size_t(std::min<int64_t>(n, st.st_size - offset)));
        ssize_t r = ::pread(handle, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        bytes.resize(r > 0 ? size_t(r) : 0);
    }
    u.before.emplace_back(offset, std::move(bytes));
}

int writeChecked(int handle, int64_t offset, const void* buf, uint32_t n, uint32_t* done) {
    *done = 0;
    auto it = handles().find(handle);
    if (it == handles().end()) return rt::kBadHandle;
    if (it->second.access == Access::Read) return rt::kAccessDenied;
    if (int e = TakeFault(FaultOp::Write)) return rtFromErrno(e);
    keepBefore(handle, it->second, offset, n);
    return writeAll(handle, offset, buf, n, done);
}

} // namespace

int FileRead(int handle, void* buf, uint32_t n, uint32_t* done) {
    return readChecked(handle, -1, buf, n, done);
}

int FileWrite(int handle, const void* buf, uint32_t n, uint32_t* done) {
    return writeChecked(handle, -1, buf, n, done);
}

int FileReadAt(int handle, int64_t offset, void* buf, uint32_t n, uint32_t* done) {
    if (offset < 0) {
        *done = 0;
        return rt::kInvalidFunction;
    }
    return readChecked(handle, offset, buf, n, done);
}

int FileWriteAt(int handle, int64_t offset, const void* buf, uint32_t n, uint32_t* done) {
    if (offset < 0) {
        *done = 0;
        return rt::kInvalidFunction;
    }
    return writeChecked(handle, offset, buf, n, done);
}

int FileSeek(int handle, int64_t offset, int origin, int64_t* newPos) {
    if (!handles().count(handle)) return rt::kBadHandle;
    if (int e = TakeFault(FaultOp::Seek)) return rtFromErrno(e);
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0) return rt::kInvalidFunction;
    off_t r = ::lseek(handle, static_cast<off_t>(offset), whence);
    if (r < 0) return rtFromErrno(errno);
    if (newPos) *newPos = r;
    return rt::kOk;
}

int64_t FileLength(int handle) {
    if (!handles().count(handle)) return -1;
    struct stat st;
    if (::fstat(handle, &st) != 0) return -1;
    return st.st_size;
}

int FileTruncate(int handle, int64_t length) {
    auto it = handles().find(handle);
    if (it == handles().end()) return rt::kBadHandle;
    if (it->second.access == Access::Read) return rt::kAccessDenied;
    if (int e = TakeFault(FaultOp::Truncate)) return rtFromErrno(e);
    const int64_t was = FileLength(handle);
    if (was > length) keepBefore(handle, it->second, length, was - length);
    else keepBefore(handle, it->second, was, 0);
    if (Restarted([&] { return ::ftruncate(handle, static_cast<off_t>(length)); }) != 0)
        return rtFromErrno(errno);
    NoteWrite();
    return rt::kOk;
}

void LosePower() {
    // Every write since the file's last commit never reached the disk.
    for (auto& [file, u] : unflushed()) {
        char path[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(u.fd)).c_str(), path, sizeof path - 1);
        if (n > 0 && PowerLossSpared(std::string(path, size_t(n)))) continue;
        for (auto b = u.before.rbegin(); b != u.before.rend(); ++b)
            if (!b->second.empty()) {
                ssize_t r = ::pwrite(u.fd, b->second.data(), b->second.size(), static_cast<off_t>(b->first));
                (void)r;
            }
        if (::ftruncate(u.fd, static_cast<off_t>(u.length)) != 0) continue;
    }
    for (;;) {
        ::kill(::getpid(), SIGKILL);
        ::pause();
    }
}

namespace {

CommitRoundMode g_commitRoundMode = kCommitRoundByFileSystem;

bool isRemote(int handle) {
    auto info = handles().find(handle);
    return info != handles().end() && info->second.remote;
}

// What a commit does before its system call: the handle checked, the fault
// seam told, and, while a power loss is armed, the file's writes counted as
// on the disk. kOk when the system call is to follow.
int commitBegin(int handle) {
    auto info = handles().find(handle);
    if (info == handles().end()) return rt::kBadHandle;
    NoteCall(FaultOp::Commit, handle);
    if (int e = TakeFault(FaultOp::Commit)) return rtFromErrno(e);
    NoteCommit();
    if (PowerLossArmed()) {
        auto u = unflushed().find(std::make_pair(info->second.dev, info->second.ino));
        if (u != unflushed().end()) {
            ::close(u->second.fd);
            unflushed().erase(u);
        }
    }
    return rt::kOk;
}

// The system call of a commit; safe from any thread.
int commitSync(int handle, bool dataOnly) {
    if (Restarted([&] { return dataOnly ? ::fdatasync(handle) : ::fsync(handle); }) == 0) return rt::kOk;
    // EINVAL and EROFS: a device or special file that keeps nothing to commit.
    return errno == EINVAL || errno == EROFS ? rt::kOk : rtFromErrno(errno);
}

// Threads that issue the commits of a round besides the caller's own: made
// when a round needs more than are idle and then kept, waiting between
// rounds, so that a round costs a wake-up rather than a thread's start.
// Before the process forks, the workers are stopped and joined: a thread
// caught inside the allocator or in its own teardown at the fork would
// leave the child a lock nobody lets go of (the sanitizers' allocator is
// not fork-safe against other threads). The next round starts them again.
// Each process has its own pool (a forked child has none of its parent's
// threads); it is never torn down.
class CommitPool {
public:
    static CommitPool& ForThisProcess() {
        static pid_t owner = 0;
        static CommitPool* pool = nullptr;
        static std::vector<CommitPool*> parents; // the parent's, left as they were copied
        if (!pool || owner != ::getpid()) {
            if (!pool) ::pthread_atfork([] { if (current() && owner == ::getpid()) current()->StopWorkers(); }, nullptr, nullptr);
            if (pool) parents.push_back(pool);
            pool = new CommitPool;
            owner = ::getpid();
        }
        current() = pool;
        return *pool;
    }
    // Runs job on a worker; false when there is none and none can be had.
    bool Post(std::function<void()> job) {
        std::lock_guard<std::mutex> hold(m_);
        if (idle_ <= jobs_.size()) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (...) {
                if (threads_.empty()) return false; // the workers there are take it in turn
            }
        }
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return true;
    }

private:
    static CommitPool*& current() {
        static CommitPool* p = nullptr;
        return p;
    }
    // Lets every worker finish the jobs posted and end; waits until they have.
    void StopWorkers() {
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> hold(m_);
            stopping_ = true;
            ending.swap(threads_);
        }
        wake_.notify_all();
        for (std::thread& t : ending) t.join();
        std::lock_guard<std::mutex> hold(m_);
        stopping_ = false;
    }
    void work() {
        std::unique_lock<std::mutex> hold(m_);
        for (;;) {
            ++idle_;
            wake_.wait(hold, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (jobs_.empty()) return; // stopping, nothing left to do
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            hold.unlock();
            job();
            job = nullptr;
            hold.lock();
        }
    }
    std::mutex m_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace

int FileCommit(int handle, bool dataOnly) {
    const int rc = commitBegin(handle);
    return rc != rt::kOk ? rc : commitSync(handle, dataOnly);
}

void SetCommitRoundMode(CommitRoundMode mode) { g_commitRoundMode = mode; }

int FileCommitMany(const int* handles, const bool* dataOnly, int n, int* results) {
    if (n <= 0) return rt::kOk;
    // The seam is told in order, here.
    std::vector<int> todo;
    bool remote = false;
    for (int i = 0; i < n; ++i) {
        results[i] = commitBegin(handles[i]);
        if (results[i] != rt::kOk) continue;
        todo.push_back(i);
        remote = remote || isRemote(handles[i]);
    }
    // Every file's dirty data goes to the disk at once (only started here:
    // each commit below still waits for its own and flushes it). A file
    // system that cannot start it says so, and its commit does the whole.
    if (todo.size() > 1)
        for (int i : todo) ::sync_file_range(handles[i], 0, 0, SYNC_FILE_RANGE_WRITE);
    const bool together = g_commitRoundMode == kCommitRoundTogether ||
                          (g_commitRoundMode == kCommitRoundByFileSystem && remote);
    if (!together) {
        for (int i : todo) results[i] = commitSync(handles[i], dataOnly[i]);
        for (int i = 0; i < n; ++i)
            if (results[i] != rt::kOk) return results[i];
        return rt::kOk;
    }
    // Together: one on each worker thread and the last on this one.
    // What the workers answer, kept alive by each of them until its last
    // touch (the caller may be gone from here by then).
    struct Round {
        std::mutex m;
        std::condition_variable done;
        size_t left = 0;
        std::vector<int> results;
    };
    auto round = std::make_shared<Round>();
    round->results.assign(todo.size(), rt::kOk);
    size_t inlineFrom = 0;
    for (; inlineFrom + 1 < todo.size(); ++inlineFrom) {
        const int i = todo[inlineFrom];
        const size_t k = inlineFrom;
        const int h = handles[i];
        const bool d = dataOnly[i];
        {
            std::lock_guard<std::mutex> hold(round->m);
            ++round->left;
        }
        const bool posted = CommitPool::ForThisProcess().Post([round, k, h, d] {
            const int rc = commitSync(h, d);
            std::lock_guard<std::mutex> hold(round->m);
            round->results[k] = rc;
            if (--round->left == 0) round->done.notify_all();
        });
        if (!posted) {
            std::lock_guard<std::mutex> hold(round->m);
            --round->left;
            break; // no thread to be had: the rest go out from here
        }
    }
    for (size_t k = inlineFrom; k < todo.size(); ++k) results[todo[k]] = commitSync(handles[todo[k]], dataOnly[todo[k]]);
    {
        std::unique_lock<std::mutex> hold(round->m);
        round->done.wait(hold, [&] { return round->left == 0; });
        for (size_t k = 0; k < inlineFrom; ++k) results[todo[k]] = round->results[k];
    }
    for (int i = 0; i < n; ++i)
        if (results[i] != rt::kOk) return results[i];
    return rt::kOk;
}

namespace {

// The answer to a lock call that failed with errno e.
int lockFailure(const HandleInfo& info, int e) {
    switch (e) {
    case EAGAIN:
    case EACCES: return rt::kLockViolation;
    case ENOLCK:
    case EOPNOTSUPP:
        // Only a file system that had no locks when the file was opened has
        // none; on one that has them (its lock manager out of reach for a
        // moment) the lock fails, and nobody goes on writing unlocked.
        return info.marked ? rt::kOther : rt::kLockingUnavailable;
    default: return rtFromErrno(e);
    }
}

bool validRange(int64_t offset, int64_t length) {
    return offset >= 0 && length > 0 && offset < kShareMarkBase && length <= kShareMarkBase - offset;
}

} // namespace

int FileLock(int handle, int64_t offset, int64_t length, bool unlock) {
    auto it = handles().find(handle);
    if (it == handles().end()) return rt::kBadHandle;
    if (!validRange(offset, length)) return rt::kInvalidFunction;
    int e = TakeFault(FaultOp::Lock);
    if (e == 0) {
        if (unlock) NoteCall(FaultOp::Unlock, handle);
        short type = unlock ? F_UNLCK : (it->second.writable ? F_WRLCK : F_RDLCK);
        if (lockRange(handle, type, offset, length, false)) return rt::kOk;
        e = errno;
    }
    return lockFailure(it->second, e);
}

int FileLockWait(int handle, int64_t offset, int64_t length, unsigned ms) {
    if (ms == 0) return FileLock(handle, offset, length, false);
    auto it = handles().find(handle);
    if (it == handles().end()) return rt::kBadHandle;
    if (!validRange(offset, length)) return rt::kInvalidFunction;
    int e = TakeFault(FaultOp::Lock);
    if (e == 0) {
        short type = it->second.writable ? F_WRLCK : F_RDLCK;
        if (waitRange(handle, type, offset, length, ms)) return rt::kOk;
        e = errno;
    }
    return lockFailure(it->second, e);
}

int LockWaitSignal() { return wakeSignal(); }

bool IsCharDevice(int handle) {
    struct stat st;
    return ::fstat(handle, &st) == 0 && S_ISCHR(st.st_mode);
}

namespace {

// Holds a file's gate while a delete or rename proves that nobody has the
// file open and acts, so that no open can slip in between.
class GatedFile {
public:
    explicit GatedFile(const std::string& native) {
        fd_ = Restarted([&] { return ::open(native.c_str(), O_RDWR | O_CLOEXEC); });
        if (fd_ < 0) fd_ = Restarted([&] { return ::open(native.c_str(), O_RDONLY | O_CLOEXEC); });
        if (fd_ >= 0) gated_ = lockRange(fd_, F_WRLCK, kGate, 1, true);
    }
    ~GatedFile() {
        if (fd_ < 0) return;
        if (gated_) lockRange(fd_, F_UNLCK, kGate, 1, false);
        ::close(fd_);
    }
    GatedFile(const GatedFile&) = delete;
    GatedFile& operator=(const GatedFile&) = delete;
    // True when some handle, in this process or another, has the file open.
    bool OpenElsewhere() const { return fd_ >= 0 && kernel::OpenElsewhere(fd_); }

private:
    int fd_ = -1;
    bool gated_ = false;
};

int missing(const std::string& native) {
    return extFromErrno(ENOENT, native) == ext::kPathNotFound ? rt::kNoPath : rt::kNoFile;
}

} // namespace

int FileDelete(const std::string& path) {
    if (int e = TakeFault(FaultOp::Delete)) return rtFromErrno(e);
    std::string native = NativePath(path);
    if (!exists(native)) return missing(native);
    GatedFile gate(native);
    if (gate.OpenElsewhere()) return rt::kAccessDenied;
    return ::unlink(native.c_str()) == 0 ? rt::kOk : rtFromErrno(errno);
}

int FileRename(const std::string& from, const std::string& to) {
    if (int e = TakeFault(FaultOp::Rename)) return rtFromErrno(e);
    std::string src = NativePath(from);
    std::string dst = NativePath(to);
    if (!exists(src)) return missing(src);
    GatedFile gate(src);
    if (gate.OpenElsewhere()) return rt::kAccessDenied;
    // DOS never renames over an existing file: the system refuses it here in
    // the same step as the rename.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return rt::kOk;
    return errno == EEXIST ? rt::kAccessDenied : rtFromErrno(errno);
}

bool FileExists(const std::string& path) { return exists(NativePath(path)); }

bool ShareDenies(int fd, Access access) {
    return (access != Access::Write && heldElsewhere(fd, kDenyRead, 1)) ||
           (access != Access::Read && heldElsewhere(fd, kDenyWrite, 1));
}

// Every handle marks its access, its denials or both: the four marks together
// tell whether any is open.
bool OpenElsewhere(int fd) { return heldElsewhere(fd, kReadAccess, 4); }

int MakeTempFile(const std::string& prefix, std::string* path) {
    const char* dir = std::getenv("TMPDIR");
    // The prefix names the file, never another directory: at most three
    // characters, without separators or dots.
    std::string safe;
    for (char c : prefix) {
        if (safe.size() == 3) break;
        if (c != '/' && c != '\\' && c != '.') safe += c;
    }
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/" + safe + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0) return rtFromErrno(errno);
    ::close(fd);
    *path = buf.data();
    return rt::kOk;
}

} // namespace kernel
