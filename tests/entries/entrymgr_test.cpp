// The entry record store: its three files, allocating and freeing entries,
// every part written and read back (display coded or raw, the text in its
// own part or in the display's copy, attachments, word lists, links), the
// lock modes of reads and writes, references that cannot lead to their part,
// and the walk over the word lists waiting for the word index.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "db/cvdb.h"
#include "db/storage/lebytes.h"
#include "tests/entries/entry_testutil.h"

namespace {

using entrytest::Bytes;
using entrytest::EntryDb;
using entrytest::fileBytes;
using entrytest::makeValid;
using entrytest::newEntry;
using entrytest::textOf;

using entrytest::fixedAt;

// Each test gets a new store in a directory of its own. Checks go past the store's own reads by
// looking at the bytes on disk, and damage is done by patching those bytes behind the store's
// back.
class EntryStoreTest : public ::testing::Test {
protected:
    NBEntryRecMgr& store() { return e.store(); }
    stEntryFixedInfo storedFixed(int32_t rec) { return entrytest::storedFixed(dir, rec); }
    void patch(const char* file, long at, const Bytes& bytes) { e.patch(dir, file, at, bytes); }
    // Changes a copy of the record as it is on disk and writes all 128 bytes back. Changes add up
    // from call to call unless the caller restores the record in between.
    void patchFixed(int32_t rec, const std::function<void(stEntryFixedInfo&)>& change) {
        stEntryFixedInfo f = storedFixed(rec);
        change(f);
        patch("db.efl", fixedAt(rec), Bytes(f.Bytes(), f.Bytes() + 128));
    }

    cvtest::TempDir dir;
    // Declared after dir because members are built in order and destroyed in reverse: the
    // directory exists before the store opens in it and outlives the store.
    EntryDb e{dir};
};

TEST_F(EntryStoreTest, TheThreeFiles) {
    EXPECT_TRUE(store().IsOpen());
    const Bytes efl = fileBytes(dir.file("db.efl"));
    // Without any record the fixed file is just its 20-byte header, the size it must also return
    // to when the last entry is freed.
    ASSERT_EQ(efl.size(), 20u);
    EXPECT_EQ(nble::U16(&efl[0]), 3);       // file ID
    EXPECT_EQ(nble::U16(&efl[2]), 128);     // record length
    EXPECT_EQ(nble::U32(&efl[4]), 524288u); // maximum
    EXPECT_EQ(nble::U16(&fileBytes(dir.file("db.evl"))[0]), 4);
    EXPECT_EQ(nble::U16(&fileBytes(dir.file("db.ewl"))[0]), 5);

    CVFileSpec other;
    other.SetFullPath(dir.file("renamed").c_str());
    // A .ewl in the way: the two renamed first get their names back.
    { std::ofstream(dir.file("renamed.ewl")) << "x"; }
    EXPECT_NE(store().Rename(other), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("db.efl")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("db.evl")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("renamed.efl")));
    // With the obstacle gone the same call must succeed, which also shows that the failed attempt
    // left the store able to rename.
    std::filesystem::remove(dir.file("renamed.ewl"));
    ASSERT_EQ(store().Rename(other), 0);
    for (const char* f : {"renamed.efl", "renamed.evl", "renamed.ewl"}) EXPECT_TRUE(std::filesystem::exists(dir.file(f)));
    ASSERT_EQ(store().Delete(), 0);
    for (const char* f : {"renamed.efl", "renamed.evl", "renamed.ewl"}) EXPECT_FALSE(std::filesystem::exists(dir.file(f)));
    // Delete closes the store as well as removing its files, so the open below starts from a
    // closed store.
    EXPECT_FALSE(store().IsOpen());
    // A failed open leaves all three closed.
    EXPECT_NE(store().Open(e.spec, CVFile::kShareDenyNone), 0);
    EXPECT_FALSE(store().IsOpen());
}

