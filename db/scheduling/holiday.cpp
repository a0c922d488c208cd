/*
 * Keeps the holiday calendar as four tables in memory and moves it as a whole to and from one
 * stored record. ReadHolidays fetches the bytes and Decode checks them in scratch tables before
 * replacing the live ones; edits stay in memory until WriteHolidays encodes and writes everything.
 * A date names a holiday, a holiday names a country list and a list names countries, so deletions
 * follow that chain to leave no dangling identifier. Walks keep their place in members and table
 * cursors: a First call must come before its Next calls, and walks sharing a cursor disturb each
 * other.
 */
#include "db/scheduling/holiday.h"

#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/recmgr.h"

namespace {

constexpr const char* kSource = "holiday";

// Where each table lies in a new record, counted from the end of the header.
constexpr unsigned kTableOffsets[4] = {
    0,
    NBHolidayCountries::kBytes,
    NBHolidayCountries::kBytes + NBHolidayCountryLists::kBytes,
    NBHolidayCountries::kBytes + NBHolidayCountryLists::kBytes + NBHolidayDates::kBytes,
};
// In the same order as kTableOffsets; Decode uses one index for both.
constexpr unsigned kTableSizes[4] = {NBHolidayCountries::kBytes, NBHolidayCountryLists::kBytes,
                                     NBHolidayDates::kBytes, NBHolidayNames::kBytes};
// Pins the stored layout: a change to a table's size that would move a later table fails to
// compile instead of misreading existing records.
static_assert(kTableOffsets[1] == 3902 && kTableOffsets[2] == 6352 && kTableOffsets[3] == 22354);

// A date of the calendar: a real day between the limits of time, with a
// minute of the day or no time.
bool onTheCalendar(un_date_time d) {
    const unsigned y = d.Year(), m = d.Month();
    // The month is checked before the day because DaysInMonth takes it counted from 0, and a month
    // of 0 would wrap around in m - 1.
    if (y < 1753 || y > 2099 || m < 1 || m > 12) return false;
    if (d.Day() < 1 || d.Day() > unsigned(CVDate::DaysInMonth(uint16_t(m - 1), uint16_t(y)))) return false;
    // 1440, the end of the day, is accepted as well as 0 to 1439.
    return d.Minute() <= 1440 || d.Minute() == un_date_time::kNoTime;
}

// Copies at most field - 1 characters, so a stored text without a closing zero is not read past
// its field, then cuts to the caller's buffer. Ten characters into a size of 5 leave four and the
// zero. A null text gives an empty one.
void copyText(const char* text, unsigned field, char* buffer, unsigned short size) {
    if (!buffer || size == 0) return;
    size_t n = text ? strnlen(text, field - 1) : 0;
    if (n > size - 1u) n = size - 1u;
    if (n) std::memcpy(buffer, text, n);
    buffer[n] = 0;
}

} // namespace

// ---------------------------------------------------------------------------
// NBHolidayListBoxDate

uint32_t NBHolidayListBoxDate::GetListBoxDate() const {
    // Fourteen bits hold 0 to 16,382; the value 16,383 is taken for "no identifier".
    const uint32_t ident = id < 0 ? 0x3FFFu : uint32_t(id) & 0x3FFFu;
    // Nine bits counted from 1753 reach 2264. The year 1998 is stored as 245.
    const uint32_t year = (date.Year() - 1753u) & 0x1FFu;
    return ident | (year << 14) | ((date.Month() & 0xFu) << 23) | ((date.Day() & 0x1Fu) << 27);
}

// The reverse of GetListBoxDate. The day needs no mask, since a shift by 27 leaves just its five
// bits.
void NBHolidayListBoxDate::SetFromListBoxDate(uint32_t value) {
    const uint32_t ident = value & 0x3FFFu;
    id = ident == 0x3FFFu ? int16_t(-1) : int16_t(ident);
    date.SetYear(((value >> 14) & 0x1FFu) + 1753u);
    date.SetMonth((value >> 23) & 0xFu);
    date.SetDay(value >> 27);
}

