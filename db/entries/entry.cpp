/*
 * Holds one entry in memory and moves it between the entry store and its callers. Read loads the
 * wanted parts, checks them, fills in the recurrence from the cycle table, and then replaces a
 * text the current user may not read by a notice and takes out attendees he may not schedule.
 * Write undoes both changes before storing, so the record keeps its real contents. An optional
 * previous copy lets CheckForChanges tell what was edited. InitializeForAdd prepares a new entry
 * in the image alone, and TouchEntry renews only the modification date and its index key. A status
 * left by the constructor makes these calls, CheckForChanges apart, return at once.
 */
#include "db/entries/entry.h"

#include <cstring>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/user.h"
#include "db/database/wciter.h"
#include "db/database/whocatmgr.h"
#include "db/entries/addrfmt.h"
#include "db/entries/entrychange.h"
#include "db/entries/entrytext.h"
#include "db/scheduling/cycbnds.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/indexes.h"
#include "db/storage/miscrecs.h"
#include "platform/kernel/kclock.h"

namespace {

constexpr const char* kSource = "entry";
// The member number of the guest. New entries of the guest are open to everyone even when the
// default access is 0, and UserCanModify refuses the guest unless the database allows guests to
// modify.
constexpr short kGuest = 1;

// The custom-field group of an entry type: the task variants use the tasks'.
short customGroup(int16_t type) {
    // A type outside the table's groups gives -1, on which Read leaves the custom fields
    // unvalidated.
    if (type == eEntryTaskVariant || type == eEntryMultiple) return eEntryTask;
    return type >= 0 && type < CVCustomFieldTable::kGroups ? type : short(-1);
}

// Copies a text of at most `from` bytes into a field of `width` bytes,
// zero-padded (unterminated only when it fills the field).
void copyField(char* field, unsigned width, const unsigned char* from, unsigned fromWidth) {
    // The whole field is cleared first, so a 5-byte text in an 11-byte field is followed by six
    // zero bytes; a longer text is cut at the field's width.
    std::memset(field, 0, width);
    unsigned n = EntryTextLength(reinterpret_cast<const char*>(from), fromWidth);
    if (n > width) n = width;
    std::memcpy(field, from, n);
}

} // namespace

// ---- construction ----

NBEntry::NBEntry(NBDatabase* db, eEntryReadFlags flags, int keepPrevious) : db_(db) {
    // Set before the first allocation, so each early return below that sets no status of its own
    // leaves the object marked short of memory. Only the last line sets it to 0.
    status_ = cverr::kNoMemory;
    if (!db) {
        status_ = cverr::kIllegalArgument;
        return;
    }
    // No type is known yet: -1 stands in until Read, ResetType or InitializeForAdd builds the
    // object for the real type.
    base_ = NBMakeEntryBase(-1, this);
    if (!base_) return;
    info_.reset(new (std::nothrow) NBEntryInfo(*db, flags));
    if (!info_) return;
    if (info_->Status()) {
        status_ = info_->Status();
        return;
    }
    if (keepPrevious) {
        if (CVError rc = allocatePrev(flags)) {
            status_ = rc;
            return;
        }
    }
    status_ = 0;
}

NBEntry::~NBEntry() = default;

CVError NBEntry::allocatePrev(eEntryReadFlags flags) {
    // The previous copy has no text part of its own: the text it stands for
    // is kept as it was copied (prevText_).
    prev_.reset(new (std::nothrow) NBEntryInfo(*db_, eEntryReadFlags(flags & ~entryread::kFullText)));
    if (!prev_) return cverr::kNoMemory;
    // A copy that could not be set up is dropped, so the tests of prev_ elsewhere see either a
    // usable copy or none.
    if (CVError rc = prev_->Status()) {
        prev_.reset();
        return rc;
    }
    prevTextHeld_ = false;
    return 0;
}

// Takes the present image as the state later edits are compared with. A part is copied only when
// both sides hold it.
void NBEntry::CopyIntoPrevious() {
    if (!prev_ || !info_) return;
    stEntryFixedInfo *p = prev_->Fixed(), *f = info_->Fixed();
    if (p && f) *p = *f;
    if (prev_->Display() && info_->Display()) *prev_->Display() = *info_->Display();
    if (prev_->OldWords() && info_->OldWords()) *prev_->OldWords() = *info_->OldWords();
    if (prev_->NewWords() && info_->NewWords()) *prev_->NewWords() = *info_->NewWords();
    // The stored text is taken, not the notice that may stand in its place, because
    // CheckForChanges compares it with the stored text too.
    const char* text = storedText();
    // Tells an entry without any text from one whose text is empty; prevText_ is "" for both.
    prevTextHeld_ = text != nullptr;
    prevText_ = text ? text : "";
}

// Without a previous copy CheckForChanges treats the entry as a new one.
void NBEntry::FreePrev() {
    prev_.reset();
    prevTextHeld_ = false;
    prevText_.clear();
}

// ---- the per-type object ----

