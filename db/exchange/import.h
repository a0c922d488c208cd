// The import engine: reads a native export file (xportfile.h) into the open
// database. First the who and category data and the users: each user of the
// source is mapped onto a user of the target (asking the host when unsure)
// and the names and groups are created in the target's lists; then the
// address formats; then every entry block. An entry whose unique ID is new
// in the database is saved (the save is atomic); one that exists already is
// set aside and reconciled after the run (reconcile.cpp).
//
// Every size and offset of the file is its reader's input: a section larger
// than the part it goes into is refused (208), a block past the end of the
// file or short of the header's entry count is refused (107), and an entry
// whose parts would not pass the entry checks is skipped, never stored.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/database/whocat.h"
#include "db/exchange/xportfile.h"
#include "os/cverror.h"

class CVFile;
class NBDatabase;
class NBEntry;
class CVTaskFeedbackProtocol;

// What the reading of one entry block (and the reconcile) decides.
enum eImportFollowUpAction : int16_t {
    eImportIt = 0,
    eImportStop = 1,
    eImportSkip = 2,
    eImportAsk = 3,
    eImportReplace = 4,
    eImportKeep = 5,
    eImportAddNew = 6,
};

// The file's global data, as the import works with it.
struct stXportWhoCat {
    int16_t fileOwner = 0;
    // The target member that the file's owner maps onto (-1 none).
    int16_t mappedOwner = -1;
    unsigned char pCatNames[240][kWcNameLen] = {};
    unsigned char pCatGroupNames[16][kWcNameLen] = {};
    unsigned char sCatNames[720][kWcNameLen] = {};
    unsigned char sCatGroupNames[48][kWcNameLen] = {};
    unsigned char pWhoNames[64][kWcNameLen] = {};
    unsigned char pWhoGroupNames[16][kWcNameLen] = {};
    unsigned char sWhoNames[720][kWcNameLen] = {};
    unsigned char sWhoGroupNames[48][kWcNameLen] = {};
    unsigned char pCatGroupRows[16][30] = {};
    unsigned char sCatGroupRows[48][90] = {};
    unsigned char pWhoGroupRows[16][8] = {};
    unsigned char sWhoGroupRows[48][90] = {};
    unsigned char users[90] = {};
    unsigned char userGroups[6] = {};
    // Sections 14, 15, 18, 19, 16, 17, 20, 21, in this order.
    int32_t descSizes[8] = {};
    int32_t descOffsets[8] = {};
    int16_t entrySlots = 0;
};

// The host's questions.
class NBImportUIFunctor {
public:
    virtual ~NBImportUIFunctor() = default;
    // An entry that exists in both and differs: sets *action to 1 (stop),
    // 4 (replace), 5 (keep) or 6 (add as new); the result code.
    virtual CVError ChooseReconcileAction(NBEntry* existing, NBEntry* imported, uint32_t changeMask,
                                          int16_t* action, NBDatabase* db) = 0;
    // A source user not found as a user of the target: 0 add the name as a
    // new shared who name, 1 take the current user in its place, 2 refuse.
    virtual short ChooseUserAction(const stXportWhoCat* whoCat, const unsigned char* descriptions, short sourceUser,
                                   NBDatabase* db) = 0;
};

// What the rebuild hands to each of its imports.
struct stRebuildImportInfo {
    const char* fileName = nullptr;
    CVTaskFeedbackProtocol* feedback = nullptr;
    int32_t unused = 0;
    unsigned char nameStates[180] = {};
};

class CVImportEngine {
public:
    CVImportEngine(NBDatabase* db, NBImportUIFunctor* ui, int16_t compareAlways);
    ~CVImportEngine();
    CVImportEngine(const CVImportEngine&) = delete;
    CVImportEngine& operator=(const CVImportEngine&) = delete;

    // Imports from an open file. 0 on success; the first failure's code
    // (the entries saved before stay saved); when the import itself
    // succeeded, the reconcile's failure code.
    CVError CVOrgV10Import(CVFile& file, CVTaskFeedbackProtocol* feedback);
    // One file of the rebuild: no reconcile; the name states carried over.
    CVError RebuildImport(stRebuildImportInfo* info);

    short chooseFastestAddMethod(int32_t count);
    CVError updateAccess(short addMethod, const unsigned char* usedBits);
    CVError setLastExportImportOp();

