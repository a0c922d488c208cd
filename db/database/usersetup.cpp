// Setting up a member: every record that belongs to a new member of the
// database, made in the database's current-user object.
//
// Order: the member's own records first (user record, entry sets, lists,
// tables, counters copy, description blocks), then the shared tables that
// name its entry sets, its lists, its user record and the shared counters
// and rights. What names a record is written only after the record exists.
// A failure at any step undoes what this call did: the shared tables' slots
// and the standard-assignment counter are put back under their update locks
// first, then every record made here is freed, and the current-user object
// and the lists in memory are what they were before the call.
#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/database/listener.h"
#include "db/database/user.h"
#include "db/database/verifypw.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/entries/addrfmt.h"
#include "db/entries/entryform.h"
#include "db/storage/entryset.h"
#include "db/storage/lebytes.h"
#include "db/storage/miscrecs.h"
#include "db/storage/recmgr.h"
#include "os/cvdate.h"
#include "os/cvstring.h"

namespace {

constexpr const char* kSource = "user";

// The member's entry sets (user record fields 502 .. 518).
constexpr struct {
    unsigned field;
    uint16_t type;
} kOwnSets[5] = {{502, 1070}, {506, 1020}, {510, 1010}, {514, 1050}, {518, 1040}};

// The member's general records, in the order they are made.
constexpr struct {
    unsigned field;
    eRecTypes type;
} kOwnRecords[10] = {
    {562, 2040},
    {wcuser::kCounters, 2038 | kRecCompressible},
    {wcuser::kPWhoNames, 2033 | kRecCompressible},
    {wcuser::kPWhoGroups, 2034 | kRecCompressible},
    {wcuser::kPCatNames, 2029 | kRecCompressible},
    {wcuser::kPCatGroups, 2030 | kRecCompressible},
    {wcuser::kPWhoNamesTable, 2015},
    {wcuser::kPWhoGroupsTable, 2016},
    {wcuser::kPCatNamesTable, 2011},
    {wcuser::kPCatGroupsTable, 2012},
};

// The member-indexed tables: 720 entry-set record numbers each; slot n is
// member n's set of that kind.
constexpr struct {
    int32_t record;
    uint16_t setType;
} kMemberTables[5] = {{9, 1100}, {11, 1110}, {19, 1150}, {20, 1160}, {21, 1170}};
constexpr unsigned short kMemberTableBytes = kWcMaxMembers * 4;

constexpr unsigned kOffUnused558 = 558, kOffUnused566 = 566, kOffUnused570 = 570;
constexpr unsigned kOffReconcile = 574, kOffLastExchange = 578;
constexpr uint8_t kNewMemberFlags = 0x14; // bits 2 and 4

constexpr const char* kAddressLabels[addrfmt::kEmailLabels] = {"Address 1", "Address 2", "Address 3",
                                                               "Address 4"};
constexpr const char* kPhoneLabels[addrfmt::kPhoneLabels] = {"Office", "FAX", "Home", "Mobile", "Other", "Other"};

constexpr unsigned short kPersonalLists[4] = {wct::kPCatGroups, wct::kPCatNames, wct::kPWhoNames,
                                              wct::kPWhoGroups};

void putLabel(unsigned char* field, unsigned width, const char* text) {
    EntrySetText(reinterpret_cast<char*>(field), width, text);
}

} // namespace

// What one set-up has made and changed, to be undone on failure.
struct NBDbUserInfo::stSetupTrail {
    int32_t userRecord = 0;
    int32_t ownSets[5] = {};
    int32_t ownRecords[10] = {};
    int32_t descBlocks[2] = {};
    // A member-indexed table this call wrote (or tried to write) slot n
    // of: the slot's value before, and whether the table was empty before.
    struct Table {
        bool wasEmpty = false;
        int32_t oldSlot = 0;
        int32_t set = 0; // the entry set this call put into the slot
    } tables[5];
    // The counter of shared who name 1 this call raised (or tried to), and
    // its value before.
    bool stdAssignment = false;
    uint16_t stdBefore = 0;
};


