// Rolling back what a workstation that died left in its region of the
// journal (opjournal.h): each section is found done or taken back, the
// last first, under the update lock of its entry's record.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "db/database/db.h"
#include "db/database/opjournal.h"
#include "db/entries/entry.h"
#include "db/entries/entrydisplay.h"
#include "db/entries/entrydelete.h"
#include "db/entries/entrysets.h"
#include "db/entries/mailbits.h"
#include "db/scheduling/alarmundo.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/cycweek.h"
#include "db/storage/entryset.h"
#include "db/storage/indexes.h"
#include "db/storage/indexmgr.h"
#include "db/storage/indexpage.h"
#include "db/storage/pagemap.h"
#include "db/storage/lebytes.h"

namespace {

void fnv64(uint64_t& h, const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
}

uint64_t U64(const unsigned char* p) { return uint64_t(nble::U32(p)) | (uint64_t(nble::U32(p + 4)) << 32); }

// Whether the loaded index holds an item of the record whose key is key's
// without its tie-breaker (exactly: with the key's tie-breaker too, when it
// has one).
bool holdsAny(NBIndexMgrBase& idx, const NBKey& key, int32_t record, bool exactly = false) {
    std::unique_ptr<NBKey> at = idx.NewIndexKey();
    if (!at) return false;
    int32_t r = -1;
    CVError walk = idx.FindFirstKeyGTorEQ(key, at.get(), false, &r);
    while (walk == 0 && at->CompareNoTB(key) == 0) {
        if (r == record && (!exactly || (at->CurLength() == key.CurLength() && at->Compare(key) == 0))) return true;
        walk = idx.NextItem(at.get(), false, &r);
    }
    return false;
}

// Takes back a key inserted (insert) or deleted, where the index still
// shows the change.
CVError undoKey(NBDatabase& db, bool inserted, const std::vector<unsigned char>& d) {
    if (d.size() < 7) return 0;
    const int16_t n = int16_t(nble::U16(d.data()));
    const int32_t record = int32_t(nble::U32(d.data() + 2));
    const int length = d[6];
    if (!IsIndexNumber(n) || d.size() < size_t(7 + length)) return 0;
    std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(db, n);
    if (!idx) return cverr::kNoMemory;
    std::unique_ptr<NBKey> key = idx->NewIndexKey();
    if (!key) return cverr::kNoMemory;
    key->BuildFromBytes(d.data() + 7, length);
    if (CVError rc = idx->LockAndLoadIndex(eIndexWrite)) return rc;
    CVError rc = 0;
    if (inserted) {
        // A key is noted before the insert gives it its tie-breaker: the
        // record's item of that key goes, whatever tie-breaker it got.
        if (holdsAny(*idx, *key, record)) rc = idx->DeleteItem(*key, record);
    } else if (!holdsAny(*idx, *key, record)) {
        rc = idx->InsertItem(*key, record);
    }
    CVError un = idx->LockIndex(eIndexWrite, 0);
    return rc ? rc : un;
}

// Brings the loaded, write-locked index's page map in step with its pages:
// each item's record named with the ID of the page that holds it, and the
// record, when the index holds no item of it, with none. A torn round may
// have kept the index's pages (".gfl") and lost its page-map record (".pfl"),
// or the reverse: the map then names the pages the items were on before
// (the items a split moved, the record's own). A map in step changes
// nothing; the pass reads every page, which only a recovery pays.
CVError settlePageMap(NBDatabase& db, NBIndexMgrBase& idx, int32_t record) {
    const int32_t mapRecord = idx.Table().PageMapRecord();
    NBIndexPageMap* map = mapRecord > 0 ? idx.PageMap() : nullptr;
    if (!map) return 0;
    NBIndexPage page(db, idx.KeySize());
    NBIndexPageMapUpdateList list(1024);
    if (page.LockMemory() || list.status) return cverr::kNoMemory;
    if (CVError rc = map->BeginSession(mapRecord, 1)) return rc;
    auto add = [&](int32_t r, uint16_t id) -> CVError {
        uint16_t now = 0;
        if (map->GetPageID(r, &now) || now == id) return 0;
        if (list.count == list.Capacity() && list.Capacity() < 0x8000 && list.Grow(uint16_t(2 * list.Capacity())))
            return cverr::kNoMemory;
        // A list at its most is applied and begun again.
        if (list.count == list.Capacity()) {
            if (CVError rc = map->UpdateMap(list)) return rc;
            list.Clear();
        }
        return list.Add(uint32_t(r), id);
    };
    CVError rc = 0;
    bool held = false;
    for (int i = 0; !rc && i < idx.Table().Pages(); ++i) {
        if ((rc = idx.ReadPage(i, page)) != 0) break;
        for (int k = 0; !rc && k < page.Count(); ++k) {
            const int32_t r = page.ItemRecord(k);
            held = held || r == record;
            rc = add(r, idx.Table().PageID(i));
        }
    }
    if (!rc && !held) rc = add(record, 0);
    if (!rc && list.count) rc = map->UpdateMap(list);
    const CVError end = map->EndSession();
    return rc ? rc : end;
}

// Brings forward a done section's keys of the record: in each index it
// noted, a key (without its tie-breaker) whose last note put it in is there,
// one whose last note took it out is gone, and the index's page map is in
// step with its pages. What the store already shows is left as it is, so
// that doing it again, or on an index the round kept whole, changes nothing.
CVError redoKeys(NBDatabase& db, int32_t record, const std::vector<const NBOpJournal::Record*>& changes) {
    std::map<int16_t, std::vector<const NBOpJournal::Record*>> byIndex;
    for (const NBOpJournal::Record* r : changes)
        if ((r->kind == NBOpJournal::Kind::kKeyInsert || r->kind == NBOpJournal::Kind::kKeyDelete) &&
            r->data.size() >= 7 && size_t(7 + r->data[6]) <= r->data.size() &&
            int32_t(nble::U32(r->data.data() + 2)) == record)
            byIndex[int16_t(nble::U16(r->data.data()))].push_back(r);
    CVError first = 0;
    for (const auto& [n, notes] : byIndex) {
        if (!IsIndexNumber(n)) continue;
        std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(db, n);
        if (!idx) return cverr::kNoMemory;
        std::vector<std::unique_ptr<NBKey>> keys;
        for (const NBOpJournal::Record* r : notes) {
            keys.push_back(idx->NewIndexKey());
            if (!keys.back()) return cverr::kNoMemory;
            keys.back()->BuildFromBytes(r->data.data() + 7, r->data[6]);
        }
        if (CVError rc = idx->LockAndLoadIndex(eIndexWrite)) return rc;
        CVError rc = 0;
        for (size_t i = 0; !rc && i < notes.size(); ++i) {
            bool later = false;
            for (size_t j = i + 1; j < notes.size() && !later; ++j) later = keys[j]->CompareNoTB(*keys[i]) == 0;
            if (later) continue;
            const bool inserted = notes[i]->kind == NBOpJournal::Kind::kKeyInsert;
            bool there = holdsAny(*idx, *keys[i], record);
            // An item taken out and put in again with the same key bytes (a
            // new tie-breaker: the last-modified index's order): still the
            // one taken out, with its tie-breaker as noted, it goes first.
            for (size_t j = 0; inserted && there && j < i; ++j)
                if (notes[j]->kind == NBOpJournal::Kind::kKeyDelete && keys[j]->CompareNoTB(*keys[i]) == 0 &&
                    holdsAny(*idx, *keys[j], record, true)) {
                    rc = idx->DeleteItem(*keys[j], record);
                    there = false;
                }
            if (inserted && !there && !rc) rc = idx->InsertItem(*keys[i], record);
            if (!inserted && there) rc = idx->DeleteItem(*keys[i], record);
        }
        if (!rc) rc = settlePageMap(db, *idx, record);
        CVError un = idx->LockIndex(eIndexWrite, 0);
        if (!first) first = rc ? rc : un;
    }
    return first;
}

// Sets brought forward. A save found done whose record files went to the
// disk in one round with its record (kJoined) may have lost a set's record
// (".bfl") while its entry's record was kept (a delete the same, its record
// then holding no entry where a save's holds its own version). Two cases
// leave the same region on the disk (done, not ended):
// (a) the round was torn: the workstation died holding its locks, and
//     nobody has changed the set since: the set's record is as the save
//     found it (a record file's commit keeps all of its writes or none, so
//     it is wholly the version before the operation or the one after), and
//     every workstation settles a dead one's region before its next
//     operation (RecoverOrphans: at the open, at the start of a save, a
//     delete, a link, a finish, a collection), the settling being the first
//     change of the set after the loss;
// (b) the round reached the disk, the workstation let its locks go, others
//     went on, and only the end mark, written without a commit, was lost.
// The set then holds what the others made of it. A set's record carries
// no version, and its blocks name only their set (the block header's
// owner: the set's record number), so neither the record's bytes nor the
// blocks can tell (a) from (b) in every case: another workstation can
// make a set's record exactly what it was before the save (a message read
// in a section that held no other, a block the save freed taken again for
// the same bits) and its free of the save's block can be lost with the
// same power. What does tell them apart is whose change the set's
// membership of the entry can be: only memberships that no one changes
// without writing the entry's record are noted forward (its type, its
// categories, its attendees, its kind and flags; not the mail sets, nor
// the sent sets), and the member's saved sets, where an extra member only
// costs a view a check (db/entries/entrysets.cpp). In case (b) such a
// membership changed by
// someone else changed the entry's record with it (a save, a delete, a
// touch: another digest) and nothing is brought forward; in case (a) the
// record holds the save's version and the set does not yet hold the
// membership it made. So, for each set a save noted forward, with the net
// change of the entry's membership (the first note's before, the last
// note's after): the membership is made as the save left it only while
// the set's record is exactly as the save's first note found it (nobody
// has written the set since: belt and braces for (b), and the rare change
// of a set without any entry's record, a list item deleted, cleared, and
// its set taken again) and the entry's membership is still the one before.
// Only the entry's own bit changes, through the store's own write (new
// block, then the record, then the old block freed), so that no other
// member is touched and no block of the save is named again. The save's
// own new block that the torn round left unnamed stays allocated (space no
// record names, as a take-back of a torn round leaves it).
CVError redoSets(NBDatabase& db, int32_t record, const std::vector<const NBOpJournal::Record*>& changes) {
    struct Net {
        const NBOpJournal::Record* first = nullptr;
        bool after = false;
        bool forward = true;
    };
    std::vector<std::pair<int32_t, Net>> sets;
    constexpr size_t kForwardBytes = 10 + NBOpJournal::kSetRecordBytes;
    for (const NBOpJournal::Record* r : changes) {
        if (r->kind != NBOpJournal::Kind::kSet || r->data.size() < 9) continue;
        const unsigned char* d = r->data.data();
        if (int32_t(nble::U32(d + 4)) != record) continue;
        const int32_t set = int32_t(nble::U32(d));
        auto at = std::find_if(sets.begin(), sets.end(), [&](const auto& p) { return p.first == set; });
        if (at == sets.end()) at = sets.insert(sets.end(), {set, Net{r}});
        at->second.after = d[8] == 0;
        at->second.forward = at->second.forward && r->data.size() >= kForwardBytes && d[9] == 1;
    }
    CVError first = 0;
    for (const auto& [setRecord, net] : sets) {
        const unsigned char* d = net.first->data.data();
        const bool before = d[8] != 0;
        if (!net.forward || net.after == before || !NBIsSetRecord(setRecord)) continue;
        NBEntrySet set(db);
        if (!set.Constructed()) return cverr::kNoMemory;
        CVError rc = set.Read(setRecord, eLockUpdate);
        if (rc) {
            if (!first) first = rc;
            continue;
        }
        const stBitStrRec found = stBitStrRec::Decode(d + 10), now = set.Image();
        bool same = found.ownRec == now.ownRec && found.sectionSize == now.sectionSize && found.type == now.type &&
                    found.owner == now.owner;
        for (int i = 0; same && i < kEntrySetSections; ++i)
            same = found.slots[i].pos == now.slots[i].pos && found.slots[i].count == now.slots[i].count &&
                   found.slots[i].length == now.slots[i].length;
        if (!same || (set.IsMember(record) != 0) != before) {
            set.LockRec(setRecord, eLockUpdate, 0);
            continue;
        }
        rc = set.SetMember(record, net.after ? 1 : 0);
        if (rc == 0) rc = set.Write();
        if (rc) set.LockRec(setRecord, eLockUpdate, 0);
        if (rc && !first) first = rc;
    }
    return first;
}

// The page maps of the indexes a joined section noted keys of, put in step
// with their pages after the section was taken back: the torn round may have
// kept the page maps (".pfl") and lost the pages (".gfl"), or the reverse.
CVError settleMaps(NBDatabase& db, int32_t record, const std::vector<const NBOpJournal::Record*>& changes) {
    std::set<int16_t> noted;
    for (const NBOpJournal::Record* r : changes)
        if ((r->kind == NBOpJournal::Kind::kKeyInsert || r->kind == NBOpJournal::Kind::kKeyDelete) &&
            r->data.size() >= 7 && int32_t(nble::U32(r->data.data() + 2)) == record)
            noted.insert(int16_t(nble::U16(r->data.data())));
    CVError first = 0;
    for (int16_t n : noted) {
        if (!IsIndexNumber(n)) continue;
        std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(db, n);
        if (!idx) return cverr::kNoMemory;
        if (CVError rc = idx->LockAndLoadIndex(eIndexWrite)) return rc;
        const CVError rc = settlePageMap(db, *idx, record);
        const CVError un = idx->LockIndex(eIndexWrite, 0);
        if (!first) first = rc ? rc : un;
    }
    return first;
}

// Frees every slot of the table that names the record but is not the one
// its stored version names.
CVError dropStraySlots(NBDatabase& db, int32_t record, int keep) {
    NBCycTable* table = db.GetCycTable();
    if (!table) return 0;
    if (CVError rc = table->Read(eLockNone, 1)) return rc;
    CVError first = 0;
    for (unsigned s = 0; s < table->SlotCount(); ++s) {
        const diskInfo* slot = table->Slot(s);
        if (slot->IsFree() || slot->RecordNumber() != record || int(s) == keep) continue;
        const int32_t rc = table->DeleteCycInfo(short(s), 0);
        if (rc > 0 && !first) first = CVError(rc);
        table->Read(eLockNone, 1);
    }
    return first;
}

// Puts back the holes of the record's slot as the journal noted them, where
// they differ now.
CVError undoHoles(NBDatabase& db, int32_t record, const std::vector<unsigned char>& d) {
    NBCycTable* table = db.GetCycTable();
    if (!table || d.size() < 8) return 0;
    const short slot = short(nble::U16(d.data()));
    const uint16_t length = nble::U16(d.data() + 6);
    if (d.size() < size_t(8 + length)) return 0;
    if (CVError rc = table->Read(eLockNone, 1)) return rc;
    if (unsigned(slot) >= table->SlotCount() || table->Slot(unsigned(slot))->IsFree() ||
        table->Slot(unsigned(slot))->RecordNumber() != record)
        return 0;
    const std::vector<unsigned char> before(d.begin() + 8, d.begin() + 8 + length);
    const std::vector<unsigned char> now = NBOpJournal::SlotBounds(*table, slot);
    if (now == before || before.size() < 8 || now.size() < 8) return 0;
    // The bounds first (a hole at the first or the last occurrence moved
    // one), then the holes.
    const eCalWeekStart ws = NBWeekStartOf(db);
    const short qs = NBQuarterStartOf(db);
    for (int which = 0; which < 2; ++which) {
        const uint32_t was = nble::U32(before.data() + 4 * which);
        if (was == nble::U32(now.data() + 4 * which)) continue;
        if (CVError rc = table->Read(eLockNone, 0)) return rc;
        const un_date_time date(was);
        NBCycBndsIndex& b = table->Bounds();
        diskInfo* at = table->Slot(unsigned(slot));
        if (CVError rc = which == 0 ? b.SetLowerBound(at, &date, ws, qs) : b.SetUpperBound(at, &date, ws, qs))
            return rc;
    }
    if (CVError rc = table->Read(eLockNone, 0)) return rc;
    if (NBOpJournal::SlotBounds(*table, slot) == before) return 0;
    return table->ImportBounds(uint16_t(slot), before.data(), short(length));
}

// Whether the hole a section noted is made: its date is no occurrence of the
// record's slot any more.
bool holeMade(NBDatabase& db, int32_t record, const std::vector<unsigned char>& d) {
    NBCycTable* table = db.GetCycTable();
    if (!table || d.size() < 8 || table->Read(eLockNone, 1)) return false;
    const short slot = short(nble::U16(d.data()));
    if (unsigned(slot) >= table->SlotCount() || table->Slot(unsigned(slot))->IsFree() ||
        table->Slot(unsigned(slot))->RecordNumber() != record)
        return false;
    const un_date_time date(nble::U32(d.data() + 2));
    return table->IsValidOccurrenceDate(uint16_t(slot), &date, NBWeekStartOf(db), NBQuarterStartOf(db)) == 0;
}

// Brings the keys a section changed after its commit in line with the
// record as stored: in each index it touched, the record's noted items
// that its stored version does not call for go, and the one it calls for
// is there.
CVError settleKeys(NBDatabase& db, int32_t record, const std::vector<const NBOpJournal::Record*>& changes) {
    std::unique_ptr<NBEntry> e(new (std::nothrow) NBEntry(&db, entryread::kEdit, 0));
    if (!e || !e->Info()) return cverr::kNoMemory;
    const eEntryReadFlags flags = eEntryReadFlags(entryread::kFixed | entryread::kDisplay);
    const bool stored = db.GetEntryRecMgr().ReadRec(record, *e->Info(), flags, eEntryNoLock) == 0 &&
                        !(e->Info()->Fixed()->flags & entryflag::kDeleted);
    std::map<int16_t, std::vector<const std::vector<unsigned char>*>> byIndex;
    for (const NBOpJournal::Record* r : changes)
        if ((r->kind == NBOpJournal::Kind::kKeyInsert || r->kind == NBOpJournal::Kind::kKeyDelete) &&
            r->data.size() >= 7 && int32_t(nble::U32(r->data.data() + 2)) == record)
            byIndex[int16_t(nble::U16(r->data.data()))].push_back(&r->data);
    CVError first = 0;
    for (const auto& [n, notes] : byIndex) {
        if (!IsIndexNumber(n)) continue;
        std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(db, n);
        if (!idx) return cverr::kNoMemory;
        std::unique_ptr<NBKey> want = idx->NewIndexKey(), noted = idx->NewIndexKey();
        if (!want || !noted) return cverr::kNoMemory;
        const bool wanted = stored && e->Info()->HasKeyIn(n);
        if (wanted) want->BuildFromEntry(*e->Info()->Fixed(), *e->Info()->Display());
        if (CVError rc = idx->LockAndLoadIndex(eIndexWrite)) return rc;
        CVError rc = 0;
        // The item the record had, with its tie-breaker, when it was taken
        // out for one the record calls for too.
        std::unique_ptr<NBKey> had;
        for (const std::vector<unsigned char>* d : notes) {
            const int length = (*d)[6];
            if (d->size() < size_t(7 + length)) continue;
            noted->BuildFromBytes(d->data() + 7, length);
            if (wanted && noted->CompareNoTB(*want) == 0) {
                // The touch notes the item it takes out first.
                if (d == notes.front() && (had = idx->NewIndexKey())) had->BuildFromBytes(d->data() + 7, length);
                continue;
            }
            if (!rc && holdsAny(*idx, *noted, record)) rc = idx->DeleteItem(*noted, record);
        }
        if (!rc && wanted && !holdsAny(*idx, *want, record)) rc = idx->InsertItem(had ? *had : *want, record);
        CVError un = idx->LockIndex(eIndexWrite, 0);
        if (!first) first = rc ? rc : un;
    }
    return first;
}

// The touch that ends a section after its commit. Once its new key is
// noted, only the record's write may be missing: the keys are brought in
// line with the record, and the record written as the touch writes it.
// Before, the keys are put as the record calls for, and the touch is made.
CVError finishTouch(NBDatabase& db, int32_t record, const std::vector<const NBOpJournal::Record*>& changes) {
    auto noted = [&](NBOpJournal::Kind kind) {
        return std::any_of(changes.begin(), changes.end(), [&](const NBOpJournal::Record* r) {
            return r->kind == kind && r->data.size() >= 7 && int32_t(nble::U32(r->data.data() + 2)) == record;
        });
    };
    const bool inserted = noted(NBOpJournal::Kind::kKeyInsert);
    const bool begun = inserted || noted(NBOpJournal::Kind::kKeyDelete);
    if (begun)
        if (CVError rc = settleKeys(db, record, changes)) return rc;
    if (NBOpJournal::StoredDigest(db, record) == 0) return 0;
    if (!inserted) return NBTouchStoredEntry(db, record);
    // The record as the touch writes it (its date as its key now has it).
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    const bool held = store.HowLockedRec(record) == eLockUpdate;
    if (!held)
        if (CVError rc = store.LockRec(record, eLockUpdate, 1)) return rc;
    std::unique_ptr<NBEntry> e(new (std::nothrow) NBEntry(&db, entryread::kFixed, 0));
    CVError rc = !e || e->Status() ? cverr::kNoMemory : e->Read(record, entryread::kFixed, eEntryNoLock, 0, 1);
    if (!rc) rc = store.WriteRec(record, *e->Info(), entryread::kFixed, held ? eEntryUpdate : eEntryNoLock);
    if (!held && store.HowLockedRec(record) == eLockUpdate) store.LockRec(record, eLockUpdate, 0);
    return rc;
}

struct Section {
    NBOpJournal::Op op = NBOpJournal::Op::kOther;
    int32_t record = 0;
    uint16_t parent = 0;
    uint64_t before = 0;
    uint64_t written = 0;   // what its commit says the record's write puts there (0 not told)
    bool allocated = false; // the record was allocated for a new entry in it
    bool committed = false; // a commit record
    bool ended = false;
    bool undone = false;
    bool joined = false; // its record files were committed in one round with the record's (kJoined)
    const NBOpJournal::Record* hole = nullptr; // the hole a kHole section makes
    std::vector<const NBOpJournal::Record*> changes;
};

} // namespace

