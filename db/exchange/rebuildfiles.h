// The rebuild's work files: one native export file per user slot, into
// which everything recovered for that user is written, later imported into
// the new database. Many users may have a file at once, more than the
// process has file handles: a file not used lately is closed (suspended)
// and reopened when it is written to again.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/exchange/rebuildscan.h"
#include "db/exchange/xportfile.h"

class CVErrorMgr;

// The description blocks of one list: their record numbers as the list
// names them (0: none), and where the accepted copy of each lies in the
// scratch file (-1: none accepted).
struct stRebuildDescBlocks {
    std::vector<uint32_t> records;
    std::vector<int32_t> saved;
    std::vector<bool> current; // the copy saved is the one its slot names
    // Keeps the n 32-bit block numbers of a list's description table.
    void Keep(const unsigned char* table, unsigned n);
};

// What is known of one user while the work files fill.
struct stRebuildPerUserData {
    int16_t active = 0;
    uint32_t lastUse = 0; // the work files' output clock at the last write
    // General record numbers of the personal who names, who groups,
    // category names and category groups lists.
    std::array<uint32_t, 4> lists{};
    uint16_t found = 0; // 1 category names, 2 category groups, 4 who names, 8 who groups
    int16_t user = 0;
    // The description blocks of the four lists, indexed as `lists`.
    std::array<stRebuildDescBlocks, 4> desc;
};

// One user's work file.
class NBRebuildPerUserInfo : public NBVexoExportFile {
public:
    explicit NBRebuildPerUserInfo(std::string name);
    ~NBRebuildPerUserInfo() override;

    // Creates the file for this process alone; an old file of the name is
    // replaced.
    CVError Create();
    // Closes the file to free its handle (its tables written); Resume
    // opens it again and writing goes on where it stopped.
    CVError Suspend();
    CVError Resume();
    bool Suspended() const { return suspended_; }
    // Closes and deletes the file.
    CVError Remove();
    const std::string& FileName() const { return name_; }

    stRebuildPerUserData data;

private:
    std::string name_;
    bool suspended_ = false;
};

enum eOutputType : int16_t {
    eOutputRawSection = 0,
    eOutputCodedSection = 1,
    eOutputStringTable = 2,
    eOutputEntry = 3,
};

struct stOutputDataInfo {
    eXportSectionTableType table = eXportGlobalTable;
    int16_t section = 0;
    const unsigned char* data = nullptr; // a string table's cells are packed in place and back
    uint32_t length = 0;                 // bytes, or records of a string table
    uint16_t width = 0;                  // a string table's record width
    int16_t inPlace = 0;
    // An entry: its image, store and bounds.
    CVEntryInfoBase* info = nullptr;
    NBEntryRecMgr* store = nullptr;
    const unsigned char* bounds = nullptr;
    int16_t boundsLength = 0;
};

// The work files of all user slots.
class NBRebuildWorkFiles {
public:
    // tempDir: where the files are made (a '/' is added when missing).
    NBRebuildWorkFiles(std::string tempDir, CVErrorMgr* errors);
    ~NBRebuildWorkFiles();
    NBRebuildWorkFiles(const NBRebuildWorkFiles&) = delete;
    NBRebuildWorkFiles& operator=(const NBRebuildWorkFiles&) = delete;

    // "Rebuild.NNN" in the temporary directory; Guest (slot 1) uses 721.
    std::string FileName(short slot) const;

    CVError activateUser(short slot);
    void deactivateUser(short slot);
    void deactivateAll();
    // Closes the open file used longest ago: 104 when none is open.
    CVError suspendOneUser();
    void suspendAll();
    CVError outputData(eOutputType type, const stOutputDataInfo* what, short slot);

    bool Active(short slot) const;
    NBRebuildPerUserInfo* File(short slot) const;
    unsigned OpenFiles() const;

private:
    // Runs op; while it fails for want of a file handle and a file could be
    // suspended, suspends one and tries again.
    template <class Op>
    CVError withHandles(Op op, bool once);

    std::string dir_;
    CVErrorMgr* errors_;
    uint32_t clock_ = 1;
    std::array<std::unique_ptr<NBRebuildPerUserInfo>, rebuild::kUsers> files_;
};

// Into every active user's file: the shared who names (section 8) and the
// set of them that are users (section 1), as the first pass found them,
// else the placeholder names with "Supervisor" and "Guest".
CVError outputWhoSNamesData(NBRebuildWorkFiles& files, const stRebuildUsers& users);

