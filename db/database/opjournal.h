// The workstations' journal of entry operations in flight: what makes an
// operation that spans the stores (an entry's record, its keys in the
// indexes, its slot in the recurring-entry table, its entry sets, its
// alarms) all or nothing when the workstation dies or the power fails in
// the middle of it.
//
// One file beside the database (dbfiles::kJournalExt) holds a region for
// each workstation that has the database open. A workstation takes the
// first region whose owner lock it can get and holds that lock as long as
// it has the database open; the kernel drops the lock when the workstation
// dies, which is how the others learn that a region's owner is gone.
//
// An operation is one or more sections (a save, a delete; a delete may save
// a cancellation notice inside it). Every change a section makes to a store
// is written into the region before the change itself (write-ahead, no
// flush; notes made one after the other with no write of a store between
// them go in one write of the journal: WriteNotes; a save or a delete notes
// the key changes it knows ahead of the first, NoteKeyAhead): a key inserted or deleted (with its
// tie-breaker), a membership of a stored set, a slot changed, the alarms of
// the entry as they were. Then, right before the write that makes the
// section done (the entry's record written with its new content, or
// freed), the commit record says what that record will hold. The journal
// is flushed before the operation's stores are (NBDatabase::Flush), so that
// after a power loss it is on the disk whenever any change it covers is.
//
// Most operations commit their record files in a round before the entries'
// record file's, so that a section found done has every change of it on the
// disk. A save or a delete whose changes in the record files are keys and
// memberships its entry's record alone calls for (Joinable) commits them in
// one round with its record, and says so first (kJoined): found done, it is
// brought forward, every key it put in or took out made good from its notes
// and the indexes' page maps put in step, and every such membership made as
// it left it where the set still is as it found it, while a save's record
// holds its own version (the digest of its commit) and a delete's no
// entry. Why that tells a round the power tore from one that reached the
// disk before its end mark was lost: db/entries/journalrecover.cpp, "Sets
// brought forward".
//
// Rolling back a region (Recover) goes section by section, the last first.
// A section whose record holds what its commit record says, inside no
// section or inside one that is done, is done: what is left of it is
// finished (slots that no longer belong to the record are freed). Any other
// section is taken back (a cancellation notice saved inside a delete that
// is taken back goes with it): each change noted is undone,
// the last first, and only where the store still shows it (a key inserted
// goes only if it is there, one deleted comes back only if it is missing),
// so that undoing twice, or undoing what never reached the file, does no
// harm. The work is done under the entry record's update lock; each store
// takes its own locks as it does for the operation itself.
//
// A take-back that fails part way (or whose workstation dies) is made again
// later, by then on files other workstations went on changing: a section is
// taken back only while its record is still its own (the version it found
// or the one it wrote, or none for a new entry), and a new entry's record
// is freed only while it is unwritten or holds what the section wrote, and
// only once everything else of the section was taken back.
//
// What other workstations are told of an operation (new-mail flags and
// the notices) waits for its outermost end, once its stores are on the
// disk: a notice saved inside an operation that is taken back is never
// sent, and the flags of a save found done are set again by its finder.
// A flush that fails leaves the region active and the journal guarding:
// no other file is committed before the journal is again (its writes made
// anew), and the workstation settles its own region, as a dead one's,
// before its next operation.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "os/cverror.h"
#include "os/cvfilespec.h"

class CVEntryInfoBase;
class NBCycTable;
class NBDatabase;
class NBKey;

class NBOpJournal {
public:
    // What a section does (told in its first record).
    // kHole: an occurrence of a series made an exception date (with the
    // cancellation notice saved inside it); done once the date is no
    // occurrence any more (or the series is gone with its last one).
    // kFinish: an occurrence of a series finished (its lower bound moved
    // on) and recorded by a done copy saved inside it; done once that copy
    // is stored.
    // kFinishLast: the last occurrence of a series finished: the done copy
    // saved and then the series deleted, both inside it; done once the
    // series is gone with the copy stored.
    // kLink: two entries linked or unlinked (LinkEntries), a kLinked note
    // before each side's write; never done by itself: whoever finds it
    // makes the two sides agree (db/entries/entrylinks.cpp NBSettleLink).
    enum class Op : uint8_t { kSave = 1, kDelete = 2, kOther = 3, kHole = 4, kFinish = 5, kFinishLast = 6, kLink = 7 };

