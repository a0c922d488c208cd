// Who/category lists: the eight lists of who items (people and resources) and
// categories, as names and as groups of names, personal (one member's own) or
// shared (the whole database's), each stored whole in one general record and
// held in memory exactly as it is stored. Around them: the description blocks
// of the items, the item-to-set tables, the one-byte change counters of every
// shared item, the standard-assignment counters and the bitmap of members who
// may change the shared lists. Also the item cursors of the alphabetical walk
// over the lists of one kind.
//
// List body, in this order (little-endian; N items, M membership bits):
//   count u16 | in-use bits N/8 | shared who names: is-user bits 90 (shared
//   who groups: user-group bits 6) | description table ceil(N/16) u32 |
//   sort order N u16 | names N x 12 | membership rows N x M/8 |
//   shared who names: user-record numbers 720 u32
//
//   list                 type bit  rec type  record  N    M    body
//   personal who names   0x01      2033      member  64   16   1,050
//   personal who groups  0x02      2034      member  16   64     360
//   shared who names     0x04      2035      3       720  48  17,642
//   shared who groups    0x08      2036      4       48   720  5,018
//   personal cat names   0x10      2029      member  240  16   3,932
//   personal cat groups  0x20      2030      member  16   240    712
//   shared cat names     0x40      2031      1       720  48  14,672
//   shared cat groups    0x80      2032      2       48   720  5,012
// All eight are stored compressible. A name has 1 to 12 characters,
// zero-padded, unterminated when it has 12. The sort order's first `count`
// entries list the items in use by name (12 characters, case ignored).
//
// Every list read from disk is checked before it replaces the copy in memory:
// a count above the capacity or a sort-order entry outside the list gives 208
// and leaves the copy in memory as it was.
#pragma once
#include <cstdint>
#include <memory>

#include "db/storage/miscrecs.h"
#include "os/cverror.h"
#include "os/cvfile.h"

class NBDatabase;
class NBBitStrRecMgr;

// ---- list types ----

// One bit per list; bits may be combined to name several lists.
using eWhoCatType = uint16_t;
namespace wct {
constexpr eWhoCatType kPWhoNames = 0x01;
constexpr eWhoCatType kPWhoGroups = 0x02;
constexpr eWhoCatType kSWhoNames = 0x04;
constexpr eWhoCatType kSWhoGroups = 0x08;
constexpr eWhoCatType kPCatNames = 0x10;
constexpr eWhoCatType kPCatGroups = 0x20;
constexpr eWhoCatType kSCatNames = 0x40;
constexpr eWhoCatType kSCatGroups = 0x80;
constexpr eWhoCatType kWho = 0x0F;
constexpr eWhoCatType kCat = 0xF0;
constexpr eWhoCatType kPersonal = 0x33;
constexpr eWhoCatType kShared = 0xCC;
constexpr eWhoCatType kNames = 0x55;
constexpr eWhoCatType kGroups = 0xAA;
constexpr eWhoCatType kAll = 0xFF;
// The other list of the same kind and scope (names <-> groups).
constexpr eWhoCatType Companion(eWhoCatType bit) {
    return (bit & kNames) ? eWhoCatType(bit << 1) : eWhoCatType(bit >> 1);
}
// True for exactly one list bit.
constexpr bool IsSingle(unsigned types) { return types != 0 && types <= kAll && (types & (types - 1)) == 0; }
} // namespace wct

// Bit i of a bit string: bit i % 8 of byte i / 8.
inline bool WcBit(const unsigned char* bits, unsigned i) { return (bits[i / 8] >> (i % 8)) & 1; }
inline void WcSetBit(unsigned char* bits, unsigned i, bool on) {
    if (on)
        bits[i / 8] = static_cast<unsigned char>(bits[i / 8] | (1u << (i % 8)));
    else
        bits[i / 8] = static_cast<unsigned char>(bits[i / 8] & ~(1u << (i % 8)));
}
// Copies a stored text of at most max bytes (ended by a zero or by max) into
// out (size bytes, at least 1), cut to fit and terminated.
void WcCopyText(const unsigned char* src, unsigned max, char* out, unsigned size);