std::vector<unsigned char> NBOpJournal::SlotBounds(NBCycTable& table, int16_t slot) {
    short count = 0;
    std::unique_ptr<unsigned char[]> b = table.GetBndsForXport(slot, &count);
    if (!b || count <= 0) return {};
    return std::vector<unsigned char>(b.get(), b.get() + 4 * count);
}

CVError NBOpJournal::NoteSlotBounds(NBCycTable& table, int16_t slot, uint32_t date) {
    if (!Recording()) return 0;
    if (slot < 0 || unsigned(slot) >= table.SlotCount()) return cverr::kIllegalArgument;
    const std::vector<unsigned char> bounds = SlotBounds(table, slot);
    if (CVError rc = NoteSlotChange(slot, table.Slot(unsigned(slot))->bytes)) return rc;
    return NoteHoles(slot, date, bounds.data(), uint16_t(bounds.size()));
}

uint64_t NBOpJournal::StoredDigest(NBDatabase& db, int32_t record, bool withLinks) {
    if (record <= 0) return 0;
    std::unique_ptr<NBEntry> e(new (std::nothrow) NBEntry(&db, entryread::kEdit, 0));
    if (!e || e->Status() || !e->Info()) return 0;
    const eEntryReadFlags flags = eEntryReadFlags(entryread::kFixed | entryread::kDisplay | entryread::kFullText);
    // Under the record's update (or exclusive) lock that this workstation
    // holds (a save's or a delete's of its entry, a roll-back's) no one else
    // writes the record: read under that lock, without a shared lock taken
    // and given back for the read (the same bytes, two lock calls fewer).
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    const eEntryLockModes lock = store.HowLockedRec(record) >= 2 ? eEntryUpdate : eEntryNoLock;
    if (store.ReadRec(record, *e->Info(), flags, lock) != 0) return 0;
    if (!withLinks) e->Info()->Fixed()->linkSetRec = 0;
    return Digest(*e->Info());
}

