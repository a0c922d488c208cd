/*
 * Builds the byte keys that file entries by date, and reads them back. BuildFromEntry fills a key
 * from an entry's fixed and display information, while BuildFromCyc fills it from a diskInfo slot
 * describing one occurrence of a recurring entry and then sets an occurrence suffix with the
 * notice and record number. Unbuild goes the other way, from key to slot. The base class keeps a
 * full four-byte date at the start of the key; the task keys keep three bytes of it at an offset
 * of their own. Fields are written first, and the length rule or the suffix follows.
 */
#include "db/storage/datekeys.h"

#include <cstring>

#include "db/entries/entrydisplay.h"
#include "db/entries/format.h"
#include "db/entries/peoplenames.h"
#include "db/scheduling/cycslot.h"
#include "os/cvstring.h"

namespace {

// The minute that marks a finished task in the global time line.
constexpr unsigned kFinishedMinute = 1442;
// The year an undated task is filed under.
constexpr unsigned kUndatedTaskYear = 3000;

// Works on its own copy, so the caller's date keeps its minute.
un_date_time withMinute(un_date_time d, unsigned minute) {
    d.SetMinute(minute);
    return d;
}

} // namespace

// ---- NBAbstractDateKey ----

NBAbstractDateKey::NBAbstractDateKey(short keyLength, bool hasTieBreaker, short typeOffset, short fixedType)
    : NBKey(keyLength, hasTieBreaker), typeOffset_(typeOffset), fixedType_(fixedType) {}

// 255 means no priority; this is the answer for keys that do not override it.
short NBAbstractDateKey::GetPriority() const { return 255; }

// A negative offset means the key has no type byte and the class's fixed type answers. Otherwise
// bit 0x80 is masked off, since BuildFromDate uses it as the finished mark.
short NBAbstractDateKey::GetType() const {
    return typeOffset_ < 0 ? fixedType_ : short(bytes_[typeOffset_] & 0x7F);
}

void NBAbstractDateKey::setDateTime(un_date_time date) { nbbe::Put32(bytes_, date.value); }

// Does nothing for a key without a type byte, which lets BuildFromDate serve both kinds.
void NBAbstractDateKey::setType(short type) {
    if (typeOffset_ >= 0) bytes_[typeOffset_] = static_cast<unsigned char>(type);
}

void NBAbstractDateKey::BuildFromDate(un_date_time date, short type) {
    setDateTime(date);
    // A type of 255 leaves the type byte untouched. With minute 1442 the finished mark is added:
    // type 3 is stored as 0x83, and GetType still returns 3.
    if (type != 255) setType(short(type | (date.Minute() == kFinishedMinute ? 0x80 : 0)));
    applyLengthRule(false);
}

// The whole key is set to its minimum first and the date written over it; the other order would
// lose the date. Together with BuildMaxForDate this brackets one day.
void NBAbstractDateKey::BuildMinForDate(un_date_time date) {
    SetToMinValue();
    setDateTime(withMinute(date, 0));
}

void NBAbstractDateKey::BuildMaxForDate(un_date_time date) {
    SetToMaxValue();
    setDateTime(withMinute(date, un_date_time::kNoTime));
}

un_date_time NBAbstractDateKey::GetDate() const { return un_date_time(nbbe::U32(bytes_)); }

void NBAbstractDateKey::GetKeyAsText(NBDatabase* db, char* buf, short length) const {
    FormatDate(db, GetDate(), buf, length, eDateWeekdayNear);
}

// ---- the classes of one layout ----

std::unique_ptr<NBKey> NBGlobalTimelineKey::NewKey() const { return makeKey<NBGlobalTimelineKey>(); }
std::unique_ptr<NBKey> NBLastModKey::NewKey() const { return makeKey<NBLastModKey>(); }
std::unique_ptr<NBKey> NBMessageKey::NewKey() const { return makeKey<NBMessageKey>(); }

std::unique_ptr<NBKey> NBScheduleKey::NewKey() const { return makeKey<NBScheduleKey>(); }
// The end follows the start: bytes 0 to 3 hold the start and bytes 4 to 7 the end.
void NBScheduleKey::setEndDate(un_date_time end) { nbbe::Put32(bytes_ + 4, end.value); }
un_date_time NBScheduleKey::GetEndDate() const { return un_date_time(nbbe::U32(bytes_ + 4)); }

