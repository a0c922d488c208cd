// The database's shared dialing codes: general record 30 (type 2026), 248
// bytes, made empty with the database's first records. Its contents are the
// host's; the engine reads and writes it whole, as it is in memory.
#pragma once
#include "db/storage/miscrecs.h"

class CVSharedDialCodes : public CVMiscRecordNoSwap {
public:
    static constexpr short kRecType = 2026;
    static constexpr int32_t kRecNo = 30;
    static constexpr unsigned short kBytes = 248;

    // Bound to the database's record over the object's own zeroed buffer.
    explicit CVSharedDialCodes(NBDatabase& db);

    unsigned char* Codes() { return codes_; }
    const unsigned char* Codes() const { return codes_; }

private:
    unsigned char codes_[kBytes] = {};
};
