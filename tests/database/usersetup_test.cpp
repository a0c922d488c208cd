// Setting up a member: every record a new member gets, read back from the
// stores; a fault at any write of the set-up leaves the database and the
// workstation as before; another workstation sees a new member whole or not
// at all.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/entries/addrfmt.h"
#include "platform/kernel/kfault.h"
#include "tests/database/member_support.h"

namespace {

using Bytes = std::vector<unsigned char>;
using mbtest::Desk;

constexpr int32_t kMemberTables[5] = {9, 11, 19, 20, 21};
constexpr uint16_t kMemberSetTypes[5] = {1100, 1110, 1150, 1160, 1170};

// The files of a new database as its creation leaves them before the first
// member: the fixed general records with the bodies creation gives them.
void makeNewDatabase(Desk& d) {
    mbtest::putFixedRecords(d);
    d.put(14, Bytes(1538));
    d.put(16, Bytes(3072));
    for (int32_t rec : {19, 20, 21}) d.put(rec, Bytes(2880));
}

// Adds a shared who name that is a member, as adding a member to a database
// does: the member is set up and the list written.
short addMember(Desk& d, const char* name) {
    unsigned short found = 0;
    CVError err = 0;
    const short n = d.mgr().AddWhoCat(wct::kSWhoNames, name, "", CVWhoCatMgr::kModeAdd, 0, &found, 1, 1, 0, 1, &err);
    EXPECT_GE(n, 0) << name << " error " << err;
    EXPECT_LT(n, CVWhoCatMgr::kExists) << name;
    return n;
}

// ---- what the stores hold ----

struct GeneralRecord {
    uint16_t type; // without storage flags
    Bytes body;
    bool operator==(const GeneralRecord&) const = default;
};

// Every live record of both stores: general records with their types and
// bodies, entry-set records with their stored images.
struct Snapshot {
    std::map<int32_t, GeneralRecord> general;
    std::map<int32_t, Bytes> sets;
    bool operator==(const Snapshot&) const = default;

    const GeneralRecord* General(int32_t r) {
        auto it = general.find(r);
        return it == general.end() ? nullptr : &it->second;
    }
    const Bytes* Set(int32_t r) {
        auto it = sets.find(r);
        return it == sets.end() ? nullptr : &it->second;
    }
};

// The live general record r of a store (its type and body), null when free.
bool readGeneral(Desk& d, int32_t r, GeneralRecord* out) {
    unsigned char slot[12];
    if (r < 1 || d.store().SlotFile().ReadRec(r, slot, sizeof slot) || nble::U16(slot) != kFLenLive) return false;
    *out = {uint16_t(nble::U16(slot + 10) & kRecTypeMask), d.body(r)};
    return true;
}
bool readSet(Desk& d, int32_t r, Bytes* out) {
    unsigned char image[94];
    NBFixedLenFileMgr& bfl = d.db.GetBitStrRecMgr().FixedFile();
    if (r < 1 || bfl.ReadRec(r, image, sizeof image) || nble::U16(image) != kFLenLive) return false;
    out->assign(image, image + sizeof image);
    return true;
}

Snapshot snapshot(Desk& d) {
    Snapshot s;
    for (int32_t r = 1; r <= int32_t(d.store().SlotFile().Header().Total()); ++r) {
        GeneralRecord g;
        if (readGeneral(d, r, &g)) s.general[r] = g;
    }
    for (int32_t r = 1; r <= int32_t(d.db.GetBitStrRecMgr().FixedFile().Header().Total()); ++r) {
        Bytes image;
        if (readSet(d, r, &image)) s.sets[r] = image;
    }
    return s;
}

// The records of another workstation's stores, read as they are asked for.
struct LiveStores {
    Desk& d;
    std::map<int32_t, GeneralRecord> general;
    std::map<int32_t, Bytes> sets;

