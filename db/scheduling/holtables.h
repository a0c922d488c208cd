// The four tables of the holiday calendar: countries, country lists, holiday
// dates and holidays. Identifiers are slot numbers that stay fixed while an
// item lives (-1: none); the countries, dates and holidays also keep a sort
// index (their identifiers in label, date or name order), the country lists
// the order in which they were made. Only the first `count` entries of a sort
// index or order mean anything.
//
// Stored forms (16-bit values little-endian), one after the other in the
// holiday record:
//   countries  3,902 bytes: count; 100 sort entries; 100 records of 37 bytes
//              (label 31, abbreviation 4, type 2: bit 0 shown)
//   lists      2,450 bytes: count; 100 identifiers in the order made; 100
//              pool offsets in bytes by identifier (-1 free); a pool of 2,048
//              bytes in which each list is a run of country identifiers ended
//              by -1, the runs packed in the order made
//   dates     16,002 bytes: count; 2,000 sort entries; 2,000 items of 6 bytes
//              (date 4, all zero for a free item; holiday 2)
//   holidays   9,802 bytes: count; 200 sort entries; 200 items of 47 bytes
//              (name 41; country list 2; type in bits 9-15 of a word, bit 0
//              the holiday's own flag, bit 1 set when a shown country
//              observes it; a reserved word)
#pragma once
#include <cstdint>
#include <cstring>

#include "db/storage/lebytes.h"
#include "os/cvdate.h"
#include "os/cverror.h"
#include "os/cvstring.h"

using stCountryID = int16_t;
using stCountryListID = int16_t;
using stDateID = int16_t;
using stHolidayID = int16_t;

// What an add did: 0 added, 1 not added (the table or pool is full, or the
// item cannot be added; the result is -1), 2 already there (the result is the
// existing identifier).
enum eHolidayAddReturnFlags : int16_t {
    eHolidayAdded = 0,
    eHolidayTableFull = 1,
    eHolidayAlreadyThere = 2,
};

class CVErrorMgr;

// Shows error 206 for a bad identifier through the error manager, with the
// source name "holiday" and the line of the check that failed.
void HolidayBadId(CVErrorMgr* errors, int line);

// A country record.
struct stHolidayCountry {
    static constexpr unsigned kBytes = 37;
    static constexpr unsigned kLabel = 31;        // 30 characters and a terminator
    static constexpr unsigned kAbbreviation = 4;  // 3 characters and a terminator
    static constexpr uint16_t kShown = 0x0001;

    char label[kLabel] = {};
    char abbreviation[kAbbreviation] = {};
    uint16_t type = 0;

    bool Free() const { return label[0] == 0; }
    // The text the table is ordered by.
    const char* Text() const { return label; }
    char* TextField() { return label; }
    static constexpr unsigned kTextBytes = kLabel;
    void Encode(unsigned char* p) const;
    // False when a text has no terminator within its field.
    bool Decode(const unsigned char* p);
};

// A holiday date item.
struct stHolidayDate {
    static constexpr unsigned kBytes = 6;
    un_date_time date;
    stHolidayID holiday = -1;

    bool Free() const { return date.value == 0; }
    void Encode(unsigned char* p) const;
    bool Decode(const unsigned char* p);
};

// A holiday item.
struct stHoliday {
    static constexpr unsigned kBytes = 47;
    static constexpr unsigned kName = 41; // 40 characters and a terminator
    static constexpr unsigned kTypeShift = 9;
    static constexpr uint16_t kOwnFlag = 0x01;     // type bit 0
    static constexpr uint16_t kShownCountry = 0x02; // type bit 1

    char name[kName] = {};
    stCountryListID list = 0;
    uint16_t typeWord = 0; // bits 9-15 the type, bits 0-8 reserved
    uint16_t reserved = 0;

    bool Free() const { return name[0] == 0; }
    const char* Text() const { return name; }
    char* TextField() { return name; }
    static constexpr unsigned kTextBytes = kName;
    uint16_t Type() const { return typeWord >> kTypeShift; }
    void SetType(uint16_t type) {
        typeWord = static_cast<uint16_t>((typeWord & 0x01FF) | ((type & 0x7F) << kTypeShift));
    }
    void Encode(unsigned char* p) const;
    bool Decode(const unsigned char* p);
};

