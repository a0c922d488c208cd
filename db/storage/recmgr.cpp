#include "db/storage/recmgr.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/commitscope.h"
#include "db/storage/filepair.h"
#include "platform/kernel/kalert.h"

namespace {

constexpr const char* kSource = "recmgr";

const char kNoLocksText[] =
    "Not enough file locks available to complete operation.\nSwitch to and shut down any other "
    "applications that use file locks and try again.";
const char kNoLocksCaption[] = "Corvane Organizer";

} // namespace

// ---- slots ----

stGenRecSlot stGenRecSlot::ForType(eRecTypes type) {
    stGenRecSlot s;
    s.storage = static_cast<uint8_t>(((type & kRecUnit1024) ? 0x01 : 0) |
                                     ((type & kRecMultiple16) ? (15 << 1) : 0) |
                                     ((type & kRecCompressible) ? 0x80 : 0));
    s.cipher = (type & kRecEnciphered) ? 0x01 : 0;
    s.type = type & kRecTypeMask;
    return s;
}

allocRecFlags stGenRecSlot::Storage(int32_t recNo) const {
    allocRecFlags f;
    f.flags = static_cast<uint8_t>(((storage & 0x01) ? kVLenUnit1024 : kVLenUnit16) |
                                   (Compressible() ? kVLenCompressible : 0) |
                                   ((cipher & 0x01) ? kVLenEnciphered : 0));
    f.multiple = static_cast<uint8_t>((storage >> 1) & 0x3F);
    f.kind = type;
    f.owner = static_cast<uint32_t>(recNo);
    return f;
}

void stGenRecSlot::Encode(unsigned char out[kSize]) const {
    nble::Put16(out, status);
    nble::Put32(out + 2, dataPos);
    nble::Put16(out + 6, length);
    out[8] = storage;
    out[9] = cipher;
    nble::Put16(out + 10, type);
}

stGenRecSlot stGenRecSlot::Decode(const unsigned char in[kSize]) {
    stGenRecSlot s;
    s.status = nble::U16(in);
    s.dataPos = nble::U32(in + 2);
    s.length = nble::U16(in + 6);
    s.storage = in[8];
    s.cipher = in[9];
    s.type = nble::U16(in + 10);
    return s;
}

// ---- store ----

NBRecordMgr::NBRecordMgr(NBDatabase& db) : db_(db), slots_(db.GetErrorMgr()) {
    // A slot changes only under its record's exclusive lock (a free under
    // its update and exclusive locks): one read under a lock of the record
    // serves until the lock goes.
    slots_.KeepReadRecords(true);
}

NBRecordMgr::~NBRecordMgr() { Close(); }

CVError NBRecordMgr::refuse(CVError code, int line) {
    CVDBErrorInfo().Set(code, kSource, line);
    return code;
}

stFilePairShape NBRecordMgr::shape(unsigned short fileID) {
    stFilePairShape s{};
    s.fixedExt = ".gfl";
    s.heapExt = ".gvl";
    s.recLen = kSlotLen;
    s.maxRecs = kMaxRecs;
    s.fileID = fileID;
    s.heapKind = kBodyFileKind;
    return s;
}

CVError NBRecordMgr::Create(CVFileSpec* spec, unsigned share, unsigned short fileID) {
    Close();
    if (!spec) return cverr::kIllegalArgument;
    knownBodies_.Clear();
    keptBodies_.clear();
    files_.emplace(slots_, bodies_, shape(fileID));
    return files_->Create(*spec, static_cast<unsigned short>(share));
}

CVError NBRecordMgr::Open(CVFileSpec* spec, unsigned share) {
    if (!spec) return cverr::kIllegalArgument;
    knownBodies_.Clear();
    keptBodies_.clear();
    files_.emplace(slots_, bodies_, shape(kFileID));
    return files_->Open(*spec, static_cast<unsigned short>(share));
}

