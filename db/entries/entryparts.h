// The variable parts of an entry beside its display part, each the 14-byte
// part header followed by its data:
//   full text    (`stEntryFullTextInfo`, 61,974 bytes, kind 201): the entry
//                text and its NUL, at most 61,377 characters; stored only
//                when textLength + 14 passes 1,024, otherwise the display
//                part's copy holds the whole text;
//   attachments  (`stEntryAttachmentInfo`, 8,206 bytes, kind 212): the
//                attachment stream; a part of 15 bytes or less (no
//                attachment) is not stored;
//   word lists   (`stEntryWordListInfo`, 61,974 bytes, kind 302 old or 301
//                new): the entry's distinct words, each NUL-ended, in
//                ascending byte order; dataLength is their length + 14; a
//                list without words is not stored.
#pragma once
#include <cstddef>
#include <cstdint>

#include "db/entries/entryform.h"

struct stEntryFullTextInfo {
    stEntryPartHeader header;
    char text[entryform::kFullTextBytes - entryform::kHeaderBytes];
};
static_assert(sizeof(stEntryFullTextInfo) == entryform::kFullTextBytes && offsetof(stEntryFullTextInfo, text) == 14);

struct stEntryAttachmentInfo {
    stEntryPartHeader header;
    unsigned char stream[entryform::kAttachmentBytes - entryform::kHeaderBytes];
};
static_assert(sizeof(stEntryAttachmentInfo) == entryform::kAttachmentBytes &&
              offsetof(stEntryAttachmentInfo, stream) == 14);

struct stEntryWordListInfo {
    stEntryPartHeader header;
    char words[entryform::kWordListBytes - entryform::kHeaderBytes];
};
static_assert(sizeof(stEntryWordListInfo) == entryform::kWordListBytes && offsetof(stEntryWordListInfo, words) == 14);

namespace entryform {
// An attachment part of this length or less holds no attachment and is not
// stored.
constexpr uint16_t kAttachmentEmptyMax = kHeaderBytes + 1;
} // namespace entryform

// Whether an entry text of textLength (characters + 1) needs a full-text part
// of its own.
constexpr bool EntryTextNeedsPart(uint16_t textLength) {
    return unsigned(textLength) + entryform::kHeaderBytes > entryform::kTextInDisplayMax;
}
