#include "os/cvfile.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/kernel/kalert.h"
#include "platform/kernel/kclock.h"
#include "platform/kernel/kfile.h"

namespace {

// Alerts of the file layer come from the services library's own table.
short alertOwn(short textId, unsigned short flags) {
    CVErrorMgr mgr;
    CVErrorInfo rec = CVOSErrorInfo();
    return mgr.AlertUserNow(&rec, textId, 2, flags);
}

// Reader slots: the tick count since midnight modulo 768, moved on by a
// per-process sequence (started from the process id) so that objects made in
// the same millisecond, here or in another program, do not share a byte.
int16_t nextReaderSlot() {
    static pid_t owner = 0;
    static unsigned sequence = 0;
    if (owner != ::getpid()) { // a new program, or a forked child: a sequence of its own
        owner = ::getpid();
        sequence = static_cast<unsigned>(owner) * 37u;
    }
    unsigned ticks = kernel::TicksSinceMidnight() & 0xFFFFu;
    return static_cast<int16_t>((ticks + sequence++) % 768u);
}

// KeepReleasedLocks: the callers that keep, and the files that keep ranges.
int g_keepDepth = 0;
std::vector<CVFile*>& keepers() {
    static std::vector<CVFile*> files;
    return files;
}

void unlist(CVFile* file) {
    auto& files = keepers();
    files.erase(std::remove(files.begin(), files.end(), file), files.end());
}

// Record lock windows: 768 bytes each from this position on.
constexpr int64_t kRecordWindows = 0x20000000;

// Expands a file compressed in the "SZDD" format (LZSS, 4 KiB window). Returns
// false when the data does not carry that format.
bool expandSzdd(const std::vector<unsigned char>& in, std::vector<unsigned char>* out) {
    static const unsigned char kMagic[8] = {0x53, 0x5A, 0x44, 0x44, 0x88, 0xF0, 0x27, 0x33};
    if (in.size() < 14 || std::memcmp(in.data(), kMagic, 8) != 0 || in[8] != 'A') return false;
    uint32_t length = in[10] | (in[11] << 8) | (in[12] << 16) | (uint32_t(in[13]) << 24);
    unsigned char window[4096];
    std::memset(window, 0x20, sizeof window);
    unsigned pos = 4096 - 16;
    size_t i = 14;
    out->clear();
    while (i < in.size() && out->size() < length) {
        unsigned control = in[i++];
        for (int bit = 0; bit < 8 && i < in.size() && out->size() < length; ++bit, control >>= 1) {
            if (control & 1) {
                unsigned char c = in[i++];
                out->push_back(c);
                window[pos] = c;
                pos = (pos + 1) & 4095;
            } else {
                if (i + 1 >= in.size()) return true;
                unsigned b1 = in[i++], b2 = in[i++];
                unsigned from = b1 | ((b2 & 0xF0) << 4);
                unsigned count = (b2 & 0x0F) + 3;
                for (unsigned k = 0; k < count && out->size() < length; ++k) {
                    unsigned char c = window[(from + k) & 4095];
                    out->push_back(c);
                    window[pos] = c;
                    pos = (pos + 1) & 4095;
                }
            }
        }
    }
    return true;
}

} // namespace

CVFile::CVFile() : readerSlot_(nextReaderSlot()) {}

CVFile::~CVFile() { CloseFile(); }

CVError CVFile::GetLockMode(unsigned* out) const {
    if (out) *out = lockOverride_;
    return 0;
}

CVError CVFile::SetFlushFlag(int defer, int* old) {
    if (old) *old = deferCommit_;
    deferCommit_ = static_cast<int16_t>(defer != 0);
    return 0;
}

CVError CVFile::MapErrnoToCVErr(int err) {
    switch (err) {
    case 0: return 0;
    case 1: return 218;
    case 2:
    case 3: return 103;
    case 4:
    case 23: return 219;
    case 5: return 102;
    case 7:
    case 8:
    case 9: return 111;
    case 28: return 101;
    case 34: return 217;
    case 35: return 106;
    case 36: return 203;
    case 37: return 113;
    default: return 231;
    }
}

CVError CVFile::MapFinfoToCVErr(unsigned short systemError) {
    if (systemError <= 18) return MapErrnoToCVErr(systemError);
    switch (systemError) {
    case 19: return 220;
    case 25: return 109;
    case 29:
    case 88: return 108;
    case 30: return 107;
    case 32:
    case 36: return 202;
    case 33: return 203;
    case 80: return 221;
    case 86: return 227;
    default: return 231;
    }
}

