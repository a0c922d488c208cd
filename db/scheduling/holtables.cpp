/*
 * Keeps the country table and the country lists of the holiday calendar, and converts both, along
 * with the date and holiday items, to and from their stored bytes. The country table leaves slots
 * and sorting to NBHolidaySlots and adds identifier checks, error reports and the permanent
 * country 0. The country lists keep three arrays in step: the order of making, a byte offset per
 * list, and one pool of runs laid end to end in that order. Adding appends behind the last run and
 * deleting closes the gap, so the pool stays packed. Both tables decode into a temporary and take
 * it over only once it has passed its checks.
 */
#include "db/scheduling/holtables.h"

#include "db/cvdb.h"

namespace {

// Copies a text into a field of `size` bytes, cut to size - 1 characters.
void putText(char* field, unsigned size, const char* text) {
    // Clearing the whole field first supplies the terminator and leaves a null text as an empty
    // string. It also means that text must not point into field.
    std::memset(field, 0, size);
    if (text) std::memcpy(field, text, strnlen(text, size - 1));
}

bool terminated(const char* field, unsigned size) { return std::memchr(field, 0, size) != nullptr; }

} // namespace

void HolidayBadId(CVErrorMgr* errors, int line) { CVDBReport(errors, cverr::kWrongState, "holiday", line); }

// ---------------------------------------------------------------------------
// Items

void stHolidayCountry::Encode(unsigned char* p) const {
    // The fields are written one by one at offsets 0, 31 and 35, so the stored 37 bytes do not
    // depend on the padding of the struct.
    std::memcpy(p, label, kLabel);
    std::memcpy(p + kLabel, abbreviation, kAbbreviation);
    nble::Put16(p + kLabel + kAbbreviation, type);
}

bool stHolidayCountry::Decode(const unsigned char* p) {
    std::memcpy(label, p, kLabel);
    std::memcpy(abbreviation, p + kLabel, kAbbreviation);
    type = nble::U16(p + kLabel + kAbbreviation);
    // The fields are already overwritten when this returns false, so the caller has to drop the
    // item.
    return terminated(label, kLabel) && terminated(abbreviation, kAbbreviation);
}

void stHolidayDate::Encode(unsigned char* p) const {
    nble::Put32(p, date.value);
    // A holiday of -1 is stored as 0xFFFF, and the int16_t cast in Decode turns it back into -1.
    nble::Put16(p + 4, uint16_t(holiday));
}

bool stHolidayDate::Decode(const unsigned char* p) {
    date.value = nble::U32(p);
    holiday = int16_t(nble::U16(p + 4));
    return true;
}

void stHoliday::Encode(unsigned char* p) const {
    std::memcpy(p, name, kName);
    nble::Put16(p + kName, uint16_t(list));
    // The whole word is stored, so bits 0-8 below the type survive a round trip.
    nble::Put16(p + kName + 2, typeWord);
    nble::Put16(p + kName + 4, reserved);
}

bool stHoliday::Decode(const unsigned char* p) {
    std::memcpy(name, p, kName);
    list = int16_t(nble::U16(p + kName));
    typeWord = nble::U16(p + kName + 2);
    reserved = nble::U16(p + kName + 4);
    return terminated(name, kName);
}

// ---------------------------------------------------------------------------
// NBHolidayCountries

NBHolidayCountries::NBHolidayCountries(CVErrorMgr* errors) : errors_(errors) { Clear(); }

void NBHolidayCountries::Clear() {
    slots_.Clear();
    stHolidayCountry& all = slots_[0];
    putText(all.label, stHolidayCountry::kLabel, kAllCountries);
    putText(all.abbreviation, stHolidayCountry::kAbbreviation, kAllCountries);
    all.type = stHolidayCountry::kShown;
    // Country 0 becomes valid only here, since Valid asks for a place in the sort index as well as
    // a label.
    slots_.Insert(0, 0);
}

bool NBHolidayCountries::Check(stCountryID id, int line) const {
    if (slots_.Valid(id)) return true;
    HolidayBadId(errors_, line);
    return false;
}

stCountryID NBHolidayCountries::Add(const char* label, eHolidayAddReturnFlags* flags) {
    eHolidayAddReturnFlags local;
    // The result flag is needed below even when the caller does not want it.
    if (!flags) flags = &local;
    const stCountryID id = slots_.AddText(label, flags);
    // Only a new country gets an abbreviation, so an existing one keeps its own. "Germany" gives
    // "Ger", as the 4-byte field holds three characters and a terminator.
    if (*flags == eHolidayAdded) putText(slots_[id].abbreviation, stHolidayCountry::kAbbreviation, label);
    return id;
}

short NBHolidayCountries::ChangeLabel(stCountryID id, const char* label) {
    if (!Check(id, __LINE__)) return 3;
    // The identifier stays the same and only the place in the sort index moves. The abbreviation
    // is not derived again from the new label.
    return slots_.ChangeText(id, label);
}

CVError NBHolidayCountries::ChangeAbbreviation(stCountryID id, const char* text) {
    if (!Check(id, __LINE__)) return cverr::kWrongState;
    putText(slots_[id].abbreviation, stHolidayCountry::kAbbreviation, text);
    return 0;
}

