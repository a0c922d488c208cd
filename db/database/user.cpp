#include "db/database/user.h"

#include <cstring>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/proxy.h"
#include "db/database/verifypw.h"
#include "db/database/whocatmgr.h"
#include "db/storage/filepair.h"
#include "db/storage/recmgr.h"

namespace {

constexpr const char* kSource = "user";

constexpr uint16_t kNewMailType = 2004;
constexpr int32_t kNewMailRecord = 22;

void report(NBDatabase& db, CVError code, int line) { CVDBReport(db.GetErrorMgr(), code, kSource, line); }

} // namespace

// ---------------------------------------------------------------------------
// NBDbUserInfo

NBDbUserInfo::NBDbUserInfo(NBDatabase& db)
    : CVGenericRecord(db, short(kRecType), -1, body_, kBodyBytes, 1) {
    std::memset(body_, 0, sizeof body_);
}

NBDbUserInfo::~NBDbUserInfo() { WipePassword(body_ + kOffPassword, kPasswordField); }

CVError NBDbUserInfo::Read(int32_t record, eLockModes mode, unsigned wait) {
    NBRecordMgr& store = db_.GetRecordMgr();
    NBFixedLenFileMgr& gfl = store.SlotFile();
    if (wait != 1) gfl.SetLockMode(wait);
    // The store reads straight into the body: keep what was there until the
    // read is known to have succeeded.
    unsigned char saved[kBodyBytes];
    std::memcpy(saved, body_, sizeof saved);
    const int32_t savedRec = recNo_;
    // An update lock held already is the caller's; the read takes none then.
    const bool heldUpdate = store.HowLockedRec(record) >= eLockUpdate;
    recNo_ = record;
    unsigned short got = 0;
    CVError rc = CVGenericRecord::Read(mode, kBodyBytes, &got);
    const bool recordTaken = rc == 0;
    // An empty record names no member: the current user cannot stand for it.
    if (rc == 0 && current_ && got == 0) rc = cverr::kDamaged208;
    if (rc == 0 && current_) rc = readPersonalLists();
    if (rc) {
        std::memcpy(body_, saved, sizeof saved);
        recNo_ = savedRec;
        // A failure after the record was read leaves no lock of this read.
        if (recordTaken && mode == eLockShared) store.LockRec(record, eLockShared, 0);
        if (recordTaken && mode == eLockUpdate && !heldUpdate) store.LockRec(record, eLockUpdate, 0);
    }
    WipePassword(saved, sizeof saved);
    if (wait != 1) gfl.ClearLockMode();
    if (rc) report(db_, rc, __LINE__);
    return rc;
}

CVError NBDbUserInfo::readPersonalLists() {
    CVWhoCatLists* lists = db_.GetWhoCatLists();
    if (!lists) {
        recordRead();
        return 0;
    }
    // The lists read before one that fails would be the new member's: keep
    // the copies in memory until all four are read.
    static constexpr unsigned short kTypes[] = {wct::kPWhoNames, wct::kPWhoGroups, wct::kPCatNames,
                                                wct::kPCatGroups};
    unsigned total = 0;
    for (unsigned short t : kTypes) total += lists->List(t)->Layout().bodyBytes;
    std::unique_ptr<unsigned char[]> copies(new (std::nothrow) unsigned char[total]);
    if (!copies) return cverr::kNoMemory;
    auto each = [&](bool restore) {
        unsigned char* at = copies.get();
        for (unsigned short t : kTypes) {
            CVWhoCatList* list = lists->List(t);
            const unsigned bytes = list->Layout().bodyBytes;
            if (list->HasBody()) {
                if (restore)
                    std::memcpy(list->Body(), at, bytes);
                else
                    std::memcpy(at, list->Body(), bytes);
            }
            at += bytes;
        }
    };
    each(false);
    // The lists find their records through the current user record: the new
    // body stands for the member while they are read.
    recordRead();
    CVError rc = ReadWhoCatLists(*lists, wct::kPersonal, eLockNone);
    if (rc == 0) {
        FixupWhoNormalSearchBits();
    } else {
        each(true);
        recordReadUndone();
    }
    return rc;
}

CVError NBDbUserInfo::Write() {
    // Another member's record keeps its who bits as that member last wrote
    // them: they are refreshed from that member's own lists, not ours.
    if (current_) FixupWhoNormalSearchBits();
    return CVGenericRecord::Write();
}

void NBDbUserInfo::FixupWhoNormalSearchBits() {
    if (Flags() & kFlagOwnWhoSearch) return;
    CVWhoCatLists* lists = db_.GetWhoCatLists();
    if (!lists) return;
    st_selected_who* who = NormalWho();
    auto copyInUse = [](unsigned char* part, CVWhoCatList& list) {
        if (list.HasBody()) std::memcpy(part, list.InUseBits(), list.Layout().inUseBytes);
    };
    copyInUse(who->pNames, lists->pWhoNames);
    copyInUse(who->pGroups, lists->pWhoGroups);
    if (db_.MasterInfo().Flags() & CVDBInfoRec::kMembershipChecked) {
        NBSWhoNames& names = lists->sWhoNames;
        if (names.HasBody() && names.InUse(0) && names.InUse(1)) {
            copyInUse(who->sNames, names);
            copyInUse(who->sGroups, lists->sWhoGroups);
        }
    } else {
        std::memset(who->sNames, 0, sizeof who->sNames);
        std::memset(who->sGroups, 0, sizeof who->sGroups);
    }
}

