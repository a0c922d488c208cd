// The database's indexes: seventeen paged indexes numbered 0 and 2 to 17
// (there is no index 1), each fixing its index number, key class, key length,
// tie-breaker setting and page-map use, and saying which occurrences of
// recurring entries belong to it. The header of index n is general record
// n + 31 (records 31 and 33 to 48).
//
//  no. class                             key class                        len TB flags map occurrences
//   0  NBTaskUnfinishedPriorityDateInde  NBUnfinishedTaskPriorityDateKey   5  yes  1   yes  tasks
//   2  NBGlobalTimeLineIndex             NBGlobalTimelineKey               5  yes  1   yes  every type
//   3  NBLastModIndex                    NBLastModKey                      5  yes  1   yes  -
//   4  NBScheduleTimeLineIndex           NBScheduleKey                     8  yes  1   yes  schedule entries
//   5  NBNotesPositionIndex              NBNotesPositionKey                8  no   0   yes  -
//   6  NBNotesFollowUpIndex              NBNotesFollowUpKey                4  yes  1   yes  notes
//   7  NBPeopleLastNameIndex             NBPeopleNameKey                   9  no   0   yes  -
//   8  NBPeopleCompanyIndex              NBPeopleCompanyKey                9  no   0   yes  -
//   9  NBPeopleFollowUpIndex             NBPeopleFollowUpKey              13  no   0   yes  people
//  10  NBPeopleZipCodeIndex              NBPeopleZipCodeKey                9  no   0   yes  -
//  11  NBTaskUnfinishedIndex             NBUnfinishedTaskKey               5  yes  1   yes  tasks
//  12  NBTaskFinishedIndex               NBFinishedTaskKey                 5  yes  1   yes  -
//  13  NBDateAndAdvNoticeIndex           NBDateAndAdvNoticeKey            10  yes  1   yes  see below
//  14  NBMessagesIndex                   NBMessageKey                      5  yes  1   yes  -
//  15  NBUniqueEntryIDIndex              NBUniqueEntryIDKey                8  no   0   no   -
//  16  NBPhoneNumberIndex                NBPhoneNumberKey                  8  yes  3   no   -
//  17  NBWorkRecordIndex                 NBWorkRecordKey                   5  yes  1   yes  -
//
// Index 16 is created with flags 3: every page counts as visible, so views
// over it are not filtered by visibility. An occurrence belongs to index 13
// unless it is one of a timed schedule entry without advance notice whose
// length is given in minutes.
#pragma once
#include <cstdint>
#include <memory>

#include "db/scheduling/cycslot.h"
#include "db/entries/entryform.h"
#include "db/storage/datekeys.h"
#include "db/storage/entrykeys.h"
#include "db/storage/indexmgr.h"

class NBDatabase;
class NBIndexPageMap;

// The highest index number; 1 is none.
constexpr int16_t kLastIndexNumber = 17;
// Whether n names one of the database's indexes.
constexpr bool IsIndexNumber(int n) { return n == 0 || (n >= 2 && n <= kLastIndexNumber); }

// One index of the table: number, key class, key length (the key class's),
// tie-breakers, the flags it is created with, page-map use and whether it
// also holds occurrences of recurring entries.
template <int16_t Number, class Key, bool TieBreakers, uint8_t Flags, bool UsesMap, bool Occurrences>
class NBIndexOf : public NBIndexMgrBase {
public:
    static constexpr int16_t kNumber = Number;
    static constexpr uint16_t kKeyLength = static_cast<uint16_t>(Key::kKeyLength);
    static constexpr uint8_t kFlags = Flags;

    // pageMap may be null: the index then makes its own when it needs one.
    explicit NBIndexOf(NBDatabase& db, NBIndexPageMap* pageMap = nullptr)
        : NBIndexMgrBase(db, kKeyLength, TieBreakers, pageMap, UsesMap) {
        initCurrentKey();
    }
    using NBIndexMgrBase::createIndex;
    CVError createIndex() override { return createIndex(kKeyLength, Flags); }
    int16_t IndexNumber() const override { return Number; }
    uint16_t KeyLength() const override { return kKeyLength; }
    bool HasCycEntries() const override { return Occurrences; }
    std::unique_ptr<NBKey> NewIndexKey() const override {
        return std::unique_ptr<NBKey>(new (std::nothrow) Key());
    }
};

// An occurrence belongs to these indexes only when its entry is of the
// index's type (bits 8-10 of the slot's rule word), besides the base rule.
template <int16_t Number, class Key, bool TieBreakers, uint8_t Flags, unsigned EntryType>
class NBTypedIndexOf : public NBIndexOf<Number, Key, TieBreakers, Flags, true, true> {
public:
    using NBIndexOf<Number, Key, TieBreakers, Flags, true, true>::NBIndexOf;
    bool IsInIndex(const diskInfo& slot) override {
        return slot.EntryType() == EntryType && NBIndexMgrBase::IsInIndex(slot);
    }
};

