// A workstation dies in the middle of an alarm-file change: a child is cut off
// at each write of the operation in turn (no write after it reaches the file,
// and the child ends at once), then the file is checked from its bytes: every
// list is a list, no record is in two lists, every alarm is as it was before
// the operation or as it is after, and the file works on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/scheduling/alrmfile.h"
#include "platform/kernel/kfault.h"
#include "tests/scheduling/alarm_walker.h"
#include "tests/support/testsupport.h"

namespace {

using alarmtest::at;
using alarmtest::Bytes;
using alarmtest::makeAlarm;
using alarmtest::weekly;
using storagetest::fileBytes;


constexpr int kCut = 3; // the child's status when it was cut off

// The disk-full question a cut write raises is where the workstation dies.
class DieAtTheAlert : public kernel::AlertSink {
public:
    int Show(const std::string&, const std::string*, unsigned) override { ::_exit(kCut); }
};

// Every alarm of every list: user -> entry -> its bytes without the links.
using Alarms = std::map<int, std::map<int32_t, Bytes>>;

std::optional<Alarms> alarmsOf(const std::string& path, alarmtest::Walk* walk) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    Bytes b = fileBytes(path);
    *walk = alarmtest::walkAlarmFile(b, false);
    Alarms out;
    for (const auto& [u, records] : walk->lists)
        for (int32_t r : records) {
            auto rec = b.begin() + 8644 + 127 * r;
            out[u][alarmtest::i32At(b, 8644 + 127 * r + 20)] = Bytes(rec + 8, rec + 127);
        }
    return out;
}

using Step = std::function<CVError(CVAlarmFile&)>;

class AlarmCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(1994, 6, 15, 10, 0);
        db.SetFullPath(dir.file("org.gfl").c_str());
        path = dir.file("org.alr");
    }

    // User 0: entries 1-4, entry 3 weekly; user 1: entries 11-13, 11 and 12
    // long past; two free records.
    void makeBase() {
        CVAlarmFile f(db);
        auto add = [&f](short u, const stAlarmFileEntry& a) { ASSERT_EQ(f.AddAlarm(u, &a, nullptr), 0); };
        for (int32_t e = 1; e <= 4; ++e)
            add(0, e == 3 ? makeAlarm(e, at(1994, 6, 15, 540), weekly(0x08), at(2099, 12, 31, 1440))
                          : makeAlarm(e, at(1994, 6, 16, 600 + e)));
        add(1, makeAlarm(11, at(1994, 6, 1, 600)));
        add(1, makeAlarm(12, at(1994, 6, 3, 600), weekly(0x20), at(2099, 12, 31, 1440)));
        add(1, makeAlarm(13, at(1994, 6, 20, 600)));
        add(2, makeAlarm(21, at(1994, 6, 20, 0)));
        add(2, makeAlarm(22, at(1994, 6, 20, 0)));
        ASSERT_EQ(f.DeleteUser(2), 0);
    }

    // The directory as it was: the base file, or no file at all.
    void restore(const std::optional<Bytes>& base) {
        for (auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(e.path());
        if (!base) return;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(base->data()), static_cast<std::streamsize>(base->size()));
    }

    void crashAtEveryWrite(const std::vector<Step>& steps, bool withFile = true) {
        std::optional<Bytes> base;
        if (withFile) {
            makeBase();
            base = fileBytes(path);
        }
        // What a reader may find: the state before any step, or after each.
        std::vector<std::optional<Alarms>> allowed;
        restore(base);
        alarmtest::Walk w;
        allowed.push_back(alarmsOf(path, &w));
        {
            CVAlarmFile f(db);
            for (const Step& step : steps) {
                ASSERT_EQ(step(f), 0);
                allowed.push_back(alarmsOf(path, &w));
            }
        }
        ASSERT_NE(allowed.front(), allowed.back()) << "the operation changes nothing";

        int cuts = 0;
        for (int n = 0; n < 200; ++n) {
            SCOPED_TRACE(testing::Message() << "cut after " << n << " writes");
            restore(base);
            cvtest::Workstation child([&](cvtest::Workstation&) {
                DieAtTheAlert die;
                kernel::SetAlertSink(&die);
                kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, -1, n);
                CVAlarmFile f(db);
                for (const Step& step : steps)
                    if (step(f)) break;
                // The fault still armed with writes to skip: the cut never came.
                return kernel::TakeFault(kernel::FaultOp::Write) ? kCut : 0;
            });
            int status = child.join();
            ASSERT_TRUE(status == 0 || status == kCut) << status;

            alarmtest::Walk walk;
            std::optional<Alarms> found = alarmsOf(path, &walk);
            if (found) {
                ASSERT_TRUE(walk.ok) << walk.problem;
                EXPECT_LE(walk.inNoList.size(), 1u); // at most the record in flight
            }
            expectEachAlarmOldOrNew(found, allowed);
            checkItWorksOn();
            if (status == 0) break;
            ++cuts;
        }
        EXPECT_GT(cuts, 0);
    }

    // Every alarm found is as it stands in one of the allowed states, and
    // every alarm that is in all of them is found.
    static void expectEachAlarmOldOrNew(const std::optional<Alarms>& found,
                                        const std::vector<std::optional<Alarms>>& allowed) {
        if (!found) {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), std::nullopt), allowed.end());
            return;
        }
        auto in = [](const std::optional<Alarms>& s, int u, int32_t e) -> const Bytes* {
            if (!s) return nullptr;
            auto user = s->find(u);
            if (user == s->end()) return nullptr;
            auto alarm = user->second.find(e);
            return alarm == user->second.end() ? nullptr : &alarm->second;
        };
        for (const auto& [u, alarms] : *found)
            for (const auto& [e, bytes] : alarms) {
                bool known = false;
                for (const auto& s : allowed)
                    if (const Bytes* b = in(s, u, e)) known |= *b == bytes;
                EXPECT_TRUE(known) << "user " << u << " entry " << e << " is neither old nor new";
            }
        for (const auto& s : allowed) {
            if (!s) continue;
            for (const auto& [u, alarms] : *s)
                for (const auto& [e, bytes] : alarms) {
                    bool everywhere = true;
                    for (const auto& t : allowed) everywhere &= in(t, u, e) != nullptr;
                    if (everywhere) {
                        EXPECT_NE(in(found, u, e), nullptr) << "user " << u << " lost entry " << e;
                    }
                }
        }
    }

    // The file takes new changes: every list emptied from its tail (each
    // record found through its previous link, stale or not), then one alarm
    // each.
    void checkItWorksOn() {
        CVAlarmFile f(db);
        alarmtest::Walk before;
        std::optional<Alarms> found = alarmsOf(path, &before);
        for (short u : {0, 1, 2, 3}) {
            std::vector<int32_t> list = found ? before.entries(fileBytes(path), u) : std::vector<int32_t>{};
            for (auto e = list.rbegin(); e != list.rend(); ++e) EXPECT_EQ(f.DeleteAlarm(u, *e), 0);
            EXPECT_EQ(f.DeleteUser(u), 0);
            stAlarmFileEntry a = makeAlarm(900 + u, at(1994, 7, 1, 0));
            EXPECT_EQ(f.AddAlarm(u, &a, nullptr), 0);
        }
        alarmtest::Walk walk;
        found = alarmsOf(path, &walk);
        ASSERT_TRUE(found.has_value());
        ASSERT_TRUE(walk.ok) << walk.problem;
        for (short u : {0, 1, 2, 3}) EXPECT_EQ(walk.entries(fileBytes(path), u), std::vector<int32_t>{900 + u});
        EXPECT_LE(walk.inNoList.size(), 1u);
    }

    cvtest::TempDir dir;
    cvtest::ManualClock clock;
    cvtest::ScriptedAlertSink sink;
    CVFileSpec db;
    std::string path;
};

