/*
 * Keeps the who and category lists as byte bodies in memory whose parts are found through one
 * table of layouts. A list's Read fills its body from the store, checks it, and then trims the
 * current user's selection to the items in use. Personal lists and personal counters find their
 * records through the current user's record, so a user must be current before they are read. The
 * other classes hold description blocks, change counters, assignment counts, rights and item
 * cursors. Turning on a member or user group sets its bit first, then creates the records behind
 * it, and takes the bit back if that fails.
 */
#include "db/database/whocat.h"

#include <cstring>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/storage/entryset.h"
#include "db/storage/filepair.h"
#include "db/storage/recmgr.h"
#include "os/cvstring.h"

namespace {

constexpr const char* kSource = "whocat";

// Lays out one list from its capacity and membership width, in the order of
// the stored body.
constexpr stWhoCatLayout makeLayout(eWhoCatType bit, uint16_t recType, int32_t fixedRecord,
                                    uint16_t userField, uint16_t capacity, uint16_t memberBits,
                                    uint16_t specialBytes, bool userRecs, uint16_t tableType,
                                    int32_t tableRecord, uint16_t tableUserField,
                                    uint16_t selWhoOffset, uint16_t genericOffset) {
    stWhoCatLayout l{};
    l.bit = bit;
    l.recType = recType;
    l.fixedRecord = fixedRecord;
    l.userField = userField;
    l.capacity = capacity;
    l.memberBits = memberBits;
    l.inUseBytes = capacity / 8;
    l.specialBytes = specialBytes;
    l.offInUse = 2;
    l.offSpecial = uint16_t(l.offInUse + l.inUseBytes);
    l.offDesc = uint16_t(l.offSpecial + specialBytes);
    // One four-byte record number serves 16 items, rounded up: 720 items need 45 entries, or 180
    // bytes, and 48 items need 3. The sums fit 16 bits, since the largest body is 17642 bytes.
    l.offSort = uint16_t(l.offDesc + 4 * ((capacity + 15) / 16));
    l.offNames = uint16_t(l.offSort + 2 * capacity);
    l.offRows = uint16_t(l.offNames + kWcNameLen * capacity);
    // Each item has a membership row of memberBits / 8 bytes, so a shared who name with 48
    // possible groups takes 6.
    const unsigned rowsEnd = l.offRows + unsigned(capacity) * (memberBits / 8);
    // Zero marks a list without user records. It can't be mistaken for a real offset, because the
    // count stands at the start of the body.
    l.offUserRecs = userRecs ? uint16_t(rowsEnd) : 0;
    l.bodyBytes = uint16_t(rowsEnd + (userRecs ? 4 * kWcMaxMembers : 0));
    l.tableType = tableType;
    l.tableRecord = tableRecord;
    l.tableUserField = tableUserField;
    l.selWhoOffset = selWhoOffset;
    l.genericOffset = genericOffset;
    l.entrySetType = (bit & wct::kWho) ? 1030 : 1060;
    return l;
}

using namespace wct;
// A fixed record of 0 marks a personal list, whose record number is read from the user field
// instead. The last two numbers place a list's bits in a who or category selection and in the
// generic one. Who groups start at byte 8 in the first, after 64 personal names, but at 30 in the
// second, which leaves room for 240 personal categories.
constexpr stWhoCatLayout kLayouts[8] = {
    makeLayout(kPWhoNames, 2033, 0, wcuser::kPWhoNames, 64, 16, 0, false, 2015, 0,
               wcuser::kPWhoNamesTable, 0, 0),
    makeLayout(kPWhoGroups, 2034, 0, wcuser::kPWhoGroups, 16, 64, 0, false, 2016, 0,
               wcuser::kPWhoGroupsTable, 8, 30),
    makeLayout(kSWhoNames, 2035, 3, 0, 720, 48, 90, true, 2017, 7, 0, 10, 32),
    makeLayout(kSWhoGroups, 2036, 4, 0, 48, 720, 6, false, 2018, 8, 0, 100, 122),
    makeLayout(kPCatNames, 2029, 0, wcuser::kPCatNames, 240, 16, 0, false, 2011, 0,
               wcuser::kPCatNamesTable, 0, 0),
    makeLayout(kPCatGroups, 2030, 0, wcuser::kPCatGroups, 16, 240, 0, false, 2012, 0,
               wcuser::kPCatGroupsTable, 30, 30),
    makeLayout(kSCatNames, 2031, 1, 0, 720, 48, 0, false, 2013, 5, 0, 32, 32),
    makeLayout(kSCatGroups, 2032, 2, 0, 48, 720, 0, false, 2014, 6, 0, 122, 122),
};

// The stored offsets: in-use, is-user/user-group, descriptions, sort order,
// names, membership, user records, body length.
constexpr bool offsetsAre(const stWhoCatLayout& l, uint16_t special, uint16_t desc, uint16_t sort,
                          uint16_t names, uint16_t rows, uint16_t userRecs, uint16_t body) {
    return l.offInUse == 2 && (l.specialBytes == 0 || l.offSpecial == special) && l.offDesc == desc &&
           l.offSort == sort && l.offNames == names && l.offRows == rows && l.offUserRecs == userRecs &&
           l.bodyBytes == body;
}
// Stored bodies are read by these offsets, so a changed capacity or width stops the build here
// instead of misreading records. For this list: 2 + 8 gives 10, plus 4 * 4 gives 26, plus 2 * 64
// gives 154, plus 12 * 64 gives 922, plus 64 rows of 2 bytes gives 1050.
static_assert(offsetsAre(kLayouts[0], 0, 10, 26, 154, 922, 0, 1050));
static_assert(offsetsAre(kLayouts[1], 0, 4, 8, 40, 232, 0, 360));
static_assert(offsetsAre(kLayouts[2], 92, 182, 362, 1802, 10442, 14762, 17642));
static_assert(offsetsAre(kLayouts[3], 8, 14, 26, 122, 698, 0, 5018));
static_assert(offsetsAre(kLayouts[4], 0, 32, 92, 572, 3452, 0, 3932));
static_assert(offsetsAre(kLayouts[5], 0, 4, 8, 40, 232, 0, 712));
static_assert(offsetsAre(kLayouts[6], 0, 92, 272, 1712, 10352, 0, 14672));
static_assert(offsetsAre(kLayouts[7], 0, 8, 20, 116, 692, 0, 5012));

// Only a single list bit matches; a combination such as kWho gives -1.
int layoutIndex(eWhoCatType bit) {
    for (int i = 0; i < 8; ++i)
        if (kLayouts[i].bit == bit) return i;
    return -1;
}


// The database may be null, as it is for the cursors and stWhoCatAddModInfo, which have none at
// hand; the error is then only set in CVDBErrorInfo.
void traceOnly(NBDatabase* db, CVError code, int line) {
    CVDBErrorInfo().Set(code, kSource, line);
    if (db)
        if (CVErrorMgr* errors = db->GetErrorMgr()) errors->Trace(code, kSource, line, 0);
}

CVWhoCatLists* listsOf(NBDatabase& db) { return db.GetWhoCatLists(); }

} // namespace

