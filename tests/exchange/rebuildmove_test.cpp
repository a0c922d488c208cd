// Moving a damaged database's files aside before its rebuild, and putting
// them back when the rebuild cannot complete: every file comes back byte
// for byte, whatever step failed.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "db/exchange/rebuild.h"
#include "tests/exchange/rebuild_support.h"
#include "platform/kernel/kfault.h"
#include "tests/database/db_support.h"

namespace {

using rebuildtest::Contents;
using rebuildtest::readAll;
using rebuildtest::snapshot;

class RebuildMove : public ::testing::Test {
protected:
    void SetUp() override {
        db = place.base("org");
        backup = place.base("orgback");
        dbtest::Desk maker;
        ASSERT_EQ(dbtest::create(maker.db, db, true, "Carla"), 0);
        maker.db.Close();
        // The word index and the alarms beside the stores.
        std::ofstream(db + ".BKT", std::ios::binary) << std::string(300, 'w');
        std::ofstream(db + ".alr", std::ios::binary) << "alarms";
    }
    void TearDown() override { kernel::ClearFaults(); }

    dbtest::Place place;
    std::string db, backup;
    CVErrorMgr errors;
};

TEST_F(RebuildMove, EveryFileMovesAsideAndBack) {
    const Contents before = snapshot(place.dir.path());
    ASSERT_EQ(before.count("org.BKT"), 1u);
    CVDBRebuilder r;
    ASSERT_EQ(r.openDbFiles(db, &errors), 0);
    ASSERT_EQ(r.moveFilesAside(backup, db), 0);
    for (const auto& [name, bytes] : before) {
        EXPECT_FALSE(std::filesystem::exists(place.dir.file(name))) << name;
        EXPECT_EQ(readAll(place.dir.file("orgback" + name.substr(3))), bytes) << name;
    }
    EXPECT_EQ(r.rollBack(false, &errors), 0);
    EXPECT_EQ(snapshot(place.dir.path()), before);
}

// Missing files are passed over; the others move and come back.
TEST_F(RebuildMove, MissingFilesArePassedOver) {
    for (const char* ext : {".pvl", ".BKT", ".alr"}) std::filesystem::remove(db + ext);
    const Contents before = snapshot(place.dir.path());
    CVDBRebuilder r;
    ASSERT_EQ(r.moveFilesAside(backup, db), 0);
    EXPECT_EQ(r.MovedExtensions().size(), before.size());
    EXPECT_FALSE(std::filesystem::exists(backup + ".pvl"));
    EXPECT_EQ(r.rollBack(false, &errors), 0);
    EXPECT_EQ(snapshot(place.dir.path()), before);
}

// A file of the backup name already there: 106, and nothing moves.
TEST_F(RebuildMove, BackupAlreadyPresent) {
    for (const char* ext : {".gfl", ".evl", ".alr"}) {
        std::filesystem::remove(backup + ".gfl");
        std::filesystem::remove(backup + ".evl");
        std::filesystem::remove(backup + ".alr");
        std::ofstream(backup + ext) << "an older backup";
        const Contents before = snapshot(place.dir.path());
        CVDBRebuilder r;
        EXPECT_EQ(r.moveFilesAside(backup, db), cverr::kCannotCreate) << ext;
        EXPECT_FALSE(r.Moved());
        EXPECT_EQ(snapshot(place.dir.path()), before) << ext;
    }
}

// A move refused at each file in turn: what was moved comes back whole.
TEST_F(RebuildMove, FailedMoveAtEachFilePutsAllBack) {
    const Contents before = snapshot(place.dir.path());
    const size_t files = CVDBRebuilder::Extensions().size();
    for (size_t k = 0; k < files; ++k) {
        CVDBRebuilder r;
        kernel::InjectFault(kernel::FaultOp::Rename, EACCES, 1, int(k));
        const CVError rc = r.moveFilesAside(backup, db);
        kernel::ClearFaults();
        EXPECT_NE(rc, 0) << k;
        EXPECT_EQ(r.rollBack(false, &errors), 0) << k;
        EXPECT_EQ(snapshot(place.dir.path()), before) << k;
    }
}

// A new database made under the name is taken away before the old files
// come back.
TEST_F(RebuildMove, NewDatabaseIsDeletedInTheRollBack) {
    const Contents before = snapshot(place.dir.path());
    CVDBRebuilder r;
    ASSERT_EQ(r.moveFilesAside(backup, db), 0);
    {
        dbtest::Desk maker;
        ASSERT_EQ(dbtest::create(maker.db, db, true, "Supervisor"), 0);
        maker.db.Close();
    }
    std::ofstream(db + ".BKT") << "new buckets";
    EXPECT_EQ(r.rollBack(true, &errors), 0);
    EXPECT_EQ(snapshot(place.dir.path()), before);
}

// A file that cannot be moved back is told and stays under the backup
// name: never lost.
TEST_F(RebuildMove, FileThatCannotComeBackIsToldAndKept) {
    const Contents before = snapshot(place.dir.path());
    CVDBRebuilder r;
    ASSERT_EQ(r.moveFilesAside(backup, db), 0);
    kernel::InjectFault(kernel::FaultOp::Rename, EACCES, 1, 2);
    EXPECT_EQ(r.rollBack(false, &errors), 1);
    kernel::ClearFaults();
    ASSERT_EQ(r.MovedExtensions().size(), 1u);
    const std::string ext = r.MovedExtensions()[0];
    EXPECT_EQ(readAll(backup + ext), before.at("org" + ext));
    // Asked again, it comes back.
    EXPECT_EQ(r.rollBack(false, &errors), 0);
    EXPECT_EQ(snapshot(place.dir.path()), before);
}

// The database open elsewhere: the rebuild is refused.
TEST_F(RebuildMove, RefusedWhileTheDatabaseIsOpen) {
    dbtest::Desk other;
    ASSERT_EQ(dbtest::open(other.db, db, "Carla"), 0);
    CVDBRebuilder r;
    EXPECT_NE(r.openDbFiles(db, &errors), 0);
    other.db.Close();
    EXPECT_EQ(r.openDbFiles(db, &errors), 0);
}

} // namespace
