/*
 * Turns the fields of an entry into heading strings and short display texts, and fills in the
 * subject and rights of a cancellation message. The heading functions build a std::string and end
 * it through shared helpers, while the begin, end, daily and subject texts go into a caller's
 * buffer and are cut to its size. A heading can be passed as the prefix of the line-copying
 * function, which puts the entry's text behind it. The functions keep no state between calls, so
 * they can be called in any order.
 */
#include "db/entries/entrytext.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "db/database/whocat.h"
#include "db/entries/format.h"
#include "db/entries/peoplenames.h"
#include "db/entries/phone.h"

namespace {

// A display field, read within its width.
template <size_t N>
void addField(std::string& out, const char (&f)[N]) {
    // The width bounds the read, so a field that fills its whole array needs no terminator.
    out.append(f, EntryTextLength(f, unsigned(N)));
}

// " (who)" and CR-LF when the who text is not empty.
void addWho(std::string& out, const char* who) {
    if (!who || !*who) return;
    out += " (";
    out += who;
    out += ")\r\n";
}

// Both short-text functions use this to choose between a day and a time. It tests the type as
// well, because the length word belongs to schedule entries.
bool multiDay(const stEntryFixedInfo& f) {
    return f.type == eEntrySchedule && !stEventLen(f.perType.sched.eventLen).HasLength();
}

// The day and month of a date as the begin and end texts show it: the
// date's text without a weekday prefix ("Sun-"), or else without its last
// five characters (the year and its separator).
void dayAndMonth(NBDatabase* db, un_date_time date, char* buf, short size) {
    char text[17];
    FormatDate(db, date, text, sizeof text, eDateWeekdayNear);
    const size_t n = std::strlen(text);
    // "Sun-Jan 15" has n = 10, so 7 bytes move down: "Jan 15" and its terminator. "Jan 15,1995"
    // has n = 11 and is cut at index 6, which also leaves "Jan 15". The cast is needed because
    // isalpha is undefined for negative char values.
    if (n > 4 && text[3] == '-' && std::isalpha(static_cast<unsigned char>(text[0])))
        std::memmove(text, text + 4, n - 3);
    else if (n >= 5)
        text[n - 5] = '\0';
    std::snprintf(buf, size_t(size), "%s", text);
}

// Removes the blanks from the text, or only those after its first character.
void dropBlanks(char* text, bool fromFirst) {
    // Works in place: out never gets ahead of p, so no character is overwritten before it is read.
    // With fromFirst false, " 9:05 am" becomes " 9:05am".
    char* out = text;
    for (const char* p = text; *p; ++p)
        if (*p != ' ' || (!fromFirst && p == text)) *out++ = *p;
    *out = '\0';
}

// Drops the suffix letters of a time: a final "M" or "m" and an "A" or "P"
// (either case) before it.
void dropSuffix(char* text) {
    size_t n = std::strlen(text);
    // "9:05am" loses the "m" and then the "a"; "12:00M" loses only the "M", since "0" is no suffix
    // letter. A 24-hour time passes unchanged. The second test of n covers a text that was a
    // single "m".
    if (n && (text[n - 1] == 'M' || text[n - 1] == 'm')) text[--n] = '\0';
    if (n && std::strchr("AaPp", text[n - 1])) text[--n] = '\0';
}

} // namespace

kernel::MemHandle NBCopyLinesToBuffer(const char* prefix, const char* text, unsigned length) {
    if (!text) length = 0;
    const unsigned prefixLength = prefix ? unsigned(std::strlen(prefix)) : 0;
    unsigned feeds = 0;
    for (unsigned i = 0; i < length; ++i) feeds += text[i] == '\n';
    // Each line feed grows into two bytes, hence feeds; the 3 covers the CR-LF after the prefix
    // and the terminator. Prefix "A" with text "b\nc" gets 1 + 1 + 3 + 3 = 8 bytes and fills 7,
    // and the zero-filled last byte ends the string.
    const kernel::MemHandle h =
        kernel::GlobalAlloc(kernel::kMemMoveable | kernel::kMemZeroInit, prefixLength + feeds + length + 3);
    if (!h) return 0;
    char* out = static_cast<char*>(kernel::GlobalLock(h));
    if (!out) {
        // The handle has not been handed out yet, so the block has to be freed here or it would
        // leak.
        kernel::GlobalFree(h);
        return 0;
    }
    unsigned n = 0;
    if (prefixLength) {
        std::memcpy(out, prefix, prefixLength);
        n = prefixLength;
    }
    bool first = true;
    // The bound is i <= length so that empty text still makes one pass and a closing line feed
    // yields a last, empty line. With "a\n" the passes start at 0 and 2, and then i = 3 ends the
    // loop.
    for (unsigned i = 0; i <= length; first = false) {
        unsigned end = i;
        while (end < length && text[end] != '\n') ++end;
        if (!first || prefixLength) {
            out[n++] = '\r';
            out[n++] = '\n';
        }
        std::memcpy(out + n, text + i, end - i);
        n += end - i;
        i = end + 1;
    }
    kernel::GlobalUnlock(h);
    return h;
}

