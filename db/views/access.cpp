/*
 * Works out which entries a member gets to see, as one bit per entry held in the access manager,
 * itself an entry set. BuildAccess drives it: it builds the set of one filter (who or category),
 * intersects it with the stored set of the other, then narrows by keyword, call status, expense
 * type, reading rights and query by example. The set of each filter is kept in a record of its
 * own, so a change of one filter need not recompute the other. While temporaryFilter is on,
 * results are not stored. A build that fails leaves the manager empty.
 */
#include "db/views/access.h"

#include <cstring>
#include <new>
#include <vector>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/database/user.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entrysets.h"
#include "db/storage/lebytes.h"
#include "db/storage/miscrecs.h"
#include "db/views/qbesearch.h"
#include "os/cvfeedback.h"

namespace {

constexpr const char* kSource = "access";
// Bytes of a selection in the generic form. Who and category filters are both brought to this
// size, so that one set of combining routines serves both.
constexpr unsigned kSelection = 128; // st_generic_selected
constexpr short kGuest = 1;
constexpr short kListCategories = 1;
constexpr short kListWho = 2;

// The member's stored sets (user record fields).
constexpr unsigned kNormalWhoSetField = entrysets::kSavedSetField;      // normal-view who set
constexpr unsigned kNormalCatSetField = entrysets::kSavedSetField2;     // normal-view category set
constexpr unsigned kHasCategoryField = entrysets::kPersonalCategoriesField;

// The readable sets: per member, per shared who group.
constexpr int32_t kMemberReadersTable = 9;
// Both numbers name table records that buildAccess reads: element k of the table is the record of
// the entries that member or group k may read.
constexpr int32_t kGroupReadersTable = 10;

// Whole counter bodies are copied between the two with memcpy, here and in UpdateNormalViewAccess,
// so their sizes must agree.
static_assert(NBDatabase::ViewCounters::kBytes == NBWcSerialNums::kBodyBytes);

// Bits count from the low end of each byte: k = 10 is bit 2 of byte 1. The caller keeps k inside
// the buffer.
bool bitOf(const unsigned char* bits, unsigned k) { return (bits[k / 8] >> (k % 8)) & 1; }

bool anyBit(const unsigned char* bits, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i)
        if (bits[i]) return true;
    return false;
}

// The order matters: names at 0 and 2, each followed by its groups. allOfWho and widenByGroups
// find the name lists by these positions.
const eWhoCatType kWhoLists[4] = {wct::kPWhoNames, wct::kPWhoGroups, wct::kSWhoNames, wct::kSWhoGroups};
const eWhoCatType kCatLists[4] = {wct::kPCatNames, wct::kPCatGroups, wct::kSCatNames, wct::kSCatGroups};

// The who filter in the category shape: who names into the first 8 of the
// 30 name bytes, the other parts into their places.
void whoToGeneric(unsigned char* to, const unsigned char* from) {
    // The who parts do not fill the generic form, so the rest must be zero, or stray bits would
    // count as selected items.
    std::memset(to, 0, kSelection);
    for (eWhoCatType t : kWhoLists) {
        const stWhoCatLayout* l = WhoCatLayout(t);
        std::memcpy(to + l->genericOffset, from + l->selWhoOffset, l->inUseBytes);
    }
}

// The match modes and the combination of a filter into the generic form.
template <class Filter>
void copyModes(ST_GENERIC_ACCESS_INFO& g, const Filter& f) {
    // The kind is not copied: the caller sets it, as it may differ from the filter's own.
    g.firstMode = f.firstMode;
    g.secondMode = f.secondMode;
    g.combination = f.combination;
}

// The shared counters of one list: where they lie in the change-counter
// record and how many there are.
struct CounterPart {
    // One byte per item: the counter of item i of the list lies at offset + i in the record's
    // body.
    eWhoCatType list;
    unsigned offset;
    unsigned count;
};
// The who lists come first and the category lists after them, since recordCounters picks its half
// by position: 0 and 1, or 2 and 3.
constexpr CounterPart kCounterParts[4] = {
    {wct::kSWhoNames, NBWcSerialNums::kOffWho, 720},
    {wct::kSWhoGroups, NBWcSerialNums::kOffWhoGroups, 48},
    {wct::kSCatNames, NBWcSerialNums::kOffCat, 720},
    {wct::kSCatGroups, NBWcSerialNums::kOffCatGroups, 48},
};

} // namespace

// Nothing is thrown when memory runs short. The object then keeps its unfinished status, and the
// build methods answer kWrongState.
NBAccessMgr::NBAccessMgr(NBDatabase* db)
    : NBEntrySet(db ? &db->GetBitStrRecMgr() : nullptr), keyPhrase_(db), db_(db) {
    qbe_.reset(new (std::nothrow) stQBE_Search);
    if (!qbe_ || !Constructed()) return; // the status stays -1
    std::memset(qbe_.get(), 0, sizeof(stQBE_Search));
    construction_ = 0;
}

// The two selection records were allocated by storeSet for this manager and go with it; -1 means
// none was made. The normal-view sets belong to the member's record and stay.
NBAccessMgr::~NBAccessMgr() {
    if (db_) {
        NBBitStrRecMgr& sets = db_->GetBitStrRecMgr();
        if (whoSelectionRec_ != -1) sets.FreeRec(whoSelectionRec_);
        if (catSelectionRec_ != -1) sets.FreeRec(catSelectionRec_);
    }
}

void NBAccessMgr::report(CVError code, int line) {
    CVDBReport(db_ ? db_->GetErrorMgr() : nullptr, code, kSource, line);
}

// ---------------------------------------------------------------------------
// Narrowing to one item

namespace {

// Sets the item's bit in a selection of its kind (who: st_selected_who,
// categories: st_selected_cat). An index outside its list sets nothing.
void selectItem(unsigned char* selection, unsigned size, const CVWhoCatItem& item, bool who) {
    // Index 10 sets bit 2 of the second byte of its list's part. The kind is checked as well as
    // the range, because a category item written into a who selection would land on some unrelated
    // who item.
    const stWhoCatLayout* layout = WhoCatLayout(static_cast<eWhoCatType>(item.Type()));
    if (!layout || layout->IsWho() != who || item.Index() < 0 || item.Index() >= layout->capacity) return;
    const unsigned at = layout->selWhoOffset + static_cast<unsigned>(item.Index()) / 8;
    if (at >= size) return;
    selection[at] |= static_cast<unsigned char>(1u << (item.Index() % 8));
}

} // namespace

namespace {

// A filter of either kind narrowed to one item: its kind, mode 0 (any of),
// combination 11, both selections cleared but for the item's bit.
template <class Filter>
void narrowTo(Filter& filter, int16_t kind, const CVWhoCatItem& item, bool who) {
    // An item that selectItem turns down leaves the selection empty. A who filter then admits no
    // entry, while an empty category filter admits the entries without a category (see
    // BuildCatAccess).
    std::memset(&filter, 0, sizeof filter);
    filter.kind = kind;
    filter.firstMode = 0;
    filter.combination = 11;
    selectItem(filter.first, sizeof filter.first, item, who);
}

} // namespace

