// The one interface through which the engine reaches the host program:
// questions to the user, the workstation's settings, progress display and the
// delivery of notices to other workstations. The host implements it and hands
// it to the database object; the engine keeps only a pointer. Everything the
// engine hands to a slot lives only for the duration of the call.
#pragma once
#include <cstdint>

#include "os/cvdate.h"
#include "os/cvparse.h"

class NBEntry;
class CVNetMessage;
class NBSWhoNames;
class NBUser;
class CVFileSpec;
class VerifyPassword;

// Which password AskPassword asks for.
enum ePasswordMode : int16_t {
    ePasswordUser = 0,     // the member's own password (from the user record)
    ePasswordDatabase = 1, // the database password (from the master record)
    ePasswordRebuild = 3,  // the Supervisor's password, before a rebuild reads the database
};

class CVDBListener {
public:
    virtual ~CVDBListener() = default;

    // An entry was saved or rewritten.
    virtual void EntryWritten(NBEntry* entry) = 0;
    // A notice to deliver to the members addressed in it.
    virtual void SendNetMessage(CVNetMessage* notice) = 0;
    // Steps of a long walk of the view collectors.
    virtual void ProgressStep(long current, long total) = 0;
    virtual void ProgressEnd() = 0;
    virtual void ProgressBegin(long total) = 0;
    // After a successful open: the database's file name without extension.
    // At every close (and after a failed open): null.
    virtual void DatabaseOpened(const char* baseName) = 0;
    // At open: non-zero when the current member has new mail.
    virtual void NewMailStatus(short hasNewMail, long reserved) = 0;
    // The current user's next ring time changed.
    virtual void NextAlarmChanged(const un_date_time* when) = 0;
    // At open after the login, and when acting for another member.
    virtual void CurrentUserChanged(const char* userName) = 0;
    // A who or category item was added.
    virtual void WhoCatAdded(short listTypeBit, short index) = 0;
    // The workstation's default telephone area code (at most size - 1 characters).
    virtual void GetDefaultAreaCode(char* buf, short size) = 0;
    // The name of the default address format.
    virtual void GetDefaultAddressFormatName(char* buf, short size) = 0;
    // Non-zero when dates show the month before the day.
    virtual short IsMonthBeforeDay() = 0;
    // Deleting a recurring entry: non-zero cancels. Otherwise a date with year
    // 0 deletes the whole entry; else *allLater chooses: 0 only that
    // occurrence, non-zero that one and all later ones.
    virtual short ConfirmDelete(NBEntry* entry, un_date_time* occurrence, short* allLater) = 0;
    // Finishing a received message or invitation: 3 cancels; otherwise
    // *choice (non-zero accept) is applied and a non-zero *spawnTask makes a task.
    virtual short FinishEMailChoice(short* choice, short* spawnTask, short kind, short entryType) = 0;
    // At open: 0 accepts and the open goes on, non-zero refuses. Typed
    // passwords are checked with VerifyPassword::Verify.
    virtual short AskPassword(ePasswordMode mode, const char* baseName, VerifyPassword* verify,
                              NBSWhoNames* names, short openMode, NBUser* currentUser,
                              const char* userName) = 0;
    // A failed save offers to write the entry's text to a file; non-zero cancels.
    virtual short GetSalvageFileSpec(CVFileSpec* spec) = 0;
    // Once, when the database object is made.
    virtual void GetCurrencyFormat(stCurrencyFormat* format) = 0;
    // The path of the system INI file.
    virtual void GetSystemIniFileName(char* buf, short size) = 0;
    // Before the notice of a saved entry is built: 0 sends nothing.
    virtual short IsNetworkActive() = 0;
    // The owner's name.
    virtual void GetOwnerName(char* buf, short size) = 0;
    // Non-zero for the 24-hour clock.
    virtual short Uses24HourClock() = 0;
    // The first day of the week for every recurrence and date computation.
    virtual eCalWeekStart GetWeekStart() = 0;
    // The date selected in the host's view; non-zero when it filled one.
    virtual short GetSelectedDate(un_date_time* date) = 0;
    // Whether the host delivers messages to external mail addresses.
    virtual short WantsDeliveryTable() { return 0; }
    // A saved message with external recipients: table holds up to 720 pointers
    // to 100-character names, ended by a null pointer; text is the entry as
    // CR-LF lines. Both live only for the call.
    virtual void DeliveryTable(short entryType, const unsigned char* const* table, const char* text,
                               long, long, short) {
        (void)entryType;
        (void)table;
        (void)text;
    }
};

// The sizes of the text buffers the engine hands to the listener.
namespace listenerbuf {
constexpr short kAreaCode = 4;
constexpr short kAddressFormatName = 50;
constexpr short kSystemIniFile = 515;
constexpr short kOwnerName = 13;
} // namespace listenerbuf

// The address table of DeliveryTable: 720 recipients and the end marker.
constexpr int kDeliveryTableSlots = 720 + 1;
