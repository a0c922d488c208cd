// Tie-breakers of people keys. The name, company and postal-code indexes (7,
// 8 and 10) hold only the first five characters of a name; each key ends in
// a 32-bit tie-breaker that the entry keeps in its fixed part (56, 60, 64)
// and that saving chooses so that people of the same five characters sort
// by their full names:
//
//   index  first string                        second string
//   7      last name, else first name, else    first name when the last name
//          company, else postal code           is set, else the marker
//   8      company (else as index 7)           last name, else first name,
//                                              else postal code (else as 7)
//   10     postal code; "\xFF" when empty      company, else the last-name
//                                              field when a name is set, else ""
// (a name is set when it is not the empty-name marker; the company when it
// is not empty; strings compare without regard to case).
//
// Values run from 1 to 0xFFFFFFFE. The first entry of a name gets
// 0x7FFFFFFF; one that sorts after (before) all others of its name gets the
// middle of the room above (below) them; one whose full names equal another
// entry's goes right after the last of them (its value + 1). When no value
// is free between the neighbours, a run of neighbours is spread out: the
// run above the place moves up into the room above it, or, when that run
// reaches the top, the run below the place moves down; the new entry keeps
// its place between its neighbours either way.
//
// Renumbering rewrites, entry by entry, the moved key (taken out and put in
// again), the entry's fixed part and, for the name index, the entry's key
// in the people follow-up index (a single entry with a date) or its slot in
// the recurring-entry table (a recurring one), which carry the same
// tie-breaker. Each moved entry is consistent on its own; a failure part way
// leaves the entries moved so far at their new values.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/entries/entryinf.h"
#include "db/storage/entrykeys.h"
#include "os/cverror.h"

class NBDatabase;
class NBIndexMgrBase;

namespace tiebreak {
constexpr uint32_t kFirst = 0x7FFFFFFF;
constexpr uint32_t kTop = 0xFFFFFFFE;
constexpr uint32_t kNone = 0xFFFFFFFF;
} // namespace tiebreak

// The two strings by which entries of the same five characters are ordered
// in people index 7, 8 or 10 (empty strings for any other index).
void NBPeopleTieStrings(short index, const stEntryDisplayInfo& display, std::string* primary,
                        std::string* secondary);

// The fixed-part field of an index's tie-breaker (7: 56, 8: 60, 10: 64);
// null for any other index.
nble::LE<uint32_t>* NBPeopleTieField(stEntryFixedInfo& fixed, short index);

// Chooses tie-breakers for one entry (its fixed part and display part) in
// one of the people indexes, which the caller holds loaded under its write
// lock. The entries looked at are read into a work image of their own.
class NBPeopleTieBreaker {
public:
    NBPeopleTieBreaker(NBDatabase& db, NBIndexMgrBase& index, const stEntryFixedInfo& fixed,
                       const stEntryDisplayInfo& display);

    // The tie-breaker of the entry, whose strings for the index are primary
    // and secondary, into *tieBreaker. 215 for an index other than 7, 8 and
    // 10; a failing lookup, entry read or renumbering ends it with that code.
    CVError positionTiebreaker(uint32_t* tieBreaker, const char* primary, const char* secondary);
    // Renumbers the neighbours around the place of `wanted` (the entry's name
    // with the value of the key the entry is to precede, or with 0xFFFFFFFE
    // when it is to follow the last of its name) and gives the entry a free
    // value there. -1 when no key of the name lies at or after it.
    CVError redistribPeopleTB(uint32_t* tieBreaker, NBPeopleAlphaKey& wanted);
    // 1 when there is no item (record -1), when the found key's name is not
    // the probe's, or when its entry cannot be read; 0 otherwise, the entry
    // then read into the work image.
    short outOfTieBreakRange(int32_t record, const NBPeopleAlphaKey& probe, const NBPeopleAlphaKey& found);
    // The entry in the work image against the entry being placed (whose
    // strings are primary and secondary): 1 when it sorts after it, -1
    // before, 0 when both strings are equal.
    short compareEntries(const char* primary, const char* secondary);

private:
    // What a look at one key of the index found.
    enum class Look { kOtherName, kUnreadable, kRead };
    struct Neighbour {
        bool present = false;
        uint32_t value = 0;
        int32_t record = -1;
    };
    // One key of a run being moved.
    struct Moved {
        int32_t record;
        uint32_t from;
        uint32_t to;
    };

    Look look(int32_t record, const NBPeopleAlphaKey& probe, const NBPeopleAlphaKey& found);
    // The work entry against the entry being placed; an entry that cannot be
    // read counts as sorting after it.
    short compareLooked(Look l);
    // Takes the key's value into the entry's fixed part when they differ.
    CVError repair(int32_t record, uint32_t keyValue);
    // Gives a value between the neighbours, renumbering when there is none.
    CVError renumber(const Neighbour& lower, const Neighbour& upper, uint32_t* tieBreaker);
    // The run of keys of the name whose values follow one another by 1 from
    // `from` up (down), and where it ends: the value of the first key of the
    // name past the run, or none.
    CVError run(const Neighbour& from, bool up, std::vector<Moved>* keys, Neighbour* past);
    CVError move(const std::vector<Moved>& keys);
    CVError moveOne(const Moved& m);

    NBDatabase& db_;
    NBIndexMgrBase& index_;
    short number_;
    std::string primary_, secondary_;
    std::unique_ptr<NBPeopleAlphaKey> name_; // the entry's name, for probes
    std::unique_ptr<CVEntryInfoBase> work_;
    // The people follow-up index while a renumbering moves its keys, and
    // whether it was locked for that.
    std::unique_ptr<NBIndexMgrBase> followUp_;
    bool followUpLocked_ = false;
};
