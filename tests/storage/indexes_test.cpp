// The database's indexes: the table of numbers, key classes, key lengths,
// tie-breakers, flags and page maps; which occurrences belong to which
// index; the lock-only index; the test index with its key generators; and an
// index filled with real keys of its class.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <typeinfo>
#include <vector>

#include "db/entries/entrydisplay.h"
#include "db/scheduling/cycslot.h"
#include "db/storage/datekeys.h"
#include "db/storage/entryset.h"
#include "db/storage/indexes.h"
#include "db/storage/testindex.h"
#include "tests/storage/index_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using indextest::Bytes;
using indextest::checkStored;
using indextest::IndexDb;
using indextest::readStored;

// Each test opens a fresh database in its own temporary directory and drives index managers
// through it, mostly in one order: create the index, take and load it with a write lock, insert
// items, then release the lock. What a manager did is judged less by its own answers than by the
// stored header, which readStored and checkStored fetch by record number, for the numbered indexes
// the index number plus 31. Loads and inserts are asserted because later steps build on them.
// Objects in a test share one database, so record counts, page map numbers and locks carry over
// from one step to the next.
struct Row {
    int number;
    // A reference, since type_info cannot be copied; the objects typeid yields live until the
    // program ends.
    const std::type_info& key;
    // Key bytes without the tie-breaker: the schedule row says 8, while its stored keys are read
    // with a size of 12.
    uint16_t keyLength;
    bool tieBreakers;
    // The flags byte as the stored header holds it. In this table bit 0 is set exactly in the rows
    // with tie-breakers, and index 16 alone adds bit 1, giving 3.
    uint8_t flags;
    // False means both that the manager has no page map object and that its header stores -1
    // instead of a map number.
    bool pageMap;
    bool occurrences;
};

TEST(Indexes, TheTableOfTheSeventeen) {
    const Row rows[] = {
        {0, typeid(NBUnfinishedTaskPriorityDateKey), 5, true, 1, true, true},
        {2, typeid(NBGlobalTimelineKey), 5, true, 1, true, true},
        {3, typeid(NBLastModKey), 5, true, 1, true, false},
        {4, typeid(NBScheduleKey), 8, true, 1, true, true},
        {5, typeid(NBNotesPositionKey), 8, false, 0, true, false},
        {6, typeid(NBNotesFollowUpKey), 4, true, 1, true, true},
        {7, typeid(NBPeopleNameKey), 9, false, 0, true, false},
        {8, typeid(NBPeopleCompanyKey), 9, false, 0, true, false},
        {9, typeid(NBPeopleFollowUpKey), 13, false, 0, true, true},
        {10, typeid(NBPeopleZipCodeKey), 9, false, 0, true, false},
        {11, typeid(NBUnfinishedTaskKey), 5, true, 1, true, true},
        {12, typeid(NBFinishedTaskKey), 5, true, 1, true, false},
        {13, typeid(NBDateAndAdvNoticeKey), 10, true, 1, true, true},
        {14, typeid(NBMessageKey), 5, true, 1, true, false},
        {15, typeid(NBUniqueEntryIDKey), 8, false, 0, false, false},
        {16, typeid(NBPhoneNumberKey), 8, true, 3, false, false},
        {17, typeid(NBWorkRecordKey), 5, true, 1, true, false},
    };
    cvtest::TempDir dir;
    IndexDb store(dir);
    // Page maps are numbered from 1 in the order the indexes are created in this one database, so
    // the row order matters. Indexes 15 and 16 take no number, which leaves 15 for index 17.
    int maps = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.number);
        ASSERT_TRUE(IsIndexNumber(r.number));
        std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(store.db, r.number);
        ASSERT_TRUE(idx);
        EXPECT_EQ(idx->IndexNumber(), r.number);
        EXPECT_EQ(idx->KeyLength(), r.keyLength);
        EXPECT_EQ(idx->HasTieBreakers(), r.tieBreakers);
        EXPECT_EQ(idx->HasCycEntries(), r.occurrences);
        EXPECT_EQ(idx->getHdrPageTableRecNum(idx->IndexNumber()), r.number + 31);
        EXPECT_EQ(idx->Status(), 0);
        std::unique_ptr<NBKey> key = idx->NewIndexKey();
        ASSERT_TRUE(key);
        // typeid gives the dynamic class only through a polymorphic object, and the plain
        // reference keeps the unique_ptr dereference out of its operand.
        const NBKey& k = *key;
        EXPECT_TRUE(typeid(k) == r.key) << typeid(k).name();
        EXPECT_EQ(key->KeyLength(), r.keyLength);
        EXPECT_EQ(key->HasTieBreaker(), r.tieBreakers);
        EXPECT_EQ(idx->PageMap() != nullptr, r.pageMap);

        ASSERT_EQ(idx->createIndex(), 0);
        // The stored items are as wide as KeySize, tie-breaker included, so KeyLength would be the
        // wrong width here.
        const auto s = readStored(store.db, r.number + 31, idx->KeySize());
        EXPECT_EQ(s.number, r.number);
        EXPECT_EQ(s.keyLength, r.keyLength);
        EXPECT_EQ(s.flags, r.flags);
        EXPECT_EQ(s.serial, 1u);
        if (r.pageMap)
            EXPECT_EQ(s.pageMap, ++maps);
        else
            EXPECT_EQ(s.pageMap, -1);
    }
    // 1 is the gap in the table, 18 and -1 lie just outside it, and 10000 is the lock-only index's
    // number, which the factory does not build either.
    for (int n : {1, 18, -1, 10000}) {
        EXPECT_FALSE(IsIndexNumber(n));
        EXPECT_FALSE(NBMakeIndex(store.db, n));
    }
}

