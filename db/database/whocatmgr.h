// The who/category manager: the database's keeper of the eight lists in
// memory and of the change counters. It reads, locks and writes the lists as
// a group and performs the operations that change them: adding an item with
// its description and entry set, renaming, deleting, the membership rows
// between names and groups (kept as mirror images in the companion list), the
// hidden categories of the current member, the right to change the shared
// lists and the delete protection between workstations. Every change works on
// a fresh read of the lists it touches under their update locks and ends by
// writing them.
//
// It also looks up other members' user records by name (password, external
// mail name) through user-record objects of its own, never through the
// current user's, and walks the items of one kind in alphabetical order with
// the display texts of a view's columns.
#pragma once
#include <cstdint>

#include "db/database/wciter.h"
#include "db/database/whocat.h"
#include "os/cverror.h"
#include "os/cvfile.h"

class NBDatabase;
class NBAccessMgr;

// Reads the lists named by types in the group order (personal who names,
// personal who groups, shared who names, shared who groups, personal category
// names, ..., shared category groups). At the first failure the lists already
// read are unlocked when mode is 2, and the failure is returned.
CVError ReadWhoCatLists(CVWhoCatLists& lists, unsigned short types, eLockModes mode);

class CVWhoCatMgr : public CVWhoCatLists {
public:
    // Results of AddWhoCat beside an index.
    static constexpr short kFailed = -1;
    static constexpr short kExists = 5000;  // + the index of the item found
    static constexpr short kFull = 10000;
    static constexpr short kNoRights = 10001;
    // The index that makes AddWhoCat's check mode a plain look-up.
    static constexpr short kLookUp = 769;
    // Shared category names: the list stops taking items 20 short of its size.
    static constexpr short kSharedCatLimit = 700;
    // AddWhoCat modes.
    static constexpr short kModeAdd = 1;
    static constexpr short kModeCheck = 2;
    // Which_to_display's `what` bits.
    static constexpr unsigned short kShowCategories = 0x01;
    static constexpr unsigned short kShowAssignees = 0x02;
    static constexpr unsigned short kShowRecipients = 0x04;
    static constexpr unsigned short kShowOwner = 0x08;
    static constexpr unsigned short kShowFiltered = 0x10;
    static constexpr unsigned short kShowUnexpected = 0x20;

    explicit CVWhoCatMgr(NBDatabase& db);
    ~CVWhoCatMgr() override;

    // ---- the lists as a group ----
    CVError read_wc_data(unsigned short types, eLockModes mode);
    // Locks or unlocks every list named; all are attempted, the last failure
    // is returned.
    CVError lock_wc_data(unsigned short types, eLockModes mode, int on);
    // Writes the lists named (each write releases its lock); stops at the
    // first failure.
    CVError write_wc_data(unsigned short types);

    // ---- changing items ----
    // Adds `name` to list `type` (mode 1) or checks it (mode 2: index 769 a
    // plain look-up without locks; a real index checks a new name for that
    // item and leaves the list locked for update when the name may be used).
    // Returns the new index, index + 5000 of an equal name (*foundType its
    // list), 10000 full, 10001 no right to change shared lists, or -1 with
    // *error set (215 empty name, 111, read or write failures).
    short AddWhoCat(unsigned short type, const char* name, const char* description, short mode,
                    short index, unsigned short* foundType, int isUser, int thisListOnly,
                    int addToNormalSearch, int skipRights, CVError* error);
    // Renames the item (and replaces its description when one is given). 0;
    // -1 when the name is taken (alerted with alert) or a step failed; 10001
    // when the current member may not change the shared lists.
    CVError ModifyWhoCatItem(const char* name, const char* description, const stWhoCatAddModInfo* item,
                             int alert);
    // Deletes item `index` of list `type` when its stored name is `name`. 0,
    // -1, the first read's code, or 10001 without the right for a shared list.
    CVError DeleteWhoCat(short index, const char* name, unsigned short type);

    // ---- membership rows ----
    // out (128 bytes, cleared first) gets item index's row: a group's names in
    // the names part of its scope, a name's groups in the groups part.
    CVError GetNameGroupBits(unsigned short type, short index, st_generic_selected* out, int reread);
    // Stores bits as item index's row and mirrors it into the companion list.
    CVError SetNameGroupBits(unsigned short type, short index, const unsigned char* bits);
    // *out: the entry set of item index holds at least one entry.
    CVError HasEntriesAssigned(int* out, unsigned short type, short index);

