// The access manager of a view: an entry set whose members are the entries
// the view may show (the access set), with the view's filters on top of it.
#pragma once
#include <cstdint>
#include <memory>

#include "db/database/whocat.h"
#include "db/storage/entryset.h"
#include "db/views/kpsearch.h"
#include "db/views/qbe.h"
#include "os/cverror.h"

class NBDatabase;
class CVWhoCatItem;
class CVTaskFeedbackProtocol;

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
    // Build types of BuildAccess.
    static constexpr short kBuildCatSelection = 1; // the category filter, kind 1
    static constexpr short kBuildCatNormal = 2;    // the category filter, kind 2
    static constexpr short kBuildWhoSelection = 3; // the who filter, kind 3
    static constexpr short kBuildWhoNormal = 4;    // the who filter, kind 4
    static constexpr short kBuildKeyword = 5;      // the keyword expression
    static constexpr short kBuildWhoUnstored = 6;  // the who filter, kind 6
    static constexpr short kBuildDefaults = 8;     // both filters back to the normal view
    static constexpr short kBuildRefresh = 9;      // from the stored sets
    // BuildMessageAccess's flags: which of the member's message sets.
    static constexpr uint32_t kMessagesUnread = 0x800;
    static constexpr uint32_t kMessagesSent = 0x1000;
    static constexpr uint32_t kMessagesRead = 0x2000;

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

    // ---- building the access set ----

    // Rebuilds the access set for build type `type` (kBuild...): the filter
    // of that kind (1-4, 6), the keyword expression (5), both filters set to
    // the normal view's defaults (8) or the stored sets read back (9). apply
    // 1 also applies the call-status and expense-type masks and makes the
    // type the filter's kind. work is the caller's scratch set (null: one is
    // made here). 0 on success; a failure's code otherwise: the access set
    // is then empty (access-built flag clear), and a combination that failed
    // has stored nothing (its stored set keeps what it held). 111 when no work set can be made
    // (the access set is untouched); 215 for a type not listed. With apply 1
    // and the query-by-example flag set the query by example narrows the
    // result last (qbesearch.h); its failure is the build's.
    CVError BuildAccess(short type, short apply, NBEntrySet* work, CVTaskFeedbackProtocol& feedback);
    // Computes into result the entries the category (who) filter selects,
    // using work as scratch (either may be null: the manager's own set, a
    // set made here), and stores the result: kind 2 (4) as the member's
    // normal-view set, kind 1 (3) in the manager's selection set record.
    // Nothing is stored for who kind 6 or while the temporary-filter flag is
    // set, nor after a failure (its code is returned). A stored set that
    // cannot be locked for update is not written; the result is still
    // computed and 0 returned. 215 for a kind not listed.
    CVError BuildCatAccess(short kind, NBEntrySet* result, NBEntrySet* work);
    CVError BuildWhoAccess(short kind, NBEntrySet* result, NBEntrySet* work);
    // The current member's messages of one kind (kMessages..., none of them:
    // unread) into result (null: the access set); the guest gets none.
    // Narrowed by the category selection set when the category filter is an
    // explicit one, and by the keyword result when there is one.
    CVError BuildMessageAccess(uint32_t flags, NBEntrySet* result);

    // Narrow the access set: the phone calls of the call statuses of the
    // mask and every entry that is no phone call (mask 255: nothing done);
    // the expenses of the expense types of the mask and every entry that is
    // no expense (mask -1: nothing done); the entries the current member may
    // read. work (may be null) is scratch. 111 when a set cannot be made; a
    // failed read returns its code and leaves the access set unchanged.
    CVError IncludeCallStatusAccess(NBEntrySet* work);
    CVError IncludeExpenseTypeAccess(NBEntrySet* work);
    CVError IncludeRightsAccess(NBEntrySet* work);
    // Widens a freshly built access set by the member's messages (unless
    // messages are excluded); clears the access-built flag.
    CVError IncludeEmailAccess();

    // ---- the normal view ----

    // Brings the member's two stored normal-view sets up to date with the
    // shared who and category items whose change counters moved since they
    // were last brought up to date (only those items' sets are read).
    CVError UpdateNormalViewAccess();
    // Both filters' kinds built again with apply 0, then type 9 with apply 1.
    CVError RebuildFromScratch(CVTaskFeedbackProtocol& feedback);
    // The who selection of the normal view: the member's own with the
    // restriction flag, else every existing who item (shared ones only when
    // the database checks membership). Points into the manager.
    st_selected_who* BuildWhoNormalAccessInfo();
    // The normal view's default filters: kind 4 (2), mode 0, combination 11,
    // first selection the member's normal-view who selection (every existing
    // category the member does not hide), second selection empty.
    void SetWhoToDefault(ST_WHO_ACCESS_INFO* filter);
    void SetCatToDefault(ST_CAT_ACCESS_INFO* filter);

    // ---- narrowing to one item ----

    // Sets the temporary-filter flag and narrows the who filter (an item type
    // below 16) or the category filter to the item.
    void SetWCTo(const CVWhoCatItem& item);
    // Narrows the who filter to exactly one item: kind 3, mode 0, combination
    // 11, only that item's bit set (none for an index outside its list).
    void SetAssigneeTo(const CVWhoCatItem& item);
    // The same for the category filter, kind 1.
    void SetCatTo(const CVWhoCatItem& item);

    // ---- expense types (bits 0-15 of the mask; others ignored) ----
    void AddToExpenseType(short e);
    void RemoveFromExpenseType(short e);
    short IsExpenseTypeSet(short e) const;

    // ---- counts for block walks ----

    // The number of blocks of a walk by who item (category item).
    short NumWhoItemsInSearch();
    short NumCatItemsInSearch();
    // 1 when the entries without category are part of the category filter.
    short NoneIsPartOfCatAccess();
    // The number of who items of the view; sets the several-who-items flag.
    short SetNamesw();

    // ---- the combining steps ----

    // Combines (op: 0 OR, 1 AND, 3 AND NOT) into result the entry set of
    // every item whose bit is set in the `length` bytes of selection, the
    // item's set named at its position in record-number table `table`. A
    // failed read is shown to the user and returned; so is a table that
    // cannot be allocated (111).
    CVError buildAccess(int32_t table, short op, NBEntrySet* result, NBEntrySet* work,
                        const unsigned char* selection, short length);
    // A filter in the category shape turned into a set (list 1 categories, 2
    // who).
    CVError buildWhoCatAccess1(short list, NBEntrySet* result, NBEntrySet* work, ST_GENERIC_ACCESS_INFO* filter);
    CVError buildWhoCatAccess2(short list, NBEntrySet* result, NBEntrySet* work, const unsigned char* first,
                               short firstMode, short combination, const unsigned char* second,
                               short secondMode, int keepFirst);

    // ---- the database's last search and saved searches ----

    // Copies this manager's search into the database's last search and sets
    // its flag.
    void SetLastSearch();
    // Takes the database's last search over (the parts of lastSearchParts):
    // nothing when none waits. The result of the keyword step's start (111
    // told to the user), or 0.
    CVError ApplyLastSearch(CVTaskFeedbackProtocol& feedback);
    short HaveLastSearch() const;
    void ClearHaveLastSearch();
    // The search as section `section` of the system INI file, replacing the
    // whole section (the keys of an older search under that name go). 215
    // for a section name that could not be read back as written (empty, or
    // holding "[", "]", a line break); a write error is returned and the
    // section is then deleted.
    CVError WriteToIni(const char* section);
    // Reads section `section` into the database's last search (a section of
    // another database is passed over); applies it at once, or with defer
    // leaves it waiting (*pending 1). Values that are missing, damaged or out
    // of range are passed over key by key. The whole section comes from one
    // read of the file.
    CVError ReadFromIni(const char* section, int defer, int* pending, CVTaskFeedbackProtocol& feedback);
    // Deletes section `section` of the system INI file of db's host: 104
    // when there is none, 102 when other sections own it.
    CVError DeleteFromIni(const char* section, NBDatabase* db);
    // Copies the search (not the access set, the stored selection sets or
    // the query-by-example template) into target: 0, or -1 when a work set
    // cannot be made; a failure of the keyword result's copy is returned and
    // leaves the target without a result record.
    CVError CopyInto(NBAccessMgr* target);

    ST_CAT_ACCESS_INFO& CatFilter() { return cat_; }
    ST_WHO_ACCESS_INFO& WhoFilter() { return who_; }
    NBKeyPhrase& KeyPhrase() { return keyPhrase_; }
    stQBE_Search* Template() { return qbe_.get(); }
    // The manager's stored selection set records (-1: none yet).
    int32_t WhoSelectionRecord() const { return whoSelectionRec_; }
    int32_t CatSelectionRecord() const { return catSelectionRec_; }
    NBDatabase* Database() const { return db_; }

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
    // how many bytes of it the list uses, and its record-number table.
    struct Part {
        unsigned offset;
        unsigned short length;
        int32_t table;
        unsigned short type; // the list's type bit
    };
    void listParts(short list, Part parts[4]);
    CVError fold(NBEntrySet* result, NBEntrySet* work, const Part parts[4],
                 const unsigned char* selection, short op);
    CVError allOfWho(NBEntrySet* result, NBEntrySet* work, const unsigned char* selection);
    CVError widenByGroups(unsigned char* selection);
    // The entries without category for the current member into result.
    CVError addEntriesWithoutCategory(NBEntrySet* result, NBEntrySet* work);
    // Stores result in the set record `*record` (allocated with `type` when
    // -1, or when allocate is false left alone).
    CVError storeSet(NBEntrySet* result, int32_t* record, uint16_t type, bool allocate);
    // Stores a who (category) result: the member's normal-view set, or the
    // manager's selection set record.
    CVError storeResult(NBEntrySet* result, bool normal, bool who);
    // The set record as a set into target: -1 (or 0) means every entry.
    CVError readStored(NBEntrySet* target, int32_t record);
    // AND target with the stored set `record` (none: nothing to narrow).
    CVError andStored(NBEntrySet* target, NBEntrySet* work, int32_t record);
    int32_t storedCatSet() const;
    int32_t storedWhoSet() const;
    int32_t userSet(unsigned field) const;
    bool restricted() const;
    bool keywordSet() const;
    CVError unionOfTable(int32_t table, unsigned entries, const unsigned char* bits, NBEntrySet* into,
                         NBEntrySet* work);
    CVError includeKinds(NBEntrySet* work, int32_t firstSet, unsigned kinds, uint32_t mask, int32_t typeSet);
    void existingItems(unsigned char* selection, unsigned short types);
    void report(CVError code, int line);
    void recordCounters(bool who);

    NBKeyPhrase keyPhrase_;
    ST_CAT_ACCESS_INFO cat_{};
    ST_WHO_ACCESS_INFO who_{};
    st_selected_who normalWho_{};
    int32_t whoSelectionRec_ = -1;
    int32_t catSelectionRec_ = -1;
    std::unique_ptr<stQBE_Search> qbe_;
    int16_t construction_ = -1;
    NBDatabase* db_;
};
