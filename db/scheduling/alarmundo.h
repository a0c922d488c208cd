// The alarms of one entry in some users' lists as they were before an
// operation changed them, and putting them back when the operation fails:
// each user's alarm of the entry (or its absence) and the user's header
// with the next ring time.
#pragma once
#include <cstdint>
#include <vector>

#include "db/scheduling/alrmfile.h"

class CVAlarmSnapshot : public CVAlarmFile {
public:
    // The alarm file beside the database `database` names.
    explicit CVAlarmSnapshot(const CVFileSpec& database);

    // Notes the user's alarm of the entry and the user's header. Without an
    // alarm file nothing is noted (and nothing is to put back).
    CVError Take(short user, int32_t entry);
    // After the change: notes each user's header as the change left it.
    void TakeAfter();
    // Puts back, for each user noted, the entry's alarm as it was (or none),
    // and the header: as it was when nobody has changed it since the change
    // (the next alarm following the entry's alarm to its new record) and it
    // still fits the list, else found again from the list (Rescan). It no
    // longer fits when another workstation changed the list between the
    // snapshot and the change: an alarm of the list rings before the
    // header's next ring, or the alarm it names as next is gone. The first
    // failure is returned; the other users are put back all the same.
    CVError Restore();
    // The notes taken, as bytes for the journal of the operation, and
    // back (false for bytes that do not read as notes).
    void Encode(std::vector<unsigned char>* out) const;
    bool Decode(const unsigned char* p, size_t n);

private:
    struct Note {
        short user;
        bool had = false;
        int32_t record = -1; // of the alarm before the change
        stAlarmFileEntry alarm;
        stAlarmFileUserHeader before, after;
        bool afterTaken = false;
    };
    CVError header(short user, stAlarmFileUserHeader* out);
    CVError restoreHeader(const Note& n, const stAlarmFileUserHeader& left);

    int32_t entry_ = 0;
    std::vector<Note> notes_;
};
