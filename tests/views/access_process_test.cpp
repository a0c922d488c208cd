// Two workstations: Bruno's adds shared who and category items and saves and
// changes entries that use them; Carla's brings her normal view's stored
// sets up to date from the change counters, and they come out as a
// recomputation from scratch would make them.
#include <gtest/gtest.h>

#include "platform/kernel/kclock.h"
#include "tests/views/access_support.h"

namespace {

using namespace actest;

class AccessWorkstations : public AccessFixture {};

TEST_F(AccessWorkstations, TheNormalViewPicksUpAnotherWorkstationsItems) {
    // Lock waits block until the lock is free: the real clock.
    kernel::SetClock(nullptr);
    const int32_t bruno = mgr().sWhoNames.UserRecord(kBruno);
    const int32_t mineBefore = saveNew(eEntryNote, naming({kCarla}, {sales}));
    ASSERT_GT(mineBefore, 0);
    // Carla's normal view: her own selection, the team and herself; she
    // hides Ops.
    user().SetFlags(uint8_t(user().Flags() | NBDbUserInfo::kFlagOwnWhoSearch));
    std::memset(user().NormalWho(), 0, sizeof(st_selected_who));
    WcSetBit(user().NormalWho()->sGroups, unsigned(team), true);
    WcSetBit(user().NormalWho()->sNames, unsigned(kCarla), true);
    WcSetBit(user().NormalCat()->sNames, unsigned(ops), true);
    NBAccessMgr am(&db());
    NBEntrySet scratch(db());
    ASSERT_EQ(am.BuildWhoAccess(4, &scratch, nullptr), 0);
    ASSERT_EQ(am.BuildCatAccess(2, &scratch, nullptr), 0);
    ASSERT_EQ(am.UpdateNormalViewAccess(), 0);

    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        entryobj::OtherDesk desk2;
        if (desk2.Open(base, bruno)) return 1;
        CVWhoCatMgr& lists = desk2.desk.mgr();
        unsigned short found = 0;
        CVError err = 0;
        const short fresh = lists.AddWhoCat(wct::kSCatNames, "Fresh", "", CVWhoCatMgr::kModeAdd, 0, &found, 0, 1, 0, 1, &err);
        const short hall = lists.AddWhoCat(wct::kSWhoNames, "Hall", "", CVWhoCatMgr::kModeAdd, 0, &found, 0, 1, 0, 1, &err);
        if (fresh < 0 || hall < 0) return 2;
        // A new category with the team, a new room, an entry with nothing,
        // one with a hidden category only.
        const int32_t a = saveNew(eEntryNote, [&](NBEntry& e) {
            naming({hall}, {})(e);
            WcSetBit(e.Display()->bits.cat.sNames, unsigned(fresh), true);
            WcSetBit(e.Display()->bits.who.sGroups, unsigned(team), true);
        }, &desk2.db());
        const int32_t b = saveNew(eEntryNote, naming({hall}, {}), &desk2.db());
        const int32_t c = saveNew(eEntryTask, naming({}, {}), &desk2.db());
        const int32_t d = saveNew(eEntryNote, naming({kCarla}, {ops}), &desk2.db());
        if (!a || !b || !c || !d) return 3;
        ws.signal('s');
        ws.waitParent();
        // Then an entry of before is changed to use them.
        NBEntry e(&desk2.db(), entryread::kEdit, 1);
        if (e.Read(b, entryread::kEdit, eEntryUpdate, 0, 1)) return 4;
        e.CopyIntoPrevious();
        WcSetBit(e.Display()->bits.cat.sNames, unsigned(fresh), true);
        WcSetBit(e.Display()->bits.who.sNames, unsigned(kCarla), true);
        if (save(e)) return 5;
        ws.signal('c');
        ws.waitParent();
        return 0;
    });

    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(am.UpdateNormalViewAccess(), 0);
        const std::set<int32_t> who = storedNormalWho(), cat = storedNormalCat();
        NBEntrySet again(db());
        ASSERT_EQ(am.BuildWhoAccess(4, &again, nullptr), 0);
        EXPECT_EQ(who, all(again));
        ASSERT_EQ(am.BuildCatAccess(2, &again, nullptr), 0);
        EXPECT_EQ(cat, all(again));
    };
    ASSERT_EQ(other.waitChild(), 's');
    const std::set<int32_t> catBefore = storedNormalCat();
    ASSERT_NO_FATAL_FAILURE(check("items added"));
    // What the other workstation saved is in: the new category, the entry
    // without category; not the one with a hidden category.
    EXPECT_GT(storedNormalCat().size(), catBefore.size() + 1);
    EXPECT_TRUE(storedNormalCat().count(mineBefore));
    other.release();
    ASSERT_EQ(other.waitChild(), 'c');
    ASSERT_NO_FATAL_FAILURE(check("an entry changed"));
    other.release();
    EXPECT_EQ(other.join(), 0);
}

} // namespace