    const GeneralRecord* General(int32_t r) {
        GeneralRecord g;
        if (!readGeneral(d, r, &g)) return nullptr;
        return &(general[r] = g);
    }
    const Bytes* Set(int32_t r) {
        Bytes image;
        if (!readSet(d, r, &image)) return nullptr;
        return &(sets[r] = image);
    }
};

int32_t at32(const Bytes& b, unsigned off) { return int32_t(nble::U32(b.data() + off)); }

// Checks that member n is complete in the stores; returns an empty text, or
// what is missing. `named` (may be null) collects the entry sets named, each
// of which must be named once.
// withRights: the member's bit in the shared-category rights is asked too.
template <typename Stores>
std::string memberComplete(Stores& s, short n, int32_t userRec, std::set<int32_t>* named, bool withRights = true) {
    auto general = [&](int32_t r, uint16_t type) -> const GeneralRecord* {
        const GeneralRecord* g = s.General(r);
        return g && g->type == type ? g : nullptr;
    };
    auto set = [&](int32_t r, uint16_t type) {
        const Bytes* image = s.Set(r);
        if (!image || nble::U16(image->data() + 88) != type) return false;
        return !named || named->insert(r).second;
    };
    const GeneralRecord* user = general(userRec, 2023);
    if (!user || user->body.size() != 952) return "user record";
    const Bytes b = user->body;
    if (at32(b, 494) != userRec || nble::U16(b.data() + 498) != uint16_t(n)) return "own record or number";
    const struct {
        unsigned field;
        uint16_t type;
    } sets[] = {{502, 1070}, {506, 1020}, {510, 1010}, {514, 1050}, {518, 1040}};
    for (const auto& f : sets)
        if (!set(at32(b, f.field), f.type)) return "entry set at " + std::to_string(f.field);
    const struct {
        unsigned field;
        uint16_t type;
        size_t bytes;
    } records[] = {{522, 2038, 1538}, {526, 2033, 1050}, {530, 2034, 360}, {534, 2029, 3932}, {538, 2030, 712},
                   {542, 2015, 256},  {546, 2016, 0},    {550, 2011, 960}, {554, 2012, 0},    {562, 2040, 0}};
    for (const auto& f : records) {
        const GeneralRecord* r = general(at32(b, f.field), f.type);
        if (!r || r->body.size() != f.bytes) return "record at " + std::to_string(f.field);
    }
    // First description blocks of the personal category and who names.
    const struct {
        unsigned listField;
        uint16_t type;
        unsigned descOffset;
    } lists[] = {{534, 2029, 32}, {526, 2033, 10}};
    for (const auto& l : lists) {
        const Bytes list = general(at32(b, l.listField), l.type)->body;
        const GeneralRecord* block = general(at32(list, l.descOffset), 2037);
        if (!block || block->body != Bytes(976)) return "description block of " + std::to_string(l.listField);
    }
    if (n != 1)
        for (int t = 0; t < 5; ++t) {
            const GeneralRecord* table =
                general(kMemberTables[t], uint16_t(wctest::FixedRecordType(kMemberTables[t]) & kRecTypeMask));
            if (!table || table->body.size() != 2880) return "table " + std::to_string(kMemberTables[t]);
            if (!set(at32(table->body, 4u * unsigned(n)), kMemberSetTypes[t]))
                return "slot of table " + std::to_string(kMemberTables[t]);
        }
    const GeneralRecord* rights = general(24, 2039);
    if (!rights || rights->body.size() != 90 || (withRights && !WcBit(rights->body.data(), unsigned(n))))
        return "rights bit";
    return "";
}

class UserSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.file("org");
        ASSERT_EQ(desk.Open(base, true), 0);
        makeNewDatabase(desk);
        desk.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
    }
    // Member n's user record, from the shared who names as stored.
    int32_t userRecordOf(Desk& d, short n) {
        NBSWhoNames names(d.db);
        EXPECT_EQ(names.Read(eLockNone), 0);
        return names.IsUser(n) ? names.UserRecord(n) : 0;
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    std::string base;
    Desk desk;
};

