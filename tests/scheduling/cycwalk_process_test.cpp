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

} // namespace
