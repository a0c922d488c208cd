// The paged index against a model (a std::map of stored keys, tie-breakers
// given as the index gives them): random inserts, removals and finds with
// many equal keys, at 10, 1,000 and 100,000 keys, checked page by page, after
// reopening the files and after another workstation's changes.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/storage/indexmgr.h"
#include "tests/storage/index_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using indextest::be;
using indextest::Bytes;
using indextest::checkStored;
using indextest::IndexDb;
using indextest::key;
using indextest::Model;
using indextest::StoredItem;
using indextest::TestIndex;

struct ModelCase {
    const char* name;
    uint16_t keyLength;
    bool tieBreakers;
    int keys;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.keys << " keys of " << c.keyLength << " bytes" << (c.tieBreakers ? " with tie-breakers" : "");
}

class IndexModelTest : public ::testing::TestWithParam<ModelCase> {
protected:
    static constexpr int16_t kNumber = 3;
    static constexpr int32_t kHeader = kNumber + 31;

    void SetUp() override {
        const ModelCase& c = GetParam();
        model = std::make_unique<Model>(c.keyLength, c.tieBreakers);
        idx = makeIndex();
        ASSERT_EQ(idx->createIndex(), 0);
        ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    }
    void TearDown() override {
        if (idx && idx->HowLocked()) idx->LockIndex(eIndexWrite, 0);
    }
    std::unique_ptr<TestIndex> makeIndex() {
        return std::make_unique<TestIndex>(store->db, kNumber, GetParam().keyLength, GetParam().tieBreakers);
    }
    // Prefixes of 4 random bytes: few distinct ones with tie-breakers (many
    // equal keys), many without (equal keys are left out).
    Bytes prefix(std::mt19937& rng) {
        const int n = GetParam().keys;
        const uint32_t range = GetParam().tieBreakers ? uint32_t(n / 4 + 1) : uint32_t(n) * 8u + 8u;
        return be(rng() % range * 2654435761u, 4);
    }
    NBKey keyOf(const Bytes& prefix) const { return key(prefix, GetParam().keyLength, GetParam().tieBreakers); }

    // Applies one random step to the index and the model.
    void step(std::mt19937& rng, int insertWeight) {
        const int what = static_cast<int>(rng() % 10);
        if (what < insertWeight || model->items.empty()) {
            const Bytes p = prefix(rng);
            const int32_t rec = nextRecord++;
            if (applyToIndex) {
                ASSERT_EQ(idx->InsertItem(keyOf(p), rec), 0);
            }
            if (model->insert(p, rec)) addLive(rec, p);
        } else if (what < 9) {
            // A live item, removed by its key without tie-breaker or by the
            // key with a zero tie-breaker.
            const int32_t rec = liveList[rng() % liveList.size()];
            const Bytes p = prefixOf[rec];
            const NBKey k = rng() % 2 ? keyOf(p) : key(model->full(p), GetParam().keyLength, GetParam().tieBreakers);
            if (applyToIndex) {
                ASSERT_EQ(idx->DeleteItem(k, rec), 0);
            }
            ASSERT_TRUE(model->erase(p, rec));
            dropLive(rec);
            gone.insert(rec);
        } else {
            const Bytes p = prefix(rng);
            if (applyToIndex) find(p);
        }
    }
    // The first item at or after the prefix, and the two after it.
    void find(const Bytes& p) {
        NBKey out(GetParam().keyLength, GetParam().tieBreakers);
        int32_t rec = -1;
        CVError rc = idx->FindFirstKeyGTorEQ(keyOf(p), &out, false, &rec);
        auto it = model->items.lower_bound(model->full(p));
        for (int i = 0; i < 3; ++i) {
            if (it == model->items.end()) {
                ASSERT_NE(rc, 0);
                ASSERT_EQ(rec, -1);
                return;
            }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(rec, it->second);
            ASSERT_EQ(indextest::keyBytes(out), it->first);
            ++it;
            rc = idx->NextItem(&out, false, &rec);
        }
    }
    // Everything stored is what the model holds; the page map knows every
    // live entry's page and no removed entry.
    void verify(NBIndexMgrBase& index) {
        std::vector<StoredItem> items;
        ASSERT_TRUE(checkStored(store->db, index, kHeader, &items));
        ASSERT_EQ(items.size(), model->items.size());
        auto it = model->items.begin();
        for (const StoredItem& s : items) {
            ASSERT_EQ(s.key, it->first);
            ASSERT_EQ(s.record, it->second);
            ++it;
        }
        NBIndexPageMap map(store->db);
        const auto st = indextest::readStored(store->db, kHeader, index.KeySize());
        ASSERT_EQ(map.BeginSession(st.pageMap, 0), 0);
        int checked = 0;
        for (int32_t r : gone) {
            if (live.count(r)) continue;
            uint16_t id = 1;
            ASSERT_EQ(map.GetPageID(r, &id), 0);
            ASSERT_EQ(id, 0) << r;
            if (++checked == 2000) break;
        }
        map.EndSession();
        // A walk from the start gives the same items.
        ASSERT_EQ(index.LockAndLoadIndex(eIndexRead), 0) ;
        index.SetCurLocation(eIndexStart);
        int32_t rec = -1;
        size_t n = 0;
        while (index.NextItem(nullptr, false, &rec) == 0) {
            ASSERT_LT(n, items.size());
            ASSERT_EQ(rec, items[n].record);
            ++n;
        }
        ASSERT_EQ(n, items.size());
        index.LockIndex(eIndexRead, 0);
    }

