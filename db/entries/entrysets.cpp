#include "db/entries/entrysets.h"

#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/opjournal.h"
#include "db/database/user.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/storage/lebytes.h"
#include "db/storage/miscrecs.h"

using namespace entrysets;

namespace {

constexpr const char* kSource = "entrymgr";
constexpr short kGuest = 1;

// Where each bit string of the display part finds its item-to-set table:
// a general record, or (personal lists) a field of the owner's user record.
struct BitString {
    unsigned offset;     // in the display part
    unsigned bytes;
    int32_t record;      // general record of the table; 0: the user field
    unsigned userField;  // for the personal lists
    unsigned tableBytes; // the table's length
};
constexpr BitString kStrings[] = {
    {14, 8, 0, wcuser::kPWhoNamesTable, 256},   {22, 2, 0, wcuser::kPWhoGroupsTable, 64},
    {24, 90, 7, 0, 2880},                       {114, 6, 8, 0, 192},
    {120, 30, 0, wcuser::kPCatNamesTable, 960}, {150, 2, 0, wcuser::kPCatGroupsTable, 64},
    {152, 90, 5, 0, 2880},                      {242, 6, 6, 0, 192},
    {614, 90, 9, 0, 2880},                      {794, 6, 10, 0, 192},
    {704, 90, 11, 0, 2880},                     {800, 6, 12, 0, 192},
    {248, 90, kUnreadTable, 0, 2880},           {344, 90, kReadTable, 0, 2880},
};
constexpr int kMailToString = 12, kReadString = 13;
constexpr unsigned kReadOffset = 344, kHoldingOffset = 434;
constexpr unsigned kTableEntries = 720;
constexpr unsigned short kMemberTableBytes = kTableEntries * 4;

enum MembershipOp { kOff = 0, kOn = 1, kToggle = 2 };

// A membership change decided and not yet written: the set read under its
// update lock, which is held until the change is written or given up.
struct PendingSet {
    std::unique_ptr<NBEntrySet> set;
    int32_t record = 0; // the set's record
    int32_t entry = 0;
    bool was = false, on = false;
    bool forward = false;
    unsigned char before[stBitStrRec::kSize] = {};
    bool noted = false;
    bool late = false; // written after the view counters move (the saved sets)

