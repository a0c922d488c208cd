// Two workstations save messages to the same members at once: every
// member's new-mail flag ends up set, every message is in the boxes of its
// addressees and of its sender, and each workstation reads the other's
// messages as they were saved.
#include <gtest/gtest.h>

#include <set>

#include "platform/kernel/kclock.h"
#include "tests/entries/entrysets_support.h"

namespace {

using namespace estest;

class MailBitsWorkstations : public SetsFixture {};

TEST_F(MailBitsWorkstations, TwoSendToTheSameMembersAtOnce) {
    // Lock waits block until the lock is free: the real clock.
    kernel::SetClock(nullptr);
    constexpr int kEach = 15;
    const int32_t bruno = mgr().sWhoNames.UserRecord(kBruno);
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        entryobj::OtherDesk desk2;
        if (desk2.Open(base, bruno)) return 1;
        ws.signal('o');
        ws.waitParent();
        for (int i = 0; i < kEach; ++i) {
            const int32_t rec = saveNew(eEntryMessage, [](NBEntry& e) {
                WcSetBit(e.Display()->bits.mailTo, kDora, true);
                WcSetBit(e.Display()->bits.mailTo, kSupervisor, true);
            }, &desk2.db());
            if (!rec) return 2;
        }
        ws.signal('d');
        ws.waitParent();
        // The other workstation's messages, as they were saved.
        NBEntrySet set(desk2.db());
        if (set.Read(entrysets::kMessages, eLockShared)) return 3;
        int carlas = 0;
        for (int32_t r = set.GetNext(1); r != -1; r = set.GetNext(0)) {
            NBEntry e(&desk2.db(), entryread::kEdit, 0);
            if (e.Read(r, entryread::kEdit, eEntryNoLock, 0, 1)) return 4;
            if (e.Fixed()->Owner() != kCarla) continue;
            if (!WcBit(e.Display()->bits.holding, kCarla) || !WcBit(e.Display()->bits.mailTo, kBruno)) return 5;
            ++carlas;
        }
        set.LockRec(entrysets::kMessages, eLockShared, 0);
        return carlas == kEach ? 0 : 6;
    });
    ASSERT_EQ(other.waitChild(), 'o');
    other.release();
    std::set<int32_t> mine;
    for (int i = 0; i < kEach; ++i) {
        const int32_t rec = saveNew(eEntryMessage, [](NBEntry& e) {
            WcSetBit(e.Display()->bits.mailTo, kDora, true);
            WcSetBit(e.Display()->bits.mailTo, kBruno, true);
        });
        ASSERT_NE(rec, 0);
        mine.insert(rec);
    }
    ASSERT_EQ(other.waitChild(), 'd');
    const std::set<int32_t> all = members(entrysets::kMessages);
    ASSERT_EQ(all.size(), size_t(2 * kEach));
    std::set<int32_t> theirs;
    for (int32_t r : all)
        if (!mine.count(r)) theirs.insert(r);
    const Bytes mail = newMail();
    for (short m : {kSupervisor, kBruno, kDora}) EXPECT_TRUE(WcBit(mail.data(), m)) << m;
    EXPECT_FALSE(WcBit(mail.data(), kCarla));
    EXPECT_EQ(members(setOf(entrysets::kUnreadTable, kDora)), all);
    EXPECT_EQ(members(setOf(entrysets::kUnreadTable, kBruno)), mine);
    EXPECT_EQ(members(setOf(entrysets::kUnreadTable, kSupervisor)), theirs);
    EXPECT_EQ(members(setOf(entrysets::kSentTable, kCarla)), mine);
    EXPECT_EQ(members(setOf(entrysets::kSentTable, kBruno)), theirs);
    // This workstation reads one of the other's as it was saved.
    auto e = open(*theirs.begin());
    EXPECT_EQ(e->Fixed()->Owner(), kBruno);
    EXPECT_TRUE(WcBit(e->Display()->bits.holding, kDora));
    other.release();
    EXPECT_EQ(other.join(), 0);
}

} // namespace
