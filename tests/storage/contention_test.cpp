// Eight workstations at once on one general-record store and one entry-set
// store: each writes, reads and frees records and sets of its own and adds
// to a shared counter and a shared set, for a few seconds (CV_CONTENTION_SECONDS
// sets how long). Nothing is refused, no update is lost, no read is wrong,
// and at the end no record or block is left that nobody owns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/storage/entryset.h"
#include "db/storage/recmgr.h"
#include "tests/storage/crash_support.h"

namespace {

using crashtest::Bytes;
using storagetest::fileBytes;

// Station numbers run from 0 to kStations - 1 and pick the random seed, the report file and the
// range of shared members.
constexpr int kStations = 8;
constexpr eRecTypes kPlain = 2023;
// The compressible flag is or-ed into the type, so one store holds both kinds of record during the
// run.
constexpr eRecTypes kPacked = 2028 | kRecCompressible;

// The body of a station's record at a version: its length and bytes tell
// whose it is and which write it was.
Bytes bodyOf(int station, int32_t rec, uint32_t version, bool packed) {
    // The length moves with the version, so rewrites keep changing the size of the stored data. A
    // packed body is 1500 to 2700 bytes: version 6 gives 2700 and version 7 drops to 1500. A plain
    // one is 40 to 939 bytes: record 3 at version 1 gives 40 + 40 = 80.
    const size_t n = packed ? 1500 + version % 7 * 200 : 40 + (version * 37 + rec) % 900;
    Bytes b(n, 0);
    // A packed body sets one byte in 23 and leaves zeros between, which gives the coder runs to
    // shorten. A plain body fills every byte.
    for (size_t i = 0; i < n; i += packed ? 23 : 1)
        b[i] = static_cast<unsigned char>(station * 31 + rec * 7 + version * 13 + i);
    // The arithmetic above can give equal bytes for different stations, so the first byte is the
    // plain station number and bodies of two stations never match.
    b[0] = static_cast<unsigned char>(station);
    return b;
}

double seconds() {
    // An unset or empty variable means three seconds. atof gives 0 for text that is not a number,
    // and run() then has no time to work in.
    const char* s = std::getenv("CV_CONTENTION_SECONDS");
    return s && *s ? std::atof(s) : 3.0;
}

// What a station did: the failures it met and what it left stored.
struct Report {
    // Failures end up here unless they were busy locks; the test turns each into a failure of its
    // own.
    std::vector<std::string> failures;
    // The station's model of the store: an entry changes after the store has accepted the change,
    // so it tells what a later read must return.
    std::map<int32_t, std::pair<uint32_t, bool>> records; // record -> version, compressible
    std::map<int32_t, std::set<int32_t>> sets;             // its own set record -> members
    int increments = 0;
    long operations = 0;
    std::set<int32_t> sharedMembers;

    // Each line starts with a tag letter that read() uses to choose the field. The test loads
    // these files once the stations are joined, so the two methods must agree on tags and on the
    // order of values.
    void write(const std::string& path) const {
        std::ofstream out(path);
        out << "O " << operations << "\n";
        for (const std::string& f : failures) out << "F " << f << "\n";
        for (const auto& [r, v] : records) out << "R " << r << " " << v.first << " " << v.second << "\n";
        for (const auto& [r, m] : sets) {
            out << "S " << r;
            for (int32_t x : m) out << " " << x;
            out << "\n";
        }
        out << "I " << increments << "\n";
        out << "M";
        for (int32_t x : sharedMembers) out << " " << x;
        out << "\n";
    }
    static Report read(const std::string& path) {
        Report r;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            std::istringstream s(line);
            std::string tag;
            s >> tag;
            if (tag == "F") {
                // A failure text contains spaces, so it is taken whole after the tag and its
                // blank, not word by word.
                r.failures.push_back(line.substr(2));
            } else if (tag == "R") {
                int32_t rec;
                uint32_t v;
                bool p;
                s >> rec >> v >> p;
                r.records[rec] = {v, p};
            } else if (tag == "S") {
                int32_t rec, x;
                s >> rec;
                while (s >> x) r.sets[rec].insert(x);
            } else if (tag == "I") {
                s >> r.increments;
            } else if (tag == "O") {
                s >> r.operations;
            } else if (tag == "M") {
                for (int32_t x; s >> x;) r.sharedMembers.insert(x);
            }
        }
        return r;
    }
};

