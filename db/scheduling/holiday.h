// The database's holiday calendar: the countries whose holidays can be shown,
// the named holidays, the dates on which each falls and, for each holiday,
// the list of countries that observe it. The whole calendar is general record
// 29 (type 3003), read into four tables in memory (holtables.h) and written
// back whole. The host edits it through the operations below and walks it to
// draw holidays; the type bits of countries and holidays say which are shown.
//
// The stored record, 65,486 bytes (16-bit values little-endian):
//    0  reserved          2  format word, 1      4  format word, 1 (0: the
//    old format, whose 12-byte header lacks the second word)
//    6, 8, 10, 12  offsets of the country, country-list, date and holiday
//    tables, counted from byte 14 (0, 3,902, 6,352, 22,354)
//   14  the four tables; every later byte 0
//
// Identifiers of a walk are returned one by one, -1 at the end. A bad
// identifier (out of range, a free slot, not in its table's order) is shown
// as error 206 with the source name "holiday" and nothing changes.
#pragma once
#include <cstdint>
#include <memory>

#include "db/scheduling/holtables.h"
#include "db/storage/miscrecs.h"

// An identifier and a date packed into the 32-bit value of a list-box item:
// bits 0-13 the identifier (all ones for -1), bits 14-22 the year - 1753,
// bits 23-26 the month, bits 27-31 the day. The minutes are not carried.
struct NBHolidayListBoxDate {
    int16_t id = -1;
    un_date_time date;

    uint32_t GetListBoxDate() const;
    // Takes the identifier, year, month and day; keeps the minutes.
    void SetFromListBoxDate(uint32_t value);
};

class NBHolidays : public CVGenericRecord {
public:
    static constexpr short kRecType = 3003;
    static constexpr int32_t kRecNo = 29;
    static constexpr unsigned short kRecordBytes = 65486;
    static constexpr unsigned kHeaderBytes = 14;
    static constexpr unsigned kOldHeaderBytes = 12;
    static constexpr unsigned kTableBytes = NBHolidayCountries::kBytes + NBHolidayCountryLists::kBytes +
                                            NBHolidayDates::kBytes + NBHolidayNames::kBytes;
    static_assert(kTableBytes == 32156);

    // Four empty tables: "All Countries" shown, list 0 holding it.
    explicit NBHolidays(NBDatabase& db);
    ~NBHolidays() override;

    // Reads the record under lock mode `mode` and loads the tables. A record
    // never written loads the empty tables. A damaged record (offsets past
    // its end, counts past the tables, items that name nothing, dates off
    // the calendar) gives 208, releases the lock this read took and leaves
    // the tables as they were; so does a failed read, with its own code.
    // -1 when no buffer can be had.
    CVError ReadHolidays(eLockModes mode);
    // Recomputes type bit 1 of every holiday, takes the record's update lock
    // unless this program holds it, and writes the record (which releases its
    // locks). The lock's or the write's result; after a failure the update
    // lock is released. -1 when no buffer can be had.
    CVError WriteHolidays();
    // Has no effect: a lock taken by ReadHolidays goes with Unlock or the
    // write.
    CVError UnlockHolidays() { return 0; }
    // Replaces the tables with the built-in calendar; the country shown is
    // the one WIN.INI's "iCountry" of section "intl" selects. 0, or -1 when
    // the calendar could not be built.
    short SetToDefaultHolidays();

    // ---- adding (flags: see eHolidayAddReturnFlags) ----
    stCountryID AddCountry(const char* label, eHolidayAddReturnFlags* flags);
    // A new holiday has country list 0 and type 0. Names are kept to 40
    // characters; an empty one is not added.
    stHolidayID AddHoliday(const char* name, eHolidayAddReturnFlags* flags);
    // A date for a holiday; the same date for the same holiday gives flag 2.
    // A date off the calendar, or a bad holiday, is not added (flag 1).
    stDateID AddDate(const un_date_time* date, stHolidayID holiday, eHolidayAddReturnFlags* flags);
    // Countries ended by -1; an existing list with the same countries in any
    // order is reused. Flag 1 when all lists exist or the pool is full, or a
    // country is bad.
    stCountryListID AddCountryList(const stCountryID* countries, eHolidayAddReturnFlags* flags);

    // ---- changing ----
    // 0 done, 2 another item has that text (without regard to case), 3 a bad
    // identifier; 215 an empty text. The item moves to its place in order.
    short ChangeCountryLabel(stCountryID id, const char* label);
    short ChangeHolidayLabel(stHolidayID id, const char* name);
    CVError ChangeCountryAbbreviation(stCountryID id, const char* text);
    CVError ChangeCountryType(stCountryID id, uint16_t type);
    CVError ChangeHolidayType(stHolidayID id, uint16_t type);
    // The holiday gets the list of these countries (ended by -1; an existing
    // same list is reused) and its old list goes when no other holiday uses
    // it. -1 when the new list cannot be added (nothing changes).
    CVError ChangeHolidayCountryList(stHolidayID id, const stCountryID* countries);

    // ---- deleting ----
    // "All Countries" stays as it is. Any other country leaves every list;
    // a list left empty goes, with every holiday that used it and its dates.
    CVError DeleteCountry(stCountryID id);
    // The holiday goes with its dates, and its list when no other holiday
    // uses it.
    CVError DeleteHoliday(stHolidayID id);
    CVError DeleteDate(stDateID id);

