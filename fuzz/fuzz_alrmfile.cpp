// Damaged alarm files worked on. The input is a short script of operations
// and the start of an alarm file:
//   byte 0      bits 0-4 the number of operations, bit 7 the file exactly as
//               given (else the headers of users 4..719 are filled in empty)
//   4 bytes     per operation: what, user, entry, a parameter
//   the rest    the file header, the headers of users 0..3, then records
// Every result must be a code, never a crash, an endless walk of a list or a
// read past a buffer, and no lock may be left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/scheduling/alrmfile.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kGiven = 4 + 4 * 12; // file header and users 0..3

std::vector<uint8_t> fileImage(const uint8_t* data, size_t size, bool asGiven) {
    std::vector<uint8_t> file(data, data + size);
    if (asGiven) return file;
    std::vector<uint8_t> fixed(static_cast<size_t>(CVAlarmFile::kRecordsAt), 0xFF);
    for (short u = 0; u < CVAlarmFile::kUsers; ++u)
        stAlarmFileUserHeader{}.Encode(fixed.data() + CVAlarmFile::userHeaderOffset(u));
    for (size_t i = 0; i < size && i < kGiven; ++i) fixed[i] = data[i];
    if (size > kGiven) fixed.insert(fixed.end(), data + kGiven, data + size);
    return fixed;
}

short userOf(uint8_t b) { return b >= 0xF0 ? static_cast<short>(b * 3) : static_cast<short>(b % 4); }

un_date_time ringOf(uint8_t b) {
    return un_date_time::Make(1994, 6, 1 + b % 28, (b * 7u) % 1441);
}

void run(CVAlarmFile*& f, const CVFileSpec& db, const uint8_t* op) {
    short user = userOf(op[1]);
    int32_t entry = op[2];
    uint8_t p = op[3];
    stAlarmFileEntry out;
    un_date_time next;
    switch (op[0] % 12) {
    case 0: {
        stAlarmFileEntry a;
        a.entry = entry;
        a.ring = ringOf(p);
        a.initialRing = ringOf(static_cast<uint8_t>(p + 1));
        a.rule = st_cyc_time::Make(p % 6, (p >> 3) & 1, op[2] | 1);
        a.upperBound = un_date_time::Make(1994 + p % 3, 12, 31, 1440);
        a.SetState(2 + p % 4);
        int changed = 0;
        f->AddAlarm(user, &a, &changed);
        break;
    }
    case 1: f->DeleteAlarm(user, entry); break;
    case 2: f->DeleteUser(user); break;
    case 3: f->EndAlarm(user, entry, p & 1, 101); break;
    case 4: f->SnoozeAlarm(user, entry, static_cast<short>(p * 13)); break;
    case 5: f->SetNewRingDateTime(user, entry, ringOf(p)); break;
    case 6: f->FetchAlarm(user, entry, &out); break;
    case 7: f->FetchUncertainAlarm(user, &out); break;
    case 8: f->GetNextRingInfo(user, &out); break;
    case 9: f->PurgeAlarmsBeforeDateTime(user, ringOf(p)); break;
    case 10: f->Rescan(user, &next); break;
    default:
        delete f;
        f = new CVAlarmFile(db);
        break;
    }
    // A lock left behind would hang the next operation: stop here instead.
    if (f->LocksHeld() != 0 || f->HeaderLockHeld() || f->UserLockHeld() != -1) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    static const std::string base = fuzzsupport::ScratchBase("fuzz_alrmfile");
    static const std::string path = base + ".alr";
    size_t ops = size ? data[0] & 0x1F : 0;
    bool asGiven = size && (data[0] & 0x80);
    size_t start = size ? 1 + 4 * ops : 0;
    if (start > size) {
        ops = (size - 1) / 4;
        start = 1 + 4 * ops;
    }
    std::vector<uint8_t> file = fileImage(data + start, size - start, asGiven);
    fuzzsupport::WriteFile(path, file.data(), file.size());
    CVFileSpec db((base + ".gfl").c_str());
    CVAlarmFile* f = new CVAlarmFile(db);
    for (size_t i = 0; i < ops; ++i) run(f, db, data + 1 + 4 * i);
    delete f;
    std::remove(path.c_str());
    return 0;
}
