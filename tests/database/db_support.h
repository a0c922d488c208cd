// What the tests of creating, opening, closing, renaming and deleting whole
// databases share: a workstation's database object with its listener, a
// fresh directory that is also the configuration directory, and a database
// created there.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/database/user.h"
#include "db/database/verifypw.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entrymgr.h"
#include "db/storage/entryset.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kfault.h"
#include "tests/support/testlistener.h"
#include "tests/support/testsupport.h"

namespace dbtest {

// A listener whose answer to the password questions a test chooses; by
// default it passes only a password that is not there (an empty one typed).
class LoginListener : public cvtest::TestListener {
public:
    short AskPassword(ePasswordMode mode, const char* base, VerifyPassword* verify, NBSWhoNames* names,
                      short openMode, NBUser* user, const char* userName) override {
        cvtest::TestListener::AskPassword(mode, base, verify, names, openMode, user, userName);
        asked.push_back(mode);
        if (onAsk) return onAsk(mode, verify, names, user, userName);
        const char* typed = mode == ePasswordDatabase ? dbPassword.c_str() : userPassword.c_str();
        return verify->Verify(reinterpret_cast<const unsigned char*>(typed)) == 0 ? 0 : 1;
    }

    std::string dbPassword, userPassword;
    std::vector<ePasswordMode> asked;
    std::function<short(ePasswordMode, VerifyPassword*, NBSWhoNames*, NBUser*, const char*)> onAsk;
};

// One workstation.
struct Desk {
    CVErrorMgr errors;
    LoginListener listener;
    NBDatabase db{&errors, &listener};
};

// A directory for the databases, serving also as the configuration
// directory (the holidays read WIN.INI there).
struct Place {
    cvtest::TempDir dir;
    cvtest::ConfigDirectory config{dir.path()};
    std::string base(const std::string& name = "org") const { return dir.file(name); }
    // The names of the files in the directory.
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.insert(e.path().filename());
        return out;
    }
};

// While it lives, temporary directories are made on the memory file system
// when the machine has one: for tests that create many databases and whose
// subject is not the disk.
class MemoryTempDir {
public:
    MemoryTempDir() {
        if (const char* old = std::getenv("TMPDIR")) old_ = old, had_ = true;
        if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    }
    ~MemoryTempDir() {
        if (had_)
            ::setenv("TMPDIR", old_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    MemoryTempDir(const MemoryTempDir&) = delete;
    MemoryTempDir& operator=(const MemoryTempDir&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

// The nine files of a database's stores under base name `name`.
inline std::set<std::string> storeFiles(const std::string& name) {
    std::set<std::string> out;
    for (const char* ext : {".gfl", ".gvl", ".efl", ".evl", ".ewl", ".bfl", ".bvl", ".pfl", ".pvl"})
        out.insert(name + ext);
    // The workstations' journal, made with the database.
    out.insert(name + ".jnl");
    return out;
}

// Creates a database: membership checked or not, made by `creator`; the
// object is left open as CreateDB leaves it.
inline CVError create(NBDatabase& db, const std::string& base, bool membership, const char* creator) {
    db.MasterInfo().SetFlags(membership ? CVDBInfoRec::kMembershipChecked : 0);
    CVFileSpec spec(base.c_str());
    return db.CreateDB(&spec, creator, nullptr);
}

inline CVError open(NBDatabase& db, const std::string& base, const char* user, short mode = 1,
                    unsigned short share = CVFile::kShareDenyNone) {
    CVFileSpec spec(base.c_str());
    return db.OpenDB(&spec, user, mode, share, nullptr);
}

// Opens the database as `user` in a child process killed right after its
// n-th write: -1 when it was killed, else 0 when the open succeeded and 1
// when it failed.
inline int openDyingAfterWrites(const std::string& base, const char* user, long n) {
    cvtest::Workstation dying([base, user, n](cvtest::Workstation&) {
        Desk desk;
        kernel::KillAfterWrites(n);
        const CVError rc = open(desk.db, base, user);
        kernel::KillAfterWrites(0);
        desk.db.Close();
        return rc == 0 ? 0 : 1;
    });
    return dying.join();
}

// Whether any of the database's stores is open.
inline bool anyStoreOpen(NBDatabase& db) {
    NBEntryRecMgr& entries = db.GetEntryRecMgr();
    NBBitStrRecMgr& sets = db.GetBitStrRecMgr();
    NBIndexPageMapRecMgr& maps = db.GetPageMapRecMgr();
    return db.GetRecordMgr().SlotFile().IsOpen() || db.GetRecordMgr().BodyFile().IsOpen() ||
           entries.FixedFile().IsOpen() || entries.PartsFile().IsOpen() || entries.WordsFile().IsOpen() ||
           sets.FixedFile().IsOpen() || sets.HeapFile().IsOpen() || maps.FixedFile().IsOpen() ||
           maps.HeapFile().IsOpen();
}

} // namespace dbtest
