// What the tests of the walk over recurring entries and of the visible
// entries of an index share: a workstation's database with the general
// store (the fixed records and the index headers), the page maps, the entry
// sets and the recurring-entry table; indexes of any number; recurring
// entries made at random with their bounds and deleted occurrences, and what
// a plain oracle says of them: their valid occurrences day by day, keyed as
// the index keys them.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/scheduling/cycwalk.h"
#include "db/storage/indexes.h"
#include "db/storage/pagemap.h"
#include "db/views/access.h"
#include "tests/scheduling/cyc_support.h"

namespace walktest {

using cyctest::D;
using cyctest::kQs;
using cyctest::kWs;

// A workstation with every store the walk and the indexes need.
struct WalkDesk : cyctest::Desk {
    CVError OpenAll(const std::string& base, bool create) {
        CVError rc = Open(base, create);
        CVFileSpec spec(base.c_str());
        if (!rc && create) {
            for (int32_t rec = 31; rec <= 48 && !rc; ++rec) {
                int32_t got = -1;
                rc = store().AllocRec(nbindex::kHeaderRecType, eLockNone, &got);
                if (!rc && got != rec) rc = cverr::kWrongState;
            }
            if (!rc) rc = db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone);
            if (!rc) rc = db.GetBitStrRecMgr().Create(spec, CVFile::kShareDenyNone);
        } else if (!rc) {
            rc = db.GetPageMapRecMgr().Open(spec, CVFile::kShareDenyNone);
            if (!rc) rc = db.GetBitStrRecMgr().Open(spec, CVFile::kShareDenyNone);
        }
        return rc;
    }
    NBCycWalk& walk() { return *db.GetCycWalk(); }
    // Index n of the database, its header written when create is set.
    std::unique_ptr<NBIndexMgrBase> Index(int n, bool create) {
        std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(db, n);
        if (idx && create) {
            EXPECT_EQ(idx->createIndex(), 0);
        }
        return idx;
    }
};

// A new database in a temporary directory opened by one workstation, the
// clock fixed: what the tests with other workstations start from.
struct NewWalkDatabase {
    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink alerts;
    cvtest::TempDir dir;
    std::string base = dir.file("org");
    WalkDesk desk;
    NewWalkDatabase() {
        clock.set(1994, 6, 15, 9, 0);
        EXPECT_EQ(desk.OpenAll(base, true), 0);
    }
};

// One recurring entry as the oracle knows it.
struct Recurring {
    short slot;
    diskInfo info; // as added (the occurrence of the table moves on)
    un_date_time lower, upper; // as stored
    std::set<uint32_t> deleted;
};

// A slot of random type, time, length, priority, notice and name for the
// entry `record`.
inline diskInfo RandomSlot(std::mt19937& rng, int32_t record) {
    const unsigned types[] = {0, 0, 1, 1, 3, 4, 5, 6};
    const unsigned type = types[rng() % 8];
    const unsigned minute = type == 0 ? 60 * (rng() % 24) + 15 * (rng() % 4) : un_date_time::kNoTime;
    uint32_t sort = 0;
    if (type == 0) sort = rng() % 3 ? ((15u * (1 + rng() % 16)) << 1 | 1) : ((1 + rng() % 3) << 1);
    if (type == 3) sort = static_cast<uint32_t>(int32_t(int16_t(rng() % 7)));
    const unsigned priority = type == 1 && rng() % 3 ? rng() % 4 : 255;
    diskInfo d = cyctest::Slot(cyctest::RandomRule(rng), D(1994, 6, 1, minute), record, type, priority, sort,
                               int16_t(4 * (rng() % 3)));
    const char* names[] = {"ADAMS", "ADAMS", "BAKER", "Cole", "DE"};
    d.SetNameText(names[rng() % 5]);
    return d;
}

