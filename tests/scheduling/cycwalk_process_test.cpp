// A view's snapshot of the recurring entries between workstations: another
// workstation's change of the table makes the snapshot outdated, so the view
// that takes the table back has every occurrence recalculated.
#include <gtest/gtest.h>

#include "tests/scheduling/cycwalk_support.h"

namespace {

using namespace walktest;
using cyctest::Monday;

TEST(CycWalkProcessTest, AnotherWorkstationsChangeOutdatesTheSnapshot) {
    NewWalkDatabase made;
    ASSERT_FALSE(HasFailure());
    const std::string& base = made.base;
    WalkDesk& desk = made.desk;
    const short a = cyctest::Add(desk, cyctest::Slot(cyctest::kWeeklyMonday, Monday(0), 11));
    NBAccessMgr access(&desk.db);
    ASSERT_EQ(access.SetMember(11, 1), 0);
    ASSERT_EQ(access.SetMember(12, 1), 0);
    NBViewSpecificCycInfo snapshot;
    const un_date_time date = Monday(3);
    ASSERT_EQ(desk.walk().TakeOwnership(1, &access, nullptr, &snapshot, &date, 0, kWs, kQs), 1);
    // The view moves its entry on, then lets the table go.
    desk.table().Slot(a)->SetOccurrence(Monday(5));
    desk.walk().ReleaseOwnership(&snapshot);

    cvtest::Workstation other([base](cvtest::Workstation& ws) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        WalkDesk d;
        if (d.OpenAll(base, false)) return 1;
        // Reading changes nothing.
        if (d.table().Read(eLockNone, 1)) return 2;
        ws.signal('r');
        ws.waitParent();
        if (cyctest::Add(d, cyctest::Slot(cyctest::kWeeklyMonday, Monday(1), 12)) < 0) return 3;
        if (d.db.Flush()) return 4;
        ws.signal('a');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'r');
    ASSERT_EQ(desk.walk().TakeOwnership(1, &access, nullptr, &snapshot, &date, 0, kWs, kQs), 0);
    EXPECT_EQ(desk.table().Slot(a)->Occurrence(), Monday(5));
    desk.walk().ReleaseOwnership(&snapshot);
    other.release();

    ASSERT_EQ(other.waitChild(), 'a');
    ASSERT_EQ(desk.walk().TakeOwnership(1, &access, nullptr, &snapshot, &date, 0, kWs, kQs), 1);
    EXPECT_EQ(desk.table().Slot(a)->Occurrence(), Monday(3));
    ASSERT_EQ(desk.table().SlotCount(), 2u);
    EXPECT_EQ(desk.table().Slot(1)->RecordNumber(), 12);
    EXPECT_EQ(desk.table().Slot(1)->Occurrence(), Monday(3));
    other.release();
    EXPECT_EQ(other.join(), 0);
}

// The walk keeps the sort position of every slot across recalculations of an
// unchanged table. Each change of the table, by another workstation or by
// this one, comes between two recalculations of the same day (the second
// keeps the positions) and the next one: it must put exactly the view's
// entries on the day, from positions made for the changed table.
TEST(CycWalkProcessTest, KeptSortPositionsAreDroppedWhenTheTableChanges) {
    NewWalkDatabase made;
    ASSERT_FALSE(HasFailure());
    const std::string& base = made.base;
    WalkDesk& desk = made.desk;
    NBCycTable& table = desk.table();
    const auto add = [&desk](int32_t record) {
        return cyctest::Add(desk, cyctest::Slot(cyctest::kWeeklyMonday, Monday(0), record));
    };
    const short x = add(11);
    const short m = add(13);
    const short y = add(12);
    const short z = add(14);
    ASSERT_GE(x, 0);
    ASSERT_GE(z, 0);
    NBAccessMgr access(&desk.db);
    ASSERT_EQ(access.SetMember(13, 1), 0);
    ASSERT_EQ(access.SetMember(15, 1), 0);
    ASSERT_EQ(access.SetMember(16, 1), 0);
    desk.walk().SetAccessSet(&access);
    // In the order of the schedule's keys, as beside the day view's index.
    NBScheduleKey order;
    short comparison = 0;
    ASSERT_GE(desk.walk().binarySearchForKey(order, &comparison), 0);
    // The same day twice (the positions kept), then the next day.
    const auto onDay = [&](int week) {
        const un_date_time date = Monday(week);
        EXPECT_EQ(desk.walk().Recalculate(&date, 0, kWs, kQs, 0, NBCycWalk::kAllTypes), 0);
    };
    const auto twice = [&](int week) {
        onDay(week);
        onDay(week);
    };
    // The occurrence of the slot of an entry, or nothing when it has none.
    const auto occurrenceOf = [&table](int32_t record) {
        for (unsigned i = 0; i < table.SlotCount(); ++i)
            if (!table.Slot(i)->IsFree() && table.Slot(i)->RecordNumber() == record) return table.Slot(i)->Occurrence();
        return un_date_time();
    };
    twice(3);
    EXPECT_EQ(occurrenceOf(13), Monday(3));
    EXPECT_EQ(occurrenceOf(11), Monday(0));

    cvtest::Workstation other([base, x](cvtest::Workstation& ws) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        WalkDesk d;
        if (d.OpenAll(base, false)) return 1;
        // The view's neighbour before its entry goes: every position after
        // it moves.
        if (d.table().DeleteCycInfo(x, 0)) return 2;
        if (d.db.Flush()) return 3;
        ws.signal('d');
        ws.waitParent();
        // A new entry of the view.
        if (cyctest::Add(d, cyctest::Slot(cyctest::kWeeklyMonday, Monday(0), 15)) < 0) return 4;
        if (d.db.Flush()) return 5;
        ws.signal('a');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'd');
    onDay(5);
    EXPECT_EQ(occurrenceOf(13), Monday(5));
    EXPECT_EQ(occurrenceOf(12), Monday(0));
    EXPECT_EQ(occurrenceOf(14), Monday(0));
    twice(6);
    other.release();

    ASSERT_EQ(other.waitChild(), 'a');
    onDay(7);
    EXPECT_EQ(occurrenceOf(13), Monday(7));
    EXPECT_EQ(occurrenceOf(15), Monday(7));
    EXPECT_EQ(occurrenceOf(12), Monday(0));
    twice(8);
    other.release();
    EXPECT_EQ(other.join(), 0);

    // This workstation's own add and delete.
    ASSERT_GE(add(16), 0);
    onDay(9);
    EXPECT_EQ(occurrenceOf(16), Monday(9));
    EXPECT_EQ(occurrenceOf(15), Monday(9));
    twice(10);
    ASSERT_EQ(table.DeleteCycInfo(y, 0), 0);
    onDay(11);
    for (int32_t record : {13, 15, 16}) EXPECT_EQ(occurrenceOf(record), Monday(11)) << record;
    EXPECT_EQ(occurrenceOf(14), Monday(0));
    EXPECT_EQ(occurrenceOf(12), un_date_time());
    (void)m;
    desk.walk().SetAccessSet(nullptr);
}

// One weekly entry (record 11) in a view of entries 11 and 12, the walk
// beside it: what the tests of an opening with other workstations start
// from. onDay opens the view on the Monday of a week.
struct WeeklyView {
    NewWalkDatabase made;
    WalkDesk& desk = made.desk;
    NBCycTable& table = desk.table();
    const short slot = cyctest::Add(desk, cyctest::Slot(cyctest::kWeeklyMonday, Monday(0), 11));
    NBAccessMgr access{&desk.db};