CVError NBRecordMgr::Close() {
    knownBodies_.Clear();
    keptBodies_.clear();
    slots_.Close();
    bodies_.Close();
    return 0;
}

CVError NBRecordMgr::Flush() {
    // Now, even while a lock of the slot file is held (a token held for the
    // whole session must not hold back the commit), and only what changed.
    CVFile* files[] = {&slots_, &bodies_};
    return CVFile::CommitAll(files, 2);
}

CVError NBRecordMgr::SetFlushFlag(int defer) {
    slots_.SetFlushFlag(defer, nullptr);
    bodies_.SetFlushFlag(defer, nullptr);
    return 0;
}

CVError NBRecordMgr::Delete() {
    return files_ ? files_->Delete(false) : cverr::kWrongState;
}

CVError NBRecordMgr::Rename(CVFileSpec* newSpec) {
    if (!newSpec) return cverr::kIllegalArgument;
    return files_ ? files_->Rename(*newSpec) : cverr::kWrongState;
}

CVError NBRecordMgr::readSlot(int32_t recNo, stGenRecSlot* slot, bool checkBody, stVLenBlockHeader* body) {
    unsigned char raw[kSlotLen];
    CVError rc = slots_.ReadRec(recNo, raw, sizeof raw);
    if (rc) return rc;
    *slot = stGenRecSlot::Decode(raw);
    // A slot must describe a body the heap can hold: nothing is read through
    // one that points into the heap's header, or that claims a body without
    // a block.
    if (slot->length > kMaxBody) return cverr::kDamaged214;
    if (slot->HasBody()) {
        if (slot->dataPos < NBVarLenFileMgr::kHeaderSize + stVLenBlockHeader::kSize) return cverr::kDamaged214;
    } else if (slot->length != 0) {
        return cverr::kDamaged214;
    }
    if (!checkBody || !slot->HasBody()) return 0;
    // Every body's block is marked with its record's type and number: a slot
    // that names another record's block (or no used block at all) must not
    // lead a write or a free into it. And the block holds what the slot says:
    // a write sized from a length the block does not have would run into
    // whatever lies behind it.
    stVLenBlockHeader h;
    if (!knownBodies_.Find(slots_, recNo, slot->dataPos, &h)) {
        rc = bodies_.BlockHeader(slot->dataPos, &h);
        if (rc == cverr::kDamaged208 || rc == cverr::kIllegalArgument || rc == cverr::kReadError)
            return cverr::kDamaged214;
        if (rc) return rc;
    }
    if (h.kind != slot->type || h.link != static_cast<uint32_t>(recNo)) return cverr::kDamaged214;
    if (h.Coded() ? h.length >= slot->length : h.length != slot->length) return refuse(cverr::kDamaged208, __LINE__);
    if (body) *body = h;
    return 0;
}

CVError NBRecordMgr::writeSlot(int32_t recNo, stGenRecSlot* slot) {
    unsigned char raw[kSlotLen];
    slot->Encode(raw);
    return slots_.WriteRec(recNo, raw, sizeof raw);
}

CVError NBRecordMgr::AllocRec(eRecTypes type, eLockModes keep, int32_t* recNo) {
    if (recNo) *recNo = -1;
    if (!recNo || (keep != eLockNone && keep != eLockUpdate)) return refuse(cverr::kIllegalArgument, __LINE__);
    // The allocation and the slot's first image go to the disk together:
    // before the update lock goes, or, when it is kept, with the record's
    // first write (or at the release of the lock, whichever comes first).
    NBCommitScope commit(slots_);
    int32_t n = -1;
    CVError rc = slots_.AllocRec(eLockUpdate, &n);
    if (rc) return rc;
    knownBodies_.Forget(n);
    forgetBody(n);
    stGenRecSlot slot = stGenRecSlot::ForType(type);
    rc = slots_.LockRec(n, eLockExclusive, 1);
    if (!rc) {
        rc = writeSlot(n, &slot);
        CVError rel = slots_.LockRec(n, eLockExclusive, 0);
        if (!rc) rc = rel;
    }
    if (rc) {
        if (slots_.HowLockedRec(n) == 3) slots_.LockRec(n, eLockExclusive, 0);
        slots_.FreeRec(n);
        commit.Commit();
        slots_.LockRec(n, eLockUpdate, 0);
        return rc;
    }
    if (keep == eLockNone) {
        // An allocation that may not have reached the disk is given back:
        // nobody is handed a record that might not hold.
        rc = commit.Commit();
        if (rc) slots_.FreeRec(n);
        CVError rel = slots_.LockRec(n, eLockUpdate, 0);
        if (rc) return rc;
        if (rel) return rel;
    }
    *recNo = n;
    return 0;
}

