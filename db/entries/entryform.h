// The stored form of an entry, common part: the entry types, the read flags
// that name an entry's parts, the part kinds, the 14-byte header of every
// variable part, the 8-byte part reference, and the 128-byte fixed record
// (`stEntryFixedInfo`, one record of the entry's fixed-part file ".efl").
//
// Every entry of every type is one fixed record and up to five variable
// parts (display, full text, attachments, old and new word lists), each one
// heap block of the variable-part file (".evl") or the word-list file
// (".ewl"), plus an optional link set in the entry-set store. The layouts
// are byte images: the structs below are the stored bytes, little-endian,
// with no padding (nble::LE fields), and their offsets are checked here at
// compile time. Texts are single-byte characters ended by a NUL.
//
// Fixed record (offsets):
//     0 u16 status (261 live, 2 deleted)    2 i32 recNum
//     6 u32 uniqueID.stamp                 10 i32 uniqueID.firstRecNum
//    14 u16 version (100)                  16 u32 dbID
//    20 i16 type                           22 startDateTime
//    26 u16 advanceNotice                  28 alarmDateTime
//    32 createdDateTime                    36 modifiedDateTime
//    40 u16 isRecurring                    42 i16 cycSlot (-1 none)
//    44 u16 textLength (characters + 1)    46 u16 reserved46 (32,767 new)
//    48 u16 reserved48 (25 new)            50 u8 flags, 51 u8 always 0
//    52 u16 access: bits 0-4 flags, 5-15 owner member
//    54 18 bytes per type (below)          72 cycRule (st_cyc_time)
//    76 lowerBound                         80 upperBound
//    84 i32 linkSetRec                     88, 96, 104, 112, 120: references
//       of the display, text, attachment, old-word and new-word parts
// Per-type area (54..71):
//   schedule  54 event length
//   task      54 completion date, 58 u8 priority (255 none), 59 u8 0,
//             60 work start, 64 i32 elapsed tenths of a minute
//   people    56 u32 name tie-breaker, 60 u32 company tie-breaker,
//             64 u32 postal-code tie-breaker, 68 i32 address format id
//   note      54 8-byte position in the notes list
//   call      54 i32, 58 i32, 62 u16 call status, 64 u8 incoming, 65 u8
//   expense   54 i32 amount in cents, 58 u16 count, 60 u16 second amount,
//             62 u8 expense type, 63 u8 done
// A part reference: u16 dataLength (the part image's length, header
// included), u16 storedLength (the heap block's data; 0 no block), i32
// position (the block's heap position; 0 none).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "db/storage/fixedlen.h"
#include "db/storage/lefield.h"
#include "db/storage/varlen.h"
#include "os/cvdate.h"

// ---- entry types ----

enum eEntryType : int16_t {
    eEntrySchedule = 0,
    eEntryTask = 1,
    eEntryTaskVariant = 2, // a task without behaviour of its own; never done
    eEntryPeople = 3,
    eEntryNote = 4,
    eEntryMessage = 5,
    eEntryPhoneCall = 6,
    eEntryExpense = 7,
    eEntryMultiple = 8, // "Multiple": made with the task defaults
};
constexpr int16_t kEntryTypeMax = eEntryMultiple;

// ---- read flags: the parts of an entry ----

using eEntryReadFlags = uint16_t;
namespace entryread {
constexpr eEntryReadFlags kFixed = 0x01;
constexpr eEntryReadFlags kDisplay = 0x02;
constexpr eEntryReadFlags kFullText = 0x04;
constexpr eEntryReadFlags kOldWords = 0x08;
constexpr eEntryReadFlags kNewWords = 0x10;
constexpr eEntryReadFlags kLinks = 0x20;
constexpr eEntryReadFlags kAttachments = 0x40;
// What an editor and saving work on: fixed, display, text, attachments.
constexpr eEntryReadFlags kEdit = 0x47;
} // namespace entryread

// ---- part kinds and their heap storage ----

// The kind of a variable part: in its header and as its heap block's kind.
enum eEntryPartKind : uint16_t {
    ePartDisplay = 200,
    ePartFullText = 201,
    ePartAttachments = 212,
    ePartNewWords = 301,
    ePartOldWords = 302,
};

// How every part is kept in its heap file: 16-byte unit, enciphered, never
// coded by the heap, the block kind the part kind, the owner value the
// entry's record number.
allocRecFlags EntryPartStorage(eEntryPartKind kind, int32_t recNum);