CVError CVFile::OpenFile(const char* name, unsigned share) {
    return openCreateFile(name, kReadWrite | kBinary, share);
}

CVError CVFile::OpenFile(const char* name, unsigned flags, unsigned share) {
    return openCreateFile(name, flags, share);
}

CVError CVFile::OpenFile(CVFileSpec& spec, unsigned flags, unsigned share) {
    return openCreateFile(spec.FullPath().c_str(), flags, share);
}

CVError CVFile::CreateFile(const char* name, unsigned share) {
    return openCreateFile(name, kReadWrite | kCreate | kExclusive | kBinary, share);
}

CVError CVFile::CreateFile(CVFileSpec& spec, unsigned share) {
    return CreateFile(spec.FullPath().c_str(), share);
}

CVError CVFile::openCreateFile(const char* name, unsigned flags, unsigned share) {
    if (IsOpen()) return cverr::kWrongState;
    if (!name || !*name) return cverr::kIllegalArgument;
    CVError rc = openFile(name, flags, share);
    if (rc) return rc;
    name_ = name;
    share_ = share;
    return 0;
}

CVError CVFile::openFile(const char* name, unsigned flags, unsigned share) {
    if (IsOpen()) return cverr::kWrongState;
    kernel::Access access = kernel::Access::Read;
    if (flags & kReadOnly)
        access = kernel::Access::Read;
    else if (flags & kWriteOnly)
        access = kernel::Access::Write;
    else if (flags & kReadWrite)
        access = kernel::Access::ReadWrite;
    bool create = flags & kCreate;
    bool truncate = flags & kTruncate;
    bool exclusive = create && (flags & kExclusive);

    int h = -1;
    int err = kernel::FileOpen(name, access, share, create, exclusive, truncate, &h);
    if (err == kernel::ext::kFileExists && exclusive) return cverr::kCannotCreate;
    if (err == kernel::ext::kFileNotFound && create && !truncate) {
        err = kernel::FileOpen(name, access, share, true, false, false, &h);
        if (err == kernel::ext::kFileNotFound) return cverr::kNotOpen;
    }
    if (err) return MapFinfoToCVErr(static_cast<unsigned short>(err));
    handle_ = h;
    lockingSupported_ = 1;
    dirty_ = kClean;
    locksHeld_ = 0;
    held_.clear();
    knownLength_ = kernel::FileLength(h);
    lengthHeld_ = false;
    grown_ = false;
    if (flags & kAppend) Seek(0, 2, nullptr);
    return 0;
}

CVError CVFile::CloseFile() {
    CVError rc = 0;
    if (IsOpen()) {
        if (locksHeld_ > 0 && lockingSupported_) rc = cverr::kIllegalArgument;
        ++letGo_;
        kernel::FileClose(handle_);
        handle_ = -1;
    }
    name_.clear();
    lockingSupported_ = 0;
    dirty_ = kClean;
    locksHeld_ = 0;
    deferCommit_ = 0;
    held_.clear();
    // The close let the kept ranges go with the rest.
    if (!kept_.empty()) unlist(this);
    kept_.clear();
    probeLeft_.clear();
    knownLength_ = -1;
    lengthHeld_ = false;
    grown_ = false;
    return rc;
}

CVError CVFile::Read(void* buf, unsigned short n, unsigned short* got) {
    uint32_t done = 0;
    if (got) *got = 0;
    if (!IsOpen()) return cverr::kReadError;
    int err = kernel::FileRead(handle_, buf, n, &done);
    if (got) *got = static_cast<unsigned short>(done);
    return err ? cverr::kReadError : 0;
}

CVError CVFile::ReadAt(int64_t offset, void* buf, uint32_t n, uint32_t* got) {
    uint32_t done = 0;
    if (got) *got = 0;
    if (!IsOpen() || offset < 0) return cverr::kReadError;
    int err = kernel::FileReadAt(handle_, offset, buf, n, &done);
    if (got) *got = done;
    return err ? cverr::kReadError : 0;
}

