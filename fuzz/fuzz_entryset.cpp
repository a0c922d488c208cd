// Entry sets worked on by a script: three sets read, changed, combined,
// written, locked and freed in a store made from seed bytes (a .bfl and a
// .bvl file, possibly damaged) or in a fresh one (see fuzz_script.h for the
// input). Every result must be a code, never a crash or a read past a buffer;
// a walk is ascending and ends; a set read whole counts what it walks. In a
// fresh store a model of every stored set and of the sets in memory must
// agree with what the store reads back, and at the end every used block is
// a section of a live set.
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "db/storage/entryset.h"
#include "fuzz/fuzz_script.h"

namespace {

using Bits = std::bitset<kEntrySetMembers>;
constexpr int kSets = 3;
constexpr int32_t kRecords = 8; // the records the script names: 1 .. 8

// What a set in memory holds, as far as the model knows.
struct Handle {
    bool known = true; // false: the set's contents are not modelled until its next read
    Bits bits;
    bool dirty[kEntrySetSections] = {}; // sections changed since their last load
    int32_t bound = 0;
    bool reread = false; // the next write reads the record again first
};

int sectionOf(int32_t r) { return r >> 16; }

// Walks the set: ascending, ending, and giving every member once.
int64_t walk(NBEntrySet& s, const Bits* expect) {
    int64_t n = 0;
    int32_t last = -1;
    for (int32_t r = s.GetNext(1); r >= 0; r = s.GetNext(0)) {
        if (r <= last || r >= kEntrySetMembers) std::abort();
        if (expect && !expect->test(static_cast<size_t>(r))) std::abort();
        last = r;
        if (++n > kEntrySetMembers) std::abort();
    }
    if (s.GetNext(0) != -1) std::abort();
    return n;
}

class Harness {
public:
    Harness(NBBitStrRecMgr& mgr, bool fresh) : mgr_(mgr), fresh_(fresh) {
        for (auto& s : sets_) s = std::make_unique<NBEntrySet>(&mgr_);
    }

    void Run(fuzzscript::Script& in) {
        for (int steps = 0; in.More() && steps < 64; ++steps) step(in);
        finish();
    }

private:
    void forget(int i) { h_[i].known = false; }
    // Another set bound to the record may hold sections loaded before.
    void othersOn(int32_t rec, int but) {
        for (int j = 0; j < kSets; ++j)
            if (j != but && h_[j].bound == rec) forget(j);
    }
    void loaded(int i, int32_t rec) {
        Handle& h = h_[i];
        h.known = fresh_ && (rec == 0 || stored_.count(rec));
        h.bits = rec && stored_.count(rec) ? stored_[rec] : Bits();
        for (bool& d : h.dirty) d = false;
        h.bound = rec;
        h.reread = false;
    }
    void allDirty(int i) {
        for (bool& d : h_[i].dirty) d = true;
    }
    void check(int i) {
        NBEntrySet& s = *sets_[i];
        const Handle& h = h_[i];
        if (!fresh_ || !h.known) {
            walk(s, nullptr);
            return;
        }
        if (s.Count() != static_cast<int32_t>(h.bits.count()) || s.IsEmpty() != h.bits.none()) std::abort();
        if (h.bits.count() <= 4096 && walk(s, &h.bits) != static_cast<int64_t>(h.bits.count())) std::abort();
        for (int32_t r : {0, 1, 65535, 65536, 300001, kEntrySetMembers - 1})
            if (s.IsMember(r) != (h.bits.test(static_cast<size_t>(r)) ? 1 : 0)) std::abort();
    }

