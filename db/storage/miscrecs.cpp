/*
 * Moves one record body between the record store and a buffer, with the conversions and sizes left
 * to virtual hooks. Both reads meet in readBody, and both it and Write start at prepare, which
 * settles the record number and then the disk buffer before the store is touched. From there a
 * read runs store, then DiskToNative; a write runs NativeToDisk, store, Unlock, then the optional
 * conversion back. With the base hooks, disk and memory image are the same bytes, so each
 * conversion happens in place. The two table classes at the end add only their buffers,
 * conversions and field lookups.
 */
#include "db/storage/miscrecs.h"

#include <bit>
#include <cstring>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/recmgr.h"

namespace {
constexpr const char* kSource = "miscrecs";
constexpr char kUnused[] = "Unused";
} // namespace

// ---------------------------------------------------------------------------
// CVGenericRecord

CVGenericRecord::CVGenericRecord(NBDatabase& db, short type, int32_t recNo, int convertBack)
    : db_(db), recNo_(recNo), type_(static_cast<eRecTypes>(type)), convertBack_(static_cast<int16_t>(convertBack)) {}

CVGenericRecord::CVGenericRecord(NBDatabase& db, short type, int32_t recNo, void* buf,
                                 unsigned short size, int convertBack)
    : db_(db), recNo_(recNo), type_(static_cast<eRecTypes>(type)), convertBack_(static_cast<int16_t>(convertBack)),
      buf_(static_cast<unsigned char*>(buf)), size_(size) {}

CVGenericRecord::~CVGenericRecord() = default;

// The error goes to the global error info in every case, but to the database's error manager only
// when there is one.
void CVGenericRecord::trace(CVError code, int line) const {
    CVDBErrorInfo().Set(code, kSource, line);
    if (CVErrorMgr* errors = db_.GetErrorMgr()) errors->Trace(code, kSource, line, 0);
}

void CVGenericRecord::ClearNative() {
    if (!buf_) {
        trace(cverr::kWrongState, __LINE__);
        return;
    }
    std::memset(buf_, 0, size_);
}

CVError CVGenericRecord::ValidateRecordNumber() { return 0; }

unsigned short CVGenericRecord::GetIoLength(unsigned short nativeLength) { return nativeLength; }

unsigned short CVGenericRecord::GetRealLength(unsigned short ioLength) { return ioLength; }

// Hands out the record's own buffer, which is why the base DisposeDiskBuffer has nothing to
// release; a kind that allocates here must override both.
CVError CVGenericRecord::MakeDiskBuffer(unsigned char** buf, unsigned short* size) {
    *buf = buf_;
    *size = size_;
    return 0;
}

void CVGenericRecord::DisposeDiskBuffer(unsigned char*, unsigned short) {}

// Calls the virtual hook, so reversing bytes twice restores them. A kind whose conversion is not
// its own inverse must override this one too.
void CVGenericRecord::NativeToDisk(unsigned char* buf, unsigned short length) {
    DiskToNative(buf, length);
}

// On failure the callers return without DisposeDiskBuffer, so a MakeDiskBuffer override that fails
// must leave nothing allocated behind.
CVError CVGenericRecord::prepare(unsigned char** disk, unsigned short* cap) {
    CVError rc = ValidateRecordNumber();
    if (rc == 0) rc = MakeDiskBuffer(disk, cap);
    if (rc == 0 && !*disk) rc = cverr::kNoMemory;
    if (rc) trace(rc, __LINE__);
    return rc;
}

CVError CVGenericRecord::Read(eLockModes keep, unsigned short* got) {
    return readBody(keep, false, 0, got);
}

CVError CVGenericRecord::Read(eLockModes keep, unsigned short length, unsigned short* got) {
    return readBody(keep, true, length, got);
}

