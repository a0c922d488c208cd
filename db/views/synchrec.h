// The synchronisation record of a member: general record type 2040, 500 pairs
// of 32-bit numbers (a key and its partner) kept for the host's
// synchronisation. The member's user record keeps its record number; setting
// up a member makes it empty; a member without one (translated, imported or
// rebuilt members) gets it on first use.
#pragma once
#include <cstdint>
#include <memory>

#include "db/storage/miscrecs.h"

class NBDbUserInfo;

// One pair: key 0 marks an unused pair and ends the used ones.
struct tag_SYNCREC {
    int32_t key;
    int32_t value;
};

class CVSynchRecord : public CVGenericRecord {
public:
    static constexpr short kRecType = 2040;
    static constexpr unsigned kPairs = 500;
    static constexpr unsigned short kBodyBytes = kPairs * 8; // 4,000
    // Where the user record keeps the number of the member's record.
    static constexpr unsigned kUserField = 562;

    // Bound to the current user's record (0 while the user has none).
    explicit CVSynchRecord(NBDatabase& db);
    ~CVSynchRecord() override;

    // Stored as it is held: nothing to convert.
    void DiskToNative(unsigned char*, unsigned short) override {}

    // A new, empty record for a member being set up (no lock kept).
    static CVError AllocEmpty(NBDatabase& db, int32_t* record);
    // The record named in user record `userRecord`, read into `user` under
    // its update lock: the one named there, else a new one named there and
    // written (the new record freed again when that write fails). *record
    // gets it; the lock is given back.
    static CVError GiveRecord(NBDatabase& db, NBDbUserInfo& user, int32_t userRecord, int32_t* record);

    // The value stored under pair->key into pair->value: 1 found; 0 not
    // found (*error 0) or failed (*error the code). Key 0 is never found.
    short FindMatched(tag_SYNCREC* pair, CVError* error);
    // Stores pair->value under pair->key (in the key's pair, else the first
    // free one), under the record's update lock. 0, the write's code, 219
    // when all 500 pairs hold other keys (nothing changed), 215 for key 0,
    // 111 without a buffer.
    CVError UpdateSynchRec(const tag_SYNCREC* pair);

private:
    // The member's record made on first use and named in its user record;
    // when another workstation of the member named one meanwhile, that one
    // is used.
    CVError makeIfNeeded();
    // Under the update lock (lock 2) or none (0): the record read, created
    // empty when it has no body yet.
    CVError readPairs(eLockModes keep);

    std::unique_ptr<unsigned char[]> pairs_;
    int16_t last_ = 0; // the pair last examined
};