CVError NBRecordMgr::AllocRecSet(eRecTypes type, int32_t* recNo, unsigned short length, int value) {
    int32_t n = -1;
    CVError rc = AllocRec(type, eLockUpdate, &n);
    if (rc) {
        if (recNo) *recNo = -1;
        return rc;
    }
    rc = SetRecData(n, length, value);
    if (rc) {
        FreeRec(n);
        n = -1;
    }
    if (recNo) *recNo = n;
    return rc;
}

CVError NBRecordMgr::SetRecData(int32_t recNo, unsigned short length, int value) {
    if (slots_.HowLockedRec(recNo) < 2) {
        CVError rc = slots_.LockRec(recNo, eLockUpdate, 1);
        if (rc) return rc;
    }
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[length ? length : 1]);
    CVError rc = work ? 0 : cverr::kNoMemory;
    if (!rc) {
        std::memset(work.get(), value, length);
        unsigned short written = 0;
        rc = WriteRec(recNo, work.get(), 0, length, 1, eLockNone, &written);
    }
    if (rc && slots_.HowLockedRec(recNo) == 2) slots_.LockRec(recNo, eLockUpdate, 0);
    return rc;
}

CVError NBRecordMgr::FreeRec(int32_t recNo) {
    CVError rc = slots_.LockRecForWrite(recNo, 1);
    if (rc) return rc;
    stGenRecSlot slot;
    stVLenBlockHeader body;
    rc = readSlot(recNo, &slot, true, &body);
    knownBodies_.Forget(recNo);
    forgetBody(recNo);
    // The slot goes first (on the disk before anything else, the record file
    // commits its free): from then on nothing names the body, so a process
    // that dies, or a disk that loses power, before the body is freed leaves
    // it unreachable, never owned by the slot's next record.
    NBCommitScope commit(bodies_);
    const bool bodiesOwed = bodies_.IsDirty();
    if (!rc) rc = slots_.FreeRec(recNo);
    if (!rc && slot.HasBody()) {
        bodies_.FreeUnnamed(slot.dataPos, &body);
        leaveFreeToNextCommit(commit, bodiesOwed);
    }
    CVError synced = commit.Commit();
    if (!rc) rc = synced;
    slots_.LockRecForWrite(recNo, 0);
    // The store is emptied with its last record (under the slot file's header
    // lock, so that nobody allocates in between).
    if (!rc && slots_.Header().liveRecs == 0 && files_) files_->ResetIfEmpty();
    return rc;
}

CVError NBRecordMgr::ReadRec(int32_t recNo, unsigned char* dst, unsigned short offset,
                             unsigned short length, eLockModes keep, unsigned short* got,
                             unsigned short capacity, bool exact) {
    if (got) *got = 0;
    if (keep < eLockNone || keep > eLockUpdate || !got) return refuse(cverr::kIllegalArgument, __LINE__);
    // The lock this call takes: a read lock, or the update lock for keep 2
    // (not taken again when this program already holds it).
    eLockModes kind = keep == eLockUpdate ? eLockUpdate : eLockShared;
    bool took = false;
    if (kind == eLockShared || slots_.HowLockedRec(recNo) < 2) {
        CVError rc = slots_.LockRec(recNo, kind, 1);
        if (rc) return rc;
        took = true;
    }
    CVError rc = readUnder(recNo, dst, offset, length, got, capacity, exact);
    if (took && (keep == eLockNone || rc)) slots_.LockRec(recNo, kind, 0);
    return rc;
}

