// Fixed-length record files: numbered records of one length behind a 20-byte
// header, a chain of deleted records that allocation reuses, and a lock window
// of 768 bytes per record in the file's lock space, where many workstations
// read a record while one prepares and then performs a change.
//
// File layout (little-endian):
//   0  u16 file ID          2  u16 record length     4  i32 maximum records
//   8  i32 live records    12  i32 deleted chain head (0: empty)
//  16  i32 deleted records 20  record 1; record n at 20 + (n - 1) * length
// Every record starts with a u16 status: 261 live, 2 deleted (then an i32 link
// to the next deleted record, 0 ending the chain), 0x0820 unusable.
//
// Lock space: byte 0 is the header lock; record n's window is the 768 bytes
// from 0x20000000 + 768 * n: a reader byte each (0..766), the update byte 767,
// and the exclusive range 0..766 that shuts every reader out.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "os/cverror.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"

// Status words of a record.
constexpr uint16_t kFLenLive = 261;
constexpr uint16_t kFLenDeleted = 2;
constexpr uint16_t kFLenUnusable = 0x0820;

// The header of a record file, as it stands in the first 20 bytes.
struct stFLenHeader {
    static constexpr unsigned kSize = 20;
    uint16_t fileID = 0;
    uint16_t recLen = 0;
    int32_t maxRecs = 0;
    int32_t liveRecs = 0;
    int32_t delHead = 0;
    int32_t delRecs = 0;

    void Encode(unsigned char out[kSize]) const;
    static stFLenHeader Decode(const unsigned char in[kSize]);
    // Records 1 .. Total() exist (live or deleted); the file is never compacted.
    int64_t Total() const { return int64_t(liveRecs) + delRecs; }
};

// One slot of the lock table: this program's locks on one record.
struct CVLockSlot {
    int16_t next = -1;      // next slot of the free list or of the in-use list
    int32_t recNo = -1;     // -1 while the slot is free
    int16_t readCount = 0;  // this program's shared locks on the record
    int16_t update = 0;
    int16_t exclusive = 0;
    int64_t sharedPos = 0;  // the reader byte actually locked, or the exclusive range
    int64_t updatePos = 0;
    bool Empty() const { return readCount == 0 && !update && !exclusive; }
};

// The locks this program holds on a file's records: 60 slots, each on a free
// list or on the list of slots in use. Per object, never shared.
class CVLockTable {
public:
    static constexpr int kSlots = 60;
    CVLockTable() { Clear(); }
    // Every slot free again.
    void Clear();
    // The slot in use for the record, or null.
    CVLockSlot* Find(int32_t recNo);
    // A free slot put in use for the record; null when all 60 are in use.
    CVLockSlot* Take(int32_t recNo);
    // Puts a slot in use back on the free list.
    void Return(CVLockSlot* slot);
    int InUse() const;

private:
    CVLockSlot slots_[kSlots];
    int16_t freeHead_ = -1;
    int16_t usedHead_ = -1;
};

class NBFixedLenFileMgr : public CVFile {
public:
    static constexpr int64_t kWindowBase = 0x20000000;
    static constexpr int64_t kWindowSize = 768;
    // Record windows exist for record numbers 0 .. kLastWindow; numbers above a
    // file's maximum count serve as lock tokens.
    static constexpr int32_t kLastWindow = 0x200000;

    // errors is the host's alert manager (not owned); it may be null, and
    // then nothing is shown.
    explicit NBFixedLenFileMgr(CVErrorMgr* errors);
    ~NBFixedLenFileMgr() override;

    // Creates the file (it must not exist) with a header of zero counts and
    // reopens it with share unless share is exclusive. Any failure closes it.
    CVError Create(CVFileSpec* spec, unsigned short recLen, int32_t maxRecs,
                   unsigned short fileID, unsigned short share);
    // Opens an existing file and reads its header (derives the counts in
    // rebuild mode). A failure closes the file.
    CVError Open(CVFileSpec* spec, unsigned share);
    // Before Open: record length and maximum come from the caller, the counts
    // from the file's length, and the file's own header is not trusted.
    CVError EnterRebuildMode(unsigned short recLen, int32_t maxRecs);
    // Closes the file; every lock this program held on it is gone.
    CVError Close();
    // Deleting or renaming the open file closes it for a moment, which lets
    // every byte lock go: the lock table forgets them as well.
    using CVFile::DeleteFile;
    using CVFile::RenameFile;
    CVError DeleteFile();
    CVError RenameFile(CVFileSpec& newSpec);

