/*
 * Turns notices into bytes for other workstations and back. An outgoing notice starts with status
 * 0 and is addressed through the setters before packing; a received one is unpacked first, then
 * judged once in its constructor. A failed check only sets the status, so callers must read it
 * before using the data.
 */
#include "db/database/netmsg.h"

#include <algorithm>
#include <cstring>

#include "db/database/db.h"
#include "db/storage/lebytes.h"

// The offsets must stay in step with Unpack: 20 bytes of fields, then 96 of users, make 116.
void stMessageData::Pack(unsigned char out[kSize]) const {
    nble::Put16(out + 0, version);
    nble::Put16(out + 2, kind);
    nble::Put32(out + 4, databaseId);
    nble::Put32(out + 8, reserved);
    nble::Put32(out + 12, static_cast<uint32_t>(entry));
    nble::Put32(out + 16, dateTime);
    std::memcpy(out + 20, users, kUserBytes);
}

stMessageData stMessageData::Unpack(const unsigned char in[kSize]) {
    stMessageData d;
    d.version = nble::U16(in + 0);
    d.kind = nble::U16(in + 2);
    d.databaseId = nble::U32(in + 4);
    d.reserved = nble::U32(in + 8);
    d.entry = static_cast<int32_t>(nble::U32(in + 12));
    d.dateTime = nble::U32(in + 16);
    std::memcpy(d.users, in + 20, kUserBytes);
    return d;
}

CVNetMessage::CVNetMessage(uint32_t databaseId, short kind) {
    data_.version = kVersion;
    data_.kind = static_cast<uint16_t>(kind);
    data_.databaseId = databaseId;
}

CVNetMessage::CVNetMessage(uint32_t openDatabaseId, const stMessageData& received) : data_(received) {
    check(openDatabaseId);
}

CVNetMessage::CVNetMessage(NBDatabase& db, short kind) : CVNetMessage(db.DatabaseId(), kind) {}

CVNetMessage::CVNetMessage(NBDatabase& db, const stMessageData& received)
    : CVNetMessage(db.DatabaseId(), received) {}

void CVNetMessage::check(uint32_t openDatabaseId) {
    // Each failing check overwrites the status: the last one found wins.
    if (data_.version != kVersion) status_ = cverr::kBadVersion;
    if (data_.dateTime != 0) {
        // The high half is year * 16 + month, so the limits span 1753 to 2099: March 2024 gives
        // 32387. The low half goes unchecked.
        uint16_t yearMonth = static_cast<uint16_t>(data_.dateTime >> 16);
        unsigned month = yearMonth & 0x0F;
        if (yearMonth < 28048 || yearMonth > 33599 || month == 0 || month > 12)
            status_ = cverr::kDamaged208;
    }
    if (data_.entry == -1) status_ = cverr::kBadRecord;
    // Tested last, so a foreign database's notice reports this code even if its version is also
    // wrong.
    if (data_.databaseId != openDatabaseId) status_ = cverr::kDamaged214;
}

// Bytes past the copied length keep their earlier bits; null changes nothing.
void CVNetMessage::SetUsers(const unsigned char* bits, unsigned length) {
    if (!bits) return;
    std::memcpy(data_.users, bits, std::min(length, kMemberBytes));
}

void CVNetMessage::SetAllUsers() { std::memset(data_.users, 0xFF, stMessageData::kUserBytes); }

void CVNetMessage::Pack(unsigned char out[kSize]) const {
    // The status shifts the message data to offset 2, where Unpack must start.
    nble::Put16(out, status_);
    data_.Pack(out + 2);
}
