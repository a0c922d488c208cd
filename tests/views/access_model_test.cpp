// The access manager checked against a model: random entries saved the way
// saving keeps their sets (who and category items, personal and shared,
// with groups; rights, types, call statuses, expense types; owners Carla
// and Bruno), random filters of every kind, mode and combination, and every
// build's access set compared with the set computed entry by entry from the
// filter's meaning.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "db/cvdb.h"
#include "db/views/access.h"
#include "os/cvfeedback.h"
#include "tests/entries/entrysets_support.h"

namespace {

using namespace estest;

// An item of one of the eight lists.
struct Item {
    eWhoCatType list;
    short index;
    // Items is a std::set, so this order also decides when two items are the same: merging two
    // selections that share an item keeps it once, and the all-of count in match() relies on that.
    bool operator<(const Item& o) const { return list != o.list ? list < o.list : index < o.index; }
    bool operator==(const Item& o) const { return list == o.list && index == o.index; }
};
using Items = std::set<Item>;

// A filter of the model: kind, modes, combination and its two selections.
struct Filter {
    int16_t kind = 0;
    // m1 belongs to first and m2 to second. As match() reads them, 0 is any of, 1 is all of and 2
    // is none of.
    uint8_t m1 = 0, m2 = 0;
    // How the two results are joined: 0 takes either, 1 needs both, 2 takes the first without the
    // second, and 11 uses the first selection alone, whatever second and m2 hold.
    int16_t c = 11;
    Items first, second;
};

// Keeps the database and a model of it side by side. makeEntries saves random entries and reads
// them back into stored, put() copies a Filter into the access manager, and liveIn() and expect()
// give the two sets a test compares. The predicates between them also depend on me, restricted,
// normalWho and hidden, so a test must change those together with the user record they mirror.
class AccessModel : public SetsFixture {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp only returns from that function, so it is checked here
        // before any item is added.
        ASSERT_NO_FATAL_FAILURE(SetsFixture::SetUp());
        crew = add(wct::kSWhoGroups, "Crew"); // no user group: no readers' set
        legal = add(wct::kSCatNames, "Legal");
        depts = add(wct::kSCatGroups, "Depts");
        hobby = add(wct::kPCatNames, "Hobby");
        home = add(wct::kPCatGroups, "Home");
        pal = add(wct::kPWhoNames, "Pal");
        aide = add(wct::kPWhoNames, "Aide");
        circle = add(wct::kPWhoGroups, "Circle");
        // Who belongs to which group.
        sharedGroups = {{kCarla, {team, crew}}, {kBruno, {team}}, {kDora, {team}}, {room, {crew}}};
        // Pal has one group and Aide has none, so both outcomes of groupsOf() occur among the
        // personal names.
        personalGroups = {{pal, {circle}}};
        for (const auto& [name, groups] : sharedGroups) {
            unsigned char row[6] = {};
            for (short g : groups) WcSetBit(row, unsigned(g), true);
            ASSERT_EQ(mgr().SetNameGroupBits(wct::kSWhoNames, name, row), 0);
        }
        unsigned char prow[2] = {};
        WcSetBit(prow, unsigned(circle), true);
        ASSERT_EQ(mgr().SetNameGroupBits(wct::kPWhoNames, pal, prow), 0);
        ASSERT_EQ(mgr().read_wc_data(wct::kAll, eLockNone), 0);

        // The order of these two vectors matters for repeatability: makeEntries and randomItems
        // draw one random number per item in this order, so moving or adding an item changes every
        // entry and filter that follows from the seed.
        whoItems = {{wct::kPWhoNames, pal},  {wct::kPWhoNames, aide},  {wct::kPWhoGroups, circle},
                    {wct::kSWhoGroups, team}, {wct::kSWhoGroups, crew}, {wct::kSWhoNames, room}};
        for (short m = 0; m <= kDora; ++m) whoItems.push_back({wct::kSWhoNames, m});
        catItems = {{wct::kPCatNames, mine}, {wct::kPCatNames, hobby}, {wct::kPCatGroups, home},
                    {wct::kSCatNames, sales}, {wct::kSCatNames, ops},   {wct::kSCatNames, legal},
                    {wct::kSCatGroups, depts}};
    }

