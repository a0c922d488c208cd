// Entry operations are all or nothing across the files: a child saves,
// changes and deletes entries of every type and is killed right after each
// write of the operation in turn (the crash seam). The next workstation to
// open the database takes back (or finishes) what the dead one left in its
// journal, and then finds the database's whole logical content (every
// index item, slot, set, alarm list and stored entry) as it was before the
// operation or as the operation leaves it when nothing stops it, never
// between; every index and record can be locked, and further saves,
// changes and deletes work.
//
// The same with the power of the machine that holds the files lost (every
// write since a file's last commit dropped) after each write, and at each
// commit. Each operation is also killed at 10 random moments (a kill point
// drawn among its writes; CV_CRASH_ROUNDS=n for n of them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "db/database/opjournal.h"
#include "db/entries/dispfail.h"
#include "db/storage/indexes.h"
#include "db/storage/pagemap.h"
#include "db/views/access.h"
#include "db/views/collector.h"
#include "platform/kernel/kfault.h"
#include "platform/kernel/kfile.h"
#include "tests/entries/save_support.h"
#include "tests/storage/crash_support.h"

namespace {

using namespace savetest;
namespace fs = std::filesystem;

using Op = std::function<CVError(NBDatabase&)>;

void textOf(NBEntry& e, const std::string& text) {
    stEntryFullTextInfo* t = e.Info()->FullText();
    std::memset(t->text, 0, sizeof t->text);
    std::memcpy(t->text, text.data(), text.size());
    e.Fixed()->textLength = uint16_t(text.size() + 1);
}

CVError saveNewIn(NBDatabase& db, short type, const std::string& text, const std::function<void(NBEntry&)>& fill,
                  int32_t* made = nullptr) {
    NBEntry e(&db, entryread::kEdit, 1);
    if (CVError rc = e.InitializeForAdd(type, 0)) return rc;
    textOf(e, text);
    if (fill) fill(e);
    e.CheckForChanges();
    CVError rc = 0;
    const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
    if (made) *made = rec;
    return rc ? rc : (rec > 0 ? 0 : CVError(-1));
}

CVError changeIn(NBDatabase& db, int32_t rec, const std::function<void(NBEntry&)>& edit) {
    return SaveFixture::changeEntry(db, rec, edit);
}

CVError removeIn(NBDatabase& db, int32_t rec) { return SaveFixture::removeEntry(db, rec); }

void person(NBEntry& e, const char* last, const char* phone) {
    EntrySetText(e.Display()->perType.people.lastName, last);
    std::strcpy(reinterpret_cast<char*>(e.Display()->perType.people.phones[0]), phone);
}

// The items of the last-modified index (date, type, tie-breaker, record)
// with each tie-breaker as its rank among the items of the same date and
// type: what orders them, where its number depends on how many inserts the
// index saw (a touch finished after a death inserts once more).
std::string ranked(const std::string& line) {
    std::istringstream in(line.substr(8));
    std::map<std::string, int> rank;
    std::string out = "index 3:";
    for (std::string item; in >> item;) {
        // Nine key bytes, then the record: "b0.b1.....b8.record".
        size_t at = 0;
        for (int dots = 0; dots < 5 && at != std::string::npos; ++dots) at = item.find('.', at + 1);
        if (at == std::string::npos) {
            out += " " + item;
            continue;
        }
        const std::string prefix = item.substr(0, at + 1);
        const size_t record = item.rfind('.');
        out += " " + prefix + "#" + std::to_string(rank[prefix]++) + item.substr(record);
    }
    return out;
}

// The logical content, but for which of several alarms that ring at the
// same minute a member's list calls its next (any of them is right), and
// for which record of the entry sets holds an entry's links (a link set is
// told by its entry (a record allocated for one by a workstation that died
// before the entry named it is space for the recovery scan, not content,
// and the operation done again takes another), and for the numbers of the
// last-modified index's tie-breakers (ranked).
std::string content(NBDatabase& db) {
    const std::string all = std::regex_replace(logicalContent(db), std::regex(" of -?[0-9]+:"), ":");
    std::istringstream in(all);
    std::vector<std::string> lines, sets;
    std::map<std::string, std::string> linkSets; // set record -> entry
    constexpr size_t kLinkAt = 2 * 84;           // linkSetRec in the fixed part's hex
    const std::regex entry("^entry ([0-9]+): ([0-9a-f]+)"), set("^set ([0-9]+):(.*)$");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.rfind("index 3:", 0) == 0) line = ranked(line);
        if (std::regex_search(line, m, entry) && size_t(m.length(2)) >= kLinkAt + 8) {
            const size_t at = size_t(m.position(2)) + kLinkAt;
            const std::string hex = line.substr(at, 8);
            const uint32_t rec = uint32_t(std::stoul(hex.substr(6, 2) + hex.substr(4, 2) + hex.substr(2, 2) + hex.substr(0, 2), nullptr, 16));
            if (rec != 0 && rec != 0xFFFFFFFFu) {
                linkSets[std::to_string(rec)] = m.str(1);
                // An entry that names a link set with no links has none, as
                // one that names no set (a link taken back after the death
                // of the workstation that made the set).
                NBEntrySet links(&db.GetBitStrRecMgr());
                const bool none = links.ReadAll(int32_t(rec), 0) == 0 && links.Type() == eBitStrEntryLinks &&
                                  links.GetNext(1) == -1;
                line.replace(at, 8, none ? "00000000" : "links...");
            }
        }
        lines.push_back(line);
    }
    // The link sets no entry names.
    std::set<std::string> orphans;
    NBBitStrRecMgr& store = db.GetBitStrRecMgr();
    store.FixedFile().readHeader();
    for (int32_t r = 1; r <= store.FixedFile().Header().Total(); ++r) {
        NBEntrySet links(&store);
        if (links.ReadAll(r, 0) == 0 && links.Type() == eBitStrEntryLinks && !linkSets.count(std::to_string(r)))
            orphans.insert(std::to_string(r));
    }
    std::string out;
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, set)) {
            if (orphans.count(m.str(1))) continue;
            auto named = linkSets.find(m.str(1));
            sets.push_back(named == linkSets.end() ? line : "set of the links of entry " + named->second + ":" + m.str(2));
            continue;
        }
        out += line + "\n";
    }
    std::sort(sets.begin(), sets.end());
    for (const std::string& line : sets) out += line + "\n";
    // The members with new mail.
    unsigned char mail[128] = {};
    unsigned short got = 0;
    if (db.GetRecordMgr().ReadRec(22, mail, 0, 0, eLockNone, &got, sizeof mail) == 0)
        out += "new mail: " + hexOf(mail, got) + "\n";
    return out;
}

// The extension of the file behind a handle ("jnl", "gfl"...).
std::string extOf(int handle) {
    char path[512];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(handle)).c_str(), path, sizeof path - 1);
    return n > 3 ? std::string(path + n - 3, path + n) : std::string();
}

// The journal's next commit refused by the disk (EIO), once; then the
// files committed, in order, are noted.
struct JournalCommitRefused {
    bool armed = true;
    std::vector<std::string> commits;
    static void observe(kernel::FaultOp op, int handle, void* context) {
        if (op != kernel::FaultOp::Commit) return;
        auto* self = static_cast<JournalCommitRefused*>(context);
        const std::string ext = extOf(handle);
        if (self->armed && ext == "jnl") {
            self->armed = false;
            kernel::InjectFault(kernel::FaultOp::Commit, EIO);
            return;
        }
        if (!self->armed) self->commits.push_back(ext);
    }
    JournalCommitRefused() { kernel::ObserveCalls(observe, this); }
    ~JournalCommitRefused() { kernel::ObserveCalls(nullptr, nullptr); }
};

// On a memory file system where there is one: a thousand deaths and their
// commits.
class MemoryFirst {
    dbtest::MemoryTempDir memory_;
};

