// A workstation writing, allocating and freeing general records and entry
// sets is killed (SIGKILL) at a random moment, again and again on the same
// files (CV_RANDOM_KILLS sets how often). After each kill another process
// finds the files sound, every record whose operation had returned as it
// left it, and the one in flight as it was or as it was to be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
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

int kills() {
    const char* s = std::getenv("CV_RANDOM_KILLS");
    return s && *s ? std::atoi(s) : 25;
}

// A record's body at a version: mostly zeros for odd numbers (those of the
// records made first are compressible), else dense.
bool packedRec(int32_t rec) { return rec % 2 == 1; }
Bytes bodyOf(int32_t rec, uint32_t version) {
    const bool packed = packedRec(rec);
    const size_t n = packed ? 1000 + (version * 131 + rec) % 2500 : 20 + (version * 97 + rec * 13) % 3000;
    Bytes b(n, 0);
    for (size_t i = 0; i < n; i += packed ? 17 : 1) b[i] = static_cast<unsigned char>(rec * 7 + version * 3 + i);
    return b;
}
std::set<int32_t> membersOf(int32_t set, uint32_t version) {
    std::set<int32_t> m;
    std::mt19937 rng(set * 1000 + version);
    const int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) m.insert(static_cast<int32_t>(rng() % 300000));
    return m;
}

// What the stores hold, as far as completed operations tell: records and
// sets by number, each at a version (0: a record without body).
struct Model {
    std::map<int32_t, uint32_t> records, sets;
    std::string text() const {
        std::ostringstream o;
        for (const auto& [r, v] : records) o << "r " << r << " " << v << "\n";
        for (const auto& [r, v] : sets) o << "s " << r << " " << v << "\n";
        return o.str();
    }
    static Model parse(const std::string& t) {
        Model m;
        std::istringstream in(t);
        std::string tag;
        int32_t r;
        uint32_t v;
        while (in >> tag >> r >> v) (tag == "r" ? m.records : m.sets)[r] = v;
        return m;
    }
};

// The workstation: runs operations until it is killed, telling the parent
// through the pipe what it begins ("b op rec version") and what returned
// ("e result").
void work(const std::string& base, const Model& model, int out, unsigned seed) {
    CVErrorMgr errors;
    NBDatabase db(&errors, nullptr);
    NBRecordMgr& store = db.GetRecordMgr();
    CVFileSpec spec(base.c_str());
    NBBitStrRecMgr sets;
    if (store.Open(&spec, CVFile::kShareDenyNone) || sets.Open(CVFileSpec(base.c_str()), CVFile::kShareDenyNone))
        ::_exit(3);
    Model m = model;
    std::mt19937 rng(seed);
    auto tell = [out](const std::string& line) {
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    };
    for (int step = 0; step < 100000; ++step) {
        const unsigned op = rng() % 10;
        CVError rc = 0;
        int32_t result = 0;
        if (op < 2 || m.records.size() < 3) {
            tell("b alloc 0 1\n");
            int32_t r = -1;
            rc = store.AllocRec(2023, eLockUpdate, &r);
            const Bytes b = bodyOf(r, 1);
            unsigned short w = 0;
            if (!rc) rc = store.WriteRec(r, b.data(), 0, static_cast<unsigned short>(b.size()), 1, eLockNone, &w);
            result = r;
            if (!rc) m.records[r] = 1;
        } else if (op < 7) {
            auto it = m.records.begin();
            std::advance(it, rng() % m.records.size());
            const uint32_t v = it->second + 1;
            tell("b write " + std::to_string(it->first) + " " + std::to_string(v) + "\n");
            const Bytes b = bodyOf(it->first, v);
            rc = store.LockRec(it->first, eLockUpdate, 1);
            unsigned short w = 0;
            if (!rc) rc = store.WriteRec(it->first, b.data(), 0, static_cast<unsigned short>(b.size()), 1, eLockNone, &w);
            if (!rc) it->second = v;
        } else if (op < 8) {
            auto it = m.records.begin();
            std::advance(it, rng() % m.records.size());
            tell("b free " + std::to_string(it->first) + " 0\n");
            rc = store.FreeRec(it->first);
            if (!rc) m.records.erase(it);
        } else {
            auto it = m.sets.begin();
            std::advance(it, rng() % m.sets.size());
            const uint32_t v = it->second + 1;
            tell("b set " + std::to_string(it->first) + " " + std::to_string(v) + "\n");
            NBEntrySet s(&sets);
            rc = s.Read(it->first, eLockUpdate);
            if (!rc) rc = s.Clear();
            for (int32_t x : membersOf(it->first, v))
                if (!rc) rc = s.SetMember(x, 1);
            if (!rc) rc = s.Write();
            if (!rc) it->second = v;
        }
        if (rc) ::_exit(10); // nothing fails while nobody else works on the files
        tell("e " + std::to_string(result) + "\n");
    }
    ::_exit(0);
}

