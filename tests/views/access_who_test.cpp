// The who filter turned into entries, over real lists, tables and item sets:
// names reach their entries directly and through their groups.
#include <gtest/gtest.h>

#include <set>

#include "db/views/access.h"
#include "db/views/synchrec.h"
#include "tests/database/member_support.h"

namespace {

using mbtest::Bytes;

// Builds entry sets from who filters and compares them with results worked out by hand. SetUp
// makes a group with Carla in it and gives Carla, Bruno and the group entries of their own; the
// who tests then fill a filter, let BuildWhoAccess turn it into a set and walk that set. Entry 11
// belongs to both people and entry 20 to the group alone, so a result shows by which route an
// entry got in. The last test leaves filters aside and checks the synchronisation record named by
// the current user's record.
class WhoAccessTest : public mbtest::MemberFixture {
protected:
    void SetUp() override {
        mbtest::MemberFixture::SetUp();
        // Members 0..3 are Supervisor, Guest, Carla, Bruno; Sales is a group
        // with Carla in it.
        unsigned short found = 0;
        CVError err = 0;
        sales = mgr().AddWhoCat(wct::kSWhoGroups, "Sales", "", 1, 0, &found, 0, 1, 0, 1, &err);
        ASSERT_GE(sales, 0) << err;
        unsigned char row[6] = {};
        // One bit per group, lowest bit first: the six bytes cover 48 shared groups, and group 9
        // would be byte 1, mask 0x02.
        row[sales / 8] = static_cast<unsigned char>(1u << (sales % 8));
        ASSERT_EQ(mgr().SetNameGroupBits(wct::kSWhoNames, kCarla, row), 0);
        assign(wct::kSWhoNames, kCarla, {10, 11});
        assign(wct::kSWhoNames, kBruno, {11, 12});
        assign(wct::kSWhoGroups, sales, {20});
    }

    // Puts the records into the entry set of the item.
    void assign(unsigned short type, short index, std::initializer_list<int32_t> records) {
        CVWhoCatList* list = mgr().List(type);
        ASSERT_NE(list, nullptr);
        Bytes table = desk.body(list->TableRecord());
        ASSERT_GE(table.size(), unsigned(index + 1) * 4);
        // The table holds a four-byte set number per item: index 3 is read at offset 12, which is
        // why at least 16 bytes were asked for above.
        int32_t set = int32_t(nble::U32(table.data() + 4 * index));
        ASSERT_GT(set, 0);
        NBEntrySet s(&db().GetBitStrRecMgr());
        // Read for update first, so that the records are added to what the item already has.
        ASSERT_EQ(s.ReadAll(set, eLockUpdate), 0);
        for (int32_t r : records) ASSERT_EQ(s.SetMember(r, 1), 0);
        ASSERT_EQ(s.Write(), 0);
    }

    std::set<int32_t> members(NBEntrySet& s) {
        std::set<int32_t> out;
        // 1 starts the walk, 0 continues it and -1 ends it, so an empty set gives an empty result.
        for (int32_t r = s.GetNext(1); r != -1; r = s.GetNext(0)) out.insert(r);
        return out;
    }

    void select(unsigned char* who, short member) {
        // Shared names start at byte 10, after 8 bytes of personal names and 2 of personal groups.
        // Carla (2) is byte 10, mask 0x04, and Bruno (3) mask 0x08; the OR keeps both.
        who[10 + member / 8] |= static_cast<unsigned char>(1u << (member % 8)); // shared names part
    }

