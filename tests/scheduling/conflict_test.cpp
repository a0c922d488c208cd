// The conflict check over a real database: single, recurring and multi-day
// schedule entries saved with their attendees, the entries of the same
// people that clash found from either side of each pair (also for random
// entries, against a walk over their days), meetings another workstation
// saves and deletes seen by one that had everything loaded, and no search
// for a user who does not ask for conflict checks.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "db/scheduling/conflict.h"
#include "db/scheduling/cycweek.h"
#include "db/views/access.h"
#include "tests/entries/save_support.h"
#include "tests/scheduling/conflict_support.h"

namespace {

using namespace savetest;

// Meetings are saved through the save fixture, read back by record number and handed to
// CheckForConflicts, whose answer conflictsOf turns into a set of record numbers the tests can
// compare. SetUp gives the user the flag that asks for the check, and one test takes it away
// again. The filler functions run while an entry is being built, so times, attendees and
// recurrence are in place before the save. The random test keeps a TestEntry beside each saved
// record, and the last test passes control back and forth with a second process by signals.
constexpr un_date_time D(unsigned y, unsigned m, unsigned d, unsigned minute = 0) {
    return un_date_time::Make(y, m, d, minute);
}

class Conflicts : public SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        user().SetFlags(uint8_t(user().Flags() | CheckForConflicts::kUserChecksConflicts));
    }
    // A schedule entry of the members, filled by fill.
    int32_t meeting(std::initializer_list<short> who, const std::function<void(NBEntry&)>& fill) {
        // The attendee bits are cleared before the listed members are set, so an entry has no
        // attendee a test did not name. fill runs last and can therefore override anything set
        // earlier.
        const int32_t rec = saveNew(eEntrySchedule, "meeting", [&](NBEntry& e) {
            std::memset(&e.Display()->bits.who, 0, sizeof(st_selected_who));
            for (short m : who) WcSetBit(e.Display()->bits.who.sNames, unsigned(m), true);
            fill(e);
        });
        EXPECT_GT(rec, 0);
        return rec;
    }
    // The closure holds copies of start and minutes, so it may outlive this call. Other fillers
    // also call it directly on their entry before they add a recurrence.
    static std::function<void(NBEntry&)> at(un_date_time start, unsigned minutes) {
        return [=](NBEntry& e) {
            e.Fixed()->startDateTime = start;
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(minutes);
        };
    }
    // The entries that conflict with rec, or {-1} when the check failed.
    std::set<int32_t> conflictsOf(int32_t rec) {
        // The entry is read afresh from the database, so the check works on what was saved.
        // GetNext(1) starts the walk, GetNext(0) continues it and a negative record ends it.
        // Comparing the set's size with the returned count also catches a record listed twice,
        // which the set would hide.
        NBEntry e(&db(), entryread::kEdit, 0);
        EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
        CheckForConflicts check(&db(), &e);
        CVError err = 0;
        const int16_t n = check.DetermineConflicts(nullptr, &err);
        // No saved record is negative, so {-1} can't be mistaken for an answer, and a test
        // expecting an empty set fails when the check fails.
        if (n < 0) return {-1};
        std::set<int32_t> out;
        for (int32_t r = check.Access()->GetNext(1); r >= 0; r = check.Access()->GetNext(0)) out.insert(r);
        EXPECT_EQ(int(out.size()), n);
        return out;
    }
};

