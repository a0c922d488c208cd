// The import's reconcile: an imported entry whose unique ID the target holds
// already was set aside during the run; afterwards each is compared with the
// target's entry, held under its update lock: the newer side wins where the
// modification times tell, the two are merged where both changed, and the
// host decides what stays unclear.
#include <cstring>
#include <memory>
#include <new>

#include "db/database/db.h"
#include "db/database/user.h"
#include "db/entries/entry.h"
#include "db/entries/entrymgr.h"
#include "db/exchange/import.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/entrykeys.h"
#include "db/storage/indexes.h"
#include "os/cvdate.h"
#include "platform/kernel/kclock.h"

namespace {

// The user record's date-time of the last export or import.
constexpr unsigned kLastExportImport = 574;
// Bits of changeMask. The first two are added here to what CheckForChanges reports; the third is
// only tested, for messages.
constexpr uint32_t kRecurrenceChanged = 0x4000;
constexpr uint32_t kTextChanged = 0x100;
constexpr uint32_t kMessagePartChanged = 0x80;
// A read refused by another workstation's lock is tried again this often.
constexpr int kReadAttempts = 20;

// a before b: an earlier date, or the same date and a smaller minute.
bool before(un_date_time a, un_date_time b) {
    const int c = CVDate::DateCompare(&a, &b);
    // The low 11 bits carry the minutes, and the mask keeps the date bits out of the comparison.
    // Equal date-times are not before each other in either direction.
    return c < 0 || (c == 0 && (a.value & 0x7FF) < (b.value & 0x7FF));
}

void copyBits(unsigned char* to, const unsigned char* from, unsigned n) { std::memcpy(to, from, n); }

// The parts of an image that a reconcile moves between entries.
struct PartsCopy {
    // The fixed part includes the record number and the references to stored parts, so giving it
    // to another entry overwrites those too. The attachment list is not among the parts and has to
    // be moved separately.
    stEntryFixedInfo fixed;
    std::unique_ptr<stEntryDisplayInfo> display{new stEntryDisplayInfo};
    std::unique_ptr<stEntryFullTextInfo> text{new stEntryFullTextInfo};
    std::unique_ptr<stEntryAttachmentInfo> attach{new stEntryAttachmentInfo};
    void take(NBEntry& e) {
        fixed = *e.Fixed();
        *display = *e.Display();
        *text = *e.Info()->FullText();
        *attach = *e.Info()->AttachmentPart();
    }
    void give(NBEntry& e) const {
        *e.Fixed() = fixed;
        *e.Display() = *display;
        *e.Info()->FullText() = *text;
        *e.Info()->AttachmentPart() = *attach;
    }
};

} // namespace

// Success with *record 0 means that the target has no entry with this ID; an error is returned
// only when the look-up itself failed.
CVError CVImportEngine::reconcileLocate(const unsigned char* id, int32_t* record) {
    *record = 0;
    std::unique_ptr<NBIndexMgrBase> index = NBMakeIndex(*db_, 15);
    if (!index) return cverr::kNoMemory;
    CVError rc = index->LockAndLoadIndex(eIndexRead);
    if (rc) return rc;
    NBUniqueEntryIDKey key;
    key.BuildFromUniqueID(id);
    std::unique_ptr<NBKey> found = index->NewIndexKey();
    int32_t r = -1;
    rc = found ? index->FindFirstKeyGTorEQ(key, found.get(), false, &r) : cverr::kNoMemory;
    // Unlocked before the result is looked at, so that every return below leaves the index free.
    index->LockIndex(eIndexRead, 0);
    if (rc == cverr::kNotFound || rc == cverr::kDatabaseFull) return 0;
    if (rc) return rc;
    // The search stops at the first key not below the one wanted, which may belong to another
    // entry, so only an equal key counts.
    if (found->Compare(key) == 0 && r > 0) *record = r;
    return 0;
}

void CVImportEngine::updateReconcileList(int32_t existing, int64_t blockOffset) {
    try {
        // The offset lets reconcileDialog read the imported entry from the file again; only the
        // two numbers are kept until then.
        reconcileList.push_back({existing, blockOffset});
    } catch (const std::bad_alloc&) {
    }
}

