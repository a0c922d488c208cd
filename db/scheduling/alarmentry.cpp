/*
 * Turns entries into alarm records and keeps the stored records in step with their entries, member
 * by member, through CVAlarmFile. Adding, deleting and moving an entry's alarm share one walk,
 * forUsers, which decides whom the alarm concerns and hands each user to a callback that does the
 * file work. While AddAlarm walks, a single net notice gathers the ring time and the members to
 * tell, and it can go out only after the walk. CleanUpAlarms works from the other end: it starts
 * at the current member's stored alarms and reads the entries behind them. A failure for one user
 * does not stop a forUsers walk.
 */
#include "db/scheduling/alarmentry.h"

#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/netmsg.h"
#include "db/database/user.h"
#include "db/database/wciter.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/entries/peoplenames.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/cycweek.h"
#include "db/storage/coder.h"

namespace {

constexpr const char* kSource = "alrmentry";
constexpr short kGuest = 1;
constexpr unsigned kMembers = kWcMemberBytes;

// The minute lives in the low 11 bits beside the date. The mask keeps a larger value from spilling
// into the date bits: 2048 would become 0 and leave the day alone.
un_date_time withMinute(un_date_time date, unsigned minute) { return un_date_time(date.DatePart() | (minute & 0x7FF)); }

// Swaps the kind in the top five bits of word0 for the one-time kind. The low 11 bits and the rest
// of the rule stay as they were.
st_cyc_time oneTime(st_cyc_time rule) {
    rule.word0 = uint16_t((rule.word0 & 0x07FF) | (kAlarmOneTimeKind << 11));
    return rule;
}

eCalWeekStart weekStart(NBDatabase& db) { return NBWeekStartOf(db); }
short quarterStart(NBDatabase& db) { return NBQuarterStartOf(db); }

// The entry's slot in the recurring-entry table, null when it has none.
const diskInfo* slotOf(NBDatabase& db, const stEntryFixedInfo& f) {
    // The slot number comes from the entry, so it is checked against the table before use. A
    // missing table, a negative or too large number and a free slot all give null, which callers
    // treat as an entry that does not recur.
    NBCycTable* table = db.GetCycTable();
    const int16_t slot = f.cycSlot;
    if (!table || slot < 0 || unsigned(slot) >= table->SlotCount()) return nullptr;
    const diskInfo* d = table->Slot(unsigned(slot));
    return d->IsFree() ? nullptr : d;
}

// The first valid occurrence of the slot's rule on or after `from`, on a
// copy of the slot; *valid tells whether the bounds index lets it stand.
un_date_time occurrenceFrom(NBDatabase& db, const diskInfo& slot, un_date_time from, bool* valid) {
    NBCycInfo info(db.GetCycTable());
    info.CopyDiskInfo(const_cast<diskInfo*>(&slot), 0);
    const eCalWeekStart ws = weekStart(db);
    const short qs = quarterStart(db);
    info.SetDate(&from, 0, ws, qs);
    // SetDate yields a date even where the rule has no occurrence left, so a caller that could act
    // on a dead rule must ask for valid. Those that pass null take the date as it comes.
    if (valid) *valid = info.IsDateValid(ws, qs) == NBCycInfo::kValid;
    return info.Info()->Occurrence();
}

bool anyBits(const unsigned char* bits, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (bits[i]) return true;
    return false;
}

// Names (90 bytes) and groups (6 bytes) of a selection, widened by the
// members of the groups.
void memberSet(NBDatabase& db, const unsigned char* names, const unsigned char* groups, unsigned char* out) {
    // The result starts as the directly named members, so it is complete even when the group table
    // has no body. Each set bit among the 48 group bits (6 bytes) then ORs in that group's row; a
    // member named twice still has one bit.
    std::memcpy(out, names, kMembers);
    const NBSWhoGroups& list = db.GetWhoCatMgr().sWhoGroups;
    if (!list.HasBody()) return;
    for (unsigned g = 0; g < 48; ++g)
        if (WcBit(groups, g))
            for (unsigned i = 0; i < kMembers; ++i) out[i] |= list.Row(short(g))[i];
}

// Without a body in the name table nobody counts as a member, and forUsers then treats every name
// as standing for the current member.
bool isMember(NBDatabase& db, unsigned n) {
    const NBSWhoNames& names = db.GetWhoCatMgr().sWhoNames;
    return names.HasBody() && names.IsUser(short(n));
}

// Walks the users an alarm operation serves: the attendees (and `extra`,
// names that count too), a name that is no member standing for the current
// member, the current member at most once; then, when the current member
// was not served, once more for the current member when the entry has
// personal who items (or, with sharedGroups, any shared who group). visit
// gets the user and whether it is an attendee now; final marks the last
// step for the current member.
template <class Visit>
void forUsers(NBDatabase& db, const stEntryDisplayInfo& d, const unsigned char* extra, bool sharedGroups,
              Visit&& visit) {
    unsigned char attendees[kMembers];
    memberSet(db, d.bits.who.sNames, d.bits.who.sGroups, attendees);
    const short me = db.GetUser().Member();
    // The current member is an attendee through its own name or through a
    // name that is no member.
    bool meAttends = false;
    // This pass must finish before the first visit, because the current member is visited at the
    // first name that stands for it, and that may be a name from extra alone. Say the member is 7,
    // extra holds the non-member 3 and the attendees hold 7: the visit happens at 3 and must
    // already report an attendee, or AddAlarm would delete the old alarm and add none.
    for (unsigned n = 0; n < unsigned(kWcMaxMembers); ++n) {
        const bool now = WcBit(attendees, n);
        if (!now && !(extra && WcBit(extra, n))) continue;
        if (short(n) == me || !isMember(db, n)) meAttends = meAttends || now;
    }
    bool meDone = false;
    for (unsigned n = 0; n < unsigned(kWcMaxMembers); ++n) {
        const bool now = WcBit(attendees, n);
        if (!now && !(extra && WcBit(extra, n))) continue;
        if (short(n) != me && isMember(db, n)) {
            visit(short(n), now, false);
        } else if (!meDone && me >= 0) {
            // Several non-member names and the member's own name can all lead here; the flag keeps
            // the callback from running twice for one user.
            meDone = true;
            visit(me, meAttends, false);
        }
    }
    const bool personal = anyBits(d.bits.who.pNames, sizeof d.bits.who.pNames) ||
                          anyBits(d.bits.who.pGroups, sizeof d.bits.who.pGroups);
    // A negative member number means there is no current member to serve, so this step is skipped
    // as it is in the loop.
    if (!meDone && me >= 0 &&
        (personal || (sharedGroups && anyBits(d.bits.who.sGroups, sizeof d.bits.who.sGroups))))
        visit(me, true, true);
}

// The alarm's 86-byte text: leading blanks skipped, a text that fills the
// field cut at its first line feed, scrambled.
void putText(stAlarmFileEntry& a, const char* text, unsigned max) {
    unsigned char* t = a.text;
    std::memset(t, 0, stAlarmFileEntry::kTextSize);
    if (text) {
        unsigned i = 0;
        while (i < max && text[i] == ' ') ++i;
        // The copy stops at a NUL, at max or at the field size, whichever comes first, so the
        // source need not be NUL-ended within max.
        for (unsigned n = 0; n < stAlarmFileEntry::kTextSize && i < max && text[i]; ++n, ++i)
            t[n] = static_cast<unsigned char>(text[i]);
    }
    t[stAlarmFileEntry::kTextSize - 1] = 0;
    // Byte 84 is non-zero only when at least 85 characters were copied. A shorter text ends the
    // loop at once and keeps its line feeds; a longer one has each line feed turned into a NUL, so
    // it reads as ending at the first.
    for (int i = int(stAlarmFileEntry::kTextSize) - 2; i >= 0 && t[i] != 0; --i)
        if (t[i] == '\n') t[i] = 0;
    // Scrambling covers the whole field, padding included, so it has to come after the last change
    // to the text.
    Encipher(t, stAlarmFileEntry::kTextSize);
}

// The field is cleared first and its last byte never written, so a long name is cut and still
// NUL-ended. A null name leaves it empty.
void putName(stAlarmFileEntry& a, const char* name) {
    std::memset(a.name, 0, sizeof a.name);
    for (unsigned i = 0; name && i < stAlarmFileEntry::kNameSize - 1 && name[i]; ++i)
        a.name[i] = static_cast<unsigned char>(name[i]);
}

} // namespace