// Stops at a zero byte, after max bytes, or when only the terminator still fits. A full 12-byte
// name needs a buffer of 13, and a buffer of 5 gets its first 4 characters. A null source gives an
// empty text.
void WcCopyText(const unsigned char* src, unsigned max, char* out, unsigned size) {
    if (!out || size == 0) return;
    unsigned n = 0;
    while (src && n < max && n + 1 < size && src[n]) {
        out[n] = static_cast<char>(src[n]);
        ++n;
    }
    out[n] = 0;
}

void WhoCatFailure(NBDatabase& db, CVError code, int line, bool report) {
    if (report)
        CVDBReport(db.GetErrorMgr(), code, kSource, line);
    else
        traceOnly(&db, code, line);
}

// The result points into the constant table and is never freed. CVWhoCatList's constructor uses it
// without a test, so a list must be made with exactly one list bit.
const stWhoCatLayout* WhoCatLayout(eWhoCatType bit) {
    int i = layoutIndex(bit);
    return i < 0 ? nullptr : &kLayouts[i];
}

// ---------------------------------------------------------------------------
// CVWhoCatList

CVWhoCatList::CVWhoCatList(NBDatabase& db, eWhoCatType bit)
    : CVGenericRecord(db, short(WhoCatLayout(bit)->recType | kRecCompressible),
                      WhoCatLayout(bit)->fixedRecord ? WhoCatLayout(bit)->fixedRecord : -1, 1),
      layout_(WhoCatLayout(bit)),
      body_(new (std::nothrow) unsigned char[WhoCatLayout(bit)->bodyBytes]()) {
    // If the allocation fails, the object exists without a body. Read then returns kNoMemory,
    // while accessors such as Count and GetName go straight to the bytes, so HasBody has to be
    // asked first.
    if (body_) SetBuffer(body_.get(), layout_->bodyBytes);
}

CVWhoCatList::~CVWhoCatList() = default;

CVWhoCatLists* CVWhoCatList::lists() const { return listsOf(db_); }

void CVWhoCatList::trace(CVError code, int line) const { traceOnly(&db_, code, line); }

void CVWhoCatList::Clear() {
    if (body_) std::memset(body_.get(), 0, layout_->bodyBytes);
}

// Guards the indexes that later code uses to reach names. With a capacity of 64, a count of 64
// passes and 65 fails, and so does an index of 64. Sort entries past the count are not examined.
CVError CVWhoCatList::Check(const stWhoCatLayout& l, const unsigned char* body) {
    const uint16_t count = nble::U16(body);
    if (count > l.capacity) return cverr::kDamaged208;
    for (unsigned p = 0; p < count; ++p)
        if (nble::U16(body + l.offSort + 2 * p) >= l.capacity) return cverr::kDamaged208;
    return 0;
}