TEST_F(EntryStoreTest, AllocatingAnEntryRecord) {
    // Starts at a value that is neither a record nor -1, to show that a refused call overwrites
    // it.
    int32_t rec = 99;
    EXPECT_EQ(store().AllocRec(eEntryRead, &rec), cverr::kIllegalArgument);
    EXPECT_EQ(rec, -1);
    EXPECT_EQ(store().AllocRec(eEntryExclusive, &rec), cverr::kIllegalArgument);
    // Update mode hands the record over locked, ready for WriteRec, which insists on that lock;
    // no-lock mode, used for the second record, lets go of it at once.
    ASSERT_EQ(store().AllocRec(eEntryUpdate, &rec), 0);
    EXPECT_EQ(rec, 1);
    EXPECT_EQ(store().HowLockedRec(1), 2);
    int32_t rec2 = 0;
    ASSERT_EQ(store().AllocRec(eEntryNoLock, &rec2), 0);
    EXPECT_EQ(rec2, 2);
    EXPECT_EQ(store().HowLockedRec(2), 0);
    // Record 2 has been allocated but never written, so its bytes are what AllocRec itself leaves:
    // 05 01 at the front and zeros for the rest of the 128.
    Bytes want(128, 0);
    want[0] = 0x05, want[1] = 0x01;
    const Bytes efl = fileBytes(dir.file("db.efl"));
    EXPECT_EQ(Bytes(efl.begin() + fixedAt(2), efl.begin() + fixedAt(2) + 128), want);
    store().LockRec(1, eLockUpdate, 0);
}

// Every part is given content that can be told from an empty one, written in a single call,
// checked first through the fixed record on disk and then through a second image.
TEST_F(EntryStoreTest, EveryPartRoundTrips) {
    // 0x7F asks for all seven parts: fixed, display, text, both word lists, links and attachments.
    NBEntryInfo in(e.db, 0x7F);
    ASSERT_EQ(in.Status(), 0);
    // Far longer than the display's copy can hold, so the text must go into a part of its own.
    const std::string text = textOf(5000);
    in.AttachmentList().reset(new NBAttachmentList);
    in.Attachments()->Append(entrytest::attachment("plan.doc", 300, 0x5A));
    in.Attachments()->Append(entrytest::attachment("notes.txt", 0, 0));
    in.Display()->bits.who.sNames[1] = 0x81;
    std::strcpy(in.Display()->custom[3].text, "custom");
    const char words[] = "alpha\0beta\0gamma";
    std::memcpy(in.NewWords()->words, words, sizeof words);
    // sizeof counts the last NUL too: 6 + 5 + 6 = 17 bytes of words and the 14-byte header make
    // 31. The length has to be set by hand, as copying words into the buffer does not change it.
    in.Fixed()->newWordsRef.dataLength = uint16_t(14 + sizeof words);
    std::memcpy(in.OldWords()->words, "old", 4);
    in.Fixed()->oldWordsRef.dataLength = 18;
    ASSERT_EQ(in.Links()->SetMember(7, 1), 0);
    int32_t rec = -1;
    // The update lock taken here is what WriteRec requires; writing with eEntryNoLock then gives
    // it up, as the lock check after the write shows.
    ASSERT_EQ(store().AllocRec(eEntryUpdate, &rec), 0);
    makeValid(in, eEntryNote, text);
    ASSERT_EQ(store().WriteRec(rec, in, 0x7F, eEntryNoLock), 0);
    EXPECT_EQ(store().HowLockedRec(rec), 0);

    const stEntryFixedInfo f = storedFixed(rec);
    EXPECT_EQ(f.recNum, rec);
    EXPECT_EQ(f.version, 100);
    // dataLength is the size of the display when unpacked, storedLength what it takes up on disk.
    // A smaller stored length shows that the display was coded.
    EXPECT_EQ(f.displayRef.dataLength, 3747);
    EXPECT_LT(f.displayRef.storedLength, 3711); // coded
    // 5,000 characters, the NUL and the 14-byte header. Stored and data length agree because the
    // text is stored as it is.
    EXPECT_EQ(f.textRef.dataLength, 5001 + 14);
    EXPECT_EQ(f.textRef.storedLength, 5001 + 14);
    // A part for an empty list would be 15 bytes, so anything above that means attachments were
    // really stored.
    EXPECT_GT(f.attachRef.storedLength, 15);
    EXPECT_EQ(f.newWordsRef.storedLength, 14 + sizeof words);
    // The write has given the entry a link set record and put its number into the fixed record.
    EXPECT_NE(f.linkSetRec, 0);

    NBEntryInfo out(e.db, 0x7F);
    ASSERT_EQ(store().ReadRec(rec, out, 0x7F, eEntryRead), 0);
    EXPECT_EQ(store().HowLockedRec(rec), 1); // mode 1 keeps the read lock
    store().LockRec(rec, eLockShared, 0);
    // The whole record is compared, so the references, lengths and link set number read back must
    // be just those on disk.
    EXPECT_EQ(std::memcmp(out.Fixed(), &f, 128), 0);
    EXPECT_EQ(std::memcmp(out.Display(), in.Display(), sizeof *in.Display()), 0);
    EXPECT_EQ(std::string(out.FullText()->text), text);
    EXPECT_EQ(out.FullText()->header.kind, ePartFullText);
    ASSERT_TRUE(out.Attachments());
    EXPECT_EQ(out.Attachments()->Count(), 2);
    EXPECT_STREQ(out.Attachments()->Front()->text1.get(), "plan.doc");
    EXPECT_EQ(out.Attachments()->Front()->blockLength, 300);
    EXPECT_EQ(std::memcmp(out.NewWords()->words, words, sizeof words), 0);
    EXPECT_EQ(out.NewWords()->header.kind, ePartNewWords);
    EXPECT_STREQ(out.OldWords()->words, "old");
    EXPECT_TRUE(out.Links()->IsMember(7));
    EXPECT_EQ(out.Links()->Count(), 1);
    EXPECT_EQ(out.IntegrityCheck(rec, 0x7F, false), 0);
}

