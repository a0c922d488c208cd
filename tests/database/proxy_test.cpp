// Schedule-for rights: the defaults of a record never written, rows and
// columns against a model matrix, failures of reading and writing, and rights
// changed by another workstation.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/database/proxy.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kfault.h"
#include "tests/support/testsupport.h"

namespace {

constexpr short kMembers = CVScheduleRightsRecord::kMembers;
constexpr int32_t kRights = CVScheduleRightsRecord::kRecNo;

// A database whose general store holds records 1 to 15, the last one the
// rights record, never written.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.file("org");
        CVFileSpec spec(base.c_str());
        ASSERT_EQ(store().Create(&spec, CVFile::kShareDenyNone, 6), 0);
        for (int32_t i = 1; i <= kRights; ++i) {
            int32_t rec = -1;
            ASSERT_EQ(store().AllocRec(i == kRights ? 2041 : 2040, eLockNone, &rec), 0);
            ASSERT_EQ(rec, i);
        }
    }
    void TearDown() override { kernel::ClearFaults(); }
    NBRecordMgr& store() { return db.GetRecordMgr(); }

    // Every row and column agrees with the model: model[r][j] says whether
    // member j may schedule for member r.
    void expectMatches(const std::vector<std::vector<bool>>& model, const std::vector<short>& members) {
        for (short m : members) {
            CVWhoCanScheduleUser row(db, m);
            CVWhoCanUserSchedule col(db, m);
            ASSERT_EQ(row.Status(), 0);
            ASSERT_EQ(col.Status(), 0);
            for (short k = 0; k < kMembers; ++k) {
                ASSERT_EQ(row.CanSchedule(k), model[m][k]) << "row " << m << " bit " << k;
                ASSERT_EQ(col.CanSchedule(k), model[k][m]) << "column " << m << " bit " << k;
            }
        }
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
    std::string base;
};

TEST_F(ProxyTest, NeverWrittenRightsLetEverybodyScheduleForEverybody) {
    std::vector<std::vector<bool>> all(kMembers, std::vector<bool>(kMembers, true));
    expectMatches(all, {0, 1, 7, 8, 500, 719});
}

TEST_F(ProxyTest, ClearingOneBitChangesOnlyThatBit) {
    CVWhoCanScheduleUser row(db, 3);
    row.SetCanSchedule(9, 0);
    EXPECT_FALSE(row.CanSchedule(9));
    ASSERT_EQ(row.Write(), 0);
    EXPECT_EQ(store().HowLockedRec(kRights), 0);

    CVWhoCanUserSchedule col(db, 9);
    ASSERT_EQ(col.Status(), 0);
    for (short i = 0; i < kMembers; ++i) ASSERT_EQ(col.CanSchedule(i), i != 3) << i;

    // The stored body: row 3 is bytes 270..359, member 9 is byte 1, mask 0x02.
    std::vector<unsigned char> raw(CVScheduleRightsRecord::kBodyBytes);
    unsigned short got = 0;
    ASSERT_EQ(store().ReadRec(kRights, raw.data(), 0, 0, eLockNone, &got,
                              static_cast<unsigned short>(raw.size())),
              0);
    ASSERT_EQ(got, 64800);
    for (size_t i = 0; i < raw.size(); ++i) ASSERT_EQ(raw[i], i == 3 * 90 + 1 ? 0xFD : 0xFF) << i;

    // Set again: all bits back.
    row.SetCanSchedule(9, 1);
    ASSERT_EQ(row.Write(), 0);
    CVWhoCanUserSchedule again(db, 9);
    for (short i = 0; i < kMembers; ++i) ASSERT_TRUE(again.CanSchedule(i)) << i;
}

TEST_F(ProxyTest, RowsAndColumnsAgreeWithAModel) {
    std::vector<std::vector<bool>> model(kMembers, std::vector<bool>(kMembers, true));
    std::mt19937 rng(1994);
    std::uniform_int_distribution<int> member(0, kMembers - 1);
    std::vector<short> touched = {0, 719};
    for (int step = 0; step < 40; ++step) {
        short r = static_cast<short>(step % 4 == 0 ? touched[size_t(step) % touched.size()] : member(rng));
        CVWhoCanScheduleUser row(db, r);
        ASSERT_EQ(row.Status(), 0);
        for (int n = 0; n < 25; ++n) {
            short j = static_cast<short>(member(rng));
            bool on = (rng() & 1) != 0;
            row.SetCanSchedule(j, on);
            model[r][j] = on;
        }
        ASSERT_EQ(row.Write(), 0);
        touched.push_back(r);
    }
    expectMatches(model, touched);
}

