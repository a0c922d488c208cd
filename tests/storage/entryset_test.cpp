// Entry sets: the raw bit-string helpers, a set against a std::set model under
// random operations, combinations and a write and reread, the stored record
// and section blocks, damaged records, and two workstations on one set.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/bitwords.h"
#include "db/storage/entryset.h"
#include "os/nbmemory.h"
#include "platform/kernel/kfault.h"
#include "platform/kernel/kmemory.h"
#include "tests/storage/crash_support.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Model = std::set<int32_t>;

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void patch(const std::string& path, long offset, const Bytes& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes le16(uint16_t v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}; }
Bytes le32(uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// Where a .bfl record's fields are in the file.
long recordAt(int32_t rec) { return 20 + (rec - 1) * 94L; }
long slotAt(int32_t rec, int section) { return recordAt(rec) + 2 + 10 * section; }

// The members by GetNext, ending at -1.
Model walk(NBEntrySet& s) {
    Model m;
    for (int32_t r = s.GetNext(1); r >= 0; r = s.GetNext(0)) {
        EXPECT_TRUE(m.empty() || r > *m.rbegin()) << "not ascending at " << r;
        m.insert(r);
        if (m.size() > 600000) break;
    }
    EXPECT_EQ(s.GetNext(0), -1);
    return m;
}

void expectSame(NBEntrySet& s, const Model& m) {
    EXPECT_EQ(s.Count(), static_cast<int32_t>(m.size()));
    EXPECT_EQ(s.IsEmpty(), m.empty());
    EXPECT_EQ(walk(s), m);
}

// ---- raw bit strings ----

TEST(BitStrings, MatchModes) {
    struct Case {
        Bytes bits, mask;
        short mode;
        int16_t want;
    } cases[] = {
        {{0x00, 0x00}, {0x00, 0x00}, 0, 0}, // empty mask
        {{0xFF, 0xFF}, {0x00, 0x00}, 1, 1},
        {{0xFF, 0xFF}, {0x00, 0x00}, 2, 1},
        {{0x00, 0x04}, {0x01, 0x04}, 0, 1}, // any mask bit set
        {{0x00, 0x00}, {0x01, 0x04}, 0, 0},
        {{0x01, 0x04}, {0x01, 0x04}, 1, 1}, // all mask bits set
        {{0x01, 0x00}, {0x01, 0x04}, 1, 0},
        {{0x02, 0x00}, {0x01, 0x04}, 2, 1}, // no mask bit set
        {{0x00, 0x04}, {0x01, 0x04}, 2, 0},
        {{0x00, 0x00}, {0x01, 0x04}, 7, 1}, // other modes
        {{0x00, 0x00}, {0x00, 0x00}, -1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bit_str_match(c.bits.data(), c.mask.data(), c.mode, 2), c.want)
            << "mode " << c.mode << " bits " << int(c.bits[0]) << "," << int(c.bits[1]);
}

TEST(BitStrings, CombineModesAgainstBytewiseOracle) {
    std::mt19937 rng(7);
    for (short mode : {0, 1, 2, 3, 13, 4, 99}) {
        Bytes t(90), s(90);
        for (auto& b : t) b = static_cast<unsigned char>(rng());
        for (auto& b : s) b = static_cast<unsigned char>(rng());
        Bytes want(90);
        for (int i = 0; i < 90; ++i) {
            unsigned char a = t[i], b = s[i];
            switch (mode) {
            case 0: want[i] = a | b; break;
            case 1: want[i] = a & b; break;
            case 2: want[i] = static_cast<unsigned char>(~a); break;
            case 3: want[i] = a & static_cast<unsigned char>(~b); break;
            case 13: want[i] = a ^ b; break;
            default: want[i] = a | static_cast<unsigned char>(~b); break;
            }
        }
        Combine_bit_strings(t.data(), mode == 2 ? nullptr : s.data(), 90, mode);
        EXPECT_EQ(t, want) << "mode " << mode;
    }
}

TEST(BitStrings, CountsEveryLength) {
    std::mt19937 rng(3);
    Bytes b(8192);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    for (unsigned short len : {0, 1, 6, 15, 16, 17, 90, 792, 8191, 8192}) {
        int32_t want = 0;
        for (unsigned i = 0; i < len; ++i)
            for (int k = 0; k < 8; ++k) want += (b[i] >> k) & 1;
        EXPECT_EQ(Num_bits_set(b.data(), len), want) << len;
    }
}

// Every code this processor can run (vector, population count, portable)
// against a byte-by-byte oracle: every mode, lengths around the word and
// vector widths, strings starting at any byte.
TEST(BitStrings, EveryCodeAgreesWithTheBytewiseOracle) {
    std::mt19937 rng(5);
    const std::vector<size_t> lengths = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 90, 100, 792, 8191, 8192};
    int codes = 0;
    for (const char* name : {"avx2", "popcnt", "portable"}) {
        if (!nbbits::UseCode(name)) continue;
        ++codes;
        SCOPED_TRACE(name);
        for (size_t len : lengths) {
            for (size_t shift : {size_t{0}, size_t{3}}) {
                Bytes tb(len + shift + 1), sb(len + shift + 1);
                // Dense, sparse and empty strings alike.
                const unsigned density = static_cast<unsigned>(rng() % 3);
                for (auto* b : {&tb, &sb})
                    for (auto& x : *b)
                        x = density == 0 ? static_cast<unsigned char>(rng())
                                         : density == 1 ? static_cast<unsigned char>(rng() % 16 == 0 ? 1u << (rng() % 8) : 0)
                                                        : 0;
                unsigned char* t = tb.data() + shift;
                const unsigned char* src = sb.data() + shift;
                uint32_t ones = 0;
                for (size_t i = 0; i < len; ++i) ones += static_cast<uint32_t>(std::popcount(t[i]));
                EXPECT_EQ(nbbits::Count(t, len), ones) << len;
                for (uint64_t from : {uint64_t{0}, uint64_t{rng() % (len * 8 + 1)}, uint64_t{len * 8}}) {
                    int64_t want = -1;
                    for (uint64_t b = from; b < len * 8 && want < 0; ++b)
                        if ((t[b / 8] >> (b % 8)) & 1) want = static_cast<int64_t>(b);
                    EXPECT_EQ(nbbits::FirstSetFrom(t, len, from), want) << len << " from " << from;
                }
                for (short mode : {0, 1, 2}) {
                    bool want = mode != 0;
                    for (size_t i = 0; i < len; ++i) {
                        const unsigned hit = t[i] & src[i];
                        if (!src[i]) continue;
                        if ((mode == 0 && hit) || (mode == 1 && hit != src[i]) || (mode == 2 && hit)) {
                            want = mode == 0;
                            break;
                        }
                    }
                    EXPECT_EQ(nbbits::Match(t, src, len, mode), want) << len << " mode " << mode;
                }
                for (short mode : {0, 1, 2, 3, 13, 7}) {
                    Bytes want(t, t + len);
                    uint32_t wantCount = 0;
                    for (size_t i = 0; i < len; ++i) {
                        const unsigned char a = want[i], b = src[i];
                        unsigned char v;
                        switch (mode) {
                        case 0: v = a | b; break;
                        case 1: v = a & b; break;
                        case 2: v = static_cast<unsigned char>(~a); break;
                        case 3: v = a & static_cast<unsigned char>(~b); break;
                        case 13: v = a ^ b; break;
                        default: v = a | static_cast<unsigned char>(~b); break;
                        }
                        want[i] = v;
                        wantCount += static_cast<uint32_t>(std::popcount(v));
                    }
                    Bytes counted(t, t + len), plain(t, t + len);
                    EXPECT_EQ(nbbits::Combine(counted.data(), mode == 2 ? nullptr : src, len, mode, true), wantCount)
                        << len << " mode " << mode;
                    EXPECT_EQ(counted, want) << len << " mode " << mode;
                    EXPECT_EQ(nbbits::Combine(plain.data(), mode == 2 ? nullptr : src, len, mode, false), 0u);
                    EXPECT_EQ(plain, want) << len << " mode " << mode;
                }
                // A string combined with itself.
                Bytes self(t, t + len), want(len, 0);
                nbbits::Combine(self.data(), self.data(), len, eCombineXor, true);
                EXPECT_EQ(self, want);
            }
        }
    }
    EXPECT_GE(codes, 1);
    ASSERT_TRUE(nbbits::UseCode(nullptr));
}

// ---- sets in memory ----

TEST(EntrySetMemory, WalksInAscendingOrder) {
    NBEntrySet s(static_cast<NBBitStrRecMgr*>(nullptr));
    ASSERT_TRUE(s.Constructed());
    EXPECT_EQ(s.GetNext(1), -1);
    ASSERT_EQ(s.SetMember(0, 1), 0);
    EXPECT_EQ(s.GetNext(1), 0);
    EXPECT_EQ(s.GetNext(0), -1);
    EXPECT_EQ(s.GetNext(0), -1);
    ASSERT_EQ(s.Clear(), 0);
    ASSERT_EQ(s.SetMember(65535, 1), 0);
    ASSERT_EQ(s.SetMember(65536, 1), 0);
    EXPECT_EQ(s.GetNext(1), 65535);
    EXPECT_EQ(s.GetNext(0), 65536);
    EXPECT_EQ(s.GetNext(0), -1);
    EXPECT_EQ(s.GetNext(0), -1);
    EXPECT_EQ(s.GetNext(1), 65535); // a restart begins again
    ASSERT_EQ(s.SetMember(524287, 1), 0);
    EXPECT_EQ(walk(s), (Model{65535, 65536, 524287}));
}

TEST(EntrySetMemory, FirstWalkWithoutRestartStartsAtTheBeginning) {
    NBEntrySet s(static_cast<NBBitStrRecMgr*>(nullptr));
    s.SetMember(3, 1);
    EXPECT_EQ(s.GetNext(0), 3);
    EXPECT_EQ(s.GetNext(0), -1);
}

TEST(EntrySetMemory, CountsFollowMembership) {
    NBEntrySet s(static_cast<NBBitStrRecMgr*>(nullptr));
    ASSERT_EQ(s.Invert(), 0);
    EXPECT_EQ(s.Count(), 524288);
    ASSERT_EQ(s.Clear(), 0);
    EXPECT_TRUE(s.IsEmpty());
    ASSERT_EQ(s.SetAll(), 0);
    EXPECT_EQ(s.Count(), 524288);
    ASSERT_EQ(s.SetMember(70000, 0), 0);
    EXPECT_EQ(s.Count(), 524287);
    EXPECT_EQ(s.IsMember(70000), 0);
    EXPECT_EQ(s.IsMember(70001), 1);
    ASSERT_EQ(s.Clear(), 0);
    s.SetMember(12, 1);
    s.SetMember(12, 1);
    EXPECT_EQ(s.Count(), 1);
    s.ToggleMember(400000);
    EXPECT_EQ(s.Count(), 2);
    s.ToggleMember(400000);
    EXPECT_EQ(s.Count(), 1);
    EXPECT_EQ(s.IsMember(400000), 0);
}

TEST(EntrySetMemory, RecordNumbersOutsideTheSetAreRefused) {
    NBEntrySet s(static_cast<NBBitStrRecMgr*>(nullptr));
    for (int32_t r : {524288, 524289, 0x7FFFFFFF, -1}) {
        EXPECT_EQ(s.SetMember(r, 1), 215) << r;
        EXPECT_EQ(s.ToggleMember(r), 215) << r;
        EXPECT_EQ(s.IsMember(r), 0) << r;
    }
    EXPECT_TRUE(s.IsEmpty());
}

TEST(EntrySetMemory, ChangeCounterMovesWithEveryChange) {
    NBEntrySet s(static_cast<NBBitStrRecMgr*>(nullptr));
    NBEntrySet t(static_cast<NBBitStrRecMgr*>(nullptr));
    uint32_t c = s.ChangeCounter();
    s.SetMember(5, 1);
    EXPECT_GT(s.ChangeCounter(), c);
    c = s.ChangeCounter();
    s |= t;
    EXPECT_GT(s.ChangeCounter(), c);
    c = s.ChangeCounter();
    s = t;
    EXPECT_GT(s.ChangeCounter(), c);
    c = s.ChangeCounter();
    s.Invert();
    EXPECT_GT(s.ChangeCounter(), c);
}

// Random members, mostly clustered so that sections are both sparse and dense.
int32_t randomRecord(std::mt19937& rng) {
    switch (rng() % 4) {
    case 0: return static_cast<int32_t>(rng() % 524288);
    case 1: return static_cast<int32_t>(rng() % 200);
    case 2: return 65536 * static_cast<int32_t>(rng() % 8) + static_cast<int32_t>(rng() % 64);
    default: return 524288 - 1 - static_cast<int32_t>(rng() % 100);
    }
}

void randomFill(NBEntrySet& s, Model& m, std::mt19937& rng, int n) {
    for (int i = 0; i < n; ++i) {
        int32_t r = randomRecord(rng);
        switch (rng() % 3) {
        case 0:
            ASSERT_EQ(s.SetMember(r, 1), 0);
            m.insert(r);
            break;
        case 1:
            ASSERT_EQ(s.SetMember(r, 0), 0);
            m.erase(r);
            break;
        default:
            ASSERT_EQ(s.ToggleMember(r), 0);
            if (!m.erase(r)) m.insert(r);
            break;
        }
    }
}

Model allRecords() {
    Model m;
    for (int32_t r = 0; r < 524288; ++r) m.insert(m.end(), r);
    return m;
}

// Walking while the set changes: each GetNext, and each call of ForEach's
// function, goes on with the first member after the last one as the set now
// is, also within the 64-bit word that GetNext keeps.
TEST(EntrySetMemory, WalksFollowChangesMadeOnTheWay) {
    std::mt19937 rng(17);
    NBEntrySet s(static_cast<NBBitStrRecMgr*>(nullptr));
    Model m;
    randomFill(s, m, rng, 4000);
    for (int32_t r = 65400; r < 65700; ++r)
        if (rng() % 2) {
            s.SetMember(r, 1);
            m.insert(r);
        }
    auto change = [&](int32_t last) {
        // Mostly close after the last member, in its word or the next.
        const int32_t r = rng() % 4 ? std::min(last + 1 + static_cast<int32_t>(rng() % 70), kEntrySetMembers - 1)
                                    : randomRecord(rng);
        if (rng() % 2) {
            s.ToggleMember(r);
            if (!m.erase(r)) m.insert(r);
        } else {
            s.SetMember(r, 0);
            m.erase(r);
        }
    };
    int32_t last = s.GetNext(1);
    ASSERT_EQ(last, m.empty() ? -1 : *m.begin());
    for (int steps = 0; last >= 0; ++steps) {
        if (steps % 3 == 0) change(last);
        const int32_t next = s.GetNext(0);
        auto it = m.upper_bound(last);
        ASSERT_EQ(next, it == m.end() ? -1 : *it) << "after " << last;
        last = next;
    }

    struct Walk {
        NBEntrySet* set;
        Model* model;
        std::mt19937* rng;
        int32_t expected;
        int calls = 0, wrong = 0;
    } walk{&s, &m, &rng, m.empty() ? -1 : *m.begin()};
    ASSERT_EQ(s.ForEach(
                  [](int32_t r, void* c) {
                      auto* w = static_cast<Walk*>(c);
                      ++w->calls;
                      if (r != w->expected) ++w->wrong;
                      if ((*w->rng)() % 2) { // drop the next member, or take one in
                          const int32_t x = std::min(r + 1 + static_cast<int32_t>((*w->rng)() % 3), kEntrySetMembers - 1);
                          w->set->ToggleMember(x);
                          if (!w->model->erase(x)) w->model->insert(x);
                      }
                      auto it = w->model->upper_bound(r);
                      w->expected = it == w->model->end() ? -1 : *it;
                  },
                  &walk),
              0);
    EXPECT_GT(walk.calls, 1000);
    EXPECT_EQ(walk.wrong, 0);
    EXPECT_EQ(walk.expected, -1); // nothing left unvisited
    expectSame(s, m);
}

TEST(EntrySetMemory, BehavesLikeAStdSetUnderCombinations) {
    std::mt19937 rng(11);
    const Model all = allRecords();
    for (int round = 0; round < 6; ++round) {
        NBEntrySet a(static_cast<NBBitStrRecMgr*>(nullptr)), b(static_cast<NBBitStrRecMgr*>(nullptr));
        Model ma, mb;
        randomFill(a, ma, rng, 300);
        randomFill(b, mb, rng, 300);
        const short mode = std::vector<short>{0, 1, 2, 3, 13, 5}[round % 6];
        Model want;
        switch (mode) {
        case 0: std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(want, want.end())); break;
        case 1: std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(want, want.end())); break;
        case 2: std::set_difference(all.begin(), all.end(), ma.begin(), ma.end(), std::inserter(want, want.end())); break;
        case 3: std::set_difference(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(want, want.end())); break;
        case 13: std::set_symmetric_difference(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(want, want.end())); break;
        default: {
            Model notB;
            std::set_difference(all.begin(), all.end(), mb.begin(), mb.end(), std::inserter(notB, notB.end()));
            std::set_union(ma.begin(), ma.end(), notB.begin(), notB.end(), std::inserter(want, want.end()));
        }
        }
        ASSERT_EQ(a.Combine(b, mode), 0);
        expectSame(a, want);
        expectSame(b, mb); // the source is untouched
        for (int i = 0; i < 50; ++i) {
            int32_t r = randomRecord(rng);
            EXPECT_EQ(a.IsMember(r), want.count(r) ? 1 : 0) << r;
        }
    }
}

