/*
 * Builds the change mask in two passes, first over the fixed part and then over the display part,
 * and finally compares the texts. The small helpers each answer whether one kind of value differs,
 * and the passes turn their answers into bits that are joined with OR, so several differences may
 * share one bit. The fixed pass is not a pure comparison: it may correct the recurrence flag of
 * the current entry, so the caller's copy can change even though the result is just a mask.
 */
#include "db/entries/entrychange.h"

#include <cstring>

#include "os/cvdate.h"
#include "os/cvstring.h"

using namespace entrychange;

namespace {

// A text field of `width` bytes (ended by its NUL or the field's end).
bool textDiffers(const char* a, const char* b, unsigned width) {
    // Bytes behind the NUL are left out, so two fields that both hold "Ann" are equal whatever
    // follows it. The lengths are compared first, so that memcmp covers a range both texts fill.
    const unsigned na = EntryTextLength(a, width), nb = EntryTextLength(b, width);
    return na != nb || std::memcmp(a, b, na) != 0;
}
// The width comes from the array type, so both fields must have the same size and no call can pass
// a wrong one.
template <size_t N>
bool textDiffers(const char (&a)[N], const char (&b)[N]) {
    return textDiffers(a, b, unsigned(N));
}
template <size_t N>
bool textDiffersNoCase(const char (&a)[N], const char (&b)[N]) {
    return Ansinicmp(a, b, static_cast<unsigned short>(N)) != 0;
}
bool bytesDiffer(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) != 0; }

bool dateDiffers(un_date_time a, un_date_time b) { return CVDate::DateCompare(&a, &b) != 0; }

bool addressDiffers(const stEntryAddress& a, const stEntryAddress& b) {
    // The third lines are not compared.
    return textDiffers(a.line1, b.line1) || textDiffers(a.line2, b.line2) || textDiffers(a.city, b.city) ||
           textDiffers(a.state, b.state) || textDiffers(a.postalCode, b.postalCode) ||
           textDiffers(a.country, b.country) || textDiffers(a.label, b.label) || a.word != b.word;
}

// A phone number: 21 number, 11 extension, 11 label, byte 43, byte 44, word 45.
bool phoneDiffers(const unsigned char* a, const unsigned char* b, bool byte44) {
    auto text = [](const unsigned char* p, unsigned at) { return reinterpret_cast<const char*>(p + at); };
    // The three texts fill 21 + 11 + 11 = 43 bytes, which puts the single bytes at 43 and 44. The
    // last word starts at the odd offset 45 and is compared as two bytes, without reading it as a
    // number.
    return textDiffers(text(a, 0), text(b, 0), 21) || textDiffers(text(a, 21), text(b, 21), 11) ||
           textDiffers(text(a, 32), text(b, 32), 11) || a[43] != b[43] || (byte44 && a[44] != b[44]) ||
           bytesDiffer(a + 45, b + 45, 2);
}

bool personDiffers(const stPeopleDisplay& a, const stPeopleDisplay& b) {
    return textDiffers(a.lastName, b.lastName) || textDiffers(a.firstName, b.firstName) ||
           textDiffers(a.initial, b.initial) || textDiffers(a.salutation, b.salutation) ||
           textDiffers(a.nickname, b.nickname) || textDiffers(a.title, b.title) ||
           textDiffers(a.company, b.company) || addressDiffers(a.addresses[0], b.addresses[0]) ||
           addressDiffers(a.addresses[1], b.addresses[1]);
}

// Member 10 is bit 2 of byte 1. The number is not checked here, so the caller must keep it within
// the bit array.
bool hasBit(const unsigned char* bits, short u) { return (bits[u / 8] >> (u % 8)) & 1; }

// The type is tested first because the schedule area has a meaning for schedule entries alone.
bool isScheduleWithoutLength(const stEntryFixedInfo& f) {
    return f.type == eEntrySchedule && !stEventLen(f.perType.sched.eventLen).HasLength();
}

