// A workstation dies in the middle of an entry operation: a child is killed
// right after each write of the operation in turn, then another workstation
// opens the files and finds every entry whole (its integrity check passes),
// as it was or as the operation left it, with the links of both sides and
// the last-modified index in a state the order of the writes allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/kernel/kfault.h"
#include "tests/entries/entry_support.h"

namespace {

using namespace entryobj;

class EntryCrash : public EntryFixture {
protected:
    void SetUp() override {
        EntryFixture::SetUp();
        a = store(eEntryNote, "first entry");
        b = store(eEntryNote, "second entry");
        // Both in the last-modified index, as saving leaves them.
        for (int32_t rec : {a, b}) putLastModKey(rec);
        db().Flush();
        files.take(dir.path());
    }
    void restore() { files.restore(); }

    struct Seen {
        std::map<int32_t, std::string> texts;
        std::map<int32_t, std::set<int32_t>> links;
        std::map<int32_t, int> lastModKeys;
    };
    // What another workstation finds now.
    Seen look() {
        Seen s;
        OtherDesk other;
        EXPECT_EQ(other.Open(base, userRecs[kCarla]), 0);
        constexpr eEntryReadFlags kFlags = entryread::kEdit | entryread::kLinks;
        for (int32_t rec : {a, b}) {
            NBEntry e(&other.db(), kFlags, 0);
            EXPECT_EQ(e.Read(rec, kFlags, eEntryRead, 0, 1), 0) << rec;
            s.texts[rec] = textOf(e);
            CVError err = 0;
            for (int32_t r = e.GetNextLink(&err, 1); r != -1; r = e.GetNextLink(&err, 0)) s.links[rec].insert(r);
            e.Unlock(eLockShared);
        }
        for (int32_t r : lastModItems(other.db())) ++s.lastModKeys[r];
        return s;
    }

    // Kills a workstation doing `work` after each of its writes in turn and
    // hands what is found then to check; the last round runs to its end.
    void crashAtEveryWrite(const std::function<CVError(NBDatabase&)>& work,
                           const std::function<void(const Seen&, bool done)>& check) {
        int cuts = 0;
        for (long n = 1; n < 400; ++n) {
            SCOPED_TRACE(testing::Message() << "killed after " << n << " writes");
            restore();
            const int32_t carla = userRecs[kCarla];
            cvtest::Workstation child([&](cvtest::Workstation&) {
                OtherDesk other;
                if (other.Open(base, carla)) return 1;
                kernel::KillAfterWrites(n);
                return work(other.db()) ? 2 : 0;
            });
            const int status = child.join();
            ASSERT_TRUE(status == 0 || status == -1) << status;
            check(look(), status == 0);
            if (status == 0) break;
            ++cuts;
        }
        EXPECT_GT(cuts, 0);
    }

    int32_t a = 0, b = 0;
    cvtest::DirSnapshot files;
};

TEST_F(EntryCrash, WritingAChangedText) {
    const std::string longer(3000, 'L');
    crashAtEveryWrite(
        [&](NBDatabase& db) {
            NBEntry e(&db, entryread::kEdit, 0);
            if (CVError rc = e.Read(a, entryread::kEdit, eEntryUpdate, 0, 1)) return rc;
            setText(e, longer);
            return e.Write(entryread::kEdit);
        },
        [&](const Seen& s, bool done) {
            const std::string& t = s.texts.at(a);
            EXPECT_TRUE(t == "first entry" || t == longer);
            if (done) {
            EXPECT_EQ(t, longer);
        }
            EXPECT_EQ(s.texts.at(b), "second entry");
        });
}

TEST_F(EntryCrash, LinkingTwoEntries) {
    crashAtEveryWrite([&](NBDatabase& db) { return NBEntry::LinkEntries(&db, a, b, eLink); },
                      [&](const Seen& s, bool done) {
                          const std::set<int32_t> none, toA{a}, toB{b};
                          const auto& la = s.links.count(a) ? s.links.at(a) : none;
                          const auto& lb = s.links.count(b) ? s.links.at(b) : none;
                          EXPECT_TRUE(la == none || la == toB);
                          EXPECT_TRUE(lb == none || lb == toA);
                          // The first entry is written first.
                          if (lb == toA) {
            EXPECT_EQ(la, toB);
        }
                          if (done) {
            EXPECT_TRUE(la == toB && lb == toA);
        }
                          EXPECT_EQ(s.texts.at(a), "first entry");
                      });
}

TEST_F(EntryCrash, TouchingAnEntry) {
    crashAtEveryWrite(
        [&](NBDatabase& db) {
            NBEntry e(&db, entryread::kFixed, 0);
            return e.TouchEntry(a);
        },
        [&](const Seen& s, bool done) {
            // The key of the entry in flight is its old or its new one, or
            // between the two none; never two, and the other's stays.
            const int keys = s.lastModKeys.count(a) ? s.lastModKeys.at(a) : 0;
            EXPECT_LE(keys, 1);
            if (done) {
            EXPECT_EQ(keys, 1);
        }
            EXPECT_EQ(s.lastModKeys.count(b) ? s.lastModKeys.at(b) : 0, 1);
            EXPECT_EQ(s.texts.at(a), "first entry");
        });
}

} // namespace