void NBFormatEventEnd(NBDatabase* db, const stEntryFixedInfo& fixed, char* buf, short size) {
    if (!buf || size <= 0) return;
    buf[0] = '\0';
    const stEventLen len = fixed.perType.sched.eventLen;
    // This test comes before HasLength so that a word of 0 or 1 never reaches the date branch.
    if (len.bits < 2) return;
    if (len.HasLength()) {
        char time[cvfmt::kTimeBuffer];
        FormatTime(db, CVDate::GetEndTime(short(un_date_time(fixed.startDateTime).Minute()), len), time, 1, 0);
        std::snprintf(buf, size_t(size), "%s", time);
    } else {
        FormatDate(db, fixed.upperBound, buf, size, eDateWeekdayNear);
    }
}

std::string NBSchedHeading(NBDatabase* db, const stEntryFixedInfo& fixed, const char* who) {
    const un_date_time start = fixed.startDateTime;
    char date[20];
    FormatDate(db, start, date, sizeof date, eDateWeekdayNear);
    std::string out = date;
    out += ' ';
    // The blank after the date is already written, so an event without a start time reads like
    // "Sun-Jan 15 -Tue-Jan 17".
    if (start.Minute() != un_date_time::kNoTime) {
        char time[cvfmt::kTimeBuffer];
        FormatTime(db, short(start.Minute()), time, 1, 0);
        out += time;
    }
    char end[entrytext::kEventEndBuffer];
    NBFormatEventEnd(db, fixed, end, sizeof end);
    // An empty end text means the event has no end to show, and the dash is left out with it.
    if (end[0]) {
        out += '-';
        out += end;
    }
    addWho(out, who);
    return out;
}

std::string NBTaskHeading(NBDatabase* db, const stEntryFixedInfo& fixed, const char* who) {
    const un_date_time date = (fixed.flags & entryflag::kDone) ? un_date_time(fixed.perType.task.completion)
                                                               : un_date_time(fixed.startDateTime);
    std::string out;
    // Without a date the text starts empty, and a priority still brings its separator: " - A5".
    if (EntryHasDate(date)) {
        char text[20];
        FormatDate(db, date, text, sizeof text, eDateWeekdayNear);
        out = text;
    }
    char priority[cvfmt::kPriorityBuffer];
    FormatPriority(fixed.perType.task.priority, priority);
    // FormatPriority can return the word "No", which is treated like an empty priority.
    if (priority[0] && std::strcmp(priority, "No") != 0) {
        out += " - ";
        out += priority;
    }
    addWho(out, who);
    return out;
}

std::string NBPeopleHeading(const stEntryDisplayInfo& display) {
    const stPeopleDisplay& p = display.perType.people;
    std::string out;
    if (PeopleFieldPresent(p.salutation)) {
        addField(out, p.salutation);
        out += ' ';
    }
    const bool last = PeopleNameShown(p.lastName), first = PeopleNameShown(p.firstName);
    // Title and company are written here only when both names are shown. With one name that name
    // stands alone, and with none the company takes its place.
    const bool both = last && first;
    if (both) {
        addField(out, p.firstName);
        if (PeopleFieldPresent(p.initial)) {
            out += ' ';
            addField(out, p.initial);
        }
        out += ' ';
        addField(out, p.lastName);
        if (PeopleFieldPresent(p.title)) {
            out += "\r\n";
            addField(out, p.title);
        }
        if (PeopleFieldPresent(p.company)) {
            out += "\r\n";
            addField(out, p.company);
        }
    } else if (last) {
        addField(out, p.lastName);
    } else if (first) {
        addField(out, p.firstName);
    } else {
        addField(out, p.company);
    }
    if (!out.empty()) out += "\r\n";
    char address[cvfmt::kAddressBuffer];
    // The last argument is 0 only when both names were shown, the case in which title and company
    // are already in the heading.
    FormatAddress(address, &display, 1, 1, 0, both ? 0 : 1);
    out += address;
    // Cuts the heading to 1023 characters, which leaves room for a terminator in a buffer of
    // kPeopleHeadingBytes.
    if (out.size() > entrytext::kPeopleHeadingBytes - 1) out.resize(entrytext::kPeopleHeadingBytes - 1);
    return out;
}