// The date and recurrence rows (0x4, 0x4000, 0x400000).
uint32_t recurrenceChanges(stEntryFixedInfo& cur, const stEntryFixedInfo& prev) {
    uint32_t mask = 0;
    // The current entry is judged by its lower bound and the previous one by its flag, because the
    // current flag may not yet follow an edit of the bounds.
    const bool curRecurs = cur.lowerBound.raw != 0;
    const bool prevRecurs = prev.isRecurring != 0;
    if (!curRecurs && !prevRecurs) {
        if (dateDiffers(cur.startDateTime, prev.startDateTime)) mask |= kDate;
    } else if (curRecurs != prevRecurs) {
        // An entry that gains a lower bound gives 0x400004 and has its flag set to 1 here; one
        // that loses it gives the same mask and flag 0. The rule and bounds are not compared in
        // this case.
        mask |= kDate | kRecurring;
        cur.isRecurring = curRecurs ? 1 : 0;
    } else {
        const st_cyc_time a = cur.cycRule, b = prev.cycRule;
        // A new rule gives 0x404004, and the bounds then need no look of their own. With the same
        // rule, a moved bound gives 0x4000.
        if (a.Kind() != b.Kind() || a.FieldA() != b.FieldA() || a.FieldB() != b.FieldB())
            mask |= kDate | kRecurring | kRecurrence;
        else if (dateDiffers(cur.lowerBound, prev.lowerBound) || dateDiffers(cur.upperBound, prev.upperBound))
            mask |= kRecurrence;
        // Such an entry also counts as having a new date when its lower bound moves, giving 0x4004
        // under an unchanged rule. A moved upper bound alone does not set the date bit.
        if ((isScheduleWithoutLength(cur) || isScheduleWithoutLength(prev)) &&
            dateDiffers(cur.lowerBound, prev.lowerBound))
            mask |= kDate;
    }
    return mask;
}

// The schedule entry's end (0x1000).
bool endDiffers(const stEntryFixedInfo& cur, const stEntryFixedInfo& prev) {
    const stEventLen a = cur.perType.sched.eventLen, b = prev.perType.sched.eventLen;
    if (a.HasLength() != b.HasLength()) return true;
    // The end is compared, not the length: minute 600 with length 60 and minute 630 with length 30
    // both end at 660 and do not differ.
    if (a.HasLength())
        return un_date_time(cur.startDateTime).Minute() + a.Length() !=
               un_date_time(prev.startDateTime).Minute() + b.Length();
    // Neither version has a length here, so the upper bound holds the end, compared by its whole
    // raw value and not by date alone.
    return cur.upperBound.raw != prev.upperBound.raw;
}

uint32_t fixedChanges(stEntryFixedInfo& cur, const stEntryFixedInfo& prev) {
    uint32_t mask = recurrenceChanges(cur, prev);
    const int16_t type = cur.type;
    if (cur.advanceNotice != prev.advanceNotice) mask |= kAdvanceNotice;
    if (un_date_time(cur.alarmDateTime).Minute() != un_date_time(prev.alarmDateTime).Minute()) mask |= kAlarmMinute;
    // The masks keep other access and flag bits from counting as a change of rights.
    if ((cur.access & entryaccess::kFlagBits) != (prev.access & entryaccess::kFlagBits) ||
        cur.Owner() != prev.Owner() ||
        ((cur.flags ^ prev.flags) & entryflag::kModifiersDelete) != 0)
        mask |= kAccess;
    if (cur.type != prev.type) mask |= kType;

    const bool openChanged = ((cur.flags ^ prev.flags) & entryflag::kOpen) != 0;
    switch (type) {
    case eEntrySchedule:
        // Moving the start from 600 to 630 with the length kept at 60 sets this bit and the end
        // bit, together 0x1800.
        if (un_date_time(cur.startDateTime).Minute() != un_date_time(prev.startDateTime).Minute())
            mask |= kStartMinute;
        if (endDiffers(cur, prev)) mask |= kEnd;
        if (openChanged) mask |= kOpenFlag;
        break;
    case eEntryTask: {
        const stTaskFixed &a = cur.perType.task, &b = prev.perType.task;
        if (a.priority != b.priority) mask |= kPriority;
        if (dateDiffers(a.workStart, b.workStart)) mask |= kWorkStart;
        if (a.elapsed != b.elapsed) mask |= kElapsed;
        const bool doneChanged = ((cur.flags ^ prev.flags) & entryflag::kDone) != 0;
        // Turning the done bit on or off also counts as a change of date, giving 0x20004; a
        // different completion date alone gives 0x20000.
        if (doneChanged) mask |= kDate | kCompletion;
        if (dateDiffers(a.completion, b.completion)) mask |= kCompletion;
        break;
    }
    case eEntryMessage:
        if (openChanged) mask |= kOpenFlag;
        // An entry that has just become a message does not get this bit, whatever its urgent flag;
        // the type bit reports that change.
        if (prev.type == eEntryMessage && ((cur.flags ^ prev.flags) & entryflag::kUrgent) != 0) mask |= kUrgent;
        break;
    case eEntryPhoneCall:
        if (un_date_time(cur.startDateTime).Minute() != un_date_time(prev.startDateTime).Minute())
            mask |= kStartMinute;
        if (openChanged) mask |= kOpenFlag;
        break;
    case eEntryExpense: {
        const stExpenseFixed &a = cur.perType.expense, &b = prev.perType.expense;
        if (a.count != b.count || a.amount2 != b.amount2) mask |= kText;
        if (a.expenseType != b.expenseType) mask |= kExpenseType;
        if (a.amount != b.amount) mask |= kAmount;
        break;
    }
    default: break;
    }
    return mask;
}

