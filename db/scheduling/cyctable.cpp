#include "db/scheduling/cyctable.h"

#include <cstring>
#include <new>
#include <vector>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/lebytes.h"
#include "db/storage/recmgr.h"

namespace {

constexpr const char* kSource = "cyctable";
constexpr int kLineIntegrity = 2045;
constexpr unsigned kKeyBytes = 14;

} // namespace

// ---- header ----

void stCycHeader::Encode(unsigned char out[kSize]) const {
    nble::Put32(out, counter);
    nble::Put16(out + 4, count);
    nble::Put16(out + 6, usedLength);
    nble::Put32(out + 8, reserved);
}

stCycHeader stCycHeader::Decode(const unsigned char in[kSize]) {
    stCycHeader h;
    h.counter = nble::U32(in);
    h.count = nble::U16(in + 4);
    h.usedLength = nble::U16(in + 6);
    h.reserved = nble::U32(in + 8);
    return h;
}

// ---- the plain table ----

CVLookupCycTable::CVLookupCycTable() : buffer_(new (std::nothrow) unsigned char[kBufferBytes]()) {
    if (buffer_) {
        slots_ = reinterpret_cast<diskInfo*>(buffer_.get() + stCycHeader::kSize);
        setHeader(stCycHeader());
    }
}

CVLookupCycTable::~CVLookupCycTable() = default;

stCycHeader CVLookupCycTable::Header() const {
    return buffer_ ? stCycHeader::Decode(buffer_.get()) : stCycHeader();
}

void CVLookupCycTable::setHeader(const stCycHeader& h) {
    if (buffer_) h.Encode(buffer_.get());
}

unsigned CVLookupCycTable::SlotCount() const {
    return (Header().usedLength - stCycHeader::kSize) / diskInfo::kSize;
}

bool CVLookupCycTable::isImage(const unsigned char* image, unsigned length) {
    if (!image || length < stCycHeader::kSize) return false;
    const unsigned used = stCycHeader::Decode(image).usedLength;
    return used >= stCycHeader::kSize && used <= length && used <= kMaxUsedLength &&
           (used - stCycHeader::kSize) % diskInfo::kSize == 0;
}

CVError CVLookupCycTable::GetCycInfo(CVCycInfoBase* info, unsigned short slot) const {
    if (!info || !buffer_ || slot >= SlotCount()) return cverr::kIllegalArgument;
    info->CopyDiskInfo(Slot(slot), 0);
    return 0;
}

CVError CVLookupCycTable::SetTableForRebuild(const unsigned char* image, unsigned length) {
    if (!buffer_) return cverr::kNoMemory;
    if (!isImage(image, length)) return cverr::kIllegalArgument;
    std::memcpy(buffer_.get(), image, stCycHeader::Decode(image).usedLength);
    return 0;
}

// ---- the database's table ----

NBCycTable::NBCycTable(NBRecordMgr& store, NBDatabase* db) : db_(db), bounds_(store, db), store_(store) {
    for (uint16_t& s : sort_) s = kNoSlot;
}

NBCycTable::~NBCycTable() = default;

void NBCycTable::report(CVError code, int line) const {
    CVDBReport(db_ ? db_->GetErrorMgr() : nullptr, code, kSource, line);
}

void NBCycTable::releaseUpdate() {
    if (store_.HowLockedRec(kRecNo) >= 2) store_.LockRec(kRecNo, eLockUpdate, 0);
}

CVError NBCycTable::Create() {
    if (!buffer_) return cverr::kNoMemory;
    setHeader(stCycHeader());
    initializeSortTable();
    stale_ = false;
    CVError rc = store_.LockRec(kRecNo, eLockUpdate, 1);
    if (!rc) rc = Write();
    if (!rc) rc = bounds_.Create();
    return rc;
}

