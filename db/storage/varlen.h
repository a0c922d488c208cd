// Heap files: variable-length blocks behind a 1296-byte header, free blocks
// kept in 160 size classes, optional run-length coding and scrambling of a
// block's data, and a sequential scan that finds valid blocks even in a
// damaged file. A block is addressed by the file position of its data (block
// start + 10); its owner keeps that position and the data length.
//
// File header, offset 0 (little-endian):
//   0    u16        file kind, given at creation
//   2    u32        total bytes in free blocks
//   6    i32        number of used blocks
//   10   160 x u32  head of each size class's free list (block start, 0 = empty)
//   650  160 x u32  number of free blocks in each class
//   1290 6 bytes    zero
// Block header, 10 bytes at the block start p; data from p + 10:
//   0 u16  used: length of the data stored (the coded length when coded);
//          free: the block's size
//   2 u8   bit 0: 1024-byte unit (else 16); bits 1-6: n, sizes are multiples
//          of unit * (n + 1); bit 7: data run-length coded
//   3 u8   bit 0: compressible; bit 1: enciphered
//   4 u16  block kind: 1 free, else the owner's kind
//   6 u32  free: next free block of its class (0 ends); used: owner's value
// A used block's size is roundUp(length + 10, unit * (n + 1)), where
// roundUp(x, m) is m for x < m, else x rounded up to a multiple of m.
// Class i < 127 holds free blocks of exactly 16 * (i + 1) bytes, class i >= 127
// those of exactly 2048 * (i - 126) bytes.
//
// Between workstations: the one-byte lock at position 0 serialises every
// change of the free lists and counts, and each change re-reads the header
// under it. It is held only for the moment of an allocation or a free (or
// of a scan), so a second workstation waits for it briefly (kHeaderWaitMs)
// and is refused (203) only when it stays held. The owner of a block serialises changes of
// the block's data through its own record lock.
//
// A workstation may die at any instant. Every change of the free space is
// written in steps that each leave the file sound, whatever comes after:
// blocks are taken off their lists in the header first, then the headers of
// the blocks themselves are written, and only then are the lists and counts
// that name the new state written. A process that dies in between leaves at
// worst free space that no list names (found again by the recovery scan),
// never a listed block in use, a block in two places or a tiling broken by a
// header that does not lie where the block before it ends. The counts are
// those of the last complete step: an allocation or free cut short reads as
// not done.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "os/cverror.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"

class CVTaskFeedbackProtocol;

// Storage flags of allocRecFlags::flags.
constexpr uint8_t kVLenCompressible = 0x02; // code the data when that makes it shorter
constexpr uint8_t kVLenUnit16 = 0x04;       // 16-byte unit; clear: 1024-byte unit
constexpr uint8_t kVLenUnit1024 = 0x08;     // 1024-byte unit (informational)
constexpr uint8_t kVLenWriteHeader = 0x10;  // write the file header after the change
constexpr uint8_t kVLenEnciphered = 0x20;   // scramble the data with Encipher

// The kind of a free block; owners use any other kind.
constexpr uint16_t kVLenFreeKind = 1;

// How an owner stores its data: passed with every allocation, read and write.
struct allocRecFlags {
    uint8_t flags = kVLenUnit16;
    uint8_t multiple = 0; // n, 0..63: block sizes are multiples of unit * (n + 1)
    uint16_t kind = 0;    // block kind (never 1)
    uint32_t owner = 0;   // owner's value kept in the block header

    uint32_t Unit() const { return (flags & kVLenUnit16) ? 16u : 1024u; }
    uint32_t Step() const { return Unit() * (multiple + 1u); }
};

// The file header as it stands in the first 1296 bytes.
struct stVLenHeader {
    static constexpr unsigned kSize = 1296;
    static constexpr unsigned kClasses = 160;
    uint16_t kind = 0;
    uint32_t totalFree = 0;
    int32_t usedBlocks = 0;
    uint32_t heads[kClasses] = {};
    uint32_t counts[kClasses] = {};