void CVFile::noteWritten(int64_t offset, uint32_t n) {
    if (n == 0) return;
    if (offset < 0) {
        // At the current position, which this object does not follow.
        lengthHeld_ = false;
        grown_ = true;
        return;
    }
    if (knownLength_ < 0 || offset + n > knownLength_) {
        if (knownLength_ < 0) lengthHeld_ = false;
        knownLength_ = offset + n;
        grown_ = true;
    }
}

namespace {
int (*g_beforeWrite)() = nullptr;
} // namespace

void CVFile::SetBeforeWrite(int (*hook)()) { g_beforeWrite = hook; }

CVError CVFile::rawWriteAll(int64_t offset, const void* buf, uint32_t n, uint32_t* put) {
    uint32_t total = 0;
    if (g_beforeWrite && g_beforeWrite()) {
        *put = 0;
        return cverr::kWriteError;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    uint32_t remaining = n;
    for (;;) {
        uint32_t done = 0;
        int err = kernel::rt::kBadHandle;
        if (IsOpen())
            err = offset < 0 ? kernel::FileWrite(handle_, p, remaining, &done)
                             : kernel::FileWriteAt(handle_, offset + total, p, remaining, &done);
        if (done) {
            noteWritten(offset < 0 ? -1 : offset + total, done);
            dirty_ = kOwed;
        }
        if (err == 0 && done == remaining) {
            total += done;
            break;
        }
        // Whatever reached the file counts: a retry goes on with the rest
        // and does not write it again.
        total += done;
        p += done;
        remaining -= done;
        short answer = alertOwn(1, kernel::kMbIconExclamation | kernel::kMbRetryCancel);
        if (answer != 0) break;
    }
    *put = total;
    return total == n ? 0 : cverr::kWriteError;
}

CVError CVFile::Write(const void* buf, unsigned short n, unsigned short* put) {
    uint32_t total = 0;
    CVError rc = rawWriteAll(-1, buf, n, &total);
    if (put) *put = static_cast<unsigned short>(total);
    if (rc) return rc;
    return FlushFile();
}

CVError CVFile::WriteAt(int64_t offset, const void* buf, uint32_t n, uint32_t* put) {
    uint32_t total = 0;
    if (put) *put = 0;
    if (offset < 0) return cverr::kWriteError;
    CVError rc = rawWriteAll(offset, buf, n, &total);
    if (put) *put = total;
    if (rc) return rc;
    return FlushFile();
}

CVError CVFile::Seek(int64_t offset, short origin, int64_t* newPos) {
    if (!IsOpen()) return cverr::kSeekError;
    int64_t pos = 0;
    if (kernel::FileSeek(handle_, offset, origin, &pos) != 0) return cverr::kSeekError;
    if (newPos) *newPos = pos;
    return 0;
}

int64_t CVFile::FileLength() const {
    if (!IsOpen()) return -1;
    if (lengthHeld_ && locksHeld_ > 0) return knownLength_;
    int64_t n = kernel::FileLength(handle_);
    knownLength_ = n;
    // Kept only while a lock is held: without one, another workstation may
    // change the length at any moment.
    lengthHeld_ = n >= 0 && locksHeld_ > 0 && lockingSupported_;
    return n;
}

CVError CVFile::ChangeSize(int64_t length, bool fill) {
    if (!IsOpen() || length < 0) return cverr::kSeekError;
    int64_t current = FileLength();
    if (current != length && g_beforeWrite && g_beforeWrite()) return cverr::kWriteError;
    if (current < length) {
        // A plain write: whoever grows the file answers a failure its own way.
        const int64_t from = fill && current >= 0 ? current : length - 1;
        std::vector<unsigned char> zeros(static_cast<size_t>(length - from));
        uint32_t put = 0;
        if (kernel::FileWriteAt(handle_, from, zeros.data(), static_cast<uint32_t>(zeros.size()), &put) ||
            put != zeros.size()) {
            lengthHeld_ = false;
            return cverr::kWriteError;
        }
    } else if (current != length && kernel::FileTruncate(handle_, length) != 0) {
        lengthHeld_ = false;
        return cverr::kWriteError;
    }
    if (current != length) {
        knownLength_ = length;
        grown_ = true;
        dirty_ = kOwed;
    }
    if (Seek(length, 0, nullptr)) return cverr::kSeekError;
    return FlushFile();
}

namespace {
int (*g_beforeCommit)() = nullptr;
} // namespace

void CVFile::SetBeforeCommit(int (*hook)()) { g_beforeCommit = hook; }

CVError CVFile::commitNow() {
    if (g_beforeCommit && g_beforeCommit()) return refused();
    // Only the data when the length stayed: fdatasync keeps what reading
    // the data back needs, fsync the times as well.
    return committed(kernel::FileCommit(handle_, !grown_));
}

CVError CVFile::CommitAll(CVFile* const* files, int n) { return CommitAll(files, n, -1, nullptr); }

CVError CVFile::CommitAll(CVFile* const* files, int n, int lead, int* leadResult) {
    if (leadResult) *leadResult = kernel::rt::kOk;
    std::vector<CVFile*> due;
    for (int i = 0; i < n; ++i) {
        CVFile* f = files[i];
        if (f && f->IsOpen() && f->dirty_ == kOwed && !f->deferCommit_ &&
            std::find(due.begin(), due.end(), f) == due.end())
            due.push_back(f);
    }
    if (lead < 0 && due.size() == 1) return due[0]->commitNow();
    if (lead < 0 && due.empty()) return 0;
    if (g_beforeCommit && g_beforeCommit()) {
        if (leadResult) *leadResult = kernel::rt::kOther;
        CVError rc = due.empty() ? CVError(cverr::kWriteError) : 0;
        for (CVFile* f : due) {
            CVError one = f->refused();
            if (!rc) rc = one;
        }
        return rc;
    }
    const size_t first = lead < 0 ? 0 : 1;
    const size_t count = first + due.size();
    std::vector<int> handles, results(count);
    std::unique_ptr<bool[]> dataOnly(new bool[count]);
    if (lead >= 0) {
        handles.push_back(lead);
        dataOnly[0] = true;
    }
    for (size_t i = 0; i < due.size(); ++i) {
        handles.push_back(due[i]->handle_);
        dataOnly[first + i] = !due[i]->grown_;
    }
    kernel::FileCommitMany(handles.data(), dataOnly.get(), static_cast<int>(count), results.data());
    if (lead >= 0 && leadResult) *leadResult = results[0];
    CVError rc = 0;
    for (size_t i = 0; i < due.size(); ++i) {
        CVError one = due[i]->committed(results[first + i]);
        if (!rc) rc = one;
    }
    return rc;
}

CVError CVFile::refused() {
    // Nothing reached the disk: what was written stays to be committed
    // once what must go before it is there.
    dirty_ = kOwed;
    alertOwn(1, kernel::kMbIconExclamation | kernel::kMbOk);
    return cverr::kWriteError;
}

CVError CVFile::committed(int err) {
    dirty_ = kClean;
    if (err) {
        // The system may have dropped what it could not write: a second
        // commit could answer success for data that is gone, so there is
        // nothing to retry. The caller learns that the write did not hold.
        alertOwn(1, kernel::kMbIconExclamation | kernel::kMbOk);
        return cverr::kWriteError;
    }
    grown_ = false;
    return 0;
}

CVError CVFile::FlushFile() {
    if (!IsOpen()) return 0;
    if (!deferCommit_ && (locksHeld_ == 0 || !lockingSupported_)) return commitNow();
    dirty_ = kOwed;
    return 0;
}

void CVFile::LeaveToNextCommit() {
    if (dirty_ == kOwed) dirty_ = kRiding;
}

CVError CVFile::Commit() {
    if (!IsOpen() || dirty_ != kOwed || deferCommit_) return 0;
    return commitNow();
}

CVError CVFile::GetFileName(char* buf, short size) const {
    if (!IsOpen()) return cverr::kNotOpen;
    if (!buf || size < static_cast<short>(name_.size() + 1)) return cverr::kSeekError;
    std::memcpy(buf, name_.c_str(), name_.size() + 1);
    return 0;
}

CVError CVFile::GetFileSpec(CVFileSpec& spec) const {
    spec.SetFileName(name_.c_str());
    return 0;
}

CVError CVFile::renameDeleteFile(const char* newName) {
    if (!IsOpen()) return cverr::kWrongState;
    std::string oldName = name_;
    unsigned share = share_;
    CloseFile();
    CVError rc = 0;
    bool proven = true;
    if (share != kShareExclusive) {
        // Prove that nobody else has the file open before touching it.
        int h = -1;
        int err = kernel::FileOpen(oldName, kernel::Access::ReadWrite, kShareExclusive, false, false,
                                   false, &h);
        if (err) {
            alertOwn(6, kernel::kMbIconExclamation | kernel::kMbOk);
            rc = MapFinfoToCVErr(static_cast<unsigned short>(err));
            proven = false;
        } else {
            kernel::FileClose(h);
        }
    }
    if (proven) {
        int err = newName ? kernel::FileRename(oldName, newName) : kernel::FileDelete(oldName);
        if (err) {
            rc = MapErrnoToCVErr(err);
            if (err == kernel::rt::kAccessDenied)
                alertOwn(6, kernel::kMbIconExclamation | kernel::kMbOk);
        }
    }
    const char* reopen = nullptr;
    if (newName)
        reopen = rc == 0 ? newName : oldName.c_str();
    else if (rc != 0)
        reopen = oldName.c_str();
    if (reopen) openCreateFile(reopen, kReadWrite | kBinary, share);
    return rc;
}

CVError CVFile::DeleteFile() { return renameDeleteFile(nullptr); }

CVError CVFile::RenameFile(CVFileSpec& newSpec) {
    std::string to = newSpec.FullPath();
    return renameDeleteFile(to.c_str());
}

CVError CVFile::DeleteFile(CVFileSpec& spec) {
    return MapErrnoToCVErr(kernel::FileDelete(spec.FullPath()));
}

CVError CVFile::RenameFile(CVFileSpec& from, CVFileSpec& to) {
    int err = kernel::FileRename(from.FullPath(), to.FullPath());
    if (err == kernel::rt::kNotSameDevice) return cverr::kCorrupt;
    return MapErrnoToCVErr(err);
}

CVError CVFile::MakeTempFileName(const char* prefix, CVFileSpec& spec) {
    std::string path;
    int err = kernel::MakeTempFile(prefix ? prefix : "", &path);
    if (err) return MapErrnoToCVErr(err);
    // The system gives a whole path: it replaces whatever the spec held.
    spec.SetFullPath(path.c_str());
    return 0;
}

short CVFile::CopyFileTo(CVFile& dest) {
    if (!IsOpen() || !dest.IsOpen()) return -1;
    if (Seek(0, 0, nullptr)) return -1;
    constexpr uint32_t kChunk = 1u << 16;
    try {
        std::vector<unsigned char> data;
        std::vector<unsigned char> chunk(kChunk);
        for (;;) {
            uint32_t got = 0;
            if (kernel::FileRead(handle_, chunk.data(), kChunk, &got)) return -1;
            data.insert(data.end(), chunk.begin(), chunk.begin() + got);
            if (got < kChunk) break;
        }
        std::vector<unsigned char> expanded;
        const std::vector<unsigned char>& out = expandSzdd(data, &expanded) ? expanded : data;
        for (size_t at = 0; at < out.size(); at += kChunk) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunk, out.size() - at));
            uint32_t put = 0;
            if (dest.rawWriteAll(-1, out.data() + at, n, &put)) return -1;
        }
    } catch (const std::bad_alloc&) {
        return -1; // no room for the copy
    }
    return dest.FlushFile() ? -1 : 0;
}

