// cvhost: a small command-line host in the organizer application's place. It
// owns the error manager and the database listener, answers the libraries'
// questions on the terminal, carries network notices between its
// workstations, and shows what the user would see.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/netmsg.h"
#include "db/storage/entryset.h"
#include "db/storage/recmgr.h"
#include "os/cverror.h"
#include "os/cvfile.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kprofile.h"

namespace {

// The host's alerts: printed, and answered the way that ends any question.
class PrintingSink : public kernel::AlertSink {
public:
    int Show(const std::string& text, const std::string* caption, unsigned style) override {
        int answer = kernel::CautiousAnswer(style);
        std::printf("    +-- %s --\n", caption ? caption->c_str() : "Error");
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::printf("    | %s\n", text.substr(start, end - start).c_str());
            start = end + 1;
        }
        std::printf("    +-- (answered %s)\n", answerName(answer));
        return answer;
    }

private:
    static const char* answerName(int id) {
        switch (id) {
        case kernel::kIdOk: return "OK";
        case kernel::kIdCancel: return "Cancel";
        case kernel::kIdNo: return "No";
        case kernel::kIdAbort: return "Abort";
        default: return "?";
        }
    }
};

class PrintingLockCallbacks : public CVLockFailureCallbacks {
public:
    short LockFailed(short attempt) override {
        std::printf("  [workstation 2] waiting for the lock, attempt %d\n", attempt);
        return 0;
    }
    short LockWaitEnded() override {
        std::printf("  [workstation 2] the wait has ended\n");
        return 0;
    }
};

// The host's listener: a workstation's settings, and the notices it is handed
// go down the host's own wire (a pipe to the other workstation).
class HostListener : public CVDBListener {
public:
    explicit HostListener(const char* who) : who_(who) {}
    int wire = -1;

    void EntryWritten(NBEntry*) override {}
    void SendNetMessage(CVNetMessage* notice) override {
        unsigned char bytes[stMessageData::kSize];
        notice->Data().Pack(bytes);
        std::printf("  [%s] sends notice kind %d for entry %d\n", who_, notice->Data().kind,
                    notice->Data().entry);
        if (wire >= 0 && ::write(wire, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes))
            std::printf("  [%s] the wire is down\n", who_);
    }
    void ProgressStep(long, long) override {}
    void ProgressEnd() override {}
    void ProgressBegin(long) override {}
    void DatabaseOpened(const char*) override {}
    void NewMailStatus(short, long) override {}
    void NextAlarmChanged(const un_date_time*) override {}
    void CurrentUserChanged(const char*) override {}
    void WhoCatAdded(short, short) override {}
    void GetDefaultAreaCode(char* buf, short size) override { fill(buf, size, "212"); }
    void GetDefaultAddressFormatName(char* buf, short size) override { fill(buf, size, "USA"); }
    short IsMonthBeforeDay() override { return 1; }
    short ConfirmDelete(NBEntry*, un_date_time*, short*) override { return 0; }
    short FinishEMailChoice(short*, short*, short, short) override { return 3; }
    short AskPassword(ePasswordMode, const char*, VerifyPassword*, NBSWhoNames*, short, NBUser*,
                      const char*) override {
        return 1; // nobody at the keyboard: refuse
    }
    short GetSalvageFileSpec(CVFileSpec*) override { return 1; }
    void GetCurrencyFormat(stCurrencyFormat* format) override { std::strcpy(format->symbol, "$"); }
    // The system INI file: a file of the configuration directory.
    void GetSystemIniFileName(char* buf, short size) override {
        fill(buf, size, (kernel::ConfigDirectory() + "/corvane.ini").c_str());
    }
    short IsNetworkActive() override { return 1; }
    void GetOwnerName(char* buf, short size) override { fill(buf, size, "Owner"); }
    short Uses24HourClock() override { return 0; }
    eCalWeekStart GetWeekStart() override { return eWeekStartSunday; }
    short GetSelectedDate(un_date_time*) override { return 0; }

private:
    static void fill(char* buf, short size, const char* text) {
        if (!buf || size <= 0) return;
        std::strncpy(buf, text, static_cast<size_t>(size - 1));
        buf[size - 1] = '\0';
    }
    const char* who_;
};