    // ---- rights to change the shared lists ----
    // Member 0 and the database's creator always, else the member's bit of
    // the rights record (false when it cannot be read).
    bool UserCanAddModSharedCat(short member);
    CVError ReadModSharedCat(unsigned char* bits, eLockModes mode);
    CVError WriteModSharedCat(const unsigned char* bits);

    // ---- hidden categories of the current member ----
    void GetFlippedHiddenCatBits(st_selected_cat* out);
    void SetFlippedHiddenCatBits(st_selected_cat* hidden);
    // Each part becomes (NOT part) AND the in-use bits of its list.
    void FlipHiddenCatBits(st_selected_cat* sel);

    // ---- delete protection between workstations ----
    // While items are offered for assignment: the shared lock of the token.
    CVError StartCatDeleteProtectionForAssig();
    CVError StopCatDeleteProtectionForAssign();
    // Before deleting: the update and then the exclusive lock of the token,
    // each given up after six attempts (203 while anybody is assigning).
    CVError StartCatDeleteProtectionForDelet();
    CVError StopCatDeleteProtectionForDeleti();
    CVError StartWhoDeleteProtectionForAssig();
    CVError StopWhoDeleteProtectionForAssign();
    CVError StartWhoDeleteProtectionForDelet();
    CVError StopWhoDeleteProtectionForDeleti();

    // ---- other members' user records ----
    // Each finds the member by name among the shared who names that are
    // members (12 characters, case ignored), reading the names into a list of
    // its own; none keeps a lock. Passwords are the stored, enciphered form.
    // 104 when no member has the name.
    CVError AddPassword(const unsigned char* name, const unsigned char* password);
    // password gets the 13-byte field. No such member: 0, password untouched.
    CVError GetPassword(const unsigned char* name, unsigned char* password);
    // out gets the name and its terminator (101 bytes). No such member: 0, out
    // untouched.
    CVError GetExternalMailName(const unsigned char* name, unsigned char* out);
    // The member of that number (its is-user bit is not tested).
    CVError GetExternalMailName(short member, unsigned char* out);
    // 104 when no member has the name.
    CVError SetExternalMailName(const unsigned char* name, const unsigned char* mailName);

    // ---- alphabetical walk and display texts ----
    void FillOutName(CVWhoCatIteratorItem* item);
    CVError GetFirstAssignee(const CVWhoCatIteratorItem& from, CVWhoCatIteratorItem* out, eRelationalOp op,
                             const st_selected_who& sel);
    CVError GetNextAssignee(CVWhoCatIteratorItem* out, const st_selected_who& sel);
    CVError GetFirstCategory(const CVWhoCatIteratorItem& from, CVWhoCatIteratorItem* out, eRelationalOp op,
                             const st_selected_cat& sel, int withNone);
    CVError GetNextCategory(CVWhoCatIteratorItem* out, const st_selected_cat& sel, int withNone);
    // Writes the column text of an entry into text (size bytes) and returns
    // the number of items it stands for.
    short Which_to_display(unsigned short what, const stWcShownBits& entry, char* text, short size,
                           NBAccessMgr* access);

    short CatDirection() const { return catDirection_; }
    short WhoDirection() const { return whoDirection_; }
    const CVCatIteratorItem& CurrentCategory() const { return curCat_; }
    const CVWhoIteratorItem& CurrentAssignee() const { return curWho_; }

private:
    short currentMember() const;
    short fail(CVError* error, CVError code, int line);
    CVError protectionForAssign(int32_t token, int on);
    CVError protectionForDelete(int32_t token, int on);
    // *record: the user record of the member named `name`, 0 for none.
    CVError findMember(const unsigned char* name, int32_t* record);
    // Copies the external mail name of user record `record` into out.
    CVError lookupExternal(int32_t record, unsigned char* out);
    CVError firstItem(const CVWhoCatIteratorItem& from, CVWhoCatIteratorItem* out, eRelationalOp op,
                      const unsigned char* sel, bool category, int withNone);

    short catDirection_ = 1;
    short whoDirection_ = 1;
    CVCatIteratorItem curCat_;
    CVWhoIteratorItem curWho_;
};