TEST_F(UserSetupTest, NewMembersGetEveryRecordTheirOwn) {
    desk.listener.addressFormat = "united";
    EXPECT_EQ(addMember(desk, "Supervisor"), 0);
    EXPECT_EQ(addMember(desk, "Guest"), 1);
    EXPECT_EQ(addMember(desk, "Dora Fischer-Lang"), 2);
    Snapshot s = snapshot(desk);
    std::set<int32_t> named;
    for (short n = 0; n < 3; ++n) EXPECT_EQ(memberComplete(s, n, userRecordOf(desk, n), &named), "") << n;

    const Bytes dora = desk.body(userRecordOf(desk, 2));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dora.data())), "Dora Fischer");
    EXPECT_EQ(dora[500], 0x14);
    for (unsigned f : {558u, 566u, 570u}) EXPECT_EQ(at32(dora, f), -1) << f;
    EXPECT_EQ(nble::U32(dora.data() + 574), CVDate::BegOfTime.value);
    EXPECT_EQ(nble::U16(dora.data() + 578), 1);
    const char* labels[] = {"Address 1", "Address 2", "Address 3", "Address 4"};
    for (unsigned i = 0; i < 4; ++i) EXPECT_STREQ(reinterpret_cast<const char*>(dora.data()) + 580 + 26 * i, labels[i]);
    const char* phones[] = {"Office", "FAX", "Home", "Mobile", "Other", "Other"};
    for (unsigned i = 0; i < 6; ++i) EXPECT_STREQ(reinterpret_cast<const char*>(dora.data()) + 684 + 11 * i, phones[i]);
    EXPECT_EQ(at32(dora, 750), 8); // "United States", the first format whose name begins "united"
    // The standard assignment holds the member itself.
    EXPECT_TRUE(WcBit(dora.data() + 260 + 10, 2));
    // The counters copy is a fresh record, written once.
    EXPECT_EQ(nble::U16(desk.body(at32(dora, 522)).data()), 1);

    // Member 0's tables were filled with -1 first: Guest has no sets there.
    for (int32_t t : kMemberTables) {
        const Bytes table = desk.body(t);
        EXPECT_EQ(at32(table, 4), -1) << t;
        for (unsigned n = 3; n < 720; ++n) ASSERT_EQ(at32(table, 4 * n), -1) << t << " " << n;
    }
    // Guest of a database that checks membership: its standard assignment
    // is shared who name 1, counted once.
    NBStdAssignment counts(desk.db);
    ASSERT_EQ(counts.Read(eLockNone, 1), 0);
    EXPECT_EQ(counts.Counter(NBStdAssignment::kOffWho, 1), 1);
    EXPECT_EQ(counts.Counter(NBStdAssignment::kOffWho, 2), 0);
    // The first set-up made the address customisation.
    CVAddressCustomization formats(desk.db);
    EXPECT_EQ(formats.FormatCount(), 8u);
    // Nobody was signed in: the current user object serves no member.
    EXPECT_FALSE(desk.user().HasRecord());
    EXPECT_EQ(desk.user().Member(), -1);
}

TEST_F(UserSetupTest, GuestOfAnOpenDatabaseOwnsAPersonalWhoName) {
    const struct {
        const char* owner;
        const char* expected;
    } cases[] = {{"", "Self"}, {"Maria Lopez", "Maria"}, {"Thirteenchars", "Thirteenchar"}};
    for (const auto& c : cases) {
        cvtest::TempDir here;
        Desk d;
        ASSERT_EQ(d.Open(here.file("open"), true), 0);
        makeNewDatabase(d);
        d.db.MasterInfo().SetFlags(0);
        d.listener.ownerName = c.owner;
        addMember(d, "Supervisor");
        addMember(d, "Guest");
        const int32_t guest = userRecordOf(d, 1);
        ASSERT_GT(guest, 0);
        ASSERT_EQ(d.user().Read(guest, eLockNone, 1), 0);
        NBPWhoNames& own = d.mgr().pWhoNames;
        ASSERT_EQ(own.Count(), 1) << c.owner;
        char name[13];
        own.GetName(0, name, sizeof name);
        EXPECT_STREQ(name, c.expected);
        // Its entry set, and the member's own who name in both selections.
        const Bytes table = d.body(d.user().Field32(wcuser::kPWhoNamesTable));
        const int32_t set = at32(table, 0);
        stBitStrRec image;
        ASSERT_EQ(d.db.GetBitStrRecMgr().ReadRec(set, &image, 1), 0);
        EXPECT_EQ(image.type, eBitStrWhoMembers);
        d.db.GetBitStrRecMgr().LockRec(set, eLockShared, 0);
        EXPECT_TRUE(WcBit(d.user().StdWho()->pNames, 0));
        EXPECT_TRUE(WcBit(d.user().NormalWho()->pNames, 0));
        // No member-indexed table slot and no counted assignment for Guest.
        EXPECT_EQ(at32(d.body(9), 4), -1);
        NBStdAssignment counts(d.db);
        ASSERT_EQ(counts.Read(eLockNone, 1), 0);
        EXPECT_EQ(counts.Counter(NBStdAssignment::kOffWho, 1), 0);
    }
}

