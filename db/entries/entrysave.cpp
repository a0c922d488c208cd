// Saving an entry: the one road by which a new or changed entry of any type
// reaches the database. One call files the record, takes the keys the
// change made stale out of the indexes and puts the new ones in, files the
// entry's slot in the recurring-entry table, its alarms, message bits and
// entry sets and its word lists, and tells the host and the other
// workstations; the stores are committed once, at the end.
//
// The record write is the point from which the save counts as done. Every
// change made before it is noted (saveundo.h), so that a failure before it
// takes everything back: the database then holds what it held before the
// call. What must outlive the old version is given up only after the write:
// an entry's old recurring slot, a pending word list that was replaced.
#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/netmsg.h"
#include "db/database/opjournal.h"
#include "db/entries/entry.h"
#include "db/entries/entrychange.h"
#include "db/entries/mailbits.h"
#include "db/entries/phone.h"
#include "db/entries/saveundo.h"
#include "db/scheduling/alarmentry.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/cycweek.h"
#include "db/storage/indexes.h"
#include "db/storage/recmgr.h"

namespace {

constexpr const char* kSource = "addentry";
constexpr const char* kSaving = "Saving the entry";

// Bits of the save's own record of where the entry may hold keys built
// from its current data.
namespace rb {
constexpr uint32_t k2 = 0x1, k3 = 0x2, k4 = 0x4, k5 = 0x8, k6 = 0x10, k7 = 0x20, k8 = 0x40, k9 = 0x80,
                   k10 = 0x100, k11 = 0x200, k0 = 0x400, k12 = 0x800, k13 = 0x1000, k14 = 0x2000,
                   k15 = 0x4000, kSlot = 0x8000, k16 = 0x10000, k17 = 0x20000;
} // namespace rb

using namespace entrychange;

bool any(int32_t mask, uint32_t bits) { return (uint32_t(mask) & bits) != 0; }

// The types a save can store.
bool savableType(int16_t type) { return type >= 0 && type <= eEntryExpense && type != eEntryTaskVariant; }

// Shows a failure of the save once: a write error has been shown by the
// file layer already.
void saveReport(NBDatabase& db, CVError rc, int line) {
    if (rc == cverr::kWriteError)
        CVDBErrorInfo().Set(rc, kSource, line);
    else
        CVDBReport(db.GetErrorMgr(), rc, kSource, line, kSaving);
}

// The keys of a version for index n: one of the index's class, or for the
// phone-number index one for each phone number of a person that yields one.
struct VersionKeys {
    std::unique_ptr<NBKey> one;
    NBPhoneNumberKey phones[entryform::kPhoneNumbers];
    int count = 0;
    const NBKey& at(int i) const { return one ? *one : static_cast<const NBKey&>(phones[i]); }
};

CVError buildKeys(const NBIndexMgrBase& idx, int n, const stEntryFixedInfo& f, const stEntryDisplayInfo& d,
                  VersionKeys* out) {
    if (n == NBPhoneNumberIndex::kNumber) {
        for (const auto& bytes : d.perType.people.phones) {
            NBPhoneNumber phone;
            phone.Load(bytes);
            if (phone.GenerateKey(out->phones[out->count])) ++out->count;
        }
        return 0;
    }
    out->one = idx.NewIndexKey();
    if (!out->one) return cverr::kNoMemory;
    out->one->BuildFromEntry(f, d);
    out->count = 1;
    return 0;
}

// Whether the loaded index holds an item of the record whose key equals key
// without its tie-breaker; at is then that item's whole key.
bool findItem(NBIndexMgrBase& idx, const NBKey& key, int32_t record, NBKey* at) {
    int32_t r = -1;
    CVError walk = idx.FindFirstKeyGTorEQ(key, at, false, &r);
    while (walk == 0 && r != record && at->CompareNoTB(key) == 0) walk = idx.NextItem(at, false, &r);
    return walk == 0 && r == record && at->CompareNoTB(key) == 0;
}

// After a change of the index failed: whether the item is there now (the
// change may have reached the file before the failure).
bool holdsAfterFailure(NBIndexMgrBase& idx, const NBKey& key, int32_t record) {
    std::unique_ptr<NBKey> at = idx.NewIndexKey();
    return at && idx.LoadIndex() == 0 && findItem(idx, key, record, at.get());
}

// A display part of zeros for a version that holds none.
const stEntryDisplayInfo* displayOf(const NBEntryInfo& info, std::unique_ptr<stEntryDisplayInfo>& blank) {
    if (info.Display()) return info.Display();
    blank.reset(new (std::nothrow) stEntryDisplayInfo);
    if (blank) blank->Clear();
    return blank.get();
}

// The keys a version has in index n (none for a version without a key
// there); blank holds the display part of zeros one without it reads.
CVError versionKeys(const NBIndexMgrBase& idx, int n, const NBEntryInfo& version,
                    std::unique_ptr<stEntryDisplayInfo>& blank, VersionKeys* out) {
    const stEntryFixedInfo* f = version.Fixed();
    if (!f || (n != NBPhoneNumberIndex::kNumber && !version.HasKeyIn(n))) return 0;
    const stEntryDisplayInfo* d = displayOf(version, blank);
    if (!d) return cverr::kNoMemory;
    return buildKeys(idx, n, *f, *d, out);
}

// The people and notes indexes the save holds while it places tie-breakers
// and positions: people in the order 7, 8, 10, 9 (given back the other way
// round), notes 5 alone.
constexpr int16_t kPeopleIndexes[] = {7, 8, 10, 9};

// The indexes whose stale key a save takes out with the new one (addKey):
// the last-modified index and the date indexes whose keys no other key of
// the save is placed among (not the people's tie-breakers, the notes'
// positions, the messages or the phone numbers).
constexpr uint32_t kStaleWithAdd = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 11) | (1u << 12) |
                                   (1u << 13) | (1u << 17);