// ---- sizes and limits ----

namespace entryform {
constexpr uint16_t kFixedBytes = 128;
constexpr uint16_t kHeaderBytes = 14;
constexpr uint16_t kDisplayBytes = 3747;
// A coded display part is kept only within this many bytes.
constexpr uint16_t kDisplayCodedMax = 3711;
constexpr uint16_t kFullTextBytes = 61974;
constexpr uint16_t kWordListBytes = 61974;
constexpr uint16_t kAttachmentBytes = 8206;
// textLength: the characters of the entry text plus 1.
constexpr uint16_t kMaxTextLength = 61378;
// The display part's copy of the text: 1,023 characters and a NUL.
constexpr uint16_t kTextCopyBytes = 1024;
// The text goes to a text part of its own when textLength + 14 passes this.
constexpr uint16_t kTextInDisplayMax = 1024;
constexpr uint16_t kVersion = 100;
constexpr uint16_t kStatusLive = kFLenLive;
constexpr uint16_t kStatusDeleted = kFLenDeleted;
// Owner numbers are member numbers.
constexpr uint16_t kMaxOwner = 719;
// Slots of the recurring-entry table.
constexpr int16_t kMaxCycSlot = 2518;
// Recurrence flag values that pass the checks.
constexpr uint16_t kMaxIsRecurring = 512;
// New-entry values of the two reserved words.
constexpr uint16_t kNewReserved46 = 32767;
constexpr uint16_t kNewReserved48 = 25;
// Rule kind of an entry without recurrence.
constexpr unsigned kOneTimeRule = 5;
} // namespace entryform

// ---- fixed-record flags and access ----

namespace entryflag {
constexpr uint8_t kOpen = 0x01;         // open item (schedule, message, call)
constexpr uint8_t kDone = 0x02;         // a completed task
constexpr uint8_t kElapsed = 0x04;      // the task keeps its elapsed time
constexpr uint8_t kIndexing = 0x08;     // the word indexer is at work on it
constexpr uint8_t kUrgent = 0x10;       // an urgent message
constexpr uint8_t kNoMemberCheck = 0x20; // made in a database without membership checking
constexpr uint8_t kModifiersDelete = 0x40; // who may modify may delete
constexpr uint8_t kDeleted = 0x80;      // kept until its old words are unindexed
} // namespace entryflag

namespace entryaccess {
constexpr uint16_t kEveryoneReads = 0x01;
constexpr uint16_t kEveryoneModifies = 0x02;
constexpr uint16_t kReadersRestricted = 0x04;
constexpr uint16_t kModifiersRestricted = 0x08;
constexpr uint16_t kNewEntry = 0x10;
constexpr uint16_t kFlagBits = 0x1F;
constexpr unsigned kOwnerShift = 5;
} // namespace entryaccess

// ---- common pieces ----

// An entry's identity across databases and copies.
struct stUniqueEntryID {
    // bits 19-31 day of month at creation minus 1, bits 0-18 the low bits
    // of the millisecond clock.
    nble::LE<uint32_t> stamp;
    // The record number under which the entry was first saved (0 new).
    nble::LE<int32_t> firstRecNum;
};
static_assert(sizeof(stUniqueEntryID) == 8);

// The first 14 bytes of every variable part: the fixed record's bytes 2..15
// with the version replaced by the part kind.
struct stEntryPartHeader {
    nble::LE<int32_t> recNum;
    stUniqueEntryID uniqueID;
    nble::LE<uint16_t> kind;
};
static_assert(sizeof(stEntryPartHeader) == entryform::kHeaderBytes);
static_assert(offsetof(stEntryPartHeader, uniqueID) == 4 && offsetof(stEntryPartHeader, kind) == 12);

// Where a part lies in its heap file.
struct stPartRef {
    nble::LE<uint16_t> dataLength;   // the part image's length, header included
    nble::LE<uint16_t> storedLength; // the heap block's data length; 0 no block
    nble::LE<int32_t> position;      // the block's heap position; 0 none

    bool Stored() const { return storedLength != 0 && position != 0; }
    void Clear() { std::memset(this, 0, sizeof *this); }
};
static_assert(sizeof(stPartRef) == 8);

// ---- the per-type area of the fixed record (bytes 54..71) ----