// Slots of one kind of item with a sort index and a walk cursor.
template <class Item, int16_t N>
class NBHolidaySlots {
public:
    static constexpr int16_t kCapacity = N;
    static constexpr unsigned kBytes = 2 + 2u * unsigned(N) + Item::kBytes * unsigned(N);

    NBHolidaySlots() { Clear(); }
    void Clear() {
        for (Item& i : items_) i = Item{};
        std::memset(sort_, 0, sizeof sort_);
        count_ = 0;
        cursor_ = 0;
    }

    uint16_t Count() const { return count_; }
    bool Full() const { return count_ >= N; }
    // The first free slot, -1 when there is none.
    int16_t FirstFree() const {
        for (int16_t i = 0; i < N; ++i)
            if (items_[i].Free()) return i;
        return -1;
    }
    // The identifier's place in the sort index, -1 when it is not there.
    int Position(int16_t id) const {
        for (int p = 0; p < count_; ++p)
            if (sort_[p] == id) return p;
        return -1;
    }
    // In range, in use and in the sort index.
    bool Valid(int16_t id) const { return id >= 0 && id < N && !items_[id].Free() && Position(id) >= 0; }
    Item& operator[](int16_t id) { return items_[id]; }
    const Item& operator[](int16_t id) const { return items_[id]; }

    // Puts the identifier at place pos of the sort index (the count grows).
    void Insert(int pos, int16_t id) {
        std::memmove(sort_ + pos + 1, sort_ + pos, sizeof(int16_t) * size_t(count_ - pos));
        sort_[pos] = id;
        ++count_;
    }
    // Takes the identifier out of the sort index and frees its slot.
    void Remove(int16_t id) {
        int pos = Position(id);
        if (pos < 0) return;
        std::memmove(sort_ + pos, sort_ + pos + 1, sizeof(int16_t) * size_t(count_ - pos - 1));
        sort_[--count_] = 0;
        items_[id] = Item{};
    }
    // The identifier at a place of the sort index, -1 outside it.
    int16_t IdAt(int pos) const { return pos >= 0 && pos < count_ ? sort_[pos] : -1; }
    // The place of an identifier; the count when it is not there.
    uint16_t SortIndex(int16_t id) const {
        int p = Position(id);
        return p < 0 ? count_ : uint16_t(p);
    }

    // Tables in text order (countries, holidays), compared without regard
    // to case. The place where text goes (in front of the first greater);
    // *same the item that already has it (-1: none), `except` left out.
    int PlaceForText(const char* text, int16_t except, int16_t* same) const {
        *same = -1;
        int place = -1;
        for (int p = 0; p < count_; ++p) {
            const int16_t id = sort_[p];
            if (id == except) continue;
            const short c = Ansiicmp(items_[id].Text(), text);
            if (c == 0 && *same < 0) *same = id;
            if (c > 0 && place < 0) place = p;
        }
        return place < 0 ? count_ : place;
    }
    // A new item with the text (cut to its field) at its place; the text
    // another item has gives flag 2 and that item; an empty text or a full
    // table flag 1 and -1.
    int16_t AddText(const char* text, eHolidayAddReturnFlags* flags) {
        eHolidayAddReturnFlags local;
        if (!flags) flags = &local;
        *flags = eHolidayTableFull;
        if (!text || !*text) return -1;
        char cut[Item::kTextBytes] = {};
        std::memcpy(cut, text, strnlen(text, Item::kTextBytes - 1));
        int16_t same = -1;
        const int place = PlaceForText(cut, -1, &same);
        if (same >= 0) {
            *flags = eHolidayAlreadyThere;
            return same;
        }
        const int16_t id = FirstFree();
        if (Full() || id < 0) return -1;
        items_[id] = Item{};
        std::memcpy(items_[id].TextField(), cut, sizeof cut);
        Insert(place, id);
        *flags = eHolidayAdded;
        return id;
    }
    // Renames a valid item, which moves to its new place: 0; 2 another item
    // has the text; 215 an empty text.
    short ChangeText(int16_t id, const char* text) {
        if (!text || !*text) return cverr::kIllegalArgument;
        char cut[Item::kTextBytes] = {};
        std::memcpy(cut, text, strnlen(text, Item::kTextBytes - 1));
        int16_t same = -1;
        PlaceForText(cut, id, &same);
        if (same >= 0) return 2;
        Item keep = items_[id];
        std::memcpy(keep.TextField(), cut, sizeof cut);
        Remove(id);
        items_[id] = keep;
        Insert(PlaceForText(cut, id, &same), id);
        return 0;
    }

