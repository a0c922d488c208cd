#include "db/storage/pagemap.h"

#include <cstring>
#include <new>
#include <utility>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/commitscope.h"

namespace {

constexpr const char* kSource = "pagemap";

const stFilePairShape kShape{".pfl", ".pvl", stIndexPageMapHdr::kSize, NBIndexPageMapRecMgr::kMaxRecs,
                             NBIndexPageMapRecMgr::kFileID, NBIndexPageMapRecMgr::kHeapKind};

CVError note(CVError rc, int line) {
    if (rc) CVDBErrorInfo().Set(rc, kSource, line);
    return rc;
}

bool validItem(int32_t item) { return item >= 0 && item < kPageMapSectionItems; }

} // namespace

// ---- the stored record ----

void stIndexPageMapHdr::Encode(unsigned char out[kSize]) const {
    nble::Put16(out, status);
    for (int i = 0; i < kPageMapSections; ++i) {
        unsigned char* p = out + 2 + 10 * i;
        nble::Put32(p, sections[i].writeCount);
        nble::Put32(p + 4, sections[i].pos);
        nble::Put16(p + 8, sections[i].length);
    }
}

stIndexPageMapHdr stIndexPageMapHdr::Decode(const unsigned char in[kSize]) {
    stIndexPageMapHdr h;
    h.status = nble::U16(in);
    for (int i = 0; i < kPageMapSections; ++i) {
        const unsigned char* p = in + 2 + 10 * i;
        h.sections[i].writeCount = nble::U32(p);
        h.sections[i].pos = nble::U32(p + 4);
        h.sections[i].length = nble::U16(p + 8);
    }
    return h;
}

// ---- update lists ----

NBIndexPageMapUpdateList::NBIndexPageMapUpdateList(uint16_t capacity) {
    store_.reset(new (std::nothrow) Pair[capacity ? capacity : 1]);
    pairs = store_.get();
    capacity_ = pairs ? capacity : 0;
    status = pairs ? 0 : cverr::kNoMemory;
}

CVError NBIndexPageMapUpdateList::Add(uint32_t record, uint16_t pageID) {
    if (count >= capacity_) return cverr::kIllegalArgument;
    pairs[count++] = Pair{record, pageID};
    return 0;
}

CVError NBIndexPageMapUpdateList::Grow(uint16_t capacity) {
    if (capacity <= capacity_) return 0;
    std::unique_ptr<Pair[]> bigger(new (std::nothrow) Pair[capacity]);
    if (!bigger) return cverr::kNoMemory;
    for (uint16_t i = 0; i < count; ++i) bigger[i] = pairs[i];
    store_ = std::move(bigger);
    pairs = store_.get();
    capacity_ = capacity;
    status = 0;
    return 0;
}

// ---- the store ----

// Blocks in 1,024-byte units, sizes in multiples of 4,096 bytes.
const allocRecFlags NBIndexPageMapRecMgr::kStorage{kVLenUnit1024, 3, 0, 0};

NBIndexPageMapRecMgr::NBIndexPageMapRecMgr(CVErrorMgr* errors) : NBFilePairStore(errors, kShape, false) {
    // A map's record is written only under its exclusive lock (WriteRec, a
    // new record's first image) and freed only under its update and
    // exclusive locks, each shut out by any lock of ours: one read under a
    // lock of the record serves until the lock goes. An update session's
    // read (BeginSession) and its write (EndSession) fall in one lock window
    // within an operation that keeps its locks, so the write needs no look
    // at the record's status, and a second session on the record in the same
    // operation reads nothing.
    fixed_.KeepReadRecords(true);
}

CVError NBIndexPageMapRecMgr::AllocRec(int32_t* recNo) {
    if (!recNo) return cverr::kIllegalArgument;
    *recNo = -1;
    int32_t r = -1;
    CVError rc = fixed_.AllocRec(eLockUpdate, &r);
    if (rc) return rc;
    unsigned char raw[stIndexPageMapHdr::kSize] = {};
    rc = pair_.WriteNewRecord(r, raw, false);
    if (!rc) *recNo = r;
    return rc;
}

