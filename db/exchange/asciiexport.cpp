/*
 * Turns the entries of an access set into comma-separated text, one record per entry. The set
 * export reads each entry into one reused entry object, filters it if asked, and passes it to the
 * single-entry export. That one copies the fixed part into a Source, asks fieldText for the text
 * of each mapped cell from left to right, and writes the assembled record at once. The date, time,
 * interval and amount formatters share one output size, so their callers must supply that much
 * room. The start-date column can change what later columns of the same record see.
 */
#include "db/exchange/asciiexport.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/whocatmgr.h"
#include "db/entries/dispfail.h"
#include "db/entries/entry.h"
#include "db/entries/entrydisplay.h"
#include "db/entries/format.h"
#include "db/entries/labellist.h"
#include "db/entries/phone.h"
#include "db/exchange/asciifields.h"
#include "db/exchange/asciiwrite.h"
#include "db/storage/lebytes.h"
#include "db/views/access.h"
#include "db/views/collectors.h"
#include "os/cvfeedback.h"
#include "os/cvfile.h"

namespace {

constexpr int kText = 41; // the buffer of a formatted field

// What building one record needs: the entry's parts (the fixed part a copy
// of the export's own) and the export's arguments.
struct Source {
    NBDatabase* db;
    NBAccessMgr* access;
    int globalOnly;
    // Must stay a copy: the start-date column writes a new start into it, and doing that in the
    // entry's own bytes would change the caller's entry.
    unsigned char fixed[entryform::kFixedBytes];
    const unsigned char* display; // null when the entry has no display part
    const char* fullText;         // null without one
    short type;

