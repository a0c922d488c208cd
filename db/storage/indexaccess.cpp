// The visible entries of an index for a view's access set (indexaccess.h).
#include <algorithm>
#include <cstring>
#include <new>

#include "db/database/db.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/cycwalk.h"
#include "db/storage/indexmgr.h"
#include "db/storage/lebytes.h"
#include "db/storage/pagemap.h"
#include "db/views/access.h"

namespace {

// Name the failures of this code are traced under, together with the line each call passes.
constexpr const char* kSource = "indexmgr";

// Traces the failure (the engine's record is left as it is).
CVError traced(NBDatabase& db, CVError rc, int line) {
    // Without an error manager the code still goes back to the caller, so a failure can be
    // returned and traced in one statement.
    if (CVErrorMgr* errors = db.GetErrorMgr()) errors->Trace(rc, kSource, line, 0);
    return rc;
}

} // namespace

// Takes a page ID, not a position in the page order. 0 can also mean that no counts are kept, so
// it does not prove a page empty of visible entries.
uint16_t NBIndexMgrBase::PageVisibleCount(uint16_t pageID) const {
    if (!visible_.countsKept || !visible_.counts || pageID > table_.MaxPages()) return 0;
    return visible_.counts[pageID];
}

// Only the pointers go. The counts and their stamps stay, so that a later build for the same set
// can find them still good.
void NBIndexMgrBase::detachAccess() {
    visible_.access = nullptr;
    accessSet_ = nullptr;
}

// On success the index stays read-locked with the set attached until ReleaseIndexWithAccess. On
// failure the earlier attachment is back and no read lock taken here is left.
CVError NBIndexMgrBase::LockIndexWithAccess(NBAccessMgr* access) {
    if (!access) return traced(db_, cverr::kIllegalArgument, __LINE__);
    // Another set still attached is traced but not refused: the new one takes its place below.
    if (accessSet_ && accessSet_ != access) traced(db_, cverr::kWrongState, __LINE__);
    // A failure leaves whatever was attached before as it was.
    NBAccessMgr* const before = visible_.access;
    // Both pointers are saved because they are put back as a pair: isVisible asks accessSet_,
    // while RemoveKeyFromCount removes through visible_.access.
    NBEntrySet* const beforeSet = accessSet_;
    auto putBack = [&] {
        visible_.access = before;
        accessSet_ = beforeSet;
    };
    visible_.access = access;
    accessSet_ = access;
    CVError rc = LockAndLoadIndex(eIndexRead);
    if (rc) {
        putBack();
        return rc;
    }
    // An offset left by FitAccessCountToRange belongs to an earlier range and would shift every
    // position asked for under this lock.
    visible_.firstVisible = 0;
    rc = buildIndexWithAccessInfo();
    if (rc) {
        // The lock was already taken by LockAndLoadIndex, so a failed build has to give it back
        // here.
        LockIndex(eIndexRead, 0);
        putBack();
    }
    return rc;
}

// The set is detached first, so it is gone even when letting go of the lock fails; the result is
// that of the unlocking alone.
CVError NBIndexMgrBase::ReleaseIndexWithAccess() {
    detachAccess();
    return LockIndex(eIndexRead, 0);
}

// ---- building ----

bool NBIndexMgrBase::isVisible(int32_t record) const { return !accessSet_ || accessSet_->IsMember(record) != 0; }

void NBIndexMgrBase::largestKey(int i, NBKey& out) const { out.BuildFromBytes(table_.LargestKey(i), keySize_); }

// An index without recurring entries, a missing walk and a negative result from the walk all count
// as 0, so callers can add the result unchecked.
uint32_t NBIndexMgrBase::occurrencesIn(const NBKey& from, const NBKey& to) {
    NBCycWalk* walk = db_.GetCycWalk();
    if (!HasCycEntries() || !walk) return 0;
    const int32_t n = walk->NumInRange(*this, from, to);
    return n > 0 ? uint32_t(n) : 0;
}

// The fallback when no counts can be relied on. With countsKept off, countTree refuses and
// pageCount looks at the items themselves; with builtSerial at kNone the record is not taken for a
// finished build.
void NBIndexMgrBase::allPagesVisible() {
    if (visiblePageBits_) std::memset(visiblePageBits_.get(), 0xFF, NBIndexVisibleInfo::BitsSize(table_.MaxPages()));
    visible_.countsKept = false;
    visible_.treeBuilt = false;
    visible_.count = 0;
    visible_.builtSerial = NBIndexVisibleInfo::kNone;
}