    void Encode(unsigned char out[kSize]) const;
    static stVLenHeader Decode(const unsigned char in[kSize]);
    // The bytes [first, last) of the encoded header where the two differ,
    // found field by field: first == last when they agree. The span begins
    // and ends on field boundaries.
    static void Differ(const stVLenHeader& a, const stVLenHeader& b, unsigned* first, unsigned* last);
    // Encodes into out (the whole header's bytes, as they stand for `from`)
    // only the fields in [first, last) that differ from `from`'s.
    void EncodeChanges(const stVLenHeader& from, unsigned char out[kSize], unsigned first, unsigned last) const;
};

// A block header as it stands in the 10 bytes before a block's data.
struct stVLenBlockHeader {
    static constexpr unsigned kSize = 10;
    uint16_t length = 0;
    uint8_t sizing = 0; // bit 0 1024-byte unit, bits 1-6 n, bit 7 coded
    uint8_t attrs = 0;  // bit 0 compressible, bit 1 enciphered
    uint16_t kind = 0;
    uint32_t link = 0; // next free block, or the owner's value

    bool IsFree() const { return kind == kVLenFreeKind; }
    bool Coded() const { return (sizing & 0x80) != 0; }
    bool Compressible() const { return (attrs & 0x01) != 0; }
    bool Enciphered() const { return (attrs & 0x02) != 0; }
    uint32_t Step() const { return ((sizing & 0x01) ? 1024u : 16u) * (((sizing >> 1) & 0x3F) + 1u); }
    // The block's size in the file; 0 when the header describes no block that
    // can exist (a size past 16 bits, or a free size that is no class size).
    uint32_t BlockSize() const;
    // The storage parameters this header was written from.
    allocRecFlags Storage() const;

    void Encode(unsigned char out[kSize]) const;
    static stVLenBlockHeader Decode(const unsigned char in[kSize]);
};

// The scanning caller's filter: the scan fills the fields from each block
// header and asks the filter whether to keep the block.
class NBVarLenScanFilter {
public:
    struct stLength {
        uint16_t kind;   // block kind
        uint16_t length; // its uncompressed data length
    };
    virtual ~NBVarLenScanFilter() = default;
    // Called with the data just read (decoded and deciphered); nonzero keeps it.
    virtual short AcceptData(const unsigned char* data, unsigned short length) = 0;
    // Called after the fields below were filled from a header; nonzero accepts.
    virtual short AcceptHeader() = 0;

    // Set by the caller.
    short numLengths = 0;             // entries of the length table
    const stLength* lengths = nullptr; // needed for coded blocks
    short wantFree = 0;               // show free blocks to AcceptHeader too
    // Filled by the scan from the current block header.
    unsigned short dataLength = 0;
    short enciphered = 0;
    uint32_t reservedSize = 0; // unit * (n + 1)
    uint32_t owner = 0;
    short compressible = 0;
    unsigned short kind = 0;
    int64_t position = 0; // the block's data position (its start + 10)
};

// Used blocks' headers an owner read under a lock of the record that names
// them, for the checks of a write or free that follows under the lock held
// since: good while the record file has let no range go in the system
// (CVFile::LetGoCount unchanged), as only a record's holder changes its
// blocks. The owner takes a record's out before it changes its blocks.
class NBKnownBlocks {
public:
    bool Find(const CVFile& records, int32_t recNo, uint32_t pos, stVLenBlockHeader* h) const;
    // Kept only when `held`: the record file holds a lock of recNo in the
    // system now.
    void Keep(const CVFile& records, bool held, int32_t recNo, uint32_t pos, const stVLenBlockHeader& h);
    void Forget(int32_t recNo);
    void Forget(int32_t recNo, uint32_t pos);
    void Clear() { known_.clear(); }

private:
    struct Known {
        int32_t recNo;
        uint32_t pos;
        stVLenBlockHeader header;
    };
    std::vector<Known> known_;
    uint32_t epoch_ = 0;
};

