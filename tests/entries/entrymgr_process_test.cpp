// The entry store between workstations: two processes allocating, writing,
// reading and freeing entries at once, and a workstation that dies at every
// write of a rewrite, a new entry and a free.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/kernel/kfault.h"
#include "tests/entries/entry_testutil.h"

namespace {

using entrytest::EntryDb;
using entrytest::makeValid;

// The text of version v of entry rec: it says whose it is.
std::string textFor(int32_t rec, int v) {
    char head[32];
    std::snprintf(head, sizeof head, "rec %d v %d ", rec, v);
    std::string t;
    const size_t n = 200 + size_t((rec * 131 + v * 977) % 2500);
    while (t.size() < n) t += head;
    t.resize(n);
    return t;
}

// Writes version v of the entry (fixed, display, text, attachments) under
// its update lock, refused heap locks tried again.
CVError writeVersion(EntryDb& e, int32_t rec, int v, bool locked) {
    NBEntryInfo info(e.db, entryread::kEdit);
    if (!locked && e.store().LockRec(rec, eLockUpdate, 1)) return 1;
    makeValid(info, eEntryTask, textFor(rec, v));
    info.AttachmentList().reset(new NBAttachmentList);
    info.Attachments()->Append(entrytest::attachment(textFor(rec, v).substr(0, 12).c_str(), size_t(v % 50), 7));
    CVError rc;
    do {
        rc = e.store().WriteRec(rec, info, entryread::kEdit, eEntryUpdate);
    } while (rc == cverr::kInUse);
    e.store().LockRec(rec, eLockUpdate, 0);
    return rc;
}

// Reads the entry: 0 with its version when every check passes and the text
// is one of its own versions; the read's code when it is refused, the
// number of the check it fails; -1 for an entry that reads as something
// else.
int readVersion(EntryDb& e, int32_t rec, int* version) {
    NBEntryInfo info(e.db, entryread::kEdit);
    const CVError rc = e.store().ReadRec(rec, info, entryread::kEdit, eEntryNoLock);
    if (rc) return rc;
    if (short check = info.IntegrityCheck(rec, entryread::kEdit, false)) return check;
    int r = 0, v = 0;
    if (std::sscanf(info.FullText()->text, "rec %d v %d ", &r, &v) != 2 || r != rec) return -1;
    if (std::string(info.FullText()->text) != textFor(rec, v).substr(0, info.Fixed()->textLength - 1u)) return -1;
    if (!info.Attachments() || info.Attachments()->Front()->blockLength != v % 50) return -1;
    *version = v;
    return 0;
}

TEST(EntryWorkstations, TwoWriteReadAndFreeEntriesAtOnce) {
    cvtest::TempDir dir;
    { EntryDb e(dir); }
    auto work = [&](int who) -> int {
        EntryDb e(dir, false);
        std::mt19937 rng(who * 31u);
        std::map<int32_t, int> mine; // record -> version written
        for (int step = 0; step < 150; ++step) {
            const unsigned what = rng() % 10;
            if (what < 4 || mine.empty()) {
                int32_t rec = -1;
                CVError rc;
                do rc = e.store().AllocRec(eEntryUpdate, &rec);
                while (rc == cverr::kInUse);
                if (rc) return 10;
                if (writeVersion(e, rec, 1, true)) return 11;
                mine[rec] = 1;
            } else if (what < 7) {
                auto it = mine.begin();
                std::advance(it, rng() % mine.size());
                if (writeVersion(e, it->first, ++it->second, false)) return 12;
            } else if (what < 8) {
                auto it = mine.begin();
                std::advance(it, rng() % mine.size());
                if (e.store().LockRec(it->first, eLockUpdate, 1)) return 13;
                CVError rc = e.store().FreeRec(it->first);
                if (rc) return 14;
                mine.erase(it);
            }
            // Every entry, another workstation's too, reads whole or not at
            // all: gone or never there (211), or just allocated and not yet
            // written (its record is all zero: check 281).
            const int32_t total = e.store().FixedFile().Header().liveRecs + e.store().FixedFile().Header().delRecs + 2;
            for (int32_t rec = 1; rec <= total; ++rec) {
                int v = 0;
                const int r = readVersion(e, rec, &v);
                if (r != 0 && r != cverr::kDamaged211 && r != 281) {
                    std::fprintf(stderr, "workstation %d: entry %d reads %d\n", who, rec, r);
                    return 20;
                }
                if (mine.count(rec) && (r != 0 || v != mine[rec])) return 21;
            }
        }
        return 0;
    };
    cvtest::Workstation other([&](cvtest::Workstation& ws) {
        ws.waitParent();
        return work(2);
    });
    other.release();
    EXPECT_EQ(work(1), 0);
    EXPECT_EQ(other.join(), 0);
}

// A workstation dies right after the nth write of an operation on entry a;
// entry b stays as it was, entry a reads as before or after.
class EntryCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        EntryDb e(base);
        for (int32_t* rec : {&a, &b}) {
            ASSERT_EQ(e.store().AllocRec(eEntryUpdate, rec), 0);
            ASSERT_EQ(writeVersion(e, *rec, 1, true), 0);
        }
    }
    void crashEverywhere(const std::function<CVError(EntryDb&)>& op, const std::function<bool(int, int)>& allowed) {
        bool completed = false;
        for (long n = 1; n < 100 && !completed; ++n) {
            cvtest::TempDir work;
            for (const char* ext : {".gfl", ".gvl", ".pfl", ".pvl", ".bfl", ".bvl", ".efl", ".evl", ".ewl"})
                std::filesystem::copy_file(base.file(std::string("db") + ext), work.file(std::string("db") + ext));
            cvtest::Workstation child([&](cvtest::Workstation&) {
                EntryDb e(work, false);
                kernel::KillAfterWrites(n);
                const CVError rc = op(e);
                kernel::KillAfterWrites(0);
                return rc ? 2 : 0;
            });
            const int status = child.join();
            ASSERT_TRUE(status == 0 || status == -1) << "write " << n << ": " << status;
            completed = status == 0;
            EntryDb e(work, false);
            int v = 0;
            ASSERT_EQ(readVersion(e, b, &v), 0) << "write " << n;
            EXPECT_EQ(v, 1);
            const int r = readVersion(e, a, &v);
            EXPECT_TRUE(allowed(r, v)) << "write " << n << ": read " << r << " version " << v;
            // The store goes on: entry b can be written again.
            ASSERT_EQ(writeVersion(e, b, 9, false), 0) << "write " << n;
            ASSERT_EQ(readVersion(e, b, &v), 0);
        }
        EXPECT_TRUE(completed);
    }

    cvtest::TempDir base;
    int32_t a = -1, b = -1;
};

TEST_F(EntryCrashTest, ARewrite) {
    crashEverywhere([&](EntryDb& e) { return writeVersion(e, a, 2, false); },
                    [](int r, int v) { return r == 0 && (v == 1 || v == 2); });
}

TEST_F(EntryCrashTest, AFree) {
    crashEverywhere(
        [&](EntryDb& e) {
            CVError rc = e.store().LockRec(a, eLockUpdate, 1);
            return rc ? rc : e.store().FreeRec(a);
        },
        [](int r, int v) { return (r == 0 && v == 1) || r == cverr::kDamaged211; });
}

TEST_F(EntryCrashTest, ANewEntry) {
    crashEverywhere(
        [&](EntryDb& e) {
            int32_t rec = -1;
            CVError rc = e.store().AllocRec(eEntryUpdate, &rec);
            return rc ? rc : writeVersion(e, rec, 1, true);
        },
        [](int r, int v) { return r == 0 && v == 1; });
}

} // namespace
