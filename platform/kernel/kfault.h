// The seam through which tests make a system call fail. A fault armed for an
// operation makes the next matching calls fail with the given Linux errno
// instead of reaching the system.
#pragma once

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

} // namespace kernel
