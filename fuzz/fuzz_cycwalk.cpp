// Damaged recurring-entry tables walked beside an index, with damaged page
// maps, visible-entry records and view snapshots, and a view's collector
// walking them over damaged entry records and access sets. The input gives the stored
// body of the table (record 13), pairs written into the index's page map
// (an entry and any page ID), the bytes of a visible-entry record and of a
// view's snapshot block, then a script of walk, bump, ownership and position
// operations. Every result must be a code, never a crash, an endless loop
// or a read past a buffer.
//
// Input: u16 length and the table's body; u8 pair count and pairs (u32
// entry, u16 page ID); u16 length and the record's bytes; u16 length and the
// snapshot's bytes; u8 flags; then the script. The collector's operation
// takes from the script, the first time, u16 length and the entry store's
// fixed records (whole 128-byte records; the other entry files empty).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/cycwalk.h"
#include "db/storage/indexes.h"
#include "db/storage/lebytes.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "db/entries/dispfail.h"
#include "db/entries/entrymgr.h"
#include "db/views/access.h"
#include "db/views/collector.h"
#include "fuzz/fuzz_script.h"
#include "fuzz/fuzz_support.h"

namespace {

// The next n bytes of the script (fewer at its end).
std::vector<uint8_t> bytes(fuzzscript::Script& in, size_t n) {
    const uint8_t* at = in.Take(&n);
    return std::vector<uint8_t>(at, at + n);
}

const char* const kExts[] = {".gfl", ".gvl", ".pfl", ".pvl", ".bfl", ".bvl"};
const char* const kEntryExts[] = {".efl", ".evl", ".ewl"};
// The stored items also take record numbers 1 to kItems, and the access set below is filled over
// the same range.
constexpr int32_t kItems = 300;

// The key of stored item n of index 2.
NBGlobalTimelineKey itemKey(int n) {
    NBGlobalTimelineKey k;
    k.BuildFromDate(un_date_time::Make(1994, 6 + n % 3, 1 + n % 28, 60 * (n % 20) + 7), short(n % 7));
    return k;
}

// A database with the fixed records, an empty table and bounds index, and
// index 2 holding kItems items; false when it could not be made.
bool makeSeed(const std::string& base) {
    CVErrorMgr errors;
    NBDatabase db(&errors, nullptr);
    CVFileSpec spec(base.c_str());
    NBRecordMgr& store = db.GetRecordMgr();
    if (store.Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID)) return false;
    if (db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone)) return false;
    if (db.GetBitStrRecMgr().Create(spec, CVFile::kShareDenyNone)) return false;
    // The flag is 1 only while the stores are being filled. It goes back to 0 before the final
    // Flush, whose result decides whether the seed counts as made.
    db.SetFlushFlag(1);
    for (int32_t rec = 1; rec <= 48; ++rec) {
        int32_t got = -1;
        // Record 13 gets the table's type, 17 its own, 31 to 48 get 2005 and the others 2004; so
        // 30 is still 2004 and 31 is 2005.
        const uint16_t type = rec == 13 ? 2001 : rec == 17 ? 2002 : rec > 30 ? 2005 : 2004;
        // Later code finds records by fixed number (13, 33), so a store that hands out any other
        // number than the loop's makes the seed useless.
        if (store.AllocRec(type, eLockNone, &got) || got != rec) return false;
    }
    if (db.GetCycTable()->Create()) return false;
    std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(db, 2);
    if (!idx || idx->createIndex() || idx->LockAndLoadIndex(eIndexWrite)) return false;
    for (int32_t rec = 1; rec <= kItems; ++rec)
        if (idx->InsertItem(itemKey(rec), rec)) return false;
    // The write lock taken with the load is held over all the inserts and given back before the
    // flush.
    idx->LockIndex(eIndexWrite, 0);
    db.SetFlushFlag(0);
    return db.Flush() == 0;
}

