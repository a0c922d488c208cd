// The open database: one object per database the host works with, created by
// the host with its error manager and its database listener, and handed to
// every store, index, entry and list object of the engine. It owns the stores
// of the file set and the objects the open database keeps in memory, and it
// keeps an image of the master record.
#pragma once
#include <cstdint>
#include <memory>

#include "db/database/dbinfo.h"
#include "db/views/kpsearch.h"
#include "db/views/wordindx.h"
#include "os/cverror.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"
#include "os/cvparse.h"

class CVDBListener;
class NBRecordMgr;
class NBBitStrRecMgr;
class NBIndexPageMapRecMgr;
class NBEntryRecMgr;
class CVCustomFieldTable;
class NBHolidays;
class CVWhoCatLists;
class CVWhoCatMgr;
class NBUser;
class NBCycTable;
class NBCycMgr;
class NBCycWalk;

class NBDatabase {
public:
    // Source line of a failed master-record read, as the user is shown it.
    static constexpr int kMInfoReadLine = 1376;
    // The file identifier of the general-record store.
    static constexpr unsigned short kGeneralFileID = 6;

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
    // The walk of the recurring entries beside an index, over that table.
    NBCycWalk* GetCycWalk() const { return cycWalk_.get(); }
    NBEntryRecMgr& GetEntryRecMgr() const { return *entryMgr_; }
    // The lock this workstation holds on an entry record (0 .. 3).
    int HowLockedEntry(int32_t record) const;
    // Member objects.
    CVCustomFieldTable& GetCustomFields() const { return *customFields_; }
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
    CVError SetFlushFlag(int on);
    CVError Flush();

    // Serialises the set-up of members between workstations: the update lock
    // of token 0x1FFE0D, given up after six attempts half a second apart.
    CVError StartSystemUserSetupPotectionMod();
    CVError StopSystemUserSetupPotectionMode();

    // Acting for another member, and whether this workstation holds the
    // database-open token.
    bool IsProxy() const { return proxy_ != 0; }
    bool HoldsOpenToken() const { return openToken_ != 0; }

    // The access manager's last search.
    struct LastSearch {
        int16_t have = 0;
        int16_t entryType = 0;
        int16_t highPriority = 0;
        int16_t lowPriority = 0;
        int16_t callStatus = 0;
        int16_t expenseType = 0;
    };
    LastSearch& GetLastSearch() { return lastSearch_; }

private:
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
    LastSearch lastSearch_;
    NBKeyPhrase keyPhrase_;
    std::unique_ptr<NBBitStrRecMgr> bitStrMgr_;
    std::unique_ptr<NBRecordMgr> recMgr_;
    std::unique_ptr<NBIndexPageMapRecMgr> pageMapMgr_;
    std::unique_ptr<NBCycTable> cycTable_;
    std::unique_ptr<NBCycMgr> cycMgr_;
    std::unique_ptr<NBEntryRecMgr> entryMgr_;
    std::unique_ptr<NBCycWalk> cycWalk_;
};