// Fills a local record and copies it to out at the end, so out is untouched when the arguments are
// refused. The user decides only the name in the record; ring time, rule and text come from the
// entry and are the same for all users. A given notice receives the ring time, which AddAlarm
// reads back after its walk.
CVError CVAlarmEntry::buildAlarmEntry(short user, NBEntry* entry, CVNetMessage* notice, stAlarmFileEntry* out) {
    if (!entry || !out || !entry->Fixed() || !entry->Display()) return cverr::kIllegalArgument;
    NBDatabase& db = *entry->Database();
    const stEntryFixedInfo& f = *entry->Fixed();
    const stEntryDisplayInfo& d = *entry->Display();
    stAlarmFileEntry a;
    a.next = a.prev = 0;
    const unsigned alarmMinute = un_date_time(f.alarmDateTime).Minute();
    un_date_time ring;
    // An entry whose slot number is set but leads to no used slot falls to the other branch and is
    // treated as a one-time alarm on its start date.
    if (const diskInfo* slot = f.cycSlot != -1 ? slotOf(db, f) : nullptr) {
        un_date_time today = CVDate::CurDateTime();
        // Searching from minute 0 lets an occurrence of today count whatever the time is now. The
        // alarm's own minute is put in afterwards.
        today.SetMinute(0);
        ring = withMinute(occurrenceFrom(db, *slot, today, nullptr), alarmMinute);
        a.rule = slot->Rule();
        a.upperBound = f.upperBound;
        // This local hides the notice parameter inside the branch. A schedule entry gets the
        // one-time kind when the low two bits are 0 and the rest is at least 1: 4 gives 0 and 1
        // and qualifies, while 0 and 5 keep the recurring rule.
        const uint16_t notice = f.advanceNotice;
        if (f.type == eEntrySchedule && (notice & 3) == 0 && (notice >> 2) >= 1) a.rule = oneTime(a.rule);
    } else {
        ring = withMinute(f.startDateTime, alarmMinute);
        a.rule = st_cyc_time{uint16_t(kAlarmOneTimeKind << 11), 0};
    }
    a.ring = ring;
    a.initialRing = ring;
    a.SetState(eAlarmPending);
    a.entry = entry->RecNum();

    const short me = db.GetUser().Member();
    // Another member's alarm carries that member's own name. The current member's carries the user
    // name when the entry's owner is among the directly named members, and otherwise the assignees
    // as the who/category manager would show them.
    if (user != me) {
        char name[kWcNameLen + 1] = {};
        db.GetWhoCatMgr().sWhoNames.GetName(user, name, sizeof name);
        // The owner's range is tested before WcBit in the next branch, since a larger number would
        // index past the member bits.
        putName(a, name);
    } else if (f.Owner() < unsigned(kWcMaxMembers) && WcBit(d.bits.who.sNames, f.Owner())) {
        putName(a, db.GetUser().Name());
    } else {
        char name[kWcNameLen] = {};
        stWcShownBits shown;
        shown.owner = short(f.Owner());
        shown.entryType = f.type;
        shown.who = d.bits.who;
        shown.cat = d.bits.cat;
        std::memcpy(shown.mailNames, d.bits.mailTo, sizeof shown.mailNames);
        std::memcpy(shown.mailGroups, d.bits.mailToGroups, sizeof shown.mailGroups);
        db.GetWhoCatMgr().Which_to_display(CVWhoCatMgr::kShowAssignees, shown, name, sizeof name, nullptr);
        putName(a, name);
    }

    const char* text = entry->Text();
    unsigned max = text ? unsigned(EntryTextLength(text, entryform::kFullTextBytes - entryform::kHeaderBytes)) : 0;
    // Sized for the longest joined name: 40 characters, a blank, 30 characters and the NUL, which
    // is what makes the unchecked strcpy and strcat below fit.
    char person[40 + 1 + 30 + 1] = {};
    if (f.type == eEntryPeople) {
        const stPeopleDisplay& p = d.perType.people;
        const bool first = PeopleNamePresent(p.firstName), last = PeopleNamePresent(p.lastName);
        char firstName[31], lastName[41];
        EntryGetText(p.firstName, firstName, sizeof firstName);
        EntryGetText(p.lastName, lastName, sizeof lastName);
        if (first && last) {
            std::strcat(std::strcat(std::strcpy(person, firstName), " "), lastName);
        } else if (last) {
            std::strcpy(person, lastName);
        } else if (first) {
            std::strcpy(person, firstName);
        } else if (p.company[0]) {
            EntryGetText(p.company, person, sizeof person);
        } else {
            // With neither a name nor a company the entry's own text is used, cut to 70
            // characters; a shorter text keeps its length.
            max = max < 70 ? max : 70;
        }
        if (person[0]) {
            text = person;
            max = unsigned(std::strlen(person));
        }
    } else if (f.type == eEntryMessage) {
        text = d.perType.message.subject;
        // The subject replaces the entry text even when it is empty, and its length is bounded by
        // the field.
        max = EntryTextLength(text, sizeof d.perType.message.subject);
    }
    putText(a, text, max);
    if (notice) notice->SetDateTime(ring.value);
    *out = a;
    return 0;
}

