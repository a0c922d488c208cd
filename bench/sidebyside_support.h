// What the side-by-side programs share: timing by medians with the
// operations taking turns, the table they print, SQLite in WAL mode with
// synchronous=FULL, and a value of its own for every write.
#pragma once
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sidebyside {

using Clock = std::chrono::steady_clock;

inline double nowUs() {
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "sidebyside: %s\n", what.c_str());
    std::exit(1);
}

inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

using Op = std::function<void(int)>;

inline double median(std::vector<double> t) {
    std::nth_element(t.begin(), t.begin() + static_cast<long>(t.size() / 2), t.end());
    return t[t.size() / 2];
}

// The median time of one call of each op(i), i = 0 .. n-1, in microseconds,
// the ops taking turns round by round so that a disk or a machine that
// changes its pace during the run weighs on all of them alike. Ops faster
// than a clock reading are timed in batches of `batch`; an empty op gives 0.
inline std::vector<double> medianUs(int n, int batch, const std::vector<Op>& ops) {
    std::vector<std::vector<double>> t(ops.size());
    for (int r = 0; r < n; ++r) {
        for (size_t k = 0; k < ops.size(); ++k) {
            if (!ops[k]) continue;
            const double start = nowUs();
            for (int b = 0; b < batch; ++b) ops[k](r * batch + b);
            t[k].push_back((nowUs() - start) / batch);
        }
    }
    std::vector<double> out;
    for (auto& v : t) out.push_back(v.empty() ? 0 : median(v));
    return out;
}

inline double medianUs(int n, int batch, const Op& op) { return medianUs(n, batch, std::vector<Op>{op})[0]; }

struct Row {
    std::string what;
    double engine = 0, other = 0, limit = 0; // µs; 0: not measured
    const char* limitName = "";
};

// The engine's op, the other's and the limit's (may be empty), taking turns.
inline void measure(Row& r, int n, int batch, const Op& engine, const Op& other, const Op& limit = nullptr) {
    const std::vector<double> m = medianUs(n, batch, {engine, other, limit});
    r.engine = m[0];
    r.other = m[1];
    r.limit = m[2];
}

// One row; an operation not measured (0) shows as "-" without its ratios.
inline void print(const Row& r) {
    const bool ratios = r.engine > 0;
    if (ratios)
        std::printf("%-58s %10.2f", r.what.c_str(), r.engine);
    else
        std::printf("%-58s %10s", r.what.c_str(), "-");
    if (r.other > 0 && ratios)
        std::printf(" %10.2f %6.2fx", r.other, r.engine / r.other);
    else if (r.other > 0)
        std::printf(" %10.2f %7s", r.other, "");
    else
        std::printf(" %10s %7s", "", "");
    if (r.limit > 0 && ratios)
        std::printf(" %10.2f %6.2fx  (%s)", r.limit, r.engine / r.limit, r.limitName);
    else if (r.limit > 0)
        std::printf(" %10.2f %7s  (%s)", r.limit, "", r.limitName);
    std::printf("\n");
    std::fflush(stdout);
}

// A value of its own for every write: the counter spread over the bytes.
inline void stamp(unsigned char* p, size_t n, uint64_t counter) {
    for (size_t i = 0; i + 8 <= n; i += 24) std::memcpy(p + i, &counter, 8);
}

// ---- SQLite ----

struct Sql {
    sqlite3* db = nullptr;
    explicit Sql(const std::string& path) {
        check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        sqlite3_busy_timeout(db, 60000);
    }
    ~Sql() { sqlite3_close(db); }
    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) fail(std::string("sqlite: ") + (err ? err : sql));
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, sql);
        return st;
    }
};

inline void stepDone(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail("sqlite step");
    sqlite3_reset(st);
}

// The command line every side-by-side program takes, "[--dir DIR] [--quick]",
// and the working directory it makes for its files under DIR (the system's
// temporary directory by default), named after the program and the process.
struct Options {
    std::string work;
    bool quick = false;
};

inline Options parseOptions(int argc, char** argv, const char* program) {
    std::string dir = std::filesystem::temp_directory_path().string();
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            dir = argv[++i];
        else if (!std::strcmp(argv[i], "--quick"))
            o.quick = true;
        else
            fail(std::string("usage: ") + program + " [--dir DIR] [--quick]");
    }
    o.work = dir + "/" + program + "-" + std::to_string(::getpid());
    std::filesystem::create_directories(o.work);
    return o;
}

} // namespace sidebyside