TEST_F(EntryStoreTest, TheTextLivesInTheDisplayUpToItsCopy) {
    // The two lengths lie on either side of the limit: 1,009 + 1 + 14 = 1,024 just fits, 1,010
    // gives 1,025 and needs a text part.
    for (size_t n : {1009u, 1010u}) {
        NBEntryInfo in(e.db, entryread::kEdit);
        const std::string text = textOf(n, unsigned(n));
        const int32_t rec = newEntry(e, in, eEntryTask, text);
        const stEntryFixedInfo f = storedFixed(rec);
        // 1,009 characters and their NUL fit the 1,024 bytes of the copy
        // with the header's 14; one more does not.
        EXPECT_EQ(f.textRef.Stored(), n == 1010) << n;
        // Read alone (without the display in the same call), the text comes
        // out whole either way but for the copy's limit of 1,023 characters.
        NBEntryInfo out(e.db, entryread::kFixed | entryread::kFullText);
        ASSERT_EQ(store().ReadRec(rec, out, entryread::kFixed | entryread::kFullText, eEntryNoLock), 0);
        // For 1,009 characters the cut at 1,023 takes nothing off, so both lengths expect the
        // whole text.
        EXPECT_EQ(std::string(out.FullText()->text), text.substr(0, n == 1010 ? n : 1023));
        EXPECT_EQ(out.IntegrityCheck(rec, entryread::kFixed | entryread::kFullText, false), 0);
        // A shorter text written again frees the text part.
        makeValid(in, eEntryTask, "short");
        ASSERT_EQ(store().LockRec(rec, eLockUpdate, 1), 0);
        // For the longer text this write has to release the block it no longer needs; the count
        // after the loop would show one left behind.
        ASSERT_EQ(store().WriteRec(rec, in, entryread::kEdit, eEntryNoLock), 0);
        EXPECT_FALSE(storedFixed(rec).textRef.Stored());
    }
    // Only the display and the fixed parts of both entries are left.
    EXPECT_EQ(store().PartsFile().NumRecs(), 2);
}

