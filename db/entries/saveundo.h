// What a save of an entry has changed so far, step by step, so that a save
// that fails before its record is written can take every change back: the
// index keys it removed (each with its tie-breaker, so that it goes back to
// its own place) and the keys it added, the slot it filed or changed in the
// recurring-entry table, every membership of a stored entry set it changed
// (the entry-set update records them in a journal) and the alarms of the entry in
// each list it touched. Undo applies the inverse of each change, the last
// first; the entry's image is the caller's to put back.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "db/scheduling/alarmundo.h"
#include "db/scheduling/cycslot.h"
#include "db/entries/entrysets.h"
#include "db/storage/keys.h"
#include "os/cverror.h"

class NBDatabase;
class NBLockingIndex;

class NBSaveUndo {
public:
    // Changes of `record` (0 until a new entry has one) in db; locks are
    // the indexes the save holds through its locking index (may be null).
    NBSaveUndo(NBDatabase& db, NBLockingIndex* locks);
    ~NBSaveUndo();
    NBSaveUndo(const NBSaveUndo&) = delete;
    NBSaveUndo& operator=(const NBSaveUndo&) = delete;

    void SetRecord(int32_t record) { record_ = record; }
    int32_t Record() const { return record_; }

    // The key (as stored: with its tie-breaker) was added to or removed
    // from index n for the record.
    void KeyAdded(int n, const NBKey& key);
    void KeyRemoved(int n, const NBKey& key);
    // The table got the new slot; the slot was changed from `before`.
    void SlotAdded(short slot);
    void SlotChanged(short slot, const diskInfo& before);
    // The journal an entry-set update records its changes in: they are
    // taken back in their place among the other steps.
    NBEntrySetJournal* Sets();
    // Notes the entry's alarms in the lists of users (90 member bits)
    // before an alarm step changes them; AlarmsChanged after it.
    CVError NoteAlarms(const unsigned char* users);
    void AlarmsChanged();

    // Takes every change back, the last first: alarms, entry sets, the
    // slot, keys. Each inverse is tried; the first failure is returned.
    CVError Undo();
    bool Empty() const { return steps_.empty() && !alarms_; }

private:
    enum class Kind : uint8_t { kKeyAdded, kKeyRemoved, kSlotAdded, kSlotChanged, kSets, kAlarms };
    struct Step {
        Kind kind = Kind::kKeyAdded;
        int16_t index = 0; // the index, or the slot
        std::unique_ptr<NBKey> key;
        diskInfo slot;
    };
    CVError undoKey(const Step& s);
    CVError undoSlot(const Step& s);

    NBDatabase& db_;
    NBLockingIndex* locks_;
    int32_t record_ = 0;
    NBEntrySetJournal sets_;
    bool setsNoted_ = false;
    std::vector<Step> steps_;
    std::unique_ptr<CVAlarmSnapshot> alarms_;
};