CVError NBCycTable::Load() {
    // The bounds index is held first: while it is, no change can take out
    // an item that the table read next names.
    CVError rc = bounds_.Read(eLockShared);
    if (rc) {
        report(rc, __LINE__);
        return rc;
    }
    rc = Read(eLockNone, 1);
    if (rc) {
        bounds_.Unlock(eLockShared);
        return rc;
    }
    rc = bounds_.CheckPages();
    // A slot that names an item names one that is there (a slot without
    // one is refused when its entry is read).
    for (unsigned i = 0; i < SlotCount() && !rc; ++i)
        if (!Slot(i)->IsFree() && Slot(i)->HasBoundsItem()) rc = bounds_.GetBounds(Slot(i), nullptr, nullptr);
    bounds_.Unlock(eLockShared);
    if (rc) {
        stale_ = true;
        report(rc, __LINE__);
    }
    return rc;
}

CVError NBCycTable::GetSlotBounds(short slot, un_date_time* lower, un_date_time* upper) {
    bool outer = false;
    CVError rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Another workstation may have changed the table since it was read.
        if ((rc = Read(eLockNone, 0)) != 0) {
            // Shown by the read.
            if (outer) bounds_.Unlock(eLockShared);
            return rc;
        }
        if (slot < 0 || unsigned(slot) >= SlotCount()) {
            rc = cverr::kDamaged208;
            break;
        }
        if (Slot(unsigned(slot))->IsFree()) {
            rc = cverr::kNotFound;
            break;
        }
        rc = bounds_.GetBounds(Slot(unsigned(slot)), lower, upper);
        if (!rc || outer) break;
        // The item may have moved between the two reads: once more, the
        // bounds index held before the table is read, so that both are of
        // one moment.
        if ((rc = bounds_.Read(eLockShared)) != 0) break;
        outer = true;
    }
    if (outer) bounds_.Unlock(eLockShared);
    if (rc && rc != cverr::kNotFound) report(rc, __LINE__);
    return rc;
}

CVError NBCycTable::readBody(eLockModes keep, int line) {
    ++bodyReads_;
    unsigned short got = 0;
    CVError rc = store_.ReadRec(kRecNo, buffer_.get(), 0, 0, keep, &got, kBufferBytes);
    if (rc) {
        stale_ = true;
        report(rc, line);
        return rc;
    }
    // The table always has its header: a record without a body (its slot
    // zeroed, say) is as damaged as one that is not whole slots.
    if (got == 0 || !isImage(buffer_.get(), got) || stCycHeader::Decode(buffer_.get()).usedLength != got) {
        setHeader(stCycHeader());
        initializeSortTable();
        stale_ = true;
        report(cverr::kDamaged208, line);
        return cverr::kDamaged208;
    }
    initializeSortTable();
    stale_ = false;
    return 0;
}

CVError NBCycTable::Read(eLockModes mode, int force) {
    if (!buffer_) return cverr::kNoMemory;
    if (mode < eLockNone || mode > eLockUpdate) return cverr::kIllegalArgument;
    if (force || stale_) {
        CVError rc = readBody(mode, kLineForcedRead);
        if (rc && mode != eLockNone && store_.HowLockedRec(kRecNo) >= mode) store_.LockRec(kRecNo, mode, 0);
        return rc;
    }
    unsigned char head[stCycHeader::kSize] = {};
    unsigned short got = 0;
    CVError rc = store_.ReadRec(kRecNo, head, 0, stCycHeader::kSize, mode, &got, sizeof head);
    if (rc) {
        report(rc, kLineHeaderRead);
        return rc;
    }
    const uint32_t counter = got ? stCycHeader::Decode(head).counter : 0;
    if (counter == Header().counter) return 0;
    // The lock asked for is held now: the body is read under it.
    rc = readBody(mode == eLockUpdate ? eLockUpdate : eLockNone, kLineHeaderRead);
    if (rc && mode != eLockNone) store_.LockRec(kRecNo, mode, 0);
    return rc;
}

