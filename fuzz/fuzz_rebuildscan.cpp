// Damaged general-record heaps for the rebuild's first two scans. A real
// database's heap is made once per process; the input patches and cuts it
// (a script of {offset, length, bytes} patches, then an optional cut), and
// the two scans run over it into work files. Every result must be a code,
// never a crash or a read past a buffer; a scan that succeeds leaves every
// active slot's file complete, and no work file outlives its object.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/database/whocatmgr.h"
#include "db/exchange/rebuildfiles.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/testlistener.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Seed {
    Seed() {
        config = fuzzsupport::UseScratchConfig("fuzzrebuildconfig");
        base = fuzzsupport::ScratchBase("fuzzrebuilddb");
        work = fuzzsupport::ScratchBase("fuzzrebuildwork");
        std::filesystem::create_directories(work);
        {
            CVErrorMgr errors;
            cvtest::TestListener listener;
            NBDatabase db(&errors, &listener);
            ok = fuzzsupport::MakeCarlaBrunoAndSales(db, base);
            db.Close();
        }
        std::ifstream in(base + ".gvl", std::ios::binary);
        heap.assign(std::istreambuf_iterator<char>(in), {});
        ok = ok && heap.size() > NBVarLenFileMgr::kHeaderSize;
        for (const char* ext : {".gfl", ".efl", ".evl", ".ewl", ".bfl", ".bvl", ".pfl", ".pvl", ".jnl", ".BKT", ".alr"})
            std::remove((base + ext).c_str());
    }
    std::string config, base, work;
    Bytes heap;
    bool ok = false;
};

Seed& seed() {
    static Seed s;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Seed& s = seed();
    if (!s.ok) return 0;
    Bytes b = s.heap;
    size_t i = 0;
    // Patches: 3 bytes of offset (scaled over the file), 1 of length, then the bytes.
    while (i + 4 <= size && size - i > 4) {
        const size_t at = (size_t(data[i]) | size_t(data[i + 1]) << 8 | size_t(data[i + 2]) << 16) % b.size();
        size_t n = data[i + 3];
        i += 4;
        n = std::min({n, size - i, b.size() - at});
        std::copy(data + i, data + i + n, b.begin() + long(at));
        i += n;
    }
    if (i < size && data[i] & 1) b.resize(b.size() * data[i] / 256);
    {
        std::ofstream out(s.base + ".gvl", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    {
        NBVarLenFileMgr heap;
        CVFileSpec spec((s.base + ".gvl").c_str());
        if (heap.Open(&spec, CVFile::kShareExclusive) == 0) {
            CVErrorMgr errors;
            NBRebuildWorkFiles files(s.work, &errors);
            NBTempFile scratch;
            stRebuildUsers users;
            stRebuildWhoCatFound found;
            CVError rc = RebuildScanUsers(heap, nullptr, scratch, &users);
            if (rc == 0) rc = activateFoundUsers(files, users);
            if (rc == 0) rc = outputWhoSNamesData(files, users);
            if (rc == 0) rc = RebuildScanWhoCat(heap, nullptr, files, &found);
            if (rc == 0) rc = outputBogusWhoCatInfo(files, found.shared);
            if (rc == 0) {
                files.suspendAll();
                for (short slot = 0; slot < 720; ++slot) {
                    if (!files.Active(slot)) continue;
                    NBExportImportFile reader(nullptr, xport::kGlobalSlots, xport::kEntrySlots);
                    if (reader.OpenFile(files.FileName(slot).c_str(), CVFile::kShareDenyNone)) std::abort();
                    for (int16_t id : {eXportSWhoNames, eXportSCatNames, eXportPCatNames, eXportSWhoGroupNames})
                        if (!reader.findSection(eXportGlobalTable, id)) std::abort();
                    reader.CloseFile();
                }
            }
            heap.Close();
        }
    }
    std::remove((s.base + ".gvl").c_str());
    if (!std::filesystem::is_empty(s.work)) std::abort(); // a work file left behind
    return 0;
}