// Reports nothing. When only one of the two files opens, the loop copies no bytes and the open one
// is still closed; a target that did open is then left empty.
void copyFile(const std::string& from, const std::string& to) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = std::fopen(to.c_str(), "wb");
    char buf[4096];
    for (size_t n; in && out && (n = std::fread(buf, 1, sizeof buf, in)) > 0;) std::fwrite(buf, 1, n, out);
    if (in) std::fclose(in);
    if (out) std::fclose(out);
}

// A page of rows naming table slots, as the host would hand it in.
class Page : public CVUICycInfoFunctorBase, public NBCycIndexSource {
public:
    // Keeps a reference to the index, which must outlive the page, but its own copy of the key,
    // which serves as both the first and the last row's key.
    Page(NBIndexMgrBase& idx, const NBKey& edge, short code, std::vector<short> rows)
        : idx_(idx), edge_(edge), code_(code), rows_(std::move(rows)) {}
    int IsActive() override { return 1; }
    NBKey* GetFirstRowKey() override { return &edge_; }
    // row_ counts from 1, and 0 means before the first row, where the slot is -1. After one
    // NextRow, row_ is 1 and rows_[0] is read.
    short GetRowCycSlot() override { return row_ > 0 ? rows_[size_t(row_ - 1)] : -1; }
    NBCycIndexSource* GetCollector() override { return this; }
    short GetPagingCode() override { return code_; }
    NBKey* GetLastRowKey() override { return &edge_; }
    // Bit 0x100 of a row's value marks it as skipped. GetRowCycSlot returns the value with that
    // bit still in it, so such a row also names a slot of 256 or more, or a negative one.
    int SkipRow() override { return row_ > 0 && (rows_[size_t(row_ - 1)] & 0x100); }
    // At the end it returns 0 but stays on the last row, so the row's slot can still be asked for
    // until Rewind.
    int NextRow() override { return row_ < int(rows_.size()) ? ++row_ : 0; }
    void Rewind() override { row_ = 0; }
    NBIndexMgrBase* WalkedIndex() override { return &idx_; }

private:
    NBIndexMgrBase& idx_;
    NBKey edge_;
    short code_;
    std::vector<short> rows_;
    int row_ = 0;
};

} // namespace

