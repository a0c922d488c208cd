// What the storage tests share: the bytes of a file, damaging a closed file in
// place, and running one piece of work on two workstations at once.
#pragma once
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/storage/recmgr.h"
#include "tests/support/testsupport.h"

namespace storagetest {

using Bytes = std::vector<unsigned char>;

// A new general record of the type, without body and without a lock kept.
inline int32_t allocRecord(NBRecordMgr& store, eRecTypes type) {
    int32_t rec = -1;
    EXPECT_EQ(store.AllocRec(type, eLockNone, &rec), 0);
    return rec;
}

// Writes data as the record's whole body, straight through the store.
inline void putBody(NBRecordMgr& store, int32_t rec, const Bytes& data) {
    ASSERT_EQ(store.LockRec(rec, eLockUpdate, 1), 0);
    unsigned short written = 0;
    ASSERT_EQ(store.WriteRec(rec, data.data(), 0, static_cast<unsigned short>(data.size()), 1, eLockNone,
                             &written),
              0);
}

// The record's stored body, straight from the store.
inline Bytes storedBody(NBRecordMgr& store, int32_t rec) {
    Bytes out(65535);
    unsigned short got = 0;
    EXPECT_EQ(store.ReadRec(rec, out.data(), 0, 0, eLockNone, &got, static_cast<unsigned short>(out.size())),
              0);
    out.resize(got);
    return out;
}

inline Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes bytes over a closed file at offset.
inline void patch(const std::string& path, long offset, const Bytes& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes le32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    return {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
            static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
}

// Work of one workstation: `who` is 1 here and 2 in the other process; it
// fills `kept` with the record numbers it still holds and returns 0 when all
// went well.
using Work = std::function<int(int who, std::vector<int32_t>* kept)>;

struct TwoResults {
    int mine = -1, theirs = -1; // the two return values
    std::vector<int32_t> keptHere, keptThere;
};

// Runs work on this process and on a second workstation at the same time.
inline TwoResults onTwoWorkstations(const cvtest::TempDir& dir, const Work& work) {
    TwoResults r;
    const std::string keptPath = dir.file("kept-by-other.txt");
    cvtest::Workstation child([&](cvtest::Workstation& ws) {
        ws.waitParent();
        std::vector<int32_t> kept;
        int rc = work(2, &kept);
        std::ofstream out(keptPath);
        for (int32_t n : kept) out << n << "\n";
        return rc;
    });
    child.release();
    r.mine = work(1, &r.keptHere);
    r.theirs = child.join();
    std::ifstream in(keptPath);
    for (int32_t n; in >> n;) r.keptThere.push_back(n);
    return r;
}

} // namespace storagetest