CVError CVGenericRecord::readBody(eLockModes keep, bool withLength, unsigned short length,
                                  unsigned short* got) {
    // Zeroed first, so that a failure in prepare, which returns early, still leaves a defined
    // count.
    if (got) *got = 0;
    unsigned char* disk = nullptr;
    unsigned short cap = 0;
    CVError rc = prepare(&disk, &cap);
    if (rc) return rc;
    NBRecordMgr& store = db_.GetRecordMgr();
    unsigned short read = 0;
    // A length of 0 (or the store's whole-body length) asks for the whole body.
    const unsigned short ask = withLength ? GetIoLength(length) : NBRecordMgr::kWholeBody;
    // Only an exact request can be compared with cap here; for a whole body the store is given cap
    // as its limit. For example, asking for 1440 bytes with a cap of 1000 stops before the store
    // is called.
    const bool exact = ask != 0 && ask != NBRecordMgr::kWholeBody;
    if (keep < eLockNone || keep > eLockUpdate) {
        rc = cverr::kIllegalArgument;
    } else if (exact && ask > cap) {
        rc = cverr::kBufferTooSmall;
    } else {
        // A body of a length other than the one asked for, shorter or longer,
        // is damaged: the store refuses it before reading it.
        rc = store.ReadRec(recNo_, disk, 0, ask, keep, &read, cap, exact);
        // A count of 0 is let through because an empty body is valid and clears the record below.
        if (exact && rc == 0 && read != 0 && read != ask) rc = cverr::kDamaged208;
    }
    if (rc == 0) {
        if (read == 0)
            ClearNative();
        else
            DiskToNative(disk, read);
    } else {
        trace(rc, __LINE__);
    }
    DisposeDiskBuffer(disk, cap);
    // After a failure, or for a whole-body read, the caller gets the raw stored count, not the
    // converted length.
    if (got) *got = (rc == 0 && withLength) ? GetRealLength(read) : read;
    return rc;
}

CVError CVGenericRecord::Write() {
    unsigned char* disk = nullptr;
    unsigned short cap = 0;
    CVError rc = prepare(&disk, &cap);
    if (rc) return rc;
    unsigned short io = GetIoLength(size_);
    if (io > cap) {
        rc = cverr::kBufferTooSmall;
        trace(rc, __LINE__);
    } else {
        NativeToDisk(disk, io);
        unsigned short written = 0;
        rc = db_.GetRecordMgr().WriteRec(recNo_, disk, 0, io, 1, eLockNone, &written);
        if (rc == 0 && written != io) rc = cverr::kWriteError;
        if (rc) trace(rc, __LINE__);
        // The locks go only after a complete write. When the write fails they are still held, and
        // the caller has to release them.
        if (rc == 0) rc = Unlock();
        // Runs after a failed write as well, since NativeToDisk may already have changed the
        // caller's buffer in place.
        if (convertBack_) DiskToNative(disk, io);
    }
    DisposeDiskBuffer(disk, cap);
    return rc;
}

CVError CVGenericRecord::Create() {
    ClearNative();
    return Write();
}

CVError CVGenericRecord::Lock(eLockModes kind, int take) {
    CVError rc = ValidateRecordNumber();
    if (rc) return rc;
    return db_.GetRecordMgr().LockRec(recNo_, kind, take);
}

