// Saving an entry: the keys each type gets and loses as it changes, the
// recurring slot, alarms, the refusals that touch nothing, and the result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "db/scheduling/alrmfile.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

class Saving : public SaveFixture {};

// The records of index n, in key order.
std::vector<int32_t> recordsIn(NBDatabase& db, int n) {
    std::vector<int32_t> out;
    for (const auto& item : indexItems(db, n)) out.push_back(item.second);
    return out;
}

TEST_F(Saving, ANewNoteGetsItsKeysAndPosition) {
    const int32_t undated = saveNew(eEntryNote, "no follow-up");
    const int32_t dated = saveNew(eEntryNote, "follow up", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 2, 0);
    });
    ASSERT_GT(undated, 0);
    ASSERT_GT(dated, 0);
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_EQ(recordsIn(db(), 5).size(), 2u);
    EXPECT_EQ(recordsIn(db(), 6), std::vector<int32_t>{dated});
    EXPECT_EQ(recordsIn(db(), 2), std::vector<int32_t>{dated});
    EXPECT_EQ(recordsIn(db(), 13), std::vector<int32_t>{dated});
    // The position is placed before the key is built; its flag bit says
    // whether the note has a date.
    const auto entries = storedEntries(db());
    EXPECT_EQ(entries.at(undated).fixed.perType.note.position[7] & 1, 0);
    EXPECT_EQ(entries.at(dated).fixed.perType.note.position[7] & 1, 1);
    EXPECT_EQ(entries.at(dated).fixed.uniqueID.firstRecNum, dated);
}

TEST_F(Saving, AnUnchangedTaskRefilesOnlyItsLastModifiedKey) {
    const int32_t rec = saveNew(eEntryTask, "call the bank");
    ASSERT_GT(rec, 0);
    std::map<int, Items> before;
    for (int n : kIndexes) before[n] = indexItems(db(), n);
    clock.advance(60 * 1000);
    ASSERT_EQ(change(rec, [](NBEntry&) {}), 0);
    for (int n : kIndexes) {
        if (n == NBLastModIndex::kNumber) continue;
        EXPECT_EQ(indexItems(db(), n), before[n]) << n;
    }
    EXPECT_NE(indexItems(db(), 3), before[3]);
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_EQ(storedEntries(db()).at(rec).text, "call the bank");
}

TEST_F(Saving, EveryTypeMovesItsKeysWithItsFields) {
    const un_date_time day = un_date_time::Make(1995, 4, 2, 600);
    std::vector<int32_t> recs;
    for (short type : {0, 1, 3, 4, 5, 6, 7}) {
        const int32_t rec = saveNew(type, "first", [&](NBEntry& e) {
            e.Fixed()->startDateTime = day;
            if (type == eEntryPeople) EntrySetText(e.Display()->perType.people.lastName, "Adams");
        });
        ASSERT_GT(rec, 0) << type;
        recs.push_back(rec);
    }
    ASSERT_TRUE(indexesAgree(db()));
    // Dates, names, priorities, done flags, notices, and the type itself.
    for (int32_t rec : recs) {
        ASSERT_EQ(change(rec, [](NBEntry& e) {
                      stEntryFixedInfo& f = *e.Fixed();
                      f.startDateTime = un_date_time::Make(1995, 5, 9, 720);
                      f.advanceNotice = uint16_t((3 << 2) | 0);
                      if (f.type == eEntryTask) f.perType.task.priority = 7;
                      if (f.type == eEntryPeople) EntrySetText(e.Display()->perType.people.lastName, "Baker");
                  }),
                  0);
        ASSERT_TRUE(indexesAgree(db())) << rec;
    }
    ASSERT_EQ(change(recs[1], [](NBEntry& e) {
                  e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kDone);
                  e.Fixed()->perType.task.completion = un_date_time::Make(1995, 5, 10, 0);
              }),
              0);
    EXPECT_TRUE(indexesAgree(db()));
    // A type that cannot hold what the record holds is refused.
    const std::string before = logicalContent(db());
    EXPECT_EQ(change(recs[3], [](NBEntry& e) { e.ResetType(eEntryTask); }), cverr::kIllegalArgument);
    EXPECT_TRUE(sameContent(logicalContent(db()), before));
    ASSERT_EQ(change(recs[3], [](NBEntry& e) {
                  e.ResetType(eEntryTask);
                  std::memset(e.Fixed()->perType.bytes, 0, sizeof e.Fixed()->perType.bytes);
                  e.Fixed()->perType.task.priority = 255;
              }),
              0);
    ASSERT_EQ(change(recs[0], [](NBEntry& e) {
                  e.ResetType(eEntryPhoneCall);
                  std::memset(e.Fixed()->perType.bytes, 0, sizeof e.Fixed()->perType.bytes);
              }),
              0);
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(Saving, OnlyTheAdvanceNoticeChangedKeepsIndex13Right) {
    // A phone call, a message and an expense are never filed by their
    // notice, whichever branch the change takes.
    for (short type : {5, 6, 7, 0}) {
        const int32_t rec = saveNew(type, "notice", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 2, 600);
        });
        ASSERT_GT(rec, 0);
        ASSERT_EQ(change(rec, [](NBEntry& e) { e.Fixed()->advanceNotice = uint16_t(2 << 2); }), 0);
        EXPECT_TRUE(indexesAgree(db())) << type;
        ASSERT_EQ(change(rec, [](NBEntry& e) { e.Fixed()->advanceNotice = 0; }), 0);
        EXPECT_TRUE(indexesAgree(db())) << type;
    }
}

