// The paged index side by side, in one run on the same disk, at growing
// sizes: insert, exact find, a walk of ten keys from a found one, and
// removal, one key at a time, each under the index's lock as a workstation
// takes it (writes committed before the lock goes). Beside it an SQLite
// table of the same keys under an index (WAL, synchronous=FULL, one
// statement a transaction), std::multimap as the limit in memory, and the
// raw system calls a page's change or read costs (pwrite + fdatasync, pread).
//
//   index_sidebyside [--dir DIR] [--quick]
//
// An index holds the entries of one entry file: at most 524,288 record
// numbers and as many pages as the page table takes. Sizes past what it can
// hold are measured for the others only. The per-key cost should stay flat
// as the index grows.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/sidebyside_support.h"
#include "db/database/db.h"
#include "db/storage/indexmgr.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "db/storage/testindex.h"

using namespace sidebyside;

namespace {

constexpr uint16_t kKeyLength = 8; // key size 12 with the tie-breaker, as the schedule index
constexpr int kWalk = 10;

uint64_t keyOf(std::mt19937_64& rng) { return rng() & 0x00FFFFFFFFFFFFFFull; }

void keyBytes(uint64_t k, unsigned char* b) {
    for (int i = 7; i >= 0; --i, k >>= 8) b[i] = static_cast<unsigned char>(k);
}

struct Engine {
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
    std::unique_ptr<NBTestingIndex> idx;
    NBKey key{kKeyLength, true}, out{kKeyLength, true};

    explicit Engine(const std::string& base) {
        CVFileSpec spec(base.c_str());
        check(db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6) == 0, "general store");
        check(db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone) == 0, "page maps");
        idx = std::make_unique<NBTestingIndex>(db, kKeyLength, true);
        check(idx->CreateIndex() == 0, "create index");
    }
    void set(uint64_t k) {
        unsigned char b[8];
        keyBytes(k, b);
        key.BuildFromBytes(b, 8);
    }
    void insert(uint64_t k, int32_t rec) {
        set(k);
        check(idx->InsertItem(key, rec) == 0, "insert");
    }
};

} // namespace

// A row against the in-memory limit (the index not measured: "-").
void inMemory(const char* what, double engine, double map) {
    if (engine > 0)
        std::printf("%-58s %10.2f %10.3f %6.0fx  (in memory)\n", what, engine, map, engine / map);
    else
        std::printf("%-58s %10s %10.3f\n", what, "-", map);
}

