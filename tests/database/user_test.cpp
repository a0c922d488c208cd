// Users: the user record's stored bytes, the current user's who bits, the
// new-mail bit between workstations, and the look-ups of other members'
// records by name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db/database/proxy.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "tests/database/member_support.h"

namespace {

using namespace mbtest;

class UserTest : public MemberFixture {};

TEST_F(UserTest, RecordFieldsLieAtTheirStoredOffsets) {
    NBDbUserInfo u(db());
    ASSERT_EQ(u.Read(userRecs[3], eLockUpdate, 1), 0);
    const unsigned char pw[8] = {0x91, 0x00, 0x7F, 0xFE, 1, 2, 3, 4};
    u.SetPassword(pw);
    u.StdWho()->sNames[0] = 0x08;
    u.StdCat()->sGroups[5] = 0x80;
    u.SetFlags(0x15);
    u.SetField32(754, 0x01020304);
    ASSERT_EQ(u.Write(), 0);

    const Bytes b = desk.body(userRecs[3]);
    ASSERT_EQ(b.size(), 952u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "Bruno");
    EXPECT_EQ(0, std::memcmp(b.data() + 13, pw, 8));
    for (int i = 21; i < 26; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[260 + 10], 0x08);         // standard who: shared names from byte 10
    EXPECT_EQ(b[366 + 122 + 5], 0x80);    // standard categories: shared groups from byte 122
    EXPECT_EQ(nble::U32(b.data() + 494), uint32_t(userRecs[3]));
    EXPECT_EQ(nble::U16(b.data() + 498), 3);
    EXPECT_EQ(b[500], 0x15);
    EXPECT_EQ(nble::U32(b.data() + 754), 0x01020304u);

    // Read back through a fresh object.
    NBDbUserInfo again(db());
    ASSERT_EQ(again.Read(userRecs[3], eLockNone, 1), 0);
    EXPECT_EQ(again.MemberNumber(), 3);
    EXPECT_EQ(0, std::memcmp(again.PasswordField(), pw, 8));
}

TEST_F(UserTest, CurrentUserFollowsItsRecord) {
    EXPECT_STREQ(user().Name(), "Carla");
    EXPECT_EQ(user().Member(), 2);
    EXPECT_TRUE(user().HasRecord());
    EXPECT_EQ(mgr().CurrentUserRecord(), user().Body());
    // A record that cannot be read leaves the current record as it was.
    EXPECT_NE(user().Read(999999, eLockNone, 1), 0);
    EXPECT_STREQ(user().Name(), "Carla");
    EXPECT_EQ(user().OwnRecord(), userRecs[2]);
}

TEST_F(UserTest, BodyOfTheWrongLengthIsRefusedAndNothingIsTaken) {
    // Shorter and longer bodies; the longer one starts with a whole record.
    const Bytes bruno = desk.body(userRecs[3]);
    Bytes longer = bruno;
    longer.resize(1000, 0x41);
    for (const Bytes& stored : {Bytes(500, 0x41), longer}) {
        SCOPED_TRACE(stored.size());
        desk.put(userRecs[3], stored);
        EXPECT_EQ(user().Read(userRecs[3], eLockNone, 1), cverr::kDamaged208);
        EXPECT_STREQ(user().Name(), "Carla");
        EXPECT_EQ(user().MemberNumber(), 2);
        NBDbUserInfo other(db());
        EXPECT_EQ(other.Read(userRecs[3], eLockUpdate, 1), cverr::kDamaged208);
        EXPECT_EQ(desk.store().HowLockedRec(userRecs[3]), 0);
    }
}

// An empty user record names no member: the current user stays who it was
// and gains no rights from it.
TEST_F(UserTest, EmptyRecordIsRefusedForTheCurrentUser) {
    const int32_t empty = desk.alloc(NBDbUserInfo::kRecType);
    const Bytes before(user().Body(), user().Body() + NBDbUserInfo::kBodyBytes);
    for (eLockModes mode : {eLockNone, eLockShared, eLockUpdate}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(user().Read(empty, mode, 1), cverr::kDamaged208);
        EXPECT_STREQ(user().Name(), "Carla");
        EXPECT_EQ(user().Member(), 2);
        EXPECT_TRUE(user().HasRecord());
        EXPECT_EQ(user().RecNo(), userRecs[2]);
        EXPECT_EQ(Bytes(user().Body(), user().Body() + NBDbUserInfo::kBodyBytes), before);
        EXPECT_FALSE(mgr().UserCanAddModSharedCat(user().Member())) << "no Supervisor rights";
        EXPECT_EQ(desk.store().HowLockedRec(empty), 0);
    }
    // Another member's object reads it as a cleared record.
    NBDbUserInfo other(db());
    EXPECT_EQ(other.Read(empty, eLockNone, 1), 0);
}

// The member's personal lists cannot be read: the record just read is not
// taken, the lists already read are put back, and no lock of the read stays.
TEST_F(UserTest, FailedPersonalListsLeaveTheCurrentUserAndItsListsAsTheyWere) {
    unsigned short found = 0;
    CVError err = 0;
    ASSERT_GE(mgr().AddWhoCat(wct::kPWhoNames, "Ann", "", 1, 0, &found, 0, 1, 0, 1, &err), 0);
    const Bytes carlaBody(user().Body(), user().Body() + NBDbUserInfo::kBodyBytes);
    const Bytes carlaWho(mgr().pWhoNames.Body(), mgr().pWhoNames.Body() + mgr().pWhoNames.Layout().bodyBytes);
    // Bruno's category names (read after his who names and groups) are damaged.
    NBDbUserInfo bruno(db());
    ASSERT_EQ(bruno.Read(userRecs[3], eLockNone, 1), 0);
    desk.put(bruno.Field32(wcuser::kPCatNames), Bytes(100, 1));

    for (eLockModes mode : {eLockNone, eLockShared, eLockUpdate}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(user().Read(userRecs[3], mode, 1), cverr::kDamaged208);
        EXPECT_STREQ(user().Name(), "Carla");
        EXPECT_EQ(user().Member(), 2);
        EXPECT_TRUE(user().HasRecord());
        EXPECT_EQ(user().RecNo(), userRecs[2]);
        EXPECT_EQ(Bytes(user().Body(), user().Body() + NBDbUserInfo::kBodyBytes), carlaBody);
        EXPECT_EQ(Bytes(mgr().pWhoNames.Body(), mgr().pWhoNames.Body() + carlaWho.size()), carlaWho)
            << "Bruno's who names are not kept";
        EXPECT_EQ(desk.store().HowLockedRec(userRecs[3]), 0) << "the read's lock is released";
    }
    // An update lock the caller held before the read stays the caller's.
    ASSERT_EQ(desk.store().LockRec(userRecs[3], eLockUpdate, 1), 0);
    EXPECT_EQ(user().Read(userRecs[3], eLockUpdate, 1), cverr::kDamaged208);
    EXPECT_EQ(desk.store().HowLockedRec(userRecs[3]), eLockUpdate);
    ASSERT_EQ(desk.store().LockRec(userRecs[3], eLockUpdate, 0), 0);
    // The current member's own record still reads.
    ASSERT_EQ(user().Read(userRecs[2], eLockNone, 1), 0);
    EXPECT_STREQ(user().Name(), "Carla");
}

// Adding a who item to the normal search reads the current user with the
// update lock: when its lists cannot be read, the item is added all the same
// and the user record is left unlocked for the other workstations.
TEST_F(UserTest, AddToNormalSearchWithDamagedListsLeavesTheUserRecordFree) {
    desk.put(user().Field32(wcuser::kPCatNames), Bytes(100, 1));
    unsigned short found = 0;
    CVError err = -1;
    const short n = mgr().AddWhoCat(wct::kPWhoNames, "Dora", "", 1, 0, &found, 0, 1, 1, 1, &err);
    ASSERT_GE(n, 0) << err;
    EXPECT_EQ(desk.store().HowLockedRec(userRecs[2]), 0);
    EXPECT_STREQ(user().Name(), "Carla");
    EXPECT_EQ(user().RecNo(), userRecs[2]);

    const std::string path = base;
    const int32_t carlaRec = userRecs[2];
    cvtest::Workstation other([path, carlaRec](cvtest::Workstation& w) {
        Desk d;
        if (d.Open(path, false)) return 1;
        d.store().SlotFile().SetLockMode(CVFile::kLockNoWait);
        if (d.store().LockRec(carlaRec, eLockUpdate, 1)) return 2;
        w.signal('l');
        return 0;
    });
    EXPECT_EQ(other.waitChild(), 'l') << "another workstation takes the record's update lock";
    EXPECT_EQ(other.join(), 0);
}

// The who bits of the normal search as they are refreshed from the lists.
TEST_F(UserTest, NormalSearchWhoBitsFollowTheLists) {
    struct Case {
        const char* what;
        uint8_t flags;
        bool membership;
        bool bothFirstMembers;
        bool sharedCopied;
        bool sharedCleared;
        bool personalCopied;
    } cases[] = {
        {"membership, Supervisor and Guest", 0, true, true, true, false, true},
        {"membership, Guest missing", 0, true, false, false, false, true},
        {"no membership", 0, false, true, false, true, true},
        {"member's own choice", NBDbUserInfo::kFlagOwnWhoSearch, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db().MasterInfo().SetFlags(c.membership ? CVDBInfoRec::kMembershipChecked : 0);
        mgr().sWhoNames.SetInUse(1, c.bothFirstMembers);
        mgr().pWhoNames.InUseBits()[0] = 0x05;
        st_selected_who* who = user().NormalWho();
        std::memset(who, 0xAA, sizeof *who);
        user().SetFlags(c.flags);
        user().FixupWhoNormalSearchBits();
        if (c.personalCopied)
            EXPECT_EQ(who->pNames[0], 0x05);
        else
            EXPECT_EQ(who->pNames[0], 0xAA);
        if (c.sharedCopied) {
            EXPECT_EQ(0, std::memcmp(who->sNames, mgr().sWhoNames.InUseBits(), 90));
        } else if (c.sharedCleared) {
            EXPECT_EQ(who->sNames[0], 0);
            EXPECT_EQ(who->sGroups[0], 0);
        } else {
            EXPECT_EQ(who->sNames[0], 0xAA);
            EXPECT_EQ(who->sGroups[5], 0xAA);
        }
        mgr().sWhoNames.SetInUse(1, true);
    }
}

TEST_F(UserTest, NewMailBitOfTheCurrentMember) {
    EXPECT_FALSE(user().HasNewMail(nullptr));
    ASSERT_EQ(user().SetNewMailStatus(nullptr, 1), 0);
    EXPECT_TRUE(user().HasNewMail(&db()));
    Bytes b = desk.body(22);
    ASSERT_EQ(b.size(), 90u);
    EXPECT_EQ(b[0], 0x04); // member 2
    ASSERT_EQ(user().SetNewMailStatus(nullptr, 0), 0);
    EXPECT_FALSE(user().HasNewMail(nullptr));
    EXPECT_EQ(desk.store().HowLockedRec(22), 0);
}

TEST_F(UserTest, NewMailRecordOfAnotherLengthAnswersFalse) {
    Bytes shortRec(89, 0xFF);
    desk.put(22, shortRec);
    EXPECT_FALSE(user().HasNewMail(nullptr));
    EXPECT_EQ(user().SetNewMailStatus(nullptr, 0), cverr::kDamaged208);
    EXPECT_EQ(desk.body(22), shortRec);
    EXPECT_EQ(desk.store().HowLockedRec(22), 0); // the lock went back
    desk.put(22, Bytes(91, 0xFF));
    EXPECT_FALSE(user().HasNewMail(nullptr));
}

TEST_F(UserTest, NewMailSetByAnotherWorkstationIsSeen) {
    const std::string path = base;
    const int32_t brunoRec = userRecs[3];
    cvtest::Workstation other([path, brunoRec](cvtest::Workstation& w) {
        Desk d;
        if (d.Open(path, false)) return 1;
        d.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        if (d.mgr().read_wc_data(wct::kShared, eLockNone)) return 2;
        if (d.user().Read(brunoRec, eLockNone, 1)) return 3;
        if (d.user().SetNewMailStatus(nullptr, 1)) return 4;
        w.signal('m');
        w.waitParent();
        return d.user().HasNewMail(nullptr) ? 0 : 5;
    });
    ASSERT_EQ(other.waitChild(), 'm');
    NBDbUserInfo bruno(db());
    ASSERT_EQ(bruno.Read(userRecs[3], eLockNone, 1), 0);
    EXPECT_FALSE(user().HasNewMail(nullptr)); // Carla's bit is clear
    EXPECT_EQ(desk.body(22)[0], 0x08);         // Bruno's (member 3) is set
    // Carla's new mail goes in beside Bruno's without losing it.
    ASSERT_EQ(user().SetNewMailStatus(nullptr, 1), 0);
    EXPECT_EQ(desk.body(22)[0], 0x0C);
    other.release();
    EXPECT_EQ(other.join(), 0);
}

TEST_F(UserTest, ScheduleRightsOfANeverWrittenMatrixAllowEverything) {
    EXPECT_TRUE(user().CanSchedule(0));
    EXPECT_TRUE(user().CanSchedule(719));
    EXPECT_FALSE(user().CanSchedule(720));
}

// ---- other members' records by name ----

TEST_F(UserTest, ExternalMailNameOfOneHundredCharactersStaysWholeAndTerminated) {
    std::string mail;
    for (int i = 0; i < 100; ++i) mail += char('a' + i % 26);
    const std::string longer = mail + "XYZ";
    ASSERT_EQ(mgr().SetExternalMailName(reinterpret_cast<const unsigned char*>("bruno"),
                                        reinterpret_cast<const unsigned char*>(longer.c_str())),
              0);
    const Bytes b = desk.body(userRecs[3]);
    ASSERT_EQ(b.size(), 952u);
    EXPECT_EQ(std::string(b.begin() + 844, b.begin() + 944), mail);
    EXPECT_EQ(b[944], 0);

    unsigned char out[101];
    std::memset(out, 0x55, sizeof out);
    ASSERT_EQ(mgr().GetExternalMailName(reinterpret_cast<const unsigned char*>("BRUNO"), out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), mail);
    std::memset(out, 0x55, sizeof out);
    ASSERT_EQ(mgr().GetExternalMailName(short(3), out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), mail);
    // Nobody holds a lock afterwards.
    EXPECT_EQ(desk.store().HowLockedRec(userRecs[3]), 0);
}

TEST_F(UserTest, LookUpsOfUnknownNamesLeaveTheBufferUntouched) {
    unsigned char out[101];
    std::memset(out, 0x55, sizeof out);
    const auto* nobody = reinterpret_cast<const unsigned char*>("Nobody");
    EXPECT_EQ(mgr().GetPassword(nobody, out), 0);
    EXPECT_EQ(mgr().GetExternalMailName(nobody, out), 0);
    for (unsigned char c : out) EXPECT_EQ(c, 0x55);
    EXPECT_EQ(mgr().AddPassword(nobody, out), cverr::kNotFound);
    EXPECT_EQ(mgr().SetExternalMailName(nobody, out), cverr::kNotFound);
}

TEST_F(UserTest, PasswordOfAnotherMemberIsStoredThroughAnObjectOfItsOwn) {
    // The current user's in-memory record has an unsaved change that a
    // borrowed object would lose or write over Bruno's record.
    user().StdWho()->sNames[50] = 0x77;
    std::memset(user().NormalWho(), 0, sizeof(st_selected_who));
    NBDbUserInfo before(db());
    ASSERT_EQ(before.Read(userRecs[3], eLockNone, 1), 0);
    const Bytes brunoBefore = desk.body(userRecs[3]);

    const unsigned char pw[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    ASSERT_EQ(mgr().AddPassword(reinterpret_cast<const unsigned char*>("Bruno"), pw), 0);
    EXPECT_EQ(user().OwnRecord(), userRecs[2]);
    EXPECT_EQ(user().StdWho()->sNames[50], 0x77);
    const Bytes brunoAfter = desk.body(userRecs[3]);
    for (size_t i = 0; i < brunoAfter.size(); ++i)
        if (i < 13 || i >= 26) {
            EXPECT_EQ(brunoAfter[i], brunoBefore[i]) << i; // only the password changed
        }

    unsigned char got[13];
    std::memset(got, 0x55, sizeof got);
    ASSERT_EQ(mgr().GetPassword(reinterpret_cast<const unsigned char*>("bRUNO"), got), 0);
    EXPECT_EQ(0, std::memcmp(got, pw, 8));
    for (int i = 8; i < 13; ++i) EXPECT_EQ(got[i], 0);
    EXPECT_STREQ(user().Name(), "Carla");
}

TEST_F(UserTest, OwnPasswordChangedByNameReachesTheCurrentUserToo) {
    const unsigned char pw[8] = {1, 1, 2, 3, 5, 8, 13, 21};
    ASSERT_EQ(mgr().AddPassword(reinterpret_cast<const unsigned char*>("Carla"), pw), 0);
    EXPECT_EQ(0, std::memcmp(user().PasswordField(), pw, 8));
    // A later write of the current user keeps the new password.
    ASSERT_EQ(user().Lock(eLockUpdate, 1), 0);
    ASSERT_EQ(user().Write(), 0);
    EXPECT_EQ(0, std::memcmp(desk.body(userRecs[2]).data() + 13, pw, 8));
}

TEST_F(UserTest, NamesThatAreNoMembersAreNotFound) {
    // A shared who name that is a resource, not a member.
    unsigned short found = 0;
    CVError err = 0;
    ASSERT_GE(mgr().AddWhoCat(wct::kSWhoNames, "Beamer", "", 1, 0, &found, 0, 1, 0, 1, &err), 0);
    const unsigned char pw[8] = {1};
    EXPECT_EQ(mgr().AddPassword(reinterpret_cast<const unsigned char*>("Beamer"), pw), cverr::kNotFound);
}

} // namespace
