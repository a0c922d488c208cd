// The paged index: one sorted, two-level structure in the general-record
// store. A header record holds the header and the page table (one item per
// page with its largest key); one general record per leaf page holds the
// page's items in key order. The manager locks the index across workstations
// through the record lock of the header record, caches header and page table
// in a discardable block, reloads them when another workstation moved the
// header's serial number, finds and walks keys, inserts and removes items
// while splitting, balancing and merging pages, hands out tie-breakers for
// equal keys, and keeps the index's page map (entry -> page ID) in step.
//
// Writes are ordered for a workstation that dies at any instant: a change
// within one page rewrites that page in place and then the header; a change
// that moves items between pages writes every page it changes into a new
// record first, then the header that names the new records (the one write
// that makes the change), and frees the old records last. The page map is
// brought in step after the header.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "db/scheduling/cycslot.h"
#include "db/storage/indexaccess.h"
#include "db/storage/indexpage.h"
#include "db/storage/indextable.h"
#include "db/storage/keys.h"
#include "os/cverror.h"
#include "os/nbmemory.h"

class NBAccessMgr;
class NBDatabase;
class NBEntrySet;
class NBIndexPageMap;
class NBIndexPageMapUpdateList;

// How an index is locked: read (shared) or write (update and exclusive).
enum eIndexLockModes : int16_t {
    eIndexNoLock = 0,
    eIndexRead = 1,
    eIndexWrite = 2,
};

class NBIndexMgrBase {
public:
    // Manager states.
    enum State : int16_t {
        kNeverLoaded = 0,
        kUnlockedCached = 1, // unlocked with a cache that may still be current
        kCacheDiscarded = 2, // the system discarded the cache
        kLoaded = 3,         // locked, header and page table current
    };

    // An index of the database with keys of keyLength bytes (plus a 4-byte
    // tie-breaker when hasTB). pageMap may be null: an index that uses a
    // page map then makes its own on first need and deletes it with itself.
    // Subclasses call initCurrentKey() at the end of their constructor.
    NBIndexMgrBase(NBDatabase& db, uint16_t keyLength, bool hasTB, NBIndexPageMap* pageMap,
                   bool usesPageMap);
    NBIndexMgrBase(const NBIndexMgrBase&) = delete;
    NBIndexMgrBase& operator=(const NBIndexMgrBase&) = delete;

    // The general record of the index's header and page table: index
    // number + 31.
    virtual int32_t getHdrPageTableRecNum(int16_t indexNumber) const;
    virtual ~NBIndexMgrBase();
    // Writes the index new, with the class's key length and flags.
    virtual CVError createIndex() = 0;
    virtual int16_t IndexNumber() const = 0;
    virtual uint16_t KeyLength() const = 0;
    // Whether the index also holds occurrences of recurring entries.
    virtual bool HasCycEntries() const { return false; }
    // 0 not locked, 1 read, 2 write (by this program).
    virtual int HowLocked();
    // Whether an occurrence (its recurrence slot) belongs in the index: when
    // no access set is attached, or the slot's entry is a member of it.
    virtual bool IsInIndex(const diskInfo& slot);
    // Locks (lock 1) or unlocks (lock 0) this index.
    virtual CVError LockIndex(eIndexLockModes mode, int lock);
    // A new empty key of the index's class, or null when memory is short.
    virtual std::unique_ptr<NBKey> NewIndexKey() const = 0;

    // Locks or unlocks the index with that number (the record lock of its
    // header record): 215 for mode 0; 206 for a read lock while this program
    // holds the write lock, or a write lock while it holds any lock of it.
    // Unlocking this manager's own index for the last time keeps the cache
    // but lets the system discard it.
    CVError lockIndex(int16_t indexNumber, eIndexLockModes mode, int lock);
    // 0, 1 or 2 for the index with that number.
    int howItsLocked(int16_t indexNumber);
    // Locks, then loads; a failed load gives the lock back.
    CVError LockAndLoadIndex(eIndexLockModes mode);
    // Brings the cached header and page table up to date under a held lock
    // (206 without one): read whole when never loaded or discarded, else only
    // when the stored serial number moved. After a reload the cursor is
    // found again by its key. 208 for a header of another index or one that
    // cannot describe its table.
    CVError LoadIndex();

