// The database object over a set of files made by hand: master record,
// password check, flushing, the member set-up token, notices and the word
// index's first table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <algorithm>
#include <vector>

#include "db/database/db.h"
#include "db/database/netmsg.h"
#include "db/database/verifypw.h"
#include "db/storage/coder.h"
#include "db/storage/entryset.h"
#include "db/storage/pagemap.h"
#include "platform/kernel/kfault.h"
#include "db/storage/recmgr.h"
#include "tests/support/testlistener.h"
#include "tests/support/testsupport.h"

namespace {

// The general records a new database holds (1 to 30), and its entry-set pair.
void makeFiles(NBDatabase& db, const std::string& base) {
    // An ASSERT in a void helper returns from the helper alone, so after a failure here the
    // calling test goes on with whatever files were made up to that point.
    CVFileSpec spec(base.c_str());
    ASSERT_EQ(db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID), 0);
    // Record numbers are handed out in sequence from 1 in a fresh store, and the later assertion
    // on rec pins that down. The database looks for its records by fixed number, so the order of
    // allocation decides which is which: the eighteenth call gets type 2022 and becomes record 18,
    // the master record that MInfoRead loads, while the others get 2001.
    for (int i = 1; i <= 30; ++i) {
        int32_t rec = 0;
        ASSERT_EQ(db.GetRecordMgr().AllocRec(static_cast<eRecTypes>(i == 18 ? 2022 : 2001), eLockNone, &rec), 0);
        ASSERT_EQ(rec, i);
    }
    CVFileSpec bits(base.c_str());
    ASSERT_EQ(db.GetBitStrRecMgr().Create(bits, CVFile::kShareDenyNone), 0);
    CVFileSpec maps(base.c_str());
    ASSERT_EQ(db.GetPageMapRecMgr().Create(maps, CVFile::kShareDenyNone), 0);
    // The stores were created one by one through their managers and not through the database
    // object, so it is told its file name separately.
    db.SetFileSpec(CVFileSpec(base.c_str()));
}

// Opens the general records and the entry sets but leaves the page maps closed, so a test that
// starts from here must not rely on the page map store. The files must exist already, made by an
// earlier makeFiles on the same base.
void openFiles(NBDatabase& db, const std::string& base) {
    CVFileSpec spec(base.c_str());
    ASSERT_EQ(db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone), 0);
    CVFileSpec bits(base.c_str());
    ASSERT_EQ(db.GetBitStrRecMgr().Open(bits, CVFile::kShareDenyNone), 0);
}

// Each test gets its own directory, and base is just a path prefix in it: no file exists until
// makeFiles runs. The listener and the error manager are passed by address to the databases, which
// the tests build as locals or in nested blocks so that they go before these members do.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { base = dir.file("orgdb"); }
    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    cvtest::TestListener listener;
    CVErrorMgr errors;
    std::string base;
};

TEST_F(DatabaseTest, ConstructionAsksForTheCurrencyFormatAndOpensNothing) {
    NBDatabase db(&errors, &listener);
    EXPECT_EQ(listener.currencyAsked, 1);
    EXPECT_STREQ(db.GetCurrencyFormat().symbol, "DM");
    EXPECT_EQ(db.GetCurrencyFormat().decimal, ',');
    EXPECT_FALSE(db.GetRecordMgr().IsOpen());
    EXPECT_FALSE(db.IsProxy());
    EXPECT_FALSE(db.HoldsOpenToken());
    EXPECT_EQ(db.DatabaseId(), 0u);
    EXPECT_EQ(db.GetWordIndexMgr().CurrentBucket(), -1);
    EXPECT_FALSE(db.GetWordIndexMgr().BucketChanged());
    EXPECT_EQ(db.GetWordIndexMgr().TableCount(), 0);
    EXPECT_EQ(db.GetKeyPhrase().Database(), &db);
    EXPECT_FALSE(db.GetKeyPhrase().HasExpression());
    EXPECT_EQ(db.GetKeyPhrase().ResultSet(), nullptr);
    // A null listener is allowed; there is then nobody to ask, and the symbol stays "$" where the
    // listener above supplied "DM".
    NBDatabase silent(&errors, nullptr); // a database without listener keeps its defaults
    EXPECT_STREQ(silent.GetCurrencyFormat().symbol, "$");
}

