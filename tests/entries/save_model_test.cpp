// A model check of saving and deleting: random new entries of every type,
// random changes of their dates, times, types, priorities, done flags,
// names, phone numbers, notices, alarms, attendees, texts and recurrence
// (with exception dates), categories, and deletes; after each step every
// index holds exactly the keys the stored entries call for, the
// recurring-entry table holds one slot for each recurring entry, the entry
// sets of who, categories, types and rights hold exactly the entries that
// name them and no set holds an entry that is gone, every entry's pending
// word list
// names the words it now holds, and what each entry was last saved as is
// what it reads back as.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

// Runs a long random sequence of creates, edits, exception dates and deletes against one database,
// checking it after each step. The test body picks the operation and keeps the record numbers of
// entries still alive. create and changeOne hand a callback to the fixture, and the random helpers
// called there edit just the in-memory image, which the fixture then saves. holeIn goes to the
// recurring-entry table for its date. The checks read the stored records back and compare what is
// derived from them, so no second copy of the entries is kept here.
class SaveModel : public RandomEntriesFixture {
protected:
    // The fixed seed makes a failing step repeatable with the same build. Adding, dropping or
    // reordering a pick changes the steps that follow it.
    SaveModel() : RandomEntriesFixture(20260101) {}

    // Words may repeat and mix upper and lower case, so the word list has to fold both: "call
    // Smith call" must come out as call and smith.
    std::string words(int n) {
        static const char* pool[] = {"budget", "Review", "lunch", "call", "Smith", "agenda", "draft", "x42",
                                     "plan", "meeting", "follow", "up", "report", "Q3", "travel", "zebra"};
        std::string t;
        for (int i = 0; i < n; ++i) t += std::string(i ? " " : "") + pool[pick(16)];
        return t;
    }
    // Days stop at 28 so that the date exists in each of the months March to June.
    un_date_time someDay() { return un_date_time::Make(1995, unsigned(3 + pick(4)), unsigned(1 + pick(28)), 0); }

    void randomDates(NBEntry& e) {
        stEntryFixedInfo& f = *e.Fixed();
        un_date_time start = someDay();
        const int type = f.type;
        // A quarter of notes, people and tasks have no date, which keeps them out of the indexes
        // that need one. Meetings and calls get a start from 480 to 930 minutes, 8:00 to 15:30.
        if ((type == eEntryNote || type == eEntryPeople || type == eEntryTask) && chance(25))
            start = un_date_time(un_date_time::kNoTime);
        else if (type == eEntrySchedule || type == eEntryPhoneCall)
            start.SetMinute(unsigned(480 + 30 * pick(16)));
        f.startDateTime = start;
        if (type == eEntrySchedule) f.perType.sched.eventLen = stEventLen::Minutes(unsigned(30 * (1 + pick(4))));
        // The count sits above the two low bits: a count of 3 with low bit 1 gives 13. The oracle
        // wants a timed meeting in index 13 only when that count is not zero.
        f.advanceNotice = chance(30) ? uint16_t((unsigned(1 + pick(5)) << 2) | unsigned(pick(2))) : 0;
        un_date_time alarm = f.alarmDateTime;
        // The alarm falls at 7:00 to 7:59 on the day of the meeting, ahead of the earliest
        // possible start at 8:00.
        if (type == eEntrySchedule && chance(40) && EntryHasDate(start))
            alarm = un_date_time(start.DatePart() | unsigned(420 + pick(60)));
        else
            alarm.SetMinute(un_date_time::kNoTime);
        f.alarmDateTime = alarm;
    }
    void randomRecurrence(NBEntry& e) {
        stEntryFixedInfo& f = *e.Fixed();
        if (f.type == eEntryMessage || f.type == eEntryPhoneCall || f.type == eEntryExpense) return;
        // The series is built from the start date, so an undated entry is left as it is.
        if (!EntryHasDate(f.startDateTime)) return;
        // A zero lower bound is what marks an entry as not recurring, so this branch also turns an
        // existing series back into a single entry.
        if (chance(70)) {
            f.lowerBound = un_date_time(0);
            f.upperBound = un_date_time(0);
            return;
        }
        const un_date_time from = f.startDateTime;
        un_date_time to = from;
        CVDate::DateFwrd(&to, 30 + pick(120), 'D');
        // The mask runs from 1 to 127, so at least one weekday is set; 5, for example, means
        // Sunday and Tuesday. The bounds carry dates without a time.
        recur(e, weekly(unsigned(1 + pick(127))), un_date_time(from.DatePart()), un_date_time(to.DatePart()));
    }
    void randomPeople(NBEntry& e) {
        // changeOne calls this for entries of any type, and the per-type part holds a person's
        // fields only for this one.
        if (e.Fixed()->type != eEntryPeople) return;
        stPeopleDisplay& p = e.Display()->perType.people;
        static const char* last[] = {"Adams", "Baker", "Clark", "Adamson", "", "Zorn"};
        const char* name = last[pick(6)];
        // An empty last name is stored as a placeholder, which checkWords must leave out of the
        // expected words.
        EntrySetText(p.lastName, *name ? name : entryform::kEmptyName);
        EntrySetText(p.company, chance(50) ? "Acme" : "");
        EntrySetText(p.addresses[0].postalCode, chance(50) ? "80302" : "");
        // Clearing all the numbers first leaves a person with one phone number at most, so an edit
        // can also take away the old key in index 16.
        for (auto& phone : p.phones) std::memset(phone, 0, 21);
        if (chance(60)) std::strcpy(reinterpret_cast<char*>(p.phones[pick(6)]), chance(50) ? "3035551212" : "2125550000");
    }
    void randomWho(NBEntry& e) {
        stEntryBits& b = e.Display()->bits;
        // Each bit is set or cleared independently, so an edit both adds the entry to sets and
        // removes it from others.
        for (short c : categories) WcSetBit(b.cat.sNames, unsigned(c), chance(40));
        e.Fixed()->access = uint16_t(chance(30) ? e.Fixed()->access | entryaccess::kEveryoneReads
                                                : e.Fixed()->access & ~entryaccess::kEveryoneReads);
        for (short u : {kCarla, kBruno, kDora}) WcSetBit(b.who.sNames, unsigned(u), chance(50));
        if (e.Fixed()->type == eEntryMessage || chance(20)) {
            for (short u : {kBruno, kDora}) WcSetBit(b.mailTo, unsigned(u), chance(60));
            // Only a member's own delete takes his copy away.
            for (short u : {kBruno, kDora, kCarla})
                if (chance(60)) WcSetBit(b.holding, unsigned(u), true);
        }
    }