// Adds `n` random recurring entries (records first, first + 1, ...) with
// random bounds around the summer of 1994 and a few deleted occurrences.
inline std::vector<Recurring> AddRandomRecurring(WalkDesk& desk, std::mt19937& rng, int n, int32_t first) {
    std::vector<Recurring> out;
    for (int i = 0; i < n; ++i) {
        Recurring r;
        r.info = RandomSlot(rng, first + i);
        r.lower = rng() % 3 ? D(1994, 1 + rng() % 8, 1 + rng() % 28) : CVDate::BegOfTime;
        r.upper = rng() % 3 ? D(1994, 7 + rng() % 6, 1 + rng() % 28) : D(2099, 12, 31);
        if (r.upper.DatePart() < r.lower.DatePart()) std::swap(r.upper, r.lower);
        EXPECT_EQ(desk.bounds().SetLowerBound(nullptr, &r.lower, kWs, kQs), 0);
        EXPECT_EQ(desk.bounds().SetUpperBound(nullptr, &r.upper, kWs, kQs), 0);
        r.slot = cyctest::Add(desk, r.info);
        if (r.slot < 0) return out;
        const st_cyc_time rule = r.info.Rule();
        int none = 0;
        for (int h = int(rng() % 4); h > 0 && !none; --h) {
            const un_date_time gone = D(1994, 6 + rng() % 3, 1 + rng() % 28);
            if (!cyctest::RuleDate(rule, gone)) continue;
            EXPECT_EQ(desk.table().AddHole(r.slot, &gone, &none, kWs, kQs), 0);
            r.deleted.insert(gone.DatePart());
        }
        // An entry without an occurrence left is deleted, as its owner does.
        if (none) {
            EXPECT_EQ(desk.table().DeleteCycInfo(r.slot, 0), 0);
            continue;
        }
        r.info = *desk.table().Slot(r.slot);
        // The bounds as the index placed them on occurrences.
        r.lower = desk.bounds().GetLowerBound(&r.info);
        r.upper = desk.bounds().GetUpperBound(&r.info);
        out.push_back(r);
    }
    return out;
}

// A key of the index's class.
inline std::unique_ptr<NBAbstractDateKey> DateKey(const NBIndexMgrBase& idx) {
    std::unique_ptr<NBKey> k = idx.NewIndexKey();
    auto* d = dynamic_cast<NBAbstractDateKey*>(k.get());
    if (d) k.release();
    return std::unique_ptr<NBAbstractDateKey>(d);
}

// The key of the entry's occurrence on `date` (its time kept).
inline NBKey OccurrenceKey(const NBIndexMgrBase& idx, diskInfo slot, un_date_time date) {
    un_date_time at = slot.Occurrence();
    at.SetDateOf(date);
    slot.SetOccurrence(at);
    std::unique_ptr<NBAbstractDateKey> k = DateKey(idx);
    k->BuildFromCyc(slot);
    return *k;
}

// An item of a merged walk: its key and entry.
struct Item {
    NBKey key;
    int32_t record;
    bool occurrence;
};

inline bool Before(const Item& a, const Item& b) { return a.key.Compare(b.key) < 0; }

inline std::string Describe(const Item& it) {
    std::string s = it.occurrence ? "occ " : "item ";
    s += std::to_string(it.record) + " ";
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < it.key.CurLength(); ++i) {
        s += hex[it.key.Bytes()[i] >> 4];
        s += hex[it.key.Bytes()[i] & 15];
    }
    return s;
}

// Every valid occurrence from `from` to `to` of the recurring entries that
// belong in the index (visible ones when a set is given), keyed.
inline std::vector<Item> OracleOccurrences(NBIndexMgrBase& idx, const std::vector<Recurring>& entries,
                                           un_date_time from, un_date_time to) {
    std::vector<Item> out;
    for (const Recurring& r : entries) {
        if (!idx.IsInIndex(r.info)) continue;
        for (uint32_t day : cyctest::Oracle(r.info.Rule(), from, to, r.lower, r.upper, r.deleted))
            out.push_back({OccurrenceKey(idx, r.info, un_date_time(day)), r.info.RecordNumber(), true});
    }
    return out;
}

} // namespace walktest