TEST_F(DatabaseTest, MasterRecordReadsBackAsWritten) {
    unsigned char pw[8] = {'s', 'e', 'c', 'r', 'e', 't', 0, 0};
    // SetPassword takes the enciphered form, so the buffer is enciphered in place first. "secret"
    // fills six of the eight bytes and two zeros pad it; the field has a fixed length and needs no
    // terminator.
    Encipher(pw, 8);
    {
        NBDatabase db(&errors, &listener);
        makeFiles(db, base);
        // Reading with eLockUpdate takes the record lock that the matching MInfoWrite gives back,
        // which the HowLockedRec check below confirms. A change to the master record goes through
        // this pair: read under lock, set fields, write.
        ASSERT_EQ(db.MInfoRead(eLockUpdate, 1), 0); // a new, empty record reads cleared
        EXPECT_EQ(db.MasterInfo().QuarterStart(), 0);
        db.MasterInfo().SetPassword(pw);
        db.MasterInfo().SetQuarterStart(401);
        db.MasterInfo().SetDatabaseId(0x12345678);
        db.MasterInfo().SetCreator(5);
        db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked | CVDBInfoRec::kGuestsMayOpen);
        ASSERT_EQ(db.MInfoWrite(), 0);
        EXPECT_EQ(db.GetRecordMgr().HowLockedRec(CVDBInfoRec::kRecNo), 0); // the write let go
    }
    // A second object reads the files after the first is gone, so the values below can come from
    // disk alone and not from a cached image.
    NBDatabase db(&errors, &listener);
    openFiles(db, base);
    ASSERT_EQ(db.MInfoRead(eLockNone, 1), 0);
    const CVDBInfoRec& m = db.MasterInfo();
    // The stored bytes, field by field.
    unsigned char raw[CVDBInfoRec::kSize];
    unsigned short got = 0;
    // Going through the record manager bypasses the accessors of the master record, so this pins
    // the stored layout itself. Moving a field would fail here even if its getter and setter still
    // agreed with each other.
    ASSERT_EQ(db.GetRecordMgr().ReadRec(CVDBInfoRec::kRecNo, raw, 0, 0, eLockNone, &got, sizeof raw), 0);
    ASSERT_EQ(got, CVDBInfoRec::kSize);
    EXPECT_EQ(std::memcmp(raw + 1, pw, 8), 0);
    EXPECT_EQ(raw[9], 0);
    // The quarter start is stored low byte first: 401 is 0x0191, so byte 11 holds 0x91 and byte 12
    // holds 0x01, and 145 + 256 gives 401. The shift binds tighter than the or.
    EXPECT_EQ(raw[11] | raw[12] << 8, 401);
    // The four bytes of 0x12345678 lie at 13 to 16, lowest first; checking both ends is enough to
    // catch a reversed order.
    EXPECT_EQ(raw[13], 0x78);
    EXPECT_EQ(raw[16], 0x12);
    EXPECT_EQ(raw[18], 5);
    EXPECT_EQ(raw[20], CVDBInfoRec::kMembershipChecked | CVDBInfoRec::kGuestsMayOpen);
    EXPECT_EQ(m.DatabaseId(), 0x12345678u);
    EXPECT_TRUE(m.HasPassword());

    // The database password checks as the host would check a typed one.
    VerifyPassword verify(m.Password());
    EXPECT_EQ(verify.Verify(reinterpret_cast<const unsigned char*>("secret")), 0);
    // The comparison respects case, and a typed password that is a mere prefix of the stored one
    // fails as well. Both give the same code, 227.
    EXPECT_EQ(verify.Verify(reinterpret_cast<const unsigned char*>("Secret")), 227);
    EXPECT_EQ(verify.Verify(reinterpret_cast<const unsigned char*>("secre")), 227);
    EXPECT_TRUE(sink.alerts.empty());
}

