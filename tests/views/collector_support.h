// What the collector tests share: a database of random entries of every type
// (recurring ones among them, with holes left by deleted entries), saved
// through SaveEntry, and an oracle of a view: the stored items of an index
// and the current occurrences of the recurring entries that belong in it,
// filtered entry by entry and sorted by key, written out here without the
// merged walk.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/entries/dispfail.h"
#include "db/scheduling/cyctable.h"
#include "db/views/collector.h"
#include "tests/entries/save_support.h"

namespace collecttest {

using namespace savetest;

// One row of a view: the key bytes (tie-breaker or occurrence suffix
// included) and the record.
struct Row {
    std::string key;
    int32_t record;
    bool occurrence;
    bool operator==(const Row& o) const { return key == o.key && record == o.record; }
};

inline std::string bytesOf(const NBKey& k) {
    return std::string(reinterpret_cast<const char*>(k.Bytes()), size_t(k.CurLength()));
}

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
    os << r.record << (r.occurrence ? "*" : "") << ":";
    for (unsigned char c : r.key) os << std::hex << int(c) << std::dec << ".";
    return os;
}

// The normal view's default filters, set as the host sets them.
inline void normalView(NBAccessMgr& a) {
    a.WhoFilter().kind = 4;
    a.CatFilter().kind = 2;
}

class CollectorFixture : public RandomEntriesFixture {
protected:
    CollectorFixture() : RandomEntriesFixture(19950310) {}

    un_date_time someDay() { return un_date_time::Make(1995, unsigned(3 + pick(3)), unsigned(1 + pick(28)), 0); }

    // A random entry of a random type, a third of the dated ones recurring.
    int32_t randomEntry() {
        static const short types[] = {0, 0, 1, 1, 3, 4, 5, 6, 7};
        const short type = types[pick(9)];
        CVError err = 0;
        const int32_t rec = saveNew(type, "entry " + std::to_string(pick(1000)), [&](NBEntry& e) {
            stEntryFixedInfo& f = *e.Fixed();
            un_date_time start = someDay();
            if ((type == eEntryNote || type == eEntryPeople || type == eEntryTask) && chance(20))
                start = un_date_time(un_date_time::kNoTime);
            else if (type == eEntrySchedule || type == eEntryPhoneCall)
                start.SetMinute(chance(15) ? un_date_time::kNoTime : unsigned(480 + 30 * pick(16)));
            f.startDateTime = start;
            if (type == eEntrySchedule) f.perType.sched.eventLen = stEventLen::Minutes(unsigned(30 * (1 + pick(4))));
            if (type == eEntryTask) f.perType.task.priority = uint8_t(chance(30) ? 255 : pick(10));
            if (type == eEntryExpense) f.perType.expense.done = uint8_t(chance(50));
            if (type == eEntryPhoneCall) f.perType.call.incoming = uint8_t(chance(50));
            f.advanceNotice = chance(30) ? uint16_t((unsigned(1 + pick(5)) << 2)) : 0;
            if ((type == eEntrySchedule || type == eEntryTask || type == eEntryNote) && EntryHasDate(start) &&
                chance(35)) {
                un_date_time to = start;
                CVDate::DateFwrd(&to, 20 + pick(60), 'D');
                recur(e, weekly(unsigned(1 + pick(127))), un_date_time(start.DatePart()), un_date_time(to.DatePart()));
            }
            if (type == eEntryPeople) {
                static const char* last[] = {"Adams", "Baker", "Clark", "Zorn"};
                EntrySetText(e.Display()->perType.people.lastName, last[pick(4)]);
            }
            stEntryBits& b = e.Display()->bits;
            for (short c : categories) WcSetBit(b.cat.sNames, unsigned(c), chance(30));
            for (short u : {kCarla, kBruno, kDora}) WcSetBit(b.who.sNames, unsigned(u), chance(40));
            if (type == eEntryMessage) {
                for (short u : {kBruno, kDora}) WcSetBit(b.mailTo, unsigned(u), chance(70));
                WcSetBit(b.holding, kCarla, true);
            }
        }, &err);
        EXPECT_GT(rec, 0) << "type " << type << " error " << err;
        return rec;
    }