TEST_F(Saving, ARecurringEntryHasNoOccurrenceKeysButASlot) {
    // Mondays from March 13 to December 25.
    const un_date_time from = un_date_time::Make(1995, 3, 13, 0), to = un_date_time::Make(1995, 12, 25, 0);
    std::vector<int32_t> recs;
    for (short type : {0, 1, 3, 4}) {
        recs.push_back(saveNew(type, "every week", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 13, 540);
            recur(e, weekly(0x02), from, to);
        }));
        ASSERT_GT(recs.back(), 0) << type;
    }
    for (int n : {0, 2, 4, 6, 9, 11, 13}) EXPECT_TRUE(recordsIn(db(), n).empty()) << n;
    EXPECT_EQ(recordsIn(db(), 5).size(), 1u);
    EXPECT_EQ(recordsIn(db(), 7).size(), 1u);
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_TRUE(slotsAgree(db()));
    // The bounds went to the bounds index.
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.Read(recs[0], entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_EQ(e.GetLowerBound().DatePart(), from.DatePart());
    EXPECT_EQ(e.GetUpperBound().DatePart(), to.DatePart());
}

TEST_F(Saving, BecomingRecurringAndBackMovesKeysAndSlot) {
    const int32_t rec = saveNew(eEntrySchedule, "meeting", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
    });
    ASSERT_EQ(recordsIn(db(), 2), std::vector<int32_t>{rec});
    ASSERT_EQ(change(rec, [](NBEntry& e) {
                  recur(e, weekly(0x04), un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 6, 30, 0));
              }),
              0);
    EXPECT_TRUE(recordsIn(db(), 2).empty());
    EXPECT_TRUE(recordsIn(db(), 4).empty());
    EXPECT_TRUE(slotsAgree(db()));
    // A new rule gets a slot of its own; the old one goes.
    ASSERT_EQ(change(rec, [](NBEntry& e) { e.Fixed()->cycRule = weekly(0x08); }), 0);
    EXPECT_TRUE(slotsAgree(db()));
    EXPECT_EQ(db().GetCycTable()->SortCount(), 1u);
    // Single again: the slot goes, the keys come back.
    ASSERT_EQ(change(rec, [](NBEntry& e) {
                  e.Fixed()->lowerBound = un_date_time(0);
                  e.Fixed()->upperBound = un_date_time(0);
              }),
              0);
    EXPECT_EQ(db().GetCycTable()->SortCount(), 0u);
    EXPECT_TRUE(slotsAgree(db()));
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_EQ(recordsIn(db(), 4), std::vector<int32_t>{rec});
}

