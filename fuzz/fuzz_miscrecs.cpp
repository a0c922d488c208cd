// Damaged bodies of the custom-field table, of record-number tables and of the
// schedule-for rights. The first byte picks the record, the next two give the
// size of the caller's buffer, the rest is stored as the record's body; the
// record is then read through its class and written back. Every result must be
// a code, never a crash or a read or write past a buffer, and a table read
// whole must write back equal.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/database/proxy.h"
#include "db/storage/miscrecs.h"
#include "db/storage/recmgr.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/kalert.h"

namespace {

class SilentSink : public kernel::AlertSink {
public:
    int Show(const std::string&, const std::string*, unsigned style) override {
        return kernel::CautiousAnswer(style);
    }
};

constexpr int32_t kRecNumTable = 19;

// A store with records 1..28 (15 the rights, 19 a record-number table, 28 the
// custom fields), made once per process.
eRecTypes recordType(int32_t i) {
    return i == CVScheduleRightsRecord::kRecNo ? 2041
           : i == kRecNumTable                 ? 2021
           : i == CVCustomFieldTable::kRecNo   ? 3002
                                               : 2040;
}

void customFields(NBDatabase& db) {
    CVCustomFieldTable t(db);
    unsigned short got = 0;
    CVError rc = t.Read(eLockNone, &got);
    char label[CVCustomFieldTable::kLabelBytes];
    unsigned char fields[CVCustomFieldTable::kEntryFieldsBytes];
    for (short g = -1; g <= CVCustomFieldTable::kGroups; ++g) {
        for (short f = -1; f <= CVCustomFieldTable::kFields; ++f) {
            if (t.GetLabel(g, f, label) == 0 && std::strlen(label) >= sizeof label) __builtin_trap();
        }
        t.Validate(g, fields, sizeof fields);
    }
    if (rc != 0 || got == 0) return;
    // Read whole: written back and read again, the table is the same.
    std::vector<unsigned char> before(t.Table(), t.Table() + CVCustomFieldTable::kTableBytes);
    if (t.Lock(eLockUpdate, 1) || t.Write()) return;
    CVCustomFieldTable back(db);
    if (back.Read(eLockNone, &got) != 0 ||
        std::memcmp(back.Table(), before.data(), before.size()) != 0)
        __builtin_trap();
}

void recNumTable(NBDatabase& db, unsigned short bytes) {
    // The caller's buffer, with guard numbers behind it.
    unsigned short count = static_cast<unsigned short>(bytes / 4);
    std::vector<int32_t> buf(size_t(count) + 4, 0x5EEDF00D);
    CVRecNumTableRecord t(db);
    unsigned short got = 0;
    CVError rc = t.Read(kRecNumTable, buf.data(), static_cast<unsigned short>(count * 4), eLockNone, &got);
    for (size_t i = count; i < buf.size(); ++i)
        if (buf[i] != 0x5EEDF00D) __builtin_trap();
    if (rc == 0 && got > count * 4) __builtin_trap();
}

void rights(NBDatabase& db, unsigned short member) {
    short m = static_cast<short>(member % 760); // some outside the matrix
    CVWhoCanUserSchedule col(db, m);
    CVWhoCanScheduleUser row(db, m);
    for (short i = -1; i <= CVScheduleRightsRecord::kMembers; i += 37) {
        col.CanSchedule(i);
        row.CanSchedule(i);
    }
    if (col.Status() || row.Status()) return;
    row.SetCanSchedule(static_cast<short>(member % 720), 0);
    row.Write();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SilentSink sink;
    kernel::SetAlertSink(&sink);
    static fuzzsupport::ScratchRecordStore store("fuzz_miscrecs", CVCustomFieldTable::kRecNo, recordType);
    if (!store.ok || size < 3) return 0;
    const uint8_t which = data[0] % 3;
    const unsigned short param = static_cast<unsigned short>(data[1] | (data[2] << 8));
    size_t bodySize = size - 3;
    if (bodySize > NBRecordMgr::kMaxBody) bodySize = NBRecordMgr::kMaxBody;
    const uint8_t* body = data + 3;
    NBDatabase& db = store.db;
    switch (which) {
    case 0:
        if (store.put(CVCustomFieldTable::kRecNo, body, bodySize)) customFields(db);
        break;
    case 1:
        if (store.put(kRecNumTable, body, bodySize)) recNumTable(db, param % 4000);
        break;
    default:
        if (store.put(CVScheduleRightsRecord::kRecNo, body, bodySize)) rights(db, param);
        break;
    }
    return 0;
}
