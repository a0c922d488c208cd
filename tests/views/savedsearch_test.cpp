// Saved searches: the database's last search, searches as sections of the
// system INI file (round trips, hand-edited and damaged sections, two
// processes writing one file) and copies between access managers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/database/inifile.h"
#include "tests/views/access_support.h"

namespace {

using namespace actest;
using Keys = std::vector<std::pair<std::string, std::string>>;

// Helpers here work on the raw keys of a section, so a test can prepare or inspect the file
// without going through the NBAccessMgr under test.
class SavedSearch : public AccessFixture {
protected:
    void SetUp() override {
        AccessFixture::SetUp();
        // Set after the base class has its directory and before a test touches the file.
        // NBSystemInitFile gets its file from the listener, so the helpers and the access managers
        // meet in this one file.
        listener().iniFile = dir.file("cvos.ini");
    }

    // Writes the section exactly as given (a hand-edited file).
    void handWrite(const char* section, const Keys& keys) {
        // The ASSERTs below leave just this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        NBSystemInitFile ini(listener());
        ASSERT_EQ(ini.CreateSection(section), 0);
        ASSERT_EQ(ini.WriteSection(keys), 0);
    }
    // Reads a section's keys in file order. CreateSection serves to select the section for reading
    // too; a section that is missing, empty or cannot be selected gives an empty list.
    Keys section(const char* name) {
        NBSystemInitFile ini(listener());
        Keys keys;
        if (ini.CreateSection(name) == 0) ini.ReadSection(&keys);
        return keys;
    }
    // Keeps the order of the keys, so a comparison with an expected list checks order as well as
    // presence.
    static std::vector<std::string> names(const Keys& keys) {
        std::vector<std::string> out;
        for (const auto& kv : keys) out.push_back(kv.first);
        return out;
    }
    std::string dbid() { return std::to_string(db().DatabaseId()); }

