// Attachments: the stream of one attachment byte for byte, lists through the
// attachment part and back, and damaged or oversized parts refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/entries/attachment.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The caller gets a plain pointer; the tests hand it to a list with Append and do not delete it
// themselves.
NBAttachment* makeAttachment(const char* t1, const char* t2, const char* t3, const char* t4, const Bytes& data,
                             int16_t base) {
    auto* a = new NBAttachment;
    EXPECT_TRUE(NBAttachment::setString(a->text1, t1));
    EXPECT_TRUE(NBAttachment::setString(a->text2, t2));
    EXPECT_TRUE(NBAttachment::setString(a->text3, t3));
    EXPECT_TRUE(NBAttachment::setString(a->text4, t4));
    // The numbers all come from base but differ from each other, so two fields swapped in the
    // stream would show. Base 0x0102 gives 258, 259, -258, 0x01020406 and -259.
    a->word1 = base;
    a->word2 = int16_t(base + 1);
    a->long1 = -base;
    a->long2 = 0x01020304 + base;
    EXPECT_EQ(a->SetBlock(data.data(), uint16_t(data.size())), 0);
    a->word3 = int16_t(-1 - base);
    return a;
}

Bytes stream(const NBAttachmentList& list) {
    // Eight spare bytes are kept behind the computed size, so a writer that runs slightly over is
    // caught by the size check below and does not write past the buffer.
    Bytes out(list.M_StreamToBufferSize() + 8, 0xCC);
    unsigned char* p = out.data();
    // The call moves p to just behind the last byte it wrote, which gives the true length.
    list.M_StreamToBuffer(&p);
    EXPECT_EQ(size_t(p - out.data()), size_t(list.M_StreamToBufferSize()));
    out.resize(size_t(p - out.data()));
    return out;
}

// A missing text prints as "<null>", so it does not compare equal to an empty one.
std::string text(const std::unique_ptr<char[]>& t) { return t ? t.get() : "<null>"; }

void expectSame(const NBAttachment& a, const NBAttachment& b) {
    EXPECT_EQ(text(a.text1), text(b.text1));
    EXPECT_EQ(text(a.text2), text(b.text2));
    EXPECT_EQ(text(a.text3), text(b.text3));
    EXPECT_EQ(text(a.text4), text(b.text4));
    EXPECT_EQ(a.word1, b.word1);
    EXPECT_EQ(a.word2, b.word2);
    EXPECT_EQ(a.word3, b.word3);
    EXPECT_EQ(a.long1, b.long1);
    EXPECT_EQ(a.long2, b.long2);
    // This check must stop the function: with unequal lengths the comparison below could read past
    // the shorter block.
    ASSERT_EQ(a.blockLength, b.blockLength);
    // Without a block there is nothing to compare, and its pointer may be null.
    if (a.blockLength) {
        EXPECT_EQ(std::memcmp(a.block.get(), b.block.get(), a.blockLength), 0);
    }
}

TEST(AttachmentTest, OneAttachmentStreamsInItsStoredOrder) {
    NBAttachmentList list;
    list.Append(makeAttachment("report.doc", "", "C:\\DOCS", "x", {0xDE, 0xAD}, 0x0102));
    const Bytes got = stream(list);
    const Bytes want = {'$', 'r', 'e', 'p', 'o', 'r', 't', '.', 'd', 'o', 'c', 0,
                        0x02, 0x01,             // word1
                        0x03, 0x01,             // word2
                        0,                      // text2 absent: empty
                        'C', ':', '\\', 'D', 'O', 'C', 'S', 0, 'x', 0,
                        0xFE, 0xFE, 0xFF, 0xFF, // long1 -258
                        0x06, 0x04, 0x02, 0x01, // long2
                        0x02, 0x00, 0xDE, 0xAD, // block
                        0xFD, 0xFE,             // word3 -259
                        0};                     // end of the list
    EXPECT_EQ(got, want);
    // In order: the end byte, the 21 fixed bytes, "report.doc", "C:\DOCS", "x" and the two bytes
    // of the block.
    EXPECT_EQ(list.M_StreamToBufferSize(), 1u + 21 + 10 + 7 + 1 + 2);
}

