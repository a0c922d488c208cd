// The message bits of a save: addressed groups become their members, the
// holding bits and the new-mail flag of who is newly addressed, external
// mail addresses in the delivery table, a moved meeting that invites its
// decliners again and tells everybody, and the notice of new mail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/entries/entrysets_support.h"

namespace {

using namespace estest;

// The tests save entries as Carla, who becomes their owner. The listener collects the notices
// sent, and tests that save more than once clear it in between so that the counts cover only the
// save under test.
class MailBits : public SetsFixture {};

TEST_F(MailBits, NewMessageToThreeMembersOneOfThemExternal) {
    ASSERT_EQ(mgr().SetExternalMailName(reinterpret_cast<const unsigned char*>("Dora"),
                                        reinterpret_cast<const unsigned char*>("dora@example.org")),
              0);
    // The caller owns the delivery table: the save only fills it, so it is freed after the last
    // check. Its addresses end with a null entry.
    unsigned char** delivery = NBNewDeliveryTable();
    ASSERT_NE(delivery, nullptr);
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.InitializeForAdd(eEntryMessage, 0), 0);
    std::strcpy(e.Info()->FullText()->text, "Lunch?");
    for (short m : {kSupervisor, kBruno, kDora}) WcSetBit(e.Display()->bits.mailTo, m, true);
    ASSERT_EQ(save(e, delivery), 0);

    ASSERT_NE(delivery[0], nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(delivery[0]), "dora@example.org");
    EXPECT_EQ(delivery[1], nullptr);
    const stEntryBits& b = e.Display()->bits;
    // Dora is reached at her external address, so the save takes her out of mailTo and gives her
    // no holding bit. Carla holds the message as its sender although she is not addressed.
    EXPECT_FALSE(WcBit(b.mailTo, kDora));
    for (short m : {kSupervisor, kBruno, kCarla}) EXPECT_TRUE(WcBit(b.holding, m)) << m;
    EXPECT_FALSE(WcBit(b.holding, kDora));
    // The new-mail flag goes to the two reached through their mail boxes.
    const Bytes mail = newMail();
    EXPECT_TRUE(WcBit(mail.data(), kSupervisor));
    EXPECT_TRUE(WcBit(mail.data(), kBruno));
    EXPECT_FALSE(WcBit(mail.data(), kCarla));
    EXPECT_FALSE(WcBit(mail.data(), kDora));
    ASSERT_EQ(listener().sent.size(), 1u);
    EXPECT_EQ(listener().sent[0].kind, eNetNewMail);
    EXPECT_EQ(listener().sent[0].entry, e.RecNum());
    EXPECT_TRUE(WcBit(listener().sent[0].users, kBruno));
    EXPECT_FALSE(WcBit(listener().sent[0].users, kCarla));
    // The unread boxes of the two, the sent box of the owner.
    EXPECT_TRUE(in(setOf(entrysets::kUnreadTable, kBruno), e.RecNum()));
    EXPECT_TRUE(in(setOf(entrysets::kUnreadTable, kSupervisor), e.RecNum()));
    EXPECT_FALSE(in(setOf(entrysets::kUnreadTable, kDora), e.RecNum()));
    EXPECT_TRUE(in(setOf(entrysets::kSentTable, kCarla), e.RecNum()));
    NBFreeDeliveryTable(delivery);
}

TEST_F(MailBits, GroupsAddressedBecomeTheirMembers) {
    const int32_t rec = saveNew(eEntryMessage, [&](NBEntry& e) {
        WcSetBit(e.Display()->bits.mailToGroups, team, true);
        WcSetBit(e.Display()->bits.mailTo, room, true); // no member: dropped
    });
    // The entry is opened again, so the checks see the bits as stored, not as the save left them
    // in memory.
    auto e = open(rec);
    const stEntryBits& b = e->Display()->bits;
    EXPECT_TRUE(WcBit(b.mailTo, kBruno));
    EXPECT_TRUE(WcBit(b.mailTo, kDora));
    EXPECT_FALSE(WcBit(b.mailTo, room));
    for (unsigned char g : b.mailToGroups) EXPECT_EQ(g, 0);
}

TEST_F(MailBits, OnlyNewlyAddressedMembersAreToldAgain) {
    const int32_t rec = saveNew(eEntryMessage, [&](NBEntry& e) { WcSetBit(e.Display()->bits.mailTo, kBruno, true); });
    // The first save sent its own notice to Bruno; it is removed so that the count below is that
    // of the change alone.
    listener().sent.clear();
    ASSERT_EQ(change(rec, [&](NBEntry& e) { WcSetBit(e.Display()->bits.mailTo, kDora, true); }), 0);
    ASSERT_EQ(listener().sent.size(), 1u);
    EXPECT_FALSE(WcBit(listener().sent[0].users, kBruno));
    EXPECT_TRUE(WcBit(listener().sent[0].users, kDora));
    // Nothing new addressed: nobody is told.
    listener().sent.clear();
    ASSERT_EQ(change(rec, [&](NBEntry& e) { std::strcpy(e.Info()->FullText()->text, "other"); }), 0);
    EXPECT_TRUE(listener().sent.empty());
}

