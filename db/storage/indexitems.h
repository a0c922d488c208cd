// An array of fixed-size items over storage it borrows: the items of an index
// page and the items of an index's page table.
#pragma once
#include <cstdint>

class NBIndexItemArrayBase {
public:
    NBIndexItemArrayBase() = default;
    NBIndexItemArrayBase(unsigned char* storage, uint16_t itemSize, uint16_t capacity)
        : storage_(storage), itemSize_(itemSize), capacity_(capacity) {}

    // Points the array at other storage (null: the array addresses nothing).
    void SetStorage(unsigned char* storage, uint16_t itemSize, uint16_t capacity) {
        storage_ = storage;
        itemSize_ = itemSize;
        capacity_ = capacity;
    }
    // Item i, or null for an index outside 0 .. capacity - 1.
    unsigned char* Item(int i) const;
    // Moves items i .. capacity - 2 up by one and clears slot i.
    void OpenSlot(int i);
    // Moves items i + 1 .. capacity - 1 down by one and clears the last slot.
    void CloseSlot(int i);
    // Copies n items from item `from` of this array to item `to` of other
    // (ranges of one array may overlap). Items outside either array are left.
    void CopyItemsTo(NBIndexItemArrayBase& other, int from, int to, int n) const;
    // Clears n items from i (clipped to the array).
    void ZeroRange(int i, int n);

    uint16_t ItemSize() const { return itemSize_; }
    uint16_t Capacity() const { return capacity_; }
    unsigned char* Storage() const { return storage_; }

protected:
    unsigned char* storage_ = nullptr;
    uint16_t itemSize_ = 0;
    uint16_t capacity_ = 0;
};
