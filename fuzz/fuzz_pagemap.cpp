// Damaged page maps: the bytes are one stored map, its 642-byte .pfl record
// and its whole .pvl heap file. Page IDs are read across every section, a
// list is applied in an update session, and the record is freed. Every
// result must be a code, never a crash or a read past a buffer; what an
// update session wrote must read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/storage/pagemap.h"
#include "fuzz/fuzz_stores.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + stIndexPageMapHdr::kSize) return 0;
    static SilentSink sink;
    kernel::SetAlertSink(&sink);
    const uint8_t flags = data[0];
    const std::string base = WriteStore("fuzz_pagemap", ".pfl", ".pvl", stIndexPageMapHdr::kSize,
                                        NBIndexPageMapRecMgr::kMaxRecs, data + 1, size - 1);
    {
        NBIndexPageMapRecMgr mgr;
        CVFileSpec spec(base.c_str());
        if (mgr.Open(spec, CVFile::kShareDenyNone) == 0) {
            NBIndexPageMap map(&mgr);
            if (map.BeginSession(1, 0) == 0) {
                uint16_t id = 0;
                for (int s = 0; s < kPageMapSections; ++s) {
                    map.GetPageID(s * kPageMapSectionItems + (flags * 37 + s * 131) % 8192, &id);
                    map.GetPageID(s * kPageMapSectionItems + 8191, &id);
                }
                map.EndSession();
            }
            // One pair goes the short way when its section is not in memory,
            // several the long way.
            const int n = flags & 1 ? 1 : 3;
            NBIndexPageMapUpdateList list(static_cast<uint16_t>(n));
            for (int k = 0; k < n; ++k)
                list.Add((uint32_t(flags) * 2063 + uint32_t(k) * 9001) % kPageMapEntries,
                         static_cast<uint16_t>(k + 1));
            stIndexPageMapHdr before;
            mgr.ReadRec(1, &before);
            NBIndexPageMap writer(&mgr);
            if (writer.BeginSession(1, 1) == 0 && writer.UpdateMap(list) == 0 &&
                writer.EndSession() == 0 && DistinctBlocks(before.sections, writer.Header().sections)) {
                NBIndexPageMap reader(&mgr);
                if (reader.BeginSession(1, 0)) std::abort();
                for (int k = 0; k < n; ++k) {
                    uint16_t got = 0;
                    // A later pair for the same entry wins.
                    uint16_t want = 0;
                    for (int j = 0; j < n; ++j)
                        if (list.pairs[j].record == list.pairs[k].record) want = list.pairs[j].pageID;
                    if (reader.GetPageID(static_cast<int32_t>(list.pairs[k].record), &got) == 0 &&
                        got != want)
                        std::abort();
                }
                reader.EndSession();
            }
            mgr.FreeRec(1);
        }
    }
    RemoveStore(base, ".pfl", ".pvl");
    return 0;
}