struct stSchedFixed {
    // Bit 0 set: a length in minutes in bits 1-15; clear with a value of 2
    // or more: the entry runs over several days and ends on upperBound.
    nble::LEEventLen eventLen;
    unsigned char unused[16];
};
struct stTaskFixed {
    nble::LEDateTime completion; // a date exactly when the task is done
    uint8_t priority;            // 0..100, 255 none
    uint8_t zero;                // always 0
    nble::LEDateTime workStart;  // from which the elapsed time runs
    nble::LE<int32_t> elapsed;   // tenths of a minute
    unsigned char unused[4];
};
struct stPeopleFixed {
    unsigned char unused[2];
    nble::LE<uint32_t> nameTie;    // tie-breaker of the name and follow-up keys
    nble::LE<uint32_t> companyTie; // of the company key
    nble::LE<uint32_t> zipTie;     // of the postal-code key
    nble::LE<int32_t> addressFormat;
};
struct stNoteFixed {
    unsigned char position[8]; // place in the notes list (its index key)
    unsigned char unused[10];
};
struct stCallFixed {
    nble::LE<int32_t> value54;
    nble::LE<int32_t> value58;
    nble::LE<uint16_t> callStatus; // index into the call statuses, 0..7
    uint8_t incoming;              // 1 an incoming call
    uint8_t value65;
    unsigned char unused[6];
};
struct stExpenseFixed {
    nble::LE<int32_t> amount;   // cents
    nble::LE<uint16_t> count;   // a count entered as digits
    nble::LE<uint16_t> amount2; // a second amount in cents
    uint8_t expenseType;        // index into the expense types, 0..15
    uint8_t done;               // 1 when finished
    unsigned char unused[8];
};
union uEntryPerTypeFixed {
    unsigned char bytes[18];
    stSchedFixed sched;
    stTaskFixed task;
    stPeopleFixed people;
    stNoteFixed note;
    stCallFixed call;
    stExpenseFixed expense;
};
static_assert(sizeof(stSchedFixed) == 18 && sizeof(stTaskFixed) == 18 && sizeof(stPeopleFixed) == 18 &&
              sizeof(stNoteFixed) == 18 && sizeof(stCallFixed) == 18 && sizeof(stExpenseFixed) == 18 &&
              sizeof(uEntryPerTypeFixed) == 18);

// ---- the fixed record ----

struct stEntryFixedInfo {
    nble::LE<uint16_t> status;
    nble::LE<int32_t> recNum;
    stUniqueEntryID uniqueID;
    nble::LE<uint16_t> version;
    nble::LE<uint32_t> dbID;
    nble::LE<int16_t> type;
    nble::LEDateTime startDateTime;
    nble::LE<uint16_t> advanceNotice; // bits 0-1 unit (days, weeks, months, years), 2-15 count
    nble::LEDateTime alarmDateTime;
    nble::LEDateTime createdDateTime;
    nble::LEDateTime modifiedDateTime;
    nble::LE<uint16_t> isRecurring;
    nble::LE<int16_t> cycSlot;
    nble::LE<uint16_t> textLength;
    nble::LE<uint16_t> reserved46;
    nble::LE<uint16_t> reserved48;
    uint8_t flags;
    uint8_t reserved51;
    nble::LE<uint16_t> access;
    uEntryPerTypeFixed perType;
    nble::LECycTime cycRule;
    nble::LEDateTime lowerBound;
    nble::LEDateTime upperBound;
    nble::LE<int32_t> linkSetRec;
    stPartRef displayRef;
    stPartRef textRef;
    stPartRef attachRef;
    stPartRef oldWordsRef;
    stPartRef newWordsRef;

