// A save that fails at any one of its writes leaves the database as it was:
// each write of the save fails in turn (the platform's fault seam), on a
// fresh copy of the same files, and the database's logical content is
// compared with the content before the save, or, when the fault came after
// the record was written and the save went through, with the content of the
// save that met no fault. The entry object is handed back as it came, and
// the user, who asks to keep the text, finds it in the file he named.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "db/entries/salvage.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"

namespace {

using namespace savetest;
namespace fs = std::filesystem;

// Answers Yes when asked to keep the text of a failed save; any other
// question the cautious way.
class KeepsText : public kernel::AlertSink {
public:
    KeepsText() : previous_(&kernel::GetAlertSink()) { kernel::SetAlertSink(this); }
    ~KeepsText() override { kernel::SetAlertSink(previous_); }
    int Show(const std::string& text, const std::string* caption, unsigned style) override {
        (void)caption;
        if (text == salvage::kQuestion) {
            ++asked;
            return kernel::kIdYes;
        }
        return kernel::CautiousAnswer(style);
    }
    int asked = 0;

private:
    kernel::AlertSink* previous_;
};

// The text of the entry the last save() handed in, and whether it failed.
std::string g_text;
bool g_failed = false;

class SaveFaults : public SaveFixture {
protected:
    using Op = std::function<CVError(NBDatabase&)>;
    struct Outcome {
        CVError rc = 0;
        std::string before, after;
        long writes = 0;
        // The file the user kept the text in, and whether he was asked.
        std::string kept;
        int asked = 0;
        bool faultUnused = false; // the op made fewer calls than the fault waited for
        int setsLocked = 0;       // set records still locked after the op
        bool setsAgree = false;   // the sets agree with the stored entries after it
    };

    void snapshot() {
        for (const auto& f : fs::directory_iterator(dir.path())) fs::copy_file(f.path(), snap.file(f.path().filename()));
    }

    // The operation on a fresh copy of the snapshot, with the write `fault`
    // (counted from 0; -1: none) failing with EIO.
    Outcome run(const Op& op, long fault) {
        cvtest::TempDir work;
        for (const auto& f : fs::directory_iterator(snap.path()))
            fs::copy_file(f.path(), work.file(f.path().filename()));
        Workstation other;
        Outcome o;
        if (other.Open(work.file("org"), "Carla")) {
            ADD_FAILURE() << "the copy does not open";
            return o;
        }
        o.before = logicalContent(other.db());
        const std::string keep = work.file("kept.txt");
        other.desk.listener.onSalvageFileSpec = [keep](CVFileSpec* spec) {
            spec->SetFullPath(keep.c_str());
            return short(0);
        };
        KeepsText user;
        g_failed = false;
        const long start = kernel::WritesMade();
        if (fault >= 0) kernel::InjectFault(faultOp, faultOp == kernel::FaultOp::Lock ? EAGAIN : EIO, faultCount, int(fault));
        // The save's first lock calls probe the record file's lock bytes,
        // in one call or byte by byte as the file's reader byte falls: one
        // reader byte for every run, so that each run's nth call is the
        // same call.
        other.db().GetRecordMgr().SlotFile().SetReaderSlot(300);
        o.rc = op(other.db());
        // Unused: still armed after the operation, however many of its
        // calls it had still to let pass (the number of calls a save makes
        // may differ from run to run, with the minute its keys fall in).
        for (long left = fault; left >= 0 && !o.faultUnused; --left) o.faultUnused = kernel::TakeFault(faultOp) != 0;
        kernel::ClearFaults();
        NBBitStrRecMgr& sets = other.db().GetBitStrRecMgr();
        sets.FixedFile().readHeader();
        for (int32_t r = 1; r <= sets.FixedFile().Header().Total(); ++r)
            if (sets.HowLockedRec(r)) ++o.setsLocked;
        o.setsAgree = setsAgree(other.db());
        o.writes = kernel::WritesMade() - start;
        o.asked = user.asked;
        if (g_failed) {
            const auto bytes = entrytest::fileBytes(keep);
            o.kept.assign(bytes.begin(), bytes.end());
        }
        o.after = logicalContent(other.db());
        return o;
    }

