// What the tests of entry sets and mail bits share: a new database with its
// forty-four fixed entry sets, members set up as adding a member sets them
// up (their own sets and the slots of the member-indexed tables), a shared
// who name that is no member (a room), a user group, shared categories with
// their sets, a personal category of the current member, and entries saved
// the way saving runs the two passes of the mail bits and the set update
// around the record write.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/database/user.h"
#include "db/entries/entry.h"
#include "db/entries/entrysets.h"
#include "db/entries/mailbits.h"
#include "db/storage/miscrecs.h"
#include "tests/database/member_support.h"
#include "tests/entries/entry_support.h"

namespace estest {

using mbtest::Bytes;

constexpr short kSupervisor = 0, kGuest = 1, kCarla = 2, kBruno = 3, kDora = 4;

class SetsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(1995, 3, 10, 9, 30);
        base = dir.file("org");
        // The bodies of a new database's counters and tables.
        ASSERT_NO_FATAL_FAILURE(entryobj::makeEntryDatabase(desk, base, [&] {
            desk.put(14, Bytes(1538));
            desk.put(16, Bytes(3072));
            for (int32_t rec : {9, 11, 19, 20, 21}) desk.put(rec, Bytes(2880));
            for (int32_t rec : {10, 12}) desk.put(rec, Bytes(192, 0xFF));
        }));
        // The fixed entry sets come first.
        for (int32_t want = 1; want <= 44; ++want) {
            int32_t rec = -1;
            ASSERT_EQ(db().GetBitStrRecMgr().AllocRec(1000, 0, &rec, 0), 0);
            ASSERT_EQ(rec, want);
        }
        db().MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        for (const char* name : {"Supervisor", "Guest", "Carla", "Bruno", "Dora"}) member(name);
        ASSERT_EQ(mgr().sWhoNames.Read(eLockNone), 0);
        ASSERT_EQ(user().Read(mgr().sWhoNames.UserRecord(kCarla), eLockNone, 1), 0);
        room = add(wct::kSWhoNames, "Room 5");
        team = add(wct::kSWhoGroups, "Team");
        NBSWhoGroups& groups = mgr().sWhoGroups;
        ASSERT_EQ(groups.Read(eLockUpdate), 0);
        ASSERT_EQ(groups.ChangeIsUserGroupStatus(1, team), 0);
        ASSERT_EQ(groups.Write(), 0);
        unsigned char inTeam[6] = {};
        WcSetBit(inTeam, unsigned(team), true);
        for (short m : {kBruno, kDora}) ASSERT_EQ(mgr().SetNameGroupBits(wct::kSWhoNames, m, inTeam), 0);
        ASSERT_EQ(mgr().read_wc_data(wct::kAll, eLockNone), 0);
        sales = add(wct::kSCatNames, "Sales");
        ops = add(wct::kSCatNames, "Ops");
        mine = add(wct::kPCatNames, "Mine");
    }

    void member(const char* name) {
        unsigned short found = 0;
        CVError err = 0;
        const short n = mgr().AddWhoCat(wct::kSWhoNames, name, "", CVWhoCatMgr::kModeAdd, 0, &found, 1, 1, 0, 1, &err);
        ASSERT_GE(n, 0) << name << " " << err;
    }
    short add(unsigned short type, const char* name) {
        unsigned short found = 0;
        CVError err = 0;
        const short n = mgr().AddWhoCat(type, name, "", CVWhoCatMgr::kModeAdd, 0, &found, 0, 1, 0, 1, &err);
        EXPECT_GE(n, 0) << name << " " << err;
        return n;
    }

    NBDatabase& db() { return desk.db; }
    CVWhoCatMgr& mgr() { return desk.mgr(); }
    NBUser& user() { return desk.user(); }
    cvtest::TestListener& listener() { return desk.listener; }

    // The record numbers of an item-to-set table.
    std::vector<int32_t> table(int32_t record) {
        const Bytes b = desk.body(record);
        std::vector<int32_t> out(b.size() / 4);
        for (size_t i = 0; i < out.size(); ++i) out[i] = int32_t(nble::U32(&b[4 * i]));
        return out;
    }
    // The set of an item of a shared list or of a member-indexed table.
    int32_t setOf(int32_t tableRecord, unsigned item) { return table(tableRecord).at(item); }
    // The set of an item of one of the current member's personal lists.
    int32_t personalSet(unsigned field, unsigned item) { return table(user().Field32(field)).at(item); }

    // The members of a stored set.
    std::set<int32_t> members(int32_t setRecord) {
        std::set<int32_t> out;
        NBEntrySet set(db());
        EXPECT_EQ(set.Read(setRecord, eLockShared), 0) << setRecord;
        for (int32_t r = set.GetNext(1); r != -1; r = set.GetNext(0)) out.insert(r);
        set.LockRec(setRecord, eLockShared, 0);
        return out;
    }
    bool in(int32_t setRecord, int32_t entry) { return members(setRecord).count(entry) != 0; }

    // The new-mail record.
    Bytes newMail() { return desk.body(22); }

    // Saves the entry the way saving runs around the record write: mail bits
    // pass 0 (with a delivery table when given), the entry sets, the record,
    // then pass 1; the previous copy follows. A new entry gets a record.
    CVError save(NBEntry& e, unsigned char** delivery = nullptr, short saveMode = 0) {
        if (e.RecNum() == 0) {
            int32_t rec = -1;
            if (CVError rc = e.Database()->GetEntryRecMgr().AllocRec(eEntryUpdate, &rec)) return rc;
            e.SetRecNum(rec);
        }
        e.CheckForChanges();
        CVError err = 0;
        e.updateMailBits(&err, delivery, 0);
        if (err) return err;
        if (CVError rc = e.UpdateEntryBits(saveMode, &journal)) return rc;
        e.Fixed()->textLength = uint16_t(std::strlen(e.Info()->FullText()->text) + 1);
        if (CVError rc = e.Write(entryread::kEdit)) return rc;
        e.updateMailBits(&err, nullptr, 1);
        e.CopyIntoPrevious();
        return 0;
    }
    // A new entry of the type, changed by fill, saved; its record number.
    int32_t saveNew(short type, const std::function<void(NBEntry&)>& fill, NBDatabase* on = nullptr) {
        NBEntry e(on ? on : &db(), entryread::kEdit, 1);
        if (e.InitializeForAdd(type, 0)) return 0;
        std::strcpy(e.Info()->FullText()->text, "text");
        if (fill) fill(e);
        return save(e) ? 0 : e.RecNum();
    }
    // Reads a stored entry for a change, with its previous copy.
    std::unique_ptr<NBEntry> open(int32_t rec) {
        auto e = std::make_unique<NBEntry>(&db(), entryread::kEdit, 1);
        EXPECT_EQ(e->Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        e->CopyIntoPrevious();
        return e;
    }
    CVError change(int32_t rec, const std::function<void(NBEntry&)>& fill) {
        auto e = open(rec);
        fill(*e);
        return save(*e);
    }
    // Deletes a stored entry the way deleting does: out of the current
    // member's sent set, out of its other sets, then its record freed.
    CVError remove(int32_t rec) {
        auto e = open(rec);
        const int32_t sent = setOf(entrysets::kSentTable, unsigned(db().GetUser().Member()));
        if (CVError rc = NBEntry::ChangeSingleAccessBit(&db(), rec, sent, 0)) return rc;
        if (CVError rc = e->UpdateEntryBits(0, &journal, true)) return rc;
        return db().GetEntryRecMgr().FreeRec(rec);
    }

    cvtest::ManualClock clock;
    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    std::string base;
    mbtest::Desk desk;
    NBEntrySetJournal journal;
    short room = -1, team = -1, sales = -1, ops = -1, mine = -1;
};

} // namespace estest