    // Gives the change up: the set's update lock goes.
    void release() {
        if (set) set->LockRec(record, eLockUpdate, 0);
        set.reset();
    }
};

// The set read under its update lock and the entry's membership tested:
// *pending holds the set when the membership is to change (op), else the
// lock is released again and *pending is left empty. *was: the membership
// as the set holds it.
// likely: the caller expects the membership to change (it follows from the
// entry's own change). Inside an operation the set's whole window is then
// taken in one call before the update lock, which the exclusive lock of the
// write follows: readers wait from the read of the set on, not only from
// its write; either way they wait until the operation lets its kept locks
// go, and never see the set half written.
CVError readMembership(NBDatabase& db, int32_t setRecord, int32_t entry, MembershipOp op, bool* was, bool likely,
                       PendingSet* pending) {
    if (!NBIsSetRecord(setRecord) || entry < 0 || entry >= kEntrySetMembers) return cverr::kIllegalArgument;
    std::unique_ptr<NBEntrySet> set(new (std::nothrow) NBEntrySet(db));
    if (!set || !set->Constructed()) return cverr::kNoMemory;
    if (likely && set->RecMgr())
        if (CVError rc = set->RecMgr()->LockAheadForWrite(setRecord)) return rc;
    CVError rc = set->Read(setRecord, eLockUpdate);
    if (rc) return rc;
    const bool is = set->IsMember(entry) != 0;
    if (was) *was = is;
    const bool on = op == kToggle ? !is : op == kOn;
    if (is == on) return set->LockRec(setRecord, eLockUpdate, 0);
    pending->record = setRecord;
    pending->entry = entry;
    pending->was = is;
    pending->on = on;
    set->Image().Encode(pending->before);
    pending->set = std::move(set);
    return 0;
}

// An entry operation in flight notes the membership before it changes
// (forward: NBOpJournal::NoteSet). A failure gives the change up.
CVError noteMembership(NBDatabase& db, PendingSet& p) {
    if (p.noted || !p.set) return 0;
    if (NBOpJournal* j = db.Journal(); j && j->Recording()) {
        if (CVError rc = j->NoteSet(p.record, p.entry, p.was, p.forward, p.before)) {
            p.release();
            return rc;
        }
    }
    p.noted = true;
    return 0;
}

// The change written; the set's locks go either way (a failed write keeps
// the update lock for a retry: nobody retries here).
CVError writeMembership(PendingSet& p) {
    if (!p.set) return 0;
    CVError rc = p.set->SetMember(p.entry, p.on ? 1 : 0);
    if (rc == 0) rc = p.set->Write();
    if (rc) p.set->LockRec(p.record, eLockUpdate, 0);
    p.set.reset();
    return rc;
}

// The entry in or out of a stored set (or flipped), under the set's update
// lock; the set is written only when the membership changes.
// forward: a membership the entry's stored record alone calls for, which a
// save found done may bring forward (NBOpJournal::NoteSet). likely: as for
// readMembership.
CVError changeMembership(NBDatabase& db, int32_t setRecord, int32_t entry, MembershipOp op, bool* was,
                         bool forward = false, bool likely = false) {
    PendingSet p;
    p.forward = forward;
    CVError rc = readMembership(db, setRecord, entry, op, was, likely, &p);
    if (rc || !p.set) return rc;
    if ((rc = noteMembership(db, p)) != 0) return rc;
    return writeMembership(p);
}

static_assert(stBitStrRec::kSize == NBOpJournal::kSetRecordBytes);

bool personal(int s) { return s == 0 || s == 1 || s == 4 || s == 5; }

int32_t bitsSet(const unsigned char* p, unsigned n) { return Num_bits_set(p, static_cast<unsigned short>(n)); }

// The owner of a copy, when it can be a member.
bool ownerOf(const stEntryFixedInfo& f, short* owner) {
    *owner = short(f.Owner());
    return *owner < kWcMaxMembers;
}

class Updater {
public:
    Updater(NBDatabase& db, const stEntrySetsUpdate& u) : db_(db), u_(u) {}
    ~Updater() { giveUp(); }

    CVError run() {
        if (u_.record <= 0 || u_.record >= kEntrySetMembers) return cverr::kIllegalArgument;
        isNew_ = !u_.wasFixed;
        deleted_ = !u_.nowFixed;
        CVError rc = 0;
        if ((rc = checkOwners())) return rc;
        prepare();
        for (int s = 0; s < int(sizeof kStrings / sizeof kStrings[0]) && !rc; ++s) rc = bitString(s);
        if (!rc) rc = calls();
        if (!rc) rc = expenses();
        if (!rc) rc = types();
        if (!rc) rc = openItems();
        if (!rc) rc = peopleSets();
        if (!rc) rc = categories();
        if (!rc) rc = everybody();
        if (!rc) rc = sent();
        if (!rc) rc = messages();
        if (!rc) rc = counters();
        if (!rc) rc = flush();
        return rc;
    }

private:
    const stEntryFixedInfo* nowF() const { return u_.nowFixed; }
    const stEntryFixedInfo* wasF() const { return u_.wasFixed; }
    unsigned char* nowD() const { return u_.now ? u_.now->Bytes() : nullptr; }
    const unsigned char* wasD() const { return u_.was ? u_.was->Bytes() : nullptr; }
    int16_t nowType() const { return nowF() ? int16_t(nowF()->type) : int16_t(-1); }
    int16_t wasType() const { return wasF() ? int16_t(wasF()->type) : int16_t(-1); }
    short me() const { return db_.GetUser().Member(); }
    // The owner whose entry this is: the current copy's, else the previous.
    short owner() const { return owner_; }

    CVError fail(CVError code, int line) {
        CVDBErrorInfo().Set(code, kSource, line);
        return code;
    }

    CVError checkOwners() {
        short o = 0;
        if (nowF() && !ownerOf(*nowF(), &o)) return fail(cverr::kIllegalArgument, __LINE__);
        if (wasF() && !ownerOf(*wasF(), &o)) return fail(cverr::kDamaged208, __LINE__);
        owner_ = short((nowF() ? nowF() : wasF())->Owner());
        return 0;
    }