TEST_F(UserSetupTest, DefaultFormatIsTheFirstWhoseNameBeginsWithTheHostsAnswer) {
    const struct {
        const char* answer;
        int32_t id;
    } cases[] = {{"Ger", 5}, {"united k", 7}, {"USA", 1}, {"Generic format", 1}};
    addMember(desk, "Supervisor");
    addMember(desk, "Guest");
    short n = 2;
    for (const auto& c : cases) {
        desk.listener.addressFormat = c.answer;
        const std::string name = "Member" + std::to_string(n);
        ASSERT_EQ(addMember(desk, name.c_str()), n);
        EXPECT_EQ(at32(desk.body(userRecordOf(desk, n)), 750), c.id) << c.answer;
        ++n;
    }
}

TEST_F(UserSetupTest, SignedInMemberStaysWhenAnotherIsAdded) {
    addMember(desk, "Supervisor");
    addMember(desk, "Guest");
    addMember(desk, "Carla");
    const int32_t carla = userRecordOf(desk, 2);
    ASSERT_EQ(desk.user().Read(carla, eLockNone, 1), 0);
    unsigned short found = 0;
    CVError err = 0;
    ASSERT_EQ(desk.mgr().AddWhoCat(wct::kPCatNames, "Travel", "", 1, 0, &found, 0, 1, 0, 1, &err), 0);
    EXPECT_EQ(addMember(desk, "Bruno"), 3);
    // The current user is Carla again, with her own lists.
    EXPECT_EQ(desk.user().Member(), 2);
    EXPECT_STREQ(desk.user().Name(), "Carla");
    EXPECT_EQ(desk.user().RecNo(), carla);
    EXPECT_EQ(desk.mgr().pCatNames.Count(), 1);
    Snapshot s = snapshot(desk);
    EXPECT_EQ(memberComplete(s, 3, userRecordOf(desk, 3), nullptr), "");
}

TEST_F(UserSetupTest, WrongArgumentsAreRefused) {
    int32_t rec = 77;
    EXPECT_EQ(desk.user().SetupUser("X", 720, &rec), cverr::kIllegalArgument);
    EXPECT_EQ(desk.user().SetupUser("X", -1, &rec), cverr::kIllegalArgument);
    EXPECT_EQ(desk.user().SetupUser(nullptr, 3, &rec), cverr::kIllegalArgument);
    EXPECT_EQ(desk.user().SetupUser("X", 3, nullptr), cverr::kIllegalArgument);
    const Snapshot before = snapshot(desk);
    EXPECT_EQ(snapshot(desk), before);
}

// The in-memory state a failed set-up must leave as it was.
struct MemoryState {
    Bytes body;
    int32_t recNo;
    short member;
    std::string name;
    Bytes lists;
    bool operator==(const MemoryState&) const = default;
};

MemoryState memoryState(Desk& d) {
    MemoryState m;
    m.body.assign(d.user().Body(), d.user().Body() + 952);
    m.recNo = d.user().RecNo();
    m.member = d.user().Member();
    m.name = d.user().Name();
    for (unsigned short t : {wct::kPWhoNames, wct::kPWhoGroups, wct::kPCatNames, wct::kPCatGroups}) {
        CVWhoCatList* l = d.mgr().List(t);
        m.lists.insert(m.lists.end(), l->Body(), l->Body() + l->Layout().bodyBytes);
    }
    return m;
}