TEST_F(ProxyTest, UnreadableRecordGivesNoRights) {
    kernel::InjectFault(kernel::FaultOp::Read, EIO, -1);
    CVWhoCanUserSchedule col(db, 4);
    CVWhoCanScheduleUser row(db, 4);
    kernel::ClearFaults();
    EXPECT_NE(col.Status(), 0);
    EXPECT_NE(row.Status(), 0);
    for (short i = 0; i < kMembers; ++i) {
        ASSERT_FALSE(col.CanSchedule(i)) << i;
        ASSERT_FALSE(row.CanSchedule(i)) << i;
    }
    EXPECT_EQ(store().HowLockedRec(kRights), 0);
    // Once readable again, a refresh sees the rights.
    EXPECT_EQ(col.Refresh(4), 0);
    EXPECT_TRUE(col.CanSchedule(0));
}

TEST_F(ProxyTest, DamagedRecordIsNotTrusted) {
    // A body shorter than the matrix: the read reports damage and grants nothing.
    ASSERT_EQ(store().SetRecData(kRights, 900, 0xFF), 0);
    CVWhoCanUserSchedule col(db, 2);
    EXPECT_EQ(col.Status(), cverr::kDamaged208);
    EXPECT_FALSE(col.CanSchedule(0));
    CVWhoCanScheduleUser row(db, 2);
    EXPECT_EQ(row.Status(), cverr::kDamaged208);
    EXPECT_EQ(row.Write(), cverr::kDamaged208); // nothing is written over it
    EXPECT_EQ(store().HowLockedRec(kRights), 0);
}

TEST_F(ProxyTest, FailedWriteGivesTheLockBack) {
    CVWhoCanScheduleUser row(db, 5);
    row.SetCanSchedule(6, 0);
    kernel::InjectFault(kernel::FaultOp::Write, EIO, -1);
    EXPECT_NE(row.Write(), 0);
    kernel::ClearFaults();
    EXPECT_EQ(store().HowLockedRec(kRights), 0);
    // And a later write goes through.
    ASSERT_EQ(row.Write(), 0);
    EXPECT_FALSE(CVWhoCanUserSchedule(db, 6).CanSchedule(5));
}

TEST_F(ProxyTest, MembersOutOfRange) {
    for (short bad : {short(-1), short(720), short(-32768), short(32767)}) {
        CVWhoCanScheduleUser row(db, bad);
        EXPECT_EQ(row.Status(), cverr::kIllegalArgument);
        EXPECT_FALSE(row.CanSchedule(0));
        EXPECT_EQ(row.Write(), cverr::kIllegalArgument);
        CVWhoCanUserSchedule col(db, bad);
        EXPECT_EQ(col.Status(), cverr::kIllegalArgument);
        EXPECT_FALSE(col.CanSchedule(0));
        EXPECT_EQ(col.Member(), bad);
    }
    // Bits outside the matrix read as false and cannot be set.
    CVWhoCanScheduleUser row(db, 0);
    row.SetCanSchedule(720, 0);
    row.SetCanSchedule(-1, 0);
    EXPECT_FALSE(row.CanSchedule(720));
    EXPECT_FALSE(row.CanSchedule(-1));
    EXPECT_TRUE(row.CanSchedule(719));
    CVWhoCanUserSchedule col(db, 0);
    EXPECT_FALSE(col.CanSchedule(720));
}

// Another workstation changes its row between this one's read and write: the
// write re-reads the matrix under the update lock, so neither change is lost.
TEST_F(ProxyTest, ChangesOfTwoWorkstationsBothSurvive) {
    CVWhoCanScheduleUser mine(db, 10); // read before the other's change
    std::string path = base;
    cvtest::Workstation other([path](cvtest::Workstation& ws) {
        CVErrorMgr errors;
        NBDatabase db2(&errors, nullptr);
        CVFileSpec spec(path.c_str());
        if (db2.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone)) return 1;
        CVWhoCanScheduleUser row(db2, 20);
        if (row.Status()) return 2;
        row.SetCanSchedule(30, 0);
        if (row.Write()) return 3;
        ws.signal('w');
        ws.waitParent();
        // The parent's change, seen by a column built afresh here.
        CVWhoCanUserSchedule col(db2, 11);
        if (col.Status() || col.CanSchedule(10) || !col.CanSchedule(20)) return 4;
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'w');

    CVWhoCanUserSchedule col30(db, 30);
    EXPECT_FALSE(col30.CanSchedule(20));
    EXPECT_TRUE(col30.CanSchedule(10));

    mine.SetCanSchedule(11, 0);
    ASSERT_EQ(mine.Write(), 0);
    other.release();
    EXPECT_EQ(other.join(), 0);

    std::vector<std::vector<bool>> model(kMembers, std::vector<bool>(kMembers, true));
    model[20][30] = false;
    model[10][11] = false;
    expectMatches(model, {10, 11, 20, 30});
}

} // namespace