    // A search with every part set.
    void fullSearch(NBAccessMgr& am) {
        // Each value differs from what a fresh manager holds (bounds -1, masks with all bits set),
        // so a part lost on the way shows up as its default.
        am.WhoFilter().kind = 3;
        am.WhoFilter().firstMode = 1;
        // The filter keeps its selection as plain bytes; the cast lays the selection struct over
        // them so that names and groups can be set bit by bit.
        auto* who = reinterpret_cast<st_selected_who*>(am.WhoFilter().first);
        WcSetBit(who->sNames, unsigned(kCarla), true);
        WcSetBit(who->sNames, unsigned(room), true);
        WcSetBit(who->sGroups, unsigned(team), true);
        am.CatFilter().kind = 1;
        am.CatFilter().firstMode = 2;
        WcSetBit(reinterpret_cast<st_selected_cat*>(am.CatFilter().first)->sNames, unsigned(sales), true);
        am.KeyPhrase().SetText("apple & pear");
        am.KeyPhrase().SetDefaultMatchMode(static_cast<eKpMatchMode>(0));
        // Gives the phrase a result record of its own. The copy test stores a set of entries there
        // without running a search.
        ASSERT_EQ(am.KeyPhrase().AllocKeyPhraseRecord(), 0);
        am.lowPriority = 5;
        am.highPriority = 1;
        am.entryTypeMask = 0x0F;
        am.expenseTypeMask = 0x0003;
        am.callStatusMask = 0x05;
    }
};

// Follows one search along its whole path: from a manager to the section, from there into the
// database's last search, and from that into a third manager which has not seen the file.
TEST_F(SavedSearch, EveryFieldRoundTripsInTheKeysOrder) {
    NBAccessMgr am(&db());
    ASSERT_NO_FATAL_FAILURE(fullSearch(am));
    ASSERT_EQ(am.WriteToIni("Search0"), 0);
    const Keys keys = section("Search0");
    EXPECT_EQ(names(keys), (std::vector<std::string>{"DBID", "WhoType", "Who", "CatType", "Category", "Keyword",
                                                     "KeywordIsWholeWordSearch", "LowPri", "HighPri", "Type",
                                                     "ExpenseType", "CallStatus"}));
    EXPECT_EQ(keys[0].second, dbid());
    // Each byte is two hexadecimal digits with a comma between bytes: 106 * 3 - 1 = 317 characters
    // here and 128 * 3 - 1 = 383 for the category.
    EXPECT_EQ(keys[2].second.size(), 106u * 3 - 1);
    EXPECT_EQ(keys[4].second.size(), 128u * 3 - 1);
    EXPECT_EQ(keys[5].second, "apple & pear");
    // Match mode 0 is written as TRUE; the phrase keeps its text unchanged in the key before it.
    EXPECT_EQ(keys[6].second, "TRUE");

    NBAccessMgr back(&db());
    int pending = -1;
    // With 1 as second argument the search is left in the database's last search for a later
    // ApplyLastSearch, and pending reports that something waits there.
    ASSERT_EQ(back.ReadFromIni("Search0", 1, &pending, quiet), 0);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(back.HaveLastSearch(), 1);
    const NBDatabase::LastSearch& last = db().GetLastSearch();
    EXPECT_EQ(last.who.kind, 3);
    EXPECT_EQ(last.who.firstMode, 1);
    // Compared byte for byte over the full selection, so a stray bit anywhere in the 106 bytes
    // fails the test, not just a lost one.
    EXPECT_EQ(0, std::memcmp(last.who.first, am.WhoFilter().first, 106));
    EXPECT_EQ(last.cat.kind, 1);
    EXPECT_EQ(last.cat.firstMode, 2);
    EXPECT_EQ(0, std::memcmp(last.cat.first, am.CatFilter().first, 128));
    // The phrase is held by the database's own key phrase object, beside the last search record
    // and not inside it.
    EXPECT_STREQ(db().GetKeyPhrase().Text(), "apple & pear");
    EXPECT_EQ(db().GetKeyPhrase().DefaultMatchMode(), 0);
    EXPECT_EQ(last.lowPriority, 5);
    EXPECT_EQ(last.highPriority, 1);
    EXPECT_EQ(last.entryType, 0x0F);
    EXPECT_EQ(last.expenseType, 0x0003);
    EXPECT_EQ(last.callStatus, 0x05);

    // Applied later by another manager of the database.
    NBAccessMgr later(&db());
    // Applying copies the waiting parts into this manager. It returns 0 here although the phrase's
    // own search cannot succeed.
    ASSERT_EQ(later.ApplyLastSearch(quiet), 0);
    EXPECT_EQ(later.entryTypeMask, 0x0F);
    EXPECT_EQ(later.callStatusMask, 0x05);
    EXPECT_EQ(later.expenseTypeMask, 0x0003);
    EXPECT_EQ(later.lowPriority, 5);
    EXPECT_EQ(later.highPriority, 1);
    EXPECT_EQ(later.WhoFilter().kind, 3);
    EXPECT_EQ(0, std::memcmp(later.WhoFilter().first, am.WhoFilter().first, 106));
    EXPECT_EQ(later.CatFilter().kind, 1);
    EXPECT_EQ(0, std::memcmp(later.CatFilter().first, am.CatFilter().first, 128));
    EXPECT_STREQ(later.KeyPhrase().Text(), "apple & pear");
    EXPECT_EQ(later.KeyPhrase().DefaultMatchMode(), 0);
    // This database has no word index: the search fails and leaves no
    // result record behind.
    EXPECT_LE(later.KeyPhrase().ResultRecord(), 0);
}

TEST_F(SavedSearch, TheNormalViewSavesOnlyTheDatabaseAndKeepsTheCurrentFilters) {
    NBAccessMgr am(&db());
    // With both filters at their defaults and the masks and bounds untouched there is nothing to
    // save except the database's number.
    am.SetWhoToDefault(&am.WhoFilter());
    am.SetCatToDefault(&am.CatFilter());
    ASSERT_EQ(am.WriteToIni("View3"), 0);
    EXPECT_EQ(names(section("View3")), std::vector<std::string>{"DBID"});

    NBAccessMgr reader(&db());
    // Marks the reader's own filter before the read. The kind and the 0x40 byte are not in the
    // file, so finding them in the last search shows they came from the reader.
    reader.WhoFilter().kind = 3;
    reader.WhoFilter().first[20] = 0x40;
    int pending = -1;
    ASSERT_EQ(reader.ReadFromIni("View3", 1, &pending, quiet), 0);
    // No part was taken from the section, so nothing is pending, yet the last search has still
    // been filled from the reader's current filters.
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(reader.HaveLastSearch(), 0);
    EXPECT_EQ(db().GetLastSearch().who.kind, 3);
    EXPECT_EQ(db().GetLastSearch().who.first[20], 0x40);
}

TEST_F(SavedSearch, ASearchReplacesTheWholeSection) {
    NBAccessMgr full(&db());
    ASSERT_NO_FATAL_FAILURE(fullSearch(full));
    ASSERT_EQ(full.WriteToIni("Search1"), 0);
    NBAccessMgr fewer(&db());
    // The second search sets a call status and nothing else. Saved over the full one, it must
    // leave none of the earlier keys behind.
    fewer.SetWhoToDefault(&fewer.WhoFilter());
    fewer.SetCatToDefault(&fewer.CatFilter());
    fewer.callStatusMask = 3;
    ASSERT_EQ(fewer.WriteToIni("Search1"), 0);
    EXPECT_EQ(names(section("Search1")), (std::vector<std::string>{"DBID", "CallStatus"}));

    NBAccessMgr reader(&db());
    int pending = 0;
    ASSERT_EQ(reader.ReadFromIni("Search1", 1, &pending, quiet), 0);
    const NBDatabase::LastSearch& last = db().GetLastSearch();
    EXPECT_EQ(last.callStatus, 3);
    // Parts without a key come out as a fresh reader holds them: all type bits, no bounds and an
    // empty phrase.
    EXPECT_EQ(last.entryType, 255);
    EXPECT_EQ(last.lowPriority, -1);
    EXPECT_EQ(last.highPriority, -1);
    EXPECT_STREQ(db().GetKeyPhrase().Text(), "");
}

// Hand-edited sections: what the last search holds afterwards. Parts not
// taken keep the reading manager's current search (bounds -1, masks all).
struct Edited {
    // Printed by SCOPED_TRACE, so a failure names its case.
    const char* what;
    // A value of "*" is replaced by the open database's number before the section is written.
    Keys keys;
    // Expected values in the last search. The expense mask is compared as a signed 16-bit number,
    // so all bits set reads as -1.
    int16_t low, high, type, expense, callStatus;
    const char* keyword;
    int mode;      // the keyword's default mode when taken
    bool whoTaken; // the who filter became kind 3
    // Checked against both the pending output of the read and the flag kept in the last search.
    int pending;
};

// Joins n copies of one item with commas: hexList(3, "00") gives "00,00,00". The item is not
// checked, which lets a case pass "zz".
std::string hexList(int n, const char* each) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + each;
    return s;
}