// The start of a recurring entry is its current occurrence, which every read
// fills in from its slot (the entry's own start minute kept); the series is
// its rule and bounds. A new slot holds the time of its save (the clock's
// today, a Friday before the series), so the first change of the entry
// (read, new text, save) stores that date as its start, with the minute;
// its rule, bounds and occurrences stay, and the changed slot holds the
// series' first occurrence on or after it, which the next read gives and
// the next change stores.
TEST_F(Saving, AChangedSeriesStoresTheOccurrenceItsReadGaveAndKeepsItsBounds) {
    const un_date_time first = un_date_time::Make(1995, 3, 14, 600), last = un_date_time::Make(1995, 6, 27, 600);
    const int32_t rec = saveNew(eEntrySchedule, "weekly review", [&](NBEntry& e) {
        e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
        e.Fixed()->startDateTime = first;
        recur(e, weekly(0x04), first, last);
    });
    ASSERT_GT(rec, 0);
    const stEntryFixedInfo saved = storedEntries(db()).at(rec).fixed;
    NBCycTable& table = *db().GetCycTable();
    const uint16_t slot = uint16_t(saved.cycSlot);
    auto occurrence = [&] {
        EXPECT_EQ(table.Read(eLockNone, 1), 0);
        return table.Slot(slot)->Occurrence();
    };
    auto readStart = [&] {
        NBEntry e(&db(), entryread::kEdit, 0);
        EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
        return un_date_time(e.Fixed()->startDateTime);
    };
    const un_date_time today = un_date_time::Make(1995, 3, 10, 600);
    EXPECT_EQ(occurrence().value, today.value);
    EXPECT_EQ(readStart().value, today.value);
    const un_date_time weeks[] = {first, un_date_time::Make(1995, 3, 21, 600), un_date_time::Make(1995, 5, 30, 600), last};
    const eCalWeekStart ws = desk.listener.GetWeekStart();
    for (const un_date_time& stored : {today, first}) {
        SCOPED_TRACE(stored.value);
        ASSERT_EQ(change(rec, [](NBEntry& e) { setText(e, "weekly review, with an agenda"); }), 0);
        const stEntryFixedInfo f = storedEntries(db()).at(rec).fixed;
        // What the read gave, with the entry's own minute.
        EXPECT_EQ(un_date_time(f.startDateTime).value, stored.value);
        EXPECT_EQ(f.cycSlot, saved.cycSlot);
        EXPECT_EQ(f.cycRule.word0, saved.cycRule.word0);
        EXPECT_EQ(f.cycRule.word1, saved.cycRule.word1);
        EXPECT_EQ(un_date_time(f.lowerBound).DatePart(), first.DatePart());
        EXPECT_EQ(un_date_time(f.upperBound).DatePart(), last.DatePart());
        un_date_time lower, upper;
        ASSERT_EQ(table.GetSlotBounds(saved.cycSlot, &lower, &upper), 0);
        EXPECT_EQ(lower.DatePart(), first.DatePart());
        EXPECT_EQ(upper.DatePart(), last.DatePart());
        for (un_date_time w : weeks) EXPECT_NE(table.IsValidOccurrenceDate(slot, &w, ws, 101), 0) << w.value;
        un_date_time friday = today;
        EXPECT_EQ(table.IsValidOccurrenceDate(slot, &friday, ws, 101), 0);
        // The changed slot: the first occurrence on or after the one it held.
        EXPECT_EQ(occurrence().value, first.value);
        EXPECT_EQ(readStart().value, first.value);
    }
    EXPECT_TRUE(slotsAgree(db()));
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(Saving, AHoleSurvivesASaveThatKeepsTheRule) {
    const int32_t rec = saveNew(eEntrySchedule, "weekly", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
        recur(e, weekly(0x04), un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 6, 30, 0));
    });
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    const un_date_time hole = un_date_time::Make(1995, 3, 21, 600);
    ASSERT_EQ(e.CreateHoleForCycEntry(&hole), 0);
    const std::string before = logicalContent(db());
    ASSERT_EQ(change(rec, [](NBEntry& x) { setText(x, "weekly, with an agenda"); }), 0);
    NBCycTable& t = *db().GetCycTable();
    short count = 0;
    auto bounds = t.GetBndsForXport(storedEntries(db()).at(rec).fixed.cycSlot, &count);
    EXPECT_EQ(count, 4); // the bounds and one hole
    EXPECT_NE(logicalContent(db()), before);
}

