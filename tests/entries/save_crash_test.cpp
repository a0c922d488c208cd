// A workstation dies in the middle of a save: a child is killed right after
// each write of the save in turn, then another workstation opens the files
// and finds every store sound, every entry whole (its integrity check
// passes), the saved entry as it was or as the save left it, the other
// entries as they were, and every index and the recurring-entry table
// readable.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"
#include "tests/storage/crash_support.h"

namespace {

using namespace savetest;
namespace fs = std::filesystem;

class SaveCrash : public SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        if (HasFatalFailure()) return;
        note = saveNew(eEntryNote, "stays as it is");
        meeting = saveNew(eEntrySchedule, "weekly meeting", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
            e.Fixed()->alarmDateTime = un_date_time::Make(1995, 3, 14, 590);
            WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
            recur(e, weekly(0x04), un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 6, 27, 0));
        });
        ASSERT_GT(meeting, 0);
        addEntries();
        if (HasFatalFailure()) return;
        keepStart();
    }
    // More entries of a test's own, saved before the start is kept.
    virtual void addEntries() {}

    // Closes the database and keeps its files as the start of every run.
    void keepStart() {
        db().Close();
        std::vector<std::string> paths;
        for (const auto& f : fs::directory_iterator(dir.path())) paths.push_back(f.path().string());
        start = std::make_unique<crashtest::Template>(paths);
    }

    // A save of the stored entry rec after change (false: no save, 1).
    static std::function<CVError(NBDatabase&)> saveChanged(int32_t rec, std::function<bool(NBEntry&)> change) {
        return [rec, change](NBDatabase& db) {
            NBEntry e(&db, entryread::kEdit, 1);
            if (e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1)) return CVError(1);
            e.CopyIntoPrevious();
            if (!change(e)) return CVError(1);
            e.CheckForChanges();
            CVError rc = 0;
            e.SaveEntry(&rc, 0, eLockNone);
            return rc;
        };
    }

    // Kills a workstation after each write of work in turn; check looks at
    // what the next workstation finds.
    void crashAtEveryWrite(const std::function<CVError(NBDatabase&)>& work,
                           const std::function<void(NBDatabase&, bool done)>& check) {
        const std::string where = base;
        const int points = crashtest::atEveryWrite(
            *start,
            [&]() -> int {
                Workstation w;
                if (w.Open(where, "Carla")) return 1;
                return work(w.db()) == 0 ? 0 : 2;
            },
            [&](int k, bool done) {
                SCOPED_TRACE("killed after write " + std::to_string(k));
                const std::pair<const char*, unsigned> records[] = {
                    {"gfl", NBRecordMgr::kSlotLen}, {"efl", NBEntryRecMgr::kRecLen}, {"bfl", stBitStrRec::kSize}};
                for (const auto& [ext, length] : records) {
                    std::map<int32_t, crashtest::Bytes> live;
                    EXPECT_TRUE(crashtest::readRecords(storagetest::fileBytes(base + "." + ext), length, &live)) << ext;
                }
                for (const char* heap : {"gvl", "evl", "ewl", "bvl", "pvl"}) {
                    crashtest::Heap h;
                    EXPECT_TRUE(crashtest::readHeap(storagetest::fileBytes(base + "." + heap), &h)) << heap;
                }
                Workstation w;
                ASSERT_EQ(w.Open(where, "Carla"), 0);
                for (int n : kIndexes) indexItems(w.db(), n);
                ASSERT_EQ(w.db().GetCycTable()->Read(eLockNone, 1), 0);
                NBEntry other(&w.db(), entryread::kEdit, 0);
                ASSERT_EQ(other.Read(note, entryread::kEdit, eEntryNoLock, 0, 1), 0);
                EXPECT_EQ(std::string(other.Info()->FullText()->text), "stays as it is");
                check(w.db(), done);
            });
        EXPECT_GT(points, 5);
    }

    std::unique_ptr<crashtest::Template> start;
    int32_t note = 0, meeting = 0;
};

TEST_F(SaveCrash, AChangedMeetingReadsOldOrNew) {
    const int32_t rec = meeting;
    crashAtEveryWrite(
        [rec](NBDatabase& db) {
            NBEntry e(&db, entryread::kEdit, 1);
            if (e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1)) return CVError(1);
            e.CopyIntoPrevious();
            setText(e, "weekly meeting, with Dora");
            WcSetBit(e.Display()->bits.who.sNames, kDora, true);
            e.CheckForChanges();
            CVError rc = 0;
            e.SaveEntry(&rc, 0, eLockNone);
            return rc;
        },
        [rec](NBDatabase& db, bool done) {
            NBEntry e(&db, entryread::kEdit, 0);
            ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
            const std::string text = e.Info()->FullText()->text;
            EXPECT_TRUE(text == "weekly meeting" || text == "weekly meeting, with Dora") << text;
            if (done) {
                EXPECT_EQ(text, "weekly meeting, with Dora");
            }
        });
}

