// The bounds and exception-date index of recurring entries: for each
// recurring entry its first and last allowed date (lower and upper bound)
// and its holes (occurrences deleted singly), kept in a paged index of
// general records (the layout is in cycbndspage.h). The entry's slot in the
// recurring-entry table names the page and the byte offset of its item.
//
// Bounds and holes always lie on occurrences: a new lower bound moves to the
// first occurrence on or after the date given, an upper bound to the last on
// or before it, and a hole is the pair (previous occurrence, next occurrence)
// around the excluded date.
//
// Changes run under record 17's update lock, taken by Read(update) and given
// back by Write (or Unlock). A page is never written over: its new image goes
// into a new general record, and the header that names it, written last, is
// what makes the change; the old records are freed after that. A workstation
// that dies part way leaves the index as it was, at worst with a record no
// page names. Items never move while their entry lives, so the locations the
// table holds stay right whatever another entry does; an entry that has to
// move to another page leaves its old item in place until the table that
// points at the new one is stored (see FinishMoves).
//
// Queries take a read lock on record 17 for the call, unless a read-mode Read
// is holding one for a longer walk.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "db/scheduling/cycbndspage.h"
#include "db/scheduling/cycslot.h"
#include "os/cvdate.h"
#include "os/cverror.h"
#include "os/cvfile.h"
#include "platform/kernel/kmemory.h"

class NBDatabase;
class NBRecordMgr;
class CVCycInfoBase;
class CVTaskFeedbackProtocol;

// What repair reads of an entry's fixed record; the entry store supplies it.
class NBCycEntrySource {
public:
    virtual ~NBCycEntrySource() = default;
    // The entry's start date-time; false when the entry cannot be read.
    virtual bool ReadStart(int32_t record, un_date_time* start) = 0;
};

class NBCycBndsIndex {
public:
    static constexpr int32_t kHeaderRecNo = 17;
    static constexpr uint16_t kHeaderType = 2002;
    static constexpr uint16_t kPageType = 2003;
    static constexpr unsigned kMaxPages = stCycBndsHeader::kMaxPages;

    // The index of db's general-record store (neither owned).
    NBCycBndsIndex(NBRecordMgr& store, NBDatabase* db);
    ~NBCycBndsIndex();
    NBCycBndsIndex(const NBCycBndsIndex&) = delete;
    NBCycBndsIndex& operator=(const NBCycBndsIndex&) = delete;

    // An empty header (no pages), record 17 update-locked and written.
    CVError Create();
    // Reads the header under `mode` (kept): 1 holds a read lock for a walk of
    // queries (they then take none of their own), 2 starts a change. 208 for
    // a short or damaged header (the lock taken is given back).
    CVError Read(eLockModes mode);
    // Ends a change: writes the header, which makes the pages written since
    // Read part of the index, frees the records they replace and releases
    // record 17. On failure the new pages are given back and the index stays
    // as it was.
    CVError Write();
    // Drops the page cache and gives back record 17's lock of `mode`; a
    // change not yet written is abandoned.
    CVError Unlock(eLockModes mode);

    // A new bounds item for the slot (the slot gets its page and offset).
    // Lower bound: the pending one, else the date selected in the host's
    // view, else now, moved to the first occurrence on or after it (unless it
    // is 1753-01-01). Upper bound: the pending one (raised to the lower bound,
    // moved to the last occurrence on or before it unless it is 2099-12-31),
    // else 2099-12-31.
    CVError CreateEntry(diskInfo* slot, eCalWeekStart ws, short qs);
    // Takes out the slot's item and holes; the slot gets page 255, offset -1.
    // A slot without an item: 0.
    CVError DeleteEntry(diskInfo* slot);