CVError NBIndexPageMapRecMgr::FreeRec(int32_t recNo) {
    if (recNo < 1) return cverr::kIllegalArgument;
    unsigned char raw[stIndexPageMapHdr::kSize];
    return pair_.FreeRecord(recNo, raw, [](const unsigned char* raw, std::vector<uint32_t>* blocks) {
        const stIndexPageMapHdr h = stIndexPageMapHdr::Decode(raw);
        for (const stPageMapSectionInfo& s : h.sections)
            if (s.pos) blocks->push_back(s.pos);
        return CVError(0);
    });
}

CVError NBIndexPageMapRecMgr::ReadRec(int32_t recNo, stIndexPageMapHdr* header, bool forWrite) {
    if (!header || recNo < 1) return cverr::kIllegalArgument;
    // Within an operation that keeps its locks, the read's lock and the
    // write's then need no call of their own.
    CVError rc = forWrite ? fixed_.LockAheadForWrite(recNo) : 0;
    if (rc) return note(rc, __LINE__);
    rc = fixed_.LockRec(recNo, eLockShared, 1);
    if (rc) return rc;
    unsigned char raw[stIndexPageMapHdr::kSize];
    rc = fixed_.ReadRec(recNo, raw, sizeof raw);
    fixed_.LockRec(recNo, eLockShared, 0);
    if (rc) return note(rc, __LINE__);
    *header = stIndexPageMapHdr::Decode(raw);
    return 0;
}

CVError NBIndexPageMapRecMgr::WriteRec(int32_t recNo, const stIndexPageMapHdr& header) {
    if (recNo < 1) return cverr::kIllegalArgument;
    CVError rc = fixed_.LockAheadForWrite(recNo);
    if (rc) return note(rc, __LINE__);
    rc = fixed_.LockRec(recNo, eLockUpdate, 1);
    if (rc) return rc;
    rc = fixed_.LockRec(recNo, eLockExclusive, 1);
    if (!rc) {
        unsigned char raw[stIndexPageMapHdr::kSize];
        header.Encode(raw);
        rc = fixed_.WriteRec(recNo, raw, sizeof raw);
        fixed_.LockRec(recNo, eLockExclusive, 0);
    }
    fixed_.LockRec(recNo, eLockUpdate, 0);
    return note(rc, __LINE__);
}

CVError NBIndexPageMapRecMgr::ReadSection(const stPageMapSectionInfo& info, unsigned char* buffer) {
    if (!buffer) return cverr::kIllegalArgument;
    // More items than a section has cannot be stored: the record is damaged.
    if (info.length > kPageMapSectionBytes) return note(cverr::kDamaged212, __LINE__);
    if (!info.pos) {
        std::memset(buffer, 0, info.length);
        return 0;
    }
    unsigned short got = 0;
    CVError rc = heap_.ReadRec(info.pos, buffer, 0, info.length, kStorage, &got);
    if (!rc && got < info.length) rc = cverr::kReadError;
    return note(rc, __LINE__);
}

CVError NBIndexPageMapRecMgr::WriteSection(stPageMapSectionInfo& info, const unsigned char* buffer,
                                           uint16_t oldLength, uint32_t* oldBlock) {
    if (oldBlock) *oldBlock = 0;
    if (!buffer || info.length > kPageMapSectionBytes) return cverr::kIllegalArgument;
    if (!info.length && !info.pos) return 0; // nothing stored, nothing to write
    CVError rc = 0;
    int64_t pos = info.pos;
    if (info.pos && info.length == oldLength) {
        // The same length: the items are rewritten in place, in one write
        // (moved while an operation defers its frees).
        unsigned short written = 0;
        rc = heap_.WriteRec(info.pos, oldLength, buffer, 0, info.length, 1, &pos, kStorage, &written,
                            true);
    } else {
        // Another length: a block of its own, so that the stored record goes
        // on naming the old block, with the length it has, until it is
        // written; the old block goes after that.
        rc = heap_.AllocWriteRec(buffer, info.length, kStorage, &pos);
    }
    if (!rc && pos > 0 && uint32_t(pos) != info.pos) {
        if (oldBlock)
            *oldBlock = info.pos;
        else if (info.pos)
            heap_.FreeUnnamed(info.pos);
        info.pos = static_cast<uint32_t>(pos);
    }
    if (!rc) ++info.writeCount;
    return note(rc, __LINE__);
}

