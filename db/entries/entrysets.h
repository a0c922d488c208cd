// The entry sets an entry belongs to, brought up to date when the entry is
// saved or deleted. Views and searches find entries through stored sets as
// much as through indexes: every who and category item, every reader and
// modifier, every member's mail boxes and a range of fixed properties have
// a set of entry record numbers. The update works from the difference
// between the entry as it is now and as it was (a new entry has no previous
// copy; a deleted one has no current one).
//
// Sets named by item-to-set tables (general records; 4-byte set record
// numbers, -1 or 0 for an item without a set), by the bit strings of the
// display part:
//   who bits: personal names and groups (the owner's tables, user record
//   fields 542, 546), shared names and groups (records 7, 8); category
//   bits: personal (fields 550, 554), shared (records 5, 6); readers and
//   reader groups (records 9, 10); modifiers and their groups (11, 12);
//   mail-to members: the unread messages addressed to each member (19);
//   read bits with the holding bits: the messages each member has read and
//   still holds (20). Record 21 holds each member's sent messages.
// Fixed sets (entry-set records 1..44): 1 everybody reads, 2 everybody
// modifies, 3 no shared category, 4 messages, 5 open schedule entries,
// messages and calls, 6 people with a labelled field, 7/8 incoming or
// other calls, 9 + n calls of status n (0..7), 17 + t entries of type t
// (0..7), 25 + n expenses of type n (0..15), 41/42 finished or open
// expenses, 43 people with a number kept as text, 44 people with a second
// postal code. The current member's user record names a set of its own
// entries with personal categories (field 502) and two sets every entry it
// saves joins (506, 514).
//
// Set record numbers and member numbers read from disk are checked before
// they are used: a table entry that cannot be a set record, or an owner or a
// status outside its range, gives 208 and changes nothing more. Each set is
// read under its update lock and written at once (only when the entry's
// membership changes). A journal, when given, records every membership
// changed, so that a save that fails afterwards can put them back.
#pragma once
#include <cstdint>
#include <vector>

#include "db/entries/entrydisplay.h"
#include "db/entries/entryform.h"
#include "db/storage/entryset.h"
#include "os/cverror.h"

class NBDatabase;

namespace entrysets {
// The fixed sets.
constexpr int32_t kEveryoneReads = 1;
constexpr int32_t kEveryoneModifies = 2;
constexpr int32_t kNoSharedCategory = 3;
constexpr int32_t kMessages = 4;
constexpr int32_t kOpenItems = 5;
constexpr int32_t kLabelledField = 6;
constexpr int32_t kIncomingCalls = 7;
constexpr int32_t kOtherCalls = 8;
constexpr int32_t kCallStatus = 9; // + status 0..7
constexpr int32_t kType = 17;      // + type 0..7
constexpr int32_t kExpenseType = 25; // + type 0..15
constexpr int32_t kFinishedExpenses = 41;
constexpr int32_t kOpenExpenses = 42;
constexpr int32_t kTextNumbers = 43;
constexpr int32_t kSecondPostalCode = 44;
// The member-indexed tables of the mail boxes.
constexpr int32_t kUnreadTable = 19;
constexpr int32_t kReadTable = 20;
constexpr int32_t kSentTable = 21;
// The current member's own sets (user record fields).
constexpr unsigned kPersonalCategoriesField = 502;
constexpr unsigned kSavedSetField = 506;
constexpr unsigned kSavedSetField2 = 514;
} // namespace entrysets

// Whether a number read from a table can name a stored set.
constexpr bool NBIsSetRecord(int32_t record) { return record > 0 && record < NBBitStrRecMgr::kMaxRecs; }
// Whether a table entry says the item has no set.
constexpr bool NBNoSetRecord(int32_t record) { return record == -1 || record == 0; }

// The memberships an update changed, in order.
class NBEntrySetJournal {
public:
    struct Change {
        int32_t set;
        int32_t entry;
        bool was;
    };
    void Note(int32_t set, int32_t entry, bool was) { changes_.push_back(Change{set, entry, was}); }
    const std::vector<Change>& Changes() const { return changes_; }
    // Puts every membership back as it was, the last change first; the
    // first failure is returned (the others are still tried).
    CVError Undo(NBDatabase& db);
    void Clear() { changes_.clear(); }

private:
    std::vector<Change> changes_;
};

// Makes entry `entry` a member (on) or not of stored set `setRecord`: the
// set is read under its update lock; when the membership is already `on`
// the lock is given back and nothing written. *was (may be null) gets the
// membership before. 215 for an entry or set number out of range.
CVError NBSetEntryMembership(NBDatabase& db, int32_t setRecord, int32_t entry, bool on, bool* was = nullptr);

// One entry's copies for an update: the current one (null for a deleted
// entry) and the previous one (null for a new entry). The display parts of
// the copies held are changed as the update says (rights prepared, bits of
// items without a set cleared, a deleted entry's bit area cleared).
struct stEntrySetsUpdate {
    int32_t record = 0;
    stEntryFixedInfo* nowFixed = nullptr;
    stEntryDisplayInfo* now = nullptr;
    const stEntryFixedInfo* wasFixed = nullptr;
    stEntryDisplayInfo* was = nullptr;
    // 1 skips the change counters and the member's two sets.
    short saveMode = 0;
    NBEntrySetJournal* journal = nullptr;
};

// Brings the sets of the entry up to date. 0 when there is nothing to do or
// everything was done; otherwise the first failure (sets already changed
// stay changed and are in the journal).
CVError NBUpdateEntrySets(NBDatabase& db, const stEntrySetsUpdate& update);