    int32_t create() {
        static const short types[] = {0, 1, 3, 4, 5, 6, 7};
        const short type = types[pick(7)];
        CVError err = 0;
        const std::string text = words(1 + pick(6));
        // The dates must be filled before the recurrence, which takes its first day from the start
        // date.
        const int32_t rec = saveNew(type, text, [&](NBEntry& e) {
            randomDates(e);
            randomRecurrence(e);
            randomPeople(e);
            randomWho(e);
            if (type == eEntryTask) e.Fixed()->perType.task.priority = uint8_t(chance(50) ? pick(100) : 255);
            if (type == eEntryMessage) EntrySetText(e.Display()->perType.message.subject, words(2).c_str());
        }, &err);
        // An EXPECT is used because gtest's ASSERT macros cannot return from a function that has a
        // result. The caller keeps only positive record numbers.
        EXPECT_GT(rec, 0) << "type " << type << " error " << err;
        return rec;
    }

    void changeOne(int32_t rec) {
        // The choice is made outside the callback so that the failure message can name it. Value 8
        // edits nothing, and some cases do nothing for certain types, so saves without a change
        // are covered too.
        const int what = pick(9);
        const CVError rc = change(rec, [&](NBEntry& e) {
            stEntryFixedInfo& f = *e.Fixed();
            switch (what) {
            case 0: setText(e, words(1 + pick(8))); break;
            case 1: randomDates(e); break;
            case 2: randomRecurrence(e); break;
            case 3:
                if (f.type == eEntryTask) {
                    // The flag and the completion date change together because the oracle reads
                    // both: the flag decides indexes 0, 11, 12 and 17, the date index 13.
                    const bool done = chance(50);
                    f.flags = uint8_t(done ? f.flags | entryflag::kDone : f.flags & ~entryflag::kDone);
                    f.perType.task.completion = done ? someDay() : un_date_time(0);
                    f.perType.task.priority = uint8_t(pick(101));
                }
                break;
            case 4: randomPeople(e); break;
            case 5: randomWho(e); break;
            case 6: {
                // A change of type keeps what fits the new type.
                static const short types[] = {0, 1, 4, 6, 7};
                const short to = types[pick(5)];
                if (f.type == eEntryPeople || f.type == eEntryMessage || to == f.type) break;
                f.lowerBound = un_date_time(0);
                f.upperBound = un_date_time(0);
                e.ResetType(to);
                f.flags = uint8_t(f.flags & ~(entryflag::kDone | entryflag::kElapsed | entryflag::kUrgent));
                // The same bytes mean something else for each type, so they are wiped before the
                // new type's length or priority is written.
                std::memset(f.perType.bytes, 0, sizeof f.perType.bytes);
                if (to == eEntrySchedule) f.perType.sched.eventLen = stEventLen::Minutes(60);
                if (to == eEntryTask) f.perType.task.priority = 255;
                un_date_time start = f.startDateTime;
                if (!EntryHasDate(start)) start = someDay();
                f.startDateTime = start;
                break;
            }
            // The counts 0 to 3 are stored as 0, 4, 8 and 12; going to or from zero moves a timed
            // single meeting out of or into index 13.
            case 7: f.advanceNotice = uint16_t(unsigned(pick(4)) << 2); break;
            default: break;
            }
        });
        EXPECT_EQ(rc, 0) << "change " << what << " of " << rec;
    }