TEST(EntrySetMemory, OperatorsCopiesAndForEach) {
    std::mt19937 rng(5);
    NBEntrySet a(static_cast<NBBitStrRecMgr*>(nullptr)), b(static_cast<NBBitStrRecMgr*>(nullptr));
    Model ma, mb;
    randomFill(a, ma, rng, 400);
    randomFill(b, mb, rng, 400);
    NBEntrySet c(a);
    expectSame(c, ma);
    NBEntrySet d(&b);
    expectSame(d, mb);
    c &= b;
    Model want;
    std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(want, want.end()));
    expectSame(c, want);
    d = a;
    d |= b;
    want.clear();
    std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(want, want.end()));
    expectSame(d, want);
    const NBEntrySet& same = d;
    d ^= same; // with itself: nothing is left
    EXPECT_TRUE(d.IsEmpty());
    d.SetMember(8, 1);
    d = same;
    expectSame(d, (Model{8}));
    Model seen;
    auto collect = [](int32_t r, void* ctx) { static_cast<Model*>(ctx)->insert(r); };
    ASSERT_EQ(a.ForEach(collect, &seen), 0);
    EXPECT_EQ(seen, ma);
    NBEntrySet::MemberRef ref = a[42];
    EXPECT_EQ(ref.set, &a);
    EXPECT_EQ(ref.record, 42);
}

