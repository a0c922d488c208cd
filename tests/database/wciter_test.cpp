// The alphabetical walk over the who and category lists, and the column
// texts of an entry's owner, assignees, categories and recipients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "db/database/wciter.h"
#include "db/database/whocatmgr.h"
#include "db/views/access.h"
#include "tests/database/member_support.h"

namespace {

using namespace mbtest;

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char can hold for letters outside ASCII.
std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The list indexes noted in SetUp are the contract of the tests below: they set selection and
// entry bits by number, so adding, removing or reordering an item there shifts what those bits
// mean. Names are spread over personal and shared lists, with "anna" and "Anna" differing in case
// alone, so that merging, case folding and tie-breaking all have something to act on.
class WcIterTest : public MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        // Shared who names: Supervisor 0, Guest 1, Carla 2 (current), Bruno 3.
        addItem(wct::kPWhoNames, "Helga");   // 0
        addItem(wct::kPWhoNames, "anna");    // 1
        addItem(wct::kPWhoGroups, "Team");   // 0
        addItem(wct::kSWhoGroups, "Anna");   // 0
        addItem(wct::kSWhoNames, "Beamer");  // 4
        addItem(wct::kSWhoNames, "Maximilian12"); // 5, twelve characters
        addItem(wct::kPCatNames, "Private"); // 0
        addItem(wct::kSCatNames, "Budget");  // 0
        addItem(wct::kSCatNames, "Travel");  // 1
        addItem(wct::kSCatGroups, "Money");  // 0
    }
    // A negative result means failure. ASSERT_GE leaves just this helper, so SetUp goes on with
    // the next item and later indexes in the same list would then be off by one.
    void addItem(unsigned short type, const char* name) {
        unsigned short found = 0;
        CVError err = 0;
        ASSERT_GE(mgr().AddWhoCat(type, name, "", 1, 0, &found, 0, 1, 0, 1, &err), 0) << name;
    }
    // The names a walk gives, from its first item on.
    template <class Item, class Sel>
    std::vector<std::tuple<std::string, unsigned short, short>> walk(bool forward, const Sel& sel, int withNone) {
        std::vector<std::tuple<std::string, unsigned short, short>> out;
        Item from, item;
        // A default item sorts before the real names and a maximized one after them. With the
        // OrEqual modes, the walk therefore starts at the outermost item in either direction.
        if (!forward) from.Maximize();
        CVError rc;
        if constexpr (std::is_same_v<Item, CVWhoIteratorItem>)
            rc = mgr().GetFirstAssignee(from, &item, forward ? eGreaterEqual : eLessEqual, sel);
        else
            rc = mgr().GetFirstCategory(from, &item, forward ? eGreaterEqual : eLessEqual, sel, withNone);
        // A walk that never ends stops after 100 items with rc still 0, and the check after the
        // loop then fails instead of the test hanging.
        for (int guard = 0; rc == 0 && guard < 100; ++guard) {
            // Thirteen bytes hold the longest name used here, the twelve characters of
            // "Maximilian12", and its terminator.
            char name[13];
            item.GetName(name, sizeof name);
            out.emplace_back(name, item.Type(), item.Index());
            // The next calls take no direction. The manager keeps it from the first call, so
            // another first call on the same kind of list in between could turn this walk around.
            if constexpr (std::is_same_v<Item, CVWhoIteratorItem>)
                rc = mgr().GetNextAssignee(&item, sel);
            else
                rc = mgr().GetNextCategory(&item, sel, withNone);
        }
        EXPECT_EQ(rc, cverr::kNotFound);
        return out;
    }
    // The oracle: every selected item of the kind, by name (case ignored),
    // then by type bit.
    std::vector<std::tuple<std::string, unsigned short, short>> expected(const unsigned short (&types)[4],
                                                                       const unsigned char* sel, bool forward) {
        std::vector<std::tuple<std::string, unsigned short, short>> all;
        for (unsigned short t : types) {
            CVWhoCatList* list = mgr().List(t);
            for (short i = 0; i < short(list->Layout().capacity); ++i) {
                // The selection is read as raw bytes: each list's layout gives the offset of its
                // bits, which lets one loop serve both the who and the category structures. Unused
                // slots are skipped even when their bit is set, as happens with a selection filled
                // with 0xFF.
                if (!list->InUse(i) || !WcBit(sel + list->Layout().selWhoOffset, unsigned(i))) continue;
                char name[13];
                list->GetName(i, name, sizeof name);
                all.emplace_back(name, t, i);
            }
        }
        // The index takes no part in the comparison, so two equal names within one list would come
        // out in no defined order. The names added in SetUp avoid that.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            const std::string la = lower(std::get<0>(a)), lb = lower(std::get<0>(b));
            return la != lb ? la < lb : std::get<1>(a) < std::get<1>(b);
        });
        // Reversing the sorted list also turns the ties round: backwards, the shared group "Anna"
        // comes before the personal name "anna".
        if (!forward) std::reverse(all.begin(), all.end());
        return all;
    }
    // Sets shared name bits only. Tests that need personal names, groups, categories or recipients
    // set those bits on the returned entry themselves.
    stWcShownBits entryOf(short owner, std::initializer_list<short> sharedNames) {
        stWcShownBits e;
        e.owner = owner;
        for (short n : sharedNames) WcSetBit(e.who.sNames, unsigned(n), true);
        return e;
    }
    std::string shown(unsigned short what, const stWcShownBits& e, short size = 20, short* count = nullptr,
                      NBAccessMgr* access = nullptr) {
        char text[64];
        // The filler is not zero, so an empty text can only come from a terminator that the call
        // wrote itself.
        std::memset(text, 0x55, sizeof text);
        const short n = mgr().Which_to_display(what, e, text, size, access);
        if (count) *count = n;
        // The terminator has to fit into size as well, so the text may have at most size - 1
        // characters. Size itself must stay within the 64 bytes of the local buffer.
        EXPECT_LT(std::strlen(text), size_t(size));
        return text;
    }
};

