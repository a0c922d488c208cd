// The network notice: what the engine packs for other workstations to hear
// (new mail, urgent mail, an alarm, the word-index bucket table, a saved entry)
// and checks again when the host hands a received one back.
#pragma once
#include <cstdint>

#include "os/cverror.h"

class NBDatabase;

// The 116 bytes that travel between workstations.
struct stMessageData {
    static constexpr unsigned kSize = 116;
    static constexpr unsigned kUserBytes = 96;

    uint16_t version = 0;
    uint16_t kind = 0;
    uint32_t databaseId = 0;
    uint32_t reserved = 0; // not filled by the engine
    int32_t entry = 0;     // 0 when built; -1 is refused on receipt
    uint32_t dateTime = 0; // un_date_time; 0 = none
    unsigned char users[kUserBytes] = {};

    // Little-endian, field by field.
    void Pack(unsigned char out[kSize]) const;
    static stMessageData Unpack(const unsigned char in[kSize]);
};

enum eNetMessageKind : uint16_t {
    eNetNewMail = 1,
    eNetUrgentMail = 2,
    eNetAlarmAdded = 3,
    eNetWordIndexWanted = 4,
    eNetEntrySaved = 5,
};

class CVNetMessage {
public:
    static constexpr uint16_t kVersion = 1024;
    static constexpr unsigned kSize = 2 + stMessageData::kSize; // 118
    static constexpr unsigned kMemberBytes = 90;

    // A notice built here: status 0, version 1024, the kind, the database's id.
    CVNetMessage(NBDatabase& db, short kind);
    // A received notice, checked against the open database: Status() is 0 when
    // it is for this database and intact, else the code of the failing check.
    CVNetMessage(NBDatabase& db, const stMessageData& received);

    // The same, for a database id given directly.
    CVNetMessage(uint32_t databaseId, short kind);
    CVNetMessage(uint32_t openDatabaseId, const stMessageData& received);

    // Addresses the first min(length, 90) bytes of member bits.
    void SetUsers(const unsigned char* bits, unsigned length);
    // Addresses every member (all 96 bytes 0xFF).
    void SetAllUsers();
    void SetEntry(int32_t record) { data_.entry = record; }
    void SetDateTime(uint32_t when) { data_.dateTime = when; }

    CVError Status() const { return status_; }
    const stMessageData& Data() const { return data_; }
    // The 118 bytes: status, then the message data.
    void Pack(unsigned char out[kSize]) const;

private:
    void check(uint32_t openDatabaseId);

    uint16_t status_ = 0;
    stMessageData data_;
};
