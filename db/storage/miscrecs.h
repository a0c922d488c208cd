// Generic records: one record of the general-record store bound to an
// in-memory image. A generic record knows its database, record type, record
// number and buffer; it reads, writes, locks and unlocks the record through the
// store and converts between the stored image and the in-memory image through
// virtual hooks that each kind of record overrides.
//
// Conversion model. Read fetches the body into the disk buffer (by default the
// record's own buffer) and hands it to DiskToNative; Write hands the disk
// buffer to NativeToDisk, stores it and, with the convert-back flag, runs
// DiskToNative again so that the in-memory image is what it was before the
// write. A record whose memory form differs from its stored form gives itself a
// separate disk buffer (MakeDiskBuffer / DisposeDiskBuffer) and encodes and
// decodes field by field there (little-endian, nble:: of filepair.h);
// records whose memory image is their stored image convert nothing.
//
// Also here: CVMiscRecordNoSwap (records kept exactly as they are in memory),
// CVRecNumTableRecord (tables of 32-bit record numbers, record and buffer named
// per call) and CVCustomFieldTable (the labels of the custom fields).
#pragma once
#include <cstdint>

#include "db/storage/recmgr.h"
#include "os/cverror.h"
#include "os/cvfile.h"

class NBDatabase;

class CVGenericRecord {
public:
    // A record without a buffer (a subclass supplies one, or names it per call).
    CVGenericRecord(NBDatabase& db, short type, int32_t recNo, int convertBack);
    // A record over the caller's buffer of `size` bytes (not owned).
    CVGenericRecord(NBDatabase& db, short type, int32_t recNo, void* buf, unsigned short size,
                    int convertBack);
    virtual ~CVGenericRecord();
    CVGenericRecord(const CVGenericRecord&) = delete;
    CVGenericRecord& operator=(const CVGenericRecord&) = delete;

    // --- Hooks, in the order the record kinds override them ---
    // Fills the buffer with zeros (traces 206 when there is no buffer).
    virtual void ClearNative();
    // Finds and sets the record number when a kind does not know it in advance;
    // called first by Read, Write, Lock and Unlock. The base does nothing.
    virtual CVError ValidateRecordNumber();
    // The number of bytes to read or write for an in-memory length.
    virtual unsigned short GetIoLength(unsigned short nativeLength);
    // The in-memory length for a number of bytes read.
    virtual unsigned short GetRealLength(unsigned short ioLength);
    // The buffer that the stored image passes through, and its capacity. The
    // base hands out the record's own buffer (null when it has none).
    virtual CVError MakeDiskBuffer(unsigned char** buf, unsigned short* size);
    virtual void DisposeDiskBuffer(unsigned char* buf, unsigned short size);
    // Turns `length` stored bytes of buf into the in-memory image.
    virtual void DiskToNative(unsigned char* buf, unsigned short length) = 0;
    // Turns the in-memory image into its stored form in buf. The base runs
    // DiskToNative: an in-place conversion is its own inverse.
    virtual void NativeToDisk(unsigned char* buf, unsigned short length);

    // --- Operations ---
    // Reads the whole body under lock mode `keep` (0 none kept, 1 read, 2
    // update). An empty body leaves the record cleared. A body longer than the
    // disk buffer is refused with 216 and nothing is converted. *got (may be
    // null) is the number of bytes read.
    CVError Read(eLockModes keep, unsigned short* got);
    // Reads GetIoLength(length) bytes from the start of the body. An empty body
    // leaves the record cleared; a body of another length, shorter or longer,
    // gives 208 and nothing is read. *got is GetRealLength of what was read.
    CVError Read(eLockModes keep, unsigned short length, unsigned short* got);
    // Replaces the body by the whole buffer's stored form and releases this
    // program's locks on the record. The caller holds the update lock.
    CVError Write();
    // ClearNative, then Write.
    CVError Create();
    // Takes (take 1) or releases (take 0) a lock of `kind` on the record.
    CVError Lock(eLockModes kind, int take);
    // Releases, one level each, this program's exclusive, update and read locks
    // on the record, in that order; stops at the first failure.
    CVError Unlock();