std::string NBMessageHeading(const stEntryDisplayInfo& display) {
    std::string out;
    addField(out, display.perType.message.subject);
    return out;
}

void NBFormatAddressForDaily(const stEntryDisplayInfo& display, char* buf) {
    if (!buf) return;
    char name[cvfmt::kNameCompanyBuffer];
    FormatNameAndCompany(name, &display, 0);
    const stPeopleDisplay& p = display.perType.people;
    std::string out = name;
    if (PeopleHasName(p) || PeopleFieldPresent(p.company)) {
        // The indexes count from 0, so leaving out 1 skips the second number. The order of the
        // list is the order of preference, and the break stops at the first slot that holds a
        // number.
        for (int i : {0, 2, 3, 4, 5}) {
            NBPhoneNumber phone;
            phone.Load(p.phones[i]);
            if (!phone.number[0]) continue;
            char text[NBPhoneNumber::kFormatBuffer];
            phone.Format(text, 0, NBPhoneNumber::kFormatNumber | NBPhoneNumber::kFormatExtension |
                                      NBPhoneNumber::kFormatLabel);
            out += " - ";
            out += text;
            break;
        }
    }
    // A longer line is cut at 199 characters and still terminated.
    std::snprintf(buf, entrytext::kDailyBuffer, "%s", out.c_str());
}

void NBFormatBeginTime(NBDatabase* db, const stEntryFixedInfo& fixed, un_date_time lowerBound, char* buf,
                       int keepSuffix) {
    if (!buf) return;
    un_date_time start = fixed.startDateTime;
    // DatePart is compared so that a different time of day alone does not count as another day.
    // The minute is then set to kNoTime because the start time belongs to the original day.
    if (!stEventLen(fixed.perType.sched.eventLen).HasLength() && lowerBound.DatePart() != start.DatePart()) {
        start = lowerBound;
        start.SetMinute(un_date_time::kNoTime);
    }
    if (multiDay(fixed)) {
        dayAndMonth(db, start, buf, entrytext::kShortTimeBuffer);
        return;
    }
    char time[cvfmt::kTimeBuffer];
    FormatTime(db, short(start.Minute()), time, 0, 0);
    // With the suffix the leading blank goes too, giving "9:05am"; without it the blank stays,
    // giving " 9:05". Blanks are removed before the suffix, since a blank at the end would hide
    // the letters from dropSuffix.
    dropBlanks(time, keepSuffix != 0);
    if (!keepSuffix) dropSuffix(time);
    std::snprintf(buf, entrytext::kShortTimeBuffer, "%s", time);
}

void NBFormatEndTime(NBDatabase* db, const stEntryFixedInfo& fixed, un_date_time lowerBound, char* buf,
                     int keepSuffix) {
    if (!buf) return;
    buf[0] = '\0';
    const stEventLen len = fixed.perType.sched.eventLen;
    // Has to precede the multiDay test, or an entry without an end could be given an end date.
    if (len.bits <= 1) return;
    if (multiDay(fixed)) {
        un_date_time end = lowerBound;
        // The day count lies above the lowest bit of the length word, so a word of 6 moves
        // lowerBound on by 3 days.
        CVDate::DateFwrd(&end, long(len.bits / 2), 'D');
        dayAndMonth(db, end, buf, entrytext::kShortTimeBuffer);
        return;
    }
    char time[cvfmt::kTimeBuffer];
    FormatTime(db, CVDate::GetEndTime(short(un_date_time(fixed.startDateTime).Minute()), len), time, 1, 0);
    dropBlanks(time, false);
    if (!keepSuffix) dropSuffix(time);
    std::snprintf(buf, entrytext::kShortTimeBuffer, "%s", time);
}