CVError NBRecordMgr::ReadRecCovered(int32_t recNo, int32_t cover, unsigned char* dst, unsigned short offset,
                                    unsigned short length, unsigned short* got, unsigned short capacity, bool exact) {
    if (got) *got = 0;
    if (!got) return refuse(cverr::kIllegalArgument, __LINE__);
    if (cover == recNo || slots_.HowLockedRec(cover) == 0) return refuse(cverr::kWrongState, __LINE__);
    return readUnder(recNo, dst, offset, length, got, capacity, exact);
}

CVError NBRecordMgr::LookRec(int32_t recNo, unsigned char* dst, unsigned short offset, unsigned short length,
                             unsigned short* got, unsigned short capacity) {
    if (got) *got = 0;
    if (!got) return cverr::kIllegalArgument;
    // Nothing of it is shown: the caller reads again under the lock when
    // the look does not serve.
    const CVErrorInfo before = CVDBErrorInfo();
    CVError rc = readUnder(recNo, dst, offset, length, got, capacity, false);
    CVDBErrorInfo() = before;
    return rc;
}

CVError NBRecordMgr::readUnder(int32_t recNo, unsigned char* dst, unsigned short offset, unsigned short length,
                               unsigned short* got, unsigned short capacity, bool exact) {
    stGenRecSlot slot;
    CVError rc = readSlot(recNo, &slot, false);
    unsigned short n = 0;
    if (!rc && slot.length != 0) {
        bool whole = length == 0 || length == kWholeBody;
        if (whole) {
            offset = 0;
            length = slot.length;
        }
        if (exact && (offset != 0 || length != slot.length))
            rc = refuse(cverr::kDamaged208, __LINE__);
        else if (uint32_t(offset) + length > slot.length)
            rc = refuse(cverr::kIllegalArgument, __LINE__);
        else if (length > capacity || !dst)
            rc = cverr::kBufferTooSmall;
        else if (slot.Compressible() && (offset != 0 || length != slot.length))
            rc = refuse(cverr::kIllegalArgument, __LINE__);
        else if (const KeptBody* kept = keptBody(recNo, slot.dataPos, slot.length)) {
            std::memcpy(dst, kept->bytes.data() + offset, length);
            n = length;
        } else {
            // The block's header comes with the body: whose it is and how
            // long it is are checked in the same read.
            stVLenBlockHeader h;
            h.kind = kVLenFreeKind; // none until the read gives one
            rc = bodies_.ReadOwnRec(slot.dataPos, dst, offset, length, slot.length, slot.Storage(recNo), &n, &h);
            // A position that cannot be a block's is a slot that names no body.
            if (rc == cverr::kIllegalArgument) rc = cverr::kDamaged214;
            if (!rc && !h.IsFree()) {
                const bool held = slots_.HowLockedRec(recNo) != 0;
                knownBodies_.Keep(slots_, held, recNo, slot.dataPos, h);
                if (held && offset == 0 && n == slot.length) keepBody(recNo, slot.dataPos, dst, n);
            }
        }
    }
    if (!rc) *got = n;
    return rc;
}

const NBRecordMgr::KeptBody* NBRecordMgr::keptBody(int32_t recNo, uint32_t pos, uint16_t length) const {
    if (keptBodiesEpoch_ != slots_.LetGoCount()) return nullptr;
    for (const KeptBody& k : keptBodies_)
        if (k.recNo == recNo && k.pos == pos && k.bytes.size() == length) return &k;
    return nullptr;
}