const unsigned short kWho[4] = {wct::kPWhoNames, wct::kPWhoGroups, wct::kSWhoNames, wct::kSWhoGroups};
const unsigned short kCat[4] = {wct::kPCatNames, wct::kPCatGroups, wct::kSCatNames, wct::kSCatGroups};

TEST_F(WcIterTest, AssigneesComeInOneAlphabeticalOrderBothWays) {
    st_selected_who sel;
    std::memset(&sel, 0xFF, sizeof sel);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&sel);
    const auto fwd = walk<CVWhoIteratorItem>(true, sel, 0);
    EXPECT_EQ(fwd, expected(kWho, bytes, true));
    // Stops the test before the indexed accesses below if the walk came back too short.
    ASSERT_GE(fwd.size(), 3u);
    // Equal names: the personal name before the shared group.
    EXPECT_EQ(fwd[0], std::make_tuple(std::string("anna"), wct::kPWhoNames, short(1)));
    EXPECT_EQ(fwd[1], std::make_tuple(std::string("Anna"), wct::kSWhoGroups, short(0)));
    EXPECT_EQ(walk<CVWhoIteratorItem>(false, sel, 0), expected(kWho, bytes, false));
    // Only what the selection names.
    std::memset(&sel, 0, sizeof sel);
    // The bits lie in two lists, yet the walk has to merge them into Bruno, Helga, Supervisor: the
    // personal name falls between the two shared ones.
    WcSetBit(sel.sNames, 3, true); // Bruno
    WcSetBit(sel.sNames, 0, true); // Supervisor
    WcSetBit(sel.pNames, 0, true); // Helga
    EXPECT_EQ(walk<CVWhoIteratorItem>(true, sel, 0), expected(kWho, bytes, true));
    EXPECT_EQ(walk<CVWhoIteratorItem>(true, sel, 0).size(), 3u);
}

TEST_F(WcIterTest, ExactMatchAndTheWayOnFromIt) {
    st_selected_who sel;
    std::memset(&sel, 0xFF, sizeof sel);
    CVWhoIteratorItem from, out;
    from.SetType(wct::kSWhoNames);
    // Written in lower case on purpose of the match: the stored name is "Carla", and eEqual
    // ignores case.
    from.SetName("carla");
    ASSERT_EQ(mgr().GetFirstAssignee(from, &out, eEqual, sel), 0);
    EXPECT_EQ(out.Type(), wct::kSWhoNames);
    EXPECT_EQ(out.Index(), 2);
    EXPECT_STREQ(out.Name(), "Carla");
    EXPECT_EQ(mgr().WhoDirection(), 0);
    // After an exact match the walk goes downwards.
    ASSERT_EQ(mgr().GetNextAssignee(&out, sel), 0);
    // The order around here is anna, Anna, Beamer, Bruno, Carla, so one step down from Carla gives
    // Bruno.
    EXPECT_STREQ(out.Name(), "Bruno");
    // Not in the selection: nothing, exactly.
    WcSetBit(sel.sNames, 2, false);
    EXPECT_EQ(mgr().GetFirstAssignee(from, &out, eEqual, sel), cverr::kNotFound);
    // A category item cannot walk the who lists.
    CVCatIteratorItem cat;
    EXPECT_EQ(mgr().GetFirstAssignee(cat, &out, eGreater, sel), cverr::kNotFound);
}

