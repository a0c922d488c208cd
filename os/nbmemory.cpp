/*
 * The block is held by its handle, and its address is known only between the first lock and the
 * last unlock. Nested locks are counted in depth_, while the system lock is taken just once. The
 * size outlives the block, so LockMemory can allocate again from it.
 */
#include "os/nbmemory.h"

namespace {
constexpr unsigned kBlockFlags = kernel::kMemMoveable | kernel::kMemDiscardable | kernel::kMemZeroInit;
}

NBDiscardableMemory::NBDiscardableMemory(unsigned long size, int allocateNow) {
    // A size beyond the largest block is refused whole, never cut to a
    // smaller block: the block stays empty and allocating it fails.
    if (size > kernel::kMaxGlobalBlock) return;
    size_ = static_cast<uint32_t>(size);
    if (allocateNow && size != 0) AllocateMemory(size);
}

NBDiscardableMemory::~NBDiscardableMemory() {
    // One system unlock is enough at whatever depth, since nested locks only raised the count.
    if (depth_ > 0 && handle_) kernel::GlobalUnlock(handle_);
    release();
}

void NBDiscardableMemory::release() {
    if (handle_) kernel::GlobalFree(handle_);
    handle_ = 0;
    address_ = nullptr;
    depth_ = 0;
}

CVError NBDiscardableMemory::AllocateMemory(unsigned long size) {
    // Replacing a locked block would leave its users holding an address into freed memory.
    if (depth_ > 0) {
        CVOSErrorInfo().Set(cverr::kWrongState, "nbmemory", __LINE__);
        return cverr::kWrongState;
    }
    // The old block goes first, so a failed allocation leaves none; size_ then already holds the
    // new size for a later LockMemory to try.
    release();
    if (size > kernel::kMaxGlobalBlock) return cverr::kNoMemory;
    size_ = static_cast<uint32_t>(size);
    handle_ = kernel::GlobalAlloc(kBlockFlags, size_);
    if (!handle_) {
        CVOSErrorInfo().Set(cverr::kNoMemory, "nbmemory", __LINE__);
        return cverr::kNoMemory;
    }
    return 0;
}

bool NBDiscardableMemory::IsDiscarded() const {
    return handle_ == 0 || kernel::GlobalIsDiscarded(handle_);
}

CVError NBDiscardableMemory::LockMemory() {
    if (!handle_) {
        if (const CVError rc = AllocateMemory(size_)) return rc;
    }
    if (depth_ == 0) {
        address_ = kernel::GlobalLock(handle_);
        // A discarded block is replaced by a fresh one of the same size.
        for (int attempt = 0; !address_ && attempt < 2; ++attempt) {
            // AllocateMemory accepts this call because depth_ is still 0, and it frees the old
            // handle before asking for a new block.
            if (AllocateMemory(size_) == 0) address_ = kernel::GlobalLock(handle_);
        }
        if (!address_) return cverr::kNoMemory;
    }
    ++depth_;
    return 0;
}

void NBDiscardableMemory::UnlockMemory() {
    if (depth_ == 0) return;
    // From depth 2 the first unlock keeps the address valid; the second clears it.
    if (--depth_ == 0) {
        if (handle_) kernel::GlobalUnlock(handle_);
        address_ = nullptr;
    }
}

bool NBDiscardableMemory::DiscardForTest() { return depth_ == 0 && handle_ && kernel::GlobalDiscard(handle_); }

unsigned NBDiscardableMemory::DiscardAllForTest() { return kernel::DiscardAllForTest(); }
