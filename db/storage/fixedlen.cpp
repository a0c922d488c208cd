#include "db/storage/fixedlen.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/cvdb.h"
#include "db/storage/filepair.h"
#include "platform/kernel/kalert.h"

namespace {

constexpr const char* kSource = "fixedlen";

uint16_t getU16(const unsigned char* p) { return nble::U16(p); }
int32_t getI32(const unsigned char* p) { return static_cast<int32_t>(nble::U32(p)); }
void putU16(unsigned char* p, uint16_t v) { nble::Put16(p, v); }
void putI32(unsigned char* p, int32_t v) { nble::Put32(p, static_cast<uint32_t>(v)); }

// A header that cannot describe a file of records: nothing read through it
// could be trusted. (A damaged chain head is the chain's business: it fails
// allocation and freeing with 208, while the live records stay readable.)
bool plausible(const stFLenHeader& h) {
    return h.recLen >= 6 && h.maxRecs >= 0 && h.liveRecs >= 0 && h.delRecs >= 0 &&
           h.Total() <= h.maxRecs;
}

// A release that gave 108 let go of the lock: only the commit before it
// failed.
bool released(CVError rc) { return rc == 0 || rc == cverr::kWriteError; }

// A record number found invalid (215) is told as the operation's own code;
// any other failure of the check (a header lock refused) as it came.
CVError invalidAs(CVError checked, CVError code) {
    return checked == cverr::kIllegalArgument ? code : checked;
}

} // namespace

void stFLenHeader::Encode(unsigned char out[kSize]) const {
    putU16(out, fileID);
    putU16(out + 2, recLen);
    putI32(out + 4, maxRecs);
    putI32(out + 8, liveRecs);
    putI32(out + 12, delHead);
    putI32(out + 16, delRecs);
}

stFLenHeader stFLenHeader::Decode(const unsigned char in[kSize]) {
    stFLenHeader h;
    h.fileID = getU16(in);
    h.recLen = getU16(in + 2);
    h.maxRecs = getI32(in + 4);
    h.liveRecs = getI32(in + 8);
    h.delHead = getI32(in + 12);
    h.delRecs = getI32(in + 16);
    return h;
}

// ---- lock table ----

void CVLockTable::Clear() {
    for (int i = 0; i < kSlots; ++i) {
        slots_[i] = CVLockSlot{};
        slots_[i].next = static_cast<int16_t>(i + 1 < kSlots ? i + 1 : -1);
    }
    freeHead_ = 0;
    usedHead_ = -1;
}

CVLockSlot* CVLockTable::Find(int32_t recNo) {
    for (int16_t i = usedHead_; i >= 0; i = slots_[i].next)
        if (slots_[i].recNo == recNo) return &slots_[i];
    return nullptr;
}

CVLockSlot* CVLockTable::Take(int32_t recNo) {
    if (freeHead_ < 0) return nullptr;
    int16_t i = freeHead_;
    CVLockSlot& s = slots_[i];
    freeHead_ = s.next;
    s = CVLockSlot{};
    s.recNo = recNo;
    s.next = usedHead_;
    usedHead_ = i;
    return &s;
}

void CVLockTable::Return(CVLockSlot* slot) {
    int16_t index = static_cast<int16_t>(slot - slots_);
    for (int16_t* link = &usedHead_; *link >= 0; link = &slots_[*link].next) {
        if (*link != index) continue;
        *link = slot->next;
        *slot = CVLockSlot{};
        slot->next = freeHead_;
        freeHead_ = index;
        return;
    }
}

int CVLockTable::InUse() const {
    int n = 0;
    for (int16_t i = usedHead_; i >= 0; i = slots_[i].next) ++n;
    return n;
}

// ---- kept records ----

void NBFixedLenFileMgr::KeepReadRecords(bool on) {
    keepRecords_ = on;
    forgetRecords();
}

