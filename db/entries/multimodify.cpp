// Modifying many entries with one change template: an NBEntry whose image
// holds the values and the bits to set, whose previous copy holds the bits
// to keep (MultipleModify turns the host's clear masks into keep masks) and
// whose change mask names what is applied. Each target is changed field by
// field and saved, so that its keys, alarms, mail bits and sets follow.
//
// The per-type area (fixed 54-71) means something else for every type: a
// task's completion date and priority, a note's position, a person's
// tie-breakers. Its fields are applied only to targets of the template's
// type; other targets keep those bytes as they are.
#include <algorithm>
#include <cstring>

#include "db/database/db.h"
#include "db/database/user.h"
#include "db/entries/entry.h"
#include "db/entries/entrychange.h"
#include "db/scheduling/cycweek.h"

namespace {

namespace mm {
// Options of the template. Each turns a replacement into a shift: the date by whole days, the
// start and the alarm by modifyMinuteOffset.
constexpr uint8_t kMoveDates = 0x01;
constexpr uint8_t kMoveStart = 0x02;
constexpr uint8_t kMoveAlarm = 0x04;
// Mask bits the host sets itself.
constexpr uint32_t kOwnerDeletes = 0x02000000;   // flags bit 6
constexpr uint32_t kCallByte64 = 0x04000000;     // a call's byte 64
constexpr uint32_t kWord62 = 0x08000000;         // the u16 at 62
constexpr uint32_t kByte63 = 0x10000000;         // the byte at 63
// The user flags that add a task's or an appointment's attendees to its
// mail-to list.
constexpr uint8_t kMailTaskAttendees = 0x08;
constexpr uint8_t kMailSchedAttendees = 0x04;
constexpr unsigned kMaxMinute = 1440;
} // namespace mm

// The template's keep masks (its previous copy) and set masks (its image)
// of one bit string of the display part.
void combine(unsigned char* target, const unsigned char* keep, const unsigned char* set, unsigned n) {
    // Set wins over keep: target 0x0C, keep 0x07 and set 0x01 give 0x05.
    for (unsigned i = 0; i < n; ++i) target[i] = uint8_t((target[i] & keep[i]) | set[i]);
}
void andWith(unsigned char* a, const unsigned char* b, unsigned n) {
    for (unsigned i = 0; i < n; ++i) a[i] &= b[i];
}
void orWith(unsigned char* a, const unsigned char* b, unsigned n) {
    for (unsigned i = 0; i < n; ++i) a[i] |= b[i];
}
// a |= b & c
void orAnd(unsigned char* a, const unsigned char* b, const unsigned char* c, unsigned n) {
    for (unsigned i = 0; i < n; ++i) a[i] |= uint8_t(b[i] & c[i]);
}
unsigned bitCount(const unsigned char* a, unsigned n) {
    unsigned c = 0;
    for (unsigned i = 0; i < n; ++i) c += unsigned(__builtin_popcount(a[i]));
    return c;
}
bool any(const unsigned char* a, unsigned n) { return bitCount(a, n) != 0; }
void setMember(unsigned char* bits, unsigned member) {
    // A number outside the member range is ignored, so callers may pass an owner unchecked.
    if (member < kWcMaxMembers) WcSetBit(bits, member, true);
}

// A shift stops at the ends of the day instead of running into another date: minute 1430 plus 30
// gives 1440, minute 20 minus 30 gives 0.
unsigned clampMinute(long m) { return unsigned(std::clamp<long>(m, 0, mm::kMaxMinute)); }

// The two kinds of tasks count as one type here.
int16_t typeGroup(int16_t type) { return type == eEntryTaskVariant ? int16_t(eEntryTask) : type; }

bool hasBit(uint16_t access, uint16_t bit) { return (access & bit) != 0; }

// One rights list: readers or modifiers.
struct RightsList {
    // The first pair points into the target itself and is changed in place. The prev pair is the
    // target as it was before the template, and the keep and set pairs are the template's two
    // masks.
    unsigned char* users;      // 90 bytes
    unsigned char* groups;     // 6 bytes
    const unsigned char* prevUsers;
    const unsigned char* prevGroups;
    const unsigned char* keepUsers;
    const unsigned char* keepGroups;
    const unsigned char* setUsers;
    const unsigned char* setGroups;
    uint16_t restricted;       // access bit 2 or 3
};

} // namespace