void NBEntry::resetEntryBase(eEntryReadFlags flags) {
    // Flags of 0 mean that nothing was read, so the object in place still fits. Otherwise the
    // flags' values do not matter here.
    if (!flags) return;
    const short type = Fixed() ? short(Fixed()->type) : short(-1);
    // The old object is given up only once the new one exists, so base_ is not left null by a
    // failed allocation.
    if (std::unique_ptr<NBEntryBase> b = NBMakeEntryBase(type, this)) base_ = std::move(b);
}

CVError NBEntry::ResetType(short type) {
    // Changes the type in the image and rebuilds the per-type object; nothing is stored until a
    // write.
    if (!Fixed()) return cverr::kWrongState;
    Fixed()->type = type;
    resetEntryBase(entryread::kFixed | entryread::kDisplay);
    return base_ ? 0 : cverr::kNoMemory;
}

kernel::MemHandle NBEntry::FormatIntoBuffer() { return base_ ? base_->FormatIntoBuffer() : 0; }

// ---- the current user and the lists ----

short NBEntry::currentUser() const { return db_->GetUser().Member(); }

const unsigned char* NBEntry::userGroupsOf(short member) const {
    const NBSWhoNames& names = db_->GetWhoCatMgr().sWhoNames;
    // Null stands for no group row: the member number is out of range or the name list is not
    // loaded.
    if (member < 0 || member >= kWcMaxMembers || !names.HasBody()) return nullptr;
    return names.Row(member);
}

stEntryRightsContext NBEntry::rightsContext() const {
    CVWhoCatMgr& lists = db_->GetWhoCatMgr();
    stEntryRightsContext ctx;
    // A set stays null while its list is not loaded. InitializeForAdd takes a null set as one
    // without members and so proposes no recipients from it.
    ctx.userSet = lists.sWhoNames.HasBody() ? lists.sWhoNames.SpecialBits() : nullptr;
    ctx.userGroupSet = lists.sWhoGroups.HasBody() ? lists.sWhoGroups.SpecialBits() : nullptr;
    return ctx;
}

// ---- column texts ----

namespace {

short columnText(NBDatabase& db, const stEntryFixedInfo* f, const stEntryDisplayInfo* d, unsigned short what,
                 char* buffer, short size) {
    // Cleared before the tests, so a caller that ignores the result still finds an empty text when
    // a part of the entry is missing.
    if (buffer && size > 0) std::memset(buffer, 0, size_t(size));
    if (!f || !d || !buffer || size <= 0) return 0;
    // The column text is made from a small copy of the owner, the type and the who, category and
    // mail bits, so the list manager needs no entry object. Withheld texts play no part in it.
    stWcShownBits shown;
    shown.owner = short(f->Owner());
    shown.entryType = f->type;
    shown.who = d->bits.who;
    shown.cat = d->bits.cat;
    std::memcpy(shown.mailNames, d->bits.mailTo, sizeof shown.mailNames);
    std::memcpy(shown.mailGroups, d->bits.mailToGroups, sizeof shown.mailGroups);
    return db.GetWhoCatMgr().Which_to_display(what, shown, buffer, size, nullptr);
}

} // namespace

short NBEntry::GetDisplayCat(char* buffer, short size) {
    return columnText(*db_, Fixed(), Display(), CVWhoCatMgr::kShowCategories, buffer, size);
}
short NBEntry::GetDisplayMailTo(char* buffer, short size) {
    return columnText(*db_, Fixed(), Display(), CVWhoCatMgr::kShowRecipients, buffer, size);
}
short NBEntry::GetDisplayOwner(char* buffer, short size) {
    return columnText(*db_, Fixed(), Display(), CVWhoCatMgr::kShowOwner, buffer, size);
}
short NBEntry::GetDisplayWho(char* buffer, short size, short what) {
    return columnText(*db_, Fixed(), Display(), static_cast<unsigned short>(what), buffer, size);
}

bool NBEntry::IsMultiDayEvent() {
    const stEntryFixedInfo* f = Fixed();
    // An event is an appointment whose length field holds no length; entries of other types give
    // false.
    return f && f->type == eEntrySchedule && !stEventLen(f->perType.sched.eventLen).HasLength();
}

// ---- reading ----