CVError NBHolidayCountries::ChangeType(stCountryID id, uint16_t type) {
    if (!Check(id, __LINE__)) return cverr::kWrongState;
    // Replaces the whole word, so a caller changing other bits must pass kShown again to keep the
    // country shown.
    slots_[id].type = type;
    return 0;
}

CVError NBHolidayCountries::Delete(stCountryID id) {
    if (id == 0) return 0;
    if (!Check(id, __LINE__)) return cverr::kWrongState;
    // Country lists that hold this identifier are not touched here;
    // NBHolidayCountryLists::RemoveCountry takes it out of one list at a time.
    slots_.Remove(id);
    return 0;
}

const stHolidayCountry* NBHolidayCountries::GetData(stCountryID id) const {
    return Check(id, __LINE__) ? &slots_[id] : nullptr;
}

unsigned NBHolidayCountries::CopyTo(unsigned char* out) const {
    slots_.Encode(out);
    return kBytes;
}

CVError NBHolidayCountries::CopyFrom(const unsigned char* in) {
    NBHolidaySlots<stHolidayCountry, kCapacity> read;
    if (!read.Decode(in) || !read.Valid(0)) return cverr::kDamaged208;
    // The assignment also resets the GetFirst/GetNext walk, because the decoded table starts with
    // its cursor at 0.
    slots_ = read;
    return 0;
}

// ---------------------------------------------------------------------------
// NBHolidayCountryLists

void NBHolidayCountryLists::Clear() {
    count_ = 1;
    std::memset(order_, 0, sizeof order_);
    for (int16_t& o : offset_) o = -1;
    std::memset(pool_, 0, sizeof pool_);
    order_[0] = 0;
    offset_[0] = 0;
    pool_[0] = 0;
    pool_[1] = -1;
}

const int16_t* NBHolidayCountryLists::Elements(stCountryListID id, int* n) const {
    *n = 0;
    if (!Exists(id)) return nullptr;
    // Offsets count bytes while the pool is an array of 16-bit values, so offset 4 is pool_[2].
    const int16_t* run = pool_ + offset_[id] / 2;
    while (run[*n] != -1) ++*n;
    return run;
}

bool NBHolidayCountryLists::Contains(stCountryListID id, stCountryID country) const {
    int n = 0;
    const int16_t* run = Elements(id, &n);
    for (int i = 0; i < n; ++i)
        if (run[i] == country) return true;
    return false;
}

unsigned NBHolidayCountryLists::RunBytes(stCountryListID id) const {
    int n = 0;
    Elements(id, &n);
    // A list of two countries takes 6 bytes: two elements and the -1.
    return Exists(id) ? 2u * unsigned(n + 1) : 0;
}

unsigned NBHolidayCountryLists::used() const {
    if (count_ == 0) return 0;
    // The runs lie in the order made, so the end of the last made list is the end of the used
    // pool.
    const stCountryListID last = order_[count_ - 1];
    return unsigned(offset_[last]) + RunBytes(last);
}

uint16_t NBHolidayCountryLists::SortIndex(stCountryListID id) const {
    for (int p = 0; p < count_; ++p)
        if (order_[p] == id) return uint16_t(p);
    return count_;
}

stCountryListID NBHolidayCountryLists::FindSame(const int16_t* countries, int n) const {
    for (int p = 0; p < count_; ++p) {
        int m = 0;
        const int16_t* run = Elements(order_[p], &m);
        if (m != n) continue;
        bool same = true;
        for (int i = 0; i < m && same; ++i) {
            bool found = false;
            for (int j = 0; j < n && !found; ++j) found = countries[j] == run[i];
            same = found;
        }
        if (same) return order_[p];
    }
    return -1;
}

bool NBHolidayCountryLists::Fits(int n, unsigned freed) const {
    // Negative counts must be turned away before the unsigned arithmetic below, where freed must
    // not exceed used() either. With only list 0, used() is 4, so 1003 countries fit (4 + 2006 +
    // 37 = 2047) and 1004 do not.
    if (n < 0 || n > kMaxElements) return false;
    // The terminator's offset plus the margin must stay below the pool's end.
    return used() - freed + 2u * unsigned(n) + kPoolMargin < kPoolBytes;
}

stCountryListID NBHolidayCountryLists::Add(const int16_t* countries, int n, eHolidayAddReturnFlags* flags) {
    eHolidayAddReturnFlags local;
    if (!flags) flags = &local;
    // Looked up before the capacity test, so a list that already exists is found even when the
    // table is full.
    const stCountryListID same = FindSame(countries, n);
    if (same >= 0) {
        *flags = eHolidayAlreadyThere;
        return same;
    }
    *flags = eHolidayTableFull;
    if (count_ >= kCapacity || !Fits(n, 0)) return -1;
    // The lowest free identifier is reused. The search ends within the array because count_ equals
    // the number of offsets that are not -1, and it is below kCapacity here.
    stCountryListID id = 0;
    while (offset_[id] >= 0) ++id;
    const unsigned at = used();
    for (int i = 0; i < n; ++i) pool_[at / 2 + unsigned(i)] = countries[i];
    pool_[at / 2 + unsigned(n)] = -1;
    offset_[id] = int16_t(at);
    order_[count_++] = id;
    *flags = eHolidayAdded;
    return id;
}

