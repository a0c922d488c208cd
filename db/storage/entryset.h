// Entry sets: sets of record numbers 0 .. 524,287 held as bit strings of
// eight sections of 65,536 bits (8,192 bytes), loaded section by section and
// stored in one record of the entry-set file pair:
//
// .bfl: a fixed-length record file (94-byte records, at most 0x200000, file
// ID 1), one record per stored set (little-endian):
//   0            u16  record status (kept by the record file)
//   2 + 10 * i   u32  section i: position of its block in .bvl, 0 = none
//   6 + 10 * i   u32  section i: number of bits set (0 .. 65,536)
//  10 + 10 * i   u16  section i: stored length: 8,192 raw, less coded, 0 empty
//  82            u32  the record's own record number
//  86            u16  section size, always 8,192
//  88            u16  bit-string type (eBitStrTypes)
//  90            u32  owner value (the entry of a link set, else 0)
// .bvl: a heap file (kind 2) holding each non-empty section as one block,
// run-length coded when the coding fits in three quarters of the raw size.
//
// Bit b of any bit string is bit b % 8 of byte b / 8. Record r lies in section
// r / 65,536 at bit r % 65,536.
//
// Between workstations the .bfl record lock is the only guard: a read lock to
// read a stored set, the update lock from reading to writing a set that is
// changed, the exclusive lock while the record or a section block is written.
#pragma once
#include <bit>
#include <cstdint>

#include "db/storage/bitwords.h"
#include "db/storage/filepair.h"
#include "db/storage/fixedlen.h"
#include "db/storage/varlen.h"
#include "os/cverror.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"
#include "os/nbmemory.h"

class NBDatabase;

// ---- raw bit strings, of any length ----

// Walks the bits set in mask (length bytes). Mode 0: true at the first mask
// bit also set in bits, else false. Mode 1: false at the first mask bit clear
// in bits, else true. Mode 2: false at the first mask bit set in bits, else
// true. Any other mode: true. A mask without bits: false for mode 0, true
// for the others.
int16_t Bit_str_match(const unsigned char* bits, const unsigned char* mask, short mode,
                      unsigned short length);

// Combining modes of Combine_bit_strings and NBEntrySet::Combine.
enum eBitStrCombine : short {
    eCombineOr = 0,
    eCombineAnd = 1,
    eCombineNot = 2,    // NOT target; the source is not read and may be null
    eCombineAndNot = 3, // target AND NOT source
    eCombineXor = 13,
    // any other value: target OR NOT source
};

// Combines target with source in place over length / 2 16-bit words (length
// is an even number of bytes, at least 2).
void Combine_bit_strings(unsigned char* target, const unsigned char* source,
                         unsigned short length, short mode);

// The number of bits set in length bytes.
int32_t Num_bits_set(const unsigned char* bits, unsigned short length);

// ---- the stored record ----

// Bit-string types.
enum eBitStrTypes : uint16_t {
    eBitStrViewFilter = 1000,
    eBitStrViewFilter2 = 1010,
    eBitStrWhoMembers = 1030,
    eBitStrSearchFilter = 1040,
    eBitStrCatMembers = 1060,
    eBitStrKeyPhrase = 1080,
    eBitStrWordSet = 1090,
    eBitStrEntryLinks = 1201,
};

constexpr int kEntrySetSections = 8;
constexpr int32_t kEntrySetSectionBits = 65536;
constexpr uint16_t kEntrySetSectionBytes = 8192;
// Record numbers 0 .. kEntrySetMembers - 1 can be members.
constexpr int32_t kEntrySetMembers = kEntrySetSections * kEntrySetSectionBits;
// A coded section is kept only when it fits in three quarters of the raw size.
constexpr uint16_t kEntrySetCodedLimit = 6144;

// One section's slot in the stored record.
struct stBitStrSlot {
    uint32_t pos = 0;    // block position in .bvl, 0 = no block
    uint32_t count = 0;  // bits set
    uint16_t length = 0; // stored length: 8,192 raw, less coded, 0 empty
};