CVError NBEntry::Read(int32_t record, eEntryReadFlags flags, eEntryLockModes lock, int skipCheck,
                      unsigned lockOverride) {
    if (status_) return status_;
    if (flags & entryread::kDisplay) attendeesHidden_ = recipientsReduced_ = 0;
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    NBFixedLenFileMgr& efl = store.FixedFile();
    // A lockOverride of 1 leaves the file's lock mode alone. Any other value is set for this call,
    // and the guard below clears it on every way out.
    if (lockOverride != 1) efl.SetLockMode(lockOverride);
    struct Clear {
        NBFixedLenFileMgr& f;
        bool on;
        ~Clear() {
            if (on) f.ClearLockMode();
        }
    } clear{efl, lockOverride != 1};

    // An update read of a record already locked at level 2 or more is refused. TouchEntry makes
    // the same test first and then works on the image it has.
    if (lock == eEntryUpdate && store.HowLockedRec(record) >= 2) return cverr::kInUse;
    // What the image holds of a withheld text is put back first, so that the
    // parts not read now stay the stored ones.
    const bool wasWithheld = withheld_.active;
    putBack();
    CVError rc = store.ReadRec(record, *info_, flags, lock);
    if (rc) {
        // putBack has just brought the real text into the image again, so a failed read must
        // withhold it once more. If that fails too, the lack of memory is reported in place of the
        // read's error.
        if (wasWithheld && !withhold()) rc = cverr::kNoMemory;
        return rc;
    }
    // An entry deleted but kept until the word index takes its words out
    // reads as deleted, as one whose record is free.
    if ((flags & entryread::kFixed) && Fixed() && (Fixed()->flags & entryflag::kDeleted)) {
        // The lock this read took is given back, since the caller gets an error. It goes by the
        // record argument because recNum_ is not set yet, and Unlock works on recNum_.
        if (lock == eEntryRead || lock == eEntryUpdate) store.LockRec(record, lock == eEntryUpdate ? eLockUpdate : eLockShared, 0);
        return cverr::kDamaged211;
    }
    // Set before the checks below, whose failure paths call Unlock and so need the number.
    recNum_ = record;
    // Both texts end within their buffers, whatever was stored.
    if (stEntryFullTextInfo* t = info_->FullText()) t->text[sizeof t->text - 1] = 0;
    if (Display()) Display()->text[sizeof Display()->text - 1] = 0;
    // A text set aside before is judged again, whatever this read replaced.
    const eEntryReadFlags judged = wasWithheld ? eEntryReadFlags(flags | entryread::kFullText) : flags;
    // A series another workstation has just saved may have a slot this
    // workstation's table does not know yet: the table is read again (when
    // its counter moved) before the entry is taken for damaged.
    auto damagedEntry = [&] {
        // A result of 0 from the check means a sound entry. Only a recurring entry whose fixed
        // part was read gets a second check, and only when the table could be read again.
        if (!info_->IntegrityCheck(record, flags, true)) return false;
        NBCycTable* table = db_->GetCycTable();
        if (!table || !(flags & entryread::kFixed) || !Fixed()->IsRecurring() || table->Read(eLockNone, 0))
            return true;
        return info_->IntegrityCheck(record, flags, true) != 0;
    };
    if (!skipCheck && Fixed() && damagedEntry()) {
        // The rights are applied even to a damaged entry, because its image stays in the object
        // and could still be shown.
        applyRights(judged);
        if (lock == eEntryRead || lock == eEntryUpdate) Unlock(lock == eEntryUpdate ? eLockUpdate : eLockShared);
        CVDBReport(db_->GetErrorMgr(), cverr::kDamaged208, kSource, __LINE__);
        return cverr::kDamaged208;
    }
    if (flags) {
        // A series whose bounds cannot be read is damaged: it is never taken
        // to run from the beginning to the end of time (the table has shown
        // why).
        if (CVError bad = fillRecurrence()) {
            if (lock == eEntryRead || lock == eEntryUpdate) Unlock(lock == eEntryUpdate ? eLockUpdate : eLockShared);
            // Cleared after Unlock, which still needed it: the object no longer stands for this
            // record.
            recNum_ = 0;
            return bad;
        }
    }
    if (!applyRights(judged)) {
        if (lock == eEntryRead || lock == eEntryUpdate) Unlock(lock == eEntryUpdate ? eLockUpdate : eLockShared);
        return cverr::kNoMemory;
    }
    if ((flags & entryread::kDisplay) && Display()) {
        // The fields are checked in the image against the group of the entry's type. Without a
        // fixed part the type is unknown and they are left as read.
        const short group = Fixed() ? customGroup(Fixed()->type) : short(-1);
        if (group >= 0)
            db_->GetCustomFields().Validate(group, reinterpret_cast<unsigned char*>(Display()->custom),
                                            CVCustomFieldTable::kEntryFieldsBytes);
    }
    // The type may differ from that of the entry read before, so the per-type object is rebuilt
    // once the fixed part is final.
    resetEntryBase(flags);
    // Comes after the rights, so that on a read of the display part UserCanRead judged the who
    // bits as they were stored.
    hideAttendees();
    return 0;
}

bool NBEntry::applyRights(eEntryReadFlags flags) {
    stEntryDisplayInfo* d = Display();
    // Returns false only when a text had to be withheld and could not be set aside. With neither
    // text read there is nothing new to judge.
    if (!d || !(flags & (entryread::kDisplay | entryread::kFullText))) return true;
    if (UserCanRead()) {
        if (flags & entryread::kDisplay) makeDisplayLine();
        return true;
    }
    // An empty text gives nothing away, so it needs no notice; the display line is emptied with
    // it.
    if (!d->text[0] && !(info_->FullText() && info_->FullText()->text[0])) {
        displayLine_[0] = 0;
        return true;
    }
    return withhold();
}

