#include "host/demo.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/database/netmsg.h"
#include "db/database/user.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/storage/recmgr.h"
#include "host/hostui.h"
#include "os/cverror.h"
#include "os/cvfile.h"

namespace host {

namespace {

const char* const kWs1 = "workstation 1";
const char* const kWs2 = "workstation 2";
const char* const kCreator = "Carla";
const char* const kOther = "Bruno";

// One side of the two pipes between the workstations: each tells the other
// that a step is done and waits for the other's.
struct Line {
    int out = -1, in = -1;
    bool Tell(char step) const { return ::write(out, &step, 1) == 1; }
    char Await() const {
        char c = 0;
        return ::read(in, &c, 1) == 1 ? c : 0;
    }
};

// One workstation: its error manager, listener and database object.
struct Workstation {
    explicit Workstation(const char* who) : listener(who), db(&errors, &listener) {}
    CVErrorMgr errors;
    HostListener listener;
    NBDatabase db;
    const char* Who() const { return listener.Who(); }
};

int fail(const char* who, const char* what, CVError rc) {
    std::printf("[%s] %s failed: code %d\n", who, what, rc);
    return 1;
}

// Removes a database left from an earlier run.
void removeEarlier(const std::string& base) {
    for (const char* ext : {".gfl", ".gvl", ".efl", ".evl", ".ewl", ".bfl", ".bvl", ".pfl", ".pvl", ".BKT", ".alr"}) {
        CVFileSpec old(base.c_str());
        old.SetExtension(ext);
        CVFile::DeleteFile(old);
    }
}

// Workstation 1 makes the database: membership checked, made by Carla, with
// Bruno as a member too.
int makeDatabase(const std::string& base) {
    Workstation ws(kWs1);
    ws.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
    CVFileSpec spec(base.c_str());
    CVError rc = ws.db.CreateDB(&spec, kCreator, nullptr);
    if (rc) return fail(kWs1, "creating the database", rc);
    short member = -1;
    if ((rc = ws.db.AddUserToDB(kOther, "", &member, nullptr))) return fail(kWs1, "adding Bruno", rc);
    std::printf("[%s] made the database %s (id %08X) with the members", kWs1, base.c_str(), ws.db.DatabaseId());
    NBSWhoNames& names = ws.db.GetWhoCatMgr().sWhoNames;
    for (short n = 0; n < kWcMaxMembers; ++n) {
        if (!names.InUse(n) || !names.IsUser(n)) continue;
        char name[kWcNameLen + 1];
        names.GetName(n, name, sizeof name);
        std::printf(" %d %s", n, name);
    }
    std::printf("\n");
    ws.db.Close();
    return 0;
}

int openAs(Workstation& ws, const std::string& base, const char* user) {
    CVFileSpec spec(base.c_str());
    CVError rc = ws.db.OpenDB(&spec, user, 1, CVFile::kShareDenyNone, nullptr);
    if (rc) return fail(ws.Who(), "opening the database", rc);
    std::printf("[%s] opened the database as %s (member %d)\n", ws.Who(), ws.db.GetUser().Name(),
                ws.db.GetUser().Member());
    return 0;
}

// Workstation 2: Bruno opens the database beside Carla, is refused what she
// holds and told so, waits for the record she holds, then receives the
// notice she sent, and keeps the database open while she tries to delete it.
int workstationTwo(const std::string& base, const Line& line, int wireIn) {
    Workstation ws(kWs2);
    if (openAs(ws, base, kOther)) return 1;
    if (!line.Tell('o') || line.Await() != 'h') return 1;

    std::printf("[%s] reads the master record for update, without waiting:\n", kWs2);
    CVError rc = ws.db.MInfoRead(eLockUpdate, CVFile::kLockNoWait);
    std::printf("[%s] code %d\n", kWs2, rc);
    if (rc != cverr::kInUse) return 1;

    PrintingLockCallbacks callbacks(kWs2);
    ws.db.GetRecordMgr().SlotFile().SetLockFailureCallbackFunctor(&callbacks);
    if (!line.Tell('w')) return 1;
    rc = ws.db.MInfoRead(eLockUpdate, 1);
    ws.db.GetRecordMgr().SlotFile().SetLockFailureCallbackFunctor(nullptr);
    std::printf("[%s] waited and read the master record for update: code %d, quarter start %d\n", kWs2, rc,
                ws.db.MasterInfo().QuarterStart());
    if (rc) return 1;
    ws.db.GetRecordMgr().LockRec(CVDBInfoRec::kRecNo, eLockUpdate, 0);

    unsigned char bytes[stMessageData::kSize];
    if (::read(wireIn, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) return 1;
    CVNetMessage notice(ws.db, stMessageData::Unpack(bytes));
    std::printf("[%s] received notice kind %d for entry %d: status %d%s\n", kWs2, notice.Data().kind,
                notice.Data().entry, notice.Status(), notice.Status() == 0 ? " (for this database, intact)" : "");
    if (!line.Tell('n') || line.Await() != 'd') return 1;
    ws.db.Close();
    std::printf("[%s] closed the database\n", kWs2);
    return notice.Status() == 0 ? 0 : 1;
}

} // namespace

int Demo(const std::string& dir) {
    const std::string base = dir + "/sample";
    removeEarlier(base);
    if (makeDatabase(base)) {
        std::printf("could not make the database in %s\n", dir.c_str());
        return 1;
    }
    Workstation ws(kWs1);
    if (openAs(ws, base, kCreator)) return 1;

    int toTwo[2], toOne[2], wire[2];
    if (::pipe(toTwo) != 0 || ::pipe(toOne) != 0 || ::pipe(wire) != 0) return 1;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(toTwo[1]);
        ::close(toOne[0]);
        ::close(wire[1]);
        const int rc = workstationTwo(base, Line{toOne[1], toTwo[0]}, wire[0]);
        std::fflush(stdout);
        ::_exit(rc);
    }
    ::close(toTwo[0]);
    ::close(toOne[1]);
    ::close(wire[0]);
    const Line line{toTwo[1], toOne[0]};
    ws.listener.wire = wire[1];
    auto finish = [&](int rc) {
        ::close(toTwo[1]);
        ::close(wire[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        const int childRc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        ws.db.Close();
        std::printf("[%s] closed the database\n", kWs1);
        return rc ? rc : childRc;
    };

    if (line.Await() != 'o') return finish(1);
    CVError rc = ws.db.MInfoRead(eLockUpdate, 1);
    if (rc) return finish(fail(kWs1, "reading the master record", rc));
    std::printf("[%s] changes the database's settings: holds the master record for update\n", kWs1);
    if (!line.Tell('h') || line.Await() != 'w') return finish(1);
    ::usleep(3200 * 1000); // let the other workstation wait a while
    std::printf("[%s] writes the master record, which lets it go\n", kWs1);
    std::fflush(stdout);
    ws.db.MasterInfo().SetQuarterStart(401);
    if ((rc = ws.db.MInfoWrite())) return finish(fail(kWs1, "writing the master record", rc));
    CVNetMessage notice(ws.db, eNetNewMail);
    unsigned char members[1] = {0x08}; // member 3, Bruno
    notice.SetUsers(members, 1);
    notice.SetEntry(1);
    ws.listener.SendNetMessage(&notice);

    // The database is Carla's, but Bruno has it open.
    if (line.Await() != 'n') return finish(1);
    std::printf("[%s] deletes the database while the other workstation has it open:\n", kWs1);
    rc = ws.db.Delete(0);
    std::printf("[%s] code %d; the database stays\n", kWs1, rc);
    if (rc != NBDatabase::kInUseCode || !line.Tell('d')) return finish(1);
    return finish(0);
}

} // namespace host