CVError NBIndexPageMapRecMgr::ReadItem(const stPageMapSectionInfo& info, int32_t item,
                                       uint16_t* pageID) {
    if (!pageID || !validItem(item)) return cverr::kIllegalArgument;
    *pageID = 0;
    if (!info.pos || uint32_t(item) * 2 + 2 > info.length) return 0;
    unsigned char b[2];
    unsigned short got = 0;
    CVError rc = heap_.ReadRec(info.pos, b, static_cast<unsigned short>(item * 2), 2, kStorage, &got);
    if (!rc && got < 2) rc = cverr::kReadError;
    if (!rc) *pageID = nble::U16(b);
    return note(rc, __LINE__);
}

CVError NBIndexPageMapRecMgr::WriteItem(stPageMapSectionInfo& info, int32_t item, uint16_t pageID) {
    if (!validItem(item) || !info.pos || uint32_t(item) * 2 + 2 > info.length ||
        info.length > kPageMapSectionBytes)
        return cverr::kIllegalArgument;
    int64_t newPos = info.pos;
    unsigned short written = 0;
    CVError rc = 0;
    if (heap_.FreesDeferred()) {
        // The heap writes the change into a new block whole: the section is
        // read with its block's header in one call and written back whole,
        // so that the copy reads nothing of the old block again.
        // The two bytes are not written into the old block in place: a
        // death or a torn round between them and the record would leave the
        // file holding the new item under the old write count, which another
        // workstation's copy of the section, read before, passes for current.
        // Where the recovery then finds the file in step with the pages (a
        // save brought forward) it writes nothing, and that copy stays wrong.
        // The old block stays as every copy at the old count has it.
        unsigned char items[kPageMapSectionBytes];
        stVLenBlockHeader h;
        h.kind = kVLenFreeKind; // none until the read gives one
        unsigned short got = 0;
        rc = heap_.ReadOwnRec(info.pos, items, 0, info.length, info.length, kStorage, &got, &h);
        if (!rc && got < info.length) rc = cverr::kReadError;
        if (!rc) {
            nble::Put16(items + item * 2, pageID);
            // The header read with the items, when it passed the heap's checks.
            rc = heap_.WriteRec(info.pos, info.length, items, 0, info.length, 1, &newPos, kStorage, &written,
                                false, h.IsFree() ? nullptr : &h);
        }
    } else {
        unsigned char b[2];
        nble::Put16(b, pageID);
        rc = heap_.WriteRec(info.pos, info.length, b, static_cast<unsigned short>(item * 2), 2, 0, &newPos,
                            kStorage, &written);
    }
    if (newPos > 0) info.pos = static_cast<uint32_t>(newPos);
    if (!rc) ++info.writeCount;
    return note(rc, __LINE__);
}

// ---- sections ----

NBIndexPageMapSection::NBIndexPageMapSection(NBIndexPageMapRecMgr* mgr, stPageMapSectionInfo* info)
    : NBDiscardableMemory(kPageMapSectionBytes, 0), mgr_(mgr), info_(info) {
    stale_ = info->pos != 0 || info->length != 0;
    storedLength_ = 0;
}

CVError NBIndexPageMapSection::lock() {
    if (dirty_) return 0;
    const bool discarded = !held_ && IsDiscarded();
    if (!held_) {
        if (LockMemory() || !GetAddress()) return cverr::kNoMemory;
        held_ = 1;
    }
    if (stale_ || discarded) {
        stale_ = 0;
        storedLength_ = info_->length;
        writeCount_ = info_->writeCount;
        CVError rc = ReadSection();
        if (rc) {
            stale_ = 1;
            storedLength_ = 0;
            writeCount_ = -1;
            unlock();
            return rc;
        }
    }
    return 0;
}

void NBIndexPageMapSection::unlock() {
    if (held_ && !dirty_) {
        UnlockMemory();
        held_ = 0;
    }
}

uint16_t NBIndexPageMapSection::GetItem(int32_t item) const {
    if (!validItem(item) || uint32_t(item) * 2 >= storedLength_ || !items()) return 0;
    return nble::U16(items() + item * 2);
}

void NBIndexPageMapSection::SetItem(int32_t item, uint16_t pageID) {
    if (!validItem(item) || !items()) return;
    nble::Put16(items() + item * 2, pageID);
    dirty_ = 1;
}

