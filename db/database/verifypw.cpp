/*
 * Checks a typed password by enciphering it and comparing the result with the stored enciphered
 * bytes, so the stored form is never turned back into plain text here.
 */
#include "db/database/verifypw.h"

#include <cstring>

#include "db/storage/coder.h"

void WipePassword(void* buf, unsigned size) {
    // Volatile keeps the compiler from dropping these writes when the buffer is not read again
    // afterwards.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(buf);
    while (size--) *p++ = 0;
}

VerifyPassword::VerifyPassword(const unsigned char* stored) {
    std::memset(stored_, 0, sizeof stored_);
    if (stored) std::memcpy(stored_, stored, sizeof stored_);
}

VerifyPassword::~VerifyPassword() { WipePassword(stored_, sizeof stored_); }

CVError VerifyPassword::Verify(const unsigned char* typed) const {
    if (attemptCount > attemptLimit) return cverr::kWrongPassword;
    unsigned char form[kPasswordBytes] = {};
    if (typed) {
        for (unsigned i = 0; i < kPasswordBytes && typed[i]; ++i) form[i] = typed[i];
    }
    Encipher(form, sizeof form);
    bool same = std::memcmp(form, stored_, sizeof form) == 0;
    WipePassword(form, sizeof form);
    return same ? 0 : cverr::kWrongPassword;
}
