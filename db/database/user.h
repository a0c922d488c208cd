// Users: the user record of one member (general record type 2023, 952 bytes,
// stored as it is held) and the database's current user, who is also the
// member the who/category lists serve.
//
// User record body (little-endian):
//     0  13  member name, up to 12 characters, terminated, zero-padded
//    13  13  password: the 8 enciphered bytes the password check compares
//    26 106  normal-search who selection (st_selected_who)
//   132 128  normal-search category selection (st_selected_cat; set = shown)
//   260 106  standard who assignment of new entries
//   366 128  standard category assignment of new entries
//   494   4  the record's own record number
//   498   2  member number (0..719)
//   500   1  user flags (kFlag...)
//   501   1  not used
//   502  20  entry-set records of types 1070, 1020, 1010, 1050, 1040
//   522  36  general records: change counters, the four personal lists and
//            their four item-to-set tables
//   558   4  not used (-1)    562 4 synchronisation record
//   566   8  not used (-1, -1)
//   574   4  un_date_time of the last reconcile   578 2 last export/import
//   580 104  four address labels of 26 bytes
//   684  66  six phone labels of 11 bytes
//   750   4  default address format
//   754  90  proxy rights: bit m = member m may act for this member
//   844 101  external mail name: up to 100 characters (844..943), byte 944
//            always 0 so that a name of 100 characters stays terminated
//   945   7  not used
//
// New-mail record: general record 22 (type 2004), 90 bytes, bit n = member n
// has new mail.
#pragma once
#include <cstdint>
#include <memory>

#include "db/database/whocat.h"
#include "db/storage/miscrecs.h"
#include "os/cverror.h"
#include "os/cvfile.h"

class NBDatabase;
class CVWhoCanUserSchedule;

class NBDbUserInfo : public CVGenericRecord {
public:
    static constexpr uint16_t kRecType = 2023;
    static constexpr unsigned short kBodyBytes = wcuser::kBodyBytes;
    static_assert(kBodyBytes == 952);

    // Field offsets.
    static constexpr unsigned kOffName = 0;
    static constexpr unsigned kOffPassword = 13;
    static constexpr unsigned kPasswordField = 13;
    static constexpr unsigned kPasswordBytes = 8;
    static constexpr unsigned kOffNormalWho = wcuser::kNormalWho;
    static constexpr unsigned kOffNormalCat = wcuser::kNormalCat;
    static constexpr unsigned kOffStdWho = 260;
    static constexpr unsigned kOffStdCat = 366;
    static constexpr unsigned kOffOwnRecord = wcuser::kOwnRecord;
    static constexpr unsigned kOffMember = wcuser::kMember;
    static constexpr unsigned kOffFlags = 500;
    static constexpr unsigned kOffProxyRights = 754;
    static constexpr unsigned kOffMailName = 844;
    static constexpr unsigned kMailNameLen = 100;
    static constexpr unsigned kMailNameField = 101;
    static_assert(kOffMailName + kMailNameLen == 944 && kOffMailName + kMailNameField == 945);

    // User flags (byte 500).
    static constexpr uint8_t kFlagOwnWhoSearch = 0x01; // the who search is the member's own choice
    static constexpr uint8_t kFlagShowStdAssign = 0x20; // assignees show the standard assignment too
    static constexpr uint8_t kFlagNotifyAppointments = 0x04; // mail the attendees of new appointments
    static constexpr uint8_t kFlagNotifyTasks = 0x08;        // mail the people of new tasks
    // Bits 6-7: who may read and modify the member's new entries (0 nobody
    // else, 1 everybody reads, 2 and 3 everybody reads and modifies).
    static constexpr unsigned kDefaultAccessShift = 6;

    explicit NBDbUserInfo(NBDatabase& db);
    // The password field does not outlive the object.
    ~NBDbUserInfo() override;

    using CVGenericRecord::Read;
    // Reads user record `record` under lock mode `mode` (a `wait` other than
    // 1 is the general-record file's lock-mode override for the call). The
    // body must be 952 bytes (208) or empty; the current user refuses an
    // empty one too (208). For the current user the member's four personal
    // lists are read next and its normal-search who bits refreshed. A failure
    // of either read is shown through the error manager (source user) and
    // leaves the body, the record number, the member the object stands for
    // and its personal lists as they were, with no lock of this read kept.
    CVError Read(int32_t record, eLockModes mode, unsigned wait);
    // The current user's who bits are refreshed first; then the generic write
    // (the caller holds the record's update lock; the write releases it).
    CVError Write();

    // With user flag bit 0 clear: the personal parts of the normal-search who
    // selection become the in-use bits of the personal who names and groups;
    // the shared parts become those of the shared lists when the database
    // checks membership and shared who names 0 and 1 both exist, stay as they
    // are with membership checking otherwise, and are cleared without it.
    void FixupWhoNormalSearchBits();

    // Creates every record of a new member `member` named `name` (its first
    // 12 characters) in the database's current-user object, whose contents
    // it replaces: the user record (its number in *record), the member's
    // entry sets, lists, item-to-set tables, change-counter copy and first
    // description blocks, its slots of the member-indexed tables, its
    // default selections, labels and address format, and its right to
    // change shared categories. Any failure undoes the call: the shared
    // tables' slots and counters are put back, every record made is freed
    // (*record 0), and the object and the lists in memory are as before.
    // 215 for a member outside 0..719 or a null name or record.
    CVError SetupUser(const char* name, short member, int32_t* record);