TEST_F(EntryStoreTest, ADisplayThatDoesNotShrinkIsStoredRaw) {
    NBEntryInfo in(e.db, entryread::kFixed | entryread::kDisplay);
    int32_t rec = -1;
    ASSERT_EQ(store().AllocRec(eEntryUpdate, &rec), 0);
    makeValid(in, eEntryPeople, "");
    // The fixed seed gives the same bytes on every run, so the outcome does not depend on chance.
    std::mt19937 rng(5);
    // Filled after makeValid so that it is not overwritten, and from byte 14 so that the header
    // stays valid. The OR with 0x11 keeps every byte from being zero, which leaves no runs of
    // zeros to shorten.
    for (unsigned char* p = in.Display()->Bytes() + 14; p < in.Display()->Bytes() + 3746; ++p)
        *p = static_cast<unsigned char>(rng() | 0x11);
    ASSERT_EQ(store().WriteRec(rec, in, 0x03, eEntryNoLock), 0);
    // The full 3,747 bytes, the display's unpacked length: nothing was gained by coding.
    EXPECT_EQ(storedFixed(rec).displayRef.storedLength, 3747);
    NBEntryInfo out(e.db, entryread::kFixed | entryread::kDisplay);
    ASSERT_EQ(store().ReadRec(rec, out, 0x03, eEntryNoLock), 0);
    EXPECT_EQ(std::memcmp(out.Display()->perType.bytes, in.Display()->perType.bytes, 1413), 0);
}

TEST_F(EntryStoreTest, AttachmentsTooLargeForTheirPartAreRefused) {
    NBEntryInfo in(e.db, entryread::kEdit);
    in.AttachmentList().reset(new NBAttachmentList);
    in.Attachments()->Append(entrytest::attachment("first", 100, 1));
    const int32_t rec = newEntry(e, in, eEntryTask, "with attachment");
    // Kept to show that the refused write has left the record on disk exactly as it was.
    const stEntryFixedInfo before = storedFixed(rec);
    // 8,100 and 100 bytes of data with the 14-byte header already come to 8,214, more than the
    // 8,207 refused elsewhere in these tests as longer than the part.
    in.Attachments()->Append(entrytest::attachment("huge", 8100, 2));
    ASSERT_EQ(store().LockRec(rec, eLockUpdate, 1), 0);
    EXPECT_EQ(store().WriteRec(rec, in, entryread::kEdit, eEntryUpdate), cverr::kBufferTooSmall);
    // The failed attempt leaves the image's length at the bare header, so the image no longer
    // claims attachment data that was not packed.
    EXPECT_EQ(in.Fixed()->attachRef.dataLength, 14);
    EXPECT_EQ(std::memcmp(storedFixed(rec).Bytes(), before.Bytes(), 128), 0);
    // A refused write does not take the caller's lock away, and the next write relies on that: it
    // is made without locking again.
    EXPECT_EQ(store().HowLockedRec(rec), 2);
    // An empty list makes a part of 15 bytes, which is not stored.
    in.Attachments()->Clear();
    ASSERT_EQ(store().WriteRec(rec, in, entryread::kEdit, eEntryNoLock), 0);
    EXPECT_FALSE(storedFixed(rec).attachRef.Stored());
    NBEntryInfo out(e.db, entryread::kEdit);
    ASSERT_EQ(store().ReadRec(rec, out, entryread::kEdit, eEntryNoLock), 0);
    // No list object is made for an entry without attachments, although the part's buffer is there
    // and has its header filled in.
    EXPECT_FALSE(out.Attachments());
    EXPECT_EQ(out.AttachmentPart()->header.kind, ePartAttachments);
}

// One info read from entry after entry (as a walk over the whole file does):
// an entry without attachments reads as one without, not with the
// attachments of the entry read before it.
TEST_F(EntryStoreTest, AnEntryWithoutAttachmentsReadsWithNone) {
    NBEntryInfo with(e.db, entryread::kEdit);
    with.AttachmentList().reset(new NBAttachmentList);
    with.Attachments()->Append(entrytest::attachment("plan.doc", 300, 0x5A));
    const int32_t attached = newEntry(e, with, eEntryTask, "with an attachment");
    NBEntryInfo without(e.db, entryread::kEdit);
    const int32_t plain = newEntry(e, without, eEntryTask, "without");
    // With no stored part there is nothing to unpack over the earlier list, so the read itself
    // must drop it.
    ASSERT_FALSE(storedFixed(plain).attachRef.Stored());
    NBEntryInfo walk(e.db, entryread::kEdit);
    ASSERT_EQ(store().ReadRec(attached, walk, entryread::kEdit, eEntryNoLock), 0);
    ASSERT_TRUE(walk.Attachments());
    ASSERT_EQ(store().ReadRec(plain, walk, entryread::kEdit, eEntryNoLock), 0);
    // Were the first entry's list still here, writing this image back would give its attachments
    // to the second entry.
    EXPECT_FALSE(walk.Attachments());
    EXPECT_EQ(walk.AttachmentPart()->header.kind, ePartAttachments);
    EXPECT_EQ(walk.IntegrityCheck(plain, entryread::kEdit, false), 0);
    // Written back as read, it still has none.
    ASSERT_EQ(store().LockRec(plain, eLockUpdate, 1), 0);
    ASSERT_EQ(store().WriteRec(plain, walk, entryread::kEdit, eEntryNoLock), 0);
    EXPECT_FALSE(storedFixed(plain).attachRef.Stored());
}