class NBVarLenFileMgr : public CVFile {
public:
    static constexpr unsigned kHeaderSize = stVLenHeader::kSize;
    static constexpr unsigned kClasses = stVLenHeader::kClasses;
    static constexpr unsigned kScanBufferSize = 65488;
    static constexpr uint32_t kMaxMerged = 65488; // merging never makes a larger free block
    static constexpr uint32_t kMaxBlock = 65520;  // the largest block size (16-bit, multiple of 16)
    // How long an allocation or free waits for another workstation's header
    // lock before it is refused (203).
    static constexpr unsigned kHeaderWaitMs = 500;
    // How far down its list a free neighbour is looked for when a block is freed.
    static constexpr uint32_t kListWalk = 16;
    // The merging pass runs when the free blocks hold more than the used
    // ones by this much and a new block would make the file grow.
    static constexpr uint32_t kMergeSlack = 512 * 1024;

    NBVarLenFileMgr();
    ~NBVarLenFileMgr() override;

    // Creates the file (it must not exist) with an empty header of the kind;
    // reopens it with the share mode unless that is 0x10. Any failure closes it.
    CVError Create(CVFileSpec* spec, unsigned short kind, unsigned short share);
    // Opens an existing heap file read-write; each operation reads the header.
    CVError Open(CVFileSpec* spec, unsigned short share);
    CVError Close();