class JournalCrash : private MemoryFirst, public SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        if (HasFatalFailure()) return;
        sales = sharedCategory("Sales");
        auto withAlarm = [this](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
            e.Fixed()->alarmDateTime = un_date_time::Make(1995, 3, 14, 590);
            WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
            WcSetBit(e.Display()->bits.cat.sNames, unsigned(sales), true);
        };
        meeting = saveNew(eEntrySchedule, "weekly meeting", [&](NBEntry& e) {
            withAlarm(e);
            recur(e, weekly(0x04), un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 6, 27, 0));
        });
        single = saveNew(eEntrySchedule, "dentist", withAlarm);
        baker = saveNew(eEntryPeople, "met at the fair", [](NBEntry& e) { person(e, "Baker", "3035551212"); });
        note = saveNew(eEntryNote, "a note to keep");
        task = saveNew(eEntryTask, "file the report", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 20, 0);
        });
        ASSERT_GT(meeting, 0);
        ASSERT_GT(single, 0);
        ASSERT_GT(baker, 0);
        ASSERT_GT(note, 0);
        ASSERT_GT(task, 0);
        // For the operations that are not saves alone: a weekly task, a
        // note with a follow-up date, a second note to move.
        weeklyTask = saveNew(eEntryTask, "weekly report", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 13, un_date_time::kNoTime);
            recur(e, weekly(0x02), un_date_time::Make(1995, 3, 13, 0), un_date_time::Make(1995, 6, 26, 0));
        });
        followUp = saveNew(eEntryNote, "call back", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 24, 0);
        });
        note2 = saveNew(eEntryNote, "a note to move");
        // A weekly task with one occurrence left.
        lastTask = saveNew(eEntryTask, "last report", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 13, un_date_time::kNoTime);
            recur(e, weekly(0x02), un_date_time::Make(1995, 3, 13, 0), un_date_time::Make(1995, 3, 13, 0));
        });
        ASSERT_GT(lastTask, 0);
        // The note and the task are linked: their deletes take the link out
        // of the other side.
        ASSERT_EQ(NBEntry::LinkEntries(&db(), note, task, eLink), 0);
        ASSERT_GT(weeklyTask, 0);
        ASSERT_GT(followUp, 0);
        ASSERT_GT(note2, 0);
        db().Close();
        std::vector<std::string> paths;
        for (const auto& f : fs::directory_iterator(dir.path())) paths.push_back(f.path().string());
        start = std::make_unique<crashtest::Template>(paths);
    }

    // The content a workstation opening the files now finds.
    std::string contentNow() {
        Workstation w;
        EXPECT_EQ(w.Open(base, "Carla"), 0);
        return content(w.db());
    }

    // A child that opens the database and runs body: its status (1: the
    // database did not open, -1: killed).
    int inChild(const std::function<int(NBDatabase&)>& body) {
        cvtest::Workstation child([&](cvtest::Workstation&) {
            Workstation w;
            if (w.Open(base, "Carla")) return 1;
            return body(w.db());
        });
        return child.join();
    }

    // How the child is stopped at point k: killed after its kth write, or
    // the power lost after its kth write or at its kth commit.
    enum class Stop { kKill, kLossAtWrite, kLossAtCommit };
    static void arm(Stop stop, long k) {
        switch (stop) {
        case Stop::kKill: kernel::KillAfterWrites(k); break;
        case Stop::kLossAtWrite: kernel::PowerLossAfterWrites(k); break;
        case Stop::kLossAtCommit: kernel::PowerLossAtCommit(k); break;
        }
    }

    // Stops a child doing op at each point in turn (and, for kills, at
    // CV_CRASH_ROUNDS random moments); the next workstation finds the
    // content before or after the operation.
    // also: checks of the next workstation's of its own, after each stop.
    void stopEverywhere(const Op& op, Stop stop = Stop::kKill, long stride = 1,
                        const std::function<void(NBDatabase&)>& also = {}) {
        start->restore();
        const std::string before = contentNow();
        start->restore();
        ASSERT_EQ(inChild([&](NBDatabase& db) { return op(db) ? 2 : 0; }), 0) << "the operation failed";
        const std::string after = contentNow();
        ASSERT_NE(before, after);
        auto check = [&](long k) {
            SCOPED_TRACE("stopped at " + std::to_string(k));
            Workstation w;
            const CVError opened = w.Open(base, "Carla");
            EXPECT_EQ(opened, 0) << "the database does not open";
            if (opened) {
                ++damaged;
                return;
            }
            const std::string now = content(w.db());
            const bool whole = now == before || now == after;
            EXPECT_TRUE(whole) << "neither before nor after";
            if (!whole) {
                EXPECT_TRUE(indexesAgree(w.db()));
                EXPECT_TRUE(slotsAgree(w.db()));
                EXPECT_TRUE(setsAgree(w.db()));
                EXPECT_TRUE(sameContent(now, before));
                EXPECT_TRUE(sameContent(now, after));
                ++damaged;
            }
            stillWorks(w.db());
            if (also) also(w.db());
            ++(stop == Stop::kKill ? kills : losses);
        };
        auto once = [&](long k) {
            start->restore();
            cvtest::Workstation child([&](cvtest::Workstation&) {
                arm(stop, k);
                Workstation w;
                if (w.Open(base, "Carla")) return 1;
                return op(w.db()) == 0 ? 0 : 2;
            });
            const int status = child.join();
            if (status != -1) {
                EXPECT_EQ(status, 0) << "the operation failed when it was to be stopped at " << k;
                return false;
            }
            check(k);
            return true;
        };
        long points = 0;
        for (long k = 1; k < 5000 && !HasFatalFailure(); k += stride) {
            if (!once(k)) break;
            points = k;
        }
        EXPECT_GT(points, 2 * stride);
        if (stop != Stop::kKill) {
            // The power lost once the operation has returned (at the first
            // commit of the next save) leaves it whole: what it left to the
            // next commit (the frees of its old blocks) is not part of it.
            start->restore();
            cvtest::Workstation child([&](cvtest::Workstation&) {
                Workstation w;
                if (w.Open(base, "Carla") || op(w.db())) return 1;
                kernel::PowerLossAtCommit(1);
                saveNewIn(w.db(), eEntryTask, "lost with the power", {});
                return 2;
            });
            ASSERT_EQ(child.join(), -1) << "the power was not lost";
            Workstation w;
            ASSERT_EQ(w.Open(base, "Carla"), 0);
            EXPECT_TRUE(sameContent(content(w.db()), after)) << "an operation that returned is lost";
            stillWorks(w.db());
            ++losses;
            return;
        }
        static const int rounds = std::getenv("CV_CRASH_ROUNDS") ? std::atoi(std::getenv("CV_CRASH_ROUNDS")) : 10;
        std::mt19937 pick{unsigned(points)};
        for (int i = 0; i < rounds && !HasFatalFailure(); ++i)
            once(long(std::uniform_int_distribution<long>(1, points)(pick)));
    }

    // Every parts-th operation from the part-th (all of them for part -1),
    // each run through stop.
    void runParts(const std::vector<std::pair<const char*, Op>>& ops, Stop stop, long stride, int part, int parts) {
        for (size_t i = 0; i < ops.size(); ++i) {
            if (part >= 0 && int(i % size_t(parts)) != part) continue;
            const auto& [name, op] = ops[i];
            SCOPED_TRACE(name);
            stopEverywhere(op, stop, stride);
            if (HasFatalFailure()) return;
        }
    }

    // A new weekly meeting with an alarm, an attendee and a category.
    static Op newSeries(short category) {
        return [category](NBDatabase& db) {
            return saveNewIn(db, eEntrySchedule, "a new series", [category](NBEntry& e) {
                e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 3, 540);
                e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
                e.Fixed()->alarmDateTime = un_date_time::Make(1995, 4, 3, 530);
                WcSetBit(e.Display()->bits.who.sNames, kDora, true);
                WcSetBit(e.Display()->bits.cat.sNames, unsigned(category), true);
                SaveFixture::recur(e, SaveFixture::weekly(0x02), un_date_time::Make(1995, 4, 3, 0),
                                   un_date_time::Make(1995, 9, 25, 0));
            });
        };
    }

    // The operations of every type, each run through stop.
    // part: 0..5 runs every sixth operation, from the first, the second...;
    // -1 all of them.
    void everyOperation(Stop stop, long stride = 1, int part = -1) {
        const short category = sales;
        const int32_t m = meeting, s = single, p = baker, t = task, n = note;
        std::vector<std::pair<const char*, Op>> ops = {
            {"a new series", newSeries(category)},
            {"a new person", [](NBDatabase& db) {
                 return saveNewIn(db, eEntryPeople, "a new customer",
                                  [](NBEntry& e) { person(e, "Baker", "3035550000"); });
             }},
            {"a changed meeting", [m](NBDatabase& db) {
                 return changeIn(db, m, [](NBEntry& e) {
                     textOf(e, "weekly meeting, with Dora");
                     WcSetBit(e.Display()->bits.who.sNames, kDora, true);
                     WcSetBit(e.Display()->bits.who.sNames, kBruno, false);
                 });
             }},
            // A new rule: a slot of its own, the old one freed after the record.
            {"a new rule", [m](NBDatabase& db) {
                 return changeIn(db, m, [](NBEntry& e) {
                     e.Fixed()->cycRule = SaveFixture::weekly(0x08);
                     e.Fixed()->alarmDateTime = un_date_time::Make(1995, 3, 15, 580);
                 });
             }},
            {"a renamed person", [p](NBDatabase& db) {
                 return changeIn(db, p, [](NBEntry& e) { person(e, "Carter", "3035559999"); });
             }},
            {"a deleted series", [m](NBDatabase& db) { return removeIn(db, m); }},
            {"a deleted person", [p](NBDatabase& db) { return removeIn(db, p); }},
        };
        {
            ops.push_back({"a second note", [](NBDatabase& db) { return saveNewIn(db, eEntryNote, "a second note", {}); }});
            ops.push_back({"a new task", [](NBDatabase& db) {
                               return saveNewIn(db, eEntryTask, "a task with a date", [](NBEntry& e) {
                                   e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 22, 0);
                               });
                           }});
            // A single appointment becomes a series.
            ops.push_back({"a single made a series", [s](NBDatabase& db) {
                               return changeIn(db, s, [](NBEntry& e) {
                                   SaveFixture::recur(e, SaveFixture::weekly(0x04), un_date_time::Make(1995, 3, 14, 0),
                                                      un_date_time::Make(1995, 5, 30, 0));
                               });
                           }});
            ops.push_back({"a finished task", [t](NBDatabase& db) {
                               return changeIn(db, t, [](NBEntry& e) {
                                   e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kDone);
                                   e.Fixed()->perType.task.completion = un_date_time::Make(1995, 3, 10, 0);
                               });
                           }});
            ops.push_back({"a dated note", [n](NBDatabase& db) {
                               return changeIn(db, n, [](NBEntry& e) {
                                   e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 30, 0);
                               });
                           }});
            for (int32_t rec : {s, n, t})
                ops.push_back({"a deleted entry", [rec](NBDatabase& db) { return removeIn(db, rec); }});
            // The new-mail flags of its recipients go with the message.
            ops.push_back({"a new message", [](NBDatabase& db) {
                               return saveNewIn(db, eEntryMessage, "a message to Bruno and Dora", [](NBEntry& e) {
                                   WcSetBit(e.Display()->bits.mailTo, kBruno, true);
                                   WcSetBit(e.Display()->bits.mailTo, kDora, true);
                               });
                           }});
        }
        runParts(ops, stop, stride, part, 6);
    }

    // A delete that asks: one occurrence at the date (or the first), or
    // the series from the date on; whole: the series without asking.
    static Op deleteAt(int32_t rec, un_date_time date, short later, short whole = 0) {
        return [rec, date, later, whole](NBDatabase& db) -> CVError {
            auto& listener = static_cast<cvtest::TestListener&>(*db.GetListener());
            listener.selected = date;
            listener.confirmAllLater = later;
            NBDeleteRequest r;
            r.removeEntry = 1;
            r.deleteNotFinish = 1;
            r.wholeSeries = whole;
            return SaveFixture::removeEntry(db, rec, r);
        };
    }

    // The operations that span more than one save, or write outside one:
    // a hole in a series (at its first occurrence and later), the end of a
    // series, finishing (a task, an occurrence of a weekly task, the last
    // one of another, a note's follow-up), an entry changed from a change template, a note moved.
    // part: 0..3 runs every fourth of them, as for everyOperation.
    void otherOperations(Stop stop, long stride = 1, int part = -1) {
        const int32_t m = meeting, s = single, t = task, w = weeklyTask, f = followUp, n = note, n2 = note2;
        const int32_t l = lastTask;
        auto finish = [](int32_t rec) {
            return [rec](NBDatabase& db) -> CVError {
                NBEntry e(&db, entryread::kEdit, 1);
                if (CVError rc = e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1)) return rc;
                return e.Finish(nullptr);
            };
        };
        std::vector<std::pair<const char*, Op>> ops = {
            {"a hole at the first occurrence", deleteAt(m, un_date_time(0), 0)},
            {"a hole later in the series", deleteAt(m, un_date_time::Make(1995, 3, 28, 0), 0)},
            {"a series ended", deleteAt(m, un_date_time::Make(1995, 4, 25, 0), 1)},
            {"a task finished", finish(t)},
            {"an occurrence of a weekly task finished", finish(w)},
            {"the last occurrence of a weekly task finished", finish(l)},
            {"a follow-up finished", finish(f)},
            {"an entry changed from a template", [s](NBDatabase& db) -> CVError {
                 NBEntry t(&db, entryread::kEdit, 1);
                 if (CVError rc = t.InitializeForAdd(eEntrySchedule, 0)) return rc;
                 t.CopyIntoPrevious();
                 std::memset(&t.Display()->bits, 0, sizeof t.Display()->bits);
                 std::memset(&t.Prev()->Display()->bits, 0, sizeof t.Display()->bits);
                 t.Fixed()->reserved48 = 0;
                 t.Fixed()->access = uint16_t(t.Fixed()->access | entryaccess::kNewEntry);
                 t.Info()->modifyOptions = 0;
                 t.Info()->modifyMinuteOffset = 0;
                 // Moved to March 17 with Dora among the attendees.
                 t.Fixed()->startDateTime = un_date_time::Make(1995, 3, 17, 600);
                 WcSetBit(t.Display()->bits.who.sNames, kDora, true);
                 t.SetChangeMask(int32_t(entrychange::kDate | entrychange::kWho));
                 if (CVError rc = t.MultipleModify()) return rc;
                 NBEntry e(&db, entryread::kEdit, 1);
                 if (CVError rc = e.Read(s, entryread::kEdit, eEntryUpdate, 0, 1)) return rc;
                 return e.Modify1Entry(&t);
             }},
            // The newest note, on top, goes next to the oldest, at the bottom.
            {"a note moved next to another", [n2, n](NBDatabase& db) { return db.PositionNote(n2, n, nullptr); }},
        };
        runParts(ops, stop, stride, part, 4);
    }

    // What a member's views show: a walk of the time line, of the dates and
    // of the people (key, record, first line of every row).
    static std::string viewOf(NBDatabase& db) {
        std::string out;
        for (int kind : {2, 3, int(NBPeopleLastNameIndex::kNumber)}) {
            NBAccessMgr access(&db);
            EXPECT_EQ(access.SetAll(), 0);
            access.WhoFilter().kind = 4;
            access.CatFilter().kind = 2;
            NBEntryCollector c(short(kind), 0, 0, &access, &db, nullptr);
            EXPECT_EQ(c.GrabIndex(), 0) << "index " << kind;
            out += "index " + std::to_string(kind) + ":";
            auto key = c.WalkedIndex()->NewIndexKey(), from = c.WalkedIndex()->NewIndexKey();
            from->SetToMinValue();
            NBEntry e(&db, entryread::kFixed | entryread::kDisplay, 0);
            DisplayFailures failures;
            CVError err = 0;
            const eEntryReadFlags flags = entryread::kFixed | entryread::kDisplay;
            for (int32_t r = c.GetFirstEntry(&e, key.get(), *from, flags, failures, &err); r != -1;
                 r = c.GetNextEntry(&e, key.get(), flags, failures, &err)) {
                out += " " + std::to_string(r) + "=" +
                       std::string(reinterpret_cast<const char*>(key->Bytes()), size_t(key->CurLength())) + "/" +
                       (e.DisplayLine() ? e.DisplayLine() : "");
            }
            EXPECT_EQ(err, 104) << "index " << kind;
            EXPECT_EQ(c.ReleaseIndex(), 0);
            out += "\n";
        }
        return out;
    }

    // A child that opens the database and runs op (killed after its kth
    // write when k is not 0); its status.
    int runChild(const Op& op, long k) {
        cvtest::Workstation child([&](cvtest::Workstation&) {
            if (k) kernel::KillAfterWrites(k);
            Workstation c;
            if (c.Open(base, "Carla")) return 1;
            return op(c.db()) ? 2 : 0;
        });
        return child.join();
    }

    static void TearDownTestSuite() {
        std::printf("[journal crash] %d kills, %d power losses, %d damaged\n", kills, losses, damaged);
    }

    std::unique_ptr<crashtest::Template> start;
    short sales = -1;
    int32_t meeting = 0, single = 0, baker = 0, note = 0, task = 0, weeklyTask = 0, followUp = 0, note2 = 0;
    int32_t lastTask = 0;
    static inline int kills = 0, losses = 0, damaged = 0;
};

