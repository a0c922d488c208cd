#include "db/storage/indexmgr.h"

#include <atomic>
#include <cstring>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/opjournal.h"
#include "db/storage/entryset.h"
#include "db/storage/indexes.h"
#include "os/cvfile.h"
#include "db/storage/lebytes.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"

namespace {

constexpr const char* kSource = "indexmgr";

CVError note(CVError rc, int line) {
    if (rc) CVDBErrorInfo().Set(rc, kSource, line);
    return rc;
}

void trace(NBDatabase& db, CVError rc, int line) {
    if (CVErrorMgr* errors = db.GetErrorMgr()) errors->Trace(rc, kSource, line, 0);
}

// The access set's membership, as NBEntrySet::IsMember answers it, for a
// walk's scan over a page: each section looked at once per scan, so that
// an item is one bit tested in place when its section is in memory (an
// empty section none); a section not in memory, or a record number past the
// set's range, is asked of the set.
class MemberTest {
public:
    explicit MemberTest(NBEntrySet& set) : set_(&set) {
        for (int s = 0; s < kEntrySetSections; ++s) {
            const NBBitStrSection* section = set.Constructed() ? set.Section(s) : nullptr;
            if (!section) continue;
            if (section->Count() == 0)
                kind_[s] = kEmpty;
            else if ((bits_[s] = section->Resident()) != nullptr)
                kind_[s] = kInMemory;
        }
    }
    bool operator()(int32_t record) const {
        if (record >= 0 && record < kEntrySetMembers) {
            const int s = record >> 16;
            if (kind_[s] == kEmpty) return false;
            if (kind_[s] == kInMemory) {
                const unsigned bit = static_cast<unsigned>(record) & 0xFFFF;
                return (bits_[s][bit >> 3] >> (bit & 7)) & 1;
            }
        }
        return set_->IsMember(record) != 0;
    }

private:
    enum : uint8_t { kAsk, kEmpty, kInMemory };
    NBEntrySet* set_;
    const unsigned char* bits_[kEntrySetSections] = {};
    uint8_t kind_[kEntrySetSections] = {};
};

// Header records written by this process (any index, any database): a cache
// found current before the last of them may be stale.
std::atomic<uint32_t> g_headerWrites{0};

// Damaged-data codes of the record layers that mean the index itself is damaged.
CVError asDamaged(CVError rc) {
    return rc == cverr::kIllegalArgument || rc == cverr::kBufferTooSmall ? cverr::kDamaged208 : rc;
}

// The files one change of an index writes (its pages and header, its page
// map) are committed once each at its end, before the index's lock goes,
// and not at every record written. Under a deferral of the caller's the
// commits are left to the caller.
class OneCommit {
public:
    explicit OneCommit(NBDatabase& db)
        : files_{&db.GetRecordMgr().SlotFile(), &db.GetRecordMgr().BodyFile(), &db.GetPageMapRecMgr().FixedFile(),
                 &db.GetPageMapRecMgr().HeapFile()} {
        for (int i = 0; i < kFiles; ++i) files_[i]->SetFlushFlag(1, &old_[i]);
    }
    ~OneCommit() { Done(); }
    OneCommit(const OneCommit&) = delete;
    OneCommit& operator=(const OneCommit&) = delete;
    // The first failed commit.
    CVError Done() {
        if (done_) return 0;
        done_ = true;
        // The files the caller had not deferred, in one round.
        CVFile* due[kFiles] = {};
        for (int i = 0; i < kFiles; ++i) {
            files_[i]->SetFlushFlag(old_[i], nullptr);
            if (!old_[i]) due[i] = files_[i];
        }
        return CVFile::CommitAll(due, kFiles);
    }

private:
    static constexpr int kFiles = 4;
    CVFile* files_[kFiles];
    int old_[kFiles] = {};
    bool done_ = false;
};

} // namespace

NBIndexMgrBase::NBIndexMgrBase(NBDatabase& db, uint16_t keyLength, bool hasTB, NBIndexPageMap* pageMap,
                               bool usesPageMap)
    : hdrCache_(nbindex::CacheSizeFor(nbindex::KeySize(keyLength, hasTB)), 0),
      usesPageMap_(usesPageMap),
      db_(db),
      hasTB_(hasTB),
      pageMap_(pageMap),
      keyLength_(keyLength),
      keySize_(nbindex::KeySize(keyLength, hasTB)),
      page_(db, keySize_),
      table_(db, keyLength, hasTB) {}

NBIndexMgrBase::~NBIndexMgrBase() { lockMemory(false); }

void NBIndexMgrBase::initCurrentKey() {
    if (curKey_) return;
    curKey_ = NewIndexKey();
    status_ = curKey_ ? 0 : -1;
    if (curKey_) curKey_->SetToMinValue();
}

int32_t NBIndexMgrBase::getHdrPageTableRecNum(int16_t indexNumber) const { return int32_t(indexNumber) + 31; }

NBIndexPageMap* NBIndexMgrBase::PageMap() {
    if (!usesPageMap_) return nullptr;
    if (!pageMap_) {
        ownPageMap_.reset(new (std::nothrow) NBIndexPageMap(db_));
        pageMap_ = ownPageMap_.get();
    }
    return pageMap_;
}

bool NBIndexMgrBase::IsInIndex(const diskInfo& slot) {
    return !accessSet_ || accessSet_->IsMember(slot.RecordNumber()) != 0;
}

bool NBIndexMgrBase::pageHasItemInAccess(int pageIndex) const {
    if ((table_.Flags() & nbindex::kFlagAllVisible) || !visiblePageBits_) return true;
    const unsigned id = table_.PageID(pageIndex);
    return (visiblePageBits_[id / 8] & (1u << (id % 8))) != 0;
}

int NBIndexMgrBase::CurrentPageIndex() const {
    switch (cursor_) {
    case Cursor::kStart: return -1;
    case Cursor::kEnd: return table_.Attached() ? table_.Pages() : 0;
    default: return curPage_;
    }
}

uint16_t NBIndexMgrBase::listCapacity() const { return static_cast<uint16_t>(page_.MaxItems() / 2 + 2); }

// ---- locking ----

int NBIndexMgrBase::howItsLocked(int16_t indexNumber) {
    switch (db_.GetRecordMgr().HowLockedRec(getHdrPageTableRecNum(indexNumber))) {
    case 3: return 2;
    case 1: return 1;
    default: return 0;
    }
}

int NBIndexMgrBase::HowLocked() { return howItsLocked(IndexNumber()); }

CVError NBIndexMgrBase::LockIndex(eIndexLockModes mode, int lock) { return lockIndex(IndexNumber(), mode, lock); }

