// The master record of a database: general record 18, type 2022, 22 bytes kept
// exactly as stored (little-endian), read and written in place.
#pragma once
#include <cstdint>
#include <cstring>

#include "db/storage/lebytes.h"

struct CVDBInfoRec {
    static constexpr unsigned kSize = 22;
    static constexpr int32_t kRecNo = 18;
    static constexpr short kRecType = 2022;
    static constexpr unsigned kPasswordOffset = 1;
    static constexpr unsigned kPasswordBytes = 8;

    // Flags (byte 20).
    static constexpr uint8_t kGuestsMayOpen = 0x01;
    static constexpr uint8_t kGuestsMayModify = 0x02;
    static constexpr uint8_t kMembershipChecked = 0x04;
    static constexpr uint8_t kOpenMarker = 0x08;
    static constexpr uint8_t kRenameSelf = 0x10;

    unsigned char bytes[kSize] = {};

    void Clear() { std::memset(bytes, 0, kSize); }

    // The database password, enciphered; all zero means none.
    const unsigned char* Password() const { return bytes + kPasswordOffset; }
    void SetPassword(const unsigned char* enciphered) {
        std::memcpy(bytes + kPasswordOffset, enciphered, kPasswordBytes);
        bytes[9] = 0;
    }
    bool HasPassword() const {
        for (unsigned i = 0; i < kPasswordBytes; ++i)
            if (bytes[kPasswordOffset + i]) return true;
        return false;
    }
    // Month x 100 + day; 101 is January 1.
    uint16_t QuarterStart() const { return nble::U16(bytes + 11); }
    void SetQuarterStart(uint16_t v) { nble::Put16(bytes + 11, v); }
    // Bits 19-31 a day stamp, bits 0-18 a millisecond count.
    uint32_t DatabaseId() const { return nble::U32(bytes + 13); }
    void SetDatabaseId(uint32_t id) { nble::Put32(bytes + 13, id); }
    uint16_t Creator() const { return nble::U16(bytes + 18); }
    void SetCreator(uint16_t member) { nble::Put16(bytes + 18, member); }
    uint8_t Flags() const { return bytes[20]; }
    void SetFlags(uint8_t f) { bytes[20] = f; }
};
