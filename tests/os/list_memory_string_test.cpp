/*
 * Exercises an intrusive doubly linked list, a discardable memory block and a set of byte-string
 * helpers through their public calls. The list tests read the whole list back in both directions
 * after changes, and one of them compares it with a std::list over a long run of seeded random
 * steps. The memory tests take a block through allocation, locking, discarding and locking again,
 * with test hooks that discard blocks or make allocations fail on demand. Armed failures outlive
 * the call that arms them, so a test has to use them up or reset them before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "os/cvstring.h"
#include "os/nblist.h"
#include "os/nbmemory.h"

namespace {

// The list links the object itself, not a copy: RemoveItem(&b) gives back &b. An Item therefore
// has to stay at its address while it is linked.
struct Item : NBNode {
    explicit Item(int v) : value(v) {}
    int value;
};

// The downcast holds because the tests link nothing but Items. -1 stands for no node and is not
// used as an item value.
int val(NBNode* n) { return n ? static_cast<Item*>(n)->value : -1; }

std::vector<int> values(NBLinkedList& l) {
    std::vector<int> out;
    // The list object is itself comparable with a node, so the walk ends on a chain closed through
    // the list head as well as on one ended by null.
    for (NBNode* n = l.First(); n && n != &l; n = n->next) out.push_back(val(n));
    // The backward links agree.
    std::vector<int> back;
    // Inserting at the front turns the backward walk into forward order, so the two vectors can be
    // compared directly.
    for (NBNode* n = l.Last(); n && n != &l; n = n->prev) back.insert(back.begin(), val(n));
    EXPECT_EQ(out, back);
    return out;
}

TEST(LinkedList, CursorWalk) {
    NBLinkedList l;
    EXPECT_EQ(l.Next(), nullptr);
    EXPECT_EQ(l.Prev(), nullptr);
    EXPECT_EQ(l.RemoveFromHead(), nullptr);
    EXPECT_EQ(l.RemoveFromTail(), nullptr);
    Item a(1), b(2), c(3);
    l.AddToTail(&b);
    l.AddToHead(&a);
    l.AddToTail(&c);
    // values() follows the links and leaves the list's cursor alone, which is why the Next below
    // still starts at 1.
    EXPECT_EQ(values(l), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(val(l.Next()), 1);
    EXPECT_EQ(val(l.Next()), 2);
    EXPECT_EQ(val(l.Next()), 3);
    EXPECT_EQ(l.Next(), nullptr);       // at the end, the cursor stays
    EXPECT_EQ(val(l.Prev()), 2);        // the last one's predecessor
    l.AddToTail(nullptr);               // resets the cursor, adds nothing
    EXPECT_EQ(val(l.Prev()), 3);
}

TEST(LinkedList, RemovingElements) {
    NBLinkedList l;
    Item a(1), b(2), c(3), stranger(9);
    l.AddToTail(&a);
    l.AddToTail(&b);
    l.AddToTail(&c);
    // An item that is not linked here gives null, and the list stays as it was.
    EXPECT_EQ(l.RemoveItem(&stranger), nullptr);
    EXPECT_EQ(l.RemoveItem(&b), &b);
    EXPECT_EQ(b.next, &c); // its own links are left as they were
    EXPECT_EQ(values(l), (std::vector<int>{1, 3}));
    EXPECT_EQ(l.RemoveFromTail(), &c);
    // RemoveFromTail clears the links of the node it hands back, unlike RemoveItem above, after
    // which b still pointed to c.
    EXPECT_EQ(c.next, nullptr);
    EXPECT_EQ(c.prev, nullptr);
    EXPECT_EQ(l.RemoveFromHead(), &a);
    EXPECT_TRUE(l.IsEmpty());
}

TEST(LinkedList, SplitAndMerge) {
    std::vector<Item> items;
    for (int i = 0; i < 5; ++i) items.emplace_back(i);
    NBLinkedList l, other;
    // Linked only once the vector is complete: a later emplace_back could move the items and leave
    // the list pointing at their old addresses.
    for (auto& it : items) l.AddToTail(&it);
    // The first three move to the target in their order, and the rest stay in the source.
    EXPECT_EQ(l.SplitList(&other, 3), 0);
    EXPECT_EQ(values(other), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(values(l), (std::vector<int>{3, 4}));
    // The target must be empty; the source must hold enough.
    NBLinkedList third;
    // Clears the error record first, so that the source name read below must come from the refused
    // split.
    CVOSErrorInfo().Set(0, nullptr, 0);
    EXPECT_EQ(l.SplitList(&other, 1), 215);
    EXPECT_STREQ(CVOSErrorInfo().sourceFile, "linklist");
    EXPECT_EQ(l.SplitList(&third, 3), 215);
    EXPECT_EQ(values(l), (std::vector<int>{3, 4}));
    EXPECT_TRUE(third.IsEmpty());
    NBLinkedList empty, target;
    EXPECT_EQ(empty.SplitList(&target, 0), 0);
    EXPECT_EQ(empty.SplitList(&target, 1), 215);
    // Moving all of them.
    EXPECT_EQ(l.SplitList(&third, 2), 0);
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_EQ(values(third), (std::vector<int>{3, 4}));

    other.MergeLists(&third);
    EXPECT_TRUE(third.IsEmpty());
    EXPECT_EQ(values(other), (std::vector<int>{0, 1, 2, 3, 4}));
    other.MergeLists(&third); // merging an empty list changes nothing
    // Merging a list into itself must leave it whole rather than empty it or close it into a loop.
    other.MergeLists(&other);
    EXPECT_EQ(values(other), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(LinkedList, RandomOperationsAgainstStdList) {
    // The fixed seed gives the same steps on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    std::vector<Item> pool;
    for (int i = 0; i < 64; ++i) pool.emplace_back(i);
    // An item carries its own links and can be in the list just once. These flags keep an item
    // already linked from being added again.
    std::vector<bool> inList(pool.size(), false);
    NBLinkedList l;
    std::list<int> model;
    for (int step = 0; step < 4000; ++step) {
        const int i = static_cast<int>(rng() % pool.size());
        switch (rng() % 5) {
        case 0:
            if (!inList[i]) { l.AddToHead(&pool[i]); model.push_front(i); inList[i] = true; }
            break;
        case 1:
            if (!inList[i]) { l.AddToTail(&pool[i]); model.push_back(i); inList[i] = true; }
            break;
        case 2: {
            NBNode* n = l.RemoveFromHead();
            if (model.empty()) { ASSERT_EQ(n, nullptr); break; }
            ASSERT_EQ(val(n), model.front());
            inList[model.front()] = false;
            model.pop_front();
            break;
        }
        case 3: {
            NBNode* n = l.RemoveItem(&pool[i]);
            ASSERT_EQ(n != nullptr, inList[i]);
            // remove(i) would take out every equal value, but the flags allow at most one.
            if (n) { model.remove(i); inList[i] = false; }
            break;
        }
        default: {
            NBLinkedList part;
            // k runs from 0 to 3, so a refusal comes up when the list is shorter than that; the
            // comparison after the switch then shows that the list was not changed.
            unsigned k = static_cast<unsigned>(rng() % 4);
            CVError rc = l.SplitList(&part, k);
            if (k > model.size()) { ASSERT_EQ(rc, 215); break; }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(part.Count(), k);
            l.MergeLists(&part); // the moved ones go to the end
            // Splitting off the front and merging it back is a rotation: with k = 2, a b c d
            // becomes c d a b.
            for (unsigned j = 0; j < k; ++j) { model.push_back(model.front()); model.pop_front(); }
            break;
        }
        }
        ASSERT_EQ(values(l), std::vector<int>(model.begin(), model.end()));
    }
}

// A cache in the manner of the engine's: the contents come from a "file" and
// are loaded again whenever the system discarded the block.
class SquaresCache {
public:
    explicit SquaresCache(unsigned n) : mem_(n * sizeof(int), 1), n_(n) {}
    int Get(unsigned i) {
        // Must be read before locking: locking a discarded block gives it fresh memory, and the
        // need to reload would no longer show.
        const bool reload = mem_.IsDiscarded();
        if (mem_.LockMemory() != 0) return -1;
        int* p = static_cast<int*>(mem_.GetAddress());
        if (reload) {
            ++loads;
            for (unsigned k = 0; k < n_; ++k) p[k] = static_cast<int>(k * k);
        }
        // Copied out while the lock is held, since GetAddress gives null once the last lock is
        // gone. The index is not checked, so callers keep it below n.
        const int v = p[i];
        mem_.UnlockMemory();
        return v;
    }
    int loads = 0;
    NBDiscardableMemory& memory() { return mem_; }

private:
    NBDiscardableMemory mem_;
    unsigned n_;
};

TEST(DiscardableMemory, ADiscardedBlockIsReloadedByItsOwner) {
    const unsigned before = kernel::GlobalBlockCount();
    {
        SquaresCache cache(100);
        // A fresh block exists and is zero-filled; the owner loads it the
        // first time it finds it discarded.
        EXPECT_TRUE(cache.memory().IsAllocated());
        EXPECT_FALSE(cache.memory().IsDiscarded());
        EXPECT_EQ(cache.Get(7), 0); // zero-filled, nothing loaded yet
        EXPECT_TRUE(cache.memory().DiscardForTest());
        EXPECT_TRUE(cache.memory().IsDiscarded());
        EXPECT_EQ(cache.Get(7), 49);
        EXPECT_EQ(cache.loads, 1);
        EXPECT_EQ(cache.Get(9), 81);
        EXPECT_EQ(cache.loads, 1);
        // At least one rather than exactly one, because other live blocks would be counted too.
        EXPECT_GE(NBDiscardableMemory::DiscardAllForTest(), 1u);
        EXPECT_EQ(cache.Get(9), 81);
        EXPECT_EQ(cache.loads, 2);
    }
    // Compared after the inner scope closes, when the cache's destructor has given its block back.
    EXPECT_EQ(kernel::GlobalBlockCount(), before);
}

TEST(DiscardableMemory, LockingNestsAndProtects) {
    NBDiscardableMemory m(64, 0);
    EXPECT_FALSE(m.IsAllocated());
    EXPECT_TRUE(m.IsDiscarded());
    ASSERT_EQ(m.LockMemory(), 0); // allocates on first lock
    ASSERT_NE(m.GetAddress(), nullptr);
    const unsigned char* p = static_cast<unsigned char*>(m.GetAddress());
    EXPECT_EQ(Memchr_ne(p, 0, 64), nullptr); // zero-filled
    // The pattern tells kept contents from a new block: it must survive the nested lock and the
    // refused discards, and be gone after the real one.
    std::memset(m.GetAddress(), 0xAB, 64);
    ASSERT_EQ(m.LockMemory(), 0);
    m.UnlockMemory();
    EXPECT_EQ(m.LockDepth(), 1);
    EXPECT_NE(m.GetAddress(), nullptr); // still locked after one unlock
    // A locked block is never discarded.
    EXPECT_FALSE(m.DiscardForTest());
    NBDiscardableMemory::DiscardAllForTest();
    EXPECT_FALSE(m.IsDiscarded());
    EXPECT_EQ(static_cast<unsigned char*>(m.GetAddress())[10], 0xAB);
    EXPECT_EQ(m.AllocateMemory(32), 206); // not while locked
    m.UnlockMemory();
    EXPECT_EQ(m.GetAddress(), nullptr);
    m.UnlockMemory(); // without a lock: nothing
    EXPECT_EQ(m.LockDepth(), 0);
    // Discarded: the next lock gives a zero-filled block of the same size.
    ASSERT_TRUE(m.DiscardForTest());
    ASSERT_EQ(m.LockMemory(), 0);
    EXPECT_EQ(Memchr_ne(static_cast<unsigned char*>(m.GetAddress()), 0, 64), nullptr);
    EXPECT_EQ(m.GetSize(), 64u);
    m.UnlockMemory();
}

TEST(DiscardableMemory, ASizeBeyondTheLargestBlockIsRefused) {
    const unsigned before = kernel::GlobalBlockCount();
    // The first size would shrink to a harmless-looking 16 if it were cut to 32 bits. The last is
    // one byte past the limit.
    const unsigned long sizes[] = {(1ul << 32) + 16, 0xFFFFFFFFul,
                                   static_cast<unsigned long>(kernel::kMaxGlobalBlock) + 1};
    for (unsigned long size : sizes)
        for (int now = 0; now < 2; ++now) {
            NBDiscardableMemory m(size, now);
            EXPECT_EQ(m.GetSize(), 0u) << size;
            EXPECT_FALSE(m.IsAllocated()) << size;
            EXPECT_EQ(m.LockMemory(), 111) << size;
            EXPECT_EQ(m.GetAddress(), nullptr);
            EXPECT_EQ(m.LockDepth(), 0);
            // GetSize() is 0 here, so this also fixes that asking for zero bytes fails with 111.
            EXPECT_EQ(m.AllocateMemory(m.GetSize()), 111);
            EXPECT_EQ(kernel::GlobalBlockCount(), before);
        }
    // The largest block itself is kept.
    NBDiscardableMemory m(kernel::kMaxGlobalBlock, 0);
    EXPECT_EQ(m.GetSize(), kernel::kMaxGlobalBlock);
}

TEST(DiscardableMemory, OutOfMemory) {
    NBDiscardableMemory m;
    // Makes the next allocation fail, just one, so the later request for 128 bytes succeeds.
    kernel::FailAllocationsForTest(1);
    EXPECT_EQ(m.AllocateMemory(128), 111);
    EXPECT_FALSE(m.IsAllocated());
    EXPECT_EQ(m.AllocateMemory(0xFFFFFFFFul), 111);
    ASSERT_EQ(m.AllocateMemory(128), 0);
    ASSERT_TRUE(m.DiscardForTest());
    kernel::FailAllocationsForTest(2); // both attempts at a new block fail
    EXPECT_EQ(m.LockMemory(), 111);
    EXPECT_EQ(m.GetAddress(), nullptr);
    EXPECT_EQ(m.LockDepth(), 0);
    EXPECT_FALSE(m.IsAllocated());
    // If locking made two attempts here as well, the second would succeed and the 111 below would
    // not come.
    kernel::FailAllocationsForTest(1); // no block at all: one attempt
    EXPECT_EQ(m.LockMemory(), 111);
    ASSERT_EQ(m.AllocateMemory(128), 0);
    ASSERT_TRUE(m.DiscardForTest());
    kernel::FailAllocationsForTest(1); // discarded: the second attempt succeeds
    EXPECT_EQ(m.LockMemory(), 0);
    EXPECT_NE(m.GetAddress(), nullptr);
    m.UnlockMemory();
    kernel::FailAllocationsForTest(0);
}

TEST(Strings, CompareWithoutCase) {
    EXPECT_EQ(Ansiicmp("abc", "ABD"), -1);
    EXPECT_EQ(Ansiicmp("abc", "ab"), 1);
    EXPECT_EQ(Ansiicmp("ab", "abc"), -1);
    EXPECT_EQ(Ansiicmp("Hello", "hELLO"), 0);
    EXPECT_EQ(Ansiicmp("", ""), 0);
    EXPECT_EQ(Ansiicmp(nullptr, ""), 0);
    // CP1252 letters fold by the fixed table: E-acute against e-acute.
    EXPECT_EQ(Ansiicmp("\xC9T\xC9", "\xE9t\xE9"), 0);
    EXPECT_EQ(Ansiicmp("\x8A", "\x9A"), 0); // S caron
    // Unsigned bytes: an accented letter sorts after z.
    EXPECT_EQ(Ansiicmp("\xE9", "z"), 1);
    EXPECT_EQ(Ansinicmp("abcX", "ABCy", 3), 0);
    EXPECT_EQ(Ansinicmp("abcX", "ABCy", 4), -1);
    EXPECT_EQ(Ansinicmp("a", "b", 0), 0);
    EXPECT_EQ(Ansinicmp("ab", "AB", 12), 0);
}

TEST(Strings, Counters) {
    // The digits at the end count up in place and the text keeps its length. A carry stops at a
    // non-digit (A1B9 gives A1B0) and does not change the first character (99 gives 90, and 9
    // stays 9).
    struct {
        const char* in;
        const char* out;
        int changed;
    } cases[] = {
        {"A009", "A010", 1}, {"A999", "A000", 1}, {"9", "9", 0},      {"", "", 0},
        {"X0", "X1", 1},     {"ABC", "ABC", 0},   {"A1B9", "A1B0", 1}, {"99", "90", 1},
    };
    for (auto c : cases) {
        char buf[16];
        std::strcpy(buf, c.in);
        EXPECT_EQ(IncrementAsciiNumber(buf), c.changed) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    EXPECT_EQ(IncrementAsciiNumber(nullptr), 0);
}

TEST(Strings, CopiesAndCleanUp) {
    const unsigned char bytes[] = {7, 7, 7, 3, 7};
    EXPECT_EQ(Memchr_ne(bytes, 7, 5), bytes + 3);
    EXPECT_EQ(Memchr_ne(bytes, 7, 3), nullptr);
    EXPECT_EQ(Memchr_ne(bytes, 7, 0), nullptr);
    EXPECT_EQ(Memchr_ne(bytes, 7, -4), nullptr);
    EXPECT_EQ(Memchr_ne(bytes, 0x107, 5), bytes + 3); // the value's low byte

    char buf[16];
    // The filler makes a missing terminator visible, since the old x would follow the copied text.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(Strextr(buf, "abcdef", 3), "abc");
    EXPECT_STREQ(Strextr(buf, "ab", 5), "ab");
    EXPECT_STREQ(Strextr(buf, nullptr, 5), "");

    std::memset(buf, 'x', sizeof buf);
    // With a last argument of 0 no terminator is written, so the fourth byte is still x. With 1 it
    // is written but not counted in the result.
    EXPECT_EQ(String_copy(buf, "hello", 3, 0), 3);
    EXPECT_EQ(std::string(buf, 4), "helx");
    EXPECT_EQ(String_copy(buf, "hi", 10, 1), 2);
    EXPECT_STREQ(buf, "hi");

    std::strcpy(buf, " 1, 2\t,3 ");
    // With 0 the blanks and the tab go and the commas stay; with 1 the commas go too.
    EXPECT_STREQ(Strip(buf, 0), "1,2,3");
    EXPECT_STREQ(Strip(buf, 1), "123");
    EXPECT_EQ(Strip(nullptr, 1), nullptr);
}

} // namespace