void NBIndexMgrBase::lockMemory(bool lock) {
    if (lock == memoryLocked_) return;
    if (lock) {
        memoryLocked_ = true;
        return;
    }
    table_.Attach(nullptr);
    // A kept copy the page read in place goes with its lock: the page holds
    // nothing then.
    if (page_.Viewing()) cachedPageRec_ = -1;
    page_.UnlockMemory();
    hdrCache_.UnlockMemory();
    memoryLocked_ = false;
}

CVError NBIndexMgrBase::lockIndex(int16_t indexNumber, eIndexLockModes mode, int lock) {
    backPending_ = false;
    if (mode != eIndexRead && mode != eIndexWrite) return note(cverr::kIllegalArgument, __LINE__);
    NBRecordMgr& store = db_.GetRecordMgr();
    const int32_t rec = getHdrPageTableRecNum(indexNumber);
    NBFixedLenFileMgr& slots = store.SlotFile();
    CVError rc = 0;
    if (lock) {
        const int held = store.HowLockedRec(rec);
        if (mode == eIndexRead) {
            if (held == 3) return note(cverr::kWrongState, __LINE__);
            rc = store.LockRec(rec, eLockShared, 1);
        } else {
            if (held != 0) return note(cverr::kWrongState, __LINE__);
            rc = slots.LockRecForWrite(rec, 1);
            // What this manager writes from now on is not in the copies.
            if (!rc && indexNumber == IndexNumber()) dropSpares();
        }
        if (!rc && indexNumber == IndexNumber()) ++ownLocks_;
        return rc;
    }
    // A header the held writes still owe goes before the lock that guards
    // the pages it describes (committed with them unless the caller defers
    // the commits). When it cannot be written, the cache is read whole at
    // the next load.
    CVError owed = 0;
    if (mode == eIndexWrite && indexNumber == IndexNumber() && (headerOwed_ || (heldMap_ && heldMap_->count)) &&
        store.HowLockedRec(rec) == 3) {
        OneCommit commits(db_);
        owed = payHeader();
        if (!owed) owed = payMap();
        if (heldMap_) heldMap_->Clear();
        const CVError c = commits.Done();
        if (!owed) owed = c;
        headerOwed_ = false;
    }
    rc = mode == eIndexRead ? store.LockRec(rec, eLockShared, 0) : slots.LockRecForWrite(rec, 0);
    if (indexNumber == IndexNumber() && ownLocks_ > 0) --ownLocks_;
    // This manager's own last lock is gone: its cache may be stale from now
    // on, even while another manager of the same index in this program still
    // holds a read lock (its next lock compares the serial number again).
    if (indexNumber == IndexNumber() && ownLocks_ == 0 && state_ == kLoaded) {
        state_ = kUnlockedCached;
        lockMemory(false);
    }
    if (owed) {
        if (state_ != kNeverLoaded) state_ = kCacheDiscarded;
        return owed;
    }
    return rc;
}

CVError NBIndexMgrBase::LockAndLoadIndex(eIndexLockModes mode) {
    CVError rc = LockIndex(mode, 1);
    if (rc) return rc;
    rc = LoadIndex();
    if (rc) LockIndex(mode, 0);
    return rc;
}

// ---- loading ----

CVError NBIndexMgrBase::needLoaded(int line) const {
    if (state_ != kLoaded) return note(cverr::kWrongState, line);
    if (keyLengthDiffers_) return note(cverr::kDamaged208, line);
    return 0;
}

CVError NBIndexMgrBase::needWrite(int line) {
    if (state_ != kLoaded || HowLocked() != 2) return note(cverr::kWrongState, line);
    if (keyLengthDiffers_) return note(cverr::kDamaged208, line);
    initCurrentKey();
    if (!curKey_) return note(cverr::kNoMemory, line);
    // An owed header means the write lock has been kept since this manager
    // changed the pages: the cache is newer than what is stored.
    if (headerOwed_ || stillCurrent()) return 0;
    CVError rc = refresh(false);
    if (!rc) noteCurrent();
    return rc;
}

void NBIndexMgrBase::noteCurrent() {
    NBFixedLenFileMgr& slots = db_.GetRecordMgr().SlotFile();
    currentUnderLock_ = state_ == kLoaded && HowLocked() == 2 && slots.IsLockingSupported();
    currentLetGo_ = slots.LetGoCount();
    currentWrites_ = g_headerWrites.load();
}

bool NBIndexMgrBase::stillCurrent() const {
    NBFixedLenFileMgr& slots = db_.GetRecordMgr().SlotFile();
    return currentUnderLock_ && state_ == kLoaded && currentWrites_ == g_headerWrites.load() &&
           currentLetGo_ == slots.LetGoCount() && slots.IsLockingSupported();
}

CVError NBIndexMgrBase::readAll() {
    cachedPageRec_ = -1;
    dropSpares();
    page_.Clear();
    const unsigned size = nbindex::CacheSizeFor(keySize_);
    unsigned char* cache = static_cast<unsigned char*>(hdrCache_.GetAddress());
    unsigned short got = 0;
    CVError rc = asDamaged(db_.GetRecordMgr().ReadRec(getHdrPageTableRecNum(IndexNumber()), cache, 0, 0,
                                                      eLockNone, &got, static_cast<unsigned short>(size)));
    if (!rc && got < nbindex::kHeaderSize) rc = cverr::kDamaged208;
    if (rc) return note(rc, __LINE__);
    table_.Attach(cache);
    const uint16_t stored = table_.StoredKeyLength();
    // A stored key is at most 30 bytes, its tie-breaker included.
    if (nbindex::KeySize(stored, hasTB_) > NBKey::kMaxBytes) return note(cverr::kDamaged208, __LINE__);
    keyLengthDiffers_ = stored != keyLength_;
    if (keyLengthDiffers_) table_.SetKeySizeNoTB(stored);
    rc = 0;
    if (table_.IndexNumber() != uint16_t(IndexNumber()) || table_.Pages() > table_.Capacity() ||
        got < table_.StoredSize())
        rc = cverr::kDamaged208;
    const uint16_t maxItems = NBIndexPage::MaxItemsFor(table_.KeySize());
    for (int i = 0; !rc && i < table_.Pages(); ++i)
        if (table_.PageItems(i) > maxItems || table_.PageRecord(i) < 1) rc = cverr::kDamaged208;
    if (!rc) {
        const unsigned used = table_.StoredSize();
        std::memset(cache + used, 0, size - used);
    }
    if (keyLengthDiffers_) table_.SetKeySizeNoTB(keyLength_);
    return note(rc, __LINE__);
}