CVError CVFile::LockBytes(short op, int64_t offset, int64_t length) {
    if (!IsOpen()) return cverr::kInUse;
    if (op == 0) return lockRange(offset, length, 0);
    if (op != 1) return cverr::kIllegalArgument;
    auto exact = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it)
        if (it->first == offset && it->second == length) exact = it;
    if (exact == held_.end()) return cverr::kUnlockFailed;
    // What this object wrote under the lock goes to the disk before anybody
    // else can see it through the range let go.
    CVError committed = dirty_ == kOwed && !deferCommit_ ? commitNow() : 0;
    if (g_keepDepth > 0 && !probing_ && lockingSupported_) {
        keep(offset, length);
        held_.erase(exact);
        --locksHeld_;
        if (locksHeld_ == 0) lengthHeld_ = false;
        return committed;
    }
    ++letGo_;
    int err = kernel::FileLock(handle_, offset, length, true);
    if (err == kernel::rt::kLockingUnavailable) {
        lockingSupported_ = 0;
        return committed;
    }
    if (err == kernel::rt::kLockViolation) return cverr::kInUse;
    if (err) return MapErrnoToCVErr(err);
    held_.erase(exact);
    forgetKept(offset, length);
    --locksHeld_;
    if (locksHeld_ == 0) lengthHeld_ = false;
    return committed;
}