// After the journal's commit failed (an operation that returns 108), no
// other file is committed before the journal is again: the operation's
// changes stay covered, and the next operation settles them first.
TEST_F(JournalCrash, AFailedJournalCommitHoldsTheStoresBack) {
    ASSERT_EQ(dbtest::open(db(), base, "Carla"), 0);
    std::vector<std::string> seen;
    {
        JournalCommitRefused refused;
        EXPECT_EQ(change(note, [](NBEntry& e) { textOf(e, "a note, changed"); }), cverr::kWriteError);
        EXPECT_FALSE(refused.armed) << "the journal was not committed";
        // The heap files committed in the journal's round hold new blocks
        // only; from here on nothing is committed before the journal.
        refused.commits.clear();
        EXPECT_EQ(saveNewIn(db(), eEntryTask, "the next save", {}), 0);
        seen = refused.commits;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "jnl") << ::testing::PrintToString(seen);
    // Both operations are there, for this workstation and the next.
    const std::string here = content(db());
    EXPECT_NE(here.find("a note, changed"), std::string::npos);
    EXPECT_NE(here.find("the next save"), std::string::npos);
    db().Close();
    EXPECT_EQ(contentNow(), here);
}

// The same with the next operation killed at each of its writes, or the
// power lost at each of its commits: the failed one and the next are each
// whole (the failed one before or after, as the journal finds it).
TEST_F(JournalCrash, AfterAFailedJournalCommitKilledOrPowerLost) {
    const int32_t n = note;
    auto first = [n](NBDatabase& db) {
        JournalCommitRefused refused;
        return changeIn(db, n, [](NBEntry& e) {
            textOf(e, "a note, changed");
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 30, 0);
        });
    };
    auto next = [](NBDatabase& db) {
        return saveNewIn(db, eEntryTask, "the next save", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 21, 0);
        });
    };
    auto run = [&](bool withFirst, bool withNext, Stop stop, long k) {
        start->restore();
        cvtest::Workstation child([&](cvtest::Workstation&) {
            Workstation w;
            if (w.Open(base, "Carla")) return 1;
            if (withFirst && first(w.db()) != cverr::kWriteError) return 3;
            if (k) arm(stop, k);
            return withNext && next(w.db()) ? 2 : 0;
        });
        return child.join();
    };
    std::set<std::string> whole;
    for (int both = 0; both < 4; ++both) {
        ASSERT_EQ(run(both & 1, both & 2, Stop::kKill, 0), 0);
        whole.insert(contentNow());
    }
    ASSERT_EQ(whole.size(), 4u);
    for (Stop stop : {Stop::kKill, Stop::kLossAtCommit}) {
        long k = 1;
        for (; k < 5000 && !HasFatalFailure(); ++k) {
            SCOPED_TRACE("stopped at " + std::to_string(k));
            const int status = run(true, true, stop, k);
            if (status != -1) {
                EXPECT_EQ(status, 0);
                break;
            }
            Workstation w;
            ASSERT_EQ(w.Open(base, "Carla"), 0);
            const std::string now = content(w.db());
            const bool ok = whole.count(now) != 0;
            EXPECT_TRUE(ok) << "neither before nor after";
            if (!ok) {
                EXPECT_TRUE(indexesAgree(w.db()));
                EXPECT_TRUE(setsAgree(w.db()));
                ++damaged;
            }
            stillWorks(w.db());
            ++(stop == Stop::kKill ? kills : losses);
        }
        EXPECT_GT(k, 3);
    }
}

// The journal's commit refused as a change of the meeting commits its
// alarm file (the commit hook) holds the alarm file back: the change fails
// and is taken back, nothing is committed before the journal is again, and
// the next save works.
TEST_F(JournalCrash, AJournalCommitRefusedBeforeTheAlarmFileHoldsItBack) {
    ASSERT_EQ(dbtest::open(db(), base, "Carla"), 0);
    std::vector<std::string> seen;
    {
        JournalCommitRefused refused;
        EXPECT_NE(change(meeting, [](NBEntry& e) { textOf(e, "weekly meeting, changed"); }), 0);
        EXPECT_FALSE(refused.armed) << "the journal was not committed";
        seen = refused.commits;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "jnl") << ::testing::PrintToString(seen);
    EXPECT_EQ(saveNewIn(db(), eEntryTask, "the next save", {}), 0);
    db().Close();
    const std::string now = contentNow();
    EXPECT_EQ(now.find("weekly meeting, changed"), std::string::npos);
    EXPECT_NE(now.find("the next save"), std::string::npos);
}

// A notice saved inside an operation that is then taken back (a write of
// it refused by the disk, at each write in turn) never reaches the other
// workstations: every notice the listener got names an entry that is
// there once the operation is over.
TEST_F(JournalCrash, ANoticeOfAnOperationTakenBackIsNeverSent) {
    const int32_t m = meeting;
    const std::vector<std::pair<const char*, Op>> ops = {
        {"a series ended", deleteAt(m, un_date_time::Make(1995, 4, 25, 0), 1)},
        {"a hole in the series", deleteAt(m, un_date_time::Make(1995, 3, 28, 0), 0)},
        {"a deleted series", deleteAt(m, un_date_time(0), 0, 1)},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        int takenBack = 0;
        long k = 0;
        for (; k < 2000 && !HasFatalFailure(); ++k) {
            SCOPED_TRACE("the write after " + std::to_string(k) + " refused");
            start->restore();
            Workstation w;
            ASSERT_EQ(w.Open(base, "Carla"), 0);
            auto& listener = static_cast<cvtest::TestListener&>(*w.db().GetListener());
            listener.networkActive = 1;
            listener.sent.clear();
            kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, int(k));
            const CVError rc = op(w.db());
            // Still armed: the operation made no more than k writes.
            bool untouched = false;
            for (long i = 0; i <= k && !untouched; ++i) untouched = kernel::TakeFault(kernel::FaultOp::Write) != 0;
            kernel::ClearFaults();
            if (untouched) {
                EXPECT_EQ(rc, 0);
                EXPECT_FALSE(listener.sent.empty());
                break;
            }
            // What a failure left is settled before anybody looks.
            ASSERT_EQ(w.db().Journal()->RecoverOrphans(), 0);
            bool gone = false;
            for (const stMessageData& notice : listener.sent) {
                if (notice.kind != eNetNewMail && notice.kind != eNetUrgentMail && notice.kind != eNetEntrySaved)
                    continue;
                const bool there = NBOpJournal::StoredDigest(w.db(), int32_t(notice.entry)) != 0;
                EXPECT_TRUE(there) << "a notice of kind " << notice.kind << " names record " << notice.entry;
                gone |= !there;
            }
            if (rc) ++takenBack;
            EXPECT_FALSE(gone);
        }
        EXPECT_GT(k, 10);
        EXPECT_GT(takenBack, 0);
    }
}

