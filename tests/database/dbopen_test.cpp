// Opening a database: the version test and the upgrades, the passwords and
// the member through the listener, what the open loads, and what a failed
// open leaves open (nothing).
#include <gtest/gtest.h>

#include <cerrno>

#include "db/cvdb.h"
#include "db/entries/entryinf.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/coder.h"
#include "db/storage/lebytes.h"
#include "platform/kernel/kfault.h"
#include "tests/database/db_support.h"
#include "tests/storage/storage_testutil.h"

namespace {

using namespace dbtest;
using storagetest::Bytes;

// The identifier is the first two bytes of the .gfl file, low byte first. Reading them from disk
// shows what was stored, whatever an open object holds in memory.
uint16_t fileId(const std::string& base) { return nble::U16(storagetest::fileBytes(base + ".gfl").data()); }
// Overwrites the two identifier bytes in place, so 5 is written as 05 00. The tests call it
// between a Close and the next open, so that the next open meets the identifier as if an older
// program had left it.
void setFileId(const std::string& base, uint16_t id) {
    storagetest::patch(base + ".gfl", 0, {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8)});
}

// A database made by "Carla" with membership checked: members 0
// "Supervisor", 1 "Guest", 2 "Carla".
class OpenTest : public ::testing::Test {
protected:
    // Runs before each test, so a test may damage or upgrade the database at base without
    // affecting the others.
    void SetUp() override { make(base, true, "Carla"); }

    // The listener supplies the owner's name, so it is set before create runs. An ASSERT that
    // fails here leaves this helper but does not end the calling test.
    void make(const std::string& at, bool membership, const char* creator, const char* owner = "Owner") {
        Desk desk;
        desk.listener.ownerName = owner;
        ASSERT_EQ(create(desk.db, at, membership, creator), 0);
        desk.db.Close();
    }
    // Changes the closed database through an object opened without a login.
    void change(const std::function<void(NBDatabase&)>& fn, const std::string& at = "") {
        // Mode 3 asks for no password and signs nobody in, so this works on a database with
        // passwords too. An empty path means the fixture's own database. A failed ASSERT inside fn
        // returns from fn alone, and Close still follows.
        Desk desk;
        ASSERT_EQ(open(desk.db, at.empty() ? base : at, "", 3), 0);
        fn(desk.db);
        desk.db.Close();
    }
    // Reads the master record under an update lock first, so that fn alters the stored state and
    // the fields it leaves alone are written back as they were.
    static void changeMaster(NBDatabase& db, const std::function<void(CVDBInfoRec&)>& fn) {
        ASSERT_EQ(db.MInfoRead(eLockUpdate, 1), 0);
        fn(db.MasterInfo());
        ASSERT_EQ(db.MInfoWrite(), 0);
    }

    Place place;
    std::string base = place.base();
    cvtest::ScriptedAlertSink sink;
};

// The name is typed in lower case but the user object and the host get the spelling stored in the
// database. After Close the host's list gains "<closed>", which is how the tests see that it was
// told.
TEST_F(OpenTest, AMemberOpensWithItsRecordAndTheHostIsTold) {
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "carla"), 0);
    NBUser& user = desk.db.GetUser();
    EXPECT_TRUE(user.HasRecord());
    EXPECT_EQ(user.Member(), 2);
    EXPECT_STREQ(user.Name(), "Carla");
    EXPECT_EQ(desk.db.SignedInMember(), 2);
    EXPECT_FALSE(desk.db.IsProxy());
    EXPECT_EQ(desk.listener.currentUser, "Carla");
    EXPECT_EQ(desk.listener.opened, std::vector<std::string>{"org"});
    EXPECT_EQ(desk.listener.newMail, 0);
    // The database's password, then the member's.
    EXPECT_EQ(desk.listener.asked, (std::vector<ePasswordMode>{ePasswordDatabase, ePasswordUser}));
    EXPECT_EQ(desk.db.MasterInfo().Creator(), 2);
    desk.db.Close();
    EXPECT_EQ(desk.listener.opened, (std::vector<std::string>{"org", "<closed>"}));
    EXPECT_FALSE(anyStoreOpen(desk.db));
    EXPECT_TRUE(sink.alerts.empty());
}

