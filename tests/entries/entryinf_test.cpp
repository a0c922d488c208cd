// The entry image: the parts its flags make, every integrity check provoked
// by a damaged stored entry, and removing an entry's key from the indexes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "db/cvdb.h"
#include "db/entries/phone.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/coder.h"
#include "db/storage/indexes.h"
#include "db/storage/lebytes.h"
#include "tests/entries/entry_testutil.h"

namespace {

using entrytest::Bytes;
using entrytest::EntryDb;
using entrytest::fileBytes;
using entrytest::makeValid;
using entrytest::newEntry;
using entrytest::textOf;

TEST(EntryImage, TheFlagsNameThePartsItHolds) {
    cvtest::TempDir dir;
    EntryDb e(dir);
    NBEntryInfo links(e.db, 0x21);
    EXPECT_EQ(links.Status(), 0);
    ASSERT_TRUE(links.Fixed());
    ASSERT_TRUE(links.Links());
    EXPECT_TRUE(links.Links()->IsEmpty());
    EXPECT_FALSE(links.Display());
    EXPECT_FALSE(links.FullText());
    EXPECT_FALSE(links.AttachmentPart());
    EXPECT_FALSE(links.OldWords());
    EXPECT_FALSE(links.NewWords());
    // A new fixed part holds the one-time rule and nothing else.
    const st_cyc_time rule = links.Fixed()->cycRule;
    EXPECT_EQ(rule.Kind(), 5u);
    EXPECT_EQ(rule.word0 & 0xFF, 0xFF);
    EXPECT_EQ(links.Fixed()->recNum, 0);
    EXPECT_EQ(links.Fixed()->textLength, 0);

    NBEntryInfo all(e.db, 0x7F);
    EXPECT_EQ(all.Status(), 0);
    for (eEntryReadFlags f : {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40}) EXPECT_TRUE(all.Holds(f)) << f;
    // Without a fixed part there is nothing to check.
    NBEntryInfo display(e.db, 0x02);
    EXPECT_EQ(display.IntegrityCheck(1, 0x02, false), -1);
    EXPECT_EQ(CVDBErrorInfo().code, cverr::kWrongState);
    EXPECT_STREQ(CVDBErrorInfo().sourceFile, "entryinf");
}

class IntegrityTest : public ::testing::Test {
protected:
    void SetUp() override {
        NBEntryInfo in(e.db, entryread::kEdit);
        in.AttachmentList().reset(new NBAttachmentList);
        in.Attachments()->Append(entrytest::attachment("a", 10, 1));
        task = newEntry(e, in, eEntryTask, "0123456789");
        // A long text has a part of its own; its display is stored raw.
        NBEntryInfo big(e.db, entryread::kEdit);
        int32_t rec = -1;
        ASSERT_EQ(e.store().AllocRec(eEntryUpdate, &rec), 0);
        makeValid(big, eEntryNote, textOf(2000));
        for (unsigned i = 14; i < 2723; ++i) big.Display()->Bytes()[i] = static_cast<unsigned char>((i * 37) | 0x11);
        ASSERT_EQ(e.store().WriteRec(rec, big, entryread::kEdit, eEntryNoLock), 0);
        note = rec;
        ASSERT_EQ(fixedOf(note).displayRef.storedLength, 3747);
    }
    stEntryFixedInfo fixedOf(int32_t rec) { return entrytest::storedFixed(dir, rec); }
    void patch(const char* file, long at, const Bytes& bytes) { e.patch(dir, file, at, bytes); }
    // The check an entry fails once its stored fixed record was damaged.
    short checkWith(int32_t rec, eEntryReadFlags flags, const std::function<void(stEntryFixedInfo&)>& damage) {
        const stEntryFixedInfo good = fixedOf(rec);
        stEntryFixedInfo bad = good;
        damage(bad);
        patch("db.efl", entrytest::fixedAt(rec), Bytes(bad.Bytes(), bad.Bytes() + 128));
        NBEntryInfo out(e.db, 0x7F);
        const CVError rc = e.store().ReadRec(rec, out, flags, eEntryNoLock);
        const short r = rc ? short(-rc) : out.IntegrityCheck(rec, flags, false);
        patch("db.efl", entrytest::fixedAt(rec), Bytes(good.Bytes(), good.Bytes() + 128));
        return r;
    }
    // The same for a stored part whose bytes at offset (of the part image)
    // were replaced, enciphered as the heap keeps them.
    short checkPart(int32_t rec, eEntryReadFlags part, unsigned offset, Bytes bytes) {
        const stPartRef ref = *fixedOf(rec).Ref(part);
        const long at = long(int32_t(ref.position)) + offset;
        const Bytes before = fileBytes(dir.file("db.evl"));
        Encipher(bytes.data(), uint16_t(bytes.size()));
        patch("db.evl", at, bytes);
        NBEntryInfo out(e.db, 0x7F);
        const eEntryReadFlags flags = entryread::kFixed | part;
        const CVError rc = e.store().ReadRec(rec, out, flags, eEntryNoLock);
        const short r = rc ? short(-rc) : out.IntegrityCheck(rec, flags, false);
        patch("db.evl", at, Bytes(before.begin() + at, before.begin() + at + long(bytes.size())));
        return r;
    }

