// Finishing entries: tasks (one-time and each occurrence of a series, the
// last one ending the series), the follow-up of notes and people, expenses,
// the types with nothing to finish; answering received messages and
// meetings; setting up a reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/entries/othermember_support.h"

namespace {

using namespace savetest;

// Saves entries through the fixture, finishes or answers them under an update lock, and judges the
// outcome from the stored records, index contents, links and recurrence slots rather than from the
// entry that was finished. In the answering tests a listener plays the user: its reply has to be
// set before the call, and it records the questions put to it. The reply test works differently,
// setting up a reply in memory from an unlocked read and looking at that object. Dates hang on the
// fixture's clock, which starts at 9:30 on Friday March 10 1995.
constexpr un_date_time D(unsigned y, unsigned m, unsigned d, unsigned minute = 0) {
    return un_date_time::Make(y, m, d, minute);
}

class Finishing : public OtherMemberFixture {
protected:
    // Reads the entry for update and finishes it: Finish's result.
    short finish(int32_t rec) {
        NBEntry e(&db(), entryread::kEdit, 1);
        EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        // Finish runs under the update lock that Read took and gives it back itself. The lock
        // level is looked at while e is still alive, so that its destructor can't hide a lock that
        // was left behind.
        const short r = e.Finish(nullptr);
        EXPECT_LT(db().GetEntryRecMgr().HowLockedRec(rec), 2) << "the update lock is given back";
        return r;
    }
    std::vector<int32_t> recordsIn(int n) {
        std::vector<int32_t> out;
        for (const auto& item : indexItems(db(), n)) out.push_back(item.second);
        return out;
    }
    int count(int16_t type, bool done) {
        int n = 0;
        for (const auto& [rec, e] : storedEntries(db()))
            if (e.fixed.type == type && ((e.fixed.flags & entryflag::kDone) != 0) == done) ++n;
        return n;
    }
    // Asks the stored entry for its link count. The shared lock is given back by hand before
    // returning, so this helper leaves no lock in the way of a later finish.
    int32_t links(int32_t rec) {
        const eEntryReadFlags flags = eEntryReadFlags(entryread::kEdit | entryread::kLinks);
        NBEntry e(&db(), flags, 0);
        // A link set is read under a lock of its own.
        EXPECT_EQ(e.Read(rec, flags, eEntryRead, 0, 1), 0);
        CVError err = 0;
        const int32_t n = e.NumLinks(&err);
        e.Unlock(eLockShared);
        return n;
    }
};

TEST_F(Finishing, AOneTimeTaskIsDoneOnceWithItsElapsedTime) {
    const int32_t rec = saveNew(eEntryTask, "file the report", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 12);
        e.Fixed()->perType.task.workStart = D(1995, 3, 10, 7 * 60 + 30); // two hours ago
        // The low two bits hold 1 and the bits above them 3, which makes 13. Finishing clears the
        // upper part and keeps the lower, leaving 1.
        e.Fixed()->advanceNotice = uint16_t((3 << 2) | 1);
    });
    ASSERT_GT(rec, 0);
    ASSERT_EQ(recordsIn(11), std::vector<int32_t>{rec});
    EXPECT_EQ(finish(rec), 0);
    StoredEntry done = storedEntries(db()).at(rec);
    EXPECT_TRUE(done.fixed.flags & entryflag::kDone);
    EXPECT_TRUE(done.fixed.flags & entryflag::kElapsed);
    EXPECT_EQ(un_date_time(done.fixed.perType.task.completion).DatePart(), D(1995, 3, 10).DatePart());
    EXPECT_EQ(un_date_time(done.fixed.perType.task.completion).Minute(), 1442u);
    // Elapsed time is kept in tenths of a minute: 7:30 to 9:30 is 120 minutes, stored as 1200.
    EXPECT_EQ(int32_t(done.fixed.perType.task.elapsed), 120 * 10);
    EXPECT_EQ(done.fixed.advanceNotice, 1);
    EXPECT_EQ(un_date_time(done.fixed.alarmDateTime).Minute(), un_date_time::kNoTime);
    // Its keys moved from the open to the done indexes.
    EXPECT_TRUE(recordsIn(11).empty());
    EXPECT_TRUE(recordsIn(0).empty());
    EXPECT_EQ(recordsIn(12), std::vector<int32_t>{rec});
    EXPECT_EQ(recordsIn(17), std::vector<int32_t>{rec});
    EXPECT_TRUE(indexesAgree(db()));
    // A task already done: nothing changes.
    clock.advance(60 * 60 * 1000);
    EXPECT_EQ(finish(rec), 0);
    // The clock has moved on an hour, so a second finish that stamped the task again would make
    // the elapsed time 1800 instead of 1200. Comparing the whole fixed part catches that and other
    // changes in it.
    EXPECT_EQ(std::memcmp(&storedEntries(db()).at(rec).fixed, &done.fixed, sizeof done.fixed), 0);
}

