/*
 * Finishes a freshly translated database from three bitmaps of record numbers: two become stored
 * entry sets, then indexes are filled from stored sets, alarms are filed from the third, and users
 * get synchronisation records. Convert10DB runs these steps in that order and stops at the first
 * error. The helpers walk a set through a callback, whose first nonzero code ends the walk. Index
 * 0 doubles as the mark of a converted database, so a failure after its building has begun empties
 * it again.
 */
#include "db/exchange/convert10.h"

#include <cstring>
#include <new>

#include "db/database/db.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/scheduling/alarmentry.h"
#include "db/storage/entryset.h"
#include "db/storage/indexes.h"
#include "db/storage/recmgr.h"
#include "db/views/synchrec.h"

// ---------------------------------------------------------------------------
// The translator's sets

CVTranslatorEntrySet::CVTranslatorEntrySet() {
    // The empty parentheses zero the bytes, so a new set has no members. When one of the two
    // allocations fails the other is dropped too, so a set has both bitmaps or none.
    for (auto& b : bitmaps_) b.reset(new (std::nothrow) unsigned char[kBitmapBytes]());
    if (!Usable())
        for (auto& b : bitmaps_) b.reset();
}

CVTranslatorEntrySet::~CVTranslatorEntrySet() = default;

CVError CVTranslatorEntrySet::AddMember(int32_t record) {
    if (!Usable()) return cverr::kNoMemory;
    if (record < 0 || record >= kMembers) return cverr::kIllegalArgument;
    // Record 300,000 lies in bitmap 1 with n 37,856, which is bit 0 of byte 4,732.
    const uint32_t half = uint32_t(kMembers / 2);
    const uint32_t n = uint32_t(record) % half;
    bitmaps_[uint32_t(record) / half][n / 8] |= uint8_t(1u << (n % 8));
    return 0;
}

const unsigned char* CVTranslatorEntrySet::GetSectionPtr(int section) const {
    if (!Usable() || section < 0 || section >= kSections) return nullptr;
    // Four sections fill one bitmap, so section 5 is bitmap 1 from byte 8,192 on and begins with
    // record 327,680.
    return bitmaps_[section / 4].get() + (section % 4) * kSectionBytes;
}

unsigned char* CVTranslatorEntrySet::GetSectionPtr(int section) {
    return const_cast<unsigned char*>(static_cast<const CVTranslatorEntrySet*>(this)->GetSectionPtr(section));
}

// ---------------------------------------------------------------------------
// The conversion

