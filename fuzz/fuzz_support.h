// What the fuzz targets of stored files share: an alert sink that answers
// every question the cautious way without showing it, and scratch files that
// hold the fuzzer's bytes.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "db/storage/recmgr.h"
#include "platform/kernel/kalert.h"

namespace fuzzsupport {

class SilentSink : public kernel::AlertSink {
public:
    int Show(const std::string&, const std::string*, unsigned style) override {
        return kernel::CautiousAnswer(style);
    }
};

// Installs one silent sink for the whole run.
inline void Silence() {
    static SilentSink sink;
    kernel::SetAlertSink(&sink);
}

// A scratch base name of this process in /tmp (no extension).
inline std::string ScratchBase(const char* name) {
    return "/tmp/" + std::string(name) + "_" + std::to_string(::getpid());
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// Writes size bytes as the body of general record rec, straight through the
// store, and lets go of the record; false when the store refused.
inline bool PutBody(NBRecordMgr& store, int32_t rec, const uint8_t* data, size_t size) {
    if (store.LockRec(rec, eLockUpdate, 1)) return false;
    unsigned short written = 0;
    CVError rc = store.WriteRec(rec, data, 0, static_cast<unsigned short>(size), 1, eLockNone, &written);
    if (store.HowLockedRec(rec) >= 2) store.LockRec(rec, eLockUpdate, 0);
    return rc == 0;
}

} // namespace fuzzsupport
