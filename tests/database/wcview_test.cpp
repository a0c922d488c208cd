// The who/category list view: merged orders of two lists, selections and
// filter flags, the "External" stand-in, writing a view back into its list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "db/database/wcview.h"
#include "db/database/whocat.h"
#include "tests/database/whocat_support.h"

namespace {

using namespace wctest;

// Case-blind order of plain ASCII names: the oracle of the merge.
int asciiCompare(const std::string& a, const std::string& b) {
    for (size_t i = 0;; ++i) {
        int ca = i < a.size() ? std::tolower(static_cast<unsigned char>(a[i])) : 0;
        int cb = i < b.size() ? std::tolower(static_cast<unsigned char>(b[i])) : 0;
        if (ca != cb || ca == 0) return ca - cb;
    }
}

struct Item {
    std::string name;
    short index;
    int list; // 0 first, 1 second
};

class WcViewTest : public WhoCatFixture {
protected:
    // Gives the list the names at indexes first, first + step, ... and sorts
    // its order by name.
    std::vector<Item> fill(CVWhoCatList& list, const std::vector<std::string>& names, int listNo,
                           short first = 1, short step = 3) {
        std::vector<Item> items;
        short index = first;
        for (const std::string& n : names) {
            list.SetName(index, n.c_str());
            list.SetInUse(index, true);
            items.push_back({n, index, listNo});
            index = short(index + step);
        }
        std::vector<Item> sorted = items;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Item& a, const Item& b) { return asciiCompare(a.name, b.name) < 0; });
        for (size_t p = 0; p < sorted.size(); ++p) list.SetSortEntry(short(p), uint16_t(sorted[p].index));
        list.SetCount(uint16_t(sorted.size()));
        return items;
    }
    // The merge as it must come out: by name, the second list first on equal
    // names, the first list's and the second list's own orders kept.
    static std::vector<Item> merged(std::vector<Item> a, const std::vector<Item>& b) {
        a.insert(a.end(), b.begin(), b.end());
        std::stable_sort(a.begin(), a.end(), [](const Item& x, const Item& y) {
            int c = asciiCompare(x.name, y.name);
            return c != 0 ? c < 0 : x.list > y.list;
        });
        return a;
    }
    static std::vector<Item> shown(const NBWcWinContents& v) {
        std::vector<Item> out;
        for (short p = 0; p < v.Count(); ++p) {
            char name[13];
            v.GetNameAt(p, name, sizeof name);
            out.push_back({name, v.ItemAt(p), v.IsSecond(p) ? 1 : 0});
        }
        return out;
    }
    static void expectSame(const std::vector<Item>& got, const std::vector<Item>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, want[i].name) << i;
            EXPECT_EQ(got[i].index, want[i].index) << i;
            EXPECT_EQ(got[i].list, want[i].list) << i;
        }
    }
    static Bytes bodyOf(CVWhoCatList& l) { return Bytes(l.Body(), l.Body() + l.Layout().bodyBytes); }
};

