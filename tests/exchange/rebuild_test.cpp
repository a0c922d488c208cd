// The rebuild of a whole database: the damaged files move aside, a new
// database is made and filled from what could be read, and when anything
// fails the damaged files are back under the database's name byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "db/exchange/rebuild.h"
#include "db/exchange/rebuildfiles.h"
#include "db/exchange/rebuildscan.h"
#include "tests/exchange/rebuild_support.h"
#include "db/database/user.h"
#include "db/database/whocat.h"
#include "db/entries/addrfmt.h"
#include "db/entries/attachment.h"
#include "db/storage/coder.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"
#include "tests/exchange/exch_support.h"
#include "tests/storage/crash_support.h"

namespace {

using rebuildtest::Contents;
using rebuildtest::readAll;
using rebuildtest::snapshot;

// A progress protocol that cancels at its nth phase.
class CancelAtPhase : public CVTaskFeedbackProtocol {
public:
    explicit CancelAtPhase(int n) : CVTaskFeedbackProtocol(0, 0), n_(n) {}
    std::vector<std::string> captions;
    std::function<void(const std::string&)> onPhase;

protected:
    short TrackPhase(const char* caption, short, short) override {
        captions.push_back(caption);
        if (onPhase) onPhase(caption);
        return int(captions.size()) == n_ ? cverr::kCancelled : 0;
    }

private:
    int n_;
};

class Rebuild : public savetest::SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        if (HasFatalFailure()) return;
        backup = dir.file("damaged");
        work = dir.file("work");
        std::filesystem::create_directory(work);
        ui.userAnswer = 0; // users are added as shared who names
    }
    // Saves the entries the tests look for; one more is saved and deleted.
    void saveEntries() {
        for (const std::string& t : {std::string("Lunch with Bruno"), std::string("Call the garage"),
                                     std::string(3000, 'L') + " long text"})
            if (saveNew(eEntryNote, t)) texts.insert(t);
        const int32_t gone = saveNew(eEntryNote, "Deleted later");
        ASSERT_GT(gone, 0);
        ASSERT_EQ(remove(gone), 0);
    }
    std::set<std::string> textsOf(const std::string& at, const char* user) {
        dbtest::Desk d;
        std::set<std::string> out;
        EXPECT_EQ(dbtest::open(d.db, at, user), 0);
        for (const auto& [rec, e] : savetest::storedEntries(d.db))
            if (!(e.fixed.flags & entryflag::kDeleted)) out.insert(e.text);
        d.db.Close();
        return out;
    }
    CVError rebuild(CVTaskFeedbackProtocol* feedback = nullptr) {
        CVDBRebuilder r;
        const CVError rc = r.Rebuild(backup.c_str(), base.c_str(), work.c_str(), feedback, &errors, &listener, &ui);
        counts = r.EntryCounts();
        return rc;
    }
    // "weekly meeting": an hour on Tuesdays from `first` to 1995-06-27.
    int32_t saveWeeklyMeeting(un_date_time first) {
        return saveNew(eEntrySchedule, "weekly meeting", [&](NBEntry& e) {
            e.Fixed()->startDateTime = first;
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
            recur(e, weekly(0x04), first, un_date_time::Make(1995, 6, 27, 600));
        });
    }
    // Opens the rebuilt database as the Supervisor and hands each live entry
    // of the text to check; the number of them.
    int eachRebuilt(const std::string& text, const std::function<void(NBDatabase&, const savetest::StoredEntry&)>& check) {
        dbtest::Desk d;
        EXPECT_EQ(dbtest::open(d.db, base, "Supervisor"), 0);
        int seen = 0;
        for (const auto& [r, e] : savetest::storedEntries(d.db)) {
            if (e.text != text || (e.fixed.flags & entryflag::kDeleted)) continue;
            ++seen;
            check(d.db, e);
        }
        d.db.Close();
        return seen;
    }
    // Puts the files of the directory back as they were.
    void restore(const Contents& files) {
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.is_regular_file()) std::filesystem::remove(e.path());
        for (const auto& [name, bytes] : files) std::ofstream(dir.file(name), std::ios::binary) << bytes;
    }
    // Damages every uncoded block of the kind in the heap file (free ones
    // too) whose record passes `owner`: damage(data) changes its data.
    // The number of blocks damaged.
    int damageBlocks(uint16_t kind, const std::function<bool(uint32_t)>& owner, unsigned minLength,
                     const std::function<void(char*)>& damage) {
        std::string heap = readAll(base + ".gvl");
        int broken = 0;
        for (size_t i = NBVarLenFileMgr::kHeaderSize; i + stVLenBlockHeader::kSize + minLength <= heap.size(); ++i) {
            const stVLenBlockHeader h =
                stVLenBlockHeader::Decode(reinterpret_cast<const unsigned char*>(heap.data() + i));
            if (h.kind != kind || !owner(h.link) || h.Coded()) continue;
            damage(heap.data() + i + stVLenBlockHeader::kSize);
            ++broken;
        }
        std::ofstream(base + ".gvl", std::ios::binary | std::ios::trunc) << heap;
        return broken;
    }
    std::set<std::string> workFiles() {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(work)) out.insert(e.path().filename());
        return out;
    }

    std::string backup, work;
    std::set<std::string> texts;
    CVErrorMgr errors;
    dbtest::LoginListener listener;
    exchtest::ScriptedUI ui;
    stRebuildEntryCounts counts;
};

TEST_F(Rebuild, EveryEntryOfASoundDatabaseComesBack) {
    saveEntries();
    db().Close();
    const Contents before = snapshot(dir.path());
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(textsOf(base, "Supervisor"), texts);
    EXPECT_EQ(counts.recovered, int32_t(texts.size()));
    {
        // Owners by name.
        dbtest::Desk d;
        ASSERT_EQ(dbtest::open(d.db, base, "Supervisor"), 0);
        for (const auto& [rec, e] : savetest::storedEntries(d.db))
            EXPECT_EQ(exchtest::memberName(d.db, e.fixed.Owner()), "Carla") << e.text.substr(0, 20);
        d.db.Close();
    }
    EXPECT_EQ(counts.passedOver, 0);
    // The damaged files stay under the backup name as they were.
    for (const auto& [name, bytes] : before) {
        if (name.rfind("org.", 0) != 0 && name.find('.') != std::string::npos &&
            name.substr(0, name.find('.')) == std::filesystem::path(base).filename()) {
            EXPECT_EQ(readAll(backup + name.substr(name.find('.'))), bytes) << name;
        }
    }
    EXPECT_TRUE(workFiles().empty());
    EXPECT_FALSE(std::filesystem::exists(CVDBRebuilder::BuildingName(base) + ".gfl"));
}

// A part of an entry that cannot be read: the text comes back from the
// display's copy, stored with its length + 1; an entry whose fixed record
// is damaged is passed over and the others come back.
TEST_F(Rebuild, DamagedPartsArePassedOverOrRebuilt) {
    const std::string longText = std::string(3000, 'L') + " tail";
    const int32_t longRec = saveNew(eEntryNote, longText);
    const int32_t bad = saveNew(eEntryNote, "damaged fixed record");
    const int32_t kept = saveNew(eEntryNote, "kept");
    ASSERT_GT(longRec, 0);
    ASSERT_GT(bad, 0);
    ASSERT_GT(kept, 0);
    const auto stored = savetest::storedEntries(db());
    const stEntryFixedInfo longFixed = stored.at(longRec).fixed;
    db().Close();
    {
        // The long text's block: its header overwritten.
        std::fstream evl(base + ".evl", std::ios::in | std::ios::out | std::ios::binary);
        evl.seekp(std::streamoff(int32_t(longFixed.textRef.position)) - 12);
        evl << std::string(12, '\x5A');
        // The damaged entry's fixed record: its type made impossible.
        std::fstream efl(base + ".efl", std::ios::in | std::ios::out | std::ios::binary);
        efl.seekp(std::streamoff(20 + 128 * (bad - 1) + 20));
        const char junk[2] = {'\x7F', '\x7F'};
        efl.write(junk, 2);
    }
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(counts.passedOver, 1);
    EXPECT_EQ(counts.textsFromDisplay, 1);
    dbtest::Desk d;
    ASSERT_EQ(dbtest::open(d.db, base, "Supervisor"), 0);
    std::set<std::string> got;
    for (const auto& [rec, e] : savetest::storedEntries(d.db)) {
        if (e.fixed.flags & entryflag::kDeleted) continue;
        got.insert(e.text);
        EXPECT_EQ(e.fixed.textLength, e.text.size() + 1) << e.text.substr(0, 20);
    }
    EXPECT_EQ(got, (std::set<std::string>{longText.substr(0, 1023), "kept"}));
}

