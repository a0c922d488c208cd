// The access manager as the database's own code uses it: an entry set with
// the view's filters on top.
#include <gtest/gtest.h>

#include <set>

#include "db/database/db.h"
#include "db/database/whocat.h"
#include "db/views/access.h"
#include "tests/support/testsupport.h"

namespace {

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVFileSpec bits(dir.file("orgdb").c_str());
        ASSERT_EQ(db.GetBitStrRecMgr().Create(bits, CVFile::kShareDenyNone), 0);
    }
    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
};

TEST_F(AccessTest, StartsEmptyWithEveryFilterCleared) {
    NBAccessMgr am(&db);
    ASSERT_EQ(am.Status(), 0);
    EXPECT_EQ(am.NumInAccess(), 0);
    EXPECT_EQ(am.GetNext(1), -1);
    EXPECT_EQ(am.highPriority, -1);
    EXPECT_EQ(am.lowPriority, -1);
    EXPECT_EQ(am.WhoFilter().kind, 0);
    EXPECT_EQ(am.CatFilter().kind, 0);
    EXPECT_EQ(am.entryTypeMask, 255);
    EXPECT_EQ(am.callStatusMask, 255);
    EXPECT_EQ(am.expenseTypeMask, -1);
    EXPECT_FALSE(am.KeyPhrase().HasExpression());
    ASSERT_NE(am.Template(), nullptr);
    EXPECT_EQ(am.Template()->lastName[0], 0);
    EXPECT_EQ(am.Template()->custom[11][40], 0);
}

TEST_F(AccessTest, AccessSetIsAnEntrySet) {
    NBEntrySet other(&db.GetBitStrRecMgr());
    const std::set<int32_t> members = {3, 70000, 524287};
    for (int32_t r : members) ASSERT_EQ(other.SetMember(r, 1), 0);
    NBAccessMgr am(&db);
    uint32_t before = am.ChangeCounter();
    am = other; // the conflict check hands its result over this way
    EXPECT_NE(am.ChangeCounter(), before);
    EXPECT_EQ(am.NumInAccess(), 3);
    std::set<int32_t> walked;
    for (int32_t r = am.GetNext(1); r != -1; r = am.GetNext(0)) walked.insert(r);
    EXPECT_EQ(walked, members);
    EXPECT_EQ(am.RemoveFromAccess(70000), 0);
    EXPECT_EQ(am.IsMember(70000), 0);
    EXPECT_EQ(am.IsMember(3), 1);
    EXPECT_EQ(am.RemoveFromAccess(524288), 215);
}

TEST_F(AccessTest, AssigneeFilterSelectsExactlyOneItem) {
    struct {
        unsigned short type;
        short index;
        int byte; // -1: nothing set
        unsigned char mask;
    } cases[] = {
        {wct::kPWhoNames, 0, 0, 0x01},   {wct::kPWhoNames, 63, 7, 0x80},
        {wct::kPWhoGroups, 9, 9, 0x02},  {wct::kSWhoNames, 1, 10, 0x02},
        {wct::kSWhoNames, 719, 99, 0x80}, {wct::kSWhoGroups, 47, 105, 0x80},
        {wct::kSWhoGroups, 48, -1, 0},   {wct::kPWhoNames, 64, -1, 0},
    };
    NBAccessMgr am(&db);
    for (auto c : cases) {
        am.WhoFilter().second[0] = 0xAA; // both selections are cleared
        CVWhoIteratorItem item;
        item.SetType(c.type);
        item.SetIndex(c.index);
        am.SetAssigneeTo(item);
        const ST_WHO_ACCESS_INFO& f = am.WhoFilter();
        EXPECT_EQ(f.kind, 3);
        EXPECT_EQ(f.firstMode, 0);
        EXPECT_EQ(f.combination, 11);
        EXPECT_EQ(f.second[0], 0);
        for (int b = 0; b < 106; ++b)
            EXPECT_EQ(f.first[b], b == c.byte ? c.mask : 0) << c.type << "/" << c.index << " byte " << b;
    }
}

} // namespace