// Each input works on a fresh copy of the seed files, so damage from one run can't reach the next.
// The damage to the table and page map is written before the script starts, and the script's steps
// then share one walk, one access set and one snapshot, so a step meets whatever state the earlier
// ones left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    fuzzscript::Script in(data, size);
    const std::vector<uint8_t> table = bytes(in, in.U16());
    std::vector<std::pair<uint32_t, uint16_t>> pairs;
    for (unsigned n = in.U8() % 32; n > 0; --n) {
        // 524288 is 2 to the 19th, so entries run from 0 to 0x7FFFF, the same range the mask on
        // the slots' record numbers gives below.
        const uint32_t entry = in.U32() % 524288;
        pairs.push_back({entry, in.U16()});
    }
    std::vector<uint8_t> record = bytes(in, in.U16());
    std::vector<uint8_t> block = bytes(in, in.U16());
    const uint8_t flags = in.U8();

    // The statics run once per process. If the seed could not be made, made stays false and every
    // later input returns at once.
    static const std::string base = fuzzsupport::ScratchBase("fuzz_cycwalk");
    static const std::string seed = base + "_seed";
    static const bool made = makeSeed(seed);
    if (!made) return 0;
    for (const char* ext : kExts) copyFile(seed + ext, base + ext);
    {
        // The inner scope ends the database, and the objects that refer to it, before the working
        // files are removed at the bottom.
        CVErrorMgr errors;
        NBDatabase db(&errors, nullptr);
        CVFileSpec spec(base.c_str());
        if (db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone)) return 0;
        if (db.GetPageMapRecMgr().Open(spec, CVFile::kShareDenyNone)) return 0;
        if (db.GetBitStrRecMgr().Open(spec, CVFile::kShareDenyNone)) return 0;
        // Nothing here must reach the disk's platters.
        db.SetFlushFlag(1);
        // The damaged body must be in the record before Load, which would otherwise read the
        // seed's empty table.
        fuzzsupport::PutBody(db.GetRecordMgr(), NBCycTable::kRecNo, table.data(), table.size());
        NBCycTable& t = *db.GetCycTable();
        t.Load();
        NBCycWalk& walk = *db.GetCycWalk();

        std::unique_ptr<NBIndexMgrBase> stored = NBMakeIndex(db, 2);
        unsigned char head[24] = {};
        unsigned short got = 0;
        // The four bytes at offset 20 of record 33 give the number the map session is opened with.
        // With a failed or short read, or without pairs, the page map stays as the seed made it.
        if (!db.GetRecordMgr().ReadRec(33, head, 0, sizeof head, eLockNone, &got, sizeof head) && got == sizeof head &&
            !pairs.empty()) {
            NBIndexPageMap map(db);
            NBIndexPageMapUpdateList list(uint16_t(pairs.size()));
            for (const auto& pr : pairs) list.Add(pr.first, pr.second);
            if (!map.BeginSession(int32_t(nble::U32(head + 20)), 1)) {
                map.UpdateMap(list);
                map.EndSession();
            }
        }
        NBAccessMgr access(&db);
        for (int32_t rec = 1; rec <= kItems; ++rec)
            if ((rec * 7 + flags) % 3) access.SetMember(rec, 1);
        // The damaged pairs' entries become members too, so that an access test does not drop them
        // before the walk has to use their page IDs.
        for (const auto& pr : pairs) access.SetMember(int32_t(pr.first), 1);
        // A damaged slot can hold any record number, so it is cut to 19 bits before it goes into
        // the set.
        for (unsigned s = 0; s < t.SlotCount() && (flags & 1); ++s)
            access.SetMember(t.Slot(s)->RecordNumber() & 0x7FFFF, 1);
        NBViewSpecificCycInfo snapshot;
        const eCalWeekStart ws = (flags & 2) ? eWeekStartMonday : eWeekStartSunday;
        const short qs = 101;
        const int numbers[] = {2, 0, 4, 6, 9, 11, 13, 3};
        std::unique_ptr<NBIndexMgrBase> beside[8];
        for (int i = 0; i < 8; ++i) beside[i] = NBMakeIndex(db, numbers[i]);

        bool entriesOpen = false;
        for (int step = 0; step < 32 && in.More(); ++step) {
            // The top three bits pick the index and the remainder by 13 the operation. Each index
            // owns 32 consecutive values, so every operation can meet every index. 75 is place 2
            // (index 4) and operation 10. Both 10 and 12 end in the default case.
            const uint8_t op = in.U8();
            NBIndexMgrBase& idx = *beside[op >> 5];
            const un_date_time date(in.U32());
            // Signed on purpose of the ranges below: shifting keeps the sign, so 0xFF02 gives -1
            // for arg >> 8, and cursors and positions can be negative.
            const short arg = short(in.U16());
            std::unique_ptr<NBKey> key = idx.NewIndexKey();
            // Only date keys take the date. Keys of other indexes stay as NewIndexKey made them.
            if (auto* d = dynamic_cast<NBAbstractDateKey*>(key.get())) {
                if (arg & 1)
                    d->BuildMinForDate(date);
                else
                    d->BuildFromDate(date, short(arg >> 8));
            }
            CVError err = 0;
            switch (op % 13) {
            case 0: {
                // The block's address is used only between lock and unlock. A short input
                // overwrites just the start of the block, and an empty one leaves the snapshot's
                // memory from earlier steps alone.
                if (!block.empty() && snapshot.AllocateMemory(NBViewSpecificCycInfo::kBlockSize) == 0 &&
                    snapshot.LockMemory() == 0) {
                    std::memcpy(snapshot.GetAddress(), block.data(),
                                std::min<size_t>(block.size(), NBViewSpecificCycInfo::kBlockSize));
                    snapshot.UnlockMemory();
                }
                // The fields overlap in arg: 0x0170 gives cursor 368, bump mode 1, direction 1,
                // first argument 2 and a set flag from bit 8.
                snapshot.cursor = short(arg);
                snapshot.bumpMode = short(arg >> 4 & 1);
                snapshot.bumpDirection = short(arg >> 5 & 1);
                walk.TakeOwnership(short(1 + (arg >> 6 & 3)), &access, nullptr, &snapshot, &date, arg >> 8 & 1, ws, qs);
                break;
            }
            case 1:
                walk.ReleaseOwnership(&snapshot);
                break;
            case 2:
                // Set here because no ownership step need have come before this one.
                walk.SetAccessSet(&access);
                walk.Recalculate(&date, short(arg & 3), ws, qs, arg >> 2 & 1, uint16_t(arg >> 8));
                break;
            case 3:
                // The cursor can be from -2048 to 2047, so it often lies outside the table.
                walk.SetCursor(short(arg >> 4));
                walk.SetCursorDirection(short(arg & 1));
                for (int k = 0; k < 6; ++k) {
                    if (arg & 2)
                        walk.NextCyc(idx, key.get(), &err);
                    else
                        walk.PrevCyc(idx, key.get(), &err);
                    walk.RewindCyc();
                }
                break;
            case 4:
                walk.SetBumpMode(short(arg & 1));
                walk.SetBumpDirection(short(arg >> 1 & 1));
                walk.Bump(short(arg >> 4), short(arg >> 2 & 1), ws, qs);
                walk.Bump(ws, qs);
                // A negative number wraps here: -2048 is passed as 63488.
                walk.Unbump(uint16_t(arg >> 4), short(arg >> 3 & 1), ws, qs);
                break;
            case 5: {
                walk.findClosestItemBasedOnKey(idx, *key, eRelationalOp(arg % 5), &err);
                // The key fills both key parameters, so the range count and the binary search
                // below start from whatever this call leaves in it.
                walk.FindNthItemGTOrEQKey(idx, *key, long(arg >> 8), key.get(), &err);
                std::unique_ptr<NBKey> to = idx.NewIndexKey();
                to->SetToMaxValue();
                walk.NumInRange(idx, *key, *to);
                if (auto* d = dynamic_cast<NBAbstractDateKey*>(key.get())) walk.binarySearchForKey(*d, nullptr);
                break;
            }
            case 6:
                walk.SetAccessSet(&access);
                walk.BumpAllOnDate(&date, short(arg & 1), ws, qs, uint16_t(arg >> 8));
                break;
            case 7:
                if (auto* d = dynamic_cast<NBAbstractDateKey*>(key.get())) walk.BumpForRedrawScreen(*d, ws, qs);
                break;
            case 8: {
                std::vector<short> rows;
                for (int k = arg & 7; k > 0; --k) rows.push_back(short(in.U16()));
                // Up to seven rows with unchecked slot values. The page lives only for this one
                // call.
                Page page(idx, *key, short(arg >> 8 & 7), rows);
                walk.SetBumpMode(1);
                walk.BumpForPgupPgdn(&page, short(arg >> 3 & 1), ws, qs);
                break;
            }
            case 9:
                // A positive arg gives 0 to 7; a negative one wraps, -1 becoming 65535, so very
                // high numbers are tried as well.
                walk.AdjustSingleEntryOutOfHole(uint16_t(arg % 8), ws, qs);
                break;
            case 11: {
                // A view's collector over the index: the merged walk, the
                // entry tests on damaged entry records, positions.
                if (!entriesOpen) {
                    const std::vector<uint8_t> records = bytes(in, in.U16());
                    fuzzsupport::WriteEntryFixedFile(base + ".efl", records.data(), records.size());
                    fuzzsupport::WriteFile(base + ".evl", nullptr, 0);
                    fuzzsupport::WriteFile(base + ".ewl", nullptr, 0);
                    // If the open fails, entriesOpen stays false and the next collector step takes
                    // a new length and new records from the script.
                    entriesOpen = db.GetEntryRecMgr().Open(spec, CVFile::kShareDenyNone) == 0;
                }
                NBEntryCollector c(idx.IndexNumber(), arg & 1, arg >> 1 & 1, &access, &db, nullptr);
                // The filters and the type mask belong to the shared access set, so they stay in
                // force for later steps.
                access.WhoFilter().kind = (arg & 4) ? 4 : 3;
                access.CatFilter().kind = (arg & 8) ? 2 : 1;
                access.entryTypeMask = uint8_t(arg >> 8);
                // Leaves before ReleaseIndex, as the index has not been grabbed.
                if (c.Status() || c.GrabIndex()) break;
                NBEntry e(&db, entryread::kFixed | entryread::kDisplay, 0);
                std::unique_ptr<NBKey> at = idx.NewIndexKey();
                // With bit 4 set no part of the entry is asked for.
                const eEntryReadFlags rf = (arg & 16) ? eEntryReadFlags(0) : entryread::kFixed | entryread::kDisplay;
                DisplayFailures failures;
                // The start key is the lowest or the highest possible, so the walk can cover the
                // whole index in either direction.
                const bool forward = !(arg & 32);
                if (forward)
                    key->SetToMinValue();
                else
                    key->SetToMaxValue();
                int32_t r = forward ? c.GetFirstEntry(&e, at.get(), *key, rf, failures, &err)
                                    : c.GetLastEntry(&e, at.get(), *key, rf, failures, &err);
                // The count bounds the walk even when damaged pages lead it round in a circle: 65
                // entries at most, with the first.
                for (int k = 0; k < 64 && r != -1; ++k)
                    r = forward ? c.GetNextEntry(&e, at.get(), rf, failures, &err)
                                : c.GetPrevEntry(&e, at.get(), rf, failures, &err);
                const int32_t n = c.NumKeysInAccess();
                for (int32_t p = 1; p <= n && p <= 8; ++p) {
                    int32_t rec = -1;
                    int found = 0;
                    int32_t pos = 0;
                    // Positions count from 1. A key found by position is looked up again, but the
                    // two positions are not compared, since damaged counts need not agree.
                    if (c.GetKeyAtPosition(p, at.get(), &rec, arg >> 6 & 1) == 0)
                        c.GetPositionOfKey(*at, &found, &pos, arg >> 6 & 1);
                }
                c.ReleaseIndex();
                break;
            }
            default: {
                // The stored index with the record taken back, then positions.
                std::vector<uint8_t> r = record;
                // SetIndexWithAccessInfo gets only a pointer, so the record must have the full
                // size: longer input is cut, shorter is filled with zeros.
                r.resize(stored->GetIndexWithAccessInfoSize());
                // 2 is the number this index was made with; without bit 0 the input's own first
                // two bytes stand.
                if (arg & 1) nble::Put16(r.data(), 2);
                stored->SetIndexWithAccessInfo(r.data());
                if (stored->LockIndexWithAccess(&access)) break;
                int exact = 0;
                int32_t pos = 0, rec = -1;
                // Four positions in a row, from 1 to 4 when arg is 0. Large or negative args ask
                // for positions past the end, zero or below.
                for (int32_t p = 1 + (arg >> 4); p < 1 + (arg >> 4) + 4; ++p) {
                    stored->GetKeyAtPosition(p, key.get(), &rec);
                    stored->GetPositionOfKey(*key, &exact, &pos);
                }
                if (arg & 2) stored->FitAccessCountToRange(*key, itemKey(arg >> 8));
                // Uses the key and record the loop left behind; rec is still -1 if no position set
                // it.
                if (arg & 4) stored->RemoveKeyFromCount(*key, rec);
                std::vector<uint8_t> out(stored->GetIndexWithAccessInfoSize());
                stored->GetIndexWithAccessInfo(out.data());
                stored->ReleaseIndexWithAccess();
                break;
            }
            }
        }
        // The walk belongs to the database and outlives the access set and snapshot it was given,
        // so it must let go of them here.
        walk.ReleaseOwnership(nullptr);
    }
    // Only the working copies go. The seed files stay for the next input, and removing entry files
    // that were never written does no harm.
    for (const char* ext : kExts) std::remove((base + ext).c_str());
    for (const char* ext : kEntryExts) std::remove((base + ext).c_str());
    return 0;
}
