// The general-record store: slots and bodies, storage kinds, the lock rules of
// reads and writes, damaged slots, a model check, and two workstations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kfault.h"
#include "tests/storage/storage_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using storagetest::Bytes;
using storagetest::fileBytes;
using storagetest::le32;
using storagetest::patch;

long slotOffset(int32_t recNo) { return 20 + (recNo - 1) * 12L; }

uint16_t u16at(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32at(const Bytes& b, size_t at) { return u16at(b, at) | (uint32_t(u16at(b, at + 2)) << 16); }

// The heap file walked block by block from the end of its header, each block
// stepped over by the size its own header gives: a used block's is its data
// length plus the header rounded up to its step, a free block's is stored.
struct HeapWalk {
    bool endsAtFileEnd = false;
    uint64_t usedBytes = 0, freeBytes = 0;
    uint32_t headerFree = 0;
    int32_t headerUsed = 0;
    // Used blocks by data position: {kind, owner}.
    std::map<uint32_t, std::pair<uint16_t, uint32_t>> used;
};

HeapWalk walkHeap(const Bytes& b) {
    HeapWalk w;
    w.headerFree = u32at(b, 2);
    w.headerUsed = static_cast<int32_t>(u32at(b, 6));
    size_t p = 1296;
    while (p + 10 <= b.size()) {
        const uint16_t length = u16at(b, p), kind = u16at(b, p + 4);
        uint32_t size = length;
        if (kind == 1) {
            w.freeBytes += size;
        } else {
            const uint32_t step = ((b[p + 2] & 1) ? 1024u : 16u) * (((b[p + 2] >> 1) & 0x3F) + 1u);
            const uint32_t need = length + 10u;
            size = need < step ? step : (need + step - 1) / step * step;
            w.usedBytes += size;
            w.used[static_cast<uint32_t>(p + 10)] = {kind, u32at(b, p + 6)};
        }
        if (size == 0) return w;
        p += size;
    }
    w.endsAtFileEnd = p == b.size();
    return w;
}

// Every byte of the heap after its header lies in exactly one block; the free
// ones add up to the header's total; the used ones are exactly the bodies the
// live slots name, each marked with its record's type and number.
void expectHeapAccountsForEveryByte(const std::string& gfl, const std::string& gvl) {
    const Bytes heap = fileBytes(gvl);
    const HeapWalk w = walkHeap(heap);
    ASSERT_TRUE(w.endsAtFileEnd);
    EXPECT_EQ(heap.size() - 1296, w.usedBytes + w.freeBytes);
    EXPECT_EQ(w.freeBytes, w.headerFree);
    EXPECT_EQ(w.used.size(), static_cast<size_t>(w.headerUsed));
    const Bytes slots = fileBytes(gfl);
    std::map<uint32_t, std::pair<uint16_t, uint32_t>> named;
    for (size_t at = 20, n = 1; at + 12 <= slots.size(); at += 12, ++n)
        if (u16at(slots, at) == 261 && u32at(slots, at + 2) != 0)
            named[u32at(slots, at + 2)] = {u16at(slots, at + 10), static_cast<uint32_t>(n)};
    EXPECT_EQ(w.used, named);
}

class RecMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.file("org");
        CVFileSpec spec(base.c_str());
        ASSERT_EQ(store.Create(&spec, CVFile::kShareDenyNone, 6), 0);
        store.SlotFile().SetReaderSlot(300);
    }
    // Writes data as the record's whole body (taking the update lock first).
    CVError put(int32_t recNo, const Bytes& data) {
        CVError rc = store.LockRec(recNo, eLockUpdate, 1);
        if (rc) return rc;
        unsigned short written = 0;
        return store.WriteRec(recNo, data.data(), 0, static_cast<unsigned short>(data.size()), 1,
                              eLockNone, &written);
    }
    Bytes get(int32_t recNo, CVError* rc) {
        Bytes out(65535);
        unsigned short got = 0;
        *rc = store.ReadRec(recNo, out.data(), 0, 0, eLockNone, &got,
                            static_cast<unsigned short>(out.size()));
        out.resize(got);
        return out;
    }
    int32_t alloc(eRecTypes type = 2023) {
        int32_t n = -1;
        EXPECT_EQ(store.AllocRec(type, eLockNone, &n), 0);
        return n;
    }
    std::string gfl() const { return base + ".gfl"; }
    std::string gvl() const { return base + ".gvl"; }
    void reopen() {
        store.Close();
        CVFileSpec spec(base.c_str());
        ASSERT_EQ(store.Open(&spec, CVFile::kShareDenyNone), 0);
    }
    // Writes bytes over the closed slot file and opens the store again.
    void damageSlots(long at, const Bytes& bytes) {
        store.Close();
        patch(gfl(), at, bytes);
        reopen();
    }
    // A damaged slot is neither read nor written through, and no lock stays.
    void expectSlotRefused(int32_t n) {
        CVError rc = 0;
        get(n, &rc);
        EXPECT_EQ(rc, 214);
        ASSERT_EQ(store.LockRec(n, eLockUpdate, 1), 0);
        unsigned short written = 0;
        unsigned char one = 1;
        EXPECT_EQ(store.WriteRec(n, &one, 0, 1, 0, eLockNone, &written), 214);
        ASSERT_EQ(store.LockRec(n, eLockUpdate, 0), 0);
        EXPECT_EQ(store.HowLockedRec(n), 0);
    }

    // The other workstation of the tests of what is read once: on each 'w'
    // it tries without waiting to give record n a body of 'b's one longer
    // each time (from 21 bytes; 'w' written, 'r' refused); 'h' takes record
    // m's update lock and holds it, 'u' lets it go.
    std::function<int(cvtest::Workstation&)> otherWriter(int32_t n, int32_t m) {
        return [this, n, m](cvtest::Workstation& ws) {
            CVErrorMgr e;
            NBDatabase theirs(&e, nullptr);
            NBRecordMgr& s = theirs.GetRecordMgr();
            CVFileSpec spec(base.c_str());
            if (s.Open(&spec, CVFile::kShareDenyNone)) return 1;
            s.SlotFile().SetLockMode(CVFile::kLockNoWait);
            ws.signal('o');
            size_t length = 20;
            for (char step; (step = ws.waitParent()) != 'q';) {
                if (step == 'h') {
                    ws.signal(s.LockRec(m, eLockUpdate, 1) == 0 ? 'h' : 'x');
                } else if (step == 'u') {
                    ws.signal(s.LockRec(m, eLockUpdate, 0) == 0 ? 'u' : 'x');
                } else if (s.LockRec(n, eLockUpdate, 1) != 0) {
                    ws.signal('r');
                } else {
                    const Bytes body(length + 1, 'b');
                    unsigned short written = 0;
                    CVError rc = s.WriteRec(n, body.data(), 0, static_cast<unsigned short>(body.size()), 1,
                                            eLockNone, &written);
                    if (rc) s.LockRec(n, eLockUpdate, 0);
                    if (!rc) ++length;
                    ws.signal(rc == 0 ? 'w' : 'r');
                }
            }
            return 0;
        };
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    std::string base;
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
    NBRecordMgr& store = db.GetRecordMgr();
};

