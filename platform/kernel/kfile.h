// Files the way DOS gave them to the system: handles opened with a share mode
// that holds between processes, exclusive byte-range locks that belong to the
// handle, commit, delete, rename and temporary names.
//
// Errors come back as the numbers DOS used, so that the services library can
// keep its maps as they are: the open call answers with the system's extended
// error number (namespace ext), every other call with the run-time library's
// errno number (namespace rt).
#pragma once
#include <cstdint>
#include <string>

namespace kernel {

// Run-time library error numbers.
namespace rt {
constexpr int kOk = 0;
constexpr int kInvalidFunction = 1;
constexpr int kNoFile = 2;
constexpr int kNoPath = 3;
constexpr int kTooManyOpen = 4;
constexpr int kAccessDenied = 5;
constexpr int kBadHandle = 6;
constexpr int kNoMemory = 8;
constexpr int kNotSameDevice = 17;
constexpr int kLockingUnavailable = 19; // "invalid argument": no byte-range locking here
constexpr int kFileTableFull = 23;
constexpr int kNoSpace = 28;
constexpr int kRange = 34;
constexpr int kExists = 35;
constexpr int kLockViolation = 36;
constexpr int kNotPermitted = 37;
constexpr int kOther = 99; // any failure the run time had no number for
} // namespace rt

// Extended error numbers of the open call.
namespace ext {
constexpr int kOk = 0;
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kTooManyOpen = 4;
constexpr int kAccessDenied = 5;
constexpr int kNoMemory = 8;
constexpr int kWriteProtected = 19;
constexpr int kReadFault = 30;
constexpr int kSharingViolation = 32;
constexpr int kLockViolation = 33;
constexpr int kFileExists = 80;
constexpr int kOther = 31; // general failure
} // namespace ext

// Access of an open handle.
enum class Access { Read, Write, ReadWrite };

// Share modes, as the open call takes them.
constexpr unsigned kShareCompat = 0x00;
constexpr unsigned kShareExclusive = 0x10;
constexpr unsigned kShareDenyWrite = 0x20;
constexpr unsigned kShareDenyRead = 0x30;
constexpr unsigned kShareDenyNone = 0x40;

// Byte locks and share marks all live in one 64-bit lock space. The share
// marks sit at kShareMarkBase and above, far past every position the system
// locks (record windows end below 2^32, entry-set windows below 2^40).
constexpr int64_t kShareMarkBase = int64_t{1} << 62;

// Turns a path as the system writes it ('\' or '/' between parts) into the
// Linux path that names the same file. A part that does not exist as written
// is matched without regard to case, as the file systems the system was made
// for did.
std::string NativePath(const std::string& path);

// Opens a file. create: make it when it does not exist; exclusive (with
// create): fail with kFileExists when it does; truncate: empty it. Returns an
// ext number; *handle is the new handle on success.
int FileOpen(const std::string& path, Access access, unsigned share, bool create, bool exclusive,
             bool truncate, int* handle);
// Closes a handle; its byte locks and share marks go with it. rt number.
int FileClose(int handle);
// Reads or writes at the current position; *done counts the bytes moved even
// when the call fails part way. rt numbers.
int FileRead(int handle, void* buf, uint32_t n, uint32_t* done);
int FileWrite(int handle, const void* buf, uint32_t n, uint32_t* done);
// Reads or writes at offset without moving the current position (one
// system call for the common case); *done as above. rt numbers.
int FileReadAt(int handle, int64_t offset, void* buf, uint32_t n, uint32_t* done);
int FileWriteAt(int handle, int64_t offset, const void* buf, uint32_t n, uint32_t* done);
// origin 0 start, 1 current, 2 end. rt number.
int FileSeek(int handle, int64_t offset, int origin, int64_t* newPos);
// Length in bytes, -1 on failure.
int64_t FileLength(int handle);
// Cuts or extends the file to length (a write of zero bytes under DOS). rt number.
int FileTruncate(int handle, int64_t length);
// Commits the file to the disk. dataOnly: only what reading the data back
// needs (its length included), not its times. rt number; a device that has
// nothing to commit (a character device) answers kOk.
int FileCommit(int handle, bool dataOnly = false);
// Commits n files at once, as FileCommit commits each. The write-out of
// every file's data is started first, for all of them together, so that the
// disk takes the writes at once. Then, on a local file system, the commits
// are made one after another from the caller: the disk flushes each file's
// commit in turn anyway, and handing them to other threads only costs
// wake-ups. Where a file of the round lies on a network file system, where
// each commit is a round trip to the server, the commits are issued
// together from worker threads. The fault seam sees them in the order
// given. results[i] is each file's rt number; the answer is the first
// failure, kOk when all held.
int FileCommitMany(const int* handles, const bool* dataOnly, int n, int* results);
// How FileCommitMany issues a round's commits: kCommitRoundByFileSystem (as
// above), kCommitRoundInTurn (always from the caller, one after another) or
// kCommitRoundTogether (always from worker threads). For tests, which have
// no network file system at hand.
enum CommitRoundMode { kCommitRoundByFileSystem, kCommitRoundInTurn, kCommitRoundTogether };
void SetCommitRoundMode(CommitRoundMode mode);
// Locks (unlock false) or releases an exclusive byte range. rt number:
// kLockViolation when another handle holds part of the range,
// kLockingUnavailable when the file system has no byte-range locks.
int FileLock(int handle, int64_t offset, int64_t length, bool unlock);
// Locks an exclusive byte range, waiting in the kernel up to ms milliseconds
// for other holders to let it go: the call returns as soon as the range is
// free. kOk when granted, kLockViolation when still held elsewhere after ms,
// other numbers as FileLock. ms 0 tries once, as FileLock.
int FileLockWait(int handle, int64_t offset, int64_t length, unsigned ms);
// The signal that ends a bounded lock wait (FileLockWait) in the kernel, set
// up on first use with a handler that does nothing; 0 when the host has a
// handler of its own on it, and waits then look again every millisecond. A
// wait sends it only to its own thread and only until the wait returns; it
// arriving at any other moment makes no call of this layer fail or return
// early.
int LockWaitSignal();
// True when the handle is a character device.
bool IsCharDevice(int handle);

// Delete and rename refuse (kAccessDenied) while any handle has the file open,
// in this process or another. rt numbers.
int FileDelete(const std::string& path);
int FileRename(const std::string& from, const std::string& to);
bool FileExists(const std::string& path);

// For code that reads a file on a descriptor of its own (the profile
// functions): whether a handle open on the file fd names, in this process or
// another, denies others `access`, so that FileOpen would refuse an open of
// that access with kSharingViolation.
bool ShareDenies(int fd, Access access);
// Whether a handle of FileOpen, other than fd itself, has the file fd names
// open, in this process or another.
bool OpenElsewhere(int fd);

// Makes a new, empty, uniquely named file in the temporary directory whose
// name begins with prefix. rt number; *path is its full path.
int MakeTempFile(const std::string& prefix, std::string* path);

} // namespace kernel