TEST_F(Finishing, EachOccurrenceOfARecurringTaskBecomesADoneTaskAndTheLastEndsTheSeries) {
    // Mondays March 13, 20 and 27.
    const int32_t series = saveNew(eEntryTask, "weekly report", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 13);
        // Bit 1 of the weekly set is Monday, bit 0 being Sunday. The bounds take in three Mondays,
        // so the third finish is the last.
        recur(e, weekly(0x02), D(1995, 3, 13), D(1995, 3, 27));
    });
    ASSERT_GT(series, 0);
    // The first two finishes each store a done copy and move the lower bound of the series on,
    // from the 13th to the 20th and then to the 27th. The series keeps its record number and can
    // be finished again through it.
    for (int done = 1; done <= 2; ++done) {
        ASSERT_EQ(finish(series), 0) << done;
        EXPECT_EQ(count(eEntryTask, true), done);
        ASSERT_TRUE(storedEntries(db()).count(series));
        NBEntry e(&db(), entryread::kEdit, 0);
        ASSERT_EQ(e.Read(series, entryread::kEdit, eEntryNoLock, 0, 1), 0);
        EXPECT_EQ(e.GetLowerBound().DatePart(), D(1995, 3, done == 1 ? 20 : 27).DatePart());
        EXPECT_TRUE(slotsAgree(db()));
        EXPECT_TRUE(indexesAgree(db()));
        EXPECT_EQ(links(series), done);
    }
    for (const auto& [rec, e] : storedEntries(db())) {
        if (rec == series) continue;
        // The done copies: one-time tasks of their own, linked to the series.
        EXPECT_EQ(un_date_time(e.fixed.lowerBound).value, 0u);
        EXPECT_EQ(e.fixed.cycSlot, -1);
        EXPECT_EQ(e.fixed.uniqueID.firstRecNum, rec);
        EXPECT_EQ(links(rec), 1);
    }
    // The last occurrence: its done copy stays, the series goes (read again
    // under the update lock it still holds).
    ASSERT_EQ(finish(series), 0);
    // Two copies come from the loop and one from the last occurrence: the series record itself is
    // removed, not turned into a done task.
    EXPECT_EQ(count(eEntryTask, true), 3);
    EXPECT_FALSE(storedEntries(db()).count(series));
    EXPECT_EQ(db().GetCycTable()->SortCount(), 0u);
    EXPECT_TRUE(slotsAgree(db()));
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(Finishing, ARecurringFollowUpMovesOnUntilItsLastDate) {
    // Wednesdays from March 1 (before today, Friday March 10) to March 22.
    for (short type : {eEntryNote, eEntryPeople}) {
        const int32_t rec = saveNew(type, "follow up", [](NBEntry& e) {
            e.Fixed()->startDateTime = D(1995, 3, 1);
            // Bit 3 is Wednesday, which gives March 1, 8, 15 and 22. March 8 is past as well, so
            // the first finish has to skip it and not just step one week.
            recur(e, weekly(0x08), D(1995, 3, 1), D(1995, 3, 22));
        });
        ASSERT_GT(rec, 0);
        auto lower = [&] {
            NBEntry e(&db(), entryread::kEdit, 0);
            EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
            return e.GetLowerBound().DatePart();
        };
        // The occurrence lives in the recurrence table and is reached through the slot number in
        // the stored entry. That works only while the entry recurs, so this is not called after
        // the third finish.
        auto occurrence = [&] {
            const int16_t slot = storedEntries(db()).at(rec).fixed.cycSlot;
            return db().GetCycTable()->Slot(unsigned(slot))->Occurrence().DatePart();
        };
        // From the past to tomorrow (the bounds keep it as the first
        // occurrence from then on).
        ASSERT_EQ(finish(rec), 0);
        EXPECT_EQ(lower(), D(1995, 3, 15).DatePart());
        EXPECT_EQ(occurrence(), D(1995, 3, 15).DatePart());
        EXPECT_TRUE(slotsAgree(db()));
        // From a future lower bound to the next occurrence after it.
        ASSERT_EQ(finish(rec), 0);
        // The lower bound is already the 15th, ahead of today, so this step starts from the bound.
        // Counting from today again would give the 15th once more and the follow-up would stand
        // still.
        EXPECT_EQ(occurrence(), D(1995, 3, 22).DatePart());
        ASSERT_EQ(finish(rec), 0);
        // Past the last date the follow-up goes and the entry stops
        // recurring.
        const StoredEntry e = storedEntries(db()).at(rec);
        EXPECT_FALSE(EntryHasDate(e.fixed.startDateTime)) << type;
        EXPECT_EQ(un_date_time(e.fixed.lowerBound).value, 0u);
        EXPECT_TRUE(slotsAgree(db()));
        EXPECT_TRUE(indexesAgree(db()));
        EXPECT_EQ(finish(rec), 0);
    }
    EXPECT_EQ(db().GetCycTable()->SortCount(), 0u);
}