CVError CVWhoCatList::Read(eLockModes mode) {
    if (!body_) {
        trace(cverr::kNoMemory, __LINE__);
        return cverr::kNoMemory;
    }
    // The store reads straight into the body: keep the copy in memory until
    // what was read has been checked.
    std::unique_ptr<unsigned char[]> saved(new (std::nothrow) unsigned char[layout_->bodyBytes]);
    if (!saved) {
        trace(cverr::kNoMemory, __LINE__);
        return cverr::kNoMemory;
    }
    std::memcpy(saved.get(), body_.get(), layout_->bodyBytes);
    unsigned short got = 0;
    CVError rc = CVGenericRecord::Read(mode, layout_->bodyBytes, &got);
    if (rc == 0) {
        rc = Check(*layout_, body_.get());
        if (rc) {
            trace(rc, __LINE__);
            // The store's read succeeded and took the lock, so a body that fails the check must
            // give it back, or the caller would get an error with the record still locked.
            if (mode == eLockShared || mode == eLockUpdate) Lock(mode, 0);
        }
    }
    // Reached by a failed read as well as a failed check, so after any error the list in memory is
    // as it was before the call.
    if (rc) {
        std::memcpy(body_.get(), saved.get(), layout_->bodyBytes);
        return rc;
    }
    narrowSelection();
    return 0;
}

// Drops items that are no longer in use from the current user's normal selection, in memory only.
// A selection byte of 0x0F against in-use bits 0x05 becomes 0x05. For a who list,
// FixupWhoNormalSearchBits has to follow, as the bits it works from may have changed. Without a
// current user nothing happens.
void CVWhoCatList::narrowSelection() {
    CVWhoCatLists* l = lists();
    if (!l) return;
    unsigned char* user = l->CurrentUserRecord();
    if (!user) return;
    unsigned char* part = user + (layout_->IsWho() ? wcuser::kNormalWho : wcuser::kNormalCat) +
                          layout_->selWhoOffset;
    const unsigned char* inUse = body_.get() + layout_->offInUse;
    for (unsigned i = 0; i < layout_->inUseBytes; ++i) part[i] &= inUse[i];
    if (layout_->IsWho()) l->FixupWhoNormalSearchBits();
}

uint16_t CVWhoCatList::Count() const { return nble::U16(body_.get()); }
void CVWhoCatList::SetCount(uint16_t count) { nble::Put16(body_.get(), count); }

// An index outside the capacity reads as not in use, and the setter below ignores it, so neither
// touches the bytes that follow the bits.
bool CVWhoCatList::InUse(short i) const {
    return i >= 0 && i < layout_->capacity && WcBit(at(layout_->offInUse), unsigned(i));
}
void CVWhoCatList::SetInUse(short i, bool on) {
    if (i >= 0 && i < layout_->capacity) WcSetBit(at(layout_->offInUse), unsigned(i), on);
}

// k numbers a description block, not an item. The 0 returned outside the table looks the same as
// an entry that was never set.
int32_t CVWhoCatList::DescBlock(short k) const {
    if (k < 0 || k >= layout_->DescEntries()) return 0;
    return int32_t(nble::U32(at(layout_->offDesc + 4u * unsigned(k))));
}
void CVWhoCatList::SetDescBlock(short k, int32_t record) {
    if (k >= 0 && k < layout_->DescEntries())
        nble::Put32(at(layout_->offDesc + 4u * unsigned(k)), uint32_t(record));
}

// The 0 returned for a bad position is also a valid item index, so p has to be bounded by Count()
// beforehand.
uint16_t CVWhoCatList::SortEntry(short p) const {
    if (p < 0 || p >= layout_->capacity) return 0;
    return nble::U16(at(layout_->offSort + 2u * unsigned(p)));
}
void CVWhoCatList::SetSortEntry(short p, uint16_t index) {
    if (p >= 0 && p < layout_->capacity) nble::Put16(at(layout_->offSort + 2u * unsigned(p)), index);
}

void CVWhoCatList::GetName(short i, char* out, unsigned size) const {
    const bool inList = i >= 0 && i < layout_->capacity;
    WcCopyText(inList ? NameBytes(i) : nullptr, kWcNameLen, out, size);
}

// The slot is cleared first so that a shorter name leaves no tail of the old one. A name of 12
// characters fills it without a terminator, and a null name empties it. The sort order is not
// touched, so renaming an item can leave it out of place until the order is changed too.
void CVWhoCatList::SetName(short i, const char* name) {
    if (i < 0 || i >= layout_->capacity) return;
    unsigned char* slot = at(layout_->offNames + unsigned(i) * kWcNameLen);
    std::memset(slot, 0, kWcNameLen);
    for (unsigned n = 0; name && n < unsigned(kWcNameLen) && name[n]; ++n)
        slot[n] = static_cast<unsigned char>(name[n]);
}

// Only the shared who lists have these bits. The other lists must answer false without looking,
// because their offSpecial is the start of the description table.
bool CVWhoCatList::SpecialBit(short i) const {
    if (!layout_->specialBytes || i < 0 || unsigned(i) >= layout_->specialBytes * 8u) return false;
    return WcBit(at(layout_->offSpecial), unsigned(i));
}
void CVWhoCatList::SetSpecialBit(short i, bool on) {
    if (layout_->specialBytes && i >= 0 && unsigned(i) < layout_->specialBytes * 8u)
        WcSetBit(at(layout_->offSpecial), unsigned(i), on);
}

// Shared lists have a fixed table record, 7 for the shared who names; personal ones take theirs
// from the current user's record, and 0 means no user is current.
int32_t CVWhoCatList::TableRecord() const {
    if (layout_->tableRecord) return layout_->tableRecord;
    CVWhoCatLists* l = lists();
    unsigned char* user = l ? l->CurrentUserRecord() : nullptr;
    return user ? int32_t(nble::U32(user + layout_->tableUserField)) : 0;
}

