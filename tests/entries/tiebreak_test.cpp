// Tie-breakers of people keys: the values of the first entries of a name,
// the repair of a stored value that disagrees with its key, crowded names
// renumbered on either side, and a thousand people of one five-letter name
// filed in random order against a model of the order of their full names.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "db/entries/keymove.h"
#include "db/scheduling/cyctable.h"
#include "platform/kernel/kcodepage.h"
#include "tests/entries/tiebreak_support.h"

namespace {

using tbtest::Person;
using tbtest::person;

class TieBreakers : public tbtest::PeopleFixture {
protected:
    uint32_t nameTie(int32_t rec) { return fixedOf(rec).perType.people.nameTie; }

    // The model: full names compared in capitals, equal ones in the order
    // they were filed.
    static std::string upper(std::string s) {
        for (char& c : s) c = char(kernel::AnsiUpperChar(static_cast<unsigned char>(c)));
        return s;
    }
    struct Modelled {
        std::string primary, secondary;
        int32_t record;
    };
    static void insert(std::vector<Modelled>& model, Modelled m) {
        auto it = std::upper_bound(model.begin(), model.end(), m, [](const Modelled& a, const Modelled& b) {
            return std::tie(a.primary, a.secondary) < std::tie(b.primary, b.secondary);
        });
        model.insert(it, m);
    }
    static std::vector<int32_t> records(const std::vector<Modelled>& model) {
        std::vector<int32_t> out;
        for (const auto& m : model) out.push_back(m.record);
        return out;
    }
};

TEST_F(TieBreakers, FirstAfterBeforeAndEqual) {
    const int32_t anna = addPerson(person("Smith", "Anna"));
    EXPECT_EQ(nameTie(anna), 0x7FFFFFFFu);
    const int32_t bob = addPerson(person("Smith", "Bob"));
    EXPECT_EQ(nameTie(bob), 0xBFFFFFFEu);
    const int32_t aaron = addPerson(person("Smith", "Aaron"));
    EXPECT_EQ(nameTie(aaron), 0x3FFFFFFFu);
    // Equal full names go right after the last of them, case ignored.
    const int32_t anna2 = addPerson(person("Smith", "Anna"));
    EXPECT_EQ(nameTie(anna2), 0x80000000u);
    const int32_t anna3 = addPerson(person("SMITH", "anna"));
    EXPECT_EQ(nameTie(anna3), 0x80000001u);
    // Another five letters start again in the middle.
    const int32_t jones = addPerson(person("Jones", "Carl"));
    EXPECT_EQ(nameTie(jones), 0x7FFFFFFFu);
    EXPECT_EQ(checkedPeople(7), (std::vector<int32_t>{jones, aaron, anna, anna2, anna3, bob}));
}

TEST_F(TieBreakers, CompanyAndPostalCodeIndexes) {
    const int32_t a = addPerson(person("Baker", "Ann", "Acme Corp", "80202"));
    const int32_t b = addPerson(person("Adams", "Bea", "Acme Inc", "80202"));
    const int32_t c = addPerson(person("Clark", "Cy", "ACME corp", "80202"));
    // By company, then by last name.
    EXPECT_EQ(checkedPeople(8), (std::vector<int32_t>{a, c, b}));
    // By postal code, then by company.
    EXPECT_EQ(checkedPeople(10), (std::vector<int32_t>{a, c, b}));
    EXPECT_EQ(fixedOf(a).perType.people.companyTie, 0x7FFFFFFFu);
    EXPECT_EQ(fixedOf(b).perType.people.companyTie, 0xBFFFFFFEu);
    EXPECT_EQ(fixedOf(c).perType.people.companyTie, 0x9FFFFFFEu);
}

TEST_F(TieBreakers, AStoredValueThatDisagreesWithItsKeyIsRepaired) {
    const int32_t anna = addPerson(person("Smith", "Anna"));
    ASSERT_EQ(NBRewriteEntryFixed(db(), anna, entryread::kFixed, [](NBEntryInfo& info) {
        info.Fixed()->perType.people.nameTie = 5;
        return CVError(0);
    }), 0);
    addPerson(person("Smith", "Bob"));
    EXPECT_EQ(nameTie(anna), 0x7FFFFFFFu);
    checkedPeople(7);
}

TEST_F(TieBreakers, CrowdedBelowAndAboveAreRenumberedInOrder) {
    // Each sorts before all the others, then each after all the others: the
    // halving runs out of room at both ends.
    std::vector<int32_t> below, above;
    for (int i = 60; i > 0; --i) below.insert(below.begin(), addPerson(person("Smith", "B" + std::to_string(100 + i))));
    for (int i = 0; i < 60; ++i) above.push_back(addPerson(person("Smith", "C" + std::to_string(100 + i))));
    std::vector<int32_t> want = below;
    want.insert(want.end(), above.begin(), above.end());
    EXPECT_EQ(checkedPeople(7), want);
    // Equal names after a crowded run, and one between two crowded ones.
    const int32_t c100 = above.front();
    const int32_t again = addPerson(person("Smith", "C100"));
    want.insert(want.begin() + 61, again);
    const int32_t between = addPerson(person("Smith", "B160a"));
    want.insert(want.begin() + 60, between);
    EXPECT_EQ(checkedPeople(7), want);
    EXPECT_GT(nameTie(again), nameTie(c100));
}

TEST_F(TieBreakers, AThousandEqualNamesInRandomOrder) {
    // One five-letter name; first names fresh, equal to a recent one, or
    // sorting right after a recent one (a "0" added), so that the places
    // near recent people crowd and run out of values.
    std::mt19937 rng(16);
    const char* lasts[] = {"Smith", "smith", "SMITH"};
    std::vector<std::string> firsts;
    std::vector<int32_t> recs;
    std::vector<uint32_t> filedWith;
    std::vector<Modelled> byName, byZip;
    for (int i = 0; i < 1000; ++i) {
        std::string first;
        const unsigned r = rng() % 10;
        const std::string& recent = firsts.empty() ? first : firsts[firsts.size() - 1 - rng() % std::min<size_t>(8, firsts.size())];
        if (firsts.empty() || r < 2) {
            for (int c = 0; c < 4; ++c) first += char('a' + rng() % 26);
        } else if (r < 4) {
            first = recent;
        } else {
            first = recent.size() < 29 ? recent + "0" : recent;
        }
        const Person p = person(lasts[rng() % 3], first, "", "", rng() % 3 == 0);
        const int32_t rec = addPerson(p);
        ASSERT_NE(rec, 0) << i;
        firsts.push_back(first);
        recs.push_back(rec);
        filedWith.push_back(nameTie(rec));
        insert(byName, {upper(p.last), upper(p.first), rec});
        // Without a postal code: by the last name alone.
        insert(byZip, {"\xFF", upper(p.last), rec});
    }
    EXPECT_EQ(checkedPeople(7), records(byName));
    EXPECT_EQ(checkedPeople(8), records(byName));
    EXPECT_EQ(checkedPeople(10), records(byZip));
    // Room ran out: people filed earlier were given other values.
    int moved = 0;
    for (size_t i = 0; i < recs.size(); ++i) moved += nameTie(recs[i]) != filedWith[i];
    EXPECT_GT(moved, 0);
    // The follow-up keys of the people with a date carry the same values.
    const auto followUps = tbtest::items(db(), 9);
    EXPECT_GT(followUps.size(), 250u);
    for (const auto& f : followUps) {
        const uint32_t tie = (uint32_t(f.key[9]) << 24) | (uint32_t(f.key[10]) << 16) | (uint32_t(f.key[11]) << 8) | f.key[12];
        EXPECT_EQ(tie, nameTie(f.record));
    }
}

TEST_F(TieBreakers, ARecurringPersonMovedKeepsItsSlotInStep) {
    // A recurring person, then people placed right before it until no value
    // is left there and it moves up.
    const int32_t recurring = addPerson(person("Smith", "M"));
    const short slot = makeRecurring(recurring, st_cyc_time::Make(4, 1, 1), un_date_time::Make(1995, 4, 1, 0));
    ASSERT_GE(slot, 0);
    // Its start is the slot's occurrence, as saving stores it.
    ASSERT_EQ(NBRewriteEntryFixed(db(), recurring, entryread::kFixed, [](NBEntryInfo& info) {
        info.Fixed()->startDateTime = un_date_time::Make(1995, 4, 1, 0);
        return CVError(0);
    }), 0);
    const uint32_t before = nameTie(recurring);
    for (int i = 1; i < 40; ++i) addPerson(person("Smith", "L" + std::to_string(1000 + i)));
    checkedPeople(7);
    const uint32_t tie = nameTie(recurring);
    EXPECT_GT(tie, before);
    ASSERT_EQ(db().GetCycTable()->Read(eLockNone, 1), 0);
    EXPECT_EQ(db().GetCycTable()->Slot(unsigned(slot))->SortValue(), uint32_t(int32_t(int16_t(uint16_t(tie)))));
}

TEST_F(TieBreakers, OnlyPeopleIndexes) {
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.InitializeForAdd(eEntryPeople, 0), 0);
    auto idx = NBMakeIndex(db(), 3);
    uint32_t tie = 0;
    EXPECT_EQ(e.positionTiebreaker(&tie, idx.get(), "", ""), cverr::kIllegalArgument);
    EXPECT_EQ(e.placeTieBreaker(idx.get()), cverr::kIllegalArgument);
}

} // namespace