// Tries the cheapest way first: counts whose stamps all match are kept as they are, counts whose
// set has a new change counter but the same members are stamped anew, and anything else is built
// in full. Needs an attached set and a loaded index.
CVError NBIndexMgrBase::buildIndexWithAccessInfo() {
    if (!accessSet_) return traced(db_, cverr::kWrongState, __LINE__);
    if (CVError rc = needLoaded(__LINE__)) return traced(db_, rc, __LINE__);
    NBIndexVisibleInfo& v = visible_;
    NBCycWalk* walk = HasCycEntries() ? db_.GetCycWalk() : nullptr;
    // The generation stands for the state of the recurring entries. It is 0 when the index has
    // none, and buildVisible stamps the same 0, so the comparison holds then too.
    const uint32_t generation = walk ? walk->Generation() : 0;
    if (v.countsKept && v.builtSerial == table_.Serial() && v.builtCounter == accessSet_->ChangeCounter() &&
        (v.anySet || v.builtFor == accessSet_) && v.builtGeneration == generation) {
        // Counts taken back from a record belong to the first set that fits.
        v.builtFor = accessSet_;
        // From here on the counts are tied to this one set; a different set that happens to have
        // the same change counter no longer matches.
        v.anySet = false;
        return 0;
    }
    // Given the test above, only the change counter can differ here, so comparing the members
    // decides whether a full build is needed.
    if (v.countsKept && v.builtSerial == table_.Serial() && !v.anySet && v.builtFor == accessSet_ &&
        v.builtGeneration == generation && sameMembersAsBuilt()) {
        // The set was made again (a view's access built anew) with the very
        // members the counts were built from: they are its counts.
        v.builtCounter = accessSet_->ChangeCounter();
        // The saved record carries the change counter, so it has to be written again although no
        // count changed.
        return saveIndexWithAccessInfo();
    }
    CVError rc = buildVisible();
    if (rc) {
        // What is half built cannot be trusted: every page counts as visible
        // (walks look at each item) and the next build starts again.
        allPagesVisible();
        return rc;
    }
    return saveIndexWithAccessInfo();
}

// Keeps a copy of the set's bits as they were counted, for sameMembersAsBuilt. Only sections with
// members put bytes into builtMembers, one after another, so a section's place there depends on
// the sections before it.
void NBIndexMgrBase::keepMembersBuilt() {
    NBIndexVisibleInfo& v = visible_;
    v.builtSectionCounts.assign(kEntrySetSections, 0);
    v.builtMembers.clear();
    constexpr unsigned kBytes = kEntrySetSectionBits / 8;
    for (int s = 0; s < kEntrySetSections; ++s) {
        // A set that is not constructed yields no sections, which ends in ForgetMembers below
        // rather than in an empty copy that could match later.
        const NBBitStrSection* section = accessSet_->Constructed() ? accessSet_->Section(s) : nullptr;
        const unsigned char* bits = section ? section->Resident() : nullptr;
        if (!section || (section->Count() && !bits)) {
            // A section not in memory: the next build with another change
            // counter is made in full.
            v.ForgetMembers();
            return;
        }
        v.builtSectionCounts[s] = section->Count();
        if (section->Count()) v.builtMembers.insert(v.builtMembers.end(), bits, bits + kBytes);
    }
}

// Compares in the order keepMembersBuilt stored. Any doubt, such as a section that is missing or
// not in memory, answers false, which costs a full build but cannot keep wrong counts.
bool NBIndexMgrBase::sameMembersAsBuilt() const {
    const NBIndexVisibleInfo& v = visible_;
    if (v.builtSectionCounts.size() != unsigned(kEntrySetSections) || !accessSet_->Constructed()) return false;
    constexpr unsigned kBytes = kEntrySetSectionBits / 8;
    size_t at = 0;
    for (int s = 0; s < kEntrySetSections; ++s) {
        const NBBitStrSection* section = accessSet_->Section(s);
        if (!section || section->Count() != v.builtSectionCounts[s]) return false;
        // An empty section stored no bytes, so the offset must not move. If only sections 0 and 2
        // have members, section 2 is compared at offset kBytes.
        if (!section->Count()) continue;
        const unsigned char* bits = section->Resident();
        if (!bits || at + kBytes > v.builtMembers.size() || std::memcmp(bits, v.builtMembers.data() + at, kBytes) != 0)
            return false;
        at += kBytes;
    }
    return true;
}

