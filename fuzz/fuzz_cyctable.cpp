// Damaged recurring-entry tables and bounds indexes. The input gives the
// stored bodies of the table (record 13), of the bounds index's header
// (record 17) and of up to eight bounds pages, then a script of operations:
// the table is loaded and worked on through every operation that reads those
// bytes. Every result must be a code, never a crash, an endless loop or a
// read past a buffer.
//
// Input: u8 page count, u8 flags (bit 0: the header's descriptors are made to
// name the page records), then length-prefixed bodies (u16 little-endian
// length and bytes) of record 13, record 17 and each page, then the script.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/lebytes.h"
#include "db/storage/recmgr.h"
#include "fuzz/fuzz_support.h"
#include "os/cvfeedback.h"

namespace {

// The next bytes of the input, and zeros once it is used up.
struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t U8() {
        if (!left) return 0;
        --left;
        return *p++;
    }
    uint16_t U16() { return uint16_t(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (uint32_t(U16()) << 16); }
    std::vector<uint8_t> Bytes(size_t n) {
        std::vector<uint8_t> out;
        while (n-- && left) out.push_back(U8());
        return out;
    }
};

class Stopper : public CVTaskFeedbackProtocol {
public:
    explicit Stopper(int at) : CVTaskFeedbackProtocol(0, 0), at_(at) {}

protected:
    short TrackCycle(long, long) override { return ++n_ == at_ ? 201 : 0; }

private:
    int at_, n_ = 0;
};

bool put(NBRecordMgr& store, int32_t rec, const std::vector<uint8_t>& body) {
    return fuzzsupport::PutBody(store, rec, body.data(), body.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    Reader in{data, size};
    const unsigned pages = in.U8() % 9;
    const uint8_t flags = in.U8();
    std::vector<uint8_t> table = in.Bytes(in.U16());
    std::vector<uint8_t> header = in.Bytes(in.U16());
    std::vector<std::vector<uint8_t>> pageBodies;
    for (unsigned i = 0; i < pages; ++i) pageBodies.push_back(in.Bytes(in.U16()));

    // A store with the fixed records of a database and eight page records,
    // made once and copied for each input.
    static const std::string base = fuzzsupport::ScratchBase("fuzz_cyctable");
    static const std::string seed = base + "_seed";
    static bool made = false;
    if (!made) {
        CVErrorMgr errors;
        NBDatabase db(&errors, nullptr);
        CVFileSpec spec(seed.c_str());
        if (db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID)) return 0;
        for (int32_t rec = 1; rec <= 38; ++rec) {
            int32_t got = -1;
            db.GetRecordMgr().AllocRec(rec == 13 ? 2001 : rec == 17 ? 2002 : rec > 30 ? 2003 : 2004, eLockNone, &got);
        }
        made = true;
    }
    for (const char* ext : {".gfl", ".gvl"}) {
        std::FILE* from = std::fopen((seed + ext).c_str(), "rb");
        std::FILE* to = std::fopen((base + ext).c_str(), "wb");
        char buf[4096];
        for (size_t n; from && to && (n = std::fread(buf, 1, sizeof buf, from)) > 0;) std::fwrite(buf, 1, n, to);
        if (from) std::fclose(from);
        if (to) std::fclose(to);
    }
    {
        CVErrorMgr errors;
        NBDatabase db(&errors, nullptr);
        NBRecordMgr& store = db.GetRecordMgr();
        CVFileSpec spec(base.c_str());
        if (store.Open(&spec, CVFile::kShareDenyNone)) return 0;
        // Nothing here must reach the disk's platters.
        store.SetFlushFlag(1);
        std::vector<int32_t> pageRecs;
        for (size_t i = 0; i < pageBodies.size(); ++i) {
            put(store, int32_t(31 + i), pageBodies[i]);
            pageRecs.push_back(int32_t(31 + i));
        }
        if ((flags & 1) && header.size() >= stCycBndsHeader::kSize)
            for (size_t i = 0; i < pageRecs.size(); ++i)
                nble::Put32(header.data() + stCycBndsHeader::kDescriptorOffset + i * stCycBndsHeader::kDescriptorSize,
                            uint32_t(pageRecs[i]));
        put(store, NBCycTable::kRecNo, table);
        put(store, NBCycBndsIndex::kHeaderRecNo, header);

        NBCycTable& t = *db.GetCycTable();
        t.Load();
        const eCalWeekStart ws = (flags & 2) ? eWeekStartMonday : eWeekStartSunday;
        short qs = 101;
        for (int step = 0; step < 24 && in.left; ++step) {
            const uint8_t op = in.U8();
            const short slot = short(in.U8() % 8);
            diskInfo d;
            un_date_time date(in.U32());
            switch (op % 13) {
            case 0:
                t.Read(eLockModes(op >> 4 & 1), op >> 5 & 1);
                break;
            case 1:
            case 2: {
                const std::vector<uint8_t> raw = in.Bytes(diskInfo::kSize);
                std::copy(raw.begin(), raw.end(), d.bytes);
                d.SetRecordNumber(int32_t(1 + (d.RecordNumber() & 0xFFFF)));
                NBCycInfo info(&t);
                info.CopyDiskInfo(&d, 0);
                short n = -1;
                if (op % 13 == 1)
                    t.AddCycInfo(&info, &n, ws, qs, op >> 7);
                else
                    t.ChangeCycInfo(slot, &info, ws, qs);
                break;
            }
            case 3:
                t.DeleteCycInfo(slot, op >> 7);
                break;
            case 4: {
                int none = 0;
                t.AddHole(slot, &date, &none, ws, qs);
                break;
            }
            case 5:
                t.IsValidOccurrenceDate(uint16_t(slot), &date, ws, qs);
                break;
            case 6: {
                const std::vector<uint8_t> pairs = in.Bytes(8u * (in.U8() % 16));
                t.ImportBounds(uint16_t(slot), pairs.data(), short(pairs.size()));
                break;
            }
            case 7: {
                short count = 0;
                t.GetBndsForXport(slot, &count);
                break;
            }
            case 8: {
                Stopper stop(op >> 4);
                t.Repair(&stop, ws, qs);
                break;
            }
            case 9: {
                t.SetPriorityDescending(op >> 7);
                t.Sort();
                t.Reposition(slot, op >> 6 & 1);
                short cmp = 0;
                if (unsigned(slot) < t.SlotCount()) t.binarySearchForDiskInfo(*t.Slot(slot), &cmp);
                t.integrityCheck();
                break;
            }
            case 10: {
                NBCycInfo info(&t);
                if (t.GetCycInfo(&info, uint16_t(slot))) break;
                info.SetDate(&date, op >> 4 & 3, ws, qs);
                for (int k = 0; k < 8; ++k) info.Bump(op >> 6 & 1, ws, qs);
                break;
            }
            case 11:
                qs = short(in.U16() % 1300);
                t.ChangeQuarterStart(ws, qs);
                break;
            case 12: {
                if (unsigned(slot) >= t.SlotCount()) break;
                NBCycBndsIndex& b = t.Bounds();
                diskInfo copy = *t.Slot(slot);
                if (op & 0x10) b.SetLowerBound(&copy, &date, ws, qs);
                if (op & 0x20) b.SetUpperBound(&copy, &date, ws, qs);
                NBCycBnds hole;
                hole.first = date;
                hole.second = un_date_time(in.U32());
                if (op & 0x40) t.TranslateHole(uint16_t(slot), &hole);
                b.GetLowerBound(&copy);
                b.GetUpperBound(&copy);
                b.IsCycBeforeDate(&copy, &date);
                break;
            }
            }
        }
    }
    std::remove((base + ".gfl").c_str());
    std::remove((base + ".gvl").c_str());
    return 0;
}
