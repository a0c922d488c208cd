// The entry record store: the three files of a database's entries, named
// after the database with the extensions
//   .efl  the fixed-part file: one 128-byte record per entry (at most
//         524,288, file ID 3);
//   .evl  a heap file (kind 4) of display, full-text and attachment parts;
//   .ewl  a heap file (kind 5) of old and new word lists waiting for the
//         word index.
// Every part is one heap block written with the entry-part storage (16-byte
// unit, enciphered, block kind = part kind, owner = entry record number).
//
// All access to an entry's parts goes through the record locks of its fixed
// record: readers hold its read lock, a writer its update lock, and the
// exclusive lock is taken only for the moment of a write or free.
//
// Writes are ordered for a workstation that may die at any instant: a part
// that is written goes into a new block, then the fixed record that names the
// new blocks is written, and the old blocks are freed last; a freed entry's
// record is freed before its blocks. A reader never follows a reference into
// a block that is not its entry's part of that kind.
#pragma once
#include <cstdint>

#include "db/entries/entryform.h"
#include "db/storage/filepair.h"
#include "db/storage/fixedlen.h"
#include "db/storage/varlen.h"
#include "os/cverror.h"
#include "os/cvfilespec.h"

class CVEntryInfoBase;
class CVErrorMgr;
class CVTaskFeedbackProtocol;
class NBBitStrRecMgr;
class NBDatabase;

// Lock modes of entry operations: 0 none (a held update lock is released on
// success), 1 read, 2 update (kept), 3 exclusive (kept; refused for reads).
enum eEntryLockModes : int16_t {
    eEntryNoLock = 0,
    eEntryRead = 1,
    eEntryUpdate = 2,
    eEntryExclusive = 3,
};

// The word-list scan's filter: blocks that can be an entry's word list.
class NBWordListFunctor : public NBVarLenScanFilter {
public:
    // Enciphered, in 16-byte units, not compressible, owned by a record
    // number 1 .. 1,048,576, of kind 301 or 302, holding 1 .. 61,974 bytes.
    short AcceptHeader() override;
    short AcceptData(const unsigned char*, unsigned short) override { return 1; }
};

class NBEntryRecMgr {
public:
    static constexpr unsigned short kRecLen = entryform::kFixedBytes;
    static constexpr int32_t kMaxRecs = 524288;
    static constexpr unsigned short kFileID = 3;
    static constexpr unsigned short kPartsKind = 4;
    static constexpr unsigned short kWordsKind = 5;

    // The store of db: its bit-string store holds the entries' link sets,
    // its error manager shows the record file's messages.
    explicit NBEntryRecMgr(NBDatabase& db);
    // The same without a database (the rebuild).
    NBEntryRecMgr(NBBitStrRecMgr& bitStrs, CVErrorMgr& errors);
    ~NBEntryRecMgr();
    NBEntryRecMgr(const NBEntryRecMgr&) = delete;
    NBEntryRecMgr& operator=(const NBEntryRecMgr&) = delete;

    // Closes, then creates .efl, .evl and .ewl in that order; a failure
    // closes all three.
    CVError Create(const CVFileSpec& spec, unsigned short share);
    // Closes, then opens the three in that order; a failure closes all three.
    CVError Open(const CVFileSpec& spec, unsigned short share);
    CVError Close();
    // Deletes .efl, .evl, .ewl, stopping at the first failure.
    CVError Delete();
    // Renames the three; a failure renames back what was renamed.
    CVError Rename(const CVFileSpec& newSpec);
    // Commits the three files; the first failure is returned.
    CVError Flush();
    // Defers (1) or ends (0) the commits of the three files.
    CVError SetFlushFlag(int defer);
    bool IsOpen() const;
    // The fixed-part file takes its record length and maximum from here and
    // its counts from its length.
    CVError EnterRebuildMode();
    bool InRebuildMode() const { return rebuild_ != 0; }