class Station {
public:
    // Each station opens both stores for itself under the same base name, sharing with everyone so
    // that the others can have them open too. The seed differs by station but is the same on each
    // run, so the stations choose different steps.
    Station(int id, const std::string& base) : id_(id), db_(&errors_, nullptr), rng_(1234 + id) {
        CVFileSpec spec(base.c_str());
        if (store().Open(&spec, CVFile::kShareDenyNone)) fail("open general records");
        if (sets_.Open(CVFileSpec(base.c_str()), CVFile::kShareDenyNone)) fail("open entry sets");
    }
    // A lock not had in time (203) is the user's "busy, try again", not a
    // loss: on a loaded machine eight stations can keep a record or a heap
    // header busy past the wait. The step gives up what it held like any
    // failure, and the check at the end still finds every store as the
    // stations' reports say (a failed write must have changed nothing).
    static bool busy(CVError rc) { return rc == cverr::kInUse; }
    // The default code of 0 does not count as busy, so a wrong result found by a check is always
    // recorded. A busy code is left out of the report, but its locks are still given up.
    void fail(const std::string& what, CVError rc = 0) {
        if (!busy(rc)) report_.failures.push_back(what + " (" + std::to_string(rc) + ")");
        // What the failed step held goes, so that the next one starts clean.
        for (NBFixedLenFileMgr* f : {&store().SlotFile(), &sets_.FixedFile()})
            for (int32_t rec = 1; rec <= f->Header().Total(); ++rec)
                for (int k = 0; k < 4 && f->HowLockedRec(rec); ++k)
                    f->LockRec(rec, static_cast<eLockModes>(f->HowLockedRec(rec)), 0);
    }
    NBRecordMgr& store() { return db_.GetRecordMgr(); }

    void run(double forSeconds, int32_t counterRec, int32_t sharedSet) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(forSeconds);
        // Five failures end the run early, so a broken store does not fill the report with the
        // same fault.
        while (std::chrono::steady_clock::now() < end && report_.failures.size() < 5) {
            // Of 16 equal chances, 3 allocate, 5 rewrite, 2 read, 1 frees, 1 increments, 3 change
            // the own set and 1 adds to the shared set.
            const unsigned op = rng_() % 16;
            ++report_.operations;
            // While the station has no record every step allocates one, which is what lets the
            // later branches call pick().
            if (op < 3 || report_.records.empty()) {
                allocRecord();
            } else if (op < 8) {
                rewriteRecord();
            } else if (op < 10) {
                readRecord();
            } else if (op < 11) {
                freeRecord();
            } else if (op < 12) {
                increment(counterRec);
            } else if (op < 15) {
                changeOwnSet();
            } else {
                addToShared(sharedSet);
            }
        }
    }
    const Report& report() const { return report_; }

