// What the tests of users, the who/category manager and its walk share: a
// database whose general-record and entry-set stores hold the fixed records
// of a new database, members with their own records in the shared who names,
// and the current user read from its record.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/database/user.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/storage/entryset.h"
#include "db/storage/filepair.h"
#include "db/storage/recmgr.h"
#include "tests/database/whocat_support.h"
#include "tests/support/testlistener.h"
#include "tests/storage/storage_testutil.h"
#include "tests/support/testsupport.h"

namespace mbtest {

using Bytes = std::vector<unsigned char>;

// One workstation: its database object on the files of `base`.
struct Desk {
    CVErrorMgr errors;
    cvtest::TestListener listener;
    NBDatabase db{&errors, &listener};

    CVError Open(const std::string& base, bool create) {
        CVFileSpec spec(base.c_str());
        CVFileSpec setSpec(base.c_str());
        CVError rc = create ? db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6)
                            : db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone);
        if (rc) return rc;
        NBBitStrRecMgr& sets = db.GetBitStrRecMgr();
        return create ? sets.Create(setSpec, CVFile::kShareDenyNone) : sets.Open(setSpec, CVFile::kShareDenyNone);
    }
    CVWhoCatMgr& mgr() { return db.GetWhoCatMgr(); }
    NBUser& user() { return db.GetUser(); }
    NBRecordMgr& store() { return db.GetRecordMgr(); }

    int32_t alloc(eRecTypes type) { return storagetest::allocRecord(store(), type); }
    // Replaces a record's body straight through the store.
    void put(int32_t rec, const Bytes& data) { storagetest::putBody(store(), rec, data); }
    // A record's stored body, straight from the store.
    Bytes body(int32_t rec) { return storagetest::storedBody(store(), rec); }
};

inline void Put32(unsigned char* p, int32_t v) { nble::Put32(p, uint32_t(v)); }

// The fixed general records 1 .. 30 of a new database, with the empty
// item-to-set tables of the shared lists, new-mail bits and shared-category
// rights it has.
inline void putFixedRecords(Desk& d) {
    for (int32_t rec = 1; rec <= 30; ++rec) ASSERT_EQ(d.alloc(wctest::FixedRecordType(rec)), rec);
    d.put(5, Bytes(720 * 4));
    d.put(6, Bytes(48 * 4));
    d.put(7, Bytes(720 * 4));
    d.put(8, Bytes(48 * 4));
    d.put(22, Bytes(90));
    d.put(24, Bytes(90));
}

// A new database with members; member `current` is the current user.
class MemberFixture : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.file("org");
        ASSERT_EQ(desk.Open(base, true), 0);
        putFixedRecords(desk);
        desk.db.MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        for (const char* name : {"Supervisor", "Guest", "Carla", "Bruno"}) addMember(desk, name);
        ASSERT_EQ(desk.user().Read(userRecs[2], eLockNone, 1), 0);
    }

    // Adds `name` as the next member: a shared who name with its user record
    // and the member's own lists and tables (what member set-up gives it).
    void addMember(Desk& d, const char* name) {
        unsigned short found = 0;
        CVError err = 0;
        const short n = d.mgr().AddWhoCat(wct::kSWhoNames, name, "", 1, 0, &found, 0, 1, 0, 1, &err);
        ASSERT_GE(n, 0) << name << " " << err;
        const int32_t rec = d.alloc(NBDbUserInfo::kRecType);
        NBDbUserInfo u(d.db);
        ASSERT_EQ(u.Read(rec, eLockUpdate, 1), 0);
        unsigned char* b = u.Body();
        std::strncpy(reinterpret_cast<char*>(b), name, 12);
        nble::Put16(b + NBDbUserInfo::kOffMember, uint16_t(n));
        Put32(b + NBDbUserInfo::kOffOwnRecord, rec);
        const struct {
            unsigned field;
            eRecTypes type;
            unsigned tableBytes;
        } own[] = {{wcuser::kCounters, 2038 | 0x8000, 0},    {wcuser::kPWhoNames, 2033 | 0x8000, 0},
                   {wcuser::kPWhoGroups, 2034 | 0x8000, 0},  {wcuser::kPCatNames, 2029 | 0x8000, 0},
                   {wcuser::kPCatGroups, 2030 | 0x8000, 0},  {wcuser::kPWhoNamesTable, 2015, 64 * 4},
                   {wcuser::kPWhoGroupsTable, 2016, 16 * 4}, {wcuser::kPCatNamesTable, 2011, 240 * 4},
                   {wcuser::kPCatGroupsTable, 2012, 16 * 4}};
        for (const auto& o : own) {
            const int32_t r = d.alloc(o.type);
            if (o.tableBytes) d.put(r, Bytes(o.tableBytes));
            Put32(b + o.field, r);
        }
        ASSERT_EQ(u.Write(), 0);
        NBSWhoNames& names = d.mgr().sWhoNames;
        ASSERT_EQ(names.Read(eLockUpdate), 0);
        names.SetSpecialBit(n, true);
        names.SetUserRecord(n, rec);
        ASSERT_EQ(names.Write(), 0);
        userRecs.push_back(rec);
    }

    CVWhoCatMgr& mgr() { return desk.mgr(); }
    NBUser& user() { return desk.user(); }
    NBDatabase& db() { return desk.db; }

    // Item indexes of a list in its sorted order, with their names.
    static std::vector<std::string> sortedNames(CVWhoCatList& list) {
        std::vector<std::string> out;
        for (short p = 0; p < short(list.Count()); ++p) {
            char name[13];
            list.GetName(short(list.SortEntry(p)), name, sizeof name);
            out.push_back(name);
        }
        return out;
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    std::string base;
    Desk desk;
    std::vector<int32_t> userRecs; // by member number
};

} // namespace mbtest
