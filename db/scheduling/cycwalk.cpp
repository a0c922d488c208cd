/*
 * Lets a view walk the recurring entries as if they were items of an index: the table's sort table
 * is put in the order of one key class and a cursor steps over it. Steps and searches for an index
 * first pass through beside, which sets that order and renews it when the table's change counter
 * has moved. The occurrences live in the table's slots; recalculating sets them for a date and
 * bumping moves them one occurrence on or back, after which the sort order must be restored. The
 * cursor is kept in the table, the directions and the bump mode in the walk. A view taking
 * ownership gets this state back from its snapshot when the table still matches it, else it is
 * computed anew.
 */
#include "db/scheduling/cycwalk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <typeinfo>
#include <vector>

#include "db/cvdb.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/bitwords.h"
#include "db/storage/indexmgr.h"
#include "db/storage/lebytes.h"
#include "db/views/access.h"

namespace {

constexpr const char* kSource = "cyctable";

// Reduces a three-way result to -1, 0 or 1, so that search can store it in a short without losing
// its sign.
int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

} // namespace

// The order of one key class: a key of the class to tell it by, and two work
// keys for building occurrence keys.
struct NBCycWalk::Order {
    // Compared by type alone and not built from a slot; the two below are scratch and are
    // overwritten by the next key built.
    std::unique_ptr<NBAbstractDateKey> proto;
    std::unique_ptr<NBAbstractDateKey> a;
    // search builds slot keys here, so a key in `a` survives a search.
    std::unique_ptr<NBAbstractDateKey> b;

    static std::unique_ptr<NBAbstractDateKey> make(const NBKey& like) {
        std::unique_ptr<NBKey> k = like.NewKey();
        // The cast comes before the release: a key that is not a date key is still owned by k and
        // freed on return.
        NBAbstractDateKey* d = dynamic_cast<NBAbstractDateKey*>(k.get());
        if (!d) return nullptr;
        k.release();
        return std::unique_ptr<NBAbstractDateKey>(d);
    }
    // Null when the class is not one of dates or memory is short.
    static std::unique_ptr<Order> For(const NBAbstractDateKey& like) {
        // An order with one of its keys lacking is dropped whole, so code that finds order_ set
        // can use all three without a check.
        std::unique_ptr<Order> o(new (std::nothrow) Order);
        if (!o) return nullptr;
        o->proto = make(like);
        o->a = make(like);
        o->b = make(like);
        if (!o->proto || !o->a || !o->b) return nullptr;
        return o;
    }
    // The exact class counts: a key of a derived class is another order.
    bool Is(const NBKey& k) const {
        const NBKey& mine = *proto;
        return typeid(mine) == typeid(k);
    }
};

NBCycWalk::NBCycWalk(NBCycTable& table) : table_(table) {}

// Defined here, where Order is complete, as the unique_ptr that holds it needs for deleting it.
NBCycWalk::~NBCycWalk() = default;

// The position lives in the table, so everything that works on the table's cursor moves this walk
// too.
int16_t NBCycWalk::Cursor() const { return table_.Cursor(); }
void NBCycWalk::SetCursor(int16_t position) { table_.SetCursor(position); }

// ---- order ----

diskInfo* NBCycWalk::slotAt(int position) const {
    // The count comes from the stored header and may exceed the sort array of kMaxSlots + 1
    // elements, hence the second upper limit. Callers use the null for positions before the front
    // and past the end, and for a sort entry past the used length.
    if (position < 0 || position >= int(table_.SortCount()) || position > int(CVLookupCycTable::kMaxSlots))
        return nullptr;
    const uint16_t slot = table_.SortTable()[position];
    return slot < table_.SlotCount() ? table_.Slot(slot) : nullptr;
}

// Needs order_ to be set, which beside has done for the callers here. The key is assigned through
// NBKey, so the caller's key needs no date key type.
void NBCycWalk::buildKey(const diskInfo& slot, NBKey* key) const {
    NBAbstractDateKey& work = *order_->a;
    work.BuildFromCyc(slot);
    if (key) static_cast<NBKey&>(*key) = work;
}

// Before a key class is chosen the table's own order applies, the same one that Sort falls back
// on.
int NBCycWalk::compare(const diskInfo& a, const diskInfo& b) const {
    if (!order_) return table_.compareCycs(&a, &b);
    order_->a->BuildFromCyc(a);
    order_->b->BuildFromCyc(b);
    return sign(order_->a->Compare(*order_->b));
}

// A sort-table entry with its occurrence key in the walk's order.
struct NBCycWalk::Keyed {
    // The key as bytes, so that sorting needs one memcmp per comparison. The bytes must order as
    // Compare orders the keys: search runs Compare over a table that was sorted by these bytes.
    std::array<unsigned char, NBKey::kMaxBytes> key;
    uint16_t slot;
};

// Also leaves the key in work key `a`, whose length keyLength reads. The slot number must lie
// within the used length; the callers check it beforehand.
NBCycWalk::Keyed NBCycWalk::keyed(uint16_t slot) const {
    Keyed it{};
    it.slot = slot;
    order_->a->BuildFromCyc(*table_.Slot(slot));
    order_->a->GetBytes(it.key.data(), NBKey::kMaxBytes);
    return it;
}

// The length of the key last built in `a`. The sorts compare all their keys over this one length.
size_t NBCycWalk::keyLength() const { return size_t(order_->a->CurLength()); }

// Orders the whole sort table in the walk's key class and records the change counter it was done
// for. The slot-to-position map is dropped first, since the positions are about to change.
void NBCycWalk::Sort() {
    dropPositions();
    const unsigned n = table_.SortCount();
    if (!order_) {
        table_.Sort();
    } else if (n >= 2 && n <= CVLookupCycTable::kMaxSlots) {
        // Each position carries its key; positions naming no slot leave the
        // table as it is.
        std::vector<Keyed> items;
        items.reserve(n);
        uint16_t* sort = table_.SortTable();
        for (unsigned i = 0; i < n; ++i) {
            // Leaves before the counter is recorded, so this pass does not mark the table as
            // sorted.
            if (sort[i] >= table_.SlotCount()) return;
            items.push_back(keyed(sort[i]));
        }
        const size_t len = keyLength();
        // Stable, so entries with equal keys keep their places and sorting an ordered table again
        // changes nothing. restore counts on that.
        std::stable_sort(items.begin(), items.end(), [len](const Keyed& x, const Keyed& y) {
            return std::memcmp(x.key.data(), y.key.data(), len) < 0;
        });
        for (unsigned i = 0; i < n; ++i) sort[i] = items[i].slot;
    }
    // keepSorted compares this counter with the table's to see whether the order still holds.
    sortedCounter_ = table_.Header().counter;
    sorted_ = true;
}