    void holeIn(int32_t rec) {
        NBEntry e(&db(), entryread::kEdit, 1);
        ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        // An entry without a slot has no series to cut, but the read took an update lock that must
        // be given back.
        if (e.Fixed()->cycSlot == -1) {
            e.Unlock(eLockUpdate);
            return;
        }
        // The series' next occurrence after its first.
        NBCycTable& t = *db().GetCycTable();
        NBCycInfo info(&t);
        ASSERT_EQ(t.GetCycInfo(&info, uint16_t(e.Fixed()->cycSlot)), 0);
        un_date_time first = e.GetLowerBound();
        // Positions on the lower bound; the Bump that follows moves on to the date to be excepted.
        info.SetDate(&first, 0, eWeekStartSunday, 101);
        info.Bump(0, eWeekStartSunday, 101);
        const un_date_time date = info.Info()->Occurrence();
        const CVError rc = e.CreateHoleForCycEntry(&date);
        EXPECT_TRUE(rc == 0 || rc == -1) << rc;
        // Unlocks only if the record still shows as locked, since the call above may have ended
        // with the lock already released.
        if (db().GetEntryRecMgr().HowLockedRec(rec) == 2) e.Unlock(eLockUpdate);
    }

    void checkWords(int32_t rec) {
        const auto entries = storedEntries(db());
        auto it = entries.find(rec);
        // An entry that is gone or has no pending list stored gives nothing to compare.
        if (it == entries.end() || !it->second.fixed.newWordsRef.Stored()) return;
        const StoredEntry& e = it->second;
        std::string all = e.text;
        const stPeopleDisplay& p = e.display.perType.people;
        if (e.fixed.type == eEntryPeople) {
            char last[41] = {}, company[61] = {};
            EntryGetText(p.lastName, last, sizeof last);
            EntryGetText(p.company, company, sizeof company);
            // The joining space keeps the last word of the text from running into the name.
            if (std::strcmp(last, entryform::kEmptyName) != 0) all += std::string(" ") + last;
            all += std::string(" ") + company;
        }
        if (e.fixed.type == eEntryMessage) {
            char subject[201] = {};
            EntryGetText(e.display.perType.message.subject, subject, sizeof subject);
            all += std::string(" ") + subject;
        }
        EXPECT_EQ(storedWords(db(), rec, entryread::kNewWords), wordsOf(all)) << rec;
    }
};

TEST_F(SaveModel, RandomSavesChangesAndDeletesKeepEveryIndexRight) {
    std::vector<int32_t> live;
    std::map<int32_t, std::string> texts;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Creating until eight entries live also keeps the list from being empty when one is
        // picked from it. After that, of ten values three create, five change, one cuts a hole and
        // one deletes.
        const int op = live.size() < 8 ? 0 : pick(10);
        int32_t touched = 0;
        if (op <= 2) {
            touched = create();
            if (touched > 0) live.push_back(touched);
        } else if (op <= 7) {
            touched = live[size_t(pick(int(live.size())))];
            changeOne(touched);
        } else if (op == 8) {
            touched = live[size_t(pick(int(live.size())))];
            holeIn(touched);
        } else {
            const size_t i = size_t(pick(int(live.size())));
            touched = live[i];
            const CVError rc = remove(touched);
            EXPECT_EQ(rc, 0);
            // A deleted entry waits for the word indexer when it has words;
            // a message stays while somebody it was sent to holds it.
            const auto entries = storedEntries(db());
            const auto it = entries.find(touched);
            // A message sent to Bruno, with Bruno and Carla holding it, stays after Carla's
            // delete: her holding bit goes and the record remains in the list for later steps.
            const bool kept = it != entries.end() && !(it->second.fixed.flags & entryflag::kDeleted);
            if (kept) {
                EXPECT_EQ(it->second.fixed.type, eEntryMessage);
                EXPECT_TRUE(inMessages(it->second.fixed, it->second.display.bits));
                EXPECT_FALSE(WcBit(it->second.display.bits.holding, kCarla));
            } else {
                live.erase(live.begin() + long(i));
                touched = 0;
            }
        }
        // The checks cover the whole database rather than the touched entry, so damage to a
        // neighbour shows at the step that caused it.
        ASSERT_TRUE(indexesAgree(db()));
        ASSERT_TRUE(slotsAgree(db()));
        ASSERT_TRUE(setsAgree(db()));
        if (touched > 0) checkWords(touched);
        // EXPECT failures do not stop the test, so this ends the run before later steps add errors
        // that merely follow from the first.
        if (HasFailure()) return;
    }
    // The file may hold more records than the list, because deleted entries can still be waiting
    // for the word indexer.
    EXPECT_EQ(db().GetEntryRecMgr().FixedFile().Header().liveRecs >= int32_t(live.size()), true);
}

} // namespace
