// Eight workstations, each a process, save, change, delete and read entries
// of the same members at once (the same attendees, so the same alarm lists;
// the same indexes, recurring-entry table and entry sets), and one of them
// dies at a random moment (killed after a write drawn at random). Then a
// workstation opening the files finds:
// - no operation failed with a damaged code on sound data (a record being
//   made reads as not there, one deleted as deleted);
// - no update lost: each entry holds the text its workstation last saved
//   (the dead one's operation in flight old or new, or not there at all);
// - every read returned a version some save wrote;
// - the indexes, slots, sets and alarm lists agree with the entries that
//   survive; every index and entry can be locked, and a further save,
//   change and delete work.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "db/cvdb.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

class EightWorkstations : public SaveFixture {};

// Codes that say that sound data was taken for damaged. (211 is also what a
// deleted entry reads as: it counts only where the entry is known to live.)
bool damagedCode(CVError rc) {
    return rc == cverr::kDamaged208 || rc == cverr::kDamaged209 || rc == cverr::kDamaged210 ||
           rc == cverr::kDamaged212 || rc == cverr::kDamaged214;
}

TEST_F(EightWorkstations, SaveChangeDeleteAndReadWhileOneDies) {
    constexpr int kDesks = 8;
    // CV_EIGHT_STEPS=n for more steps a desk; CV_EIGHT_SECONDS=s for a run
    // of at least s seconds (each desk goes on until then).
    static const int kSteps = std::getenv("CV_EIGHT_STEPS") ? std::atoi(std::getenv("CV_EIGHT_STEPS")) : 60;
    static const int kSeconds = std::getenv("CV_EIGHT_SECONDS") ? std::atoi(std::getenv("CV_EIGHT_SECONDS")) : 0;
    constexpr int kDying = kDesks - 1;
    const char* members[] = {"Carla", "Bruno", "Dora", "Supervisor"};
    std::mt19937 pick(20260);
    const long dieAfter = std::uniform_int_distribution<long>(100, 1000)(pick);
    db().Close();
    std::vector<std::unique_ptr<cvtest::Workstation>> desks;
    for (int w = 0; w < kDesks; ++w) {
        const char* member = members[w % 4];
        const std::string log = dir.file("log" + std::to_string(w));
        desks.push_back(std::make_unique<cvtest::Workstation>([this, w, member, log, dieAfter](cvtest::Workstation& ws) {
            Workstation other;
            if (other.Open(base, member)) return 1;
            NBDatabase& db = other.db();
            std::ofstream out(log);
            std::mt19937 rng(unsigned(w) * 7919u + 3);
            std::map<int32_t, std::string> mine; // record -> id of the entry
            ws.signal('o');
            ws.waitParent();
            if (w == kDying) kernel::KillAfterWrites(dieAfter);
            auto damaged = [&](const char* what, CVError rc) {
                const CVErrorInfo& where = CVDBErrorInfo();
                out << "X " << what << " " << rc << " (" << (where.sourceFile ? where.sourceFile : "") << ":"
                    << where.line << ")\n";
                out.flush();
            };
            // Damaged codes met on sound data (211 where the entry lives).
            auto seen = [&](const char* what, CVError rc) {
                const bool living = std::strncmp(what, "read for", 8) == 0;
                if (damagedCode(rc) || (living && rc == cverr::kDamaged211)) damaged(what, rc);
            };
            const auto began = std::chrono::steady_clock::now();
            auto goOn = [&](int step) {
                return step < kSteps || std::chrono::steady_clock::now() - began < std::chrono::seconds(kSeconds);
            };
            for (int step = 0; goOn(step); ++step) {
                const unsigned what = rng() % 16;
                const un_date_time day = un_date_time::Make(1995, 4, 1 + rng() % 28, 600 + 30 * (rng() % 8));
                auto fill = [&](NBEntry& e, const std::string& text) { randomMeeting(e, text, day, rng); };
                if (what < 7 || mine.empty()) {
                    const std::string id = "w" + std::to_string(w) + "e" + std::to_string(step);
                    const std::string text = id + " v0";
                    out << "P " << id << " " << text << "\n";
                    out.flush();
                    const int32_t rec = saveRetrying(db, 0, [&](NBEntry& e) { fill(e, text); }, seen);
                    if (rec <= 0) return 3;
                    mine[rec] = id;
                    out << "S " << id << " " << text << "\n";
                } else if (what < 13) {
                    auto it = mine.begin();
                    std::advance(it, long(rng() % mine.size()));
                    const std::string text = it->second + " v" + std::to_string(step);
                    out << "P " << it->second << " " << text << "\n";
                    out.flush();
                    if (saveRetrying(db, it->first, [&](NBEntry& e) { fill(e, text); }, seen) != it->first) return 5;
                    out << "S " << it->second << " " << text << "\n";
                } else {
                    auto it = mine.begin();
                    std::advance(it, long(rng() % mine.size()));
                    out << "Q " << it->second << "\n";
                    out.flush();
                    const CVError rc = deleteRetrying(db, it->first, seen);
                    if (rc) return 8;
                    out << "D " << it->second << "\n";
                    const int32_t gone = it->first;
                    const std::string goneId = it->second + " ";
                    mine.erase(it);
                    // Read again at once, it reads as deleted (unless
                    // another workstation's new entry has its record now).
                    NBEntry e(&db, entryread::kEdit, 0);
                    const CVError again = e.Read(gone, entryread::kEdit, eEntryNoLock, 0, 1);
                    if (again != cverr::kDamaged211 &&
                        (again != 0 || std::string(e.Info()->FullText()->text).rfind(goneId, 0) == 0))
                        damaged("read after one's own delete", again);
                }
                {
                    // Anybody's entry, without a lock: one some save wrote,
                    // or none.
                    const int32_t rec = int32_t(1 + rng() % unsigned(kDesks * std::max(kSteps, step + 1) / 2));
                    NBEntry e(&db, entryread::kEdit, 0);
                    const CVError rc = e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1);
                    if (damagedCode(rc) || (rc == cverr::kDamaged211 && mine.count(rec))) damaged("read", rc);
                    // (The text of an entry the member may not see is the
                    // engine's own.)
                    if (rc == 0 && e.Fixed()->type == eEntrySchedule &&
                        std::strcmp(e.Info()->FullText()->text, NBEntry::kNoViewingRights) != 0)
                        out << "R " << e.Info()->FullText()->text << "\n";
                }
                out.flush();
            }
            return 0;
        }));
    }
    for (auto& d : desks) ASSERT_EQ(d->waitChild(), 'o');
    for (auto& d : desks) d->release();
    for (int w = 0; w < kDesks; ++w) {
        const int status = desks[size_t(w)]->join();
        if (w == kDying)
            EXPECT_EQ(status, -1) << "the dying workstation did not die";
        else
            EXPECT_EQ(status, 0) << "workstation " << w;
    }

    // What each entry was last saved as; what the dying one had in flight;
    // every version written; every read; every damaged code met.
    std::map<std::string, std::string> model;
    std::map<std::string, std::set<std::string>> inFlight; // id -> versions it may hold ("" none)
    std::set<std::string> written, reads;
    int failures = 0;
    for (int w = 0; w < kDesks; ++w) {
        std::ifstream in(dir.file("log" + std::to_string(w)));
        std::string line, pendingId, pendingText;
        bool pending = false;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            std::string op, id;
            s >> op >> id;
            std::string rest;
            std::getline(s, rest);
            if (!rest.empty()) rest = rest.substr(1);
            if (op == "P" || op == "Q") {
                pending = true;
                pendingId = id;
                pendingText = op == "P" ? rest : "";
                if (op == "P") written.insert(rest);
            } else if (op == "S") {
                pending = false;
                model[id] = rest;
            } else if (op == "D") {
                pending = false;
                model.erase(id);
            } else if (op == "R") {
                reads.insert(id + (rest.empty() ? "" : " " + rest));
            } else if (op == "X") {
                ++failures;
                ADD_FAILURE() << "workstation " << w << ": " << line;
            }
        }
        if (pending && w == kDying) {
            auto& may = inFlight[pendingId];
            may.insert(model.count(pendingId) ? model[pendingId] : "");
            may.insert(pendingText);
        }
    }
    EXPECT_EQ(failures, 0) << "operations failed with a damaged code";
    for (const std::string& r : reads) EXPECT_TRUE(written.count(r)) << "a read no save wrote: " << r;

    // The files as a workstation opening them now finds them.
    Workstation after;
    ASSERT_EQ(after.Open(base, "Carla"), 0);
    NBDatabase& db = after.db();
    std::map<std::string, std::string> stored;
    const auto living = survivors(db);
    for (const auto& [rec, text] : living) stored[text.substr(0, text.find(' '))] = text;
    for (const auto& [id, may] : inFlight) {
        const std::string have = stored.count(id) ? stored[id] : "";
        EXPECT_TRUE(may.count(have)) << "the entry in flight, " << id << ", holds '" << have << "'";
        stored.erase(id);
        model.erase(id);
    }
    EXPECT_EQ(stored, model) << "an update lost";
    ASSERT_TRUE(db.GetCycTable()->Read(eLockNone, 1) == 0);
    EXPECT_TRUE(indexesAgree(db));
    EXPECT_TRUE(slotsAgree(db));
    EXPECT_TRUE(setsAgree(db));
    expectAlarmsAgree(db);
    stillWorks(db);
    std::printf("[eight workstations] %zu entries survive, %zu reads checked, the dying one after %ld writes\n",
                living.size(), reads.size(), dieAfter);
}

} // namespace
