// What the database object does with entries: the clean-up of old entries at
// open (which go, which stay, and that an entry another workstation holds
// neither blocks the open nor goes), and whether a date is an occurrence of
// a recurring entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "db/entries/entry.h"
#include "db/entries/entrydelete.h"
#include "db/entries/entrysets.h"
#include "db/storage/entryset.h"
#include "tests/database/db_support.h"
#include "tests/entries/save_support.h"

namespace {

using namespace dbtest;

un_date_time daysBefore(un_date_time day, long n) {
    CVDate::DateBack(&day, n, 'D');
    return day;
}

class DbEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(2024, 6, 1, 9, 0);
        Desk desk;
        ASSERT_EQ(create(desk.db, base, true, "Carla"), 0);
        desk.db.Close();
    }

    // A new entry of the type on the date, an open item or not, filled
    // further by `fill` and saved; then made a member of entry-set record 5
    // or not, as asked.
    int32_t save(NBDatabase& db, short type, un_date_time date, bool open, bool inSet5,
                 const std::function<void(NBEntry&)>& fill = nullptr) {
        NBEntry e(&db, entryread::kEdit, 1);
        EXPECT_EQ(e.InitializeForAdd(type, 0), 0);
        stEntryFixedInfo& f = *e.Fixed();
        f.startDateTime = date;
        if (type == eEntryMessage) f.createdDateTime = date;
        f.flags = static_cast<uint8_t>(open ? (f.flags | entryflag::kOpen) : (f.flags & ~entryflag::kOpen));
        const char text[] = "an old entry";
        std::memcpy(e.Info()->FullText()->text, text, sizeof text);
        f.textLength = sizeof text;
        if (fill) fill(e);
        e.CheckForChanges();
        CVError rc = 0;
        const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
        EXPECT_EQ(rc, 0);
        NBEntrySet items(db);
        EXPECT_EQ(items.ReadAll(entrysets::kOpenItems, 2), 0);
        EXPECT_EQ(items.SetMember(rec, inSet5 ? 1 : 0), 0);
        EXPECT_EQ(items.Write(), 0);
        return rec;
    }
    static bool memberOfSet5(NBDatabase& db, int32_t rec) {
        NBEntrySet items(db);
        return items.ReadAll(entrysets::kOpenItems, 0) == 0 && items.IsMember(rec);
    }
    static bool stored(NBDatabase& db, int32_t rec) {
        NBEntry e(&db, entryread::kFixed, 0);
        return e.Read(rec, entryread::kFixed, eEntryNoLock, 1, 1) == 0 &&
               !(e.Fixed()->flags & entryflag::kDeleted);
    }

    cvtest::ManualClock clock;
    Place place;
    std::string base = place.base();
    cvtest::ScriptedAlertSink sink;
};

TEST_F(DbEntriesTest, ScheduledEntriesAndPhoneLogsOlderThanSixtyDaysGo) {
    const un_date_time today = un_date_time::Make(2024, 6, 1, 9 * 60);
    struct Made {
        const char* what;
        int32_t rec;
        bool goes;
    };
    std::vector<Made> made;
    {
        Desk desk;
        ASSERT_EQ(open(desk.db, base, "Carla"), 0);
        NBDatabase& db = desk.db;
        made = {
            {"scheduled, 61 days", save(db, eEntrySchedule, daysBefore(today, 61), false, true), true},
            {"scheduled, 60 days", save(db, eEntrySchedule, daysBefore(today, 60), false, true), false},
            {"phone log, 90 days", save(db, eEntryPhoneCall, daysBefore(today, 90), false, true), true},
            {"task, 90 days", save(db, eEntryTask, daysBefore(today, 90), false, true), false},
            {"scheduled, 90 days, not in set 5", save(db, eEntrySchedule, daysBefore(today, 90), true, false),
             false},
            {"scheduled, yesterday", save(db, eEntrySchedule, daysBefore(today, 1), false, true), false},
            // Only its occurrences are dated: a series that began long ago
            // and goes on is no old entry.
            {"weekly series from 90 days back",
             save(db, eEntrySchedule, daysBefore(today, 90), false, true,
                  [&](NBEntry& e) {
                      stEntryFixedInfo& f = *e.Fixed();
                      f.perType.sched.eventLen = stEventLen::Minutes(30);
                      f.cycRule = st_cyc_time::Make(0, 0, 1 << 1); // Mondays
                      f.lowerBound = daysBefore(today, 90);
                      f.upperBound = daysBefore(today, -90);
                  }),
             false},
        };
        desk.db.Close();
    }
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    for (const Made& m : made) EXPECT_EQ(stored(desk.db, m.rec), !m.goes) << m.what;
    desk.db.Close();
}

