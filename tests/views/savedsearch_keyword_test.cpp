// A saved search with a keyword phrase over saved entries: read back and
// applied at once, its phrase is searched again and its result stored in the
// reading manager's result record; copied, the result goes with it.
#include <gtest/gtest.h>

#include <set>

#include "db/views/access.h"
#include "os/cvfeedback.h"
#include "tests/entries/save_support.h"

namespace {

class SavedKeywordSearch : public savetest::SaveFixture {
protected:
    void SetUp() override {
        savetest::SaveFixture::SetUp();
        desk.listener.iniFile = dir.file("cvos.ini");
    }
    std::set<int32_t> stored(NBKeyPhrase& kp) {
        std::set<int32_t> out;
        NBEntrySet set(db());
        if (kp.ReadEntrySet(&set, eLockShared)) return {-1};
        kp.UnlockEntrySet(&set, eLockShared);
        for (int32_t r = set.GetNext(1); r != -1; r = set.GetNext(0)) out.insert(r);
        return out;
    }
    CVTaskFeedbackProtocol quiet{0, 0};
};

TEST_F(SavedKeywordSearch, APhraseIsSearchedAgainWhenApplied) {
    const int32_t a = saveNew(eEntryNote, "apple pie"), b = saveNew(eEntryNote, "banana"),
                  c = saveNew(eEntryNote, "an apple");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    NBAccessMgr am(&db());
    am.KeyPhrase().SetText("apple & not banana");
    am.KeyPhrase().SetDefaultMatchMode(static_cast<eKpMatchMode>(0));
    ASSERT_EQ(am.KeyPhrase().AllocKeyPhraseRecord(), 0);
    ASSERT_EQ(am.WriteToIni("Search0"), 0);

    NBAccessMgr reader(&db());
    int pending = -1;
    ASSERT_EQ(reader.ReadFromIni("Search0", 0, &pending, quiet), 0);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(reader.HaveLastSearch(), 0);
    EXPECT_STREQ(reader.KeyPhrase().Text(), "apple & not banana");
    ASSERT_GT(reader.KeyPhrase().ResultRecord(), 0);
    EXPECT_EQ(stored(reader.KeyPhrase()), (std::set<int32_t>{a, c}));

    NBAccessMgr copy(&db());
    ASSERT_EQ(reader.CopyInto(&copy), 0);
    ASSERT_GT(copy.KeyPhrase().ResultRecord(), 0);
    EXPECT_EQ(stored(copy.KeyPhrase()), (std::set<int32_t>{a, c}));

    // A phrase by word start.
    am.KeyPhrase().SetText("ban");
    am.KeyPhrase().SetDefaultMatchMode(static_cast<eKpMatchMode>(1));
    ASSERT_EQ(am.WriteToIni("Search0"), 0);
    ASSERT_EQ(reader.ReadFromIni("Search0", 0, &pending, quiet), 0);
    EXPECT_EQ(stored(reader.KeyPhrase()), (std::set<int32_t>{b}));
}

} // namespace