TEST_F(WcIterTest, CategoriesEndInNoneWhenAsked) {
    st_selected_cat sel;
    std::memset(&sel, 0xFF, sizeof sel);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&sel);
    auto plain = walk<CVCatIteratorItem>(true, sel, 0);
    EXPECT_EQ(plain, expected(kCat, bytes, true));
    auto withNone = walk<CVCatIteratorItem>(true, sel, 1);
    ASSERT_EQ(withNone.size(), plain.size() + 1);
    // No category has no slot of its own in a list. It is reported as a shared group with index 48
    // and comes after the real names, whatever its text would sort as.
    EXPECT_EQ(withNone.back(), std::make_tuple(std::string("None"), wct::kSCatGroups, short(48)));
    // Backwards from no category: no category first, then the real ones.
    auto back = walk<CVCatIteratorItem>(false, sel, 1);
    ASSERT_EQ(back.size(), plain.size() + 1);
    EXPECT_EQ(std::get<0>(back.front()), "None");
    // The real categories are Budget, Money, Private and Travel, so Travel is the first one met on
    // the way down.
    EXPECT_EQ(std::get<0>(back[1]), "Travel");
    // Nothing selected: only no category, and only when asked.
    std::memset(&sel, 0, sizeof sel);
    CVCatIteratorItem from, out;
    EXPECT_EQ(mgr().GetFirstCategory(from, &out, eGreater, sel, 0), cverr::kNotFound);
    ASSERT_EQ(mgr().GetFirstCategory(from, &out, eGreater, sel, 1), 0);
    EXPECT_TRUE(out.IsMaxName());
    // The default item is the lower end, so nothing lies below it, not even no category.
    EXPECT_EQ(mgr().GetFirstCategory(from, &out, eLess, sel, 1), cverr::kNotFound);
    from.Maximize();
    // A maximized item is itself no category: it matches exactly, and nothing lies above it.
    EXPECT_EQ(mgr().GetFirstCategory(from, &out, eEqual, sel, 1), 0);
    EXPECT_EQ(mgr().GetFirstCategory(from, &out, eGreater, sel, 1), cverr::kNotFound);
}

TEST_F(WcIterTest, FillOutNameTakesTheListsName) {
    CVCatIteratorItem c;
    c.SetType(wct::kSCatNames);
    c.SetIndex(1);
    mgr().FillOutName(&c);
    EXPECT_STREQ(c.Name(), "Travel");
    c.SetType(wct::kSCatGroups);
    // Index 48 with the shared group type stands for no category, so the item gets the maximum
    // name rather than one read from the list.
    c.SetIndex(48);
    mgr().FillOutName(&c);
    EXPECT_TRUE(c.IsMaxName());
    CVWhoIteratorItem w;
    w.SetType(wct::kSWhoNames);
    w.SetIndex(5);
    mgr().FillOutName(&w);
    EXPECT_STREQ(w.Name(), "Maximilian12");
}

