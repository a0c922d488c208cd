// The visible entries of an index for the access set of a view: which pages
// hold at least one visible entry (one bit per page ID) and how many visible
// items each page holds, counting also the occurrences of recurring entries
// whose keys fall into the page's key range. Built from the index's page map
// without reading the pages, and built again only when the access set, the
// index or the occurrences of the recurring entries have changed. Scroll
// positions (1 for the first visible item of the merged walk) turn into keys
// and back through them.
//
// The information can be handed out as a record and taken back later
// (little-endian):
//    0  u16   index number
//    2  u32   change counter of the access set it was built for, -1 none
//    6  u32   serial number of the index it was built for, -1 none
//   10  u32   visible count
//   14  u16   size of the visible counts in bytes: 2 x (maximum pages + 1)
//   16  u16   size of the visible-page bits in bytes: maximum pages / 8 + 1
//   18        visible-page bits (bit b of byte b / 8 for page ID b)
//   18 + bits visible counts, u16 per page ID 0 .. maximum pages (page ID 0
//             holds the occurrences of an index without pages)
// Page IDs run from 1 to the maximum pages, so the counts hold one more than
// the maximum.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class NBAccessMgr;
class NBEntrySet;

struct NBIndexVisibleInfo {
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    static constexpr unsigned kOffIndex = 0;
    static constexpr unsigned kOffCounter = 2;
    static constexpr unsigned kOffSerial = 6;
    static constexpr unsigned kOffCount = 10;
    static constexpr unsigned kOffCountsSize = 14;
    static constexpr unsigned kOffBitsSize = 16;
    static constexpr unsigned kOffBits = 18;

    static unsigned BitsSize(uint16_t maxPages) { return maxPages / 8u + 1u; }
    static unsigned CountsSize(uint16_t maxPages) { return 2u * (maxPages + 1u); }
    static unsigned RecordSize(uint16_t maxPages) { return kOffBits + BitsSize(maxPages) + CountsSize(maxPages); }

    // The access manager attached (not owned).
    NBAccessMgr* access = nullptr;
    // Visible items per page ID, 0 .. maximum pages (null until built).
    std::unique_ptr<uint16_t[]> counts;
    // The counts hold the information (they are not kept for an index whose
    // pages all count as visible or that has no page map).
    bool countsKept = false;
    uint32_t count = 0;
    uint32_t firstVisible = 0;
    // What the information was built for: the access set's change counter
    // (and the set; information taken back from a record fits the first set
    // with that counter), the index's serial number and the generation of
    // the recurring entries' occurrences.
    uint32_t builtCounter = kNone;
    uint32_t builtSerial = kNone;
    const NBEntrySet* builtFor = nullptr;
    bool anySet = false;
    uint32_t builtGeneration = 0;
    // The members the counts were built from: each section's member count,
    // and the bits of those with members one after the other (empty when the
    // build did not keep them). A set built again with the same members
    // keeps the counts; kept only while the counts are exactly the build's.
    std::vector<uint32_t> builtSectionCounts;
    std::vector<unsigned char> builtMembers;
    void ForgetMembers() {
        builtSectionCounts.clear();
        builtMembers.clear();
    }
    // The record handed out (null until the first build or restore).
    std::unique_ptr<unsigned char[]> saved;
    // A count tree over the page table's positions (a Fenwick tree: entry
    // i holds the counts of the pages from i - (i & -i) to i - 1), so that
    // the page of a scroll position and the items before a page are found
    // in logarithmic time. Made from the counts when a position is first
    // asked after they were built or taken back, or after the page table
    // changed (its serial number); kept in step when an entry leaves the
    // counts. Memory only.
    std::unique_ptr<uint32_t[]> tree;
    bool treeBuilt = false;
    uint16_t treePages = 0;
    uint32_t treeSerial = kNone;
};
