// The entry collector of a view: it walks one index of the database in key
// order, merges into that walk the recurring entries whose current
// occurrence belongs in the index (the recurring-entry walk beside it),
// passes over every entry outside the access set of its access manager,
// reads each remaining candidate and tests it against the view's filters
// (who, category, e-mail, reading rights, entry type, task priority) and the
// view's own key test. It maps scroll positions to keys and back, and walks
// views split into blocks, one per who or category item, keeping the number
// of keys of each block in its key-count table so that one scroll bar spans
// every block.
//
// A collector never writes the database: it reads entries, changes the
// access set of its access manager and moves recurring entries on to their
// next occurrence in the recurring-entry table (memory state of the open
// database). Walks and position questions are made between GrabIndex and
// ReleaseIndex only.
//
// Order of the merged walk: the keys compare bytewise without tie-breaker,
// and at equality the key of an occurrence (flagged) sorts after the key of
// a stored item. So a forward walk gives the stored item before an equal
// occurrence, a backward walk after it.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "db/database/whocat.h"
#include "db/entries/entry.h"
#include "db/scheduling/cycwalk.h"
#include "db/storage/keys.h"
#include "db/views/access.h"
#include "os/cverror.h"

class DisplayFailures;
class NBDatabase;
class NBIndexMgrBase;
class NBIndexPageMap;

// The direction of a block walk over who or category items: 0 forward
// (items at or after the start item), anything else backward.
enum eWhoCatIteratorDirection : int16_t {
    eWhoCatForward = 0,
    eWhoCatBackward = 1,
};

// The reasons a failed entry gives DisplayFailures (one pair per test).
namespace collectfail {
constexpr uint16_t kWho = 1;
constexpr uint16_t kCategory = 2;
constexpr uint16_t kEmail = 4;
constexpr uint16_t kRights = 8;
constexpr uint16_t kPriority = 16;
} // namespace collectfail

// The number of keys of each block of a block walk, in the order the blocks
// were counted (the order of the walk), with what the counts were made for.
struct NBKeyCountTable {
    struct Row {
        uint16_t type = 0;
        int16_t index = 0;
        int32_t count = 0;
    };
    uint32_t accessSnapshot = 0xFFFFFFFFu; // entries in the access set
    uint32_t serialSnapshot = 0xFFFFFFFFu; // the index's serial number
    int16_t counting = 0;
    // Rows are kept in a growing array: counting more blocks than the
    // capacity first asked for grows it, never writes past it.
    std::vector<Row> rows;
    uint16_t capacity = 0;
    // How often every block was counted (each count reads every block).
    uint32_t countings = 0;

    // The row of the item, or null.
    Row* Find(uint16_t type, int16_t index);
    const Row* Find(uint16_t type, int16_t index) const;
    // The row of the item, appended when missing; null when memory is short.
    Row* Put(uint16_t type, int16_t index);
    // Rows dropped, snapshots cleared: the next block switch counts again.
    void Forget();
    int32_t Total() const;
};

class NBEntryCollector : public NBCycIndexSource {
public:
    // The index kinds (index numbers) a collector walks: 0 and 2 to 17.
    static bool KindHasIndex(short kind) { return kind == 0 || (kind >= 2 && kind <= 17); }

    // A collector of the index `kind`: advance 1 moves a recurring entry on
    // to its next occurrence when the walk reads it (the walk meets it again
    // there); reversePriority asks for the reversed priority order among
    // recurring entries of equal date-time (the walk beside an index orders
    // them by the index's own keys, which hold no priority for the schedule
    // time line, so the order is the index's). The page map (may be null)
    // goes to the indexes that keep one, except the unique-ID, phone and
    // work-record indexes. Status() is 111 for a kind without an index or
    // when memory ran out; such a collector must not be used.
    NBEntryCollector(short kind, int advance, int reversePriority, NBAccessMgr* access, NBDatabase* db,
                     NBIndexPageMap* pageMap);
    ~NBEntryCollector() override;
    NBEntryCollector(const NBEntryCollector&) = delete;
    NBEntryCollector& operator=(const NBEntryCollector&) = delete;

    int16_t Status() const { return status_; }
    short Kind() const { return kind_; }
    NBIndexMgrBase* WalkedIndex() override { return index_.get(); }
    NBAccessMgr* Access() const { return access_; }
    NBDatabase* Database() const { return db_; }
    bool LastFromRecurring() const { return lastFromRecurring_ != 0; }
    bool Grabbed() const { return grabbed_; }
    bool BlockWalk() const { return blockWalk_ != 0; }
    const NBKeyCountTable& KeyCounts() const { return counts_; }
    int16_t OccurrenceAdvance() const { return advance_; }
    int16_t PriorityReversed() const { return reversePriority_; }