TEST(Indexes, ANewScheduleIndexIsEmptiedPageByPage) {
    cvtest::TempDir dir;
    IndexDb store(dir);
    NBScheduleTimeLineIndex idx(store.db);
    ASSERT_EQ(idx.createIndex(), 0);
    ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
    NBScheduleKey k;
    for (int i = 0; i < 5000; ++i) {
        // Days stop at 28, so the date is valid in each month, and i = 13 gives 14 February at
        // minute 13. Month, day and minute together repeat only after 10080 steps, so all 5000
        // start times differ.
        k.BuildFromDate(un_date_time::Make(1995, 1 + i % 12, 1 + i % 28, i % 1440), 0);
        k.setEndDate(un_date_time::Make(1995, 1 + i % 12, 1 + i % 28, 1439));
        ASSERT_EQ(idx.InsertItem(k, i + 1), 0);
    }
    // The lock goes back before the header is read from the files.
    ASSERT_EQ(idx.LockIndex(eIndexWrite, 0), 0);
    const auto full = readStored(store.db, 35, 12);
    EXPECT_EQ(full.keyLength, 8);
    // Several pages are needed, or emptying the index would not exercise the freeing of more than
    // one.
    ASSERT_GE(full.pages, 5);
    // The header record is 24 bytes plus 20 for each page, so five pages make 124.
    EXPECT_EQ(indextest::recordBody(store.db, 35).size(), 24u + full.pages * 20u);
    ASSERT_EQ(idx.DeleteIndex(), 0);
    // The header record itself survives with no pages, and the live count below shows that the
    // page records are gone.
    EXPECT_EQ(readStored(store.db, 35, 12).pages, 0);
    EXPECT_EQ(store.db.GetRecordMgr().SlotFile().Header().liveRecs, 48);
}

