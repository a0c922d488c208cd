/*
 * Access is decided and recomputed here with byte-wise operations on fixed-size bit strings. The
 * two read/modify checks only look at the access word and the lists, and both end in one shared
 * test. The two update functions rebuild those lists from the difference between the old and the
 * current attendee and mail-to bits, so the caller must keep a copy of the bits from before its
 * change. The rights update reads the mail-to list that the mail update writes, so its result
 * depends on that list's state at the call.
 */
#include "db/entries/entryrights.h"

#include <cstring>

namespace {

constexpr unsigned kMembers = kWcMemberBytes; // 90
constexpr unsigned kGroups = 6;
constexpr short kGuest = 1;

bool anyCommon(const unsigned char* a, const unsigned char* b, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (a[i] & b[i]) return true;
    return false;
}
unsigned bitsSet(const unsigned char* a, unsigned n) {
    unsigned c = 0;
    for (unsigned i = 0; i < n; ++i) c += unsigned(__builtin_popcount(a[i]));
    return c;
}
bool anySet(const unsigned char* a, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (a[i]) return true;
    return false;
}
// list &= ~(before & ~now)
void removeGone(unsigned char* list, const unsigned char* before, const unsigned char* now, unsigned n) {
    // Only a bit that was in before and is missing from now is cleared. With list 0111, before
    // 0011 and now 0001 the result is 0101: bit 1 left, while bit 2, never in before, survives.
    for (unsigned i = 0; i < n; ++i) list[i] = static_cast<unsigned char>(list[i] & ~(before[i] & ~now[i]));
}
void addAll(unsigned char* list, const unsigned char* add, unsigned n) {
    for (unsigned i = 0; i < n; ++i) list[i] = static_cast<unsigned char>(list[i] | add[i]);
}
void limitTo(unsigned char* list, const unsigned char* set, unsigned n) {
    // A null set means no limit, not an empty set, so the list stays as it is.
    if (!set) return;
    for (unsigned i = 0; i < n; ++i) list[i] = static_cast<unsigned char>(list[i] & set[i]);
}

bool canUse(const stEntryFixedInfo& fixed, uint16_t everybody, const unsigned char* list,
            const unsigned char* groups, short user, const unsigned char* userGroups) {
    // A negative user skips the owner and list tests, but can still get in here or through a group
    // below.
    if (fixed.access & everybody) return true;
    // The owner's own entry, also before its lists were ever worked out.
    if (user >= 0 && fixed.Owner() == unsigned(user)) return true;
    if (user >= 0 && user < kWcMaxMembers && WcBit(list, unsigned(user))) return true;
    return userGroups && anyCommon(userGroups, groups, kGroups);
}

// The new mail-to bits of one part: who became an attendee is on the list,
// who stays as he was keeps his old state, who stopped is kept only when he
// was on the list before and in the previous copy.
void mailPart(unsigned char* mail, const unsigned char* a0, const unsigned char* a1, const unsigned char* m0,
              const unsigned char* p, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char became = static_cast<unsigned char>(a1[i] & ~a0[i]);
        const unsigned char same = static_cast<unsigned char>(~(a0[i] ^ a1[i]));
        const unsigned char stopped = static_cast<unsigned char>(a0[i] & ~a1[i]);
        // For a0 0011, a1 0110, m0 1001 and p 0001: became is 0100, same & m0 is 1000, kept is
        // 0001, so mail is 1101. Bit 1 attends before and after but was not on the list, so it
        // stays off. Without a previous copy nobody who stopped is kept.
        const unsigned char kept = p ? static_cast<unsigned char>(stopped & m0[i] & p[i]) : 0;
        mail[i] = static_cast<unsigned char>(became | (same & m0[i]) | kept);
    }
}

} // namespace

bool EntryUserCanRead(const stEntryFixedInfo& fixed, const stEntryBits& bits, short user,
                      const unsigned char* userGroups) {
    return canUse(fixed, entryaccess::kEveryoneReads, bits.readers, bits.readerGroups, user, userGroups);
}

bool EntryUserCanModify(const stEntryFixedInfo& fixed, const stEntryBits& bits, short user,
                        const unsigned char* userGroups, bool guestsMayModify) {
    // This comes before the shared test, so neither ownership nor the everybody bit lets the guest
    // through.
    if (user == kGuest && !guestsMayModify) return false;
    return canUse(fixed, entryaccess::kEveryoneModifies, bits.modifiers, bits.modifierGroups, user, userGroups);
}