TEST_F(DatabaseTest, MasterRecordFailureIsShownAtOnce) {
    NBDatabase db(&errors, &listener);
    CVFileSpec spec(base.c_str());
    // The store is created but no record is allocated, unlike in makeFiles, so the read has a
    // valid open file and fails on the missing record.
    ASSERT_EQ(db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID), 0);
    // Record 18 does not exist yet.
    CVError rc = db.MInfoRead(eLockNone, 1);
    EXPECT_NE(rc, 0);
    ASSERT_FALSE(sink.alerts.empty());
    // The line number and file tag are literal parts of the expected alert, so they must stay the
    // same wherever the code moves; the error code is taken from the value the call returned.
    EXPECT_NE(sink.alerts.back().text.find("Line: 1376  File: db  Error Code: " + std::to_string(rc)),
              std::string::npos);
}

// The master record image holds the enciphered database password: nothing
// of it stays in memory once the database object is gone.
TEST_F(DatabaseTest, DestroyedDatabaseLeavesNoPasswordInMemory) {
    // The object is built inside a plain byte array, which is aligned for types up to the default
    // alignment of new. A stricter class would make the placement below invalid, so compilation
    // stops instead.
    static_assert(alignof(NBDatabase) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    // The bytes belong to this pointer and not to the database, so they can still be read after
    // the destructor has run. Deleting the object in the ordinary way would free the memory under
    // test.
    std::unique_ptr<unsigned char[]> storage(new unsigned char[sizeof(NBDatabase)]);
    NBDatabase* db = new (storage.get()) NBDatabase(&errors, &listener);
    unsigned char stored[8] = {'s', 'e', 'c', 'r', 'e', 't', '!', '!'};
    Encipher(stored, sizeof stored);
    db->MasterInfo().SetPassword(stored);
    db->MasterInfo().SetQuarterStart(401);
    // The offset has to be taken while the object lives, because its accessors may not be called
    // after destruction. The check that follows keeps the final loop inside the allocated bytes.
    const size_t at = static_cast<size_t>(db->MasterInfo().bytes - storage.get());
    ASSERT_LE(at + CVDBInfoRec::kSize, sizeof(NBDatabase));
    ASSERT_TRUE(db->MasterInfo().HasPassword());
    // Called by hand exactly once: the unique_ptr holds plain bytes and frees them without running
    // this destructor again. The loop then expects the whole record image to be zero, including
    // the quarter start, and not just the password field.
    db->~NBDatabase();
    for (unsigned i = 0; i < CVDBInfoRec::kSize; ++i) EXPECT_EQ(storage[at + i], 0) << i;
}

TEST(VerifyPassword, ComparesTheFirstEightCharactersAndCountsAttempts) {
    unsigned char stored[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    Encipher(stored, 8);
    VerifyPassword v(stored);
    EXPECT_EQ(v.Verify(reinterpret_cast<const unsigned char*>("abcdefghXYZ")), 0);
    EXPECT_EQ(v.Verify(reinterpret_cast<const unsigned char*>("abcdefgX")), 227);
    // The count is set directly instead of being reached through failed calls. At 3 the right
    // password still passes; at 4 it is refused with 227, the code of a wrong password, so a
    // caller cannot tell the two apart by the result.
    v.attemptCount = 3;
    EXPECT_EQ(v.Verify(reinterpret_cast<const unsigned char*>("abcdefgh")), 0);
    v.attemptCount = 4; // past the limit of three
    EXPECT_EQ(v.Verify(reinterpret_cast<const unsigned char*>("abcdefgh")), 227);
    unsigned char none[8] = {};
    VerifyPassword empty(none);
    Encipher(none, 8); // zero bytes stay zero bytes
    EXPECT_EQ(empty.Verify(reinterpret_cast<const unsigned char*>("")), 0);
}

// Writes the master record with commits deferred (the deferral stays on).
void writeMasterDeferred(NBDatabase& db) {
    // Deferral must be on before the write, so that the commit is held back and the files stay
    // dirty. Callers switch it off with SetFlushFlag(0) before they flush.
    ASSERT_EQ(db.SetFlushFlag(1), 0);
    ASSERT_EQ(db.MInfoRead(eLockUpdate, 1), 0);
    db.MasterInfo().SetQuarterStart(701);
    ASSERT_EQ(db.MInfoWrite(), 0);
}

TEST_F(DatabaseTest, FlushCommitsWhatDeferralHeldBack) {
    NBDatabase db(&errors, &listener);
    makeFiles(db, base);
    writeMasterDeferred(db);
    // Which of the two files the write touched is left open here; after the flush both have to be
    // clean.
    EXPECT_TRUE(db.GetRecordMgr().SlotFile().IsDirty() || db.GetRecordMgr().BodyFile().IsDirty());
    ASSERT_EQ(db.SetFlushFlag(0), 0);
    ASSERT_EQ(db.Flush(), 0);
    EXPECT_FALSE(db.GetRecordMgr().SlotFile().IsDirty());
    EXPECT_FALSE(db.GetRecordMgr().BodyFile().IsDirty());
}

TEST_F(DatabaseTest, AFlushTheDiskRefusesIsReported) {
    NBDatabase db(&errors, &listener);
    makeFiles(db, base);
    writeMasterDeferred(db); // nothing committed yet
    ASSERT_EQ(db.SetFlushFlag(0), 0);
    // The fault is set after deferral ends, so it strikes the commit inside Flush and not an
    // earlier step. The failed flush reports 108, and once the fault is cleared the same object
    // can flush again successfully.
    kernel::InjectFault(kernel::FaultOp::Commit, EIO);
    EXPECT_EQ(db.Flush(), 108);
    kernel::ClearFaults();
    EXPECT_EQ(db.Flush(), 0);
}

// The extensions of the files committed or closed, in order.
void noteFile(kernel::FaultOp op, int handle, void* context) {
    if (op != kernel::FaultOp::Commit && op != kernel::FaultOp::Close) return;
    auto* seen = static_cast<std::vector<std::string>*>(context);
    char path[512];
    // The kernel's link for an open descriptor gives the file's path, so the handle must still be
    // open when this runs, even for a close. readlink adds no terminator, which is why the string
    // is built from the returned length.
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(handle)).c_str(), path, sizeof path - 1);
    if (n <= 0) return;
    std::string name(path, static_cast<size_t>(n));
    // Takes the last three characters, so "orgdb.gvl" being committed becomes "commit gvl". The
    // path must be at least three characters long.
    std::string ext = name.substr(name.size() - 3);
    std::string tag = (op == kernel::FaultOp::Commit ? "commit " : "close ") + ext;
    // Repeats in a row are folded into one entry: the list records the order in which files are
    // reached, not how many calls each one took.
    if (seen->empty() || seen->back() != tag) seen->push_back(tag);
}

