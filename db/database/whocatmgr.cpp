/*
 * Adds, renames and deletes the names and groups of the who and category lists, and maintains what
 * hangs on them: membership rows, descriptions, entry sets, change rights and fields of member
 * records. A change follows one path: the list is read under an update lock, edited in memory and
 * written. A successful write ends the lock, while a failure has to put the memory copy back and
 * unlock. An item's slot number ties everything together, since it indexes the name, the row, the
 * item-to-set table, the description and the bits in the user record. AddWhoCat in check mode is
 * also the first half of ModifyWhoCatItem and hands its lock over to it.
 */
#include "db/database/whocatmgr.h"

#include <algorithm>

#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/database/user.h"
#include "db/database/wcview.h"
#include "db/storage/entryset.h"
#include "db/storage/filepair.h"
#include "db/storage/recmgr.h"
#include "os/cvstring.h"
#include "platform/kernel/kalert.h"

namespace {

constexpr const char* kSource = "whocat";

// Leaves the code and its place in the error info that CVDBErrorInfo returns. Callers pass
// __LINE__ themselves, so the noted line is where the failure was seen and not this one.
void note(CVError code, int line) { CVDBErrorInfo().Set(code, kSource, line); }

// The 12 name bytes of a slot as a terminated text.
void slotName(const unsigned char* slot, char out[kWcNameLen + 1]) {
    WcCopyText(slot, kWcNameLen, out, kWcNameLen + 1);
}

// The slot is terminated first because a full name fills its bytes with no room for a zero. At
// most kWcNameLen characters count, so the 14 letters of "Constantinople" match a stored
// "Constantinop". The sign tells where name sorts relative to the slot.
short compareName(const char* name, const unsigned char* slot) {
    char s[kWcNameLen + 1];
    slotName(slot, s);
    return Ansinicmp(name, s, kWcNameLen);
}

// A copy of a list's body, put back when an operation that changed the list
// in memory cannot write it.
class BodySnapshot {
public:
    // Has to be built after the list was read and before its first change, since Restore returns
    // to exactly this state. A failed allocation does not throw; it shows in Ok(), which callers
    // test before they touch the list.
    explicit BodySnapshot(CVWhoCatList& list)
        : list_(list), copy_(new (std::nothrow) unsigned char[list.Layout().bodyBytes]) {
        if (copy_ && list.HasBody()) std::memcpy(copy_.get(), list.Body(), list.Layout().bodyBytes);
    }
    bool Ok() const { return copy_ != nullptr; }
    void Restore() {
        if (copy_ && list_.HasBody()) std::memcpy(list_.Body(), copy_.get(), list_.Layout().bodyBytes);
    }

private:
    CVWhoCatList& list_;
    std::unique_ptr<unsigned char[]> copy_;
};

// Empties a stored entry set: cleared and written under its update lock.
CVError emptySet(NBBitStrRecMgr* sets, int32_t record) {
    // An item without a set counts as already empty, so this is a success.
    if (!sets || record <= 0) return 0;
    NBEntrySet set(sets);
    CVError rc = set.Read(record, eLockUpdate);
    if (rc) return rc;
    rc = set.Clear();
    if (rc == 0) rc = set.Write();
    // Reached with the update lock still held, because Clear or Write failed. A failed Read has
    // returned earlier and has nothing to unlock here.
    if (rc) set.LockRec(record, eLockUpdate, 0);
    return rc;
}

// A list's item-to-set table, read whole.
struct SetTable {
    // The buffer starts as zeros, and zero means that a slot has no set. A short read therefore
    // leaves the slots it did not reach without a set. The allocation may fail, which Read reports
    // as kNoMemory.
    explicit SetTable(NBDatabase& db, const CVWhoCatList& list)
        : rec(db), record(list.TableRecord()), entries(list.Layout().capacity),
          buf(new (std::nothrow) int32_t[entries]()) {}
    // Each entry is a 4-byte record number, so 128 entries make 512 bytes. The result is an
    // unsigned short, which limits a table to 16383 entries.
    unsigned short Bytes() const { return static_cast<unsigned short>(entries * 4u); }
    CVError Read(eLockModes mode, unsigned short* got) {
        if (!buf) return cverr::kNoMemory;
        if (record <= 0) return cverr::kWrongState;
        return rec.Read(record, buf.get(), Bytes(), mode, got);
    }
    CVError Write() { return rec.Write(record, buf.get(), Bytes()); }
    // For the paths that give up after a Read under eLockUpdate or after a failed Write. A
    // successful Write needs no call.
    void Unlock() { rec.Lock(eLockUpdate, 0); }

    CVRecNumTableRecord rec;
    int32_t record;
    // Must stay declared before buf: members are initialised in declaration order, and buf takes
    // its size from this one.
    unsigned entries;
    std::unique_ptr<int32_t[]> buf;
};

} // namespace

CVError ReadWhoCatLists(CVWhoCatLists& lists, unsigned short types, eLockModes mode) {
    // The bits are walked upwards, so callers who want several lists lock them in the same order
    // and do not wait for each other crosswise.
    for (unsigned bit = 1; bit <= wct::kAll; bit <<= 1) {
        if (!(types & bit)) continue;
        CVWhoCatList* list = lists.List(static_cast<unsigned short>(bit));
        CVError rc = list->Read(mode);
        if (rc == 0) continue;
        // All or nothing for update locks: the lists read before the failing one are unlocked
        // again. If bits 1 and 4 were asked for and 4 fails, the inner loop passes 1 and 2 and
        // unlocks only 1, as 2 was not in types. The caller must not unlock after an error.
        if (mode == eLockUpdate)
            for (unsigned done = 1; done < bit; done <<= 1)
                if (types & done) lists.List(static_cast<unsigned short>(done))->Lock(eLockUpdate, 0);
        return rc;
    }
    return 0;
}