const unsigned char* NBFixedLenFileMgr::keptRecord(int32_t recNo) const {
    if (!keepRecords_ || keptEpoch_ != letGo_) return nullptr;
    for (const auto& e : keptRecs_)
        if (e.first == recNo) return e.second.data();
    return nullptr;
}

void NBFixedLenFileMgr::keepRecord(int32_t recNo, const void* image) {
    forgetRecord(recNo);
    // Only under a lock of the record that the system holds for this object.
    if (!keepRecords_ || rebuild_ || !lockingSupported_ || HowLockedRec(recNo) == 0) return;
    constexpr size_t kMostRecords = 64;
    if (keptEpoch_ != letGo_ || keptRecs_.size() >= kMostRecords) keptRecs_.clear();
    keptEpoch_ = letGo_;
    const unsigned char* p = static_cast<const unsigned char*>(image);
    keptRecs_.emplace_back(recNo, std::vector<unsigned char>(p, p + header_.recLen));
}

void NBFixedLenFileMgr::forgetRecord(int32_t recNo) {
    keptRecs_.erase(std::remove_if(keptRecs_.begin(), keptRecs_.end(),
                                   [&](const auto& e) { return e.first == recNo; }),
                    keptRecs_.end());
}

// ---- record file ----

NBFixedLenFileMgr::NBFixedLenFileMgr(CVErrorMgr* errors) : errors_(errors) {}

NBFixedLenFileMgr::~NBFixedLenFileMgr() { Close(); }

void NBFixedLenFileMgr::noteFailure(CVError code, int line, bool show) {
    if (show)
        CVDBReport(errors_, code, kSource, line);
    else
        CVDBErrorInfo().Set(code, kSource, line);
}

void NBFixedLenFileMgr::reportFailure(CVError code, int line) {
    // A short write has had the file layer's own alert: it is noted, never
    // shown a second time. A lack of memory and a lock refused or not let go
    // are left to where they arose.
    if (code == cverr::kWriteError)
        noteFailure(code, line, false);
    else if (code != cverr::kNoMemory && code != cverr::kInUse && code != cverr::kUnlockFailed)
        noteFailure(code, line, true);
}

CVError NBFixedLenFileMgr::Create(CVFileSpec* spec, unsigned short recLen, int32_t maxRecs,
                                  unsigned short fileID, unsigned short share) {
    Close();
    if (!spec || recLen < 6 || maxRecs < 0) return cverr::kIllegalArgument;
    CVError rc = CreateFile(*spec, kShareExclusive);
    if (rc) return rc;
    header_ = stFLenHeader{};
    header_.fileID = fileID;
    header_.recLen = recLen;
    header_.maxRecs = maxRecs;
    rc = writeHeader();
    if (!rc) rc = ChangeSize(stFLenHeader::kSize);
    if (!rc && share != kShareExclusive) {
        Close();
        rc = Open(spec, share);
    }
    if (rc) Close();
    return rc;
}

CVError NBFixedLenFileMgr::Open(CVFileSpec* spec, unsigned share) {
    if (!spec) return cverr::kIllegalArgument;
    CVError rc = OpenFile(*spec, kReadWrite | kBinary, share);
    if (rc) return rc;
    locks_.Clear();
    headerLocked_ = 0;
    forgetRecords();
    if (rebuild_) {
        rc = deriveCounts();
    } else {
        rc = lockHeader(1);
        if (!rc) rc = readHeader();
        CVError rel = lockHeader(0);
        if (!rc) rc = rel;
    }
    if (rc) Close();
    return rc;
}

CVError NBFixedLenFileMgr::deriveCounts() {
    int64_t length = FileLength();
    if (length < 0) return cverr::kReadError;
    int64_t whole = length > stFLenHeader::kSize ? (length - stFLenHeader::kSize) / header_.recLen : 0;
    header_.liveRecs = static_cast<int32_t>(std::min<int64_t>(whole, header_.maxRecs));
    header_.delRecs = 0;
    header_.delHead = 0;
    return 0;
}