Step addStep(short user, int32_t entry) {
    return [user, entry](CVAlarmFile& f) {
        stAlarmFileEntry a = makeAlarm(entry, at(1994, 6, 25, 480));
        return f.AddAlarm(user, &a, nullptr);
    };
}

TEST_F(AlarmCrashTest, AddingFromTheFreeList) { crashAtEveryWrite({addStep(0, 5)}); }

TEST_F(AlarmCrashTest, AddingUntilTheFileGrows) {
    crashAtEveryWrite({addStep(1, 14), addStep(1, 15), addStep(1, 16)});
}

TEST_F(AlarmCrashTest, TheFirstAddMakingTheFile) { crashAtEveryWrite({addStep(3, 30)}, false); }

TEST_F(AlarmCrashTest, DeletingTheHeadTheMiddleAndTheTail) {
    for (int32_t e : {4, 2, 1}) {
        SCOPED_TRACE(e);
        crashAtEveryWrite({[e](CVAlarmFile& f) { return f.DeleteAlarm(0, e); }});
    }
}

TEST_F(AlarmCrashTest, Snoozing) {
    crashAtEveryWrite({[](CVAlarmFile& f) { return f.SnoozeAlarm(1, 12, 1500); }});
}

TEST_F(AlarmCrashTest, EndingMovesOrRemoves) {
    crashAtEveryWrite({[](CVAlarmFile& f) { return f.EndAlarm(0, 3, 0, 101); }});
    crashAtEveryWrite({[](CVAlarmFile& f) { return f.EndAlarm(1, 13, 1, 101); }});
}

TEST_F(AlarmCrashTest, PurgingAndDeletingAUser) {
    crashAtEveryWrite({[](CVAlarmFile& f) { return f.PurgeAlarmsBeforeDateTime(1, at(1994, 6, 14, 600)); }});
    crashAtEveryWrite({[](CVAlarmFile& f) { return f.DeleteUser(0); }});
}

} // namespace
