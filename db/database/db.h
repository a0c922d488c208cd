// The open database: one object per database the host works with, created by
// the host with its error manager and its database listener, and handed to
// every store, index, entry and list object of the engine. It owns the stores
// of the file set and the objects the open database keeps in memory, and it
// keeps an image of the master record.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "db/database/dbinfo.h"
#include "db/entries/entryform.h"
#include "db/views/access.h"
#include "db/views/kpsearch.h"
#include "db/views/wordindx.h"
#include "os/cvdate.h"
#include "os/cverror.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"
#include "os/cvparse.h"

class CVDBListener;
class NBRecordMgr;
class NBBitStrRecMgr;
class NBIndexPageMapRecMgr;
class NBEntryRecMgr;
class NBVarLenFileMgr;
class CVCustomFieldTable;
class NBHolidays;
class CVWhoCatLists;
class CVWhoCatMgr;
class NBUser;
class NBCycTable;
class NBCycMgr;
class NBCycWalk;
class NBOpJournal;
class NBAccessMgr;
class NBCallStatus;
class CVTranslatorEntrySet;
class NBExpenseType;
class NBSWhoNames;
class CVTaskFeedbackProtocol;
enum ePasswordMode : int16_t;

// The database id of a database created at `now`: bits 19-31 the low 13
// bits of (now - 1994-01-01 00:00, as packed date-times) >> 11, bits 0-18
// runTimeMs modulo 524,288.
uint32_t NBMakeDatabaseId(un_date_time now, uint32_t runTimeMs);

class NBDatabase {
public:
    // Source line of a failed master-record read, as the user is shown it.
    static constexpr int kMInfoReadLine = 1376;
    // The file identifier of the general-record store.
    static constexpr unsigned short kGeneralFileID = 6;
    // Older identifiers that opening upgrades.
    static constexpr unsigned short kGeneralFileID4 = 4;
    static constexpr unsigned short kGeneralFileID5 = 5;
    // Open modes that skip the passwords and the membership check.
    static constexpr short kOpenModeNoLogin3 = 3;
    static constexpr short kOpenModeNoLogin4 = 4;
    // Delete(ask) and Rename() answer a database another workstation has
    // open with this code.
    static constexpr CVError kInUseCode = 102;

    // errors and listener stay the host's (not owned; either may be null).
    // Creates the stores and member objects; nothing is opened. The listener
    // is asked for the database's currency format.
    NBDatabase(CVErrorMgr* errors, CVDBListener* listener);
    // Closes and deletes the stores; the master record image (with the
    // enciphered database password) is wiped.
    ~NBDatabase();
    NBDatabase(const NBDatabase&) = delete;
    NBDatabase& operator=(const NBDatabase&) = delete;

    CVErrorMgr* GetErrorMgr() const { return errors_; }
    CVDBListener* GetListener() const { return listener_; }

    // The stores.
    NBRecordMgr& GetRecordMgr() const { return *recMgr_; }
    NBBitStrRecMgr& GetBitStrRecMgr() const { return *bitStrMgr_; }
    NBIndexPageMapRecMgr& GetPageMapRecMgr() const { return *pageMapMgr_; }
    // The recurring-entry table, over the general store.
    NBCycTable* GetCycTable() const { return cycTable_.get(); }
    // The journal of this workstation's entry operations (opjournal.h);
    // null while the database is closed.
    NBOpJournal* Journal() const { return journal_.get(); }
    // The walk of the recurring entries beside an index, over that table.
    NBCycWalk* GetCycWalk() const { return cycWalk_.get(); }
    NBEntryRecMgr& GetEntryRecMgr() const { return *entryMgr_; }
    // The lock this workstation holds on an entry record (0 .. 3).
    int HowLockedEntry(int32_t record) const;
    // Member objects.
    CVCustomFieldTable& GetCustomFields() const { return *customFields_; }
    // The call-status (record 25) and expense-type (record 26) labels.
    NBCallStatus& GetCallStatus() const { return *callStatus_; }
    NBExpenseType& GetExpenseTypes() const { return *expenseTypes_; }
    // The holiday calendar (record 29), loaded at open and filled with the
    // built-in calendar when a database is created.
    NBHolidays& GetHolidays() const { return *holidays_; }
    NBWordIndexMgr& GetWordIndexMgr() { return wordIndex_; }
    NBKeyPhrase& GetKeyPhrase() { return keyPhrase_; }
    const stCurrencyFormat& GetCurrencyFormat() const { return currency_; }
    // The shared and personal who/category lists kept in memory: always the
    // manager's own (null only while the database object is torn down), so
    // that the views and the current user change the very lists the manager
    // writes back.
    CVWhoCatLists* GetWhoCatLists();
    // The database's own who/category manager (the lists it serves).
    CVWhoCatMgr& GetWhoCatMgr() const { return *whoCat_; }
    // The current user: the member this workstation works as. It serves the
    // manager's lists as their member once its record has been read.
    NBUser& GetUser() const { return *user_; }

