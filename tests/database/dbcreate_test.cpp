// Creating a database: the records every database has, its first members,
// its id, and what a failed creation leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "db/cvdb.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/holiday.h"
#include "db/storage/indexes.h"
#include "db/storage/lebytes.h"
#include "os/cvfeedback.h"
#include "platform/kernel/kfault.h"
#include "tests/database/db_support.h"
#include "tests/storage/storage_testutil.h"

namespace {

using namespace dbtest;

// The record types of general records 1 to 48 and entry-set records 1 to 45.
constexpr uint16_t kGeneralTypes[48] = {
    0x8000 | 2031, 0x8000 | 2032, 0x8000 | 2035, 0x8000 | 2036, 2013, 2014, 2017, 2018, 2007, 2008, 2009, 2010,
    2001, 0x8000 | 2038, 2041, 0x8000 | 2028, 2002, 2022, 2021, 2019, 2020, 2004, 3004, 2039, 2024, 2025, 3001,
    3002, 3003, 2026, 2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005, 2005,
    2005, 2005, 2005};
uint16_t entrySetType(int rec) {
    static const uint16_t first[8] = {1120, 1130, 1070, 1140, 1180, 1190, 1202, 1203};
    if (rec <= 8) return first[rec - 1];
    if (rec <= 16) return 1204;
    if (rec <= 24) return 1205;
    if (rec <= 40) return 1206;
    return static_cast<uint16_t>(rec == 45 ? 1300 : 1207 + (rec - 41));
}

// The members of the shared who names, by number, with their names.
std::vector<std::string> members(NBDatabase& db) {
    NBSWhoNames names(db);
    EXPECT_EQ(names.Read(eLockNone), 0);
    std::vector<std::string> out;
    for (short n = 0; n < kWcMaxMembers; ++n) {
        if (!names.InUse(n) || !names.IsUser(n)) continue;
        char name[13];
        names.GetName(n, name, sizeof name);
        out.resize(size_t(n) + 1);
        out[size_t(n)] = name;
    }
    return out;
}

// Everything a new database holds, read through a database object opened on
// it; the first difference found, or "".
std::string checkNewDatabase(NBDatabase& db, const std::string& gfl) {
    std::ostringstream bad;
    // The general records' types, as the slots of the file hold them.
    const storagetest::Bytes slots = storagetest::fileBytes(gfl);
    if (slots.size() < 20 + 48 * 12) return "general record file too short";
    for (int rec = 1; rec <= 48; ++rec) {
        const unsigned char* slot = slots.data() + 20 + (rec - 1) * 12;
        const uint16_t type = nble::U16(slot + 10);
        if (type != (kGeneralTypes[rec - 1] & 0x0FFF) || nble::U16(slot) != 261)
            bad << "general record " << rec << " has type " << type << "; ";
    }
    for (int rec = 1; rec <= 45; ++rec) {
        stBitStrRec image;
        NBBitStrRecMgr& sets = db.GetBitStrRecMgr();
        if (sets.ReadRec(rec, &image, eLockShared) != 0) {
            bad << "entry-set record " << rec << " unreadable; ";
            continue;
        }
        sets.LockRec(rec, eLockShared, 0);
        if (image.type != entrySetType(rec) || image.owner != 0) bad << "entry-set record " << rec << "; ";
    }
    for (int n = 0; n <= 17; ++n) {
        if (n == 1) continue;
        auto index = NBMakeIndex(db, n);
        if (!index || index->LockAndLoadIndex(eIndexRead) != 0) {
            bad << "index " << n << "; ";
            continue;
        }
        index->LockIndex(eIndexRead, 0);
    }
    NBRecordMgr& store = db.GetRecordMgr();
    // The member tables: 720 slots, those of the members set up filled.
    for (int32_t rec : {19, 20, 21})
        if (storagetest::storedBody(store, rec).size() != 2880) bad << "table " << rec << "; ";
    if (storagetest::storedBody(store, 22) != storagetest::Bytes(90)) bad << "new-mail bits; ";
    if (storagetest::storedBody(store, 27) != storagetest::Bytes({0xFF, 0xFF, 0, 0})) bad << "bucket table; ";
    if (storagetest::storedBody(store, 14).size() != NBWcSerialNums::kBodyBytes) bad << "change counters; ";
    if (storagetest::storedBody(store, 16).size() != NBStdAssignment::kBodyBytes) bad << "standard assignments; ";
    if (db.GetCycTable()->Load() != 0 || db.GetCycTable()->SortCount() != 0) bad << "recurring-entry table; ";
    if (db.GetHolidays().ReadHolidays(eLockNone) != 0) bad << "holidays; ";
    if (db.MasterInfo().QuarterStart() != 101 || db.MasterInfo().HasPassword()) bad << "master record; ";
    return bad.str();
}

class CreateTest : public ::testing::Test {
protected:
    Place place;
    cvtest::ScriptedAlertSink sink;
};

TEST_F(CreateTest, ANewDatabaseOpensInAnotherProcessWithEveryRecord) {
    {
        Desk desk;
        ASSERT_EQ(create(desk.db, place.base(), true, "Carla"), 0);
        EXPECT_TRUE(sink.alerts.empty());
        // Open for the creating workstation, deny-all.
        EXPECT_EQ(desk.db.GetRecordMgr().SlotFile().GetShareMode(), CVFile::kShareExclusive);
        EXPECT_EQ(desk.db.GetRecordMgr().HowLockedRec(CVDBInfoRec::kRecNo), 0);
        desk.db.Close();
    }
    EXPECT_EQ(place.files(), storeFiles("org"));
    const std::string base = place.base();
    cvtest::Workstation other([base](cvtest::Workstation&) {
        Desk desk;
        if (open(desk.db, base, "Carla") != 0) return 1;
        const std::string bad = checkNewDatabase(desk.db, base + ".gfl");
        if (!bad.empty()) {
            std::fprintf(stderr, "%s\n", bad.c_str());
            return 2;
        }
        if (desk.db.GetUser().Member() != 2 || desk.db.MasterInfo().Creator() != 2) return 3;
        desk.db.Close();
        return 0;
    });
    EXPECT_EQ(other.join(), 0);
}

// Who made it, with or without membership checking: the members, the creator
// and whether guests may open and modify.
struct CreatorCase {
    const char* creator;
    bool membership;
    std::vector<std::string> members;
    uint16_t creatorMember;
    bool guests;
};

TEST_F(CreateTest, MembersCreatorAndGuestRightsFollowWhoCreated) {
    const std::vector<CreatorCase> cases = {
        {"Supervisor", true, {"Supervisor", "Guest"}, 0, false},
        {"supervisor", true, {"Supervisor", "Guest"}, 0, false},
        {"Carla", true, {"Supervisor", "Guest", "Carla"}, 2, false},
        {"Carla", false, {"Supervisor", "Guest"}, 0, true},
        {"Guest", true, {"Supervisor", "Guest"}, 1, true},
        {"GUEST", false, {"Supervisor", "Guest"}, 1, true},
    };
    int i = 0;
    for (const CreatorCase& c : cases) {
        SCOPED_TRACE(std::string(c.creator) + (c.membership ? " with" : " without") + " membership");
        Desk desk;
        ASSERT_EQ(create(desk.db, place.base("db" + std::to_string(i++)), c.membership, c.creator), 0);
        EXPECT_EQ(members(desk.db), c.members);
        const CVDBInfoRec& m = desk.db.MasterInfo();
        EXPECT_EQ(m.Creator(), c.creatorMember);
        const uint8_t guests = CVDBInfoRec::kGuestsMayOpen | CVDBInfoRec::kGuestsMayModify;
        EXPECT_EQ(m.Flags() & guests, c.guests ? guests : 0);
        EXPECT_EQ(m.Flags() & CVDBInfoRec::kOpenMarker, 0);
        // The stored master record is the image.
        storagetest::Bytes stored = storagetest::storedBody(desk.db.GetRecordMgr(), CVDBInfoRec::kRecNo);
        EXPECT_EQ(stored, storagetest::Bytes(m.bytes, m.bytes + CVDBInfoRec::kSize));
        desk.db.Close();
    }
    EXPECT_TRUE(sink.alerts.empty());
}

TEST_F(CreateTest, TheDatabaseIdFollowsTheClock) {
    const struct {
        int year, month, day, hour, minute;
    } moments[] = {{1994, 1, 1, 0, 0}, {1994, 1, 1, 23, 59}, {2024, 3, 15, 10, 30}, {2099, 12, 31, 12, 0}};
    int i = 0;
    for (const auto& t : moments) {
        cvtest::ManualClock clock;
        clock.set(t.year, t.month, t.day, t.hour, t.minute);
        clock.advance(1000u * 60 * 60 * 24 * 7 + 1234); // a week of run time: the date stays what was set
        clock.set(t.year, t.month, t.day, t.hour, t.minute);
        Desk desk;
        ASSERT_EQ(create(desk.db, place.base("id" + std::to_string(i++)), false, "Supervisor"), 0);
        // The packed date's fields above the minutes, counted from 1994.
        const uint32_t stamp = (uint32_t(t.year - 1994) << 9) | (uint32_t(t.month - 1) << 5) | uint32_t(t.day - 1);
        const uint32_t expected = ((stamp & 0x1FFF) << 19) | (CVDBRunTimeMs() % 524288u);
        EXPECT_EQ(desk.db.DatabaseId(), expected) << t.year << "-" << t.month << "-" << t.day;
        desk.db.Close();
    }
}

TEST_F(CreateTest, ASecondCreationOverExistingFilesTouchesNothing) {
    {
        Desk desk;
        ASSERT_EQ(create(desk.db, place.base(), true, "Supervisor"), 0);
        desk.db.Close();
    }
    std::map<std::string, storagetest::Bytes> before;
    for (const std::string& f : place.files()) before[f] = storagetest::fileBytes(place.dir.file(f));
    Desk desk;
    EXPECT_EQ(create(desk.db, place.base(), true, "Carla"), 106);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_NE(sink.alerts[0].text.find("Creating the database"), std::string::npos) << sink.alerts[0].text;
    EXPECT_FALSE(anyStoreOpen(desk.db));
    std::map<std::string, storagetest::Bytes> after;
    for (const std::string& f : place.files()) after[f] = storagetest::fileBytes(place.dir.file(f));
    EXPECT_EQ(after, before);

    // One leftover file of the set is enough to refuse, and it stays.
    Place other;
    { std::FILE* f = std::fopen(other.dir.file("org.bvl").c_str(), "w"); std::fclose(f); }
    Desk second;
    EXPECT_EQ(create(second.db, other.base(), true, "Supervisor"), 106);
    EXPECT_EQ(other.files(), std::set<std::string>{"org.bvl"});
}

// Fails the nth call of one kind of system call, once, during a creation.
class FaultInCreate : public CreateTest, public ::testing::WithParamInterface<kernel::FaultOp> {};

TEST_P(FaultInCreate, AFaultAtAnyStepLeavesNoFileAndNoStoreOpen) {
    // A thousand creations: on a memory file system where there is one.
    MemoryTempDir memory;
    const kernel::FaultOp op = GetParam();
    const int linuxErrno = op == kernel::FaultOp::Write ? ENOSPC : EIO;
    int failures = 0;
    for (int n = 0;; ++n) {
        SCOPED_TRACE("fault at call " + std::to_string(n));
        Place here;
        sink.alerts.clear();
        Desk desk;
        kernel::InjectFault(op, linuxErrno, 1, n);
        const CVError rc = create(desk.db, here.base(), true, "Carla");
        // A fault still armed gives its error within n + 1 more calls: then
        // the creation made fewer calls than that, and every one was tried.
        bool fired = true;
        for (int k = 0; k <= n && fired; ++k) fired = kernel::TakeFault(op) == 0;
        kernel::ClearFaults();
        if (rc == 0) {
            // A journal that could not be opened is made by the next open.
            std::set<std::string> files = here.files();
            files.insert("org.jnl");
            EXPECT_EQ(files, storeFiles("org"));
            desk.db.Close();
            if (!fired) break;
            // A failure the creation may pass over (a description block
            // not kept): the database is whole all the same.
            Desk again;
            ASSERT_EQ(open(again.db, here.base(), "Carla"), 0);
            EXPECT_EQ(checkNewDatabase(again.db, here.base() + ".gfl"), "");
            again.db.Close();
            continue;
        }
        ++failures;
        EXPECT_FALSE(anyStoreOpen(desk.db));
        EXPECT_TRUE(here.files().empty()) << "call " << n;
        EXPECT_FALSE(sink.alerts.empty());
    }
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInCreate,
                         ::testing::Values(kernel::FaultOp::Write, kernel::FaultOp::Commit, kernel::FaultOp::Open),
                         [](const auto& info) {
                             switch (info.param) {
                             case kernel::FaultOp::Write: return std::string("Write");
                             case kernel::FaultOp::Commit: return std::string("Commit");
                             default: return std::string("Open");
                             }
                         });

// A feedback that counts and may cancel at a given cycle.
class CountingFeedback : public CVTaskFeedbackProtocol {
public:
    CountingFeedback() : CVTaskFeedbackProtocol(0, 0) {}
    int cycles = 0, finishes = 0, cancelAt = -1;

protected:
    short TrackCycle(long current, long total) override {
        EXPECT_EQ(current, 1);
        EXPECT_EQ(total, 1);
        return ++cycles == cancelAt ? 201 : 0;
    }
    void FinishFeedback() override { ++finishes; }
};

TEST_F(CreateTest, FeedbackCyclesEachStepAndFinishesOnceEvenWhenCancelled) {
    CountingFeedback all;
    {
        Desk desk;
        desk.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        CVFileSpec spec(place.base().c_str());
        ASSERT_EQ(desk.db.CreateDB(&spec, "Carla", &all), 0);
        desk.db.Close();
    }
    // Four stores, 93 records, 17 indexes and the table at the least.
    EXPECT_GE(all.cycles, 4 + 48 + 45 + 17 + 1);
    EXPECT_EQ(all.finishes, 1);

    for (int at : {1, 60, all.cycles}) {
        SCOPED_TRACE("cancelled at cycle " + std::to_string(at));
        Place here;
        CountingFeedback cancel;
        cancel.cancelAt = at;
        Desk desk;
        desk.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        CVFileSpec spec(here.base().c_str());
        EXPECT_EQ(desk.db.CreateDB(&spec, "Carla", &cancel), 201);
        EXPECT_EQ(cancel.finishes, 1);
        EXPECT_TRUE(here.files().empty());
    }
}

} // namespace