    // ---- the table arithmetic ----
    static int64_t entryStartOffset(const stXportSectionInfo* global, unsigned count);
    static int64_t entryNextOffset(const stXportSectionInfo* entry, unsigned count, int64_t offset);
    static int64_t sectionOffset(const stXportSectionInfo* table, unsigned count, int64_t tableOffset, int16_t id);
    static int64_t sectionSize(const stXportSectionInfo* table, unsigned count, int16_t id);

    // ---- entries ----
    CVError vexoImportEntry(CVFile& file, int16_t* action, int64_t offset, NBEntry& entry, stXportWhoCat& wc,
                            int64_t* nextOffset);
    CVError vexoImportLinks(CVFile& file, int32_t record);
    CVError vexoImportAddressCustomizationDa(CVFile& file, unsigned globalSlots);

    // ---- users, who and category data ----
    CVError vexoImportWhoCat(CVFile& file, int64_t* firstEntry, const stXportHeader& header, stXportWhoCat& wc);
    CVError vexoReadDescription(CVFile& file, unsigned short kind, const stXportWhoCat& wc);
    short GetNameState(unsigned i) const;
    void setNameState(unsigned i, short state);
    CVError findNewUser(stXportWhoCat& wc, short source, int* isCurrent, short* target);
    CVError addUser(stXportWhoCat& wc, short source, short* target);
    CVError importUsers(CVFile& file, stXportWhoCat& wc);
    CVError importPersonalTerms(CVFile& file, stXportWhoCat& wc);
    CVError importPersonalMembers(stXportWhoCat& wc);
    CVError importSharedTerms(CVFile& file, stXportWhoCat& wc);
    CVError importSharedMembers(stXportWhoCat& wc);
    // 0 kept, -1 the owner was refused, 111 memory.
    CVError translateEntryBits(NBEntry& entry, stXportWhoCat& wc);

    // ---- reconcile ----
    CVError reconcileLocate(const unsigned char* uniqueID, int32_t* record);
    void updateReconcileList(int32_t existing, int64_t blockOffset);
    CVError reconcileEntries(int16_t* action, NBEntry& existing, NBEntry& imported);
    uint32_t reconcileCycs(NBEntry& existing, NBEntry& imported);
    CVError reconcileDialog(CVFile& file, stXportWhoCat& wc);

    // ---- state ----
    int16_t categoriesDefaulted = 0;
    int16_t whoDefaulted = 0;
    uint32_t changeMask = 0;
    int16_t boundsLength = 0;
    int64_t linksOffset = -1;
    int64_t linksSize = -1;
    unsigned char nameStateA[90] = {};
    unsigned char nameStateB[90] = {};
    // Pairs {target format id, file format id}.
    std::vector<std::pair<int32_t, int32_t>> addressFormatMap;
    bool haveAddressFormatMap = false;
    std::unique_ptr<unsigned char[]> bounds;
    // The description table last read (count * 61 bytes).
    std::vector<unsigned char> descriptions;
    int16_t inRebuild = 0;
    struct ReconcileNode {
        int32_t existing;
        int64_t offset;
    };
    std::vector<ReconcileNode> reconcileList;
    int16_t compareAlways;
    // The reconcile's result of the last import.
    CVError reconcileResult = 0;

private:
    // The target item a source item lands in: its index (-1 not added)
    // and the list it landed in.
    short addItem(unsigned short kind, const unsigned char* name12, const char* description, int thisListOnly,
                  unsigned short* landed);
    // Reads size bytes at offset (107 when fewer came).
    static CVError readAt(CVFile& file, int64_t offset, void* buffer, uint32_t size);
    // The entry bits of a user set mapped from source to target members.
    void mapUsers(stXportWhoCat& wc, const unsigned char* source, unsigned char* target);
    // A source shared who group mapped onto a target shared who group (kind 8).
    void mapGroups(stXportWhoCat& wc, const unsigned char* source, unsigned char* target);
    bool memberless() const;
    short currentUser() const;

    // Items already added or found during this import, by kind and name:
    // the index and the list they landed in.
    std::map<std::pair<unsigned short, std::string>, std::pair<short, unsigned short>> added_;
    // Source members already known as target members (-2 not yet known).
    int16_t userMap_[kWcMaxMembers];
    void forgetCaches();
    // The file's shared who descriptions (720 * 61 bytes), for the user
    // questions.
    std::vector<unsigned char> sWhoDesc_;

    NBDatabase* db_;
    NBImportUIFunctor* ui_;
    stXportHeader header_;
    std::vector<stXportSectionInfo> global_;
};