void CVAlarmEntry::notifyDatabaseUser(short user, NBDatabase* database, CVNetMessage* notice,
                                      const stAlarmFileEntry* alarm) {
    if (!database || !alarm) return;
    // The current member is told at once through the listener and never enters the notice. Others
    // are only marked in the notice, which the caller must send; without a notice nothing happens
    // for them.
    if (user == database->GetUser().Member()) {
        if (CVDBListener* l = database->GetListener()) l->NextAlarmChanged(&alarm->ring);
        return;
    }
    if (user == kGuest || !notice || user < 0 || user >= kWcMaxMembers) return;
    unsigned char users[kMembers];
    // The mask is copied out, extended and set back, so members marked by earlier calls stay
    // marked.
    std::memcpy(users, notice->Data().users, kMembers);
    WcSetBit(users, unsigned(user), true);
    notice->SetUsers(users, kMembers);
}

CVError CVAlarmEntry::AddAlarm(NBEntry* entry) {
    if (!entry || !entry->Fixed() || !entry->Display()) return cverr::kIllegalArgument;
    NBDatabase& db = *entry->Database();
    std::unique_ptr<CVNetMessage> notice(new (std::nothrow) CVNetMessage(db, eNetAlarmAdded));
    if (!notice) return cverr::kNoMemory;
    CVAlarmFile file(db.GetFileSpec());
    const NBEntryInfo* prev = entry->Prev();
    // Whether an old alarm exists is judged from the previous image of the entry, so an entry
    // without one deletes nothing.
    const bool hadAlarm = prev && prev->Fixed() &&
                          un_date_time(prev->Fixed()->alarmDateTime).Minute() != un_date_time::kNoTime;
    // Members named before the change are walked too, so that those dropped from the entry lose
    // their old alarm.
    const unsigned char* prevNames = prev && prev->Display() ? prev->Display()->bits.who.sNames : nullptr;
    const bool readable = entry->UserCanRead();
    const int32_t rec = entry->RecNum();
    CVError finalRc = 0, addRc = 0;
    forUsers(db, *entry->Display(), prevNames, false, [&](short user, bool attendee, bool final) {
        // The old alarm goes before the new one is added. If the delete fails the user is skipped,
        // so no new alarm is added beside the old one.
        if (hadAlarm) {
            if (CVError rc = file.DeleteAlarm(user, rec)) {
                // The user keeps the old alarm: the others are served, and
                // the failure is told all the same.
                CVDBErrorInfo().Set(rc, kSource, __LINE__);
                if (final) finalRc = rc;
                if (!addRc) addRc = rc;
                return;
            }
        }
        // A member who is no attendee any more only loses the old alarm.
        if (!readable || !attendee) return;
        stAlarmFileEntry alarm;
        // The result needs no check: entry, its fixed and display parts and the record were all
        // established above.
        buildAlarmEntry(user, entry, notice.get(), &alarm);
        int changed = 0;
        CVError rc = file.AddAlarm(user, &alarm, &changed);
        if (rc) {
            CVDBErrorInfo().Set(rc, kSource, __LINE__);
            if (!addRc) addRc = rc;
            return;
        }
        if (changed) notifyDatabaseUser(user, &db, notice.get(), &alarm);
    });
    // A failed delete in the walk's last step returns here, before the notice is sent. Other
    // failures are returned after it.
    if (finalRc) return finalRc;
    // Others hear of an alarm that rings later today.
    const un_date_time now = CVDate::CurDateTime();
    const un_date_time when(notice->Data().dateTime);
    // The notice's time is zero when no alarm was built. With the clock at minute 840, a ring
    // today at 930 is sent, while one today at 780 or one tomorrow is not.
    if (when.value && when.DatePart() == now.DatePart() && when.Minute() >= now.Minute())
        if (CVDBListener* l = db.GetListener()) l->SendNetMessage(notice.get());
    return addRc;
}