// The text changed: the last-modified key goes out and in again in one
// index, its pages written key by key and its header once. Killed at any
// write, the next workstation finds every index agreeing with the stored
// entries.
TEST_F(SaveCrash, AChangedTextLeavesTheIndexesAgreeingWithTheEntries) {
    crashAtEveryWrite(saveChanged(meeting,
                                  [](NBEntry& e) {
                                      setText(e, "weekly meeting, room 4");
                                      return true;
                                  }),
                      [](NBDatabase& db, bool) { EXPECT_TRUE(indexesAgree(db)); });
}

// With a person of two phone numbers.
class SaveCrashPerson : public SaveCrash {
protected:
    void addEntries() override {
        baker = saveNew(eEntryPeople, "met at the fair", [](NBEntry& e) {
            EntrySetText(e.Display()->perType.people.lastName, "Baker");
            std::strcpy(reinterpret_cast<char*>(e.Display()->perType.people.phones[0]), "3035551212");
            std::strcpy(reinterpret_cast<char*>(e.Display()->perType.people.phones[1]), "3035551313");
        });
        ASSERT_GT(baker, 0);
    }
    int32_t baker = 0;
};

// Two phone numbers out of the phone index and two in (each group with its
// header written once).
TEST_F(SaveCrashPerson, TwoNewPhonesLeaveTheIndexesAgreeing) {
    crashAtEveryWrite(saveChanged(baker,
                                  [](NBEntry& e) {
                                      stEntryDisplayInfo* d = e.Display();
                                      if (!d) return false;
                                      std::memcpy(d->perType.people.phones[0], "3035552121", 11);
                                      std::memcpy(d->perType.people.phones[1], "3035553131", 11);
                                      return true;
                                  }),
                      [](NBDatabase& db, bool) { EXPECT_TRUE(indexesAgree(db)); });
}

// With a dated task.
class SaveCrashTask : public SaveCrash {
protected:
    void addEntries() override {
        task = saveNew(eEntryTask, "a task to do",
                       [](NBEntry& e) { e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0); });
        ASSERT_GT(task, 0);
    }
    int32_t task = 0;
};

// The task moved and done later: the stale keys of the last-modified, date
// and open-task indexes (3, 2, 13, 11, 0) go out where the new ones go in,
// one index at a time; then finished, out of 11 and 0 into 12 and 17.
TEST_F(SaveCrashTask, AMovedTaskLeavesTheIndexesAgreeing) {
    crashAtEveryWrite(saveChanged(task,
                                  [](NBEntry& e) {
                                      e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 22, 0);
                                      e.Fixed()->perType.task.priority = 3;
                                      return true;
                                  }),
                      [](NBDatabase& db, bool) { EXPECT_TRUE(indexesAgree(db)); });
}

// Deleted, with a twin saved before it in the same minute (the same
// last-modified and date keys: its items there have tie-breakers of their
// own): its keys are noted ahead by their keys alone, and the items the
// indexes hold after them. Killed at any write, the next workstation finds
// every index agreeing with the stored entries, the task whole or gone.
class SaveCrashTwinTasks : public SaveCrashTask {
protected:
    void addEntries() override {
        ASSERT_GT(saveNew(eEntryTask, "a task to do",
                          [](NBEntry& e) { e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0); }),
                  0);
        SaveCrashTask::addEntries();
    }
};

TEST_F(SaveCrashTwinTasks, ADeletedTaskWithATwinLeavesTheIndexesAgreeing) {
    const int32_t rec = task;
    crashAtEveryWrite(
        [rec](NBDatabase& db) { return removeEntry(db, rec, wholeRequest()); },
        [rec](NBDatabase& db, bool done) {
            EXPECT_TRUE(indexesAgree(db));
            NBEntry e(&db, entryread::kEdit, 0);
            const CVError read = e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1);
            if (read == 0) {
                EXPECT_EQ(std::string(e.Info()->FullText()->text), "a task to do");
            }
            if (done) {
                EXPECT_NE(read, 0);
            }
        });
}

TEST_F(SaveCrashTask, AFinishedTaskLeavesTheIndexesAgreeing) {
    crashAtEveryWrite(saveChanged(task,
                                  [](NBEntry& e) {
                                      e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kDone);
                                      e.Fixed()->perType.task.completion = un_date_time::Make(1995, 3, 10, 0);
                                      return true;
                                  }),
                      [](NBDatabase& db, bool) { EXPECT_TRUE(indexesAgree(db)); });
}

