// Index page maps: for every entry record number, the page of one index that
// holds the entry's item (its page ID), or 0 when the entry is not in the
// index. All maps of a database live in one pair of files:
//
// .pfl: a fixed-length record file (642-byte records, at most 100,000, file
// ID 1), one record per index (stIndexPageMapHdr, little-endian):
//   0            u16  record status (kept by the record file)
//   2 + 10 * i   u32  section i: write count, raised by every block write
//   6 + 10 * i   u32  section i: position of its block in .pvl, 0 = none
//  10 + 10 * i   u16  section i: stored length, a multiple of 128, 0 = none
// .pvl: a heap file (kind 2); section i's block holds the u16 page IDs of
// items 0 .. length / 2 - 1 of the section. Items past the stored length are 0.
//
// Entry r lies in section r / 8,192 (0 .. 63) at item r % 8,192.
//
// Another workstation beginning a session on the same record compares the
// write counts with those its cached sections were read with and reads again
// only the sections whose counts moved. Maps are changed only while the
// owning index is write-locked, which serialises the writers.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "db/storage/filepair.h"
#include "db/storage/fixedlen.h"
#include "db/storage/varlen.h"
#include "os/cverror.h"
#include "os/cvfilespec.h"
#include "os/nbmemory.h"

class NBDatabase;

constexpr int kPageMapSections = 64;
constexpr int32_t kPageMapSectionItems = 8192;
constexpr uint32_t kPageMapSectionBytes = 16384;
// Record numbers 0 .. kPageMapEntries - 1 have a place in a map.
constexpr int32_t kPageMapEntries = kPageMapSections * kPageMapSectionItems;
// Stored lengths grow in steps of this many bytes.
constexpr uint16_t kPageMapLengthStep = 128;

struct stPageMapSectionInfo {
    uint32_t writeCount = 0;
    uint32_t pos = 0;    // block position in .pvl, 0 = none
    uint16_t length = 0; // stored length in bytes
};

struct stIndexPageMapHdr {
    static constexpr unsigned kSize = 642;
    uint16_t status = 0;
    stPageMapSectionInfo sections[kPageMapSections];

    void Encode(unsigned char out[kSize]) const;
    static stIndexPageMapHdr Decode(const unsigned char in[kSize]);
};

// Pairs (entry record number, page ID) that one index operation moved; page
// ID 0: the entry left the index. The capacity is fixed at creation.
class NBIndexPageMapUpdateList {
public:
    struct Pair {
        uint32_t record;
        uint16_t pageID;
    };
    explicit NBIndexPageMapUpdateList(uint16_t capacity);
    // Appends a pair; 215 when the list is full.
    CVError Add(uint32_t record, uint16_t pageID);
    // Raises the capacity (the pairs kept); 111 when memory is short.
    CVError Grow(uint16_t capacity);
    void Clear() { count = 0; }
    uint16_t Capacity() const { return capacity_; }

    uint16_t count = 0;
    Pair* pairs = nullptr;
    uint16_t status = 0; // 111 when the pairs could not be allocated

private:
    std::unique_ptr<Pair[]> store_;
    uint16_t capacity_ = 0;
};

// The page-map store: the .pfl record file and the .pvl heap file.
class NBIndexPageMapRecMgr : public NBFilePairStore {
public:
    static constexpr unsigned short kFileID = 1;
    static constexpr int32_t kMaxRecs = 100000;
    static constexpr unsigned short kHeapKind = 2;

    // errors is the host's alert manager (not owned, may be null).
    explicit NBIndexPageMapRecMgr(CVErrorMgr* errors = nullptr);

    // A new record, written all zero; its locks are released.
    CVError AllocRec(int32_t* recNo);
    // Frees the record and every section block it names; the last live
    // record gone, both files are emptied.
    CVError FreeRec(int32_t recNo);
    // Reads the record under a read lock taken for the read only. forWrite:
    // the record's write follows within the same step (an update session),
    // and its whole lock window is taken ahead for both (WriteRec).
    CVError ReadRec(int32_t recNo, stIndexPageMapHdr* header, bool forWrite = false);
    // Writes the record under the update and exclusive locks, taken for the
    // write only.
    CVError WriteRec(int32_t recNo, const stIndexPageMapHdr& header);

    // The section's stored length of items into buffer (capacity 16,384
    // bytes): zeros without a block, 107 when the block gives fewer bytes,
    // 212 for a stored length past the section.
    CVError ReadSection(const stPageMapSectionInfo& info, unsigned char* buffer);
    // Writes info.length bytes of buffer as the section's items (oldLength:
    // the length its block holds). Of the same length they are written into
    // the block in place; otherwise into a new block that info.pos then
    // names. The block info.pos named before goes out through oldBlock (0
    // when none), to be freed once the stored record names the new one;
    // without oldBlock it is freed here. The write count is raised on success.
    CVError WriteSection(stPageMapSectionInfo& info, const unsigned char* buffer,
                         uint16_t oldLength, uint32_t* oldBlock = nullptr);
    // One item in the block; an item past the stored length reads as 0.
    CVError ReadItem(const stPageMapSectionInfo& info, int32_t item, uint16_t* pageID);
    // Writes one item inside the stored length; raises the write count.
    CVError WriteItem(stPageMapSectionInfo& info, int32_t item, uint16_t pageID);
    CVError Unlock(int32_t recNo, eLockModes mode) { return fixed_.LockRec(recNo, mode, 0); }

private:
    static const allocRecFlags kStorage;
};

