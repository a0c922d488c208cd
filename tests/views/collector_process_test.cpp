// Collectors between workstations: one workstation walks a day schedule, a
// walk by category and the scroll positions of the schedule time line while
// two others save, change and delete schedule entries of the same day
// (their saves wait for the index the walker holds).
// Between GrabIndex and ReleaseIndex the walker sees one consistent index;
// after the next GrabIndex it sees the others' work, and the walk by
// category counts its blocks again exactly when the index changed. The
// walker holds the day schedule and the walk by category, two managers of
// the same index, at once: each one sees the others' work at its next grab.
#include <gtest/gtest.h>

#include "db/views/collectors.h"
#include "tests/views/collector_support.h"

namespace {

using namespace collecttest;

constexpr un_date_time kDay = un_date_time::Make(1995, 3, 15, 0);

class CollectorWorkstations : public CollectorFixture {
protected:
    // A schedule entry of the day that every member may read, change and
    // delete, in category `cat` (-1 none).
    static void meeting(NBEntry& e, unsigned minute, short cat) {
        stEntryFixedInfo& f = *e.Fixed();
        f.startDateTime = un_date_time(kDay.DatePart() | minute);
        f.perType.sched.eventLen = stEventLen::Minutes(30);
        f.access = uint16_t(f.access | entryaccess::kEveryoneReads | entryaccess::kEveryoneModifies);
        f.flags = uint8_t(f.flags | entryflag::kModifiersDelete);
        if (cat >= 0) WcSetBit(e.Display()->bits.cat.sNames, unsigned(cat), true);
    }

