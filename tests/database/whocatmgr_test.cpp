// The who/category manager: adding with duplicate and capacity checks,
// rights, renaming, deleting, membership rows, hidden categories, entry sets
// of items, and the delete protection and list changes between workstations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/database/user.h"
#include "db/database/wcview.h"
#include "db/database/whocatmgr.h"
#include "tests/database/member_support.h"

namespace {

using namespace mbtest;

class WhoCatMgrTest : public MemberFixture {
protected:
    void grant(short member) {
        unsigned char bits[90];
        ASSERT_EQ(mgr().ReadModSharedCat(bits, eLockUpdate), 0);
        WcSetBit(bits, unsigned(member), true);
        ASSERT_EQ(mgr().WriteModSharedCat(bits), 0);
    }
    short add(unsigned short type, const char* name, const char* desc = "", unsigned short* found = nullptr,
              CVError* error = nullptr, int isUser = 0, int addToNormal = 0) {
        unsigned short f = 0;
        CVError e = 0;
        short r = mgr().AddWhoCat(type, name, desc, 1, 0, found ? found : &f, isUser, 0, addToNormal, 0,
                                  error ? error : &e);
        return r;
    }
    std::string description(CVWhoCatList& list, short index) {
        NBWhoCatDescBuf d(db());
        EXPECT_EQ(d.Read(list.DescBlock(NBWhoCatDescBuf::BlockOf(index)), eLockNone), 0);
        char out[61];
        d.GetDescription(NBWhoCatDescBuf::SlotOf(index), out, sizeof out);
        return out;
    }
    int32_t tableEntry(const CVWhoCatList& list, short index) {
        Bytes t = desk.body(list.TableRecord());
        if (t.size() < unsigned(index + 1) * 4) return -2;
        return int32_t(nble::U32(t.data() + 4 * index));
    }
};

TEST_F(WhoCatMgrTest, AddedCategoriesAreStoredInOrderWithDescriptionsAndSets) {
    grant(2);
    EXPECT_EQ(add(wct::kSCatNames, "Travel", "Trips and fares"), 0);
    EXPECT_EQ(add(wct::kSCatNames, "budget", "Money"), 1);
    EXPECT_EQ(add(wct::kSCatNames, "Clients"), 2);
    // Stored, not only in memory.
    NBSCatNames fresh(db());
    ASSERT_EQ(fresh.Read(eLockNone), 0);
    EXPECT_EQ(sortedNames(fresh), (std::vector<std::string>{"budget", "Clients", "Travel"}));
    EXPECT_EQ(fresh.Count(), 3);
    EXPECT_EQ(description(fresh, 0), "Trips and fares");
    EXPECT_EQ(description(fresh, 1), "Money");
    // Each item has an entry set of its own, of the category kind.
    const int32_t s0 = tableEntry(fresh, 0), s1 = tableEntry(fresh, 1);
    EXPECT_GT(s0, 0);
    EXPECT_GT(s1, 0);
    EXPECT_NE(s0, s1);
    stBitStrRec image;
    ASSERT_EQ(db().GetBitStrRecMgr().ReadRec(s0, &image, 1), 0);
    db().GetBitStrRecMgr().LockRec(s0, eLockShared, 0);
    EXPECT_EQ(image.type, 1060);
    // The host heard of each category.
    ASSERT_EQ(desk.listener.added.size(), 3u);
    EXPECT_EQ(desk.listener.added[1], (std::pair<short, short>{wct::kSCatNames, 1}));
    // No lock stays behind.
    EXPECT_EQ(desk.store().HowLockedRec(1), 0);
    EXPECT_EQ(desk.store().HowLockedRec(5), 0);
}

// The views and the current user reach the lists through the database: they
// are the manager's own, so what a view writes back is what the manager
// writes, and what the manager changes is what a view shows.
TEST_F(WhoCatMgrTest, TheDatabaseServesTheManagersOwnLists) {
    EXPECT_EQ(db().GetWhoCatLists(), static_cast<CVWhoCatLists*>(&mgr()));
    const short zed = add(wct::kPCatNames, "Zed");
    const short amy = add(wct::kPCatNames, "Amy");
    ASSERT_GE(zed, 0);
    ASSERT_GE(amy, 0);
    NBWcWinContents view(&db());
    ASSERT_EQ(view.FillOutContents(1, wct::kPCatNames, nullptr, 0, 0), 2);
    EXPECT_EQ(view.FindItemInSortOrder(wct::kPCatNames, amy), 0);
    EXPECT_EQ(view.FindItemInSortOrder(wct::kPCatNames, zed), 1);
    // A view's write-back lands in the list the manager stores.
    ASSERT_EQ(mgr().pCatNames.Read(eLockUpdate), 0);
    ASSERT_EQ(view.FillOutContents(1, wct::kPCatNames, nullptr, 0, 0), 2);
    view.SetCount(1);
    ASSERT_EQ(view.FillOutContents(0, wct::kPCatNames, nullptr, 0, 0), 1);
    EXPECT_EQ(mgr().pCatNames.Count(), 1);
    ASSERT_EQ(mgr().pCatNames.Write(), 0);
}

TEST_F(WhoCatMgrTest, NameOfAnotherListOfTheKindIsADuplicate) {
    ASSERT_EQ(add(wct::kPWhoNames, "Helga"), 0);
    unsigned short found = 0;
    CVError err = -5;
    // Shared who names hold Supervisor, Guest, Carla, Bruno (0..3).
    EXPECT_EQ(add(wct::kPWhoNames, "BRUNO", "", &found, &err), 3 + 5000);
    EXPECT_EQ(found, wct::kSWhoNames);
    EXPECT_EQ(add(wct::kSWhoGroups, "helga", "", &found, &err), 0 + 5000);
    EXPECT_EQ(found, wct::kPWhoNames);
    // Categories are another kind: the same name is free there.
    EXPECT_EQ(add(wct::kPCatNames, "Helga"), 0);
    // Empty names are refused.
    EXPECT_EQ(add(wct::kPCatNames, "", "", &found, &err), -1);
    EXPECT_EQ(err, cverr::kIllegalArgument);
    EXPECT_EQ(desk.store().HowLockedRec(user().Field32(wcuser::kPWhoNames)), 0);
}

TEST_F(WhoCatMgrTest, SharedCategoriesStopAtSevenHundred) {
    grant(2);
    NBSCatNames& list = mgr().sCatNames;
    ASSERT_EQ(list.Read(eLockUpdate), 0);
    for (short i = 0; i < 699; ++i) {
        char name[13];
        std::snprintf(name, sizeof name, "C%04d", i);
        list.SetName(i, name);
        list.SetInUse(i, true);
        list.SetSortEntry(i, uint16_t(i));
    }
    list.SetCount(699);
    ASSERT_EQ(list.Write(), 0);
    EXPECT_EQ(add(wct::kSCatNames, "Zeta"), 699); // the 700th
    EXPECT_EQ(add(wct::kSCatNames, "Zulu"), CVWhoCatMgr::kFull);
    EXPECT_EQ(add(wct::kSCatNames, "C0005"), 5 + 5000); // a duplicate is still told
    NBSCatNames fresh(db());
    ASSERT_EQ(fresh.Read(eLockNone), 0);
    EXPECT_EQ(fresh.Count(), 700);
    EXPECT_EQ(desk.store().HowLockedRec(1), 0);
}

TEST_F(WhoCatMgrTest, SharedListsNeedTheRightExceptForMembers) {
    EXPECT_FALSE(mgr().UserCanAddModSharedCat(2));
    EXPECT_TRUE(mgr().UserCanAddModSharedCat(0));
    EXPECT_EQ(add(wct::kSCatNames, "Travel"), CVWhoCatMgr::kNoRights);
    EXPECT_EQ(add(wct::kSWhoNames, "Beamer"), CVWhoCatMgr::kNoRights);
    // Personal lists need no right.
    EXPECT_EQ(add(wct::kPCatNames, "Mine"), 0);
    // The creator has the right without its bit.
    db().MasterInfo().SetCreator(2);
    EXPECT_TRUE(mgr().UserCanAddModSharedCat(2));
    db().MasterInfo().SetCreator(0);
    grant(2);
    EXPECT_TRUE(mgr().UserCanAddModSharedCat(2));
    EXPECT_EQ(add(wct::kSCatNames, "Travel"), 0);
    // Guest is treated like any member here: its bit decides.
    EXPECT_FALSE(mgr().UserCanAddModSharedCat(1));
    grant(1);
    EXPECT_TRUE(mgr().UserCanAddModSharedCat(1));
    EXPECT_EQ(mgr().UserCanAddModSharedCat(720), false);
}

// A member added as a shared who name is set up without the right.
class MemberSetUpUser : public NBUser {
public:
    using NBUser::NBUser;
    CVError SetupUser(const char* name, short member, int32_t* record) override {
        setups.push_back(std::string(name) + "/" + std::to_string(member));
        int32_t rec = -1;
        CVError rc = desk->store().AllocRec(NBDbUserInfo::kRecType, eLockNone, &rec);
        *record = rec;
        return rc;
    }
    Desk* desk = nullptr;
    std::vector<std::string> setups;
};

TEST_F(WhoCatMgrTest, AddingAMemberSkipsTheRightAndSetsItUp) {
    MemberSetUpUser carla(db());
    carla.desk = &desk;
    mgr().SetMember(&carla);
    ASSERT_EQ(carla.Read(userRecs[2], eLockNone, 1), 0);
    const short n = add(wct::kSWhoNames, "Dora", "", nullptr, nullptr, 1);
    EXPECT_EQ(n, 4);
    ASSERT_EQ(carla.setups.size(), 1u);
    EXPECT_EQ(carla.setups[0], "Dora/4");
    NBSWhoNames fresh(db());
    ASSERT_EQ(fresh.Read(eLockNone), 0);
    EXPECT_TRUE(fresh.IsUser(4));
    EXPECT_GT(fresh.UserRecord(4), 0);
    // The current member's own record was read back.
    EXPECT_STREQ(carla.Name(), "Carla");
    mgr().SetMember(&user());
}

TEST_F(WhoCatMgrTest, NewWhoItemJoinsTheNormalSearchWhenAsked) {
    ASSERT_EQ(add(wct::kPWhoNames, "Helga", "", nullptr, nullptr, 0, 0), 0);
    EXPECT_TRUE(desk.listener.added.empty()); // a who item without the normal search: nothing told
    user().SetFlags(NBDbUserInfo::kFlagOwnWhoSearch); // bits not refreshed from the lists
    ASSERT_EQ(user().Lock(eLockUpdate, 1), 0);
    ASSERT_EQ(user().Write(), 0);
    ASSERT_EQ(add(wct::kPWhoNames, "Ilse", "", nullptr, nullptr, 0, 1), 1);
    const Bytes b = desk.body(userRecs[2]);
    EXPECT_EQ(b[26] & 0x02, 0x02); // personal who name 1 in the stored normal search
    EXPECT_EQ(b[26] & 0x01, 0x00);
    ASSERT_EQ(desk.listener.added.size(), 1u);
    EXPECT_EQ(desk.store().HowLockedRec(userRecs[2]), 0);
}

TEST_F(WhoCatMgrTest, FailedAddLeavesNoSetThatTheTableStillNames) {
    grant(2);
    // Description block 0 of the list names a record that is not a block.
    const int32_t bad = desk.alloc(2037 | 0x8000);
    desk.put(bad, Bytes(10, 1));
    NBSCatNames& list = mgr().sCatNames;
    ASSERT_EQ(list.Read(eLockUpdate), 0);
    list.SetDescBlock(0, bad);
    ASSERT_EQ(list.Write(), 0);
    const Bytes storedList = desk.body(1);

    CVError err = 0;
    EXPECT_EQ(add(wct::kSCatNames, "Travel", "x", nullptr, &err), -1);
    EXPECT_EQ(err, cverr::kDamaged208);
    // The table names no set for the slot; the list is as it was, on disk and
    // in memory, and unlocked.
    EXPECT_EQ(tableEntry(list, 0), 0);
    EXPECT_EQ(desk.body(1), storedList);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(list.InUse(0));
    EXPECT_EQ(desk.store().HowLockedRec(1), 0);
    EXPECT_EQ(desk.store().HowLockedRec(5), 0);
    // A later add gets a fresh set of its own.
    list.Read(eLockUpdate);
    list.SetDescBlock(0, 0);
    ASSERT_EQ(list.Write(), 0);
    EXPECT_EQ(add(wct::kSCatNames, "Travel"), 0);
    EXPECT_EQ(add(wct::kSCatNames, "Budget"), 1);
    EXPECT_NE(tableEntry(list, 0), tableEntry(list, 1));
    EXPECT_GT(tableEntry(list, 0), 0);
}

TEST_F(WhoCatMgrTest, RenameMovesTheItemToItsNewPlace) {
    for (const char* n : {"Alpha", "Delta", "Kilo", "Tango"}) ASSERT_GE(add(wct::kPCatNames, n, "d"), 0);
    stWhoCatAddModInfo item;
    item.IsWho(0);
    item.IsPersonal(1);
    item.index = 0; // Alpha
    ASSERT_EQ(mgr().ModifyWhoCatItem("Lima", nullptr, &item, 0), 0);
    EXPECT_EQ(sortedNames(mgr().pCatNames), (std::vector<std::string>{"Delta", "Kilo", "Lima", "Tango"}));
    item.index = 3; // Tango
    ASSERT_EQ(mgr().ModifyWhoCatItem("Bravo", "new words", &item, 0), 0);
    EXPECT_EQ(sortedNames(mgr().pCatNames), (std::vector<std::string>{"Bravo", "Delta", "Kilo", "Lima"}));
    EXPECT_EQ(description(mgr().pCatNames, 3), "new words");
    EXPECT_EQ(description(mgr().pCatNames, 1), "d");
    // Same name in other letters.
    item.index = 1;
    ASSERT_EQ(mgr().ModifyWhoCatItem("DELTA", nullptr, &item, 0), 0);
    EXPECT_EQ(sortedNames(mgr().pCatNames), (std::vector<std::string>{"Bravo", "DELTA", "Kilo", "Lima"}));
    // Stored.
    NBPCatNames fresh(db());
    ASSERT_EQ(fresh.Read(eLockNone), 0);
    EXPECT_EQ(sortedNames(fresh), (std::vector<std::string>{"Bravo", "DELTA", "Kilo", "Lima"}));
    // A taken name: -1, the alert on request, nothing changed, no lock.
    ASSERT_EQ(mgr().ModifyWhoCatItem("kilo", nullptr, &item, 1), -1);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "Duplicate name");
    EXPECT_EQ(sortedNames(mgr().pCatNames), (std::vector<std::string>{"Bravo", "DELTA", "Kilo", "Lima"}));
    EXPECT_EQ(desk.store().HowLockedRec(user().Field32(wcuser::kPCatNames)), 0);
    ASSERT_EQ(mgr().ModifyWhoCatItem("Carla", nullptr, &item, 0), 0); // who names are another kind
}