uint64_t NBOpJournal::Digest(const CVEntryInfoBase& info, int32_t record, unsigned flags) {
    const stEntryFixedInfo* f = info.Fixed();
    if (!f || (f->flags & entryflag::kDeleted) || !info.Display() || !info.FullText()) return 0;
    uint64_t h = 14695981039346656037ull;
    stEntryFixedInfo fixed = *f;
    // As a save's commit notes it: without the link set's reference.
    if (record > 0) fixed.linkSetRec = 0;
    fnv64(h, fixed.Bytes() + 20, 88 - 20);
    if (record > 0 && (flags & entryread::kDisplay)) {
        std::unique_ptr<stEntryDisplayInfo> d(new (std::nothrow) stEntryDisplayInfo(*info.Display()));
        if (!d) return 0;
        fixed.recNum = record;
        DisplayAsStored(*d, fixed, (flags & entryread::kFullText) ? info.FullText() : nullptr);
        fnv64(h, d->Bytes(), sizeof *d);
    } else {
        fnv64(h, reinterpret_cast<const unsigned char*>(info.Display()), sizeof *info.Display());
    }
    const char* text = info.FullText()->text;
    fnv64(h, reinterpret_cast<const unsigned char*>(text), strnlen(text, sizeof info.FullText()->text));
    return h == 0 ? 1 : h;
}