class NBTaskUnfinishedPriorityDateInde : public NBTypedIndexOf<0, NBUnfinishedTaskPriorityDateKey, true, 1, eEntryTask> {
public:
    using NBTypedIndexOf::NBTypedIndexOf;
};
class NBGlobalTimeLineIndex : public NBIndexOf<2, NBGlobalTimelineKey, true, 1, true, true> {
public:
    using NBIndexOf::NBIndexOf;
};
class NBLastModIndex : public NBIndexOf<3, NBLastModKey, true, 1, true, false> {
public:
    using NBIndexOf::NBIndexOf;
};
class NBScheduleTimeLineIndex : public NBTypedIndexOf<4, NBScheduleKey, true, 1, eEntrySchedule> {
public:
    using NBTypedIndexOf::NBTypedIndexOf;
};
class NBNotesPositionIndex : public NBIndexOf<5, NBNotesPositionKey, false, 0, true, false> {
public:
    using NBIndexOf::NBIndexOf;
};
class NBNotesFollowUpIndex : public NBTypedIndexOf<6, NBNotesFollowUpKey, true, 1, eEntryNote> {
public:
    using NBTypedIndexOf::NBTypedIndexOf;
};
class NBPeopleLastNameIndex : public NBIndexOf<7, NBPeopleNameKey, false, 0, true, false> {
public:
    using NBIndexOf::NBIndexOf;
};
class NBPeopleCompanyIndex : public NBIndexOf<8, NBPeopleCompanyKey, false, 0, true, false> {
public:
    using NBIndexOf::NBIndexOf;
};
class NBPeopleFollowUpIndex : public NBTypedIndexOf<9, NBPeopleFollowUpKey, false, 0, eEntryPeople> {
public:
    using NBTypedIndexOf::NBTypedIndexOf;
};
class NBPeopleZipCodeIndex : public NBIndexOf<10, NBPeopleZipCodeKey, false, 0, true, false> {
public:
    using NBIndexOf::NBIndexOf;
};
class NBTaskUnfinishedIndex : public NBTypedIndexOf<11, NBUnfinishedTaskKey, true, 1, eEntryTask> {
public:
    using NBTypedIndexOf::NBTypedIndexOf;
};
class NBTaskFinishedIndex : public NBIndexOf<12, NBFinishedTaskKey, true, 1, true, false> {
public:
    using NBIndexOf::NBIndexOf;
};
class NBDateAndAdvNoticeIndex : public NBIndexOf<13, NBDateAndAdvNoticeKey, true, 1, true, true> {
public:
    using NBIndexOf::NBIndexOf;
    // Leaves out only occurrences of timed schedule entries without advance
    // notice whose length is given in minutes (bit 0 of the slot's word at
    // 12).
    bool IsInIndex(const diskInfo& slot) override;
};
class NBMessagesIndex : public NBIndexOf<14, NBMessageKey, true, 1, true, false> {
public:
    using NBIndexOf::NBIndexOf;
};
class NBUniqueEntryIDIndex : public NBIndexOf<15, NBUniqueEntryIDKey, false, 0, false, false> {
public:
    using NBIndexOf::NBIndexOf;
};
class NBPhoneNumberIndex : public NBIndexOf<16, NBPhoneNumberKey, true, 3, false, false> {
public:
    using NBIndexOf::NBIndexOf;
};
class NBWorkRecordIndex : public NBIndexOf<17, NBWorkRecordKey, true, 1, true, false> {
public:
    using NBIndexOf::NBIndexOf;
};

// The manager of index n (0, 2 .. 17), null for any other number or when
// memory is short. pageMap may be null.
std::unique_ptr<NBIndexMgrBase> NBMakeIndex(NBDatabase& db, int n, NBIndexPageMap* pageMap = nullptr);

// Locks indexes by number without loading them (index number 10000, no key
// class): the entry-saving road write-locks the people and note-position
// indexes while it places tie-breakers and note positions.
class NBLockingIndex : public NBIndexMgrBase {
public:
    static constexpr int16_t kNumber = 10000;
    explicit NBLockingIndex(NBDatabase& db);

    // Locks or unlocks the index with that number as its own manager would.
    CVError LockIndex(int16_t indexNumber, eIndexLockModes mode, int lock);
    // 0, 1 or 2 for the index with that number.
    int HowLocked(int16_t indexNumber);
    // Without a number there is nothing to lock: 206 (traced), and 0.
    CVError LockIndex(eIndexLockModes mode, int lock) override;
    int HowLocked() override;
    // Nothing to create: -1.
    CVError createIndex() override { return -1; }
    int16_t IndexNumber() const override { return kNumber; }
    uint16_t KeyLength() const override { return 0; }
    std::unique_ptr<NBKey> NewIndexKey() const override { return nullptr; }
};
