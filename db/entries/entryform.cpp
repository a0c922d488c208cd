/*
 * Works on an entry's stored record: gives the storage flags and header of its variable parts,
 * finds a part's reference by read flag and checks stored dates. The text functions fill and read
 * fixed-width fields, where a text may run to the field's end with no NUL.
 */
#include "db/entries/entryform.h"

#include <cstring>

allocRecFlags EntryPartStorage(eEntryPartKind kind, int32_t recNum) {
    allocRecFlags f;
    f.flags = kVLenUnit16 | kVLenEnciphered;
    f.multiple = 0;
    f.kind = kind;
    f.owner = uint32_t(recNum);
    return f;
}

stPartRef* stEntryFixedInfo::Ref(eEntryReadFlags part) {
    // The const overload holds the one switch; its result may be cast back because this object is
    // not const here.
    return const_cast<stPartRef*>(static_cast<const stEntryFixedInfo*>(this)->Ref(part));
}

const stPartRef* stEntryFixedInfo::Ref(eEntryReadFlags part) const {
    switch (part) {
    case entryread::kDisplay: return &displayRef;
    case entryread::kFullText: return &textRef;
    case entryread::kAttachments: return &attachRef;
    case entryread::kOldWords: return &oldWordsRef;
    case entryread::kNewWords: return &newWordsRef;
    default: return nullptr;
    }
}

stEntryPartHeader stEntryFixedInfo::PartHeader(eEntryPartKind kind) const {
    stEntryPartHeader h;
    h.recNum = recNum;
    h.uniqueID = uniqueID;
    h.kind = kind;
    return h;
}

bool EntryDateValid(un_date_time d) {
    if (!EntryHasDate(d)) return true;
    return d.Year() >= 1753 && d.Year() <= 2099 && d.Month() >= 1 && d.Month() <= 12;
}

void EntrySetText(char* field, unsigned width, const char* text) {
    if (!field || width == 0) return;
    std::memset(field, 0, width);
    // Stopping at width - 1 leaves the last byte zero: width 4 with "abcdef" stores "abc" and a
    // NUL.
    for (unsigned n = 0; text && n + 1 < width && text[n]; ++n) field[n] = text[n];
}

unsigned EntryTextLength(const char* field, unsigned width) {
    unsigned n = 0;
    while (n < width && field[n]) ++n;
    return n;
}

void EntryGetText(const char* field, unsigned width, char* out, unsigned size) {
    if (!out || size == 0) return;
    unsigned n = field ? EntryTextLength(field, width) : 0;
    // Size 0 has returned above, so size - 1 cannot wrap.
    if (n > size - 1) n = size - 1;
    if (n) std::memcpy(out, field, n);
    out[n] = '\0';
}