CVWhoCatMgr::CVWhoCatMgr(NBDatabase& db) : CVWhoCatLists(db) {}

CVWhoCatMgr::~CVWhoCatMgr() = default;

short CVWhoCatMgr::currentMember() const {
    // Without a current user the result is -1, which UserCanAddModSharedCat rejects as out of
    // range.
    const unsigned char* user = CurrentUserRecord();
    if (!user) return -1;
    return static_cast<short>(nble::U16(user + wcuser::kMember));
}

// Used for real errors only. Outcomes such as kFull, kNoRights or a duplicate are returned with
// *error set to 0, so a caller can tell a refusal from a failure.
short CVWhoCatMgr::fail(CVError* error, CVError code, int line) {
    note(code, line);
    if (error) *error = code;
    return kFailed;
}

// ---------------------------------------------------------------------------
// The lists as a group

CVError CVWhoCatMgr::read_wc_data(unsigned short types, eLockModes mode) {
    return ReadWhoCatLists(*this, types, mode);
}

CVError CVWhoCatMgr::lock_wc_data(unsigned short types, eLockModes mode, int on) {
    // A failure does not stop the loop, because the other lists must still get their unlock. The
    // last failure is the one returned.
    CVError last = 0;
    for (unsigned bit = 1; bit <= wct::kAll; bit <<= 1) {
        if (!(types & bit)) continue;
        CVError rc = List(static_cast<unsigned short>(bit))->Lock(mode, on);
        if (rc) last = rc;
    }
    return last;
}

