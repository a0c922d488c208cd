// Walking recurring entries in index order. A view lists entries in the
// order of one index; recurring entries are not stored there once per
// occurrence. Instead the recurring-entry table stands beside the index as a
// second sorted source: each slot sits in the sort table at its current
// occurrence, and a key of the index's class is built from that occurrence.
// The view's collector merges the two sources in key order. In bump mode,
// once it has shown an occurrence it bumps the entry: the entry's current
// occurrence moves on to its next valid occurrence (its previous one, when
// walking backward) and the entry moves to its new place in the sort table,
// so that the walk meets it again further on.
//
// NBCycWalk is that cursor over the table's sort table, with the key
// searches, the bump operations and the taking over of the table by a view
// (with a snapshot of the table's state that the view keeps). The database
// has one, beside its table; the cursor position is the table's own, so that
// the table's reordering keeps it on its entry.
//
// Order. Beside an index the sort table is kept in the order of the index's
// occurrence keys, so that the merge meets occurrences in key order and a
// key search finds every occurrence where the index's keys put it. (The
// table's own order, occurrence and then type, priority, length, notice and
// record number, is not the key order of every index: it differs on equal
// date-times by priority, event length and name, and wholly on the task
// index ordered by priority first.) Every occurrence key of one class is
// flagged and of one length, so that order is the bytewise order of the keys.
// Until the walk has stood beside an index it keeps the table's own order.
//
// ws is the first day of the week and qs the quarter start (month x 100 +
// day), both handed on to the recurrence dates.
#pragma once
#include <cstdint>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "db/database/whocat.h"
#include "db/scheduling/cycslot.h"
#include "db/storage/datekeys.h"
#include "os/cvdate.h"
#include "os/cverror.h"
#include "os/nbmemory.h"

class NBAccessMgr;
class NBCycTable;
class NBIndexMgrBase;

// A view's snapshot of the table's walking state, created and kept by the
// host (one per view), filled and read by the walk. Its block holds the
// table header, the sort table and the current occurrence of every slot:
//      0  12           the table header (its change counter tells whether
//                      the snapshot still fits the table)
//     12  2 x 2,519    the sort table (u16 slot numbers, 0xFFFF past the count)
//  5,050  4 x 2,519    the current occurrence of slots 0 .. 2,518, in slot order
// Numbers are little-endian.
class NBViewSpecificCycInfo : public NBDiscardableMemory {
public:
    static constexpr unsigned kSortEntries = 2519;
    static constexpr unsigned kOffSort = 12;
    static constexpr unsigned kOffOccurrences = kOffSort + 2 * kSortEntries;
    static constexpr unsigned kBlockSize = kOffOccurrences + 4 * kSortEntries;
    static_assert(kOffOccurrences == 5050 && kBlockSize == 15126);

    int16_t lastCalcValid = 0;
    int16_t cursor = 0;
    int16_t cursorDirection = 0;
    int16_t bumpMode = 0;
    int16_t bumpDirection = 0;
    // The locked block while the walk works on it, null otherwise.
    unsigned char* block = nullptr;
};

// The view's entry collector as the walk sees it: the index the view walks.
// The views' collectors provide it.
class NBCycIndexSource {
public:
    virtual ~NBCycIndexSource() = default;
    virtual NBIndexMgrBase* WalkedIndex() = 0;
};

// The host's view of the page on screen, used when the user pages.
class CVUICycInfoFunctorBase {
public:
    virtual ~CVUICycInfoFunctorBase() = default;
    // Non-zero when there is a page to work on.
    virtual int IsActive() = 0;
    // The key of the first row shown.
    virtual NBKey* GetFirstRowKey() = 0;
    // The table slot of the current row, -1 when the row is not an occurrence.
    virtual short GetRowCycSlot() = 0;
    // The view's collector, through which the walk reaches the view's index.
    virtual NBCycIndexSource* GetCollector() = 0;
    // How the page was reached: 1 and 4 paging backward, other values
    // forward; 0 no paging.
    virtual short GetPagingCode() = 0;
    // The key of the last row shown.
    virtual NBKey* GetLastRowKey() = 0;
    // Non-zero when the current row is to be left alone.
    virtual int SkipRow() = 0;
    // Moves to the next row; 0 when there is none.
    virtual int NextRow() = 0;
    // Places the row iterator before the first row.
    virtual void Rewind() = 0;
};

