/*
 * Reads and writes a sectioned file: a header, a table of global sections and their data, then for
 * each entry a table and its data. The tables hold sizes but no positions, so a section is found
 * by adding up the sizes of the slots before it, and data must lie in slot order without gaps. The
 * writer appends sections behind space kept for their table and fills the table in afterwards: an
 * entry's when its sections are done, the global one and the header in CloseFile. Both directions
 * share one current section, its segment number and a file position.
 */
#include "db/exchange/xportfile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/storage/coder.h"
#include "db/storage/entryset.h"
#include "db/storage/lebytes.h"

// ---- records ----

void stXportHeader::Encode(unsigned char* out) const {
    // Fields are stored one by one at offsets 0, 2, 4, 6 and 8, 12 bytes in all, so the file does
    // not depend on how the compiler lays out the struct.
    nble::Put16(out, uint16_t(version));
    nble::Put16(out + 2, uint16_t(owner));
    nble::Put16(out + 4, globalSlots);
    nble::Put16(out + 6, entrySlots);
    nble::Put32(out + 8, uint32_t(entries));
}

// Signed fields go through unsigned and back, so an owner of -1, stored as 0xFFFF, comes back as
// -1.
stXportHeader stXportHeader::Decode(const unsigned char* in) {
    stXportHeader h;
    h.version = int16_t(nble::U16(in));
    h.owner = int16_t(nble::U16(in + 2));
    h.globalSlots = nble::U16(in + 4);
    h.entrySlots = nble::U16(in + 6);
    h.entries = int32_t(nble::U32(in + 8));
    return h;
}

void stXportSectionInfo::Encode(unsigned char* out) const {
    nble::Put16(out, uint16_t(id));
    nble::Put16(out + 2, segments);
    nble::Put16(out + 4, lastLength);
}

stXportSectionInfo stXportSectionInfo::Decode(const unsigned char* in) {
    stXportSectionInfo s;
    s.id = int16_t(nble::U16(in));
    s.segments = nble::U16(in + 2);
    s.lastLength = nble::U16(in + 4);
    return s;
}

// Segments before the last count as full: 3 segments with a last length of 100 make 2 *
// kSegmentBytes + 100. A slot without segments has size 0, and the early return keeps segments - 1
// from going negative.
int64_t stXportSectionInfo::Size() const {
    if (segments == 0) return 0;
    return int64_t(segments - 1) * int64_t(xport::kSegmentBytes) + int64_t(lastLength);
}

// ---- table arithmetic ----

namespace xport {

void EncodeTable(const stXportSectionInfo* slots, unsigned count, unsigned char* out) {
    for (unsigned i = 0; i < count; ++i) slots[i].Encode(out + i * kSlotBytes);
}

void DecodeTable(const unsigned char* in, unsigned count, stXportSectionInfo* slots) {
    for (unsigned i = 0; i < count; ++i) slots[i] = stXportSectionInfo::Decode(in + i * kSlotBytes);
}

// Gives the offset just behind the table and its data, which is where the next table starts.
// Unused slots add nothing, and one unsound slot makes the whole result -1, since later positions
// could not be relied on.
int64_t TableEnd(const stXportSectionInfo* slots, unsigned count, int64_t tableOffset) {
    int64_t end = tableOffset + int64_t(count) * kSlotBytes;
    for (unsigned i = 0; i < count; ++i) {
        if (!slots[i].Sound()) return -1;
        end += slots[i].Size();
    }
    return end;
}

// Walks the slots and adds up sizes until the id matches. Empty slots are passed over before the
// id is compared, so a section that was created but never written is not found. With a repeated id
// the first slot wins.
int64_t SectionOffset(const stXportSectionInfo* slots, unsigned count, int64_t tableOffset, int16_t id,
                      int* index) {
    int64_t at = tableOffset + int64_t(count) * kSlotBytes;
    for (unsigned i = 0; i < count; ++i) {
        if (slots[i].segments == 0) continue;
        if (slots[i].id == id) {
            if (index) *index = int(i);
            return at;
        }
        at += slots[i].Size();
    }
    return -1;
}

int64_t SectionSize(const stXportSectionInfo* slots, unsigned count, int16_t id) {
    for (unsigned i = 0; i < count; ++i)
        if (slots[i].segments != 0 && slots[i].id == id) return slots[i].Size();
    return -1;
}

// Packs fixed-width records into NUL-ended strings and returns the packed length. With w = 4, the
// records AB, blank and C become AB, NUL, NUL, C, NUL: 6 bytes instead of 12. When out is the same
// buffer as records, each record needs a NUL within its w bytes, or the added one could overwrite
// the next record.
uint32_t CompressStrings(const unsigned char* records, unsigned n, unsigned w, unsigned char* out) {
    uint32_t at = 0;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char* r = records + size_t(i) * w;
        unsigned len = 0;
        while (len < w && r[len]) ++len;
        // In place the output never passes the record being read.
        std::memmove(out + at, r, len);
        at += len;
        out[at++] = 0;
    }
    return at;
}