// An entry whose owner's user record is lost is carried in the Supervisor's
// work file and comes back with its owner found by name.
TEST_F(Rebuild, AnEntryWhoseOwnerRecordIsLostComesBack) {
    saveEntries();
    {
        dbtest::Desk bruno;
        ASSERT_EQ(dbtest::open(bruno.db, base, "Bruno"), 0);
        NBEntry e(&bruno.db, entryread::kEdit, 1);
        ASSERT_EQ(e.InitializeForAdd(eEntryNote, 0), 0);
        setText(e, "Bruno's note");
        e.CheckForChanges();
        CVError err = 0;
        ASSERT_GT(e.SaveEntry(&err, 0, eLockNone), 0) << err;
        bruno.db.Close();
    }
    texts.insert("Bruno's note");
    db().Close();
    // Every copy of Bruno's user record in the heap destroyed.
    std::string heap = readAll(base + ".gvl");
    int destroyed = 0;
    for (size_t i = 0; i + rebuild::kUserInfoBody <= heap.size(); ++i) {
        auto* p = reinterpret_cast<const unsigned char*>(heap.data() + i);
        if (rebuild::Get16(p + 498) == uint16_t(savetest::kBruno) && std::memcmp(p, "Bruno", 6) == 0 &&
            NBRebuildUserInfoFunctor::UserInfoQualifies(p, rebuild::kUserInfoBody)) {
            std::fill(heap.begin() + long(i), heap.begin() + long(i + rebuild::kUserInfoBody), '\0');
            ++destroyed;
        }
    }
    ASSERT_GT(destroyed, 0);
    std::ofstream(base + ".gvl", std::ios::binary | std::ios::trunc) << heap;
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(counts.ownerless, 1);
    dbtest::Desk d;
    ASSERT_EQ(dbtest::open(d.db, base, "Supervisor"), 0);
    std::map<std::string, std::string> owners;
    for (const auto& [rec, e] : savetest::storedEntries(d.db))
        if (!(e.fixed.flags & entryflag::kDeleted)) owners[e.text] = exchtest::memberName(d.db, e.fixed.Owner());
    EXPECT_EQ(owners.size(), texts.size());
    EXPECT_EQ(owners["Bruno's note"], "Bruno");
    EXPECT_EQ(owners["Call the garage"], "Carla");
}

// A recurring entry keeps its rule when the recurrence table is found, and
// becomes a one-time entry today when it is not.
TEST_F(Rebuild, RecurringEntriesKeepTheirRuleOrBecomeOneTime) {
    const un_date_time first = un_date_time::Make(1995, 3, 14, 600);
    const int32_t rec = saveWeeklyMeeting(first);
    ASSERT_GT(rec, 0);
    const auto before = savetest::storedEntries(db()).at(rec).fixed;
    db().Close();
    const Contents damaged = snapshot(dir.path());
    for (bool lose : {false, true}) {
        restore(damaged);
        if (lose) {
            // Every copy of the recurrence table (block kind 2001 of record
            // 13, free ones too): its used length broken.
            ASSERT_GT(damageBlocks(
                          rebuild::kTypeCycTable, [](uint32_t r) { return r == rebuild::kRecCycTable; }, 12,
                          [](char* d) {
                              d[6] = '\x01';
                              d[7] = '\0';
                          }),
                      0);
        }
        ASSERT_EQ(rebuild(), 0) << lose;
        const int seen = eachRebuilt("weekly meeting", [&](NBDatabase&, const savetest::StoredEntry& e) {
            if (!lose) {
                EXPECT_TRUE(e.fixed.IsRecurring());
                EXPECT_EQ(e.fixed.cycRule.word0, before.cycRule.word0);
                EXPECT_EQ(e.fixed.cycRule.word1, before.cycRule.word1);
                EXPECT_EQ(e.fixed.startDateTime.raw, before.startDateTime.raw);
            } else {
                EXPECT_FALSE(e.fixed.IsRecurring());
                EXPECT_EQ(un_date_time(e.fixed.startDateTime).DatePart(), CVDate::CurDateTime().DatePart());
                EXPECT_EQ(un_date_time(e.fixed.startDateTime).Minute(), 600u);
                EXPECT_EQ(counts.madeOnce, 1);
            }
        });
        EXPECT_EQ(seen, 1) << lose << " recovered " << counts.recovered << " passed over " << counts.passedOver
                           << " made one-time " << counts.madeOnce;
    }
}

// A weekly entry with deleted occurrences (one inside the series, and the
// first, which moved its lower bound) comes back with them still deleted;
// when every copy of its bounds page is damaged the page is passed over: the
// entry comes back recurring on its fixed part's bounds, the occurrences
// back (the holes went with the page).
TEST_F(Rebuild, ARecurringEntryKeepsItsDeletedOccurrences) {
    const un_date_time first = un_date_time::Make(1995, 3, 14, 600);
    const un_date_time gone = un_date_time::Make(1995, 4, 11, 600);
    const un_date_time kept = un_date_time::Make(1995, 4, 18, 600);
    const int32_t rec = saveWeeklyMeeting(first);
    ASSERT_GT(rec, 0);
    const int16_t slot = savetest::storedEntries(db()).at(rec).fixed.cycSlot;
    int noneLeft = 0;
    const eCalWeekStart ws = listener.GetWeekStart();
    ASSERT_EQ(db().GetCycTable()->AddHole(slot, &gone, &noneLeft, ws, 101), 0);
    ASSERT_EQ(db().GetCycTable()->IsValidOccurrenceDate(uint16_t(slot), &gone, ws, 101), 0);
    // The first occurrence deleted too: the lower bound moves on a week,
    // in the bounds index only.
    ASSERT_EQ(db().GetCycTable()->AddHole(slot, &first, &noneLeft, ws, 101), 0);
    const un_date_time second = un_date_time::Make(1995, 3, 21, 600);
    un_date_time lowerBefore, upperBefore;
    ASSERT_EQ(db().GetCycTable()->GetSlotBounds(slot, &lowerBefore, &upperBefore), 0);
    ASSERT_EQ(lowerBefore.DatePart(), second.DatePart());
    db().Close();
    const Contents damaged = snapshot(dir.path());
    for (bool breakPages : {false, true}) {
        SCOPED_TRACE(breakPages ? "bounds pages damaged" : "sound");
        restore(damaged);
        if (breakPages) {
            // Every copy of a bounds page (block kind 2003, free ones too):
            // its first date zeroed, so that it holds none.
            ASSERT_GT(damageBlocks(
                          rebuild::kTypeBoundsPage, [](uint32_t r) { return r != 0; }, 4,
                          [](char* d) { std::memset(d, 0, 4); }),
                      0);
        }
        ASSERT_EQ(rebuild(), 0);
        EXPECT_EQ(counts.boundsKept, breakPages ? 0 : 1);
        const int seen = eachRebuilt("weekly meeting", [&](NBDatabase& db, const savetest::StoredEntry& e) {
            ASSERT_TRUE(e.fixed.IsRecurring());
            NBCycTable* table = db.GetCycTable();
            const uint16_t s = uint16_t(e.fixed.cycSlot);
            un_date_time lower, upper;
            ASSERT_EQ(table->GetSlotBounds(e.fixed.cycSlot, &lower, &upper), 0);
            EXPECT_EQ(lower.DatePart(), (breakPages ? first : second).DatePart());
            EXPECT_EQ(upper.DatePart(), un_date_time::Make(1995, 6, 27, 0).DatePart());
            EXPECT_EQ(table->IsValidOccurrenceDate(s, &gone, ws, 101), breakPages ? 1 : 0);
            EXPECT_EQ(table->IsValidOccurrenceDate(s, &kept, ws, 101), 1);
            EXPECT_EQ(table->IsValidOccurrenceDate(s, &second, ws, 101), 1);
        });
        EXPECT_EQ(seen, 1);
    }
}

