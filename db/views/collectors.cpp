/*
 * The walk itself runs in the base collector; the code here supplies the tests it applies to each
 * candidate. Key tests decide from the date and type held in the key, so an entry of another day
 * is turned away before it is read; entry tests then look at the message bits, the who selection
 * or a flag of the entry read. The day views compare with viewDate, which must hold the wanted day
 * before a walk starts. A test that turns a candidate away may also take it out of the index
 * counts or the access set, which keeps scroll positions in step with the rows shown.
 */
#include "db/views/collectors.h"

#include <cstring>
#include <memory>
#include <new>

#include "db/database/db.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entryform.h"
#include "db/storage/datekeys.h"
#include "db/storage/entryset.h"
#include "os/cvstring.h"

namespace {

// A key minute of this value keeps an appointment out of the daily schedule and lets it into the
// to-do list.
constexpr unsigned kNoTime = 2047;
constexpr unsigned kFullDay = 1440;
// The message tests skip these 10 bytes of the filter's selection and use the 90 that follow, so
// bit 0 there stands for user 0, as in the recipient bits.
constexpr unsigned kSharedNames = 10; // the shared names' part of a who selection
constexpr unsigned kSharedNameBytes = 90;

short dayCompare(un_date_time a, un_date_time b) { return CVDate::DateCompare(&a, &b); }

const NBAbstractDateKey* dateKey(const NBKey& key) { return dynamic_cast<const NBAbstractDateKey*>(&key); }

bool isMessage(const NBEntry* e) { return e && e->Fixed() && e->Fixed()->type == eEntryMessage; }

} // namespace

// ---- one day ----

DailyScheduleCollector::DailyScheduleCollector(NBAccessMgr* access, NBDatabase* db, int countCorrection,
                                               NBIndexPageMap* pageMap)
    : NBDailyCollector(4, 0, 1, access, db, pageMap, countCorrection) {
    // The bound set below reads viewDate at each call, so a later change of the day applies
    // without setting the bound again.
    viewDate = CVDate::CurDateTime();
    // The pages of the index beyond the day are not read: a page whose keys
    // all lie on another day cannot hold the next row of the walk.
    if (index_)
        index_->SetWalkBound([this](const NBKey& key, bool forward) { return KeyEndsWalk(key, forward ? 1 : 0) != 0; });
}

int DailyScheduleCollector::DoesKeyQualify(const NBKey& key, int32_t) {
    const NBScheduleKey* k = dynamic_cast<const NBScheduleKey*>(&key);
    if (!k) return 0;
    un_date_time d = k->GetDate();
    // Settled before d may be replaced by the end date, so the day compared is that of the start.
    const bool same = dayCompare(d, viewDate) == 0;
    // An occurrence from minute 0 to 1440 fills the day and is turned away here;
    // DailyToDoCollector takes it. One from 0 to 60 stays, and its end minute is then what the
    // last test checks.
    if (k->IsOccurrence() && d.Minute() == 0) {
        d = k->GetEndDate();
        if (d.Minute() == kFullDay) return 0;
    }
    return same && d.Minute() != kNoTime;
}

// Relies on the index running in date order. With viewDate on the 10th, a forward walk ends at a
// key of the 11th and a backward walk at one of the 9th; a key of the 10th that fails the key test
// does not end it.
int DailyScheduleCollector::KeyEndsWalk(const NBKey& key, int forward) {
    const NBScheduleKey* k = dynamic_cast<const NBScheduleKey*>(&key);
    if (!k) return 0;
    const short c = dayCompare(k->GetDate(), viewDate);
    return forward ? c > 0 : c < 0;
}

int DailyToDoCollector::DoesKeyQualify(const NBKey& key, int32_t record) {
    const NBAbstractDateKey* k = dateKey(key);
    if (!k) return 0;
    const un_date_time now = CVDate::CurDateTime();
    const un_date_time d = k->GetDate();
    const short c = dayCompare(d, viewDate);
    const short t = k->GetType();
    if (t == 0 && k->IsOccurrence() && d.Minute() == 0 && c == 0) return 1;
    // Keys of type 0 need the no-time minute and the very day. Other types also carry over from an
    // earlier day, but only while viewDate is not after today: an open view of today shows them, a
    // view of tomorrow does not.
    if ((t != 0 || d.Minute() == kNoTime) && (c == 0 || (dayCompare(viewDate, now) <= 0 && c == -1 && t != 0)))
        return 1;
    // Only keys before the day leave the counts; later keys and failing keys of the day itself
    // stay counted.
    if (countCorrection && c == -1) removeKeyFromIndexCount(key, record);
    return 0;
}

int DailyWorkRecordCollector::DoesKeyQualify(const NBKey& key, int32_t record) {
    const NBAbstractDateKey* k = dateKey(key);
    if (!k) return 0;
    const short c = dayCompare(k->GetDate(), viewDate);
    const short t = k->GetType();
    // Nothing carries over here, unlike in the to-do list: the key must lie on viewDate itself.
    if (c == 0 && (t == eEntryTask || t == eEntryPhoneCall || t == eEntryExpense)) return 1;
    if (countCorrection && c == -1) removeKeyFromIndexCount(key, record);
    return 0;
}