class NBCycWalk {
public:
    // typeMask bit t: entry type t takes part.
    static constexpr unsigned short kAllTypes = 0xFF;
    // Sort-table entries of the snapshot.
    static constexpr unsigned kSnapshotSlots = NBViewSpecificCycInfo::kSortEntries;

    // The walk over a database's table (not owned).
    explicit NBCycWalk(NBCycTable& table);
    ~NBCycWalk();
    NBCycWalk(const NBCycWalk&) = delete;
    NBCycWalk& operator=(const NBCycWalk&) = delete;

    // ---- cursor steps ----
    // The record number of the next (previous) entry that belongs in the
    // index, its occurrence key built into key (may be null); -1 with *err
    // 104 at the end. With bump mode off the cursor turns round by two
    // places when the direction changes; an index that takes no recurring
    // entries finds none.
    int32_t NextCyc(NBIndexMgrBase& index, NBKey* key, CVError* err);
    int32_t PrevCyc(NBIndexMgrBase& index, NBKey* key, CVError* err);
    // Moves the cursor one place back against the last step (the bump
    // direction in bump mode).
    void RewindCyc();
    // From the cursor, the first entry in the direction that belongs in the
    // index; the cursor stays on it. -1 with *err 104 when there is none.
    int32_t getCyc(NBIndexMgrBase& index, short backward, NBKey* key, CVError* err);

    // ---- key searches ----
    // The sort position of the first entry of the index bearing `op` to the
    // key (greater, greater or equal, equal, less or equal, less: nearest
    // first), or -1. The cursor is kept; *err is 0 (104 for an index or a
    // table without entries, 111 when no key could be made).
    short findClosestItemBasedOnKey(NBIndexMgrBase& index, const NBKey& key, eRelationalOp op, CVError* err);
    // The record number of the n-th entry of the index at or after the key,
    // its key into keyOut (may be null); when the table ends first, the last
    // one found. -1 with *err 104 when there is none, 111 when no key could
    // be made. The cursor is kept.
    int32_t FindNthItemGTOrEQKey(NBIndexMgrBase& index, const NBKey& key, long n, NBKey* keyOut, CVError* err);
    // The number of entries of the index whose occurrence keys lie from
    // `from` to `to` (both included); the cursor is left after the last.
    int32_t NumInRange(NBIndexMgrBase& index, const NBKey& from, const NBKey& to);
    // The sort position where the key stands or would stand (the last middle
    // of a binary search over the occurrence keys of the key's class) and
    // *comparison, key against that position's key; the table is first put
    // in the order of that class. -1 for an empty table or when no key of the
    // class can be made.
    short binarySearchForKey(const NBAbstractDateKey& key, short* comparison);