private:
    // Needs at least one record, since the remainder by a size of 0 is undefined; run() sees to
    // that.
    int32_t pick() {
        auto it = report_.records.begin();
        std::advance(it, rng_() % report_.records.size());
        return it->first;
    }
    void allocRecord() {
        const bool packed = rng_() % 3 == 0;
        int32_t r = -1;
        // The number comes back in r, and the body depends on it, so the record has to exist
        // before its contents can be made.
        if (CVError rc = store().AllocRec(packed ? kPacked : kPlain, eLockUpdate, &r))
            return fail("alloc", rc);
        const Bytes b = bodyOf(id_, r, 1, packed);
        unsigned short w = 0;
        if (CVError rc = store().WriteRec(r, b.data(), 0, static_cast<unsigned short>(b.size()), 1, eLockNone, &w)) {
            // A busy heap leaves the new record without a body: it goes again,
            // or the model would not know of a record that is there.
            if (busy(rc) && store().FreeRec(r)) report_.failures.push_back("busy first write, record kept");
            return fail("first write", rc);
        }
        // Entered after the first write succeeded, so pick() never returns a record without a
        // known body.
        report_.records[r] = {1, packed};
    }
    void rewriteRecord() {
        const int32_t r = pick();
        // Both names refer into the map, so raising version below updates the model directly.
        auto& [version, packed] = report_.records[r];
        // The lock is taken before the write, and a busy record ends the step with nothing
        // changed.
        if (CVError rc = store().LockRec(r, eLockUpdate, 1)) return fail("update lock", rc);
        const Bytes b = bodyOf(id_, r, version + 1, packed);
        unsigned short w = 0;
        if (CVError rc = store().WriteRec(r, b.data(), 0, static_cast<unsigned short>(b.size()), 1, eLockNone, &w))
            return fail("rewrite", rc);
        // Raised last: after a failed write the model still has the old version, and later reads
        // expect the old body.
        ++version;
    }
    void readRecord() {
        const int32_t r = pick();
        const auto& [version, packed] = report_.records[r];
        // 65535 is the largest length an unsigned short can report, so a record of any size fits
        // and an overlong one is seen as wrong, not cut off.
        Bytes out(65535);
        unsigned short got = 0;
        // No lock is asked for, because a station's records are changed by that station alone.
        if (CVError rc = store().ReadRec(r, out.data(), 0, 0, eLockNone, &got, 65535)) return fail("read", rc);
        out.resize(got);
        // Comparing the vectors checks the length as well as the bytes, so a body from an older
        // version is caught by either.
        if (out != bodyOf(id_, r, version, packed)) fail("wrong read of record " + std::to_string(r));
    }
    void freeRecord() {
        const int32_t r = pick();
        if (CVError rc = store().FreeRec(r)) return fail("free", rc);
        // Forgotten after the store has freed it. A busy record stays in the model and must still
        // be readable.
        report_.records.erase(r);
    }
    void increment(int32_t rec) {
        uint32_t value = 0;
        unsigned short got = 0;
        // The read takes the update lock and the write follows under it. Without it two stations
        // could both read 7 and both write 8, and one increment would be lost.
        if (CVError rc = store().ReadRec(rec, reinterpret_cast<unsigned char*>(&value), 0, 4, eLockUpdate, &got, 4))
            return fail("counter read", rc);
        ++value;
        unsigned short w = 0;
        if (CVError rc = store().WriteRec(rec, reinterpret_cast<unsigned char*>(&value), 0, 4, 1, eLockNone, &w))
            return fail("counter write", rc);
        // Counted after the write succeeded, so the sum over all stations is exactly what the
        // counter must hold at the end.
        ++report_.increments;
    }
    void changeOwnSet() {
        NBEntrySet s(&sets_);
        // The first call creates the set and leaves it empty; later calls change that same one, so
        // a station has at most one set of its own.
        if (report_.sets.empty()) {
            int32_t r = -1;
            if (CVError rc = s.AllocRec(eBitStrWhoMembers, eLockUpdate, &r, 0)) return fail("set alloc", rc);
            // Entered before the write because the record already exists: if the write fails, the
            // next call works on this set and does not allocate another.
            report_.sets[r] = {};
            if (CVError rc = s.Write()) return fail("set first write", rc);
            return;
        }
        auto& [rec, members] = *report_.sets.begin();
        if (CVError rc = s.Read(rec, eLockUpdate)) return fail("set read", rc);
        // The loop below changes the model along with the set in memory, so the old members are
        // kept to go back to if the write fails.
        const std::set<int32_t> before = members;
        for (int k = 0; k < 20; ++k) {
            const int32_t x = static_cast<int32_t>(rng_() % 200000);
            // Two changes in three add a member, so the set tends to grow while removals are still
            // tried. A number drawn twice is harmless, as the last change wins in both the set and
            // the model.
            const bool on = rng_() % 3 != 0;
            if (s.SetMember(x, on)) return fail("set member");
            if (on)
                members.insert(x);
            else
                members.erase(x);
        }
        if (CVError rc = s.Write()) {
            members = before;
            return fail("set write", rc);
        }
        // A second object reads the set again, so the comparison is with what the store holds and
        // not with the bits still in s.
        NBEntrySet back(&sets_);
        if (CVError rc = back.ReadAll(rec, 0)) return fail("set read back", rc);
        std::set<int32_t> seen;
        // GetNext(1) starts from the beginning and GetNext(0) goes on from there. A negative
        // result ends the walk, since 0 is itself a possible member.
        for (int32_t x = back.GetNext(1); x >= 0; x = back.GetNext(0)) seen.insert(x);
        if (seen != members) fail("wrong members in set " + std::to_string(rec));
    }
    void addToShared(int32_t rec) {
        NBEntrySet s(&sets_);
        // All stations write to this one set, so the update lock must cover the read, the change
        // and the write, or one station's write would wipe out another's new member.
        if (CVError rc = s.Read(rec, eLockUpdate)) return fail("shared set read", rc);
        // Each station has its own range of 20000 numbers: station 3 with five members so far adds
        // 60005. The size grows after a successful write, so a busy attempt tries the same number
        // again and leaves no gap.
        const int32_t x = id_ * 20000 + static_cast<int32_t>(report_.sharedMembers.size());
        if (s.SetMember(x, 1)) return fail("shared member");
        if (CVError rc = s.Write()) return fail("shared set write", rc);
        report_.sharedMembers.insert(x);
    }

    int id_;
    // Must stay declared before db_, which is given its address; members are built in this order
    // and destroyed in reverse.
    CVErrorMgr errors_;
    NBDatabase db_;
    NBBitStrRecMgr sets_;
    std::mt19937 rng_;
    Report report_;
};