    void step(fuzzscript::Script& in) {
        const uint8_t op = in.U8();
        const int i = in.U8() % kSets;
        NBEntrySet& s = *sets_[i];
        Handle& h = h_[i];
        switch (op % 12) {
        case 0: { // a new record for the set, the members in memory kept
            int32_t r = -1;
            if (s.AllocRec(eBitStrWhoMembers, eLockUpdate, &r, in.U8()) == 0) {
                holder_[r] = i;
                if (r > kRecords) {
                    s.LockRec(r, eLockUpdate, 0);
                    forget(i);
                    return;
                }
                stored_[r] = Bits();
                h.bound = r;
                h.reread = false;
                allDirty(i);
            }
            break;
        }
        case 1: { // read, with a read or an update lock
            const int32_t rec = in.U8() % (kRecords + 1);
            const short mode = in.U8() & 1 ? eLockUpdate : eLockShared;
            if (s.Read(rec, mode) == 0) {
                loaded(i, rec);
                if (mode == eLockUpdate) holder_[rec] = i;
            } else {
                forget(i);
            }
            break;
        }
        case 2:
        case 3: { // a member set or flipped (some outside the range)
            const int32_t r = static_cast<int32_t>(in.U24() % (kEntrySetMembers + 16));
            const bool inRange = r < kEntrySetMembers;
            const bool was = inRange && h.bits.test(static_cast<size_t>(r));
            const bool now = op % 12 == 3 ? !was : (in.U8() & 1) != 0;
            const CVError rc = op % 12 == 3 ? s.ToggleMember(r) : s.SetMember(r, now);
            if ((rc == 0) != inRange && h.known) std::abort();
            if (rc == 0 && was != now) {
                h.bits.set(static_cast<size_t>(r), now);
                h.dirty[sectionOf(r)] = true;
            } else if (rc && inRange) {
                forget(i);
            }
            break;
        }
        case 4: { // written into the record it is bound to
            const bool reread = h.reread;
            const int32_t rec = h.bound;
            auto held = holder_.find(s.OwnRecord());
            if (held != holder_.end() && held->second != i) break;
            const CVError rc = s.Write();
            if (rc == 0) holder_.erase(s.OwnRecord());
            if (rc) {
                forget(i); // a reread may have come before the failure
                break;
            }
            if (reread && stored_.count(rec)) {
                for (int sec = 0; sec < kEntrySetSections; ++sec) {
                    if (h.dirty[sec]) continue;
                    for (size_t b = size_t(sec) << 16; b < size_t(sec + 1) << 16; ++b)
                        h.bits.set(b, stored_[rec].test(b));
                }
            }
            if (h.known)
                stored_[rec] = h.bits;
            else
                stored_.erase(rec); // not modelled any more
            for (bool& d : h.dirty) d = false;
            h.reread = true;
            othersOn(rec, i);
            break;
        }
        case 5: { // cleared, filled or inverted whole
            const uint8_t which = in.U8() % 3;
            const CVError rc = which == 0 ? s.Clear() : which == 1 ? s.SetAll() : s.Invert();
            if (rc) forget(i);
            if (which == 0) h.bits.reset();
            if (which == 1) h.bits.set();
            if (which == 2) h.bits.flip();
            allDirty(i);
            break;
        }
        case 6: { // combined with another set
            const int j = in.U8() % kSets;
            static const short modes[] = {eCombineOr, eCombineAnd, eCombineNot, eCombineAndNot, eCombineXor, 7};
            const short mode = modes[in.U8() % 6];
            const Bits other = h_[j].bits;
            if (s.Combine(*sets_[j], mode) || !h_[j].known) forget(i);
            switch (mode) {
            case eCombineOr: h.bits |= other; break;
            case eCombineAnd: h.bits &= other; break;
            case eCombineNot: h.bits.flip(); break;
            case eCombineAndNot: h.bits &= ~other; break;
            case eCombineXor: h.bits ^= other; break;
            default: h.bits |= ~other; break;
            }
            allDirty(i);
            break;
        }
        case 7: { // a record freed
            const int32_t rec = in.U8() % kRecords + 1;
            if (mgr_.FreeRec(rec) == 0) {
                stored_.erase(rec);
                holder_.erase(rec);
                for (int j = 0; j < kSets; ++j)
                    if (h_[j].bound == rec) forget(j);
            }
            break;
        }
        case 8: { // read whole
            const int32_t rec = in.U8() % (kRecords + 1);
            const short mode = in.U8() & 1 ? eLockUpdate : 0;
            if (s.ReadAll(rec, mode) == 0) {
                loaded(i, rec);
                if (mode == eLockUpdate) holder_[rec] = i;
                if (rec) allDirty(i);
                if (walk(s, nullptr) != s.Count()) std::abort();
            } else {
                forget(i);
            }
            break;
        }
        case 9: check(i); break;
        case 10: { // a lock taken or let go, binding the set to the record
            const int32_t rec = in.U8() % kRecords + 1;
            const eLockModes mode = static_cast<eLockModes>(in.U8() % 3 + 1);
            const int on = in.U8() & 1;
            if (s.LockRec(rec, mode, on) == 0) {
                if (mode != eLockShared && on) holder_[rec] = i;
                if (mode == eLockUpdate && !on) holder_.erase(rec);
                if (rec != h.bound) {
                    // Bound elsewhere, the set's sections load from there.
                    forget(i);
                    h.bound = rec;
                }
                h.reread = true;
            }
            break;
        }
        default: { // assigned from another set
            const int j = in.U8() % kSets;
            if (j == i) break;
            s = *sets_[j];
            h.bits = h_[j].bits;
            if (!h_[j].known) forget(i);
            allDirty(i);
            break;
        }
        }
    }

