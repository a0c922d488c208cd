// The entry object: one organizer entry of any type as the host and the
// engine work with it. It holds the entry's image (the parts its read flags
// name), optionally a previous copy (the entry as last read or saved, for
// change detection), the per-type object, the record number and the change
// mask. Saving with its index work is done elsewhere; here are reading,
// writing, unlocking, touching, the defaults of a new entry, the text
// export, the hiding of attendees the current user may not schedule, the
// rights and mail bits, the links between entries, change detection and the
// entry's word lists.
//
// What a read hands out of an entry the current user may not read: its text
// (the display part's copy and, when read, the full text) reads "No Viewing
// Rights.", and so does its display line. The stored text is kept aside and
// is what a later write of the entry stores; a read never changes what is
// stored.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/entries/entrybase.h"
#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/entries/entryrights.h"
#include "db/entries/entrywords.h"
#include "os/cverror.h"
#include "os/cvfile.h"
#include "platform/kernel/kmemory.h"

class CVDBListener;
class NBDatabase;
class NBEntrySetJournal;
class NBIndexMgrBase;
class NBLockingIndex;
class NBPeopleAlphaKey;
class NBSaveUndo;
struct NBDeleteRequest;

// Which word list: the words as stored (0) or as they are now (1).
enum eWordListType : int16_t {
    eOldWordList = 0,
    eNewWordList = 1,
};

// Adding (0) or removing (1) a link.
enum eLinkMode : int16_t {
    eLink = 0,
    eUnlink = 1,
};

class NBEntry {
public:
    static constexpr const char* kNoViewingRights = "No Viewing Rights.";

    // An entry for the read flags; with keepPrevious it has a previous copy
    // (of the same parts, without the text). Status() is 0 when everything
    // could be made, 215 without a database, 111 when memory is short; the
    // object must not be used otherwise.
    NBEntry(NBDatabase* db, eEntryReadFlags flags, int keepPrevious);
    virtual ~NBEntry();
    NBEntry(const NBEntry&) = delete;
    NBEntry& operator=(const NBEntry&) = delete;

    // ---- the per-type object ----
    // With flags other than 0: the per-type object becomes one of the
    // image's type.
    virtual void resetEntryBase(eEntryReadFlags flags);
    // Stores the type in the fixed part and makes the per-type object anew.
    CVError ResetType(short type);
    NBEntryBase* EntryBase() const { return base_.get(); }

    // ---- changing the type (entrytype.cpp) ----
    // Turns the image (fixed, display and full-text parts; 206 otherwise)
    // into an entry of newType, in memory only: the per-type area (fixed
    // 54-71) cleared, the per-type object of the new type, the time of day
    // dropped unless the entry stays a schedule entry or phone call, what a
    // person, phone call or expense held put as lines in front of the text
    // (cut to fit 61,377 characters in all), then the new type's defaults.
    // 0, or 111 when the text cannot be made (the type has changed, the text
    // has not). The same type changes nothing.
    CVError ChangeType(short newType);

    // ---- finishing entries and answering notices (entryfinish.cpp) ----
    // The user's command to be done with the entry (held in update mode):
    // a task is marked done (a recurring task's occurrence becomes a done
    // one-time task and the series goes on, or goes when that was its last
    // occurrence), a note's or person's follow-up moves to its next
    // occurrence or is cleared, an expense is closed, a message is answered
    // (as FinishEMail). 0 when finished or when there was nothing to do
    // (a phone call, an entry the user may not modify, a message the user
    // owns or has read); -1 when the type has nothing to finish or the work
    // failed. The update lock is given back in every case.
    short Finish(void* unused);
    // Answers a received message or meeting notice for the current user,
    // who is asked (listener FinishEMailChoice): an accepted meeting gets
    // the user among its attendees, a declined one among its decliners; a
    // discarded message leaves the user's box, and goes once nobody holds
    // it. The entry is then read by the user and saved. result (may be
    // null) gets 1 in its sixth 16-bit word when the user answered and the
    // answer in its fifth. 0 (also when cancelled or nothing is to answer),
    // or the save's code. The update lock is given back.
    CVError FinishEMail(void* result);
    // The image (a received entry) becomes a new message answering it, to
    // its owner: subject "Response To: " and the old subject (a message's
    // subject, else the first line of the text), the shared categories
    // kept; withText quotes the old text under a line of dashes. Not saved.
    // 0, or 111 when the image lacks its parts.
    CVError SetupReply(short withText);
    // The per-type work of finishing (the previous copy holds the entry as
    // it was): a note's or person's follow-up, a task. 0 done, 1 not (a
    // failed save).
    short finishFollowUp();
    short finishTask();