TEST_F(WhoCatMgrTest, RenamingOrDeletingSharedItemsNeedsTheRight) {
    grant(2);
    ASSERT_EQ(add(wct::kSCatNames, "Travel"), 0);
    unsigned char none[90] = {};
    ASSERT_EQ(mgr().ReadModSharedCat(none, eLockUpdate), 0);
    std::memset(none, 0, sizeof none);
    ASSERT_EQ(mgr().WriteModSharedCat(none), 0);
    stWhoCatAddModInfo item;
    item.IsWho(0);
    item.index = 0;
    EXPECT_EQ(mgr().ModifyWhoCatItem("Trips", nullptr, &item, 0), CVWhoCatMgr::kNoRights);
    EXPECT_EQ(mgr().DeleteWhoCat(0, "Travel", wct::kSCatNames), CVWhoCatMgr::kNoRights);
    EXPECT_EQ(sortedNames(mgr().sCatNames), (std::vector<std::string>{"Travel"}));
}

TEST_F(WhoCatMgrTest, DeleteChecksTheNameAndClearsRowsSetAndSearch) {
    // Personal who group "Team" with the names Helga and Ilse.
    ASSERT_EQ(add(wct::kPWhoNames, "Helga"), 0);
    ASSERT_EQ(add(wct::kPWhoNames, "Ilse"), 1);
    ASSERT_EQ(add(wct::kPWhoNames, "Jana"), 2);
    ASSERT_EQ(add(wct::kPWhoGroups, "Team"), 0);
    const unsigned char names[8] = {0x03};
    ASSERT_EQ(mgr().SetNameGroupBits(wct::kPWhoGroups, 0, names), 0);
    EXPECT_EQ(mgr().pWhoNames.Row(0)[0], 0x01);
    EXPECT_EQ(mgr().pWhoNames.Row(1)[0], 0x01);
    EXPECT_EQ(mgr().pWhoNames.Row(2)[0], 0x00);
    st_generic_selected sel;
    ASSERT_EQ(mgr().GetNameGroupBits(wct::kPWhoNames, 1, &sel, 1), 0);
    EXPECT_EQ(sel.pGroups[0], 0x01);
    ASSERT_EQ(mgr().GetNameGroupBits(wct::kPWhoGroups, 0, &sel, 0), 0);
    EXPECT_EQ(sel.pNames[0], 0x03);
    EXPECT_EQ(sel.pGroups[0], 0x00);

    // The group's entry set holds an entry.
    const int32_t setRec = tableEntry(mgr().pWhoGroups, 0);
    ASSERT_GT(setRec, 0);
    {
        NBEntrySet s(&db().GetBitStrRecMgr());
        ASSERT_EQ(s.Read(setRec, eLockUpdate), 0);
        ASSERT_EQ(s.SetMember(77, 1), 0);
        ASSERT_EQ(s.Write(), 0);
    }
    int has = 0;
    ASSERT_EQ(mgr().HasEntriesAssigned(&has, wct::kPWhoGroups, 0), 0);
    EXPECT_EQ(has, 1);
    ASSERT_EQ(mgr().HasEntriesAssigned(&has, wct::kPWhoNames, 2), 0);
    EXPECT_EQ(has, 0);

    // The wrong name changes nothing.
    const Bytes storedGroups = desk.body(user().Field32(wcuser::kPWhoGroups));
    EXPECT_EQ(mgr().DeleteWhoCat(0, "Crew", wct::kPWhoGroups), -1);
    EXPECT_EQ(desk.body(user().Field32(wcuser::kPWhoGroups)), storedGroups);
    EXPECT_EQ(mgr().pWhoGroups.Count(), 1);
    // Deleted: the names' rows no longer name it, its set is empty but still
    // the slot's, it left the normal search.
    user().NormalWho()->pGroups[0] = 0x01;
    ASSERT_EQ(mgr().DeleteWhoCat(0, "TEAM", wct::kPWhoGroups), 0);
    EXPECT_EQ(mgr().pWhoGroups.Count(), 0);
    EXPECT_FALSE(mgr().pWhoGroups.InUse(0));
    EXPECT_EQ(mgr().pWhoNames.Row(0)[0], 0x00);
    EXPECT_EQ(mgr().pWhoNames.Row(1)[0], 0x00);
    EXPECT_EQ(user().NormalWho()->pGroups[0], 0x00);
    EXPECT_EQ(tableEntry(mgr().pWhoGroups, 0), setRec);
    ASSERT_EQ(mgr().HasEntriesAssigned(&has, wct::kPWhoGroups, 0), 0);
    EXPECT_EQ(has, 0);
    NBPWhoNames freshNames(db());
    ASSERT_EQ(freshNames.Read(eLockNone), 0);
    EXPECT_EQ(freshNames.Row(0)[0], 0x00);
    // Deleting it again: it is not in the order any more.
    EXPECT_EQ(mgr().DeleteWhoCat(0, "Team", wct::kPWhoGroups), -1);
    EXPECT_EQ(desk.store().HowLockedRec(user().Field32(wcuser::kPWhoGroups)), 0);
    EXPECT_EQ(desk.store().HowLockedRec(user().Field32(wcuser::kPWhoNames)), 0);
    // A new item in the slot reuses the set record.
    ASSERT_EQ(add(wct::kPWhoGroups, "Crew"), 0);
    EXPECT_EQ(tableEntry(mgr().pWhoGroups, 0), setRec);
}

