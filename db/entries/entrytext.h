// Entries as text: the headings by which the per-type objects put an entry's
// own fields in front of its text for the clipboard, printing and export;
// the one-line summary of a person for the daily views; the begin and end
// texts of a schedule entry; and what the message that tells attendees of a
// cancelled meeting says and who may see it.
//
// The headings, by type:
//   schedule  date, a blank, the start time, "-" and the end of the event,
//             then " (" who ")" and CR-LF: 'Sun-Jan 15 9:05am-10:00am (Sales)'
//   task      the date (the completion date of a done task), " - " and the
//             priority when it has one, then the who text as above:
//             'Jan 15,1995 - A5 (Sales)'
//   people    the salutation, the name (first, initial, last), the title and
//             company, then the address lines; the person's own text is left
//             out
//   message   the subject
//   note, phone call, expense: none (the text alone)
// The entry's text follows, each line preceded by CR-LF.
//
// Dates, times, names and phone numbers are formatted with the database's
// conventions (format.h, phone.h); the database may be null.
#pragma once
#include <cstdint>
#include <string>

#include "db/entries/entrydisplay.h"
#include "db/entries/entryform.h"
#include "os/cvdate.h"
#include "platform/kernel/kmemory.h"

class NBDatabase;
class CVWhoCatLists;

namespace entrytext {
// Room for the texts written into a caller's buffer.
constexpr int kDailyBuffer = 200;   // NBFormatAddressForDaily
constexpr int kShortTimeBuffer = 20; // NBFormatBeginTime, NBFormatEndTime
constexpr int kEventEndBuffer = 20; // NBFormatEventEnd
constexpr int kSubjectBuffer = 200; // the subject of a message
// The who text of a heading: at most this many characters.
constexpr short kWhoBuffer = 21;
// A person's heading is built within this many bytes.
constexpr unsigned kPeopleHeadingBytes = 1024;
// The subject of a cancellation notice (%s the date, %s " @ " and the time).
constexpr const char* kCancelledSubject = "%s Meeting%s has been cancelled.";
} // namespace entrytext

// The text as CR-LF lines after prefix (null or empty: none) in a new
// zero-filled movable global memory block, unlocked: the prefix, then every
// line of text (length characters, lines ended by line feeds), each preceded
// by CR-LF unless it is the first and there is no prefix. 0 when memory is
// short.
kernel::MemHandle NBCopyLinesToBuffer(const char* prefix, const char* text, unsigned length);

// The end of a schedule entry's event (size bytes): a length word below 2
// gives ""; one with a length in minutes gives the end time; one that runs
// over several days gives the upper bound's date.
void NBFormatEventEnd(NBDatabase* db, const stEntryFixedInfo& fixed, char* buf, short size);

// The headings above (who: the entry's who text, at most 20 characters; null
// counts as empty).
std::string NBSchedHeading(NBDatabase* db, const stEntryFixedInfo& fixed, const char* who);
std::string NBTaskHeading(NBDatabase* db, const stEntryFixedInfo& fixed, const char* who);
std::string NBPeopleHeading(const stEntryDisplayInfo& display);
std::string NBMessageHeading(const stEntryDisplayInfo& display);

// A person in one line (kDailyBuffer bytes): the name ('Last, First I'),
// " - " and the company when there is a name, then " - " and the first
// phone number that has a number, among numbers 1, 3, 4, 5 and 6 (never the
// second), as number, extension and label: 'Miller, Anna B - Acme - (303)
// 555-1212x12 - Work'. Without name and company only the name part.
void NBFormatAddressForDaily(const stEntryDisplayInfo& display, char* buf);

// The begin of a schedule entry as a short text (kShortTimeBuffer bytes).
// lowerBound is the first day of the entry (for a recurring entry its
// series' lower bound): an event that runs over several days and starts on
// another day than startDateTime shows that day. A multi-day event shows its
// day and month ('Jan 15', '15 Jan'); any other its start time: with
// keepSuffix without blanks ('9:05am', '12:00M', '09:05'), without it with
// the suffix letters dropped (' 9:05', '12:00').
void NBFormatBeginTime(NBDatabase* db, const stEntryFixedInfo& fixed, un_date_time lowerBound, char* buf,
                       int keepSuffix);
// The end: "" for a length word of 0 or 1; for a multi-day event the day
// and month of lowerBound moved on by (length word / 2) days; otherwise the
// end time ('10:00am'; '10:00' without the suffix letters).
void NBFormatEndTime(NBDatabase* db, const stEntryFixedInfo& fixed, un_date_time lowerBound, char* buf,
                     int keepSuffix);

// ---- the notice of a cancelled meeting ----

// Whether deleting the schedule entry tells anybody: a single entry that
// began before today tells nobody; otherwise the attendees that are members
// (the shared who names whose is-user bit is set) are told, unless there is
// none or only the current member.
bool NBCancellationNeeded(const CVWhoCatLists& lists, const stEntryFixedInfo& fixed,
                          const stEntryDisplayInfo& display, short currentMember, un_date_time today);
// The subject (kSubjectBuffer bytes): 'Jan 15,1995 Meeting @  9:05am has
// been cancelled.': the date of the occurrence (null or without a date: of
// the entry's start), or the rule of a recurring entry when no occurrence
// is given; " @ " and the start time unless the entry has none.
void NBCancellationSubject(NBDatabase* db, const stEntryFixedInfo& meeting, const un_date_time* occurrence,
                           char* buf);
// The message's rights and addressees from the meeting's: readers,
// modifiers and their groups, access bits 0..3; the current member may
// modify it, the meeting's owner only unless everybody may; it goes to the
// meeting's addressees but the current member, and to the meeting's owner
// when that is someone else.
void NBCancellationBits(const stEntryFixedInfo& meetingFixed, const stEntryDisplayInfo& meeting,
                        short currentMember, stEntryFixedInfo& fixed, stEntryDisplayInfo& display);