CVError CVFile::lockRange(int64_t offset, int64_t length, unsigned ms) {
    for (auto& r : held_) {
        if (offset < r.first + r.second && r.first < offset + length) {
            // Held by this object: only its own release frees it, so the
            // wait is a plain pause.
            if (ms) kernel::GetClock().Pause(ms);
            return cverr::kInUse;
        }
    }
    if (keptCovers(offset, length)) {
        // Still taken in the system since this process let it go.
        held_.emplace_back(offset, length);
        ++locksHeld_;
        lengthHeld_ = false;
        return 0;
    }
    int err = takeInSystem(offset, length, ms);
    if (err == kernel::rt::kLockingUnavailable) {
        lockingSupported_ = 0;
        return 0;
    }
    if (err == kernel::rt::kLockViolation) return cverr::kInUse;
    if (err) return MapErrnoToCVErr(err);
    held_.emplace_back(offset, length);
    ++locksHeld_;
    // Until the lock was granted another workstation could change the file.
    lengthHeld_ = false;
    return 0;
}

int CVFile::takeInSystem(int64_t offset, int64_t length, unsigned ms) {
    if (keepers().empty())
        return ms ? kernel::FileLockWait(handle_, offset, length, ms) : kernel::FileLock(handle_, offset, length, false);
    // Something is kept: a first try that does not wait. Refused, the
    // holder may be waiting for one of the kept ranges (here, or another
    // object of this process on the same file): they go, and the take goes
    // on as it would have.
    int err = kernel::FileLock(handle_, offset, length, false);
    if (err != kernel::rt::kLockViolation) return err;
    LetKeptLocksGo();
    return ms ? kernel::FileLockWait(handle_, offset, length, ms) : kernel::FileLock(handle_, offset, length, false);
}

