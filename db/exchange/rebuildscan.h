// The rebuild's raw scan of a damaged database's general-record heap file
// (first pass: the users' table). The heap is read block by block without
// the database being opened; a block is taken as a copy of a record only
// when its header and its content pass the tests of its record type, and
// free blocks are looked at too (a record's old copy may be all that is
// left of it). Also the scratch file where the rebuild keeps records it
// found until it needs them.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/varlen.h"
#include "os/cverror.h"
#include "os/cvfeedback.h"
#include "os/cvfile.h"

namespace rebuild {

constexpr unsigned kUsers = 720;
constexpr unsigned kNameWidth = 12;
constexpr unsigned kWhoNamesBody = 17642;
constexpr unsigned kWhoNamesAt = 1802;  // the 720 names of the shared who names
constexpr unsigned kUserInfoBody = 952;
constexpr unsigned kBoundsHeader = 646;
constexpr unsigned kBoundsPage = 4096;
constexpr unsigned kMaxPages = 64;
constexpr unsigned kLabelsBody = 1440;

// Record types and the general records they live in.
constexpr uint16_t kTypeCycTable = 2001, kTypeBoundsHeader = 2002, kTypeBoundsPage = 2003, kTypeUserInfo = 2023,
                   kTypeWhoNames = 2035, kTypeLabels = 3002;
constexpr uint32_t kRecCycTable = 13, kRecBoundsHeader = 17, kRecWhoNames = 3, kRecLabels = 28;

// The check of one recurring slot's rule (its words at slot bytes 4 and 6).
bool RuleCheck(uint16_t first, uint16_t second);

// Runs the heap's recovery scan with the filter and hands every accepted
// block's data (decoded, deciphered; the handler may change it) to take;
// a block that does not fit or does not decode is stepped over. 0 at the
// end of the file, or the first failure (the scan's, the feedback's code,
// or take's).
CVError ScanHeap(NBVarLenFileMgr& heap, CVTaskFeedbackProtocol* feedback, NBVarLenScanFilter& filter,
                 const std::function<CVError(unsigned char* data, unsigned short length)>& take);

// Little-endian reads of a buffer.
inline uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const unsigned char* p) { return uint32_t(Get16(p)) | (uint32_t(Get16(p + 2)) << 16); }
inline void Put16(unsigned char* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

} // namespace rebuild

// The scratch file: records appended at its end and found again by their
// position. Created on first use under a temporary name, opened for this
// process alone, deleted with the object.
class NBTempFile {
public:
    NBTempFile() = default;
    ~NBTempFile();
    NBTempFile(const NBTempFile&) = delete;
    NBTempFile& operator=(const NBTempFile&) = delete;

    // 108 on a short write.
    CVError writeTempRec(const void* data, uint32_t length, int32_t* position);
    // 107 on a short read (or a position never written).
    CVError readTempRec(int32_t position, void* buffer, uint32_t length);
    bool IsOpen() const { return file_.IsOpen(); }
    const std::string& Name() const { return file_.Name(); }

private:
    CVError open();
    CVFile file_;
    std::string path_;
    int64_t end_ = 0;
};

// Where the backup's record file (".gfl") says each general record's body
// lies. Several copies of one record may pass the tests of its type (old
// copies in free blocks, the block a killed write left behind): the copy
// at the position the record's slot names is the record as it last stood.
class NBRebuildSlots {
public:
    // Reads the record file at path; when it cannot be read no record is
    // known and every copy competes by the first-copy rule alone.
    void Load(const std::string& path);
    // The block of the kind whose data lies at position is the body the
    // live slot of the record names.
    bool Current(uint32_t record, uint16_t kind, int64_t position) const;
    bool Known() const { return !slots_.empty(); }

private:
    struct stSlot {
        uint32_t dataPos;
        uint16_t type;
    };
    std::vector<stSlot> slots_; // record n at n - 1; dataPos 0 when not live
};

namespace rebuild {
// Whether a copy of a record takes the place of the one kept (have: one is
// kept; keptCurrent: it is the current one): the first copy counts until
// the current one comes, and nothing replaces that.
inline bool TakesPlace(bool have, bool keptCurrent, bool current) { return !keptCurrent && (current || !have); }
// Keeps the copy d in kept when it takes the place of the one kept there.
bool KeepCopy(std::vector<unsigned char>& kept, bool& keptCurrent, bool current, const unsigned char* d,
              unsigned length);
} // namespace rebuild

// What the first pass found.
struct stRebuildUsers {
    // The shared who names body (the first copy that passed its test).
    std::vector<unsigned char> whoNames;
    // By slot: active, its name (from the user-info record or the shared
    // names) and its four personal list record numbers (who names, who
    // groups, category names, category groups).
    struct stSlot {
        bool active = false;
        std::string name;
        std::array<uint32_t, 4> lists{};
    };
    std::array<stSlot, rebuild::kUsers> slots;
    // The recurrence table copy with the greatest used length (or the
    // current one).
    std::vector<unsigned char> cycTable;
    // The bounds index header, and the bounds pages kept in the scratch
    // file: {general record number, scratch position}.
    std::vector<unsigned char> boundsHeader;
    std::vector<std::pair<uint32_t, int32_t>> pageMap;
    // The custom field labels (first copy).
    std::vector<unsigned char> labels;
    // User-info records passed over because their slot has no shared name.
    unsigned unnamedUsers = 0;
    // The Supervisor's stored (enciphered) password, when its record holds one.
    bool supervisorHasPassword = false;
    std::array<unsigned char, 8> supervisorPassword{};

    bool HaveWhoNames() const { return !whoNames.empty(); }
    std::string SharedName(unsigned slot) const;
};

// The scan functor of the first pass.
class NBRebuildUserInfoFunctor : public NBVarLenScanFilter {
public:
    NBRebuildUserInfoFunctor();
    short AcceptHeader() override;
    short AcceptData(const unsigned char* data, unsigned short length) override;

    // The content tests alone, for one record of the type (data may be
    // changed: a stored count is set to the number of bits).
    static bool CycTableQualifies(unsigned char* data, unsigned length);
    static bool BoundsHeaderQualifies(const unsigned char* data, unsigned length);
    static bool BoundsPageQualifies(const unsigned char* data, unsigned length);
    static bool UserInfoQualifies(const unsigned char* data, unsigned length);
    static bool WhoNamesQualify(unsigned char* data, unsigned length);
    static bool LabelsQualify(const unsigned char* data, unsigned length);
    // The 13-byte member name at the start of a user-info record.
    static bool StoredNameSound(const unsigned char* data);

    // Pages kept so far (the page test accepts fewer than 64).
    unsigned pagesKept = 0;

private:
    static constexpr stLength kLengths[] = {{rebuild::kTypeWhoNames, uint16_t(rebuild::kWhoNamesBody)}};
};

// Pass 1 over the backup's heap file: the users' table, the shared who
// names, the recurrence table and its bounds, the custom field labels.
// Accepted pages go to the scratch file. 0, or the failing code (the
// feedback's code when it stopped the scan; a read the file refuses).
// Of several copies of one record, the current one (slots) wins; without
// one, the first (the longest recurrence table).
CVError RebuildScanUsers(NBVarLenFileMgr& heap, CVTaskFeedbackProtocol* feedback, NBTempFile& scratch,
                         stRebuildUsers* out, const NBRebuildSlots* slots = nullptr);