TEST(EntrySetMemory, ChangedSectionsSurviveMemoryPressure) {
    NBEntrySet s(static_cast<NBBitStrRecMgr*>(nullptr));
    s.SetMember(77, 1);
    s.SetMember(400001, 1);
    NBDiscardableMemory::DiscardAllForTest();
    expectSame(s, (Model{77, 400001}));
}

TEST(EntrySetMemory, SectionMemoryThatCannotBeHadGives111) {
    NBEntrySet s(static_cast<NBBitStrRecMgr*>(nullptr));
    kernel::FailAllocationsForTest(1);
    EXPECT_EQ(s.SetMember(5, 1), 111);
    kernel::FailAllocationsForTest(0);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.SetMember(5, 1), 0);
    EXPECT_EQ(s.Count(), 1);
}

// ---- the store ----

class EntrySetStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        base.SetFullPath(dir.file("db").c_str());
        ASSERT_EQ(mgr.Create(base, CVFile::kShareDenyNone), 0);
    }
    void TearDown() override { kernel::ClearFaults(); }
    void reopen() {
        mgr.Close();
        ASSERT_EQ(mgr.Open(base, CVFile::kShareDenyNone), 0);
    }
    stBitStrRec stored(int32_t rec) {
        Bytes b = fileBytes(dir.file("db.bfl"));
        EXPECT_GE(b.size(), size_t(recordAt(rec) + 94));
        return stBitStrRec::Decode(b.data() + recordAt(rec));
    }
    int32_t newSet(NBEntrySet& s, uint16_t type = eBitStrViewFilter, uint32_t owner = 0) {
        int32_t r = -1;
        EXPECT_EQ(s.AllocRec(type, eLockUpdate, &r, owner), 0);
        return r;
    }
    // s bound to a new record holding the members, written.
    int32_t storeSet(NBEntrySet& s, const Model& m) {
        int32_t r = newSet(s);
        for (int32_t x : m) EXPECT_EQ(s.SetMember(x, 1), 0);
        EXPECT_EQ(s.Write(), 0);
        return r;
    }
    // Reads the stored set under a read lock given back at once.
    void readUnlocked(NBEntrySet& s, int32_t r) {
        ASSERT_EQ(s.Read(r, eLockShared), 0);
        ASSERT_EQ(mgr.LockRec(r, eLockShared, 0), 0);
    }
    void expectStored(int32_t r, const Model& m) {
        NBEntrySet c(&mgr);
        ASSERT_EQ(c.ReadAll(r, 0), 0);
        EXPECT_EQ(c.HowLockedRec(r), 0);
        expectSame(c, m);
    }

    // Every block the records' slots name is a used block of the set's type
    // and record, no two slots share one, and the heap holds no other.
    ::testing::AssertionResult blocksOwned(const std::vector<int32_t>& recs) {
        const Bytes bfl = fileBytes(dir.file("db.bfl"));
        const Bytes bvl = fileBytes(dir.file("db.bvl"));
        auto u16 = [&](size_t at) { return uint32_t(bvl[at] | (bvl[at + 1] << 8)); };
        auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
        std::set<uint32_t> named;
        for (int32_t r : recs) {
            const stBitStrRec img = stBitStrRec::Decode(bfl.data() + recordAt(r));
            for (int i = 0; i < kEntrySetSections; ++i) {
                const stBitStrSlot& s = img.slots[i];
                if (!s.pos) continue;
                if (s.pos < 1306 || s.pos + s.length > bvl.size())
                    return ::testing::AssertionFailure() << "record " << r << " slot " << i << " outside";
                if (!named.insert(s.pos).second)
                    return ::testing::AssertionFailure() << "block " << s.pos << " named twice";
                const size_t h = s.pos - 10;
                if (u16(h + 4) != img.type || u32(h + 6) != uint32_t(r))
                    return ::testing::AssertionFailure()
                           << "record " << r << " slot " << i << " names a block of kind " << u16(h + 4)
                           << " owner " << u32(h + 6);
            }
        }
        const int32_t used = mgr.HeapFile().NumRecs();
        if (used != static_cast<int32_t>(named.size()))
            return ::testing::AssertionFailure() << used << " used blocks, " << named.size() << " named";
        return ::testing::AssertionSuccess();
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    CVFileSpec base;
    NBBitStrRecMgr mgr{&errors};
};

