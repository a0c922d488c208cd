// The access manager as the database's own code uses it: an entry set with
// the view's filters on top.
#include <gtest/gtest.h>

#include <set>

#include "db/database/db.h"
#include "db/database/whocat.h"
#include "db/views/access.h"
#include "tests/support/testsupport.h"

namespace {

// A filter narrowed to one item: its kind, mode 0, combination 11, the
// second selection empty and only byte `byte` of the first set, to `mask`
// (byte -1: nothing).
// An item and the one bit it sets in its selection.
struct OneItem {
    unsigned short type;
    short index;
    int byte; // -1: nothing set
    unsigned char mask;
};

template <class Filter>
void expectOnly(const Filter& f, int16_t kind, int byte, unsigned char mask, unsigned short type, short index) {
    EXPECT_EQ(f.kind, kind);
    EXPECT_EQ(f.firstMode, 0);
    EXPECT_EQ(f.combination, 11);
    for (unsigned char b : f.second) EXPECT_EQ(b, 0);
    for (int b = 0; b < int(sizeof f.first); ++b)
        EXPECT_EQ(f.first[b], b == byte ? mask : 0) << type << "/" << index << " byte " << b;
}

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
    const OneItem cases[] = {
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
        expectOnly(am.WhoFilter(), 3, c.byte, c.mask, c.type, c.index);
    }
}

// Every index is checked against the size of its list: one outside sets
// nothing (personal names 240, personal groups 16, shared names 720,
// shared groups 48), nor does a who item.
TEST_F(AccessTest, CategoryFilterSelectsExactlyOneItem) {
    const OneItem cases[] = {
        {wct::kPCatNames, 0, 0, 0x01},     {wct::kPCatNames, 239, 29, 0x80}, {wct::kPCatNames, 240, -1, 0},
        {wct::kPCatGroups, 15, 31, 0x80},  {wct::kPCatGroups, 16, -1, 0},    {wct::kSCatNames, 0, 32, 0x01},
        {wct::kSCatNames, 719, 121, 0x80}, {wct::kSCatNames, 720, -1, 0},    {wct::kSCatGroups, 47, 127, 0x80},
        {wct::kSCatGroups, 48, -1, 0},     {wct::kSCatGroups, 1000, -1, 0},  {wct::kSCatNames, -1, -1, 0},
        {wct::kSWhoNames, 3, -1, 0},
    };
    NBAccessMgr am(&db);
    for (auto c : cases) {
        am.CatFilter().second[5] = 0x55; // both selections are cleared
        am.CatFilter().first[127] = 0x01;
        CVCatIteratorItem item;
        item.SetType(c.type);
        item.SetIndex(c.index);
        am.SetCatTo(item);
        expectOnly(am.CatFilter(), 1, c.byte, c.mask, c.type, c.index);
    }
    // Narrowing for a block walk marks the filter as temporary.
    EXPECT_EQ(am.temporaryFilter, 0);
    CVCatIteratorItem sales;
    sales.SetType(wct::kSCatNames);
    sales.SetIndex(2);
    am.SetWCTo(sales);
    EXPECT_EQ(am.temporaryFilter, 1);
    EXPECT_EQ(am.CatFilter().first[32], 0x04);
    CVWhoIteratorItem room;
    room.SetType(wct::kSWhoGroups);
    room.SetIndex(9);
    am.SetWCTo(room);
    EXPECT_EQ(am.WhoFilter().kind, 3);
    EXPECT_EQ(am.WhoFilter().first[101], 0x02);
}

} // namespace
