#include "db/storage/filepair.h"

#include "db/cvdb.h"
#include "db/storage/commitscope.h"

CVFileSpec NBFilePair::named(const CVFileSpec& base, const char* ext) const {
    CVFileSpec spec(base);
    spec.SetExtension(ext);
    return spec;
}

CVError NBFilePair::Create(const CVFileSpec& base, unsigned short share) {
    Close();
    base_ = base;
    CVFileSpec fixed = named(base, shape_.fixedExt);
    CVError rc = fixed_.Create(&fixed, shape_.recLen, shape_.maxRecs, shape_.fileID, share);
    if (rc) return rc;
    CVFileSpec heap = named(base, shape_.heapExt);
    rc = heap_.Create(&heap, shape_.heapKind, share);
    if (rc) Close();
    heap_.SetGrowthStep(shape_.growthStep);
    return rc;
}

CVError NBFilePair::Open(const CVFileSpec& base, unsigned short share) {
    Close();
    base_ = base;
    CVFileSpec fixed = named(base, shape_.fixedExt);
    CVError rc = fixed_.Open(&fixed, share);
    if (rc) return rc;
    // Records of another length are another store's: every image read through
    // this one would be cut from the wrong bytes.
    if (fixed_.Header().recLen != shape_.recLen) {
        fixed_.Close();
        CVDBErrorInfo().Set(cverr::kDamaged209, "fixedlen", __LINE__);
        return cverr::kDamaged209;
    }
    CVFileSpec heap = named(base, shape_.heapExt);
    rc = heap_.Open(&heap, share);
    if (rc) fixed_.Close();
    heap_.SetGrowthStep(shape_.growthStep);
    return rc;
}

void NBFilePair::Close() {
    fixed_.Close();
    heap_.Close();
}

CVError NBFilePair::Delete(bool stopAtFirst) {
    // An open file is deleted through its handle (which proves that no other
    // workstation has it open); a closed one by its name.
    CVFileSpec fixed = named(base_, shape_.fixedExt);
    CVFileSpec heap = named(base_, shape_.heapExt);
    CVError rc = fixed_.IsOpen() ? fixed_.DeleteFile() : CVFile::DeleteFile(fixed);
    if (rc && stopAtFirst) return rc;
    CVError rc2 = heap_.IsOpen() ? heap_.DeleteFile() : CVFile::DeleteFile(heap);
    return rc ? rc : rc2;
}

CVError NBFilePair::Rename(const CVFileSpec& newBase) {
    CVFileSpec oldFixed = named(base_, shape_.fixedExt);
    CVFileSpec oldHeap = named(base_, shape_.heapExt);
    CVFileSpec newFixed = named(newBase, shape_.fixedExt);
    CVFileSpec newHeap = named(newBase, shape_.heapExt);
    CVError rc = fixed_.IsOpen() ? fixed_.RenameFile(newFixed) : CVFile::RenameFile(oldFixed, newFixed);
    if (rc) return rc;
    rc = heap_.IsOpen() ? heap_.RenameFile(newHeap) : CVFile::RenameFile(oldHeap, newHeap);
    if (rc) {
        if (fixed_.IsOpen())
            fixed_.RenameFile(oldFixed);
        else
            CVFile::RenameFile(newFixed, oldFixed);
        return rc;
    }
    base_ = newBase;
    return 0;
}

CVError NBFilePair::ResetIfEmpty(const std::function<CVError()>& alsoReset) {
    // Not inside an operation that commits its files at its end: the two
    // files would be emptied in different commits.
    if (heap_.FreesDeferred()) return 0;
    // Held across the look at the header and the reset, so that no other
    // workstation allocates in between.
    CVError rc = fixed_.lockHeader(1);
    if (rc) return rc;
    rc = fixed_.readHeader();
    if (!rc && fixed_.Header().liveRecs == 0) {
        rc = fixed_.Reset();
        if (!rc) rc = heap_.Reset();
        if (!rc && alsoReset) rc = alsoReset();
    }
    CVError rel = fixed_.lockHeader(0);
    return rc ? rc : rel;
}

CVError NBFilePair::WriteNewRecord(int32_t recNo, unsigned char* raw, bool keepUpdate) {
    CVError rc = fixed_.LockRec(recNo, eLockExclusive, 1);
    if (!rc) {
        rc = fixed_.WriteRec(recNo, raw, shape_.recLen);
        fixed_.LockRec(recNo, eLockExclusive, 0);
    }
    if (rc || !keepUpdate) fixed_.LockRec(recNo, eLockUpdate, 0);
    if (rc) fixed_.FreeRec(recNo);
    return rc;
}

CVError NBFilePair::FreeRecord(int32_t recNo, unsigned char* raw,
                               const std::function<CVError(const unsigned char* raw, std::vector<uint32_t>* blocks)>& blocksOf) {
    CVError rc = fixed_.LockRec(recNo, eLockUpdate, 1);
    if (rc) return rc;
    rc = fixed_.LockRec(recNo, eLockExclusive, 1);
    if (rc) {
        fixed_.LockRec(recNo, eLockUpdate, 0);
        return rc;
    }
    rc = fixed_.ReadRec(recNo, raw, shape_.recLen);
    std::vector<uint32_t> blocks;
    if (!rc) rc = blocksOf(raw, &blocks);
    // The record file commits the free itself; the heap once, at the end.
    NBCommitScope commit(heap_);
    if (!rc) rc = fixed_.FreeRec(recNo);
    if (!rc)
        for (uint32_t pos : blocks) heap_.FreeUnnamed(pos);
    CVError synced = commit.Commit();
    if (!rc) rc = synced;
    fixed_.LockRec(recNo, eLockExclusive, 0);
    fixed_.LockRec(recNo, eLockUpdate, 0);
    if (!rc) rc = ResetIfEmpty();
    return rc;
}

// ---- stores owning their pair ----

NBFilePairStore::NBFilePairStore(CVErrorMgr* errors, const stFilePairShape& shape,
                                 bool deleteStopsAtFirst)
    : fixed_(errors), pair_(fixed_, heap_, shape), deleteStops_(deleteStopsAtFirst) {}

NBFilePairStore::~NBFilePairStore() { Close(); }

CVError NBFilePairStore::Flush() {
    CVFile* files[] = {&fixed_, &heap_};
    return CVFile::CommitAll(files, 2);
}

void NBFilePairStore::SetFlushFlag(int defer) {
    int old = 0;
    fixed_.SetFlushFlag(defer, &old);
    heap_.SetFlushFlag(defer, &old);
}