CVError CVWhoCatMgr::write_wc_data(unsigned short types) {
    for (unsigned bit = 1; bit <= wct::kAll; bit <<= 1) {
        if (!(types & bit)) continue;
        CVError rc = List(static_cast<unsigned short>(bit))->Write();
        // Stops at the first failure. Lists with lower bits are then already written and those
        // above are not, so the caller has to unlock and read the group again.
        if (rc) return rc;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Adding

short CVWhoCatMgr::AddWhoCat(unsigned short type, const char* name, const char* description, short mode,
                             short index, unsigned short* foundType, int isUser, int thisListOnly,
                             int addToNormalSearch, int skipRights, CVError* error) {
    // Results: in add mode the new slot; in check mode 0 for a free name, or the item's own slot
    // if it keeps its name. A duplicate gives its slot plus kExists, and the rest are kFull,
    // kNoRights and kFailed. The update lock outlives the call only when a check with a real index
    // succeeds; the caller must then write or unlock the list. The -1 stands until an outcome is
    // known.
    if (error) *error = -1;
    if (!name || !name[0]) return fail(error, cverr::kIllegalArgument, __LINE__);
    CVWhoCatList* list = wct::IsSingle(type) ? List(type) : nullptr;
    if (!list || (mode != kModeAdd && mode != kModeCheck)) return fail(error, cverr::kIllegalArgument, __LINE__);
    if (!list->HasBody()) return fail(error, cverr::kNoMemory, __LINE__);
    const stWhoCatLayout& l = list->Layout();
    // A check with kLookUp as index only asks whether a name exists. It reads without a lock and
    // has no item of its own to compare with, while any other index must be a valid slot.
    const bool lookUp = mode == kModeCheck && index == kLookUp;
    if (mode == kModeCheck && !lookUp && (index < 0 || index >= short(l.capacity)))
        return fail(error, cverr::kIllegalArgument, __LINE__);

    // 2. A fresh copy of the list, locked unless this is a look-up.
    CVError rc = list->Read(lookUp ? eLockNone : eLockUpdate);
    if (rc) return fail(error, rc, __LINE__);
    bool locked = !lookUp;
    // Can be called on each exit path, since the flag makes it do nothing for a look-up or once
    // the lock is gone.
    auto release = [&]() {
        if (locked) list->Lock(eLockUpdate, 0);
        locked = false;
    };

    // 3. Duplicates among the lists of the kind, and the insertion place.
    std::unique_ptr<NBWcWinContents> view(new (std::nothrow) NBWcWinContents(&Database()));
    if (!view) {
        release();
        return fail(error, cverr::kNoMemory, __LINE__);
    }
    // A name must be unique across all lists of its kind, who or category, personal and shared,
    // names and groups. With thisListOnly only the target list is searched.
    const unsigned scan = thisListOnly ? type : ((type & wct::kWho) ? wct::kWho : wct::kCat);
    bool full = false;
    short insertAt = 0;
    for (unsigned bit = 1; bit <= wct::kAll; bit <<= 1) {
        if (!(scan & bit)) continue;
        const short count = view->FillOutContents(1, bit, nullptr, 0, 0);
        if (count < 0) {
            release();
            return fail(error, cverr::kNoMemory, __LINE__);
        }
        // Fullness is only remembered here and returned after the loop, so a duplicate in this or
        // a later list is reported first. Shared category names have their own limit in place of
        // the layout's capacity.
        if (mode == kModeAdd && bit == type) {
            const unsigned limit = type == wct::kSCatNames ? unsigned(kSharedCatLimit) : l.capacity;
            if (list->Count() >= limit) full = true;
        }
        short p = 0;
        for (; p < count; ++p) {
            const short c = compareName(name, view->NameAt(p));
            // The view is sorted, so the first larger entry ends the search, and p is then the
            // insertion place. With "Ann" and "Carl" in the list, "Bob" passes Ann and stops at
            // Carl, giving 1. A name larger than all others ends with p equal to count.
            if (c < 0) break;
            if (c > 0) continue;
            const short found = view->ItemAt(p);
            // When an item is checked against its own list, the match may be the item itself. That
            // is so if its current name also equals the matching entry, and it is then no
            // duplicate.
            if (mode == kModeCheck && !lookUp && bit == type) {
                char current[kWcNameLen + 1];
                slotName(list->NameBytes(index), current);
                if (compareName(current, view->NameAt(p)) == 0) {
                    // The item keeps its own name: the caller has the lock.
                    if (error) *error = 0;
                    return found;
                }
            }
            release();
            if (foundType) *foundType = static_cast<unsigned short>(bit);
            if (error) *error = 0;
            // The offset keeps a duplicate apart from a plain slot number: a caller tests for
            // kExists or more and subtracts it to get the slot. The list it was found in goes to
            // foundType.
            return static_cast<short>(found + kExists);
        }
        if (bit == type) insertAt = p;
    }
    if (full) {
        release();
        if (error) *error = 0;
        return kFull;
    }
    if (mode == kModeCheck) {
        // 4. The name is free; the lock stays for the caller.
        if (error) *error = 0;
        return 0;
    }

    // 5. The right to change the shared lists.
    const bool member = type == wct::kSWhoNames && isUser;
    if ((type & wct::kShared) && !skipRights && !member && !UserCanAddModSharedCat(currentMember())) {
        release();
        if (error) *error = 0;
        return kNoRights;
    }

    // 6. The first free slot.
    if (view->FillOutContents(1, type, nullptr, 0, 0) < 0) {
        release();
        return fail(error, cverr::kNoMemory, __LINE__);
    }
    short slot = -1;
    {
        const unsigned char* inUse = view->InUseCopy();
        // Takes the lowest free slot, with the low bit first in each byte. If byte 0 is 0xFF and
        // byte 1 is 0x05, bits 0 and 2 of byte 1 are taken, so k is 1 and the slot is 1 * 8 + 1 =
        // 9.
        for (unsigned b = 0; b < l.inUseBytes && slot < 0; ++b) {
            if (inUse[b] == 0xFF) continue;
            for (unsigned k = 0; k < 8; ++k)
                if (!((inUse[b] >> k) & 1)) {
                    slot = static_cast<short>(b * 8 + k);
                    break;
                }
        }
    }
    if (slot < 0) {
        release();
        if (error) *error = 0;
        return kFull;
    }
    // Taken before the first edit of the list, so that cleanUp can return to the state just read.
    BodySnapshot before(*list);
    if (!before.Ok()) {
        release();
        return fail(error, cverr::kNoMemory, __LINE__);
    }
    // Marked in the view's copy only. The list gets the new bits together with the new order in
    // step 10.
    WcSetBit(view->InUseCopy(), unsigned(slot), true);

    // Clean-up of a failure from here on.
    NBBitStrRecMgr* sets = EntrySets();
    NBRecordMgr& store = Database().GetRecordMgr();
    // These variables tell cleanUp how far the work has got, and it captures them by reference.
    // They must be updated at the very step that creates or stores something, or a failure would
    // free too much or too little.
    int32_t setRec = 0;
    bool setIsNew = false, tableWritten = false;
    int32_t newBlock = 0;
    const short blockNo = NBWhoCatDescBuf::BlockOf(slot);
    auto cleanUp = [&](CVError code, int line) -> short {
        // A new description block is named only by the list in memory. It is freed, and the
        // restored body no longer refers to it.
        if (newBlock > 0) {
            store.FreeRec(newBlock);
            before.Restore();
        }
        if (setRec > 0) {
            bool named = false;
            if (tableWritten) {
                // The table names the set: it must stop doing so before the
                // set may go, or a later item would share the freed record.
                SetTable table(Database(), *list);
                unsigned short got = 0;
                if (table.Read(eLockUpdate, &got) == 0) {
                    if (got == table.Bytes() && table.buf[slot] == setRec) {
                        table.buf[slot] = 0;
                        if (table.Write() != 0) {
                            table.Unlock();
                            named = true;
                        }
                    } else {
                        table.Unlock();
                        named = got == table.Bytes() && table.buf[slot] == setRec;
                    }
                } else {
                    // If the table cannot be read or rewritten, the set is taken as still named
                    // and is kept. An unused record is the smaller harm compared with two items
                    // sharing one set.
                    named = true;
                }
            } else {
                // Before the table is written, a reused set is still named by the stored table and
                // must stay. A newly allocated one is named by nobody and can be freed.
                named = !setIsNew;
            }
            if (!named && sets) sets->FreeRec(setRec);
        }
        before.Restore();
        release();
        return fail(error, code, line);
    };

    // 7. The item's entry set.
    {
        SetTable table(Database(), *list);
        unsigned short got = 0;
        rc = table.Read(eLockUpdate, &got);
        if (rc) return cleanUp(rc, __LINE__);
        // A table with no content is accepted only while the list has no items, and starts as
        // zeros. Any other size that differs from the full table is treated as damage, since
        // writing it back would lose or invent set numbers.
        if (got == 0 && view->Count() == 0) {
            std::memset(table.buf.get(), 0, table.Bytes());
        } else if (got != table.Bytes()) {
            table.Unlock();
            return cleanUp(cverr::kDamaged208, __LINE__);
        }
        // A deleted item leaves its set in the table for the slot. The set is reused here, but
        // emptied first, or the new item would start with the entries of the old one.
        if (table.buf[slot] > 0) {
            setRec = table.buf[slot];
            rc = emptySet(sets, setRec);
            if (rc) {
                table.Unlock();
                setRec = 0; // still the table's: not to be freed
                return cleanUp(rc, __LINE__);
            }
        } else {
            int32_t rec = -1;
            rc = sets ? sets->AllocRec(l.entrySetType, eLockNone, &rec, 0) : cverr::kWrongState;
            if (rc) {
                table.Unlock();
                return cleanUp(rc, __LINE__);
            }
            setRec = rec;
            setIsNew = true;
            table.buf[slot] = rec;
        }
        rc = table.Write();
        if (rc) {
            table.Unlock();
            return cleanUp(rc, __LINE__);
        }
        // From here on the stored table names the set, so a later failure has to take the number
        // out of the table before freeing the record.
        tableWritten = true;
    }

    // 8. Name, place in the order, empty membership row.
    list->SetName(slot, name);
    if (!view->InsertAt(insertAt, uint16_t(slot))) return cleanUp(cverr::kWrongState, __LINE__);
    // The new item starts without any companion, whatever the row held before.
    std::memset(list->Row(slot), 0, l.RowBytes());

    // 9. Description.
    {
        NBWhoCatDescBuf desc(Database());
        // Several items share one description block. BlockOf picks the block and SlotOf the place
        // in it, so an existing block must be read before one text in it is replaced.
        int32_t block = list->DescBlock(blockNo);
        if (block > 0) {
            rc = desc.Read(block, eLockUpdate);
            if (rc) return cleanUp(rc, __LINE__);
        } else {
            int32_t rec = -1;
            // Descriptions are optional: if no block can be allocated, the item is still added
            // without one. An existing block that cannot be read does abort the call.
            if (store.AllocRec(eRecTypes(NBWhoCatDescBuf::kRecType | kRecCompressible), eLockUpdate, &rec) == 0) {
                block = newBlock = rec;
                list->SetDescBlock(blockNo, rec);
                desc.ClearNative();
            } else {
                block = 0; // the description is not kept
            }
        }
        if (block > 0) {
            desc.SetDescription(NBWhoCatDescBuf::SlotOf(slot), description ? description : "");
            if (desc.Write(block) != 0) {
                desc.Lock(eLockUpdate, 0);
                // The item survives a failed write of its description. A block made just now is
                // given back and its number cleared in the list, as the list written below would
                // otherwise name a freed record.
                if (newBlock > 0) {
                    store.FreeRec(newBlock);
                    newBlock = 0;
                    list->SetDescBlock(blockNo, 0);
                }
            }
        }
    }

    // 10. The new order into the list; members and user groups.
    if (view->FillOutContents(0, type, nullptr, 0, 0) < 0) return cleanUp(cverr::kWrongState, __LINE__);
    if (type == wct::kSWhoNames) {
        rc = sWhoNames.ChangeIsUserStatus(short(isUser ? 1 : 0), slot);
        if (rc) return cleanUp(rc, __LINE__);
    } else if (type == wct::kSWhoGroups) {
        rc = sWhoGroups.ChangeIsUserGroupStatus(short(isUser ? 1 : 0), slot);
        if (rc) return cleanUp(rc, __LINE__);
    }

    // 11. The list.
    rc = list->Write();
    if (rc) return cleanUp(rc, __LINE__);
    // The successful write has ended the lock, so release must not unlock a second time.
    locked = false;

    // 12. The member's normal search and the host.
    if (l.IsWho()) {
        if (!addToNormalSearch) {
            if (error) *error = 0;
            return slot;
        }
        // The item is already stored, so trouble with the user record only loses the search bit
        // and the slot is still returned. A user with a stored record is read, changed and
        // written; otherwise the bit goes into the record in memory.
        if (NBUser* user = dynamic_cast<NBUser*>(Member()); user && user->HasRecord()) {
            if (user->Read(user->OwnRecord(), eLockUpdate, 1) == 0) {
                WcSetBit(reinterpret_cast<unsigned char*>(user->NormalWho()) + l.selWhoOffset, unsigned(slot), true);
                if (user->Write() != 0) user->Lock(eLockUpdate, 0);
            }
        } else if (unsigned char* rec = CurrentUserRecord()) {
            WcSetBit(rec + wcuser::kNormalWho + l.selWhoOffset, unsigned(slot), true);
        }
    }
    if (CVDBListener* host = Database().GetListener()) host->WhoCatAdded(short(type), slot);
    if (error) *error = 0;
    return slot;
}

// ---------------------------------------------------------------------------
// Renaming and deleting

CVError CVWhoCatMgr::ModifyWhoCatItem(const char* name, const char* description,
                                      const stWhoCatAddModInfo* item, int alert) {
    if (!item || !name || !name[0]) {
        note(cverr::kIllegalArgument, __LINE__);
        return kFailed;
    }
    // Each mask halves the choice between lists, and the three together leave one. A personal who
    // group, for example, is what wct::kWho, wct::kPersonal and wct::kGroups have in common.
    const unsigned short type = static_cast<unsigned short>((item->who ? wct::kWho : wct::kCat) &
                                                            (item->personal ? wct::kPersonal : wct::kShared) &
                                                            (item->group ? wct::kGroups : wct::kNames));
    CVWhoCatList* list = List(type);
    const short index = item->index;
    if (!list || index < 0 || index >= short(list->Layout().capacity)) {
        note(cverr::kIllegalArgument, __LINE__);
        return kFailed;
    }
    // Has to be tested here, because AddWhoCat in check mode returns before it reaches its own
    // test of the rights.
    if ((type & wct::kShared) && !UserCanAddModSharedCat(currentMember())) return kNoRights;

    unsigned short found = 0;
    CVError err = 0;
    // Checks the name against the lists of the kind and, on success, leaves this list freshly read
    // and locked. With kFailed or a duplicate the lock is already released, so the returns below
    // need no unlock.
    const short check = AddWhoCat(type, name, nullptr, kModeCheck, index, &found, 0, 0, 0, 1, &err);
    if (check == kFailed) return kFailed;
    if (check >= kExists) {
        if (alert) {
            // A copy, so turning it into a message for the user does not alter the noted error
            // info.
            CVErrorInfo rec = CVDBErrorInfo();
            rec.kind = eErrKindStringId;
            rec.textId = cvdbstr::kDuplicateName;
            rec.captionId = 0;
            CVErrorMgr* errors = Database().GetErrorMgr();
            CVErrorMgr local;
            (errors ? errors : &local)->AlertUser(&rec, kernel::kMbIconStop);
        }
        return kFailed;
    }
    // The list is read and locked for update.
    BodySnapshot before(*list);
    NBWcWinContents view(&Database());
    // The way out for failures after the check: the list in memory is put back as read, and the
    // lock taken by AddWhoCat is released.
    auto failLocked = [&](int line) -> CVError {
        before.Restore();
        list->Lock(eLockUpdate, 0);
        note(-1, line);
        return kFailed;
    };
    if (!before.Ok() || view.FillOutContents(1, type, nullptr, 0, 0) < 0) return failLocked(__LINE__);
    const short old = view.FindItemInSortOrder(type, index);
    if (old < 0) return failLocked(__LINE__);
    short at = 0;
    while (at < view.Count() && compareName(name, view.NameAt(at)) > 0) ++at;
    view.RemoveAt(old);
    // The place was counted with the old entry still in the order, so it moves down by one if that
    // entry stood before it. In A, C, E, renaming A to D gives at 2 and old 0. Once A is gone, D
    // belongs at 1, which makes C, D, E.
    if (old < at) --at;
    view.InsertAt(at, uint16_t(index));
    list->SetName(index, name);

    // A null description leaves the stored text alone, while an empty one replaces it. Only an
    // existing block is used, and trouble with it does not undo the renaming.
    if (description) {
        const int32_t block = list->DescBlock(NBWhoCatDescBuf::BlockOf(index));
        if (block > 0) {
            NBWhoCatDescBuf desc(Database());
            if (desc.Read(block, eLockUpdate) == 0) {
                desc.SetDescription(NBWhoCatDescBuf::SlotOf(index), description);
                if (desc.Write(block) != 0) desc.Lock(eLockUpdate, 0);
            }
        }
    }
    if (view.FillOutContents(0, type, nullptr, 0, 0) < 0) return failLocked(__LINE__);
    if (list->Write() != 0) return failLocked(__LINE__);
    return 0;
}

CVError CVWhoCatMgr::DeleteWhoCat(short index, const char* name, unsigned short type) {
    CVWhoCatList* list = wct::IsSingle(type) ? List(type) : nullptr;
    if (!list || !name || index < 0 || index >= short(list->Layout().capacity)) {
        note(cverr::kIllegalArgument, __LINE__);
        return kFailed;
    }
    if ((type & wct::kShared) && !UserCanAddModSharedCat(currentMember())) return kNoRights;
    // Names have groups as their companion and groups have names. Both lists are locked, since the
    // deleted item must also vanish from the rows of the other one.
    const unsigned short companionType = wct::Companion(type);
    const unsigned short pair = static_cast<unsigned short>(type | companionType);
    CVWhoCatList* companion = List(companionType);
    CVError rc = read_wc_data(pair, eLockUpdate);
    // No unlock is needed, because read_wc_data has already released what it had locked.
    if (rc) return rc;
    // No snapshot is kept here. Both lists are unlocked and read again from the store, which
    // discards the edits made in memory.
    auto failed = [&](int line) -> CVError {
        lock_wc_data(pair, eLockUpdate, 0);
        read_wc_data(pair, eLockNone);
        note(-1, line);
        return kFailed;
    };
    const stWhoCatLayout& l = list->Layout();
    NBWcWinContents view(&Database());
    if (view.FillOutContents(1, type, nullptr, 0, 0) < 0) return failed(__LINE__);
    const short pos = view.FindItemInSortOrder(type, index);
    if (pos < 0) return failed(__LINE__);
    char stored[kWcNameLen + 1];
    slotName(list->NameBytes(index), stored);
    // The caller's name must match the one stored in the slot. This stops a deletion by an
    // outdated index after the slot has been given to another item.
    if (Ansinicmp(stored, name, kWcNameLen) != 0) return failed(__LINE__);

    // 4. Out of the list and out of the member's normal search.
    list->SetName(index, "");
    view.RemoveAt(pos);
    WcSetBit(view.InUseCopy(), unsigned(index), false);
    // The bit is cleared so that a later item in the same slot is not selected by accident. Only
    // the user record in memory changes here.
    if (unsigned char* user = CurrentUserRecord())
        WcSetBit(user + (l.IsWho() ? wcuser::kNormalWho : wcuser::kNormalCat) + l.selWhoOffset, unsigned(index),
                 false);
    // 5. A member keeps its records.
    if (type == wct::kSWhoNames && sWhoNames.IsUser(index)) sWhoNames.ChangeIsUserStatus(0, index);
    // 6. The companion items no longer name it.
    unsigned char* row = list->Row(index);
    const unsigned companions = companion->Layout().capacity;
    for (unsigned g = 0; g < l.memberBits && g < companions; ++g)
        if (WcBit(row, g)) WcSetBit(companion->Row(short(g)), unsigned(index), false);
    std::memset(row, 0, l.RowBytes());
    // 7. Its description.
    if (const int32_t block = list->DescBlock(NBWhoCatDescBuf::BlockOf(index)); block > 0) {
        NBWhoCatDescBuf desc(Database());
        if (desc.Read(block, eLockUpdate) == 0) {
            desc.SetDescription(NBWhoCatDescBuf::SlotOf(index), "");
            if (desc.Write(block) != 0) desc.Lock(eLockUpdate, 0);
        }
    }
    // 8. Its entry set is emptied; the table keeps naming it for the slot.
    {
        SetTable table(Database(), *list);
        unsigned short got = 0;
        // The table may be shorter than the full size, so it must reach past the entry: index 3
        // needs (3 + 1) * 4 = 16 bytes. The read takes no lock, hence there is no Unlock. The
        // deletion goes on even if the set cannot be emptied.
        if (table.Read(eLockNone, &got) == 0 && got >= unsigned(index + 1) * 4u && table.buf[index] > 0)
            emptySet(EntrySets(), table.buf[index]);
    }
    // 9. Both lists.
    if (view.FillOutContents(0, type, nullptr, 0, 0) < 0) return failed(__LINE__);
    if (list->Write() != 0) return failed(__LINE__);
    if (companion->Write() != 0) return failed(__LINE__);
    return 0;
}

// ---------------------------------------------------------------------------
// Membership rows

CVError CVWhoCatMgr::GetNameGroupBits(unsigned short type, short index, st_generic_selected* out, int reread) {
    // Everything is zeroed first because only one part is filled below. It belongs to the other
    // side: a group's row selects names and a name's row selects groups, personal or shared like
    // the list itself.
    if (out) std::memset(out, 0, sizeof *out);
    CVWhoCatList* list = wct::IsSingle(type) ? List(type) : nullptr;
    if (!list || !out || index < 0 || index >= short(list->Layout().capacity)) return cverr::kIllegalArgument;
    if (!list->HasBody()) return cverr::kNoMemory;
    // Only the value 1 reads the list again; otherwise the answer comes from the body in memory,
    // which may be older than the store.
    if (reread == 1) {
        CVError rc = list->Read(eLockNone);
        if (rc) return rc;
    }
    const stWhoCatLayout& l = list->Layout();
    const bool personal = !l.IsShared();
    unsigned char* dest = (type & wct::kGroups) ? (personal ? out->pNames : out->sNames)
                                                : (personal ? out->pGroups : out->sGroups);
    std::memcpy(dest, list->Row(index), l.RowBytes());
    return 0;
}

CVError CVWhoCatMgr::SetNameGroupBits(unsigned short type, short index, const unsigned char* bits) {
    CVWhoCatList* list = wct::IsSingle(type) ? List(type) : nullptr;
    if (!list || !bits || index < 0 || index >= short(list->Layout().capacity)) return cverr::kIllegalArgument;
    const unsigned short companionType = wct::Companion(type);
    const unsigned short pair = static_cast<unsigned short>(type | companionType);
    CVWhoCatList* companion = List(companionType);
    // Both bodies are needed, since each membership is kept twice: in the item's row and in the
    // companion's row.
    if (!list->HasBody() || !companion->HasBody()) return cverr::kNoMemory;
    CVError rc = read_wc_data(pair, eLockUpdate);
    if (rc) return rc;
    const stWhoCatLayout& l = list->Layout();
    std::memcpy(list->Row(index), bits, l.RowBytes());
    const unsigned companions = companion->Layout().capacity;
    // Sets and clears alike, so bits replaces the old membership completely. If bits for item 2
    // has 5 and 7 set, companion rows 5 and 7 get bit 2 and the other rows lose it.
    for (unsigned g = 0; g < l.memberBits && g < companions; ++g)
        WcSetBit(companion->Row(short(g)), unsigned(index), WcBit(bits, g));
    rc = write_wc_data(pair);
    if (rc) {
        // One of the two lists may already be written. Both are unlocked and read back, so memory
        // shows what the store really holds.
        lock_wc_data(pair, eLockUpdate, 0);
        read_wc_data(pair, eLockNone);
    }
    return rc;
}

CVError CVWhoCatMgr::HasEntriesAssigned(int* out, unsigned short type, short index) {
    if (out) *out = 0;
    CVWhoCatList* list = wct::IsSingle(type) ? List(type) : nullptr;
    if (!list || !out || index < 0 || index >= short(list->Layout().capacity)) return cverr::kIllegalArgument;
    SetTable table(Database(), *list);
    unsigned short got = 0;
    CVError rc = table.Read(eLockNone, &got);
    if (rc) return rc;
    // A slot beyond the end of the table or without a set number has no entries, which is a valid
    // answer and not an error.
    if (got < unsigned(index + 1) * 4u || table.buf[index] <= 0) return 0;
    NBBitStrRecMgr* sets = EntrySets();
    NBEntrySet set(sets);
    if (!set.Constructed()) return cverr::kNoMemory;
    const int32_t record = table.buf[index];
    // The shared lock is held only while the set is looked at, and is released once the answer is
    // in *out.
    rc = set.Read(record, eLockShared);
    if (rc) return rc;
    *out = set.IsEmpty() ? 0 : 1;
    set.LockRec(record, eLockShared, 0);
    return 0;
}

// ---------------------------------------------------------------------------
// Rights to change the shared lists

bool CVWhoCatMgr::UserCanAddModSharedCat(short member) {
    if (member < 0 || member >= kWcMaxMembers) return false;
    // Member 0 and the creator have the right without an entry in the stored bits. For everyone
    // else a failed read counts as no right.
    if (member == 0 || member == CreatorMember()) return true;
    CatAddModRights rights(Database());
    if (rights.Read(eLockNone) != 0) return false;
    return WcBit(rights.Bits(), unsigned(member));
}

CVError CVWhoCatMgr::ReadModSharedCat(unsigned char* bits, eLockModes mode) {
    if (!bits) return cverr::kIllegalArgument;
    CatAddModRights rights(Database());
    CVError rc = rights.Read(mode);
    // The caller's buffer must hold kWcMemberBytes bytes, and it is left untouched if the read
    // fails.
    if (rc == 0) std::memcpy(bits, rights.Bits(), kWcMemberBytes);
    return rc;
}

CVError CVWhoCatMgr::WriteModSharedCat(const unsigned char* bits) {
    if (!bits) return cverr::kIllegalArgument;
    CatAddModRights rights(Database());
    // The whole bit field is replaced without reading the stored one, so bits must cover all
    // members and not just the changed ones.
    std::memcpy(rights.Bits(), bits, kWcMemberBytes);
    return rights.Write();
}

// ---------------------------------------------------------------------------
// Hidden categories

void CVWhoCatMgr::FlipHiddenCatBits(st_selected_cat* sel) {
    if (!sel) return;
    // Turns a selection into its complement among the slots in use. With 0x0F in use, 0x05 becomes
    // 0x0A, and a second flip returns 0x05. Bits of unused slots are dropped, so free slots never
    // appear as hidden. A list without a body gives zeros for its part.
    auto flip = [](unsigned char* part, unsigned size, CVWhoCatList& list) {
        const unsigned bytes = std::min<unsigned>(list.Layout().inUseBytes, size);
        const unsigned char* inUse = list.HasBody() ? list.InUseBits() : nullptr;
        for (unsigned i = 0; i < bytes; ++i)
            part[i] = static_cast<unsigned char>(~part[i] & (inUse ? inUse[i] : 0));
    };
    flip(sel->pNames, sizeof sel->pNames, pCatNames);
    flip(sel->pGroups, sizeof sel->pGroups, pCatGroups);
    flip(sel->sNames, sizeof sel->sNames, sCatNames);
    flip(sel->sGroups, sizeof sel->sGroups, sCatGroups);
}

void CVWhoCatMgr::GetFlippedHiddenCatBits(st_selected_cat* out) {
    if (!out) return;
    const unsigned char* user = CurrentUserRecord();
    // The user record stores the visible categories, and the flip below makes them the hidden
    // ones. Without a user the zeros turn into all items in use.
    if (user)
        std::memcpy(out, user + wcuser::kNormalCat, sizeof *out);
    else
        std::memset(out, 0, sizeof *out);
    FlipHiddenCatBits(out);
}

void CVWhoCatMgr::SetFlippedHiddenCatBits(st_selected_cat* hidden) {
    if (!hidden) return;
    // Works in the caller's buffer, so after the call hidden holds the visible categories. The
    // result goes into the user record in memory and is not written to the store here.
    FlipHiddenCatBits(hidden);
    if (unsigned char* user = CurrentUserRecord()) std::memcpy(user + wcuser::kNormalCat, hidden, sizeof *hidden);
}

// ---------------------------------------------------------------------------
// Delete protection

CVError CVWhoCatMgr::protectionForAssign(int32_t token, int on) {
    // Assigning takes a shared lock, so several assignments can run side by side while a deletion,
    // which wants the exclusive lock, is kept out.
    return Database().GetRecordMgr().LockRec(token, eLockShared, on);
}

CVError CVWhoCatMgr::protectionForDelete(int32_t token, int on) {
    NBRecordMgr& store = Database().GetRecordMgr();
    if (!on) {
        // Released in the reverse order of taking. The second unlock is tried even if the first
        // fails, and the first error is the one returned.
        CVError rc = store.LockRec(token, eLockExclusive, 0);
        CVError rc2 = store.LockRec(token, eLockUpdate, 0);
        return rc ? rc : rc2;
    }
    NBFixedLenFileMgr& gfl = store.SlotFile();
    // The mode belongs to the file manager and not to this one lock, so it is cleared again below
    // whether the locks were granted or not.
    gfl.SetLockMode(CVFile::kLockRetry | CVFile::kLockNoWait);
    CVError rc = store.LockRec(token, eLockUpdate, 1);
    if (rc == 0) {
        rc = store.LockRec(token, eLockExclusive, 1);
        // Both locks or neither: when the exclusive one is refused, the update lock is given back,
        // and the caller has nothing to stop.
        if (rc) store.LockRec(token, eLockUpdate, 0);
    }
    gfl.ClearLockMode();
    return rc;
}

// This and the following methods only choose the token and the direction. A successful start must
// be followed by the stop for the same token and the same purpose, as assigning and deleting take
// different locks.
CVError CVWhoCatMgr::StartCatDeleteProtectionForAssig() {
    return protectionForAssign(NBRecordMgr::kTokenCategoryDelete, 1);
}
CVError CVWhoCatMgr::StopCatDeleteProtectionForAssign() {
    return protectionForAssign(NBRecordMgr::kTokenCategoryDelete, 0);
}
CVError CVWhoCatMgr::StartCatDeleteProtectionForDelet() {
    return protectionForDelete(NBRecordMgr::kTokenCategoryDelete, 1);
}
CVError CVWhoCatMgr::StopCatDeleteProtectionForDeleti() {
    return protectionForDelete(NBRecordMgr::kTokenCategoryDelete, 0);
}
CVError CVWhoCatMgr::StartWhoDeleteProtectionForAssig() {
    return protectionForAssign(NBRecordMgr::kTokenWhoDelete, 1);
}
CVError CVWhoCatMgr::StopWhoDeleteProtectionForAssign() {
    return protectionForAssign(NBRecordMgr::kTokenWhoDelete, 0);
}
CVError CVWhoCatMgr::StartWhoDeleteProtectionForDelet() {
    return protectionForDelete(NBRecordMgr::kTokenWhoDelete, 1);
}
CVError CVWhoCatMgr::StopWhoDeleteProtectionForDeleti() {
    return protectionForDelete(NBRecordMgr::kTokenWhoDelete, 0);
}

// ---------------------------------------------------------------------------
// Other members' user records

CVError CVWhoCatMgr::findMember(const unsigned char* name, int32_t* record) {
    *record = 0;
    // An empty or unknown name returns 0 with *record at 0, so callers must look at the record as
    // well as the result. Setters turn this into kNotFound; getters return 0 and leave the output
    // untouched.
    if (!name || !name[0]) return 0;
    // A list object of its own is read, so the manager's sWhoNames, which may hold edits in
    // progress, is not overwritten.
    std::unique_ptr<NBSWhoNames> names(new (std::nothrow) NBSWhoNames(Database()));
    if (!names || !names->HasBody()) return cverr::kNoMemory;
    CVError rc = names->Read(eLockNone);
    if (rc) return rc;
    for (short n = 0; n < kWcMaxMembers; ++n) {
        // Shared who names that are not members are passed over, even if the name matches.
        if (!names->IsUser(n)) continue;
        if (compareName(reinterpret_cast<const char*>(name), names->NameBytes(n)) == 0) {
            *record = names->UserRecord(n);
            return 0;
        }
    }
    return 0;
}

// A field of the current user's record follows a change that was written to
// that very record through another object.
static void mirrorIntoCurrent(CVWhoCatLists& lists, int32_t record, unsigned offset, unsigned bytes,
                              const unsigned char* from) {
    // Without this, the current user's record in memory would keep the old value, and its next
    // write would put that value back. It acts only if the record number stored in the current
    // record is the one just changed.
    unsigned char* user = lists.CurrentUserRecord();
    if (user && record > 0 && int32_t(nble::U32(user + wcuser::kOwnRecord)) == record)
        std::memcpy(user + offset, from, bytes);
}

CVError CVWhoCatMgr::AddPassword(const unsigned char* name, const unsigned char* password) {
    int32_t record = 0;
    CVError rc = findMember(name, &record);
    if (rc) return rc;
    if (record <= 0) return cverr::kNotFound;
    NBDbUserInfo other(Database());
    rc = other.Read(record, eLockUpdate, 1);
    if (rc) return rc;
    other.SetPassword(password);
    rc = other.Write();
    if (rc) {
        other.Lock(eLockUpdate, 0);
        return rc;
    }
    // Done only after the write succeeded, so memory does not run ahead of the store.
    mirrorIntoCurrent(*this, record, NBDbUserInfo::kOffPassword, NBDbUserInfo::kPasswordField,
                      other.PasswordField());
    return 0;
}

CVError CVWhoCatMgr::GetPassword(const unsigned char* name, unsigned char* password) {
    int32_t record = 0;
    CVError rc = findMember(name, &record);
    if (rc || record <= 0) return rc;
    NBDbUserInfo other(Database());
    rc = other.Read(record, eLockNone, 1);
    if (rc) return rc;
    // Copies the whole field as it is held in the record, so the buffer needs
    // NBDbUserInfo::kPasswordField bytes. A null buffer is allowed.
    if (password) std::memcpy(password, other.PasswordField(), NBDbUserInfo::kPasswordField);
    return 0;
}

CVError CVWhoCatMgr::lookupExternal(int32_t record, unsigned char* out) {
    NBDbUserInfo other(Database());
    CVError rc = other.Read(record, eLockNone, 1);
    if (rc) return rc;
    // The buffer must hold NBDbUserInfo::kMailNameField bytes. With a null out the call only tells
    // whether the record can be read.
    if (out) other.GetExternalMailName(reinterpret_cast<char*>(out), NBDbUserInfo::kMailNameField);
    return 0;
}

CVError CVWhoCatMgr::GetExternalMailName(const unsigned char* name, unsigned char* out) {
    int32_t record = 0;
    CVError rc = findMember(name, &record);
    if (rc || record <= 0) return rc;
    return lookupExternal(record, out);
}

CVError CVWhoCatMgr::GetExternalMailName(short member, unsigned char* out) {
    if (member < 0 || member >= kWcMaxMembers) return cverr::kIllegalArgument;
    std::unique_ptr<NBSWhoNames> names(new (std::nothrow) NBSWhoNames(Database()));
    if (!names || !names->HasBody()) return cverr::kNoMemory;
    CVError rc = names->Read(eLockNone);
    if (rc) return rc;
    // Goes by the slot number alone, without the IsUser test that findMember makes. A slot without
    // a user record returns 0 and leaves out unchanged.
    const int32_t record = names->UserRecord(member);
    if (record <= 0) return 0;
    return lookupExternal(record, out);
}

CVError CVWhoCatMgr::SetExternalMailName(const unsigned char* name, const unsigned char* mailName) {
    int32_t record = 0;
    CVError rc = findMember(name, &record);
    if (rc) return rc;
    if (record <= 0) return cverr::kNotFound;
    NBDbUserInfo other(Database());
    rc = other.Read(record, eLockUpdate, 1);
    if (rc) return rc;
    other.SetExternalMailName(reinterpret_cast<const char*>(mailName));
    rc = other.Write();
    if (rc) {
        other.Lock(eLockUpdate, 0);
        return rc;
    }
    // The field is taken from the changed record and not from mailName, so the current record gets
    // the same bytes that were stored.
    mirrorIntoCurrent(*this, record, NBDbUserInfo::kOffMailName, NBDbUserInfo::kMailNameField,
                      other.Body() + NBDbUserInfo::kOffMailName);
    return 0;
}
