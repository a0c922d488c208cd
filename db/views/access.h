// The access manager of a view: an entry set whose members are the entries
// the view may show (the access set), with the view's filters on top of it.
#pragma once
#include <cstdint>
#include <memory>

#include "db/storage/entryset.h"
#include "db/views/kpsearch.h"
#include "db/views/qbe.h"
#include "os/cverror.h"

class NBDatabase;
class CVWhoCatItem;

#pragma pack(push, 1)
// The category filter.
struct ST_CAT_ACCESS_INFO {
    int16_t kind;             // 1 an explicit selection, 2 the normal view's default
    uint8_t firstMode;        // 0 any of, 1 all of, 2 none of
    uint8_t secondMode;
    int16_t combination;      // 0 OR, 1 AND, 2 AND NOT, 11 the first selection alone
    unsigned char first[128]; // st_selected_cat
    unsigned char second[128];
};
// The who filter: the same shape with who selections.
struct ST_WHO_ACCESS_INFO {
    int16_t kind; // 3 an explicit selection, 4 the normal view's default, 6 not stored
    uint8_t firstMode;
    uint8_t secondMode;
    int16_t combination;
    unsigned char first[106]; // st_selected_who
    unsigned char second[106];
};
// A filter of either kind in the category shape, for computing: who names in
// the first 8 of the 30 name bytes, the other parts in their places.
struct ST_GENERIC_ACCESS_INFO {
    int16_t kind;
    uint8_t firstMode;
    uint8_t secondMode;
    int16_t combination;
    unsigned char first[128]; // st_generic_selected
    unsigned char second[128];
};
#pragma pack(pop)
static_assert(sizeof(ST_CAT_ACCESS_INFO) == 262);
static_assert(sizeof(ST_GENERIC_ACCESS_INFO) == 262);
static_assert(sizeof(ST_WHO_ACCESS_INFO) == 218);

class NBAccessMgr : public NBEntrySet {
public:
    // An empty access set, no filters, both priority bounds -1. Constructed()
    // of the base and Status() tell whether the manager could be built; a
    // creator discards a manager whose status is not 0.
    explicit NBAccessMgr(NBDatabase* db);
    // Frees the selection set records the manager stored, the template and the
    // keyword expression.
    ~NBAccessMgr();
    NBAccessMgr(const NBAccessMgr&) = delete;
    NBAccessMgr& operator=(const NBAccessMgr&) = delete;
    // The access set may be replaced by another set's members.
    NBAccessMgr& operator=(const NBEntrySet& other) {
        NBEntrySet::operator=(other);
        return *this;
    }

    // -1 while the constructor runs, 0 when it completed.
    int16_t Status() const { return construction_; }

    // Clears one entry from the access set.
    CVError RemoveFromAccess(int32_t record) { return SetMember(record, 0); }
    int32_t NumInAccess() const { return Count(); }
    // Narrows the who filter to exactly one item: kind 3, mode 0, combination
    // 11, only that item's bit set.
    void SetAssigneeTo(const CVWhoCatItem& item);

    // Computes into result the entries the who filter selects, using work as
    // scratch (either may be null: the manager's own set, a set made here).
    // Kind 6 computes without storing the result; the kinds whose results are
    // stored for later builds are refused (215).
    CVError BuildWhoAccess(short kind, NBEntrySet* result, NBEntrySet* work);

    ST_CAT_ACCESS_INFO& CatFilter() { return cat_; }
    ST_WHO_ACCESS_INFO& WhoFilter() { return who_; }
    NBKeyPhrase& KeyPhrase() { return keyPhrase_; }
    stQBE_Search* Template() { return qbe_.get(); }

    int16_t highPriority = -1;
    int16_t lowPriority = -1;
    int16_t severalWhoItems = 1;
    int16_t messagesExcluded = 0;
    int16_t applyRights = 1;
    int16_t temporaryFilter = 0;
    int16_t accessBuilt = 0;
    int16_t lastSearchParts = -1;
    uint8_t entryTypeMask = 255;
    uint8_t callStatusMask = 255;
    int16_t expenseTypeMask = -1;
    int16_t queryByExample = 0;

private:
    // The four parts of a selection in the category shape: where each lies,
    // how many bytes of it the who list uses, and its record-number table.
    struct Part {
        unsigned offset;
        unsigned short length;
        int32_t table;
        unsigned short type; // the list's type bit
    };
    CVError whoParts(Part parts[4]);
    CVError buildAccess(int32_t table, short op, NBEntrySet* result, NBEntrySet* work,
                        const unsigned char* selection, short length);
    CVError fold(NBEntrySet* result, NBEntrySet* work, const Part parts[4],
                 const unsigned char* selection, short op);
    CVError buildWhoCatAccess1(NBEntrySet* result, NBEntrySet* work, ST_GENERIC_ACCESS_INFO* filter);
    CVError buildWhoCatAccess2(NBEntrySet* result, NBEntrySet* work, const unsigned char* first,
                               short firstMode, short combination, const unsigned char* second,
                               short secondMode, int keepFirst);
    CVError allOfWho(NBEntrySet* result, NBEntrySet* work, const unsigned char* selection);
    void report(CVError code, int line);

    NBKeyPhrase keyPhrase_;
    ST_CAT_ACCESS_INFO cat_{};
    ST_WHO_ACCESS_INFO who_{};
    int32_t whoSelectionRec_ = -1;
    int32_t catSelectionRec_ = -1;
    std::unique_ptr<stQBE_Search> qbe_;
    int16_t construction_ = -1;
    NBDatabase* db_;
};