TEST_F(OpenTest, OnlyIdentifiersFourToSixOpen) {
    // 3 and 7 lie just outside the accepted range on either side. A refused open must also leave
    // the identifier as it found it, which the last check of the loop reads from disk.
    for (uint16_t id : {3, 7}) {
        SCOPED_TRACE(id);
        setFileId(base, id);
        sink.alerts.clear();
        Desk desk;
        EXPECT_EQ(open(desk.db, base, "Carla"), 105);
        ASSERT_EQ(sink.alerts.size(), 1u);
        EXPECT_EQ(sink.alerts[0].text, "Database was created with an incompatible version of Corvane Organizer.");
        // Compares just the bits under 0xF0, so the other style bits of the alert may vary.
        EXPECT_EQ(sink.alerts[0].style & 0xF0u, 0x10u);
        EXPECT_FALSE(anyStoreOpen(desk.db));
        EXPECT_EQ(desk.listener.opened, std::vector<std::string>{"<closed>"});
        EXPECT_EQ(fileId(base), id);
    }
    // The older identifiers open, and the file then says 6, so a further open has nothing left to
    // upgrade.
    for (uint16_t id : {4, 5}) {
        SCOPED_TRACE(id);
        setFileId(base, id);
        Desk desk;
        EXPECT_EQ(open(desk.db, base, "Carla"), 0);
        desk.db.Close();
        EXPECT_EQ(fileId(base), 6);
    }
}

// Shared who group "Team" in use, group 5 not in use, and members whose
// group bits and the groups' member bitmaps disagree.
void makeGroupMess(NBDatabase& db, short* team) {
    // The same membership is stored twice: a row of sWhoNames has one bit for each group of that
    // member, and a row of sWhoGroups has one bit for each member of that group. This makes the
    // two disagree. The upgrade is to take the names' side, so Team should end up with Carla alone
    // and group 5 with nobody.
    unsigned short found = 0;
    CVError err = 0;
    *team = db.GetWhoCatMgr().AddWhoCat(wct::kSWhoGroups, "Team", "", 1, 0, &found, 0, 1, 0, 1, &err);
    ASSERT_GE(*team, 0);
    // An entry's reader groups are a bitmap of 6 bytes, so a group number has to stay below 48 to
    // have a bit there.
    ASSERT_LT(*team, 48);
    NBSWhoNames& names = db.GetWhoCatMgr().sWhoNames;
    NBSWhoGroups& groups = db.GetWhoCatMgr().sWhoGroups;
    ASSERT_EQ(names.Read(eLockUpdate), 0);
    WcSetBit(names.Row(2), unsigned(*team), true); // Carla is in Team
    WcSetBit(names.Row(0), 5, true);               // a group not in use
    ASSERT_EQ(names.Write(), 0);
    ASSERT_EQ(groups.Read(eLockUpdate), 0);
    // Clears all 90 bytes of the row, including anything AddWhoCat put there, so that member 7 is
    // the one bit the row holds before the upgrade.
    std::memset(groups.Row(*team), 0, 90);
    WcSetBit(groups.Row(*team), 7, true); // a stale member
    WcSetBit(groups.Row(5), 0, true);
    ASSERT_EQ(groups.Write(), 0);
}

TEST_F(OpenTest, UpgradingFromFiveRebuildsTheGroupMembersAndNothingElse) {
    short team = -1;
    change([&](NBDatabase& db) { makeGroupMess(db, &team); });
    // Taken after the change has closed the database and before the upgrading open, so a
    // difference at the end could come from that open and close alone.
    const Bytes entrySets = storagetest::fileBytes(base + ".bfl");
    setFileId(base, 5);
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    NBSWhoGroups& groups = desk.db.GetWhoCatMgr().sWhoGroups;
    ASSERT_EQ(groups.Read(eLockNone), 0);
    Bytes expected(90);
    // Bit 2 of the first byte is 1 << 2 = 0x04. The stale member 7, which would be 0x80, has to be
    // gone.
    expected[0] = 0x04; // member 2
    EXPECT_EQ(Bytes(groups.Row(team), groups.Row(team) + 90), expected);
    // Group 5 is not in use, so its row is emptied although member 0 still carries the group's bit
    // in the names.
    EXPECT_EQ(Bytes(groups.Row(5), groups.Row(5) + 90), Bytes(90));
    desk.db.Close();
    EXPECT_EQ(fileId(base), 6);
    EXPECT_EQ(storagetest::fileBytes(base + ".bfl"), entrySets);
}