TEST_F(EntrySetStoreTest, NewRecordBytes) {
    NBEntrySet s(&mgr);
    int32_t r = newSet(s, eBitStrEntryLinks, 77);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(s.HowLockedRec(-1), 2);
    ASSERT_EQ(s.Write(), 0);
    EXPECT_EQ(s.HowLockedRec(-1), 0);
    Bytes b = fileBytes(dir.file("db.bfl"));
    ASSERT_EQ(b.size(), 20u + 94u);
    Bytes rec(b.begin() + 20, b.end());
    Bytes want(94, 0);
    want[0] = 0x05, want[1] = 0x01; // live
    want[82] = 1;                   // own record number
    want[86] = 0x00, want[87] = 0x20; // 8,192
    want[88] = 1201 & 0xFF, want[89] = 1201 >> 8;
    want[90] = 77;
    EXPECT_EQ(rec, want);
    // A set with no member writes no block.
    EXPECT_EQ(fileBytes(dir.file("db.bvl")).size(), 1296u);
}

TEST_F(EntrySetStoreTest, WriteAndRereadMatchesTheModel) {
    std::mt19937 rng(23);
    NBEntrySet s(&mgr);
    Model m;
    int32_t r = newSet(s);
    for (int round = 0; round < 6; ++round) {
        randomFill(s, m, rng, 500);
        // Combined with another set: OR, AND NOT, XOR in turn.
        NBEntrySet other(&mgr);
        Model mo, want;
        randomFill(other, mo, rng, 200);
        const short mode = std::vector<short>{0, 3, 13}[round % 3];
        if (mode == 0) std::set_union(m.begin(), m.end(), mo.begin(), mo.end(), std::inserter(want, want.end()));
        if (mode == 3) std::set_difference(m.begin(), m.end(), mo.begin(), mo.end(), std::inserter(want, want.end()));
        if (mode == 13) std::set_symmetric_difference(m.begin(), m.end(), mo.begin(), mo.end(), std::inserter(want, want.end()));
        ASSERT_EQ(s.Combine(other, mode), 0);
        m = want;
        if (round == 3) {
            // A dense section that no coding fits: stored raw.
            for (int32_t x = 3 * 65536; x < 4 * 65536; x += 1 + static_cast<int32_t>(rng() % 3)) {
                s.SetMember(x, 1);
                m.insert(x);
            }
        }
        ASSERT_EQ(s.Write(), 0);
        if (round % 2) reopen();
        expectStored(r, m);
        ASSERT_EQ(s.Read(r, eLockUpdate), 0);
        expectSame(s, m);
    }
    stBitStrRec img = stored(r);
    EXPECT_EQ(img.slots[3].length, 8192);
    for (int i = 0; i < 8; ++i) {
        int32_t inSection = 0;
        for (int32_t x : m) inSection += x / 65536 == i;
        EXPECT_EQ(img.slots[i].count, static_cast<uint32_t>(inSection)) << i;
        EXPECT_EQ(img.slots[i].pos != 0, inSection > 0) << i;
        if (i != 3 && inSection) {
            EXPECT_LE(img.slots[i].length, 6144) << i;
        }
    }
    mgr.LockRec(r, eLockUpdate, 0);
}

// Entries made one after another, each joining one of a few sets: the sets
// grow in step by one member at a time, each coded member taking two more
// bytes, and each moves to a new block whenever it outgrows the old one, so
// that every block freed is a little smaller than any set needs next. The
// bit-string file stays within twice what its used blocks hold plus 1 MB,
// and every set reads back whole.
TEST_F(EntrySetStoreTest, SetsGrowingOneEntryAtATimeKeepTheHeapFileSmall) {
    constexpr int kSets = 4, kEntries = 40000;
    mgr.SetFlushFlag(1); // durability is not what this is about
    std::vector<int32_t> recs;
    std::vector<Model> models(kSets);
    for (int i = 0; i < kSets; ++i) {
        NBEntrySet s(&mgr);
        recs.push_back(newSet(s));
        ASSERT_EQ(s.Write(), 0);
    }
    for (int32_t e = 1; e <= kEntries; ++e) {
        const int set = e % kSets;
        // The second half of the sets' members lies in a section of its own.
        const int32_t entry = e < kEntries / 2 ? e : 65536 + e;
        NBEntrySet s(&mgr);
        ASSERT_EQ(s.Read(recs[set], eLockUpdate), 0);
        ASSERT_EQ(s.SetMember(entry, 1), 0);
        ASSERT_EQ(s.Write(), 0);
        models[set].insert(entry);
        if (e % 1000 == 0) {
            crashtest::Heap heap;
            ASSERT_TRUE(crashtest::readHeap(fileBytes(dir.file("db.bvl")), &heap)) << e;
            uint64_t live = 0;
            for (const auto& [at, b] : heap.blocks)
                if (!b.free && !b.wiped) live += b.size;
            const uint64_t length = fileBytes(dir.file("db.bvl")).size();
            ASSERT_LE(length, 2 * live + (1u << 20)) << "after " << e << " entries: " << live << " bytes live";
        }
    }
    ASSERT_TRUE(blocksOwned(recs));
    for (size_t i = 0; i < recs.size(); ++i) expectStored(recs[i], models[i]);
}

TEST_F(EntrySetStoreTest, SectionThatDoesNotCodeIsStoredRaw) {
    std::mt19937 rng(1);
    Bytes raw(8192);
    for (auto& b : raw) b = static_cast<unsigned char>(rng() | 0x11); // no runs at all
    NBEntrySet s(&mgr);
    int32_t r = newSet(s);
    Model m;
    for (int32_t bit = 0; bit < 65536; ++bit)
        if (raw[bit >> 3] >> (bit & 7) & 1) {
            s.SetMember(65536 * 5 + bit, 1);
            m.insert(65536 * 5 + bit);
        }
    ASSERT_EQ(s.Write(), 0);
    stBitStrRec img = stored(r);
    EXPECT_EQ(img.slots[5].length, 8192);
    Bytes back(8192);
    ASSERT_EQ(mgr.ReadSection(img, 5, back.data(), 8192), 0);
    EXPECT_EQ(back, raw);
    expectStored(r, m);
}

