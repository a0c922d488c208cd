// Damaged entry sets: the bytes are one stored set, its 94-byte .bfl record
// and its whole .bvl heap file. The set is read, walked, read whole, changed
// and written back, and freed. Every result must be a code, never a crash or
// a read past a buffer; what reads back whole must count what it walks, and
// what was written must read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/storage/entryset.h"
#include "fuzz/fuzz_stores.h"

namespace {


// Walks the set; the members must come in ascending order and end.
int32_t walk(NBEntrySet& s) {
    int32_t n = 0, last = -1;
    for (int32_t r = s.GetNext(1); r >= 0; r = s.GetNext(0)) {
        if (r <= last || r >= kEntrySetMembers) std::abort();
        last = r;
        ++n;
    }
    if (s.GetNext(0) != -1) std::abort();
    return n;
}

// A set read whole counts exactly what it walks.
void checkWhole(NBBitStrRecMgr& mgr) {
    NBEntrySet t(&mgr);
    if (t.ReadAll(1, 0) == 0 && walk(t) != t.Count()) std::abort();
}

// A member just written reads back (its section was loaded and written).
void checkMember(NBBitStrRecMgr& mgr, int32_t member) {
    NBEntrySet t(&mgr);
    if (t.Read(1, eLockShared) || !t.IsMember(member)) std::abort();
    mgr.LockRec(1, eLockShared, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + stBitStrRec::kSize) return 0;
    static SilentSink sink;
    kernel::SetAlertSink(&sink);
    const uint8_t flags = data[0];
    const std::string base = WriteStore("fuzz_entryset", ".bfl", ".bvl", stBitStrRec::kSize,
                                        NBBitStrRecMgr::kMaxRecs, data + 1, size - 1);
    {
        NBBitStrRecMgr mgr;
        CVFileSpec spec(base.c_str());
        if (mgr.Open(spec, CVFile::kShareDenyNone) == 0) {
            NBEntrySet s(&mgr);
            if (s.Read(1, eLockUpdate) == 0) {
                const stBitStrRec before = s.Image();
                walk(s);
                s.IsMember(flags * 2053);
                s.Count();
                checkWhole(mgr);
                const int32_t member = (flags * 4099) % kEntrySetMembers;
                if (flags & 1) s.Invert();
                if (s.SetMember(member, 1) == 0 && s.Write() == 0) {
                    if (DistinctBlocks(before.slots, s.Image().slots)) checkMember(mgr, member);
                    checkWhole(mgr);
                } else {
                    mgr.LockRec(1, eLockUpdate, 0);
                }
            }
            mgr.FreeRec(1);
        }
    }
    RemoveStore(base, ".bfl", ".bvl");
    return 0;
}