    void Clear() { std::memset(this, 0, sizeof *this); }
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this); }
    const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(this); }

    uint16_t Owner() const { return uint16_t(access >> entryaccess::kOwnerShift); }
    // Keeps the five access flags; the owner takes the other 11 bits.
    void SetOwner(uint16_t member) {
        access = uint16_t((access & entryaccess::kFlagBits) | (member << entryaccess::kOwnerShift));
    }
    bool IsRecurring() const { return isRecurring != 0; }
    // The reference of the part of one read flag (display, full text,
    // attachments, old or new words); null for any other flag.
    stPartRef* Ref(eEntryReadFlags part);
    const stPartRef* Ref(eEntryReadFlags part) const;
    // As an entry that has no stored parts yet: every part reference
    // cleared, the display part at its full length.
    void ClearPartRefs() {
        displayRef.Clear();
        textRef.Clear();
        attachRef.Clear();
        oldWordsRef.Clear();
        newWordsRef.Clear();
        displayRef.dataLength = entryform::kDisplayBytes;
    }
    // The header a variable part of this entry carries.
    stEntryPartHeader PartHeader(eEntryPartKind kind) const;
};
static_assert(sizeof(stEntryFixedInfo) == entryform::kFixedBytes);
static_assert(offsetof(stEntryFixedInfo, recNum) == 2 && offsetof(stEntryFixedInfo, uniqueID) == 6 &&
              offsetof(stEntryFixedInfo, version) == 14 && offsetof(stEntryFixedInfo, dbID) == 16 &&
              offsetof(stEntryFixedInfo, type) == 20 && offsetof(stEntryFixedInfo, startDateTime) == 22 &&
              offsetof(stEntryFixedInfo, advanceNotice) == 26 && offsetof(stEntryFixedInfo, alarmDateTime) == 28 &&
              offsetof(stEntryFixedInfo, createdDateTime) == 32 &&
              offsetof(stEntryFixedInfo, modifiedDateTime) == 36 && offsetof(stEntryFixedInfo, isRecurring) == 40 &&
              offsetof(stEntryFixedInfo, cycSlot) == 42 && offsetof(stEntryFixedInfo, textLength) == 44 &&
              offsetof(stEntryFixedInfo, reserved46) == 46 && offsetof(stEntryFixedInfo, reserved48) == 48 &&
              offsetof(stEntryFixedInfo, flags) == 50 && offsetof(stEntryFixedInfo, reserved51) == 51 &&
              offsetof(stEntryFixedInfo, access) == 52 && offsetof(stEntryFixedInfo, perType) == 54 &&
              offsetof(stEntryFixedInfo, cycRule) == 72 && offsetof(stEntryFixedInfo, lowerBound) == 76 &&
              offsetof(stEntryFixedInfo, upperBound) == 80 && offsetof(stEntryFixedInfo, linkSetRec) == 84 &&
              offsetof(stEntryFixedInfo, displayRef) == 88 && offsetof(stEntryFixedInfo, textRef) == 96 &&
              offsetof(stEntryFixedInfo, attachRef) == 104 && offsetof(stEntryFixedInfo, oldWordsRef) == 112 &&
              offsetof(stEntryFixedInfo, newWordsRef) == 120);
static_assert(offsetof(stEntryFixedInfo, perType.task.priority) == 58 &&
              offsetof(stEntryFixedInfo, perType.task.workStart) == 60 &&
              offsetof(stEntryFixedInfo, perType.task.elapsed) == 64 &&
              offsetof(stEntryFixedInfo, perType.people.nameTie) == 56 &&
              offsetof(stEntryFixedInfo, perType.people.addressFormat) == 68 &&
              offsetof(stEntryFixedInfo, perType.call.callStatus) == 62 &&
              offsetof(stEntryFixedInfo, perType.call.incoming) == 64 &&
              offsetof(stEntryFixedInfo, perType.expense.expenseType) == 62 &&
              offsetof(stEntryFixedInfo, perType.expense.done) == 63);
static_assert(std::is_trivially_copyable_v<stEntryFixedInfo> && std::is_standard_layout_v<stEntryFixedInfo>);

// ---- dates ----

// A stored date-time is valid when it holds no date (high word below 16) or
// a year of 1753..2099 and a month of 1..12.
bool EntryDateValid(un_date_time d);
// The high word holds a date (16 or more).
constexpr bool EntryHasDate(un_date_time d) { return (d.value >> 16) >= 16; }

// ---- texts of fixed width ----

// Copies at most N - 1 characters of text into field (N bytes), the rest of
// the field zero; null copies nothing but zeros.
void EntrySetText(char* field, unsigned width, const char* text);
template <size_t N>
void EntrySetText(char (&field)[N], const char* text) {
    EntrySetText(field, unsigned(N), text);
}
// The text of a field of `width` bytes, ended by its NUL or by the field's
// end, cut to fit out (size bytes, at least 1) and terminated.
void EntryGetText(const char* field, unsigned width, char* out, unsigned size);
template <size_t N>
void EntryGetText(const char (&field)[N], char* out, unsigned size) {
    EntryGetText(field, unsigned(N), out, size);
}
// The length of a field's text: up to its NUL, at most the field's width.
unsigned EntryTextLength(const char* field, unsigned width);
