// The password check handed to the host when it asks for a password: the
// stored, enciphered form and the attempts allowed. The host counts attempts;
// the typed text is checked here and never kept.
#pragma once
#include <cstdint>

#include "os/cverror.h"

class VerifyPassword {
public:
    static constexpr unsigned kPasswordBytes = 8;
    static constexpr unsigned kSize = 12; // 8 bytes, a zero, limit and count (16-bit each)

    // stored: the 8 enciphered bytes as the file keeps them.
    explicit VerifyPassword(const unsigned char* stored);
    ~VerifyPassword();
    VerifyPassword(const VerifyPassword&) = delete;
    VerifyPassword& operator=(const VerifyPassword&) = delete;

    // 0 when the first 8 characters of typed (padded with zero bytes) match the
    // stored password; 227 when they do not or when the attempts are used up.
    CVError Verify(const unsigned char* typed) const;

    uint16_t attemptLimit = 3;
    uint16_t attemptCount = 0; // counted by the host

private:
    unsigned char stored_[kPasswordBytes];
};

// Overwrites a buffer that held a password so that it does not stay in memory.
void WipePassword(void* buf, unsigned size);
