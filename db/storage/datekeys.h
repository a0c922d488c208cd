// The keys of the date-ordered indexes. Key bytes (TB: the index's 4-byte
// tie-breaker follows):
//
//   NBGlobalTimelineKey    index 2   5 + TB  0-3 date-time, 4 type byte
//   NBLastModKey           index 3   5 + TB  0-3 date-time, 4 type byte
//   NBMessageKey           index 14  5 + TB  0-3 date-time, 4 type byte
//   NBScheduleKey          index 4   8 + TB  0-3 start date-time, 4-7 end date-time
//   NBNotesFollowUpKey     index 6   4 + TB  0-3 date-time with minute 0
//   NBPeopleFollowUpKey    index 9   13      0-3 date-time with minute 0,
//                                            4-8 name, 9-12 people tie-breaker
//   NBUnfinishedTaskKey    index 11  5 + TB  0-2 date, 3 priority, 4 entry type
//   NBFinishedTaskKey      index 12  5 + TB  (as index 11)
//   NBWorkRecordKey        index 17  5 + TB  (as index 11)
//   NBUnfinishedTaskPriorityDateKey
//                          index 0   5 + TB  0 priority, 1-3 date, 4 entry type
//   NBDateAndAdvNoticeKey  index 13  10 + TB 0-3 date-time, 4 inverted priority,
//                                            5 entry type, 6-9 advance-notice date-time
//
// The type byte holds the entry type in bits 0-6 and sets bit 7 for the minute
// 1442 (a finished task in the global time line). The 3-byte date of the task
// keys is the big-endian date-time without its low byte (year, month, day and
// the top bits of the minute); a date-time without a year takes the year 3000
// first, so undated tasks sort after every dated one. Priorities are 0 (high)
// to 100, 255 none.
#pragma once
#include <cstdint>

#include "db/storage/keys.h"

struct diskInfo;

// The base of every date key: a date-time at the front and an entry type.
class NBAbstractDateKey : public NBKey {
public:
    // An entry type byte at typeOffset, or (typeOffset -1) a class whose
    // entries all have fixedType.
    NBAbstractDateKey(short keyLength, bool hasTieBreaker, short typeOffset, short fixedType = 0);

    // The key of one occurrence of a recurring entry, from its slot in the
    // recurring-entry table (occurrence, entry type and priority of the rule
    // word, record number, sort value, advance notice, name bytes), with the
    // occurrence suffix: flagged, the key length + 6 bytes long.
    virtual void BuildFromCyc(const diskInfo& slot);
    // The inverse: fills slot's occurrence, entry type and priority (the rule
    // kind kept), record number and advance notice (code -1 gives 4095, 0
    // gives 0) from the key, and its sort value with 0 or what the class
    // keeps there; the bounds location is left as it is. A slot built into a
    // key comes back with everything the key holds.
    virtual void Unbuild(diskInfo& slot) const;
    // The priority the key holds: 255 for the keys without a priority byte.
    virtual short GetPriority() const;
    // The entry type (bits 0-6 of the type byte), or the class's fixed type.
    virtual short GetType() const;
    // Writes the date-time into the key's date bytes.
    virtual void setDateTime(un_date_time date);
    // Writes the type byte (ignored by the classes of a fixed type).
    virtual void setType(short type);

    // setDateTime; unless type is 255, setType with bit 7 added when the
    // minute is 1442; flag clear.
    void BuildFromDate(un_date_time date, short type) override;
    // SetToMinValue, then the date with minute 0.
    void BuildMinForDate(un_date_time date) override;
    // SetToMaxValue (flagged, 0xFF after the date), then the date with minute
    // 2047.
    void BuildMaxForDate(un_date_time date) override;
    un_date_time GetDate() const override;
    // The key's date by FormatDate (mode 0) for the database's user.
    void GetKeyAsText(NBDatabase* db, char* buf, short length) const override;

protected:
    int16_t typeOffset_;
    int16_t fixedType_;
};