void NBAccessMgr::SetAssigneeTo(const CVWhoCatItem& item) { narrowTo(who_, 3, item, true); }

void NBAccessMgr::SetCatTo(const CVWhoCatItem& item) { narrowTo(cat_, 1, item, false); }

// Shows one item without disturbing the member's stored sets: temporaryFilter keeps the results
// out of the records until a BuildAccess that runs to its end turns it off again. List types below
// 16 are who lists, the others category lists.
void NBAccessMgr::SetWCTo(const CVWhoCatItem& item) {
    temporaryFilter = 1;
    if (item.Type() < 16)
        SetAssigneeTo(item);
    else
        SetCatTo(item);
}

// ---------------------------------------------------------------------------
// Expense types

void NBAccessMgr::AddToExpenseType(short e) {
    // The work is done unsigned because bit 15 is the sign of the 16-bit mask: adding type 15 to
    // an empty mask gives 0x8000, kept as -32768. Numbers outside 0 to 15 change nothing.
    if (e >= 0 && e < 16) expenseTypeMask = static_cast<int16_t>(uint16_t(expenseTypeMask) | (1u << e));
}

// From a mask of -1, all sixteen types, taking out type 3 leaves 0xFFF7, kept as -9.
void NBAccessMgr::RemoveFromExpenseType(short e) {
    if (e >= 0 && e < 16) expenseTypeMask = static_cast<int16_t>(uint16_t(expenseTypeMask) & ~(1u << e));
}