    // With no slot the date is kept for the next CreateEntry. Otherwise the
    // bound moves onto an occurrence and holes it passes are taken out (a
    // lower bound inside a hole moves to the hole's end, an upper bound to
    // its start).
    CVError SetLowerBound(diskInfo* slot, const un_date_time* date, eCalWeekStart ws, short qs);
    CVError SetUpperBound(diskInfo* slot, const un_date_time* date, eCalWeekStart ws, short qs);
    // Gives the place of a dead item inside the items of page n back: the
    // page's last item is copied into it (its holes stay where they are,
    // named by both copies) and stored, record 17 still held for update.
    // *from is the last item's offset, *to the dead place's. 104 (nothing
    // held) when the page has no dead item before its last one. The caller
    // then stores the table with the slot of the moved entry naming *to,
    // and ends with DropItemCopy(n, *from): or, when the table could not be
    // stored, DropItemCopy(n, *to); or with Unlock(eLockUpdate) when it
    // cannot be told which copy the stored table names (both stay).
    CVError MoveLastItem(unsigned n, int16_t* from, int16_t* to);
    // Takes out one copy of a moved item (never its holes) and ends the
    // change that MoveLastItem began.
    CVError DropItemCopy(unsigned n, int16_t offset);
    // Forgets the bounds kept for the next CreateEntry.
    void ClearPendingBounds() { pendingLowerSet_ = pendingUpperSet_ = 0; }
    // The lower bound with minute 0; without a slot the pending one (or
    // 1753-01-01); 1753-01-01 when the item cannot be found.
    un_date_time GetLowerBound(const diskInfo* slot);
    // The upper bound with minute 1440 (minute 0 for 2099-12-31); without a
    // slot the pending one (or 2099-12-31 minute 1440); 2099-12-31 minute
    // 1440 when the item cannot be found.
    un_date_time GetUpperBound(const diskInfo* slot);
    // Both bounds as GetLowerBound and GetUpperBound give them (either may
    // be null), or why they cannot be read: 208 for a slot whose item cannot
    // be found (its page damaged or missing, its location naming none), the
    // header's code when it cannot be read. Never the widest bounds in place
    // of ones that cannot be read.
    CVError GetBounds(const diskInfo* slot, un_date_time* lower, un_date_time* upper);
    // Reads every page the header names: 0, or the code of the first that
    // cannot be read (208 for one that is short or missing).
    CVError CheckPages();

    // Excludes the occurrence on `date`: the hole (previous occurrence, next
    // occurrence) joins the entry's holes, merging with those it overlaps; a
    // date already excluded leaves the holes as they are. Deleting the first
    // or last remaining occurrence moves the bound instead; *noneLeft (may be
    // null) is set when no occurrence is left. An entry whose page cannot take
    // the hole moves to another page with all its holes.
    CVError AddHole(diskInfo* slot, const un_date_time* date, int* noneLeft, eCalWeekStart ws,
                    short qs);
    // Adds one stored hole as it is (the import's path).
    CVError TranslateHole(diskInfo* slot, const NBCycBnds* hole);
    // Replaces the entry's holes by the pairs of buffer after its first 8
    // bytes (length bytes; pairs reaching before 1753-01-01 or past
    // 2099-12-31 are skipped). No pairs clears the holes.
    CVError ImportBounds(diskInfo* slot, const unsigned char* buffer, short length);

    // Of the current occurrence of `info`: 0 valid; 1 outside the bounds (the
    // occurrence is then held at the bound's date, its minute kept); 2 inside
    // a hole. A slot whose item cannot be found has no bounds: 0.
    short IsDateValid(CVCycInfoBase& info, eCalWeekStart ws, short qs);
    // Non-zero when the entry's lower bound lies before the date.
    short IsCycBeforeDate(const diskInfo* slot, const un_date_time* date);
    // Lower bound (minute 0), upper bound (minute 0), then the holes as
    // stored; *length is the buffer's size. Null (length 0) when the item
    // cannot be found or there is no memory.
    std::unique_ptr<unsigned char[]> GetBndsForXport(const diskInfo* slot, short* length);

    // Gives the slot a new item whose bounds are the old item's moved onto
    // the rule's occurrences as they now fall (the holes are not kept); the
    // old item stays, noted as moved, until FinishMoves. Pending bounds set
    // for a new entry are kept for it.
    CVError RecreateEntry(diskInfo* slot, eCalWeekStart ws, short qs);

    // Items of entries that moved to another page in the changes since the
    // last FinishMoves. Once the table that points at the new items is
    // stored, FinishMoves(true) takes out the old ones; when it could not be
    // stored, FinishMoves(false) takes out the new ones (the stored table
    // still points at the old).
    bool HasMoves() const { return !moves_.empty(); }
    // The pages the moved entries left, each once.
    std::vector<uint8_t> MovedFromPages() const {
        std::vector<uint8_t> out;
        for (const Move& m : moves_)
            if (std::find(out.begin(), out.end(), m.fromPage) == out.end()) out.push_back(m.fromPage);
        return out;
    }
    CVError FinishMoves(bool tableStored);
    // Leaves the old and the new items of the moves in place (when it cannot
    // be told which the stored table names).
    void ForgetMoves() { moves_.clear(); }
    // Notes a move made by the caller (an entry given a new item while its
    // old one is still in place).
    void NoteMove(const diskInfo& from, const diskInfo& to);

