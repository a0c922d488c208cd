// The seam through which tests make a system call fail. A fault armed for an
// operation makes the next matching calls fail with the given Linux errno
// instead of reaching the system.
#pragma once
#include <string>
#include <vector>

namespace kernel {

// Mark stands for the share marks an open sets: a fault there makes the open
// find a file system without byte-range locks.
// Unlock is only observed (the release of a byte range); faults of releases
// are armed with Lock.
enum class FaultOp { Open, Read, Write, Seek, Lock, Commit, Truncate, Delete, Rename, Close, Mark, Unlock };

// Arms a fault: after `skip` calls of `op` that pass untouched, the next
// `count` calls fail with `linuxErrno` (count -1: every call until cleared).
void InjectFault(FaultOp op, int linuxErrno, int count = 1, int skip = 0);
// Disarms every fault.
void ClearFaults();
// For the layer itself: 0 when the call may proceed, else the errno to fail with.
int TakeFault(FaultOp op);

// Lets a test see the commits, byte-range releases and closes of handles,
// in the order they happen (null stops it).
using CallObserver = void (*)(FaultOp op, int handle, void* context);
void ObserveCalls(CallObserver observer, void* context);
// For the layer itself: tells the observer, if any.
void NoteCall(FaultOp op, int handle);

// The crash seam: the process is ended by SIGKILL, as a workstation that is
// switched off, right after the nth call from now that changes a file's
// contents or length (a write, whole or short, or a truncation) has reached
// the file. n <= 0 disarms. Nothing of the process runs after that call: no
// later write, no release of a lock, no close.
void KillAfterWrites(long n);
// The number of such calls this process has made so far (a forked child
// goes on from its parent's count).
long WritesMade();
// For the layer itself: counts one such call, after it reached the file.
void NoteWrite();

// The power-loss seam: the machine that holds the files loses its power
// right after the nth write from now has reached its file (or, with the
// commit form, at the nth commit from now, before it is done): every write
// a file received since its last commit is dropped, as a disk that never
// got it, and the process is ended as the crash seam ends it. Writes are
// tracked only while a loss is armed (from the arming on: what was written
// before counts as on the disk). n <= 0 disarms.
void PowerLossAfterWrites(long n);
void PowerLossAtCommit(long n);
bool PowerLossArmed();
// Files whose path ends with one of `suffixes` keep, at the loss, the writes
// not yet committed, as a disk that got them before the power went: how a
// test makes one commit round keep any subset of its files (empty: none).
void PowerLossSpares(std::vector<std::string> suffixes);
// For the layer itself: whether the file at path is spared.
bool PowerLossSpared(const std::string& path);
// The number of commits this process has asked for so far.
long CommitsMade();
// For the layer itself: counts a commit about to be made (the loss may
// come first); drops what was not committed and ends the process.
void NoteCommit();
void LosePower();

} // namespace kernel