namespace {

constexpr int32_t kIndex0Header = 31;
constexpr int32_t kAllTasks = 18;
constexpr int32_t kAllCalls = 23;
constexpr int32_t kAllExpenses = 24;
constexpr int32_t kTextPhones = 43;
constexpr int32_t kMarkedPeople = 44;

// Every record number of the translator's set, in ascending order.
template <typename Fn>
CVError forEachMember(const CVTranslatorEntrySet& set, Fn fn) {
    for (int s = 0; s < CVTranslatorEntrySet::kSections; ++s) {
        // The pointer is used without a test, so the set must have its bitmaps. Convert10DB checks
        // Usable() on all three sets before the first walk.
        const unsigned char* bits = set.GetSectionPtr(s);
        for (unsigned byte = 0; byte < CVTranslatorEntrySet::kSectionBytes; ++byte) {
            if (!bits[byte]) continue;
            for (unsigned b = 0; b < 8; ++b)
                if (bits[byte] & (1u << b))
                    if (CVError rc = fn(int32_t(s) * kEntrySetSectionBits + int32_t(byte * 8 + b))) return rc;
        }
    }
    return 0;
}

// The stored entry set `record` becomes the translator's set.
CVError copyInto(NBDatabase& db, const CVTranslatorEntrySet& from, int32_t record) {
    NBEntrySet set(db);
    if (CVError rc = set.Read(record, eLockUpdate)) return rc;
    CVError rc = set.Clear();
    // The set is cleared before the members go in, so a run after a failed one does not add to
    // what that one left.
    if (!rc) rc = forEachMember(from, [&](int32_t r) { return set.SetMember(r, 1); });
    if (!rc) rc = set.Write();
    // A failure after Read still holds the update lock, so it is given back here. A failed Read
    // has already returned above.
    if (rc) set.LockRec(record, eLockUpdate, 0);
    return rc;
}

// The indexes the conversion builds, loaded under their write locks.
struct Indexes {
    explicit Indexes(NBDatabase& db) : db(db) {}
    ~Indexes() { release(); }
    // Indexes locked before a failure stay in held, and the destructor releases them, so a caller
    // can return at once on an error.
    CVError lock(std::initializer_list<int> numbers) {
        for (int n : numbers) {
            auto& idx = held[n];
            idx = NBMakeIndex(db, n);
            if (!idx) return cverr::kNoMemory;
            if (CVError rc = idx->LockAndLoadIndex(eIndexWrite)) {
                // An index that could not be locked is taken out of held, or release() would
                // unlock a lock it never had.
                idx.reset();
                return rc;
            }
        }
        return 0;
    }
    void release() {
        for (auto& idx : held)
            if (idx) {
                idx->LockIndex(eIndexWrite, 0);
                idx.reset();
            }
    }
    // n must be one of the numbers given to lock(), as held[n] is used without a test.
    CVError add(int n, NBEntry& entry) {
        auto key = held[n]->NewIndexKey();
        if (!key) return cverr::kNoMemory;
        key->BuildFromEntry(*entry.Fixed(), *entry.Display());
        return held[n]->InsertItem(*key, entry.RecNum());
    }
    NBDatabase& db;
    // The position is the index number itself, so 18 places reach the highest index used, 17.
    std::unique_ptr<NBIndexMgrBase> held[18];
};

// Each entry of stored set `record` read (fixed and display parts) and
// handed to fn.
template <typename Fn>
CVError forEachStored(NBDatabase& db, int32_t record, Fn fn) {
    NBEntrySet set(db);
    if (CVError rc = set.Read(record, eLockShared)) return rc;
    NBEntry entry(&db, entryread::kFixed | entryread::kDisplay, 0);
    CVError rc = entry.Status();
    // An entry object that could not be set up starts the loop at -1: nothing is read, and the
    // set's lock is still released below.
    for (int32_t r = rc ? -1 : set.GetNext(1); r != -1 && !rc; r = set.GetNext(0)) {
        if ((rc = entry.Read(r, entryread::kFixed | entryread::kDisplay, eEntryNoLock, 0, 1)) != 0) break;
        entry.SetRecNum(r);
        rc = fn(entry);
    }
    set.LockRec(record, eLockShared, 0);
    return rc;
}

// Indexes 11, 12 and 17 are emptied before they are filled, so a run after a failed one does not
// insert its keys a second time. The write locks are taken once index 0 exists and last until the
// function returns.
CVError buildIndexes(NBDatabase& db) {
    // Indexes 11, 12 and 17 emptied, index 0 made: from here on the
    // database counts as converted.
    for (int n : {11, 12, 17}) {
        auto idx = NBMakeIndex(db, n);
        if (CVError rc = idx->DeleteIndex()) return rc;
    }
    if (CVError rc = NBMakeIndex(db, 0)->createIndex()) return rc;

    Indexes idx(db);
    if (CVError rc = idx.lock({0, 11, 12, 17})) return rc;
    CVError rc = forEachStored(db, kAllTasks, [&](NBEntry& e) -> CVError {
        const stEntryFixedInfo& f = *e.Fixed();
        // A done task goes into 12 and 17 whatever its bounds. An open one goes into 11 and 0, but
        // only when its lowerBound is zero; with a bound set it is filed in none of them.
        if (f.flags & entryflag::kDone) {
            if (CVError r = idx.add(12, e)) return r;
            return idx.add(17, e);
        }
        if (un_date_time(f.lowerBound).value != 0) return 0;
        if (CVError r = idx.add(11, e)) return r;
        return idx.add(0, e);
    });
    if (!rc) rc = forEachStored(db, kAllExpenses, [&](NBEntry& e) { return idx.add(17, e); });
    if (!rc) rc = forEachStored(db, kAllCalls, [&](NBEntry& e) { return idx.add(17, e); });
    return rc;
}

// Whether the entry's alarm is still to come.
bool alarmAhead(const stEntryFixedInfo& f, un_date_time now) {
    const un_date_time alarm = f.alarmDateTime;
    if (alarm.Minute() == un_date_time::kNoTime) return false;
    const un_date_time today(now.DatePart());
    if (un_date_time(f.lowerBound).value != 0) {
        // With bounds set only the day of the upperBound counts: one that ends today still passes,
        // whatever the alarm's minute.
        const un_date_time upper(un_date_time(f.upperBound).DatePart());
        return CVDate::DateCompare(&upper, &today) >= 0;
    }
    const un_date_time start(un_date_time(f.startDateTime).DatePart());
    const short c = CVDate::DateCompare(&start, &today);
    // The minute decides only for an entry that starts today: with now.Minute() at 600, an alarm
    // at 600 passes and one at 599 does not.
    return c > 0 || (c == 0 && alarm.Minute() >= now.Minute());
}

CVError fileAlarms(NBDatabase& db, const CVTranslatorEntrySet& alarms) {
    const un_date_time now = CVDate::CurDateTime();
    NBEntry entry(&db, entryread::kEdit, 0);
    if (CVError rc = entry.Status()) return rc;
    CVAlarmEntry filer;
    return forEachMember(alarms, [&](int32_t r) -> CVError {
        if (CVError rc = entry.Read(r, entryread::kEdit, eEntryNoLock, 0, 1)) return rc;
        if (!alarmAhead(*entry.Fixed(), now)) return 0;
        // An alarm an earlier, failed run filed is taken out first, so that
        // none is filed twice.
        if (CVError rc = filer.DeleteAlarm(&entry)) return rc;
        return filer.AddAlarm(&entry);
    });
}

// A synchronisation record for every user who has none (a user given one
// by an earlier run keeps it). The current user's own object reads and
// writes its record, so that it knows the record too.
CVError giveSynchRecords(NBDatabase& db) {
    NBSWhoNames& names = db.GetWhoCatMgr().sWhoNames;
    if (CVError rc = names.Read(eLockNone)) return rc;
    for (short member = 0; member < kWcMaxMembers; ++member) {
        if (!names.IsUser(member)) continue;
        const int32_t userRecord = names.UserRecord(member);
        NBUser& user = db.GetUser();
        const bool current = user.HasRecord() && user.RecNo() == userRecord;
        // A new object for each member, so nothing read for one user carries over to the next.
        NBDbUserInfo info(db);
        int32_t record = 0;
        if (CVError rc = CVSynchRecord::GiveRecord(db, current ? static_cast<NBDbUserInfo&>(user) : info, userRecord,
                                                   &record))
            return rc;
    }
    return 0;
}

} // namespace