    // ---- the database ----

    void actAs(short member) { ASSERT_EQ(user().Read(mgr().sWhoNames.UserRecord(member), eLockNone, 1), 0); }

    // The base must match the item's list: a who selection for who items, a category selection for
    // category items. The offset from the layout is relative to that structure, and nothing here
    // checks that the two belong together.
    void setBit(unsigned char* selection, const Item& it) {
        WcSetBit(selection + WhoCatLayout(it.list)->selWhoOffset, unsigned(it.index), true);
    }

    // Random entries saved as Carla or Bruno.
    void makeEntries(std::mt19937& rng, int count) {
        const short types[] = {eEntrySchedule, eEntryTask, eEntryPeople, eEntryNote, eEntryPhoneCall, eEntryExpense};
        for (int i = 0; i < count; ++i) {
            // About one entry in four is Bruno's. These are needed to show that Carla's personal
            // items do not count on somebody else's entries.
            const short owner = rng() % 4 == 0 ? kBruno : kCarla;
            actAs(owner);
            const short type = types[rng() % 6];
            NBEntry e(&db(), entryread::kEdit, 1);
            ASSERT_EQ(e.InitializeForAdd(type, 0), 0);
            std::strcpy(e.Info()->FullText()->text, "text");
            {
                stEntryBits& b = e.Display()->bits;
                // Whatever InitializeForAdd put into the selections is cleared, so an entry
                // carries just the items drawn below.
                std::memset(&b.who, 0, sizeof b.who);
                std::memset(&b.cat, 0, sizeof b.cat);
                // Bruno has no personal items of his own.
                auto mayCarry = [&](const Item& it) { return owner == kCarla || WhoCatLayout(it.list)->IsShared(); };
                // One entry in five skips the who items altogether, and one in four skips the
                // categories below. The entries without any category are what noCategory() and the
                // empty-selection case need.
                if (rng() % 5)
                    for (const Item& it : whoItems)
                        if (rng() % 4 == 0 && mayCarry(it)) setBit(reinterpret_cast<unsigned char*>(&b.who), it);
                if (rng() % 4)
                    for (const Item& it : catItems)
                        if (rng() % 3 == 0 && mayCarry(it)) setBit(reinterpret_cast<unsigned char*>(&b.cat), it);
                uint16_t flags = 0;
                // Two of the four cases let everybody read. The other two, restricted readers and
                // no flag at all, leave reading to the reader bits in readable().
                switch (rng() % 4) {
                case 0: flags = entryaccess::kEveryoneReads; break;
                case 1: flags = entryaccess::kEveryoneReads | entryaccess::kEveryoneModifies; break;
                case 2: flags = entryaccess::kReadersRestricted; break;
                default: break;
                }
                std::memset(b.readers, 0, sizeof b.readers);
                std::memset(b.readerGroups, 0, sizeof b.readerGroups);
                // Reader bits are drawn whatever the flags are, so an entry open to everybody may
                // carry them too, and an entry without the flag may have no reader at all.
                for (short m = 0; m <= kDora; ++m)
                    if (rng() % 3 == 0) WcSetBit(b.readers, unsigned(m), true);
                for (short g : {team, crew})
                    if (rng() % 3 == 0) WcSetBit(b.readerGroups, unsigned(g), true);
                // Replaces the whole access word: the owner goes into the upper bits and the flags
                // below it. carries() gets the owner back through Owner().
                e.Fixed()->access = uint16_t((owner << entryaccess::kOwnerShift) | flags);
                // The ranges fit the masks tested in masks(): 0 to 7 for the eight status bits
                // and, on the next line, 0 to 15 for the sixteen expense type bits.
                if (type == eEntryPhoneCall) e.Fixed()->perType.call.callStatus = uint16_t(rng() % 8);
                if (type == eEntryExpense) e.Fixed()->perType.expense.expenseType = uint8_t(rng() % 16);
            }
            ASSERT_EQ(save(e), 0) << "entry " << i << " type " << type << " at " << (CVDBErrorInfo().sourceFile ? CVDBErrorInfo().sourceFile : "") << ":" << CVDBErrorInfo().line;
        }
        // The last entry may have been saved as Bruno, while me still says Carla, so the user
        // record is brought back in line before the trials.
        actAs(kCarla);
        // The entries as stored: what the model works from.
        for (int32_t t = 0; t < 8; ++t) {
            for (int32_t r : members(entrysets::kType + t)) {
                NBEntry e(&db(), entryread::kFixed | entryread::kDisplay, 0);
                ASSERT_EQ(e.Read(r, entryread::kFixed | entryread::kDisplay, eEntryNoLock, 0, 1), 0);
                stored[r] = {*e.Fixed(), e.Display()->bits};
            }
        }
        // The map is keyed by record number, so a record met in two type sets counts once. A
        // smaller number means a saved entry is in none of the eight sets.
        ASSERT_EQ(int(stored.size()), count);
    }