// The 94-byte .bfl record.
struct stBitStrRec {
    static constexpr unsigned kSize = 94;
    uint16_t status = 0;
    stBitStrSlot slots[kEntrySetSections];
    int32_t ownRec = 0; // 0: the set is bound to no stored record
    uint16_t sectionSize = kEntrySetSectionBytes;
    uint16_t type = 0;
    uint32_t owner = 0;

    void Encode(unsigned char out[kSize]) const;
    static stBitStrRec Decode(const unsigned char in[kSize]);
    // 212 when the record cannot describe a set: a section size other than
    // 8,192, a count above 65,536 or a stored length above 8,192.
    CVError Check() const;
};

// The entry-set store: the .bfl record file and the .bvl heap file.
class NBBitStrRecMgr : public NBFilePairStore {
public:
    static constexpr unsigned short kFileID = 1;
    static constexpr int32_t kMaxRecs = 0x200000;
    static constexpr unsigned short kHeapKind = 2;

    // errors is the host's alert manager (not owned, may be null).
    explicit NBBitStrRecMgr(CVErrorMgr* errors = nullptr);

    // Before Open: .bfl's counts come from its length.
    CVError EnterRebuildMode();
    bool InRebuildMode() const { return rebuild_ != 0; }

    // A new record of the type, written with eight empty slots; *recNo is -1
    // on failure. The update lock is kept only for lock mode 2.
    CVError AllocRec(uint16_t type, short lockMode, int32_t* recNo, uint32_t owner);
    // Lock mode 1 or 2 is taken first; any other mode needs a lock held
    // (215 otherwise). Then the 94 bytes are read into image.
    CVError ReadRec(int32_t recNo, stBitStrRec* image, short lockMode);
    // Writes the image under the exclusive lock (taken unless held). After a
    // write the exclusive lock is released unless mode is 3, the update lock
    // unless mode is 2 or 3; after a failure only an exclusive lock taken here.
    CVError WriteRec(int32_t recNo, stBitStrRec* image, short lockMode);
    // Frees the record and every block it names; the last live record gone,
    // both files are emptied.
    CVError FreeRec(int32_t recNo);

    // Section i of the stored record: length must be 8,192. ReadSection gives
    // zeros for an empty slot and 212 for a block that does not give exactly
    // its stored length or does not expand to exactly 8,192 bytes.
    CVError ReadSection(const stBitStrRec& image, int i, unsigned char* buffer,
                        unsigned short length);
    // Stores the section's bits (coded when that fits) in a new block and
    // points the image's slot at it ({0, 0, 0} for a section left empty);
    // the record itself is not written. The block the slot named before is
    // the old one: with oldBlock it goes out there (0 when there is none), to
    // be freed once the record names the new one; without, it is freed here.
    // oldHeader (with oldBlock): the old block's header as read here, for
    // its free (FreeRec's known) under the record's lock held till then.
    CVError WriteSection(stBitStrRec& image, int i, const unsigned char* buffer,
                         unsigned short length, uint32_t* oldBlock = nullptr,
                         stVLenBlockHeader* oldHeader = nullptr);

    CVError LockRec(int32_t recNo, eLockModes mode, int lock) { return fixed_.LockRec(recNo, mode, lock); }
    int HowLockedRec(int32_t recNo) { return fixed_.HowLockedRec(recNo); }
    // NBFixedLenFileMgr::LockAheadForWrite of the set's record: for a set
    // that is read and then written within one step of an operation.
    CVError LockAheadForWrite(int32_t recNo) { return fixed_.LockAheadForWrite(recNo); }

private:
    static allocRecFlags storage(const stBitStrRec& image);
    // 0 when the block at pos is a used block of the record; 212 when it is
    // another's or not in use.
    // *stored (when asked): the length of the data the block holds.
    CVError ownBlock(int32_t recNo, uint32_t pos, uint16_t* stored = nullptr,
                     stVLenBlockHeader* header = nullptr);
    // What ownBlock answers for a block header h read with the code `read`.
    static CVError ownedBy(CVError read, const stVLenBlockHeader& h, int32_t recNo);
    // The headers of section blocks ReadSection checked under a lock of
    // their record, for WriteSection's check of the old block.
    NBKnownBlocks knownSections_;

    int16_t rebuild_ = 0;
};

class NBEntrySet;

