// The views' collectors on one fixture database: what the day schedule,
// the to-do lists of today and tomorrow, the work record, the reminders,
// the message folders, the week and month calendars, open time, expenses
// and phone calls show; and a message walked by the global collector that
// is saved again.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "db/views/collectors.h"
#include "tests/entries/othermember_support.h"
#include "tests/views/collector_support.h"

namespace {

using namespace savetest;
using collecttest::Row;

// Saves a small set of named entries for several members, then runs one collector after another
// over them and compares the names each walk gives with the names expected. The fixture's setup
// stores the entries and keeps their record numbers by name, and its walking helper turns the
// records a collector returns back into those names. The first test feeds that helper from a table
// of views. The other two call collectors directly, since they look at the entry's own fields
// after the collector has handled it.
constexpr un_date_time kToday = un_date_time::Make(1995, 3, 10, 0); // a Friday, the fixture's clock
constexpr un_date_time kTomorrow = un_date_time::Make(1995, 3, 11, 0);

// The minute counts from midnight, so 600 is 10:00 and 840 is 14:00. kNoTime may be passed
// instead, for an entry that has a day but no hour.
un_date_time at(int day, unsigned minute) { return un_date_time::Make(1995, 3, unsigned(day), minute); }

class ViewCollectors : public OtherMemberFixture {
protected:
    void SetUp() override {
        OtherMemberFixture::SetUp();
        // A fatal failure in the base setup only returns from that function, so without this check
        // the saves below would run on a database that may not be open.
        if (HasFatalFailure()) return;
        // The notice is given already shifted: the days stand above the two low bits, so one day
        // is 1 << 2, which is 4.
        auto sched = [&](const char* name, un_date_time start, unsigned minutes, bool weekly = false,
                         uint16_t notice = 0) {
            named[name] = saveNew(eEntrySchedule, name, [&](NBEntry& e) {
                e.Fixed()->startDateTime = start;
                e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(minutes);
                e.Fixed()->advanceNotice = notice;
                // The parameter named weekly hides the fixture's function of that name, hence
                // this->. Bit 5 is Friday when Sunday is bit 0, so the entry recurs on Fridays
                // from its start day, with 31 March as the end date.
                if (weekly) recur(e, this->weekly(1 << 5), un_date_time(start.DatePart()), at(31, 0));
            });
        };
        auto task = [&](const char* name, un_date_time start, bool done, uint16_t notice = 0) {
            named[name] = saveNew(eEntryTask, name, [&](NBEntry& e) {
                stEntryFixedInfo& f = *e.Fixed();
                f.startDateTime = start;
                f.advanceNotice = notice;
                if (done) {
                    f.flags = uint8_t(f.flags | entryflag::kDone);
                    // The task is completed on its own start day, which puts "task done today" in
                    // the work record of 10 March.
                    f.perType.task.completion = un_date_time(start.DatePart());
                }
            });
        };
        sched("timed today", at(10, 600), 60);
        // With no hour this belongs to the to-do list and not to the day schedule, although its
        // length is the same 60 minutes as the timed one.
        sched("untimed today", at(10, un_date_time::kNoTime), 60);
        sched("timed yesterday", at(9, 600), 60);
        // Starting at minute 0 and lasting 1440 minutes, it fills the whole day; the cases below
        // expect it in the to-do list, not in the day schedule.
        sched("all day, Fridays", at(10, 0), 1440, true, 1 << 2);
        task("overdue task", at(3, un_date_time::kNoTime), false);
        task("task today", at(10, un_date_time::kNoTime), false);
        task("task tomorrow", at(11, un_date_time::kNoTime), false);
        task("task done today", at(10, un_date_time::kNoTime), true);
        // From 10 March this task is three days off. Three days' notice reaches back to today,
        // while the one day of the next task does not, so only this one is a reminder.
        task("due in 3 days, 3 days' notice", at(13, un_date_time::kNoTime), false, 3 << 2);
        task("due in 3 days, 1 day's notice", at(13, un_date_time::kNoTime), false, 1 << 2);
        // Both calls carry the same text and are told apart by their key in the map. The one with
        // the flag set is at 720, the other at 660.
        for (int incoming : {1, 0})
            named[incoming ? "call, flag set" : "call, flag clear"] = saveNew(eEntryPhoneCall, "call", [&](NBEntry& e) {
                e.Fixed()->startDateTime = at(10, unsigned(660 + 60 * incoming));
                e.Fixed()->perType.call.incoming = uint8_t(incoming);
            });
        for (int done : {1, 0})
            named[done ? "expense finished" : "expense open"] = saveNew(eEntryExpense, "expense", [&](NBEntry& e) {
                e.Fixed()->startDateTime = at(10, un_date_time::kNoTime);
                e.Fixed()->perType.expense.done = uint8_t(done);
            });
        // Saved by the fixture's own member, so it counts as sent; the two messages saved as Bruno
        // below count as received.
        named["message sent"] = saveNew(eEntryMessage, "to Bruno", [&](NBEntry& e) {
            stEntryBits& b = e.Display()->bits;
            WcSetBit(b.mailTo, kBruno, true);
            WcSetBit(b.holding, kCarla, true);
            WcSetBit(b.holding, kBruno, true);
        });
        // The two messages differ only in Carla's read bit, so that bit alone decides which of the
        // two folders shows each one.
        for (int read : {0, 1})
            named[read ? "message read" : "message unread"] = saveAs("Bruno", eEntryMessage, "to Carla", [&](NBEntry& e) {
                stEntryBits& b = e.Display()->bits;
                WcSetBit(b.mailTo, kCarla, true);
                WcSetBit(b.mailTo, kDora, true);
                WcSetBit(b.holding, kCarla, true);
                WcSetBit(b.holding, kBruno, true);
                if (read) WcSetBit(b.readBits, kCarla, true);
                e.Fixed()->access = uint16_t(e.Fixed()->access | entryaccess::kEveryoneReads);
            });
        named["Bruno's private meeting"] = saveAs("Bruno", eEntrySchedule, "private", [&](NBEntry& e) {
            e.Fixed()->startDateTime = at(10, 840);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
            // Without this bit the fixture's member may not read the meeting. It is on today at
            // 14:00, so a view that ignored rights would show it.
            e.Fixed()->access = uint16_t(e.Fixed()->access & ~entryaccess::kEveryoneReads);
        });
        // A save that failed would leave no usable record number, and a view would then seem to
        // omit the entry for the wrong reason.
        for (auto& [name, rec] : named) ASSERT_GT(rec, 0) << name;
    }