TEST_F(Finishing, AOneTimeFollowUpIsCleared) {
    struct {
        short type;
        int index; // the follow-up index
    } cases[] = {{eEntryNote, 6}, {eEntryPeople, 9}};
    for (const auto& c : cases) {
        const int32_t rec = saveNew(c.type, "call back", [](NBEntry& e) {
            e.Fixed()->startDateTime = D(1995, 4, 2, 0);
            e.Fixed()->advanceNotice = uint16_t((2 << 2) | 1);
        });
        ASSERT_GT(rec, 0);
        ASSERT_EQ(recordsIn(c.index), std::vector<int32_t>{rec}) << c.type;
        EXPECT_EQ(finish(rec), 0);
        const StoredEntry e = storedEntries(db()).at(rec);
        EXPECT_FALSE(EntryHasDate(e.fixed.startDateTime));
        // Clearing leaves the month in place, so whether there is a follow-up must be asked with
        // EntryHasDate and not read from single parts of the date.
        EXPECT_EQ(un_date_time(e.fixed.startDateTime).Month(), 4u);
        EXPECT_EQ(e.fixed.advanceNotice, 1);
        EXPECT_TRUE(recordsIn(c.index).empty());
        EXPECT_TRUE(indexesAgree(db()));
    }
}

TEST_F(Finishing, ExpensesCloseAndCallsAndAppointmentsHaveNothingToFinish) {
    const int32_t expense = saveNew(eEntryExpense, "taxi", [](NBEntry& e) {
        e.Fixed()->perType.expense.amount = 1250;
    });
    const int32_t call = saveNew(eEntryPhoneCall, "called");
    const int32_t meeting = saveNew(eEntrySchedule, "meeting", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 14, 600);
    });
    ASSERT_GT(expense, 0);
    ASSERT_GT(call, 0);
    ASSERT_GT(meeting, 0);
    const auto before = storedEntries(db());
    EXPECT_EQ(finish(expense), 0);
    EXPECT_EQ(storedEntries(db()).at(expense).fixed.perType.expense.done, 1);
    EXPECT_EQ(finish(call), 0);
    // Unlike the phone call, which returns 0, the appointment answers -1, so a caller can tell the
    // two apart although neither record changes.
    EXPECT_EQ(finish(meeting), -1);
    const auto after = storedEntries(db());
    for (int32_t rec : {call, meeting})
        EXPECT_EQ(std::memcmp(&after.at(rec).fixed, &before.at(rec).fixed, sizeof(stEntryFixedInfo)), 0) << rec;
    EXPECT_TRUE(indexesAgree(db()));
}

// ---- received messages and meetings ----

class Answering : public Finishing {
protected:
    // An entry that Bruno saves, filled by fill.
    int32_t fromBruno(short type, const std::string& text, const std::function<void(NBEntry&)>& fill) {
        return saveAs("Bruno", type, text, fill);
    }
    // Carla answers: FinishEMail's result, the result record's words.
    CVError answer(int32_t rec, short result, short choice, int16_t* words = nullptr) {
        // The listener plays Carla and hands these two values over when FinishEMail asks, so they
        // must be set before the call. In these tests a choice of 0 declines or discards and 1
        // accepts or keeps, while a result of 3 cancels even with a choice of 1.
        desk.listener.finishResult = result;
        desk.listener.finishAnswer = choice;
        NBEntry e(&db(), entryread::kEdit, 1);
        EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        const CVError r = e.FinishEMail(words);
        EXPECT_LT(db().GetEntryRecMgr().HowLockedRec(rec), 2);
        return r;
    }
};