TEST(RandomKills, NoDeathDamagesWhatReturnedOrWhatIsInFlight) {
    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    const std::string base = dir.file("db");
    Model model;
    {
        CVErrorMgr errors;
        NBDatabase db(&errors, nullptr);
        CVFileSpec spec(base.c_str());
        ASSERT_EQ(db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6), 0);
        for (int32_t r = 1; r <= 8; ++r) {
            int32_t n = -1;
            ASSERT_EQ(db.GetRecordMgr().AllocRec(packedRec(r) ? (2028 | kRecCompressible) : 2023, eLockNone, &n), 0);
            ASSERT_EQ(n, r);
            storagetest::putBody(db.GetRecordMgr(), r, bodyOf(r, 1));
            model.records[r] = 1;
        }
        NBBitStrRecMgr sets;
        ASSERT_EQ(sets.Create(CVFileSpec(base.c_str()), CVFile::kShareDenyNone), 0);
        for (int k = 0; k < 3; ++k) {
            NBEntrySet s(&sets);
            int32_t r = -1;
            ASSERT_EQ(s.AllocRec(eBitStrWhoMembers, eLockUpdate, &r, 0), 0);
            for (int32_t x : membersOf(r, 1)) ASSERT_EQ(s.SetMember(x, 1), 0);
            ASSERT_EQ(s.Write(), 0);
            model.sets[r] = 1;
        }
    }
    std::mt19937 rng(77);
    std::set<int32_t> leftEmpty;
    std::map<std::string, int> inFlight; // the kills by what they cut short
    const int rounds = kills();
    for (int round = 0; round < rounds; ++round) {
        int pipeFd[2];
        ASSERT_EQ(::pipe(pipeFd), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFd[0]);
            work(base, model, pipeFd[1], static_cast<unsigned>(round) * 7919u + 1);
        }
        ::close(pipeFd[1]);
        // Killed at a moment of its work: from a tenth of a millisecond to 30.
        ::usleep(100 + rng() % 30000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the workstation ended by itself: " << status;
        std::string log;
        char buf[4096];
        for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
        ::close(pipeFd[0]);

        // Replay what returned; what began last and did not return is in flight.
        std::istringstream lines(log);
        std::string tag, op;
        int32_t rec = 0, flightRec = 0;
        uint32_t version = 0, flightVersion = 0;
        std::string flightOp;
        while (lines >> tag) {
            if (tag == "b") {
                lines >> op >> rec >> version;
                flightOp = op;
                flightRec = rec;
                flightVersion = version;
            } else {
                int32_t result = 0;
                lines >> result;
                if (flightOp == "alloc" && result > 0) model.records[result] = 1;
                if (flightOp == "write") model.records[flightRec] = flightVersion;
                if (flightOp == "free") model.records.erase(flightRec);
                if (flightOp == "set") model.sets[flightRec] = flightVersion;
                flightOp.clear();
            }
        }
        const std::string at = "kill " + std::to_string(round) + " in " + (flightOp.empty() ? "between" : flightOp);
        ++inFlight[flightOp.empty() ? "between operations" : flightOp];

        // The files as their bytes tell, then each record through the stores.
        std::map<int32_t, Bytes> liveRecs, liveSets;
        ASSERT_TRUE(crashtest::storeSound(
            base + ".gfl", 12, base + ".gvl",
            [](int32_t n, const Bytes& raw, std::vector<crashtest::Ref>* refs) {
                const stGenRecSlot s = stGenRecSlot::Decode(raw.data());
                if (s.dataPos) refs->push_back({s.dataPos, s.type, static_cast<uint32_t>(n), s.length, "record"});
            },
            round + 1, &liveRecs))
            << at;
        ASSERT_TRUE(crashtest::storeSound(
            base + ".bfl", 94, base + ".bvl",
            [](int32_t, const Bytes& raw, std::vector<crashtest::Ref>* refs) {
                const stBitStrRec img = stBitStrRec::Decode(raw.data());
                for (const stBitStrSlot& sl : img.slots)
                    if (sl.pos) refs->push_back({sl.pos, img.type, static_cast<uint32_t>(img.ownRec), sl.length, "set"});
            },
            round + 1, &liveSets))
            << at;
        CVErrorMgr errors;
        NBDatabase db(&errors, nullptr);
        CVFileSpec spec(base.c_str());
        ASSERT_EQ(db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone), 0) << at;
        NBBitStrRecMgr sets;
        ASSERT_EQ(sets.Open(CVFileSpec(base.c_str()), CVFile::kShareDenyNone), 0) << at;
        // nullopt: the record is not there (211); any other failure is damage.
        auto read = [&](int32_t r) -> std::optional<Bytes> {
            Bytes out(65535);
            unsigned short got = 0;
            const CVError rc = db.GetRecordMgr().ReadRec(r, out.data(), 0, 0, eLockNone, &got, 65535);
            if (rc == 211) return std::nullopt;
            EXPECT_EQ(rc, 0) << "record " << r;
            out.resize(rc ? 0 : got);
            if (rc) out.push_back(0xEE); // never a body the model holds
            return out;
        };
        for (const auto& [r, v] : model.records) {
            const std::optional<Bytes> got = read(r);
            if (flightOp == "write" && r == flightRec) {
                const bool newer = got == bodyOf(r, flightVersion);
                EXPECT_TRUE(newer || got == bodyOf(r, v)) << at << ": record " << r;
                if (newer) model.records[r] = flightVersion;
            } else if (flightOp == "free" && r == flightRec) {
                EXPECT_TRUE(!got || got == bodyOf(r, v)) << at << ": record " << r;
            } else {
                EXPECT_TRUE(got == bodyOf(r, v)) << at << ": record " << r << " changed";
            }
        }
        if (flightOp == "free" && !read(flightRec)) model.records.erase(flightRec);
        // A record the workstation was allocating: empty, or with its body;
        // taken into the model when it has one.
        // (One left empty by an earlier death was never handed out: it stays
        // empty, unreachable, for the recovery scan.)
        for (const auto& [r, raw] : liveRecs) {
            if (model.records.count(r)) continue;
            const std::optional<Bytes> got = read(r);
            const bool empty = got && got->empty();
            EXPECT_TRUE((leftEmpty.count(r) && empty) || (flightOp == "alloc" && (empty || got == bodyOf(r, 1))))
                << at << ": record " << r;
            if (got && !got->empty()) model.records[r] = 1;
            if (empty) leftEmpty.insert(r);
        }
        for (auto& [r, v] : model.sets) {
            NBEntrySet s(&sets);
            ASSERT_EQ(s.ReadAll(r, 0), 0) << at << ": set " << r;
            std::set<int32_t> seen;
            for (int32_t x = s.GetNext(1); x >= 0; x = s.GetNext(0)) seen.insert(x);
            const bool newer = flightOp == "set" && r == flightRec && seen == membersOf(r, flightVersion);
            EXPECT_TRUE(newer || seen == membersOf(r, v)) << at << ": set " << r;
            if (newer) v = flightVersion;
        }
        if (HasFailure()) return;
    }
    std::printf("%d kills, no damage:", rounds);
    for (const auto& [what, n] : inFlight) std::printf(" %d in %s", n, what.c_str());
    std::printf("\n");
}

} // namespace