TEST_F(MailBits, MovingAMeetingInvitesThoseWhoDeclinedAgain) {
    // Carla's meeting sent to Bruno and Dora; Dora declined.
    const int32_t rec = saveNew(eEntrySchedule, [&](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 1, 600);
        for (short m : {kBruno, kDora}) WcSetBit(e.Display()->bits.mailTo, m, true);
        WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
    });
    // The decline and the read mark come from a second save, so that the move finds them already
    // stored in the entry.
    ASSERT_EQ(change(rec, [&](NBEntry& e) {
        WcSetBit(e.Display()->bits.declined, kDora, true);
        WcSetBit(e.Display()->bits.readBits, kBruno, true);
    }), 0);
    listener().sent.clear();
    auto e = open(rec);
    // Only the day changes; the start stays at minute 600, which is 10:00. That alone makes the
    // save put Dora back among the attendees and clear the declined and read bits.
    e->Fixed()->startDateTime = un_date_time::Make(1995, 4, 2, 600);
    ASSERT_EQ(save(*e), 0);
    const stEntryBits& b = e->Display()->bits;
    EXPECT_TRUE(WcBit(b.who.sNames, kDora));
    EXPECT_TRUE(e->ChangeMask() & 0x20);
    EXPECT_FALSE(WcBit(b.declined, kDora));
    EXPECT_FALSE(WcBit(b.readBits, kBruno));
    // Everybody addressed hears of it again.
    ASSERT_EQ(listener().sent.size(), 1u);
    EXPECT_TRUE(WcBit(listener().sent[0].users, kBruno));
    EXPECT_TRUE(WcBit(listener().sent[0].users, kDora));
}

TEST_F(MailBits, AResentNewEntryTellsThoseWhoHaveNotReadIt) {
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.InitializeForAdd(eEntryMessage, 0), 0);
    std::strcpy(e.Info()->FullText()->text, "again");
    for (short m : {kBruno, kDora}) WcSetBit(e.Display()->bits.mailTo, m, true);
    WcSetBit(e.Display()->bits.readBits, kBruno, true);
    WcSetBit(e.Display()->bits.holding, kDora, true);
    // The mark has to be set before the save. With it the save leaves the holding bits alone:
    // Carla does not get the one that a new message otherwise gives its sender.
    e.SetResend(1);
    ASSERT_EQ(save(e), 0);
    // The holding bits stay as they were.
    EXPECT_TRUE(WcBit(e.Display()->bits.holding, kDora));
    EXPECT_FALSE(WcBit(e.Display()->bits.holding, kCarla));
    ASSERT_EQ(listener().sent.size(), 1u);
    EXPECT_FALSE(WcBit(listener().sent[0].users, kBruno));
    EXPECT_TRUE(WcBit(listener().sent[0].users, kDora));
}

TEST_F(MailBits, UrgentMailIsStampedAndRings) {
    const int32_t rec = saveNew(eEntryMessage, [&](NBEntry& e) {
        e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kUrgent);
        WcSetBit(e.Display()->bits.mailTo, kBruno, true);
    });
    ASSERT_EQ(listener().sent.size(), 1u);
    // The urgent kind takes the place of the ordinary new-mail notice and does not come in
    // addition to it, so there is still one.
    EXPECT_EQ(listener().sent[0].kind, eNetUrgentMail);
    EXPECT_EQ(listener().sent[0].entry, rec);
    EXPECT_NE(listener().sent[0].dateTime, 0u);
}

TEST_F(MailBits, ANewMailRecordOfAnotherLengthIsLeftAlone) {
    // Record 22 holds the new-mail flags that newMail() reads. A body of 40 zero bytes does not
    // have the length the save expects, so no bit may be set in it.
    desk.put(22, Bytes(40));
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.InitializeForAdd(eEntryMessage, 0), 0);
    std::strcpy(e.Info()->FullText()->text, "x");
    WcSetBit(e.Display()->bits.mailTo, kBruno, true);
    int32_t rec = -1;
    // updateMailBits is called directly here and not through a save, so the test first allocates
    // the record, numbers the entry and checks it for changes itself.
    ASSERT_EQ(db().GetEntryRecMgr().AllocRec(eEntryUpdate, &rec), 0);
    e.SetRecNum(rec);
    e.CheckForChanges();
    // err starts at 1, so the 0 after the first call shows that updateMailBits stores a result.
    // The last argument decides whether the wrong length is reported: 0 gives 0 and 1 gives -1.
    CVError err = 1;
    e.updateMailBits(&err, nullptr, 0);
    EXPECT_EQ(err, 0);
    e.updateMailBits(&err, nullptr, 1);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(newMail(), Bytes(40));
    EXPECT_TRUE(listener().sent.empty());
    // The call that fails must leave record 22 unlocked as well.
    EXPECT_EQ(desk.store().HowLockedRec(22), 0);
}

} // namespace
