// Opening a database: the stores, the version test, the passwords and the
// member through the host's listener, everything the open database keeps in
// memory, the renaming of "Self" and the upgrades of older databases.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "db/cvdb.h"
#include "db/database/opjournal.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/user.h"
#include "db/database/verifypw.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/entries/labellist.h"
#include "db/entries/entry.h"
#include "db/scheduling/alarmentry.h"
#include "db/scheduling/cycinfo.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/holiday.h"
#include "db/storage/entryset.h"
#include "db/storage/miscrecs.h"
#include "db/storage/recmgr.h"
#include "os/cvstring.h"
#include "platform/kernel/kalert.h"

namespace {

constexpr const char* kSource = "db";
constexpr const char* kSelf = "Self";
constexpr int32_t kNewMailRecord = 22;
constexpr uint16_t kNewMailType = 2004;
constexpr unsigned kNewMailBytes = 90;

void note(CVError code, int line) { CVDBErrorInfo().Set(code, kSource, line); }

// In these two modes openSteps asks for no password and signs nobody in. MatchDbMember also treats
// them apart: no stranger falls back to the guest, and the guest's own name matches even where
// guests may not open.
bool skipsLogin(short openMode) {
    return openMode == NBDatabase::kOpenModeNoLogin3 || openMode == NBDatabase::kOpenModeNoLogin4;
}

// The name shown to the user, without directory or extension: a general file sales.gfl gives
// "sales".
std::string baseNameOf(const CVFileSpec& spec) {
    CVFileSpec base = spec;
    base.SetExtension(nullptr);
    return base.FileName();
}

} // namespace

// ---------------------------------------------------------------------------
// Members and passwords

short NBSWhoNames::MatchDbMember(const char* name, short openMode, CVError* err) const {
    // The result is a member number or -1. err is filled even when a number comes back: a stranger
    // let in as the guest returns 1 with kNotAMember set, so callers must test the number first
    // and read err only when it is negative.
    CVError dummy = 0;
    if (!err) err = &dummy;
    const uint8_t flags = db_.MasterInfo().Flags();
    *err = 0;
    // Without membership checking everybody is member 1, the guest, whatever the name; a creation
    // adds Supervisor first and Guest second, which gives them 0 and 1.
    if (!(flags & CVDBInfoRec::kMembershipChecked)) return 1;
    if (!name || !name[0]) {
        *err = cvdberr::kNotAMember;
        return -1;
    }
    short found = -1;
    // The lowest matching number wins, since the loop stops at the first hit. Rows that are free
    // or do not stand for a user are passed over. The comparison ignores case and looks at no more
    // than kWcNameLen characters, so a longer name matches on its beginning.
    for (short n = 0; n < kWcMaxMembers && found < 0; ++n) {
        if (!InUse(n) || !IsUser(n)) continue;
        char stored[kWcNameLen + 1];
        GetName(n, stored, sizeof stored);
        if (Ansinicmp(stored, name, kWcNameLen) == 0) found = n;
    }
    // With flags 0x05 (guests may open, membership checked) an unknown name becomes member 1; with
    // 0x04 it is refused, and so is the name in row 1 itself, with kGuestsRefused instead of
    // kNotAMember.
    const bool guests = (flags & CVDBInfoRec::kGuestsMayOpen) != 0;
    if (found < 0) {
        *err = cvdberr::kNotAMember;
        return !skipsLogin(openMode) && guests ? 1 : -1;
    }
    if (found == 1 && !guests && !skipsLogin(openMode)) {
        *err = cvdberr::kGuestsRefused;
        return -1;
    }
    return found;
}

// Zero lets the caller go on; loginSteps turns any other answer into kNoRights. The user's
// password is taken from user_, so the member must have been read before this is called with
// ePasswordUser.
short NBDatabase::GetPassword(ePasswordMode mode, NBSWhoNames* names, short openMode, const char* userName) {
    // Starts as zeros, which mean no password, and stays so when a user's password is wanted but
    // user_ has no record.
    unsigned char stored[VerifyPassword::kPasswordBytes] = {};
    if (mode == ePasswordDatabase)
        std::memcpy(stored, master_.Password(), sizeof stored);
    else if (user_->HasRecord())
        std::memcpy(stored, user_->PasswordField(), sizeof stored);
    VerifyPassword verify(stored);
    // This has to be worked out before the wipe below, after which the bytes no longer tell
    // whether a password was set.
    bool none = true;
    for (unsigned char c : stored) none = none && c == 0;
    WipePassword(stored, sizeof stored);
    // Nobody to ask: only a password that is not there is passed.
    if (!listener_) return none ? 0 : 1;
    const std::string base = baseNameOf(spec_);
    return listener_->AskPassword(mode, base.c_str(), &verify, names, openMode, user_.get(), userName);
}

