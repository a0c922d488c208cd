// The image of one entry's stored parts in memory: the buffers its read
// flags name (fixed part, display, full text, attachment part, old and new
// word lists), the attachment list and the link set; and the integrity
// checks that every read of an entry runs before the entry is used. An
// NBEntryInfo is the same image bound to an open database: it can take the
// entry's key out of any of the database's indexes.
#pragma once
#include <cstdint>
#include <memory>

#include "db/entries/attachment.h"
#include "db/entries/entrydisplay.h"
#include "db/entries/entrycheck.h"
#include "db/entries/entryform.h"
#include "db/entries/entryparts.h"
#include "db/storage/entryset.h"
#include "db/storage/indexmgr.h"
#include "os/cverror.h"

class NBOpJournal;

class NBBitStrRecMgr;
class NBDatabase;

class CVLookupCycTable;

// The recurring-entry table as the integrity checks look slots up in it: a
// slot within the table's used length.
class NBCycCheckTable : public CVEntryCheckTable {
public:
    explicit NBCycCheckTable(const CVLookupCycTable* table) : table_(table) {}
    const diskInfo* CheckSlot(short slot) const override;

private:
    const CVLookupCycTable* table_;
};

class CVEntryInfoBase {
public:
    // Makes and clears the parts the flags name (a new fixed part gets the
    // one-time rule; the link set is empty). Status() is 111 when a part
    // could not be had (the parts made before are freed with the image).
    // table (may be null) is the recurring-entry table the fixed-part check
    // compares with; bitStrs holds the link set. Neither is owned.
    CVEntryInfoBase(const CVLookupCycTable* table, eEntryReadFlags flags, NBBitStrRecMgr* bitStrs);
    virtual ~CVEntryInfoBase();
    CVEntryInfoBase(const CVEntryInfoBase&) = delete;
    CVEntryInfoBase& operator=(const CVEntryInfoBase&) = delete;

    // The parts the image holds (a part it does not hold is null).
    eEntryReadFlags ReadFlags() const { return flags_; }
    bool Holds(eEntryReadFlags part) const { return (flags_ & part) == part && buffer(part); }
    stEntryFixedInfo* Fixed() const { return fixed_.get(); }
    stEntryDisplayInfo* Display() const { return display_.get(); }
    stEntryFullTextInfo* FullText() const { return fullText_.get(); }
    stEntryAttachmentInfo* AttachmentPart() const { return attachPart_.get(); }
    stEntryWordListInfo* OldWords() const { return oldWords_.get(); }
    stEntryWordListInfo* NewWords() const { return newWords_.get(); }
    NBEntrySet* Links() const { return links_.get(); }
    // The attachments read with the attachment part (null when none).
    NBAttachmentList* Attachments() const { return attachments_.get(); }
    std::unique_ptr<NBAttachmentList>& AttachmentList() { return attachments_; }
    // The word-list writer lends the image a list of its own for one write,
    // with flags naming only the fixed part and that list.
    std::unique_ptr<stEntryWordListInfo>& OldWordsSlot() { return oldWords_; }
    std::unique_ptr<stEntryWordListInfo>& NewWordsSlot() { return newWords_; }
    void SetReadFlags(eEntryReadFlags flags) { flags_ = flags; }
    int16_t Status() const { return status_; }
    const CVLookupCycTable* CycTable() const { return cycTable_; }

    // Runs, for the flags asked, the fixed-part, display, full-text and
    // attachment checks of record `record` (entrycheck.h): 0, or the number
    // of the first check that fails; -1 (206 traced) when the image holds no
    // fixed part. checkTable compares a recurring entry with its slot in the
    // table (when the image has one).
    short IntegrityCheck(int32_t record, eEntryReadFlags flags, bool checkTable) const;
    short integrityCheckFixedInfo(int32_t record, bool checkTable) const;
    short integrityCheckDisplayInfo(int32_t record) const;
    short integrityCheckFullText(int32_t record) const;
    short integrityCheckAttachments(int32_t record) const;
    short integrityCheckLinks(int32_t record) const;

    // Set only by the host and read only by the change of many entries.
    int16_t modifyMinuteOffset;
    uint8_t modifyOptions;

private:
    const void* buffer(eEntryReadFlags part) const;

    const CVLookupCycTable* cycTable_;
    NBCycCheckTable checkTable_;
    eEntryReadFlags flags_;
    std::unique_ptr<stEntryFixedInfo> fixed_;
    std::unique_ptr<stEntryDisplayInfo> display_;
    std::unique_ptr<stEntryFullTextInfo> fullText_;
    std::unique_ptr<stEntryAttachmentInfo> attachPart_;
    std::unique_ptr<NBAttachmentList> attachments_;
    std::unique_ptr<stEntryWordListInfo> oldWords_;
    std::unique_ptr<stEntryWordListInfo> newWords_;
    std::unique_ptr<NBEntrySet> links_;
    int16_t status_ = cverr::kNoMemory;
};

class NBEntryInfo : public CVEntryInfoBase {
public:
    // On the database's recurring-entry table and bit-string store.
    NBEntryInfo(NBDatabase& db, eEntryReadFlags flags);

    // Removes the entry's key from index n when the entry has one there (see
    // HasKeyIn; for index 16 the key of each of the six phone numbers of the
    // display part that has one); 0 when it has none. With lock mode 2 the
    // caller holds the index's write lock; otherwise it is taken and given
    // back. A lock or load failure is shown to the user and gives 206.
    CVError DeleteFromIndex(int n, eIndexLockModes lockMode);
    // Notes ahead in journal (NBOpJournal::NoteKeyAhead) the keys this
    // version has in index n (as DeleteFromIndex builds them), each as
    // inserted or deleted for record: before a save or a delete makes its
    // first index change (db/entries/entrysave.cpp, "Keys noted ahead").
    // False when a note could not be made (the change's own note then meets
    // the failure).
    bool NoteKeysAhead(NBOpJournal& journal, bool insert, int n, int32_t record) const;
    // Whether the entry has a key in index n (other than 16): in the indexes
    // of occurrences (0, 2, 4, 6, 9, 11, 13) only when it does not recur
    // (a lower bound) and has the date that index files it by (13 never
    // for messages, phone calls and expenses); in 3, 5, 7, 8, 10, 12, 14, 15
    // and 17 always; in 1 and above 17 never.
    bool HasKeyIn(int n) const;

    NBDatabase& Database() const { return db_; }

private:
    NBDatabase& db_;
};