TEST(AttachmentTest, EmptyAttachmentIs21BytesAndEmptyListOneByte) {
    NBAttachmentList list;
    // An empty list is not zero bytes long, as the byte that ends a list is written even then.
    EXPECT_EQ(list.M_StreamToBufferSize(), 1u);
    EXPECT_EQ(stream(list), Bytes{0});
    list.Append(new NBAttachment);
    // The mark takes 1 byte, the four NULs 4, the three words 6, the two longs 8 and the block
    // length 2, together 21.
    EXPECT_EQ(list.Front()->M_StreamToBufferSize(), 21u);
    EXPECT_EQ(stream(list).size(), 22u);
    // A null position writes nothing.
    list.M_StreamToBuffer(nullptr);
}

TEST(AttachmentTest, EmptyTextsAreHeldAsNoText) {
    NBAttachment a;
    EXPECT_TRUE(NBAttachment::setString(a.text1, "kept"));
    // Setting an empty text over an existing one must drop the old text, not keep it and not store
    // an empty one.
    EXPECT_TRUE(NBAttachment::setString(a.text1, ""));
    EXPECT_EQ(a.text1, nullptr);
    EXPECT_TRUE(NBAttachment::setString(a.text2, nullptr));
    EXPECT_EQ(a.text2, nullptr);
}

TEST(AttachmentTest, ListRoundTripsThroughThePart) {
    NBAttachmentList list;
    // The three cover a full attachment with a long block, one with nothing in it, and a mix with
    // a null text. The zero bytes in the last block show that a block is read by its length and
    // not up to a NUL.
    list.Append(makeAttachment("one", "two", "three", "four", Bytes(300, 0x5A), 1));
    list.Append(makeAttachment("", "", "", "", {}, 2));
    list.Append(makeAttachment("third", nullptr, "", "4", {0, 0, 1}, 3));
    stEntryFixedInfo fixed;
    fixed.Clear();
    fixed.recNum = 99;
    auto part = std::make_unique<stEntryAttachmentInfo>();
    uint16_t length = 0;
    ASSERT_EQ(StreamAttachmentsToPart(&list, fixed, part.get(), &length), 0);
    // The part's header takes 14 bytes in front of the list's stream.
    EXPECT_EQ(length, 14 + list.M_StreamToBufferSize());
    EXPECT_EQ(part->header.kind, ePartAttachments);
    EXPECT_EQ(int32_t(part->header.recNum), 99);

    std::unique_ptr<NBAttachmentList> back;
    ASSERT_EQ(AttachmentsFromPart(*part, length, &back), 0);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->Count(), 3u);
    const NBAttachment* a = list.Front();
    const NBAttachment* b = back->Front();
    // The counts were asserted equal above, so both walks end together and no attachment is left
    // out.
    for (; a && b; a = list.After(a), b = back->After(b)) expectSame(*a, *b);
    EXPECT_EQ(stream(*back), stream(list));
}

TEST(AttachmentTest, PartWithoutAttachmentsGivesNoList) {
    stEntryFixedInfo fixed;
    fixed.Clear();
    auto part = std::make_unique<stEntryAttachmentInfo>();
    NBAttachmentList empty;
    uint16_t length = 0;
    ASSERT_EQ(StreamAttachmentsToPart(&empty, fixed, part.get(), &length), 0);
    // The 14 bytes of the header and the end byte of the empty list.
    EXPECT_EQ(length, 15);
    EXPECT_LE(length, entryform::kAttachmentEmptyMax); // not stored
    // A null list is accepted and gives the header alone, without even the end byte.
    ASSERT_EQ(StreamAttachmentsToPart(nullptr, fixed, part.get(), &length), 0);
    EXPECT_EQ(length, 14);

    // Read back: a part of 15 bytes replaces the list by none; one of 14
    // leaves the list alone.
    std::unique_ptr<NBAttachmentList> list(new NBAttachmentList);
    // Sets the end byte again, so that the 15 bytes read below are an empty list whatever the last
    // call left there.
    part->stream[0] = 0;
    ASSERT_EQ(AttachmentsFromPart(*part, 15, &list), 0);
    EXPECT_EQ(list, nullptr);
    list.reset(new NBAttachmentList);
    ASSERT_EQ(AttachmentsFromPart(*part, 14, &list), 0);
    EXPECT_NE(list, nullptr);
}