constexpr short kWcNameLen = 12;      // characters of a name, no terminator at 12
constexpr short kWcMaxMembers = 720;  // members of a database
constexpr unsigned kWcMemberBytes = kWcMaxMembers / 8;
constexpr unsigned kWcDescLen = 60;   // characters of a description
constexpr unsigned kWcDescSlot = 61;  // a description and its terminator
constexpr unsigned kWcDescPerBlock = 16;
constexpr unsigned short kWcDescBlockBytes = kWcDescPerBlock * kWcDescSlot;
static_assert(kWcDescBlockBytes == 976);

// User record fields (952-byte body) that the lists use.
namespace wcuser {
constexpr unsigned kBodyBytes = 952;
constexpr unsigned kNormalWho = 26;     // st_selected_who
constexpr unsigned kNormalCat = 132;    // st_selected_cat
constexpr unsigned kOwnRecord = 494;
constexpr unsigned kMember = 498;
constexpr unsigned kCounters = 522;     // the member's copy of the change counters
constexpr unsigned kPWhoNames = 526;
constexpr unsigned kPWhoGroups = 530;
constexpr unsigned kPCatNames = 534;
constexpr unsigned kPCatGroups = 538;
constexpr unsigned kPWhoNamesTable = 542;
constexpr unsigned kPWhoGroupsTable = 546;
constexpr unsigned kPCatNamesTable = 550;
constexpr unsigned kPCatGroupsTable = 554;
} // namespace wcuser

// ---- selections ----

// Bit i of a part is item i of that list.
struct st_selected_who {
    unsigned char pNames[8];
    unsigned char pGroups[2];
    unsigned char sNames[90];
    unsigned char sGroups[6];
};
static_assert(sizeof(st_selected_who) == 106);

struct st_selected_cat {
    unsigned char pNames[30];
    unsigned char pGroups[2];
    unsigned char sNames[90];
    unsigned char sGroups[6];
};
static_assert(sizeof(st_selected_cat) == 128);

// A selection of either kind, laid out like st_selected_cat.
struct st_generic_selected {
    unsigned char pNames[30];
    unsigned char pGroups[2];
    unsigned char sNames[90];
    unsigned char sGroups[6];
};
static_assert(sizeof(st_generic_selected) == 128);

// ---- layouts ----

// Where everything of one list lies, and its neighbours.
struct stWhoCatLayout {
    eWhoCatType bit;
    uint16_t recType;        // without the storage flags
    int32_t fixedRecord;     // shared lists; 0 for the member's own
    uint16_t userField;      // personal lists: field of the user record naming the list
    uint16_t capacity;       // N
    uint16_t memberBits;     // M
    uint16_t inUseBytes;     // N / 8
    uint16_t specialBytes;   // is-user bits (90) or user-group bits (6), else 0
    uint16_t offInUse, offSpecial, offDesc, offSort, offNames, offRows, offUserRecs;
    uint16_t bodyBytes;
    uint16_t tableType;      // item-to-set table
    int32_t tableRecord;     // shared lists; 0 for the member's own
    uint16_t tableUserField; // personal lists
    uint16_t selWhoOffset;   // this list's part in st_selected_who / st_selected_cat
    uint16_t genericOffset;  // this list's part in st_generic_selected
    uint16_t entrySetType;   // 1030 who, 1060 category

    uint16_t RowBytes() const { return memberBits / 8; }
    uint16_t DescEntries() const { return (capacity + 15) / 16; }
    bool IsWho() const { return (bit & wct::kWho) != 0; }
    bool IsShared() const { return (bit & wct::kShared) != 0; }
};

// The layout of one list bit (null for anything else).
const stWhoCatLayout* WhoCatLayout(eWhoCatType bit);

// ---- the lists ----

class CVWhoCatLists;

// One list: a generic record of the list's type whose buffer is the body.
class CVWhoCatList : public CVGenericRecord {
public:
    CVWhoCatList(NBDatabase& db, eWhoCatType bit);
    ~CVWhoCatList() override;

