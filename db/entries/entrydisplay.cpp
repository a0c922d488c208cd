/*
 * Converts an entry's display part to its stored bytes and back, and rebuilds a text part from it.
 * Storing first settles the header and text copy, then codes the part or falls back to a raw copy.
 * No flag records which was used: reading decides by the stored length alone.
 */
#include "db/entries/entrydisplay.h"

#include <cstring>

#include "db/storage/coder.h"

void CompressDisplayInfo(stEntryDisplayInfo& display, const stEntryFixedInfo& fixed,
                         const stEntryFullTextInfo* fullText, unsigned char* out, uint16_t* storedLength) {
    DisplayAsStored(display, fixed, fullText);
    const uint16_t coded =
        Compress_buffer(display.Bytes(), out, entryform::kDisplayBytes, entryform::kDisplayCodedMax);
    // A coded length of 0 must not be stored, since ExpandDisplayInfo reads 0 as an empty part.
    if (coded == kCoderNoFit || coded == 0) {
        std::memcpy(out, display.Bytes(), entryform::kDisplayBytes);
        *storedLength = entryform::kDisplayBytes;
    } else {
        *storedLength = coded;
    }
}

void DisplayAsStored(stEntryDisplayInfo& display, const stEntryFixedInfo& fixed, const stEntryFullTextInfo* fullText) {
    display.header = fixed.PartHeader(ePartDisplay);
    if (fullText) {
        // Only the characters of this text: what lay behind an earlier,
        // longer text in the copy (or behind this one in its own buffer)
        // must not be stored with it.
        unsigned n = EntryTextLength(fullText->text, sizeof fullText->text);
        // A text of 2,000 characters is cut to 1,023, leaving one byte for the memset to clear.
        if (n > entryform::kTextCopyBytes - 1) n = entryform::kTextCopyBytes - 1;
        std::memcpy(display.text, fullText->text, n);
        std::memset(display.text + n, 0, sizeof display.text - n);
    }
    display.text[sizeof display.text - 1] = 0;
}

CVError ExpandDisplayInfo(const unsigned char* stored, uint16_t storedLength, const stEntryFixedInfo& fixed,
                          stEntryDisplayInfo* display) {
    if (storedLength == 0) {
        display->Clear();
        display->header = fixed.PartHeader(ePartDisplay);
        return 0;
    }
    if (storedLength == entryform::kDisplayBytes) {
        std::memcpy(display->Bytes(), stored, entryform::kDisplayBytes);
        return 0;
    }
    uint16_t got = 0;
    CVError rc = Decompress_buffer(stored, display->Bytes(), storedLength, entryform::kDisplayBytes, &got);
    // A decode that succeeds but ends short counts as damage too, so no partly filled part is
    // handed on. After an error even the header is zero.
    if (rc == 0 && got != entryform::kDisplayBytes) rc = cverr::kDamaged212;
    if (rc) display->Clear();
    return rc;
}

void TextFromDisplay(const stEntryDisplayInfo& display, const stEntryFixedInfo& fixed,
                     stEntryFullTextInfo* fullText) {
    std::memset(fullText, 0, sizeof *fullText);
    fullText->header = fixed.PartHeader(ePartFullText);
    // The copy's last byte is its NUL, so the text ends there; anything past 1,023 characters is
    // not recovered.
    std::memcpy(fullText->text, display.text, sizeof display.text);
}
