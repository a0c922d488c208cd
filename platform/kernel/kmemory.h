// Global memory blocks in the manner of the Windows kernel: movable blocks
// reached through handles, locked while in use, and discardable ones that the
// system may take back while they are unlocked. Linux never takes memory back,
// so the discarding is done on purpose by tests (DiscardAllForTest,
// GlobalDiscard) to exercise every cache's reload path.
#pragma once
#include <cstdint>

namespace kernel {

using MemHandle = uint32_t;

constexpr unsigned kMemMoveable = 0x0002;
constexpr unsigned kMemZeroInit = 0x0040;
constexpr unsigned kMemDiscardable = 0x0100;

// The largest block handed out; larger requests fail as out of memory.
constexpr uint32_t kMaxGlobalBlock = 64u * 1024 * 1024;

// A new block (zero-filled with kMemZeroInit); 0 when none can be had.
MemHandle GlobalAlloc(unsigned flags, uint32_t size);
// Locks and returns the block's address; null for a discarded block or a bad
// handle. Locks are counted.
void* GlobalLock(MemHandle h);
// One lock less; false when the block was not locked.
bool GlobalUnlock(MemHandle h);
// Frees the block (also a discarded one); 0 on success, the handle otherwise.
MemHandle GlobalFree(MemHandle h);
// True for a discarded block (its handle stays valid until freed).
bool GlobalIsDiscarded(MemHandle h);
uint32_t GlobalSize(MemHandle h); // 0 when discarded or bad
unsigned GlobalLockCount(MemHandle h);

// Discards one unlocked discardable block; false when it is locked, not
// discardable or unknown.
bool GlobalDiscard(MemHandle h);
// Discards every unlocked discardable block; returns how many.
unsigned DiscardAllForTest();
// Makes the next `count` allocations fail (0 clears).
void FailAllocationsForTest(unsigned count);
// Blocks currently allocated (discarded ones included), for leak checks.
unsigned GlobalBlockCount();

} // namespace kernel
