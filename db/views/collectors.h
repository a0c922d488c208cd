// The collectors of the organizer's views: each is an entry collector that
// replaces one or more of its tests (the key test, the e-mail test, the who
// test or the whole entry test). Only the day schedule fixes its index and
// modes; the host chooses the others' index kind, recurrence modes and own
// members.
#pragma once
#include <cstdint>

#include "db/views/collector.h"

// The views of one day: with the count-correction flag, keys dated before
// the view date that the key test rejects leave the index's counts.
class NBDailyCollector : public NBEntryCollector {
public:
    NBDailyCollector(short kind, int advance, int reversePriority, NBAccessMgr* access, NBDatabase* db,
                     NBIndexPageMap* pageMap, int countCorrection)
        : NBEntryCollector(kind, advance, reversePriority, access, db, pageMap),
          countCorrection(int16_t(countCorrection != 0)) {}
    int16_t countCorrection;
};

// The day schedule: the schedule time line, no occurrence advance, the
// reversed priority order; the view date is now. Timed entries of the view
// date; an occurrence that fills the whole day does not show.
class DailyScheduleCollector : public NBDailyCollector {
public:
    DailyScheduleCollector(NBAccessMgr* access, NBDatabase* db, int countCorrection, NBIndexPageMap* pageMap);
    int DoesKeyQualify(const NBKey& key, int32_t record) override;
    // The schedule time line is in the order of start dates: a key of a
    // later day ends a forward walk, one of an earlier day a backward one.
    int KeyEndsWalk(const NBKey& key, int forward) override;
};

// The day's to-do list: untimed entries of the day, tasks of the day, and
// overdue tasks on the view of today or of an earlier day.
class DailyToDoCollector : public NBDailyCollector {
public:
    using NBDailyCollector::NBDailyCollector;
    int DoesKeyQualify(const NBKey& key, int32_t record) override;
};

// The day's work record: tasks, phone calls and expenses of the view date.
class DailyWorkRecordCollector : public NBDailyCollector {
public:
    using NBDailyCollector::NBDailyCollector;
    int DoesKeyQualify(const NBKey& key, int32_t record) override;
};

// Reminders: entries whose advance notice reaches the view date (keys of
// the date-and-advance-notice index).
class DailyRemindersCollector : public NBDailyCollector {
public:
    using NBDailyCollector::NBDailyCollector;
    int DoesKeyQualify(const NBKey& key, int32_t record) override;
};

// The message folders of the current user.
class EmailOutgoingCollector : public NBEntryCollector {
public:
    using NBEntryCollector::NBEntryCollector;
    int DoesEmailQualify(NBEntry* entry) override;
};
class EmailReadCollector : public NBEntryCollector {
public:
    using NBEntryCollector::NBEntryCollector;
    int DoesEmailQualify(NBEntry* entry) override;
};
class EmailUnreadCollector : public NBEntryCollector {
public:
    using NBEntryCollector::NBEntryCollector;
    int DoesEmailQualify(NBEntry* entry) override;
};

// Every entry type; messages by sender or recipient. A received message's
// recipients are cut, in the image, to those who still hold it: such an
// image is marked (NBEntry::RecipientsReduced) and cannot be saved until it
// is read again.
class GlobalCollector : public NBEntryCollector {
public:
    using NBEntryCollector::NBEntryCollector;
    int DoesEmailQualify(NBEntry* entry) override;
    int DoesWhoQualify(NBEntry* entry) override;
};

// Week and month calendars: entries of the view date, never messages.
class WeekMonthCollector : public NBEntryCollector {
public:
    using NBEntryCollector::NBEntryCollector;
    int DoesEmailQualify(NBEntry* entry) override;
    int DoesKeyQualify(const NBKey& key, int32_t record) override;
};

// Open time: entries that take up time, whether the user may read them or
// not.
class NBOpentimeCollector : public NBEntryCollector {
public:
    using NBEntryCollector::NBEntryCollector;
    int DoesEntryQualify(NBEntry* entry, DisplayFailures& failures) override;
};

// Open time of one person: the open-time test, and the entry names the
// person or one of the person's groups.
class NBOpentimeBrowseCollector : public NBOpentimeCollector {
public:
    NBOpentimeBrowseCollector(short kind, int advance, int reversePriority, NBAccessMgr* access, NBDatabase* db,
                              NBIndexPageMap* pageMap, uint16_t browsedType, int16_t browsedIndex)
        : NBOpentimeCollector(kind, advance, reversePriority, access, db, pageMap), browsedType(browsedType),
          browsedIndex(browsedIndex) {}
    int DoesEntryQualify(NBEntry* entry, DisplayFailures& failures) override;
    uint16_t browsedType;
    int16_t browsedIndex;
};

// Expenses (flag byte: finished) and phone calls (flag byte: made into a
// phone call), shown by whether their flag byte is set.
class NBFlaggedCollector : public NBEntryCollector {
public:
    NBFlaggedCollector(short kind, int advance, int reversePriority, NBAccessMgr* access, NBDatabase* db,
                       NBIndexPageMap* pageMap, int showSet, int showClear)
        : NBEntryCollector(kind, advance, reversePriority, access, db, pageMap), showSet(int16_t(showSet != 0)),
          showClear(int16_t(showClear != 0)) {}
    int16_t showSet;
    int16_t showClear;

protected:
    int qualifyFlagged(NBEntry* entry, DisplayFailures& failures, short type, bool flagSet);
};
class NBExpenseCollector : public NBFlaggedCollector {
public:
    using NBFlaggedCollector::NBFlaggedCollector;
    int DoesEntryQualify(NBEntry* entry, DisplayFailures& failures) override;
};
class NBPhoneCallCollector : public NBFlaggedCollector {
public:
    using NBFlaggedCollector::NBFlaggedCollector;
    int DoesEntryQualify(NBEntry* entry, DisplayFailures& failures) override;
};