// Indexes 2, 3 and 14: date-time and type byte.
class NBGlobalTimelineKey : public NBAbstractDateKey {
public:
    static constexpr short kKeyLength = 5;
    NBGlobalTimelineKey() : NBAbstractDateKey(kKeyLength, true, 4) {}
    std::unique_ptr<NBKey> NewKey() const override;
    // The start, or the creation of a message, or a done task's completion
    // with minute 1442; the minimum key for an entry without one. Recurs.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
};

class NBLastModKey : public NBAbstractDateKey {
public:
    static constexpr short kKeyLength = 5;
    NBLastModKey() : NBAbstractDateKey(kKeyLength, true, 4) {}
    std::unique_ptr<NBKey> NewKey() const override;
    // The last-modified moment and the entry type; never flagged.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
};

class NBMessageKey : public NBAbstractDateKey {
public:
    static constexpr short kKeyLength = 5;
    NBMessageKey() : NBAbstractDateKey(kKeyLength, true, 4) {}
    std::unique_ptr<NBKey> NewKey() const override;
    // The creation moment and the entry type; never flagged.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
};

// Index 4: start and end date-times of schedule entries (type 0).
class NBScheduleKey : public NBAbstractDateKey {
public:
    static constexpr short kKeyLength = 8;
    NBScheduleKey() : NBAbstractDateKey(kKeyLength, true, -1, 0) {}
    std::unique_ptr<NBKey> NewKey() const override;
    // The end: a length in minutes ends on the occurrence's date at the end
    // minute; a length in days ends that many days on, at minute 1440.
    void BuildFromCyc(const diskInfo& slot) override;
    // The length word comes back from the whole minutes of start and end: a
    // length in minutes (past midnight when the end minute is the smaller),
    // or the days between them.
    void Unbuild(diskInfo& slot) const override;
    // The start, and its date with the end minute of the event length.
    // Recurs.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
    void setEndDate(un_date_time end);
    un_date_time GetEndDate() const;
};

// Index 6: the follow-up date of notes (type 4), minute 0.
class NBNotesFollowUpKey : public NBAbstractDateKey {
public:
    static constexpr short kKeyLength = 4;
    NBNotesFollowUpKey() : NBAbstractDateKey(kKeyLength, true, -1, 4) {}
    std::unique_ptr<NBKey> NewKey() const override;
    void BuildFromCyc(const diskInfo& slot) override;
    // The start's date. Recurs.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
    // The date with minute 0; flag clear.
    void BuildFromDateOnly(un_date_time date);
};

// Index 9: the follow-up date of people (type 3), then the name.
class NBPeopleFollowUpKey : public NBAbstractDateKey {
public:
    static constexpr short kKeyLength = 13;
    NBPeopleFollowUpKey() : NBAbstractDateKey(kKeyLength, false, -1, 3) {}
    std::unique_ptr<NBKey> NewKey() const override;
    // The name bytes and the sort value as the tie-breaker.
    void BuildFromCyc(const diskInfo& slot) override;
    // The name bytes, and the tie-breaker (all 32 bits) as the sort value.
    void Unbuild(diskInfo& slot) const override;
    // The start's date; the last name, else the first name, else the
    // company, else the last name as it is; the name tie-breaker. Recurs.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
    // The date with minute 0, the first five characters of text (at most
    // five are read; letters a-z in capitals, zeros from the first NUL on),
    // and the people tie-breaker; flag clear.
    void BuildFromName(const char* text, uint32_t tieBreaker, un_date_time date);
    uint32_t GetTieBreaker() const;
    const unsigned char* NameBytes() const { return bytes_ + 4; }
};

