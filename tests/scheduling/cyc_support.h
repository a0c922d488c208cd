// What the tests of the recurring-entry table, its occurrences and its bounds
// index share: a workstation's database whose general store holds the fixed
// records of a new database, a listener that can show a selected date, slots
// built field by field, and the valid occurrences of an entry worked out day
// by day from the recurrence dates alone.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/recmgr.h"
#include "tests/database/whocat_support.h"
#include "tests/support/testlistener.h"
#include "tests/support/testsupport.h"

namespace cyctest {

constexpr eCalWeekStart kWs = eWeekStartSunday;
constexpr short kQs = 101;

inline un_date_time D(unsigned y, unsigned m, unsigned d, unsigned minute = un_date_time::kNoTime) {
    return un_date_time::Make(y, m, d, minute);
}

// Every Monday.
const st_cyc_time kWeeklyMonday = st_cyc_time::Make(0, 0, 1 << 1);

// The Monday n weeks after 1994-06-20, at the minute given.
inline un_date_time Monday(int n, unsigned minute = 600) {
    return CVDate::FromDayNumber(CVDate::DayNumber(D(1994, 6, 20)) + 7 * n, minute);
}

// Answers the selected date when one is set.
class Listener : public cvtest::TestListener {
public:
    short GetSelectedDate(un_date_time* date) override {
        if (!selected.value) return 0;
        *date = selected;
        return 1;
    }
    un_date_time selected;
};

// One workstation: its database object on the files of `base`.
struct Desk {
    CVErrorMgr errors;
    Listener listener;
    NBDatabase db{&errors, &listener};

    // Creates the general store with the fixed records of a new database and
    // an empty table and bounds index, or opens them and loads the table.
    CVError Open(const std::string& base, bool create) {
        CVFileSpec spec(base.c_str());
        if (!create) {
            CVError rc = store().Open(&spec, CVFile::kShareDenyNone);
            return rc ? rc : table().Load();
        }
        CVError rc = store().Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID);
        for (int32_t rec = 1; rec <= 30 && !rc; ++rec) {
            int32_t got = -1;
            rc = store().AllocRec(wctest::FixedRecordType(rec), eLockNone, &got);
            if (!rc && got != rec) rc = cverr::kWrongState;
        }
        return rc ? rc : table().Create();
    }
    NBRecordMgr& store() { return db.GetRecordMgr(); }
    NBCycTable& table() { return *db.GetCycTable(); }
    NBCycBndsIndex& bounds() { return table().Bounds(); }
};

// A slot: rule, occurrence, entry record, type and priority, sort value and
// advance notice.
inline diskInfo Slot(st_cyc_time rule, un_date_time occurrence, int32_t record, unsigned type = 0,
                     unsigned priority = 255, uint32_t sortValue = 0, int16_t notice = 0) {
    diskInfo d;
    d.SetRule(rule);
    d.SetTypeAndPriority(type, priority);
    d.SetOccurrence(occurrence);
    d.SetRecordNumber(record);
    d.SetSortValue(sortValue);
    d.SetAdvanceNotice(notice);
    d.ClearBoundsLocation();
    return d;
}

// Adds the slot to the desk's table; the slot number (-1 on failure).
inline short Add(Desk& desk, const diskInfo& slot, int keepSort = 0) {
    NBCycInfo info(&desk.table());
    info.CopyDiskInfo(const_cast<diskInfo*>(&slot), 0);
    short n = -1;
    EXPECT_EQ(desk.table().AddCycInfo(&info, &n, kWs, kQs, keepSort), 0);
    return n;
}

// A recurrence rule of a kind (0 to 4) with random fields.
inline st_cyc_time RandomRule(std::mt19937& rng) {
    const unsigned kind = rng() % 5;
    switch (kind) {
    case 0:
        return st_cyc_time::Make(0, 0, 1 + rng() % 127);
    case 1:
        return st_cyc_time::Make(1, rng() % 2, 1 + rng() % 127);
    case 2:
    case 3:
        if (rng() % 2) return st_cyc_time::Make(kind, 0, rng() % 4 == 0 ? 99 : 1 + rng() % 31);
        return st_cyc_time::Make(kind, 1 + rng() % 7, rng() % 4 == 0 ? 99 : 1 + rng() % 5);
    default:
        if (rng() % 2) return st_cyc_time::Make(4, 1 + rng() % 12, 1 + rng() % 28);
        return st_cyc_time::Make(4, (1 + rng() % 12) | ((1 + rng() % 5) << 4), 1 + rng() % 7);
    }
}

// Whether the rule has an occurrence on the date.
inline bool RuleDate(const st_cyc_time& rule, un_date_time date) {
    return CVDate::NextCycDate(eBumpForward, 0, 1, &rule, &date, kQs, kWs).DatePart() == date.DatePart();
}