// Follows one record through the lock modes, using HowLockedRec after each call: 0 is no lock, 1
// read, 2 update and 3 exclusive.
TEST_F(EntryStoreTest, LockModesOfReadsAndWrites) {
    NBEntryInfo in(e.db, entryread::kEdit);
    const int32_t rec = newEntry(e, in, eEntrySchedule, "meeting");
    // A write needs the fixed part and the update lock.
    EXPECT_EQ(store().WriteRec(rec, in, 0x03, eEntryNoLock), cverr::kWrongState);
    // The lock is taken before this image is tried, so the missing fixed part is the only reason
    // left for the refusal.
    NBEntryInfo noFixed(e.db, entryread::kDisplay);
    ASSERT_EQ(store().LockRec(rec, eLockUpdate, 1), 0);
    EXPECT_EQ(store().WriteRec(rec, noFixed, 0x02, eEntryNoLock), cverr::kWrongState);
    // Mode 2 keeps the update lock, mode 3 the exclusive lock, mode 0 lets go.
    ASSERT_EQ(store().WriteRec(rec, in, 0x03, eEntryUpdate), 0);
    EXPECT_EQ(store().HowLockedRec(rec), 2);
    // The write starts under the update lock and ends with the stronger exclusive one, so a write
    // can raise a lock as well as keep or drop it.
    ASSERT_EQ(store().WriteRec(rec, in, 0x03, eEntryExclusive), 0);
    EXPECT_EQ(store().HowLockedRec(rec), 3);
    ASSERT_EQ(store().WriteRec(rec, in, 0x03, eEntryNoLock), 0);
    EXPECT_EQ(store().HowLockedRec(rec), 0);
    // Reads: 3 is refused, 2 keeps the update lock, 0 takes nothing away.
    NBEntryInfo out(e.db, entryread::kEdit);
    EXPECT_EQ(store().ReadRec(rec, out, 0x03, eEntryExclusive), cverr::kIllegalArgument);
    // Nothing is held before this read, so the update lock found afterwards was taken by it. The
    // no-lock read that follows leaves that lock in place.
    ASSERT_EQ(store().ReadRec(rec, out, 0x03, eEntryUpdate), 0);
    EXPECT_EQ(store().HowLockedRec(rec), 2);
    ASSERT_EQ(store().ReadRec(rec, out, 0x03, eEntryNoLock), 0);
    EXPECT_EQ(store().HowLockedRec(rec), 2);
    store().LockRec(rec, eLockUpdate, 0);
    // A failed read lets go of the lock it took.
    EXPECT_EQ(store().ReadRec(rec + 5, out, 0x03, eEntryRead), cverr::kDamaged211);
    // The record was never allocated; the read locks it first, finds it unusable and must undo its
    // own lock.
    EXPECT_EQ(store().HowLockedRec(rec + 5), 0);
    // The unique-ID token of an entry.
    stUniqueEntryID id;
    id.stamp = 1;
    // The number is beyond the file's maximum of 524,288 records, so a lock on it cannot be
    // mistaken for the lock of a real entry. HowLockedRec finds the token under this very number.
    id.firstRecNum = 524288 + 7;
    ASSERT_EQ(store().LockUniqueEntryID(id, 1), 0);
    EXPECT_EQ(store().HowLockedRec(524288 + 7), 2);
    ASSERT_EQ(store().LockUniqueEntryID(id, 0), 0);
    EXPECT_EQ(store().HowLockedRec(524288 + 7), 0);
}