    // ---- reading one field (a bad identifier: an empty text, -1, a zero
    //      date) ----
    CVError GetCountryLabel(stCountryID id, char* buffer, unsigned short size = stHolidayCountry::kLabel);
    CVError GetCountryAbbreviation(stCountryID id, char* buffer,
                                   unsigned short size = stHolidayCountry::kAbbreviation);
    short GetCountryType(stCountryID id);
    CVError GetHolidayLabel(stHolidayID id, char* buffer, unsigned short size = stHoliday::kName);
    short GetHolidayType(stHolidayID id);
    stCountryListID GetHolidayCountryList(stHolidayID id);
    un_date_time GetDate(stDateID id);
    // The holiday a date belongs to (-1 for a bad identifier).
    stHolidayID GetDateHoliday(stDateID id);

    // ---- walks ----
    stCountryID GetFirstCountry() { return countries_.GetFirst(); }
    stCountryID GetNextCountry() { return countries_.GetNext(); }
    stHolidayID GetFirstHolidayByHoliday() { return holidays_.First(); }
    stHolidayID GetNextHolidayByHoliday() { return holidays_.Next(); }
    // The countries of a holiday's list, in list order.
    stCountryID GetFirstCountryForHoliday(stHolidayID id);
    stCountryID GetNextCountryForHoliday();
    // A holiday's dates in date order.
    stDateID GetFirstDateForHoliday(stHolidayID id);
    stDateID GetNextDateForHoliday();
    // Every holiday whose list holds the country: the lists in the order made,
    // within each the holidays in name order.
    stHolidayID GetFirstHolidayByCountry(stCountryID id);
    stHolidayID GetNextHolidayByCountry();
    // Holidays from the date on, in date order, whose type has a bit of the
    // mask (one result per date item).
    stHolidayID GetFirstHolidayByDate(un_date_time date, uint16_t mask);
    stHolidayID GetNextHolidayByDate();
    // The same, for that one date only.
    stHolidayID GetFirstHolidayForDate(const un_date_time* date, uint16_t mask);
    stHolidayID GetNextHolidayForDate();

    // ---- identifiers and places (a missing identifier gives the count; a
    //      place outside the order -1) ----
    stCountryID GetCountryID(int sortIndex) const { return countries_.GetID(sortIndex); }
    stHolidayID GetHolidayID(int sortIndex) const { return holidays_.IdAt(sortIndex); }
    stDateID GetDateID(int sortIndex) const { return dates_.IdAt(sortIndex); }
    stCountryListID GetCountryListID(int sortIndex) const { return lists_.IdAt(sortIndex); }
    uint16_t GetCountrySortIndex(stCountryID id) const { return countries_.GetSortIndex(id); }
    uint16_t GetHolidaySortIndex(stHolidayID id) const { return holidays_.SortIndex(id); }
    uint16_t GetDateSortIndex(stDateID id) const { return dates_.SortIndex(id); }
    uint16_t GetCountryListSortIndex(stCountryListID id) const { return lists_.SortIndex(id); }

    uint16_t CountryCount() const { return countries_.Count(); }
    uint16_t HolidayCount() const { return holidays_.Count(); }
    uint16_t DateCount() const { return dates_.Count(); }
    uint16_t CountryListCount() const { return lists_.Count(); }
    NBHolidayCountries& Countries() { return countries_; }
    const NBHolidayCountryLists& CountryLists() const { return lists_; }

    // The record image (kRecordBytes) of the tables as they are.
    void Encode(unsigned char* image) const;
    // Loads the tables from a record image of `length` bytes (converting the
    // old format in place; the buffer holds kRecordBytes); 208 and nothing
    // changed when it is damaged.
    CVError Decode(unsigned char* image, unsigned length);

    // 0, or -1 when a table could not be allocated.
    short Status() const { return status_; }

    // The record's memory image is the tables themselves: nothing converts.
    void DiskToNative(unsigned char*, unsigned short) override {}

private:
    void resetTables();
    bool checkHoliday(stHolidayID id, int line) const;
    bool checkDate(stDateID id, int line) const;
    // The countries of a list ended by -1 (at most what the pool can hold);
    // false when one is bad (shown) or the list is too long.
    bool readCountries(const stCountryID* countries, int16_t* out, int* n, int line) const;
    bool listUsedByOthers(stCountryListID list, stHolidayID except) const;
    void deleteDatesOf(stHolidayID id);
    void removeHoliday(stHolidayID id);
    stHolidayID nextByCountry();
    stHolidayID firstByDate(un_date_time date, uint16_t mask, bool oneDate);
    stHolidayID nextByDate();

    // Walk by country: the list's place in the order and the country.
    int walkListPos_ = 0;
    stCountryID walkCountry_ = -1;
    // Walks by date: the date, the type mask, one date only.
    un_date_time walkDate_;
    uint16_t walkMask_ = 0;
    bool walkOneDate_ = false;
    // Walk of a holiday's countries and dates.
    stCountryListID walkList_ = -1;
    int walkElement_ = 0;
    stHolidayID walkHoliday_ = -1;

    NBHolidayCountries countries_;
    NBHolidayCountryLists lists_;
    NBHolidayDates dates_;
    NBHolidayNames holidays_;
    CVErrorMgr* errors_;
    short status_ = 0;
};
