/*
 * Keeps the blocks in one table for the process, keyed by handle. A block whose data is null has
 * been discarded: its entry lives on until GlobalFree, so a caller can tell it from an unknown
 * handle. Each GlobalLock bars discarding until a GlobalUnlock has matched it.
 */
#include "platform/kernel/kmemory.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace kernel {
namespace {

struct Block {
    unsigned char* data = nullptr; // null once discarded
    uint32_t size = 0;
    unsigned locks = 0;
    bool discardable = false;
};

struct Heap {
    std::unordered_map<MemHandle, Block> blocks;
    MemHandle nextHandle = 1;
    unsigned failures = 0;
};

Heap& heap() {
    static Heap h;
    return h;
}

// The pointer stays good while other blocks are added, and ends when GlobalFree erases this entry.
Block* find(MemHandle h) {
    auto it = heap().blocks.find(h);
    return it == heap().blocks.end() ? nullptr : &it->second;
}

bool discard(Block& b) {
    if (!b.discardable || b.locks != 0 || !b.data) return false;
    std::free(b.data);
    b.data = nullptr;
    return true;
}

} // namespace

MemHandle GlobalAlloc(unsigned flags, uint32_t size) {
    Heap& hp = heap();
    if (hp.failures > 0) {
        --hp.failures;
        return 0;
    }
    // malloc(0) may return either null or an address, so a zero size is refused outright.
    if (size == 0 || size > kMaxGlobalBlock) return 0;
    void* p = (flags & kMemZeroInit) ? std::calloc(1, size) : std::malloc(size);
    if (!p) return 0;
    MemHandle h = hp.nextHandle++;
    // Zero means failure to callers, so the counter steps over it when it wraps.
    if (hp.nextHandle == 0) hp.nextHandle = 1;
    Block b;
    b.data = static_cast<unsigned char*>(p);
    b.size = size;
    b.discardable = (flags & kMemDiscardable) != 0;
    hp.blocks[h] = b;
    return h;
}

void* GlobalLock(MemHandle h) {
    Block* b = find(h);
    if (!b || !b->data) return nullptr;
    ++b->locks;
    return b->data;
}

bool GlobalUnlock(MemHandle h) {
    Block* b = find(h);
    if (!b || b->locks == 0) return false;
    --b->locks;
    return true;
}

// A lock does not hold this back, and a discarded block needs no case of its own since free
// accepts null.
MemHandle GlobalFree(MemHandle h) {
    auto it = heap().blocks.find(h);
    if (it == heap().blocks.end()) return h;
    std::free(it->second.data);
    heap().blocks.erase(it);
    return 0;
}

bool GlobalIsDiscarded(MemHandle h) {
    Block* b = find(h);
    return b && !b->data;
}

uint32_t GlobalSize(MemHandle h) {
    Block* b = find(h);
    return (b && b->data) ? b->size : 0;
}

unsigned GlobalLockCount(MemHandle h) {
    Block* b = find(h);
    return b ? b->locks : 0;
}

bool GlobalDiscard(MemHandle h) {
    Block* b = find(h);
    return b && discard(*b);
}

unsigned DiscardAllForTest() {
    unsigned n = 0;
    for (auto& [h, b] : heap().blocks)
        if (discard(b)) ++n;
    return n;
}

void FailAllocationsForTest(unsigned count) { heap().failures = count; }

unsigned GlobalBlockCount() { return static_cast<unsigned>(heap().blocks.size()); }

} // namespace kernel
