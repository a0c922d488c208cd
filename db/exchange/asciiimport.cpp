/*
 * Reads comma-separated records, builds a new entry from each and saves it, while bad records go
 * to a log. For each record, asciiReadEntry splits the text in place, applyRule stores each field
 * as the map's row says, and checkType and checkCommon then test the fields together. A failure
 * leaves its kind and field in the object, and asciiReportError writes them with the record's own
 * bytes to the log. The record's start, end and successor in the file are shared between reader
 * and log, so a record must be read before it is reported.
 */
#include "db/exchange/asciiimport.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/entries/entrycheck.h"
#include "db/entries/entrydisplay.h"
#include "db/entries/labellist.h"
#include "db/entries/phone.h"
#include "db/exchange/asciifields.h"
#include "db/exchange/asciiwrite.h"
#include "db/storage/lebytes.h"
#include "os/cvfeedback.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"
#include "os/cvparse.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kcodepage.h"

namespace {

constexpr const char* kCaption = "Corvane Organizer";
// Indexed by the error kind, so the order must follow that of the kinds; the first is never shown.
constexpr const char* kMessages[7] = {"",
                                      "Entry type missing.",
                                      "Required value missing or empty",
                                      "Value out of range",
                                      "Syntax error",
                                      "Can't find match for value",
                                      "Invalid file format or garbage in file."};
constexpr const char* kTerminated = "ASCII Import will be terminated.";
// Counts the terminating NUL, so a report holds at most 499 characters before its line ending.
constexpr unsigned kReportBytes = 500;
constexpr unsigned kPiece = 65534; // the log's copy of a record goes in pieces of this size

bool equalNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // Going through unsigned char keeps bytes above 127 from turning into negative values.
        const unsigned char x = kernel::AnsiUpperChar(static_cast<unsigned char>(*a));
        const unsigned char y = kernel::AnsiUpperChar(static_cast<unsigned char>(*b));
        if (x != y) return false;
        if (!x) return true;
    }
}