// With a single appointment.
class SaveCrashAppointment : public SaveCrash {
protected:
    void addEntries() override {
        visit = saveNew(eEntrySchedule, "the dentist", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 3, 540);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
        });
        ASSERT_GT(visit, 0);
    }
    int32_t visit = 0;
};

// Moved to another day and hour: each of its indexes with a key that moves
// (3, 2, 13, 4) notes the stale item and the new key together, ahead of
// both changes. Killed at any write, the next workstation finds every index
// agreeing with the stored entries.
TEST_F(SaveCrashAppointment, AMovedAppointmentsKeysNotedAheadLeaveTheIndexesAgreeing) {
    crashAtEveryWrite(saveChanged(visit,
                                  [](NBEntry& e) {
                                      e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 5, 600);
                                      setText(e, "the dentist, moved");
                                      return true;
                                  }),
                      [this](NBDatabase& db, bool done) {
                          EXPECT_TRUE(indexesAgree(db));
                          NBEntry e(&db, entryread::kEdit, 0);
                          ASSERT_EQ(e.Read(visit, entryread::kEdit, eEntryNoLock, 0, 1), 0);
                          const std::string text = e.Info()->FullText()->text;
                          EXPECT_TRUE(text == "the dentist" || text == "the dentist, moved") << text;
                          if (done) {
                              EXPECT_EQ(text, "the dentist, moved");
                          }
                      });
}

// A new dated task: its six keys noted ahead in one write with its record's
// allocation, before the first index changes.
TEST_F(SaveCrash, ANewTasksKeysNotedAheadLeaveTheIndexesAgreeing) {
    crashAtEveryWrite(
        [](NBDatabase& db) {
            NBEntry e(&db, entryread::kEdit, 1);
            e.InitializeForAdd(eEntryTask, 0);
            setText(e, "a new task");
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0);
            e.CheckForChanges();
            CVError rc = 0;
            e.SaveEntry(&rc, 0, eLockNone);
            return rc;
        },
        [](NBDatabase& db, bool) { EXPECT_TRUE(indexesAgree(db)); });
}

TEST_F(SaveCrash, ANewPersonIsThereWholeOrNotAtAll) {
    crashAtEveryWrite(
        [](NBDatabase& db) {
            NBEntry e(&db, entryread::kEdit, 1);
            e.InitializeForAdd(eEntryPeople, 0);
            setText(e, "met at the fair");
            EntrySetText(e.Display()->perType.people.lastName, "Baker");
            std::strcpy(reinterpret_cast<char*>(e.Display()->perType.people.phones[0]), "3035551212");
            e.CheckForChanges();
            CVError rc = 0;
            e.SaveEntry(&rc, 0, eLockNone);
            return rc;
        },
        [this](NBDatabase& db, bool done) {
            int found = 0;
            for (const auto& [rec, e] : storedEntries(db)) {
                if (rec == note || rec == meeting) continue;
                // A record allocated but never written holds zeros; one
                // written is the whole new person.
                NBEntry x(&db, entryread::kEdit, 0);
                if (x.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1) != 0) continue;
                EXPECT_EQ(std::string(x.Info()->FullText()->text), "met at the fair");
                ++found;
            }
            EXPECT_LE(found, 1);
            if (done) {
                EXPECT_EQ(found, 1);
            }
        });
}

// A new entry joining many sets at once (its type's, its who names', its
// category's, everybody's): their changes are noted in the journal together
// before the first set's write, then the sets are written one by one. Killed
// after any write, the next workstation finds every set agreeing with the
// stored entries: the new one in all of its sets or in none.
class SaveCrashSets : public SaveCrash {
protected:
    void addEntries() override { sales = sharedCategory("Sales"); }
    short sales = -1;
};

TEST_F(SaveCrashSets, ANewEntryIsInAllOfItsSetsOrNone) {
    ASSERT_GE(sales, 0);
    crashAtEveryWrite(
        [sales = sales](NBDatabase& db) {
            NBEntry e(&db, entryread::kEdit, 1);
            e.InitializeForAdd(eEntryTask, 0);
            setText(e, "call the printer");
            e.Fixed()->access = static_cast<uint16_t>(e.Fixed()->access | entryaccess::kEveryoneReads);
            WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
            WcSetBit(e.Display()->bits.who.sNames, kDora, true);
            WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales), true);
            e.CheckForChanges();
            CVError rc = 0;
            e.SaveEntry(&rc, 0, eLockNone);
            return rc;
        },
        [this](NBDatabase& db, bool done) {
            EXPECT_TRUE(setsAgree(db));
            int found = 0;
            for (const auto& [rec, e] : storedEntries(db))
                if (rec != note && rec != meeting && !(e.fixed.flags & entryflag::kDeleted)) ++found;
            EXPECT_LE(found, 1);
            if (done) {
                EXPECT_EQ(found, 1);
            }
        });
}

} // namespace