// Personal and shared who names: one alphabetical sequence; names that
// differ only in case show the shared one (second list) first.
TEST_F(WcViewTest, MergedViewFollowsTheNames) {
    auto personal = fill(lists().pWhoNames, {"bob", "Anna", "zed", "Carl", "mia"}, 0);
    auto shared = fill(lists().sWhoNames, {"ANNA", "Bob", "dave", "Zed", "aaron"}, 1, 0, 7);
    NBWcWinContents view(&db());
    ASSERT_EQ(view.FillOutContents(1, 0x05, nullptr, 0, 0), 10);
    EXPECT_EQ(view.ListCount(), 2);
    EXPECT_EQ(view.ListType(0), 0x01);
    EXPECT_EQ(view.ListType(1), 0x04);
    EXPECT_EQ(view.Capacity(), 64 + 720);
    EXPECT_FALSE(view.IsFiltered());
    expectSame(shown(view), merged(personal, shared));
    EXPECT_EQ(shown(view)[1].name, "ANNA") << "the shared item first";
    EXPECT_EQ(view.TypeAt(1), 0x04);
    EXPECT_EQ(view.TypeAt(2), 0x01);
    // Settings of the merged lists.
    EXPECT_EQ(view.ListRecord(0), userField(wcuser::kPWhoNames));
    EXPECT_EQ(view.ListRecord(1), 3);
    EXPECT_EQ(view.TableRecord(0), userField(wcuser::kPWhoNamesTable));
    EXPECT_EQ(view.TableRecord(1), 7);
    EXPECT_EQ(view.TableType(0), 2015);
    EXPECT_EQ(view.TableType(1), 2017);
    EXPECT_EQ(view.InUseBytes(), 90) << "the in-use bits of the last list";
    EXPECT_EQ(view.Names(1), lists().sWhoNames.NameSlots());
    EXPECT_EQ(view.Rows(0), lists().pWhoNames.Rows());
    EXPECT_EQ(view.DescTable(1), lists().sWhoNames.DescTable());

    // Found only under its own list's type.
    const short anna = shared[0].index;
    const short pos = view.FindItemInSortOrder(0x04, anna);
    ASSERT_GE(pos, 0);
    EXPECT_EQ(view.ItemAt(pos), anna);
    const short personalAnna = personal[1].index;
    EXPECT_EQ(view.FindItemInSortOrder(0x04, personalAnna), -1);
    EXPECT_EQ(view.FindItemInSortOrder(0x01, personalAnna), 2);
}

// Two full lists: 784 positions, none lost.
TEST_F(WcViewTest, TwoFullListsFitTheView) {
    std::vector<std::string> p, s;
    for (int i = 0; i < 64; ++i) p.push_back(std::string("p") += std::to_string(1000 + i));
    for (int i = 0; i < 720; ++i) s.push_back(std::string("s") += std::to_string(1000 + i));
    auto personal = fill(lists().pWhoNames, p, 0, 0, 1);
    auto shared = fill(lists().sWhoNames, s, 1, 0, 1);
    NBWcWinContents view(&db());
    ASSERT_EQ(view.FillOutContents(1, 0x05, nullptr, 0, 0), 784);
    expectSame(shown(view), merged(personal, shared));
    EXPECT_EQ(view.FindItemInSortOrder(0x04, 719), 783);
}

TEST_F(WcViewTest, SelectionsKeepTheirItemsOnly) {
    auto personal = fill(lists().pCatNames, {"Work", "home", "Garden"}, 0);
    auto shared = fill(lists().sCatNames, {"Travel", "Budget"}, 1);
    st_generic_selected sel{};
    NBWcWinContents view(&db());
    EXPECT_EQ(view.FillOutContents(1, 0x50, reinterpret_cast<unsigned char*>(&sel), 0, 0), 0);
    EXPECT_TRUE(view.IsFiltered());

    // Personal "home" (index 4) and shared "Travel" (index 1).
    WcSetBit(sel.pNames, 4, true);
    WcSetBit(sel.sNames, 1, true);
    const Bytes chosen(reinterpret_cast<unsigned char*>(&sel), reinterpret_cast<unsigned char*>(&sel) + 128);
    ASSERT_EQ(view.FillOutContents(1, 0x50, reinterpret_cast<unsigned char*>(&sel), 0, 0), 2);
    expectSame(shown(view), {{"home", 4, 0}, {"Travel", 1, 1}});
    EXPECT_EQ(Bytes(reinterpret_cast<unsigned char*>(&sel), reinterpret_cast<unsigned char*>(&sel) + 128), chosen)
        << "the selection is the caller's";
}