// The records are cleared first, so packed must not overlap them. Missing strings stay blank,
// strings past n are ignored, and one longer than w is cut to w bytes, which leaves no room for a
// NUL in that record.
void DecompressStrings(const unsigned char* packed, uint32_t length, unsigned char* records, unsigned n,
                       unsigned w) {
    std::memset(records, 0, size_t(n) * w);
    unsigned record = 0, column = 0;
    for (uint32_t i = 0; i < length && record < n; ++i) {
        if (packed[i] == 0) {
            ++record;
            column = 0;
            continue;
        }
        if (column < w) records[size_t(record) * w + column] = packed[i];
        ++column;
    }
}

} // namespace xport

// ---- the file ----

NBExportImportFile::NBExportImportFile(const CVLookupCycTable* cycTable, uint16_t globalSlots,
                                       uint16_t entrySlots)
    : cycTable_(cycTable) {
    // A constructor cannot return the error, so it is kept in status_, which CreateFile, OpenFile
    // and OutputEntry hand back before doing anything.
    status_ = allocateSectionTables(globalSlots, entrySlots);
}

NBExportImportFile::~NBExportImportFile() = default;

// Replaces both tables with blank slots, or leaves both empty when memory runs out. The slot
// counts in the header change only on success.
CVError NBExportImportFile::allocateSectionTables(uint16_t globalSlots, uint16_t entrySlots) {
    try {
        global_.assign(globalSlots, stXportSectionInfo{});
        entry_.assign(entrySlots, stXportSectionInfo{});
    } catch (const std::bad_alloc&) {
        global_.clear();
        entry_.clear();
        return cverr::kNoMemory;
    }
    header_.globalSlots = globalSlots;
    header_.entrySlots = entrySlots;
    // The pointer leads into one of the vectors just refilled, whose storage may have moved.
    current_ = nullptr;
    return 0;
}

CVError NBExportImportFile::CreateFile(const char* name, unsigned share) {
    if (status_) return status_;
    CVError rc = CVFile::CreateFile(name, share);
    if (rc) return rc;
    writer_ = true;
    // The file is made durable once, at its close.
    SetFlushFlag(1, nullptr);
    return 0;
}

CVError NBExportImportFile::OpenFile(const char* name, unsigned share) {
    if (status_) return status_;
    CVError rc = CVFile::OpenFile(name, CVFile::kBinary | CVFile::kReadWrite, share);
    if (rc) return rc;
    SetFlushFlag(1, nullptr);
    // An exclusive open stops here, leaving the header and tables as they were set up in memory.
    // Other modes must find a readable header.
    if (share == CVFile::kShareExclusive) return 0;
    rc = readHeader();
    // Calls the base class directly, so a file whose header was refused is closed without the
    // writing steps of this class's CloseFile.
    if (rc) CVFile::CloseFile();
    return rc;
}

// Does nothing on a file that is not open, so a second call does no harm. The file is closed even
// when a write fails, and the first error is the one returned.
CVError NBExportImportFile::CloseFile() {
    if (!IsOpen()) return 0;
    CVError rc = 0;
    if (writer_ && GetShareMode() == CVFile::kShareExclusive) {
        rc = writeSectionTable(global_.data(), unsigned(global_.size()), xport::kHeaderBytes);
        // The header comes last, after the global table has gone out, and carries the final entry
        // count.
        if (rc == 0) rc = writeHeader();
    }
    SetFlushFlag(0, nullptr);
    if (writer_ && rc == 0) rc = FlushFile();
    const CVError closed = CVFile::CloseFile();
    return rc ? rc : closed;
}