// One 8,192-byte section of a set, a discardable block while it holds no
// unwritten change.
class NBBitStrSection : public NBDiscardableMemory {
public:
    NBBitStrSection(NBBitStrRecMgr* mgr, stBitStrRec* image, int16_t index);

    // Makes the bits usable until the matching Release: a bound set's
    // section is filled from its block when marked for reload or discarded.
    // *bits is the section's memory. Uses may nest.
    CVError Acquire(unsigned char** bits);
    // The same for contents that replace the memory whole (nothing is
    // loaded); the section counts as changed from here on.
    CVError AcquireForOverwrite(unsigned char** bits);
    // After the last use an unchanged section is unlocked again.
    void Release();
    // The bits differ from the stored block: the memory stays locked.
    void MarkChanged() { changed_ = 1; }
    // Drops the changes (the memory unlocked) and loads again on next use.
    void DropChanges();
    // After a write of the block: unchanged, unlocked.
    void Written();
    bool Changed() const { return changed_ != 0; }
    void SetReload() { reload_ = 1; }

    uint32_t& Count() { return image_->slots[index_].count; }
    uint32_t Count() const { return image_->slots[index_].count; }
    // Every bit set, as the count tells: the bits in memory are counted
    // whenever they change or load, a stored section's count is its record's
    // (a stored section whose slot names no block loads as zeros: not full).
    bool Full() const {
        return Count() == uint32_t(kEntrySetSectionBits) && (changed_ || Resident() || image_->slots[index_].length);
    }
    // The bits, when they are in memory and current (locked, nothing to
    // reload), else null: read them without a use of their own.
    const unsigned char* Resident() const {
        return held_ && !reload_ ? static_cast<const unsigned char*>(GetAddress()) : nullptr;
    }
    // GetNext's bit within the section, 0xFFFF past the end; while the set
    // hands out members of the word it keeps, brought up to date when it
    // leaves that word.
    uint16_t cursor = 0xFFFF;

private:
    void unlockHeld();

    NBBitStrRecMgr* mgr_;
    int16_t changed_ = 0;
    stBitStrRec* image_;
    int16_t index_;
    int16_t reload_ = 0;
    int16_t held_ = 0; // the section holds one lock on its memory
    int16_t uses_ = 0; // Acquires not yet released
};

// A set of record numbers 0 .. 524,287.
class NBEntrySet {
public:
    // A member reference: the set and a record number.
    struct MemberRef {
        NBEntrySet* set;
        int32_t record;
    };
    using ForEachFn = void (*)(int32_t record, void* context);

    // On the database's bit-string store.
    explicit NBEntrySet(NBDatabase& db);
    explicit NBEntrySet(NBBitStrRecMgr* mgr);
    NBEntrySet(const NBEntrySet& other);
    explicit NBEntrySet(const NBEntrySet* other);
    ~NBEntrySet();

    NBEntrySet& operator=(const NBEntrySet& other);
    NBEntrySet& operator&=(const NBEntrySet& other);
    NBEntrySet& operator|=(const NBEntrySet& other);
    NBEntrySet& operator^=(const NBEntrySet& other);
    MemberRef operator[](int32_t record) { return MemberRef{this, record}; }

    // Per section Combine_bit_strings(own, other's, 8192, mode), recounted.
    CVError Combine(const NBEntrySet& other, short mode);
    CVError Clear();
    CVError SetAll();
    CVError Invert();
    // Record numbers outside 0 .. 524,287 are refused with 215.
    CVError SetMember(int32_t record, int flag);
    CVError ToggleMember(int32_t record);
    // False also for a record outside the set's range or a section that could
    // not be loaded (noted in the engine's error record). A section in memory
    // is tested in place; one whose count says it holds none or all of its
    // bits is not loaded for the test.
    int16_t IsMember(int32_t record) {
        if (record >= 0 && record < kEntrySetMembers && constructed_) {
            const NBBitStrSection* s = sections_[record >> 16];
            if (s->Count() == 0) return 0;
            if (s->Full()) return 1;
            if (const unsigned char* p = s->Resident()) {
                const unsigned bit = static_cast<unsigned>(record) & 0xFFFF;
                return static_cast<int16_t>((p[bit >> 3] >> (bit & 7)) & 1);
            }
        }
        return isMember(record);
    }
    int32_t Count() const;
    bool IsEmpty() const;
    // The next member in ascending order, -1 when there is none; restart
    // nonzero begins again at record 0. A section that cannot be loaded ends
    // the walk with -1, noted in the engine's error record. The members of
    // the 64-bit word of the last one are kept, as long as the set does not
    // change, and handed out from there.
    int32_t GetNext(int restart) {
        if (!restart && walkBits_) {
            const int32_t r = walkBase_ + std::countr_zero(walkBits_);
            walkBits_ &= walkBits_ - 1;
            return r;
        }
        return getNext(restart);
    }
    // Calls fn for every member in ascending order.
    CVError ForEach(ForEachFn fn, void* context);