CVError NBFixedLenFileMgr::EnterRebuildMode(unsigned short recLen, int32_t maxRecs) {
    if (IsOpen()) return cverr::kWrongState;
    if (recLen < 6 || maxRecs < 0) return cverr::kIllegalArgument;
    rebuild_ = 1;
    header_.recLen = recLen;
    header_.maxRecs = maxRecs;
    return 0;
}

CVError NBFixedLenFileMgr::Close() {
    if (IsOpen() && (headerLocked_ || locks_.InUse() > 0) && errors_)
        errors_->Trace(cverr::kWrongState, kSource, __LINE__, 0);
    // The close lets every byte lock go: forget them all, so that a reopened
    // file never believes it still holds one.
    CloseFile();
    headerLocked_ = 0;
    locks_.Clear();
    forgetRecords();
    return 0;
}

CVError NBFixedLenFileMgr::DeleteFile() {
    headerLocked_ = 0;
    locks_.Clear();
    forgetRecords();
    return CVFile::DeleteFile();
}

CVError NBFixedLenFileMgr::RenameFile(CVFileSpec& newSpec) {
    headerLocked_ = 0;
    locks_.Clear();
    forgetRecords();
    return CVFile::RenameFile(newSpec);
}

CVError NBFixedLenFileMgr::lockHeader(int take) {
    if (take ? headerLocked_ != 0 : headerLocked_ == 0) return 0;
    int64_t pos = 0;
    CVError rc = VirtualLock(take ? kLockRetry : kLockRelease, &pos, eLockByte);
    if (rc == 0) headerLocked_ = static_cast<int16_t>(take != 0);
    return rc;
}

CVError NBFixedLenFileMgr::readHeader() {
    if (rebuild_) return 0;
    unsigned char raw[stFLenHeader::kSize];
    CVError rc = readAt(0, raw, sizeof raw);
    if (rc) return rc;
    stFLenHeader h = stFLenHeader::Decode(raw);
    if (!plausible(h)) return cverr::kDamaged209;
    // Every counted record but the newest (whose allocation a crash may have
    // cut short) has its place in the file: a header counting far more than
    // the file holds would send appends to the end of the address space.
    int64_t length = FileLength();
    if (h.Total() > 0 && length < stFLenHeader::kSize + (h.Total() - 1) * h.recLen)
        return cverr::kDamaged209;
    header_ = h;
    return 0;
}

CVError NBFixedLenFileMgr::writeHeaderImage(const stFLenHeader& h) {
    unsigned char raw[stFLenHeader::kSize];
    h.Encode(raw);
    uint32_t put = 0;
    return WriteAt(0, raw, sizeof raw, &put);
}

CVError NBFixedLenFileMgr::writeHeader() { return writeHeaderImage(header_); }

CVError NBFixedLenFileMgr::checkRecNum(int32_t recNo) {
    if (recNo >= 1 && recNo <= header_.Total()) return 0;
    if (!headerLocked_ && recNo >= 1) {
        // Another workstation may have appended since the header was read. A
        // header lock that cannot be had (a no-wait override) says nothing of
        // the record: its own code goes back, so that a record just added
        // elsewhere is never taken for missing.
        CVError rc = lockHeader(1);
        if (rc) return rc;
        rc = readHeader();
        CVError rel = lockHeader(0);
        if (rc) return cverr::kIllegalArgument;
        if (rel) return rel;
        if (recNo <= header_.Total()) return 0;
    }
    return cverr::kIllegalArgument;
}

int64_t NBFixedLenFileMgr::recordAt(int32_t recNo) const {
    return stFLenHeader::kSize + int64_t(recNo - 1) * header_.recLen;
}

CVError NBFixedLenFileMgr::readAt(int64_t at, void* buf, uint32_t n) {
    uint32_t got = 0;
    CVError rc = ReadAt(at, buf, n, &got);
    if (rc) return rc;
    return got == n ? 0 : cverr::kReadError;
}

