// Rights and mail bits of an entry: who may read and modify, the readers and
// modifiers recomputed when attendees and recipients change, and the mail-to
// list of appointments and tasks, checked member by member against the
// rules written out plainly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "db/entries/entryrights.h"

namespace {

// Number 4 lies inside the user mask of Database and differs from the guest's 1, so an ordinary
// owner is neither limited away nor treated as the guest.
constexpr short kOwner = 4;

// Both structures are zeroed before the type and owner go in, so an entry starts with empty lists
// and ownership is its one source of rights.
struct Entry {
    stEntryFixedInfo fixed;
    stEntryBits bits;
    Entry(int16_t type = eEntrySchedule) {
        fixed.Clear();
        std::memset(&bits, 0, sizeof bits);
        fixed.type = type;
        fixed.SetOwner(kOwner);
    }
};

// Members 0..9 and groups 0..3 are members and user groups.
struct Database {
    unsigned char users[90] = {};
    unsigned char groups[6] = {};
    Database() {
        // Bits count from the lowest of each byte: 0xFF gives members 0 to 7, and 0x03 in the
        // second byte gives 8 and 9. The 90 bytes have room for 720 numbers and the 6 group bytes
        // for 48; the rest stay zero and stand for no member.
        users[0] = 0xFF;
        users[1] = 0x03;
        groups[0] = 0x0F;
    }
    stEntryRightsContext ctx() const { return {users, groups}; }
};

bool bit(const unsigned char* b, unsigned u) { return WcBit(b, u); }

TEST(EntryRights, ReadAndModify) {
    Entry e;
    unsigned char groupsOf7[6] = {0x04};
    EXPECT_FALSE(EntryUserCanRead(e.fixed, e.bits, 7, groupsOf7));
    WcSetBit(e.bits.readers, 7, true);
    // The member's own reader bit is enough here, so no group table is passed.
    EXPECT_TRUE(EntryUserCanRead(e.fixed, e.bits, 7, nullptr));
    WcSetBit(e.bits.readers, 7, false);
    e.bits.readerGroups[0] = 0x04; // group 2, which member 7 belongs to
    EXPECT_TRUE(EntryUserCanRead(e.fixed, e.bits, 7, groupsOf7));
    EXPECT_FALSE(EntryUserCanRead(e.fixed, e.bits, 8, nullptr));
    // Group 2 is in the reader groups alone; reading through a group must not bring modifying with
    // it.
    EXPECT_FALSE(EntryUserCanModify(e.fixed, e.bits, 7, groupsOf7, false));
    e.fixed.access = uint16_t(e.fixed.access | entryaccess::kEveryoneReads);
    EXPECT_TRUE(EntryUserCanRead(e.fixed, e.bits, 8, nullptr));
    // The last argument lets the guest modify. Passing true for member 8 shows that it gives an
    // ordinary member nothing.
    EXPECT_FALSE(EntryUserCanModify(e.fixed, e.bits, 8, nullptr, true));
    e.fixed.access = uint16_t(e.fixed.access | entryaccess::kEveryoneModifies);
    EXPECT_TRUE(EntryUserCanModify(e.fixed, e.bits, 8, nullptr, false));
    // The guest modifies only where the database lets guests modify.
    EXPECT_FALSE(EntryUserCanModify(e.fixed, e.bits, 1, nullptr, false));
    EXPECT_TRUE(EntryUserCanModify(e.fixed, e.bits, 1, nullptr, true));
    EXPECT_TRUE(EntryUserCanRead(e.fixed, e.bits, 1, nullptr));
    // The owner's own entry, whatever its lists say.
    Entry own;
    EXPECT_TRUE(EntryUserCanRead(own.fixed, own.bits, kOwner, nullptr));
    EXPECT_TRUE(EntryUserCanModify(own.fixed, own.bits, kOwner, nullptr, false));
    // Member 5 meets the same empty lists as the owner, which shows that the two results above
    // come from ownership.
    EXPECT_FALSE(EntryUserCanRead(own.fixed, own.bits, kOwner + 1, nullptr));
}

TEST(EntryRights, TheGuestOpensAnEntryToEverybody) {
    Database db;
    // Two ways to bring the guest in: as owner in round 0, as attendee in round 1. Both must open
    // the entry.
    for (int how = 0; how < 2; ++how) {
        Entry e;
        // Copied before the guest is added, so the update finds attendee 1 in the new bits and not
        // in the old ones.
        const stEntryBits old = e.bits;
        if (how == 0)
            e.fixed.SetOwner(1);
        else
            WcSetBit(e.bits.who.sNames, 1, true);
        WcSetBit(e.bits.readers, 6, true);
        EntryUpdateRightsBits(e.fixed, e.bits, old, nullptr, db.ctx());
        // The mask keeps the low four access bits, so equality also demands that the two
        // restricted bits are clear.
        EXPECT_EQ(e.fixed.access & 0x0F, entryaccess::kEveryoneReads | entryaccess::kEveryoneModifies) << how;
        EXPECT_FALSE(bit(e.bits.readers, 6));
        // Only the owner's bit stays in the modifiers.
        EXPECT_TRUE(bit(e.bits.modifiers, e.fixed.Owner()));
        EXPECT_TRUE(EntryUserCanModify(e.fixed, e.bits, 9, nullptr, false));
    }
    // The guest leaves the attendees: the entry is closed again.
    Entry e;
    e.fixed.access = entryaccess::kEveryoneReads | entryaccess::kEveryoneModifies;
    e.fixed.SetOwner(kOwner);
    stEntryBits old = e.bits;
    // The guest is put in the old copy alone. That difference makes the update see a guest who
    // left and take back the open access set above.
    WcSetBit(old.who.sNames, 1, true);
    EntryUpdateRightsBits(e.fixed, e.bits, old, nullptr, db.ctx());
    EXPECT_EQ(e.fixed.access & 0x0F, 0);
    EXPECT_TRUE(bit(e.bits.readers, kOwner));
    EXPECT_FALSE(EntryUserCanRead(e.fixed, e.bits, 9, nullptr));
}

TEST(EntryRights, AttendeesAndRecipientsInTheLists) {
    Database db;
    Entry e;
    stEntryBits old = e.bits;
    EntryUpdateRightsBits(e.fixed, e.bits, old, nullptr, db.ctx());
    // The owner alone: nobody else, and the lists are not restricted.
    EXPECT_EQ(e.fixed.access & 0x0F, 0);
    EXPECT_TRUE(bit(e.bits.readers, kOwner) && bit(e.bits.modifiers, kOwner));

    // The update compares old and new bits, so the old copy is renewed before every change; a
    // stale one would report earlier changes again.
    old = e.bits;
    WcSetBit(e.bits.who.sNames, 6, true);
    WcSetBit(e.bits.who.sNames, 200, true); // no member: limited away
    e.bits.who.sGroups[0] = 0x12;           // groups 1 (user group) and 4 (not)
    WcSetBit(e.bits.mailTo, 8, true);
    EntryUpdateRightsBits(e.fixed, e.bits, old, nullptr, db.ctx());
    EXPECT_TRUE(bit(e.bits.readers, 6) && bit(e.bits.modifiers, 6));
    EXPECT_FALSE(bit(e.bits.readers, 200));
    // 0x12 limited by the group mask 0x0F leaves 0x02: group 1 stays and group 4 falls out.
    EXPECT_EQ(e.bits.readerGroups[0], 0x02);
    EXPECT_EQ(e.bits.modifierGroups[0], 0x02);
    EXPECT_TRUE(bit(e.bits.readers, 8));   // a recipient reads
    EXPECT_FALSE(bit(e.bits.modifiers, 8)); // but does not modify
    EXPECT_EQ(e.fixed.access & 0x0C, entryaccess::kReadersRestricted | entryaccess::kModifiersRestricted);

    // Added by hand, then taken off the attendees: off both lists.
    WcSetBit(e.bits.readers, 3, true);
    WcSetBit(e.bits.modifiers, 3, true);
    WcSetBit(e.bits.who.sNames, 3, true);
    old = e.bits;
    WcSetBit(e.bits.who.sNames, 3, false);
    WcSetBit(e.bits.mailTo, 8, false);
    e.bits.who.sGroups[0] = 0;
    EntryUpdateRightsBits(e.fixed, e.bits, old, nullptr, db.ctx());
    EXPECT_FALSE(bit(e.bits.readers, 3) || bit(e.bits.modifiers, 3));
    EXPECT_FALSE(bit(e.bits.readers, 8));
    EXPECT_EQ(e.bits.readerGroups[0], 0);
    // Member 6 attends in both copies, so taking others off must leave him in place.
    EXPECT_TRUE(bit(e.bits.readers, 6));

    // A previous copy that let everybody modify: nothing changes.
    Entry prev;
    prev.fixed.access = entryaccess::kEveryoneModifies;
    const stEntryBits before = e.bits;
    old = e.bits;
    // A newly added attendee would normally become a reader. The unchanged reader bytes show that
    // the previous copy's access stops the whole update.
    WcSetBit(e.bits.who.sNames, 7, true);
    EntryUpdateRightsBits(e.fixed, e.bits, old, &prev.fixed, db.ctx());
    EXPECT_EQ(std::memcmp(e.bits.readers, before.readers, 90), 0);
}

// The mail-to rules, member by member, as the mailing rules word them.
void expectedMail(const stEntryBits* prev, unsigned char* out, const unsigned char* a0, const unsigned char* a1,
                  const unsigned char* m0, const unsigned char* p, unsigned members) {
    for (unsigned u = 0; u < members; ++u) {
        // Here a0 and a1 are the attendees before and after, m0 the old mail bits and p those of
        // the previous copy. A new attendee is on, and unchanged attendance keeps m0. One taken
        // off stays on if both m0 and p have him: m0 = 1 with p = 0 gives 0, with p = 1 gives 1.
        // Without prev he is off.
        bool on;
        if (bit(a1, u) && !bit(a0, u))
            on = true;
        else if (bit(a0, u) == bit(a1, u))
            on = bit(m0, u);
        else
            on = bit(m0, u) && prev && bit(p, u);
        // Written for on and off alike, so the caller may pass an array that was not initialised.
        WcSetBit(out, u, on);
    }
}

TEST(EntryRights, MailBitsAgainstTheRules) {
    Database db;
    // The fixed seed repeats the same rounds on every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(15);
    auto randomBits = [&](unsigned char* b, unsigned n) {
        // Combining two draws with AND sets about one bit in four, leaving a mixture of set and
        // clear bits for every rule.
        for (unsigned i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(rng() & rng());
    };
    for (int round = 0; round < 300; ++round) {
        Entry e(round % 2 ? eEntryTask : eEntrySchedule);
        stEntryBits old, prevBits;
        std::memset(&old, 0, sizeof old);
        randomBits(old.who.sNames, 90);
        randomBits(old.who.sGroups, 6);
        randomBits(old.mailTo, 90);
        randomBits(old.mailToGroups, 6);
        // The mail bits start equal to the old ones; from here on just the attendees are drawn
        // anew.
        e.bits = old;
        randomBits(e.bits.who.sNames, 90);
        randomBits(e.bits.who.sGroups, 6);
        randomBits(prevBits.mailTo, 90);
        randomBits(prevBits.mailToGroups, 6);
        // A third of the rounds have no previous copy. With the type changing every round, any six
        // rounds in a row cover both types with and without one.
        const bool withPrev = round % 3 != 0;
        stEntryMailContext ctx;
        ctx.rights = db.ctx();
        // Draws 0 to 11, so the saving user may be the guest, the owner, or 10 and 11, which are
        // no members.
        ctx.user = short(rng() % 12);
        ctx.notifyTasks = ctx.notifyAppointments = true;
        ctx.prev = withPrev ? &prevBits : nullptr;

        unsigned char users[90], groups[6];
        expectedMail(ctx.prev, users, old.who.sNames, e.bits.who.sNames, old.mailTo,
                     prevBits.mailTo, 720);
        expectedMail(ctx.prev, groups, old.who.sGroups, e.bits.who.sGroups, old.mailToGroups,
                     prevBits.mailToGroups, 48);
        // The user is not mailed about his own save unless the previous copy already had him on
        // the list.
        if (withPrev && !bit(prevBits.mailTo, unsigned(ctx.user))) WcSetBit(users, unsigned(ctx.user), false);
        for (unsigned i = 0; i < 90; ++i) users[i] &= db.users[i];
        for (unsigned i = 0; i < 6; ++i) groups[i] &= db.groups[i];
        // Read before the call because the update may rewrite mailTo; it is also the expected
        // return value.
        const bool ownerWas = bit(e.bits.mailTo, kOwner);
        // This must come last: when the user is the owner, the step for the user may have cleared
        // bit 4, and the owner's bit has to stay as it was.
        WcSetBit(users, kOwner, ownerWas);

        EXPECT_EQ(EntryUpdateMailBits(e.fixed, e.bits, old, ctx), ownerWas);
        EXPECT_EQ(std::memcmp(e.bits.mailTo, users, 90), 0) << round;
        EXPECT_EQ(std::memcmp(e.bits.mailToGroups, groups, 6), 0) << round;
    }
}

TEST(EntryRights, MailOnlyWhenTheUserAsksForIt) {
    Database db;
    for (int16_t type : {eEntrySchedule, eEntryTask, eEntryNote}) {
        for (int notify = 0; notify < 2; ++notify) {
            Entry e(type);
            // Member 6 is missing from this copy and so counts as newly added, the case that sets
            // a mail bit when notifying is on.
            const stEntryBits old = e.bits;
            WcSetBit(e.bits.who.sNames, 6, true);
            stEntryMailContext ctx;
            ctx.rights = db.ctx();
            ctx.user = kOwner;
            (type == eEntryTask ? ctx.notifyTasks : ctx.notifyAppointments) = notify != 0;
            EntryUpdateMailBits(e.fixed, e.bits, old, ctx);
            // A note takes the appointments switch in the line above, yet gets no mail bit even
            // with that switch on.
            EXPECT_EQ(bit(e.bits.mailTo, 6), notify && type != eEntryNote) << type;
        }
    }
    // Never for an entry of the guest.
    Entry e;
    // Attendee 6 is again new and appointments are switched on, as in the loop's mailing case, but
    // the entry now belongs to the guest.
    e.fixed.SetOwner(1);
    const stEntryBits old = e.bits;
    WcSetBit(e.bits.who.sNames, 6, true);
    stEntryMailContext ctx;
    ctx.rights = db.ctx();
    ctx.notifyAppointments = true;
    EntryUpdateMailBits(e.fixed, e.bits, old, ctx);
    EXPECT_FALSE(bit(e.bits.mailTo, 6));
}

} // namespace