// A Supervisor with a password: the listener is asked for it before
// anything is read out; a wrong answer ends the rebuild with 227 and the
// damaged database as it was.
TEST_F(Rebuild, TheSupervisorsPasswordMustBeConfirmed) {
    saveEntries();
    {
        unsigned char secret[8] = {'s', 'e', 'c', 'r', 'e', 't', 0, 0};
        Encipher(secret, sizeof secret);
        NBSWhoNames names(db());
        ASSERT_EQ(names.Read(eLockNone), 0);
        NBDbUserInfo supervisor(db());
        ASSERT_EQ(supervisor.Read(names.UserRecord(0), eLockUpdate, 1), 0);
        supervisor.SetPassword(secret);
        ASSERT_EQ(supervisor.Write(), 0);
    }
    db().Close();
    const Contents before = snapshot(dir.path());
    listener.asked.clear();
    listener.userPassword = "wrong";
    EXPECT_EQ(rebuild(), cverr::kWrongPassword);
    EXPECT_EQ(listener.asked, (std::vector<ePasswordMode>{ePasswordRebuild}));
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_TRUE(workFiles().empty());
    // The right password; the new database's own open asks for none yet.
    listener.onAsk = [](ePasswordMode mode, VerifyPassword* verify, NBSWhoNames*, NBUser*, const char*) -> short {
        const char* typed = mode == ePasswordRebuild ? "secret" : "";
        return verify->Verify(reinterpret_cast<const unsigned char*>(typed)) == 0 ? 0 : 1;
    };
    ASSERT_EQ(rebuild(), 0);
    // The rebuilt database's Supervisor keeps the password.
    dbtest::Desk d;
    EXPECT_NE(dbtest::open(d.db, base, "Supervisor"), 0);
    d.listener.userPassword = "secret";
    ASSERT_EQ(dbtest::open(d.db, base, "Supervisor"), 0);
    std::set<std::string> got;
    for (const auto& [rec, e] : savetest::storedEntries(d.db))
        if (!(e.fixed.flags & entryflag::kDeleted)) got.insert(e.text);
    EXPECT_EQ(got, texts);
}

// Random damage to the files of a database: the rebuild either succeeds
// (and the rebuilt database opens) or gives the damaged files back byte for
// byte; no work file is left behind either way.
TEST_F(Rebuild, RandomDamageSucceedsOrRollsBack) {
    saveEntries();
    db().Close();
    const Contents whole = snapshot(dir.path());
    const std::string name = std::filesystem::path(base).filename();
    std::mt19937 rng(3219);
    int succeeded = 0;
    for (int round = 0; round < 8; ++round) {
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.is_regular_file()) std::filesystem::remove(e.path());
        Contents damaged = whole;
        for (auto& [file, bytes] : damaged) {
            if (file.rfind(name + ".", 0) != 0 || bytes.size() < 64 || rng() % 2) continue;
            switch (rng() % 3) {
            case 0: // overwritten
                for (int k = 0; k < 20; ++k) {
                    const size_t at = rng() % bytes.size();
                    for (size_t i = at; i < std::min(bytes.size(), at + 1 + rng() % 48); ++i) bytes[i] = char(rng());
                }
                break;
            case 1: // zeroed
                for (int k = 0; k < 8; ++k) {
                    const size_t at = rng() % bytes.size();
                    std::fill(bytes.begin() + long(at), bytes.begin() + long(std::min(bytes.size(), at + 256)), '\0');
                }
                break;
            default: bytes.resize(rng() % bytes.size()); // cut
            }
        }
        for (const auto& [file, bytes] : damaged) std::ofstream(dir.file(file), std::ios::binary) << bytes;
        const CVError rc = rebuild();
        EXPECT_TRUE(workFiles().empty()) << round;
        if (rc != 0) {
            EXPECT_EQ(snapshot(dir.path()), damaged) << "round " << round << " code " << rc;
            continue;
        }
        ++succeeded;
        dbtest::Desk d;
        EXPECT_EQ(dbtest::open(d.db, base, "Supervisor"), 0) << round;
        d.db.Close();
    }
    EXPECT_GT(succeeded, 0);
}

// A cancel at any step ends the rebuild with the feedback's code and leaves
// the damaged database exactly as it was, with no work file behind.
TEST_F(Rebuild, ACancelAtAnyPhaseRestoresTheDatabase) {
    saveEntries();
    db().Close();
    const Contents before = snapshot(dir.path());
    int phases = 0;
    {
        CancelAtPhase count(0);
        ASSERT_EQ(count.Start(), 0);
        ASSERT_EQ(rebuild(&count), 0);
        phases = int(count.captions.size());
        count.Finish();
    }
    ASSERT_GE(phases, 6);
    // Back to the damaged database for each run.
    const Contents damaged = before;
    for (int n = 1; n <= phases; ++n) {
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.is_regular_file()) std::filesystem::remove(e.path());
        for (const auto& [name, bytes] : damaged) std::ofstream(dir.file(name), std::ios::binary) << bytes;
        CancelAtPhase stop(n);
        ASSERT_EQ(stop.Start(), 0);
        EXPECT_EQ(rebuild(&stop), cverr::kCancelled) << n;
        stop.Finish();
        EXPECT_EQ(snapshot(dir.path()), damaged) << "cancelled at phase " << n << " " << stop.captions.back();
        EXPECT_TRUE(workFiles().empty()) << n;
    }
}

// A backup already there, or files of the name the new database is built
// under: 106, nothing moved, nothing overwritten.
TEST_F(Rebuild, ABackupAlreadyThereMovesNothing) {
    db().Close();
    for (const std::string& other : {backup + ".evl", CVDBRebuilder::BuildingName(base) + ".gfl"}) {
        std::ofstream(other) << "someone's file";
        const Contents before = snapshot(dir.path());
        EXPECT_EQ(rebuild(), cverr::kCannotCreate) << other;
        EXPECT_EQ(snapshot(dir.path()), before) << other;
        std::filesystem::remove(other);
    }
}

TEST_F(Rebuild, RefusedWhileTheDatabaseIsOpen) {
    const Contents before = snapshot(dir.path());
    EXPECT_NE(rebuild(), 0);
    EXPECT_TRUE(std::filesystem::exists(base + ".gvl"));
    EXPECT_FALSE(std::filesystem::exists(backup + ".gvl"));
}

// From the proof until the end, another workstation cannot open the
// database under its name; afterwards it opens the rebuilt database.
TEST_F(Rebuild, NoOtherWorkstationOpensTheDatabaseMeanwhile) {
    saveEntries();
    db().Close();
    CancelAtPhase watch(0);
    std::vector<std::string> refusedAt;
    watch.onPhase = [&](const std::string& caption) {
        cvtest::Workstation other([&](cvtest::Workstation&) {
            dbtest::Desk d;
            return dbtest::open(d.db, base, "Carla") == 0 || dbtest::open(d.db, base, "Supervisor") == 0 ? 1 : 0;
        });
        if (other.join() == 0) refusedAt.push_back(caption);
    };
    ASSERT_EQ(watch.Start(), 0);
    ASSERT_EQ(rebuild(&watch), 0);
    watch.Finish();
    // The first phase is told before the proof is taken.
    ASSERT_FALSE(watch.captions.empty());
    EXPECT_EQ(refusedAt, std::vector<std::string>(watch.captions.begin() + 1, watch.captions.end()));
    EXPECT_EQ(textsOf(base, "Supervisor"), texts);
}

// A rebuild killed after any of its writes: the damaged database's files
// are whole under the backup name (and nothing of the new one is under the
// database's name), or the rebuild completed and the rebuilt database holds
// every entry. A rebuild makes some 1,500 writes here; the first and last
// ones and every 29th between are taken (CV_REBUILD_CRASH_STRIDE=1: all).
TEST_F(Rebuild, KilledAtAnyWriteLosesNothing) {
    saveEntries();
    db().Close();
    const Contents before = snapshot(dir.path());
    const std::string name = std::filesystem::path(base).filename();
    auto restore = [&] {
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.is_regular_file()) std::filesystem::remove(e.path());
        for (const auto& e : std::filesystem::directory_iterator(work)) std::filesystem::remove(e.path());
        for (const auto& [file, bytes] : before) std::ofstream(dir.file(file), std::ios::binary) << bytes;
    };
    // How many writes a whole rebuild makes.
    const long first = kernel::WritesMade();
    ASSERT_EQ(rebuild(), 0);
    const long total = kernel::WritesMade() - first;
    ASSERT_GT(total, 20);
    long stride = 29;
    if (const char* s = std::getenv("CV_REBUILD_CRASH_STRIDE")) stride = std::max(1, std::atoi(s));
    std::vector<long> points;
    for (long k = 1; k <= total; ++k)
        if (k <= 10 || k > total - 10 || k % stride == 0) points.push_back(k);
    for (long k : points) {
        restore();
        cvtest::Workstation child([&](cvtest::Workstation&) {
            // The scratch file of a killed rebuild stays in the test's directory.
            ::setenv("TMPDIR", work.c_str(), 1);
            kernel::KillAfterWrites(k);
            return int(rebuild());
        });
        const int status = child.join();
        ASSERT_EQ(status, -1) << "the rebuild was not killed after write " << k;
        // Every damaged file whole under the backup name, nothing new under
        // the database's name.
        for (const auto& [file, bytes] : before) {
            if (file.rfind(name + ".", 0) != 0) continue;
            EXPECT_EQ(readAll(backup + file.substr(name.size())), bytes) << "killed after write " << k << ": " << file;
        }
        for (const char* ext : CVDBRebuilder::Extensions())
            EXPECT_FALSE(std::filesystem::exists(base + ext)) << "killed after write " << k << ": " << ext;
        if (HasFailure()) break;
    }
    // The damaged database as it was: the rebuild still runs to its end.
    restore();
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(textsOf(base, "Supervisor"), texts);
}

