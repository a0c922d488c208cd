// Damaged old databases through the translator's entry and record phases. A
// small version 1 or address-book database is built by the tests' writer;
// the input then either replaces one of its four converted files or patches
// bytes of it: byte 0 bit 0 the variant, bits 1-2 the file (entry fixed and
// heap, general fixed and heap), bit 3 replace (else patch); patches are
// {16-bit offset, byte}. Every result must be a code, never a crash or a
// read or write past a buffer, and the old files are never changed.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/translator/oldwriter.h"
#include "translator/xlengine.h"

namespace {

using namespace xltest;

struct OldFiles {
    Bytes files[4];
};

OldFiles Build(bool v10) {
    OldFiles o;
    HeapWriter heap;
    std::vector<OldEntry> es(3);
    es[0].display = DisplayPart(v10 ? kV10Display : kCVABDisplay, 1, 1);
    es[0].text = TextPart("hello");
    es[0].alarm = 600;
    es[1].type = 3;
    es[1].display = DisplayPart(v10 ? kV10Display : kCVABDisplay, 2, 2);
    es[1].displayCoded = true;
    es[1].heapEnciphered = true;
    es[2].status = 2;
    std::vector<Bytes> recs;
    for (OldEntry& e : es) recs.push_back(EntryRecord(e, v10 ? kV10Entry : 128, heap));
    o.files[0] = FixedFile(3, uint16_t(v10 ? kV10Entry : 128), recs);
    o.files[1] = heap.bytes();
    HeapWriter gheap;
    std::vector<Bytes> slots;
    const uint16_t types[] = {2001, 2004, 2005, 2007, 2022, 2023, 2028, 2033, 2034, 2035, 2036, 2038, 2998, 3003, 4000};
    for (uint32_t n = 1; n <= 50; ++n) {
        Bytes s(12, 0);
        nble::Put16(s.data(), n % 11 == 0 ? 2 : 261);
        nble::Put16(s.data() + 10, types[n % std::size(types)]);
        Bytes body(40 + 13 * n, uint8_t(n));
        const uint32_t pos = gheap.add(body, n % 3 == 0, n % 4 == 0);
        nble::Put32(s.data() + 2, n % 11 == 0 ? n + 11 : pos);
        nble::Put16(s.data() + 6, uint16_t(body.size()));
        slots.push_back(s);
    }
    o.files[2] = FixedFile(v10 ? 1 : 2, 12, slots, 11);
    o.files[3] = gheap.bytes();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const OldFiles fixtures[2] = {Build(false), Build(true)};
    fuzzsupport::Silence();
    if (size < 1) return 0;
    const bool v10 = data[0] & 1;
    const int which = (data[0] >> 1) & 3;
    OldFiles o = fixtures[v10 ? 1 : 0];
    Bytes& f = o.files[which];
    if (data[0] & 8) {
        f.assign(data + 1, data + size);
    } else {
        for (size_t i = 1; i + 2 < size && !f.empty(); i += 3)
            f[(size_t(data[i]) | (size_t(data[i + 1]) << 8)) % f.size()] = data[i + 2];
    }
    const std::string base = fuzzsupport::ScratchBase("old");
    const std::string newBase = fuzzsupport::ScratchBase("new");
    const char* exts[4] = {".efl", ".evl", v10 ? ".mfl" : ".gfl", v10 ? ".mvl" : ".gvl"};
    for (int i = 0; i < 4; ++i) WriteFile(base + exts[i], o.files[i]);
    {
        std::unique_ptr<xlate::CVTranslateEngine> e;
        if (v10)
            e = std::make_unique<xlate::CVTranslateV10>(base, newBase, nullptr);
        else
            e = std::make_unique<xlate::CVTranslateCVAB>(base, newBase, nullptr);
        if (e->allocateBuffer() == 0) {
            (void)e->translateEntries();
            (void)e->translateMiscRecords();
        }
        e->deleteNewFiles();
    }
    for (int i = 0; i < 4; ++i)
        if (ReadFile(base + exts[i]) != o.files[i]) __builtin_trap(); // the old files are only read
    return 0;
}