// Keys noted ahead. A save (or a delete: db/entries/entrydelete.cpp) that
// knows a key change before it makes the first change of the indexes notes
// it then (NBOpJournal::NoteKeyAhead):
// the notes made one after the other go in one write of the journal, not
// each in a write of its own just before its index's page write, and the
// index's own note of the change (InsertItem, DeleteItem) is not made
// again. A note whose change never happened (the save failed, or the
// workstation died, before that index was touched) is harmless:
// - to a take-back, which undoes each note, the last first, only where the
//   store shows it: an insert noted goes only if the record has an item of
//   that key there, a delete noted comes back only if the record has none.
//   After a take-back the first note about a key (its bytes without the
//   tie-breaker, in one index, of one record) decides: there if it is a
//   delete, gone if an insert. Noting ahead keeps that first note the
//   change the save makes first: a new entry's keys are inserts in indexes
//   that hold no item of its new record (no delete of them comes), and an
//   index's stale item is noted with its tie-breaker before the key that
//   replaces it, both under the index's write lock taken before either
//   note, so that no other workstation changes what they name in between.
//   A delete's keys are noted by their keys alone, as the stored version
//   builds them; where the index holds the item with another tie-breaker,
//   the item is noted too, at its change: that later note is undone first
//   and puts the item back as it was, and the earlier one then finds an
//   item of the key there and leaves it.
//   The item noted as deleted is still there (not deleted, it is left as
//   it is); an insert noted and not made finds no item of the record (or
//   finds the stale one, which the delete noted before it puts back).
// - to the forward pass, which makes good every key a done section noted:
//   a save is done only once its record is written, after every change of
//   the indexes, so every key it noted ahead is one its record calls for.
//   A change noted ahead that did not come as noted (another key made, a
//   failure) keeps the record's round apart, with no forward pass (Commit).
// Only keys known for certain before the first change are noted ahead:
// not the people's tie-breakers or the notes' positions (placed from what
// the index holds), not the phone numbers' stale items (several keys of
// one index). The others are noted as before, at their change.

// The new entry's keys in the indexes it is given without placing (its
// last-modified, identity and date keys, the keys of its type), in the
// order the save adds them (NBEntry::SaveEntry, steps 8 and 9).
void noteNewKeysAhead(NBOpJournal& journal, const NBEntryInfo& info, int32_t record) {
    const stEntryFixedInfo* f = info.Fixed();
    if (!f || !journal.Recording()) return;
    int16_t order[8];
    int count = 0;
    order[count++] = NBLastModIndex::kNumber;
    order[count++] = NBUniqueEntryIDIndex::kNumber;
    order[count++] = NBGlobalTimeLineIndex::kNumber;
    const int16_t type = f->type;
    if (type != eEntryMessage && type != eEntryPhoneCall && type != eEntryExpense)
        order[count++] = NBDateAndAdvNoticeIndex::kNumber;
    switch (type) {
    case eEntrySchedule: order[count++] = 4; break;
    case eEntryTask:
        if (f->flags & entryflag::kDone) {
            order[count++] = 12;
            order[count++] = 17;
        } else {
            order[count++] = 11;
            order[count++] = 0;
        }
        break;
    case eEntryPeople:
        // 7, 8 and 10 place their tie-breakers first.
        order[count++] = 9;
        order[count++] = NBPhoneNumberIndex::kNumber;
        break;
    case eEntryNote: order[count++] = 6; break; // after 5, placed
    case eEntryPhoneCall:
    case eEntryExpense: order[count++] = 17; break;
    default: break;
    }
    // A failure here is met again by the change's own note.
    for (int k = 0; k < count; ++k)
        if (!info.NoteKeysAhead(journal, true, order[k], record)) return;
}

// In the loaded, write-locked index n (one key a version, placed by no
// rule of its own: kStaleWithAdd): the stale version's item as the index
// holds it, then the new key wanted, noted before the first of them
// changes (NBEntry::addKey).
void noteReplacedKeyAhead(NBOpJournal& journal, NBIndexMgrBase& idx, int n, const NBEntryInfo& stale,
                          const NBEntryInfo* now, int32_t record) {
    if (!journal.Recording() || !(kStaleWithAdd & (1u << n))) return;
    std::unique_ptr<stEntryDisplayInfo> blank;
    VersionKeys old;
    if (versionKeys(idx, n, stale, blank, &old) || old.count > 1) return;
    if (old.count == 1) {
        std::unique_ptr<NBKey> found = idx.NewIndexKey();
        if (!found) return;
        // As removeKeysFrom takes it out: the item itself, or the key alone.
        const NBKey& item = findItem(idx, old.at(0), record, found.get()) ? *found : old.at(0);
        if (journal.NoteKeyAhead(false, int16_t(n), item, record)) return;
    }
    VersionKeys keys;
    if (!now || versionKeys(idx, n, *now, blank, &keys) || keys.count != 1 || !keys.at(0).IsStorable()) return;
    journal.NoteKeyAhead(true, int16_t(n), keys.at(0), record);
}

} // namespace

// ---- keys ----

CVError NBEntry::removeKey(int n, const NBEntryInfo& version, eIndexLockModes lockMode) {
    std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(*db_, n);
    if (!idx) return cverr::kNoMemory;
    std::unique_ptr<stEntryDisplayInfo> blank;
    VersionKeys keys;
    // No lock is taken for a version without keys there.
    if (CVError rc = versionKeys(*idx, n, version, blank, &keys)) return rc;
    if (keys.count == 0) return 0;
    const bool held = lockMode == eIndexWrite;
    CVError rc = held ? idx->LoadIndex() : idx->LockAndLoadIndex(eIndexWrite);
    if (rc) return rc;
    rc = removeKeysFrom(*idx, n, version);
    if (!held) {
        CVError un = idx->LockIndex(eIndexWrite, 0);
        if (!rc) rc = un;
    }
    return rc;
}

CVError NBEntry::removeKeysFrom(NBIndexMgrBase& idx, int n, const NBEntryInfo& version) {
    std::unique_ptr<stEntryDisplayInfo> blank;
    VersionKeys keys;
    if (CVError rc = versionKeys(idx, n, version, blank, &keys)) return rc;
    if (keys.count == 0) return 0;
    std::unique_ptr<NBKey> found = idx.NewIndexKey();
    if (!found) return cverr::kNoMemory;
    // The pages are written key by key, the header once after the last.
    idx.HoldHeaderWrites();
    CVError rc = 0;
    for (int i = 0; i < keys.count && !rc; ++i) {
        const NBKey& key = keys.at(i);
        // The item itself, with its tie-breaker, so that taking the removal
        // back puts it where it was.
        if (findItem(idx, key, recNum_, found.get())) {
            rc = idx.DeleteItem(*found, recNum_);
            if (undo_ && (rc == 0 || !holdsAfterFailure(idx, *found, recNum_))) undo_->KeyRemoved(n, *found);
        } else {
            // Not where its key says: the index looks for the record alone.
            rc = idx.DeleteItem(key, recNum_);
        }
    }
    const CVError header = idx.WriteHeldHeader();
    return rc ? rc : header;
}

const NBEntryInfo* NBEntry::staleFor(int n) {
    if (!(staleLater_ & (1u << n)) || !prev_) return nullptr;
    staleLater_ &= ~(1u << n);
    return prev_.get();
}

