// Index page maps worked on by a script: sessions begun and ended, page IDs
// read, update lists applied, maps made and freed, in a store made from seed
// bytes (a .pfl and a .pvl file, possibly damaged) or in a fresh one (see
// fuzz_script.h for the input). Every result must be a code, never a crash or
// a read past a buffer. In a fresh store a model of every stored map must
// agree with what a session reads, during an update session with what it
// applied, and at the end every used block is a section of a live map.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "db/storage/pagemap.h"
#include "fuzz/fuzz_script.h"

namespace {

using Items = std::map<int32_t, uint16_t>; // entry -> page ID; the others 0
constexpr int32_t kRecords = 6;

class Harness {
public:
    Harness(NBIndexPageMapRecMgr& mgr, bool fresh) : mgr_(mgr), fresh_(fresh), map_(&mgr) {}

    void Run(fuzzscript::Script& in) {
        for (int steps = 0; in.More() && steps < 48; ++steps) step(in);
        finish();
    }

private:
    uint16_t expected(int32_t entry) const {
        auto it = session_.find(entry);
        return it == session_.end() ? 0 : it->second;
    }
    // Entries the script names lie close together or far apart.
    static int32_t entryFrom(fuzzscript::Script& in) {
        const uint8_t how = in.U8();
        const uint32_t v = in.U24();
        if (how & 1) return static_cast<int32_t>(v % 600);                     // the first section
        if (how & 2) return static_cast<int32_t>((v % 64) * 8192 + v % 300);     // any section's start
        return static_cast<int32_t>(v % (kPageMapEntries + 40)) - 20;           // some outside
    }

    void step(fuzzscript::Script& in) {
        const uint8_t op = in.U8();
        switch (op % 7) {
        case 0: { // a session begins
            const int32_t rec = in.U8() % (kRecords + 1);
            const int forUpdate = in.U8() & 1;
            if (map_.BeginSession(rec, forUpdate) == 0) {
                rec_ = rec;
                update_ = forUpdate != 0;
                known_ = fresh_ && stored_.count(rec);
                session_ = known_ ? stored_[rec] : Items();
            }
            break;
        }
        case 1: { // the session ends: an update session stores what it applied
            if (!map_.InSession()) {
                if (map_.EndSession()) std::abort();
                break;
            }
            const CVError rc = map_.EndSession();
            if (rc) {
                known_ = false; // sections written, the record not
                break;
            }
            if (update_) {
                if (known_)
                    stored_[rec_] = session_;
                else
                    stored_.erase(rec_);
            }
            break;
        }
        case 2: { // page IDs read
            for (int k = in.U8() % 4 + 1; k > 0; --k) {
                const int32_t e = entryFrom(in);
                uint16_t id = 0xFFFF;
                const CVError rc = map_.GetPageID(e, &id);
                const bool valid = e >= 0 && e < kPageMapEntries;
                if (!map_.InSession() || !fresh_) continue;
                if (known_ && (rc == 0) != valid) std::abort();
                if (known_ && rc == 0 && id != expected(e)) std::abort();
                if (rc && valid) known_ = false;
            }
            break;
        }
        case 3: { // an update list applied
            const uint16_t n = static_cast<uint16_t>(in.U8() % 6 + 1);
            NBIndexPageMapUpdateList list(n);
            Items after = session_;
            bool valid = true;
            for (uint16_t k = 0; k < n; ++k) {
                const int32_t e = entryFrom(in);
                const uint16_t id = in.U16();
                list.Add(static_cast<uint32_t>(e), id);
                valid = valid && e >= 0 && e < kPageMapEntries;
                if (e >= 0) after[e] = id;
            }
            const CVError rc = map_.UpdateMap(list);
            if (rc == 0) {
                if (!valid && known_) std::abort();
                session_ = after;
            } else if (valid && map_.InSession() && update_) {
                known_ = false; // some sections may be in memory changed
            }
            break;
        }
        case 4: { // a new map
            int32_t r = -1;
            if (!map_.InSession() && mgr_.AllocRec(&r) == 0 && r <= kRecords) stored_[r] = Items();
            break;
        }
        case 5: { // a map freed (never the one in session)
            const int32_t rec = in.U8() % kRecords + 1;
            if (map_.InSession() && rec == rec_) break;
            if (mgr_.FreeRec(rec) == 0) stored_.erase(rec);
            break;
        }
        default: { // another map object reads a stored map whole
            const int32_t rec = in.U8() % kRecords + 1;
            NBIndexPageMap other(&mgr_);
            if (other.BeginSession(rec, 0)) break;
            const bool check = fresh_ && stored_.count(rec) && !(map_.InSession() && rec == rec_);
            if (check)
                for (const auto& [e, id] : stored_[rec]) {
                    uint16_t got = 0xFFFF;
                    if (other.GetPageID(e, &got) || got != id) std::abort();
                }
            other.EndSession();
            break;
        }
        }
    }

    void finish() {
        if (map_.InSession() && map_.EndSession() == 0 && update_) {
            if (known_)
                stored_[rec_] = session_;
            else
                stored_.erase(rec_);
        }
        if (!fresh_ || map_.InSession()) return;
        int32_t blocks = 0;
        const int64_t total = mgr_.FixedFile().Header().Total();
        for (int32_t rec = 1; rec <= total; ++rec) {
            stIndexPageMapHdr h;
            if (mgr_.ReadRec(rec, &h)) continue;
            for (const stPageMapSectionInfo& s : h.sections) blocks += s.pos != 0;
            if (!stored_.count(rec)) continue;
            NBIndexPageMap reader(&mgr_);
            if (reader.BeginSession(rec, 0)) std::abort();
            for (const auto& [e, id] : stored_[rec]) {
                uint16_t got = 0xFFFF;
                if (reader.GetPageID(e, &got) || got != id) std::abort();
            }
            reader.EndSession();
        }
        const int32_t used = mgr_.HeapFile().NumRecs();
        if (used >= 0 && used != blocks) std::abort();
    }

    NBIndexPageMapRecMgr& mgr_;
    bool fresh_;
    NBIndexPageMap map_;
    std::map<int32_t, Items> stored_;
    int32_t rec_ = 0;
    bool update_ = false;
    bool known_ = false;
    Items session_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    static const std::string base = fuzzsupport::ScratchBase("fuzz_pagemap");
    bool seeded = false;
    fuzzscript::Script script = fuzzscript::Begin(data, size, base, ".pfl", ".pvl", &seeded);
    {
        NBIndexPageMapRecMgr mgr;
        CVFileSpec spec(base.c_str());
        const CVError rc = seeded ? mgr.Open(spec, CVFile::kShareDenyNone) : mgr.Create(spec, CVFile::kShareDenyNone);
        if (rc == 0) {
            // Commits deferred: the disk is not what is being tested.
            mgr.SetFlushFlag(1);
            Harness h(mgr, !seeded);
            h.Run(script);
        }
    }
    fuzzscript::RemoveStore(base, ".pfl", ".pvl");
    return 0;
}