// Reads everything again when forced or when the stored serial moved.
CVError NBIndexMgrBase::refresh(bool force) {
    if (!force) {
        unsigned char h[nbindex::kHeaderSize];
        unsigned short got = 0;
        CVError rc = asDamaged(db_.GetRecordMgr().ReadRec(getHdrPageTableRecNum(IndexNumber()), h, 0, 4,
                                                          eLockNone, &got, sizeof h));
        if (!rc && got < 4) rc = cverr::kDamaged208;
        if (rc) return note(rc, __LINE__);
        if (nble::U32(h) == table_.Serial()) return 0;
    }
    const bool wasAtEnd = cursor_ == Cursor::kEnd;
    CVError rc = readAll();
    if (rc) return rc;
    refindCursor(wasAtEnd);
    return 0;
}

void NBIndexMgrBase::refindCursor(bool wasAtEnd) {
    backPending_ = false;
    if (cursor_ == Cursor::kStart) return;
    if (wasAtEnd || table_.Pages() == 0) {
        cursor_ = wasAtEnd ? Cursor::kEnd : Cursor::kStart;
        return;
    }
    // Found again by its key at the next step of a walk.
    refind_ = true;
}

CVError NBIndexMgrBase::LoadIndex() {
    backPending_ = false;
    if (HowLocked() == 0) return note(cverr::kWrongState, __LINE__);
    initCurrentKey();
    if (!curKey_) return note(cverr::kNoMemory, __LINE__);
    if (state_ == kLoaded) return 0;
    const unsigned size = nbindex::CacheSizeFor(keySize_);
    if (hdrCache_.IsAllocated() && hdrCache_.IsDiscarded() && state_ != kNeverLoaded) state_ = kCacheDiscarded;
    if (!hdrCache_.IsAllocated() && hdrCache_.AllocateMemory(size)) return note(cverr::kNoMemory, __LINE__);
    if (page_.IsAllocated() && page_.IsDiscarded()) cachedPageRec_ = -1;
    if (hdrCache_.LockMemory() || !hdrCache_.GetAddress()) return note(cverr::kNoMemory, __LINE__);
    if (page_.LockMemory()) {
        hdrCache_.UnlockMemory();
        return note(cverr::kNoMemory, __LINE__);
    }
    memoryLocked_ = true;
    table_.Attach(static_cast<unsigned char*>(hdrCache_.GetAddress()));
    CVError rc = 0;
    if (state_ == kUnlockedCached) {
        rc = refresh(false);
    } else {
        const bool keep = state_ == kCacheDiscarded;
        const bool wasAtEnd = cursor_ == Cursor::kEnd;
        rc = readAll();
        if (!rc && keep) refindCursor(wasAtEnd);
        if (!rc && !keep) cursor_ = Cursor::kStart;
    }
    if (rc) {
        lockMemory(false);
        state_ = kNeverLoaded;
        return rc;
    }
    state_ = kLoaded;
    noteCurrent();
    return 0;
}

// ---- header and pages ----

CVError NBIndexMgrBase::readHdrAndPageTable(unsigned char* header) {
    if (!header) {
        if (!table_.Attached()) return note(cverr::kWrongState, __LINE__);
        return readAll();
    }
    unsigned short got = 0;
    CVError rc = asDamaged(db_.GetRecordMgr().ReadRec(getHdrPageTableRecNum(IndexNumber()), header, 0,
                                                      nbindex::kHeaderSize, eLockNone, &got,
                                                      nbindex::kHeaderSize));
    if (!rc && got < nbindex::kHeaderSize) rc = cverr::kDamaged208;
    return note(rc, __LINE__);
}

CVError NBIndexMgrBase::writeHdrAndPageTable(unsigned char* header, bool keepTable) {
    unsigned char* image = header ? header : table_.Header();
    if (!image) return note(cverr::kWrongState, __LINE__);
    const unsigned length = header ? nbindex::kHeaderSize : table_.StoredSize();
    // The item count is the sum of the pages' counts: a page written in
    // place just before a workstation died leaves the table behind by one
    // item, and the next write of the header counts right again.
    if (!header) table_.SetItems(table_.CountItems());
    const uint32_t serial = nble::U32(image);
    nble::Put32(image, serial + 1);
    unsigned short written = 0;
    CVError rc = db_.GetRecordMgr().WriteRec(getHdrPageTableRecNum(IndexNumber()), image, 0,
                                             static_cast<unsigned short>(length), keepTable ? 0 : 1,
                                             eLockExclusive, &written);
    // Every other manager's cache may be stale now (after a failure too: what
    // is stored is not known).
    ++g_headerWrites;
    currentUnderLock_ = false;
    if (rc) nble::Put32(image, serial);
    // The cache itself written whole: it is what is stored.
    if (!rc && !header) noteCurrent();
    if (!rc && !keepTable) headerOwed_ = false;
    return note(rc, __LINE__);
}

CVError NBIndexMgrBase::payHeader() { return headerOwed_ ? writeHdrAndPageTable(nullptr) : 0; }

CVError NBIndexMgrBase::headerAfterPageWrite() {
    if (holdDepth_ > 0) {
        headerOwed_ = true;
        return 0;
    }
    return writeHdrAndPageTable(nullptr);
}

CVError NBIndexMgrBase::WriteHeldHeader() {
    if (holdDepth_ > 0) --holdDepth_;
    if (holdDepth_ > 0 || (!headerOwed_ && !(heldMap_ && heldMap_->count))) return 0;
    if (state_ != kLoaded || HowLocked() != 2) return note(cverr::kWrongState, __LINE__);
    OneCommit commits(db_);
    CVError rc = payHeader();
    // The map after the header, as after a single change.
    if (!rc) rc = payMap();
    CVError c = commits.Done();
    return rc ? rc : c;
}

CVError NBIndexMgrBase::mapAfterChange(const NBIndexPageMapUpdateList& list) {
    if (holdDepth_ == 0 || !usesPageMap_ || list.count == 0) return updatePageMap(list);
    if (!heldMap_) {
        heldMap_.reset(new (std::nothrow) NBIndexPageMapUpdateList(listCapacity()));
        if (!heldMap_ || heldMap_->status) {
            heldMap_.reset();
            return note(cverr::kNoMemory, __LINE__);
        }
    }
    NBIndexPageMapUpdateList& held = *heldMap_;
    for (uint16_t k = 0; k < list.count; ++k) {
        const NBIndexPageMapUpdateList::Pair& p = list.pairs[k];
        uint16_t i = 0;
        while (i < held.count && held.pairs[i].record != p.record) ++i;
        if (i < held.count) {
            held.pairs[i].pageID = p.pageID;
            continue;
        }
        if (CVError rc = addPair(held, int32_t(p.record), p.pageID)) return rc;
    }
    return 0;
}