std::unique_ptr<NBKey> NBNotesFollowUpKey::NewKey() const { return makeKey<NBNotesFollowUpKey>(); }
// The minute is cleared so that all entries of one day get the same date bytes.
void NBNotesFollowUpKey::BuildFromDateOnly(un_date_time date) {
    setDateTime(withMinute(date, 0));
    applyLengthRule(false);
}

std::unique_ptr<NBKey> NBPeopleFollowUpKey::NewKey() const { return makeKey<NBPeopleFollowUpKey>(); }
// The date takes bytes 0 to 3, the name the five bytes from 4 to 8, and the tie-breaker bytes 9 to
// 12. The tie-breaker keeps people with the same first five letters apart.
void NBPeopleFollowUpKey::BuildFromName(const char* text, uint32_t tieBreaker, un_date_time date) {
    setDateTime(withMinute(date, 0));
    putName(bytes_ + 4, text);
    nbbe::Put32(bytes_ + 9, tieBreaker);
    applyLengthRule(false);
}
uint32_t NBPeopleFollowUpKey::GetTieBreaker() const { return nbbe::U32(bytes_ + 9); }

// ---- the task keys ----

NBTaskDateKeyBase::NBTaskDateKeyBase(short dateOffset, short priorityOffset)
    : NBAbstractDateKey(5, true, 4), dateOffset_(dateOffset), priorityOffset_(priorityOffset) {}

// The five key bytes are three of date, one of priority and the type at offset 4. The two offsets
// let a derived class put either the date or the priority first.
short NBTaskDateKeyBase::GetPriority() const { return bytes_[priorityOffset_]; }

// Only the top three bytes of the date value are kept: 0x12345678 is stored as 12 34 56, and
// GetDate returns 0x123456FF. The minute is therefore not to be relied on after reading back. Year
// 0 is replaced before storing, and GetDate does not undo that.
void NBTaskDateKeyBase::setDateTime(un_date_time date) {
    if (date.Year() == 0) date.SetYear(kUndatedTaskYear);
    unsigned char be[4];
    nbbe::Put32(be, date.value);
    std::memcpy(bytes_ + dateOffset_, be, 3);
}