// A personal list is constructed with -1 as its record, so the real number has to be fetched here.
// Taking it from the current user's record each time makes the list follow a change of user.
CVError CVPersonalWhoCatList::ValidateRecordNumber() {
    CVWhoCatLists* l = lists();
    unsigned char* user = l ? l->CurrentUserRecord() : nullptr;
    if (!user) return cverr::kWrongState;
    recNo_ = int32_t(nble::U32(user + Layout().userField));
    return 0;
}

// ---------------------------------------------------------------------------
// NBSWhoNames

int32_t NBSWhoNames::UserRecord(short n) const {
    if (n < 0 || n >= kWcMaxMembers || !HasBody()) return 0;
    return int32_t(nble::U32(Body() + Layout().offUserRecs + 4u * unsigned(n)));
}

void NBSWhoNames::SetUserRecord(short n, int32_t record) {
    if (n >= 0 && n < kWcMaxMembers && HasBody())
        nble::Put32(Body() + Layout().offUserRecs + 4u * unsigned(n), uint32_t(record));
}

// Turning a member off clears only the bit and keeps its record number. Turning one on also has
// SetupUser create the member's records, with the bit and the number undone if that fails.
CVError NBSWhoNames::ChangeIsUserStatus(short on, short n) {
    if (!HasBody()) return cverr::kNoMemory;
    if (n < 0 || n >= kWcMaxMembers) {
        trace(cverr::kIllegalArgument, __LINE__);
        return cverr::kIllegalArgument;
    }
    if (!on) {
        SetSpecialBit(n, false);
        return 0;
    }
    // Creating a member a second time would orphan its records.
    if (IsUser(n)) return 0;
    CVWhoCatLists* l = lists();
    if (!l) {
        trace(cverr::kWrongState, __LINE__);
        return cverr::kWrongState;
    }
    const int32_t oldSlot = UserRecord(n);
    // The record number of the current user is noted before SetupUser runs, so that this user can
    // be read back at the end.
    unsigned char* user = l->CurrentUserRecord();
    const int32_t before = user ? int32_t(nble::U32(user + wcuser::kOwnRecord)) : 0;
    char name[kWcNameLen + 1];
    GetName(n, name, sizeof name);
    SetSpecialBit(n, true);
    int32_t record = 0;
    CVError rc = l->SetupUser(name, n, &record);
    if (rc) {
        SetSpecialBit(n, false);
        SetUserRecord(n, oldSlot);
        return rc;
    }
    SetUserRecord(n, record);
    // The new member's bit and number are already in place here, so an error from reading the user
    // back does not undo them.
    if (before > 0) return l->ReadUserBack(before);
    return 0;
}

// ---------------------------------------------------------------------------
// NBSWhoGroups

CVError NBSWhoGroups::undoTables(short g, int upTo, const int32_t* allocated) {
    // upTo is the number of tables already written: 0 leaves nothing to do, and 1 frees the set
    // named in the first table and puts -1 there. The undo goes as far as it can, skipping a table
    // that can't be read, and returns 0 in every case.
    static constexpr int32_t kTables[2] = {kReaderGroupsTable, kModifierGroupsTable};
    CVWhoCatLists* l = lists();
    NBBitStrRecMgr* sets = l ? l->EntrySets() : nullptr;
    CVRecNumTableRecord table(db_);
    int32_t entries[48];
    for (int t = 0; t < upTo; ++t) {
        if (allocated[t] > 0 && sets) sets->FreeRec(allocated[t]);
        unsigned short got = 0;
        if (table.Read(kTables[t], entries, kTableBytes, eLockUpdate, &got)) continue;
        if (got == kTableBytes) {
            entries[g] = -1;
            table.Write(kTables[t], entries, kTableBytes);
        } else {
            // A table of unexpected length is left unwritten, but the update lock taken by the
            // read still has to be released.
            table.Lock(eLockUpdate, 0);
        }
    }
    return 0;
}