    // The database's file specification (its base name; the extension is
    // changed as each file of the set is reached).
    CVFileSpec& GetFileSpec() { return spec_; }
    void SetFileSpec(const CVFileSpec& spec) { spec_ = spec; }

    // The master record image.
    CVDBInfoRec& MasterInfo() { return master_; }
    const CVDBInfoRec& MasterInfo() const { return master_; }
    uint32_t DatabaseId() const { return master_.DatabaseId(); }
    // Reads the master record into the image, keeping lock `mode`; a wait other
    // than 1 is the general file's lock-mode override for the read. A failure
    // is shown to the user at once and returned.
    CVError MInfoRead(eLockModes mode, unsigned wait);
    // Writes the image as record 18 (the write releases the update lock).
    CVError MInfoWrite();

    // Commit deferral and flushing of the stores: general, entry, bit-string
    // and page-map, in that order. Flush commits each file written since its
    // last commit, once, even while locks are held, and returns the first
    // failure (108): a commit the disk refused is never taken for done.
    // While deferred, the heap files defer their frees too
    // (NBVarLenFileMgr::DeferFrees); Flush makes them after the commits.
    CVError SetFlushFlag(int on);
    CVError Flush();
    // Inside an operation: commits what it wrote so far (Flush) and goes on
    // deferring. For a step that must reach the disk only after the
    // entry's record has (the free of a slot the record no longer names).
    CVError FlushStep();
    // For a database open to this process alone that is thrown away whole
    // when its filling fails (a rebuild's new database): while held, no
    // operation commits a store or journals (the journal is closed), every
    // operation's writes wait for the release; the release commits them all
    // once (SetFlushFlag(0) and Flush, whose answer it is) and opens the
    // journal again. Refused (kWrongState) on a database opened shared.
    CVError HoldCommits(bool on);

    // Serialises the set-up of members between workstations: the update lock
    // of token 0x1FFE0D, given up after six attempts half a second apart.
    CVError StartSystemUserSetupPotectionMod();
    CVError StopSystemUserSetupPotectionMode();

    // ---- the database as a whole ----

    // Makes a new, empty database under file's name: the four stores (deny
    // all), the fixed general and entry-set records, the 17 indexes, the
    // recurring-entry table, the empty lists, default holidays and counters,
    // the members "Supervisor", "Guest" and (with membership checked, the
    // master flag 0x04 set before the call) the creator, the master record
    // with its database id, and the word index. On success the database is
    // open for this workstation; the current user is not set up. A failure is
    // shown with its own code ("Creating the database"), closes the stores
    // and removes every file the call made (a file of the set that existed
    // before refuses the creation with 106 and is left alone).
    CVError CreateDB(CVFileSpec* file, const char* creatorName, CVTaskFeedbackProtocol* feedback);
    // Adds the member `name` to the shared who names (names, or a copy read
    // for the call when null) under commit deferral, then ends the deferral
    // and flushes. *member is the new member number.
    CVError AddUserToDB(const char* name, const char* description, short* member, NBSWhoNames* names);
    // Completes a database the version-1 translator wrote (db/exchange,
    // convert10.cpp): entry sets 43 and 44 from the translator's sets, the
    // task and work-record indexes (0, 11, 12, 17) built from the stored
    // tasks, phone calls and expenses, the alarms still to come of the
    // entries of `alarms` filed, and a synchronisation record for every user
    // who has none. 206 when index 0 has been built already; 111 for a set
    // without bitmaps; else the first failure's code, after which index 0 is
    // made empty again so that the conversion can be run once more.
    CVError Convert10DB(const CVTranslatorEntrySet* alarms, const CVTranslatorEntrySet* set43,
                        const CVTranslatorEntrySet* set44);