CVError CVGenericRecord::Unlock() {
    CVError rc = ValidateRecordNumber();
    if (rc) return rc;
    NBRecordMgr& store = db_.GetRecordMgr();
    // Strongest first; each level is released once.
    for (int level = eLockExclusive; level >= eLockShared; --level) {
        // The store is asked again at each level, because releasing one lock can leave a weaker
        // one on the record.
        if (store.HowLockedRec(recNo_) != level) continue;
        rc = store.LockRec(recNo_, static_cast<eLockModes>(level), 0);
        if (rc) return rc;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// CVRecNumTableRecord

CVRecNumTableRecord::CVRecNumTableRecord(NBDatabase& db) : CVGenericRecord(db, -1, -1, 1) {}

// The record keeps pointing at buf after the call, until the next Read or Write names another
// buffer.
CVError CVRecNumTableRecord::Read(int32_t recNo, int32_t* buf, unsigned short size,
                                  eLockModes keep, unsigned short* got) {
    recNo_ = recNo;
    SetBuffer(buf, size);
    return CVGenericRecord::Read(keep, got);
}

CVError CVRecNumTableRecord::Write(int32_t recNo, int32_t* buf, unsigned short size) {
    recNo_ = recNo;
    SetBuffer(buf, size);
    return CVGenericRecord::Write();
}

void CVRecNumTableRecord::DiskToNative(unsigned char* buf, unsigned short length) {
    // The stored numbers are little-endian: nothing to do on such a machine.
    if constexpr (std::endian::native == std::endian::big) {
        // Reverses each group of four bytes: 01 02 03 04 becomes 04 03 02 01. With a length of 10
        // two numbers are converted and the last 2 bytes stay as they are.
        for (unsigned i = 0; i + 4 <= length; i += 4) {
            std::swap(buf[i], buf[i + 3]);
            std::swap(buf[i + 1], buf[i + 2]);
        }
    } else {
        (void)buf;
        (void)length;
    }
}

// ---------------------------------------------------------------------------
// CVCustomFieldTable

CVCustomFieldTable::CVCustomFieldTable(NBDatabase& db)
    : CVGenericRecord(db, kRecType, kRecNo, table_, kTableBytes, 1) {
    // The base constructor only stored the address of table_; the zeros written here make every
    // field unused until a Read succeeds.
    std::memset(table_, 0, sizeof table_);
}

CVError CVCustomFieldTable::Read(eLockModes keep, unsigned short* got) {
    CVError rc = CVGenericRecord::Read(keep, kTableBytes, got);
    // The error is still returned, so the caller can tell a damaged table from an empty one. Other
    // failures do not clear the table here.
    if (rc == cverr::kDamaged208) ClearNative();
    return rc;
}

void CVCustomFieldTable::DiskToNative(unsigned char* buf, unsigned short length) {
    // Entries are 15 bytes, so the zeros land at offsets 14, 29, 44 and so on.
    for (unsigned at = 0; at + kEntryBytes <= length; at += kEntryBytes)
        buf[at + kEntryBytes - 1] = 0;
}

bool CVCustomFieldTable::InUse(short group, short field) const {
    return validIndex(group, field) && entry(group, field)[0] != 0;
}

CVError CVCustomFieldTable::GetLabel(short group, short field, char* out,
                                     unsigned short outSize) const {
    if (!out || outSize == 0) return cverr::kIllegalArgument;
    out[0] = 0;
    if (!validIndex(group, field)) {
        trace(cverr::kIllegalArgument, __LINE__);
        return cverr::kIllegalArgument;
    }
    const unsigned char* e = entry(group, field);
    const char* text = e[0] ? reinterpret_cast<const char*>(e + 1) : kUnused;
    size_t n = strnlen(text, kLabelBytes - 1);
    // Leaves room for the zero: with outSize 5, "Unused" comes out as "Unus".
    if (n > outSize - 1u) n = outSize - 1u;
    std::memcpy(out, text, n);
    out[n] = 0;
    return 0;
}

CVError CVCustomFieldTable::SetLabel(short group, short field, const char* label) {
    if (!validIndex(group, field)) {
        trace(cverr::kIllegalArgument, __LINE__);
        return cverr::kIllegalArgument;
    }
    unsigned char* e = entry(group, field);
    // Clearing all 14 bytes first removes the tail of a longer old label and leaves the terminator
    // in place, as at most 13 are copied below. The change stays in memory until Write.
    std::memset(e + 1, 0, kLabelBytes);
    if (!label || !label[0]) {
        e[0] = 0;
        return 0;
    }
    e[0] = 1;
    std::memcpy(e + 1, label, strnlen(label, kLabelBytes - 1));
    return 0;
}

CVError CVCustomFieldTable::Validate(short group, unsigned char* fields,
                                     unsigned short size) const {
    if (group < 0 || group >= kGroups || !fields || size < kEntryFieldsBytes) {
        trace(cverr::kIllegalArgument, __LINE__);
        return cverr::kIllegalArgument;
    }
    // Field 11 lands at offset 462. Only the flag bytes are written; the 41-byte texts between
    // them are left alone.
    for (short f = 0; f < kFields; ++f) fields[unsigned(f) * kEntryFieldBytes] = entry(group, f)[0];
    return 0;
}