    cvtest::TempDir dir;
    EntryDb e{dir};
    int32_t task = 0, note = 0;
};

TEST_F(IntegrityTest, EveryCheckOfTheFixedPart) {
    using F = stEntryFixedInfo;
    const un_date_time bad13 = un_date_time::Make(1995, 13, 1, 0), day = un_date_time::Make(1996, 1, 2, 0);
    struct Case {
        short want;
        int16_t on; // 1 the task, 4 the note
        std::function<void(F&)> damage;
    } cases[] = {
        {281, 1, [](F& f) { f.recNum = f.recNum + 1; }},
        {281, 1, [](F& f) { f.version = 99; }},
        {284, 1, [](F& f) { f.type = 9; }},
        {284, 1, [](F& f) { f.type = -1; }},
        {287, 1, [](F& f) { f.isRecurring = 513; }},
        {314, 1,
         [&](F& f) {
             f.isRecurring = 1;
             f.lowerBound = day;
             f.upperBound = un_date_time::Make(1996, 1, 1, 1440);
         }},
        {324, 1, [](F& f) { f.cycSlot = 3; }},
        {327, 1, [&](F& f) { f.lowerBound = day; }},
        {344, 1, [](F& f) { f.flags = f.flags | entryflag::kDone; }},
        {348, 1, [&](F& f) { f.perType.task.completion = day; }},
        {353, 1, [](F& f) { f.perType.task.priority = 101; }},
        {356, 1, [](F& f) { f.perType.task.zero = 1; }},
        {362, 4, [](F& f) { f.flags = f.flags | entryflag::kDone; }},
        {364, 4, [](F& f) { f.flags = f.flags | entryflag::kElapsed; }},
        {369, 1, [](F& f) { f.flags = f.flags | entryflag::kUrgent; }},
        {373, 1, [](F& f) { f.reserved51 = 1; }},
        {376, 1, [](F& f) { f.SetOwner(720); }},
        {379, 1, [](F& f) { f.textLength = 0; }},
        {379, 1, [](F& f) { f.textLength = 61379; }},
        {382, 1, [](F& f) { f.reserved46 = 0; }},
        {382, 1, [](F& f) { f.reserved48 = 0; }},
        {386, 1, [](F& f) { f.displayRef.storedLength = 0; }},
        {386, 1, [](F& f) { f.displayRef.storedLength = 3748; }},
        {389, 4, [](F& f) { f.textRef.storedLength = 61975; }},
        {392, 1, [](F& f) { f.attachRef.storedLength = 8207; }},
        {401, 1, [&](F& f) { f.startDateTime = bad13; }},
        {401, 1, [](F& f) { f.createdDateTime = un_date_time::Make(1700, 1, 1, 0); }},
        {401, 1, [](F& f) { f.modifiedDateTime = un_date_time::Make(2100, 1, 1, 0); }},
        {401, 1, [&](F& f) { f.alarmDateTime = bad13; }},
        {401, 1, [&](F& f) { f.perType.task.workStart = bad13; }},
        {401, 1,
         [&](F& f) {
             f.flags = f.flags | entryflag::kDone;
             f.perType.task.completion = bad13;
         }},
    };
    for (const Case& c : cases) {
        const int32_t rec = c.on == 1 ? task : note;
        EXPECT_EQ(checkWith(rec, entryread::kFixed, c.damage), c.want);
    }
    // Undamaged, both pass every check.
    for (int32_t rec : {task, note}) EXPECT_EQ(checkWith(rec, 0x47, [](F&) {}), 0);
    // A done task with its completion date, and an owner of 1, pass.
    EXPECT_EQ(checkWith(task, entryread::kFixed,
                        [&](F& f) {
                            f.flags = f.flags | entryflag::kDone;
                            f.perType.task.completion = day;
                        }),
              0);
}

TEST_F(IntegrityTest, EveryCheckOfTheParts) {
    // The display's header names another record, or another kind.
    EXPECT_EQ(checkPart(note, entryread::kDisplay, 0, {9, 9, 0, 0}), 431);
    EXPECT_EQ(checkPart(note, entryread::kDisplay, 12, {201, 0}), 431);
    // A text kept in the display whose copy is not textLength - 1 long.
    EXPECT_EQ(checkWith(task, 0x03, [](stEntryFixedInfo& f) { f.textLength = 12; }), 435);
    // The text part's header; a text not textLength - 1 long.
    EXPECT_EQ(checkPart(note, entryread::kFullText, 0, {1, 2, 3, 4}), 464);
    EXPECT_EQ(checkPart(note, entryread::kFullText, 12, {200, 0}), 464);
    EXPECT_EQ(checkWith(note, 0x05, [](stEntryFixedInfo& f) { f.textLength = 2002; }), 468);
    // The attachment part's header.
    EXPECT_EQ(checkPart(task, entryread::kAttachments, 12, {201, 0}), 497);
    // Each check runs only for the parts asked.
    EXPECT_EQ(checkPart(note, entryread::kDisplay, 0, {9, 9, 0, 0}) == 431 &&
                  checkWith(task, 0x05, [](stEntryFixedInfo& f) { f.textLength = 12; }) == 0,
              true);
}

TEST(EntryImageTable, ARecurringEntryIsCheckedAgainstItsSlot) {
    // A table of two slots; the entry recurs in slot 1.
    const st_cyc_time rule = st_cyc_time::Make(2, 3, 0);
    auto table = [&](unsigned kind, un_date_time occurrence) {
        auto t = std::make_unique<CVLookupCycTable>();
        Bytes image(12 + 2 * 26, 0);
        stCycHeader h;
        h.count = 2;
        h.usedLength = uint16_t(image.size());
        h.Encode(image.data());
        for (int i = 0; i < 2; ++i) {
            diskInfo d;
            d.SetRule(i == 1 ? st_cyc_time::Make(kind, 3, 0) : rule);
            d.SetOccurrence(occurrence);
            d.SetRecordNumber(7);
            std::memcpy(image.data() + 12 + 26 * i, d.bytes, 26);
        }
        EXPECT_EQ(t->SetTableForRebuild(image.data(), unsigned(image.size())), 0);
        return t;
    };
    auto checked = [&](const CVLookupCycTable& t, short slot, bool checkTable) {
        CVEntryInfoBase info(&t, entryread::kFixed, nullptr);
        makeValid(info, eEntrySchedule, "weekly");
        stEntryFixedInfo& f = *info.Fixed();
        f.recNum = 7;
        f.version = 100;
        f.displayRef.storedLength = 40;
        f.isRecurring = 1;
        f.cycSlot = slot;
        f.cycRule = rule;
        f.lowerBound = un_date_time::Make(1995, 1, 1, 0);
        f.upperBound = un_date_time::Make(1996, 1, 1, 1440);
        return info.IntegrityCheck(7, entryread::kFixed, checkTable);
    };
    const un_date_time good = un_date_time::Make(1995, 3, 1, 600), bad = un_date_time::Make(1995, 14, 1, 600);
    EXPECT_EQ(checked(*table(2, good), 1, true), 0);
    EXPECT_EQ(checked(*table(2, good), 2, true), 298); // past the table's slots
    EXPECT_EQ(checked(*table(2, good), 2519, true), 298);
    EXPECT_EQ(checked(*table(6, good), 1, true), 302);
    EXPECT_EQ(checked(*table(3, good), 1, true), 306);
    EXPECT_EQ(checked(*table(2, bad), 1, true), 401);
    // Without the table's check the slot is not looked at.
    EXPECT_EQ(checked(*table(6, bad), 2519, false), 0);
}

class DeleteFromIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int n : {3, 4, 16}) ASSERT_EQ(NBMakeIndex(e.db, n)->createIndex(), 0);
    }
    // The entry's key put into index n.
    void file(int n, NBEntryInfo& info) {
        auto idx = NBMakeIndex(e.db, n);
        ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
        auto key = idx->NewIndexKey();
        key->BuildFromEntry(*info.Fixed(), *info.Display());
        ASSERT_EQ(idx->InsertItem(*key, info.Fixed()->recNum), 0);
        ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    }
    uint32_t items(int n) {
        auto idx = NBMakeIndex(e.db, n);
        EXPECT_EQ(idx->LockAndLoadIndex(eIndexRead), 0);
        const uint32_t count = idx->Table().Items();
        idx->LockIndex(eIndexRead, 0);
        return count;
    }

    cvtest::TempDir dir;
    EntryDb e{dir};
};