// An entry with the given modifier bits, in the entry-set of reader group 0
// that general record 10 names (when inSet).
int32_t makeEntry(NBDatabase& db, const std::vector<unsigned>& modifierBits, bool inSet, int32_t* setRec) {
    // Builds the entry record directly, without NBEntry's save, so that the modifier bits reach
    // the disk just as given, old group bits included.
    int32_t rec = -1;
    EXPECT_EQ(db.GetEntryRecMgr().AllocRec(eEntryUpdate, &rec), 0);
    NBEntryInfo info(db, entryread::kFixed | entryread::kDisplay);
    info.Fixed()->type = eEntryTask;
    for (unsigned bit : modifierBits) WcSetBit(info.Display()->bits.modifiers, bit, true);
    EXPECT_EQ(db.GetEntryRecMgr().WriteRec(rec, info, entryread::kFixed | entryread::kDisplay, eEntryNoLock), 0);
    if (inSet) {
        // setRec carries the entry-set's record from call to call. A first call with 0 allocates
        // the set and points slot 0 of record 10 at it; later calls find a positive number and add
        // their entry to the same set.
        if (*setRec <= 0) {
            NBEntrySet set(db);
            EXPECT_EQ(set.AllocRec(1100, 0, setRec, 0), 0);
            int32_t table[48] = {};
            table[0] = *setRec;
            table[1] = -1;
            CVRecNumTableRecord t(db);
            // Record 10 is locked for update before the table is written over it.
            EXPECT_EQ(db.GetRecordMgr().LockRec(10, eLockUpdate, 1), 0);
            EXPECT_EQ(t.Write(10, table, sizeof table), 0);
        }
        NBEntrySet set(db);
        EXPECT_EQ(set.Read(*setRec, 2), 0);
        EXPECT_EQ(set.SetMember(rec, 1), 0);
        EXPECT_EQ(set.Write(), 0);
    }
    return rec;
}

// Shared who name `n` in use (a resource), written into the list.
void useSharedName(NBDatabase& db, short n, const char* name) {
    // Puts the name at the end of the sort list without regard to the alphabet. The position is
    // the old count, so the count may be raised only afterwards: with 3 names, slot 3 gets n and
    // the count becomes 4.
    NBSWhoNames& names = db.GetWhoCatMgr().sWhoNames;
    ASSERT_EQ(names.Read(eLockUpdate), 0);
    names.SetInUse(n, true);
    names.SetName(n, name);
    names.SetSortEntry(short(names.Count()), uint16_t(n));
    names.SetCount(uint16_t(names.Count() + 1));
    ASSERT_EQ(names.Write(), 0);
}