int main(int argc, char** argv) {
    const sidebyside::Options options = sidebyside::parseOptions(argc, argv, "index_sidebyside");
    const std::string& work = options.work;
    const bool quick = options.quick;
    const int durableN = quick ? 40 : 200;
    const int fastN = quick ? 200 : 2000;
    const std::vector<long> sizes = quick ? std::vector<long>{10000, 100000}
                                          : std::vector<long>{10000, 100000, 300000, 1000000};
    // What the index can hold: record numbers of the entry file, and pages
    // of the page table filled about two-thirds by random inserts.
    const long capacity = 330000;

    std::printf("in %s; keys of %d bytes and a tie-breaker, random order\n\n", work.c_str(), kKeyLength);
    std::printf("%-58s %10s %10s %7s %10s %7s\n", "operation (median per key, us)", "index", "other", "ratio",
                "limit", "ratio");

    Engine engine(work + "/org");
    Sql sql(work + "/sqlite.db");
    sql.exec("CREATE TABLE t(k BLOB NOT NULL, rec INTEGER NOT NULL)");
    sql.exec("CREATE INDEX tk ON t(k)");
    sqlite3_stmt* ins = sql.prepare("INSERT INTO t(k, rec) VALUES(?, ?)");
    sqlite3_stmt* get = sql.prepare("SELECT rec FROM t WHERE k = ? LIMIT 1");
    sqlite3_stmt* walk = sql.prepare("SELECT rec FROM t WHERE k >= ? ORDER BY k LIMIT 10");
    sqlite3_stmt* del = sql.prepare("DELETE FROM t WHERE k = ? AND rec = ?");
    std::multimap<uint64_t, int32_t> mm;
    std::vector<std::pair<uint64_t, int32_t>> keys; // every key stored, for finds and removals
    std::mt19937_64 rng(2024);
    std::mt19937 pick(7);
    int32_t nextRec = 1;
    uint64_t counter = 1;

    auto bindKey = [](sqlite3_stmt* st, int i, uint64_t k) {
        unsigned char b[8];
        keyBytes(k, b);
        sqlite3_bind_blob(st, i, b, 8, SQLITE_TRANSIENT);
    };
    // The raw limit: a page changed and committed, a page read.
    const int rawFd = ::open((work + "/raw.dat").c_str(), O_RDWR | O_CREAT, 0644);
    check(rawFd >= 0 && ::ftruncate(rawFd, 16384 * 64) == 0, "raw file");
    std::vector<unsigned char> page(16384, 0x41);

    long have = 0;
    for (long n : sizes) {
        const bool engineToo = n <= capacity;
        // Grown to n keys: the index with its commits held back (as a rebuild
        // writes it), SQLite in one transaction, the map in memory.
        if (engineToo) {
            engine.db.SetFlushFlag(1);
            check(engine.idx->LockAndLoadIndex(eIndexWrite) == 0, "lock");
        }
        sql.exec("BEGIN");
        for (; have < n; ++have) {
            const uint64_t k = keyOf(rng);
            const int32_t rec = nextRec++;
            if (engineToo) engine.insert(k, rec);
            bindKey(ins, 1, k);
            sqlite3_bind_int(ins, 2, rec);
            stepDone(ins);
            mm.emplace(k, rec);
            keys.emplace_back(k, rec);
        }
        sql.exec("COMMIT");
        if (engineToo) {
            check(engine.idx->LockIndex(eIndexWrite, 0) == 0, "unlock");
            engine.db.SetFlushFlag(0);
            check(engine.db.Flush() == 0, "flush");
        }
        std::printf("\n-- %ld keys%s\n", n, engineToo ? "" : " (more than an index holds: the others only)");

        // Insert: a fresh key, durable, under the write lock; the same keys
        // into SQLite. The three take turns.
        std::vector<std::pair<uint64_t, int32_t>> added, addedSql;
        {
            Row r{"insert a key"};
            r.limitName = "pwrite+fdatasync";
            std::mt19937_64 same(counter), again(counter);
            Op mine = nullptr;
            if (engineToo)
                mine = [&](int) {
                    check(engine.idx->LockAndLoadIndex(eIndexWrite) == 0, "lock");
                    const uint64_t k = keyOf(same);
                    engine.insert(k, nextRec);
                    added.emplace_back(k, nextRec++);
                    check(engine.idx->LockIndex(eIndexWrite, 0) == 0, "unlock");
                };
            measure(r, durableN, 1, mine,
                    [&](int) {
                        const uint64_t k = keyOf(again);
                        const int32_t rec = 2000000000 - int32_t(addedSql.size());
                        bindKey(ins, 1, k);
                        sqlite3_bind_int(ins, 2, rec);
                        stepDone(ins);
                        addedSql.emplace_back(k, rec);
                    },
                    [&](int i) {
                        stamp(page.data(), page.size(), counter++);
                        check(::pwrite(rawFd, page.data(), 4096, 16384 * (i % 64)) == 4096, "pwrite");
                        check(::fdatasync(rawFd) == 0, "fdatasync");
                    });
            counter += 1000;
            print(r);
            std::mt19937_64 third(counter);
            inMemory("  the same in a std::multimap", r.engine,
                     medianUs(fastN, 20, [&](int i) { mm.emplace(keyOf(third), 1000000000 + i); }));
        }
        // Exact find of a stored key, under a read lock.
        {
            Row r{"find a key"};
            r.limitName = "pread of a page";
            Op mine = nullptr;
            if (engineToo)
                mine = [&](int) {
                    const auto& [k, rec] = keys[pick() % keys.size()];
                    check(engine.idx->LockAndLoadIndex(eIndexRead) == 0, "read lock");
                    engine.set(k);
                    int32_t got = -1;
                    check(engine.idx->FindFirstKeyGTorEQ(engine.key, &engine.out, false, &got) == 0, "find");
                    check(engine.idx->LockIndex(eIndexRead, 0) == 0, "read unlock");
                };
            measure(r, fastN, 10, mine,
                    [&](int) {
                        bindKey(get, 1, keys[pick() % keys.size()].first);
                        if (sqlite3_step(get) != SQLITE_ROW) fail("sqlite find");
                        sqlite3_reset(get);
                    },
                    [&](int i) { check(::pread(rawFd, page.data(), 16384, 16384 * (i % 64)) == 16384, "pread"); });
            print(r);
            volatile int32_t sink = 0;
            inMemory("  the same in a std::multimap", r.engine, medianUs(fastN, 50, [&](int) {
                         auto it = mm.find(keys[pick() % keys.size()].first);
                         sink = sink + it->second;
                     }));
        }
        // A walk of ten keys from the first at or after a random key.
        {
            Row r{"walk ten keys from a key"};
            r.limitName = "pread of a page";
            Op mine = nullptr;
            if (engineToo)
                mine = [&](int) {
                    check(engine.idx->LockAndLoadIndex(eIndexRead) == 0, "read lock");
                    engine.set(keyOf(rng));
                    int32_t got = -1;
                    if (engine.idx->FindFirstKeyGTorEQ(engine.key, &engine.out, false, &got) == 0)
                        for (int j = 1; j < kWalk && engine.idx->NextItem(&engine.out, false, &got) == 0; ++j) {
                        }
                    check(engine.idx->LockIndex(eIndexRead, 0) == 0, "read unlock");
                };
            measure(r, fastN, 10, mine,
                    [&](int) {
                        bindKey(walk, 1, keyOf(rng));
                        while (sqlite3_step(walk) == SQLITE_ROW) {
                        }
                        sqlite3_reset(walk);
                    },
                    [&](int i) { check(::pread(rawFd, page.data(), 16384, 16384 * (i % 64)) == 16384, "pread"); });
            print(r);
            volatile int32_t sink = 0;
            inMemory("  the same in a std::multimap", r.engine, medianUs(fastN, 50, [&](int) {
                         auto it = mm.lower_bound(keyOf(rng));
                         for (int j = 0; j < kWalk && it != mm.end(); ++j, ++it) sink = sink + it->second;
                     }));
        }
        // Removal of the keys just inserted, durable, under the write lock.
        {
            Row r{"remove a key"};
            r.limitName = "pwrite+fdatasync";
            size_t i = 0, j = 0;
            Op mine = nullptr;
            if (engineToo)
                mine = [&](int) {
                    const auto& [k, rec] = added[i++];
                    check(engine.idx->LockAndLoadIndex(eIndexWrite) == 0, "lock");
                    engine.set(k);
                    check(engine.idx->DeleteItem(engine.key, rec) == 0, "remove");
                    check(engine.idx->LockIndex(eIndexWrite, 0) == 0, "unlock");
                };
            measure(r, durableN, 1, mine,
                    [&](int) {
                        const auto& [k, rec] = addedSql[j++];
                        bindKey(del, 1, k);
                        sqlite3_bind_int(del, 2, rec);
                        stepDone(del);
                    },
                    [&](int n) {
                        stamp(page.data(), page.size(), counter++);
                        check(::pwrite(rawFd, page.data(), 4096, 16384 * (n % 64)) == 4096, "pwrite");
                        check(::fdatasync(rawFd) == 0, "fdatasync");
                    });
            print(r);
        }
        if (engineToo) {
            check(engine.idx->LockAndLoadIndex(eIndexRead) == 0, "read lock");
            std::printf("   (the index: %u pages, %u items)\n", unsigned(engine.idx->Table().Pages()),
                        unsigned(engine.idx->Table().Items()));
            check(engine.idx->LockIndex(eIndexRead, 0) == 0, "read unlock");
        }
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(get);
    sqlite3_finalize(walk);
    sqlite3_finalize(del);
    ::close(rawFd);
    engine.db.GetRecordMgr().Close();
    engine.db.GetPageMapRecMgr().Close();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return 0;
}