    // ---- modifying many entries (multimodify.cpp) ----
    // Prepares this entry as a change template, once: the previous copy's
    // bit strings (what the host marked to be cleared) become keep masks.
    // 0; 206 without a previous copy.
    CVError MultipleModify();
    // Applies the change template (an NBEntry prepared by MultipleModify)
    // to this entry, which is read with its fixed and display parts under
    // the update lock, and saves it. The fields the template's change mask
    // names are applied as the target's type allows; per-type fields only
    // to targets of the template's type. 0 on success; -1 when the user
    // may not modify the target (nothing saved, the lock given back); else
    // the save's code. The template carries some of the target's rights on
    // to the next call.
    int16_t Modify1Entry(void* changeTemplate);

    // ---- column texts (Which_to_display without an access manager) ----
    // The entry's categories, recipients, owner, or the who items of `what`:
    // the buffer cleared, then the text; the number of items it stands for.
    virtual short GetDisplayCat(char* buffer, short size);
    virtual short GetDisplayMailTo(char* buffer, short size);
    virtual short GetDisplayOwner(char* buffer, short size);
    virtual short GetDisplayWho(char* buffer, short size, short what);
    // A schedule entry that ends on a date (bit 0 of its length word clear).
    virtual bool IsMultiDayEvent();

    // ---- reading and writing ----
    // Reads the parts `flags` names (those the image holds) of entry
    // `record` under lock mode 0 (none kept), 1 (read lock kept) or 2
    // (update lock kept; 203 when this program holds it already). A
    // lockOverride other than 1 is the fixed-part file's lock-mode override
    // for the call (2 gives up at the first refusal, 3 after six attempts).
    // Unless skipCheck, a read that fails the integrity check gives 208 (the
    // lock taken given back, the user told). The recurrence fields come from
    // the recurring-entry table and the bounds index; with the display part
    // the display line is made and the custom fields' in-use flags set.
    virtual CVError Read(int32_t record, eEntryReadFlags flags, eEntryLockModes lock, int skipCheck,
                         unsigned lockOverride);
    // Stores the parts `flags` names without touching indexes, recurrence,
    // alarms or word lists; the caller holds the update lock, which the
    // write releases. The listener hears of the entry after a successful
    // write.
    CVError Write(eEntryReadFlags flags);
    // Releases the entry's record lock of `mode`, and the link set's when it
    // is held in that mode.
    CVError Unlock(eLockModes mode);
    // Makes entry `record` the most recently modified: its last-modified key
    // replaced and its fixed part written with the new date. A failure is
    // shown to the user and returned; when locks are short nothing changes.
    CVError TouchEntry(int32_t record);

    // The image becomes a new entry of the type with the current user's
    // defaults (done: a task created finished).
    CVError InitializeForAdd(short type, int done);

    // The image's integrity check (else the previous copy's); 0 with neither.
    short IntegrityCheck(eEntryReadFlags flags, bool checkTable) const;

    // ---- texts ----
    // The per-type text (global memory handle, 0 when none).
    kernel::MemHandle FormatIntoBuffer();
    // The entry text as CR-LF lines after `prefix` (may be null) in a new
    // zero-filled global memory block (unlocked); 0 when none can be had.
    kernel::MemHandle CopyToBuffer(const char* prefix);
    // The first line of the text as a view shows it (made by a read with the
    // display part): tabs as blanks, characters 127 left out, "..." after a
    // text of more than 1,024 characters.
    const char* DisplayLine() const { return displayLine_; }
    // True while the image's text stands in for a text the user may not read.
    bool TextWithheld() const { return withheld_.active; }

    // After a save failed (or could not start): offers the user to keep the
    // entry's text (as the image holds it: never a text withheld from the
    // user) in a file (salvage.h). 0 when it was written, 201 declined, the
    // listener's answer when the choice of file was cancelled, 105 the file
    // cannot be opened, 108 a failed attempt's file cannot be deleted.
    CVError salvageEntry();

