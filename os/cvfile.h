// The one file class of the system: a handle opened with a share mode, byte
// locks counted per object, commit deferral, and VirtualLock, the record-lock
// primitive on which all coordination between workstations rests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/cverror.h"
#include "os/cvfilespec.h"

// Lock kinds, all on the byte positions of one record's lock window.
enum eLockModes : int16_t {
    eLockNone = 0,
    eLockShared = 1,    // one reader byte of the window
    eLockUpdate = 2,    // one byte at the given position (window start + 767)
    eLockExclusive = 3, // 767 bytes from the given position (every reader byte)
    eLockByte = 4,      // one byte at the given position (the header lock)
    eLockProbe = 5,     // ten successive reader bytes, taken and released again
};

// Implemented by the host to hear that a lock is being waited for.
class CVLockFailureCallbacks {
public:
    virtual ~CVLockFailureCallbacks() = default;
    // Called each time a waiting lock is refused: 1, 2, 3, ...
    virtual short LockFailed(short attempt) = 0;
    // Called once at the end of a VirtualLock call that called LockFailed.
    virtual short LockWaitEnded() = 0;
};

class CVFile {
public:
    // Open flags.
    static constexpr unsigned kReadOnly = 0x0001;
    static constexpr unsigned kWriteOnly = 0x0002;
    static constexpr unsigned kReadWrite = 0x0004;
    static constexpr unsigned kCreate = 0x0100;
    static constexpr unsigned kTruncate = 0x0200;
    static constexpr unsigned kExclusive = 0x0400;
    static constexpr unsigned kAppend = 0x0800;
    static constexpr unsigned kBinary = 0x8000;

    // Share modes.
    static constexpr unsigned kShareCompat = 0x00;
    static constexpr unsigned kShareExclusive = 0x10;
    static constexpr unsigned kShareDenyWrite = 0x20;
    static constexpr unsigned kShareDenyRead = 0x30;
    static constexpr unsigned kShareDenyNone = 0x40;

    // VirtualLock flags.
    static constexpr unsigned kLockRelease = 0x0004;
    static constexpr unsigned kLockNoWait = 0x0002;
    static constexpr unsigned kLockRetry = 0x0001;

    static constexpr unsigned short kNoOverride = 0x7FFF;

    CVFile();
    virtual ~CVFile();
    CVFile(const CVFile&) = delete;
    CVFile& operator=(const CVFile&) = delete;

    bool IsOpen() const { return handle_ >= 0; }
    unsigned GetShareMode() const { return share_; }
    bool IsLockingSupported() const { return lockingSupported_ != 0; }
    void ClearLockingSupported() { lockingSupported_ = 0; }
    short GetReaderSlot() const { return readerSlot_; }
    // Fixes the reader slot (0..767); for tests that need a known window byte.
    void SetReaderSlot(short slot) { readerSlot_ = static_cast<int16_t>(((slot % 768) + 768) % 768); }
    int16_t LocksHeld() const { return locksHeld_; }
    // Counts the times the system was asked to let a range of this object
    // go: unchanged between two moments, every range held at the first was
    // held (or kept) all the time between.
    uint32_t LetGoCount() const { return letGo_; }
    // Written since the last commit, and owing one.
    bool IsDirty() const { return dirty_ == kOwed; }
    // What this object wrote since its last commit needs no commit of its
    // own: it reaches the disk with the file's next commit, owed by a write
    // made after it (a heap's deferred frees: a free the power takes leaves
    // only space that no list names). Commits asked for before then, the
    // release of a lock included, find nothing to commit.
    void LeaveToNextCommit();

    CVError GetLockMode(unsigned* out) const;
    void SetLockMode(unsigned flags) { lockOverride_ = static_cast<unsigned short>(flags | 0x8000); }
    void ClearLockMode() { lockOverride_ = kNoOverride; }
    CVError SetFlushFlag(int defer, int* old);
    void SetLockFailureCallbackFunctor(CVLockFailureCallbacks* cb) { callbacks_ = cb; }

    CVError OpenFile(const char* name, unsigned share);
    CVError OpenFile(const char* name, unsigned flags, unsigned share);
    CVError OpenFile(CVFileSpec& spec, unsigned flags, unsigned share);
    CVError CreateFile(const char* name, unsigned share);
    CVError CreateFile(CVFileSpec& spec, unsigned share);
    CVError CloseFile();