CVError NBCycTable::ReadIfChanged() {
    if (!buffer_) return cverr::kNoMemory;
    if (!stale_) {
        unsigned char head[stCycHeader::kSize] = {};
        unsigned short got = 0;
        // The counter moves with every change of the stored table, and
        // another workstation's change is in the file once it is done: the
        // counter in memory found there means the table in memory is the
        // stored one (a write going on meanwhile shows the new counter, or
        // the old one as before the write). Anything else is read again
        // under the record's lock.
        if (store_.LookRec(kRecNo, head, 0, sizeof head, &got, sizeof head) == 0 && got == sizeof head &&
            stCycHeader::Decode(head).counter == Header().counter)
            return 0;
    }
    return Read(eLockNone, 0);
}

NBCycTable::eStored NBCycTable::storedAfterFailure() const {
    unsigned char head[stCycHeader::kSize];
    unsigned short got = 0;
    if (store_.ReadRec(kRecNo, head, 0, sizeof head, eLockNone, &got, sizeof head) || got != sizeof head)
        return eStored::kUnknown;
    return stCycHeader::Decode(head).counter == Header().counter ? eStored::kNew : eStored::kOld;
}

CVError NBCycTable::writeTable(eLockModes keep) {
    if (!buffer_) return cverr::kNoMemory;
    unsigned short written = 0;
    CVError rc = store_.WriteRec(kRecNo, buffer_.get(), 0, Header().usedLength, 1, keep, &written);
    lastStored_ = eStored::kNew;
    if (rc) {
        stale_ = true;
        lastStored_ = store_.HowLockedRec(kRecNo) >= 2 ? storedAfterFailure() : eStored::kUnknown;
        if (keep != eLockUpdate) releaseUpdate();
    }
    return rc;
}

CVError NBCycTable::Write() { return writeTable(eLockNone); }

// ---- slots ----

int NBCycTable::findSortPosition(unsigned slot) const {
    const unsigned count = Header().count;
    for (unsigned p = 0; p < count && p <= kMaxSlots; ++p)
        if (sort_[p] == slot) return int(p);
    return -1;
}

CVError NBCycTable::AddCycInfo(NBCycInfo* info, short* slotOut, eCalWeekStart ws, short qs, int keepSort) {
    ++sortReorders_;
    if (slotOut) *slotOut = -1;
    if (!info) return cverr::kIllegalArgument;
    CVError rc = Read(eLockUpdate, 0);
    if (rc) return rc;
    stCycHeader h = Header();
    const unsigned slots = SlotCount();
    unsigned slot = slots;
    for (unsigned i = 0; i < slots; ++i)
        if (Slot(i)->IsFree()) {
            slot = i;
            break;
        }
    if (slot == slots) {
        if (h.usedLength + diskInfo::kSize > kMaxUsedLength) {
            releaseUpdate();
            CVDBErrorInfo().Set(cverr::kWrongState, kSource, __LINE__);
            return cverr::kWrongState;
        }
        h.usedLength = static_cast<uint16_t>(h.usedLength + diskInfo::kSize);
    }
    const stCycHeader before = Header();
    const diskInfo old = slot < slots ? *Slot(slot) : diskInfo();
    std::memcpy(Slot(slot)->bytes, info->Info()->bytes, diskInfo::kSize);
    Slot(slot)->ClearBoundsLocation();
    if (!keepSort) sort_[h.count++] = static_cast<uint16_t>(slot);
    setHeader(h);

    auto undo = [&](CVError code) {
        *Slot(slot) = old;
        if (!keepSort) sort_[before.count] = kNoSlot;
        setHeader(before);
        releaseUpdate();
        return code;
    };
    rc = bounds_.CreateEntry(Slot(slot), ws, qs);
    if (rc) return undo(rc);
    info->CopyDiskInfo(Slot(slot), 0);
    info->CalcDate(0, ws, qs);
    if (!keepSort) Reposition(static_cast<short>(h.count - 1), 1);
    h = Header();
    ++h.counter;
    setHeader(h);
    if (!keepSort && integrityCheck()) {
        diskInfo gone = *Slot(slot);
        stale_ = true;
        releaseUpdate();
        bounds_.DeleteEntry(&gone);
        return cverr::kWrongState;
    }
    if (slotOut) *slotOut = static_cast<short>(slot);
    rc = writeTable(eLockUpdate);
    if (rc) {
        diskInfo gone = *Slot(slot);
        if (lastStored_ == eStored::kNew) {
            // The table reached the file all the same: the slot is taken out
            // of it first, then its item.
            Slot(slot)->SetRecordNumber(diskInfo::kFreeRecord);
            Slot(slot)->ClearBoundsLocation();
            if (!keepSort) {
                const int p = findSortPosition(slot);
                if (p >= 0) std::memmove(sort_ + p, sort_ + p + 1, (h.count - 1 - p) * sizeof sort_[0]);
                sort_[--h.count] = kNoSlot;
            }
            ++h.counter;
            setHeader(h);
            if (writeTable(eLockUpdate) == 0) bounds_.DeleteEntry(&gone);
        } else if (lastStored_ == eStored::kOld) {
            // The table does not hold the slot: its bounds item goes again.
            bounds_.DeleteEntry(&gone);
        }
        stale_ = true;
        releaseUpdate();
        if (slotOut) *slotOut = -1;
        return rc;
    }
    releaseUpdate();
    return 0;
}