// Damages one thing at a time in entry a's fixed record and expects the read to refuse it with the
// right code, before any wrong block is taken for the entry's part.
TEST_F(EntryStoreTest, ReferencesThatCannotLeadToTheirPartAreRefused) {
    NBEntryInfo in(e.db, entryread::kEdit);
    // The attachment and the long texts give both entries a stored block for each of the three
    // parts, so each reference is good until a case damages it.
    in.AttachmentList().reset(new NBAttachmentList);
    in.Attachments()->Append(entrytest::attachment("a", 10, 1));
    const int32_t a = newEntry(e, in, eEntryTask, textOf(3000));
    const int32_t b = newEntry(e, in, eEntryTask, textOf(3000, 5));
    // fa is the undamaged record, used to undo each case; fb supplies a reference that is valid,
    // but for another entry.
    const stEntryFixedInfo fa = storedFixed(a), fb = storedFixed(b);
    // flags limits the read to the fixed part and the damaged one, so the code in want can only
    // come from that part.
    struct Case {
        const char* what;
        eEntryReadFlags flags;
        std::function<void(stEntryFixedInfo&)> damage;
        CVError want;
    } cases[] = {
        {"display longer than its part", 0x03, [](stEntryFixedInfo& f) { f.displayRef.storedLength = 3748; }, 208},
        {"text longer than its part", 0x05, [](stEntryFixedInfo& f) { f.textRef.storedLength = 61975; }, 208},
        {"attachments longer than their part", 0x41,
         [](stEntryFixedInfo& f) { f.attachRef.storedLength = 8207; }, 208},
        {"another entry's text", 0x05, [&](stEntryFixedInfo& f) { f.textRef = fb.textRef; }, 208},
        {"the entry's display taken for its text", 0x05,
         [&](stEntryFixedInfo& f) {
             // Position and length both fit a real block of this same entry. What gives it away is
             // that the block holds the display and not the text.
             f.textRef.position = fa.displayRef.position;
             f.textRef.storedLength = fa.displayRef.storedLength;
         },
         208},
        {"a length that is not the block's", 0x05,
         [](stEntryFixedInfo& f) { f.textRef.storedLength = uint16_t(f.textRef.storedLength - 1); }, 208},
        {"a position in the heap's header", 0x03, [](stEntryFixedInfo& f) { f.displayRef.position = 100; }, 208},
        {"a position past the file", 0x03, [](stEntryFixedInfo& f) { f.displayRef.position = 0x7FFFFF00; }, 208},
        {"a length without a position", 0x41, [](stEntryFixedInfo& f) { f.attachRef.position = 0; }, 208},
        {"a deleted record", 0x01, [](stEntryFixedInfo& f) { f.status = 2; }, 211},
    };
    for (const Case& c : cases) {
        // The damage starts from what is on disk, so it relies on the restore at the end of the
        // previous turn.
        patchFixed(a, c.damage);
        NBEntryInfo out(e.db, 0x7F);
        EXPECT_EQ(store().ReadRec(a, out, c.flags, eEntryNoLock), c.want) << c.what;
        // A read that fails must leave no lock behind, whichever check stopped it.
        EXPECT_EQ(store().HowLockedRec(a), 0) << c.what;
        patch("db.efl", fixedAt(a), Bytes(fa.Bytes(), fa.Bytes() + 128));
    }
    // A coded display that does not decode to 3,747 bytes.
    patch("db.evl", fa.displayRef.position, Bytes(fa.displayRef.storedLength, 0x7F));
    // This time the reference is intact and only the bytes it leads to are wrong, hence
    // kDamaged212 instead of the 208 of a bad reference.
    NBEntryInfo out(e.db, 0x03);
    EXPECT_EQ(store().ReadRec(a, out, 0x03, eEntryNoLock), cverr::kDamaged212);
    // Entry b is untouched by all of it.
    NBEntryInfo other(e.db, 0x47);
    // 0x47 reads the fixed part, display, text and attachments. Entry b must still be whole,
    // though one case pointed a at its text.
    ASSERT_EQ(store().ReadRec(b, other, 0x47, eEntryNoLock), 0);
    EXPECT_EQ(other.IntegrityCheck(b, 0x47, false), 0);
}

