/*
 * Holds in memory the parts of an entry that its read flags ask for, checks them, and ties the
 * entry to the indexes of its database. HasKeyIn decides from the fixed record whether an index
 * files the entry. NoteKeysAhead writes the resulting keys to a journal and DeleteFromIndex
 * removes them from the index, both building them from the fixed record and the display part. The
 * phone-number index bypasses HasKeyIn, since one entry may have several keys there or none.
 */
#include "db/entries/entryinf.h"

#include <array>
#include <cstring>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/opjournal.h"
#include "db/entries/phone.h"
#include "db/scheduling/cycslot.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/indexes.h"

namespace {

constexpr const char* kSource = "entryinf";

template <typename T>
std::unique_ptr<T> cleared() {
    // Gives null when memory runs out instead of throwing. The memset means T must be a plain byte
    // image.
    std::unique_ptr<T> p(new (std::nothrow) T);
    if (p) std::memset(static_cast<void*>(p.get()), 0, sizeof(T));
    return p;
}

bool hasDate(un_date_time d) { return EntryHasDate(d); }

// Records the error and hands the same code back, so a caller can do both in its return statement.
CVError note(CVError rc, int line) {
    CVDBErrorInfo().Set(rc, kSource, line);
    return rc;
}

} // namespace

// ---- the image ----

const diskInfo* NBCycCheckTable::CheckSlot(short slot) const {
    // Slot -1, an entry's value for no slot, gets null just as a slot past the table's end does.
    if (!table_ || slot < 0 || unsigned(slot) >= table_->SlotCount()) return nullptr;
    return table_->Slot(unsigned(slot));
}

// Parts not asked for stay null, and the other methods take a null part as absent. A constructor
// returns no code, so callers learn of a failure through status_.
CVEntryInfoBase::CVEntryInfoBase(const CVLookupCycTable* table, eEntryReadFlags flags, NBBitStrRecMgr* bitStrs)
    : cycTable_(table), checkTable_(table), flags_(flags) {
    using namespace entryread;
    // Once one allocation fails, ok stays false and the remaining parts are not tried.
    bool ok = true;
    if (flags & kFixed) {
        // Zero is not a usable rule here, so the rule word is set after clearing: 5 << 11 | 0xFF
        // is 0x28FF, kind 5 from bit 11 up and the low eight bits set.
        fixed_ = cleared<stEntryFixedInfo>();
        ok = fixed_ != nullptr;
        // A new entry does not recur: the one-time rule.
        if (ok) fixed_->cycRule = st_cyc_time{uint16_t((entryform::kOneTimeRule << 11) | 0xFF), 0};
    }
    if (ok && (flags & kDisplay)) ok = (display_ = cleared<stEntryDisplayInfo>()) != nullptr;
    if (ok && (flags & kFullText)) ok = (fullText_ = cleared<stEntryFullTextInfo>()) != nullptr;
    if (ok && (flags & kAttachments)) ok = (attachPart_ = cleared<stEntryAttachmentInfo>()) != nullptr;
    if (ok && (flags & kOldWords)) ok = (oldWords_ = cleared<stEntryWordListInfo>()) != nullptr;
    if (ok && (flags & kNewWords)) ok = (newWords_ = cleared<stEntryWordListInfo>()) != nullptr;
    if (ok && (flags & kLinks)) {
        links_.reset(new (std::nothrow) NBEntrySet(bitStrs));
        // The set can be allocated and still fail to build itself, so both are tested; either
        // failure ends as kNoMemory.
        ok = links_ && links_->Constructed();
    }
    status_ = ok ? 0 : cverr::kNoMemory;
}

CVEntryInfoBase::~CVEntryInfoBase() = default;

const void* CVEntryInfoBase::buffer(eEntryReadFlags part) const {
    // Expects a single flag: a combination such as kEdit matches no case and gives null.
    switch (part) {
    case entryread::kFixed: return fixed_.get();
    case entryread::kDisplay: return display_.get();
    case entryread::kFullText: return fullText_.get();
    case entryread::kAttachments: return attachPart_.get();
    case entryread::kOldWords: return oldWords_.get();
    case entryread::kNewWords: return newWords_.get();
    case entryread::kLinks: return links_.get();
    default: return nullptr;
    }
}

// ---- integrity checks ----