// ---------------------------------------------------------------------------
// NBHolidays: the record

NBHolidays::NBHolidays(NBDatabase& db)
    : CVGenericRecord(db, kRecType, kRecNo, 1), countries_(db.GetErrorMgr()), errors_(db.GetErrorMgr()) {}

NBHolidays::~NBHolidays() = default;

// The four are cleared together because their items name each other; clearing one alone would
// leave identifiers that point at nothing.
void NBHolidays::resetTables() {
    countries_.Clear();
    lists_.Clear();
    dates_.Clear();
    holidays_.Clear();
}

// The image is zeroed first, so the space behind the tables is stored as zeros and not as leftover
// memory. The tables end at 14 + 32,156 = 32,170 of the 65,486 bytes.
void NBHolidays::Encode(unsigned char* image) const {
    std::memset(image, 0, kRecordBytes);
    nble::Put16(image + 2, 1);
    nble::Put16(image + 4, 1);
    for (int t = 0; t < 4; ++t) nble::Put16(image + 6 + 2 * t, uint16_t(kTableOffsets[t]));
    unsigned char* tables = image + kHeaderBytes;
    countries_.CopyTo(tables + kTableOffsets[0]);
    lists_.Encode(tables + kTableOffsets[1]);
    dates_.Encode(tables + kTableOffsets[2]);
    holidays_.Encode(tables + kTableOffsets[3]);
}

// The buffer must hold kRecordBytes even when length is smaller, because converting the old format
// moves the bytes up within it.
CVError NBHolidays::Decode(unsigned char* image, unsigned length) {
    if (length > kRecordBytes || length < kOldHeaderBytes) return cverr::kDamaged208;
    // In the old format byte 4 holds the first table offset, which is 0, where the new one has a
    // format word of 1. Moving everything up by two brings the offsets from byte 4 to 6 and the
    // tables from 12 to 14, where the code below expects them.
    if (nble::U16(image + 4) == 0) {
        // The old format: its header lacks the second format word.
        std::memmove(image + 2, image, kRecordBytes - 2);
        nble::Put16(image + 2, 1);
        nble::Put16(image + 4, 1);
        // The image grew by two bytes, but not past the buffer: a full 65,486 stays 65,486 and the
        // last two bytes drop off.
        length = length + 2 > kRecordBytes ? kRecordBytes : length + 2;
    }
    // The offsets are read up to byte 13, so 12 or 13 bytes of the new format are too few.
    if (length < kHeaderBytes) return cverr::kDamaged208;
    const unsigned char* at[4];
    for (int t = 0; t < 4; ++t) {
        const unsigned off = nble::U16(image + 6 + 2 * t);
        // Each table must lie wholly inside the image. With the usual offset of 22,354 the last
        // one needs 14 + 22,354 + 9,802 = 32,170 bytes. The sum is too small to overflow.
        if (kHeaderBytes + off + kTableSizes[t] > length) return cverr::kDamaged208;
        at[t] = image + kHeaderBytes + off;
    }
    // Loading goes into scratch tables so that damage found halfway does not touch the live ones.
    std::unique_ptr<NBHolidayCountries> countries(new (std::nothrow) NBHolidayCountries(errors_));
    std::unique_ptr<NBHolidayCountryLists> lists(new (std::nothrow) NBHolidayCountryLists);
    std::unique_ptr<NBHolidayDates> dates(new (std::nothrow) NBHolidayDates);
    std::unique_ptr<NBHolidayNames> holidays(new (std::nothrow) NBHolidayNames);
    if (!countries || !lists || !dates || !holidays) return cverr::kNoMemory;
    // Mind the opposite results: CopyFrom gives nonzero on failure, the three Decode calls give
    // false.
    if (countries->CopyFrom(at[0]) || !lists->Decode(at[1]) || !dates->Decode(at[2]) || !holidays->Decode(at[3]))
        return cverr::kDamaged208;
    // What the items name must exist.
    for (int p = 0; p < lists->Count(); ++p) {
        int n = 0;
        const int16_t* run = lists->Elements(lists->IdAt(p), &n);
        for (int i = 0; i < n; ++i)
            if (!countries->Exists(run[i])) return cverr::kDamaged208;
    }
    for (int p = 0; p < holidays->Count(); ++p)
        if (!lists->Exists((*holidays)[holidays->IdAt(p)].list)) return cverr::kDamaged208;
    // Dates must be in ascending order, with equal ones allowed, because AddDate and the walks by
    // date stop at the first later date. The first date has no predecessor, hence the test for p >
    // 0.
    un_date_time last;
    for (int p = 0; p < dates->Count(); ++p) {
        const stHolidayDate& d = (*dates)[dates->IdAt(p)];
        if (!onTheCalendar(d.date) || !holidays->Valid(d.holiday)) return cverr::kDamaged208;
        if (p > 0 && CVDate::DateCompare(&last, &d.date) > 0) return cverr::kDamaged208;
        last = d.date;
    }
    // The live tables change from here on, after every check has passed.
    countries_ = *countries;
    lists_ = *lists;
    dates_ = *dates;
    holidays_ = *holidays;
    return 0;
}