void NBIndexPageMapSection::ZeroRange(uint32_t byteOffset, uint32_t byteCount) {
    if (!items() || byteOffset >= kPageMapSectionBytes) return;
    if (byteCount > kPageMapSectionBytes - byteOffset) byteCount = kPageMapSectionBytes - byteOffset;
    std::memset(items() + byteOffset, 0, byteCount);
    dirty_ = 1;
}

void NBIndexPageMapSection::GrowToCover(int32_t item) {
    if (!validItem(item) || uint32_t(item) * 2 < storedLength_) return;
    const uint32_t length = (uint32_t(item) * 2 / kPageMapLengthStep + 1) * kPageMapLengthStep;
    ZeroRange(storedLength_, length - storedLength_);
    storedLength_ = static_cast<uint16_t>(length);
}

CVError NBIndexPageMapSection::ReadSection() {
    if (dirty_) return -1;
    if (!items()) return cverr::kNoMemory;
    if (storedLength_ > kPageMapSectionBytes) return note(cverr::kDamaged212, __LINE__);
    CVError rc = mgr_->ReadSection(*info_, items());
    if (rc) return rc;
    std::memset(items() + storedLength_, 0, kPageMapSectionBytes - storedLength_);
    ++loads_;
    return 0;
}

CVError NBIndexPageMapSection::WriteSection(uint32_t* oldBlock) {
    if (oldBlock) *oldBlock = 0;
    if (!dirty_) return 0;
    const uint16_t old = info_->length;
    const uint32_t oldPos = info_->pos;
    info_->length = storedLength_;
    CVError rc = mgr_->WriteSection(*info_, items(), old, oldBlock);
    if (rc) {
        // A block that stayed where it was keeps its old length; one that is
        // new or moved was made for the new length, which a retry rewrites.
        if (info_->pos == oldPos) info_->length = old;
        return rc;
    }
    storedLength_ = info_->length;
    writeCount_ = info_->writeCount;
    dirty_ = 0;
    unlock();
    return 0;
}

void NBIndexPageMapSection::ValidateMemory(uint32_t writeCount) {
    if (writeCount_ < 0 || int64_t(writeCount) != writeCount_) stale_ = 1;
}

// ---- the map ----

NBIndexPageMap::NBIndexPageMap(NBDatabase& db) : mgr_(&db.GetPageMapRecMgr()) {}

NBIndexPageMap::NBIndexPageMap(NBIndexPageMapRecMgr* mgr) : mgr_(mgr) {}

NBIndexPageMap::~NBIndexPageMap() {
    if (inSession_) EndSession();
}

CVError NBIndexPageMap::BeginSession(int32_t record, int forUpdate) {
    if (inSession_) return note(cverr::kWrongState, __LINE__);
    if (!mgr_ || record < 1) return cverr::kIllegalArgument;
    stIndexPageMapHdr h;
    CVError rc = mgr_->ReadRec(record, &h, forUpdate != 0);
    if (rc) return rc;
    header_ = h;
    for (int i = 0; i < kPageMapSections; ++i) {
        if (!sections_[i]) continue;
        if (record == lastRecord_)
            sections_[i]->ValidateMemory(h.sections[i].writeCount);
        else
            sections_[i]->SetStale();
    }
    lastRecord_ = record;
    forUpdate_ = static_cast<int16_t>(forUpdate != 0);
    headerChanged_ = 0;
    lastUsed_ = -1;
    inSession_ = 1;
    return 0;
}

CVError NBIndexPageMap::writeSection(NBIndexPageMapSection* s) {
    if (!s->Dirty()) return 0;
    uint32_t old = 0;
    CVError rc = s->WriteSection(&old);
    if (old) retired_.push_back(old);
    headerChanged_ = 1; // the block's position, length or write count moved
    return rc;
}