// The six files of the stores, in the order the database flushes them.
std::vector<CVFile*> storeFiles(NBDatabase& db) {
    // This is the order in which touchStores writes, each pair naming the fixed or slot file
    // before its partner. The order expected of the commits is kept separately in kFlushOrder. The
    // pointers refer to files inside db and are good just as long as it lives.
    return {&db.GetRecordMgr().SlotFile(),       &db.GetRecordMgr().BodyFile(),
            &db.GetBitStrRecMgr().FixedFile(),   &db.GetBitStrRecMgr().HeapFile(),
            &db.GetPageMapRecMgr().FixedFile(),  &db.GetPageMapRecMgr().HeapFile()};
}

// Every file of the stores written (its first bytes again, as they are)
// while commits are deferred; the deferral then ends.
void touchStores(NBDatabase& db) {
    ASSERT_EQ(db.SetFlushFlag(1), 0);
    for (CVFile* f : storeFiles(db)) {
        unsigned char head[8];
        uint32_t done = 0;
        ASSERT_EQ(f->ReadAt(0, head, sizeof head, &done), 0);
        // The length written is the count just read, so a file with fewer than eight bytes is not
        // lengthened: five bytes read means five written back. The contents stay the same, but the
        // file now has something to commit.
        ASSERT_EQ(f->WriteAt(0, head, done, &done), 0);
    }
    ASSERT_EQ(db.SetFlushFlag(0), 0);
}

// The order of a flush: the heap files first, then the record files that
// name their blocks (a power loss between the two finds every record's
// blocks as they were).
const std::vector<std::string> kFlushOrder = {"commit gvl", "commit bvl", "commit pvl",
                                              "commit gfl", "commit bfl", "commit pfl"};

