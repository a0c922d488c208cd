// Links between entries, the word lists an entry writes for the word index,
// and the recurrence fields a read fills from the recurring-entry table.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "db/entries/entrywords.h"
#include "db/scheduling/cycinfo.h"
#include "platform/kernel/kfault.h"
#include "platform/kernel/kmemory.h"
#include "tests/entries/entry_support.h"

namespace {

using namespace entryobj;
// The fixed part is read along with the links because it holds linkSetRec, the record number under
// which linksOf looks up the link set's own lock.
constexpr eEntryReadFlags kLinkFlags = entryread::kFixed | entryread::kLinks;

class EntryLinks : public EntryFixture {
protected:
    // Reads the entry under a shared lock, walks its links into a vector and gives the lock back,
    // so it can be called between other steps without leaving anything held. A test may hold
    // another entry's update lock meanwhile, as the deletion of a's links does.
    std::vector<int32_t> linksOf(int32_t rec) {
        NBEntry e(&db(), kLinkFlags, 0);
        // A link set is read under a lock of its own.
        EXPECT_EQ(e.Read(rec, kLinkFlags, eEntryRead, 0, 1), 0);
        std::vector<int32_t> out;
        CVError err = 0;
        // An argument of 1 starts the walk at the first link and 0 goes on from there; -1 ends it.
        // The end is reported as kWrongState, so that code after the loop is the normal finish,
        // for an entry without links too.
        for (int32_t r = e.GetNextLink(&err, 1); r != -1; r = e.GetNextLink(&err, 0)) out.push_back(r);
        EXPECT_EQ(err, cverr::kWrongState);
        EXPECT_EQ(e.NumLinks(&err), int32_t(out.size()));
        EXPECT_EQ(e.Unlock(eLockShared), 0);
        // Giving up the entry's shared lock must release the link set's lock as well. The image
        // still knows linkSetRec after the unlock.
        EXPECT_EQ(db().GetBitStrRecMgr().HowLockedRec(e.Fixed()->linkSetRec), 0);
        return out;
    }
};

// One LinkEntries call has to change both entries, whichever is named first, and one
// DeleteAllLinks call has to clear the other side of each link.
TEST_F(EntryLinks, BothSidesAndTheirRemoval) {
    const int32_t a = store(eEntryNote, "a"), b = store(eEntryTask, "b"), c = store(eEntrySchedule, "c");
    EXPECT_EQ(linksOf(a), std::vector<int32_t>{});
    ASSERT_EQ(NBEntry::LinkEntries(&db(), a, b, eLink), 0);
    ASSERT_EQ(NBEntry::LinkEntries(&db(), c, a, eLink), 0);
    // The second call named c first, yet a lists c just as it lists b.
    EXPECT_EQ(linksOf(a), (std::vector<int32_t>{b, c}));
    EXPECT_EQ(linksOf(b), std::vector<int32_t>{a});
    EXPECT_EQ(linksOf(c), std::vector<int32_t>{a});
    // LinkEntries takes the locks it needs by itself and must leave none of the three entries
    // locked.
    for (int32_t r : {a, b, c}) EXPECT_EQ(db().HowLockedEntry(r), 0);

    // The link was made as (a, b) and is removed as (b, a). Only that pair goes; a keeps its link
    // to c.
    ASSERT_EQ(NBEntry::LinkEntries(&db(), b, a, eUnlink), 0);
    EXPECT_EQ(linksOf(a), std::vector<int32_t>{c});
    EXPECT_EQ(linksOf(b), std::vector<int32_t>{});

    // Deleting a: nobody links it any more.
    ASSERT_EQ(NBEntry::LinkEntries(&db(), a, b, eLink), 0);
    NBEntry e(&db(), kLinkFlags, 0);
    ASSERT_EQ(e.Read(a, kLinkFlags, eEntryUpdate, 0, 1), 0);
    // The call works on a's image under a's update lock, but the proof is in b and c: their own
    // link sets must no longer name a. The lock on a stays until the Unlock below.
    ASSERT_EQ(e.DeleteAllLinks(), 0);
    EXPECT_EQ(linksOf(b), std::vector<int32_t>{});
    EXPECT_EQ(linksOf(c), std::vector<int32_t>{});
    ASSERT_EQ(e.Unlock(eLockUpdate), 0);

    // The same through an image without its link set.
    ASSERT_EQ(NBEntry::LinkEntries(&db(), b, c, eLink), 0);
    NBEntry plain(&db(), entryread::kFixed, 0);
    ASSERT_EQ(plain.Read(b, entryread::kFixed, eEntryUpdate, 0, 1), 0);
    // DeleteAllLinks manages with the fixed part alone, while the calls below need the link set in
    // the image: the count and the walk answer -1 and UpdateLink is refused.
    ASSERT_EQ(plain.DeleteAllLinks(), 0);
    EXPECT_EQ(linksOf(c), std::vector<int32_t>{});
    CVError err = 0;
    EXPECT_EQ(plain.NumLinks(&err), -1);
    EXPECT_EQ(err, cverr::kWrongState);
    EXPECT_EQ(plain.GetNextLink(&err, 1), -1);
    EXPECT_EQ(plain.UpdateLink(c, eLink, eEntryUpdate), cverr::kWrongState);
}

// Each refusal is set up so that only one thing is wrong at a time: the missing lock, then the
// mode, then an entry that is already held.
TEST_F(EntryLinks, RefusedUpdates) {
    const int32_t a = store(eEntryNote, "a"), b = store(eEntryNote, "b");
    NBEntry e(&db(), kLinkFlags, 0);
    ASSERT_EQ(e.Read(a, kLinkFlags, eEntryNoLock, 0, 1), 0);
    EXPECT_EQ(e.UpdateLink(b, eLink, eEntryUpdate), cverr::kWrongState); // no update lock
    ASSERT_EQ(e.Read(a, kLinkFlags, eEntryUpdate, 0, 1), 0);
    // The update lock is held by now, so the mode value is the only thing left to refuse.
    EXPECT_EQ(e.UpdateLink(b, eLinkMode(2), eEntryUpdate), cverr::kIllegalArgument);
    // b held by this program already: the link is made on neither side.
    NBEntry holder(&db(), kLinkFlags, 0);
    ASSERT_EQ(holder.Read(b, kLinkFlags, eEntryUpdate, 0, 1), 0);
    // Entry a is let go so that holder's lock on b is the only one in the way, and kInUse can come
    // from nothing else.
    ASSERT_EQ(e.Unlock(eLockUpdate), 0);
    EXPECT_EQ(NBEntry::LinkEntries(&db(), a, b, eLink), cverr::kInUse);
    ASSERT_EQ(holder.Unlock(eLockUpdate), 0);
    // A link made on a before b was found to be held would show up here. The check waits until
    // holder has let go, as linksOf takes a lock of its own on b.
    EXPECT_EQ(linksOf(a), std::vector<int32_t>{});
    EXPECT_EQ(linksOf(b), std::vector<int32_t>{});
    EXPECT_EQ(db().HowLockedEntry(a), 0);
}

// ---- word lists ----

class EntryWordLists : public EntryFixture {
protected:
    // The stored list of the entry (old or new), as words.
    std::vector<std::string> storedList(int32_t rec, eEntryReadFlags part) {
        // The fixed part is asked for too, since the reference giving the list's length is in the
        // fixed record.
        auto info = stored(rec, eEntryReadFlags(entryread::kFixed | part));
        const stPartRef& ref = *info->Fixed()->Ref(part);
        std::vector<std::string> out;
        // An entry without a stored list gives an empty vector, and the list part is not looked
        // at.
        if (!ref.Stored()) return out;
        const stEntryWordListInfo* list = part == entryread::kOldWords ? info->OldWords() : info->NewWords();
        EXPECT_EQ(list->header.kind, part == entryread::kOldWords ? ePartOldWords : ePartNewWords);
        EXPECT_EQ(list->header.recNum, rec);
        // dataLength counts the 14 header bytes and the NUL after each word. For "some" and
        // "words" it is 14 + 5 + 6 = 25: at goes 0, 5, 11, and 11 + 14 is no longer below 25.
        for (unsigned at = 0; at + 14 < ref.dataLength; at += unsigned(std::strlen(list->words + at)) + 1)
            out.push_back(list->words + at);
        return out;
    }
};

using Words = std::vector<std::string>;

TEST_F(EntryWordLists, OldAndNewListsOfAChangedEntry) {
    const int32_t rec = store(eEntryPeople, "Met at the Fair, fair weather", [](NBEntry& e) {
        EntrySetText(e.Display()->perType.people.lastName, "Miller");
        EntrySetText(e.Display()->custom[0].text, "Blue");
    });
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    // The old list is made from this copy, so it must be taken before the edits; taken after them,
    // both lists would hold the new words.
    e.CopyIntoPrevious();
    setText(e, "Lunch on Friday");
    EntrySetText(e.Display()->perType.people.lastName, "Millar");
    // Set by hand so that the check below can see the flag cleared once the lists have been made.
    e.Fixed()->flags |= entryflag::kIndexing;
    ASSERT_EQ(e.generateOldWordList(), 0);
    ASSERT_EQ(e.generateNewWordList(), 0);
    EXPECT_FALSE(e.Fixed()->flags & entryflag::kIndexing);
    EXPECT_EQ(db().HowLockedEntry(rec), 2); // the caller's lock is kept
    // Words come from the text, the last name and the custom field, in lower case, sorted and
    // without repeats: "Fair" and "fair" give one entry. "blue" is in both lists because the
    // custom field did not change.
    EXPECT_EQ(storedList(rec, entryread::kOldWords), (Words{"at", "blue", "fair", "met", "miller", "the", "weather"}));
    EXPECT_EQ(storedList(rec, entryread::kNewWords), (Words{"blue", "friday", "lunch", "millar", "on"}));
    // The image's text is as it was.
    EXPECT_EQ(textOf(e), "Lunch on Friday");
    ASSERT_EQ(e.Unlock(eLockUpdate), 0);
}

TEST_F(EntryWordLists, AListWithoutWordsFreesTheStoredOne) {
    const int32_t rec = store(eEntryNote, "some words");
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    ASSERT_EQ(e.generateNewWordList(), 0);
    ASSERT_EQ(storedList(rec, entryread::kNewWords), (Words{"some", "words"}));
    // Counted while the list exists, so that the block freed below shows as exactly one less.
    const int32_t blocks = db().GetEntryRecMgr().NumWordLists();
    setText(e, "... !!! ---");
    ASSERT_EQ(e.generateNewWordList(), 0);
    // Only the image's reference is cleared at this point; the fixed record on disk is brought
    // into line by the Write that follows.
    EXPECT_FALSE(e.Fixed()->newWordsRef.Stored());
    EXPECT_EQ(db().GetEntryRecMgr().NumWordLists(), blocks - 1);
    // The fixed record naming no list is the caller's to write.
    ASSERT_EQ(e.Write(entryread::kFixed), 0);
    EXPECT_EQ(storedList(rec, entryread::kNewWords), Words{});
}

TEST_F(EntryWordLists, ShortOfMemoryAndFailedWrites) {
    const std::string text = "alpha beta Gamma beta delta";
    const int32_t rec = store(eEntryNote, text);
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    e.CopyIntoPrevious();
    // No work buffer: the image's own text buffer serves, and its text comes
    // back whole.
    const auto generalRecords = db().GetRecordMgr().SlotFile().Header().liveRecs;
    kernel::FailAllocationsForTest(1);
    ASSERT_EQ(e.generateNewWordList(), 0);
    // Switched off before the checks, which need memory for strings and images of their own.
    kernel::FailAllocationsForTest(0);
    EXPECT_EQ(textOf(e), text);
    EXPECT_EQ(storedList(rec, entryread::kNewWords), (Words{"alpha", "beta", "delta", "gamma"}));
    // The parked text's spill record is gone again.
    EXPECT_EQ(db().GetRecordMgr().SlotFile().Header().liveRecs, generalRecords);
    // A write that fails fails the list.
    setText(e, "other words");
    kernel::InjectFault(kernel::FaultOp::Write, EIO, -1);
    // The fault stays in force until ClearFaults, so both list calls run into it. The list stored
    // earlier must still be readable afterwards.
    EXPECT_NE(e.generateNewWordList(), 0);
    EXPECT_NE(e.generateOldWordList(), 0);
    kernel::ClearFaults();
    EXPECT_EQ(storedList(rec, entryread::kNewWords), (Words{"alpha", "beta", "delta", "gamma"}));
    ASSERT_EQ(e.Unlock(eLockUpdate), 0);
}

TEST_F(EntryWordLists, AWithheldTextIsIndexedAsStored) {
    ASSERT_EQ(user().Read(userRecs[kBruno], eLockNone, 1), 0);
    const int32_t rec = store(eEntryNote, "private matters");
    ASSERT_EQ(user().Read(userRecs[kCarla], eLockNone, 1), 0);
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    // Makes sure the second user really gets the text withheld; otherwise the word list below
    // would prove nothing.
    ASSERT_TRUE(e.TextWithheld());
    ASSERT_EQ(e.generateNewWordList(), 0);
    EXPECT_EQ(storedList(rec, entryread::kNewWords), (Words{"matters", "private"}));
    ASSERT_EQ(e.Unlock(eLockUpdate), 0);
}

// ---- recurrence on read ----

TEST_F(EntryLinks, ARecurringEntryReadsItsOccurrenceAndBounds) {
    const st_cyc_time weekly = st_cyc_time::Make(0, 0, 1 << 1); // Mondays
    const int32_t rec = store(eEntrySchedule, "Staff meeting");
    // The returned number is the entry's slot in the recurrence table, used below to fetch the
    // values the read should have filled in.
    const short n = makeRecurring(rec, weekly, un_date_time::Make(1995, 3, 13, 540));
    {
        // The stored date is not the occurrence's.
        NBEntry e(&db(), entryread::kEdit, 0);
        ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        // Date and time both differ from the occurrence's, so the result shows which source each
        // came from: the date must come from the table and the time, 600, from the stored record.
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 6, 600);
        ASSERT_EQ(e.Write(entryread::kFixed), 0);
    }
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    const diskInfo& d = *db().GetCycTable()->Slot(unsigned(n));
    EXPECT_EQ(un_date_time(e.Fixed()->startDateTime), un_date_time(d.Occurrence().DatePart() | 600));
    EXPECT_EQ(st_cyc_time(e.Fixed()->cycRule).word1, weekly.word1);
    EXPECT_EQ(un_date_time(e.Fixed()->lowerBound), db().GetCycTable()->Bounds().GetLowerBound(&d));
    EXPECT_EQ(un_date_time(e.Fixed()->upperBound), db().GetCycTable()->Bounds().GetUpperBound(&d));
    // A one-time entry reads as kind 5 with no bounds.
    const int32_t once = store(eEntryNote, "once");
    // The same image is used again while it still holds the weekly rule and its bounds, so the
    // read has to reset them and not just leave them alone.
    ASSERT_EQ(e.Read(once, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_EQ(st_cyc_time(e.Fixed()->cycRule).Kind(), 5u);
    EXPECT_EQ(e.Fixed()->lowerBound.raw.get(), 0u);
}

} // namespace