bool NBCancellationNeeded(const CVWhoCatLists& lists, const stEntryFixedInfo& fixed,
                          const stEntryDisplayInfo& display, short currentMember, un_date_time today) {
    const un_date_time start = fixed.startDateTime;
    // An entry that starts today still counts. A recurring one is exempt from the test because its
    // start says nothing about its later occurrences.
    if (!fixed.IsRecurring() && CVDate::DateCompare(&start, &today) < 0) return false;
    const NBSWhoNames& names = lists.sWhoNames;
    if (!names.HasBody()) return false;
    int members = 0;
    bool onlyMe = true;
    for (short u = 0; u < kWcMaxMembers; ++u) {
        // The attendee bits can also name entries that are not users, and those are not counted.
        if (!WcBit(display.bits.who.sNames, unsigned(u)) || !names.IsUser(u)) continue;
        ++members;
        if (u != currentMember) onlyMe = false;
    }
    // The current member alone gives members = 1 with onlyMe true, so false. One other member
    // clears onlyMe and gives true, as does the current member together with somebody else.
    return members > 0 && !(members == 1 && onlyMe);
}

void NBCancellationSubject(NBDatabase* db, const stEntryFixedInfo& meeting, const un_date_time* occurrence,
                           char* buf) {
    if (!buf) return;
    const un_date_time start = meeting.startDateTime;
    char date[cvfmt::kCyclicalBuffer] = {};
    // The date lies above bit 19 of the value, so the shifted value must exceed 15: 0x000F0000
    // gives exactly 15 and counts as no date.
    const bool given = occurrence && (occurrence->value >> 16) > 15;
    if (!meeting.IsRecurring() || given)
        FormatDate(db, given ? *occurrence : start, date, 20, eDateWeekdayNear);
    else
        FormatCyclical(db, date, meeting.cycRule);
    char time[4 + cvfmt::kTimeBuffer] = {};
    // The time is taken from the meeting's start even when an occurrence supplies the date.
    // Without a time the string stays empty and the subject closes up around it.
    if (start.Minute() != un_date_time::kNoTime) {
        char t[cvfmt::kTimeBuffer];
        FormatTime(db, short(start.Minute()), t, 0, 0);
        std::snprintf(time, sizeof time, " @ %s", t);
    }
    std::snprintf(buf, entrytext::kSubjectBuffer, entrytext::kCancelledSubject, date, time);
}

void NBCancellationBits(const stEntryFixedInfo& meetingFixed, const stEntryDisplayInfo& meeting,
                        short currentMember, stEntryFixedInfo& fixed, stEntryDisplayInfo& display) {
    const stEntryBits& from = meeting.bits;
    stEntryBits& to = display.bits;
    std::memcpy(to.readers, from.readers, sizeof to.readers);
    std::memcpy(to.modifiers, from.modifiers, sizeof to.modifiers);
    std::memcpy(to.readerGroups, from.readerGroups, sizeof to.readerGroups);
    std::memcpy(to.modifierGroups, from.modifierGroups, sizeof to.modifierGroups);
    constexpr uint16_t kCopied = 0x0F;
    // Replaces the low four bits and keeps the rest: own access 0x35 with a meeting's 0x0A gives
    // 0x30 | 0x0A = 0x3A.
    fixed.access = uint16_t((fixed.access & ~kCopied) | (meetingFixed.access & kCopied));
    const short owner = short(meetingFixed.Owner());
    // A member number outside the range would address a bit beyond the member arrays, so each bit
    // change depends on these checks.
    const bool ownerValid = owner >= 0 && owner < kWcMaxMembers;
    const bool meValid = currentMember >= 0 && currentMember < kWcMaxMembers;
    // The owner's bit is cleared before the current member's is set. In the other order, an owner
    // who cancels the meeting could lose the right to modify the message.
    if ((fixed.access & entryaccess::kEveryoneModifies) && ownerValid) WcSetBit(to.modifiers, unsigned(owner), false);
    if (meValid) WcSetBit(to.modifiers, unsigned(currentMember), true);
    std::memcpy(to.mailTo, from.mailTo, sizeof to.mailTo);
    if (meValid) WcSetBit(to.mailTo, unsigned(currentMember), false);
    // The comparison keeps the owner who is also the current member from being addressed again
    // after the line above removed that bit.
    if (ownerValid && owner != currentMember) WcSetBit(to.mailTo, unsigned(owner), true);
}
