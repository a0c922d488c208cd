// Alarms of entries: an entry with an alarm puts one alarm record into the
// alarm list (alrmfile.h) of every attendee who is a member of the database,
// and the lists follow the entry: a new save replaces each attendee's alarm,
// deleting the entry takes them out, deleting one occurrence of a recurring
// entry moves them on to the next occurrence, and an urgent message rings at
// once for each recipient. At database open the current member's alarms are
// cleaned up and the host is told when the next one rings; other
// workstations hear of alarms ringing later the same day through a notice.
//
// The attendees of an entry are its shared who names and the members of its
// shared who groups. A name that is no member stands for the current member
// (once); so do the entry's personal who names and groups.
//
// The class holds no state: each operation opens the alarm file beside the
// database for the call.
#pragma once
#include <cstdint>

#include "db/scheduling/alrmfile.h"
#include "os/cverror.h"

class NBDatabase;
class NBEntry;
class CVNetMessage;

class CVAlarmEntry {
public:
    CVAlarmEntry() = default;

    // The entry (being saved; with its previous copy when it existed) gets
    // an alarm in the list of each attendee the current member may read it
    // for, each one's old alarm of the entry removed first (a user whose old
    // alarm cannot be removed is left alone). The current member's ring time
    // goes to the host; a notice names the other members when the alarm
    // rings later today. Returns the failure of removing the current
    // member's old alarm, else the first old alarm that could not be
    // removed or new one that could not be added, else 0; a failure for one
    // member does not stop the others. 111 without memory.
    CVError AddAlarm(NBEntry* entry);
    // An urgent message rings now for each recipient that is a member and
    // may read it, with the sender's name. Always 0.
    CVError AddUrgentMail(NBEntry* message);
    // The same for a message another member saved (sender, with his name:
    // whoever finishes a dead workstation's save); once: a recipient whose
    // list holds the message's urgent-mail alarm already gets no other.
    CVError AddUrgentMail(NBEntry* message, short sender, const char* senderName, bool once);
    // Takes the entry's alarm out of each attendee's list; every list is
    // tried, the first failure is returned.
    CVError DeleteAlarm(NBEntry* entry);
    // After one occurrence of a recurring entry became an exception date:
    // each attendee's alarm moves to the first valid occurrence on or after
    // its ring date.
    CVError DeleteCycAlarmOcc(NBEntry* entry);
    // The members (90 member bits into out) whose lists AddAlarm or
    // DeleteAlarm of the entry may change: the users either serves for the
    // image or for its previous copy.
    static void AlarmUsers(NBEntry* entry, unsigned char* out);
    // At database open, for the current member: alarms more than a day old
    // are purged, those of recurring entries moved to their entries' next
    // valid occurrence (or deleted when there is none, or when their entry
    // cannot be read), and the host told the next ring time.
    CVError CleanUpAlarms(NBDatabase* database);

    // The alarm record of the entry for `user`: its ring (for a recurring
    // entry the first valid occurrence from today), rule, upper bound, name
    // and scrambled text. With a notice, the ring goes into its date-time.
    CVError buildAlarmEntry(short user, NBEntry* entry, CVNetMessage* notice, stAlarmFileEntry* out);
    // The current member's ring time goes to the host; another member but
    // the guest is addressed in the notice (when there is one).
    void notifyDatabaseUser(short user, NBDatabase* database, CVNetMessage* notice, const stAlarmFileEntry* alarm);
    // Moves the user's alarm of the entry to the first valid occurrence on
    // or after its ring date; nothing when the user has none.
    CVError bumpCycAlarm(short user, NBEntry* entry, CVAlarmFile& file);
};
