// A store of two files under the database's base name: a fixed-length record
// file holding one record per stored object and a heap file holding the
// object's blocks (entry sets in .bfl/.bvl, index page maps in .pfl/.pvl).
// The steps both stores take on their pair of files live here once.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "db/storage/lebytes.h"
#include "db/storage/fixedlen.h"
#include "db/storage/varlen.h"
#include "os/cverror.h"
#include "os/cvfilespec.h"

struct stFilePairShape {
    const char* fixedExt; // ".bfl"
    const char* heapExt;  // ".bvl"
    unsigned short recLen;
    int32_t maxRecs;
    unsigned short fileID;
    unsigned short heapKind;
    // The heap file's growth step (NBVarLenFileMgr::SetGrowthStep): a store
    // whose blocks come and go at the end of its heap with most changes.
    uint32_t growthStep = 0;
};

class NBFilePair {
public:
    NBFilePair(NBFixedLenFileMgr& fixed, NBVarLenFileMgr& heap, const stFilePairShape& shape)
        : fixed_(fixed), heap_(heap), shape_(shape) {}

    // Closes both, creates both; a failure of the heap file closes both and is
    // returned.
    CVError Create(const CVFileSpec& base, unsigned short share);
    // Opens both; a failure of the heap file closes the record file again. A
    // record file whose records are not of the store's length is refused with
    // 209 (and closed).
    CVError Open(const CVFileSpec& base, unsigned short share);
    void Close();
    // Deletes the record file, then the heap file. stopAtFirst: the heap file
    // is deleted only when the record file was; otherwise both are tried and
    // the first failure returned. Open files are closed first.
    CVError Delete(bool stopAtFirst);
    // Renames the record file, then the heap file; when the heap file cannot
    // be renamed, the record file gets its old name back.
    CVError Rename(const CVFileSpec& newBase);
    // Empties both files when the record file holds no live record any more
    // (looked at again under the record file's header lock, and emptied under
    // it); alsoReset empties any further file of the store with them.
    CVError ResetIfEmpty(const std::function<CVError()>& alsoReset = {});

    // A record just allocated under the update lock gets its first image
    // under the exclusive lock. On failure the record is freed again (it
    // must not stay live with whatever bytes it held before); otherwise the
    // update lock is kept when asked.
    CVError WriteNewRecord(int32_t recNo, unsigned char* raw, bool keepUpdate);
    // Under the record's update and exclusive locks: reads its image (record
    // length bytes into raw), lets blocksOf list the heap blocks it names
    // (a failure there changes nothing and is returned), frees the record,
    // then the blocks, and releases both locks; the last live record gone,
    // both files are emptied. The record goes first, so that a workstation
    // that dies in between leaves blocks that nothing names, never a record
    // naming freed blocks. A block that cannot be freed then is left to the
    // recovery scan.
    CVError FreeRecord(int32_t recNo, unsigned char* raw,
                       const std::function<CVError(const unsigned char* raw, std::vector<uint32_t>* blocks)>& blocksOf);

    const CVFileSpec& Base() const { return base_; }

private:
    CVFileSpec named(const CVFileSpec& base, const char* ext) const;

    NBFixedLenFileMgr& fixed_;
    NBVarLenFileMgr& heap_;
    stFilePairShape shape_;
    CVFileSpec base_; // the base name of the last Create, Open or Rename
};

// A store that owns its pair of files: the entry-set and page-map stores.
class NBFilePairStore {
public:
    // errors is the host's alert manager (not owned, may be null).
    // deleteStopsAtFirst: Delete removes the heap file only when the record
    // file went; otherwise both are tried and the first failure returned.
    NBFilePairStore(CVErrorMgr* errors, const stFilePairShape& shape, bool deleteStopsAtFirst);
    ~NBFilePairStore();
    NBFilePairStore(const NBFilePairStore&) = delete;
    NBFilePairStore& operator=(const NBFilePairStore&) = delete;

    // spec names the database; the extensions are replaced.
    CVError Create(const CVFileSpec& spec, unsigned short share) { return pair_.Create(spec, share); }
    CVError Open(const CVFileSpec& spec, unsigned short share) { return pair_.Open(spec, share); }
    CVError Close() {
        pair_.Close();
        return 0;
    }
    bool IsOpen() const { return fixed_.IsOpen() && heap_.IsOpen(); }
    CVError Delete() { return pair_.Delete(deleteStops_); }
    CVError Rename(const CVFileSpec& newSpec) { return pair_.Rename(newSpec); }
    // Commits what was written to either file since its last commit, now,
    // even while byte locks are held (both are tried); the first failure (108).
    CVError Flush();
    // Passes the commit-deferral flag to both files.
    void SetFlushFlag(int defer);

    NBFixedLenFileMgr& FixedFile() { return fixed_; }
    NBVarLenFileMgr& HeapFile() { return heap_; }

protected:
    NBFixedLenFileMgr fixed_;
    NBVarLenFileMgr heap_;
    NBFilePair pair_;

private:
    bool deleteStops_;
};