// Databases left by a workstation killed in the middle of its work, and the
// model the workstations kept of it: Carla's notes, a weekly meeting, a link
// and an attachment to start with; operations that save, change (text,
// categories, who items, attachment), delete, link entries and take single
// occurrences out of weekly series; the entries the rebuilt database must
// show, by text.
class RebuildModel : public Rebuild {
protected:
    // Tuesdays of a weekly series: a recurring entry runs from one to a
    // later one (days after the first).
    static constexpr un_date_time kTuesdays[] = {
        un_date_time::Make(1995, 3, 14, 600), un_date_time::Make(1995, 3, 28, 600), un_date_time::Make(1995, 4, 11, 600),
        un_date_time::Make(1995, 4, 25, 600), un_date_time::Make(1995, 5, 9, 600),  un_date_time::Make(1995, 5, 23, 600),
        un_date_time::Make(1995, 6, 6, 600),  un_date_time::Make(1995, 6, 27, 600)};
    static constexpr int kTuesdayDays[] = {0, 14, 28, 42, 56, 70, 84, 105};
    static constexpr const char* kCategories[] = {"Sales", "Ops", "Travel"};
    static constexpr std::pair<short, const char*> kWho[] = {
        {savetest::kCarla, "Carla"}, {savetest::kBruno, "Bruno"}, {savetest::kDora, "Dora"}};
    struct Live {
        int id;
        int32_t rec;
        std::string text;
        unsigned cats = 0, who = 0; // bits of kCategories and kWho
        int from = -1, to = -1;     // kTuesdays, when recurring
        std::set<int> holes = {};   // weeks after the first taken out
        int attached = -1;          // the attachment's size; -1 none
    };
    struct Model {
        std::vector<Live> live;
        std::set<std::pair<int, int>> links; // ids, the smaller first
    };
    enum Kind { kSave, kChange, kDelete, kLink, kHole };
    struct Op {
        Kind kind = kSave;
        size_t target = 0, other = 0;
        std::string text;
        unsigned cats = 0, who = 1;
        int from = -1, to = -1;
        int attached = -1;
        unsigned pick = 0; // which of the occurrences left a hole takes
    };

    void SetUp() override {
        Rebuild::SetUp();
        if (HasFatalFailure()) return;
        for (const char* c : kCategories) categories.push_back(sharedCategory(c));
        for (const char* t : {"Lunch with Bruno", "Call the garage", "Pay the rent"}) {
            const int attached = std::string(t) == "Call the garage" ? 300 : -1;
            Op op;
            op.attached = attached;
            const int32_t rec = saveNew(eEntryNote, t, [&](NBEntry& e) { attach(e, op); });
            ASSERT_GT(rec, 0);
            // A new entry's who item is its owner.
            before.live.push_back({-int(before.live.size()) - 1, rec, t, 0, 1, -1, -1, {}, attached});
        }
        // A weekly meeting too; the rule as the save stores it.
        const int32_t weeklyRec = saveNew(eEntrySchedule, "Weekly review", [&](NBEntry& e) {
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
            e.Fixed()->startDateTime = kTuesdays[0];
            recur(e, weekly(0x04), kTuesdays[0], kTuesdays[std::size(kTuesdays) - 1]);
        });
        ASSERT_GT(weeklyRec, 0);
        before.live.push_back({-int(before.live.size()) - 1, weeklyRec, "Weekly review", 0, 1, 0,
                               int(std::size(kTuesdays)) - 1});
        ASSERT_EQ(NBEntry::LinkEntries(&db(), before.live[0].rec, before.live[2].rec, eLink), 0);
        before.links.insert({before.live[2].id, before.live[0].id});
        const auto storedRule = savetest::storedEntries(db()).at(weeklyRec).fixed.cycRule;
        rule0 = storedRule.word0;
        rule1 = storedRule.word1;
        db().Close();
        start = snapshot(dir.path());
        logDir = dir.file("model");
        std::filesystem::create_directory(logDir);
    }