short NBAccessMgr::IsExpenseTypeSet(short e) const {
    return e >= 0 && e < 16 && ((uint16_t(expenseTypeMask) >> e) & 1) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The member and the stored sets

bool NBAccessMgr::restricted() const {
    // Without a user record there is no restriction, and storedWhoSet then answers with every
    // entry.
    const NBUser& user = db_->GetUser();
    return user.HasRecord() && (user.Flags() & NBDbUserInfo::kFlagOwnWhoSearch);
}

// A member without a record and a field that names no set both give -1, which readStored takes as
// every entry and andStored as no narrowing.
int32_t NBAccessMgr::userSet(unsigned field) const {
    const NBUser& user = db_->GetUser();
    if (!user.HasRecord()) return -1;
    const int32_t rec = user.Field32(field);
    return NBIsSetRecord(rec) ? rec : -1;
}

// The phrase counts only when its result set has a record number other than 0. Until then the
// keyword narrows nothing.
bool NBAccessMgr::keywordSet() const {
    const NBEntrySet* result = keyPhrase_.ResultSet();
    return result && result->OwnRecord() != 0;
}

// The selection's set holds only while the filter is not the normal view and a selection has been
// stored. Before the first stored selection the normal-view set stands in for it.
int32_t NBAccessMgr::storedCatSet() const {
    if (cat_.kind == 2 || catSelectionRec_ == -1) return userSet(kNormalCatSetField);
    return catSelectionRec_;
}

// Unlike categories, the who normal view has a set only for a restricted member. For the others it
// limits nothing, and -1 says so.
int32_t NBAccessMgr::storedWhoSet() const {
    if (who_.kind != 4 && whoSelectionRec_ != -1) return whoSelectionRec_;
    if (restricted()) return userSet(kNormalWhoSetField);
    return -1; // every entry
}

// Gives the starting set of a build, so a missing record must mean every entry: a cleared set
// would stay empty through all the intersections that follow.
CVError NBAccessMgr::readStored(NBEntrySet* target, int32_t record) {
    if (record <= 0) return target->SetAll();
    CVError rc = target->ReadAll(record, 0);
    if (rc) report(rc, __LINE__);
    return rc;
}

// Keeps the same rule as readStored: no record, no limit. The contents of work are lost when there
// is a record.
CVError NBAccessMgr::andStored(NBEntrySet* target, NBEntrySet* work, int32_t record) {
    if (record <= 0) return 0;
    CVError rc = work->ReadAll(record, 0);
    if (rc) {
        report(rc, __LINE__);
        return rc;
    }
    return target->Combine(*work, eCombineAnd);
}

// Writes a result to its record, making the record first when there is none and allocate permits
// it. The caller's number changes only after the first write has succeeded, so it never names a
// half-made record.
CVError NBAccessMgr::storeSet(NBEntrySet* result, int32_t* record, uint16_t type, bool allocate) {
    NBBitStrRecMgr& sets = db_->GetBitStrRecMgr();
    if (*record == -1) {
        if (!allocate) return 0;
        int32_t made = -1;
        CVError rc = result->AllocRec(type, eLockUpdate, &made, 0);
        if (rc) return rc;
        // The new record is still locked from its allocation. When the write fails the lock is
        // dropped before the record is freed.
        if ((rc = result->Write(made)) != 0) {
            sets.LockRec(made, eLockUpdate, 0);
            sets.FreeRec(made);
            return rc;
        }
        *record = made;
        return 0;
    }
    // Another workstation may hold the set: a set that cannot be locked is
    // not written, and the result stands all the same.
    if (sets.LockRec(*record, eLockUpdate, 1) != 0) return 0;
    CVError rc = result->Write(*record);
    // A failed write may or may not have given up the lock, so it is released only if still held.
    if (rc && sets.HowLockedRec(*record) >= eLockUpdate) sets.LockRec(*record, eLockUpdate, 0);
    return rc;
}

// Called after a normal-view set was rebuilt: the shared counters of its half are noted, so that
// UpdateNormalViewAccess does not merge the same items again. If the counters cannot be read the
// old ones stay, and the cost is a repeated union.
void NBAccessMgr::recordCounters(bool who) {
    NBWcSerialNums counters(*db_);
    if (counters.ReadDB(eLockNone) != 0) return;
    NBDatabase::ViewCounters& vc = db_->GetViewCounters();
    const short member = db_->GetUser().Member();
    if (vc.member != member) {
        // Counters of another member (or none yet) say nothing of this one's
        // sets: start from this member's own copy.
        NBWcSerialNums mine(*db_);
        if (mine.ReadUser(eLockNone) == 0) std::memcpy(vc.recorded, mine.Body(), sizeof vc.recorded);
        vc.member = member;
        // Drops the remembered write counter, since it was taken for another member and could make
        // UpdateNormalViewAccess return early.
        vc.overall = -1;
    }
    // Who takes parts 0 and 1, categories 2 and 3. The other half must keep its old counts because
    // its set was not rebuilt.
    for (int p = who ? 0 : 2, end = p + 2; p < end; ++p)
        std::memcpy(vc.recorded + kCounterParts[p].offset, counters.Body() + kCounterParts[p].offset,
                    kCounterParts[p].count);
}

// ---------------------------------------------------------------------------
// Combining item sets

void NBAccessMgr::listParts(short list, Part parts[4]) {
    // The parts keep the order of the type array. Without a user record the personal lists get
    // table 0, which goes unnoticed as long as nothing is selected in them: buildAccess returns
    // before it looks at the table.
    const eWhoCatType* types = list == kListWho ? kWhoLists : kCatLists;
    const unsigned char* user = db_->GetUser().HasRecord() ? db_->GetUser().Body() : nullptr;
    for (int i = 0; i < 4; ++i) {
        const stWhoCatLayout* l = WhoCatLayout(types[i]);
        parts[i].offset = l->genericOffset;
        parts[i].length = l->inUseBytes;
        parts[i].type = types[i];
        // The member's own lists name their tables in the user record.
        parts[i].table = l->tableRecord ? l->tableRecord
                                        : (user ? static_cast<int32_t>(nble::U32(user + l->tableUserField)) : 0);
    }
}

// Folds the set of each selected item into result with op. Bit k of the selection goes with number
// k of the table. The caller must have prepared result: cleared for a union, full for an
// intersection. The contents of work are lost.
CVError NBAccessMgr::buildAccess(int32_t table, short op, NBEntrySet* result, NBEntrySet* work,
                                 const unsigned char* selection, short length) {
    // With nothing selected the result stays as it is and the table is not read, so a part without
    // items has no effect under any op.
    if (length <= 0 || !anyBit(selection, unsigned(length))) return 0;
    // 8 record numbers per selection byte.
    std::unique_ptr<int32_t[]> numbers(new (std::nothrow) int32_t[size_t(length) * 8]());
    if (!numbers) {
        report(cverr::kNoMemory, __LINE__);
        return cverr::kNoMemory;
    }
    // Set beforehand so that a table number that names no set record fails without a read.
    CVError rc = cverr::kDamaged208;
    if (NBIsSetRecord(table)) {
        CVRecNumTableRecord rec(*db_);
        unsigned short got = 0;
        // 8 numbers of 4 bytes for each selection byte: 90 bytes ask for 2880. The count is 16
        // bits wide, so length must stay below 2048. Numbers that the read does not fill stay 0.
        rc = rec.Read(table, numbers.get(), static_cast<unsigned short>(length * 32), eLockNone, &got);
    }
    if (rc) {
        report(rc, __LINE__);
        return rc;
    }
    for (unsigned k = 0; k < unsigned(length) * 8; ++k) {
        if (!bitOf(selection, k)) continue;
        const int32_t set = numbers[k];
        // An item whose set was never made names no entries.
        if (NBNoSetRecord(set) || set < 0) {
            // Cleared and then combined rather than skipped: in an intersection an item without
            // entries must empty the result, while in a union or a subtraction it changes nothing.
            rc = work->Clear();
        } else if (!NBIsSetRecord(set)) {
            rc = cverr::kDamaged208;
        } else {
            rc = work->ReadAll(set, 0);
        }
        if (!rc) rc = result->Combine(*work, op);
        if (rc) {
            report(rc, __LINE__);
            return rc;
        }
    }
    return 0;
}

// Runs the four parts through the same op into the same result, so which list an item comes from
// makes no difference to the combination. The first error ends it with result partly folded.
CVError NBAccessMgr::fold(NBEntrySet* result, NBEntrySet* work, const Part parts[4],
                          const unsigned char* selection, short op) {
    for (int i = 0; i < 4; ++i) {
        CVError rc = buildAccess(parts[i].table, op, result, work, selection + parts[i].offset,
                                 static_cast<short>(parts[i].length));
        if (rc) return rc;
    }
    return 0;
}

// Computes a filter in the order buildWhoCatAccess1 has arranged. Mode 0 is any of (a union from
// empty), 1 all of (an intersection from full), 2 none of (the union, inverted). Where possible
// the second selection is folded straight onto the first result; with keepFirst the two are
// computed apart and then combined. An empty selection gives no entry under mode 0 and every entry
// under modes 1 and 2.
CVError NBAccessMgr::buildWhoCatAccess2(short list, NBEntrySet* result, NBEntrySet* work,
                                        const unsigned char* first, short firstMode, short combination,
                                        const unsigned char* second, short secondMode, int keepFirst) {
    Part parts[4];
    listParts(list, parts);
    CVError rc = firstMode == 1 ? result->SetAll() : result->Clear();
    if (!rc) rc = fold(result, work, parts, first, firstMode == 1 ? eCombineAnd : eCombineOr);
    if (rc) return rc;
    bool invert = firstMode == 2;
    // Combination 2 takes something away. Without keepFirst the selection to be taken away has
    // been swapped into first place, so its result is inverted and the other one is folded onto
    // it.
    if (combination == 2 && !keepFirst) invert = !invert;
    if (invert && (rc = result->Invert()) != 0) return rc;
    // Combination 11 means that there is only the first selection.
    if (combination == 11) return 0;

    std::unique_ptr<NBEntrySet> stored;
    if (keepFirst) {
        // The first result waits aside while the second is computed.
        stored.reset(new (std::nothrow) NBEntrySet(*result));
        if (!stored || !stored->Constructed()) return cverr::kNoMemory;
        rc = secondMode == 1 ? result->SetAll() : result->Clear();
        if (rc) return rc;
    } else if (secondMode == 2) {
        // None of the second, folded straight on, takes each of its items out of the result in
        // turn.
        secondMode = eCombineAndNot;
    }
    // The mode itself serves as the operation: 0 must stay the value of eCombineOr and 1 that of
    // eCombineAnd.
    short op = secondMode;
    // Computed apart, none of is first collected as a union and inverted further down.
    if (secondMode == 2 && keepFirst) op = eCombineOr;
    if ((rc = fold(result, work, parts, second, op)) != 0) return rc;
    if (keepFirst) {
        // Either reason calls for a single inversion. They do not meet here: buildWhoCatAccess1
        // turns combination 2 with second mode 2 into an intersection beforehand.
        if (secondMode == 2 || combination == 2) {
            if ((rc = result->Invert()) != 0) return rc;
            if (combination == 2) combination = 1;
        }
        rc = result->Combine(*stored, combination == 0 ? eCombineOr : eCombineAnd);
    }
    return rc;
}

// Finds the entries that carry every selected who item, where a name is also met through one of
// its groups. With name 3, a member of group 2, and group 5 selected, the result is (name 3 or
// group 2) and group 5. A plain intersection over the bits would miss entries given to group 2
// alone.
CVError NBAccessMgr::allOfWho(NBEntrySet* result, NBEntrySet* work, const unsigned char* selection) {
    Part parts[4];
    listParts(kListWho, parts);
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    std::unique_ptr<NBEntrySet> names(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    std::unique_ptr<NBEntrySet> anyOf(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    // Starts full, so that a selection without names leaves the groups alone to decide.
    CVError rc = names && anyOf && names->Constructed() && anyOf->Constructed() ? names->SetAll()
                                                                                : CVError(cverr::kNoMemory);
    // Every selected name, directly or through one of its groups.
    for (int part : {0, 2}) {
        for (unsigned k = 0; !rc && k < unsigned(parts[part].length) * 8; ++k) {
            if (!bitOf(selection + parts[part].offset, k)) continue;
            st_generic_selected groups{};
            rc = mgr.GetNameGroupBits(parts[part].type, static_cast<short>(k), &groups, 0);
            if (rc) break;
            unsigned char one[kSelection] = {};
            std::memcpy(one, &groups, kSelection);
            // Only the name's groups and the name itself take part.
            std::memset(one + parts[0].offset, 0, 30);
            std::memset(one + parts[2].offset, 0, 90);
            one[parts[part].offset + k / 8] |= static_cast<unsigned char>(1u << (k % 8));
            // Any of, with nothing second: the last selection is passed but not used under
            // combination 11.
            rc = buildWhoCatAccess2(kListWho, anyOf.get(), work, one, 0, 11, one, 0, 0);
            if (!rc) rc = names->Combine(*anyOf, eCombineAnd);
        }
    }
    if (!rc) {
        // Then every selected group.
        unsigned char groupsOnly[kSelection];
        std::memcpy(groupsOnly, selection, kSelection);
        std::memset(groupsOnly + parts[0].offset, 0, 30);
        std::memset(groupsOnly + parts[2].offset, 0, 90);
        // All of. With no group selected this gives every entry, and the names' result comes
        // through unchanged.
        rc = buildWhoCatAccess2(kListWho, result, work, groupsOnly, 1, 11, groupsOnly, 0, 0);
        if (!rc) rc = result->Combine(*names, eCombineAnd);
    }
    // A partial intersection would hold too many entries, so nothing is left after a failure.
    if (rc) result->Clear();
    return rc;
}

// Adds the groups of each selected name to the selection, so that any of a name also finds the
// entries given to its groups. Personal names bring personal groups, shared names shared ones. The
// work is done on a copy, and after an error the caller's selection is as it was.
CVError NBAccessMgr::widenByGroups(unsigned char* selection) {
    Part parts[4];
    listParts(kListWho, parts);
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    unsigned char widened[kSelection];
    std::memcpy(widened, selection, kSelection);
    for (int part : {0, 2}) {
        const Part& groupPart = parts[part + 1];
        for (unsigned k = 0; k < unsigned(parts[part].length) * 8; ++k) {
            if (!bitOf(selection + parts[part].offset, k)) continue;
            st_generic_selected groups{};
            // A name whose groups cannot be told would leave out entries the
            // filter admits: the build fails instead.
            if (CVError rc = mgr.GetNameGroupBits(parts[part].type, static_cast<short>(k), &groups, 0)) {
                report(rc, __LINE__);
                return rc;
            }
            const unsigned char* g = reinterpret_cast<const unsigned char*>(&groups);
            for (unsigned b = 0; b < groupPart.length; ++b) widened[groupPart.offset + b] |= g[groupPart.offset + b];
        }
    }
    std::memcpy(selection, widened, kSelection);
    return 0;
}

// Reduces the nine pairings of modes under each combination to a few forms that can mostly be
// computed in one running result. It may merge the second selection into the first, so the
// contents of f are changed. The groups of names are brought in only when a single selection
// remains.
CVError NBAccessMgr::buildWhoCatAccess1(short list, NBEntrySet* result, NBEntrySet* work,
                                        ST_GENERIC_ACCESS_INFO* f) {
    short c = f->combination, m1 = f->firstMode, m2 = f->secondMode;
    unsigned char* first = f->first;
    unsigned char* second = f->second;
    // Combinations that come to one selection.
    if ((c == 0 && m1 == 0 && m2 == 0) || (c == 1 && m1 == 1 && m2 == 1) ||
        (c == 1 && m1 == 2 && m2 == 2) || (c == 2 && m1 == 2 && m2 == 0)) {
        // Any of A or any of B is any of both together, and likewise for all of and none of. One
        // selection then remains, under the first mode.
        for (unsigned i = 0; i < kSelection; ++i) first[i] |= second[i];
        c = 11;
    } else if (c == 2) {
        // First but not any of the second is the same as first and none of the second. In the same
        // way, first but not none of the second is first and any of it.
        if (m2 == 0) {
            c = 1;
            m2 = 2;
        } else if (m2 == 2) {
            c = 1;
            m2 = 0;
        }
    }
    // Pairs that cannot be folded item by item. For (a or b) and (c or d), folding c and then d
    // onto the first result would ask for both of them.
    int keepFirst = (m1 != 0 && c == 0 && m2 != 0) || (m1 == 0 && c == 1 && m2 == 0) ||
                    (m1 == 0 && c == 2 && m2 == 1);
    // The second selection must be the one that folds: any of under or, all of under and, or none
    // of after any of. For all of A and any of B this computes B first, then intersects with each
    // item of A.
    if (!keepFirst && !(m2 == c || c == 11 || (m1 == 0 && c == 1 && m2 == 2))) {
        std::swap(first, second);
        std::swap(m1, m2);
    }
    // Tested after the merge, so all of A and all of B also comes here as one selection.
    if (list == kListWho && c == 11 && m1 == 1) return allOfWho(result, work, first);
    if (list == kListWho && c == 11 && m1 == 0) {
        // Any of: a selected name brings its groups along.
        if (CVError rc = widenByGroups(first)) return rc;
    }
    return buildWhoCatAccess2(list, result, work, first, m1, c, second, m2, keepFirst);
}

// ---------------------------------------------------------------------------
// The who and category results

namespace {

// A work set of the caller's, or one made for the call.
struct WorkSet {
    // The set stays null when the allocation or its construction fails, and the caller must test
    // it. A set the caller gave is used without taking ownership.
    WorkSet(NBDatabase& db, NBEntrySet* given) : set(given) {
        if (!set) {
            own.reset(new (std::nothrow) NBEntrySet(&db.GetBitStrRecMgr()));
            if (own && own->Constructed()) set = own.get();
        }
    }
    NBEntrySet* set;
    std::unique_ptr<NBEntrySet> own;
};

} // namespace

// Kind 3 is the explicit filter, 4 the normal view; 6 is computed like 3 but not stored. Without a
// result set the manager's own bits are overwritten. The filter is copied into the generic form
// first, so the changes made while it is reduced do not reach who_.
CVError NBAccessMgr::BuildWhoAccess(short kind, NBEntrySet* result, NBEntrySet* work) {
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    if (kind != 3 && kind != 4 && kind != 6) return cverr::kIllegalArgument;
    if (!result) result = this;
    WorkSet w(*db_, work);
    if (!w.set) return cverr::kNoMemory;
    ST_GENERIC_ACCESS_INFO g{};
    g.kind = kind;
    if (kind == 4) {
        whoToGeneric(g.first, reinterpret_cast<const unsigned char*>(BuildWhoNormalAccessInfo()));
        g.firstMode = 0;
        g.combination = 11;
    } else {
        copyModes(g, who_);
        whoToGeneric(g.first, who_.first);
        whoToGeneric(g.second, who_.second);
    }
    // A combination that failed is not stored: the stored sets keep what
    // they held, and later builds that read them back stay right.
    CVError rc = buildWhoCatAccess1(kListWho, result, w.set, &g);
    if (rc || kind == 6 || temporaryFilter) return rc;
    return storeResult(result, kind == 4, true);
}

// A selection's record is made on first use and its number kept in the manager. A normal-view set
// is written only to a record the member already has.
CVError NBAccessMgr::storeResult(NBEntrySet* result, bool normal, bool who) {
    if (!normal) return storeSet(result, who ? &whoSelectionRec_ : &catSelectionRec_,
                                 who ? eBitStrViewFilter2 : eBitStrSearchFilter, true);
    // A member without a normal-view set stores nothing.
    int32_t rec = userSet(who ? kNormalWhoSetField : kNormalCatSetField);
    if (rec == -1) return 0;
    CVError rc = storeSet(result, &rec, 0, false);
    // Counters are noted for the normal view alone, as UpdateNormalViewAccess keeps only those
    // sets up to date.
    if (rc == 0) recordCounters(who);
    return rc;
}

// Copies the in-use bits of the wanted lists to their places. The caller clears the buffer
// beforehand, because a list that is not loaded is passed over and leaves its part alone. Who and
// category lists go into separate calls, each with a buffer of its own kind's shape.
void NBAccessMgr::existingItems(unsigned char* selection, unsigned short types) {
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    for (eWhoCatType t : {wct::kPWhoNames, wct::kPWhoGroups, wct::kSWhoNames, wct::kSWhoGroups, wct::kPCatNames,
                          wct::kPCatGroups, wct::kSCatNames, wct::kSCatGroups}) {
        if (!(t & types)) continue;
        CVWhoCatList* list = mgr.List(t);
        if (!list || !list->HasBody()) continue;
        const stWhoCatLayout& l = list->Layout();
        std::memcpy(selection + l.selWhoOffset, list->InUseBits(), l.inUseBytes);
    }
}

// Entries without a category appear in no category's set, so no selection of items can find them;
// they come from a fixed record instead. They are added by union to what result already holds.
CVError NBAccessMgr::addEntriesWithoutCategory(NBEntrySet* result, NBEntrySet* work) {
    // The entries without a shared category, less this member's own entries
    // with a personal one.
    CVError rc = work->ReadAll(entrysets::kNoSharedCategory, 0);
    const int32_t has = userSet(kHasCategoryField);
    if (!rc && has != -1) {
        std::unique_ptr<NBEntrySet> own(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
        if (!own || !own->Constructed()) return cverr::kNoMemory;
        rc = own->ReadAll(has, 0);
        if (!rc) rc = work->Combine(*own, eCombineAndNot);
    }
    if (rc) {
        report(rc, __LINE__);
        return rc;
    }
    return result->Combine(*work, eCombineOr);
}

// Kind 1 is the explicit filter, 2 the categories the member has not hidden. After the combination
// it decides whether the entries without a category belong to the result too, and stores the set
// unless the filter is temporary.
CVError NBAccessMgr::BuildCatAccess(short kind, NBEntrySet* result, NBEntrySet* work) {
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    if (kind != 1 && kind != 2) return cverr::kIllegalArgument;
    if (!result) result = this;
    WorkSet w(*db_, work);
    if (!w.set) return cverr::kNoMemory;
    ST_GENERIC_ACCESS_INFO g{};
    g.kind = kind;
    if (kind == 2) {
        db_->GetWhoCatMgr().GetFlippedHiddenCatBits(reinterpret_cast<st_selected_cat*>(g.first));
        g.firstMode = 0;
        g.combination = 11;
    } else {
        copyModes(g, cat_);
        std::memcpy(g.first, cat_.first, kSelection);
        std::memcpy(g.second, cat_.second, kSelection);
    }
    // Worked out before buildWhoCatAccess1 runs, since that may merge the second selection into
    // the first.
    const bool empty = !anyBit(g.first, kSelection) && !anyBit(g.second, kSelection);
    bool everyCategory = false;
    if (!temporaryFilter && g.combination == 11 && g.firstMode == 0) {
        unsigned char existing[kSelection] = {};
        existingItems(existing, wct::kCat);
        everyCategory = true;
        // No existing category may be left out. With existing bits 0111 and selected bits 0011,
        // 0100 remains, so the selection is not complete.
        for (unsigned i = 0; i < kSelection; ++i) everyCategory = everyCategory && !(existing[i] & ~g.first[i]);
    }
    // A complete any of selection counts as no limit by category, as does an empty one, so the
    // entries without a category belong in it. A temporary filter gets them only when it is empty.
    const bool withoutCategory = (kind == 2 && !temporaryFilter) || empty || everyCategory;

    CVError rc = buildWhoCatAccess1(kListCategories, result, w.set, &g);
    if (!rc && withoutCategory) rc = addEntriesWithoutCategory(result, w.set);
    if (rc || temporaryFilter) return rc;
    return storeResult(result, kind == 2, false);
}

// ---------------------------------------------------------------------------
// Messages, call statuses, expense types, rights

CVError NBAccessMgr::BuildMessageAccess(uint32_t flags, NBEntrySet* result) {
    // Finds the member's own messages of one sort, narrowed by a stored category selection and the
    // keyword. The sorts are tried in the order unread, sent, read; with several flags the first
    // one wins, and with none it is unread.
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    if (!result) result = this;
    CVError rc = result->Clear();
    const NBUser& user = db_->GetUser();
    const short member = user.HasRecord() ? user.Member() : short(-1);
    // The guest and a missing member have no messages: the set is empty and the call succeeds.
    if (rc || member == kGuest || member < 0 || member >= kWcMaxMembers) return rc;
    WorkSet w(*db_, nullptr);
    if (!w.set) return cverr::kNoMemory;
    const int32_t table = (flags & kMessagesUnread)  ? entrysets::kUnreadTable
                          : (flags & kMessagesSent) ? entrysets::kSentTable
                          : (flags & kMessagesRead) ? entrysets::kReadTable
                                                    : entrysets::kUnreadTable;
    unsigned char bits[kWcMemberBytes] = {};
    // The tables are laid out by member, so one set bit picks this member's set out of them.
    WcSetBit(bits, unsigned(member), true);
    if ((rc = buildAccess(table, eCombineOr, result, w.set, bits, short(kWcMemberBytes))) != 0) return rc;
    if (cat_.kind == 1 && catSelectionRec_ != -1 && (rc = andStored(result, w.set, catSelectionRec_)) != 0)
        return rc;
    if (keywordSet()) rc = result->Combine(*keyPhrase_.ResultSet(), eCombineAnd);
    return rc;
}

// Adds the member's messages to a set that BuildAccess has just finished. It must come after the
// build, because it widens the set and the narrowing steps would take the messages out again.
CVError NBAccessMgr::IncludeEmailAccess() {
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    if (!accessBuilt || messagesExcluded) return 0;
    // Cleared before the work, so a second call does nothing until the next build, even when this
    // one fails.
    accessBuilt = 0;
    std::unique_ptr<NBEntrySet> all(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    std::unique_ptr<NBEntrySet> one(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    if (!all || !one || !all->Constructed() || !one->Constructed()) return cverr::kNoMemory;
    CVError rc = all->Clear();
    // One call for each sort, as BuildMessageAccess looks at a single flag.
    for (uint32_t flag : {kMessagesUnread, kMessagesSent, kMessagesRead}) {
        if (!rc) rc = BuildMessageAccess(flag, one.get());
        if (!rc) rc = all->Combine(*one, eCombineOr);
    }
    // Only entries that are in the set of messages may be added.
    if (!rc) rc = andStored(all.get(), one.get(), entrysets::kMessages);
    if (!rc) rc = Combine(*all, eCombineOr);
    return rc;
}

// Narrows one type of entry by kind and leaves the other types alone: the access set is
// intersected with (not of this type, or of a wanted kind). Kind k has its set at firstSet + k, so
// a mask of 5 takes the sets at +0 and +2.
CVError NBAccessMgr::includeKinds(NBEntrySet* work, int32_t firstSet, unsigned kinds, uint32_t mask,
                                  int32_t typeSet) {
    WorkSet u(*db_, work);
    std::unique_ptr<NBEntrySet> read(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    if (!u.set || !read || !read->Constructed()) return cverr::kNoMemory;
    // The union of the kinds of the mask, and every entry of another type.
    CVError rc = read->ReadAll(typeSet, 0);
    // Without the entries of other types the intersection at the end would drop all of them.
    if (!rc) rc = read->Invert();
    if (!rc) rc = u.set->Clear();
    if (!rc) rc = u.set->Combine(*read, eCombineOr);
    for (unsigned k = 0; !rc && k < kinds; ++k) {
        if (!((mask >> k) & 1)) continue;
        rc = read->ReadAll(firstSet + int32_t(k), 0);
        if (!rc) rc = u.set->Combine(*read, eCombineOr);
    }
    if (rc) {
        report(rc, __LINE__);
        return rc;
    }
    return Combine(*u.set, eCombineAnd);
}

CVError NBAccessMgr::IncludeCallStatusAccess(NBEntrySet* work) {
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    // All eight statuses are wanted, so there is nothing to narrow.
    if (callStatusMask == 255) return 0;
    return includeKinds(work, entrysets::kCallStatus, 8, callStatusMask, entrysets::kType + 6);
}

CVError NBAccessMgr::IncludeExpenseTypeAccess(NBEntrySet* work) {
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    // -1 is the mask with all sixteen bits set: every type is wanted.
    if (expenseTypeMask == -1) return 0;
    return includeKinds(work, entrysets::kExpenseType, 16, uint16_t(expenseTypeMask), entrysets::kType + 7);
}

// Cuts the access set down to what the member may read: what everyone reads, what is open to the
// member, and what is open to the member's shared groups. On an error the access set has not been
// narrowed, so the caller must not use it; BuildAccess clears it.
CVError NBAccessMgr::IncludeRightsAccess(NBEntrySet* work) {
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    WorkSet readable(*db_, work);
    std::unique_ptr<NBEntrySet> read(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    if (!readable.set || !read || !read->Constructed()) return cverr::kNoMemory;
    CVError rc = readable.set->ReadAll(entrysets::kEveryoneReads, 0);
    if (rc) {
        report(rc, __LINE__);
        return rc;
    }
    const NBUser& user = db_->GetUser();
    const short member = user.HasRecord() ? user.Member() : short(-1);
    // Without a member the rights of the guest hold.
    if (member != kGuest && member >= 0 && member < kWcMaxMembers) {
        unsigned char bits[kWcMemberBytes] = {};
        WcSetBit(bits, unsigned(member), true);
        rc = buildAccess(kMemberReadersTable, eCombineOr, readable.set, read.get(), bits, short(kWcMemberBytes));
        st_generic_selected groups{};
        // The member's number is also its index in the list of shared who names, which is how its
        // groups are found.
        if (!rc) rc = db_->GetWhoCatMgr().GetNameGroupBits(wct::kSWhoNames, member, &groups, 0);
        if (!rc)
            rc = buildAccess(kGroupReadersTable, eCombineOr, readable.set, read.get(), groups.sGroups,
                             short(sizeof groups.sGroups));
        if (rc) return rc;
    }
    return Combine(*readable.set, eCombineAnd);
}

// ---------------------------------------------------------------------------
// Building the access set

CVError NBAccessMgr::BuildAccess(short type, short apply, NBEntrySet* work, CVTaskFeedbackProtocol& feedback) {
    // Builds the access set. The type tells which filter is computed anew; the other one comes
    // from its stored set. A nonzero apply makes the type the filter in force. With apply 0 a
    // filter is built to bring its stored set up to date, and the stored set is then read back in
    // place of the result.
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    if (type < 1 || type > 9 || type == 7) return cverr::kIllegalArgument;
    WorkSet w(*db_, work);
    if (!w.set) return cverr::kNoMemory;
    bool started = false;
    CVError rc = 0;
    if (type == kBuildRefresh) {
        // A refresh goes by the filters in force, so the masks and the query by example, which
        // depend on apply, must take part.
        apply = 1;
    } else {
        // A feedback that says stop has finished itself.
        if ((rc = feedback.Start()) != 0) return rc;
        if ((rc = feedback.Cycle(1, 1)) != 0) return rc;
        // Finish is called at the end only for a feedback started here; a refresh leaves it to its
        // caller.
        started = true;
    }

    if (type == kBuildDefaults || (type == kBuildRefresh && who_.kind == 4)) SetWhoToDefault(&who_);
    if (type == kBuildDefaults || (type == kBuildRefresh && cat_.kind == 2)) {
        SetCatToDefault(&cat_);
        // The defaults take the member's stored category set as their starting point instead of
        // computing it.
        rc = readStored(this, userSet(kNormalCatSetField));
    }

    int32_t narrowBy = -1; // the stored set of the other filter
    // The keyword is applied after the switch for the filter builds. The keyword and refresh
    // builds apply it themselves where it is due, and the defaults leave it out.
    bool narrow = true, keyword = type != kBuildKeyword && type != kBuildDefaults && type != kBuildRefresh;
    if (!rc) {
        switch (type) {
        case kBuildKeyword:
            if (apply == 0) {
                // Without apply the keyword narrows the set as it stands. With apply it starts
                // again from the stored sets, since a new phrase may admit entries that the last
                // one removed.
                if (keywordSet()) rc = Combine(*keyPhrase_.ResultSet(), eCombineAnd);
                narrow = false;
                break;
            }
            [[fallthrough]];
        case kBuildRefresh:
            rc = readStored(this, storedCatSet());
            if (!rc && keywordSet()) rc = Combine(*keyPhrase_.ResultSet(), eCombineAnd);
            narrowBy = storedWhoSet();
            break;
        case kBuildCatSelection:
        case kBuildCatNormal:
            // The build types for categories have the same numbers as the filter kinds, and so
            // have the who types below.
            if (apply) cat_.kind = type;
            rc = BuildCatAccess(type, this, w.set);
            // The kind in force may differ from the one just built, so its set is looked up again.
            if (!rc && !apply) rc = readStored(this, storedCatSet());
            narrowBy = storedWhoSet();
            break;
        case kBuildDefaults:
            narrowBy = storedWhoSet();
            break;
        default: // the who kinds
            if (apply) who_.kind = type;
            rc = BuildWhoAccess(type, this, w.set);
            if (!rc && !apply) {
                const int32_t stored = type == 4 ? (restricted() ? userSet(kNormalWhoSetField) : -1)
                                                 : whoSelectionRec_;
                rc = readStored(this, stored);
            }
            narrowBy = storedCatSet();
            break;
        }
    }
    if (!rc && narrow) rc = andStored(this, w.set, narrowBy);
    if (!rc && narrow && keyword && keywordSet()) rc = Combine(*keyPhrase_.ResultSet(), eCombineAnd);
    if (!rc && apply && callStatusMask != 255) rc = IncludeCallStatusAccess(w.set);
    if (!rc && apply && expenseTypeMask != -1) rc = IncludeExpenseTypeAccess(w.set);
    // Rights do not depend on apply: a build with applyRights on ends in a set the member may
    // read.
    if (!rc && applyRights) rc = IncludeRightsAccess(w.set);
    // The search works on this manager's set, which by now holds only what the other filters and
    // the rights have left.
    if (!rc && apply && queryByExample) {
        std::unique_ptr<CVQBEAddressSearcher> searcher(new (std::nothrow) CVQBEAddressSearcher(db_, this, &feedback));
        rc = searcher ? searcher->RunQBESearch() : cverr::kNoMemory;
    }

    if (rc) {
        // A build that failed shows nothing rather than a part of its result
        // (which may hold entries the member may not read).
        Clear();
        accessBuilt = 0;
    } else {
        accessBuilt = 1;
        // Brings severalWhoItems in line with the filters just built.
        SetNamesw();
    }
    if (started) feedback.Finish();
    // A temporary filter lasts for one build, whether or not it succeeded.
    temporaryFilter = 0;
    return rc;
}

// ---------------------------------------------------------------------------
// The normal view

st_selected_who* NBAccessMgr::BuildWhoNormalAccessInfo() {
    // The result points into the user record or at normalWho_, which the next call overwrites. The
    // caller does not own it.
    if (restricted()) return db_->GetUser().NormalWho();
    // Kept apart from the who filter, whose explicit selection a build of
    // the normal view must not overwrite.
    std::memset(&normalWho_, 0, sizeof normalWho_);
    const bool membership = db_->MasterInfo().Flags() & CVDBInfoRec::kMembershipChecked;
    // Shared who items are taken in only when the database checks membership; otherwise the
    // personal lists make up the selection.
    existingItems(reinterpret_cast<unsigned char*>(&normalWho_),
                  membership ? wct::kWho : (wct::kPWhoNames | wct::kPWhoGroups));
    return &normalWho_;
}

// Without a user record the filter is left with an empty selection.
void NBAccessMgr::SetWhoToDefault(ST_WHO_ACCESS_INFO* filter) {
    if (!filter) return;
    std::memset(filter, 0, sizeof *filter);
    filter->kind = 4;
    filter->combination = 11;
    const NBUser& user = db_->GetUser();
    if (user.HasRecord()) std::memcpy(filter->first, user.Body() + NBDbUserInfo::kOffNormalWho, sizeof filter->first);
}

// The hidden bits are kept flipped, so a set bit means a category that is shown.
void NBAccessMgr::SetCatToDefault(ST_CAT_ACCESS_INFO* filter) {
    if (!filter) return;
    std::memset(filter, 0, sizeof *filter);
    filter->kind = 2;
    filter->combination = 11;
    db_->GetWhoCatMgr().GetFlippedHiddenCatBits(reinterpret_cast<st_selected_cat*>(filter->first));
}

// The filters are built with apply 0 to renew their stored sets, and the refresh then combines
// them. The refresh must come last, as it only reads those sets. The first error skips the steps
// after it.
CVError NBAccessMgr::RebuildFromScratch(CVTaskFeedbackProtocol& feedback) {
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    CVError rc = feedback.Start();
    if (rc) return rc;
    if ((rc = feedback.Cycle(1, 1)) != 0) return rc;
    if (cat_.kind == 1 || cat_.kind == 2) rc = BuildAccess(cat_.kind, 0, nullptr, feedback);
    if (!rc && (who_.kind == 3 || who_.kind == 4 || who_.kind == 6)) rc = BuildAccess(who_.kind, 0, nullptr, feedback);
    if (!rc) rc = BuildAccess(kBuildRefresh, 1, nullptr, feedback);
    feedback.Finish();
    return rc;
}

// Brings the member's stored normal-view sets up to date without a full build. Each shared item
// has a counter; where it differs from the one noted for the member, that item's entries are
// joined to the stored set. This is a union, so entries are added and none are taken out.
CVError NBAccessMgr::UpdateNormalViewAccess() {
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    NBWcSerialNums counters(*db_);
    CVError rc = counters.ReadDB(eLockNone);
    if (rc) return rc;
    NBDatabase::ViewCounters& vc = db_->GetViewCounters();
    const NBUser& user = db_->GetUser();
    const short member = user.HasRecord() ? user.Member() : short(-1);
    if (member < 0) return cverr::kWrongState;
    if (vc.member != member) {
        // The member's sets are up to date with the member's own copy.
        NBWcSerialNums mine(*db_);
        if ((rc = mine.ReadUser(eLockNone)) != 0) return rc;
        std::memcpy(vc.recorded, mine.Body(), sizeof vc.recorded);
        vc.member = member;
        vc.overall = -1;
    }
    // Nothing was written to the counter record since the number was noted.
    if (vc.overall == int32_t(counters.WriteCounter())) return 0;
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    // The lists are read before their bits are used, as groups and shown categories are worked out
    // from them below.
    if ((rc = mgr.read_wc_data(wct::kShared, eLockNone)) != 0) return rc;

    // The items a stored set takes in: the categories the member shows, and
    // with the restriction the who items of the member's selection (a
    // selected shared name brings its groups).
    st_selected_cat shown{};
    mgr.GetFlippedHiddenCatBits(&shown);
    const bool restrict = restricted();
    // A copy, because the groups added to it must not end up in the member's own selection.
    st_selected_who allowed = *db_->GetUser().NormalWho();
    for (unsigned n = 0; restrict && n < kWcMaxMembers; ++n) {
        if (!WcBit(allowed.sNames, n)) continue;
        st_generic_selected groups{};
        if ((rc = mgr.GetNameGroupBits(wct::kSWhoNames, short(n), &groups, 0)) != 0) return rc;
        for (unsigned b = 0; b < sizeof allowed.sGroups; ++b) allowed.sGroups[b] |= groups.sGroups[b];
    }
    const int32_t whoRec = userSet(kNormalWhoSetField), catRec = userSet(kNormalCatSetField);

    WorkSet w(*db_, nullptr);
    std::unique_ptr<NBEntrySet> whoSet(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    std::unique_ptr<NBEntrySet> catSet(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    if (!w.set || !whoSet || !catSet || !whoSet->Constructed() || !catSet->Constructed()) return cverr::kNoMemory;
    // Tell which stored sets were read with an update lock, so that release gives back just those
    // after an error.
    bool whoHeld = false, catHeld = false;
    auto release = [&] {
        NBBitStrRecMgr& sets = db_->GetBitStrRecMgr();
        if (whoHeld && sets.HowLockedRec(whoRec) >= eLockUpdate) sets.LockRec(whoRec, eLockUpdate, 0);
        if (catHeld && sets.HowLockedRec(catRec) >= eLockUpdate) sets.LockRec(catRec, eLockUpdate, 0);
    };
    // The new counts are gathered in a copy and taken over once both sets are written. After a
    // failure the old ones still stand and the next call repeats the work.
    unsigned char recorded[NBDatabase::ViewCounters::kBytes];
    std::memcpy(recorded, vc.recorded, sizeof recorded);

    for (const CounterPart& cp : kCounterParts) {
        const stWhoCatLayout* l = WhoCatLayout(cp.list);
        const bool who = l->IsWho();
        const int32_t rec = who ? whoRec : catRec;
        // A null admit lets every item pass: an unrestricted member has no limit on who items.
        const unsigned char* admit =
            who ? (restrict ? reinterpret_cast<const unsigned char*>(&allowed) + l->selWhoOffset : nullptr)
                : reinterpret_cast<const unsigned char*>(&shown) + l->selWhoOffset;
        std::vector<int32_t> table;
        for (unsigned i = 0; i < cp.count; ++i) {
            const unsigned char now = counters.Body()[cp.offset + i];
            // Tested for being different, not greater, because a one-byte counter wraps: from 255
            // to 0 is a change too.
            if (now == recorded[cp.offset + i]) continue;
            // An item that is not taken in keeps its old count in this copy, so the change is
            // still noticed if the member comes to show the item while these counts are in use.
            if (rec == -1 || (admit && !WcBit(admit, i))) continue;
            // The table is read on the first changed item of a list and then reused, so lists
            // without changes cost no read.
            if (table.empty()) {
                table.assign(cp.count, 0);
                CVRecNumTableRecord t(*db_);
                unsigned short got = 0;
                rc = t.Read(l->tableRecord, table.data(), static_cast<unsigned short>(cp.count * 4), eLockNone, &got);
                if (rc) break;
            }
            bool& held = who ? whoHeld : catHeld;
            NBEntrySet* target = who ? whoSet.get() : catSet.get();
            // Locked at the first change, so a set that has none is neither read nor held here.
            if (!held) {
                if ((rc = target->ReadAll(rec, eLockUpdate)) != 0) break;
                held = true;
            }
            const int32_t set = table[i];
            if (NBIsSetRecord(set)) {
                if ((rc = w.set->ReadAll(set, 0)) != 0) break;
                if ((rc = target->Combine(*w.set, eCombineOr)) != 0) break;
            } else if (!NBNoSetRecord(set) && set >= 0) {
                rc = cverr::kDamaged208;
                break;
            }
            // Reached also for an item without a set: there is nothing to join, and its change is
            // dealt with.
            recorded[cp.offset + i] = now;
        }
        if (rc) break;
    }
    // A who set that was not locked has no changes and is not written.
    if (!rc && whoHeld) {
        rc = whoSet->Write(whoRec);
        if (!rc) whoHeld = false;
    }
    // The category set is rewritten even when no counter moved: the counters belong to items, and
    // none of them tells of entries that have no category.
    if (!rc && catRec != -1) {
        if (!catHeld && (rc = catSet->ReadAll(catRec, eLockUpdate)) == 0) catHeld = true;
        if (!rc) rc = addEntriesWithoutCategory(catSet.get(), w.set);
        if (!rc) rc = catSet->Write(catRec);
        if (!rc) catHeld = false;
    }
    if (rc) {
        release();
        report(rc, __LINE__);
        return rc;
    }
    std::memcpy(vc.recorded, recorded, sizeof recorded);
    // Minus one: the next call looks again.
    vc.overall = int32_t(counters.WriteCounter()) - 1;
    NBWcSerialNums mine(*db_);
    // The member's own copy takes over all the counters, and later the noted counts are loaded
    // from it when the member changes. It is written after the sets, so that it does not run ahead
    // of them if one fails.
    if ((rc = mine.LockUser(eLockUpdate, 1)) != 0) return rc;
    std::memcpy(mine.Body(), counters.Body(), NBWcSerialNums::kBodyBytes);
    if ((rc = mine.WriteUser()) != 0) mine.LockUser(eLockUpdate, 0);
    return rc;
}

// ---------------------------------------------------------------------------
// Counts for block walks

namespace {

int32_t bitsIn(const unsigned char* bits, unsigned bytes) {
    return Num_bits_set(bits, static_cast<unsigned short>(bytes));
}

} // namespace

// For none of, the items that remain are counted: 12 existing and 3 selected give 9. Selected bits
// of items that no longer exist can push this below zero, hence the floor.
short NBAccessMgr::NumWhoItemsInSearch() {
    int32_t n = bitsIn(who_.first, sizeof who_.first);
    if (who_.kind == 3 && who_.firstMode == 2) {
        unsigned char existing[sizeof(st_selected_who)] = {};
        existingItems(existing, wct::kWho);
        n = bitsIn(existing, sizeof existing) - n;
    }
    return static_cast<short>(n < 0 ? 0 : n);
}

// Counts the categories a walk goes through, with one more for the entries without a category when
// they are in the result. Ten existing categories, all selected under any of, give 11.
short NBAccessMgr::NumCatItemsInSearch() {
    int32_t n = bitsIn(cat_.first, sizeof cat_.first);
    unsigned char existing[kSelection] = {};
    existingItems(existing, wct::kCat);
    const int32_t all = bitsIn(existing, sizeof existing);
    if (cat_.kind == 1 && cat_.firstMode == 2) n = all - n;
    if (n < 0) n = 0;
    bool every = true;
    for (unsigned i = 0; i < kSelection; ++i) every = every && !(existing[i] & ~cat_.first[i]);
    // An empty count stands for the entries without a category alone, so it becomes 1.
    if (cat_.kind == 2 || n == 0 || (cat_.firstMode == 0 && every)) ++n;
    return static_cast<short>(n);
}

// Tells whether entries without a category are part of the filter: in the normal view, with
// nothing selected, or when any of covers each existing category.
short NBAccessMgr::NoneIsPartOfCatAccess() {
    if (cat_.kind == 2 || !anyBit(cat_.first, sizeof cat_.first)) return 1;
    if (cat_.firstMode != 0) return 0;
    unsigned char existing[kSelection] = {};
    existingItems(existing, wct::kCat);
    for (unsigned i = 0; i < kSelection; ++i)
        if (existing[i] & ~cat_.first[i]) return 0;
    return 1;
}

// Returns the number of who items in view and sets severalWhoItems, which is 0 only in the normal
// view with exactly one item. An explicit filter or a restricted member is counted by the filter's
// own selection, others by the existing items.
short NBAccessMgr::SetNamesw() {
    const bool membership = db_ && (db_->MasterInfo().Flags() & CVDBInfoRec::kMembershipChecked);
    const unsigned short lists = membership ? wct::kWho : (wct::kPWhoNames | wct::kPWhoGroups);
    unsigned char sel[sizeof(st_selected_who)] = {};
    if (db_ && (who_.kind == 3 || restricted())) {
        std::memcpy(sel, who_.first, sizeof sel);
        if (!membership) std::memset(sel + 10, 0, sizeof sel - 10); // the shared parts
    } else if (db_) {
        existingItems(sel, lists);
    }
    const short n = static_cast<short>(bitsIn(sel, sizeof sel));
    severalWhoItems = (who_.kind == 4 && n == 1) ? 0 : 1;
    return n;
}
