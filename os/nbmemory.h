// A movable, discardable memory block, locked only while in use. The system
// may discard the block while it is unlocked; the next LockMemory then gives
// a fresh zero-filled block of the same size. A cache owner tests IsDiscarded
// before LockMemory and reloads the contents from its file when it was.
#pragma once
#include <cstdint>

#include "os/cverror.h"
#include "platform/kernel/kmemory.h"

class NBDiscardableMemory {
public:
    NBDiscardableMemory() = default;
    // Remembers the size; allocates at once when asked and the size is not 0.
    // A size above the largest block is refused: the size stays 0 and locking
    // or allocating gives 111.
    NBDiscardableMemory(unsigned long size, int allocateNow);
    ~NBDiscardableMemory();
    NBDiscardableMemory(const NBDiscardableMemory&) = delete;
    NBDiscardableMemory& operator=(const NBDiscardableMemory&) = delete;

    // A new zero-filled block of `size` in place of any block held (refused
    // with 206 while locked); 111 when none can be had.
    CVError AllocateMemory(unsigned long size);
    bool IsAllocated() const { return handle_ != 0; }
    // No block, or the system has discarded it.
    bool IsDiscarded() const;
    // Allocates when there is no block; at lock depth 0 locks it, replacing a
    // discarded block by a zero-filled one; 111 (address null) on failure.
    CVError LockMemory();
    // Lock depth - 1; at 0 the block is unlocked and the address cleared. An
    // unlock without a lock does nothing.
    void UnlockMemory();

    void* GetAddress() const { return address_; }
    unsigned long GetSize() const { return size_; }
    int16_t LockDepth() const { return depth_; }

    // For tests: discards this block now, as the system may (not while
    // locked); true when it was discarded.
    bool DiscardForTest();
    // For tests: discards every unlocked discardable block of the process.
    static unsigned DiscardAllForTest();

private:
    void release();

    void* address_ = nullptr;
    uint32_t size_ = 0;
    int16_t depth_ = 0;
    kernel::MemHandle handle_ = 0;
};