    // The date a view subclass works for (the base does not use it).
    un_date_time viewDate;

    // ---- a walk ----
    // Hands the occurrence-advance mode to the recurring-entry walk and
    // read-locks the index with the access set (its visible counts built).
    // A filter saved by an unfinished block walk is only traced (206).
    CVError GrabIndex();
    // Ends a block walk (the saved filter and the access set it started
    // from back), clears the walk's mode and releases the index.
    CVError ReleaseIndex();

    // The first (last) entry at or after (before) the start key that
    // qualifies; -1 with *error 104 when there is none. entry gets the
    // record number (even when it is not read) and key the key. With a
    // start item the walk goes block by block from the first block item at
    // or after (direction 0; else at or before) the start item; blockItem
    // receives the block item of the entry returned.
    int32_t GetFirstEntry(NBEntry* entry, NBKey* key, const NBKey& start, eEntryReadFlags flags,
                          DisplayFailures& failures, CVError* error, const CVWhoCatIteratorItem* startItem = nullptr,
                          CVWhoCatIteratorItem* blockItem = nullptr,
                          eWhoCatIteratorDirection direction = eWhoCatForward);
    int32_t GetLastEntry(NBEntry* entry, NBKey* key, const NBKey& start, eEntryReadFlags flags,
                         DisplayFailures& failures, CVError* error, const CVWhoCatIteratorItem* startItem = nullptr,
                         CVWhoCatIteratorItem* blockItem = nullptr,
                         eWhoCatIteratorDirection direction = eWhoCatForward);
    // The entry after (before) the one whose key `key` holds.
    int32_t GetNextEntry(NBEntry* entry, NBKey* key, eEntryReadFlags flags, DisplayFailures& failures,
                         CVError* error, CVWhoCatIteratorItem* blockItem = nullptr,
                         eWhoCatIteratorDirection direction = eWhoCatForward);
    int32_t GetPrevEntry(NBEntry* entry, NBKey* key, eEntryReadFlags flags, DisplayFailures& failures,
                         CVError* error, CVWhoCatIteratorItem* blockItem = nullptr,
                         eWhoCatIteratorDirection direction = eWhoCatForward);

    // One step of the merged walk without any test: the record (-1 at the
    // end, *error 104; another code when the index failed), its key into
    // key and into the entry's record number.
    int32_t getFirstUnqualified(NBEntry* entry, NBKey* key, const NBKey& start, CVError* error);
    int32_t getLastUnqualified(NBEntry* entry, NBKey* key, const NBKey& start, CVError* error);
    int32_t getNextUnqualified(NBEntry* entry, NBKey* key, CVError* error);
    int32_t getPrevUnqualified(NBEntry* entry, NBKey* key, CVError* error);

    // ---- the tests ----
    // The key test, then (with read flags) the read and the entry tests. An
    // entry that cannot be read (deleted meanwhile) leaves the view's
    // counts and access set as a failing entry does.
    virtual int ReadAndQualifyEntry(NBEntry* entry, NBKey* key, eEntryReadFlags flags, DisplayFailures& failures);
    // Every entry test; a failing entry gives one failure per failed test
    // and leaves the view (the counts and the access set while grabbed,
    // the access set otherwise).
    virtual int DoesEntryQualify(NBEntry* entry, DisplayFailures& failures);
    virtual int DoesKeyQualify(const NBKey& key, int32_t record);
    // Whether no key after this one (before it, walking backwards) can pass
    // the key test, so that the walk ends here as at the end of the index:
    // a view of one day need not walk the rest of the index to find that
    // nothing more belongs to it. Never, in the base.
    virtual int KeyEndsWalk(const NBKey& key, int forward);
    virtual int DoesWhoQualify(NBEntry* entry);
    virtual int DoesCategoryQualify(NBEntry* entry);
    virtual int DoesEmailQualify(NBEntry* entry);
    virtual int DoesTypeQualify(NBEntry* entry);
    // The task-priority test against the access manager's bounds.
    int DoesPriorityQualify(NBEntry* entry);

    // Bit_str_match of the bits against the selection; with test 2 a
    // 128-byte category string without any bit set also gives 1.
    static int matchBitStrs(const unsigned char* entryBits, const unsigned char* selection, short mode,
                            short length, short test);

    // ---- blocks ----
    // Moves a block walk to the block of the first selected item at or
    // after (before) the start item, or with no start item to the item
    // after blockItem; 0, or 104 when there is none. Counts every block
    // again first when the index serial, the access count or the number of
    // items of the search changed.
    virtual CVError switchCatOrAssignee(const CVWhoCatIteratorItem* startItem, CVWhoCatIteratorItem* blockItem,
                                        eWhoCatIteratorDirection direction);