// Three entries show the three outcomes: one whose bits move, one with names alone that stays as
// it is, and one outside the entry-set that the upgrade does not reach.
TEST_F(OpenTest, UpgradingFromFourMovesOldGroupBitsOfTheModifiers) {
    short team = -1;
    int32_t inSet = 0, outside = 0, untouched = 0, setRec = 0;
    // Bits 256 + g of the modifiers stood for group g.
    const unsigned teamBit = 256 + unsigned(0);
    change([&](NBDatabase& db) {
        unsigned short found = 0;
        CVError err = 0;
        team = db.GetWhoCatMgr().AddWhoCat(wct::kSWhoGroups, "Team", "", 1, 0, &found, 0, 1, 0, 1, &err);
        // teamBit was worked out for group 0 before the group existed, so the test makes sense
        // only if Team really gets number 0.
        ASSERT_EQ(team, 0);
        useSharedName(db, 290, "Beamer"); // name 290 in use: its bit is a name's
        // Bit 2 is a name and stays. Bit 256 is group 0, in use, and moves to the reader groups.
        // Bit 265 is group 9, not in use, and is dropped. Bit 290 would be group 34, but shared
        // name 290 is in use, so it stays a name.
        inSet = makeEntry(db, {2, teamBit, 256 + 9, 290}, true, &setRec);
        untouched = makeEntry(db, {2, 290}, true, &setRec);
        // In no entry-set, so it keeps bit 256 among its modifiers and gets no reader group.
        outside = makeEntry(db, {teamBit}, false, &setRec);
    });
    const Bytes untouchedBefore = storagetest::fileBytes(base + ".efl");
    setFileId(base, 4);
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    // Reads the entry back and returns its two bitmaps, the 90 bytes of modifiers and the 6 bytes
    // of reader groups, for comparison as a pair.
    auto read = [&](int32_t rec) {
        NBEntryInfo info(desk.db, entryread::kFixed | entryread::kDisplay);
        EXPECT_EQ(desk.db.GetEntryRecMgr().ReadRec(rec, info, entryread::kFixed | entryread::kDisplay, eEntryNoLock),
                  0);
        const stEntryDisplayInfo& d = *info.Display();
        return std::make_pair(Bytes(d.bits.modifiers, d.bits.modifiers + 90),
                              Bytes(d.bits.readerGroups, d.bits.readerGroups + 6));
    };
    Bytes mods(90), groups(6);
    WcSetBit(mods.data(), 2, true);
    WcSetBit(mods.data(), 290, true);
    WcSetBit(groups.data(), 0, true); // Team is in use; group 9 is not
    EXPECT_EQ(read(inSet), std::make_pair(mods, groups));
    EXPECT_EQ(read(untouched), std::make_pair(mods, Bytes(6)));
    Bytes outsideMods(90);
    WcSetBit(outsideMods.data(), teamBit, true);
    EXPECT_EQ(read(outside), std::make_pair(outsideMods, Bytes(6)));
    // The upgrade must not leave a lock on an entry, whether it rewrote it or not.
    for (int32_t rec : {inSet, untouched, outside}) EXPECT_EQ(desk.db.HowLockedEntry(rec), 0);
    desk.db.Close();
    EXPECT_EQ(fileId(base), 6);
}

TEST_F(OpenTest, MatchingANameToAMember) {
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    NBSWhoNames& names = desk.db.GetWhoCatMgr().sWhoNames;
    ASSERT_EQ(names.Read(eLockNone), 0);
    // flags go into the master record and mode into the match; member and err are the answers
    // expected, with -1 for no member.
    struct Case {
        uint8_t flags;
        const char* name;
        short mode;
        short member;
        CVError err;
    };
    const uint8_t member = CVDBInfoRec::kMembershipChecked, guests = CVDBInfoRec::kGuestsMayOpen;
    // The member and the error are separate answers. Where guests may open, an unknown name in
    // mode 1 gives member 1 and still reports 228, while mode 3 gives no such fallback. "Guest"
    // itself is refused with 229 unless guests may open or the mode is 4. With flags 0, names are
    // not checked and even an empty one is member 1.
    const Case cases[] = {
        {member, "Carla", 1, 2, 0},
        {member, "CARLA", 0, 2, 0},
        {member, "supervisor", 1, 0, 0},
        {member, "", 1, -1, 228},
        {member, nullptr, 1, -1, 228},
        {member, "Nobody", 1, -1, 228},
        {member | guests, "Nobody", 1, 1, 228},
        {member | guests, "Nobody", 3, -1, 228},
        {member, "Guest", 1, -1, 229},
        {member, "guest", 4, 1, 0},
        {member | guests, "Guest", 1, 1, 0},
        {member, "Carla-and-more", 1, -1, 228},
        {0, "Carla", 1, 1, 0},
        {0, "", 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " flags " + std::to_string(c.flags) + " mode " +
                     std::to_string(c.mode));
        // Changed in memory and not written, so the cases need no reopening and the database on
        // disk keeps its own flags.
        desk.db.MasterInfo().SetFlags(c.flags);
        // Starts at a value that no case expects, so a match that succeeds has to set the error to
        // 0 itself.
        CVError err = -1;
        EXPECT_EQ(names.MatchDbMember(c.name, c.mode, &err), c.member);
        EXPECT_EQ(err, c.err);
    }
    desk.db.Close();
}

TEST_F(OpenTest, TwelveCharactersOfANameAreCompared) {
    change([](NBDatabase& db) {
        short m = -1;
        // "Bartholomew1" is exactly 12 characters, so the longer name typed below agrees with it
        // in all that is compared. The same does not hold for "Carla-and-more", which differs from
        // "Carla" at the sixth character.
        ASSERT_EQ(db.AddUserToDB("Bartholomew1", "", &m, nullptr), 0);
        EXPECT_EQ(m, 3);
    });
    Desk desk;
    ASSERT_EQ(open(desk.db, base, "bartholomew1-the-second"), 0);
    EXPECT_EQ(desk.db.GetUser().Member(), 3);
    desk.db.Close();
}