    // A new entry record, its image all zero; the update lock is kept with
    // mode 2 (modes 1 and 3 are refused with 215). *recNo is -1 on failure.
    CVError AllocRec(eEntryLockModes lock, int32_t* recNo);
    // Frees the entry (the caller holds its update lock) and every part it
    // names; the update lock is released in any case. The last entry gone,
    // the three files are emptied. keptLinks: the entry's link set is not
    // freed but its record number given back (0: none), for the caller to
    // free once the entry's free is on the disk.
    CVError FreeRec(int32_t recNo, int32_t* keptLinks = nullptr);
    // Whether the record is allocated and still as AllocRec made it (all
    // zero): a new entry's, not written yet. False for a free record.
    bool Unwritten(int32_t recNo);
    // Reads the parts that flags asks for and info holds. Mode 0 reads under
    // a read lock released at the end; 1 and 2 take the read or update lock
    // and keep it after a successful read; 3 is refused (215). 211 when the
    // fixed record is gone; 208 for a part whose reference cannot be its
    // block's or whose block does not give its stored length; 212 for a
    // display that does not decode.
    CVError ReadRec(int32_t recNo, CVEntryInfoBase& info, eEntryReadFlags flags, eEntryLockModes lock);
    // Writes the parts that flags asks for and info holds, and the fixed
    // record naming them. info must hold the fixed part and the caller the
    // entry's update or exclusive lock (206 otherwise). Mode 0 releases the
    // update lock after a successful write, 2 keeps it, 3 keeps the
    // exclusive lock. A failure leaves the stored entry as it was.
    CVError WriteRec(int32_t recNo, CVEntryInfoBase& info, eEntryReadFlags flags, eEntryLockModes lock);
    // Frees one word-list block of the entry (the caller holds its update or
    // exclusive lock, else 206).
    CVError FreeWordList(int32_t recNo, int32_t position);
    // Takes (lock 1) or releases (0) the update lock of the pseudo-record
    // 524,288 + (first record number mod 524,288), which serialises work on
    // one unique entry ID.
    CVError LockUniqueEntryID(const stUniqueEntryID& id, int lock);
    // The lock this program holds on an entry record: 0 .. 3.
    int HowLockedRec(int32_t recNo) { return fixed_.HowLockedRec(recNo); }
    CVError LockRec(int32_t recNo, eLockModes kind, int lock) { return fixed_.LockRec(recNo, kind, lock); }
    // Lets go of the update lock this program holds on an entry whose
    // operation ends here, done or given up. A release the system refuses
    // is kept (CVFile::KeepReleasedLocks) and tried again the next time kept
    // ranges go: the record never stays taken with nobody left to let it go.
    void LetUpdateLockGo(int32_t recNo);

    // The word lists waiting for the word index.
    int32_t NumWordLists();
    int64_t WordListFileSize() const { return words_.FileLength(); }
    // holdSaves: other workstations' saves of word lists wait until the
    // search stops (the heap's header lock is held), so that a list moved by
    // a save is met in one of its places at least. Only for a short scan
    // that waits for no other lock before StopWordListSearch.
    CVError StartWordListSearch(CVTaskFeedbackProtocol* progress, bool holdSaves = false);
    CVError StopWordListSearch();
    // The next block of the scan that can be a word list: its data into
    // buffer (61,974 bytes), its length, kind and heap position (the one a
    // reference names) out. 104 at the end. Only the record's references say
    // whether it is the entry's list: a block can also be one a save has
    // just let go of, or one whose free failed.
    CVError NextWordList(unsigned char* buffer, uint16_t* dataLength, uint16_t* kind, int32_t* position = nullptr);
    // The next entry whose word lists wait for the word index: its record
    // number out, its fixed part and both lists read into info (which holds
    // them), its update lock held. 104 at the end of the word-list file.
    CVError GetRecToIndex(int32_t* recNo, CVEntryInfoBase& info);

    NBFixedLenFileMgr& FixedFile() { return fixed_; }
    NBVarLenFileMgr& PartsFile() { return parts_; }
    NBVarLenFileMgr& WordsFile() { return words_; }

private:
    // The heap and part kind of a read flag's part.
    NBVarLenFileMgr& heapOf(eEntryReadFlags part) { return part & (entryread::kOldWords | entryread::kNewWords) ? words_ : parts_; }
    // 0 when the block at the reference is the entry's part of that kind.
    CVError ownBlock(NBVarLenFileMgr& heap, const stPartRef& ref, eEntryPartKind kind, int32_t recNo);
    // The record file keeps the records read under their locks.
    void keepReadRecords();
    // What ownBlock answers for the block's header h.
    static CVError ownedPart(const stVLenBlockHeader& h, const stPartRef& ref, eEntryPartKind kind, int32_t recNo);
    // Reads the reference's stored length of the entry's part into buffer
    // (capacity bytes): 208 when it does not fit, is not its block or comes
    // back short.
    CVError readPart(eEntryReadFlags part, const stPartRef& ref, eEntryPartKind kind, int32_t recNo,
                     unsigned char* buffer, uint16_t capacity);
    CVError readParts(int32_t recNo, CVEntryInfoBase& info, eEntryReadFlags flags, eEntryLockModes lock);
    // Writes length bytes into a new block of the heap; its position out.
    CVError newBlock(NBVarLenFileMgr& heap, eEntryPartKind kind, int32_t recNo, const unsigned char* data,
                     uint16_t length, int32_t* pos);
    void freeBlock(NBVarLenFileMgr& heap, int32_t pos);
    CVError trace(CVError code, int line);
    // .efl and .evl, then .ewl, made or opened; a failure closes all three.
    CVError openAll(const CVFileSpec& spec, unsigned short share, bool create);

    int16_t rebuild_ = 0;
    NBFixedLenFileMgr fixed_;
    NBBitStrRecMgr& bitStrs_;
    NBVarLenFileMgr parts_;
    NBVarLenFileMgr words_;
    NBFilePair pair_; // .efl and .evl
    CVErrorMgr* errors_;
    CVFileSpec spec_;
    NBWordListFunctor filter_;
};