    cvtest::TempDir dir;
    std::unique_ptr<IndexDb> store = std::make_unique<IndexDb>(dir);
    std::unique_ptr<Model> model;
    std::unique_ptr<TestIndex> idx;
    int32_t nextRecord = 1;
    std::set<int32_t> live, gone;
    bool applyToIndex = true; // false: the model alone follows the steps
    // The live records, for picking one at random.
    std::vector<int32_t> liveList;
    std::map<int32_t, size_t> livePos;
    std::map<int32_t, Bytes> prefixOf;
    void addLive(int32_t rec, const Bytes& p) {
        live.insert(rec);
        livePos[rec] = liveList.size();
        liveList.push_back(rec);
        prefixOf[rec] = p;
    }
    void dropLive(int32_t rec) {
        live.erase(rec);
        const size_t at = livePos[rec];
        livePos[liveList.back()] = at;
        liveList[at] = liveList.back();
        liveList.pop_back();
        livePos.erase(rec);
        prefixOf.erase(rec);
    }
};

TEST_P(IndexModelTest, RandomStepsKeepPagesInBoundsAndFindWhatTheModelHolds) {
    std::mt19937 rng(20240611u + GetParam().keys);
    const int n = GetParam().keys;
    for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(step(rng, 10));
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    ASSERT_NO_FATAL_FAILURE(verify(*idx));
    // Mixed steps: inserts, removals and finds.
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    const int rounds = n >= 100000 ? 1 : 4;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < n / 2 + 5; ++i) ASSERT_NO_FATAL_FAILURE(step(rng, r % 2 ? 6 : 3));
        ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
        ASSERT_NO_FATAL_FAILURE(verify(*idx));
        ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    }
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);

    // Reopened: a new manager on the files as stored.
    idx.reset();
    store.reset();
    store = std::make_unique<IndexDb>(dir, false);
    idx = makeIndex();
    ASSERT_NO_FATAL_FAILURE(verify(*idx));

    // Another workstation applies its own steps while this one holds its
    // cache; this one then reloads and finds the other's items. The model
    // follows by the same steps (the same choices from the same seed).
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexRead), 0);
    ASSERT_EQ(idx->LockIndex(eIndexRead, 0), 0);
    const uint32_t serial = idx->GetSerialNum();
    const uint32_t seed = 99u + n;
    const int steps = n / 4 + 5;
    cvtest::Workstation other([&](cvtest::Workstation&) {
        // The parent's open files stay the parent's.
        (void)store.release();
        (void)idx.release();
        store = std::make_unique<IndexDb>(dir, false);
        idx = makeIndex();
        if (idx->LockAndLoadIndex(eIndexWrite)) return 2;
        std::mt19937 theirs(seed);
        for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) step(theirs, 5);
        idx->LockIndex(eIndexWrite, 0);
        store->close();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_EQ(other.join(), 0);
    applyToIndex = false;
    std::mt19937 same(seed);
    for (int i = 0; i < steps; ++i) ASSERT_NO_FATAL_FAILURE(step(same, 5));
    applyToIndex = true;
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexRead), 0);
    EXPECT_NE(idx->GetSerialNum(), serial);
    ASSERT_EQ(idx->LockIndex(eIndexRead, 0), 0);
    ASSERT_NO_FATAL_FAILURE(verify(*idx));
}

INSTANTIATE_TEST_SUITE_P(Sizes, IndexModelTest,
                         ::testing::Values(ModelCase{"ten", 5, true, 10}, ModelCase{"thousand", 5, true, 1000},
                                           ModelCase{"thousandUnique", 9, false, 1000},
                                           ModelCase{"hundredThousand", 26, true, 100000}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

} // namespace
