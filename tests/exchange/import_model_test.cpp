// A model round trip: random entries of every type, owned by several
// members, with random shared and personal categories and who names, are
// exported with and without all names and imported into an empty database;
// each imported entry is what the model says the translation makes of it
// (its text, its owner by name, its categories and who names by name, the
// personal ones only where the owner is the exporting user), and a second
// import adds nothing.
#include <gtest/gtest.h>

#include "tests/exchange/exch_support.h"

namespace {

using namespace exchtest;
using savetest::kBruno;
using savetest::kCarla;
using savetest::kDora;

class ImportModel : public ExchangeFixture, public ::testing::WithParamInterface<int> {
protected:
    short add(eWhoCatType kind, const std::string& name) {
        unsigned short found = 0;
        CVError err = 0;
        const short n = db().GetWhoCatMgr().AddWhoCat(kind, name.c_str(), "", CVWhoCatMgr::kModeAdd, 0, &found, 0, 1,
                                                      0, 1, &err);
        EXPECT_GE(n, 0) << name;
        return n;
    }
};

TEST_P(ImportModel, ImportedEntriesAreTheModelsTranslation) {
    const int allNames = GetParam();
    std::mt19937 rng(11 + unsigned(allNames));
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    std::vector<short> sharedCats, personalCats, whoNames;
    for (int i = 0; i < 6; ++i) sharedCats.push_back(add(wct::kSCatNames, "Cat" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) personalCats.push_back(add(wct::kPCatNames, "Mine" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) whoNames.push_back(add(wct::kSWhoNames, "Who" + std::to_string(i)));
    const short owners[] = {kCarla, kCarla, kBruno, kDora};
    const short types[] = {eEntrySchedule, eEntryTask, eEntryPeople, eEntryNote, eEntryPhoneCall, eEntryExpense};
    std::vector<int32_t> recs;
    for (int i = 0; i < 40; ++i) {
        const short owner = owners[pick(4)];
        const int32_t rec = saveNew(types[pick(6)], "entry " + std::to_string(i), [&](NBEntry& e) {
            if (!e.Display()) return;
            e.Fixed()->SetOwner(uint16_t(owner));
            e.Fixed()->access = uint16_t(e.Fixed()->access | entryaccess::kEveryoneReads);
            stEntryBits& b = e.Display()->bits;
            std::memset(&b.cat, 0, sizeof b.cat);
            for (short c : sharedCats)
                if (pick(3) == 0) WcSetBit(b.cat.sNames, unsigned(c) % 720, true);
            for (short c : personalCats)
                if (pick(3) == 0) WcSetBit(b.cat.pNames, unsigned(c) % 240, true);
            for (short w : whoNames)
                if (pick(3) == 0) WcSetBit(b.who.sNames, unsigned(w) % 720, true);
            if (pick(2)) WcSetBit(b.who.sNames, unsigned(kBruno), true);
        });
        ASSERT_GT(rec, 0);
        recs.push_back(rec);
    }
    ASSERT_EQ(exportTo(db(), file, allNames), 0);
    ui.userAnswer = 0;
    ASSERT_EQ(importFrom(tdb(), file, &ui), 0);

    const auto src = savetest::storedEntries(db());
    const auto dst = savetest::storedEntries(tdb());
    const auto ids = byUniqueID(tdb());
    ASSERT_EQ(dst.size(), src.size());
    for (int32_t rec : recs) {
        const savetest::StoredEntry& s = src.at(rec);
        const auto it = ids.find({uint32_t(s.fixed.uniqueID.stamp), int32_t(s.fixed.uniqueID.firstRecNum)});
        ASSERT_NE(it, ids.end()) << rec;
        const savetest::StoredEntry& d = dst.at(it->second);
        SCOPED_TRACE(s.text);
        EXPECT_EQ(d.text, s.text);
        EXPECT_EQ(d.fixed.type, s.fixed.type);
        EXPECT_EQ(memberName(tdb(), d.fixed.Owner()), memberName(db(), s.fixed.Owner()));
        const std::set<std::string> cats = namesOf(db(), wct::kSCatNames, s.display.bits.cat.sNames, 720);
        const std::set<std::string> mine = s.fixed.Owner() == kCarla
                                               ? namesOf(db(), wct::kPCatNames, s.display.bits.cat.pNames, 240)
                                               : std::set<std::string>{};
        const std::set<std::string> gotCats = namesOf(tdb(), wct::kSCatNames, d.display.bits.cat.sNames, 720);
        const std::set<std::string> gotMine = namesOf(tdb(), wct::kPCatNames, d.display.bits.cat.pNames, 240);
        // Another owner's personal categories do not travel; an entry left
        // without any had none in the file, and keeps none.
        EXPECT_EQ(gotCats, cats);
        EXPECT_EQ(gotMine, mine);
        EXPECT_EQ(namesOf(tdb(), wct::kSWhoNames, d.display.bits.who.sNames, 720),
                  namesOf(db(), wct::kSWhoNames, s.display.bits.who.sNames, 720));
    }
    // Nothing more the second time.
    ASSERT_EQ(importFrom(tdb(), file, &ui), 0);
    EXPECT_EQ(savetest::storedEntries(tdb()).size(), src.size());
    EXPECT_TRUE(ui.reconcileAsked.empty());
    EXPECT_TRUE(savetest::indexesAgree(tdb()));
    EXPECT_TRUE(savetest::setsAgree(tdb()));
}

INSTANTIATE_TEST_SUITE_P(Names, ImportModel, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param ? "AllNames" : "UsedNames"; });

} // namespace