    // A new record, from the deleted chain or at the end, locked in `lock`
    // (0 none, 1 read, 2 update). *recNo is -1 on failure. 207 when full.
    // Allocating and freeing commit the file before the header lock is let
    // go; an allocation whose commit fails is given back (108).
    CVError AllocRec(eLockModes lock, int32_t* recNo);
    // Puts a live record on the deleted chain; 208 when it is already free.
    CVError FreeRec(int32_t recNo);
    // Reads record recNo's whole image (record-length bytes) into buf, whose
    // capacity is bufSize (216 when smaller than a record).
    CVError ReadRec(int32_t recNo, void* buf, unsigned short bufSize);
    // Stamps the image's status live and writes it whole; a record on the
    // deleted chain is refused (213). The record is committed before the
    // call returns (unless commits are deferred), so that it is on the disk
    // before the caller lets go of its locks; 108 when that fails.
    CVError WriteRec(int32_t recNo, void* buf, unsigned short bufSize);
    // Empties the file, keeping file ID, record length and maximum.
    CVError Reset();
    CVError SetFileID(unsigned short id);

    // Takes (lock 1) or releases (lock 0) a lock of `kind` on record recNo.
    CVError LockRec(int32_t recNo, eLockModes kind, int lock);
    // The strongest lock this program holds: 3, 2, 1 or 0.
    int HowLockedRec(int32_t recNo);
    // A writer's pair: take (lock 1) the update lock and then the exclusive
    // lock, leaving neither when the second is refused; or release (lock 0)
    // the exclusive lock and then the update lock.
    CVError LockRecForWrite(int32_t recNo, int lock);
    // Before an update lock that an exclusive one follows within the same
    // step: while record locks are kept (CVFile::KeepReleasedLocks), both
    // are taken in one system call when free, and the takes then need none.
    // 0 when refused (the takes wait their own way); a failure of the
    // system is the take's.
    CVError LockAheadForWrite(int32_t recNo);

    // Records read under a lock of theirs are kept (on: the owner's records
    // change only under their own locks; see slotKnown_) and read again
    // from the copy while every lock held at the read has stayed taken.
    void KeepReadRecords(bool on);

    // The header as last read or written by this program.
    const stFLenHeader& Header() const { return header_; }
    bool InRebuildMode() const { return rebuild_ != 0; }
    bool HeaderLocked() const { return headerLocked_ != 0; }
    int LockSlotsInUse() const { return locks_.InUse(); }
    // Start of record n's lock window.
    static int64_t LockWindow(int32_t recNo) { return kWindowBase + kWindowSize * recNo; }

    // The header lock (take 1, release 0): held while the header is read and
    // rewritten. Callers that must act on a header they have just read (an
    // owner emptying its store once the last record is gone) hold it around
    // readHeader and their change; Reset takes it only when not held.
    CVError lockHeader(int take);
    // Re-reads the header copy from the file (kept as is in rebuild mode).
    CVError readHeader();

protected:
    // 0 for a record that exists (the header re-read when the number is past
    // this program's copy), 215 for one that does not, or the header lock's
    // own code when it cannot be had.
    CVError checkRecNum(int32_t recNo);
    int64_t lockOffset(int32_t recNo) const { return LockWindow(recNo); }
    CVError writeHeader();
    CVError writeHeaderImage(const stFLenHeader& h);
    CVError readDelRec(int32_t recNo, uint16_t* status, int32_t* next);
    CVError writeDelRec(int32_t recNo, uint16_t status, int32_t next);
    // Writes record n whole: the status, then zeros (a deleted record's
    // link 0).
    CVError writeFresh(int32_t recNo, uint16_t status);
    // File position of record n.
    int64_t recordAt(int32_t recNo) const;
    // Exactly n bytes at a position (107 when the file ends first).
    CVError readAt(int64_t at, void* buf, uint32_t n);
    CVError reset();
    // Whether a record marked deleted is really on the chain; 208 when the
    // chain is found damaged on the way.
    CVError onChain(int32_t recNo, bool* found);
    // Puts record n on the chain; the header lock is held and the header fresh.
    CVError chainRecord(int32_t recNo);
    CVError deriveCounts();
    void noteFailure(CVError code, int line, bool show);
    // How a failed allocation or freeing is told (noted, and shown unless the
    // file layer or the caller tells it).
    void reportFailure(CVError code, int line);

private:
    // Kept records (KeepReadRecords): the images of live records read while
    // this object held a lock of theirs, good while letGo_ equals
    // keptEpoch_, i.e. while every lock held at the read has stayed taken
    // in the system (held, or kept by the operation). Another workstation
    // writes a record only under its exclusive lock and frees it only
    // under its update and exclusive locks, both shut out by any lock of
    // ours; this object's own writes put their image in or take it out.
    const unsigned char* keptRecord(int32_t recNo) const;
    void keepRecord(int32_t recNo, const void* image);
    void forgetRecord(int32_t recNo);
    void forgetRecords() { keptRecs_.clear(); }
    bool keepRecords_ = false;
    uint32_t keptEpoch_ = 0;
    std::vector<std::pair<int32_t, std::vector<unsigned char>>> keptRecs_;

    int16_t rebuild_ = 0;
    stFLenHeader header_;
    int16_t headerLocked_ = 0;
    CVLockTable locks_;
    CVErrorMgr* errors_;
};