    // Allocates a block for length bytes of data; *pos is its data position,
    // -1 on failure. Compressible storage always reserves unit * (n + 1) - 10.
    // 215 for a kind of 1, n above 63 or a block that would pass 65520 bytes.
    CVError AllocRec(unsigned short length, const allocRecFlags& storage, int64_t* pos);
    // Allocates a block holding the length bytes of src, stored as WriteRec
    // stores a whole body (coded first when the storage is compressible and
    // that saves space, scrambled when enciphered), so that the block is made
    // for what it holds and the data goes out with its header in one write.
    // *pos is the data position, -1 on failure; refusals as AllocRec.
    CVError AllocWriteRec(const void* src, unsigned short length, const allocRecFlags& storage,
                          int64_t* pos);
    // Frees the block whose data begins at pos. 215 for a position that cannot
    // be a block's; 208 when the block there is not in use. Freeing the last
    // used block leaves the empty file (header only). While frees are
    // deferred (DeferFrees) the free is only noted, and 0 answered.
    // known: the block's header as its owner read it (BlockHeader) under the
    // record lock it held since, the block named by nothing of it now and
    // freed by nobody else, so that it is not read again.
    CVError FreeRec(int64_t pos, const stVLenBlockHeader* known = nullptr);
    // The kind and owner value in the header of the used block whose data
    // begins at pos: 215 for a position that cannot be a block's, 208 when
    // the block there is not in use.
    CVError BlockOwner(int64_t pos, uint16_t* kind, uint32_t* owner);
    // The header of the used block whose data begins at pos (215 and 208 as
    // BlockOwner).
    CVError BlockHeader(int64_t pos, stVLenBlockHeader* h);
    // BlockHeader and, in the same read, up to n bytes of the block's data
    // from its start into dst (as stored: neither decoded nor deciphered);
    // *got is how many of them the file held.
    CVError ReadBlock(int64_t pos, stVLenBlockHeader* h, void* dst, uint32_t n, uint32_t* got);
    // Reads length bytes from offset of the block's data. Compressible storage
    // is read whole from offset 0 and decoded (212 when the stored data does
    // not decode to exactly length bytes).
    CVError ReadRec(int64_t pos, void* dst, unsigned short offset, unsigned short length,
                    const allocRecFlags& storage, unsigned short* got);
    // ReadRec for an owner that keeps the body's (plain) length bodyLength:
    // the block's header and the data are read together, and the block must
    // be a used block of the storage's kind and owner value (214 otherwise)
    // whose stored length agrees with bodyLength (208 otherwise: equal when
    // not coded, shorter when coded).
    // *header (when given): the block's header as read, set only when it
    // passes every check BlockHeader makes.
    CVError ReadOwnRec(int64_t pos, void* dst, unsigned short offset, unsigned short length,
                       unsigned short bodyLength, const allocRecFlags& storage, unsigned short* got,
                       stVLenBlockHeader* header = nullptr);
    // Writes length bytes at offset of the block's data (curLength: the data
    // length the owner holds; for storage that is not compressible it must be
    // the block's, else 208 and nothing is written). The block may move:
    // *newPos is where the data now is (set also on failure). *written is
    // length, or 0xFFFF on failure. A block that stays where it is is
    // rewritten in one write (a block that shrinks gives its tail back in
    // that same write); a block that moves gets its whole data, head copied
    // from the old block included, in the write that makes it. A failed write
    // puts back what it changed: the data is in the old block as it was,
    // except for bytes the failed write itself overwrote in place.
    // keepOld: a block that moves leaves its old block in use, for the owner
    // to free (FreeRec of pos) once what names the block names the new one;
    // otherwise the old block is freed here.
    // known: the block's header as the owner read it (BlockHeader) under the
    // record lock it has held since, so that it is not read again.
    CVError WriteRec(int64_t pos, unsigned short curLength, const void* src, unsigned short offset,
                     unsigned short length, int replace, int64_t* newPos,
                     const allocRecFlags& storage, unsigned short* written, bool keepOld = false,
                     const stVLenBlockHeader* known = nullptr);
    // Frees a block that nothing names any more (its owner has already let go
    // of it): tried a second time when the first try fails; a block that
    // still cannot be freed stays in use, named by nobody, for the recovery
    // scan. The failure is noted in the engine's error record. known as for
    // FreeRec (the second try reads the header again).
    void FreeUnnamed(int64_t pos, const stVLenBlockHeader* known = nullptr);
    // Frees deferred for an operation that commits its files at its end:
    // while on, a block given back (FreeRec, FreeUnnamed, the old block of a
    // move) is only noted, and a block made before the deferral began is
    // never rewritten in place: a write that changes it moves it to a new
    // block (the old one kept as keepOld asks, or noted for the free). So
    // the file can be committed before the records that name its blocks:
    // until they are, every block they named on the disk is there as it
    // was. FreePending makes the noted frees once those records are
    // committed (a failure is noted in the engine's error record; a free
    // that never happens only leaves a used block that nothing names, for
    // the recovery scan). Turning the deferral off keeps what is noted.
    void DeferFrees(bool on);
    bool FreesDeferred() const { return deferFrees_; }
    bool FreesPending() const { return !pendingFrees_.empty(); }
    void FreePending();
    // Forgets the noted frees (the records that would have let go of the
    // blocks may not be on the disk): the blocks stay, named by nobody.
    void DropPending();
    // Lets go of the header lock an operation's end held on for the frees
    // that follow its commits, when they are not made (a flush that stops
    // before them); nothing to do otherwise.
    void EndFreeHold();
    // Holds the header lock across several allocations and frees of one
    // change of the owner (taken as they take it), so that no other
    // workstation comes between them; ReleaseHeader lets it go. Not nested.
    CVError HoldHeader();
    // 108 when the commit that comes with the release failed.
    CVError ReleaseHeader();
    // Empties the file: the header cleared except its kind, the file cut to 1296.
    CVError Reset();
    // The number of used blocks; -1 when the header cannot be read.
    int32_t NumRecs();
    // Growth in steps: a block that no list holds makes the file grow, with
    // zeros actually written, to the next multiple of `bytes` past the
    // header (at most 16,384; 0, the default, grows by the block alone), the
    // rest listed as free blocks. Most changes then write inside a file whose
    // length stays, whose commit needs only its data. A free tail is cut off
    // only once it passes the step, or when the last used block goes.
    void SetGrowthStep(uint32_t bytes) { growthStep_ = (bytes > kMaxGrowthStep ? kMaxGrowthStep : bytes) / 16 * 16; }
    static constexpr uint32_t kMaxGrowthStep = 16384;