    // Binds the set to a new stored record; the bits in memory are kept.
    CVError AllocRec(uint16_t type, short lockMode, int32_t* recNo, uint32_t owner);
    // Binds the set to the record (0: empty and unbound) and marks every
    // section to be loaded again on first use.
    CVError Read(int32_t record, short lockMode);
    // Read, then every section loaded and kept in memory to be written again
    // in full. Mode 0 (read lock, released at the end) or 2 (update lock kept).
    CVError ReadAll(int32_t record, short lockMode);
    // Writes the changed sections and the record, releasing its locks. record
    // -1 or the set's own record; another record takes the whole set.
    CVError Write(int32_t record = -1);
    CVError LockRec(int32_t record, short lockMode, int on);
    // The lock held on the record (-1: the set's own): 0, 1, 2 or 3.
    int HowLockedRec(int32_t record);

    int32_t OwnRecord() const { return image_.ownRec; }
    uint16_t Type() const { return image_.type; }
    uint32_t Owner() const { return image_.owner; }
    uint32_t ChangeCounter() const { return changeCounter_; }
    bool Constructed() const { return constructed_ != 0; }
    const stBitStrRec& Image() const { return image_; }
    NBBitStrRecMgr* RecMgr() const { return mgr_; }
    const NBBitStrSection* Section(int i) const { return sections_[i]; }

private:
    friend class NBBitStrSection;
    void constructorHelper(NBBitStrRecMgr* mgr);
    CVError copyFrom(const NBEntrySet& other);
    // Every bit of every section set to the byte's bits (0 or 0xFF).
    CVError fill(unsigned char byte);
    // op 0 removes, 1 adds, 2 flips the member.
    CVError changeMember(int32_t record, int op);
    // Loads every section and keeps it in memory as changed.
    CVError loadAllChanged();
    // Every change ends the handing out of the word GetNext keeps: the next
    // call looks at the bits again, after the last member handed out.
    void changed() {
        ++changeCounter_;
        walkWord_ &= ~walkBits_;
        walkBits_ = 0;
    }
    int16_t isMember(int32_t record);
    int32_t getNext(int restart);
    int32_t nextIn(int s, int restart, CVError* rc);
    // GetNext keeps the word of the member bit (of section s) just found.
    void keepWord(int s, unsigned bit, uint64_t word);

    // The record image is known good while a lock of its record, held when
    // it was read (or made), has been held all the time since: the record
    // file's let-go count has not moved (CVFile::LetGoCount). Another lock
    // of the same record in this process says nothing of an image read
    // before it was taken.
    void imageRead(int32_t record);
    bool imageCurrent() const;

    NBBitStrSection* sections_[kEntrySetSections] = {};
    stBitStrRec image_;
    int16_t reread_ = 0;
    bool imageHeld_ = false;
    uint32_t imageEpoch_ = 0;
    int16_t curSection_ = 0;
    int16_t walking_ = 0; // GetNext has been restarted at least once
    // The 64-bit word GetNext keeps, as it was at change counter
    // walkCounter_: the record number of its bit 0, its members from the one
    // found when it was read on (0: no word kept), and those not handed out
    // yet (none once the set changed).
    int32_t walkBase_ = 0;
    uint64_t walkWord_ = 0;
    uint64_t walkBits_ = 0;
    uint32_t walkCounter_ = 0;
    NBBitStrRecMgr* mgr_ = nullptr;
    uint32_t changeCounter_ = 0;
    int16_t constructed_ = 0;
};