// An old message goes from its sender's desk: the sender's copy goes, and
// the message itself only when nobody else holds it. Another old message
// right after one that went is not passed by.
TEST_F(DbEntriesTest, OldMessagesLeaveTheSendersDesk) {
    const un_date_time today = un_date_time::Make(2024, 6, 1, 9 * 60);
    constexpr short kSupervisor = 0, kCarla = 2;
    auto heldBy = [](std::initializer_list<short> holders) {
        return [holders](NBEntry& e) {
            EntrySetText(e.Display()->perType.message.subject, "minutes");
            for (short u : holders) {
                WcSetBit(e.Display()->bits.holding, unsigned(u), true);
                if (u != kCarla) WcSetBit(e.Display()->bits.mailTo, unsigned(u), true);
            }
        };
    };
    int32_t alone = 0, shared = 0;
    {
        Desk desk;
        ASSERT_EQ(open(desk.db, base, "Carla"), 0);
        alone = save(desk.db, eEntryMessage, daysBefore(today, 80), false, true, heldBy({kCarla}));
        shared = save(desk.db, eEntryMessage, daysBefore(today, 70), false, true, heldBy({kCarla, kSupervisor}));
        desk.db.Close();
    }
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    EXPECT_FALSE(stored(desk.db, alone));
    ASSERT_TRUE(stored(desk.db, shared));
    NBEntry e(&desk.db, entryread::kFixed | entryread::kDisplay, 0);
    ASSERT_EQ(e.Read(shared, entryread::kFixed | entryread::kDisplay, eEntryNoLock, 0, 1), 0);
    EXPECT_FALSE(WcBit(e.Display()->bits.holding, kCarla));
    EXPECT_TRUE(WcBit(e.Display()->bits.holding, kSupervisor));
    EXPECT_TRUE(e.Fixed()->flags & entryflag::kOpen);
    EXPECT_FALSE(memberOfSet5(desk.db, shared));
    desk.db.Close();
}