namespace {

// The member's general record of one field (0 when not made yet).
int32_t ownRecord(const int32_t (&made)[10], unsigned field) {
    for (unsigned i = 0; i < 10; ++i)
        if (kOwnRecords[i].field == field) return made[i];
    return 0;
}

} // namespace

CVError NBDbUserInfo::SetupUser(const char* name, short member, int32_t* record) {
    // The set-up works in the database's current-user object.
    if (!current_) return db_.GetUser().SetupUser(name, member, record);
    if (!name || !record || member < 0 || member >= kWcMaxMembers) {
        CVDBErrorInfo().Set(cverr::kIllegalArgument, kSource, __LINE__);
        return cverr::kIllegalArgument;
    }
    *record = 0;
    CVWhoCatMgr& mgr = db_.GetWhoCatMgr();
    // What stands in memory before, put back should the set-up fail.
    unsigned listBytes = 0;
    for (unsigned short t : kPersonalLists) {
        if (!mgr.List(t)->HasBody()) return cverr::kNoMemory;
        listBytes += mgr.List(t)->Layout().bodyBytes;
    }
    std::unique_ptr<unsigned char[]> savedLists(new (std::nothrow) unsigned char[listBytes]);
    std::unique_ptr<stSetupTrail> trail(new (std::nothrow) stSetupTrail);
    if (!savedLists || !trail) return cverr::kNoMemory;
    unsigned char* at = savedLists.get();
    for (unsigned short t : kPersonalLists) {
        std::memcpy(at, mgr.List(t)->Body(), mgr.List(t)->Layout().bodyBytes);
        at += mgr.List(t)->Layout().bodyBytes;
    }
    unsigned char savedBody[kBodyBytes];
    std::memcpy(savedBody, body_, sizeof savedBody);
    const int32_t savedRec = recNo_;
    const bool wasServing = mgr.CurrentUserRecord() == body_;

    int line = 0;
    const CVError rc = setupRecords(name, member, *trail, &line);
    if (rc == 0) {
        *record = trail->userRecord;
        // Without a member before, the object serves the lists no more.
        if (!wasServing) recordReadUndone();
        WipePassword(savedBody, sizeof savedBody);
        return 0;
    }
    CVDBErrorInfo().Set(rc, kSource, line);
    undoSetup(member, *trail);
    std::memcpy(body_, savedBody, sizeof body_);
    WipePassword(savedBody, sizeof savedBody);
    recNo_ = savedRec;
    at = savedLists.get();
    for (unsigned short t : kPersonalLists) {
        std::memcpy(mgr.List(t)->Body(), at, mgr.List(t)->Layout().bodyBytes);
        at += mgr.List(t)->Layout().bodyBytes;
    }
    recordReadUndone();
    return rc;
}