    WeeklyView() {
        EXPECT_GE(slot, 0);
        EXPECT_EQ(access.SetMember(11, 1), 0);
        EXPECT_EQ(access.SetMember(12, 1), 0);
        desk.walk().SetAccessSet(&access);
    }
    ~WeeklyView() { desk.walk().SetAccessSet(nullptr); }
    CVError onDay(int week) {
        const un_date_time date = Monday(week);
        return desk.walk().Recalculate(&date, 0, kWs, kQs, 0, NBCycWalk::kAllTypes);
    }
};

// Opening a day looks at the recurring table's header without a lock. A
// counter equal to the one of the table in memory needs no lock (another
// workstation may hold the table as a writer meanwhile); a counter that
// moved has the table read under its lock, so that a change its writer
// still holds is never read, and is read once the writer lets it go.
TEST(CycWalkProcessTest, TheTableIsReadUnderItsLockOnceItsCounterMoved) {
    WeeklyView view;
    ASSERT_FALSE(HasFailure());
    const std::string& base = view.made.base;
    WalkDesk& desk = view.desk;
    NBCycTable& table = view.table;
    const short a = view.slot;
    const auto onDay = [&view](int week) { return view.onDay(week); };
    ASSERT_EQ(onDay(3), 0);
    // The other workstation: 'h' holds the table's record as a writer does
    // (update and exclusive locks), 'u' lets it go, 'c' adds entry 12 and
    // then holds the record the same way.
    cvtest::Workstation other([base](cvtest::Workstation& ws) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        WalkDesk d;
        if (d.OpenAll(base, false)) return 1;
        NBFixedLenFileMgr& slots = d.store().SlotFile();
        ws.signal('o');
        for (char step; (step = ws.waitParent()) != 'q' && step != 0;) {
            CVError rc = 0;
            if (step == 'c' && cyctest::Add(d, cyctest::Slot(cyctest::kWeeklyMonday, Monday(1), 12)) < 0) rc = 1;
            if (!rc && step == 'c') rc = d.db.Flush();
            if (!rc) rc = slots.LockRecForWrite(NBCycTable::kRecNo, step == 'u' ? 0 : 1);
            ws.signal(rc ? 'x' : step);
        }
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'o');
    const auto step = [&](char tag) {
        other.release(tag);
        return other.waitChild();
    };
    desk.store().SlotFile().SetLockMode(CVFile::kLockNoWait);
    ASSERT_EQ(step('h'), 'h');
    // Unchanged: the look serves, no lock is asked for.
    EXPECT_EQ(onDay(4), 0);
    EXPECT_EQ(table.Slot(a)->Occurrence(), Monday(4));
    ASSERT_EQ(step('u'), 'u');
    ASSERT_EQ(step('c'), 'c');
    // Changed and still held by its writer: the read under the lock is
    // refused, the table in memory stays as it was.
    EXPECT_EQ(onDay(5), cverr::kReadError);
    EXPECT_EQ(table.SlotCount(), 1u);
    ASSERT_EQ(step('u'), 'u');
    EXPECT_EQ(onDay(5), 0);
    ASSERT_EQ(table.SlotCount(), 2u);
    EXPECT_EQ(table.Slot(1)->RecordNumber(), 12);
    EXPECT_EQ(table.Slot(1)->Occurrence(), Monday(5));
    EXPECT_EQ(table.Slot(a)->Occurrence(), Monday(5));
    desk.store().SlotFile().ClearLockMode();
    other.release('q');
    EXPECT_EQ(other.join(), 0);
}

// The bounds pages are read under the bounds header's read lock alone, and
// read again at every opening: while a workstation holds that lock another
// cannot change a page (the header that names its new image waits for it);
// once it is let go, the change (a deleted occurrence, which leaves the
// recurring table as it was) is what the next opening finds.
TEST(CycWalkProcessTest, ABoundsPageChangesOnlyOnceTheHeadersReadLockIsLetGo) {
    WeeklyView view;
    ASSERT_FALSE(HasFailure());
    const std::string& base = view.made.base;
    WalkDesk& desk = view.desk;
    NBCycTable& table = view.table;
    const short a = view.slot;
    const auto onDay = [&view](int week) { return view.onDay(week); };
    ASSERT_EQ(onDay(4), 0);
    EXPECT_EQ(table.Slot(a)->Occurrence(), Monday(4));
    const uint32_t counter = table.Header().counter;
    // The other workstation deletes the occurrence of week 4 without
    // waiting for a lock ('d' done, 'r' refused).
    cvtest::Workstation other([base, a](cvtest::Workstation& ws) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        WalkDesk d;
        if (d.OpenAll(base, false)) return 1;
        d.store().SlotFile().SetLockMode(CVFile::kLockNoWait);
        ws.signal('o');
        for (char step; (step = ws.waitParent()) != 'q' && step != 0;) {
            const un_date_time gone = Monday(4);
            int none = 0;
            ws.signal(d.table().AddHole(a, &gone, &none, kWs, kQs) == 0 ? 'd' : 'r');
        }
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'o');
    const auto step = [&](char tag) {
        other.release(tag);
        return other.waitChild();
    };
    ASSERT_EQ(desk.bounds().Read(eLockShared), 0);
    EXPECT_EQ(step('d'), 'r');
    un_date_time lower, upper;
    EXPECT_EQ(desk.bounds().GetBounds(table.Slot(a), &lower, &upper), 0);
    ASSERT_EQ(desk.bounds().Unlock(eLockShared), 0);
    EXPECT_EQ(onDay(4), 0);
    EXPECT_EQ(table.Slot(a)->Occurrence(), Monday(4));
    EXPECT_EQ(step('d'), 'd');
    EXPECT_EQ(onDay(4), 0);
    EXPECT_EQ(table.Slot(a)->Occurrence(), Monday(5));
    EXPECT_EQ(table.Header().counter, counter);
    other.release('q');
    EXPECT_EQ(other.join(), 0);
}

} // namespace