    // The names of the entries a collector's walk gives, the recurring
    // entries put on their first occurrence from the view date.
    std::set<std::string> shown(NBEntryCollector& c, NBAccessMgr& access, un_date_time viewDate) {
        c.viewDate = viewDate;
        NBCycWalk& w = *db().GetCycWalk();
        // The walk is borrowed from the database and outlives the access manager, which lasts for
        // one case only. The pointer is therefore set just for the recalculation and cleared after
        // it.
        w.SetAccessSet(&access);
        EXPECT_EQ(w.Recalculate(&viewDate, 0, eWeekStartSunday, short(db().MasterInfo().QuarterStart()), 0,
                                NBCycWalk::kAllTypes),
                  0);
        w.SetAccessSet(nullptr);
        EXPECT_EQ(c.GrabIndex(), 0);
        std::set<std::string> out;
        NBEntry e(&db(), entryread::kFixed | entryread::kDisplay, 0);
        // The keys are made by the index the collector walks, so this helper serves collectors
        // whatever their key type. The index must be grabbed first and is released after the walk.
        auto key = c.WalkedIndex()->NewIndexKey(), start = c.WalkedIndex()->NewIndexKey();
        start->SetToMinValue();
        DisplayFailures f;
        CVError err = 0;
        const eEntryReadFlags flags = entryread::kFixed | entryread::kDisplay;
        // A result of -1 ends the walk. Records that are not in the map are ignored, and the set
        // keeps a name once even if its entry comes up several times.
        for (int32_t r = c.GetFirstEntry(&e, key.get(), *start, flags, f, &err); r != -1;
             r = c.GetNextEntry(&e, key.get(), flags, f, &err))
            for (auto& [name, rec] : named)
                if (rec == r) out.insert(name);
        // The walk must end with 104, its normal end; any other number means it stopped early and
        // the names may be incomplete.
        EXPECT_EQ(err, 104);
        c.ReleaseIndex();
        return out;
    }