CVError NBDatabase::Convert10DB(const CVTranslatorEntrySet* alarms, const CVTranslatorEntrySet* set43,
                                const CVTranslatorEntrySet* set44) {
    if (!alarms || !set43 || !set44) return cverr::kIllegalArgument;
    if (!alarms->Usable() || !set43->Usable() || !set44->Usable()) return cverr::kNoMemory;
    // Only a database whose index 0 was never built.
    unsigned char header[64];
    unsigned short got = 0;
    // A header that cannot be read is refused like one that has a body. The test stands before the
    // first write, so a refused database is unchanged.
    if (GetRecordMgr().ReadRec(kIndex0Header, header, 0, 0, eLockNone, &got, sizeof header) != 0 || got != 0)
        return cverr::kWrongState;

    CVError rc = copyInto(*this, *set43, kTextPhones);
    if (!rc) rc = copyInto(*this, *set44, kMarkedPeople);
    bool indexed = false;
    if (!rc) {
        // Set before the call, because buildIndexes can fail after it has made index 0 and the
        // cleanup must run then too.
        indexed = true;
        rc = buildIndexes(*this);
    }
    if (!rc) rc = fileAlarms(*this, *alarms);
    if (!rc) rc = giveSynchRecords(*this);
    // Only index 0 is undone. The rest may stay, as a new run clears the two sets, empties the
    // other indexes, takes out filed alarms and keeps synchronisation records. The results of the
    // cleanup are dropped, so the caller gets the code of the step that failed.
    if (rc && indexed) {
        // Index 0 made empty again (its pages freed, then its header record
        // without body), so that the conversion can run once more.
        NBMakeIndex(*this, 0)->DeleteIndex();
        GetRecordMgr().SetRecData(kIndex0Header, 0, 0);
    }
    return rc;
}
