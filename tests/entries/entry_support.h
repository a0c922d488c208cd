// What the tests of the entry object share: a database whose general store
// holds the fixed records of a new database and the index headers, with its
// entry, entry-set and page-map stores, the recurring-entry table, the
// last-modified index and members with their own records; the current user
// is member 2 ("Carla"). Entries are made and stored through the entry
// object itself.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/entries/entry.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/indexes.h"
#include "db/storage/pagemap.h"
#include "tests/database/member_support.h"

namespace entryobj {

using mbtest::Bytes;

constexpr short kCarla = 2, kBruno = 3, kDora = 4;

// Opens (or creates) the stores of the entry side on the files of base; the
// general and entry-set stores are the desk's.
inline CVError openEntryStores(NBDatabase& db, const std::string& base, bool create) {
    CVFileSpec spec(base.c_str());
    CVError rc = create ? db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone)
                        : db.GetPageMapRecMgr().Open(spec, CVFile::kShareDenyNone);
    if (!rc) rc = create ? db.GetEntryRecMgr().Create(spec, CVFile::kShareDenyNone)
                         : db.GetEntryRecMgr().Open(spec, CVFile::kShareDenyNone);
    if (!rc) rc = create ? db.GetCycTable()->Create() : db.GetCycTable()->Load();
    return rc;
}

// The records of the last-modified index in key order.
inline std::vector<int32_t> lastModItems(NBDatabase& db) {
    std::vector<int32_t> recs;
    NBLastModIndex idx(db);
    EXPECT_EQ(idx.LockAndLoadIndex(eIndexRead), 0);
    auto key = idx.NewIndexKey(), low = idx.NewIndexKey();
    low->SetToMinValue();
    int32_t r = -1;
    for (CVError rc = idx.FindFirstKeyGTorEQ(*low, key.get(), false, &r); rc == 0;
         rc = idx.NextItem(key.get(), false, &r))
        recs.push_back(r);
    idx.LockIndex(eIndexRead, 0);
    return recs;
}

// A second workstation on the same files, working as `member`.
struct OtherDesk {
    mbtest::Desk desk;
    CVError Open(const std::string& base, int32_t userRecord) {
        desk.db.SetFileSpec(CVFileSpec(base.c_str()));
        CVError rc = desk.Open(base, false);
        if (!rc) rc = openEntryStores(desk.db, base, false);
        if (!rc) rc = desk.mgr().read_wc_data(wct::kShared, eLockNone);
        if (!rc) rc = desk.user().Read(userRecord, eLockNone, 1);
        return rc;
    }
    NBDatabase& db() { return desk.db; }
};

// A new database on the files of base: the fixed general records (with the
// bodies `bodies` adds), the index headers (records 31 .. 48) before any
// member's records, and the stores of the entry side.
inline void makeEntryDatabase(mbtest::Desk& desk, const std::string& base,
                              const std::function<void()>& bodies = {}) {
    desk.db.SetFileSpec(CVFileSpec(base.c_str()));
    ASSERT_EQ(desk.Open(base, true), 0);
    mbtest::putFixedRecords(desk);
    if (bodies) bodies();
    for (int32_t rec = 31; rec <= 48; ++rec) ASSERT_EQ(desk.alloc(2005), rec);
    ASSERT_EQ(openEntryStores(desk.db, base, true), 0);
}

class EntryFixture : public mbtest::MemberFixture {
protected:
    void SetUp() override {
        clock.set(1995, 3, 10, 9, 30);
        base = dir.file("org");
        ASSERT_NO_FATAL_FAILURE(makeEntryDatabase(desk, base));
        ASSERT_EQ(NBMakeIndex(db(), NBLastModIndex::kNumber)->createIndex(), 0);
        db().MasterInfo().SetFlags(CVDBInfoRec::kMembershipChecked);
        for (const char* name : {"Supervisor", "Guest", "Carla", "Bruno", "Dora"}) addMember(desk, name);
        ASSERT_EQ(user().Read(userRecs[kCarla], eLockNone, 1), 0);
    }

