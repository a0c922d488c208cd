// The conflict check of a schedule entry: which other schedule entries of
// the same people take place at a clashing time on a date the entry takes
// place on (conflictrules.h says when entries clash). The candidates are the
// single entries of the schedule time-line index (index 4) and the
// recurring schedule entries of the recurring-entry table, among the entries
// that share a who item with the checked one (directly or through a group).
// The host reads the conflicting entries from the check's access manager.
#pragma once
#include <cstdint>
#include <memory>

#include "os/cverror.h"

class CVTaskFeedbackProtocol;
class NBAccessMgr;
class NBCycInfo;
class NBDatabase;
class NBEntry;
class NBEntrySet;

class CheckForConflicts {
public:
    // The current user's flag that asks for conflict checks.
    static constexpr uint8_t kUserChecksConflicts = 0x10;

    // Checks entry (an image of fixed and display parts; neither pointer is
    // owned) in database. The access manager is made here; one that could
    // not be made is dropped, and the check then fails with 111.
    CheckForConflicts(NBDatabase* database, NBEntry* entry);
    ~CheckForConflicts();
    CheckForConflicts(const CheckForConflicts&) = delete;
    CheckForConflicts& operator=(const CheckForConflicts&) = delete;

    // The number of conflicting entries, which then are the access
    // manager's entry set; -1 with *err 111 when memory is short (no access
    // manager, result set or entry object), -1 with *err 0 when the access
    // set could not be built. 0 without a search unless the current user
    // checks conflicts, the entry is a schedule entry and it has a time or
    // runs over days. The entry itself is never among them; a candidate
    // that cannot be read is passed over. feedback (may be null) gets Start
    // and Finish.
    int16_t DetermineConflicts(CVTaskFeedbackProtocol* feedback, CVError* err);
    // The access manager's who filter becomes the entry's who items widened
    // over their groups (a name's groups, a group's names), and its entry
    // set the entries those items select. 111 without memory.
    CVError setAccess();
    // Non-zero when the rules of the two recurring entries can fall on the
    // same day by the form table; the same for (a, b) as for (b, a).
    short doCyclicalsConflict(NBCycInfo* a, NBCycInfo* b);

    NBAccessMgr* Access() const { return access_.get(); }
    int16_t NumConflicts() const { return count_; }

private:
    // Adds a conflicting candidate once.
    void found(int32_t record);

    std::unique_ptr<NBAccessMgr> access_;
    int16_t count_ = 0;
    NBDatabase* db_;
    NBEntry* entry_;
    std::unique_ptr<NBEntrySet> result_;
};