CVError NBFixedLenFileMgr::readDelRec(int32_t recNo, uint16_t* status, int32_t* next) {
    unsigned char raw[6];
    CVError rc = readAt(recordAt(recNo), raw, sizeof raw);
    if (rc) return rc;
    *status = getU16(raw);
    *next = getI32(raw + 2);
    return 0;
}

CVError NBFixedLenFileMgr::writeDelRec(int32_t recNo, uint16_t status, int32_t next) {
    forgetRecord(recNo);
    unsigned char raw[6];
    putU16(raw, status);
    putI32(raw + 2, next);
    uint32_t put = 0;
    return WriteAt(recordAt(recNo), raw, sizeof raw, &put);
}

CVError NBFixedLenFileMgr::writeFresh(int32_t recNo, uint16_t status) {
    forgetRecord(recNo);
    std::vector<unsigned char> raw(header_.recLen, 0);
    putU16(raw.data(), status);
    uint32_t put = 0;
    return WriteAt(recordAt(recNo), raw.data(), header_.recLen, &put);
}

CVError NBFixedLenFileMgr::onChain(int32_t recNo, bool* found) {
    *found = false;
    int64_t total = header_.Total();
    int32_t at = header_.delHead;
    // A sound chain has at most Total() members: a longer walk is a cycle.
    for (int64_t steps = 0; at != 0; ++steps) {
        if (at < 0 || at > total || steps >= total) return cverr::kDamaged208;
        if (at == recNo) {
            *found = true;
            return 0;
        }
        uint16_t status = 0;
        int32_t next = 0;
        CVError rc = readDelRec(at, &status, &next);
        if (rc) return rc;
        if (status != kFLenDeleted) return cverr::kDamaged208;
        at = next;
    }
    return 0;
}

CVError NBFixedLenFileMgr::chainRecord(int32_t recNo) {
    if (header_.liveRecs <= 0) return cverr::kDamaged208;
    CVError rc = writeDelRec(recNo, kFLenDeleted, header_.delHead);
    if (rc) return rc;
    stFLenHeader h = header_;
    h.delHead = recNo;
    h.delRecs += 1;
    h.liveRecs -= 1;
    rc = writeHeaderImage(h);
    if (!rc) header_ = h;
    return rc;
}

CVError NBFixedLenFileMgr::AllocRec(eLockModes lock, int32_t* recNo) {
    if (recNo) *recNo = -1;
    CVError rc = 0;
    if (!recNo || lock < eLockNone || lock > eLockUpdate) {
        rc = cverr::kIllegalArgument;
        noteFailure(rc, __LINE__, true);
        return rc;
    }
    bool tookHeader = !headerLocked_;
    rc = lockHeader(1);
    int line = __LINE__;
    if (!rc) rc = readHeader();
    int32_t newRec = -1;
    const stFLenHeader before = header_;
    if (!rc) {
        int64_t total = header_.Total();
        stFLenHeader h = header_;
        line = __LINE__;
        if (h.delHead != 0) {
            uint16_t status = 0;
            int32_t next = 0;
            if (h.delHead < 0 || h.delHead > total || h.delRecs <= 0) rc = cverr::kDamaged208;
            if (!rc) rc = readDelRec(h.delHead, &status, &next);
            if (!rc && (status != kFLenDeleted || next < 0 || next > total || next == h.delHead))
                rc = cverr::kDamaged208;
            if (!rc) {
                newRec = h.delHead;
                h.delHead = next;
                h.delRecs -= 1;
            }
        } else if (total < h.maxRecs) {
            newRec = static_cast<int32_t>(total + 1);
        } else {
            rc = cverr::kDatabaseFull;
        }
        if (!rc) {
            h.liveRecs += 1;
            line = __LINE__;
            // A record added at the end is in the file, whole and marked
            // deleted, before the header counts it: a workstation that dies
            // in between leaves a record past the count that the next
            // allocation takes again, and a rebuild that counts the file's
            // length finds a deleted record there, never half of one.
            const bool added = newRec > total;
            if (added) rc = writeFresh(newRec, kFLenDeleted);
            if (!rc) rc = writeHeaderImage(h);
            if (!rc) {
                header_ = h;
                // Marked live whole: nothing of the record's last life is
                // left in it for the owner to trip over.
                rc = writeFresh(newRec, kFLenLive);
                // The record could not be marked: put the header back as it was.
                if (rc && writeHeaderImage(before) == 0) header_ = before;
            }
            // A record added for nothing goes again with the header put back.
            if (rc && added && header_.Total() == total) ChangeSize(stFLenHeader::kSize + total * h.recLen);
        }
        if (!rc && lock != eLockNone) {
            line = __LINE__;
            rc = LockRec(newRec, lock, 1);
            // Nobody may be handed a record that its allocator gave up on.
            if (rc) chainRecord(newRec);
        }
    }
    if (!rc) {
        // On the disk before the header lock lets anybody else see it. A
        // commit that fails gives the record back: nobody is handed a record
        // whose allocation may not have held.
        line = __LINE__;
        rc = Commit();
        if (rc) {
            if (lock != eLockNone) LockRec(newRec, lock, 0);
            chainRecord(newRec);
            Commit();
        }
    }
    if (rc) {
        newRec = -1;
        if (headerLocked_) readHeader();
    }
    if (tookHeader) lockHeader(0);
    if (rc == cverr::kDatabaseFull)
        CVDBAlert(errors_, cvdbstr::kMaxEntries, kernel::kMbIconStop | kernel::kMbOk);
    else if (rc == cverr::kDiskFull)
        CVDBAlert(errors_, cvdbstr::kDiskFull, kernel::kMbIconStop | kernel::kMbOk);
    else if (rc)
        reportFailure(rc, line);
    *recNo = newRec;
    return rc;
}