CVError CVFile::TakeAhead(int64_t offset, int64_t length) {
    if (!IsOpen() || g_keepDepth == 0 || probing_ || !lockingSupported_ || keptCovers(offset, length)) return 0;
    for (const auto& r : held_)
        if (offset < r.first + r.second && r.first < offset + length) return 0;
    // Never a wait, and nothing kept goes for it: a refusal leaves it to
    // the takes themselves.
    const int err = kernel::FileLock(handle_, offset, length, false);
    if (err == kernel::rt::kLockingUnavailable) {
        lockingSupported_ = 0;
        return 0;
    }
    if (err == kernel::rt::kLockViolation) return cverr::kInUse;
    if (err) return MapErrnoToCVErr(err);
    keep(offset, length);
    return 0;
}

void CVFile::KeepReleasedLocks(bool on) {
    if (on) {
        ++g_keepDepth;
        return;
    }
    if (g_keepDepth > 0) --g_keepDepth;
    if (g_keepDepth == 0) LetKeptLocksGo();
}

bool CVFile::KeepingReleasedLocks() { return g_keepDepth > 0; }

void CVFile::LetKeptLocksGo() {
    // A copy: a file that lets all its ranges go leaves the list.
    const std::vector<CVFile*> files = keepers();
    for (CVFile* f : files) f->letKeptGo();
}

bool CVFile::keptCovers(int64_t offset, int64_t length) const {
    auto it = std::upper_bound(kept_.begin(), kept_.end(), offset,
                               [](int64_t at, const std::pair<int64_t, int64_t>& r) { return at < r.first; });
    if (it == kept_.begin()) return false;
    --it;
    return offset + length <= it->second;
}

void CVFile::keep(int64_t offset, int64_t length) {
    const bool listed = !kept_.empty();
    int64_t from = offset, to = offset + length;
    // The ranges it overlaps or touches become one.
    auto lo = std::lower_bound(kept_.begin(), kept_.end(), from,
                               [](const std::pair<int64_t, int64_t>& r, int64_t at) { return r.second < at; });
    auto hi = lo;
    for (; hi != kept_.end() && hi->first <= to; ++hi) {
        from = std::min(from, hi->first);
        to = std::max(to, hi->second);
    }
    kept_.insert(kept_.erase(lo, hi), {from, to});
    if (!listed) keepers().push_back(this);
}