CVError NBEntry::removeStaleNow() {
    for (int n = 0; n < 32 && staleLater_; ++n) {
        const NBEntryInfo* stale = staleFor(n);
        if (!stale) continue;
        if (CVError rc = removeKey(n, *stale, eIndexNoLock)) {
            staleLater_ = 0;
            saveReport(*db_, rc, __LINE__);
            return rc;
        }
    }
    return 0;
}

CVError NBEntry::placeOrderingKey(short index, NBIndexMgrBase& idx) {
    stEntryFixedInfo* f = Fixed();
    if (index == NBNotesPositionIndex::kNumber) {
        unsigned char* position = f->perType.note.position;
        if (CVError rc = getActualTB8(&idx, position)) return rc;
        // The last bit tells the note has a date (or recurs).
        const bool dated = EntryHasDate(f->startDateTime) || un_date_time(f->lowerBound).value != 0;
        position[7] = uint8_t(dated ? (position[7] | 1) : (position[7] & ~1));
        return 0;
    }
    if (index == NBPeopleLastNameIndex::kNumber || index == NBPeopleCompanyIndex::kNumber ||
        index == NBPeopleZipCodeIndex::kNumber)
        return placeTieBreaker(&idx);
    return 0;
}

CVError NBEntry::AddKeyToIndex(short index, eIndexLockModes lockMode) { return addKey(index, lockMode, nullptr); }

CVError NBEntry::addKey(short index, eIndexLockModes lockMode, const NBEntryInfo* stale) {
    stEntryFixedInfo* f = Fixed();
    CVError rc = 0;
    int line = 0;
    const bool recurring = f && un_date_time(f->lowerBound).value != 0;
    if (!f || !IsIndexNumber(index)) {
        rc = -1;
        line = __LINE__;
    } else if (index == NBScheduleTimeLineIndex::kNumber && !recurring && !EntryHasDate(f->startDateTime)) {
        // An appointment needs a date.
        rc = -1;
        line = __LINE__;
    }
    if (rc) {
        saveReport(*db_, rc, line);
        return rc;
    }
    if (index != NBPhoneNumberIndex::kNumber && !info_->HasKeyIn(index) && !(stale && stale->HasKeyIn(index)))
        return 0;
    std::unique_ptr<stEntryDisplayInfo> blank;
    const stEntryDisplayInfo* d = displayOf(*info_, blank);
    std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(*db_, index);
    if (!idx || !d) {
        saveReport(*db_, cverr::kNoMemory, __LINE__);
        return cverr::kNoMemory;
    }
    const bool held = lockMode == eIndexWrite;
    rc = held ? idx->LoadIndex() : idx->LockAndLoadIndex(eIndexWrite);
    line = __LINE__;
    // The stale keys and the new ones change the pages key by key; the
    // header that describes them is written once, after the last.
    idx->HoldHeaderWrites();
    if (!rc && stale) {
        if (NBOpJournal* j = db_->Journal())
            noteReplacedKeyAhead(*j, *idx, index, *stale, info_->HasKeyIn(index) ? info_.get() : nullptr, recNum_);
        rc = removeKeysFrom(*idx, index, *stale);
        line = __LINE__;
    }
    const bool wanted = index == NBPhoneNumberIndex::kNumber || info_->HasKeyIn(index);
    if (!rc && wanted) {
        rc = placeOrderingKey(index, *idx);
        line = __LINE__;
    }
    VersionKeys keys;
    if (!rc && wanted) {
        rc = buildKeys(*idx, index, *f, *d, &keys);
        line = __LINE__;
    }
    for (int i = 0; i < keys.count && !rc; ++i) {
        rc = idx->InsertItem(keys.at(i), recNum_);
        line = __LINE__;
        if (undo_ && (rc == 0 || holdsAfterFailure(*idx, keys.at(i), recNum_))) undo_->KeyAdded(index, keys.at(i));
    }
    if (CVError header = idx->WriteHeldHeader(); header && !rc) {
        rc = header;
        line = __LINE__;
    }
    if (!held && idx->HowLocked() == eIndexWrite) {
        CVError un = idx->LockIndex(eIndexWrite, 0);
        if (!rc) {
            rc = un;
            line = __LINE__;
        }
    }
    if (rc) saveReport(*db_, rc, line);
    return rc;
}

short NBEntry::modifyingDeleteOldIndicies(CVError* err, uint32_t* rollbackSet) {
    CVError scratch = 0;
    if (!err) err = &scratch;
    uint32_t unused = 0;
    uint32_t& set = rollbackSet ? *rollbackSet : unused;
    *err = 0;
    stEntryFixedInfo* f = Fixed();
    const stEntryFixedInfo* p = prev_ ? prev_->Fixed() : nullptr;
    if (!f || !p) {
        *err = cverr::kWrongState;
        return 0;
    }
    const NBEntryInfo& old = *prev_;
    const int32_t mask = changeMask_;
    // In a save, the stale key of an index that takes its new key later in
    // the same save goes out with it (one manager, one lock, one header
    // write): only noted here.
    auto later = [&](int n) {
        if (!deferStale_ || !(kStaleWithAdd & (1u << n))) return false;
        staleLater_ |= 1u << n;
        return true;
    };
    if (!later(NBLastModIndex::kNumber) && (*err = removeKey(NBLastModIndex::kNumber, old, eIndexNoLock)) != 0)
        return 0;
    set &= ~rb::k3;
    f->modifiedDateTime = saveNow_;

    bool failed = false;
    int line = 0;
    auto remove = [&](int n, uint32_t bit) {
        if (failed) return;
        if (CVError rc = later(n) ? 0 : removeKey(n, old, eIndexNoLock)) {
            *err = rc;
            failed = true;
            line = __LINE__;
            return;
        }
        set &= ~bit;
    };
    const int16_t type = f->type, prevType = p->type;
    if (any(mask, kDate | kStartMinute | kEnd | kType | kCompletion | kPriority) || type == eEntryMessage) {
        remove(NBGlobalTimeLineIndex::kNumber, rb::k2);
        remove(NBDateAndAdvNoticeIndex::kNumber, rb::k13);
    } else if (any(mask, kAdvanceNotice)) {
        remove(NBDateAndAdvNoticeIndex::kNumber, rb::k13);
    }
    const bool typeChanged = type != prevType;
    switch (prevType) {
    case eEntrySchedule:
        if (any(mask, kDate | kStartMinute | kEnd) || type != eEntrySchedule) remove(4, rb::k4);
        break;
    case eEntryTask:
        if (p->flags & entryflag::kDone) {
            if (any(mask, kCompletion | kPriority) || type != eEntryTask) {
                remove(12, rb::k12);
                remove(17, rb::k17);
            }
        } else if (any(mask, kDate | kPriority | kCompletion | kType)) {
            remove(11, rb::k11);
            remove(0, rb::k0);
        }
        break;
    case eEntryPeople:
        if (any(mask, kNames | kDate) || type != eEntryPeople) {
            const bool names = any(mask, kNames) || typeChanged;
            if (names) remove(7, rb::k7);
            remove(9, rb::k9);
            if (names) {
                remove(8, rb::k8);
                remove(10, rb::k10);
            }
        }
        if (any(mask, kPhones) || type != eEntryPeople) remove(16, rb::k16);
        break;
    case eEntryNote:
        if (any(mask, kDate | kNotePosition) || type != eEntryNote) {
            remove(5, rb::k5);
            remove(6, rb::k6);
        }
        break;
    case eEntryPhoneCall:
        if (any(mask, kType | kDate | kStartMinute)) remove(17, rb::k17);
        set &= ~rb::k17;
        break;
    case eEntryExpense:
        if (any(mask, kType | kDate)) remove(17, rb::k17);
        set &= ~rb::k17;
        break;
    default: break;
    }
    if (failed) {
        saveReport(*db_, *err, line);
        return 1;
    }
    return -1;
}