CVError NBFixedLenFileMgr::FreeRec(int32_t recNo) {
    int line = __LINE__;
    CVError rc = invalidAs(checkRecNum(recNo), cverr::kBadRecord);
    bool tookHeader = false;
    if (!rc) {
        tookHeader = !headerLocked_;
        line = __LINE__;
        rc = lockHeader(1);
    }
    if (!rc) rc = readHeader();
    if (!rc && recNo > header_.Total()) rc = cverr::kBadRecord;
    if (!rc && recNo == header_.delHead) {
        line = __LINE__;
        rc = cverr::kDamaged208; // freed twice
    }
    if (!rc) {
        // A record marked deleted may lie anywhere on the chain: chaining it
        // again would hand it out twice. One that is marked but not chained
        // (an allocation cut short) may be chained.
        unsigned char raw[2];
        uint32_t got = 0;
        line = __LINE__;
        rc = ReadAt(recordAt(recNo), raw, sizeof raw, &got);
        if (!rc && got == sizeof raw && getU16(raw) == kFLenDeleted) {
            bool found = false;
            rc = onChain(recNo, &found);
            if (!rc && found) rc = cverr::kDamaged208;
        }
    }
    if (!rc) {
        line = __LINE__;
        rc = chainRecord(recNo);
        // On the disk before the header lock is let go.
        if (!rc) rc = Commit();
    }
    if (rc && headerLocked_) readHeader();
    if (tookHeader) lockHeader(0);
    if (rc) reportFailure(rc, line);
    return rc;
}

CVError NBFixedLenFileMgr::ReadRec(int32_t recNo, void* buf, unsigned short bufSize) {
    if (!buf) return cverr::kIllegalArgument;
    if (CVError rc = checkRecNum(recNo)) return invalidAs(rc, cverr::kDamaged211);
    if (bufSize < header_.recLen) return cverr::kBufferTooSmall;
    if (const unsigned char* known = keptRecord(recNo)) {
        std::memcpy(buf, known, header_.recLen);
        return 0;
    }
    uint32_t got = 0;
    if (ReadAt(recordAt(recNo), buf, header_.recLen, &got)) return cverr::kDamaged211;
    if (got != header_.recLen) return cverr::kReadError;
    uint16_t status = getU16(static_cast<unsigned char*>(buf));
    if (status == kFLenDeleted) return cverr::kDamaged211;
    if (status == kFLenUnusable) return cverr::kDamaged208;
    keepRecord(recNo, buf);
    return 0;
}