TEST_F(DeleteFromIndexTest, WhichIndexesHoldAKeyOfTheEntry) {
    NBEntryInfo info(e.db, entryread::kEdit);
    makeValid(info, eEntrySchedule, "x");
    stEntryFixedInfo& f = *info.Fixed();
    auto has = [&](int n) { return info.HasKeyIn(n); };
    // A timed schedule entry without notice.
    for (int n : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 17}) EXPECT_TRUE(has(n)) << n;
    EXPECT_FALSE(has(13));
    EXPECT_FALSE(has(1));
    EXPECT_FALSE(has(18));
    EXPECT_FALSE(has(-1));
    f.advanceNotice = 4; // one day
    EXPECT_TRUE(has(13));
    f.advanceNotice = 0;
    f.startDateTime = un_date_time::Make(1995, 5, 6); // no time
    EXPECT_TRUE(has(13));
    // Without a date: no key in the date-ordered indexes.
    f.startDateTime = un_date_time(un_date_time::kNoTime);
    for (int n : {2, 4, 6, 9, 13}) EXPECT_FALSE(has(n)) << n;
    EXPECT_TRUE(has(3));
    // A message is on the time line by its creation; a done task by its
    // completion, and then not in index 13.
    f.type = eEntryMessage;
    EXPECT_TRUE(has(2));
    f.type = eEntryTask;
    f.createdDateTime = un_date_time(0);
    EXPECT_FALSE(has(2));
    f.flags = entryflag::kDone;
    f.perType.task.completion = un_date_time::Make(1995, 6, 1, 600);
    f.startDateTime = un_date_time::Make(1995, 5, 6, 720);
    EXPECT_TRUE(has(2));
    EXPECT_FALSE(has(13));
    // A recurring entry (a lower bound) has no key in the indexes of
    // occurrences; index 9 wants the high byte of the start date.
    f.lowerBound = un_date_time::Make(1995, 1, 1, 0);
    for (int n : {0, 2, 4, 6, 9, 11, 13}) EXPECT_FALSE(has(n)) << n;
    EXPECT_TRUE(has(12));
}