    // ---- bumping ----
    // In bump mode, moves the entry just delivered one occurrence on in the
    // bump direction: position cursor - 1 forward, cursor + 1 backward.
    short Bump(eCalWeekStart ws, short qs);
    // In bump mode, moves the entry at the sort position to its next
    // (direction 0) or previous occurrence and to its new sort place, the
    // cursor following the entries it passes. The new cursor, or 0 when the
    // occurrence did not change. Positions outside the sort count are
    // ignored. Without bump mode nothing is bumped and the table's
    // last-calculation-valid flag is cleared.
    short Bump(short position, short direction, eCalWeekStart ws, short qs);
    // Undoes a bump of the slot: looks for its sort position from the cursor
    // (backward when direction is non-zero) and, when the last calculation
    // was valid, bumps it the other way and moves the cursor back.
    void Unbump(unsigned short slot, short direction, eCalWeekStart ws, short qs);
    // Reads the table (unless unchanged) and puts every used slot of a type
    // in the mask whose entry is in the access set on its occurrence for
    // `date`: mode 0 the first valid on or after it, mode 1 the last on or
    // before it (fromStart: entries other than schedule entries from
    // 1753-01-01 instead, so they show at their first occurrence). Then
    // sorts; bump direction forward, cursor 0. 107 when the table cannot be
    // read, 208 for a sort position that names no slot, else the bounds
    // index's code.
    CVError Recalculate(const un_date_time* date, short mode, eCalWeekStart ws, short qs, int fromStart,
                        unsigned short typeMask);
    // Bumps once in the direction every used slot of a type in the mask
    // whose entry is in the access set and whose occurrence falls on the
    // date; then sorts, bump direction forward, cursor 0.
    CVError BumpAllOnDate(const un_date_time* date, short direction, eCalWeekStart ws, short qs,
                          unsigned short typeMask);
    // A view redraws from a key: every occurrence is put on the first on or
    // after the key's date, and those of that date before the key bumped on
    // once. 111 when no key of the class can be made.
    CVError BumpForRedrawScreen(const NBAbstractDateKey& key, eCalWeekStart ws, short qs);
    // The user paged (only in bump mode, and only when the direction
    // changes): backward, every occurrence after the page's first row and
    // every occurrence row of the page is bumped back once; forward, those
    // before its last row and its occurrence rows are bumped on once. Then
    // sorts; the cursor at the last position after a backward pass, at 0
    // after a forward one.
    void BumpForPgupPgdn(CVUICycInfoFunctorBase* page, short backward, eCalWeekStart ws, short qs);
    // Puts the slot's stored occurrence on the first valid one on or after it
    // (the table written); the table's result.
    CVError AdjustSingleEntryOutOfHole(unsigned short slot, eCalWeekStart ws, short qs);

    // ---- ownership by views ----
    // View `view` takes the table with its access set. A view that does not
    // own it yet gets its snapshot back when the snapshot still fits the
    // table (result 0); otherwise every occurrence is recalculated for
    // `date` (mode 1) and saved into a new snapshot block (result 1). A view
    // that owns the table already keeps it as it is (0). With an active
    // page, the page's paging is then applied. Without a snapshot, or for
    // view 0: nothing, 0.
    short TakeOwnership(short view, NBAccessMgr* access, CVUICycInfoFunctorBase* page,
                        NBViewSpecificCycInfo* snapshot, const un_date_time* date, int fromStart,
                        eCalWeekStart ws, short qs);
    // Saves the state into the snapshot (when the table has an owner); then
    // no owner and no access set.
    void ReleaseOwnership(NBViewSpecificCycInfo* snapshot);
    // Saves header, sort table, occurrences and the five walking fields into
    // the snapshot's block (nothing when the block cannot be locked or is
    // too small).
    void UpdateViewSpecificCycInfo(NBViewSpecificCycInfo* snapshot);

    // ---- state ----
    int16_t Cursor() const;
    void SetCursor(int16_t position);
    int16_t CursorDirection() const { return cursorDir_; }
    void SetCursorDirection(int16_t direction) { cursorDir_ = direction; }
    int16_t BumpMode() const { return bumpMode_; }
    void SetBumpMode(int16_t on) { bumpMode_ = on; }
    int16_t BumpDirection() const { return bumpDir_; }
    void SetBumpDirection(int16_t direction) { bumpDir_ = direction; }
    NBAccessMgr* AccessSet() const { return access_; }
    void SetAccessSet(NBAccessMgr* access) { access_ = access; }
    int16_t OwningView() const { return owner_; }
    // The used slots of an entry (none when it does not recur), ascending,
    // into *first and the count returned; from a table by record number,
    // made again when the table changed, so that the occurrences of the
    // entries of a view are found from its members without looking at
    // every slot.
    unsigned SlotsOf(int32_t record, const uint16_t** first);
    // Raised whenever an occurrence, the order of the sort table or the
    // table itself may have changed, so that counts built from the
    // occurrences can tell whether they still fit.
    uint32_t Generation();
    NBCycTable& Table() const { return table_; }

    // Sorts the table in the walk's order.
    void Sort();

private:
    // The order of the sort table: the occurrence keys of one key class.
    struct Order;
    struct Keyed;
    // The slot with its occurrence key in the order's class, and the bytes
    // of those keys that the order compares.
    Keyed keyed(uint16_t slot) const;
    size_t keyLength() const;
    // Puts the entries at the sort positions (ascending) back in order
    // among the others, which are in order: the moved ones sorted and each
    // placed by a binary search. Sorts the whole when many moved.
    void sortMoved(const std::vector<uint16_t>& moved);

