// What the fuzz targets of stored files share: an alert sink that answers
// every question the cautious way without showing it, and scratch files that
// hold the fuzzer's bytes.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "db/database/db.h"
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

// A database object whose general-record store lives in scratch files of
// this process, with records 1..count allocated, record i of type typeOf(i).
// Made once per target; ok tells whether the store could be made.
struct ScratchRecordStore {
    template <typename TypeOf>
    ScratchRecordStore(const char* name, int32_t count, TypeOf typeOf)
        : base(ScratchBase(name)), db(&errors, nullptr) {
        CVFileSpec spec(base.c_str());
        removeFiles();
        ok = db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6) == 0;
        for (int32_t i = 1; ok && i <= count; ++i) {
            int32_t rec = -1;
            ok = db.GetRecordMgr().AllocRec(typeOf(i), eLockNone, &rec) == 0 && rec == i;
        }
    }
    ~ScratchRecordStore() {
        db.GetRecordMgr().Close();
        removeFiles();
    }
    bool put(int32_t rec, const uint8_t* data, size_t size) { return PutBody(db.GetRecordMgr(), rec, data, size); }
    void removeFiles() {
        std::remove((base + ".gfl").c_str());
        std::remove((base + ".gvl").c_str());
    }

    std::string base;
    CVErrorMgr errors;
    NBDatabase db;
    bool ok = false;
};

} // namespace fuzzsupport
