// Closing, renaming and deleting a database, and acting for another member,
// on one workstation and with another that has the database open.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "db/cvdb.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kfault.h"
#include "tests/database/db_support.h"
#include "tests/storage/storage_testutil.h"

namespace {

using namespace dbtest;

// With the word index's buckets and the alarm file.
std::set<std::string> withBucket(std::set<std::string> files, const std::string& name) {
    files.insert(name + ".BKT");
    files.insert(name + ".alr");
    return files;
}

void touch(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("words", f);
    std::fclose(f);
}

// Member m grants member `to` the right to act for it.
void grantProxy(NBDatabase& db, short m, short to) {
    NBSWhoNames names(db);
    ASSERT_EQ(names.Read(eLockNone), 0);
    NBDbUserInfo rec(db);
    ASSERT_EQ(rec.Read(names.UserRecord(m), eLockUpdate, 1), 0);
    WcSetBit(rec.Body() + NBDbUserInfo::kOffProxyRights, unsigned(to), true);
    ASSERT_EQ(rec.Write(), 0);
}

// A database made by "Carla" (2) with members "Bruno" (3) and "Dora" (4);
// Carla lets Bruno act for her, Dora nobody.
class WholeDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        Desk desk;
        ASSERT_EQ(create(desk.db, base, true, "Carla"), 0);
        short m = -1;
        ASSERT_EQ(desk.db.AddUserToDB("Bruno", "", &m, nullptr), 0);
        ASSERT_EQ(m, 3);
        ASSERT_EQ(desk.db.AddUserToDB("Dora", "", &m, nullptr), 0);
        ASSERT_EQ(m, 4);
        grantProxy(desk.db, 2, 3);
        desk.db.Close();
    }
    std::vector<std::string> alertTexts() const {
        std::vector<std::string> out;
        for (const auto& a : sink.alerts) out.push_back(a.text);
        return out;
    }

    Place place;
    std::string base = place.base();
    cvtest::ScriptedAlertSink sink;
};

TEST_F(WholeDbTest, OnlyTheSupervisorAndTheCreatorMayRenameOrDelete) {
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Bruno"), 0);
    CVDBInfoRec& m = desk.db.MasterInfo();
    const uint8_t member = CVDBInfoRec::kMembershipChecked;
    struct Case {
        uint16_t creator;
        uint8_t flags;
        bool allowed;
    };
    for (const Case& c : {Case{2, member, false}, Case{3, member, true}, Case{1, member, true}, Case{2, 0, true}}) {
        m.SetCreator(c.creator);
        m.SetFlags(c.flags);
        EXPECT_EQ(desk.db.CheckFilePermission(), c.allowed) << c.creator << " " << int(c.flags);
    }
    m.SetCreator(2);
    m.SetFlags(member);
    CVFileSpec to(place.base("moved").c_str());
    EXPECT_EQ(desk.db.Rename(&to), 102);
    EXPECT_EQ(desk.db.Delete(0), 102);
    EXPECT_EQ(alertTexts(), std::vector<std::string>(2, "You do not have modify rights for this file"));
    EXPECT_EQ(place.files(), storeFiles("org"));
    desk.db.Close();
    Desk super;
    ASSERT_EQ(open(super.db, base, "Supervisor"), 0);
    EXPECT_TRUE(super.db.CheckFilePermission());
    super.db.Close();
}

TEST_F(WholeDbTest, ARenameMovesEveryFileAndTheDatabaseWithThem) {
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    // Without words or alarms yet.
    const std::string moved = place.base("moved");
    CVFileSpec to(moved.c_str());
    ASSERT_EQ(desk.db.Rename(&to), 0);
    EXPECT_EQ(place.files(), storeFiles("moved"));
    // With them, and back.
    touch(moved + ".BKT");
    touch(moved + ".alr");
    CVFileSpec back(base.c_str());
    ASSERT_EQ(desk.db.Rename(&back), 0);
    EXPECT_EQ(place.files(), withBucket(storeFiles("org"), "org"));
    ASSERT_EQ(desk.db.Rename(&to), 0);
    EXPECT_EQ(place.files(), withBucket(storeFiles("moved"), "moved"));
    EXPECT_EQ(desk.db.GetFileSpec().FullPath(), moved);
    // Still open, on the new files, with the share it had.
    EXPECT_EQ(desk.db.GetRecordMgr().SlotFile().GetShareMode(), CVFile::kShareDenyNone);
    EXPECT_EQ(desk.db.MInfoRead(eLockNone, 1), 0);
    desk.db.Close();
    Desk again;
    EXPECT_EQ(open(again.db, moved, "Carla"), 0);
    again.db.Close();
    EXPECT_TRUE(sink.alerts.empty());
}

