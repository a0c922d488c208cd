/*
 * Gives people entries that share an index name distinct tie-breakers, so that their keys in the
 * name, company and postal code indexes follow the order of the entries' fuller strings. A
 * placement searches the keys of the name by halving, walks to the direct neighbours and takes a
 * value between them; when none is free, a run of adjacent keys is shifted to make room.
 * Throughout, name_, primary_ and secondary_ describe the entry being placed, while work_ holds
 * the entry last read for comparison.
 */
#include "db/entries/tiebreak.h"

#include <algorithm>
#include <cstring>

#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/entries/entrymgr.h"
#include "db/entries/entry.h"
#include "db/entries/keymove.h"
#include "db/entries/peoplenames.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/datekeys.h"
#include "db/storage/indexes.h"
#include "platform/kernel/kcodepage.h"

using namespace tiebreak;

namespace {

constexpr short kNameIndex = NBPeopleLastNameIndex::kNumber;
constexpr short kCompanyIndex = NBPeopleCompanyIndex::kNumber;
constexpr short kZipIndex = NBPeopleZipCodeIndex::kNumber;
// A search halves its range at every step: 32 steps reach any value.
constexpr int kMaxProbes = 64;
// What a look-up answers for an index without pages.
constexpr CVError kEmptyIndex = 207;

bool isPeopleIndex(short n) { return n == kNameIndex || n == kCompanyIndex || n == kZipIndex; }

template <size_t N>
std::string text(const char (&f)[N]) {
    return std::string(f, EntryTextLength(f, unsigned(N)));
}

// -1, 0 or 1, letters compared in capitals.
int compareNoCase(const std::string& a, const std::string& b) {
    // Bytes are compared as unsigned, so one of 0x80 or more does not count as negative. When one
    // string begins the other, the shorter sorts first: "Lee" before "LEEDS".
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = kernel::AnsiUpperChar(static_cast<unsigned char>(a[i]));
        const unsigned char y = kernel::AnsiUpperChar(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

std::unique_ptr<NBPeopleAlphaKey> peopleKey(const NBIndexMgrBase& index) {
    std::unique_ptr<NBKey> k = index.NewIndexKey();
    // Ownership changes hands only after the cast has succeeded; on a failed cast k still owns the
    // key and frees it.
    if (auto* p = dynamic_cast<NBPeopleAlphaKey*>(k.get())) {
        k.release();
        return std::unique_ptr<NBPeopleAlphaKey>(p);
    }
    return nullptr;
}

// Makes a key with the same name bytes but another tie-breaker, or null when no people key can be
// made. The tie-breaker is set last, so the copied bytes cannot override it.
std::unique_ptr<NBPeopleAlphaKey> copyKey(const NBPeopleAlphaKey& key, uint32_t tieBreaker) {
    std::unique_ptr<NBKey> k = key.NewKey();
    auto* p = dynamic_cast<NBPeopleAlphaKey*>(k.get());
    if (!p) return nullptr;
    k.release();
    p->BuildFromBytes(key.Bytes(), key.CurLength());
    p->SetTieBreaker(tieBreaker);
    return std::unique_ptr<NBPeopleAlphaKey>(p);
}

} // namespace

// Each string falls back through the fields until one is present. In the name index an entry with
// only the first name Ann gets Ann as primary and kEmptyName as secondary. Any index number but
// the three handled here clears both strings.
void NBPeopleTieStrings(short index, const stEntryDisplayInfo& display, std::string* primary,
                        std::string* secondary) {
    const stPeopleDisplay& p = display.perType.people;
    const bool last = PeopleNamePresent(p.lastName), first = PeopleNamePresent(p.firstName);
    const bool company = PeopleFieldPresent(p.company);
    const std::string zip = text(p.addresses[0].postalCode);
    auto byName = [&] {
        *primary = last ? text(p.lastName) : first ? text(p.firstName) : company ? text(p.company) : zip;
        *secondary = last ? text(p.firstName) : std::string(entryform::kEmptyName);
    };
    switch (index) {
    case kNameIndex: byName(); break;
    case kCompanyIndex:
        // Without a company the entry is ordered by the same strings as in the name index.
        if (!company) {
            byName();
            break;
        }
        *primary = text(p.company);
        *secondary = last ? text(p.lastName) : first ? text(p.firstName) : zip;
        break;
    // A missing postal code is replaced by the single byte 0xFF, so primary is not empty here.
    case kZipIndex:
        *primary = zip.empty() ? std::string("\xFF") : zip;
        *secondary = company ? text(p.company) : (last || first) ? text(p.lastName) : std::string();
        break;
    default:
        primary->clear();
        secondary->clear();
    }
}

// The result points into fixed, so writing through it changes the entry itself. It is null for any
// other index number, so a caller that has not checked the number must test it.
nble::LE<uint32_t>* NBPeopleTieField(stEntryFixedInfo& fixed, short index) {
    switch (index) {
    case kNameIndex: return &fixed.perType.people.nameTie;
    case kCompanyIndex: return &fixed.perType.people.companyTie;
    case kZipIndex: return &fixed.perType.people.zipTie;
    default: return nullptr;
    }
}

// name_ stays null when the index is not one of the three or makes no people key. The placing
// methods test for that, and for the status of work_, before they search.
NBPeopleTieBreaker::NBPeopleTieBreaker(NBDatabase& db, NBIndexMgrBase& index, const stEntryFixedInfo& fixed,
                                       const stEntryDisplayInfo& display)
    : db_(db), index_(index), number_(index.IndexNumber()) {
    NBPeopleTieStrings(number_, display, &primary_, &secondary_);
    if (isPeopleIndex(number_)) name_ = peopleKey(index);
    if (name_) name_->BuildFromEntry(fixed, display);
    work_ = std::make_unique<CVEntryInfoBase>(db.GetCycTable(), entryread::kFixed | entryread::kDisplay,
                                              &db.GetBitStrRecMgr());
}

// Tells whether the key found still has the name of probe and, if so, reads its entry into work_.
// That entry is there only after kRead and until the next look, so comparing and repairing must
// come before another one. A negative record means that no key was found, which is why it is
// tested before found is used.
NBPeopleTieBreaker::Look NBPeopleTieBreaker::look(int32_t record, const NBPeopleAlphaKey& probe,
                                                  const NBPeopleAlphaKey& found) {
    if (record < 0 || found.CompareNames(probe) != 0) return Look::kOtherName;
    if (work_->Status() ||
        db_.GetEntryRecMgr().ReadRec(record, *work_, entryread::kFixed | entryread::kDisplay, eEntryNoLock) ||
        work_->Fixed()->type != eEntryPeople)
        return Look::kUnreadable;
    return Look::kRead;
}

// Answers 0 only for a key of the same name whose entry could be read. An unreadable entry counts
// as out of range here, although the search in positionTiebreaker goes on past one.
short NBPeopleTieBreaker::outOfTieBreakRange(int32_t record, const NBPeopleAlphaKey& probe,
                                             const NBPeopleAlphaKey& found) {
    return look(record, probe, found) == Look::kRead ? 0 : 1;
}

// Negative when the entry in work_ sorts before the given strings, positive when it sorts after
// them. The secondary strings count only when the primary ones are equal; null counts as empty.
short NBPeopleTieBreaker::compareEntries(const char* primary, const char* secondary) {
    std::string p, s;
    NBPeopleTieStrings(number_, *work_->Display(), &p, &s);
    int c = compareNoCase(p, primary ? primary : "");
    if (c == 0) c = compareNoCase(s, secondary ? secondary : "");
    return static_cast<short>(c);
}

// An unreadable entry counts as sorting after the one being placed, so the place is sought below
// it.
short NBPeopleTieBreaker::compareLooked(Look l) {
    return l == Look::kRead ? compareEntries(primary_.c_str(), secondary_.c_str()) : 1;
}

// The index decides: an entry whose stored tie-breaker differs from the value in its key is
// rewritten to match the key. An entry that agrees costs no write.
CVError NBPeopleTieBreaker::repair(int32_t record, uint32_t keyValue) {
    if (*NBPeopleTieField(*work_->Fixed(), number_) == keyValue) return 0;
    const short n = number_;
    return NBRewriteEntryFixed(db_, record, entryread::kFixed, [&](NBEntryInfo& info) {
        *NBPeopleTieField(*info.Fixed(), n) = keyValue;
        return CVError(0);
    });
}

// Works in three stages: a halving search, a walk to the direct neighbours and the choice of a
// value. The entry's own key is not inserted here, but other entries may be changed on the way, by
// a repair or by renumbering.
CVError NBPeopleTieBreaker::positionTiebreaker(uint32_t* tieBreaker, const char* primary, const char* secondary) {
    if (!tieBreaker || !isPeopleIndex(number_)) return cverr::kIllegalArgument;
    if (!name_ || work_->Status()) return cverr::kNoMemory;
    // These replace the strings the constructor derived; compareLooked uses them from here on.
    primary_ = primary ? primary : "";
    secondary_ = secondary ? secondary : "";
    std::unique_ptr<NBPeopleAlphaKey> probe = copyKey(*name_, kFirst), found = peopleKey(index_);
    if (!probe || !found) return cverr::kNoMemory;

    // The search: halves the range between the values known to lie below
    // and above the entry's place.
    uint32_t low = 0, high = kTop, at = kFirst, value = kNone;
    // The sign of the entry found against the one being placed: positive when the found one sorts
    // after it.
    short cmp = 1;
    Neighbour here;
    for (int step = 0; step < kMaxProbes; ++step) {
        const uint32_t last = value;
        probe->SetTieBreaker(at);
        int32_t record = -1;
        CVError rc = index_.FindFirstKeyGTorEQ(*probe, found.get(), false, &record);
        // Finding no key is a normal outcome: with record at -1, look answers kOtherName and the
        // search ends below.
        if (rc == cverr::kNotFound || rc == kEmptyIndex) record = -1;
        else if (rc) return rc;
        const Look l = look(record, *probe, *found);
        // No key of this name lies at or above the probed value, so there is no upper neighbour
        // yet. With cmp at 1 the walk goes backward and looks for the keys of the name below it.
        if (l == Look::kOtherName) {
            cmp = 1;
            value = kTop;
            here = Neighbour{};
            break;
        }
        cmp = compareLooked(l);
        value = found->GetTieBreaker();
        here = Neighbour{true, value, record};
        // The repair comes now, while work_ still holds this entry.
        if (l == Look::kRead && (rc = repair(record, value))) return rc;
        // An order of values that is not the order of the names ends the
        // search; the walk below settles the place between two keys.
        if (cmp >= 0 ? value < low : value > high) break;
        // With low at 0, an entry at 1000 that sorts after ours sets high to 1000 and the next
        // probe to 500. An equal entry also lowers high, so the search heads for the first of
        // several equals.
        if (cmp >= 0) {
            high = value;
            at = value - (value - low) / 2;
        } else {
            low = value;
            at = value + (high - value) / 2;
        }
        // Meeting the same key twice ends the halving. Keys between low and the last probe may
        // still exist; the backward walk visits them.
        if (value == last) break;
    }

    // The neighbours: the keys of the name right below and above the place.
    Neighbour lower, upper = here;
    uint32_t noUpper = kTop; // the bound above when there is no key above
    // Steps key by key until an entry on the other side of the place turns up or the name ends.
    // Going forward passes the entries equal to ours, so a new entry lands behind its equals;
    // going backward stops at the first that is equal or smaller. Each key passed becomes the
    // nearest neighbour on its side, and an equal one sets cmp to 0.
    auto walk = [&](bool forward) -> CVError {
        for (;;) {
            int32_t record = -1;
            const CVError rc = forward ? index_.NextItem(found.get(), false, &record)
                                       : index_.PrevItem(found.get(), false, &record);
            if (rc && rc != cverr::kNotFound) return rc;
            const Look l = rc ? Look::kOtherName : look(record, *probe, *found);
            if (l == Look::kOtherName) {
                // At the end of the name going forward there is no upper neighbour, and kNone
                // becomes the bound. Going backward needs nothing, since lower starts out absent.
                if (forward) {
                    upper = Neighbour{};
                    noUpper = kNone;
                }
                return 0;
            }
            const short c = compareLooked(l);
            const Neighbour n{true, found->GetTieBreaker(), record};
            if (forward ? c > 0 : c <= 0) {
                (forward ? upper : lower) = n;
                if (c == 0) cmp = 0;
                return 0;
            }
            if (c == 0) cmp = 0;
            (forward ? lower : upper) = n;
        }
    };
    CVError rc = 0;
    // A found entry that sorts before ours or equals it is the lower neighbour, so the walk looks
    // upward for the other one. Otherwise it already stands in upper and the walk looks downward.
    if (cmp <= 0) {
        lower = here;
        upper = Neighbour{};
        noUpper = kNone;
        rc = walk(true);
    } else {
        rc = walk(false);
    }
    if (rc) return rc;

    // The choice.
    const uint32_t L = lower.present ? lower.value : 0;
    const uint32_t U = upper.present ? upper.value : noUpper;
    // An entry equal to its lower neighbour takes the next value, so 10 and 20 give 11; an unequal
    // one takes the middle, 15. Between 10 and 11 neither rule finds a value, and the keys are
    // renumbered.
    if (cmp == 0) {
        const uint64_t v = uint64_t(L) + 1;
        if (v <= kTop && (!upper.present || v < U)) {
            *tieBreaker = uint32_t(v);
            return 0;
        }
    } else if (U > L && U - L > 1) {
        *tieBreaker = L + (U - L) / 2;
        return 0;
    } else if (!upper.present && L < kTop) {
        *tieBreaker = L + 1;
        return 0;
    }
    return renumber(lower, upper, tieBreaker);
}

// Makes room beside the key that wanted leads to, without first looking for a free value between
// the neighbours. It answers -1 when the index has no key of this name at or after wanted.
CVError NBPeopleTieBreaker::redistribPeopleTB(uint32_t* tieBreaker, NBPeopleAlphaKey& wanted) {
    if (!tieBreaker || !isPeopleIndex(number_)) return cverr::kIllegalArgument;
    if (!name_ || work_->Status()) return cverr::kNoMemory;
    std::unique_ptr<NBPeopleAlphaKey> found = peopleKey(index_);
    if (!found) return cverr::kNoMemory;
    int32_t record = -1;
    CVError rc = index_.FindFirstKeyGTorEQ(wanted, found.get(), false, &record);
    if (rc == cverr::kNotFound || rc == kEmptyIndex) return -1;
    if (rc) return rc;
    const Look l = look(record, wanted, *found);
    if (l == Look::kOtherName) return -1;
    // The key found is the one the entry is to precede unless it sorts
    // before the entry (or equals it): then the entry follows it.
    const Neighbour at{true, found->GetTieBreaker(), record};
    const bool follows = compareLooked(l) <= 0;
    Neighbour other;
    rc = follows ? index_.NextItem(found.get(), false, &record) : index_.PrevItem(found.get(), false, &record);
    if (rc && rc != cverr::kNotFound) return rc;
    // Only a key of the same name counts as the second neighbour; otherwise that side stays absent
    // and renumber can use just the one run.
    if (!rc && found->CompareNames(wanted) == 0) other = Neighbour{true, found->GetTieBreaker(), record};
    return follows ? renumber(at, other, tieBreaker) : renumber(other, at, tieBreaker);
}

// Collects the unbroken run of values that starts at from. Going up from 5 over the keys 5, 6, 7
// and 10, it gathers 5, 6 and 7 and sets past to 10; past stays absent when the name ends with the
// run. It answers -1 when the starting key itself is not found in the index.
CVError NBPeopleTieBreaker::run(const Neighbour& from, bool up, std::vector<Moved>* keys, Neighbour* past) {
    keys->assign(1, Moved{from.record, from.value, from.value});
    *past = Neighbour{};
    std::unique_ptr<NBPeopleAlphaKey> probe = copyKey(*name_, from.value), found = peopleKey(index_);
    if (!probe || !found) return cverr::kNoMemory;
    int32_t record = -1;
    CVError rc = index_.FindFirstKeyGTorEQ(*probe, found.get(), false, &record);
    if (rc) return rc == cverr::kNotFound || rc == kEmptyIndex ? -1 : rc;
    if (found->CompareNames(*probe) != 0 || found->GetTieBreaker() != from.value) return -1;
    for (uint32_t last = from.value;;) {
        rc = up ? index_.NextItem(found.get(), false, &record) : index_.PrevItem(found.get(), false, &record);
        if (rc == cverr::kNotFound) return 0;
        if (rc) return rc;
        if (found->CompareNames(*probe) != 0) return 0;
        const uint32_t v = found->GetTieBreaker();
        // The bounds are tested first so that last + 1 does not pass kTop and last - 1 does not
        // wrap below 0.
        const bool follows = up ? (last < kTop && v == last + 1) : (last > 0 && v == last - 1);
        if (!follows) {
            *past = Neighbour{true, v, record};
            return 0;
        }
        keys->push_back(Moved{record, v, v});
        last = v;
    }
}

// Downward is tried only when there is no upper key or its run already ends at kTop. The moved
// keys are set d apart, so in a wide gap later placements find values free between them.
CVError NBPeopleTieBreaker::renumber(const Neighbour& lower, const Neighbour& upper, uint32_t* tieBreaker) {
    std::vector<Moved> keys;
    Neighbour past;
    CVError rc = 0;
    if (upper.present) {
        // The run from the key above the place moves up into the room above it.
        if ((rc = run(upper, true, &keys, &past))) return rc;
        const uint32_t S = upper.value;
        const uint64_t k = keys.size();
        if (keys.back().from < kTop) {
            const uint32_t top = past.present ? past.value : kNone;
            const uint64_t room = past.present ? uint64_t(past.value) - (uint64_t(S) + 1) : uint64_t(kTop) - (uint64_t(S) + 1);
            // For the keys 5, 6 and 7 below 10, room is 4 and 4 / 5 gives 0, so d is raised to 1:
            // they go to 7, 8 and 9, and 5 is left for the entry. A single key at 100 below 200
            // has room 99 and d 33, and goes to 167.
            const uint32_t d = uint32_t(std::max<uint64_t>(1, room / (k + 2)));
            for (size_t i = 0; i < keys.size(); ++i) keys[i].to = uint32_t(top - (k - i) * d);
            if ((rc = move(keys))) return rc;
            *tieBreaker = S;
            return 0;
        }
    }
    if (lower.present) {
        // The run from the key below the place moves down into the room
        // below it; the entry goes just above it.
        if ((rc = run(lower, false, &keys, &past))) return rc;
        const uint32_t lowest = keys.back().from;
        const uint32_t floor = past.present ? past.value : 0;
        // There must be an unused value between floor and the lowest key. With no further key
        // floor is 0, and since the targets start above floor, 0 is not given out.
        if (lowest - floor >= 2) {
            const uint64_t k = keys.size();
            const uint64_t room = past.present ? uint64_t(lower.value) - floor : lowest;
            // For the keys 10, 9 and 8 above 4, room is 6, k is 3 and d is 1: they go to 7, 6 and
            // 5. The entry gets 8, which its former key has left by then.
            const uint32_t d = uint32_t(std::max<uint64_t>(1, room / (k + 2)));
            for (size_t i = 0; i < keys.size(); ++i) keys[i].to = uint32_t(floor + (k - i) * d);
            if ((rc = move(keys))) return rc;
            *tieBreaker = uint32_t(floor + (k + 1) * d);
            return 0;
        }
    }
    // Every value on both sides is taken.
    return cverr::kDatabaseFull;
}

CVError NBPeopleTieBreaker::move(const std::vector<Moved>& keys) {
    // From the far end of the run: every key moves away from the place, into
    // values no other key holds.
    CVError rc = 0;
    // When 5, 6 and 7 go to 7, 8 and 9, the key at 7 must leave before the one at 5 can take its
    // value.
    for (auto it = keys.rbegin(); it != keys.rend() && !rc; ++it) rc = moveOne(*it);
    // The follow-up index stays open for the whole run. It is unlocked here even after a failure,
    // but only if moveOne took the lock; the first failure is the one returned.
    if (followUp_ && followUpLocked_) {
        const CVError unlock = followUp_->LockIndex(eIndexWrite, 0);
        if (!rc) rc = unlock;
    }
    followUp_.reset();
    followUpLocked_ = false;
    return rc;
}

// Changes one entry's tie-breaker wherever it is kept: in the fixed part, in this index's key and,
// for a dated entry in the name index, in the follow-up key or the recurring slot. It may leave
// the follow-up index locked, which move gives back.
CVError NBPeopleTieBreaker::moveOne(const Moved& m) {
    if (m.to == m.from) return 0;
    std::unique_ptr<NBPeopleAlphaKey> from = copyKey(*name_, m.from), to = copyKey(*name_, m.to);
    if (!from || !to) return cverr::kNoMemory;
    const short n = number_;
    const bool nameIndex = n == kNameIndex;
    // The name index: the follow-up key or the recurring slot carries the
    // same tie-breaker.
    NBPeopleFollowUpKey oldFollowUp, newFollowUp;
    bool followUpKey = false, dated = false;
    int16_t slot = -1;
    CVError rc = NBRewriteEntryFixed(
        db_, m.record, nameIndex ? entryread::kFixed | entryread::kDisplay : entryread::kFixed,
        [&](NBEntryInfo& info) {
            stEntryFixedInfo& f = *info.Fixed();
            // The old follow-up key has to be built before the field changes and the new one after
            // it, as the two must differ in the tie-breaker.
            if (nameIndex) {
                dated = EntryHasDate(f.startDateTime);
                followUpKey = info.HasKeyIn(NBPeopleFollowUpIndex::kNumber);
                slot = f.cycSlot;
                oldFollowUp.BuildFromEntry(f, *info.Display());
            }
            *NBPeopleTieField(f, n) = m.to;
            if (nameIndex) newFollowUp.BuildFromEntry(f, *info.Display());
            return NBMoveIndexKey(index_, *from, *to, m.record);
        });
    if (rc || !nameIndex || !dated) return rc;
    if (followUpKey) {
        // Opened for the first key that needs it and reused for the rest of the run.
        // followUpLocked_ notes whether the lock is taken here, so a write lock held before is
        // left in place.
        if (!followUp_) {
            followUp_ = NBMakeIndex(db_, NBPeopleFollowUpIndex::kNumber);
            if (!followUp_) return cverr::kNoMemory;
            followUpLocked_ = followUp_->HowLocked() != eIndexWrite;
            rc = followUpLocked_ ? followUp_->LockAndLoadIndex(eIndexWrite) : followUp_->LoadIndex();
            if (rc) {
                followUpLocked_ = false;
                return rc;
            }
        }
        return NBMoveIndexKey(*followUp_, oldFollowUp, newFollowUp, m.record);
    }
    NBCycTable* table = db_.GetCycTable();
    if (slot < 0 || !table) return 0;
    if ((rc = table->Read(eLockNone, 0))) return rc;
    // The slot number comes from the entry, so the slot is changed only when it lies within the
    // table and carries this record's number.
    if (unsigned(slot) >= table->SlotCount() || table->Slot(unsigned(slot))->RecordNumber() != m.record) return 0;
    NBCycInfo info(table);
    info.CopyDiskInfo(table->Slot(unsigned(slot)), 0);
    // Only the low 16 bits of the tie-breaker reach the sort value, and they are sign-extended:
    // 0x12348001 is cut to 0x8001 and becomes 0xFFFF8001.
    info.Info()->SetSortValue(uint32_t(int32_t(int16_t(uint16_t(m.to)))));
    CVDBListener* listener = db_.GetListener();
    return table->ChangeCycInfo(slot, &info, listener ? listener->GetWeekStart() : eWeekStartSunday,
                                short(db_.MasterInfo().QuarterStart()));
}

CVError NBEntry::positionTiebreaker(uint32_t* tieBreaker, NBIndexMgrBase* index, const char* primary,
                                    const char* secondary) {
    if (!db_ || !index || !Fixed() || !Display()) return cverr::kIllegalArgument;
    NBPeopleTieBreaker t(*db_, *index, *Fixed(), *Display());
    return t.positionTiebreaker(tieBreaker, primary, secondary);
}

// No strings are passed in, so the comparison uses those the constructor derives from this entry's
// display part.
CVError NBEntry::redistribPeopleTB(uint32_t* tieBreaker, NBIndexMgrBase* index, NBPeopleAlphaKey* wanted) {
    if (!db_ || !index || !wanted || !Fixed() || !Display()) return cverr::kIllegalArgument;
    NBPeopleTieBreaker t(*db_, *index, *Fixed(), *Display());
    return t.redistribPeopleTB(tieBreaker, *wanted);
}

// Works out the entry's value for one index from its own fields. The field is written only on
// success, so a failure leaves the former tie-breaker in the entry; an index without a tie-breaker
// field is refused before any search.
CVError NBEntry::placeTieBreaker(NBIndexMgrBase* index) {
    if (!index || !Fixed() || !Display()) return cverr::kIllegalArgument;
    nble::LE<uint32_t>* field = NBPeopleTieField(*Fixed(), index->IndexNumber());
    if (!field) return cverr::kIllegalArgument;
    std::string primary, secondary;
    NBPeopleTieStrings(index->IndexNumber(), *Display(), &primary, &secondary);
    uint32_t value = 0;
    const CVError rc = positionTiebreaker(&value, index, primary.c_str(), secondary.c_str());
    if (rc == 0) *field = value;
    return rc;
}