    // Writes a new empty index (serial 1 once written; a fresh page-map
    // record when the index uses one). Uses the write lock when this program
    // holds it, else takes it for the write.
    CVError createIndex(uint16_t keyLength, uint8_t flags);
    // Empties the index: the fresh empty header is written first, then the
    // old pages and page map are freed. An index with a header record of its
    // own (above index number + 31) frees that record instead.
    CVError DeleteIndex();

    // Inserts the item; needs the loaded index under the write lock (206).
    // A key whose bytes and tie-breaker equal a stored item's gets the next
    // tie-breaker of the index; in an index without tie-breakers it is not
    // added (success, noted with 206). A flagged key (an occurrence of a
    // recurring entry, the maximum key, the key of an entry that recurs) is
    // refused with 215 and nothing changes.
    CVError InsertItem(const NBKey& key, int32_t record);
    // Removes the item with equal key bytes and the record number (record 0:
    // the first with equal key bytes). In an index with tie-breakers the
    // items that equal the key without tie-breaker are searched for the
    // record; failing that, the pages are searched for the record alone
    // (outwards from the key's page), and a record found nowhere gives 0.
    // Needs the loaded index under the write lock (206, noted).
    CVError DeleteItem(const NBKey& key, int32_t record);

    // The first item whose key compares greater than or equal to the key (the
    // first of equal items): 0 with its key and record; 104 at the end (the
    // cursor then at the end, its key the maximum key); 207 for an index
    // without pages. Needs the loaded index (206). outKey may be null.
    CVError FindFirstKeyGTorEQ(const NBKey& key, NBKey* outKey, bool visibleOnly, int32_t* outRecord);
    // The item after (before) the cursor: 0, or 104 past the end (before the
    // start) with record -1. Needs the loaded index (206).
    CVError NextItem(NBKey* outKey, bool visibleOnly, int32_t* outRecord);
    CVError PrevItem(NBKey* outKey, bool visibleOnly, int32_t* outRecord);
    // Puts back the item a view's forward step (visible items only) just
    // gave, so that the next forward step gives it again: PrevItem(nullptr,
    // true, ...) as a merged walk uses it, except that when the view shows
    // no item before it in its page, the page before is not read: the
    // cursor stays in the page before the item, and the next backward step
    // first goes back to where PrevItem would have left it.
    CVError PutBackVisible();
    void SetCurLocation(eIndexLocation where);
    // A walk's end known from keys alone: bound(key, forward) answers whether
    // no item at or past the key in the walk's direction can be wanted. The
    // answer must hold for every later key when it holds for one. NextItem
    // and PrevItem then ask it before they read another page, with the
    // largest key of the page before it (forward) or of that page (backward),
    // and answer 104 without reading it; the cursor stays where it stood, so
    // that a step back goes on from there. Inside a page they stop at the
    // first item the bound ends (found by a binary search over the page's
    // keys, once per page), the cursor left just before it. The answers must
    // not change during a walk: they are asked again from the next
    // FindFirstKeyGTorEQ on. Empty: no bound.
    using WalkBound = std::function<bool(const NBKey&, bool)>;
    void SetWalkBound(WalkBound bound) {
        walkBound_ = std::move(bound);
        limitRec_ = -1;
    }

    // The serial number: the cached one while loaded and locked, else read
    // from the header record; 0xFFFFFFFF when it cannot be read.
    uint32_t GetSerialNum();
    // Raises the serial number (under the write lock, taken when not held),
    // keeping the page table, so that other workstations reload.
    CVError Touch();

    // Holds the header writes of changes that stay within one page (an item
    // put into or taken out of a page in place, a new tie-breaker) while
    // several keys of one operation change the index: the pages are written
    // at once, the header that describes them once, when the last hold ends
    // (WriteHeldHeader), before the lock goes. A change that moves items
    // between pages, or allocates or frees a page, writes the header owed
    // first and its own at once; giving the write lock back writes an owed
    // header first too. A workstation that dies with a header owed leaves
    // what one dying between a page's write and its header's leaves: the
    // table behind by the items of the pages written, which the next header
    // write counts right again. The page map is brought in step once, after
    // the header, as after a single change. Meant for callers that commit the
    // files once at the operation's end (the pages, the header and the map
    // in one round).
    void HoldHeaderWrites() { ++holdDepth_; }
    // Ends a hold; the last writes an owed header (and commits it unless
    // the caller defers the commits).
    CVError WriteHeldHeader();
    bool HeaderOwed() const { return headerOwed_; }