// One section's items in memory: 8,192 page IDs in a 16,384-byte block.
class NBIndexPageMapSection : public NBDiscardableMemory {
public:
    NBIndexPageMapSection(NBIndexPageMapRecMgr* mgr, stPageMapSectionInfo* info);

    // Makes the items usable: read from the block when stale or discarded.
    // A dirty section's memory is used as it is.
    CVError lock();
    // Gives the memory back unless it holds unwritten changes.
    void unlock();
    uint16_t GetItem(int32_t item) const;
    // lock() first; SetItem and ZeroRange mark the section dirty.
    void SetItem(int32_t item, uint16_t pageID);
    void ZeroRange(uint32_t byteOffset, uint32_t byteCount);
    // Reads the items from the block; refused (-1) while dirty.
    CVError ReadSection();
    // Writes a dirty section's block and gives its memory back; a block it
    // leaves behind goes out through oldBlock, as the store's WriteSection.
    CVError WriteSection(uint32_t* oldBlock = nullptr);
    // Stale unless the record's write count is the one the memory was read
    // with.
    void ValidateMemory(uint32_t writeCount);
    void SetStale() { stale_ = 1; }

    // The stored length; Grow raises it to cover the item, clearing the new
    // bytes (lock() first).
    uint16_t StoredLength() const { return storedLength_; }
    void GrowToCover(int32_t item);
    bool Dirty() const { return dirty_ != 0; }
    bool Stale() const { return stale_ != 0; }
    int64_t MemoryWriteCount() const { return writeCount_; }
    // How often the items were read from the file (for coherency checks).
    uint32_t Loads() const { return loads_; }

private:
    unsigned char* items() const { return static_cast<unsigned char*>(GetAddress()); }

    NBIndexPageMapRecMgr* mgr_;
    int16_t dirty_ = 0;
    int16_t stale_ = 0;
    uint16_t storedLength_ = 0;
    stPageMapSectionInfo* info_;
    int64_t writeCount_ = -1; // of the copy in memory, -1 = none
    int16_t held_ = 0;        // this object's lock on the memory
    uint32_t loads_ = 0;
};

// One index's page map, read and changed in sessions.
class NBIndexPageMap {
public:
    // On the database's page-map store.
    explicit NBIndexPageMap(NBDatabase& db);
    explicit NBIndexPageMap(NBIndexPageMapRecMgr* mgr);
    // Ends an open session (writing what is dirty).
    ~NBIndexPageMap();
    NBIndexPageMap(const NBIndexPageMap&) = delete;
    NBIndexPageMap& operator=(const NBIndexPageMap&) = delete;

    // 206 when a session is open. Reads the record; cached sections stay
    // valid only for the same record and unchanged write counts.
    CVError BeginSession(int32_t record, int forUpdate);
    // An update session writes its dirty sections, then the record when
    // anything changed, then frees the blocks that sections left behind.
    // Outside a session nothing happens.
    CVError EndSession();
    // The entry's page ID (0: not in the index). 206 outside a session, 215
    // for a record number outside the map.
    CVError GetPageID(int32_t entry, uint16_t* pageID);
    // Applies the list; 206 outside an update session, 215 when a pair's
    // record number lies outside the map (nothing is changed then).
    CVError UpdateMap(const NBIndexPageMapUpdateList& list);

    bool InSession() const { return inSession_ != 0; }
    const stIndexPageMapHdr& Header() const { return header_; }
    // The section object, or null when it was never used.
    const NBIndexPageMapSection* Section(int i) const { return sections_[i].get(); }

private:
    CVError section(int i, NBIndexPageMapSection** out);
    CVError applyList(const NBIndexPageMapUpdateList& list);
    CVError writeSection(NBIndexPageMapSection* s);

    NBIndexPageMapRecMgr* mgr_;
    int16_t forUpdate_ = 0;
    int16_t lastUsed_ = -1;
    stIndexPageMapHdr header_;
    int16_t headerChanged_ = 0;
    std::unique_ptr<NBIndexPageMapSection> sections_[kPageMapSections];
    int32_t lastRecord_ = -1;
    int16_t inSession_ = 0;
    // Blocks the stored record names but the header copy no longer does:
    // freed once the record is written.
    std::vector<uint32_t> retired_;
};