TEST_F(EntrySetStoreTest, EmptiedSectionFreesItsBlock) {
    NBEntrySet s(&mgr);
    int32_t r = newSet(s);
    s.SetMember(10, 1);
    s.SetMember(200000, 1);
    ASSERT_EQ(s.Write(), 0);
    EXPECT_NE(stored(r).slots[3].pos, 0u);
    ASSERT_EQ(s.Read(r, eLockUpdate), 0);
    s.SetMember(200000, 0);
    ASSERT_EQ(s.Write(), 0);
    stBitStrRec img = stored(r);
    EXPECT_EQ(img.slots[3].pos, 0u);
    EXPECT_EQ(img.slots[3].count, 0u);
    EXPECT_EQ(img.slots[3].length, 0);
    EXPECT_EQ(img.slots[0].count, 1u);
    ASSERT_EQ(s.Read(r, eLockUpdate), 0);
    ASSERT_EQ(s.Clear(), 0);
    ASSERT_EQ(s.Write(), 0);
    EXPECT_EQ(fileBytes(dir.file("db.bvl")).size(), 1296u); // no block is left
}

TEST_F(EntrySetStoreTest, WriteNeedsTheLockAndRereadsAfterLosingIt) {
    NBEntrySet a(&mgr);
    int32_t r = newSet(a);
    a.SetMember(1, 1);
    ASSERT_EQ(a.Write(), 0);
    // Without a lock the record cannot be written.
    a.SetMember(2, 1);
    EXPECT_EQ(a.Write(), 215);
    // Another holder of the set adds a member of another section meanwhile.
    NBEntrySet b(&mgr);
    ASSERT_EQ(b.Read(r, eLockUpdate), 0);
    b.SetMember(300000, 1);
    ASSERT_EQ(b.Write(), 0);
    // The first takes the lock again: its write reads the record first, so
    // the other's section stays.
    ASSERT_EQ(a.LockRec(r, eLockUpdate, 1), 0);
    ASSERT_EQ(a.Write(), 0);
    expectStored(r, {1, 2, 300000});
}

// A set whose record was freed and handed out again while it held no lock
// on it, and whose lock is then taken over one this program already holds
// (another set's): its write reads the record first, so that it never names
// the block its unchanged section had, which another record may have by now.
TEST_F(EntrySetStoreTest, ALockAlreadyHeldDoesNotMakeAnOlderImageGood) {
    NBEntrySet a(&mgr), b(&mgr), c(&mgr), d(&mgr);
    const int32_t r = storeSet(a, {5});
    const uint32_t block = stored(r).slots[0].pos;
    readUnlocked(b, r); // section 0 not loaded, its slot known
    ASSERT_EQ(mgr.FreeRec(r), 0);
    ASSERT_EQ(newSet(c), r); // the record again, c holding its update lock
    const int32_t other = storeSet(d, {9, 300000});
    ASSERT_EQ(stored(other).slots[0].pos, block); // the freed block, taken again
    ASSERT_EQ(b.LockRec(r, eLockExclusive, 1), 0);
    ASSERT_EQ(b.SetMember(70000, 1), 0);
    ASSERT_EQ(b.Write(), 0);
    EXPECT_TRUE(blocksOwned({r, other}));
    expectStored(other, {9, 300000});
    expectStored(r, {70000});
}

// A section whose count says it holds all of its bits answers from the
// count; one short of full, or stored and then changed, from its bits.
TEST_F(EntrySetStoreTest, AFullSectionAnswersFromItsCount) {
    NBEntrySet s(&mgr);
    const int32_t r = newSet(s);
    for (int32_t x = 0; x < 2 * kEntrySetSectionBits; ++x) ASSERT_EQ(s.SetMember(x, 1), 0);
    ASSERT_EQ(s.SetMember(65536 + 777, 0), 0); // section 1: one short
    ASSERT_EQ(s.Write(), 0);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "changed in memory" : "as stored");
        NBEntrySet t(&mgr);
        ASSERT_EQ(t.Read(r, eLockUpdate), 0);
        if (pass) {
            ASSERT_EQ(t.SetMember(5, 0), 0);
            ASSERT_EQ(t.SetMember(65536 + 777, 1), 0);
        }
        EXPECT_EQ(t.Image().slots[0].count, pass ? 65535u : 65536u);
        EXPECT_EQ(t.IsMember(0), 1);
        EXPECT_EQ(t.IsMember(5), pass ? 0 : 1);
        EXPECT_EQ(t.IsMember(65535), 1);
        EXPECT_EQ(t.IsMember(65536 + 776), 1);
        EXPECT_EQ(t.IsMember(65536 + 777), pass ? 1 : 0);
        EXPECT_EQ(t.IsMember(2 * 65536), 0);
        EXPECT_EQ(t.Count(), 2 * 65536 - 1);
        ASSERT_EQ(t.LockRec(r, eLockUpdate, 0), 0);
    }
    // A slot that claims all its bits but names no block loads as zeros.
    unsigned char raw[stBitStrRec::kSize];
    stBitStrRec img = s.Image();
    img.slots[2] = stBitStrSlot{0, 65536, 0};
    img.Encode(raw);
    mgr.Close();
    patch(dir.file("db.bfl"), recordAt(r), Bytes(raw, raw + sizeof raw));
    ASSERT_EQ(mgr.Open(base, CVFile::kShareDenyNone), 0);
    NBEntrySet u(&mgr);
    ASSERT_EQ(u.Read(r, eLockShared), 0);
    EXPECT_EQ(u.IsMember(2 * 65536 + 9), 0);
    EXPECT_EQ(u.IsMember(9), 1);
    mgr.LockRec(r, eLockShared, 0);
}

TEST_F(EntrySetStoreTest, DiscardedSectionsAreReloadedAndChangedOnesKept) {
    NBEntrySet s(&mgr);
    int32_t r = storeSet(s, {3, 65540, 300000});
    ASSERT_EQ(s.Read(r, eLockUpdate), 0);
    EXPECT_EQ(s.IsMember(3), 1);      // section 0 loaded, then unlocked
    ASSERT_EQ(s.SetMember(65541, 1), 0); // section 1 changed, kept locked
    EXPECT_GT(NBDiscardableMemory::DiscardAllForTest(), 0u);
    EXPECT_EQ(s.IsMember(3), 1); // read again from its block
    EXPECT_EQ(s.IsMember(65541), 1);
    ASSERT_EQ(s.Write(), 0);
    NBDiscardableMemory::DiscardAllForTest();
    expectStored(r, {3, 65540, 65541, 300000});
    readUnlocked(s, r);
    NBDiscardableMemory::DiscardAllForTest();
    expectSame(s, (Model{3, 65540, 65541, 300000}));
}