    // ---- entry sets and mail bits on save and delete (entrysets.h,
    // mailbits.h) ----
    // The message bits of a save, pass 0 before the entry sets and the
    // record write, pass 1 after it (mailbits.h); an entry whose previous
    // copy holds no stored entry counts as new. *err is 0 on success, -1
    // when the pass failed (pass 1 then has filed no new mail). 1 when
    // external mail addresses went into the delivery table (null: none).
    short updateMailBits(CVError* err, unsigned char** deliveryTable, short pass);
    // The external mail names of the addressees that have one go into the
    // free slots of the table, and those addressees out of the mail-to
    // list; 1 when any did.
    short setupXMailAddresses(unsigned char** deliveryTable);
    // The entry sets of the entry (current image against the previous copy,
    // which counts when it holds a stored entry; with `deleting` the entry
    // as the previous copy holds it is taken out). Hidden attendees are put
    // back first.
    // saveMode 1 leaves the change counters and the member's sets alone.
    // Every membership changed goes into the journal when one is given.
    CVError UpdateEntryBits(short saveMode, NBEntrySetJournal* journal = nullptr, bool deleting = false);
    // Makes the entry a member (on 1) or not (0) of one stored set.
    static CVError ChangeSingleAccessBit(NBDatabase* db, int32_t entryRecord, int32_t setRecord, short on);
    CVError ChangeSingleAccessBit(int32_t entryRecord, int32_t setRecord, short on) {
        return ChangeSingleAccessBit(db_, entryRecord, setRecord, on);
    }

    // ---- tie-breakers of people keys and note positions (tiebreak.h,
    // notepos.h) ----
    // The people index (7, 8 or 10; others 215) is loaded under its write
    // lock by the caller. primary and secondary are the entry's strings for
    // the index (NBPeopleTieStrings).
    CVError positionTiebreaker(uint32_t* tieBreaker, NBIndexMgrBase* index, const char* primary,
                               const char* secondary);
    CVError redistribPeopleTB(uint32_t* tieBreaker, NBIndexMgrBase* index, NBPeopleAlphaKey* wanted);
    // Chooses the entry's tie-breaker for the people index and stores it in
    // the fixed part (56, 60 or 64), as saving does before it files the key.
    CVError placeTieBreaker(NBIndexMgrBase* index);
    // The notes-position index (5) is loaded under its write lock by the
    // caller; position is 8 bytes.
    CVError getActualTB8(NBIndexMgrBase* index, unsigned char* position);
    CVError redistrib1TB8(NBIndexMgrBase* index, unsigned char* position);

    // ---- the previous copy ----
    CVError allocatePrev(eEntryReadFlags flags);
    // The image becomes the previous copy (every part both hold).
    void CopyIntoPrevious();
    void FreePrev();

    // ---- change detection ----
    // Compares the image with the previous copy and stores the change mask.
    // Without a previous copy: the recurrence flag follows the slot, the mask
    // is -1 and the recurrence flag is returned.
    int32_t CheckForChanges();

    // ---- attendees the current user may not schedule ----
    CVError hideAttendees();
    void restoreAttendees();

    // ---- rights and mail bits ----
    bool UserCanRead();
    bool UserCanModify();
    // Readers, modifiers and the access bits after the attendees or the
    // mail-to list changed from `old`.
    void UpdateRightsBits(const stEntryBits& old);
    // The mail-to list of a schedule entry or task after the attendees
    // changed from `old`; the owner's mail-to bit as it was.
    bool UpdateMailBits(const stEntryBits& old);

    // ---- links ----
    // Adds or removes one link in this entry only (its update lock held, its
    // link set in the image: else 206; 215 for another mode) and writes the
    // fixed part and the links with `lock`.
    CVError UpdateLink(int32_t other, eLinkMode mode, eEntryLockModes lock);
    // Links or unlinks two entries in both directions: neither changes when
    // one of them cannot be. -1 when an entry object cannot be made.
    static CVError LinkEntries(NBDatabase* db, int32_t a, int32_t b, eLinkMode mode);
    // Takes this entry out of the link sets of every entry linked to it (the
    // caller holds this entry's update lock). On a failure part way both
    // sides are left agreeing on what was removed.
    CVError DeleteAllLinks();
    // The next linked record in ascending order; -1 with 206 at the end or
    // without a link set in the image.
    int32_t GetNextLink(CVError* error, int restart);
    int32_t NumLinks(CVError* error);

