// Damaged who/category records: the first byte picks a list (0-7), the change
// counters (8), a description block (9) or the group table of user groups
// (10); the rest is stored as the record's body and read through its class.
// A list that reads is then shown in views (alone, merged with its companion,
// filtered, with "External") and written back; counters are updated; a user
// group is set. Every result must be a code, never a crash or a read or write
// past a buffer, and a list refused must stay as it was in memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/database/wcview.h"
#include "db/database/whocat.h"
#include "db/storage/entryset.h"
#include "db/storage/filepair.h"
#include "db/storage/recmgr.h"
#include "fuzz/fuzz_support.h"

namespace {

class FuzzMember : public CVWhoCatMember {
public:
    unsigned char* CurrentUserRecord() override { return user; }
    void FixupWhoNormalSearchBits() override {}
    CVError SetupUser(const char*, short, int32_t* record) override {
        *record = 0;
        return cverr::kWrongState;
    }
    CVError ReadUserBack(int32_t) override { return 0; }
    unsigned char user[wcuser::kBodyBytes] = {};
};

const eRecTypes kFixedTypes[30] = {2031 | 0x8000, 2032 | 0x8000, 2035 | 0x8000, 2036 | 0x8000, 2013, 2014,
                                   2017, 2018, 2007, 2008, 2009, 2010, 2001, 2038 | 0x8000, 2041,
                                   2028 | 0x8000, 2002, 2022, 2019, 2020, 2021, 2004, 3004, 2039, 2024,
                                   2025, 3001, 3002, 3003, 2026};

// The database's records 1..30, the member's own records and one
// description block, made once per process.
struct Store {
    Store() : db(&errors, nullptr) {
        fuzzsupport::Silence();
        for (const char* ext : {".gfl", ".gvl", ".bfl", ".bvl"}) std::remove((base + ext).c_str());
        CVFileSpec spec(base.c_str());
        CVFileSpec setSpec(base.c_str());
        ok = db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6) == 0 &&
             db.GetBitStrRecMgr().Create(setSpec, CVFile::kShareDenyNone) == 0;
        for (int32_t i = 1; ok && i <= 30; ++i) ok = alloc(kFixedTypes[i - 1]) == i;
        const struct {
            unsigned field;
            eRecTypes type;
        } own[] = {{wcuser::kCounters, 2038 | 0x8000}, {wcuser::kPWhoNames, 2033 | 0x8000},
                   {wcuser::kPWhoGroups, 2034 | 0x8000}, {wcuser::kPCatNames, 2029 | 0x8000},
                   {wcuser::kPCatGroups, 2030 | 0x8000}};
        for (const auto& o : own) nble::Put32(member.user + o.field, uint32_t(alloc(o.type)));
        descRec = alloc(2037 | 0x8000);
        db.GetWhoCatLists()->SetMember(&member);
    }
    ~Store() {
        db.GetWhoCatLists()->SetMember(nullptr);
        db.GetRecordMgr().Close();
        db.GetBitStrRecMgr().Close();
        for (const char* ext : {".gfl", ".gvl", ".bfl", ".bvl"}) std::remove((base + ext).c_str());
    }
    int32_t alloc(eRecTypes type) {
        int32_t rec = -1;
        if (db.GetRecordMgr().AllocRec(type, eLockNone, &rec)) ok = false;
        return rec;
    }
    bool put(int32_t rec, const uint8_t* data, size_t size) {
        return fuzzsupport::PutBody(db.GetRecordMgr(), rec, data, size);
    }
    void noLocksLeft(int32_t rec) {
        if (db.GetRecordMgr().HowLockedRec(rec) != 0) std::abort();
    }

    std::string base = fuzzsupport::ScratchBase("fuzz_whocat");
    CVErrorMgr errors;
    NBDatabase db;
    FuzzMember member;
    int32_t descRec = 0;
    bool ok = false;
};

Store& store() {
    static Store s;
    return s;
}