TEST_F(OpenTest, WithoutMembershipCheckingEverybodyIsGuest) {
    const std::string other = place.base("open");
    make(other, false, "Supervisor");
    Desk desk;
    ASSERT_EQ(open(desk.db, other, "Anyone at all"), 0);
    EXPECT_EQ(desk.db.GetUser().Member(), 1);
    desk.db.Close();
}

TEST_F(OpenTest, ANameThatIsNoMemberGetsInOnlyAsAMemberTheHostChose) {
    // The host lets the name in without making a member of it.
    {
        Desk desk;
        // A first, successful open fills the user object. The failed open on the same object must
        // then empty it, or Carla's record would still stand for whoever comes next.
        ASSERT_EQ(open(desk.db, base, "Carla"), 0); // the object stood for a member before
        desk.db.Close();
        EXPECT_EQ(open(desk.db, base, "Nobody"), 228);
        EXPECT_FALSE(anyStoreOpen(desk.db));
        EXPECT_FALSE(desk.db.GetUser().HasRecord());
        EXPECT_EQ(desk.listener.opened.back(), "<closed>");
    }
    // "Guest" while guests may not open.
    {
        Desk desk;
        EXPECT_EQ(open(desk.db, base, "Guest"), 229);
        EXPECT_FALSE(anyStoreOpen(desk.db));
    }
    // The host signs the name in as "Guest" itself.
    {
        Desk desk;
        // Stands in for a host that decides by itself: it lets the database's question pass,
        // accepts a name that matches, and otherwise loads member 1's record into the user object.
        // The open takes the user from that object, so returning 0 without loading a record is not
        // enough, as the first block shows.
        desk.listener.onAsk = [](ePasswordMode mode, VerifyPassword*, NBSWhoNames* names, NBUser* user,
                                 const char* name) -> short {
            if (mode != ePasswordUser) return 0;
            CVError err = 0;
            if (names->MatchDbMember(name, 1, &err) >= 0) return 0;
            EXPECT_EQ(err, 228);
            return user->Read(names->UserRecord(1), eLockNone, 1) == 0 ? 0 : 1;
        };
        ASSERT_EQ(open(desk.db, base, "Nobody"), 0);
        EXPECT_EQ(desk.db.GetUser().Member(), 1);
        desk.db.Close();
    }
}