// Keys flagged as occurrences (built from a slot of the recurring-entry
// table, the maximum key, the key of an entry that recurs) are refused and
// leave the index as it was.
TEST(Indexes, FlaggedKeysAreNeverStored) {
    cvtest::TempDir dir;
    IndexDb store(dir);
    NBGlobalTimeLineIndex idx(store.db);
    ASSERT_EQ(idx.createIndex(), 0);
    ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
    NBGlobalTimelineKey stored;
    stored.BuildFromDate(un_date_time::Make(1996, 3, 4, 600), 0);
    ASSERT_EQ(idx.InsertItem(stored, 1), 0);
    // Taken while the write lock is still held and one item is in, so the comparison at the end
    // covers the refused inserts and the release together.
    const auto before = readStored(store.db, 33, 9);

    diskInfo slot;
    slot.SetOccurrence(un_date_time::Make(1996, 3, 4, 600));
    slot.SetTypeAndPriority(0, 255);
    slot.SetRecordNumber(7);
    NBGlobalTimelineKey occurrence;
    occurrence.BuildFromCyc(slot);
    NBGlobalTimelineKey max;
    max.SetToMaxValue();
    stEntryFixedInfo fixed;
    fixed.Clear();
    fixed.startDateTime = un_date_time::Make(1996, 3, 4, 600);
    // This flag alone makes the key an occurrence key; the date is the same as that of the key
    // stored above.
    fixed.isRecurring = 1;
    auto display = std::make_unique<stEntryDisplayInfo>();
    display->Clear();
    NBGlobalTimelineKey recurring;
    recurring.BuildFromEntry(fixed, *display);
    // The casts give the list one element type, which a braced list of different key pointers
    // could not deduce.
    for (const NBKey* k : {static_cast<const NBKey*>(&occurrence), static_cast<const NBKey*>(&max),
                           static_cast<const NBKey*>(&recurring)})
        EXPECT_EQ(idx.InsertItem(*k, 9), cverr::kIllegalArgument);
    ASSERT_EQ(idx.LockIndex(eIndexWrite, 0), 0);
    const auto after = readStored(store.db, 33, 9);
    EXPECT_EQ(after.items, before.items);
    EXPECT_EQ(after.serial, before.serial);
    // An unchanged next tie-breaker shows that a key is refused before a number is spent on it.
    EXPECT_EQ(after.nextTB, before.nextTB);
}

TEST(Indexes, KeysOfTheIndexsClassFindADaysEntries) {
    cvtest::TempDir dir;
    IndexDb store(dir);
    NBGlobalTimeLineIndex idx(store.db);
    ASSERT_EQ(idx.createIndex(), 0);
    ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
    NBGlobalTimelineKey k;
    // Three entries on each of ten days, two of them at the same minute.
    int32_t rec = 1;
    for (unsigned day = 1; day <= 10; ++day)
        for (unsigned minute : {600u, 600u, 900u}) {
            // The two entries at minute 600 have equal dates and differ by tie-breaker, so they
            // come back in the order they went in.
            k.BuildFromDate(un_date_time::Make(1996, 3, day, minute), 0);
            ASSERT_EQ(idx.InsertItem(k, rec++), 0);
        }
    NBGlobalTimelineKey from, to, got;
    // The two bounds enclose whatever time of day an entry has, so a walk from one to the other
    // covers the whole day.
    from.BuildMinForDate(un_date_time::Make(1996, 3, 4));
    to.BuildMaxForDate(un_date_time::Make(1996, 3, 4));
    std::vector<int32_t> day;
    int32_t r = -1;
    // Passing false walks the items without regard to visible pages. The loop stops on the first
    // key beyond the upper bound, so that key has already been read into got.
    for (CVError rc = idx.FindFirstKeyGTorEQ(from, &got, false, &r); rc == 0 && got.Compare(to) <= 0;
         rc = idx.NextItem(&got, false, &r))
        day.push_back(r);
    // Day d holds records 3d-2 to 3d, which for day 4 is 10, 11 and 12.
    EXPECT_EQ(day, (std::vector<int32_t>{10, 11, 12}));
    EXPECT_EQ(got.GetDate().Day(), 5u);
    ASSERT_EQ(idx.LockIndex(eIndexWrite, 0), 0);
    EXPECT_TRUE(checkStored(store.db, idx, 33));
}