TEST_F(DeleteFromIndexTest, TheKeyComesOutOfTheIndex) {
    NBEntryInfo info(e.db, entryread::kEdit);
    const int32_t rec = newEntry(e, info, eEntrySchedule, "meeting");
    for (int n : {3, 4}) file(n, info);
    NBEntryInfo other(e.db, entryread::kEdit);
    const int32_t rec2 = newEntry(e, other, eEntrySchedule, "another");
    for (int n : {3, 4}) file(n, other);
    ASSERT_EQ(items(4), 2u);
    ASSERT_EQ(info.DeleteFromIndex(4, eIndexRead), 0);
    EXPECT_EQ(items(4), 1u);
    // The caller holding the write lock: the index is only loaded.
    NBLockingIndex locks(e.db);
    ASSERT_EQ(locks.LockIndex(3, eIndexWrite, 1), 0);
    ASSERT_EQ(info.DeleteFromIndex(3, eIndexWrite), 0);
    EXPECT_EQ(locks.HowLocked(3), 2);
    ASSERT_EQ(locks.LockIndex(3, eIndexWrite, 0), 0);
    EXPECT_EQ(items(3), 1u);
    // A recurring appointment has no key in the schedule time line: nothing
    // is done there.
    other.Fixed()->isRecurring = 1;
    other.Fixed()->lowerBound = un_date_time::Make(1995, 1, 1, 0);
    ASSERT_EQ(other.DeleteFromIndex(4, eIndexRead), 0);
    EXPECT_EQ(items(4), 1u);
    // The index cannot be write-locked: the user hears of it, 206.
    ASSERT_EQ(locks.LockIndex(3, eIndexRead, 1), 0);
    e.sink.alerts.clear();
    EXPECT_EQ(other.DeleteFromIndex(3, eIndexRead), cverr::kWrongState);
    EXPECT_EQ(e.sink.alerts.size(), 1u);
    ASSERT_EQ(locks.LockIndex(3, eIndexRead, 0), 0);
    (void)rec;
    (void)rec2;
}

