// The recurring-entry table: one 26-byte slot (cycslot.h) for every
// recurring entry of the database, in general record 13, read whole into
// memory and rewritten whole after every change under the record's update
// lock. Other workstations notice a change by the change counter in the
// table's header and read the table again; an unchanged table costs them a
// 12-byte read.
//
// Record 13 (little-endian):
//   0 u32 change counter, one more for every change of a slot
//   4 u16 number of slots in the sort table
//   6 u16 used length of the record, header included: 12 + 26 x slots
//   8 u32 reserved, 0
//  12 26 x slots
// A free slot keeps its place (record number -1) and is used again before the
// table grows. The table holds at most 2,518 slots: its used length (65,480)
// is then the largest body the general-record store writes.
//
// In memory the table also keeps a sort table: the numbers of the used slots
// ordered by their current occurrences, in the one order that compareCycs and
// Sort share, so that views can walk recurring entries like the items of an
// index.
#pragma once
#include <cstdint>
#include <memory>

#include "db/scheduling/cycbnds.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cycslot.h"
#include "os/cverror.h"
#include "os/cvfile.h"

class NBDatabase;
class NBRecordMgr;
class CVTaskFeedbackProtocol;

// The table's 12-byte header.
struct stCycHeader {
    static constexpr unsigned kSize = 12;
    uint32_t counter = 0;
    uint16_t count = 0;
    uint16_t usedLength = kSize;
    uint32_t reserved = 0;

    void Encode(unsigned char out[kSize]) const;
    static stCycHeader Decode(const unsigned char in[kSize]);
};

// The plain table: the record image and the slot accessor. Used alone as a
// read-only copy by export and rebuild.
class CVLookupCycTable {
public:
    static constexpr unsigned kBufferBytes = 65520;
    static constexpr unsigned kMaxSlots = 2518;
    static constexpr unsigned kMaxUsedLength = stCycHeader::kSize + diskInfo::kSize * kMaxSlots;
    static_assert(kMaxUsedLength == 65480);

    // Allocates the buffer with an empty header (counter 0, no slots).
    CVLookupCycTable();
    virtual ~CVLookupCycTable();
    CVLookupCycTable(const CVLookupCycTable&) = delete;
    CVLookupCycTable& operator=(const CVLookupCycTable&) = delete;

    // Copies slot `slot` into the disk info that info points at; 215 when the
    // slot lies at or past the used length.
    CVError GetCycInfo(CVCycInfoBase* info, unsigned short slot) const;
    // Takes a whole record image (header and slots) of `length` bytes, as
    // many bytes as its used length says; 215 when that used length is not
    // one of whole slots within the image and the table's limit.
    CVError SetTableForRebuild(const unsigned char* image, unsigned length);

    stCycHeader Header() const;
    // Slots within the used length (free ones included).
    unsigned SlotCount() const;
    diskInfo* Slot(unsigned slot) const { return slots_ + slot; }
    const unsigned char* Image() const { return buffer_.get(); }

protected:
    void setHeader(const stCycHeader& h);
    // An image of `length` bytes whose used length is whole slots within it.
    static bool isImage(const unsigned char* image, unsigned length);

    std::unique_ptr<unsigned char[]> buffer_;
    diskInfo* slots_ = nullptr;
};

class NBCycTable : public CVLookupCycTable {
public:
    static constexpr int32_t kRecNo = 13;
    static constexpr uint16_t kRecType = 2001;
    static constexpr uint16_t kNoSlot = 0xFFFF;
    // Source lines of a failed first read, as the user is shown them.
    static constexpr int kLineForcedRead = 2337;
    static constexpr int kLineHeaderRead = 2322;
    // What integrityCheck returns for a sort table that names a slot past the
    // used length (the failure itself is noted as 206).
    static constexpr short kIntegrityFailed = 2046;

    // The table of db, held in store (neither owned).
    NBCycTable(NBRecordMgr& store, NBDatabase* db);
    ~NBCycTable() override;

    // An empty table for a new database, record 13 written, and an empty
    // bounds index.
    CVError Create();
    // At database open: the whole table read without a lock, the bounds
    // index's header and pages read, and every item a used slot names found.
    // Whatever of them is damaged is shown to the user and returned (208
    // for a table that is not whole slots, or without a body, and for an
    // item that cannot be found).
    CVError Load();
    // The bounds of the used slot, the table read again first when another
    // workstation changed it: 104 for a free slot; 208, never the widest
    // bounds, when they cannot be read or the slot lies past the table
    // (every failure but 104 shown to the user).
    CVError GetSlotBounds(short slot, un_date_time* lower, un_date_time* upper);