TEST_F(EntryStoreTest, RewritingAnEntryLeavesNoBlockBehind) {
    // 0x5F is every part but the links.
    NBEntryInfo in(e.db, 0x5F);
    in.AttachmentList().reset(new NBAttachmentList);
    in.Attachments()->Append(entrytest::attachment("a", 10, 1));
    const int32_t rec = newEntry(e, in, eEntryTask, textOf(2000));
    // Taken after the first write as the measure for the twenty that follow: display, text and
    // attachments make three blocks, the old and new word lists two.
    const int32_t parts = store().PartsFile().NumRecs();
    const int32_t lists = store().WordsFile().NumRecs();
    EXPECT_EQ(parts, 3);
    EXPECT_EQ(lists, 2);
    for (int i = 0; i < 20; ++i) {
        // The text grows from 1,500 to 3,400 characters, so its block changes size each time while
        // always staying too long for the display's copy.
        makeValid(in, eEntryTask, textOf(1500 + 100 * i, i));
        in.Fixed()->newWordsRef.dataLength = 20;
        ASSERT_EQ(store().LockRec(rec, eLockUpdate, 1), 0);
        ASSERT_EQ(store().WriteRec(rec, in, 0x5F, eEntryNoLock), 0);
    }
    // A rewrite that did not free the blocks it replaced would raise these counts with every turn.
    EXPECT_EQ(store().PartsFile().NumRecs(), parts);
    EXPECT_EQ(store().WordsFile().NumRecs(), lists);
    EXPECT_EQ(store().NumWordLists(), lists);
}

TEST_F(EntryStoreTest, FreeingEntriesAndTheLastOne) {
    NBEntryInfo in(e.db, 0x7F);
    in.AttachmentList().reset(new NBAttachmentList);
    in.Attachments()->Append(entrytest::attachment("a", 10, 1));
    ASSERT_EQ(in.Links()->SetMember(3, 1), 0);
    // Two bytes beyond the 14-byte header, enough for the list to be stored as a block that
    // FreeRec then has to release.
    in.Fixed()->oldWordsRef.dataLength = 16;
    in.Fixed()->newWordsRef.dataLength = 16;
    int32_t recs[2];
    for (int32_t& r : recs) {
        ASSERT_EQ(store().AllocRec(eEntryUpdate, &r), 0);
        makeValid(in, eEntryTask, textOf(2000));
        // One image serves both entries, and after the first write it names the first entry's link
        // set. Cleared, it makes the second write allocate a set of its own, which is why two are
        // counted below.
        in.Fixed()->linkSetRec = 0;
        ASSERT_EQ(store().WriteRec(r, in, 0x7F, eEntryNoLock), 0);
    }
    // Three parts for each of the two entries: display, text and attachments.
    EXPECT_EQ(store().PartsFile().NumRecs(), 6);
    EXPECT_EQ(e.db.GetBitStrRecMgr().FixedFile().Header().liveRecs, 2);
    ASSERT_EQ(store().LockRec(recs[0], eLockUpdate, 1), 0);
    // Needs the update lock taken just before and gives it up itself. The entry's parts, both word
    // lists and its link set go with it, leaving exactly the other entry's share in each count.
    ASSERT_EQ(store().FreeRec(recs[0]), 0);
    EXPECT_EQ(store().HowLockedRec(recs[0]), 0);
    EXPECT_EQ(store().PartsFile().NumRecs(), 3);
    EXPECT_EQ(store().WordsFile().NumRecs(), 2);
    EXPECT_EQ(e.db.GetBitStrRecMgr().FixedFile().Header().liveRecs, 1);
    NBEntryInfo out(e.db, 0x01);
    EXPECT_EQ(store().ReadRec(recs[0], out, 0x01, eEntryNoLock), cverr::kDamaged211);
    // The last one gone, the three files are empty.
    ASSERT_EQ(store().LockRec(recs[1], eLockUpdate, 1), 0);
    ASSERT_EQ(store().FreeRec(recs[1]), 0);
    // The files shrink back to their headers instead of keeping deleted records: 20 bytes for the
    // fixed records and 1,296 for each of the two heaps.
    EXPECT_EQ(fileBytes(dir.file("db.efl")).size(), 20u);
    EXPECT_EQ(fileBytes(dir.file("db.evl")).size(), 1296u);
    EXPECT_EQ(fileBytes(dir.file("db.ewl")).size(), 1296u);
    int32_t again = -1;
    ASSERT_EQ(store().AllocRec(eEntryNoLock, &again), 0);
    // Numbering starts over at 1, as no trace of the deleted records is left to continue from.
    EXPECT_EQ(again, 1);
}