CVError NBDbUserInfo::setupRecords(const char* name, short member, stSetupTrail& trail, int* line) {
    CVWhoCatMgr& mgr = db_.GetWhoCatMgr();
    NBRecordMgr& store = db_.GetRecordMgr();
    NBBitStrRecMgr& sets = db_.GetBitStrRecMgr();
    const bool checksMembers = (db_.MasterInfo().Flags() & CVDBInfoRec::kMembershipChecked) != 0;
    CVError rc = 0;
    // The step that failed, and the lock it leaves to let go of.
    auto fail = [&](CVError code, int at, int32_t unlock = 0) {
        if (unlock > 0) store.LockRec(unlock, eLockUpdate, 0);
        *line = at;
        return code;
    };

    // 1. A clear body and empty personal lists; the object stands for the new
    // member while its records are made.
    std::memset(body_, 0, sizeof body_);
    body_[kOffFlags] = kNewMemberFlags;
    for (unsigned short t : kPersonalLists) mgr.List(t)->Clear();
    SetField32(kOffUnused558, -1);
    SetField32(kOffUnused566, -1);
    SetField32(kOffUnused570, -1);
    for (unsigned n = 0; n < unsigned(kWcNameLen) && name[n]; ++n)
        body_[kOffName + n] = static_cast<unsigned char>(name[n]);
    nble::Put16(body_ + kOffMember, uint16_t(member));
    recordRead();

    // 2. - 4. The member's own records.
    if ((rc = store.AllocRec(eRecTypes(kRecType), eLockNone, &trail.userRecord))) return fail(rc, __LINE__);
    for (unsigned i = 0; i < 5; ++i) {
        int32_t set = -1;
        if ((rc = sets.AllocRec(kOwnSets[i].type, eLockNone, &set, 0))) return fail(rc, __LINE__);
        trail.ownSets[i] = set;
        SetField32(kOwnSets[i].field, set);
    }
    for (unsigned i = 0; i < 10; ++i) {
        int32_t rec = 0;
        if ((rc = store.AllocRec(kOwnRecords[i].type, eLockNone, &rec))) return fail(rc, __LINE__);
        trail.ownRecords[i] = rec;
        SetField32(kOwnRecords[i].field, rec);
    }
    SetField32(kOffOwnRecord, trail.userRecord);

    // 5. The member's copy of the change counters, all zero.
    {
        NBWcSerialNums counters(db_);
        if ((rc = counters.LockUser(eLockUpdate, 1))) return fail(rc, __LINE__);
        if ((rc = counters.WriteUser())) return fail(rc, __LINE__, Field32(wcuser::kCounters));
    }

    // 6. Default who bits.
    st_selected_who* normal = NormalWho();
    st_selected_who* standard = StdWho();
    if (member == 1 && checksMembers) {
        WcSetBit(normal->sNames, 1, true);
        WcSetBit(standard->sNames, 1, true);
        NBStdAssignment counts(db_);
        if ((rc = counts.Read(eLockUpdate, 1))) return fail(rc, __LINE__);
        st_selected_who none{}, guest{};
        WcSetBit(guest.sNames, 1, true);
        trail.stdBefore = counts.Counter(NBStdAssignment::kOffWho, 1);
        counts.UpdateWhoBytes(&none, &guest);
        // A write that fails may still have reached the file: the undo looks.
        trail.stdAssignment = true;
        if ((rc = counts.Write())) return fail(rc, __LINE__, NBStdAssignment::kRecord);
    } else if (member == 1) {
        WcSetBit(normal->pNames, 0, true);
        WcSetBit(standard->pNames, 0, true);
    } else {
        WcSetBit(normal->sNames, unsigned(member), true);
        WcSetBit(standard->sNames, unsigned(member), true);
    }

    // 7. The member's slots of the member-indexed tables.
    if (member != 1) {
        CVRecNumTableRecord table(db_);
        std::unique_ptr<int32_t[]> slots(new (std::nothrow) int32_t[kWcMaxMembers]);
        if (!slots) return fail(cverr::kNoMemory, __LINE__);
        for (unsigned t = 0; t < 5; ++t) {
            const int32_t rec = kMemberTables[t].record;
            unsigned short got = 0;
            if ((rc = table.Read(rec, slots.get(), kMemberTableBytes, eLockUpdate, &got))) return fail(rc, __LINE__);
            if (got != 0 && got != kMemberTableBytes) return fail(cverr::kDamaged208, __LINE__, rec);
            stSetupTrail::Table& trailed = trail.tables[t];
            trailed.wasEmpty = got == 0;
            if (got == 0) std::memset(slots.get(), 0, kMemberTableBytes);
            // Member 0 comes first: no other member has a set yet.
            if (member == 0) std::memset(slots.get(), 0xFF, kMemberTableBytes);
            trailed.oldSlot = trailed.wasEmpty ? 0 : slots[member];
            int32_t set = -1;
            if ((rc = sets.AllocRec(kMemberTables[t].setType, eLockNone, &set, 0))) return fail(rc, __LINE__, rec);
            trailed.set = set;
            slots[member] = set;
            if ((rc = table.Write(rec, slots.get(), kMemberTableBytes))) return fail(rc, __LINE__, rec);
        }
    }

    // 8. Empty item-to-set tables and a first description block of the
    // personal category names and the personal who names.
    {
        static constexpr struct {
            unsigned tableField;
            unsigned short bytes;
            unsigned short list;
        } kNamed[2] = {{wcuser::kPCatNamesTable, 960, wct::kPCatNames}, {wcuser::kPWhoNamesTable, 256, wct::kPWhoNames}};
        int32_t zeros[240] = {};
        CVRecNumTableRecord table(db_);
        NBWhoCatDescBuf desc(db_);
        for (unsigned k = 0; k < 2; ++k) {
            const int32_t rec = Field32(kNamed[k].tableField);
            if ((rc = store.LockRec(rec, eLockUpdate, 1))) return fail(rc, __LINE__);
            if ((rc = table.Write(rec, zeros, kNamed[k].bytes))) return fail(rc, __LINE__, rec);
            int32_t block = 0;
            if ((rc = store.AllocRec(NBWhoCatDescBuf::kRecType | kRecCompressible, eLockUpdate, &block)))
                return fail(rc, __LINE__);
            trail.descBlocks[k] = block;
            std::memset(desc.Block(), 0, kWcDescBlockBytes);
            if ((rc = desc.Write(block))) return fail(rc, __LINE__, block);
            mgr.List(kNamed[k].list)->SetDescBlock(0, block);
        }
    }

    // 9. The four personal lists.
    if ((rc = mgr.lock_wc_data(wct::kPersonal, eLockUpdate, 1)) || (rc = mgr.write_wc_data(wct::kPersonal))) {
        mgr.lock_wc_data(wct::kPersonal, eLockUpdate, 0);
        return fail(rc, __LINE__);
    }

    // 10. Guest of a database open to everybody owns a personal who name.
    if (member == 1 && !checksMembers) {
        char owner[listenerbuf::kOwnerName] = {};
        if (CVDBListener* l = db_.GetListener()) l->GetOwnerName(owner, sizeof owner);
        owner[sizeof owner - 1] = '\0';
        for (char* p = owner; *p; ++p)
            if (*p == ' ' || *p == '\t') *p = '\0';
        if (!owner[0]) std::strcpy(owner, "Self");
        unsigned short found = 0;
        CVError err = 0;
        if (mgr.AddWhoCat(wct::kPWhoNames, owner, "", CVWhoCatMgr::kModeAdd, 0, &found, 0, 0, 0, 1, &err) ==
            CVWhoCatMgr::kFailed)
            return fail(err ? err : cverr::kWrongState, __LINE__);
    }

    // 11. Labels and defaults; the user record is written.
    for (unsigned i = 0; i < unsigned(addrfmt::kEmailLabels); ++i)
        putLabel(body_ + addrfmt::kUserEmailLabels + i * addrfmt::kEmailLabelBytes, addrfmt::kEmailLabelBytes,
                 kAddressLabels[i]);
    for (unsigned i = 0; i < unsigned(addrfmt::kPhoneLabels); ++i)
        putLabel(body_ + addrfmt::kUserPhoneLabels + i * addrfmt::kPhoneLabelBytes, addrfmt::kPhoneLabelBytes,
                 kPhoneLabels[i]);
    nble::Put32(body_ + kOffReconcile, CVDate::BegOfTime.value);
    nble::Put16(body_ + kOffLastExchange, 1);
    recNo_ = trail.userRecord;
    if ((rc = Lock(eLockUpdate, 1))) return fail(rc, __LINE__);
    if ((rc = Write())) return fail(rc, __LINE__, recNo_);

    // 12. The default address format, found by the name the host gives.
    {
        char wanted[listenerbuf::kAddressFormatName] = {};
        if (CVDBListener* l = db_.GetListener()) l->GetDefaultAddressFormatName(wanted, sizeof wanted);
        wanted[sizeof wanted - 1] = '\0';
        std::unique_ptr<CVAddressCustomization> formats(new (std::nothrow) CVAddressCustomization(db_));
        if (!formats) return fail(cverr::kNoMemory, __LINE__);
        if ((rc = formats->Status())) return fail(rc, __LINE__);
        int32_t id = addrfmt::kFirstFormatID;
        const auto length = static_cast<unsigned short>(std::strlen(wanted));
        for (CVAddressFormat* f = formats->GetFirstFormat(); f; f = formats->GetNextFormat())
            if (Ansinicmp(f->Name(), wanted, length) == 0) {
                id = f->Id();
                break;
            }
        SetField32(addrfmt::kUserDefaultFormat, id);
        if ((rc = Lock(eLockUpdate, 1))) return fail(rc, __LINE__);
        if ((rc = Write())) return fail(rc, __LINE__, recNo_);
    }

    // 13. The right to change shared categories; its failure is not the
    // set-up's.
    CatAddModRights rights(db_);
    if (rights.Read(eLockUpdate) == 0) {
        rights.SetRights(member, 1);
        if (rights.Write()) store.LockRec(CatAddModRights::kRecord, eLockUpdate, 0);
    }
    return 0;
}