CVError NBExportImportFile::readHeader() {
    unsigned char raw[xport::kHeaderBytes];
    uint32_t got = 0;
    CVError rc = ReadAt(0, raw, sizeof raw, &got);
    if (rc) return rc;
    if (got != sizeof raw) return cverr::kReadError;
    const stXportHeader h = stXportHeader::Decode(raw);
    // Checked before the slot counts are used, as they size the tables and could mean something
    // else in another version.
    if (h.version != xport::kVersion) return cverr::kBadVersion;
    rc = allocateSectionTables(h.globalSlots, h.entrySlots);
    if (rc) return rc;
    header_ = h;
    // Zero means no entry has been located yet.
    entryOffset_ = 0;
    return readSectionTable(global_.data(), unsigned(global_.size()), xport::kHeaderBytes);
}

// ---- writing ----

CVError NBExportImportFile::CreateSection(eXportSectionTableType type, int16_t id) {
    // Takes the first slot with id 0, so slots fill in the order sections are created; a full
    // table gives kNotFound. The section has no segments yet and counts as absent until one is
    // written.
    std::vector<stXportSectionInfo>& t = table(type);
    auto free = std::find_if(t.begin(), t.end(), [](const stXportSectionInfo& s) { return s.id == 0; });
    if (free == t.end()) return cverr::kNotFound;
    free->id = id;
    free->segments = 0;
    free->lastLength = 0;
    current_ = &*free;
    segment_ = 0;
    const int64_t tableEnd = tableOffset(type) + int64_t(t.size()) * xport::kSlotBytes;
    // The table is written later, so the first section must leave room for it. With a 12-byte
    // header and, say, 22 slots of 6 bytes, data would start no earlier than 12 + 132 = 144; later
    // sections start at the end of the file.
    position_ = std::max(FileLength(), tableEnd);
    return 0;
}

CVError NBExportImportFile::WriteSectionSegment(const void* buffer, uint32_t length) {
    // The segment count is a 16-bit field, so 0xFFFF is its limit. The caller must fill each
    // segment but the last to kSegmentBytes, because Size() counts them as full and nothing here
    // checks it.
    if (!current_ || length > xport::kSegmentBytes || current_->segments == 0xFFFF) return cverr::kIllegalArgument;
    writer_ = true;
    uint32_t put = 0;
    CVError rc = length ? WriteAt(position_, buffer, length, &put) : 0;
    if (rc) return rc;
    if (put != length) return cverr::kWriteError;
    // The slot changes only after a complete write, so a failed segment is not counted. An empty
    // segment writes no bytes but does count, which makes an empty section one that can be found.
    ++current_->segments;
    current_->lastLength = uint16_t(length);
    ++segment_;
    position_ += length;
    return 0;
}

CVError NBExportImportFile::WriteSection(eXportSectionTableType type, int16_t id, const void* buffer,
                                         uint32_t length) {
    // Tested before CreateSection, so a refused buffer does not use up a slot.
    if (length > xport::kSegmentBytes) return cverr::kIllegalArgument;
    CVError rc = CreateSection(type, id);
    if (rc) return rc;
    rc = WriteSectionSegment(buffer, length);
    CloseSection();
    return rc;
}

// An empty table writes nothing and succeeds, since put and the raw size are both 0.
CVError NBExportImportFile::writeSectionTable(const stXportSectionInfo* slots, unsigned count, int64_t offset) {
    std::vector<unsigned char> raw(size_t(count) * xport::kSlotBytes);
    xport::EncodeTable(slots, count, raw.data());
    writer_ = true;
    uint32_t put = 0;
    CVError rc = raw.empty() ? 0 : WriteAt(offset, raw.data(), uint32_t(raw.size()), &put);
    if (rc) return rc;
    return put == raw.size() ? 0 : cverr::kWriteError;
}

CVError NBExportImportFile::writeHeader() {
    unsigned char raw[xport::kHeaderBytes];
    header_.Encode(raw);
    writer_ = true;
    uint32_t put = 0;
    CVError rc = WriteAt(0, raw, sizeof raw, &put);
    if (rc) return rc;
    return put == sizeof raw ? 0 : cverr::kWriteError;
}

void NBExportImportFile::firstEntry() {
    // Fixes where entries begin, behind the global data as it stands now, so the global sections
    // must all be written before the first entry.
    entryOffset_ = xport::TableEnd(global_.data(), unsigned(global_.size()), xport::kHeaderBytes);
    std::fill(entry_.begin(), entry_.end(), stXportSectionInfo{});
}

