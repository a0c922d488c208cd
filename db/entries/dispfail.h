// The entries a view's collector turned away: each failed qualification
// check of an entry is one record (the entry and the check's bit as its
// reason), at most twenty. Afterwards the list takes those entries out of
// the current member's two sets that every entry it saves joins (user
// record fields 506 and 514), so that the next view does not look at them
// again: reason bit 0 for the set of field 506 (when the view's who filter
// is the normal view's default), bit 1 for that of 514 (when its category
// filter is).
#pragma once
#include <cstdint>

#include "os/cverror.h"

class NBAccessMgr;
class NBDatabase;

class DisplayFailures {
public:
    static constexpr int kCapacity = 20;
    static constexpr uint16_t kClosed = 0xFFFF;
    // The reason bits the list acts on, and the filter kinds that ask for it.
    static constexpr uint16_t kWhoReason = 0x01;
    static constexpr uint16_t kCategoryReason = 0x02;
    static constexpr int16_t kNormalWhoFilter = 4;
    static constexpr int16_t kNormalCategoryFilter = 2;

    // Appends one failure; ignored when the list is closed or full.
    void AddFailure(int32_t entryRecord, uint16_t reasons);
    // Closes the list and corrects the member's sets: 206 when it was closed
    // already; 111 without an access manager or when its set is not usable;
    // else the first failure of a set (then returned at once), or 0.
    CVError FixupFailures(NBAccessMgr* access, NBDatabase* db);

    uint16_t Count() const { return count_; }
    bool Closed() const { return count_ == kClosed; }
    int32_t Record(int i) const { return records_[i]; }
    uint16_t Reasons(int i) const { return reasons_[i]; }

private:
    // Takes the entries with the reason out of set `setRecord`, read once.
    CVError clear(NBDatabase& db, int32_t setRecord, uint16_t reason, int count);

    uint16_t count_ = 0;
    int32_t records_[kCapacity] = {};
    uint16_t reasons_[kCapacity] = {};
};
