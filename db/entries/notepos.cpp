#include "db/entries/notepos.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/entries/entry.h"
#include "db/entries/keymove.h"
#include "db/storage/entrykeys.h"
#include "db/storage/indexmgr.h"

using namespace notepos;

namespace {

// What a look-up answers for an index without pages.
constexpr CVError kEmptyIndex = 207;
// The distances by which a wanted place moves towards the next note.
constexpr uint64_t kFar = uint64_t(1) << 44, kFarStep = uint64_t(1) << 43;
constexpr uint64_t kMid = uint64_t(1) << 24, kMidStep = uint64_t(1) << 23;
constexpr uint64_t kNear = uint64_t(1) << 12, kNearStep = uint64_t(1) << 11;
// How far after the last note a note placed on it goes.
constexpr uint64_t kAfterLast = 16;

// One note of a run being spread.
struct Note {
    int32_t record;
    unsigned char stored[kBytes]; // its key as the index holds it
    uint64_t pos;                 // without the flag
    uint64_t to;
};

// Whether the new places of a run keep their order, stay within [lo, hi]
// and move every note the one way (up: none lower than it was), so that the
// run can be moved one note at a time without two notes meeting.
bool placesHold(const std::vector<Note>& notes, uint64_t lo, uint64_t hi, bool up) {
    for (size_t i = 0; i < notes.size(); ++i) {
        const Note& n = notes[i];
        if (n.to < lo || n.to > hi || (up ? n.to < n.pos : n.to > n.pos)) return false;
        if (i && (up ? n.to <= notes[i - 1].to : n.to >= notes[i - 1].to)) return false;
    }
    return true;
}

uint64_t afterLast(uint64_t at) { return at + std::min(kAfterLast, kMax - at); }

// Halfway between two notes, flag clear.
uint64_t halfway(uint64_t a, uint64_t b) { return a + (((b - a) / 2) & ~kFlag); }

} // namespace

void TbSet(unsigned char* value, short n) {
    std::memset(value, 0, kBytes);
    if (n >= 1 && n <= 63) value[7 - n / 8] = static_cast<unsigned char>(1u << (n % 8));
}

