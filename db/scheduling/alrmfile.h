// The alarm file: one shared file beside the database (its name with the
// extension ".alr") holding every user's list of alarms. Each alarm record
// says that an entry rings at a date and time; every record is in exactly one
// list, a user's alarm list or the free list.
//
// File layout (little-endian):
//      0  i32 first free alarm record, -1 when none
//      4  720 user headers of 12 bytes, user u at 4 + 12 * u:
//           0 next ring date-time of the user (2099-12-31 minute 1440: none)
//           4 i32 record of the alarm that rings next (-1 none)
//           8 i32 first alarm of the user's list (-1 empty)
//   8644  alarm records of 127 bytes, record r at 8644 + 127 * r:
//           0 i32 next record of its list (-1 at the end)
//           4 i32 previous record (-1 at the head)
//           8 ring date-time          12 rule (st_cyc_time; alarm state in
//          16 upper bound of the          bits 8-10 of word 0, kind 5 marks
//             recurring entry (0 else)    a one-time alarm)
//          20 i32 record of the entry   24 initial ring date-time
//          28 a name of up to 12 characters and a zero byte
//          41 86 bytes of zero-terminated alarm text, scrambled (Encipher)
//
// Lists are doubly linked and grow at the head (newest first). The next links
// are what a list is; a previous link can be stale after a workstation died in
// the middle of a change, so the links are kept but never relied on.
//
// Locks: logical record 0 guards the file header and the free list, logical
// record u + 1 the header and the list of user u. Logical record k is the
// exclusive lock (767 bytes) at 0x7FFFFFFF - 768 * (k + 1). An operation holds
// at most one user record and, inside it, record 0 for the moment of an
// allocation or a free; what was written is synced before a record is let go.
#pragma once
#include <cstdint>

#include "os/cvdate.h"
#include "os/cverror.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"

// States of an alarm (bits 8-10 of the rule's first word).
enum eAlarmState : uint16_t {
    eAlarmUrgentMail = 2, // rings at once, never moves
    eAlarmPending = 3,
    eAlarmSnoozed = 4,
    eAlarmEnded = 5, // waiting to be moved to the entry's next valid occurrence
};

// The rule kind that marks a one-time alarm.
constexpr unsigned kAlarmOneTimeKind = 5;

// The file header: the head of the free list.
struct stAlarmFileHeader {
    static constexpr unsigned kSize = 4;
    int32_t firstFree = -1;

    void Encode(unsigned char out[kSize]) const;
    static stAlarmFileHeader Decode(const unsigned char in[kSize]);
};

// One user's header.
struct stAlarmFileUserHeader {
    static constexpr unsigned kSize = 12;
    un_date_time nextRing = un_date_time(0x833CFDA0); // 2099-12-31 minute 1440: none
    int32_t nextAlarm = -1;
    int32_t firstAlarm = -1;

    void Encode(unsigned char out[kSize]) const;
    static stAlarmFileUserHeader Decode(const unsigned char in[kSize]);
};

// One alarm record.
struct stAlarmFileEntry {
    static constexpr unsigned kSize = 127;
    static constexpr unsigned kNameSize = 13;
    static constexpr unsigned kTextSize = 86;

    int32_t next = -1;
    int32_t prev = -1;
    un_date_time ring;
    st_cyc_time rule;
    un_date_time upperBound;
    int32_t entry = 0;
    un_date_time initialRing;
    unsigned char name[kNameSize] = {};
    unsigned char text[kTextSize] = {}; // as stored: scrambled

    void Encode(unsigned char out[kSize]) const;
    static stAlarmFileEntry Decode(const unsigned char in[kSize]);

    unsigned State() const { return (rule.word0 >> 8) & 7u; }
    void SetState(unsigned state) {
        rule.word0 = static_cast<uint16_t>((rule.word0 & ~0x0700u) | ((state & 7u) << 8));
    }
    bool IsOneTime() const { return rule.Kind() == kAlarmOneTimeKind; }
};

class CVAlarmFile : public CVFile {
public:
    static constexpr short kUsers = 720;
    static constexpr int64_t kUserHeadersAt = stAlarmFileHeader::kSize;
    static constexpr int64_t kRecordsAt = kUserHeadersAt + int64_t{kUsers} * stAlarmFileUserHeader::kSize;
    static_assert(kRecordsAt == 8644);

