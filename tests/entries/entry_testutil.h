// What the entry-store tests share: a database whose general, entry-set,
// page-map and entry stores are open on files of a temporary directory, and
// entries whose stored form passes every integrity check.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database/db.h"
#include "db/entries/attachment.h"
#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/storage/entryset.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kmemory.h"
#include "tests/support/testsupport.h"

namespace entrytest {

using Bytes = std::vector<unsigned char>;

// The database's stores on files named "db" in dir. General records 1 .. 48
// are in place for the index headers.
struct EntryDb {
    explicit EntryDb(const cvtest::TempDir& dir, bool create = true, bool defer = false) : db(&errors, nullptr) {
        spec.SetFullPath(dir.file("db").c_str());
        if (create) {
            EXPECT_EQ(db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6), 0);
            EXPECT_EQ(db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone), 0);
            EXPECT_EQ(db.GetBitStrRecMgr().Create(spec, CVFile::kShareDenyNone), 0);
            EXPECT_EQ(store().Create(spec, CVFile::kShareDenyNone), 0);
            for (int i = 1; i <= 48; ++i) {
                int32_t r = -1;
                EXPECT_EQ(db.GetRecordMgr().AllocRec(2005, eLockNone, &r), 0);
            }
        } else {
            EXPECT_EQ(db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone), 0);
            EXPECT_EQ(db.GetPageMapRecMgr().Open(spec, CVFile::kShareDenyNone), 0);
            EXPECT_EQ(db.GetBitStrRecMgr().Open(spec, CVFile::kShareDenyNone), 0);
            EXPECT_EQ(store().Open(spec, CVFile::kShareDenyNone), 0);
        }
        if (defer) db.SetFlushFlag(1);
    }
    ~EntryDb() {
        db.SetFlushFlag(0);
        db.Flush();
    }
    NBEntryRecMgr& store() { return db.GetEntryRecMgr(); }
    // Writes bytes over one of the files (closed for it) at offset.
    void patch(const cvtest::TempDir& dir, const char* file, long at, const std::vector<unsigned char>& bytes) {
        store().Close();
        std::fstream f(dir.file(file), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        f.close();
        EXPECT_EQ(store().Open(spec, CVFile::kShareDenyNone), 0);
    }

    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    NBDatabase db;
    CVFileSpec spec;
};

inline Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of a global memory block, which is freed; "<none>" for no block.
inline std::string handleText(kernel::MemHandle h) {
    if (!h) return "<none>";
    const char* p = static_cast<const char*>(kernel::GlobalLock(h));
    std::string s = p ? p : "";
    kernel::GlobalUnlock(h);
    kernel::GlobalFree(h);
    return s;
}

// Where entry record rec lies in the .efl file.
inline long fixedAt(int32_t rec) { return 20 + (rec - 1) * 128L; }

// The fixed record of entry rec as the file holds it.
inline stEntryFixedInfo storedFixed(const cvtest::TempDir& dir, int32_t rec) {
    stEntryFixedInfo f;
    const Bytes b = fileBytes(dir.file("db.efl"));
    std::memcpy(f.Bytes(), b.data() + fixedAt(rec), 128);
    return f;
}

// A text of n characters that does not repeat soon ("abc... 12 ...").
inline std::string textOf(size_t n, unsigned seed = 0) {
    std::string t;
    for (size_t i = 0; t.size() < n; ++i) t += char('a' + (i * 7 + seed) % 26);
    return t;
}

// Fills the image as a stored entry of the type would be: a text, the
// reserved words of a new entry, created and modified dates, no recurrence.
inline void makeValid(CVEntryInfoBase& info, int16_t type, const std::string& text) {
    stEntryFixedInfo& f = *info.Fixed();
    f.type = type;
    f.textLength = static_cast<uint16_t>(text.size() + 1);
    f.reserved46 = entryform::kNewReserved46;
    f.reserved48 = entryform::kNewReserved48;
    f.cycSlot = -1;
    f.createdDateTime = un_date_time::Make(1995, 4, 3, 600);
    f.modifiedDateTime = un_date_time::Make(1995, 4, 3, 601);
    f.startDateTime = un_date_time::Make(1995, 5, 6, 720);
    f.alarmDateTime = un_date_time(un_date_time::kNoTime);
    if (type == eEntryTask) {
        f.perType.task.priority = 255;
        f.perType.task.workStart = un_date_time(un_date_time::kNoTime);
    }
    if (info.FullText()) {
        std::memset(info.FullText()->text, 0, sizeof info.FullText()->text);
        std::memcpy(info.FullText()->text, text.data(), text.size());
    }
    if (info.Display()) {
        std::memset(info.Display()->text, 0, sizeof info.Display()->text);
        std::memcpy(info.Display()->text, text.data(), std::min<size_t>(text.size(), 1023));
    }
}

// A new entry of the type with the text, written with fixed, display and
// text (and attachments when the image holds them); its update lock is let go.
inline int32_t newEntry(EntryDb& e, CVEntryInfoBase& info, int16_t type, const std::string& text) {
    int32_t rec = -1;
    EXPECT_EQ(e.store().AllocRec(eEntryUpdate, &rec), 0);
    makeValid(info, type, text);
    EXPECT_EQ(e.store().WriteRec(rec, info, info.ReadFlags() & ~entryread::kLinks, eEntryNoLock), 0);
    return rec;
}

// An attachment with two texts and a block of n bytes.
inline NBAttachment* attachment(const char* name, size_t n, unsigned char fill) {
    auto* a = new NBAttachment;
    EXPECT_TRUE(NBAttachment::setString(a->text1, name));
    EXPECT_TRUE(NBAttachment::setString(a->text2, "c:\\docs"));
    a->word1 = 3;
    a->long1 = 77;
    Bytes data(n, fill);
    EXPECT_EQ(a->SetBlock(data.data(), uint16_t(n)), 0);
    return a;
}

} // namespace entrytest
