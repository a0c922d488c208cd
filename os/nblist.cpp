/*
 * Elements are linked by rewriting their neighbours' pointers, with the list object standing both
 * before the first and after the last, so the ends need no special case. Next and Prev walk from
 * the cursor, and changing the list resets it, so a walk starts over after an element is added or
 * removed.
 */
#include "os/nblist.h"

void NBLinkedList::Initialize() {
    next = prev = this;
    cursor_ = this;
}

void NBLinkedList::AddToHead(NBNode* n) {
    cursor_ = this;
    if (!n) return;
    // n takes its links before next is overwritten, because the old first element is reached
    // through it.
    n->next = next;
    n->prev = this;
    next->prev = n;
    next = n;
}

void NBLinkedList::AddToTail(NBNode* n) {
    cursor_ = this;
    if (!n) return;
    n->prev = prev;
    n->next = this;
    prev->next = n;
    prev = n;
}

void NBLinkedList::unlink(NBNode* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
}

NBNode* NBLinkedList::RemoveFromHead() {
    cursor_ = this;
    if (IsEmpty()) return nullptr;
    NBNode* n = next;
    unlink(n);
    n->next = n->prev = nullptr;
    return n;
}

NBNode* NBLinkedList::RemoveFromTail() {
    cursor_ = this;
    if (IsEmpty()) return nullptr;
    NBNode* n = prev;
    unlink(n);
    n->next = n->prev = nullptr;
    return n;
}

// The search ensures that an element of another list is not unlinked here, at a cost that grows
// with the length.
NBNode* NBLinkedList::RemoveItem(NBNode* n) {
    cursor_ = this;
    for (NBNode* p = next; p != this; p = p->next)
        if (p == n) {
            unlink(n);
            return n;
        }
    return nullptr;
}

NBNode* NBLinkedList::Next() {
    NBNode* n = cursor_->next;
    if (n == this) return nullptr;
    cursor_ = n;
    return n;
}

NBNode* NBLinkedList::Prev() {
    NBNode* n = cursor_->prev;
    if (n == this) return nullptr;
    cursor_ = n;
    return n;
}

void NBLinkedList::MergeLists(NBLinkedList* other) {
    cursor_ = this;
    if (!other || other == this || other->IsEmpty()) return;
    NBNode* first = other->next;
    NBNode* last = other->prev;
    // Four links splice the whole chain in, whatever its length. When this list is empty, prev is
    // the list itself, so prev->next sets its own next.
    first->prev = prev;
    prev->next = first;
    last->next = this;
    prev = last;
    other->Initialize();
}

unsigned NBLinkedList::Count() const {
    unsigned c = 0;
    for (const NBNode* p = next; p != this; p = p->next) ++c;
    return c;
}

CVError NBLinkedList::SplitList(NBLinkedList* other, unsigned count) {
    cursor_ = this;
    if (!other || other == this || !other->IsEmpty()) {
        CVOSErrorInfo().Set(cverr::kIllegalArgument, "linklist", __LINE__);
        return cverr::kIllegalArgument;
    }
    if (count == 0) return 0;
    // Find the last element to move; fewer elements than asked moves none.
    NBNode* last = this;
    // The walk changes no links, so a failure leaves both lists whole: asking for 3 of 2 elements
    // reaches the sentinel on the third step.
    for (unsigned i = 0; i < count; ++i) {
        last = last->next;
        if (last == this) return cverr::kIllegalArgument;
    }
    NBNode* first = next;
    // When every element moves, last->next is this list, so next and prev both end up pointing to
    // it and it is empty.
    next = last->next;
    next->prev = this;
    other->next = first;
    first->prev = other;
    other->prev = last;
    last->next = other;
    other->cursor_ = other;
    return 0;
}