short NBEntry::BelongsInMsgIndex(CVError* err, short which) {
    CVError scratch = 0;
    if (!err) err = &scratch;
    // A new entry has no version stored before.
    const NBEntryInfo* version = which == 0 ? info_.get() : (recNum_ != 0 ? prev_.get() : nullptr);
    if (!version || !version->Fixed() || !version->Display()) {
        *err = cverr::kIllegalArgument;
        return 0;
    }
    const stEntryFixedInfo& f = *version->Fixed();
    const stEntryBits& b = version->Display()->bits;
    bool anyMailTo = false;
    for (unsigned i = 0; i < kWcMemberBytes; ++i) {
        if (b.mailTo[i] & b.holding[i]) return 1;
        anyMailTo = anyMailTo || b.mailTo[i];
    }
    const unsigned owner = f.Owner();
    const bool ownerHolds = owner < unsigned(kWcMaxMembers) && WcBit(b.holding, owner);
    return ownerHolds && (f.type == eEntryMessage || anyMailTo) ? 1 : 0;
}

// ---- the people and note ordering ----

CVError NBEntry::lockTypeIndexes(NBLockingIndex& locking, short type) {
    if (type == eEntryNote) return locking.LockIndex(NBNotesPositionIndex::kNumber, eIndexWrite, 1);
    int taken = 0;
    for (int16_t n : kPeopleIndexes) {
        if (CVError rc = locking.LockIndex(n, eIndexWrite, 1)) {
            while (taken > 0) locking.LockIndex(kPeopleIndexes[--taken], eIndexWrite, 0);
            return rc;
        }
        ++taken;
    }
    return 0;
}

void NBEntry::unlockTypeIndexes(NBLockingIndex& locking, short type) {
    if (type == eEntryNote) {
        locking.LockIndex(NBNotesPositionIndex::kNumber, eIndexWrite, 0);
        return;
    }
    for (int i = 3; i >= 0; --i)
        if (locking.HowLocked(kPeopleIndexes[i]) == eIndexWrite) locking.LockIndex(kPeopleIndexes[i], eIndexWrite, 0);
}

// ---- saving ----

namespace {

// What a failed save puts back into the entry object: the image as the
// caller handed it in.
struct ImageCopy {
    stEntryFixedInfo fixed;
    std::unique_ptr<stEntryDisplayInfo> display;
    stEntryFixedInfo prevFixed;
    std::unique_ptr<stEntryDisplayInfo> prevDisplay;
    bool havePrev = false;
    int32_t mask = 0;
    int32_t recNum = 0;
    // The attendees the user may not schedule, kept out of the image.
    unsigned char hidden[kWcMemberBytes] = {};
    uint8_t hiddenFlag = 0;
};

} // namespace

struct NBEntry::SaveState {
    ImageCopy image;
    bool existing = false;
    bool allocated = false;
    bool recordLock = false;
    bool typeLocked = false;
    int16_t lockedType = -1;
    // The slot to free once the record names its successor (or none).
    int16_t oldSlot = -1;
    // The word lists that go with the record.
    std::unique_ptr<NBWordBlock> oldWords, newWords;
    unsigned oldLength = 0, newLength = 0;
    bool words = false;
    // Delivery of external mail.
    std::unique_ptr<unsigned char*[]> table;
    kernel::MemHandle formatted = 0;
};

void NBEntry::keepImage(SaveState& s) {
    ImageCopy& c = s.image;
    c.fixed = *Fixed();
    if (Display()) {
        c.display.reset(new (std::nothrow) stEntryDisplayInfo(*Display()));
    }
    c.havePrev = prev_ && prev_->Fixed();
    if (c.havePrev) {
        c.prevFixed = *prev_->Fixed();
        if (prev_->Display()) c.prevDisplay.reset(new (std::nothrow) stEntryDisplayInfo(*prev_->Display()));
    }
    c.mask = changeMask_;
    c.recNum = recNum_;
    std::memcpy(c.hidden, hiddenAttendees_, sizeof c.hidden);
    c.hiddenFlag = attendeesHidden_;
}

void NBEntry::putImageBack(SaveState& s) {
    ImageCopy& c = s.image;
    *Fixed() = c.fixed;
    if (Display() && c.display) *Display() = *c.display;
    if (c.havePrev && prev_ && prev_->Fixed()) {
        *prev_->Fixed() = c.prevFixed;
        if (prev_->Display() && c.prevDisplay) *prev_->Display() = *c.prevDisplay;
    }
    changeMask_ = c.mask;
    recNum_ = c.recNum;
    std::memcpy(hiddenAttendees_, c.hidden, sizeof c.hidden);
    attendeesHidden_ = c.hiddenFlag;
}

CVError NBEntry::loadStoredPrevious() {
    // The stored version, as a read would give it, becomes the previous copy.
    const eEntryReadFlags flags =
        eEntryReadFlags(info_->ReadFlags() & (entryread::kFixed | entryread::kDisplay | entryread::kFullText));
    std::unique_ptr<NBEntry> stored(new (std::nothrow) NBEntry(db_, flags, 0));
    if (!stored || stored->Status()) return cverr::kNoMemory;
    if (CVError rc = stored->Read(recNum_, flags, eEntryNoLock, 0, 1)) return rc;
    stored->restoreAttendees();
    if (CVError rc = allocatePrev(info_->ReadFlags())) return rc;
    *prev_->Fixed() = *stored->Fixed();
    if (prev_->Display() && stored->Display()) *prev_->Display() = *stored->Display();
    const char* text = stored->storedText();
    prevTextHeld_ = text != nullptr;
    prevText_ = text ? text : "";
    CheckForChanges();
    return 0;
}