    // ---- scroll positions ----
    // The key and record at a 1-based position. With a block item (of a
    // counted block walk) the position runs over every block; the item gets
    // the block's type and index; reversed counts from the block's end.
    // 104 for a block question on an empty key-count table.
    CVError GetKeyAtPosition(int32_t position, NBKey* key, int32_t* record, int reversed = 0,
                             CVWhoCatIteratorItem* blockItem = nullptr);
    // The 1-based position of the key; *found 1 when the key itself is
    // present. 104 for a block that has no row.
    CVError GetPositionOfKey(const NBKey& key, int* found, int32_t* position, int reversed = 0,
                             const CVWhoCatIteratorItem* blockItem = nullptr);
    // The number of scroll positions: the sum of the block counts during a
    // block walk, else the index's visible count.
    int32_t NumKeysInAccess() const;
    // Takes one entry out of the counts and out of the access set; with a
    // block item out of that block's row (a missing row is only traced).
    CVError RemoveKeyFromCount(const NBKey& key, int32_t record, const CVWhoCatItem* blockItem = nullptr);

protected:
    // The current user's number, and whether the normal view is limited to
    // the user's own who selection.
    short currentUser() const;
    bool restrictedNormalView() const;
    // Traces a misuse through the database's error manager.
    void trace(CVError code, int line) const;
    // Takes the entry out of the view as a failing entry is taken out.
    void leaveView(NBEntry* entry);
    // Takes a key out of the index's counts directly (the subclasses' key
    // tests).
    void removeKeyFromIndexCount(const NBKey& key, int32_t record);

    std::unique_ptr<NBIndexMgrBase> index_;

private:
    struct Pair;
    // The state check and the two work keys of one step (made once, kept
    // with the collector: a step is never made inside another).
    CVError beginStep(Pair& w);
    std::unique_ptr<NBKey> stepIdx_, stepCyc_;
    // Puts the recurring-entry walk's cursor where a walk from the key
    // starts; the walk, or null.
    NBCycWalk* placeCursor(const NBKey& start, bool forward);
    int32_t take(NBEntry* entry, NBKey* key, const NBKey* taken, int32_t record, bool fromCyc, CVError* error);
    int32_t walkFirstOrLast(bool first, NBEntry* entry, NBKey* key, const NBKey& start, eEntryReadFlags flags,
                            DisplayFailures& failures, CVError* error, const CVWhoCatIteratorItem* startItem,
                            CVWhoCatIteratorItem* blockItem, eWhoCatIteratorDirection direction);
    int32_t walkOn(bool forward, NBEntry* entry, NBKey* key, eEntryReadFlags flags, DisplayFailures& failures,
                   CVError* error, CVWhoCatIteratorItem* blockItem, eWhoCatIteratorDirection direction);
    // Steps while the walk gives deleted entries (211) or the item fails.
    int32_t qualifyFrom(int32_t r, bool forward, NBEntry* entry, NBKey* key, eEntryReadFlags flags,
                        DisplayFailures& failures, CVError* error);
    // The widened who selection (names with their groups) of the filter.
    const unsigned char* widenedWho(const ST_WHO_ACCESS_INFO& filter);
    // The access set of one block: the access manager's filter of the
    // item's kind narrowed to the item and the set built again; the index's
    // counts rebuilt, snapshots taken.
    CVError switchToBlock(const CVWhoCatItem& item);
    int32_t numItemsInSearch() const;
    CVError findBlockItem(const CVWhoCatIteratorItem* startItem, CVWhoCatIteratorItem* out,
                          eWhoCatIteratorDirection direction, bool next);
    void keepCurrentItem(const CVWhoCatIteratorItem& item);

    NBCycWalk* walk() const;
    // The visible items of the grabbed index (its count, or counted).
    int32_t visibleTotal() const;

    int16_t lastFromRecurring_ = 0;
    int16_t kind_;
    int16_t reversePriority_;
    int16_t advance_;
    int16_t status_ = cverr::kNoMemory;
    NBAccessMgr* access_;
    NBDatabase* db_;
    std::unique_ptr<ST_CAT_ACCESS_INFO> savedCat_;
    std::unique_ptr<ST_WHO_ACCESS_INFO> savedWho_;
    // The access set the block walk started from, given back at its end.
    std::unique_ptr<NBEntrySet> baseSet_;
    std::unique_ptr<CVWhoCatIteratorItem> curBlockItem_;
    NBKeyCountTable counts_;
    int16_t blockWalk_ = 0;
    bool grabbed_ = false;
    // The key of the candidate being qualified (the walk's), so that a
    // failing occurrence leaves the counts at its own key.
    const NBKey* qualifyingKey_ = nullptr;
    // The who filter the widened selection was made for, and the selection.
    ST_WHO_ACCESS_INFO widenedFor_{};
    unsigned char widened_[106] = {};
    bool widenedValid_ = false;
};
