// The built-in holiday calendar a new database starts with.
#include <cstdio>
#include <cstring>

#include "db/scheduling/holiday.h"
#include "os/cvparse.h"
#include "platform/kernel/kprofile.h"

namespace {

// A row's position here is also its position in the ids array of SetToDefaultHolidays, which is
// how a holiday's country words reach real identifiers.
struct BuiltInCountry {
    const char* label;
    const char* abbreviation;
    bool shown;
};

// "All countries" meets the existing "All Countries", whose label stays.
const BuiltInCountry kCountries[] = {
    {"All countries", "All", false}, {"Australia", "AU", false},      {"Canada", "CA", false},
    {"New Zealand", "NZ", false},    {"United Kingdom", "UK", false}, {"United States", "US", true},
};

// The countries and dates fields are blank-separated lists taken apart at run time. A holiday
// moves from year to year simply by having a different date written for each one; no rule computes
// it.
struct BuiltInHoliday {
    const char* name;
    uint16_t flag;         // type bit 0
    const char* countries; // words naming the countries by abbreviation
    const char* dates;     // month/day/two-digit year, 1995 to 2001
};

// Ash Wednesday of 1998 fell on February 25.
const BuiltInHoliday kHolidays[] = {
    {"Anzac Day", 0, "AU NZ", "04/25/95 04/25/96 04/25/97 04/25/98 04/25/99 04/25/00 04/25/01"},
    {"Ash Wednesday", 0, "US", "03/01/95 02/21/96 02/12/97 02/25/98 02/17/99 03/08/00 02/28/01"},
    {"Australia Day", 0, "AU", "01/26/95 01/26/96 01/26/97 01/26/98 01/26/99 01/26/00 01/26/01"},
    {"Boxing Day", 0, "AU CA NZ UK", "12/26/95 12/26/96 12/26/97 12/26/98 12/26/99 12/26/00 12/26/01"},
    {"Canada Day", 0, "CA", "07/01/95 07/01/96 07/01/97 07/01/98 07/01/99 07/01/00 07/01/01"},
    {"Christmas", 1, "All", "12/25/95 12/25/96 12/25/97 12/25/98 12/25/99 12/25/00 12/25/01"},
    {"Columbus Day", 1, "US", "10/09/95 10/14/96 10/13/97 10/12/98 10/11/99 10/09/00 10/08/01"},
    {"Daylight Savings Begins", 0, "CA US", "04/02/95 04/07/96 04/06/97 04/05/98 04/04/99 04/02/00 04/01/01"},
    {"Daylight Savings Ends", 0, "CA US", "10/29/95 10/27/96 10/26/97 10/25/98 10/31/99 10/29/00 10/28/01"},
    {"Easter", 1, "All", "04/16/95 04/07/96 03/30/97 04/12/98 04/04/99 04/23/00 04/15/01"},
    {"Father's Day", 0, "US", "06/18/95 06/16/96 06/15/97 06/21/98 06/20/99 06/18/00 06/17/01"},
    {"Flag Day", 0, "US", "06/14/95 06/14/96 06/14/97 06/14/98 06/14/99 06/14/00 06/14/01"},
    {"Good Friday", 0, "All", "04/14/95 04/05/96 03/28/97 04/10/98 04/02/99 04/21/00 04/13/01"},
    {"Hanukkah", 0, "All", "12/18/95 12/06/96 12/24/97 12/14/98 12/04/99 12/22/00 12/10/01"},
    {"Independence Day", 1, "US", "07/04/95 07/04/96 07/04/97 07/04/98 07/04/99 07/04/00 07/04/01"},
    {"Labor Day", 1, "US", "09/04/95 09/02/96 09/01/97 09/07/98 09/06/99 09/04/00 09/03/01"},
    {"Late Summer", 0, "UK", "08/28/95 08/26/96 08/25/97 08/31/98 08/30/99 08/28/00 08/27/01"},
    {"Lincoln's Birthday", 0, "US", "02/12/95 02/12/96 02/12/97 02/12/98 02/12/99 02/12/00 02/12/01"},
    {"M.L. King Jr. Day", 0, "US", "01/16/95 01/15/96 01/20/97 01/19/98 01/18/99 01/17/00 01/15/01"},
    {"May Day Holiday", 0, "UK", "05/01/95 05/06/96 05/05/97 05/04/98 05/03/99 05/01/00 05/07/01"},
    {"Memorial Day", 1, "US", "05/29/95 05/27/96 05/26/97 05/25/98 05/31/99 05/29/00 05/28/01"},
    {"Mother's Day", 0, "US", "05/14/95 05/12/96 05/11/97 05/10/98 05/09/99 05/14/00 05/13/01"},
    {"National Boss Day", 0, "CA US", "10/16/95 10/16/96 10/16/97 10/16/98 10/16/99 10/16/00 10/16/01"},
    {"New Year's Day", 1, "All", "01/01/95 01/01/96 01/01/97 01/01/98 01/01/99 01/01/00 01/01/01"},
    {"Palm Sunday", 0, "All", "04/09/95 03/31/96 03/23/97 04/05/98 03/28/99 04/16/00 04/08/01"},
    {"Passover", 0, "All", "04/15/95 04/04/96 04/22/97 04/11/98 04/01/99 04/20/00 04/08/01"},
    {"President's Day", 0, "US", "02/20/95 02/19/96 02/17/97 02/16/98 02/15/99 02/21/00 02/19/01"},
    {"Remembrance Day", 0, "CA", "11/11/95 11/11/96 11/11/97 11/11/98 11/11/99 11/11/00 11/11/01"},
    {"Rosh Hashana", 0, "All", "09/25/95 09/14/96 10/02/97 09/21/98 09/11/99 09/30/00 09/18/01"},
    {"Secretaries Day", 0, "GB US", "04/26/95 04/24/96 04/23/97 04/22/98 04/21/99 04/26/00 04/25/01"},
    {"Spring Holiday", 0, "UK", "05/29/95 05/27/96 05/26/97 05/25/98 05/31/99 05/29/00 05/28/01"},
    {"St. Patrick's Day", 0, "US", "03/17/95 03/17/96 03/17/97 03/17/98 03/17/99 03/17/00 03/17/01"},
    {"Thanksgiving", 0, "CA", "10/09/95 10/14/96 10/13/97 10/12/98 10/11/99 10/09/00 10/08/01"},
    {"Thanksgiving ", 1, "US", "11/23/95 11/28/96 11/27/97 11/26/98 11/25/99 11/23/00 11/22/01"},
    {"Valentine's Day", 0, "CA US", "02/14/95 02/14/96 02/14/97 02/14/98 02/14/99 02/14/00 02/14/01"},
    {"Veterans Day", 0, "US", "11/11/95 11/11/96 11/11/97 11/11/98 11/11/99 11/11/00 11/11/01"},
    {"Victoria Day", 0, "CA", "05/22/95 05/20/96 05/19/97 05/18/98 05/24/99 05/22/00 05/21/01"},
    {"Washington's B-Day", 0, "US", "02/22/95 02/22/96 02/22/97 02/22/98 02/22/99 02/22/00 02/22/01"},
    {"WhitMonday", 0, "CA", "06/05/95 05/27/96 05/19/97 06/01/98 05/24/99 06/12/00 06/04/01"},
    {"WhitSunday", 0, "All", "06/04/95 05/26/96 05/18/97 05/31/98 05/23/99 06/11/00 06/03/01"},
    {"Yom Kippur", 0, "All", "10/04/95 09/23/96 10/11/97 09/30/98 09/20/99 10/09/00 09/27/01"},
};

// The abbreviation of the country shown by default, from WIN.INI's country
// code: 61 Australia, 2 Canada, 64 New Zealand, 44 the United Kingdom, any
// other the United States.
const char* shownAbbreviation() {
    // The 1 is the value used when the entry is absent, and it falls to the default case, so a
    // workstation without the setting shows the United States.
    switch (kernel::GetProfileInt("intl", "iCountry", 1)) {
    case 61: return "AU";
    case 2: return "CA";
    case 64: return "NZ";
    case 44: return "UK";
    default: return "US";
    }
}

} // namespace