int32_t NBEntry::SaveEntry(CVError* err, short saveMode, eLockModes keepLock) {
    CVError scratch = 0;
    if (!err) err = &scratch;
    *err = -1;
    if (status_) {
        *err = status_;
        return 0;
    }
    stEntryFixedInfo* f = Fixed();
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    const bool existing = recNum_ != 0;
    // What cannot be stored is refused before anything is touched.
    if (!f || !Display() || !savableType(f->type) || recipientsReduced_) {
        if (existing) store.LetUpdateLockGo(recNum_);
        *err = cverr::kIllegalArgument;
        CVDBErrorInfo().Set(*err, kSource, __LINE__);
        return 0;
    }
    if (existing && (!prev_ || !prev_->Fixed())) {
        if (CVError rc = loadStoredPrevious()) {
            store.LetUpdateLockGo(recNum_);
            saveReport(*db_, rc, __LINE__);
            *err = rc;
            return 0;
        }
    }
    // 1-2: the time of the call; are there file locks enough?
    saveNow_ = CVDate::CurDateTime();
    if (!db_->GetRecordMgr().AreLocksAvailable(1)) {
        if (any(changeMask_, kNames | kPhones | kText | kCustomFields)) salvageEntry();
        if (existing) store.LetUpdateLockGo(recNum_);
        *err = -1;
        return 0;
    }

    // What a workstation that died left half done is taken back before this
    // save takes its locks. Then the save is one section of this
    // workstation's journal (opjournal.h): every change it makes to the
    // stores is noted there before it is made, so that whatever instant
    // this workstation dies at (or the power fails at), the first
    // workstation to find the journal brings the entry back to its stored
    // version, or finishes the save when the record holds the new one. The
    // record's write is the instant the save counts as done; a new entry's
    // record reads as no entry until then. The journal is committed with
    // the stores, once, before them.
    NBOpJournal* journal = db_->Journal();
    if (journal) {
        // A failure to settle what a dead one left is this save's too.
        CVError rc = journal->RecoverOrphans();
        if (!rc)
            rc = journal->Begin(NBOpJournal::Op::kSave, recNum_,
                                existing ? NBOpJournal::StoredDigest(*db_, recNum_) : 0);
        if (rc) {
            // Nothing is changed yet: the user keeps the text.
            if (rc != cverr::kWriteError) saveReport(*db_, rc, __LINE__);
            salvageEntry();
            if (existing) store.LetUpdateLockGo(recNum_);
            *err = rc;
            return 0;
        }
    }
    struct SectionEnd {
        NBOpJournal* j;
        ~SectionEnd() {
            if (j) j->End();
        }
    } sectionEnd{journal};

    // 3: one commit at the end.
    db_->SetFlushFlag(1);
    saveMode = short(saveMode & ~0x1000);
    NBLockingIndex locking(*db_);
    SaveState s;
    s.existing = existing;
    keepImage(s);
    if (!s.image.display || (s.image.havePrev && prev_->Display() && !s.image.prevDisplay)) {
        *err = cverr::kNoMemory;
        db_->SetFlushFlag(0);
        db_->Flush();
        if (existing) store.LetUpdateLockGo(recNum_);
        return 0;
    }
    NBSaveUndo undo(*db_, &locking);
    undo.SetRecord(recNum_);
    undo_ = &undo;
    uint32_t rollback = 0;
    // The attendees the user may not schedule are stored all the same.
    restoreAttendees();

    auto fail = [&](CVError rc) {
        *err = rc;
        return rollBack(s, locking);
    };

    // 4: the start time as the type keeps it.
    {
        un_date_time start = f->startDateTime;
        if (f->type != eEntrySchedule && f->type != eEntryPhoneCall)
            start.SetMinute(un_date_time::kNoTime);
        else if (f->type == eEntrySchedule && !stEventLen(f->perType.sched.eventLen).HasLength())
            start.SetMinute(0);
        f->startDateTime = start;
    }

    const stEntryFixedInfo* p = existing ? prev_->Fixed() : nullptr;
    staleLater_ = 0;
    if (existing) {
        // 5: the stored version's stale keys go.
        s.recordLock = true;
        const bool prevSingle = p->cycSlot == -1;
        if (prevSingle) rollback |= rb::k2 | rb::k13;
        CVError probe = 0;
        if (BelongsInMsgIndex(&probe, 1)) rollback |= rb::k14;
        const bool done = (f->flags & entryflag::kDone) != 0;
        switch (f->type) {
        case eEntrySchedule:
            if (prevSingle) rollback |= rb::k4;
            break;
        case eEntryTask:
            if (prevSingle) rollback |= done ? rb::k12 | rb::k17 : rb::k11 | rb::k0;
            break;
        case eEntryPeople: rollback |= rb::k7 | rb::k8 | rb::k10 | (prevSingle ? rb::k9 : 0); break;
        case eEntryNote: rollback |= rb::k5 | (prevSingle ? rb::k6 : 0); break;
        case eEntryMessage: rollback |= rb::k14; break;
        default: rollback |= rb::k17; break;
        }
        CVError rc = 0;
        // The stale keys of the last-modified and the date indexes go out at
        // steps 8 and 9, each with the new key of its index (one load of the
        // header and page table, one header write, one lock of the index).
        deferStale_ = true;
        const short r = modifyingDeleteOldIndicies(&rc, &rollback);
        deferStale_ = false;
        if (r == 1) return fail(rc);
        if (r == 0) {
            if (rc != cverr::kNotFound) saveReport(*db_, rc, __LINE__);
            return fail(rc);
        }
    } else {
        // 6: a record for a new entry.
        int32_t rec = -1;
        if (CVError rc = store.AllocRec(eEntryUpdate, &rec)) {
            saveReport(*db_, rc, __LINE__);
            return fail(rc);
        }
        if (CVError rc = journal ? journal->NoteAlloc(rec) : 0) {
            store.FreeRec(rec);
            saveReport(*db_, rc, __LINE__);
            return fail(rc);
        }
        recNum_ = rec;
        undo.SetRecord(rec);
        s.allocated = true;
        s.recordLock = true;
        changeMask_ = kNewEntry;
        if (f->uniqueID.firstRecNum == 0) f->uniqueID.firstRecNum = rec;
        // Its keys, noted before the first index changes (see "Keys noted
        // ahead"): with the record's allocation, in one write of the journal.
        if (journal) noteNewKeysAhead(*journal, *info_, rec);
    }
    const int32_t mask = changeMask_;

    // 7: a new rule gets a slot of its own; the old one goes once the
    // record names the new.
    if (existing && p->cycSlot != -1 && any(mask, kRecurrence)) {
        // The stale keys are built from the previous copy as stored: those
        // left for later go out before it changes.
        if (CVError rc = removeStaleNow()) return fail(rc);
        s.oldSlot = p->cycSlot;
        f->cycSlot = -1;
        prev_->Fixed()->cycSlot = -1;
        prev_->Fixed()->isRecurring = 0;
    }

    // 8: the keys every entry has.
    if (CVError rc = addKey(NBLastModIndex::kNumber, eIndexNoLock, staleFor(NBLastModIndex::kNumber)))
        return fail(rc);
    rollback |= rb::k3;
    if (!existing)
        if (CVError rc = AddKeyToIndex(NBUniqueEntryIDIndex::kNumber, eIndexNoLock)) return fail(rc);
    rollback |= rb::k15;
    const int16_t type = f->type;
    if (any(mask, kDate | kCompletion | kStartMinute | kEnd | kType | kPriority) || type == eEntryMessage) {
        if (CVError rc = addKey(NBGlobalTimeLineIndex::kNumber, eIndexNoLock, staleFor(NBGlobalTimeLineIndex::kNumber)))
            return fail(rc);
        rollback |= rb::k2;
        if (type != eEntryMessage && type != eEntryPhoneCall && type != eEntryExpense) {
            if (CVError rc = addKey(NBDateAndAdvNoticeIndex::kNumber, eIndexNoLock,
                                    staleFor(NBDateAndAdvNoticeIndex::kNumber)))
                return fail(rc);
            rollback |= rb::k13;
        }
    } else if (any(mask, kAdvanceNotice)) {
        if (CVError rc = addKey(NBDateAndAdvNoticeIndex::kNumber, eIndexNoLock,
                                staleFor(NBDateAndAdvNoticeIndex::kNumber)))
            return fail(rc);
        rollback |= rb::k13;
    }

    // 9: the keys of the type.
    auto add = [&](short n, uint32_t bit, eIndexLockModes mode) -> CVError {
        CVError rc = addKey(n, mode, staleFor(n));
        if (!rc) rollback |= bit;
        return rc;
    };
    CVError rc = 0;
    switch (type) {
    case eEntrySchedule:
        if (any(mask, kType | kDate | kStartMinute | kEnd)) rc = add(4, rb::k4, eIndexNoLock);
        break;
    case eEntryTask:
        if (f->flags & entryflag::kDone) {
            if (any(mask, kType | kCompletion | kPriority)) {
                rc = add(12, rb::k12, eIndexNoLock);
                if (!rc) rc = add(17, rb::k17, eIndexNoLock);
            }
        } else if (any(mask, kType | kDate | kPriority | kCompletion)) {
            rc = add(11, rb::k11, eIndexNoLock);
            if (!rc) rc = add(0, rb::k0, eIndexNoLock);
        }
        break;
    case eEntryPeople:
        if (any(mask, kType | kNames | kDate)) {
            if ((rc = lockTypeIndexes(locking, type)) != 0) {
                saveReport(*db_, rc, __LINE__);
                break;
            }
            s.typeLocked = true;
            s.lockedType = type;
            const bool names = any(mask, kType | kNames);
            if (names) rc = add(7, rb::k7, eIndexWrite);
            if (!rc) rc = add(9, rb::k9, eIndexWrite);
            if (!rc && names) rc = add(8, rb::k8, eIndexWrite);
            if (!rc && names) rc = add(10, rb::k10, eIndexWrite);
        }
        if (!rc && any(mask, kPhones)) rc = add(16, rb::k16, eIndexNoLock);
        break;
    case eEntryNote:
        if (any(mask, kType | kDate | kNotePosition) || !existing) {
            if ((rc = lockTypeIndexes(locking, type)) != 0) {
                saveReport(*db_, rc, __LINE__);
                break;
            }
            s.typeLocked = true;
            s.lockedType = type;
            rc = add(5, rb::k5, eIndexWrite);
            if (!rc) rc = add(6, rb::k6, eIndexNoLock);
        }
        break;
    case eEntryMessage: break;
    case eEntryPhoneCall:
        if (any(mask, kType | kDate | kStartMinute)) rc = add(17, rb::k17, eIndexNoLock);
        break;
    case eEntryExpense:
        if (any(mask, kType | kDate)) rc = add(17, rb::k17, eIndexNoLock);
        break;
    default: rc = cverr::kIllegalArgument; break;
    }
    // The stale keys of indexes the entry has no new key in.
    if (!rc) rc = removeStaleNow();
    if (rc) return fail(rc);

    // 10: the slot in the recurring-entry table.
    NBCycTable* table = db_->GetCycTable();
    const eCalWeekStart ws = NBWeekStartOf(*db_);
    const short qs = NBQuarterStartOf(*db_);
    if (un_date_time(f->lowerBound).value != 0) {
        if (!table) return fail(cverr::kWrongState);
        const bool changing = existing && prev_->Fixed()->isRecurring != 0 && f->cycSlot >= 0 &&
                              unsigned(f->cycSlot) < table->SlotCount();
        const diskInfo before = changing ? *table->Slot(unsigned(f->cycSlot)) : diskInfo();
        const short changed = f->cycSlot;
        NBCycInfo info(table);
        // A slot written (changed or added): the recovery does not bring it
        // forward, so the record's round stays after the slot's.
        if (journal) journal->KeepRoundsApart();
        if (changing && journal) {
            if ((rc = journal->NoteSlotChange(changed, before.bytes)) != 0) return fail(rc);
        }
        if ((rc = info.AddCycEntry(this, ws, qs)) != 0) {
            saveReport(*db_, rc, __LINE__);
            return fail(rc);
        }
        if (changing)
            undo.SlotChanged(changed, before);
        else
            undo.SlotAdded(f->cycSlot);
        rollback |= rb::kSlot;
    } else {
        if (existing && prev_->Fixed()->isRecurring != 0) {
            s.oldSlot = prev_->Fixed()->cycSlot;
            prev_->Fixed()->cycSlot = -1;
        }
        f->isRecurring = 0;
        f->cycSlot = -1;
    }

    // 11: mail, first pass.
    CVDBListener* listener = db_->GetListener();
    if (listener && listener->WantsDeliveryTable())
        s.table.reset(new (std::nothrow) unsigned char*[kDeliveryTableSlots]());
    {
        CVError mailRc = 0;
        const short external = updateMailBits(&mailRc, s.table.get(), 0);
        if (mailRc) {
            saveReport(*db_, mailRc, __LINE__);
            return fail(mailRc);
        }
        if (external == 1) {
            resetEntryBase(entryread::kEdit);
            s.formatted = FormatIntoBuffer();
        } else {
            s.table.reset();
        }
    }

    // 12: the entry sets.
    rc = UpdateEntryBits(saveMode, undo.Sets());
    if (rc) {
        saveReport(*db_, rc, __LINE__);
        return fail(rc);
    }

    // 13: the messages index.
    {
        CVError probe = 0;
        const bool was = existing && BelongsInMsgIndex(&probe, 1);
        const bool is = BelongsInMsgIndex(&probe, 0) != 0;
        bool removeOld = false, addNew = false;
        if (was) {
            rollback |= rb::k14;
            const un_date_time a = f->createdDateTime, b = prev_->Fixed()->createdDateTime;
            if (!is)
                removeOld = true;
            else if (any(mask, kType) || CVDate::DateCompare(&a, &b) != 0)
                removeOld = addNew = true;
        } else {
            addNew = is;
        }
        if (removeOld) {
            rollback &= ~rb::k14;
            removeKey(NBMessagesIndex::kNumber, *prev_, eIndexNoLock);
        }
        if (addNew) {
            if ((rc = AddKeyToIndex(NBMessagesIndex::kNumber, eIndexNoLock)) != 0) return fail(rc);
            rollback |= rb::k14;
        }
    }

    // 14-15: alarms.
    const un_date_time alarm = f->alarmDateTime;
    const bool hasAlarm = alarm.Minute() != un_date_time::kNoTime;
    if (hasAlarm && any(mask, kDate | kAlarmMinute | kWho | kText | kAccess | kRecurrence)) {
        bool due = false;
        if (un_date_time(f->lowerBound).value != 0) {
            const un_date_time upper = GetUpperBound();
            f->upperBound = upper;
            due = CVDate::DateCompare(&upper, &saveNow_) >= 0;
        } else {
            const un_date_time start = f->startDateTime;
            const short byDate = CVDate::DateCompare(&start, &saveNow_);
            due = byDate > 0 || (byDate == 0 && alarm.Minute() >= saveNow_.Minute());
        }
        if (due) {
            unsigned char users[kWcMemberBytes];
            CVAlarmEntry::AlarmUsers(this, users);
            if ((rc = undo.NoteAlarms(users)) != 0) return fail(rc);
            CVAlarmEntry alarms;
            rc = alarms.AddAlarm(this);
            undo.AlarmsChanged();
            if (rc) {
                saveReport(*db_, rc, __LINE__);
                return fail(rc);
            }
        }
    }
    if (!hasAlarm && existing && un_date_time(prev_->Fixed()->alarmDateTime).Minute() != un_date_time::kNoTime &&
        any(mask, kAlarmMinute)) {
        unsigned char users[kWcMemberBytes];
        CVAlarmEntry::AlarmUsers(this, users);
        if ((rc = undo.NoteAlarms(users)) != 0) return fail(rc);
        CVAlarmEntry alarms;
        rc = alarms.DeleteAlarm(this);
        undo.AlarmsChanged();
        if (rc) return fail(rc);
    }

    // 16-17: the text length and the word lists that go with the record.
    if (saveMode == 0 && info_->FullText()) {
        const char* text = storedText();
        f->textLength = uint16_t(EntryTextLength(text, entryform::kMaxTextLength - 1) + 1);
    }
    s.words = any(mask, kText | kCustomFields) ||
              ((type == eEntryPeople || type == eEntryPhoneCall) && any(mask, kNames | kPhones));
    if (s.words && (rc = gatherWords(s)) != 0) {
        saveReport(*db_, rc, __LINE__);
        return fail(rc);
    }

    // 18: the record; from here on the save is done. What the store would
    // refuse to read back is not stored.
    f->textRef.dataLength = uint16_t(f->textLength + entryform::kHeaderBytes);
    if (const short check = storableCheck()) {
        CVDBErrorInfo().Set(cverr::kIllegalArgument, kSource, check);
        saveReport(*db_, cverr::kIllegalArgument, __LINE__);
        return fail(cverr::kIllegalArgument);
    }
    if ((rc = writeRecord(s)) != 0) {
        if (rc != cverr::kWriteError) saveReport(*db_, rc, __LINE__);
        return fail(rc);
    }
    undo_ = nullptr;
    return finishSave(s, locking, err, keepLock);
}

