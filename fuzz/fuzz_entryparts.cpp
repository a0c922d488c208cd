// Damaged entry parts as they come from the heap: the first byte picks the
// reader, the rest is the stored data. Every reader stays inside its buffers
// and either refuses the bytes or gives a part that stores and reads back as
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "db/entries/entrydisplay.h"
#include "db/entries/entryform.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    constexpr int kReaders = 1;
    switch (data[0] % kReaders) {
    case 0: displayPart(data + 1, size - 1); break;
    }
    return 0;
}