TEST_F(DatabaseTest, FlushCommitsEachChangedFileOnceEvenUnderALock) {
    NBDatabase db(&errors, &listener);
    makeFiles(db, base);
    std::vector<std::string> seen;
    // Observation starts after the files are made, so commits and other calls from their creation
    // do not appear in the list.
    kernel::ObserveCalls(noteFile, &seen);
    ASSERT_EQ(db.Flush(), 0);
    EXPECT_TRUE(seen.empty()); // nothing written, nothing to commit
    // A lock held on the general file for the whole session (a token) does
    // not hold the commit back.
    ASSERT_EQ(db.GetRecordMgr().LockRec(NBRecordMgr::kTokenDatabaseOpen, eLockUpdate, 1), 0);
    touchStores(db);
    ASSERT_EQ(db.Flush(), 0);
    EXPECT_EQ(seen, kFlushOrder);
    seen.clear();
    ASSERT_EQ(db.Flush(), 0);
    EXPECT_TRUE(seen.empty()); // each once
    // The last argument of LockRec takes the lock with 1 and releases it with 0. Releasing the
    // token must not trigger a commit of its own.
    ASSERT_EQ(db.GetRecordMgr().LockRec(NBRecordMgr::kTokenDatabaseOpen, eLockUpdate, 0), 0);
    EXPECT_TRUE(seen.empty());
    // The list is declared after the database and so is destroyed before it. Without this line the
    // closes from the database's destructor would be noted in a list that no longer exists.
    kernel::ObserveCalls(nullptr, nullptr);
}

TEST_F(DatabaseTest, StoresFlushInOrderAndCloseWithTheDatabase) {
    // Declared outside the block because the database's destructor, at the end of that block,
    // still reports its closes here.
    std::vector<std::string> seen;
    {
        NBDatabase db(&errors, &listener);
        makeFiles(db, base);
        touchStores(db); // each file has something to commit
        kernel::ObserveCalls(noteFile, &seen);
        ASSERT_EQ(db.Flush(), 0);
        EXPECT_EQ(seen, kFlushOrder);
        seen.clear();
    }
    kernel::ObserveCalls(nullptr, nullptr);
    // The closes are checked for presence, not for order, unlike the commits.
    for (const char* ext : {"gfl", "gvl", "bfl", "bvl", "pfl", "pvl"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), std::string("close ") + ext), seen.end()) << ext;
    // Closed means closed: another program may now take the files exclusively.
    CVFile f;
    EXPECT_EQ(f.OpenFile((base + ".gfl").c_str(), CVFile::kReadWrite, CVFile::kShareExclusive), 0);
}

TEST_F(DatabaseTest, MemberSetUpIsSerialisedBetweenWorkstations) {
    {
        NBDatabase db(&errors, &listener);
        makeFiles(db, base);
    }
    std::string b = base;
    // The child process and the test take turns: 's' says the child holds the set-up token, the
    // first release lets it give the token up, and 'e' says it has. Its return codes 1 to 3 name
    // the step that failed and come back through join.
    cvtest::Workstation other([b](cvtest::Workstation& ws) {
        CVErrorMgr e;
        NBDatabase db(&e, nullptr);
        CVFileSpec spec(b.c_str());
        if (db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone)) return 1;
        if (db.StartSystemUserSetupPotectionMod()) return 2;
        ws.signal('s');
        ws.waitParent();
        if (db.StopSystemUserSetupPotectionMode()) return 3;
        ws.signal('e');
        // The child stays alive with its files open while the parent takes the token. This shows
        // that the stop call freed it, and not the end of the process.
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 's');
    // The clock must be in place before the refused attempt, since the waits between tries are
    // measured through it.
    cvtest::ManualClock clock;
    NBDatabase db(&errors, &listener);
    openFiles(db, base);
    EXPECT_EQ(db.StartSystemUserSetupPotectionMod(), 203);
    EXPECT_GE(clock.paused_ms(), 2500u); // six attempts, then it gives up
    unsigned mode = 0;
    db.GetRecordMgr().SlotFile().GetLockMode(&mode);
    EXPECT_EQ(mode, 0x7FFFu); // the override was for the call only
    other.release();
    ASSERT_EQ(other.waitChild(), 'e');
    EXPECT_EQ(db.StartSystemUserSetupPotectionMod(), 0);
    EXPECT_EQ(db.StopSystemUserSetupPotectionMode(), 0);
    other.release();
    EXPECT_EQ(other.join(), 0);
}