// The placeholder names for the lists not found: for each active slot its
// personal lists whose flag (stRebuildPerUserData::found) is clear, and the
// shared lists whose bit in sharedFound (0x01 category names, 0x02 category
// groups, 0x08 who groups) is clear. The shared who names are written by
// outputWhoSNamesData alone.
CVError outputBogusWhoCatInfo(NBRebuildWorkFiles& files, uint16_t sharedFound);

namespace rebuild {
// Placeholder name i of a list: the letter and i as three digits.
std::string PlaceholderName(char letter, unsigned i);
} // namespace rebuild

// What pass 2 found beside the lists written into the files.
struct stRebuildWhoCatFound {
    uint16_t shared = 0;      // 0x01 category names, 0x02 category groups, 0x08 who groups, 0x40 addresses
    int16_t memberCheck = 2;  // from the master record: 1 on, 0 off, 2 not found
    uint16_t quarterStart = 0; // month * 100 + day, 0 when not found
    // The description blocks of the shared who names, who groups, category
    // names and category groups (indexed as a user's lists).
    std::array<stRebuildDescBlocks, 4> sharedDesc;
    // The address customization (record 23) as found, kept in the scratch
    // file (-1: not kept).
    uint16_t addressLength = 0;
    int32_t addressAt = -1;
};

namespace rebuild {
constexpr uint16_t kFoundAddress = 0x40; // stRebuildWhoCatFound::shared: the address customization
} // namespace rebuild

// The scan functor of the second pass: the who and category lists and
// the master record.
class NBRebuildWhoCatFunctor : public NBVarLenScanFilter {
public:
    explicit NBRebuildWhoCatFunctor(const NBRebuildWorkFiles& files);
    short AcceptHeader() override;
    short AcceptData(const unsigned char* data, unsigned short length) override;
    // The slot whose personal list (index 0 who names .. 3 category groups)
    // is the record, -1 when none.
    short OwnerOf(uint32_t record, unsigned list) const;
    short listOwner = -1; // the slot of the personal list last accepted

private:
    const NBRebuildWorkFiles& files_;
};

// Pass 2 over the backup's heap: each list found goes into its owner's
// file (a personal list) or into every active file (a shared one); of
// several copies of one list the current one (slots) counts, else the
// first. The address customization goes into every active file and, when
// there is one, the scratch file. 0, or the failing code.
CVError RebuildScanWhoCat(NBVarLenFileMgr& heap, CVTaskFeedbackProtocol* feedback, NBRebuildWorkFiles& files,
                          stRebuildWhoCatFound* found, NBTempFile* scratch = nullptr,
                          const NBRebuildSlots* slots = nullptr);

// A work file for every slot the first pass found, with its personal
// lists' record numbers.
CVError activateFoundUsers(NBRebuildWorkFiles& files, const stRebuildUsers& users);

// The scan functor of the third pass: the description blocks the lists
// found in the first two passes name.
class NBRebuildWhoCatDescFunctor : public NBVarLenScanFilter {
public:
    NBRebuildWhoCatDescFunctor(const NBRebuildWorkFiles& files, const stRebuildWhoCatFound& found);
    short AcceptHeader() override;
    short AcceptData(const unsigned char* data, unsigned short length) override;
    // The content test: 16 records of 61 bytes, each zero after its text.
    static bool BlockQualifies(const unsigned char* data, unsigned length);

    // The block last accepted: its list (indexed as a user's lists), its
    // slot (-1 for a shared list) and its block index in the list.
    short list = -1, slot = -1, block = -1;

private:
    struct stWhere {
        short list, slot, block;
    };
    std::unordered_map<uint32_t, stWhere> where_;
};

// Pass 3 over the backup's heap: every description block named by a list
// found (the shared who names of pass 1 among them) that passes its test
// is saved to the scratch file, the current copy of each (slots), else the
// first. A block that does not pass is passed over. 0, or the failing code.
CVError RebuildScanDescriptions(NBVarLenFileMgr& heap, CVTaskFeedbackProtocol* feedback, NBTempFile& scratch,
                                const stRebuildUsers& users, NBRebuildWorkFiles& files, stRebuildWhoCatFound* found,
                                const NBRebuildSlots* slots = nullptr);

// Into every active user's file: the description tables of the eight lists
// (sections 14 to 21), assembled from the saved blocks; a block not saved
// gives empty descriptions.
CVError outputWhoCatDescriptions(NBRebuildWorkFiles& files, const stRebuildWhoCatFound& found, NBTempFile& scratch);