    // The weeks of a series after its first occurrence.
    static int weeksOf(const Live& l) { return (kTuesdayDays[l.to] - kTuesdayDays[l.from]) / 7; }
    static un_date_time occurrence(const Live& l, int week) {
        un_date_time day = kTuesdays[l.from];
        CVDate::DateFwrd(&day, 7 * week, 'D');
        return day;
    }
    // The entry and the week a hole takes: from the target on, the first
    // recurring entry with an occurrence left inside its series (neither its
    // first nor its last), the pick-th of those; -1 when there is none.
    static std::pair<int, int> holeAt(const Model& m, const Op& op) {
        const size_t n = m.live.size();
        for (size_t s = 0; s < n; ++s) {
            const size_t at = (op.target + s) % n;
            const Live& l = m.live[at];
            if (l.from < 0) continue;
            std::vector<int> inner;
            for (int w = 1; w < weeksOf(l); ++w)
                if (!l.holes.count(w)) inner.push_back(w);
            if (!inner.empty()) return {int(at), inner[op.pick % inner.size()]};
        }
        return {-1, 0};
    }
    // The script's operation i: it depends on the number of live entries
    // alone, so that the parent replays what the child did. Texts of many
    // lengths: some have their own text block.
    static Op opAt(std::mt19937& rng, size_t live, const std::string& who, int round, int i) {
        const uint32_t a = rng(), b = rng(), c = rng(), d = rng();
        static constexpr Kind kKinds[] = {kSave, kSave, kChange, kDelete, kLink, kHole};
        Op op{live < 2 ? kSave : kKinds[a % 6], live ? b % live : 0, 0, {}, c % 8, 1 + (c >> 3) % 7, -1, -1};
        if (live > 1) op.other = (op.target + 1 + d % (live - 1)) % live;
        if (op.kind == kSave && (d >> 8) % 3 == 0) {
            op.from = int((d >> 12) % 7);
            op.to = op.from + 1 + int((d >> 16) % uint32_t(7 - op.from));
        }
        if ((c >> 6) % 3 == 0) op.attached = int((c >> 8) % 1500);
        op.pick = d >> 20;
        op.text = who + " round " + std::to_string(round) + " op " + std::to_string(i) + " " +
                  std::string((a >> 8) % 2400, char('a' + i % 26));
        return op;
    }
    static void apply(Model& m, const Op& op, int id, int32_t rec) {
        if (op.kind == kSave) m.live.push_back({id, rec, op.text, op.cats, op.who, op.from, op.to, {}, op.attached});
        if (op.kind == kChange) {
            Live& l = m.live[op.target];
            l.text = op.text;
            l.cats = op.cats;
            l.who = op.who;
            l.attached = op.attached;
        }
        if (op.kind == kDelete) {
            const int gone = m.live[op.target].id;
            std::erase_if(m.links, [&](const std::pair<int, int>& l) { return l.first == gone || l.second == gone; });
            m.live.erase(m.live.begin() + long(op.target));
        }
        if (op.kind == kLink) {
            const int x = m.live[op.target].id, y = m.live[op.other].id;
            m.links.insert({std::min(x, y), std::max(x, y)});
        }
        if (op.kind == kHole) {
            const auto [at, week] = holeAt(m, op);
            if (at >= 0) m.live[size_t(at)].holes.insert(week);
        }
    }
    // An attachment of the size: its name and bytes follow from the size.
    static std::string attachmentName(int size) { return "file" + std::to_string(size) + ".doc"; }
    static unsigned char attachmentFill(int size) { return static_cast<unsigned char>('A' + size % 26); }
    static std::string describe(const NBAttachment& a) {
        bool same = true;
        for (unsigned i = 0; i < a.blockLength; ++i) same = same && a.block[i] == attachmentFill(a.blockLength);
        return std::string(a.text1 ? a.text1.get() : "") + " in " + (a.text2 ? a.text2.get() : "") + ", " +
               std::to_string(a.blockLength) + (same ? " bytes" : " bytes, not as written");
    }
    static std::string describe(int size) {
        std::unique_ptr<NBAttachment> made(entrytest::attachment(attachmentName(size).c_str(), size_t(size),
                                                                 attachmentFill(size)));
        return describe(*made);
    }
    // The operation's attachment on the entry (none taken away).
    static void attach(NBEntry& e, const Op& op) {
        e.Info()->AttachmentList().reset();
        if (op.attached < 0) return;
        e.Info()->AttachmentList().reset(new NBAttachmentList);
        e.Info()->AttachmentList()->Append(
            entrytest::attachment(attachmentName(op.attached).c_str(), size_t(op.attached), attachmentFill(op.attached)));
    }
    // The categories and who items of the operation on the entry.
    void assign(NBEntry& e, const Op& op) {
        stEntryBits& bits = e.Display()->bits;
        std::memset(bits.cat.sNames, 0, sizeof bits.cat.sNames);
        std::memset(bits.who.sNames, 0, sizeof bits.who.sNames);
        for (unsigned c = 0; c < std::size(kCategories); ++c)
            if (op.cats >> c & 1) WcSetBit(bits.cat.sNames, unsigned(categories[c]), true);
        for (unsigned w = 0; w < std::size(kWho); ++w)
            if (op.who >> w & 1) WcSetBit(bits.who.sNames, unsigned(kWho[w].first), true);
        attach(e, op);
    }
    // Makes the operation on the entries of the model as the user whose
    // database db() is: again when a lock the other workstation holds past
    // the bounded wait refused it whole (203, or 201 where the wait asked and
    // was answered Cancel). Its code; *rec the new entry's record.
    CVError runOp(const Model& model, const Op& op, int32_t* rec) {
        // Two workstations at once: their lock waits wait in the kernel.
        clock.setRealWaits(true);
        CVError rc = 0;
        for (int tries = 0; tries == 0 || ((rc == cverr::kInUse || rc == cverr::kCancelled) && tries < 20); ++tries) {
            *rec = 0;
            rc = 0;
            if (op.kind == kSave) {
                *rec = saveNew(eEntrySchedule, op.text, [&](NBEntry& e) {
                    assign(e, op);
                    e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
                    if (op.from < 0) return;
                    e.Fixed()->startDateTime = kTuesdays[op.from];
                    recur(e, weekly(0x04), kTuesdays[op.from], kTuesdays[op.to]);
                }, &rc);
                if (*rec <= 0 && rc == 0) rc = cverr::kWriteError;
            } else if (op.kind == kChange) {
                rc = change(model.live[op.target].rec, [&](NBEntry& e) {
                    setText(e, op.text);
                    assign(e, op);
                });
            } else if (op.kind == kDelete) {
                rc = remove(model.live[op.target].rec);
            } else if (op.kind == kLink) {
                rc = NBEntry::LinkEntries(&db(), model.live[op.target].rec, model.live[op.other].rec, eLink);
            } else {
                // One occurrence of a series, the one the host has selected.
                const auto [at, week] = holeAt(model, op);
                if (at < 0) return 0;
                const Live& l = model.live[size_t(at)];
                desk.listener.selected = occurrence(l, week);
                NBDeleteRequest one = wholeRequest();
                one.wholeSeries = 0;
                rc = remove(l.rec, one);
                desk.listener.selected = un_date_time();
            }
        }
        return rc;
    }
    // A workstation's script as the user, its entries at the start `model`:
    // each operation that returned written down (its index and record) in
    // its log before the next begins; killed after its kth write when k > 0.
    // Its writes in the last line.
    int script(const std::string& user, Model model, int round, long k) {
        if (dbtest::open(db(), base, user.c_str())) return 2;
        const long first = kernel::WritesMade();
        if (k > 0) kernel::KillAfterWrites(k);
        std::ofstream out(logDir + "/" + user, std::ios::trunc);
        std::mt19937 rng{unsigned(round)};
        for (int i = 0; i < kOps; ++i) {
            const Op op = opAt(rng, model.live.size(), user, round, i);
            int32_t rec = 0;
            if (const CVError rc = runOp(model, op, &rec)) {
                // What failed, for the parent's report.
                std::fprintf(stderr, "%s round %d op %d (kind %d) failed with %d\n", user.c_str(), round, i,
                             int(op.kind), int(rc));
                return 3;
            }
            out << i << " " << rec << std::endl;
            apply(model, op, i, rec);
        }
        out << "writes " << kernel::WritesMade() - first << std::endl;
        db().Close();
        return 0;
    }
    // What a workstation's log says: the operations that returned, by index.
    std::map<int, int32_t> doneOf(const std::string& user) {
        std::map<int, int32_t> done;
        std::ifstream in(logDir + "/" + user);
        for (std::string word; in >> word;) {
            if (word == "writes") break;
            in >> done[std::stoi(word)];
        }
        return done;
    }
    // The user's entries after the operations that returned, and with the
    // one in flight (when killed) applied.
    Model replay(const std::string& user, Model model, int round, bool killed, Model* after) {
        const std::map<int, int32_t> done = doneOf(user);
        std::mt19937 rng{unsigned(round)};
        *after = model;
        for (int i = 0; i < kOps; ++i) {
            const Op op = opAt(rng, model.live.size(), user, round, i);
            if (!done.count(i)) {
                if (killed) apply(*after, op, i, 0);
                break;
            }
            apply(model, op, i, done.at(i));
            *after = model;
        }
        return model;
    }
    // An entry as the rebuilt database must show it, found by its text.
    struct Seen {
        std::string owner;
        std::set<std::string> cats, who, links;
        bool recurring = false;
        uint16_t rule0 = 0, rule1 = 0;
        uint32_t lower = 0, upper = 0; // dates of the bounds
        std::set<uint32_t> holes;      // dates
        std::vector<std::string> attachments;
        bool operator==(const Seen&) const = default;
    };
    using View = std::map<std::string, Seen>;
    void viewOf(const Model& m, const std::string& owner, View& out) {
        std::map<int, std::string> textOf;
        for (const Live& l : m.live) textOf[l.id] = l.text;
        for (const Live& l : m.live) {
            Seen& s = out[l.text];
            s.owner = owner;
            for (unsigned c = 0; c < std::size(kCategories); ++c)
                if (l.cats >> c & 1) s.cats.insert(kCategories[c]);
            for (unsigned w = 0; w < std::size(kWho); ++w)
                if (l.who >> w & 1) s.who.insert(kWho[w].second);
            if (l.from >= 0) {
                s.recurring = true;
                s.rule0 = rule0;
                s.rule1 = rule1;
                s.lower = kTuesdays[l.from].DatePart();
                s.upper = kTuesdays[l.to].DatePart();
                for (int w : l.holes) s.holes.insert(occurrence(l, w).DatePart());
            }
            if (l.attached >= 0) s.attachments.push_back(describe(l.attached));
        }
        for (const auto& [x, y] : m.links) {
            out[textOf.at(x)].links.insert(textOf.at(y));
            out[textOf.at(y)].links.insert(textOf.at(x));
        }
    }
    View rebuiltView(NBDatabase& in) {
        View out;
        const auto entries = savetest::storedEntries(in);
        CVWhoCatList* cats = in.GetWhoCatMgr().List(wct::kSCatNames);
        EXPECT_EQ(cats->Read(eLockNone), 0);
        NBCycTable* table = in.GetCycTable();
        EXPECT_EQ(table->Read(eLockNone, 1), 0);
        const eCalWeekStart ws = listener.GetWeekStart();
        for (const auto& [rec, e] : entries) {
            // The cancellation notices the deletes of meetings sent.
            if ((e.fixed.flags & entryflag::kDeleted) || e.fixed.type == eEntryMessage) continue;
            Seen& s = out[e.text];
            s.owner = exchtest::memberName(in, e.fixed.Owner());
            for (unsigned i = 0; i < 720; ++i) {
                if (WcBit(e.display.bits.who.sNames, i)) s.who.insert(exchtest::memberName(in, i));
                if (!WcBit(e.display.bits.cat.sNames, i)) continue;
                char name[kWcNameLen + 1] = {};
                cats->GetName(short(i), name, sizeof name);
                s.cats.insert(name);
            }
            if (e.fixed.IsRecurring()) {
                s.recurring = true;
                s.rule0 = e.fixed.cycRule.word0;
                s.rule1 = e.fixed.cycRule.word1;
                un_date_time lower, upper;
                EXPECT_EQ(table->GetSlotBounds(e.fixed.cycSlot, &lower, &upper), 0) << e.text.substr(0, 30);
                s.lower = lower.DatePart();
                s.upper = upper.DatePart();
                // The Tuesdays of the series that are no occurrence.
                for (un_date_time day = lower; day.DatePart() <= upper.DatePart() && day.DatePart() >= lower.DatePart();
                     CVDate::DateFwrd(&day, 7, 'D'))
                    if (!table->IsValidOccurrenceDate(uint16_t(e.fixed.cycSlot), &day, ws, 101))
                        s.holes.insert(day.DatePart());
            }
            {
                NBEntry x(&in, entryread::kEdit, 0);
                EXPECT_EQ(x.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0) << e.text.substr(0, 30);
                if (const NBAttachmentList* list = x.Info()->Attachments())
                    for (const NBNode* n = list->First(); n && n != list; n = n->next)
                        s.attachments.push_back(describe(*static_cast<const NBAttachment*>(n)));
            }
            if (e.fixed.linkSetRec == 0) continue;
            constexpr eEntryReadFlags kLinkFlags = entryread::kFixed | entryread::kLinks;
            NBEntry x(&in, kLinkFlags, 0);
            EXPECT_EQ(x.Read(rec, kLinkFlags, eEntryRead, 0, 1), 0);
            CVError err = 0;
            for (int32_t l = x.GetNextLink(&err, 1); l != -1; l = x.GetNextLink(&err, 0))
                s.links.insert(entries.count(l) ? entries.at(l).text : "record " + std::to_string(l));
            x.Unlock(eLockShared);
        }
        return out;
    }
    // The rebuilt database as the Supervisor sees it.
    View rebuilt() {
        dbtest::Desk d;
        EXPECT_EQ(dbtest::open(d.db, base, "Supervisor"), 0);
        View got = rebuiltView(d.db);
        d.db.Close();
        return got;
    }
    static std::string show(const View& v) {
        std::string out;
        for (const auto& [text, s] : v) {
            out += "\n  " + text.substr(0, 24) + ": " + s.owner + " cats";
            for (const std::string& c : s.cats) out += " " + c;
            out += " who";
            for (const std::string& w : s.who) out += " " + w;
            if (s.recurring) {
                out += " rule " + std::to_string(s.rule0) + "/" + std::to_string(s.rule1) + " from " +
                       std::to_string(s.lower) + " to " + std::to_string(s.upper) + " holes";
                for (uint32_t h : s.holes) out += " " + std::to_string(h);
            }
            out += " links";
            for (const std::string& l : s.links) out += " [" + l.substr(0, 24) + "]";
            for (const std::string& a : s.attachments) out += " {" + a + "}";
        }
        return out;
    }
    void restoreStart() {
        restore(start);
        for (const auto& e : std::filesystem::directory_iterator(work)) std::filesystem::remove(e.path());
    }