    void finish() {
        for (int i = 0; i < kSets; ++i) check(i);
        sets_[0].reset();
        sets_[1].reset();
        sets_[2].reset();
        const int64_t total = mgr_.FixedFile().Header().Total();
        for (int32_t rec = 1; rec <= total; ++rec)
            for (int k = 0; k < 100 && mgr_.HowLockedRec(rec); ++k)
                mgr_.LockRec(rec, static_cast<eLockModes>(mgr_.HowLockedRec(rec)), 0);
        if (!fresh_) return;
        // Every set reads back as written, and every used block is one of
        // their sections.
        int32_t blocks = 0;
        for (const auto& [rec, bits] : stored_) {
            NBEntrySet t(&mgr_);
            if (t.ReadAll(rec, 0)) std::abort();
            if (t.Count() != static_cast<int32_t>(bits.count())) std::abort();
            if (bits.count() <= 4096) walk(t, &bits);
        }
        for (int32_t rec = 1; rec <= total; ++rec) {
            stBitStrRec img;
            if (mgr_.ReadRec(rec, &img, eLockShared)) continue;
            mgr_.LockRec(rec, eLockShared, 0);
            for (const stBitStrSlot& slot : img.slots) blocks += slot.pos != 0;
        }
        const int32_t used = mgr_.HeapFile().NumRecs();
        if (used >= 0 && used != blocks) std::abort();
    }

    NBBitStrRecMgr& mgr_;
    bool fresh_;
    std::unique_ptr<NBEntrySet> sets_[kSets];
    Handle h_[kSets];
    std::map<int32_t, Bits> stored_;
    // Which set took the update lock of a record. The lock table is the
    // process's, not the set's: a set may not write a record whose lock
    // another set of the same program took (its image may be stale).
    std::map<int32_t, int> holder_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    static const std::string base = fuzzsupport::ScratchBase("fuzz_entryset");
    bool seeded = false;
    fuzzscript::Script script = fuzzscript::Begin(data, size, base, ".bfl", ".bvl", &seeded);
    {
        NBBitStrRecMgr mgr;
        CVFileSpec spec(base.c_str());
        const CVError rc = seeded ? mgr.Open(spec, CVFile::kShareDenyNone) : mgr.Create(spec, CVFile::kShareDenyNone);
        if (rc == 0) {
            // Commits deferred: the disk is not what is being tested.
            mgr.SetFlushFlag(1);
            Harness h(mgr, !seeded);
            h.Run(script);
        }
    }
    fuzzscript::RemoveStore(base, ".bfl", ".bvl");
    return 0;
}