    uint16_t u16(unsigned at) const { return nble::U16(fixed + at); }
    uint32_t u32(unsigned at) const { return nble::U32(fixed + at); }
    un_date_time date(unsigned at) const { return un_date_time(u32(at)); }
};

// Copies the four bit strings from their fixed places in the display part and lets the
// who/category manager turn them into at most 15 characters. The "..." of a shortened list is cut
// off, so "Smith, Jon..." is exported as "Smith, Jon".
void whoCatText(const Source& s, unsigned short what, std::string& out) {
    if (!s.display) return;
    stWcShownBits shown;
    shown.owner = short(s.u16(52) >> entryaccess::kOwnerShift);
    shown.entryType = s.type;
    std::memcpy(&shown.who, s.display + 14, sizeof shown.who);
    std::memcpy(&shown.cat, s.display + 120, sizeof shown.cat);
    std::memcpy(shown.mailNames, s.display + 248, sizeof shown.mailNames);
    std::memcpy(shown.mailGroups, s.display + 338, sizeof shown.mailGroups);
    char text[16] = {};
    s.db->GetWhoCatMgr().Which_to_display(what, shown, text, short(sizeof text), s.access);
    text[sizeof text - 1] = 0;
    size_t n = std::strlen(text);
    if (n >= 3 && std::memcmp(text + n - 3, "...", 3) == 0) n -= 3;
    out.assign(text, n);
}

void storedText(const char* field, unsigned width, std::string& out) {
    out.assign(field, EntryTextLength(field, width));
}

// The text of the field of `code`; false when the entry has no such field.
bool fieldText(Source& s, short code, std::string& out) {
    // Clearing first lets the early returns below mean "the field exists but is empty".
    out.clear();
    char buf[kText] = {};
    const unsigned char* d = s.display;
    if (const asciifield::TextField* f = asciifield::FindTextField(code)) {
        if (!d) return true;
        const char* field = reinterpret_cast<const char*>(d + f->offset);
        // An unset name is stored as a four-byte marker, which must not reach the file. The import
        // turns an empty name back into the marker.
        if (f->kind == asciifield::eName && std::memcmp(field, entryform::kEmptyName, 4) == 0) return true;
        storedText(field, f->width, out);
        return true;
    }
    if (const int at = asciifield::PhoneOffset(code); at >= 0) {
        if (!d) return true;
        NBPhoneNumber phone;
        phone.Load(d + at);
        char text[NBPhoneNumber::kFormatBuffer] = {};
        phone.Format(text, 0, NBPhoneNumber::kFormatNumber);
        out = text;
        return true;
    }
    const unsigned short global = s.globalOnly ? CVWhoCatMgr::kShowFiltered : 0;
    switch (code) {
    case 1: out = asciifield::TypeName(s.type); return true;
    case 2: {
        un_date_time when = s.date(22);
        // Bit 0 of the length gives its unit, minutes when set and days when clear; the other bits
        // are the count. So 121 is 60 minutes and 6 is 3 days.
        const uint16_t length = s.u16(54);
        if (s.type == eEntryMessage) {
            when = s.date(32);
        } else if (s.type == eEntrySchedule && !(length & 1) && (length >> 1) != 0) {
            // A multi-day entry shows its first day; the columns after this
            // one see it as the start.
            when = s.date(76);
            un_date_time start = s.date(22);
            start.SetDateOf(when);
            nble::Put32(s.fixed + 22, start.value);
        }
        CVDBAsciiExport::AsciiFormatDate(&when, buf, s.db);
        break;
    }
    case 3: CVDBAsciiExport::AsciiFormatTime(short(s.date(28).Minute()), buf, s.db); break;
    // The low two bits are the unit and the upper 14 the count: 29 is count 7, unit 1, written
    // "007w".
    case 4: CVDBAsciiExport::AsciiFormatInterval(short(s.u16(26) >> 2), short(s.u16(26) & 3), buf); break;
    case 5: CVDBAsciiExport::AsciiFormatTime(short(s.date(22).Minute()), buf, s.db); break;
    case 6: {
        const uint16_t length = s.u16(54);
        // A count of zero, as in an untimed one-day entry, leaves the end column empty.
        if ((length >> 1) == 0) break;
        const un_date_time start = s.date(22);
        if (length & 1) {
            // Start 540 (09:00) with length 121 gives minute 600, "10:00". A sum above 1440 comes
            // out empty, since AsciiFormatTime refuses it.
            CVDBAsciiExport::AsciiFormatTime(short(start.Minute() + (length >> 1)), buf, s.db);
        } else {
            un_date_time end = start;
            // The end day is the start plus the count of days, so a start of 03/07 with length 6
            // ends on 03/10. After a start-date column has run, the count is taken from the first
            // day.
            CVDate::DateFwrd(&end, long(length >> 1), 'D');
            CVDBAsciiExport::AsciiFormatDate(&end, buf, s.db);
        }
        break;
    }
    case 7: {
        const un_date_time done = s.date(54);
        CVDBAsciiExport::AsciiFormatDate(&done, buf, s.db);
        break;
    }
    case 8: FormatPriority(short(s.fixed[58]), buf); break;
    case 9:
        // Tasks hold tenths of a minute, phone calls whole minutes; the factor 10 brings both to
        // tenths, so a 15-minute call is passed as 150.
        if (s.type == eEntryTask)
            FormatElapsedTime(s.db, buf, s.date(60), int32_t(s.u32(64)), int32_t(s.u32(68)),
                              (s.fixed[50] & entryflag::kElapsed) ? 1 : 0, 1, 40);
        else if (s.type == eEntryPhoneCall)
            FormatElapsedTime(s.db, buf, s.date(22), int32_t(s.u32(54) * 10u), 0, 1, 1, 40);
        if (strcasecmp(buf, "None") == 0) buf[0] = 0;
        break;
    case 10: {
        const un_date_time at = s.date(60);
        CVDBAsciiExport::AsciiFormatDate(&at, buf, s.db);
        break;
    }
    case 11:
        // Without a work start date the time means nothing, so the column stays empty.
        if (s.date(60).Year() != 0) CVDBAsciiExport::AsciiFormatTime(short(s.date(60).Minute()), buf, s.db);
        break;
    case 49: CVDBAsciiExport::AsciiFormatAmount(long(int32_t(s.u32(54))), buf); break;
    case 50: s.db->GetCallStatus().Format(buf, 40, short(s.u16(62))); break;
    case 51: buf[0] = s.fixed[63] ? 'Y' : 'N'; break;
    case 52:
        if (s.type == eEntryPhoneCall)
            buf[0] = s.fixed[64] ? 'I' : 'O';
        else if (s.type == eEntryExpense)
            s.db->GetExpenseTypes().Format(buf, 40, short(s.fixed[62]));
        else
            return false;
        break;
    case 57:
        // Count and rate belong to an expense only when byte 62 is 1, the same case in which the
        // import multiplies them into the amount.
        if (s.fixed[62] == 1) std::snprintf(buf, sizeof buf, "%u", unsigned(s.u16(58)));
        break;
    case 58:
        if (s.fixed[62] == 1) CVDBAsciiExport::AsciiFormatAmount(long(int16_t(s.u16(60))), buf);
        break;
    case 59: whoCatText(s, CVWhoCatMgr::kShowOwner | global, out); return true;
    case 60: {
        // Unlike the other three lists, the recipients do not follow globalOnly: the filtered form
        // is used unless an access manager is present and its who filter is of kind 4.
        const bool normal = s.access && s.access->WhoFilter().kind == 4;
        whoCatText(s, CVWhoCatMgr::kShowRecipients | (normal ? 0 : CVWhoCatMgr::kShowFiltered), out);
        return true;
    }
    case 61: whoCatText(s, CVWhoCatMgr::kShowAssignees | global, out); return true;
    case 62: whoCatText(s, CVWhoCatMgr::kShowCategories | global, out); return true;
    case asciifield::kFullText:
        if (s.fullText) out.assign(s.fullText, EntryTextLength(s.fullText, entryform::kMaxTextLength));
        return true;
    default: return false;
    }
    buf[kText - 1] = 0;
    out = buf;
    return true;
}

// Whether cell code gives a field for an entry of the type.
bool givesField(short code, short type) {
    // AsciiExportEntry uses this both to find the last field and to build the record, so it has to
    // agree with the codes fieldText can answer. Code 52 has a value for phone calls and expenses
    // only.
    if (!asciifield::IsFieldCode(code)) return false;
    return code != 52 || type == eEntryPhoneCall || type == eEntryExpense;
}

} // namespace

