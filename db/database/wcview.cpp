/*
 * Merges the sorted orders of one or two who/category lists into one sequence of item indexes,
 * with a bit beside each position telling which list it came from. FillOutContents picks the
 * direction: load takes pointers into the list bodies, builds the filter and merges, while
 * writeBack copies an edited sequence, its count and the in-use bits into the list in memory. The
 * position methods work on that sequence, so a load has to come first. Names are reached through
 * pointers, so the list bodies must stay in place while the view is used.
 */
#include "db/database/wcview.h"

#include <cstring>
#include <new>

#include "db/database/db.h"
#include "db/storage/filepair.h"
#include "os/cvstring.h"

namespace {

constexpr char kExternalName[] = "External";

// A name of full length has no terminator, so the comparison has to be bounded by kWcNameLen.
short compareNames(const unsigned char* a, const unsigned char* b) {
    return Ansinicmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), kWcNameLen);
}

} // namespace

NBWcWinContents::NBWcWinContents(NBDatabase* db) : db_(db) {}

NBWcWinContents::~NBWcWinContents() = default;

// The count, the sequence and the number and types of the lists are left alone; load resets those
// itself straight after this call.
void NBWcWinContents::Initialize() {
    filtered_ = 0;
    substituted_ = 0;
    inUseBytes_ = 0;
    std::memset(inUse_, 0, sizeof inUse_);
    for (int k = 0; k < 2; ++k) {
        names_[k] = nullptr;
        desc_[k] = nullptr;
        rows_[k] = nullptr;
        sort_[k] = nullptr;
        tableRec_[k] = 0;
        tableType_[k] = 0;
        listRec_[k] = 0;
        listCount_[k] = 0;
        listCap_[k] = 0;
    }
    groupsPerName_ = namesPerGroup_ = 0;
}

short NBWcWinContents::fail(int line) {
    // Without a database there is nowhere to report to, but the caller still gets -1.
    if (db_)
        WhoCatFailure(*db_, -1, line, true);
    return -1;
}

short NBWcWinContents::FillOutContents(int load, unsigned types, const unsigned char* selection,
                                       unsigned filterFlags, int member) {
    if (load == 1) return this->load(types, selection, filterFlags, member);
    if (load == 0) return writeBack(types);
    return fail(__LINE__);
}

// Works on private copies of names and order, and switches names_ and sort_ to them only at the
// end, so after a false return the view still reads the list's own. With the order Bob(2), Cid(5),
// Zed(7) and member 2, taking 2 out leaves 5, 7; "External" sorts after Cid and before Zed, giving
// 5, 2, 7.
bool NBWcWinContents::substituteExternal(CVWhoCatList& list, int k, int member) {
    const stWhoCatLayout& l = list.Layout();
    if (member < 0 || member >= l.capacity) return false;
    const uint16_t count = listCount_[k];
    short at = -1;
    for (uint16_t p = 0; p < count; ++p)
        if (list.SortEntry(short(p)) == uint16_t(member)) {
            at = short(p);
            break;
        }
    if (at < 0) return false;
    ownNames_.reset(new (std::nothrow) unsigned char[unsigned(l.capacity) * kWcNameLen]);
    ownSort_.reset(new (std::nothrow) unsigned char[2u * l.capacity]);
    if (!ownNames_ || !ownSort_) return false;
    std::memcpy(ownNames_.get(), list.NameSlots(), unsigned(l.capacity) * kWcNameLen);
    std::memcpy(ownSort_.get(), sort_[k], 2u * l.capacity);
    unsigned char* sort = ownSort_.get();
    // Out of the order, renamed, back in at its place.
    std::memmove(sort + 2u * at, sort + 2u * (at + 1), 2u * (count - at - 1));
    unsigned char* name = ownNames_.get() + unsigned(member) * kWcNameLen;
    std::memset(name, 0, kWcNameLen);
    std::memcpy(name, kExternalName, sizeof kExternalName - 1);
    uint16_t p = 0;
    // One entry is out of the order at this point, so only count - 1 are compared. If none sorts
    // at or after the new name, p ends at count - 1 and the member goes last.
    for (; p + 1 < count; ++p) {
        const uint16_t idx = nble::U16(sort + 2u * p);
        if (idx < l.capacity && compareNames(ownNames_.get() + unsigned(idx) * kWcNameLen, name) >= 0)
            break;
    }
    std::memmove(sort + 2u * (p + 1), sort + 2u * p, 2u * (count - 1 - p));
    nble::Put16(sort + 2u * p, uint16_t(member));
    names_[k] = ownNames_.get();
    sort_[k] = ownSort_.get();
    return true;
}