    // ---- word lists ----
    // The stored words of the entry (the stored text and the previous copy's
    // fields) and its words as they are now, each written to the word-list
    // file; a failure of the write is returned.
    CVError generateOldWordList();
    // The stored words made in work (entrywords::kBufferBytes), their length
    // in *length, for writeWords: nothing is written.
    CVError makeOldWordList(char* work, unsigned* length);
    CVError generateNewWordList() { return generateWordList(eNewWordList); }
    CVError generateWordList(eWordListType type);
    // Stores the list in buffer (its words of `length` bytes after the part
    // header) as the entry's old or new list, keeping the caller's update
    // lock; a list of 1 byte or less frees the stored one instead.
    CVError writeWords(char* buffer, eWordListType type, unsigned length);

    // ---- saving (entrysave.cpp) ----
    // Stores the image with everything that follows from it: the record,
    // the index keys the change mask calls for (stale ones removed first),
    // the slot in the recurring-entry table, alarms, entry sets and mail
    // bits, the word lists for the word index, and the notices to the host
    // and the other workstations; one flush of the stores at the end. The
    // entry is new exactly when its record number is 0; an existing entry is
    // held in update mode by the caller and compared with its previous copy
    // (read from the store when there is none). Returns the record number
    // with *err 0; 0 with the reason in *err when the save failed, and then
    // the database holds what it held before the call: the keys, slot,
    // alarms, entry sets and record of an existing entry are its stored
    // version's, nothing of a new entry is left, and the image is as the
    // caller handed it in. Types 2 and 8 or more, an image without a fixed
    // part, and one whose recipients a view cut (RecipientsReduced) are
    // refused with 215 before anything is touched; -1 when the file
    // locks are short. saveMode 0 recomputes the text length (1 skips the
    // change counters and the member's two sets); keepLock other than 0
    // keeps the record's update lock after success. After the record was
    // written a failure to flush gives the record number with *err 108.
    int32_t SaveEntry(CVError* err, short saveMode, eLockModes keepLock);
    // Builds the image's key for index `index` (0, 2 .. 17) and inserts it
    // with the record number, when the entry has one there; lockMode 2: the
    // caller holds the index's write lock, otherwise it is taken here.
    // Notes and people get their position or tie-breaker placed first. A
    // failure other than 108 is shown to the user ("Saving the entry").
    CVError AddKeyToIndex(short index, eIndexLockModes lockMode);
    // Takes the keys of the previous copy that the change mask made stale
    // out of their indexes and makes now the last-modified date: -1 done, 1
    // failed and shown, 0 failed at the first step, not shown.
    short modifyingDeleteOldIndicies(CVError* err, uint32_t* rollbackSet);
    // Whether the current (0) or previous (1) version belongs in the
    // messages index: a member who was sent it still holds it, or the owner
    // holds a message or an entry that was sent. Without that version 0
    // with *err 215.
    short BelongsInMsgIndex(CVError* err, short which);

    // ---- deleting (entrydelete.cpp) ----
    // Removes the entry (held in update mode by the caller) as the request
    // says: the member's own copy of a message, one occurrence or the rest
    // of a series, or the whole entry with its keys, slot, alarms, links,
    // sets and words. 0 done; -1 the member may not delete it; 201 file
    // locks short; the listener's answer when the user cancelled; a removal
    // step's failure code. The record's update lock is given back.
    CVError Delete(NBDeleteRequest* request);
    // Makes the occurrence on *date an exception date of the series (the
    // series is deleted when none is left) and moves its alarms on: -1 for
    // a date that is no valid occurrence, the table's code, 111 without
    // memory, else 0.
    CVError CreateHoleForCycEntry(const un_date_time* date);
    // Deletes the whole series: 1 when it was deleted.
    short DeleteEntireCycPreservingText();
    // Turns the image (a copy of a recurring entry) into a single entry of
    // its own on *date, not stored; returns the database id.
    uint32_t ModifyCyclicalEntry(const un_date_time* date);
    // Takes the entry out of member's set in the member-indexed table
    // (general record tableRecord).
    CVError clearBit(int32_t tableRecord, short member);