    // A new entry of the type with the text, stored with its display, text
    // and attachment parts (its update lock given back); its record number.
    int32_t store(short type, const std::string& text, const std::function<void(NBEntry&)>& fill = {}) {
        NBEntry e(&db(), entryread::kEdit, 0);
        EXPECT_EQ(e.Status(), 0);
        EXPECT_EQ(e.InitializeForAdd(type, 0), 0);
        setText(e, text);
        if (fill) fill(e);
        int32_t rec = -1;
        EXPECT_EQ(db().GetEntryRecMgr().AllocRec(eEntryUpdate, &rec), 0);
        e.SetRecNum(rec);
        EXPECT_EQ(e.Write(entryread::kEdit), 0);
        return rec;
    }
    // The stored entry's key in the last-modified index, as saving puts it.
    void putLastModKey(int32_t rec) {
        NBEntry e(&db(), entryread::kEdit, 0);
        ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
        NBLastModIndex idx(db());
        ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
        auto key = idx.NewIndexKey();
        key->BuildFromEntry(*e.Fixed(), *e.Display());
        ASSERT_EQ(idx.InsertItem(*key, rec), 0);
        ASSERT_EQ(idx.LockIndex(eIndexWrite, 0), 0);
    }

    // Makes the stored entry recur on the rule from `first`: its slot in the
    // recurring-entry table, and the slot, rule and bounds in its fixed part.
    short makeRecurring(int32_t rec, st_cyc_time rule, un_date_time first) {
        diskInfo slot;
        slot.SetRule(rule);
        slot.SetOccurrence(first);
        slot.SetRecordNumber(rec);
        slot.ClearBoundsLocation();
        NBCycInfo info(db().GetCycTable());
        info.CopyDiskInfo(&slot, 0);
        short n = -1;
        EXPECT_EQ(db().GetCycTable()->AddCycInfo(&info, &n, eWeekStartSunday, 101, 0), 0);
        NBEntry e(&db(), entryread::kEdit, 0);
        EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        e.Fixed()->isRecurring = 1;
        e.Fixed()->cycSlot = n;
        e.Fixed()->cycRule = rule;
        const diskInfo* d = db().GetCycTable()->Slot(unsigned(n));
        e.Fixed()->lowerBound = db().GetCycTable()->Bounds().GetLowerBound(d);
        e.Fixed()->upperBound = db().GetCycTable()->Bounds().GetUpperBound(d);
        EXPECT_EQ(e.Write(entryread::kFixed), 0);
        return n;
    }

    // A shared who name that is no member; its index.
    short addResource(const char* name) {
        unsigned short found = 0;
        CVError err = 0;
        const short n = mgr().AddWhoCat(wct::kSWhoNames, name, "", 1, 0, &found, 0, 1, 0, 1, &err);
        EXPECT_GE(n, 0) << err;
        return n;
    }
    static void setText(NBEntry& e, const std::string& text) {
        stEntryFullTextInfo* t = e.Info()->FullText();
        std::memset(t->text, 0, sizeof t->text);
        std::memcpy(t->text, text.data(), text.size());
        e.Fixed()->textLength = uint16_t(text.size() + 1);
    }
    static std::string textOf(const NBEntry& e) { return e.Info()->FullText()->text; }

    // The entry's parts as stored, read straight from the store.
    std::unique_ptr<CVEntryInfoBase> stored(int32_t rec, eEntryReadFlags flags = entryread::kEdit) {
        auto info = std::make_unique<CVEntryInfoBase>(nullptr, flags, &db().GetBitStrRecMgr());
        EXPECT_EQ(db().GetEntryRecMgr().ReadRec(rec, *info, flags, eEntryNoLock), 0);
        return info;
    }

    cvtest::ManualClock clock;
};

} // namespace entryobj