CVError NBEntry::fillRecurrence() {
    stEntryFixedInfo* f = Fixed();
    if (!f) return 0;
    // Slot -1 means that the entry is no series: it gets the one-time rule and empty bounds.
    if (f->cycSlot == -1) {
        st_cyc_time rule = f->cycRule;
        // The rule's kind sits in the top 5 bits of word0 and the low 11 bits are kept: of 0x12FF,
        // 0x02FF stays and the one-time kind is put above it.
        rule.word0 = uint16_t((entryform::kOneTimeRule << 11) | (rule.word0 & 0x07FF));
        f->cycRule = rule;
        f->lowerBound = un_date_time(0);
        f->upperBound = un_date_time(0);
        return 0;
    }
    NBCycTable* table = db_->GetCycTable();
    if (!table) return 0;
    const int16_t slot = f->cycSlot;
    un_date_time lower, upper;
    const CVError rc = table->GetSlotBounds(slot, &lower, &upper);
    // A slot freed meanwhile: the series is going, and keeps what it holds.
    if (rc == cverr::kNotFound) return 0;
    if (rc) return rc;
    // Read only after GetSlotBounds has succeeded for the slot, which is why the pointer is not
    // tested.
    const diskInfo* d = table->Slot(unsigned(slot));
    f->cycRule = d->Rule();
    f->lowerBound = lower;
    f->upperBound = upper;
    un_date_time start = d->Occurrence();
    // The date comes from the table's occurrence and the minute from the entry itself, so setting
    // the start below does not lose the entry's own time.
    start.SetMinute(un_date_time(f->startDateTime).Minute());
    f->startDateTime = start;
    return 0;
}

void NBEntry::makeDisplayLine() {
    // Builds the one-line form of the text copy: it ends at the first line break, drops the
    // character 0x7F and turns tabs into spaces, so "a", tab, "b", newline, "c" gives "a b".
    const char* copy = Display()->text;
    unsigned n = 0;
    for (unsigned i = 0; i < entryform::kTextCopyBytes - 1 && copy[i] && copy[i] != '\n'; ++i) {
        if (copy[i] == '\x7F') continue;
        displayLine_[n++] = copy[i] == '\t' ? ' ' : copy[i];
    }
    displayLine_[n] = 0;
    // The length in the fixed part tells whether the whole text is longer than the copy, which the
    // copy alone cannot show.
    const uint16_t characters = static_cast<uint16_t>(Fixed() ? Fixed()->textLength - 1 : 0);
    if (characters > entryform::kTextCopyBytes) {
        // The four bytes copied are three dots and the NUL. Starting at kTextCopyBytes - 4 at the
        // latest, they end with byte kTextCopyBytes - 1 and overwrite the end of a full line; a
        // shorter line gets them right after its last character.
        const unsigned at = n > entryform::kTextCopyBytes - 4 ? entryform::kTextCopyBytes - 4 : n;
        std::memcpy(displayLine_ + at, "...", 4);
    }
}

// ---- withheld texts ----

bool NBEntry::withhold() {
    stEntryDisplayInfo* d = Display();
    if (!d) return true;
    Withheld& w = withheld_;
    // The real texts move to withheld_ and the notice takes their place in the image. Nothing in
    // the image changes before the full text is kept, so a false result leaves the image as it
    // was.
    std::memcpy(w.copy, d->text, sizeof w.copy);
    w.copy[sizeof w.copy - 1] = 0;
    w.full.reset();
    if (stEntryFullTextInfo* t = info_->FullText()) {
        // A text that cannot be kept aside must not be handed out, nor be
        // replaced in the image for a later write to store.
        w.full.reset(new (std::nothrow) stEntryFullTextInfo(*t));
        if (!w.full) return false;
        // The whole buffer is cleared first, since the short notice would otherwise leave the rest
        // of the real text behind its NUL.
        std::memset(t->text, 0, sizeof t->text);
        std::strcpy(t->text, kNoViewingRights);
    }
    std::memset(d->text, 0, sizeof d->text);
    std::strcpy(d->text, kNoViewingRights);
    std::strcpy(displayLine_, kNoViewingRights);
    // Set last: from here on storedText answers from withheld_ and putBack has something to
    // restore.
    w.active = true;
    return true;
}

void NBEntry::putBack() {
    Withheld& w = withheld_;
    if (!w.active) return;
    // Each text goes back only into a part the image still has. The state is then cleared, so a
    // second call does nothing.
    if (stEntryDisplayInfo* d = Display()) std::memcpy(d->text, w.copy, sizeof w.copy);
    if (w.full && info_->FullText()) *info_->FullText() = *w.full;
    clearWithheld();
}

void NBEntry::clearWithheld() {
    // Forgets the texts set aside without restoring them, as InitializeForAdd needs when it
    // empties the image.
    withheld_.active = false;
    withheld_.full.reset();
}

const char* NBEntry::storedText() const {
    // The entry's real text even while the image shows the notice, the full text before the
    // display copy. It is meant for comparing; Text gives what may be shown.
    if (withheld_.active) return withheld_.full ? withheld_.full->text : withheld_.copy;
    return Text();
}

const char* NBEntry::Text() const {
    if (!info_) return nullptr;
    // The display part holds only a copy of limited length, so it serves just when the full text
    // was not loaded.
    if (const stEntryFullTextInfo* t = info_->FullText()) return t->text;
    if (const stEntryDisplayInfo* d = info_->Display()) return d->text;
    return nullptr;
}

// ---- writing and locks ----