short NBEntry::storableCheck() const {
    // The fixed part as the write stores it: the record's number, the
    // version, a display part.
    stEntryFixedInfo f = *Fixed();
    f.recNum = recNum_;
    f.version = entryform::kVersion;
    if (f.displayRef.storedLength == 0) f.displayRef.storedLength = entryform::kDisplayBytes;
    if (const short bad = CheckEntryFixedInfo(f, recNum_, nullptr)) return bad;
    // A read checks a series' rule and bounds against its slot in the table.
    return CheckEntrySeries(f);
}

CVError NBEntry::gatherWords(SaveState& s) {
    stEntryFixedInfo* f = Fixed();
    const bool pending = s.existing && (prev_->Fixed()->oldWordsRef.storedLength != 0 ||
                                        prev_->Fixed()->newWordsRef.storedLength != 0);
    if (!s.existing) {
        f->oldWordsRef.storedLength = 0;
        f->oldWordsRef.position = 0;
        f->newWordsRef.storedLength = 0;
        f->newWordsRef.position = 0;
    }
    f->flags = uint8_t(f->flags & ~entryflag::kIndexing);
    if (s.existing && !pending) {
        s.oldWords.reset(new (std::nothrow) NBWordBlock(entrywords::kBufferBytes));
        if (!s.oldWords || !s.oldWords->as<char>()) return cverr::kNoMemory;
        if (CVError rc = wordListInto(eOldWordList, s.oldWords->as<char>(), &s.oldLength)) return rc;
    }
    s.newWords.reset(new (std::nothrow) NBWordBlock(entrywords::kBufferBytes));
    if (!s.newWords || !s.newWords->as<char>()) return cverr::kNoMemory;
    return wordListInto(eNewWordList, s.newWords->as<char>(), &s.newLength);
}

