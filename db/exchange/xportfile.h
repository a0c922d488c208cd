// The native export file: the sectioned binary file that carries who and
// category data and whole entries from one database into another (and, for
// the rebuild, out of a damaged database into a new one).
//
// Layout (all numbers little-endian):
//     0  header (12 bytes): i16 version (4), i16 owner (the member whose
//        personal lists the file carries; 0 in rebuild files), u16 global
//        slots G (23), u16 entry slots E (6), i32 entries written
//    12  the global section table: G slots of 6 bytes {i16 id (0 free),
//        u16 segments (0 empty), u16 length of the last segment}
//    12 + 6G  the global sections' data, slot after slot
//    then one block per entry: its table of E slots, then its sections.
// A section's size is (segments - 1) * 65,520 + its last segment's length;
// every segment but the last is 65,520 bytes and none is longer. Slots with
// no segments take no space.
//
// Sections are written at the end of the file and an entry's table only
// after its sections, so blocks follow each other without gaps. A reader
// trusts no size of the file: a section or block that would end past the
// end of the file, or a segment longer than the format allows, is refused
// (107) before anything is read.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "os/cverror.h"
#include "os/cvfile.h"

class CVLookupCycTable;
class CVEntryInfoBase;
class NBEntryRecMgr;
class NBEntrySet;

namespace xport {
constexpr int16_t kVersion = 4;
constexpr uint16_t kGlobalSlots = 23;
constexpr uint16_t kEntrySlots = 6;
constexpr uint32_t kSegmentBytes = 65520;
constexpr uint32_t kIDsPerSegment = kSegmentBytes / 8;
static_assert(kIDsPerSegment == 8190);
constexpr unsigned kHeaderBytes = 12;
constexpr unsigned kSlotBytes = 6;
// The largest single-segment global section the import reads.
constexpr uint32_t kMaxGlobalSection = 65519;
} // namespace xport

// Section ids.
enum eXportSections : int16_t {
    eXportFree = 0,
    eXportUsers = 1,
    eXportPCatNames = 2,
    eXportPCatGroupNames = 3,
    eXportSCatNames = 4,
    eXportSCatGroupNames = 5,
    eXportPWhoNames = 6,
    eXportPWhoGroupNames = 7,
    eXportSWhoNames = 8,
    eXportSWhoGroupNames = 9,
    eXportPCatGroupRows = 10,
    eXportSCatGroupRows = 11,
    eXportPWhoGroupRows = 12,
    eXportSWhoGroupRows = 13,
    eXportPCatDesc = 14,
    eXportPCatGroupDesc = 15,
    eXportPWhoDesc = 16,
    eXportPWhoGroupDesc = 17,
    eXportSCatDesc = 18,
    eXportSCatGroupDesc = 19,
    eXportSWhoDesc = 20,
    eXportSWhoGroupDesc = 21,
    eXportUserGroups = 22,
    eXportAddressFormats = 23,
    eXportFixed = 25,
    eXportDisplay = 26,
    eXportFullText = 27,
    eXportCycBounds = 28,
    eXportLinks = 29,
    eXportAttachments = 30,
};

enum eXportSectionTableType : int16_t {
    eXportGlobalTable = 0,
    eXportEntryTable = 1,
};

struct stXportHeader {
    int16_t version = 0;
    int16_t owner = 0;
    uint16_t globalSlots = 0;
    uint16_t entrySlots = 0;
    int32_t entries = 0;

    static constexpr unsigned kSize = xport::kHeaderBytes;
    void Encode(unsigned char* out) const;
    static stXportHeader Decode(const unsigned char* in);
};

struct stXportSectionInfo {
    int16_t id = 0;
    uint16_t segments = 0;
    uint16_t lastLength = 0;

    static constexpr unsigned kSize = xport::kSlotBytes;
    void Encode(unsigned char* out) const;
    static stXportSectionInfo Decode(const unsigned char* in);
    // (segments - 1) * 65,520 + the last length; 0 without segments.
    int64_t Size() const;
    // A last segment no longer than a segment may be.
    bool Sound() const { return segments == 0 || lastLength <= xport::kSegmentBytes; }
};