short NBWcWinContents::load(unsigned types, const unsigned char* selection, unsigned filterFlags,
                            int member) {
    Initialize();
    // Cleared to full length because writeBack copies the entries beyond the count as well, and
    // those then go into the list as 0.
    std::memset(second_, 0, sizeof second_);
    std::memset(seq_, 0, sizeof seq_);
    viewType_ = static_cast<unsigned short>(types);
    count_ = 0;
    capacity_ = 0;
    lists_ = 0;
    type_[0] = type_[1] = 0;
    // kExternal counts as unfiltered only when it is the whole flag value. Flags of 17 make a
    // filtered view, in which no name is replaced.
    filtered_ = (selection || (filterFlags != 0 && filterFlags != kExternal)) ? 1 : 0;

    CVWhoCatLists* all = db_ ? db_->GetWhoCatLists() : nullptr;
    if (!all || types == 0 || types > wct::kAll) return fail(__LINE__);
    CVWhoCatList* merged[2] = {nullptr, nullptr};
    int bits = 0;
    // Bits are taken in ascending order, so the list with the lower type bit becomes list 0
    // whatever the caller had in mind.
    for (unsigned bit = 1; bit <= wct::kAll; bit <<= 1) {
        if (!(types & bit)) continue;
        if (++bits > 2) break;
        CVWhoCatList* list = all->List(static_cast<unsigned short>(bit));
        if (!list || !list->HasBody()) return fail(__LINE__);
        const stWhoCatLayout& l = list->Layout();
        const int k = lists_++;
        merged[k] = list;
        type_[k] = l.bit;
        capacity_ = static_cast<short>(capacity_ + l.capacity);
        names_[k] = list->NameSlots();
        desc_[k] = list->DescTable();
        rows_[k] = list->Rows();
        tableRec_[k] = list->TableRecord();
        tableType_[k] = l.tableType;
        listRec_[k] = l.fixedRecord;
        if (!l.fixedRecord) {
            // A personal list has no fixed record; its number stands in the current user's record,
            // and 0 means there is no current user.
            unsigned char* user = all->CurrentUserRecord();
            listRec_[k] = user ? int32_t(nble::U32(user + l.userField)) : 0;
        }
        // A names list is as wide as its number of groups, and a groups list as its number of
        // names: the shared who lists give 48 and 720. With two names lists the later one's width
        // stands.
        if (l.bit & wct::kNames)
            groupsPerName_ = l.memberBits;
        else
            namesPerGroup_ = l.memberBits;
        // The count is bounded by the capacity even when the list in memory
        // was changed badly since it was read.
        listCount_[k] = list->Count() <= l.capacity ? list->Count() : l.capacity;
        listCap_[k] = l.capacity;
        sort_[k] = list->Body() + l.offSort;
        inUseBytes_ = static_cast<short>(l.inUseBytes);
        std::memcpy(inUse_, list->InUseBits(), l.inUseBytes);
    }
    if (bits == 0 || bits > 2) return fail(__LINE__);

    // The filter: the caller's selection (copied, never changed) or one built
    // from the flags, whose personal parts stay empty.
    st_generic_selected filter{};
    const bool filtering = filtered_ != 0;
    if (selection) {
        std::memcpy(&filter, selection, sizeof filter);
    } else if (filtering) {
        // Starts from every shared item and lets the flags take items away. The personal parts
        // stay zero, so a personal list merged under flags alone shows nothing.
        std::memset(filter.sNames, 0xFF, sizeof filter.sNames);
        std::memset(filter.sGroups, 0xFF, sizeof filter.sGroups);
    }
    if (filtering && (filterFlags & kOnlyMembers)) {
        const unsigned char* isUser = all->sWhoNames.HasBody() ? all->sWhoNames.SpecialBits() : nullptr;
        const unsigned char* userGroups = all->sWhoGroups.HasBody() ? all->sWhoGroups.SpecialBits() : nullptr;
        for (unsigned i = 0; i < sizeof filter.sNames; ++i)
            filter.sNames[i] &= isUser ? isUser[i] : 0;
        for (unsigned i = 0; i < sizeof filter.sGroups; ++i)
            filter.sGroups[i] &= userGroups ? userGroups[i] : 0;
        // These changes follow the masking with the member bits, and their order counts: the guest
        // is set last, so it appears even when its member bit is clear or when it is also the
        // member to leave out.
        if ((filterFlags & kNotMember) && member >= 0 && member < kWcMaxMembers)
            WcSetBit(filter.sNames, unsigned(member), false);
        if (filterFlags & kNotSupervisor) WcSetBit(filter.sNames, 0, false);
        if (filterFlags & kWithGuest) WcSetBit(filter.sNames, 1, true);
    }
    if (!filtering && filterFlags == kExternal) {
        for (int k = 0; k < lists_; ++k)
            if (type_[k] == wct::kSWhoNames && substituteExternal(*merged[k], k, member))
                substituted_ = 1;
    }
    const unsigned char* filterBytes = reinterpret_cast<const unsigned char*>(&filter);

    // Merge: the first list's item when it sorts before the second's, the
    // second's on equal names.
    uint16_t at[2] = {0, 0};
    auto entry = [&](int k) { return nble::U16(sort_[k] + 2u * at[k]); };
    // An index at or above the list's capacity would point outside its names, so such entries are
    // passed over before either list's next name is compared.
    auto skipBad = [&](int k) {
        while (at[k] < listCount_[k] && entry(k) >= listCap_[k]) ++at[k];
    };
    unsigned pos = 0;
    for (;;) {
        skipBad(0);
        if (lists_ == 2) skipBad(1);
        const bool left0 = at[0] < listCount_[0];
        const bool left1 = lists_ == 2 && at[1] < listCount_[1];
        if (!left0 && !left1) break;
        int k = 1;
        if (!left1 ||
            (left0 && compareNames(names_[0] + unsigned(entry(0)) * kWcNameLen,
                                   names_[1] + unsigned(entry(1)) * kWcNameLen) < 0))
            k = 0;
        const uint16_t idx = entry(k);
        ++at[k];
        // The index is consumed before the filter is tested, so a rejected item still moves its
        // list forward. The bit is found at the list's own offset in the generic selection: shared
        // who name 5 is bit 5 from byte 32.
        if (filtering && !WcBit(filterBytes + merged[k]->Layout().genericOffset, idx)) continue;
        if (pos >= kMaxPositions) break;
        seq_[pos] = idx;
        WcSetBit(second_, pos, k == 1);
        ++pos;
    }
    count_ = static_cast<short>(pos);
    return count_;
}

