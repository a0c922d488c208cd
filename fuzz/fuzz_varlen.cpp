// Damaged heap files: the bytes are a whole file. It is scanned for recovery
// and worked on as an owner would (reads, writes, allocations and frees at
// positions taken from the bytes). Every result must be a code, never a
// crash, an endless walk or a read past a buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/storage/varlen.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/kalert.h"

namespace {

class SilentSink : public kernel::AlertSink {
public:
    int Show(const std::string&, const std::string*, unsigned style) override {
        return kernel::CautiousAnswer(style);
    }
};

class AcceptAll : public NBVarLenScanFilter {
public:
    short AcceptData(const unsigned char* data, unsigned short length) override {
        unsigned sum = 0;
        for (unsigned i = 0; i < length; ++i) sum += data[i]; // touches every byte handed over
        return static_cast<short>(1 + (sum & 1));
    }
    short AcceptHeader() override { return 1; }
};

std::string scratchPath() {
    static std::string path = fuzzsupport::ScratchBase("fuzz_varlen") + ".gvl";
    return path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void scan(NBVarLenFileMgr& heap, bool wantFree) {
    static const NBVarLenScanFilter::stLength table[] = {
        {2028, 3072}, {2029, 4096}, {2037, 976}, {0, 8192}, {2001, 200}};
    AcceptAll filter;
    filter.lengths = table;
    filter.numLengths = 5;
    filter.wantFree = wantFree;
    if (heap.StartScan(nullptr)) return;
    std::vector<unsigned char> dst(65535);
    const int64_t limit = heap.FileLength() / 16 + 8;
    unsigned short got = 0;
    for (int64_t calls = 0;; ++calls) {
        if (calls > limit) std::abort(); // the scan must always move on
        CVError err = heap.NextRec(dst.data(), static_cast<unsigned short>(dst.size()), &got, &filter);
        if (err != 0 && err != 212 && err != 216) break;
    }
    heap.StopScan();
}

void work(NBVarLenFileMgr& heap, const uint8_t* data, size_t size) {
    heap.NumRecs();
    scan(heap, false);
    scan(heap, true);
    allocRecFlags plain;
    plain.kind = 2001;
    allocRecFlags packed = plain;
    packed.flags |= kVLenCompressible | kVLenEnciphered;
    std::vector<unsigned char> buf(4096);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i % 9 ? 0 : i);
    // Positions and lengths from the file's own bytes, as a damaged owner
    // record would hand them in.
    for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        int64_t pos = 1306 + 16 * int64_t(data[i] | (data[i + 1] << 8));
        unsigned short len = static_cast<unsigned short>((data[i + 2] | (data[i + 3] << 8)) % 4096);
        unsigned short got = 0, written = 0;
        int64_t moved = 0;
        const allocRecFlags& s = (data[i + 3] & 0x80) ? packed : plain;
        switch (data[i] % 4) {
        case 0: heap.ReadRec(pos, buf.data(), 0, len, s, &got); break;
        case 1: heap.WriteRec(pos, len, buf.data(), 0, len / 2, data[i + 1] & 1, &moved, s, &written); break;
        case 2: heap.FreeRec(pos); break;
        default: {
            int64_t fresh = -1;
            if (heap.AllocRec(len, s, &fresh) == 0) {
                heap.WriteRec(fresh, len, buf.data(), 0, len, 1, &moved, s, &written);
                heap.ReadRec(moved, buf.data(), 0, len, s, &got);
                if (data[i + 2] & 1) heap.FreeRec(moved);
            }
        }
        }
    }
    heap.NumRecs();
    scan(heap, true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SilentSink sink;
    kernel::SetAlertSink(&sink);
    if (size > 300000) return 0;
    const std::string path = scratchPath();
    writeFile(path, data, size);
    {
        CVFileSpec spec(path.c_str());
        NBVarLenFileMgr heap;
        if (heap.Open(&spec, CVFile::kShareDenyNone) == 0) work(heap, data, size);
    }
    std::remove(path.c_str());
    return 0;
}