void NBRecordMgr::keepBody(int32_t recNo, uint32_t pos, const unsigned char* bytes, uint16_t length) {
    forgetBody(recNo);
    // Outside an operation the read's lock goes with the read (or stays
    // with its caller alone): nothing is read again under it.
    if (!slots_.IsLockingSupported() || !CVFile::KeepingReleasedLocks()) return;
    // A few small bodies: the headers and tables an operation reads more
    // than once.
    constexpr size_t kMostBodies = 8;
    constexpr uint16_t kLargestBody = 8192;
    if (length > kLargestBody) return;
    if (keptBodiesEpoch_ != slots_.LetGoCount() || keptBodies_.size() >= kMostBodies) keptBodies_.clear();
    keptBodiesEpoch_ = slots_.LetGoCount();
    keptBodies_.push_back({recNo, pos, std::vector<unsigned char>(bytes, bytes + length)});
}

void NBRecordMgr::forgetBody(int32_t recNo) {
    keptBodies_.erase(std::remove_if(keptBodies_.begin(), keptBodies_.end(),
                                     [&](const KeptBody& k) { return k.recNo == recNo; }),
                      keptBodies_.end());
}

CVError NBRecordMgr::WriteRec(int32_t recNo, const unsigned char* src, unsigned short offset,
                              unsigned short length, unsigned short replace, eLockModes keep,
                              unsigned short* written) {
    if (written) *written = 0xFFFF;
    if (keep == eLockShared || keep < eLockNone || keep > eLockExclusive || (!src && length))
        return refuse(cverr::kIllegalArgument, __LINE__);
    int held = slots_.HowLockedRec(recNo);
    if (held < 2) return refuse(cverr::kWrongState, __LINE__);
    const uint32_t end = uint32_t(offset) + length;
    if (end > kMaxBody) return refuse(cverr::kDamaged210, __LINE__);

    stGenRecSlot slot;
    stVLenBlockHeader body;
    CVError rc = readSlot(recNo, &slot, true, &body);
    // The body's block changes now (the header handed on below is the one
    // just checked).
    knownBodies_.Forget(recNo);
    forgetBody(recNo);
    bool tookExclusive = false;
    if (!rc && held == 2) {
        rc = slots_.LockRec(recNo, eLockExclusive, 1);
        tookExclusive = rc == 0;
    }
    if (!rc) {
        // The body file's writes are committed once, before the record's
        // locks go (the slot file commits the slot's own write).
        NBCommitScope commit(bodies_);
        rc = writeBody(recNo, slot, src, offset, length, replace, commit, slot.HasBody() ? &body : nullptr);
        CVError synced = commit.Commit();
        if (!rc) rc = synced;
    }
    if (rc) {
        if (tookExclusive) slots_.LockRec(recNo, eLockExclusive, 0);
        return rc;
    }
    if (keep != eLockExclusive && slots_.HowLockedRec(recNo) == 3) rc = slots_.LockRec(recNo, eLockExclusive, 0);
    if (!rc && keep == eLockNone) rc = slots_.LockRec(recNo, eLockUpdate, 0);
    if (!rc && written) *written = length;
    return rc;
}

