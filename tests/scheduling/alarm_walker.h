// What the alarm-file tests share: alarms made for a test, and a walker that
// reads the file's bytes on its own (not through the alarm file's code) and
// checks that every list is a list and no record is in two of them.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/scheduling/alrmfile.h"
#include "db/storage/coder.h"
#include "tests/storage/storage_testutil.h"

namespace alarmtest {

using storagetest::Bytes;

constexpr int64_t kRecordsAt = 8644;
constexpr int64_t kRecordSize = 127;
constexpr int kUsers = 720;

// A date and its minute of the day.
constexpr un_date_time at(unsigned y, unsigned m, unsigned d, unsigned minute) {
    return un_date_time::Make(y, m, d, minute);
}

inline int32_t i32At(const Bytes& b, int64_t at) {
    return static_cast<int32_t>(uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) |
                                (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24));
}

// An alarm of the entry ringing at `ring`, pending, with a scrambled text.
inline stAlarmFileEntry makeAlarm(int32_t entry, un_date_time ring,
                                  st_cyc_time rule = st_cyc_time::Make(kAlarmOneTimeKind, 0, 0),
                                  un_date_time upper = un_date_time(0), const char* text = "Call back") {
    stAlarmFileEntry a;
    a.ring = ring;
    a.initialRing = ring;
    a.rule = rule;
    a.upperBound = upper;
    a.entry = entry;
    a.SetState(eAlarmPending);
    std::strncpy(reinterpret_cast<char*>(a.name), "Supervisor", stAlarmFileEntry::kNameSize - 1);
    std::strncpy(reinterpret_cast<char*>(a.text), text, stAlarmFileEntry::kTextSize - 1);
    Encipher(a.text, stAlarmFileEntry::kTextSize);
    return a;
}

// A weekly rule on the given weekdays (bit 0 Sunday).
inline st_cyc_time weekly(unsigned days) { return st_cyc_time::Make(0, 0, days); }

struct Walk {
    bool ok = true;
    std::string problem;           // the first thing found wrong
    int32_t records = 0;           // whole records in the file
    std::map<int, std::vector<int32_t>> lists; // user -> records, head first (non-empty only)
    std::vector<int32_t> freeList;
    std::set<int32_t> inNoList;
    int staleBackLinks = 0;

    // The entry numbers of a user's list, head first.
    std::vector<int32_t> entries(const Bytes& file, int user) const {
        std::vector<int32_t> out;
        auto it = lists.find(user);
        if (it == lists.end()) return out;
        for (int32_t r : it->second) out.push_back(i32At(file, kRecordsAt + kRecordSize * r + 20));
        return out;
    }
};

// Walks every list of the file. With strict set, a previous link that does not
// name the record before it is a fault too; without, such links are counted
// (a workstation that died in a change may leave one behind).
inline Walk walkAlarmFile(const Bytes& file, bool strict = true) {
    Walk w;
    auto fail = [&w](const std::string& what) {
        if (w.ok) w.problem = what;
        w.ok = false;
    };
    if (file.size() < static_cast<size_t>(kRecordsAt)) {
        fail("file shorter than its fixed part");
        return w;
    }
    if ((file.size() - kRecordsAt) % kRecordSize != 0) fail("a partial record at the end");
    w.records = static_cast<int32_t>((file.size() - kRecordsAt) / kRecordSize);
    std::vector<int> owner(static_cast<size_t>(w.records), -2); // -2 none, -1 free, else user
    auto next = [&](int32_t r) { return i32At(file, kRecordsAt + kRecordSize * r); };
    auto prev = [&](int32_t r) { return i32At(file, kRecordsAt + kRecordSize * r + 4); };
    auto walkList = [&](int32_t head, int who, std::vector<int32_t>* out) {
        int32_t before = -1;
        for (int32_t r = head; r != -1; r = next(r)) {
            if (r < 0 || r >= w.records) {
                fail("list " + std::to_string(who) + " names record " + std::to_string(r));
                return;
            }
            if (owner[r] != -2) {
                fail("record " + std::to_string(r) + " is in list " + std::to_string(owner[r]) +
                     " and in list " + std::to_string(who));
                return;
            }
            owner[r] = who;
            out->push_back(r);
            if (prev(r) != before) {
                ++w.staleBackLinks;
                if (strict)
                    fail("record " + std::to_string(r) + " of list " + std::to_string(who) +
                         " has previous link " + std::to_string(prev(r)));
            }
            before = r;
        }
    };
    walkList(i32At(file, 0), -1, &w.freeList);
    for (int u = 0; u < kUsers; ++u) {
        std::vector<int32_t> list;
        walkList(i32At(file, 4 + 12 * u + 8), u, &list);
        if (!list.empty()) w.lists[u] = list;
    }
    for (int32_t r = 0; r < w.records; ++r)
        if (owner[r] == -2) w.inNoList.insert(r);
    return w;
}

} // namespace alarmtest
