// The copies a paged index keeps of the pages it read under its read lock: a
// walk reads each page once, a walk over the same keys again (in either
// direction, in the same grab or the next) reads none, and none of them
// outlives a change: another workstation's change of a page in place, this
// manager's own write, or the system discarding the copies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "db/storage/indexes.h"
#include "platform/kernel/kfault.h"
#include "tests/storage/indexaccess_support.h"

namespace {

using namespace walktest;

NBScheduleKey spanKey(int32_t rec) {
    NBScheduleKey k;
    k.BuildFromDate(D(1994, 1 + (rec / 30) / 28 % 12, 1 + (rec / 30) % 28, 30 * (rec % 30) + 11), 0);
    return k;
}

// Every record read takes its record's lock and gives it back: the releases
// during a walk under the index's read lock are the pages it read.
void countRelease(kernel::FaultOp op, int, void* context) {
    if (op == kernel::FaultOp::Unlock) ++*static_cast<long*>(context);
}

struct Walked {
    std::vector<int32_t> records;
    long reads = 0;
};

// The visible items from the first at or after `from` up to `to`, forward,
// or the same span backward (given in forward order).
Walked walkSpan(NBIndexMgrBase& idx, const NBKey& from, const NBKey& to, bool forward) {
    Walked w;
    kernel::ObserveCalls(countRelease, &w.reads);
    auto key = idx.NewIndexKey();
    int32_t r = -1;
    std::vector<int32_t> seen;
    CVError rc = idx.FindFirstKeyGTorEQ(from, key.get(), true, &r);
    if (!forward) {
        // To the span's end first, then back over it.
        while (rc == 0 && key->Compare(to) <= 0) rc = idx.NextItem(key.get(), true, &r);
        rc = idx.PrevItem(key.get(), true, &r);
        while (rc == 0 && key->Compare(from) >= 0) {
            seen.push_back(r);
            rc = idx.PrevItem(key.get(), true, &r);
        }
        w.records.assign(seen.rbegin(), seen.rend());
    } else {
        while (rc == 0 && key->Compare(to) <= 0) {
            w.records.push_back(r);
            rc = idx.NextItem(key.get(), true, &r);
        }
    }
    kernel::ObserveCalls(nullptr, nullptr);
    return w;
}

// The same span by brute force, from the files.
std::vector<int32_t> spanByBruteForce(WalkDesk& desk, NBIndexMgrBase& idx, NBEntrySet& access, const NBKey& from,
                                      const NBKey& to) {
    std::vector<int32_t> out;
    for (const Item& it : MergedByBruteForce(desk, idx, access))
        if (it.key.Compare(from) >= 0 && it.key.Compare(to) <= 0) out.push_back(it.record);
    return out;
}

TEST(IndexPageCopies, WalksReadEachPageOnceAndKeptPagesNeverOutliveAChange) {
    NewWalkDatabase made;
    ASSERT_FALSE(HasFailure());
    const std::string& base = made.base;
    WalkDesk& desk = made.desk;
    desk.db.SetFlushFlag(1);
    std::unique_ptr<NBIndexMgrBase> idx = desk.Index(NBScheduleTimeLineIndex::kNumber, true);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    for (int32_t rec = 1; rec <= 7000; ++rec) ASSERT_EQ(idx->InsertItem(spanKey(rec), rec), 0);
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    ASSERT_EQ(desk.db.Flush(), 0);

    NBAccessMgr access(&desk.db);
    std::mt19937 rng(2827);
    for (int32_t rec = 1; rec <= 7000; ++rec)
        if (rng() % 3 == 0) {
            ASSERT_EQ(access.SetMember(rec, 1), 0);
        }
    ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
    ASSERT_GE(idx->Table().Pages(), 6);
    // A span over pages 1 and 2: the walk reads the page before (where the
    // first key may stand) and the one after (to find it ends), four pages.
    auto from = idx->NewIndexKey(), to = idx->NewIndexKey();
    from->BuildFromBytes(idx->Table().LargestKey(0), idx->KeySize());
    to->BuildFromBytes(idx->Table().LargestKey(2), idx->KeySize());
    const uint16_t pages = idx->Table().Pages();
    {
        SCOPED_TRACE("first grab");
        const std::vector<int32_t> want = spanByBruteForce(desk, *idx, access, *from, *to);
        ASSERT_GT(want.size(), 100u);
        Walked w = walkSpan(*idx, *from, *to, true);
        EXPECT_EQ(w.records, want);
        EXPECT_GE(w.reads, 3);
        EXPECT_LE(w.reads, 4) << "a page read more than once";
        for (bool forward : {false, true}) {
            w = walkSpan(*idx, *from, *to, forward);
            EXPECT_EQ(w.records, want);
            EXPECT_EQ(w.reads, 0) << "forward " << forward;
            // The page the walk stands in is read in place from its copy.
            EXPECT_TRUE(idx->Page().Viewing()) << "forward " << forward;
        }
    }
    ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    EXPECT_FALSE(idx->Page().Viewing()) << "a copy still locked after the release";
    {
        SCOPED_TRACE("the next grab, nothing changed");
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        Walked w = walkSpan(*idx, *from, *to, false);
        EXPECT_EQ(w.records, spanByBruteForce(desk, *idx, access, *from, *to));
        EXPECT_EQ(w.reads, 0);
        ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    }

    // Another workstation changes pages 1 and 2 in place: one item in, one out.
    std::vector<int32_t> visibleOnPage1;
    for (int32_t rec : spanByBruteForce(desk, *idx, access, *from, *to))
        if (spanKey(rec).Compare(*to) < 0) visibleOnPage1.push_back(rec);
    const int32_t gone = visibleOnPage1[visibleOnPage1.size() / 4];
    NBScheduleKey added = spanKey(visibleOnPage1[visibleOnPage1.size() / 2]);
    ASSERT_EQ(access.SetMember(7001, 1), 0);
    ASSERT_EQ(access.SetMember(7002, 1), 0);
    cvtest::Workstation other([base, gone, added](cvtest::Workstation& ws) {
        cvtest::ManualClock c;
        c.set(1994, 6, 15, 9, 0);
        WalkDesk d;
        if (d.OpenAll(base, false)) return 1;
        std::unique_ptr<NBIndexMgrBase> mine = d.Index(NBScheduleTimeLineIndex::kNumber, false);
        if (mine->LockAndLoadIndex(eIndexWrite)) return 2;
        if (mine->InsertItem(added, 7001) || mine->DeleteItem(spanKey(gone), gone)) return 3;
        if (mine->LockIndex(eIndexWrite, 0)) return 4;
        ws.signal('a');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'a');
    {
        SCOPED_TRACE("after another workstation's change");
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        EXPECT_EQ(idx->Table().Pages(), pages) << "the change was meant to stay within its pages";
        const std::vector<int32_t> want = spanByBruteForce(desk, *idx, access, *from, *to);
        EXPECT_NE(std::find(want.begin(), want.end(), 7001), want.end());
        EXPECT_EQ(std::find(want.begin(), want.end(), gone), want.end());
        for (bool forward : {true, false}) EXPECT_EQ(walkSpan(*idx, *from, *to, forward).records, want);
        ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    }
    other.release();
    EXPECT_EQ(other.join(), 0);

    {
        SCOPED_TRACE("after this manager's own write");
        ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
        ASSERT_EQ(idx->InsertItem(spanKey(visibleOnPage1.back()), 7002), 0);
        ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        const std::vector<int32_t> want = spanByBruteForce(desk, *idx, access, *from, *to);
        EXPECT_NE(std::find(want.begin(), want.end(), 7002), want.end());
        for (bool forward : {false, true}) EXPECT_EQ(walkSpan(*idx, *from, *to, forward).records, want);
        ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    }
    {
        SCOPED_TRACE("after the system discarded the copies");
        NBDiscardableMemory::DiscardAllForTest();
        ASSERT_EQ(idx->LockIndexWithAccess(&access), 0);
        Walked w = walkSpan(*idx, *from, *to, true);
        EXPECT_EQ(w.records, spanByBruteForce(desk, *idx, access, *from, *to));
        EXPECT_GT(w.reads, 0);
        ASSERT_EQ(idx->ReleaseIndexWithAccess(), 0);
    }
    ASSERT_EQ(desk.db.Flush(), 0);
}

// A page that reads a kept copy in place against one that copied it in: every
// operation gives the same items, count, position and results, the copy's
// block never changes, and it is locked exactly while the page reads it.
TEST(IndexPageCopies, APageReadingACopyInPlaceActsAsACopyAndNeverChangesIt) {
    NewWalkDatabase made;
    ASSERT_FALSE(HasFailure());
    NBDatabase& db = made.desk.db;
    const uint16_t keySize = 12;
    const int m = NBIndexPage::MaxItemsFor(keySize);
    int32_t rec = -1;
    ASSERT_EQ(db.GetRecordMgr().AllocRec(NBIndexPage::kRecType, eLockNone, &rec), 0);

    // A source page of n items (every third record, so that keys in between
    // are free), as a kept copy holds it.
    auto copyOf = [&](int n, std::vector<unsigned char>& out) {
        NBIndexPage src(db, keySize);
        ASSERT_EQ(src.LockMemory(), 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(src.InsertItem(spanKey(3 * i + 3), 3 * i + 3), 2);
        out.assign(NBIndexPage::kBufferSize, 0);
        ASSERT_EQ(src.CopyOut(out.data()), 0);
        out.resize(src.StoredBytes());
        src.UnlockMemory();
    };
    auto sameState = [&](const NBIndexPage& a, const NBIndexPage& b) {
        ASSERT_EQ(a.Count(), b.Count());
        ASSERT_EQ(a.Position(), b.Position());
        for (int i = 0; i < m; ++i) {
            ASSERT_EQ(a.ItemRecord(i), b.ItemRecord(i)) << i;
            ASSERT_EQ(std::memcmp(a.ItemKey(i), b.ItemKey(i), keySize), 0) << i;
        }
    };
    struct Case {
        const char* name;
        int items;                              // in the copy
        bool staysViewing;                      // the operation only reads
        std::function<int(NBIndexPage&, NBIndexPage& other)> op;
    };
    NBScheduleKey between = spanKey(7), present = spanKey(9);
    const Case cases[] = {
        {"NextItem, PrevItem", 50, true,
         [](NBIndexPage& p, NBIndexPage&) {
             NBScheduleKey k;
             int r = p.NextItem(&k) + p.NextItem(&k);
             return r + p.PrevItem(&k);
         }},
        {"findItem, LowerBound, Seek", 50, true,
         [&](NBIndexPage& p, NBIndexPage&) {
             int32_t r = -1;
             int at = -1;
             const int f = p.findItem(present, 0, &r, &at);
             return f + r + at + p.LowerBound(between) + p.Seek(0, p.Count(), true, [](int32_t x) { return x > 40; });
         }},
        {"GetMaxKey, FindExactItem", 50, true,
         [&](NBIndexPage& p, NBIndexPage&) {
             NBScheduleKey k;
             p.GetMaxKey(&k);
             return p.FindExactItem(present, 9) + k.Compare(present);
         }},
        {"InsertItem of a new key", 50, false, [&](NBIndexPage& p, NBIndexPage&) { return p.InsertItem(between, 7); }},
        {"InsertItem of a key there", 50, false,
         [&](NBIndexPage& p, NBIndexPage&) { return p.InsertItem(present, 9); }},
        {"InsertItem into a full page", m, false,
         [&](NBIndexPage& p, NBIndexPage&) { return p.InsertItem(between, 7); }},
        {"DeleteAt", 50, false,
         [](NBIndexPage& p, NBIndexPage&) {
             p.DeleteAt(10);
             return 0;
         }},
        {"DeleteItem", 50, false, [&](NBIndexPage& p, NBIndexPage&) { return p.DeleteItem(present, 9); }},
        {"DeleteItemByRecNum", 50, false, [](NBIndexPage& p, NBIndexPage&) { return p.DeleteItemByRecNum(30); }},
        {"a full page gives to another", m, false,
         [](NBIndexPage& p, NBIndexPage& other) {
             int moved = 0, first = 0;
             p.BalanceLoad(other, &moved, &first);
             return moved * 1000 + first;
         }},
        {"a page below half takes from another", m / 2 - 1, false,
         [](NBIndexPage& p, NBIndexPage& other) {
             int moved = 0, first = 0;
             p.BalanceLoad(other, &moved, &first);
             return moved * 1000 + first;
         }},
        {"another full page gives to it", 50, false,
         [](NBIndexPage& p, NBIndexPage& other) {
             // The other page is filled up to its maximum first.
             for (int i = 0; other.Count() < other.MaxItems(); ++i) other.InsertItem(spanKey(100000 + i), 100000 + i);
             int moved = 0, first = 0;
             other.BalanceLoad(p, &moved, &first);
             return moved * 1000 + first;
         }},
        {"WritePage", 50, false,
         [&](NBIndexPage& p, NBIndexPage&) {
             p.SetNewPage();
             return int(p.WritePage(rec));
         }},
        {"Clear", 50, false,
         [](NBIndexPage& p, NBIndexPage&) {
             p.Clear();
             return 0;
         }},
        {"ReadPage", 50, false, [&](NBIndexPage& p, NBIndexPage&) { return int(p.ReadPage(rec)); }},
        {"CopyOut", 50, true,
         [](NBIndexPage& p, NBIndexPage&) {
             std::vector<unsigned char> out(NBIndexPage::kBufferSize);
             p.CopyOut(out.data());
             uint32_t sum = 0;
             for (unsigned i = 0; i < p.StoredBytes(); ++i) sum = sum * 31u + out[i];
             return int(sum & 0x7FFFFFFF);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> image;
        copyOf(c.items, image);
        ASSERT_FALSE(HasFatalFailure());
        NBDiscardableMemory block(NBIndexPage::kBufferSize, 0);
        ASSERT_EQ(block.LockMemory(), 0);
        std::memset(block.GetAddress(), 0, NBIndexPage::kBufferSize);
        std::memcpy(block.GetAddress(), image.data(), image.size());
        block.UnlockMemory();
        // A second source for the operations that read or write a record,
        // and a neighbour with a few items, the same for both pages.
        NBIndexPage viewing(db, keySize), copied(db, keySize), otherA(db, keySize), otherB(db, keySize);
        ASSERT_EQ(viewing.LockMemory() | copied.LockMemory() | otherA.LockMemory() | otherB.LockMemory(), 0);
        for (int i = 0; i < 20; ++i) {
            otherA.InsertItem(spanKey(50000 + i), 50000 + i);
            otherB.InsertItem(spanKey(50000 + i), 50000 + i);
        }
        ASSERT_EQ(viewing.ViewCopy(block, unsigned(image.size())), 0);
        ASSERT_EQ(copied.CopyIn(image.data(), unsigned(image.size())), 0);
        EXPECT_TRUE(viewing.Viewing());
        EXPECT_EQ(block.LockDepth(), 1);
        sameState(viewing, copied);
        const int gotViewing = c.op(viewing, otherA);
        // The record is written again from the copied page's state, so that
        // ReadPage reads the same for both.
        const int gotCopied = c.op(copied, otherB);
        EXPECT_EQ(gotViewing, gotCopied);
        sameState(viewing, copied);
        sameState(otherA, otherB);
        EXPECT_EQ(viewing.Viewing(), c.staysViewing);
        EXPECT_EQ(block.LockDepth(), c.staysViewing ? 1 : 0);
        ASSERT_EQ(block.LockMemory(), 0);
        EXPECT_EQ(std::memcmp(block.GetAddress(), image.data(), image.size()), 0) << "the kept copy changed";
        block.UnlockMemory();
        // Unlocked for the last time, the page lets the copy go.
        viewing.UnlockMemory();
        EXPECT_FALSE(viewing.Viewing());
        EXPECT_EQ(block.LockDepth(), 0);
        EXPECT_EQ(viewing.Count(), c.staysViewing ? 0 : copied.Count());
        copied.UnlockMemory();
        otherA.UnlockMemory();
        otherB.UnlockMemory();
    }

    // A copy that does not hold its items is refused as CopyIn refuses it,
    // and left unlocked.
    {
        std::vector<unsigned char> image;
        copyOf(10, image);
        ASSERT_FALSE(HasFatalFailure());
        NBDiscardableMemory block(NBIndexPage::kBufferSize, 0);
        ASSERT_EQ(block.LockMemory(), 0);
        std::memcpy(block.GetAddress(), image.data(), image.size());
        block.UnlockMemory();
        NBIndexPage page(db, keySize);
        EXPECT_EQ(page.ViewCopy(block, unsigned(image.size())), cverr::kWrongState) << "an unlocked page";
        ASSERT_EQ(page.LockMemory(), 0);
        for (unsigned bytes : {0u, 1u, unsigned(image.size()) - 1, NBIndexPage::kBufferSize + 1}) {
            EXPECT_EQ(page.ViewCopy(block, bytes), cverr::kDamaged208) << bytes;
            EXPECT_FALSE(page.Viewing());
            EXPECT_EQ(page.Count(), 0);
            EXPECT_EQ(block.LockDepth(), 0);
        }
        // Viewing the same copy again, then another: one lock at a time.
        ASSERT_EQ(page.ViewCopy(block, unsigned(image.size())), 0);
        ASSERT_EQ(page.ViewCopy(block, unsigned(image.size())), 0);
        EXPECT_EQ(block.LockDepth(), 1);
        NBDiscardableMemory second(NBIndexPage::kBufferSize, 0);
        ASSERT_EQ(second.LockMemory(), 0);
        std::memcpy(second.GetAddress(), image.data(), image.size());
        second.UnlockMemory();
        ASSERT_EQ(page.ViewCopy(second, unsigned(image.size())), 0);
        EXPECT_EQ(block.LockDepth(), 0);
        EXPECT_EQ(second.LockDepth(), 1);
        EXPECT_EQ(page.Count(), 10);
        page.UnlockMemory();
        EXPECT_EQ(second.LockDepth(), 0);
    }
}

} // namespace