// An index of the table with an access set and visible-page bits that the
// test sets.
template <class Index>
class Viewed : public Index {
public:
    using Index::Index;
    // Stores the pointer without taking any lock. The set stays the caller's and must outlive its
    // use here; passing null detaches it.
    void attach(NBEntrySet* set) { this->accessSet_ = set; }
    // The trailing parentheses zero the array, so every page's bit is clear. Call it after loading
    // and inserting, as it replaces whatever bits the index held.
    void noPageVisible() { this->visiblePageBits_.reset(new unsigned char[2000]()); }
};

// Builds an occurrence on one fixed day, so cases differ only in the arguments. The notice is cast
// to the signed type with its bits unchanged, and record 5 is the default because the access set
// below holds just that one.
diskInfo slot(unsigned type, unsigned minute, uint16_t notice, uint32_t word12, int32_t rec = 5) {
    diskInfo d;
    d.SetOccurrence(un_date_time::Make(1997, 5, 6, minute));
    d.SetTypeAndPriority(type, 255);
    d.SetRecordNumber(rec);
    d.SetSortValue(word12);
    d.SetAdvanceNotice(static_cast<int16_t>(notice));
    return d;
}

TEST(Indexes, WhichOccurrencesBelongToWhichIndex) {
    cvtest::TempDir dir;
    IndexDb store(dir);
    // These slots share a time and have neither notice nor length, so the entry type decides each
    // result.
    struct Case {
        int index;
        unsigned type;
        bool belongs;
    } cases[] = {
        {0, 1, true}, {0, 0, false}, {11, 1, true}, {11, 4, false}, {4, 0, true}, {4, 1, false},
        {6, 4, true}, {6, 3, false}, {9, 3, true}, {9, 0, false},  {2, 0, true}, {2, 7, true},
    };
    for (const Case& c : cases) {
        auto idx = NBMakeIndex(store.db, c.index);
        EXPECT_EQ(idx->IsInIndex(slot(c.type, 600, 0, 0)), c.belongs) << c.index << " type " << c.type;
    }
    // Index 13 leaves out a timed schedule entry with a length in minutes
    // and no notice; notice, no time, a length in days or another type let
    // it in.
    NBDateAndAdvNoticeIndex idx13(store.db);
    // The low bit tells the unit and the amount sits above it: 90 minutes is 181, two days is 4.
    const uint32_t minutes = (90 << 1) | 1, days = 2 << 1;
    EXPECT_FALSE(idx13.IsInIndex(slot(0, 600, 0, minutes)));
    // The amount of notice starts at bit 2, above two unit bits, so 1 << 2 is an amount of 1 with
    // unit 0.
    EXPECT_TRUE(idx13.IsInIndex(slot(0, 600, 1 << 2, minutes))); // one day of notice
    EXPECT_FALSE(idx13.IsInIndex(slot(0, 600, 1, minutes)));     // unit bits without an amount
    // 2047 stands for no time; real minutes of a day end at 1439.
    EXPECT_TRUE(idx13.IsInIndex(slot(0, 2047, 0, minutes)));
    EXPECT_TRUE(idx13.IsInIndex(slot(0, 600, 0, days)));
    EXPECT_TRUE(idx13.IsInIndex(slot(1, 600, 0, minutes)));

    // With an access set, only the set's entries belong.
    ASSERT_EQ(store.db.GetBitStrRecMgr().Create(store.spec, CVFile::kShareDenyNone), 0);
    NBEntrySet set(store.db);
    ASSERT_EQ(set.SetMember(5, 1), 0);
    Viewed<NBGlobalTimeLineIndex> viewed(store.db);
    viewed.attach(&set);
    EXPECT_TRUE(viewed.IsInIndex(slot(0, 600, 0, 0, 5)));
    EXPECT_FALSE(viewed.IsInIndex(slot(0, 600, 0, 0, 6)));
    Viewed<NBTaskUnfinishedIndex> tasks(store.db);
    tasks.attach(&set);
    // Record 6 has the right type for this index and is turned away by the set alone, so both
    // tests must pass.
    EXPECT_FALSE(tasks.IsInIndex(slot(1, 600, 0, 0, 6)));
    EXPECT_TRUE(tasks.IsInIndex(slot(1, 600, 0, 0, 5)));
    // Both indexes let go of the set before the file behind it closes, so neither can consult it
    // afterwards.
    viewed.attach(nullptr);
    tasks.attach(nullptr);
    store.db.GetBitStrRecMgr().Close();
}