    // Opens the database under file's name with the share mode: the stores,
    // the version test (identifiers 4 and 5 upgraded, any other but 6
    // refused with 105), the database password, the member and its password
    // (through the listener; open modes 3 and 4 skip all three), and
    // everything the open database keeps in memory. A failure closes
    // whatever was opened and returns the code; a name the listener let in
    // without making a member of it fails with the match's code (228, 229).
    CVError OpenDB(CVFileSpec* file, const char* userName, short openMode, unsigned short shareMode,
                   CVTaskFeedbackProtocol* feedback);
    // Asks the listener for a password (mode 0 the current member's, 1 the
    // database's): 0 accepted. Without a listener only an empty stored
    // password is accepted.
    short GetPassword(ePasswordMode mode, NBSWhoNames* names, short openMode, const char* userName);
    // Shows the engine's string messageId (21 or 22) with the current user's
    // name, the database's directory and base name; the alert's answer.
    short NotAMemberMsg(short messageId);

    // Ends the work on the open database: the open token released, the open
    // marker cleared where the general file has no byte-range locks, the
    // stores committed and closed, and the listener told (DatabaseOpened
    // with no name). Closes whatever is open, also after a failed open.
    void Close();
    // False only when the current member is neither 0 nor the creator, the
    // database checks membership and its creator is not member 1.
    bool CheckFilePermission();
    // Renames every file of the database to newName (the database then
    // carries that name); refused with string 14 and 102 without the right,
    // with string 18 and 102 while another workstation has it open; any other
    // failure renames back what was renamed and shows string 19.
    CVError Rename(CVFileSpec* newName);
    // Removes every file of the database; with ask the user confirms twice
    // (201 when not). Refused as Rename is without the right or while another
    // workstation has it open; a failed removal shows string 17. The object
    // then holds closed stores.
    CVError Delete(int ask);
    // Acts for member `memberName` (mode 2: the rebuild's, with no rights
    // test and no guest rules), or returns to the member who signed in. Any
    // other change needs the signed-in member's bit in the target's proxy
    // rights (string 23 and 102 without it), except acting for "Guest". A
    // member that is not found gives the match's code; nothing changes on a
    // failure.
    CVError BecomeProxyFor(const char* memberName, short mode);
    // Whether `date` is a valid occurrence of recurring entry `record` (read
    // with flags, no lock kept): false when it cannot be read or does not
    // recur.
    bool IsCurrentCycDateValid(int32_t record, un_date_time date, eEntryReadFlags flags);
    // Moves note `note` in the notes list: to the top (target 0), below the
    // last note the view's access manager lets the user see (target -1;
    // the top when there is none), or to the place of note `target`, where
    // saving puts it next to that note. 0; 111 without memory; 206 when
    // `note` or `target` is not a note; else the read's or the save's code.
    // The note keeps its place when anything fails.
    CVError PositionNote(int32_t note, int32_t target, NBAccessMgr* access);
    // Deletes scheduled entries and phone logs more than 60 days old that
    // entry-set record 5 holds, and messages of that age; run at open.
    void deleteOldEntries();
    // Moves the messages index's serial number on, so that other
    // workstations see it changed.
    CVError TouchMessageIndex();
    // The upgrades of an older database at open. From identifier 4: with
    // membership checked, every entry of the sets that general record 10
    // names whose modifier bits name a shared who name not in use has those
    // bits moved to its modifier groups where that group is in use. From 4
    // and 5: the member bitmaps of the shared who groups rebuilt from the
    // group bits of the shared who names.
    CVError fixupRightsROGroupsBits();
    CVError fixupSharedWhoMembershipBits();

    // Acting for another member, and whether this workstation holds the
    // database-open token.
    bool IsProxy() const { return proxy_ != 0; }
    bool HoldsOpenToken() const { return openToken_ != 0; }
    // The member who signed in at the last open (-1 before any).
    short SignedInMember() const { return signedIn_; }