un_date_time NBTaskDateKeyBase::GetDate() const {
    const unsigned char* p = bytes_ + dateOffset_;
    return un_date_time((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | 0xFF);
}

void NBTaskDateKeyBase::BuildMinForDate(un_date_time date) {
    NBAbstractDateKey::BuildMinForDate(date);
    // GetKeyAsText takes 255 as no priority, so a key built here is shown by its date.
    bytes_[priorityOffset_] = 255;
}

void NBTaskDateKeyBase::GetKeyAsText(NBDatabase* db, char* buf, short length) const {
    if (!buf || length < 1) return;
    const short priority = GetPriority();
    if (priority != 255) {
        char p[cvfmt::kPriorityBuffer];
        FormatPriority(priority, p);
        // "Priority " takes nine characters, which leaves room for six more and the terminator.
        char text[16];
        std::strcpy(text, "Priority ");
        std::strcat(text, p);
        Strextr(buf, text, short(length - 1));
    } else if (GetDate().Year() != 0) {
        FormatDate(db, GetDate(), buf, length, eDateWeekdayNear);
    } else {
        Strextr(buf, "None", short(length - 1));
    }
}

// Unlike BuildFromDate, this adds no finished mark to the type. A priority of 255 stands for none.
void NBTaskDateKeyBase::BuildFromDateTypePriority(un_date_time date, short type, short priority) {
    setDateTime(date);
    bytes_[priorityOffset_] = static_cast<unsigned char>(priority);
    setType(type);
    applyLengthRule(false);
}

std::unique_ptr<NBKey> NBDatePriorityKey::NewKey() const { return makeKey<NBDatePriorityKey>(); }
std::unique_ptr<NBKey> NBUnfinishedTaskKey::NewKey() const { return makeKey<NBUnfinishedTaskKey>(); }
std::unique_ptr<NBKey> NBFinishedTaskKey::NewKey() const { return makeKey<NBFinishedTaskKey>(); }
std::unique_ptr<NBKey> NBWorkRecordKey::NewKey() const { return makeKey<NBWorkRecordKey>(); }
std::unique_ptr<NBKey> NBPriorityDateKey::NewKey() const { return makeKey<NBPriorityDateKey>(); }
std::unique_ptr<NBKey> NBUnfinishedTaskPriorityDateKey::NewKey() const {
    return makeKey<NBUnfinishedTaskPriorityDateKey>();
}

// ---- NBDateAndAdvNoticeKey ----

std::unique_ptr<NBKey> NBDateAndAdvNoticeKey::NewKey() const { return makeKey<NBDateAndAdvNoticeKey>(); }

// Gives the byte as stored, which BuildFromPriority inverts for type 1: 250 stands for priority 5.
// Unbuild turns it back.
short NBDateAndAdvNoticeKey::GetPriority() const { return bytes_[4]; }

void NBDateAndAdvNoticeKey::BuildFromPriority(un_date_time date, uint16_t advanceNotice, short priority,
                                              short type) {
    int stored = 0;
    // Inverted, so a smaller priority number gives a larger byte: 5 is stored as 250, and 255
    // (none) as 1. Types other than 1 store 0.
    if (type == 1) stored = 255 - (priority == 255 ? 254 : (priority & 0xFF));
    un_date_time notice;
    // This type and kHighestOfDay ask for the bounds of a day instead of the key of an entry. The
    // lower bound takes minute 0, a stored byte of 0 and the earliest notice date; the upper takes
    // kNoTime, 255 and the latest.
    if (type == kLowestOfDay) {
        type = 0;
        date.SetMinute(0);
        stored = 0;
        notice = CVDate::BegOfTime;
    } else if (type == kHighestOfDay) {
        date.SetMinute(un_date_time::kNoTime);
        stored = 255;
        notice = CVDate::EndOfTime;
    } else {
        // Only type 0 keeps its minute; the others are filed under the day alone.
        if (type != 0) date.SetMinute(un_date_time::kNoTime);
        static const char kUnits[] = {'D', 'W', 'M', 'Y'};
        notice = date;
        // The low two bits of the notice choose the unit and the rest is the count: 9 is 2 of unit
        // 'W', and 14 is 3 of unit 'M'.
        CVDate::DateBack(&notice, long(advanceNotice >> 2), kUnits[advanceNotice & 3]);
        notice.SetMinute(0);
    }
    setDateTime(date);
    bytes_[4] = static_cast<unsigned char>(stored);
    setType(type);
    setAdvNoticeDate(notice);
    applyLengthRule(false);
}

// The notice date takes bytes 6 to 9, after the date in bytes 0 to 3 and the priority in byte 4.
un_date_time NBDateAndAdvNoticeKey::GetAdvNoticeDate() const { return un_date_time(nbbe::U32(bytes_ + 6)); }
void NBDateAndAdvNoticeKey::setAdvNoticeDate(un_date_time date) { nbbe::Put32(bytes_ + 6, date.value); }
void NBDateAndAdvNoticeKey::setPriority(short stored) { bytes_[4] = static_cast<unsigned char>(stored); }

// ---- building from an entry ----

namespace {

constexpr uint8_t kDoneFlag = 0x02;

} // namespace

void NBGlobalTimelineKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    un_date_time date = fixed.startDateTime;
    // Messages are filed by creation and finished tasks by completion; other entries keep their
    // start.
    if (fixed.type == eEntryMessage) {
        date = fixed.createdDateTime;
    } else if (fixed.type == eEntryTask && (fixed.flags & kDoneFlag)) {
        date = fixed.perType.task.completion;
        // This minute, beyond any time of day, makes BuildFromDate add the finished mark to the
        // type byte.
        date.SetMinute(kFinishedMinute);
    }
    // An entry without a date gets the minimum key, and neither its type nor the length rule is
    // applied.
    if (date.Year() == 0) {
        SetToMinValue();
        return;
    }
    BuildFromDate(date, fixed.type);
    // Must follow BuildFromDate, which itself applies the rule as for an entry that does not
    // recur.
    applyLengthRule(fixed.IsRecurring());
}

void NBLastModKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    BuildFromDate(fixed.modifiedDateTime, fixed.type);
}

void NBMessageKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    BuildFromDate(fixed.createdDateTime, fixed.type);
}

void NBScheduleKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    const un_date_time start = fixed.startDateTime;
    BuildFromDate(start, fixed.type);
    un_date_time end = start;
    // Only the minute changes, so an event running past midnight keeps the start's day and ends at
    // a smaller minute. Unbuild relies on this.
    end.SetMinute(unsigned(CVDate::GetEndTime(short(start.Minute()), fixed.perType.sched.eventLen)));
    setEndDate(end);
    applyLengthRule(fixed.IsRecurring());
}

void NBNotesFollowUpKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    BuildFromDateOnly(fixed.startDateTime);
    applyLengthRule(fixed.IsRecurring());
}

void NBPeopleFollowUpKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) {
    const stPeopleDisplay& p = display.perType.people;
    // Every field is wider than the five characters a name key reads.
    const char* name = p.lastName;
    // The last name is preferred, then the first name, then the company. When none is present, the
    // last name field is used as it stands.
    if (!PeopleNamePresent(p.lastName) && PeopleNamePresent(p.firstName))
        name = p.firstName;
    else if (!PeopleNamePresent(p.lastName) && PeopleFieldPresent(p.company))
        name = p.company;
    BuildFromName(name, fixed.perType.people.nameTie, fixed.startDateTime);
    applyLengthRule(fixed.IsRecurring());
}

void NBUnfinishedTaskKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    BuildFromDateTypePriority(fixed.startDateTime, eEntryTask, fixed.perType.task.priority);
    applyLengthRule(fixed.IsRecurring());
}

void NBUnfinishedTaskPriorityDateKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    BuildFromDateTypePriority(fixed.startDateTime, eEntryTask, fixed.perType.task.priority);
    applyLengthRule(fixed.IsRecurring());
}

void NBFinishedTaskKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    BuildFromDateTypePriority(fixed.perType.task.completion, eEntryTask, fixed.perType.task.priority);
}

void NBWorkRecordKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    // Finished work is filed by its completion, anything else by its start. Only tasks carry a
    // priority here, so the others pass 255.
    if (fixed.type == eEntryTask)
        BuildFromDateTypePriority(fixed.perType.task.completion, fixed.type, fixed.perType.task.priority);
    else
        BuildFromDateTypePriority(fixed.startDateTime, fixed.type, 255);
}

void NBDateAndAdvNoticeKey::BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo&) {
    // The task priority is passed for every type, but BuildFromPriority uses it only for type 1.
    BuildFromPriority(fixed.startDateTime, fixed.advanceNotice, fixed.perType.task.priority, fixed.type);
    applyLengthRule(fixed.IsRecurring());
}

// ---- occurrences of recurring entries ----

namespace {

// The advance notice of an occurrence suffix's notice code.
int16_t noticeOfCode(int16_t code) {
    // Code -1 gives 4095 and 0 gives 0; other codes are negated and lowered by 2, so -5 gives 3.
    if (code == -1) return 4095;
    if (code == 0) return 0;
    return static_cast<int16_t>(-code - 2);
}

} // namespace

void NBAbstractDateKey::BuildFromCyc(const diskInfo& slot) {
    BuildFromDate(slot.Occurrence(), short(slot.EntryType()));
    setOccurrenceSuffix(uint16_t(slot.AdvanceNotice()), slot.RecordNumber());
}

// The sort value is only cleared here. Derived classes that have one must call this first and set
// theirs afterwards.
void NBAbstractDateKey::Unbuild(diskInfo& slot) const {
    slot.SetOccurrence(GetDate());
    slot.SetTypeAndPriority(unsigned(GetType()), unsigned(GetPriority()));
    slot.SetRecordNumber(suffixRecNum());
    slot.SetAdvanceNotice(noticeOfCode(suffixNoticeCode()));
    slot.SetSortValue(0);
}