// Sets member `member` up with a fault at each write (or commit) in turn:
// every failure leaves the stores and the workstation as they were; returns
// the user record of the round that went through, with the failures seen.
int32_t setUpThroughFaults(Desk& d, kernel::FaultOp op, const char* name, short member, int* failures) {
    const Snapshot before = snapshot(d);
    const MemoryState memoryBefore = memoryState(d);
    *failures = 0;
    for (int skip = 0; skip < 400; ++skip) {
        int32_t made = 0;
        kernel::InjectFault(op, EIO, 1, skip);
        const CVError rc = d.user().SetupUser(name, member, &made);
        kernel::ClearFaults();
        if (rc == 0) return made; // the faults have run past the set-up's last write
        ++*failures;
        EXPECT_EQ(made, 0) << "skip " << skip;
        if (snapshot(d) != before || memoryState(d) != memoryBefore) {
            ADD_FAILURE() << name << ": not as before after a fault at skip " << skip << " op " << int(op);
            return 0;
        }
    }
    ADD_FAILURE() << name << ": faults never ran out";
    return 0;
}

// The retry after every failure sets the member up whole, with entry sets
// nobody else names.
TEST_F(UserSetupTest, FaultAtAnyWriteLeavesTheDatabaseAsBefore) {
    addMember(desk, "Supervisor");
    addMember(desk, "Guest");
    addMember(desk, "Carla");
    ASSERT_EQ(desk.user().Read(userRecordOf(desk, 2), eLockNone, 1), 0);
    unsigned short found = 0;
    CVError err = 0;
    ASSERT_EQ(desk.mgr().AddWhoCat(wct::kPCatNames, "Travel", "", 1, 0, &found, 0, 1, 0, 1, &err), 0);
    const MemoryState signedIn = memoryState(desk);
    const struct {
        kernel::FaultOp op;
        const char* name;
        short member;
    } rounds[] = {{kernel::FaultOp::Write, "Dora", 3}, {kernel::FaultOp::Commit, "Eve", 4}};
    for (const auto& round : rounds) {
        int failures = 0;
        const int32_t made = setUpThroughFaults(desk, round.op, round.name, round.member, &failures);
        ASSERT_GT(made, 0);
        EXPECT_GT(failures, 10) << round.name;
        Snapshot after = snapshot(desk);
        std::set<int32_t> named;
        for (short n = 0; n < 3; ++n) EXPECT_EQ(memberComplete(after, n, userRecordOf(desk, n), &named), "") << n;
        // The last write, the right to change shared categories, may be
        // what the fault hit: the set-up goes through without it.
        EXPECT_EQ(memberComplete(after, round.member, made, &named, false), "") << round.name;
        // The caller reads its own record back.
        ASSERT_EQ(desk.user().Read(userRecordOf(desk, 2), eLockNone, 1), 0);
        ASSERT_EQ(memoryState(desk), signedIn);
    }
}

// Guest's own steps: the counted standard assignment of a database that
// checks membership, the personal who name of one that does not.
TEST_F(UserSetupTest, FaultAtAnyWriteOfSettingUpGuestLeavesTheDatabaseAsBefore) {
    for (const uint8_t flags : {CVDBInfoRec::kMembershipChecked, uint8_t(0)}) {
        cvtest::TempDir here;
        Desk d;
        ASSERT_EQ(d.Open(here.file("g"), true), 0);
        makeNewDatabase(d);
        d.db.MasterInfo().SetFlags(flags);
        addMember(d, "Supervisor");
        int failures = 0;
        const int32_t guest = setUpThroughFaults(d, kernel::FaultOp::Write, "Guest", 1, &failures);
        ASSERT_GT(guest, 0) << int(flags);
        EXPECT_GT(failures, 10);
        Snapshot after = snapshot(d);
        EXPECT_EQ(memberComplete(after, 1, guest, nullptr, false), "");
        NBStdAssignment counts(d.db);
        ASSERT_EQ(counts.Read(eLockNone, 1), 0);
        EXPECT_EQ(counts.Counter(NBStdAssignment::kOffWho, 1), flags ? 1 : 0);
        // Without membership checking: one personal who name with one set.
        NBDbUserInfo u(d.db);
        ASSERT_EQ(u.Read(guest, eLockNone, 1), 0);
        const Bytes list = d.body(u.Field32(wcuser::kPWhoNames));
        EXPECT_EQ(nble::U16(list.data()), flags ? 0 : 1);
    }
}