    struct Seen {
        std::vector<Row> day, blocks, positions;
        int32_t count = 0;
    };
    // What the walker sees while it holds both indexes.
    Seen look(NBEntryCollector& day, NBEntryCollector& byCategory) {
        Seen s;
        s.day = walk(day, true);
        s.count = day.NumKeysInAccess();
        for (int32_t p = 1; p <= s.count; ++p) {
            NBScheduleKey k;
            int32_t rec = -1;
            EXPECT_EQ(day.GetKeyAtPosition(p, &k, &rec), 0);
            s.positions.push_back(Row{bytesOf(k), rec, false});
        }
        CVCatIteratorItem startItem, blockItem;
        NBEntry e(&db(), entryread::kFixed | entryread::kDisplay, 0);
        NBScheduleKey key, start;
        start.SetToMinValue();
        DisplayFailures f;
        CVError err = 0;
        const eEntryReadFlags flags = entryread::kFixed | entryread::kDisplay;
        for (int32_t r = byCategory.GetFirstEntry(&e, &key, start, flags, f, &err, &startItem, &blockItem); r != -1;
             r = byCategory.GetNextEntry(&e, &key, flags, f, &err, &blockItem))
            s.blocks.push_back(Row{bytesOf(key), r, false});
        return s;
    }
};

TEST_F(CollectorWorkstations, WalkerSeesOneIndexUntilItGrabsAgain) {
    std::vector<int32_t> recs;
    for (int i = 0; i < 12; ++i)
        recs.push_back(saveNew(eEntrySchedule, "m" + std::to_string(i),
                               [&](NBEntry& e) { meeting(e, unsigned(480 + 30 * i), i % 3 ? categories[size_t(i % 3)] : -1); }));
    for (int32_t r : recs) ASSERT_GT(r, 0);
    ASSERT_EQ(db().Flush(), 0);
    const int32_t changed = recs[3], removed = recs[7];

    // Bruno saves a new meeting and moves one; Dora deletes one.
    auto other = [&](const char* member, int job) {
        return std::make_unique<cvtest::Workstation>([this, member, job, changed, removed](cvtest::Workstation& ws) {
            savetest::Workstation desk;
            if (desk.Open(base, member)) return 1;
            NBDatabase& d = desk.db();
            ws.signal('o');
            ws.waitParent();
            // The saves wait for the walker's index (the lock is tried
            // again until it is free); one that still fails is tried again,
            // as the host does.
            auto retry = [&](const std::function<CVError()>& step) {
                for (int attempt = 0; attempt < 1000; ++attempt)
                    if (step() == 0) return 0;
                return 2;
            };
            // From here on the workstation tries to change the index.
            ws.signal('t');
            int failed = 0;
            if (job == 0) {
                failed |= retry([&] {
                    NBEntry e(&d, entryread::kEdit, 1);
                    e.InitializeForAdd(eEntrySchedule, 0);
                    meeting(e, 1000, categories[1]);
                    e.CheckForChanges();
                    CVError rc = 0;
                    e.SaveEntry(&rc, 0, eLockNone);
                    return rc;
                });
                failed |= retry([&] {
                    NBEntry e(&d, entryread::kEdit, 1);
                    CVError rc = e.Read(changed, entryread::kEdit, eEntryUpdate, 0, 1);
                    if (rc) return rc;
                    e.CopyIntoPrevious();
                    e.Fixed()->startDateTime = un_date_time(kDay.DatePart() | 1200);
                    e.CheckForChanges();
                    e.SaveEntry(&rc, 0, eLockNone);
                    return rc;
                });
            } else {
                failed |= retry([&] {
                    NBEntry e(&d, entryread::kEdit, 1);
                    CVError rc = e.Read(removed, entryread::kEdit, eEntryUpdate, 0, 1);
                    if (rc) return rc;
                    NBDeleteRequest request = wholeRequest();
                    return e.Delete(&request);
                });
            }
            if (d.Flush()) return 3;
            ws.signal('d');
            ws.waitParent();
            return failed;
        });
    };

    NBAccessMgr access(&db());
    ASSERT_EQ(access.SetAll(), 0);
    normalView(access);
    NBAccessMgr blockAccess(&db());
    ASSERT_EQ(blockAccess.SetAll(), 0);
    normalView(blockAccess);
    ST_CAT_ACCESS_INFO& cf = blockAccess.CatFilter();
    cf.kind = 1;
    cf.combination = 11;
    for (short c : categories) WcSetBit(cf.first + 32, unsigned(c), true);
    DailyScheduleCollector day(&access, &db(), 0, nullptr);
    day.viewDate = kDay;
    NBEntryCollector byCategory(4, 0, 0, &blockAccess, &db(), nullptr);

    ASSERT_EQ(day.GrabIndex(), 0);
    ASSERT_EQ(byCategory.GrabIndex(), 0);
    const Seen before = look(day, byCategory);
    ASSERT_EQ(before.day.size(), recs.size());
    EXPECT_EQ(byCategory.KeyCounts().countings, 1u);
    EXPECT_EQ(byCategory.ReleaseIndex(), 0);
    ASSERT_EQ(byCategory.GrabIndex(), 0);

    auto bruno = other("Bruno", 0);
    auto dora = other("Dora", 1);
    ASSERT_EQ(bruno->waitChild(), 'o');
    ASSERT_EQ(dora->waitChild(), 'o');
    bruno->release();
    dora->release();
    // Both are at work while the walker holds the index: it still sees the
    // index as it was, and the walk by category counts nothing again.
    ASSERT_EQ(bruno->waitChild(), 't');
    ASSERT_EQ(dora->waitChild(), 't');
    const Seen during = look(day, byCategory);
    EXPECT_EQ(during.day, before.day);
    EXPECT_EQ(during.positions, before.positions);
    EXPECT_EQ(during.count, before.count);
    EXPECT_EQ(during.blocks, before.blocks);
    EXPECT_EQ(byCategory.KeyCounts().countings, 1u);
    EXPECT_EQ(byCategory.ReleaseIndex(), 0);
    EXPECT_EQ(day.ReleaseIndex(), 0);

    ASSERT_EQ(bruno->waitChild(), 'd');
    ASSERT_EQ(dora->waitChild(), 'd');
    db().GetEntryRecMgr().FixedFile().readHeader();
    ASSERT_EQ(access.SetAll(), 0);
    ASSERT_EQ(blockAccess.SetAll(), 0);
    ASSERT_EQ(day.GrabIndex(), 0);
    ASSERT_EQ(byCategory.GrabIndex(), 0);
    const Seen after = look(day, byCategory);
    EXPECT_EQ(after.day, oracle(4, access, [](const StoredEntry&) { return true; }));
    EXPECT_EQ(after.day.size(), recs.size());
    EXPECT_EQ(after.count, int32_t(after.day.size()));
    EXPECT_EQ(after.positions, after.day);
    bool sawRemoved = false, sawChangedAtNoon = false;
    for (const Row& r : after.day) {
        sawRemoved |= r.record == removed;
        NBScheduleKey k;
        k.BuildFromBytes(reinterpret_cast<const unsigned char*>(r.key.data()), int(r.key.size()));
        sawChangedAtNoon |= r.record == changed && k.GetDate().Minute() == 1200;
    }
    EXPECT_FALSE(sawRemoved);
    EXPECT_TRUE(sawChangedAtNoon);
    // The index changed: counted again, once.
    EXPECT_EQ(byCategory.KeyCounts().countings, 2u);
    // The blocks hold the day's entries with a category (each once here)
    // and those without.
    std::vector<Row> dayRows = after.day, blockRows = after.blocks;
    auto byRecord = [](const Row& a, const Row& b) { return a.record < b.record; };
    std::sort(dayRows.begin(), dayRows.end(), byRecord);
    std::sort(blockRows.begin(), blockRows.end(), byRecord);
    EXPECT_EQ(blockRows, dayRows);
    EXPECT_EQ(byCategory.ReleaseIndex(), 0);
    EXPECT_EQ(day.ReleaseIndex(), 0);
    bruno->release();
    dora->release();
    EXPECT_EQ(bruno->join(), 0);
    EXPECT_EQ(dora->join(), 0);
}

} // namespace
