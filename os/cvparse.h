// The parser of what a user types into an edit field: integers, priorities,
// money amounts, times of day, dates (keywords, weekday and month names,
// relative forms), durations and reminder lead times. The words understood are
// English, in any case.
#pragma once
#include <cstdint>

#include "os/cvdate.h"

// How amounts of money are written.
struct stCurrencyFormat {
    char symbol[5] = {'$', 0, 0, 0, 0}; // up to four characters and a terminator
    char decimal = '.';                 // the decimal separator
    int16_t positivePattern = 0;        // 0..3
    int16_t negativePattern = 0;        // 0..10
    int16_t decimals = 2;
};

// A relative amount: a duration, a lead time or a move of a date.
struct ST_TIME_RETURN_VAL {
    char unit = 0;      // 'M' minutes (months for lead times), 'H', 'D', 'W', 'Y'
    char sign = 0;      // 0 none, 1 minus, 2 plus
    int32_t amount = 0; // negative when the sign was minus
};

class CVParser {
public:
    // What an edit field holds.
    enum eEditType : int16_t {
        eEditInteger = 0,
        eEditTimeAmount = 2,  // a duration, in tenths of a minute
        eEditTime = 3,        // a time of day, or an amount of time from one
        eEditDate = 4,
        eEditLeadDays = 5,    // a lead time in days, weeks, months or years
        eEditDuration = 7,    // a duration that may be in months, a time or a date
        eEditMoney = 8,
        eEditLeadMinutes = 9, // a lead time in minutes or hours
    };

    // What was recognised.
    enum eParseResult : int16_t {
        eResultNone = 0,
        eResultDate = 1,
        eResultMoney = 3,
        eResultInteger = 4,
        eResultRelative = 5,
        eResultTime = 6,
        eResultNothing = 7, // "No", "None" or an empty text
    };

    // Flags of ParseField.
    static constexpr unsigned short kAllowNone = 0x0001;
    static constexpr unsigned short kAllowLast = 0x0002;

    // Longest text of a field: 19 characters; a longer run of one kind of
    // character is refused.
    static constexpr int kFieldLength = 20;
    static constexpr int kMaxFields = 5;

    // The functions returning short give 0 on success, -1 when the text is not
    // valid (also when a number does not fit its field) and 111 when memory
    // runs out.

    // Parses `text` as an edit field of `kind`. The out value by result: 1 an
    // un_date_time, 3 and 4 an int32_t, 5 an ST_TIME_RETURN_VAL, 6 an int16_t
    // minute of the day; `out` must have room for whichever the kind can give.
    // For dates `out` also holds the date a signed relative amount moves from.
    // monthFirst 1 reads numeric dates as month then day; `flag` keeps a bare
    // hour from 1 to 6 in the morning.
    static short ParseField(eParseResult* result, unsigned short flags, void* out, short last,
                            const char* text, eEditType kind, const stCurrencyFormat* fmt,
                            eCalWeekStart start, int flag, int monthFirst);

    static short ParseInt(const char* text, long* out);
    static short ParseIntPlusLast(const char* text, short last, long* out);
    // Amounts in thousandths, with '.' as the decimal point.
    static short ParseReal(const char* text, int flags, long* out);
    static short ParseCurrency(const char* text, int allowNone, long* out,
                               const stCurrencyFormat* fmt);
    static short ParseRealTI(ST_TIME_RETURN_VAL* out, const char* text);
    static short ParseIntTI(const char* text, ST_TIME_RETURN_VAL* out);
    static short ParseHoursMinTI(const char* text, ST_TIME_RETURN_VAL* out);
    static short ParseDate(eParseResult* result, int keepNoDate, un_date_time* date,
                           const char* text, eCalWeekStart start, int monthFirst);
    static short ParseTime(eParseResult* result, int negate, short* minute, short base,
                           const char* text, int flag);
    // 0 high .. 100 low, 255 none; -1 when not a priority.
    static short ParsePriority(short* out, const char* text, int allowZeroSecond);
};