// Shows the list in views and walks every name they hand out.
void showViews(NBDatabase& db, CVWhoCatList& list, const uint8_t* data, size_t size) {
    const eWhoCatType bit = list.TypeBit();
    NBWcWinContents view(&db);
    char name[13];
    unsigned char sel[128] = {};
    std::memcpy(sel, data, size < sizeof sel ? size : sizeof sel);
    const unsigned typesList[] = {bit, unsigned(bit | wct::Companion(bit)), unsigned(bit | wct::kSWhoNames)};
    for (unsigned types : typesList) {
        for (unsigned flags : {0u, 16u, 1u | 2u | 4u | 8u}) {
            short n = view.FillOutContents(1, types, flags == 1u ? sel : nullptr, flags, 3);
            if (n < -1 || n > short(NBWcWinContents::kMaxPositions)) std::abort();
            for (short p = 0; p < n; ++p) {
                view.GetNameAt(p, name, sizeof name);
                if (std::strlen(name) > 12) std::abort();
                if (view.FindItemInSortOrder(view.TypeAt(p), view.ItemAt(p)) < 0) std::abort();
            }
        }
    }
    // A whole view of the list alone goes back unchanged.
    if (view.FillOutContents(1, bit, nullptr, 0, 0) >= 0) {
        const uint16_t count = list.Count();
        if (view.FillOutContents(0, bit, nullptr, 0, 0) < 0) std::abort();
        if (list.Count() > count) std::abort();
        if (CVWhoCatList::Check(list.Layout(), list.Body()) != 0) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Store& s = store();
    if (!s.ok || size < 1) return 0;
    const unsigned kind = data[0] % 11;
    ++data;
    --size;
    if (size > 20000) size = 20000;
    CVWhoCatLists& lists = *s.db.GetWhoCatLists();

    if (kind < 8) {
        CVWhoCatList& list = *lists.List(eWhoCatType(1u << kind));
        list.Clear();
        const int32_t rec = list.Layout().fixedRecord ? list.Layout().fixedRecord
                                                      : int32_t(nble::U32(s.member.user + list.Layout().userField));
        if (!s.put(rec, data, size)) return 0;
        std::vector<unsigned char> before(list.Body(), list.Body() + list.Layout().bodyBytes);
        CVError rc = list.Read(eLockUpdate);
        if (rc) {
            s.noLocksLeft(rec);
            if (std::memcmp(before.data(), list.Body(), before.size()) != 0) std::abort();
            return 0;
        }
        list.Lock(eLockUpdate, 0);
        showViews(s.db, list, data, size);
        if (kind == 2) {
            // Members of the damaged list: set-up refused, the list unchanged.
            for (short n : {short(0), short(719)}) lists.sWhoNames.ChangeIsUserStatus(1, n);
        }
        list.Clear();
    } else if (kind == 8) {
        if (!s.put(NBWcSerialNums::kDbRecord, data, size)) return 0;
        NBWcSerialNums counters(s.db);
        st_selected_who who{};
        st_selected_cat cat{};
        std::memcpy(&who, data, size < sizeof who ? size : sizeof who);
        counters.Update(&who, &cat, 1);
        s.noLocksLeft(NBWcSerialNums::kDbRecord);
    } else if (kind == 9) {
        if (!s.put(s.descRec, data, size)) return 0;
        NBWhoCatDescBuf desc(s.db);
        desc.Read(s.descRec, eLockNone);
        char out[80];
        for (short slot = 0; slot < 16; ++slot) {
            desc.GetDescription(slot, out, sizeof out);
            if (std::strlen(out) > 60) std::abort();
        }
        s.noLocksLeft(s.descRec);
    } else {
        if (!s.put(NBSWhoGroups::kReaderGroupsTable, data, size)) return 0;
        NBSWhoGroups& groups = lists.sWhoGroups;
        const short g = short(size ? data[0] % 48 : 0);
        groups.ChangeIsUserGroupStatus(1, g);
        groups.ChangeIsUserGroupStatus(0, g);
        s.noLocksLeft(NBSWhoGroups::kReaderGroupsTable);
        s.noLocksLeft(NBSWhoGroups::kModifierGroupsTable);
        groups.Clear();
    }
    return 0;
}