void NBDbUserInfo::undoSetup(short member, const stSetupTrail& trail) {
    NBRecordMgr& store = db_.GetRecordMgr();
    NBBitStrRecMgr& sets = db_.GetBitStrRecMgr();
    // The shared records first: the tables' slots and the counter are put
    // back, so that no record freed below stays named by them. A write that
    // failed may have reached the file all the same: each table is read
    // again, and its slot put back wherever it names this call's set (a slot
    // another workstation has changed since is left to it).
    CVRecNumTableRecord table(db_);
    std::unique_ptr<int32_t[]> slots(new (std::nothrow) int32_t[kWcMaxMembers]);
    for (unsigned t = 0; t < 5 && slots; ++t) {
        const stSetupTrail::Table& trailed = trail.tables[t];
        if (trailed.set <= 0) continue;
        const int32_t rec = kMemberTables[t].record;
        unsigned short got = 0;
        if (table.Read(rec, slots.get(), kMemberTableBytes, eLockUpdate, &got)) continue;
        CVError back = cverr::kDamaged208;
        if (got == kMemberTableBytes && slots[member] == trailed.set) {
            if (trailed.wasEmpty) {
                back = store.SetRecData(rec, 0, 0);
            } else {
                slots[member] = trailed.oldSlot;
                back = table.Write(rec, slots.get(), kMemberTableBytes);
            }
        }
        if (back && store.HowLockedRec(rec) >= eLockUpdate) store.LockRec(rec, eLockUpdate, 0);
    }
    if (trail.stdAssignment) {
        NBStdAssignment counts(db_);
        if (counts.Read(eLockUpdate, 1) == 0) {
            if (counts.Counter(NBStdAssignment::kOffWho, 1) == uint16_t(trail.stdBefore + 1)) {
                st_selected_who none{}, guest{};
                WcSetBit(guest.sNames, 1, true);
                counts.UpdateWhoBytes(&guest, &none);
                if (counts.Write()) counts.Lock(eLockUpdate, 0);
            } else {
                counts.Lock(eLockUpdate, 0);
            }
        }
    }
    // Then everything made here. A personal who name added for Guest has an
    // entry set in the member's item-to-set table.
    if (const int32_t whoTable = ownRecord(trail.ownRecords, wcuser::kPWhoNamesTable); whoTable > 0) {
        int32_t entries[64] = {};
        unsigned short got = 0;
        if (table.Read(whoTable, entries, sizeof entries, eLockNone, &got) == 0)
            for (unsigned i = 0; i < got / 4u; ++i)
                if (entries[i] > 0) sets.FreeRec(entries[i]);
    }
    if (trail.userRecord > 0) store.FreeRec(trail.userRecord);
    for (int32_t set : trail.ownSets)
        if (set > 0) sets.FreeRec(set);
    for (int32_t rec : trail.ownRecords)
        if (rec > 0) store.FreeRec(rec);
    for (const stSetupTrail::Table& trailed : trail.tables)
        if (trailed.set > 0) sets.FreeRec(trailed.set);
    for (int32_t block : trail.descBlocks)
        if (block > 0) store.FreeRec(block);
}