// Works on the tables in memory and stores nothing; WriteHolidays must follow to keep the result.
// The old calendar is cleared before anything is added, so after -1 the tables hold just what had
// been added up to the failure.
short NBHolidays::SetToDefaultHolidays() {
    resetTables();
    // Identifiers come from the table, not from the row number, so they are noted by row for the
    // holiday loop below.
    stCountryID ids[sizeof kCountries / sizeof kCountries[0]];
    // Stays -1 until the row marked as shown has been added.
    stCountryID shownId = -1;
    eHolidayAddReturnFlags flags;
    for (size_t i = 0; i < sizeof kCountries / sizeof kCountries[0]; ++i) {
        const BuiltInCountry& c = kCountries[i];
        ids[i] = AddCountry(c.label, &flags);
        // The flag is not tested here, because the first row meets an existing country and is
        // still a success. A negative identifier or a refused abbreviation ends the build.
        if (ids[i] < 0 || ChangeCountryAbbreviation(ids[i], c.abbreviation)) return -1;
        // This type is provisional: the last loop of the method sets the shown bit again from the
        // workstation's setting. Until then it decides which holidays get kShownCountry.
        if (c.shown) {
            ChangeCountryType(ids[i], stHolidayCountry::kShown);
            shownId = ids[i];
        }
    }
    for (const BuiltInHoliday& h : kHolidays) {
        // A word names a built-in country when it begins with its
        // abbreviation; a word that names none is passed over.
        stCountryID list[sizeof kCountries / sizeof kCountries[0] + 1];
        // Each word adds at most one entry and the array has room for one per country plus the
        // closing -1, so a row must not name more than six countries.
        int n = 0;
        bool shown = false;
        for (const char* w = h.countries; *w;) {
            // The length of the word up to the next blank or the end of the text: "AU NZ" gives 2,
            // then 2 again.
            const size_t len = std::strcspn(w, " ");
            for (size_t i = 0; i < sizeof kCountries / sizeof kCountries[0]; ++i) {
                const size_t a = std::strlen(kCountries[i].abbreviation);
                // The comparison respects case, and the length test keeps a word shorter than the
                // abbreviation from matching. The first country in table order wins.
                if (len >= a && std::strncmp(w, kCountries[i].abbreviation, a) == 0) {
                    list[n++] = ids[i];
                    shown = shown || ids[i] == shownId;
                    break;
                }
            }
            // The loop header has no step of its own, so the word and the blanks behind it are
            // skipped here; without that the loop would not end.
            w += len;
            while (*w == ' ') ++w;
        }
        // AddCountryList reads up to this -1.
        list[n] = -1;
        // Holidays with the same countries share one list: all rows with just "US" get the same
        // identifier. The flag set here is overwritten by AddHoliday, so a reused list does not
        // count as a failure.
        const stCountryListID listId = AddCountryList(list, &flags);
        const stHolidayID id = AddHoliday(h.name, &flags);
        // The name must be new. That is why the two Thanksgiving rows differ by a trailing blank:
        // each needs its own countries and dates.
        if (listId < 0 || id < 0 || flags != eHolidayAdded) return -1;
        // AddHoliday left the holiday with list 0; the real list is put in directly.
        holidays_[id].list = listId;
        // The row's own bit 0 is joined with the shown bit, which here follows the country marked
        // in kCountries. WriteHolidays works the shown bit out again from the final country types.
        holidays_[id].SetType(uint16_t(h.flag | (shown ? stHoliday::kShownCountry : 0)));
        // The years are written out in full, so that the dates are these
        // whatever today's date is.
        for (const char* d = h.dates; *d;) {
            unsigned month = 0, day = 0, year = 0;
            int used = 0;
            // %n stores the number of characters read and does not count in the result, so a full
            // match is 3. For "04/25/95" used becomes 8, which moves d to the blank after the
            // date.
            if (std::sscanf(d, "%u/%u/%u%n", &month, &day, &year, &used) != 3) return -1;
            char text[16];
            // Two-digit years below 50 belong to 2000 and the rest to 1900: "04/25/00" becomes
            // "04/25/2000" and "04/25/95" becomes "04/25/1995".
            std::snprintf(text, sizeof text, "%02u/%02u/%u", month, day, year < 50 ? 2000 + year : 1900 + year);
            CVParser::eParseResult result = CVParser::eResultNone;
            un_date_time date = un_date_time::Make(1995, 1, 1);
            // Success alone is not enough; the parser must also report that it found a date.
            if (CVParser::ParseDate(&result, 0, &date, text, eWeekStartSunday, 1) != 0 ||
                result != CVParser::eResultDate)
                return -1;
            // AddDate files each date in date order, so the rows of kHolidays may stand in any
            // order.
            if (AddDate(&date, id, &flags) < 0) return -1;
            d += used;
            while (*d == ' ') ++d;
        }
    }
    // The country of this workstation is shown, with "All Countries".
    const char* selected = shownAbbreviation();
    // Just the kShown bit changes; other type bits stay. With country code 61 Australia gains the
    // bit and the United States, given it above, loses it. Country 0 keeps it whatever is
    // selected.
    for (stCountryID c = countries_.GetFirst(); c >= 0; c = countries_.GetNext()) {
        const stHolidayCountry* data = countries_.GetData(c);
        const bool on = c == 0 || std::strcmp(data->abbreviation, selected) == 0;
        countries_.ChangeType(c, uint16_t(on ? (data->type | stHolidayCountry::kShown)
                                             : (data->type & ~stHolidayCountry::kShown)));
    }
    return 0;
}
