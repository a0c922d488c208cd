// The integrity checks of an entry's stored parts: every read of an entry
// runs them before the entry is used. Each returns 0 or the number of the
// first rule the part breaks.
//
// Fixed part, in this order:
//   281 recNum is not the record read, or version is not 100
//   284 type outside 0..8
//   287 isRecurring above 512
//   298 recurring, checked against the table, and cycSlot is no slot of it
//       (outside 0..2518, or a slot the table does not hold)
//   302 ... the slot's rule kind above 5
//   306 ... the slot's rule differs from cycRule
//   314 recurring and upperBound before lowerBound
//   324 not recurring and cycSlot other than -1
//   327 not recurring and lowerBound holds a date
//   344 a task marked done without a completion date
//   348 a task not done with a completion date
//   353 a task priority neither 255 nor at most 100
//   356 a task's byte 59 not 0
//   362 a non-task marked done          364 a non-task keeping elapsed time
//   369 a non-message marked urgent      373 byte 51 not 0
//   376 an owner that is no member (above 719)
//   379 textLength 0 or above 61,378     382 reserved46 or reserved48 0
//   386 display storedLength 0 or above 3,747
//   389 text storedLength above 61,974   392 attachment storedLength above 8,206
//   401 a date that is not valid: for a recurring entry checked against the
//       table its slot's occurrence and both bounds, for one that does not
//       recur its start; then alarm, created and modified; for a task its
//       completion date when done and its work start
// Display part: 431 header of another record or kind; 435 with textLength
// at most 1,024, a text copy of another length than textLength - 1. Full
// text: 464 header; 468 with textLength above 1,024, a text of another
// length than textLength - 1. Attachments: 497 header.
#pragma once
#include <cstdint>

#include "db/entries/entrydisplay.h"
#include "db/entries/entryform.h"
#include "db/entries/entryparts.h"
#include "db/scheduling/cycslot.h"

// The recurring-entry table as the fixed-part checks see it.
class CVEntryCheckTable {
public:
    virtual ~CVEntryCheckTable() = default;
    // The slot of that number, null when the table holds none.
    virtual const diskInfo* CheckSlot(short slot) const = 0;
};

namespace entrycheck {
constexpr short kRecord = 281, kType = 284, kRecurring = 287, kSlot = 298, kSlotRule = 302, kRuleDiffers = 306,
                kBounds = 314, kSlotNotRecurring = 324, kLowerNotRecurring = 327, kDoneUndated = 344,
                kUndoneDated = 348, kPriority = 353, kTaskByte59 = 356, kDoneNonTask = 362, kElapsedNonTask = 364,
                kUrgentNonMessage = 369, kByte51 = 373, kOwner = 376, kTextLength = 379, kReserved = 382,
                kDisplayStored = 386, kTextStored = 389, kAttachStored = 392, kDate = 401, kDisplayHeader = 431,
                kDisplayText = 435, kTextHeader = 464, kTextText = 468, kAttachHeader = 497;
} // namespace entrycheck

// The fixed part of record recNum; table null: not checked against the
// recurring-entry table.
short CheckEntryFixedInfo(const stEntryFixedInfo& fixed, int32_t recNum, const CVEntryCheckTable* table);
// What the table check adds for a recurring entry's own fields, for a check
// made before its slot is in the table (a save's last check, an import's):
// the rule's kind one a slot may hold (302), both bounds valid dates (401),
// as a read will find them.
short CheckEntrySeries(const stEntryFixedInfo& fixed);
short CheckEntryDisplayInfo(const stEntryDisplayInfo& display, const stEntryFixedInfo& fixed, int32_t recNum);
short CheckEntryFullText(const stEntryFullTextInfo& text, const stEntryFixedInfo& fixed, int32_t recNum);
short CheckEntryAttachments(const stEntryAttachmentInfo& attachments, int32_t recNum);
