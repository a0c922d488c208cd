// A version 1 entry file translated into a database made by the engine: the
// final phase opens it as "Supervisor" (its password asked through the
// engine's asker), runs the conversion once, and the entries then read
// through the engine's own entry reads with the display parts the mapping
// gives; entry-set records 43 and 44 hold the collected entries.
#include <gtest/gtest.h>

#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/storage/entryset.h"
#include "tests/database/db_support.h"
#include "tests/translator/v1database.h"
#include "translator/xlengine.h"

namespace xltest {
namespace {

TEST(FinalPhase, ConvertedEntriesReadThroughTheEngineAndTheSetsAreFiled) {
    dbtest::Place place;
    cvtest::ScriptedAlertSink sink;
    const std::string newBase = place.base("new"), oldBase = place.base("old");
    {
        dbtest::Desk maker;
        ASSERT_EQ(dbtest::create(maker.db, newBase, false, "Supervisor"), 0);
        ASSERT_EQ(maker.db.GetRecordMgr().SetRecData(31, 0, 0), 0); // index 0 never built
        maker.db.Close();
    }
    // Three version 1 entries: a plain one with a text, a people entry marked
    // and with a phone number kept as text, a people entry with neither.
    HeapWriter heap;
    std::vector<OldEntry> es(3);
    for (uint32_t n = 1; n <= 3; ++n) {
        OldEntry& e = es[n - 1];
        e.number = n;
        e.display = Bytes(kV10Display, 0);
        e.text = TextPart("entry " + std::to_string(n));
        e.textLen = uint16_t(e.text.size() - 14);
        e.oldWords = e.newWords = 0;
    }
    es[1].type = es[2].type = 3;
    es[1].display[1083] = 1;
    es[1].display[1131 + 45 * 3 + 44] = 1;
    std::vector<Bytes> recs;
    for (OldEntry& e : es) recs.push_back(EntryRecord(e, kV10Entry, heap));
    WriteFile(oldBase + ".efl", FixedFile(3, kV10Entry, recs));
    WriteFile(oldBase + ".evl", heap.bytes());

    xlate::CVTranslateV10 engine(oldBase, newBase, nullptr);
    int asked = 0;
    engine.SetPasswordAsker([&](int, const char*, unsigned char*) {
        ++asked;
        return short(0); // the empty password
    });
    ASSERT_EQ(engine.allocateBuffer(), 0);
    ASSERT_EQ(engine.translateEntries(), 0);
    ASSERT_EQ(engine.patchBasicFile(), 0);
    ASSERT_EQ(engine.finishDatabase(), 0);
    // Once only: a second conversion is refused.
    EXPECT_EQ(engine.finishDatabase(), 206);

    dbtest::Desk desk;
    ASSERT_EQ(dbtest::open(desk.db, newBase, "Supervisor"), 0);
    ExpectTranslatedEntries(desk.db);
    desk.db.Close();
}

} // namespace
} // namespace xltest