void CVFile::forgetKept(int64_t offset, int64_t length) {
    if (kept_.empty()) return;
    const int64_t from = offset, to = offset + length;
    std::vector<std::pair<int64_t, int64_t>> left;
    for (const auto& r : kept_) {
        if (r.second <= from || r.first >= to) {
            left.push_back(r);
            continue;
        }
        if (r.first < from) left.emplace_back(r.first, from);
        if (r.second > to) left.emplace_back(to, r.second);
    }
    kept_.swap(left);
    if (kept_.empty()) unlist(this);
}

bool CVFile::letKeptGo() {
    if (kept_.empty()) return false;
    keptGoing();
    if (kept_.empty()) return false;
    ++letGo_;
    // Bytes a held range covers stay taken: their holder lets them go.
    std::vector<std::pair<int64_t, int64_t>> pieces;
    for (const auto& r : kept_) {
        std::vector<std::pair<int64_t, int64_t>> parts{r};
        for (const auto& h : held_) {
            std::vector<std::pair<int64_t, int64_t>> rest;
            for (const auto& p : parts) {
                if (p.second <= h.first || p.first >= h.first + h.second) {
                    rest.push_back(p);
                    continue;
                }
                if (p.first < h.first) rest.emplace_back(p.first, h.first);
                if (p.second > h.first + h.second) rest.emplace_back(h.first + h.second, p.second);
            }
            parts.swap(rest);
        }
        pieces.insert(pieces.end(), parts.begin(), parts.end());
    }
    std::sort(pieces.begin(), pieces.end());
    // Neighbouring pieces go in one call when no held range lies between
    // them. An unlock lets go of every lock this handle has in its span, but
    // what the system holds for this handle is exactly what it holds or
    // keeps (the share marks lie above every range a lock may name): a gap
    // between two kept pieces that no held range touches holds nothing of
    // it, and letting it go changes nothing.
    auto heldIn = [&](int64_t from, int64_t to) {
        for (const auto& h : held_)
            if (h.first < to && from < h.first + h.second) return true;
        return false;
    };
    std::vector<std::pair<int64_t, int64_t>> failed;
    for (size_t i = 0; i < pieces.size();) {
        size_t j = i + 1;
        while (j < pieces.size() && !heldIn(pieces[j - 1].second, pieces[j].first)) ++j;
        const int64_t from = pieces[i].first, to = pieces[j - 1].second;
        const int err = IsOpen() ? kernel::FileLock(handle_, from, to - from, true) : 0;
        // Still taken: tried again the next time kept ranges go.
        if (err && err != kernel::rt::kLockingUnavailable)
            failed.insert(failed.end(), pieces.begin() + static_cast<std::ptrdiff_t>(i),
                          pieces.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
    kept_.swap(failed);
    if (kept_.empty()) unlist(this);
    return true;
}

CVError CVFile::lockAfterWait(int64_t offset, int64_t length) {
    class RangeFree final : public kernel::Awaitable {
    public:
        RangeFree(CVFile& file, int64_t offset, int64_t length)
            : file_(file), offset_(offset), length_(length) {}
        bool WaitUpTo(unsigned ms) override {
            result = file_.lockRange(offset_, length_, ms);
            return result != cverr::kInUse;
        }
        CVError result = cverr::kInUse;

    private:
        CVFile& file_;
        int64_t offset_;
        int64_t length_;
    };
    if (!IsOpen()) return cverr::kInUse;
    RangeFree range(*this, offset, length);
    kernel::GetClock().Await(range, kWaitStepMs);
    return range.result;
}

CVError CVFile::locking(short op, int64_t* pos, short retries, eLockModes kind) {
    // A reader byte moves on within its record's window.
    int64_t start = pos ? *pos : 0;
    if (start >= kRecordWindows) start -= (start - kRecordWindows) % 768;
    return lockingIn(op, pos, retries, kind, start);
}

CVError CVFile::lockingIn(short op, int64_t* pos, short retries, eLockModes kind,
                          int64_t windowStart, bool waitFirst) {
    if (!pos || kind < eLockShared || kind > eLockByte) return cverr::kIllegalArgument;
    int64_t length = kind == eLockExclusive ? 767 : 1;
    if (op == 1) return LockBytes(1, *pos, length);
    CVError rc = waitFirst ? lockAfterWait(*pos, length) : LockBytes(0, *pos, length);
    if (rc == 0 || rc != cverr::kInUse || retries <= 0) return rc;
    for (short attempts = 1; attempts < retries; ++attempts) {
        if (kind == eLockShared) *pos = *pos >= windowStart + 766 ? windowStart : *pos + 1;
        rc = lockAfterWait(*pos, length);
        if (rc == 0 || rc != cverr::kInUse) return rc;
    }
    return cverr::kInUse;
}

CVError CVFile::VirtualLock(unsigned flags, int64_t* pos, eLockModes kind) {
    if (!lockingSupported_) return 0;
    if (!pos) return cverr::kIllegalArgument;
    int64_t windowStart = *pos;
    bool probing = false;
    if ((kind == eLockShared || kind == eLockProbe) && flags != kLockRelease) {
        *pos += readerSlot_;
        if (readerSlot_ > 760) *pos -= 4;
        if (kind == eLockProbe) {
            kind = eLockShared;
            probing = true;
        }
    } else if (kind == eLockProbe) {
        kind = eLockShared;
    }
    auto nextReaderByte = [&] { *pos = *pos >= windowStart + 766 ? windowStart : *pos + 1; };
    // A probe's bytes are let go at once, never kept.
    struct Probing {
        bool& flag;
        bool was;
        ~Probing() { flag = was; }
    } probeScope{probing_, probing_};
    if (probing) probing_ = true;
    // A probe's bytes whose release was refused are still this object's:
    // they go first, or every later probe would find them held and refuse.
    auto letProbeGo = [&](int64_t at, int64_t length) {
        if (!lockingSupported_ || LockBytes(1, at, length) == 0) return;
        // Still held (not a commit that failed before a release made).
        const std::pair<int64_t, int64_t> range{at, length};
        if (std::find(held_.begin(), held_.end(), range) != held_.end()) probeLeft_.push_back(range);
    };
    if (probing && !probeLeft_.empty()) {
        auto left = std::move(probeLeft_);
        probeLeft_.clear();
        for (const auto& r : left) letProbeGo(r.first, r.second);
        if (!probeLeft_.empty()) return cverr::kInUse;
    }

    // A probe whose ten bytes lie inside the window takes them as one range
    // and lets it go again: two calls instead of twenty, and to another
    // workstation the same bytes held for the same moment. Refused, it
    // goes the byte-by-byte way, which moves on past a byte held elsewhere.
    if (probing && *pos + 10 <= windowStart + 767) {
        CVError rc = LockBytes(0, *pos, 10);
        if (rc == 0) {
            letProbeGo(*pos, 10);
            *pos += 9; // where the byte-by-byte probe ends
            return 0;
        }
        if (rc != cverr::kInUse) return rc;
    }

    short failures = 0;
    CVError result = 0;
    if (flags & kLockRelease) {
        // A commit that failed before the release is told as such: the
        // range itself is free.
        CVError rc = lockingIn(1, pos, 0, kind, windowStart);
        if (rc) result = rc == cverr::kWriteError ? rc : cverr::kUnlockFailed;
    } else {
        if (lockOverride_ != kNoOverride) flags = lockOverride_ & 0x7FFFu;
        short retries = (flags & kLockRetry) ? 6 : 0;
        std::vector<int64_t> noted;
        // After the second refusal every attempt waits the half-second step
        // first, in the kernel: it ends the moment the holder lets go.
        bool waitFirst = false;
        for (;;) {
            CVError rc = lockingIn(0, pos, retries, kind, windowStart, waitFirst);
            if (rc == 0) {
                if (!probing) break;
                noted.push_back(*pos);
                if (noted.size() == 10) {
                    for (auto it = noted.rbegin(); it != noted.rend(); ++it) letProbeGo(*it, 1);
                    break;
                }
                nextReaderByte();
                continue;
            }
            if (probing) {
                // A probe that fails for any reason (a refusal, an I/O error,
                // a lock manager out of reach) leaves none of its bytes held.
                for (auto it = noted.rbegin(); it != noted.rend(); ++it) letProbeGo(*it, 1);
                result = rc;
                break;
            }
            if (rc != cverr::kInUse) {
                result = rc;
                break;
            }
            if (flags & kLockNoWait) {
                result = rc;
                break;
            }
            ++failures;
            if (callbacks_) callbacks_->LockFailed(failures);
            if (failures == 1) retries = 0;
            waitFirst = failures > 1;
            if (kind == eLockShared) nextReaderByte();
        }
    }
    if (failures > 0 && callbacks_) callbacks_->LockWaitEnded();
    return result;
}
