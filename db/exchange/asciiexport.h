// The ASCII export: the entries of an access set written as comma-separated
// records that other programs read. The host's column map chooses, per
// entry type, which fields go into a record and in which order (the field
// codes of asciifields.h, shared with the ASCII import). Every field is
// written in double quotes followed by a comma; the last comma of a record
// gives way to the host's line-break text, which also stands for every line
// feed inside a field. A cell without a field that lies before the last
// field of its row is written as an empty field, so that field n of a record
// is always cell n of its row. The entry handed in is never changed.
#pragma once
#include <cstdint>

#include "os/cvdate.h"
#include "os/cverror.h"

class CVFile;
class CVTaskFeedbackProtocol;
class NBAccessMgr;
class NBDatabase;
class NBEntry;

class CVDBAsciiExport {
public:
    // Writes a record for every entry of the access set (the global
    // collector's test applied first when globalOnly is nonzero), from the
    // file's current position. The feedback's Start result when it refuses;
    // 111 when the entry object cannot be made; 108 a failed write (what was
    // written stays); 0 at the end of the set or when the user cancelled.
    // The file is committed once, at the end (108 when that fails).
    static CVError AsciiExport(CVFile* file, NBAccessMgr* access, NBDatabase* db, int globalOnly,
                               const char* lineBreak, short (*map)[84], CVTaskFeedbackProtocol* feedback);
    // Writes the record of one entry read with its fixed, display and
    // full-text parts. An entry of a type outside the map, or whose row has
    // no field, writes nothing. 0, or 108 when a write failed.
    static CVError AsciiExportEntry(CVFile* file, NBAccessMgr* access, NBDatabase* db, NBEntry* entry, int globalOnly,
                                    const char* lineBreak, short (*map)[84]);

    // The text forms of the fields; out has room for 41 bytes.
    // "$12.05"; a negative amount "-$12.05".
    static void AsciiFormatAmount(long cents, char* out);
    // "03/07/95" (month first when the database's listener says so, else
    // "07/03/95"); "" for a date of year 0.
    static void AsciiFormatDate(const un_date_time* date, char* out, NBDatabase* db);
    // "007d": three digits and the unit letter (d w m y, m for 4, h for 5);
    // a count above 999 writes all its digits.
    static void AsciiFormatInterval(short count, short unit, char* out);
    // "09:05" in the 24-hour form; "" for a minute above 1440.
    static void AsciiFormatTime(short minute, char* out, NBDatabase* db);

    // Writes one field: the text in double quotes and a comma; a line feed
    // in the text becomes the line-break text, another control byte but tab
    // (and byte 127) a blank, a double quote an apostrophe. The text itself is
    // left as it is. 0 or 108.
    static CVError asciiWriteField(CVFile* file, const char* text, const char* lineBreak);
};