CVError NBRecordMgr::writeBody(int32_t recNo, stGenRecSlot& slot, const unsigned char* src,
                               unsigned short offset, unsigned short length, unsigned short replace,
                               NBCommitScope& commit, const stVLenBlockHeader* known) {
    const allocRecFlags storage = slot.Storage(recNo);
    const uint32_t end = uint32_t(offset) + length;
    // The heap rewrites a compressible body whole: whatever it held before
    // ends with this write, as after a replacement.
    // (A write at an offset is taken only into an empty body, whose head
    // reads as zeros.)
    if (slot.Compressible()) {
        if (offset != 0 && slot.length != 0) return refuse(cverr::kIllegalArgument, __LINE__);
        replace = 1;
    }
    const uint16_t newLength = static_cast<uint16_t>(replace ? end : std::max<uint32_t>(end, slot.length));
    if (!slot.HasBody() && newLength == 0) return 0; // nothing stored, nothing to store
    const uint32_t oldPos = slot.dataPos;
    int64_t newPos = oldPos;
    CVError rc = 0;
    if (slot.HasBody() && newLength == slot.length) {
        // The slot stays as it is: the body is rewritten in place, in one
        // write. Only a coded body that no longer fits its block moves, and
        // its old block stays until the slot names the new one.
        unsigned short put = 0;
        rc = bodies_.WriteRec(oldPos, slot.length, src, offset, length, replace, &newPos, storage, &put,
                              true, known);
        if (rc || uint32_t(newPos) == oldPos) return rc;
    } else {
        // The body changes length: it is built whole (the head kept from the
        // old body, bytes it never had as zeros) into a block of its own, so
        // that the slot names the old body or the new one and never a block
        // whose length it does not know.
        std::unique_ptr<unsigned char[]> body(new (std::nothrow) unsigned char[newLength ? newLength : 1]);
        if (!body) return cverr::kNoMemory;
        std::memset(body.get(), 0, newLength);
        const uint32_t keep = std::min<uint32_t>(offset, slot.length);
        if (keep) {
            unsigned short got = 0;
            rc = bodies_.ReadOwnRec(oldPos, body.get(), 0, static_cast<unsigned short>(keep), slot.length,
                                    storage, &got);
            if (rc) return rc;
        }
        if (length) std::memcpy(body.get() + offset, src, length);
        rc = bodies_.AllocWriteRec(body.get(), newLength, storage, &newPos);
        if (rc) return rc;
    }
    // The new body is on the disk before the slot that names it.
    rc = commit.Barrier();
    stGenRecSlot next = slot;
    next.dataPos = static_cast<uint32_t>(newPos);
    next.length = newLength;
    if (!rc) rc = writeSlot(recNo, &next);
    if (rc) {
        // The slot names the old body, or, when only the commit after its
        // write failed, perhaps the new one: whichever it names stays, the
        // other goes (both stay when the slot cannot be read).
        stGenRecSlot now;
        if (readSlot(recNo, &now, false) == 0) {
            const bool isNew = now.dataPos == next.dataPos && now.length == next.length;
            const uint32_t unnamed = isNew ? oldPos : next.dataPos;
            if (unnamed && unnamed != now.dataPos) bodies_.FreeUnnamed(unnamed);
            if (isNew) slot = next;
        }
        return rc;
    }
    slot = next;
    if (oldPos && oldPos != slot.dataPos) {
        // The slot's write committed it (when durable): the old block is
        // freed only once nothing on the disk names it.
        const bool bodiesOwed = bodies_.IsDirty();
        bodies_.FreeUnnamed(oldPos, known);
        leaveFreeToNextCommit(commit, bodiesOwed);
    }
    return 0;
}

void NBRecordMgr::leaveFreeToNextCommit(const NBCommitScope& commit, bool bodiesOwed) {
    // A free needs no commit of its own: lost with the power, it leaves only
    // a block that nothing names. It goes to the disk with the next commit a
    // write of the body file owes. (Writes the file owed before it, and a
    // caller's deferred commits, are committed as ever.)
    if (commit.Durable() && !bodiesOwed) bodies_.LeaveToNextCommit();
}

int NBRecordMgr::AreLocksAvailable(int ask) {
    for (;;) {
        if (slots_.LockRec(kTokenLockProbe, eLockProbe, 1) == 0) return 1;
        if (!ask) return 0;
        CVErrorMgr* errors = db_.GetErrorMgr();
        if (!errors) return 0;
        CVErrorInfo& rec = CVDBErrorInfo();
        // Inside a critical section the question is only queued: nobody can
        // answer it now, so it counts as a cancel.
        bool queued = errors->Nesting() != 0;
        short answer = errors->AlertUser(&rec, kNoLocksText, kNoLocksCaption,
                                         kernel::kMbIconStop | kernel::kMbRetryCancel);
        if (queued || answer == 2) return 0;
    }
}
