// Entries between workstations: a change of rights made on one is what the
// other reads next; an entry held for update by one is refused to the other,
// and so is a link to it, on neither side.
#include <gtest/gtest.h>

#include <string>

#include "tests/entries/entry_support.h"

namespace {

using namespace entryobj;

class EntryObjectWorkstations : public EntryFixture {};

TEST_F(EntryObjectWorkstations, ANewRightIsSeenAtTheNextRead) {
    ASSERT_EQ(user().Read(userRecs[kBruno], eLockNone, 1), 0);
    const int32_t rec = store(eEntryNote, "Bruno's plans");
    ASSERT_EQ(user().Read(userRecs[kCarla], eLockNone, 1), 0);
    const int32_t brunoRecord = userRecs[kBruno];
    cvtest::Workstation bruno([&](cvtest::Workstation& ws) {
        OtherDesk other;
        if (other.Open(base, brunoRecord)) return 1;
        ws.signal('o');
        ws.waitParent();
        NBEntry e(&other.db(), entryread::kEdit, 0);
        if (e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1)) return 2;
        if (e.TextWithheld() || std::string(e.DisplayLine()) != "Bruno's plans") return 3;
        WcSetBit(e.Display()->bits.readers, kCarla, true);
        if (e.Write(entryread::kEdit)) return 4;
        ws.signal('w');
        return 0;
    });
    ASSERT_EQ(bruno.waitChild(), 'o');
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_STREQ(e.DisplayLine(), NBEntry::kNoViewingRights);
    bruno.release();
    ASSERT_EQ(bruno.waitChild(), 'w');
    EXPECT_EQ(bruno.join(), 0);
    // What was read before stays as it was; the next read has the new right.
    EXPECT_STREQ(e.DisplayLine(), NBEntry::kNoViewingRights);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_TRUE(e.UserCanRead());
    EXPECT_STREQ(e.DisplayLine(), "Bruno's plans");
    EXPECT_EQ(textOf(e), "Bruno's plans");
}

TEST_F(EntryObjectWorkstations, AnEntryHeldForUpdateIsRefused) {
    const int32_t held = store(eEntryTask, "held"), free = store(eEntryNote, "free");
    const int32_t brunoRecord = userRecs[kBruno];
    cvtest::Workstation bruno([&](cvtest::Workstation& ws) {
        OtherDesk other;
        if (other.Open(base, brunoRecord)) return 1;
        NBEntry e(&other.db(), entryread::kEdit, 0);
        if (e.Read(held, entryread::kEdit, eEntryUpdate, 0, 1)) return 2;
        ws.signal('h');
        ws.waitParent();
        if (e.Unlock(eLockUpdate)) return 3;
        ws.signal('u');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(bruno.waitChild(), 'h');
    NBEntry e(&db(), entryread::kEdit, 0);
    // Refused after the attempts the override allows; nothing is read.
    EXPECT_EQ(e.Read(held, entryread::kEdit, eEntryUpdate, 0, CVFile::kLockRetry | CVFile::kLockNoWait),
              cverr::kInUse);
    EXPECT_EQ(e.RecNum(), 0);
    EXPECT_EQ(db().HowLockedEntry(held), 0);
    // Reading without a lock of one's own still works.
    EXPECT_EQ(e.Read(held, entryread::kEdit, eEntryNoLock, 0, CVFile::kLockNoWait), 0);
    EXPECT_EQ(textOf(e), "held");
    // A link to it is made on neither side.
    EXPECT_EQ(NBEntry::LinkEntries(&db(), free, held, eLink), cverr::kInUse);
    EXPECT_EQ(db().HowLockedEntry(free), 0);
    NBEntry check(&db(), entryread::kFixed | entryread::kLinks, 0);
    ASSERT_EQ(check.Read(free, entryread::kFixed | entryread::kLinks, eEntryRead, 0, 1), 0);
    CVError err = 0;
    EXPECT_EQ(check.NumLinks(&err), 0);
    ASSERT_EQ(check.Unlock(eLockShared), 0);
    bruno.release();
    ASSERT_EQ(bruno.waitChild(), 'u');
    // Let go, it reads and links.
    EXPECT_EQ(e.Read(held, entryread::kEdit, eEntryUpdate, 0, CVFile::kLockNoWait), 0);
    ASSERT_EQ(e.Unlock(eLockUpdate), 0);
    EXPECT_EQ(NBEntry::LinkEntries(&db(), free, held, eLink), 0);
    bruno.release();
    EXPECT_EQ(bruno.join(), 0);
}

} // namespace