    const stWhoCatLayout& Layout() const { return *layout_; }
    eWhoCatType TypeBit() const { return layout_->bit; }
    // False when the body could not be allocated (every operation gives 111).
    bool HasBody() const { return body_ != nullptr; }
    unsigned char* Body() { return body_.get(); }
    const unsigned char* Body() const { return body_.get(); }
    // Clears the body (an empty list).
    void Clear();

    // Reads the list (the whole body). The stored body must have the list's
    // length (208 otherwise) and pass the checks above (208); on any failure
    // the copy in memory is kept and no lock is left. On success the current
    // member's normal-search selection is cut down to the in-use bits, and
    // after a who list its who bits are refreshed.
    CVError Read(eLockModes mode);

    // ---- the body ----
    uint16_t Count() const;
    void SetCount(uint16_t count);
    bool InUse(short i) const;
    void SetInUse(short i, bool on);
    unsigned char* InUseBits() { return at(layout_->offInUse); }
    // Record number of description block k (0: none yet).
    int32_t DescBlock(short k) const;
    void SetDescBlock(short k, int32_t record);
    unsigned char* DescTable() { return at(layout_->offDesc); }
    uint16_t SortEntry(short p) const;
    void SetSortEntry(short p, uint16_t index);
    // Item i's 12 name bytes (not terminated when full).
    const unsigned char* NameBytes(short i) const { return at(layout_->offNames + unsigned(i) * kWcNameLen); }
    unsigned char* NameSlots() { return at(layout_->offNames); }
    // The name of item i, terminated, in out (size bytes: 13 holds any name).
    void GetName(short i, char* out, unsigned size) const;
    // Copies at most 12 characters of name into item i's slot, zero-padded.
    void SetName(short i, const char* name);
    // Item i's membership row (RowBytes()).
    unsigned char* Row(short i) { return at(layout_->offRows + unsigned(i) * layout_->RowBytes()); }
    const unsigned char* Row(short i) const { return at(layout_->offRows + unsigned(i) * layout_->RowBytes()); }
    unsigned char* Rows() { return at(layout_->offRows); }
    // Is-user bits (shared who names) or user-group bits (shared who groups);
    // null for the other lists.
    unsigned char* SpecialBits() { return layout_->specialBytes ? at(layout_->offSpecial) : nullptr; }
    bool SpecialBit(short i) const;
    void SetSpecialBit(short i, bool on);
    // The record number of the item-to-set table (the member's for a personal
    // list; 0 when there is no current member).
    int32_t TableRecord() const;
    // The list's record number as the last read, lock or write used it.
    int32_t ListRecord() const { return RecNo(); }

    void DiskToNative(unsigned char*, unsigned short) override {}

    // 0 when body bytes (bodyBytes of them) make a list of this layout that
    // can be used safely, else 208.
    static CVError Check(const stWhoCatLayout& layout, const unsigned char* body);

protected:
    CVWhoCatLists* lists() const;
    void trace(CVError code, int line) const;

private:
    unsigned char* at(unsigned off) { return body_.get() + off; }
    const unsigned char* at(unsigned off) const { return body_.get() + off; }
    void narrowSelection();

    const stWhoCatLayout* layout_;
    std::unique_ptr<unsigned char[]> body_;
};

// A personal list: its record number comes from the current user record at
// every read, lock and write (206 when no member is current).
class CVPersonalWhoCatList : public CVWhoCatList {
public:
    using CVWhoCatList::CVWhoCatList;
    CVError ValidateRecordNumber() override;
};

