/*
 * Tests the parts of an entry against the rules of the record format and returns the code of the
 * first broken rule, or 0 when none is broken. The fixed part comes first in use, since the
 * display and full text checks compare their texts with the length it holds. Later tests lean on
 * earlier ones, so the order of the steps decides both the code returned and what may be assumed.
 */
#include "db/entries/entrycheck.h"

using namespace entrycheck;

namespace {

constexpr unsigned kMaxRuleKind = 5;
// Accepted although it is above the highest priority; 101 to 254 are refused.
constexpr uint8_t kNoPriority = 255;
constexpr uint8_t kMaxPriority = 100;

// Ties a part to its record, so a part of another entry or of another kind is refused.
bool headerOf(const stEntryPartHeader& h, int32_t recNum, eEntryPartKind kind) {
    return h.recNum == recNum && h.kind == kind;
}

} // namespace

// Without a table the slot, its rule and the dates of a series are not tested here;
// CheckEntrySeries tests the rule kind and bounds from the entry alone.
short CheckEntryFixedInfo(const stEntryFixedInfo& f, int32_t recNum, const CVEntryCheckTable* table) {
    if (f.recNum != recNum || f.version != entryform::kVersion) return kRecord;
    const int16_t type = f.type;
    if (type < 0 || type > kEntryTypeMax) return kType;
    if (f.isRecurring > entryform::kMaxIsRecurring) return kRecurring;
    const bool recurring = f.IsRecurring();
    const bool isTask = type == eEntryTask;
    const diskInfo* slot = nullptr;
    if (recurring && table) {
        const int16_t n = f.cycSlot;
        // Only a slot of the table can be looked up.
        if (n < 0 || n > entryform::kMaxCycSlot || !(slot = table->CheckSlot(n))) return kSlot;
        if (slot->RuleKind() > kMaxRuleKind) return kSlotRule;
        const st_cyc_time rule = slot->Rule(), own = f.cycRule;
        if (rule.word0 != own.word0 || rule.word1 != own.word1) return kRuleDiffers;
    }
    const un_date_time lower = f.lowerBound, upper = f.upperBound;
    // Equal bounds pass.
    if (recurring && upper.value < lower.value) return kBounds;
    if (!recurring && f.cycSlot != -1) return kSlotNotRecurring;
    if (!recurring && EntryHasDate(lower)) return kLowerNotRecurring;
    const bool done = (f.flags & entryflag::kDone) != 0;
    const stTaskFixed& task = f.perType.task;
    if (isTask) {
        // The done bit and the completion date must go together: either one without the other is
        // an error.
        const bool dated = EntryHasDate(task.completion);
        if (done && !dated) return kDoneUndated;
        if (!done && dated) return kUndoneDated;
        if (task.priority != kNoPriority && task.priority > kMaxPriority) return kPriority;
        if (task.zero != 0) return kTaskByte59;
    } else {
        if (done) return kDoneNonTask;
        if (f.flags & entryflag::kElapsed) return kElapsedNonTask;
    }
    if (type != eEntryMessage && (f.flags & entryflag::kUrgent)) return kUrgentNonMessage;
    if (f.reserved51 != 0) return kByte51;
    if (f.Owner() > entryform::kMaxOwner) return kOwner;
    // The length counts the NUL, so an empty text has 1 and 0 is never valid.
    if (f.textLength == 0 || f.textLength > entryform::kMaxTextLength) return kTextLength;
    if (f.reserved46 == 0 || f.reserved48 == 0) return kReserved;
    // The display part must have stored bytes, while the text and attachment parts below may have
    // none.
    if (f.displayRef.storedLength == 0 || f.displayRef.storedLength > entryform::kDisplayBytes) return kDisplayStored;
    if (f.textRef.storedLength > entryform::kFullTextBytes) return kTextStored;
    if (f.attachRef.storedLength > entryform::kAttachmentBytes) return kAttachStored;
    // A series is dated by its slot's occurrence and its bounds, a single entry by its own start.
    if (recurring && slot) {
        if (!EntryDateValid(slot->Occurrence()) || !EntryDateValid(lower) || !EntryDateValid(upper)) return kDate;
    } else if (!recurring && !EntryDateValid(f.startDateTime)) {
        return kDate;
    }
    if (!EntryDateValid(f.alarmDateTime) || !EntryDateValid(f.createdDateTime) ||
        !EntryDateValid(f.modifiedDateTime))
        return kDate;
    // A task that is not done has no completion date by now, so there is none to test.
    if (isTask && ((done && !EntryDateValid(task.completion)) || !EntryDateValid(task.workStart))) return kDate;
    return 0;
}

short CheckEntrySeries(const stEntryFixedInfo& f) {
    if (!f.IsRecurring()) return 0;
    // The slot takes the entry's rule.
    if (st_cyc_time(f.cycRule).Kind() > kMaxRuleKind) return kSlotRule;
    return EntryDateValid(f.lowerBound) && EntryDateValid(f.upperBound) ? 0 : kDate;
}

short CheckEntryDisplayInfo(const stEntryDisplayInfo& d, const stEntryFixedInfo& f, int32_t recNum) {
    if (!headerOf(d.header, recNum, ePartDisplay)) return kDisplayHeader;
    const unsigned length = f.textLength;
    // A text of 4 characters needs a length of 5. Longer texts than the display limit are left to
    // CheckEntryFullText, whose condition is the exact opposite.
    if (length <= entryform::kTextInDisplayMax && EntryTextLength(d.text, sizeof d.text) + 1 != length)
        return kDisplayText;
    return 0;
}

short CheckEntryFullText(const stEntryFullTextInfo& t, const stEntryFixedInfo& f, int32_t recNum) {
    if (!headerOf(t.header, recNum, ePartFullText)) return kTextHeader;
    const unsigned length = f.textLength;
    if (length > entryform::kTextInDisplayMax && EntryTextLength(t.text, sizeof t.text) + 1 != length)
        return kTextText;
    return 0;
}

short CheckEntryAttachments(const stEntryAttachmentInfo& a, int32_t recNum) {
    return headerOf(a.header, recNum, ePartAttachments) ? 0 : kAttachHeader;
}
