// The working view of one or two who/category lists: their sorted orders
// merged into one alphabetical sequence, optionally only the items a selection
// names, and for a view of one list loaded whole, the way a changed sequence,
// count and in-use bits go back into the list.
//
// A view reads the manager's lists in memory (NBDatabase::GetWhoCatLists):
// names, description tables and membership rows through pointers into the
// list bodies; the sequence, the in-use bits and the count are the view's own
// copies, part of the list only when written back. A view never changes
// anything but itself while it is loaded: the "External" name that stands for
// one member lives in the view's own copy of the names.
#pragma once
#include <cstdint>
#include <memory>

#include "db/database/whocat.h"

class NBDatabase;

class NBWcWinContents {
public:
    // Two full lists of 720 items.
    static constexpr unsigned kMaxPositions = 2 * kWcMaxMembers;
    // filterFlags bits.
    static constexpr unsigned kOnlyMembers = 1;   // shared who items that are members or user groups
    static constexpr unsigned kNotMember = 2;     // with 1: without the given member
    static constexpr unsigned kNotSupervisor = 4; // with 1: without member 0
    static constexpr unsigned kWithGuest = 8;     // with 1: with member 1
    static constexpr unsigned kExternal = 16;     // alone: the given member shows as "External"

    explicit NBWcWinContents(NBDatabase* db = nullptr);
    ~NBWcWinContents();
    NBWcWinContents(const NBWcWinContents&) = delete;
    NBWcWinContents& operator=(const NBWcWinContents&) = delete;

    void SetDatabase(NBDatabase* db) { db_ = db; }
    NBDatabase* Database() const { return db_; }

    // load 1: fills the view from the lists named by types (one or two bits),
    // through the 128-byte selection (st_generic_selected) when given, or the
    // filter that filterFlags build; the selection is not changed. Returns the
    // count. load 0: writes the view back into the one list `types`, which
    // must be the list it was loaded from, whole (no selection, no filter
    // flags, no "External"). Bad combinations are reported (code -1, source
    // whocat), change nothing and return -1.
    short FillOutContents(int load, unsigned types, const unsigned char* selection,
                          unsigned filterFlags, int member);
    // The position of item `index` of list `type`, -1 when absent.
    short FindItemInSortOrder(unsigned short type, short index) const;
    // Clears the flags, the in-use copy and the per-list pointers.
    void Initialize();

    // ---- the sequence ----
    unsigned short ViewType() const { return viewType_; }
    uint8_t NameWidth() const { return nameWidth_; }
    short Count() const { return count_; }
    void SetCount(short count);
    short Capacity() const { return capacity_; }
    int ListCount() const { return lists_; }
    unsigned short ListType(int k) const { return (k == 0 || k == 1) ? type_[k] : 0; }
    bool IsFiltered() const { return filtered_ != 0; }
    // Position p holds an item of the second list.
    bool IsSecond(short p) const;
    unsigned short TypeAt(short p) const;
    short ItemAt(short p) const;
    // The 12 name bytes of the item at p (not terminated when full), null
    // outside the count.
    const unsigned char* NameAt(short p) const;
    // The name at p, terminated, in out (size bytes).
    void GetNameAt(short p, char* out, unsigned size) const;
    uint16_t* Sequence() { return seq_; }
    // Editing a view of one list before writing it back: inserts item index
    // at p (later positions move up), removes position p (later ones move
    // down, the freed last entry becomes 0). False when it does not fit.
    bool InsertAt(short p, uint16_t index);
    bool RemoveAt(short p);

    // ---- the last merged list's in-use bits ----
    unsigned char* InUseCopy() { return inUse_; }
    short InUseBytes() const { return inUseBytes_; }

    // ---- per merged list (k 0 or 1) ----
    // Names (capacity x 12 bytes) of the list as this view shows them.
    const unsigned char* Names(int k) const { return valid(k) ? names_[k] : nullptr; }
    unsigned char* DescTable(int k) const { return valid(k) ? desc_[k] : nullptr; }
    unsigned char* Rows(int k) const { return valid(k) ? rows_[k] : nullptr; }
    int32_t TableRecord(int k) const { return valid(k) ? tableRec_[k] : 0; }
    uint16_t TableType(int k) const { return valid(k) ? tableType_[k] : 0; }
    int32_t ListRecord(int k) const { return valid(k) ? listRec_[k] : 0; }
    // Membership widths of the merged lists: groups per name, names per group.
    uint16_t GroupsPerName() const { return groupsPerName_; }
    uint16_t NamesPerGroup() const { return namesPerGroup_; }

private:
    bool valid(int k) const { return k >= 0 && k < lists_; }
    short load(unsigned types, const unsigned char* selection, unsigned filterFlags, int member);
    short writeBack(unsigned types);
    short fail(int line);
    // The view's own copy of the shared who names with item member renamed
    // "External" and moved to its place in the order.
    bool substituteExternal(CVWhoCatList& list, int k, int member);

    unsigned short viewType_ = 0;
    uint8_t nameWidth_ = kWcNameLen;
    short count_ = 0;
    short capacity_ = 0;
    uint8_t lists_ = 0;
    unsigned short type_[2] = {0, 0};
    unsigned char second_[kMaxPositions / 8] = {};
    uint16_t seq_[kMaxPositions] = {};
    const unsigned char* names_[2] = {nullptr, nullptr};
    uint8_t filtered_ = 0;
    uint8_t substituted_ = 0; // the view shows "External" for a member
    uint16_t groupsPerName_ = 0;
    uint16_t namesPerGroup_ = 0;
    short inUseBytes_ = 0;
    unsigned char inUse_[kWcMemberBytes] = {};
    unsigned char* desc_[2] = {nullptr, nullptr};
    unsigned char* rows_[2] = {nullptr, nullptr};
    int32_t tableRec_[2] = {0, 0};
    uint16_t tableType_[2] = {0, 0};
    int32_t listRec_[2] = {0, 0};
    NBDatabase* db_;

    // The sorted orders being merged, and the view's own names and order of
    // a list shown with "External".
    const unsigned char* sort_[2] = {nullptr, nullptr};
    uint16_t listCount_[2] = {0, 0};
    uint16_t listCap_[2] = {0, 0};
    std::unique_ptr<unsigned char[]> ownNames_;
    std::unique_ptr<unsigned char[]> ownSort_;
};