    static constexpr int kOps = 12;
    std::vector<short> categories;
    uint16_t rule0 = 0, rule1 = 0;
    Model before; // Carla's entries at the start
    Contents start;
    std::string logDir;
};

// Databases left by a workstation killed while it saved, changed, linked
// and deleted entries and took occurrences out of series, each at a write
// point of its own, while a second workstation did the same with entries of
// its own and was not killed: rebuilt, each holds every entry whose save
// returned, by its text, owner, categories and who items by name, recurrence
// rule, bounds and deleted occurrences, links and attachments, and none that
// was deleted; the operation the kill cut short is there as it was before it
// or as it left it. CV_REBUILD_MODEL_ROUNDS gives more rounds (12 by
// default).
TEST_F(RebuildModel, ADatabaseLeftByAKilledWorkstationComesBackAsItsModel) {
    // How many writes Carla's script makes.
    long writes = 0;
    {
        cvtest::Workstation dry([&](cvtest::Workstation&) { return script("Carla", before, 0, 0); });
        ASSERT_EQ(dry.join(), 0);
        std::ifstream in(logDir + "/Carla");
        for (std::string word; in >> word;)
            if (word == "writes") in >> writes;
        ASSERT_GT(writes, kOps);
    }
    int rounds = 12;
    if (const char* n = std::getenv("CV_REBUILD_MODEL_ROUNDS")) rounds = std::max(1, std::atoi(n));
    std::mt19937 pick(12345);
    for (int round = 1; round <= rounds && !HasFatalFailure(); ++round) {
        restoreStart();
        const long k = long(pick() % uint32_t(writes)) + 1;
        int carla = 0, bruno = 0;
        {
            cvtest::Workstation b([&](cvtest::Workstation&) { return script("Bruno", {}, round, 0); });
            cvtest::Workstation c([&](cvtest::Workstation&) { return script("Carla", before, round, k); });
            carla = c.join();
            bruno = b.join();
        }
        ASSERT_TRUE(carla == -1 || carla == 0) << "round " << round << ": Carla's workstation failed with " << carla;
        ASSERT_EQ(bruno, 0) << "round " << round << ": Bruno's workstation failed";
        Model carlaAfter, brunoAfter;
        const Model carlaModel = replay("Carla", before, round, carla == -1, &carlaAfter);
        const Model brunoModel = replay("Bruno", {}, round, false, &brunoAfter);
        ASSERT_EQ(doneOf("Bruno").size(), size_t(kOps)) << "round " << round;
        View want, wantAfter;
        viewOf(carlaModel, "Carla", want);
        viewOf(brunoModel, "Bruno", want);
        viewOf(carlaAfter, "Carla", wantAfter);
        viewOf(brunoModel, "Bruno", wantAfter);
        ASSERT_EQ(rebuild(), 0) << "round " << round << ", Carla killed after write " << k;
        const View got = rebuilt();
        EXPECT_TRUE(got == want || (carla == -1 && got == wantAfter))
            << "round " << round << ", Carla killed after write " << k << "\nrebuilt:" << show(got)
            << "\nthe model:" << show(want) << (carla == -1 ? "\nwith the cut operation:" + show(wantAfter) : "");
        // At most the entry the kill cut short can be too broken to read.
        EXPECT_LE(counts.passedOver, carla == -1 ? 1 : 0) << "round " << round;
        EXPECT_TRUE(workFiles().empty()) << "round " << round;
    }
}