// Fills the page bits, the count per page ID and the total from the set's members. The stamps that
// make the counts valid are set only at the very end, so an early return leaves countsKept off or
// is cleaned up by allPagesVisible in the caller.
CVError NBIndexMgrBase::buildVisible() {
    NBIndexVisibleInfo& v = visible_;
    v.treeBuilt = false;
    // The kept members describe the counts about to be overwritten.
    v.ForgetMembers();
    const uint16_t maxPages = table_.MaxPages();
    const unsigned bitsSize = NBIndexVisibleInfo::BitsSize(maxPages);
    if (!visiblePageBits_) {
        visiblePageBits_.reset(new (std::nothrow) unsigned char[bitsSize]);
        if (!visiblePageBits_) return traced(db_, cverr::kNoMemory, __LINE__);
    }
    // Without a page map there is no way from a record to its page, so no counts can be made. This
    // is a success, not a failure: later calls count page by page instead.
    NBIndexPageMap* map = (table_.Flags() & nbindex::kFlagAllVisible) ? nullptr : PageMap();
    if (!map || table_.PageMapRecord() <= 0) {
        // Nothing to count from: every page holds visible entries.
        std::memset(visiblePageBits_.get(), 0xFF, bitsSize);
        v.countsKept = false;
        v.count = 0;
        return 0;
    }
    std::memset(visiblePageBits_.get(), 0, bitsSize);
    if (!v.counts) {
        // Page IDs index the array directly from 0 to maxPages, hence the one extra element.
        v.counts.reset(new (std::nothrow) uint16_t[maxPages + 1u]);
        if (!v.counts) return traced(db_, cverr::kNoMemory, __LINE__);
    }
    std::fill_n(v.counts.get(), maxPages + 1u, uint16_t(0));
    v.count = 0;
    v.countsKept = false;
    // A page's count stops at 65535 instead of wrapping to a small number, while the total goes on
    // counting: a page at 65535 that gets one more stays there, and v.count still rises by 1.
    auto add = [&](unsigned id, uint32_t n) {
        v.counts[id] = static_cast<uint16_t>(std::min<uint32_t>(0xFFFF, v.counts[id] + n));
        v.count += n;
    };

    NBCycWalk* walk = HasCycEntries() ? db_.GetCycWalk() : nullptr;
    // Each occurrence that belongs in the index counts on the page whose key
    // range holds it (after the page before's largest key, up to its own),
    // found by a binary search over the pages. The occurrences are those of
    // the access set's members that recur (found by their record numbers),
    // so that the cost follows the view, not the recurring-entry table or
    // the number of pages. Occurrences after the last page's largest key
    // count nowhere; an index without pages keeps them all on page ID 0.
    std::unique_ptr<NBKey> occurrence = walk ? NewIndexKey() : nullptr;
    std::unique_ptr<NBKey> upper = walk ? NewIndexKey() : nullptr;
    if (walk && (!occurrence || !upper)) return traced(db_, cverr::kNoMemory, __LINE__);
    // Null when the index's keys are not date keys; countOccurrences then finds nothing to count.
    NBAbstractDateKey* occurrenceKey = dynamic_cast<NBAbstractDateKey*>(occurrence.get());
    const int pages = table_.Pages();
    auto countOccurrences = [&](int32_t e) {
        const uint16_t* slots = nullptr;
        const unsigned n = occurrenceKey ? walk->SlotsOf(e, &slots) : 0;
        for (unsigned k = 0; k < n; ++k) {
            const diskInfo& slot = *walk->Table().Slot(slots[k]);
            if (!IsInIndex(slot)) continue;
            occurrenceKey->BuildFromCyc(slot);
            // The second key is only working space for the search. The result equals the number of
            // pages when the occurrence lies after the last largest key.
            const int lo = pageForKey(*occurrence, *upper);
            if (pages == 0)
                add(0, 1);
            else if (lo < pages && table_.PageID(lo) <= maxPages)
                add(table_.PageID(lo), 1);
        }
    };

    // Failures inside the loop are traced and skipped rather than returned, so that the session
    // begun here reaches EndSession.
    CVError rc = map->BeginSession(table_.PageMapRecord(), 0);
    if (rc) return traced(db_, rc, __LINE__);
    for (int32_t e = accessSet_->GetNext(1); e != -1; e = accessSet_->GetNext(0)) {
        // Counted before the map is asked, because a member with no page of its own can still have
        // occurrences in the index.
        if (walk) countOccurrences(e);
        uint16_t id = 0;
        if (CVError lookup = map->GetPageID(e, &id)) {
            traced(db_, lookup, __LINE__);
            continue;
        }
        if (id == 0) continue;
        // A page ID past the index's pages names no page: the map is damaged.
        if (id > maxPages) {
            traced(db_, cverr::kDamaged208, __LINE__);
            continue;
        }
        // One bit per page ID: ID 10 sets bit 2 of byte 1. Only items found through the map set
        // bits; occurrences raise the counts alone.
        visiblePageBits_[id / 8] |= static_cast<unsigned char>(1u << (id % 8));
        add(id, 1);
    }
    rc = map->EndSession();
    if (rc) return traced(db_, rc, __LINE__);

    // The copy of the members and the stamps are taken together, after the last step that can
    // fail. They must describe the same set, or the next build would accept counts that are not
    // its own.
    keepMembersBuilt();
    v.countsKept = true;
    v.builtSerial = table_.Serial();
    v.builtCounter = accessSet_->ChangeCounter();
    v.builtFor = accessSet_;
    v.anySet = false;
    v.builtGeneration = walk ? walk->Generation() : 0;
    return 0;
}