TEST_F(EntrySetStoreTest, AStoredSetIsWalkedWhileItsMemoryIsTakenBack) {
    std::mt19937 rng(23);
    NBEntrySet s(&mgr);
    Model m;
    randomFill(s, m, rng, 3000);
    int32_t r = storeSet(s, m);
    readUnlocked(s, r); // bound and unchanged: nothing of it stays in memory
    Model seen;
    int steps = 0;
    for (int32_t x = s.GetNext(1); x >= 0; x = s.GetNext(0)) {
        seen.insert(x);
        if (++steps % 7 == 0) NBDiscardableMemory::DiscardAllForTest();
        ASSERT_LT(steps, 10000);
    }
    EXPECT_EQ(seen, m);
    for (int i = 0; i < 500; ++i) {
        const int32_t x = randomRecord(rng);
        if (i % 50 == 0) NBDiscardableMemory::DiscardAllForTest();
        EXPECT_EQ(s.IsMember(x), m.count(x) ? 1 : 0) << x;
    }
    for (int i = 0; i < kEntrySetSections; ++i) EXPECT_EQ(s.Section(i)->LockDepth(), 0) << i;
}

TEST_F(EntrySetStoreTest, ASetOfTheDatabaseUsesItsStore) {
    NBDatabase db(&errors, nullptr);
    NBBitStrRecMgr& store = db.GetBitStrRecMgr();
    CVFileSpec other(dir.file("other").c_str());
    ASSERT_EQ(store.Create(other, CVFile::kShareDenyNone), 0);
    NBEntrySet s(db);
    EXPECT_EQ(s.RecMgr(), &store);
    int32_t r = -1;
    ASSERT_EQ(s.AllocRec(eBitStrWordSet, 0, &r, 0), 0);
    EXPECT_EQ(fileBytes(dir.file("other.bfl")).size(), 20u + 94u);
}

TEST_F(EntrySetStoreTest, ForEachMayChangeTheSetItWalks) {
    NBEntrySet s(&mgr);
    int32_t r = storeSet(s, {1, 2, 3, 70000, 70001});
    ASSERT_EQ(s.Read(r, eLockUpdate), 0);
    struct Ctx {
        NBEntrySet* set;
        Model seen;
    } ctx{&s, {}};
    ASSERT_EQ(s.ForEach(
                  [](int32_t m, void* c) {
                      auto* x = static_cast<Ctx*>(c);
                      x->seen.insert(m);
                      if (m % 2) x->set->SetMember(m, 0);
                  },
                  &ctx),
              0);
    EXPECT_EQ(ctx.seen, (Model{1, 2, 3, 70000, 70001}));
    ASSERT_EQ(s.Write(), 0);
    for (int i = 0; i < kEntrySetSections; ++i) EXPECT_EQ(s.Section(i)->LockDepth(), 0) << i;
    expectStored(r, {2, 70000});
}

TEST_F(EntrySetStoreTest, ReadZeroUnbindsAndEmpties) {
    NBEntrySet s(&mgr);
    int32_t r = storeSet(s, {9});
    readUnlocked(s, r);
    EXPECT_EQ(s.Count(), 1);
    ASSERT_EQ(s.Read(0, 0), 0);
    EXPECT_EQ(s.OwnRecord(), 0);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.Write(), 215); // bound to nothing
}

TEST_F(EntrySetStoreTest, ReadAllModesAndLocks) {
    NBEntrySet s(&mgr);
    int32_t r = storeSet(s, {9});
    CVDBErrorInfo().Set(0, nullptr, 0);
    EXPECT_EQ(s.ReadAll(r, 1), 215);
    EXPECT_EQ(CVDBErrorInfo().code, 215);
    EXPECT_STREQ(CVDBErrorInfo().sourceFile, "entryset");
    EXPECT_EQ(CVDBErrorInfo().line, 1200);
    EXPECT_EQ(s.ReadAll(r, 3), 215);
    ASSERT_EQ(s.ReadAll(r, 2), 0);
    EXPECT_EQ(s.HowLockedRec(r), 2);
    s.SetMember(10, 1);
    ASSERT_EQ(s.Write(r), 0);
    EXPECT_EQ(s.HowLockedRec(r), 0);
    // Reading without taking a lock needs one held.
    EXPECT_EQ(s.Read(r, 0), 215);
    ASSERT_EQ(s.LockRec(r, eLockShared, 1), 0);
    ASSERT_EQ(s.Read(r, 0), 0);
    ASSERT_EQ(s.LockRec(r, eLockShared, 0), 0);
    expectSame(s, (Model{9, 10}));
}

TEST_F(EntrySetStoreTest, WriteIntoAnotherRecordTakesTheWholeSet) {
    NBEntrySet a(&mgr), b(&mgr);
    int32_t ra = storeSet(a, {5, 70000});
    int32_t rb = storeSet(b, {400000});
    readUnlocked(a, ra);
    a.SetMember(6, 1);
    ASSERT_EQ(mgr.LockRec(rb, eLockUpdate, 1), 0);
    ASSERT_EQ(a.Write(rb), 0);
    expectStored(rb, {5, 6, 70000});
    expectStored(ra, {5, 70000});
}

TEST_F(EntrySetStoreTest, AllocRecKeepsTheMembers) {
    NBEntrySet a(&mgr);
    int32_t r1 = storeSet(a, {100, 100000});
    readUnlocked(a, r1);
    int32_t r2 = newSet(a); // a copy of the stored set in a new record
    ASSERT_NE(r2, r1);
    ASSERT_EQ(a.Write(), 0);
    expectStored(r2, {100, 100000});
    EXPECT_NE(stored(r2).slots[0].pos, stored(r1).slots[0].pos);
}

TEST_F(EntrySetStoreTest, FreeingTheLastRecordEmptiesBothFiles) {
    NBEntrySet a(&mgr), b(&mgr);
    int32_t ra = storeSet(a, {1});
    int32_t rb = storeSet(b, {500000});
    ASSERT_EQ(mgr.FreeRec(ra), 0);
    EXPECT_GT(fileBytes(dir.file("db.bvl")).size(), 1296u);
    ASSERT_EQ(mgr.FreeRec(rb), 0);
    EXPECT_EQ(fileBytes(dir.file("db.bfl")).size(), 20u);
    EXPECT_EQ(fileBytes(dir.file("db.bvl")).size(), 1296u);
    EXPECT_EQ(mgr.FixedFile().LockSlotsInUse(), 0);
}

TEST_F(EntrySetStoreTest, FilesDeleteAndRename) {
    CVFileSpec other(dir.file("moved").c_str());
    ASSERT_EQ(mgr.Rename(other), 0);
    EXPECT_TRUE(fileBytes(dir.file("db.bfl")).empty());
    EXPECT_EQ(fileBytes(dir.file("moved.bfl")).size(), 20u);
    EXPECT_EQ(fileBytes(dir.file("moved.bvl")).size(), 1296u);
    EXPECT_TRUE(mgr.IsOpen());
    ASSERT_EQ(mgr.Delete(), 0);
    EXPECT_FALSE(mgr.IsOpen());
    std::ifstream gone(dir.file("moved.bvl"));
    EXPECT_FALSE(gone.good());
}