    // Stands beside the index: puts the table in the order of its keys
    // (when it is in another order or the table changed since it was
    // sorted). False for an index without recurring entries or without a
    // key class of dates.
    bool beside(NBIndexMgrBase& index);
    // The same for a key class.
    bool besideClass(const NBAbstractDateKey& key);
    // Sorts when the table changed since the last sort.
    void keepSorted();
    // The slot at a sort position, null outside the count or for a damaged
    // entry.
    diskInfo* slotAt(int position) const;
    // The entry at the position is used and belongs in the index.
    bool qualifies(NBIndexMgrBase& index, int position) const;
    // Whether the slot's entry is in the access set (never without one).
    bool visible(const diskInfo& slot) const;
    // Builds the slot's occurrence key in the order's class into key.
    void buildKey(const diskInfo& slot, NBKey* key) const;
    // The binary search in the current order.
    short search(const NBKey& key, short* comparison) const;
    // The search beside the index; -1 for an empty table or an index
    // without recurring entries.
    short searchBeside(NBIndexMgrBase& index, const NBKey& key, short* comparison);
    struct KeepCursor;
    // Moves the entry at position towards the front (up) or the back while
    // its neighbours are out of order; the cursor follows the entries it
    // passes.
    void reposition(int position, bool up);
    // -1, 0 or 1: slot a against slot b in the current order.
    int compare(const diskInfo& a, const diskInfo& b) const;
    // One bump of the slot in place; true when its date changed.
    bool bumpInPlace(diskInfo* slot, short direction, eCalWeekStart ws, short qs);
    // Restores the state from the snapshot when it fits the table.
    bool restore(NBViewSpecificCycInfo* snapshot);
    void changed() { ++generation_; }
    // The sort position of every slot, kept across recalculations; made
    // again (every sort position checked to name a slot) when it does not
    // fit the table any more. 208 for a position that names no slot.
    CVError keepPositions();
    // Whatever reorders the sort table drops it.
    void dropPositions() { positionsKept_ = false; }
    // SlotsOf in two steps, for a caller that asks for many records of one
    // table: the table by record number made again when the table changed,
    // then the search in it.
    void keepByRecord();
    unsigned keptSlotsOf(int32_t record, const uint16_t** first) const;

    NBCycTable& table_;
    int16_t cursorDir_ = 0;
    int16_t bumpMode_ = 0;
    int16_t bumpDir_ = 0;
    NBAccessMgr* access_ = nullptr;
    int16_t owner_ = -1;
    std::unique_ptr<Order> order_;
    // The index last stood beside (its number), to tell it again quickly.
    const NBIndexMgrBase* besideIndex_ = nullptr;
    int16_t besideNumber_ = -1;
    // The table's change counter when it was last sorted; `sorted_` false
    // until the first sort.
    uint32_t sortedCounter_ = 0;
    bool sorted_ = false;
    uint32_t generation_ = 0;
    // The table by record number: (record, slot) pairs in ascending order,
    // a bit for each record number below kRecordBits that has one, and the
    // table's change counter, whole reads and slot count it was made for.
    static constexpr uint32_t kRecordBits = 524288;
    std::vector<std::pair<int32_t, uint16_t>> byRecord_;
    std::vector<uint16_t> byRecordSlots_;
    std::vector<uint64_t> recurs_;
    uint32_t byRecordCounter_ = 0;
    unsigned byRecordSlotCount_ = 0;
    uint32_t byRecordReads_ = 0;
    bool byRecordMade_ = false;
    // Where each slot stands in the sort table (-1 for none), and the table
    // it was made for: its change counter, its whole reads, its reorders and
    // its sort and slot counts. Only the walk reorders without one of those
    // moving, and it drops the positions when it does.
    std::vector<int16_t> positionOf_;
    uint32_t positionsCounter_ = 0;
    uint32_t positionsReads_ = 0;
    uint32_t positionsReorders_ = 0;
    unsigned positionsCount_ = 0;
    unsigned positionsSlots_ = 0;
    bool positionsKept_ = false;
};