// The task keys: a 3-byte date and a priority byte at fixed offsets, then
// the entry type.
class NBTaskDateKeyBase : public NBAbstractDateKey {
public:
    short GetPriority() const override;
    // The date bytes; a date without a year takes the year 3000 first.
    void setDateTime(un_date_time date) override;
    // The date bytes with 255 as the low byte.
    un_date_time GetDate() const override;
    // BuildMinForDate, then priority 255.
    void BuildMinForDate(un_date_time date) override;
    // "Priority" and the priority when there is one (not 255); otherwise the
    // date, or "None" without one.
    void GetKeyAsText(NBDatabase* db, char* buf, short length) const override;
    // Date, priority and type; flag clear.
    void BuildFromDateTypePriority(un_date_time date, short type, short priority);
    // Type 1 and the rule's priority.
    void BuildFromCyc(const diskInfo& slot) override;

protected:
    NBTaskDateKeyBase(short dateOffset, short priorityOffset);
    int16_t dateOffset_;
    int16_t priorityOffset_;
};

// Indexes 11, 12 and 17: date, then priority.
class NBDatePriorityKey : public NBTaskDateKeyBase {
public:
    static constexpr short kKeyLength = 5;
    NBDatePriorityKey() : NBTaskDateKeyBase(0, 3) {}
    std::unique_ptr<NBKey> NewKey() const override;
};
class NBUnfinishedTaskKey : public NBDatePriorityKey {
public:
    std::unique_ptr<NBKey> NewKey() const override;
    // The start, type 1 and the task priority. Recurs.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
};
class NBFinishedTaskKey : public NBDatePriorityKey {
public:
    std::unique_ptr<NBKey> NewKey() const override;
    // The completion date, type 1 and the task priority; never flagged.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
};
class NBWorkRecordKey : public NBDatePriorityKey {
public:
    std::unique_ptr<NBKey> NewKey() const override;
    // A task's completion date and priority, any other entry's start and
    // priority 255, with the entry type; never flagged.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
};

// Index 0: priority, then date.
class NBPriorityDateKey : public NBTaskDateKeyBase {
public:
    static constexpr short kKeyLength = 5;
    NBPriorityDateKey() : NBTaskDateKeyBase(1, 0) {}
    std::unique_ptr<NBKey> NewKey() const override;
};
class NBUnfinishedTaskPriorityDateKey : public NBPriorityDateKey {
public:
    std::unique_ptr<NBKey> NewKey() const override;
    // The start, type 1 and the task priority. Recurs.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
};

// Index 13: the date-time, the inverted priority, the entry type and the date
// from which the advance notice runs.
class NBDateAndAdvNoticeKey : public NBAbstractDateKey {
public:
    static constexpr short kKeyLength = 10;
    // Entry types that stand for the lowest and the highest key of a day.
    static constexpr short kLowestOfDay = 254;
    static constexpr short kHighestOfDay = 255;

    NBDateAndAdvNoticeKey() : NBAbstractDateKey(kKeyLength, true, 5) {}
    std::unique_ptr<NBKey> NewKey() const override;
    void BuildFromCyc(const diskInfo& slot) override;
    // The stored priority s comes back as 255 - s, and s = 1 as 255.
    void Unbuild(diskInfo& slot) const override;
    // BuildFromPriority of the start, the advance notice, the priority byte
    // and the entry type. Recurs.
    void BuildFromEntry(const stEntryFixedInfo& fixed, const stEntryDisplayInfo& display) override;
    // The stored byte: 255 - p for a task (a missing priority counting as
    // 254), 0 for every other type.
    short GetPriority() const override;

    // Builds the key of an entry dated `date` with an advance notice (bits
    // 2-15 the amount, bits 0-1 the unit: days, weeks, months, years; 0 none),
    // a task priority and an entry type. Types other than 0 get the minute
    // 2047. The advance-notice date is the date moved back by the notice, at
    // minute 0. Type 254 gives the day's lowest key (type 0, minute 0, stored
    // priority 0, notice date 1753-01-01 0:00), type 255 its highest (minute
    // 2047, stored priority 255, notice date 2099-12-31 24:00). Flag clear.
    void BuildFromPriority(un_date_time date, uint16_t advanceNotice, short priority, short type);
    un_date_time GetAdvNoticeDate() const;
    void setAdvNoticeDate(un_date_time date);
    // Writes the stored priority byte as given.
    void setPriority(short stored);
};