void CVDBAsciiExport::AsciiFormatAmount(long cents, char* out) {
    const bool negative = cents < 0;
    // Negating in unsigned arithmetic keeps even the lowest long in range. For -1205, v is 1205
    // and the text is "-$12.05".
    const unsigned long v = negative ? 0ul - static_cast<unsigned long>(cents) : static_cast<unsigned long>(cents);
    std::snprintf(out, kText, "%s$%lu.%02lu", negative ? "-" : "", v / 100, v % 100);
}

void CVDBAsciiExport::AsciiFormatDate(const un_date_time* date, char* out, NBDatabase* db) {
    out[0] = 0;
    if (!date || date->Year() == 0) return;
    CVDBListener* l = db ? db->GetListener() : nullptr;
    // Month first is also the default without a database or listener, which matches the default
    // the import uses to read dates back.
    const bool monthFirst = !l || l->IsMonthBeforeDay() != 0;
    const unsigned a = monthFirst ? date->Month() : date->Day();
    const unsigned b = monthFirst ? date->Day() : date->Month();
    std::snprintf(out, kText, "%02u/%02u/%02u", a, b, date->Year() % 100);
}

void CVDBAsciiExport::AsciiFormatInterval(short count, short unit, char* out) {
    static const char kUnits[] = "dwmymh";
    // A unit outside 0 to 5 is written as days. fieldText passes 0 to 3 only, because it masks
    // with two bits.
    const char letter = unit >= 0 && unit < 6 ? kUnits[unit] : 'd';
    std::snprintf(out, kText, "%03d%c", int(count), letter);
}

void CVDBAsciiExport::AsciiFormatTime(short minute, char* out, NBDatabase* db) {
    out[0] = 0;
    // Minute 1440, the end of the day, is still accepted.
    if (minute < 0 || minute > 1440) return;
    char text[cvfmt::kTimeBuffer + 8] = {};
    FormatTime(db, minute, text, 0, 1);
    // Keeps the five characters of "09:05" and drops anything after them. The cut comes before the
    // comparisons, so they look at no more than five characters.
    text[5] = 0;
    if (std::strcmp(text, "None") == 0 || std::strcmp(text, "No") == 0) return;
    std::strcpy(out, text);
}