    // The walk in sort order.
    int16_t First() {
        cursor_ = 0;
        return IdAt(0);
    }
    int16_t Next() {
        if (cursor_ < count_) ++cursor_;
        return IdAt(cursor_);
    }
    uint16_t& Cursor() { return cursor_; }

    void Encode(unsigned char* p) const {
        nble::Put16(p, count_);
        for (int i = 0; i < N; ++i) nble::Put16(p + 2 + 2 * i, uint16_t(sort_[i]));
        for (int i = 0; i < N; ++i) items_[i].Encode(p + 2 + 2 * N + Item::kBytes * unsigned(i));
    }
    // False for a count past the capacity, a sort entry out of range, twice
    // or naming a free slot, a slot in use outside the sort index, or an
    // unterminated text. Free slots are read as cleared.
    bool Decode(const unsigned char* p) {
        Clear();
        const uint16_t count = nble::U16(p);
        if (count > N) return false;
        bool listed[N] = {};
        for (int i = 0; i < count; ++i) {
            const int16_t id = int16_t(nble::U16(p + 2 + 2 * i));
            if (id < 0 || id >= N || listed[id]) return false;
            listed[id] = true;
            sort_[i] = id;
        }
        for (int i = 0; i < N; ++i) {
            Item item;
            const bool whole = item.Decode(p + 2 + 2 * N + Item::kBytes * unsigned(i));
            if (item.Free() != !listed[i]) return false;
            if (listed[i] && !whole) return false;
            if (listed[i]) items_[i] = item;
        }
        count_ = count;
        return true;
    }

private:
    Item items_[N];
    int16_t sort_[N];
    uint16_t count_ = 0;
    uint16_t cursor_ = 0;
};

using NBHolidayDates = NBHolidaySlots<stHolidayDate, 2000>;
using NBHolidayNames = NBHolidaySlots<stHoliday, 200>;

// The countries whose holidays can be shown. Country 0, "All Countries",
// always exists.
class NBHolidayCountries {
public:
    static constexpr int16_t kCapacity = 100;
    static constexpr unsigned kBytes = 3902;
    static constexpr const char* kAllCountries = "All Countries";

    // An empty table (only "All Countries", shown) reporting to errors.
    explicit NBHolidayCountries(CVErrorMgr* errors = nullptr);
    void Clear();

    // A new country, its abbreviation the label's first three characters,
    // its type 0. A label equal to another's (without regard to case) gives
    // flag 2 and that country. Labels are kept to 30 characters; an empty one
    // is not added (flag 1).
    stCountryID Add(const char* label, eHolidayAddReturnFlags* flags);
    // 0 done; 2 another country has that label (without regard to case); 3
    // a bad identifier (shown as 206); 215 an empty label. The country moves
    // to its place in label order.
    short ChangeLabel(stCountryID id, const char* label);
    // The abbreviation is kept to 3 characters. 0, or 206 for a bad identifier.
    CVError ChangeAbbreviation(stCountryID id, const char* text);
    CVError ChangeType(stCountryID id, uint16_t type);
    // Frees the country (never "All Countries", which is left as it is).
    CVError Delete(stCountryID id);