// The first name in alphabetical order is shown, except that the current member, Carla, goes first
// when she is assigned. Dots follow if there are more assignees, and the count covers all of them,
// not just the one shown. For {0, 2, 3} Bruno would sort first, but the text is "Carla..." and the
// count 3. For {5, 0} the full text needs 12 + 3 + 1 = 16 bytes; with 14 there is room for a
// single dot.
TEST_F(WcIterTest, AssigneeTexts) {
    struct Case {
        const char* what;
        std::vector<short> names;
        short owner;
        short size;
        const char* text;
        short count;
    } cases[] = {
        {"nobody", {}, 3, 20, "None", 0},
        {"one", {3}, 3, 20, "Bruno", 1},
        {"three without me", {0, 1, 3}, 3, 20, "Bruno...", 3},
        {"three with me", {0, 2, 3}, 3, 20, "Carla...", 3},
        {"two items", {5, 4}, 3, 13, "Beamer...", 2},
        {"twelve characters alone", {5}, 3, 13, "Maximilian12", 1},
        {"twelve characters and dots", {5, 0}, 3, 16, "Maximilian12...", 2},
        {"twelve characters cut to fit", {5, 0}, 3, 14, "Maximilian12.", 2},
        {"small buffer", {0, 3}, 3, 4, "Bru", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stWcShownBits e = entryOf(c.owner, {});
        // The names become bits, so their order in the table has no effect: {5, 4} still shows
        // Beamer.
        for (short n : c.names) WcSetBit(e.who.sNames, unsigned(n), true);
        short count = -1;
        EXPECT_EQ(shown(CVWhoCatMgr::kShowAssignees, e, c.size, &count), c.text);
        EXPECT_EQ(count, c.count);
    }
    // The twelve characters and no dots with 13 bytes.
    stWcShownBits e = entryOf(3, {5, 0});
    // Twelve characters and the terminator use up all 13 bytes, so nothing in the text tells that
    // there is a second assignee.
    EXPECT_EQ(shown(CVWhoCatMgr::kShowAssignees, e, 13), "Maximilian12");
}

TEST_F(WcIterTest, PersonalItemsCountOnlyInOwnEntries) {
    // Owner 2 is Carla, the current member, so the personal bit refers to her own list and counts
    // along with Bruno.
    stWcShownBits e = entryOf(2, {3});
    WcSetBit(e.who.pNames, 1, true); // anna
    short count = 0;
    EXPECT_EQ(shown(CVWhoCatMgr::kShowAssignees, e, 20, &count), "anna...");
    EXPECT_EQ(count, 2);
    e.owner = 3; // Bruno's entry: the personal bits are not Carla's items
    EXPECT_EQ(shown(CVWhoCatMgr::kShowAssignees, e, 20, &count), "Bruno");
    EXPECT_EQ(count, 1);
}

TEST_F(WcIterTest, ExpectedAssignmentShowsNothing) {
    WcSetBit(user().StdWho()->sNames, 2, true); // Carla's standard assignment: herself
    stWcShownBits own = entryOf(2, {2});
    const unsigned short what = CVWhoCatMgr::kShowAssignees | CVWhoCatMgr::kShowUnexpected;
    short count = 0;
    // The text is suppressed but the count is not: it still gives the one assignee.
    EXPECT_EQ(shown(what, own, 20, &count), "");
    EXPECT_EQ(count, 1);
    // Only the member herself, in another member's entry: nothing either.
    std::memset(user().StdWho(), 0, sizeof(st_selected_who));
    stWcShownBits other = entryOf(3, {2});
    EXPECT_EQ(shown(what, other, 20, &count), "");
    // With the flag that shows the standard assignment, and without the bit.
    user().SetFlags(NBDbUserInfo::kFlagShowStdAssign);
    EXPECT_EQ(shown(what, other, 20, &count), "Carla");
    user().SetFlags(0);
    EXPECT_EQ(shown(CVWhoCatMgr::kShowAssignees, other, 20, &count), "Carla");
    // Without membership checking everything shows.
    db().MasterInfo().SetFlags(0);
    EXPECT_EQ(shown(what, other, 20, &count), "Carla");
}

TEST_F(WcIterTest, OwnerCategoriesAndRecipients) {
    stWcShownBits e = entryOf(3, {});
    short count = 0;
    // With both bits set, the owner stands in for the missing assignees. Without kShowOwner, an
    // entry with no assignees gives "None" and a count of 0.
    EXPECT_EQ(shown(CVWhoCatMgr::kShowOwner | CVWhoCatMgr::kShowAssignees, e, 20, &count), "Bruno");
    EXPECT_EQ(count, 1);

    WcSetBit(e.cat.sNames, 1, true); // Travel
    WcSetBit(e.cat.sGroups, 0, true); // Money
    WcSetBit(e.cat.pNames, 0, true);  // Private: not Carla's entry, not counted
    EXPECT_EQ(shown(CVWhoCatMgr::kShowCategories, e, 20, &count), "Money...");
    EXPECT_EQ(count, 2);
    e.owner = 2;
    EXPECT_EQ(shown(CVWhoCatMgr::kShowCategories, e, 20, &count), "Money...");
    // The entry is now Carla's own, so Private joins Money and Travel. The text stays the same
    // because Money still sorts first.
    EXPECT_EQ(count, 3);

    // Recipients: the owner's own name gives way to the others.
    stWcShownBits m = entryOf(0, {});
    WcSetBit(m.mailNames, 0, true); // Supervisor, the owner
    WcSetBit(m.mailNames, 3, true); // Bruno
    EXPECT_EQ(shown(CVWhoCatMgr::kShowRecipients, m, 20, &count), "Bruno...");
    // The owner gives up the place in the text but is still counted.
    EXPECT_EQ(count, 2);
    WcSetBit(m.mailNames, 3, false);
    EXPECT_EQ(shown(CVWhoCatMgr::kShowRecipients, m, 20, &count), "Supervisor");
    EXPECT_EQ(count, 1);
}

TEST_F(WcIterTest, FilterOfTheViewNarrowsTheShownNameAndStaysAsItWas) {
    NBAccessMgr access(&db());
    ASSERT_EQ(access.Status(), 0);
    // A reference into the view's own filter, so each change below takes effect in the next call
    // that is given access.
    ST_WHO_ACCESS_INFO& f = access.WhoFilter();
    f.kind = 3;
    f.firstMode = 0;
    f.combination = 0;
    WcSetBit(f.first + 10, 0, true); // Supervisor
    // A copy by value, used further down both to restore the filter and to check that a call left
    // it alone.
    const ST_WHO_ACCESS_INFO before = f;
    const Bytes namesBefore(mgr().sWhoNames.Body(), mgr().sWhoNames.Body() + mgr().sWhoNames.Layout().bodyBytes);

    stWcShownBits e = entryOf(3, {0, 3});
    const unsigned short what = CVWhoCatMgr::kShowAssignees | CVWhoCatMgr::kShowFiltered;
    short count = 0;
    // Without the filter Bruno would come first. The filter picks which name is shown, while the
    // count still covers both assignees.
    EXPECT_EQ(shown(what, e, 20, &count, &access), "Supervisor...");
    EXPECT_EQ(count, 2);
    // Inverted: everybody but Supervisor.
    f.firstMode = 2;
    EXPECT_EQ(shown(what, e, 20, &count, &access), "Bruno...");
    // Set to one assignee: the groups of the filter's names are widened in a
    // copy, never in the view's filter or the lists.
    f.firstMode = 0;
    f.combination = 11;
    std::memset(f.first + 100, 0, 6);
    stWcShownBits g = entryOf(3, {});
    WcSetBit(g.who.sGroups, 0, true); // the group Anna
    EXPECT_EQ(shown(what, g, 20, &count, &access), "Anna");
    // All of: only the groups that Supervisor belongs to, none.
    f.firstMode = 1;
    EXPECT_EQ(shown(what, g, 20, &count, &access), "None");
    // The filter leaves no name to show, yet the count still reports the one assigned group.
    EXPECT_EQ(count, 1);
    // The lowest bit of the first byte is shared group 0, Anna; the other five bytes are zero.
    // Once Supervisor belongs to that group, the same filter lets it through.
    const unsigned char inAnna[6] = {0x01};
    ASSERT_EQ(mgr().SetNameGroupBits(wct::kSWhoNames, 0, inAnna), 0);
    EXPECT_EQ(shown(what, g, 20, &count, &access), "Anna");
    // Taken after the membership row was written, because that write changes the list body. The
    // later comparison can then differ only through the display call made in between.
    const Bytes namesNow(mgr().sWhoNames.Body(), mgr().sWhoNames.Body() + mgr().sWhoNames.Layout().bodyBytes);
    // The normal view's filter does not narrow assignees.
    f = before;
    f.kind = 4;
    EXPECT_EQ(shown(what, e, 20, &count, &access), "Bruno...");
    // The test changed the kind itself, so it is put back before the comparison; any difference
    // left would come from the display call.
    f.kind = 3;
    EXPECT_EQ(0, std::memcmp(&f, &before, sizeof f));
    EXPECT_EQ(Bytes(mgr().sWhoNames.Body(), mgr().sWhoNames.Body() + mgr().sWhoNames.Layout().bodyBytes),
              namesNow);
    EXPECT_NE(namesNow, namesBefore); // only the membership row set above
    // Categories: inverted filter.
    ST_CAT_ACCESS_INFO& cf = access.CatFilter();
    cf.firstMode = 2;
    WcSetBit(cf.first + 32, 0, true); // not Budget
    stWcShownBits c = entryOf(3, {});
    WcSetBit(c.cat.sNames, 0, true);
    WcSetBit(c.cat.sNames, 1, true);
    // Budget sorts first but is excluded by the inverted filter, which leaves Travel. The next
    // check passes the same access object without kShowFiltered, and the filter is then ignored.
    EXPECT_EQ(shown(CVWhoCatMgr::kShowCategories | CVWhoCatMgr::kShowFiltered, c, 20, &count, &access),
              "Travel...");
    EXPECT_EQ(shown(CVWhoCatMgr::kShowCategories, c, 20, &count, &access), "Budget...");
}

} // namespace