// Returns kRecurrenceChanged or 0, ready to be added to changeMask. It compares the rule first and
// then the exception dates, the target's from its table and the imported ones from bounds.
uint32_t CVImportEngine::reconcileCycs(NBEntry& e, NBEntry& i) {
    const stEntryFixedInfo& fe = *e.Fixed();
    const stEntryFixedInfo& fi = *i.Fixed();
    if (!fe.IsRecurring() && !fi.IsRecurring()) return 0;
    auto untimed = [](const stEntryFixedInfo& f) { return f.type == eEntrySchedule && !(f.perType.bytes[0] & 1); };
    // If either side is a schedule entry with that bit clear, no recurrence difference is
    // reported.
    if (untimed(fe) || untimed(fi)) return 0;
    if (fe.isRecurring != fi.isRecurring || std::memcmp(&fe.cycRule, &fi.cycRule, sizeof fe.cycRule) != 0)
        return kRecurrenceChanged;
    short count = 0;
    std::unique_ptr<unsigned char[]> mine;
    if (fe.cycSlot >= 0 && db_->GetCycTable()) mine = db_->GetCycTable()->GetBndsForXport(fe.cycSlot, &count);
    // Each bound takes 4 bytes, so 3 of them are compared as 12. Without a slot or a table the
    // count stays 0, which matches only an import with no bounds.
    const short length = short(count * 4);
    if (length != boundsLength) return kRecurrenceChanged;
    if (length && (!mine || !bounds || std::memcmp(mine.get(), bounds.get(), size_t(length)) != 0))
        return kRecurrenceChanged;
    return 0;
}

// Here e is the target's entry and i the imported one. The answer goes into *action, while i is
// changed by the merge; e is saved here only for a message's marks. reconcileDialog carries out
// the rest.
CVError CVImportEngine::reconcileEntries(int16_t* action, NBEntry& e, NBEntry& i) {
    stEntryFixedInfo& fe = *e.Fixed();
    stEntryFixedInfo& fi = *i.Fixed();
    stEntryBits& be = e.Display()->bits;
    stEntryBits& bi = i.Display()->bits;
    const short me = currentUser();
    // 1-2: types, then the time-stamps.
    if (fe.type != fi.type) {
        *action = eImportAddNew;
        return 0;
    }
    if (!compareAlways) {
        const un_date_time me_ = fe.modifiedDateTime, mi = fi.modifiedDateTime;
        if (me_.value == mi.value) {
            *action = eImportKeep;
            return 0;
        }
        // Both sides are measured against the last exchange. If that was on the 10th, an import
        // changed on the 9th is dropped, and one changed on the 12th replaces a target last
        // changed on the 8th. With both changed after the 10th, neither wins and the merge
        // follows.
        const un_date_time last(uint32_t(db_->GetUser().Field32(kLastExportImport)));
        if (EntryHasDate(last)) {
            if (before(mi, last)) {
                *action = eImportKeep;
                return 0;
            }
            if (before(me_, last)) {
                *action = eImportReplace;
                return 0;
            }
        }
    }
    // 3: the merge into the imported copy.
    if (fe.Owner() != fi.Owner()) {
        // With different owners the target's access rights stay in force, and they no longer show
        // up as a difference in step 4.
        fi.access = fe.access;
        copyBits(bi.readers, be.readers, sizeof bi.readers);
        copyBits(bi.readerGroups, be.readerGroups, sizeof bi.readerGroups);
        copyBits(bi.modifiers, be.modifiers, sizeof bi.modifiers);
        copyBits(bi.modifierGroups, be.modifierGroups, sizeof bi.modifierGroups);
    }
    // The personal sets are taken from the target unless the imported entry belongs to the current
    // user. The shared sets follow only where the import had filled in defaults.
    if (fi.Owner() != uint16_t(me)) {
        copyBits(bi.cat.pNames, be.cat.pNames, sizeof bi.cat.pNames);
        copyBits(bi.cat.pGroups, be.cat.pGroups, sizeof bi.cat.pGroups);
        copyBits(bi.who.pNames, be.who.pNames, sizeof bi.who.pNames);
        copyBits(bi.who.pGroups, be.who.pGroups, sizeof bi.who.pGroups);
        if (whoDefaulted) {
            copyBits(bi.who.sNames, be.who.sNames, sizeof bi.who.sNames);
            copyBits(bi.who.sGroups, be.who.sGroups, sizeof bi.who.sGroups);
        }
        if (categoriesDefaulted) {
            copyBits(bi.cat.sNames, be.cat.sNames, sizeof bi.cat.sNames);
            copyBits(bi.cat.sGroups, be.cat.sGroups, sizeof bi.cat.sGroups);
        }
    }
    for (unsigned char* set : {bi.readBits, bi.declined}) {
        const unsigned char* from = set == bi.readBits ? be.readBits : be.declined;
        // Read before the copy overwrites the set. The result is the target's set with only the
        // current user's bit from the import: target {2, 5}, import {3, 7} and user 3 give {2, 3,
        // 5}.
        const bool mine = me >= 0 && WcBit(set, unsigned(me));
        copyBits(set, from, kWcMemberBytes);
        if (me >= 0) WcSetBit(set, unsigned(me), mine);
    }
    if (fi.type == eEntryPeople) {
        fi.perType.people.nameTie = fe.perType.people.nameTie;
        fi.perType.people.companyTie = fe.perType.people.companyTie;
        fi.perType.people.zipTie = fe.perType.people.zipTie;
    }
    if (fi.type == eEntryNote) std::memcpy(fi.perType.note.position, fe.perType.note.position, 8);

    // 4: the differences, as a save of I over E would see them.
    PartsCopy kept;
    // A trial run on e itself: its parts are put aside, the imported ones laid over them, the
    // changes read off, and the parts put back. The next step must find e as it was read.
    kept.take(e);
    PartsCopy incoming;
    incoming.take(i);
    incoming.give(e);
    e.CheckForChanges();
    changeMask = uint32_t(e.ChangeMask());
    kept.give(e);
    e.SetChangeMask(0);
    // Runs only after e has its own parts back, because it needs the target's rule and slot, not
    // the imported ones.
    changeMask |= reconcileCycs(e, i);
    if (std::strcmp(e.Info()->FullText()->text, i.Info()->FullText()->text) != 0) changeMask |= kTextChanged;

    // 5-8.
    if (changeMask == 0) {
        *action = eImportKeep;
        return 0;
    }
    // A user who may change the target's entry gets the choice; the cases below are for one who
    // may not.
    if (e.UserCanModify()) {
        *action = eImportAsk;
        return 0;
    }
    if (fi.type == eEntryMessage) {
        // On a message the user cannot modify, only the user's own marks can be carried over. If
        // none of that part changed, or there is no current user, the choice goes to the host.
        if (!(changeMask & kMessagePartChanged) || me < 0) {
            *action = eImportAsk;
            return 0;
        }
        for (auto [to, from] : {std::pair{be.readBits, bi.readBits}, std::pair{be.declined, bi.declined},
                                std::pair{be.holding, bi.holding}})
            if (WcBit(from, unsigned(me))) WcSetBit(to, unsigned(me), true);
        e.CheckForChanges();
        CVError err = 0;
        const int32_t r = e.SaveEntry(&err, 0, eLockUpdate);
        if (err) return err;
        if (r <= 0) return cverr::kWriteError;
        *action = eImportKeep;
        return 0;
    }
    // The user may not touch the target's entry, so the imported version becomes a separate one
    // that this user owns and can read and modify.
    fi.SetOwner(uint16_t(me));
    if (me >= 0) {
        WcSetBit(bi.readers, unsigned(me), true);
        WcSetBit(bi.modifiers, unsigned(me), true);
    }
    *action = eImportAddNew;
    return 0;
}