// Damaged records and blocks give 212 and leave the set usable.
TEST_F(EntrySetStoreTest, DamagedRecordsGiveCodes) {
    NBEntrySet s(&mgr);
    int32_t r = newSet(s);
    for (int32_t x = 0; x < 500; x += 3) s.SetMember(x, 1); // section 0, coded
    ASSERT_EQ(s.Write(), 0);
    const stBitStrRec good = stored(r);
    ASSERT_LT(good.slots[0].length, 8192);
    struct Damage {
        const char* what;
        long offset;
        Bytes bytes;
        bool atRead; // refused by Read, else when the section is loaded
    } cases[] = {
        {"count above 65,536", slotAt(r, 0) + 4, le32(70000), true},
        {"stored length above 8,192", slotAt(r, 0) + 8, le16(9000), true},
        {"section size", recordAt(r) + 86, le16(4096), true},
        {"own record number", recordAt(r) + 82, le32(9), true},
        {"coded length one short", slotAt(r, 0) + 8, le16(good.slots[0].length - 1), false},
        {"claims raw", slotAt(r, 0) + 8, le16(8192), false},
        {"block far past the end", slotAt(r, 0), le32(0x7FFFFF00), false},
        {"coded data", static_cast<long>(good.slots[0].pos), Bytes{0xFF, 0xAF, 1, 2}, false},
    };
    const Bytes bfl = fileBytes(dir.file("db.bfl"));
    const Bytes bvl = fileBytes(dir.file("db.bvl"));
    for (const Damage& d : cases) {
        mgr.Close();
        patch(dir.file("db.bfl"), 0, bfl);
        patch(dir.file("db.bvl"), 0, bvl);
        const bool inHeap = d.offset == static_cast<long>(good.slots[0].pos);
        patch(dir.file(inHeap ? "db.bvl" : "db.bfl"), d.offset, d.bytes);
        ASSERT_EQ(mgr.Open(base, CVFile::kShareDenyNone), 0);
        NBEntrySet t(&mgr);
        CVError rc = t.Read(r, eLockShared);
        if (d.atRead) {
            EXPECT_EQ(rc, 212) << d.what;
            EXPECT_EQ(t.HowLockedRec(r), 0) << d.what;
            continue;
        }
        ASSERT_EQ(rc, 0) << d.what;
        EXPECT_EQ(t.IsMember(3), 0) << d.what;
        EXPECT_EQ(t.GetNext(1), -1) << d.what;
        EXPECT_EQ(CVDBErrorInfo().code, 212) << d.what;
        mgr.LockRec(r, eLockShared, 0);
        NBEntrySet u(&mgr);
        EXPECT_EQ(u.ReadAll(r, 0), 212) << d.what;
        EXPECT_EQ(u.HowLockedRec(r), 0) << d.what;
    }
}