    // The spec of the database; the file is the same path with ".alr".
    explicit CVAlarmFile(const CVFileSpec& database);
    // Closes the file (a logical record still held is traced first).
    ~CVAlarmFile() override;

    // Every operation opens the file on first use (read-write, deny none).
    // user is a user number 0..719 (215 otherwise); entry an entry's record
    // number. On a database without an alarm file AddAlarm makes one; delete,
    // end, new ring time and purge succeed doing nothing; the fetches and
    // SnoozeAlarm give 104; Rescan gives 104 with next = no ring.

    // Puts a copy of the alarm at the head of the user's list. *nextChanged
    // (may be null) becomes 1 when the alarm rings not before now and earlier
    // than the user's next ring, which then becomes the alarm's ring.
    // once: only when the list holds no alarm of the same entry in the same
    // state yet (else nothing changes): an alarm that may have been added
    // already (by a workstation that died) is made again.
    CVError AddAlarm(short user, const stAlarmFileEntry* alarm, int* nextChanged, bool once = false);
    // Removes the user's alarm of the entry; none is not a failure.
    CVError DeleteAlarm(short user, int32_t entry);
    // Removes every alarm of the user; the next ring fields stay as they were.
    CVError DeleteUser(short user);
    // The user has dealt with a ringing alarm: an urgent-mail or one-time
    // alarm, one ended for good, or one whose rule has no occurrence after the
    // ring date up to the entry's upper bound, is removed; any other moves to
    // the next occurrence (the minute of its initial ring) in state ended.
    // quarterStart (month * 100 + day) places quarterly rules. None found: 0.
    CVError EndAlarm(short user, int32_t entry, int endForGood, short quarterStart);
    // The alarm rings again the given minutes from now (0 or more; minutes
    // carry into days, minute 1440 ends a day); snoozed unless urgent mail.
    // None found: 0.
    CVError SnoozeAlarm(short user, int32_t entry, short minutes);
    // The alarm rings at `ring`, pending. None found: 0.
    CVError SetNewRingDateTime(short user, int32_t entry, const un_date_time& ring);

    // The user's alarm of the entry; 104 when none.
    CVError FetchAlarm(short user, int32_t entry, stAlarmFileEntry* out);
    // The first alarm of the user's list in state ended; 104 when none.
    CVError FetchUncertainAlarm(short user, stAlarmFileEntry* out);
    // The alarm the user header names as ringing next; 104 when it names none
    // or a record no longer in the user's list, 213 when it names a record
    // outside the file.
    CVError GetNextRingInfo(short user, stAlarmFileEntry* out);

    // Every alarm ringing before `limit`: a one-time alarm is removed, any
    // other gets today's date with the minute of its initial ring, ended.
    CVError PurgeAlarmsBeforeDateTime(short user, const un_date_time& limit);
    // Finds the user's earliest alarm still to ring (urgent mail counts as
    // now; pending, snoozed and ended ones count when less than a day old)
    // and stores it as the user's next ring; *next (may be null) gets it,
    // 2099-12-31 minute 1440 when none counts.
    CVError Rescan(short user, un_date_time* next);

    // Where things are in the file and in its lock space.
    static int64_t userHeaderOffset(short user) {
        return kUserHeadersAt + int64_t{user} * stAlarmFileUserHeader::kSize;
    }
    static int64_t alarmEntryOffset(int32_t record) {
        return kRecordsAt + int64_t{record} * stAlarmFileEntry::kSize;
    }
    static int64_t logicalRecordLock(short k) { return 0x7FFFFFFF - int64_t{768} * (k + 1); }

    const CVFileSpec& FileSpec() const { return spec_; }
    bool HeaderLockHeld() const { return headerLock_ != 0; }
    // The user whose logical record is held, -1 none.
    short UserLockHeld() const { return userLock_; }

protected:
    // Which list a change works on: the free list or user's list, and the
    // header in memory that holds its head.
    struct ListRef {
        short user = -1; // -1: the free list
        stAlarmFileHeader* file = nullptr;
        stAlarmFileUserHeader* users = nullptr;
        int32_t& head() const { return users ? users->firstAlarm : file->firstFree; }
    };