// Run this once on the template before the first target. A clear mask of 0x05 becomes the keep
// mask 0xFA; a second run would turn it back.
CVError NBEntry::MultipleModify() {
    if (!prev_ || !prev_->Display()) return cverr::kWrongState;
    stEntryBits& b = prev_->Display()->bits;
    auto invert = [](unsigned char* p, unsigned n) {
        for (unsigned i = 0; i < n; ++i) p[i] = uint8_t(~p[i]);
    };
    invert(reinterpret_cast<unsigned char*>(&b.who), sizeof b.who);
    invert(reinterpret_cast<unsigned char*>(&b.cat), sizeof b.cat);
    invert(b.readers, sizeof b.readers);
    invert(b.readerGroups, sizeof b.readerGroups);
    invert(b.modifierGroups, sizeof b.modifierGroups);
    invert(b.modifiers, sizeof b.modifiers);
    invert(b.mailTo, sizeof b.mailTo);
    invert(b.mailToGroups, sizeof b.mailToGroups);
    return 0;
}

// Applies the template to this entry and saves it. Returns -1 when the user may not modify the
// entry, an error code when parts are missing or the save fails, and 0 otherwise. The steps build
// on each other: dates come before alarms, and the mail-to list before the rights lists that take
// it in.
int16_t NBEntry::Modify1Entry(void* changeTemplate) {
    NBEntry* tmpl = static_cast<NBEntry*>(changeTemplate);
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    // Called on every way out, so that the target's update lock does not outlive the call.
    auto release = [&] {
        if (recNum_ > 0) store.LetUpdateLockGo(recNum_);
    };
    if (status_ || !tmpl || !tmpl->Fixed() || !tmpl->Display() || !tmpl->Prev() || !tmpl->Prev()->Fixed() ||
        !tmpl->Prev()->Display() || !Fixed() || !Display()) {
        release();
        return cverr::kIllegalArgument;
    }
    // The previous copy is made with the same read flags and filled before anything changes,
    // because the mail-to and rights steps below start from the old values.
    if (!prev_ && allocatePrev(info_->ReadFlags())) {
        release();
        return cverr::kNoMemory;
    }
    // 1-2.
    CopyIntoPrevious();
    if (!UserCanModify()) {
        release();
        return -1;
    }
    stEntryFixedInfo& f = *Fixed();
    stEntryBits& b = Display()->bits;
    const stEntryBits& pb = prev_->Display()->bits;
    // Neither this nor set is const: steps 9 and 10 write the target's own rights into the
    // template.
    stEntryFixedInfo& tf = *tmpl->Fixed();
    stEntryBits& set = tmpl->Display()->bits;
    stEntryFixedInfo& kf = *tmpl->Prev()->Fixed();
    const stEntryBits& keep = tmpl->Prev()->Display()->bits;
    const int16_t offset = tmpl->Info()->modifyMinuteOffset;
    const uint8_t options = tmpl->Info()->modifyOptions;
    // 3.
    const uint32_t m = uint32_t(tmpl->ChangeMask());
    changeMask_ = int32_t(m);
    // Tests what the template asked for, not changeMask_. Step 4 may add kCompletion to
    // changeMask_, and that must not make the later completion step overwrite the date just worked
    // out.
    auto on = [&](uint32_t bit) { return (m & bit) != 0; };
    const int16_t type = f.type;
    const bool sameType = typeGroup(type) == typeGroup(tf.type);
    const bool recurs = f.IsRecurring() || f.cycSlot != -1;
    const bool sched = type == eEntrySchedule;
    const bool call = type == eEntryPhoneCall;
    // For a finished task the date to change is its completion date, not its start.
    const bool doneTask = typeGroup(type) == eEntryTask && (f.flags & entryflag::kDone);
    const short me = currentUser();
    const unsigned owner = f.Owner();
    // Ownership decides how far the template reaches: rights modes, keep and set masks of the
    // rights lists, and the delete flag apply to the user's own entries. The test for a negative
    // user keeps the cast from producing a false match.
    const bool owned = me >= 0 && owner == unsigned(me);
    const eCalWeekStart ws = NBWeekStartOf(*db_);

    // 4: the date.
    if (on(entrychange::kDate) && !recurs) {
        un_date_time e = f.startDateTime, t = tf.startDateTime;
        if (sched && !EntryHasDate(tf.startDateTime)) {
            t = e;
        } else if (doneTask) {
            e = f.perType.task.completion;
            // Only a task template carries a completion date.
            if (sameType) t = tf.perType.task.completion;
            changeMask_ = int32_t(uint32_t(changeMask_) | entrychange::kCompletion);
        }
        un_date_time n = t;
        // A move shifts the entry by the distance from today to the template's date: with today
        // the 10th and the template on the 12th, an entry on the 20th goes to the 22nd. If either
        // date is missing, the entry keeps its own.
        if (options & mm::kMoveDates) {
            n = e;
            if (EntryHasDate(e) && EntryHasDate(t)) {
                const un_date_time now = CVDate::CurDateTime();
                long dt = 0, dn = 0;
                CVDate::DayOfWeek(&t, &dt, ws, 1);
                CVDate::DayOfWeek(&now, &dn, ws, 1);
                const long d = dt - dn;
                if (d > 0) CVDate::DateFwrd(&n, d, 'D');
                // DateBack is given a positive count, so a difference of -3 goes back 3 days.
                if (d < 0) CVDate::DateBack(&n, -d, 'D');
            }
        }
        // Only the day is taken over; the entry's own minute stays.
        n.SetMinute(e.Minute());
        if (doneTask) {
            f.perType.task.completion = n;
            // Without a completion date the task is open again.
            if (!EntryHasDate(n)) f.flags = uint8_t(f.flags & ~entryflag::kDone);
        } else {
            f.startDateTime = n;
            if (!EntryHasDate(n)) {
                un_date_time a = f.alarmDateTime;
                // An entry without a date keeps neither alarm nor advance notice. With the alarm
                // minute gone, the block below leaves the alarm's date alone.
                a.SetMinute(un_date_time::kNoTime);
                f.alarmDateTime = a;
                f.advanceNotice = 0;
            }
        }
        un_date_time a = f.alarmDateTime;
        if (a.Minute() != un_date_time::kNoTime) {
            a.SetDateOf(n);
            f.alarmDateTime = a;
        }
    }

    // 5: the start minute, then the advance notice.
    if (on(entrychange::kStartMinute) && (EntryHasDate(f.startDateTime) || recurs)) {
        un_date_time s = f.startDateTime;
        if (options & mm::kMoveStart) {
            // A length in minutes stays as it is: the entry moves whole.
            if (s.Minute() != un_date_time::kNoTime) s.SetMinute(clampMinute(long(s.Minute()) + offset));
        } else {
            s.SetMinute(un_date_time(tf.startDateTime).Minute());
        }
        f.startDateTime = s;
    }
    if (on(entrychange::kAdvanceNotice) && EntryHasDate(f.startDateTime) && !recurs)
        f.advanceNotice = tf.advanceNotice;

    // 6: the alarm.
    if (on(entrychange::kAlarmMinute) && !recurs) {
        if (!EntryHasDate(f.startDateTime)) {
            // An alarm needs a day, so an undated entry is dated now. A shift then counts from the
            // present minute: at 10:00, minute 600, an offset of 15 gives 615.
            f.startDateTime = CVDate::CurDateTime();
            f.alarmDateTime = f.startDateTime;
        }
        un_date_time a = f.alarmDateTime;
        if (options & mm::kMoveAlarm) {
            const unsigned start = un_date_time(f.startDateTime).Minute();
            if (a.Minute() != un_date_time::kNoTime) {
                a.SetMinute(clampMinute(long(a.Minute()) + offset));
            } else if (sched && start != un_date_time::kNoTime) {
                // An appointment without an alarm gets one the offset from
                // its start.
                a.SetDateOf(f.startDateTime);
                // A start at minute 540 with an offset of -15 gives an alarm at 525. Other types
                // without an alarm stay without one.
                a.SetMinute(clampMinute(long(start) + offset));
            }
        } else {
            a.SetMinute(un_date_time(tf.alarmDateTime).Minute());
        }
        f.alarmDateTime = a;
    }
    // Indexes count from the start of the per-type area at 54, so byte 58 is bytes[4].
    if (on(entrychange::kPriority) && sameType) f.perType.bytes[58 - 54] = tf.perType.bytes[58 - 54];
    if (on(entrychange::kOpenFlag))
        f.flags = uint8_t((f.flags & ~entryflag::kOpen) | (tf.flags & entryflag::kOpen));
    if (on(entrychange::kEnd) && sched && sameType) f.perType.sched.eventLen = tf.perType.sched.eventLen;
    if (on(entrychange::kCompletion) && tf.isRecurring == 0 && sameType) {
        // The done flag follows the date: a date sets it, no date clears it. When step 4 moved the
        // completion as well, the template's value replaces that result.
        f.perType.task.completion = tf.perType.task.completion;
        if (EntryHasDate(f.perType.task.completion))
            f.flags = uint8_t(f.flags | entryflag::kDone);
        else
            f.flags = uint8_t(f.flags & ~entryflag::kDone);
    }
    if (on(entrychange::kWorkStart) && !recurs && sameType) f.perType.task.workStart = tf.perType.task.workStart;

    // 7: who and category bits.
    if (on(entrychange::kWho)) {
        const st_selected_who copy = b.who;
        unsigned char* who = reinterpret_cast<unsigned char*>(&b.who);
        // On somebody else's entry only the member and group bits change; the rest of the
        // selection is left as it is.
        if (owned) {
            combine(who, reinterpret_cast<const unsigned char*>(&keep.who),
                    reinterpret_cast<const unsigned char*>(&set.who), sizeof b.who);
        } else {
            combine(b.who.sNames, keep.who.sNames, set.who.sNames, sizeof b.who.sNames);
            combine(b.who.sGroups, keep.who.sGroups, set.who.sGroups, sizeof b.who.sGroups);
        }
        // An entry never loses all its who bits this way.
        if (!any(who, sizeof b.who)) b.who = copy;
    }
    if (on(entrychange::kCategories)) {
        // The same limit holds for categories, but unlike the who bits these may end up empty.
        if (owned) {
            combine(reinterpret_cast<unsigned char*>(&b.cat), reinterpret_cast<const unsigned char*>(&keep.cat),
                    reinterpret_cast<const unsigned char*>(&set.cat), sizeof b.cat);
        } else {
            combine(b.cat.sNames, keep.cat.sNames, set.cat.sNames, sizeof b.cat.sNames);
            combine(b.cat.sGroups, keep.cat.sGroups, set.cat.sGroups, sizeof b.cat.sGroups);
        }
    }

    // The members and user groups there are; everything when the lists
    // cannot be had.
    unsigned char allUsers[kWcMemberBytes], allGroups[6];
    std::memset(allUsers, 0xFF, sizeof allUsers);
    std::memset(allGroups, 0xFF, sizeof allGroups);
    const stEntryRightsContext ctx = rightsContext();
    const unsigned char* userSet = ctx.userSet ? ctx.userSet : allUsers;
    const unsigned char* groupSet = ctx.userGroupSet ? ctx.userGroupSet : allGroups;

    // 8: the mail-to list.
    if (owner != 1) {
        // Saved here and put back after the merge, so the template can neither address the owner
        // nor take the owner off the list.
        const bool ownerBit = owner < kWcMaxMembers && WcBit(b.mailTo, owner);
        // No mask bit guards this step. A template that keeps everything and sets nothing leaves
        // the list as it was, apart from attendees added by the user's flags and numbers that are
        // not in userSet.
        std::memcpy(b.mailTo, pb.mailTo, sizeof b.mailTo);
        combine(b.mailTo, keep.mailTo, set.mailTo, sizeof b.mailTo);
        const uint8_t flags = db_->GetUser().Flags();
        const bool attendees = (typeGroup(type) == eEntryTask && (flags & mm::kMailTaskAttendees)) ||
                               (sched && (flags & mm::kMailSchedAttendees));
        // Attendees named by the template are addressed unless the keep mask removes them: who
        // 0x06 with keep 0xFB adds 0x02.
        if (attendees) orAnd(b.mailTo, keep.mailTo, set.who.sNames, sizeof b.mailTo);
        andWith(b.mailTo, userSet, sizeof b.mailTo);
        if (owner < kWcMaxMembers) WcSetBit(b.mailTo, owner, ownerBit);
        std::memcpy(b.mailToGroups, pb.mailToGroups, sizeof b.mailToGroups);
        combine(b.mailToGroups, keep.mailToGroups, set.mailToGroups, sizeof b.mailToGroups);
        if (attendees) orAnd(b.mailToGroups, keep.mailToGroups, set.who.sGroups, sizeof b.mailToGroups);
        andWith(b.mailToGroups, groupSet, sizeof b.mailToGroups);
    }

    using namespace entryaccess;
    // The rights are worked out in this copy and stored after step 15. Meanwhile prevAcc still
    // tells what the entry allowed before.
    uint16_t acc = f.access;
    const uint16_t prevAcc = prev_->Fixed()->access;
    // Bits to clear win over bits to set when both name the same one.
    auto setBits = [&](uint16_t on, uint16_t off) { acc = uint16_t((acc | on) & ~off); };

    // 9: modify rights.
    if (tf.reserved48 == 0) {
        // With reserved48 zero the template leaves modify rights alone. Its set mask is loaded
        // with the target's own lists, so that the merge in step 12 puts them back. The condition
        // itself is not changed, so each target loads its own.
        std::memcpy(set.modifiers, b.modifiers, sizeof b.modifiers);
        std::memcpy(set.modifierGroups, b.modifierGroups, sizeof b.modifierGroups);
        tf.access = uint16_t((tf.access & ~(kEveryoneModifies | kModifiersRestricted)) |
                             (acc & (kEveryoneModifies | kModifiersRestricted)));
    } else if (owned) {
        if (hasBit(tf.access, kEveryoneModifies)) {
            setBits(kEveryoneModifies, kModifiersRestricted);
        } else if (hasBit(tf.access, kModifiersRestricted)) {
            const uint16_t mode = tf.reserved46;
            if (mode == 0) {
                if (hasBit(acc, kEveryoneModifies)) {
                    // Everyone is first written out as a full list, since single members can be
                    // taken away only from a list. With members 2, 3 and 4 and a keep mask without
                    // 3, step 12 is left with 2 and 4 before it adds addressees and the set mask.
                    std::memcpy(b.modifiers, userSet, sizeof b.modifiers);
                    std::memcpy(b.modifierGroups, groupSet, sizeof b.modifierGroups);
                    setBits(kModifiersRestricted, 0);
                }
                setBits(0, kEveryoneModifies);
            } else if (mode == 1) {
                // This mode adds members. Where everyone may modify already there is nothing to
                // add, so the right stays as it is.
                if (!hasBit(acc, kEveryoneModifies)) setBits(kModifiersRestricted, 0);
            } else {
                // Any other mode starts from an empty list, though step 12 still brings in
                // previous members whom the keep mask lets through.
                setBits(kModifiersRestricted, kEveryoneModifies);
                std::memset(b.modifiers, 0, sizeof b.modifiers);
                std::memset(b.modifierGroups, 0, sizeof b.modifierGroups);
            }
        } else {
            setBits(0, kEveryoneModifies | kModifiersRestricted);
        }
    }

    // 10: read rights.
    const bool keepReads = hasBit(tf.access, kNewEntry);
    if (keepReads) {
        std::memcpy(set.readers, b.readers, sizeof b.readers);
        std::memcpy(set.readerGroups, b.readerGroups, sizeof b.readerGroups);
        tf.access = uint16_t((tf.access & ~(kEveryoneReads | kReadersRestricted)) |
                             (acc & (kEveryoneReads | kReadersRestricted)));
    } else {
        if (owned) {
            if (hasBit(tf.access, kEveryoneReads)) {
                // kReadersRestricted may still be set here; step 15 clears it.
                setBits(kEveryoneReads, 0);
            } else if (hasBit(tf.access, kReadersRestricted)) {
                // The mode for readers is held in the template's previous copy, the one for
                // modifiers in its image.
                const uint16_t mode = kf.reserved46;
                if (mode == 0) {
                    if (hasBit(acc, kEveryoneReads)) {
                        std::memcpy(b.readers, userSet, sizeof b.readers);
                        std::memcpy(b.readerGroups, groupSet, sizeof b.readerGroups);
                        setBits(kReadersRestricted, 0);
                    }
                    setBits(0, kEveryoneReads);
                } else if (mode == 1) {
                    if (!hasBit(acc, kEveryoneReads)) setBits(kReadersRestricted, 0);
                } else {
                    setBits(kReadersRestricted, kEveryoneReads);
                    std::memset(b.readers, 0, sizeof b.readers);
                    std::memset(b.readerGroups, 0, sizeof b.readerGroups);
                }
            } else {
                setBits(0, kEveryoneReads | kReadersRestricted);
            }
        }
        const bool reads = hasBit(acc, kEveryoneReads) || hasBit(acc, kReadersRestricted);
        if (!reads && (hasBit(prevAcc, kEveryoneModifies) || hasBit(prevAcc, kModifiersRestricted)) &&
            tf.reserved48 == 0) {
            // Who may not read may not modify.
            setBits(0, kEveryoneModifies | kModifiersRestricted);
        } else if (hasBit(acc, kReadersRestricted) && hasBit(prevAcc, kEveryoneModifies) && tf.reserved48 == 0) {
            // Modifying by everyone is narrowed to a written-out list, which step 15 can then cut
            // down to the readers.
            setBits(kModifiersRestricted, kEveryoneModifies);
            std::memcpy(b.modifiers, userSet, sizeof b.modifiers);
            std::memcpy(b.modifierGroups, groupSet, sizeof b.modifierGroups);
        }
    }

    // 11: the rights agree with each other.
    if (tf.reserved48 != 0) {
        // When the template sets modify rights, reading is widened to match them. The checks in
        // step 10 go the other way and narrow modifying when only read rights were given.
        if (hasBit(acc, kEveryoneModifies))
            setBits(kEveryoneReads, kReadersRestricted);
        else if (hasBit(acc, kModifiersRestricted) && !hasBit(acc, kEveryoneReads))
            setBits(kReadersRestricted, 0);
    }
    if (owner == 1) setBits(kEveryoneReads | kEveryoneModifies, kReadersRestricted | kModifiersRestricted);

    // 12: the rights lists, each while it is restricted.
    RightsList lists[2] = {
        {b.readers, b.readerGroups, pb.readers, pb.readerGroups, keep.readers, keep.readerGroups, set.readers,
         set.readerGroups, kReadersRestricted},
        {b.modifiers, b.modifierGroups, pb.modifiers, pb.modifierGroups, keep.modifiers, keep.modifierGroups,
         set.modifiers, set.modifierGroups, kModifiersRestricted},
    };
    for (RightsList& l : lists) {
        if (!hasBit(acc, l.restricted)) continue;
        // The order decides who wins. Previous 0x0E with keep 0xFB leaves 0x0A, mail-to 0x10 makes
        // it 0x1A and set 0x20 makes it 0x3A, so the keep mask cannot remove addressees or members
        // being set. For somebody else's entry both masks are skipped, and no existing member is
        // taken off the list.
        orWith(l.users, set.who.sNames, kWcMemberBytes);
        orWith(l.users, l.prevUsers, kWcMemberBytes);
        if (owned) andWith(l.users, l.keepUsers, kWcMemberBytes);
        orWith(l.users, b.mailTo, kWcMemberBytes);
        if (owned) orWith(l.users, l.setUsers, kWcMemberBytes);
        andWith(l.users, userSet, kWcMemberBytes);
        unsigned char groups[6];
        for (unsigned i = 0; i < 6; ++i) groups[i] = uint8_t(set.who.sGroups[i] | l.prevGroups[i]);
        if (owned) andWith(groups, l.keepGroups, 6);
        orWith(groups, b.mailToGroups, 6);
        if (owned) orWith(groups, l.setGroups, 6);
        andWith(groups, groupSet, 6);
        std::memcpy(l.groups, groups, 6);
        // Added before the count below, where more than one member therefore means somebody
        // besides the owner.
        if (owner != 1) setMember(l.users, owner);
        // Member 1 among the who bits opens the entry to everyone, and no list is restricted any
        // more, so the loop can end.
        if (WcBit(b.who.sNames, 1)) {
            setBits(kEveryoneReads | kEveryoneModifies, kReadersRestricted | kModifiersRestricted);
            break;
        }
        if (bitCount(l.users, kWcMemberBytes) > 1 || any(l.groups, 6))
            setBits(l.restricted, 0);
        else
            setBits(0, l.restricted);
    }
    // 13.
    if (owner != 1) setMember(b.modifiers, owner);
    // 14: modifiers.
    if (hasBit(acc, kEveryoneModifies)) {
        // Whoever may modify may also read, so both lists lose their meaning and are emptied.
        setBits(kEveryoneReads, kModifiersRestricted | kReadersRestricted);
        std::memset(b.modifiers, 0, sizeof b.modifiers);
        std::memset(b.modifierGroups, 0, sizeof b.modifierGroups);
    } else if (hasBit(acc, kModifiersRestricted)) {
        if (!hasBit(acc, kEveryoneReads)) setBits(kReadersRestricted, 0);
        if (tf.reserved48 != 0) {
            // Modifiers the template named become readers too: modifiers 0x0C and readers 0x02
            // give readers 0x0E, so the cut in step 15 removes none of them.
            orWith(b.readers, b.modifiers, kWcMemberBytes);
            orWith(b.readerGroups, b.modifierGroups, 6);
        }
    } else {
        std::memset(b.modifiers, 0, sizeof b.modifiers);
        std::memset(b.modifierGroups, 0, sizeof b.modifierGroups);
    }
    // 15: readers.
    if (hasBit(acc, kEveryoneReads)) {
        setBits(0, kReadersRestricted);
        std::memset(b.readers, 0, sizeof b.readers);
        std::memset(b.readerGroups, 0, sizeof b.readerGroups);
    } else if (hasBit(acc, kReadersRestricted)) {
        // Comes before the cut below, so that the owner survives it and a count of 1 means the
        // owner alone.
        setMember(b.readers, owner);
        if (!keepReads && hasBit(acc, kModifiersRestricted)) {
            // Modifiers who cannot read are dropped: modifiers 0x0C and readers 0x06 leave 0x04.
            andWith(b.modifiers, b.readers, kWcMemberBytes);
            andWith(b.modifierGroups, b.readerGroups, 6);
        }
        if (bitCount(b.modifiers, kWcMemberBytes) == 1 && !any(b.modifierGroups, 6)) {
            setBits(0, kModifiersRestricted);
            if (bitCount(b.readers, kWcMemberBytes) == 1 && !any(b.readerGroups, 6)) setBits(0, kReadersRestricted);
        }
    } else {
        // An entry with no read right set becomes readable for those the template addresses. If
        // that adds nobody besides the owner, it stays unrestricted.
        std::memcpy(b.readers, set.mailTo, sizeof b.readers);
        std::memcpy(b.readerGroups, set.mailToGroups, sizeof b.readerGroups);
        setMember(b.readers, owner);
        if (bitCount(b.readers, kWcMemberBytes) > 1 || any(b.readerGroups, 6))
            setBits(kReadersRestricted, 0);
        else
            setBits(0, kReadersRestricted);
    }
    f.access = acc;

    // 16: the fields the host names itself, and the urgent bit.
    if (on(mm::kOwnerDeletes) && owned)
        f.flags = uint8_t((f.flags & ~entryflag::kModifiersDelete) | (tf.flags & entryflag::kModifiersDelete));
    // Offsets again count from 54: bytes 62 and 63 are bytes[8] and bytes[9], so kWord62 already
    // covers the byte that kByte63 copies alone.
    if (sameType) {
        if (on(mm::kWord62)) std::memcpy(f.perType.bytes + 8, tf.perType.bytes + 8, 2);
        if (on(mm::kCallByte64) && call) f.perType.bytes[10] = tf.perType.bytes[10];
        if (on(entrychange::kEnd) && call) f.perType.call.value54 = tf.perType.call.value54;
        if (on(mm::kByte63)) f.perType.bytes[9] = tf.perType.bytes[9];
    }
    if (on(entrychange::kUrgent)) {
        f.flags = uint8_t((f.flags & ~entryflag::kUrgent) | (tf.flags & entryflag::kUrgent));
        // Saving then finds every addressee of an urgent entry newly added.
        if (f.flags & entryflag::kUrgent) std::memset(prev_->Display()->bits.mailTo, 0, kWcMemberBytes);
    }

    // 17-19.
    CheckForChanges();
    // Cleared after CheckForChanges, so that these types reach SaveEntry without the two bits even
    // if the template asked for them.
    if (type == eEntryMessage || type == eEntryPhoneCall || type == eEntryExpense)
        changeMask_ = int32_t(uint32_t(changeMask_) & ~(entrychange::kAdvanceNotice | entrychange::kAlarmMinute));
    CVError err = 0;
    // The lock is released whatever the save puts in err, and that code is the result.
    SaveEntry(&err, 0, eLockNone);
    release();
    return err;
}