    // Record kinds of a region.
    enum class Kind : uint8_t {
        kBegin = 1,      // op, record (0: new), the digest of the stored version, the section it is inside
        kAlloc = 2,      // record allocated for a new entry (empty until written)
        kKeyInsert = 3,  // index, record, key bytes
        kKeyDelete = 4,  // index, record, key bytes
        kSet = 5,        // set record, entry, membership before [, forward (1), the set's record before
                         // (94 bytes); older journals end before: never brought forward]
        kSlotChange = 6, // slot, its 26 bytes before
        kAlarms = 7,     // record, the entry's alarms as they were
        kCommit = 8,     // record [, the digest of what the write puts there (8 bytes; older journals lack it)]
        kUndone = 9,     // the section was taken back by its own workstation
        kEnd = 10,       // the section ended
        kHoles = 11,     // slot, the date made a hole, the slot's bounds and holes before (as exported)
        kMail = 12,      // record, urgent (1), the members its save gives the new-mail flag (90 bytes),
                         // then the saving member (2) and his name (13 bytes; older journals end before)
        kLink = 13,      // record, the entry whose link set named it (its link taken out)
                         // [, that entry's identity (8 bytes; older journals end before)]
        kLinked = 14,    // record, other, record's link to other before (1) and after (1) a link's write
                         // [, record's and other's identities (8 bytes each; older journals end before)]
        kJoined = 15,    // (no data) the section's record files are committed in one round with the
                         // entries' record file: found done, the section is brought forward (Joinable)
    };

    explicit NBOpJournal(NBDatabase& db);
    ~NBOpJournal();
    NBOpJournal(const NBOpJournal&) = delete;
    NBOpJournal& operator=(const NBOpJournal&) = delete;

    // Opens (or makes) the journal of the database `database` names and takes
    // a region of this workstation's own. A region another workstation left
    // is not rolled back here: RecoverOrphans does that once the database is
    // loaded. A file system without byte-range locks leaves the journal off.
    CVError Open(const CVFileSpec& database);
    void Close();
    bool IsOpen() const { return handle_ >= 0; }
    int Region() const { return region_; }

    // Rolls back every region whose owner is gone (this workstation's own,
    // when it was left by an earlier life of the region). Cheap when there
    // is none: one read of the region table.
    CVError RecoverOrphans();

    // A section: Begin writes its first record; End its last. Sections nest
    // (the outer one stays open); the region is idle again when the
    // outermost ends (its mark stays on until Close: see End). `stored` is the digest of the entry's record as it is
    // stored (StoredDigest; 0 for a new entry).
    CVError Begin(Op op, int32_t record, uint64_t stored);
    CVError End();
    // True while a section is open: the stores then note their changes.
    bool Recording() const { return depth_ > 0 && handle_ >= 0; }
    // True while the journal covers changes of the stores that may not all
    // be on the disk yet: while a section is open, and after a flush that
    // failed until the region is settled. Every other file's commit waits
    // for the journal's then.
    bool Guarding() const { return handle_ >= 0 && (depth_ > 0 || unsettled_); }
    // A flush of the operation in flight failed (the journal's commit or a
    // store's): its sections are not ended, the region stays active, and
    // this workstation settles it as a dead one's (RecoverOrphans) before
    // its next operation.
    void Unsettle();

    // The bytes of a set's record (.bfl) a forward membership note holds.
    static constexpr unsigned kSetRecordBytes = 94;