bool prefixNoCase(const char* text, const char* prefix) {
    // A text shorter than the prefix stops at its own NUL, which differs from the prefix's
    // character, so nothing past it is read.
    for (; *prefix; ++text, ++prefix)
        if (kernel::AnsiUpperChar(static_cast<unsigned char>(*text)) !=
            kernel::AnsiUpperChar(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

void putText(unsigned char* field, unsigned width, const char* text) {
    EntrySetText(reinterpret_cast<char*>(field), width, text);
}

// Whether a date text names its year: three groups of digits, or two beside
// a month name.
bool namesYear(const char* text) {
    // "3/7/95" has three groups and "7 March 95" two beside letters, so both name a year; "March
    // 7" does not. "10:30 pm" would pass as well, which is why the end column asks this only after
    // the text has failed as a time.
    int groups = 0;
    bool letters = false, inDigits = false;
    for (const char* p = text; *p; ++p) {
        const bool digit = *p >= '0' && *p <= '9';
        if (digit && !inDigits) ++groups;
        inDigits = digit;
        if (kernel::IsAnsiAlpha(static_cast<unsigned char>(*p))) letters = true;
    }
    return groups >= 3 || (letters && groups >= 2);
}

long dayNumber(un_date_time d) { return CVDate::DayNumber(d); }

} // namespace

// What one record's rules work on.
struct CVDBAsciiImport::Work {
    NBDatabase* db;
    NBEntry* entry;
    // The type the entry is stored as. The task variant becomes a plain task here, although its
    // fields are still taken from its own map row.
    short type;
    short row;
    char areaCode[5];
    // This and the next two point into the entry's own buffers and are taken anew after every
    // InitializeForAdd.
    unsigned char* fixed;
    unsigned char* display;
    char* fullText;
    // The end is not stored as such. It waits here until all columns are in, because the start it
    // is measured from may come in a later column.
    un_date_time end;
    bool ownerGiven;
    bool elapsedGiven;
    // In tenths of a minute; checkType needs it together with the work start.
    long elapsed;

    stEntryFixedInfo& f() { return *entry->Fixed(); }
};

CVDBAsciiImport::~CVDBAsciiImport() = default;

// ---------------------------------------------------------------------------
// Reading records

short CVDBAsciiImport::asciiReadEntry(CVFile* file) {
    // Returns 0 with a record split into fields, else -1. The caller tells two cases apart by the
    // error kind: garbage is a record that can be logged and passed over, while no error means the
    // end of the file or a failed read.
    errorKind_ = eNoError;
    fieldCount_ = 0;
    std::memset(fieldStarts_, 0, sizeof fieldStarts_);
    recordLines_ = 0;
    int64_t start = 0;
    auto readFailed = [&] {
        if (db_) CVDBAlert(db_->GetErrorMgr(), cvdbstr::kExportUnreadable, kernel::kMbIconExclamation | kernel::kMbOk);
        return short(-1);
    };
    if (!lineBuffer_ || file->Seek(0, 1, &start) != 0) return readFailed();
    recordStart_ = start;
    unsigned short got = 0;
    if (file->Read(lineBuffer_.get(), kMaxRecord, &got) != 0) return readFailed();
    if (got == 0) return -1;
    char* b = lineBuffer_.get();
    // got can equal kMaxRecord, so the buffer needs at least one byte beyond that for this NUL.
    b[got] = 0;

    // State 0 is before a field, 1 inside an unquoted field, 2 inside quotes, 3 after a closing
    // quote, and 4 the end of the record. Delimiters are overwritten with NUL, so that each field
    // start becomes an ordinary string.
    int state = 0;
    unsigned i = 0;
    auto startField = [&](unsigned at) {
        // Fields beyond kMaxFields are still scanned, so that the record's end is found, but they
        // are not kept.
        if (fieldCount_ < kMaxFields) fieldStarts_[fieldCount_] = uint16_t(at);
        if (fieldCount_ < kMaxFields) ++fieldCount_;
    };
    for (; i < got && state != 4; ++i) {
        const char c = b[i];
        if (c == '\n') ++recordLines_;
        switch (state) {
        case 0:
            if (c == '\t' || c == ' ') break;
            if (c == '\r' || c == '\n') {
                state = 4;
            } else if (c == '"') {
                startField(i + 1);
                state = 2;
            } else if (c == ',') {
                // An empty field starts at its own comma, which has just become a NUL. The text
                // a,,b gives "a", "" and "b", while a comma right before the line break adds no
                // further field.
                b[i] = 0;
                startField(i);
            } else {
                startField(i);
                state = 1;
            }
            break;
        case 1:
            if (c == '\r' || c == '\n') {
                state = 4;
            } else if (c == ',') {
                b[i] = 0;
                state = 0;
            } else if (c == '"') {
                // The offset is relative to the record's start; copyToNextRecord adds that start
                // again to find the place in the file.
                garbageAt_ = int64_t(i);
                errorKind_ = eGarbage;
                return -1;
            }
            break;
        case 2:
            // Commas and line breaks inside quotes are part of the text, which is how a field of
            // several lines stays within one record. Only the next quote ends it.
            if (c == '"') {
                b[i] = 0;
                state = 3;
            }
            break;
        case 3:
            if (c == '\t' || c == ' ') break;
            if (c == '\r' || c == '\n') {
                state = 4;
            } else if (c == ',') {
                state = 0;
            } else if (c == '"') {
                // A new quote opens the next field even without a comma, so "a" "b" reads as two
                // fields.
                startField(i + 1);
                state = 2;
            } else {
                garbageAt_ = int64_t(i);
                errorKind_ = eGarbage;
                return -1;
            }
            break;
        }
        if (state == 4) {
            // The end is the first byte of the line break, so a copy in the log stops before it;
            // the NUL closes an unquoted last field. For a,b followed by CR and LF at position 0,
            // the end is 3 and the next record starts at 5.
            recordEnd_ = recordStart_ + int64_t(i);
            b[i] = 0;
            // Every CR and LF right after the record's end belongs to it.
            while (i + 1 < got && (b[i + 1] == '\r' || b[i + 1] == '\n')) {
                // Blank lines after the record are swallowed here as well and must be counted, or
                // the line numbers of later messages would lag behind.
                if (b[i + 1] == '\n') ++recordLines_;
                b[++i] = 0;
            }
        }
    }
    if (state != 4 && i >= kMaxRecord) {
        // The record goes on past the buffer: its fields so far are used,
        // the rest is passed over.
        b[kMaxRecord] = 0;
        // Whether the buffer ended inside quotes has to be handed on: a line break there is still
        // text and not the record's end.
        return skipLongRecord(file, state == 2, recordStart_ + int64_t(i));
    }
    // The file ended without a line break, so its last byte closes the record.
    if (state != 4) recordEnd_ = recordStart_ + int64_t(i);
    nextRecord_ = recordStart_ + int64_t(i);
    // The read usually took in part of the records that follow, so the position is set back to the
    // next one.
    if (file->Seek(nextRecord_, 0, nullptr) != 0) return readFailed();
    return 0;
}

short CVDBAsciiImport::skipLongRecord(CVFile* file, bool inQuotes, int64_t from) {
    // Looks for the record's end in small pieces from where the buffer stopped, without storing
    // fields. Each quote flips inQuotes, and the first line break outside quotes is the end.
    char piece[4096];
    int64_t pos = from;
    bool ended = false;
    for (;;) {
        uint32_t got = 0;
        if (file->ReadAt(pos, piece, sizeof piece, &got) != 0) {
            if (db_) CVDBAlert(db_->GetErrorMgr(), cvdbstr::kExportUnreadable, kernel::kMbIconExclamation | kernel::kMbOk);
            return -1;
        }
        if (got == 0) break;
        uint32_t k = 0;
        for (; k < got; ++k) {
            const char c = piece[k];
            if (ended) {
                // Once the record has ended, further CR and LF bytes still belong to it. The first
                // other byte opens the next record and leaves k below got, which ends the outer
                // loop with pos on that byte.
                if (c != '\r' && c != '\n') break;
                if (c == '\n') ++recordLines_;
                continue;
            }
            if (c == '"') inQuotes = !inQuotes;
            if (c == '\n') ++recordLines_;
            if (!inQuotes && (c == '\r' || c == '\n')) {
                ended = true;
                recordEnd_ = pos + int64_t(k);
            }
        }
        pos += int64_t(k);
        if (k < got) break;
    }
    // No line break before the end of the file: the record runs to the last byte.
    if (!ended) recordEnd_ = pos;
    nextRecord_ = pos;
    if (file->Seek(pos, 0, nullptr) != 0) return -1;
    return 0;
}

long CVDBAsciiImport::asciiNumLines(CVFile* file) {
    int64_t pos = 0;
    // Counts line feeds from the current position to the end, as the total for the progress
    // display, and then puts the position back, because the import starts from there. A failed
    // seek gives 0; a failed read ends the count early.
    if (!file || file->Seek(0, 1, &pos) != 0) return 0;
    long lines = 0;
    std::vector<char> buf(65536);
    for (int64_t at = pos;;) {
        uint32_t got = 0;
        if (file->ReadAt(at, buf.data(), uint32_t(buf.size()), &got) != 0 || got == 0) break;
        for (uint32_t k = 0; k < got; ++k) lines += buf[k] == '\n';
        at += got;
    }
    if (file->Seek(pos, 0, nullptr) != 0) return 0;
    return lines;
}

// ---------------------------------------------------------------------------
// The error log

short CVDBAsciiImport::copyRange(CVFile* log, CVFile* file, int64_t from, int64_t to) {
    std::vector<char> buf(kPiece);
    for (int64_t at = from; at < to;) {
        const uint32_t want = uint32_t(to - at < int64_t(kPiece) ? to - at : int64_t(kPiece));
        uint32_t got = 0;
        // A short read is a failure too: the range was measured from the file, so all of its bytes
        // are expected.
        if (file->ReadAt(at, buf.data(), want, &got) != 0 || got != want) return -1;
        if (asciiwrite::WriteAll(log, buf.data(), got) != 0) return -1;
        at += got;
    }
    return 0;
}

// A record whose end the reader did not find (a garbage byte): the log gets
// its bytes up to the line break before the next line that opens a record
// with a quote (a line feed, a quote, then neither a comma-quote pair, which
// continues a multi-line field, nor the end), and the import goes on there.
// Without such a line the record is taken to end with its line, and the
// import goes on at the next one.
short CVDBAsciiImport::copyToNextRecord(CVFile* log, CVFile* file) {
    const int64_t errorPos = recordStart_ + garbageAt_;
    // lineEnd is the first line feed from the bad byte on and serves as the fallback. quoted is
    // the quote that opens the next record, once one is found.
    int64_t lineEnd = -1, quoted = -1;
    std::vector<char> buf(65536);
    int64_t at = errorPos;
    // The scan keeps what it needs of the bytes before a piece: whether a
    // line feed was the last byte and a quote after it still to be judged.
    enum { eNone, eAfterLf, eAfterQuote, eAfterComma } scan = eNone;
    int64_t lf = -1, quote = -1;
    for (bool done = false; !done;) {
        uint32_t got = 0;
        if (file->ReadAt(at, buf.data(), uint32_t(buf.size()), &got) != 0) return -1;
        if (got == 0) break;
        for (uint32_t k = 0; k < got && !done; ++k) {
            const char c = buf[k];
            const int64_t p = at + int64_t(k);
            if (c == '\n' && lineEnd < 0) lineEnd = p;
            switch (scan) {
            case eNone:
                // A quote counts only directly after a line feed, so lf is kept up to date as the
                // line break that precedes it.
                if (c == '\n') scan = eAfterLf, lf = p;
                break;
            case eAfterLf:
                if (c == '"')
                    scan = eAfterQuote, quote = p;
                else if (c != '\n')
                    scan = eNone;
                else
                    lf = p;
                break;
            case eAfterQuote:
                if (c == ' ' || c == '\t') break;
                if (c == ',') {
                    scan = eAfterComma;
                } else {
                    // Other text follows the quote, as in a line starting "Task", so the quote
                    // opened a record.
                    quoted = quote;
                    done = true;
                }
                break;
            case eAfterComma:
                if (c == ' ' || c == '\t') break;
                // A line starting with quote, comma, quote is the tail of a field of several
                // lines, followed by the next field. Anything else after the comma is taken as a
                // new record.
                if (c == '"') {
                    scan = eNone; // a field of the same record goes on
                } else {
                    quoted = quote;
                    done = true;
                }
                break;
            }
            if (c == '\n' && scan == eNone) scan = eAfterLf, lf = p;
        }
        at += got;
    }
    if (quoted < 0 && scan == eAfterQuote) quoted = quote; // a quote at the very end opens a record
    int64_t copyEnd, resume;
    if (quoted >= 0) {
        // The copy ends at the line feed before the quote and reading resumes on the quote itself.
        // Failing that, one line is given up; without any line feed, all the rest of the file is.
        copyEnd = lf;
        resume = quoted;
    } else if (lineEnd >= 0) {
        copyEnd = lineEnd;
        resume = lineEnd + 1;
    } else {
        copyEnd = at;
        resume = at;
    }
    // The copy leaves out the line break itself (a CR before the LF too).
    int64_t cut = copyEnd;
    // The test keeps the look at the byte before the cut from reaching in front of the record.
    if (cut > recordStart_) {
        char last = 0;
        uint32_t got = 0;
        if (file->ReadAt(cut - 1, &last, 1, &got) == 0 && got == 1 && last == '\r') --cut;
    }
    if (copyRange(log, file, recordStart_, cut) != 0) return -1;
    // The lines the record took.
    recordLines_ = 0;
    // The reader stopped counting at the bad byte, so the lines are counted again from the
    // record's start to the resume point. A failed read merely ends the count; the record is
    // already in the log.
    for (int64_t p = recordStart_; p < resume;) {
        uint32_t got = 0;
        const uint32_t want = uint32_t(resume - p < int64_t(buf.size()) ? resume - p : int64_t(buf.size()));
        if (file->ReadAt(p, buf.data(), want, &got) != 0 || got == 0) break;
        for (uint32_t k = 0; k < got; ++k) recordLines_ += buf[k] == '\n';
        p += got;
    }
    nextRecord_ = resume;
    return file->Seek(resume, 0, nullptr) == 0 ? 0 : -1;
}

short CVDBAsciiImport::asciiReportError(CVFile* log, CVFile* file, long line, short entryType,
                                        const CVFieldNamer* namer) {
    // With a log, writes the message and the record's bytes and leaves the file at the next
    // record. Without one, shows the message and returns -1, which ends the import.
    std::string text = log ? "\r\n" : "";
    // Any kind outside 1 to 6 is reported as garbage, which keeps the index inside the message
    // table.
    const int kind = errorKind_ >= 1 && errorKind_ <= 6 ? int(errorKind_) : int(eGarbage);
    text += "Line " + std::to_string(line + 1) + ": " + kMessages[kind];
    // A missing type and garbage belong to no single field, so no field name is added for them.
    if (kind >= eValueMissing && kind <= eNoMatch) {
        text += " in field ";
        char name[kReportBytes] = {};
        const size_t left = kReportBytes - 1 - text.size();
        // When the type is not known, -1, the namer is asked with type 0.
        if (namer) namer->NameField(entryType < 0 ? 0 : entryType, errorField_, name, short(left));
        name[left < sizeof name ? left : sizeof name - 1] = 0;
        text += name;
    }
    if (text.size() > kReportBytes - 1) text.resize(kReportBytes - 1);
    if (!log) {
        text += "\n\n";
        text += kTerminated;
        CVDBAlertText(db_ ? db_->GetErrorMgr() : nullptr, text.c_str(), kCaption,
                      kernel::kMbIconExclamation | kernel::kMbOk);
        return -1;
    }
    text += "\r\n";
    if (asciiwrite::WriteAll(log, text) != 0) return -1;
    // When the reader stops at a bad byte it does not set nextRecord_, which then still holds the
    // end of the record before, no further than this one's start. That tells it from garbage found
    // after a complete read, where the end is known.
    if (errorKind_ == eGarbage && nextRecord_ <= recordStart_) return copyToNextRecord(log, file);
    // The record's end is known: its bytes up to its line break.
    if (copyRange(log, file, recordStart_, recordEnd_) != 0) return -1;
    return file->Seek(nextRecord_, 0, nullptr) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Field parsers

short CVDBAsciiImport::AsciiParseDate(const char* text, un_date_time* date, eCalWeekStart start, int monthFirst) {
    CVParser::eParseResult result = CVParser::eResultNone;
    // Parsing works on a copy, so the caller's date is unchanged on failure.
    un_date_time d = *date;
    if (CVParser::ParseDate(&result, 1, &d, text, start, monthFirst) != 0 ||
        (result != CVParser::eResultDate && result != CVParser::eResultNothing))
        return fail(errorField_, eSyntax);
    // An empty text clears the date, giving year 0, but keeps the time the caller already had.
    // Callers that need a date test the year themselves.
    if (result == CVParser::eResultNothing) d = un_date_time(date->Minute());
    *date = d;
    return 0;
}

short CVDBAsciiImport::AsciiParseTime(const char* text, short* minute, int use24Hour) {
    CVParser::eParseResult result = CVParser::eResultNone;
    // An empty text is no error and gives kNoTime; a column that must have a time checks for it.
    short m = short(un_date_time::kNoTime);
    if (CVParser::ParseTime(&result, 0, &m, 0, text, use24Hour ? 1 : 0) != 0 ||
        (result != CVParser::eResultTime && result != CVParser::eResultNothing))
        return fail(errorField_, eSyntax);
    *minute = result == CVParser::eResultNothing ? short(un_date_time::kNoTime) : m;
    return 0;
}

short CVDBAsciiImport::AsciiParseAmount(const char* text, long* cents, const stCurrencyFormat* format) {
    // A minus in front is the export's form of a negative amount; the
    // parser reads thousandths.
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    // The sign is taken off first and put back after rounding, so "-$12.05" can be read by a
    // parser that sees only "$12.05".
    const bool negative = *p == '-';
    if (negative) ++p;
    long v = 0;
    const stCurrencyFormat plain; // the export writes "$12.05" whatever the database's format
    // The database's own format is tried first and the plain one second, so that exported files
    // can be read under any currency setting.
    if (CVParser::ParseCurrency(p, 1, &v, format) != 0 && CVParser::ParseCurrency(p, 1, &v, &plain) != 0)
        return fail(errorField_, eSyntax);
    // A negative result behind a stripped minus would mean two signs, so it is refused.
    if (v < 0 && negative) return fail(errorField_, eSyntax);
    // Rounds thousandths to cents, halves away from zero: 12050 becomes 1205 and 12345 becomes
    // 1235.
    v = (v + (v < 0 ? -5 : 5)) / 10;
    *cents = negative ? -v : v;
    return 0;
}

short CVDBAsciiImport::AsciiParseElapsedTime(const char* text, long* tenths) {
    *tenths = 0;
    // An empty column means no elapsed time and is not an error.
    if (!*text) return 0;
    ST_TIME_RETURN_VAL v;
    if (CVParser::ParseRealTI(&v, text) != 0) return fail(errorField_, eSyntax);
    *tenths = long(v.amount);
    return 0;
}

short CVDBAsciiImport::AsciiParseType(const char* text, short* type) {
    // Accepts a few names besides those the export writes. "Task" gives type 1, and so does an
    // empty text, through the empty name at 2. Type 2 is never returned, so records of that row
    // are read only when the caller passes it as entryType.
    if (equalNoCase(text, "People")) return *type = 3, 0;
    if (equalNoCase(text, "EMail")) return *type = 5, 0;
    if (prefixNoCase(text, "Sched")) return *type = 0, 0;
    static const char* const kNames[8] = {"Schedule", "Task", "", "Address", "Note", "Message", "Phone Call", "Expense"};
    for (short t = 0; t < 8; ++t)
        if (equalNoCase(text, kNames[t])) return *type = (t == 2 ? 1 : t), 0;
    errorKind_ = eSyntax;
    return -1;
}

short CVDBAsciiImport::AsciiParseWhoCat(const char* text, short kindMask, short* item, unsigned short* kind,
                                        NBDatabase* db) {
    unsigned short found = 0;
    CVError err = 0;
    // Asks the manager in its check and look-up modes. Success is a code from kExists upwards that
    // carries the item number, which the subtraction below recovers. The codes for a full list and
    // for missing rights are excluded by name.
    const short r = db->GetWhoCatMgr().AddWhoCat(static_cast<unsigned short>(kindMask), text, nullptr,
                                                 CVWhoCatMgr::kModeCheck, CVWhoCatMgr::kLookUp, &found, 0, 0, 0, 0, &err);
    if (r < CVWhoCatMgr::kExists || r == CVWhoCatMgr::kFull || r == CVWhoCatMgr::kNoRights) {
        errorKind_ = eNoMatch;
        return -1;
    }
    *item = short(r - CVWhoCatMgr::kExists);
    *kind = found;
    return 0;
}

short CVDBAsciiImport::AsciiParseText(char* text, unsigned short width, int multiLine) {
    // Cleans the text in place, which works because the output never grows past the input. "a",
    // CR, LF, "b" becomes two lines joined by one line feed when multiLine is set, and "ab"
    // otherwise.
    char* out = text;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (multiLine && c == '\r') {
            *out++ = '\n';
            if (p[1] == '\n') ++p;
        } else if (multiLine && c == '\n') {
            *out++ = '\n';
        } else if (c < 32 && c != '\t') {
            continue;
        } else {
            *out++ = char(c);
        }
    }
    *out = 0;
    // The width includes the NUL, so 40 keeps 39 characters. A width of 0 means no cut.
    if (width > 0 && std::strlen(text) > unsigned(width - 1)) text[width - 1] = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// The address tests

short CVDBAsciiImport::addressTest(short first, short last, short lineCode) const {
    if (!map_) return 0;
    const short* row = map_[eEntryPeople];
    bool hasLine = false, hasCity = false, other = false;
    for (int c = 0; c < asciifield::kCells && row[c] != asciifield::kRowEnd; ++c) {
        if (row[c] == lineCode) hasLine = true;
        if (row[c] == short(lineCode + 5)) hasCity = true;
        if (row[c] >= first && row[c] <= last) other = true;
    }
    return hasLine && hasCity && !other ? 1 : 0;
}

// For the work address, 19 is the first line and 20 to 23 are the parts that must be absent; the
// home address has the same layout seven codes higher.
short CVDBAsciiImport::asciiSpecialParseOfWorkAddressLi() const { return addressTest(20, 23, 19); }
short CVDBAsciiImport::asciiSpecialParseOfHomeAddressLi() const { return addressTest(27, 30, 26); }

namespace {

// Splits a whole address (line feeds between its lines) into the address at
// `base` of the display part: lines 1 to 3, and city and state from a last
// line that holds a comma.
void splitAddress(unsigned char* display, unsigned base, const char* text) {
    std::vector<std::string> lines;
    std::string cur;
    for (const char* p = text;; ++p) {
        if (*p == '\n' || !*p) {
            // Lines after the fourth are dropped. Even an empty text adds one empty line, so
            // lines.back() below has something to return.
            if (lines.size() < 4) lines.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    size_t street = lines.size() < 3 ? lines.size() : 3;
    const size_t comma = lines.back().find(',');
    // With the lines "12 Elm St", "Suite 4" and "Dover, DE", "Dover" goes to the city and what
    // follows the comma to the state. street becomes 2, so that the last line is not stored again
    // as a street line.
    if (comma != std::string::npos) {
        const std::string& last = lines.back();
        putText(display + base + 120, 25, last.substr(0, comma).c_str());
        putText(display + base + 145, 16, last.substr(comma + 1).c_str());
        street = lines.size() - 1;
    }
    // All three street lines are written, the unused ones as empty texts, so nothing from before
    // remains.
    for (size_t k = 0; k < 3; ++k) putText(display + base + 40 * k, 40, k < street ? lines[k].c_str() : "");
}

} // namespace

// ---------------------------------------------------------------------------
// The rules of the fields

short CVDBAsciiImport::applyRule(Work& w, short code, char* text) {
    stEntryFixedInfo& f = w.f();
    CVDBListener* l = w.db->GetListener();
    // Without a listener the week starts on Sunday, dates are month first and times use the
    // 12-hour form.
    const eCalWeekStart weekStart = l ? l->GetWeekStart() : eWeekStartSunday;
    const int monthFirst = l ? (l->IsMonthBeforeDay() != 0) : 1;
    const int use24 = l ? (l->Uses24HourClock() != 0) : 0;
    unsigned char* d = w.display;

    if (const asciifield::TextField* tf = asciifield::FindTextField(code)) {
        unsigned char* field = d + tf->offset;
        switch (tf->kind) {
        case asciifield::eExtension: {
            char ext[11] = {};
            // Copies at most 10 characters without cleaning them; the zeroed eleventh byte ends
            // the string.
            std::strncpy(ext, text, 10);
            putText(field, tf->width, ext);
            return 0;
        }
        case asciifield::eAddress:
            if ((code == 19 ? asciiSpecialParseOfWorkAddressLi() : asciiSpecialParseOfHomeAddressLi()) != 0) {
                // Line feeds have to survive this step, since splitAddress divides the text at
                // them; width 0 keeps the whole address from being cut to one line's size.
                AsciiParseText(text, 0, 1);
                splitAddress(d, code == 19 ? 1519u : 1728u, text);
                return 0;
            }
            break;
        default: break;
        }
        AsciiParseText(text, tf->width, tf->kind == asciifield::eMulti);
        // The empty-name marker takes the place of an empty text, and the rest of the field is
        // zeroed. The export recognises the marker and writes an empty field.
        if (tf->kind == asciifield::eName && !*text)
            std::memcpy(field, entryform::kEmptyName, 4), std::memset(field + 4, 0, tf->width - 4u);
        else
            putText(field, tf->width, text);
        return 0;
    }
    if (const int at = asciifield::PhoneOffset(code); at >= 0) {
        AsciiParseText(text, 20, 0);
        NBPhoneNumber phone;
        phone.Load(d + at);
        // The listener's area code is passed along for the number. The record is stored only after
        // a successful parse, so a bad number leaves it as it was.
        if (!phone.Parse(w.areaCode, text, int(std::strlen(text)))) return fail(code, eSyntax);
        phone.SetLabelIndex(-1);
        phone.Store(d + at);
        return 0;
    }

    switch (code) {
    case 2: {
        un_date_time date = f.startDateTime;
        if (AsciiParseDate(text, &date, weekStart, monthFirst)) return -1;
        // Schedules, messages, phone calls and expenses need a date. The remaining types may go
        // without one.
        if (date.Year() == 0 && (w.type == 0 || w.type == 5 || w.type == 6 || w.type == 7))
            return fail(code, eValueMissing);
        // A message keeps its date in the created field, the place the export reads it from. In
        // both branches only the date part is replaced, so date and time columns may come in
        // either order.
        if (w.type == eEntryMessage) {
            un_date_time created = f.createdDateTime;
            created.SetDateOf(date);
            f.createdDateTime = created;
        } else {
            un_date_time start = f.startDateTime;
            start.SetDateOf(date);
            f.startDateTime = start;
        }
        return 0;
    }
    case 3: {
        short m = 0;
        if (AsciiParseTime(text, &m, use24)) return -1;
        un_date_time alarm = f.alarmDateTime;
        // Only the time is set here; checkCommon adds the start's date once every column has been
        // read.
        alarm.SetMinute(unsigned(m));
        f.alarmDateTime = alarm;
        return 0;
    }
    case 4: {
        if (!*text) {
            f.advanceNotice = 0;
            return 0;
        }
        ST_TIME_RETURN_VAL v;
        if (CVParser::ParseIntTI(text, &v) != 0) {
            // A count and a unit letter whose count is too large for the
            // notice's 14 bits, or for the parser, is out of range.
            char unit = 0;
            long count = 0;
            int used = 0;
            if (std::sscanf(text, " %9ld %c %n", &count, &unit, &used) == 2 && text[used] == 0 &&
                std::strchr("DdWwMmYy", unit) && count > 999)
                return fail(code, eOutOfRange);
            return fail(code, eSyntax);
        }
        int unit;
        switch (kernel::AnsiUpperChar(static_cast<unsigned char>(v.unit))) {
        case 'D': unit = 0; break;
        case 'W': unit = 1; break;
        case 'M': unit = 2; break;
        case 'Y': unit = 3; break;
        default: return fail(code, eSyntax);
        }
        if (v.amount < 0 || v.amount > 0x3FFF) return fail(code, eOutOfRange);
        // The count goes above two unit bits: "2w" is stored as 2 * 4 + 1 = 9. The range check
        // before it keeps the product within 16 bits.
        f.advanceNotice = uint16_t(v.amount * 4 + unit);
        return 0;
    }
    case 5: {
        short m = 0;
        if (AsciiParseTime(text, &m, use24)) return -1;
        // An empty time is accepted for the other types but not for a phone call.
        if (w.type == eEntryPhoneCall && m == short(un_date_time::kNoTime)) return fail(code, eValueMissing);
        un_date_time start = f.startDateTime;
        start.SetMinute(unsigned(m));
        f.startDateTime = start;
        return 0;
    }
    case 6: {
        short m = 0;
        // The column holds a time or a date, as the export writes either. The time is tried first,
        // and only a text that names its year gets a second try as a date.
        if (AsciiParseTime(text, &m, use24) == 0) {
            w.end.SetMinute(unsigned(m));
            return 0;
        }
        if (!namesYear(text)) return -1;
        // The failed time attempt has left an error behind. AsciiImport looks at the error kind
        // even after saving, so it must be cleared or a good record would be logged.
        errorKind_ = eNoError;
        un_date_time date = w.end;
        if (AsciiParseDate(text, &date, weekStart, monthFirst)) return -1;
        w.end = date;
        return 0;
    }
    case 7: {
        un_date_time date(un_date_time::kNoTime);
        if (AsciiParseDate(text, &date, weekStart, monthFirst)) return -1;
        if (date.Year() != 0) {
            const un_date_time today = CVDate::CurDateTime();
            // A task cannot be completed in the future; today is allowed.
            if (CVDate::DateCompare(&date, &today) > 0) return fail(code, eOutOfRange);
            f.flags = uint8_t(f.flags | entryflag::kDone);
            f.perType.task.completion = date;
        } else {
            // An empty date means not done: the flag goes, and year 0 marks the completion date as
            // unset.
            f.flags = uint8_t(f.flags & ~entryflag::kDone);
            un_date_time done = f.perType.task.completion;
            done.SetYear(0);
            f.perType.task.completion = done;
        }
        return 0;
    }
    case 8: {
        if (!*text || std::strcmp(text, "No") == 0 || std::strcmp(text, "None") == 0) {
            // 255 stands for no priority. The words "No" and "None" are matched with exact case.
            w.fixed[58] = 255;
            return 0;
        }
        short p = 0;
        if (CVParser::ParsePriority(&p, text, 0) != 0 || p < 0 || p > 255) return fail(code, eSyntax);
        w.fixed[58] = uint8_t(p);
        return 0;
    }
    case 9: {
        long tenths = 0;
        if (AsciiParseElapsedTime(text, &tenths)) return -1;
        if (tenths < 0 || tenths > 0x7FFFFFFFL) return fail(code, eOutOfRange);
        if (w.type == eEntryPhoneCall) {
            // The duration is kept in minutes; the file holds tenths.
            nble::Put32(w.fixed + 54, uint32_t((tenths + 5) / 10));
        } else if (w.type == eEntryTask) {
            // Kept beside the stored value because the work start may still follow in a later
            // column, and checkType needs both.
            w.elapsed = tenths;
            w.elapsedGiven = true;
            nble::Put32(w.fixed + 64, uint32_t(tenths));
        }
        return 0;
    }
    case 10: {
        un_date_time date = f.perType.task.workStart;
        if (AsciiParseDate(text, &date, weekStart, monthFirst)) return -1;
        if (date.Year() != 0) {
            const un_date_time today = CVDate::CurDateTime();
            if (CVDate::DateCompare(&date, &today) > 0) return fail(code, eOutOfRange);
        }
        un_date_time start = f.perType.task.workStart;
        // Changes the date part only, so that a work time from an earlier column stays.
        start.SetDateOf(date);
        f.perType.task.workStart = start;
        return 0;
    }
    case 11: {
        short m = 0;
        if (AsciiParseTime(text, &m, use24)) return -1;
        un_date_time start = f.perType.task.workStart;
        start.SetMinute(unsigned(m));
        f.perType.task.workStart = start;
        return 0;
    }
    case 49: {
        // An empty amount leaves the field as InitializeForAdd set it; checkType later refuses an
        // expense whose amount is 0.
        if (!*text) return 0;
        long cents = 0;
        if (AsciiParseAmount(text, &cents, &w.db->GetCurrencyFormat())) return -1;
        if (cents < INT32_MIN || cents > INT32_MAX) return fail(code, eOutOfRange);
        nble::Put32(w.fixed + 54, uint32_t(int32_t(cents)));
        return 0;
    }
    case 50: {
        short index = 0;
        // An unknown call status falls back to label 0, while an unknown expense type further down
        // is an error.
        if (w.db->GetCallStatus().Parse(text, 26, &index) != 0 || index < 0 || index >= NBCallStatus::kLabels)
            index = 0;
        nble::Put16(w.fixed + 62, uint16_t(index));
        return 0;
    }
    // strchr also finds the NUL that ends its list, so without the test of text[0] an empty field
    // would count as yes.
    case 51: w.fixed[63] = std::strchr("YyTt", text[0]) && text[0] ? 1 : 0; return 0;
    case 52:
        if (w.type == eEntryPhoneCall) {
            w.fixed[64] = std::strchr("IiYyTt", text[0]) && text[0] ? 1 : 0;
        } else if (w.type == eEntryExpense) {
            short index = -1;
            if (w.db->GetExpenseTypes().Parse(text, 26, &index) != 0 || index < 0 ||
                index >= NBExpenseType::kLabels)
                return fail(code, eOutOfRange);
            w.fixed[62] = uint8_t(index);
        }
        return 0;
    case 57: {
        unsigned long v = 0;
        for (const char* p = text; *p; ++p) {
            if (*p < '0' || *p > '9') return fail(code, eSyntax);
            // v stops growing once it is past 0xFFFF, so a long row of digits cannot overflow and
            // is still reported as out of range.
            if (v <= 0xFFFF) v = v * 10 + unsigned(*p - '0');
        }
        if (v > 0xFFFF) return fail(code, eOutOfRange);
        nble::Put16(w.fixed + 58, uint16_t(v));
        return 0;
    }
    case 58: {
        long cents = 0;
        if (*text && AsciiParseAmount(text, &cents, &w.db->GetCurrencyFormat())) return -1;
        // The rate is held in 16 signed bits, so the largest is 32767 cents, or $327.67.
        if (cents < INT16_MIN || cents > INT16_MAX) return fail(code, eOutOfRange);
        nble::Put16(w.fixed + 60, uint16_t(int16_t(cents)));
        return 0;
    }
    case 59: {
        short item = 0;
        unsigned short kind = 0;
        // The name has to be found in the kSWhoNames list itself; a match in another list is no
        // owner.
        if (AsciiParseWhoCat(text, wct::kSWhoNames, &item, &kind, w.db) || kind != wct::kSWhoNames ||
            item < 0 || item >= kWcMaxMembers)
            return fail(code, eNoMatch);
        f.SetOwner(uint16_t(item));
        std::memset(d + 434, 0xFF, 90);
        std::memset(d + 344, 0, 90);
        std::memset(d + 524, 0, 90);
        w.ownerGiven = true;
        return 0;
    }
    case 60: {
        short item = 0;
        unsigned short kind = 0;
        if (AsciiParseWhoCat(text, wct::kSWhoNames, &item, &kind, w.db) || kind != wct::kSWhoNames ||
            item < 0 || item >= kWcMaxMembers)
            return fail(code, eNoMatch);
        NBSWhoNames& names = w.db->GetWhoCatMgr().sWhoNames;
        // A name that is not a user leaves the recipients as they were. For item 13 the set
        // becomes the single bit 5 of byte 1.
        if (names.HasBody() && names.IsUser(item)) {
            std::memset(d + 248, 0, 90);
            d[248 + item / 8] = uint8_t(1u << (item % 8));
        }
        // The same set is copied to two more places, and the access bits that restrict readers and
        // modifiers are switched on with it.
        std::memcpy(d + 614, d + 248, 90);
        std::memcpy(d + 704, d + 248, 90);
        f.access = uint16_t(f.access | entryaccess::kReadersRestricted | entryaccess::kModifiersRestricted);
        // Clears the assignees, so an assignee column takes effect only when it comes after this
        // one.
        std::memset(d + 14, 0, 106);
        return 0;
    }
    case 61:
    case 62: {
        const bool who = code == 61;
        short item = 0;
        unsigned short kind = 0;
        if (AsciiParseWhoCat(text, who ? wct::kSWhoNames : wct::kSCatNames, &item, &kind, w.db)) {
            // An unknown assignee or category is passed over without failing the record. The error
            // has to be cleared, because AsciiImport would otherwise log a record it has saved.
            errorKind_ = eNoError;
            return 0;
        }
        // The part of the bit string each kind of list has: offset and size.
        struct Part {
            unsigned short kind;
            unsigned offset, bytes;
        };
        static const Part kWho[] = {{wct::kPWhoNames, 0, 8}, {wct::kPWhoGroups, 8, 2}, {wct::kSWhoNames, 10, 90},
                                    {wct::kSWhoGroups, 100, 6}};
        static const Part kCat[] = {{wct::kPCatNames, 0, 30}, {wct::kPCatGroups, 30, 2}, {wct::kSCatNames, 32, 90},
                                    {wct::kSCatGroups, 122, 6}};
        unsigned char* bits = d + (who ? 14 : 120);
        for (const Part& p : who ? kWho : kCat) {
            // Checks the item against the size of its own part before anything is cleared, so an
            // item that does not fit leaves the list unchanged.
            if (p.kind != kind || item < 0 || unsigned(item) / 8 >= p.bytes) continue;
            // The one item replaces whatever was set before. Item 13 of kSWhoNames lands in byte
            // 10 + 1 = 11, bit 5.
            std::memset(bits, 0, who ? 106 : 128);
            bits[p.offset + unsigned(item) / 8] = uint8_t(1u << (item % 8));
        }
        return 0;
    }
    case asciifield::kFullText:
        AsciiParseText(text, entryform::kMaxTextLength, 1);
        // The whole buffer is zeroed first. The text was cut to at most kMaxTextLength - 1
        // characters, so a NUL always follows the copy.
        std::memset(w.fullText, 0, entryform::kMaxTextLength);
        std::memcpy(w.fullText, text, std::strlen(text));
        return 0;
    default: return 0;
    }
}

short CVDBAsciiImport::checkType(Work& w) {
    // Runs after all columns, since these rules compare fields that may arrive in any order. Each
    // failure names the column that the message should point to.
    stEntryFixedInfo& f = w.f();
    un_date_time start = f.startDateTime;
    switch (w.type) {
    case eEntrySchedule: {
        const bool endDate = w.end.Year() != 0;
        const bool endTime = w.end.Minute() != un_date_time::kNoTime;
        if (endDate) {
            const long days = dayNumber(un_date_time(w.end.DatePart())) - dayNumber(un_date_time(start.DatePart()));
            // An end date needs a start date and may not lie before it.
            if (start.Year() == 0 || days < 0) return fail(6, eOutOfRange);
            if (days > 0x7FFF) return fail(6, eOutOfRange);
            // The even value marks a length in days: 03/07 to 03/10 is 3 days, stored as 6. The
            // limit above keeps the product within 16 bits.
            nble::Put16(w.fixed + 54, uint16_t(days * 2));
            if (days == 0) {
                // Ends the day it starts: an untimed one-day entry.
                nble::Put16(w.fixed + 54, 1);
                return 0;
            }
            nble::Put16(w.fixed + 72, 0x00FF);
            nble::Put16(w.fixed + 74, uint16_t((nble::U16(w.fixed + 74) & 3) | 0xFE00));
            // A span of several days is kept as a recurring entry bounded by its first and last
            // day, both without a time.
            f.lowerBound = un_date_time(start.DatePart());
            f.upperBound = un_date_time(w.end.DatePart());
            f.isRecurring = 1;
            f.cycSlot = -1;
        } else if (endTime) {
            // Without a start time the length is counted from midnight. From 09:00 to 10:30 it is
            // (630 - 540) * 2 + 1 = 181, the odd value marking minutes.
            const unsigned from = start.Minute() == un_date_time::kNoTime ? 0 : start.Minute();
            if (from > w.end.Minute()) return fail(6, eOutOfRange);
            nble::Put16(w.fixed + 54, uint16_t((w.end.Minute() - from) * 2 + 1));
        } else {
            // No end given: zero minutes, which the export writes as an empty end column.
            nble::Put16(w.fixed + 54, 1);
        }
        return 0;
    }
    case eEntryTask: {
        const un_date_time work = f.perType.task.workStart;
        const bool workDate = work.Year() != 0;
        const bool workTime = work.Minute() != un_date_time::kNoTime;
        // Elapsed time or a work time means nothing without the work date, and a date in turn
        // needs its time. The first failure is reported on column 10, the second on 11.
        if ((w.elapsed > 0 && !workDate) || (workTime && !workDate)) return fail(10, eOutOfRange);
        if (workDate && !workTime) return fail(11, eOutOfRange);
        if (f.flags & entryflag::kDone) {
            f.flags = uint8_t(f.flags | entryflag::kElapsed);
        } else if (workDate) {
            const un_date_time now = CVDate::CurDateTime();
            // Both moments are counted in tenths of a minute, in 64 bits so that the
            // multiplication cannot overflow where long is short.
            const long long nowT = (static_cast<long long>(dayNumber(now)) * 1440 + now.Minute()) * 10;
            const long long fromT = (static_cast<long long>(dayNumber(work)) * 1440 + work.Minute()) * 10;
            // For an unfinished task, offset 64 gets the time since the work began that was not
            // spent on it, replacing what column 9 stored. Begun 100 minutes ago with 60 elapsed:
            // 1000 - 600 = 400 tenths. The result is held between 0 and the largest 32-bit value.
            long long a = (nowT - fromT) - w.elapsed;
            if (a < 0) a = 0;
            if (a > INT32_MAX) a = INT32_MAX;
            nble::Put32(w.fixed + 64, uint32_t(a));
        }
        return 0;
    }
    case eEntryMessage: {
        bool any = false;
        // A message needs at least one recipient bit, and then an owner that was named in the
        // record itself.
        for (int k = 0; k < 90; ++k) any = any || w.display[248 + k];
        if (!any) return fail(60, eNoMatch);
        if (!w.ownerGiven) return fail(59, eValueMissing);
        return 0;
    }
    case eEntryExpense: {
        if (w.fixed[62] == 1) {
            const uint16_t count = nble::U16(w.fixed + 58);
            const int16_t rate = int16_t(nble::U16(w.fixed + 60));
            if (count == 0) return fail(57, eOutOfRange);
            if (rate == 0) return fail(58, eOutOfRange);
            // The product replaces any amount column: 100 at 30 cents gives 3000, or $30.00. The
            // extremes, 65535 times 32767 or -32768, still fit 32 signed bits.
            nble::Put32(w.fixed + 54, uint32_t(int32_t(count) * int32_t(rate)));
        }
        if (nble::U32(w.fixed + 54) == 0) return fail(49, eOutOfRange);
        return 0;
    }
    default: return 0;
    }
}

short CVDBAsciiImport::checkCommon(Work& w) {
    stEntryFixedInfo& f = w.f();
    const short t = w.type;
    // Schedules, both kinds of task and notes cannot be saved without a full text.
    if ((t == 0 || t == 1 || t == 2 || t == 4) && !w.fullText[0]) return fail(63, eValueMissing);
    const un_date_time start = f.startDateTime;
    un_date_time alarm = f.alarmDateTime;
    if (alarm.Minute() != un_date_time::kNoTime) {
        if (start.Year() == 0) return fail(3, eOutOfRange);
        // The alarm column gave a time only, so the alarm takes the start's date and an alarm
        // without a start date is refused.
        alarm.SetDateOf(start);
        f.alarmDateTime = alarm;
    }
    // A notice counts back from the start, so it needs a start date; a count of 0 passes whatever
    // its unit bits are.
    if ((f.advanceNotice >> 2) > 0 && start.Year() == 0) return fail(4, eOutOfRange);
    return 0;
}

// ---------------------------------------------------------------------------
// The import

CVError CVDBAsciiImport::AsciiImport(CVFile* file, NBDatabase* db, short (*map)[84], short entryType,
                                     const CVFieldNamer* namer, CVTaskFeedbackProtocol* feedback) {
    // An entryType of -1 means that each record names its own type.
    if (!file || !db || !map || entryType < -1 || entryType > 7) return cverr::kIllegalArgument;
    errorKind_ = eNoError;
    map_ = map;
    db_ = db;
    Work w{};
    w.db = db;
    if (CVDBListener* l = db->GetListener()) l->GetDefaultAreaCode(w.areaCode, short(sizeof w.areaCode));
    lineBuffer_.reset(new (std::nothrow) char[kLineBuffer]);
    if (!lineBuffer_) return cverr::kNoMemory;
    // Counting comes before the first read and leaves the position alone, so the import begins
    // where the caller left the file.
    const long total = asciiNumLines(file);
    long line = 0;
    if (feedback) feedback->Phase("Line", 1);
    auto entry = std::make_unique<NBEntry>(db, entryread::kEdit, 0);
    CVError result = 0;
    if (entry->Status() != 0 || !entry->Display() || !entry->Info()->FullText()) result = cverr::kNoMemory;

    // The log beside the imported file, unless that would be the file
    // itself.
    CVFile log;
    bool haveLog = false, sameFile = false;
    std::string logName = file->Name();
    {
        const size_t slash = logName.find_last_of('/');
        const size_t dot = logName.find_last_of('.');
        // Only a dot after the last slash is an extension: /a/people.txt gives /a/people.log, and
        // /a.b/people gives /a.b/people.log.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) logName.resize(dot);
        logName += ".log";
        struct stat a {}, b {};
        // Device and inode are compared instead of names, because links can give one file two
        // names. Opening the log truncates it and would wipe the input.
        sameFile = ::stat(file->Name().c_str(), &a) == 0 && ::stat(logName.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                   a.st_ino == b.st_ino;
    }
    if (!result) {
        if (!sameFile &&
            log.OpenFile(logName.c_str(), CVFile::kReadWrite | CVFile::kCreate | CVFile::kTruncate | CVFile::kBinary,
                         CVFile::kShareExclusive) == 0) {
            haveLog = true;
            log.SetFlushFlag(1, nullptr);
        } else {
            // The import still goes ahead without a log, but the first bad record will then end
            // it.
            CVDBAlert(db->GetErrorMgr(), cvdbstr::kNoLogFile, kernel::kMbIconInformation | kernel::kMbOk);
        }
    }

    short typeColumn[asciifield::kTypes];
    for (int t = 0; t < asciifield::kTypes; ++t) {
        typeColumn[t] = -1;
        // The first type cell of each row counts; a row without one keeps -1 and is passed over
        // when types are looked up.
        for (int c = 0; c < asciifield::kCells && typeColumn[t] < 0; ++c)
            if (map[t][c] == asciifield::kTypeColumn) typeColumn[t] = short(c);
    }

    bool errorsSeen = false;
    while (!result) {
        const short read = asciiReadEntry(file);
        // The end of the file and failed reads leave the loop here with result still 0, while a
        // garbage record falls through to be logged.
        if (read != 0 && errorKind_ != eGarbage) break;
        short type = -1;
        if (read == 0 && fieldCount_ == 0) {
            // A line with nothing on it.
            line += recordLines_;
            continue;
        }
        if (read == 0) {
            if (entryType >= 0) {
                type = entryType;
            } else {
                for (short t = 0; t < asciifield::kTypes && type < 0; ++t) {
                    const short c = typeColumn[t];
                    if (c < 0 || c >= fieldCount_) continue;
                    short parsed = -1;
                    // Rows can hold the type in different columns, so each row is tried at its
                    // own. It is taken only when the text found there names that very row, and the
                    // first such row wins.
                    if (AsciiParseType(Field(c), &parsed) == 0 && parsed == t) type = t;
                }
                // Rows that did not fit may have left a syntax error; it is cleared before the
                // verdict on the whole record.
                errorKind_ = eNoError;
                if (type < 0) fail(1, eTypeMissing);
            }
        }
        if (read == 0 && type >= 0) {
            // The entry is stored as a plain task, but map[type] below still uses the variant's
            // own row.
            const short stored = type == eEntryTaskVariant ? short(eEntryTask) : type;
            // Prepares the reused entry for this record. A failure here ends the import, unlike a
            // bad field, which costs one record only.
            if (CVError rc = entry->InitializeForAdd(stored, 0)) {
                result = rc;
                break;
            }
            w.entry = entry.get();
            w.type = stored;
            w.row = type;
            w.fixed = entry->Fixed()->Bytes();
            w.display = entry->Display()->Bytes();
            w.fullText = entry->Info()->FullText()->text;
            // The Work object is reused too, so the values gathered from the columns must be
            // reset, or one record's end, owner or elapsed time would pass into the next.
            w.end = un_date_time(un_date_time::kNoTime);
            w.ownerGiven = false;
            w.elapsedGiven = false;
            w.elapsed = 0;
            short rc = 0;
            for (int n = 0; n < fieldCount_ && rc == 0; ++n) {
                const short code = map[type][n];
                if (!asciifield::IsFieldCode(code) || code == asciifield::kTypeColumn) continue;
                // Set before the rule runs, because the parsers report their errors against this
                // field. The first failing field ends the record.
                errorField_ = code;
                rc = applyRule(w, code, lineBuffer_.get() + fieldStarts_[n]);
            }
            if (rc == 0) rc = checkType(w);
            if (rc == 0) rc = checkCommon(w);
            if (rc == 0) {
                // The stored length counts the NUL, so an empty text has length 1.
                entry->Fixed()->textLength = uint16_t(std::strlen(w.fullText) + 1);
                // What the store would refuse to keep is a bad record, not
                // the end of the import.
                stEntryFixedInfo check = *entry->Fixed();
                // Works on a copy that is given a record number, version and lengths, so that
                // their absence in an unsaved entry does not fail the check. The entry itself is
                // not changed.
                check.recNum = 1;
                check.version = entryform::kVersion;
                if (check.displayRef.storedLength == 0) check.displayRef.storedLength = entryform::kDisplayBytes;
                check.textRef.dataLength = uint16_t(check.textLength + entryform::kHeaderBytes);
                if (CheckEntryFixedInfo(check, 1, nullptr) != 0) {
                    // No single column is to blame. The garbage kind prints no field name, and as
                    // the record's end is known, the log copies just this record.
                    errorField_ = 0;
                    errorKind_ = eGarbage;
                    rc = -1;
                }
            }
            if (rc == 0) {
                entry->CheckForChanges();
                CVError err = 0;
                entry->SaveEntry(&err, 0, eLockNone);
                if (err) {
                    // A failed save stops the import with its code; the entries saved before it
                    // stay in the database.
                    result = err;
                    break;
                }
            }
        }
        if (errorKind_ != eNoError) {
            errorsSeen = true;
            const short logged = asciiReportError(haveLog ? &log : nullptr, file, line, type, namer);
            // Without a log, or when writing it fails, the import cannot go on past a bad record.
            if (logged != 0 || !haveLog) {
                result = -1;
                break;
            }
            errorKind_ = eNoError;
        }
        // Counts at least one line, so that a last record without a line feed still moves the
        // progress.
        line += recordLines_ > 0 ? recordLines_ : 1;
        // A cancel ends the loop with result unchanged, so it counts as success.
        if (feedback && feedback->Cycle(line, total)) break;
    }

    if (haveLog) {
        log.SetFlushFlag(0, nullptr);
        // A failed flush turns a good result into -1, but never hides an earlier error.
        if (log.FlushFile() != 0 && result == 0) result = -1;
    }
    if (errorsSeen && haveLog) {
        char path[CVFileSpec::kPathBuffer] = {};
        // The path is fetched before the log is closed, and haveLog is cleared so that the close
        // at the end is not repeated.
        log.GetFileName(path, short(sizeof path));
        log.CloseFile();
        haveLog = false;
        char head[256] = {};
        CVDBString(cvdbstr::kImportErrors, head, sizeof head);
        const std::string text = std::string(head) + path;
        CVDBAlertText(db->GetErrorMgr(), text.c_str(), nullptr, kernel::kMbIconExclamation | kernel::kMbOk);
    } else if (!errorsSeen && !sameFile) {
        if (haveLog) {
            // A run without errors leaves no log behind.
            log.DeleteFile();
            haveLog = false;
        } else {
            // The log could not be opened, yet an older one may lie under that name and would seem
            // to belong to this run. The sameFile test above keeps this from deleting the imported
            // file.
            CVFileSpec spec(logName.c_str());
            CVFile::DeleteFile(spec);
        }
    }
    if (haveLog) log.CloseFile();
    entry.reset();
    // The buffer is needed only while importing, so it does not stay with the object.
    lineBuffer_.reset();
    return result;
}