// The table arithmetic shared by the file object and the import.
namespace xport {
// Serialises (Encode) or reads (Decode) count slots.
void EncodeTable(const stXportSectionInfo* slots, unsigned count, unsigned char* out);
void DecodeTable(const unsigned char* in, unsigned count, stXportSectionInfo* slots);
// The end of a table at tableOffset and its sections (the start of what
// follows it); -1 when a slot is unsound.
int64_t TableEnd(const stXportSectionInfo* slots, unsigned count, int64_t tableOffset);
// The offset of the first non-empty slot with the id, -1 when none; its
// slot index in *index when given.
int64_t SectionOffset(const stXportSectionInfo* slots, unsigned count, int64_t tableOffset, int16_t id,
                      int* index = nullptr);
// The size of the section with that id, -1 when none.
int64_t SectionSize(const stXportSectionInfo* slots, unsigned count, int16_t id);
// Packs n records of width w (each NUL-ended within its record or cut at
// w bytes) into out: each record's text and one NUL. The packed length.
uint32_t CompressStrings(const unsigned char* records, unsigned n, unsigned w, unsigned char* out);
// Clears n * w bytes of records and unpacks into them: a NUL ends the
// current record, other bytes go to column c when c < w. Stops after the
// n-th record whatever the packed bytes hold.
void DecompressStrings(const unsigned char* packed, uint32_t length, unsigned char* records, unsigned n,
                       unsigned w);
} // namespace xport

// The file with its section bookkeeping: opening, creating, closing, writing
// and reading sections and their segments.
class NBExportImportFile : public CVFile {
public:
    NBExportImportFile(const CVLookupCycTable* cycTable, uint16_t globalSlots, uint16_t entrySlots);
    ~NBExportImportFile() override;

    // 0, or 111 when the tables could not be allocated.
    int16_t Status() const { return status_; }

    // Creates a new file (it must not exist).
    CVError CreateFile(const char* name, unsigned share);
    // Opens an existing file read-write. With any share mode but 16 the
    // header is read (the file is closed again when that fails).
    CVError OpenFile(const char* name, unsigned share);
    // Closes the file. An object that created the file or wrote to it
    // first writes the global table and the header (a writer may close and
    // reopen its file with share mode 16 and carry on); an object that only
    // opened an existing file writes nothing. 108 when the write failed.
    CVError CloseFile();

    // Reads the header (107 short, 113 not version 4) and sizes the tables
    // from it (111); the global table is then read (107).
    CVError readHeader();

    // ---- writing ----
    CVError CreateSection(eXportSectionTableType type, int16_t id);
    CVError WriteSectionSegment(const void* buffer, uint32_t length);
    void CloseSection() { current_ = nullptr; }
    CVError WriteSection(eXportSectionTableType type, int16_t id, const void* buffer, uint32_t length);
    CVError writeSectionTable(const stXportSectionInfo* slots, unsigned count, int64_t offset);
    CVError writeHeader();
    void firstEntry();
    void nextEntry();

    // ---- reading ----
    stXportSectionInfo* findSection(eXportSectionTableType type, int16_t id);
    // Makes the section current at the start of its data: 104 when there is
    // none, 107 when its data would end past the end of the file.
    CVError OpenSection(eXportSectionTableType type, int16_t id);
    int64_t SectionSize() const { return current_ ? current_->Size() : 0; }
    // The next segment of the current section into buffer: 216 when the
    // capacity is below it, 107 short read or a segment past the file's end.
    CVError ReadSectionSegment(void* buffer, uint32_t capacity, uint32_t* count);
    // A single-segment section whole: 216 when larger than the capacity,
    // 107 when fewer bytes came.
    CVError ReadSection(eXportSectionTableType type, int16_t id, void* buffer, uint32_t capacity,
                        uint32_t* count);
    CVError readSectionTable(stXportSectionInfo* slots, unsigned count, int64_t offset);
    // Makes the entry block at offset current (its table read): 107 when
    // it is short or its sections would end past the end of the file.
    CVError readEntryTable(int64_t offset);