TEST_F(Saving, AScheduleEntryWithoutADateFailsAndLeavesNothing) {
    const std::string before = logicalContent(db());
    CVError err = 0;
    const int32_t rec = saveNew(eEntrySchedule, "when?", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time(un_date_time::kNoTime);
    }, &err);
    EXPECT_EQ(rec, 0);
    EXPECT_EQ(err, -1);
    // The failure is shown, then the text is offered to be kept.
    bool shown = false;
    for (const auto& alert : sink.alerts) shown = shown || alert.text.find("Saving the entry") != std::string::npos;
    EXPECT_TRUE(shown);
    EXPECT_EQ(logicalContent(db()), before);
    EXPECT_EQ(db().GetEntryRecMgr().FixedFile().Header().liveRecs, 0);
}

TEST_F(Saving, TypesThatCannotBeStoredAreRefusedFirst) {
    const int32_t rec = saveNew(eEntryTask, "stored");
    const std::string before = logicalContent(db());
    for (short type : {short(2), short(8), short(9), short(-1)}) {
        NBEntry e(&db(), entryread::kEdit, 1);
        ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        e.CopyIntoPrevious();
        e.Fixed()->type = type;
        e.CheckForChanges();
        CVError err = 0;
        EXPECT_EQ(e.SaveEntry(&err, 0, eLockNone), 0);
        EXPECT_EQ(err, cverr::kIllegalArgument);
        // The record's lock is given back.
        EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
        EXPECT_EQ(saveNew(type, "new", {}, &err), 0);
        EXPECT_EQ(err, cverr::kIllegalArgument);
    }
    EXPECT_EQ(logicalContent(db()), before);
}

// A series whose bound is no date, or whose rule is of no kind a slot
// holds, would be stored, and then every read would take it for damaged (a
// read checks both against its slot).
TEST_F(Saving, ASeriesAReadWouldRefuseIsRefused) {
    const std::string before = logicalContent(db());
    un_date_time noDate;
    noDate.value = 0xFF4949A0u;
    st_cyc_time kind31 = weekly(0x04);
    kind31.word0 = uint16_t(kind31.word0 | 0xF800u);
    const un_date_time from = un_date_time::Make(1995, 3, 14, 0), to = un_date_time::Make(1995, 6, 30, 0);
    const struct {
        const char* what;
        st_cyc_time rule;
        un_date_time lower, upper;
    } cases[] = {
        {"upper bound no date", weekly(0x04), from, noDate},
        {"lower bound no date", weekly(0x04), noDate, to},
        {"rule of kind 31", kind31, from, to},
    };
    for (const auto& c : cases) {
        CVError err = 0;
        EXPECT_EQ(saveNew(eEntrySchedule, "weekly", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
            recur(e, c.rule, c.lower, c.upper);
        }, &err), 0) << c.what;
        EXPECT_NE(err, 0) << c.what;
    }
    EXPECT_EQ(logicalContent(db()), before);
}

TEST_F(Saving, TheLockProbeRefusesAndNothingIsWritten) {
    const int32_t rec = saveNew(eEntryNote, "short of locks");
    const std::string before = logicalContent(db());
    // The probe's lock is refused; the user cancels the question.
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    e.CopyIntoPrevious();
    setText(e, "changed");
    e.CheckForChanges();
    kernel::InjectFault(kernel::FaultOp::Lock, ENOLCK, 1);
    CVError err = 0;
    EXPECT_EQ(e.SaveEntry(&err, 0, eLockNone), 0);
    kernel::ClearFaults();
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(sameContent(logicalContent(db()), before));
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
}