    // ---- the body ----
    unsigned char* Body() { return body_; }
    const unsigned char* Body() const { return body_; }
    // The member name, terminated, in out (13 bytes hold any name).
    void GetName(char* out, unsigned size) const;
    // The 13-byte password field.
    const unsigned char* PasswordField() const { return body_ + kOffPassword; }
    // Stores the 8 enciphered bytes and clears the rest of the field.
    void SetPassword(const unsigned char* enciphered);
    st_selected_who* NormalWho() { return reinterpret_cast<st_selected_who*>(body_ + kOffNormalWho); }
    st_selected_cat* NormalCat() { return reinterpret_cast<st_selected_cat*>(body_ + kOffNormalCat); }
    st_selected_who* StdWho() { return reinterpret_cast<st_selected_who*>(body_ + kOffStdWho); }
    st_selected_cat* StdCat() { return reinterpret_cast<st_selected_cat*>(body_ + kOffStdCat); }
    const st_selected_who* StdWho() const { return reinterpret_cast<const st_selected_who*>(body_ + kOffStdWho); }
    int32_t OwnRecord() const { return Field32(kOffOwnRecord); }
    short MemberNumber() const;
    uint8_t Flags() const { return body_[kOffFlags]; }
    void SetFlags(uint8_t flags) { body_[kOffFlags] = flags; }
    int32_t Field32(unsigned offset) const;
    void SetField32(unsigned offset, int32_t value);
    // The external mail name, terminated, in out (size bytes; 101 hold any).
    void GetExternalMailName(char* out, unsigned size) const;
    // At most 100 characters; the rest of the field, and always byte 944
    // (its last), become 0.
    void SetExternalMailName(const char* name);

    void DiskToNative(unsigned char*, unsigned short) override {}

protected:
    // The current user's record was read: it now stands for the member.
    virtual void recordRead() {}
    // The member's lists could not be read after recordRead: the member the
    // object stood for before stands again.
    virtual void recordReadUndone() {}
    // True for the database's current user.
    bool current_ = false;

private:
    // The current member's four personal lists and who bits, after the new
    // record was read; on failure the lists and the member are as before.
    CVError readPersonalLists();
    // What one member set-up made and changed.
    struct stSetupTrail;
    CVError setupRecords(const char* name, short member, stSetupTrail& trail, int* line);
    void undoSetup(short member, const stSetupTrail& trail);

    unsigned char body_[kBodyBytes];
};

// Sets the new-mail bits of the members of `members` (90 bytes) in the
// new-mail record, under its update lock; a record that cannot be read is
// left alone (its code returned), one of another length than 90 bytes is
// released unchanged (208).
CVError NBAddNewMail(NBDatabase& db, const unsigned char* members);

// The database's current user: its user record, its name and number, and for
// whom it may schedule. It serves the who/category lists as their member.
class NBUser : public NBDbUserInfo, public CVWhoCatMember {
public:
    explicit NBUser(NBDatabase& db);
    ~NBUser() override;

    // The member's name and number as last read (-1 before any); a
    // successful Read makes the record serve the lists as their member's.
    const char* Name() const { return name_; }
    short Member() const { return member_; }
    bool HasRecord() const { return active_; }

    // Whether the current member may schedule for `member`. The column of
    // rights is made on first use and rebuilt when the member changed.
    bool CanSchedule(short member);

    // The new-mail record read without keeping a lock: true when it holds
    // 90 bytes and the current member's bit. db null: the user's database.
    bool HasNewMail(NBDatabase* db);
    // Sets or clears the current member's bit under the record's update
    // lock. A record that cannot be read is left alone (its code returned); a
    // record of another length than 90 bytes is released unchanged (208).
    CVError SetNewMailStatus(NBDatabase* db, int on);

    // ---- CVWhoCatMember ----
    unsigned char* CurrentUserRecord() override { return active_ ? Body() : nullptr; }
    void FixupWhoNormalSearchBits() override { NBDbUserInfo::FixupWhoNormalSearchBits(); }
    CVError SetupUser(const char* name, short member, int32_t* record) override {
        return NBDbUserInfo::SetupUser(name, member, record);
    }
    CVError ReadUserBack(int32_t record) override { return Read(record, eLockNone, 1); }

    // Makes the object serve (or stop serving) the lists with its body as
    // the current user record; a successful Read does it.
    void SetActive(bool on) { active_ = on; }

protected:
    // The name and number follow the record, which now serves the lists;
    // undone, they are what they were before it.
    void recordRead() override;
    void recordReadUndone() override;

private:
    NBDatabase& db_;
    char name_[kWcNameLen + 1] = {};
    int16_t member_ = -1;
    bool active_ = false;
    char prevName_[kWcNameLen + 1] = {};
    int16_t prevMember_ = -1;
    bool prevActive_ = false;
    std::unique_ptr<CVWhoCanUserSchedule> column_;
};