void NBScheduleKey::BuildFromCyc(const diskInfo& slot) {
    const un_date_time start = slot.Occurrence();
    BuildFromDate(start, 0);
    const uint16_t word = slot.EventLengthWord();
    un_date_time end = start;
    // Bit 0 tells the unit of the length: 121 is 60 minutes, while 4 is 2 days, ending at minute
    // 1440 of the later day.
    if (word & 1) {
        stEventLen len;
        len.bits = word;
        end.SetMinute(unsigned(CVDate::GetEndTime(short(start.Minute()), len)));
    } else {
        CVDate::DateFwrd(&end, long(word >> 1), 'D');
        end.SetMinute(1440);
    }
    setEndDate(end);
    setOccurrenceSuffix(uint16_t(slot.AdvanceNotice()), slot.RecordNumber());
}

void NBScheduleKey::Unbuild(diskInfo& slot) const {
    NBAbstractDateKey::Unbuild(slot);
    const un_date_time start = GetDate(), end = GetEndDate();
    const unsigned s = start.Minute(), e = end.Minute();
    uint16_t word;
    // Ends on another day are measured in whole days, and a negative distance counts as 0. A
    // two-day span gives 4, the word BuildFromCyc reads as two days.
    if (end.DatePart() != start.DatePart()) {
        const long days = CVDate::DayNumber(end) - CVDate::DayNumber(start);
        word = static_cast<uint16_t>((days > 0 ? days : 0) << 1);
    } else if (s > 1440 || e > 1440) {
        word = 1; // no time to measure from
    } else {
        // An end before the start means the event passed midnight: from 1380 to 60 is 60 + 1440 -
        // 1380 = 120 minutes, coded as 241.
        const unsigned minutes = e >= s ? e - s : e + 1440 - s;
        word = static_cast<uint16_t>((minutes << 1) | 1);
    }
    slot.SetSortValue(word);
}

void NBNotesFollowUpKey::BuildFromCyc(const diskInfo& slot) {
    BuildFromDateOnly(slot.Occurrence());
    setOccurrenceSuffix(uint16_t(slot.AdvanceNotice()), slot.RecordNumber());
}

void NBPeopleFollowUpKey::BuildFromCyc(const diskInfo& slot) {
    BuildFromName(reinterpret_cast<const char*>(slot.NameBytes()), slot.SortValue(), slot.Occurrence());
    setOccurrenceSuffix(uint16_t(slot.AdvanceNotice()), slot.RecordNumber());
}

void NBPeopleFollowUpKey::Unbuild(diskInfo& slot) const {
    NBAbstractDateKey::Unbuild(slot);
    // The extra zero byte ends the text even when the name fills all its bytes in the key.
    char name[diskInfo::kNameBytes + 1] = {};
    std::memcpy(name, NameBytes(), diskInfo::kNameBytes);
    slot.SetNameText(name);
    slot.SetSortValue(GetTieBreaker());
}

void NBTaskDateKeyBase::BuildFromCyc(const diskInfo& slot) {
    // Occurrences in task keys are filed with the task type, whatever type the slot holds.
    BuildFromDateTypePriority(slot.Occurrence(), eEntryTask, short(slot.Priority()));
    setOccurrenceSuffix(uint16_t(slot.AdvanceNotice()), slot.RecordNumber());
}

void NBDateAndAdvNoticeKey::BuildFromCyc(const diskInfo& slot) {
    BuildFromPriority(slot.Occurrence(), uint16_t(slot.AdvanceNotice()), short(slot.Priority()),
                      short(slot.EntryType()));
    setOccurrenceSuffix(uint16_t(slot.AdvanceNotice()), slot.RecordNumber());
}

void NBDateAndAdvNoticeKey::Unbuild(diskInfo& slot) const {
    NBAbstractDateKey::Unbuild(slot);
    const unsigned stored = bytes_[4];
    // Replaces what the base version set, which knows nothing of the inversion. Stored 250 gives
    // back 5, while 1 and 0 both give 255, no priority.
    slot.SetTypeAndPriority(unsigned(GetType()), stored == 1 ? 255u : 255u - stored);
}