// In six parts (every sixth operation), each within the time a test has
// under the sanitizers (the first of five took 205 s there).
TEST_F(JournalCrash, KilledAtEveryWrite) { everyOperation(Stop::kKill, 1, 0); }
TEST_F(JournalCrash, KilledAtEveryWriteSecondPart) { everyOperation(Stop::kKill, 1, 1); }
TEST_F(JournalCrash, KilledAtEveryWriteThirdPart) { everyOperation(Stop::kKill, 1, 2); }
TEST_F(JournalCrash, KilledAtEveryWriteFourthPart) { everyOperation(Stop::kKill, 1, 3); }
TEST_F(JournalCrash, KilledAtEveryWriteFifthPart) { everyOperation(Stop::kKill, 1, 4); }
TEST_F(JournalCrash, KilledAtEveryWriteSixthPart) { everyOperation(Stop::kKill, 1, 5); }

// The operations that are more than one save, each killed at every write
// (in four parts, each within the time a test has under the sanitizers),
// and with the power lost at each commit.
TEST_F(JournalCrash, OtherOperationsKilledAtEveryWrite) { otherOperations(Stop::kKill, 1, 0); }
TEST_F(JournalCrash, OtherOperationsKilledAtEveryWriteSecondPart) { otherOperations(Stop::kKill, 1, 1); }
TEST_F(JournalCrash, OtherOperationsKilledAtEveryWriteThirdPart) { otherOperations(Stop::kKill, 1, 2); }
TEST_F(JournalCrash, OtherOperationsKilledAtEveryWriteFourthPart) { otherOperations(Stop::kKill, 1, 3); }
TEST_F(JournalCrash, OtherOperationsPowerLostAtEveryCommit) { otherOperations(Stop::kLossAtCommit); }