CVError CVAlarmEntry::AddUrgentMail(NBEntry* message) {
    if (!message || !message->Fixed() || !message->Display()) return 0;
    NBDatabase& db = *message->Database();
    return AddUrgentMail(message, db.GetUser().Member(), db.GetUser().Name(), false);
}

// Gives each readable recipient an alarm that rings now. Recipients are the mailed names and the
// members of the mailed groups, without the sender. The walk is its own rather than forUsers, so a
// name that is no member is passed over instead of standing for the current member. A failure for
// one recipient is not reported; the result is 0 regardless.
CVError CVAlarmEntry::AddUrgentMail(NBEntry* message, short sender, const char* senderName, bool once) {
    if (!message || !message->Fixed() || !message->Display()) return 0;
    NBDatabase& db = *message->Database();
    const stEntryFixedInfo& f = *message->Fixed();
    const stEntryDisplayInfo& d = *message->Display();
    unsigned char recipients[kMembers];
    memberSet(db, d.bits.mailTo, d.bits.mailToGroups, recipients);
    CVAlarmFile file(db.GetFileSpec());
    const un_date_time now = CVDate::CurDateTime();
    for (unsigned u = 0; u < unsigned(kWcMaxMembers); ++u) {
        if (!WcBit(recipients, u) || short(u) == sender || !isMember(db, u)) continue;
        const bool mayRead = (f.access & entryaccess::kEveryoneReads) || WcBit(d.bits.readers, u) ||
                             WcBit(d.bits.modifiers, u);
        if (!mayRead) continue;
        stAlarmFileEntry alarm;
        if (buildAlarmEntry(short(u), message, nullptr, &alarm)) continue;
        // The record was built as a pending alarm of the entry; state, both ring times and the
        // name are now replaced, leaving its text and entry number.
        alarm.SetState(eAlarmUrgentMail);
        alarm.ring = now;
        alarm.initialRing = now;
        putName(alarm, senderName);
        int changed = 0;
        if (file.AddAlarm(short(u), &alarm, &changed, once) == 0 && changed)
            notifyDatabaseUser(short(u), &db, nullptr, &alarm);
    }
    return 0;
}