// A slot damaged to name another set's block: the block is neither read as
// this set's nor freed with it, and the other set keeps its members.
TEST_F(EntrySetStoreTest, ABlockOfAnotherSetIsNeitherReadNorFreed) {
    NBEntrySet a(&mgr), b(&mgr);
    const int32_t ra = storeSet(a, {1});
    const int32_t rb = storeSet(b, {7, 9});
    mgr.Close();
    patch(dir.file("db.bfl"), slotAt(ra, 0), le32(stored(rb).slots[0].pos));
    ASSERT_EQ(mgr.Open(base, CVFile::kShareDenyNone), 0);
    NBEntrySet t(&mgr);
    EXPECT_EQ(t.ReadAll(ra, 0), 212);
    EXPECT_EQ(t.HowLockedRec(ra), 0);
    EXPECT_EQ(mgr.FreeRec(ra), 212);
    EXPECT_EQ(mgr.FixedFile().LockSlotsInUse(), 0);
    // The next set's block does not take b's place.
    NBEntrySet c(&mgr);
    const int32_t rc = storeSet(c, {11, 12, 13});
    expectStored(rb, {7, 9});
    expectStored(rc, {11, 12, 13});
    // Members written over the damaged set go to a block of its own.
    ASSERT_EQ(t.Read(ra, eLockUpdate), 0);
    ASSERT_EQ(t.Clear(), 0);
    ASSERT_EQ(t.SetMember(3, 1), 0);
    ASSERT_EQ(t.Write(), 0);
    expectStored(ra, {3});
    expectStored(rb, {7, 9});
    EXPECT_NE(stored(ra).slots[0].pos, stored(rb).slots[0].pos);
    // A slot naming a block that is not in use at all is refused too.
    mgr.Close();
    patch(dir.file("db.bfl"), slotAt(ra, 0), le32(stored(rb).slots[0].pos + 16));
    ASSERT_EQ(mgr.Open(base, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(t.ReadAll(ra, 0), 212);
    EXPECT_NE(mgr.FreeRec(ra), 0);
    expectStored(rb, {7, 9});
}

TEST_F(EntrySetStoreTest, RecordsCloseToTheLockSpaceEnd) {
    // The last record window begins at 2^31: every lock position is 64-bit.
    constexpr int32_t last = NBBitStrRecMgr::kMaxRecs;
    EXPECT_EQ(NBFixedLenFileMgr::LockWindow(last), int64_t(1) << 31);
    ASSERT_EQ(mgr.LockRec(last, eLockUpdate, 1), 0);
    EXPECT_EQ(mgr.HowLockedRec(last), 2);
    cvtest::Workstation other([this](cvtest::Workstation& ws) {
        NBBitStrRecMgr m2;
        if (m2.Open(base, CVFile::kShareDenyNone)) return 1;
        m2.FixedFile().SetLockMode(CVFile::kLockNoWait);
        CVError rc = m2.LockRec(last, eLockUpdate, 1);
        ws.signal(rc == 203 ? 'r' : 'x');
        ws.waitParent();
        return 0;
    });
    EXPECT_EQ(other.waitChild(), 'r');
    other.release();
    EXPECT_EQ(other.join(), 0);
    ASSERT_EQ(mgr.LockRec(last, eLockUpdate, 0), 0);
}

// Two workstations: one changes a stored set, the other sees it at its next
// read, section by section.
TEST_F(EntrySetStoreTest, AnotherWorkstationSeesTheChanges) {
    NBEntrySet s(&mgr);
    int32_t r = storeSet(s, {4, 140000});
    cvtest::Workstation other([this, r](cvtest::Workstation& ws) {
        NBBitStrRecMgr m2;
        if (m2.Open(base, CVFile::kShareDenyNone)) return 1;
        m2.FixedFile().SetReaderSlot(300);
        ws.signal('o');
        ws.waitParent(); // the parent has read the set as it was
        NBEntrySet t(&m2);
        if (t.Read(r, eLockUpdate)) return 2;
        t.SetMember(4, 0);
        t.SetMember(5, 1);
        t.SetMember(524287, 1);
        if (t.Write()) return 3;
        ws.signal('w');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'o');
    NBEntrySet t(&mgr);
    readUnlocked(t, r);
    expectSame(t, (Model{4, 140000}));
    other.release();
    ASSERT_EQ(other.waitChild(), 'w');
    uint32_t before = t.ChangeCounter();
    readUnlocked(t, r);
    EXPECT_NE(t.ChangeCounter(), before);
    expectSame(t, (Model{5, 140000, 524287}));
    other.release();
    EXPECT_EQ(other.join(), 0);
}

// A write that fails at any one file write leaves every change in memory: a
// retry under the same lock stores the whole set, and no block is lost or
// named by a slot that does not own it.
TEST_F(EntrySetStoreTest, FailedWriteKeepsEveryMemberForTheRetry) {
    const Model before{1, 140000, 330000};
    Model after = before;
    after.erase(330000); // section 5 emptied: its block goes
    for (int32_t k = 0; k < 400; ++k) after.insert(2 + 7 * k); // section 0 grows and moves
    for (int32_t k = 0; k < 50; ++k) after.insert(200000 + 3 * k); // section 3 gets a block
    std::vector<int32_t> recs;
    bool reached = true;
    for (int skip = 0; reached; ++skip) {
        NBEntrySet s(&mgr);
        const int32_t r = storeSet(s, before);
        recs.push_back(r);
        ASSERT_EQ(s.Read(r, eLockUpdate), 0);
        for (int32_t x : after) ASSERT_EQ(s.SetMember(x, 1), 0);
        ASSERT_EQ(s.SetMember(330000, 0), 0);
        kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, skip);
        const CVError rc = s.Write();
        kernel::ClearFaults();
        reached = rc != 0;
        if (reached) {
            EXPECT_EQ(rc, 108) << "skip " << skip;
            ASSERT_EQ(s.HowLockedRec(r), 2) << "skip " << skip; // the caller's lock stays
            expectSame(s, after);
            ASSERT_EQ(s.Write(), 0) << "skip " << skip;
        }
        EXPECT_EQ(s.HowLockedRec(r), 0) << "skip " << skip;
        expectStored(r, after);
        ASSERT_TRUE(blocksOwned(recs)) << "skip " << skip;
    }
    EXPECT_GT(recs.size(), 5u);
}

// While another workstation reads a set, a write of it is refused before any
// block changes; the reader sees the whole old set, and the writer's retry
// stores the new one.
TEST_F(EntrySetStoreTest, WriteRefusedByAReaderChangesNoBlock) {
    NBEntrySet s(&mgr);
    const Model before{1, 70000, 140000};
    const int32_t r = storeSet(s, before);
    cvtest::Workstation other([this, r, before](cvtest::Workstation& ws) {
        NBBitStrRecMgr m2;
        if (m2.Open(base, CVFile::kShareDenyNone)) return 1;
        m2.FixedFile().SetReaderSlot(300);
        NBEntrySet t(&m2);
        if (t.Read(r, eLockShared)) return 2;
        ws.signal('r');
        ws.waitParent();
        // The writer was refused: the set reads back whole, as it was.
        Model seen;
        for (int32_t x = t.GetNext(1); x >= 0; x = t.GetNext(0)) seen.insert(x);
        if (seen != before || t.Count() != 3) return 3;
        if (t.ReadAll(r, 0)) return 4;
        if (m2.LockRec(r, eLockShared, 0)) return 5;
        ws.signal('d');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'r');
    ASSERT_EQ(s.Read(r, eLockUpdate), 0);
    Model after = before;
    for (int32_t k = 0; k < 300; ++k) after.insert(70001 + 5 * k); // section 1 moves
    after.erase(140000); // section 2 goes
    after.insert(5);
    for (int32_t x : after) ASSERT_EQ(s.SetMember(x, 1), 0);
    ASSERT_EQ(s.SetMember(140000, 0), 0);
    const Bytes bvl = fileBytes(dir.file("db.bvl"));
    mgr.FixedFile().SetLockMode(CVFile::kLockNoWait);
    EXPECT_EQ(s.Write(), 203);
    EXPECT_TRUE(fileBytes(dir.file("db.bvl")) == bvl) << "a block changed";
    EXPECT_EQ(s.HowLockedRec(r), 2);
    other.release();
    ASSERT_EQ(other.waitChild(), 'd');
    ASSERT_EQ(s.Write(), 0);
    mgr.FixedFile().ClearLockMode();
    other.release();
    EXPECT_EQ(other.join(), 0);
    expectStored(r, after);
    ASSERT_TRUE(blocksOwned({r}));
}

// The record's exclusive lock is taken once for the whole write: a refusal of
// any lock the write asks for comes before a block is written, never between
// one section and the next.
TEST_F(EntrySetStoreTest, WriteTakesTheRecordLockOnceForAllSections) {
    std::mt19937 rng(5);
    Model dense;
    for (int32_t x = 0; x < 2 * 65536; ++x)
        if (rng() % 3 == 0) dense.insert(x); // no coding fits: raw blocks, rewritten in place
    std::vector<int32_t> recs;
    bool consumed = true;
    for (int skip = 0; consumed && skip < 40; ++skip) {
        NBEntrySet s(&mgr);
        const int32_t r = storeSet(s, dense);
        recs.push_back(r);
        ASSERT_EQ(stored(r).slots[1].length, 8192);
        ASSERT_EQ(s.Read(r, eLockUpdate), 0);
        Model after = dense;
        for (int32_t x : {3, 65539}) {
            const bool was = after.count(x) != 0;
            ASSERT_EQ(s.ToggleMember(x), 0);
            if (was)
                after.erase(x);
            else
                after.insert(x);
        }
        const Bytes bvl = fileBytes(dir.file("db.bvl"));
        mgr.FixedFile().SetLockMode(CVFile::kLockNoWait);
        kernel::InjectFault(kernel::FaultOp::Lock, EAGAIN, 1, skip);
        const CVError rc = s.Write();
        consumed = true; // the write reached the refusal
        for (int k = 0; k < 100 && consumed; ++k) consumed = kernel::TakeFault(kernel::FaultOp::Lock) == 0;
        kernel::ClearFaults();
        if (rc) {
            EXPECT_EQ(rc, 203) << "skip " << skip;
            EXPECT_TRUE(fileBytes(dir.file("db.bvl")) == bvl) << "a block changed, skip " << skip;
            ASSERT_EQ(s.Write(), 0) << "skip " << skip;
        }
        // A refused release leaves the lock held: given back here.
        if (s.HowLockedRec(r) == 3) mgr.LockRec(r, eLockExclusive, 0);
        if (s.HowLockedRec(r) == 2) mgr.LockRec(r, eLockUpdate, 0);
        mgr.FixedFile().ClearLockMode();
        expectStored(r, after);
    }
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(blocksOwned(recs));
}

// A write that reads the record again, after the lock was lost, picks up
// another workstation's sections: the change counter tells the set's holders.
TEST_F(EntrySetStoreTest, WriteThatRereadsMovesTheChangeCounter) {
    NBEntrySet s(&mgr);
    const int32_t r = storeSet(s, {4});
    cvtest::Workstation other([this, r](cvtest::Workstation& ws) {
        NBBitStrRecMgr m2;
        if (m2.Open(base, CVFile::kShareDenyNone)) return 1;
        m2.FixedFile().SetReaderSlot(300);
        NBEntrySet t(&m2);
        if (t.Read(r, eLockUpdate)) return 2;
        t.SetMember(330000, 1);
        if (t.Write()) return 3;
        ws.signal('w');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'w');
    ASSERT_EQ(s.LockRec(r, eLockUpdate, 1), 0);
    ASSERT_EQ(s.SetMember(5, 1), 0);
    const uint32_t before = s.ChangeCounter();
    ASSERT_EQ(s.Write(), 0);
    EXPECT_NE(s.ChangeCounter(), before);
    EXPECT_EQ(s.IsMember(330000), 1);
    other.release();
    EXPECT_EQ(other.join(), 0);
    expectStored(r, {4, 5, 330000});
}

} // namespace
