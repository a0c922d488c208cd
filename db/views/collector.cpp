/*
 * Walks the entries of a view in key order by merging two sources, the stored items of an index
 * and the computed occurrences of recurring entries, and passes on the entries that meet the
 * view's filters. A walk runs between GrabIndex and ReleaseIndex: a first or last call places both
 * sources at a start key, and next or previous calls step from there. Entries that fail a filter
 * leave the access set and the counts as the walk meets them, so totals and positions settle while
 * it runs. A walk can also go block by block: the category or assignee filter is then narrowed to
 * one item at a time, the access set is rebuilt for it, and its size is kept as a row of the
 * key-count table. The full filters and the starting access set are held aside meanwhile, and
 * ReleaseIndex puts them back.
 */
#include "db/views/collector.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/opjournal.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/entries/dispfail.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/entryset.h"
#include "db/storage/indexes.h"
#include "db/storage/miscrecs.h"
#include "os/cvfeedback.h"

namespace {

constexpr const char* kSource = "collect";

// Both codes mean that the index has no further item in the asked direction. The merge treats them
// as an exhausted source and goes on with the other one; other codes are real errors.
bool indexEnd(CVError rc) { return rc == cverr::kNotFound || rc == cverr::kDatabaseFull; }

// The four parts of a who string inside the 106 bytes.
struct WhoPart {
    // Byte offset and byte length of one part; bit k of a part lies in byte offset + k / 8.
    unsigned offset, bytes;
};
// Each part starts where the one before it ends: 0 + 8 = 8, 8 + 2 = 10, 10 + 90 = 100, 100 + 6 =
// 106. The first part is 8 bytes here but 30 in a category string, so bits move between the two
// layouts part by part, never as one block.
constexpr WhoPart kWhoPNames{0, 8}, kWhoPGroups{8, 2}, kWhoSNames{10, 90}, kWhoSGroups{100, 6};
// And of a category string inside the 128 bytes.
constexpr WhoPart kCatPNames{0, 30}, kCatPGroups{30, 2}, kCatSNames{32, 90}, kCatSGroups{122, 6};

bool anyBit(const unsigned char* p, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (p[i]) return true;
    return false;
}

} // namespace

// ---- the key-count table ----

NBKeyCountTable::Row* NBKeyCountTable::Find(uint16_t type, int16_t index) {
    // The rows stand in the order the blocks were counted, and positions across blocks are sums
    // over that order, so they are searched in sequence and not sorted.
    for (Row& r : rows)
        if (r.type == type && r.index == index) return &r;
    return nullptr;
}

const NBKeyCountTable::Row* NBKeyCountTable::Find(uint16_t type, int16_t index) const {
    for (const Row& r : rows)
        if (r.type == type && r.index == index) return &r;
    return nullptr;
}