// Brings the table back in order after some occurrences changed. `moved` holds sort positions, not
// slot numbers, each at most once; the entries not named must still be in order among themselves.
void NBCycWalk::sortMoved(const std::vector<uint16_t>& moved) {
    // Nothing moved in a table that is in the walk's order: it stays so.
    if (moved.empty() && order_ && sorted_ && table_.Header().counter == sortedCounter_) return;
    const unsigned n = table_.SortCount();
    uint16_t* sort = table_.SortTable();
    bool sound = order_ && n <= CVLookupCycTable::kMaxSlots;
    const unsigned slots = table_.SlotCount();
    for (unsigned i = 0; sound && i < n; ++i) sound = sort[i] < slots;
    // Many moved, or a table in no order of ours: sorted whole.
    if (!sound || moved.size() * 8 > n) {
        // With 80 entries, 10 moved ones are still merged (10 x 8 is not above 80), while 11 lead
        // to the full sort.
        Sort();
        return;
    }
    if (moved.empty()) return;
    dropPositions();
    // The moved entries in key order; the others keep theirs.
    const size_t len = keyLength();
    std::vector<Keyed> items;
    items.reserve(moved.size());
    std::vector<bool> isMoved(n, false);
    for (uint16_t p : moved) {
        items.push_back(keyed(sort[p]));
        isMoved[p] = true;
    }
    std::stable_sort(items.begin(), items.end(), [len](const Keyed& x, const Keyed& y) {
        return std::memcmp(x.key.data(), y.key.data(), len) < 0;
    });
    std::vector<uint16_t> rest;
    rest.reserve(n);
    for (unsigned i = 0; i < n; ++i)
        if (!isMoved[i]) rest.push_back(sort[i]);
    // Each moved entry goes after the others whose keys are not greater
    // (a binary search over them), then one pass puts the table together.
    std::vector<size_t> at(items.size());
    // The items ascend, so the search for one can start where the one before it was placed. This
    // also keeps `at` from decreasing, which the merge below needs because it takes the items
    // strictly in turn.
    for (size_t k = 0; k < items.size(); ++k) {
        size_t lo = k ? at[k - 1] : 0, hi = rest.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            // An equal key sends the search to the right. With remaining keys 10, 20, 20, 30 and a
            // moved key 20, the middle 2 gives lo = 3, the middle 3 gives hi = 3, and the entry
            // goes in before the 30.
            if (std::memcmp(keyed(rest[mid]).key.data(), items[k].key.data(), len) <= 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        at[k] = lo;
    }
    size_t k = 0, out = 0;
    // r runs one past the last remaining entry, so that moved entries greater than all the others
    // are still written, at the end.
    for (size_t r = 0; r <= rest.size(); ++r) {
        for (; k < items.size() && at[k] == r; ++k) sort[out++] = items[k].slot;
        if (r < rest.size()) sort[out++] = rest[r];
    }
    sortedCounter_ = table_.Header().counter;
    sorted_ = true;
}

// Sorts again when the change counter differs from the one sorted for. changed() is called just
// for an order that was valid until then; restore, which clears sorted_, has made that call
// itself.
void NBCycWalk::keepSorted() {
    const uint32_t counter = table_.Header().counter;
    if (sorted_ && counter == sortedCounter_) return;
    if (sorted_) changed();
    Sort();
}

// Puts the walk in the order of key's class, sorting anew when the class differs. False leaves the
// former order in place.
bool NBCycWalk::besideClass(const NBAbstractDateKey& key) {
    if (!order_ || !order_->Is(key)) {
        std::unique_ptr<Order> o = Order::For(key);
        if (!o) return false;
        order_ = std::move(o);
        // The remembered index may have another key class, so beside has to look at it again.
        besideIndex_ = nullptr;
        besideNumber_ = -1;
        Sort();
    }
    keepSorted();
    return true;
}

// getCyc calls this at every entry, so the index last accepted is remembered and no key is made
// for it again. Address and number must both match: an object that now reports another index
// number is looked at afresh.
bool NBCycWalk::beside(NBIndexMgrBase& index) {
    if (!index.HasCycEntries()) return false;
    if (&index != besideIndex_ || index.IndexNumber() != besideNumber_ || !order_) {
        std::unique_ptr<NBKey> k = index.NewIndexKey();
        const NBAbstractDateKey* d = dynamic_cast<const NBAbstractDateKey*>(k.get());
        if (!d || !besideClass(*d)) return false;
        // Set after besideClass, which clears both fields when it changes the order.
        besideIndex_ = &index;
        besideNumber_ = index.IndexNumber();
    }
    keepSorted();
    return true;
}

// *first points into the walk's own array and holds until the list is next made anew. With pairs
// (7,2), (7,5), (9,1), record 7 gives 2 and points at slots 2, 5; a record without entries gives 0
// and null.
unsigned NBCycWalk::SlotsOf(int32_t record, const uint16_t** first) {
    keepByRecord();
    return keptSlotsOf(record, first);
}

// Makes the lists by record number again when the table changed. The count of body reads is
// compared as well, because a forced read can replace the slots while the counter stays the same.
void NBCycWalk::keepByRecord() {
    const stCycHeader header = table_.Header();
    const uint32_t counter = header.counter;
    const unsigned slots = (header.usedLength - stCycHeader::kSize) / diskInfo::kSize;
    if (!byRecordMade_ || counter != byRecordCounter_ || slots != byRecordSlotCount_ ||
        table_.BodyReads() != byRecordReads_) {
        byRecord_.clear();
        // One bit for each record number below kRecordBits, set when the record has a used slot.
        // Record 130 is bit 2 of word 2. Numbers outside that range are in the list alone.
        recurs_.assign(kRecordBits / 64, 0);
        for (unsigned i = 0; i < slots; ++i) {
            const diskInfo& slot = *table_.Slot(i);
            if (slot.IsFree()) continue;
            const int32_t r = slot.RecordNumber();
            byRecord_.push_back({r, uint16_t(i)});
            if (r >= 0 && uint32_t(r) < kRecordBits) recurs_[uint32_t(r) / 64] |= uint64_t(1) << (uint32_t(r) % 64);
        }
        // Pairs order by record, then by slot, so one record's slots stand together and ascend.
        std::sort(byRecord_.begin(), byRecord_.end());
        byRecordSlots_.clear();
        // The slots alone, index for index with byRecord_, so that a run of them can be handed out
        // as a plain array.
        for (const auto& [r, slot] : byRecord_) byRecordSlots_.push_back(slot);
        byRecordCounter_ = counter;
        byRecordSlotCount_ = slots;
        byRecordReads_ = table_.BodyReads();
        byRecordMade_ = true;
    }
}

// Does not renew the lists: keepByRecord must have run since the table last changed.
unsigned NBCycWalk::keptSlotsOf(int32_t record, const uint16_t** first) const {
    *first = nullptr;
    // A clear bit answers without a search. A number outside the bit range has no bit and goes on
    // to the binary search.
    if (record >= 0 && uint32_t(record) < kRecordBits &&
        !(recurs_[uint32_t(record) / 64] & (uint64_t(1) << (uint32_t(record) % 64))))
        return 0;
    // Slot 0 is the lowest a pair can hold, so this lands on the record's first pair or on the
    // place where it would be.
    const auto lo = std::lower_bound(byRecord_.begin(), byRecord_.end(), std::pair<int32_t, uint16_t>(record, 0));
    auto hi = lo;
    while (hi != byRecord_.end() && hi->first == record) ++hi;
    if (lo == hi) return 0;
    *first = byRecordSlots_.data() + (lo - byRecord_.begin());
    return unsigned(hi - lo);
}

// Makes positionOf_, the inverse of the sort table: the sort position of each slot, or -1 for a
// slot that has none. Kept until the counter, the body reads, the table's reorderings or one of
// the two counts differ; the walk's own reorderings drop it through dropPositions.
CVError NBCycWalk::keepPositions() {
    const unsigned count = table_.SortCount();
    const unsigned slots = table_.SlotCount();
    const uint32_t counter = table_.Header().counter;
    if (positionsKept_ && counter == positionsCounter_ && table_.BodyReads() == positionsReads_ &&
        table_.SortReorders() == positionsReorders_ && count == positionsCount_ && slots == positionsSlots_)
        return 0;
    // Cleared before the checks, so that a damaged table does not leave an outdated map marked as
    // good.
    positionsKept_ = false;
    if (count > CVLookupCycTable::kMaxSlots + 1) return cverr::kDamaged208;
    const uint16_t* sort = table_.SortTable();
    for (unsigned p = 0; p < count; ++p)
        if (sort[p] >= slots) return cverr::kDamaged208;
    positionOf_.assign(slots, -1);
    // A slot standing at two positions keeps the later one, which leaves fewer entries set than
    // `count`; Recalculate tests for that.
    for (unsigned p = 0; p < count; ++p) positionOf_[sort[p]] = int16_t(p);
    positionsCounter_ = counter;
    positionsReads_ = table_.BodyReads();
    positionsReorders_ = table_.SortReorders();
    positionsCount_ = count;
    positionsSlots_ = slots;
    positionsKept_ = true;
    return 0;
}

// The order is renewed first, so a change of the table is already counted in the number returned.
uint32_t NBCycWalk::Generation() {
    keepSorted();
    return generation_;
}

// Moves one entry by swaps until its neighbour is in order; the other entries must be in order
// already. A cursor on an entry that is passed over goes along with it. A cursor on the moving
// entry stays at its position and so comes to stand on the neighbour.
void NBCycWalk::reposition(int position, bool up) {
    const int count = table_.SortCount();
    if (position < 0 || position >= count) return;
    dropPositions();
    uint16_t* sort = table_.SortTable();
    int p = position;
    if (up) {
        while (p > 0 && slotAt(p - 1) && slotAt(p) && compare(*slotAt(p - 1), *slotAt(p)) > 0) {
            std::swap(sort[p - 1], sort[p]);
            if (Cursor() == p - 1) SetCursor(int16_t(Cursor() + 1));
            --p;
        }
    } else {
        while (p + 1 < count && slotAt(p + 1) && slotAt(p) && compare(*slotAt(p + 1), *slotAt(p)) < 0) {
            std::swap(sort[p + 1], sort[p]);
            if (Cursor() == p + 1) SetCursor(int16_t(Cursor() - 1));
            ++p;
        }
    }
}

// ---- cursor steps ----

bool NBCycWalk::qualifies(NBIndexMgrBase& index, int position) const {
    const diskInfo* slot = slotAt(position);
    return slot && !slot->IsFree() && index.IsInIndex(*slot);
}

// Without an access set nothing is visible, and the passes over the table then leave every slot
// alone.
bool NBCycWalk::visible(const diskInfo& slot) const {
    return access_ && access_->IsMember(slot.RecordNumber()) != 0;
}

// Steps from the cursor to the first entry that belongs to the index, the cursor's own position
// included, and leaves the cursor on it; stepping past it is up to the caller. At either end it
// returns -1 with kNotFound.
int32_t NBCycWalk::getCyc(NBIndexMgrBase& index, short backward, NBKey* key, CVError* err) {
    CVError dummy = 0;
    if (!err) err = &dummy;
    *err = cverr::kNotFound;
    if (!beside(index)) return -1;
    const int count = table_.SortCount();
    for (;;) {
        const int c = Cursor();
        if (backward && c < 0) {
            SetCursor(0);
            return -1;
        }
        if (!backward && c >= count) return -1;
        if (qualifies(index, c)) {
            const diskInfo& slot = *slotAt(c);
            if (key) buildKey(slot, key);
            *err = 0;
            return slot.RecordNumber();
        }
        SetCursor(int16_t(c + (backward ? -1 : 1)));
    }
}

// Outside bump mode the cursor stands one past the entry last returned, in the direction of
// travel. After entry 5 it is 6; a PrevCyc then takes off 2 and returns entry 4, leaving 3; the
// next NextCyc adds 2 and returns entry 5 again.
int32_t NBCycWalk::NextCyc(NBIndexMgrBase& index, NBKey* key, CVError* err) {
    CVError dummy = 0;
    if (!err) err = &dummy;
    if (!bumpMode_ && cursorDir_ == 1) {
        SetCursor(int16_t(Cursor() + 2));
        cursorDir_ = 0;
    }
    // Bump mode makes no correction for a turn; a cursor before the front is just brought back to
    // the first entry.
    if (bumpMode_ && Cursor() < 0) SetCursor(0);
    const int count = table_.SortCount();
    if (Cursor() < count) {
        const int32_t r = getCyc(index, 0, key, err);
        SetCursor(int16_t(Cursor() + 1));
        return r;
    }
    // Two past the last entry, so that PrevCyc, taking off 2 on turning, starts with the last one:
    // with 10 entries, 11 becomes 9.
    SetCursor(int16_t(count + 1));
    *err = cverr::kNotFound;
    return -1;
}

// The mirror of NextCyc: the entry is read at the cursor, which then goes one towards the front.
int32_t NBCycWalk::PrevCyc(NBIndexMgrBase& index, NBKey* key, CVError* err) {
    CVError dummy = 0;
    if (!err) err = &dummy;
    if (!bumpMode_ && cursorDir_ == 0) {
        SetCursor(int16_t(Cursor() - 2));
        cursorDir_ = 1;
    }
    const int count = table_.SortCount();
    if (bumpMode_ && Cursor() >= count) SetCursor(int16_t(count - 1));
    if (Cursor() < count && Cursor() >= 0 && count > 0) {
        const int32_t r = getCyc(index, 1, key, err);
        SetCursor(int16_t(Cursor() - 1));
        return r;
    }
    // Two before the first entry, so that NextCyc, adding 2 on turning, starts at position 0.
    if (Cursor() < count) SetCursor(-2);
    *err = cverr::kNotFound;
    return -1;
}

// Undoes the last step, so the next call in the same direction returns the same entry again. Bump
// mode goes by the bump direction, as cursorDir_ is not kept up there.
void NBCycWalk::RewindCyc() {
    const int16_t dir = bumpMode_ ? bumpDir_ : cursorDir_;
    if (dir == 1)
        SetCursor(int16_t(Cursor() + 1));
    else if (dir == 0)
        SetCursor(int16_t(Cursor() - 1));
}

// ---- key searches ----

short NBCycWalk::search(const NBKey& key, short* comparison) const {
    // A binary search that returns the last middle looked at, with the sign of key against that
    // slot. Among 5 entries, a key between positions 2 and 3 tries 2 (greater), then 3 (less), and
    // returns 3 with -1. Among equal keys, whichever is met first is returned.
    short cmp = 0;
    int lo = 0, hi = int(table_.SortCount()) - 1, mid = -1;
    while (lo <= hi) {
        mid = (lo + hi) / 2;
        const diskInfo* slot = slotAt(mid);
        if (slot) {
            order_->b->BuildFromCyc(*slot);
            cmp = static_cast<short>(sign(key.Compare(*order_->b)));
        } else {
            // A position without a slot counts as lying after the key, so the search goes on in
            // front of it.
            cmp = -1;
        }
        if (cmp <= 0) hi = mid - 1;
        // On an exact match both limits move past mid, which ends the loop with cmp still 0.
        if (cmp >= 0) lo = mid + 1;
    }
    if (comparison) *comparison = cmp;
    return static_cast<short>(mid);
}

// May sort the whole table anew, as it takes on the class of the key given. -1 for an empty table
// or when that order cannot be had.
short NBCycWalk::binarySearchForKey(const NBAbstractDateKey& key, short* comparison) {
    if (comparison) *comparison = 0;
    if (table_.SortCount() == 0 || !besideClass(key)) return -1;
    return search(key, comparison);
}

// Unlike binarySearchForKey it takes the order from the index, not from the key, and comparison
// must not be null.
short NBCycWalk::searchBeside(NBIndexMgrBase& index, const NBKey& key, short* comparison) {
    *comparison = 0;
    if (table_.SortCount() == 0 || !beside(index)) return -1;
    return search(key, comparison);
}

// Puts the cursor and its direction back at the end of a search.
struct NBCycWalk::KeepCursor {
    // Must stay the first member: the initialisers of the next two read through it.
    NBCycWalk& walk;
    int16_t cursor = walk.Cursor();
    int16_t direction = walk.cursorDir_;
    ~KeepCursor() {
        walk.SetCursor(cursor);
        walk.cursorDir_ = direction;
    }
};

// Returns a sort position, or -1. err is kNotFound just when the search itself could not be made;
// when no entry meets the condition the result is -1 with err 0, so callers have to test the
// position as well.
short NBCycWalk::findClosestItemBasedOnKey(NBIndexMgrBase& index, const NBKey& key, eRelationalOp op,
                                           CVError* err) {
    CVError dummy = 0;
    if (!err) err = &dummy;
    *err = cverr::kNotFound;
    short cmp = 0;
    const short found = searchBeside(index, key, &cmp);
    if (found < 0) return -1;
    *err = 0;
    if (cmp == 0 && (op == eGreaterEqual || op == eEqual || op == eLessEqual) && qualifies(index, found))
        return found;
    if (op == eEqual) return -1;
    KeepCursor keep{*this};
    const bool backward = op == eLessEqual || op == eLess;
    int start = found;
    // The slot found is a candidate itself if it lies on the wanted side of the key. With keys 10,
    // 20, 30, eGreaterEqual 25 ends on 30 with -1 and starts there; eGreater 20 ends on 20 with 0
    // and starts one further; eLess 20 starts one before.
    if (backward && cmp <= 0) --start;
    if (!backward && cmp >= 0) ++start;
    SetCursor(int16_t(start));
    CVError e = 0;
    // The position is read into the result before `keep` goes out of scope and puts the old cursor
    // back.
    return getCyc(index, backward ? 1 : 0, nullptr, &e) == -1 ? -1 : Cursor();
}

// n counts from 1. When fewer entries remain, the last one found is returned, with its key in
// keyOut, and not an error. With keys 10, 20, 30, the 2nd from 15 on is 30.
int32_t NBCycWalk::FindNthItemGTOrEQKey(NBIndexMgrBase& index, const NBKey& key, long n, NBKey* keyOut,
                                        CVError* err) {
    CVError dummy = 0;
    if (!err) err = &dummy;
    *err = cverr::kNotFound;
    short cmp = 0;
    const short found = searchBeside(index, key, &cmp);
    if (found < 0) return -1;
    KeepCursor keep{*this};
    int32_t result = -1;
    long got = 0;
    if (cmp == 0 && qualifies(index, found)) {
        got = 1;
        result = slotAt(found)->RecordNumber();
        if (keyOut) buildKey(*slotAt(found), keyOut);
        SetCursor(int16_t(found + 1));
    } else {
        // A positive comparison means the slot found is still below the key, so counting begins
        // behind it; otherwise it begins at that slot.
        SetCursor(int16_t(cmp > 0 ? found + 1 : found));
    }
    while (got < n) {
        CVError e = 0;
        const int32_t r = getCyc(index, 0, keyOut, &e);
        if (r == -1) break;
        ++got;
        result = r;
        SetCursor(int16_t(Cursor() + 1));
    }
    *err = result == -1 ? cverr::kNotFound : 0;
    return result;
}

// Counts the index's entries from `from` to `to`, both included. Unlike the two searches above it
// does not put the cursor back but leaves it behind the last entry of the range.
int32_t NBCycWalk::NumInRange(NBIndexMgrBase& index, const NBKey& from, const NBKey& to) {
    CVError err = 0;
    const short first = findClosestItemBasedOnKey(index, from, eGreaterEqual, &err);
    if (first < 0 || err) return 0;
    const short last = findClosestItemBasedOnKey(index, to, eLessEqual, &err);
    int32_t n = 0;
    SetCursor(first);
    while (Cursor() <= last) {
        // getCyc passes over entries that are not in the index and may so come out beyond `last`,
        // hence the second test.
        if (getCyc(index, 0, nullptr, &err) == -1 || Cursor() > last) break;
        ++n;
        SetCursor(int16_t(Cursor() + 1));
    }
    SetCursor(int16_t(last + 1));
    return n;
}

// ---- bumping ----

bool NBCycWalk::bumpInPlace(diskInfo* slot, short direction, eCalWeekStart ws, short qs) {
    NBCycInfo info(&table_);
    info.UseSlot(slot);
    const bool moved = info.Bump(direction, ws, qs) != 0;
    if (moved) changed();
    return moved;
}

// Moves the entry at a position to its next or previous occurrence and on to its new sort place.
// Outside bump mode it merely marks the last calculation as not valid.
short NBCycWalk::Bump(short position, short direction, eCalWeekStart ws, short qs) {
    if (!bumpMode_) {
        table_.SetLastCalcValid(0);
        return 0;
    }
    // Positions at and after the sort count name no slot.
    diskInfo* slot = slotAt(position);
    if (!slot) return 0;
    if (!bumpInPlace(slot, direction, ws, qs)) return 0;
    const int16_t before = Cursor();
    reposition(position, direction != 0);
    // Makes the walk go on at the place the entry was read from. With entry 4 just read, the
    // cursor is 5. If the bumped entry passes its neighbour, that one drops to 4 and the cursor
    // with it; if it stays at 4, the cursor is set to 4 here and the entry is met again with its
    // new occurrence.
    if (Cursor() == before) SetCursor(int16_t(Cursor() + (direction != 0 ? 1 : -1)));
    return Cursor();
}

// Bumps the entry last returned: one before the cursor when going forward, one after it when going
// backward.
short NBCycWalk::Bump(eCalWeekStart ws, short qs) {
    if (bumpDir_ == 0) return Bump(short(Cursor() - 1), 0, ws, qs);
    return Bump(short(Cursor() + 1), 1, ws, qs);
}

// Takes back a bump made in `direction`. A forward bump sent the entry towards the back, so it is
// looked for from the cursor on; a backward one is looked for towards the front.
void NBCycWalk::Unbump(unsigned short slot, short direction, eCalWeekStart ws, short qs) {
    const int count = table_.SortCount();
    if (count == 0) return;
    const uint16_t* sort = table_.SortTable();
    // The cursor may stand outside the table at either end. The return above for an empty table
    // keeps the upper limit from falling below the lower.
    int p = std::clamp<int>(Cursor(), 0, count - 1);
    const int step = direction != 0 ? -1 : 1;
    while (p >= 0 && p < count && sort[p] != slot) p += step;
    if (p < 0 || p >= count || !table_.LastCalcValid()) return;
    Bump(short(p), direction != 1 ? 1 : 0, ws, qs);
    // Bump leaves the cursor one beside the entry, and this step puts it on the entry. Undoing a
    // forward bump from position 7 back to 4, with the cursor at 4, takes the cursor to 5 and then
    // back to 4.
    SetCursor(int16_t(Cursor() + (direction == 1 ? 1 : -1)));
}

// Puts the visible entries of the types in typeMask on their occurrence for the date, then
// restores the order and starts the walk at the front. An error in rc ends the loops early; the
// lock is still given back and the error noted.
CVError NBCycWalk::Recalculate(const un_date_time* date, short mode, eCalWeekStart ws, short qs, int fromStart,
                               unsigned short typeMask) {
    if (!date) return cverr::kIllegalArgument;
    // Compared again at the end, to tell whether the table in memory was replaced meanwhile.
    const uint32_t reads = table_.BodyReads();
    // The bounds index is held first: while it is, no change can take out
    // an item that the table read next names, so the two are of one moment.
    NBCycBndsIndex& bounds = table_.Bounds();
    CVError rc = bounds.Read(eLockShared);
    if (rc) return rc;
    // A failed read has been shown to the user by the table.
    if (table_.ReadIfChanged()) {
        bounds.Unlock(eLockShared);
        return cverr::kReadError;
    }
    // A sort table in the walk's order as the table stands needs only the
    // entries put on another occurrence moved, not a sort of the whole.
    const bool inOrder = order_ && sorted_ && table_.Header().counter == sortedCounter_;
    std::vector<uint16_t> moved;
    const int count = table_.SortCount();
    // The entry at sort position p on its occurrence for the date.
    auto recalculate = [&](int p) {
        const diskInfo* slot = slotAt(p);
        const unsigned type = slot->EntryType();
        // Each entry type is one bit of the mask: type 2 is taken when bit 4 is set.
        if (slot->IsFree() || !(typeMask & (1u << type))) return;
        const diskInfo before = *slot;
        NBCycInfo info(&table_);
        info.CopyDiskInfo(const_cast<diskInfo*>(slot), 0);
        // With fromStart, entries of types other than 0 are calculated from the beginning of time;
        // type 0 keeps the date given.
        const un_date_time from = fromStart && type != 0 ? CVDate::BegOfTime : *date;
        info.SetDate(&from, mode, ws, qs);
        if (table_.setCycInfo(&info, table_.SortTable()[p])) rc = cverr::kDamaged208;
        // Bytes are compared, so a slot set to what it already held does not count as moved.
        // Without an order to keep, the list is not needed, since everything is sorted afterwards.
        if (inOrder && std::memcmp(before.bytes, slot->bytes, diskInfo::kSize) != 0) moved.push_back(uint16_t(p));
    };
    // Every sort position names a slot (checked when the positions are made).
    if (!rc) rc = keepPositions();
    // The view's sections with members, when all of them are in memory.
    const unsigned char* bits[kEntrySetSections] = {};
    // A section without members keeps a null pointer and is skipped later. One section that has
    // members but is not resident rules the direct way out for the whole set.
    bool inMemory = access_ && access_->Constructed();
    for (int s = 0; inMemory && s < kEntrySetSections; ++s) {
        const NBBitStrSection* section = access_->Section(s);
        if (section->Count() != 0) inMemory = (bits[s] = section->Resident()) != nullptr;
    }
    // The view's entries that recur, slot by slot in record order, each
    // section of the set looked at from its smaller side: the table's
    // entries of its record range, each tested against its bit, or its words
    // ANDed with the table's record bits (the sets' bits in memory). Putting
    // a slot on its occurrence moves neither a sort position nor a record
    // number.
    auto forEachShownSlot = [&](auto&& take) {
        static_assert(kRecordBits == uint32_t(kEntrySetMembers), "a record bit for every member");
        constexpr unsigned kWords = kEntrySetSectionBits / 64;
        using Pair = std::pair<int32_t, uint16_t>;
        for (int s = 0; s < kEntrySetSections && !rc; ++s) {
            const unsigned char* b = bits[s];
            if (!b) continue;
            const int32_t base = s * kEntrySetSectionBits;
            const auto lo = std::lower_bound(byRecord_.begin(), byRecord_.end(), Pair(base, 0));
            const auto hi = std::lower_bound(lo, byRecord_.end(), Pair(base + kEntrySetSectionBits, 0));
            // With fewer table entries in the section than it has 64-bit words, testing each entry
            // costs less than going through the words.
            if (hi - lo < kWords) {
                for (auto it = lo; it != hi && !rc; ++it) {
                    const unsigned bit = unsigned(it->first - base);
                    // Bit 13 is bit 5 of byte 1. LoadWord below must number its bits in the same
                    // way, as both branches read the same set.
                    if ((b[bit >> 3] >> (bit & 7)) & 1) take(byRecordSlots_[size_t(it - byRecord_.begin())]);
                }
                continue;
            }
            const uint64_t* recurs = recurs_.data() + size_t(s) * kWords;
            for (unsigned w = 0; w < kWords && !rc; ++w) {
                if (!recurs[w]) continue;
                // v &= v - 1 clears the lowest bit set, the one countr_zero has just named; bit 2
                // of word 2 is record base + 130.
                for (uint64_t v = nbbits::LoadWord(b + 8 * w) & recurs[w]; v && !rc; v &= v - 1) {
                    const uint16_t* slots = nullptr;
                    const unsigned n = keptSlotsOf(base + int32_t(w * 64 + unsigned(std::countr_zero(v))), &slots);
                    for (unsigned k = 0; k < n && !rc; ++k) take(slots[k]);
                }
            }
        }
    };
    auto recalculateSlot = [&](uint16_t slot) {
        // A used slot without a sort position is passed over, as the pass over the sort positions
        // would not meet it either.
        if (slot < positionOf_.size() && positionOf_[slot] >= 0) recalculate(positionOf_[slot]);
    };
    if (!rc && access_ && access_->Count() < count) {
        // A view narrower than the table: its members' entries, found by
        // their record numbers, in record order, not every slot looked at.
        keepByRecord();
        if (inMemory) {
            forEachShownSlot(recalculateSlot);
        } else {
            // The set's walk over its members.
            for (int32_t e = access_->GetNext(1); e != -1 && !rc; e = access_->GetNext(0)) {
                const uint16_t* slots = nullptr;
                const unsigned n = keptSlotsOf(e, &slots);
                for (unsigned k = 0; k < n && !rc; ++k) recalculateSlot(slots[k]);
            }
        }
    } else if (!rc && inMemory &&
               std::count_if(positionOf_.begin(), positionOf_.end(), [](int16_t p) { return p >= 0; }) == count) {
        // A wider view (and no slot at two sort positions): its entries in
        // sort order, as a pass over every sort position takes them, found
        // as above and marked by position.
        keepByRecord();
        // One bit for each sort position, rounded up to whole words: 100 positions take 2.
        std::vector<uint64_t> shown((size_t(count) + 63) / 64, 0);
        forEachShownSlot([&](uint16_t slot) {
            if (slot < positionOf_.size() && positionOf_[slot] >= 0)
                shown[size_t(positionOf_[slot]) / 64] |= uint64_t(1) << (positionOf_[slot] % 64);
        });
        for (size_t w = 0; w < shown.size() && !rc; ++w)
            for (uint64_t v = shown[w]; v && !rc; v &= v - 1) recalculate(int(w * 64 + unsigned(std::countr_zero(v))));
    } else {
        // The fallback when the set is not in memory or a slot has two sort positions: each
        // position is asked for by itself.
        for (int p = 0; p < count && !rc; ++p)
            if (visible(*slotAt(p))) recalculate(p);
    }
    // The read lock goes back on every path.
    bounds.Unlock(eLockShared);
    // Counts built from the occurrences stay good when the table was not
    // read again, no occurrence moved and the order stays as it was.
    if (rc || !inOrder || !moved.empty() || table_.BodyReads() != reads) changed();
    // The slots done before the failure keep their new occurrences, which is why changed() has
    // been called by now. Cursor and bump direction are left as they were.
    if (rc) {
        CVDBErrorInfo().Set(rc, kSource, __LINE__);
        return rc;
    }
    if (inOrder)
        sortMoved(moved);
    else
        Sort();
    bumpDir_ = 0;
    SetCursor(0);
    return 0;
}

// Bumps the visible entries whose occurrence falls on the date. The table is not read again first.
CVError NBCycWalk::BumpAllOnDate(const un_date_time* date, short direction, eCalWeekStart ws, short qs,
                                 unsigned short typeMask) {
    if (!date) return cverr::kIllegalArgument;
    NBCycBndsIndex& bounds = table_.Bounds();
    CVError rc = bounds.Read(eLockShared);
    if (rc) return rc;
    const int count = table_.SortCount();
    for (int p = 0; p < count; ++p) {
        diskInfo* slot = slotAt(p);
        if (!slot || slot->IsFree() || !(typeMask & (1u << slot->EntryType())) || !visible(*slot)) continue;
        // Positions stay put while bumping, so the loop meets each entry once; the order is
        // restored by the sort after it.
        if (slot->Occurrence().DatePart() == date->DatePart()) bumpInPlace(slot, direction, ws, qs);
    }
    bounds.Unlock(eLockShared);
    Sort();
    bumpDir_ = 0;
    SetCursor(0);
    return 0;
}

// Sets the table up for a screen that begins at key: entries are first put on their occurrence for
// its date, then those still before the key go one occurrence on.
CVError NBCycWalk::BumpForRedrawScreen(const NBAbstractDateKey& key, eCalWeekStart ws, short qs) {
    un_date_time date = key.GetDate();
    // A key's date may lie past the last date of the calendar and is limited before calculating
    // with it.
    if (date.DatePart() > CVDate::EndOfTime.DatePart()) date = CVDate::EndOfTime;
    CVError rc = Recalculate(&date, 0, ws, qs, 0, kAllTypes);
    if (rc) return rc;
    NBCycBndsIndex& bounds = table_.Bounds();
    rc = bounds.Read(eLockShared);
    if (rc) return rc;
    std::unique_ptr<NBAbstractDateKey> k = Order::make(key);
    if (!k) {
        bounds.Unlock(eLockShared);
        CVDBErrorInfo().Set(cverr::kNoMemory, kSource, __LINE__);
        return cverr::kNoMemory;
    }
    const un_date_time at = key.GetDate();
    const int count = table_.SortCount();
    // Every position is looked at: in the order of a key class that does not
    // begin with the date, later dates may come before earlier ones.
    for (int p = 0; p < count; ++p) {
        diskInfo* slot = slotAt(p);
        if (!slot || slot->IsFree()) continue;
        k->BuildFromCyc(*slot);
        bool before;
        if (key.IsOccurrence()) {
            // An occurrence key is compared whole. For other keys just the time within the same
            // day counts: an entry on the key's day with a lower Minute() is bumped, one on an
            // earlier day is not.
            before = k->Compare(key) < 0;
        } else {
            const un_date_time d = k->GetDate();
            before = d.DatePart() == at.DatePart() && d.Minute() < at.Minute();
        }
        if (before) bumpInPlace(slot, 0, ws, qs);
    }
    bounds.Unlock(eLockShared);
    Sort();
    return 0;
}

// Turns a bumping walk round when paging changes direction. The occurrences were moved on for the
// old direction, so those beyond the page's edge and those on the page itself go one step the
// other way. Nothing is done when the direction stays the same.
void NBCycWalk::BumpForPgupPgdn(CVUICycInfoFunctorBase* page, short backward, eCalWeekStart ws, short qs) {
    if (!bumpMode_ || !page) return;
    NBCycIndexSource* collector = page->GetCollector();
    NBIndexMgrBase* index = collector ? collector->WalkedIndex() : nullptr;
    if (!index || !index->HasCycEntries() || backward == bumpDir_) return;
    NBCycBndsIndex& bounds = table_.Bounds();
    if (bounds.Read(eLockShared)) return;
    std::unique_ptr<NBKey> made = index->NewIndexKey();
    NBAbstractDateKey* k = dynamic_cast<NBAbstractDateKey*>(made.get());
    const NBKey* edge = backward ? page->GetFirstRowKey() : page->GetLastRowKey();
    if (!k) {
        bounds.Unlock(eLockShared);
        return;
    }
    // Set once the lock and the key are there, so an earlier return leaves the old direction and
    // the turn can be made by a later call.
    bumpDir_ = backward;
    const int count = table_.SortCount();
    const short dir = backward ? 1 : 0;
    // The occurrences beyond the page's edge in the new direction.
    for (int i = 0; i < count && edge; ++i) {
        diskInfo* slot = slotAt(backward ? i : count - 1 - i);
        if (!slot || slot->IsFree()) continue;
        k->BuildFromCyc(*slot);
        const int c = k->Compare(*edge);
        if (backward ? c > 0 : c < 0) bumpInPlace(slot, dir, ws, qs);
    }
    // The occurrences shown on the page; backward, the first row only when
    // the page was reached by paging.
    page->Rewind();
    bool first = true;
    while (page->NextRow()) {
        const bool handled = !(backward && first && page->GetPagingCode() == 0);
        first = false;
        if (!handled || page->SkipRow()) continue;
        // The row's slot number is checked against the table before use; a negative one names no
        // slot.
        const short s = page->GetRowCycSlot();
        if (s >= 0 && unsigned(s) < table_.SlotCount() && !table_.Slot(s)->IsFree())
            bumpInPlace(table_.Slot(s), dir, ws, qs);
    }
    bounds.Unlock(eLockShared);
    Sort();
    // The walk starts again from the end it now moves away from.
    SetCursor(int16_t(backward ? count - 1 : 0));
}

// The occurrence is calculated on a copy, so the slot changes through ChangeCycInfo alone, which
// also stores the table and moves the entry to its sort place.
CVError NBCycWalk::AdjustSingleEntryOutOfHole(unsigned short slot, eCalWeekStart ws, short qs) {
    NBCycInfo copy(&table_);
    CVError rc = table_.GetCycInfo(&copy, slot);
    if (rc) return rc;
    copy.CalcDate(0, ws, qs);
    rc = table_.ChangeCycInfo(static_cast<short>(slot), &copy, ws, qs);
    changed();
    return rc;
}

// ---- ownership by views ----

bool NBCycWalk::restore(NBViewSpecificCycInfo* snapshot) {
    if (snapshot->LockMemory()) return false;
    unsigned char* block = static_cast<unsigned char*>(snapshot->GetAddress());
    snapshot->block = block;
    const stCycHeader now = table_.Header();
    bool fits = block && snapshot->GetSize() >= NBViewSpecificCycInfo::kBlockSize;
    if (fits) {
        const stCycHeader saved = stCycHeader::Decode(block);
        // The snapshot refers to entries by slot number, which has a meaning just for the same
        // state of the table; hence counter, sort count and used length must all agree.
        fits = saved.counter == now.counter && saved.count == now.count && saved.usedLength == now.usedLength &&
               now.count <= CVLookupCycTable::kMaxSlots;
    }
    // Every position below the count must name a used slot.
    for (unsigned p = 0; fits && p < now.count; ++p) {
        const uint16_t s = nble::U16(block + NBViewSpecificCycInfo::kOffSort + 2 * p);
        fits = s < table_.SlotCount() && !table_.Slot(s)->IsFree();
    }
    if (fits) {
        dropPositions();
        uint16_t* sort = table_.SortTable();
        for (unsigned p = 0; p <= CVLookupCycTable::kMaxSlots; ++p)
            sort[p] = p < now.count ? nble::U16(block + NBViewSpecificCycInfo::kOffSort + 2 * p) : NBCycTable::kNoSlot;
        const unsigned slots = table_.SlotCount();
        for (unsigned i = 0; i < slots && i < kSnapshotSlots; ++i)
            table_.Slot(i)->SetOccurrence(un_date_time(nble::U32(block + NBViewSpecificCycInfo::kOffOccurrences + 4 * i)));
        table_.SetLastCalcValid(snapshot->lastCalcValid);
        SetCursor(snapshot->cursor);
        cursorDir_ = snapshot->cursorDirection;
        bumpMode_ = snapshot->bumpMode;
        bumpDir_ = snapshot->bumpDirection;
        // Put in the walk's order again at its next use: the same order
        // leaves every position where it is.
        sorted_ = false;
        changed();
    }
    // The block's address holds just while the memory is locked, so the pointer is cleared before
    // unlocking.
    snapshot->block = nullptr;
    snapshot->UnlockMemory();
    return fits;
}

// Saves order, occurrences and cursor state for restore. If the memory cannot be locked or is too
// small, the snapshot stays as it was.
void NBCycWalk::UpdateViewSpecificCycInfo(NBViewSpecificCycInfo* snapshot) {
    if (!snapshot || snapshot->LockMemory()) return;
    unsigned char* block = static_cast<unsigned char*>(snapshot->GetAddress());
    if (block && snapshot->GetSize() >= NBViewSpecificCycInfo::kBlockSize) {
        snapshot->block = block;
        // The header goes first: it is what restore compares with the table to accept or refuse
        // the snapshot.
        table_.Header().Encode(block);
        const uint16_t* sort = table_.SortTable();
        for (unsigned p = 0; p < kSnapshotSlots; ++p)
            nble::Put16(block + NBViewSpecificCycInfo::kOffSort + 2 * p, sort[p]);
        const unsigned slots = table_.SlotCount();
        // Each slot has a fixed place, slot 3 at 12 bytes from the start of the occurrences;
        // places past the slot count get 0.
        for (unsigned i = 0; i < kSnapshotSlots; ++i)
            nble::Put32(block + NBViewSpecificCycInfo::kOffOccurrences + 4 * i,
                        i < slots ? table_.Slot(i)->Occurrence().value : 0);
        snapshot->lastCalcValid = table_.LastCalcValid();
        snapshot->cursor = Cursor();
        snapshot->cursorDirection = cursorDir_;
        snapshot->bumpMode = bumpMode_;
        snapshot->bumpDirection = bumpDir_;
    }
    snapshot->block = nullptr;
    snapshot->UnlockMemory();
}

// Returns 1 when the occurrences had to be calculated anew, and 0 when the snapshot was restored,
// the view owned the walk already, or there is no snapshot or view.
short NBCycWalk::TakeOwnership(short view, NBAccessMgr* access, CVUICycInfoFunctorBase* page,
                               NBViewSpecificCycInfo* snapshot, const un_date_time* date, int fromStart,
                               eCalWeekStart ws, short qs) {
    if (!snapshot || view == 0) return 0;
    // Set before anything is calculated, as Recalculate takes just the entries this set shows;
    // also renewed when the owner stays the same.
    access_ = access;
    short result = 0;
    if (view != owner_) {
        owner_ = view;
        // The table is read first, so that the snapshot is compared with the header as now stored,
        // not with an outdated one.
        const bool restored = !snapshot->IsDiscarded() && table_.Read(eLockNone, 0) == 0 && restore(snapshot);
        if (!restored) {
            if (page) page->Rewind();
            if (date) Recalculate(date, 1, ws, qs, fromStart, kAllTypes);
            if (snapshot->AllocateMemory(NBViewSpecificCycInfo::kBlockSize) == 0) UpdateViewSpecificCycInfo(snapshot);
            result = 1;
        }
    }
    if (page && page->IsActive()) {
        const short code = page->GetPagingCode();
        // Paging codes 1 and 4 are taken as backward, all others as forward.
        BumpForPgupPgdn(page, code == 1 || code == 4 ? 1 : 0, ws, qs);
    }
    return result;
}

// The state is saved while the walk still has an owner; a second release finds owner_ at -1 and
// does not overwrite the snapshot.
void NBCycWalk::ReleaseOwnership(NBViewSpecificCycInfo* snapshot) {
    if (snapshot && owner_ != -1) UpdateViewSpecificCycInfo(snapshot);
    access_ = nullptr;
    owner_ = -1;
}