    // Opens the file when it is not open; with create, makes it when it is
    // missing. *missing is set when it does not exist (and was not made).
    CVError openAlarmFile(bool create, bool* missing);
    CVError createAlarmFile();

    CVError allocAlarmEntry(int32_t* record);
    CVError freeAlarmEntry(int32_t record);
    // Puts record at the head of the list: the record (whole, or only its
    // links when alarm is null) first, then the head, then the old head's
    // previous link. *headWritten (may be null) tells whether the head was
    // written, or tried: from then on the record may be in the list.
    CVError insertAlarmEntryIntoList(const ListRef& list, int32_t record, stAlarmFileEntry* alarm,
                                     bool* headWritten);
    // Takes the head record off the list; 104 when empty.
    CVError removeAlarmEntryFromList(const ListRef& list, int32_t* record,
                                     stAlarmFileEntry* alarm);
    // Takes the record (read into alarm) out of the user's list and frees it.
    // pred is the record before it as a walk of the next links found it (-1
    // for the head): previous links are never trusted for this, since one
    // may name a record a dead workstation left in no list.
    CVError unThreadAlarmEntry(short user, stAlarmFileUserHeader* header, int32_t record,
                               stAlarmFileEntry* alarm, int32_t pred);
    // Walks a list from first for the alarm of the entry; 104 when none.
    // *pred (may be null) gets the record before it, -1 for the head.
    CVError findAlarmEntry(int32_t first, int32_t entry, int32_t* record, stAlarmFileEntry* alarm,
                           int32_t* pred);
    bool isValidAlarmDateTime(const un_date_time* ring);
    // Of the list from first, the alarm that rings first as Rescan counts
    // them: its ring and record (2099-12-31 minute 1440 and -1 when none
    // counts). *found (may be null) tells whether record lookFor is in the
    // list. The code of a record that cannot be read, with what was found
    // before it.
    CVError firstRing(int32_t first, un_date_time* ring, int32_t* record, int32_t lookFor = -1,
                      bool* found = nullptr);
    // Takes (lock 1) or lets go (lock 0) logical record k; letting go syncs
    // what was written under it first.
    CVError lockLogicalRecord(short k, int lock);

    CVError readFileHeader(stAlarmFileHeader* header);
    CVError writeFileHeader(const stAlarmFileHeader& header);
    CVError readUserHeader(short user, stAlarmFileUserHeader* header);
    CVError writeUserHeader(short user, const stAlarmFileUserHeader& header);
    CVError readAlarmEntry(int32_t record, stAlarmFileEntry* alarm);
    CVError writeAlarmEntry(int32_t record, const stAlarmFileEntry& alarm);
    // Writes one link field (offset 0 next, 4 previous) of a record.
    CVError writeLink(int32_t record, unsigned field, int32_t value);

private:
    // Whole alarm records in the file as it stands now.
    int32_t recordCount() const;
    // 0 for -1 or a record inside the file, 213 for anything else.
    CVError checkLink(int32_t record) const;
    CVError readAt(int64_t offset, void* buf, unsigned short n);
    CVError writeAt(int64_t offset, const void* buf, unsigned short n);
    CVError writeListHead(const ListRef& list);
    // Runs work with user's logical record held and its header read, and lets
    // the record go whatever happened.
    template <class Work>
    CVError withUser(short user, Work&& work);
    // One operation on user's list: 215 for a bad user; opens the file (makes
    // it with create), answers whenMissing when there is none, else withUser.
    template <class Work>
    CVError operate(short user, bool create, CVError whenMissing, Work&& work);
    // One operation on the user's alarm of the entry: none found is 0 (noted
    // with 206 when traceNone), else work(header, record, alarm, pred).
    template <class Work>
    CVError onAlarm(short user, int32_t entry, CVError whenMissing, bool traceNone, Work&& work);
    // Visits the records of a list from first, head first, until visit
    // answers true (then 0); 104 at the end of the list, 208 when it runs in
    // a circle, or the code of a record that cannot be read.
    template <class Visit>
    CVError walkList(int32_t first, Visit&& visit);

    CVFileSpec spec_;
    int8_t headerLock_ = 0;
    short userLock_ = -1;
};
