// The request a caller hands to NBEntry::Delete: 16-bit words, in this
// order (words 2 to 4 are not read).
#pragma once
#include <cstdint>

struct NBDeleteRequest {
    // In: a recurring entry goes as a whole without asking. Out: the answer
    // of the question (0 one occurrence, else it and the later ones).
    int16_t wholeSeries = 0;
    // 0: only the current member's copy goes (always so for messages).
    int16_t removeEntry = 0;
    int16_t word2 = 0;
    int16_t word3 = 0;
    int16_t word4 = 0;
    // Out: 1 when the member's sent, read or unread message sets changed.
    int16_t mailSetsChanged = 0;
    // Messages: act for the owner, mark it an open item and take it out of
    // the set of closed items.
    int16_t finishMessage = 0;
    // 0: a person or a note is finished instead of deleted.
    int16_t deleteNotFinish = 0;
};
static_assert(sizeof(NBDeleteRequest) == 16);

class NBDatabase;
class NBEntry;
struct stEntryFixedInfo;

// Notes in the journal of the operation in flight the alarms of the
// entry's users as they are, before they change (nothing when no section
// records).
int16_t NBJournalAlarms(NBEntry& e);

// Touches the entry as it is stored (its last-modified date and key): the
// end of a hole in a series, and what finishes one whose workstation died
// after the hole was made. The record's update lock may be held by the
// caller (it stays held).
int16_t NBTouchStoredEntry(NBDatabase& db, int32_t record);

// Puts back (link) or takes out again a link between `record` and `other`
// that a delete of `record` took out, on both sides that are still live
// entries: what a delete taken back, or found done, after a death needs.
// The record's update lock may be held by the caller (it stays held);
// other's is taken for its write. otherID (0: not known): the identity of
// the entry the link was taken out of (NBEntryIdentity); a link is put back
// only while other's record still holds that entry (one that another took
// since is left alone, and record names it only if it names record).
int16_t NBRelink(NBDatabase& db, int32_t record, int32_t other, bool link, uint64_t otherID = 0);
// Brings the two sides of a link that LinkEntries changed in line after a
// death: when they agree (both name each other, or neither) they stay, as
// an operation that never returned may end either way; when they do not,
// both go back to `was` (a's link to b before the operation). back: the
// link goes with an operation it ended inside, taken back: both sides are
// put back to `was` whatever they hold. A side that holds no entry is not
// named by the other, nor is one that holds an entry other than the one
// linked (aID, bID: their identities, 0 not known), which is left alone
// (unless it names the other side back). The caller may hold either's
// update lock (kept).
int16_t NBSettleLink(NBDatabase& db, int32_t a, int32_t b, bool was, bool back, uint64_t aID = 0, uint64_t bID = 0);
// What tells one entry from another that takes its record later: its
// creation stamp (day and millisecond clock) and its creation date and time,
// 8 bytes as one number.
uint64_t NBEntryIdentity(const stEntryFixedInfo& fixed);