    // Building blocks. A separate 24-byte header buffer reads and writes the
    // header alone; null the cache (header and page table). The write raises
    // the serial number first and keeps the index's write lock; with
    // keepTable a header written alone leaves the stored page table in place.
    CVError readHdrAndPageTable(unsigned char* header);
    CVError writeHdrAndPageTable(unsigned char* header, bool keepTable = false);
    // Reads page pageIndex of the table into page (the manager's own page is
    // read only when it does not hold that record already). Under the read
    // lock a page may read the manager's kept copy in place: such a page
    // must not outlive the manager.
    CVError ReadPage(int pageIndex, NBIndexPage& page);
    // Applies the list to the index's page map in an update session (nothing
    // for an index without one).
    CVError updatePageMap(const NBIndexPageMapUpdateList& list);
    // One pair (entry, page ID) for each of count items of page from first.
    CVError updatePageMapUpdateList(uint16_t pageID, const NBIndexPage& page, int count, int first,
                                    NBIndexPageMapUpdateList& list);
    // Byte-order hooks: the stored order is the order in memory.
    void SwapPageTable() {}
    void SwapPageTableItem(int) {}

    // ---- the visible entries of a view's access set (indexaccess.cpp) ----
    // Attaches the access set of the view's access manager (one attached
    // already is replaced, which is only traced), read-locks and loads the
    // index, puts the first visible position at 0 and builds the visible-entry
    // information. 215 without an access manager; on any failure the lock
    // taken is given back and the set attached before stays attached.
    CVError LockIndexWithAccess(NBAccessMgr* access);
    // Detaches the access set and gives the read lock back.
    CVError ReleaseIndexWithAccess();
    // Builds the information for the attached access set from the page map,
    // unless it was built for the same access set, index serial number and
    // occurrences. Needs the loaded index and an attached set (206, traced).
    // An index whose pages all count as visible, or that has no page map,
    // gets every page visible and keeps no counts (positions are then
    // counted from its pages). 111 when memory is short: every page then
    // counts as visible.
    CVError buildIndexWithAccessInfo();
    // The key and entry at a scroll position (1 for the first visible item
    // of the merged walk after the first visible position). A position past
    // the end gives the last occurrence of an index with occurrences, and
    // record -1 with result 0 for one without. 215 for a position below 1,
    // 104 for an index without pages or occurrences; the record is -1
    // whenever the result is not 0. Needs the loaded index (206, traced).
    CVError GetKeyAtPosition(int32_t position, NBKey* outKey, int32_t* outRecord);
    // The scroll position of a key: the visible items (and occurrences) at or
    // before it, less the first visible position, not below 0; *exact is 1
    // when a visible item of the index equals the key. Needs the loaded
    // index (206, traced).
    CVError GetPositionOfKey(const NBKey& key, int* exact, int32_t* position);
    // Restricts the positions to the keys from key1 to key2 (either order):
    // positions asked afterwards count from the first of them.
    CVError FitAccessCountToRange(const NBKey& key1, const NBKey& key2);
    // An entry left the view: the count of the key's page and the visible
    // count are one lower, and the entry leaves the access set. Needs the
    // loaded index and an attached access set (206, traced).
    CVError RemoveKeyFromCount(const NBKey& key, int32_t record);
    // Bytes of the visible-entry record (indexaccess.h).
    unsigned GetIndexWithAccessInfoSize() const;
    // Copies the record last built or taken back into buffer (of
    // GetIndexWithAccessInfoSize bytes); without one, an empty record.
    void GetIndexWithAccessInfo(unsigned char* buffer) const;
    // Takes a record back: the counts, the bits and what they were built for
    // (so that the next build with that access set does nothing). A record of
    // another index, or of other sizes, is refused (206, traced); one never
    // built is ignored. 111 when memory is short.
    CVError SetIndexWithAccessInfo(const unsigned char* record);
    // Fills the record handed out from the information as it is.
    CVError saveIndexWithAccessInfo();
    uint32_t VisibleCount() const { return visible_.count; }
    uint32_t FirstVisiblePosition() const { return visible_.firstVisible; }
    bool KeepsVisibleCounts() const { return visible_.countsKept; }
    // The visible items kept for a page ID (0 .. maximum pages), 0 when no
    // counts are kept.
    uint16_t PageVisibleCount(uint16_t pageID) const;
    NBAccessMgr* AttachedAccess() const { return visible_.access; }

