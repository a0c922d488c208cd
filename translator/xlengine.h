// The translation engine: turns a version 1 organizer database or an
// address-book database into a database of the current format under a new
// name. The old files are only read (each opened with exclusive sharing); the
// new files are written here record by record, and the last phase opens the
// new database through the engine as "Supervisor" so that it rebuilds what
// depends on the converted data (NBDatabase::Convert10DB).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/exchange/convert10.h"
#include "db/storage/fixedlen.h"
#include "os/cverror.h"
#include "os/cvfeedback.h"
#include "os/cvfile.h"

namespace xlate {

// On-disk sizes of the old and new files.
constexpr unsigned kFixedHeaderSize = 20;   // fixed-length file header
constexpr unsigned kHeapHeaderSize = 1296;  // heap file header
constexpr unsigned kBlockHeaderSize = 10;   // heap block header
constexpr unsigned kEntrySize = 128;        // current entry record
constexpr unsigned kV10EntrySize = 120;     // version 1 entry record
constexpr unsigned kCVABEntrySize = 128;    // address-book entry record
constexpr unsigned kDisplaySize = 3747;     // current display part
constexpr unsigned kV10DisplaySize = 2929;  // version 1 display part
constexpr unsigned kCVABDisplaySize = 3329; // address-book display part
constexpr unsigned kGeneralSlotSize = 12;
// The work buffer: one variable record behind its block header. The largest
// body written (the holiday record) needs 65,486 bytes behind the header, so
// the buffer is sized for that rather than the old 65,488 bytes in all.
constexpr unsigned kLargestBody = 65486;
constexpr unsigned kWorkBufferSize = kBlockHeaderSize + kLargestBody;
// The part of the buffer a record read from an old file may fill: the old
// buffer's 65,478 bytes behind the header.
constexpr unsigned kOldRecordRoom = 65478;

constexpr uint16_t kStatusDeleted = 2;
constexpr uint16_t kStatusUnconvertible = 0x0820;

using FixedHeader = stFLenHeader;
// The progress total of a phase over a fixed file: its live and deleted
// records (a damaged header's negative counts count as none).
inline long ProgressTotal(const FixedHeader& h) {
    const int64_t n = int64_t(h.liveRecs > 0 ? h.liveRecs : 0) + (h.delRecs > 0 ? h.delRecs : 0);
    return long(n > 0x7FFFFFFF ? 0x7FFFFFFF : n);
}

// The first bytes of the new database's files: index in the extension list.
enum eXlateFile { eBfl, eBvl, eBkt, eEfl, eEvl, eEwl, eGfl, eGvl, ePfl, ePvl, eXlateFiles };

// Extensions of the new database (the address-book list), and the old lists.
const char* NewExtension(int index);
extern const char* const kV10Extensions[eXlateFiles];
extern const char* const kCVABExtensions[eXlateFiles];

class CVTranslateEngine {
public:
    // Names are full paths without extension.
    CVTranslateEngine(std::string oldName, std::string newName, CVTaskFeedbackProtocol* feedback);
    virtual ~CVTranslateEngine();
    CVTranslateEngine(const CVTranslateEngine&) = delete;
    CVTranslateEngine& operator=(const CVTranslateEngine&) = delete;

    // All phases; 0 or the first failure's code. Every failure but a wrong
    // version deletes the new database's files. The files are made under a
    // working name (the new name followed by "~") and take the new name only
    // once the final open and conversion are done, the general slots file
    // last: a translation cut off at any point never leaves files under the
    // new name that open as a database.
    CVError translate();

    // The phases one by one (translate runs them in this order); the work
    // buffer must be had (allocateBuffer) for the entry and record phases.
    CVError checkVersion();
    CVError copyUnchangedFiles();
    CVError allocateBuffer();
    CVError translateEntries();
    CVError patchBasicFile();
    CVError translateMiscRecords();
    CVError finishDatabase();
    void deleteNewFiles();

    // Answers the final open's password question (mode, database base name,
    // typed password out): 0 with the typed password, non-zero to cancel.
    // Unset, the question is refused and the open fails.
    using PasswordAsker = std::function<short(int mode, const char* baseName, unsigned char typed[9])>;
    void SetPasswordAsker(PasswordAsker asker) { asker_ = std::move(asker); }

    // The phase the last failure came from (what the message shows).
    int FailedPhase() const { return phase_; }
    bool MemberCheck() const { return memberCheck_; }
    CVTranslatorEntrySet& AlarmSet() { return alarms_; }
    CVTranslatorEntrySet& MarkedPeopleSet() { return marked_; }
    CVTranslatorEntrySet& TextPhoneSet() { return textPhones_; }