TEST(Indexes, ThePhoneNumberIndexCountsEveryPageVisible) {
    cvtest::TempDir dir;
    IndexDb store(dir);
    Viewed<NBPhoneNumberIndex> phones(store.db);
    Viewed<NBMessagesIndex> messages(store.db);
    for (NBIndexMgrBase* idx : {static_cast<NBIndexMgrBase*>(&phones), static_cast<NBIndexMgrBase*>(&messages)}) {
        ASSERT_EQ(idx->createIndex(), 0);
        ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
        std::unique_ptr<NBKey> k = idx->NewIndexKey();
        unsigned char b[8] = {0, 0, 0, 1, 0, 0, 0, 2};
        k->BuildFromBytes(b, 8);
        ASSERT_EQ(idx->InsertItem(*k, 3), 0);
    }
    // Hidden only now, with one item in each index, so a miss below comes from the page bits and
    // not from an empty index.
    phones.noPageVisible();
    messages.noPageVisible();
    phones.SetCurLocation(eIndexStart);
    messages.SetCurLocation(eIndexStart);
    int32_t rec = -1;
    // A null key asks for the record number only; true asks for visible items, yet this index
    // still returns its item.
    EXPECT_EQ(phones.NextItem(nullptr, true, &rec), 0);
    EXPECT_EQ(rec, 3);
    EXPECT_EQ(messages.NextItem(nullptr, true, &rec), cverr::kNotFound);
    phones.LockIndex(eIndexWrite, 0);
    messages.LockIndex(eIndexWrite, 0);
}

TEST(Indexes, TheLockOnlyIndexLocksIndexesByNumber) {
    cvtest::TempDir dir;
    IndexDb store(dir);
    NBLockingIndex locks(store.db);
    EXPECT_EQ(locks.IndexNumber(), 10000);
    EXPECT_EQ(locks.KeyLength(), 0);
    EXPECT_FALSE(locks.NewIndexKey());
    EXPECT_EQ(locks.createIndex(), -1);
    // Without an index number there is nothing for this manager to lock, so the inherited form is
    // refused.
    EXPECT_EQ(locks.LockIndex(eIndexWrite, 1), cverr::kWrongState);
    EXPECT_EQ(locks.HowLocked(), 0);

    ASSERT_EQ(locks.LockIndex(7, eIndexWrite, 1), 0);
    // Index 7's header is record 38. The record manager reports a write lock as 3, while HowLocked
    // reports it as 2 and a read lock as 1.
    EXPECT_EQ(store.db.GetRecordMgr().HowLockedRec(38), 3);
    EXPECT_EQ(locks.HowLocked(7), 2);
    // Locks do not nest: a second request for an index already held is refused, and the first
    // stays in force.
    EXPECT_EQ(locks.LockIndex(7, eIndexWrite, 1), cverr::kWrongState);
    // The index's own manager sees the lock as its own.
    NBPeopleLastNameIndex names(store.db);
    EXPECT_EQ(names.HowLocked(), 2);
    ASSERT_EQ(locks.LockIndex(7, eIndexWrite, 0), 0);
    EXPECT_EQ(store.db.GetRecordMgr().HowLockedRec(38), 0);
    EXPECT_EQ(locks.HowLocked(7), 0);
    // Locking again shows that the release left nothing behind.
    ASSERT_EQ(locks.LockIndex(7, eIndexWrite, 1), 0);
    ASSERT_EQ(locks.LockIndex(7, eIndexWrite, 0), 0);

    ASSERT_EQ(locks.LockIndex(5, eIndexRead, 1), 0);
    EXPECT_EQ(locks.HowLocked(5), 1);
    // A read lock is not raised to a write lock; it has to be released first.
    EXPECT_EQ(locks.LockIndex(5, eIndexWrite, 1), cverr::kWrongState);
    ASSERT_EQ(locks.LockIndex(5, eIndexRead, 0), 0);
}