    // Makes the entry a member of a fixed or looked-up set, noting the change.
    // forward: a set whose members follow their entries' records alone (no
    // one changes an entry's membership there without writing its record),
    // or one whose extra member does no harm (the saved sets); not the mail
    // sets, nor the sent sets.
    // (likely: the membership follows from what the entry's save changed;
    // false where it is asked on every save and seldom changes.)
    CVError member(int32_t setRecord, bool on, bool forward = true, bool likely = true) {
        bool was = false;
        const CVError rc = change(setRecord, on ? kOn : kOff, forward, likely, &was);
        if (rc) return fail(rc, __LINE__);
        if (!batching() && was != on && u_.journal) u_.journal->Note(setRecord, u_.record, was);
        return 0;
    }
    CVError toggle(int32_t setRecord) {
        bool was = false;
        const CVError rc = change(setRecord, kToggle, false, true, &was);
        if (rc) return fail(rc, __LINE__);
        if (!batching() && u_.journal) u_.journal->Note(setRecord, u_.record, was);
        return 0;
    }

    // Within an operation the changes of the save are read and decided
    // first, each set kept under its update lock, and written together at
    // the end (flush): their journal notes then go to the file in one write
    // before the first set's, in place of one before each set's. The sets'
    // locks are kept to the operation's end either way; a set's exclusive
    // lock (its write) comes later than before, never earlier. A note whose
    // change a failure or a death leaves unwritten is harmless: the take-back
    // puts the membership it names as it was, which it still is, and the
    // forward pass looks only at a save found done, whose changes were all
    // written before its record.
    bool batching() const {
        const NBOpJournal* j = db_.Journal();
        return j && j->Recording();
    }
    CVError change(int32_t setRecord, MembershipOp op, bool forward, bool likely, bool* was) {
        if (!batching()) return changeMembership(db_, setRecord, u_.record, op, was, forward, likely);
        // A set already waiting for its write is written first: its second
        // change is decided on what the first made of it.
        for (const PendingSet& p : pending_)
            if (p.set && p.record == setRecord) {
                if (CVError rc = flush()) return rc;
                break;
            }
        PendingSet p;
        p.forward = forward;
        p.late = late_;
        if (CVError rc = readMembership(db_, setRecord, u_.record, op, was, likely, &p)) return rc;
        if (p.set) pending_.push_back(std::move(p));
        return 0;
    }
    // Notes every change waiting, then writes them in order (all, or those
    // before the first late one); a failure gives up the changes not
    // written. Each written change goes into the save's own undo list.
    CVError flush(bool early = false) {
        CVError rc = 0;
        for (PendingSet& p : pending_)
            if (!rc) rc = noteMembership(db_, p);
        size_t done = 0;
        for (; !rc && done < pending_.size() && !(early && pending_[done].late); ++done) {
            PendingSet& p = pending_[done];
            const bool was = p.was;
            if ((rc = writeMembership(p)) == 0 && u_.journal) u_.journal->Note(p.record, p.entry, was);
        }
        if (rc) {
            giveUp();
            return fail(rc, __LINE__);
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
        return 0;
    }
    void giveUp() {
        for (PendingSet& p : pending_) p.release();
        pending_.clear();
    }

    // Readers and modifiers groups limited to the existing shared who
    // groups; the new copy's rights lists as the owner and the access flags
    // say.
    void prepare() {
        const unsigned char* groups = db_.GetWhoCatMgr().sWhoGroups.HasBody()
                                          ? db_.GetWhoCatMgr().sWhoGroups.InUseBits()
                                          : nullptr;
        auto limit = [&](stEntryDisplayInfo* d) {
            if (!d) return;
            for (unsigned i = 0; i < 6; ++i) {
                d->bits.readerGroups[i] = static_cast<unsigned char>(d->bits.readerGroups[i] & (groups ? groups[i] : 0));
                d->bits.modifierGroups[i] = static_cast<unsigned char>(d->bits.modifierGroups[i] & (groups ? groups[i] : 0));
            }
        };
        limit(u_.was);
        if (!u_.now) return;
        stEntryBits& b = u_.now->bits;
        const uint16_t access = nowF()->access;
        if (owner() == kGuest || (access & entryaccess::kEveryoneModifies)) {
            std::memset(b.readers, 0, sizeof b.readers);
            std::memset(b.readerGroups, 0, sizeof b.readerGroups);
            std::memset(b.modifiers, 0, sizeof b.modifiers);
            std::memset(b.modifierGroups, 0, sizeof b.modifierGroups);
        } else {
            limit(u_.now);
        }
        if (owner() != kGuest) {
            if (!(access & entryaccess::kEveryoneReads)) WcSetBit(b.readers, unsigned(owner()), true);
            WcSetBit(b.modifiers, unsigned(owner()), true);
        }
    }

    // The item-to-set table of bit string s into table_.
    CVError readTable(int s) {
        const BitString& bs = kStrings[s];
        int32_t record = bs.record;
        if (!record) {
            const unsigned char* body = nullptr;
            NBDbUserInfo other(db_);
            if (owner() == me() && db_.GetUser().HasRecord()) {
                body = db_.GetUser().Body();
            } else {
                // A deleted entry of another member: that member's tables.
                const int32_t user = db_.GetWhoCatMgr().sWhoNames.HasBody()
                                         ? db_.GetWhoCatMgr().sWhoNames.UserRecord(owner())
                                         : 0;
                if (user <= 0) return fail(cverr::kDamaged208, __LINE__);
                if (CVError rc = other.Read(user, eLockNone, 1)) return fail(rc, __LINE__);
                body = other.Body();
            }
            record = int32_t(nble::U32(body + bs.userField));
        }
        table_.assign(bs.tableBytes / 4, 0);
        CVRecNumTableRecord t(db_);
        unsigned short got = 0;
        CVError rc = t.Read(record, table_.data(), static_cast<unsigned short>(bs.tableBytes), eLockNone, &got);
        if (rc) return fail(rc, __LINE__);
        if (got != bs.tableBytes) return fail(cverr::kDamaged208, __LINE__);
        return 0;
    }

    CVError bitString(int s) {
        const BitString& bs = kStrings[s];
        if (personal(s) && !deleted_ && owner() != me()) return 0;
        if (s == kReadString && !((!nowF() || nowType() == eEntryMessage) && (!wasF() || wasType() == eEntryMessage)))
            return 0;
        bool tableRead = false;
        for (unsigned byte = 0; byte < bs.bytes; ++byte) {
            const unsigned at = bs.offset + byte;
            const unsigned n = nowD() ? nowD()[at] : 0, o = wasD() ? wasD()[at] : 0;
            unsigned changed = 0;
            if (isNew_) {
                changed = n;
            } else if (deleted_) {
                changed = o;
            } else if (s == kMailToString) {
                const unsigned ro = wasD()[kReadOffset + byte], rn = nowD()[kReadOffset + byte];
                changed = (~o & n) | (o & (ro ^ rn));
            } else if (s == kReadString) {
                const unsigned oh = wasD()[kHoldingOffset + byte], nh = nowD()[kHoldingOffset + byte];
                changed = ((o ^ n) & oh & nh) | ((oh ^ nh) & o & n);
            } else {
                changed = o ^ n;
            }
            changed &= 0xFF;
            if (!changed) continue;
            if (!tableRead) {
                if (CVError rc = readTable(s)) return rc;
                tableRead = true;
            }
            for (unsigned bit = 0; bit < 8; ++bit) {
                if (!(changed & (1u << bit))) continue;
                const unsigned item = byte * 8 + bit;
                const int32_t setRecord = item < table_.size() ? table_[item] : 0;
                if (NBNoSetRecord(setRecord)) {
                    // An item without a set: the entry does not keep it.
                    if (nowD()) nowD()[at] = static_cast<unsigned char>(nowD()[at] & ~(1u << bit));
                    continue;
                }
                if (!NBIsSetRecord(setRecord)) return fail(cverr::kDamaged208, __LINE__);
                CVError rc = 0;
                // (A member reads a message, or takes it out, without its
                // record: the mail strings' sets are not brought forward.)
                const bool forward = s != kMailToString && s != kReadString;
                if (isNew_)
                    rc = member(setRecord, true, forward);
                else if (deleted_)
                    rc = member(setRecord, false, forward);
                else if (s == kMailToString || s == kReadString)
                    rc = toggle(setRecord);
                else
                    rc = member(setRecord, (n >> bit) & 1);
                if (rc) return rc;
            }
        }
        return 0;
    }

    // The sets of a flag byte and of a numbered kind of the entries of one
    // type: calls (incoming flag, status) and expenses (done, expense type).
    CVError kindSets(int16_t type, bool (*flag)(const stEntryFixedInfo&), int32_t onSet, int32_t offSet,
                     unsigned (*value)(const stEntryFixedInfo&), int32_t base, unsigned count) {
        const bool was = wasF() && wasType() == type, is = nowF() && nowType() == type;
        if (was && value(*wasF()) >= count) return fail(cverr::kDamaged208, __LINE__);
        if (is && value(*nowF()) >= count) return fail(cverr::kIllegalArgument, __LINE__);
        CVError rc = 0;
        if (is) {
            if (!was || flag(*wasF()) != flag(*nowF())) {
                const bool f = flag(*nowF());
                if ((rc = member(onSet, f)) || (rc = member(offSet, !f))) return rc;
            }
        } else if (was) {
            if ((rc = member(onSet, false)) || (rc = member(offSet, false))) return rc;
        }
        const bool moved = was && is && value(*wasF()) != value(*nowF());
        if (was && (!is || moved) && (rc = member(base + int32_t(value(*wasF())), false))) return rc;
        if (is && (!was || moved)) rc = member(base + int32_t(value(*nowF())), true);
        return rc;
    }

    CVError calls() {
        return kindSets(
            eEntryPhoneCall, [](const stEntryFixedInfo& f) { return f.perType.call.incoming != 0; }, kIncomingCalls,
            kOtherCalls, [](const stEntryFixedInfo& f) { return unsigned(f.perType.call.callStatus); }, kCallStatus, 8);
    }
    CVError expenses() {
        return kindSets(
            eEntryExpense, [](const stEntryFixedInfo& f) { return f.perType.expense.done != 0; }, kFinishedExpenses,
            kOpenExpenses, [](const stEntryFixedInfo& f) { return unsigned(f.perType.expense.expenseType); },
            kExpenseType, 16);
    }

    static bool typed(int16_t t) { return t >= 0 && t <= eEntryExpense; }
    CVError types() {
        const bool moved = !isNew_ && !deleted_ && nowType() != wasType();
        CVError rc = 0;
        if ((deleted_ || moved) && typed(wasType()) && (rc = member(kType + wasType(), false))) return rc;
        if ((isNew_ || moved) && typed(nowType())) rc = member(kType + nowType(), true);
        return rc;
    }

    static bool openKind(int16_t t) { return t == eEntrySchedule || t == eEntryMessage || t == eEntryPhoneCall; }
    CVError openItems() {
        if (!openKind(wasType()) && !openKind(nowType())) return 0;
        const bool open = nowF() && openKind(nowType()) && !(nowF()->flags & entryflag::kOpen);
        if (deleted_)
            return member(kOpenItems, false, true, openKind(wasType()) && !(wasF()->flags & entryflag::kOpen));
        if (isNew_ && !open) return 0;
        if (!isNew_ && wasType() == nowType() && ((wasF()->flags ^ nowF()->flags) & entryflag::kOpen) == 0) return 0;
        return member(kOpenItems, open);
    }

    // Questions about a person; false for any other copy.
    static bool textNumber(const stEntryFixedInfo* f, const unsigned char* d) {
        if (!f || f->type != eEntryPeople) return false;
        for (unsigned i = 0; i < entryform::kPhoneNumbers; ++i)
            if (d[offsetof(stEntryDisplayInfo, perType.people.phones) + i * entryform::kPhoneNumberBytes + 44]) return true;
        return false;
    }
    static bool secondPostal(const stEntryFixedInfo* f, const unsigned char* d) {
        return f && f->type == eEntryPeople && d[offsetof(stEntryDisplayInfo, perType.people.addresses[1].postalCode)];
    }
    static bool labelledField(const stEntryFixedInfo* f, const unsigned char* d) {
        if (!f || f->type != eEntryPeople) return false;
        for (unsigned i = 0; i < entryform::kLabelledFields; ++i)
            if (d[offsetof(stEntryDisplayInfo, perType.people.fields) + i * 125 + 25]) return true;
        return false;
    }
    CVError peopleSets() {
        struct {
            bool (*ask)(const stEntryFixedInfo*, const unsigned char*);
            int32_t set;
        } const asks[] = {{textNumber, kTextNumbers}, {secondPostal, kSecondPostalCode}, {labelledField, kLabelledField}};
        for (const auto& a : asks) {
            const bool was = a.ask(wasF(), wasD()), is = a.ask(nowF(), nowD());
            if (was != is)
                if (CVError rc = member(a.set, is)) return rc;
        }
        return 0;
    }

    static int32_t personalCats(const unsigned char* d) { return d ? bitsSet(d + 120, 32) : 0; }
    static int32_t sharedCats(const unsigned char* d) { return d ? bitsSet(d + 152, 96) : 0; }
    CVError categories() {
        CVError rc = 0;
        if (owner() == me() && db_.GetUser().HasRecord()) {
            const int32_t set = db_.GetUser().Field32(kPersonalCategoriesField);
            const int32_t was = personalCats(wasD()), is = personalCats(nowD());
            if ((was == 0) != (is == 0)) {
                if (!NBIsSetRecord(set)) return fail(cverr::kDamaged208, __LINE__);
                if ((rc = member(set, is != 0))) return rc;
            }
        }
        const bool wasNone = wasD() && sharedCats(wasD()) == 0, isNone = nowD() && sharedCats(nowD()) == 0;
        if (isNone && (isNew_ || !wasNone)) {
            joinedNoCategory_ = true;
            rc = member(kNoSharedCategory, true);
        } else if (wasNone && !isNone) {
            rc = member(kNoSharedCategory, false);
        }
        return rc;
    }

    CVError everybody() {
        for (const auto& [bit, set] : {std::pair<uint16_t, int32_t>{entryaccess::kEveryoneReads, kEveryoneReads},
                                       {entryaccess::kEveryoneModifies, kEveryoneModifies}}) {
            const bool was = wasF() && (wasF()->access & bit), is = nowF() && (nowF()->access & bit);
            if ((isNew_ && is) || (!isNew_ && !deleted_ && was != is) || (deleted_ && was))
                if (CVError rc = member(set, is)) return rc;
        }
        return 0;
    }

    // Whether a member string holds anybody but the owner.
    bool othersIn(const unsigned char* bits) const {
        for (unsigned i = 0; i < kWcMemberBytes; ++i) {
            unsigned char b = bits[i];
            if (i == unsigned(owner()) / 8) b = static_cast<unsigned char>(b & ~(1u << (owner() % 8)));
            if (b) return true;
        }
        return false;
    }
    CVError sent() {
        if (deleted_) {
            std::memset(u_.was->Bytes() + 14, 0, sizeof(stEntryBits));
            return 0;
        }
        const stEntryBits& n = u_.now->bits;
        const bool holds = WcBit(n.holding, unsigned(owner()));
        const bool any = bitsSet(n.mailTo, kWcMemberBytes) != 0;
        if (!(((holds && any) || nowType() == eEntryMessage) && othersIn(n.mailTo))) return 0;
        if (u_.was) {
            const stEntryBits& o = u_.was->bits;
            if (!WcBit(o.holding, unsigned(owner())) && othersIn(o.mailTo)) return 0;
        }
        std::vector<int32_t> table(kTableEntries, 0);
        CVRecNumTableRecord t(db_);
        unsigned short got = 0;
        CVError rc = t.Read(kSentTable, table.data(), kMemberTableBytes, eLockNone, &got);
        if (rc) return fail(rc, __LINE__);
        if (got != kMemberTableBytes) return fail(cverr::kDamaged208, __LINE__);
        const int32_t set = table[size_t(owner())];
        if (NBNoSetRecord(set)) return 0;
        if (!NBIsSetRecord(set)) return fail(cverr::kDamaged208, __LINE__);
        return member(set, true, false);
    }

    CVError messages() {
        if (wasType() != eEntryMessage && nowType() != eEntryMessage) return 0;
        const bool is = !deleted_ && nowType() == eEntryMessage;
        return member(kMessages, is, true, is != (wasF() && wasType() == eEntryMessage));
    }

    CVError counters() {
        if (u_.saveMode == 1 || deleted_) return 0;
        stEntryBits bits = u_.now->bits;
        if (u_.was) {
            unsigned char* b = reinterpret_cast<unsigned char*>(&bits);
            const unsigned char* o = reinterpret_cast<const unsigned char*>(&u_.was->bits);
            for (size_t i = 0; i < sizeof bits; ++i) b[i] = static_cast<unsigned char>(b[i] & ~o[i]);
        }
        // The saved sets are read and their changes noted with the others';
        // the counters move after the other sets' writes and before theirs,
        // as they did.
        CVError rc = 0;
        late_ = true;
        if (db_.GetUser().HasRecord())
            if ((rc = savedSets())) return rc;
        if ((rc = flush(true))) return rc;
        rc = db_.GetWhoCatMgr().Counters().Update(&bits.who, &bits.cat, joinedNoCategory_ ? 1 : 0);
        if (rc) return fail(rc, __LINE__);
        return 0;
    }

    CVError savedSets() {
        CVError rc = 0;
        for (unsigned field : {kSavedSetField2, kSavedSetField}) {
            const int32_t set = db_.GetUser().Field32(field);
            if (NBNoSetRecord(set)) continue;
            if (!NBIsSetRecord(set)) return fail(cverr::kDamaged208, __LINE__);
            // The member's normal-view sets: the entries his views look at,
            // each checked again as it is shown and taken out when it fails
            // (DisplayFailures), without the journal. Brought forward all
            // the same: a member that should not be there costs a check and
            // is taken out again; one lost would hide the entry.
            // A new entry joins them (its record number is in them only
            // when a deleted entry left it there): their windows are taken
            // ahead as for the entry's own sets (likely), so that readers
            // wait from the read of the set on, not only from its write,
            // until the operation lets its kept locks go, as they waited
            // anyway. A changed entry is already in them: their update byte
            // alone, as before.
            if ((rc = member(set, true, true, isNew_))) return rc;
        }
        return 0;
    }

    NBDatabase& db_;
    const stEntrySetsUpdate& u_;
    std::vector<int32_t> table_;
    std::vector<PendingSet> pending_; // read and decided, not yet written (batching)
    bool late_ = false;               // changes decided now are written after the counters
    bool isNew_ = false, deleted_ = false, joinedNoCategory_ = false;
    short owner_ = 0;
};

} // namespace

CVError NBEntrySetJournal::Undo(NBDatabase& db) {
    CVError first = 0;
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
        const CVError rc = NBSetEntryMembership(db, it->set, it->entry, it->was);
        if (rc && !first) first = rc;
    }
    if (!first) changes_.clear();
    return first;
}