// A workstation that has the database open walks its views after another
// one died in the middle of a save or delete, at each write of it, and
// without an operation of its own finds them as a workstation opening the
// database before the operation or after it finds them: the journal the
// dead one left is taken back (or finished) before the walk locks its index.
TEST_F(JournalCrash, AViewAfterADeathShowsBeforeOrAfter) {
    const int32_t m = meeting, p = baker;
    const std::vector<std::pair<const char*, Op>> ops = {
        {"a new person", [](NBDatabase& db) {
             return saveNewIn(db, eEntryPeople, "a new customer", [](NBEntry& e) { person(e, "Adams", "3035550000"); });
         }},
        {"a moved meeting", [m](NBDatabase& db) {
             return changeIn(db, m, [](NBEntry& e) {
                 textOf(e, "weekly meeting, moved");
                 e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 16, 660);
             });
         }},
        {"a deleted person", [p](NBDatabase& db) { return removeIn(db, p); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        start->restore();
        // After: as a workstation opening the database then finds it, or as
        // one that was open finds it before the notices of the operation
        // reach it (a moved series still at the occurrence it had).
        std::string before, after, afterOpen;
        {
            Workstation w;
            ASSERT_EQ(w.Open(base, "Carla"), 0);
            before = viewOf(w.db());
            ASSERT_EQ(runChild(op, 0), 0) << "the operation failed";
            afterOpen = viewOf(w.db());
        }
        {
            Workstation w;
            ASSERT_EQ(w.Open(base, "Carla"), 0);
            after = viewOf(w.db());
        }
        ASSERT_NE(before, after);
        ASSERT_NE(before, afterOpen);
        long k = 1;
        for (; k < 5000 && !HasFatalFailure(); ++k) {
            SCOPED_TRACE("killed after write " + std::to_string(k));
            start->restore();
            Workstation w;
            ASSERT_EQ(w.Open(base, "Carla"), 0);
            const int status = runChild(op, k);
            if (status != -1) {
                EXPECT_EQ(status, 0);
                break;
            }
            const std::string now = viewOf(w.db());
            EXPECT_TRUE(now == before || now == after || now == afterOpen)
                << "neither before nor after: " << ::testing::PrintToString(now);
        }
        EXPECT_GT(k, 3);
    }
}

// A delete of a linked meeting (its cancellation notice saved inside it),
// the workstation killed at each write of it while another has the database
// open: the survivor takes the delete back, or finds it done, once and for
// all. Its own new entries (in the records the dead one's notice had) then
// read and link, no later operation of its own finds the dead region to take
// back again, and the link is on both sides or on neither.
TEST_F(JournalCrash, ADeleteOfALinkedMeetingTakenBackLeavesNothingToRecoverAgain) {
    const int32_t m = single, n = note2;
    start->restore();
    {
        Workstation w;
        ASSERT_EQ(w.Open(base, "Carla"), 0);
        ASSERT_EQ(NBEntry::LinkEntries(&w.db(), m, n, eLink), 0);
    }
    std::vector<std::string> paths;
    for (const auto& f : fs::directory_iterator(dir.path()))
        if (f.path().extension() != ".start") paths.push_back(f.path().string());
    const crashtest::Template linked(paths);
    constexpr eEntryReadFlags kFlags = entryread::kFixed | entryread::kLinks;
    // Whether entry a's link set names b (-1: a does not read).
    auto linkOf = [&](NBDatabase& db, int32_t a, int32_t b) {
        NBEntry e(&db, kFlags, 0);
        if (e.Read(a, kFlags, eEntryRead, 0, 1)) return -1;
        const int linked = int(e.Info()->Links()->IsMember(b) != 0);
        e.Unlock(eLockShared);
        return linked;
    };
    long k = 1;
    for (; k < 5000 && !HasFatalFailure(); ++k) {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        linked.restore();
        Workstation w;
        ASSERT_EQ(w.Open(base, "Carla"), 0);
        const int status = runChild([m](NBDatabase& db) { return removeIn(db, m); }, k);
        if (status != -1) {
            EXPECT_EQ(status, 0);
            break;
        }
        int32_t a = 0, b = 0;
        ASSERT_EQ(saveNewIn(w.db(), eEntryNote, "first after the death", {}, &a), 0);
        ASSERT_EQ(saveNewIn(w.db(), eEntryNote, "second after the death", {}, &b), 0);
        EXPECT_EQ(NBEntry::LinkEntries(&w.db(), a, b, eLink), 0);
        EXPECT_EQ(linkOf(w.db(), a, b), 1);
        EXPECT_EQ(linkOf(w.db(), b, a), 1);
        ASSERT_NE(w.db().Journal(), nullptr);
        EXPECT_EQ(w.db().Journal()->RecoverOrphans(), 0);
        const int there = linkOf(w.db(), n, m);
        EXPECT_EQ(there, linkOf(w.db(), m, n) == 1 ? 1 : 0) << "a link on one side";
        stillWorks(w.db());
    }
    EXPECT_GT(k, 3);
}

// Whether entry a's link set names b (-1: a does not read).
int linkOf(NBDatabase& db, int32_t a, int32_t b) {
    constexpr eEntryReadFlags kFlags = entryread::kFixed | entryread::kLinks;
    NBEntry e(&db, kFlags, 0);
    if (e.Read(a, kFlags, eEntryRead, 0, 1)) return -1;
    const int linked = int(e.Info()->Links()->IsMember(b) != 0);
    e.Unlock(eLockShared);
    return linked;
}

// Linking two entries (neither linked before, or one linked to a third
// already) and taking a link out, the workstation killed after each of its
// writes (and at random moments), or the power lost after each write and
// at each commit: the next workstation finds the link on both sides or on
// neither (the database as before the operation or after it), and can link
// and delete further.
TEST_F(JournalCrash, ALinkKilledOrPowerLostIsOnBothSidesOrNeither) {
    struct Case {
        const char* name;
        int32_t a, b;
        eLinkMode mode;
    };
    const Case cases[] = {
        {"two entries linked", single, baker, eLink},
        {"an entry linked to a second", note, single, eLink},
        {"a link taken out", task, note, eUnlink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t a = c.a, b = c.b;
        const eLinkMode mode = c.mode;
        const Op op = [a, b, mode](NBDatabase& db) { return NBEntry::LinkEntries(&db, a, b, mode); };
        auto also = [a, b](NBDatabase& db) {
            EXPECT_EQ(linkOf(db, a, b), linkOf(db, b, a)) << "a link on one side";
            // Further links and deletes: a new note linked to a, then b
            // deleted; a names b no more.
            int32_t fresh = 0;
            ASSERT_EQ(saveNewIn(db, eEntryNote, "linked afterwards", {}, &fresh), 0);
            EXPECT_EQ(NBEntry::LinkEntries(&db, fresh, a, eLink), 0);
            EXPECT_EQ(linkOf(db, a, fresh), 1);
            EXPECT_EQ(linkOf(db, fresh, a), 1);
            EXPECT_EQ(removeIn(db, b), 0);
            EXPECT_EQ(linkOf(db, a, b), 0);
            EXPECT_EQ(db.Journal()->RecoverOrphans(), 0);
        };
        for (Stop stop : {Stop::kKill, Stop::kLossAtWrite, Stop::kLossAtCommit}) {
            stopEverywhere(op, stop, 1, also);
            if (HasFatalFailure()) return;
        }
    }
}

// Holds the owner lock of a region of the journal in the directory, as
// the region's workstation would while it lives: the others' recovery
// passes the region by (what a workstation sees that looked before the
// region's owner died).
class RegionHeld {
public:
    RegionHeld(const fs::path& dir, int region) {
        for (const auto& f : fs::directory_iterator(dir))
            if (f.path().extension() == ".jnl")
                kernel::FileOpen(f.path().string(), kernel::Access::ReadWrite, kernel::kShareDenyNone, false, false,
                                 false, &handle_);
        if (handle_ >= 0 && kernel::FileLock(handle_, (int64_t{1} << 41) + region, 1, false) != kernel::rt::kOk) {
            kernel::FileClose(handle_);
            handle_ = -1;
        }
    }
    ~RegionHeld() { release(); }
    bool held() const { return handle_ >= 0; }
    void release() {
        if (handle_ >= 0) kernel::FileClose(handle_);
        handle_ = -1;
    }

private:
    int handle_ = -1;
};

// The last occurrence of a weekly task finished, the workstation killed
// after each of its writes. Another workstation that still took it for
// alive saves a new entry, in the series' record when the finish had freed
// it. The journal found afterwards then counts the finish done (its series
// is gone, the record holds another entry): the new entry stays as it was
// saved, and nothing of the series comes back for its record.
TEST_F(JournalCrash, ALastFinishWhoseSeriesRecordIsTakenAgainIsDone) {
    const int32_t l = lastTask;
    int reused = 0;
    long k = 1;
    for (; k < 5000 && !HasFatalFailure(); ++k) {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        start->restore();
        const int status = runChild(
            [l](NBDatabase& db) -> CVError {
                NBEntry e(&db, entryread::kEdit, 1);
                if (CVError rc = e.Read(l, entryread::kEdit, eEntryUpdate, 0, 1)) return rc;
                return e.Finish(nullptr);
            },
            k);
        if (status != -1) {
            EXPECT_EQ(status, 0);
            break;
        }
        RegionHeld dead(dir.path(), 0);
        ASSERT_TRUE(dead.held());
        Workstation w;
        ASSERT_EQ(w.Open(base, "Bruno"), 0);
        ASSERT_NE(w.db().Journal()->Region(), 0);
        int32_t fresh = 0;
        ASSERT_EQ(saveNewIn(w.db(), eEntryNote, "saved while the finish was in flight", {}, &fresh), 0);
        const uint64_t saved = NBOpJournal::StoredDigest(w.db(), fresh);
        reused += fresh == l;
        dead.release();
        EXPECT_EQ(w.db().Journal()->RecoverOrphans(), 0);
        EXPECT_EQ(NBOpJournal::StoredDigest(w.db(), fresh), saved) << "the new entry in record " << fresh;
        EXPECT_TRUE(indexesAgree(w.db()));
        EXPECT_TRUE(slotsAgree(w.db()));
        EXPECT_TRUE(setsAgree(w.db()));
        stillWorks(w.db());
    }
    EXPECT_GT(k, 3);
    EXPECT_GT(reused, 0) << "no round saved into the series' record";
}

// Whoever finds a dead workstation's journal and cannot settle it (the
// first write of the recovery refused by the disk) fails the operation it
// was to run first, whichever it is, with nothing of it done; once the
// disk takes writes again the same operation settles the journal and works.
TEST_F(JournalCrash, AnOperationWhoseRecoveryFailsFailsWithIt) {
    const int32_t m = meeting, s = single, p = baker, n = note, f = followUp, w = weeklyTask;
    auto view = [](NBDatabase& db) -> CVError {
        NBAccessMgr access(&db);
        if (CVError rc = access.SetAll()) return rc;
        NBEntryCollector c(2, 0, 0, &access, &db, nullptr);
        if (CVError rc = c.GrabIndex()) return rc;
        return c.ReleaseIndex();
    };
    auto finish = [w](NBDatabase& db) -> CVError {
        NBEntry e(&db, entryread::kEdit, 1);
        if (CVError rc = e.Read(w, entryread::kEdit, eEntryUpdate, 0, 1)) return rc;
        return e.Finish(nullptr);
    };
    const std::vector<std::pair<const char*, Op>> ops = {
        {"a new entry", [](NBDatabase& db) { return saveNewIn(db, eEntryNote, "a new note", {}); }},
        {"a change", [n](NBDatabase& db) { return changeIn(db, n, [](NBEntry& e) { textOf(e, "changed"); }); }},
        {"a delete", [p](NBDatabase& db) { return removeIn(db, p); }},
        {"a link", [s, p](NBDatabase& db) { return NBEntry::LinkEntries(&db, s, p, eLink); }},
        {"a hole", deleteAt(m, un_date_time::Make(1995, 3, 28, 0), 0)},
        {"a series ended", deleteAt(m, un_date_time::Make(1995, 4, 25, 0), 1)},
        {"a finish", finish},
        {"a view", view},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        start->restore();
        Workstation ws;
        ASSERT_EQ(ws.Open(base, "Carla"), 0);
        // The other workstation dies in the middle of a change of a note.
        ASSERT_EQ(runChild([f](NBDatabase& db) { return changeIn(db, f, [](NBEntry& e) { textOf(e, "called"); }); },
                           8),
                  -1);
        kernel::InjectFault(kernel::FaultOp::Write, EIO, 1);
        const CVError failed = op(ws.db());
        kernel::ClearFaults();
        EXPECT_NE(failed, 0) << "the recovery's failure was dropped";
        EXPECT_EQ(op(ws.db()), 0);
        EXPECT_EQ(ws.db().Journal()->RecoverOrphans(), 0);
        EXPECT_TRUE(indexesAgree(ws.db()));
        EXPECT_TRUE(slotsAgree(ws.db()));
        EXPECT_TRUE(setsAgree(ws.db()));
        stillWorks(ws.db());
    }
}

// The alarms of a member's list as the alarm file's bytes hold them: the
// entry, the state and the name of each.
std::vector<std::tuple<int32_t, unsigned, std::string>> alarmsOf(NBDatabase& db, short user) {
    std::vector<std::tuple<int32_t, unsigned, std::string>> out;
    const auto bytes = entrytest::fileBytes(CVAlarmFile(db.GetFileSpec()).FileSpec().FullPath());
    if (bytes.size() < size_t(CVAlarmFile::kRecordsAt)) return out;
    const auto h = stAlarmFileUserHeader::Decode(bytes.data() + CVAlarmFile::userHeaderOffset(user));
    for (int32_t r = h.firstAlarm, steps = 0; r >= 0 && steps < 10000; ++steps) {
        const size_t at = size_t(CVAlarmFile::alarmEntryOffset(r));
        if (at + stAlarmFileEntry::kSize > bytes.size()) break;
        const stAlarmFileEntry a = stAlarmFileEntry::Decode(bytes.data() + at);
        out.emplace_back(a.entry, a.State(), std::string(reinterpret_cast<const char*>(a.name)));
        r = a.next;
    }
    return out;
}

// An urgent message from Carla to Bruno and Dora, her workstation killed
// after each write of its save while Bruno's has the database open. Once
// Bruno's has settled the journal, a message that is stored has, in
// Bruno's list and in Dora's, exactly one urgent-mail alarm with Carla's
// name (whoever made it: the save itself, or the finder, which makes only
// those not there yet); and the notices of the urgent mail and of the
// saved entry have gone out (from Carla's workstation before it died, or
// from Bruno's). A message taken back left no urgent-mail alarm.
TEST_F(JournalCrash, AFinishedSaveOfAnUrgentMessageRingsOnceAndIsAnnounced) {
    const fs::path log = fs::path(dir.path()) / "sent.log";
    int stored = 0;
    long k = 1;
    for (; k < 5000 && !HasFatalFailure(); ++k) {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        start->restore();
        fs::remove(log);
        Workstation w;
        ASSERT_EQ(w.Open(base, "Bruno"), 0);
        auto& listener = static_cast<cvtest::TestListener&>(*w.db().GetListener());
        listener.networkActive = 1;
        cvtest::Workstation child([&](cvtest::Workstation&) {
            kernel::KillAfterWrites(k);
            Workstation c;
            if (c.Open(base, "Carla")) return 1;
            auto& heard = static_cast<cvtest::TestListener&>(*c.db().GetListener());
            heard.networkActive = 1;
            // Each notice as it goes, past the seam (not counted as a write).
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            heard.onSent = [fd](const stMessageData& m) {
                const int32_t item[2] = {int32_t(m.kind), m.entry};
                if (::write(fd, item, sizeof item) != ssize_t(sizeof item)) std::abort();
            };
            return saveNewIn(c.db(), eEntryMessage, "urgent message", [](NBEntry& e) {
                e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kUrgent);
                for (short u : {kBruno, kDora}) {
                    WcSetBit(e.Display()->bits.mailTo, u, true);
                    WcSetBit(e.Display()->bits.readers, u, true);
                }
            }) ? 2 : 0;
        });
        const int status = child.join();
        if (status != -1) {
            EXPECT_EQ(status, 0);
            break;
        }
        listener.sent.clear();
        ASSERT_EQ(w.db().Journal()->RecoverOrphans(), 0);
        int32_t message = 0;
        for (const auto& [rec, e] : storedEntries(w.db()))
            if (e.text == "urgent message") message = rec;
        for (short u : {kBruno, kDora}) {
            int urgent = 0;
            for (const auto& [entry, state, name] : alarmsOf(w.db(), u)) {
                if (state != eAlarmUrgentMail) continue;
                ++urgent;
                EXPECT_EQ(entry, message) << "member " << u;
                EXPECT_EQ(name, "Carla") << "member " << u;
            }
            EXPECT_EQ(urgent, message ? 1 : 0) << "member " << u;
        }
        if (!message) continue;
        ++stored;
        std::set<std::pair<int, int32_t>> told;
        for (const stMessageData& m : listener.sent) told.insert({m.kind, m.entry});
        std::ifstream in(log, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            int32_t item[2];
            std::memcpy(item, bytes.data() + at, sizeof item);
            told.insert({item[0], item[1]});
        }
        EXPECT_TRUE(told.count({eNetUrgentMail, message})) << "no urgent-mail notice";
        EXPECT_TRUE(told.count({eNetEntrySaved, message})) << "no notice of the saved entry";
        stillWorks(w.db());
    }
    EXPECT_GT(k, 3);
    EXPECT_GT(stored, 0);
}

// What a take-back that was cut short (killed, the power lost, or failed)
// leaves is taken back again by the next workstation. Meanwhile a third
// workstation saved new entries, into the records the take-back had freed:
// the take-back made again frees none of them and undoes none of their
// keys, sets, slots or alarms.
class TakeBackAgain : public JournalCrash {
protected:
    // The files as a workstation that died in the middle of op (after its
    // kth write, k a fraction of its writes) left them, kept beside them
    // (".dead"); the texts of the entries before and after op.
    struct Dead {
        std::vector<std::string> paths;
        std::multiset<std::string> before, after;
        void restore() const {
            for (const std::string& p : paths) fs::copy_file(p + ".dead", p, fs::copy_options::overwrite_existing);
        }
    };
    static std::multiset<std::string> texts(NBDatabase& db) {
        std::multiset<std::string> out;
        for (const auto& [rec, text] : survivors(db)) out.insert(text);
        return out;
    }
    std::multiset<std::string> textsNow() {
        Workstation w;
        EXPECT_EQ(w.Open(base, "Carla"), 0);
        return texts(w.db());
    }
    void makeDead(const Op& op, int eighths, Dead* out) {
        start->restore();
        out->before = textsNow();
        const std::string count = (fs::path(dir.path()) / "writes.count").string();
        start->restore();
        {
            cvtest::Workstation child([&](cvtest::Workstation&) {
                Workstation w;
                if (w.Open(base, "Carla")) return 1;
                const long from = kernel::WritesMade();
                if (op(w.db())) return 2;
                std::FILE* f = std::fopen(count.c_str(), "w");
                if (!f) return 3;
                std::fprintf(f, "%ld\n", kernel::WritesMade() - from);
                std::fclose(f);
                return 0;
            });
            ASSERT_EQ(child.join(), 0);
        }
        out->after = textsNow();
        long writes = 0;
        std::FILE* f = std::fopen(count.c_str(), "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fscanf(f, "%ld", &writes), 1);
        std::fclose(f);
        fs::remove(count);
        start->restore();
        ASSERT_EQ(runChild(op, std::max(1L, writes * eighths / 8)), -1);
        out->paths.clear();
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string ext = e.path().extension().string();
            if (ext != ".start" && ext != ".dead") out->paths.push_back(e.path().string());
        }
        for (const std::string& p : out->paths) fs::copy_file(p, p + ".dead", fs::copy_options::overwrite_existing);
    }

    // The third workstation's entries: like the dead one's (a meeting with
    // an attendee, a category and an alarm; a note; a task), so that their
    // keys and sets fall where the dead one's were.
    static std::vector<std::string> thirdsTexts() { return {"third's meeting", "third's note", "third's task"}; }
    CVError saveThirds(NBDatabase& db) {
        const short category = sales;
        const std::vector<std::string> t = thirdsTexts();
        if (CVError rc = saveNewIn(db, eEntrySchedule, t[0], [category](NBEntry& e) {
                e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 3, 540);
                e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
                e.Fixed()->alarmDateTime = un_date_time::Make(1995, 4, 3, 530);
                WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
                WcSetBit(e.Display()->bits.cat.sNames, unsigned(category), true);
            }))
            return rc;
        if (CVError rc = saveNewIn(db, eEntryNote, t[1], {})) return rc;
        return saveNewIn(db, eEntryTask, t[2], [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 22, 0);
        });
    }
    // A third workstation (a process of its own) saves its entries while
    // the journal's first region, the dead one's, is held by another (the
    // workstation taking it back): it leaves that region alone.
    void thirdSaves() {
        cvtest::Workstation child([&](cvtest::Workstation&) {
            Workstation w;
            if (w.Open(base, "Bruno")) return 1;
            return saveThirds(w.db()) ? 2 : 0;
        });
        EXPECT_EQ(child.join(), 0) << "the third workstation's saves failed";
    }
    // The journal's first region held, as the workstation taking it back
    // holds it while it lives.
    struct RegionHeld {
        int handle = -1;
        explicit RegionHeld(const std::string& dir) {
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().extension() == ".jnl")
                    kernel::FileOpen(e.path().string(), kernel::Access::ReadWrite, kernel::kShareDenyNone, false,
                                     false, false, &handle);
            if (handle >= 0) {
                EXPECT_EQ(kernel::FileLock(handle, int64_t{1} << 41, 1, false), kernel::rt::kOk);
            }
        }
        ~RegionHeld() {
            if (handle >= 0) kernel::FileClose(handle);
        }
    };
    // A dead workstation's op is cut at each write in turn; the take-back
    // fails part way (the write after k refused) and its workstation lives
    // on; then a third deletes victim, and a new entry of its own (saved by
    // fresh, up to 8 times) takes that record. The take-back made again
    // leaves the third's entry alone: check(db, taken) after it (taken:
    // victim's record holds the third's entry), and keys, slots and sets
    // agree.
    void takenBetweenPasses(const Op& op, int32_t victim,
                            const std::function<CVError(NBDatabase&, int32_t*)>& fresh,
                            const std::function<bool(NBDatabase&, bool)>& check) {
        int reused = 0;
        long dead = 1;
        for (; dead < 5000 && !HasFatalFailure(); ++dead) {
            start->restore();
            const int status = runChild(op, dead);
            if (status != -1) {
                EXPECT_EQ(status, 0);
                break;
            }
            ++kills;
            Dead died;
            for (const auto& e : fs::directory_iterator(dir.path()))
                if (e.path().extension() != ".start" && e.path().extension() != ".dead")
                    died.paths.push_back(e.path().string());
            for (const std::string& p : died.paths) fs::copy_file(p, p + ".dead", fs::copy_options::overwrite_existing);
            for (long k : {0L, 1L, 2L, 4L, 8L}) {
                SCOPED_TRACE("killed after write " + std::to_string(dead) + ", the take-back's write after " +
                             std::to_string(k) + " refused");
                Workstation w;
                CVError rc = 0;
                const bool opened = takeBackRefused(w, died, k, &rc);
                kernel::ClearFaults();
                if (!opened) return;
                if (!rc) continue;
                {
                    RegionHeld held(dir.path());
                    cvtest::Workstation third([&](cvtest::Workstation&) {
                        // Some time after the victim was made.
                        clock.set(1995, 3, 10, 11, 5, 17);
                        Workstation t;
                        if (t.Open(base, "Carla")) return 1;
                        if (removeIn(t.db(), victim)) return 2;
                        for (int i = 0; i < 8; ++i) {
                            int32_t r = 0;
                            if (fresh(t.db(), &r)) return 3;
                            if (r == victim) break;
                        }
                        return 0;
                    });
                    ASSERT_EQ(third.join(), 0) << "the third workstation's delete or saves failed";
                }
                EXPECT_EQ(w.db().Journal()->RecoverOrphans(), 0) << "the take-back made again fails";
                const auto stored = storedEntries(w.db());
                const auto it = stored.find(victim);
                const bool taken = it != stored.end() && it->second.text.rfind("the third's", 0) == 0;
                reused += taken;
                bool sound = check(w.db(), taken);
                EXPECT_TRUE(indexesAgree(w.db()));
                EXPECT_TRUE(slotsAgree(w.db()));
                EXPECT_TRUE(setsAgree(w.db()));
                sound &= indexesAgree(w.db()) && slotsAgree(w.db()) && setsAgree(w.db());
                if (!sound) ++damaged;
                stillWorks(w.db());
            }
        }
        EXPECT_GT(dead, 3);
        EXPECT_GT(reused, 0) << "no round had the victim's record taken again";
    }
    // w opens the dead one's files beside its region, which it then takes
    // back with the write after k refused (the fault stays armed): the
    // take-back's answer in rc; false (a failure) when w could not open.
    bool takeBackRefused(Workstation& w, const Dead& dead, long k, CVError* rc) {
        dead.restore();
        {
            RegionHeld held(dir.path());
            const CVError opened = w.Open(base, "Dora");
            EXPECT_EQ(opened, 0);
            if (opened) return false;
        }
        EXPECT_NE(w.db().Journal(), nullptr);
        if (!w.db().Journal()) return false;
        kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, int(k));
        *rc = w.db().Journal()->RecoverOrphans();
        return true;
    }
    // The database as the next workstation finds it: the dead one's
    // operation before or after (by the entries' texts), each of the third's
    // entries there once, keys, slots, sets and alarms in agreement with the
    // entries, nothing left to take back, and further work works.
    void checkOut(NBDatabase& db, const Dead& dead) {
        ASSERT_NE(db.Journal(), nullptr);
        EXPECT_EQ(db.Journal()->RecoverOrphans(), 0) << "a take-back still fails";
        std::multiset<std::string> now = texts(db);
        for (const std::string& t : thirdsTexts()) {
            auto it = now.find(t);
            EXPECT_NE(it, now.end()) << "the third workstation's \"" << t << "\" is lost";
            if (it != now.end()) now.erase(it);
        }
        const bool whole = now == dead.before || now == dead.after;
        EXPECT_TRUE(whole) << "neither before nor after: " << ::testing::PrintToString(now);
        const bool agree = indexesAgree(db) && slotsAgree(db) && setsAgree(db);
        EXPECT_TRUE(indexesAgree(db));
        EXPECT_TRUE(slotsAgree(db));
        EXPECT_TRUE(setsAgree(db));
        // No alarm of an entry that is gone; the third's meeting rings for
        // its attendee.
        const auto alarms = alarmsByEntry(db);
        const auto stored = storedEntries(db);
        bool ringing = true;
        for (const auto& [rec, users] : alarms) {
            const auto it = stored.find(rec);
            const bool live = it != stored.end() && !(it->second.fixed.flags & entryflag::kDeleted);
            EXPECT_TRUE(live) << "an alarm of entry " << rec << ", gone";
            ringing &= live;
        }
        for (const auto& [rec, e] : stored)
            if (e.text == thirdsTexts()[0]) {
                const auto it = alarms.find(rec);
                const bool rings = it != alarms.end() && it->second == std::multiset<short>{short(kBruno)};
                EXPECT_TRUE(rings) << "the third's meeting (entry " << rec << ") lost its alarm";
                ringing &= rings;
            }
        if (!whole || !agree || !ringing) ++damaged;
        stillWorks(db);
    }
    // Runs round on each dead workstation's files in turn.
    void forEachDead(const std::function<void(const Dead&)>& round) {
        for (const auto& [name, op] : deadOps())
            for (int eighths : {3, 6}) {
                SCOPED_TRACE(std::string(name) + ", dead after " + std::to_string(eighths) + "/8 of its writes");
                Dead dead;
                makeDead(op, eighths, &dead);
                if (HasFatalFailure()) return;
                round(dead);
                if (HasFatalFailure()) return;
            }
    }
    // The dead workstations' operations: a meeting deleted (its
    // cancellation notice, a new entry, saved inside the delete) and a new
    // series saved, each cut at a third and at two thirds of its writes.
    std::vector<std::pair<const char*, Op>> deadOps() {
        const short category = sales;
        const int32_t m = meeting;
        return {
            {"a deleted series", [m](NBDatabase& db) { return removeIn(db, m); }},
            {"a new series", newSeries(category)},
        };
    }
};