// Each kind of operation of the script, its workstation killed after its
// first write, after its second, and so on until it completes before the
// kill, while Bruno's workstation has the database open and, once Carla's is
// gone, saves an entry of its own (and meets what she left): each database
// rebuilt is the model as it was before the operation or with it, and with
// it once the operation completed. Of an operation of more than 20 writes
// the first and last 3 are taken and 5 or 6 spread between (some 110 kills
// in all); CV_REBUILD_MODEL_EVERY=1 takes every write of every operation
// (some 1,050).
TEST_F(RebuildModel, EachWriteOfEachOperationKilledComesBackAsItsModel) {
    // Carla's entries at the start: 0 "Lunch with Bruno" (linked to 2),
    // 1 "Call the garage" (an attachment), 2 "Pay the rent", 3 "Weekly review".
    auto op = [](Kind kind, size_t target, const std::string& text, unsigned cats = 0, unsigned who = 1) {
        return Op{.kind = kind, .target = target, .text = text, .cats = cats, .who = who};
    };
    std::vector<std::pair<std::string, Op>> cases;
    {
        Op weekly = op(kSave, 0, "A new weekly entry", 5, 3);
        weekly.from = 1;
        weekly.to = 4;
        weekly.attached = 700;
        cases.push_back({"a new weekly entry with an attachment", weekly});
        cases.push_back({"a new entry with a text block of its own", op(kSave, 0, "A long one " + std::string(2500, 'n'), 2, 7)});
        Op changed = op(kChange, 1, "Call the garage again", 1, 3);
        changed.attached = 1200;
        cases.push_back({"a change of text, items and attachment", changed});
        cases.push_back({"a change of a weekly entry", op(kChange, 3, "Weekly review, moved", 4, 5)});
        cases.push_back({"a delete of a linked entry", op(kDelete, 0, "")});
        cases.push_back({"a delete of an entry with an attachment", op(kDelete, 1, "")});
        cases.push_back({"a delete of a weekly entry", op(kDelete, 3, "")});
        Op link = op(kLink, 1, "");
        link.other = 3;
        cases.push_back({"a link", link});
        Op hole = op(kHole, 3, "");
        hole.pick = 5;
        cases.push_back({"an occurrence taken out", hole});
    }
    const char* all = std::getenv("CV_REBUILD_MODEL_EVERY");
    const bool every = all && std::atoi(all) != 0;
    Op brunos = op(kSave, 0, "Bruno's entry after Carla's", 0, 2);
    Model bruno;
    apply(bruno, brunos, 0, 0);
    // Carla's operation, killed after its kth write (k > 0); her
    // workstation's status; its writes in *writes.
    auto carlaDoes = [&](const Op& o, long k, long* writes, bool withBruno) {
        cvtest::Workstation b([&](cvtest::Workstation& self) {
            if (!withBruno) return 0;
            if (dbtest::open(db(), base, "Bruno")) return 2;
            self.signal('o');
            self.waitParent();
            int32_t rec = 0;
            const CVError rc = runOp({}, brunos, &rec);
            db().Close();
            return rc ? 3 : 0;
        });
        if (withBruno) {
            EXPECT_EQ(b.waitChild(), 'o');
        }
        cvtest::Workstation c([&](cvtest::Workstation&) {
            if (dbtest::open(db(), base, "Carla")) return 2;
            const long first = kernel::WritesMade();
            if (k > 0) kernel::KillAfterWrites(k);
            int32_t rec = 0;
            const CVError rc = runOp(before, o, &rec);
            std::ofstream(logDir + "/writes") << kernel::WritesMade() - first;
            if (rc) std::fprintf(stderr, "Carla's operation failed with %d\n", int(rc));
            db().Close();
            return rc ? 3 : 0;
        });
        const int status = c.join();
        if (withBruno) b.release();
        const int brunoStatus = b.join();
        if (withBruno) {
            EXPECT_EQ(brunoStatus, 0) << "Bruno's workstation failed";
        }
        if (writes) std::ifstream(logDir + "/writes") >> *writes;
        return status;
    };
    int killed = 0;
    for (const auto& [what, o] : cases) {
        SCOPED_TRACE(what);
        Model after = before;
        apply(after, o, 100, 0);
        View want, wantAfter;
        viewOf(before, "Carla", want);
        viewOf(after, "Carla", wantAfter);
        viewOf(bruno, "Bruno", want);
        viewOf(bruno, "Bruno", wantAfter);
        // Its writes, alone.
        restoreStart();
        long n = 0;
        ASSERT_EQ(carlaDoes(o, 0, &n, false), 0);
        ASSERT_GT(n, 0);
        std::vector<long> sample;
        for (long k = 1; k <= n; ++k)
            if (every || n <= 20 || k <= 3 || k > n - 3 || (k - 3) % ((n - 6) / 5 + 1) == 0) sample.push_back(k);
        for (size_t p = 0;; ++p) {
            const long k = p < sample.size() ? sample[p] : n + 1 + long(p - sample.size());
            ASSERT_LT(k, 4 * n + 50) << "the operation never completed";
            restoreStart();
            const int status = carlaDoes(o, k, nullptr, true);
            ASSERT_TRUE(status == -1 || status == 0) << "killed after write " << k << ": Carla's workstation failed with " << status;
            ASSERT_EQ(rebuild(), 0) << "killed after write " << k;
            const View got = rebuilt();
            EXPECT_TRUE(got == wantAfter || (status == -1 && got == want))
                << "killed after write " << k << " of " << n << (status == -1 ? "" : " (completed)") << "\nrebuilt:" << show(got)
                << "\nbefore the operation:" << show(want) << "\nwith it:" << show(wantAfter);
            EXPECT_LE(counts.passedOver, status == -1 ? 1 : 0) << "killed after write " << k;
            EXPECT_TRUE(workFiles().empty()) << "killed after write " << k;
            if (HasFailure() || status == 0) break;
            ++killed;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(killed, int(cases.size()));
}

// The lists' descriptions come back with them: a shared who name (its
// block numbers kept in the first pass), a shared and a personal category.
class RebuildDescriptions : public Rebuild {
protected:
    void addItem(eWhoCatType bit, const char* name, const char* description) {
        unsigned short found = 0;
        CVError err = 0;
        EXPECT_GE(db().GetWhoCatMgr().AddWhoCat(bit, name, description, CVWhoCatMgr::kModeAdd, 0, &found, 0, 1, 0, 1,
                                                &err),
                  0)
            << name << " " << err;
    }
    void addItems() {
        addItem(wct::kSWhoNames, "Room 4", "Second floor, by the lift");
        addItem(wct::kSCatNames, "Travel", "Trips and fares");
        addItem(wct::kPCatNames, "Garden", "Roses and beans");
        saveEntries();
        db().Close();
    }
    // Name -> description of every item of the list of the rebuilt
    // database, as the Supervisor sees it.
    std::map<std::string, std::string> descriptionsOf(eWhoCatType bit) {
        dbtest::Desk d;
        std::map<std::string, std::string> out;
        EXPECT_EQ(dbtest::open(d.db, base, "Supervisor"), 0);
        CVWhoCatList* list = d.db.GetWhoCatMgr().List(bit);
        EXPECT_TRUE(list && list->Read(eLockNone) == 0);
        NBWhoCatDescBuf block(d.db);
        for (short i = 0; list && i < short(list->Layout().capacity); ++i) {
            if (!list->InUse(i)) continue;
            char name[kWcNameLen + 1], text[kWcDescSlot] = {};
            list->GetName(i, name, sizeof name);
            const int32_t record = list->DescBlock(NBWhoCatDescBuf::BlockOf(i));
            if (record != 0 && block.Read(record, eLockNone) == 0)
                block.GetDescription(NBWhoCatDescBuf::SlotOf(i), text, sizeof text);
            out[name] = text;
        }
        d.db.Close();
        return out;
    }
};

TEST_F(RebuildDescriptions, ListsComeBackWithTheirDescriptions) {
    addItems();
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(descriptionsOf(wct::kSWhoNames)["Room 4"], "Second floor, by the lift");
    EXPECT_EQ(descriptionsOf(wct::kSCatNames)["Travel"], "Trips and fares");
    // Carla is no member of the rebuilt database: her file is imported as
    // the Supervisor's.
    EXPECT_EQ(descriptionsOf(wct::kPCatNames)["Garden"], "Roses and beans");
    EXPECT_EQ(textsOf(base, "Supervisor"), texts);
}

// A description block that fails its test (every stored copy of it) is
// passed over: its list comes back without those descriptions, the others
// with theirs, and the entries all come back.
TEST_F(RebuildDescriptions, ADamagedDescriptionIsDroppedAndTheRebuildGoesOn) {
    addItems();
    // In every copy of the block (coded: the text is a literal run), the
    // word after the text made a run of 0xFF bytes of the same count.
    std::string heap = readAll(base + ".gvl");
    const std::string text = "Trips and fares";
    int damaged = 0;
    for (size_t at = heap.find(text); at != std::string::npos; at = heap.find(text, at + 1)) {
        ASSERT_LT(at + text.size() + 1, heap.size());
        char& high = heap[at + text.size() + 1];
        high = char((uint8_t(high) & 0x0F) | 0x90);
        ++damaged;
    }
    ASSERT_GT(damaged, 0);
    std::ofstream(base + ".gvl", std::ios::binary | std::ios::trunc) << heap;
    ASSERT_EQ(rebuild(), 0);
    const auto categories = descriptionsOf(wct::kSCatNames);
    ASSERT_EQ(categories.count("Travel"), 1u);
    EXPECT_EQ(categories.at("Travel"), "");
    EXPECT_EQ(descriptionsOf(wct::kSWhoNames)["Room 4"], "Second floor, by the lift");
    EXPECT_EQ(descriptionsOf(wct::kPCatNames)["Garden"], "Roses and beans");
    EXPECT_EQ(textsOf(base, "Supervisor"), texts);
    EXPECT_TRUE(workFiles().empty());
}


// Several copies of one record in the heap: an older copy of the shared
// who names (pass 1), of the shared category names (pass 2) and of a
// description block (pass 3) put before every other block, as a block a
// killed write leaves behind. The copy the record file names wins; only
// without a readable record file does the first copy count.
TEST_F(RebuildDescriptions, TheCopyTheRecordFileNamesWinsOverAnOlderOne) {
    addItem(wct::kSWhoNames, "Room 4", "Second floor, by the lift");
    const short travel = sharedCategory("Travel");
    ASSERT_GE(travel, 0);
    stWhoCatAddModInfo item;
    item.index = travel;
    ASSERT_EQ(db().GetWhoCatMgr().ModifyWhoCatItem("Travel", "Trips and fares", &item, 0), 0);
    saveEntries();
    const CVWhoCatList* cats = db().GetWhoCatMgr().List(wct::kSCatNames);
    ASSERT_TRUE(cats);
    const uint32_t descRecord = uint32_t(cats->DescBlock(NBWhoCatDescBuf::BlockOf(travel)));
    ASSERT_NE(descRecord, 0u);
    db().Close();
    auto blockOf = [](const std::string& heap, const std::string& gfl, uint32_t record) {
        const auto* raw = reinterpret_cast<const unsigned char*>(gfl.data()) + stFLenHeader::kSize +
                          stGenRecSlot::kSize * (record - 1);
        const stGenRecSlot slot = stGenRecSlot::Decode(raw);
        const size_t start = slot.dataPos - stVLenBlockHeader::kSize;
        const stVLenBlockHeader h =
            stVLenBlockHeader::Decode(reinterpret_cast<const unsigned char*>(heap.data() + start));
        return heap.substr(start, h.BlockSize());
    };
    std::string older;
    {
        const std::string heap = readAll(base + ".gvl"), gfl = readAll(base + ".gfl");
        for (uint32_t record : {rebuild::kRecWhoNames, uint32_t(1), descRecord}) older += blockOf(heap, gfl, record);
    }
    // Changed since: a who name and a category added, the description new.
    {
        dbtest::Desk d;
        ASSERT_EQ(dbtest::open(d.db, base, "Carla"), 0);
        unsigned short found = 0;
        CVError err = 0;
        for (auto [bit, name] : {std::pair{wct::kSWhoNames, "Room 5"}, std::pair{wct::kSCatNames, "Garden tools"}})
            ASSERT_GE(d.db.GetWhoCatMgr().AddWhoCat(bit, name, "", CVWhoCatMgr::kModeAdd, 0, &found, 0, 1, 0, 1, &err), 0)
                << name << " " << err;
        ASSERT_EQ(d.db.GetWhoCatMgr().ModifyWhoCatItem("Travel", "Trips, fares and hotels", &item, 0), 0);
        d.db.Close();
    }
    // The older copies go right after the heap's header; every position the
    // record file and the heap's header name moves with the blocks.
    {
        std::string heap = readAll(base + ".gvl"), gfl = readAll(base + ".gfl");
        ASSERT_EQ(older.size() % 16, 0u);
        heap.insert(NBVarLenFileMgr::kHeaderSize, older);
        auto* head = reinterpret_cast<unsigned char*>(heap.data());
        stVLenHeader h = stVLenHeader::Decode(head);
        for (uint32_t& at : h.heads)
            if (at) at += uint32_t(older.size());
        h.Encode(head);
        for (size_t at = stFLenHeader::kSize; at + stGenRecSlot::kSize <= gfl.size(); at += stGenRecSlot::kSize) {
            auto* raw = reinterpret_cast<unsigned char*>(gfl.data() + at);
            stGenRecSlot slot = stGenRecSlot::Decode(raw);
            if (slot.status != kFLenLive || !slot.HasBody()) continue;
            slot.dataPos += uint32_t(older.size());
            slot.Encode(raw);
        }
        std::ofstream(base + ".gvl", std::ios::binary | std::ios::trunc) << heap;
        std::ofstream(base + ".gfl", std::ios::binary | std::ios::trunc) << gfl;
    }
    const Contents planted = snapshot(dir.path());
    for (const bool recordFile : {true, false}) {
        restore(planted);
        if (!recordFile) std::filesystem::resize_file(base + ".gfl", stFLenHeader::kSize);
        ASSERT_EQ(rebuild(), 0) << recordFile;
        const auto who = descriptionsOf(wct::kSWhoNames), categories = descriptionsOf(wct::kSCatNames);
        EXPECT_EQ(who.count("Room 5"), recordFile ? 1u : 0u);
        EXPECT_EQ(who.count("Room 4"), 1u);
        EXPECT_EQ(categories.count("Garden tools"), recordFile ? 1u : 0u);
        ASSERT_EQ(categories.count("Travel"), 1u);
        EXPECT_EQ(categories.at("Travel"), recordFile ? "Trips, fares and hotels" : "Trips and fares");
        EXPECT_EQ(textsOf(base, "Supervisor"), texts) << recordFile;
        EXPECT_TRUE(workFiles().empty());
    }
}

// A shared list that is lost comes back as its placeholder names, which the
// import adds to the new database item by item: they are committed with the
// import, not once each (720 commits made a rebuild of such a database take
// minutes).
TEST_F(RebuildDescriptions, ALostSharedListComesBackAsPlaceholdersCommittedOnce) {
    addItems();
    // Every copy of the shared category names: its header names another record.
    std::string heap = readAll(base + ".gvl");
    int lost = 0;
    for (size_t i = NBVarLenFileMgr::kHeaderSize; i + stVLenBlockHeader::kSize <= heap.size(); ++i) {
        auto* p = reinterpret_cast<unsigned char*>(heap.data() + i);
        stVLenBlockHeader h = stVLenBlockHeader::Decode(p);
        if (h.kind != 2031 || h.link != 1) continue;
        h.link = 0x7FFF;
        h.Encode(p);
        ++lost;
    }
    ASSERT_GT(lost, 0);
    std::ofstream(base + ".gvl", std::ios::binary | std::ios::trunc) << heap;
    const long commits = kernel::CommitsMade();
    ASSERT_EQ(rebuild(), 0);
    EXPECT_LT(kernel::CommitsMade() - commits, 300);
    const auto categories = descriptionsOf(wct::kSCatNames);
    EXPECT_EQ(categories.count("Travel"), 0u);
    EXPECT_EQ(categories.count(rebuild::PlaceholderName('e', 0)), 1u);
    EXPECT_EQ(categories.count(rebuild::PlaceholderName('e', 1)), 1u);
    EXPECT_EQ(descriptionsOf(wct::kSWhoNames)["Room 4"], "Second floor, by the lift");
    EXPECT_EQ(textsOf(base, "Supervisor"), texts);
    EXPECT_TRUE(workFiles().empty());
}

// The address formats of the database come back with their ids (the
// entries name them by id); a damaged record of them is passed over: the
// new database has the factory formats and the rebuild goes on.
TEST_F(Rebuild, TheAddressFormatsComeBackOrThoseOfANewDatabase) {
    int32_t chile = 0;
    {
        CVAddressCustomization custom(db());
        ASSERT_EQ(custom.Status(), 0);
        CVAddressFormat* f = nullptr;
        ASSERT_EQ(custom.AddFormat("Chile", &f), 0);
        chile = f->Id();
        ASSERT_EQ(custom.Save(db(), 0), 0);
    }
    saveEntries();
    db().Close();
    const Contents before = snapshot(dir.path());
    struct Case {
        const char* what;
        bool damage;
    };
    for (const Case& c : {Case{"sound", false}, Case{"damaged", true}}) {
        restore(before);
        if (c.damage) { // the format count of every copy made impossible
            ASSERT_GT(damageBlocks(addrfmt::kRecType, [](uint32_t r) { return r == uint32_t(addrfmt::kRecord); }, 6,
                                   [](char* d) { d[4] = d[5] = '\x7F'; }),
                      0);
        }
        ASSERT_EQ(rebuild(), 0) << c.what;
        dbtest::Desk d;
        ASSERT_EQ(dbtest::open(d.db, base, "Supervisor"), 0);
        {
            CVAddressCustomization custom(d.db);
            ASSERT_EQ(custom.Status(), 0);
            CVAddressFormat* f = nullptr;
            EXPECT_EQ(custom.FindFormatByName("Chile", &f), c.damage ? CVError(cverr::kNotFound) : 0) << c.what;
            if (!c.damage && f) {
                EXPECT_EQ(f->Id(), chile);
            }
            EXPECT_EQ(custom.FindFormatByName("United States", &f), 0) << c.what;
        }
        d.db.Close();
        EXPECT_EQ(textsOf(base, "Supervisor"), texts) << c.what;
        EXPECT_TRUE(workFiles().empty()) << c.what;
    }
}

} // namespace