    // State, for callers and tests.
    State GetState() const { return state_; }
    int16_t Status() const { return status_; }
    bool HasTieBreakers() const { return hasTB_; }
    uint16_t KeySize() const { return keySize_; }
    NBDatabase& Database() const { return db_; }
    const NBIndexPageTable& Table() const { return table_; }
    const NBIndexPage& Page() const { return page_; }
    // -1 before the first page, the page count after the last.
    int CurrentPageIndex() const;
    // The page map (made on first need), or null for an index without one.
    NBIndexPageMap* PageMap();

protected:
    // Makes the current key of the index's class (status -1 when it could
    // not be made).
    void initCurrentKey();
    // Whether page pageIndex holds an entry the attached access set lets
    // through: always without visible-page bits or with header flag bit 1.
    virtual bool pageHasItemInAccess(int pageIndex) const;

    // The access set of a view (not owned), null when none is attached.
    NBEntrySet* accessSet_ = nullptr;
    // One bit per page ID: the page holds a visible entry (null: not built).
    std::unique_ptr<unsigned char[]> visiblePageBits_;

private:
    enum class Cursor : int16_t { kStart, kOn, kEnd };
    CVError insertItem(const NBKey& key, int32_t record);
    CVError deleteItem(const NBKey& key, int32_t record);
    CVError needLoaded(int line) const;
    CVError needWrite(int line);
    CVError readAll();
    CVError refresh(bool force);
    void refindCursor(bool wasAtEnd);
    CVError ensureCursorPage();
    CVError step(bool forward, NBKey* outKey, bool visibleOnly, int32_t* outRecord);
    CVError split(int position, NBIndexPageMapUpdateList& list, std::vector<int32_t>& fresh,
                  std::vector<int32_t>& stale);
    CVError removeAt(int position, int at, int32_t record, NBIndexPageMapUpdateList& list,
                     std::vector<int32_t>& fresh, std::vector<int32_t>& stale);
    CVError walkForRecord(int position, const NBKey& key, int32_t record, int* foundPage, int* at);
    // After a failed write: what was allocated for it goes, and the cache is
    // read again from the file.
    void undo(const std::vector<int32_t>& fresh);
    void freeRecords(const std::vector<int32_t>& records);
    CVError addPair(NBIndexPageMapUpdateList& list, int32_t record, uint16_t pageID);
    void setCurrentKey(const unsigned char* bytes, int n);
    void lockMemory(bool lock);
    uint16_t listCapacity() const;