TEST_F(Saving, AnExistingEntryWithoutAPreviousCopyIsComparedWithItsStoredVersion) {
    const int32_t rec = saveNew(eEntryTask, "task", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 2, 0);
    });
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 9, 0);
    CVError err = -5;
    EXPECT_EQ(e.SaveEntry(&err, 0, eLockNone), rec);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_EQ(db().GetEntryRecMgr().FixedFile().Header().liveRecs, 1);
}

TEST_F(Saving, AlarmsFollowTheDateAndAreClearedWithIt) {
    CVAlarmFile file(db().GetFileSpec());
    auto hasAlarm = [&](int32_t rec) {
        stAlarmFileEntry a;
        return file.FetchAlarm(kCarla, rec, &a) == 0;
    };
    auto withAlarm = [](un_date_time start, unsigned minute) {
        return [=](NBEntry& e) {
            e.Fixed()->startDateTime = start;
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
            e.Fixed()->alarmDateTime = un_date_time(start.DatePart() | minute);
            WcSetBit(e.Display()->bits.who.sNames, kCarla, true);
        };
    };
    // Today 9:30: an alarm at 9:00 has passed, one tomorrow has not.
    const int32_t past = saveNew(eEntrySchedule, "past", withAlarm(un_date_time::Make(1995, 3, 10, 600), 540));
    const int32_t later = saveNew(eEntrySchedule, "later", withAlarm(un_date_time::Make(1995, 3, 11, 600), 540));
    EXPECT_FALSE(hasAlarm(past));
    EXPECT_TRUE(hasAlarm(later));
    ASSERT_EQ(change(later, [](NBEntry& e) {
                  un_date_time a = e.Fixed()->alarmDateTime;
                  a.SetMinute(un_date_time::kNoTime);
                  e.Fixed()->alarmDateTime = a;
              }),
              0);
    EXPECT_FALSE(hasAlarm(later));
}

TEST_F(Saving, TheResultAndTheListener) {
    desk.listener.networkActive = 1;
    const int written = desk.listener.entriesWritten;
    CVError err = -5;
    const int32_t rec = saveNew(eEntryNote, "heard", {}, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(desk.listener.entriesWritten, written + 1);
    ASSERT_FALSE(desk.listener.sent.empty());
    EXPECT_EQ(desk.listener.sent.back().kind, eNetEntrySaved);
    EXPECT_EQ(desk.listener.sent.back().entry, rec);
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
    // keepLock keeps the update lock.
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    e.CopyIntoPrevious();
    e.CheckForChanges();
    EXPECT_EQ(e.SaveEntry(&err, 0, eLockUpdate), rec);
    EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 2);
    e.Unlock(eLockUpdate);
}

} // namespace

namespace {

using namespace savetest;

// The path of every handle committed, in order.
void noteCommit(kernel::FaultOp op, int handle, void* context) {
    if (op != kernel::FaultOp::Commit) return;
    char path[512];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(handle)).c_str(), path, sizeof path - 1);
    static_cast<std::vector<std::string>*>(context)->push_back(n > 0 ? std::string(path, size_t(n)) : "?");
}

std::map<std::string, std::string> filesIn(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        const auto b = entrytest::fileBytes(f.path().string());
        out[std::filesystem::canonical(f.path()).string()] = std::string(b.begin(), b.end());
    }
    return out;
}

class SaveDurability : public SaveFixture {};

