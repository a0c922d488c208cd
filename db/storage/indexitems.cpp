/*
 * Shifts, copies and clears whole items in borrowed storage, with Item supplying the bounds check
 * and address arithmetic the other methods rely on.
 */
#include "db/storage/indexitems.h"

#include <cstring>

unsigned char* NBIndexItemArrayBase::Item(int i) const {
    if (!storage_ || i < 0 || i >= capacity_) return nullptr;
    return storage_ + size_t(i) * itemSize_;
}

void NBIndexItemArrayBase::OpenSlot(int i) {
    if (!Item(i)) return;
    // With capacity 5 and i = 1, items 1 to 3 move up and the old item 4 is overwritten.
    const int moved = capacity_ - 1 - i;
    if (moved > 0) std::memmove(Item(i + 1), Item(i), size_t(moved) * itemSize_);
    std::memset(Item(i), 0, itemSize_);
}

void NBIndexItemArrayBase::CloseSlot(int i) {
    if (!Item(i)) return;
    const int moved = capacity_ - 1 - i;
    if (moved > 0) std::memmove(Item(i), Item(i + 1), size_t(moved) * itemSize_);
    std::memset(Item(capacity_ - 1), 0, itemSize_);
}

void NBIndexItemArrayBase::CopyItemsTo(NBIndexItemArrayBase& other, int from, int to, int n) const {
    // A range that does not fit both arrays is refused whole, not clipped as in ZeroRange.
    if (n <= 0 || from < 0 || to < 0 || from + n > capacity_ || to + n > other.capacity_ ||
        itemSize_ != other.itemSize_ || !storage_ || !other.storage_)
        return;
    std::memmove(other.Item(to), Item(from), size_t(n) * itemSize_);
}

void NBIndexItemArrayBase::ZeroRange(int i, int n) {
    if (!storage_ || n <= 0) return;
    if (i < 0) {
        // i = -2 with n = 5 becomes i = 0 with n = 3.
        n += i;
        i = 0;
    }
    if (i >= capacity_ || n <= 0) return;
    if (n > capacity_ - i) n = capacity_ - i;
    std::memset(Item(i), 0, size_t(n) * itemSize_);
}