class NBPWhoNames : public CVPersonalWhoCatList {
public:
    explicit NBPWhoNames(NBDatabase& db) : CVPersonalWhoCatList(db, wct::kPWhoNames) {}
};
class NBPWhoGroups : public CVPersonalWhoCatList {
public:
    explicit NBPWhoGroups(NBDatabase& db) : CVPersonalWhoCatList(db, wct::kPWhoGroups) {}
};
class NBPCatNames : public CVPersonalWhoCatList {
public:
    explicit NBPCatNames(NBDatabase& db) : CVPersonalWhoCatList(db, wct::kPCatNames) {}
};
class NBPCatGroups : public CVPersonalWhoCatList {
public:
    explicit NBPCatGroups(NBDatabase& db) : CVPersonalWhoCatList(db, wct::kPCatGroups) {}
};
class NBSCatNames : public CVWhoCatList {
public:
    explicit NBSCatNames(NBDatabase& db) : CVWhoCatList(db, wct::kSCatNames) {}
};
class NBSCatGroups : public CVWhoCatList {
public:
    explicit NBSCatGroups(NBDatabase& db) : CVWhoCatList(db, wct::kSCatGroups) {}
};

// The shared who names: item n is member n when its is-user bit is set.
class NBSWhoNames : public CVWhoCatList {
public:
    explicit NBSWhoNames(NBDatabase& db) : CVWhoCatList(db, wct::kSWhoNames) {}

    bool IsUser(short n) const { return SpecialBit(n); }
    // General record of member n's user record.
    int32_t UserRecord(short n) const;
    void SetUserRecord(short n, int32_t record);

    // on: sets is-user bit n and creates member n under item n's name (its
    // user record goes to slot n); when the current user object had a record
    // before, the current member's record and personal lists are read back.
    // A name that is a member already is left as it is (0). Off: clears the
    // bit only; the member's records stay. Memory only: the caller writes the
    // list. A failure leaves bit and slot as they were. 215 for n outside
    // 0..719.
    CVError ChangeIsUserStatus(short on, short n);

    // The member a user name signs in as, from the list as last read.
    // Without membership checking everybody is member 1. Otherwise the first
    // member in use whose name equals name's first 12 characters (case
    // ignored); not found: 228 and member 1 when guests may open, else -1; a
    // match on "Guest" when guests may not open: 229 and -1. Open modes 3
    // and 4 skip both guest rules (not found: 228 and -1). An empty name:
    // 228 and -1. *err is 0 for a member found.
    short MatchDbMember(const char* name, short openMode, CVError* err) const;
    // Adds `name` as a shared who name marked as a member, with its
    // description and every record of a new member. *member is its number.
    // The list full: string 2 and 207; the name taken: string 10 and 106.
    CVError AddDBUser(const char* name, const char* description, short* member);
};

// The shared who groups: group g is a user group when its bit is set; each
// user group has an entry set in the group-indexed tables 10 and 12.
class NBSWhoGroups : public CVWhoCatList {
public:
    static constexpr int32_t kReaderGroupsTable = 10;   // sets of type 1100
    static constexpr int32_t kModifierGroupsTable = 12; // sets of type 1110
    static constexpr unsigned short kTableBytes = 48 * 4;

    explicit NBSWhoGroups(NBDatabase& db) : CVWhoCatList(db, wct::kSWhoGroups) {}

    bool IsUserGroup(short g) const { return SpecialBit(g); }
    // Sets (on 1) or clears the user-group bit g; when it changes, gives the
    // group an entry set in tables 10 and 12, or frees them (entry -1). A
    // failure undoes what was done and leaves the bit as it was. The caller
    // writes the list. 215 for g outside 0..47.
    CVError ChangeIsUserGroupStatus(short on, short g);

private:
    CVError undoTables(short g, int upTo, const int32_t* allocated);
};

// ---- descriptions ----

// A block of 16 descriptions of 61 bytes (60 characters and a terminator);
// item i's lies in block i / 16 at (i % 16) * 61.
class NBWhoCatDescBuf : public CVGenericRecord {
public:
    static constexpr uint16_t kRecType = 2037;
    explicit NBWhoCatDescBuf(NBDatabase& db);

    // The block `record`; a body of another length than 976 gives 208 (the
    // buffer is then cleared).
    CVError Read(int32_t record, eLockModes mode);
    CVError Write(int32_t record);

    // Description of slot (0..15), terminated, in out (size bytes).
    void GetDescription(short slot, char* out, unsigned size) const;
    // At most 60 characters, the rest of the slot zero.
    void SetDescription(short slot, const char* text);
    unsigned char* Block() { return block_; }
    void DiskToNative(unsigned char*, unsigned short) override {}