int DailyRemindersCollector::DoesKeyQualify(const NBKey& key, int32_t record) {
    const NBDateAndAdvNoticeKey* k = dynamic_cast<const NBDateAndAdvNoticeKey*>(&key);
    if (!k) return 0;
    un_date_time d = k->GetDate();
    // A reminder shows from its notice date up to the day before the entry. With the entry on the
    // 12th and notice on the 9th, a view of the 10th takes it and a view of the 12th does not.
    if (dayCompare(d, viewDate) > 0) {
        d = k->GetAdvNoticeDate();
        if (dayCompare(d, viewDate) <= 0) return 1;
    }
    // d is the notice date if the entry lies after viewDate, else the entry's own date.
    if (countCorrection && dayCompare(d, viewDate) != 0) removeKeyFromIndexCount(key, record);
    return 0;
}

// ---- messages ----

namespace {

// The parts of a message the e-mail tests look at.
struct Mail {
    const unsigned char* recipients;
    const unsigned char* read;
    const unsigned char* holding;
    unsigned owner;
};

// The pointers lead into the entry's own image, so they last no longer than it does and show later
// changes to it. On false, *m is left unset.
bool mailOf(NBEntry* e, Mail* m) {
    if (!e || !e->Fixed() || !e->Display()) return false;
    const stEntryBits& b = e->Display()->bits;
    *m = Mail{b.mailTo, b.readBits, b.holding, e->Fixed()->Owner()};
    return true;
}

// The range check comes first, so a negative or too large user number gives false instead of a
// read outside the set.
bool has(const unsigned char* set, int user) { return user >= 0 && user < kWcMaxMembers && WcBit(set, unsigned(user)); }

} // namespace

int EmailOutgoingCollector::DoesEmailQualify(NBEntry* entry) {
    Mail m;
    const int u = currentUser();
    if (!mailOf(entry, &m) || int(m.owner) != u || !has(m.holding, u)) return 0;
    const ST_WHO_ACCESS_INFO& f = Access()->WhoFilter();
    if (f.kind == 4) return 1;
    // For sent messages the who filter is matched against the recipients; for received ones,
    // against the owner.
    return Bit_str_match(m.recipients, f.first + kSharedNames, 0, kSharedNameBytes);
}

int EmailReadCollector::DoesEmailQualify(NBEntry* entry) {
    Mail m;
    const int u = currentUser();
    if (!mailOf(entry, &m) || !has(m.holding, u) || !has(m.read, u) || !has(m.recipients, u)) return 0;
    const ST_WHO_ACCESS_INFO& f = Access()->WhoFilter();
    if (f.kind == 4) return 1;
    return has(f.first + kSharedNames, int(m.owner));
}

// Here the holding bits play no part, while EmailReadCollector requires the user's bit in them.
int EmailUnreadCollector::DoesEmailQualify(NBEntry* entry) {
    Mail m;
    const int u = currentUser();
    if (!mailOf(entry, &m) || has(m.read, u) || !has(m.recipients, u)) return 0;
    const ST_WHO_ACCESS_INFO& f = Access()->WhoFilter();
    if (f.kind == 4) return 1;
    return has(f.first + kSharedNames, int(m.owner));
}

int GlobalCollector::DoesEmailQualify(NBEntry* entry) {
    if (!isMessage(entry)) return 1;
    Mail m;
    if (!mailOf(entry, &m)) return 0;
    const int u = currentUser();
    const ST_WHO_ACCESS_INFO& f = Access()->WhoFilter();
    if (int(m.owner) == u) {
        if (!has(m.holding, u)) return 0;
        if (f.kind == 4) return 1;
        return Bit_str_match(m.recipients, f.first + kSharedNames, 0, kSharedNameBytes);
    }
    // Only those who still hold a received message are its recipients in
    // the walk (and in what is made from it): the image no longer is the
    // stored entry.
    unsigned char* recipients = entry->Display()->bits.mailTo;
    bool cut = false;
    for (unsigned i = 0; i < kWcMemberBytes; ++i) {
        // Recipients 0110 with holders 0010 leave 0010 and set cut. The masking precedes the user
        // test below, so a user who no longer holds the message fails it.
        const unsigned char kept = recipients[i] & m.holding[i];
        if (kept != recipients[i]) cut = true;
        recipients[i] = kept;
    }
    if (cut) entry->MarkRecipientsReduced();
    if (!has(recipients, u)) return 0;
    if (f.kind == 4) return 1;
    return has(f.first + kSharedNames, int(m.owner));
}

int GlobalCollector::DoesWhoQualify(NBEntry* entry) {
    // The who filter has already been applied to messages by DoesEmailQualify, against recipients
    // or owner.
    if (isMessage(entry)) return 1;
    return NBEntryCollector::DoesWhoQualify(entry);
}