// The workstation taking back a dead one's operation is itself stopped
// after each of its writes in turn (or the power lost at each of its
// commits); the third saves before anyone finishes the take-back.
TEST_F(TakeBackAgain, WhenTheTakeBackIsKilledOrPowerLost) {
    forEachDead([&](const Dead& dead) {
        for (Stop stop : {Stop::kKill, Stop::kLossAtCommit}) {
            long k = 1;
            for (; k < 5000 && !HasFatalFailure(); ++k) {
                SCOPED_TRACE((stop == Stop::kKill ? "killed after write " : "power lost at commit ") +
                             std::to_string(k));
                dead.restore();
                cvtest::Workstation taker([&](cvtest::Workstation&) {
                    arm(stop, k);
                    Workstation w;
                    return w.Open(base, "Dora") ? 1 : 0;
                });
                const int status = taker.join();
                {
                    RegionHeld held(dir.path());
                    thirdSaves();
                }
                Workstation w;
                ASSERT_EQ(w.Open(base, "Carla"), 0);
                checkOut(w.db(), dead);
                if (status != -1) {
                    EXPECT_EQ(status, 0);
                    break;
                }
                ++(stop == Stop::kKill ? kills : losses);
            }
            EXPECT_GT(k, 1);
        }
    });
}

// The take-back fails part way (a write refused by the disk, at each write
// in turn) and its workstation lives on, holding the region; the third saves
// into what it freed; the take-back made again succeeds and frees nothing of
// the third's.
TEST_F(TakeBackAgain, WhenTheTakeBackFails) {
    forEachDead([&](const Dead& dead) {
        int failed = 0;
        long k = 0;
        for (; k < 2000 && !HasFatalFailure(); ++k) {
            SCOPED_TRACE("the write after " + std::to_string(k) + " refused");
            Workstation w;
            CVError rc = 0;
            if (!takeBackRefused(w, dead, k, &rc)) return;
            bool untouched = false;
            for (long i = 0; i <= k && !untouched; ++i) untouched = kernel::TakeFault(kernel::FaultOp::Write) != 0;
            kernel::ClearFaults();
            if (untouched) {
                EXPECT_EQ(rc, 0);
            }
            if (rc) ++failed;
            {
                RegionHeld held(dir.path());
                thirdSaves();
            }
            checkOut(w.db(), dead);
            {
                Workstation next;
                ASSERT_EQ(next.Open(base, "Carla"), 0);
                checkOut(next.db(), dead);
            }
            if (untouched) break;
        }
        EXPECT_GT(failed, 0);
    });
}