    static short BlockOf(short item) { return item / short(kWcDescPerBlock); }
    static short SlotOf(short item) { return item % short(kWcDescPerBlock); }

private:
    unsigned char block_[kWcDescBlockBytes];
};

// ---- change counters ----

// One write counter and a one-byte counter per shared item:
//   0 u16 write counter | 2 720 shared who names | 722 48 shared who groups |
//   770 720 shared category names | 1,490 48 shared category groups
// The database copy is general record 14, every member has one (user record
// field 522), the manager holds one in memory. Counters wrap.
class NBWcSerialNums {
public:
    static constexpr uint16_t kRecType = 2038;
    static constexpr int32_t kDbRecord = 14;
    static constexpr unsigned short kBodyBytes = 1538;
    static constexpr unsigned kOffWho = 2, kOffWhoGroups = 722, kOffCat = 770, kOffCatGroups = 1490;

    explicit NBWcSerialNums(NBDatabase& db);

    // The database copy (record 14). Each write increments the write counter
    // first. A read of a record that cannot be decoded (212) writes a fresh
    // all-zero record instead and succeeds (the asked lock is then taken
    // again); any other failure is reported (source whocat) and returned.
    CVError LockDB(eLockModes mode, int on);
    CVError ReadDB(eLockModes mode);
    CVError WriteDB();
    // The current member's copy (user record field 522), the same way.
    CVError LockUser(eLockModes mode, int on);
    CVError ReadUser(eLockModes mode);
    CVError WriteUser();

    // After an entry was saved with the given shared items: counts them up in
    // the database copy and, where the manager's copy was level with it, in
    // the manager's copy and the member's copy too. force writes the database
    // copy even when no item was selected.
    CVError Update(st_selected_who* who, st_selected_cat* cat, int force);

    uint16_t WriteCounter() const;
    unsigned char* Body() { return body_; }
    const unsigned char* Body() const { return body_; }
    uint8_t WhoName(short i) const { return body_[kOffWho + i]; }
    uint8_t WhoGroup(short i) const { return body_[kOffWhoGroups + i]; }
    uint8_t CatName(short i) const { return body_[kOffCat + i]; }
    uint8_t CatGroup(short i) const { return body_[kOffCatGroups + i]; }

private:
    CVError userRecord(int32_t* record) const;
    CVError lock(int32_t record, eLockModes mode, int on);
    CVError read(int32_t record, eLockModes mode);
    CVError write(int32_t record);

    NBDatabase& db_;
    unsigned char body_[kBodyBytes];
};

// ---- standard-assignment counters ----

// General record 16: u16 counters of the standard assignments that contain a
// shared item: 720 shared category names from 0, 48 shared category groups
// from 1,440, 720 shared who names from 1,536, 48 shared who groups from 2,976.
class NBStdAssignment : public CVGenericRecord {
public:
    static constexpr uint16_t kRecType = 2028;
    static constexpr int32_t kRecord = 16;
    static constexpr unsigned short kBodyBytes = 3072;
    static constexpr unsigned kOffCat = 0, kOffCatGroups = 1440, kOffWho = 1536, kOffWhoGroups = 2976;

    explicit NBStdAssignment(NBDatabase& db);

    using CVGenericRecord::Read;
    // With the general-record file's lock-mode override `wait` when it is not
    // 1. A body of another length gives 208. Failures are reported (whocat).
    CVError Read(eLockModes mode, unsigned wait);
    // Counts items newly in `after` up and items gone from it down (never
    // below 0); shared parts only, memory only.
    void UpdateWhoBytes(const st_selected_who* before, const st_selected_who* after);
    void UpdateCatBytes(const st_selected_cat* before, const st_selected_cat* after);

    uint16_t Counter(unsigned offset, short i) const;
    void DiskToNative(unsigned char*, unsigned short) override {}

private:
    void updateBytes(const unsigned char* before, const unsigned char* after, unsigned bytes,
                     unsigned offset);
    unsigned char body_[kBodyBytes];
};