CVError NBFixedLenFileMgr::WriteRec(int32_t recNo, void* buf, unsigned short bufSize) {
    if (!buf) return cverr::kIllegalArgument;
    if (CVError rc = checkRecNum(recNo)) return invalidAs(rc, cverr::kBadRecord);
    if (bufSize < header_.recLen) return cverr::kBufferTooSmall;
    // A record on the deleted chain stays there until allocation hands it
    // out: marking it live would let it be handed out while in use. (A kept
    // record is live and cannot have been freed since.)
    const int64_t at = recordAt(recNo);
    CVError rc = 0;
    if (!keptRecord(recNo)) {
        unsigned char raw[2];
        uint32_t got = 0;
        rc = ReadAt(at, raw, sizeof raw, &got);
        if (rc) return rc;
        if (got == sizeof raw && getU16(raw) == kFLenDeleted) return cverr::kBadRecord;
    }
    putU16(static_cast<unsigned char*>(buf), kFLenLive);
    forgetRecord(recNo);
    uint32_t put = 0;
    rc = WriteAt(at, buf, header_.recLen, &put);
    if (!rc) keepRecord(recNo, buf);
    // On the disk before the caller lets go of the record's locks (unless
    // the caller defers the commit to the end of a larger change).
    if (!rc) rc = Commit();
    return rc;
}

CVError NBFixedLenFileMgr::reset() {
    forgetRecords();
    stFLenHeader h;
    h.fileID = header_.fileID;
    h.recLen = header_.recLen;
    h.maxRecs = header_.maxRecs;
    CVError rc = writeHeaderImage(h);
    if (!rc) header_ = h;
    if (!rc) rc = ChangeSize(stFLenHeader::kSize);
    if (!rc) rc = Commit();
    return rc;
}

CVError NBFixedLenFileMgr::Reset() {
    bool tookHeader = !headerLocked_;
    CVError rc = lockHeader(1);
    if (!rc) rc = readHeader();
    if (!rc) rc = reset();
    if (tookHeader) {
        CVError rel = lockHeader(0);
        if (!rc) rc = rel;
    }
    return rc;
}

CVError NBFixedLenFileMgr::SetFileID(unsigned short id) {
    bool tookHeader = !headerLocked_;
    CVError rc = lockHeader(1);
    if (!rc) rc = readHeader();
    if (!rc) {
        stFLenHeader h = header_;
        h.fileID = id;
        rc = writeHeaderImage(h);
        if (!rc) header_ = h;
        if (!rc) rc = Commit();
    }
    if (tookHeader) {
        CVError rel = lockHeader(0);
        if (!rc) rc = rel;
    }
    return rc;
}

