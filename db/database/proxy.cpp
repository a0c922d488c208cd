/*
 * Answers scheduling-rights questions from small 90-byte snapshots of a large bit matrix. Both
 * views load the whole matrix into a temporary heap record, copy out a row or gather a column,
 * then free it, so later changes to the stored record stay unseen until a new read. Row edits live
 * in memory until Write, which rereads the matrix under the update lock and replaces just that
 * row.
 */
#include "db/database/proxy.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

bool testBit(const unsigned char* bits, unsigned i) { return (bits[i / 8] >> (i % 8)) & 1; }

void setBit(unsigned char* bits, unsigned i, bool on) {
    unsigned char mask = static_cast<unsigned char>(1u << (i % 8));
    if (on)
        bits[i / 8] = static_cast<unsigned char>(bits[i / 8] | mask);
    else
        bits[i / 8] = static_cast<unsigned char>(bits[i / 8] & ~mask);
}

// The rights record is large; it is made on the heap for each use.
std::unique_ptr<CVScheduleRightsRecord> makeRecord(NBDatabase& db) {
    // Null when the allocation fails; the callers turn that into kNoMemory.
    return std::unique_ptr<CVScheduleRightsRecord>(new (std::nothrow) CVScheduleRightsRecord(db));
}

} // namespace

// ---------------------------------------------------------------------------
// CVScheduleRightsRecord

CVScheduleRightsRecord::CVScheduleRightsRecord(NBDatabase& db)
    : CVMiscRecordNoSwap(db, kRecType, kRecNo, body_, kBodyBytes, 1) {
    ClearNative();
}

void CVScheduleRightsRecord::ClearNative() { std::memset(body_, 0xFF, sizeof body_); }

CVError CVScheduleRightsRecord::Read(eLockModes keep) {
    unsigned short got = 0;
    return CVGenericRecord::Read(keep, kBodyBytes, &got);
}

// ---------------------------------------------------------------------------
// CVWhoCanScheduleUser

CVWhoCanScheduleUser::CVWhoCanScheduleUser(NBDatabase& db, short member)
    : db_(db), member_(member) {
    // Zeroed first, so a failure below leaves a row that grants nobody.
    std::memset(row_, 0, sizeof row_);
    if (!CVScheduleRightsRecord::ValidMember(member)) {
        status_ = cverr::kIllegalArgument;
        return;
    }
    auto rec = makeRecord(db_);
    if (!rec) {
        status_ = cverr::kNoMemory;
        return;
    }
    status_ = rec->Read(eLockNone);
    if (status_ == 0) std::memcpy(row_, rec->Row(member_), sizeof row_);
}

bool CVWhoCanScheduleUser::CanSchedule(short j) const {
    // The range check runs first and keeps the bit index inside the 90 bytes: 719 is byte 89, bit
    // 7.
    return CVScheduleRightsRecord::ValidMember(j) && testBit(row_, unsigned(j));
}

void CVWhoCanScheduleUser::SetCanSchedule(short j, int on) {
    if (CVScheduleRightsRecord::ValidMember(j)) setBit(row_, unsigned(j), on != 0);
}

CVError CVWhoCanScheduleUser::Write() {
    if (!CVScheduleRightsRecord::ValidMember(member_)) return cverr::kIllegalArgument;
    auto rec = makeRecord(db_);
    if (!rec) return cverr::kNoMemory;
    // A failed read has already given back the lock it took.
    CVError rc = rec->Read(eLockUpdate);
    if (rc) return rc;
    // The other 719 rows come from the read just made under the lock, so changes others wrote to
    // them since construction survive.
    std::memcpy(rec->Row(member_), row_, sizeof row_);
    rc = rec->Write();
    // A failed write keeps the update lock taken above: give it back.
    if (rc) rec->Lock(eLockUpdate, 0);
    return rc;
}

// ---------------------------------------------------------------------------
// CVWhoCanUserSchedule

CVWhoCanUserSchedule::CVWhoCanUserSchedule(NBDatabase& db, short member)
    : db_(db), member_(member) {
    // Later Refresh calls report by return value and leave status_ alone.
    status_ = Refresh(member);
}

bool CVWhoCanUserSchedule::CanSchedule(short i) const {
    return CVScheduleRightsRecord::ValidMember(i) && testBit(column_, unsigned(i));
}

CVError CVWhoCanUserSchedule::Refresh(short member) {
    // Stored even when the read fails: NBUser::CanSchedule compares Member() and refreshes again
    // only for a different member.
    member_ = member;
    std::memset(column_, 0, sizeof column_);
    if (!CVScheduleRightsRecord::ValidMember(member)) return cverr::kIllegalArgument;
    auto rec = makeRecord(db_);
    if (!rec) return cverr::kNoMemory;
    CVError rc = rec->Read(eLockNone);
    if (rc) return rc;
    // Turns a column into a row: for member 10, byte 1 mask 4 of row i becomes bit i.
    for (short i = 0; i < CVScheduleRightsRecord::kMembers; ++i)
        setBit(column_, unsigned(i), testBit(rec->Row(i), unsigned(member)));
    return 0;
}
