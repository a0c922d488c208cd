// The reconcile of entries that exist on both sides, as a table of cases:
// an entry is exported and imported, then changed on either side (or both)
// and imported again with a scripted host.
#include <gtest/gtest.h>

#include "tests/exchange/exch_support.h"

namespace {

using namespace exchtest;
using savetest::kBruno;

struct ReconcileCase {
    const char* name;
    bool changeSource, changeTarget;
    // The user's last export/import time is set between the two changes
    // (-1 before both, 0 not set, 1 between the first import and the
    // changes, 2 after the target's change and before the source's).
    int lastTime;
    bool compareAlways;
    bool otherOwner;     // the entry is Bruno's and only he may change it
    bool targetNewType;  // the target's copy became a note
    int16_t answer;      // the host's answer when asked
    // What follows.
    size_t asked;
    const char* targetText; // the text of the target's entry of that unique ID
    size_t added;           // entries added by the second import
};

class Reconcile : public ExchangeFixture, public ::testing::WithParamInterface<ReconcileCase> {};

TEST_P(Reconcile, Decides) {
    const ReconcileCase& c = GetParam();
    const int32_t rec = saveNew(eEntryTask, "first", [&](NBEntry& e) {
        if (c.otherOwner) {
            e.Fixed()->SetOwner(kBruno);
            e.Fixed()->access = uint16_t((e.Fixed()->access & ~3u) | entryaccess::kEveryoneReads);
        }
    });
    ASSERT_GT(rec, 0);
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    ui.userAnswer = 0;
    ASSERT_EQ(importFrom(tdb(), file, &ui), 0);
    const auto ids = byUniqueID(tdb());
    ASSERT_EQ(ids.size(), 1u);
    const int32_t t = ids.begin()->second;
    auto setLast = [&](un_date_time when) { tdb().GetUser().SetField32(574, int32_t(when.value)); };
    if (c.lastTime == -1) setLast(un_date_time::Make(1990, 1, 1, 0));
    if (c.lastTime == 1) {
        clock.advance(60000);
        setLast(CVDate::CurDateTime());
    }
    clock.advance(120000);
    if (c.changeTarget) {
        ASSERT_EQ(changeEntry(tdb(), t, [&](NBEntry& e) {
                      setText(e, "target's");
                      if (c.targetNewType) e.ResetType(eEntryNote);
                  }),
                  0);
    }
    clock.advance(120000);
    if (c.lastTime == 2) setLast(CVDate::CurDateTime());
    clock.advance(120000);
    if (c.changeSource) {
        ASSERT_EQ(change(rec, [](NBEntry& e) { setText(e, "source's"); }), 0);
    }
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    ui.reconcileAnswer = [&](NBEntry&, NBEntry&, uint32_t) { return c.answer; };
    const size_t before = savetest::storedEntries(tdb()).size();
    ASSERT_EQ(importFrom(tdb(), file, &ui, c.compareAlways), 0);
    EXPECT_EQ(ui.reconcileAsked.size(), c.asked);
    const auto after = savetest::storedEntries(tdb());
    EXPECT_EQ(after.size() - before, c.added);
    EXPECT_EQ(after.at(t).text, c.targetText);
    if (c.added) {
        // The added copy is the imported one, under a unique ID of its own.
        for (const auto& [r, e] : after) {
            if (r == t) continue;
            EXPECT_EQ(e.text, c.changeSource ? "source's" : "first");
            EXPECT_FALSE(e.fixed.uniqueID.stamp == after.at(t).fixed.uniqueID.stamp &&
                         e.fixed.uniqueID.firstRecNum == after.at(t).fixed.uniqueID.firstRecNum);
            if (c.otherOwner) {
                EXPECT_EQ(e.fixed.Owner(), tdb().GetUser().Member());
            }
        }
    }
    EXPECT_TRUE(savetest::indexesAgree(tdb()));
    // Nothing is left locked.
    EXPECT_EQ(tdb().GetEntryRecMgr().HowLockedRec(t), 0);
}

const ReconcileCase kCases[] = {
    {"equal time-stamps keep the existing entry", false, false, 0, false, false, false, eImportReplace, 0, "first", 0},
    {"compare-always with nothing changed keeps it", false, false, 0, true, false, false, eImportReplace, 0, "first", 0},
    {"both changed: the host keeps", true, true, 0, false, false, false, eImportKeep, 1, "target's", 0},
    {"both changed: the host replaces", true, true, 0, false, false, false, eImportReplace, 1, "source's", 0},
    {"both changed: the host adds a copy", true, true, 0, false, false, false, eImportAddNew, 1, "target's", 1},
    {"changed since the last import only in the source: replaced", true, false, 1, false, false, false, eImportKeep, 0,
     "source's", 0},
    {"a last import before both changes decides nothing", true, true, -1, false, false, false, eImportReplace, 1,
     "source's", 0},
    {"the imported copy changed before the last import: kept", false, true, 2, false, false, false, eImportReplace, 0,
     "target's", 0},
    {"another type: added as a new entry", true, true, 0, false, false, true, eImportReplace, 0, "target's", 1},
    {"an entry the user may not change: the copy becomes the user's", true, false, 0, false, true, false,
     eImportReplace, 0, "first", 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, Reconcile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReconcileCase>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST_F(ExchangeFixture, WithoutAHostAnEntryThatNeedsAskingStaysAsItIs) {
    const int32_t rec = saveNew(eEntryTask, "first");
    ASSERT_GT(rec, 0);
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    ASSERT_EQ(importFrom(tdb(), file, nullptr), 0);
    const int32_t t = byUniqueID(tdb()).begin()->second;
    clock.advance(60000);
    ASSERT_EQ(changeEntry(tdb(), t, [](NBEntry& e) { setText(e, "target's"); }), 0);
    clock.advance(60000);
    ASSERT_EQ(change(rec, [](NBEntry& e) { setText(e, "source's"); }), 0);
    ASSERT_EQ(exportTo(db(), file, 0), 0);
    ASSERT_EQ(importFrom(tdb(), file, nullptr), 0);
    const auto after = savetest::storedEntries(tdb());
    EXPECT_EQ(after.size(), 1u);
    EXPECT_EQ(after.at(t).text, "target's");
}

} // namespace