    // Variant operations.
    virtual uint32_t convertPeopleLong(uint32_t value) const = 0;
    virtual CVError checkVersionWord(uint16_t word) const = 0;
    virtual unsigned oldEntrySize() const = 0;
    virtual void widenEntry(unsigned char* record) const = 0;
    virtual unsigned displayTail() const = 0;
    virtual const char* oldExtension(int index) const = 0;
    virtual unsigned oldDisplaySize() const = 0;
    virtual void copyTypeFields(const unsigned char* oldPart, unsigned char* newPart, bool people) const = 0;
    virtual void finishUserInfo(const unsigned char* oldBody, unsigned char* newBody) const = 0;
    virtual bool skipGeneralRecord(uint32_t number) const = 0;
    virtual CVError fetchRecord23(CVFile& oldGeneral, unsigned char* slot) const = 0;
    virtual void fixGeneralHeader(FixedHeader& header) const = 0;

protected:
    // Reads the variable record at pos (a block offset + 10) of an old heap
    // file into the work buffer and decodes it to `expected` bytes behind the
    // header. 107 for a short header or a body that does not fit the buffer,
    // 212 for one that does not expand to its length.
    CVError readVarRecord(CVFile& heap, uint32_t pos, uint16_t expected, uint16_t* length);
    // Writes the n bytes behind the buffer's header as a block at the end of
    // the new heap file; *pos the new position, *stored the stored length.
    CVError writeVarRecord(CVFile& heap, uint16_t n, uint32_t* pos, uint16_t* stored);
    // Copies the old heap header to the new heap file with its free lists
    // emptied.
    CVError copyVarFileHeader(int oldIndex, int newIndex);

    std::string oldPath(int index) const { return oldName_ + oldExtension(index); }
    std::string newPath(int index) const { return target_ + NewExtension(index); }
    // Gives the files made under the working name the new name.
    CVError publish();
    short report(const char* phase) const;
    short cycle(long n, long total) const;

    CVError translateEntryFile();
    CVError translateDisplayPart(bool people, uint32_t record, unsigned char* ref);
    CVError translateTextPart(uint32_t record, unsigned char* entry, unsigned char* ref);

    // The record phase (general records).
    CVError convertGeneralSlot(uint32_t n, unsigned char* slot);
    CVError convertByType(unsigned char* slot);
    CVError copyBody(unsigned char* slot, uint16_t newLength, bool keepHeader);
    CVError writeBuiltBody(unsigned char* slot, const unsigned char* body, uint16_t n);
    CVError makeMasterRecord(const unsigned char* old, unsigned char* out);
    void makeUserInfoRecord(const unsigned char* old, unsigned char* out);
    CVError widenSharedWhoNames(const unsigned char* old, unsigned char* out);
    void widenSharedWhoGroups(const unsigned char* old, unsigned char* out) const;
    CVError makeHolidayRecord(unsigned char* slot);
    CVError makeSystemDefRecord(unsigned char* slot);
    void makeTextsRecord(unsigned char* out, const char* section, const char* keyFormat, int first,
                         int last, const char* const* defaults) const;
    std::string systemFile(const char* name) const;
    void findSystemDefinitions();

    CVTranslatorEntrySet alarms_;     // entries with an alarm time
    CVTranslatorEntrySet marked_;     // people marked in display byte 1889 (record 44)
    CVTranslatorEntrySet textPhones_; // people with a phone number kept as text (record 43)
    std::unique_ptr<CVErrorMgr> errors_;
    bool memberCheck_ = false;
    std::string oldName_, newName_;
    std::string target_; // where the phases write: the new name, or the working name
    CVTaskFeedbackProtocol* feedback_;
    std::unique_ptr<unsigned char[]> buffer_; // {block header, record}
    PasswordAsker asker_;
    int phase_ = 0;
    // The files of the entry and record phases, open while they run.
    CVFile oldEvl_, newEvl_;
    CVFile oldGfl_, oldGvl_, newGvl_;
    unsigned char presentItems_[90] = {};
    uint16_t userBits_ = 0;
    char systemDir_[517] = {};
    std::unique_ptr<unsigned char[]> userTable_; // 4,608 bytes

};

class CVTranslateV10 final : public CVTranslateEngine {
public:
    using CVTranslateEngine::CVTranslateEngine;
    uint32_t convertPeopleLong(uint32_t) const override { return 8; }
    CVError checkVersionWord(uint16_t word) const override { return word == 1 ? 0 : cverr::kBadVersion; }
    unsigned oldEntrySize() const override { return kV10EntrySize; }
    void widenEntry(unsigned char* record) const override;
    unsigned displayTail() const override { return 1401; }
    const char* oldExtension(int index) const override;
    unsigned oldDisplaySize() const override { return kV10DisplaySize; }
    void copyTypeFields(const unsigned char* oldPart, unsigned char* newPart, bool people) const override;
    void finishUserInfo(const unsigned char* oldBody, unsigned char* newBody) const override;
    bool skipGeneralRecord(uint32_t) const override { return false; }
    CVError fetchRecord23(CVFile&, unsigned char*) const override { return 0; }
    void fixGeneralHeader(FixedHeader&) const override {}
};

class CVTranslateCVAB final : public CVTranslateEngine {
public:
    using CVTranslateEngine::CVTranslateEngine;
    uint32_t convertPeopleLong(uint32_t value) const override { return value; }
    CVError checkVersionWord(uint16_t word) const override { return word == 2 ? 0 : cverr::kBadVersion; }
    unsigned oldEntrySize() const override { return kCVABEntrySize; }
    void widenEntry(unsigned char*) const override {}
    unsigned displayTail() const override { return 1801; }
    const char* oldExtension(int index) const override { return NewExtension(index); }
    unsigned oldDisplaySize() const override { return kCVABDisplaySize; }
    void copyTypeFields(const unsigned char* oldPart, unsigned char* newPart, bool people) const override;
    void finishUserInfo(const unsigned char* oldBody, unsigned char* newBody) const override;
    bool skipGeneralRecord(uint32_t number) const override { return number == 33; }
    CVError fetchRecord23(CVFile& oldGeneral, unsigned char* slot) const override;
    void fixGeneralHeader(FixedHeader& header) const override;
};

} // namespace xlate