    // The recovery scan: every block the filter accepts, in file order.
    // progress may be null; it is not owned. holdHeader: the header lock is
    // held from here to StopScan (waited for as an allocation waits, 203
    // when it stays held), so other workstations' allocations and frees wait
    // for the scan, and a block that moves meanwhile (written anew, the old
    // one freed) is met in one of its places at least. Only for a short scan
    // whose caller waits for no other lock until StopScan.
    CVError StartScan(CVTaskFeedbackProtocol* progress, bool holdHeader = false);
    // The next accepted block's data into dst; 104 at the end, 201 when the
    // progress object stopped the scan, 212 for a coded block whose kind the
    // length table lacks, 216 when dst is too small. After 212 or 216 the scan
    // has stepped past the block and may go on.
    CVError NextRec(void* dst, unsigned short capacity, unsigned short* got,
                    NBVarLenScanFilter* filter);
    // Where the block NextRec returned last lies (its data's position, as
    // AllocRec gives it); 0 before the first.
    int64_t ScanPosition() const { return scanLast_; }
    // Ends the scan and lets the header lock go (108 when the commit that
    // comes with the release failed).
    CVError StopScan();

    // Size classes.
    static unsigned ClassOf(uint32_t size);
    static uint32_t ClassSize(unsigned cls);

protected:
    CVError lockHeader(bool* took);
    // 108 when the commit that comes with the release failed (the lock is
    // let go all the same).
    CVError unlockHeader(bool took);
    CVError readHeader();
    // Writes the whole header copy (a file just made or emptied).
    CVError writeHeader();
    void initHeader(uint16_t kind);

private:
    class HeaderHold;
    class Journal;
    struct JournalStore;
    struct FreePlan;
    CVError readAt(int64_t at, void* buf, uint32_t n, uint32_t* got);
    CVError readExact(int64_t at, void* buf, uint32_t n);
    CVError writeAt(int64_t at, const void* buf, uint32_t n);
    CVError readBlockHeader(int64_t start, stVLenBlockHeader* h);
    // A block of the size may start at p: inside the file, on a 16-byte step.
    // Outside the header lock the length last seen answers for a block inside
    // it; only one that seems to pass it asks the system again.
    bool blockFits(int64_t p, uint32_t size) const;
    // Takes the free block at the head of a class off its list in the header
    // copy (208 when the head does not hold a free block of the class's size).
    CVError popHead(unsigned cls);
    // zeros: the bytes added are written (no hole), so that later writes
    // into them change no allocation of the file system.
    CVError growBy(uint32_t size, int64_t* start, bool zeros = false);
    // What giving [start, start + size) back would do: the free neighbours it
    // merges with come off their lists in the header copy, and the merged
    // range is cut into its pieces. follow: the free block after the range
    // is merged too when it stands within kListWalk links of its list's head.
    CVError planFree(int64_t start, uint32_t size, FreePlan* plan, bool follow = false);
    // The block whose link names the free block at `at` on the class's list,
    // looked for within kListWalk links of the head; *prev 0 when not found.
    CVError findBefore(unsigned cls, int64_t at, int64_t* prev);
    // The class whose list head is the lowest block that holds a block of
    // need bytes; -1 when no list holds one.
    int lowestHead(uint32_t need) const;
    // Before a block of need bytes is made, when no list holds one and most
    // of the file is free: under the header lock, the free blocks of the
    // file (and space that no list names) are found by walking the blocks,
    // neighbours are merged, a free tail is cut off and the lists are made
    // anew. Nothing to do otherwise, or when the walk finds that the blocks
    // do not tile the file (left to the recovery scan).
    CVError mergeFreeSpace(uint32_t need);
    // The free header of one of the plan's pieces, linked to its list's head.
    stVLenBlockHeader pieceHeader(const FreePlan& plan, int k) const;
    // Writes the pieces' headers that lie outside [from, to), highest first.
    CVError writePieces(Journal& j, const FreePlan& plan, int64_t from, int64_t to);
    // Writes the headers of a free's pieces and wipes the freed block's old
    // header at start when no piece begins there.
    CVError writeFreed(Journal& j, const FreePlan& plan, int64_t start);
    // The most bytes one write of a free's headers spans (with what lies
    // between them, written back as it was).
    static constexpr uint32_t kFreedSpan = 4096;
    // Puts the pieces at the heads of their lists in the header copy.
    void pushPieces(const FreePlan& plan);
    // A used block with header h (and its data) at a block taken from the
    // lists or added at the end; usedDelta goes into the count with the lists.
    CVError allocBlock(Journal& j, const stVLenBlockHeader& h, const unsigned char* data,
                       uint32_t dataLen, int64_t* start, int32_t usedDelta);
    // Gives the used block at start (of size bytes) back to the lists.
    CVError freeBlock(Journal& j, int64_t start, uint32_t size, int32_t usedDelta);
    // What a write of length bytes stores (coded when asked and shorter,
    // scrambled when enciphered); *coded tells whether it was coded.
    static void storedForm(const void* src, unsigned short length, bool code, bool encipher,
                           std::vector<unsigned char>* out, bool* coded);
    // Deciphers and decodes the stored bytes of a block with header h into
    // dst (length bytes).
    static CVError plainForm(const stVLenBlockHeader& h, unsigned char* data, unsigned char* dst,
                             unsigned short length);
    void scanAdvance(uint32_t by);