// ---- add/modify rights of the shared lists ----

// General record 24 (type 2039): bit n set when member n may add, change or
// delete items of the shared lists.
class CatAddModRights {
public:
    static constexpr uint16_t kRecType = 2039;
    static constexpr int32_t kRecord = 24;

    explicit CatAddModRights(NBDatabase& db);
    // A body of another length than 90 gives 208.
    CVError Read(eLockModes mode);
    CVError Write();
    // Member 0 and the database's creator always, member 1 never, else bit
    // `member`. Outside 0..719: traced with 206, false.
    bool HasRights(short member) const;
    // Outside 0..719: traced with 206, ignored.
    void SetRights(short member, int on);
    unsigned char* Bits() { return bits_; }

private:
    unsigned char bits_[kWcMemberBytes];
    CVMiscRecordNoSwap rec_;
    NBDatabase& db_;
};

// ---- an item being added or changed ----

struct stWhoCatAddModInfo {
    int16_t unused = 0;
    int16_t personal = 0;
    int16_t group = 0;
    int16_t user = 0;
    int16_t who = 0; // false: a category
    int16_t index = 0;

    // Store their flag; a user item that is not a shared who item is traced
    // with 206 and stored all the same.
    void IsPersonal(int on);
    void IsUser(int on);
    void IsWho(int on);
    void IsGroup(int on) { group = static_cast<int16_t>(on != 0); }
    // A who item that is neither personal nor a member.
    bool IsResource() const { return who && !personal && !user; }

private:
    void check(int line) const;
};
static_assert(sizeof(stWhoCatAddModInfo) == 12);

// ---- item cursors ----

enum eRelationalOp : int16_t {
    eGreater = 0,
    eGreaterEqual = 1,
    eEqual = 2,
    eLessEqual = 3,
    eLess = 4,
};

class CVWhoCatIteratorItem;

// An item of one of the lists: its type bit and its index.
class CVWhoCatItem {
public:
    CVWhoCatItem() = default;
    CVWhoCatItem(unsigned short type, short index) : type_(type), index_(index) {}
    virtual ~CVWhoCatItem() = default;

    // Stores the type; a type the class does not accept is traced with 206
    // and stored all the same. The base accepts all eight bits.
    virtual unsigned short SetType(unsigned short type);
    virtual bool IsCategory() const = 0;
    virtual void Maximize() = 0;
    virtual void Minimize() = 0;
    // A new minimized item of the same kind (the caller owns it).
    virtual CVWhoCatIteratorItem* NewIterator() const = 0;

    unsigned short Type() const { return type_; }
    short Index() const { return index_; }
    void SetIndex(short index) { index_ = index; }

protected:
    bool accept(unsigned short type, unsigned short accepted);

    uint16_t type_ = 0;
    int16_t index_ = 0;
};

// An item with its name: ordered by name (case ignored), then by type bit.
class CVWhoCatIteratorItem : public CVWhoCatItem {
public:
    CVWhoCatIteratorItem() = default;

    // The name against name, at most 12 characters, case ignored: <0, 0, >0.
    short CompareName(const char* name) const;
    // At most size - 1 characters and a terminator; "None" for the maximum.
    void GetName(char* out, short size) const;
    // At most 12 characters, terminated.
    void SetName(const char* name);
    const char* Name() const { return name_; }
    // The name is the maximum (twelve 0xFF bytes).
    bool IsMaxName() const;

    bool operator>(const CVWhoCatIteratorItem& o) const { return compare(o) > 0; }
    bool operator>=(const CVWhoCatIteratorItem& o) const { return compare(o) >= 0; }
    bool operator==(const CVWhoCatIteratorItem& o) const { return compare(o) == 0; }
    bool operator<(const CVWhoCatIteratorItem& o) const { return compare(o) < 0; }
    bool operator<=(const CVWhoCatIteratorItem& o) const { return compare(o) <= 0; }

protected:
    void setExtreme(unsigned short type, bool max);
    int compare(const CVWhoCatIteratorItem& o) const;

