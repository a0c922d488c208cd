// Side by side, in one run on the same disk: this engine's storage
// operations, what a user would pick instead (SQLite in WAL mode with
// synchronous=FULL, every write carrying a value of its own so that nothing
// is skipped) and the raw system-call limit, with the ratios between them.
//
//   sidebyside [--dir DIR] [--quick]
//
// DIR must lie on the disk to be measured (not a memory file system, where a
// commit costs nothing); it defaults to the system's temporary directory.
// Absolute times drift from run to run; the ratios within one run do not.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/storage/bitwords.h"
#include "db/storage/entryset.h"
#include "db/storage/fixedlen.h"
#include "db/storage/recmgr.h"
#include "os/cvfile.h"
#include "bench/sidebyside_support.h"

using namespace sidebyside;

namespace {

// ---- the engine's stores ----

struct GeneralStore {
    // The order of these members matters: db is built with the address of errors, and store is
    // bound to the record manager inside db, so each needs the one before it. Destruction runs the
    // other way round.
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
    NBRecordMgr& store = db.GetRecordMgr();
    explicit GeneralStore(const std::string& base) {
        CVFileSpec spec(base.c_str());
        check(store.Create(&spec, CVFile::kShareDenyNone, 6) == 0, "general store create");
    }
};

// ---- lock hand-over between two processes ----

// Shared between the two processes: when the holder let go, when the waiter
// got the lock.
struct HandOver {
    // It starts at -1, becomes r once the holder has the lock for round r, and r + rounds + 1 once
    // the waiter is through with it. With 20 rounds, round 3 shows as 3 and then 24; round numbers
    // end at 19 and the done marks start at 21, so the two cannot be mixed up.
    std::atomic<int> round;
    std::atomic<int> waiting; // the waiter is about to wait for `round`
    // Indexed by round, so handOvers must not be asked for more than 1024 rounds.
    double released[1024];
    double got[1024];
};

// One process holds the lock and lets it go once the other waits for it; the
// other records when it got it. lock(true)/lock(false) take and release.
// The hand-over times of `rounds` rounds; the holds come from `seed`.
std::vector<double> handOvers(int rounds, unsigned seed, const std::function<void*()>& open,
                              const std::function<void(void*, bool)>& lock) {
    // A shared anonymous mapping is kept across fork as the same memory. With a private one each
    // process would write to a copy of its own, and both would wait forever.
    auto* h = static_cast<HandOver*>(
        ::mmap(nullptr, sizeof(HandOver), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    check(h != MAP_FAILED, "mmap");
    new (h) HandOver();
    // Zero is a real round, so both start at -1; otherwise either side could take the fresh memory
    // for a signal about round 0.
    h->round = -1;
    h->waiting = -1;
    // The fork comes before open() on either side, so that each process has a handle of its own.
    // An open file description lock belongs to the description, which a forked descriptor shares,
    // so an inherited one would not conflict with itself; an SQLite connection must not be carried
    // over a fork either.
    pid_t pid = ::fork();
    check(pid >= 0, "fork");
    // The child leaves this block by _exit, so it neither runs the parent's destructors on the
    // open stores nor prints the parent's buffered output a second time.
    if (pid == 0) {
        void* mine = open();
        for (int r = 0; r < rounds; ++r) {
            while (h->round.load() != r) ::usleep(50);
            // Told before the blocking call, since nothing can be told from inside it. The
            // holder's sleep of at least 2 ms covers the short gap between this store and the real
            // wait.
            h->waiting = r;
            lock(mine, true); // blocks until the holder lets go
            h->got[r] = nowUs();
            lock(mine, false);
            // Set only after the lock is released and got[r] is written, so the holder finds the
            // lock free when it starts the next round.
            h->round = r + rounds + 1; // done with round r
        }
        ::_exit(0);
    }
    void* mine = open();
    // The lock is held for a while after the waiter came: 2 to 40 ms, the
    // same times for every kind of lock measured.
    std::mt19937 holds(seed);
    for (int r = 0; r < rounds; ++r) {
        // The lock is taken before the round is announced. The other way round, the waiter could
        // get it first and there would be no hand-over to time.
        lock(mine, true);
        h->round = r;
        while (h->waiting.load() != r) ::usleep(50);
        ::usleep(2000 + holds() % 38000); // the waiter is blocked by now
        // Read before the release, so the time measured includes the release call itself and the
        // waiter's time cannot come before it.
        h->released[r] = nowUs();
        lock(mine, false);
        while (h->round.load() != r + rounds + 1) ::usleep(20);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Every got[r] is in place here: the parent has seen the done mark of each round and has
    // waited for the child. The times must be copied out before the mapping goes.
    std::vector<double> lat;
    for (int r = 0; r < rounds; ++r) lat.push_back(h->got[r] - h->released[r]);
    ::munmap(h, sizeof(HandOver));
    return lat;
}

// Locks or unlocks one byte with an open file description lock. With wait the call blocks until
// the byte is free; without it a conflict returns -1 at once. The descriptor must be open for
// writing to take F_WRLCK.
int rawLock(int fd, short type, bool wait) {
    // Zeroing the whole structure also clears l_pid, which the OFD commands require to be 0.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    // The same byte that lockFile in main passes to VirtualLock, 536,871,679. A lock may lie past
    // the end of the file, so it needs no data there.
    fl.l_start = 0x20000000 + 767;
    fl.l_len = 1;
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
}

} // namespace

// Runs the sections in a fixed order, because later ones use what earlier ones leave behind: the
// SQLite update and read closures serve both record stores, the rows made in one test are freed in
// the next, and the lock test opens fixed.efl again by its path.
int main(int argc, char** argv) {
    const sidebyside::Options options = sidebyside::parseOptions(argc, argv, "sidebyside");
    const std::string& work = options.work;
    const bool quick = options.quick;
    const int durableN = quick ? 60 : 300;
    const int fastN = quick ? 200 : 2000;
    constexpr int kRecords = 1000;
    constexpr size_t kSmall = 100, kLarge = 3072;
    // Stamped into the bodies and raised at each use, across all sections, so that successive
    // writes do not carry the same value.
    uint64_t counter = 1;
    // A fixed seed: the picks follow the same sequence in every run with the same options.
    std::mt19937 rnd(42);

    std::printf("in %s; bit strings counted with \"%s\" code\n\n", work.c_str(), nbbits::CountingCode());
    std::printf("%-58s %10s %10s %7s %10s %7s\n", "operation (median per call, us)", "engine", "other",
                "ratio", "limit", "ratio");

    // ---- SQLite's tables ----
    Sql sql(work + "/sqlite.db");
    sql.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    sql.exec("CREATE TABLE g(id INTEGER PRIMARY KEY, v BLOB)");
    {
        // One transaction around all 1000 inserts; without it each would be a durable commit of
        // its own and the filling would be slow.
        sql.exec("BEGIN");
        sqlite3_stmt* ins = sql.prepare("INSERT INTO t(id, v) VALUES(?, ?)");
        std::vector<unsigned char> v(kSmall, 0x41);
        for (int i = 1; i <= kRecords; ++i) {
            stamp(v.data(), v.size(), counter++);
            sqlite3_bind_int(ins, 1, i);
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the buffer can be stamped anew
            // for the next row.
            sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            stepDone(ins);
        }
        sqlite3_finalize(ins);
        sql.exec("COMMIT");
    }
    // Prepared once, so that the timed calls bind and step but do not parse SQL. They are
    // finalized after their last use, before sql is destroyed, because a connection cannot close
    // fully with statements still open.
    sqlite3_stmt* sqlUpdate = sql.prepare("UPDATE t SET v = ? WHERE id = ?");
    sqlite3_stmt* sqlRead = sql.prepare("SELECT v FROM t WHERE id = ?");
    sqlite3_stmt* sqlInsertLarge = sql.prepare("INSERT INTO g(v) VALUES(?)");
    sqlite3_stmt* sqlDelete = sql.prepare("DELETE FROM g WHERE id = ?");

    std::vector<unsigned char> small(kSmall, 0x41);
    auto sqliteUpdate = [&](int i) {
        stamp(small.data(), small.size(), counter++);
        sqlite3_bind_blob(sqlUpdate, 1, small.data(), static_cast<int>(small.size()), SQLITE_TRANSIENT);
        // Maps the call number to ids 1 to 1000: call 0 updates row 1, call 999 row 1000, call
        // 1000 row 1 again. An id outside the table would go unnoticed, since an UPDATE that
        // matches no row still succeeds.
        sqlite3_bind_int(sqlUpdate, 2, i % kRecords + 1);
        stepDone(sqlUpdate);
    };
    // Volatile, so the compiler must keep the reads whose bytes are added to it.
    volatile unsigned sink = 0;
    auto sqliteRead = [&](int i) {
        sqlite3_bind_int(sqlRead, 1, static_cast<int>(rnd() % kRecords) + 1);
        if (sqlite3_step(sqlRead) != SQLITE_ROW) fail("sqlite read");
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(sqlRead, 0));
        // The blob belongs to the statement and is valid only until the reset below, so a byte is
        // used first. The reset also ends the read transaction, which would otherwise stay open.
        sink = sink + p[i % kSmall];
        sqlite3_reset(sqlRead);
    };

    // ---- fixed-length record file ----
    CVErrorMgr errors;
    NBFixedLenFileMgr fixed(&errors);
    {
        CVFileSpec spec((work + "/fixed.efl").c_str());
        check(fixed.Create(&spec, kSmall, 100000, 1, CVFile::kShareDenyNone) == 0, "fixed create");
        // The records are loaded with the flag at 1. It goes back to 0 and the file is flushed
        // before anything is timed, so the load's writes are not left for the measured updates to
        // pay for.
        fixed.SetFlushFlag(1, nullptr);
        for (int i = 1; i <= kRecords; ++i) {
            int32_t n = 0;
            // The numbers must come out as 1, 2, 3 and so on: the tests below compute record
            // numbers from the call number, and the raw read computes file offsets from them.
            check(fixed.AllocRec(eLockNone, &n) == 0 && n == i, "fixed alloc");
            check(fixed.WriteRec(n, small.data(), kSmall) == 0, "fixed write");
        }
        fixed.SetFlushFlag(0, nullptr);
        check(fixed.FlushFile() == 0, "fixed flush");
    }
    // The raw limit: a file of the same records, written and read directly.
    const int rawFd = ::open((work + "/raw.dat").c_str(), O_RDWR | O_CREAT, 0644);
    // Sized for a 20-byte head and 1000 records of 100 bytes, 100,020 bytes in all. The last
    // record starts at 99,920, so no timed pwrite makes the file longer.
    check(rawFd >= 0 && ::ftruncate(rawFd, 20 + kSmall * kRecords) == 0, "raw file");
    ::fsync(rawFd);

    {
        Row r{"durable 100-byte update, fixed-length record file"};
        r.limitName = "pwrite+fdatasync";
        // Lock, write and unlock are timed together as one update. The engine counts records from
        // 1 and the raw file from 0, so call 1000 writes record 1 here and offset 20 there.
        const Op engine = [&](int i) {
            int32_t n = i % kRecords + 1;
            stamp(small.data(), small.size(), counter++);
            check(fixed.LockRecForWrite(n, 1) == 0, "fixed lock");
            check(fixed.WriteRec(n, small.data(), kSmall) == 0, "fixed write");
            check(fixed.LockRecForWrite(n, 0) == 0, "fixed unlock");
        };
        const Op limit = [&](int i) {
            stamp(small.data(), small.size(), counter++);
            check(::pwrite(rawFd, small.data(), kSmall, 20 + kSmall * (i % kRecords)) == ssize_t(kSmall), "pwrite");
            check(::fdatasync(rawFd) == 0, "fdatasync");
        };
        measure(r, durableN, 1, engine, sqliteUpdate, limit);
        print(r);
    }
    {
        Row r{"read 100 bytes under a read lock, fixed-length file"};
        r.limitName = "lock+pread+unlock";
        unsigned char img[kSmall];
        const Op engine = [&](int) {
            int32_t n = static_cast<int32_t>(rnd() % kRecords) + 1;
            check(fixed.LockRec(n, eLockShared, 1) == 0, "fixed read lock");
            check(fixed.ReadRec(n, img, sizeof img) == 0, "fixed read");
            check(fixed.LockRec(n, eLockShared, 0) == 0, "fixed read unlock");
        };
        // The same file, locked and read through a descriptor of its own.
        const int sameFd = ::open((work + "/fixed.efl").c_str(), O_RDWR);
        check(sameFd >= 0, "raw open");
        const Op limit = [&](int) {
            int n = static_cast<int>(rnd() % kRecords);
            // Asks without waiting, so a byte held by someone else fails the check rather than
            // stalling the bench.
            check(rawLock(sameFd, F_WRLCK, false) == 0, "raw lock");
            // Here n counts from 0: record 1 of the engine lies at offset 20, record 1000 at
            // 99,920.
            check(::pread(sameFd, img, kSmall, 20 + kSmall * n) == ssize_t(kSmall), "pread");
            check(rawLock(sameFd, F_UNLCK, false) == 0, "raw unlock");
        };
        measure(r, fastN, 50, engine, sqliteRead, limit);
        ::close(sameFd);
        print(r);
    }

    // ---- general-record store ----
    GeneralStore gen(work + "/org");
    NBRecordMgr& store = gen.store;
    // The numbers AllocRec gave out. Unlike in the fixed-length file, nothing is assumed about
    // their values, so the read and update tests pick from this list.
    std::vector<int32_t> genRecs;
    {
        gen.db.SetFlushFlag(1);
        for (int i = 0; i < kRecords; ++i) {
            int32_t n = -1;
            check(store.AllocRec(2004, eLockUpdate, &n) == 0, "general alloc");
            unsigned short written = 0;
            stamp(small.data(), small.size(), counter++);
            check(store.WriteRec(n, small.data(), 0, kSmall, 1, eLockNone, &written) == 0, "general write");
            genRecs.push_back(n);
        }
        gen.db.SetFlushFlag(0);
        check(gen.db.Flush() == 0, "general flush");
    }
    {
        Row r{"read a 100-byte general record"};
        unsigned char body[kSmall];
        const Op engine = [&](int) {
            unsigned short got = 0;
            // A short read counts as a failure too: the call must return 0 and also report all 100
            // bytes.
            check(store.ReadRec(genRecs[rnd() % genRecs.size()], body, 0, 0, eLockNone, &got, sizeof body) == 0 &&
                      got == kSmall,
                  "general read");
        };
        measure(r, fastN, 50, engine, sqliteRead);
        print(r);
    }
    {
        Row r{"durable 100-byte update, general-record store"};
        const Op engine = [&](int i) {
            int32_t n = genRecs[static_cast<size_t>(i) % genRecs.size()];
            stamp(small.data(), small.size(), counter++);
            unsigned short written = 0;
            check(store.LockRec(n, eLockUpdate, 1) == 0, "general lock");
            check(store.WriteRec(n, small.data(), 0, kSmall, 1, eLockNone, &written) == 0, "general update");
        };
        measure(r, durableN, 1, engine, sqliteUpdate);
        print(r);
    }
    // A compressible body of 3 KB: text here and there among zeros.
    std::vector<unsigned char> large(kLarge, 0);
    // Writes 25 bytes at every 64th, 48 times; the last text covers bytes 3008 to 3032 and so ends
    // inside the body. The stamps below start at byte 32, in the zeros between the first two
    // texts, and leave the text whole.
    for (size_t i = 0; i < kLarge; i += 64) std::memcpy(large.data() + i, "Meeting with the supplier", 25);
    std::vector<int32_t> fresh;
    std::vector<sqlite3_int64> freshRows;
    {
        Row r{"new 3 KB compressible general record"};
        const Op engine = [&](int) {
            int32_t n = -1;
            stamp(large.data() + 32, 8, counter++);
            unsigned short written = 0;
            check(store.AllocRec(2028 | kRecCompressible, eLockUpdate, &n) == 0, "general new");
            check(store.WriteRec(n, large.data(), 0, kLarge, 1, eLockNone, &written) == 0, "general new write");
            // Kept for the next test, which frees exactly these records; freshRows does the same
            // for SQLite.
            fresh.push_back(n);
        };
        const Op other = [&](int) {
            stamp(large.data() + 32, 8, counter++);
            sqlite3_bind_blob(sqlInsertLarge, 1, large.data(), static_cast<int>(kLarge), SQLITE_TRANSIENT);
            // No BEGIN surrounds it, so each insert is a transaction of its own and is durable by
            // itself, as the engine's write is meant to be.
            stepDone(sqlInsertLarge);
            freshRows.push_back(sqlite3_last_insert_rowid(sql.db));
        };
        measure(r, durableN, 1, engine, other);
        print(r);
    }
    {
        Row r{"free a general record"};
        // Shuffled so that the records are not freed in the order they were made.
        std::shuffle(fresh.begin(), fresh.end(), rnd);
        std::shuffle(freshRows.begin(), freshRows.end(), rnd);
        const Op engine = [&](int i) {
            // Each call frees a different record, so the call number must stay below the number of
            // records made. Both tests are given the same durableN for that reason; raising it in
            // this one alone would run past the end of the list.
            check(store.FreeRec(fresh[static_cast<size_t>(i)]) == 0, "general free");
        };
        const Op other = [&](int i) {
            sqlite3_bind_int64(sqlDelete, 1, freshRows[static_cast<size_t>(i)]);
            stepDone(sqlDelete);
        };
        measure(r, durableN, 1, engine, other);
        print(r);
    }
    sqlite3_finalize(sqlUpdate);
    sqlite3_finalize(sqlRead);
    sqlite3_finalize(sqlInsertLarge);
    sqlite3_finalize(sqlDelete);

    // ---- lock hand-over ----
    {
        // Both counts divide evenly by the 5 batches below, giving 4 or 20 rounds a batch. A count
        // that did not would lose the remainder.
        const int rounds = quick ? 20 : 100;
        const std::string lockPath = work + "/fixed.efl";
        Row r{"lock hand-over between two processes"};
        r.limitName = "blocking OFD lock";
        const auto openFile = [&]() -> void* {
            auto* f = new CVFile;
            check(f->OpenFile(lockPath.c_str(), CVFile::kShareDenyNone) == 0, "hand-over open");
            return f;
        };
        const auto lockFile = [](void* p, bool take) {
            auto* f = static_cast<CVFile*>(p);
            int64_t pos = 0x20000000 + 767;
            check(f->VirtualLock(take ? 0 : CVFile::kLockRelease, &pos, eLockUpdate) == 0, "hand-over lock");
        };
        const std::string sqlPath = work + "/handover.db";
        {
            // Creates the database file before any fork, so that neither process has to make it
            // while the other opens it. This connection is closed at the end of the block.
            Sql s(sqlPath);
            s.exec("CREATE TABLE h(x)");
        }
        const auto openSql = [&]() -> void* { return new Sql(sqlPath); };
        const auto lockSql = [](void* p, bool take) {
            // IMMEDIATE takes the write lock at once, where a plain BEGIN would put it off until
            // the first write. ROLLBACK gives it back with nothing written, so no commit enters
            // the time.
            static_cast<Sql*>(p)->exec(take ? "BEGIN IMMEDIATE" : "ROLLBACK");
        };
        const auto openRaw = [&]() -> void* {
            int fd = ::open(lockPath.c_str(), O_RDWR);
            check(fd >= 0, "raw open");
            return new int(fd);
        };
        const auto lockRaw = [](void* p, bool take) {
            // take also serves as the wait argument: taking blocks until the byte is free, while
            // releasing never has to wait.
            check(rawLock(*static_cast<int*>(p), take ? F_WRLCK : F_UNLCK, take) == 0, "raw hand-over");
        };
        // The three take turns, a batch of rounds each, with the same holds.
        std::vector<double> engine, other, limit;
        // batch is also the seed, so within a batch the three kinds of lock are held for the same
        // times. The medians are taken over the rounds of all batches together.
        for (unsigned batch = 0; batch < 5; ++batch) {
            for (double t : handOvers(rounds / 5, batch, openFile, lockFile)) engine.push_back(t);
            for (double t : handOvers(rounds / 5, batch, openSql, lockSql)) other.push_back(t);
            for (double t : handOvers(rounds / 5, batch, openRaw, lockRaw)) limit.push_back(t);
        }
        r.engine = median(engine);
        r.other = median(other);
        r.limit = median(limit);
        print(r);
    }

    // ---- entry sets against a plain bitmap of 64-bit words ----
    {
        // 524,288 members make 8192 words of 64 bits.
        constexpr size_t kWords = kEntrySetMembers / 64;
        std::vector<uint64_t> wa(kWords), wb(kWords);
        NBEntrySet a(static_cast<NBBitStrRecMgr*>(nullptr)), b(static_cast<NBBitStrRecMgr*>(nullptr));
        for (int32_t m = 0; m < kEntrySetMembers; ++m) {
            // One draw decides both the member and its bit, so set and bitmap hold the same
            // contents. Member 130 is bit 2 of word 2.
            if (rnd() & 1) {
                a.SetMember(m, 1);
                wa[static_cast<size_t>(m) / 64] |= uint64_t{1} << (m % 64);
            }
            if (rnd() & 1) {
                b.SetMember(m, 1);
                wb[static_cast<size_t>(m) / 64] |= uint64_t{1} << (m % 64);
            }
        }
        const int n = quick ? 200 : 2000;
        Row r{"AND/OR of two 524,288-bit entry sets"};
        // Even calls AND, odd calls OR. After the first pair a equals b, since (a AND b) OR b is
        // b, and it stays so; the walks further down therefore fill a afresh.
        const Op combine = [&](int i) {
            if (i & 1)
                a |= b;
            else
                a &= b;
        };
        // A user's own bitmap keeps no counts; its loop is what the compiler
        // makes of the plain statement.
        const Op plain = [&](int i) {
            uint64_t* x = wa.data();
            const uint64_t* y = wb.data();
            if (i & 1)
                for (size_t k = 0; k < kWords; ++k) x[k] |= y[k];
            else
                for (size_t k = 0; k < kWords; ++k) x[k] &= y[k];
        };
        measure(r, n, 1, combine, plain);
        std::printf("%-58s %10.2f %10.2f %6.2fx  (a plain bitmap of words)\n", r.what.c_str(), r.engine, r.other,
                    r.engine / r.other);
        // The same with the other codes this processor can run.
        const std::string chosen = nbbits::CountingCode();
        for (const char* code : {"popcnt", "portable"}) {
            // UseCode does the switching inside this condition: a code it refuses is skipped, and
            // one it accepts is in force for the timing below. The code already timed is passed
            // over first.
            if (chosen == code || !nbbits::UseCode(code)) continue;
            const double t = medianUs(n, 1, combine);
            std::printf("%-58s %10.2f %10.2f %6.2fx  (\"%s\" code)\n", "  the same, counted another way", t, r.other,
                        t / r.other, code);
        }
        // The loop's choice of code would outlast it, so this call has to come before the walks
        // are timed.
        nbbits::UseCode(nullptr);

        // Half the bits set, walked in order.
        for (int32_t m = 0; m < kEntrySetMembers; ++m) {
            // a still holds members from the test above, so a 0 has to clear its bit as surely as
            // a 1 sets it, in the set and in the bitmap alike.
            const bool on = (rnd() & 1) != 0;
            a.SetMember(m, on);
            const uint64_t bit = uint64_t{1} << (m % 64);
            wa[static_cast<size_t>(m) / 64] = on ? wa[static_cast<size_t>(m) / 64] | bit : wa[static_cast<size_t>(m) / 64] & ~bit;
        }
        const int walks = quick ? 20 : 100;
        int64_t total = 0;
        const Op words = [&](int) {
            const uint64_t* bits = wa.data();
            int64_t sum = 0;
            // Each step takes the lowest set bit and then clears it with w &= w - 1, so the cost
            // follows the number of members. A word 2 holding 12 (binary 1100) gives members 130
            // and 131, and then w is 0.
            for (size_t k = 0; k < kWords; ++k)
                for (uint64_t w = bits[k]; w; w &= w - 1)
                    sum += static_cast<int64_t>(k * 64 + static_cast<size_t>(std::countr_zero(w)));
            total += sum;
        };
        const Op getNextWalk = [&](int) {
            NBEntrySet* set = &a;
            int64_t sum = 0;
            // GetNext(1) starts the walk and GetNext(0) goes on from the member before; a negative
            // result ends it. Member 0 is valid, hence the test for >= 0.
            for (int32_t m = set->GetNext(1); m >= 0; m = set->GetNext(0)) sum += m;
            total += sum;
        };
        // ForEach calls its function through a pointer: the plain bitmap
        // walked with the same call is its fair match.
        void (*volatile visit)(int32_t, void*) = [](int32_t m, void* c) { *static_cast<int64_t*>(c) += m; };
        const Op forEachWalk = [&](int) { a.ForEach(visit, &total); };
        const Op wordsCalling = [&](int) {
            // visit is volatile, so the compiler cannot know which function fn holds and cannot
            // inline it; each member costs a real indirect call, as in ForEach. One load per walk
            // is enough for that.
            void (*fn)(int32_t, void*) = visit;
            for (size_t k = 0; k < kWords; ++k)
                for (uint64_t w = wa[k]; w; w &= w - 1)
                    fn(static_cast<int32_t>(k * 64 + static_cast<size_t>(std::countr_zero(w))), &total);
        };
        Row next{"iterate a half-full entry set, GetNext"}, each{"iterate a half-full entry set, ForEach"};
        // Each walk is set against the bitmap loop of its own kind: GetNext against the inline
        // sum, ForEach against the loop that calls through a pointer.
        measure(next, walks, 1, getNextWalk, words);
        measure(each, walks, 1, forEachWalk, wordsCalling);
        std::printf("%-58s %10.2f %10.2f %6.2fx  (a plain bitmap of words)\n", next.what.c_str(), next.engine,
                    next.other, next.engine / next.other);
        std::printf("%-58s %10.2f %10.2f %6.2fx  (the bitmap, calling the same function)\n", each.what.c_str(),
                    each.engine, each.other, each.engine / each.other);
        // Makes the result of the walks matter to the output, so that the compiler cannot drop
        // them; at most it prints a space.
        if (total == 42) std::printf(" ");
    }

    ::close(rawFd);
    // The engine's files are closed before their directory is removed.
    gen.store.Close();
    fixed.Close();
    std::error_code ec;
    // The form with an error code does not throw: if something cannot be removed it stays behind,
    // and the run still ends with 0.
    std::filesystem::remove_all(work, ec);
    return 0;
}