// A filtered view cannot be written back: reported, the list unchanged.
TEST_F(WcViewTest, FilteredViewsAreNotWrittenBack) {
    fill(lists().sCatGroups, {"b", "a", "c"}, 0);
    const Bytes before = bodyOf(lists().sCatGroups);
    st_generic_selected sel{};
    sel.sGroups[0] = 0x02;
    NBWcWinContents view(&db());
    ASSERT_EQ(view.FillOutContents(1, 0x80, reinterpret_cast<unsigned char*>(&sel), 0, 0), 1);
    EXPECT_EQ(view.FillOutContents(0, 0x80, nullptr, 0, 0), -1);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_NE(sink.alerts[0].text.find("whocat"), std::string::npos) << sink.alerts[0].text;
    EXPECT_EQ(bodyOf(lists().sCatGroups), before);

    // So is one filtered by flags, a view of two lists, or into another list.
    ASSERT_GE(view.FillOutContents(1, 0x08, nullptr, 1, 0), 0);
    EXPECT_EQ(view.FillOutContents(0, 0x08, nullptr, 0, 0), -1);
    ASSERT_GE(view.FillOutContents(1, 0xC0, nullptr, 0, 0), 0);
    EXPECT_EQ(view.FillOutContents(0, 0x80, nullptr, 0, 0), -1);
    ASSERT_GE(view.FillOutContents(1, 0x40, nullptr, 0, 0), 0);
    EXPECT_EQ(view.FillOutContents(0, 0x80, nullptr, 0, 0), -1);
    EXPECT_EQ(bodyOf(lists().sCatGroups), before);
    EXPECT_EQ(sink.alerts.size(), 4u);
}

// A whole view of one list, changed and written back, becomes its order.
TEST_F(WcViewTest, WholeViewsAreWrittenBack) {
    CVWhoCatList& list = lists().pWhoGroups;
    fill(list, {"Alpha", "Gamma"}, 0, 2, 5); // indexes 2 and 7
    NBWcWinContents view(&db());
    ASSERT_EQ(view.FillOutContents(1, 0x02, nullptr, 0, 0), 2);
    list.SetName(0, "Beta");
    WcSetBit(view.InUseCopy(), 0, true);
    ASSERT_TRUE(view.InsertAt(1, 0));
    EXPECT_FALSE(view.InsertAt(4, 9)) << "past the count";
    ASSERT_EQ(view.FillOutContents(0, 0x02, nullptr, 0, 0), 3);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_TRUE(list.InUse(0));
    EXPECT_EQ(list.SortEntry(0), 2);
    EXPECT_EQ(list.SortEntry(1), 0);
    EXPECT_EQ(list.SortEntry(2), 7);

    ASSERT_EQ(view.FillOutContents(1, 0x02, nullptr, 0, 0), 3);
    ASSERT_TRUE(view.RemoveAt(0));
    WcSetBit(view.InUseCopy(), 2, false);
    ASSERT_EQ(view.FillOutContents(0, 0x02, nullptr, 0, 0), 2);
    EXPECT_EQ(list.SortEntry(0), 0);
    EXPECT_EQ(list.SortEntry(1), 7);
    EXPECT_EQ(list.SortEntry(2), 0) << "the freed entry";
    EXPECT_FALSE(list.InUse(2));
    EXPECT_TRUE(sink.alerts.empty());
}

// "External" stands in for the member in the view only.
TEST_F(WcViewTest, ExternalChangesOnlyTheView) {
    CVWhoCatList& names = lists().sWhoNames;
    fill(names, {"Ann", "Zed", "Fred", "Max"}, 0, 0, 1); // 0 Ann, 1 Zed, 2 Fred, 3 Max
    const Bytes before = bodyOf(names);
    NBWcWinContents view(&db());
    ASSERT_EQ(view.FillOutContents(1, 0x04, nullptr, 16, 1), 4);
    EXPECT_FALSE(view.IsFiltered());
    expectSame(shown(view), {{"Ann", 0, 0}, {"External", 1, 0}, {"Fred", 2, 0}, {"Max", 3, 0}});
    EXPECT_EQ(bodyOf(names), before) << "the manager's list is untouched";
    EXPECT_EQ(view.FillOutContents(0, 0x04, nullptr, 0, 0), -1) << "its order is not the list's";
    EXPECT_EQ(bodyOf(names), before);

    // The first name replaced: "External" moves to its own place; a member
    // not in the list changes nothing.
    ASSERT_EQ(view.FillOutContents(1, 0x04, nullptr, 16, 0), 4);
    expectSame(shown(view), {{"External", 0, 0}, {"Fred", 2, 0}, {"Max", 3, 0}, {"Zed", 1, 0}});
    ASSERT_EQ(view.FillOutContents(1, 0x04, nullptr, 16, 9), 4);
    EXPECT_EQ(shown(view)[0].name, "Ann");
    ASSERT_EQ(view.FillOutContents(1, 0x0C, nullptr, 16, 1), 4);
    EXPECT_EQ(shown(view)[1].name, "External");
    EXPECT_EQ(bodyOf(names), before);
}