TEST_F(DatabaseTest, WordIndexStartsWithAnEmptyBucketTable) {
    NBDatabase db(&errors, &listener);
    makeFiles(db, base);
    ASSERT_EQ(db.GetWordIndexMgr().InitForNewDb(), 0);
    // The buffer is larger than the record, so a count of 4 proves the record's length and is not
    // merely the limit of the read.
    unsigned char table[16];
    unsigned short got = 0;
    ASSERT_EQ(db.GetRecordMgr().ReadRec(NBWordIndexMgr::kTableRecNo, table, 0, 0, eLockNone, &got,
                                        sizeof table), 0);
    ASSERT_EQ(got, 4);
    EXPECT_EQ(table[0], 0xFF);
    EXPECT_EQ(table[1], 0xFF);
    EXPECT_EQ(table[2], 0);
    EXPECT_EQ(table[3], 0);
    EXPECT_EQ(db.GetRecordMgr().HowLockedRec(NBWordIndexMgr::kTableRecNo), 0);
}

// ---- network notices ----

stMessageData intact(uint32_t id) {
    stMessageData d;
    d.version = CVNetMessage::kVersion;
    d.kind = eNetNewMail;
    d.databaseId = id;
    d.entry = 42;
    // Zero means no date and passes, though its year and month would be out of range. Otherwise
    // the upper sixteen bits hold the year times 16 plus the month: 1996 and 13 give 0x7CCD, which
    // is refused for its month.
    d.dateTime = 0;
    return d;
}

TEST(NetMessage, ReceiptChecksInOrder) {
    // The lambdas below become plain function pointers and so cannot capture. They may still use
    // id because it is a constant initialised with a constant.
    const uint32_t id = 0xABCD1234;
    struct Case {
        const char* what;
        void (*change)(stMessageData&);
        CVError status;
    } cases[] = {
        {"intact", [](stMessageData&) {}, 0},
        {"wrong version", [](stMessageData& d) { d.version = 1023; }, 113},
        {"wrong version and database: the later check wins",
         [](stMessageData& d) {
             d.version = 1023;
             d.databaseId = 7;
         },
         214},
        {"no date with any entry", [](stMessageData& d) { d.entry = 0; }, 0},
        {"month 13", [](stMessageData& d) { d.dateTime = (uint32_t((1996 << 4) | 13) << 16); }, 208},
        {"month 0", [](stMessageData& d) { d.dateTime = (uint32_t(1996 << 4) << 16) | 1; }, 208},
        {"year before 1753", [](stMessageData& d) { d.dateTime = uint32_t((1752 << 4) | 12) << 16; }, 208},
        {"year after 2099", [](stMessageData& d) { d.dateTime = uint32_t((2100 << 4) | 1) << 16; }, 208},
        {"first and last months of time",
         [](stMessageData& d) { d.dateTime = uint32_t((1753 << 4) | 1) << 16; }, 0},
        {"invalid entry", [](stMessageData& d) { d.entry = -1; }, 213},
        {"bad date and invalid entry",
         [](stMessageData& d) {
             // With both faults present the result is 213 and not 208: the entry check comes after
             // the date check and overwrites its result.
             d.entry = -1;
             d.dateTime = uint32_t((1996 << 4) | 13) << 16;
         },
         213},
        {"another database", [](stMessageData& d) { d.databaseId = id + 1; }, 214},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        stMessageData d = intact(id);
        c.change(d);
        CVNetMessage m(id, d);
        EXPECT_EQ(m.Status(), c.status) << c.what;
    }
}

TEST(NetMessage, BuiltNoticeAndItsBytes) {
    CVNetMessage m(0x01020304u, eNetUrgentMail);
    EXPECT_EQ(m.Status(), 0);
    unsigned char bits[120];
    // Byte i holds i + 1, so each value tells its own position: 90 at index 89 is the last one
    // copied, although 120 bytes are offered.
    for (unsigned i = 0; i < sizeof bits; ++i) bits[i] = static_cast<unsigned char>(i + 1);
    m.SetUsers(bits, sizeof bits);
    m.SetEntry(77);
    m.SetDateTime(0x07CC1234);
    unsigned char out[CVNetMessage::kSize];
    m.Pack(out);
    EXPECT_EQ(out[0] | out[1] << 8, 0);       // status
    EXPECT_EQ(out[2] | out[3] << 8, 1024);    // version
    EXPECT_EQ(out[4] | out[5] << 8, 2);       // kind
    EXPECT_EQ(out[6], 0x04);                  // database id, little-endian
    EXPECT_EQ(out[9], 0x01);
    EXPECT_EQ(out[14], 77);                   // entry
    EXPECT_EQ(out[18], 0x34);                 // date-time
    EXPECT_EQ(out[22], 1);                    // member bits: 90 copied
    EXPECT_EQ(out[22 + 89], 90);
    EXPECT_EQ(out[22 + 90], 0);               // bytes 90..95 stay clear
    EXPECT_EQ(out[22 + 95], 0);
    // Setting all members also fills bytes 90 to 95, which SetUsers leaves clear.
    m.SetAllUsers();
    EXPECT_EQ(m.Data().users[95], 0xFF);
}

