// The open database: one object per database the host works with, created by
// the host with its error manager and its database listener, and handed to
// every store, index, entry and list object of the engine. It owns the stores
// of the file set; so far the general-record store (".gfl"/".gvl").
#pragma once
#include <memory>

#include "os/cverror.h"

class CVDBListener; // the host's listener: network notices, passwords, questions
class NBRecordMgr;
class CVWhoCatLists; // the who/category manager's lists and counters

class NBDatabase {
public:
    // errors and listener stay the host's (not owned; either may be null).
    // Creates the stores; nothing is opened.
    NBDatabase(CVErrorMgr* errors, CVDBListener* listener);
    // Closes and deletes the stores.
    ~NBDatabase();
    NBDatabase(const NBDatabase&) = delete;
    NBDatabase& operator=(const NBDatabase&) = delete;

    CVErrorMgr* GetErrorMgr() const { return errors_; }
    CVDBListener* GetListener() const { return listener_; }
    // The general-record store (typed records, lock tokens).
    NBRecordMgr& GetRecordMgr() const { return *recMgr_; }
    // The in-memory who/category lists and change counters (the manager's;
    // not owned), null while there are none.
    CVWhoCatLists* GetWhoCatLists() const { return whoCatLists_; }
    void SetWhoCatLists(CVWhoCatLists* lists) { whoCatLists_ = lists; }

private:
    CVErrorMgr* errors_;
    CVDBListener* listener_;
    std::unique_ptr<NBRecordMgr> recMgr_;
    CVWhoCatLists* whoCatLists_ = nullptr;
};