// A delete of a linked entry: the take-back made again links the dead one's
// entry to nothing of the third's (the new note and the dead one's entry do
// not name each other), and a link is on both sides or on neither.
TEST_F(TakeBackAgain, AnOtherSideDeletedAndItsRecordTakenIsNotLinked) {
    const int32_t a = note, b = task;
    takenBetweenPasses([a](NBDatabase& db) { return removeIn(db, a); }, b,
                       [](NBDatabase& db, int32_t* r) { return saveNewIn(db, eEntryNote, "the third's note", {}, r); },
                       [a, b](NBDatabase& db, bool taken) {
                           const int ab = linkOf(db, a, b), ba = linkOf(db, b, a);
                           bool sound = (ab != 1 || ba == 1) && (ba != 1 || ab == 1);
                           EXPECT_TRUE(sound) << "a link on one side: " << ab << " " << ba;
                           if (taken) {
                               EXPECT_NE(ba, 1) << "the third's new note names the dead one's entry";
                               EXPECT_NE(ab, 1) << "the dead one's entry names the third's new note";
                               sound &= ab != 1 && ba != 1;
                           }
                           return sound;
                       });
}

// An occurrence of a weekly task finished: the take-back made again puts
// back no slot, bounds or alarms of the dead series over the third's new
// series in its record.
TEST_F(TakeBackAgain, AFinishedSeriesDeletedAndItsRecordTakenIsNotPutBack) {
    const int32_t w = weeklyTask;
    takenBetweenPasses(
        [w](NBDatabase& db) -> CVError {
            NBEntry e(&db, entryread::kEdit, 1);
            if (CVError rc = e.Read(w, entryread::kEdit, eEntryUpdate, 0, 1)) return rc;
            return e.Finish(nullptr);
        },
        w,
        [](NBDatabase& db, int32_t* r) {
            return saveNewIn(db, eEntryTask, "the third's weekly task", [](NBEntry& e) {
                e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 5, un_date_time::kNoTime);
                SaveFixture::recur(e, SaveFixture::weekly(0x08), un_date_time::Make(1995, 4, 5, 0),
                                   un_date_time::Make(1995, 8, 30, 0));
            }, r);
        },
        [w](NBDatabase& db, bool taken) {
            if (!taken) return true;
            NBEntry e(&db, entryread::kEdit, 0);
            const CVError rc = e.Read(w, entryread::kEdit, eEntryNoLock, 0, 1);
            EXPECT_EQ(rc, 0) << "the third's series in the finished one's record does not read";
            return rc == 0;
        });
}

// Every index's page map names, for each record the index holds, one of the
// index's pages, and for each other record none.
::testing::AssertionResult pageMapsAgree(NBDatabase& db) {
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    store.FixedFile().readHeader();
    const int32_t total = int32_t(store.FixedFile().Header().Total());
    for (int n : kIndexes) {
        auto idx = NBMakeIndex(db, n);
        if (idx->LockAndLoadIndex(eIndexRead)) return ::testing::AssertionFailure() << "index " << n << " unread";
        const int32_t mapRecord = idx->Table().PageMapRecord();
        std::set<uint16_t> pages;
        for (int i = 0; i < idx->Table().Pages(); ++i) pages.insert(idx->Table().PageID(i));
        idx->LockIndex(eIndexRead, 0);
        if (mapRecord <= 0) continue;
        std::set<int32_t> held;
        for (const auto& item : indexItems(db, n)) held.insert(item.second);
        NBIndexPageMap map(db);
        if (map.BeginSession(mapRecord, 0)) return ::testing::AssertionFailure() << "map of " << n << " unread";
        std::ostringstream wrong;
        for (int32_t r = 1; r <= total; ++r) {
            uint16_t id = 0;
            if (map.GetPageID(r, &id)) continue;
            if (held.count(r) ? !pages.count(id) : id != 0) wrong << " record " << r << " on page " << id;
        }
        map.EndSession();
        if (!wrong.str().empty()) return ::testing::AssertionFailure() << "index " << n << "'s map:" << wrong.str();
    }
    return ::testing::AssertionSuccess();
}

// What the power-loss child does at the joined round: the files named are
// kept as written, every other write since its file's last commit dropped.
std::vector<std::string> g_keptAtLoss;
// The extensions of the files committed, in order (the undisturbed run).
std::vector<std::string> g_commits;

void loseAtTheRecordsCommit(kernel::FaultOp op, int handle, void*) {
    if (op != kernel::FaultOp::Commit || extOf(handle) != "efl") return;
    kernel::PowerLossSpares(g_keptAtLoss);
    kernel::LosePower();
}

void noteCommit(kernel::FaultOp op, int handle, void*) {
    if (op == kernel::FaultOp::Commit) g_commits.push_back(extOf(handle));
}

// A new task for Bruno and Dora in the Sales category.
CVError newTaskForTwo(NBDatabase& db, short category, int32_t* made = nullptr) {
    return saveNewIn(
        db, eEntryTask, "a task for two",
        [category](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 22, 0);
            WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
            WcSetBit(e.Display()->bits.who.sNames, kDora, true);
            WcSetBit(e.Display()->bits.cat.sNames, unsigned(category), true);
        },
        made);
}

// A save that changes only keys, and memberships its record alone calls
// for, in the record files commits them in one round with its record (the
// record first). The disk may keep any subset of that round: whatever it
// kept, the next workstation finds the save whole, done when the record
// reached the disk (the keys and memberships it lost brought forward from
// the journal), taken back when it did not; every index and every set as
// the stored entries call for.
TEST_F(JournalCrash, ATornJoinedRoundLeavesTheSaveWhole) {
    const int32_t n = note, t = task, p = baker, s = single;
    const short c = sales;
    const std::vector<std::pair<const char*, Op>> ops = {
        // Sets: the task type, no shared category... for a new entry, its
        // attendees' and its category's, the saved sets.
        {"a new task with attendees", [c](NBDatabase& db) { return newTaskForTwo(db, c); }},
        // An attendee's set.
        {"a changed attendee", [s](NBDatabase& db) {
             return changeIn(db, s, [](NBEntry& e) { WcSetBit(e.Display()->bits.who.sNames, kDora, true); });
         }},
        // The category's set in, the no-category set out.
        {"a changed category", [n, c](NBDatabase& db) {
             return changeIn(db, n, [c](NBEntry& e) { WcSetBit(e.Display()->bits.cat.sNames, unsigned(c), true); });
         }},
        // A delete: every key and membership out, the record freed.
        {"a deleted person", [p](NBDatabase& db) { return removeIn(db, p); }},
        // The date indexes of a note (5, 6): a key deleted and one inserted.
        {"a dated note", [n](NBDatabase& db) {
             return changeIn(db, n, [](NBEntry& e) { e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 30, 0); });
         }},
        // The open tasks' indexes (11, 0) and a finished task's (12, 17).
        {"a finished task", [t](NBDatabase& db) {
             return changeIn(db, t, [](NBEntry& e) {
                 e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kDone);
                 e.Fixed()->perType.task.completion = un_date_time::Make(1995, 3, 10, 0);
             });
         }},
        // The people's indexes (7, 8, 9, 10, 16), the names and the phone.
        {"a renamed person", [p](NBDatabase& db) {
             return changeIn(db, p, [](NBEntry& e) { person(e, "Carter", "3035559999"); });
         }},
        // A task moved to another date (11, 0).
        {"a task moved", [t](NBDatabase& db) {
             return changeIn(db, t, [](NBEntry& e) { e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 2, 0); });
         }},
    };
    struct Kept {
        const char* what;
        std::vector<std::string> files;
        bool done; // the record reached the disk
    };
    // Every subset of the round's four files.
    std::vector<Kept> kept;
    std::vector<std::string> names;
    const char* const round[] = {".efl", ".gfl", ".bfl", ".pfl"};
    for (unsigned mask = 0; mask < 16; ++mask) {
        Kept k{"", {}, (mask & 1) != 0};
        std::string name = "kept:";
        for (unsigned f = 0; f < 4; ++f)
            if (mask & (1u << f)) {
                k.files.push_back(round[f]);
                name += std::string(" ") + round[f];
            }
        names.push_back(mask ? name : "nothing of the round");
        kept.push_back(k);
    }
    for (size_t i = 0; i < kept.size(); ++i) kept[i].what = names[i].c_str();
    for (const auto& [name, saveOp] : ops) {
        SCOPED_TRACE(name);
        const Op& op = saveOp;
        start->restore();
        const std::string before = contentNow();
        start->restore();
        const int status = inChild([&](NBDatabase& db) {
            g_commits.clear();
            kernel::ObserveCalls(noteCommit, nullptr);
            const CVError rc = op(db);
            kernel::ObserveCalls(nullptr, nullptr);
            if (rc) return 2;
            // Joined: the record's commit, then another record file's in the
            // same round.
            for (size_t i = 0; i + 1 < g_commits.size(); ++i)
                if (g_commits[i] == "efl" && (g_commits[i + 1] == "gfl" || g_commits[i + 1] == "pfl")) return 0;
            return 3;
        });
        ASSERT_NE(status, 3) << "the save's record files were not committed in one round";
        ASSERT_EQ(status, 0) << "the operation failed";
        const std::string after = contentNow();
        ASSERT_NE(before, after);
        {
            Workstation w;
            ASSERT_EQ(w.Open(base, "Carla"), 0);
            ASSERT_TRUE(pageMapsAgree(w.db()));
        }
        for (const Kept& k : kept) {
            SCOPED_TRACE(k.what);
            start->restore();
            ASSERT_EQ(inChild([&](NBDatabase& db) {
                          g_keptAtLoss = k.files;
                          // Every write from here on is tracked; the loss
                          // comes at the record's commit.
                          kernel::PowerLossAtCommit(1000000);
                          kernel::ObserveCalls(loseAtTheRecordsCommit, nullptr);
                          return op(db) ? 2 : 0;
                      }),
                      -1)
                << "the power was not lost";
            Workstation w;
            ASSERT_EQ(w.Open(base, "Carla"), 0);
            const std::string now = content(w.db());
            EXPECT_TRUE(sameContent(now, k.done ? after : before));
            EXPECT_TRUE(indexesAgree(w.db()));
            EXPECT_TRUE(setsAgree(w.db()));
            EXPECT_TRUE(pageMapsAgree(w.db()));
            stillWorks(w.db());
            ++losses;
        }
    }
}