    // Every write of op fails once in turn.
    void everyWrite(const Op& op) {
        const Outcome clean = run(op, -1);
        ASSERT_EQ(clean.rc, 0);
        ASSERT_NE(clean.after, clean.before);
        ASSERT_GT(clean.writes, 0);
        int failed = 0;
        for (long k = 0; k < clean.writes; ++k) {
            const Outcome o = run(op, k);
            SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(clean.writes));
            if (o.rc != 0) {
                ++failed;
                EXPECT_TRUE(sameContent(o.after, o.before)) << "failed with " << o.rc;
                if (g_failed) {
                    EXPECT_EQ(o.asked, 1);
                    EXPECT_NE(o.kept.find(g_text), std::string::npos) << "kept: " << o.kept;
                }
            } else {
                EXPECT_TRUE(sameContent(o.after, clean.after)) << "saved";
            }
            if (HasFailure()) return;
        }
        // The record is written late: most faults come before it.
        EXPECT_GT(failed, 0);
    }

    // Saves the entry (read for update when rec is not 0, else new) after
    // edit; the image must come back as it went in when the save fails.
    static CVError save(NBDatabase& db, int32_t rec, short type, const std::function<void(NBEntry&)>& edit) {
        NBEntry e(&db, entryread::kEdit, 1);
        if (rec) {
            if (CVError rc = e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1)) return rc;
            e.CopyIntoPrevious();
        } else {
            e.InitializeForAdd(type, 0);
        }
        edit(e);
        e.CheckForChanges();
        g_text = e.Text() ? e.Text() : "";
        const stEntryFixedInfo fixed = *e.Fixed();
        const stEntryDisplayInfo display = *e.Display();
        CVError rc = 0;
        const int32_t got = e.SaveEntry(&rc, 0, eLockNone);
        if (got == 0) {
            g_failed = true;
            EXPECT_EQ(std::memcmp(fixed.Bytes(), e.Fixed()->Bytes(), sizeof fixed), 0);
            EXPECT_EQ(std::memcmp(display.Bytes(), e.Display()->Bytes(), sizeof display), 0);
            EXPECT_EQ(e.RecNum(), rec);
            EXPECT_EQ(db.GetEntryRecMgr().HowLockedRec(rec ? rec : 1), 0);
            return rc ? rc : -99;
        }
        return rc;
    }

    static void withAlarm(NBEntry& e, un_date_time start) {
        e.Fixed()->startDateTime = start;
        e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
        e.Fixed()->alarmDateTime = un_date_time(start.DatePart() | (start.Minute() - 15));
        WcSetBit(e.Display()->bits.who.sNames, kCarla, true);
        WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
    }

    // A database with a few entries of several kinds: a person, a note, a
    // task, a meeting every Tuesday with an alarm and an exception date.
    void SetUp() override {
        SaveFixture::SetUp();
        if (HasFatalFailure()) return;
        person = saveNew(eEntryPeople, "an old friend", [](NBEntry& e) {
            EntrySetText(e.Display()->perType.people.lastName, "Adams");
            EntrySetText(e.Display()->perType.people.company, "Acme");
        });
        note = saveNew(eEntryNote, "a note");
        task = saveNew(eEntryTask, "a task to do", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0);
        });
        meeting = saveNew(eEntrySchedule, "the weekly meeting", [](NBEntry& e) {
            withAlarm(e, un_date_time::Make(1995, 3, 14, 600));
            recur(e, weekly(0x04), un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 9, 26, 0));
        });
        ASSERT_GT(person, 0);
        ASSERT_GT(meeting, 0);
        NBEntry e(&db(), entryread::kEdit, 1);
        ASSERT_EQ(e.Read(meeting, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        const un_date_time hole = un_date_time::Make(1995, 3, 28, 600);
        ASSERT_EQ(e.CreateHoleForCycEntry(&hole), 0);
        ASSERT_TRUE(indexesAgree(db()));
        snapshot();
    }

    cvtest::TempDir snap;
    int32_t person = 0, note = 0, task = 0, meeting = 0;
    kernel::FaultOp faultOp = kernel::FaultOp::Write; // what run's fault refuses
    int faultCount = 1;
};