void NBExportImportFile::nextEntry() {
    // The end is worked out from the slots of the entry just written, so they can be blanked only
    // afterwards.
    entryOffset_ = xport::TableEnd(entry_.data(), unsigned(entry_.size()), entryOffset_);
    std::fill(entry_.begin(), entry_.end(), stXportSectionInfo{});
}

// Cuts the file back to where the failed entry began, so the next one starts at the same offset
// and earlier entries stay untouched. With no entry located the file keeps its length.
CVError NBExportImportFile::dropCurrentEntry() {
    current_ = nullptr;
    std::fill(entry_.begin(), entry_.end(), stXportSectionInfo{});
    if (entryOffset_ > 0 && FileLength() > entryOffset_) return ChangeSize(entryOffset_);
    return 0;
}

// ---- reading ----

stXportSectionInfo* NBExportImportFile::findSection(eXportSectionTableType type, int16_t id) {
    for (stXportSectionInfo& s : table(type))
        if (s.id == id && s.segments != 0) return &s;
    return nullptr;
}

CVError NBExportImportFile::OpenSection(eXportSectionTableType type, int16_t id) {
    std::vector<stXportSectionInfo>& t = table(type);
    int index = -1;
    const int64_t at = xport::SectionOffset(t.data(), unsigned(t.size()), tableOffset(type), id, &index);
    if (at < 0) return cverr::kNotFound;
    stXportSectionInfo& s = t[size_t(index)];
    // Checks the whole section against the file length, so a damaged or cut-off file is refused
    // before the first segment is read.
    if (!s.Sound() || at + s.Size() > FileLength()) return cverr::kReadError;
    current_ = &s;
    segment_ = 0;
    position_ = at;
    return 0;
}

// Call after OpenSection, once per segment; kNotFound marks the end. Position and segment number
// move only after a full read, so a call refused with kBufferTooSmall can be repeated with a
// larger buffer.
CVError NBExportImportFile::ReadSectionSegment(void* buffer, uint32_t capacity, uint32_t* count) {
    if (count) *count = 0;
    if (!current_ || segment_ >= int32_t(current_->segments)) return cverr::kNotFound;
    if (!current_->Sound()) return cverr::kReadError;
    const bool last = segment_ + 1 == int32_t(current_->segments);
    const uint32_t want = last ? current_->lastLength : xport::kSegmentBytes;
    if (capacity < want) return cverr::kBufferTooSmall;
    if (position_ + int64_t(want) > FileLength()) return cverr::kReadError;
    uint32_t got = 0;
    CVError rc = want ? ReadAt(position_, buffer, want, &got) : 0;
    if (rc) return rc;
    if (got != want) return cverr::kReadError;
    ++segment_;
    position_ += want;
    if (count) *count = got;
    return 0;
}

CVError NBExportImportFile::ReadSection(eXportSectionTableType type, int16_t id, void* buffer, uint32_t capacity,
                                        uint32_t* count) {
    if (count) *count = 0;
    CVError rc = OpenSection(type, id);
    if (rc) return rc;
    const int64_t size = SectionSize();
    if (size > int64_t(capacity)) {
        CloseSection();
        return cverr::kBufferTooSmall;
    }
    uint32_t got = 0;
    rc = ReadSectionSegment(buffer, capacity, &got);
    CloseSection();
    if (rc) return rc;
    // Just one segment is read here, so a section with data in further segments comes up short of
    // its size and fails.
    if (int64_t(got) != size) return cverr::kReadError;
    if (count) *count = got;
    return 0;
}

CVError NBExportImportFile::readSectionTable(stXportSectionInfo* slots, unsigned count, int64_t offset) {
    std::vector<unsigned char> raw(size_t(count) * xport::kSlotBytes);
    uint32_t got = 0;
    CVError rc = raw.empty() ? 0 : ReadAt(offset, raw.data(), uint32_t(raw.size()), &got);
    if (rc) return rc;
    if (got != raw.size()) return cverr::kReadError;
    xport::DecodeTable(raw.data(), count, slots);
    return 0;
}

// The entry's offset is taken over only once its table and data are known to fit in the file. On
// failure the slots may already hold the new table while the offset is still the old one.
CVError NBExportImportFile::readEntryTable(int64_t offset) {
    CVError rc = readSectionTable(entry_.data(), unsigned(entry_.size()), offset);
    if (rc) return rc;
    const int64_t end = xport::TableEnd(entry_.data(), unsigned(entry_.size()), offset);
    if (end < 0 || end > FileLength()) return cverr::kReadError;
    entryOffset_ = offset;
    return 0;
}