// Shared groups count in this walk, so the current member is served even when the entry reaches it
// through neither a name nor a group's member list. All users are tried and the first failure is
// returned.
CVError CVAlarmEntry::DeleteAlarm(NBEntry* entry) {
    if (!entry || !entry->Display()) return 0;
    NBDatabase& db = *entry->Database();
    CVAlarmFile file(db.GetFileSpec());
    CVError first = 0;
    forUsers(db, *entry->Display(), nullptr, true, [&](short user, bool, bool) {
        const CVError rc = file.DeleteAlarm(user, entry->RecNum());
        if (rc && !first) first = rc;
    });
    return first;
}

// Collects everyone whose alarm a change to the entry may touch, from both its present and its
// previous image. The caller's buffer must hold kMembers bytes; it is cleared even for a null
// entry.
void CVAlarmEntry::AlarmUsers(NBEntry* entry, unsigned char* out) {
    std::memset(out, 0, kMembers);
    if (!entry) return;
    NBDatabase& db = *entry->Database();
    auto mark = [&](short user, bool, bool) {
        if (user >= 0 && user < kWcMaxMembers) WcSetBit(out, unsigned(user), true);
    };
    const NBEntryInfo* prev = entry->Prev();
    const stEntryDisplayInfo* prevDisplay = prev ? prev->Display() : nullptr;
    if (entry->Display())
        forUsers(db, *entry->Display(), prevDisplay ? prevDisplay->bits.who.sNames : nullptr, true, mark);
    // The first walk took only the previous names; this one adds the members of the previous
    // groups and the previous personal items.
    if (prevDisplay) forUsers(db, *prevDisplay, nullptr, true, mark);
}