    // Notes of the changes, each written before the change it names.
    CVError NoteAlloc(int32_t record);
    CVError NoteKey(bool insert, int16_t index, const NBKey& key, int32_t record);
    // A key change noted ahead, before the change itself is near: the notes
    // a save makes ahead one after the other go in one write. The NoteKey
    // of the change, when it comes in the order noted, is then not made
    // again. A change noted ahead that never came (the save made another,
    // or failed before it) keeps the record's round after the others'
    // (Commit): the forward pass brings forward only what the save did.
    // Why such a note is harmless to a take-back: db/entries/entrysave.cpp,
    // "Keys noted ahead".
    CVError NoteKeyAhead(bool insert, int16_t index, const NBKey& key, int32_t record);
    // The changes noted ahead that are still to come are not looked for any
    // more (a save that fails notes its undo as it goes); the record's round
    // stays after the others'.
    void DropKeysAhead() {
        if (aheadNext_ < ahead_.size()) apart_ = true;
        ahead_.clear();
        aheadNext_ = 0;
    }
    // forward: the membership is one the entry's stored record alone calls
    // for (a set that no one changes for an entry without writing the
    // entry's record: its type, categories, attendees...; or one where an
    // extra member does no harm: a member's saved sets), so that a save
    // found done may bring it forward; recordBefore: the set's 94-byte
    // record as it is before the change (with forward). A membership that
    // is not (the mail sets, the sent sets: changed for an entry by other
    // workstations without its record) keeps the rounds apart.
    CVError NoteSet(int32_t set, int32_t entry, bool was, bool forward = false,
                    const unsigned char* recordBefore = nullptr);
    CVError NoteSlotChange(int16_t slot, const unsigned char* before26);
    CVError NoteAlarms(int32_t record, const std::vector<unsigned char>& snapshot);
    CVError NoteHoles(int16_t slot, uint32_t date, const unsigned char* bounds, uint16_t length);
    // The slot of the loaded table and its bounds and holes as they are
    // (kSlotChange, then kHoles), before a hole or a bound changes them
    // (db/entries/journalrecover.cpp).
    CVError NoteSlotBounds(NBCycTable& table, int16_t slot, uint32_t date);
    // The new-mail flags a save gives, noted before its commit: they are
    // set (with the mail notice) once the whole operation is done and its
    // stores are on the disk (at the outermost End), or by whoever finds
    // the section done after a death.
    CVError NoteMail(int32_t record, bool urgent, const unsigned char* members);
    // The notice of a saved entry, handed to the listener at the outermost
    // End of an operation that is done; false (and nothing kept) when no
    // section is open: the caller sends it itself. A notice (or mail) of a
    // section taken back (Undone, TakeBack) is never sent.
    bool NoticeAfter(int32_t record);
    // A link of `other` to `record` taken out (a delete's), noted before
    // other's link set is written: put back when the delete is taken back,
    // while other's record still holds the entry of that identity
    // (NBEntryIdentity).
    CVError NoteLink(int32_t record, int32_t other, uint64_t otherID = 0);
    // One side of a link made or taken out (LinkEntries): record's link
    // set names other (was) and is to name it or not (to), noted before
    // that side's write, with the identities of the two entries.
    CVError NoteLinked(int32_t record, int32_t other, bool was, bool to, uint64_t recordID = 0,
                       uint64_t otherID = 0);
    // Right before the write that makes the section done: a save's record
    // then holds its new version (a digest other than Begin's), a delete's
    // is freed or marked deleted. written: the digest of what a save's write
    // puts in the record (Digest; 0 not known): with it, whoever rolls the
    // section back tells the save's own version from another workstation's
    // entry saved into the record later.
    CVError Commit(int32_t record, uint64_t written = 0);
    // The section's own workstation took its changes back.
    CVError Undone();
    // Takes back, in this workstation, the operation in flight as a
    // workstation finding it orphaned would: what an outer section holds
    // that is not done goes, with the sections inside it that ended (a
    // notice saved before the change that was to make the operation done
    // failed).
    CVError TakeBack();

    // Whether the operation in flight may commit the entries' record file
    // in one round with the other record files (NBDatabase::Flush): a save
    // alone (no section inside it), committed with the digest of what its
    // write puts in the record, or a delete alone (its record freed), whose
    // every change in the record files the recovery can bring forward from
    // the notes when the round is torn and
    // the record reached the disk: keys inserted and deleted, and the
    // memberships noted forward (NoteSet). Any other change (a membership
    // other workstations change without the entry's record, a slot of the
    // recurring-entry table, holes, links) or section kind keeps the
    // record's round after the others': see KeepRoundsApart.
    bool Joinable() const { return Recording() && depth_ == 1 && committed_ && !apart_; }
    // The operation in flight made a change a recovery could not bring
    // forward safely: its record is committed in a round of its own.
    void KeepRoundsApart() { apart_ = true; }
    // Every set record the operation in flight wrote was noted forward
    // (NoteSet): NBDatabase::Flush joins a round with a dirty set-record
    // file only then.
    bool SetsNoted() const { return setsForward_ > 0; }
    // Notes (kJoined) that the section's stores go to the disk in the
    // joined round; written before the journal's commit of that flush.
    CVError NoteJoined();

    // Writes the notes kept back (one write for each run of them): before
    // any write of another file (CVFile::SetBeforeWrite), so that each is in
    // the file before the change it names. Non-zero when they could not be
    // written (kept, to be written again first).
    CVError WriteNotes();