TEST_F(DbEntriesTest, AnOpenThatUpgradesLeavesOldEntriesForTheNext) {
    const un_date_time today = un_date_time::Make(2024, 6, 1, 9 * 60);
    int32_t old = 0;
    {
        Desk desk;
        ASSERT_EQ(open(desk.db, base, "Carla"), 0);
        old = save(desk.db, eEntrySchedule, daysBefore(today, 61), false, true);
        desk.db.Close();
    }
    const std::string gfl = base + ".gfl";
    std::FILE* f = std::fopen(gfl.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const unsigned char five[2] = {5, 0};
    std::fwrite(five, 1, 2, f);
    std::fclose(f);
    {
        Desk desk;
        ASSERT_EQ(open(desk.db, base, "Carla"), 0);
        EXPECT_TRUE(stored(desk.db, old));
        desk.db.Close();
    }
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    EXPECT_FALSE(stored(desk.db, old));
    desk.db.Close();
}

// A workstation that holds an old entry does not hold up another's open:
// the entry is passed over, and goes at a later open.
TEST_F(DbEntriesTest, AnEntryAnotherWorkstationHoldsIsPassedOver) {
    const un_date_time today = un_date_time::Make(2024, 6, 1, 9 * 60);
    int32_t held = 0, free = 0;
    {
        Desk desk;
        ASSERT_EQ(open(desk.db, base, "Carla"), 0);
        held = save(desk.db, eEntrySchedule, daysBefore(today, 70), false, true);
        free = save(desk.db, eEntrySchedule, daysBefore(today, 65), false, true);
        desk.db.Close();
    }
    const std::string b = base;
    cvtest::Workstation holder([b, held](cvtest::Workstation& ws) {
        Desk d;
        // Opened without a login, so that its own clean-up leaves the entries.
        if (open(d.db, b, "", 3) != 0) return 1;
        NBEntry e(&d.db, entryread::kFixed, 0);
        if (e.Read(held, entryread::kFixed, eEntryUpdate, 1, 1) != 0) return 2;
        ws.signal('h');
        ws.waitParent();
        e.Unlock(eLockUpdate);
        d.db.Close();
        return 0;
    });
    ASSERT_EQ(holder.waitChild(), 'h');
    {
        Desk desk;
        ASSERT_EQ(open(desk.db, base, "Carla"), 0);
        EXPECT_TRUE(stored(desk.db, held));
        EXPECT_FALSE(stored(desk.db, free));
        // Six attempts half a second apart at the most, never a wait for
        // the holder.
        EXPECT_LE(clock.paused_ms(), 10000u);
        desk.db.Close();
    }
    holder.release();
    EXPECT_EQ(holder.join(), 0);
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    EXPECT_FALSE(stored(desk.db, held));
    desk.db.Close();
}

TEST_F(DbEntriesTest, AnOccurrenceDateIsValidUntilItIsDeleted) {
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    NBDatabase& db = desk.db;
    const un_date_time monday = un_date_time::Make(2024, 6, 3, 0);
    auto week = [&](int n) {
        un_date_time d = monday;
        CVDate::DateFwrd(&d, 7L * n, 'D');
        return d;
    };
    NBEntry e(&db, entryread::kEdit, 1);
    ASSERT_EQ(e.InitializeForAdd(eEntrySchedule, 0), 0);
    stEntryFixedInfo& f = *e.Fixed();
    f.startDateTime = un_date_time::Make(2024, 6, 3, 600);
    f.perType.sched.eventLen = stEventLen::Minutes(30);
    f.cycRule = st_cyc_time::Make(0, 0, 1 << 1); // Mondays
    f.lowerBound = week(0);
    f.upperBound = week(5);
    e.CheckForChanges();
    CVError rc = 0;
    const int32_t meeting = e.SaveEntry(&rc, 0, eLockNone);
    ASSERT_EQ(rc, 0);
    const int32_t once = save(db, eEntrySchedule, week(1), true, false);

    for (int n : {0, 1, 2, 5}) EXPECT_TRUE(db.IsCurrentCycDateValid(meeting, week(n), entryread::kFixed)) << n;
    EXPECT_FALSE(db.IsCurrentCycDateValid(meeting, week(6), entryread::kFixed)); // past the end
    EXPECT_FALSE(db.IsCurrentCycDateValid(once, week(1), entryread::kFixed));    // does not recur
    EXPECT_FALSE(db.IsCurrentCycDateValid(999, week(1), entryread::kFixed));     // no such entry

    // One occurrence deleted.
    desk.listener.selected = week(2);
    NBEntry del(&db, entryread::kEdit, 1);
    ASSERT_EQ(del.Read(meeting, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    NBDeleteRequest request;
    request.removeEntry = 1;
    request.deleteNotFinish = 1;
    ASSERT_EQ(del.Delete(&request), 0);
    EXPECT_FALSE(db.IsCurrentCycDateValid(meeting, week(2), entryread::kFixed));
    EXPECT_TRUE(db.IsCurrentCycDateValid(meeting, week(3), entryread::kFixed));
    desk.db.Close();
}

// Every index item names a stored entry, and every index holds the keys the
// stored entries call for, but for those of the entries in `loose`, which
// may lack theirs.
::testing::AssertionResult indexesAgreeBut(NBDatabase& db, const std::set<int32_t>& loose) {
    const auto entries = savetest::storedEntries(db);
    for (int n : savetest::kIndexes) {
        const int length = NBMakeIndex(db, n)->KeyLength();
        std::vector<std::pair<std::string, int32_t>> have, want;
        for (const auto& [bytes, rec] : savetest::indexItems(db, n)) {
            if (!entries.count(rec))
                return ::testing::AssertionFailure() << "index " << n << " names record " << rec << ", not stored";
            if (!loose.count(rec)) have.push_back({bytes.substr(0, size_t(length)), rec});
        }
        for (const auto& item : savetest::expectedKeys(db, n, entries))
            if (!loose.count(item.second)) want.push_back(item);
        std::sort(have.begin(), have.end());
        if (have != want)
            return ::testing::AssertionFailure() << "index " << n << ": " << have.size() << " items, " << want.size()
                                                 << " wanted";
    }
    return ::testing::AssertionSuccess();
}

// A workstation dying at any write of an open's clean-up leaves a database
// that opens, whose indexes and recurring table agree with the entries that
// stay, and whose next open deletes what its clean-up finds. The entry whose
// deletion was cut short may be left without its keys (the deletion takes
// them out before the record), and then stays.
TEST_F(DbEntriesTest, AWorkstationDyingAtAnyWriteOfTheCleanUpLeavesItForTheNextOpen) {
    MemoryTempDir memory;
    const un_date_time today = un_date_time::Make(2024, 6, 1, 9 * 60);
    int32_t meeting = 0, call = 0, message = 0, recent = 0;
    {
        Desk desk;
        ASSERT_EQ(open(desk.db, base, "Carla"), 0);
        meeting = save(desk.db, eEntrySchedule, daysBefore(today, 75), false, true);
        call = save(desk.db, eEntryPhoneCall, daysBefore(today, 70), false, true);
        message = save(desk.db, eEntryMessage, daysBefore(today, 65), false, true, [](NBEntry& e) {
            EntrySetText(e.Display()->perType.message.subject, "minutes");
            WcSetBit(e.Display()->bits.holding, 2, true);
            WcSetBit(e.Display()->bits.holding, 0, true);
            WcSetBit(e.Display()->bits.mailTo, 0, true);
        });
        recent = save(desk.db, eEntrySchedule, daysBefore(today, 5), false, true);
        desk.db.Close();
    }
    for (long n = 1;; ++n) {
        SCOPED_TRACE("death after write " + std::to_string(n));
        cvtest::TempDir here;
        for (const std::string& f : storeFiles("org")) std::filesystem::copy_file(place.dir.file(f), here.file(f));
        const std::string at = here.file("org");
        const int status = openDyingAfterWrites(at, "Carla", n);
        {
            Desk d;
            ASSERT_EQ(open(d.db, at, "Carla"), 0);
            EXPECT_TRUE(indexesAgreeBut(d.db, {meeting, call}));
            EXPECT_TRUE(savetest::slotsAgree(d.db));
            // What this open's clean-up could find went.
            const savetest::Items timeLine = savetest::indexItems(d.db, NBGlobalTimeLineIndex::kNumber);
            for (int32_t old : {meeting, call}) {
                const bool keyed = std::any_of(timeLine.begin(), timeLine.end(),
                                               [old](const auto& item) { return item.second == old; });
                EXPECT_FALSE(keyed) << old;
                if (status != -1) {
                    EXPECT_FALSE(stored(d.db, old)) << old;
                }
            }
            EXPECT_TRUE(stored(d.db, message));
            EXPECT_FALSE(memberOfSet5(d.db, message));
            EXPECT_TRUE(stored(d.db, recent));
            d.db.Close();
        }
        if (status != -1) {
            EXPECT_EQ(status, 0);
            EXPECT_GT(n, 3); // each of the three old entries writes at least once
            std::printf("a clean-up of three old entries makes %ld writes\n", n - 1);
            break;
        }
    }
}

} // namespace