short NBWcWinContents::writeBack(unsigned types) {
    CVWhoCatLists* all = db_ ? db_->GetWhoCatLists() : nullptr;
    CVWhoCatList* list = (all && wct::IsSingle(types)) ? all->List(static_cast<unsigned short>(types)) : nullptr;
    // Only a whole view of this very list may replace its order.
    if (!list || !list->HasBody() || filtered_ || substituted_ || lists_ != 1 || type_[0] != types)
        return fail(__LINE__);
    // Only the list's body in memory changes here; nothing is stored.
    const stWhoCatLayout& l = list->Layout();
    if (count_ < 0 || count_ > short(l.capacity)) return fail(__LINE__);
    list->SetCount(static_cast<uint16_t>(count_));
    std::memcpy(list->InUseBits(), inUse_, l.inUseBytes);
    // The whole capacity is copied, not just the count, so old entries of a list that became
    // shorter do not linger behind its end.
    for (short p = 0; p < short(l.capacity); ++p) list->SetSortEntry(p, seq_[p]);
    return count_;
}

// Both the type and the index must match, since two merged lists can each have an item with the
// same index.
short NBWcWinContents::FindItemInSortOrder(unsigned short type, short index) const {
    for (short p = 0; p < count_; ++p)
        if (seq_[p] == uint16_t(index) && TypeAt(p) == type) return p;
    return -1;
}

// Entries are neither added nor cleared by this. The bound is the size of the array, and writeBack
// tests the count against the list's capacity.
void NBWcWinContents::SetCount(short count) {
    if (count >= 0 && count <= short(kMaxPositions)) count_ = count;
}

bool NBWcWinContents::IsSecond(short p) const {
    return p >= 0 && unsigned(p) < kMaxPositions && WcBit(second_, unsigned(p));
}

// A position outside the array is answered with the first list's type, so callers bound p by
// Count() themselves.
unsigned short NBWcWinContents::TypeAt(short p) const { return IsSecond(p) ? type_[1] : type_[0]; }

short NBWcWinContents::ItemAt(short p) const {
    return (p >= 0 && p < count_) ? static_cast<short>(seq_[p]) : -1;
}

const unsigned char* NBWcWinContents::NameAt(short p) const {
    if (p < 0 || p >= count_) return nullptr;
    const int k = IsSecond(p) ? 1 : 0;
    if (!valid(k) || !names_[k] || seq_[p] >= listCap_[k]) return nullptr;
    return names_[k] + unsigned(seq_[p]) * kWcNameLen;
}

void NBWcWinContents::GetNameAt(short p, char* out, unsigned size) const {
    WcCopyText(NameAt(p), kWcNameLen, out, size);
}

// Limited to one list because the bits telling the second list's positions are not shifted along.
// Inserting 9 at position 1 of 5, 2, 7 gives 5, 9, 2, 7; p equal to the count appends.
bool NBWcWinContents::InsertAt(short p, uint16_t index) {
    if (lists_ != 1 || p < 0 || p > count_ || count_ >= capacity_ || unsigned(count_) >= kMaxPositions) return false;
    std::memmove(seq_ + p + 1, seq_ + p, sizeof seq_[0] * unsigned(count_ - p));
    seq_[p] = index;
    ++count_;
    return true;
}

bool NBWcWinContents::RemoveAt(short p) {
    if (lists_ != 1 || p < 0 || p >= count_) return false;
    std::memmove(seq_ + p, seq_ + p + 1, sizeof seq_[0] * unsigned(count_ - p - 1));
    --count_;
    // Keeps the entries past the count at 0, as writeBack copies them too.
    seq_[count_] = 0;
    return true;
}