// Handles the readers' table and then the modifiers' table, each holding one entry set number per
// shared who group. A table is read under an update lock, changed and written, and each failure
// after the read releases that lock itself.
CVError NBSWhoGroups::ChangeIsUserGroupStatus(short on, short g) {
    if (!HasBody()) return cverr::kNoMemory;
    if (g < 0 || g >= Layout().capacity) {
        trace(cverr::kIllegalArgument, __LINE__);
        return cverr::kIllegalArgument;
    }
    // Only the value 1 turns the status on; any other value turns it off, unlike
    // ChangeIsUserStatus, which takes any nonzero value as on.
    const bool want = on == 1;
    // Without this test, turning a group on twice would allocate new sets and lose the numbers of
    // the old ones.
    if (IsUserGroup(g) == want) return 0;
    CVWhoCatLists* l = lists();
    NBBitStrRecMgr* sets = l ? l->EntrySets() : nullptr;
    if (!sets) {
        trace(cverr::kWrongState, __LINE__);
        return cverr::kWrongState;
    }
    SetSpecialBit(g, want);
    static constexpr int32_t kTables[2] = {kReaderGroupsTable, kModifierGroupsTable};
    static constexpr uint16_t kSetTypes[2] = {1100, 1110};
    int32_t allocated[2] = {0, 0};
    CVRecNumTableRecord table(db_);
    for (int t = 0; t < 2; ++t) {
        int32_t entries[48];
        unsigned short got = 0;
        CVError rc = table.Read(kTables[t], entries, kTableBytes, eLockUpdate, &got);
        // A length of 0 means the table has no contents yet. Filling it with 0xFF makes all 48
        // entries -1, the mark for no set.
        if (rc == 0 && got == 0) std::memset(entries, 0xFF, sizeof entries);
        else if (rc == 0 && got != kTableBytes) {
            rc = cverr::kDamaged208;
            trace(rc, __LINE__);
            table.Lock(eLockUpdate, 0);
        }
        if (rc == 0) {
            if (want) {
                int32_t rec = -1;
                rc = sets->AllocRec(kSetTypes[t], eLockNone, &rec, 0);
                if (rc == 0) {
                    allocated[t] = rec;
                    entries[g] = rec;
                } else {
                    table.Lock(eLockUpdate, 0);
                }
            } else {
                // Entries of -1 or 0 name no set, so there is nothing to free for them.
                if (entries[g] > 0) rc = sets->FreeRec(entries[g]);
                if (rc == 0)
                    entries[g] = -1;
                else
                    table.Lock(eLockUpdate, 0);
            }
        }
        if (rc == 0) {
            rc = table.Write(kTables[t], entries, kTableBytes);
            if (rc) table.Lock(eLockUpdate, 0);
        }
        if (rc) {
            // Sets allocated so far are freed and the tables already written
            // name no set for the group again.
            if (allocated[t] > 0) {
                // undoTables covers only the tables before this one, so this table's set is freed
                // here. When the modifiers' table fails, its new set goes now and the readers' set
                // goes in the call that follows.
                sets->FreeRec(allocated[t]);
                allocated[t] = 0;
            }
            undoTables(g, t, allocated);
            SetSpecialBit(g, !want);
            return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// NBWhoCatDescBuf

NBWhoCatDescBuf::NBWhoCatDescBuf(NBDatabase& db)
    : CVGenericRecord(db, short(kRecType | kRecCompressible), -1, block_, kWcDescBlockBytes, 1) {
    std::memset(block_, 0, sizeof block_);
}

// The record number is set on each call, so one buffer can serve different description blocks in
// turn, each read replacing the last.
CVError NBWhoCatDescBuf::Read(int32_t record, eLockModes mode) {
    recNo_ = record;
    unsigned short got = 0;
    CVError rc = CVGenericRecord::Read(mode, kWcDescBlockBytes, &got);
    if (rc) ClearNative();
    return rc;
}

CVError NBWhoCatDescBuf::Write(int32_t record) {
    recNo_ = record;
    return CVGenericRecord::Write();
}

void NBWhoCatDescBuf::GetDescription(short slot, char* out, unsigned size) const {
    const bool inBlock = slot >= 0 && slot < short(kWcDescPerBlock);
    WcCopyText(inBlock ? block_ + unsigned(slot) * kWcDescSlot : nullptr, kWcDescLen, out, size);
}

// The whole slot is zeroed before the copy, so a shorter text leaves nothing of the old one; a
// text longer than kWcDescLen is cut. Slots outside the block are ignored.
void NBWhoCatDescBuf::SetDescription(short slot, const char* text) {
    if (slot < 0 || slot >= short(kWcDescPerBlock)) return;
    unsigned char* d = block_ + unsigned(slot) * kWcDescSlot;
    std::memset(d, 0, kWcDescSlot);
    for (unsigned n = 0; text && n < kWcDescLen && text[n]; ++n) d[n] = static_cast<unsigned char>(text[n]);
}

// ---------------------------------------------------------------------------
// NBWcSerialNums

NBWcSerialNums::NBWcSerialNums(NBDatabase& db) : db_(db) { std::memset(body_, 0, sizeof body_); }

uint16_t NBWcSerialNums::WriteCounter() const { return nble::U16(body_); }

CVError NBWcSerialNums::userRecord(int32_t* record) const {
    CVWhoCatLists* l = listsOf(db_);
    unsigned char* user = l ? l->CurrentUserRecord() : nullptr;
    if (!user) return cverr::kWrongState;
    *record = int32_t(nble::U32(user + wcuser::kCounters));
    return 0;
}

// The record object is built around body_ for the one call. The database's and the user's counters
// thus share this object's buffer, and reading one replaces the other.
CVError NBWcSerialNums::lock(int32_t record, eLockModes mode, int on) {
    CVMiscRecordNoSwap rec(db_, short(kRecType | kRecCompressible), record, body_, kBodyBytes, 1);
    return rec.Lock(mode, on);
}

CVError NBWcSerialNums::read(int32_t record, eLockModes mode) {
    CVMiscRecordNoSwap rec(db_, short(kRecType | kRecCompressible), record, body_, kBodyBytes, 1);
    unsigned short got = 0;
    CVError rc = rec.Read(mode, kBodyBytes, &got);
    if (rc == cverr::kDamaged212) {
        // The stored counters cannot be decoded: start them afresh.
        rc = rec.Lock(eLockUpdate, 1);
        if (rc == 0) {
            rc = rec.Create();
            if (rc) rec.Unlock();
        }
        // A caller that asked for a lock expects to hold it when the read succeeds, so it is taken
        // again after the record was created.
        if (rc == 0 && (mode == eLockShared || mode == eLockUpdate)) rc = rec.Lock(mode, 1);
    }
    if (rc) WhoCatFailure(db_, rc, __LINE__, true);
    return rc;
}

CVError NBWcSerialNums::write(int32_t record) {
    // The write counter goes up before the record is stored and wraps from 65535 to 0. A failed
    // write does not take it back here; Update does so by restoring the whole body.
    nble::Put16(body_, uint16_t(WriteCounter() + 1));
    CVMiscRecordNoSwap rec(db_, short(kRecType | kRecCompressible), record, body_, kBodyBytes, 1);
    CVError rc = rec.Write();
    if (rc) WhoCatFailure(db_, rc, __LINE__, true);
    return rc;
}

CVError NBWcSerialNums::LockDB(eLockModes mode, int on) { return lock(kDbRecord, mode, on); }
CVError NBWcSerialNums::ReadDB(eLockModes mode) { return read(kDbRecord, mode); }
CVError NBWcSerialNums::WriteDB() { return write(kDbRecord); }

// Without a current user this returns kWrongState and reports nothing, whereas ReadUser and
// WriteUser report the same case.
CVError NBWcSerialNums::LockUser(eLockModes mode, int on) {
    int32_t rec = 0;
    CVError rc = userRecord(&rec);
    return rc ? rc : lock(rec, mode, on);
}
CVError NBWcSerialNums::ReadUser(eLockModes mode) {
    int32_t rec = 0;
    CVError rc = userRecord(&rec);
    if (rc) {
        WhoCatFailure(db_, rc, __LINE__, true);
        return rc;
    }
    return read(rec, mode);
}
CVError NBWcSerialNums::WriteUser() {
    int32_t rec = 0;
    CVError rc = userRecord(&rec);
    if (rc) {
        WhoCatFailure(db_, rc, __LINE__, true);
        return rc;
    }
    return write(rec);
}

// Raises the change counter of each item selected in who or cat, first in the database's record
// and then in the manager's copy in memory. Either selection may be null and is then left out.
CVError NBWcSerialNums::Update(st_selected_who* who, st_selected_cat* cat, int force) {
    // The update lock taken here is held until the counters are written, so two workstations can't
    // both start from the same values and lose one of the changes.
    CVError rc = ReadDB(eLockUpdate);
    if (rc) return rc;
    CVWhoCatLists* l = listsOf(db_);
    // When this object is itself the manager's counters, there is no second copy to bring along.
    NBWcSerialNums* mine = (l && &l->Counters() != this) ? &l->Counters() : nullptr;
    // The counters as read: what a failed write puts back, and what tells
    // which of the manager's counters were level with the database's.
    unsigned char read[kBodyBytes];
    std::memcpy(read, body_, sizeof read);
    struct Part {
        const unsigned char* sel;
        unsigned bytes;
        unsigned offset;
    };
    // With a null who or cat, sizeof is still valid, because its operand is never evaluated; only
    // the selection pointer has to be guarded.
    const Part parts[] = {{who ? who->sNames : nullptr, sizeof who->sNames, kOffWho},
                          {who ? who->sGroups : nullptr, sizeof who->sGroups, kOffWhoGroups},
                          {cat ? cat->sNames : nullptr, sizeof cat->sNames, kOffCat},
                          {cat ? cat->sGroups : nullptr, sizeof cat->sGroups, kOffCatGroups}};
    bool any = false;
    for (const Part& p : parts) {
        if (!p.sel) continue;
        for (unsigned m = 0; m < p.bytes * 8; ++m) {
            if (!WcBit(p.sel, m)) continue;
            // Each counter is one byte and wraps from 255 to 0. That does no harm here, since
            // counters are compared only for being equal.
            body_[p.offset + m] = static_cast<unsigned char>(read[p.offset + m] + 1);
            any = true;
        }
    }
    // With force set the record is written even when no item is selected, which still raises its
    // write counter.
    if (any || force) {
        rc = WriteDB();
        if (rc) {
            // Nothing was counted: neither copy in memory may run ahead of
            // the database's, or another workstation's change of the same
            // counter would look like this one and its reload be skipped.
            std::memcpy(body_, read, sizeof read);
            LockDB(eLockUpdate, 0);
            return rc;
        }
    } else {
        LockDB(eLockUpdate, 0);
    }
    // Stored: the manager's copy follows where it was level.
    bool memberCopy = false;
    for (const Part& p : parts) {
        if (!p.sel || !mine) continue;
        for (unsigned m = 0; m < p.bytes * 8; ++m) {
            // Suppose the database had 7. A manager's counter of 7 follows to 8, but one of 5
            // stays at 5: an earlier change has not been taken in yet, and moving the counter
            // would hide that.
            if (!WcBit(p.sel, m) || mine->body_[p.offset + m] != read[p.offset + m]) continue;
            mine->body_[p.offset + m] = body_[p.offset + m];
            memberCopy = true;
        }
    }
    if (memberCopy) {
        rc = LockUser(eLockUpdate, 1);
        if (rc == 0) {
            rc = WriteUser();
            if (rc) LockUser(eLockUpdate, 0);
        } else {
            WhoCatFailure(db_, rc, __LINE__, false);
        }
    }
    return rc;
}

// ---------------------------------------------------------------------------
// NBStdAssignment

NBStdAssignment::NBStdAssignment(NBDatabase& db)
    : CVGenericRecord(db, short(kRecType | kRecCompressible), kRecord, body_, kBodyBytes, 1) {
    std::memset(body_, 0, sizeof body_);
}

// A wait other than 1 sets a lock mode on the file for this one read. It is cleared before the
// result is examined, so a failed read does not leave it on for later ones.
CVError NBStdAssignment::Read(eLockModes mode, unsigned wait) {
    NBFixedLenFileMgr& file = db_.GetRecordMgr().SlotFile();
    if (wait != 1) file.SetLockMode(wait);
    unsigned short got = 0;
    CVError rc = CVGenericRecord::Read(mode, kBodyBytes, &got);
    if (wait != 1) file.ClearLockMode();
    if (rc) WhoCatFailure(db_, rc, __LINE__, true);
    return rc;
}

// The index is not checked; it has to lie within the group of counters that starts at offset.
uint16_t NBStdAssignment::Counter(unsigned offset, short i) const {
    return nble::U16(body_ + offset + 2u * unsigned(i));
}

void NBStdAssignment::updateBytes(const unsigned char* before, const unsigned char* after,
                                  unsigned bytes, unsigned offset) {
    // Only the bits that differ between the two bytes move a counter; the
    // changed bits are walked one by one off the XOR of the bytes.
    for (unsigned b = 0; b < bytes; ++b) {
        // With 0x06 before and 0x0C after, the XOR is 0x0A: bit 1 was cleared and its counter goes
        // down, bit 3 was set and its counter goes up, and bit 2 is in both and stays as it is.
        unsigned changed = unsigned(before[b] ^ after[b]) & 0xFFu;
        while (changed != 0) {
            const unsigned k = unsigned(__builtin_ctz(changed));
            changed &= changed - 1;
            unsigned char* c = body_ + offset + 2u * (b * 8 + k);
            const unsigned v = nble::U16(c);
            if ((unsigned(after[b]) >> k) & 1u)
                nble::Put16(c, uint16_t(v + 1));
            else if (v > 0)
                nble::Put16(c, uint16_t(v - 1));
        }
    }
}

// Both selections are needed, and a null one means no change. An added entry is counted by passing
// an empty selection as before, a removed one by passing it as after. Only the counters in memory
// move.
void NBStdAssignment::UpdateWhoBytes(const st_selected_who* before, const st_selected_who* after) {
    if (!before || !after) return;
    updateBytes(before->sNames, after->sNames, sizeof before->sNames, kOffWho);
    updateBytes(before->sGroups, after->sGroups, sizeof before->sGroups, kOffWhoGroups);
}

void NBStdAssignment::UpdateCatBytes(const st_selected_cat* before, const st_selected_cat* after) {
    if (!before || !after) return;
    updateBytes(before->sNames, after->sNames, sizeof before->sNames, kOffCat);
    updateBytes(before->sGroups, after->sGroups, sizeof before->sGroups, kOffCatGroups);
}

// ---------------------------------------------------------------------------
// CatAddModRights

CatAddModRights::CatAddModRights(NBDatabase& db)
    : rec_(db, short(kRecType), kRecord, bits_, kWcMemberBytes, 1), db_(db) {
    std::memset(bits_, 0, sizeof bits_);
}

CVError CatAddModRights::Read(eLockModes mode) {
    unsigned short got = 0;
    return rec_.Read(mode, kWcMemberBytes, &got);
}

CVError CatAddModRights::Write() { return rec_.Write(); }

bool CatAddModRights::HasRights(short member) const {
    if (member < 0 || member >= kWcMaxMembers) {
        traceOnly(&db_, cverr::kWrongState, __LINE__);
        return false;
    }
    // These fixed answers come before the stored bits: member 0 has the rights, member 1 does not,
    // and the creator has them whatever the bit says.
    if (member == 0) return true;
    if (member == 1) return false;
    CVWhoCatLists* l = listsOf(db_);
    if (l && l->CreatorMember() == member) return true;
    return WcBit(bits_, unsigned(member));
}

void CatAddModRights::SetRights(short member, int on) {
    if (member < 0 || member >= kWcMaxMembers) {
        traceOnly(&db_, cverr::kWrongState, __LINE__);
        return;
    }
    // For members 0 and 1 and the creator the bit is stored too, but HasRights does not let it
    // decide.
    WcSetBit(bits_, unsigned(member), on != 0);
}

// ---------------------------------------------------------------------------
// stWhoCatAddModInfo

void stWhoCatAddModInfo::check(int line) const {
    // A user has to be a shared who item that is not a group. A contradiction is only traced and
    // the flags keep their values, so IsWho(1) should come before IsUser(1) when who is still 0.
    if (user && (!who || personal || group)) traceOnly(nullptr, cverr::kWrongState, line);
}
void stWhoCatAddModInfo::IsPersonal(int on) {
    personal = static_cast<int16_t>(on != 0);
    check(__LINE__);
}
void stWhoCatAddModInfo::IsUser(int on) {
    user = static_cast<int16_t>(on != 0);
    check(__LINE__);
}
void stWhoCatAddModInfo::IsWho(int on) {
    who = static_cast<int16_t>(on != 0);
    check(__LINE__);
}

// ---------------------------------------------------------------------------
// Item cursors

bool CVWhoCatItem::accept(unsigned short type, unsigned short accepted) {
    // The type is stored before it is tested, so a rejected type is traced but still kept, and the
    // SetType methods return it.
    type_ = type;
    if (!wct::IsSingle(type) || !(type & accepted)) {
        traceOnly(nullptr, cverr::kWrongState, __LINE__);
        return false;
    }
    return true;
}

unsigned short CVWhoCatItem::SetType(unsigned short type) {
    accept(type, wct::kAll);
    return type_;
}

unsigned short CVWhoIteratorItem::SetType(unsigned short type) {
    accept(type, wct::kWho);
    return type_;
}

unsigned short CVCatIteratorItem::SetType(unsigned short type) {
    accept(type, wct::kCat);
    return type_;
}

// The caller owns the new cursor and has to expect null when memory runs out.
CVWhoCatIteratorItem* CVWhoIteratorItem::NewIterator() const { return new (std::nothrow) CVWhoIteratorItem; }
CVWhoCatIteratorItem* CVCatIteratorItem::NewIterator() const { return new (std::nothrow) CVCatIteratorItem; }

// Makes the two ends of the order: an empty name below the real ones, or twelve 0xFF bytes that
// IsMaxName recognizes.
void CVWhoCatIteratorItem::setExtreme(unsigned short type, bool max) {
    type_ = type;
    index_ = max ? 48 : 0;
    std::memset(name_, max ? 0xFF : 0, kWcNameLen);
    name_[kWcNameLen] = 0;
}

bool CVWhoCatIteratorItem::IsMaxName() const {
    for (int i = 0; i < kWcNameLen; ++i)
        if (static_cast<unsigned char>(name_[i]) != 0xFF) return false;
    return true;
}

// Compares the plain bytes, without the special place that compare gives the maximum name; a null
// name counts as empty.
short CVWhoCatIteratorItem::CompareName(const char* name) const {
    return Ansinicmp(name_, name ? name : "", kWcNameLen);
}

void CVWhoCatIteratorItem::GetName(char* out, short size) const {
    if (size <= 0) return;
    // The maximum name has no readable text, so it is shown as "None".
    const char* src = IsMaxName() ? "None" : name_;
    WcCopyText(reinterpret_cast<const unsigned char*>(src), kWcNameLen, out, unsigned(size));
}

void CVWhoCatIteratorItem::SetName(const char* name) {
    std::memset(name_, 0, sizeof name_);
    for (int n = 0; name && n < kWcNameLen && name[n]; ++n) name_[n] = name[n];
}

int CVWhoCatIteratorItem::compare(const CVWhoCatIteratorItem& o) const {
    // The maximum name stands above every real name whatever its letters.
    const bool maxA = IsMaxName(), maxB = o.IsMaxName();
    int c = maxA != maxB ? (maxA ? 1 : -1) : (maxA ? 0 : Ansinicmp(name_, o.name_, kWcNameLen + 1));
    if (c) return c;
    // Equal names are ordered by type bit, which keeps items of the same name from different lists
    // apart. The index takes no part, so two items with the same name and type compare as equal.
    return type_ < o.type_ ? -1 : (type_ > o.type_ ? 1 : 0);
}

// ---------------------------------------------------------------------------
// CVWhoCatLists

CVWhoCatLists::CVWhoCatLists(NBDatabase& db)
    : pCatGroups(db), pCatNames(db), pWhoGroups(db), pWhoNames(db), sCatGroups(db), sCatNames(db),
      sWhoGroups(db), sWhoNames(db), counters_(db), db_(db) {}

CVWhoCatLists::~CVWhoCatLists() = default;

// Accepts exactly one list bit; a combination gives null. The lists are members of the manager, so
// the pointer must not be freed.
CVWhoCatList* CVWhoCatLists::List(unsigned short typeBit) {
    switch (typeBit) {
    case kPWhoNames: return &pWhoNames;
    case kPWhoGroups: return &pWhoGroups;
    case kSWhoNames: return &sWhoNames;
    case kSWhoGroups: return &sWhoGroups;
    case kPCatNames: return &pCatNames;
    case kPCatGroups: return &pCatGroups;
    case kSCatNames: return &sCatNames;
    case kSCatGroups: return &sCatGroups;
    default: return nullptr;
    }
}

// Creating a member's records is left to member_. Until one is set the call fails with
// kWrongState, which makes ChangeIsUserStatus take its bit back.
CVError CVWhoCatLists::SetupUser(const char* name, short member, int32_t* record) {
    if (member_) return member_->SetupUser(name, member, record);
    traceOnly(&db_, cverr::kWrongState, __LINE__);
    return cverr::kWrongState;
}

// Asked of the master info on each call instead of being kept, so HasRights goes by the creator as
// it stands at that moment.
short CVWhoCatLists::CreatorMember() const { return static_cast<short>(db_.MasterInfo().Creator()); }

NBBitStrRecMgr* CVWhoCatLists::EntrySets() const { return &db_.GetBitStrRecMgr(); }