TEST_F(OpenTest, PasswordsAreCheckedByTheListenerAndModeThreeAsksNone) {
    unsigned char secret[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    // The record holds the enciphered form, so the plain bytes are enciphered in place before they
    // are stored. A password fills a block of eight bytes, with zeros after a shorter one such as
    // "mine".
    Encipher(secret, sizeof secret);
    unsigned char mine[8] = {'m', 'i', 'n', 'e', 0, 0, 0, 0};
    Encipher(mine, sizeof mine);
    change([&](NBDatabase& db) {
        changeMaster(db, [&](CVDBInfoRec& m) { m.SetPassword(secret); });
        NBSWhoNames names(db);
        ASSERT_EQ(names.Read(eLockNone), 0);
        NBDbUserInfo carla(db);
        ASSERT_EQ(carla.Read(names.UserRecord(2), eLockUpdate, 1), 0);
        carla.SetPassword(mine);
        ASSERT_EQ(carla.Write(), 0);
    });
    struct Case {
        const char* dbTyped;
        const char* userTyped;
        CVError rc;
    };
    // "password-and-more" passes because the stored password has eight characters and what follows
    // them does not count. Case does count, and an empty answer is refused at either question.
    for (const Case& c : {Case{"password", "mine", 0}, Case{"password-and-more", "mine", 0},
                          Case{"Password", "mine", 102}, Case{"password", "", 102}, Case{"", "mine", 102}}) {
        SCOPED_TRACE(std::string(c.dbTyped) + " / " + c.userTyped);
        Desk desk;
        desk.listener.dbPassword = c.dbTyped;
        desk.listener.userPassword = c.userTyped;
        EXPECT_EQ(open(desk.db, base, "Carla"), c.rc);
        EXPECT_EQ(anyStoreOpen(desk.db), c.rc == 0);
        // Close is called after a refused open too, and must cope with stores that are already
        // closed.
        desk.db.Close();
    }
    // A new Desk without the typed passwords: mode 3 opens although both passwords are set, and
    // the listener's counter shows that it was not asked.
    Desk desk;
    EXPECT_EQ(open(desk.db, base, "Carla", 3), 0);
    EXPECT_EQ(desk.listener.passwordQuestions, 0);
    EXPECT_FALSE(desk.db.GetUser().HasRecord()); // the current user stays as it was: none
    desk.db.Close();
}

TEST_F(OpenTest, WithoutAListenerOnlyADatabaseWithoutPasswordsOpens) {
    {
        // Declared before the database that is given its address, so it is destroyed after it.
        CVErrorMgr errors;
        NBDatabase db(&errors, nullptr);
        EXPECT_EQ(open(db, base, "Carla"), 0);
        db.Close();
    }
    unsigned char secret[8] = {'s', 0, 0, 0, 0, 0, 0, 0};
    Encipher(secret, sizeof secret);
    // With a password set and no listener to answer for it, the open fails with 102 like a wrong
    // password, rather than passing the question over.
    change([&](NBDatabase& db) { changeMaster(db, [&](CVDBInfoRec& m) { m.SetPassword(secret); }); });
    CVErrorMgr errors;
    NBDatabase db(&errors, nullptr);
    EXPECT_EQ(open(db, base, "Carla"), 102);
    EXPECT_FALSE(anyStoreOpen(db));
}

TEST_F(OpenTest, ADamagedRecurringEntryTableFailsTheOpen) {
    // Writes 40 bytes of 0x5A over the body of the recurring table's record. The table is read
    // late enough that stores are already open, so the failure has to close them again.
    change([](NBDatabase& db) { storagetest::putBody(db.GetRecordMgr(), NBCycTable::kRecNo, Bytes(40, 0x5A)); });
    Desk desk;
    EXPECT_EQ(open(desk.db, base, "Carla"), 208);
    EXPECT_FALSE(anyStoreOpen(desk.db));
    EXPECT_EQ(desk.listener.opened, std::vector<std::string>{"<closed>"});
}

TEST_F(OpenTest, TheNewMailBitOfTheMemberIsTold) {
    change([](NBDatabase& db) {
        Bytes bits(90);
        // One bit for each member, so 0x04 marks Carla, and Supervisor, who is bit 0, must hear
        // nothing.
        bits[0] = 0x04; // member 2
        storagetest::putBody(db.GetRecordMgr(), 22, bits);
    });
    for (const char* who : {"Carla", "Supervisor"}) {
        Desk desk;
        ASSERT_EQ(open(desk.db, base, who), 0);
        EXPECT_EQ(desk.listener.newMail, std::string(who) == "Carla" ? 1 : 0) << who;
        desk.db.Close();
    }
}

// Without membership checking member 1's personal who name is "Self" until
// the owner's name is known.
TEST_F(OpenTest, SelfBecomesTheOwnersFirstNameOnce) {
    const std::string other = place.base("self");
    make(other, false, "Supervisor", "");
    // Adds 0x10 to the flags already there. While it is set, the next open looks for the owner's
    // name, and that open clears it whether or not it finds one.
    change([](NBDatabase& db) { changeMaster(db, [](CVDBInfoRec& m) { m.SetFlags(m.Flags() | 0x10); }); }, other);
    // Returns the names in the order of the sort list. The buffer of 13 holds 12 characters and
    // the closing zero.
    auto personalNames = [](NBDatabase& db) {
        std::vector<std::string> out;
        CVWhoCatList& list = db.GetWhoCatMgr().pWhoNames;
        EXPECT_EQ(list.Read(eLockNone), 0);
        for (short p = 0; p < short(list.Count()); ++p) {
            char name[13];
            list.GetName(short(list.SortEntry(p)), name, sizeof name);
            out.push_back(name);
        }
        return out;
    };
    {
        Desk desk;
        desk.listener.ownerName = "Jane Doe";
        ASSERT_EQ(open(desk.db, other, "Anyone"), 0);
        // The name is cut at the space: "Jane Doe" gives "Jane".
        EXPECT_EQ(personalNames(desk.db), std::vector<std::string>{"Jane"});
        EXPECT_EQ(desk.db.MasterInfo().Flags() & 0x10, 0);
        desk.db.Close();
    }
    // Once: the flag is gone.
    {
        Desk desk;
        desk.listener.ownerName = "Someone Else";
        ASSERT_EQ(open(desk.db, other, "Anyone"), 0);
        EXPECT_EQ(personalNames(desk.db), std::vector<std::string>{"Jane"});
        desk.db.Close();
    }
    // An owner without a name leaves "Self", and the question is not asked
    // again.
    const std::string third = place.base("self2");
    make(third, false, "Supervisor", "");
    change([](NBDatabase& db) { changeMaster(db, [](CVDBInfoRec& m) { m.SetFlags(m.Flags() | 0x10); }); }, third);
    {
        Desk desk;
        desk.listener.ownerName = "";
        ASSERT_EQ(open(desk.db, third, "Anyone"), 0);
        EXPECT_EQ(personalNames(desk.db), std::vector<std::string>{"Self"});
        EXPECT_EQ(desk.db.MasterInfo().Flags() & 0x10, 0);
        desk.db.Close();
    }
}

TEST_F(OpenTest, TheOpenMarkerIsKeptWhereTheFileSystemHasNoLocks) {
    Desk desk;
    // A count of -1 keeps the fault in force for each call until ClearFaults, so marks and locks
    // both fail throughout the open and the close.
    kernel::InjectFault(kernel::FaultOp::Mark, ENOLCK, -1);
    kernel::InjectFault(kernel::FaultOp::Lock, ENOLCK, -1);
    ASSERT_EQ(open(desk.db, base, "Carla"), 0);
    EXPECT_FALSE(desk.db.GetRecordMgr().SlotFile().IsLockingSupported());
    // Reads the stored record while the database is open: the marker has to be on disk, where
    // other workstations can see it, and not just in memory.
    EXPECT_EQ(storagetest::storedBody(desk.db.GetRecordMgr(), 18)[20] & 0x08, 0x08);
    // Close comes before ClearFaults, so that it too runs without locks and takes the way that
    // clears the stored marker.
    desk.db.Close();
    kernel::ClearFaults();
    Desk again;
    ASSERT_EQ(open(again.db, base, "Carla"), 0);
    EXPECT_EQ(again.db.MasterInfo().Flags() & 0x08, 0);
    again.db.Close();
}

} // namespace