// ---- week and month ----

int WeekMonthCollector::DoesKeyQualify(const NBKey& key, int32_t record) {
    const NBAbstractDateKey* k = dateKey(key);
    if (!k) return 0;
    // Messages leave the counts whatever their day, whereas other entries of another day fail but
    // stay counted.
    if (k->GetType() == eEntryMessage) {
        removeKeyFromIndexCount(key, record);
        return 0;
    }
    return dayCompare(k->GetDate(), viewDate) == 0;
}

int WeekMonthCollector::DoesEmailQualify(NBEntry* entry) {
    if (!isMessage(entry)) return 1;
    Access()->RemoveFromAccess(entry->RecNum());
    return 0;
}

// ---- open time ----

int NBOpentimeCollector::DoesEntryQualify(NBEntry* entry, DisplayFailures& failures) {
    stEntryFixedInfo* f = entry ? entry->Fixed() : nullptr;
    if (!f) return 0;
    // An entry the user may not read still takes up its owner's time.
    const uint16_t before = f->access;
    f->access = uint16_t(before | entryaccess::kEveryoneReads);
    const int r = NBEntryCollector::DoesEntryQualify(entry, failures);
    // The entry belongs to the caller, so the widened access must be undone whatever the result.
    f->access = before;
    return r;
}

int NBOpentimeBrowseCollector::DoesEntryQualify(NBEntry* entry, DisplayFailures& failures) {
    // What follows can only turn a pass into a failure; where it cannot decide, as when memory is
    // short, this result stands.
    const int r = NBOpentimeCollector::DoesEntryQualify(entry, failures);
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[256]);
    if (!work || !entry->Display() || !entry->Fixed()) return r;
    const st_selected_who& who = entry->Display()->bits.who;
    const unsigned char* names;
    const unsigned char* groups;
    unsigned nameBytes, groupBytes, groupOffset;
    if (browsedType == wct::kSWhoNames) {
        names = who.sNames;
        groups = who.sGroups;
        nameBytes = sizeof who.sNames;
        groupBytes = sizeof who.sGroups;
        // Picks the same group field from the person's bits as was taken from the entry, so that
        // the two can be compared byte by byte.
        groupOffset = offsetof(st_generic_selected, sGroups);
    } else if (browsedType == wct::kPWhoNames && entry->Fixed()->Owner() == uint16_t(currentUser())) {
        names = who.pNames;
        groups = who.pGroups;
        nameBytes = sizeof who.pNames;
        groupBytes = sizeof who.pGroups;
        groupOffset = offsetof(st_generic_selected, pGroups);
    } else {
        return r;
    }
    if (browsedIndex < 0 || unsigned(browsedIndex) >= nameBytes * 8) return r;
    // A person named directly needs no group in common.
    if (WcBit(names, unsigned(browsedIndex))) return r;
    st_generic_selected bits{};
    if (Database()->GetWhoCatMgr().GetNameGroupBits(browsedType, browsedIndex, &bits, 0)) return r;
    const unsigned char* personGroups = reinterpret_cast<const unsigned char*>(&bits) + groupOffset;
    // Entry groups 0101 and person groups 0010 share nothing, so the entry is turned away; with
    // 0110 the shared 0100 keeps it. The group fields must fit the 256 bytes of work.
    for (unsigned i = 0; i < groupBytes; ++i) work[i] = groups[i] & personGroups[i];
    if (!Memchr_ne(work.get(), 0, short(groupBytes))) {
        // If r is 0, the base test has already taken the entry out of the view.
        if (r) leaveView(entry);
        return 0;
    }
    return r;
}

// ---- expenses and phone calls ----

int NBFlaggedCollector::qualifyFlagged(NBEntry* entry, DisplayFailures& failures, short type, bool flagSet) {
    // The flag chooses which switch counts: a set flag needs showSet, a clear one showClear. With
    // both on, the type alone decides.
    const stEntryFixedInfo* f = entry ? entry->Fixed() : nullptr;
    // Turned away here, the entry leaves the view as a failing entry does,
    // so that the counts stay those of the walk.
    if (!f || f->type != type || (flagSet ? !showSet : !showClear)) {
        if (entry) leaveView(entry);
        return 0;
    }
    return NBEntryCollector::DoesEntryQualify(entry, failures);
}

int NBExpenseCollector::DoesEntryQualify(NBEntry* entry, DisplayFailures& failures) {
    const stEntryFixedInfo* f = entry ? entry->Fixed() : nullptr;
    // For an entry of another type the flag has no effect, because qualifyFlagged tests the type
    // first.
    return qualifyFlagged(entry, failures, eEntryExpense, f && f->perType.expense.done != 0);
}

int NBPhoneCallCollector::DoesEntryQualify(NBEntry* entry, DisplayFailures& failures) {
    const stEntryFixedInfo* f = entry ? entry->Fixed() : nullptr;
    return qualifyFlagged(entry, failures, eEntryPhoneCall, f && f->perType.call.incoming != 0);
}