    static constexpr short kCarla = 2;
    static constexpr short kBruno = 3;
    short sales = -1;
};

TEST_F(WhoAccessTest, AnyOfOnePersonTakesInHerGroups) {
    NBAccessMgr am(&db());
    ASSERT_EQ(am.Status(), 0);
    CVWhoIteratorItem carla;
    carla.SetType(wct::kSWhoNames);
    carla.SetIndex(kCarla);
    am.SetAssigneeTo(carla);
    // SetAssigneeTo leaves the filter at kind 3, so kind 6 has to be set after it.
    am.WhoFilter().kind = 6;
    ASSERT_EQ(am.BuildWhoAccess(6, &am, nullptr), 0);
    EXPECT_EQ(members(am), (std::set<int32_t>{10, 11, 20}));
    EXPECT_TRUE(sink.alerts.empty());
}

TEST_F(WhoAccessTest, FilterCombinations) {
    struct Case {
        const char* what;
        // 0 takes the entries of any selected name, 1 those that all selected names share, 2 those
        // that none of them has.
        uint8_t firstMode, secondMode;
        // 11 goes with an empty second selection; 0 unites the two selections and 1 intersects
        // them.
        int16_t combination;
        std::vector<short> first, second;
        std::set<int32_t> expect;
        int32_t count; // when the set is too large to list
    } cases[] = {
        {"all of Carla and Bruno, each directly or through a group", 1, 0, 11, {kCarla, kBruno}, {}, {11}, -1},
        {"any of Bruno", 0, 0, 11, {kBruno}, {}, {11, 12}, -1},
        {"any of both", 0, 0, 11, {kCarla, kBruno}, {}, {10, 11, 12, 20}, -1},
        {"none of Bruno", 2, 0, 11, {kBruno}, {}, {}, 524288 - 2},
        {"Carla and not all of Bruno", 0, 1, 2, {kCarla}, {kBruno}, {10}, -1},
        {"Carla or Bruno as two selections", 0, 0, 0, {kCarla}, {kBruno}, {10, 11, 12, 20}, -1},
        {"Carla and Bruno as two selections", 0, 0, 1, {kCarla}, {kBruno}, {11}, -1},
    };
    for (const Case& c : cases) {
        // A new manager for each case starts with a cleared filter, so no selection bits carry
        // over.
        NBAccessMgr am(&db());
        ST_WHO_ACCESS_INFO& f = am.WhoFilter();
        f.kind = 6;
        f.firstMode = c.firstMode;
        f.secondMode = c.secondMode;
        f.combination = c.combination;
        for (short m : c.first) select(f.first, m);
        for (short m : c.second) select(f.second, m);
        NBEntrySet result(&db().GetBitStrRecMgr());
        ASSERT_EQ(am.BuildWhoAccess(6, &result, nullptr), 0) << c.what;
        // None of Bruno is nearly the whole range: records 0 to 524287 without 11 and 12, that is
        // 524286. A count of -1 means the members are compared instead.
        if (c.count >= 0)
            EXPECT_EQ(result.Count(), c.count) << c.what;
        else
            EXPECT_EQ(members(result), c.expect) << c.what;
    }
}

TEST_F(WhoAccessTest, OnlyTheWhoKindsAreBuilt) {
    NBAccessMgr am(&db());
    for (short kind : {0, 1, 2, 5, 7, 8, 9}) EXPECT_EQ(am.BuildWhoAccess(kind, &am, nullptr), 215) << kind;
    EXPECT_EQ(am.WhoSelectionRecord(), -1);
    // Kind 3 keeps its result in a selection set record of its own.
    CVWhoIteratorItem bruno;
    bruno.SetType(wct::kSWhoNames);
    bruno.SetIndex(kBruno);
    am.SetAssigneeTo(bruno);
    ASSERT_EQ(am.BuildWhoAccess(3, &am, nullptr), 0);
    ASSERT_NE(am.WhoSelectionRecord(), -1);
    // Read back into a separate set, so the check sees what was stored and not what the manager
    // holds in memory.
    NBEntrySet stored(&db().GetBitStrRecMgr());
    ASSERT_EQ(stored.ReadAll(am.WhoSelectionRecord(), 0), 0);
    EXPECT_EQ(members(stored), (std::set<int32_t>{11, 12}));
}

TEST_F(WhoAccessTest, SynchronisationRecordIsTheCurrentUsersOwn) {
    int32_t rec = 0;
    ASSERT_EQ(CVSynchRecord::AllocEmpty(db(), &rec), 0);
    EXPECT_EQ(desk.body(rec).size(), 0u); // made empty
    // The current user's record names it.
    NBUser& user = db().GetUser();
    // Has to come before the CVSynchRecord below is constructed, which finds its record through
    // this field.
    user.SetField32(CVSynchRecord::kUserField, rec);
    CVSynchRecord synch(db());
    EXPECT_EQ(synch.RecNo(), rec);
    EXPECT_EQ(synch.RecType() & kRecTypeMask, CVSynchRecord::kRecType);
    EXPECT_EQ(synch.Size(), CVSynchRecord::kBodyBytes);
}

} // namespace