// The sample database: its general records 1 to 30 and its entry-set files,
// with a master record naming the database.
int makeSample(const std::string& base, CVErrorMgr& errors, HostListener& listener) {
    for (const char* ext : {".gfl", ".gvl", ".bfl", ".bvl"}) {
        CVFileSpec old(base.c_str());
        old.SetExtension(ext);
        CVFile::DeleteFile(old); // a sample left from an earlier run
    }
    NBDatabase db(&errors, &listener);
    CVFileSpec spec(base.c_str());
    if (db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID)) return 1;
    for (int i = 1; i <= 30; ++i) {
        int32_t rec = 0;
        if (db.GetRecordMgr().AllocRec(static_cast<eRecTypes>(i == CVDBInfoRec::kRecNo ? CVDBInfoRec::kRecType : 2001),
                                       eLockNone, &rec))
            return 1;
    }
    CVFileSpec bits(base.c_str());
    if (db.GetBitStrRecMgr().Create(bits, CVFile::kShareDenyNone)) return 1;
    if (db.MInfoRead(eLockUpdate, 1)) return 1;
    db.MasterInfo().SetDatabaseId(0x0BEEF001);
    db.MasterInfo().SetQuarterStart(101);
    db.MasterInfo().SetFlags(CVDBInfoRec::kGuestsMayOpen);
    if (db.MInfoWrite()) return 1;
    if (db.GetWordIndexMgr().InitForNewDb()) return 1;
    std::printf("[workstation 1] made the sample database %s (id %08X)\n", base.c_str(),
                db.DatabaseId());
    return 0;
}

int openSample(NBDatabase& db, const std::string& base) {
    CVFileSpec spec(base.c_str());
    CVError rc = db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone);
    CVFileSpec bits(base.c_str());
    if (!rc) rc = db.GetBitStrRecMgr().Open(bits, CVFile::kShareDenyNone);
    if (!rc) rc = db.MInfoRead(eLockNone, 1);
    return rc;
}

// Workstation 2: opens the database while workstation 1 holds its master
// record, is refused and told so, waits for the record, then receives the
// notice workstation 1 sent.
int workstationTwo(const std::string& base, int ready, int wireIn) {
    CVErrorMgr errors;
    HostListener listener("workstation 2");
    NBDatabase db(&errors, &listener);
    int rc = openSample(db, base);
    std::printf("[workstation 2] opened the same database: code %d, id %08X\n", rc, db.DatabaseId());
    if (rc) return 1;
    std::printf("[workstation 2] reads the master record for update, without waiting:\n");
    rc = db.MInfoRead(eLockUpdate, CVFile::kLockNoWait);
    std::printf("[workstation 2] code %d\n", rc);
    PrintingLockCallbacks callbacks;
    db.GetRecordMgr().SlotFile().SetLockFailureCallbackFunctor(&callbacks);
    char go = 'w';
    if (::write(ready, &go, 1) != 1) return 1;
    rc = db.MInfoRead(eLockUpdate, 1);
    std::printf("[workstation 2] waited and read the master record for update: code %d\n", rc);
    db.GetRecordMgr().LockRec(CVDBInfoRec::kRecNo, eLockUpdate, 0);
    unsigned char bytes[stMessageData::kSize];
    if (::read(wireIn, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) return 1;
    CVNetMessage notice(db, stMessageData::Unpack(bytes));
    std::printf("[workstation 2] received notice kind %d for entry %d: status %d%s\n",
                notice.Data().kind, notice.Data().entry, notice.Status(),
                notice.Status() == 0 ? " (for this database, intact)" : "");
    return 0;
}

int demo(const std::string& dir) {
    std::string base = dir + "/sample";
    CVErrorMgr errors;
    HostListener listener("workstation 1");
    if (makeSample(base, errors, listener)) {
        std::printf("could not make the sample database in %s\n", dir.c_str());
        return 1;
    }
    NBDatabase db(&errors, &listener);
    if (openSample(db, base)) return 1;
    if (db.MInfoRead(eLockUpdate, 1)) return 1;
    std::printf("[workstation 1] holds the master record for update\n");

    int ready[2], wire[2];
    if (::pipe(ready) != 0 || ::pipe(wire) != 0) return 1;
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(wire[1]);
        int rc = workstationTwo(base, ready[1], wire[0]);
        std::fflush(stdout);
        ::_exit(rc);
    }
    ::close(ready[1]);
    ::close(wire[0]);
    listener.wire = wire[1];
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) return 1;
    ::usleep(3200 * 1000); // let the other workstation wait a while
    std::printf("[workstation 1] writes the master record, which lets it go\n");
    std::fflush(stdout);
    db.MasterInfo().SetQuarterStart(401);
    if (db.MInfoWrite()) return 1;
    CVNetMessage notice(db, eNetNewMail);
    unsigned char members[1] = {0x02}; // member 1
    notice.SetUsers(members, 1);
    notice.SetEntry(1);
    listener.SendNetMessage(&notice);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void usage() {
    std::printf("usage: cvhost demo DIR    two workstations on a sample database in DIR\n");
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    PrintingSink sink;
    kernel::SetAlertSink(&sink);
    if (!CVDBStarted()) {
        std::printf("the engine library could not start\n");
        return 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "demo") == 0) return demo(argv[2]);
    usage();
    return argc >= 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
}
