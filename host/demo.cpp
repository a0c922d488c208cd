#include "host/demo.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/database/netmsg.h"
#include "db/database/user.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/entries/entrydelete.h"
#include "db/entries/entryform.h"
#include "db/entries/entrymgr.h"
#include "host/hostui.h"
#include "host/hostview.h"
#include "os/cvdate.h"
#include "os/cverror.h"
#include "os/cvfile.h"
#include "platform/kernel/kfile.h"

namespace host {

namespace {

const char* const kWs1 = "workstation 1";
const char* const kWs2 = "workstation 2";
const char* const kCreator = "Carla"; // member 2
const char* const kOther = "Bruno";   // member 3
constexpr short kCarla = 2, kBruno = 3;

// The Monday the weekly meeting starts on, and its hour.
constexpr un_date_time kFirstMonday = un_date_time::Make(2024, 6, 3, 0);
constexpr unsigned kTen = 10 * 60;
constexpr int kWeeks = 8;

un_date_time mondayAfter(int weeks, unsigned minute) {
    un_date_time d = kFirstMonday;
    CVDate::DateFwrd(&d, 7L * weeks, 'D');
    d.SetMinute(minute);
    return d;
}

// One workstation: its error manager, listener and database object.
struct Workstation {
    explicit Workstation(const char* who) : listener(who), db(&errors, &listener) {}
    CVErrorMgr errors;
    HostListener listener;
    NBDatabase db;
    const char* Who() const { return listener.Who(); }
};

int fail(const char* who, const char* what, CVError rc) {
    std::fflush(stdout);
    std::fprintf(stderr, "[%s] %s failed: code %d\n", who, what, rc);
    return 1;
}

// One side of the pipes between the workstations: each tells the other that
// a step is done, and the notices of its listener travel the same way.
struct Line {
    int out = -1, in = -1;
    bool Tell(char step) const { return ::write(out, &step, 1) == 1; }
    // Takes the notices that come first, each checked against the database
    // and told; then the step, which must be the one awaited.
    bool Await(Workstation& ws, char step) const {
        for (;;) {
            char c = 0;
            if (::read(in, &c, 1) != 1) return false;
            if (c != HostListener::kNoticeTag) return c == step;
            unsigned char bytes[stMessageData::kSize];
            size_t got = 0;
            while (got < sizeof bytes) {
                const ssize_t n = ::read(in, bytes + got, sizeof bytes - got);
                if (n <= 0) return false;
                got += size_t(n);
            }
            CVNetMessage notice(ws.db, stMessageData::Unpack(bytes));
            std::printf("  [%s] received notice kind %d for entry %d: status %d%s\n", ws.Who(), notice.Data().kind,
                        notice.Data().entry, notice.Status(),
                        notice.Status() == 0 ? " (for this database, intact)" : "");
            if (notice.Status() != 0) return false;
        }
    }
};

// The files of a database; any of them there means a database is there
// (whole or damaged), to be opened and never replaced.
constexpr const char* kDatabaseFiles[] = {".gfl", ".gvl", ".efl", ".evl", ".ewl", ".bfl",
                                          ".bvl", ".pfl", ".pvl", ".BKT", ".alr"};

bool holdsDatabase(const std::string& base) {
    for (const char* ext : kDatabaseFiles)
        if (kernel::FileExists(base + ext)) return true;
    return false;
}

// The database's members, on one line after the text.
void printMembers(Workstation& ws, const char* text) {
    std::printf("[%s] %s", ws.Who(), text);
    NBSWhoNames& names = ws.db.GetWhoCatMgr().sWhoNames;
    for (short n = 0; n < kWcMaxMembers; ++n) {
        if (!names.InUse(n) || !names.IsUser(n)) continue;
        char name[kWcNameLen + 1];
        names.GetName(n, name, sizeof name);
        std::printf(" %d %s", n, name);
    }
    std::printf("\n");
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
    std::printf("[%s] made the database %s (id %08X)\n", kWs1, base.c_str(), ws.db.DatabaseId());
    printMembers(ws, "the database has the members");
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

void setText(NBEntry& e, const char* text) {
    stEntryFullTextInfo* t = e.Info()->FullText();
    std::memset(t->text, 0, sizeof t->text);
    std::strncpy(t->text, text, sizeof t->text - 1);
    e.Fixed()->textLength = static_cast<uint16_t>(std::strlen(t->text) + 1);
}

void setName(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

// A new entry of the type, filled and saved; its record number (0 after a
// failure, told).
template <typename Fill>
int32_t saveNew(Workstation& ws, short type, const char* what, Fill fill) {
    NBEntry e(&ws.db, entryread::kEdit, 1);
    if (e.Status() || e.InitializeForAdd(type, 0)) return 0;
    fill(e);
    e.CheckForChanges();
    CVError rc = 0;
    const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
    if (rc || rec <= 0) {
        fail(ws.Who(), what, rc);
        return 0;
    }
    std::printf("[%s] saved %s: entry %d\n", ws.Who(), what, rec);
    return rec;
}

// The members the entry is for, as a user picks them: its readers and
// modifiers follow.
void attend(NBEntry& e, std::initializer_list<short> members) {
    const stEntryBits old = e.Display()->bits;
    st_selected_who& who = e.Display()->bits.who;
    std::memset(who.sNames, 0, sizeof who.sNames);
    for (short m : members) WcSetBit(who.sNames, unsigned(m), true);
    e.UpdateRightsBits(old);
}

struct Saved {
    int32_t meeting = 0, task = 0, person = 0;
};

void markReadableByAll(NBEntry& e) {
    stEntryFixedInfo& f = *e.Fixed();
    f.access = static_cast<uint16_t>(f.access | entryaccess::kEveryoneReads);
}

// Carla saves the weekly meeting with Bruno, a task and a person every member
// may read.
bool saveEntries(Workstation& ws, Saved* saved) {
    saved->meeting = saveNew(ws, eEntrySchedule, "a weekly meeting with two attendees", [](NBEntry& e) {
        setText(e, "Planning meeting");
        stEntryFixedInfo& f = *e.Fixed();
        f.startDateTime = mondayAfter(0, kTen);
        f.perType.sched.eventLen = stEventLen::Minutes(60);
        f.cycRule = st_cyc_time::Make(0, 0, 1 << 1); // every Monday
        f.lowerBound = mondayAfter(0, 0);
        f.upperBound = mondayAfter(kWeeks - 1, 0);
        attend(e, {kCarla, kBruno});
        // The attendees may delete what they may change.
        f.flags = static_cast<uint8_t>(f.flags | entryflag::kModifiersDelete);
    });
    saved->task = saveNew(ws, eEntryTask, "a task", [](NBEntry& e) {
        setText(e, "Send the minutes");
        e.Fixed()->startDateTime = mondayAfter(0, un_date_time::kNoTime);
        attend(e, {kCarla, kBruno});
    });
    saved->person = saveNew(ws, eEntryPeople, "a person", [](NBEntry& e) {
        setText(e, "Met at the fair");
        // An address every member may read: Bruno's people list shows it.
        markReadableByAll(e);
        stPeopleDisplay& p = e.Display()->perType.people;
        setName(p.lastName, sizeof p.lastName, "Quist");
        setName(p.firstName, sizeof p.firstName, "Dora");
        setName(p.company, sizeof p.company, "Quist & Co");
    });
    return saved->meeting && saved->task && saved->person;
}

bool shows(const std::vector<ViewRow>& rows, int32_t record, un_date_time date) {
    for (const ViewRow& r : rows)
        if (r.second == record && r.first.DatePart() == date.DatePart()) return true;
    return false;
}

bool showsEntry(const std::vector<ViewRow>& rows, int32_t record) {
    for (const ViewRow& r : rows)
        if (r.second == record) return true;
    return false;
}

// Workstation 2: Bruno opens the database beside Carla; after her notices he
// sees her entries through the indexes and deletes one occurrence of the
// meeting; he is refused the task while she edits it and is shown the
// message, waits for it and sees her change; he keeps the database open
// while she tries to delete it.
int workstationTwo(const std::string& base, const Line& line, Saved saved) {
    Workstation ws(kWs2);
    ws.listener.wire = line.out;
    if (openAs(ws, base, kOther)) return 1;
    if (!line.Tell('o') || !line.Await(ws, 's')) return 1;

    std::printf("[%s] after the notices, his views show:\n", kWs2);
    const std::vector<ViewRow> schedule = ShowSchedule(ws.db, kWs2, kFirstMonday, 21);
    const std::vector<ViewRow> tasks = ShowTasks(ws.db, kWs2);
    const std::vector<ViewRow> people = ShowPeople(ws.db, kWs2);
    for (int w = 0; w < 3; ++w)
        if (!shows(schedule, saved.meeting, mondayAfter(w, 0))) return fail(kWs2, "seeing the meeting", -1);
    if (!showsEntry(tasks, saved.task) || !showsEntry(people, saved.person))
        return fail(kWs2, "seeing the task and the person", -1);

    const un_date_time hole = mondayAfter(1, 0);
    std::printf("[%s] deletes the meeting of ", kWs2);
    PrintDate(hole);
    std::printf(" only:\n");
    {
        ws.listener.selected = hole;
        NBEntry e(&ws.db, entryread::kEdit, 1);
        CVError rc = e.Read(saved.meeting, entryread::kEdit, eEntryUpdate, 0, 1);
        NBDeleteRequest request;
        request.removeEntry = 1;
        request.deleteNotFinish = 1;
        if (!rc) rc = e.Delete(&request);
        ws.listener.selected = un_date_time();
        if (rc) return fail(kWs2, "deleting one occurrence", rc);
    }
    if (!line.Tell('x') || !line.Await(ws, 'e')) return 1;

    std::printf("[%s] opens the task for editing, without waiting:\n", kWs2);
    {
        NBEntry e(&ws.db, entryread::kEdit, 1);
        CVError rc = e.Read(saved.task, entryread::kEdit, eEntryUpdate, 0, 2);
        if (rc != cverr::kInUse) return fail(kWs2, "being refused the task", rc);
        // What the organizer shows: the engine's record of the refusal.
        ws.errors.FriendlyErrorMsg(&CVDBErrorInfo(), "Editing the entry");
        std::printf("[%s] code %d\n", kWs2, rc);
        PrintingLockCallbacks callbacks(kWs2);
        ws.db.GetEntryRecMgr().FixedFile().SetLockFailureCallbackFunctor(&callbacks);
        if (!line.Tell('w')) return 1;
        rc = e.Read(saved.task, entryread::kEdit, eEntryUpdate, 0, 1);
        ws.db.GetEntryRecMgr().FixedFile().SetLockFailureCallbackFunctor(nullptr);
        if (rc) return fail(kWs2, "waiting for the task", rc);
        std::printf("[%s] waited and opened the task: \"%s\"\n", kWs2, e.Text());
        const bool changed = std::strcmp(e.Text(), "Send the minutes to Bruno") == 0;
        e.Unlock(eLockUpdate);
        if (!changed) return fail(kWs2, "seeing Carla's change", -1);
    }
    if (!line.Tell('r') || !line.Await(ws, 'd')) return 1;
    ws.db.Close();
    std::printf("[%s] closed the database\n", kWs2);
    return 0;
}

// A database already there (from an earlier run) is opened, not replaced:
// its members and what the main job's views show of it. One that cannot be
// opened is reported with the engine's message and left as it is.
int showExisting(const std::string& base) {
    Workstation ws(kWs1);
    std::printf("[%s] %s holds a database already: it is opened, not replaced\n", kWs1, base.c_str());
    CVFileSpec spec(base.c_str());
    const CVError rc = ws.db.OpenDB(&spec, kCreator, 1, CVFile::kShareDenyNone, nullptr);
    if (rc) {
        std::fflush(stdout);
        ws.errors.FriendlyErrorMsg(&CVDBErrorInfo(), "Opening the database");
        std::fprintf(stderr, "cvhost: the database %s cannot be opened (code %d); it is left as it is\n",
                     base.c_str(), rc);
        return 1;
    }
    std::printf("[%s] opened the database %s (id %08X) as %s (member %d)\n", kWs1, base.c_str(),
                ws.db.DatabaseId(), ws.db.GetUser().Name(), ws.db.GetUser().Member());
    printMembers(ws, "the database has the members");
    ShowSchedule(ws.db, kWs1, kFirstMonday, 7 * kWeeks);
    ShowTasks(ws.db, kWs1);
    ShowPeople(ws.db, kWs1);
    ws.db.Close();
    std::printf("[%s] closed the database\n", kWs1);
    return 0;
}

} // namespace

int Demo(const std::string& dir) {
    const std::string base = dir + "/sample";
    if (holdsDatabase(base)) return showExisting(base);
    if (makeDatabase(base)) {
        std::fflush(stdout);
        std::fprintf(stderr, "cvhost: could not make the database in %s\n", dir.c_str());
        return 1;
    }
    Workstation ws(kWs1);
    if (openAs(ws, base, kCreator)) return 1;

    int toTwo[2], toOne[2];
    if (::pipe(toTwo) != 0 || ::pipe(toOne) != 0) return 1;
    // The entries' numbers are known before they exist: the first three of
    // a new database. Workstation 2 checks what it sees against them.
    const Saved expected{1, 2, 3};
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(toTwo[1]);
        ::close(toOne[0]);
        const int rc = workstationTwo(base, Line{toOne[1], toTwo[0]}, expected);
        std::fflush(stdout);
        ::_exit(rc);
    }
    ::close(toTwo[0]);
    ::close(toOne[1]);
    const Line line{toTwo[1], toOne[0]};
    ws.listener.wire = line.out;
    auto finish = [&](int rc) {
        ::close(toTwo[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        const int childRc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        ws.db.Close();
        std::printf("[%s] closed the database\n", kWs1);
        return rc ? rc : childRc;
    };

    if (!line.Await(ws, 'o')) return finish(1);
    Saved saved;
    if (!saveEntries(ws, &saved)) return finish(1);
    if (saved.meeting != expected.meeting || saved.task != expected.task || saved.person != expected.person)
        return finish(fail(kWs1, "numbering the entries", -1));
    if (!line.Tell('s') || !line.Await(ws, 'x')) return finish(1);

    const un_date_time hole = mondayAfter(1, 0);
    std::printf("[%s] after Bruno's deletion, the schedule has a hole:\n", kWs1);
    const std::vector<ViewRow> schedule = ShowSchedule(ws.db, kWs1, kFirstMonday, 21);
    if (shows(schedule, saved.meeting, hole) || !shows(schedule, saved.meeting, mondayAfter(0, 0)) ||
        !shows(schedule, saved.meeting, mondayAfter(2, 0)))
        return finish(fail(kWs1, "seeing the hole", -1));
    const bool valid = ws.db.IsCurrentCycDateValid(saved.meeting, hole, entryread::kFixed);
    std::printf("[%s] the meeting of ", kWs1);
    PrintDate(hole);
    std::printf(" is %s\n", valid ? "still there" : "gone");
    if (valid) return finish(1);

    // Carla edits the task; Bruno is refused it meanwhile.
    NBEntry task(&ws.db, entryread::kEdit, 1);
    CVError rc = task.Read(saved.task, entryread::kEdit, eEntryUpdate, 0, 1);
    if (rc) return finish(fail(kWs1, "opening the task", rc));
    task.CopyIntoPrevious();
    std::printf("[%s] opens the task for editing\n", kWs1);
    if (!line.Tell('e') || !line.Await(ws, 'w')) return finish(1);
    ::usleep(3200 * 1000); // let the other workstation wait a while
    setText(task, "Send the minutes to Bruno");
    task.CheckForChanges();
    std::printf("[%s] saves the task, which lets it go\n", kWs1);
    std::fflush(stdout);
    task.SaveEntry(&rc, 0, eLockNone);
    if (rc) return finish(fail(kWs1, "saving the task", rc));
    if (!line.Await(ws, 'r')) return finish(1);

    // The database is Carla's, but Bruno has it open.
    std::printf("[%s] deletes the database while the other workstation has it open:\n", kWs1);
    rc = ws.db.Delete(0);
    std::printf("[%s] code %d; the database stays\n", kWs1, rc);
    if (rc != NBDatabase::kInUseCode || !line.Tell('d')) return finish(1);
    return finish(0);
}

} // namespace host
