// A linked list that owns its elements: elements of type T (which begins
// with an NBNode) are deleted with the list, walked in list order with their
// own type.
#pragma once

#include "os/nblist.h"

template <typename T>
class NBOwningList : public NBLinkedList {
public:
    NBOwningList() = default;
    ~NBOwningList() { Clear(); }

    // Deletes every element.
    void Clear() {
        while (NBNode* n = RemoveFromHead()) delete static_cast<T*>(n);
    }
    T* Front() const { return static_cast<T*>(First()); }
    // The element after e, null at the end.
    T* After(const T* e) const { return e->next == this ? nullptr : static_cast<T*>(e->next); }
    // Unlinks e and deletes it.
    void Delete(T* e) {
        RemoveItem(e);
        delete e;
    }
};