CVError NBIndexPageMap::EndSession() {
    if (!inSession_) return 0;
    if (forUpdate_) {
        // The section blocks are on the disk before the record that names
        // them (the record file commits the record itself), and the old
        // blocks' free is committed before the session ends.
        NBCommitScope commit(mgr_->HeapFile());
        CVError rc = 0;
        for (auto& s : sections_)
            if (s && !rc) rc = writeSection(s.get());
        if (!rc) rc = commit.Barrier();
        if (!rc && headerChanged_) {
            rc = mgr_->WriteRec(lastRecord_, header_);
            if (!rc) headerChanged_ = 0;
        }
        if (rc) {
            commit.Commit();
            return rc;
        }
        // The record names the new blocks now: the old ones go.
        for (uint32_t pos : retired_) mgr_->HeapFile().FreeUnnamed(pos);
        retired_.clear();
        if ((rc = commit.Commit()) != 0) return rc;
    }
    for (auto& s : sections_)
        if (s) s->unlock();
    lastUsed_ = -1;
    inSession_ = 0;
    return 0;
}

CVError NBIndexPageMap::section(int i, NBIndexPageMapSection** out) {
    if (!sections_[i]) {
        sections_[i].reset(new (std::nothrow) NBIndexPageMapSection(mgr_, &header_.sections[i]));
        if (!sections_[i]) return note(cverr::kNoMemory, __LINE__);
    }
    *out = sections_[i].get();
    return 0;
}

CVError NBIndexPageMap::GetPageID(int32_t entry, uint16_t* pageID) {
    if (!pageID) return cverr::kIllegalArgument;
    *pageID = 0;
    if (!inSession_) return note(cverr::kWrongState, __LINE__);
    if (entry < 0 || entry >= kPageMapEntries) return note(cverr::kIllegalArgument, __LINE__);
    const int s = entry >> 13;
    NBIndexPageMapSection* sec = nullptr;
    CVError rc = section(s, &sec);
    if (rc) return rc;
    if (lastUsed_ >= 0 && lastUsed_ != s && sections_[lastUsed_]) sections_[lastUsed_]->unlock();
    lastUsed_ = static_cast<int16_t>(s);
    rc = sec->lock();
    if (rc) return rc;
    *pageID = sec->GetItem(entry & 0x1FFF);
    return 0;
}

CVError NBIndexPageMap::UpdateMap(const NBIndexPageMapUpdateList& list) {
    if (!inSession_ || !forUpdate_) return note(cverr::kWrongState, __LINE__);
    // The sections this list changes are committed once, at its end.
    NBCommitScope commit(mgr_->HeapFile());
    CVError rc = applyList(list);
    CVError synced = commit.Commit();
    return rc ? rc : synced;
}

CVError NBIndexPageMap::applyList(const NBIndexPageMapUpdateList& list) {
    if (list.count && !list.pairs) return cverr::kIllegalArgument;
    for (uint16_t k = 0; k < list.count; ++k)
        if (list.pairs[k].record >= uint32_t(kPageMapEntries)) return note(cverr::kIllegalArgument, __LINE__);
    if (list.count == 1) {
        // One item of a section not in memory: two bytes into its block.
        const NBIndexPageMapUpdateList::Pair& p = list.pairs[0];
        const int s = static_cast<int>(p.record >> 13);
        const int32_t item = static_cast<int32_t>(p.record & 0x1FFF);
        stPageMapSectionInfo& info = header_.sections[s];
        if (!sections_[s] && info.pos && uint32_t(item) * 2 < info.length &&
            info.length <= kPageMapSectionBytes) {
            CVError rc = mgr_->WriteItem(info, item, p.pageID);
            if (rc) return rc;
            headerChanged_ = 1;
            return 0;
        }
    }
    uint16_t done = 0;
    for (int s = 0; s < kPageMapSections && done < list.count; ++s) {
        NBIndexPageMapSection* sec = nullptr;
        for (uint16_t k = 0; k < list.count; ++k) {
            const NBIndexPageMapUpdateList::Pair& p = list.pairs[k];
            if (static_cast<int>(p.record >> 13) != s) continue;
            if (!sec) {
                CVError rc = section(s, &sec);
                if (!rc) rc = sec->lock();
                if (rc) return rc;
            }
            const int32_t item = static_cast<int32_t>(p.record & 0x1FFF);
            if (uint32_t(item) * 2 >= sec->StoredLength()) {
                sec->GrowToCover(item);
                headerChanged_ = 1;
            }
            sec->SetItem(item, p.pageID);
            ++done;
        }
        if (sec) {
            CVError rc = writeSection(sec);
            if (rc) return rc;
        }
    }
    return 0;
}