CVError CVImportEngine::reconcileDialog(CVFile& file, stXportWhoCat& wc) {
    if (reconcileList.empty()) return 0;
    std::unique_ptr<NBEntry> e(new (std::nothrow) NBEntry(db_, entryread::kEdit, 1));
    std::unique_ptr<NBEntry> i(new (std::nothrow) NBEntry(db_, entryread::kEdit, 0));
    if (!e || !i) return cverr::kNoMemory;
    if (e->Status()) return e->Status();
    if (i->Status()) return i->Status();
    CVError rc = 0;
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    for (size_t n = 0; n < reconcileList.size() && rc == 0; ++n) {
        const ReconcileNode node = reconcileList[n];
        for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
            // Another workstation may have given the entry its slot since
            // this one last looked at the recurring-entry table.
            if (NBCycTable* t = db_->GetCycTable()) t->Read(eLockNone, 0);
            rc = e->Read(node.existing, entryread::kEdit, eEntryUpdate, 0, 1);
            // Any result other than kInUse ends the attempts at once, and so does a lock of level
            // 2 or more reported for the record.
            if (rc != cverr::kInUse || store.HowLockedRec(node.existing) >= 2) break;
        }
        // An entry deleted since it was found has nothing left to reconcile
        // with: the deletion stands, and the others go on.
        if (rc == cverr::kDamaged211) {
            // Cleared because the loop goes on only while rc is 0.
            rc = 0;
            continue;
        }
        if (rc) break;
        // Must come before reconcileEntries, whose CheckForChanges on e needs the state as read
        // from the database.
        e->CopyIntoPrevious();
        bool held = true;
        // Gives the update lock back at most once, and only if the record is still held that way,
        // so calling it again at the end of the pass does no harm.
        auto release = [&] {
            if (held && store.HowLockedRec(node.existing) == eLockUpdate) e->Unlock(eLockUpdate);
            held = false;
        };
        // Dropped before each import, so that exception dates of the previous entry cannot be
        // stored with this one.
        bounds.reset();
        int16_t action = eImportIt;
        int64_t next = 0;
        rc = vexoImportEntry(file, &action, node.offset, *i, wc, &next);
        if (rc || action == eImportStop) {
            release();
            break;
        }
        if (action == eImportSkip) {
            release();
            continue;
        }
        changeMask = 0;
        // Taken before reconcileEntries, which may save e. The Keep branch needs to know whether
        // both sides started as the same version.
        const bool sameStamp = un_date_time(e->Fixed()->modifiedDateTime).value == un_date_time(i->Fixed()->modifiedDateTime).value &&
                               e->Fixed()->type == i->Fixed()->type;
        rc = reconcileEntries(&action, *e, *i);
        if (rc) {
            release();
            break;
        }
        // Without a host the action stays eImportAsk, which no branch below handles: nothing is
        // stored and the target's entry remains.
        if (action == eImportAsk && ui_) {
            rc = ui_->ChooseReconcileAction(e.get(), i.get(), changeMask, &action, db_);
            if (rc || action == eImportStop) {
                release();
                break;
            }
        }
        int32_t stored = 0;
        if (action == eImportAddNew) {
            stEntryFixedInfo& f = *i->Fixed();
            const un_date_time now = CVDate::CurDateTime();
            const uint32_t dayBits = (uint32_t(uint16_t(now.value & 0xFFFF) - 0x0800) & 0xFFFF) >> 11;
            // A fresh ID, since the imported one is already taken in the target. Bits 11 to 15 of
            // the date-time, less one, go above the low 19 bits of the tick count: 15 there gives
            // 14 << 19.
            f.uniqueID.stamp = (dayBits << 19) | (kernel::GetClock().TickCount() & 0x7FFFF);
            f.uniqueID.firstRecNum = 0;
            f.recNum = 0;
            i->SetRecNum(0);
            i->CheckForChanges();
            CVError err = 0;
            stored = i->SaveEntry(&err, 0, eLockNone);
            if (err || stored <= 0) {
                rc = err ? err : cverr::kWriteError;
                release();
                break;
            }
        } else if (action == eImportReplace) {
            stEntryFixedInfo& fi = *i->Fixed();
            const stEntryFixedInfo& fe = *e->Fixed();
            // The whole fixed part is about to be copied over e. Taking the target's references
            // and record number first keeps e tied to its own stored parts.
            fi.displayRef = fe.displayRef;
            fi.textRef = fe.textRef;
            fi.attachRef = fe.attachRef;
            fi.oldWordsRef = fe.oldWordsRef;
            fi.newWordsRef = fe.newWordsRef;
            fi.isRecurring = fe.isRecurring;
            fi.cycSlot = fe.cycSlot;
            fi.linkSetRec = fe.linkSetRec;
            fi.recNum = fe.recNum;
            // Needed again here, because a replace decided by the time-stamps returns before the
            // merge has done it.
            if (fi.type == eEntryNote) std::memcpy(fi.perType.note.position, fe.perType.note.position, 8);
            PartsCopy incoming;
            incoming.take(*i);
            incoming.give(*e);
            e->Info()->AttachmentList() = std::move(i->Info()->AttachmentList());
            e->CheckForChanges();
            CVError err = 0;
            stored = e->SaveEntry(&err, 0, eLockNone);
            // From here on release does nothing, whether or not the save succeeded.
            held = false;
            if (err || stored <= 0) {
                rc = err ? err : cverr::kWriteError;
                break;
            }
            i->Fixed()->cycSlot = e->Fixed()->cycSlot;
        } else if (action == eImportKeep && sameStamp && !compareAlways) {
            // The same version on both sides: what an import stopped part
            // way left out of it (the exception dates, the links) is added.
            if (bounds && e->Fixed()->cycSlot >= 0 && reconcileCycs(*e, *i)) {
                rc = db_->GetCycTable()->ImportBounds(uint16_t(e->Fixed()->cycSlot), bounds.get(), boundsLength);
                if (rc) {
                    release();
                    break;
                }
            }
            bounds.reset();
            release();
            if (linksOffset != -1 && linksSize > 0) vexoImportLinks(file, node.existing);
            continue;
        }
        // Only a new or replaced entry gets here with a record number. Its exception dates go to
        // the slot of the entry that was saved: e after a replace, i after an add.
        if (stored > 0) {
            if (bounds) {
                rc = db_->GetCycTable()->ImportBounds(uint16_t(action == eImportReplace ? e->Fixed()->cycSlot
                                                                                        : i->Fixed()->cycSlot),
                                                      bounds.get(), boundsLength);
                bounds.reset();
            }
            if (rc == 0 && linksOffset != -1 && linksSize > 0) {
                // The lock is given back before the links are imported, as in the Keep branch.
                release();
                vexoImportLinks(file, stored);
            }
        }
        release();
    }
    bounds.reset();
    // Emptied after a stop or an error too, so entries not yet reached are not taken up by a later
    // call.
    reconcileList.clear();
    return rc;
}