short NBDatabase::NotAMemberMsg(short messageId) {
    char format[256];
    CVDBString(messageId, format, sizeof format);
    const std::string dir = spec_.Directory();
    const std::string base = baseNameOf(spec_);
    char text[kMaxAlertText + 1];
    std::string out;
    // The three %s of the string, in order: user, directory, base name.
    const char* parts[3] = {user_->Name(), dir.c_str(), base.c_str()};
    // The string is filled in by hand, not by a printf call: a "%s" inside a user or directory
    // name is copied as it is, because only the format is scanned. Placeholders beyond the third
    // vanish, and any other percent sign is kept.
    int next = 0;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            if (next < 3) out += parts[next++];
            ++p;
        } else {
            out += *p;
        }
    }
    // strncpy puts no terminator when the text is cut at kMaxAlertText, so the next line sets it.
    std::strncpy(text, out.c_str(), kMaxAlertText);
    text[kMaxAlertText] = '\0';
    return CVDBAlertText(errors_, text, nullptr, kernel::kMbIconStop | kernel::kMbOk);
}

CVError NBDatabase::loginSteps(const char* userName, short openMode) {
    // 5. The database password.
    if (GetPassword(ePasswordDatabase, nullptr, openMode, userName) != 0) return cverr::kNoRights;

    // 6. The member and its password.
    std::unique_ptr<NBSWhoNames> names(new (std::nothrow) NBSWhoNames(*this));
    // The list is a private copy made for the login; the shared lists in whoCat_ are read only
    // later, in step 9 of openSteps.
    if (!names || !names->HasBody()) return cverr::kNoMemory;
    CVError rc = names->Read(eLockNone);
    if (rc) return rc;
    // Whoever this object stood for before is nobody in this database.
    user_->SetActive(false);
    CVError matchErr = 0;
    // A negative result does not end the login here. The listener is still given the names and
    // user_ through GetPassword, and only after that is the missing member refused, with the
    // reason kept in matchErr.
    const short member = names->MatchDbMember(userName, openMode, &matchErr);
    if (member >= 0) {
        if (user_->Read(names->UserRecord(member), eLockNone, 1) != 0) return cverr::kReadError;
    }
    if (GetPassword(ePasswordUser, names.get(), openMode, userName) != 0) return cverr::kNoRights;
    // A name that is no member gets in only as a member the listener chose.
    if (member < 0 && !user_->HasRecord()) return matchErr ? matchErr : cvdberr::kNotAMember;
    // Taken from user_ and not from the matched number, because the listener may have put another
    // member there.
    signedIn_ = user_->Member();
    proxy_ = 0;

    // 7.
    if (listener_) listener_->CurrentUserChanged(user_->Name());
    return 0;
}

// ---------------------------------------------------------------------------
// Open