CVError NBCycTable::ChangeCycInfo(short slot, NBCycInfo* info, eCalWeekStart ws, short qs) {
    return changeSlot(slot, info, true, ws, qs);
}

CVError NBCycTable::RestoreCycInfo(short slot, const diskInfo& before) {
    NBCycInfo info(this);
    diskInfo copy = before;
    info.CopyDiskInfo(&copy, 0);
    return changeSlot(slot, &info, false, eWeekStartSunday, 0);
}

CVError NBCycTable::changeSlot(short slot, NBCycInfo* info, bool recalc, eCalWeekStart ws, short qs) {
    ++sortReorders_;
    if (!info) return cverr::kIllegalArgument;
    CVError rc = Read(eLockUpdate, 0);
    if (rc) return rc;
    const int p = slot >= 0 && unsigned(slot) < SlotCount() && !Slot(slot)->IsFree() ? findSortPosition(slot) : -1;
    if (p < 0) {
        releaseUpdate();
        return cverr::kIllegalArgument;
    }
    info->CopyRuleKeepingBounds(Slot(slot), 1);
    stCycHeader h = Header();
    std::memmove(sort_ + p, sort_ + p + 1, (h.count - 1 - p) * sizeof sort_[0]);
    sort_[h.count - 1] = static_cast<uint16_t>(slot);
    sort_[h.count] = kNoSlot;
    if (recalc) {
        NBCycInfo work(this);
        work.UseSlot(Slot(slot));
        work.CalcDate(0, ws, qs);
    }
    Reposition(static_cast<short>(h.count - 1), 1);
    ++h.counter;
    setHeader(h);
    if (integrityCheck()) {
        stale_ = true;
        releaseUpdate();
        return cverr::kWrongState;
    }
    return Write();
}