TEST_F(Conflicts, TheEntriesOfTheSamePeopleThatClashFromEitherSide) {
    // Tuesday March 14, 1995.
    const int32_t nine = meeting({kCarla, kBruno}, at(D(1995, 3, 14, 540), 60));
    const int32_t overlap = meeting({kBruno}, at(D(1995, 3, 14, 599), 30));
    const int32_t after = meeting({kBruno}, at(D(1995, 3, 14, 600), 30));
    const int32_t others = meeting({kDora}, at(D(1995, 3, 14, 570), 30));
    const int32_t tuesdays = meeting({kCarla}, [](NBEntry& e) {
        at(D(1995, 3, 14, 570), 60)(e);
        // Bit 2 of the weekday mask is Tuesday and bit 4 (0x10) is Thursday, counting from Sunday
        // as bit 0.
        recur(e, weekly(0x04), D(1995, 3, 14), D(1995, 6, 27));
    });
    const int32_t thursdays = meeting({kCarla}, [](NBEntry& e) {
        at(D(1995, 3, 16, 570), 60)(e);
        recur(e, weekly(0x10), D(1995, 3, 16), D(1995, 6, 29));
    });
    const int32_t days = meeting({kBruno}, [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 13, 0);
        stEventLen len;
        // The number of days sits above the lowest bit, so 2 << 1 gives 4, matching the two days
        // from the lower bound to the upper one.
        len.bits = 4; // two days
        e.Fixed()->perType.sched.eventLen = len;
        recur(e, st_cyc_time::Make(0, 0, 0x7F), D(1995, 3, 13), D(1995, 3, 15));
    });
    const int32_t untimed = meeting({kCarla, kBruno}, [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 14, un_date_time::kNoTime);
    });
    const std::vector<int32_t> all = {nine, overlap, after, others, tuesdays, thursdays, days, untimed};
    std::map<int32_t, std::set<int32_t>> found;
    for (int32_t r : all) found[r] = conflictsOf(r);
    // The Tuesday series runs 570 to 629 and meets 540 to 599 on its first date; the multi-day
    // entry covers the 14th. The Thursday series has the same times but never the same day, and
    // the untimed entry clashes with nothing although it shares both people.
    EXPECT_EQ(found[nine], (std::set<int32_t>{overlap, tuesdays, days}));
    EXPECT_EQ(found[after], (std::set<int32_t>{overlap, days}));
    EXPECT_TRUE(found[others].empty());
    EXPECT_TRUE(found[thursdays].empty());
    EXPECT_TRUE(found[untimed].empty());
    // The same answer from either side of every pair.
    for (int32_t a : all)
        for (int32_t b : all) EXPECT_EQ(found[a].count(b), found[b].count(a)) << a << " " << b;
}

TEST_F(Conflicts, RandomEntriesAgreeWithADayByDayWalk) {
    using conflicttest::TestEntry;
    std::mt19937 rng(20);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // The oracle ignores recurring and multi-day occurrences before this day but still counts
    // single entries. Starts are drawn from ten days before it to forty after, so both cases come
    // up.
    const long today = conflicttest::number(D(1995, 3, 10));
    std::map<int32_t, TestEntry> model;
    while (model.size() < 24) {
        TestEntry t;
        stEntryFixedInfo& f = t.fixed;
        f.Clear();
        const long start = today - 10 + pick(0, 50);
        const int kind = pick(0, 9);
        t.kind = kind < 4 ? TestEntry::kSingle : kind < 8 ? TestEntry::kRecurring : TestEntry::kMultiDay;
        // Start times fall on half hours from 480 (8:00) to 1080 (18:00); about one entry in six
        // has no time.
        const unsigned minute = pick(0, 5) ? unsigned(pick(16, 36) * 30) : un_date_time::kNoTime;
        f.perType.sched.eventLen = stEventLen::Minutes(unsigned(pick(0, 4) * 30));
        f.startDateTime = conflicttest::day(start, minute);
        long last = start;
        if (t.kind == TestEntry::kRecurring) {
            f.cycRule = conflicttest::randomRule(rng);
            last = start + pick(0, 60);
        } else if (t.kind == TestEntry::kMultiDay) {
            f.cycRule = st_cyc_time::Make(0, 0, 0x7F);
            last = start + pick(1, 5);
            stEventLen days;
            days.bits = uint16_t((last - start) << 1);
            f.perType.sched.eventLen = days;
            // A multi-day entry starts at minute 0, replacing the drawn minute, which may have
            // been kNoTime.
            f.startDateTime = conflicttest::day(start, 0);
        }
        if (t.kind != TestEntry::kSingle) {
            f.lowerBound = conflicttest::day(start);
            f.upperBound = conflicttest::day(last);
        }
        // Every entry has Carla as an attendee, so sharing people never decides a pair and only
        // days and times do.
        const int32_t rec = meeting({kCarla}, [&](NBEntry& e) {
            e.Fixed()->startDateTime = f.startDateTime;
            e.Fixed()->perType.sched.eventLen = f.perType.sched.eventLen;
            if (t.kind != TestEntry::kSingle) recur(e, f.cycRule, f.lowerBound, f.upperBound);
        });
        ASSERT_GT(rec, 0);
        model[rec] = t;
    }
    const short qs = NBQuarterStartOf(db());
    // The latest start is today + 40 and a series lasts at most 60 days more, so nothing goes past
    // today + 100 and the walk covers every entry entirely.
    const long first = today - 20, last = today + 120;
    int conflicts = 0;
    for (const auto& [a, ea] : model) {
        const std::set<int32_t> found = conflictsOf(a);
        for (const auto& [b, eb] : model) {
            if (a == b) continue;
            const bool want = conflicttest::conflictByDays(ea, eb, first, last, qs, eWeekStartSunday, today);
            EXPECT_EQ(found.count(b) != 0, want) << a << " against " << b;
            conflicts += want;
        }
    }
    // Each clashing pair is counted once from either side, so more than 4 means at least three
    // pairs.
    EXPECT_GT(conflicts, 4);
}

