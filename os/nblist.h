// An intrusive, circular, doubly linked list with a cursor. Every element
// begins with an NBNode; the list object is its own sentinel (an empty list
// points to itself). The list does not own its elements, and an element
// belongs to at most one list at a time.
#pragma once

#include "os/cverror.h"

struct NBNode {
    NBNode* next = nullptr;
    NBNode* prev = nullptr;
};

class NBLinkedList : public NBNode {
public:
    NBLinkedList() { Initialize(); }
    NBLinkedList(const NBLinkedList&) = delete;
    NBLinkedList& operator=(const NBLinkedList&) = delete;

    // Every operation but Next and Prev puts the cursor back on the list.
    void Initialize();
    bool IsEmpty() const { return next == this; }

    void AddToHead(NBNode* n);
    void AddToTail(NBNode* n);
    // Unlinks and returns the first or last element with its links cleared;
    // null when empty.
    NBNode* RemoveFromHead();
    NBNode* RemoveFromTail();
    // Unlinks n when it is in the list (its own links are left as they were);
    // null when absent.
    NBNode* RemoveItem(NBNode* n);
    // Moves the cursor on or back and returns the element; null at the end,
    // the cursor staying where it was.
    NBNode* Next();
    NBNode* Prev();
    // Appends all of other's elements; other becomes empty.
    void MergeLists(NBLinkedList* other);
    // Moves the first count elements, in order, into other, which must be
    // empty; 215 when it is not or when this list has fewer elements.
    CVError SplitList(NBLinkedList* other, unsigned count);

    NBNode* First() const { return next == this ? nullptr : next; }
    NBNode* Last() const { return prev == this ? nullptr : prev; }
    unsigned Count() const;

private:
    void unlink(NBNode* n);
    NBNode* cursor_ = this;
};