namespace {

// A database that an open changes: from identifier 4, with an entry whose
// old group bits move and shared who groups whose members are rebuilt.
class OpenThatWrites : public OpenTest {
protected:
    void SetUp() override {
        OpenTest::SetUp();
        // makeGroupMess sets team first, because the entry's old group bit is 256 + team. The
        // entry goes into the entry-set, where the upgrade finds it, and the identifier is set
        // back once change has closed the database.
        change([&](NBDatabase& db) {
            makeGroupMess(db, &team);
            int32_t setRec = 0;
            entry = makeEntry(db, {256 + unsigned(team)}, true, &setRec);
        });
        setFileId(base, 4);
    }
    // A copy of the prepared database in a directory of its own.
    std::string copy(const cvtest::TempDir& to) const {
        // The source stays closed and at identifier 4, so each round of a loop starts from the
        // same state.
        for (const std::string& f : storeFiles("org"))
            std::filesystem::copy_file(place.dir.file(f), to.file(f));
        return to.file("org");
    }
    // After an open that went all the way: upgraded, and upgraded right.
    static void expectUpgraded(const std::string& at, short team, int32_t entry) {
        // This open is itself part of the test: it finishes whatever the interrupted one left
        // undone, and the checks look at the result. They therefore hold whether the earlier open
        // did all of the upgrade, some of it or none.
        Desk desk;
        ASSERT_EQ(open(desk.db, at, "Carla"), 0);
        NBSWhoGroups& groups = desk.db.GetWhoCatMgr().sWhoGroups;
        ASSERT_EQ(groups.Read(eLockNone), 0);
        // Members 0 to 7 share this byte, so 0x04 shows both that Carla is in and that the stale
        // member 7 is out.
        EXPECT_EQ(groups.Row(team)[0], 0x04);
        NBEntryInfo info(desk.db, entryread::kFixed | entryread::kDisplay);
        ASSERT_EQ(desk.db.GetEntryRecMgr().ReadRec(entry, info, entryread::kFixed | entryread::kDisplay,
                                                    eEntryNoLock),
                  0);
        EXPECT_FALSE(WcBit(info.Display()->bits.modifiers, 256 + unsigned(team)));
        EXPECT_TRUE(WcBit(info.Display()->bits.readerGroups, unsigned(team)));
        desk.db.Close();
        EXPECT_EQ(fileId(at), 6);
    }

