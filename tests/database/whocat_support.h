// What the tests of the who/category lists and views share: a database whose
// general-record store holds the fixed records of a new database, a current
// member with its own records, and lists whose member hooks record their calls.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/database/whocat.h"
#include "db/storage/entryset.h"
#include "db/storage/filepair.h"
#include "db/storage/recmgr.h"
#include "tests/storage/storage_testutil.h"
#include "tests/support/testsupport.h"

namespace wctest {

using Bytes = std::vector<unsigned char>;

// The record types of general records 1 .. 30 of a new database.
inline eRecTypes FixedRecordType(int32_t rec) {
    static const uint16_t kTypes[30] = {2031 | 0x8000, 2032 | 0x8000, 2035 | 0x8000, 2036 | 0x8000,
                                        2013, 2014, 2017, 2018, 2007, 2008, 2009, 2010, 2001,
                                        2038 | 0x8000, 2041, 2028 | 0x8000, 2002, 2022, 2019, 2020,
                                        2021, 2004, 3004, 2039, 2024, 2025, 3001, 3002, 3003, 2026};
    return kTypes[rec - 1];
}

// The current member as the test serves it: its user record and a record
// of the calls the lists make.
class TestMember : public CVWhoCatMember {
public:
    unsigned char* CurrentUserRecord() override { return hasUser ? user : nullptr; }
    void FixupWhoNormalSearchBits() override { ++fixups; }
    CVError SetupUser(const char* name, short member, int32_t* record) override {
        setups.push_back({name, member});
        *record = setupResult ? 0 : setupRecord;
        return setupResult;
    }
    CVError ReadUserBack(int32_t record) override {
        readBacks.push_back(record);
        return 0;
    }

    struct Setup {
        std::string name;
        short member;
    };
    unsigned char user[wcuser::kBodyBytes] = {};
    bool hasUser = true;
    int fixups = 0;
    std::vector<Setup> setups;
    CVError setupResult = 0;
    int32_t setupRecord = 0;
    std::vector<int32_t> readBacks;
};

inline void PutUserField(unsigned char* user, unsigned field, int32_t value) {
    nble::Put32(user + field, uint32_t(value));
}

// One workstation's view of the database files: its database object with
// its general and entry-set stores, lists and current member.
struct Station {
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
    TestMember member;

    // Opens the files of base (creates them with create); the member's own
    // records are those that user names.
    CVError Open(const std::string& base, bool create, const unsigned char* user) {
        CVFileSpec spec(base.c_str());
        CVFileSpec setSpec(base.c_str());
        CVError rc = create ? db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6)
                            : db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone);
        if (rc) return rc;
        NBBitStrRecMgr& sets = db.GetBitStrRecMgr();
        rc = create ? sets.Create(setSpec, CVFile::kShareDenyNone) : sets.Open(setSpec, CVFile::kShareDenyNone);
        if (rc) return rc;
        db.GetWhoCatLists()->SetMember(&member);
        if (user) std::memcpy(member.user, user, wcuser::kBodyBytes);
        return 0;
    }
    CVWhoCatLists& lists() { return *db.GetWhoCatLists(); }
    ~Station() { db.GetWhoCatLists()->SetMember(nullptr); }
};

// A new database: the fixed records 1 .. 30 and one member's own records.
class WhoCatFixture : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.file("org");
        ASSERT_EQ(st.Open(base, true, nullptr), 0);
        for (int32_t rec = 1; rec <= 30; ++rec) ASSERT_EQ(alloc(FixedRecordType(rec)), rec);
        // The member's records, named in its user record.
        const struct {
            unsigned field;
            eRecTypes type;
        } own[] = {{wcuser::kCounters, 2038 | 0x8000},  {wcuser::kPWhoNames, 2033 | 0x8000},
                   {wcuser::kPWhoGroups, 2034 | 0x8000}, {wcuser::kPCatNames, 2029 | 0x8000},
                   {wcuser::kPCatGroups, 2030 | 0x8000}, {wcuser::kPWhoNamesTable, 2015},
                   {wcuser::kPWhoGroupsTable, 2016},    {wcuser::kPCatNamesTable, 2011},
                   {wcuser::kPCatGroupsTable, 2012}};
        userRec = alloc(2023);
        PutUserField(member().user, wcuser::kOwnRecord, userRec);
        for (const auto& o : own) PutUserField(member().user, o.field, alloc(o.type));
    }

    NBDatabase& db() { return st.db; }
    CVWhoCatLists& lists() { return st.lists(); }
    TestMember& member() { return st.member; }
    NBRecordMgr& store() { return st.db.GetRecordMgr(); }
    int32_t userField(unsigned field) const { return int32_t(nble::U32(st.member.user + field)); }

    int32_t alloc(eRecTypes type) { return storagetest::allocRecord(store(), type); }
    // Replaces a record's body straight through the store.
    void put(int32_t rec, const Bytes& data) { storagetest::putBody(store(), rec, data); }
    // A record's stored body, straight from the store.
    Bytes body(int32_t rec) { return storagetest::storedBody(store(), rec); }
    // Writes a list as it is in memory.
    void writeList(CVWhoCatList& list) {
        ASSERT_EQ(list.Lock(eLockUpdate, 1), 0);
        ASSERT_EQ(list.Write(), 0);
    }
    // Adds item index under name at the end of the sort order (the caller
    // keeps the names in order).
    static void addItem(CVWhoCatList& list, short index, const char* name) {
        list.SetName(index, name);
        list.SetInUse(index, true);
        list.SetSortEntry(short(list.Count()), uint16_t(index));
        list.SetCount(uint16_t(list.Count() + 1));
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    std::string base;
    Station st;
    int32_t userRec = 0;
};

} // namespace wctest
