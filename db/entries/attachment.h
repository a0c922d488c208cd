// Entry attachments: in memory an NBAttachmentList of NBAttachment objects;
// on disk the attachment stream, kept in the entry's attachment part (kind
// 212, at most 8,206 bytes) after its 14-byte header.
//
// Stream of one attachment (numbers little-endian, texts NUL-ended, an absent
// text written as an empty one):
//   "$" | text1 | word1 u16 | word2 u16 | text2 | text3 | text4 |
//   long1 u32 | long2 u32 | blockLength u16 | block (blockLength bytes) |
//   word3 u16
// 21 bytes plus the texts and the block. A list is its attachments one after
// another and one byte 0; reading stops at the first byte that is not "$".
//
// Every read is bounded by the end of the bytes it is given: an attachment
// cut short (a text without its NUL, a number or a block running past the
// end) is damaged data (212) and is never read past.
#pragma once
#include <cstdint>
#include <memory>

#include "db/entries/entryparts.h"
#include "db/entries/ownlist.h"
#include "os/cverror.h"

class NBAttachment : public NBNode {
public:
    static constexpr unsigned char kMark = '$';
    // The stream of an attachment without texts and data.
    static constexpr unsigned kFixedStreamBytes = 21;

    // No texts, no data, numbers zero.
    NBAttachment() = default;
    ~NBAttachment() = default;
    NBAttachment(const NBAttachment&) = delete;
    NBAttachment& operator=(const NBAttachment&) = delete;

    // 21 plus the lengths of the four texts plus blockLength.
    uint32_t M_StreamToBufferSize() const;
    // Writes the attachment at *pos (M_StreamToBufferSize bytes) and moves
    // *pos past it.
    void M_StreamToBuffer(unsigned char** pos) const;
    // Reads one attachment from *pos, never past end, and moves *pos past
    // it. False, with *pos unchanged and the attachment as it was, when pos
    // is null, there is no byte left or the next byte is not "$" (*error 0),
    // when the attachment is cut short by end (*error 212), or when its data
    // cannot be had (*error 111). error may be null.
    bool M_StreamFromBuffer(const unsigned char** pos, const unsigned char* end, CVError* error = nullptr);

    // Replaces an owned text by a copy; an empty or null text leaves the
    // field null. False (field unchanged) when memory is short.
    static bool setString(std::unique_ptr<char[]>& field, const char* text);
    // Writes the text (when there is one) and a NUL at *pos, moving it on.
    static void putStringToBuffer(const char* text, unsigned char** pos);
    // Replaces the data block by a copy of length bytes (none for 0); 111
    // when memory is short (the block unchanged).
    CVError SetBlock(const unsigned char* data, uint16_t length);

    // Null when absent.
    std::unique_ptr<char[]> text1;
    int16_t word1 = 0;
    int16_t word2 = 0;
    std::unique_ptr<char[]> text2;
    std::unique_ptr<char[]> text3;
    std::unique_ptr<char[]> text4;
    int32_t long1 = 0;
    int32_t long2 = 0;
    uint16_t blockLength = 0;
    std::unique_ptr<unsigned char[]> block;
    int16_t word3 = 0;
};

// A list of attachments; it owns them and deletes them with itself.
class NBAttachmentList : public NBOwningList<NBAttachment> {
public:
    // Takes the attachment over at the end of the list.
    void Append(NBAttachment* a) { AddToTail(a); }

    // 1 plus the sizes of the attachments.
    uint32_t M_StreamToBufferSize() const;
    // Writes every attachment in list order and the end byte 0 at *pos and
    // moves *pos past them; a null pos writes nothing.
    void M_StreamToBuffer(unsigned char** pos) const;
    // Reads attachments from *pos while the next byte is "$", never past
    // end, and appends them; *pos is left after the last one read. Returns
    // the number read. *error (may be null) is 0 when the list ended at a
    // byte other than "$" or at end, else the failure of the attachment that
    // could not be read (212 cut short, 111 memory).
    short M_StreamFromBuffer(const unsigned char** pos, const unsigned char* end, CVError* error = nullptr);
};

// ---- the attachment part ----

// Writing the attachment part: *dataLength becomes 14 plus the list's
// streamed size (14 for no list) and the part gets the entry's header and
// the stream. A list whose part would pass 8,206 bytes is refused with 216,
// the part and *dataLength left as they were. A part of 15 bytes or less
// holds no attachment and is not stored (entryform::kAttachmentEmptyMax).
CVError StreamAttachmentsToPart(const NBAttachmentList* list, const stEntryFixedInfo& fixed,
                                stEntryAttachmentInfo* part, uint16_t* dataLength);

// Reading the attachment part of dataLength bytes: when it holds more than
// its header, *list is replaced by a new list read from offset 14 (null when
// no attachment was read). A data length past the part's 8,206 bytes, or an
// attachment cut short by the data length, is refused with 212 and *list is
// left as it was; 111 when memory is short.
CVError AttachmentsFromPart(const stEntryAttachmentInfo& part, uint16_t dataLength,
                            std::unique_ptr<NBAttachmentList>* list);