int32_t NBCycTable::DeleteCycInfo(short slot, int keepSort) {
    ++sortReorders_;
    CVError rc = Read(eLockUpdate, 0);
    if (rc) return rc;
    if (slot < 0 || unsigned(slot) >= SlotCount()) {
        releaseUpdate();
        return cverr::kIllegalArgument;
    }
    stCycHeader h = Header();
    const int p = keepSort ? -1 : findSortPosition(slot);
    if (!keepSort && (p < 0 || sort_[p] == kNoSlot)) {
        releaseUpdate();
        return -1;
    }
    const diskInfo gone = *Slot(slot);
    Slot(slot)->SetRecordNumber(diskInfo::kFreeRecord);
    Slot(slot)->ClearBoundsLocation();
    if (!keepSort) {
        std::memmove(sort_ + p, sort_ + p + 1, (h.count - 1 - p) * sizeof sort_[0]);
        sort_[--h.count] = kNoSlot;
    }
    ++h.counter;
    setHeader(h);
    if (!keepSort && integrityCheck()) {
        stale_ = true;
        releaseUpdate();
        return cverr::kWrongState;
    }
    // The table first: a workstation that dies now leaves an item that no
    // slot names, never a slot that names a lost item. Record 13 stays
    // locked until the item is gone.
    rc = writeTable(eLockUpdate);
    // The item goes once the stored table no longer names it.
    if (!rc || lastStored_ == eStored::kNew) {
        diskInfo item = gone;
        if (CVError b = bounds_.DeleteEntry(&item))
            CVDBErrorInfo().Set(b, kSource, __LINE__);
        else if (!rc && gone.HasBoundsItem())
            adjustForChangedBnds(gone.BoundsPage());
    }
    releaseUpdate();
    return rc;
}

void NBCycTable::adjustForChangedBnds(uint8_t page) {
    // The page's last item moves into the place the deleted one left, so
    // that the page keeps the room of its items. Each move is stored in
    // three steps, every one of which leaves a readable index: the copy,
    // then the table naming it, then the old place taken out. Dead items
    // that an older version left are taken out the same way, a few at a
    // time.
    for (int round = 0; round < kCompactionRounds; ++round) {
        int16_t from = -1, to = -1;
        if (bounds_.MoveLastItem(page, &from, &to)) return;
        diskInfo* moved = nullptr;
        for (unsigned i = 0; i < SlotCount() && !moved; ++i)
            if (!Slot(i)->IsFree() && Slot(i)->BoundsPage() == page && Slot(i)->BoundsOffset() == from)
                moved = Slot(i);
        if (!moved) {
            // The last item belongs to no entry (a workstation died while
            // making or taking out one): the copy goes again and the page
            // stays as it was.
            bounds_.DropItemCopy(page, to);
            return;
        }
        moved->SetBoundsLocation(page, to);
        stCycHeader h = Header();
        ++h.counter;
        setHeader(h);
        const CVError rc = writeTable(eLockUpdate);
        if (rc == 0 || lastStored_ == eStored::kNew) {
            if (CVError b = bounds_.DropItemCopy(page, from)) CVDBErrorInfo().Set(b, kSource, __LINE__);
        } else if (lastStored_ == eStored::kOld) {
            moved->SetBoundsLocation(page, from);
            bounds_.DropItemCopy(page, to);
        } else {
            bounds_.Unlock(eLockUpdate);
        }
        if (rc) return;
    }
}

CVError NBCycTable::GetCycInfoBySort(NBCycInfo* info, unsigned short position) {
    if (!info || position >= Header().count || position > kMaxSlots || sort_[position] >= SlotCount())
        return cverr::kIllegalArgument;
    info->CopyDiskInfo(Slot(sort_[position]), 0);
    return 0;
}

CVError NBCycTable::setCycInfo(NBCycInfo* info, unsigned short slot) {
    if (!info || slot >= SlotCount()) return cverr::kDamaged210;
    info->CopyRuleKeepingBounds(Slot(slot), 1);
    return 0;
}

unsigned short NBCycTable::FindCycIndex(const NBCycInfo* info) const {
    const unsigned short count = Header().count;
    if (!info || !buffer_) return count;
    const unsigned char* at = info->Info()->bytes;
    const unsigned char* first = Slot(0)->bytes;
    if (at < first || at >= first + SlotCount() * diskInfo::kSize) return count;
    const unsigned slot = unsigned(at - first) / diskInfo::kSize;
    const int p = findSortPosition(slot);
    return p < 0 ? count : static_cast<unsigned short>(p);
}

// ---- bounds through the table ----

CVError NBCycTable::afterBounds(CVError rc) {
    if (rc) {
        releaseUpdate();
        return rc;
    }
    if (!bounds_.HasMoves()) {
        releaseUpdate();
        return 0;
    }
    return storeMoves();
}

