// Damaged entry parts as they come from the heap, and damaged address
// customisation records: the first byte picks the reader, the rest is the
// stored data. Every reader stays inside its buffers and either refuses the
// bytes or gives what stores and reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "db/database/db.h"
#include "db/entries/addrfmt.h"
#include "db/entries/attachment.h"
#include "db/entries/entrydisplay.h"
#include "db/entries/entryform.h"
#include "fuzz/fuzz_support.h"

namespace {

void displayPart(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) size = 0xFFFF;
    // Exactly sized, so that the sanitizer sees any read past the stored data.
    std::vector<unsigned char> stored(data, data + size);
    stEntryFixedInfo fixed;
    fixed.Clear();
    fixed.recNum = 3;
    auto display = std::make_unique<stEntryDisplayInfo>();
    if (ExpandDisplayInfo(stored.data(), uint16_t(size), fixed, display.get()) != 0) return;
    std::vector<unsigned char> out(entryform::kDisplayBytes);
    uint16_t length = 0;
    auto kept = std::make_unique<stEntryDisplayInfo>(*display);
    CompressDisplayInfo(*kept, fixed, nullptr, out.data(), &length);
    auto back = std::make_unique<stEntryDisplayInfo>();
    if (ExpandDisplayInfo(out.data(), length, fixed, back.get()) != 0) std::abort();
    if (std::memcmp(back.get(), kept.get(), sizeof *back) != 0) std::abort();
}

void attachmentPart(const uint8_t* data, size_t size) {
    // The part's data after its header, at most the part's room.
    const size_t room = entryform::kAttachmentBytes - entryform::kHeaderBytes;
    if (size > room + 1) size = room + 1;
    auto part = std::make_unique<stEntryAttachmentInfo>();
    std::memset(part.get(), 0, sizeof *part);
    std::memcpy(part->stream, data, size < room ? size : room);
    const uint16_t length = uint16_t(entryform::kHeaderBytes + size);
    std::unique_ptr<NBAttachmentList> list;
    if (AttachmentsFromPart(*part, length, &list) != 0 || !list) return;
    // What was read streams back as the bytes it was read from.
    stEntryFixedInfo fixed;
    fixed.Clear();
    auto again = std::make_unique<stEntryAttachmentInfo>();
    uint16_t againLength = 0;
    if (StreamAttachmentsToPart(list.get(), fixed, again.get(), &againLength) != 0) std::abort();
    const size_t consumed = againLength - entryform::kHeaderBytes - 1u;
    if (consumed > size || std::memcmp(again->stream, part->stream, consumed) != 0) std::abort();
}

void addressRecord(const uint8_t* data, size_t size) {
    if (size > addrfmt::kMaxStored) size = addrfmt::kMaxStored;
    // A database without files: the customisation's own refresh fails, and
    // it starts empty.
    fuzzsupport::Silence();
    static NBDatabase db(nullptr, nullptr);
    std::vector<unsigned char> stored(data, data + size);
    CVAddressCustomization c(db);
    if (c.streamFromBuffer(stored.data(), uint16_t(size)) != 0) return;
    std::vector<unsigned char> out(addrfmt::kMaxStored);
    unsigned short used = 0;
    if (c.streamIntoBuffer(out.data(), uint16_t(out.size()), &used) != 0) return;
    CVAddressCustomization again(db);
    if (again.streamFromBuffer(out.data(), used) != 0) std::abort();
    std::vector<unsigned char> back(addrfmt::kMaxStored);
    unsigned short usedBack = 0;
    if (again.streamIntoBuffer(back.data(), uint16_t(back.size()), &usedBack) != 0) std::abort();
    if (usedBack != used || std::memcmp(back.data(), out.data(), used) != 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    constexpr int kReaders = 3;
    switch (data[0] % kReaders) {
    case 0: displayPart(data + 1, size - 1); break;
    case 1: attachmentPart(data + 1, size - 1); break;
    case 2: addressRecord(data + 1, size - 1); break;
    }
    return 0;
}