CVError NBEntry::Write(eEntryReadFlags flags) {
    if (status_) return status_;
    stEntryFixedInfo* f = Fixed();
    if (!f) return cverr::kWrongState;
    // Without this the attendees hidden from this user would be lost from the stored entry.
    restoreAttendees();
    // The text part's length follows from textLength on every write: the text plus the part's
    // header.
    f->textRef.dataLength = static_cast<uint16_t>(f->textLength + entryform::kHeaderBytes);
    const bool withheld = withheld_.active;
    // The store must get the real text, not the notice. The text is withheld again below whether
    // the write succeeds or not.
    putBack();
    CVError rc = db_->GetEntryRecMgr().WriteRec(recNum_, *info_, flags, eEntryNoLock);
    // withhold can fail only when there is a display part, so Display() is not tested here.
    if (withheld && !withhold()) {
        // The text could not be set aside again: the image gives none out.
        std::memset(Display()->text, 0, sizeof Display()->text);
        if (info_->FullText()) std::memset(info_->FullText()->text, 0, sizeof info_->FullText()->text);
    }
    if (!rc)
        if (CVDBListener* l = db_->GetListener()) l->EntryWritten(this);
    return rc;
}

CVError NBEntry::Unlock(eLockModes mode) {
    if (const stEntryFixedInfo* f = Fixed()) {
        // Links of 0 and -1 name no link set. The set's lock is given back only when it is held in
        // the very mode being released, and before the entry's own lock.
        const int32_t links = f->linkSetRec;
        NBEntrySet* set = info_->Links();
        if (links != 0 && links != -1 && set && set->HowLockedRec(links) == mode) set->LockRec(links, mode, 0);
    }
    return db_->GetEntryRecMgr().LockRec(recNum_, mode, 0);
}

short NBEntry::IntegrityCheck(eEntryReadFlags flags, bool checkTable) const {
    // Checks the image, or the previous copy when the image has no fixed part; with neither there
    // is nothing to find wrong and the result is 0.
    if (info_ && info_->Fixed()) return info_->IntegrityCheck(recNum_, flags, checkTable);
    if (prev_ && prev_->Fixed()) return prev_->IntegrityCheck(recNum_, flags, checkTable);
    return 0;
}

// ---- touching ----

CVError NBEntry::reportTouch(CVError rc, int line) {
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    // A failed touch must not keep the entry locked. The error is handed back so that TouchEntry
    // can release, report and return in one statement.
    store.LetUpdateLockGo(recNum_);
    report(rc, line);
    return rc;
}

void NBEntry::report(CVError rc, int line) const {
    // A write error has been shown by the file layer already.
    if (rc == cverr::kWriteError)
        CVDBErrorInfo().Set(rc, kSource, line);
    else
        CVDBReport(db_->GetErrorMgr(), rc, kSource, line);
}

CVError NBEntry::lastModKey(bool add) {
    stEntryFixedInfo* f = Fixed();
    // Works on the image as it stands, so the old key must be taken out before modifiedDateTime
    // changes.
    if (!add) return info_->DeleteFromIndex(NBLastModIndex::kNumber, eIndexWrite);
    NBLastModIndex index(*db_);
    std::unique_ptr<NBKey> key = index.NewIndexKey();
    std::unique_ptr<stEntryDisplayInfo> blank;
    const stEntryDisplayInfo* d = Display();
    // Building a key takes a display part too, which TouchEntry does not read: a cleared one
    // stands in for it.
    if (!d) {
        blank.reset(new (std::nothrow) stEntryDisplayInfo);
        if (blank) blank->Clear();
        d = blank.get();
    }
    if (!key || !d) return cverr::kNoMemory;
    if (CVError rc = index.LoadIndex()) return rc;
    key->BuildFromEntry(*f, *d);
    return index.InsertItem(*key, recNum_);
}

CVError NBEntry::TouchEntry(int32_t record) {
    if (status_) return status_;
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    NBLockingIndex locking(*db_);
    // When the record is already locked for update, the image is used without reading, so it must
    // be that record's.
    if (store.HowLockedRec(record) < 2) {
        if (CVError rc = Read(record, entryread::kFixed, eEntryUpdate, 0, 1)) {
            // A damaged entry has been shown by the read.
            if (rc != cverr::kDamaged208) report(rc, __LINE__);
            return rc;
        }
    }
    recNum_ = record;
    // When no locks can be had, the touch is dropped: the entry's lock is released and the call
    // succeeds with the date unchanged.
    if (!db_->GetRecordMgr().AreLocksAvailable(0)) {
        store.LockRec(record, eLockUpdate, 0);
        return 0;
    }
    stEntryFixedInfo* f = Fixed();
    if (!f) return reportTouch(cverr::kWrongState, __LINE__);
    // Kept for the ways back below: key, image and stored record should carry the same date.
    const un_date_time before = f->modifiedDateTime;
    // One write lock covers both taking out the old key and putting in the new one.
    CVError rc = locking.LockIndex(NBLastModIndex::kNumber, eIndexWrite, 1);
    if (rc) return reportTouch(rc, __LINE__);
    rc = lastModKey(false);
    if (!rc) {
        f->modifiedDateTime = CVDate::CurDateTime();
        rc = lastModKey(true);
        if (rc) {
            // The new key was refused, so the old date returns to the image first and the old key
            // is then built from it.
            f->modifiedDateTime = before;
            lastModKey(true);
        }
    }
    // The index is released before any error is reported.
    locking.LockIndex(NBLastModIndex::kNumber, eIndexWrite, 0);
    if (rc) return reportTouch(rc, __LINE__);
    rc = store.WriteRec(record, *info_, entryread::kFixed, eEntryNoLock);
    if (rc) {
        // The stored entry keeps its old date: so does its key.
        if (!locking.LockIndex(NBLastModIndex::kNumber, eIndexWrite, 1)) {
            // The old key goes back only when the new one could be taken out, so that the entry
            // does not get two keys.
            if (!lastModKey(false)) {
                f->modifiedDateTime = before;
                lastModKey(true);
            }
            locking.LockIndex(NBLastModIndex::kNumber, eIndexWrite, 0);
        }
        // The image gets its old date back even when the index could not be locked for the
        // undoing.
        f->modifiedDateTime = before;
        return reportTouch(rc, __LINE__);
    }
    // Only a write that happened is told.
    if (CVDBListener* l = db_->GetListener()) l->EntryWritten(this);
    return 0;
}