CVError NBCycTable::storeMoves() {
    // Slots name new bounds items: every workstation must read the table
    // again, and the old items go once it is stored.
    stCycHeader h = Header();
    ++h.counter;
    setHeader(h);
    // Record 13 stays held until the pages left are packed again.
    const CVError rc = writeTable(eLockUpdate);
    if (rc && lastStored_ == eStored::kUnknown) {
        // Which items the stored table names cannot be told: both stay.
        bounds_.ForgetMoves();
        releaseUpdate();
        return rc;
    }
    const std::vector<uint8_t> left = bounds_.MovedFromPages();
    if (CVError f = bounds_.FinishMoves(rc == 0 || lastStored_ == eStored::kNew))
        CVDBErrorInfo().Set(f, kSource, __LINE__);
    else if (rc == 0)
        for (uint8_t page : left) adjustForChangedBnds(page);
    releaseUpdate();
    return rc;
}

CVError NBCycTable::AddHole(short slot, const un_date_time* date, int* noneLeft, eCalWeekStart ws, short qs) {
    if (noneLeft) *noneLeft = 0;
    CVError rc = Read(eLockUpdate, 0);
    if (rc) return rc;
    if (slot < 0 || unsigned(slot) >= SlotCount() || Slot(slot)->IsFree()) {
        releaseUpdate();
        return cverr::kIllegalArgument;
    }
    rc = bounds_.AddHole(Slot(slot), date, noneLeft, ws, qs);
    if (rc || (noneLeft && *noneLeft)) return afterBounds(rc);
    // The hole may have taken the series' current occurrence: the next one
    // is stored with the table, so that every workstation (and the next to
    // open) reads the same start.
    const un_date_time was = Slot(slot)->Occurrence();
    NBCycInfo current(this);
    current.UseSlot(Slot(slot));
    current.CalcDate(0, ws, qs);
    if (Slot(slot)->Occurrence().value == was.value) return afterBounds(0);
    const int p = findSortPosition(unsigned(slot));
    if (p >= 0) Reposition(static_cast<short>(p), 0);
    if (bounds_.HasMoves()) return storeMoves();
    stCycHeader h = Header();
    ++h.counter;
    setHeader(h);
    return Write();
}

CVError NBCycTable::TranslateHole(unsigned short slot, const NBCycBnds* hole) {
    CVError rc = Read(eLockUpdate, 0);
    if (rc) return rc;
    if (slot >= SlotCount() || Slot(slot)->IsFree()) {
        releaseUpdate();
        return cverr::kDamaged210;
    }
    return afterBounds(bounds_.TranslateHole(Slot(slot), hole));
}

CVError NBCycTable::ImportBounds(unsigned short slot, const unsigned char* buffer, short length) {
    CVError rc = Read(eLockUpdate, 0);
    if (rc) return rc;
    if (slot >= SlotCount() || Slot(slot)->IsFree()) {
        releaseUpdate();
        return cverr::kIllegalArgument;
    }
    return afterBounds(bounds_.ImportBounds(Slot(slot), buffer, length));
}

std::unique_ptr<unsigned char[]> NBCycTable::GetBndsForXport(short slot, short* countOut) {
    if (countOut) *countOut = 0;
    if (slot < 0 || unsigned(slot) >= SlotCount()) return nullptr;
    short length = 0;
    std::unique_ptr<unsigned char[]> out = bounds_.GetBndsForXport(Slot(slot), &length);
    if (!out) return out;
    for (short at = 0; at + 4 <= length; at += 4)
        nble::Put32(out.get() + at, nble::U32(out.get() + at) & ~0x7FFu);
    if (countOut) *countOut = static_cast<short>(length / 4);
    return out;
}

short NBCycTable::IsValidOccurrenceDate(unsigned short slot, const un_date_time* date, eCalWeekStart ws,
                                        short qs) {
    if (!date || slot >= SlotCount()) return 0;
    NBCycInfo copy(this);
    copy.CopyDiskInfo(Slot(slot), 0);
    copy.SetDateKeepTime(date);
    return bounds_.IsDateValid(copy, ws, qs) == 0 ? 1 : 0;
}