    // With force, reads the whole table under `mode` (kept). Without, reads
    // the 12-byte header under `mode` and the rest only when the change
    // counter differs from the one in memory. A failure of the first read is
    // shown to the user; every failure gives back the lock taken. A table that
    // is not whole slots within its body gives 208 and an empty table.
    CVError Read(eLockModes mode, int force);
    // Read(eLockNone, 0), but first a look at the header without a lock:
    // when it holds the change counter of the table in memory (not made
    // stale by a failed write), the table is as stored and nothing more is
    // read nor locked.
    CVError ReadIfChanged();
    // Writes the used length of the buffer as record 13 and releases the
    // record. A failed write gives back the update lock too.
    CVError Write();

    // Fills a free slot (or a new one at the end) with info's disk info,
    // gives it a bounds item and, unless keepSort, a sort position. The
    // caller's disk info gets the slot's bounds location and its first valid
    // occurrence; the slot keeps the occurrence given. 206 with nothing
    // changed when the table is full; a failed bounds item, integrity check
    // or write takes the slot out again.
    CVError AddCycInfo(NBCycInfo* info, short* slotOut, eCalWeekStart ws, short qs, int keepSort);
    // Replaces the slot's rule and fields by info's (its bounds location
    // kept), computes its occurrence again and moves it to its sort place.
    // 215 for a slot that is not in the sort table.
    CVError ChangeCycInfo(short slot, NBCycInfo* info, eCalWeekStart ws, short qs);
    // Puts a used slot back as `before` was (its bounds location kept), the
    // occurrence as it is given, at its sort place: what takes a change of
    // the slot back. 215 as ChangeCycInfo.
    CVError RestoreCycInfo(short slot, const diskInfo& before);
    // Frees the slot (and, unless keepSort, its sort position): the table is
    // stored first, then the slot's bounds item is taken out. -1 when the
    // slot is not in the sort table (record 13 released).
    int32_t DeleteCycInfo(short slot, int keepSort);

    // The slot at a sort position; 215 past the sort count.
    CVError GetCycInfoBySort(NBCycInfo* info, unsigned short position);
    // Writes info's occurrence and fields into the slot in memory (all but
    // the bounds location); 210 past the used length.
    CVError setCycInfo(NBCycInfo* info, unsigned short slot);
    // The sort position of the table slot info works on; the sort count when
    // it works on none.
    unsigned short FindCycIndex(const NBCycInfo* info) const;

    // Holes and bounds of a slot, through the bounds index, under record
    // 13's update lock; the table is stored again (its counter moved) when
    // an entry had to move to another bounds page. AddHole stores the
    // slot's next valid occurrence too when the hole took the current one.
    // 215 (210 for TranslateHole) for a slot outside the table or free.
    CVError AddHole(short slot, const un_date_time* date, int* noneLeft, eCalWeekStart ws, short qs);
    CVError TranslateHole(unsigned short slot, const NBCycBnds* hole);
    CVError ImportBounds(unsigned short slot, const unsigned char* buffer, short length);
    // The slot's bounds and holes for export, every date with minute 0;
    // *countOut is the number of 4-byte dates. Null when there are none.
    std::unique_ptr<unsigned char[]> GetBndsForXport(short slot, short* countOut);
    // Non-zero when the date, put into a copy of the slot (its time kept),
    // passes the bounds index's test.
    short IsValidOccurrenceDate(unsigned short slot, const un_date_time* date, eCalWeekStart ws, short qs);

    // After the quarter start changed: every quarterly entry gets a new
    // bounds item with its bounds moved onto the new quarters.
    CVError ChangeQuarterStart(eCalWeekStart ws, short qs);
    // Rebuilds the bounds index from the table.
    CVError Repair(CVTaskFeedbackProtocol* feedback, eCalWeekStart ws, short qs);
    // 0, or kIntegrityFailed (206 noted) when a sort position names a slot
    // past the used length.
    short integrityCheck();