short CVEntryInfoBase::IntegrityCheck(int32_t record, eEntryReadFlags flags, bool checkTable) const {
    // The fixed record is needed even when only other parts are checked, because the display and
    // text checks compare against it.
    if (!fixed_) {
        CVDBErrorInfo().Set(cverr::kWrongState, kSource, __LINE__);
        return -1;
    }
    // The first nonzero result ends the run, so later parts go unchecked. A part asked for but not
    // held is passed over, so 0 speaks only for the parts present.
    short r = 0;
    if (flags & entryread::kFixed) r = integrityCheckFixedInfo(record, checkTable);
    if (!r && (flags & entryread::kDisplay) && display_) r = integrityCheckDisplayInfo(record);
    if (!r && (flags & entryread::kFullText) && fullText_) r = integrityCheckFullText(record);
    if (!r && (flags & entryread::kAttachments) && attachPart_) r = integrityCheckAttachments(record);
    if (!r && (flags & entryread::kLinks)) r = integrityCheckLinks(record);
    return r;
}

short CVEntryInfoBase::integrityCheckFixedInfo(int32_t record, bool checkTable) const {
    // The recurrence slot is checked against the table only when the caller asks for it and a
    // table was given.
    return CheckEntryFixedInfo(*fixed_, record, checkTable && cycTable_ ? &checkTable_ : nullptr);
}

short CVEntryInfoBase::integrityCheckDisplayInfo(int32_t record) const {
    return CheckEntryDisplayInfo(*display_, *fixed_, record);
}

short CVEntryInfoBase::integrityCheckFullText(int32_t record) const {
    return CheckEntryFullText(*fullText_, *fixed_, record);
}

short CVEntryInfoBase::integrityCheckAttachments(int32_t record) const {
    return CheckEntryAttachments(*attachPart_, record);
}

short CVEntryInfoBase::integrityCheckLinks(int32_t) const { return 0; }

// ---- bound to a database ----

NBEntryInfo::NBEntryInfo(NBDatabase& db, eEntryReadFlags flags)
    : CVEntryInfoBase(db.GetCycTable(), flags, &db.GetBitStrRecMgr()), db_(db) {}

bool NBEntryInfo::HasKeyIn(int n) const {
    const stEntryFixedInfo* f = Fixed();
    if (!f) return false;
    // Recurrence is judged by a nonzero lowerBound, not by the isRecurring field.
    const bool recurring = un_date_time(f->lowerBound).value != 0;
    const int16_t type = f->type;
    const un_date_time start = f->startDateTime;
    const bool taskLike = type == eEntryTask || type == eEntryTaskVariant;
    switch (n) {
    case 0:
    case 11: return !recurring;
    // The date that counts depends on the entry: creation for a message, completion for a done
    // task, otherwise the start. A done task without a start date can thus still have a key.
    case 2: {
        un_date_time d = start;
        if (type == eEntryMessage) d = f->createdDateTime;
        if (taskLike && (f->flags & entryflag::kDone)) d = f->perType.task.completion;
        return !recurring && hasDate(d);
    }
    case 4:
    case 6: return !recurring && hasDate(start);
    // Stricter than hasDate, which accepts values from 0x00100000 up: the top byte must be
    // nonzero, so 0x00500000 has a date but no key here.
    case 9: return !recurring && (start.value >> 24) != 0;
    case 13:
        // Messages, phone calls and expenses are never filed by their
        // advance notice.
        if (type == eEntryMessage || type == eEntryPhoneCall || type == eEntryExpense) return false;
        // An advance notice above 3 has a count of at least 1, as bits 0-1 are the unit: 6 is
        // count 1 with unit 2, while 3 is count 0. A schedule entry with a time of day needs such
        // a count; a task with a completion date is left out.
        return !recurring && hasDate(start) &&
               (type != eEntrySchedule || start.Minute() == un_date_time::kNoTime || f->advanceNotice > 3) &&
               !(taskLike && hasDate(f->perType.task.completion));
    // These indexes take the entry whatever its dates, and recurring entries too.
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
    case 14:
    case 15:
    case 17: return true;
    default: return false;
    }
}

namespace {

// The phone-number keys of the six numbers of a people entry's display
// part that have one.
int phoneKeys(const stEntryDisplayInfo& display, NBPhoneNumberKey (&keys)[entryform::kPhoneNumbers]) {
    // n moves on only when a key was made, so keys are packed at the front: numbers in places 0
    // and 3 fill keys[0] and keys[1] and return 2.
    int n = 0;
    for (const auto& bytes : display.perType.people.phones) {
        NBPhoneNumber phone;
        phone.Load(bytes);
        if (phone.GenerateKey(keys[n])) ++n;
    }
    return n;
}

} // namespace