short Tb_add(const unsigned char* a, const unsigned char* b, unsigned char* out) {
    unsigned carry = 0;
    for (int i = 7; i >= 0; --i) {
        const unsigned sum = unsigned(a[i]) + unsigned(b[i]) + carry;
        out[i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    return static_cast<short>(carry);
}

short Tb_subtr(const unsigned char* a, const unsigned char* b, unsigned char* out) {
    int borrow = 0;
    for (int i = 7; i >= 0; --i) {
        int diff = int(a[i]) - int(b[i]) - borrow;
        borrow = diff < 0;
        out[i] = static_cast<unsigned char>(diff + (borrow ? 256 : 0));
    }
    return borrow ? -1 : 0;
}

short Tb_shr(unsigned char* value) {
    unsigned in = 0;
    for (int i = 0; i < 8; ++i) {
        const unsigned out = value[i] & 1u;
        value[i] = static_cast<unsigned char>((value[i] >> 1) | (in << 7));
        in = out;
    }
    return static_cast<short>(in);
}

short Tb_cmp(const unsigned char* a, const unsigned char* b) {
    const int c = std::memcmp(a, b, kBytes);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

short Tb_inc(unsigned char* value) {
    unsigned char two[kBytes] = {0, 0, 0, 0, 0, 0, 0, 2};
    return Tb_add(value, two, value);
}

short Tb_dec(unsigned char* value) {
    unsigned char two[kBytes] = {0, 0, 0, 0, 0, 0, 0, 2};
    return Tb_subtr(value, two, value) ? 1 : 0;
}

uint64_t NBNotePosition(const unsigned char* bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < kBytes; ++i) v = (v << 8) | bytes[i];
    return v;
}

void NBSetNotePosition(unsigned char* bytes, uint64_t position) {
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(position);
        position >>= 8;
    }
}

CVError NBNotePlacer::getActualTB8(unsigned char* position) {
    if (!position) return cverr::kIllegalArgument;
    uint64_t w = NBNotePosition(position) & ~kFlag;
    NBNotesPositionKey key, found;
    unsigned char bytes[kBytes];
    NBSetNotePosition(bytes, w);
    key.BuildFromPosition(bytes);
    int32_t record = -1;
    CVError rc = index_.FindFirstKeyGTorEQ(key, &found, false, &record);
    if (rc == cverr::kNotFound || rc == kEmptyIndex) {
        if (rc == kEmptyIndex && w == kZero) w = kMax - kFarStep;
        NBSetNotePosition(position, w);
        return 0;
    }
    if (rc) return -1;
    const uint64_t f = NBNotePosition(found.Bytes()) & ~kFlag;
    if (f > w) {
        // The wanted place is free: towards the next note.
        const uint64_t t = f - w;
        if (t > kFar)
            w = f - kFarStep;
        else if (t > kMid)
            w = f - kMidStep;
        else if (t > kNear)
            w = f - kNearStep;
        else if (const uint64_t half = (t / 2) & ~kFlag)
            w = f - half;
    } else {
        // Taken: halfway to the next note, after spreading when they crowd.
        rc = index_.NextItem(&found, false, &record);
        if (rc && rc != cverr::kNotFound) return rc;
        const bool hasNext = rc == 0;
        const uint64_t n = hasNext ? NBNotePosition(found.Bytes()) & ~kFlag : 0;
        if (hasNext && n - f > 2) {
            w = halfway(f, n);
        } else if (!hasNext && f < kMax) {
            w = afterLast(f);
        } else {
            uint64_t at = f, next = 0;
            bool after = false;
            if ((rc = spread(f, &at, &next, &after))) return rc;
            w = after ? halfway(at, next) : afterLast(at);
        }
    }
    NBSetNotePosition(position, w);
    return 0;
}

CVError NBNotePlacer::redistrib1TB8(unsigned char* position) {
    if (!position) return cverr::kIllegalArgument;
    uint64_t at = 0, next = 0;
    bool after = false;
    return spread(NBNotePosition(position) & ~kFlag, &at, &next, &after);
}

CVError NBNotePlacer::spread(uint64_t at, uint64_t* atAfter, uint64_t* next, bool* hasNext) {
    *atAfter = at;
    *hasNext = false;
    NBNotesPositionKey key, found;
    unsigned char bytes[kBytes];
    NBSetNotePosition(bytes, at);
    key.BuildFromPosition(bytes);
    int32_t record = -1;
    auto findAt = [&]() -> CVError {
        const CVError rc = index_.FindFirstKeyGTorEQ(key, &found, false, &record);
        if (rc == cverr::kNotFound || rc == kEmptyIndex) return -1;
        if (rc) return rc;
        return (NBNotePosition(found.Bytes()) & ~kFlag) == at ? 0 : -1;
    };
    auto note = [&]() {
        Note n{record, {}, NBNotePosition(found.Bytes()) & ~kFlag, 0};
        std::memcpy(n.stored, found.Bytes(), kBytes);
        n.to = n.pos;
        return n;
    };
    CVError rc = findAt();
    if (rc) return rc;
    const Note atNote = note();

    // The run of notes right after it, each 2 above the one before.
    std::vector<Note> run;
    bool gap = false;
    uint64_t g = 0;
    for (uint64_t last = at; last < kMax;) {
        rc = index_.NextItem(&found, false, &record);
        if (rc == cverr::kNotFound) break;
        if (rc) return rc;
        const Note n = note();
        if (n.pos != last + 2) {
            gap = true;
            g = n.pos;
            break;
        }
        run.push_back(n);
        last = n.pos;
    }
    const uint64_t k = run.size();
    const uint64_t lastPos = k ? run.back().pos : at;

    if (lastPos < kMax) {
        // Room above: the run moves up, from its top down. The top note goes
        // to (G or MAX) - s, each lower one s less, s the room halved once
        // per note; notes packed 2 apart below the limit when that would not
        // open room after the note at `at`.
        const uint64_t top = gap ? g : kMax;
        const uint64_t room = gap ? (g - 2) - at : kMax - at;
        uint64_t s = (k < 64 ? room >> k : 0) & ~kFlag;
        if (s == 0) s = 2;
        const uint64_t limit = gap ? g - 2 : kMax;
        const bool fits = k * s / s == k && k * s < top - at;
        for (uint64_t i = 0; i < k; ++i) run[k - 1 - i].to = fits ? top - (i + 1) * s : 0;
        if (!fits || !placesHold(run, at + 4, limit, true))
            for (uint64_t i = 0; i < k; ++i) run[k - 1 - i].to = limit - 2 * i;
        rc = 0;
        for (uint64_t i = 0; i < k && !rc; ++i) rc = moveNote(run[k - 1 - i].record, run[k - 1 - i].stored, run[k - 1 - i].to);
        if (rc) return rc;
        *hasNext = k > 0 || gap;
        *next = k ? run.front().to : g;
        return 0;
    }

    // The notes above it reach MAX: it and the run right below it move
    // down into the room below them, from the bottom up.
    std::vector<Note> below{atNote};
    if ((rc = findAt())) return rc;
    bool floorKey = false;
    uint64_t floor = 0;
    for (uint64_t last = at; last > kZero;) {
        rc = index_.PrevItem(&found, false, &record);
        if (rc == cverr::kNotFound) break;
        if (rc) return rc;
        const Note n = note();
        if (n.pos != last - 2) {
            floorKey = true;
            floor = n.pos;
            break;
        }
        below.push_back(n);
        last = n.pos;
    }
    const uint64_t m = below.size();
    if (!floorKey && below.back().pos == kZero) return cverr::kDatabaseFull;
    // Without a note below the run, the first place is ZERO: the base is 2
    // below it (arithmetic modulo 2^64).
    const uint64_t base = floorKey ? floor : uint64_t(0) - 2;
    const uint64_t span = at - base;
    uint64_t s = (m < 64 ? (span - 2) >> m : 0) & ~kFlag;
    if (s == 0 || m * s > span - 2) s = 2;
    for (uint64_t j = 1; j <= m; ++j) below[m - j].to = base + j * s;
    if (!placesHold(below, 0, at - 2, false))
        for (uint64_t j = 1; j <= m; ++j) below[m - j].to = base + 2 * j;
    rc = 0;
    for (uint64_t j = 1; j <= m && !rc; ++j) rc = moveNote(below[m - j].record, below[m - j].stored, below[m - j].to);
    if (rc) return rc;
    *atAfter = below.front().to;
    *hasNext = k > 0;
    *next = at + 2;
    return 0;
}

CVError NBNotePlacer::moveNote(int32_t record, const unsigned char* stored, uint64_t to) {
    if ((NBNotePosition(stored) & ~kFlag) == to) return 0;
    unsigned char bytes[kBytes];
    NBSetNotePosition(bytes, to | (NBNotePosition(stored) & kFlag));
    NBNotesPositionKey from, into;
    from.BuildFromPosition(stored);
    into.BuildFromPosition(bytes);
    return NBRewriteEntryFixed(db_, record, entryread::kFixed, [&](NBEntryInfo& info) {
        std::memcpy(info.Fixed()->perType.note.position, bytes, kBytes);
        return NBMoveIndexKey(index_, from, into, record);
    });
}

CVError NBEntry::getActualTB8(NBIndexMgrBase* index, unsigned char* position) {
    if (!db_ || !index) return cverr::kIllegalArgument;
    return NBNotePlacer(*db_, *index).getActualTB8(position);
}

CVError NBEntry::redistrib1TB8(NBIndexMgrBase* index, unsigned char* position) {
    if (!db_ || !index) return cverr::kIllegalArgument;
    return NBNotePlacer(*db_, *index).redistrib1TB8(position);
}