CVError NBOpJournal::recoverRegion(int region) {
    std::vector<Record> records;
    if (CVError rc = readRegion(region, &records)) return rc;
    // Under commit deferral, as the operation itself: what the take-back
    // changes reaches the disk in the flush's rounds, the region still
    // active until they are done, and the blocks it frees are freed once
    // nothing on the disk names them.
    // The deferral ends before the take-back's flush (a flush under
    // deferral commits nothing), so that its changes are on the disk
    // before the region is said idle; a caller's deferral is taken up again.
    int deferred = 0;
    db_.GetEntryRecMgr().FixedFile().SetFlushFlag(1, &deferred);
    db_.SetFlushFlag(1);
    const CVError rc = rollBack(records, nullptr, true);
    if (deferred) db_.SetFlushFlag(1);
    return rc;
}

namespace {

// An urgent message as stored, whose alarms are made from it; null when it
// does not read.
std::unique_ptr<NBEntry> storedMessage(NBDatabase& db, int32_t record) {
    std::unique_ptr<NBEntry> message(new (std::nothrow) NBEntry(&db, entryread::kEdit, 0));
    if (message && (message->Status() || message->Read(record, entryread::kEdit, eEntryNoLock, 0, 1)))
        message.reset();
    return message;
}

} // namespace

