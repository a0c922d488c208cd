// Four workstations save, change and delete entries of the same members at
// once (the same attendees, so the same alarm lists; the same indexes, the
// recurring-entry table and the entry sets), retrying a save that could not
// have its locks. Afterwards every index, the recurring-entry table and the
// alarm lists agree with the entries that survive, and each entry reads back
// as its workstation last saved it. A deleted meeting leaves the message
// that tells its attendees it was cancelled.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "db/scheduling/alrmfile.h"
#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

class SaveWorkstations : public SaveFixture {};

// Each user's alarms of the entries, from the alarm file's lists: entry ->
// the users that hold one (each alarm of an entry counted).
std::map<int32_t, std::multiset<short>> alarmsByEntry(NBDatabase& db) {
    std::map<int32_t, std::multiset<short>> out;
    const auto bytes = entrytest::fileBytes(CVAlarmFile(db.GetFileSpec()).FileSpec().FullPath());
    if (bytes.size() < size_t(CVAlarmFile::kRecordsAt)) return out;
    for (short u = 0; u < CVAlarmFile::kUsers; ++u) {
        const auto h = stAlarmFileUserHeader::Decode(bytes.data() + CVAlarmFile::userHeaderOffset(u));
        for (int32_t r = h.firstAlarm, steps = 0; r >= 0 && steps < 100000; ++steps) {
            const size_t at = size_t(CVAlarmFile::alarmEntryOffset(r));
            if (at + stAlarmFileEntry::kSize > bytes.size()) break;
            const stAlarmFileEntry a = stAlarmFileEntry::Decode(bytes.data() + at);
            out[a.entry].insert(u);
            r = a.next;
        }
    }
    return out;
}