void NBHolidayCountryLists::removeElements(unsigned at, unsigned bytes) {
    // Must be read before the bytes move, since used() follows the last list's offset and
    // terminator.
    const unsigned end = used();
    std::memmove(reinterpret_cast<unsigned char*>(pool_) + at, reinterpret_cast<unsigned char*>(pool_) + at + bytes,
                 end - at - bytes);
    std::memset(reinterpret_cast<unsigned char*>(pool_) + end - bytes, 0, bytes);
    // The comparison is strict so that a list losing its first element, or the one being deleted,
    // keeps its offset. With runs at 0, 4 and 10, removing the 6 bytes at 4 moves the third offset
    // to 4.
    for (int16_t& o : offset_)
        if (o > int16_t(at)) o = int16_t(o - int16_t(bytes));
}

void NBHolidayCountryLists::Delete(stCountryListID id) {
    if (id == 0 || !Exists(id)) return;
    const unsigned at = unsigned(offset_[id]);
    const unsigned bytes = RunBytes(id);
    // The list must still be in order_ and offset_ at this point, because removeElements measures
    // the pool through them.
    removeElements(at, bytes);
    offset_[id] = -1;
    const uint16_t pos = SortIndex(id);
    std::memmove(order_ + pos, order_ + pos + 1, sizeof(int16_t) * size_t(count_ - pos - 1));
    order_[--count_] = 0;
}

bool NBHolidayCountryLists::RemoveCountry(stCountryListID id, stCountryID country) {
    int n = 0;
    const int16_t* run = Elements(id, &n);
    int left = 0;
    for (int i = 0; i < n; ++i) left += run[i] != country;
    if (left == n) return false;
    if (left == 0) {
        if (id == 0) return false; // list 0 keeps "All Countries"
        Delete(id);
        return true;
    }
    // Goes from the back so that a removal does not shift the elements still to be looked at.
    // Taking 3 out of {3, 5, 3} removes index 2, then index 0, and leaves {5}.
    for (int i = n - 1; i >= 0; --i)
        if (pool_[offset_[id] / 2 + i] == country) removeElements(unsigned(offset_[id]) + 2u * unsigned(i), 2);
    return false;
}

void NBHolidayCountryLists::Encode(unsigned char* p) const {
    nble::Put16(p, count_);
    for (int i = 0; i < kCapacity; ++i) {
        nble::Put16(p + 2 + 2 * i, uint16_t(order_[i]));
        nble::Put16(p + 202 + 2 * i, uint16_t(offset_[i]));
    }
    for (unsigned i = 0; i < kPoolBytes / 2; ++i) nble::Put16(p + 402 + 2 * i, uint16_t(pool_[i]));
}

bool NBHolidayCountryLists::Decode(const unsigned char* p) {
    NBHolidayCountryLists t;
    t.count_ = nble::U16(p);
    if (t.count_ == 0 || t.count_ > kCapacity) return false;
    bool listed[kCapacity] = {};
    for (int i = 0; i < kCapacity; ++i) {
        t.offset_[i] = int16_t(nble::U16(p + 202 + 2 * i));
        // Entries behind the count carry no meaning and are read as 0.
        t.order_[i] = i < t.count_ ? int16_t(nble::U16(p + 2 + 2 * i)) : 0;
    }
    for (unsigned i = 0; i < kPoolBytes / 2; ++i) t.pool_[i] = int16_t(nble::U16(p + 402 + 2 * i));
    // The runs packed in the order made, each ended within the pool.
    unsigned at = 0;
    for (int pos = 0; pos < t.count_; ++pos) {
        const stCountryListID id = t.order_[pos];
        // The range test has to come before listed and offset_ are indexed. Each offset must equal
        // the running end of the runs before it, which rules out gaps and overlaps.
        if (id < 0 || id >= kCapacity || listed[id] || t.offset_[id] != int16_t(at)) return false;
        listed[id] = true;
        for (;; at += 2) {
            if (at >= kPoolBytes) return false;
            const int16_t e = t.pool_[at / 2];
            if (e == -1) break;
            if (e < 0 || e >= NBHolidayCountries::kCapacity) return false;
        }
        at += 2;
    }
    // A list missing from the order must be marked free, or Exists would accept it and Add could
    // not reuse its identifier.
    for (int i = 0; i < kCapacity; ++i)
        if (!listed[i] && t.offset_[i] != -1) return false;
    if (t.order_[0] != 0 || t.pool_[0] != 0 || t.pool_[1] != -1) return false;
    // Bytes behind the last run are not checked, only cleared, so they do not return in a later
    // Encode.
    std::memset(reinterpret_cast<unsigned char*>(t.pool_) + at, 0, kPoolBytes - at);
    *this = t;
    return true;
}