// Sets up entries with and without a waiting list, frees one list by hand and then checks that the
// walk finds just the remaining ones.
TEST_F(EntryStoreTest, WordListsWaitingForTheWordIndex) {
    NBEntryInfo in(e.db, 0x5F);
    // Entries 1 and 3 have lists, entry 2 none; entry 4's list is freed.
    int32_t recs[4];
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(store().AllocRec(eEntryUpdate, &recs[i]), 0);
        makeValid(in, eEntryNote, "words here");
        // The image is used for all four entries and still holds the references of the one before.
        // They are cleared so that no entry is written with another's list.
        in.Fixed()->newWordsRef.Clear();
        in.Fixed()->oldWordsRef.Clear();
        in.Fixed()->newWordsRef.dataLength = 20;
        // 0x07 leaves out the word lists for the second entry, 0x17 adds the new list. The fourth
        // entry keeps its update lock because FreeWordList needs it further down.
        ASSERT_EQ(store().WriteRec(recs[i], in, i == 1 ? 0x07 : 0x17, i == 3 ? eEntryUpdate : eEntryNoLock), 0);
    }
    EXPECT_EQ(store().NumWordLists(), 3);
    EXPECT_EQ(store().WordListFileSize(), int64_t(fileBytes(dir.file("db.ewl")).size()));
    // The position of the fourth entry's list, tried on the third entry first: without a lock,
    // then with one, where the owner of the block does not match.
    const int32_t pos = storedFixed(recs[3]).newWordsRef.position;
    EXPECT_EQ(store().FreeWordList(recs[2], pos), cverr::kWrongState); // not locked
    ASSERT_EQ(store().LockRec(recs[2], eLockUpdate, 1), 0);
    EXPECT_EQ(store().FreeWordList(recs[2], pos), cverr::kDamaged208); // another entry's list
    store().LockRec(recs[2], eLockUpdate, 0);
    // Frees the block but not the entry's reference to it, and keeps the lock so that the caller
    // can write the fixed record.
    ASSERT_EQ(store().FreeWordList(recs[3], pos), 0);
    EXPECT_EQ(store().HowLockedRec(recs[3]), 2);
    in.Fixed()->newWordsRef.Clear();
    ASSERT_EQ(store().ReadRec(recs[3], in, 0x01, eEntryNoLock), 0);
    // The read has just brought back the reference to the freed block. It must be cleared again
    // before the write, or the record would go on naming a list that is gone.
    in.Fixed()->newWordsRef.Clear();
    ASSERT_EQ(store().WriteRec(recs[3], in, 0x01, eEntryNoLock), 0);
    EXPECT_EQ(store().NumWordLists(), 2);

    // 0x19 is the fixed part with both word lists, which is what the walk fills for each entry it
    // finds.
    NBEntryInfo walk(e.db, 0x19);
    ASSERT_EQ(store().StartWordListSearch(nullptr), 0);
    std::vector<int32_t> found;
    int32_t rec = -1;
    // Each call that returns 0 hands over one entry with its lists read and its update lock held;
    // any other code ends the walk. The lists are not freed here, so the walk moves on by its own
    // position and not because lists disappear.
    while (store().GetRecToIndex(&rec, walk) == 0) {
        found.push_back(rec);
        EXPECT_EQ(store().HowLockedRec(rec), 2);
        EXPECT_EQ(walk.Fixed()->recNum, rec);
        EXPECT_EQ(walk.NewWords()->header.kind, ePartNewWords);
        // The lock belongs to the caller once the entry is returned, and is given up here before
        // the next one is asked for.
        store().LockRec(rec, eLockUpdate, 0);
    }
    ASSERT_EQ(store().StopWordListSearch(), 0);
    // The second entry never had a list and the fourth one's was freed, so the first and third
    // remain, each found once.
    EXPECT_EQ(found, (std::vector<int32_t>{recs[0], recs[2]}));
}

} // namespace
