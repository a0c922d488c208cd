// Building the access set on a real database: what a failed build leaves
// stored, the temporary filter of a block walk, the block-walk counts, and
// the normal view's sets brought up to date after other members' changes.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/kernel/kfault.h"
#include "tests/views/access_support.h"

namespace {

using namespace actest;

class AccessBuild : public AccessFixture {
protected:
    static CVCatIteratorItem sharedCategory(short index) {
        CVCatIteratorItem item;
        item.SetType(wct::kSCatNames);
        item.SetIndex(index);
        return item;
    }
    // The normal view's two sets computed from scratch and stored.
    void buildNormalView(NBAccessMgr& am) {
        NBEntrySet scratch(db());
        ASSERT_EQ(am.BuildWhoAccess(4, &scratch, nullptr), 0);
        ASSERT_EQ(am.BuildCatAccess(2, &scratch, nullptr), 0);
    }
    // What a recomputation from scratch gives for the two sets (and stores).
    void recompute(NBAccessMgr& am, std::set<int32_t>* who, std::set<int32_t>* cat) {
        NBEntrySet scratch(db());
        ASSERT_EQ(am.BuildWhoAccess(4, &scratch, nullptr), 0);
        *who = all(scratch);
        ASSERT_EQ(am.BuildCatAccess(2, &scratch, nullptr), 0);
        *cat = all(scratch);
    }
};

// A read refused part way (another workstation holding a set, a disk
// error) fails the whole build: the stored set keeps what it held, the
// caller hears the code, and the access set shows nothing.
TEST_F(AccessBuild, AFailedCombinationIsNeverStored) {
    const int32_t a = saveNew(eEntryNote, naming({}, {sales}));
    NBAccessMgr am(&db());
    am.applyRights = 0;
    am.SetCatTo(sharedCategory(sales));
    ASSERT_EQ(am.BuildAccess(1, 1, nullptr, quiet), 0);
    const int32_t rec = am.CatSelectionRecord();
    ASSERT_NE(rec, -1);
    ASSERT_EQ(members(rec), (std::set<int32_t>{a}));

    const int32_t b = saveNew(eEntryNote, naming({}, {ops}));
    WcSetBit(am.CatFilter().first + offsetof(st_selected_cat, sNames), unsigned(ops), true);
    int failed = 0;
    for (int skip = 0; skip < 400; ++skip) {
        kernel::InjectFault(kernel::FaultOp::Read, EIO, -1, skip);
        const CVError rc = am.BuildAccess(1, 1, nullptr, quiet);
        kernel::ClearFaults();
        if (rc == 0) break;
        ++failed;
        EXPECT_EQ(members(rec), (std::set<int32_t>{a})) << "read " << skip;
        EXPECT_EQ(am.NumInAccess(), 0) << "read " << skip;
        EXPECT_EQ(am.accessBuilt, 0);
        EXPECT_EQ(am.CatSelectionRecord(), rec);
        EXPECT_EQ(db().GetBitStrRecMgr().HowLockedRec(rec), 0) << "read " << skip;
        // A refresh from the stored sets gives what was stored before.
        ASSERT_EQ(am.BuildAccess(NBAccessMgr::kBuildRefresh, 1, nullptr, quiet), 0);
        EXPECT_EQ(all(am), (std::set<int32_t>{a}));
    }
    EXPECT_GT(failed, 3);
    EXPECT_EQ(members(rec), (std::set<int32_t>{a, b}));
    EXPECT_EQ(all(am), (std::set<int32_t>{a, b}));
}

TEST_F(AccessBuild, AFailedNormalViewBuildKeepsTheMembersSets) {
    const int32_t a = saveNew(eEntryNote, naming({kBruno}, {sales}));
    NBAccessMgr am(&db());
    ASSERT_EQ(am.BuildAccess(NBAccessMgr::kBuildDefaults, 1, nullptr, quiet), 0);
    ASSERT_NO_FATAL_FAILURE(buildNormalView(am));
    const std::set<int32_t> who = storedNormalWho(), cat = storedNormalCat();
    ASSERT_TRUE(cat.count(a));
    // Bruno's new entry is not in Carla's sets until they are built again.
    actAs(kBruno);
    const int32_t b = saveNew(eEntryNote, naming({kCarla}, {ops}));
    actAs(kCarla);
    ASSERT_FALSE(storedNormalCat().count(b));
    int failed = 0;
    for (short type : {NBAccessMgr::kBuildCatNormal, NBAccessMgr::kBuildWhoNormal}) {
        for (int skip = 0; skip < 400; ++skip) {
            kernel::InjectFault(kernel::FaultOp::Read, EIO, -1, skip);
            const CVError rc = am.BuildAccess(type, 1, nullptr, quiet);
            kernel::ClearFaults();
            if (rc == 0) break;
            ++failed;
            // Either as before, or whole: a later step that failed leaves a
            // combination that succeeded stored.
            const std::set<int32_t> now = type == NBAccessMgr::kBuildCatNormal ? storedNormalCat() : storedNormalWho();
            std::set<int32_t> before = type == NBAccessMgr::kBuildCatNormal ? cat : who, after = before;
            after.insert(b);
            EXPECT_TRUE(now == before || now == after) << "read " << skip;
            EXPECT_EQ(am.NumInAccess(), 0);
        }
    }
    EXPECT_GT(failed, 3);
    EXPECT_TRUE(storedNormalCat().count(b));
    EXPECT_TRUE(storedNormalWho().count(b));
}

TEST_F(AccessBuild, ABlockWalksTemporaryFilterStoresNothing) {
    const int32_t a = saveNew(eEntryNote, naming({kBruno}, {sales}));
    saveNew(eEntryNote, naming({kDora}, {ops}));
    NBAccessMgr am(&db());
    am.applyRights = 0;
    am.SetWCTo(sharedCategory(sales));
    EXPECT_EQ(am.temporaryFilter, 1);
    EXPECT_EQ(am.CatFilter().kind, 1);
    ASSERT_EQ(am.BuildAccess(1, 1, nullptr, quiet), 0);
    EXPECT_EQ(am.temporaryFilter, 0);
    EXPECT_EQ(am.CatSelectionRecord(), -1);
    EXPECT_EQ(all(am), (std::set<int32_t>{a}));

    CVWhoIteratorItem bruno;
    bruno.SetType(wct::kSWhoNames);
    bruno.SetIndex(kBruno);
    am.SetWCTo(bruno);
    EXPECT_EQ(am.WhoFilter().kind, 3);
    ASSERT_EQ(am.BuildAccess(3, 1, nullptr, quiet), 0);
    EXPECT_EQ(am.WhoSelectionRecord(), -1);
    EXPECT_EQ(am.temporaryFilter, 0);
    // The same filter outside a block walk is stored.
    ASSERT_EQ(am.BuildAccess(3, 1, nullptr, quiet), 0);
    EXPECT_NE(am.WhoSelectionRecord(), -1);
}

// The member's mail boxes: unread, sent and read; a built view widened by
// them once, unless messages are excluded.
TEST_F(AccessBuild, MessagesOfTheMember) {
    const int32_t sent = saveNew(eEntryMessage, [](NBEntry& e) { WcSetBit(e.Display()->bits.mailTo, kBruno, true); });
    actAs(kBruno);
    const int32_t received = saveNew(eEntryMessage, [](NBEntry& e) { WcSetBit(e.Display()->bits.mailTo, kCarla, true); });
    actAs(kCarla);
    const int32_t dora = saveNew(eEntryNote, naming({kDora}, {}));
    ASSERT_TRUE(sent > 0 && received > 0 && dora > 0);
    NBAccessMgr am(&db());
    NBEntrySet box(db());
    ASSERT_EQ(am.BuildMessageAccess(NBAccessMgr::kMessagesUnread, &box), 0);
    EXPECT_EQ(all(box), (std::set<int32_t>{received}));
    ASSERT_EQ(am.BuildMessageAccess(NBAccessMgr::kMessagesSent, &box), 0);
    EXPECT_EQ(all(box), (std::set<int32_t>{sent}));
    ASSERT_EQ(am.BuildMessageAccess(0, &box), 0);
    EXPECT_EQ(all(box), (std::set<int32_t>{received}));

    CVWhoIteratorItem item;
    item.SetType(wct::kSWhoNames);
    item.SetIndex(kDora);
    am.SetAssigneeTo(item);
    EXPECT_EQ(am.IncludeEmailAccess(), 0); // nothing built yet: nothing added
    EXPECT_EQ(am.NumInAccess(), 0);
    ASSERT_EQ(am.BuildAccess(3, 1, nullptr, quiet), 0);
    EXPECT_EQ(all(am), (std::set<int32_t>{dora}));
    EXPECT_EQ(am.accessBuilt, 1);
    ASSERT_EQ(am.IncludeEmailAccess(), 0);
    EXPECT_EQ(all(am), (std::set<int32_t>{dora, sent, received}));
    EXPECT_EQ(am.accessBuilt, 0);
    am.messagesExcluded = 1;
    ASSERT_EQ(am.BuildAccess(3, 1, nullptr, quiet), 0);
    ASSERT_EQ(am.IncludeEmailAccess(), 0);
    EXPECT_EQ(all(am), (std::set<int32_t>{dora}));
}

TEST_F(AccessBuild, TypesWithoutABuildAreRefused) {
    NBAccessMgr am(&db());
    for (short type : {0, 7, 10, -1}) EXPECT_EQ(am.BuildAccess(type, 1, nullptr, quiet), 215) << type;
    for (short kind : {0, 3, 4}) EXPECT_EQ(am.BuildCatAccess(kind, nullptr, nullptr), 215) << kind;
}

TEST_F(AccessBuild, BlockCounts) {
    // Categories in use: Sales, Ops (shared), Mine (personal); who items:
    // five members, the room and the team.
    struct Case {
        const char* what;
        int16_t kind;
        uint8_t mode;
        std::vector<std::pair<unsigned, short>> first; // offset of the part, item
        short catItems, none;
    } cats[] = {
        {"one of three", 1, 0, {{32, 0}}, 1, 0},
        {"every category, any of", 1, 0, {{32, 0}, {32, 1}, {0, 0}}, 4, 1},
        {"none of one: the other two", 1, 2, {{32, 0}}, 2, 0},
        {"nothing selected: the entries without category", 1, 1, {}, 1, 1},
        {"all of two", 1, 1, {{32, 0}, {32, 1}}, 2, 0},
    };
    NBAccessMgr am(&db());
    for (const Case& c : cats) {
        ST_CAT_ACCESS_INFO& f = am.CatFilter();
        std::memset(&f, 0, sizeof f);
        f.kind = c.kind;
        f.firstMode = c.mode;
        f.combination = 11;
        for (auto [offset, k] : c.first) {
            const short index = offset == 32 ? (k == 0 ? sales : ops) : mine;
            WcSetBit(f.first + offset, unsigned(index), true);
        }
        EXPECT_EQ(am.NumCatItemsInSearch(), c.catItems) << c.what;
        EXPECT_EQ(am.NoneIsPartOfCatAccess(), c.none) << c.what;
    }
    am.SetCatToDefault(&am.CatFilter());
    EXPECT_EQ(am.NumCatItemsInSearch(), 4);
    EXPECT_EQ(am.NoneIsPartOfCatAccess(), 1);

    ST_WHO_ACCESS_INFO& w = am.WhoFilter();
    std::memset(&w, 0, sizeof w);
    w.kind = 3;
    w.combination = 11;
    WcSetBit(w.first + 10, unsigned(kBruno), true);
    WcSetBit(w.first + 100, unsigned(team), true);
    EXPECT_EQ(am.NumWhoItemsInSearch(), 2);
    EXPECT_EQ(am.SetNamesw(), 2);
    EXPECT_EQ(am.severalWhoItems, 1);
    w.firstMode = 2;
    WcSetBit(w.first + 100, unsigned(team), false);
    EXPECT_EQ(am.NumWhoItemsInSearch(), 6);

    // The normal view without the restriction: every who item.
    am.SetWhoToDefault(&w);
    EXPECT_EQ(am.SetNamesw(), 7);
    EXPECT_EQ(am.severalWhoItems, 1);
    // With it, the member's own selection; exactly one item clears the flag.
    user().SetFlags(uint8_t(user().Flags() | NBDbUserInfo::kFlagOwnWhoSearch));
    std::memset(user().NormalWho(), 0, sizeof(st_selected_who));
    WcSetBit(user().NormalWho()->sNames, unsigned(kCarla), true);
    am.SetWhoToDefault(&w);
    EXPECT_EQ(am.SetNamesw(), 1);
    EXPECT_EQ(am.severalWhoItems, 0);
}

TEST_F(AccessBuild, ExpenseTypeMask) {
    NBAccessMgr am(&db());
    EXPECT_EQ(am.IsExpenseTypeSet(15), 1);
    am.RemoveFromExpenseType(3);
    am.RemoveFromExpenseType(15);
    am.RemoveFromExpenseType(16); // no such type: nothing changes
    am.RemoveFromExpenseType(-1);
    EXPECT_EQ(uint16_t(am.expenseTypeMask), 0x7FF7);
    EXPECT_EQ(am.IsExpenseTypeSet(3), 0);
    EXPECT_EQ(am.IsExpenseTypeSet(16), 0);
    am.AddToExpenseType(3);
    EXPECT_EQ(am.IsExpenseTypeSet(3), 1);
}

// The normal view's sets follow the shared items other members add and
// use: only the items whose counters moved are read, and the sets come out
// as a recomputation from scratch would make them. A failing read leaves
// the next call to do the work.
TEST_F(AccessBuild, TheNormalViewFollowsOtherMembersItems) {
    for (bool restricted : {false, true}) {
        SCOPED_TRACE(restricted ? "restricted" : "every who item");
        saveNew(eEntryNote, naming({kCarla}, {sales}));
        saveNew(eEntryNote, naming({kBruno}, {}));
        if (restricted) {
            user().SetFlags(uint8_t(user().Flags() | NBDbUserInfo::kFlagOwnWhoSearch));
            std::memset(user().NormalWho(), 0, sizeof(st_selected_who));
            WcSetBit(user().NormalWho()->sGroups, unsigned(team), true);
            WcSetBit(user().NormalWho()->sNames, unsigned(kCarla), true);
        }
        NBAccessMgr am(&db());
        ASSERT_NO_FATAL_FAILURE(buildNormalView(am));
        ASSERT_EQ(am.UpdateNormalViewAccess(), 0);
        const uint8_t flags = user().Flags();
        st_selected_who normal = *user().NormalWho();

        actAs(kBruno);
        const short fresh = add(wct::kSCatNames, restricted ? "Fresh2" : "Fresh");
        const short hall = add(wct::kSWhoNames, restricted ? "Hall2" : "Hall");
        const int32_t f = saveNew(eEntryNote, naming({hall}, {fresh}));
        const int32_t t = saveNew(eEntryTask, [&](NBEntry& e) {
            naming({}, {ops})(e);
            WcSetBit(e.Display()->bits.who.sGroups, unsigned(team), true);
        });
        const int32_t plain = saveNew(eEntryNote, naming({}, {}));
        actAs(kCarla);
        user().SetFlags(flags);
        *user().NormalWho() = normal;

        int failed = 0;
        for (int skip = 0; skip < 400; ++skip) {
            kernel::InjectFault(kernel::FaultOp::Read, EIO, -1, skip);
            const CVError rc = am.UpdateNormalViewAccess();
            kernel::ClearFaults();
            if (rc == 0) break;
            ++failed;
        }
        EXPECT_GT(failed, 3);
        const std::set<int32_t> who = storedNormalWho(), cat = storedNormalCat();
        EXPECT_TRUE(cat.count(f) && cat.count(t) && cat.count(plain));
        EXPECT_EQ(who.count(t) != 0, true);
        EXPECT_EQ(who.count(f) != 0, !restricted);
        std::set<int32_t> whoAgain, catAgain;
        ASSERT_NO_FATAL_FAILURE(recompute(am, &whoAgain, &catAgain));
        EXPECT_EQ(who, whoAgain);
        EXPECT_EQ(cat, catAgain);
    }
}

} // namespace
