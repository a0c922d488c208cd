// Recurring entries between workstations: what one workstation does to a
// series (a deleted occurrence, the end of the series) is what every other
// workstation, and one that opens the database afterwards, reads of it.
#include <gtest/gtest.h>

#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

class SeriesWorkstations : public SaveFixture {
protected:
    // A weekly meeting on Tuesdays from `first` to `last`, 10:00.
    int32_t weeklyMeeting(un_date_time first, un_date_time last) {
        return saveNew(eEntrySchedule, "team meeting", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time(first.DatePart() | 600);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
            WcSetBit(e.Display()->bits.who.sNames, kCarla, true);
            recur(e, weekly(0x04), first, last);
        });
    }
    // Deletes the one occurrence on `day` as the host's view shows it.
    CVError deleteOccurrence(int32_t rec, un_date_time day) {
        desk.listener.selected = un_date_time(day.DatePart() | 600);
        NBDeleteRequest r;
        r.removeEntry = 1;
        r.deleteNotFinish = 1;
        return remove(rec, r);
    }
};

// The date a workstation reads as the series' start: the entry's start as
// reading it gives, and the occurrence its slot holds.
struct Start {
    uint32_t entry = 0, slot = 0;
};

Start startOn(NBDatabase& db, int32_t rec) {
    Start s;
    NBEntry e(&db, entryread::kEdit, 0);
    if (e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1) != 0) return s;
    s.entry = un_date_time(e.Fixed()->startDateTime).DatePart();
    NBCycTable* t = db.GetCycTable();
    if (t->Read(eLockNone, 0) == 0 && e.Fixed()->cycSlot >= 0)
        s.slot = t->Slot(unsigned(e.Fixed()->cycSlot))->Occurrence().DatePart();
    return s;
}

// Carla deletes the first occurrence of a series, then the second: Bruno,
// whose workstation had the table loaded all along, and a workstation that
// opens the database afterwards read the start Carla reads.
TEST_F(SeriesWorkstations, TheNewStartOfASeriesIsReadEverywhere) {
    const un_date_time first = un_date_time::Make(1995, 3, 14, 0), last = un_date_time::Make(1995, 5, 30, 0);
    const int32_t rec = weeklyMeeting(first, last);
    ASSERT_GT(rec, 0);
    const uint32_t second = un_date_time::Make(1995, 3, 21, 0).DatePart();
    const uint32_t third = un_date_time::Make(1995, 3, 28, 0).DatePart();
    const std::string path = base;
    cvtest::Workstation bruno([path, rec](cvtest::Workstation& ws) {
        Workstation w;
        if (w.Open(path, "Bruno")) return 1;
        if (startOn(w.db(), rec).entry == 0) return 2;
        for (char step : {'h', 'e'}) {
            ws.signal(step);
            ws.waitParent();
            const Start s = startOn(w.db(), rec);
            const uint32_t want = step == 'h' ? un_date_time::Make(1995, 3, 21, 0).DatePart()
                                              : un_date_time::Make(1995, 3, 28, 0).DatePart();
            if (s.entry != want) return 10 + (step == 'h' ? 0 : 10);
            if (s.slot != want) return 11 + (step == 'h' ? 0 : 10);
        }
        return 0;
    });
    ASSERT_EQ(bruno.waitChild(), 'h');
    ASSERT_EQ(deleteOccurrence(rec, first), 0);
    EXPECT_EQ(startOn(db(), rec).entry, second);
    EXPECT_EQ(startOn(db(), rec).slot, second);
    bruno.release();
    ASSERT_EQ(bruno.waitChild(), 'e');
    {
        Workstation later;
        ASSERT_EQ(later.Open(base, "Dora"), 0);
        EXPECT_EQ(startOn(later.db(), rec).entry, second);
        EXPECT_EQ(startOn(later.db(), rec).slot, second);
    }
    // Then the second occurrence goes as well: the series starts on the
    // third, however it is read.
    ASSERT_EQ(deleteOccurrence(rec, un_date_time::Make(1995, 3, 21, 0)), 0);
    EXPECT_EQ(startOn(db(), rec).slot, third);
    bruno.release();
    EXPECT_EQ(bruno.join(), 0);
    Workstation later;
    ASSERT_EQ(later.Open(base, "Dora"), 0);
    EXPECT_EQ(startOn(later.db(), rec).entry, third);
    EXPECT_EQ(startOn(later.db(), rec).slot, third);
    EXPECT_TRUE(slotsAgree(later.db()));
}

// A hole after the current occurrence leaves the start as it was; the
// stored table is written again only when its occurrence moved.
TEST_F(SeriesWorkstations, AHoleLaterInTheSeriesLeavesTheStart) {
    const int32_t rec = weeklyMeeting(un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 5, 30, 0));
    ASSERT_GT(rec, 0);
    ASSERT_EQ(deleteOccurrence(rec, un_date_time::Make(1995, 4, 4, 0)), 0);
    NBCycTable* t = db().GetCycTable();
    ASSERT_EQ(t->Read(eLockNone, 0), 0);
    const uint32_t counter = t->Header().counter;
    ASSERT_EQ(deleteOccurrence(rec, un_date_time::Make(1995, 4, 11, 0)), 0);
    Workstation later;
    ASSERT_EQ(later.Open(base, "Dora"), 0);
    EXPECT_EQ(startOn(later.db(), rec).slot, un_date_time::Make(1995, 3, 14, 0).DatePart());
    ASSERT_EQ(later.db().GetCycTable()->Read(eLockNone, 1), 0);
    EXPECT_EQ(later.db().GetCycTable()->Header().counter, counter);
}

} // namespace