// A heap that only the operation's frees changed (the blocks of a deleted
// entry, the old blocks of a changed one) is not committed for them: they
// go to the disk with the next commit a write of that heap owes.
TEST_F(SaveDurability, EveryFileASaveChangedIsCommittedOnce) {
    const int32_t rec = saveNew(eEntryTask, "first", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0);
    });
    std::set<std::string> riding;
    for (int round = 0; round < 4; ++round) {
        const auto before = filesIn(dir.path());
        std::vector<std::string> commits;
        kernel::ObserveCalls(noteCommit, &commits);
        CVError rc = 0;
        if (round == 0) {
            saveNew(eEntryPeople, "new", [](NBEntry& e) { EntrySetText(e.Display()->perType.people.lastName, "Adams"); },
                    &rc);
        } else if (round == 1) {
            rc = change(rec, [](NBEntry& e) {
                setText(e, "second");
                e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 21, 0);
            });
        } else if (round == 2) {
            rc = remove(rec);
        } else {
            // A new task writes every heap: what was left riding goes with it.
            saveNew(eEntryTask, "last", [](NBEntry& e) { e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 22, 0); },
                    &rc);
        }
        kernel::ObserveCalls(nullptr, nullptr);
        ASSERT_EQ(rc, 0);
        SCOPED_TRACE("round " + std::to_string(round));
        std::map<std::string, int> count;
        for (const auto& c : commits) ++count[c];
        for (const auto& [path, bytes] : filesIn(dir.path())) {
            const auto it = before.find(path);
            if (it != before.end() && it->second == bytes) continue;
            const auto seen = count.find(path);
            const std::string ext = std::filesystem::path(path).extension().string();
            const bool heap = ext == ".gvl" || ext == ".bvl" || ext == ".pvl" || ext == ".evl" || ext == ".ewl";
            if (seen == count.end() && heap) {
                riding.insert(path);
                continue;
            }
            EXPECT_TRUE(seen != count.end() && seen->second == 1) << path << " changed";
            riding.erase(path);
        }
        for (const auto& [path, n] : count) EXPECT_EQ(n, 1) << path;
    }
    // Nothing is left waiting but the last save's own frees.
    for (const auto& path : riding) ADD_FAILURE() << path << " still waits for a commit";
}

// The journal goes to the disk in one round with the heap files (whose new
// blocks nothing on the disk names yet), and still before any record file.
// Its commit refused there fails the save with 108 and no record file is
// committed after it; the next change goes through.
TEST_F(SaveDurability, AJournalCommitRefusedBesideTheHeapsStopsTheRecordFiles) {
    const int32_t rec = saveNew(eEntryTask, "first", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0);
    });
    auto ext = [](const std::string& path) { return std::filesystem::path(path).extension().string(); };
    auto isHeap = [&](const std::string& path) {
        const std::string x = ext(path);
        return x == ".evl" || x == ".ewl" || x == ".bvl" || x == ".gvl" || x == ".pvl";
    };
    auto isRecords = [&](const std::string& path) {
        const std::string x = ext(path);
        return x == ".efl" || x == ".gfl" || x == ".bfl" || x == ".pfl";
    };
    auto changeObserved = [&](const std::string& text, int day, std::vector<std::string>* commits) {
        kernel::ObserveCalls(noteCommit, commits);
        const CVError rc = change(rec, [&](NBEntry& e) {
            setText(e, text);
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, day, 0);
        });
        kernel::ObserveCalls(nullptr, nullptr);
        return rc;
    };
    // Where the journal's commit stands among a change's commits: right
    // before the heap files', the record files after them.
    std::vector<std::string> commits;
    ASSERT_EQ(changeObserved("second", 21, &commits), 0);
    size_t journal = commits.size();
    for (size_t i = 0; i + 1 < commits.size(); ++i)
        if (ext(commits[i]) == ".jnl" && isHeap(commits[i + 1])) journal = i;
    ASSERT_LT(journal, commits.size()) << "no journal commit beside the heap files";
    size_t firstRecords = commits.size();
    for (size_t i = 0; i < commits.size(); ++i)
        if (isRecords(commits[i])) firstRecords = std::min(firstRecords, i);
    EXPECT_GT(firstRecords, journal);

    // The same change again, its journal commit refused.
    commits.clear();
    kernel::InjectFault(kernel::FaultOp::Commit, EIO, 1, int(journal));
    EXPECT_EQ(changeObserved("third", 22, &commits), cverr::kWriteError);
    kernel::ClearFaults();
    ASSERT_GT(commits.size(), journal);
    EXPECT_EQ(ext(commits[journal]), ".jnl");
    for (size_t i = journal; i < commits.size(); ++i) EXPECT_FALSE(isRecords(commits[i])) << commits[i];

    commits.clear();
    ASSERT_EQ(changeObserved("fourth", 23, &commits), 0);
    EXPECT_TRUE(indexesAgree(db()));
}

} // namespace