TEST_F(WhoCatMgrTest, HiddenCategoriesAreTheShownOnesTurnedAround) {
    ASSERT_EQ(add(wct::kPCatNames, "A"), 0);
    ASSERT_EQ(add(wct::kPCatNames, "B"), 1);
    ASSERT_EQ(add(wct::kPCatNames, "C"), 2);
    user().NormalCat()->pNames[0] = 0x05; // A and C shown
    st_selected_cat hidden;
    mgr().GetFlippedHiddenCatBits(&hidden);
    EXPECT_EQ(hidden.pNames[0], 0x02);
    EXPECT_EQ(hidden.pNames[1], 0x00); // items not in use are neither
    EXPECT_EQ(hidden.sNames[0], 0x00);
    hidden.pNames[0] = 0x01; // hide A
    mgr().SetFlippedHiddenCatBits(&hidden);
    EXPECT_EQ(user().NormalCat()->pNames[0], 0x06);
}

TEST_F(WhoCatMgrTest, ListsAreReadLockedAndWrittenAsAGroup) {
    ASSERT_EQ(mgr().read_wc_data(wct::kAll, eLockUpdate), 0);
    EXPECT_EQ(desk.store().HowLockedRec(3), 2);
    EXPECT_EQ(desk.store().HowLockedRec(user().Field32(wcuser::kPCatGroups)), 2);
    ASSERT_EQ(mgr().write_wc_data(wct::kAll), 0);
    EXPECT_EQ(desk.store().HowLockedRec(3), 0);
    ASSERT_EQ(mgr().lock_wc_data(wct::kShared, eLockUpdate, 1), 0);
    EXPECT_EQ(mgr().lock_wc_data(wct::kShared, eLockUpdate, 0), 0);
    // A damaged list in the middle: the ones read before it are unlocked.
    desk.put(4, Bytes(100, 0x99));
    EXPECT_NE(mgr().read_wc_data(wct::kWho, eLockUpdate), 0);
    EXPECT_EQ(desk.store().HowLockedRec(3), 0);
    EXPECT_EQ(desk.store().HowLockedRec(user().Field32(wcuser::kPWhoNames)), 0);
}