    // ---- the model ----

    struct Stored {
        stEntryFixedInfo fixed;
        stEntryBits bits;
    };

    // The test on the owner uses me, so while me is the guest a personal item counts on no entry:
    // they all belong to Carla or Bruno.
    bool carries(const Stored& e, const Item& it) const {
        const stWhoCatLayout* l = WhoCatLayout(it.list);
        // A personal item counts only on the member's own entries.
        if (!l->IsShared() && e.fixed.Owner() != uint16_t(me)) return false;
        const unsigned char* bits = l->IsWho() ? reinterpret_cast<const unsigned char*>(&e.bits.who)
                                               : reinterpret_cast<const unsigned char*>(&e.bits.cat);
        return WcBit(bits + l->selWhoOffset, unsigned(it.index));
    }
    // With Sales and Ops selected, an entry carrying only Sales gives n = 1: any of holds, all of
    // fails (1 is not 2) and none of fails. An empty selection gives n = 0, so any of matches
    // nothing while all of and none of match every entry.
    bool match(const Stored& e, const Items& items, int mode) const {
        int n = 0;
        for (const Item& it : items) n += carries(e, it);
        if (mode == 0) return n > 0;
        if (mode == 1) return n == int(items.size());
        return n == 0;
    }
    // Call it with a name only. Any list other than the shared names is looked up in the personal
    // table, where a group's index would be taken for a name's. A name without an entry in the
    // table, such as Aide, gives an empty set.
    Items groupsOf(const Item& name) const {
        Items out;
        const auto& table = name.list == wct::kSWhoNames ? sharedGroups : personalGroups;
        const eWhoCatType groupList = name.list == wct::kSWhoNames ? wct::kSWhoGroups : wct::kPWhoGroups;
        auto found = table.find(name.index);
        if (found != table.end())
            for (short g : found->second) out.insert({groupList, g});
        return out;
    }
    static bool isName(const Item& it) { return it.list == wct::kSWhoNames || it.list == wct::kPWhoNames; }
    // One who selection on its own: a name is met directly or through one
    // of its groups (none of: the items themselves).
    bool whoAlone(const Stored& e, const Items& items, int mode) const {
        // Any of: the groups are simply added to the selection. Dora selected becomes Dora or
        // team, so an entry naming only the team is found.
        if (mode == 0) {
            Items widened = items;
            for (const Item& it : items)
                if (isName(it))
                    for (const Item& g : groupsOf(it)) widened.insert(g);
            return match(e, widened, 0);
        }
        // All of cannot use the widened set, since that would demand the groups as well. Each item
        // is checked on its own: Pal and the room need (Pal or Circle) and (room or Crew). A group
        // selected itself must be carried directly.
        if (mode == 1) {
            for (const Item& it : items) {
                if (!isName(it)) {
                    if (!carries(e, it)) return false;
                    continue;
                }
                bool met = carries(e, it);
                for (const Item& g : groupsOf(it)) met = met || carries(e, g);
                if (!met) return false;
            }
            return true;
        }
        // None of is not widened: excluding Dora keeps an entry that names only her team.
        return match(e, items, 2);
    }
    bool filterMatch(const Stored& e, const Filter& f, bool who) const {
        // The cases where two selections amount to one over their union, so that m1 alone is the
        // mode: any or any, all and all, none and none, and none of the first without any of the
        // second. For the last, not Sales and not Ops is none of {Sales, Ops}. For categories the
        // merge changes nothing, but for who items it decides whether names are widened by their
        // groups.
        const bool alone = f.c == 11 || (f.c == 0 && f.m1 == 0 && f.m2 == 0) || (f.c == 1 && f.m1 == 1 && f.m2 == 1) ||
                           (f.c == 1 && f.m1 == 2 && f.m2 == 2) || (f.c == 2 && f.m1 == 2 && f.m2 == 0);
        if (alone) {
            Items items = f.first;
            if (f.c != 11) items.insert(f.second.begin(), f.second.end());
            return who ? whoAlone(e, items, f.m1) : match(e, items, f.m1);
        }
        // Two selections that stay apart are matched by the items themselves. Dora in such a
        // filter is met only by her own bit, not through the team.
        const bool a = match(e, f.first, f.m1), b = match(e, f.second, f.m2);
        if (f.c == 0) return a || b;
        if (f.c == 1) return a && b;
        return a && !b;
    }
    // Works through carries(), so an entry whose only categories are another member's personal
    // ones counts as having none.
    bool noCategory(const Stored& e) const {
        for (const Item& it : catItems)
            if (carries(e, it)) return false;
        return true;
    }
    bool categoryFilter(const Stored& e, const Filter& f) const {
        // The normal view looks at neither modes nor selections. An entry whose categories are all
        // hidden fails both halves, while one shown category beside a hidden one is enough.
        if (f.kind == 2) return noCategory(e) || match(e, shownCategories(), 0);
        // Every category that exists for the member selected (the guest has
        // no personal ones).
        bool all = f.c == 11 && f.m1 == 0;
        for (const Item& it : catItems)
            if (me != kGuest || WhoCatLayout(it.list)->IsShared()) all = all && f.first.count(it);
        // Entries without a category join in when nothing is selected or when everything is. Both
        // selections must be empty for the first case, even with combination 11, which does not
        // otherwise look at the second.
        const bool none = (f.first.empty() && f.second.empty()) || all;
        return filterMatch(e, f, false) || (none && noCategory(e));
    }
    bool whoFilter(const Stored& e, const Filter& f) const {
        // Without the restriction an entry must still carry some who item here, so entries naming
        // nobody fail. With the restriction and an empty normalWho, nothing passes.
        if (f.kind == 4) return restricted ? whoAlone(e, normalWho, 0) : match(e, Items(whoItems.begin(), whoItems.end()), 0);
        return filterMatch(e, f, true);
    }
    // Ownership gives no right in this model: the member's own entry needs the everybody flag, her
    // reader bit or the bit of one of her groups, like any other.
    bool readable(const Stored& e) const {
        if (e.fixed.access & entryaccess::kEveryoneReads) return true;
        if (me == kGuest) return false;
        if (WcBit(e.bits.readers, unsigned(me))) return true;
        for (const Item& g : groupsOf({wct::kSWhoNames, me}))
            if (WcBit(e.bits.readerGroups, unsigned(g.index))) return true;
        return false;
    }
    // Each mask touches one entry type and lets the others through. With an expense mask of
    // 0x7FF7, bits 3 and 15 are clear, so expenses of types 3 and 15 drop out.
    bool masks(const Stored& e, const NBAccessMgr& am) const {
        if (e.fixed.type == eEntryPhoneCall && !((am.callStatusMask >> e.fixed.perType.call.callStatus) & 1)) return false;
        if (e.fixed.type == eEntryExpense && !((uint16_t(am.expenseTypeMask) >> e.fixed.perType.expense.expenseType) & 1))
            return false;
        return true;
    }
    Items shownCategories() const {
        Items out;
        for (const Item& it : catItems)
            if (!hidden.count(it)) out.insert(it);
        return out;
    }