// ---- the record ----

unsigned NBIndexMgrBase::GetIndexWithAccessInfoSize() const {
    return NBIndexVisibleInfo::RecordSize(table_.MaxPages());
}

// Lays out the record that SetIndexWithAccessInfo reads back: fixed fields, then the page bits,
// then a 16-bit count for each page ID including 0.
CVError NBIndexMgrBase::saveIndexWithAccessInfo() {
    NBIndexVisibleInfo& v = visible_;
    const uint16_t maxPages = table_.MaxPages();
    const unsigned size = GetIndexWithAccessInfoSize();
    if (!v.saved) {
        v.saved.reset(new (std::nothrow) unsigned char[size]);
        if (!v.saved) return traced(db_, cverr::kNoMemory, __LINE__);
    }
    unsigned char* r = v.saved.get();
    std::memset(r, 0, size);
    const unsigned bitsSize = NBIndexVisibleInfo::BitsSize(maxPages);
    nble::Put16(r + NBIndexVisibleInfo::kOffIndex, static_cast<uint16_t>(IndexNumber()));
    // When no counts are kept, counter and serial are both kNone, which tells
    // SetIndexWithAccessInfo that there is nothing to take back.
    nble::Put32(r + NBIndexVisibleInfo::kOffCounter, v.countsKept ? v.builtCounter : NBIndexVisibleInfo::kNone);
    nble::Put32(r + NBIndexVisibleInfo::kOffSerial, v.countsKept ? v.builtSerial : NBIndexVisibleInfo::kNone);
    nble::Put32(r + NBIndexVisibleInfo::kOffCount, v.count);
    // The two sizes let the reader refuse a record laid out for another number of pages.
    nble::Put16(r + NBIndexVisibleInfo::kOffCountsSize, static_cast<uint16_t>(NBIndexVisibleInfo::CountsSize(maxPages)));
    nble::Put16(r + NBIndexVisibleInfo::kOffBitsSize, static_cast<uint16_t>(bitsSize));
    if (visiblePageBits_) std::memcpy(r + NBIndexVisibleInfo::kOffBits, visiblePageBits_.get(), bitsSize);
    unsigned char* counts = r + NBIndexVisibleInfo::kOffBits + bitsSize;
    if (v.counts && v.countsKept)
        for (unsigned id = 0; id <= maxPages; ++id) nble::Put16(counts + 2 * id, v.counts[id]);
    return 0;
}

// The buffer must hold GetIndexWithAccessInfoSize() bytes; its capacity is not checked. Before
// anything was saved it receives a record marked as having no counts.
void NBIndexMgrBase::GetIndexWithAccessInfo(unsigned char* buffer) const {
    if (!buffer) return;
    const unsigned size = GetIndexWithAccessInfoSize();
    if (visible_.saved) {
        std::memcpy(buffer, visible_.saved.get(), size);
        return;
    }
    const uint16_t maxPages = table_.MaxPages();
    std::memset(buffer, 0, size);
    nble::Put16(buffer + NBIndexVisibleInfo::kOffIndex, static_cast<uint16_t>(IndexNumber()));
    nble::Put32(buffer + NBIndexVisibleInfo::kOffCounter, NBIndexVisibleInfo::kNone);
    nble::Put32(buffer + NBIndexVisibleInfo::kOffSerial, NBIndexVisibleInfo::kNone);
    nble::Put16(buffer + NBIndexVisibleInfo::kOffCountsSize,
                static_cast<uint16_t>(NBIndexVisibleInfo::CountsSize(maxPages)));
    nble::Put16(buffer + NBIndexVisibleInfo::kOffBitsSize, static_cast<uint16_t>(NBIndexVisibleInfo::BitsSize(maxPages)));
}