TEST_F(WholeDbTest, AFailedRenameAtAnyFileLeavesEveryFileWhereItWas) {
    touch(base + ".BKT");
    touch(base + ".alr");
    const std::set<std::string> before = withBucket(storeFiles("org"), "org");
    // pfl, pvl, bfl, bvl, efl, evl, ewl, gfl, gvl, the buckets and the alarms.
    for (int k = 0; k < 11; ++k) {
        SCOPED_TRACE("rename " + std::to_string(k) + " fails");
        sink.alerts.clear();
        Desk desk;
        ASSERT_EQ(open(desk.db, base, "Carla"), 0);
        CVFileSpec to(place.base("moved").c_str());
        kernel::InjectFault(kernel::FaultOp::Rename, EIO, 1, k);
        EXPECT_NE(desk.db.Rename(&to), 0);
        kernel::ClearFaults();
        EXPECT_EQ(place.files(), before);
        ASSERT_FALSE(sink.alerts.empty());
        EXPECT_EQ(sink.alerts.back().text, "Unable to rename database.");
        EXPECT_EQ(desk.db.GetFileSpec().FullPath(), base);
        EXPECT_EQ(desk.db.MInfoRead(eLockNone, 1), 0);
        desk.db.Close();
    }
}

TEST_F(WholeDbTest, DeletingAsksTwiceWithTheNameAsAUserWritesIt) {
    const std::string upper = place.base("SAMPLE");
    {
        Desk desk;
        ASSERT_EQ(create(desk.db, upper, true, "Carla"), 0);
        desk.db.Close();
    }
    touch(upper + ".BKT");
    touch(upper + ".alr");
    const std::set<std::string> files = place.files();
    Desk desk;
    ASSERT_EQ(open(desk.db, upper, "Carla"), 0);
    // No at the first question, then at the second.
    sink.answer(kernel::kIdNo);
    EXPECT_EQ(desk.db.Delete(1), 201);
    sink.answer(kernel::kIdYes);
    sink.answer(kernel::kIdNo);
    EXPECT_EQ(desk.db.Delete(1), 201);
    EXPECT_EQ(place.files(), files);
    ASSERT_EQ(sink.alerts.size(), 3u);
    const auto& first = sink.alerts[0];
    EXPECT_EQ(first.caption, "Delete Database Sample");
    EXPECT_EQ(first.text, "Are You Sure You Want To Delete Sample?");
    EXPECT_EQ(first.style, kernel::kMbYesNo | kernel::kMbDefButton2 | kernel::kMbIconQuestion);
    const auto& second = sink.alerts[2];
    EXPECT_EQ(second.caption, "Delete Database Sample");
    EXPECT_EQ(second.text,
              "Deleting the current database is PERMANENT.  Select NO to avoid removing database Sample.");
    EXPECT_EQ(second.style, kernel::kMbYesNo | kernel::kMbDefButton2 | kernel::kMbIconExclamation);

    sink.answer(kernel::kIdYes);
    sink.answer(kernel::kIdYes);
    EXPECT_EQ(desk.db.Delete(1), 0);
    EXPECT_EQ(place.files(), storeFiles("org"));
    EXPECT_FALSE(anyStoreOpen(desk.db));
    desk.db.Close();
}

TEST_F(WholeDbTest, AFailedRemovalIsToldAndStopsThere) {
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    // The third file: the entry sets' record file.
    kernel::InjectFault(kernel::FaultOp::Delete, EIO, 1, 2);
    EXPECT_NE(desk.db.Delete(0), 0);
    kernel::ClearFaults();
    EXPECT_EQ(alertTexts(), std::vector<std::string>{"Failed to delete database."});
    std::set<std::string> left = storeFiles("org");
    left.erase("org.pfl");
    left.erase("org.pvl");
    EXPECT_EQ(place.files(), left);
    EXPECT_FALSE(anyStoreOpen(desk.db));
    desk.db.Close();
}