TEST_F(DeleteFromIndexTest, EachPhoneNumberWithAKeyComesOutOfIndex16) {
    NBEntryInfo person(e.db, entryread::kEdit);
    makeValid(person, eEntryPeople, "");
    // Two North American numbers and a text that is not one: two keys.
    const char* typed[] = {"(303) 555-1212", "not a number", "212 555 0199"};
    for (int i = 0; i < 3; ++i) {
        NBPhoneNumber phone;
        phone.Reset();
        ASSERT_EQ(phone.Parse(nullptr, typed[i], -1), 1);
        phone.Store(person.Display()->perType.people.phones[i]);
    }
    int32_t rec = -1;
    ASSERT_EQ(e.store().AllocRec(eEntryUpdate, &rec), 0);
    ASSERT_EQ(e.store().WriteRec(rec, person, entryread::kEdit, eEntryNoLock), 0);
    auto idx = NBMakeIndex(e.db, 16);
    ASSERT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
    int keys = 0;
    for (const auto& bytes : person.Display()->perType.people.phones) {
        NBPhoneNumber phone;
        phone.Load(bytes);
        NBPhoneNumberKey key;
        if (phone.GenerateKey(key)) {
            ASSERT_EQ(idx->InsertItem(key, rec), 0);
            ++keys;
        }
    }
    EXPECT_EQ(keys, 2);
    ASSERT_EQ(idx->InsertItem(NBPhoneNumberKey(), rec + 1), 0); // another entry's item
    ASSERT_EQ(idx->LockIndex(eIndexWrite, 0), 0);
    ASSERT_EQ(items(16), 3u);
    ASSERT_EQ(person.DeleteFromIndex(16, eIndexRead), 0);
    EXPECT_EQ(items(16), 1u);
    // Without any number that has a key, nothing is done.
    NBEntryInfo nobody(e.db, entryread::kEdit);
    makeValid(nobody, eEntryPeople, "");
    EXPECT_EQ(nobody.DeleteFromIndex(16, eIndexRead), 0);
    EXPECT_EQ(items(16), 1u);
}

} // namespace