// ---- a new entry ----

CVError NBEntry::InitializeForAdd(short type, int done) {
    if (status_) return status_;
    stEntryFixedInfo* f = Fixed();
    if (!f) return cverr::kWrongState;
    stEntryDisplayInfo* d = Display();
    NBUser& user = db_->GetUser();
    const unsigned char* rec = user.Body();
    const uint8_t userFlags = user.Flags();
    const short me = user.Member();

    changed_ = 1;
    // The entry has no record yet. Everything here happens in the image alone, which is cleared
    // whatever it held.
    recNum_ = 0;
    attendeesHidden_ = 0;
    clearWithheld();
    displayLine_[0] = 0;
    f->Clear();
    if (d) d->Clear();

    const un_date_time now = CVDate::CurDateTime();
    // The day selected in the listener is proposed when it has a date, otherwise today. The
    // created and modified times are the present time in either case.
    un_date_time chosen = now;
    if (CVDBListener* l = db_->GetListener()) {
        un_date_time selected;
        if (l->GetSelectedDate(&selected) && EntryHasDate(selected)) chosen = selected;
    }
    f->uniqueID.stamp = newStamp();
    f->uniqueID.firstRecNum = 0;
    f->dbID = db_->DatabaseId();

    if (stEntryFullTextInfo* t = info_->FullText()) std::memset(t, 0, sizeof *t);
    f->textLength = 0;
    f->advanceNotice = 0;
    f->alarmDateTime = un_date_time(un_date_time::kNoTime);
    f->createdDateTime = now;
    f->modifiedDateTime = now;
    f->isRecurring = 0;
    // The same one-time rule that fillRecurrence gives an entry with slot -1; it keeps the low
    // bits 0xFF set here.
    f->cycRule = st_cyc_time{uint16_t((entryform::kOneTimeRule << 11) | 0xFF), 0};
    f->lowerBound = un_date_time(0);
    f->upperBound = un_date_time(0);
    f->cycSlot = -1;
    f->type = type;

    uint8_t flags = entryflag::kOpen;
    if (done) flags |= entryflag::kDone;
    // The entry records that it was made while the database did not check membership.
    if (!(db_->MasterInfo().Flags() & CVDBInfoRec::kMembershipChecked)) flags |= entryflag::kNoMemberCheck;
    f->flags = flags;

    if (d) {
        // A message starts without anyone in its who set; other types start with the user's
        // standard choice.
        if (type != eEntryMessage) d->bits.who = *user.StdWho();
        std::memcpy(&d->bits.cat, rec + NBDbUserInfo::kOffStdCat, sizeof d->bits.cat);
    }

    uint16_t access = entryaccess::kNewEntry;
    // Two bits of the user's flags choose the access: 1 lets everyone read, 2 and 3 let everyone
    // read and modify, and 0 adds nothing except for the guest.
    switch ((userFlags >> NBDbUserInfo::kDefaultAccessShift) & 3) {
    case 0:
        if (me == kGuest) access |= entryaccess::kEveryoneReads | entryaccess::kEveryoneModifies;
        break;
    case 1: access |= entryaccess::kEveryoneReads; break;
    default: access |= entryaccess::kEveryoneReads | entryaccess::kEveryoneModifies; break;
    }
    // Without a full text part the choice above is dropped and only the basic access stays.
    if (!info_->FullText()) access = entryaccess::kNewEntry;
    f->access = access;
    f->SetOwner(me >= 0 ? uint16_t(me) : 0);
    f->reserved46 = entryform::kNewReserved46;
    f->reserved48 = entryform::kNewReserved48;

    auto recomputeRights = [&] {
        if (!d) return;
        // The bits are copied first because the call changes d->bits while it reads the old ones.
        // The null stands for the previous fixed part, which a new entry lacks.
        const stEntryBits old = d->bits;
        EntryUpdateRightsBits(*f, d->bits, old, nullptr, rightsContext());
    };
    // The end is not included: zeroFixed(54, 66) clears the 12 bytes 54 to 65.
    auto zeroFixed = [&](unsigned from, unsigned to) { std::memset(f->Bytes() + from, 0, to - from); };

    switch (type) {
    case eEntrySchedule:
    case eEntryTask:
    case eEntryMultiple: {
        // A multiple entry gets recipients in any case, appointments and tasks only when the
        // user's flags ask for it.
        const bool mail = type == eEntryMultiple ||
                          (type == eEntrySchedule && (userFlags & NBDbUserInfo::kFlagNotifyAppointments)) ||
                          (type == eEntryTask && (userFlags & NBDbUserInfo::kFlagNotifyTasks));
        if (mail && d) {
            const stEntryRightsContext ctx = rightsContext();
            const st_selected_who& std = *user.StdWho();
            // Only standard names also in the list's special set become recipients: 0x0E with a
            // set of 0x06 gives 0x06. The user himself is then taken out again.
            for (unsigned i = 0; i < kWcMemberBytes; ++i)
                d->bits.mailTo[i] = static_cast<unsigned char>(std.sNames[i] & (ctx.userSet ? ctx.userSet[i] : 0));
            if (me >= 0 && me < kWcMaxMembers) WcSetBit(d->bits.mailTo, unsigned(me), false);
            for (unsigned i = 0; i < sizeof d->bits.mailToGroups; ++i)
                d->bits.mailToGroups[i] =
                    static_cast<unsigned char>(std.sGroups[i] & (ctx.userGroupSet ? ctx.userGroupSet[i] : 0));
            // Runs after the recipients are set, so the rights are worked out from the finished
            // bits.
            recomputeRights();
        }
        if (type == eEntrySchedule) {
            f->startDateTime = un_date_time(chosen.DatePart() | un_date_time::kNoTime);
            f->perType.sched.eventLen = stEventLen::Minutes(0);
        } else {
            // A multiple entry keeps the cleared start date; only its minute is set further down.
            if (type == eEntryTask) f->startDateTime = un_date_time(chosen.DatePart());
            stTaskFixed& t = f->perType.task;
            t.priority = 255;
            t.elapsed = 0;
            t.workStart = un_date_time(un_date_time::kNoTime);
            // An entry created as done is completed at the moment of its creation.
            if (done) t.completion = now;
        }
        break;
    }
    case eEntryPeople:
        if (d) {
            std::memset(d->perType.bytes, 0, sizeof d->perType.bytes);
            stPeopleDisplay& p = d->perType.people;
            EntrySetText(p.lastName, entryform::kEmptyName);
            EntrySetText(p.firstName, entryform::kEmptyName);
            // The labels come from the user's record, where they lie one after another: label i
            // starts i times the label size past the first.
            for (unsigned i = 0; i < entryform::kLabelledFields; ++i)
                copyField(p.fields[i].label, sizeof p.fields[i].label,
                          rec + addrfmt::kUserEmailLabels + i * addrfmt::kEmailLabelBytes, addrfmt::kEmailLabelBytes);
            for (unsigned i = 0; i < entryform::kPhoneNumbers; ++i)
                copyField(reinterpret_cast<char*>(p.phones[i]) + 32, 11,
                          rec + addrfmt::kUserPhoneLabels + i * addrfmt::kPhoneLabelBytes, addrfmt::kPhoneLabelBytes);
        }
        f->perType.people.nameTie = 0;
        f->perType.people.companyTie = 0;
        f->perType.people.zipTie = 0;
        f->perType.people.addressFormat = user.Field32(addrfmt::kUserDefaultFormat);
        recomputeRights();
        break;
    case eEntryMessage:
        // Takes back the open flag that every new entry was given above.
        f->flags = uint8_t(f->flags & ~(entryflag::kUrgent | entryflag::kOpen));
        recomputeRights();
        break;
    case eEntryPhoneCall:
        if (d) std::memset(&d->perType.call, 0, sizeof d->perType.call);
        zeroFixed(54, 66);
        f->startDateTime = now;
        break;
    case eEntryExpense:
        zeroFixed(54, 64);
        f->startDateTime = un_date_time(chosen.DatePart());
        if (d) std::memset(&d->perType.expense, 0, sizeof d->perType.expense);
        break;
    default:
        recomputeRights();
        zeroFixed(54, 62);
        break;
    }

    // A new entry must not point at stored parts or at a link set, whatever the type's case left
    // in the fixed part.
    f->ClearPartRefs();
    f->linkSetRec = 0;

    // The last word on the minute for all types: appointments get no time, a phone call keeps the
    // present time and the rest get 0.
    un_date_time start = f->startDateTime;
    if (type == eEntrySchedule)
        start.SetMinute(un_date_time::kNoTime);
    else if (type != eEntryPhoneCall)
        start.SetMinute(0);
    f->startDateTime = start;
    resetEntryBase(entryread::kFixed);
    return 0;
}