TEST_F(SavedSearch, HandEditedSectionsAreReadKeyByKey) {
    // The who selection needs exactly 106 bytes, so the cases try 105, 106 and 107. The phrase of
    // 61 characters is one that the read refuses.
    const std::string who106 = hexList(106, "00"), longPhrase(61, 'a');
    // A part that fails its check is dropped alone: the overlong phrase goes while Type 3 beside
    // it is taken. The bounds stand or fall together, by the low one: 101 and 3 leave both at -1,
    // while 255 and 7 are taken. A selection needs its type key and its exact length. Pending is 1
    // when at least one part was taken. A section without DBID is read like one carrying this
    // database's number.
    const Edited cases[] = {
        {"only the high bound set", {{"LowPri", "-1"}, {"HighPri", "2"}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"bounds written unsigned", {{"LowPri", "65535"}, {"HighPri", "65535"}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"a low bound of 255", {{"LowPri", "255"}, {"HighPri", "7"}}, 255, 7, 255, -1, 255, "", 0, false, 1},
        {"bounds in range", {{"LowPri", "5"}, {"HighPri", "3"}}, 5, 3, 255, -1, 255, "", 0, false, 1},
        {"a low bound past 100", {{"LowPri", "101"}, {"HighPri", "3"}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"a high bound alone", {{"HighPri", "3"}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"a type past 8 bits", {{"Type", "300"}, {"CallStatus", "256"}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"masks", {{"Type", "17"}, {"ExpenseType", "65535"}, {"CallStatus", "9"}}, -1, -1, 17, -1, 9, "", 0, false, 1},
        {"a who type past 2", {{"WhoType", "3"}, {"Who", who106}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"a who of 105 bytes", {{"WhoType", "0"}, {"Who", hexList(105, "00")}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"a who of 107 bytes", {{"WhoType", "0"}, {"Who", hexList(107, "ff")}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"a who that is not hexadecimal", {{"WhoType", "0"}, {"Who", hexList(106, "zz")}}, -1, -1, 255, -1, 255, "",
         0, false, 0},
        {"a who without its type", {{"Who", who106}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"a category of 106 bytes", {{"CatType", "0"}, {"Category", who106}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"a who of 106 bytes", {{"WhoType", "2"}, {"Who", who106}}, -1, -1, 255, -1, 255, "", 0, true, 1},
        {"a phrase without its mode", {{"Keyword", "apple"}}, -1, -1, 255, -1, 255, "apple", 1, false, 1},
        {"a phrase searched by word", {{"Keyword", "pear"}, {"KeywordIsWholeWordSearch", "TRUE"}}, -1, -1, 255, -1,
         255, "pear", 0, false, 1},
        {"a phrase too long", {{"Keyword", longPhrase}, {"Type", "3"}}, -1, -1, 3, -1, 255, "", 0, false, 1},
        {"a phrase that does not parse", {{"Keyword", "(apple"}}, -1, -1, 255, -1, 255, "", 0, false, 0},
        {"no database key", {{"Type", "4"}}, -1, -1, 4, -1, 255, "", 0, false, 1},
        {"the database's key", {{"DBID", "*"}, {"Type", "5"}}, -1, -1, 5, -1, 255, "", 0, false, 1},
    };
    for (const Edited& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is const, so the database number goes into a copy.
        Keys keys = c.keys;
        for (auto& kv : keys)
            if (kv.second == "*") kv.second = dbid();
        ASSERT_NO_FATAL_FAILURE(handWrite("Search7", keys));
        // The phrase outlives a single read, so the one from the case before is cleared; a phrase
        // found below must come from this section.
        db().GetKeyPhrase().SetText("");
        // A new reader for each case, since the parts not taken are filled from its current
        // search.
        NBAccessMgr reader(&db());
        int pending = -1;
        ASSERT_EQ(reader.ReadFromIni("Search7", 1, &pending, quiet), 0);
        const NBDatabase::LastSearch& last = db().GetLastSearch();
        EXPECT_EQ(pending, c.pending);
        EXPECT_EQ(last.have, c.pending);
        EXPECT_EQ(last.lowPriority, c.low);
        EXPECT_EQ(last.highPriority, c.high);
        EXPECT_EQ(last.entryType, c.type);
        EXPECT_EQ(last.expenseType, c.expense);
        EXPECT_EQ(last.callStatus, c.callStatus);
        EXPECT_STREQ(db().GetKeyPhrase().Text(), c.keyword);
        // The mode is compared just for a phrase that was taken; for the others the table's 0
        // means nothing.
        if (*c.keyword) {
            EXPECT_EQ(db().GetKeyPhrase().DefaultMatchMode(), c.mode);
        }
        EXPECT_EQ(last.who.kind == 3, c.whoTaken);
        NBSystemInitFile ini(listener());
        // Selects the section again so that it can be deleted; all cases share one name, and each
        // has to start without the keys of the one before.
        ASSERT_EQ(ini.CreateSection("Search7"), 0);
        ASSERT_EQ(ini.DeleteSection(), 0);
    }
}

TEST_F(SavedSearch, ASectionOfAnotherDatabaseIsPassedOver) {
    // One more than the open database's number is enough to make the section foreign.
    ASSERT_NO_FATAL_FAILURE(handWrite("Search2", {{"DBID", std::to_string(db().DatabaseId() + 1)}, {"Type", "3"}}));
    NBAccessMgr reader(&db());
    db().GetLastSearch().entryType = 77;
    // A foreign section leaves the output as it was, so 9 survives. A missing section differs:
    // there the read sets pending to 0.
    int pending = 9;
    ASSERT_EQ(reader.ReadFromIni("Search2", 1, &pending, quiet), 0);
    EXPECT_EQ(pending, 9);
    EXPECT_EQ(db().GetLastSearch().entryType, 77);
    EXPECT_EQ(reader.HaveLastSearch(), 0);
}

TEST_F(SavedSearch, WhoItemsNoLongerInUseAreDropped) {
    st_selected_who who{};
    // One name in use beside two items that are not, so the test can tell dropping single bits
    // from refusing the whole filter.
    WcSetBit(who.sNames, unsigned(kCarla), true);
    WcSetBit(who.sNames, 60, true); // no such shared person (any more)
    WcSetBit(who.sGroups, 5, true);
    std::string text;
    // Read as unsigned char so that a byte of 0x80 or more prints as two digits and not as a
    // sign-extended number.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&who);
    for (int i = 0; i < 106; ++i) {
        // Room for two digits and the terminating null.
        char m[4];
        std::snprintf(m, sizeof m, "%02x", unsigned(bytes[i]));
        text += std::string(i ? "," : "") + m;
    }
    ASSERT_NO_FATAL_FAILURE(handWrite("Search3", {{"WhoType", "0"}, {"Who", text}}));
    NBAccessMgr reader(&db());
    int pending = 0;
    ASSERT_EQ(reader.ReadFromIni("Search3", 1, &pending, quiet), 0);
    st_selected_who got;
    // Copied out into a struct of its own, so the bits can be tested by name and group without a
    // cast into the filter's bytes.
    std::memcpy(&got, db().GetLastSearch().who.first, sizeof got);
    EXPECT_TRUE(WcBit(got.sNames, unsigned(kCarla)));
    EXPECT_FALSE(WcBit(got.sNames, 60));
    EXPECT_FALSE(WcBit(got.sGroups, 5));
}

TEST_F(SavedSearch, AMissingSectionChangesNothing) {
    NBAccessMgr reader(&db());
    int pending = -1;
    // The read counts as a success and sets pending to 0. The 0 asks for the search to be applied
    // at once, but there is none.
    ASSERT_EQ(reader.ReadFromIni("Search9", 0, &pending, quiet), 0);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(reader.HaveLastSearch(), 0);
    // The failed lookup has not left keys under that name either.
    EXPECT_TRUE(section("Search9").empty());
}

TEST_F(SavedSearch, DeletingAndSectionNames) {
    NBAccessMgr am(&db());
    am.SetWhoToDefault(&am.WhoFilter());
    am.SetCatToDefault(&am.CatFilter());
    am.entryTypeMask = 3;
    ASSERT_EQ(am.WriteToIni("Search4"), 0);
    ASSERT_EQ(am.WriteToIni("Report1"), 0);
    EXPECT_EQ(am.DeleteFromIni("Search4", &db()), 0);
    EXPECT_TRUE(section("Search4").empty());
    // A second delete finds no section and says so with 104, unlike the 102 for a section that is
    // owned.
    EXPECT_EQ(am.DeleteFromIni("Search4", &db()), 104);
    // An owned section stays, and says so.
    {
        // The braces end this file object before the access manager works on the same file again.
        NBSystemInitFile ini(listener());
        ASSERT_EQ(ini.CreateSection("View1"), 0);
        // Called with View1 selected and Report1 named. The mark is kept in the owned section:
        // Report1 gets an Owner key, as the key list below shows.
        ASSERT_EQ(ini.OwnSection("Report1"), 0);
    }
    EXPECT_EQ(am.DeleteFromIni("Report1", &db()), 102);
    EXPECT_FALSE(section("Report1").empty());
    // Saving over it keeps its owners.
    am.entryTypeMask = 7;
    // A save replaces the search keys but carries Owner over, so an owned section cannot lose its
    // protection by being saved again.
    ASSERT_EQ(am.WriteToIni("Report1"), 0);
    EXPECT_EQ(names(section("Report1")), (std::vector<std::string>{"DBID", "Type", "Owner"}));
    // Names the file could not give back as written.
    for (const char* bad : {"", "a]b", "[x", "two\nlines", static_cast<const char*>(nullptr)}) {
        int pending = 0;
        // All three calls refuse the name with 215, including the null pointer and the empty name.
        EXPECT_EQ(am.WriteToIni(bad), 215);
        EXPECT_EQ(am.ReadFromIni(bad, 1, &pending, quiet), 215);
        EXPECT_EQ(am.DeleteFromIni(bad, &db()), 215);
    }
    // The refused names have left the existing section as it was.
    EXPECT_EQ(names(section("Report1")), (std::vector<std::string>{"DBID", "Type", "Owner"}));
}

TEST_F(SavedSearch, LastSearchPartsAndItsFlag) {
    NBAccessMgr am(&db());
    am.entryTypeMask = 0x21;
    am.callStatusMask = 0x02;
    am.lowPriority = 9;
    am.highPriority = 2;
    // Setting fields on a manager does not touch the database; the flag goes up with
    // SetLastSearch.
    EXPECT_EQ(am.HaveLastSearch(), 0);
    am.SetLastSearch();
    EXPECT_EQ(am.HaveLastSearch(), 1);
    NBAccessMgr other(&db());
    // Limits what is applied. With these two bits the entry types and the bounds are taken, while
    // the call status stays at 255 although the last search holds 2.
    other.lastSearchParts = 0x10 | 0x08;
    ASSERT_EQ(other.ApplyLastSearch(quiet), 0);
    EXPECT_EQ(other.entryTypeMask, 0x21);
    EXPECT_EQ(other.callStatusMask, 255);
    EXPECT_EQ(other.lowPriority, 9);
    EXPECT_EQ(other.highPriority, 2);
    other.ClearHaveLastSearch();
    // The flag belongs to the database and not to a manager, so clearing it through one is seen by
    // the other.
    EXPECT_EQ(am.HaveLastSearch(), 0);
    NBAccessMgr third(&db());
    // With the flag down, applying still returns 0 but takes nothing: the type mask stays 255 and
    // not 0x21.
    ASSERT_EQ(third.ApplyLastSearch(quiet), 0);
    EXPECT_EQ(third.entryTypeMask, 255);
}

TEST_F(SavedSearch, CopyIntoTakesTheSearchAndTheKeywordResult) {
    NBAccessMgr am(&db());
    ASSERT_NO_FATAL_FAILURE(fullSearch(am));
    // This setting has no key in the INI file, so a copy is the way it reaches another manager
    // here.
    am.messagesExcluded = 1;
    // The keyword result as stored.
    {
        NBEntrySet hits(db());
        // Read under an update lock, changed, written back and then let go. No search runs, so 3,
        // 17 and 40 in the target can only be a copy of this stored set.
        ASSERT_EQ(am.KeyPhrase().ReadEntrySet(&hits, eLockUpdate), 0);
        for (int32_t r : {3, 17, 40}) hits.SetMember(r, 1);
        ASSERT_EQ(am.KeyPhrase().WriteEntrySet(&hits, eLockUpdate), 0);
        am.KeyPhrase().UnlockEntrySet(&hits, eLockNone);
    }
    NBAccessMgr target(&db());
    ASSERT_EQ(am.CopyInto(&target), 0);
    EXPECT_EQ(target.lowPriority, 5);
    EXPECT_EQ(target.highPriority, 1);
    EXPECT_EQ(target.entryTypeMask, 0x0F);
    EXPECT_EQ(target.expenseTypeMask, 3);
    EXPECT_EQ(target.callStatusMask, 5);
    EXPECT_EQ(target.messagesExcluded, 1);
    // The whole structs are compared, which covers both halves of a filter and its modes at once.
    EXPECT_EQ(0, std::memcmp(&target.WhoFilter(), &am.WhoFilter(), sizeof(ST_WHO_ACCESS_INFO)));
    EXPECT_EQ(0, std::memcmp(&target.CatFilter(), &am.CatFilter(), sizeof(ST_CAT_ACCESS_INFO)));
    EXPECT_STREQ(target.KeyPhrase().Text(), "apple & pear");
    ASSERT_GT(target.KeyPhrase().ResultRecord(), 0);
    // The target gets a record of its own holding the same entries. Sharing one record would let a
    // change or release by either manager affect the other.
    EXPECT_NE(target.KeyPhrase().ResultRecord(), am.KeyPhrase().ResultRecord());
    NBEntrySet copied(db());
    ASSERT_EQ(target.KeyPhrase().ReadEntrySet(&copied, eLockShared), 0);
    target.KeyPhrase().UnlockEntrySet(&copied, eLockShared);
    EXPECT_EQ(all(copied), (std::set<int32_t>{3, 17, 40}));

    // Without a result record the target's goes.
    NBAccessMgr plain(&db());
    // Copying a fresh manager over the target also resets the masks; a result record number of 0
    // or less means there is none.
    ASSERT_EQ(plain.CopyInto(&target), 0);
    EXPECT_LE(target.KeyPhrase().ResultRecord(), 0);
    EXPECT_EQ(target.entryTypeMask, 255);
}

// Two processes replace saved searches of one INI file over and over, one
// shared section between two whole searches; the parent reads the shared
// section meanwhile. Every read is one of the two searches, and at the end
// every process's own searches are there.
TEST_F(SavedSearch, TwoProcessesWritingOneFile) {
    // Two writers with 40 rounds leave 80 sections of their own besides the shared one.
    constexpr int kRounds = 40;
    // Runs in the child process, where a failed gtest check would not reach the parent. It reports
    // through its exit code instead: 1 for an own section, 2 for the shared one.
    auto writer = [&](int which) {
        NBAccessMgr am(&db());
        for (int i = 0; i < kRounds; ++i) {
            NBAccessMgr own(&db());
            // Round and process number become the values, so the parent can later tell each
            // section from every other.
            own.entryTypeMask = uint8_t(i);
            own.callStatusMask = uint8_t(which);
            const std::string name = "Search" + std::to_string(which) + "_" + std::to_string(i);
            if (own.WriteToIni(name.c_str())) return 1;
            // The shared section: a search with a type and bounds, or one
            // with a call status only.
            NBAccessMgr shared(&db());
            // The two forms alternate by round, and in the same round the two processes write
            // opposite ones: in round 0 process 1 writes type and bounds, process 2 the call
            // status.
            if ((i + which) % 2) {
                shared.entryTypeMask = 17;
                shared.lowPriority = 3;
                shared.highPriority = 1;
            } else {
                shared.callStatusMask = 9;
            }
            if (shared.WriteToIni("Shared")) return 2;
        }
        return 0;
    };
    std::vector<pid_t> children;
    for (int which : {1, 2}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // _exit ends the child without the fixture's tear-down or static destructors, which are
        // the parent's to run while the files are still in use.
        if (pid == 0) _exit(writer(which));
        children.push_back(pid);
    }
    int reads = 0;
    std::vector<int> statuses(children.size(), -1);
    // A child can be waited for once; asking again after it was collected would fail and never
    // match its pid, so the answer is remembered.
    std::vector<bool> ended(children.size(), false);
    bool running = true;
    // The children are looked at before the read, so one more read follows after both have ended.
    // If their saves succeeded, at least that read finds the shared section.
    while (running) {
        running = false;
        for (size_t k = 0; k < children.size(); ++k) {
            // WNOHANG returns at once while the child still runs, so the parent keeps reading
            // during the writes.
            if (!ended[k]) ended[k] = waitpid(children[k], &statuses[k], WNOHANG) == children[k];
            running = running || !ended[k];
        }
        NBAccessMgr reader(&db());
        int pending = 0;
        ASSERT_EQ(reader.ReadFromIni("Shared", 1, &pending, quiet), 0);
        if (!pending) continue; // not written yet
        ++reads;
        const NBDatabase::LastSearch& last = db().GetLastSearch();
        // Each form also checks that the other's parts are at their defaults. Type 17 together
        // with call status 9 would be a mix of two saves and matches neither.
        const bool first = last.entryType == 17 && last.lowPriority == 3 && last.highPriority == 1 &&
                           last.callStatus == 255;
        const bool second = last.entryType == 255 && last.lowPriority == -1 && last.callStatus == 9;
        ASSERT_TRUE(first || second) << "type " << last.entryType << " low " << last.lowPriority << " call "
                                     << last.callStatus;
    }
    // A child that was killed by a signal fails here as well as one that returned an error code.
    for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(reads, 0);
    // Both writers rewrote the same file all the time, so a save based on an outdated copy would
    // have wiped out sections of the other process; all 80 have to be there.
    for (int which : {1, 2})
        for (int i = 0; i < kRounds; ++i) {
            const std::string name = "Search" + std::to_string(which) + "_" + std::to_string(i);
            SCOPED_TRACE(name);
            NBAccessMgr reader(&db());
            int pending = 0;
            ASSERT_EQ(reader.ReadFromIni(name.c_str(), 1, &pending, quiet), 0);
            EXPECT_EQ(pending, 1);
            // Round 0 saves a mask of 0, which must come back as 0 and still count as a part that
            // was set, not as the default 255.
            EXPECT_EQ(db().GetLastSearch().entryType, i);
            EXPECT_EQ(db().GetLastSearch().callStatus, which);
        }
}

} // namespace
