// What the version-1 translator hands the engine at the end of a
// translation: sets of entry record numbers it collected while converting
// entries, kept in two bitmaps of 32,768 bytes (record numbers 0 to 262,143
// and 262,144 to 524,287), whose 8,192-byte sections are laid out as the
// sections of an entry set. NBDatabase::Convert10DB completes the new
// database with them.
#pragma once
#include <cstdint>
#include <memory>

#include "os/cverror.h"

class CVTranslatorEntrySet {
public:
    static constexpr int32_t kMembers = 524288;
    static constexpr unsigned kBitmapBytes = 32768;
    static constexpr unsigned kSectionBytes = 8192;
    static constexpr int kSections = 8;

    // Both bitmaps clear; when either cannot be had the set holds none.
    CVTranslatorEntrySet();
    ~CVTranslatorEntrySet();
    CVTranslatorEntrySet(const CVTranslatorEntrySet&) = delete;
    CVTranslatorEntrySet& operator=(const CVTranslatorEntrySet&) = delete;

    // Whether both bitmaps were had.
    bool Usable() const { return bitmaps_[0] && bitmaps_[1]; }
    // Sets the record's bit: 0, 215 for a record outside 0 to 524,287 (and
    // nothing written), 111 for a set without bitmaps.
    CVError AddMember(int32_t record);
    // The 8,192 bytes of section 0 to 7; null for another section or a set
    // without bitmaps.
    unsigned char* GetSectionPtr(int section);
    const unsigned char* GetSectionPtr(int section) const;

private:
    std::unique_ptr<unsigned char[]> bitmaps_[2];
};