// An existing row comes back with its count untouched; a new one starts at 0 and goes to the end.
// Adding a row may move the others, so a row pointer taken earlier must not be used after this
// call. Null means no memory.
NBKeyCountTable::Row* NBKeyCountTable::Put(uint16_t type, int16_t index) {
    if (Row* r = Find(type, index)) return r;
    try {
        rows.push_back(Row{type, index, 0});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return &rows.back();
}

// The all-ones snapshots stand for "not counted": they do not match the index and access set in
// the next block switch, which then counts the blocks again.
void NBKeyCountTable::Forget() {
    rows.clear();
    accessSnapshot = serialSnapshot = 0xFFFFFFFFu;
}

int32_t NBKeyCountTable::Total() const {
    int32_t n = 0;
    for (const Row& r : rows) n += r.count;
    return n;
}

// ---- construction ----

NBEntryCollector::NBEntryCollector(short kind, int advance, int reversePriority, NBAccessMgr* access,
                                   NBDatabase* db, NBIndexPageMap* pageMap)
    : kind_(kind), reversePriority_(int16_t(reversePriority != 0)), advance_(int16_t(advance != 0)),
      access_(access), db_(db) {
    // Leaving early skips the line that sets status_ to 0, and the methods that work on index_
    // test status_ before they use it.
    if (!db || !KindHasIndex(kind)) return;
    // The unique-ID, phone and work-record indexes get no page-map object.
    NBIndexPageMap* handed = (kind == 15 || kind == 16 || kind == 17) ? nullptr : pageMap;
    index_ = NBMakeIndex(*db, kind, handed);
    // An index that was made but reports an error is dropped at once, so a zero status_ implies a
    // usable index_.
    if (!index_ || index_->Status() != 0) {
        index_.reset();
        return;
    }
    status_ = 0;
}

NBEntryCollector::~NBEntryCollector() = default;

// Null without a database; the merge then runs on the stored items alone.
NBCycWalk* NBEntryCollector::walk() const { return db_ ? db_->GetCycWalk() : nullptr; }

void NBEntryCollector::trace(CVError code, int line) const {
    if (db_ && db_->GetErrorMgr()) db_->GetErrorMgr()->Trace(code, kSource, line, 0);
}

short NBEntryCollector::currentUser() const { return db_ ? db_->GetUser().Member() : -1; }

// While this user flag is set, a who filter of kind 4 no longer lets every entry through; see
// DoesWhoQualify.
bool NBEntryCollector::restrictedNormalView() const {
    if (!db_ || !db_->GetUser().HasRecord()) return false;
    return (db_->GetUser().Body()[NBDbUserInfo::kOffFlags] & NBDbUserInfo::kFlagOwnWhoSearch) != 0;
}

// ---- grabbing ----

CVError NBEntryCollector::GrabIndex() {
    if (status_ || !access_) return cverr::kWrongState;
    // Filters still held aside here come from a block walk that was not released. That is traced
    // only, and the grab goes on.
    if (savedCat_ || savedWho_) trace(cverr::kWrongState, __LINE__);
    // A workstation that died in the middle of a save or delete is taken
    // back (or finished) before this view locks the index, so that the walk
    // sees the database as before that operation or after it. One read of
    // the region table when nothing is left over; not inside an operation
    // of this workstation's own, which holds its locks already.
    if (NBOpJournal* j = db_ ? db_->Journal() : nullptr)
        if (!j->Recording())
            if (CVError rc = j->RecoverOrphans()) return rc;
    // The advance mode is set before the lock, so a failed lock has to take it back; otherwise
    // later walks over the same occurrence table would still move occurrences.
    if (NBCycWalk* w = walk()) w->SetBumpMode(advance_);
    CVError rc = index_->LockIndexWithAccess(access_);
    if (rc) {
        if (NBCycWalk* w = walk()) w->SetBumpMode(0);
        return rc;
    }
    grabbed_ = true;
    lastFromRecurring_ = 0;
    return 0;
}

CVError NBEntryCollector::ReleaseIndex() {
    if (status_) return cverr::kWrongState;
    if (NBCycWalk* w = walk()) w->SetBumpMode(0);
    if (savedCat_ || savedWho_) {
        // A release in the middle of counting the blocks is traced, but the filters are restored
        // all the same.
        if (counts_.counting) trace(cverr::kWrongState, __LINE__);
        // The flag stays up while the filters are written, so that putting them back counts as a
        // temporary change and nothing is stored.
        access_->temporaryFilter = 1;
        if (savedCat_) access_->CatFilter() = *savedCat_;
        if (savedWho_) access_->WhoFilter() = *savedWho_;
        // The access set the walk started from comes back whole: it is the
        // one the view built (and narrowed since, by entries taken out of
        // it), which a build from the filters alone would not give again.
        if (baseSet_) *access_ = *baseSet_;
        savedCat_.reset();
        savedWho_.reset();
        baseSet_.reset();
        access_->temporaryFilter = 0;
        // The snapshots are taken for the restored set. If the next block walk finds the same
        // serial number and the same access size, the counted rows still hold and the costly count
        // of all blocks is skipped.
        counts_.serialSnapshot = index_->GetSerialNum();
        counts_.accessSnapshot = uint32_t(access_->NumInAccess());
    }
    blockWalk_ = 0;
    grabbed_ = false;
    // The widened who selection is cached by the filter's bytes alone, so a change in the groups
    // of a name would go unseen if the cache outlived the grab.
    widenedValid_ = false;
    if (!index_->AttachedAccess()) return 0;
    return index_->ReleaseIndexWithAccess();
}

// ---- the merged walk ----

int32_t NBEntryCollector::take(NBEntry* entry, NBKey* key, const NBKey* taken, int32_t record, bool fromCyc,
                               CVError* error) {
    // Common exit of the merge steps. The winning key is copied out of the scratch keys, which the
    // next step overwrites. With nothing taken, the key becomes the minimum value and the record
    // -1, an error already set is kept, and otherwise the result is "not found".
    // lastFromRecurring_ changes only when an item is taken.
    if (taken) {
        *key = *taken;
        lastFromRecurring_ = int16_t(fromCyc);
        *error = 0;
    } else {
        key->SetToMinValue();
        record = -1;
        if (*error == 0) *error = cverr::kNotFound;
    }
    // The entry receives only its record number here; ReadAndQualifyEntry reads the contents by
    // that number.
    if (entry) entry->SetRecNum(record);
    return record;
}

// The two scratch keys of one step, one for each source. They are borrowed from stepIdx_ and
// stepCyc_, not owned.
struct NBEntryCollector::Pair {
    NBKey* idx = nullptr;
    NBKey* cyc = nullptr;
    bool ok() const { return idx && cyc; }
};

CVError NBEntryCollector::beginStep(Pair& w) {
    if (status_ || !grabbed_) return cverr::kWrongState;
    // The scratch keys are made on first use and then kept, so a long walk does not allocate at
    // each step.
    if (!stepIdx_) stepIdx_ = index_->NewIndexKey();
    if (!stepCyc_) stepCyc_ = index_->NewIndexKey();
    w.idx = stepIdx_.get();
    w.cyc = stepCyc_.get();
    return w.ok() ? 0 : cverr::kNoMemory;
}

// Sets the occurrence walk to the start key. Null means there is no occurrence walk, and the
// callers then use stored items only.
NBCycWalk* NBEntryCollector::placeCursor(const NBKey& start, bool forward) {
    NBCycWalk* cw = walk();
    if (!cw) return nullptr;
    // The cursor goes straight to the first occurrence at or after (the last
    // at or before) the start key by a binary search, so that a walk from a
    // key does not look at every occurrence before it.
    if (!cw->BumpMode()) cw->SetCursorDirection(forward ? 0 : 1);
    CVError e = 0;
    const short at = cw->findClosestItemBasedOnKey(*index_, start, forward ? eGreaterEqual : eLessEqual, &e);
    const int16_t count = int16_t(cw->Table().SortCount());
    // Without a match the cursor goes outside the table on the far side: with 5 occurrences that
    // is 5 going forward and -1 going back, so none is given. After an error it goes to the near
    // end instead, 0 or 4, and the callers drop the occurrences on the wrong side of the start key
    // by comparing.
    if (at >= 0)
        cw->SetCursor(at);
    else if (e)
        cw->SetCursor(forward ? 0 : int16_t(count - 1));
    else
        cw->SetCursor(forward ? count : int16_t(-1));
    return cw;
}

// Moves both sources on by one, gives the lesser key and puts the other item back. On equal keys
// the stored item comes first. With stored keys 5 and 9 and occurrences 5 and 7, the walk gives
// stored 5, occurrence 5, occurrence 7, stored 9.
int32_t NBEntryCollector::getNextUnqualified(NBEntry* entry, NBKey* key, CVError* error) {
    CVError scratch = 0;
    if (!error) error = &scratch;
    Pair w;
    if ((*error = beginStep(w)) != 0) return -1;
    int32_t ir = -1;
    CVError rc = index_->NextItem(w.idx, true, &ir);
    bool atEnd = indexEnd(rc);
    // No record although the index is not at its end is a failure. It is reported and not taken
    // for an exhausted source, which would end the walk early without an error.
    if (!atEnd && ir == -1) return *error = rc ? rc : cverr::kNotFound, -1;
    // If the last item given was an occurrence, stored items with that same key have had their
    // turn already. They are passed over here, or they would appear after the occurrence.
    while (!atEnd && lastFromRecurring_ && w.idx->Compare(*key) == 0) {
        rc = index_->NextItem(w.idx, true, &ir);
        atEnd = indexEnd(rc);
        if (!atEnd && ir == -1) return *error = rc ? rc : cverr::kNotFound, -1;
    }
    *error = 0;
    NBCycWalk* cw = walk();
    CVError cerr = 0;
    const int32_t cr = cw ? cw->NextCyc(*index_, w.cyc, &cerr) : -1;
    if (cr == -1) {
        if (atEnd) return take(entry, key, nullptr, -1, false, error);
        return take(entry, key, w.idx, ir, false, error);
    }
    if (atEnd || w.cyc->Compare(*w.idx) < 0) {
        // The stored item was read but not used; putting it back makes it the candidate of the
        // next step.
        if (!atEnd) index_->PutBackVisible();
        return take(entry, key, w.cyc, cr, true, error);
    }
    // The same for the occurrence that lost the comparison: without the rewind it would be missing
    // from the walk.
    cw->RewindCyc();
    return take(entry, key, w.idx, ir, false, error);
}

// The mirror of getNextUnqualified: it gives the greater key, and on equal keys the occurrence
// before the stored item. The keys of the forward example come back as stored 9, occurrence 7,
// occurrence 5, stored 5.
int32_t NBEntryCollector::getPrevUnqualified(NBEntry* entry, NBKey* key, CVError* error) {
    CVError scratch = 0;
    if (!error) error = &scratch;
    Pair w;
    if ((*error = beginStep(w)) != 0) return -1;
    int32_t ir = -1;
    CVError rc = index_->PrevItem(w.idx, true, &ir);
    // Going backwards, record 0 also counts as the start of the index, and further down as the end
    // of the occurrences.
    const bool atStart = indexEnd(rc) || ir == 0;
    if (!atStart && ir == -1) return *error = rc ? rc : cverr::kNotFound, -1;
    *error = 0;
    NBCycWalk* cw = walk();
    CVError cerr = 0;
    int32_t cr = cw ? cw->PrevCyc(*index_, w.cyc, &cerr) : -1;
    if (cr == 0) cr = -1;
    if (cr != -1) {
        const int c = atStart ? -1 : w.idx->Compare(*w.cyc);
        // On equal keys the occurrence normally goes first. If the last item given was a stored
        // one with this very key, though, the walk is already past the occurrences of that key,
        // and the stored item is taken.
        if (!atStart && (c > 0 || (c == 0 && !lastFromRecurring_ && w.idx->Compare(*key) == 0))) {
            cw->RewindCyc();
            return take(entry, key, w.idx, ir, false, error);
        }
        // Moving forward without asking for a key undoes the step back above, so the unused stored
        // item comes up again next time.
        if (!atStart) index_->NextItem(nullptr, true, &ir);
        return take(entry, key, w.cyc, cr, true, error);
    }
    if (atStart) return take(entry, key, nullptr, -1, false, error);
    return take(entry, key, w.idx, ir, false, error);
}

// Places both sources at the start key and gives the first item at or after it, by the same order
// rule as getNextUnqualified. It also leaves both sources positioned for the steps that follow.
int32_t NBEntryCollector::getFirstUnqualified(NBEntry* entry, NBKey* key, const NBKey& start, CVError* error) {
    CVError scratch = 0;
    if (!error) error = &scratch;
    Pair w;
    if ((*error = beginStep(w)) != 0) return -1;
    NBCycWalk* cw = placeCursor(start, true);
    int32_t ir = -1;
    CVError rc = index_->FindFirstKeyGTorEQ(start, w.idx, true, &ir);
    bool atEnd = indexEnd(rc);
    if (rc && !atEnd) {
        // A real index error ends the attempt with the flag cleared and record -1 in the entry, so
        // that no earlier item passes for the result.
        lastFromRecurring_ = 0;
        *error = rc;
        if (entry) entry->SetRecNum(-1);
        return -1;
    }
    // A stored item equal in its bytes to an occurrence's start key comes
    // before that occurrence in the walk: it is not part of a walk from it.
    while (!atEnd && w.idx->Compare(start) < 0) {
        rc = index_->NextItem(w.idx, true, &ir);
        atEnd = indexEnd(rc);
        if (rc && !atEnd) return *error = rc, -1;
    }
    *error = 0;
    for (;;) {
        CVError cerr = 0;
        const int32_t cr = cw ? cw->NextCyc(*index_, w.cyc, &cerr) : -1;
        if (cr == -1) {
            if (atEnd) {
                // take leaves the flag alone when nothing is found, so it is set here from the
                // start key itself: it tells whether the walk stood on an occurrence.
                lastFromRecurring_ = int16_t(start.IsOccurrence());
                return take(entry, key, nullptr, -1, false, error);
            }
            return take(entry, key, w.idx, ir, false, error);
        }
        // The cursor may stand before the start key, for instance after a failed search in
        // placeCursor; such occurrences are passed over one by one.
        if (w.cyc->Compare(start) < 0) continue;
        if (atEnd || w.cyc->Compare(*w.idx) < 0) {
            // The search has already consumed the stored item, and an occurrence goes before it.
            // One step back lets the next call meet that item again.
            if (!atEnd) index_->PrevItem(nullptr, true, &ir);
            return take(entry, key, w.cyc, cr, true, error);
        }
        cw->RewindCyc();
        return take(entry, key, w.idx, ir, false, error);
    }
}

// Gives the last item at or before the start key, with the backward order of getPrevUnqualified.
int32_t NBEntryCollector::getLastUnqualified(NBEntry* entry, NBKey* key, const NBKey& start, CVError* error) {
    CVError scratch = 0;
    if (!error) error = &scratch;
    Pair w;
    if ((*error = beginStep(w)) != 0) return -1;
    NBCycWalk* cw = placeCursor(start, false);
    int32_t ir = -1;
    CVError rc = index_->FindFirstKeyGTorEQ(start, w.idx, true, &ir);
    // The index can only search upwards, so the walk looks for the first key at or after the start
    // and steps back when that lies beyond it or does not exist. With stored keys 3 and 8 and
    // start 5, the search finds 8 and the step back gives 3; with start 8, the item 8 itself
    // stays.
    if (rc == cverr::kNotFound || (rc == 0 && w.idx->Compare(start) > 0))
        rc = index_->PrevItem(w.idx, true, &ir);
    const bool atStart = indexEnd(rc);
    if (rc && !atStart) {
        lastFromRecurring_ = 0;
        *error = rc;
        if (entry) entry->SetRecNum(-1);
        return -1;
    }
    *error = 0;
    for (;;) {
        CVError cerr = 0;
        int32_t cr = cw ? cw->PrevCyc(*index_, w.cyc, &cerr) : -1;
        if (cr == 0) cr = -1;
        if (cr == -1) {
            if (atStart) {
                lastFromRecurring_ = int16_t(start.IsOccurrence());
                return take(entry, key, nullptr, -1, false, error);
            }
            return take(entry, key, w.idx, ir, false, error);
        }
        const int c = w.cyc->Compare(start);
        // An occurrence whose key equals a stored start key lies after it in the walk's order, so
        // a walk back from that start must not give it. It counts only when the start key is
        // itself an occurrence.
        if (c > 0 || (c == 0 && !start.IsOccurrence())) continue;
        if (atStart || w.cyc->Compare(*w.idx) >= 0) {
            // Undoes the use of the stored item, as in getPrevUnqualified.
            if (!atStart) index_->NextItem(nullptr, true, &ir);
            return take(entry, key, w.cyc, cr, true, error);
        }
        cw->RewindCyc();
        return take(entry, key, w.idx, ir, false, error);
    }
}

// ---- qualified walks ----

int32_t NBEntryCollector::qualifyFrom(int32_t r, bool forward, NBEntry* entry, NBKey* key, eEntryReadFlags flags,
                                      DisplayFailures& failures, CVError* error) {
    // Steps the merged walk in the direction of the call. The lambda overwrites entry, key and
    // error each time, so only the last item survives.
    auto step = [&] {
        return forward ? getNextUnqualified(entry, key, error) : getPrevUnqualified(entry, key, error);
    };
    // Every walk ends: each step moves the merged walk on by one item (an
    // occurrence moved on by the advance mode comes later in the walk).
    for (;;) {
        while (r == -1 && *error == cverr::kDamaged211) r = step();
        if (r == -1) return -1;
        // The end test comes before the read, so no entry is read beyond the last wanted key. take
        // then clears the key and reports "not found".
        if (KeyEndsWalk(*key, forward)) return take(entry, key, nullptr, -1, false, error);
        if (ReadAndQualifyEntry(entry, key, flags, failures)) return r;
        r = step();
    }
}

// Shared body of GetFirstEntry and GetLastEntry. With a start item it begins a block walk: the
// filter is held aside, the first block is selected, and blocks without a qualifying entry are
// passed until one gives an entry or no block is left.
int32_t NBEntryCollector::walkFirstOrLast(bool first, NBEntry* entry, NBKey* key, const NBKey& start,
                                          eEntryReadFlags flags, DisplayFailures& failures, CVError* error,
                                          const CVWhoCatIteratorItem* startItem, CVWhoCatIteratorItem* blockItem,
                                          eWhoCatIteratorDirection direction) {
    CVError scratch = 0;
    if (!error) error = &scratch;
    if (!key || !entry) {
        *error = cverr::kIllegalArgument;
        return -1;
    }
    if (status_ || !grabbed_) {
        *error = cverr::kWrongState;
        return -1;
    }
    blockWalk_ = 0;
    // The start key is copied because later blocks replace it by the extreme value, and the
    // caller's key is const.
    std::unique_ptr<NBKey> work = start.NewKey();
    if (!work) {
        *error = cverr::kNoMemory;
        return -1;
    }
    *work = start;
    if (startItem) {
        const bool cat = startItem->IsCategory();
        if (cat && !savedCat_) {
            // Narrowing to a block overwrites the filter in the access set, so the whole filter is
            // copied first; the block search reads this copy too.
            savedCat_.reset(new (std::nothrow) ST_CAT_ACCESS_INFO(access_->CatFilter()));
            blockWalk_ = savedCat_ != nullptr;
        } else if (!cat && !savedWho_) {
            savedWho_.reset(new (std::nothrow) ST_WHO_ACCESS_INFO(access_->WhoFilter()));
            blockWalk_ = savedWho_ != nullptr;
        }
        if (blockWalk_) {
            // The access set is copied before the first block rebuilds it. If that fails, all the
            // saved state is dropped again, since a saved filter left behind would make the counts
            // and the release take the view for a block walk.
            baseSet_.reset(new (std::nothrow) NBEntrySet(*access_));
            if (!baseSet_ || !baseSet_->Constructed()) {
                savedCat_.reset();
                savedWho_.reset();
                baseSet_.reset();
                blockWalk_ = 0;
                *error = cverr::kNoMemory;
                return -1;
            }
        }
    }
    std::unique_ptr<CVWhoCatIteratorItem> made;
    // A caller who does not want to know the block may pass none; a private item then carries the
    // position from block to block.
    if (blockWalk_ && !blockItem) {
        made.reset(startItem->NewIterator());
        blockItem = made.get();
    }
    bool firstPass = true;
    int32_t r = -1;
    do {
        if (blockWalk_) {
            // The start item chooses the first block only; later passes give null, which means the
            // block after the current one. A failed switch of whatever kind ends the walk as "not
            // found".
            if (switchCatOrAssignee(firstPass ? startItem : nullptr, blockItem, direction)) {
                *error = cverr::kNotFound;
                return -1;
            }
            // The start key applies only in the first block. Each later one is walked from its
            // very beginning going forward, or from its very end going back.
            if (!firstPass) {
                if (first)
                    work->SetToMinValue();
                else
                    work->SetToMaxValue();
            }
        }
        firstPass = false;
        r = first ? getFirstUnqualified(entry, key, *work, error) : getLastUnqualified(entry, key, *work, error);
        r = qualifyFrom(r, first, entry, key, flags, failures, error);
    } while (r == -1 && blockWalk_);
    return r;
}

int32_t NBEntryCollector::GetFirstEntry(NBEntry* entry, NBKey* key, const NBKey& start, eEntryReadFlags flags,
                                        DisplayFailures& failures, CVError* error,
                                        const CVWhoCatIteratorItem* startItem, CVWhoCatIteratorItem* blockItem,
                                        eWhoCatIteratorDirection direction) {
    return walkFirstOrLast(true, entry, key, start, flags, failures, error, startItem, blockItem, direction);
}

int32_t NBEntryCollector::GetLastEntry(NBEntry* entry, NBKey* key, const NBKey& start, eEntryReadFlags flags,
                                       DisplayFailures& failures, CVError* error,
                                       const CVWhoCatIteratorItem* startItem, CVWhoCatIteratorItem* blockItem,
                                       eWhoCatIteratorDirection direction) {
    return walkFirstOrLast(false, entry, key, start, flags, failures, error, startItem, blockItem, direction);
}

// Shared body of GetNextEntry and GetPrevEntry. It steps within the current block and, once that
// is exhausted, enters the following blocks until one gives an entry.
int32_t NBEntryCollector::walkOn(bool forward, NBEntry* entry, NBKey* key, eEntryReadFlags flags,
                                 DisplayFailures& failures, CVError* error, CVWhoCatIteratorItem* blockItem,
                                 eWhoCatIteratorDirection direction) {
    CVError scratch = 0;
    if (!error) error = &scratch;
    if (!key || !entry) {
        *error = cverr::kIllegalArgument;
        return -1;
    }
    if (status_ || !grabbed_) {
        *error = cverr::kWrongState;
        return -1;
    }
    int32_t r = forward ? getNextUnqualified(entry, key, error) : getPrevUnqualified(entry, key, error);
    r = qualifyFrom(r, forward, entry, key, flags, failures, error);
    std::unique_ptr<CVWhoCatIteratorItem> made;
    // Without an item from the caller, the walk resumes from its own record of the current block.
    // This copy is made only when the block has run out, so ordinary steps do not pay for it.
    if (r == -1 && blockWalk_ && !blockItem && curBlockItem_) {
        made.reset(curBlockItem_->NewIterator());
        *made = *curBlockItem_;
        blockItem = made.get();
    }
    while (r == -1 && blockWalk_ && blockItem) {
        if (switchCatOrAssignee(nullptr, blockItem, direction)) {
            *error = cverr::kNotFound;
            return -1;
        }
        // The old key belongs to the block just left, so the new block is entered by a fresh key
        // at its extreme value.
        std::unique_ptr<NBKey> work = key->NewKey();
        if (!work) {
            *error = cverr::kNoMemory;
            return -1;
        }
        if (forward)
            work->SetToMinValue();
        else
            work->SetToMaxValue();
        r = forward ? getFirstUnqualified(entry, key, *work, error) : getLastUnqualified(entry, key, *work, error);
        r = qualifyFrom(r, forward, entry, key, flags, failures, error);
    }
    return r;
}

int32_t NBEntryCollector::GetNextEntry(NBEntry* entry, NBKey* key, eEntryReadFlags flags,
                                       DisplayFailures& failures, CVError* error, CVWhoCatIteratorItem* blockItem,
                                       eWhoCatIteratorDirection direction) {
    return walkOn(true, entry, key, flags, failures, error, blockItem, direction);
}

int32_t NBEntryCollector::GetPrevEntry(NBEntry* entry, NBKey* key, eEntryReadFlags flags,
                                       DisplayFailures& failures, CVError* error, CVWhoCatIteratorItem* blockItem,
                                       eWhoCatIteratorDirection direction) {
    return walkOn(false, entry, key, flags, failures, error, blockItem, direction);
}

// ---- the tests ----

int NBEntryCollector::DoesKeyQualify(const NBKey&, int32_t) { return 1; }
// No key ends the walk here, so it runs until both sources are exhausted.
int NBEntryCollector::KeyEndsWalk(const NBKey&, int) { return 0; }
int NBEntryCollector::DoesEmailQualify(NBEntry*) { return 1; }

int NBEntryCollector::DoesTypeQualify(NBEntry* entry) {
    const stEntryFixedInfo* f = entry ? entry->Fixed() : nullptr;
    // The type is used as a bit number, so it must lie in 0 to 7. A mask of 5 (binary 101) lets
    // types 0 and 2 pass.
    if (!f || f->type < 0 || f->type > 7) return 0;
    return (access_->entryTypeMask >> f->type) & 1;
}

int NBEntryCollector::DoesPriorityQualify(NBEntry* entry) {
    const stEntryFixedInfo* f = entry->Fixed();
    // The priority is read from the task part of the entry, which is used for types 1 and 2 only;
    // other types pass untested.
    if (!f || (f->type != 1 && f->type != 2)) return 1;
    const int16_t p = f->perType.task.priority;
    // Smaller numbers are higher priorities, and -1 switches a limit off. With highPriority 2 and
    // lowPriority 4, the values 2, 3 and 4 pass.
    if (access_->highPriority != -1 && p < access_->highPriority) return 0;
    if (access_->lowPriority != -1 && p > access_->lowPriority) return 0;
    return 1;
}

int NBEntryCollector::matchBitStrs(const unsigned char* entryBits, const unsigned char* selection, short mode,
                                   short length, short test) {
    if (Bit_str_match(entryBits, selection, mode, static_cast<unsigned short>(length))) return 1;
    // Test 2 also accepts an entry with no bit at all. It looks at 128 bytes whatever the length
    // argument says, so entryBits must be that long.
    if (test == 2 && !anyBit(entryBits, 128)) return 1;
    return 0;
}

// Gives the selection with the groups of each selected name added, so that an entry assigned to a
// group is found through one of its members. The result lies in a member buffer and holds until
// the next call with another filter or the release of the index.
const unsigned char* NBEntryCollector::widenedWho(const ST_WHO_ACCESS_INFO& filter) {
    // This is asked for each entry tested, while the group lookups depend on the filter alone, so
    // the result is reused as long as the filter's bytes are the same.
    if (widenedValid_ && std::memcmp(&widenedFor_, &filter, sizeof filter) == 0) return widened_;
    std::memcpy(widened_, filter.first, sizeof widened_);
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    auto widen = [&](unsigned short type, WhoPart names, WhoPart groups, unsigned genericGroups) {
        for (unsigned k = 0; k < names.bytes * 8; ++k) {
            if (!WcBit(filter.first + names.offset, k)) continue;
            st_generic_selected g{};
            // A name whose groups cannot be looked up adds none; its own bit stays in the
            // selection.
            if (mgr.GetNameGroupBits(type, static_cast<short>(k), &g, 0)) continue;
            const unsigned char* bits = reinterpret_cast<const unsigned char*>(&g);
            // The lookup answers in the layout of a category string, with the groups at bytes 30
            // and 122. They go into the who layout at bytes 8 and 100.
            for (unsigned b = 0; b < groups.bytes; ++b) widened_[groups.offset + b] |= bits[genericGroups + b];
        }
    };
    widen(wct::kPWhoNames, kWhoPNames, kWhoPGroups, kCatPGroups.offset);
    widen(wct::kSWhoNames, kWhoSNames, kWhoSGroups, kCatSGroups.offset);
    widenedFor_ = filter;
    widenedValid_ = true;
    return widened_;
}

// Tests the entry's assignees against the who filter. An entry without display information fails,
// as there is nothing to compare.
int NBEntryCollector::DoesWhoQualify(NBEntry* entry) {
    const stEntryDisplayInfo* d = entry ? entry->Display() : nullptr;
    if (!d) return 0;
    const ST_WHO_ACCESS_INFO& f = access_->WhoFilter();
    if (f.kind == 4 && !restrictedNormalView()) return 1;
    const unsigned char* who = reinterpret_cast<const unsigned char*>(&d->bits.who);
    // Except for the all-of mode 1, one match with the widened selection decides, and mode 2 turns
    // the answer round: none of the selected may be present.
    if (f.firstMode != 1) {
        const int m = Bit_str_match(who, widenedWho(f), 0, 106);
        return f.firstMode == 2 ? !m : m;
    }
    // All of: every selected name directly or through one of its groups,
    // then every selected group.
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    // Each name is tested by itself. With the groups of all names thrown together, as in
    // widenedWho, a match for one name would stand in for the others.
    auto eachName = [&](unsigned short type, WhoPart names, unsigned genericName) {
        for (unsigned k = 0; k < names.bytes * 8; ++k) {
            if (!WcBit(f.first + names.offset, k)) continue;
            st_generic_selected g{};
            if (mgr.GetNameGroupBits(type, static_cast<short>(k), &g, 0)) return false;
            unsigned char* bits = reinterpret_cast<unsigned char*>(&g);
            // The name's own bit joins its groups, so either will do. Name 10 is bit 2 of byte 1,
            // since 10 / 8 = 1 and 10 % 8 = 2.
            bits[genericName + k / 8] |= static_cast<unsigned char>(1u << (k % 8));
            unsigned char one[106];
            // The four parts move from the category layout to the who layout, which together fill
            // the 106 bytes of the local buffer.
            std::memcpy(one + kWhoPNames.offset, bits + kCatPNames.offset, 8);
            std::memcpy(one + kWhoPGroups.offset, bits + kCatPGroups.offset, 2);
            std::memcpy(one + kWhoSNames.offset, bits + kCatSNames.offset, 90);
            std::memcpy(one + kWhoSGroups.offset, bits + kCatSGroups.offset, 6);
            if (!Bit_str_match(who, one, 0, 106)) return false;
        }
        return true;
    };
    if (!eachName(wct::kPWhoNames, kWhoPNames, kCatPNames.offset)) return 0;
    if (!eachName(wct::kSWhoNames, kWhoSNames, kCatSNames.offset)) return 0;
    unsigned char groups[106];
    // The names have been tested already, directly or through a group. Their bits are cleared so
    // that the final all-of match asks for the selected groups only.
    std::memcpy(groups, f.first, sizeof groups);
    std::memset(groups + kWhoPNames.offset, 0, kWhoPNames.bytes);
    std::memset(groups + kWhoSNames.offset, 0, kWhoSNames.bytes);
    return Bit_str_match(who, groups, 1, 106);
}

int NBEntryCollector::DoesCategoryQualify(NBEntry* entry) {
    const stEntryDisplayInfo* d = entry ? entry->Display() : nullptr;
    const stEntryFixedInfo* fx = entry ? entry->Fixed() : nullptr;
    if (!d || !fx) return 0;
    const ST_CAT_ACCESS_INFO& f = access_->CatFilter();
    // A personal category counts only on the current user's own entries.
    unsigned char bits[128];
    // A copy is worked on because the personal bits may be cleared below, and the entry's own data
    // must stay as it is.
    std::memcpy(bits, &d->bits.cat, sizeof bits);
    const bool own = fx->Owner() == uint16_t(currentUser());
    if (!own) std::memset(bits, 0, kCatPNames.bytes + kCatPGroups.bytes);
    int match;
    // A filter of kind 1 compares with the selected categories in its own mode. For other kinds
    // the shown categories are compared, and there an entry without category passes at once.
    if (f.kind == 1) {
        match = matchBitStrs(bits, f.first, f.firstMode, 128, 1);
    } else {
        st_selected_cat shown{};
        db_->GetWhoCatMgr().GetFlippedHiddenCatBits(&shown);
        match = matchBitStrs(bits, reinterpret_cast<const unsigned char*>(&shown), 0, 128, 2);
    }
    if (match) return 1;
    if (f.kind != 2 && (anyBit(f.first, 128) || anyBit(f.second, 128))) {
        CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
        int32_t items = 0;
        // Counts the categories and groups in use over all four lists; a list without a body adds
        // nothing. If 12 are in use and the any-of filter has 12 bits set, nothing is excluded,
        // and entries without category may pass as well.
        for (unsigned short t : {wct::kPCatNames, wct::kPCatGroups, wct::kSCatNames, wct::kSCatGroups}) {
            CVWhoCatList* l = mgr.List(t);
            if (l && l->HasBody()) items += Num_bits_set(l->InUseBits(), l->Layout().inUseBytes);
        }
        const bool everything = f.combination == 11 && f.firstMode == 0 && Num_bits_set(f.first, 128) == items;
        if (!everything) return 0;
    }
    // An entry without category passes.
    return !anyBit(bits, 128);
}

// All six tests run even after one has failed, so that the failure list receives each reason that
// applies. An entry that fails also leaves the view, so it is no longer counted.
int NBEntryCollector::DoesEntryQualify(NBEntry* entry, DisplayFailures& failures) {
    const int who = DoesWhoQualify(entry);
    const int cat = DoesCategoryQualify(entry);
    const int mail = DoesEmailQualify(entry);
    const int read = entry->UserCanRead() ? 1 : 0;
    const int type = DoesTypeQualify(entry);
    const int prio = DoesPriorityQualify(entry);
    if (who && cat && mail && read && type && prio) return 1;
    const int32_t rec = entry->RecNum();
    // A failed type test has no reason of its own: the entry only leaves.
    if (!who) failures.AddFailure(rec, collectfail::kWho);
    if (!cat) failures.AddFailure(rec, collectfail::kCategory);
    if (!mail) failures.AddFailure(rec, collectfail::kEmail);
    if (!read) failures.AddFailure(rec, collectfail::kRights);
    if (!prio) failures.AddFailure(rec, collectfail::kPriority);
    leaveView(entry);
    return 0;
}

void NBEntryCollector::leaveView(NBEntry* entry) {
    const int32_t rec = entry->RecNum();
    // With no access set attached to the index there are no visible counts to keep in step, and
    // taking the record out of the set is enough.
    if (!grabbed_ || !index_->AttachedAccess()) {
        access_->RemoveFromAccess(rec);
        return;
    }
    const CVWhoCatItem* block = blockWalk_ ? curBlockItem_.get() : nullptr;
    // During a walk the key of the item at hand is known and used as it is. Outside one it is
    // built from the entry below, which needs both its fixed and its display information.
    if (qualifyingKey_) {
        RemoveKeyFromCount(*qualifyingKey_, rec, block);
        return;
    }
    std::unique_ptr<NBKey> k = index_->NewIndexKey();
    if (!k || !entry->Fixed() || !entry->Display()) {
        access_->RemoveFromAccess(rec);
        return;
    }
    k->BuildFromEntry(*entry->Fixed(), *entry->Display());
    RemoveKeyFromCount(*k, rec, block);
}

int NBEntryCollector::ReadAndQualifyEntry(NBEntry* entry, NBKey* key, eEntryReadFlags flags,
                                          DisplayFailures& failures) {
    const int32_t rec = entry->RecNum();
    // The key test needs no read, so it goes first and spares the access to the record.
    if (!DoesKeyQualify(*key, rec)) return 0;
    // With no read flags the key alone decides: the entry is neither read nor tested against the
    // filters.
    if (flags == 0) return 1;
    struct Keep {
        // The destructor clears the key pointer on each way out of the method. The key belongs to
        // the caller, and leaveView would otherwise use it after it has gone.
        const NBKey*& slot;
        ~Keep() { slot = nullptr; }
    } keep{qualifyingKey_};
    qualifyingKey_ = key;
    if (const CVError rc = entry->Read(rec, flags, eEntryNoLock, 0, 1)) {
        // The number is set again after a failed read, so that the entry still names the record
        // the walk stands on.
        entry->SetRecNum(rec);
        // Held by another workstation for a moment: not shown this time,
        // and not taken out of the view for good.
        if (rc == cverr::kInUse) return 0;
        // Gone meanwhile (or unreadable): not shown, so not counted.
        if (grabbed_ && index_->AttachedAccess())
            RemoveKeyFromCount(*key, rec, blockWalk_ ? curBlockItem_.get() : nullptr);
        else
            access_->RemoveFromAccess(rec);
        return 0;
    }
    const stEntryFixedInfo* f = entry->Fixed();
    // Only after the read is it known whether the entry has a recurrence slot. For an item that
    // came from the occurrence walk, the advance is offered before the filters are tested, with
    // Sunday as the week start when there is no listener.
    if (lastFromRecurring_ && f && f->cycSlot != -1) {
        if (NBCycWalk* w = walk()) {
            CVDBListener* l = db_->GetListener();
            w->Bump(l ? l->GetWeekStart() : eWeekStartSunday, short(db_->MasterInfo().QuarterStart()));
        }
    }
    return DoesEntryQualify(entry, failures);
}

// ---- counts and positions ----

void NBEntryCollector::removeKeyFromIndexCount(const NBKey& key, int32_t record) {
    // Changes the index's counts only. The block rows are left alone, unlike in
    // RemoveKeyFromCount.
    if (grabbed_ && index_->AttachedAccess()) index_->RemoveKeyFromCount(key, record);
}

// Takes one item out of the totals. Inside a block the row, the access snapshot and the index all
// go down together; the membership test must come before the removal, while the record is still in
// the set. With a snapshot of 40 and 40 records in the set, both become 39 and still agree.
CVError NBEntryCollector::RemoveKeyFromCount(const NBKey& key, int32_t record, const CVWhoCatItem* blockItem) {
    if (status_) return cverr::kWrongState;
    if (!blockItem) {
        if (!grabbed_ || !index_->AttachedAccess()) return access_->RemoveFromAccess(record);
        return index_->RemoveKeyFromCount(key, record);
    }
    if (NBKeyCountTable::Row* row = counts_.Find(blockItem->Type(), blockItem->Index())) {
        // The row stops at 0, since a negative count would shift the positions of all blocks after
        // it.
        if (row->count > 0) --row->count;
    } else {
        trace(cverr::kWrongState, __LINE__);
    }
    // The counts took the entry out already: the access set it leaves is
    // still the one they were counted for, and the next block switch does
    // not count every block again for it.
    if (access_->IsMember(record) && counts_.accessSnapshot != 0xFFFFFFFFu && counts_.accessSnapshot > 0)
        --counts_.accessSnapshot;
    // The index's own count follows, so that positions within the block
    // agree with the row.
    if (grabbed_ && index_->AttachedAccess()) return index_->RemoveKeyFromCount(key, record);
    return access_->RemoveFromAccess(record);
}

int32_t NBEntryCollector::NumKeysInAccess() const {
    if (status_) return 0;
    // In a block walk the total is the sum over the blocks, so an entry that fits two blocks
    // counts twice, just as it is walked twice.
    if (blockWalk_ || savedCat_ || savedWho_) return counts_.Total();
    return visibleTotal();
}

int32_t NBEntryCollector::visibleTotal() const {
    if (!grabbed_) return 0;
    if (index_->KeepsVisibleCounts()) return int32_t(index_->VisibleCount());
    // An index that keeps no counts (no page map, or every page visible)
    // counts its visible items from its pages: the position of the
    // greatest key.
    std::unique_ptr<NBKey> max = index_->NewIndexKey();
    if (!max) return 0;
    max->SetToMaxValue();
    int found = 0;
    int32_t position = 0;
    // An error gives 0, the same as an empty view.
    return index_->GetPositionOfKey(*max, &found, &position) ? 0 : position;
}

// Positions start at 1. With a block item given, the position runs over all counted blocks, and
// the item is filled in with the block it falls into.
CVError NBEntryCollector::GetKeyAtPosition(int32_t position, NBKey* key, int32_t* record, int reversed,
                                           CVWhoCatIteratorItem* blockItem) {
    int32_t dummy = -1;
    if (!record) record = &dummy;
    *record = -1;
    if (status_ || !grabbed_) return cverr::kWrongState;
    if (!blockItem) {
        if (!reversed) return index_->GetKeyAtPosition(position, key, record);
        const int32_t n = visibleTotal();
        if (position < 1 || position > n) return cverr::kIllegalArgument;
        // Counting from the other end: with 10 visible items, position 3 becomes 10 - 3 + 1 = 8.
        return index_->GetKeyAtPosition(n - position + 1, key, record);
    }
    // A block question needs the counted blocks.
    if (counts_.rows.empty() || position < 1) return cverr::kNotFound;
    int32_t before = 0;
    size_t b = 0;
    // Looks for the block holding the position. With rows of 3, 0 and 4 and position 5, the first
    // two are passed with 3 items before, and the third block holds it at place 2. The last row is
    // taken without a test, so a position beyond the end is caught only by the range check further
    // down.
    for (; b + 1 < counts_.rows.size(); ++b) {
        if (before + counts_.rows[b].count >= position) break;
        before += counts_.rows[b].count;
    }
    // The row is copied, because the switch below may add a row and move the table.
    const NBKeyCountTable::Row row = counts_.rows[b];
    blockItem->SetType(row.type);
    blockItem->SetIndex(row.index);
    db_->GetWhoCatMgr().FillOutName(blockItem);
    // Switching narrows a filter, so both are kept and put back before the result is looked at; an
    // error leaves them restored too.
    const ST_CAT_ACCESS_INFO keptCat = access_->CatFilter();
    const ST_WHO_ACCESS_INFO keptWho = access_->WhoFilter();
    CVError rc = switchToBlock(*blockItem);
    access_->CatFilter() = keptCat;
    access_->WhoFilter() = keptWho;
    if (rc) return rc;
    const int32_t within = position - before;
    // The count is read again since the switch has just counted this block anew.
    const int32_t n = counts_.Find(row.type, row.index) ? counts_.Find(row.type, row.index)->count : 0;
    if (within > n) return cverr::kIllegalArgument;
    return index_->GetKeyAtPosition(reversed ? n - within + 1 : within, key, record);
}

CVError NBEntryCollector::GetPositionOfKey(const NBKey& key, int* found, int32_t* position, int reversed,
                                           const CVWhoCatIteratorItem* blockItem) {
    int f0 = 0;
    int32_t p0 = 0;
    if (!found) found = &f0;
    if (!position) position = &p0;
    *found = 0;
    *position = -1;
    if (status_ || !grabbed_) return cverr::kWrongState;
    // A block item with an empty name is treated as no block, and the position is that among all
    // visible items.
    if (!blockItem || blockItem->Name()[0] == 0) {
        CVError rc = index_->GetPositionOfKey(key, found, position);
        if (!rc && reversed) *position = visibleTotal() - *position + 1;
        return rc;
    }
    int32_t before = 0;
    const NBKeyCountTable::Row* row = nullptr;
    for (const NBKeyCountTable::Row& r : counts_.rows) {
        if (r.type == blockItem->Type() && r.index == blockItem->Index()) {
            row = &r;
            break;
        }
        before += r.count;
    }
    if (!row) return cverr::kNotFound;
    // Type and index are copied out, because row may point to moved memory once the switch has
    // written to the table.
    const uint16_t type = row->type;
    const int16_t index = row->index;
    const ST_CAT_ACCESS_INFO keptCat = access_->CatFilter();
    const ST_WHO_ACCESS_INFO keptWho = access_->WhoFilter();
    CVError rc = switchToBlock(*blockItem);
    int32_t q = 0;
    if (!rc) rc = index_->GetPositionOfKey(key, found, &q);
    access_->CatFilter() = keptCat;
    access_->WhoFilter() = keptWho;
    if (rc) return rc;
    const NBKeyCountTable::Row* now = counts_.Find(type, index);
    const int32_t n = now ? now->count : 0;
    // Reversing turns the order inside the block only; the blocks before it still count from the
    // front. With rows of 3 and 4, the second key of the second block gives 4 - 2 + 1 = 3, and 3 +
    // 3 = 6. GetKeyAtPosition turns 6 back into that key.
    if (reversed) q = n - q + 1;
    *position = q + before;
    return 0;
}

// ---- blocks ----

CVError NBEntryCollector::switchToBlock(const CVWhoCatItem& item) {
    // Refused unless a filter has been held aside: without the copy, ReleaseIndex could not undo
    // the narrowing.
    if (!blockWalk_ && !savedCat_ && !savedWho_) return cverr::kWrongState;
    // The filter of the item's kind narrowed to the item (temporarily, so
    // that nothing is stored), and the access set built again from it and
    // the other filter's stored set.
    access_->SetWCTo(item);
    CVTaskFeedbackProtocol quiet(0, 0);
    // Only the side that was narrowed is selected anew; the other filter keeps its stored result.
    const short type = item.IsCategory() ? NBAccessMgr::kBuildCatSelection : NBAccessMgr::kBuildWhoSelection;
    CVError rc = access_->BuildAccess(type, 1, nullptr, quiet);
    access_->temporaryFilter = 0;
    // The index has to take over the new access set before anything is counted, or the row would
    // get the size of the previous block.
    if (!rc) rc = index_->buildIndexWithAccessInfo();
    if (rc) return rc;
    // The rebuilt set is recorded as the known state, so the next switch does not mistake this
    // narrowing for a change in the data and count all blocks again.
    counts_.serialSnapshot = index_->GetSerialNum();
    counts_.accessSnapshot = uint32_t(access_->NumInAccess());
    NBKeyCountTable::Row* row = counts_.Put(item.Type(), item.Index());
    if (!row) return cverr::kNoMemory;
    row->count = visibleTotal();
    return 0;
}

// Gives the number of blocks the saved filter leads to. It sizes the key-count table and the
// progress display, and a change in it makes the counts stale. Without a saved filter it is 0.
int32_t NBEntryCollector::numItemsInSearch() const {
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    auto existing = [&](std::initializer_list<unsigned short> types) {
        int32_t n = 0;
        for (unsigned short t : types) {
            CVWhoCatList* l = mgr.List(t);
            if (l && l->HasBody()) n += Num_bits_set(l->InUseBits(), l->Layout().inUseBytes);
        }
        return n;
    };
    if (savedCat_) {
        const ST_CAT_ACCESS_INFO& f = *savedCat_;
        const int32_t all = existing({wct::kPCatNames, wct::kPCatGroups, wct::kSCatNames, wct::kSCatGroups});
        int32_t n = Num_bits_set(f.first, 128);
        if (f.kind == 2) {
            st_selected_cat shown{};
            mgr.GetFlippedHiddenCatBits(&shown);
            n = Num_bits_set(reinterpret_cast<const unsigned char*>(&shown), 128);
        } else if (f.kind == 1 && f.firstMode == 2) {
            // A none-of filter walks the items that are not selected: with 20 in use and 5
            // selected there are 15 blocks.
            n = all - n;
        }
        // Entries without category form one more block when the filter lets them in. If all 12
        // categories in use are selected in mode 0, there are 13 blocks.
        const bool none = f.kind == 2 || n == 0 || (f.firstMode == 0 && Num_bits_set(f.first, 128) == all);
        return none ? n + 1 : n;
    }
    if (savedWho_) {
        const ST_WHO_ACCESS_INFO& f = *savedWho_;
        // Assignees have no extra block for entries without one, so the selected bits are the
        // count, or their complement in none-of mode.
        int32_t n = Num_bits_set(f.first, 106);
        if (f.kind == 3 && f.firstMode == 2)
            n = existing({wct::kPWhoNames, wct::kPWhoGroups, wct::kSWhoNames, wct::kSWhoGroups}) - n;
        return n;
    }
    return 0;
}

// Finds a block of the saved filter, either at or next to a start item or, with next set, the one
// after the item already in out. In the second case startItem is not used and may be null.
CVError NBEntryCollector::findBlockItem(const CVWhoCatIteratorItem* startItem, CVWhoCatIteratorItem* out,
                                        eWhoCatIteratorDirection direction, bool next) {
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    if (savedCat_) {
        const ST_CAT_ACCESS_INFO& f = *savedCat_;
        st_selected_cat sel{};
        if (f.kind == 2)
            mgr.GetFlippedHiddenCatBits(&sel);
        else
            std::memcpy(&sel, f.first, sizeof sel);
        int32_t all = 0;
        for (unsigned short t : {wct::kPCatNames, wct::kPCatGroups, wct::kSCatNames, wct::kSCatGroups}) {
            CVWhoCatList* l = mgr.List(t);
            if (l && l->HasBody()) all += Num_bits_set(l->InUseBits(), l->Layout().inUseBytes);
        }
        const int32_t picked = Num_bits_set(reinterpret_cast<const unsigned char*>(&sel), 128);
        // Adds the block of entries without category when the filter shows them: no selection, a
        // full one in mode 0, or kind 2.
        const int withNone = f.kind == 2 || picked == 0 || (f.firstMode == 0 && picked == all);
        // The blocks of a none-of filter are the items not selected.
        if (f.kind == 1 && f.firstMode == 2) {
            unsigned char* b = reinterpret_cast<unsigned char*>(&sel);
            for (unsigned i = 0; i < sizeof sel; ++i) b[i] = uint8_t(~b[i]);
        }
        if (next) return mgr.GetNextCategory(out, sel, withNone);
        // The direction decides which neighbour is taken when the start item is not itself a
        // block: the one after it going forward, the one before it going back.
        return mgr.GetFirstCategory(*startItem, out, direction == eWhoCatForward ? eGreaterEqual : eLessEqual, sel,
                                    withNone);
    }
    if (savedWho_) {
        const ST_WHO_ACCESS_INFO& f = *savedWho_;
        st_selected_who sel{};
        std::memcpy(&sel, f.first, sizeof sel);
        if (f.kind == 3 && f.firstMode == 2) {
            unsigned char* b = reinterpret_cast<unsigned char*>(&sel);
            for (unsigned i = 0; i < sizeof sel; ++i) b[i] = uint8_t(~b[i]);
        }
        if (next) return mgr.GetNextAssignee(out, sel);
        return mgr.GetFirstAssignee(*startItem, out, direction == eWhoCatForward ? eGreaterEqual : eLessEqual, sel);
    }
    return cverr::kNotFound;
}

void NBEntryCollector::keepCurrentItem(const CVWhoCatIteratorItem& item) {
    // The current item changes its class with the kind of filter, so one of the wrong kind is
    // replaced by a new object. If that cannot be made, no current block is recorded.
    if (!curBlockItem_ || curBlockItem_->IsCategory() != item.IsCategory()) {
        curBlockItem_.reset(item.NewIterator());
        if (!curBlockItem_) return;
    }
    curBlockItem_->SetType(item.Type());
    curBlockItem_->SetIndex(item.Index());
    curBlockItem_->SetName(item.Name());
}

// Moves the walk to a block: it finds the item, counts all blocks first if the known counts are
// stale, and then narrows the view to the item. The counting calls this same method for each
// block, with counts_.counting set so that the inner calls do not start a count of their own.
CVError NBEntryCollector::switchCatOrAssignee(const CVWhoCatIteratorItem* startItem,
                                              CVWhoCatIteratorItem* blockItem,
                                              eWhoCatIteratorDirection direction) {
    if (status_ || !blockItem || (!savedCat_ && !savedWho_)) return cverr::kNotFound;
    // Counts made for categories say nothing about assignees, nor the other way round, so a change
    // of kind voids the snapshots and forces a new count.
    if (curBlockItem_ && curBlockItem_->IsCategory() != blockItem->IsCategory()) {
        counts_.accessSnapshot = counts_.serialSnapshot = 0xFFFFFFFFu;
    }
    // The filter still holds the block just left; each switch starts again from the full one.
    if (savedCat_) access_->CatFilter() = *savedCat_;
    if (savedWho_) access_->WhoFilter() = *savedWho_;
    CVError rc;
    if (startItem) {
        rc = findBlockItem(startItem, blockItem, direction, false);
    } else {
        // The item after the current block item in the walk's direction.
        std::unique_ptr<CVWhoCatIteratorItem> from(blockItem->NewIterator());
        if (!from) return cverr::kNoMemory;
        // The walk's own record of the last block is preferred to the caller's item, which may
        // have been changed in between.
        const CVWhoCatIteratorItem& cur = curBlockItem_ ? *curBlockItem_ : *blockItem;
        from->SetType(cur.Type());
        from->SetIndex(cur.Index());
        // A maximal item is marked as such and not by its name, so copying the name would lose its
        // place at the end.
        if (cur.IsMaxName())
            from->Maximize();
        else
            from->SetName(cur.Name());
        rc = findBlockItem(from.get(), blockItem, direction, false);
        // At or after gives the current item again: one more.
        if (!rc && blockItem->Type() == cur.Type() && blockItem->Index() == cur.Index())
            rc = findBlockItem(nullptr, blockItem, direction, true);
    }
    // All failures of the search come back as "not found", which the walks read as no further
    // block.
    if (rc) return cverr::kNotFound;

    if (!counts_.counting) {
        const int32_t items = numItemsInSearch();
        // The counts hold only while the index serial number, the size of the access set and the
        // number of blocks are all as recorded. If one differs, the blocks are counted again.
        if (counts_.serialSnapshot != index_->GetSerialNum() ||
            counts_.accessSnapshot != uint32_t(access_->NumInAccess()) || counts_.capacity != items) {
            counts_.rows.clear();
            // The number is limited to 0 to 65535 before it goes into the 16-bit field. A larger
            // one would wrap round and reserve too little.
            counts_.capacity = static_cast<uint16_t>(std::max<int32_t>(0, std::min<int32_t>(items, 0xFFFF)));
            try {
                counts_.rows.reserve(counts_.capacity);
            } catch (const std::bad_alloc&) {
                return cverr::kNoMemory;
            }
            // Three items are needed: one keeps the block asked for, one marks the place to count
            // from, and one moves through the blocks.
            std::unique_ptr<CVWhoCatIteratorItem> kept(blockItem->NewIterator());
            std::unique_ptr<CVWhoCatIteratorItem> counting(blockItem->NewIterator());
            std::unique_ptr<CVWhoCatIteratorItem> workItem(blockItem->NewIterator());
            if (kept && counting && workItem) {
                *kept = *blockItem;
                kept->SetName(blockItem->Name());
                // Counting starts at the lowest item and goes forward whatever the walk's
                // direction, so the rows stand in block order and can be added up for positions.
                counting->Minimize();
                counts_.counting = 1;
                ++counts_.countings;
                CVDBListener* l = db_->GetListener();
                if (l) l->ProgressBegin(items);
                long k = 0;
                // The first call enters the first block and the others take the next one. Each
                // switch writes its row itself, so the loop body has only the progress to report.
                for (CVError s = switchCatOrAssignee(counting.get(), workItem.get(), eWhoCatForward); s == 0;
                     s = switchCatOrAssignee(nullptr, workItem.get(), eWhoCatForward)) {
                    if (l) l->ProgressStep(++k, items);
                }
                if (l) l->ProgressEnd();
                counts_.counting = 0;
                // Counting leaves the filter narrowed to the last block, so the full one is put
                // back before the block asked for is selected.
                if (savedCat_) access_->CatFilter() = *savedCat_;
                if (savedWho_) access_->WhoFilter() = *savedWho_;
                *blockItem = *kept;
                blockItem->SetName(kept->Name());
                // The maximal state is restored after the name, since setting the name comes last
                // in the copy.
                if (kept->IsMaxName()) blockItem->Maximize();
            }
        }
    }
    // This has to follow the counting, which leaves the access set and the index on another block.
    // It also brings the snapshots up to date for the block now shown.
    if ((rc = switchToBlock(*blockItem)) != 0) return rc;
    // Recorded only after a successful switch, so that the current item names the block the index
    // really shows.
    keepCurrentItem(*blockItem);
    return 0;
}