    // Rebuilds every page from the table's used slots and the old pages,
    // keeping bounds and holes that still make sense. The slots get their new
    // locations (the caller stores the table). A non-zero answer of the
    // feedback stops the work with nothing changed.
    CVError Repair(CVTaskFeedbackProtocol* feedback, eCalWeekStart ws, short qs, diskInfo* slots,
                   unsigned slotCount, NBCycEntrySource* entries);

    // Whether the last change reached the file: after a failed Write its
    // header may have been stored all the same (a failed sync).
    enum class eStored { kNew, kOld, kUnknown };
    eStored LastStored() const { return lastStored_; }

    // The header as last read, for tests and repair.
    const stCycBndsHeader& Header() const { return header_; }
    bool HoldsOuterLock() const { return outerLock_ != 0; }

private:
    struct Place {
        kernel::MemHandle handle = 0;
        unsigned char* data = nullptr;
        uint8_t newer = kNoPlace; // towards the most recently used
        uint8_t older = kNoPlace;
        bool dirty = false;
    };
    struct Move {
        uint8_t fromPage, toPage;
        int16_t fromOffset, toOffset;
    };
    static constexpr uint8_t kNoPlace = 64;

    CVError readHeader(eLockModes mode);
    // Write, keeping record 17 for update (and the change going) with keep 2.
    CVError writeHeader(eLockModes keep);
    // A query: the header under a read lock of its own unless one is held.
    CVError beginQuery(bool* own);
    void endQuery(bool own);
    // Gives back what a failed change took: new page records, the cache and
    // record 17's update lock.
    CVError abandon(CVError rc);
    // After a failed header write: the header may have reached the file all
    // the same (a failed sync), and then the new pages are the index's and
    // the old ones go; when that cannot be told, neither is freed.
    CVError failedWrite(CVError rc);

    // The cached image of a page, read when it is not in the cache.
    CVError page(unsigned number, unsigned char** bytes);
    CVError allocPlace(unsigned number);
    void touch(unsigned number);
    void unlink(unsigned number);
    void dropPlace(unsigned number);
    void dropCache();
    CVError writePage(unsigned number);
    CVError createPage(unsigned* number);
    // The slot's item: 206 without one, 208 for a location that names none.
    CVError locate(const diskInfo* slot, unsigned* pageNo, unsigned char** bytes);
    // The first page other than `skip` that takes `records` more records
    // with holes starting below the largest offset (when holes > 0), or a new
    // one.
    CVError pageWithRoom(unsigned records, unsigned holes, int skip, unsigned* number);
    // Stores the item's new holes and bounds in its page, moving the entry to
    // another page when its own cannot take them.
    CVError storeHoles(diskInfo* slot, unsigned pageNo, const NBCycBnds& item,
                       const std::vector<NBCycBnds>& holes);
    // Read(update), and the slot's item and exact holes (the change
    // abandoned on failure).
    CVError beginChange(diskInfo* slot, unsigned* pageNo, NBCycBnds* item, std::vector<NBCycBnds>* holes);
    // storeHoles, then Write; on failure the slot keeps its old place and
    // the change is abandoned.
    CVError storeAndWrite(diskInfo* slot, unsigned pageNo, const NBCycBnds& item,
                          const std::vector<NBCycBnds>& holes);
    // The hole of the occurrence on `date` for the slot's rule.
    NBCycBnds holeAround(const diskInfo* slot, const un_date_time* date, eCalWeekStart ws, short qs);
    // One hole through the engine and the change written.
    CVError addOneHole(diskInfo* slot, const NBCycBnds& hole, int* noneLeft);
    // After a change that failed but reached the file: takes out the item it
    // made, which no slot will name.
    void dropStoredItem(unsigned pageNo, int offset);
    CVError dropItem(unsigned pageNo, int offset);
    CVError setBound(diskInfo* slot, const un_date_time* date, bool lower, eCalWeekStart ws, short qs);
    void trace(CVError code, int line) const;

    NBRecordMgr& store_;
    NBDatabase* db_;
    stCycBndsHeader header_;
    uint8_t outerLock_ = 0;
    uint8_t updating_ = 0;
    un_date_time pendingLower_;
    uint8_t pendingLowerSet_ = 0;
    un_date_time pendingUpper_;
    uint8_t pendingUpperSet_ = 0;
    Place places_[kMaxPages];
    uint8_t newest_ = kNoPlace;
    uint8_t oldest_ = kNoPlace;
    // Page records written since Read, and the records they replace.
    std::vector<int32_t> created_;
    std::vector<int32_t> replaced_;
    std::vector<Move> moves_;
    eStored lastStored_ = eStored::kNew;
};
