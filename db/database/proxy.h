// Schedule-for rights: who may schedule entries for whom. One square bit matrix
// of 720 x 720 members stored in general record 15 (type 2041): row r, 90
// bytes, describes member r, and its bit j (byte j / 8, mask 1 << (j % 8)) set
// means member j may schedule for member r. A record never written (empty
// body) stands for all bits set: everybody may schedule for everybody.
//
// CVWhoCanScheduleUser is one row (who may schedule for a member), changed in
// memory and written back under the record's update lock; CVWhoCanUserSchedule
// is one column (for whom a member may schedule), read-only.
#pragma once
#include <cstdint>

#include "db/storage/miscrecs.h"

// The rights record: its own 64,800-byte body, cleared to all bits set.
class CVScheduleRightsRecord : public CVMiscRecordNoSwap {
public:
    static constexpr short kRecType = 2041;
    static constexpr int32_t kRecNo = 15;
    static constexpr short kMembers = 720;
    static constexpr unsigned kRowBytes = kMembers / 8;
    static constexpr unsigned short kBodyBytes = kMembers * kRowBytes;
    static_assert(kBodyBytes == 64800);

    explicit CVScheduleRightsRecord(NBDatabase& db);

    // Fills the body with 0xFF: the rights of a record never written.
    void ClearNative() override;

    using CVGenericRecord::Read;
    // Reads the whole matrix under `keep`. An empty body reads as all bits
    // set; a body of another length gives 208.
    CVError Read(eLockModes keep);

    unsigned char* Row(short member) { return body_ + unsigned(member) * kRowBytes; }
    const unsigned char* Row(short member) const { return body_ + unsigned(member) * kRowBytes; }
    static bool ValidMember(short member) { return member >= 0 && member < kMembers; }

private:
    unsigned char body_[kBodyBytes];
};

// One row: the members who may schedule for member r.
class CVWhoCanScheduleUser {
public:
    // Reads the rights record without keeping a lock and copies row `member`.
    // Status() is the read's code (the row is then all zero), 111 when the
    // record could not be had, 215 for a member outside 0..719.
    CVWhoCanScheduleUser(NBDatabase& db, short member);

    // Bit j of the row: member j may schedule for this member.
    bool CanSchedule(short j) const;
    // Sets or clears bit j of the row in memory (members outside 0..719 are
    // ignored).
    void SetCanSchedule(short j, int on);
    // Reads the rights record with the update lock, puts this row into it and
    // writes it (which releases the lock). A failed read is returned and
    // nothing is written; after a failed write the lock is released.
    CVError Write();

    short Member() const { return member_; }
    CVError Status() const { return status_; }
    const unsigned char* RowBits() const { return row_; }

private:
    NBDatabase& db_;
    int16_t member_;
    CVError status_ = 0;
    unsigned char row_[CVScheduleRightsRecord::kRowBytes];
};

// One column: the members for whom member u may schedule (bit i = bit u of row
// i). Read-only; built afresh by Refresh.
class CVWhoCanUserSchedule {
public:
    // Refresh(member); Status() is its result.
    CVWhoCanUserSchedule(NBDatabase& db, short member);

    // Bit i of the column: this member may schedule for member i.
    bool CanSchedule(short i) const;
    // Stores the member and rebuilds the column from the rights record, read
    // without keeping a lock. On a failed read the column is all zero and the
    // code returned (111 when the record could not be had, 215 for a member
    // outside 0..719).
    CVError Refresh(short member);

    short Member() const { return member_; }
    CVError Status() const { return status_; }
    const unsigned char* ColumnBits() const { return column_; }

private:
    NBDatabase& db_;
    int16_t member_;
    CVError status_ = 0;
    unsigned char column_[CVScheduleRightsRecord::kRowBytes];
};