CVError NBIndexMgrBase::payMap() {
    if (!heldMap_ || heldMap_->count == 0) return 0;
    CVError rc = updatePageMap(*heldMap_);
    heldMap_->Clear();
    return rc;
}

CVError NBIndexMgrBase::ReadPage(int pageIndex, NBIndexPage& page) {
    if (!table_.Attached() || pageIndex < 0 || pageIndex >= table_.Pages())
        return note(cverr::kIllegalArgument, __LINE__);
    const int32_t rec = table_.PageRecord(pageIndex);
    const bool own = &page == &page_;
    if (own && rec == cachedPageRec_) return 0;
    if (own) cachedPageRec_ = -1;
    // Only under the read lock: a writer changes its own page in memory.
    // The pages of walks are kept; a page read for a position question (a
    // page of its own, one of any of the index's pages) is not.
    const bool reading = HowLocked() == 1;
    if (!reading || !spareFrom(rec, page)) {
        // Under the write lock a page is read to be changed: its write lock
        // (the whole window) is taken ahead in one call, so that the read's
        // lock and the write's that follow need none of their own (while the
        // operation keeps its locks). To another workstation this is the
        // page's write lock taken from the read on, not from the write on:
        // it can see no difference, since it reads or changes a page only
        // under a lock of the index, which the write lock held here shuts
        // out, and which stays taken as long as the page's window does (both
        // kept to the operation's end, or let go together before a wait).
        if (HowLocked() == 2)
            if (CVError rc = db_.GetRecordMgr().LockAheadForWrite(rec)) return note(rc, __LINE__);
        CVError rc = page.ReadPage(rec);
        if (rc) return note(rc, __LINE__);
        if (reading && own) keepSpare(rec, page);
    }
    if (own) cachedPageRec_ = rec;
    return 0;
}

bool NBIndexMgrBase::spareFrom(int32_t record, NBIndexPage& page) {
    for (SparePage& s : spares_) {
        if (s.record != record) continue;
        // A block the system discarded holds nothing any more.
        if (s.block.IsDiscarded()) {
            s.record = -1;
            return false;
        }
        // The page reads the copy in place (a walk entering a page, or a
        // position question, copies nothing); a change of the page takes
        // its own copy first, so the kept one never changes.
        if (page.ViewCopy(s.block, s.bytes)) {
            s.record = -1;
            return false;
        }
        s.used = ++spareClock_;
        return true;
    }
    return false;
}

void NBIndexMgrBase::keepSpare(int32_t record, const NBIndexPage& page) {
    // A copy the manager's page reads in place (its block locked) is never
    // written over, even when it was dropped meanwhile.
    SparePage* to = nullptr;
    for (SparePage& s : spares_) {
        if (s.block.LockDepth() > 0) continue;
        if (s.record == record || s.record == -1) {
            to = &s;
            break;
        }
        if (!to || s.used < to->used) to = &s;
    }
    if (!to) return;
    to->record = -1;
    if (to->block.LockMemory()) return;
    unsigned char* block = static_cast<unsigned char*>(to->block.GetAddress());
    if (block && page.CopyOut(block) == 0) {
        // The slots after the items read as zero, as in a page read or
        // copied in.
        const unsigned bytes = page.StoredBytes();
        std::memset(block + bytes, 0, NBIndexPage::kBufferSize - bytes);
        to->record = record;
        to->bytes = bytes;
        to->used = ++spareClock_;
    }
    to->block.UnlockMemory();
}

void NBIndexMgrBase::dropSpares() {
    for (SparePage& s : spares_) s.record = -1;
    limitRec_ = -1;
}

// ---- page map ----

CVError NBIndexMgrBase::addPair(NBIndexPageMapUpdateList& list, int32_t record, uint16_t pageID) {
    if (list.count >= list.Capacity()) {
        const unsigned grown = unsigned(list.Capacity()) + listCapacity();
        CVError rc = list.Grow(static_cast<uint16_t>(grown > 0xFFFF ? 0xFFFF : grown));
        if (rc) return note(rc, __LINE__);
    }
    return list.Add(static_cast<uint32_t>(record), pageID);
}

CVError NBIndexMgrBase::updatePageMapUpdateList(uint16_t pageID, const NBIndexPage& page, int count, int first,
                                                NBIndexPageMapUpdateList& list) {
    for (int k = 0; k < count; ++k) {
        CVError rc = addPair(list, page.ItemRecord(first + k), pageID);
        if (rc) return rc;
    }
    return 0;
}

CVError NBIndexMgrBase::updatePageMap(const NBIndexPageMapUpdateList& list) {
    if (!usesPageMap_ || list.count == 0) return 0;
    const int32_t rec = table_.PageMapRecord();
    if (rec < 1) return 0;
    NBIndexPageMap* map = PageMap();
    if (!map) return note(cverr::kNoMemory, __LINE__);
    CVError rc = map->BeginSession(rec, 1);
    if (rc) return note(rc, __LINE__);
    rc = map->UpdateMap(list);
    const CVError end = map->EndSession();
    return note(rc ? rc : end, __LINE__);
}

// ---- creating and emptying ----

CVError NBIndexMgrBase::createIndex(uint16_t keyLength, uint8_t flags) {
    unsigned char h[nbindex::kHeaderSize] = {};
    nble::Put32(h, recreateSerial_);
    nble::Put16(h + 4, static_cast<uint16_t>(IndexNumber()));
    h[12] = flags & (nbindex::kFlagTieBreakers | nbindex::kFlagAllVisible);
    nble::Put32(h + 14, 1);
    nble::Put16(h + 18, keyLength);
    int32_t map = -1;
    NBIndexPageMapRecMgr& maps = db_.GetPageMapRecMgr();
    if (usesPageMap_) {
        CVError rc = maps.AllocRec(&map);
        if (rc) return note(rc, __LINE__);
    }
    nble::Put32(h + 20, static_cast<uint32_t>(map));
    const bool took = HowLocked() != 2;
    CVError rc = took ? lockIndex(IndexNumber(), eIndexWrite, 1) : 0;
    if (!rc) {
        rc = writeHdrAndPageTable(h);
        if (took) {
            CVError un = lockIndex(IndexNumber(), eIndexWrite, 0);
            if (!rc) rc = un;
        }
    }
    if (rc && map > 0) maps.FreeRec(map);
    if (state_ != kLoaded) state_ = kNeverLoaded;
    return note(rc, __LINE__);
}