// ---- the writer ----

NBExportFile::NBExportFile(const CVLookupCycTable* cycTable, uint16_t globalSlots, uint16_t entrySlots)
    : NBExportImportFile(cycTable, globalSlots, entrySlots) {}

NBVexoExportFile::NBVexoExportFile(const CVLookupCycTable* cycTable, int16_t owner, uint16_t globalSlots,
                                   uint16_t entrySlots)
    : NBExportFile(cycTable, globalSlots, entrySlots) {
    // Set after the base constructor, which fills in just the slot counts of the header.
    // readHeader accepts this version and no other.
    header_.version = xport::kVersion;
    header_.owner = owner;
}

// Writes the entry's sections, then its table, and only then moves on and counts the entry. An
// error at any step drops what was written of this entry and leaves the count alone.
CVError NBExportFile::OutputEntry(CVEntryInfoBase& info, NBEntryRecMgr& store, const unsigned char* bounds,
                                  short boundsLength) {
    if (status_) return status_;
    if (!info.Fixed() || !info.Display()) return cverr::kIllegalArgument;
    if (entryOffset_ == 0) firstEntry();
    CVError rc = outputEntryFixed(info);
    if (rc == 0) rc = outputEntryDisplay(info);
    // Text within kTextInDisplayMax gets no section of its own. The optional parts below are
    // likewise left out when empty, so a reader must expect kNotFound for them.
    if (rc == 0 && info.Fixed()->textLength > entryform::kTextInDisplayMax) rc = outputEntryFullText(info);
    if (rc == 0 && boundsLength != 0) rc = outputEntryCycBnds(bounds, boundsLength);
    if (rc == 0 && info.Fixed()->linkSetRec != 0 && info.Links())
        rc = outputEntryLinks(store, *info.Links(), info.Links()->Count());
    if (rc == 0 && info.Attachments() && info.Attachments()->M_StreamToBufferSize() > 1)
        rc = outputEntryAttachments(info);
    // The table goes into the room kept at entryOffset_, and has to wait until the section sizes
    // are known.
    if (rc == 0) rc = writeSectionTable(entry_.data(), unsigned(entry_.size()), entryOffset_);
    if (rc) {
        dropCurrentEntry();
        return rc;
    }
    nextEntry();
    ++header_.entries;
    return 0;
}

CVError NBExportFile::outputEntryFixed(CVEntryInfoBase& info) {
    return WriteSection(eXportEntryTable, eXportFixed, info.Fixed()->Bytes(), entryform::kFixedBytes);
}

CVError NBExportFile::outputEntryDisplay(CVEntryInfoBase& info) {
    return OutputWithCompression(eXportEntryTable, eXportDisplay, info.Display()->Bytes(), entryform::kDisplayBytes);
}

CVError NBExportFile::outputEntryFullText(CVEntryInfoBase& info) {
    if (!info.FullText()) return cverr::kIllegalArgument;
    const char* text = info.FullText()->text;
    // The ending NUL is counted, so abc gives 4 bytes; the limit keeps the length within the text
    // array.
    const size_t length = strnlen(text, sizeof info.FullText()->text - 1) + 1;
    return WriteSection(eXportEntryTable, eXportFullText, text, uint32_t(length));
}

CVError NBExportFile::outputEntryCycBnds(const unsigned char* bounds, short length) {
    if (!bounds || length < 0) return cverr::kIllegalArgument;
    return WriteSection(eXportEntryTable, eXportCycBounds, bounds, uint32_t(length));
}

// Reads just the linked entry's fixed part, without a lock, and copies 8 bytes from offset 6; out
// must have room for them.
CVError NBExportFile::getUniqueEntryID(NBEntryRecMgr& store, int32_t record, unsigned char* out) {
    CVEntryInfoBase fixed(nullptr, entryread::kFixed, nullptr);
    if (fixed.Status()) return cverr::kNoMemory;
    CVError rc = store.ReadRec(record, fixed, entryread::kFixed, eEntryNoLock);
    if (rc) return rc;
    std::memcpy(out, fixed.Fixed()->Bytes() + 6, 8);
    return 0;
}