CVError NBHolidays::ReadHolidays(eLockModes mode) {
    std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[kRecordBytes]);
    if (!image) return -1;
    // The buffer is lent to the record for this one read and taken back right after, since the
    // memory is freed when the method ends.
    SetBuffer(image.get(), kRecordBytes);
    unsigned short got = 0;
    CVError rc = Read(mode, &got);
    SetBuffer(nullptr, 0);
    // A body longer than the record is no holiday record.
    if (rc == cverr::kBufferTooSmall) rc = cverr::kDamaged208;
    if (rc) return rc;
    // No bytes means that the record was never written, which is a valid empty calendar and not
    // damage.
    if (got == 0) {
        resetTables();
        return 0;
    }
    rc = Decode(image.get(), got);
    if (rc) {
        CVDBErrorInfo().Set(rc, kSource, __LINE__);
        // The read itself succeeded and took its lock, so a record refused by Decode has to give
        // it back here.
        if (mode == eLockShared || mode == eLockUpdate) Lock(mode, 0);
    }
    return rc;
}

CVError NBHolidays::WriteHolidays() {
    // Type bit 1: a country of the holiday's list is shown.
    for (int p = 0; p < holidays_.Count(); ++p) {
        // A country's type can change without its holidays being touched, so the bit is worked out
        // again for all holidays before the image is made. If a holiday's list holds just one
        // country and that country was hidden, the holiday loses the bit here; until a write,
        // walks that use this bit as mask see the old value.
        stHoliday& h = holidays_[holidays_.IdAt(p)];
        int n = 0;
        const int16_t* run = lists_.Elements(h.list, &n);
        bool shown = false;
        for (int i = 0; i < n && !shown; ++i)
            shown = countries_.Exists(run[i]) && (countries_.GetData(run[i])->type & stHolidayCountry::kShown);
        h.SetType(shown ? (h.Type() | stHoliday::kShownCountry) : (h.Type() & ~stHoliday::kShownCountry));
    }
    std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[kRecordBytes]);
    if (!image) return -1;
    Encode(image.get());
    CVError rc = 0;
    // A caller that read under an update lock still holds it, and it is not taken a second time.
    if (db_.GetRecordMgr().HowLockedRec(kRecNo) < eLockUpdate) rc = Lock(eLockUpdate, 1);
    if (rc == 0) {
        SetBuffer(image.get(), kRecordBytes);
        rc = Write();
        SetBuffer(nullptr, 0);
        // A successful write releases the locks itself; after a failed one it is done here, even
        // when the caller had taken the lock.
        if (rc) Unlock();
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Checks

bool NBHolidays::checkHoliday(stHolidayID id, int line) const {
    // The line passed in is the caller's, so the error shown points to the operation that got the
    // bad identifier.
    if (holidays_.Valid(id)) return true;
    HolidayBadId(errors_, line);
    return false;
}

bool NBHolidays::checkDate(stDateID id, int line) const {
    if (dates_.Valid(id)) return true;
    HolidayBadId(errors_, line);
    return false;
}

bool NBHolidays::readCountries(const stCountryID* countries, int16_t* out, int* n, int line) const {
    *n = 0;
    if (!countries) return false;
    for (; countries[*n] != -1; ++*n) {
        // Tested before the copy, so out, which has kMaxElements places, is not overrun when the
        // closing -1 is missing or late.
        if (*n >= NBHolidayCountryLists::kMaxElements) return false;
        if (!countries_.Check(countries[*n], line)) return false;
        out[*n] = countries[*n];
    }
    return true;
}

// With -1 as the exception no holiday is left out, since identifiers in the order are not
// negative.
bool NBHolidays::listUsedByOthers(stCountryListID list, stHolidayID except) const {
    for (int p = 0; p < holidays_.Count(); ++p) {
        const stHolidayID h = holidays_.IdAt(p);
        if (h != except && holidays_[h].list == list) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Adding and changing

stCountryID NBHolidays::AddCountry(const char* label, eHolidayAddReturnFlags* flags) {
    return countries_.Add(label, flags);
}

stHolidayID NBHolidays::AddHoliday(const char* name, eHolidayAddReturnFlags* flags) {
    return holidays_.AddText(name, flags);
}

stDateID NBHolidays::AddDate(const un_date_time* date, stHolidayID holiday, eHolidayAddReturnFlags* flags) {
    eHolidayAddReturnFlags local;
    // Callers may pass null for the flag. It is preset to eHolidayTableFull so that each early
    // failure return already carries the right value.
    if (!flags) flags = &local;
    *flags = eHolidayTableFull;
    if (!checkHoliday(holiday, __LINE__)) return -1;
    if (!date || !onTheCalendar(*date)) {
        CVDBErrorInfo().Set(cverr::kIllegalArgument, kSource, __LINE__);
        return -1;
    }
    // In front of the first later date: dates of one day keep the order in
    // which they came.
    int place = dates_.Count();
    // One pass finds both a duplicate and the place. As the dates are sorted, a duplicate must
    // come before the first later date. Adding February 1 to January 1 and March 1 gives place 1;
    // with no later date the new one goes at the end.
    for (int p = 0; p < dates_.Count(); ++p) {
        const stHolidayDate& d = dates_[dates_.IdAt(p)];
        const short c = CVDate::DateCompare(&d.date, date);
        if (c == 0 && d.holiday == holiday) {
            *flags = eHolidayAlreadyThere;
            return dates_.IdAt(p);
        }
        if (c > 0) {
            place = p;
            break;
        }
    }
    // The identifier is a slot and the place is a position in the order. Inserting shifts
    // positions, but identifiers already handed out stay good.
    const stDateID id = dates_.FirstFree();
    if (dates_.Full() || id < 0) return -1;
    dates_[id].date = *date;
    dates_[id].holiday = holiday;
    dates_.Insert(place, id);
    *flags = eHolidayAdded;
    return id;
}

stCountryListID NBHolidays::AddCountryList(const stCountryID* countries, eHolidayAddReturnFlags* flags) {
    eHolidayAddReturnFlags local;
    if (!flags) flags = &local;
    *flags = eHolidayTableFull;
    int16_t list[NBHolidayCountryLists::kMaxElements];
    int n = 0;
    if (!readCountries(countries, list, &n, __LINE__)) return -1;
    return lists_.Add(list, n, flags);
}

short NBHolidays::ChangeCountryLabel(stCountryID id, const char* label) { return countries_.ChangeLabel(id, label); }

short NBHolidays::ChangeHolidayLabel(stHolidayID id, const char* name) {
    if (!checkHoliday(id, __LINE__)) return 3;
    return holidays_.ChangeText(id, name);
}

CVError NBHolidays::ChangeCountryAbbreviation(stCountryID id, const char* text) {
    return countries_.ChangeAbbreviation(id, text);
}

CVError NBHolidays::ChangeCountryType(stCountryID id, uint16_t type) { return countries_.ChangeType(id, type); }

// Replaces all the type bits, but kShownCountry is computed again at the next write, so a value
// given for it here does not last.
CVError NBHolidays::ChangeHolidayType(stHolidayID id, uint16_t type) {
    if (!checkHoliday(id, __LINE__)) return cverr::kWrongState;
    holidays_[id].SetType(type);
    return 0;
}

CVError NBHolidays::ChangeHolidayCountryList(stHolidayID id, const stCountryID* countries) {
    if (!checkHoliday(id, __LINE__)) return cverr::kWrongState;
    int16_t list[NBHolidayCountryLists::kMaxElements];
    int n = 0;
    if (!readCountries(countries, list, &n, __LINE__)) return -1;
    // Noted now because the holiday's list field is overwritten before the old list is cleaned up.
    const stCountryListID old = holidays_[id].list;
    stCountryListID now = lists_.FindSame(list, n);
    if (now < 0) {
        // The new list is added before the old one goes, unless only the
        // room the old one gives back lets it in.
        const bool oldGoes = old != 0 && !listUsedByOthers(old, id);
        // Room is checked before anything is deleted, so a return of -1 here leaves the holiday
        // with its old list. The second Fits counts the bytes of the old list as free, which is
        // allowed when this holiday is its one user and it is not list 0.
        if (!lists_.Fits(n, 0) || lists_.Count() >= NBHolidayCountryLists::kCapacity) {
            if (!oldGoes || !lists_.Fits(n, lists_.RunBytes(old))) return -1;
            lists_.Delete(old);
        }
        eHolidayAddReturnFlags flags;
        now = lists_.Add(list, n, &flags);
        if (now < 0) return -1;
    }
    holidays_[id].list = now;
    // The old list may already be gone from the step above, hence Exists. If the new list took
    // over the freed identifier, old equals now, and deleting it would remove the list just
    // assigned.
    if (old != now && old != 0 && lists_.Exists(old) && !listUsedByOthers(old, id)) lists_.Delete(old);
    return 0;
}

// ---------------------------------------------------------------------------
// Deleting

void NBHolidays::deleteDatesOf(stHolidayID id) {
    // Runs from the end because removing a date closes the gap: the places still to be visited,
    // all lower, do not move.
    for (int p = dates_.Count() - 1; p >= 0; --p) {
        const stDateID d = dates_.IdAt(p);
        if (dates_[d].holiday == id) dates_.Remove(d);
    }
}

// Dates go first, so none is left naming a holiday that no longer exists. The country list is left
// to the caller.
void NBHolidays::removeHoliday(stHolidayID id) {
    deleteDatesOf(id);
    holidays_.Remove(id);
}

CVError NBHolidays::DeleteCountry(stCountryID id) {
    // Asking to delete country 0 is answered as done, without an error.
    if (id == 0) return 0;
    if (!countries_.Check(id, __LINE__)) return cverr::kWrongState;
    countries_.Delete(id);
    for (int p = lists_.Count() - 1; p >= 0; --p) {
        const stCountryListID list = lists_.IdAt(p);
        // True means that the list became empty and was removed. When the United States goes, a
        // holiday of that country alone goes with its dates, while one for Canada and the United
        // States stays with Canada.
        if (!lists_.RemoveCountry(list, id)) continue;
        // The list is gone: so is every holiday that used it.
        for (int h = holidays_.Count() - 1; h >= 0; --h) {
            const stHolidayID hid = holidays_.IdAt(h);
            if (holidays_[hid].list == list) removeHoliday(hid);
        }
    }
    return 0;
}

CVError NBHolidays::DeleteHoliday(stHolidayID id) {
    if (!checkHoliday(id, __LINE__)) return cverr::kWrongState;
    // Read before the holiday is removed, because its slot is free afterwards and the list could
    // no longer be looked up.
    const stCountryListID list = holidays_[id].list;
    removeHoliday(id);
    if (!listUsedByOthers(list, -1)) lists_.Delete(list);
    return 0;
}

CVError NBHolidays::DeleteDate(stDateID id) {
    if (!checkDate(id, __LINE__)) return cverr::kWrongState;
    // The holiday stays, even when this was its last date.
    dates_.Remove(id);
    return 0;
}

// ---------------------------------------------------------------------------
// Fields

CVError NBHolidays::GetCountryLabel(stCountryID id, char* buffer, unsigned short size) {
    // A bad identifier gives null here, so the buffer still receives an empty text before the
    // error is returned.
    const stHolidayCountry* c = countries_.GetData(id);
    copyText(c ? c->label : nullptr, stHolidayCountry::kLabel, buffer, size);
    return c ? 0 : cverr::kWrongState;
}

CVError NBHolidays::GetCountryAbbreviation(stCountryID id, char* buffer, unsigned short size) {
    const stHolidayCountry* c = countries_.GetData(id);
    copyText(c ? c->abbreviation : nullptr, stHolidayCountry::kAbbreviation, buffer, size);
    return c ? 0 : cverr::kWrongState;
}

short NBHolidays::GetCountryType(stCountryID id) {
    const stHolidayCountry* c = countries_.GetData(id);
    return c ? short(c->type) : short(-1);
}

CVError NBHolidays::GetHolidayLabel(stHolidayID id, char* buffer, unsigned short size) {
    const bool ok = checkHoliday(id, __LINE__);
    copyText(ok ? holidays_[id].name : nullptr, stHoliday::kName, buffer, size);
    return ok ? 0 : cverr::kWrongState;
}

short NBHolidays::GetHolidayType(stHolidayID id) {
    return checkHoliday(id, __LINE__) ? short(holidays_[id].Type()) : short(-1);
}

stCountryListID NBHolidays::GetHolidayCountryList(stHolidayID id) {
    return checkHoliday(id, __LINE__) ? holidays_[id].list : stCountryListID(-1);
}

un_date_time NBHolidays::GetDate(stDateID id) { return checkDate(id, __LINE__) ? dates_[id].date : un_date_time(); }

stHolidayID NBHolidays::GetDateHoliday(stDateID id) {
    return checkDate(id, __LINE__) ? dates_[id].holiday : stHolidayID(-1);
}

// ---------------------------------------------------------------------------
// Walks

stCountryID NBHolidays::GetFirstCountryForHoliday(stHolidayID id) {
    // The walk remembers the list, not the holiday. For a bad holiday it is -1, which names no
    // list, so the walk ends at once.
    walkList_ = checkHoliday(id, __LINE__) ? holidays_[id].list : stCountryListID(-1);
    walkElement_ = 0;
    return GetNextCountryForHoliday();
}

stCountryID NBHolidays::GetNextCountryForHoliday() {
    int n = 0;
    const int16_t* run = lists_.Elements(walkList_, &n);
    return walkElement_ < n ? run[walkElement_++] : stCountryID(-1);
}

stDateID NBHolidays::GetFirstDateForHoliday(stHolidayID id) {
    walkHoliday_ = checkHoliday(id, __LINE__) ? id : stHolidayID(-1);
    dates_.Cursor() = 0;
    // The cursor stays on the date returned; the Next call steps past it before it searches on.
    for (; dates_.Cursor() < dates_.Count(); ++dates_.Cursor()) {
        const stDateID d = dates_.IdAt(dates_.Cursor());
        if (walkHoliday_ >= 0 && dates_[d].holiday == walkHoliday_) return d;
    }
    return -1;
}

stDateID NBHolidays::GetNextDateForHoliday() {
    while (dates_.Cursor() < dates_.Count()) {
        ++dates_.Cursor();
        const stDateID d = dates_.IdAt(dates_.Cursor());
        // Stepping off the last place gives an identifier of -1, which has to be caught before it
        // is used as an index.
        if (d >= 0 && walkHoliday_ >= 0 && dates_[d].holiday == walkHoliday_) return d;
    }
    return -1;
}

// Goes through the lists and, for each one holding the country, through all holidays. The holiday
// cursor returns to 0 with each new list. A holiday has one list, so it comes up once.
stHolidayID NBHolidays::nextByCountry() {
    while (walkListPos_ < lists_.Count()) {
        const stCountryListID list = lists_.IdAt(walkListPos_);
        if (lists_.Contains(list, walkCountry_)) {
            for (; holidays_.Cursor() < holidays_.Count(); ++holidays_.Cursor()) {
                const stHolidayID h = holidays_.IdAt(holidays_.Cursor());
                if (holidays_[h].list == list) return h;
            }
        }
        ++walkListPos_;
        holidays_.Cursor() = 0;
    }
    return -1;
}

stHolidayID NBHolidays::GetFirstHolidayByCountry(stCountryID id) {
    walkCountry_ = countries_.Check(id, __LINE__) ? id : stCountryID(-1);
    // A bad country starts the walk past the last list, so this and later Next calls give -1.
    walkListPos_ = walkCountry_ < 0 ? lists_.Count() : 0;
    holidays_.Cursor() = 0;
    return nextByCountry();
}

stHolidayID NBHolidays::GetNextHolidayByCountry() {
    if (walkListPos_ >= lists_.Count()) return -1;
    // Steps over the holiday returned last; without this the same one would come again.
    ++holidays_.Cursor();
    return nextByCountry();
}

stHolidayID NBHolidays::nextByDate() {
    for (; dates_.Cursor() < dates_.Count(); ++dates_.Cursor()) {
        const stHolidayDate& d = dates_[dates_.IdAt(dates_.Cursor())];
        // Dates are sorted, so the first different date ends a walk limited to one day.
        if (walkOneDate_ && CVDate::DateCompare(&d.date, &walkDate_) != 0) break;
        // One common bit is enough, and a mask of 0 matches nothing. A holiday with several dates
        // in range is returned once for each.
        if (holidays_[d.holiday].Type() & walkMask_) return d.holiday;
    }
    // Parks the cursor at the end, so that further Next calls give -1 even when the walk stopped
    // early at another day.
    dates_.Cursor() = dates_.Count();
    return -1;
}

stHolidayID NBHolidays::firstByDate(un_date_time date, uint16_t mask, bool oneDate) {
    walkDate_ = date;
    walkMask_ = mask;
    walkOneDate_ = oneDate;
    dates_.Cursor() = 0;
    // Skips the dates before the wanted one; the search then starts at the first date on or after
    // it.
    while (dates_.Cursor() < dates_.Count() &&
           CVDate::DateCompare(&dates_[dates_.IdAt(dates_.Cursor())].date, &date) < 0)
        ++dates_.Cursor();
    return nextByDate();
}

stHolidayID NBHolidays::GetFirstHolidayByDate(un_date_time date, uint16_t mask) {
    return firstByDate(date, mask, false);
}

stHolidayID NBHolidays::GetNextHolidayByDate() {
    if (dates_.Cursor() >= dates_.Count()) return -1;
    ++dates_.Cursor();
    return nextByDate();
}

stHolidayID NBHolidays::GetFirstHolidayForDate(const un_date_time* date, uint16_t mask) {
    if (!date) return -1;
    return firstByDate(*date, mask, true);
}

// The same step serves both walks, because firstByDate noted in walkOneDate_ whether to stop after
// the one day.
stHolidayID NBHolidays::GetNextHolidayForDate() { return GetNextHolidayByDate(); }