CVError NBIndexMgrBase::DeleteIndex() {
    backPending_ = false;
    CVError rc = LockAndLoadIndex(eIndexWrite);
    if (rc) return rc;
    // The pages of the stored table, walked with the key length it was
    // stored with.
    std::vector<int32_t> pages;
    if (keyLengthDiffers_) table_.SetKeySizeNoTB(table_.StoredKeyLength());
    for (int i = 0; i < table_.Pages(); ++i) pages.push_back(table_.PageRecord(i));
    if (keyLengthDiffers_) table_.SetKeySizeNoTB(keyLength_);
    const int32_t oldMap = table_.PageMapRecord();
    const int32_t hdrRec = getHdrPageTableRecNum(IndexNumber());
    const bool ownHeader = hdrRec > int32_t(IndexNumber()) + 31;
    if (!ownHeader) {
        // The fresh header goes in first: from that write on the index is
        // empty, and what the old one named is only freed after it.
        recreateSerial_ = table_.Serial();
        rc = createIndex();
        recreateSerial_ = 0;
    }
    lockIndex(IndexNumber(), eIndexWrite, 0);
    if (rc) return rc;
    if (ownHeader) {
        rc = db_.GetRecordMgr().FreeRec(hdrRec);
        // The header is gone without a header write: no cache is current.
        ++g_headerWrites;
    }
    if (rc) return note(rc, __LINE__);
    freeRecords(pages);
    if (oldMap > 0) {
        CVError m = db_.GetPageMapRecMgr().FreeRec(oldMap);
        if (m) note(m, __LINE__);
    }
    cachedPageRec_ = -1;
    page_.Clear();
    cursor_ = Cursor::kStart;
    state_ = kNeverLoaded;
    keyLengthDiffers_ = false;
    return 0;
}

// ---- serial numbers ----

uint32_t NBIndexMgrBase::GetSerialNum() {
    if (state_ == kLoaded && HowLocked() != 0) return table_.Serial();
    unsigned char h[nbindex::kHeaderSize];
    unsigned short got = 0;
    CVError rc = db_.GetRecordMgr().ReadRec(getHdrPageTableRecNum(IndexNumber()), h, 0, 4, eLockNone, &got,
                                            sizeof h);
    return rc || got < 4 ? 0xFFFFFFFFu : nble::U32(h);
}

CVError NBIndexMgrBase::Touch() {
    const bool took = HowLocked() != 2;
    CVError rc = took ? lockIndex(IndexNumber(), eIndexWrite, 1) : 0;
    if (rc) return rc;
    unsigned char h[nbindex::kHeaderSize];
    rc = readHdrAndPageTable(h);
    // Only the header's 24 bytes are written again: the page table after
    // them stays as it is stored.
    if (!rc) rc = writeHdrAndPageTable(h, true);
    if (!rc && state_ == kLoaded) table_.SetSerial(nble::U32(h));
    if (took) {
        CVError un = lockIndex(IndexNumber(), eIndexWrite, 0);
        if (!rc) rc = un;
    }
    return rc;
}

// ---- the cursor ----

void NBIndexMgrBase::setCurrentKey(const unsigned char* bytes, int n) {
    if (curKey_) curKey_->BuildFromBytes(bytes, n);
}

void NBIndexMgrBase::SetCurLocation(eIndexLocation where) {
    backPending_ = false;
    initCurrentKey();
    cursor_ = where == eIndexStart ? Cursor::kStart : Cursor::kEnd;
    refind_ = false;
    if (curKey_) {
        if (where == eIndexStart)
            curKey_->SetToMinValue();
        else
            curKey_->SetToMaxValue();
    }
}

// The page of the cursor in the manager's page, positioned on the current
// key (found again when the page was read since or the index reloaded).
CVError NBIndexMgrBase::ensureCursorPage() {
    if (cursor_ != Cursor::kOn) return 0;
    if (!refind_ && curPage_ < table_.Pages() && table_.PageRecord(curPage_) == cachedPageRec_) return 0;
    refind_ = false;
    int pos = 0;
    CVError rc = table_.FindItem(*curKey_, &pos);
    if (rc == cverr::kNotFound || rc == cverr::kDatabaseFull) {
        cursor_ = Cursor::kEnd;
        return 0;
    }
    if (rc) return rc;
    rc = ReadPage(pos, page_);
    if (rc) return rc;
    int at = -1;
    page_.findItem(*curKey_, 0, nullptr, &at);
    curPage_ = pos;
    return 0;
}

CVError NBIndexMgrBase::NextItem(NBKey* outKey, bool visibleOnly, int32_t* outRecord) {
    return step(true, outKey, visibleOnly, outRecord);
}

CVError NBIndexMgrBase::PrevItem(NBKey* outKey, bool visibleOnly, int32_t* outRecord) {
    return step(false, outKey, visibleOnly, outRecord);
}

// One step of a walk forwards or backwards: from the cursor's page (the
// first or the last when the cursor stands before or after every page) to
// the end of the table, a page entered anew positioned at its near end.
CVError NBIndexMgrBase::step(bool forward, NBKey* outKey, bool visibleOnly, int32_t* outRecord) {
    if (outRecord) *outRecord = -1;
    if (backPending_) {
        backPending_ = false;
        // Backward, first to the item PrevItem would have put the cursor on.
        if (!forward)
            if (CVError back = step(false, nullptr, true, nullptr)) return back;
    }
    CVError rc = needLoaded(__LINE__);
    if (rc) return rc;
    rc = ensureCursorPage();
    if (rc) return rc;
    const Cursor farEnd = forward ? Cursor::kEnd : Cursor::kStart;
    const Cursor nearEnd = forward ? Cursor::kStart : Cursor::kEnd;
    if (cursor_ != farEnd) {
        const int d = forward ? 1 : -1;
        const int first = forward ? 0 : table_.Pages() - 1;
        for (int i = cursor_ == nearEnd ? first : curPage_; i >= 0 && i < table_.Pages(); i += d) {
            if (visibleOnly && !pageHasItemInAccess(i)) continue;
            if (!(cursor_ == Cursor::kOn && i == curPage_)) {
                if (boundEndsBefore(i, forward)) return cverr::kNotFound;
                rc = ReadPage(i, page_);
                if (rc) return rc;
                page_.SetCurLocation(forward ? eIndexStart : eIndexEnd);
            }
            const int limit = boundLimit(forward);
            const int count = page_.Count();
            const int at = page_.Position();
            const int end = forward ? count : -1;
            // The item after (before) the cursor's.
            const int from = forward ? (at < -1 ? -1 : at) + 1 : (at > count ? count : at) - 1;
            int p = forward ? (from >= count ? end : from) : (from < 0 ? end : from);
            const bool pastBound = p != end && (forward ? p >= limit : p <= limit);
            if (p != end && !pastBound && visibleOnly && accessSet_) {
                // Up to the bound's item (the page's end without a bound),
                // the first item the view shows.
                const MemberTest shown(*accessSet_);
                p = page_.Seek(p, limit, forward, shown);
            }
            // Past the last item, or a record number that cannot be an
            // entry's: the walk goes on in the next page.
            const int32_t r = p != end ? page_.ItemRecord(p) : -1;
            if (r >= 0 && (pastBound || p == limit)) {
                // The bound ends the walk inside the page: the cursor
                // stays on that item, unreturned, so that a step back
                // gives the last item again and a step on stops again.
                page_.SetPosition(limit);
                curPage_ = i;
                cursor_ = Cursor::kOn;
                return cverr::kNotFound;
            }
            page_.SetPosition(p);
            curPage_ = i;
            cursor_ = Cursor::kOn;
            if (r >= 0) {
                setCurrentKey(page_.ItemKey(p), keySize_);
                if (outKey) outKey->BuildFromBytes(page_.ItemKey(p), keySize_);
                if (outRecord) *outRecord = r;
                return 0;
            }
        }
    }
    cursor_ = farEnd;
    if (forward)
        curKey_->SetToMaxValue();
    else
        curKey_->SetToMinValue();
    return cverr::kNotFound;
}