    // Commits what the journal got since its last commit: called before the
    // stores of an operation are committed.
    CVError Sync();
    // Sync in a commit round the caller makes of more files (the heap
    // files, whose new blocks nothing on the disk names yet): the handle to
    // commit in it, -1 when there is nothing to commit, -2 when what a
    // failed commit left could not be written again (SyncJoined(failure)
    // then tells it); SyncJoined then
    // takes the round's answer for it (a failure leaves what the journal
    // got to be committed again, as Sync does).
    int SyncHandle();
    CVError SyncJoined(int result);

    // The digest of the version entry `record` holds as the store gives it
    // back (the fixed part from its type to its bounds, the display part,
    // the text); 0 when the record holds no entry (free, never written, or
    // marked deleted) (db/entries/journalrecover.cpp).
    // withLinks false: without the reference of the entry's link set
    // (linking entries changes it outside their saves).
    static uint64_t StoredDigest(NBDatabase& db, int32_t record, bool withLinks = true);
    // The same digest of an entry held in memory (its fixed part, display
    // part and text); 0 when info lacks one of them. With a record, of what
    // a write of the parts `flags` names into that record stores (its
    // display part made as stored), without the link set's reference: what
    // a save's commit notes.
    static uint64_t Digest(const CVEntryInfoBase& info, int32_t record = 0, unsigned flags = 0);
    // The bounds and holes of a slot of the loaded table, as exported (the
    // bytes NoteHoles takes) (db/entries/journalrecover.cpp).
    static std::vector<unsigned char> SlotBounds(NBCycTable& table, int16_t slot);

    // One record of a region as read back.
    struct Record {
        Kind kind;
        uint16_t section;
        std::vector<unsigned char> data;
    };

private:
    CVError append(Kind kind, const unsigned char* data, uint32_t length);
    // Keeps bytes for the file back until WriteNotes (adjacent ones joined).
    CVError stage(int64_t offset, const unsigned char* data, uint32_t length);
    // Every write of the file: kept (unsynced_) until a commit takes it.
    CVError writeAt(int64_t offset, const unsigned char* data, uint32_t length);
    // Writes again what a failed commit may have lost.
    CVError rewrite();
    CVError setActive(int region, bool on);
    CVError readRegion(int region, std::vector<Record>* out);
    // Rolls back the region's sections (db/entries/journalrecover.cpp).
    CVError recoverRegion(int region);
    // kept: the sections found done; redo: as a finder, the new-mail flags
    // of the sections done are set again.
    CVError rollBack(const std::vector<Record>& records, std::vector<uint16_t>* kept = nullptr, bool redo = false);
    // What waits for the operation's end (NoteMail, NoticeAfter).
    struct After {
        uint16_t section = 0;
        int32_t record = 0;
        bool mail = false; // else the notice of a saved entry
        bool urgent = false;
        unsigned char members[90] = {};
    };
    // Sends what waits (db/entries/journalrecover.cpp).
    void runAfter();

    NBDatabase& db_;
    std::string path_;
    int handle_ = -1;
    int region_ = -1;
    int depth_ = 0;
    uint32_t serial_ = 0;
    uint32_t used_ = 0; // bytes of records in the region
    uint16_t section_ = 0;
    std::vector<uint16_t> open_; // sections open, innermost last
    bool dirty_ = false;
    bool active_ = false;
    bool owed_ = false;      // a commit failed: unsynced_ is written again before the next
    bool unsettled_ = false; // see Unsettle
    bool committed_ = false; // the operation's save committed with the digest of its write
    bool apart_ = false;     // see KeepRoundsApart
    bool joined_ = false;    // kJoined noted for the operation in flight
    int setsForward_ = 0;    // memberships noted forward in the operation in flight
    bool deleting_ = false;  // the operation in flight is a delete
    std::vector<std::pair<int64_t, std::vector<unsigned char>>> unsynced_;
    std::vector<std::pair<int64_t, std::vector<unsigned char>>> pending_; // kept back (WriteNotes)
    std::vector<After> after_;
    // The key notes made ahead (NoteKeyAhead) whose changes are still to
    // come, in the order noted: each note's record bytes with its kind.
    std::vector<std::vector<unsigned char>> ahead_;
    size_t aheadNext_ = 0; // the first of them still to come
    // The bytes of a key note (kind first).
    static std::vector<unsigned char> keyNote(bool insert, int16_t index, const NBKey& key, int32_t record);
};
