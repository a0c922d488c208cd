// The general-record store: the database's typed records of any length, in a
// record file of 12-byte slots (".gfl", one slot per record) and a heap file
// of bodies (".gvl", kind 2). A record is named by its slot number; the slot
// says what type the record is, how its body is stored and where it lies. The
// locks of a record are the locks of its slot; slot numbers above the file's
// maximum are lock tokens that guard whole-database operations.
//
// Slot (12 bytes, little-endian):
//   0 u16 status            2 u32 body's data position in .gvl (0: no body)
//   6 u16 body length (plain length, also when stored coded; 0: empty)
//   8 u8  bit 0 1024-byte unit (else 16); bits 1-6 size multiple n (15 when
//         the type asks for multiples of 16 units, else 0); bit 7 compressible
//   9 u8  bit 0 enciphered
//  10 u16 record type number (12 bits)
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "db/storage/filepair.h"
#include "db/storage/fixedlen.h"
#include "db/storage/varlen.h"
#include "os/cverror.h"
#include "os/cvfilespec.h"

class NBDatabase;
class NBCommitScope;

// A record type: the low 12 bits are the type number, the top four bits say
// how its bodies are stored.
using eRecTypes = uint16_t;
constexpr eRecTypes kRecTypeMask = 0x0FFF;
constexpr eRecTypes kRecCompressible = 0x8000; // run-length coded when that is shorter
constexpr eRecTypes kRecUnit1024 = 0x4000;     // 1024-byte allocation unit
constexpr eRecTypes kRecMultiple16 = 0x2000;   // body blocks in multiples of 16 units
constexpr eRecTypes kRecEnciphered = 0x1000;   // bodies scrambled with Encipher

// One slot of the .gfl file.
struct stGenRecSlot {
    static constexpr unsigned kSize = 12;
    uint16_t status = kFLenLive;
    uint32_t dataPos = 0;
    uint16_t length = 0;
    uint8_t storage = 0; // bit 0 unit 1024, bits 1-6 n, bit 7 compressible
    uint8_t cipher = 0;  // bit 0 enciphered
    uint16_t type = 0;

    // The slot of a new record of the type, without body.
    static stGenRecSlot ForType(eRecTypes type);
    // How the heap stores this record's body.
    allocRecFlags Storage(int32_t recNo) const;
    bool Compressible() const { return (storage & 0x80) != 0; }
    bool HasBody() const { return dataPos != 0; }

    void Encode(unsigned char out[kSize]) const;
    static stGenRecSlot Decode(const unsigned char in[kSize]);
};

class NBRecordMgr {
public:
    // Slots the .gfl file can hold; the numbers above are lock tokens.
    static constexpr int32_t kMaxRecs = 2096652; // 0x1FFE0C
    static constexpr unsigned short kSlotLen = stGenRecSlot::kSize;
    static constexpr unsigned short kBodyFileKind = 2;
    // The slot file's identifier in every database.
    static constexpr unsigned short kFileID = 6;
    // The largest body: offset + length of a write may not pass it.
    static constexpr unsigned kMaxBody = 65488;
    // A read length asking for the whole body (as does 0).
    static constexpr unsigned short kWholeBody = 0xFFFF;

    // Lock tokens.
    static constexpr int32_t kTokenSystemUserSetup = 0x1FFE0D;
    static constexpr int32_t kTokenDatabaseOpen = 0x1FFE0E;
    static constexpr int32_t kTokenCategoryDelete = 0x1FFE0F;
    static constexpr int32_t kTokenWhoDelete = 0x1FFE10;
    static constexpr int32_t kTokenLockProbe = 0x1FFE11;

    // The store of db (not owned); db's error manager shows its messages.
    explicit NBRecordMgr(NBDatabase& db);
    ~NBRecordMgr();
    NBRecordMgr(const NBRecordMgr&) = delete;
    NBRecordMgr& operator=(const NBRecordMgr&) = delete;

    // Creates spec's name with ".gfl" and ".gvl" (both must not exist). Any
    // failure closes both.
    CVError Create(CVFileSpec* spec, unsigned share, unsigned short fileID);
    // Opens ".gfl" then ".gvl"; a failure closes both.
    CVError Open(CVFileSpec* spec, unsigned share);
    CVError Close();
    bool IsOpen() const { return slots_.IsOpen() && bodies_.IsOpen(); }
    // Commits what was written to either file since its last commit, now,
    // even while byte locks are held; the first failure (108).
    CVError Flush();
    // Defers (1) or ends (0) the commits of both files.
    CVError SetFlushFlag(int defer);
    // Deletes both files (the first failure is returned).
    CVError Delete();
    // Renames both files to newSpec's name; when the second rename fails the
    // first is undone. newSpec itself is left as it is (the extensions are
    // put on copies of it).
    CVError Rename(CVFileSpec* newSpec);