CVError NBIndexMgrBase::PutBackVisible() {
    backPending_ = false;
    const int at = page_.Position();
    if (cursor_ != Cursor::kOn || refind_ || !accessSet_ || curPage_ < 0 || curPage_ >= table_.Pages() ||
        table_.PageRecord(curPage_) != cachedPageRec_ || at < 0 || at >= page_.Count())
        return PrevItem(nullptr, true, nullptr);
    // Back in the page (an item the view shows before this one, or the
    // bound's item): as PrevItem.
    if (walkBound_ && boundLimit(false) >= 0) return PrevItem(nullptr, true, nullptr);
    if (at > 0) {
        const MemberTest shown(*accessSet_);
        if (page_.Seek(at - 1, -1, false, shown) != -1) return PrevItem(nullptr, true, nullptr);
    }
    if (curPage_ == 0) {
        // The view shows nothing before it: where PrevItem ends too.
        SetCurLocation(eIndexStart);
        return 0;
    }
    // Before the item in its page, the key that finds that place again the
    // item before it (the largest of the page before for the first).
    if (at > 0)
        setCurrentKey(page_.ItemKey(at - 1), keySize_);
    else
        largestKey(curPage_ - 1, *curKey_);
    page_.SetPosition(at - 1);
    backPending_ = true;
    return 0;
}

int NBIndexMgrBase::boundLimit(bool forward) {
    const int count = page_.Count();
    if (!walkBound_) return forward ? count : -1;
    // Kept only for a page read under the read lock, which nothing changes.
    const bool keep = cachedPageRec_ != -1 && HowLocked() == 1;
    if (keep && limitRec_ == cachedPageRec_ && limitForward_ == forward) return limitPos_;
    if (!boundKey_ && !(boundKey_ = NewIndexKey())) return forward ? count : -1;
    // Forward the bound holds from some item to the page's end, backward from
    // the page's start to some item.
    int lo = 0, hi = count;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        boundKey_->BuildFromBytes(page_.ItemKey(mid), keySize_);
        if (walkBound_(*boundKey_, forward) == forward)
            hi = mid;
        else
            lo = mid + 1;
    }
    const int limit = forward ? lo : lo - 1;
    limitRec_ = keep ? cachedPageRec_ : -1;
    limitForward_ = forward;
    limitPos_ = limit;
    return limit;
}

bool NBIndexMgrBase::boundEndsBefore(int i, bool forward) {
    if (!walkBound_ || (forward && i == 0)) return false;
    if (!boundKey_ && !(boundKey_ = NewIndexKey())) return false;
    // Forward, every key of page i is at or after the largest of the page
    // before it; backward, at or before its own largest.
    largestKey(forward ? i - 1 : i, *boundKey_);
    return walkBound_(*boundKey_, forward);
}

CVError NBIndexMgrBase::FindFirstKeyGTorEQ(const NBKey& key, NBKey* outKey, bool visibleOnly,
                                           int32_t* outRecord) {
    if (outRecord) *outRecord = -1;
    backPending_ = false;
    CVError rc = needLoaded(__LINE__);
    if (rc) return rc;
    limitRec_ = -1; // a new walk: the bound is asked again
    int pos = 0;
    rc = table_.FindItem(key, &pos);
    if (!rc && visibleOnly) {
        while (pos < table_.Pages() && !pageHasItemInAccess(pos)) ++pos;
        if (pos >= table_.Pages()) rc = cverr::kNotFound;
    }
    if (rc == cverr::kNotFound || rc == cverr::kDatabaseFull) {
        cursor_ = Cursor::kEnd;
        refind_ = false;
        curKey_->SetToMaxValue();
        return rc;
    }
    if (rc) return rc;
    rc = ReadPage(pos, page_);
    if (rc) return rc;
    curPage_ = pos;
    cursor_ = Cursor::kOn;
    refind_ = false;
    int32_t r = -1;
    int at = -1;
    if (page_.findItem(key, 0, &r, &at) == 0) {
        setCurrentKey(page_.ItemKey(at), keySize_);
        if (accessSet_ && !accessSet_->IsMember(r)) {
            // A view's walk asks for the first key it may show: an equal
            // item it may not show is passed over, not the end of the index.
            if (visibleOnly) return NextItem(outKey, visibleOnly, outRecord);
            return cverr::kNotFound;
        }
        if (outKey) outKey->BuildFromBytes(page_.ItemKey(at), keySize_);
        if (outRecord) *outRecord = r;
        return 0;
    }
    // Positioned just before where the key would go: the next item is the
    // first one greater than the key.
    unsigned char b[NBKey::kMaxBytes];
    key.GetBytes(b, keySize_);
    setCurrentKey(b, keySize_);
    return NextItem(outKey, visibleOnly, outRecord);
}

// ---- inserting ----

void NBIndexMgrBase::freeRecords(const std::vector<int32_t>& records) {
    for (int32_t r : records) {
        CVError rc = db_.GetRecordMgr().FreeRec(r);
        // The index no longer names the record: a failure leaves only space
        // that the recovery scan finds.
        if (rc) note(rc, __LINE__);
    }
}

void NBIndexMgrBase::undo(const std::vector<int32_t>& fresh) {
    backPending_ = false;
    // The pages written before the failed step stay: the header that
    // describes them goes first (what the table holds of the failed step is
    // only a tie-breaker handed out), so that the cache read again is theirs.
    if (headerOwed_ && payHeader()) headerOwed_ = false;
    currentUnderLock_ = false;
    freeRecords(fresh);
    cachedPageRec_ = -1;
    dropSpares();
    page_.Clear();
    refind_ = cursor_ == Cursor::kOn;
    if (readAll()) {
        // The cache cannot be trusted: the next load reads it whole.
        state_ = kCacheDiscarded;
    }
}