// Takes counts back without building them. They are not matched against the index or a set here:
// the next buildIndexWithAccessInfo compares the stamps and builds anew when they do not fit.
CVError NBIndexMgrBase::SetIndexWithAccessInfo(const unsigned char* record) {
    if (!record) return cverr::kIllegalArgument;
    if (nble::U16(record + NBIndexVisibleInfo::kOffIndex) != uint16_t(IndexNumber()))
        return traced(db_, cverr::kWrongState, __LINE__);
    const uint32_t counter = nble::U32(record + NBIndexVisibleInfo::kOffCounter);
    const uint32_t serial = nble::U32(record + NBIndexVisibleInfo::kOffSerial);
    // A record without counts is no error, and whatever is held now stays untouched.
    if (counter == NBIndexVisibleInfo::kNone || serial == NBIndexVisibleInfo::kNone) return 0;
    const uint16_t maxPages = table_.MaxPages();
    const unsigned bitsSize = NBIndexVisibleInfo::BitsSize(maxPages);
    // Checked before the copying, since the offsets and lengths used below come from this index's
    // maxPages.
    if (nble::U16(record + NBIndexVisibleInfo::kOffCountsSize) != NBIndexVisibleInfo::CountsSize(maxPages) ||
        nble::U16(record + NBIndexVisibleInfo::kOffBitsSize) != bitsSize)
        return traced(db_, cverr::kWrongState, __LINE__);
    NBIndexVisibleInfo& v = visible_;
    if (!visiblePageBits_) visiblePageBits_.reset(new (std::nothrow) unsigned char[bitsSize]);
    if (!v.counts) v.counts.reset(new (std::nothrow) uint16_t[maxPages + 1u]);
    const unsigned size = GetIndexWithAccessInfoSize();
    if (!v.saved) v.saved.reset(new (std::nothrow) unsigned char[size]);
    // All three buffers must be there before the first is filled, so that bits, counts and saved
    // record change together.
    if (!visiblePageBits_ || !v.counts || !v.saved) return traced(db_, cverr::kNoMemory, __LINE__);
    std::memcpy(visiblePageBits_.get(), record + NBIndexVisibleInfo::kOffBits, bitsSize);
    const unsigned char* counts = record + NBIndexVisibleInfo::kOffBits + bitsSize;
    for (unsigned id = 0; id <= maxPages; ++id) v.counts[id] = nble::U16(counts + 2 * id);
    v.count = nble::U32(record + NBIndexVisibleInfo::kOffCount);
    v.countsKept = true;
    v.treeBuilt = false;
    v.builtCounter = counter;
    v.builtSerial = serial;
    // The record does not name its set, so the counts stay open to the first set whose change
    // counter fits; buildIndexWithAccessInfo then ties them to it.
    v.builtFor = nullptr;
    v.anySet = true;
    v.ForgetMembers();
    // The counts go with the occurrences as they are now (a view takes its
    // counts back with its own state of the recurring entries).
    NBCycWalk* walk = HasCycEntries() ? db_.GetCycWalk() : nullptr;
    v.builtGeneration = walk ? walk->Generation() : 0;
    std::memcpy(v.saved.get(), record, size);
    return 0;
}

// ---- positions ----