// ---- the text as CR-LF lines ----

kernel::MemHandle NBEntry::CopyToBuffer(const char* prefix) {
    // Takes the full text when it is loaded, else the display copy. Both come from the image, so a
    // withheld text yields the notice.
    const char* text = nullptr;
    unsigned length = 0;
    if (stEntryFullTextInfo* t = info_ ? info_->FullText() : nullptr) {
        text = t->text;
        // The length is bounded by the buffer, so a text without a NUL is not read past its end.
        length = EntryTextLength(t->text, sizeof t->text);
    } else if (stEntryDisplayInfo* d = Display()) {
        text = d->text;
        length = EntryTextLength(d->text, sizeof d->text);
    }
    return NBCopyLinesToBuffer(prefix, text, length);
}

// ---- attendees the current user may not schedule ----

CVError NBEntry::hideAttendees() {
    stEntryFixedInfo* f = Fixed();
    stEntryDisplayInfo* d = Display();
    if (!f || !d || f->type != eEntrySchedule) return 0;
    std::memset(hiddenAttendees_, 0, sizeof hiddenAttendees_);
    NBUser& user = db_->GetUser();
    stEntryDisplayInfo* p = prev_ ? prev_->Display() : nullptr;
    for (unsigned u = 0; u < unsigned(kWcMaxMembers); ++u) {
        // Members who are not attendees are skipped before the user's scheduling right is asked
        // for.
        if (!WcBit(d->bits.who.sNames, u) || user.CanSchedule(short(u))) continue;
        WcSetBit(hiddenAttendees_, u, true);
        WcSetBit(d->bits.who.sNames, u, false);
        // Taken out of the previous copy as well, so that hiding an attendee does not count as an
        // edit when the two are compared.
        if (p) WcSetBit(p->bits.who.sNames, u, false);
        attendeesHidden_ = 1;
    }
    return 0;
}