    // ---- derived entries and entry dates (entryderive.cpp, entrydates.cpp) ----
    // The image becomes a new copy of the entry (its own identity, owned by
    // the current user); with save set it is saved at once. 0 or the save's
    // error.
    CVError Duplicate(const void* unused, int save);
    // Saves a new appointment (task) made from this entry; its record
    // number, 0 when the save failed (*err the reason), -1 when it could not
    // be made. date may be null.
    int32_t SpawnSchedule(CVError* err, const un_date_time* date, short startMinute, short length);
    int32_t SpawnTask(CVError* err, const un_date_time* date, short done);
    // Reads entry `record` and makes the occurrence on *date an entry of its
    // own in this image (not stored; the series gets the exception date).
    CVError SpawnSingleOcc(int32_t record, const un_date_time* date);
    // The first and last allowed date from the bounds index (for an entry
    // without a slot of its own, the bounds the next new slot gets).
    un_date_time GetLowerBound();
    un_date_time GetUpperBound();
    CVError SetLowerBound(un_date_time date);
    CVError SetUpperBound(un_date_time date);
    // The end minute of a schedule entry; 2047 for other types.
    short EndTime();
    // The end of an event as text (entrytext::kEventEndBuffer bytes).
    void FormatEndOfEvent(char* buffer);
    // The largest advance notice in days that the entry's recurrence
    // allows; -1 for no limit.
    short MaxAdvanceNotice();
    // Corrects a task's elapsed time after its start moved from oldStart
    // and tells the user.
    void AdjustElapsedTime(int force, un_date_time oldStart, int32_t elapsed, int32_t value);

    // ---- state ----
    NBDatabase* Database() const { return db_; }
    NBEntryInfo* Info() const { return info_.get(); }
    NBEntryInfo* Prev() const { return prev_.get(); }
    stEntryFixedInfo* Fixed() const { return info_ ? info_->Fixed() : nullptr; }
    stEntryDisplayInfo* Display() const { return info_ ? info_->Display() : nullptr; }
    int32_t RecNum() const { return recNum_; }
    void SetRecNum(int32_t record) { recNum_ = record; }
    int32_t ChangeMask() const { return changeMask_; }
    void SetChangeMask(int32_t mask) { changeMask_ = mask; }
    int16_t Status() const { return status_; }
    int16_t Changed() const { return changed_; }
    void SetChanged(int16_t on) { changed_ = on; }
    int16_t Resend() const { return resend_; }
    void SetResend(int16_t on) { resend_ = on; }
    bool AttendeesHidden() const { return attendeesHidden_ != 0; }
    // A view cut this image's recipients down to those who still hold the
    // message: the image is no longer the stored entry, so SaveEntry refuses
    // it (215) until the display part is read again.
    void MarkRecipientsReduced() { recipientsReduced_ = 1; }
    bool RecipientsReduced() const { return recipientsReduced_ != 0; }
    const unsigned char* HiddenAttendees() const { return hiddenAttendees_; }
    // The entry's text, NUL-ended: the full text when the image holds it,
    // else the display part's copy; the stored text of an entry whose text
    // is withheld; null without either part.
    const char* Text() const;

private:
    // The text as stored: the withheld one, else Text().
    const char* storedText() const;
    // What the rights tests know of the current user and the database.
    short currentUser() const;
    const unsigned char* userGroupsOf(short member) const;
    stEntryRightsContext rightsContext() const;
    // Read's steps after the parts were read.
    // The rule, bounds and start of a recurring entry from its slot; the
    // code (shown) when its bounds cannot be read.
    CVError fillRecurrence();
    // SetLowerBound (lower) or SetUpperBound.
    CVError setBound(un_date_time date, bool lower);
    void makeDisplayLine();
    // After a read: the display line, or the text withheld from a user who
    // may not read it; false when it could not be set aside.
    bool applyRights(eEntryReadFlags flags);
    // The text of an entry the user may not read is set aside (withhold;
    // false when there is no room for it) and put back into the image
    // around a write (putBack).
    bool withhold();
    void putBack();
    void clearWithheld();
    CVError reportTouch(CVError rc, int line);
    // Shows a failure to the user (a write error only once: the file layer
    // shows it) and notes it under the source name entry.
    void report(CVError rc, int line) const;
    // The old word list of the stored text and the previous copy's fields.
    CVError oldWordsFrom(const char* storedText, char* work, unsigned* length);
    // What a word list of the type is gathered from: the previous copy's
    // fields (old) or the image's (new), and the text.
    stEntryWordSource wordSource(eWordListType type, const char* text) const;
    // The sorted words of the source in buffer (a word-list part of
    // entrywords::kBufferBytes); *length their length after the part header
    // (1 or less: no word).
    CVError wordsOf(const stEntryWordSource& source, char* buffer, unsigned* length);
    // The old list (the stored text, read from the record) or the new list
    // into buffer, as wordsOf; nothing is written.
    CVError wordListInto(eWordListType type, char* buffer, unsigned* length);
    CVError lastModKey(bool add);