    // ---- filters ----

    Items randomItems(std::mt19937& rng, const std::vector<Item>& from) {
        Items out;
        // One density for the whole selection: odds is 1 to 4, so each item is taken with a chance
        // between 1/2 and 1/5. Small and empty selections come up as well as large ones.
        const unsigned odds = 1 + rng() % 4;
        for (const Item& it : from)
            if (rng() % (odds + 1) == 0) out.insert(it);
        return out;
    }
    Filter randomFilter(std::mt19937& rng, int16_t kind, bool who) {
        Filter f;
        f.kind = kind;
        f.m1 = uint8_t(rng() % 3);
        f.m2 = uint8_t(rng() % 3);
        const int16_t combinations[] = {0, 1, 2, 11};
        f.c = combinations[rng() % 4];
        f.first = randomItems(rng, who ? whoItems : catItems);
        f.second = randomItems(rng, who ? whoItems : catItems);
        // Now and then every category, in any-of mode.
        if (!who && rng() % 6 == 0) {
            f.first = Items(catItems.begin(), catItems.end());
            f.m1 = 0;
            f.c = 11;
        }
        return f;
    }
    // A template because the who and category filters are different types with the same field
    // names. Clearing first matters: setBit only adds bits, so an earlier selection would
    // otherwise remain.
    template <class Info>
    void put(Info& info, const Filter& f) {
        std::memset(&info, 0, sizeof info);
        info.kind = f.kind;
        info.firstMode = f.m1;
        info.secondMode = f.m2;
        info.combination = f.c;
        for (const Item& it : f.first) setBit(info.first, it);
        for (const Item& it : f.second) setBit(info.second, it);
    }
    static std::string describe(const Filter& f) {
        std::string s = "kind " + std::to_string(f.kind) + " modes " + std::to_string(f.m1) + "/" +
                        std::to_string(f.m2) + " combination " + std::to_string(f.c) + " first";
        for (const Item& it : f.first) s += " " + std::to_string(it.list) + ":" + std::to_string(it.index);
        s += " second";
        for (const Item& it : f.second) s += " " + std::to_string(it.list) + ":" + std::to_string(it.index);
        return s;
    }