TEST_F(RecMgrTest, CreateMakesBothFiles) {
    EXPECT_TRUE(store.IsOpen());
    EXPECT_EQ(fileBytes(gfl()),
              (Bytes{6, 0, 12, 0, 0x0C, 0xFE, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Bytes heap = fileBytes(gvl());
    ASSERT_EQ(heap.size(), 1296u);
    EXPECT_EQ(heap[0], 2);
    // Both exist now: a second Create fails and leaves both closed.
    CVFileSpec spec(base.c_str());
    EXPECT_NE(store.Create(&spec, CVFile::kShareDenyNone, 6), 0);
    EXPECT_FALSE(store.IsOpen());
    ASSERT_EQ(store.Open(&spec, CVFile::kShareDenyNone), 0);
}

TEST_F(RecMgrTest, SlotsCarryTypeAndStorage) {
    struct Case {
        eRecTypes type;
        unsigned char storage, cipher;
        uint16_t number;
    } cases[] = {
        {2023, 0x00, 0, 2023},
        {2006 | kRecUnit1024 | kRecMultiple16, 0x1F, 0, 2006},
        {2028 | kRecCompressible, 0x80, 0, 2028},
        {2998 | kRecEnciphered, 0x00, 1, 2998},
    };
    for (const Case& c : cases) {
        int32_t n = alloc(c.type);
        Bytes b = fileBytes(gfl());
        Bytes slot(b.begin() + slotOffset(n), b.begin() + slotOffset(n) + 12);
        EXPECT_EQ(slot, (Bytes{0x05, 0x01, 0, 0, 0, 0, 0, 0, c.storage, c.cipher,
                               static_cast<unsigned char>(c.number), static_cast<unsigned char>(c.number >> 8)}))
            << c.number;
        EXPECT_EQ(store.HowLockedRec(n), 0);
    }
    int32_t n = -1;
    EXPECT_EQ(store.AllocRec(2023, eLockShared, &n), 215);
    EXPECT_EQ(CVDBErrorInfo().code, 215);
    EXPECT_STREQ(CVDBErrorInfo().sourceFile, "recmgr");
    EXPECT_EQ(store.AllocRec(2023, eLockExclusive, &n), 215);
    EXPECT_EQ(n, -1);
    ASSERT_EQ(store.AllocRec(2023, eLockUpdate, &n), 0);
    EXPECT_EQ(store.HowLockedRec(n), 2);
    EXPECT_TRUE(sink.alerts.empty());
}

TEST_F(RecMgrTest, EmptyBodiesAndLockRules) {
    int32_t n = alloc();
    unsigned char buf[8];
    unsigned short got = 99;
    EXPECT_EQ(store.ReadRec(n, buf, 0, 0, eLockNone, &got, sizeof buf), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(store.ReadRec(n, buf, 0, 0, eLockExclusive, &got, sizeof buf), 215);

    unsigned short written = 0;
    Bytes data(10, 1);
    EXPECT_EQ(store.WriteRec(n, data.data(), 0, 10, 1, eLockNone, &written), 206);
    EXPECT_EQ(written, 0xFFFF);
    ASSERT_EQ(store.ReadRec(n, buf, 0, 0, eLockShared, &got, sizeof buf), 0);
    EXPECT_EQ(store.WriteRec(n, data.data(), 0, 10, 1, eLockNone, &written), 206); // a read lock is not enough
    ASSERT_EQ(store.LockRec(n, eLockShared, 0), 0);

    ASSERT_EQ(store.ReadRec(n, buf, 0, 0, eLockUpdate, &got, sizeof buf), 0);
    EXPECT_EQ(store.HowLockedRec(n), 2);
    EXPECT_EQ(store.WriteRec(n, data.data(), 65479, 10, 1, eLockNone, &written), 210);
    EXPECT_EQ(store.WriteRec(n, data.data(), 0, 10, 1, eLockShared, &written), 215);
    ASSERT_EQ(store.WriteRec(n, data.data(), 65478, 10, 1, eLockUpdate, &written), 0);
    EXPECT_EQ(written, 10);
    EXPECT_EQ(store.HowLockedRec(n), 2);
    ASSERT_EQ(store.WriteRec(n, data.data(), 0, 10, 1, eLockExclusive, &written), 0);
    EXPECT_EQ(store.HowLockedRec(n), 3);
    ASSERT_EQ(store.WriteRec(n, data.data(), 0, 4, 0, eLockNone, &written), 0);
    EXPECT_EQ(store.HowLockedRec(n), 0);
    CVError rc = 0;
    EXPECT_EQ(get(n, &rc).size(), 10u);
    EXPECT_TRUE(sink.alerts.empty());
}

TEST_F(RecMgrTest, AWriteIntoAnEmptyBodyLeavesZerosBeforeIt) {
    // A freed body leaves its bytes in the heap for the next block there.
    int32_t old = alloc();
    ASSERT_EQ(put(old, Bytes(200, 0xEE)), 0);
    int32_t keep = alloc();
    ASSERT_EQ(put(keep, Bytes(5, 0x11)), 0); // keeps the heap from being reset
    ASSERT_EQ(store.FreeRec(old), 0);

    int32_t n = alloc();
    ASSERT_EQ(store.LockRec(n, eLockUpdate, 1), 0);
    Bytes data(10, 0x42);
    unsigned short written = 0;
    ASSERT_EQ(store.WriteRec(n, data.data(), 100, 10, 0, eLockNone, &written), 0);
    CVError rc = 0;
    Bytes body = get(n, &rc);
    ASSERT_EQ(rc, 0);
    Bytes want(110, 0);
    std::copy(data.begin(), data.end(), want.begin() + 100);
    EXPECT_EQ(body, want);

    // A gap past the end of an existing body reads as zeros as well.
    ASSERT_EQ(store.LockRec(keep, eLockUpdate, 1), 0);
    ASSERT_EQ(store.WriteRec(keep, data.data(), 8, 2, 0, eLockNone, &written), 0);
    EXPECT_EQ(get(keep, &rc), (Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0x42, 0x42}));

    // A compressible record, written whole, takes an offset only into an
    // empty body.
    int32_t packed = alloc(2028 | kRecCompressible);
    ASSERT_EQ(store.LockRec(packed, eLockUpdate, 1), 0);
    ASSERT_EQ(store.WriteRec(packed, data.data(), 100, 10, 0, eLockUpdate, &written), 0);
    EXPECT_EQ(store.WriteRec(packed, data.data(), 5, 10, 0, eLockUpdate, &written), 215);
    ASSERT_EQ(store.LockRec(packed, eLockUpdate, 0), 0);
    EXPECT_EQ(get(packed, &rc), want);
}

TEST_F(RecMgrTest, AWriteThatExtendsTheBodyInItsBlockUpdatesTheLength) {
    int32_t n = alloc();
    Bytes first(20, 0x33);
    ASSERT_EQ(put(n, first), 0); // block of 32 bytes: room for 22
    ASSERT_EQ(store.LockRec(n, eLockUpdate, 1), 0);
    unsigned char two[2] = {0x44, 0x45};
    unsigned short written = 0;
    ASSERT_EQ(store.WriteRec(n, two, 20, 2, 0, eLockNone, &written), 0);
    Bytes b = fileBytes(gfl());
    EXPECT_EQ(b[slotOffset(n) + 6], 22);
    CVError rc = 0;
    Bytes want = first;
    want.push_back(0x44);
    want.push_back(0x45);
    EXPECT_EQ(get(n, &rc), want);
    // A shorter write without replace keeps the length; with replace it cuts.
    ASSERT_EQ(store.LockRec(n, eLockUpdate, 1), 0);
    ASSERT_EQ(store.WriteRec(n, two, 0, 2, 0, eLockUpdate, &written), 0);
    EXPECT_EQ(get(n, &rc).size(), 22u);
    ASSERT_EQ(store.WriteRec(n, two, 0, 2, 1, eLockNone, &written), 0);
    EXPECT_EQ(get(n, &rc), (Bytes{0x44, 0x45}));
}

TEST_F(RecMgrTest, AFirstWriteFillsTheBlockItWasGiven) {
    // The new body's block is sized for the whole write: the data stays in it
    // and nothing of it is left over or lost.
    int32_t n = alloc();
    ASSERT_EQ(put(n, Bytes(110, 0x5A)), 0);
    EXPECT_EQ(std::filesystem::file_size(gvl()), 1296u + 128u);
    expectHeapAccountsForEveryByte(gfl(), gvl());
    EXPECT_EQ(walkHeap(fileBytes(gvl())).freeBytes, 0u);
    CVError rc = 0;
    EXPECT_EQ(get(n, &rc), Bytes(110, 0x5A));

    // The same for a first write at an offset, and for the other storage kinds.
    int32_t m = alloc();
    ASSERT_EQ(store.LockRec(m, eLockUpdate, 1), 0);
    unsigned short written = 0;
    Bytes tail(30, 0x77);
    ASSERT_EQ(store.WriteRec(m, tail.data(), 200, 30, 0, eLockNone, &written), 0);
    for (eRecTypes t : {eRecTypes(2998 | kRecEnciphered), eRecTypes(2006 | kRecUnit1024 | kRecMultiple16),
                        eRecTypes(2028 | kRecCompressible)})
        ASSERT_EQ(put(alloc(t), Bytes(300, 0x21)), 0) << t;
    // A compressible body is coded before its block is made: it never starts
    // in a minimal block that it would have to move out of.
    expectHeapAccountsForEveryByte(gfl(), gvl());
    EXPECT_EQ(walkHeap(fileBytes(gvl())).freeBytes, 0u);
}

TEST_F(RecMgrTest, AShorterWriteEndsACompressibleBody) {
    // A compressible body is always stored whole: a shorter write from offset
    // 0 is all that is left of it, with or without replace.
    std::mt19937 rng(11);
    for (bool coded : {true, false}) {
        SCOPED_TRACE(coded ? "coded" : "plain");
        // Mostly zeros code; bytes that are neither 0 nor 0xFF stay plain.
        Bytes longer(300), shorter(100);
        for (Bytes* b : {&longer, &shorter})
            for (auto& c : *b) c = coded ? 0 : static_cast<unsigned char>(rng() % 254 + 1);
        if (coded) longer[7] = shorter[3] = 0x5C;
        int32_t n = alloc(2028 | kRecCompressible);
        ASSERT_EQ(put(n, longer), 0);
        const uint32_t at = u32at(fileBytes(gfl()), slotOffset(n) + 2);
        EXPECT_EQ((fileBytes(gvl())[at - 10 + 2] & 0x80) != 0, coded);
        ASSERT_EQ(store.LockRec(n, eLockUpdate, 1), 0);
        unsigned short written = 0;
        ASSERT_EQ(store.WriteRec(n, shorter.data(), 0, 100, 0, eLockNone, &written), 0);
        EXPECT_EQ(written, 100);
        Bytes b = fileBytes(gfl());
        EXPECT_EQ(u16at(b, slotOffset(n) + 6), 100);
        CVError rc = 0;
        EXPECT_EQ(get(n, &rc), shorter);
        EXPECT_EQ(rc, 0);
        reopen();
        EXPECT_EQ(get(n, &rc), shorter);
        EXPECT_EQ(rc, 0);
        expectHeapAccountsForEveryByte(gfl(), gvl());
    }
}

TEST_F(RecMgrTest, ReadsAreBoundedByTheBufferAndTheBody) {
    int32_t n = alloc();
    Bytes data(50);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(put(n, data), 0);
    unsigned char small[49];
    std::memset(small, 0xA5, sizeof small);
    unsigned short got = 0;
    EXPECT_EQ(store.ReadRec(n, small, 0, 0, eLockNone, &got, sizeof small), 216);
    EXPECT_EQ(store.ReadRec(n, small, 0, NBRecordMgr::kWholeBody, eLockNone, &got, sizeof small), 216);
    EXPECT_EQ(got, 0);
    for (unsigned char c : small) ASSERT_EQ(c, 0xA5);
    EXPECT_EQ(store.ReadRec(n, small, 10, 20, eLockNone, &got, 19), 216);
    ASSERT_EQ(store.ReadRec(n, small, 10, 20, eLockNone, &got, sizeof small), 0);
    EXPECT_EQ(got, 20);
    EXPECT_EQ(small[0], 10);
    EXPECT_EQ(store.ReadRec(n, small, 40, 11, eLockNone, &got, sizeof small), 215);
    EXPECT_EQ(store.HowLockedRec(n), 0); // a failed read keeps no lock
    ASSERT_EQ(store.ReadRec(n, small, 0, 4, eLockShared, &got, sizeof small), 0);
    EXPECT_EQ(store.HowLockedRec(n), 1);
}

TEST_F(RecMgrTest, StorageKindsRoundTrip) {
    struct Case {
        eRecTypes type;
        size_t size;
    } cases[] = {{2028 | kRecCompressible, 3072},
                 {2037 | kRecCompressible, 7},
                 {2998 | kRecEnciphered, 300},
                 {2006 | kRecUnit1024 | kRecMultiple16, 2048},
                 {2041, 64800}};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        Bytes data(c.size);
        for (size_t i = 0; i < data.size(); ++i) data[i] = (i % 97 < 60) ? 0 : static_cast<unsigned char>(rng());
        int32_t n = alloc(c.type);
        ASSERT_EQ(put(n, data), 0) << c.type;
        reopen();
        CVError rc = 0;
        EXPECT_EQ(get(n, &rc), data) << c.type;
        EXPECT_EQ(rc, 0);
    }
    // Scrambled bodies do not stand in the heap as they were written.
    int32_t n = alloc(2998 | kRecEnciphered);
    const std::string plain = "a word-index work record";
    ASSERT_EQ(put(n, Bytes(plain.begin(), plain.end())), 0);
    Bytes heap = fileBytes(gvl());
    EXPECT_EQ(std::search(heap.begin(), heap.end(), plain.begin(), plain.end()), heap.end());
}

TEST_F(RecMgrTest, FillingAndFreeingTheLastRecordEmptiesTheStore) {
    int32_t a = -1, b = -1;
    ASSERT_EQ(store.AllocRecSet(2004, &a, 90, 0), 0);
    ASSERT_EQ(store.AllocRecSet(2039, &b, 90, 0xFF), 0);
    EXPECT_EQ(store.HowLockedRec(a), 0);
    CVError rc = 0;
    EXPECT_EQ(get(a, &rc), Bytes(90, 0));
    EXPECT_EQ(get(b, &rc), Bytes(90, 0xFF));
    ASSERT_EQ(store.SetRecData(b, 12, 'x'), 0);
    EXPECT_EQ(get(b, &rc), Bytes(12, 'x'));
    EXPECT_EQ(store.HowLockedRec(b), 0);
    ASSERT_EQ(store.LockRec(a, eLockUpdate, 1), 0);
    EXPECT_EQ(store.FreeRec(a), 206); // held in update mode already
    ASSERT_EQ(store.LockRec(a, eLockUpdate, 0), 0);
    ASSERT_EQ(store.FreeRec(a), 0);
    ASSERT_EQ(store.FreeRec(b), 0);
    EXPECT_EQ(std::filesystem::file_size(gfl()), 20u);
    EXPECT_EQ(std::filesystem::file_size(gvl()), 1296u);
    EXPECT_EQ(store.HowLockedRec(b), 0);
    EXPECT_EQ(alloc(), 1);
}

TEST_F(RecMgrTest, WritesAndFreesTheDiskDoesNotKeepAreNotReportedDone) {
    const int32_t n = alloc();
    ASSERT_EQ(put(n, Bytes(100, 'a')), 0);
    for (unsigned skip : {0u, 1u}) { // the first commit of the write fails, or the second
        SCOPED_TRACE(skip);
        ASSERT_EQ(store.LockRec(n, eLockUpdate, 1), 0);
        kernel::InjectFault(kernel::FaultOp::Commit, EIO, 1, static_cast<int>(skip));
        const Bytes data(100, 'b');
        unsigned short written = 0;
        const CVError rc = store.WriteRec(n, data.data(), 0, 100, 1, eLockNone, &written);
        kernel::ClearFaults();
        if (skip == 1 && rc == 0) {
            // The write had only one commit: nothing failed.
            EXPECT_EQ(written, 100);
            continue;
        }
        EXPECT_EQ(rc, 108);
        EXPECT_EQ(written, 0xFFFF);
        if (store.HowLockedRec(n) >= 2) {
            ASSERT_EQ(store.LockRec(n, eLockUpdate, 0), 0);
        }
        EXPECT_EQ(store.HowLockedRec(n), 0);
    }
    EXPECT_FALSE(sink.alerts.empty());
    kernel::InjectFault(kernel::FaultOp::Commit, EIO, -1);
    EXPECT_EQ(store.FreeRec(n), 108);
    kernel::ClearFaults();
    EXPECT_EQ(store.HowLockedRec(n), 0);
}

TEST_F(RecMgrTest, DamagedSlotsGiveCodes) {
    int32_t n = alloc();
    ASSERT_EQ(put(n, Bytes(40, 7)), 0);
    struct Case {
        const char* what;
        Bytes bytes; // over slot bytes 2..7 (position, length)
    } cases[] = {
        {"body inside the heap header", {0x10, 0, 0, 0, 40, 0}},
        {"body past the end of the heap", {0, 0, 0, 0x10, 40, 0}},
        {"length without a body", {0, 0, 0, 0, 40, 0}},
        {"length beyond any body", {0x1A, 0x05, 0, 0, 0xF0, 0xFF}},
    };
    Bytes good = fileBytes(gfl());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        damageSlots(slotOffset(n) + 2, c.bytes);
        expectSlotRefused(n);
        damageSlots(0, good);
    }
    // Records that are not there.
    CVError rc = 0;
    get(n + 1, &rc);
    EXPECT_EQ(rc, 211);
    get(0, &rc);
    EXPECT_EQ(rc, 211);
}

TEST_F(RecMgrTest, ASlotNamingABlockNotItsOwnIsRefused) {
    int32_t a = alloc(), b = alloc(), other = alloc(2024), gone = alloc();
    ASSERT_EQ(put(a, Bytes(40, 0xAA)), 0);
    ASSERT_EQ(put(b, Bytes(40, 0xBB)), 0);
    ASSERT_EQ(put(other, Bytes(40, 0xCC)), 0);
    ASSERT_EQ(put(gone, Bytes(40, 0xDD)), 0);
    const Bytes slots = fileBytes(gfl());
    auto posOf = [&slots](int32_t n) { return u32at(slots, slotOffset(n) + 2); };
    const uint32_t freedPos = posOf(gone);
    ASSERT_EQ(store.FreeRec(gone), 0);
    const Bytes good = fileBytes(gfl());
    const Bytes heapBefore = fileBytes(gvl());
    struct Case {
        const char* what;
        long at;     // slot byte of record a
        Bytes bytes; // written there
    } cases[] = {
        {"another record's body", slotOffset(a) + 2, le32(static_cast<int32_t>(posOf(b)))},
        {"a body of the same number but another type", slotOffset(a) + 10, {0xE8, 0x07}}, // 2024
        {"another type's body", slotOffset(a) + 2, le32(static_cast<int32_t>(posOf(other)))},
        {"a freed block", slotOffset(a) + 2, le32(static_cast<int32_t>(freedPos))},
        {"the middle of a body", slotOffset(a) + 2, le32(static_cast<int32_t>(posOf(b) + 16))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        damageSlots(c.at, c.bytes);
        expectSlotRefused(a);
        // Neither a whole new body nor one that would move the block.
        ASSERT_EQ(store.LockRec(a, eLockUpdate, 1), 0);
        unsigned short written = 0;
        Bytes data(200, 0x11);
        EXPECT_EQ(store.WriteRec(a, data.data(), 0, 40, 1, eLockNone, &written), 214);
        EXPECT_EQ(store.WriteRec(a, data.data(), 8, 200, 0, eLockNone, &written), 214);
        ASSERT_EQ(store.LockRec(a, eLockUpdate, 0), 0);
        EXPECT_EQ(store.FreeRec(a), 214);
        EXPECT_EQ(store.HowLockedRec(a), 0);
        // Nothing of the other records or of the heap has changed.
        EXPECT_EQ(fileBytes(gvl()), heapBefore);
        CVError rc = 0;
        EXPECT_EQ(get(b, &rc), Bytes(40, 0xBB));
        EXPECT_EQ(get(other, &rc), Bytes(40, 0xCC));
        damageSlots(0, good);
        EXPECT_EQ(get(a, &rc), Bytes(40, 0xAA));
    }
    EXPECT_TRUE(sink.alerts.empty());
}

// Random allocations, writes, reads and frees against a plain map of bodies.
TEST_F(RecMgrTest, MatchesAModelOfBodies) {
    std::map<int32_t, Bytes> model;
    std::mt19937 rng(2024);
    const eRecTypes types[] = {2023, 2028 | kRecCompressible, 2998 | kRecEnciphered,
                               2006 | kRecUnit1024 | kRecMultiple16};
    std::map<int32_t, eRecTypes> typeOf;
    for (int step = 0; step < 600; ++step) {
        unsigned op = rng() % 10;
        if (model.empty() || op < 2) {
            eRecTypes t = types[rng() % 4];
            int32_t n = alloc(t);
            ASSERT_GT(n, 0);
            ASSERT_FALSE(model.count(n));
            model[n] = {};
            typeOf[n] = t;
            continue;
        }
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        int32_t n = it->first;
        Bytes& body = it->second;
        bool compressible = typeOf[n] & kRecCompressible;
        if (op < 3) {
            ASSERT_EQ(store.FreeRec(n), 0);
            model.erase(it);
        } else if (op < 7) {
            unsigned offset = compressible ? 0 : rng() % 600;
            unsigned length = rng() % 700;
            // A compressible body is stored whole: every write ends it.
            bool replace = rng() % 2;
            Bytes data(length);
            unsigned char fill = static_cast<unsigned char>(rng());
            for (auto& c : data) c = (rng() % 4) ? fill : static_cast<unsigned char>(rng());
            ASSERT_EQ(store.LockRec(n, eLockUpdate, 1), 0);
            unsigned short written = 0;
            ASSERT_EQ(store.WriteRec(n, data.data(), static_cast<unsigned short>(offset),
                                     static_cast<unsigned short>(length), replace, eLockNone, &written),
                      0)
                << step;
            size_t end = offset + length;
            if (body.empty() && end == 0) continue;
            if (body.size() < end) body.resize(end, 0);
            std::copy(data.begin(), data.end(), body.begin() + offset);
            if (replace || compressible) body.resize(end);
        } else {
            CVError rc = 0;
            ASSERT_EQ(get(n, &rc), body) << step << " rec " << n;
            ASSERT_EQ(rc, 0);
        }
        if (step % 50 == 49) {
            SCOPED_TRACE(step);
            expectHeapAccountsForEveryByte(gfl(), gvl());
            if (HasFailure()) return;
        }
    }
    expectHeapAccountsForEveryByte(gfl(), gvl());
    reopen();
    for (const auto& [n, body] : model) {
        CVError rc = 0;
        EXPECT_EQ(get(n, &rc), body) << n;
    }
}

// A write that fails at any one of its file writes (a full disk) leaves the
// record and every other as they were: the slot goes on naming a body of the
// length it says, whose block no other body shares.
TEST_F(RecMgrTest, AFailedWriteLeavesTheSlotNamingTheBodyItHad) {
    struct Case {
        const char* what;
        size_t from, to;
        eRecTypes type;
    } cases[] = {
        {"shrinks", 3000, 50, 2023},
        {"grows", 50, 3000, 2023},
        {"same length", 300, 300, 2023},
        {"coded shrinks", 3000, 3000, 2028 | kRecCompressible},
    };
    for (const Case& c : cases) {
        bool failed = true;
        for (int skip = 0; failed && skip < 30; ++skip) {
            SCOPED_TRACE(std::string(c.what) + ", write " + std::to_string(skip));
            const int32_t n = alloc(c.type);
            Bytes old(c.from), now(c.to);
            for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<unsigned char>(i % 7 ? 0 : i % 250 + 1);
            for (size_t i = 0; i < now.size(); ++i) now[i] = static_cast<unsigned char>(i % 97 ? 0 : i % 200 + 3);
            ASSERT_EQ(put(n, old), 0);
            const int32_t neighbour = alloc();
            ASSERT_EQ(put(neighbour, Bytes(40, 0x4E)), 0);
            kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, 1, skip);
            const CVError rc = put(n, now);
            kernel::ClearFaults();
            failed = rc != 0;
            CVError got = 0;
            if (failed) {
                EXPECT_EQ(rc, 108);
                store.LockRec(n, eLockUpdate, 0);
                // (Rewritten in place, a body may keep what the failed
                // write itself put there.)
                EXPECT_TRUE(c.from == c.to || get(n, &got) == old);
            } else {
                EXPECT_EQ(get(n, &got), now);
            }
            EXPECT_EQ(got, 0);
            expectHeapAccountsForEveryByte(gfl(), gvl());
            // The next body never lands in what the record still holds.
            const int32_t next = alloc();
            ASSERT_EQ(put(next, Bytes(30, 0x77)), 0);
            ASSERT_EQ(put(n, now), 0);
            EXPECT_EQ(get(neighbour, &got), Bytes(40, 0x4E));
            EXPECT_EQ(get(next, &got), Bytes(30, 0x77));
            EXPECT_EQ(get(n, &got), now);
            expectHeapAccountsForEveryByte(gfl(), gvl());
            for (int32_t r : {n, neighbour, next}) ASSERT_EQ(store.FreeRec(r), 0);
        }
        EXPECT_FALSE(failed) << c.what << ": still failing after 30 writes";
    }
    EXPECT_EQ(sink.alerts.size() > 0, true); // the full disk was told
}

TEST_F(RecMgrTest, ASlotWhoseLengthIsNotItsBlocksIsRefused) {
    // The slot says 20 bytes, its block holds 100: neither a read nor a write
    // sized from the slot goes through, and the block keeps its data.
    const int32_t n = alloc();
    ASSERT_EQ(put(n, Bytes(100, 0x31)), 0);
    const int32_t other = alloc();
    ASSERT_EQ(put(other, Bytes(100, 0x32)), 0);
    damageSlots(slotOffset(n) + 6, {20, 0});
    CVError rc = 0;
    get(n, &rc);
    EXPECT_EQ(rc, 208);
    ASSERT_EQ(store.LockRec(n, eLockUpdate, 1), 0);
    unsigned short written = 0;
    const Bytes data(300, 0x33);
    EXPECT_EQ(store.WriteRec(n, data.data(), 0, 300, 1, eLockNone, &written), 208);
    EXPECT_EQ(store.WriteRec(n, data.data(), 10, 5, 0, eLockNone, &written), 208);
    ASSERT_EQ(store.LockRec(n, eLockUpdate, 0), 0);
    EXPECT_EQ(get(other, &rc), Bytes(100, 0x32));
    damageSlots(slotOffset(n) + 6, {100, 0});
    EXPECT_EQ(get(n, &rc), Bytes(100, 0x31));
}

// Each file a durable operation changed is committed once before the
// record's locks go; a new body is committed before the slot that names it
// (the first commit), its old one freed after.
TEST_F(RecMgrTest, AnOperationCommitsEachFileOnceBeforeItsLocksGo) {
    const int32_t plain = alloc();
    ASSERT_EQ(put(plain, Bytes(300, 1)), 0);
    const int32_t packed = alloc(2028 | kRecCompressible);
    Bytes sparse(3000, 0);
    for (size_t i = 0; i < sparse.size(); i += 100) sparse[i] = 9;
    ASSERT_EQ(put(packed, sparse), 0);
    const int32_t extra = alloc();
    ASSERT_EQ(put(extra, Bytes(50, 2)), 0);
    cvtest::CommitLog log;
    auto commits = [&] { return std::count(log.seen.begin(), log.seen.end(), 'c'); };
    auto endsWithTheReleases = [&](const char* what) {
        // The record's exclusive and update locks go after the last commit
        // (after it, at most the heap header's lock of a free goes first).
        const size_t last = log.seen.rfind('c');
        const std::string after = last == std::string::npos ? "" : log.seen.substr(last + 1);
        EXPECT_TRUE(after == "uu" || after == "uuu") << what << ": " << log.seen;
    };
    const struct {
        const char* what;
        std::function<CVError()> run;
        long commits;
    } cases[] = {
        {"the same length in place", [&] { return put(plain, Bytes(300, 3)); }, 1},
        {"a coded body recoded in place", [&] { sparse[100] = 8; return put(packed, sparse); }, 1},
        // The old block's free waits for the body file's next commit: lost
        // with the power, it leaves only space nothing names.
        {"a longer body: new block, slot", [&] { return put(plain, Bytes(900, 4)); }, 2},
        {"a new record and its first body",
         [&] {
             int32_t n = -1;
             CVError rc = store.AllocRec(2023, eLockUpdate, &n);
             unsigned short w = 0;
             const Bytes b(3072, 5);
             return rc ? rc : store.WriteRec(n, b.data(), 0, 3072, 1, eLockNone, &w);
         },
         2},
        // The slot alone: the body's free waits as above.
        {"a free", [&] { return store.FreeRec(extra); }, 1},
        // The body file's next write commits it, and the free with it.
        {"a longer body after a free", [&] { return put(plain, Bytes(1000, 8)); }, 2},
    };
    for (const auto& c : cases) {
        log.seen.clear();
        ASSERT_EQ(c.run(), 0) << c.what;
        EXPECT_EQ(commits(), c.commits) << c.what << ": " << log.seen;
        if (std::string(c.what) != "a free") endsWithTheReleases(c.what);
        // Nothing is left owing a commit.
        EXPECT_FALSE(store.BodyFile().IsDirty()) << c.what;
        EXPECT_FALSE(store.SlotFile().IsDirty()) << c.what;
    }
    // Deferred by the caller: nothing until the flush, which commits each
    // file once.
    store.SetFlushFlag(1);
    log.seen.clear();
    ASSERT_EQ(put(plain, Bytes(1200, 6)), 0);
    ASSERT_EQ(put(packed, Bytes(100, 7)), 0);
    EXPECT_EQ(commits(), 0) << log.seen;
    store.SetFlushFlag(0);
    ASSERT_EQ(store.Flush(), 0);
    EXPECT_EQ(commits(), 2) << log.seen;
    CVError rc = 0;
    EXPECT_EQ(get(plain, &rc), Bytes(1200, 6));
}

TEST_F(RecMgrTest, RenameAndDeleteMoveBothFiles) {
    int32_t n = alloc();
    ASSERT_EQ(put(n, Bytes(30, 9)), 0);
    std::string moved = dir.file("moved");
    CVFileSpec to(moved.c_str());
    ASSERT_EQ(store.Rename(&to), 0);
    EXPECT_EQ(to.FullPath(), moved); // the caller's name keeps its form
    EXPECT_TRUE(std::filesystem::exists(moved + ".gfl"));
    EXPECT_TRUE(std::filesystem::exists(moved + ".gvl"));
    EXPECT_FALSE(std::filesystem::exists(gfl()));
    CVError rc = 0;
    EXPECT_EQ(get(n, &rc), Bytes(30, 9));
    ASSERT_EQ(store.Delete(), 0);
    EXPECT_FALSE(std::filesystem::exists(moved + ".gfl"));
    EXPECT_FALSE(std::filesystem::exists(moved + ".gvl"));
}

TEST_F(RecMgrTest, LockAvailabilityAsksOnlyWhenTold) {
    cvtest::ManualClock clock;
    EXPECT_EQ(store.AreLocksAvailable(0), 1);
    EXPECT_EQ(store.AreLocksAvailable(1), 1);
    EXPECT_TRUE(sink.alerts.empty());
    EXPECT_EQ(store.SlotFile().LocksHeld(), 0);

    // Another workstation holds the whole probe window.
    const std::string path = gfl();
    cvtest::Workstation other([path](cvtest::Workstation& ws) {
        CVErrorMgr e;
        NBFixedLenFileMgr f(&e);
        CVFileSpec spec(path.c_str());
        if (f.Open(&spec, CVFile::kShareDenyNone)) return 1;
        if (f.LockRec(NBRecordMgr::kTokenLockProbe, eLockUpdate, 1) ||
            f.LockRec(NBRecordMgr::kTokenLockProbe, eLockExclusive, 1))
            return 2;
        ws.signal('l');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'l');
    EXPECT_EQ(store.AreLocksAvailable(0), 0);
    EXPECT_TRUE(sink.alerts.empty());
    sink.answer(kernel::kIdRetry);
    sink.answer(kernel::kIdCancel);
    EXPECT_EQ(store.AreLocksAvailable(1), 0);
    ASSERT_EQ(sink.alerts.size(), 2u);
    EXPECT_EQ(sink.alerts[0].text,
              "Not enough file locks available to complete operation.\nSwitch to and shut down any "
              "other applications that use file locks and try again.");
    EXPECT_EQ(sink.alerts[0].caption, "Corvane Organizer");
    EXPECT_EQ(sink.alerts[0].style, kernel::kMbIconStop | kernel::kMbRetryCancel);
    // Inside a critical section nobody can answer: the question is queued.
    errors.MutexBegin();
    EXPECT_EQ(store.AreLocksAvailable(1), 0);
    EXPECT_EQ(errors.QueuedCount(), 1);
    other.release();
    EXPECT_EQ(other.join(), 0);
    errors.MutexEnd();
    EXPECT_EQ(store.AreLocksAvailable(0), 1);
}

// A probe whose release the system refused still holds its bytes: the next
// probe lets them go first and then answers for itself, so that one refused
// release does not refuse every later probe (and with it every save).
TEST_F(RecMgrTest, AProbeWhoseReleaseWasRefusedIsLetGoByTheNextProbe) {
    // The probe's take passes, its release is refused.
    kernel::InjectFault(kernel::FaultOp::Lock, EAGAIN, 1, 1);
    EXPECT_EQ(store.AreLocksAvailable(0), 1);
    kernel::ClearFaults();
    EXPECT_EQ(store.SlotFile().LocksHeld(), 1);
    EXPECT_EQ(store.AreLocksAvailable(0), 1);
    EXPECT_EQ(store.SlotFile().LocksHeld(), 0);
    // Refused again at the next probe's first release: that probe is refused,
    // the bytes are still held, and the one after lets them go.
    kernel::InjectFault(kernel::FaultOp::Lock, EAGAIN, 1, 1);
    EXPECT_EQ(store.AreLocksAvailable(0), 1);
    kernel::InjectFault(kernel::FaultOp::Lock, EAGAIN, 1, 0);
    EXPECT_EQ(store.AreLocksAvailable(0), 0);
    kernel::ClearFaults();
    EXPECT_EQ(store.AreLocksAvailable(0), 1);
    EXPECT_EQ(store.SlotFile().LocksHeld(), 0);
    // Nothing of the probe window stays taken: another workstation takes it whole.
    const std::string path = gfl();
    cvtest::Workstation other([path](cvtest::Workstation&) {
        NBFixedLenFileMgr f(nullptr);
        CVFileSpec spec(path.c_str());
        if (f.Open(&spec, CVFile::kShareDenyNone)) return 1;
        f.SetLockMode(CVFile::kLockNoWait);
        if (f.LockRec(NBRecordMgr::kTokenLockProbe, eLockUpdate, 1) ||
            f.LockRec(NBRecordMgr::kTokenLockProbe, eLockExclusive, 1))
            return 2;
        return 0;
    });
    EXPECT_EQ(other.join(), 0);
}

// Two workstations allocate, write, read and free in one store at once.
// A slot read under a lock of its record serves the next reads for as long
// as the lock stays taken in the system (held, or kept by an operation): no
// other workstation can change the record meanwhile, and this program's own
// writes and frees are read back as they left it. Once the lock goes, the
// next read reads the slot again.
TEST_F(RecMgrTest, ASlotIsReadOnceWhileItsLockStaysTaken) {
    const int32_t n = alloc();
    const int32_t m = alloc();
    ASSERT_EQ(put(n, Bytes(10, 'a')), 0);
    cvtest::Workstation other(otherWriter(n, m));
    ASSERT_EQ(other.waitChild(), 'o');
    auto step = [&](char tag) {
        other.release(tag);
        return other.waitChild();
    };
    CVFile::KeepReleasedLocks(true);
    CVError rc = 0;
    EXPECT_EQ(get(n, &rc), Bytes(10, 'a'));
    // One read only, the body's: the slot is the one read before.
    kernel::InjectFault(kernel::FaultOp::Read, EIO, 1, 1);
    EXPECT_EQ(get(n, &rc), Bytes(10, 'a'));
    EXPECT_EQ(rc, 0);
    kernel::ClearFaults();
    // Meanwhile nobody else changes the record.
    EXPECT_EQ(step('w'), 'r');
    // This program's own write is what it reads next.
    ASSERT_EQ(put(n, Bytes(15, 'c')), 0);
    EXPECT_EQ(get(n, &rc), Bytes(15, 'c'));
    EXPECT_EQ(rc, 0);
    // A write over what was just read reads nothing: the slot and the
    // body's header are the ones read with the body.
    kernel::InjectFault(kernel::FaultOp::Read, EIO, -1);
    EXPECT_EQ(put(n, Bytes(15, 'd')), 0);
    kernel::ClearFaults();
    EXPECT_EQ(get(n, &rc), Bytes(15, 'd'));
    EXPECT_EQ(rc, 0);
    // A lock refused lets every kept lock go: the other workstation changes
    // the record, and the next read finds the change.
    ASSERT_EQ(step('h'), 'h');
    store.SlotFile().SetLockMode(CVFile::kLockNoWait);
    EXPECT_EQ(store.LockRec(m, eLockUpdate, 1), cverr::kInUse);
    store.SlotFile().ClearLockMode();
    EXPECT_EQ(step('w'), 'w');
    EXPECT_EQ(get(n, &rc), Bytes(21, 'b'));
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(step('u'), 'u');
    EXPECT_EQ(step('w'), 'r');
    // The operation's end lets the kept lock go.
    CVFile::KeepReleasedLocks(false);
    EXPECT_EQ(step('w'), 'w');
    EXPECT_EQ(get(n, &rc), Bytes(22, 'b'));
    EXPECT_EQ(rc, 0);
    // A lock held (not only kept) guards the slot the same way; a free by
    // this program is never answered from what was kept.
    ASSERT_EQ(store.LockRec(n, eLockShared, 1), 0);
    EXPECT_EQ(get(n, &rc), Bytes(22, 'b'));
    EXPECT_EQ(step('w'), 'r');
    ASSERT_EQ(store.LockRec(n, eLockShared, 0), 0);
    ASSERT_EQ(store.FreeRec(n), 0);
    get(n, &rc);
    EXPECT_NE(rc, 0);
    other.release('q');
    EXPECT_EQ(other.join(), 0);
}

// A whole body read under a lock of its record is read once while the lock
// stays taken: the reads after it (whole or a part) need no system call,
// this program's own write is read back as written, and once a lock goes in
// the system another workstation's change is what the next read finds.
TEST_F(RecMgrTest, ABodyIsReadOnceWhileItsLockStaysTaken) {
    const int32_t n = alloc();
    const int32_t m = alloc();
    Bytes first(300);
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(put(n, first), 0);
    cvtest::Workstation other(otherWriter(n, m));
    ASSERT_EQ(other.waitChild(), 'o');
    auto step = [&](char tag) {
        other.release(tag);
        return other.waitChild();
    };
    auto part = [&](unsigned short offset, unsigned short length, CVError* rc) {
        Bytes out(length);
        unsigned short got = 0;
        *rc = store.ReadRec(n, out.data(), offset, length, eLockNone, &got, length);
        out.resize(got);
        return out;
    };
    CVFile::KeepReleasedLocks(true);
    CVError rc = 0;
    EXPECT_EQ(get(n, &rc), first);
    // Every read of the system failing: the body and a part of it come
    // from what was read.
    kernel::InjectFault(kernel::FaultOp::Read, EIO, -1);
    EXPECT_EQ(get(n, &rc), first);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(part(100, 50, &rc), Bytes(first.begin() + 100, first.begin() + 150));
    EXPECT_EQ(rc, 0);
    kernel::ClearFaults();
    EXPECT_EQ(step('w'), 'r');
    // This program's own writes, in place and to a body of another length,
    // are what it reads next.
    Bytes same = first;
    same[0] ^= 0xFF;
    ASSERT_EQ(put(n, same), 0);
    EXPECT_EQ(get(n, &rc), same);
    ASSERT_EQ(put(n, Bytes(40, 'c')), 0);
    EXPECT_EQ(get(n, &rc), Bytes(40, 'c'));
    EXPECT_EQ(rc, 0);
    // A lock refused lets every kept lock go: the other workstation changes
    // the record, and the next read finds the change.
    ASSERT_EQ(step('h'), 'h');
    store.SlotFile().SetLockMode(CVFile::kLockNoWait);
    EXPECT_EQ(store.LockRec(m, eLockUpdate, 1), cverr::kInUse);
    store.SlotFile().ClearLockMode();
    EXPECT_EQ(step('w'), 'w');
    EXPECT_EQ(get(n, &rc), Bytes(21, 'b'));
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(step('u'), 'u');
    // The operation's end lets the kept lock go: the next change is found.
    CVFile::KeepReleasedLocks(false);
    EXPECT_EQ(step('w'), 'w');
    EXPECT_EQ(get(n, &rc), Bytes(22, 'b'));
    EXPECT_EQ(rc, 0);
    // Without keeping, a lock let go lets the body go with it: a read
    // reads again (and fails while reads fail).
    kernel::InjectFault(kernel::FaultOp::Read, EIO, -1);
    get(n, &rc);
    EXPECT_NE(rc, 0);
    kernel::ClearFaults();
    // A free by this program is never answered from what was read.
    ASSERT_EQ(store.LockRec(n, eLockShared, 1), 0);
    EXPECT_EQ(get(n, &rc), Bytes(22, 'b'));
    ASSERT_EQ(store.LockRec(n, eLockShared, 0), 0);
    ASSERT_EQ(store.FreeRec(n), 0);
    get(n, &rc);
    EXPECT_NE(rc, 0);
    other.release('q');
    EXPECT_EQ(other.join(), 0);
}

// A read covered by a lock of another record takes no lock of its own, and
// is refused when this program holds no lock of that record; a look takes
// no lock at all, keeps nothing and shows nothing when it fails.
TEST_F(RecMgrTest, ACoveredReadNeedsItsCoverAndALookNoLock) {
    const int32_t cover = alloc();
    const int32_t n = alloc();
    ASSERT_EQ(put(n, Bytes(40, 'a')), 0);
    Bytes out(64);
    unsigned short got = 0;
    EXPECT_EQ(store.ReadRecCovered(n, cover, out.data(), 0, 40, &got, 64), cverr::kWrongState);
    EXPECT_EQ(got, 0);
    // A record does not cover itself.
    ASSERT_EQ(store.LockRec(n, eLockShared, 1), 0);
    EXPECT_EQ(store.ReadRecCovered(n, n, out.data(), 0, 40, &got, 64), cverr::kWrongState);
    ASSERT_EQ(store.LockRec(n, eLockShared, 0), 0);
    ASSERT_EQ(store.LockRec(cover, eLockShared, 1), 0);
    // No lock is taken: every lock call would fail.
    kernel::InjectFault(kernel::FaultOp::Lock, EIO, -1);
    EXPECT_EQ(store.ReadRecCovered(n, cover, out.data(), 0, 40, &got, 64, true), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + got), Bytes(40, 'a'));
    EXPECT_EQ(store.ReadRecCovered(n, cover, out.data(), 0, 30, &got, 64, true), cverr::kDamaged208);
    kernel::ClearFaults();
    EXPECT_EQ(store.HowLockedRec(n), 0);
    // Nothing was kept: the next read reads the slot again.
    kernel::InjectFault(kernel::FaultOp::Read, EIO, -1);
    EXPECT_NE(store.ReadRecCovered(n, cover, out.data(), 0, 40, &got, 64), 0);
    kernel::ClearFaults();
    ASSERT_EQ(store.LockRec(cover, eLockShared, 0), 0);

    // The other workstation holds record n as a writer does ('h'), and
    // lets it go ('u').
    cvtest::Workstation other([this, n](cvtest::Workstation& ws) {
        CVErrorMgr e;
        NBDatabase theirs(&e, nullptr);
        NBRecordMgr& s = theirs.GetRecordMgr();
        CVFileSpec spec(base.c_str());
        if (s.Open(&spec, CVFile::kShareDenyNone)) return 1;
        ws.signal('o');
        for (char step; (step = ws.waitParent()) != 'q' && step != 0;)
            ws.signal(s.SlotFile().LockRecForWrite(n, step == 'h' ? 1 : 0) == 0 ? step : 'x');
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'o');
    other.release('h');
    ASSERT_EQ(other.waitChild(), 'h');
    store.SlotFile().SetLockMode(CVFile::kLockNoWait);
    CVError rc = 0;
    get(n, &rc);
    EXPECT_EQ(rc, cverr::kInUse);
    EXPECT_EQ(store.LookRec(n, out.data(), 0, 12, &got, 64), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + got), Bytes(12, 'a'));
    EXPECT_EQ(store.HowLockedRec(n), 0);
    // A look that fails is not noted as a failure.
    CVDBErrorInfo().Set(0, nullptr, 0);
    EXPECT_NE(store.LookRec(n, out.data(), 0, 41, &got, 64), 0);
    EXPECT_NE(store.LookRec(n + 1000, out.data(), 0, 12, &got, 64), 0);
    EXPECT_EQ(CVDBErrorInfo().code, 0);
    store.SlotFile().ClearLockMode();
    other.release('u');
    ASSERT_EQ(other.waitChild(), 'u');
    other.release('q');
    EXPECT_EQ(other.join(), 0);
}

TEST_F(RecMgrTest, TwoWorkstationsShareTheStore) {
    store.Close();
    constexpr int kRounds = 60;
    auto work = [this](int who, std::vector<int32_t>* kept) -> int {
        CVErrorMgr e;
        NBDatabase mine(&e, nullptr);
        NBRecordMgr& s = mine.GetRecordMgr();
        CVFileSpec spec(base.c_str());
        if (s.Open(&spec, CVFile::kShareDenyNone)) return 10;
        std::vector<int32_t> recs;
        for (int i = 0; i < kRounds; ++i) {
            int32_t n = -1;
            if (s.AllocRec(2023, eLockUpdate, &n)) return 11;
            Bytes body(static_cast<size_t>(20 + (n * 7) % 300), static_cast<unsigned char>(who));
            body[0] = static_cast<unsigned char>(n);
            // The heap refuses (203) rather than waits while the other
            // workstation changes it: the work is tried again.
            unsigned short written = 0;
            CVError rc;
            while ((rc = s.WriteRec(n, body.data(), 0, static_cast<unsigned short>(body.size()), 1,
                                    eLockUpdate, &written)) == cverr::kInUse) {
            }
            if (rc || s.LockRec(n, eLockUpdate, 0)) return 12;
            recs.push_back(n);
            if (i % 4 == 3) {
                int32_t back = recs[recs.size() / 2];
                recs.erase(recs.begin() + static_cast<long>(recs.size() / 2));
                while ((rc = s.FreeRec(back)) == cverr::kInUse) {
                }
                if (rc) return 13;
            }
            for (int32_t m : recs) {
                Bytes got(400);
                unsigned short len = 0;
                if (s.ReadRec(m, got.data(), 0, 0, eLockNone, &len, 400)) return 14;
                if (len != 20 + (m * 7) % 300 || got[0] != static_cast<unsigned char>(m) ||
                    got[len - 1] != who)
                    return 15;
            }
        }
        *kept = recs;
        return 0;
    };
    auto r = storagetest::onTwoWorkstations(dir, work);
    ASSERT_EQ(r.mine, 0);
    ASSERT_EQ(r.theirs, 0);
    const std::vector<int32_t>& mine = r.keptHere;
    const std::vector<int32_t>& theirs = r.keptThere;
    ASSERT_EQ(theirs.size(), mine.size());
    reopen();
    std::set<int32_t> all(mine.begin(), mine.end());
    for (int32_t n : theirs) {
        EXPECT_TRUE(all.insert(n).second) << n;
        CVError rc = 0;
        Bytes body = get(n, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(body.size(), size_t(20 + (n * 7) % 300));
        EXPECT_EQ(body.back(), 2);
    }
    EXPECT_EQ(store.SlotFile().Header().liveRecs, static_cast<int32_t>(all.size()));
}

} // namespace