TEST(Indexes, TheTestIndexHasAHeaderOfItsOwn) {
    cvtest::TempDir dir;
    IndexDb store(dir);
    NBTestingIndex idx(store.db, 12, true);
    ASSERT_EQ(idx.CreateIndex(), 0);
    // The new database already has 48 live records, so the header allocated here is record 49.
    EXPECT_EQ(idx.HeaderRecord(), 49);
    ASSERT_EQ(idx.LockAndLoadIndex(eIndexWrite), 0);
    NBRandomKeyGenerator random;
    NBSequentialKeyGenerator seq;
    NBKey k(12, true);
    std::set<Bytes> seen;
    for (int i = 0; i < 1500; ++i) {
        // Even rounds use the sequential generator, whose 750 keys must all differ. Random keys
        // may repeat, so they are not checked for it.
        if (i % 2) {
            random.Build(k, 12);
        } else {
            seq.Build(k, 12);
            EXPECT_TRUE(seen.insert(indextest::keyBytes(k)).second);
        }
        EXPECT_EQ(k.CurLength(), 12);
        ASSERT_EQ(idx.InsertItem(k, i + 1), 0);
    }
    ASSERT_EQ(idx.LockIndex(eIndexWrite, 0), 0);
    std::vector<indextest::StoredItem> items;
    // Reads the index back from its own header record and collects the items, so the count covers
    // what was stored.
    ASSERT_TRUE(checkStored(store.db, idx, 49, &items));
    EXPECT_EQ(items.size(), 1500u);
    // Emptying frees the index's own header too.
    ASSERT_EQ(idx.DeleteIndex(), 0);
    EXPECT_EQ(store.db.GetRecordMgr().SlotFile().Header().liveRecs, 48);
}

// The generator's bytes all start at 127. Each Build first adds one at the last byte of the
// requested length, then copies that many bytes, so the first three-byte key ends in 128.
TEST(Indexes, TheSequentialGeneratorCountsBigEndian) {
    NBSequentialKeyGenerator seq;
    NBKey k(3, false);
    seq.Build(k, 3);
    EXPECT_EQ(indextest::keyBytes(k), (Bytes{127, 127, 128}));
    // 127 more steps take the last byte from 128 to 255, the highest value before a carry.
    for (int i = 0; i < 127; ++i) seq.Build(k, 3);
    EXPECT_EQ(indextest::keyBytes(k), (Bytes{127, 127, 255}));
    seq.Build(k, 3);
    EXPECT_EQ(indextest::keyBytes(k), (Bytes{127, 128, 0})); // the carry goes to the byte before
    // A length of 1 counts in byte 0, which goes from 127 to 128, and the key shrinks to that
    // byte. The other bytes keep their state: byte 1 still has the carry, and byte 5 was never
    // reached.
    seq.Build(k, 1);
    EXPECT_EQ(indextest::keyBytes(k), (Bytes{128}));
    EXPECT_EQ(seq.Bytes()[1], 128);
    EXPECT_EQ(seq.Bytes()[5], 127);
}

} // namespace