// Another workstation has the database open: renaming and deleting are
// refused before any file is touched, and both go on working.
TEST_F(WholeDbTest, WhatAnotherWorkstationHasOpenIsNeitherRenamedNorDeleted) {
    const std::string b = base;
    cvtest::Workstation other([b](cvtest::Workstation& ws) {
        Desk desk;
        if (open(desk.db, b, "Bruno") != 0) return 1;
        ws.signal('o');
        ws.waitParent();
        // Still its database: the master record reads and writes.
        if (desk.db.MInfoRead(eLockUpdate, 1) != 0 || desk.db.MInfoWrite() != 0) return 2;
        ws.signal('w');
        ws.waitParent();
        desk.db.Close();
        ws.signal('c');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'o');
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    CVFileSpec to(place.base("moved").c_str());
    EXPECT_EQ(desk.db.Rename(&to), 102);
    EXPECT_EQ(desk.db.Delete(0), 102);
    EXPECT_EQ(alertTexts(), std::vector<std::string>(2, "Database is currently in use."));
    EXPECT_EQ(place.files(), storeFiles("org"));
    EXPECT_EQ(desk.db.GetRecordMgr().SlotFile().GetShareMode(), CVFile::kShareDenyNone);
    EXPECT_EQ(desk.db.MInfoRead(eLockNone, 1), 0);
    other.release();
    ASSERT_EQ(other.waitChild(), 'w');
    // Nobody may take it for themselves while two have it open.
    {
        Desk third;
        EXPECT_NE(open(third.db, base, "Dora", 1, CVFile::kShareExclusive), 0);
        EXPECT_FALSE(anyStoreOpen(third.db));
    }
    other.release();
    ASSERT_EQ(other.waitChild(), 'c');
    sink.alerts.clear();
    EXPECT_EQ(desk.db.Delete(0), 0);
    EXPECT_TRUE(place.files().empty());
    EXPECT_TRUE(sink.alerts.empty());
    other.release();
    EXPECT_EQ(other.join(), 0);
}

TEST_F(WholeDbTest, ActingForAnotherMemberNeedsTheRightsOfWhoSignedIn) {
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Bruno"), 0);
    EXPECT_EQ(desk.db.BecomeProxyFor("Guest", 1), 229); // guests may not open this database
    EXPECT_EQ(desk.db.BecomeProxyFor("Nobody", 1), 228);
    EXPECT_EQ(desk.db.GetUser().Member(), 3);
    // From here on they may.
    desk.db.MasterInfo().SetFlags(desk.db.MasterInfo().Flags() | CVDBInfoRec::kGuestsMayOpen);
    NBUser& user = desk.db.GetUser();
    struct Step {
        const char* name;
        short mode;
        CVError rc;
        short member; // afterwards
        bool proxy;
    };
    const Step steps[] = {
        {"Carla", 1, 0, 2, true},       // Carla granted it
        {"Dora", 1, 102, 2, true},      // Dora did not: Carla's rights are not lent on
        {"Guest", 1, 0, 1, true},       // Guest needs none
        {"Supervisor", 1, 102, 1, true}, // nor does Guest lend any
        {"Dora", 1, 102, 1, true},
        {"Nobody", 1, 0, 1, true},      // a name that is no member acts as Guest
        {"bruno", 1, 0, 3, false},      // back to who signed in
        {"Dora", 2, 0, 4, true},        // the rebuild's mode asks nothing
        {"Bruno", 2, 0, 3, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.name) + " mode " + std::to_string(s.mode));
        sink.alerts.clear();
        EXPECT_EQ(desk.db.BecomeProxyFor(s.name, s.mode), s.rc);
        EXPECT_EQ(user.Member(), s.member);
        EXPECT_EQ(desk.db.IsProxy(), s.proxy);
        if (s.rc == 102) {
            EXPECT_EQ(alertTexts(), std::vector<std::string>{"User has not granted you proxy rights."});
        } else {
            EXPECT_TRUE(sink.alerts.empty());
        }
    }
    EXPECT_EQ(desk.listener.currentUser, "Bruno");
    EXPECT_EQ(desk.db.SignedInMember(), 3);
    desk.db.Close();
}

// Rights granted by another workstation count from the next change.
TEST_F(WholeDbTest, RightsGrantedElsewhereCountAtOnce) {
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Bruno"), 0);
    EXPECT_EQ(desk.db.BecomeProxyFor("Dora", 1), 102);
    const std::string b = base;
    cvtest::Workstation dora([b](cvtest::Workstation&) {
        Desk d;
        if (open(d.db, b, "Dora") != 0) return 1;
        grantProxy(d.db, 4, 3);
        d.db.Close();
        return ::testing::Test::HasFailure() ? 2 : 0;
    });
    ASSERT_EQ(dora.join(), 0);
    EXPECT_EQ(desk.db.BecomeProxyFor("Dora", 1), 0);
    EXPECT_EQ(desk.db.GetUser().Member(), 4);
    desk.db.Close();
}

} // namespace