    CVError Read(void* buf, unsigned short n, unsigned short* got);
    CVError Write(const void* buf, unsigned short n, unsigned short* put);
    // Read and Write at a file position, in one system call, leaving the
    // current position where it was. *got is what was read (less at the end
    // of the file); 107 on a read error. WriteAt answers a short write as
    // Write does (the full-disk question, 108 when cancelled), then commits
    // as Write does; *put counts what reached the file.
    CVError ReadAt(int64_t offset, void* buf, uint32_t n, uint32_t* got);
    CVError WriteAt(int64_t offset, const void* buf, uint32_t n, uint32_t* put);
    CVError Seek(int64_t offset, short origin, int64_t* newPos);
    // The length in bytes, -1 when closed. While this object holds byte
    // locks the length is asked of the system once after each lock taken and
    // then kept up to date by this object's own writes; otherwise every call
    // asks the system.
    int64_t FileLength() const;
    // fill: bytes added are written as zeros rather than left as a hole, so
    // that later writes into them need no new allocation of the disk.
    CVError ChangeSize(int64_t length, bool fill = false);
    // Commits now when commits are not deferred and no byte lock is held;
    // otherwise marks the file dirty, and the next release of a byte lock
    // (or FlushFile after the deferral ends) commits it. A commit that fails
    // is told the way a failed write is ("Disk full..." with the
    // exclamation icon) and returns 108: nothing written since the last
    // commit may be counted on.
    CVError FlushFile();
    // Commits what was written since the last commit, now, even while byte
    // locks are held: a store calls it before it lets go of the locks that
    // guard what it wrote. Nothing to do when nothing was written; under
    // commit deferral the file stays dirty. 108 as FlushFile.
    CVError Commit();
    // Commit for each of n files (null entries and repeats allowed), as one
    // round: the write-outs of all that have something to commit started
    // together, then their commits (kernel::FileCommitMany). Each failure is
    // told as Commit tells it; 108 when any failed.
    static CVError CommitAll(CVFile* const* files, int n);
    // CommitAll with one more file in the same round, told to the fault
    // seam before the others: `lead`, a system handle (-1: none) that no
    // CVFile owns (the journal of operations in flight), committed with
    // fdatasync. *leadResult is its rt number (kOk when lead is -1); its
    // failure is the caller's to tell.
    static CVError CommitAll(CVFile* const* files, int n, int lead, int* leadResult);
    // What must reach the disk before any change it covers (a journal of
    // operations in flight) is committed by `hook`, called before every
    // commit of any file (null: nothing). A hook that answers non-zero
    // could not commit it: the files are then not committed either (they
    // stay dirty, for a later commit) and the commit answers 108.
    static void SetBeforeCommit(int (*hook)());
    // What must be in a file before any change it covers is written (the
    // notes a journal of operations in flight keeps back to write them in
    // one call) is written by `hook`, called before every write or change
    // of length of any file (null: nothing). A hook that answers non-zero
    // could not write it: the write is then refused (108), nothing of it
    // made.
    static void SetBeforeWrite(int (*hook)());
    CVError GetFileName(char* buf, short size) const;
    CVError GetFileSpec(CVFileSpec& spec) const;
    const std::string& Name() const { return name_; }

    CVError DeleteFile();
    CVError RenameFile(CVFileSpec& newSpec);
    static CVError DeleteFile(CVFileSpec& spec);
    static CVError RenameFile(CVFileSpec& from, CVFileSpec& to);
    static CVError MakeTempFileName(const char* prefix, CVFileSpec& spec);
    short CopyFileTo(CVFile& dest);

    // op 0 locks, op 1 releases. A release of a dirty file commits it first
    // (unless commits are deferred), so that nobody sees through the freed
    // range what is not on the disk yet; a failed commit releases the range
    // all the same and gives 108.
    CVError LockBytes(short op, int64_t offset, int64_t length);
    CVError locking(short op, int64_t* pos, short retries, eLockModes kind);
    CVError VirtualLock(unsigned flags, int64_t* pos, eLockModes kind);

    static CVError MapErrnoToCVErr(int err);
    static CVError MapFinfoToCVErr(unsigned short systemError);