    // The access manager's last search.
    struct LastSearch {
        int16_t have = 0;
        int16_t entryType = 0;
        int16_t highPriority = 0;
        int16_t lowPriority = 0;
        int16_t callStatus = 0;
        int16_t expenseType = 0;
        ST_CAT_ACCESS_INFO cat{};
        ST_WHO_ACCESS_INFO who{};
        int16_t messagesExcluded = 0;
    };
    LastSearch& GetLastSearch() { return lastSearch_; }

    // What the current member's stored normal-view sets were last brought up
    // to date with: the overall change counter of the database's copy of the
    // change counters as remembered (-1: none yet), and the one-byte counters
    // of the shared items recorded, laid out as the change-counter record
    // (720 who names at 2, 48 who groups at 722, 720 category names at 770,
    // 48 category groups at 1,490). They hold for member `member` only (-1:
    // not loaded yet).
    struct ViewCounters {
        static constexpr unsigned kBytes = 1538;
        int32_t overall = -1;
        int16_t member = -1;
        unsigned char recorded[kBytes] = {};
    };
    ViewCounters& GetViewCounters() { return viewCounters_; }

private:
    // The heap files of the stores (general bodies, entry sets, page maps,
    // entry parts, word lists).
    std::array<NBVarLenFileMgr*, 5> heaps();
    // The stores in the order of opening: page maps, entry sets, entries,
    // general records; a failure closes them all.
    CVError openStores(const CVFileSpec& spec, unsigned short share);
    void closeStores();
    // Opens this workstation's journal of the database (none on a file
    // system without byte locks).
    void openJournal();
    // While another workstation has any store open: 102 with the stores as
    // they were. Otherwise the stores are held deny-all (*share their mode
    // before).
    CVError holdExclusively(unsigned short* share);
    // Before a rename or a delete: without the right to change the files,
    // string 14 and 102; then holdExclusively, whose failure shows string 18
    // when another workstation has the database open and failString else.
    CVError holdForChange(unsigned short* share, short failString);
    // Opens the stores again with share after holdExclusively.
    CVError releaseExclusive(unsigned short share);
    // The steps of opening, of creating and their upgrades.
    CVError openSteps(CVFileSpec* file, const char* userName, short openMode, unsigned short shareMode,
                      bool* upgraded);
    CVError loginSteps(const char* userName, short openMode);
    CVError signInCreator(const char* creatorName);
    CVError createSteps(CVFileSpec* file, const char* creatorName, CVTaskFeedbackProtocol* feedback,
                        bool* finished);
    void renameSelf();

    CVDBInfoRec master_;
    stCurrencyFormat currency_;
    CVErrorMgr* errors_;
    CVDBListener* listener_;
    std::unique_ptr<CVCustomFieldTable> customFields_;
    std::unique_ptr<NBHolidays> holidays_;
    std::unique_ptr<NBUser> user_;
    std::unique_ptr<CVWhoCatMgr> whoCat_;
    NBWordIndexMgr wordIndex_;
    CVFileSpec spec_;
    int16_t proxy_ = 0;
    int16_t openToken_ = 0;
    int16_t signedIn_ = -1;
    // SetFlushFlag(1) began an operation whose released record locks are
    // kept until SetFlushFlag(0) (CVFile::KeepReleasedLocks).
    bool keepingLocks_ = false;
    // SetFlushFlag(0) left the header locks of the heaps with frees pending
    // kept, for Flush's frees; they go at its end (or at the next
    // SetFlushFlag or the close, when no flush came).
    bool keptForFrees_ = false;
    void endKeptForFrees();
    bool commitsHeld_ = false; // HoldCommits
    std::unique_ptr<NBCallStatus> callStatus_;
    std::unique_ptr<NBExpenseType> expenseTypes_;
    LastSearch lastSearch_;
    ViewCounters viewCounters_;
    NBKeyPhrase keyPhrase_;
    std::unique_ptr<NBBitStrRecMgr> bitStrMgr_;
    std::unique_ptr<NBRecordMgr> recMgr_;
    std::unique_ptr<NBIndexPageMapRecMgr> pageMapMgr_;
    std::unique_ptr<NBCycTable> cycTable_;
    std::unique_ptr<NBCycMgr> cycMgr_;
    std::unique_ptr<NBEntryRecMgr> entryMgr_;
    std::unique_ptr<NBOpJournal> journal_;
    std::unique_ptr<NBCycWalk> cycWalk_;
};