    int32_t RecNo() const { return recNo_; }
    eRecTypes RecType() const { return type_; }
    unsigned char* Buffer() const { return buf_; }
    unsigned short Size() const { return size_; }

protected:
    // Points the record at another buffer (not owned).
    void SetBuffer(void* buf, unsigned short size) {
        buf_ = static_cast<unsigned char*>(buf);
        size_ = size;
    }
    // Notes a failure in the engine's error record with this unit's name.
    void trace(CVError code, int line) const;

private:
    // The record number checked and the disk buffer made (111 without one).
    CVError prepare(unsigned char** disk, unsigned short* cap);
    CVError readBody(eLockModes keep, bool withLength, unsigned short length, unsigned short* got);

protected:

    NBDatabase& db_;
    int32_t recNo_;
    eRecTypes type_;
    int16_t convertBack_;
    unsigned char* buf_ = nullptr;
    uint16_t size_ = 0;
};

// A record stored exactly as it is held in memory: new-mail bits, call statuses,
// expense types, dial codes, index headers, category rights, the rights matrix,
// address customisation.
class CVMiscRecordNoSwap : public CVGenericRecord {
public:
    using CVGenericRecord::CVGenericRecord;
    void DiskToNative(unsigned char*, unsigned short) override {}
};

// A table of 32-bit record numbers; each call names the record, buffer and size.
// The stored form is little-endian; on a little-endian machine the conversion
// does nothing.
class CVRecNumTableRecord : public CVGenericRecord {
public:
    explicit CVRecNumTableRecord(NBDatabase& db);
    // Reads the whole body of record recNo into buf (size bytes; 216 when the
    // body is longer). *got is the number of bytes read.
    CVError Read(int32_t recNo, int32_t* buf, unsigned short size, eLockModes keep,
                 unsigned short* got);
    // Replaces record recNo's body by size bytes of buf and releases the locks.
    CVError Write(int32_t recNo, int32_t* buf, unsigned short size);
    void DiskToNative(unsigned char* buf, unsigned short length) override;
};

// The labels of the custom fields: 8 groups of 12 fields, each field an in-use
// byte (nonzero: in use) and a 14-byte label (13 characters and a zero).
class CVCustomFieldTable : public CVGenericRecord {
public:
    static constexpr short kRecType = 3002;
    static constexpr int32_t kRecNo = 28;
    static constexpr short kGroups = 8;
    static constexpr short kFields = 12;
    static constexpr unsigned kLabelBytes = 14; // 13 characters and a terminator
    static constexpr unsigned kEntryBytes = 1 + kLabelBytes;
    static constexpr unsigned short kTableBytes = kGroups * kFields * kEntryBytes;
    static_assert(kTableBytes == 1440);
    // An entry's custom fields: 12 records of an in-use byte and a 41-byte text.
    static constexpr unsigned kEntryFieldBytes = 42;
    static constexpr unsigned short kEntryFieldsBytes = kFields * kEntryFieldBytes;

    explicit CVCustomFieldTable(NBDatabase& db);

    using CVGenericRecord::Read;
    // Reads the whole table. An empty body leaves every field unused; a body
    // of any other length than the table's gives 208 and leaves every field
    // unused in memory (the stored record is not touched).
    CVError Read(eLockModes keep, unsigned short* got);

    // The field's label when it is in use, else "Unused", in out (outSize
    // bytes, at least 1; the text is cut to fit). 215 for a group or field out
    // of range (out is then empty).
    CVError GetLabel(short group, short field, char* out, unsigned short outSize = kLabelBytes) const;
    // A non-empty label marks the field in use and keeps its first 13
    // characters; an empty or null label marks it unused and clears the label.
    // 215 for a group or field out of range.
    CVError SetLabel(short group, short field, const char* label);
    // Whether the field is in use (false out of range).
    bool InUse(short group, short field) const;
    // Copies the in-use byte of each of the group's 12 fields into the first
    // byte of each 42-byte record of an entry's custom fields (fields, size
    // bytes, at least 504). 215 for a group out of range or a short buffer.
    CVError Validate(short group, unsigned char* fields, unsigned short size) const;

    // Terminates every label within its width.
    void DiskToNative(unsigned char* buf, unsigned short length) override;
    void NativeToDisk(unsigned char*, unsigned short) override {}

    const unsigned char* Table() const { return table_; }

private:
    static bool validIndex(short group, short field) {
        return group >= 0 && group < kGroups && field >= 0 && field < kFields;
    }
    unsigned char* entry(short group, short field) {
        return table_ + (unsigned(group) * kFields + unsigned(field)) * kEntryBytes;
    }
    const unsigned char* entry(short group, short field) const {
        return table_ + (unsigned(group) * kFields + unsigned(field)) * kEntryBytes;
    }

    unsigned char table_[kTableBytes];
};