// ---- between workstations ----

// The other workstation's desk: the same files, Bruno as its member.
int openAs(Desk& d, const std::string& base, int32_t userRec) {
    if (d.Open(base, false)) return 1;
    d.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
    if (d.mgr().read_wc_data(wct::kShared, eLockNone)) return 2;
    if (d.user().Read(userRec, eLockNone, 1)) return 3;
    return 0;
}

TEST_F(WhoCatMgrTest, ChangesOfAnotherWorkstationAreSeenAtTheNextOperation) {
    grant(2);
    grant(3);
    ASSERT_EQ(add(wct::kSCatNames, "Budget"), 0);
    const std::string path = base;
    const int32_t bruno = userRecs[3];
    cvtest::Workstation other([path, bruno](cvtest::Workstation& w) {
        Desk d;
        if (int rc = openAs(d, path, bruno)) return rc;
        unsigned short f = 0;
        CVError e = 0;
        if (d.mgr().AddWhoCat(wct::kSCatNames, "Travel", "", 1, 0, &f, 0, 0, 0, 0, &e) != 1) return 10;
        w.signal('a');
        w.waitParent();
        stWhoCatAddModInfo item;
        item.IsWho(0);
        item.index = 0;
        if (d.mgr().ModifyWhoCatItem("Zoo", nullptr, &item, 0) != 0) return 11;
        w.signal('r');
        w.waitParent();
        // The parent's add is in this workstation's next operation.
        if (d.mgr().AddWhoCat(wct::kSCatNames, "ALPHA", "", 2, CVWhoCatMgr::kLookUp, &f, 0, 0, 0, 0, &e) != 2 + 5000)
            return 12;
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'a');
    // Not in memory yet; the next change reads the list afresh and takes the
    // slot after the other workstation's.
    EXPECT_EQ(sortedNames(mgr().sCatNames), (std::vector<std::string>{"Budget"}));
    unsigned short found = 0;
    EXPECT_EQ(add(wct::kSCatNames, "travel", "", &found), 1 + 5000);
    EXPECT_EQ(sortedNames(mgr().sCatNames), (std::vector<std::string>{"Budget", "Travel"}));
    other.release();
    ASSERT_EQ(other.waitChild(), 'r');
    EXPECT_EQ(add(wct::kSCatNames, "Alpha"), 2);
    EXPECT_EQ(sortedNames(mgr().sCatNames), (std::vector<std::string>{"Alpha", "Travel", "Zoo"}));
    other.release();
    EXPECT_EQ(other.join(), 0);
}

TEST_F(WhoCatMgrTest, DeleteProtectionHoldsAcrossWorkstations) {
    cvtest::ManualClock clock; // the six attempts take no time, here and there
    const std::string path = base;
    const int32_t bruno = userRecs[3];
    cvtest::Workstation other([path, bruno](cvtest::Workstation& w) {
        Desk d;
        if (int rc = openAs(d, path, bruno)) return rc;
        if (d.mgr().StartCatDeleteProtectionForAssig()) return 10;
        w.signal('A'); // assigning categories
        w.waitParent();
        if (d.mgr().StopCatDeleteProtectionForAssign()) return 11;
        w.signal('s');
        w.waitParent();
        // The parent deletes now: neither assigning nor deleting gets in.
        NBFixedLenFileMgr& gfl = d.store().SlotFile();
        gfl.SetLockMode(CVFile::kLockNoWait);
        CVError assign = d.mgr().StartCatDeleteProtectionForAssig();
        gfl.ClearLockMode();
        if (assign != cverr::kInUse) return 12;
        if (d.mgr().StartCatDeleteProtectionForDelet() != cverr::kInUse) return 13;
        // The who token is another lock.
        if (d.mgr().StartWhoDeleteProtectionForDelet()) return 14;
        if (d.mgr().StopWhoDeleteProtectionForDeleti()) return 15;
        w.signal('d');
        w.waitParent();
        if (d.mgr().StartCatDeleteProtectionForAssig()) return 16;
        return d.mgr().StopCatDeleteProtectionForAssign() ? 17 : 0;
    });
    ASSERT_EQ(other.waitChild(), 'A');
    EXPECT_EQ(mgr().StartCatDeleteProtectionForDelet(), cverr::kInUse);
    EXPECT_EQ(desk.store().HowLockedRec(NBRecordMgr::kTokenCategoryDelete), 0);
    // Other assigners are welcome.
    ASSERT_EQ(mgr().StartCatDeleteProtectionForAssig(), 0);
    ASSERT_EQ(mgr().StopCatDeleteProtectionForAssign(), 0);
    other.release();
    ASSERT_EQ(other.waitChild(), 's');
    ASSERT_EQ(mgr().StartCatDeleteProtectionForDelet(), 0);
    other.release();
    ASSERT_EQ(other.waitChild(), 'd');
    ASSERT_EQ(mgr().StopCatDeleteProtectionForDeleti(), 0);
    EXPECT_EQ(desk.store().HowLockedRec(NBRecordMgr::kTokenCategoryDelete), 0);
    other.release();
    EXPECT_EQ(other.join(), 0);
}

} // namespace