TEST_F(Conflicts, NoSearchForAUserWhoDoesNotAskForIt) {
    const int32_t a = meeting({kCarla}, at(D(1995, 3, 14, 540), 60));
    // Minutes 540 to 599 and 560 to 619 overlap for the same person, so only the missing flag can
    // make the result empty.
    meeting({kCarla}, at(D(1995, 3, 14, 560), 60));
    user().SetFlags(uint8_t(user().Flags() & ~CheckForConflicts::kUserChecksConflicts));
    EXPECT_TRUE(conflictsOf(a).empty());
}

TEST_F(Conflicts, MeetingsAnotherWorkstationSavesAndDeletesAreSeen) {
    // Carla's meeting on Tuesday March 14 from 9:00 for an hour.
    // Bruno's workstation in a process of its own saves two meetings with
    // Carla, one of them recurring, after Carla's check had its table and
    // indexes loaded; then deletes the recurring one.
    const int32_t mine = meeting({kCarla}, at(D(1995, 3, 14, 540), 60));
    EXPECT_TRUE(conflictsOf(mine).empty());
    const std::string where = base;
    // The child signals 's' after saving and 'd' after deleting, and waits each time until the
    // parent has run its check and released it. Its nonzero returns tell which step failed.
    cvtest::Workstation bruno([&](cvtest::Workstation& ws) {
        Workstation w;
        if (w.Open(where, "Bruno")) return 1;
        auto save = [&](un_date_time start, bool weekly) {
            NBEntry e(&w.db(), entryread::kEdit, 1);
            if (e.InitializeForAdd(eEntrySchedule, 0)) return int32_t(0);
            e.Fixed()->startDateTime = start;
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
            e.Fixed()->access = uint16_t(e.Fixed()->access | entryaccess::kEveryoneReads);
            WcSetBit(e.Display()->bits.who.sNames, kCarla, true);
            // The series covers 590 to 619 and meets Carla's hour only on its first date, March
            // 14. The single meeting covers 570 to 599, so both clash with hers.
            if (weekly) recur(e, SaveFixture::weekly(0x04), D(1995, 3, 14), D(1995, 5, 30));
            e.CheckForChanges();
            CVError rc = 0;
            const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
            return rc ? int32_t(0) : rec;
        };
        const int32_t single = save(D(1995, 3, 14, 570), false);
        const int32_t series = save(D(1995, 3, 14, 590), true);
        if (single <= 0 || series <= 0) return 2;
        ws.signal('s');
        ws.waitParent();
        NBEntry e(&w.db(), entryread::kEdit, 1);
        if (e.Read(series, entryread::kEdit, eEntryUpdate, 0, 1)) return 3;
        NBDeleteRequest request;
        request.wholeSeries = 1;
        request.removeEntry = 1;
        request.deleteNotFinish = 1;
        if (e.Delete(&request)) return 4;
        ws.signal('d');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(bruno.waitChild(), 's');
    const std::set<int32_t> both = conflictsOf(mine);
    EXPECT_EQ(both.size(), 2u);
    bruno.release();
    ASSERT_EQ(bruno.waitChild(), 'd');
    const std::set<int32_t> one = conflictsOf(mine);
    EXPECT_EQ(one.size(), 1u);
    // The remaining conflict must be one of the two found before the deletion.
    for (int32_t r : one) EXPECT_TRUE(both.count(r));
    bruno.release();
    EXPECT_EQ(bruno.join(), 0);
}

} // namespace