// Moves one user's alarm to the rule's first occurrence on or after its present ring date. A user
// without a stored alarm, or an entry without a slot, counts as success. The caller must have
// checked that the entry has its fixed part.
CVError CVAlarmEntry::bumpCycAlarm(short user, NBEntry* entry, CVAlarmFile& file) {
    NBDatabase& db = *entry->Database();
    stAlarmFileEntry alarm;
    if (file.FetchAlarm(user, entry->RecNum(), &alarm)) return 0;
    const diskInfo* slot = slotOf(db, *entry->Fixed());
    if (!slot) return 0;
    const un_date_time next = occurrenceFrom(db, *slot, alarm.ring, nullptr);
    const unsigned minute = un_date_time(entry->Fixed()->alarmDateTime).Minute();
    return file.SetNewRingDateTime(user, entry->RecNum(), withMinute(next, minute));
}

CVError CVAlarmEntry::DeleteCycAlarmOcc(NBEntry* entry) {
    if (!entry || !entry->Fixed() || !entry->Display()) return 0;
    NBDatabase& db = *entry->Database();
    CVAlarmFile file(db.GetFileSpec());
    CVError first = 0;
    forUsers(db, *entry->Display(), nullptr, true, [&](short user, bool, bool) {
        CVError rc = bumpCycAlarm(user, entry, file);
        if (rc && !first) first = rc;
    });
    return first;
}

CVError CVAlarmEntry::CleanUpAlarms(NBDatabase* database) {
    if (!database) return cverr::kIllegalArgument;
    NBDatabase& db = *database;
    const short me = db.GetUser().Member();
    CVAlarmFile file(db.GetFileSpec());
    un_date_time limit = CVDate::CurDateTime();
    CVDate::DateBack(&limit, 1, 'D');
    // Alarms older than the limit are purged first, so the loop below does not have to read
    // entries for them.
    if (CVError rc = file.PurgeAlarmsBeforeDateTime(me, limit)) return rc;
    std::unique_ptr<NBEntry> entry(
        new (std::nothrow) NBEntry(&db, entryread::kFixed | entryread::kDisplay, 0));
    if (!entry || entry->Status()) return cverr::kNoMemory;

    CVError rc = 0;
    stAlarmFileEntry alarm;
    // Every round settles one alarm (moved out of the ended state, or
    // deleted), so the walk ends; a failure to settle one ends it too.
    while (file.FetchUncertainAlarm(me, &alarm) == 0) {
        // The slot is reset in each round, so a failed read cannot leave the previous entry's rule
        // in use.
        const diskInfo* slot = nullptr;
        if (entry->Read(alarm.entry, entryread::kFixed | entryread::kDisplay, eEntryNoLock, 0, 1) == 0)
            slot = slotOf(db, *entry->Fixed());
        bool valid = false;
        un_date_time next;
        if (slot) next = occurrenceFrom(db, *slot, alarm.ring, &valid);
        if (valid) {
            // The minute is taken from the stored ring, not from the entry as bumpCycAlarm does,
            // so only the date moves.
            rc = file.SetNewRingDateTime(me, alarm.entry, withMinute(next, alarm.ring.Minute()));
            if (rc) break;
        } else {
            // No occurrence is left, or the entry cannot be read (gone or
            // damaged): the alarm has nothing to ring for.
            rc = file.DeleteAlarm(me, alarm.entry);
            if (rc) break;
        }
    }
    entry.reset();
    // After a failure the listener hears nothing; the new next alarm is worked out only once all
    // uncertain alarms are settled.
    if (rc) return rc;
    un_date_time next;
    file.Rescan(me, &next);
    if (CVDBListener* l = db.GetListener()) l->NextAlarmChanged(&next);
    return 0;
}
