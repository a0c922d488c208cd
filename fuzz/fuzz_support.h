// What the fuzz targets of stored files share: an alert sink that answers
// every question the cautious way without showing it, and scratch files that
// hold the fuzzer's bytes.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "db/database/db.h"
#include "db/database/dbfiles.h"
#include "db/database/dbinfo.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kalert.h"

namespace fuzzsupport {

// Reads n bytes of the input (zeros past its end).
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    void take(void* out, size_t n) {
        auto* o = static_cast<unsigned char*>(out);
        for (size_t i = 0; i < n; ++i) o[i] = at < size ? data[at++] : 0;
    }
    template <typename T>
    T get() {
        T v{};
        take(&v, sizeof v);
        return v;
    }
    size_t left() const { return size - at; }
    const char* rest() const { return reinterpret_cast<const char*>(data + at); }
};

// A text must end within room bytes.
inline void within(const char* buf, size_t room) {
    if (strnlen(buf, room) >= room) __builtin_trap();
}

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

// The scratch directory of this process: made at first use under $TMPDIR
// (the test command gives the fuzz targets of each build a directory of its
// own) or /tmp, under a name that no other process has had, and removed
// with everything in it when the process ends. Nobody else ever opens a file
// in it: not a fuzzer of another checkout, nor a later process given the
// same process id, nor one that finds what a fuzzer that died left behind.
class ScratchDirectory {
public:
    static const std::string& Path() {
        static ScratchDirectory dir;
        return dir.path_;
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

private:
    ScratchDirectory() {
        const char* tmp = std::getenv("TMPDIR");
        for (std::string parent : {std::string(tmp && *tmp ? tmp : "/tmp"), std::string("/tmp")}) {
            std::string pattern = parent + "/cvfuzz-XXXXXX";
            std::vector<char> buf(pattern.begin(), pattern.end());
            buf.push_back('\0');
            if (::mkdtemp(buf.data())) {
                path_ = buf.data();
                owner_ = ::getpid();
                return;
            }
        }
        // Shared names would make any finding meaningless: stop at once.
        std::fprintf(stderr, "fuzz target: no scratch directory could be made\n");
        std::abort();
    }
    ~ScratchDirectory() {
        if (owner_ != ::getpid()) return; // a forked child leaves it to its parent
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string path_;
    pid_t owner_ = 0;
};

// A scratch base name of this process (no extension, no dot: the stores put
// their own extensions on it).
inline std::string ScratchBase(const char* name) { return ScratchDirectory::Path() + "/" + name; }

using Bytes = std::vector<uint8_t>;

// A whole file's bytes (none when it cannot be read).
inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Removes every file of the database at base: its nine stores (in the order
// of dbfiles::kStoreExts, which the targets' inputs number them by), the word
// index's buckets, the alarms and the journal.
inline void RemoveDatabase(const std::string& base) {
    for (const char* ext : dbfiles::kStoreExts) std::remove((base + ext).c_str());
    for (const char* ext : {dbfiles::kBucketExt, dbfiles::kAlarmExt, dbfiles::kJournalExt})
        std::remove((base + ext).c_str());
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// An entry store's fixed-record file (.efl) holding the whole 128-byte
// records of `bytes` bytes of records, under a sound header.
inline void WriteEntryFixedFile(const std::string& path, const uint8_t* records, size_t bytes) {
    const size_t whole = bytes / 128;
    unsigned char header[20] = {3, 0, 128, 0, 0, 0, 8, 0};
    for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<unsigned char>(uint32_t(whole) >> (8 * i));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(header, 1, sizeof header, f);
    if (whole) std::fwrite(records, 1, whole * 128, f);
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

// Silences alerts and gives this process a configuration directory of its
// own (targets that make databases); its path.
inline std::string UseScratchConfig(const char* name) {
    Silence();
    std::string config = ScratchBase(name);
    std::filesystem::create_directories(config);
    ::setenv("CV_CONFIG_DIR", config.c_str(), 1);
    return config;
}

// A new entry of the type with the text, changed by fill, saved; its record
// number, or 0 when it could not be saved.
inline int32_t SaveNewEntry(NBDatabase& db, short type, const std::string& text, void (*fill)(NBEntry&) = nullptr) {
    NBEntry e(&db, entryread::kEdit, 1);
    if (e.Status() || e.InitializeForAdd(type, 0)) return 0;
    std::memset(e.Info()->FullText()->text, 0, text.size() + 1);
    std::memcpy(e.Info()->FullText()->text, text.data(), text.size());
    e.Fixed()->textLength = uint16_t(text.size() + 1);
    if (fill) fill(e);
    e.CheckForChanges();
    CVError rc = 0;
    const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
    return rc ? 0 : rec;
}

// Makes the database at base: membership checked, by Carla, with Bruno as
// a member; the object is left open. False when refused.
inline bool MakeCarlaAndBruno(NBDatabase& db, const std::string& base) {
    db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
    CVFileSpec spec(base.c_str());
    short member = -1;
    return db.CreateDB(&spec, "Carla", nullptr) == 0 && db.AddUserToDB("Bruno", "", &member, nullptr) == 0;
}

// MakeCarlaAndBruno, and a shared category "Sales" with the description.
inline bool MakeCarlaBrunoAndSales(NBDatabase& db, const std::string& base, const char* description = "") {
    unsigned short found = 0;
    CVError err = 0;
    return MakeCarlaAndBruno(db, base) && db.GetWhoCatMgr().AddWhoCat(wct::kSCatNames, "Sales", description,
                                                                      CVWhoCatMgr::kModeAdd, 0, &found, 0, 1, 0, 1,
                                                                      &err) >= 0;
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