CVError NBSetEntryMembership(NBDatabase& db, int32_t setRecord, int32_t entry, bool on, bool* was) {
    return changeMembership(db, setRecord, entry, on ? kOn : kOff, was);
}

CVError NBUpdateEntrySets(NBDatabase& db, const stEntrySetsUpdate& update) {
    if (!update.nowFixed && !update.wasFixed) return 0;
    if ((update.nowFixed && !update.now) || (update.wasFixed && !update.was)) return 0;
    return Updater(db, update).run();
}

CVError NBEntry::UpdateEntryBits(short saveMode, NBEntrySetJournal* journal, bool deleting) {
    if (!db_) return cverr::kIllegalArgument;
    restoreAttendees();
    stEntrySetsUpdate u;
    u.record = recNum_;
    if (!deleting && info_) {
        u.nowFixed = info_->Fixed();
        u.now = info_->Display();
    }
    // The previous copy counts when it holds a stored entry.
    if (prev_ && prev_->Fixed() && prev_->Fixed()->status == entryform::kStatusLive) {
        u.wasFixed = prev_->Fixed();
        u.was = prev_->Display();
    }
    u.saveMode = saveMode;
    u.journal = journal;
    return NBUpdateEntrySets(*db_, u);
}

CVError NBEntry::ChangeSingleAccessBit(NBDatabase* db, int32_t entryRecord, int32_t setRecord, short on) {
    if (!db) return cverr::kIllegalArgument;
    return NBSetEntryMembership(*db, setRecord, entryRecord, on != 0);
}