    // A new record of the type without body, kept with the update lock when
    // keep is 2 (1 and 3 are refused with 215).
    CVError AllocRec(eRecTypes type, eLockModes keep, int32_t* recNo);
    // A new record whose body is length bytes of value (freed again when
    // filling fails). No lock is kept.
    CVError AllocRecSet(eRecTypes type, int32_t* recNo, unsigned short length, int value);
    // Replaces the body by length bytes of value; every lock is released.
    CVError SetRecData(int32_t recNo, unsigned short length, int value);
    // Frees the record and its body; the store is emptied when it was the last.
    CVError FreeRec(int32_t recNo);
    // Reads length bytes from offset of the body into dst, whose capacity is
    // `capacity` (216 when what is to be read does not fit). A length of 0 or
    // kWholeBody reads the whole body. keep: 0 no lock kept, 1 read, 2 update.
    // *got is the number of bytes read (0 for a record without body). With
    // exact, a body that is not empty and not `length` bytes long (from
    // offset 0) is refused with 208 before anything is read.
    CVError ReadRec(int32_t recNo, unsigned char* dst, unsigned short offset, unsigned short length,
                    eLockModes keep, unsigned short* got, unsigned short capacity, bool exact = false);
    // ReadRec without a lock of the record's own (none kept), for a caller
    // that holds a lock of record `cover` under which the record cannot
    // change (another workstation changes it only under a lock that one
    // shuts out). 206 when this program holds no lock of `cover`. Nothing
    // read is kept for later reads.
    CVError ReadRecCovered(int32_t recNo, int32_t cover, unsigned char* dst, unsigned short offset,
                           unsigned short length, unsigned short* got, unsigned short capacity, bool exact = false);
    // A look at a record under no lock at all, nothing of it shown to the
    // user nor kept: a write going on meanwhile may show through, or make
    // the look fail. Only for a caller that proves what it read (a change
    // counter equal to its own) or reads again under the lock.
    CVError LookRec(int32_t recNo, unsigned char* dst, unsigned short offset, unsigned short length,
                    unsigned short* got, unsigned short capacity);
    // Writes length bytes at offset of the body; with replace the body ends
    // after them. The record must be held in update (or exclusive) mode by this
    // program (206). keep: 0 releases every lock, 2 keeps the update lock, 3
    // keeps both. Bytes between the old end of the body and offset read as
    // zeros. *written is length, or 0xFFFF after a failure.
    CVError WriteRec(int32_t recNo, const unsigned char* src, unsigned short offset,
                     unsigned short length, unsigned short replace, eLockModes keep,
                     unsigned short* written);

    // Record and token locks (Part of the record file's lock table).
    CVError LockRec(int32_t recNo, eLockModes kind, int lock) { return slots_.LockRec(recNo, kind, lock); }
    // NBFixedLenFileMgr::LockAheadForWrite of the record.
    CVError LockAheadForWrite(int32_t recNo) { return slots_.LockAheadForWrite(recNo); }
    int HowLockedRec(int32_t recNo) { return slots_.HowLockedRec(recNo); }
    // 1 when at least ten more byte locks can be taken, else 0. With ask the
    // user is asked to free locks (Retry probes again; Cancel gives 0).
    int AreLocksAvailable(int ask);

    // The two files, for lock-mode overrides and callbacks of their owner.
    NBFixedLenFileMgr& SlotFile() { return slots_; }
    NBVarLenFileMgr& BodyFile() { return bodies_; }

private:
    // The slot, checked for what it can name; with checkBody also the block
    // it names (its owner and length), whose header goes to *body when given.
    CVError readSlot(int32_t recNo, stGenRecSlot* slot, bool checkBody, stVLenBlockHeader* body = nullptr);
    // ReadRec's slot and body reads, under whatever lock the caller has.
    CVError readUnder(int32_t recNo, unsigned char* dst, unsigned short offset, unsigned short length,
                      unsigned short* got, unsigned short capacity, bool exact);
    CVError writeSlot(int32_t recNo, stGenRecSlot* slot);
    // Stores the body the write makes and points the slot at it, old body
    // freed last; slot follows.
    // (commit: the body file's commit of the write, for its barrier; known:
    // the body's block header as readSlot read it, under the record's lock.)
    CVError writeBody(int32_t recNo, stGenRecSlot& slot, const unsigned char* src, unsigned short offset,
                      unsigned short length, unsigned short replace, NBCommitScope& commit,
                      const stVLenBlockHeader* known = nullptr);
    // After a free of a body: the body file's unflushed free rides with its
    // next commit when nothing else was owed (bodiesOwed) and the caller
    // does not defer commits.
    void leaveFreeToNextCommit(const NBCommitScope& commit, bool bodiesOwed);
    static stFilePairShape shape(unsigned short fileID);
    // Body headers read with a body under a lock of its record (ReadRec),
    // for the checks of a write or free that follows; taken out before the
    // record's body is written or freed.
    NBKnownBlocks knownBodies_;
    // Whole bodies read under a lock of their record while an operation
    // keeps its locks, for the reads of them that follow under the lock
    // held since (an index's header read again
    // by each of its inserts): good, as knownBodies_, while the slot file
    // has let no range go in the system, since another workstation writes
    // a body only under its record's exclusive lock. This program's own
    // writes and frees take a record's out before they change its body.
    struct KeptBody {
        int32_t recNo;
        uint32_t pos;
        std::vector<unsigned char> bytes;
    };
    const KeptBody* keptBody(int32_t recNo, uint32_t pos, uint16_t length) const;
    void keepBody(int32_t recNo, uint32_t pos, const unsigned char* bytes, uint16_t length);
    void forgetBody(int32_t recNo);
    std::vector<KeptBody> keptBodies_;
    uint32_t keptBodiesEpoch_ = 0;
    CVError refuse(CVError code, int line);

    NBDatabase& db_;
    NBFixedLenFileMgr slots_;
    NBVarLenFileMgr bodies_;
    // The pair of files under the name of the last Create or Open.
    std::optional<NBFilePair> files_;
};