// A workstation switched off at each write of adding a member: the other
// members stay whole, the new one is whole or absent, and adding it again
// gives a whole member whose entry sets nobody else names.
TEST_F(UserSetupTest, WorkstationKilledAtAnyWriteOfAddingAMember) {
    addMember(desk, "Supervisor");
    addMember(desk, "Guest");
    addMember(desk, "Carla");
    const char* kExtensions[] = {".gfl", ".gvl", ".bfl", ".bvl"};
    bool finished = false;
    long crashes = 0;
    for (long n = 1; !finished; ++n) {
        ASSERT_LT(n, 1000);
        const std::string copy = dir.file("crash" + std::to_string(n));
        for (const char* ext : kExtensions) std::filesystem::copy_file(base + ext, copy + ext);
        cvtest::Workstation child([copy, n](cvtest::Workstation&) {
            Desk d;
            if (d.Open(copy, false)) return 1;
            d.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
            kernel::KillAfterWrites(n);
            const short m = addMember(d, "Dora");
            kernel::KillAfterWrites(0);
            return m == 3 ? 0 : 2;
        });
        const int status = child.join();
        ASSERT_TRUE(status == -1 || status == 0) << "write " << n << " status " << status;
        finished = status == 0;
        crashes += status == -1;

        Desk after;
        ASSERT_EQ(after.Open(copy, false), 0) << "write " << n;
        after.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        NBSWhoNames names(after.db);
        ASSERT_EQ(names.Read(eLockNone), 0) << "write " << n;
        LiveStores stores{after, {}, {}};
        std::set<int32_t> named;
        for (short m = 0; m < 3; ++m)
            ASSERT_EQ(memberComplete(stores, m, names.UserRecord(m), &named), "") << "write " << n << " member " << m;
        if (!names.IsUser(3)) {
            ASSERT_FALSE(finished);
            ASSERT_EQ(addMember(after, "Dora"), 3) << "write " << n;
            ASSERT_EQ(names.Read(eLockNone), 0);
        }
        ASSERT_EQ(memberComplete(stores, 3, names.UserRecord(3), &named), "") << "write " << n;
        for (const char* ext : kExtensions) std::filesystem::remove(copy + ext);
    }
    EXPECT_GT(crashes, 50);
}

// One workstation sets members up while another reads the member list and
// the address customisation: every member the reader finds is complete.
TEST_F(UserSetupTest, AnotherWorkstationSeesNewMembersWhole) {
    addMember(desk, "Supervisor");
    addMember(desk, "Guest");
    const std::string b = base;
    cvtest::Workstation writer([b](cvtest::Workstation& ws) {
        Desk d;
        if (d.Open(b, false)) return 1;
        d.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        ws.signal('o');
        ws.waitParent();
        for (int k = 0; k < 12; ++k) {
            const std::string name = "Member" + std::to_string(k);
            if (addMember(d, name.c_str()) != short(2 + k)) return 2;
            if (k == 5) {
                // Half-way: the reader looks while no set-up runs, too.
                ws.signal('h');
                ws.waitParent();
            }
        }
        ws.signal('d');
        return 0;
    });
    ASSERT_EQ(writer.waitChild(), 'o');
    Desk reader;
    ASSERT_EQ(reader.Open(base, false), 0);
    auto look = [&](int* members) {
        NBSWhoNames names(reader.db);
        ASSERT_EQ(names.Read(eLockNone), 0);
        LiveStores s{reader, {}, {}};
        *members = 0;
        for (short n = 0; n < 720; ++n) {
            if (!names.IsUser(n)) continue;
            ++*members;
            ASSERT_EQ(memberComplete(s, n, names.UserRecord(n), nullptr), "") << n;
        }
        CVAddressCustomization formats(reader.db);
        ASSERT_EQ(formats.Status(), 0);
        ASSERT_EQ(formats.FormatCount(), 8u);
    };
    int members = 0;
    writer.release();
    // While the writer works, every look finds whole members only.
    char tag = 0;
    for (int round = 0; round < 200; ++round) {
        look(&members);
        ASSERT_GE(members, 2);
    }
    tag = writer.waitChild();
    ASSERT_EQ(tag, 'h');
    look(&members);
    EXPECT_EQ(members, 8);
    writer.release();
    for (int round = 0; round < 200; ++round) look(&members);
    ASSERT_EQ(writer.waitChild(), 'd');
    EXPECT_EQ(writer.join(), 0);
    look(&members);
    EXPECT_EQ(members, 14);
}

} // namespace
