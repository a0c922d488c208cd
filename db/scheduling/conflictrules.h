// The rules of the conflict check between two schedule entries, apart from
// how the candidates are found: when two entries' times of day clash, on
// which dates an entry takes place, whether two entries share such a date,
// and the table of recurrence forms that tells at once whether two rules
// can fall on the same day.
//
// An entry takes place on:
//   - a single entry (no lower bound): its date, whatever day that is;
//   - a recurring entry: each date of its rule from today on, within its
//     bounds and not one of its exception dates (holes);
//   - a multi-day entry (length word bit 0 clear, 2 or more): every date of
//     its bounds from today on that is not a hole (without bounds: its date).
// Times of day: an entry whose length word has bit 0 set and whose start
// minute is not 2047 runs from its start minute for max(length, 1)
// minutes, on its date only; a multi-day entry takes whole days; any other
// entry has no time and clashes with nothing. Two timed entries clash when
// the later start is not after the earlier one's end minute; a multi-day
// entry clashes with every timed or multi-day entry. Every rule here gives
// the same answer for (a, b) as for (b, a).
#pragma once
#include <cstdint>

#include "db/entries/entryform.h"
#include "os/cvdate.h"

class NBCycTable;

// One schedule entry as the conflict check sees it.
struct stConflictParty {
    bool recurring = false; // it has a lower bound
    bool multiDay = false;
    bool timed = false;
    unsigned start = 0;  // its start minute (timed entries)
    unsigned length = 1; // its length in minutes, at least 1 (timed entries)
    un_date_time date;   // its start date-time
    st_cyc_time rule;
    un_date_time lower, upper;
    int16_t slot = -1; // its slot in the recurring-entry table, -1 none
};

// The party of an entry's fixed part.
stConflictParty NBConflictParty(const stEntryFixedInfo& fixed);

// Whether the two entries' times of day clash on a date both take place on.
bool NBTimesConflict(const stConflictParty& a, const stConflictParty& b);

// The forms of recurrence rules that the form table tells apart.
enum eConflictForm : int16_t {
    eFormW = 0,  // weekly: B weekday mask
    eFormB = 1,  // every other week: B mask, A parity
    eFormMD = 2, // monthly by day B
    eFormMW = 3, // monthly by week B and weekday A
    eFormQD = 4, // quarterly by day B
    eFormQW = 5, // quarterly by week B and weekday A
    eFormYD = 6, // yearly on month A, day B
    eFormYW = 7, // yearly: week A / 16 of month A mod 16, weekday B (also any unknown kind)
};
eConflictForm NBConflictForm(st_cyc_time rule);

// The form table: non-zero when the two rules can fall on the same day, by
// their forms and fields alone. qs is the quarter start (month x 100 +
// day), year the year the every-other-week parity of a yearly date is
// taken in. The answer for (a, b) is that for (b, a): a pair the table
// judges one way for one order and another way for the other counts as
// able to coincide.
short NBRulesCanCoincide(st_cyc_time a, st_cyc_time b, short qs, unsigned year, eCalWeekStart ws);
// Whether the table's answer 0 is certain for the pair: the rules that fall
// on weekdays (weekly, every other week) are told exactly by their weekday
// masks and parities; the other forms are judged by rules of thumb.
bool NBRulesTableIsExact(st_cyc_time a, st_cyc_time b);

// The dates on which entries take place, through the recurrence dates and
// the bounds index of the table (which may be null: no holes are known then).
class NBConflictDates {
public:
    NBConflictDates(NBCycTable* table, eCalWeekStart ws, short qs, un_date_time today);

    // Whether the party takes place on the date.
    bool TakesPlace(const stConflictParty& p, un_date_time date);
    // Whether the two parties take place on one date with times that clash:
    // the first such date into *on (may be null).
    bool Conflict(const stConflictParty& a, const stConflictParty& b, un_date_time* on = nullptr);
    // The first and last date the party may take place on; false when there
    // is none.
    bool Span(const stConflictParty& p, uint32_t* first, uint32_t* last) const;

private:
    // The first date on or after dayNumber on which the party's rule falls
    // (a multi-day entry: that date); -1 when none does before the end of
    // time.
    long nextRuleDay(const stConflictParty& p, long dayNumber) const;
    // Not a hole of the party's slot.
    bool validOn(const stConflictParty& p, un_date_time date);

    NBCycTable* table_;
    eCalWeekStart ws_;
    short qs_;
    un_date_time today_;
};