    short team = -1;
    int32_t entry = 0;
};

TEST_F(OpenThatWrites, AFaultAtAnyWriteOfAnOpenLeavesNoStoreOpenAndTheNextOpenFinishes) {
    MemoryTempDir memory;
    int n = 0;
    for (;; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " fails");
        cvtest::TempDir here;
        const std::string at = copy(here);
        Desk desk;
        // Lets n writes through and fails the next one, once. Round 0 fails the first write, round
        // 1 the second, and so on.
        kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, 1, n);
        const CVError rc = open(desk.db, at, "Carla");
        bool fired = true;
        // Finds out whether the open got as far as the fault. If it fired, all n + 1 calls return
        // 0. If not, the calls use up the writes still to be let through and then meet it: with n
        // = 2 and one write made, the second call returns the error. It runs before Close, so that
        // the writes of the close are not counted.
        for (int k = 0; k <= n && fired; ++k) fired = kernel::TakeFault(kernel::FaultOp::Write) == 0;
        kernel::ClearFaults();
        // The upgrade's failures are only noted: the open goes on.
        EXPECT_EQ(rc, 0);
        if (rc) {
            EXPECT_FALSE(anyStoreOpen(desk.db));
        } else {
            desk.db.Close();
        }
        // The upgrade failed part way is done again by the next open.
        expectUpgraded(at, team, entry);
        // The first round whose fault was not reached ends the loop, with n equal to the number of
        // writes the open makes.
        if (!fired) break;
    }
    EXPECT_GT(n, 3); // the entry, the groups and the identifier at the least
}

TEST_F(OpenThatWrites, AWorkstationDyingAtAnyWriteOfAnOpenLeavesADatabaseTheNextOpenFinishes) {
    MemoryTempDir memory;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("death after write " + std::to_string(n));
        cvtest::TempDir here;
        const std::string at = copy(here);
        // A status of -1 means that the other process died at its nth write; anything else is its
        // exit status, from an open that finished with fewer writes.
        const int status = openDyingAfterWrites(at, "Carla", n);
        expectUpgraded(at, team, entry);
        if (status != -1) {
            EXPECT_EQ(status, 0);
            EXPECT_GT(n, 3); // the entry, the groups and the identifier at the least
            break;
        }
    }
}

// The open marker where the file system has no byte-range locks: set by the
// open, cleared by the close, each a write that may fail.
TEST_F(OpenTest, AFaultAtTheMarkerWritesOfOpenAndCloseLeavesNothingOpen) {
    // The lock faults make open and close use the stored marker. All four rounds share one
    // database, so a marker that one round leaves behind is what the next open has to cope with.
    for (int n = 0; n < 2; ++n) {
        for (bool atClose : {false, true}) {
            SCOPED_TRACE(std::string(atClose ? "close" : "open") + ", write " + std::to_string(n));
            Desk desk;
            kernel::InjectFault(kernel::FaultOp::Mark, ENOLCK, -1);
            kernel::InjectFault(kernel::FaultOp::Lock, ENOLCK, -1);
            // This fault stays pending until after Close. With n = 1 it can therefore strike a
            // write of the close, if the open makes just one.
            if (!atClose) kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, 1, n);
            const CVError rc = open(desk.db, base, "Carla");
            // Set after the open has made its writes, so the count starts with the first write of
            // the close.
            if (atClose) kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, 1, n);
            desk.db.Close();
            kernel::ClearFaults();
            EXPECT_FALSE(anyStoreOpen(desk.db));
            if (!atClose && n == 0) {
                EXPECT_NE(rc, 0); // the marker could not be set
            }
            // Whatever was left, the database opens again.
            Desk again;
            EXPECT_EQ(open(again.db, base, "Carla"), 0);
            again.db.Close();
        }
    }
}

} // namespace
