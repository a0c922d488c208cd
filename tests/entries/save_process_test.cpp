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
            for (int step = 0; step < kSteps; ++step) {
                const unsigned what = rng() % 10;
                const un_date_time day = un_date_time::Make(1995, 4, 1 + rng() % 28, 600 + 30 * (rng() % 8));
                auto fill = [&](NBEntry& e, const std::string& text) { randomMeeting(e, text, day, rng); };
                if (what < 4 || mine.empty()) {
                    const std::string id = "w" + std::to_string(w) + "e" + std::to_string(step);
                    const int32_t rec = saveRetrying(db, 0, [&](NBEntry& e) { fill(e, id + " v0"); });
                    if (rec <= 0) return 3;
                    mine[rec] = id;
                    out << "S " << id << " " << id << " v0\n";
                } else if (what < 8) {
                    auto it = mine.begin();
                    std::advance(it, long(rng() % mine.size()));
                    const std::string text = it->second + " v" + std::to_string(step);
                    if (saveRetrying(db, it->first, [&](NBEntry& e) { fill(e, text); }) != it->first) return 5;
                    out << "S " << it->second << " " << text << "\n";
                } else {
                    auto it = mine.begin();
                    std::advance(it, long(rng() % mine.size()));
                    const CVError rc = deleteRetrying(db, it->first);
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
    for (const auto& [rec, text] : survivors(db)) stored[text.substr(0, text.find(' '))] = text;
    EXPECT_EQ(stored, model);
    ASSERT_TRUE(db.GetCycTable()->Read(eLockNone, 1) == 0);
    EXPECT_TRUE(indexesAgree(db));
    EXPECT_TRUE(slotsAgree(db));
    EXPECT_TRUE(setsAgree(db));
    expectAlarmsAgree(db);
}

} // namespace