void NBOpJournal::runAfter() {
    std::vector<After> todo;
    todo.swap(after_);
    for (const After& a : todo) {
        if (!a.mail) {
            NBSendSavedNotice(db_, a.record);
            continue;
        }
        std::unique_ptr<NBEntry> message;
        if (a.urgent) message = storedMessage(db_, a.record);
        NBDeliverNewMail(db_, message.get(), a.record, a.urgent, a.members);
    }
}

CVError NBOpJournal::rollBack(const std::vector<Record>& records, std::vector<uint16_t>* keptOut, bool redo) {
    std::map<uint16_t, Section> sections;
    for (const Record& r : records) {
        Section& s = sections[r.section];
        switch (r.kind) {
        case Kind::kBegin:
            if (r.data.size() >= 15) {
                s.op = Op(r.data[0]);
                s.record = int32_t(nble::U32(r.data.data() + 1));
                s.before = U64(r.data.data() + 5);
                s.parent = nble::U16(r.data.data() + 13);
            }
            break;
        case Kind::kAlloc:
            if (r.data.size() >= 4) s.record = int32_t(nble::U32(r.data.data()));
            s.allocated = true;
            s.changes.push_back(&r);
            break;
        case Kind::kHoles:
            s.hole = &r;
            s.changes.push_back(&r);
            break;
        case Kind::kCommit:
            s.committed = true;
            if (r.data.size() >= 12) s.written = U64(r.data.data() + 4);
            break;
        case Kind::kUndone: s.undone = true; break;
        case Kind::kJoined: s.joined = true; break;
        case Kind::kEnd: s.ended = true; break;
        default: s.changes.push_back(&r); break;
        }
    }
    NBEntryRecMgr& store = db_.GetEntryRecMgr();
    CVError first = 0;
    int failures = 0;
    auto keep = [&](CVError rc) {
        if (rc && !first) first = rc;
        if (rc) ++failures;
    };
    // Whether the record holds what the section's write put there (linked
    // since or not).
    auto holdsWritten = [&](const Section& s, uint64_t now) {
        return s.written && now != 0 && StoredDigest(db_, s.record, false) == s.written;
    };
    auto doneBy = [&](const Section& s, uint64_t now) {
        if (!s.committed || s.undone) return false;
        // A delete is done once its record is freed: then it holds no
        // entry, or (taken again by a new entry of another workstation's)
        // one other than the entry deleted. Before the free the record
        // holds that entry as it was, under the delete's update lock.
        if (s.op == Op::kDelete) return now == 0 || now != s.before;
        // A hole's commit comes before the entry is touched: the hole is done
        // once its date is no occurrence (or the series went with its last).
        if (s.op == Op::kHole) return now == 0 || (s.hole && holeMade(db_, s.record, s.hole->data));
        // A save is done once its record holds what its write put there:
        // another version (another workstation's entry saved into the
        // record once this one was taken back, or its later change) is not
        // this save's. Older journals do not tell what the write put there.
        if (s.written) return holdsWritten(s, now);
        return s.before == 0 ? now != 0 : now != s.before;
    };
    // Whether a section not done still owns its record, so that its changes
    // are to be taken back: the record holds the version the section found
    // or the one it wrote (a new entry's: none, or the one it wrote).
    // Otherwise it was taken back before (by a take-back that failed part
    // way, or was itself cut short, and is made again) and the record has
    // been changed, or taken for another entry, since: taking the changes
    // back again would undo another workstation's. (A new entry's record
    // found free was freed by a take-back, or its allocation lost with the
    // power: what is left names no one's entry but the section's.)
    auto owns = [&](const Section& s, uint64_t now) {
        if (s.record <= 0) return true;
        switch (s.op) {
        case Op::kSave:
            if (s.allocated) return now == 0 || (s.committed && (!s.written || holdsWritten(s, now)));
            return now == s.before || holdsWritten(s, now);
        case Op::kDelete:
        case Op::kHole:
        // A finish writes the series itself only once it is done (the
        // touch after the copy is stored, or its delete): until then the
        // series' record holds the version the finish found.
        case Op::kFinish:
        case Op::kFinishLast: return now == s.before;
        default: return true;
        }
    };
    // A finished occurrence is done once the copy that records it is
    // stored: the save of a new entry inside it.
    auto copyOf = [&](uint16_t number) -> int32_t {
        for (auto& [n, c] : sections)
            if (c.parent == number && c.op == Op::kSave && c.before == 0 && c.record > 0 &&
                doneBy(c, StoredDigest(db_, c.record)))
                return c.record;
        return 0;
    };
    // The delete of the series inside a last occurrence's finish, found
    // done on a record that holds an entry again.
    auto seriesGone = [&](uint16_t number, const Section& f, uint64_t now) {
        for (auto& [n, c] : sections)
            if (c.parent == number && c.op == Op::kDelete && c.record == f.record && doneBy(c, now)) return true;
        return false;
    };
    auto judged = [&](uint16_t number, const Section& s, uint64_t now) {
        if (s.op == Op::kFinish) return s.committed && !s.undone && copyOf(number) != 0;
        // The last one: the series' delete inside it makes it done (its
        // copy was stored before the delete began): the series' record
        // holds no entry, or (freed and taken by another workstation's new
        // entry) one other than the series the delete found, as the
        // delete's own section judges it.
        if (s.op == Op::kFinishLast)
            return s.committed && !s.undone && copyOf(number) != 0 && (now == 0 || seriesGone(number, s, now));
        return doneBy(s, now);
    };
    // A section inside one that is taken back is taken back with it: the
    // outer ones are judged first.
    std::map<uint16_t, bool> kept;
    for (auto& [number, s] : sections) {
        const bool outer = s.parent == 0 || (kept.count(s.parent) && kept[s.parent]);
        kept[number] = outer && (s.ended || judged(number, s, StoredDigest(db_, s.record)));
        if (kept[number] && keptOut) keptOut->push_back(number);
    }
    for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
        Section& s = it->second;
        // A section that ended had its stores flushed before its end was
        // written: nothing of it is left to do, unless it goes with the
        // section it is inside.
        if (s.ended && kept[it->first]) continue;
        const int32_t rec = s.record;
        // The record's update lock: this workstation may hold it already,
        // about to change the entry itself (and nothing changed yet).
        bool locked = false;
        if (rec > 0 && store.HowLockedRec(rec) != eLockUpdate) {
            if (CVError rc = store.LockRec(rec, eLockUpdate, 1)) {
                keep(rc);
                continue;
            }
            locked = true;
        }
        const uint64_t now = StoredDigest(db_, rec);
        const bool outer = s.parent == 0 || kept[s.parent];
        const bool done = outer && (s.ended || judged(it->first, s, now));
        // A new entry's record is freed only once everything else of its
        // section was taken back: after a failure it stays allocated (it
        // reads as no entry), so that the take-back made again finds it
        // still the section's and no other workstation's entry in it.
        const int failuresBefore = failures;
        if (!done && owns(s, now)) {
            for (auto c = s.changes.rbegin(); c != s.changes.rend(); ++c) {
                const Record& r = **c;
                const unsigned char* d = r.data.data();
                switch (r.kind) {
                case Kind::kKeyInsert:
                case Kind::kKeyDelete: keep(undoKey(db_, r.kind == Kind::kKeyInsert, r.data)); break;
                case Kind::kSet:
                    if (r.data.size() >= 9)
                        keep(NBSetEntryMembership(db_, int32_t(nble::U32(d)), int32_t(nble::U32(d + 4)), d[8] != 0));
                    break;
                case Kind::kSlotChange:
                    if (r.data.size() >= 28)
                        if (NBCycTable* table = db_.GetCycTable()) {
                            const short slot = short(nble::U16(d));
                            table->Read(eLockNone, 1);
                            if (unsigned(slot) < table->SlotCount() && table->Slot(unsigned(slot))->RecordNumber() == rec) {
                                diskInfo before;
                                std::memcpy(before.bytes, d + 2, diskInfo::kSize);
                                keep(table->RestoreCycInfo(slot, before));
                            }
                        }
                    break;
                case Kind::kHoles: keep(undoHoles(db_, rec, r.data)); break;
                case Kind::kLink:
                    // Older journals do not note the other side's identity.
                    if (r.data.size() >= 8)
                        keep(NBRelink(db_, int32_t(nble::U32(d)), int32_t(nble::U32(d + 4)), true,
                                      r.data.size() >= 16 ? U64(d + 8) : 0));
                    break;
                case Kind::kLinked:
                    // A link's two sides are settled together, from the
                    // note of the first (its section's record).
                    if (r.data.size() >= 10 && int32_t(nble::U32(d)) == rec)
                        keep(NBSettleLink(db_, rec, int32_t(nble::U32(d + 4)), d[8] != 0, s.ended,
                                          r.data.size() >= 26 ? U64(d + 10) : 0, r.data.size() >= 26 ? U64(d + 18) : 0));
                    break;
                case Kind::kAlarms:
                    if (r.data.size() >= 4) {
                        CVAlarmSnapshot snapshot(db_.GetFileSpec());
                        if (snapshot.Decode(d + 4, r.data.size() - 4)) keep(snapshot.Restore());
                    }
                    break;
                case Kind::kAlloc:
                    // The record made for a new entry goes again (it frees
                    // the update lock with it), when nothing before failed.
                    if (rec > 0 && locked && failures == failuresBefore && (now != 0 || store.Unwritten(rec))) {
                        // One the disk never got (the power lost before its
                        // file was committed) reads as no record: nothing
                        // is left to free.
                        const CVError freed = store.FreeRec(rec);
                        keep(freed == cverr::kDamaged211 ? 0 : freed);
                        locked = false;
                    }
                    break;
                default: break;
                }
            }
        }
        // Taken back, a section of a joined round leaves the page maps of
        // its indexes in step with their pages.
        if (!done && s.joined && owns(s, now) && failures == failuresBefore) keep(settleMaps(db_, rec, s.changes));
        // A save done whose record files went to the disk in one round with
        // its record (kJoined): the disk may have kept the record and lost
        // an index's pages, or its page map, or both. Its keys are brought
        // forward from its notes (redoKeys): a key it put in is there, one
        // it took out is gone, and the page maps of those indexes are in
        // step with their pages. Only while the record holds the save's own
        // version (its digest): an entry's keys change only with its record
        // (a save, a delete, a touch, each a journaled section), so once
        // another workstation saved a version of its own (after the save's
        // flush, its end mark lost with the power) nothing is brought
        // forward. Nothing else of such a save is in the record files but
        // its keys and the memberships noted forward (NBOpJournal::Joinable),
        // brought forward where the sets are as the save found them
        // (redoSets).
        if (done && s.joined && s.op == Op::kSave && rec > 0 && holdsWritten(s, now)) {
            keep(redoKeys(db_, rec, s.changes));
            keep(redoSets(db_, rec, s.changes));
        }
        // A delete done the same way: its keys out, its memberships out,
        // only while the record holds no entry. One that holds an entry
        // again holds another workstation's new entry (its record freed and
        // taken since), whose keys and memberships are its own; one that
        // was taken and is not written yet is held by its saver (the lock
        // above waits for it) or was left by one that died, whose region
        // takes it back.
        if (done && s.joined && s.op == Op::kDelete && rec > 0 && now == 0) {
            keep(redoKeys(db_, rec, s.changes));
            keep(redoSets(db_, rec, s.changes));
        }
        // A delete done: no entry it was linked to names it any more. (Its
        // links were all out before its record was freed: a record that
        // holds an entry again is another's, and so are its links.)
        if (done && rec > 0 && (s.op != Op::kDelete || now == 0))
            for (const Record* r : s.changes)
                if (r->kind == Kind::kLink && r->data.size() >= 8)
                    keep(NBRelink(db_, int32_t(nble::U32(r->data.data())), int32_t(nble::U32(r->data.data() + 4)), false));
        // A hole done: the touch of its entry (the last-modified key) is
        // finished from the record.
        if (done && s.op == Op::kHole && rec > 0) keep(finishTouch(db_, rec, s.changes));
        // The slots of the record: the one its stored version names stays.
        if (rec > 0) {
            int keepSlot = -1;
            if (StoredDigest(db_, rec) != 0) {
                std::unique_ptr<NBEntry> e(new (std::nothrow) NBEntry(&db_, entryread::kFixed, 0));
                if (e && e->Info() && store.ReadRec(rec, *e->Info(), entryread::kFixed, eEntryNoLock) == 0 &&
                    e->Info()->Fixed()->isRecurring)
                    keepSlot = e->Info()->Fixed()->cycSlot;
            }
            keep(dropStraySlots(db_, rec, keepSlot));
        }
        if (locked && store.HowLockedRec(rec) == eLockUpdate) store.LockRec(rec, eLockUpdate, 0);
        // A finished occurrence whose copy is stored: the copy and the series
        // are linked, and the series touched (each lock taken as the
        // operation takes it; the link made here, not by LinkEntries, whose
        // own section would go into the journal being settled).
        if (done && s.op == Op::kFinish && rec > 0 && store.HowLockedRec(rec) != eLockUpdate) {
            const int32_t copy = copyOf(it->first);
            if (copy > 0 && StoredDigest(db_, rec) != 0) {
                keep(NBRelink(db_, copy, rec, true));
                keep(finishTouch(db_, rec, s.changes));
            }
        }
    }
    if (NBCycTable* table = db_.GetCycTable()) table->Load();
    if (redo) db_.SetFlushFlag(0);
    keep(db_.Flush());
    // What the other workstations are told of the saves found done, once
    // their stores are on the disk, when the operation did not get as far
    // as telling them itself (its outermost section ended): the new-mail
    // flags (setting a flag twice changes nothing) with the mail notice, the
    // urgent-mail alarms (for the member who saved the message; each only
    // where it is not there yet, since the dead workstation may have made
    // some of them), and the notice of each entry saved.
    std::vector<int32_t> told;
    if (redo && !first)
        for (auto& [number, s] : sections) {
            if (!kept[number]) continue;
            uint16_t top = number;
            while (sections.count(top) && sections[top].parent != 0) top = sections[top].parent;
            if (sections[top].ended) continue;
            for (const Record* r : s.changes) {
                if (r->kind != Kind::kMail || r->data.size() < 5 + 90) continue;
                const unsigned char* d = r->data.data();
                const int32_t record = int32_t(nble::U32(d));
                const bool urgent = d[4] != 0;
                // Older journals do not name the sender (nor does one of
                // a saver who is no member): no alarms then.
                std::unique_ptr<NBEntry> message;
                short sender = -1;
                char name[14] = {};
                if (urgent && r->data.size() >= 5 + 90 + 2 + 13) sender = short(int16_t(nble::U16(d + 95)));
                if (sender >= 0) {
                    std::memcpy(name, d + 97, 13);
                    message = storedMessage(db_, record);
                }
                keep(NBDeliverNewMail(db_, message.get(), record, urgent, d + 5, sender, name));
            }
            if (s.op == Op::kSave && s.record > 0 && std::find(told.begin(), told.end(), s.record) == told.end()) {
                told.push_back(s.record);
                NBSendSavedNotice(db_, s.record);
            }
        }
    return first;
}