    // The record, null for a bad identifier (shown as 206).
    const stHolidayCountry* GetData(stCountryID id) const;
    // Whether the identifier names a country, without a message.
    bool Exists(stCountryID id) const { return slots_.Valid(id); }
    // Countries in label order (-1 at the end).
    stCountryID GetFirst() { return slots_.First(); }
    stCountryID GetNext() { return slots_.Next(); }
    // The place of a country in label order (the count when it is not
    // there) and the country at a place (-1 outside).
    uint16_t GetSortIndex(stCountryID id) const { return slots_.SortIndex(id); }
    stCountryID GetID(int sortIndex) const { return slots_.IdAt(sortIndex); }
    uint16_t Count() const { return slots_.Count(); }

    // The stored table: CopyTo writes the 3,902 bytes and returns their
    // number; CopyFrom reads them (208, and nothing changed, when they do not
    // make a table whose "All Countries" exists).
    unsigned CopyTo(unsigned char* out) const;
    CVError CopyFrom(const unsigned char* in);

    // Reports a bad identifier at the caller's line; true when it is good.
    bool Check(stCountryID id, int line) const;
    CVErrorMgr* Errors() const { return errors_; }

private:
    NBHolidaySlots<stHolidayCountry, kCapacity> slots_;
    CVErrorMgr* errors_;
};
static_assert(NBHolidaySlots<stHolidayCountry, 100>::kBytes == NBHolidayCountries::kBytes);
static_assert(NBHolidayDates::kBytes == 16002);
static_assert(NBHolidayNames::kBytes == 9802);

// The country lists of the holidays. List 0 holds only "All Countries" and
// always exists.
class NBHolidayCountryLists {
public:
    static constexpr int16_t kCapacity = 100;
    static constexpr unsigned kPoolBytes = 2048;
    static constexpr unsigned kBytes = 2 + 2 * 100 + 2 * 100 + kPoolBytes;
    // No element is written where its offset plus this reaches the pool's end.
    static constexpr unsigned kPoolMargin = 37;
    // The longest list the pool can take.
    static constexpr int kMaxElements = int(kPoolBytes - kPoolMargin) / 2;

    NBHolidayCountryLists() { Clear(); }
    // Only list 0 = {0}.
    void Clear();

    uint16_t Count() const { return count_; }
    bool Exists(stCountryListID id) const { return id >= 0 && id < kCapacity && offset_[id] >= 0; }
    // The countries of a list and their number.
    const int16_t* Elements(stCountryListID id, int* n) const;
    bool Contains(stCountryListID id, stCountryID country) const;
    // An existing list with as many countries, each of them in `countries`
    // (in any order); -1 when there is none.
    stCountryListID FindSame(const int16_t* countries, int n) const;
    // An existing same list (flag 2), or a new one behind the last made
    // (flag 0); flag 1 and -1 when all 100 lists exist or the pool cannot
    // take it, and nothing changes.
    stCountryListID Add(const int16_t* countries, int n, eHolidayAddReturnFlags* flags);
    // Whether a new list of n countries would fit, with `freed` bytes given
    // back first.
    bool Fits(int n, unsigned freed) const;
    // The bytes a list takes in the pool, its terminator included.
    unsigned RunBytes(stCountryListID id) const;
    // Takes the list's run out of the pool (later runs move down) and its
    // identifier out of the order; list 0 is never deleted.
    void Delete(stCountryListID id);
    // Takes the country out of the list; when nothing is left the whole list
    // is deleted and true returned.
    bool RemoveCountry(stCountryListID id, stCountryID country);

    // The list at a place of the order (-1 outside) and the place of a list
    // (the count when it is not there).
    stCountryListID IdAt(int pos) const { return pos >= 0 && pos < count_ ? order_[pos] : -1; }
    uint16_t SortIndex(stCountryListID id) const;

    void Encode(unsigned char* p) const;
    // False for anything that is not a well-formed table with list 0 = {0}:
    // the count, the order, offsets that are not the packed runs of the
    // lists in the order made, a run without its end, an element out of range.
    bool Decode(const unsigned char* p);

private:
    unsigned used() const; // the pool bytes the lists take
    void removeElements(unsigned at, unsigned bytes);

    uint16_t count_ = 0;
    int16_t order_[kCapacity];
    int16_t offset_[kCapacity];
    int16_t pool_[kPoolBytes / 2];
};
static_assert(NBHolidayCountryLists::kBytes == 2450);