CVError NBEntry::writeRecord(SaveState& s) {
    stEntryFixedInfo* f = Fixed();
    eEntryReadFlags flags = entryread::kEdit;
    // A word list without words is not stored; one that waits for the word
    // index and is replaced by none goes after the write.
    std::unique_ptr<stEntryWordListInfo> ownOld, ownNew;
    const eEntryReadFlags held = info_->ReadFlags();
    int32_t dropNew = 0;
    if (s.words) {
        if (s.oldLength > 1) {
            f->oldWordsRef.dataLength = uint16_t(s.oldLength + entryform::kHeaderBytes);
            ownOld = std::move(info_->OldWordsSlot());
            info_->OldWordsSlot().reset(reinterpret_cast<stEntryWordListInfo*>(s.oldWords->as<char>()));
            flags |= entryread::kOldWords;
        }
        if (s.newLength > 1) {
            f->newWordsRef.dataLength = uint16_t(s.newLength + entryform::kHeaderBytes);
            ownNew = std::move(info_->NewWordsSlot());
            info_->NewWordsSlot().reset(reinterpret_cast<stEntryWordListInfo*>(s.newWords->as<char>()));
            flags |= entryread::kNewWords;
        } else if (f->newWordsRef.Stored()) {
            dropNew = f->newWordsRef.position;
            f->newWordsRef.Clear();
        }
        info_->SetReadFlags(eEntryReadFlags(held | flags));
    }
    const bool withheld = withheld_.active;
    putBack();
    CVError rc = 0;
    // 21 ahead of the commit, inside the journal's section: the members
    // given the new-mail flag are noted, the flags set once the operation
    // is done (its records on the disk). The record is stored with the
    // holding bits pass 0 gave it.
    if (NBOpJournal* j = db_->Journal(); j && j->Recording()) {
        unsigned char holding[sizeof Display()->bits.holding];
        std::memcpy(holding, Display()->bits.holding, sizeof holding);
        CVError mailRc = 0;
        updateMailBits(&mailRc, s.table.get(), 1);
        std::memcpy(Display()->bits.holding, holding, sizeof holding);
    }
    if (NBOpJournal* j = db_->Journal()) rc = j->Commit(recNum_, NBOpJournal::Digest(*info_, recNum_, flags));
    if (!rc) rc = db_->GetEntryRecMgr().WriteRec(recNum_, *info_, flags, eEntryUpdate);
    if (withheld && !withhold()) {
        std::memset(Display()->text, 0, sizeof Display()->text);
        if (info_->FullText()) std::memset(info_->FullText()->text, 0, sizeof info_->FullText()->text);
    }
    if (s.words) {
        if (flags & entryread::kOldWords) {
            info_->OldWordsSlot().release();
            info_->OldWordsSlot() = std::move(ownOld);
        }
        if (flags & entryread::kNewWords) {
            info_->NewWordsSlot().release();
            info_->NewWordsSlot() = std::move(ownNew);
        }
        info_->SetReadFlags(held);
    }
    if (!rc && dropNew) db_->GetEntryRecMgr().FreeWordList(recNum_, dropNew);
    return rc;
}