CVError CVDBAsciiExport::asciiWriteField(CVFile* file, const char* text, const char* lineBreak) {
    std::string record;
    asciiwrite::AppendField(record, text ? text : "", text ? std::strlen(text) : 0, lineBreak);
    return asciiwrite::WriteAll(file, record);
}

CVError CVDBAsciiExport::AsciiExportEntry(CVFile* file, NBAccessMgr* access, NBDatabase* db, NBEntry* entry,
                                          int globalOnly, const char* lineBreak, short (*map)[84]) {
    if (!entry || !entry->Fixed() || !map || !db) return 0;
    Source s{};
    s.db = db;
    s.access = access;
    s.globalOnly = globalOnly;
    std::memcpy(s.fixed, entry->Fixed()->Bytes(), sizeof s.fixed);
    s.display = entry->Display() ? entry->Display()->Bytes() : nullptr;
    s.fullText = entry->Info() && entry->Info()->FullText() ? entry->Info()->FullText()->text : nullptr;
    s.type = int16_t(s.u16(20));
    // The type is read as a signed number, so both ends must be tested before it picks a row of
    // the map.
    if (s.type < 0 || s.type >= asciifield::kTypes) return 0;
    const short* row = map[s.type];
    // A first pass finds the last cell that gives a field. With fields in cells 0, 1 and 4 the
    // record has five fields, cells 2 and 3 empty; cells after 4 add nothing.
    int last = -1;
    for (int c = 0; c < asciifield::kCells; ++c)
        if (givesField(row[c], s.type)) last = c;
    if (last < 0) return 0;

    std::string record, text;
    for (int c = 0; c <= last; ++c) {
        // The string is reused from cell to cell, so it must be cleared when this cell has no
        // field, or the previous text would be written again.
        if (!givesField(row[c], s.type) || !fieldText(s, row[c], text)) text.clear();
        asciiwrite::AppendField(record, text.data(), text.size(), lineBreak);
    }
    record.pop_back(); // the comma after the last field
    if (lineBreak) record += lineBreak;
    return asciiwrite::WriteAll(file, record);
}

CVError CVDBAsciiExport::AsciiExport(CVFile* file, NBAccessMgr* access, NBDatabase* db, int globalOnly,
                                     const char* lineBreak, short (*map)[84], CVTaskFeedbackProtocol* feedback) {
    // A refusal returns before the file's flush flag is touched and without calling Finish.
    if (feedback)
        if (short rc = feedback->Start()) return rc;
    CVError result = 0;
    int deferred = 0;
    // The earlier flag is kept in deferred and put back after the loop; every way out of the loop
    // passes through that restoration.
    file->SetFlushFlag(1, &deferred);
    {
        std::unique_ptr<GlobalCollector> collector;
        if (globalOnly) {
            collector = std::make_unique<GlobalCollector>(2, 0, 0, access, db, nullptr);
            if (collector->Status() != 0) result = cverr::kNoMemory;
        }
        auto entry = std::make_unique<NBEntry>(db, entryread::kEdit, 0);
        if (!result && entry->Status() != 0) result = cverr::kNoMemory;
        long total = access->NumInAccess(), count = 0;
        // An earlier failure starts the loop at -1, so no entry is read and the clean-up below
        // still runs.
        for (int32_t r = result ? -1 : access->GetNext(1); r != -1; r = access->GetNext(0)) {
            bool skip = entry->Read(r, entryread::kEdit, eEntryNoLock, 0, 1) != 0;
            if (!skip && collector) {
                DisplayFailures failures;
                skip = !collector->DoesEntryQualify(entry.get(), failures);
            }
            if (skip) {
                // Entries that cannot be read or do not qualify leave the total, so that the
                // progress shown counts written records only.
                --total;
                continue;
            }
            if ((result = AsciiExportEntry(file, access, db, entry.get(), globalOnly, lineBreak, map)) != 0) break;
            ++count;
            // A cancel leaves result at 0: the records written so far stand as a normal export.
            if (feedback && feedback->Cycle(count, total)) break;
        }
    }
    file->SetFlushFlag(deferred, nullptr);
    // The flush is tried even after a failed write, but the first error is the one returned.
    if (file->FlushFile() != 0 && result == 0) result = cverr::kWriteError;
    if (feedback) feedback->Finish();
    return result;
}
