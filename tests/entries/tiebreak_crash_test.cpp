// A workstation dies while a person is filed in a crowded name: the child is
// killed after each write of the filing in turn (the renumbering of the
// neighbours included), and another workstation then finds the name index
// sound: no two keys alike, no entry with two keys, every other entry with
// the key its fixed part names and in the order of the full names; only the
// entry being moved at the moment of death may lack its key or still hold
// its old value.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "platform/kernel/kfault.h"
#include "tests/entries/tiebreak_support.h"

namespace {

using tbtest::person;

class TieBreakerCrash : public tbtest::PeopleFixture {
protected:
    void SetUp() override {
        PeopleFixture::SetUp();
        // Each before all the others: the values below are used up.
        for (int i = 34; i > 0; --i) people.insert(people.begin(), addPerson(person("Smith", "B" + std::to_string(100 + i))));
        db().Flush();
        files.take(dir.path());
    }
    void restore() { files.restore(); }

    // What another workstation finds in the name index.
    void check(bool done) {
        entryobj::OtherDesk other;
        ASSERT_EQ(other.Open(base, userRecs[entryobj::kCarla]), 0);
        const auto all = tbtest::items(other.db(), 7);
        std::map<int32_t, uint32_t> keyOf;
        int flight = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            if (i) {
                EXPECT_LT(all[i - 1].key, all[i].key);
            }
            EXPECT_TRUE(keyOf.emplace(all[i].record, tbtest::keyTie(all[i])).second) << "two keys";
        }
        std::vector<int32_t> order;
        for (const auto& i : all) order.push_back(i.record);
        std::vector<int32_t> kept;
        for (int32_t rec : people) {
            auto info = std::make_unique<CVEntryInfoBase>(nullptr, entryread::kFixed, &other.db().GetBitStrRecMgr());
            ASSERT_EQ(other.db().GetEntryRecMgr().ReadRec(rec, *info, entryread::kFixed, eEntryNoLock), 0);
            const uint32_t stored = info->Fixed()->perType.people.nameTie;
            const auto k = keyOf.find(rec);
            if (k == keyOf.end() || k->second != stored) {
                ++flight;
                continue;
            }
            kept.push_back(rec);
        }
        EXPECT_LE(flight, done ? 0 : 1);
        // The people that kept their keys are in the order of their names.
        std::vector<int32_t> inOrder;
        for (int32_t rec : order)
            if (std::find(kept.begin(), kept.end(), rec) != kept.end()) inOrder.push_back(rec);
        EXPECT_EQ(inOrder, kept);
    }

    std::vector<int32_t> people; // in the order of their names
    cvtest::DirSnapshot files;
};

TEST_F(TieBreakerCrash, DeathAtEveryWriteOfARenumbering) {
    int cuts = 0;
    for (long n = 1; n < 2000; ++n) {
        SCOPED_TRACE(testing::Message() << "killed after " << n << " writes");
        restore();
        const int32_t carla = userRecs[entryobj::kCarla];
        cvtest::Workstation child([&](cvtest::Workstation&) {
            entryobj::OtherDesk other;
            if (other.Open(base, carla)) return 1;
            kernel::KillAfterWrites(n);
            int32_t rec = 0;
            return filePerson(other.db(), person("Smith", "B100"), &rec) ? 2 : 0;
        });
        const int status = child.join();
        ASSERT_TRUE(status == 0 || status == -1) << status;
        check(status == 0);
        if (status == 0) break;
        ++cuts;
    }
    EXPECT_GT(cuts, 10);
}

} // namespace