CVError NBCycTable::ChangeQuarterStart(eCalWeekStart ws, short qs) {
    CVError rc = Read(eLockUpdate, 0);
    if (rc) return rc;
    bool changed = false;
    const unsigned count = Header().count;
    for (unsigned p = 0; p < count && !rc; ++p) {
        if (sort_[p] >= SlotCount()) {
            rc = cverr::kDamaged208;
            break;
        }
        diskInfo* slot = Slot(sort_[p]);
        if (slot->IsFree() || slot->RuleKind() != 3) continue;
        rc = bounds_.RecreateEntry(slot, ws, qs);
        changed = changed || !rc;
    }
    if (rc) {
        // Nothing is stored: the new items go again, and the table is read
        // again before its next use.
        bounds_.FinishMoves(false);
        stale_ = true;
        releaseUpdate();
        return rc;
    }
    if (!changed) {
        releaseUpdate();
        return 0;
    }
    return storeMoves();
}

CVError NBCycTable::Repair(CVTaskFeedbackProtocol* feedback, eCalWeekStart ws, short qs) {
    CVError rc = Read(eLockUpdate, 0);
    if (rc) return rc;
    rc = bounds_.Repair(feedback, ws, qs, Slot(0), SlotCount(), entries_);
    if (rc && bounds_.LastStored() != NBCycBndsIndex::eStored::kNew) {
        releaseUpdate();
        return rc;
    }
    stCycHeader h = Header();
    ++h.counter;
    setHeader(h);
    const CVError w = Write();
    return rc ? rc : w;
}

short NBCycTable::integrityCheck() {
    const stCycHeader h = Header();
    const unsigned slots = SlotCount();
    for (unsigned p = 0; p < h.count; ++p)
        if (p > kMaxSlots || sort_[p] >= slots) {
            CVDBErrorInfo().Set(cverr::kWrongState, kSource, kLineIntegrity);
            return kIntegrityFailed;
        }
    return 0;
}

// ---- order ----

void NBCycTable::sortKey(const diskInfo* d, unsigned char key[kKeyBytes]) const {
    const unsigned char* b = d->bytes;
    // Most significant byte first: occurrence, type and priority, length,
    // notice code, record number.
    key[0] = b[3];
    key[1] = b[2];
    key[2] = b[1];
    key[3] = b[0];
    const unsigned type = b[5] & 7;
    const unsigned priority = b[4];
    if (!priorityDescending_) {
        key[4] = static_cast<unsigned char>(type);
        key[5] = static_cast<unsigned char>(priority);
    } else {
        // As the date-and-advance-notice index orders priorities: higher
        // numbers first, a task without priority just after entries that are
        // not tasks.
        const unsigned p = (type == 1 && priority == 255) ? 254 : priority;
        key[4] = static_cast<unsigned char>(255 - p);
        key[5] = static_cast<unsigned char>(type);
    }
    key[6] = type == 0 ? b[13] : 255;
    key[7] = type == 0 ? b[12] : 255;
    // The notice code of occurrence keys, -(notice + 2): a longer notice first.
    const uint16_t notice = static_cast<uint16_t>(-(int(static_cast<int16_t>(b[16] | (b[17] << 8))) + 2));
    key[8] = static_cast<unsigned char>(notice >> 8);
    key[9] = static_cast<unsigned char>(notice);
    key[10] = b[11];
    key[11] = b[10];
    key[12] = b[9];
    key[13] = b[8];
}

short NBCycTable::compareCycs(const diskInfo* a, const diskInfo* b) const {
    unsigned char ka[kKeyBytes], kb[kKeyBytes];
    sortKey(a, ka);
    sortKey(b, kb);
    const int c = std::memcmp(ka, kb, kKeyBytes);
    return static_cast<short>(c < 0 ? -1 : c > 0 ? 1 : 0);
}