    // Record numbers by name, filled in SetUp. Looking up a misspelled name with [] would add it
    // with the number 0.
    std::map<std::string, int32_t> named;
};

TEST_F(ViewCollectors, EachViewShowsItsEntries) {
    using Make = std::function<std::unique_ptr<NBEntryCollector>(NBAccessMgr*)>;
    struct Case {
        const char* view;
        // A factory and not a finished collector, because each collector needs the access manager
        // that the loop creates for its own case.
        Make make;
        un_date_time viewDate;
        std::set<std::string> want;
    };
    NBDatabase* d = &db();
    // The unfinished tasks of 3 and 10 March show in today's list but are not carried into
    // tomorrow's. The week view is expected to show just the view date's entries, so neither
    // yesterday's nor tomorrow's appear.
    const Case cases[] = {
        {"day schedule of today",
         [d](NBAccessMgr* a) { return std::make_unique<DailyScheduleCollector>(a, d, 0, nullptr); }, kToday,
         {"timed today"}},
        {"to-do list of today",
         [d](NBAccessMgr* a) { return std::make_unique<DailyToDoCollector>(13, 0, 0, a, d, nullptr, 1); }, kToday,
         {"untimed today", "all day, Fridays", "overdue task", "task today"}},
        {"to-do list of tomorrow",
         [d](NBAccessMgr* a) { return std::make_unique<DailyToDoCollector>(13, 0, 0, a, d, nullptr, 1); },
         kTomorrow, {"task tomorrow"}},
        {"work record of today",
         [d](NBAccessMgr* a) { return std::make_unique<DailyWorkRecordCollector>(17, 0, 0, a, d, nullptr, 1); },
         kToday, {"task done today", "call, flag set", "call, flag clear", "expense finished", "expense open"}},
        {"reminders of today",
         [d](NBAccessMgr* a) { return std::make_unique<DailyRemindersCollector>(13, 0, 0, a, d, nullptr, 1); },
         kToday, {"due in 3 days, 3 days' notice"}},
        {"messages sent",
         [d](NBAccessMgr* a) { return std::make_unique<EmailOutgoingCollector>(14, 0, 0, a, d, nullptr); }, kToday,
         {"message sent"}},
        {"messages read",
         [d](NBAccessMgr* a) { return std::make_unique<EmailReadCollector>(14, 0, 0, a, d, nullptr); }, kToday,
         {"message read"}},
        {"messages unread",
         [d](NBAccessMgr* a) { return std::make_unique<EmailUnreadCollector>(14, 0, 0, a, d, nullptr); }, kToday,
         {"message unread"}},
        {"week view, today",
         [d](NBAccessMgr* a) { return std::make_unique<WeekMonthCollector>(2, 0, 0, a, d, nullptr); }, kToday,
         {"timed today", "untimed today", "all day, Fridays", "task today", "task done today", "call, flag set",
          "call, flag clear", "expense finished", "expense open"}},
        {"schedule, readable entries",
         [d](NBAccessMgr* a) { return std::make_unique<NBEntryCollector>(4, 0, 0, a, d, nullptr); }, kToday,
         {"timed today", "untimed today", "timed yesterday", "all day, Fridays"}},
        {"open time",
         [d](NBAccessMgr* a) { return std::make_unique<NBOpentimeCollector>(4, 0, 0, a, d, nullptr); }, kToday,
         {"timed today", "untimed today", "timed yesterday", "all day, Fridays", "Bruno's private meeting"}},
        {"expenses, both flags clear",
         [d](NBAccessMgr* a) { return std::make_unique<NBExpenseCollector>(17, 0, 0, a, d, nullptr, 0, 0); },
         kToday, {}},
        {"expenses finished",
         [d](NBAccessMgr* a) { return std::make_unique<NBExpenseCollector>(17, 0, 0, a, d, nullptr, 1, 0); },
         kToday, {"expense finished"}},
        {"expenses open",
         [d](NBAccessMgr* a) { return std::make_unique<NBExpenseCollector>(17, 0, 0, a, d, nullptr, 0, 1); },
         kToday, {"expense open"}},
        {"phone calls, flag set",
         [d](NBAccessMgr* a) { return std::make_unique<NBPhoneCallCollector>(17, 0, 0, a, d, nullptr, 1, 0); },
         kToday, {"call, flag set"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        // Declared before the collector, so it is destroyed after it and the pointer given to the
        // collector stays valid.
        NBAccessMgr access(&db());
        ASSERT_EQ(access.SetAll(), 0);
        collecttest::normalView(access);
        std::unique_ptr<NBEntryCollector> collector = c.make(&access);
        ASSERT_EQ(collector->Status(), 0);
        EXPECT_EQ(shown(*collector, access, c.viewDate), c.want);
    }
}

// Open time counts a private entry of another member, and leaves its owner
// word as it was.
TEST_F(ViewCollectors, OpenTimeLeavesTheOwnerWordAlone) {
    NBEntry e(&db(), entryread::kFixed | entryread::kDisplay, 0);
    const int32_t rec = named["Bruno's private meeting"];
    ASSERT_EQ(e.Read(rec, entryread::kFixed | entryread::kDisplay, eEntryNoLock, 0, 1), 0);
    const uint16_t before = e.Fixed()->access;
    // Establishes that the meeting really is unreadable here; otherwise its acceptance below would
    // prove nothing about open time.
    EXPECT_FALSE(e.UserCanRead());
    NBAccessMgr access(&db());
    collecttest::normalView(access);
    NBOpentimeCollector c(4, 0, 0, &access, &db(), nullptr);
    DisplayFailures f;
    EXPECT_EQ(c.DoesEntryQualify(&e, f), 1);
    EXPECT_EQ(e.Fixed()->access, before);
    NBEntryCollector plain(4, 0, 0, &access, &db(), nullptr);
    EXPECT_EQ(plain.DoesEntryQualify(&e, f), 0);
    // Both collectors report into the same list, so a count of one also shows that open time
    // recorded no failure.
    ASSERT_EQ(f.Count(), 1);
    EXPECT_EQ(f.Reasons(0), collectfail::kRights);
}

// A received message walked by the global collector lists only those who
// still hold it; that image cannot be saved as it is (215), and every
// recipient stays stored; read again, it saves.
TEST_F(ViewCollectors, GlobalWalkCutsRecipientsButNeverStoresTheCut) {
    const int32_t rec = named["message unread"];
    {
        // Dora deletes her copy.
        dbtest::Desk dora;
        ASSERT_EQ(dbtest::open(dora.db, base, "Dora"), 0);
        NBEntry mine(&dora.db, entryread::kEdit, 1);
        ASSERT_EQ(mine.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        NBDeleteRequest request = wholeRequest();
        ASSERT_EQ(mine.Delete(&request), 0);
        dora.db.Close();
    }
    auto stored = storedEntries(db());
    ASSERT_TRUE(stored.count(rec));
    ASSERT_FALSE(WcBit(stored[rec].display.bits.holding, kDora));
    ASSERT_TRUE(WcBit(stored[rec].display.bits.mailTo, kDora));
    NBAccessMgr access(&db());
    ASSERT_EQ(access.SetAll(), 0);
    collecttest::normalView(access);
    GlobalCollector c(2, 0, 0, &access, &db(), nullptr);
    ASSERT_EQ(c.GrabIndex(), 0);
    NBEntry e(&db(), entryread::kEdit, 1);
    NBGlobalTimelineKey key, start;
    start.SetToMinValue();
    DisplayFailures f;
    CVError err = 0;
    int32_t r = c.GetFirstEntry(&e, &key, start, entryread::kEdit, f, &err);
    while (r != -1 && r != rec) r = c.GetNextEntry(&e, &key, entryread::kEdit, f, &err);
    c.ReleaseIndex();
    ASSERT_EQ(r, rec);
    EXPECT_TRUE(WcBit(e.Display()->bits.mailTo, kCarla));
    EXPECT_FALSE(WcBit(e.Display()->bits.mailTo, kDora)); // Dora does not hold it
    EXPECT_TRUE(e.RecipientsReduced());

    // The walk was not asked for an update lock, unlike the Read further down, so the record is
    // locked here before saving.
    ASSERT_EQ(db().GetEntryRecMgr().LockRec(rec, eLockUpdate, 1), 0);
    // The previous image is taken first, as the state to compare with. Nothing is edited in
    // between, so the refusal comes from the shortened list and not from a change made here.
    e.CopyIntoPrevious();
    e.CheckForChanges();
    e.SaveEntry(&err, 0, eLockNone);
    EXPECT_EQ(err, 215);
    stored = storedEntries(db());
    EXPECT_TRUE(WcBit(stored[rec].display.bits.mailTo, kDora));
    EXPECT_TRUE(WcBit(stored[rec].display.bits.mailTo, kCarla));

    // A fresh read restores the full recipient list in the same object and clears its reduced
    // state, after which the same three steps save without error.
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    EXPECT_FALSE(e.RecipientsReduced());
    e.CopyIntoPrevious();
    e.CheckForChanges();
    e.SaveEntry(&err, 0, eLockNone);
    EXPECT_EQ(err, 0);
    stored = storedEntries(db());
    EXPECT_TRUE(WcBit(stored[rec].display.bits.mailTo, kDora));
}

} // namespace