TEST_F(DatabaseTest, EveryNoticeKindCrossesToAnotherWorkstation) {
    {
        NBDatabase db(&errors, &listener);
        makeFiles(db, base);
        ASSERT_EQ(db.MInfoRead(eLockUpdate, 1), 0);
        // The id is stored in the master record so that sender and receiver each load the same one
        // from the files; a notice is accepted by comparing against it.
        db.MasterInfo().SetDatabaseId(0x5EED0001);
        ASSERT_EQ(db.MInfoWrite(), 0);
    }
    // The host's transport: the notices' bytes in a file the other reads.
    std::string wire = dir.file("wire");
    {
        NBDatabase db(&errors, &listener);
        openFiles(db, base);
        ASSERT_EQ(db.MInfoRead(eLockNone, 1), 0);
        // The stream closes at the end of this block, so all the bytes are in the file before the
        // receiver starts.
        std::ofstream out(wire, std::ios::binary);
        for (short kind = eNetNewMail; kind <= eNetEntrySaved; ++kind) {
            CVNetMessage m(db, kind);
            // Member m is bit m % 8 of byte m / 8: member 1 is 0x02 in byte 0, and member 8 is
            // 0x01 in byte 1.
            unsigned char member[2] = {0x02, 0x01}; // members 1 and 8
            m.SetUsers(member, 2);
            m.SetEntry(kind * 10);
            if (kind == eNetAlarmAdded) m.SetDateTime((uint32_t((1996 << 4) | 7) << 16) | (10 << 11) | 600);
            if (kind == eNetWordIndexWanted) m.SetAllUsers();
            unsigned char bytes[stMessageData::kSize];
            // What travels is the data part; the receiver works out its own status when it builds
            // a message from the unpacked bytes.
            m.Data().Pack(bytes);
            out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
        }
        // A notice of another database travels too, and must be refused.
        CVNetMessage stranger(0x0BADF00Du, eNetEntrySaved);
        unsigned char bytes[stMessageData::kSize];
        stranger.Data().Pack(bytes);
        out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    std::string b = base;
    cvtest::Workstation receiver([b, wire](cvtest::Workstation&) {
        CVErrorMgr e;
        NBDatabase db(&e, nullptr);
        CVFileSpec spec(b.c_str());
        if (db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone)) return 1;
        if (db.MInfoRead(eLockNone, 1)) return 2;
        std::ifstream in(wire, std::ios::binary);
        // The notices have a fixed size and are read in the order they were written, so the loop
        // must run over the same kinds as the sender's. The kind is added to 10 or more in the
        // exit code, which tells both the failed check and the notice.
        for (short kind = eNetNewMail; kind <= eNetEntrySaved; ++kind) {
            unsigned char bytes[stMessageData::kSize];
            if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return 3;
            CVNetMessage m(db, stMessageData::Unpack(bytes));
            if (m.Status() != 0) return 10 + kind;
            if (m.Data().kind != kind || m.Data().entry != kind * 10) return 20 + kind;
            if (kind == eNetWordIndexWanted ? m.Data().users[95] != 0xFF
                                            : (m.Data().users[0] != 0x02 || m.Data().users[1] != 0x01))
                return 30 + kind;
        }
        unsigned char bytes[stMessageData::kSize];
        if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return 4;
        // The last record is the foreign notice, and the test succeeds when it is refused with 214
        // for its database id.
        CVNetMessage m(db, stMessageData::Unpack(bytes));
        return m.Status() == 214 ? 0 : 5;
    });
    EXPECT_EQ(receiver.join(), 0);
}

} // namespace