    int32_t cachedPageRec_ = -1;
    // Header writes held (HoldHeaderWrites), and whether the cached table
    // holds changes of written pages that the stored header does not.
    int holdDepth_ = 0;
    bool headerOwed_ = false;
    // Writes an owed header now (0 when none is owed).
    CVError payHeader();
    // The header after a change within one page: owed while held, else
    // written.
    CVError headerAfterPageWrite();
    // The page-map pairs of the changes made during a hold, one per entry
    // (a later pair of the same entry takes the earlier one's place): the
    // map is brought in step once, after the header, when the hold ends.
    std::unique_ptr<NBIndexPageMapUpdateList> heldMap_;
    // The page map after a change: its pairs kept while held, else applied.
    CVError mapAfterChange(const NBIndexPageMapUpdateList& list);
    // Applies the pairs kept (the list emptied, applied or not).
    CVError payMap();
    // The cache was found current (read, or compared with the stored serial,
    // or written) while this program held the index's write lock, at these
    // counts of the slot file's let-gos and of the header writes made in
    // this process. While both stay the same, the lock has been held (or
    // kept) since and nothing wrote a header, so the cache is still what is
    // stored and a write needs no look at the serial first.
    bool currentUnderLock_ = false;
    uint32_t currentLetGo_ = 0;
    uint32_t currentWrites_ = 0;
    void noteCurrent();
    bool stillCurrent() const;
    // Copies of the pages last read under this manager's read lock, so that
    // a walk that steps back over a page boundary, a position question, or
    // the next walk over the same keys takes them from memory. They are good
    // for as long as the manager's own page is: until the stored serial
    // number moves (a reload drops them). They are neither made nor used
    // under the write lock, and taking it drops them. A page given out reads
    // a copy in place (NBIndexPage::ViewCopy) rather than copying it: that
    // copy's block stays locked, and is not written over, until the page
    // lets it go (read again, cleared, changed, unlocked or destroyed).
    struct SparePage {
        NBDiscardableMemory block{NBIndexPage::kBufferSize, 0};
        int32_t record = -1; // the page record copied, -1 for none
        unsigned bytes = 0;
        uint32_t used = 0; // when last made or used, for the one to replace
    };
    static constexpr int kSparePages = 4;
    SparePage spares_[kSparePages];
    uint32_t spareClock_ = 0;
    bool spareFrom(int32_t record, NBIndexPage& page);
    void keepSpare(int32_t record, const NBIndexPage& page);
    void dropSpares();
    State state_ = kNeverLoaded;
    int curPage_ = -1;
    Cursor cursor_ = Cursor::kStart;
    bool refind_ = false; // the cursor must be found again by its key
    bool backPending_ = false; // PutBackVisible left the cursor after where PrevItem would
    NBDiscardableMemory hdrCache_;
    bool usesPageMap_;
    std::unique_ptr<NBKey> curKey_;
    WalkBound walkBound_;
    std::unique_ptr<NBKey> boundKey_; // the page key that the bound is asked about
    // Whether the bound ends a step in the direction before page i.
    bool boundEndsBefore(int i, bool forward);
    // The position in the manager's page of the first item (forward; the
    // last, backward) that the bound ends: the item count (-1) when none.
    int boundLimit(bool forward);
    int32_t limitRec_ = -1; // the page record the limit below was found for
    bool limitForward_ = true;
    int limitPos_ = 0;
    std::unique_ptr<NBIndexPageMap> ownPageMap_;
    NBDatabase& db_;
    bool hasTB_;
    bool memoryLocked_ = false;
    bool keyLengthDiffers_ = false; // the stored key length is not the class's
    uint32_t recreateSerial_ = 0;   // the serial a re-created header starts from
    NBIndexPageMap* pageMap_;
    uint16_t keyLength_;
    uint16_t keySize_;
    NBIndexPage page_;
    NBIndexPageTable table_;
    int16_t status_ = -1;
    // The locks of its own index this manager took and has not given back.
    int ownLocks_ = 0;
    NBIndexVisibleInfo visible_;

    // Helpers of the visible-entry information (indexaccess.cpp).
    void detachAccess();
    void allPagesVisible();
    CVError buildVisible();
    // The access set's members kept with the counts a build made, and
    // whether the set has exactly those members.
    void keepMembersBuilt();
    bool sameMembersAsBuilt() const;
    // The largest key of page i as a key of the index's class.
    void largestKey(int i, NBKey& out) const;
    bool isVisible(int32_t record) const;
    // The visible items of page i: its kept count, or counted on the page.
    CVError pageCount(int i, NBIndexPage& page, uint32_t* count);
    // The occurrences of recurring entries from `from` to `to`.
    uint32_t occurrencesIn(const NBKey& from, const NBKey& to);
    // The first page whose largest key is at or after the key, the page
    // count when there is none (work: a key of the index's class).
    int pageForKey(const NBKey& key, NBKey& work) const;
    // The count tree (indexaccess.h): made when it does not fit the counts
    // and the page table; false when no counts are kept or memory is short.
    bool countTree();
    // The kept counts of the pages before page i.
    uint32_t countsBefore(int i) const;
    // The page that holds the pos-th counted item (the last page when the
    // counts end first) and the counts of the pages before it.
    int pageAtCount(uint32_t pos, uint32_t* before) const;
};