CVError NBFixedLenFileMgr::LockRec(int32_t recNo, eLockModes kind, int lock) {
    if (recNo < 0 || recNo > kLastWindow) return cverr::kIllegalArgument;
    const int64_t window = lockOffset(recNo);
    if (kind == eLockProbe) {
        if (!lock) return 0;
        int64_t pos = window;
        CVError rc = VirtualLock(kLockRetry, &pos, eLockProbe);
        if (rc) noteFailure(rc, __LINE__, false);
        return rc;
    }
    if (kind < eLockShared || kind > eLockExclusive) return cverr::kIllegalArgument;

    CVLockSlot* slot = locks_.Find(recNo);
    if (!lock) {
        bool held = slot && ((kind == eLockShared && slot->readCount > 0) ||
                             (kind == eLockUpdate && slot->update) ||
                             (kind == eLockExclusive && slot->exclusive));
        if (!held) {
            noteFailure(cverr::kNotLocked, __LINE__, true);
            return 0;
        }
        CVError rc = 0;
        if (kind == eLockShared) {
            if (slot->readCount == 1 && !slot->exclusive) {
                int64_t pos = slot->sharedPos;
                rc = VirtualLock(kLockRelease, &pos, eLockShared);
            }
            if (released(rc)) --slot->readCount;
        } else if (kind == eLockUpdate) {
            if (slot->exclusive) return cverr::kIllegalArgument;
            int64_t pos = slot->updatePos;
            rc = VirtualLock(kLockRelease, &pos, eLockUpdate);
            if (released(rc)) slot->update = 0;
        } else {
            if (slot->readCount > 0 || !slot->update) return cverr::kIllegalArgument;
            int64_t pos = slot->sharedPos;
            rc = VirtualLock(kLockRelease, &pos, eLockExclusive);
            if (released(rc)) slot->exclusive = 0;
        }
        if (rc) {
            noteFailure(rc, __LINE__, false);
            // 108: the commit before the release failed, the lock is gone.
            if (rc != cverr::kWriteError) return rc;
        }
        if (slot->Empty()) locks_.Return(slot);
        return rc;
    }

    bool fresh = false;
    if (!slot) {
        if (kind == eLockExclusive) return cverr::kIllegalArgument; // update comes first
        slot = locks_.Take(recNo);
        if (!slot) {
            noteFailure(cverr::kInUse, __LINE__, true);
            return cverr::kInUse;
        }
        fresh = true;
    }
    CVError rc = 0;
    if (kind == eLockShared) {
        if (slot->readCount == INT16_MAX) return cverr::kIllegalArgument;
        if (slot->readCount == 0 && !slot->exclusive) {
            int64_t pos = window;
            rc = VirtualLock(kLockRetry, &pos, eLockShared);
            if (!rc) slot->sharedPos = pos;
        }
        if (!rc) ++slot->readCount;
    } else if (kind == eLockUpdate) {
        if (slot->readCount > 0 || slot->update || slot->exclusive) return cverr::kWrongState;
        int64_t pos = window + 767;
        rc = VirtualLock(kLockRetry, &pos, eLockUpdate);
        if (!rc) {
            slot->updatePos = pos;
            slot->update = 1;
        }
    } else {
        if (!slot->update) return cverr::kIllegalArgument;
        if (slot->readCount > 0 || slot->exclusive) return cverr::kWrongState;
        int64_t pos = window;
        rc = VirtualLock(kLockRetry, &pos, eLockExclusive);
        if (!rc) {
            slot->sharedPos = pos;
            slot->exclusive = 1;
        }
    }
    if (rc) {
        noteFailure(rc, __LINE__, false);
        if (fresh) locks_.Return(slot);
    }
    return rc;
}

CVError NBFixedLenFileMgr::LockAheadForWrite(int32_t recNo) {
    // The exclusive range and the update byte after it fill the window:
    // taken in the system together when free (one call), else one after the
    // other as ever.
    if (recNo < 0 || recNo > kLastWindow || locks_.Find(recNo)) return 0;
    CVError rc = TakeAhead(lockOffset(recNo), 768);
    if (rc == cverr::kInUse) return 0;
    if (rc) noteFailure(rc, __LINE__, false);
    return rc;
}

CVError NBFixedLenFileMgr::LockRecForWrite(int32_t recNo, int lock) {
    if (!lock) {
        CVError rc = LockRec(recNo, eLockExclusive, 0);
        CVError rc2 = LockRec(recNo, eLockUpdate, 0);
        return rc ? rc : rc2;
    }
    CVError rc = LockAheadForWrite(recNo);
    if (rc) return rc;
    rc = LockRec(recNo, eLockUpdate, 1);
    if (rc) return rc;
    rc = LockRec(recNo, eLockExclusive, 1);
    if (rc) LockRec(recNo, eLockUpdate, 0);
    return rc;
}

int NBFixedLenFileMgr::HowLockedRec(int32_t recNo) {
    CVLockSlot* slot = locks_.Find(recNo);
    if (!slot) return 0;
    if (slot->exclusive) return 3;
    if (slot->update) return 2;
    return slot->readCount > 0 ? 1 : 0;
}