// Filter flags: members and user groups only, without the given member or
// the supervisor, with the guest.
TEST_F(WcViewTest, FilterFlagsPickMembers) {
    NBSWhoNames& names = lists().sWhoNames;
    fill(names, {"Supervisor", "Guest", "Ann", "Room 4", "Bob"}, 0, 0, 1);
    for (short m : {0, 2, 4}) names.SetSpecialBit(m, true); // Guest and the room are no members
    fill(lists().sWhoGroups, {"Staff", "Cars"}, 1, 0, 1);
    lists().sWhoGroups.SetSpecialBit(0, true);
    NBWcWinContents view(&db());
    struct Case {
        unsigned flags;
        std::vector<std::string> names;
    } cases[] = {
        {1, {"Ann", "Bob", "Staff", "Supervisor"}},
        {1 | 2, {"Ann", "Staff", "Supervisor"}},
        {1 | 4, {"Ann", "Bob", "Staff"}},
        {1 | 8, {"Ann", "Bob", "Guest", "Staff", "Supervisor"}},
        {1 | 2 | 4 | 8, {"Ann", "Guest", "Staff"}},
        {2, {"Ann", "Bob", "Cars", "Guest", "Room 4", "Staff", "Supervisor"}}, // 2 alone filters nothing out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(view.FillOutContents(1, 0x0C, nullptr, c.flags, 4), short(c.names.size()));
        EXPECT_TRUE(view.IsFiltered());
        std::vector<std::string> got;
        for (const Item& i : shown(view)) got.push_back(i.name);
        EXPECT_EQ(got, c.names);
    }
    // An explicit selection with the flags: narrowed in the view, the
    // caller's bits kept.
    st_generic_selected sel{};
    std::memset(sel.sNames, 0xFF, sizeof sel.sNames);
    ASSERT_EQ(view.FillOutContents(1, 0x04, reinterpret_cast<unsigned char*>(&sel), 1 | 4, 0), 2);
    EXPECT_EQ(sel.sNames[0], 0xFF);
    // A filter from flags leaves the personal lists empty.
    fill(lists().pWhoNames, {"mine"}, 0);
    ASSERT_EQ(view.FillOutContents(1, 0x05, nullptr, 1, 0), 3);
}

TEST_F(WcViewTest, BadCombinationsAreReported) {
    NBWcWinContents view(&db());
    EXPECT_EQ(view.FillOutContents(1, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(view.FillOutContents(1, 0x07, nullptr, 0, 0), -1);
    EXPECT_EQ(view.FillOutContents(1, 0x100, nullptr, 0, 0), -1);
    EXPECT_EQ(view.FillOutContents(0, 0x03, nullptr, 0, 0), -1);
    EXPECT_EQ(view.FillOutContents(2, 0x01, nullptr, 0, 0), -1);
    EXPECT_EQ(sink.alerts.size(), 5u);
    NBWcWinContents orphan; // no database: nothing to show, nothing reported
    EXPECT_EQ(orphan.FillOutContents(1, 0x01, nullptr, 0, 0), -1);
    EXPECT_EQ(sink.alerts.size(), 5u);
}

// A list damaged in memory after its read is bounded by its capacity.
TEST_F(WcViewTest, ListsChangedBadlyInMemoryStayInBounds) {
    CVWhoCatList& list = lists().sCatGroups;
    fill(list, {"a", "b"}, 0, 0, 1);
    list.SetSortEntry(0, 999);
    list.SetCount(200);
    NBWcWinContents view(&db());
    const short n = view.FillOutContents(1, 0x80, nullptr, 0, 0);
    EXPECT_EQ(n, 47) << "entries outside the list are skipped";
    for (short p = 0; p < n; ++p) EXPECT_LT(view.ItemAt(p), 48);
}

} // namespace
