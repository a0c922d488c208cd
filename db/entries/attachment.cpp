/*
 * Turns attachments into a flat byte stream and back, and places that stream in an entry's
 * attachment part. Writing goes from StreamAttachmentsToPart through the list to each attachment,
 * advancing one shared write position; the part function measures first, because the writers below
 * it do no bounds checks. Reading takes the same path in reverse with an end pointer, and
 * allocates everything before an attachment is changed. The size, write and read methods must
 * agree on field order and widths.
 */
#include "db/entries/attachment.h"

#include <cstring>
#include <new>

#include "db/storage/lebytes.h"
#include "db/storage/lereader.h"

namespace {

// Counts characters without the ending NUL, which putStringToBuffer writes even for a null text.
uint32_t textSize(const std::unique_ptr<char[]>& t) { return t ? uint32_t(std::strlen(t.get())) : 0; }

// An owned copy of length characters, null for none; false when memory is short.
bool copyText(std::unique_ptr<char[]>& out, const char* text, size_t length) {
    // The old text is freed first, so text must not point into out. An empty text is held as null,
    // so null and "" become the same.
    out.reset();
    if (!length) return true;
    out.reset(new (std::nothrow) char[length + 1]);
    if (!out) return false;
    std::memcpy(out.get(), text, length);
    out[length] = '\0';
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// NBAttachment

uint32_t NBAttachment::M_StreamToBufferSize() const {
    // A length without data streams as no data.
    return kFixedStreamBytes + textSize(text1) + textSize(text2) + textSize(text3) + textSize(text4) +
           (block ? blockLength : 0u);
}

// Writes the text and its NUL, then moves *pos past both; a null text becomes a single NUL byte.
void NBAttachment::putStringToBuffer(const char* text, unsigned char** pos) {
    const size_t n = text ? std::strlen(text) : 0;
    if (n) std::memcpy(*pos, text, n);
    (*pos)[n] = 0;
    *pos += n + 1;
}

// The caller must provide M_StreamToBufferSize() bytes at *pos. Mark, four NULs, three words, two
// longs and the data length make 21 bytes besides text and data: with text1 "ab", no other text
// and 3 data bytes, *pos moves by 21 + 2 + 3 = 26.
void NBAttachment::M_StreamToBuffer(unsigned char** pos) const {
    if (!pos) return;
    unsigned char* p = *pos;
    *p++ = kMark;
    putStringToBuffer(text1.get(), &p);
    nble::Put16(p, uint16_t(word1));
    nble::Put16(p + 2, uint16_t(word2));
    p += 4;
    putStringToBuffer(text2.get(), &p);
    putStringToBuffer(text3.get(), &p);
    putStringToBuffer(text4.get(), &p);
    nble::Put32(p, uint32_t(long1));
    nble::Put32(p + 4, uint32_t(long2));
    // The length written is the length of the data held.
    const uint16_t length = block ? blockLength : 0;
    nble::Put16(p + 8, length);
    p += 10;
    if (length) std::memcpy(p, block.get(), length);
    p += length;
    nble::Put16(p, uint16_t(word3));
    *pos = p + 2;
}

// False with *error 0 means that no attachment starts here, which is how the list reader finds its
// end; false with an error set means damage or short memory. On every false return, *pos and this
// attachment's fields are unchanged.
bool NBAttachment::M_StreamFromBuffer(const unsigned char** pos, const unsigned char* end, CVError* error) {
    if (error) *error = 0;
    if (!pos || !*pos || !end || *pos >= end || **pos != kMark) return false;
    nble::Reader r{*pos + 1, end};
    size_t n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    const char* t1 = r.text(&n1);
    const uint16_t w1 = r.u16();
    const uint16_t w2 = r.u16();
    const char* t2 = r.text(&n2);
    const char* t3 = r.text(&n3);
    const char* t4 = r.text(&n4);
    const uint32_t l1 = r.u32();
    const uint32_t l2 = r.u32();
    const uint16_t length = r.u16();
    const unsigned char* data = r.bytes(length);
    const uint16_t w3 = r.u16();
    // One check covers all the reads above, so none of their values may be used before it.
    if (r.bad) {
        if (error) *error = cverr::kDamaged212;
        return false;
    }
    // Everything is there: build the new contents aside, then take them.
    std::unique_ptr<char[]> s1, s2, s3, s4;
    std::unique_ptr<unsigned char[]> b;
    bool ok = copyText(s1, t1, n1) && copyText(s2, t2, n2) && copyText(s3, t3, n3) && copyText(s4, t4, n4);
    if (ok && length) {
        b.reset(new (std::nothrow) unsigned char[length]);
        ok = b != nullptr;
        if (ok) std::memcpy(b.get(), data, length);
    }
    if (!ok) {
        if (error) *error = cverr::kNoMemory;
        return false;
    }
    // Nothing from here on can fail, so the fields change together or not at all.
    text1 = std::move(s1);
    word1 = int16_t(w1);
    word2 = int16_t(w2);
    text2 = std::move(s2);
    text3 = std::move(s3);
    text4 = std::move(s4);
    long1 = int32_t(l1);
    long2 = int32_t(l2);
    blockLength = length;
    block = std::move(b);
    word3 = int16_t(w3);
    *pos = r.p;
    return true;
}

// Copying before the assignment keeps the old text when memory is short, and lets text point into
// the field being replaced.
bool NBAttachment::setString(std::unique_ptr<char[]>& field, const char* text) {
    std::unique_ptr<char[]> copy;
    if (!copyText(copy, text, text ? std::strlen(text) : 0)) return false;
    field = std::move(copy);
    return true;
}

// Null data with a length gives a block of that many zero bytes; length 0 drops the block. On
// kNoMemory the old block and its length stay.
CVError NBAttachment::SetBlock(const unsigned char* data, uint16_t length) {
    std::unique_ptr<unsigned char[]> copy;
    if (length) {
        copy.reset(new (std::nothrow) unsigned char[length]);
        if (!copy) return cverr::kNoMemory;
        if (data)
            std::memcpy(copy.get(), data, length);
        else
            std::memset(copy.get(), 0, length);
    }
    block = std::move(copy);
    blockLength = length;
    return 0;
}

// ---------------------------------------------------------------------------
// NBAttachmentList

uint32_t NBAttachmentList::M_StreamToBufferSize() const {
    // Starts at 1 for the zero byte that closes the list, so an empty list still takes one byte.
    uint32_t size = 1;
    for (const NBAttachment* a = Front(); a; a = After(a)) size += a->M_StreamToBufferSize();
    return size;
}

void NBAttachmentList::M_StreamToBuffer(unsigned char** pos) const {
    if (!pos) return;
    for (const NBAttachment* a = Front(); a; a = After(a)) a->M_StreamToBuffer(pos);
    **pos = 0;
    ++*pos;
}

// Appends to what the list already holds and returns the number added. Attachments read before an
// error stay in the list. The closing byte is not consumed: *pos is left on the byte where reading
// stopped.
short NBAttachmentList::M_StreamFromBuffer(const unsigned char** pos, const unsigned char* end, CVError* error) {
    if (error) *error = 0;
    short count = 0;
    for (;;) {
        auto* a = new (std::nothrow) NBAttachment;
        if (!a) {
            if (error) *error = cverr::kNoMemory;
            break;
        }
        CVError rc = 0;
        if (!a->M_StreamFromBuffer(pos, end, &rc)) {
            delete a;
            if (error) *error = rc;
            break;
        }
        Append(a);
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------
// The attachment part

CVError StreamAttachmentsToPart(const NBAttachmentList* list, const stEntryFixedInfo& fixed,
                                stEntryAttachmentInfo* part, uint16_t* dataLength) {
    // A null list gives a part with a header only, while an empty list adds its closing zero byte.
    // The sum is kept in 32 bits so that the limit is tested before the length is narrowed to 16.
    const uint32_t length = entryform::kHeaderBytes + (list ? list->M_StreamToBufferSize() : 0);
    if (length > entryform::kAttachmentBytes) return cverr::kBufferTooSmall;
    part->header = fixed.PartHeader(ePartAttachments);
    unsigned char* p = part->stream;
    if (list) list->M_StreamToBuffer(&p);
    *dataLength = uint16_t(length);
    return 0;
}

// dataLength includes the header. A part without stream bytes returns 0 and leaves *list
// untouched; a stream without attachments sets *list to null. On an error *list keeps its value,
// and the attachments read so far are freed with the local list.
CVError AttachmentsFromPart(const stEntryAttachmentInfo& part, uint16_t dataLength,
                            std::unique_ptr<NBAttachmentList>* list) {
    if (dataLength > entryform::kAttachmentBytes) return cverr::kDamaged212;
    if (dataLength <= entryform::kHeaderBytes) return 0;
    std::unique_ptr<NBAttachmentList> read(new (std::nothrow) NBAttachmentList);
    if (!read) return cverr::kNoMemory;
    const unsigned char* p = part.stream;
    const unsigned char* end = part.stream + (dataLength - entryform::kHeaderBytes);
    CVError rc = 0;
    const short count = read->M_StreamFromBuffer(&p, end, &rc);
    if (rc) return rc;
    if (count == 0) read.reset();
    *list = std::move(read);
    return 0;
}
