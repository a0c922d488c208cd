// The synchronisation record against a std::map of its keys, through
// reopening; its first use, also by two workstations of the same member at
// once.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "db/storage/lebytes.h"
#include "db/storage/recmgr.h"
#include "db/views/synchrec.h"
#include "tests/entries/save_support.h"

namespace synchtest {
namespace {

using namespace savetest;

class SynchTest : public SaveFixture {
protected:
    // Takes the member's record away, as a translated or rebuilt member has
    // none.
    void forget() {
        ASSERT_EQ(user().Read(userRecs[kCarla], eLockUpdate, 1), 0);
        user().SetField32(CVSynchRecord::kUserField, 0);
        ASSERT_EQ(user().Write(), 0);
    }
    int32_t named() {
        NBDbUserInfo info(db());
        EXPECT_EQ(info.Read(userRecs[kCarla], eLockNone, 1), 0);
        return info.Field32(CVSynchRecord::kUserField);
    }
    // The stored body of the record.
    std::string body(int32_t record) {
        std::vector<unsigned char> buf(8192);
        unsigned short got = 0;
        EXPECT_EQ(db().GetRecordMgr().ReadRec(record, buf.data(), 0, 0, eLockNone, &got, uint16_t(buf.size())), 0);
        return std::string(reinterpret_cast<char*>(buf.data()), got);
    }
    // Every key of the model found with its value, and some others not.
    ::testing::AssertionResult agrees(const std::map<int32_t, int32_t>& model) {
        CVSynchRecord s(db());
        for (const auto& [k, v] : model) {
            tag_SYNCREC p{k, 0};
            CVError err = -1;
            if (s.FindMatched(&p, &err) != 1 || p.value != v || err != 0)
                return ::testing::AssertionFailure() << "key " << k << " err " << err;
        }
        for (int32_t k : {-1, 7777777, 0}) {
            if (model.count(k)) continue;
            tag_SYNCREC p{k, 0};
            CVError err = -1;
            if (s.FindMatched(&p, &err) != 0 || err != 0) return ::testing::AssertionFailure() << "found " << k;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(SynchTest, FirstUseMakesTheRecordAndNamesIt) {
    forget();
    CVSynchRecord s(db());
    EXPECT_EQ(s.RecNo(), 0);
    tag_SYNCREC p{42, 0};
    CVError err = -1;
    EXPECT_EQ(s.FindMatched(&p, &err), 0);
    EXPECT_EQ(err, 0);
    ASSERT_NE(s.RecNo(), 0);
    EXPECT_EQ(named(), s.RecNo());
    EXPECT_EQ(db().GetUser().Field32(CVSynchRecord::kUserField), s.RecNo());
    // A second object of the member binds to that record.
    CVSynchRecord again(db());
    EXPECT_EQ(again.RecNo(), s.RecNo());
}

TEST_F(SynchTest, AgainstAMapThroughReopening) {
    std::map<int32_t, int32_t> model;
    std::mt19937 rng(31);
    {
        CVSynchRecord s(db());
        for (int i = 0; i < 1200 && model.size() < 400; ++i) {
            int32_t key = int32_t(rng() % 600) - 300;
            if (key == 0) key = 1;
            const int32_t value = int32_t(rng());
            const tag_SYNCREC p{key, value};
            ASSERT_EQ(s.UpdateSynchRec(&p), 0);
            model[key] = value;
        }
    }
    EXPECT_TRUE(agrees(model));
    // Key 0 is refused and changes nothing.
    const int32_t record = named();
    const std::string before = body(record);
    {
        CVSynchRecord s(db());
        const tag_SYNCREC zero{0, 5};
        EXPECT_EQ(s.UpdateSynchRec(&zero), 215);
    }
    EXPECT_EQ(body(record), before);
    // Through closing and opening the database again.
    db().Close();
    ASSERT_EQ(dbtest::open(desk.db, base, "Carla"), 0);
    EXPECT_TRUE(agrees(model));
    // Filled to 500 keys; the 501st is refused and the record stays as it was.
    {
        CVSynchRecord s(db());
        for (int32_t key = 1000; model.size() < CVSynchRecord::kPairs; ++key) {
            const tag_SYNCREC p{key, key * 3};
            ASSERT_EQ(s.UpdateSynchRec(&p), 0);
            model[key] = key * 3;
        }
        const std::string full = body(record);
        EXPECT_EQ(full.size(), CVSynchRecord::kBodyBytes);
        const tag_SYNCREC extra{999999, 1};
        EXPECT_EQ(s.UpdateSynchRec(&extra), 219);
        EXPECT_EQ(body(record), full);
        // An old key still takes a new value.
        const tag_SYNCREC change{1000, -8};
        EXPECT_EQ(s.UpdateSynchRec(&change), 0);
        model[1000] = -8;
    }
    EXPECT_TRUE(agrees(model));
    // The pairs are stored in order of first storing, key then value,
    // little-endian: the first key stored was -300 + the first draw.
    const std::string b = body(record);
    const auto* first = reinterpret_cast<const unsigned char*>(b.data());
    ASSERT_TRUE(model.count(int32_t(nble::U32(first))));
    EXPECT_EQ(int32_t(nble::U32(first + 4)), model.at(int32_t(nble::U32(first))));
}

// Two workstations of the same member store pairs at once, on first use:
// one record is named, and every pair stored is found by both.
TEST_F(SynchTest, TwoWorkstationsOfOneMember) {
    forget();
    constexpr int kPairsEach = 60;
    auto worker = [this](int32_t from) {
        return [this, from](cvtest::Workstation& w) {
            Workstation desk;
            if (desk.Open(base, "Carla") != 0) return 10;
            w.signal('r');
            w.waitParent();
            {
                CVSynchRecord s(desk.db());
                for (int32_t k = from; k < from + kPairsEach; ++k) {
                    const tag_SYNCREC p{k, -k};
                    if (s.UpdateSynchRec(&p) != 0) return 11;
                }
            }
            w.signal('d');
            w.waitParent();
            // Every pair of both, as this workstation finds it.
            CVSynchRecord s(desk.db());
            for (int32_t base2 : {1, 1001})
                for (int32_t k = base2; k < base2 + kPairsEach; ++k) {
                    tag_SYNCREC p{k, 0};
                    CVError err = 0;
                    if (s.FindMatched(&p, &err) != 1 || p.value != -k) return 12;
                }
            desk.db().Close();
            return 0;
        };
    };
    cvtest::Workstation a(worker(1)), b(worker(1001));
    ASSERT_EQ(a.waitChild(), 'r');
    ASSERT_EQ(b.waitChild(), 'r');
    a.release();
    b.release();
    ASSERT_EQ(a.waitChild(), 'd');
    ASSERT_EQ(b.waitChild(), 'd');
    a.release();
    b.release();
    EXPECT_EQ(a.join(), 0);
    EXPECT_EQ(b.join(), 0);
    // One record named; its pairs are the 120 stored.
    const int32_t record = named();
    ASSERT_NE(record, 0);
    const std::string bytes = body(record);
    std::map<int32_t, int32_t> found;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + i);
        if (nble::U32(p) == 0) break;
        found[int32_t(nble::U32(p))] = int32_t(nble::U32(p + 4));
    }
    EXPECT_EQ(found.size(), size_t(2 * kPairsEach));
}

} // namespace
} // namespace synchtest