TEST_F(Answering, AMeetingDeclinedOrAccepted) {
    const int32_t declined = fromBruno(eEntrySchedule, "budget", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 14, 600);
        e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
        WcSetBit(e.Display()->bits.who.sNames, kBruno, false);
        WcSetBit(e.Display()->bits.who.sNames, kCarla, true);
    });
    ASSERT_GT(declined, 0);
    int16_t words[6] = {};
    ASSERT_EQ(answer(declined, 1, 0, words), 0);
    ASSERT_EQ(desk.listener.finishAsked.size(), 1u);
    EXPECT_EQ(desk.listener.finishAsked[0], (std::pair<short, short>{1, eEntrySchedule})); // as an attendee
    EXPECT_EQ(words[5], 1);
    EXPECT_EQ(words[4], 1);
    StoredEntry e = storedEntries(db()).at(declined);
    EXPECT_TRUE(WcBit(e.display.bits.declined, kCarla));
    EXPECT_FALSE(WcBit(e.display.bits.who.sNames, kCarla));
    // Bruno was taken off the attendees in the setup. He is put back because Carla's refusal left
    // no one there.
    EXPECT_TRUE(WcBit(e.display.bits.who.sNames, kBruno)) << "who bits are never left empty";
    EXPECT_TRUE(WcBit(e.display.bits.readBits, kCarla));
    EXPECT_FALSE(WcBit(e.display.bits.holding, kCarla));
    // Read already: nothing is asked again.
    ASSERT_EQ(answer(declined, 1, 1), 0);
    EXPECT_EQ(desk.listener.finishAsked.size(), 1u);

    const int32_t accepted = fromBruno(eEntrySchedule, "review", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 15, 600);
        // Carla is only on the mail list here and not an attendee, so the listener is asked with 2
        // instead of the 1 of the first meeting.
        WcSetBit(e.Display()->bits.mailTo, kCarla, true);
    });
    // Cancelled: nothing changes.
    const auto before = storedEntries(db()).at(accepted);
    ASSERT_EQ(answer(accepted, 3, 1), 0);
    EXPECT_EQ(std::memcmp(&storedEntries(db()).at(accepted).display, &before.display, sizeof before.display), 0);
    // The cancelled answer left the meeting unread, so the question is still open and this answer
    // takes effect.
    ASSERT_EQ(answer(accepted, 0, 1), 0);
    EXPECT_EQ(desk.listener.finishAsked.back(), (std::pair<short, short>{2, eEntrySchedule}));
    e = storedEntries(db()).at(accepted);
    EXPECT_TRUE(WcBit(e.display.bits.who.sNames, kCarla));
    EXPECT_TRUE(WcBit(e.display.bits.readBits, kCarla));
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(Answering, AMessageDiscardedByItsLastHolderGoes) {
    const int32_t rec = fromBruno(eEntryMessage, "lunch?", [](NBEntry& e) {
        EntrySetText(e.Display()->perType.message.subject, "Lunch");
        WcSetBit(e.Display()->bits.mailTo, kCarla, true);
        WcSetBit(e.Display()->bits.mailTo, kDora, true);
    });
    ASSERT_GT(rec, 0);
    ASSERT_TRUE(WcBit(storedEntries(db()).at(rec).display.bits.holding, kCarla));
    // Finishing a message answers it; Carla keeps it and asks for a task.
    desk.listener.finishSpawn = 1;
    {
        desk.listener.finishResult = 0;
        desk.listener.finishAnswer = 1;
        NBEntry e(&db(), entryread::kEdit, 1);
        ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        // Finish is called directly, where answer() would call FinishEMail. For a received message
        // it leads to the same question, as finishAsked shows below.
        EXPECT_EQ(e.Finish(nullptr), 0);
    }
    // Turned off again, or the discard further down would ask for another task as well.
    desk.listener.finishSpawn = 0;
    EXPECT_EQ(desk.listener.finishAsked.back(), (std::pair<short, short>{0, eEntryMessage}));
    EXPECT_EQ(count(eEntryTask, false), 1);
    StoredEntry e = storedEntries(db()).at(rec);
    EXPECT_TRUE(WcBit(e.display.bits.readBits, kCarla));
    EXPECT_TRUE(WcBit(e.display.bits.holding, kCarla));
    EXPECT_TRUE(indexesAgree(db()));

    // Only Carla holds it still (Bruno and Dora let theirs go).
    {
        NBEntry w(&db(), entryread::kEdit, 0);
        ASSERT_EQ(w.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        WcSetBit(w.Display()->bits.holding, kBruno, false);
        WcSetBit(w.Display()->bits.holding, kDora, false);
        // The read bit has to be cleared too, since an entry already read asks nothing and the
        // discard below would have no effect.
        WcSetBit(w.Display()->bits.readBits, kCarla, false);
        ASSERT_EQ(w.Write(eEntryReadFlags(entryread::kFixed | entryread::kDisplay)), 0);
    }
    ASSERT_EQ(answer(rec, 0, 0), 0);
    EXPECT_FALSE(storedEntries(db()).count(rec));
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(Answering, TheOwnerIsNotAsked) {
    const int32_t rec = saveNew(eEntryMessage, "note to self", [](NBEntry& e) {
        WcSetBit(e.Display()->bits.mailTo, kBruno, true);
    });
    // The prepared answer would discard the message, so its survival shows that the answer was not
    // used: the owner is not asked about her own entry.
    ASSERT_EQ(answer(rec, 0, 0), 0);
    EXPECT_TRUE(desk.listener.finishAsked.empty());
    EXPECT_TRUE(storedEntries(db()).count(rec));
}

TEST_F(Answering, AReplyGoesToTheOwnerUnderItsSubject) {
    const short shared = sharedCategory("Budget");
    // The second case shows that a subject with the prefix does not get it twice, the third that a
    // meeting, having no subject, lends the first line of its text.
    struct {
        short type;
        const char* subject; // a message's subject, else the text
        const char* reply;
    } cases[] = {
        {eEntryMessage, "Lunch", "Response To: Lunch"},
        {eEntryMessage, "Response To: Lunch", "Response To: Lunch"},
        {eEntrySchedule, "Agenda\nand more", "Response To: Agenda"},
    };
    for (const auto& c : cases) {
        const int32_t rec = fromBruno(c.type, c.type == eEntryMessage ? "the text" : c.subject, [&](NBEntry& e) {
            if (c.type == eEntryMessage) EntrySetText(e.Display()->perType.message.subject, c.subject);
            if (c.type == eEntrySchedule) e.Fixed()->startDateTime = D(1995, 3, 14, 600);
            e.Fixed()->access = uint16_t(e.Fixed()->access | entryaccess::kEveryoneReads);
            WcSetBit(e.Display()->bits.mailTo, kCarla, true);
            WcSetBit(e.Display()->bits.cat.sNames, unsigned(shared), true);
            WcSetBit(e.Display()->bits.cat.pNames, 3, true);
        });
        for (short withText : {0, 1}) {
            NBEntry e(&db(), entryread::kEdit, 0);
            ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
            // Copied before SetupReply, which replaces the text in the same entry.
            const std::string old = e.Text();
            ASSERT_EQ(e.SetupReply(withText), 0);
            const stEntryFixedInfo& f = *e.Fixed();
            const stEntryDisplayInfo& d = *e.Display();
            EXPECT_EQ(f.type, eEntryMessage);
            EXPECT_EQ(e.RecNum(), 0);
            EXPECT_STREQ(d.perType.message.subject, c.reply);
            const std::string want = withText ? "\n\n" + std::string(20, '-') + "\n\n" + old : "";
            EXPECT_EQ(std::string(e.Text()), want);
            // The length counts the terminator: for 'the text' below the dashes it is 2 + 20 + 2 +
            // 8 + 1 = 33, and for an empty reply 1.
            EXPECT_EQ(f.textLength, want.size() + 1);
            EXPECT_TRUE(WcBit(d.bits.mailTo, kBruno));
            EXPECT_TRUE(WcBit(d.bits.readers, kBruno));
            EXPECT_TRUE(f.access & entryaccess::kReadersRestricted);
            EXPECT_FALSE(f.access & entryaccess::kModifiersRestricted);
            EXPECT_TRUE(WcBit(d.bits.cat.sNames, unsigned(shared)));
            EXPECT_FALSE(WcBit(d.bits.cat.pNames, 3));
            EXPECT_EQ(un_date_time(f.lowerBound).value, CVDate::BegOfTime.value);
            EXPECT_EQ(un_date_time(f.upperBound).value, CVDate::EndOfTime.value);
        }
    }
}

} // namespace