    // ---- state ----
    stXportHeader& Header() { return header_; }
    const stXportHeader& Header() const { return header_; }
    stXportSectionInfo* GlobalTable() { return global_.data(); }
    stXportSectionInfo* EntryTable() { return entry_.data(); }
    int64_t EntryTableOffset() const { return entryOffset_; }
    int64_t Position() const { return position_; }
    const CVLookupCycTable* CycTable() const { return cycTable_; }

protected:
    CVError allocateSectionTables(uint16_t globalSlots, uint16_t entrySlots);
    std::vector<stXportSectionInfo>& table(eXportSectionTableType type) {
        return type == eXportGlobalTable ? global_ : entry_;
    }
    int64_t tableOffset(eXportSectionTableType type) const {
        return type == eXportGlobalTable ? int64_t(xport::kHeaderBytes) : entryOffset_;
    }
    // Forgets what was written of the current entry: the file is cut back
    // to where its block began and its table cleared.
    CVError dropCurrentEntry();

    int16_t status_ = 0;
    int64_t position_ = 0;
    int16_t segment_ = 0;
    int64_t entryOffset_ = 0;
    stXportHeader header_;
    const CVLookupCycTable* cycTable_;
    std::vector<stXportSectionInfo> entry_;
    std::vector<stXportSectionInfo> global_;
    stXportSectionInfo* current_ = nullptr;
    // The object made the file or wrote to it: its close writes the tables.
    bool writer_ = false;
};

// The writer's output operations for entries and tables.
class NBExportFile : public NBExportImportFile {
public:
    NBExportFile(const CVLookupCycTable* cycTable, uint16_t globalSlots, uint16_t entrySlots);

    // Writes one entry block from an image read with its fixed, display,
    // full-text, link and attachment parts; bounds (boundsLength bytes, may
    // be 0) are its packed recurrence bounds. On a failure the entry leaves
    // nothing in the file (cut back to where its block began) and is not
    // counted; the first failure's code is returned.
    virtual CVError OutputEntry(CVEntryInfoBase& info, NBEntryRecMgr& store, const unsigned char* bounds,
                                short boundsLength);
    // count records of width bytes; inPlace: the records already are
    // NUL-ended cells of width bytes (they are packed in place and unpacked
    // back after the write).
    virtual CVError OutputStringTable(eXportSectionTableType type, int16_t id, unsigned char* records,
                                      unsigned count, unsigned width, int inPlace);
    // The run-length coded data as one section. A coded form that does not
    // fit length + 36 bytes writes nothing and gives 216.
    virtual CVError OutputWithCompression(eXportSectionTableType type, int16_t id, const unsigned char* data,
                                          uint32_t length);
    virtual CVError outputEntryFixed(CVEntryInfoBase& info);
    virtual CVError outputEntryDisplay(CVEntryInfoBase& info);
    virtual CVError outputEntryFullText(CVEntryInfoBase& info);
    virtual CVError outputEntryCycBnds(const unsigned char* bounds, short length);
    // The unique IDs of the linked entries in ascending record order, 8,190
    // to a full segment. A linked entry that reads as deleted is left out.
    virtual CVError outputEntryLinks(NBEntryRecMgr& store, NBEntrySet& links, int32_t count);
    virtual CVError outputEntryAttachments(CVEntryInfoBase& info);

    // The 8-byte unique ID of entry `record` (its fixed part read without
    // a lock kept): 111, or the read's code.
    static CVError getUniqueEntryID(NBEntryRecMgr& store, int32_t record, unsigned char* out);
};

// The version-4 writer every producer uses.
class NBVexoExportFile : public NBExportFile {
public:
    NBVexoExportFile(const CVLookupCycTable* cycTable, int16_t owner,
                     uint16_t globalSlots = xport::kGlobalSlots, uint16_t entrySlots = xport::kEntrySlots);
};