namespace {

// A new key of index n's class (null for no index), made from a key of
// each index made once: a manager of the index is costly to make (its
// header cache is sized for the largest index).
std::unique_ptr<NBKey> newIndexKey(NBDatabase& db, int n) {
    constexpr int kIndexes = 18;
    // Runs on the first call only, with that call's db; later calls just copy from the stored
    // keys. Places without an index stay null, hence the test in the return.
    static const std::array<std::unique_ptr<NBKey>, kIndexes> made = [&db] {
        std::array<std::unique_ptr<NBKey>, kIndexes> keys;
        for (int i = 0; i < kIndexes; ++i)
            if (IsIndexNumber(i))
                if (std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(db, i)) keys[size_t(i)] = idx->NewIndexKey();
        return keys;
    }();
    return n >= 0 && n < kIndexes && made[size_t(n)] ? made[size_t(n)]->NewKey() : nullptr;
}

} // namespace

bool NBEntryInfo::NoteKeysAhead(NBOpJournal& journal, bool insert, int n, int32_t record) const {
    // True means nothing is left to note, which includes an entry that has no key in this index;
    // false means a key could not be noted.
    if (!Fixed() || (n != NBPhoneNumberIndex::kNumber && !HasKeyIn(n))) return true;
    std::unique_ptr<stEntryDisplayInfo> blank;
    const stEntryDisplayInfo* display = Display();
    if (!display) {
        blank = cleared<stEntryDisplayInfo>();
        display = blank.get();
    }
    if (!display) return false;
    // An index stores no occurrence: its change fails, noted as it comes.
    auto note = [&](const NBKey& k) { return k.IsStorable() && journal.NoteKeyAhead(insert, int16_t(n), k, record) == 0; };
    if (n == NBPhoneNumberIndex::kNumber) {
        NBPhoneNumberKey phones[entryform::kPhoneNumbers];
        const int count = phoneKeys(*display, phones);
        // Stops at the first number that fails; keys noted before it stay in the journal.
        for (int i = 0; i < count; ++i)
            if (!note(phones[i])) return false;
        return true;
    }
    std::unique_ptr<NBKey> key = newIndexKey(db_, n);
    if (!key) return false;
    key->BuildFromEntry(*Fixed(), *display);
    return note(*key);
}

// Having no key in the index counts as success. With eIndexWrite the caller already holds the
// write lock and keeps it; in any other mode the lock is taken and released here.
CVError NBEntryInfo::DeleteFromIndex(int n, eIndexLockModes lockMode) {
    if (!Fixed() || (n != NBPhoneNumberIndex::kNumber && !HasKeyIn(n))) return 0;
    // The people keys read the display part: an image without one gives
    // them empty fields.
    std::unique_ptr<stEntryDisplayInfo> blank;
    const stEntryDisplayInfo* display = Display();
    if (!display) {
        blank = cleared<stEntryDisplayInfo>();
        display = blank.get();
    }
    if (!display) return note(cverr::kNoMemory, __LINE__);
    // The keys to remove: one built by the index's class, or one for each
    // phone number that has a key.
    NBPhoneNumberKey phones[entryform::kPhoneNumbers];
    int count = 1;
    if (n == NBPhoneNumberIndex::kNumber) {
        count = phoneKeys(*display, phones);
        // Leaves before the index manager is made, so an entry without phone keys costs no lock or
        // load.
        if (count == 0) return 0;
    }
    std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(db_, n);
    std::unique_ptr<NBKey> key = idx ? idx->NewIndexKey() : nullptr;
    if (!idx || !key) return note(cverr::kNoMemory, __LINE__);
    const bool held = lockMode == eIndexWrite;
    // Whatever code loading or locking gives, the caller sees kWrongState.
    CVError rc = held ? idx->LoadIndex() : idx->LockAndLoadIndex(eIndexWrite);
    if (rc) {
        CVDBReport(db_.GetErrorMgr(), cverr::kWrongState, kSource, __LINE__);
        return cverr::kWrongState;
    }
    if (n != NBPhoneNumberIndex::kNumber) key->BuildFromEntry(*Fixed(), *display);
    // The phone numbers' pages are written key by key, the header once.
    idx->HoldHeaderWrites();
    // Ends at the first failed removal. Outside the phone index count is 1 and the built key is
    // used.
    for (int i = 0; i < count && !rc; ++i)
        rc = idx->DeleteItem(n == NBPhoneNumberIndex::kNumber ? static_cast<const NBKey&>(phones[i]) : *key,
                             Fixed()->recNum);
    // Written even after a failed removal, since earlier keys may already be gone from the pages;
    // the first error is the one returned.
    if (CVError header = idx->WriteHeldHeader(); !rc) rc = header;
    // Comes after the header write, so the header is still written under the lock, and runs after
    // errors too.
    if (!held) {
        CVError un = idx->LockIndex(eIndexWrite, 0);
        if (!rc) rc = un;
    }
    return rc;
}