CVError NBIndexMgrBase::split(int position, NBIndexPageMapUpdateList& list, std::vector<int32_t>& fresh,
                              std::vector<int32_t>& stale) {
    // Items move between pages: the header owed for the pages written
    // before goes first, so that a failure from here on finds it stored.
    if (CVError rc = payHeader()) return rc;
    const int m = page_.MaxItems();
    const int pages = table_.Pages();
    const int l = position > 0 ? table_.PageItems(position - 1) : m;
    const int r = position + 1 < pages ? table_.PageItems(position + 1) : m;
    // A neighbour takes items only when both pages keep room for the key
    // afterwards: one that would be filled up could send the key back to a
    // full page, and the items would move to and fro for ever.
    auto roomy = [m](int n) { return n <= m - 2; };
    int other = -1;
    if (roomy(l))
        other = r < l ? position + 1 : position - 1;
    else if (roomy(r))
        other = position + 1;

    NBIndexPage second(db_, keySize_);
    if (second.LockMemory()) return note(cverr::kNoMemory, __LINE__);
    CVError rc = 0;
    if (other >= 0)
        rc = ReadPage(other, second);
    else
        second.Clear();
    if (rc) return rc;

    int moved = 0, first = 0;
    page_.BalanceLoad(second, &moved, &first);
    int32_t old = -1;
    if (other < 0) {
        table_.SetLargestKey(position, page_.ItemKey(page_.Count() - 1));
        rc = table_.AllocPage(second, &other);
        if (rc) return rc;
        fresh.push_back(table_.PageRecord(other));
        if (other <= position) ++position;
    } else {
        rc = table_.NewPageRecord(other, second, &old);
        if (rc) return rc;
        fresh.push_back(table_.PageRecord(other));
        stale.push_back(old);
    }
    rc = table_.NewPageRecord(position, page_, &old);
    if (rc) return rc;
    fresh.push_back(table_.PageRecord(position));
    stale.push_back(old);
    cachedPageRec_ = table_.PageRecord(position);

    rc = updatePageMapUpdateList(table_.PageID(other), second, moved, first, list);
    if (!rc) rc = second.WritePage(table_.PageRecord(other));
    if (!rc) rc = page_.WritePage(table_.PageRecord(position));
    if (rc) return rc;
    table_.UpdateFromPage(position, page_);
    table_.UpdateFromPage(other, second);
    rc = writeHdrAndPageTable(nullptr);
    if (rc) return rc;
    fresh.clear();
    freeRecords(stale);
    stale.clear();
    return 0;
}

CVError NBIndexMgrBase::InsertItem(const NBKey& key, int32_t record) {
    // An entry operation in flight notes the item before it is filed.
    if (NBOpJournal* j = db_.Journal(); j && j->Recording() && IsIndexNumber(IndexNumber()))
        if (CVError rc = j->NoteKey(true, IndexNumber(), key, record)) return rc;
    OneCommit commits(db_);
    CVError rc = insertItem(key, record);
    CVError c = commits.Done();
    return rc ? rc : c;
}

CVError NBIndexMgrBase::insertItem(const NBKey& key, int32_t record) {
    backPending_ = false;
    // Occurrences of recurring entries, the maximum key and the keys of an
    // entry that recurs are never stored: the recurring-entry table stands
    // for them.
    if (!key.IsStorable()) return note(cverr::kIllegalArgument, __LINE__);
    CVError rc = needWrite(__LINE__);
    if (rc) return rc;
    std::unique_ptr<NBKey> work = NewIndexKey();
    NBIndexPageMapUpdateList list(listCapacity());
    if (!work || list.status) return note(cverr::kNoMemory, __LINE__);
    // The key as it is stored: its tie-breaker included (zero when the key
    // has none yet), so that only an item equal in every byte is a duplicate.
    unsigned char bytes[NBKey::kMaxBytes] = {};
    key.GetBytes(bytes, key.CurLength() < keySize_ ? key.CurLength() : keySize_);
    work->BuildFromBytes(bytes, keySize_);

    std::vector<int32_t> fresh, stale;
    for (;;) {
        int pos = -1;
        rc = table_.FindItem(*work, &pos);
        if (rc == cverr::kDatabaseFull) {
            pos = -1;
            cachedPageRec_ = -1;
            page_.Clear();
            rc = 0;
        } else if (!rc) {
            rc = ReadPage(pos, page_);
        }
        if (rc) {
            undo(fresh);
            return note(rc, __LINE__);
        }
        const int r = page_.InsertItem(*work, record);
        if (r == 1) {
            if (!hasTB_) {
                // Nothing is added; what a split before moved still goes
                // into the page map.
                trace(db_, cverr::kWrongState, __LINE__);
                return mapAfterChange(list);
            }
            const uint32_t tb = table_.NextTieBreaker();
            work->GetBytes(bytes, keyLength_);
            for (int i = 0; i < 4; ++i) bytes[keyLength_ + i] = static_cast<unsigned char>(tb >> (24 - 8 * i));
            work->BuildFromBytes(bytes, keySize_);
            table_.SetNextTieBreaker(tb + 1);
            continue;
        }
        if (r == 0) {
            rc = split(pos, list, fresh, stale);
            if (rc) {
                undo(fresh);
                return rc;
            }
            continue;
        }
        const bool inPlace = pos >= 0;
        if (!inPlace) {
            // A new page: the header owed goes first.
            rc = payHeader();
            if (!rc) rc = table_.AllocPage(page_, &pos);
            if (rc) {
                undo(fresh);
                return rc;
            }
            fresh.push_back(table_.PageRecord(pos));
            cachedPageRec_ = table_.PageRecord(pos);
        }
        const int at = page_.Position();
        rc = addPair(list, record, table_.PageID(pos));
        if (!rc) rc = page_.WritePage(table_.PageRecord(pos));
        if (!rc) {
            table_.UpdateFromPage(pos, page_);
            rc = inPlace ? headerAfterPageWrite() : writeHdrAndPageTable(nullptr);
        }
        if (rc) {
            undo(fresh);
            return rc;
        }
        curPage_ = pos;
        cursor_ = Cursor::kOn;
        refind_ = false;
        page_.SetPosition(at);
        setCurrentKey(page_.ItemKey(at), keySize_);
        return mapAfterChange(list);
    }
}

// ---- removing ----

