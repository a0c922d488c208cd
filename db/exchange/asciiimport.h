// The ASCII import: a comma-separated text file read record by record, each
// good record saved as a new entry (whole or not at all), each bad one
// described in an error log beside the file (the file's name with ".log")
// with a copy of the record. The column map is the export's (asciifields.h):
// field n of a record is cell n of its type's row. The type of a record is
// the caller's, or read from its type column.
//
// The file is outside input: a record is read into a line buffer of 65,534
// bytes (a longer record keeps its first 65,533 bytes, the rest is passed
// over), at most 84 fields are kept, every field is read within the record,
// and a value too large for its stored field is refused ("Value out of
// range") rather than cut.
#pragma once
#include <cstdint>
#include <memory>

#include "os/cvdate.h"
#include "os/cverror.h"

class CVFile;
class CVTaskFeedbackProtocol;
class NBDatabase;
class NBEntry;
struct stCurrencyFormat;

// Names fields for the error log; implemented by the host.
class CVFieldNamer {
public:
    virtual ~CVFieldNamer() = default;
    // Writes the display name of field `code` of entry type `type` into
    // buffer (length bytes, terminated).
    virtual void NameField(short type, short code, char* buffer, short length) const = 0;
};

class CVDBAsciiImport {
public:
    static constexpr unsigned kLineBuffer = 65534;
    static constexpr unsigned kMaxRecord = 65533;
    static constexpr int kMaxFields = 84;

    // Error kinds.
    enum : int16_t {
        eNoError = 0,
        eTypeMissing = 1,   // "Entry type missing."
        eValueMissing = 2,  // "Required value missing or empty"
        eOutOfRange = 3,    // "Value out of range"
        eSyntax = 4,        // "Syntax error"
        eNoMatch = 5,       // "Can't find match for value"
        eGarbage = 6,       // "Invalid file format or garbage in file."
    };

    CVDBAsciiImport() = default;
    ~CVDBAsciiImport();
    CVDBAsciiImport(const CVDBAsciiImport&) = delete;
    CVDBAsciiImport& operator=(const CVDBAsciiImport&) = delete;

    // Imports every record from the file's position to its end. entryType
    // -1 reads each record's type from its type column; 0 to 7 gives every
    // record that type (2 is saved as a task). 0 when the end was reached,
    // also after bad records that went into the log, and when the user
    // cancelled; -1 when a bad record ended an import without a log or the
    // log could not be written; 111 out of memory; 215 for a bad argument;
    // the code of a save that failed (the entries saved before stay).
    CVError AsciiImport(CVFile* file, NBDatabase* db, short (*map)[84], short entryType, const CVFieldNamer* namer,
                        CVTaskFeedbackProtocol* feedback);

    // Reads the record at the file's position into the line buffer and its
    // field starts: 0 read, -1 at the end of the file, after a read failure
    // (told with CVDB string 27) or with error kind 6 (the position then
    // left at the record).
    short asciiReadEntry(CVFile* file);
    // The line feeds from the position to the end of the file (position
    // kept); 0 when a seek fails.
    static long asciiNumLines(CVFile* file);
    // Logs the current bad record (see the .cpp); 0, or -1 when the import
    // must end.
    short asciiReportError(CVFile* log, CVFile* file, long line, short entryType, const CVFieldNamer* namer);

    // ---- field parsers: 0, or -1 with the error kind set ----
    short AsciiParseDate(const char* text, un_date_time* date, eCalWeekStart start, int monthFirst);
    short AsciiParseTime(const char* text, short* minute, int use24Hour);
    short AsciiParseAmount(const char* text, long* cents, const stCurrencyFormat* format);
    short AsciiParseElapsedTime(const char* text, long* tenths);
    short AsciiParseType(const char* text, short* type);
    short AsciiParseWhoCat(const char* text, short kindMask, short* item, unsigned short* kind, NBDatabase* db);
    // Cleans text in place (see the .cpp) and cuts it to width - 1
    // characters (width 0: no cut). Always 0.
    static short AsciiParseText(char* text, unsigned short width, int multiLine);

    // The address tests of the people row.
    short asciiSpecialParseOfWorkAddressLi() const;
    short asciiSpecialParseOfHomeAddressLi() const;

    // ---- working state, for the host and tests ----
    int16_t ErrorField() const { return errorField_; }
    int16_t ErrorKind() const { return errorKind_; }
    int16_t FieldCount() const { return fieldCount_; }
    // Field n of the current record (n below FieldCount()).
    const char* Field(int n) const { return lineBuffer_.get() + fieldStarts_[n]; }
    void SetMap(short (*map)[84]) { map_ = map; }

private:
    struct Work;
    short addressTest(short first, short last, short lineCode) const;
    // The rule of field code `code` for the record's field text.
    short applyRule(Work& w, short code, char* text);
    short checkType(Work& w);
    short checkCommon(Work& w);
    short fail(short field, short kind) {
        errorField_ = field;
        errorKind_ = kind;
        return -1;
    }
    // Skips the rest of a record longer than the line buffer.
    short skipLongRecord(CVFile* file, bool inQuotes, int64_t from);
    // The log's copy of a record whose end is not known and the resume
    // point after it.
    short copyToNextRecord(CVFile* log, CVFile* file);
    short copyRange(CVFile* log, CVFile* file, int64_t from, int64_t to);

    std::unique_ptr<char[]> lineBuffer_;
    int16_t errorField_ = 0;
    int16_t errorKind_ = 0;
    uint16_t fieldStarts_[kMaxFields] = {};
    short (*map_)[84] = nullptr;
    int64_t recordStart_ = 0;
    int16_t fieldCount_ = 0;

    // Where the record ended in the file (its line break) and where the next
    // one starts; the buffer offset where a garbage byte was met; the line
    // feeds the record took.
    int64_t recordEnd_ = 0;
    int64_t nextRecord_ = 0;
    int64_t garbageAt_ = 0;
    long recordLines_ = 0;
    NBDatabase* db_ = nullptr;
};