    // n random entries, then every k-th of them deleted again.
    std::vector<int32_t> randomDatabase(int n, int k) {
        std::vector<int32_t> recs;
        for (int i = 0; i < n; ++i) recs.push_back(randomEntry());
        std::vector<int32_t> kept;
        for (size_t i = 0; i < recs.size(); ++i) {
            if (k && i % size_t(k) == 1)
                EXPECT_EQ(remove(recs[i]), 0);
            else
                kept.push_back(recs[i]);
        }
        return kept;
    }

    // The view of index `kind` by brute force: every stored item and every
    // current occurrence that belongs in the index, whose entry is in the
    // set and passes `keep`, sorted by key.
    // occurrences gives the dates a recurring entry shows on (its current
    // occurrence when none is given).
    std::vector<Row> oracle(int kind, NBEntrySet& set, const std::function<bool(const StoredEntry&)>& keep,
                            const std::function<std::vector<un_date_time>(const diskInfo&)>& occurrences = nullptr) {
        const auto entries = storedEntries(db());
        auto passes = [&](int32_t rec) {
            auto it = entries.find(rec);
            return it != entries.end() && set.IsMember(rec) && keep(it->second);
        };
        std::vector<std::pair<std::unique_ptr<NBKey>, Row>> keyed;
        auto index = NBMakeIndex(db(), kind);
        for (const auto& [bytes, rec] : indexItems(db(), kind)) {
            if (!passes(rec)) continue;
            auto k = index->NewIndexKey();
            k->BuildFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
            keyed.push_back({std::move(k), Row{bytes, rec, false}});
        }
        NBCycTable& table = *db().GetCycTable();
        if (index->HasCycEntries()) {
            for (unsigned s = 0; s < table.SlotCount(); ++s) {
                const diskInfo& slot = *table.Slot(s);
                if (slot.IsFree() || !index->IsInIndex(slot) || !passes(slot.RecordNumber())) continue;
                const std::vector<un_date_time> dates =
                    occurrences ? occurrences(slot) : std::vector<un_date_time>{slot.Occurrence()};
                for (un_date_time date : dates) {
                    diskInfo at = slot;
                    at.SetOccurrence(date);
                    auto k = index->NewIndexKey();
                    dynamic_cast<NBAbstractDateKey&>(*k).BuildFromCyc(at);
                    Row row{bytesOf(*k), slot.RecordNumber(), true};
                    keyed.push_back({std::move(k), row});
                }
            }
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first->Compare(*b.first) < 0; });
        std::vector<Row> out;
        for (auto& k : keyed) out.push_back(k.second);
        return out;
    }

    // The collector's walk from the first (or last) key to the end.
    std::vector<Row> walk(NBEntryCollector& c, bool forward, eEntryReadFlags flags = entryread::kFixed | entryread::kDisplay,
                          DisplayFailures* failures = nullptr) {
        DisplayFailures local;
        DisplayFailures& f = failures ? *failures : local;
        NBEntry e(&db(), entryread::kFixed | entryread::kDisplay, 0);
        auto key = c.WalkedIndex()->NewIndexKey();
        auto start = c.WalkedIndex()->NewIndexKey();
        if (forward)
            start->SetToMinValue();
        else
            start->SetToMaxValue();
        std::vector<Row> out;
        CVError err = 0;
        int32_t r = forward ? c.GetFirstEntry(&e, key.get(), *start, flags, f, &err)
                            : c.GetLastEntry(&e, key.get(), *start, flags, f, &err);
        while (r != -1 && out.size() < 5000) {
            out.push_back(Row{bytesOf(*key), r, key->IsOccurrence()});
            r = forward ? c.GetNextEntry(&e, key.get(), flags, f, &err) : c.GetPrevEntry(&e, key.get(), flags, f, &err);
        }
        EXPECT_EQ(err, 104);
        return out;
    }

    // Puts every recurring entry of the access set on its first occurrence
    // on or after the day (mode 1: its last on or before it), as a view does
    // when it takes the table.
    void recalculate(NBAccessMgr& access, un_date_time day, short mode = 0) {
        NBCycWalk& w = *db().GetCycWalk();
        w.SetAccessSet(&access);
        ASSERT_EQ(w.Recalculate(&day, mode, eWeekStartSunday, short(db().MasterInfo().QuarterStart()), 0,
                                NBCycWalk::kAllTypes),
                  0);
        w.SetAccessSet(nullptr);
    }

};

} // namespace collecttest