// Walks the items after the page's search position while they equal the key
// without tie-breaker, looking for the record.
CVError NBIndexMgrBase::walkForRecord(int position, const NBKey& key, int32_t record, int* foundPage, int* at) {
    unsigned char want[NBKey::kMaxBytes] = {};
    const int length = key.CurLength() < keyLength_ ? key.CurLength() : keyLength_;
    key.GetBytes(want, length);
    curPage_ = position;
    cursor_ = Cursor::kOn;
    refind_ = false;
    for (;;) {
        int32_t r = -1;
        CVError rc = NextItem(nullptr, false, &r);
        if (rc == cverr::kNotFound) return rc;
        if (rc) return rc;
        if (std::memcmp(page_.ItemKey(page_.Position()), want, length) != 0) return cverr::kNotFound;
        if (record == 0 || r == record) {
            *foundPage = curPage_;
            *at = page_.Position();
            return 0;
        }
    }
}

CVError NBIndexMgrBase::removeAt(int position, int at, int32_t record, NBIndexPageMapUpdateList& list,
                                 std::vector<int32_t>& fresh, std::vector<int32_t>& stale) {
    backPending_ = false;
    const int m = page_.MaxItems();
    page_.DeleteAt(at);
    CVError rc = addPair(list, record, 0);
    if (rc) return rc;
    NBIndexPage second(db_, keySize_);
    int other = -1, moved = 0, first = 0;
    bool pageGone = false, otherGone = false;
    int32_t old = -1;
    if (page_.Count() < m / 2) {
        const int pages = table_.Pages();
        const int before = position > 0 && table_.PageItems(position - 1) > 0 ? position - 1 : -1;
        const int after = position + 1 < pages && table_.PageItems(position + 1) > 0 ? position + 1 : -1;
        if (before >= 0 && after >= 0)
            other = table_.PageItems(after) < table_.PageItems(before) ? after : before;
        else
            other = before >= 0 ? before : after;
        if (other >= 0) {
            if (second.LockMemory()) return note(cverr::kNoMemory, __LINE__);
            rc = ReadPage(other, second);
            if (rc) return rc;
            page_.BalanceLoad(second, &moved, &first);
            rc = updatePageMapUpdateList(table_.PageID(position), page_, moved, first, list);
            if (rc) return rc;
        }
        // Items move or a page goes: the header owed goes first, before
        // the table changes.
        if ((moved > 0 || page_.Count() == 0) && (rc = payHeader()) != 0) return rc;
        if (moved > 0) {
            rc = table_.NewPageRecord(position, page_, &old);
            if (rc) return rc;
            fresh.push_back(table_.PageRecord(position));
            stale.push_back(old);
            if (second.Count() == 0) {
                table_.FreePage(other, &old);
                stale.push_back(old);
                otherGone = true;
                if (other < position) --position;
            } else {
                rc = table_.NewPageRecord(other, second, &old);
                if (rc) return rc;
                fresh.push_back(table_.PageRecord(other));
                stale.push_back(old);
            }
        }
        if (page_.Count() == 0) {
            table_.FreePage(position, &old);
            stale.push_back(old);
            pageGone = true;
            if (other > position) --other;
        }
    }
    if (!pageGone) {
        rc = page_.WritePage(table_.PageRecord(position));
        if (rc) return rc;
        cachedPageRec_ = table_.PageRecord(position);
    } else {
        cachedPageRec_ = -1;
    }
    if (moved > 0 && !otherGone) {
        rc = second.WritePage(table_.PageRecord(other));
        if (rc) return rc;
    }
    if (!pageGone) table_.UpdateFromPage(position, page_);
    if (moved > 0 && !otherGone) table_.UpdateFromPage(other, second);
    if (table_.Pages() > 0) table_.SetMaxKey(table_.Pages() - 1);
    rc = !pageGone && moved == 0 ? headerAfterPageWrite() : writeHdrAndPageTable(nullptr);
    if (rc) return rc;
    fresh.clear();
    freeRecords(stale);
    stale.clear();
    if (pageGone) {
        curPage_ = position;
        if (curPage_ >= table_.Pages()) cursor_ = Cursor::kEnd;
    } else {
        curPage_ = position;
    }
    return 0;
}

CVError NBIndexMgrBase::DeleteItem(const NBKey& key, int32_t record) {
    if (NBOpJournal* j = db_.Journal(); j && j->Recording() && IsIndexNumber(IndexNumber()))
        if (CVError rc = j->NoteKey(false, IndexNumber(), key, record)) return rc;
    OneCommit commits(db_);
    CVError rc = deleteItem(key, record);
    CVError c = commits.Done();
    return rc ? rc : c;
}

CVError NBIndexMgrBase::deleteItem(const NBKey& key, int32_t record) {
    backPending_ = false;
    CVError rc = needWrite(__LINE__);
    if (rc) return rc;
    NBIndexPageMapUpdateList list(listCapacity());
    if (list.status) return note(cverr::kNoMemory, __LINE__);
    int pos = 0;
    rc = table_.FindItem(key, &pos);
    if (rc == cverr::kDatabaseFull) return record != 0 ? 0 : cverr::kNotFound;
    if (rc) return note(rc, __LINE__);
    rc = ReadPage(pos, page_);
    if (rc) return rc;

    int at = -1, found = pos;
    int32_t r = -1;
    bool have = page_.findItem(key, record, &r, &at) == 0;
    if (!have && hasTB_) {
        rc = walkForRecord(pos, key, record, &found, &at);
        if (rc && rc != cverr::kNotFound) return rc;
        have = rc == 0;
    }
    if (!have && record != 0) {
        if (table_.Flags() & nbindex::kFlagAllVisible) return cverr::kNotFound;
        // Outwards from the key's page: that page, then the one before and
        // the one after, and so on.
        const int pages = table_.Pages();
        for (int d = 0; !have && (pos - d >= 0 || pos + d < pages); ++d) {
            for (int side = 0; side < 2 && !have; ++side) {
                if (d == 0 && side == 1) break;
                const int i = side == 0 ? pos - d : pos + d;
                if (i < 0 || i >= pages) continue;
                rc = ReadPage(i, page_);
                if (rc) return rc;
                if (page_.findItemByRecNum(record, &at) == 0) {
                    have = true;
                    found = i;
                }
            }
        }
        if (!have) return 0;
    }
    if (!have) return cverr::kNotFound;
    if (record == 0) record = page_.ItemRecord(at);
    // The cursor rests where the item was: the next step gives the item after.
    setCurrentKey(page_.ItemKey(at), keySize_);
    cursor_ = Cursor::kOn;
    std::vector<int32_t> fresh, stale;
    rc = removeAt(found, at, record, list, fresh, stale);
    if (rc) {
        undo(fresh);
        return rc;
    }
    refind_ = true;
    return mapAfterChange(list);
}