void NBDbUserInfo::GetName(char* out, unsigned size) const { WcCopyText(body_ + kOffName, kWcNameLen, out, size); }

void NBDbUserInfo::SetPassword(const unsigned char* enciphered) {
    unsigned char* field = body_ + kOffPassword;
    std::memset(field, 0, kPasswordField);
    if (enciphered) std::memcpy(field, enciphered, kPasswordBytes);
}

short NBDbUserInfo::MemberNumber() const { return static_cast<short>(nble::U16(body_ + kOffMember)); }

int32_t NBDbUserInfo::Field32(unsigned offset) const {
    return offset + 4 <= kBodyBytes ? int32_t(nble::U32(body_ + offset)) : 0;
}

void NBDbUserInfo::SetField32(unsigned offset, int32_t value) {
    if (offset + 4 <= kBodyBytes) nble::Put32(body_ + offset, uint32_t(value));
}

void NBDbUserInfo::GetExternalMailName(char* out, unsigned size) const {
    WcCopyText(body_ + kOffMailName, kMailNameLen, out, size);
}

void NBDbUserInfo::SetExternalMailName(const char* name) {
    unsigned char* field = body_ + kOffMailName;
    std::memset(field, 0, kMailNameField);
    for (unsigned n = 0; name && n < kMailNameLen && name[n]; ++n) field[n] = static_cast<unsigned char>(name[n]);
    field[kMailNameLen] = 0;
}

// ---------------------------------------------------------------------------
// NBUser

NBUser::NBUser(NBDatabase& db) : NBDbUserInfo(db), db_(db) { current_ = true; }

NBUser::~NBUser() = default;

void NBUser::recordRead() {
    std::memcpy(prevName_, name_, sizeof prevName_);
    prevMember_ = member_;
    prevActive_ = active_;
    GetName(name_, sizeof name_);
    const short m = MemberNumber();
    member_ = (m >= 0 && m < kWcMaxMembers) ? m : -1;
    active_ = true;
}

void NBUser::recordReadUndone() {
    std::memcpy(name_, prevName_, sizeof name_);
    member_ = prevMember_;
    active_ = prevActive_;
}

bool NBUser::CanSchedule(short member) {
    if (!column_) {
        column_.reset(new (std::nothrow) CVWhoCanUserSchedule(db_, member_));
        if (!column_) return false;
    } else if (column_->Member() != member_) {
        column_->Refresh(member_);
    }
    return column_->CanSchedule(member);
}

bool NBUser::HasNewMail(NBDatabase* db) {
    if (member_ < 0) return false;
    unsigned char bits[kWcMemberBytes] = {};
    CVMiscRecordNoSwap rec(db ? *db : db_, short(kNewMailType), kNewMailRecord, bits, sizeof bits, 0);
    unsigned short got = 0;
    if (rec.Read(eLockNone, &got) != 0 || got != sizeof bits) return false;
    return WcBit(bits, unsigned(member_));
}

namespace {

// Changes the new-mail record under its update lock: a record that cannot be
// read is left alone (its code returned); one of another length than 90
// bytes is released unchanged (208).
template <typename Change>
CVError changeNewMail(NBDatabase& db, Change change) {
    unsigned char bits[kWcMemberBytes] = {};
    CVMiscRecordNoSwap rec(db, short(kNewMailType), kNewMailRecord, bits, sizeof bits, 0);
    unsigned short got = 0;
    CVError rc = rec.Read(eLockUpdate, &got);
    if (rc) return rc;
    if (got != sizeof bits) {
        rec.Lock(eLockUpdate, 0);
        return cverr::kDamaged208;
    }
    change(bits);
    rc = rec.Write();
    if (rc) rec.Lock(eLockUpdate, 0);
    return rc;
}

} // namespace

CVError NBUser::SetNewMailStatus(NBDatabase* db, int on) {
    if (member_ < 0) return cverr::kWrongState;
    const unsigned member = unsigned(member_);
    return changeNewMail(db ? *db : db_, [&](unsigned char* bits) { WcSetBit(bits, member, on != 0); });
}

CVError NBAddNewMail(NBDatabase& db, const unsigned char* members) {
    if (!members) return cverr::kIllegalArgument;
    return changeNewMail(db, [&](unsigned char* bits) {
        for (unsigned i = 0; i < kWcMemberBytes; ++i) bits[i] = static_cast<unsigned char>(bits[i] | members[i]);
    });
}