// What the recovery cannot bring forward keeps the record's commit in a
// round of its own, after the other record files': a membership other
// workstations change without the entry's record (a message's unread
// sets), a slot of the recurring-entry table, a delete of a linked entry or
// of a series. The record's commit then follows every other record file's.
TEST_F(JournalCrash, ASaveTheRecoveryCannotBringForwardKeepsItsRecordApart) {
    const int32_t m = meeting, t = task, w = weeklyTask;
    const std::vector<std::pair<const char*, Op>> ops = {
        {"a new message to Bruno", [](NBDatabase& db) {
             return saveNewIn(db, eEntryMessage, "a message to Bruno",
                              [](NBEntry& e) { WcSetBit(e.Display()->bits.mailTo, kBruno, true); });
         }},
        {"a series moved", [m](NBDatabase& db) {
             return changeIn(db, m, [](NBEntry& e) { e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 660); });
         }},
        {"a deleted task", [t](NBDatabase& db) { return removeIn(db, t); }},
        {"a deleted series", [w](NBDatabase& db) { return removeIn(db, w); }},
    };
    for (const auto& [name, saveOp] : ops) {
        SCOPED_TRACE(name);
        const Op& op = saveOp;
        start->restore();
        EXPECT_EQ(inChild([&](NBDatabase& db) {
                      g_commits.clear();
                      kernel::ObserveCalls(noteCommit, nullptr);
                      const CVError rc = op(db);
                      kernel::ObserveCalls(nullptr, nullptr);
                      if (rc) return 2;
                      // Joined, the record's commit leads the others' round;
                      // apart, it follows them (a step after the operation
                      // may commit a record file of its own after it).
                      const auto isRecordFile = [](const std::string& f) {
                          return f == "gfl" || f == "bfl" || f == "pfl";
                      };
                      for (size_t i = 0; i < g_commits.size(); ++i) {
                          if (g_commits[i] != "efl") continue;
                          return i > 0 && isRecordFile(g_commits[i - 1]) ? 0 : 3;
                      }
                      return 4;
                  }),
                  0);
    }
}

// A joined save's (or delete's) round reached the disk, its workstation let
// its locks go and other workstations went on changing the same sets; then
// the power went and took only the end mark (written without a commit): the
// region still shows the operation done but not ended. Whoever settles it
// leaves the others' changes alone: another task saved into the same
// attendees' and category's sets (their blocks the save freed taken
// again), the save's own task changed by another out of its category and
// one attendee, a deleted person's record taken for a new person of the
// same name (the name's keys, the record, the sets the same).
TEST_F(JournalCrash, AnEndMarkLostAfterOthersWentOnLeavesTheirChangesAlone) {
    const short c = sales;
    const int32_t p = baker;
    using Step = std::function<CVError(NBDatabase&, int32_t*)>;
    const Step saveTask = [c](NBDatabase& db, int32_t* rec) { return newTaskForTwo(db, c, rec); };
    const Step deletePerson = [p](NBDatabase& db, int32_t* rec) {
        *rec = p;
        return removeIn(db, p);
    };
    struct Case {
        const char* name;
        Step first;                                     // the joined operation: its record
        std::function<CVError(NBDatabase&, int32_t)> other; // another workstation's, given that record
    };
    const std::vector<Case> cases = {
        {"another task saved into its sets", saveTask, [c](NBDatabase& db, int32_t) { return newTaskForTwo(db, c); }},
        {"the task changed by another", saveTask,
         [c](NBDatabase& db, int32_t task) {
             return changeIn(db, task, [c](NBEntry& e) {
                 WcSetBit(e.Display()->bits.who.sNames, kDora, false);
                 WcSetBit(e.Display()->bits.cat.sNames, unsigned(c), false);
             });
         }},
        {"the deleted person's record taken by a new one", deletePerson,
         [](NBDatabase& db, int32_t was) {
             int32_t made = 0;
             const CVError rc = saveNewIn(
                 db, eEntryPeople, "met again", [](NBEntry& e) { person(e, "Baker", "3035550000"); }, &made);
             return rc ? rc : made == was ? 0 : CVError(-2);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto& other = k.other;
        start->restore();
        // Every file but the journal keeps what it got at the loss: the
        // others' commits took the save's writes with theirs.
        std::vector<std::string> spared;
        for (const auto& f : fs::directory_iterator(dir.path()))
            if (f.path().extension() != ".jnl") spared.push_back("/" + f.path().filename().string());
        cvtest::Workstation saver([&](cvtest::Workstation& me) {
            kernel::PowerLossAtCommit(1000000);
            Workstation w;
            if (w.Open(base, "Carla")) return 1;
            int32_t task = 0;
            g_commits.clear();
            kernel::ObserveCalls(noteCommit, nullptr);
            if (k.first(w.db(), &task) || task <= 0 || task > 255) return 2;
            kernel::ObserveCalls(nullptr, nullptr);
            bool joined = false;
            for (size_t i = 0; i + 1 < g_commits.size(); ++i)
                joined = joined || (g_commits[i] == "efl" && (g_commits[i + 1] == "gfl" || g_commits[i + 1] == "pfl"));
            if (!joined) return 4;
            me.signal(char(task));
            me.waitParent();
            kernel::PowerLossSpares(spared);
            kernel::LosePower();
            return 3;
        });
        const char got = saver.waitChild();
        ASSERT_GT(int(got), 0) << "the operation failed or was not joined";
        const int32_t task = int32_t(static_cast<unsigned char>(got));
        ASSERT_EQ(inChild([&](NBDatabase& db) { return other(db, task) ? 2 : 0; }), 0);
        const std::string expected = contentNow();
        saver.release();
        ASSERT_EQ(saver.join(), -1) << "the power was not lost";
        // The end mark is gone: a region is active again.
        {
            bool active = false;
            for (const auto& f : fs::directory_iterator(dir.path())) {
                if (f.path().extension() != ".jnl") continue;
                std::ifstream in(f.path(), std::ios::binary);
                char flags[128] = {};
                in.read(flags, sizeof flags);
                for (int r = 64; r < 128; ++r) active = active || flags[r] != 0;
            }
            ASSERT_TRUE(active) << "the end mark was not lost";
        }
        Workstation w;
        ASSERT_EQ(w.Open(base, "Carla"), 0);
        EXPECT_TRUE(sameContent(content(w.db()), expected));
        EXPECT_TRUE(indexesAgree(w.db()));
        EXPECT_TRUE(setsAgree(w.db()));
        stillWorks(w.db());
        ++losses;
    }
}

// After one's own delete the entry reads as deleted (211), with no lock
// left and no alert; a record allocated for a new entry and not yet written
// reads the same.
TEST_F(JournalCrash, ADeletedEntryReadsAsDeleted) {
    ASSERT_EQ(dbtest::open(db(), base, "Carla"), 0);
    ASSERT_EQ(change(note, [](NBEntry& e) { textOf(e, "a note changed"); }), 0);
    for (int32_t rec : {note, task}) {
        SCOPED_TRACE(rec);
        ASSERT_EQ(remove(rec), 0);
        NBEntry e(&db(), entryread::kEdit, 0);
        EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), cverr::kDamaged211);
        EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), cverr::kDamaged211);
        EXPECT_EQ(db().GetEntryRecMgr().HowLockedRec(rec), 0);
    }
    int32_t fresh = -1;
    ASSERT_EQ(db().GetEntryRecMgr().AllocRec(eEntryNoLock, &fresh), 0);
    NBEntry e(&db(), entryread::kEdit, 0);
    EXPECT_EQ(e.Read(fresh, entryread::kEdit, eEntryNoLock, 0, 1), cverr::kDamaged211);
    EXPECT_TRUE(sink.alerts.empty());
}

// Losses after a write find nothing of the operation on the disk but its
// journal (the stores are committed at its end); in the suite every fourth
// write is taken, CV_POWER_LOSS=1 takes every one.
TEST_F(JournalCrash, PowerLostAtEveryWrite) { everyOperation(Stop::kLossAtWrite, std::getenv("CV_POWER_LOSS") ? 1 : 4); }

// Losses inside the commit rounds: each round's files committed in turn.
TEST_F(JournalCrash, PowerLostAtEveryCommit) { everyOperation(Stop::kLossAtCommit); }

} // namespace
