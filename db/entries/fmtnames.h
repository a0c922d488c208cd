// What the formatting units share: the name tables and the user's conventions
// as the database's listener gives them. Internal to the engine.
#pragma once
#include <cstddef>

#include "db/database/db.h"
#include "db/database/listener.h"

namespace cvfmt {

// Month abbreviations, 1 to 12; null for any other number.
inline const char* MonthAbbrev(unsigned month) {
    static const char* const kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 1 && month <= 12 ? kNames[month - 1] : nullptr;
}

// Weekday names, 0 Sunday to 6 Saturday; null for any other number.
inline const char* WeekdayName(unsigned weekday0) {
    static const char* const kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
    return weekday0 <= 6 ? kNames[weekday0] : nullptr;
}

// The listener of a database, or null.
inline CVDBListener* ListenerOf(NBDatabase* db) { return db ? db->GetListener() : nullptr; }

// Dates show the month before the day: always without a listener.
inline bool MonthFirst(NBDatabase* db) {
    CVDBListener* l = ListenerOf(db);
    return !l || l->IsMonthBeforeDay() != 0;
}

// The first day of the week: Sunday without a listener.
inline eCalWeekStart WeekStart(NBDatabase* db) {
    CVDBListener* l = ListenerOf(db);
    return l ? l->GetWeekStart() : eWeekStartSunday;
}

// snprintf into buf (size bytes), for the texts whose length the formats
// bound: cut, never overrun.
void Printf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Copies text into buf (length bytes), cut to length - 1 characters; nothing
// when length < 1.
void CopyCut(char* buf, const char* text, int length);

} // namespace cvfmt
