// The synchronisation record of a member: general record type 2040, 500 pairs
// of 32-bit numbers (a key and its partner) kept for the host's
// synchronisation. The member's user record keeps its record number; setting
// up a member makes it empty. Its look-ups belong to the synchronisation code.
#pragma once
#include <cstdint>
#include <memory>

#include "db/storage/miscrecs.h"

class CVSynchRecord : public CVGenericRecord {
public:
    static constexpr short kRecType = 2040;
    static constexpr unsigned kPairs = 500;
    static constexpr unsigned short kBodyBytes = kPairs * 8; // 4,000
    // Where the user record keeps the number of the member's record.
    static constexpr unsigned kUserField = 562;

    // Bound to the current user's record (0 while the user has none).
    explicit CVSynchRecord(NBDatabase& db);
    ~CVSynchRecord() override;

    // Stored as it is held: nothing to convert.
    void DiskToNative(unsigned char*, unsigned short) override {}

    // A new, empty record for a member being set up (no lock kept).
    static CVError AllocEmpty(NBDatabase& db, int32_t* record);

private:
    std::unique_ptr<unsigned char[]> pairs_;
};