CVError NBDatabase::openSteps(CVFileSpec* file, const char* userName, short openMode, unsigned short shareMode,
                              bool* upgraded) {
    // 1.
    if (!file || file->IsEmpty()) return cverr::kIllegalArgument;
    // Set before the stores are opened, since the password prompts and the final notice to the
    // listener take the base name from it.
    spec_ = *file;

    // 2.
    CVError rc = openStores(spec_, shareMode);
    if (rc) return rc;

    // 3. The version.
    const unsigned short id = recMgr_->SlotFile().Header().fileID;
    // Three identifiers are accepted: the current one and two older ones, which step 15 upgrades.
    // Any other is told to the user here and then fails as kNotOpen.
    if (id != kGeneralFileID && id != kGeneralFileID4 && id != kGeneralFileID5) {
        CVDBAlert(errors_, cvdbstr::kIncompatibleVersion, kernel::kMbIconStop | kernel::kMbOk);
        return cverr::kNotOpen;
    }
    *upgraded = id != kGeneralFileID;

    // 4. The master record, into a buffer of its own until it is whole.
    CVDBInfoRec info;
    {
        CVMiscRecordNoSwap rec(*this, CVDBInfoRec::kRecType, CVDBInfoRec::kRecNo, info.bytes, CVDBInfoRec::kSize,
                               0);
        unsigned short got = 0;
        rc = rec.Read(eLockNone, CVDBInfoRec::kSize, &got);
        // A record shorter than 22 bytes counts as damage; without this test the missing fields,
        // the flags at byte 20 among them, would read as zeros.
        if (!rc && got != CVDBInfoRec::kSize) rc = cverr::kDamaged208;
        if (rc) {
            // The buffer holds the enciphered database password, so each way out of this step
            // wipes it.
            WipePassword(info.bytes, sizeof info.bytes);
            return rc;
        }
        // Where the file cannot be locked, the open marker is written into the master record, for
        // example flags 0x04 become 0x0C. A marker that is already set is left alone and nothing
        // is written.
        if (!recMgr_->SlotFile().IsLockingSupported() && !(info.Flags() & CVDBInfoRec::kOpenMarker)) {
            info.SetFlags(static_cast<uint8_t>(info.Flags() | CVDBInfoRec::kOpenMarker));
            rc = rec.Lock(eLockUpdate, 1);
            if (!rc) {
                // A failed write leaves the update lock held, so it is given back by hand before
                // the error goes up.
                rc = rec.Write();
                if (rc) rec.Lock(eLockUpdate, 0);
            }
            if (rc) {
                WipePassword(info.bytes, sizeof info.bytes);
                return rc;
            }
        }
    }
    std::memcpy(master_.bytes, info.bytes, CVDBInfoRec::kSize);
    WipePassword(info.bytes, sizeof info.bytes);

    // 5 - 7.
    if (!skipsLogin(openMode) && (rc = loginSteps(userName, openMode))) return rc;

    // 8. The recurring-entry table: an open without it would later write an
    // empty table over the shared one.
    if ((rc = cycTable_->Load())) return rc;
    // What workstations that died left half done is taken back (or
    // finished) before anything is read of it.
    if (journal_)
        if (CVError j = journal_->RecoverOrphans()) note(j, __LINE__);
    // Custom fields and holidays are read without looking at the result: a failure there does not
    // stop the open, unlike one in the recurring-entry table or the shared lists.
    unsigned short got = 0;
    customFields_->Read(eLockNone, &got);
    holidays_->ReadHolidays(eLockNone);

    // 9. The shared lists and the member's change counters.
    if ((rc = whoCat_->read_wc_data(wct::kShared, eLockNone))) return rc;
    if (user_->HasRecord() && (rc = whoCat_->Counters().ReadUser(eLockNone))) return rc;

    // 10.
    if (!*upgraded) deleteOldEntries();

    // 11. New mail.
    {
        // If this memory is not to be had, the mail notice is skipped and the open goes on.
        std::unique_ptr<unsigned char[]> bits(new (std::nothrow) unsigned char[kNewMailBytes]());
        if (bits) {
            CVMiscRecordNoSwap rec(*this, kNewMailType, kNewMailRecord, bits.get(), kNewMailBytes, 0);
            if ((rc = rec.Read(eLockNone, &got))) return rc;
            const short member = user_->HasRecord() ? user_->Member() : -1;
            // The record has one bit for each member number, 90 bytes for 720 numbers. A short
            // record, or nobody signed in, counts as no new mail.
            const short mail = member >= 0 && got == kNewMailBytes && WcBit(bits.get(), unsigned(member)) ? 1 : 0;
            if (listener_) listener_->NewMailStatus(mail, 0);
        }
    }

    // 12. The member's alarms: a list that cannot be put right now is put
    // right at the next open.
    if (user_->HasRecord()) {
        std::unique_ptr<CVAlarmEntry> alarms(new (std::nothrow) CVAlarmEntry());
        if (!alarms) return cverr::kNoMemory;
        if (CVError a = alarms->CleanUpAlarms(this)) note(a, __LINE__);
    }

    // 13.
    expenseTypes_->Read();
    callStatus_->Read();

    // 14.
    renameSelf();

    // 15. The upgrade: a failure leaves the identifier for the next open.
    if (*upgraded) {
        // The identifier is set last, and only when the repairs succeeded, so a broken upgrade
        // runs again at the next open. Both repairs must therefore stand being repeated: the first
        // clears each bit it moves, the second rebuilds its rows from nothing. The rights repair
        // is for kGeneralFileID4 alone. A failure is noted but does not fail the open.
        CVError up = 0;
        if (id == kGeneralFileID4) up = fixupRightsROGroupsBits();
        if (!up) up = fixupSharedWhoMembershipBits();
        if (!up) up = recMgr_->SlotFile().SetFileID(kGeneralFileID);
        if (up) note(up, __LINE__);
    }

    // 16.
    if (listener_) listener_->DatabaseOpened(baseNameOf(spec_).c_str());
    return 0;
}