    // A block made while frees are deferred: no committed record names it.
    bool isFresh(int64_t pos) const;
    void noteFresh(int64_t pos);

    bool deferFrees_ = false;
    std::vector<int64_t> pendingFrees_; // data positions
    // The headers of pending frees their owners handed on (FreeRec's known).
    std::vector<std::pair<int64_t, stVLenBlockHeader>> pendingHeaders_;
    void notePending(int64_t pos, const stVLenBlockHeader* known);
    // The block FreeRec is freeing, with its header as just read (or handed
    // on): what the free's put-back copy of it needs (start -1: none).
    std::pair<int64_t, stVLenBlockHeader> freeing_{-1, {}};
    std::vector<int64_t> fresh_;        // data positions made while deferred
    // The rest of the last block an allocation split off a list while frees
    // are deferred: its pieces' free headers are written (linked to their
    // lists' heads as they stood), but the lists name them only from the
    // next header write of this object on, which carries them (the next
    // step's first: an allocation's or a free's), or from the one
    // PushRests makes at the deferral's end. Until then the pieces are
    // space no list names, as a death leaves them, and the allocation ends
    // without a header write of its own. Good only while the header lock
    // has stayed taken in the system since (letGo_ equal to restsEpoch_:
    // nobody else can have listed the space, by a merging pass, or taken
    // it) and while the head of each piece's list is still the block its
    // header links to; otherwise they stay space no list names, for the
    // merging pass. A write of this object over a piece's header drops it.
    std::vector<std::pair<int64_t, stVLenBlockHeader>> rests_;
    uint32_t restsEpoch_ = 0;
    // Puts the rests that are still good at the heads of their lists in
    // the header copy (the next header write makes it so), those in taken;
    // forgets them.
    void takeRests(std::vector<std::pair<int64_t, stVLenBlockHeader>>* taken);
    // The deferral's end: the rests go on their lists with a header write
    // of their own, while the header lock is still kept.
    void PushRests();
    void keptGoing() override;
    // PushRests under the header lock held now.
    void pushRestsHeld();
    // The frees an operation leaves for after its commits, and the header
    // lock it kept: when the deferral ends (DeferFrees(false): bridgeAsked_) and
    // the operation's kept ranges then go (keptGoing, keeping off), the
    // header byte is held on instead of let go (bridged_), so that the
    // frees after the commits find the header, the free blocks' headers
    // read or written and the length as the operation left them, with no
    // break of the lock, and read none of them again. It goes at the end
    // of those frees (FreePending), when they are dropped, when frees are
    // deferred again or the file closes (EndFreeHold).
    bool bridgeAsked_ = false;
    bool bridged_ = false;
    bool freeingPending_ = false; // FreePending runs
    void bridgeFrees();