void EntryUpdateRightsBits(stEntryFixedInfo& fixed, stEntryBits& bits, const stEntryBits& old,
                           const stEntryFixedInfo* prevFixed, const stEntryRightsContext& ctx) {
    using namespace entryaccess;
    if (prevFixed && (prevFixed->access & kEveryoneModifies)) return;
    const uint16_t owner = fixed.Owner();
    uint16_t access = fixed.access;
    // The everybody bits are opened while the guest is involved and closed when he has just left
    // the attendees; in other cases they keep their value.
    if (owner == kGuest || WcBit(bits.who.sNames, kGuest))
        access |= kEveryoneReads | kEveryoneModifies;
    else if (WcBit(old.who.sNames, kGuest))
        access = static_cast<uint16_t>(access & ~(kEveryoneReads | kEveryoneModifies));

    for (int pass = 0; pass < 2; ++pass) {
        unsigned char* list = pass == 0 ? bits.readers : bits.modifiers;
        unsigned char* groups = pass == 0 ? bits.readerGroups : bits.modifierGroups;
        // Removals come before additions: someone who stopped attending but is still on the
        // mail-to list is dropped here and put back among the readers below.
        removeGone(list, old.who.sNames, bits.who.sNames, kMembers);
        removeGone(groups, old.who.sGroups, bits.who.sGroups, kGroups);
        removeGone(list, old.mailTo, bits.mailTo, kMembers);
        removeGone(groups, old.mailToGroups, bits.mailToGroups, kGroups);
        if (owner < kWcMaxMembers) WcSetBit(list, owner, true);
        addAll(list, bits.who.sNames, kMembers);
        limitTo(list, ctx.userSet, kMembers);
        addAll(groups, bits.who.sGroups, kGroups);
        limitTo(groups, ctx.userGroupSet, kGroups);
        // Mail-to names become readers only, never modifiers, and join after the limit, so the
        // database's sets do not filter them here.
        if (pass == 0) {
            addAll(list, bits.mailTo, kMembers);
            addAll(groups, bits.mailToGroups, kGroups);
        }
        const uint16_t restricted = pass == 0 ? kReadersRestricted : kModifiersRestricted;
        // One member alone, normally the owner, does not count as a restriction; a second member
        // or any group does.
        if (bitsSet(list, kMembers) > 1 || anySet(groups, kGroups))
            access |= restricted;
        else
            access = static_cast<uint16_t>(access & ~restricted);
    }
    // Everybody's right overrides the lists, so the flag set in the loop is taken back and the
    // lists are emptied.
    if (access & kEveryoneReads) {
        access = static_cast<uint16_t>(access & ~kReadersRestricted);
        std::memset(bits.readers, 0, sizeof bits.readers);
        std::memset(bits.readerGroups, 0, sizeof bits.readerGroups);
    }
    if (access & kEveryoneModifies) {
        access = static_cast<uint16_t>(access & ~kModifiersRestricted);
        std::memset(bits.modifiers, 0, sizeof bits.modifiers);
        std::memset(bits.modifierGroups, 0, sizeof bits.modifierGroups);
    }
    // Set last because the limit or the clearing above may have removed the owner's bit.
    if (owner < kWcMaxMembers) WcSetBit(bits.modifiers, owner, true);
    fixed.access = access;
}

bool EntryUpdateMailBits(const stEntryFixedInfo& fixed, stEntryBits& bits, const stEntryBits& old,
                         const stEntryMailContext& ctx) {
    const uint16_t owner = fixed.Owner();
    if (owner == kGuest) return false;
    if (!(fixed.type == eEntrySchedule ? ctx.notifyAppointments : fixed.type == eEntryTask && ctx.notifyTasks))
        return false;
    // Read before mailPart overwrites the list, which it builds from the old mail-to bits and not
    // from the current ones.
    const bool ownerBit = owner < kWcMaxMembers && WcBit(bits.mailTo, owner);
    const stEntryBits* p = ctx.prev;
    mailPart(bits.mailTo, old.who.sNames, bits.who.sNames, old.mailTo, p ? p->mailTo : nullptr, kMembers);
    mailPart(bits.mailToGroups, old.who.sGroups, bits.who.sGroups, old.mailToGroups, p ? p->mailToGroups : nullptr,
             kGroups);
    // The current member is not added by his own change: if the previous copy did not list him, he
    // comes off even as a new attendee. A new entry has no such copy and skips this.
    if (p && ctx.user >= 0 && ctx.user < kWcMaxMembers && !WcBit(p->mailTo, unsigned(ctx.user)))
        WcSetBit(bits.mailTo, unsigned(ctx.user), false);
    limitTo(bits.mailTo, ctx.rights.userSet, kMembers);
    limitTo(bits.mailToGroups, ctx.rights.userGroupSet, kGroups);
    // Restored after every other step, so neither the limit nor the current-member rule can change
    // it.
    if (owner < kWcMaxMembers) WcSetBit(bits.mailTo, owner, ownerBit);
    return ownerBit;
}