void NBEntry::restoreAttendees() {
    if (!attendeesHidden_) return;
    for (stEntryDisplayInfo* d : {Display(), prev_ ? prev_->Display() : nullptr})
        if (d)
            for (unsigned i = 0; i < kWcMemberBytes; ++i) d->bits.who.sNames[i] |= hiddenAttendees_[i];
    attendeesHidden_ = 0;
}

// ---- change detection ----

int32_t NBEntry::CheckForChanges() {
    stEntryFixedInfo* f = Fixed();
    if (!f) return 0;
    if (!prev_ || !prev_->Fixed()) {
        // With no previous copy the mask says new entry, but the value returned is 1 for a series
        // and 0 otherwise, not the mask.
        f->isRecurring = f->cycSlot != -1 ? 1 : 0;
        changeMask_ = entrychange::kNewEntry;
        return f->isRecurring;
    }
    const char* text = storedText();
    // The previous text is null when there was none, which keeps it apart from an empty text.
    stEntryVersion prev{prev_->Fixed(), prev_->Display(), prevTextHeld_ ? prevText_.c_str() : nullptr};
    changeMask_ = int32_t(EntryChangeMask(*f, Display(), text, prev, currentUser()));
    return changeMask_;
}

// ---- rights and mail bits ----

bool NBEntry::UserCanRead() {
    const stEntryFixedInfo* f = Fixed();
    const stEntryDisplayInfo* d = Display();
    if (!f) return false;
    // Without the display part there are no who bits to judge by, so only the right given to
    // everyone counts.
    if (!d) return (f->access & entryaccess::kEveryoneReads) != 0;
    const short me = currentUser();
    return EntryUserCanRead(*f, d->bits, me, userGroupsOf(me));
}

bool NBEntry::UserCanModify() {
    const stEntryFixedInfo* f = Fixed();
    const stEntryDisplayInfo* d = Display();
    if (!f) return false;
    const short me = currentUser();
    const bool guests = (db_->MasterInfo().Flags() & CVDBInfoRec::kGuestsMayModify) != 0;
    // The same shortcut for modifying, with the guest refused unless the database lets guests
    // modify.
    if (!d) return (me != kGuest || guests) && (f->access & entryaccess::kEveryoneModifies);
    return EntryUserCanModify(*f, d->bits, me, userGroupsOf(me), guests);
}

void NBEntry::UpdateRightsBits(const stEntryBits& old) {
    if (!Fixed() || !Display()) return;
    // old holds the bits from before the caller's change. The previous fixed part is passed as
    // null when no copy is kept.
    EntryUpdateRightsBits(*Fixed(), Display()->bits, old, prev_ ? prev_->Fixed() : nullptr, rightsContext());
}

bool NBEntry::UpdateMailBits(const stEntryBits& old) {
    if (!Fixed() || !Display()) return false;
    NBUser& user = db_->GetUser();
    stEntryMailContext ctx;
    ctx.rights = rightsContext();
    ctx.user = user.Member();
    ctx.notifyAppointments = (user.Flags() & NBDbUserInfo::kFlagNotifyAppointments) != 0;
    ctx.notifyTasks = (user.Flags() & NBDbUserInfo::kFlagNotifyTasks) != 0;
    // Points into the previous copy, so that copy must stay in place until the call below is done.
    ctx.prev = prev_ && prev_->Display() ? &prev_->Display()->bits : nullptr;
    return EntryUpdateMailBits(*Fixed(), Display()->bits, old, ctx);
}