    // The stored entries a set holds.
    std::set<int32_t> liveIn(NBEntrySet& s) {
        // Only the records in stored are asked for, so other record numbers in the set go
        // unnoticed. expect() walks the same map, which makes the two results directly comparable.
        std::set<int32_t> out;
        for (const auto& [r, e] : stored)
            if (s.IsMember(r)) out.insert(r);
        return out;
    }
    std::set<int32_t> expect(const std::function<bool(const Stored&)>& pass) {
        std::set<int32_t> out;
        for (const auto& [r, e] : stored)
            if (pass(e)) out.insert(r);
        return out;
    }

    short crew = -1, legal = -1, depts = -1, hobby = -1, home = -1, pal = -1, aide = -1, circle = -1;
    // Must change together with actAs(), which switches the user record but not this.
    short me = kCarla;
    std::map<short, std::vector<short>> sharedGroups, personalGroups;
    std::vector<Item> whoItems, catItems;
    std::map<int32_t, Stored> stored;
    // The model's copy of the member's normal view. The test writes the same choices into the user
    // record at the start of each trial.
    bool restricted = false;
    Items normalWho, hidden;
    CVTaskFeedbackProtocol quiet{0, 0};
};

TEST_F(AccessModel, EveryBuildMatchesTheEntriesOneByOne) {
    // A fixed seed with plain remainders, not the library's distributions, gives the same entries
    // and filters on every run, so a trial number in a failure can be reproduced.
    std::mt19937 rng(2024);
    ASSERT_NO_FATAL_FAILURE(makeEntries(rng, 48));
    for (int trial = 0; trial < 24; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // The member's normal view: her own who selection or every item,
        // and the categories she hides.
        restricted = rng() % 2;
        normalWho = randomItems(rng, whoItems);
        hidden = randomItems(rng, catItems);
        // The flag is taken out first, because the trial before may have left it set.
        uint8_t flags = uint8_t(user().Flags() & ~NBDbUserInfo::kFlagOwnWhoSearch);
        user().SetFlags(uint8_t(flags | (restricted ? NBDbUserInfo::kFlagOwnWhoSearch : 0)));
        std::memset(user().NormalWho(), 0, sizeof(st_selected_who));
        for (const Item& it : normalWho) setBit(reinterpret_cast<unsigned char*>(user().NormalWho()), it);
        st_selected_cat h{};
        for (const Item& it : hidden) setBit(reinterpret_cast<unsigned char*>(&h), it);
        // NormalCat holds the categories the member hides, not those she shows, which is why
        // hidden is written and shownCategories() takes the complement.
        std::memcpy(user().NormalCat(), &h, sizeof h);

        NBAccessMgr am(&db());
        ASSERT_EQ(am.Status(), 0);
        am.callStatusMask = rng() % 2 ? uint8_t(255) : uint8_t(rng());
        am.expenseTypeMask = rng() % 2 ? int16_t(-1) : int16_t(rng());
        am.applyRights = rng() % 4 ? 1 : 0;
        // Reads am.applyRights when it is called. With rights off, which is about one trial in
        // four, every entry passes.
        auto rights = [&](const Stored& e) { return !am.applyRights || readable(e); };
        auto applied = [&](const Stored& e) { return rights(e) && masks(e, am); };

        // The normal view's two sets, computed and stored.
        Filter normalCat, normalWhoFilter;
        normalCat.kind = 2;
        normalWhoFilter.kind = 4;
        NBEntrySet scratch(db());
        // The single sets are compared without rights or masks: those come in only when
        // BuildAccess combines the sets.
        ASSERT_EQ(am.BuildCatAccess(2, &scratch, nullptr), 0);
        EXPECT_EQ(liveIn(scratch), expect([&](const Stored& e) { return categoryFilter(e, normalCat); }));
        ASSERT_EQ(am.BuildWhoAccess(4, &scratch, nullptr), 0);
        EXPECT_EQ(liveIn(scratch), expect([&](const Stored& e) { return whoFilter(e, normalWhoFilter); }));
        // Differs from whoFilter() on purpose. Unrestricted, the stored who set lacks the entries
        // naming nobody, but the view built from it is expected to show them, so the who side then
        // drops out of the comparison.
        auto normalWhoStored = [&](const Stored& e) { return !restricted || whoFilter(e, normalWhoFilter); };

        ASSERT_EQ(am.BuildAccess(NBAccessMgr::kBuildDefaults, 1, nullptr, quiet), 0);
        EXPECT_EQ(am.WhoFilter().kind, 4);
        EXPECT_EQ(am.CatFilter().kind, 2);
        EXPECT_EQ(liveIn(am), expect([&](const Stored& e) {
                      return categoryFilter(e, normalCat) && normalWhoStored(e) && applied(e);
                  }));

        // Explicit selections, each stored for the builds after it.
        Filter cat1 = randomFilter(rng, 1, false);
        put(am.CatFilter(), cat1);
        am.CatFilter().kind = 2; // apply 1 makes the type the kind
        ASSERT_EQ(am.BuildAccess(1, 1, nullptr, quiet), 0) << describe(cat1);
        EXPECT_EQ(am.CatFilter().kind, 1);
        EXPECT_EQ(liveIn(am), expect([&](const Stored& e) {
                      return categoryFilter(e, cat1) && normalWhoStored(e) && applied(e);
                  })) << describe(cat1);

        // The category selection is not set again: the result must combine the new who selection
        // with the one stored by the build before.
        Filter who3 = randomFilter(rng, 3, true);
        put(am.WhoFilter(), who3);
        ASSERT_EQ(am.BuildAccess(3, 1, nullptr, quiet), 0) << describe(who3);
        EXPECT_EQ(liveIn(am), expect([&](const Stored& e) {
                      return whoFilter(e, who3) && categoryFilter(e, cat1) && applied(e);
                  })) << describe(who3) << " / " << describe(cat1);

        // The refresh is expected to apply the masks even with apply 0, unlike the selection
        // builds with apply 0 further down.
        ASSERT_EQ(am.BuildAccess(NBAccessMgr::kBuildRefresh, 0, nullptr, quiet), 0);
        EXPECT_EQ(liveIn(am), expect([&](const Stored& e) {
                      return whoFilter(e, who3) && categoryFilter(e, cat1) && applied(e);
                  }));

        // apply 0 after apply 1: computed and stored, read back, no masks.
        Filter cat2 = randomFilter(rng, 1, false);
        put(am.CatFilter(), cat2);
        ASSERT_EQ(am.BuildAccess(1, 0, nullptr, quiet), 0) << describe(cat2);
        EXPECT_EQ(liveIn(am), expect([&](const Stored& e) {
                      return categoryFilter(e, cat2) && whoFilter(e, who3) && rights(e);
                  })) << describe(cat2);

        // Kind 6 is computed but never stored.
        Filter who6 = randomFilter(rng, 6, true);
        put(am.WhoFilter(), who6);
        // Taken before the build so that an unchanged record number can be checked after it.
        const int32_t whoRecord = am.WhoSelectionRecord();
        ASSERT_EQ(am.BuildAccess(6, 1, nullptr, quiet), 0) << describe(who6);
        EXPECT_EQ(am.WhoSelectionRecord(), whoRecord);
        EXPECT_EQ(liveIn(am), expect([&](const Stored& e) {
                      return whoFilter(e, who6) && categoryFilter(e, cat2) && applied(e);
                  })) << describe(who6);
        // The manager's filter still holds who6, but a refresh works from the stored sets, so who3
        // has to come back.
        ASSERT_EQ(am.BuildAccess(NBAccessMgr::kBuildRefresh, 1, nullptr, quiet), 0);
        EXPECT_EQ(liveIn(am), expect([&](const Stored& e) {
                      return whoFilter(e, who3) && categoryFilter(e, cat2) && applied(e);
                  }));

        Filter who4 = randomFilter(rng, 3, true);
        put(am.WhoFilter(), who4);
        // A kind different from the build type shows that it stays as it was. The expected set
        // does not depend on it, since who4 keeps kind 3 in the model.
        am.WhoFilter().kind = 6; // apply 0 leaves the kind
        ASSERT_EQ(am.BuildAccess(3, 0, nullptr, quiet), 0) << describe(who4);
        EXPECT_EQ(am.WhoFilter().kind, 6);
        EXPECT_EQ(liveIn(am), expect([&](const Stored& e) {
                      return whoFilter(e, who4) && categoryFilter(e, cat2) && rights(e);
                  })) << describe(who4);

        // The same filters for the guest: only what everybody reads.
        actAs(kGuest);
        // From here carries() drops every personal item. An all-of selection with Pal and the team
        // can then match no entry, whatever its bits say.
        me = kGuest;
        {
            NBAccessMgr guest(&db());
            guest.callStatusMask = am.callStatusMask;
            guest.expenseTypeMask = am.expenseTypeMask;
            put(guest.WhoFilter(), who4);
            put(guest.CatFilter(), cat2);
            // This result is not compared because the who selection is not built yet. It stores
            // the category side, which the next build combines with the who side.
            ASSERT_EQ(guest.BuildAccess(1, 1, nullptr, quiet), 0);
            ASSERT_EQ(guest.BuildAccess(3, 1, nullptr, quiet), 0);
            EXPECT_EQ(liveIn(guest), expect([&](const Stored& e) {
                          return whoFilter(e, who4) && categoryFilter(e, cat2) && masks(e, guest) &&
                                 (e.fixed.access & entryaccess::kEveryoneReads);
                      }));
            NBEntrySet mail(db());
            // Filled first, so that finding it empty afterwards shows the call cleared it.
            mail.SetAll();
            EXPECT_EQ(guest.BuildMessageAccess(0, &mail), 0);
            EXPECT_TRUE(mail.IsEmpty());
        }
        // The next trial writes its normal view into user(), which must be Carla's record again,
        // and the model must judge as Carla.
        actAs(kCarla);
        me = kCarla;
    }
}

} // namespace
