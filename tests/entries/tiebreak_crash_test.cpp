// A workstation dies while a person is filed in a crowded name, or a note on
// a crowded position: the child is killed after each write of the filing in
// turn (the renumbering of the neighbours included), and another
// workstation then finds the index sound: no two keys alike, no entry with
// two keys, every other entry with the key its fixed part names and in the
// order it had; only the entry being moved at the moment of death may lack
// its key or still hold its old value.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/kfault.h"
#include "tests/entries/tiebreak_support.h"

namespace {

using tbtest::person;

class TieBreakerCrash : public tbtest::PeopleFixture {
protected:
    // The entries filed before, in index order, and the snapshot of the
    // files with them.
    void snapshot(std::vector<int32_t> inOrder) {
        entries = std::move(inOrder);
        db().Flush();
        files.take(dir.path());
    }

    // Kills a child running `file` after 1, 2, ... writes until it runs to
    // its end, checking the index each time from another workstation.
    void deathAtEveryWrite(const std::function<CVError(NBDatabase&)>& file) {
        int cuts = 0;
        for (long n = 1; n < 2000; ++n) {
            SCOPED_TRACE(testing::Message() << "killed after " << n << " writes");
            files.restore();
            const int32_t carla = userRecs[entryobj::kCarla];
            cvtest::Workstation child([&](cvtest::Workstation&) {
                entryobj::OtherDesk other;
                if (other.Open(base, carla)) return 1;
                kernel::KillAfterWrites(n);
                return file(other.db()) ? 2 : 0;
            });
            const int status = child.join();
            ASSERT_TRUE(status == 0 || status == -1) << status;
            check(status == 0);
            if (status == 0) break;
            ++cuts;
        }
        EXPECT_GT(cuts, 10);
    }

    // What another workstation finds in the index.
    void check(bool done) {
        entryobj::OtherDesk other;
        ASSERT_EQ(other.Open(base, userRecs[entryobj::kCarla]), 0);
        const auto all = tbtest::items(other.db(), index);
        std::map<int32_t, uint64_t> keyOf;
        for (size_t i = 0; i < all.size(); ++i) {
            if (i) {
                EXPECT_LT(all[i - 1].key, all[i].key);
            }
            EXPECT_TRUE(keyOf.emplace(all[i].record, keyValue(all[i])).second) << "two keys";
        }
        std::vector<int32_t> kept;
        int flight = 0;
        for (int32_t rec : entries) {
            auto info = std::make_unique<CVEntryInfoBase>(nullptr, entryread::kFixed, &other.db().GetBitStrRecMgr());
            ASSERT_EQ(other.db().GetEntryRecMgr().ReadRec(rec, *info, entryread::kFixed, eEntryNoLock), 0);
            const auto k = keyOf.find(rec);
            if (k == keyOf.end() || k->second != storedValue(*info->Fixed())) {
                ++flight;
                continue;
            }
            kept.push_back(rec);
        }
        EXPECT_LE(flight, done ? 0 : 1);
        // The entries that kept their keys are in the order they had.
        std::vector<int32_t> inOrder;
        for (const auto& i : all)
            if (std::find(kept.begin(), kept.end(), i.record) != kept.end()) inOrder.push_back(i.record);
        EXPECT_EQ(inOrder, kept);
    }

    int index = 7;
    // The value a key holds, and the value an entry's fixed part keeps.
    std::function<uint64_t(const tbtest::Item&)> keyValue;
    std::function<uint64_t(const stEntryFixedInfo&)> storedValue;
    std::vector<int32_t> entries;
    cvtest::DirSnapshot files;
};

TEST_F(TieBreakerCrash, DeathAtEveryWriteOfARenumbering) {
    // Each before all the others: the values below are used up.
    std::vector<int32_t> people;
    for (int i = 34; i > 0; --i) people.insert(people.begin(), addPerson(person("Smith", "B" + std::to_string(100 + i))));
    index = 7;
    keyValue = [](const tbtest::Item& i) { return uint64_t(tbtest::keyTie(i)); };
    storedValue = [](const stEntryFixedInfo& f) { return uint64_t(f.perType.people.nameTie); };
    snapshot(people);
    deathAtEveryWrite([&](NBDatabase& other) {
        int32_t rec = 0;
        return filePerson(other, person("Smith", "B100"), &rec);
    });
}

TEST_F(TieBreakerCrash, DeathAtEveryWriteOfASpreadOfNotes) {
    // Notes 2 apart: a note placed on the first spreads those after it.
    constexpr uint64_t kBase = uint64_t(1) << 40;
    std::vector<int32_t> notes;
    for (int i = 0; i < 12; ++i) notes.push_back(addNote(kBase + 2 * i));
    index = 5;
    keyValue = [](const tbtest::Item& i) { return NBNotePosition(i.key.data()) & ~notepos::kFlag; };
    storedValue = [](const stEntryFixedInfo& f) { return NBNotePosition(f.perType.note.position) & ~notepos::kFlag; };
    snapshot(notes);
    deathAtEveryWrite([&](NBDatabase& other) {
        int32_t rec = 0;
        return fileNote(other, kBase, &rec);
    });
}

} // namespace