namespace {

// The messages index holds a message while somebody holds it, filed by its
// creation date: a new date moves the key, the last holder gone takes it out.
// A save keeps the record locks it lets go until its end (so that taking
// one again costs no system call), and lets every one go there: after it,
// no file of the database keeps a range, and another workstation takes the
// entry's lock at once.
TEST_F(SaveDurability, ASaveLetsGoAtItsEndEveryLockItKept) {
    const int32_t rec = saveNew(eEntryTask, "first", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0);
    });
    NBDatabase& d = db();
    const CVFile* files[] = {&d.GetRecordMgr().SlotFile(),      &d.GetRecordMgr().BodyFile(),
                             &d.GetEntryRecMgr().FixedFile(),   &d.GetEntryRecMgr().PartsFile(),
                             &d.GetEntryRecMgr().WordsFile(),   &d.GetBitStrRecMgr().FixedFile(),
                             &d.GetBitStrRecMgr().HeapFile(),   &d.GetPageMapRecMgr().FixedFile(),
                             &d.GetPageMapRecMgr().HeapFile()};
    struct Seen {
        int unlocks = 0;
        int commits = 0;
    } seen;
    kernel::ObserveCalls(
        [](kernel::FaultOp op, int, void* context) {
            auto* s = static_cast<Seen*>(context);
            if (op == kernel::FaultOp::Commit) ++s->commits;
            if (op == kernel::FaultOp::Unlock) ++s->unlocks;
        },
        &seen);
    for (int day = 21; day < 24; ++day)
        ASSERT_EQ(change(rec, [&](NBEntry& e) {
                      setText(e, "changed " + std::to_string(day));
                      e.Fixed()->startDateTime = un_date_time::Make(1995, 3, day, 0);
                  }),
                  0);
    kernel::ObserveCalls(nullptr, nullptr);
    for (const CVFile* f : files) EXPECT_TRUE(f->KeptRanges().empty()) << f->Name();
    EXPECT_GT(seen.unlocks, 0);
    EXPECT_GT(seen.commits, 0);
    // Another workstation takes the whole of the entry's lock window.
    const std::string entries = d.GetEntryRecMgr().FixedFile().Name();
    cvtest::Workstation other([&](cvtest::Workstation&) {
        CVFile f;
        if (f.OpenFile(entries.c_str(), CVFile::kShareDenyNone)) return 1;
        const int64_t window = NBFixedLenFileMgr::LockWindow(rec);
        if (f.LockBytes(0, window, 768)) return 2;
        return f.LockBytes(1, window, 768) ? 3 : 0;
    });
    EXPECT_EQ(other.join(), 0);
}

TEST_F(Saving, TheMessagesIndexFollowsTheHoldersAndTheDate) {
    const int32_t rec = saveNew(eEntryMessage, "the minutes", [](NBEntry& e) {
        EntrySetText(e.Display()->perType.message.subject, "minutes");
        WcSetBit(e.Display()->bits.mailTo, kBruno, true);
    });
    ASSERT_GT(rec, 0);
    auto held = [&] {
        for (const auto& item : indexItems(db(), NBMessagesIndex::kNumber))
            if (item.second == rec) return true;
        return false;
    };
    EXPECT_TRUE(held());
    const Items first = indexItems(db(), NBMessagesIndex::kNumber);
    ASSERT_EQ(change(rec, [](NBEntry& e) { e.Fixed()->createdDateTime = un_date_time::Make(1995, 3, 1, 480); }), 0);
    EXPECT_TRUE(held());
    EXPECT_NE(indexItems(db(), NBMessagesIndex::kNumber), first);
    EXPECT_TRUE(indexesAgree(db()));
    ASSERT_EQ(change(rec, [](NBEntry& e) {
                  std::memset(e.Display()->bits.holding, 0, sizeof e.Display()->bits.holding);
              }),
              0);
    EXPECT_FALSE(held());
    EXPECT_TRUE(indexesAgree(db()));
}

} // namespace