TEST(AttachmentTest, StreamNotStartingWithTheMarkIsAnEmptyList) {
    const Bytes bytes = {'#', 'a', 0};
    const unsigned char* p = bytes.data();
    NBAttachmentList list;
    // Starts as an error, so the check below proves that the call sets it to 0.
    CVError err = -1;
    EXPECT_EQ(list.M_StreamFromBuffer(&p, bytes.data() + bytes.size(), &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(p, bytes.data());
    EXPECT_TRUE(list.IsEmpty());
    // Nor is a null position or an empty buffer read.
    NBAttachment a;
    EXPECT_FALSE(a.M_StreamFromBuffer(nullptr, bytes.data() + 3));
    EXPECT_FALSE(a.M_StreamFromBuffer(&p, bytes.data()));
}

TEST(AttachmentTest, AttachmentCutShortIsRefusedAtEveryLength) {
    NBAttachmentList list;
    list.Append(makeAttachment("one", "two", "three", "four", Bytes(40, 7), 1));
    list.Append(makeAttachment("second", "", "", "", {1, 2, 3}, 2));
    const Bytes full = stream(list);
    // 21 fixed bytes, 15 of text and a block of 40 make 76.
    const size_t first = list.Front()->M_StreamToBufferSize();
    // Every cut inside an attachment is damaged data, and nothing of the
    // bytes past the cut is read (the buffer ends exactly there).
    for (size_t cut = 1; cut < full.size() - 1; ++cut) {
        if (cut == first) continue; // between the two: the second is simply missing
        const Bytes bytes(full.begin(), full.begin() + long(cut));
        const unsigned char* p = bytes.data();
        NBAttachmentList back;
        CVError err = 0;
        const short n = back.M_StreamFromBuffer(&p, bytes.data() + bytes.size(), &err);
        EXPECT_EQ(err, cverr::kDamaged212) << cut;
        // The attachments read before the damage are kept and counted, and the position stays at
        // the start of the damaged one: a cut at 75 gives 0 and position 0, a cut at 77 gives 1
        // and position 76.
        EXPECT_EQ(n, cut < first ? 0 : 1) << cut;
        EXPECT_EQ(size_t(p - bytes.data()), cut < first ? 0 : first) << cut;
    }
    // The same through the part: refused, and the caller's list kept.
    auto part = std::make_unique<stEntryAttachmentInfo>();
    std::memset(part.get(), 0, sizeof *part);
    std::memcpy(part->stream, full.data(), full.size());
    std::unique_ptr<NBAttachmentList> kept(new NBAttachmentList);
    NBAttachmentList* before = kept.get();
    // Three bytes short of the first attachment's end, so its last word and one byte of its block
    // are missing.
    EXPECT_EQ(AttachmentsFromPart(*part, uint16_t(14 + first - 3), &kept), cverr::kDamaged212);
    // The caller's list may be replaced only once the whole part has been read.
    EXPECT_EQ(kept.get(), before);
    // A length above what a part can hold is refused as damaged, whatever its bytes are.
    EXPECT_EQ(AttachmentsFromPart(*part, entryform::kAttachmentBytes + 1, &kept), cverr::kDamaged212);
    // A block length running past the part.
    Bytes bad = {'$', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0};
    std::memcpy(part->stream, bad.data(), bad.size());
    EXPECT_EQ(AttachmentsFromPart(*part, uint16_t(14 + bad.size()), &kept), cverr::kDamaged212);
}

TEST(AttachmentTest, ListTooLongForThePartIsRefusedWithNothingWritten) {
    NBAttachmentList list;
    // 14 + 1 + (21 + 8,170) = 8,206: the largest list that fits.
    list.Append(makeAttachment("", "", "", "", Bytes(8170, 1), 0));
    stEntryFixedInfo fixed;
    fixed.Clear();
    auto part = std::make_unique<stEntryAttachmentInfo>();
    uint16_t length = 0;
    ASSERT_EQ(StreamAttachmentsToPart(&list, fixed, part.get(), &length), 0);
    EXPECT_EQ(length, entryform::kAttachmentBytes);
    list.Clear();
    // One byte more than the block that just fitted.
    list.Append(makeAttachment("", "", "", "", Bytes(8171, 1), 0));
    // The part is filled with a known byte and length with 77, so any write made before the
    // refusal would show.
    std::memset(part.get(), 0xEE, sizeof *part);
    length = 77;
    EXPECT_EQ(StreamAttachmentsToPart(&list, fixed, part.get(), &length), cverr::kBufferTooSmall);
    EXPECT_EQ(length, 77);
    for (unsigned i = 0; i < sizeof *part; ++i) ASSERT_EQ(reinterpret_cast<unsigned char*>(part.get())[i], 0xEE);
    // Sizes past 16 bits are counted whole, not wrapped.
    list.Append(makeAttachment("", "", "", "", Bytes(60000, 1), 0));
    EXPECT_EQ(StreamAttachmentsToPart(&list, fixed, part.get(), &length), cverr::kBufferTooSmall);
}

} // namespace