// A new task joining several sets (its type's, two who names', everybody's,
// the member's saved sets): its sets are read and decided first, each kept
// under its lock, then noted and written. Each lock call of its save refused
// in turn, once (the save waits and goes on) and three times running (the
// save gives up with 203): a save that fails leaves the database as it was,
// one that goes through changed it; the sets agree with the entries and
// none is left locked either way.
TEST_F(SaveFaults, ANewTaskWithEachLockCallRefusedInTurn) {
    faultOp = kernel::FaultOp::Lock;
    const Op op = [](NBDatabase& db) {
        return save(db, 0, eEntryTask, [](NBEntry& e) {
            setText(e, "call the printer");
            e.Fixed()->access = static_cast<uint16_t>(e.Fixed()->access | entryaccess::kEveryoneReads);
            WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
            WcSetBit(e.Display()->bits.who.sNames, kDora, true);
        });
    };
    const Outcome clean = run(op, -1);
    ASSERT_EQ(clean.rc, 0);
    EXPECT_EQ(clean.setsLocked, 0);
    // (calls: the lock calls of the save, found as the first refusal that
    // comes after its last: the first one it no longer reaches.)
    long calls = -1;
    int failed = 0;
    for (int count : {1, 3}) {
        faultCount = count;
        for (long k = 0; k < (calls < 0 ? 400 : calls); ++k) {
            const Outcome o = run(op, k);
            SCOPED_TRACE("lock call " + std::to_string(k) + " refused " + std::to_string(count) + " times");
            if (count == 1 && o.faultUnused) {
                calls = k;
                break;
            }
            EXPECT_EQ(o.setsLocked, 0);
            EXPECT_TRUE(o.setsAgree);
            if (o.rc != 0) {
                ++failed;
                EXPECT_TRUE(sameContent(o.after, o.before)) << "failed with " << o.rc;
            } else {
                EXPECT_FALSE(sameContent(o.after, o.before)) << "saved";
            }
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(calls, 10);
    EXPECT_GT(failed, 0);
}

TEST_F(SaveFaults, ANewRecurringMeetingWithAnAlarm) {
    everyWrite([](NBDatabase& db) {
        return save(db, 0, eEntrySchedule, [](NBEntry& e) {
            setText(e, "planning, every Thursday");
            withAlarm(e, un_date_time::Make(1995, 3, 16, 540));
            recur(e, weekly(0x10), un_date_time::Make(1995, 3, 16, 0), un_date_time::Make(1995, 6, 29, 0));
        });
    });
}

TEST_F(SaveFaults, ANewPersonWithPhones) {
    everyWrite([](NBDatabase& db) {
        return save(db, 0, eEntryPeople, [](NBEntry& e) {
            setText(e, "met at the fair");
            EntrySetText(e.Display()->perType.people.lastName, "Baker");
            std::strcpy(reinterpret_cast<char*>(e.Display()->perType.people.phones[0]), "3035551212");
            e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 1, 0);
        });
    });
}

TEST_F(SaveFaults, AChangedTaskMovesEveryKey) {
    const int32_t rec = task;
    everyWrite([rec](NBDatabase& db) {
        return save(db, rec, 0, [](NBEntry& e) {
            setText(e, "a task done differently");
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 22, 0);
            e.Fixed()->perType.task.priority = 3;
            e.Fixed()->advanceNotice = uint16_t(1 << 2);
        });
    });
}

TEST_F(SaveFaults, ARecurringMeetingWithNewAttendeesAndText) {
    const int32_t rec = meeting;
    everyWrite([rec](NBDatabase& db) {
        return save(db, rec, 0, [](NBEntry& e) {
            setText(e, "the weekly meeting, now with Dora");
            WcSetBit(e.Display()->bits.who.sNames, kDora, true);
            e.Fixed()->alarmDateTime = un_date_time(un_date_time(e.Fixed()->alarmDateTime).DatePart() | 570);
        });
    });
}

TEST_F(SaveFaults, ARecurringMeetingWithANewRule) {
    const int32_t rec = meeting;
    everyWrite([rec](NBDatabase& db) {
        return save(db, rec, 0, [](NBEntry& e) { e.Fixed()->cycRule = weekly(0x08); });
    });
}

TEST_F(SaveFaults, AMeetingThatStopsRecurring) {
    const int32_t rec = meeting;
    everyWrite([rec](NBDatabase& db) {
        return save(db, rec, 0, [](NBEntry& e) {
            e.Fixed()->lowerBound = un_date_time(0);
            e.Fixed()->upperBound = un_date_time(0);
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 21, 600);
        });
    });
}

} // namespace