void NBCycTable::Sort() {
    ++sortReorders_;
    const unsigned n = Header().count;
    if (n < 2 || n > kMaxSlots) return;
    std::unique_ptr<unsigned char[]> keys(new (std::nothrow) unsigned char[size_t(n) * kKeyBytes]);
    std::unique_ptr<uint16_t[]> other(new (std::nothrow) uint16_t[n]);
    std::unique_ptr<uint16_t[]> from(new (std::nothrow) uint16_t[n]);
    if (!keys || !other || !from) return;
    // Each position carries its key, so the passes move positions, not slots.
    for (unsigned i = 0; i < n; ++i) {
        if (sort_[i] >= SlotCount()) return;
        sortKey(Slot(sort_[i]), keys.get() + size_t(i) * kKeyBytes);
        from[i] = static_cast<uint16_t>(i);
    }
    uint16_t* src = from.get();
    uint16_t* dst = other.get();
    for (int byte = int(kKeyBytes) - 1; byte >= 0; --byte) {
        unsigned counts[257] = {};
        for (unsigned i = 0; i < n; ++i) ++counts[keys[size_t(src[i]) * kKeyBytes + unsigned(byte)] + 1];
        for (unsigned v = 0; v < 256; ++v) counts[v + 1] += counts[v];
        // Distribute from the last position backwards: equal keys keep order.
        for (unsigned i = n; i-- > 0;) {
            const unsigned v = keys[size_t(src[i]) * kKeyBytes + unsigned(byte)];
            dst[--counts[v + 1]] = src[i];
        }
        std::swap(src, dst);
    }
    uint16_t sorted[kMaxSlots];
    for (unsigned i = 0; i < n; ++i) sorted[i] = sort_[src[i]];
    std::memcpy(sort_, sorted, n * sizeof sort_[0]);
}

void NBCycTable::Reposition(short position, short up) {
    ++sortReorders_;
    const int count = Header().count;
    if (position < 0 || position >= count) return;
    int p = position;
    if (up == 1) {
        while (p > 0 && sort_[p - 1] < SlotCount() && compareCycs(Slot(sort_[p - 1]), Slot(sort_[p])) > 0) {
            std::swap(sort_[p - 1], sort_[p]);
            if (cursor_ == p - 1) ++cursor_;
            --p;
        }
    } else {
        while (p + 1 < count && sort_[p + 1] != kNoSlot && sort_[p + 1] < SlotCount() &&
               compareCycs(Slot(sort_[p + 1]), Slot(sort_[p])) < 0) {
            std::swap(sort_[p + 1], sort_[p]);
            if (cursor_ == p + 1) --cursor_;
            ++p;
        }
    }
}

void NBCycTable::initializeSortTable() {
    ++sortReorders_;
    for (uint16_t& s : sort_) s = kNoSlot;
    if (!buffer_) return;
    unsigned n = 0;
    const unsigned slots = SlotCount();
    for (unsigned i = 0; i < slots && n < kMaxSlots; ++i)
        if (!Slot(i)->IsFree()) sort_[n++] = static_cast<uint16_t>(i);
    stCycHeader h = Header();
    h.count = static_cast<uint16_t>(n);
    setHeader(h);
}

short NBCycTable::binarySearchForDiskInfo(const diskInfo& key, short* comparison) const {
    short cmp = 0;
    int lo = 0, hi = int(Header().count) - 1, mid = -1;
    while (lo <= hi) {
        mid = (lo + hi) / 2;
        cmp = sort_[mid] < SlotCount() ? compareCycs(&key, Slot(sort_[mid])) : -1;
        if (cmp <= 0) hi = mid - 1;
        if (cmp >= 0) lo = mid + 1;
    }
    if (comparison) *comparison = cmp;
    return static_cast<short>(mid);
}

// ---- holder ----

NBCycMgr::NBCycMgr(NBDatabase& db) : table_(db.GetCycTable()) {}