int32_t NBEntry::finishSave(SaveState& s, NBLockingIndex& locking, CVError* err, eLockModes keepLock) {
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    // 19: the people and notes indexes.
    if (s.typeLocked) {
        unlockTypeIndexes(locking, s.lockedType);
        s.typeLocked = false;
    }
    // The slot of the version the record no longer names: tried once more
    // when it cannot be freed, then left, and the user told. It goes only
    // once the record is on the disk (a power loss before that takes the
    // save back, slot and all; one after it leaves the free to whoever
    // finishes the journal's section).
    CVError stepped = 0;
    if (s.oldSlot >= 0 && (stepped = db_->FlushStep()) == 0)
        if (NBCycTable* table = db_->GetCycTable()) {
            CVError gone = 0;
            for (int attempt = 0; attempt < 2; ++attempt) {
                table->Read(eLockNone, 0);
                if (unsigned(s.oldSlot) >= table->SlotCount() ||
                    table->Slot(unsigned(s.oldSlot))->RecordNumber() != recNum_) {
                    gone = 0;
                    break;
                }
                gone = CVError(table->DeleteCycInfo(s.oldSlot, 0));
                if (gone == 0) break;
            }
            if (gone) saveReport(*db_, gone < 0 ? cverr::kWrongState : gone, __LINE__);
        }
    // 21-22: the record's lock, the new-mail flags (noted before the
    // record's write when the journal records the save).
    if (keepLock == eLockNone) store.LetUpdateLockGo(recNum_);
    NBOpJournal* journal = db_->Journal();
    const bool journaled = journal && journal->Recording();
    CVError mailRc = 0;
    if (!journaled) updateMailBits(&mailRc, s.table.get(), 1);
    // 23: every store committed once.
    db_->SetFlushFlag(0);
    const CVError flushed = db_->Flush();
    // 24-25: the other workstations (once the operation is done: a notice
    // saved inside one that is taken back is never heard of), external mail.
    CVDBListener* listener = db_->GetListener();
    if (!journaled || !journal->NoticeAfter(recNum_)) NBSendSavedNotice(*db_, recNum_);
    releaseDelivery(s, listener);
    // 26.
    if (listener) listener->EntryWritten(this);
    *err = flushed ? flushed : stepped;
    return recNum_;
}

void NBEntry::releaseDelivery(SaveState& s, CVDBListener* listener) {
    if (s.formatted && s.table) {
        if (const char* text = static_cast<const char*>(kernel::GlobalLock(s.formatted))) {
            if (listener && listener->WantsDeliveryTable())
                listener->DeliveryTable(Fixed()->type, s.table.get(), text, 0, 0, 0);
            kernel::GlobalUnlock(s.formatted);
        }
    }
    if (s.formatted) kernel::GlobalFree(s.formatted);
    s.formatted = 0;
    if (s.table)
        for (int i = 0; i < kDeliveryTableSlots; ++i) delete[] s.table[i];
    s.table.reset();
}

int32_t NBEntry::rollBack(SaveState& s, NBLockingIndex& locking) {
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    // The keys, slot, sets and alarms as they were (their notes made as
    // they go, none of them taken for a change noted ahead).
    if (NBOpJournal* j = db_->Journal()) j->DropKeysAhead();
    if (undo_) undo_->Undo();
    undo_ = nullptr;
    if (NBOpJournal* j = db_->Journal()) j->Undone();
    salvageEntry();
    if (NBCycTable* table = db_->GetCycTable()) table->Load();
    if (s.allocated) {
        DeleteAllLinks();
        store.FreeRec(recNum_);
        s.recordLock = false;
    }
    if (s.recordLock) store.LetUpdateLockGo(recNum_);
    if (s.typeLocked) unlockTypeIndexes(locking, s.lockedType);
    releaseDelivery(s, nullptr);
    putImageBack(s);
    db_->SetFlushFlag(0);
    db_->Flush();
    return 0;
}