CVError NBDatabase::OpenDB(CVFileSpec* file, const char* userName, short openMode, unsigned short shareMode,
                           CVTaskFeedbackProtocol*) {
    bool upgraded = false;
    CVError rc = openSteps(file, userName, openMode, shareMode, &upgraded);
    if (rc) {
        // The steps return at the first error without closing what they opened; Close does that
        // here, and the caller gets the step's own error.
        note(rc, __LINE__);
        Close();
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Occurrences

bool NBDatabase::IsCurrentCycDateValid(int32_t record, un_date_time date, eEntryReadFlags flags) {
    // Tells whether date is an occurrence of the recurring entry in record. Only the fixed part is
    // read, as it holds the slot number, and any failure on the way answers false.
    std::unique_ptr<NBEntry> entry(new (std::nothrow) NBEntry(this, flags | entryread::kFixed, 0));
    if (!entry || entry->Status()) return false;
    if (entry->Read(record, flags | entryread::kFixed, eEntryNoLock, 0, 1) != 0) return false;
    const int16_t slot = entry->Fixed()->cycSlot;
    // The slot number comes from the stored entry, so it is checked against the loaded table
    // before use; a negative, too large or free slot means no valid date.
    if (slot < 0 || unsigned(slot) >= cycTable_->SlotCount() || cycTable_->Slot(unsigned(slot))->IsFree())
        return false;
    NBCycInfo info(cycTable_.get());
    info.CopyDiskInfo(cycTable_->Slot(unsigned(slot)), 0);
    const eCalWeekStart ws = listener_ ? listener_->GetWeekStart() : eWeekStartSunday;
    const short qs = static_cast<short>(master_.QuarterStart());
    // SetDate and IsDateValid must be given the same week start and quarter start, or the date
    // would be placed by one calendar and tested by another.
    info.SetDate(&date, 2, ws, qs);
    return info.IsDateValid(ws, qs) == NBCycInfo::kValid;
}

// ---------------------------------------------------------------------------
// "Self" becomes the owner's name

void NBDatabase::renameSelf() {
    const uint8_t flags = master_.Flags();
    // Each early return up to the name test leaves the flag set, so the renaming is tried again at
    // the next open. It applies only while membership is not checked and the personal list holds
    // the single name "Self".
    if (!(flags & CVDBInfoRec::kRenameSelf) || (flags & CVDBInfoRec::kMembershipChecked)) return;
    if (!user_->HasRecord()) return;
    CVWhoCatList& list = whoCat_->pWhoNames;
    if (list.Read(eLockNone) != 0 || list.Count() != 1) return;
    const short item = static_cast<short>(list.SortEntry(0));
    char name[kWcNameLen + 1];
    list.GetName(item, name, sizeof name);
    if (Ansiicmp(name, kSelf) != 0) return;
    char owner[listenerbuf::kOwnerName] = {};
    if (listener_) listener_->GetOwnerName(owner, sizeof owner);
    owner[sizeof owner - 1] = '\0';
    // Only the first word is kept: "Anna Berg" gives "Anna". A name that is empty or begins with a
    // blank leaves "Self" in place.
    if (char* blank = std::strchr(owner, ' ')) *blank = '\0';
    if (owner[0]) {
        stWhoCatAddModInfo info;
        info.IsPersonal(1);
        info.IsWho(1);
        info.IsUser(0);
        info.IsGroup(0);
        info.index = item;
        whoCat_->ModifyWhoCatItem(owner, nullptr, &info, 0);
    }
    // The flag is cleared even when no owner name was found, so the question is not asked at each
    // open. Flags 0x13 become 0x03. The record is read under an update lock first, and a failed
    // write gives the lock back.
    if (MInfoRead(eLockUpdate, 1) == 0) {
        master_.SetFlags(static_cast<uint8_t>(master_.Flags() & ~CVDBInfoRec::kRenameSelf));
        if (MInfoWrite() != 0) recMgr_->LockRec(CVDBInfoRec::kRecNo, eLockUpdate, 0);
    }
}

// ---------------------------------------------------------------------------
// Upgrades

CVError NBDatabase::fixupRightsROGroupsBits() {
    if (!(master_.Flags() & CVDBInfoRec::kMembershipChecked)) return 0;
    constexpr int32_t kGroupSetsRecord = 10;
    constexpr unsigned short kTableBytes = 48 * 4;
    int32_t table[48] = {};
    CVRecNumTableRecord tableRec(*this);
    unsigned short got = 0;
    // An empty record leaves the table all zero, so the loop below finds no sets and no entry is
    // touched; otherwise the full 48 numbers, 192 bytes, must be there.
    CVError rc = tableRec.Read(kGroupSetsRecord, table, kTableBytes, eLockNone, &got);
    if (rc) return rc;
    // A database that never had a user group has never written the table.
    if (got != 0 && got != kTableBytes) return cverr::kDamaged208;

    // The sets are merged first so that an entry found in several of them is read and written
    // once.
    NBEntrySet all(*this);
    if (!all.Constructed()) return cverr::kNoMemory;
    for (int32_t rec : table) {
        if (rec == 0 || rec == -1) continue;
        NBEntrySet one(*this);
        if ((rc = one.ReadAll(rec, 0))) return rc;
        if ((rc = all.Combine(one, eCombineOr))) return rc;
    }

    NBSWhoNames& names = whoCat_->sWhoNames;
    NBSWhoGroups& groups = whoCat_->sWhoGroups;
    NBEntryInfo entry(*this, entryread::kFixed | entryread::kDisplay);
    if (entry.Status()) return entry.Status();
    for (int32_t record = all.GetNext(1); record >= 0; record = all.GetNext(0)) {
        // Each entry is read with an update lock, which every path below has to end; an entry that
        // cannot be read is skipped.
        if (entryMgr_->ReadRec(record, entry, entryread::kFixed | entryread::kDisplay, eEntryUpdate) != 0) continue;
        stEntryDisplayInfo* d = entry.Display();
        bool changed = false;
        // Bytes 32 to 36 of the modifiers held the groups of an older
        // version: each bit of a name not in use goes to the group of the
        // same bit when that group is in use.
        for (unsigned k = 0; k < 5; ++k) {
            for (unsigned b = 0; b < 8; ++b) {
                const unsigned nameBit = (32 + k) * 8 + b;
                const unsigned groupBit = k * 8 + b;
                // For k = 1 and b = 3 the name bit is 267 and the group bit 11. If name 267 is in
                // use the bit is a real modifier and stays. If not, it is cleared, and group 11
                // becomes a reader group only when that group exists.
                if (!WcBit(d->bits.modifiers, nameBit) || names.InUse(short(nameBit))) continue;
                if (groups.InUse(short(groupBit))) WcSetBit(d->bits.readerGroups, groupBit, true);
                WcSetBit(d->bits.modifiers, nameBit, false);
                changed = true;
            }
        }
        if (changed) {
            if ((rc = entryMgr_->WriteRec(record, entry, entryread::kFixed | entryread::kDisplay, eEntryNoLock))) {
                entryMgr_->LockRec(record, eLockUpdate, 0);
                return rc;
            }
        } else {
            entryMgr_->LockRec(record, eLockUpdate, 0);
        }
    }
    return 0;
}

// Rebuilds the members of each shared group from the names' own rows, which are taken as the
// truth.
CVError NBDatabase::fixupSharedWhoMembershipBits() {
    NBSWhoNames& names = whoCat_->sWhoNames;
    NBSWhoGroups& groups = whoCat_->sWhoGroups;
    CVError rc = names.Read(eLockNone);
    if (rc) return rc;
    if ((rc = groups.Read(eLockUpdate))) return rc;
    const stWhoCatLayout& gl = groups.Layout();
    // Old rows are emptied first, since the loop only sets bits and would otherwise keep members
    // who have left a group.
    std::memset(groups.Rows(), 0, unsigned(gl.capacity) * gl.RowBytes());
    // The table is turned round: bit 2 in the row of name 5 sets bit 5 in the row of group 2. Bits
    // for groups not in use are dropped.
    for (short n = 0; n < kWcMaxMembers; ++n) {
        const unsigned char* nameGroups = names.Row(n);
        for (short g = 0; g < short(gl.capacity); ++g)
            if (WcBit(nameGroups, unsigned(g)) && groups.InUse(g)) WcSetBit(groups.Row(g), unsigned(n), true);
    }
    if ((rc = groups.Write())) groups.Lock(eLockUpdate, 0);
    return rc;
}