    // ---- saving ----
    struct SaveState;
    // Takes the key the version has in index n out of it (with lock mode 2
    // the caller holds the index), noting the item removed for the undo.
    CVError removeKey(int n, const NBEntryInfo& version, eIndexLockModes lockMode);
    // removeKey's work on the index loaded under its write lock.
    CVError removeKeysFrom(NBIndexMgrBase& idx, int n, const NBEntryInfo& version);
    // AddKeyToIndex with the keys of `stale` (when not null) taken out of the
    // same index first: one manager, one lock, one header write.
    CVError addKey(short index, eIndexLockModes lockMode, const NBEntryInfo* stale);
    // Set by SaveEntry around modifyingDeleteOldIndicies: the stale keys of
    // the indexes that take them out and put the new ones in alike
    // (kStaleWithAdd) are left for addKey, noted in staleLater_ (a bit per
    // index number).
    bool deferStale_ = false;
    uint32_t staleLater_ = 0;
    // The previous copy when index n's stale key was left for its add (the
    // bit then cleared), else null.
    const NBEntryInfo* staleFor(int n);
    // Takes out the stale keys still left (shown on failure).
    CVError removeStaleNow();
    // Before a key of the notes-position or a people index is built: the
    // note's position or the person's tie-breaker placed among the keys of
    // the loaded index.
    CVError placeOrderingKey(short index, NBIndexMgrBase& idx);
    CVError lockTypeIndexes(NBLockingIndex& locking, short type);
    void unlockTypeIndexes(NBLockingIndex& locking, short type);
    // The stored version read as the previous copy (an existing entry that
    // came without one), the change mask computed against it.
    CVError loadStoredPrevious();
    void keepImage(SaveState& s);
    void putImageBack(SaveState& s);
    CVError gatherWords(SaveState& s);
    // The fixed-part check of what the record write would store: 0, or the
    // number of the check it fails.
    short storableCheck() const;
    // The record with its parts and word lists, the update lock kept.
    CVError writeRecord(SaveState& s);
    int32_t finishSave(SaveState& s, NBLockingIndex& locking, CVError* err, eLockModes keepLock);
    void releaseDelivery(SaveState& s, CVDBListener* listener);
    int32_t rollBack(SaveState& s, NBLockingIndex& locking);

    // ---- deleting and derived entries ----
    // Tells the attendees of a schedule entry that it (its occurrence on
    // *occurrence, null: the whole entry) was cancelled.
    void sendCancellation(const un_date_time* occurrence);
    // CreateHoleForCycEntry, with the cancellation notice of a meeting
    // saved inside it (notify).
    CVError createHole(const un_date_time* date, bool notify);
    // Ends the series at `last` (Delete), the cancellation notice saved
    // first (notify).
    CVError endSeries(un_date_time last, bool notify);
    // The unique-ID stamp of an entry made now.
    uint32_t newStamp() const;
    // The image becomes a new entry: a new identity, record number 0, no
    // link set, no part references but the display's length, no previous
    // copy, nothing withheld.
    void newIdentity();
    // Not recurring: the one-time rule, no bounds, no slot.
    void makeSingle();
    // A new entry of the type filled by fill from this one, saved.
    int32_t spawn(CVError* err, short type, int done, const std::function<void(NBEntry&)>& fill);
    // A person's summary line (daily views).
    std::string dailyLine();

    un_date_time saveNow_;
    // The changes of the save under way, for its undo (null otherwise).
    NBSaveUndo* undo_ = nullptr;

    std::unique_ptr<NBEntryBase> base_;
    NBDatabase* db_;
    int32_t changeMask_ = 0;
    int16_t resend_ = 0;
    std::unique_ptr<NBEntryInfo> info_;
    std::unique_ptr<NBEntryInfo> prev_;
    int32_t recNum_ = 0;
    int16_t status_ = cverr::kNoMemory;
    int16_t changed_ = 0;
    unsigned char hiddenAttendees_[kWcMemberBytes] = {};
    uint8_t attendeesHidden_ = 0;
    uint8_t recipientsReduced_ = 0;

    char displayLine_[entryform::kTextCopyBytes] = {};
    // The text as the previous copy holds it (the previous copy has no text
    // part of its own); empty without one.
    std::string prevText_;
    bool prevTextHeld_ = false;
    struct Withheld {
        bool active = false;
        char copy[entryform::kTextCopyBytes] = {};
        std::unique_ptr<stEntryFullTextInfo> full;
    } withheld_;
};