    char name_[kWcNameLen + 1] = {};
};

class CVWhoIteratorItem : public CVWhoCatIteratorItem {
public:
    CVWhoIteratorItem() { CVWhoIteratorItem::Minimize(); }
    unsigned short SetType(unsigned short type) override;
    bool IsCategory() const override { return false; }
    void Maximize() override { setExtreme(wct::kSWhoGroups, true); }
    void Minimize() override { setExtreme(wct::kPWhoNames, false); }
    CVWhoCatIteratorItem* NewIterator() const override;
};

class CVCatIteratorItem : public CVWhoCatIteratorItem {
public:
    CVCatIteratorItem() { CVCatIteratorItem::Minimize(); }
    unsigned short SetType(unsigned short type) override;
    bool IsCategory() const override { return true; }
    // The maximum category stands for no category: it sorts after every real
    // one and shows as "None".
    void Maximize() override { setExtreme(wct::kSCatGroups, true); }
    void Minimize() override { setExtreme(wct::kPCatNames, false); }
    CVWhoCatIteratorItem* NewIterator() const override;
};

// ---- the database's lists ----

// What the lists need of the database's current member: its user record and
// the user operations of the lists. The current-user object serves it and
// registers itself with the lists (CVWhoCatLists::SetMember).
class CVWhoCatMember {
public:
    virtual ~CVWhoCatMember() = default;
    // The current member's user record body (952 bytes), null without one.
    virtual unsigned char* CurrentUserRecord() = 0;
    // Refreshes the current member's normal-search who bits from the lists.
    virtual void FixupWhoNormalSearchBits() = 0;
    // Creates the records of member `member` (in the current-user object).
    virtual CVError SetupUser(const char* name, short member, int32_t* record) = 0;
    // Reads user record `record` back into the current-user object, then the
    // member's four personal lists; no lock kept.
    virtual CVError ReadUserBack(int32_t record) = 0;
};

// The in-memory lists and change counters of the database (one object per
// database, NBDatabase::GetWhoCatLists), in the order the who/category
// manager keeps them. Without a registered member there is no current user
// record: personal lists give 206 and member set-up is refused.
class CVWhoCatLists {
public:
    explicit CVWhoCatLists(NBDatabase& db);
    virtual ~CVWhoCatLists();
    CVWhoCatLists(const CVWhoCatLists&) = delete;
    CVWhoCatLists& operator=(const CVWhoCatLists&) = delete;

    // The list of one type bit, null for anything else.
    CVWhoCatList* List(unsigned short typeBit);
    NBWcSerialNums& Counters() { return counters_; }
    NBDatabase& Database() const { return db_; }

    // The current member (not owned; null for none).
    void SetMember(CVWhoCatMember* member) { member_ = member; }
    CVWhoCatMember* Member() const { return member_; }

    // The member's services, or what stands for them without a member.
    unsigned char* CurrentUserRecord() const { return member_ ? member_->CurrentUserRecord() : nullptr; }
    void FixupWhoNormalSearchBits() const {
        if (member_) member_->FixupWhoNormalSearchBits();
    }
    CVError SetupUser(const char* name, short member, int32_t* record);
    CVError ReadUserBack(int32_t record) { return member_ ? member_->ReadUserBack(record) : 0; }
    // The database creator's member number (master record).
    short CreatorMember() const;
    // The database's entry-set store.
    NBBitStrRecMgr* EntrySets() const;

    NBPCatGroups pCatGroups;
    NBPCatNames pCatNames;
    NBPWhoGroups pWhoGroups;
    NBPWhoNames pWhoNames;
    NBSCatGroups sCatGroups;
    NBSCatNames sCatNames;
    NBSWhoGroups sWhoGroups;
    NBSWhoNames sWhoNames;

private:
    NBWcSerialNums counters_;
    NBDatabase& db_;
    CVWhoCatMember* member_ = nullptr;
};

// Notes a failure of the lists in the engine's error record (source whocat)
// and, with report, shows it through the database's error manager.
void WhoCatFailure(NBDatabase& db, CVError code, int line, bool report);