CVError NBExportFile::outputEntryLinks(NBEntryRecMgr& store, NBEntrySet& links, int32_t count) {
    if (count <= 0) return 0;
    std::vector<unsigned char> ids;
    try {
        ids.reserve(size_t(count) * 8);
    } catch (const std::bad_alloc&) {
        return cverr::kNoMemory;
    }
    for (int32_t m = links.GetNext(1); m != -1; m = links.GetNext(0)) {
        unsigned char id[8];
        CVError rc = getUniqueEntryID(store, m, id);
        // A linked entry that is gone is no link any more.
        if (rc == cverr::kDamaged211) continue;
        if (rc) return rc;
        ids.insert(ids.end(), id, id + 8);
    }
    // When all linked entries are gone no section is created.
    if (ids.empty()) return 0;
    CVError rc = CreateSection(eXportEntryTable, eXportLinks);
    // Cuts the ids into full segments and a shorter last one: with 1000-byte segments, 300 links
    // make 2400 bytes, written as 1000, 1000 and 400. The loop does not run if CreateSection
    // failed.
    for (size_t at = 0; rc == 0 && at < ids.size(); at += xport::kSegmentBytes)
        rc = WriteSectionSegment(ids.data() + at, uint32_t(std::min<size_t>(xport::kSegmentBytes, ids.size() - at)));
    CloseSection();
    return rc;
}

CVError NBExportFile::outputEntryAttachments(CVEntryInfoBase& info) {
    const NBAttachmentList* list = info.Attachments();
    if (!list || !info.AttachmentPart()) return cverr::kIllegalArgument;
    const uint32_t size = list->M_StreamToBufferSize();
    // The part's header and the attachment stream go out as one segment, so together they must fit
    // in it.
    if (size + entryform::kHeaderBytes > xport::kSegmentBytes) return cverr::kIllegalArgument;
    std::vector<unsigned char> part(entryform::kHeaderBytes + size);
    std::memcpy(part.data(), info.AttachmentPart(), entryform::kHeaderBytes);
    unsigned char* at = part.data() + entryform::kHeaderBytes;
    list->M_StreamToBuffer(&at);
    return WriteSection(eXportEntryTable, eXportAttachments, part.data(), uint32_t(part.size()));
}

// With inPlace the caller's buffer serves as working space and its last byte per cell is
// overwritten with NUL. Otherwise the records are copied into cells one byte wider, and the
// caller's stay as they are.
CVError NBExportFile::OutputStringTable(eXportSectionTableType type, int16_t id, unsigned char* records,
                                        unsigned count, unsigned width, int inPlace) {
    if (!records || width == 0) return cverr::kIllegalArgument;
    std::unique_ptr<unsigned char[]> own;
    unsigned char* cells = records;
    unsigned cell = width;
    if (!inPlace) {
        cell = width + 1;
        own.reset(new (std::nothrow) unsigned char[size_t(count) * cell]());
        if (!own) return cverr::kNoMemory;
        for (unsigned i = 0; i < count; ++i) std::memcpy(own.get() + size_t(i) * cell, records + size_t(i) * width, width);
        cells = own.get();
    } else {
        // Each cell of the caller's is NUL-ended.
        for (unsigned i = 0; i < count; ++i) cells[size_t(i) * cell + cell - 1] = 0;
    }
    const uint32_t packed = xport::CompressStrings(cells, count, cell, cells);
    CVError rc = packed <= xport::kSegmentBytes ? WriteSection(type, id, cells, packed) : cverr::kIllegalArgument;
    // Unpacks the strings again so the caller gets its table back even after a failed write. The
    // copy is needed because unpacking clears the cells first; bytes behind the first NUL of a
    // cell come back as zeros.
    if (inPlace) {
        std::vector<unsigned char> copy(cells, cells + packed);
        xport::DecompressStrings(copy.data(), packed, cells, count, cell);
    }
    return rc;
}

CVError NBExportFile::OutputWithCompression(eXportSectionTableType type, int16_t id, const unsigned char* data,
                                            uint32_t length) {
    // Allows 36 bytes beyond the data for the coded form. The sum must fit in 16 bits, so 65499
    // bytes is the most that can be passed.
    if (!data || length + 36 > 0xFFFF) return cverr::kIllegalArgument;
    const uint16_t capacity = uint16_t(length + 36);
    std::unique_ptr<unsigned char[]> coded(new (std::nothrow) unsigned char[capacity]);
    if (!coded) return cverr::kNoMemory;
    const uint16_t n = Compress_buffer(data, coded.get(), uint16_t(length), capacity);
    if (n == kCoderNoFit) return cverr::kBufferTooSmall;
    return WriteSection(type, id, coded.get(), n);
}