    // -1, 0 or 1: occurrence, then entry type and priority (with the
    // priority-descending flag: the priority as the date-and-advance-notice
    // index orders it, then the type), then for schedule entries the
    // event-length word, then the advance notice descending, then the record
    // number. Sort orders by the same.
    short compareCycs(const diskInfo* a, const diskInfo* b) const;
    // Orders the sort table by compareCycs (a stable radix sort over the
    // same key). Left as it is when its work space cannot be had.
    void Sort();
    // Moves the entry at position towards the front (up 1) or the back until
    // its neighbours are in order; the cursor stays on the entry it was on.
    void Reposition(short position, short up);
    // The used slots in slot order; the sort count becomes their number.
    void initializeSortTable();
    // The sort position where a slot like `key` stands or would stand (the
    // last middle of a binary search) and *comparison, key against that
    // slot; -1 for an empty sort table.
    short binarySearchForDiskInfo(const diskInfo& key, short* comparison) const;

    NBCycBndsIndex& Bounds() { return bounds_; }
    uint16_t* SortTable() { return sort_; }
    unsigned short SortCount() const { return Header().count; }
    // Counts the reads that replaced the table in memory by the stored one.
    uint32_t BodyReads() const { return bodyReads_; }
    // Moves whenever the table itself may change its sort table in memory
    // (an add, a change or a delete of a slot, a sort, a reposition, the
    // sort table made anew).
    uint32_t SortReorders() const { return sortReorders_; }
    int16_t LastCalcValid() const { return lastCalcValid_; }
    void SetLastCalcValid(int16_t valid) { lastCalcValid_ = valid; }
    int16_t PriorityDescending() const { return priorityDescending_; }
    void SetPriorityDescending(int16_t on) { priorityDescending_ = on; }
    int16_t Cursor() const { return cursor_; }
    void SetCursor(int16_t position) { cursor_ = position; }
    // Where repair reads entries (the entry store; null: from the slots alone).
    void SetEntrySource(NBCycEntrySource* entries) { entries_ = entries; }

private:
    // What the file holds after a failed write: the table in memory (the
    // write reached the file before it failed), the one before, or what
    // cannot be told. Asked while record 13 is still held.
    enum class eStored { kNew, kOld, kUnknown };
    eStored storedAfterFailure() const;
    // Writes the table keeping `keep` of record 13; a failure notes what the
    // file holds in lastStored_ and, unless the update lock is to be kept,
    // gives it back.
    CVError writeTable(eLockModes keep);
    CVError readBody(eLockModes keep, int line);
    void releaseUpdate();
    void report(CVError code, int line) const;
    // Ends a change of a slot's bounds: the table stored when an entry moved
    // to another bounds page, record 13 released otherwise.
    CVError afterBounds(CVError rc);
    // The table stored with its counter moved, then the bounds items left
    // behind by moved entries taken out (or the new ones, when the table
    // could not be stored).
    CVError storeMoves();
    int findSortPosition(unsigned slot) const;
    // After an item of the bounds page was taken out: the page's items are
    // packed again, the slots of the items that moved naming their new
    // places (stored). Record 13 is held for update.
    void adjustForChangedBnds(uint8_t page);
    static constexpr int kCompactionRounds = 4;
    // ChangeCycInfo, the occurrence computed again only with recalc.
    CVError changeSlot(short slot, NBCycInfo* info, bool recalc, eCalWeekStart ws, short qs);
    void sortKey(const diskInfo* d, unsigned char key[14]) const;

    NBDatabase* db_;
    uint16_t sort_[kMaxSlots + 1];
    NBCycBndsIndex bounds_;
    int16_t lastCalcValid_ = 0;
    // The walk's cursor over the sort table (the walk itself keeps the rest
    // of its state).
    int16_t cursor_ = 0;
    int16_t priorityDescending_ = 0;
    NBRecordMgr& store_;
    // Memory no longer matches the stored table (a failed write or check):
    // the next read takes it whole.
    bool stale_ = false;
    // Whole reads of the table made (its memory replaced by the stored one).
    uint32_t bodyReads_ = 0;
    uint32_t sortReorders_ = 0;
    eStored lastStored_ = eStored::kNew;
    NBCycEntrySource* entries_ = nullptr;
};

// Holder of the database's table pointer.
class NBCycMgr {
public:
    explicit NBCycMgr(NBDatabase& db);
    NBCycTable* Table() const { return table_; }

private:
    NBCycTable* table_;
};