// The valid occurrences of a rule between from and to, day by day: rule
// dates within the bounds that are not among the deleted dates.
inline std::vector<uint32_t> Oracle(const st_cyc_time& rule, un_date_time from, un_date_time to,
                                    un_date_time lower, un_date_time upper,
                                    const std::set<uint32_t>& deleted) {
    std::vector<uint32_t> out;
    for (long n = CVDate::DayNumber(from); n <= CVDate::DayNumber(to); ++n) {
        const un_date_time d = CVDate::FromDayNumber(n, 0);
        if (d.DatePart() < lower.DatePart() || d.DatePart() > upper.DatePart()) continue;
        if (RuleDate(rule, d) && !deleted.count(d.DatePart())) out.push_back(d.DatePart());
    }
    return out;
}

// The stored table's slots, straight from the store (none when it cannot be
// read).
inline std::vector<diskInfo> StoredSlots(NBRecordMgr& store) {
    std::vector<unsigned char> body(65535);
    unsigned short got = 0;
    std::vector<diskInfo> out;
    if (store.ReadRec(NBCycTable::kRecNo, body.data(), 0, 0, eLockNone, &got, uint16_t(body.size())) || got < 12)
        return out;
    for (unsigned at = 12; at + 26 <= got; at += 26) {
        diskInfo d;
        std::memcpy(d.bytes, body.data() + at, 26);
        out.push_back(d);
    }
    return out;
}

// The stored bounds index: its header and page images, straight from the
// store.
struct StoredBounds {
    CVError rc = 0;
    stCycBndsHeader header;
    std::vector<std::vector<unsigned char>> pages;

    // The item a slot names, if it is live.
    bool Item(const diskInfo& slot, NBCycBnds* item) {
        if (!slot.HasBoundsItem() || slot.BoundsPage() >= pages.size()) return false;
        NBCycBndsPage pg(pages[slot.BoundsPage()].data(), header.pages[slot.BoundsPage()]);
        if (!pg.IsItemOffset(slot.BoundsOffset()) || pg.Item(slot.BoundsOffset()).IsDead()) return false;
        *item = pg.Item(slot.BoundsOffset());
        return true;
    }
    std::vector<NBCycBnds> Holes(const diskInfo& slot) {
        NBCycBndsPage pg(pages[slot.BoundsPage()].data(), header.pages[slot.BoundsPage()]);
        return pg.Holes(slot.BoundsOffset());
    }
};

inline StoredBounds ReadStoredBounds(NBRecordMgr& store) {
    StoredBounds b;
    unsigned char raw[stCycBndsHeader::kSize];
    unsigned short got = 0;
    b.rc = store.ReadRec(NBCycBndsIndex::kHeaderRecNo, raw, 0, sizeof raw, eLockNone, &got, sizeof raw, true);
    if (!b.rc && got != sizeof raw) b.rc = cverr::kDamaged208;
    if (b.rc) return b;
    b.header = stCycBndsHeader::Decode(raw);
    b.rc = b.header.Check();
    for (unsigned i = 0; i < b.header.pageCount && !b.rc; ++i) {
        std::vector<unsigned char> page(NBCycBndsPage::kBytes);
        b.rc = store.ReadRec(b.header.pages[i].record, page.data(), 0, uint16_t(page.size()), eLockNone, &got,
                             uint16_t(page.size()), true);
        b.pages.push_back(page);
    }
    return b;
}

// What must hold of the stored table and bounds index at any time: both
// readable, every used slot naming a live item of its own, and (unless
// orphans are allowed, as after a workstation died) no live item that no
// slot names. Empty when all is well, else what is wrong.
inline std::string CheckStored(NBRecordMgr& store, bool allowOrphans) {
    StoredBounds b = ReadStoredBounds(store);
    if (b.rc) return "bounds index unreadable: " + std::to_string(b.rc);
    const std::vector<diskInfo> slots = StoredSlots(store);
    std::set<std::pair<unsigned, int>> named;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].IsFree()) continue;
        NBCycBnds item;
        if (!b.Item(slots[i], &item)) return "slot " + std::to_string(i) + " names no item";
        if (!named.insert({slots[i].BoundsPage(), slots[i].BoundsOffset()}).second)
            return "slot " + std::to_string(i) + " shares its item";
        std::vector<NBCycBnds> holes;
        NBCycBndsPage pg(b.pages[slots[i].BoundsPage()].data(), b.header.pages[slots[i].BoundsPage()]);
        if (pg.ExactHoles(slots[i].BoundsOffset(), &holes)) return "slot " + std::to_string(i) + " holes outside";
    }
    if (!allowOrphans)
        for (unsigned p = 0; p < b.pages.size(); ++p) {
            NBCycBndsPage pg(b.pages[p].data(), b.header.pages[p]);
            for (int off = 0; pg.IsItemOffset(off); off += 8)
                if (!pg.Item(off).IsDead() && !named.count({p, off}))
                    return "orphan item at page " + std::to_string(p) + " offset " + std::to_string(off);
        }
    return "";
}

} // namespace cyctest