    // Record locks kept within an operation. While at least one caller has
    // turned keeping on (on/off counted, one pair per operation), a range
    // this process lets go through LockBytes stays taken in the system, and
    // taking it again (or any range inside what is kept) needs no system
    // call. To this process nothing changes: the range counts as free
    // (LocksHeld, the DOS strictness, the commit before a release). Another
    // workstation finds it held a little longer, never held less. Kept
    // ranges are let go, in every file of the process:
    // - when the last caller turns keeping off (the operation's end; no
    //   commit: each release already committed what it would have);
    // - before this process waits for a lock, and when a lock it asks for is
    //   refused (the attempt is then made again), so that it never waits,
    //   or makes another workstation wait, on a range its own operation has
    //   already let go: no order of kept locks can deadlock;
    // - before the user is asked a question (CVErrorMgr::AlertUserNow);
    // - when a file is closed. A probe's bytes are never kept.
    static void KeepReleasedLocks(bool on);
    // Whether ranges let go are kept now (an operation is in flight).
    static bool KeepingReleasedLocks();
    // Lets every kept range of every file of this process go now.
    static void LetKeptLocksGo();
    // While keeping is on: takes [offset, offset + length) in the system in
    // one call, without waiting, and keeps it as if it had been taken and
    // let go, so that the takes inside it that follow at once (a record's
    // update byte and then its exclusive range) need no call of their own.
    // To another workstation it is those takes made at one instant. 203
    // when refused (nothing changes: the takes go their own way, waiting as
    // they wait), other numbers as a take's; 0 with nothing to do (keeping
    // off, no locking, already kept) and without a call when this object
    // holds a range in it (the takes then answer for themselves).
    CVError TakeAhead(int64_t offset, int64_t length);
    // The ranges this object keeps (for tests): [start, end) pairs.
    const std::vector<std::pair<int64_t, int64_t>>& KeptRanges() const { return kept_; }

protected:
    CVError openCreateFile(const char* name, unsigned flags, unsigned share);
    CVError openFile(const char* name, unsigned flags, unsigned share);
    CVError renameDeleteFile(const char* newName);
    // waitFirst: the first attempt waits the half-second step too.
    CVError lockingIn(short op, int64_t* pos, short retries, eLockModes kind, int64_t windowStart,
                      bool waitFirst = false);
    // One attempt after the half-second wait between attempts: waits in the
    // kernel for the range and takes it as soon as it comes free.
    CVError lockAfterWait(int64_t offset, int64_t length);
    // LockBytes(0, ...), waiting up to ms for another holder to let go.
    CVError lockRange(int64_t offset, int64_t length, unsigned ms);
    // offset -1: at the current position.
    CVError rawWriteAll(int64_t offset, const void* buf, uint32_t n, uint32_t* put);
    CVError commitNow();
    // The end of a commit whose system call answered err (an rt number).
    CVError committed(int err);
    // A commit the before-commit hook held back.
    CVError refused();
    // What this object's writes did to the length.
    void noteWritten(int64_t offset, uint32_t n);
    // Called before this object's kept ranges go (KeepReleasedLocks), while
    // they are still taken in the system: a write that must reach the file
    // before anybody else can take them goes now. The ranges this object
    // holds stay taken.
    virtual void keptGoing() {}

    // The half-second step between lock attempts.
    static constexpr unsigned kWaitStepMs = 500;

    int16_t lockingSupported_ = 0;
    // kOwed: written since the last commit; kRiding: written, but what was
    // written waits for the next commit (LeaveToNextCommit).
    enum : int16_t { kClean = 0, kOwed = 1, kRiding = 2 };
    int16_t dirty_ = kClean;
    int16_t locksHeld_ = 0;
    unsigned share_ = 0;
    int16_t readerSlot_ = 0;
    std::string name_;
    int handle_ = -1;
    int16_t deferCommit_ = 0;
    unsigned short lockOverride_ = kNoOverride;
    CVLockFailureCallbacks* callbacks_ = nullptr;
    // The length as this object last saw or made it; lengthHeld_ while it
    // is known to be the file's length (a look under the locks held).
    mutable int64_t knownLength_ = -1;
    mutable bool lengthHeld_ = false;
    // This object changed the length since the last commit: the commit
    // takes the file's metadata too (fsync rather than fdatasync).
    bool grown_ = false;
    // Counts the times the system was asked to let a range of this object
    // go (a release, kept ranges going, the close): unchanged, every range
    // held at two moments was held all the time between.
    uint32_t letGo_ = 0;

private:
    // Kept ranges (KeepReleasedLocks).
    bool keptCovers(int64_t offset, int64_t length) const;
    void keep(int64_t offset, int64_t length);
    // The system no longer holds [offset, offset + length) for this object.
    void forgetKept(int64_t offset, int64_t length);
    // Releases every kept byte that no held range covers; false when
    // nothing was kept.
    bool letKeptGo();
    // The system call of a take, letting kept ranges go first where it
    // would wait or is refused.
    int takeInSystem(int64_t offset, int64_t length, unsigned ms);

    // The byte ranges this object holds, so that a range already held cannot
    // be locked again and only a range held exactly can be released.
    std::vector<std::pair<int64_t, int64_t>> held_;
    // Ranges the system holds for this object that nobody holds any more:
    // sorted, disjoint, not adjacent, as [start, end).
    std::vector<std::pair<int64_t, int64_t>> kept_;
    // A probe runs: its bytes are let go at once.
    bool probing_ = false;
    // A probe's ranges whose release was refused (still held): let go
    // before the next probe.
    std::vector<std::pair<int64_t, int64_t>> probeLeft_;
};