    int16_t headerLocked_ = 0;
    int16_t holding_ = 0; // HoldHeader took the header lock
    // A release of the header lock failed: the next take lets go first.
    int16_t releasePending_ = 0;
    // The turn byte (1): a free refused once holds it while it waits for the
    // header lock again, and a scan passes through it before it waits, so
    // that scans following one another cannot keep the free out for good.
    static constexpr int64_t kTurnByte = 1;
    bool takeTurn_ = false;
    void passTurn();
    stVLenHeader header_;
    // The header as this object last read or wrote it, so that a change
    // writes only the fields it changed (found field by field, without
    // encoding the whole header); diskKnown_ false: unknown.
    stVLenHeader disk_;
    unsigned char diskRaw_[stVLenHeader::kSize] = {}; // disk_ as its bytes stand
    bool diskKnown_ = false;
    // What the journal of a change keeps, reused from one change to the next.
    std::unique_ptr<JournalStore> journalStore_;
    // FreePending's frees, made under one hold of the header lock: the
    // header write that ends one free is owed (headerOwed_) until the next
    // write of the file, which goes first with it (the next free's first
    // header write is then the one write of both), or the end of the frees
    // (payHeader). While it is owed, header_ is the header as the holder
    // left it, and readHeader keeps it.
    bool batching_ = false;
    bool headerOwed_ = false;
    CVError payHeader();
    // disk_ was read or written under the header lock HoldHeader still
    // holds: no one else can have changed the header since, so the next
    // operation takes it from disk_ instead of reading it again.
    bool heldKnown_ = false;
    // The header lock has stayed taken in the system since disk_ was read
    // under it when letGo_ still equals this (a kept lock counts: see
    // CVFile::KeepReleasedLocks).
    uint32_t heldEpoch_ = 0;
    // Free blocks' headers read under the header lock, good while it stays
    // taken in the system without a break (letGo_ equal to headersEpoch_):
    // only a holder of that lock changes a free block. An operation that
    // walks a list again reads none of it twice. This object's own writes
    // take what they overwrite out.
    std::vector<std::pair<int64_t, stVLenBlockHeader>> headers_;
    uint32_t headersEpoch_ = 0;
    bool headersGuarded() const { return headerLocked_ && lockingSupported_; }
    // The length was known under the header lock when it was let go, and
    // letGo_ was this: only a holder of that lock changes the length, so
    // taking it again without a break keeps knowing it.
    uint32_t lengthEpoch_ = 0;
    bool lengthKept_ = false;
    void forgetHeaders(int64_t at, uint32_t n);
    // A free block's header read, or written by this object, under the
    // header lock: kept in headers_ (the cache's rules above).
    void noteHeader(int64_t start, const stVLenBlockHeader& h);
    // Starts of blocks found in use under the header lock (a read, or a
    // block FreePending is about to free), while headers_ are good: a block
    // in use becomes free only by a free, which takes the header lock, so a
    // free that looks for a free block after it does not read one of these
    // again. Only a hint that keeps a merge from being tried: one that were
    // wrong would only leave a free block unmerged.
    std::vector<int64_t> usedAt_;
    void noteUsed(int64_t start);
    // Under the header lock: headers_ and usedAt_ made good for now (emptied
    // when the lock had a break since they were noted).
    bool headersFresh();
    bool knownUsed(int64_t start) const;
    // The free block header at start, from headers_ while they are good (or
    // the header of the block FreeRec is freeing).
    bool knownHeader(int64_t start, stVLenBlockHeader* h) const;
    // The free total this object's last merging pass left: the next waits
    // until the file has freed a good part more.
    uint32_t mergedFree_ = 0;
    uint32_t growthStep_ = 0; // SetGrowthStep

    // Scan state.
    int64_t scanBufStart_ = 0; // file position of the buffer's first byte
    uint32_t scanOffset_ = 0;  // next block inside the buffer
    uint32_t scanFill_ = 0;    // valid bytes in the buffer (0: used up)
    int64_t scanNext_ = 0;     // next file position to read
    int64_t scanLength_ = 0;   // file length when the scan started
    int64_t scanStep_ = -1;    // last progress step reported
    int64_t scanLast_ = 0;     // data position of the block returned last
    CVTaskFeedbackProtocol* progress_ = nullptr;
    bool scanHolds_ = false; // StartScan took the header lock
    std::unique_ptr<unsigned char[]> scanBuf_;
};