TEST_F(SaveWorkstations, FourSaveChangeAndDeleteAtOnce) {
    constexpr int kSteps = 100;
    const char* members[] = {"Carla", "Bruno", "Dora", "Supervisor"};
    std::vector<std::unique_ptr<cvtest::Workstation>> desks;
    for (int w = 0; w < 4; ++w) {
        const char* member = members[w];
        const std::string log = dir.file("log" + std::to_string(w));
        desks.push_back(std::make_unique<cvtest::Workstation>([this, w, member, log](cvtest::Workstation& ws) {
            Workstation other;
            if (other.Open(base, member)) return 1;
            NBDatabase& db = other.db();
            std::ofstream out(log);
            std::mt19937 rng(unsigned(w) * 7919u + 1);
            std::map<int32_t, std::string> mine; // record -> id of the entry
            ws.signal('o');
            ws.waitParent();
            // Saves what prepare makes of the entry (new for record 0), again
            // after a failure: a save that could not have its locks changed
            // nothing, and the host retries it.
            auto saved = [&](int32_t record, const std::function<void(NBEntry&)>& prepare) -> int32_t {
                CVError rc = 0;
                for (int attempt = 0; attempt < 50; ++attempt) {
                    NBEntry e(&db, entryread::kEdit, 1);
                    if (record) {
                        if (e.Read(record, entryread::kEdit, eEntryUpdate, 0, 1)) continue;
                        e.CopyIntoPrevious();
                    } else if (e.InitializeForAdd(eEntrySchedule, 0)) {
                        return -2;
                    }
                    prepare(e);
                    e.CheckForChanges();
                    const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
                    if (rec) return rec;
                }
                std::fprintf(stderr, "workstation %d: save keeps failing with %d\n", w, rc);
                return -1;
            };
            for (int step = 0; step < kSteps; ++step) {
                const unsigned what = rng() % 10;
                const un_date_time day = un_date_time::Make(1995, 4, 1 + rng() % 28, 600 + 30 * (rng() % 8));
                auto fill = [&](NBEntry& e, const std::string& text) {
                    stEntryFixedInfo& f = *e.Fixed();
                    std::strcpy(e.Info()->FullText()->text, text.c_str());
                    f.textLength = uint16_t(text.size() + 1);
                    f.startDateTime = day;
                    f.perType.sched.eventLen = stEventLen::Minutes(30);
                    f.alarmDateTime = un_date_time(day.DatePart() | (day.Minute() - 10));
                    for (short u : {kCarla, kBruno, kDora}) WcSetBit(e.Display()->bits.who.sNames, unsigned(u), rng() % 2);
                    if (rng() % 3 == 0) {
                        un_date_time last = day;
                        CVDate::DateFwrd(&last, 60, 'D');
                        f.cycRule = st_cyc_time::Make(0, 0, 1u << (rng() % 7));
                        f.lowerBound = un_date_time(day.DatePart());
                        f.upperBound = un_date_time(last.DatePart());
                    } else {
                        f.lowerBound = un_date_time(0);
                        f.upperBound = un_date_time(0);
                    }
                };
                if (what < 4 || mine.empty()) {
                    const std::string id = "w" + std::to_string(w) + "e" + std::to_string(step);
                    const int32_t rec = saved(0, [&](NBEntry& e) { fill(e, id + " v0"); });
                    if (rec <= 0) return 3;
                    mine[rec] = id;
                    out << "S " << id << " " << id << " v0\n";
                } else if (what < 8) {
                    auto it = mine.begin();
                    std::advance(it, long(rng() % mine.size()));
                    const std::string text = it->second + " v" + std::to_string(step);
                    if (saved(it->first, [&](NBEntry& e) { fill(e, text); }) != it->first) return 5;
                    out << "S " << it->second << " " << text << "\n";
                } else {
                    auto it = mine.begin();
                    std::advance(it, long(rng() % mine.size()));
                    CVError rc = -1;
                    for (int attempt = 0; rc && attempt < 50; ++attempt) {
                        NBEntry e(&db, entryread::kEdit, 1);
                        if (e.Read(it->first, entryread::kEdit, eEntryUpdate, 0, 1)) continue;
                        NBDeleteRequest r;
                        r.wholeSeries = 1;
                        r.removeEntry = 1;
                        r.deleteNotFinish = 1;
                        rc = e.Delete(&r);
                    }
                    if (rc) return 8;
                    out << "D " << it->second << "\n";
                    mine.erase(it);
                }
                out.flush();
            }
            return 0;
        }));
    }
    for (auto& d : desks) ASSERT_EQ(d->waitChild(), 'o');
    for (auto& d : desks) d->release();
    for (size_t w = 0; w < desks.size(); ++w) EXPECT_EQ(desks[w]->join(), 0) << "workstation " << w;

    // What each entry was last saved as.
    std::map<std::string, std::string> model;
    for (int w = 0; w < 4; ++w) {
        std::ifstream in(dir.file("log" + std::to_string(w)));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            std::string op, id;
            s >> op >> id;
            if (op == "S") {
                std::string text;
                std::getline(s, text);
                model[id] = text.substr(1);
            } else {
                model.erase(id);
            }
        }
    }
    // The files as a workstation opening them now finds them.
    Workstation after;
    ASSERT_EQ(after.Open(base, "Carla"), 0);
    NBDatabase& db = after.db();
    std::map<std::string, std::string> stored;
    std::map<int32_t, std::string> idOf;
    for (const auto& [rec, e] : storedEntries(db)) {
        // A deleted meeting leaves the notice that tells its attendees.
        if (e.fixed.flags & entryflag::kDeleted || e.fixed.type == eEntryMessage) continue;
        const std::string id = e.text.substr(0, e.text.find(' '));
        stored[id] = e.text;
        idOf[rec] = id;
    }
    EXPECT_EQ(stored, model);
    ASSERT_TRUE(db.GetCycTable()->Read(eLockNone, 1) == 0);
    EXPECT_TRUE(indexesAgree(db));
    EXPECT_TRUE(slotsAgree(db));
    EXPECT_TRUE(setsAgree(db));
    // Each attendee holds one alarm of each surviving entry, and nobody one
    // of an entry that is gone.
    const auto alarms = alarmsByEntry(db);
    for (const auto& [rec, users] : alarms) EXPECT_TRUE(idOf.count(rec)) << "an alarm of entry " << rec << ", gone";
    for (const auto& [rec, e] : storedEntries(db)) {
        if (e.fixed.flags & entryflag::kDeleted || e.fixed.type == eEntryMessage) continue;
        // The attendees (every member named), else the owner for personal
        // who items.
        std::multiset<short> want;
        for (short u = 0; u <= kDora; ++u)
            if (WcBit(e.display.bits.who.sNames, unsigned(u))) want.insert(u);
        const stEntryBits& b = e.display.bits;
        if (want.empty() && (b.who.pNames[0] || b.who.pNames[1] || b.who.pGroups[0])) want.insert(short(e.fixed.Owner()));
        const auto it = alarms.find(rec);
        EXPECT_EQ(it == alarms.end() ? std::multiset<short>() : it->second, want) << "entry " << rec;
    }
}

} // namespace