int NBIndexMgrBase::pageForKey(const NBKey& key, NBKey& work) const {
    // Finds the first page whose largest key is at or after the key, which needs the pages in
    // ascending key order. With largest keys 10, 20 and 30, key 20 gives 1, key 21 gives 2 and key
    // 31 gives 3, the number of pages, meaning no page.
    int lo = 0, hi = table_.Pages();
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        largestKey(mid, work);
        if (key.Compare(work) <= 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Builds a binary indexed tree over the counts in page order, so that sums over leading pages take
// a logarithmic number of steps. False means no kept counts or no memory; position lookups then
// add up page by page.
bool NBIndexMgrBase::countTree() {
    NBIndexVisibleInfo& v = visible_;
    if (!v.countsKept || !v.counts) return false;
    const int pages = table_.Pages();
    // A tree for the same pages and serial is used again. That is right only because a new build
    // clears treeBuilt and RemoveKeyFromCount changes tree and counts together.
    if (v.treeBuilt && v.treePages == pages && v.treeSerial == table_.Serial()) return true;
    if (!v.tree) {
        v.tree.reset(new (std::nothrow) uint32_t[table_.MaxPages() + 1u]);
        if (!v.tree) return false;
    }
    // Each entry takes its page's count, then hands its sum on to the entry
    // that covers it: one pass.
    uint32_t* t = v.tree.get();
    t[0] = 0;
    // The tree counts from 1 and follows the page order, while the counts are found by page ID:
    // entry i belongs to the page at position i - 1.
    for (int i = 1; i <= pages; ++i) {
        const uint16_t id = table_.PageID(i - 1);
        t[i] = id <= table_.MaxPages() ? v.counts[id] : 0;
    }
    for (int i = 1; i <= pages; ++i) {
        // i & -i is the lowest set bit of i. Page counts 3, 0, 5, 2 become the entries 3, 3, 5,
        // 10: entry 2 covers pages 1 and 2, entry 4 covers all four.
        const int up = i + (i & -i);
        if (up <= pages) t[up] += t[i];
    }
    v.treePages = uint16_t(pages);
    v.treeSerial = table_.Serial();
    v.treeBuilt = true;
    return true;
}

// Sum of the counts of the first i pages; needs a tree made by countTree. Each step drops the
// lowest set bit: with the entries 3, 3, 5, 10, i = 3 adds entries 3 and 2, 5 + 3 = 8. An i of 0
// gives 0.
uint32_t NBIndexMgrBase::countsBefore(int i) const {
    uint32_t sum = 0;
    for (int k = i; k > 0; k -= k & -k) sum += visible_.tree[k];
    return sum;
}

int NBIndexMgrBase::pageAtCount(uint32_t pos, uint32_t* before) const {
    const int pages = visible_.treePages;
    // Down the tree: the most pages whose counts stay below the position.
    int at = 0;
    uint32_t sum = 0;
    // Starts from the largest power of two that is not above the number of pages, the widest entry
    // the tree has.
    int step = 1;
    while (step * 2 <= pages) step *= 2;
    for (; step > 0; step /= 2) {
        const int next = at + step;
        // Strictly below, so that a position equal to a running sum stays on the page that reaches
        // it. With the entries 3, 3, 5, 10, position 3 gives page index 0, and position 4 gives
        // index 2 with 3 before it, passing over the empty page.
        if (next <= pages && sum + visible_.tree[next] < pos) {
            at = next;
            sum += visible_.tree[next];
        }
    }
    // The position lies past all counts. The last page is given, and the sum is taken again
    // without that page's own count.
    if (at >= pages && pages > 0) {
        at = pages - 1;
        sum = countsBefore(at);
    }
    *before = sum;
    return at;
}

// The page buffer is filled only when no counts are kept, so a caller that needs the items must
// still read the page itself.
CVError NBIndexMgrBase::pageCount(int i, NBIndexPage& page, uint32_t* count) {
    const uint16_t id = table_.PageID(i);
    if (visible_.countsKept && visible_.counts) {
        *count = id <= table_.MaxPages() ? visible_.counts[id] : 0;
        return 0;
    }
    // No counts are kept: the page's visible items, and the occurrences of
    // its key range, counted as they are.
    CVError rc = ReadPage(i, page);
    if (rc) return rc;
    uint32_t n = 0;
    for (int j = 0; j < page.Count(); ++j)
        if (isVisible(page.ItemRecord(j))) ++n;
    if (HasCycEntries()) {
        std::unique_ptr<NBKey> lower = NewIndexKey();
        std::unique_ptr<NBKey> upper = NewIndexKey();
        if (!lower || !upper) return cverr::kNoMemory;
        // The range begins at the page before's largest key, as in the build, so that neighbouring
        // pages share out the occurrences between them.
        if (i > 0)
            largestKey(i - 1, *lower);
        else
            lower->SetToMinValue();
        largestKey(i, *upper);
        n += occurrencesIn(*lower, *upper);
    }
    *count = n;
    return 0;
}

// The position is the number of visible entries up to the key, less firstVisible, so the first
// entry is 1 and a key before all of them gives 0. exact is set only by a visible item on a page,
// not by an occurrence. On failure the position is -1.
CVError NBIndexMgrBase::GetPositionOfKey(const NBKey& key, int* exact, int32_t* position) {
    int dummyExact = 0;
    int32_t dummyPos = 0;
    if (!exact) exact = &dummyExact;
    if (!position) position = &dummyPos;
    *exact = 0;
    *position = -1;
    if (CVError rc = needLoaded(__LINE__)) return traced(db_, rc, __LINE__);
    std::unique_ptr<NBKey> lower = NewIndexKey();
    std::unique_ptr<NBKey> item = NewIndexKey();
    NBIndexPage page(db_, keySize_);
    if (!lower || !item || page.LockMemory()) return traced(db_, cverr::kNoMemory, __LINE__);
    uint32_t sum = 0;
    const int pages = table_.Pages();
    int i = 0;
    if (countTree()) {
        // The key's page by its largest keys, the items before it from the
        // tree.
        i = pageForKey(key, *item);
        // When the key lies after the last page, i is the number of pages and this is the sum of
        // all counts.
        sum = countsBefore(i);
    } else {
        // The same search without the tree: each page passed is counted, which can mean reading
        // it.
        for (; i < pages; ++i) {
            largestKey(i, *item);
            if (key.Compare(*item) <= 0) break;
            uint32_t n = 0;
            if (CVError rc = pageCount(i, page, &n)) return rc;
            sum += n;
        }
    }
    if (pages == 0) {
        lower->SetToMinValue();
        sum = occurrencesIn(*lower, key);
    } else if (i < pages) {
        if (CVError rc = ReadPage(i, page)) return rc;
        for (int j = 0; j < page.Count(); ++j) {
            item->BuildFromBytes(page.ItemKey(j), keySize_);
            const int c = key.Compare(*item);
            // Items stand in ascending order, so none after this one can count.
            if (c < 0) break;
            if (!isVisible(page.ItemRecord(j))) continue;
            ++sum;
            // Stops at the first visible item with this key, so of several equal keys the first
            // one's position is given.
            if (c == 0) {
                *exact = 1;
                break;
            }
        }
        if (i > 0)
            largestKey(i - 1, *lower);
        else
            lower->SetToMinValue();
        // The kept counts cover whole pages before this one; occurrences between this page's lower
        // bound and the key have to be added by themselves.
        sum += occurrencesIn(*lower, key);
    }
    *position = sum > visible_.firstVisible ? int32_t(sum - visible_.firstVisible) : 0;
    return 0;
}

// The way back from GetPositionOfKey: positions start at 1, and items and occurrences are numbered
// together in key order. outKey and outRecord may be null.
CVError NBIndexMgrBase::GetKeyAtPosition(int32_t position, NBKey* outKey, int32_t* outRecord) {
    int32_t dummy = -1;
    if (!outRecord) outRecord = &dummy;
    *outRecord = -1;
    if (CVError rc = needLoaded(__LINE__)) return traced(db_, rc, __LINE__);
    if (position < 1) return cverr::kIllegalArgument;
    NBCycWalk* walk = HasCycEntries() ? db_.GetCycWalk() : nullptr;
    std::unique_ptr<NBKey> lower = NewIndexKey();
    std::unique_ptr<NBKey> item = NewIndexKey();
    std::unique_ptr<NBKey> occKey = walk ? NewIndexKey() : nullptr;
    NBIndexPage page(db_, keySize_);
    if (!lower || !item || (walk && !occKey) || page.LockMemory()) return traced(db_, cverr::kNoMemory, __LINE__);
    // Turns a position within the fitted range into one within the whole index: with firstVisible
    // 5, position 1 is the sixth visible entry.
    const uint32_t pos = uint32_t(position) + visible_.firstVisible;
    lower->SetToMinValue();
    // The occurrence at the ordinal after the lower bound.
    auto occurrence = [&](uint32_t ordinal) -> CVError {
        CVError err = cverr::kNotFound;
        // lower is captured by reference, so the ordinal counts from whatever key it holds at the
        // time of the call: the minimum for an index without pages, the last page's last item at
        // the end.
        const int32_t r = walk ? walk->FindNthItemGTOrEQKey(*this, *lower, long(ordinal), outKey, &err) : -1;
        if (r == -1) return err ? err : cverr::kNotFound;
        *outRecord = r;
        return 0;
    };
    const int pages = table_.Pages();
    if (pages == 0) return walk ? occurrence(pos) : cverr::kNotFound;

    // The page whose counts reach the position (the last when none does).
    uint32_t sum = 0;
    int i = 0;
    if (countTree()) {
        i = pageAtCount(pos, &sum);
    } else {
        for (;; ++i) {
            uint32_t n = 0;
            if (CVError rc = pageCount(i, page, &n)) return rc;
            if (i == pages - 1 || sum + n >= pos) break;
            sum += n;
        }
    }
    if (CVError rc = ReadPage(i, page)) return rc;
    if (i > 0) largestKey(i - 1, *lower);
    // At least 1, because the sum of the pages before stays below the position.
    const uint32_t want = pos - sum;
    uint32_t n = 0;
    // The page's items merged with the occurrences of its key range (from
    // the page before's largest key on), each occurrence before the first
    // item at or after it: one pass over the page and the occurrences it
    // holds.
    int16_t cursor = 0, direction = 0;
    int32_t occRec = -1;
    if (walk) {
        // The cursor belongs to the database's shared walk, so it is saved here, and each way out
        // below puts it back.
        cursor = walk->Cursor();
        direction = walk->CursorDirection();
        CVError e = 0;
        const short first = walk->findClosestItemBasedOnKey(*this, *lower, eGreaterEqual, &e);
        if (first >= 0) {
            walk->SetCursor(first);
            occRec = walk->getCyc(*this, 0, occKey.get(), &e);
        }
    }
    auto putCursorBack = [&] {
        if (!walk) return;
        walk->SetCursor(cursor);
        walk->SetCursorDirection(direction);
    };
    for (int j = 0; j < page.Count(); ++j) {
        item->BuildFromBytes(page.ItemKey(j), keySize_);
        // The occurrences before the item come before it in the walk.
        while (occRec != -1 && occKey->Compare(*item) <= 0) {
            // An occurrence with the same key as the item is counted first, because the loop runs
            // while its key is at or before the item's.
            if (++n == want) {
                if (outKey) *outKey = *occKey;
                *outRecord = occRec;
                putCursorBack();
                return 0;
            }
            CVError e = 0;
            walk->SetCursor(int16_t(walk->Cursor() + 1));
            occRec = walk->getCyc(*this, 0, occKey.get(), &e);
        }
        // Moves the lower bound even past invisible items, so that after the loop it stands at the
        // page's last item and the search for later occurrences starts there.
        if (walk) lower->BuildFromBytes(page.ItemKey(j), keySize_);
        if (!isVisible(page.ItemRecord(j))) continue;
        if (++n == want) {
            if (outKey) outKey->BuildFromBytes(page.ItemKey(j), keySize_);
            *outRecord = page.ItemRecord(j);
            putCursorBack();
            return 0;
        }
    }
    putCursorBack();
    // Only the last page may fall short of the wanted entry. On an earlier one the counts promised
    // more than the page and its occurrences hold.
    if (i != pages - 1) return traced(db_, cverr::kWrongState, __LINE__);
    // What is still missing must lie after the last item: with 7 wanted and 5 passed, it is the
    // second occurrence from there.
    if (walk) return occurrence(want - n);
    // A position past the end of an index without recurring entries returns 0 with *outRecord
    // still -1, so callers must look at the record as well as the code.
    return 0;
}

// Narrows positions and total to the entries between two keys, given in either order. On failure
// the offset stays 0 and the total is unchanged.
CVError NBIndexMgrBase::FitAccessCountToRange(const NBKey& key1, const NBKey& key2) {
    // Both positions must be measured from the start of the index, so the offset of an earlier
    // range is cleared first.
    visible_.firstVisible = 0;
    int e1 = 0, e2 = 0;
    int32_t p1 = 0, p2 = 0;
    CVError rc = GetPositionOfKey(key1, &e1, &p1);
    if (!rc) rc = GetPositionOfKey(key2, &e2, &p2);
    if (rc) return rc;
    int32_t lo = std::min(p1, p2);
    const int32_t hi = std::max(p1, p2);
    const int loExact = p1 <= p2 ? e1 : e2;
    // An exact lower key is itself in the range, so the offset stops just before it. Positions 4
    // (exact) and 9 give offset 3 and count 6, entries 4 to 9; without an exact match they give
    // offset 4 and count 5.
    if (loExact && lo > 0) --lo;
    visible_.firstVisible = uint32_t(lo);
    visible_.count = uint32_t(hi - lo);
    // A count fitted to a range is not the build's.
    visible_.ForgetMembers();
    return 0;
}

// Takes one entry out of the kept counts and then out of the access set, which saves a full
// rebuild. The page's bit stays set even when its count reaches 0.
CVError NBIndexMgrBase::RemoveKeyFromCount(const NBKey& key, int32_t record) {
    if (CVError rc = needLoaded(__LINE__)) return traced(db_, rc, __LINE__);
    if (!visible_.access) return traced(db_, cverr::kWrongState, __LINE__);
    std::unique_ptr<NBKey> largest = NewIndexKey();
    if (!largest) return traced(db_, cverr::kNoMemory, __LINE__);
    if (visible_.countsKept && visible_.counts) {
        // The tree is brought up to date before the count changes. Built afterwards, it would
        // already contain the lower count, and the loop below would subtract the entry twice.
        const bool tree = countTree();
        const int i = pageForKey(key, *largest);
        const uint16_t id = i < table_.Pages() ? table_.PageID(i) : 0;
        // A count already at 0 is left alone, since one less would wrap to 65535.
        if (i < table_.Pages() && id <= table_.MaxPages() && visible_.counts[id] > 0) {
            // Each tree entry that covers the page is lowered too: for page index 2 of 4 these are
            // entries 3 and 4.
            --visible_.counts[id];
            // The tree follows its page's count.
            if (tree)
                for (int k = i + 1; k <= visible_.treePages; k += k & -k) --visible_.tree[k];
        }
    }
    if (visible_.count > 0) --visible_.count;
    // The counts are no longer those of the members they were built from.
    visible_.ForgetMembers();
    // Comes last, and its result is the method's: a failure here does not put the counts back.
    return visible_.access->RemoveFromAccess(record);
}