uint32_t displayChanges(int16_t type, const stEntryDisplayInfo& cur, const stEntryDisplayInfo& prev, short user) {
    uint32_t mask = 0;
    const stEntryBits &a = cur.bits, &b = prev.bits;
    if (bytesDiffer(&a.who, &b.who, sizeof a.who)) mask |= kWho;
    if (bytesDiffer(&a.cat, &b.cat, sizeof a.cat)) mask |= kCategories;
    if (bytesDiffer(a.mailTo, b.mailTo, sizeof a.mailTo) ||
        bytesDiffer(a.mailToGroups, b.mailToGroups, sizeof a.mailToGroups))
        mask |= kMailTo;
    // The range test must come before the bit lookups, since the member number is their index.
    // Changes in the bits of other members do not set the mail bit here.
    if (user != 1 && user >= 0 && user < kWcMaxMembers &&
        (hasBit(a.readBits, user) != hasBit(b.readBits, user) ||
         hasBit(a.declined, user) != hasBit(b.declined, user) ||
         hasBit(a.holding, user) != hasBit(b.holding, user)))
        mask |= kMailTo;
    // The rights area: readers, modifiers and their groups (614..805).
    if (bytesDiffer(a.readers, b.readers, 792 - offsetof(stEntryBits, readers))) mask |= kAccess;

    const uEntryPerTypeDisplay &x = cur.perType, &y = prev.perType;
    switch (type) {
    case eEntryPeople:
        if (personDiffers(x.people, y.people)) mask |= kNames;
        for (unsigned i = 0; i < entryform::kPhoneNumbers; ++i)
            if (phoneDiffers(x.people.phones[i], y.people.phones[i], true)) mask |= kPhones;
        break;
    case eEntryPhoneCall:
        if (textDiffersNoCase(x.call.caller, y.call.caller)) mask |= kNames;
        // Passes false, so byte 44 of a call's number may differ without setting the bit.
        if (phoneDiffers(x.call.phone, y.call.phone, false)) mask |= kPhones;
        break;
    case eEntryMessage:
        if (textDiffersNoCase(x.message.subject, y.message.subject)) mask |= kText;
        break;
    case eEntryExpense:
        if (textDiffers(x.expense.text1, y.expense.text1) || textDiffers(x.expense.text2, y.expense.text2) ||
            textDiffers(x.expense.text3, y.expense.text3))
            mask |= kText;
        break;
    default: break;
    }
    // Runs for every type, and one bit stands for the whole set, so the mask does not tell which
    // field changed.
    for (unsigned i = 0; i < entryform::kCustomFields; ++i)
        if (textDiffersNoCase(cur.custom[i].text, prev.custom[i].text)) mask |= kCustomFields;
    return mask;
}

} // namespace

// The previous fixed part must be present, as it is used without a test. The result is 0 when
// nothing differs and never equals the new-entry mask of -1, because the top bit is not among
// those set here.
uint32_t EntryChangeMask(stEntryFixedInfo& cur, const stEntryDisplayInfo* curDisplay, const char* curText,
                         const stEntryVersion& prev, short user) {
    uint32_t mask = fixedChanges(cur, *prev.fixed);
    if (curDisplay && prev.display) mask |= displayChanges(cur.type, *curDisplay, *prev.display, user);
    // The text itself: the word lists follow it (saving writes them for this
    // bit), so a changed text must set it.
    if (curText && prev.text && std::strcmp(curText, prev.text) != 0) mask |= kText;
    return mask;
}