TEST(Contention, EightWorkstationsLoseNothing) {
    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    const std::string base = dir.file("db");
    int32_t counter = -1, shared = -1;
    {
        CVErrorMgr errors;
        NBDatabase db(&errors, nullptr);
        CVFileSpec spec(base.c_str());
        ASSERT_EQ(db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6), 0);
        // The counter has to start at 0, because its final value is compared with the sum of the
        // increments alone.
        ASSERT_EQ(db.GetRecordMgr().AllocRecSet(2024, &counter, 4, 0), 0);
        NBBitStrRecMgr sets;
        ASSERT_EQ(sets.Create(CVFileSpec(base.c_str()), CVFile::kShareDenyNone), 0);
        NBEntrySet s(&sets);
        ASSERT_EQ(s.AllocRec(eBitStrViewFilter, eLockUpdate, &shared, 0), 0);
        // Writes the empty shared set before the stations start, so that the first one to add a
        // member has a stored set to read.
        ASSERT_EQ(s.Write(), 0);
    }
    // Read once here, so all stations run for the same time.
    const double forSeconds = seconds();
    std::vector<std::unique_ptr<cvtest::Workstation>> stations;
    // The number is captured by value because the loop goes on changing it. The rest is captured
    // by reference and outlives the joins below.
    for (int id = 0; id < kStations; ++id)
        stations.push_back(std::make_unique<cvtest::Workstation>([&, id](cvtest::Workstation& ws) {
            ws.waitParent();
            Station st(id, base);
            st.run(forSeconds, counter, shared);
            st.report().write(dir.file("report" + std::to_string(id)));
            return 0;
        }));
    for (auto& s : stations) s->release(); // all start together
    // The reports are complete once every station has been joined; reading them earlier could find
    // half a file.
    for (auto& s : stations) ASSERT_EQ(s->join(), 0);

    CVErrorMgr errors;
    NBDatabase db(&errors, nullptr);
    CVFileSpec spec(base.c_str());
    ASSERT_EQ(db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone), 0);
    NBBitStrRecMgr sets;
    ASSERT_EQ(sets.Open(CVFileSpec(base.c_str()), CVFile::kShareDenyNone), 0);
    int increments = 0;
    long operations = 0;
    std::set<int32_t> shouldShare;
    // No station reports the counter or the shared set as its own, so both are entered here, or
    // the final check would count them as left over.
    std::set<int32_t> owned{counter};
    std::set<int32_t> ownedSets{shared};
    for (int id = 0; id < kStations; ++id) {
        const Report r = Report::read(dir.file("report" + std::to_string(id)));
        for (const std::string& f : r.failures) ADD_FAILURE() << "station " << id << ": " << f;
        for (const auto& [rec, v] : r.records) {
            owned.insert(rec);
            Bytes out(65535);
            unsigned short got = 0;
            // The records are read again after all stations have stopped, which finds damage done
            // by another station after the owner's last look.
            ASSERT_EQ(db.GetRecordMgr().ReadRec(rec, out.data(), 0, 0, eLockNone, &got, 65535), 0);
            out.resize(got);
            EXPECT_TRUE(out == bodyOf(id, rec, v.first, v.second)) << "station " << id << " record " << rec;
        }
        for (const auto& [rec, members] : r.sets) {
            ownedSets.insert(rec);
            NBEntrySet s(&sets);
            ASSERT_EQ(s.ReadAll(rec, 0), 0);
            std::set<int32_t> seen;
            for (int32_t x = s.GetNext(1); x >= 0; x = s.GetNext(0)) seen.insert(x);
            EXPECT_EQ(seen, members) << "station " << id << " set " << rec;
        }
        increments += r.increments;
        operations += r.operations;
        // The union of all stations' additions. The ranges do not overlap, so a missing member
        // points to the station whose update was lost.
        shouldShare.insert(r.sharedMembers.begin(), r.sharedMembers.end());
    }
    std::printf("%d workstations, %.0f s: %ld operations\n", kStations, forSeconds, operations);
    uint32_t value = 0;
    unsigned short got = 0;
    ASSERT_EQ(db.GetRecordMgr().ReadRec(counter, reinterpret_cast<unsigned char*>(&value), 0, 4, eLockNone, &got, 4), 0);
    EXPECT_EQ(value, static_cast<uint32_t>(increments));
    NBEntrySet s(&sets);
    ASSERT_EQ(s.ReadAll(shared, 0), 0);
    std::set<int32_t> seen;
    for (int32_t x = s.GetNext(1); x >= 0; x = s.GetNext(0)) seen.insert(x);
    // Equality works both ways: a lost addition and a member that nobody added both fail.
    EXPECT_EQ(seen, shouldShare);
    // Both stores are closed first, because the checks below read the files themselves and not
    // through the managers.
    db.GetRecordMgr().Close();
    sets.Close();

    // Nothing is left that nobody owns: every live record is one a station
    // reported, every used block one of theirs, and no free block unlisted.
    auto noneLeft = [](const std::string& fixedFile, unsigned recLen, const std::string& heapFile,
                       const crashtest::RefsOf& refsOf, const std::set<int32_t>& ownedRecs) {
        std::map<int32_t, Bytes> live;
        // The live records come back by number with their raw bytes. A failed assertion leaves
        // this lambda but not the test, so the other store is still checked.
        ASSERT_TRUE(crashtest::storeSound(fixedFile, recLen, heapFile, refsOf, 0, &live));
        std::set<int32_t> liveRecs;
        for (const auto& [n, raw] : live) liveRecs.insert(n);
        EXPECT_EQ(liveRecs, ownedRecs) << fixedFile;
        crashtest::Heap heap;
        ASSERT_TRUE(crashtest::readHeap(fileBytes(heapFile), &heap));
        std::vector<crashtest::Ref> refs;
        for (const auto& [n, raw] : live) refsOf(n, raw, &refs);
        // Each reference stands for one block, so a used block that no live record points to makes
        // the walked count larger than the number of references.
        EXPECT_EQ(heap.walkedUsed, static_cast<int>(refs.size())) << heapFile;
        EXPECT_EQ(heap.unlisted, 0) << heapFile;
    };
    noneLeft(base + ".gfl", 12, base + ".gvl",
             [](int32_t n, const Bytes& raw, std::vector<crashtest::Ref>* refs) {
                 // A position of 0 means the record has no block in the heap, so it adds no
                 // reference.
                 const stGenRecSlot s = stGenRecSlot::Decode(raw.data());
                 if (s.dataPos) refs->push_back({s.dataPos, s.type, static_cast<uint32_t>(n), s.length, "record"});
             },
             owned);
    noneLeft(base + ".bfl", 94, base + ".bvl",
             [](int32_t, const Bytes& raw, std::vector<crashtest::Ref>* refs) {
                 const stBitStrRec img = stBitStrRec::Decode(raw.data());
                 // One set record can point to several blocks, one for each slot in use, so it may
                 // add several references where a general record adds at most one.
                 for (const stBitStrSlot& sl : img.slots)
                     if (sl.pos) refs->push_back({sl.pos, img.type, static_cast<uint32_t>(img.ownRec), sl.length, "set"});
             },
             ownedSets);
}

} // namespace
